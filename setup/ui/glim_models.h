// The numeric models of the progress bar's geometry and animation. Pure
// functions of lengths (points) and times (seconds since 2001-01-01 UTC).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <utility>

namespace talvo::setup {

struct Range {
  double lower = 0, upper = 0;
};

namespace GlimSweep {
inline constexpr double band = 70;
inline constexpr double speed = 220;
inline constexpr double filledOpacity = 0.45;
inline constexpr double activeOpacity = 0.7;
inline constexpr double trackOpacity = 0.12;
// Seconds per sweep: max(1.2, (track + band) / speed).
double period(double track);
// The x of the light's left edge: -band .. track once per period.
double lead(double track, double t);
// The part of the track the light covers at t, if any.
std::optional<Range> visible(double track, double t);
// The light's strength at x for a fill width.
double opacity(double x, double fill, bool active);
}  // namespace GlimSweep

namespace GlimFill {
inline constexpr std::array<uint32_t, 3> colors{0x0A1E3C, 0x156EC5, 0x6FB6E4};
}  // namespace GlimFill

namespace GlimEdge {
inline constexpr double glowRadius = 9;
inline constexpr double overflow = 4;
inline constexpr int rayCount = 6;  // number of rays (the function rays() takes the plain name)
inline constexpr double rayPeriod = 3;
inline double center(double fill) { return fill; }
// The x range of the edge glow; none when the lower bound would exceed the
// upper one (or either is not a number).
std::optional<Range> extent(double fill, double track);
// (angle in radians, length) of the ray star at t.
std::pair<double, double> rays(double t, bool reduceMotion);
}  // namespace GlimEdge

namespace GlimRays {
inline constexpr double length = 7;
}  // namespace GlimRays

namespace DetailsControl {
inline constexpr const char* accessibilityLabel = "Details";
inline const char* title(bool expanded) { return expanded ? "Hide Details" : "Show Details"; }
inline const char* accessibilityValue(bool expanded) { return expanded ? "expanded" : "collapsed"; }
}  // namespace DetailsControl

// The reference date of the animation clock, in Unix seconds.
inline constexpr double referenceDateUnix = 978307200;
// Now, in seconds since the reference date.
double referenceNow();

}  // namespace talvo::setup
