// The latency of real input: from a pointer motion made on an X server of
// the benchmark's own (XWarpPointer, flushed) to the guest's window procedure
// receiving its WM_MOUSEMOVE, with the guest pumping as a game loop does
// (PeekMessageA and DispatchMessageA through the import thunks). Each
// iteration is one motion; the counters give the median and the 99th
// percentile in microseconds.
#include <benchmark/benchmark.h>

#include <SDL3/SDL.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <vector>

#include "gfx/tests/xvfb.h"
#include "runtime/kernel32/tests/win32_rig.h"
#include "runtime/user32/user32.h"

// Last: Xlib defines macros (None, Bool, Status) that other headers use as names.
#include <X11/Xlib.h>

namespace talvo {
namespace {

using test::Win32Rig;
using Clock = std::chrono::steady_clock;

constexpr uint32_t WS_OVERLAPPEDWINDOW = 0xCF0000;

void BM_XPointerMotionToWindowProcedure(benchmark::State& state) {
  static gfx::tests::Xvfb xvfb(1024, 768);
  if (!xvfb.ok()) return state.SkipWithError("Xvfb did not start");
  Win32Rig::Init();
  // The procedure notes when the motion it waits for arrives.
  static uint32_t want = 0;
  static Clock::time_point arrived;
  static bool got = false;
  const uint32_t proc = Win32Rig::GuestFunction(4, [](Ctx& c) -> uint32_t {
    const uint32_t msg = Win32Rig::GArg(c, 1), lp = Win32Rig::GArg(c, 3);
    if (msg == WM_MOUSEMOVE && lp == want && !got) {
      arrived = Clock::now();
      got = true;
    }
    return Win32Rig::Call("user32.dll", "DefWindowProcA",
                          {Win32Rig::GArg(c, 0), msg, Win32Rig::GArg(c, 2), lp});
  });
  const uint32_t wc = Win32Rig::Alloc(40);
  Wr32(wc + 4, proc);
  Wr32(wc + 36, Win32Rig::Str("latency"));
  Win32Rig::Call("user32.dll", "RegisterClassA", {wc});
  const uint32_t hwnd = Win32Rig::Call("user32.dll", "CreateWindowExA",
                                       {0, Win32Rig::Str("latency"), Win32Rig::Str("Talvo latency"),
                                        WS_OVERLAPPEDWINDOW, 0, 0, 640, 480, 0, 0, 0, 0});
  if (hwnd == 0) return state.SkipWithError("no window");
  Win32Rig::Call("user32.dll", "ShowWindow", {hwnd, 1});
  const uint32_t msg = Win32Rig::Alloc(28);
  auto pump = [&] {
    while (Win32Rig::Call("user32.dll", "PeekMessageA", {msg, 0, 0, 0, 1}))
      Win32Rig::Call("user32.dll", "DispatchMessageA", {msg});
  };
  // Let the window map and settle.
  for (int i = 0; i < 50; ++i) {
    pump();
    SDL_Delay(10);
  }
  int wx = 0, wy = 0;
  SDL_GetWindowPosition(SdlWindowFor(hwnd), &wx, &wy);
  Display* d = XOpenDisplay(nullptr);
  if (!d) return state.SkipWithError("no X display");
  const ::Window root = DefaultRootWindow(d);
  std::vector<double> us;
  int n = 0;
  for (auto _ : state) {
    const int x = 40 + (n & 63), y = 50 + (n >> 6 & 63);
    ++n;
    want = MkLparam(x, y);
    got = false;
    const Clock::time_point sent = Clock::now();
    XWarpPointer(d, 0, root, 0, 0, 0, 0, wx + x, wy + y);
    XFlush(d);
    while (!got) pump();
    us.push_back(std::chrono::duration<double, std::micro>(arrived - sent).count());
  }
  XCloseDisplay(d);
  std::sort(us.begin(), us.end());
  if (!us.empty()) {
    state.counters["median_us"] = us[us.size() / 2];
    state.counters["p99_us"] = us[std::min(us.size() - 1, us.size() * 99 / 100)];
  }
}
BENCHMARK(BM_XPointerMotionToWindowProcedure)->Iterations(2000)->UseRealTime();

}  // namespace
}  // namespace talvo

BENCHMARK_MAIN();
