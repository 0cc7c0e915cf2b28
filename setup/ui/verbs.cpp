/*
 * Prints what the progress bar and details control models compute, as plain text and without a
 * window.
 */
#include "setup/ui/verbs.h"

#include <cmath>

#include "setup/ui/glim_models.h"

namespace talvo::setup::verbs {

void sweep(double track, std::FILE* out) {
  double frames = std::ceil(GlimSweep::period(track) * 60);
  // Written as a negated range so that NaN, which fails every comparison, is refused too;
  // converting such a value to int64_t would be undefined.
  if (!(frames >= 0 && frames < 9223372036854775808.0)) return;
  auto count = static_cast<int64_t>(frames);
  for (int64_t i = 0; i < count; ++i) {
    // Taken from the index, so rounding errors do not add up. A period of 1.01 s gives ceil(60.6)
    // = 61 frames, the last at 1.0000.
    double t = static_cast<double>(i) / 60;
    if (auto r = GlimSweep::visible(track, t))
      std::fprintf(out, "%.4f %.2f %.2f %.2f\n", t, GlimSweep::lead(track, t), r->lower, r->upper);
    else
      std::fprintf(out, "%.4f -\n", t);
  }
}

void sweepLight(double fill, double position, bool active, std::FILE* out) {
  // The model takes position before fill, the reverse of this function's parameters.
  std::fprintf(out, "%.2f\n", GlimSweep::opacity(position, fill, active));
}

void fillColors(std::FILE* out) {
  const auto& c = GlimFill::colors;
  std::fprintf(out, "%06X %06X %06X\n", c[0], c[1], c[2]);
}

void edge(double fill, double track, std::FILE* out) {
  if (auto r = GlimEdge::extent(fill, track))
    std::fprintf(out, "%.2f %.2f %.2f\n", fill, r->lower, r->upper);
  else
    std::fprintf(out, "%.2f -\n", fill);
}

void edgeRays(bool still, std::FILE* out) {
  // The bound is inclusive, so the last line is t = 12 * 0.25 = 3.
  for (int i = 0; i <= 12; ++i) {
    double t = i * 0.25;
    auto [angle, length] = GlimEdge::rays(t, still);
    std::fprintf(out, "%.2f %.4f %.4f\n", t, angle, length);
  }
}

void details(std::FILE* out) {
  for (bool expanded : {false, true})
    std::fprintf(out, "%d %s|%s|%s\n", expanded ? 1 : 0, DetailsControl::title(expanded),
                 DetailsControl::accessibilityLabel, DetailsControl::accessibilityValue(expanded));
}

}  // namespace talvo::setup::verbs
