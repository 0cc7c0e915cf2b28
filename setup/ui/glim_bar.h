// The progress bar: a dark track, a blue fill whose last points fade, a brown
// border, a glow and a turning star of rays at the fill's edge, and a light
// that sweeps along while work runs.
#pragma once

#include <cairo.h>

#include <optional>
#include <string>

#include "setup/ui/layout.h"

namespace talvo::setup {

// What a view tree needs of the moment it is built for.
struct FrameContext {
  double now = 0;             // seconds since the reference date
  bool windowActive = true;   // the window is the active one
  bool reduceMotion = false;  // the user asked for less motion
  bool animating = false;     // set by views that want the next frame soon
};

struct GlimBar {
  std::optional<double> value;
  bool active = false;
  bool sweeping = false;
  std::optional<double> veskedAt;
  bool stillPreview = false;

  // 0 for no or a non-positive value, W for a value above 1.
  double fillWidth(double track) const;
  bool moving(bool reduceMotion) const;
  // "working", or the value in whole percent (truncated) and " percent".
  std::string accessibilityValue() const;

  // The bar, 8 high and as wide as offered. A moving bar without veskedAt
  // asks ctx for frames (at most 30 a second).
  ui::View body(FrameContext& ctx) const;

  // Draws the whole bar for a track width W into a (W + 8) by 16 area whose
  // top-left corner is at the origin of cr, at moment t.
  void draw(cairo_t* cr, double track, double t, bool moving) const;
  // The edge layer alone (sweep light and rays) in the same area.
  void drawMoment(cairo_t* cr, double track, double fill, double t, bool moving) const;
};

// Frames per second of the bar's animation, at most.
inline constexpr double glimFrameRate = 30;

}  // namespace talvo::setup
