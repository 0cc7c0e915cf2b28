// The window's shared frame and controls: the framed panel, the sparkle
// ornament, the details disclosure control and the button style.
#pragma once

#include <string>

#include "setup/ui/glim_bar.h"
#include "setup/ui/layout.h"
#include "setup/ui/theme.h"

namespace talvo::setup {

// The framed box that holds a page's main content, as wide as offered.
ui::View Panel(const ui::View& content);

// A small sparkle placed before titles.
ui::View Stud(const Color& color = Theme::gold());

struct Accessibility {
  std::string label, value, trait;
};

// A disclosure control bound to a flag owned elsewhere. Click it anywhere,
// or press space or return while it has keyboard focus, to flip the flag.
struct DetailsToggle {
  static constexpr const char* controlId = "details";
  static constexpr double animationSeconds = 0.15;

  bool* expanded;                // the binding
  double* changedAt = nullptr;   // when the flag last flipped, for the chevron's turn
  bool focused = false;
  bool reduceMotion = false;

  void toggle(double now) const;
  // The chevron's turn in radians at now: a quarter turn when expanded,
  // easing out over animationSeconds after a flip unless motion is reduced.
  double chevronAngle(double now) const;
  Accessibility accessibility() const;
  ui::View body(FrameContext& ctx) const;
};

struct GlimButtonStyle {
  bool prominent = true;
  bool enabled = true;  // from the button's environment

  ui::View makeBody(const std::string& label, bool pressed) const;
};

// A button: the styled label as a control that Tab can focus and a click or
// space or return runs (a disabled one runs nothing).
ui::View Button(const std::string& id, const std::string& label, const GlimButtonStyle& style, bool pressed,
                std::function<void()> action);

// The ease-out timing curve (0.0, 0.0, 0.58, 1.0) at x in 0..1.
double easeOut(double x);

// A shown value that follows changes of its target along the ease-out curve
// over a duration (0: at once), starting from wherever it stood when the
// change came. The first target is shown as it is.
class EasedValue {
 public:
  // Takes the target at now and returns the value to show then.
  double follow(double target, double now, double duration);
  // Whether the value still moves after now.
  bool moving(double now) const { return started_ && now < start_ + duration_; }

 private:
  double at(double now) const;
  bool started_ = false;
  double from_ = 0, to_ = 0, start_ = 0, duration_ = 0;
};

}  // namespace talvo::setup
