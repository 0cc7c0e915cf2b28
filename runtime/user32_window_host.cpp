// The host side of the windows: the background-run switch, the start of SDL
// video (main thread only) with the display sizes, the event pump, host
// window sizes in points, and a window's GDI surface with the paint calls
// that validate and erase it.
#include <SDL3/SDL.h>

#include <cmath>
#include <cstring>
#include <thread>

#include "image/log.h"
#include "runtime/hle.h"
#include "runtime/platform.h"
#include "runtime/process.h"
#include "runtime/stall.h"
#include "runtime/user32.h"
#include "runtime/watchdog.h"

namespace talvo {

// Ties guest windows to SDL: it starts video, turns close events into posted WM_CLOSE messages,
// fits window sizes to the display and shows GDI fills. EnsureSdlVideo has to succeed on the main
// thread first, since PumpHostEvents does nothing until g_sdl_up is set. A fill runs from
// GdiFillWindow through BrushColor and GdiSurface to GdiPresent, and BeginPaint can start one by
// sending WM_ERASEBKGND. A window has either GDI drawing or a graphics device, and both sides
// check for the other.
std::atomic<int32_t> g_display_w{1024}, g_display_h{768};
std::atomic<int32_t> g_desktop_w{1024}, g_desktop_h{768};
std::atomic<float> g_desktop_density{1.0f};
std::atomic<bool> g_sdl_up{false};

namespace {

using hle::Arg;

// The thread that loaded the library: SDL video lives on it.
const std::thread::id g_main_thread_id = std::this_thread::get_id();

}  // namespace

bool Background() {
  // Read once, on the first call; later changes to the variable have no effect. Unset, empty or
  // starting with '0' means off, so "01" is off too.
  static const bool bg = [] {
    const char* v = Env("BACKGROUND");
    return v && *v && *v != '0';
  }();
  return bg;
}

bool OnMainThread() { return std::this_thread::get_id() == g_main_thread_id; }

void EnsureSdlVideo() {
  // Tested before the thread check, so other threads may call this once video is up.
  if (g_sdl_up) return;
  if (!OnMainThread()) FatalF("SDL video requested off the main thread");
  if (Background()) SDL_SetHint(SDL_HINT_WINDOW_ACTIVATE_WHEN_SHOWN, "0");
  // The hint has to be set before SDL_Init to keep SDL from installing its signal handlers.
  SDL_SetHint(SDL_HINT_NO_SIGNAL_HANDLERS, "1");
  SDL_SetHint(SDL_HINT_VIDEO_MAC_FULLSCREEN_SPACES, "0");
  if (!SDL_Init(SDL_INIT_VIDEO)) FatalF("SDL_Init: %s", SDL_GetError());
  g_sdl_up = true;
  // Without a mode the 1024 by 768 defaults stay.
  if (const SDL_DisplayMode* mode = SDL_GetDesktopDisplayMode(SDL_GetPrimaryDisplay())) {
    const float density = mode->pixel_density > 0 ? mode->pixel_density : 1.0f;
    g_desktop_density = density;
    // The mode is in points and these sizes are in pixels: 1440 points at density 2 give 2880.
    g_desktop_w = g_display_w = int32_t(std::lround(float(mode->w) * density));
    g_desktop_h = g_display_h = int32_t(std::lround(float(mode->h) * density));
  }
}

namespace {

void HandleSdlEvent(const SDL_Event& e) {
  switch (e.type) {
    case SDL_EVENT_QUIT: {
      std::lock_guard lock(g_mu);
      // Destroyed windows can still be in the map, and windows without an SDL window are passed
      // over. The guest gets WM_CLOSE and decides what to do with it.
      for (auto& [h, w] : g_windows)
        if (!w.destroyed && w.sdl) Post(h, WM_CLOSE, 0, 0);
      break;
    }
    case SDL_EVENT_WINDOW_CLOSE_REQUESTED:
      if (const uint32_t hwnd = HwndForSdl(e.window.windowID)) Post(hwnd, WM_CLOSE, 0, 0);
      break;
    default:
      break;
  }
}

}  // namespace

void PumpHostEvents() {
  if (!g_sdl_up || !OnMainThread()) return;
  stall::Scope scope(stall::kPump);
  SDL_Event e;
  while (SDL_PollEvent(&e)) HandleSdlEvent(e);
  // Beats only once the queue is drained, so a handler that hangs also stops the heartbeat.
  WatchdogHeartbeat();
}

void WindowPoints(SDL_Window* sdl, int w, int h, int* out_w, int* out_h) {
  const SDL_DisplayID display = sdl ? SDL_GetDisplayForWindow(sdl) : SDL_GetPrimaryDisplay();
  SDL_Rect area{};
  // If this fails, area stays zero and the size is not scaled.
  if (display != 0) SDL_GetDisplayUsableBounds(display, &area);
  float scale = 1.0f;
  // Shrinks to fit with the proportions kept, and never enlarges. For 2880 by 1800 in a usable
  // area of 1440 by 875, the scale is 875/1800 and the result 1400 by 875.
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

// Windows stay windowed until the fullscreen policy exists.
void UpdateFullscreen(uint32_t) {}

void GdiRelease(Window& w) {
  // The texture goes first, because destroying a renderer also frees its textures. The zeroed size
  // makes the next GdiSurface build the buffer again.
  if (w.gdi_texture) SDL_DestroyTexture(w.gdi_texture);
  if (w.gdi_renderer) SDL_DestroyRenderer(w.gdi_renderer);
  w.gdi_texture = nullptr;
  w.gdi_renderer = nullptr;
  w.gdi_pixels.clear();
  w.gdi_w = w.gdi_h = 0;
}

namespace hle {

uint32_t GfxWindowFlags() { return uint32_t(platform::kGpuWindowFlags); }

}  // namespace hle

namespace {

// The colour of a brush: 0 a solid colour in *color, 1 the null brush,
// 2 anything else. Only the stock brushes are known here.
int BrushColor(uint32_t brush, uint32_t* color) {
  if (brush >= 0xE00000 && brush <= 0xE0001F) {
    static constexpr uint32_t kStock[5] = {0xFFFFFF, 0xC0C0C0, 0x808080, 0x404040, 0};
    // The low byte is the stock index: 0xE00002 gives 2, the colour 0x808080.
    const uint32_t i = brush & 0xFF;
    if (i < 5) {
      *color = kStock[i];
      return 0;
    }
    return i == 5 ? 1 : 2;
  }
  return 2;
}

void GdiSurface(Window& w) {
  int cw, ch;
  ClientSize(w, &cw, &ch);
  if (cw == w.gdi_w && ch == w.gdi_h) return;
  // A change of size discards the old drawing and starts from zeros. The texture has the old size,
  // so it is dropped and GdiPresent makes a new one; the renderer stays.
  w.gdi_pixels.assign(size_t(cw) * size_t(ch), 0);
  w.gdi_w = cw;
  w.gdi_h = ch;
  if (w.gdi_texture) SDL_DestroyTexture(w.gdi_texture);
  w.gdi_texture = nullptr;
}

void GdiPresent(Window& w) {
  if (!w.gdi_renderer) {
    w.gdi_renderer = SDL_CreateRenderer(w.sdl, nullptr);
    if (!w.gdi_renderer) FatalF("SDL_CreateRenderer for GDI drawing on window %08X: %s", w.hwnd, SDL_GetError());
  }
  if (w.gdi_w <= 0 || w.gdi_h <= 0) return;
  if (!w.gdi_texture) {
    w.gdi_texture = SDL_CreateTexture(w.gdi_renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, w.gdi_w,
                                      w.gdi_h);
    if (!w.gdi_texture) FatalF("SDL_CreateTexture for GDI drawing on window %08X: %s", w.hwnd, SDL_GetError());
  }
  std::vector<uint32_t> argb(w.gdi_pixels.size());
  for (size_t i = 0; i < argb.size(); ++i) {
    const uint32_t c = w.gdi_pixels[i];
    // Guest colours hold red in the low byte, so red and blue trade places and alpha is set
    // opaque: 0x00112233 becomes 0xFF332211.
    argb[i] = 0xFF000000u | ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF);
  }
  SDL_UpdateTexture(w.gdi_texture, nullptr, argb.data(), w.gdi_w * 4);
  SDL_RenderClear(w.gdi_renderer);
  // Null rectangles stretch the whole texture over the whole window, whose host size may differ
  // from the guest's client size.
  SDL_RenderTexture(w.gdi_renderer, w.gdi_texture, nullptr, nullptr);
  SDL_RenderPresent(w.gdi_renderer);
}

}  // namespace

namespace hle {

bool GdiFillWindow(uint32_t hwnd, int left, int top, int right, int bottom, uint32_t brush, const char* what) {
  uint32_t color = 0;
  const int kind = BrushColor(brush, &color);
  // The null brush succeeds without drawing, before the window is even looked up.
  if (kind == 1) return true;
  if (kind == 2) FatalF("%s: brush %08X is not a solid brush: not implemented", what, brush);
  std::lock_guard lock(g_mu);
  Window* w = Win(hwnd);
  if (!w) return false;
  if (w->device_presented)
    FatalF("%s: GDI drawing on window %08X, which a graphics device presents on: not implemented", what, hwnd);
  if (!w->sdl) FatalF("%s: GDI drawing on child window %08X is not implemented", what, hwnd);
  // Must precede the clipping, which uses the size it sets. On a 640 by 480 client area a right
  // edge of 0x7FFFFFFF becomes 640.
  GdiSurface(*w);
  left = std::max(left, 0);
  top = std::max(top, 0);
  right = std::min(right, w->gdi_w);
  bottom = std::min(bottom, w->gdi_h);
  for (int y = top; y < bottom; ++y)
    for (int x = left; x < right; ++x) w->gdi_pixels[size_t(y) * size_t(w->gdi_w) + size_t(x)] = color;
  GdiPresent(*w);
  return true;
}

void OnGfxDeviceCreated(SDL_Window* sdl) {
  std::lock_guard lock(g_mu);
  for (auto& [h, w] : g_windows) {
    if (w.sdl != sdl) continue;
    if (w.gdi_renderer || !w.gdi_pixels.empty())
      FatalF("a graphics device on window %08X, which has GDI drawing on it: not implemented", h);
    // From here on WM_ERASEBKGND answers 1 without drawing, and a GDI fill is a fatal error.
    w.device_presented = true;
  }
}

}  // namespace hle

namespace {

// BeginPaint: validates the window, erases its background through the
// window procedure when an erase is pending, fills the PAINTSTRUCT.
uint32_t hle_BeginPaint(Ctx& c) {
  const uint32_t hwnd = Arg(c, 0), ps = Arg(c, 1);
  int32_t rect[4] = {0, 0, 0, 0};
  bool erase;
  {
    std::lock_guard lock(g_mu);
    Window* w = Win(hwnd);
    if (!w) {
      hle::SetLastError(1400);
      return 0;
    }
    // The rectangle and the erase flag are copied before Validate ends the pending update. With no
    // update pending the rectangle stays empty.
    if (w->update_pending) std::memcpy(rect, w->update_rect, sizeof rect);
    erase = w->erase_pending;
    Validate(*w);
  }
  const uint32_t hdc = hwnd | 0x40000000u;
  uint32_t f_erase = 0;
  // Sent with g_mu released, because the window procedure takes it. A 0 answer means nobody
  // erased, so the flag tells the guest to do it.
  if (erase) f_erase = Send(hwnd, WM_ERASEBKGND, hdc, 0) == 0 ? 1 : 0;
  Wr32(ps, hdc);
  Wr32(ps + 4, f_erase);
  // The rectangle fills bytes 8 to 23, after the device context and the erase flag; the rest of
  // the structure is not written.
  for (int i = 0; i < 4; ++i) Wr32(ps + 8 + 4 * uint32_t(i), uint32_t(rect[i]));
  return hdc;
}

// Nothing is left to do: BeginPaint has already validated the window, and its device context is
// just the window handle with a bit set.
uint32_t hle_EndPaint(Ctx&) { return 1; }

hle::Registrar r1("user32.dll", "BeginPaint", 2, hle_BeginPaint);
hle::Registrar r2("user32.dll", "EndPaint", 2, hle_EndPaint);

}  // namespace
}  // namespace talvo
