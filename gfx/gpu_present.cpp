// The graphics device: presentation.
#include "gfx/gpu_device_impl.h"

namespace talvo::gfx::gpu {

// Finishes the frame in the back buffer, copies it to the front buffer and shows that copy. The
// result of Show is dropped: the front buffer keeps the frame, so PresentFront can show it later.
void GpuDevice::Present() {
  WorkScope work(Work::Present);
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (!back_) return;
  Flush();
  SDL_GPUCommandBuffer* cb = Acquire();
  SDL_GPUCopyPass* copy = SDL_BeginGPUCopyPass(cb);
  stats_.copy_passes++;
  SDL_GPUTextureLocation from{back_, 0, 0, 0, 0, 0};
  SDL_GPUTextureLocation to{front_, 0, 0, 0, 0, 0};
  SDL_CopyGPUTextureToTexture(copy, &from, &to, uint32_t(back_width_), uint32_t(back_height_), 1, false);
  SDL_EndGPUCopyPass(copy);
  Show(cb);
  Submit(cb);
}

// Shows the front buffer again without a new copy from the back buffer. False means the frame is
// still owed and the caller may ask again; true also covers having nothing to show, such as no
// front buffer.
bool GpuDevice::PresentFront() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (!front_) return true;
  Flush();
  SDL_GPUCommandBuffer* cb = Acquire();
  const bool shown = Show(cb);
  Submit(cb);
  return shown;
}

bool GpuDevice::AcquireSwap(SDL_GPUCommandBuffer* cb, SDL_GPUTexture** swap, Uint32* sw, Uint32* sh) {
  if (seams_.no_swapchain_texture) return false;
  if (seams_.no_texture_after_resize) {
    int w = 0, h = 0;
    SDL_GetWindowSizeInPixels(window_, &w, &h);
    // The first ask at a new size is refused and the size remembered, so a second ask at the same
    // size goes on to SDL.
    if (w != refused_width_ || h != refused_height_) {
      refused_width_ = w;
      refused_height_ = h;
      return false;
    }
  }
  return SDL_WaitAndAcquireGPUSwapchainTexture(cb, window_, swap, sw, sh);
}

bool GpuDevice::Show(SDL_GPUCommandBuffer* cb) {
  if (DisplayGone()) return true;
  SDL_GPUTexture* swap = nullptr;
  Uint32 sw = 0, sh = 0;
  if (pacing_) {
    uint64_t now = Now();
    if (next_present_ns_ != 0 && now < next_present_ns_) return false;
    // Deadlines stay on a fixed grid while the caller is less than a frame late. With 10 ms frames
    // and a deadline of 100, a call at 104 sets 110, while a call at 115 starts a new grid at 125.
    next_present_ns_ = (next_present_ns_ != 0 && now < next_present_ns_ + frame_ns_ ? next_present_ns_ : now) +
                       frame_ns_;
    bool ok = AcquireSwap(cb, &swap, &sw, &sh);
    uint64_t after = Now();
    // An acquire that blocked for more than a quarter of a frame has moved the real show time, so
    // the next deadline counts from its end.
    if (after - now > frame_ns_ / 4) next_present_ns_ = after + frame_ns_;
    if (!ok) return false;
  } else if (!AcquireSwap(cb, &swap, &sw, &sh)) {
    return false;
  }
  // SDL gives no texture for a minimised or hidden window (nothing to
  // show), and while frames are in flight or the window is being resized.
  if (!swap) return (SDL_GetWindowFlags(window_) & (SDL_WINDOW_MINIMIZED | SDL_WINDOW_HIDDEN)) != 0;
  Rect r = FitRect(back_width_, back_height_, int(sw), int(sh));
  bool covers = r.left == 0 && r.top == 0 && r.right == int(sw) && r.bottom == int(sh);
  if (!covers) {
    SDL_GPUColorTargetInfo bars{};
    bars.texture = swap;
    bars.clear_color = SDL_FColor{0, 0, 0, 1};
    bars.load_op = SDL_GPU_LOADOP_CLEAR;
    bars.store_op = SDL_GPU_STOREOP_STORE;
    SDL_EndGPURenderPass(SDL_BeginGPURenderPass(cb, &bars, 1, nullptr));
    stats_.bar_clears++;
  }
  bool scaled = r.right - r.left != back_width_ || r.bottom - r.top != back_height_;
  SDL_GPUBlitInfo blit{};
  blit.source = SDL_GPUBlitRegion{front_, 0, 0, 0, 0, uint32_t(back_width_), uint32_t(back_height_)};
  blit.destination = SDL_GPUBlitRegion{swap, 0, 0, uint32_t(r.left), uint32_t(r.top), uint32_t(r.right - r.left),
                                       uint32_t(r.bottom - r.top)};
  // Bars cleared above must survive the blit, so the old contents are loaded unless the picture
  // covers the whole window.
  blit.load_op = covers ? SDL_GPU_LOADOP_DONT_CARE : SDL_GPU_LOADOP_LOAD;
  blit.filter = scaled ? SDL_GPU_FILTER_LINEAR : SDL_GPU_FILTER_NEAREST;
  SDL_BlitGPUTexture(cb, &blit);
  if (scaled) stats_.linear_blits++;
  stats_.frames_shown++;
  NotePresentation(Presentation{back_width_, back_height_, int(sw), int(sh), r});
  return true;
}

}  // namespace talvo::gfx::gpu
