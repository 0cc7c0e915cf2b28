// The CPU time of one presented 640x480 frame outside the guest: the frame
// is cleared on the graphics device (lavapipe, in the benchmark's own Xvfb)
// and handed to hle::PresentFrame, which presents it, pumps host events and
// marks the frame for the watchdog and the stall reporter. No guest code
// runs, so all of it is time outside the guest.
//   PresentFrame640x480       the main thread's CPU time (the default)
//   PresentFrame640x480/process  every thread's, lavapipe's included
//   PresentWithReports640x480 with the hitch and frame-rate reports on
#include <SDL3/SDL.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <memory>

#include "gfx/tests/xvfb.h"
#include "runtime/user32/present.h"
#include "runtime/user32/user32.h"

namespace talvo {
namespace {

constexpr int kW = 640, kH = 480;

struct Setup {
  std::unique_ptr<gfx::tests::Xvfb> xvfb;
  SDL_Window* window = nullptr;
  std::unique_ptr<gfx::Device> device;

  Setup() {
    xvfb = std::make_unique<gfx::tests::Xvfb>(1024, 768);
    setenv("VK_ICD_FILENAMES", LAVAPIPE_ICD, 1);
    SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "x11");
    if (!xvfb->ok()) return;
    EnsureSdlVideo();
    window = SDL_CreateWindow("present bench", kW, kH, SDL_WindowFlags(hle::GfxWindowFlags()));
    if (!window) return;
    device = hle::CreateGfxDevice(window);
    device->ResetSwapChain(kW, kH, false);
    device->SetViewport(gfx::Viewport{0, 0, kW, kH, 0, 1});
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

void Frame(gfx::Device& d, int i) { d.Clear(0, nullptr, 1, 0xFF000000u | uint32_t(i * 0x010203), 1, 0); }

void PresentFrame640x480(benchmark::State& state) {
  Setup& s = Get();
  if (!s.device) return state.SkipWithError("no device (Xvfb or lavapipe missing)");
  int i = 0;
  for (auto _ : state) {
    Frame(*s.device, i++);
    hle::PresentFrame(*s.device, kW, kH);
  }
  state.counters["frames/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(PresentFrame640x480)->UseRealTime()->MinTime(2.0);
BENCHMARK(PresentFrame640x480)->Name("PresentFrame640x480/process")->MeasureProcessCPUTime()->UseRealTime()->MinTime(2.0);

void PresentWithReports640x480(benchmark::State& state) {
  Setup& s = Get();
  if (!s.device) return state.SkipWithError("no device (Xvfb or lavapipe missing)");
  hle::PresentSettings settings;
  settings.hitch_ms = 1e9;    // measured, never reported
  settings.report_s = 1e9;
  hle::FramePresenter presenter(settings);
  int i = 0;
  for (auto _ : state) {
    Frame(*s.device, i++);
    presenter.Present(*s.device, kW, kH);
  }
}
BENCHMARK(PresentWithReports640x480)->UseRealTime()->MinTime(2.0);

}  // namespace
}  // namespace talvo

BENCHMARK_MAIN();
