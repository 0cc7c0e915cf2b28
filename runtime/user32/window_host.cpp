// The host side of the windows: the background-run switch, the start of SDL
// video (main thread only) with the display sizes and the event pump.
#include <SDL3/SDL.h>

#include <cmath>
#include <cstring>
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
  if (!SDL_Init(SDL_INIT_VIDEO)) FatalF("SDL_Init: %s", SDL_GetError());
  g_sdl_up = true;
  if (const char* driver = SDL_GetCurrentVideoDriver(); driver && std::strcmp(driver, "x11") == 0)
    platform::IgnoreXErrorsAboutGoneWindows();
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
  while (SDL_PollEvent(&e))
    if (!bg || !DroppedInBackground(e.type)) HandleSdlEvent(e);
  if (auto hook = g_pump_hook.load(std::memory_order_acquire)) hook();
  InjectTestFocus();
  InjectTestInput();
  WatchdogHeartbeat();
}

}  // namespace talvo
