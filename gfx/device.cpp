// Pixel formats, vertex sizes, the letterbox rule and the presentation record.
#include "gfx/device.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace talvo::gfx {

void (*g_work_begin)(Work) = nullptr;
void (*g_work_end)() = nullptr;

// Read and written under g_present_mu only, through NotePresentation and LastPresentation.
Presentation g_present{};
std::mutex g_present_mu;

namespace {

bool Valid(uint32_t f) { return f >= 1 && f <= 29; }

// Bytes of single-pixel access: 1-4, or 0 when the format has none.
unsigned StoredBytes(uint32_t f) {
  // Wider formats do not fit the 32-bit pixel value, so they get 0, with which RawPixel returns 0
  // and PutRawPixel writes nothing.
  unsigned b = BitsPerPixel(f);
  return (b == 8 || b == 16 || b == 24 || b == 32) ? b / 8 : 0;
}

}  // namespace

unsigned BitsPerPixel(uint32_t f) {
  // Indexed by format number, entry 0 unused. For block-compressed formats it is the average: 8
  // bytes for 16 texels are 4 bits.
  static const unsigned kBits[30] = {0,  32, 32, 24, 16, 16, 16, 16, 16, 8,  8,  8,  16, 8,  16,
                                     32, 32, 32, 16, 4,  8,  8,  8,  8,  16, 32, 64, 32, 64, 128};
  return Valid(f) ? kBits[f] : 0;
}

bool IsCompressed(uint32_t f) { return f >= 19 && f <= 23; }
bool IsFloat(uint32_t f) { return f >= 24 && f <= 29; }

bool HasAlpha(uint32_t f) {
  switch (f) {
    case 2: case 6: case 7: case 10: case 12: case 19: case 20: case 21: case 22: case 23: case 26: case 29:
      return true;
    default:
      return false;
  }
}

// Tightly packed bytes per row, or per row of 4x4 blocks: width 5 in format 19 is 2 blocks, 16
// bytes. Unknown formats give 0.
unsigned RowPitch(uint32_t f, unsigned width) {
  if (!Valid(f)) return 0;
  if (IsCompressed(f)) return (width + 3) / 4 * (f == 19 ? 8 : 16);
  return width * BitsPerPixel(f) / 8;
}

unsigned RowCount(uint32_t f, unsigned height) { return IsCompressed(f) ? (height + 3) / 4 : height; }

uint32_t RawPixel(const void* p, uint32_t f) {
  unsigned n = StoredBytes(f);
  const uint8_t* b = static_cast<const uint8_t*>(p);
  uint32_t v = 0;
  // Byte by byte, lowest first, so neither the pointer's alignment nor the host's byte order
  // matters.
  for (unsigned i = 0; i < n; i++) v |= uint32_t(b[i]) << (8 * i);
  return v;
}

void PutRawPixel(void* p, uint32_t f, uint32_t v) {
  unsigned n = StoredBytes(f);
  uint8_t* b = static_cast<uint8_t*>(p);
  for (unsigned i = 0; i < n; i++) b[i] = uint8_t(v >> (8 * i));
}

uint32_t DecodePixel(const void* p, uint32_t f) {
  uint32_t v = RawPixel(p, f);
  auto argb = [](uint32_t a, uint32_t r, uint32_t g, uint32_t b) { return a << 24 | r << 16 | g << 8 | b; };
  // Repeats the top bits at the bottom so that the full range is reached: 31 becomes 255, 16
  // becomes 132.
  auto x5 = [](uint32_t c) { return c << 3 | c >> 2; };
  switch (f) {
    case 1:
    case 3:
      return v | 0xFF000000u;
    case 2:
      return v;
    case 4: {
      uint32_t g = (v >> 5) & 63;
      return argb(255, x5((v >> 11) & 31), g << 2 | g >> 4, x5(v & 31));
    }
    case 5:
    case 6:
      return argb((f == 5 || (v & 0x8000)) ? 255 : 0, x5((v >> 10) & 31), x5((v >> 5) & 31), x5(v & 31));
    case 7:
    case 8:
      return argb(f == 8 ? 255 : (v >> 12) * 17, ((v >> 8) & 15) * 17, ((v >> 4) & 15) * 17, (v & 15) * 17);
    case 9:
      return argb(255, (v >> 5) * 36, ((v >> 2) & 7) * 36, (v & 3) * 85);
    case 10:
      return argb(v, 0, 0, 0);
    case 11:
      return argb(255, v, v, v);
    case 12:
      return argb(v >> 8, v & 255, v & 255, v & 255);
    default:
      // Opaque magenta stands for formats that have no single-pixel decoding here.
      return 0xFFFF00FFu;
  }
}

void EncodePixel(void* p, uint32_t f, uint32_t argb) {
  uint32_t a = argb >> 24, r = (argb >> 16) & 255, g = (argb >> 8) & 255, b = argb & 255;
  // The weights add up to 256, so greys keep their value: 128 gives 128.
  uint32_t l = (29 * b + 150 * g + 77 * r) >> 8;
  uint32_t v = 0;
  switch (f) {
    case 1: case 2: v = argb; break;
    case 3: v = argb & 0xFFFFFF; break;
    case 4: v = (r >> 3) << 11 | (g >> 2) << 5 | (b >> 3); break;
    case 5: case 6: v = (a >> 7) << 15 | (r >> 3) << 10 | (g >> 3) << 5 | (b >> 3); break;
    case 7: case 8: v = (a >> 4) << 12 | (r >> 4) << 8 | (g >> 4) << 4 | (b >> 4); break;
    case 9: v = (r >> 5) << 5 | (g >> 5) << 2 | (b >> 6); break;
    case 10: v = a; break;
    case 11: v = l; break;
    case 12: v = a << 8 | l; break;
    default: v = 0; break;
  }
  PutRawPixel(p, f, v);
}

unsigned FvfStride(uint32_t fvf) {
  static const unsigned kPosition[8] = {0, 12, 16, 16, 20, 24, 28, 32};
  static const unsigned kSet[4] = {8, 12, 16, 4};
  // kFvfXyzw shares its low bits with kFvfXyz, so it is tested first; the table alone would give
  // 12 bytes instead of 16.
  unsigned size = (fvf & 0x400E) == 0x4002 ? 16 : kPosition[(fvf & 0xE) >> 1];
  if (fvf & 0x10) size += 12;
  if (fvf & 0x20) size += 4;
  if (fvf & 0x40) size += 4;
  if (fvf & 0x80) size += 4;
  // At most 8 coordinate sets have size bits; counting further would shift
  // past the code's 32 bits.
  unsigned sets = std::min((fvf >> 8) & 0xFu, 8u);
  // Each set has a 2-bit size code from bit 16 up: 0 is two floats, 1 three, 2 four, 3 one. 0x104
  // gives 16 + 8 = 24.
  for (unsigned i = 0; i < sets; i++) size += kSet[(fvf >> (16 + 2 * i)) & 3];
  return size;
}

// Incomplete primitives are dropped: 7 vertices of a triangle list make 2. The tests for small
// counts keep the unsigned subtraction from wrapping.
unsigned PrimitiveCountFromVertices(uint32_t primitive, uint32_t count) {
  switch (primitive) {
    case 1: return count;
    case 2: return count / 2;
    case 3: return count == 0 ? 0 : count - 1;
    case 4: return count / 3;
    case 5:
    case 6: return count < 2 ? 0 : count - 2;
    default: return 0;
  }
}

Rect FitRect(int w, int h, int W, int H) {
  if (w <= 0 || h <= 0 || W <= 0 || H <= 0) return Rect{0, 0, W, H};
  int64_t fw, fh;
  // Compares the aspect ratios by cross-multiplying in 64 bits, without rounding or overflow.
  // 320x240 in 640x360: 115,200 < 153,600, so the height fills and the width is 480, leaving bars
  // of 80 at left and right.
  if (int64_t(H) * w < int64_t(W) * h) {
    fw = (int64_t(H) * w + h / 2) / h;
    fh = H;
  } else {
    fw = W;
    fh = (int64_t(W) * h + w / 2) / w;
  }
  int left = int((W - fw) / 2), top = int((H - fh) / 2);
  return Rect{left, top, int(left + fw), int(top + fh)};
}

// The inverse of FitRect for a point. In the same example window point (320, 180) becomes (240 *
// 320 / 480, 180 * 240 / 360) = (160, 120). Points on the bars land on the nearest edge pixel.
void FramePoint(int back_w, int back_h, int win_w, int win_h, float x, float y, int* out_x, int* out_y) {
  Rect r = FitRect(back_w, back_h, win_w, win_h);
  int fw = std::max(r.right - r.left, 1), fh = std::max(r.bottom - r.top, 1);
  float px = std::floor((x - float(r.left)) * float(back_w) / float(fw));
  float py = std::floor((y - float(r.top)) * float(back_h) / float(fh));
  // The range is checked while the value is still a float, since converting one that does not fit
  // an int is undefined.
  auto clamp = [](float v, int hi) {
    hi = std::max(hi, 0);
    if (!(v >= 0.0f)) return 0;  // also NaN
    if (v >= float(hi)) return hi;
    return int(v);
  };
  *out_x = clamp(px, back_w - 1);
  *out_y = clamp(py, back_h - 1);
}

void NotePresentation(const Presentation& p) {
  std::lock_guard<std::mutex> lock(g_present_mu);
  g_present = p;
}

// Returns a copy made under the lock, so a reader cannot see a half-written record.
Presentation LastPresentation() {
  std::lock_guard<std::mutex> lock(g_present_mu);
  return g_present;
}

// Null for any other backend; callers also test the result for a device that could not be created.
std::unique_ptr<Device> CreateDevice(Backend backend, SDL_Window* window) {
  if (backend != kBackendSdlGpu) return nullptr;
  return CreateGpuDevice(window);
}

}  // namespace talvo::gfx
