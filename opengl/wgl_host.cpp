// What the contexts need of the windowing layer: the window of a device
// context, a graphics device for a window, and the presentation of a frame.
#include "image/log.h"
#include "opengl/wgl.h"
#include "runtime/user32.h"

namespace talvo::hle {

uint32_t GlWindowForDc(uint32_t hdc) { return WindowForDc(hdc); }

std::unique_ptr<gfx::Device> GlCreateDevice(SDL_Window* window) {
  std::unique_ptr<gfx::Device> d = gfx::CreateGpuDevice(window);
  if (!d) FatalF("cannot create the graphics device");
  OnGfxDeviceCreated(window);
  return d;
}

void GlPresentFrame(gfx::Device& device, int, int) { device.Present(); }

}  // namespace talvo::hle
