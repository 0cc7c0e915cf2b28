// Whether a key is held down on the host now, whichever window has the
// focus (see platform.h): Xlib's XQueryKeymap on SDL's own X connection,
// Xlib as SDL loaded it. Elsewhere the host is not asked.
#include "runtime/platform/platform.h"

#if defined(__linux__)

#include <X11/Xlib.h>
#include <dlfcn.h>

namespace talvo::platform {

bool HostKeyHeld(void* sdl_display, uint32_t raw, bool* held) {
  static const auto query = [] {
    void* x11 = dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    return x11 ? reinterpret_cast<decltype(&XQueryKeymap)>(dlsym(x11, "XQueryKeymap")) : nullptr;
  }();
  // X key codes run from 8 to 255.
  if (!query || !sdl_display || raw < 8 || raw > 255 || DisplayGone()) return false;
  char keys[32] = {};
  if (!query(static_cast<Display*>(sdl_display), keys)) return false;
  *held = (keys[raw / 8] >> (raw % 8)) & 1;
  return true;
}

}  // namespace talvo::platform

#else

namespace talvo::platform {

bool HostKeyHeld(void*, uint32_t, bool*) { return false; }

}  // namespace talvo::platform

#endif
