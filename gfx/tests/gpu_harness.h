// Drawing tests run on a real GPU device: their own Xvfb (found through
// -displayfd, stopped by process id), Vulkan pointed at Mesa's lavapipe,
// SDL's GPU debug mode and the Khronos validation layer, whose every message
// fails the test, as does any SDL warning.
#pragma once

#include <SDL3/SDL.h>
#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "gfx/device.h"
#include "gfx/gpu_seams.h"
#include "gfx/tests/xvfb.h"

namespace talvo::gfx::tests {

// Sets up the Vulkan environment (lavapipe, validation layer logging to a
// file) for this process. Call before SDL_Init.
void UseLavapipeWithValidation(const std::string& log_path);

// Runs the device's formulas in Python (gfx/tests/ff_formula.py) with these
// arguments and this text on standard input; returns what it prints.
std::string FfFormula(const std::string& args, const std::string& input);

// Draws frames 0-179 with `frame`; returns how many KiB resident memory grew
// over the last 150, once the first 30 have made what the frames need.
long ResidentGrowthKiB(const std::function<void(int)>& frame);

class GpuTest : public ::testing::Test {
 public:
  static std::vector<std::string> sdl_messages;

 protected:
  void SetUp() override;
  void TearDown() override;
  // Opens the window and the device (debug mode on) with these seams.
  void Open(int width, int height, GpuSeams seams = {});
  void CloseDevice();

  // Reads the current target as ARGB words, row-major.
  std::vector<uint32_t> Read(int x0, int y0, int x1, int y1);
  uint32_t Pixel(int x, int y) { return Read(x, y, x + 1, y + 1)[0]; }
  GpuStats Stats() { return StatsOf(*device); }

  std::unique_ptr<Xvfb> xvfb;
  SDL_Window* window = nullptr;
  std::unique_ptr<Device> device;
  std::string log_path;
  bool validation = true;
};

}  // namespace talvo::gfx::tests
