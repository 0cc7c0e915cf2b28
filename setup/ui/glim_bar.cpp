/*
 * Draws the progress bar and decides whether it is animated. body() settles the moment and hands a
 * copy of the bar to a canvas, which calls draw() at paint time with the width it was given.
 * draw() lays the track and fill, then the border and the glow, and ends with drawMoment(), which
 * adds the parts that change with time. Coordinates in both start ov outside the bar, so the bar
 * itself begins at (ov, ov).
 */
#include "setup/ui/glim_bar.h"

#include <cmath>
#include <cstdio>
#include <numbers>

#include "setup/ui/glim_models.h"

namespace talvo::setup {

using ui::setSource;

double GlimBar::fillWidth(double track) const {
  // The negated test also turns a NaN into 0. With a track of 200, a value of 0.25 gives 50 and
  // 1.7 gives 200.
  if (!value || !(*value > 0)) return 0;
  return *value <= 1 ? track * *value : track;
}

bool GlimBar::moving(bool reduceMotion) const { return (sweeping || active) && !reduceMotion && !stillPreview; }

std::string GlimBar::accessibilityValue() const {
  if (active || !value) return "working";
  char buf[64];
  // %.0f rounds, so truncating first keeps 0.999 at 99 percent; adding 0.0 turns a negative zero
  // into a plain one.
  std::snprintf(buf, sizeof buf, "%.0f percent", std::trunc(*value * 100) + 0.0);
  return buf;
}

namespace {
constexpr double barHeight = 8;
constexpr double ov = GlimEdge::overflow;

void addStop(cairo_pattern_t* p, double at, const Color& c) { cairo_pattern_add_color_stop_rgba(p, at, c.r, c.g, c.b, c.a); }
}  // namespace

void GlimBar::drawMoment(cairo_t* cr, double track, double fill, double t, bool moving) const {
  double height = 2 * ov + barHeight;
  auto [angle, length] = GlimEdge::rays(t, !moving);
  // Position 0 in a fill of 1 always counts as filled, so this is the light's strength over the
  // fill: 0.7 when active, else 0.45.
  double h = GlimSweep::opacity(0, 1, active);
  if (moving) {
    double lead = GlimSweep::lead(track, t);
    Color glim = Theme::glim();
    cairo_pattern_t* light = cairo_pattern_create_linear(ov + lead, 0, ov + lead + GlimSweep::band, 0);
    addStop(light, 0, glim.withOpacity(0));
    addStop(light, 0.5, glim);
    addStop(light, 1, glim.withOpacity(0));
    // Over the fill at h, over the rest of the track at the track's strength.
    double f = std::fmin(fill, track);
    struct Part {
      double x, w, alpha;
    } parts[2] = {{0, f, h}, {f, track - f, GlimSweep::trackOpacity}};
    for (auto& part : parts) {
      if (!(part.w > 0)) continue;
      cairo_save(cr);
      cairo_rectangle(cr, ov + part.x, ov, part.w, barHeight);
      cairo_clip(cr);
      cairo_rectangle(cr, ov + lead, ov, GlimSweep::band, barHeight);
      cairo_clip(cr);
      cairo_set_source(cr, light);
      cairo_paint_with_alpha(cr, part.alpha);
      cairo_restore(cr);
    }
    cairo_pattern_destroy(light);
  }
  if (fill > 0) {
    // The six rays as one group, so their crossing at the centre is drawn once.
    cairo_save(cr);
    cairo_rectangle(cr, 0, 0, track + 2 * ov, height);
    // Clipping before the rotation keeps this area upright, and it also bounds the group pushed
    // below.
    cairo_clip(cr);
    cairo_translate(cr, ov + fill, height / 2);
    cairo_rotate(cr, angle);
    cairo_scale(cr, length / GlimRays::length, length / GlimRays::length);
    cairo_push_group(cr);
    setSource(cr, Theme::iceCore());
    cairo_set_line_width(cr, 0.8);
    for (int i = 0; i < GlimEdge::rayCount; ++i) {
      double theta = 2 * std::numbers::pi * i / GlimEdge::rayCount;
      cairo_move_to(cr, 0, 0);
      cairo_line_to(cr, GlimRays::length * std::cos(theta), GlimRays::length * std::sin(theta));
    }
    cairo_stroke(cr);
    cairo_pop_group_to_source(cr);
    cairo_paint_with_alpha(cr, 0.22);
    cairo_restore(cr);
  }
}

void GlimBar::draw(cairo_t* cr, double track, double t, bool moving) const {
  double f = fillWidth(track);
  double height = 2 * ov + barHeight;
  // Base: track and fill, clipped to the bar without anti-aliasing.
  cairo_save(cr);
  cairo_set_antialias(cr, CAIRO_ANTIALIAS_NONE);
  cairo_rectangle(cr, ov, ov, track, barHeight);
  cairo_clip(cr);
  setSource(cr, Theme::abyss());
  cairo_paint(cr);
  if (f > 0) {
    cairo_rectangle(cr, ov, ov, f, barHeight);
    cairo_clip(cr);
    // The gradient spans the fill, not the track, so all three colours are used at any fill width.
    cairo_pattern_t* colors = cairo_pattern_create_linear(ov, 0, ov + f, 0);
    for (int i = 0; i < 3; ++i) addStop(colors, i / 2.0, Theme::hex(GlimFill::colors[static_cast<size_t>(i)]));
    cairo_pattern_t* fade = cairo_pattern_create_linear(ov, 0, ov + f, 0);
    cairo_pattern_add_color_stop_rgba(fade, 0, 0, 0, 0, 1);
    // The last 6 points fade to 0.55: a fill of 60 starts fading at stop 0.9, and one under 6
    // fades from its left end.
    cairo_pattern_add_color_stop_rgba(fade, std::fmax(0, 1 - 6 / std::fmax(f, 1)), 0, 0, 0, 1);
    cairo_pattern_add_color_stop_rgba(fade, 1, 0, 0, 0, 0.55);
    cairo_set_source(cr, colors);
    cairo_mask(cr, fade);
    cairo_pattern_destroy(fade);
    cairo_pattern_destroy(colors);
  }
  cairo_restore(cr);
  // Border.
  cairo_save(cr);
  cairo_rectangle(cr, ov, ov, track, barHeight);
  setSource(cr, Theme::goldShadow().withOpacity(0.9));
  cairo_set_line_width(cr, 1);
  cairo_stroke(cr);
  cairo_restore(cr);
  // Glow at the fill's edge.
  if (f > 0) {
    cairo_save(cr);
    double cx = f + ov, cy = height / 2;
    cairo_pattern_t* glow = cairo_pattern_create_radial(cx, cy, 0, cx, cy, GlimEdge::glowRadius);
    addStop(glow, 0, Theme::glim().withOpacity(0.6));
    addStop(glow, 1, Theme::glim().withOpacity(0));
    // The ellipse is built as a scaled unit circle. The inner restore undoes the scale but keeps
    // the path, so the gradient set afterwards stays round.
    cairo_save(cr);
    cairo_translate(cr, cx, cy);
    cairo_scale(cr, GlimEdge::glowRadius, (2 * ov + 8) / 2);
    cairo_arc(cr, 0, 0, 1, 0, 2 * std::numbers::pi);
    cairo_restore(cr);
    cairo_set_source(cr, glow);
    cairo_fill(cr);
    cairo_pattern_destroy(glow);
    cairo_restore(cr);
  }
  drawMoment(cr, track, f, t, moving);
}

ui::View GlimBar::body(FrameContext& ctx) const {
  bool m = moving(ctx.reduceMotion);
  double t = 0;
  bool live = m;
  // A fixed moment gives the same picture on each build, so no further frame is asked for.
  if (veskedAt) {
    t = *veskedAt;
  } else if (m) {
    t = ctx.now;
    ctx.animating = true;
  }
  GlimBar self = *this;
  // The canvas reaches 4 beyond the bar on every side; the negative padding
  // keeps the bar itself W by 8 in the layout.
  return ui::canvas([self, t, live](cairo_t* cr, double w, double) { self.draw(cr, w - 2 * ov, t, live); })
      .frame(std::nullopt, 2 * ov + barHeight)
      .padding(ui::Insets{-ov, -ov, -ov, -ov});
}

}  // namespace talvo::setup
