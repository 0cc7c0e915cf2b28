// Frame presentation: the graphics backend from the GFX setting, the device
// of a window, and every presented frame (periodic and requested
// screenshots, the device's present, the event pump, the watchdog and stall
// marks, the hitch and frame-rate reports).
#include <SDL3/SDL.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "gfx/gpu_seams.h"
#include "image/log.h"
#include "runtime/core/process.h"
#include "runtime/core/stall.h"
#include "runtime/core/watchdog.h"
#include "runtime/platform/platform.h"
#include "runtime/user32/present.h"
#include "runtime/user32/user32.h"

namespace talvo::hle {

namespace {

uint64_t SdlClock() { return SDL_GetTicksNS(); }

// What the graphics device may map as it is made: lavapipe (Mesa's Vulkan
// on the processor) took 1.5 GiB, GPU drivers map large ranges too.
constexpr uint64_t kGpuAddressSpace = uint64_t(2) << 30;

}  // namespace

uint32_t GfxBackend() {
  static const uint32_t b = [] {
    const char* v = Env("GFX");
    if (!v || !*v || std::strcmp(v, "gpu") == 0) return uint32_t(gfx::kBackendSdlGpu);
    if (std::strcmp(v, "d3d9") == 0) FatalF("graphics backend d3d9 is not in this build (no dxvk-native)");
    FatalF("unknown graphics backend '%s' (d3d9 or gpu)", v);
  }();
  return b;
}

uint32_t GfxWindowFlags() {
  switch (GfxBackend()) {
    case gfx::kBackendD3D9:
      return 0x10000000;  // SDL_WINDOW_VULKAN
    case gfx::kBackendSdlGpu:
      // The host's own: Metal's on macOS; SDL's Vulkan backend claims any
      // window elsewhere, and a Metal window cannot be made there.
      return uint32_t(platform::kGpuWindowFlags);
    default:
      return 0;
  }
}

std::unique_ptr<gfx::Device> CreateGfxDevice(SDL_Window* window) {
  // SDL's Vulkan device made with too little address space left does not
  // fail: it uses a buffer it could not make, and the process faults.
  RequireAddressSpace("the graphics device", kGpuAddressSpace);
  // A test may have SDL give no swap-chain texture at the first ask after
  // each size change, as it does at times under load.
  const char* late = Env("TEST_NO_TEXTURE_AFTER_RESIZE");
  gfx::GpuSeams seams;
  seams.no_texture_after_resize = late && *late && *late != '0';
  seams.display_gone = platform::DisplayFoundGone;
  std::unique_ptr<gfx::Device> device = GfxBackend() == gfx::kBackendSdlGpu
                                            ? gfx::CreateGpuDeviceWith(window, seams)
                                            : gfx::CreateDevice(gfx::Backend(GfxBackend()), window);
  if (!device) FatalF("cannot create the graphics device");
  OnGfxDeviceCreated(window);
  return device;
}

size_t PercentileIndex(double p, size_t n) { return size_t(std::fma(p, double(n - 1), 0.5)); }

void SaveShot(gfx::Device& device, int width, int height, const std::string& dir, const char* name) {
  char path[512];
  std::snprintf(path, sizeof path, "%s/%s.bmp", dir.c_str(), name);
  const int w = std::max(width, 0), h = std::max(height, 0);
  std::vector<uint32_t> pixels(uint64_t(w) * uint64_t(h));
  if (w > 0 && h > 0)
    device.ReadBack(gfx::Rect{0, 0, w, h}, pixels.data(), uint32_t(w) * 4, gfx::kFormatX8R8G8B8);
  SDL_Surface* surface = SDL_CreateSurfaceFrom(w, h, SDL_PIXELFORMAT_XRGB8888, pixels.data(), w * 4);
  if (!surface || !SDL_SaveBMP(surface, path)) WarnF("shot: cannot save %s\n", path);
  if (surface) SDL_DestroySurface(surface);
}

PresentSettings PresentSettingsFromEnv() {
  PresentSettings s;
  auto text = [](const char* name) -> const char* {
    const char* v = Env(name);
    return v ? v : "";
  };
  s.every = std::atoi(text("SHOT_EVERY"));
  s.from = std::atoi(text("SHOT_FROM"));
  if (const char* dir = Env("SHOT_DIR")) s.shot_dir = dir;
  s.hitch_ms = std::atof(text("HITCH"));
  s.report_s = std::atof(text("FPS_REPORT"));
  return s;
}

FramePresenter::FramePresenter(PresentSettings settings, Clock clock)
    : s_(std::move(settings)), clock_(clock ? clock : SdlClock) {}

void FramePresenter::Present(gfx::Device& device, int width, int height) {
  ++frame_;
  // Both shots read the back buffer before it is presented: they show the
  // frame being presented.
  if (s_.every >= 1 && frame_ >= s_.from && frame_ % s_.every == 0) {
    char name[32];
    std::snprintf(name, sizeof name, "frame_%05d", frame_);
    SaveShot(device, width, height, s_.shot_dir, name);
  }
  if (!shot_name_.empty()) {
    SaveShot(device, width, height, s_.shot_dir, shot_name_.c_str());
    WarnF("shot: %s (frame %d)\n", shot_name_.c_str(), frame_);
    shot_name_.clear();
  }
  device.Present();
  PumpHostEvents();
  WatchdogFrame();
  stall::FrameEnd();
  if (s_.hitch_ms > 0) Hitch();
  if (s_.report_s > 0) FrameRate();
}

void FramePresenter::Hitch() {
  const uint64_t now = clock_();
  if (hitch_start_ == 0) hitch_start_ = now;
  const double ms = hitch_last_ ? double(now - hitch_last_) / 1e6 : 0.0;
  if (ms > s_.hitch_ms)
    WarnF("hitch: frame %d took %.1f ms (t=%.2f s)\n", frame_, ms, double(now - hitch_start_) / 1e9);
  hitch_last_ = now;
}

void FramePresenter::FrameRate() {
  const uint64_t now = clock_();
  if (t0_ == 0) t0_ = now;
  if (last_) dts_.push_back(double(now - last_) / 1e6);
  if (first_ == 0) first_ = now;
  last_ = now;
  const double window_s = double(now - first_) / 1e9;
  if (window_s < s_.report_s || dts_.empty()) return;
  std::sort(dts_.begin(), dts_.end());
  const size_t n = dts_.size();
  WarnF("fps: %.2f at t=%.1f s (interval ms: min %.3f p1 %.3f median %.3f p99 %.3f max %.3f)\n",
        double(n) / window_s, double(now - t0_) / 1e9, dts_.front(), dts_[PercentileIndex(0.01, n)],
        dts_[PercentileIndex(0.5, n)], dts_[PercentileIndex(0.99, n)], dts_.back());
  dts_.clear();
  first_ = now;
}

namespace {

FramePresenter& TheFramePresenter() {
  static FramePresenter p(PresentSettingsFromEnv());
  return p;
}

}  // namespace

void PresentFrame(gfx::Device& device, int width, int height) { TheFramePresenter().Present(device, width, height); }

void RequestShot(const std::string& name) { TheFramePresenter().RequestShot(name); }

}  // namespace talvo::hle
