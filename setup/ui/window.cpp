#include "setup/ui/window.h"

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "setup/ui/glim_models.h"

#ifdef __linux__
#include <X11/Xlib.h>
#include <X11/extensions/XInput2.h>
#endif

namespace talvo::setup {

#ifdef __linux__
namespace {
XErrorHandler previousXErrorHandler = nullptr;

// A request about a window that the server has destroyed meanwhile (the
// window manager's frame while it switches to full screen, or the window
// during its close) fails with BadWindow, or BadDrawable when drawn into,
// with no fault of ours; Xlib's default handler would end the program for
// it. Such errors are noted and ignored; any other goes to the handler
// that was set before (Xlib's). I/O errors (a lost display) keep their own
// handler.
int onXError(Display* display, XErrorEvent* error) {
  if (error->error_code != BadWindow && error->error_code != BadDrawable)
    return previousXErrorHandler != nullptr ? previousXErrorHandler(display, error) : 0;
  static bool noted = false;
  if (!noted) {
    noted = true;
    char text[128] = "";
    XGetErrorText(display, error->error_code, text, sizeof text);
    std::fprintf(stderr, "Orindel: ignored an X error about a window that is gone: %s (request %d, window 0x%lx)\n",
                 text, error->request_code, error->resourceid);
  }
  return 0;
}
}  // namespace
#endif

namespace {
bool isSet(const char* v) { return v != nullptr && *v != '\0'; }

// What the environment names for a display, for the line that refuses to
// start without one (SDL's "No available video device" alone does not say).
std::string displaysNamed() {
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (!isSet(x) && !isSet(wayland)) return "neither DISPLAY nor WAYLAND_DISPLAY is set";
  std::string s;
  s += isSet(x) ? std::string("DISPLAY=") + x : "DISPLAY not set";
  s += isSet(wayland) ? std::string(", WAYLAND_DISPLAY=") + wayland : ", WAYLAND_DISPLAY not set";
  if (const char* driver = std::getenv("SDL_VIDEO_DRIVER"); isSet(driver))
    s += std::string(", SDL_VIDEO_DRIVER=") + driver;
  return s;
}
}  // namespace

double steadySeconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

WindowHost::~WindowHost() {
  if (window_ != nullptr) SDL_SetX11EventHook(nullptr, nullptr);
  if (surface_ != nullptr) cairo_surface_destroy(surface_);
  if (texture_ != nullptr) SDL_DestroyTexture(texture_);
  if (renderer_ != nullptr) SDL_DestroyRenderer(renderer_);
  if (window_ != nullptr) SDL_DestroyWindow(window_);
}

bool WindowHost::open(const char* title, int w, int h, bool titled) {
#ifdef __linux__
  // On X11, SDL drops a press read within 10 ms of the window getting the
  // focus: a click that focuses the window was lost or not by chance (a
  // busy window reads both together). Such a click is a click.
  SDL_SetHintWithPriority(SDL_HINT_MOUSE_FOCUS_CLICKTHROUGH, "1", SDL_HINT_OVERRIDE);
#endif
  // On an X display where there is one, on a Wayland desktop too (through
  // XWayland), as before SDL had Wayland; SDL_VIDEO_DRIVER goes over this.
  if (isSet(std::getenv("DISPLAY"))) SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "x11,wayland");
  if (!SDL_InitSubSystem(SDL_INIT_VIDEO)) {
    std::fprintf(stderr, "Orindel: cannot start the video system: no display SDL can use (%s; SDL: %s)\n",
                 displaysNamed().c_str(), SDL_GetError());
    return false;
  }
  SDL_WindowFlags flags = SDL_WINDOW_HIGH_PIXEL_DENSITY | (titled ? 0 : SDL_WINDOW_BORDERLESS);
  if (!SDL_CreateWindowAndRenderer(title, w, h, flags, &window_, &renderer_)) {
    std::fprintf(stderr, "Orindel: cannot open a window: %s\n", SDL_GetError());
    return false;
  }
  w_ = w;
  h_ = h;
  resized();
  if (const char* driver = SDL_GetCurrentVideoDriver(); driver != nullptr && std::strcmp(driver, "x11") == 0) {
    SDL_SetX11EventHook(onX11Event, this);
    xWindow_ = static_cast<unsigned long>(
        SDL_GetNumberProperty(SDL_GetWindowProperties(window_), SDL_PROP_WINDOW_X11_WINDOW_NUMBER, 0));
#ifdef __linux__
    // Set once SDL has opened the display (SDL sets its own handlers only
    // for a moment, and then restores this one).
    if (previousXErrorHandler == nullptr) {
      XErrorHandler previous = XSetErrorHandler(onXError);
      previousXErrorHandler = previous != onXError ? previous : nullptr;
    }
#endif
  }
  // Keys arrive as key events only; no text input is needed.
  SDL_StopTextInput(window_);
  return texture_ != nullptr;
}

void WindowHost::resized() {
  int ww = 0, wh = 0, pw = 0, ph = 0;
  SDL_GetWindowSize(window_, &ww, &wh);
  SDL_GetWindowSizeInPixels(window_, &pw, &ph);
  if (ww <= 0 || wh <= 0) ww = w_, wh = h_;
  if (pw <= 0 || ph <= 0) pw = ww, ph = wh;
  winW_ = ww;
  winH_ = wh;
  dirty_ = true;
  if (texture_ != nullptr && pw == pw_ && ph == ph_) return;
  // The frame is drawn pixel for pixel: a texture of another size would be
  // stretched over the window.
  if (surface_ != nullptr) cairo_surface_destroy(surface_);
  if (texture_ != nullptr) SDL_DestroyTexture(texture_);
  pw_ = pw;
  ph_ = ph;
  texture_ = SDL_CreateTexture(renderer_, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, pw_, ph_);
  surface_ = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, pw_, ph_);
}

double WindowHost::contentX() const { return std::floor((winW_ - w_) / 2.0); }
double WindowHost::contentY() const { return std::floor((winH_ - h_) / 2.0); }

void WindowHost::setBuild(Build build) {
  build_ = std::move(build);
  dirty_ = true;
}

void WindowHost::activate() {
  SDL_RaiseWindow(window_);
}

namespace {
// Whether the tree has an enabled control of that id that Tab can focus.
bool canFocus(const ui::Node& root, const std::string& id) {
  for (const ui::Node* c : ui::controls(root))
    if (c->id == id && c->focusable && c->action) return true;
  return false;
}

// The tree's controls in order, each with whether it is enabled.
std::string controlsKey(const ui::Node& root) {
  std::string key;
  for (const ui::Node* c : ui::controls(root)) key += c->id + (c->action ? "+\n" : "-\n");
  return key;
}
}  // namespace

void WindowHost::redraw() {
  if (gone_) return;
  FrameContext ctx;
  auto build = [&] {
    ctx = FrameContext{};
    ctx.now = referenceNow();
    ctx.windowActive = active_;
    ctx.reduceMotion = Theme::reduceMotion();
    tree_ = build_(ctx, ui_).frame(w_, h_).node();
  };
  build();
  // Focus never rests on a control that is gone or disabled (the page
  // changed under it): it is dropped, and the ring with it.
  if (!ui_.focused.empty() && !canFocus(*tree_, ui_.focused)) {
    ui_.focused.clear();
    build();
  }
  ui::layout(*tree_, w_, h_);
  animating_ = ctx.animating;

  if (texture_ == nullptr || cairo_surface_status(surface_) != CAIRO_STATUS_SUCCESS) {
    dirty_ = false;
    return;
  }
  cairo_t* cr = cairo_create(surface_);
  // A window larger than the content (full screen) shows the content at its
  // own size, centred, on the background colour.
  cairo_set_operator(cr, CAIRO_OPERATOR_SOURCE);
  ui::setSource(cr, Theme::abyss());
  cairo_paint(cr);
  cairo_set_operator(cr, CAIRO_OPERATOR_OVER);
  cairo_scale(cr, static_cast<double>(pw_) / winW_, static_cast<double>(ph_) / winH_);
  cairo_translate(cr, contentX(), contentY());
  cairo_rectangle(cr, 0, 0, w_, h_);
  cairo_clip(cr);
  ui::paint(cr, *tree_);
  cairo_destroy(cr);
  cairo_surface_flush(surface_);
  SDL_UpdateTexture(texture_, nullptr, cairo_image_surface_get_data(surface_), cairo_image_surface_get_stride(surface_));
  SDL_RenderTexture(renderer_, texture_, nullptr, nullptr);
  SDL_RenderPresent(renderer_);
  ++frames_;
  lastFrame_ = steadySeconds();
  dirty_ = false;
  if (observer_) observer_();
}

void WindowHost::runControl(const std::string& id) {
  if (!tree_) return;
  for (const ui::Node* c : ui::controls(*tree_))
    if (c->id == id && c->action) {
      c->action();
      dirty_ = true;
      return;
    }
}

void WindowHost::runShortcut(ui::Shortcut key) {
  if (!tree_) return;
  for (const ui::Node* c : ui::controls(*tree_))
    if (c->shortcut == key && c->action) {
      c->action();
      dirty_ = true;
      return;
    }
}

void WindowHost::click(const std::string& id) {
  std::string before = tree_ ? controlsKey(*tree_) : std::string();
  runControl(id);
  clickedAmong_ = before;
  // Rebuilt at once, so that the next press, even one already queued, meets
  // the controls the click made.
  redraw();
}

void WindowHost::moveFocus(bool back) {
  if (!tree_) return;
  std::vector<std::string> order;
  for (const ui::Node* c : ui::controls(*tree_))
    if (c->focusable && c->action) order.push_back(c->id);
  if (order.empty()) return;
  size_t n = order.size(), at = n;
  for (size_t i = 0; i < n; ++i)
    if (order[i] == ui_.focused) at = i;
  size_t next = at == n ? (back ? n - 1 : 0) : (back ? (at + n - 1) % n : (at + 1) % n);
  ui_.focused = order[next];
  dirty_ = true;
}

namespace {
// The node of a tree that shows a scroll state.
const ui::Node* scrollNode(const ui::Node& n, const ui::ScrollState* state) {
  if (n.kind == ui::Kind::scroll && n.scroll == state) return &n;
  for (auto& c : n.children)
    if (const ui::Node* f = scrollNode(*c, state)) return f;
  return nullptr;
}
}  // namespace

namespace {
// The double-click time: SDL's hint when set, else SDL's own default.
Uint64 doubleClickNs() {
  const char* hint = SDL_GetHint(SDL_HINT_MOUSE_DOUBLE_CLICK_TIME);
  long ms = hint != nullptr ? std::strtol(hint, nullptr, 10) : 0;
  return static_cast<Uint64>(ms > 0 ? ms : 500) * 1000000u;
}
}  // namespace

namespace {
// The first scroll view of a tree that can scroll.
ui::ScrollState* firstScroll(const ui::Node& n) {
  if (n.kind == ui::Kind::scroll && n.scroll != nullptr) return n.scroll;
  for (auto& c : n.children)
    if (ui::ScrollState* f = firstScroll(*c)) return f;
  return nullptr;
}
}  // namespace

ui::ScrollState* WindowHost::keyScroll(SDL_Keycode key) const {
  switch (key) {
    case SDLK_UP: case SDLK_DOWN: case SDLK_PAGEUP: case SDLK_PAGEDOWN: case SDLK_HOME: case SDLK_END:
      return tree_ ? firstScroll(*tree_) : nullptr;
    default: return nullptr;
  }
}

bool WindowHost::onX11Event(void* host, XEvent* event) {
#ifdef __linux__
  auto* h = static_cast<WindowHost*>(host);
  if (event->type == DestroyNotify && h->xWindow_ != 0 && event->xdestroywindow.window == h->xWindow_) h->gone_ = true;
  // SDL reads the buttons as XInput 2 events where it can (the hook gets
  // those with their data), else as core ones.
  unsigned long time = 0;
  if (event->type == ButtonPress && event->xbutton.button == Button1) {
    time = event->xbutton.time;
  } else if (event->type == GenericEvent && event->xcookie.evtype == XI_ButtonPress && event->xcookie.data != nullptr) {
    static int xinput = [&] {
      int opcode = -1, firstEvent = 0, firstError = 0;
      return XQueryExtension(event->xcookie.display, "XInputExtension", &opcode, &firstEvent, &firstError) ? opcode : -1;
    }();
    const auto* d = static_cast<const XIDeviceEvent*>(event->xcookie.data);
    if (event->xcookie.extension == xinput && d->detail == 1) time = d->time;
  }
  // One press may come from both the master and the physical device.
  if (time != 0 && !(h->serverPressSeen_ && time == h->lastServerPress_)) {
    // The server's clock counts milliseconds in 32 bits and wraps.
    unsigned long since = (time - h->lastServerPress_) & 0xffffffffUL;
    // A queue SDL did not empty (presses it dropped) says nothing any more.
    if (h->serverSeconds_.size() > 32) h->serverSeconds_.clear();
    h->serverSeconds_.push_back(h->serverPressSeen_ && since * 1000000u <= doubleClickNs());
    h->lastServerPress_ = time;
    h->serverPressSeen_ = true;
  }
#else
  (void)host, (void)event;
#endif
  return true;
}

// SDL counts clicks by when it reads the presses: a window busy drawing what
// the first press did reads the second one late, and would take it for a
// click of its own.
bool WindowHost::secondPress(const SDL_Event& e) {
  bool second = lastPressNs_ != 0 && e.button.timestamp >= lastPressNs_ &&
                e.button.timestamp - lastPressNs_ <= doubleClickNs();
  lastPressNs_ = e.button.timestamp;
  if (!serverSeconds_.empty()) {
    second = serverSeconds_.front();
    serverSeconds_.pop_front();
  }
  // As SDL's count, a double click's presses are also near each other: a
  // quick press elsewhere (another button) is a click of its own.
  const char* hint = SDL_GetHint(SDL_HINT_MOUSE_DOUBLE_CLICK_RADIUS);
  float radius = hint != nullptr ? std::strtof(hint, nullptr) : 32.0f;
  bool near = std::fabs(e.button.x - lastPressX_) <= radius && std::fabs(e.button.y - lastPressY_) <= radius;
  lastPressX_ = e.button.x;
  lastPressY_ = e.button.y;
  return second && near;
}

void WindowHost::pointerInWindow(float* x, float* y) const {
  float gx = 0, gy = 0;
  int wx = 0, wy = 0;
  SDL_GetGlobalMouseState(&gx, &gy);
  if (!SDL_GetWindowPosition(window_, &wx, &wy)) return;
  *x = gx - static_cast<float>(wx);
  *y = gy - static_cast<float>(wy);
}

void WindowHost::handle(const SDL_Event& event) {
  // The pointer in the content's points.
  SDL_Event e = event;
  float dx = static_cast<float>(contentX()), dy = static_cast<float>(contentY());
  switch (e.type) {
    case SDL_EVENT_MOUSE_MOTION: e.motion.x -= dx, e.motion.y -= dy; break;
    case SDL_EVENT_MOUSE_BUTTON_DOWN:
    case SDL_EVENT_MOUSE_BUTTON_UP:
      // After a drag that ended outside the window while it was busy, SDL
      // (3.2 on X11) sends the next press with no window, at the place it
      // stored last (the drag's end, held at the window's edge), not where
      // the pointer is: such a press is taken where the pointer really is.
      if (e.button.windowID != SDL_GetWindowID(window_)) pointerInWindow(&e.button.x, &e.button.y);
      e.button.x -= dx, e.button.y -= dy;
      break;
    case SDL_EVENT_MOUSE_WHEEL: e.wheel.mouse_x -= dx, e.wheel.mouse_y -= dy; break;
    default: break;
  }
  auto idAt = [&](float x, float y) -> std::string {
    const ui::Node* hit = tree_ ? ui::hitTest(*tree_, x, y) : nullptr;
    return hit != nullptr ? hit->id : std::string();
  };
  // A press on a scroll view's indicator strip drags the indicator until the
  // button is released; the controls below see nothing of it.
  if (dragScroll_ != nullptr) {
    // A release the window never got (the pointer let go outside it while
    // the window was busy) ends the drag at the next motion without the
    // button or the next press, which is then a press of its own.
    if ((e.type == SDL_EVENT_MOUSE_MOTION && (e.motion.state & SDL_BUTTON_LMASK) == 0) ||
        (e.type == SDL_EVENT_MOUSE_BUTTON_DOWN && e.button.button == SDL_BUTTON_LEFT)) {
      dragScroll_->dragging = false;
      dragScroll_ = nullptr;
      dirty_ = true;
    }
  }
  if (dragScroll_ != nullptr) {
    const ui::Node* n = tree_ ? scrollNode(*tree_, dragScroll_) : nullptr;
    if (e.type == SDL_EVENT_MOUSE_MOTION && n != nullptr) {
      ui::followIndicatorDrag(*n, e.motion.y);
      dirty_ = true;
      return;
    }
    if (e.type == SDL_EVENT_MOUSE_BUTTON_UP && e.button.button == SDL_BUTTON_LEFT) {
      dragScroll_->dragging = false;
      dragScroll_ = nullptr;
      return;
    }
  }
  switch (e.type) {
    case SDL_EVENT_MOUSE_WHEEL: {
      const ui::Node* n = tree_ ? ui::scrollViewAt(*tree_, e.wheel.mouse_x, e.wheel.mouse_y) : nullptr;
      if (n != nullptr && n->scroll != nullptr) {
        float notches = e.wheel.direction == SDL_MOUSEWHEEL_FLIPPED ? -e.wheel.y : e.wheel.y;
        // Turning the wheel away from the user shows earlier content.
        n->scroll->scrollBy(-notches * Theme::scrollWheelStep);
        dirty_ = true;
      }
      break;
    }
    case SDL_EVENT_WINDOW_FOCUS_GAINED: active_ = true; dirty_ = true; break;
    case SDL_EVENT_WINDOW_FOCUS_LOST: active_ = false; dirty_ = true; break;
    case SDL_EVENT_WINDOW_EXPOSED: dirty_ = true; break;
    case SDL_EVENT_WINDOW_ENTER_FULLSCREEN:
      // Switched by an X window manager, a fixed-size window keeps its size
      // while SDL takes it for the screen's. SDL's own switch lifts the fixed
      // size, so that the window really covers the screen. That switch ends
      // later on X11: a frame drawn before it has was shown out of place
      // (shifted by the growth in height) until the next redraw, so the size
      // is taken, and the frame drawn, once it has ended.
      if (const char* driver = SDL_GetCurrentVideoDriver(); driver != nullptr && std::strcmp(driver, "x11") == 0) {
        SDL_SetWindowFullscreen(window_, true);
        SDL_SyncWindow(window_);
      }
      resized();
      break;
    case SDL_EVENT_WINDOW_LEAVE_FULLSCREEN:
    case SDL_EVENT_WINDOW_RESIZED:
    case SDL_EVENT_WINDOW_PIXEL_SIZE_CHANGED: resized(); break;
    case SDL_EVENT_MOUSE_MOTION: {
      std::string id = idAt(e.motion.x, e.motion.y);
      if (id != ui_.hovered) ui_.hovered = id, dirty_ = true;
      break;
    }
    case SDL_EVENT_WINDOW_MOUSE_LEAVE:
      if (!ui_.hovered.empty()) ui_.hovered.clear(), dirty_ = true;
      break;
    case SDL_EVENT_MOUSE_BUTTON_DOWN:
      if (e.button.button == SDL_BUTTON_LEFT) {
        const bool second = secondPress(e);
        const ui::Node* n = tree_ ? ui::scrollViewAt(*tree_, e.button.x, e.button.y) : nullptr;
        if (n != nullptr && n->scroll != nullptr && ui::scrollIndicator(*n).w > 0 &&
            e.button.x >= n->frameRect.x + n->frameRect.w - Theme::scrollIndicatorStrip) {
          ui::beginIndicatorDrag(*n, e.button.y);
          dragScroll_ = n->scroll;
          dirty_ = true;
          break;
        }
        if (!second) clickedAmong_.clear();
        ui_.pressed = idAt(e.button.x, e.button.y);
        // The second press of a double click is meant for the control the
        // first one ran. When that click changed the controls (another page,
        // Cancel where Build was), the press is ignored rather than taken by
        // whatever appeared under the pointer.
        if (second && !clickedAmong_.empty() && tree_ && controlsKey(*tree_) != clickedAmong_) ui_.pressed.clear();
        dirty_ = true;
      }
      break;
    case SDL_EVENT_MOUSE_BUTTON_UP:
      if (e.button.button == SDL_BUTTON_LEFT) {
        std::string id = idAt(e.button.x, e.button.y);
        std::string pressed = ui_.pressed;
        ui_.pressed.clear();
        dirty_ = true;
        // A press that ends outside the control it began on does nothing.
        if (!pressed.empty() && id == pressed) click(id);
      }
      break;
    case SDL_EVENT_KEY_DOWN:
      if (e.key.key == SDLK_TAB) {
        moveFocus((e.key.mod & SDL_KMOD_SHIFT) != 0);
      } else if ((e.key.key == SDLK_SPACE || e.key.key == SDLK_RETURN || e.key.key == SDLK_KP_ENTER) && !e.key.repeat) {
        if (!ui_.focused.empty())
          runControl(ui_.focused);
        else if (e.key.key != SDLK_SPACE)
          runShortcut(ui::Shortcut::enter);
      } else if (ui::ScrollState* scroll = keyScroll(e.key.key)) {
        // The page's scroll view (the log tail) scrolls from the keyboard
        // as with the wheel: a line, a page, or to either end.
        switch (e.key.key) {
          case SDLK_UP: scroll->scrollBy(-Theme::scrollWheelStep); break;
          case SDLK_DOWN: scroll->scrollBy(Theme::scrollWheelStep); break;
          case SDLK_PAGEUP: scroll->scrollBy(-scroll->viewportHeight); break;
          case SDLK_PAGEDOWN: scroll->scrollBy(scroll->viewportHeight); break;
          case SDLK_HOME: scroll->scrollTo(0); break;
          default: scroll->scrollTo(scroll->maxOffset()); break;
        }
        dirty_ = true;
      } else if (e.key.key == SDLK_ESCAPE && !e.key.repeat) {
        if (!(escapeHook_ && escapeHook_())) runShortcut(ui::Shortcut::escape);
        dirty_ = true;
      }
      break;
    default:
      if (hook_ && hook_(e)) dirty_ = true;
      break;
  }
}

bool WindowHost::run(double untilSeconds) {
  bool deadline = untilSeconds >= 0 && std::isfinite(untilSeconds);
  for (;;) {
    // What came meanwhile is read before a frame is drawn: a close, or the
    // window destroyed by another client, while this process was stopped
    // or busy ends the run rather than draw into a window that is gone.
    SDL_Event e;
    while (!gone_ && SDL_PollEvent(&e)) {
      if (e.type == SDL_EVENT_QUIT || e.type == SDL_EVENT_WINDOW_CLOSE_REQUESTED) return false;
      handle(e);
    }
    if (gone_) return false;
    if (dirty_) redraw();
    double now = steadySeconds();
    if (deadline && now >= untilSeconds) return true;
    // Sleep until an event comes, the next animation frame is due, or the
    // run ends; with nothing moving the wait has no timeout at all.
    double wait = -1;
    if (animating_ && active_) wait = std::fmax(0, lastFrame_ + 1 / glimFrameRate - now);
    if (deadline) wait = wait < 0 ? untilSeconds - now : std::fmin(wait, untilSeconds - now);
    bool got = wait < 0 ? SDL_WaitEvent(&e)
                        : SDL_WaitEventTimeout(&e, static_cast<Sint32>(std::fmin(std::ceil(wait * 1000), 1e9)));
    if (!got) {
      if (animating_ && active_ && steadySeconds() >= lastFrame_ + 1 / glimFrameRate - 0.001) dirty_ = true;
      continue;
    }
    do {
      if (gone_ || e.type == SDL_EVENT_QUIT || e.type == SDL_EVENT_WINDOW_CLOSE_REQUESTED) return false;
      handle(e);
    } while (SDL_PollEvent(&e));
    if (animating_ && active_ && steadySeconds() >= lastFrame_ + 1 / glimFrameRate - 0.001) dirty_ = true;
  }
}

}  // namespace talvo::setup
