// What the command line's diagnostic verbs of the progress bar and the details
// control print. Each writes whole lines to out.
#pragma once

#include <cstdio>

namespace talvo::setup::verbs {

// One line per 1/60 s frame of one sweep period; no frames when the count is
// not a finite number below 2^63.
void sweep(double track, std::FILE* out);
void sweepLight(double fill, double position, bool active, std::FILE* out);
void fillColors(std::FILE* out);
// "<fill> <lower> <upper>", or "<fill> -" when the glow has no range there.
void edge(double fill, double track, std::FILE* out);
// 13 lines, t = 0, 0.25 .. 3.
void edgeRays(bool still, std::FILE* out);
void details(std::FILE* out);

}  // namespace talvo::setup::verbs
