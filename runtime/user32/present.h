// Frame presentation: the graphics backend and device of a window, and every
// presented frame with its screenshots and frame-time reports. The OpenGL
// emulation presents through hle::PresentFrame on each buffer swap.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "gfx/device.h"
#include "runtime/contract/export.h"

struct SDL_Window;

namespace talvo::hle {

// The graphics backend from the GFX setting (read once): "gpu", unset or
// empty give the SDL GPU device; anything else ends the run.
TALVO_RUNTIME_API uint32_t GfxBackend();

// A new graphics device on the window, owned by the caller; the window is
// marked as presented by a graphics device. A device that cannot be made
// ends the run.
TALVO_RUNTIME_API std::unique_ptr<gfx::Device> CreateGfxDevice(SDL_Window* window);

// Presents one frame of the device (width x height: the frame's size) with
// the screenshots due, pumps host events and keeps the frame reports.
TALVO_RUNTIME_API void PresentFrame(gfx::Device& device, int width, int height);

// The next presented frame writes a screenshot of this name (a pending name
// is replaced).
TALVO_RUNTIME_API void RequestShot(const std::string& name);

// The settings of the frame presenter (their names without the game's
// prefix: SHOT_EVERY, SHOT_FROM, SHOT_DIR, HITCH, FPS_REPORT).
struct PresentSettings {
  int every = 0;
  int from = 0;
  std::string shot_dir = ".";
  double hitch_ms = 0;
  double report_s = 0;
};

// The frame counter, shots and frame-time reports of the one thread that
// presents. PresentFrame drives a process-wide one made from the settings;
// tests make their own with a clock of theirs.
class TALVO_RUNTIME_API FramePresenter {
 public:
  using Clock = uint64_t (*)();  // nanoseconds
  explicit FramePresenter(PresentSettings settings, Clock clock = nullptr);

  void Present(gfx::Device& device, int width, int height);
  void RequestShot(const std::string& name) { shot_name_ = name; }
  int frame() const { return frame_; }

 private:
  void Hitch();
  void FrameRate();

  PresentSettings s_;
  Clock clock_;
  std::string shot_name_;
  int frame_ = 0;
  uint64_t hitch_start_ = 0, hitch_last_ = 0;
  uint64_t t0_ = 0, first_ = 0, last_ = 0;
  std::vector<double> dts_;
};

// The settings as the game's environment gives them.
TALVO_RUNTIME_API PresentSettings PresentSettingsFromEnv();

// Writes the device's back buffer (0, 0, width, height) as the BMP file
// "<dir>/<name>.bmp"; warns when it cannot.
TALVO_RUNTIME_API void SaveShot(gfx::Device& device, int width, int height, const std::string& dir,
                                const char* name);

// The entry at fraction p of an ascending list of n > 0 entries.
TALVO_RUNTIME_API size_t PercentileIndex(double p, size_t n);

}  // namespace talvo::hle
