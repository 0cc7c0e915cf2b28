// What the contexts need of the windowing layer: the window of a device
// context, a graphics device for a window, and the presentation of a frame.
#include "image/log.h"
#include "opengl/wgl.h"
#include "runtime/user32.h"

namespace talvo::hle {

// The runtime's device creation and frame presenter (screenshots, event
// pump, frame reports), bound when the runtime this library is loaded with
// has them; a bare device and present otherwise.
[[gnu::weak]] std::unique_ptr<gfx::Device> CreateGfxDevice(SDL_Window* window);
[[gnu::weak]] void PresentFrame(gfx::Device& device, int width, int height);

uint32_t GlWindowForDc(uint32_t hdc) { return WindowForDc(hdc); }

std::unique_ptr<gfx::Device> GlCreateDevice(SDL_Window* window) {
  if (CreateGfxDevice) return CreateGfxDevice(window);
  std::unique_ptr<gfx::Device> d = gfx::CreateGpuDevice(window);
  if (!d) FatalF("cannot create the graphics device");
  OnGfxDeviceCreated(window);
  return d;
}

void GlPresentFrame(gfx::Device& device, int width, int height) {
  if (PresentFrame)
    PresentFrame(device, width, height);
  else
    device.Present();
}

}  // namespace talvo::hle
