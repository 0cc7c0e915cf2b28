// The device on lavapipe in its own Xvfb: fixed-function draws of small
// textured batches (pipeline and sampler caches warm), texture uploads, and a
// frame of 1,000 draws. Counters: draws/s, upload bytes/s, the pipeline
// cache's hit rate. CPU time is the calling thread's: the device's own cost,
// without lavapipe's rasterising threads.
#include <SDL3/SDL.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <memory>
#include <vector>

#include "gfx/device.h"
#include "gfx/gpu_seams.h"
#include "gfx/tests/xvfb.h"

using namespace talvo::gfx;

namespace {

struct TexVertex {
  float x, y, z, rhw, u, v;
};

struct Setup {
  std::unique_ptr<tests::Xvfb> xvfb;
  SDL_Window* window = nullptr;
  std::unique_ptr<Device> device;
  uint32_t textures[4] = {};

  Setup() {
    xvfb = std::make_unique<tests::Xvfb>(640, 480);
    setenv("VK_ICD_FILENAMES", LAVAPIPE_ICD, 1);
    SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "x11");
    if (!xvfb->ok() || !SDL_Init(SDL_INIT_VIDEO)) return;
    window = SDL_CreateWindow("gfx bench", 640, 480, 0);
    device = CreateGpuDevice(window);
    if (!device) return;
    device->ResetSwapChain(640, 480, false);
    device->SetViewport(Viewport{0, 0, 640, 480, 0, 1});
    std::vector<uint32_t> px(16 * 16, 0xFF808080);
    for (uint32_t& t : textures) {
      t = device->CreateTexture(16, 16, 1, kFormatX8R8G8B8, false);
      device->UpdateTexture(t, 0, Rect{0, 0, 16, 16}, px.data(), 64);
    }
  }
  ~Setup() {
    device.reset();
    if (window) SDL_DestroyWindow(window);
    SDL_Quit();
  }
};

Setup& Get() {
  static Setup setup;
  return setup;
}

// One small batch: a textured quad of 4 vertices, texture and position
// varying from draw to draw.
void DrawQuad(Device& d, uint32_t texture, int i) {
  float x = float(i % 600), y = float((i / 600 * 7) % 440);
  const float q = 16.0f;
  TexVertex v[4] = {{x, y, 0, 1, 0, 0}, {x + q, y, 0, 1, 1, 0}, {x + q, y + q, 0, 1, 1, 1}, {x, y + q, 0, 1, 0, 1}};
  d.SetTexture(0, texture);
  d.Draw(6, 0x104, v, 4, sizeof(TexVertex), nullptr, 0);
}

void CacheCounters(benchmark::State& state, const GpuStats& before, const GpuStats& after) {
  double lookups = double(after.pipeline_lookups - before.pipeline_lookups);
  double misses = double(after.pipelines_created - before.pipelines_created);
  state.counters["pipeline_hit_rate"] = lookups > 0 ? (lookups - misses) / lookups : 1.0;
}

// A frame of n draws (1,000 for the headline figure) cycling through k
// textures, flushed and presented.
void BM_Frame(benchmark::State& state) {
  const int n = int(state.range(0)), k = int(state.range(1));
  Setup& s = Get();
  if (!s.device) return state.SkipWithError("no device");
  Device& d = *s.device;
  for (int i = 0; i < 1000; i++) DrawQuad(d, s.textures[i & 3], i);  // warm the caches
  d.Present();
  GpuStats before = StatsOf(d);
  for (auto _ : state) {
    d.Clear(0, nullptr, 1, 0xFF000000, 1, 0);
    for (int i = 0; i < n; i++) DrawQuad(d, s.textures[i % k], i);
    d.Present();
  }
  CacheCounters(state, before, StatsOf(d));
  state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_Frame)->Args({1000, 1})->Args({100, 4})->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// Recording alone: 1,000 calls of Draw, flushed outside the timing (one
// texture, so the untimed flushes stay short on lavapipe).
void BM_DrawRecording(benchmark::State& state) {
  Setup& s = Get();
  if (!s.device) return state.SkipWithError("no device");
  Device& d = *s.device;
  GpuStats before = StatsOf(d);
  for (auto _ : state) {
    for (int i = 0; i < 1000; i++) DrawQuad(d, s.textures[0], i);
    state.PauseTiming();
    d.Present();
    state.ResumeTiming();
  }
  CacheCounters(state, before, StatsOf(d));
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_DrawRecording)->Iterations(20)->Unit(benchmark::kMillisecond);

// An upload of size x size texels of a format (2 ARGB, 4 R5G6B5), converted,
// staged and copied to the GPU (the read-back of one texel waits for it).
void BM_TextureUpload(benchmark::State& state) {
  Setup& s = Get();
  if (!s.device) return state.SkipWithError("no device");
  Device& d = *s.device;
  const int size = int(state.range(0));
  uint32_t t = d.CreateTexture(size, size, 1, Format(state.range(1)), false);
  std::vector<uint8_t> px(size_t(size) * size * 4, 0x5A);
  uint32_t pixel;
  for (auto _ : state) {
    d.UpdateTexture(t, 0, Rect{0, 0, size, size}, px.data(), uint32_t(size * BitsPerPixel(uint32_t(state.range(1))) / 8));
    d.ReadBack(Rect{0, 0, 1, 1}, &pixel, 4, kFormatA8R8G8B8);
  }
  state.SetBytesProcessed(state.iterations() * int64_t(size) * size * BitsPerPixel(uint32_t(state.range(1))) / 8);
  d.DestroyTexture(t);
}
BENCHMARK(BM_TextureUpload)->Args({256, 2})->Args({256, 4})->Args({1024, 2})->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
