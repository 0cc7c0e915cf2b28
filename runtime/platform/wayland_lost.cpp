// A Wayland compositor that went away under the game (see platform.h).
#include <SDL3/SDL.h>
#include <dlfcn.h>

#include "runtime/platform/platform.h"

namespace talvo::platform {

bool WaylandDisplayBroken() {
  void* display =
      SDL_GetPointerProperty(SDL_GetGlobalProperties(), SDL_PROP_GLOBAL_VIDEO_WAYLAND_WL_DISPLAY_POINTER, nullptr);
  if (!display) return false;
  // libwayland-client as SDL loaded it; its error stays set once the
  // connection broke.
  static auto get_error = [] {
    void* lib = dlopen("libwayland-client.so.0", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
    return lib ? reinterpret_cast<int (*)(void*)>(dlsym(lib, "wl_display_get_error")) : nullptr;
  }();
  return get_error && get_error(display) != 0;
}

}  // namespace talvo::platform
