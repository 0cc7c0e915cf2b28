// The emulated gdi32: GDI objects are bare handles (stock objects
// 0x00E00000 | index, created ones from 0x00E00020 in steps of 16, never
// reused); only solid brushes keep a record, their colour. Text and font
// queries answer with one fixed 16-pixel font; drawing calls other than
// fills draw nothing.
#include "runtime/gdi32/gdi32.h"

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

#include "image/log.h"
#include "runtime/core/hle.h"
#include "runtime/user32/user32.h"

namespace talvo {

namespace {

using hle::Arg;

std::atomic<uint32_t> g_next_gdi{0x00E00010};

// Solid brush colours (COLORREF, top byte cleared). g_brush_mu is never
// held while g_mu is taken here.
std::mutex g_brush_mu;
std::map<uint32_t, uint32_t> g_brush_color;

}  // namespace

namespace hle {

uint32_t NewGdi() { return g_next_gdi.fetch_add(16) + 16; }

int BrushColor(uint32_t brush, uint32_t* color) {
  if (brush >= 0x00E00000 && brush <= 0x00E0001F) {
    static constexpr uint32_t kStock[5] = {0xFFFFFF, 0xC0C0C0, 0x808080, 0x404040, 0};
    const uint32_t i = brush & 0xFF;
    if (i < 5) {
      *color = kStock[i];
      return 0;
    }
    return i == 5 ? 1 : 2;
  }
  std::lock_guard lock(g_brush_mu);
  const auto it = g_brush_color.find(brush);
  if (it == g_brush_color.end()) return 2;
  *color = it->second;
  return 0;
}

}  // namespace hle

namespace {

uint32_t hle_GetStockObject(Ctx& c) { return 0x00E00000u | (Arg(c, 0) & 0xFF); }

uint32_t hle_NewObject(Ctx&) { return hle::NewGdi(); }

uint32_t hle_CreateSolidBrush(Ctx& c) {
  const uint32_t h = hle::NewGdi();
  std::lock_guard lock(g_brush_mu);
  g_brush_color[h] = Arg(c, 0) & 0xFFFFFF;
  return h;
}

uint32_t hle_DeleteObject(Ctx& c) {
  std::lock_guard lock(g_brush_mu);
  g_brush_color.erase(Arg(c, 0));
  return 1;
}

uint32_t hle_One(Ctx&) { return 1; }
uint32_t hle_SelectObject(Ctx&) { return 0x00E00000; }
uint32_t hle_SetBkMode(Ctx&) { return 2; }
uint32_t hle_SetTextColor(Ctx&) { return 0; }
uint32_t hle_SetBkColor(Ctx&) { return 0x00FFFFFF; }

uint32_t hle_GetDeviceCaps(Ctx& c) {
  const uint32_t index = Arg(c, 1);
  switch (index) {
    case 4: return 320;
    case 6: return 240;
    case 8: return uint32_t(g_display_w.load());
    case 10: return uint32_t(g_display_h.load());
    case 12: return 32;
    case 14: return 1;
    case 24: return 0xFFFFFFFFu;
    case 38: return 0x7E99;
    case 88:
    case 90: return 96;
    case 116: return 60;
    default:
      WarnF("GetDeviceCaps(%u): returning 0\n", index);
      return 0;
  }
}

uint32_t hle_GetTextMetricsA(Ctx& c) {
  const uint32_t tm = Arg(c, 1);
  std::memset(GPtr(tm), 0, 56);
  Wr32(tm + 0, 16);
  Wr32(tm + 4, 13);
  Wr32(tm + 8, 3);
  Wr32(tm + 20, 7);
  Wr32(tm + 24, 14);
  Wr32(tm + 28, 400);
  Wr32(tm + 36, 96);
  Wr32(tm + 40, 96);
  Wr8(tm + 44, 32);
  Wr8(tm + 45, 255);
  Wr8(tm + 46, 63);
  Wr8(tm + 47, 32);
  Wr8(tm + 51, 0x26);
  return 1;
}

// Widths of characters first..last inclusive. The count is taken in 64 bits
// so a last character of 0xFFFFFFFF ends; a range the array cannot hold
// below the end of the guest address space, or last < first, is refused
// without writing (ERROR_INVALID_PARAMETER).
uint32_t hle_GetCharWidthA(Ctx& c) {
  const uint32_t first = Arg(c, 1), last = Arg(c, 2), out = Arg(c, 3);
  if (last < first || uint64_t(out) + 4 * (uint64_t(last) - first + 1) > 0x100000000ull) {
    hle::SetLastError(87);
    return 0;
  }
  const uint64_t count = uint64_t(last) - first + 1;
  for (uint64_t i = 0; i < count; ++i) Wr32(uint32_t(out + 4 * i), 7);
  return 1;
}

uint32_t hle_GetDIBits(Ctx&) {
  WarnF("GetDIBits: no GDI surfaces; returning 0 lines\n");
  return 0;
}

uint32_t hle_GetPixel(Ctx& c) {
  const uint32_t hdc = Arg(c, 0);
  const int32_t x = int32_t(Arg(c, 1)), y = int32_t(Arg(c, 2));
  // No DC (GetDC of a window that is gone gives none): CLR_INVALID.
  if (hdc == 0) return 0xFFFFFFFFu;
  const uint32_t hwnd = WindowForDc(hdc);
  if (hwnd == 0) return 0;
  std::lock_guard lock(g_mu);
  Window* w = Win(hwnd);
  if (!w) return 0xFFFFFFFFu;
  const std::vector<uint32_t>& px = hle::GdiSurface(*w);
  if (x < 0 || y < 0 || x >= w->gdi_w || y >= w->gdi_h) return 0xFFFFFFFFu;
  return px[size_t(y) * size_t(w->gdi_w) + size_t(x)];
}

hle::Registrar r1("gdi32.dll", "GetStockObject", 1, hle_GetStockObject);
hle::Registrar r2("gdi32.dll", "CreateFontA", 14, hle_NewObject);
hle::Registrar r3("gdi32.dll", "CreateFontIndirectA", 1, hle_NewObject);
hle::Registrar r4("gdi32.dll", "CreateHatchBrush", 2, hle_NewObject);
hle::Registrar r5("gdi32.dll", "CreateSolidBrush", 1, hle_CreateSolidBrush);
hle::Registrar r6("gdi32.dll", "CreateCompatibleDC", 1, hle_NewObject);
hle::Registrar r7("gdi32.dll", "CreateCompatibleBitmap", 3, hle_NewObject);
hle::Registrar r8("gdi32.dll", "DeleteObject", 1, hle_DeleteObject);
hle::Registrar r9("gdi32.dll", "DeleteDC", 1, hle_One);
hle::Registrar r10("gdi32.dll", "SelectObject", 2, hle_SelectObject);
hle::Registrar r11("gdi32.dll", "SetBkMode", 2, hle_SetBkMode);
hle::Registrar r12("gdi32.dll", "SetTextColor", 2, hle_SetTextColor);
hle::Registrar r13("gdi32.dll", "SetBkColor", 2, hle_SetBkColor);
hle::Registrar r14("gdi32.dll", "GetDeviceCaps", 2, hle_GetDeviceCaps);
hle::Registrar r15("gdi32.dll", "GetTextMetricsA", 2, hle_GetTextMetricsA);
hle::Registrar r16("gdi32.dll", "GetCharWidthA", 4, hle_GetCharWidthA);
hle::Registrar r17("gdi32.dll", "TextOutW", 5, hle_One);
hle::Registrar r18("gdi32.dll", "ExtTextOutA", 8, hle_One);
hle::Registrar r19("gdi32.dll", "DPtoLP", 3, hle_One);
hle::Registrar r20("gdi32.dll", "GetDIBits", 7, hle_GetDIBits);
hle::Registrar r21("gdi32.dll", "GetPixel", 3, hle_GetPixel);

}  // namespace
}  // namespace talvo
