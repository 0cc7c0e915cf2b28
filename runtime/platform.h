// Host services whose form differs between the target (macOS) and this
// build host (Linux). Everything platform-specific in the runtime sits here.
#pragma once

#include <cstdint>

#include "runtime/export.h"

namespace talvo::platform {

// The host's monotonic clock in nanoseconds (raw uptime on macOS, the
// monotonic clock on Linux, where clock_nanosleep accepts it).
TALVO_RUNTIME_API uint64_t MonotonicNs();

}  // namespace talvo::platform
