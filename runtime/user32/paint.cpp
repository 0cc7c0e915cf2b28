// Device contexts and painting: a window's DC is its handle with bit 30 set,
// the screen's is 0x00D00001. The one real kind of GDI drawing is a solid
// fill into a per-window pixel surface shown through an SDL renderer; a
// window a graphics device presents on is drawn by that device only.
#include <SDL3/SDL.h>

#include <algorithm>
#include <cstdio>
#include <cstring>

#include "image/log.h"
#include "runtime/core/hle.h"
#include "runtime/gdi32/gdi32.h"
#include "runtime/user32/user32.h"

namespace talvo {

namespace {

using hle::Arg;

constexpr uint32_t kScreenDc = 0x00D00001;
constexpr uint32_t kDcBit = 0x40000000;
// Larger surfaces would exceed what a texture can hold anywhere; the
// client area beyond this is not drawn.
constexpr int kMaxSurfaceSide = 16384;

}  // namespace

uint32_t DcForWindow(uint32_t hwnd) { return hwnd == 0 ? kScreenDc : hwnd | kDcBit; }

uint32_t WindowForDc(uint32_t hdc) { return (hdc & kDcBit) ? hdc & ~kDcBit : 0; }

void GdiRelease(Window& w) {
  if (w.gdi_texture) SDL_DestroyTexture(w.gdi_texture);
  if (w.gdi_renderer) SDL_DestroyRenderer(w.gdi_renderer);
  w.gdi_texture = nullptr;
  w.gdi_renderer = nullptr;
  w.gdi_pixels.clear();
  w.gdi_pixels.shrink_to_fit();
  w.gdi_w = w.gdi_h = 0;
}

namespace hle {

std::vector<uint32_t>& GdiSurface(Window& w) {
  int cw, ch;
  ClientSize(w, &cw, &ch);
  cw = std::clamp(cw, 0, kMaxSurfaceSide);
  ch = std::clamp(ch, 0, kMaxSurfaceSide);
  if (cw == w.gdi_w && ch == w.gdi_h) return w.gdi_pixels;
  w.gdi_pixels.assign(size_t(cw) * size_t(ch), 0);
  w.gdi_w = cw;
  w.gdi_h = ch;
  if (w.gdi_texture) SDL_DestroyTexture(w.gdi_texture);
  w.gdi_texture = nullptr;
  return w.gdi_pixels;
}

void GdiPresent(Window& w) {
  if (!w.gdi_renderer) {
    w.gdi_renderer = SDL_CreateRenderer(w.sdl, nullptr);
    if (!w.gdi_renderer) FatalF("SDL_CreateRenderer for GDI drawing on window %08X: %s", w.hwnd, SDL_GetError());
  }
  if (w.gdi_w > 0 && w.gdi_h > 0) {
    if (!w.gdi_texture) {
      w.gdi_texture =
          SDL_CreateTexture(w.gdi_renderer, SDL_PIXELFORMAT_ARGB8888, SDL_TEXTUREACCESS_STREAMING, w.gdi_w, w.gdi_h);
      if (!w.gdi_texture) FatalF("SDL_CreateTexture for GDI drawing on window %08X: %s", w.hwnd, SDL_GetError());
    }
    std::vector<uint32_t> argb(w.gdi_pixels.size());
    for (size_t i = 0; i < argb.size(); ++i) {
      const uint32_t c = w.gdi_pixels[i];
      argb[i] = 0xFF000000u | ((c & 0xFF) << 16) | (c & 0xFF00) | ((c >> 16) & 0xFF);
    }
    SDL_UpdateTexture(w.gdi_texture, nullptr, argb.data(), w.gdi_w * 4);
  }
  SDL_RenderClear(w.gdi_renderer);
  if (w.gdi_texture) SDL_RenderTexture(w.gdi_renderer, w.gdi_texture, nullptr, nullptr);
  SDL_RenderPresent(w.gdi_renderer);
}

bool GdiFillWindow(uint32_t hwnd, int left, int top, int right, int bottom, uint32_t brush, const char* what) {
  uint32_t color = 0;
  const int kind = BrushColor(brush, &color);
  if (kind == 1) return true;
  if (kind == 2) FatalF("%s: brush %08X is not a solid brush: not implemented", what, brush);
  std::lock_guard lock(g_mu);
  Window* w = Win(hwnd);
  if (!w) return false;
  // The device's frames own this window: a background erase or a fill
  // around them must not end the run, so it draws nothing.
  if (w->device_presented) return true;
  if (!w->sdl) FatalF("%s: GDI drawing on child window %08X is not implemented", what, hwnd);
  std::vector<uint32_t>& px = GdiSurface(*w);
  left = std::max(left, 0);
  top = std::max(top, 0);
  right = std::min(right, w->gdi_w);
  bottom = std::min(bottom, w->gdi_h);
  for (int y = top; y < bottom; ++y)
    std::fill_n(px.begin() + ptrdiff_t(y) * w->gdi_w + left, std::max(0, right - left), color);
  GdiPresent(*w);
  return true;
}

void OnGfxDeviceCreated(SDL_Window* sdl) {
  std::lock_guard lock(g_mu);
  for (auto& [h, w] : g_windows) {
    if (w.sdl != sdl) continue;
    // A GetPixel or an erase before the device existed leaves a surface
    // behind; the device's frames replace it.
    GdiRelease(w);
    w.device_presented = true;
  }
}

}  // namespace hle

namespace {

// GetDC: "If the function fails, the return value is NULL" -- a window
// that is gone has no device context.
uint32_t hle_GetDC(Ctx& c) {
  const uint32_t hwnd = Arg(c, 0);
  if (hwnd != 0 && hwnd != kDesktopWindow) {
    std::lock_guard lock(g_mu);
    if (!Win(hwnd)) {
      hle::SetLastError(1400);  // ERROR_INVALID_WINDOW_HANDLE
      return 0;
    }
  }
  return DcForWindow(hwnd);
}

uint32_t hle_ReleaseDC(Ctx&) { return 1; }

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
    if (w->update_pending) std::memcpy(rect, w->update_rect, sizeof rect);
    erase = w->erase_pending;
    Validate(*w);
  }
  const uint32_t hdc = DcForWindow(hwnd);
  uint32_t f_erase = 0;
  if (erase) f_erase = Send(hwnd, WM_ERASEBKGND, hdc, 0) == 0 ? 1 : 0;
  std::memset(GPtr(ps), 0, 64);
  Wr32(ps, hdc);
  Wr32(ps + 4, f_erase);
  for (int i = 0; i < 4; ++i) Wr32(ps + 8 + 4 * uint32_t(i), uint32_t(rect[i]));
  return hdc;
}

uint32_t hle_EndPaint(Ctx&) { return 1; }

uint32_t hle_FillRect(Ctx& c) {
  const uint32_t hdc = Arg(c, 0), rect = Arg(c, 1), brush = Arg(c, 2);
  const int32_t l = int32_t(Rd32(rect)), t = int32_t(Rd32(rect + 4)), r = int32_t(Rd32(rect + 8)),
                b = int32_t(Rd32(rect + 12));
  // No DC (GetDC of a window that is gone gives none): nothing drawn.
  if (hdc == 0) {
    hle::SetLastError(6);  // ERROR_INVALID_HANDLE
    return 0;
  }
  const uint32_t hwnd = WindowForDc(hdc);
  if (hwnd == 0)
    FatalF("FillRect(hdc %08X, (%d,%d)-(%d,%d), brush %08X): drawing on the screen DC is not implemented", hdc, l, t, r,
           b, brush);
  char what[64];
  std::snprintf(what, sizeof what, "FillRect(hdc %08X, (%d,%d)-(%d,%d)", hdc, l, t, r, b);
  return hle::GdiFillWindow(hwnd, l, t, r, b, brush, what) ? 1 : 0;
}

uint32_t hle_DrawTextA(Ctx& c) {
  const uint32_t hdc = Arg(c, 0), text = Arg(c, 1), count = Arg(c, 2), format = Arg(c, 4);
  std::string s;
  if (int32_t(count) < 0) {
    s = GStr(text);
  } else if (text != 0) {
    // Never past the end of the guest address space.
    const uint64_t n = std::min<uint64_t>(count, 0x100000000ull - text);
    s.assign(reinterpret_cast<const char*>(GPtr(text)), size_t(n));
  }
  FatalF("DrawTextA(hdc %08X, \"%s\", format %08X): GDI drawing is not implemented", hdc, s.c_str(), format);
}

uint32_t hle_DrawFrameControl(Ctx&) { return 1; }

hle::Registrar r1("user32.dll", "GetDC", 1, hle_GetDC);
hle::Registrar r2("user32.dll", "ReleaseDC", 2, hle_ReleaseDC);
hle::Registrar r3("user32.dll", "BeginPaint", 2, hle_BeginPaint);
hle::Registrar r4("user32.dll", "EndPaint", 2, hle_EndPaint);
hle::Registrar r5("user32.dll", "FillRect", 3, hle_FillRect);
hle::Registrar r7("user32.dll", "DrawTextA", 5, hle_DrawTextA);
hle::Registrar r8("user32.dll", "DrawFrameControl", 4, hle_DrawFrameControl);

}  // namespace
}  // namespace talvo
