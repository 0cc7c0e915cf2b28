// The emulated display and fullscreen: the display mode the game sees and
// the modes offered to it, the user32 display-settings functions, and the
// rules by which a top-level window's SDL window is sized and made
// fullscreen (a window covering the emulated display goes fullscreen on the
// host desktop, or in the host mode that best fits the game's resolution).
// SDL calls that resize or switch a window are made with the lock released.
#include <SDL3/SDL.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "image/log.h"
#include "runtime/core/hle.h"
#include "runtime/core/process.h"
#include "runtime/kernel32/kernel32.h"
#include "runtime/platform/platform.h"
#include "runtime/user32/user32.h"

namespace talvo {

std::atomic<bool> g_user_windowed{false};

namespace {

using hle::Arg;

constexpr ModeSize kSizes[16] = {{640, 480},   {800, 600},   {1024, 768},  {1152, 864},  {1280, 960},  {1280, 1024},
                                 {1600, 1200}, {1280, 720},  {1366, 768},  {1600, 900},  {1920, 1080}, {1920, 1200},
                                 {2560, 1080}, {2560, 1440}, {3440, 1440}, {3840, 2160}};

constexpr uint32_t kDmBitsPerPel = 0x40000, kDmPelsWidth = 0x80000, kDmPelsHeight = 0x100000;
constexpr uint32_t kCdsTest = 2, kCdsVideoParameters = 0x20;
constexpr int32_t kDispChangeBadMode = -2, kDispChangeBadParam = -5;

}  // namespace

bool TestScreen(int* w, int* h) {
  struct Screen {
    bool on = false;
    int tw = 0, th = 0;
  };
  static const Screen screen = [] {
    Screen s;
    const char* v = Env("TEST_SCREEN");
    if (Background() && v && std::sscanf(v, "%dx%d", &s.tw, &s.th) == 2 && s.tw > 0 && s.th > 0) s.on = true;
    return s;
  }();
  if (screen.on) {
    *w = screen.tw;
    *h = screen.th;
  }
  return screen.on;
}

int FullscreenPolicy() { return g_user_windowed ? 0 : GameFullscreenPolicy(); }

int GameFullscreenPolicy() {
  static const int f = [] {
    const char* v = Env("FULLSCREEN");
    if (v && *v) {
      if (std::strcmp(v, "window") == 0) return 0;
      if (std::strcmp(v, "desktop") == 0) return 1;
      if (std::strcmp(v, "exclusive") == 0) return 2;
      FatalF("FULLSCREEN=%s: expected window, desktop or exclusive", v);
    }
    int tw, th;
    if (Background() && !TestScreen(&tw, &th)) return 0;
    return Game().default_fullscreen_mode;
  }();
  return f;
}

void ScreenFor(const Window& w, int* sw, int* sh) {
  if (w.exclusive_w != 0) {
    *sw = w.exclusive_w;
    *sh = w.exclusive_h;
  } else {
    *sw = g_display_w;
    *sh = g_display_h;
  }
}

bool CoversScreen(const Window& w) {
  if (!w.sdl || !w.visible) return false;
  if (w.exclusive_w != 0) return true;
  int ox, oy, cw, ch;
  WindowOrigin(w.hwnd, &ox, &oy);
  ClientSize(w, &cw, &ch);
  return ox <= 0 && oy <= 0 && int64_t(ox) + cw >= g_display_w && int64_t(oy) + ch >= g_display_h;
}

bool ExclusiveSize(uint32_t hwnd, int* w, int* h) {
  std::lock_guard lock(g_mu);
  const Window* r = Win(hwnd);
  if (!r || r->exclusive_w == 0) return false;
  *w = r->exclusive_w;
  *h = r->exclusive_h;
  return true;
}

void WindowPoints(SDL_Window* sdl, int w, int h, int* out_w, int* out_h) {
  SDL_Rect area{};
  int tw, th;
  if (TestScreen(&tw, &th)) {
    area.w = tw;
    area.h = th;
  } else {
    const SDL_DisplayID display = sdl ? SDL_GetDisplayForWindow(sdl) : SDL_GetPrimaryDisplay();
    if (display != 0) SDL_GetDisplayUsableBounds(display, &area);
  }
  float scale = 1.0f;
  if (w > 0 && h > 0 && area.w > 0 && area.h > 0)
    scale = std::min({1.0f, float(area.w) / float(w), float(area.h) / float(h)});
  *out_w = std::max(1, int(std::lround(float(w) * scale)));
  *out_h = std::max(1, int(std::lround(float(h) * scale)));
}

void SizeHostWindow(SDL_Window* sdl, int w, int h) {
  int pw, ph;
  WindowPoints(sdl, w, h, &pw, &ph);
  {
    std::lock_guard lock(g_mu);
    for (auto& [hwnd, r] : g_windows)
      if (r.sdl == sdl) {
        r.host_w = pw;
        r.host_h = ph;
      }
  }
  SDL_SetWindowSize(sdl, pw, ph);
}

int ChooseHostMode(const std::vector<HostMode>& modes, int sw, int sh, int desktop_w, int desktop_h) {
  if (desktop_w <= 0 || desktop_h <= 0) return -1;
  // Widen the game screen to the desktop's aspect, so the chosen mode is
  // letterboxed on one axis only.
  int64_t need_w = sw, need_h = sh;
  if (int64_t(sw) * desktop_h < int64_t(sh) * desktop_w)
    need_w = (int64_t(sh) * desktop_w + desktop_h - 1) / desktop_h;
  else
    need_h = (int64_t(sw) * desktop_h + desktop_w - 1) / desktop_w;
  int best = -1;
  int64_t best_area = 0;
  for (size_t i = 0; i < modes.size(); ++i) {
    const float density = modes[i].density > 0 ? modes[i].density : 1.0f;
    const int64_t pw = std::lround(float(modes[i].w) * density), ph = std::lround(float(modes[i].h) * density);
    if (pw < need_w || ph < need_h) continue;
    if (best < 0 || pw * ph < best_area) {
      best = int(i);
      best_area = pw * ph;
    }
  }
  return best;
}

namespace {

// A window of the game shows in a host mode of its own.
std::atomic<bool> g_mode_switched{false};

// The host's mode the game's window was switched to, and the window.
struct Switched {
  uint32_t hwnd = 0;
  int w = 0, h = 0;
};
Switched g_switched;  // g_mu held

// The host gave a switch to the game's mode up: the game's mode is shown
// by scaling on the desktop's until the game switches again.
std::atomic<bool> g_mode_given_up{false};

// SDL changed a display's mode since the last look.
std::atomic<bool> g_display_mode_changed{false};

bool X11Modes() {
  static const bool x11 = [] {
    const char* driver = SDL_GetCurrentVideoDriver();
    if (!driver || std::strcmp(driver, "x11") != 0) return false;
    // <NAME>_TEST_HOLD_DESKTOP_READ=n: a test takes the display away in
    // the middle of the n-th read.
    if (const char* hold = Env("TEST_HOLD_DESKTOP_READ")) platform::HoldDesktopReadForTest(std::atoi(hold));
    AddExitFlush(platform::RestoreDesktopMode);
    return true;
  }();
  return x11;
}

// SDL's own X connection, which the reads of the screen flush first.
void* SdlDisplay(SDL_Window* sdl) {
  return SDL_GetPointerProperty(SDL_GetWindowProperties(sdl), SDL_PROP_WINDOW_X11_DISPLAY_POINTER, nullptr);
}

// Before a switch of the host's mode: SDL gives the desktop its mode back
// only from its own shutdown, which most ends of the process (a signal, a
// crash report, ExitProcess) never reach.
void KeepDesktopMode(SDL_Window* sdl) {
  if (X11Modes()) platform::KeepDesktopMode(SdlDisplay(sdl));
}

// SDL switches a minimised or hidden window's mode back and forth by
// itself as it is shown again: watched as the event is sent, before SDL
// acts on it, the mode the desktop shows then (one the user may have
// chosen while the game was away) is kept as the desktop's.
bool WatchModeReturns(void*, SDL_Event* e) {
  if ((e->type == SDL_EVENT_WINDOW_SHOWN || e->type == SDL_EVENT_WINDOW_RESTORED) && g_mode_switched)
    if (SDL_Window* sdl = SDL_GetWindowFromID(e->window.windowID)) KeepDesktopMode(sdl);
  if (e->type == SDL_EVENT_DISPLAY_CURRENT_MODE_CHANGED) g_display_mode_changed = true;
  return true;
}

// SDL's switch out of full screen returns only once the window manager
// has answered, or its time is up: seconds on a loaded desktop, while the
// desktop has its mode back already. <NAME>_TEST_LEAVE_FULLSCREEN_WAIT=
// seconds has it take that long.
void LeaveFullscreen(SDL_Window* sdl) {
  static const double wait_s = [] {
    const char* v = Env("TEST_LEAVE_FULLSCREEN_WAIT");
    return v ? std::atof(v) : 0.0;
  }();
  SDL_SetWindowFullscreen(sdl, false);
  if (wait_s > 0) std::this_thread::sleep_for(std::chrono::duration<double>(wait_s));
}

// Before SDL gives the desktop its mode back: it may wait long for the
// window manager before it returns, and an end meanwhile must not take the
// mode the user chose since for the game's.
void AskDesktopModeBack(SDL_Window* sdl) {
  if (g_mode_switched && X11Modes()) platform::DesktopModeAsked(SdlDisplay(sdl));
}

// SDL's X11 mode switch sets the screen to the size of the game's monitor
// alone and puts that monitor back where the shrunk screen may have no
// room for it: on a desktop of several monitors the desktop's layout would
// not come back. There the game's mode is shown by scaling on the
// desktop's, as compatibility layers do on Linux.
int MonitorsWhereModesAreUnsafe(SDL_Window* sdl) {
  if (!X11Modes()) return 0;
  const int count = platform::DesktopMonitors(SdlDisplay(sdl));
  return count > 1 ? count : 0;
}

// The game's mode shown by scaling after the host gave it up. With no
// window manager to answer SDL's request for full screen, the window would
// stay at the game's size in a corner of the desktop's larger mode: it is
// laid over the display itself (a window manager that answers later makes
// it full screen all the same).
void CoverDisplay(SDL_Window* sdl, uint32_t hwnd, int sw, int sh) {
  SDL_Rect bounds{};
  if (!(SDL_GetWindowFlags(sdl) & SDL_WINDOW_FULLSCREEN) &&
      SDL_GetDisplayBounds(SDL_GetDisplayForWindow(sdl), &bounds)) {
    SDL_SetWindowPosition(sdl, bounds.x, bounds.y);
    SDL_SetWindowSize(sdl, bounds.w, bounds.h);
  }
  std::fprintf(stderr, "user32: window %X fullscreen for a %dx%d screen, scaled on the desktop's mode (the host gave "
               "its switch up)\n", hwnd, sw, sh);
}

}  // namespace

void NoticeModeGivenUp() {
  // Only SDL's X11 driver gives a switch up by itself.
  if (!g_mode_switched || !g_display_mode_changed.exchange(false) || !X11Modes()) return;
  Switched s;
  SDL_Window* sdl = nullptr;
  {
    std::lock_guard lock(g_mu);
    s = g_switched;
    if (const Window* w = Win(s.hwnd); w && w->fullscreen) sdl = w->sdl;
  }
  // SDL gives the desktop its mode while the window is away, and the
  // game's again as it comes back.
  if (!sdl || (SDL_GetWindowFlags(sdl) & (SDL_WINDOW_HIDDEN | SDL_WINDOW_MINIMIZED))) return;
  const SDL_DisplayMode* now = SDL_GetCurrentDisplayMode(SDL_GetDisplayForWindow(sdl));
  if (!now || (now->w == s.w && now->h == s.h)) return;
  std::fprintf(stderr, "user32: the host's mode is %dx%d, not the game's %dx%d, while its window shows\n", now->w,
               now->h, s.w, s.h);
  g_mode_given_up = true;
  // SDL puts back the mode it saw at its start; the desktop's own, kept
  // before the switch, may be one the user chose since.
  platform::GameModeIsSet(SdlDisplay(sdl));
  platform::RestoreDesktopMode();
  {
    std::lock_guard lock(g_mu);
    if (Window* w = Win(s.hwnd)) w->fullscreen = false;  // so that the switch is made anew
  }
  UpdateFullscreen(s.hwnd);
}

void UpdateFullscreen(uint32_t hwnd) {
  SDL_Window* sdl = nullptr;
  bool want = false, desktop = false;
  int sw = 0, sh = 0, gw = 0, gh = 0;
  {
    std::lock_guard lock(g_mu);
    Window* w = Win(hwnd);
    if (!w || !w->sdl) return;
    const bool policy = FullscreenPolicy() != 0 && CoversScreen(*w);
    desktop = w->desktop_fullscreen && !policy;
    want = policy || desktop;
    ScreenFor(*w, &sw, &sh);
    // The policy taking over from the desktop's full screen at the same
    // screen size still switches the mode.
    if (want == w->fullscreen && (!want || (sw == w->screen_w && sh == w->screen_h && desktop == w->shown_desktop)))
      return;
    w->fullscreen = want;
    w->shown_desktop = desktop;
    w->screen_w = sw;
    w->screen_h = sh;
    GameClientSize(*w, &gw, &gh);
    sdl = w->sdl;
  }
  int tw, th;
  if (want && TestScreen(&tw, &th)) {
    SDL_SetWindowSize(sdl, tw, th);
    std::fprintf(stderr, "user32: window %X simulated fullscreen %dx%d for a %dx%d screen\n", hwnd, tw, th, sw, sh);
    return;
  }
  if (!want) {
    AskDesktopModeBack(sdl);
    LeaveFullscreen(sdl);
    g_mode_switched = false;
    platform::DesktopModeIsBack();
    SizeHostWindow(sdl, gw, gh);
    return;
  }
  SDL_DisplayMode mode{};  // SDL copies the mode it is given
  const SDL_DisplayMode* chosen = nullptr;
  const SDL_DisplayID display = SDL_GetDisplayForWindow(sdl);
  const SDL_DisplayMode* desktop_mode = SDL_GetDesktopDisplayMode(display);
  const bool own_mode = !desktop && FullscreenPolicy() == 2;
  const bool given_up = own_mode && g_mode_given_up;
  const int monitors = own_mode && !given_up ? MonitorsWhereModesAreUnsafe(sdl) : 0;
  if (own_mode && !given_up && monitors == 0 && desktop_mode && desktop_mode->w > 0 && desktop_mode->h > 0) {
    int count = 0;
    if (SDL_DisplayMode** list = SDL_GetFullscreenDisplayModes(display, &count)) {
      std::vector<HostMode> modes;
      for (int i = 0; i < count; ++i) modes.push_back({list[i]->w, list[i]->h, list[i]->pixel_density});
      const int pick = ChooseHostMode(modes, sw, sh, desktop_mode->w, desktop_mode->h);
      if (pick >= 0) {
        mode = *list[pick];
        chosen = &mode;
      }
      SDL_free(list);
    }
  }
  if (chosen) {
    static const bool watched = (SDL_AddEventWatch(WatchModeReturns, nullptr), true);
    (void)watched;
    KeepDesktopMode(sdl);
  } else {
    AskDesktopModeBack(sdl);
  }
  SDL_SetWindowFullscreenMode(sdl, chosen);
  SDL_SetWindowFullscreen(sdl, true);
  {
    std::lock_guard lock(g_mu);
    g_switched = chosen ? Switched{hwnd, chosen->w, chosen->h} : Switched{};
  }
  g_display_mode_changed = false;
  g_mode_switched = chosen != nullptr;
  if (!chosen)
    platform::DesktopModeIsBack();
  else if (X11Modes())
    platform::GameModeIsSet(SdlDisplay(sdl));
  if (desktop) {
    // The window manager's switch left a fixed-size window at its size
    // while SDL takes it for the screen's, so the frame was drawn unscaled
    // in the corner and clicks scaled by the screen; SDL's own switch
    // lifts the fixed size. Once it has ended, the frame and the clicks
    // go through the one letterbox of the whole screen.
    SDL_SyncWindow(sdl);
    std::fprintf(stderr, "user32: window %X fullscreen by the desktop\n", hwnd);
  } else if (chosen)
    std::fprintf(stderr, "user32: window %X fullscreen for a %dx%d screen, host mode %dx%d\n", hwnd, sw, sh, chosen->w,
                 chosen->h);
  else if (monitors)
    std::fprintf(stderr, "user32: window %X fullscreen for a %dx%d screen, scaled on the desktop's mode (%d monitors)\n",
                 hwnd, sw, sh, monitors);
  else if (given_up)
    CoverDisplay(sdl, hwnd, sw, sh);
  else
    std::fprintf(stderr, "user32: window %X fullscreen for a %dx%d screen\n", hwnd, sw, sh);
}

void UpdateFullscreenAll() {
  std::vector<uint32_t> handles;
  {
    std::lock_guard lock(g_mu);
    for (const auto& [h, w] : g_windows)
      if (w.sdl) handles.push_back(h);
  }
  for (uint32_t h : handles) UpdateFullscreen(h);
}

void ToggleFullscreen() {
  const bool windowed = !g_user_windowed.load();
  g_user_windowed = windowed;
  if (windowed) {
    std::lock_guard lock(g_mu);
    for (auto& [h, w] : g_windows) w.desktop_fullscreen = false;
  }
  std::fprintf(stderr, "user32: %s (Ctrl+Cmd+F)\n", windowed ? "windowed" : "fullscreen");
  UpdateFullscreenAll();
}

void DesktopSize(int* w, int* h) {
  if (OnMainThread()) EnsureSdlVideo();
  *w = g_desktop_w;
  *h = g_desktop_h;
}

void SetExclusiveMode(uint32_t hwnd, int w, int h) {
  SDL_Window* sdl = nullptr;
  {
    std::lock_guard lock(g_mu);
    Window* r = Win(hwnd);
    if (!r) return;
    r->exclusive_w = w;
    r->exclusive_h = h;
    if (!r->fullscreen) sdl = r->sdl;
  }
  if (sdl && w != 0) SizeHostWindow(sdl, w, h);
  UpdateFullscreen(hwnd);
}

void ShowWindowNoActivate(uint32_t hwnd) {
  SDL_Window* sdl = nullptr;
  {
    std::lock_guard lock(g_mu);
    Window* r = Win(hwnd);
    if (!r || r->visible) return;
    r->visible = true;
    sdl = r->sdl;
  }
  if (sdl) SDL_ShowWindow(sdl);
  UpdateFullscreen(hwnd);
}

std::vector<ModeSize> DisplayModeSizes() {
  EnsureSdlVideo();
  const int dw = g_desktop_w, dh = g_desktop_h;
  const int lw = std::max(dw, 1024), lh = std::max(dh, 768);
  std::vector<ModeSize> sizes{{dw, dh}};
  for (const ModeSize& s : kSizes)
    if (s.width <= lw && s.height <= lh) sizes.push_back(s);
  std::sort(sizes.begin(), sizes.end(), [](const ModeSize& a, const ModeSize& b) {
    return a.width != b.width ? a.width < b.width : a.height < b.height;
  });
  sizes.erase(std::unique(sizes.begin(), sizes.end(),
                          [](const ModeSize& a, const ModeSize& b) { return a.width == b.width && a.height == b.height; }),
              sizes.end());
  return sizes;
}

namespace hle {

std::vector<Mode> Modes() {
  const std::vector<ModeSize> sizes = DisplayModeSizes();
  std::vector<Mode> modes;
  for (int bits : {16, 32})
    for (const ModeSize& s : sizes) modes.push_back({s.width, s.height, bits});
  return modes;
}

void PutDevMode(uint32_t address, const Mode& mode) {
  std::memset(GPtr(address), 0, 156);
  std::string name = win32::Upper(Game().name) + " Display";
  if (name.size() > 31) name.resize(31);
  PutStr(address, name);
  Wr16(address + 32, 0x0401);
  Wr16(address + 36, 156);
  Wr32(address + 40, 0x005C0000);
  Wr32(address + 104, uint32_t(mode.bits));
  Wr32(address + 108, uint32_t(mode.width));
  Wr32(address + 112, uint32_t(mode.height));
  Wr32(address + 120, 60);
}

int32_t ChangeDisplay(uint32_t devmode, uint32_t flags) {
  EnsureSdlVideo();
  if (devmode == 0) {
    g_display_w = g_desktop_w.load();
    g_display_h = g_desktop_h.load();
    UpdateFullscreenAll();
    return 0;
  }
  const uint32_t fields = Rd32(devmode + 40);
  const int width = (fields & kDmPelsWidth) ? int(Rd32(devmode + 108)) : g_display_w.load();
  const int height = (fields & kDmPelsHeight) ? int(Rd32(devmode + 112)) : g_display_h.load();
  const int bits = (fields & kDmBitsPerPel) ? int(Rd32(devmode + 104)) : 32;
  for (const Mode& m : Modes()) {
    if (m.width != width || m.height != height || m.bits != bits) continue;
    if (!(flags & kCdsTest)) {
      // A switch the host gave up is tried again when the game asks anew.
      g_mode_given_up = false;
      g_display_w = width;
      g_display_h = height;
      UpdateFullscreenAll();
    }
    return 0;
  }
  return kDispChangeBadMode;
}

}  // namespace hle

namespace {

uint32_t hle_EnumDisplaySettingsA(Ctx& c) {
  const uint32_t number = Arg(c, 1), devmode = Arg(c, 2);
  EnsureSdlVideo();
  if (number == 0xFFFFFFFFu || number == 0xFFFFFFFEu) {
    hle::PutDevMode(devmode, {g_display_w, g_display_h, 32});
    return 1;
  }
  const std::vector<hle::Mode> modes = hle::Modes();
  if (number >= modes.size()) return 0;
  hle::PutDevMode(devmode, modes[number]);
  return 1;
}

uint32_t hle_EnumDisplayDevicesA(Ctx& c) {
  const uint32_t device = Arg(c, 0), number = Arg(c, 1), record = Arg(c, 2);
  if (device != 0)
    FatalF("EnumDisplayDevicesA(\"%s\"): monitor enumeration is not implemented", GStr(device).c_str());
  if (number != 0 || record == 0) return 0;
  const uint32_t cb = Rd32(record);
  if (cb < 168) return 0;
  std::memset(GPtr(record + 4), 0, std::min<uint32_t>(cb, 424) - 4);
  PutStr(record + 4, "\\\\.\\DISPLAY1");
  PutStr(record + 36, "x86talvo Display Adapter");
  Wr32(record + 164, 5);
  return 1;
}

uint32_t hle_ChangeDisplaySettingsA(Ctx& c) { return uint32_t(hle::ChangeDisplay(Arg(c, 0), Arg(c, 1))); }

uint32_t hle_ChangeDisplaySettingsExA(Ctx& c) {
  const uint32_t device = Arg(c, 0), devmode = Arg(c, 1), hwnd = Arg(c, 2), flags = Arg(c, 3);
  if (hwnd != 0 || (flags & kCdsVideoParameters))
    FatalF("ChangeDisplaySettingsExA: hwnd %08X / CDS_VIDEOPARAMETERS not supported", hwnd);
  // A null device name is the usual call: it means the primary display.
  if (device != 0 && win32::Lower(GStr(device)) != "\\\\.\\display1") return uint32_t(kDispChangeBadParam);
  return uint32_t(hle::ChangeDisplay(devmode, flags));
}

hle::Registrar r1("user32.dll", "EnumDisplaySettingsA", 3, hle_EnumDisplaySettingsA);
hle::Registrar r2("user32.dll", "EnumDisplayDevicesA", 4, hle_EnumDisplayDevicesA);
hle::Registrar r3("user32.dll", "ChangeDisplaySettingsA", 2, hle_ChangeDisplaySettingsA);
hle::Registrar r4("user32.dll", "ChangeDisplaySettingsExA", 5, hle_ChangeDisplaySettingsExA);

}  // namespace
}  // namespace talvo
