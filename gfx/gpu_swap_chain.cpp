// The graphics device: the back and front buffers and the present mode.
#include <cstdio>

#include "gfx/gpu_device_impl.h"

namespace talvo::gfx::gpu {

// Replaces both buffers at the new size, chooses how frames are paced and leaves both buffers
// black. The flush comes first because recorded work may still use the old textures.
void GpuDevice::ResetSwapChain(int width, int height, bool vsync) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  Flush();
  const SDL_GPUTextureUsageFlags usage = SDL_GPU_TEXTUREUSAGE_SAMPLER | SDL_GPU_TEXTUREUSAGE_COLOR_TARGET;
  for (SDL_GPUTexture** t : {&back_, &front_}) {
    if (*t) SDL_ReleaseGPUTexture(gpu_, *t);
    *t = width > 0 && height > 0 && width <= kMaxTextureSize && height <= kMaxTextureSize
             ? MakeTexture(SDL_GPU_TEXTURETYPE_2D, SDL_GPU_TEXTUREFORMAT_B8G8R8A8_UNORM, usage, width, height, 1, 1)
             : nullptr;
    if (!*t) FatalF("gfx: cannot create a %dx%d render target: %s", width, height, SDL_GetError());
  }
  back_width_ = width;
  back_height_ = height;
  pacing_ = false;
  SDL_GPUPresentMode present = SDL_GPU_PRESENTMODE_VSYNC;
  if (!vsync) {
    bool mailbox = seams_.mailbox >= 0 ? seams_.mailbox != 0
                   : !DisplayGone() && SDL_WindowSupportsGPUPresentMode(gpu_, window_, SDL_GPU_PRESENTMODE_MAILBOX);
    if (mailbox) {
      present = SDL_GPU_PRESENTMODE_MAILBOX;
    } else {
      // Without mailbox the swap chain stays on vsync, and Show spaces the frames itself by
      // turning away those that come too early.
      pacing_ = true;
      double r = 0;
      if (seams_.refresh_hz >= 0) {
        r = seams_.refresh_hz;
      } else if (const SDL_DisplayMode* mode = SDL_GetCurrentDisplayMode(SDL_GetDisplayForWindow(window_))) {
        r = mode->refresh_rate;
      }
      // The negated test also catches NaN. An unknown rate counts as 60 Hz, which gives 16666667
      // ns a frame.
      if (!(r > 0)) r = 60;
      frame_ns_ = uint64_t(1e9 / r + 0.5);
      // Zero means no deadline yet, so the next Show is not turned away.
      next_present_ns_ = 0;
    }
  }
  if (!DisplayGone()) SDL_SetGPUSwapchainParameters(gpu_, window_, SDL_GPU_SWAPCHAINCOMPOSITION_SDR, present);

  // Both buffers start opaque black, through pending clears of their own.
  for (SDL_GPUTexture* t : {back_, front_}) {
    // The pass state is set by hand to a single colour target without depth. It describes one pass
    // at a time, so each buffer needs a flush of its own.
    pass_textures_[0] = pass_texture_ = t;
    for (int i = 1; i < 4; i++) pass_textures_[i] = nullptr;
    for (int& l : pass_levels_) l = 0;
    pass_count_ = 1;
    pass_depth_ = nullptr;
    pass_width_ = width;
    pass_height_ = height;
    pass_formats_[0] = SDL_GPU_TEXTUREFORMAT_B8G8R8A8_UNORM;
    pass_alpha_ = pass_stencil_ = false;
    pass_depth_format_ = 0;
    pass_depth_scale_ = 1.0f;
    clear_color_pending_ = true;
    clear_color_[0] = clear_color_[1] = clear_color_[2] = 0;
    clear_color_[3] = 1;
    Flush();
  }
  // The loop left the pass on the front buffer, so the real target must be bound again before more
  // draws.
  BindTarget();
  std::fprintf(stderr, "gfx: back buffer %dx%d%s\n", width, height,
               vsync ? " (vsync)" : pacing_ ? " (mailbox on vsync)" : "");
}

}  // namespace talvo::gfx::gpu
