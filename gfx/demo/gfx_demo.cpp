// gfx_demo: opens a window, uploads a small texture in every format the
// device samples, draws textured and alpha-tested quads through the built-in
// shaders into a smaller back buffer and presents it letterboxed for a while.
//
//   gfx_demo [--window WxH] [--back WxH] [--seconds S] [--vsync]
//
// It prints one "cell x0 y0 x1 y1 argb" line per quad (back-buffer pixels and
// the colour its centre must show), then "presenting" once the first frame is
// shown, and "done: N frames shown" when the time is up or it is asked to quit
// (SIGTERM or closing the window).
#include <SDL3/SDL.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <algorithm>
#include <vector>

#include "gfx/device.h"
#include "gfx/gpu_seams.h"

using namespace talvo::gfx;

namespace {

struct TexVertex {
  float x, y, z, rhw, u, v;
};

void Quad(Device& d, int x0, int y0, int x1, int y1) {
  float l = float(x0) - 0.5f, t = float(y0) - 0.5f, r = float(x1) - 0.5f, b = float(y1) - 0.5f;
  TexVertex v[4] = {{l, t, 0, 1, 0, 0}, {r, t, 0, 1, 1, 0}, {r, b, 0, 1, 1, 1}, {l, b, 0, 1, 0, 1}};
  d.Draw(6, 0x104, v, 4, sizeof(TexVertex), nullptr, 0);
}

bool ParseSize(const char* s, int* w, int* h) { return std::sscanf(s, "%dx%d", w, h) == 2 && *w > 0 && *h > 0; }

// Half-float bits of a value in [0, 1] that halves hold exactly.
uint16_t Half(float f) {
  if (f == 0) return 0;
  if (f == 1) return 0x3C00;
  return 0x3800;  // 0.5
}

}  // namespace

int main(int argc, char** argv) {
  int win_w = 640, win_h = 360, back_w = 320, back_h = 240;
  double seconds = 2;
  bool vsync = false;
  for (int i = 1; i < argc; i++) {
    if (!std::strcmp(argv[i], "--window") && i + 1 < argc) {
      if (!ParseSize(argv[++i], &win_w, &win_h)) return 2;
    } else if (!std::strcmp(argv[i], "--back") && i + 1 < argc) {
      if (!ParseSize(argv[++i], &back_w, &back_h)) return 2;
    } else if (!std::strcmp(argv[i], "--seconds") && i + 1 < argc) {
      seconds = std::atof(argv[++i]);
    } else if (!std::strcmp(argv[i], "--vsync")) {
      vsync = true;
    } else {
      std::fprintf(stderr, "usage: gfx_demo [--window WxH] [--back WxH] [--seconds S] [--vsync]\n");
      return 2;
    }
  }
  if (!SDL_Init(SDL_INIT_VIDEO)) {
    std::fprintf(stderr, "gfx_demo: SDL_Init: %s\n", SDL_GetError());
    return 1;
  }
  SDL_Window* window = SDL_CreateWindow("gfx demo", win_w, win_h, 0);
  if (!window) {
    std::fprintf(stderr, "gfx_demo: SDL_CreateWindow: %s\n", SDL_GetError());
    return 1;
  }
  SDL_SetWindowPosition(window, 0, 0);
  SDL_ShowWindow(window);
  SDL_SyncWindow(window);
  std::unique_ptr<Device> device = CreateDevice(kBackendSdlGpu, window);
  if (!device) return 1;
  device->ResetSwapChain(back_w, back_h, vsync);
  device->SetViewport(Viewport{0, 0, back_w, back_h, 0, 1});
  // Stage 0 shows the texture as it is.
  device->SetTextureStageState(0, 1, 2);
  device->SetTextureStageState(0, 2, 2);
  device->SetTextureStageState(0, 4, 2);
  device->SetTextureStageState(0, 5, 2);

  // One 8x8 texture per format, filled with a colour the format holds
  // exactly (the grey of luminance formats, the red channel of R formats).
  struct Cell {
    uint32_t format;
    uint32_t id;
    uint32_t shows;
  };
  std::vector<Cell> cells;
  for (uint32_t f = 1; f <= 29; f++) {
    if (f == 13 || (f >= 14 && f <= 18)) continue;  // palette and depth formats
    uint32_t id = device->CreateTexture(8, 8, 1, Format(f), false);
    if (!id) continue;
    std::vector<uint8_t> pixels(8 * 8 * 16, 0);
    uint32_t shows;
    unsigned pitch = RowPitch(f, 8);
    if (IsCompressed(f)) {
      // Every block one colour: colour 0 = colour 1 = pure green (565),
      // indices 0, alpha fully opaque.
      unsigned block = f == 19 ? 8 : 16;
      for (unsigned b = 0; b < 4; b++) {
        uint8_t* p = pixels.data() + b * block;
        if (block == 16) {
          if (f == 20 || f == 21) {
            std::memset(p, 0xFF, 8);  // explicit alpha 15 everywhere
          } else {
            p[0] = 255;  // alpha endpoints, indices 0
            p[1] = 255;
          }
          p += 8;
        }
        p[0] = 0xE0, p[1] = 0x07, p[2] = 0xE0, p[3] = 0x07;
      }
      shows = 0xFF00FF00;
    } else if (IsFloat(f)) {
      unsigned comps = f == 24 || f == 27 ? 1 : f == 25 || f == 28 ? 2 : 4;
      float value[4] = {1, 0.5f, 0, 1};
      for (int t = 0; t < 64; t++)
        for (unsigned c = 0; c < comps; c++) {
          if (f <= 26) {
            uint16_t h = Half(value[c]);
            std::memcpy(pixels.data() + t * comps * 2 + c * 2, &h, 2);
          } else {
            std::memcpy(pixels.data() + t * comps * 4 + c * 4, &value[c], 4);
          }
        }
      // Channels a format lacks read as 0 (colour) and 1 (alpha).
      shows = 0xFF000000u | 0xFF0000u | (comps >= 2 ? 0x8000u : 0) | 0;
    } else {
      uint32_t want = f == 10 ? 0xFF000000 : f == 11 || f == 12 ? 0xFF808080 : 0xFF3366CC;
      for (int t = 0; t < 64; t++) EncodePixel(pixels.data() + t * (BitsPerPixel(f) / 8), f, want);
      shows = DecodePixel(pixels.data(), f);
      if (f == 10) shows = 0xFF000000;  // alpha-only: black
    }
    device->UpdateTexture(id, 0, Rect{0, 0, 8, 8}, pixels.data(), pitch);
    cells.push_back(Cell{f, id, shows});
  }
  // An alpha-tested texture: opaque red left half, transparent right half.
  uint32_t holes = device->CreateTexture(8, 8, 1, kFormatA8R8G8B8, false);
  std::vector<uint32_t> hole_px(64);
  for (int t = 0; t < 64; t++) hole_px[t] = (t % 8) < 4 ? 0xFFFF0000 : 0x00FFFFFF;
  device->UpdateTexture(holes, 0, Rect{0, 0, 8, 8}, hole_px.data(), 32);

  const uint32_t background = 0xFF203040;
  const int size = 24, gap = 8;
  int per_row = std::max(1, (back_w - gap) / (size + gap));
  auto cell_rect = [&](size_t i, int* x0, int* y0) {
    *x0 = gap + int(i % per_row) * (size + gap);
    *y0 = gap + int(i / per_row) * (size + gap);
  };
  for (size_t i = 0; i < cells.size(); i++) {
    int x0, y0;
    cell_rect(i, &x0, &y0);
    std::printf("cell %d %d %d %d %08X\n", x0, y0, x0 + size, y0 + size, cells[i].shows);
  }
  int hx, hy;
  cell_rect(cells.size(), &hx, &hy);
  std::printf("cell %d %d %d %d %08X\n", hx, hy, hx + size / 2, hy + size, 0xFFFF0000);
  std::printf("cell %d %d %d %d %08X\n", hx + size / 2, hy, hx + size, hy + size, background);
  std::fflush(stdout);

  Uint64 end = SDL_GetTicksNS() + Uint64(seconds * 1e9);
  bool announced = false;
  while (SDL_GetTicksNS() < end) {
    SDL_Event e;
    while (SDL_PollEvent(&e))
      if (e.type == SDL_EVENT_QUIT) end = 0;
    device->Clear(0, nullptr, 1, background, 1, 0);
    for (size_t i = 0; i < cells.size(); i++) {
      int x0, y0;
      cell_rect(i, &x0, &y0);
      device->SetTexture(0, cells[i].id);
      Quad(*device, x0, y0, x0 + size, y0 + size);
    }
    device->SetTexture(0, holes);
    device->SetRenderState(15, 1);  // alpha test: greater than 0
    device->SetRenderState(25, 5);
    device->SetRenderState(24, 0);
    Quad(*device, hx, hy, hx + size, hy + size);
    device->SetRenderState(15, 0);
    device->Present();
    if (!announced) {
      std::printf("presenting\n");
      std::fflush(stdout);
      announced = true;
    }
    SDL_Delay(10);
  }
  uint64_t shown = StatsOf(*device).frames_shown;
  device.reset();
  SDL_DestroyWindow(window);
  SDL_Quit();
  std::printf("done: %llu frames shown\n", static_cast<unsigned long long>(shown));
  return 0;
}
