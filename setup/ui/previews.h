// Offscreen drawing of view trees into PNG files (no display needed), the
// progress-bar sample sheet, and the progress bar's CPU benchmark window.
#pragma once

#include <filesystem>

#include "setup/ui/layout.h"

namespace talvo::setup::Previews {

// Lays view out in a w by h root (content centred) and writes it as PNG.
// False when no image of that size can be made; a file that cannot be
// written is ignored.
bool capture(const ui::View& view, int w, int h, const std::filesystem::path& file);

// The eight bar samples in one 720 by 520 image "bars.png" in folder (made
// when missing). Prints "rendered bars.png" and returns 0, or returns 1
// without a word when the image cannot be made.
int bars(const std::filesystem::path& folder, const std::filesystem::path& kit);

// One sweeping bar at value in a 640 by 48 window: one second of warm-up,
// then seconds measured. Prints the processor time used and returns 0
// (1 when no window can be opened).
int benchBar(double seconds, double value);

// User plus system processor seconds of the process so far.
double cpuSeconds();

}  // namespace talvo::setup::Previews
