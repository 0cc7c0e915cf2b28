// A rig for the display and GDI tests: an X server of the test's own size
// (each test runs in its own process, so SDL video starts once on it), a
// window procedure that records messages and hands them to DefWindowProcA,
// and the numbers of mingw-w64's headers (display_layout.c).
#pragma once

#include <SDL3/SDL.h>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "gfx/tests/xvfb.h"
#include "runtime/core/tests/mingw_table.h"
#include "runtime/kernel32/tests/win32_rig.h"
#include "runtime/user32/user32.h"

namespace talvo::test {

inline uint32_t Mingw(const std::string& name) { return MingwTableValue(TALVO_DISPLAY_LAYOUT_S, name); }
inline uint32_t MingwOff(const std::string& type, const std::string& field) {
  return Mingw("off_" + type + "__" + field);
}

class DisplayRig : public Win32Rig {
 public:
  static constexpr uint32_t kPopup = 0x80000000, kOverlapped = 0xCF0000;

  // Starts the X server; settings (DEMO_*) must be set before.
  void StartX(int width, int height) {
    xvfb_ = std::make_unique<gfx::tests::Xvfb>(width, height);
    ASSERT_TRUE(xvfb_->ok()) << "Xvfb did not start";
    Init();
  }
  void TearDown() override {
    if (g_sdl_up) SDL_Quit();
    xvfb_.reset();
  }

  static uint32_t U(const char* name, std::initializer_list<uint32_t> args) { return Call("user32.dll", name, args); }
  static uint32_t G(const char* name, std::initializer_list<uint32_t> args) { return Call("gdi32.dll", name, args); }

  uint32_t Proc() {
    if (proc_ == 0)
      proc_ = GuestFunction(4, [this](Ctx& c) -> uint32_t {
        {
          std::lock_guard lock(mu_);
          messages_.push_back(GArg(c, 1));
        }
        return U("DefWindowProcA", {GArg(c, 0), GArg(c, 1), GArg(c, 2), GArg(c, 3)});
      });
    return proc_;
  }
  uint32_t Register(const std::string& name, uint32_t brush = 0) {
    const uint32_t wc = Alloc(40);
    Wr32(wc + 4, Proc());
    Wr32(wc + 28, brush);
    Wr32(wc + 36, Str(name));
    return U("RegisterClassA", {wc});
  }
  uint32_t Create(const std::string& cls, uint32_t style, int x, int y, int w, int h, uint32_t parent = 0) {
    return U("CreateWindowExA", {0, Str(cls), Str("Talvo display"), style, uint32_t(x), uint32_t(y), uint32_t(w),
                                 uint32_t(h), parent, 0, 0x400000, 0});
  }
  std::vector<uint32_t> TakeMessages() {
    std::lock_guard lock(mu_);
    return std::exchange(messages_, {});
  }
  // The X window id of a window's SDL window.
  static uint64_t XWindow(uint32_t hwnd) {
    return uint64_t(SDL_GetNumberProperty(SDL_GetWindowProperties(SdlWindowFor(hwnd)),
                                          SDL_PROP_WINDOW_X11_WINDOW_NUMBER, 0));
  }
  // Runs the host event pump until the condition holds (at most about 20 s,
  // a bound that only a broken run reaches).
  template <typename F>
  static bool PumpUntil(F done) {
    for (int i = 0; i < 2000; ++i) {
      PumpHostEvents();
      if (done()) return true;
      SDL_Delay(10);
    }
    return done();
  }
  const std::string& Display() const { return xvfb_->display(); }

 private:
  std::unique_ptr<gfx::tests::Xvfb> xvfb_;
  uint32_t proc_ = 0;
  std::mutex mu_;
  std::vector<uint32_t> messages_;
};

}  // namespace talvo::test
