// An SDL window that shows a view tree drawn with cairo: the tree is rebuilt
// from its build function after every event, keyboard focus moves with Tab
// among the enabled controls, space and return run the focused control,
// return without focus and escape run the controls with those shortcuts, and
// the mouse hovers, presses and clicks controls; the wheel and the indicator
// scroll scroll views.
// Nothing is redrawn while nothing changes; a view that
// animates gets frames at most 30 times a second while the window is active.
#pragma once

#include <SDL3/SDL.h>
#include <cairo.h>

#include <deque>
#include <functional>
#include <string>

#include "setup/ui/glim_bar.h"
#include "setup/ui/layout.h"

namespace talvo::setup {

// The pointer and keyboard state the views are built with.
struct Interaction {
  std::string focused, hovered, pressed;
};

class WindowHost {
 public:
  using Build = std::function<ui::View(FrameContext&, const Interaction&)>;

  WindowHost() = default;
  WindowHost(const WindowHost&) = delete;
  WindowHost& operator=(const WindowHost&) = delete;
  ~WindowHost();

  // Opens a window of w by h points; false with SDL's error on stderr.
  bool open(const char* title, int w, int h, bool titled = true);
  void setBuild(Build build);
  // Called on the main thread for every event the host does not handle
  // itself (user events, timers); the window is redrawn when it returns true.
  void setEventHook(std::function<bool(const SDL_Event&)> hook) { hook_ = std::move(hook); }
  // Called first when escape is pressed; true when it closed something, and
  // the key then runs no control.
  void setEscapeHook(std::function<bool()> hook) { escapeHook_ = std::move(hook); }
  // Called after every drawn frame (tests and tools watch the state here).
  void setObserver(std::function<void()> observer) { observer_ = std::move(observer); }
  // Handles events and draws until the window is closed or, when
  // untilSeconds is given (finite, not negative), until the steady clock
  // reaches it. Returns false once the window was closed.
  bool run(double untilSeconds = -1);
  // Raises the window and asks for keyboard focus.
  void activate();
  bool active() const { return active_; }
  int framesDrawn() const { return frames_; }
  SDL_Window* window() const { return window_; }
  const Interaction& interaction() const { return ui_; }
  // The tree of the last frame, laid out.
  const ui::Node* tree() const { return tree_.get(); }

 private:
  void redraw();
  // Takes the window's size and pixel size again, after the window manager
  // changed them (full screen, for one).
  void resized();
  // Where the content's top left corner lies in the window, in points.
  double contentX() const;
  double contentY() const;
  void handle(const SDL_Event& e);
  // The pointer's place in the window's points, from its place on the
  // screen; x and y are kept when the window's position is unknown.
  void pointerInWindow(float* x, float* y) const;
  void runControl(const std::string& id);
  void runShortcut(ui::Shortcut key);
  void moveFocus(bool back);
  void click(const std::string& id);

  SDL_Window* window_ = nullptr;
  SDL_Renderer* renderer_ = nullptr;
  SDL_Texture* texture_ = nullptr;
  cairo_surface_t* surface_ = nullptr;
  // The content's size in points, the window's in points and in pixels. The
  // content keeps its size whatever the window's; it is drawn centred.
  int w_ = 0, h_ = 0, winW_ = 0, winH_ = 0, pw_ = 0, ph_ = 0;
  Build build_;
  std::function<void()> observer_;
  std::function<bool(const SDL_Event&)> hook_;
  std::function<bool()> escapeHook_;
  // The controls (with whether they were enabled) when the last click ran
  // one; a double click whose second press finds others ignores that press.
  std::string clickedAmong_;
  // Presses are a double click by when the user made them, not by when
  // they were read. On X11 the server's time of each left press tells,
  // queued by the X event hook in the order SDL hands the presses on;
  // elsewhere the events' own times.
  Uint64 lastPressNs_ = 0;
  float lastPressX_ = 0, lastPressY_ = 0;
  unsigned long lastServerPress_ = 0;
  bool serverPressSeen_ = false;
  std::deque<bool> serverSeconds_;
  static bool onX11Event(void* host, XEvent* event);
  bool secondPress(const SDL_Event& e);
  // The scroll view a key of scrolling moves; none for other keys.
  ui::ScrollState* keyScroll(SDL_Keycode key) const;
  ui::NodePtr tree_;
  Interaction ui_;
  ui::ScrollState* dragScroll_ = nullptr;  // whose indicator is being dragged
  bool active_ = false;
  bool dirty_ = true;
  // The window on the X server, and whether another client destroyed it:
  // a window that is gone is not drawn into again (the GL driver, without
  // its size, may clear a buffer of any size) and counts as closed.
  unsigned long xWindow_ = 0;
  bool gone_ = false;
  bool animating_ = false;
  double lastFrame_ = -1;
  int frames_ = 0;
};

// Seconds of the steady clock.
double steadySeconds();

}  // namespace talvo::setup
