// The SDL GPU device.
#include "gfx/device.h"

namespace talvo::gfx {

// Not built yet: no window gets a device.
std::unique_ptr<Device> CreateGpuDevice(SDL_Window*) { return nullptr; }

}  // namespace talvo::gfx
