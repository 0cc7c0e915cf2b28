/*
 * Computes where the sweep light, the edge glow and the ray star stand for a given width and time.
 * The functions keep no state, so equal arguments give equal pictures; only referenceNow() reads a
 * clock.
 */
#include "setup/ui/glim_models.h"

#include <chrono>
#include <cmath>
#include <numbers>

namespace talvo::setup {

namespace GlimSweep {
double period(double track) {
  double q = (track + band) / speed;
  return q > 1.2 ? q : 1.2;
}

double lead(double track, double t) {
  double p = period(track);
  // For a track of 194 the period is 264 / 220 = 1.2, so at t = 0.6 the light has gone half of 264
  // and stands at 62.
  return (track + band) * (std::fmod(t, p) / p) - band;
}

std::optional<Range> visible(double track, double t) {
  double l = lead(track, t);
  if (std::isnan(l) || std::isnan(track)) return std::nullopt;
  double lo = l > 0 ? l : 0;
  double hi = std::fmin(track, l + band);
  if (lo < hi) return Range{lo, hi};
  return std::nullopt;
}

double opacity(double x, double fill, bool active) {
  if (x < fill) return active ? activeOpacity : filledOpacity;
  return trackOpacity;
}
}  // namespace GlimSweep

namespace GlimEdge {
std::optional<Range> extent(double fill, double track) {
  if (std::isnan(fill) || std::isnan(track)) return std::nullopt;
  double lo = std::fmax(fill - glowRadius, -overflow);
  double hi = std::fmin(track + overflow, fill + glowRadius);
  if (lo > hi) return std::nullopt;
  return Range{lo, hi};
}

std::pair<double, double> rays(double t, bool reduceMotion) {
  if (reduceMotion) return {0, GlimRays::length};
  double p = std::fmod(t, rayPeriod) / rayPeriod;
  // In each period the star turns by one ray gap, 60 degrees, and its length swings between 4 and
  // 8, so the wrap to 0 does not show.
  return {2 * std::numbers::pi * p / rayCount, 6 + 2 * std::sin(2 * std::numbers::pi * p)};
}
}  // namespace GlimEdge

double referenceNow() {
  using namespace std::chrono;
  double unix = duration<double>(system_clock::now().time_since_epoch()).count();
  return unix - referenceDateUnix;
}

}  // namespace talvo::setup
