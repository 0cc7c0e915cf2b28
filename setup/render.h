// The setup window drawn offscreen in fixed sample states, one PNG each.
#pragma once

#include <filesystem>

#include "setup/engine/paths.h"

namespace talvo::setup::Previews {

// Draws the seven samples into folder (made when missing), printing
// "rendered <name>.png" for each (a file that cannot be written is
// ignored); a sample whose image cannot be made prints
// "no: cannot render <name>" and ends the run with 1.
int render(const std::filesystem::path& folder, const Paths& paths);

}  // namespace talvo::setup::Previews
