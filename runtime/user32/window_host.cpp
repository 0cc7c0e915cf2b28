// The host side of the windows: the background-run switch, the start of SDL
// video (main thread only) with the display sizes and the event pump.
#include <SDL3/SDL.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

#include "image/log.h"
#include "runtime/core/end_signals.h"
#include "runtime/core/hle.h"
#include "runtime/core/process.h"
#include "runtime/core/stall.h"
#include "runtime/core/watchdog.h"
#include "runtime/platform/platform.h"
#include "runtime/user32/user32.h"

namespace talvo {

std::atomic<int32_t> g_display_w{1024}, g_display_h{768};
std::atomic<int32_t> g_desktop_w{1024}, g_desktop_h{768};
std::atomic<float> g_desktop_density{1.0f};
std::atomic<bool> g_sdl_up{false};

namespace {

using hle::Arg;

// The thread that loaded the library: SDL video lives on it.
const std::thread::id g_main_thread_id = std::this_thread::get_id();

std::atomic<void (*)()> g_pump_hook{nullptr};

// SDL's video is X11's (set on the main thread as SDL starts).
bool g_x11_video = false;

bool IsSet(const char* v) { return v && *v; }

// Where SDL found no video: the displays the environment names, for the
// line that refuses the run (SDL's own word alone, "No available video
// device", does not say what is missing).
std::string DisplaysNamed() {
  const char* x = std::getenv("DISPLAY");
  const char* wayland = std::getenv("WAYLAND_DISPLAY");
  if (!IsSet(x) && !IsSet(wayland)) return "neither DISPLAY nor WAYLAND_DISPLAY is set";
  std::string s;
  s += IsSet(x) ? std::string("DISPLAY=") + x : "DISPLAY not set";
  s += IsSet(wayland) ? std::string(", WAYLAND_DISPLAY=") + wayland : ", WAYLAND_DISPLAY not set";
  if (const char* driver = std::getenv("SDL_VIDEO_DRIVER"); IsSet(driver))
    s += std::string(", SDL_VIDEO_DRIVER=") + driver;
  return s;
}

}  // namespace

bool Background() {
  static const bool bg = [] {
    const char* v = Env("BACKGROUND");
    return v && *v && *v != '0';
  }();
  return bg;
}

bool OnMainThread() { return std::this_thread::get_id() == g_main_thread_id; }

void EnsureSdlVideo() {
  if (g_sdl_up) return;
  if (!OnMainThread()) FatalF("SDL video requested off the main thread");
  if (Background()) SDL_SetHint(SDL_HINT_WINDOW_ACTIVATE_WHEN_SHOWN, "0");
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  SDL_SetHint(SDL_HINT_VIDEO_MAC_FULLSCREEN_SPACES, "0");
  // Where there is an X display the game runs on it, on a Wayland desktop
  // too (through XWayland), as it did before SDL had Wayland: SDL would
  // otherwise choose Wayland on some desktops. SDL_VIDEO_DRIVER, when set,
  // goes over this.
  if (IsSet(std::getenv("DISPLAY"))) SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "x11,wayland");
  if (!SDL_Init(SDL_INIT_VIDEO))
    RefuseRun("cannot open a window: no display SDL can use (%s; SDL: %s)", DisplaysNamed().c_str(), SDL_GetError());
  g_sdl_up = true;
  if (const char* driver = SDL_GetCurrentVideoDriver(); driver && std::strcmp(driver, "x11") == 0) {
    g_x11_video = true;
    platform::IgnoreXErrorsAboutGoneWindows();
  }
  platform::HandleLostXDisplays(EndAsDisplayLost);
  if (const SDL_DisplayMode* mode = SDL_GetDesktopDisplayMode(SDL_GetPrimaryDisplay())) {
    const float density = mode->pixel_density > 0 ? mode->pixel_density : 1.0f;
    g_desktop_density = density;
    g_desktop_w = g_display_w = int32_t(std::lround(float(mode->w) * density));
    g_desktop_h = g_display_h = int32_t(std::lround(float(mode->h) * density));
  }
}

namespace {

// Real input a background run does not take: keys, the mouse, focus, the
// pointer leaving and minimise/restore.
bool DroppedInBackground(uint32_t type) {
  switch (type) {
    case SDL_EVENT_MOUSE_MOTION: case SDL_EVENT_MOUSE_BUTTON_DOWN: case SDL_EVENT_MOUSE_BUTTON_UP:
    case SDL_EVENT_MOUSE_WHEEL: case SDL_EVENT_KEY_DOWN: case SDL_EVENT_KEY_UP:
    case SDL_EVENT_WINDOW_FOCUS_GAINED: case SDL_EVENT_WINDOW_FOCUS_LOST: case SDL_EVENT_WINDOW_MOUSE_LEAVE:
    case SDL_EVENT_WINDOW_MINIMIZED: case SDL_EVENT_WINDOW_RESTORED:
      return true;
    default:
      return false;
  }
}

// A minimise or restore the host has undone already: a window manager
// iconifying a full-screen window may pass through a restored state, and
// SDL reports each. SDL's flags, read now, hold the window's latest state,
// which a later event reports; the game is told only of that.
bool Undone(const SDL_Event& e) {
  if (e.type != SDL_EVENT_WINDOW_MINIMIZED && e.type != SDL_EVENT_WINDOW_RESTORED) return false;
  SDL_Window* w = SDL_GetWindowFromID(e.window.windowID);
  if (!w) return false;
  const bool minimized = (SDL_GetWindowFlags(w) & SDL_WINDOW_MINIMIZED) != 0;
  return minimized != (e.type == SDL_EVENT_WINDOW_MINIMIZED);
}

// SDL minimises a window in a mode of its own when it loses the focus, and
// holds that minimise as pending until the window manager's _NET_WM_STATE
// says the window is hidden; its restore of the window shown again first
// waits for what is pending. Under xfwm4 and metacity SDL sees the unmap
// first and takes it for the minimise, so the state that follows changes
// none of its flags and the minimise stays pending while the game is away:
// on the return SDL puts the game's mode back, then waits for it as long
// as it gives a mode switch (5 s), the pump stalled. Settled here, once the
// window is minimised and outside SDL's own handling of events (a wait
// inside it would handle more of them on a half-updated window): a pump
// first ends the wait SDL gives the desktop's mode it has just put back
// (the window still holds its display), so that SDL_SyncWindow waits its
// short bound at most (0.1 s) while the game is away.
void SettleMinimise(SDL_WindowID id) {
  SDL_Window* w = g_x11_video ? SDL_GetWindowFromID(id) : nullptr;
  const SDL_WindowFlags both = SDL_WINDOW_FULLSCREEN | SDL_WINDOW_MINIMIZED;
  if (!w || (SDL_GetWindowFlags(w) & both) != both) return;
  SDL_PumpEvents();
  SDL_SyncWindow(w);
}

}  // namespace

namespace hle {
void SetPumpHook(void (*hook)()) { g_pump_hook.store(hook, std::memory_order_release); }
}  // namespace hle

void PumpHostEvents() {
  if (!g_sdl_up || !OnMainThread()) return;
  stall::Scope scope(stall::kPump);
  InjectTestStall();
  const bool bg = Background();
  SDL_Event e;
  platform::KeepSdlXDisplayAfterLoss();
  ForgetHeldKeysLetGo();
  SDL_WindowID minimised = 0;
  while (!platform::DisplayGone() && SDL_PollEvent(&e)) {
    // SDL asks to quit when its Wayland compositor goes away: the display
    // is gone, and the game ends as at a logoff, as on X11.
    if (e.type == SDL_EVENT_QUIT && platform::WaylandDisplayBroken()) {
      const char* name = std::getenv("WAYLAND_DISPLAY");
      EndAsDisplayLost(IsSet(name) ? name : "wayland-0");
      break;
    }
    if (e.type == SDL_EVENT_WINDOW_MINIMIZED) minimised = e.window.windowID;
    if ((!bg || !DroppedInBackground(e.type)) && !Undone(e)) HandleSdlEvent(e);
  }
  if (minimised && !platform::DisplayGone()) SettleMinimise(minimised);
  if (!platform::DisplayGone()) NoticeModeGivenUp();
  if (auto hook = g_pump_hook.load(std::memory_order_acquire)) hook();
  InjectTestFocus();
  InjectTestInput();
  WatchdogHeartbeat();
}

}  // namespace talvo
