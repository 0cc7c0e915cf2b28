// The stand-ins for SDL3's and the graphics device's functions, linked into
// this program as into the runtime (the program links neither library).
#include "runtime/platform/lazy_graphics.h"

#include <SDL3/SDL.h>
#include <dlfcn.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace talvo::platform {
namespace {

bool Loaded(const char* file) {
  void* h = dlopen(file, RTLD_NOW | RTLD_NOLOAD);
  if (h) dlclose(h);
  return h != nullptr;
}

// Both libraries stay out of the process until a function of theirs is
// called; then each function the runtime calls is found in its library.
TEST(LazyGraphics, LibrariesLoadAtTheFirstCallAndHoldEveryFunction) {
  ASSERT_FALSE(Loaded(TALVO_SDL3_FILE));
  ASSERT_FALSE(Loaded(TALVO_GFX_FILE));
  const Uint64 t0 = SDL_GetTicksNS();
  EXPECT_TRUE(Loaded(TALVO_SDL3_FILE));
  EXPECT_FALSE(Loaded(TALVO_GFX_FILE));
  EXPECT_GE(SDL_GetTicksNS(), t0);  // the same clock, from the same library
  EXPECT_EQ(MissingGraphicsFunctions(), std::vector<std::string>{});
  EXPECT_TRUE(Loaded(TALVO_GFX_FILE));
}

}  // namespace
}  // namespace talvo::platform
