// What the contexts need of the windowing layer: the window of a device
// context, a graphics device for a window, and the presentation of a frame.
#include "opengl/wgl.h"
#include "runtime/user32/present.h"
#include "runtime/user32/user32.h"

namespace talvo::hle {

uint32_t GlWindowForDc(uint32_t hdc) { return WindowForDc(hdc); }

std::unique_ptr<gfx::Device> GlCreateDevice(SDL_Window* window) { return CreateGfxDevice(window); }

// Screenshots, the event pump and the frame reports come with every frame.
void GlPresentFrame(gfx::Device& device, int width, int height) { PresentFrame(device, width, height); }

}  // namespace talvo::hle
