// Host memory services of the guest arena whose form differs between the
// target (macOS on arm64) and the build hosts (Linux). The arena itself is
// written once on top of them.
#pragma once

#include <cstddef>

namespace talvo::platform {

// Drops the contents of [p, p + len), whole host pages of a private
// anonymous mapping, so that they read as zeros once accessible again, and
// leaves them inaccessible. Changes no mapping: it is the fallback when the
// host refuses to replace the pages with a fresh mapping.
void DiscardPages(void* p, size_t len);

}  // namespace talvo::platform
