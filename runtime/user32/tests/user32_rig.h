// The rig of the user32 tests: a background run (no host activation, real
// input dropped) on an X server of the test binary's own, user32 called
// through its thunks. A suite that needs another screen size, or a run that
// is not in the background, calls Start with its own from its
// SetUpTestSuite.
#pragma once

#include <SDL3/SDL.h>

#include <cstdlib>
#include <memory>

#include "gfx/tests/xvfb.h"
#include "runtime/kernel32/tests/win32_rig.h"
#include "runtime/user32/user32.h"

namespace talvo::test {

class User32Rig : public Win32Rig {
 public:
  static void SetUpTestSuite() { Start(1280, 1024, true); }
  static void Start(int screen_w, int screen_h, bool background) {
    if (background) setenv("DEMO_BACKGROUND", "1", 1);
    else unsetenv("DEMO_BACKGROUND");
    Xvfb() = std::make_unique<gfx::tests::Xvfb>(screen_w, screen_h);
    ASSERT_TRUE(Xvfb()->ok()) << "Xvfb did not start";
    Init();
  }
  static void TearDownTestSuite() {
    if (g_sdl_up) SDL_Quit();
    Xvfb().reset();
  }
  static std::unique_ptr<gfx::tests::Xvfb>& Xvfb() {
    static std::unique_ptr<gfx::tests::Xvfb> x;
    return x;
  }
  static uint32_t U(const char* name, std::initializer_list<uint32_t> args) {
    return Call("user32.dll", name, args);
  }
};

}  // namespace talvo::test
