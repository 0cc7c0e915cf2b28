// What tests may change about an SDL GPU device: the capability answers this
// machine's GPU always gives (every present mode, every depth format, BC
// sampling), the clock that paces presentation, SDL's debug mode, and a
// window that gives no swap-chain texture (always, or at the first ask
// after a size change), and whether the window's display is gone. Also the
// device's counters.
#pragma once

#include <cstdint>
#include <memory>

#include "gfx/device.h"

namespace talvo::gfx {

struct GpuSeams {
  bool debug = false;               // SDL GPU debug mode (Vulkan validation)
  int mailbox = -1;                 // -1: ask the window; 0 or 1: the answer
  int d24 = -1;                     // D24_UNORM as a depth target
  int d24s8 = -1;                   // D24_UNORM_S8_UINT as a depth target
  int bc = -1;                      // BC1-BC3 sampling
  double refresh_hz = -1;           // display rate; 0 means unknown
  uint64_t (*clock_ns)() = nullptr;  // in place of SDL_GetTicksNS
  bool no_swapchain_texture = false;
  // The first ask for a swap-chain texture after each change of the
  // window's size gets none, as SDL's may while frames are in flight.
  bool no_texture_after_resize = false;
  // True once the window's display is gone (its X server or compositor
  // ended): its swap chain is left alone from then on (a lost X connection
  // under SDL's Vulkan swap chain faults in the driver), nothing is shown
  // and nothing is owed.
  bool (*display_gone)() = nullptr;
};

struct GpuStats {
  uint64_t command_buffers = 0;  // acquired
  uint64_t submits = 0;
  uint64_t copy_passes = 0;
  uint64_t render_passes = 0;
  uint64_t pipeline_lookups = 0;
  uint64_t pipelines_created = 0;
  uint64_t pipeline_binds = 0;
  uint64_t vs_pushes = 0;
  uint64_t fs_pushes = 0;
  uint64_t fence_waits = 0;
  uint64_t frames_shown = 0;
  uint64_t bar_clears = 0;
  uint64_t linear_blits = 0;
  uint32_t recorded_cmds = 0;  // commands in the current batch
  uint32_t recorded_indices = 0;
  bool pacing = false;
  uint64_t frame_ns = 0;
  uint32_t depth_format = 0, depth_stencil_format = 0;  // SDL texture formats
  bool last_depth_stencil = false;                        // of the newest depth buffer
  float last_depth_scale = 0;
  uint32_t textures = 0;  // live textures and depth buffers made through the Device interface
  uint32_t depths = 0;
};

TALVO_GFX_API std::unique_ptr<Device> CreateGpuDeviceWith(SDL_Window* window, const GpuSeams& seams);
// The counters of a device made by CreateGpuDevice(With); zeros for others.
TALVO_GFX_API GpuStats StatsOf(Device& device);

}  // namespace talvo::gfx
