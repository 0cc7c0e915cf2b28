/*
 * Builds the window's framed panel and clickable controls as View trees, and supplies the timing
 * that moves them. easeOut() is the shared curve: DetailsToggle feeds it the time since the last
 * flip, EasedValue the time since its target changed. A view is built for one moment and does not
 * advance by itself; while the chevron turns, body() sets ctx.animating to ask for another frame
 * at a later time.
 */
#include "setup/ui/controls.h"

#include <cmath>
#include <numbers>

#include "setup/ui/glim_models.h"

namespace talvo::setup {

using namespace ui;

View Panel(const View& content) {
  // The frame comes before the background so that the slab fills the widened box, not just the
  // padded content.
  return content.padding(18)
      .flexFrame(std::nullopt, infinity, std::nullopt, std::nullopt, leading)
      .background(Theme::slab().withOpacity(0.92))
      .overlay(strokeRect(Theme::goldDeep().withOpacity(0.7)))
      .overlay(fill(Theme::iceCore().withOpacity(0.12)).frame(std::nullopt, 1), top);
}

View Stud(const Color& color) { return symbol("sparkle", 9, FontWeight::bold, color); }

double easeOut(double x) {
  // Written as a negation so that a NaN also gives 0.
  if (!(x > 0)) return 0;
  if (x >= 1) return 1;
  // Cubic Bezier with P1 = (0, 0), P2 = (0.58, 1): solve x(s) for s, return y(s).
  auto bx = [](double s) { return 3 * (1 - s) * s * s * 0.58 + s * s * s; };
  auto by = [](double s) { return 3 * (1 - s) * s * s + s * s * s; };
  // x(s) rises steadily over 0..1, so halving the interval 40 times closes in on s. For x = 0.5, s
  // comes to about 0.626 and y to about 0.685.
  double lo = 0, hi = 1;
  for (int i = 0; i < 40; ++i) {
    double mid = (lo + hi) / 2;
    (bx(mid) < x ? lo : hi) = mid;
  }
  return by((lo + hi) / 2);
}

double EasedValue::at(double now) const {
  if (!(duration_ > 0)) return to_;
  return from_ + (to_ - from_) * easeOut((now - start_) / duration_);
}

double EasedValue::follow(double target, double now, double duration) {
  if (!started_) {
    started_ = true;
    from_ = to_ = target;
    start_ = now;
    duration_ = 0;
  } else if (target != to_) {
    // Reads the value on the old course, so it must come before the fields below change. A move
    // from 0 to 10 caught halfway in time restarts from about 6.85.
    from_ = at(now);
    to_ = target;
    start_ = now;
    duration_ = duration;
  }
  return at(now);
}

void DetailsToggle::toggle(double now) const {
  *expanded = !*expanded;
  // -infinity makes the elapsed time infinite, so chevronAngle() finds the turn finished.
  if (changedAt != nullptr) *changedAt = reduceMotion ? -infinity : now;
}

double DetailsToggle::chevronAngle(double now) const {
  double target = *expanded ? std::numbers::pi / 2 : 0;
  if (reduceMotion || changedAt == nullptr) return target;
  double progress = easeOut((now - *changedAt) / animationSeconds);
  double from = *expanded ? 0 : std::numbers::pi / 2;
  return from + (target - from) * progress;
}

Accessibility DetailsToggle::accessibility() const {
  return {DetailsControl::accessibilityLabel, DetailsControl::accessibilityValue(*expanded), "button"};
}

View DetailsToggle::body(FrameContext& ctx) const {
  double angle = chevronAngle(ctx.now);
  if (changedAt != nullptr && !reduceMotion && ctx.now - *changedAt < animationSeconds) ctx.animating = true;
  // The action runs after this call has returned, so it holds copies; the flags behind expanded
  // and changedAt must outlive the view.
  DetailsToggle self = *this;
  double now = ctx.now;
  return hstack(VAlign::center, 6,
                {symbol("chevron.right", 10, FontWeight::semibold, Theme::glim()).rotated(angle),
                 label(DetailsControl::title(*expanded), Theme::body(12), Theme::glim())})
      .control(controlId, true, [self, now] { self.toggle(now); })
      .overlay(strokeRect(Theme::glim().withOpacity(focused ? 0.9 : 0), Theme::focusRingWidth, 3)
                   .padding(Insets{-3, -3, -3, -3}));
}

View GlimButtonStyle::makeBody(const std::string& text, bool pressed) const {
  View body = label(text, Theme::display(13), prominent ? Theme::iceCore() : Theme::gold(), 1.5)
                  .padding(22, 9)
                  .background(prominent ? Theme::glimDeep().withOpacity(pressed ? 0.55 : 0.4) : Theme::slab2())
                  .overlay(strokeRect(prominent ? Theme::glim().withOpacity(0.8) : Theme::goldDeep()))
                  .overlay(fill(Theme::iceCore().withOpacity(0.18)).frame(std::nullopt, 1), top);
  Color shadow = prominent && enabled ? Theme::glow() : Color{};
  return body.shadow(shadow, 8).opacity(enabled ? 1 : 0.45);
}

View Button(const std::string& id, const std::string& text, const GlimButtonStyle& style, bool pressed,
            std::function<void()> action) {
  // A disabled button stays a focusable control with an empty action, so test the action before
  // calling it.
  return style.makeBody(text, pressed).control(id, true, style.enabled ? std::move(action) : std::function<void()>());
}

}  // namespace talvo::setup
