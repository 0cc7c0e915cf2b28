// The X desktop's display mode, kept before the game's first mode switch
// and put back at the end of the process (see platform.h). SDL gives it
// back only from its own shutdown on the main thread, which a signal, a
// crash report or an ExitProcess on another thread never reaches. Xlib and
// XRandR are loaded when a mode is first kept (SDL has loaded them by then),
// so a game that never switches loads nothing. Also the X errors, which
// end nothing. A display that goes away during a read ends the game as
// when SDL's connection finds it (display_lost.cpp).
#include "runtime/platform/platform.h"

#if defined(__linux__)

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>
#include <dlfcn.h>
#include <poll.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

namespace talvo::platform {
namespace {

struct Xrandr {
  decltype(&XOpenDisplay) open_display;
  decltype(&XCloseDisplay) close_display;
  decltype(&XDefaultScreen) default_screen;
  decltype(&XRootWindow) root_window;
  decltype(&XDisplayWidth) width;
  decltype(&XDisplayHeight) height;
  decltype(&XDisplayWidthMM) width_mm;
  decltype(&XDisplayHeightMM) height_mm;
  decltype(&XGrabServer) grab;
  decltype(&XUngrabServer) ungrab;
  decltype(&XSync) sync;
  decltype(&XFlush) flush;
  decltype(&XSetErrorHandler) set_error_handler;
  decltype(&XRRQueryExtension) query_extension;
  decltype(&XRRGetScreenResourcesCurrent) resources;
  decltype(&XRRFreeScreenResources) free_resources;
  decltype(&XRRGetCrtcInfo) crtc_info;
  decltype(&XRRFreeCrtcInfo) free_crtc_info;
  decltype(&XRRSetCrtcConfig) set_crtc;
  decltype(&XRRSetScreenSize) set_screen_size;
};

// Null when the libraries are not there.
const Xrandr* LoadXrandr() {
  static const Xrandr* loaded = []() -> const Xrandr* {
    void* x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
    void* xrandr = dlopen("libXrandr.so.2", RTLD_NOW | RTLD_LOCAL);
    if (!x11 || !xrandr) return nullptr;
    static Xrandr x;
    bool ok = true;
    auto get = [&](void* lib, auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(dlsym(lib, name));
      ok = ok && fn != nullptr;
    };
    get(x11, x.open_display, "XOpenDisplay");
    get(x11, x.close_display, "XCloseDisplay");
    get(x11, x.default_screen, "XDefaultScreen");
    get(x11, x.root_window, "XRootWindow");
    get(x11, x.width, "XDisplayWidth");
    get(x11, x.height, "XDisplayHeight");
    get(x11, x.width_mm, "XDisplayWidthMM");
    get(x11, x.height_mm, "XDisplayHeightMM");
    get(x11, x.grab, "XGrabServer");
    get(x11, x.ungrab, "XUngrabServer");
    get(x11, x.sync, "XSync");
    get(x11, x.flush, "XFlush");
    get(x11, x.set_error_handler, "XSetErrorHandler");
    get(xrandr, x.query_extension, "XRRQueryExtension");
    get(xrandr, x.resources, "XRRGetScreenResourcesCurrent");
    get(xrandr, x.free_resources, "XRRFreeScreenResources");
    get(xrandr, x.crtc_info, "XRRGetCrtcInfo");
    get(xrandr, x.free_crtc_info, "XRRFreeCrtcInfo");
    get(xrandr, x.set_crtc, "XRRSetCrtcConfig");
    get(xrandr, x.set_screen_size, "XRRSetScreenSize");
    return ok ? &x : nullptr;
  }();
  return loaded;
}

struct Crtc {
  RRCrtc id = 0;
  RRMode mode = 0;
  int x = 0, y = 0;
  Rotation rotation = RR_Rotate_0;
  std::vector<RROutput> outputs;
};

struct Kept {
  std::string display;
  int width = 0, height = 0, width_mm = 0, height_mm = 0;
  // The server's time of its last change of an output's mode.
  Time changed = 0;
  std::vector<Crtc> crtcs;
};

std::mutex g_mu;
// The desktop as it was before the switch in effect; null while none is.
Kept* g_kept = nullptr;
// The screen as the game's switch left it; null until it is read.
Kept* g_game = nullptr;
// The game asked for the desktop's mode back: the server's time of its
// last change then, 0 while it has not asked. Any change since is SDL's
// switch back (and perhaps the user's choice after it), which the end
// leaves alone.
Time g_asked_at = 0;

// Errors on a connection of our own (an output gone meanwhile) end
// nothing: Xlib's default handler would end the process.
int IgnoreError(Display*, XErrorEvent*) { return 0; }

// The screen's size and its outputs' modes now; false when the server has
// no XRandR.
bool ReadConfig(const Xrandr& x, Display* d, Kept* out, XRRScreenResources** res_out) {
  int event_base, error_base;
  if (!x.query_extension(d, &event_base, &error_base)) return false;
  const int screen = x.default_screen(d);
  XRRScreenResources* res = x.resources(d, x.root_window(d, screen));
  if (!res) return false;
  out->width = x.width(d, screen);
  out->height = x.height(d, screen);
  out->width_mm = x.width_mm(d, screen);
  out->height_mm = x.height_mm(d, screen);
  out->changed = res->timestamp;
  for (int i = 0; i < res->ncrtc && !DisplayGone(); ++i) {
    XRRCrtcInfo* info = x.crtc_info(d, res, res->crtcs[i]);
    if (!info) continue;
    Crtc c;
    c.id = res->crtcs[i];
    c.mode = info->mode;
    c.x = info->x;
    c.y = info->y;
    c.rotation = info->rotation;
    c.outputs.assign(info->outputs, info->outputs + info->noutput);
    x.free_crtc_info(info);
    out->crtcs.push_back(std::move(c));
  }
  // Broken meanwhile: what was read is not the screen.
  if (DisplayGone()) {
    x.free_resources(res);
    return false;
  }
  *res_out = res;
  return true;
}

bool SameCrtc(const Crtc& a, const Crtc& b) {
  return a.mode == b.mode && a.x == b.x && a.y == b.y && a.rotation == b.rotation && a.outputs == b.outputs;
}

// The screen's size and every output's mode the same in both.
bool SameConfig(const Kept& a, const Kept& b) {
  if (a.width != b.width || a.height != b.height || a.crtcs.size() != b.crtcs.size()) return false;
  for (size_t i = 0; i < a.crtcs.size(); ++i)
    if (a.crtcs[i].id != b.crtcs[i].id || !SameCrtc(a.crtcs[i], b.crtcs[i])) return false;
  return true;
}

// A connection of our own to the display; null when it is gone. A break
// found on it ends the game as one found on SDL's does, and Xlib returns.
Display* OpenOwn(const Xrandr& x, const std::string& display) {
  if (DisplayGone()) return nullptr;
  Display* d = x.open_display(display.c_str());
  if (d) KeepXDisplayAfterLoss(d);
  return d;
}

// Once the display is gone the connection is left as it is: closing it
// would be another call on a broken one.
void CloseOwn(const Xrandr& x, Display* d) {
  if (!DisplayGone()) x.close_display(d);
  ForgetXDisplay(d);
}

std::atomic<int> g_hold_read{0};

// The read HoldDesktopReadForTest names says so and holds, its connection
// open, until the server closes it (at most a minute), so that a test
// takes the display away in the middle. g_mu held.
void HoldForTest(Display* d) {
  static int reads = 0;
  const int hold = g_hold_read.load();
  if (hold <= 0 || ++reads != hold) return;
  std::fprintf(stderr, "x11: read %d of the desktop's mode held for the test\n", reads);
  pollfd p{ConnectionNumber(d), POLLRDHUP, 0};
  poll(&p, 1, 60000);
}

// The screen now, on the display the game's windows are on; null when it
// cannot be read. g_mu held.
Kept* ReadNow(const std::string& display) {
  const Xrandr* x = LoadXrandr();
  if (!x || display.empty()) return nullptr;
  Display* d = OpenOwn(*x, display);
  if (!d) return nullptr;
  HoldForTest(d);
  auto* now = new Kept;
  now->display = display;
  XRRScreenResources* res = nullptr;
  if (ReadConfig(*x, d, now, &res)) {
    x->free_resources(res);
  } else {
    delete now;
    now = nullptr;
  }
  CloseOwn(*x, d);
  return now;
}

std::string DisplayName() {
  const char* name = std::getenv("DISPLAY");
  return name ? name : "";
}

// SDL's own requests go out first: an ungrab of the server still in its
// buffer (the end of its switch) would leave our read waiting for ever.
void FlushSdl(void* sdl_display) {
  const Xrandr* x = LoadXrandr();
  if (x && sdl_display && !DisplayGone()) x->flush(static_cast<Display*>(sdl_display));
}

}  // namespace

void HoldDesktopReadForTest(int n) { g_hold_read = n; }

void KeepDesktopMode(void* sdl_display) {
  std::lock_guard lock(g_mu);
  FlushSdl(sdl_display);
  Kept* now = ReadNow(g_kept ? g_kept->display : DisplayName());
  if (!now) return;
  // A switch made from the game's own mode keeps what was kept; from any
  // other, the desktop was given back meanwhile (by SDL, as when the window
  // was minimised) and what it shows now, the user's choice since perhaps,
  // is its own. The game's mode stays what it was until the switch says.
  if (g_kept && (!g_game || SameConfig(*now, *g_game))) {
    delete now;
    return;
  }
  delete g_kept;
  g_kept = now;
}

void GameModeIsSet(void* sdl_display) {
  std::lock_guard lock(g_mu);
  if (!g_kept) return;
  FlushSdl(sdl_display);
  Kept* now = ReadNow(g_kept->display);
  if (!now) return;
  delete g_game;
  g_game = now;
}

int DesktopMonitors(void* sdl_display) {
  std::lock_guard lock(g_mu);
  FlushSdl(sdl_display);
  Kept* now = ReadNow(g_kept ? g_kept->display : DisplayName());
  if (!now) return 0;
  int count = 0;
  for (const Crtc& c : now->crtcs) count += c.mode != None;
  delete now;
  return count;
}

void DesktopModeAsked(void* sdl_display) {
  std::lock_guard lock(g_mu);
  if (!g_kept || g_asked_at != 0) return;
  FlushSdl(sdl_display);
  Kept* now = ReadNow(g_kept->display);
  if (!now) return;
  // A server that keeps no time of its changes cannot tell: the mode is
  // taken as given back from now on.
  if (now->changed == 0) {
    delete g_kept;
    g_kept = nullptr;
  } else {
    g_asked_at = now->changed;
  }
  delete now;
}

void DesktopModeIsBack() {
  std::lock_guard lock(g_mu);
  delete g_kept;
  g_kept = nullptr;
  delete g_game;
  g_game = nullptr;
  g_asked_at = 0;
}

namespace {

// As the switch was made: the changed outputs off, the screen at its
// size, the outputs on again in their modes.
void PutBack(const Xrandr& x, Display* d, XRRScreenResources* res, const Kept& kept,
             const std::vector<const Crtc*>& changed) {
  x.grab(d);
  for (const Crtc* k : changed) x.set_crtc(d, res, k->id, CurrentTime, 0, 0, None, k->rotation, nullptr, 0);
  x.sync(d, False);
  if (DisplayGone()) return;
  x.set_screen_size(d, x.root_window(d, x.default_screen(d)), kept.width, kept.height, kept.width_mm,
                    kept.height_mm);
  for (const Crtc* k : changed)
    x.set_crtc(d, res, k->id, CurrentTime, k->x, k->y, k->mode, k->rotation,
               const_cast<RROutput*>(k->outputs.data()), int(k->outputs.size()));
  x.ungrab(d);
  x.sync(d, False);
  if (!DisplayGone()) std::fprintf(stderr, "x11: the desktop's mode put back (%dx%d)\n", kept.width, kept.height);
}

}  // namespace

void RestoreDesktopMode() {
  // By whichever thread ends the process first; one that ends it meanwhile
  // finds the mode back.
  std::lock_guard lock(g_mu);
  if (!g_kept) return;
  const Kept& kept = *g_kept;
  const Xrandr& x = *LoadXrandr();
  Display* d = OpenOwn(x, kept.display);
  if (!d) return;
  int (*previous)(Display*, XErrorEvent*) = x.set_error_handler(IgnoreError);
  Kept now;
  XRRScreenResources* res = nullptr;
  if (ReadConfig(x, d, &now, &res)) {
    std::vector<const Crtc*> changed;
    for (const Crtc& k : kept.crtcs)
      for (const Crtc& c : now.crtcs)
        if (c.id == k.id && !SameCrtc(c, k)) changed.push_back(&k);
    const bool resized = now.width != kept.width || now.height != kept.height;
    // Only the game's own mode is taken away: a screen that shows another
    // was given back without us (SDL does so when the window is minimised)
    // and may show a mode the user has chosen since. Once the game asked
    // for the desktop's mode, any change since is SDL's switch back, and
    // whatever shows now (even the game's size, chosen by the user) stays.
    const bool given_back = g_asked_at != 0 && now.changed != g_asked_at;
    if ((!changed.empty() || resized) && !given_back && (!g_game || SameConfig(now, *g_game))) {
      PutBack(x, d, res, kept, changed);
    }
    x.free_resources(res);
  }
  x.set_error_handler(previous);
  CloseOwn(x, d);
}

namespace {

decltype(&XGetErrorText) g_error_text = nullptr;

// Every X error on SDL's connection is noted once and ignored: a window
// gone meanwhile (the window manager's frame while a window enters or
// leaves full screen) is no fault of the game, and neither is a request of
// SDL's that the server refuses (its mode switch on a desktop of several
// monitors places an output where the screen it shrank has no room);
// Xlib's default handler would end the game for either.
int IgnoreGoneWindow(Display* d, XErrorEvent* e) {
  static std::atomic<bool> gone_noted{false}, other_noted{false};
  if (e->error_code == BadWindow || e->error_code == BadDrawable) {
    if (!gone_noted.exchange(true))
      std::fprintf(stderr, "x11: ignored an X error about a window that is gone (request %d, window 0x%lx)\n",
                   e->request_code, e->resourceid);
    return 0;
  }
  if (!other_noted.exchange(true)) {
    char text[128] = "";
    if (g_error_text) g_error_text(d, e->error_code, text, sizeof text);
    std::fprintf(stderr, "x11: ignored an X error: %s (error %d, request %d.%d, resource 0x%lx)\n", text,
                 e->error_code, e->request_code, e->minor_code, e->resourceid);
  }
  return 0;
}

}  // namespace

void IgnoreXErrorsAboutGoneWindows() {
  void* x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL);
  if (!x11) return;
  auto set = reinterpret_cast<decltype(&XSetErrorHandler)>(dlsym(x11, "XSetErrorHandler"));
  if (!set) return;
  g_error_text = reinterpret_cast<decltype(&XGetErrorText)>(dlsym(x11, "XGetErrorText"));
  set(IgnoreGoneWindow);
}

}  // namespace talvo::platform

#else

namespace talvo::platform {

void IgnoreXErrorsAboutGoneWindows() {}

void HoldDesktopReadForTest(int) {}
void KeepDesktopMode(void*) {}
void GameModeIsSet(void*) {}
int DesktopMonitors(void*) { return 0; }
void DesktopModeAsked(void*) {}
void DesktopModeIsBack() {}
void RestoreDesktopMode() {}

}  // namespace talvo::platform

#endif
