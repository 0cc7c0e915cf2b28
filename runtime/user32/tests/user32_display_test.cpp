// The emulated display: offered modes on X servers of several sizes, display
// changes, host window sizes, and fullscreen both simulated (a test screen)
// and real (openbox on the test's X server, the window manager's own
// fullscreen state read back with xprop). Record layouts and numbers come
// from mingw-w64's headers.
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>

#include "runtime/user32/tests/display_rig.h"

namespace talvo {
namespace test {
bool WmMapsWindows();  // wm_probe.cpp
// Makes an X request that fails with this error (BadWindow, BadDrawable,
// else BadAtom) on a connection of its own.
void FailingXRequest(const char* error);
}
namespace {

using test::Mingw;
using test::MingwOff;

struct Size {
  int w, h;
  bool operator==(const Size&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Size& s) { return o << s.w << "x" << s.h; }

class DisplayTest : public test::DisplayRig {
 public:
  // A DEVMODEA asking for a mode; fields as the caller sets them.
  static uint32_t DevMode(uint32_t fields, int w, int h, int bits) {
    const uint32_t dm = Alloc(156);
    std::memset(GPtr(dm), 0, 156);
    Wr16(dm + MingwOff("DEVMODEA", "dmSize"), 156);
    Wr32(dm + MingwOff("DEVMODEA", "dmFields"), fields);
    Wr32(dm + MingwOff("DEVMODEA", "dmPelsWidth"), uint32_t(w));
    Wr32(dm + MingwOff("DEVMODEA", "dmPelsHeight"), uint32_t(h));
    Wr32(dm + MingwOff("DEVMODEA", "dmBitsPerPel"), uint32_t(bits));
    return dm;
  }
  static uint32_t AllFields() { return Mingw("k_DM_PELSWIDTH") | Mingw("k_DM_PELSHEIGHT") | Mingw("k_DM_BITSPERPEL"); }
  static Size Screen() { return {int(U("GetSystemMetrics", {0})), int(U("GetSystemMetrics", {1}))}; }
};

// ---- Offered modes follow the X server's desktop.

struct OfferedCase {
  Size desktop;
  std::vector<Size> sizes;
};

class OfferedModes : public DisplayTest, public testing::WithParamInterface<OfferedCase> {};

TEST_P(OfferedModes, EnumDisplaySettingsListsEachSizeAt16ThenAt32Bits) {
  const OfferedCase& k = GetParam();
  StartX(k.desktop.w, k.desktop.h);
  const uint32_t dm = Alloc(156);
  const uint32_t kBits = MingwOff("DEVMODEA", "dmBitsPerPel"), kW = MingwOff("DEVMODEA", "dmPelsWidth"),
                 kH = MingwOff("DEVMODEA", "dmPelsHeight");
  std::vector<Size> got16, got32;
  uint32_t n = 0;
  for (; n < 100; ++n) {
    std::memset(GPtr(dm), 0xAB, 156);
    if (U("EnumDisplaySettingsA", {0, n, dm}) == 0) break;
    const Size s{int(Rd32(dm + kW)), int(Rd32(dm + kH))};
    (n < k.sizes.size() ? got16 : got32).push_back(s);
    EXPECT_EQ(Rd32(dm + kBits), n < k.sizes.size() ? 16u : 32u) << "mode " << n;
  }
  EXPECT_EQ(got16, k.sizes);
  EXPECT_EQ(got32, k.sizes);
  EXPECT_EQ(n, 2 * k.sizes.size());

  // The current mode: the desktop, 32 bits, 60 Hz, and the record's header.
  std::memset(GPtr(dm), 0xAB, 156);
  EXPECT_EQ(U("EnumDisplaySettingsA", {0, Mingw("k_ENUM_CURRENT_SETTINGS"), dm}), 1u);
  EXPECT_EQ((Size{int(Rd32(dm + kW)), int(Rd32(dm + kH))}), k.desktop);
  EXPECT_EQ(Rd32(dm + kBits), 32u);
  EXPECT_EQ(Rd32(dm + MingwOff("DEVMODEA", "dmDisplayFrequency")), 60u);
  EXPECT_EQ(GStr(dm + MingwOff("DEVMODEA", "dmDeviceName")), "DEMO Display");
  EXPECT_EQ(Rd16(dm + MingwOff("DEVMODEA", "dmSpecVersion")), Mingw("k_DM_SPECVERSION"));
  EXPECT_EQ(Rd16(dm + MingwOff("DEVMODEA", "dmSize")), Mingw("size_DEVMODEA"));
  EXPECT_EQ(Rd32(dm + MingwOff("DEVMODEA", "dmFields")), AllFields() | Mingw("k_DM_DISPLAYFREQUENCY"));
  EXPECT_EQ(Rd32(dm + 44), 0u);  // zero-filled between the written fields
  EXPECT_EQ(U("EnumDisplaySettingsA", {0, Mingw("k_ENUM_REGISTRY_SETTINGS"), dm}), 1u);
  EXPECT_EQ(Screen(), k.desktop);
  std::vector<Size> hook;
  for (const ModeSize& s : DisplayModeSizes()) hook.push_back({s.width, s.height});
  EXPECT_EQ(hook, k.sizes);
  Size desktop;
  DesktopSize(&desktop.w, &desktop.h);
  EXPECT_EQ(desktop, k.desktop);
}

INSTANTIATE_TEST_SUITE_P(
    Desktops, OfferedModes,
    testing::Values(OfferedCase{{2560, 1600},
                                {{640, 480},
                                 {800, 600},
                                 {1024, 768},
                                 {1152, 864},
                                 {1280, 720},
                                 {1280, 960},
                                 {1280, 1024},
                                 {1366, 768},
                                 {1600, 900},
                                 {1600, 1200},
                                 {1920, 1080},
                                 {1920, 1200},
                                 {2560, 1080},
                                 {2560, 1440},
                                 {2560, 1600}}},
                    OfferedCase{{800, 600}, {{640, 480}, {800, 600}, {1024, 768}}},
                    OfferedCase{{1000, 700}, {{640, 480}, {800, 600}, {1000, 700}, {1024, 768}}}),
    [](const testing::TestParamInfo<OfferedCase>& i) {
      return std::to_string(i.param.desktop.w) + "x" + std::to_string(i.param.desktop.h);
    });

// A high-density desktop as a Retina host reports it: 1440x900 points at
// density 2. The X server cannot report a density, so the desktop values
// that SDL's start gave are replaced.
TEST_F(DisplayTest, AHighDensityDesktopOffersItsPixelSizes) {
  StartX(1440, 900);
  EnsureSdlVideo();
  g_desktop_density = 2.0f;
  g_desktop_w = 2880;
  g_desktop_h = 1800;
  std::vector<Size> sizes;
  for (const ModeSize& s : DisplayModeSizes()) sizes.push_back({s.width, s.height});
  EXPECT_EQ(sizes, (std::vector<Size>{{640, 480},
                                      {800, 600},
                                      {1024, 768},
                                      {1152, 864},
                                      {1280, 720},
                                      {1280, 960},
                                      {1280, 1024},
                                      {1366, 768},
                                      {1600, 900},
                                      {1600, 1200},
                                      {1920, 1080},
                                      {1920, 1200},
                                      {2560, 1080},
                                      {2560, 1440},
                                      {2880, 1800}}));
  EXPECT_EQ(hle::Modes().size(), 2 * sizes.size());
  // Back to the desktop: its pixel size, which a window of that client size
  // covers; its host window is fitted into the 1440x900 points the server has.
  EXPECT_EQ(U("ChangeDisplaySettingsA", {0, 0}), 0u);
  EXPECT_EQ(Screen(), (Size{2880, 1800}));
  EXPECT_EQ(G("GetDeviceCaps", {0, Mingw("k_HORZRES")}), 2880u);
  Size points;
  WindowPoints(nullptr, 2880, 1800, &points.w, &points.h);
  EXPECT_EQ(points, (Size{1440, 900}));
  Size desktop;
  DesktopSize(&desktop.w, &desktop.h);
  EXPECT_EQ(desktop, (Size{2880, 1800}));
}

// ---- Display changes.

TEST_F(DisplayTest, ChangeDisplaySettingsSwitchesOnlyToOfferedModes) {
  StartX(1024, 768);
  const int32_t kOk = int32_t(Mingw("k_DISP_CHANGE_SUCCESSFUL")), kBadMode = int32_t(Mingw("k_DISP_CHANGE_BADMODE")),
                kBadParam = int32_t(Mingw("k_DISP_CHANGE_BADPARAM"));
  const uint32_t kTest = Mingw("k_CDS_TEST"), kFull = Mingw("k_CDS_FULLSCREEN"), kReg = Mingw("k_CDS_UPDATEREGISTRY");
  const uint32_t w_only = Mingw("k_DM_PELSWIDTH"), wh = w_only | Mingw("k_DM_PELSHEIGHT");
  const uint32_t primary = Str("\\\\.\\Display1"), second = Str("\\\\.\\DISPLAY2");
  struct Case {
    const char* what;
    bool ex;
    uint32_t device;
    uint32_t fields;
    int w, h, bits;
    uint32_t flags;
    int32_t result;
    Size after;
  };
  const Case cases[] = {
      {"test only", false, 0, AllFields(), 800, 600, 32, kTest, kOk, {1024, 768}},
      {"24 bits", false, 0, AllFields(), 800, 600, 24, 0, kBadMode, {1024, 768}},
      {"not offered", false, 0, AllFields(), 900, 600, 32, kFull, kBadMode, {1024, 768}},
      {"16 bits", false, 0, AllFields(), 800, 600, 16, kFull, kOk, {800, 600}},
      {"width only keeps the height", false, 0, w_only, 640, 0, 0, 0, kBadMode, {800, 600}},
      {"no bits means 32", false, 0, wh, 640, 480, 24, kReg, kOk, {640, 480}},
      {"null device is the primary display", true, 0, AllFields(), 1024, 768, 32, 0, kOk, {1024, 768}},
      {"named primary display", true, primary, AllFields(), 800, 600, 32, kFull, kOk, {800, 600}},
      {"another display", true, second, AllFields(), 640, 480, 32, 0, kBadParam, {800, 600}},
  };
  for (const Case& k : cases) {
    const uint32_t dm = DevMode(k.fields, k.w, k.h, k.bits);
    const uint32_t r = k.ex ? U("ChangeDisplaySettingsExA", {k.device, dm, 0, k.flags, 0})
                            : U("ChangeDisplaySettingsA", {dm, k.flags});
    EXPECT_EQ(int32_t(r), k.result) << k.what;
    EXPECT_EQ(Screen(), k.after) << k.what;
    EXPECT_EQ((Size{int(G("GetDeviceCaps", {0, Mingw("k_HORZRES")})), int(G("GetDeviceCaps", {0, Mingw("k_VERTRES")}))}),
              k.after)
        << k.what;
  }
  const uint32_t dm = Alloc(156);
  EXPECT_EQ(U("EnumDisplaySettingsA", {0, Mingw("k_ENUM_CURRENT_SETTINGS"), dm}), 1u);
  EXPECT_EQ(Rd32(dm + MingwOff("DEVMODEA", "dmPelsWidth")), 800u);
  // A null mode returns to the desktop.
  EXPECT_EQ(int32_t(U("ChangeDisplaySettingsA", {0, 0})), kOk);
  EXPECT_EQ(Screen(), (Size{1024, 768}));
}

TEST_F(DisplayTest, EnumDisplayDevicesDescribesOnePrimaryAdapter) {
  StartX(1024, 768);
  const uint32_t size = Mingw("size_DISPLAY_DEVICEA");
  const uint32_t dd = Alloc(size + 16);
  std::memset(GPtr(dd), 0xAB, size + 16);
  Wr32(dd, size);
  EXPECT_EQ(U("EnumDisplayDevicesA", {0, 0, dd, 0}), 1u);
  EXPECT_EQ(Rd32(dd), size);
  EXPECT_EQ(GStr(dd + MingwOff("DISPLAY_DEVICEA", "DeviceName")), "\\\\.\\DISPLAY1");
  EXPECT_EQ(GStr(dd + MingwOff("DISPLAY_DEVICEA", "DeviceString")), "x86talvo Display Adapter");
  EXPECT_EQ(Rd32(dd + MingwOff("DISPLAY_DEVICEA", "StateFlags")),
            Mingw("k_DISPLAY_DEVICE_ATTACHED_TO_DESKTOP") | Mingw("k_DISPLAY_DEVICE_PRIMARY_DEVICE"));
  EXPECT_EQ(Rd32(dd + size - 4), 0u);
  EXPECT_EQ(Rd32(dd + size), 0xABABABABu) << "wrote past the record";
  // A short record is filled only as far as its size; too short, not at all.
  std::memset(GPtr(dd), 0xAB, size + 16);
  Wr32(dd, 200);
  EXPECT_EQ(U("EnumDisplayDevicesA", {0, 0, dd, 0}), 1u);
  EXPECT_EQ(Rd8(dd + 199), 0u);
  EXPECT_EQ(Rd8(dd + 200), 0xABu);
  for (uint32_t cb : {0u, 167u}) {
    Wr32(dd, cb);
    Wr32(dd + 4, 0xABABABAB);
    EXPECT_EQ(U("EnumDisplayDevicesA", {0, 0, dd, 0}), 0u) << cb;
    EXPECT_EQ(Rd32(dd + 4), 0xABABABABu) << cb;
  }
  Wr32(dd, size);
  EXPECT_EQ(U("EnumDisplayDevicesA", {0, 1, dd, 0}), 0u);
  EXPECT_EQ(U("EnumDisplayDevicesA", {0, 0, 0, 0}), 0u);
}

// ---- Choice of the host mode for exclusive fullscreen (mode lists as SDL
// gives them, with pixel densities).

TEST(ExclusiveMode, SmallestHostModeCoveringTheScreenWidenedToTheDesktopAspect) {
  struct Case {
    const char* what;
    std::vector<HostMode> modes;
    int sw, sh, dw, dh;
    int chosen;
  };
  const std::vector<HostMode> wide = {{1680, 1050, 1}, {1280, 800, 1}, {800, 600, 1}, {768, 480, 1}, {1024, 640, 1}};
  const Case cases[] = {
      {"640x480 on 16:10 needs 768x480", wide, 640, 480, 1680, 1050, 3},
      {"767 wide is not enough", {{1680, 1050, 1}, {767, 480, 1}, {800, 500, 1}}, 640, 480, 1680, 1050, 2},
      {"1280x720 on 16:10 needs 1280x800", wide, 1280, 720, 1680, 1050, 1},
      {"nothing covers", wide, 1920, 1080, 1680, 1050, -1},
      {"no desktop mode", wide, 640, 480, 0, 0, -1},
      {"pixel density doubles a mode", {{1440, 900, 2}, {1280, 800, 2}, {720, 450, 2}}, 1024, 768, 1440, 900, 2},
      {"density not above 0 counts as 1", {{1440, 900, 0}, {1280, 800, -1}}, 1024, 768, 1440, 900, 1},
      {"equal areas: the earlier mode", {{1600, 1000, 1}, {1000, 1600, 1}, {800, 2000, 1}}, 800, 500, 1600, 1000, 0},
      {"equal pixel areas across densities", {{1600, 1000, 1}, {800, 500, 2}}, 800, 500, 1600, 1000, 0},
  };
  for (const Case& k : cases) EXPECT_EQ(ChooseHostMode(k.modes, k.sw, k.sh, k.dw, k.dh), k.chosen) << k.what;
}

// ---- Host window sizes.

TEST_F(DisplayTest, HostWindowsShrinkToTheUsableAreaKeepingTheirAspect) {
  StartX(1920, 1080);
  EnsureSdlVideo();
  struct Case {
    Size client, points;
  };
  const Case cases[] = {{{4000, 3000}, {1440, 1080}}, {{0, 0}, {1, 1}}, {{640, 480}, {640, 480}},
                        {{3840, 1080}, {1920, 540}}, {{-5, 100}, {1, 100}}};
  for (const Case& k : cases) {
    Size got;
    WindowPoints(nullptr, k.client.w, k.client.h, &got.w, &got.h);
    EXPECT_EQ(got, k.points) << k.client;
  }
  // A pop-up asking for 4000x3000 gets that host window, as the X server sees it.
  Register("big");
  const uint32_t h = Create("big", kPopup, 0, 0, 4000, 3000);
  ASSERT_NE(h, 0u);
  SDL_SyncWindow(SdlWindowFor(h));
  const std::string geometry = test::CommandOutput("xwininfo -id " + std::to_string(XWindow(h)) +
                                                   " | grep -E 'Width|Height' | tr -d ' '");
  EXPECT_EQ(geometry, "Width:1440\nHeight:1080\n");
}

// ---- Fullscreen on a test screen (background runs).

TEST_F(DisplayTest, SimulatedFullscreenFollowsTheWindowThatCoversTheDisplay) {
  setenv("DEMO_BACKGROUND", "1", 1);
  setenv("DEMO_TEST_SCREEN", "800x500", 1);
  setenv("DEMO_FULLSCREEN", "desktop", 1);
  StartX(1280, 1024);
  int tw = 0, th = 0;
  ASSERT_TRUE(TestScreen(&tw, &th));
  EXPECT_EQ((Size{tw, th}), (Size{800, 500}));
  EXPECT_EQ(FullscreenPolicy(), 1);
  Register("game");
  const uint32_t h = Create("game", kPopup, 0, 0, 1280, 1024);
  SDL_Window* sdl = SdlWindowFor(h);
  auto host = [&] {
    SDL_SyncWindow(sdl);
    Size s;
    SDL_GetWindowSize(sdl, &s.w, &s.h);
    return s;
  };
  // Hidden, it does not cover the display; windowed, it is shrunk to the test screen.
  EXPECT_EQ(host(), (Size{625, 500}));
  testing::internal::CaptureStderr();
  U("ShowWindow", {h, 1});
  EXPECT_EQ(host(), (Size{800, 500}));
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "user32: window 10010 simulated fullscreen 800x500 for a 1280x1024 screen\n"),
            std::string::npos);

  // Moved off (0, 0): windowed at its game size fitted to the test screen.
  U("MoveWindow", {h, 1, 0, 1280, 1024, 1});
  EXPECT_EQ(host(), (Size{625, 500}));
  U("MoveWindow", {h, 0, 0, 1280, 1024, 1});
  EXPECT_EQ(host(), (Size{800, 500}));

  // The game switches to 640x480 and sizes its window to it: fullscreen for that screen.
  testing::internal::CaptureStderr();
  EXPECT_EQ(U("ChangeDisplaySettingsA", {DevMode(AllFields(), 640, 480, 32), 4}), 0u);
  U("MoveWindow", {h, 0, 0, 640, 480, 1});
  EXPECT_NE(testing::internal::GetCapturedStderr().find("simulated fullscreen 800x500 for a 640x480 screen"),
            std::string::npos);
  EXPECT_EQ(host(), (Size{800, 500}));

  // Ctrl+Cmd+F: windowed whatever the policy, then back.
  testing::internal::CaptureStderr();
  ToggleFullscreen();
  EXPECT_EQ(host(), (Size{640, 480}));
  EXPECT_EQ(FullscreenPolicy(), 0);
  ToggleFullscreen();
  EXPECT_EQ(host(), (Size{800, 500}));
  const std::string log = testing::internal::GetCapturedStderr();
  EXPECT_NE(log.find("user32: windowed (Ctrl+Cmd+F)\n"), std::string::npos);
  EXPECT_NE(log.find("user32: fullscreen (Ctrl+Cmd+F)\n"), std::string::npos);

  // An exclusive size from the launcher covers whatever the window's place.
  U("MoveWindow", {h, 50, 50, 300, 200, 1});
  EXPECT_EQ(host(), (Size{300, 200}));
  SetExclusiveMode(h, 1024, 768);
  int ew = 0, eh = 0;
  EXPECT_TRUE(ExclusiveSize(h, &ew, &eh));
  EXPECT_EQ((Size{ew, eh}), (Size{1024, 768}));
  EXPECT_EQ(host(), (Size{800, 500}));
  SetExclusiveMode(h, 0, 0);
  EXPECT_FALSE(ExclusiveSize(h, &ew, &eh));
  EXPECT_EQ(host(), (Size{300, 200}));

  // The launcher shows a second covering window without activating it.
  const uint32_t second = Create("game", kPopup, 0, 0, 640, 480);
  SDL_Window* sdl2 = SdlWindowFor(second);
  TakeMessages();
  ShowWindowNoActivate(second);
  EXPECT_EQ(U("IsWindowVisible", {second}), 1u);
  EXPECT_EQ(U("GetFocus", {}), h);
  EXPECT_TRUE(TakeMessages().empty());
  SDL_SyncWindow(sdl2);
  Size s2;
  SDL_GetWindowSize(sdl2, &s2.w, &s2.h);
  EXPECT_EQ(s2, (Size{800, 500}));
  EXPECT_FALSE(SDL_GetWindowFlags(sdl2) & SDL_WINDOW_HIDDEN);
  ShowWindowNoActivate(0x7770);  // unknown: nothing
}

// ---- Real fullscreen under a window manager.

class WindowManagerTest : public DisplayTest {
 public:
  void StartWm() {
    wm_ = fork();
    if (wm_ == 0) {
      execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
      _exit(127);
    }
    ASSERT_GT(wm_, 0);
    // openbox owns the WM selection once it manages the screen. One that
    // has exited ends the wait (each probe costs a process start, slow under
    // emulation).
    bool up = false;
    for (int i = 0; i < 2000 && !up; ++i) {
      int status = 0;
      if (waitpid(wm_, &status, WNOHANG) == wm_) {
        wm_ = -1;
        FAIL() << "openbox exited (status " << status << ")";
      }
      up = test::CommandOutput("xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null").find("window id") !=
           std::string::npos;
      if (!up) usleep(10000);
    }
    ASSERT_TRUE(up) << "openbox did not start";
    // Its check window comes before it answers map requests: a window mapped
    // in between stays unmapped, and SDL waits for it for ever.
    bool maps = false;
    for (int i = 0; i < 15 && !maps; ++i) maps = test::WmMapsWindows();
    ASSERT_TRUE(maps) << "openbox maps no window";
  }
  void TearDown() override {
    if (wm_ > 0) {
      kill(wm_, SIGTERM);
      waitpid(wm_, nullptr, 0);
    }
    DisplayRig::TearDown();
  }
  static bool WmFullscreen(uint32_t hwnd) {
    return test::CommandOutput("xprop -id " + std::to_string(XWindow(hwnd)) + " _NET_WM_STATE")
               .find("_NET_WM_STATE_FULLSCREEN") != std::string::npos;
  }

 private:
  pid_t wm_ = -1;
};

TEST_F(WindowManagerTest, DesktopFullscreenIsTheWindowManagersFullscreen) {
  setenv("DEMO_FULLSCREEN", "desktop", 1);
  StartX(1024, 768);
  StartWm();
  Register("game");
  // An overlapped window whose client area is the whole display.
  const uint32_t h = Create("game", kOverlapped, -4, -23, 1032, 795);
  SDL_Window* sdl = SdlWindowFor(h);
  U("ShowWindow", {h, 1});
  EXPECT_TRUE(PumpUntil([&] { return WmFullscreen(h) && (SDL_GetWindowFlags(sdl) & SDL_WINDOW_FULLSCREEN); }));
  // One pixel off the display's corner: the window manager makes it a window again.
  U("MoveWindow", {h, uint32_t(-3), uint32_t(-23), 1032, 795, 1});
  EXPECT_TRUE(PumpUntil([&] { return !WmFullscreen(h); }));
  U("MoveWindow", {h, uint32_t(-4), uint32_t(-23), 1032, 795, 1});
  EXPECT_TRUE(PumpUntil([&] { return WmFullscreen(h); }));
  ToggleFullscreen();
  EXPECT_TRUE(PumpUntil([&] { return !WmFullscreen(h); }));
}

TEST_F(WindowManagerTest, ExclusiveFullscreenTakesTheServersMode) {
  setenv("DEMO_FULLSCREEN", "exclusive", 1);
  StartX(1024, 768);
  StartWm();
  EXPECT_EQ(U("ChangeDisplaySettingsA", {DevMode(AllFields(), 640, 480, 32), 4}), 0u);
  Register("game");
  const uint32_t h = Create("game", kPopup, 0, 0, 640, 480);
  SDL_Window* sdl = SdlWindowFor(h);
  testing::internal::CaptureStderr();
  U("ShowWindow", {h, 1});
  // The X server offers one mode, its screen: the smallest that covers 640x480.
  EXPECT_NE(testing::internal::GetCapturedStderr().find(
                "user32: window 10010 fullscreen for a 640x480 screen, host mode 1024x768\n"),
            std::string::npos);
  const SDL_DisplayMode* mode = SDL_GetWindowFullscreenMode(sdl);
  ASSERT_NE(mode, nullptr);
  EXPECT_EQ((Size{mode->w, mode->h}), (Size{1024, 768}));
  EXPECT_TRUE(PumpUntil([&] { return WmFullscreen(h); }));
}

// A shown 320x240 overlapped window under openbox, and whether the host has
// it minimised.
class MinimiseTest : public WindowManagerTest {
 public:
  uint32_t ShowGameWindow() {
    StartX(1024, 768);
    StartWm();
    Register("game");
    const uint32_t h = Create("game", kOverlapped, 100, 100, 320, 240);
    sdl_ = SdlWindowFor(h);
    U("ShowWindow", {h, 1});
    SDL_SyncWindow(sdl_);
    return h;
  }
  bool minimised() const { return (SDL_GetWindowFlags(sdl_) & SDL_WINDOW_MINIMIZED) != 0; }

 private:
  SDL_Window* sdl_ = nullptr;
};

// A minimise and a restore the host made while the game was not pumping
// (the user left and came back) are told to the game as WM_SYSCOMMAND;
// DefWindowProcA carries them out (its documented SC_MINIMIZE "minimizes
// the window", SC_RESTORE "restores the window to its normal position and
// size") for the game only: asked of the host again, each came back as a
// new host event and the window went on minimising and restoring by
// itself.
TEST_F(MinimiseTest, TheHostsMinimiseAndRestoreAreNotAskedOfItAgain) {
  const uint32_t h = ShowGameWindow();
  const std::string xid = std::to_string(XWindow(h));
  test::CommandOutput("xdotool windowminimize " + xid);
  ASSERT_TRUE(PumpUntil([&] { return minimised(); }));
  test::CommandOutput("xdotool windowactivate " + xid);
  ASSERT_TRUE(PumpUntil([&] { return !minimised(); }));
  TakeMessages();

  // The game takes its messages: the two commands, then nothing more from
  // the host for a second.
  std::vector<uint32_t> commands;
  const uint32_t msg = Alloc(28);
  int quiet = 0;
  while (quiet < 100 && commands.size() <= 2) {
    if (U("PeekMessageA", {msg, 0, 0, 0, 1})) {
      if (Rd32(msg + 4) == Mingw("k_WM_SYSCOMMAND")) commands.push_back(Rd32(msg + 8));
      U("DispatchMessageA", {msg});
      quiet = 0;
    } else {
      SDL_Delay(10);
      ++quiet;
    }
  }
  EXPECT_EQ(commands, (std::vector<uint32_t>{Mingw("k_SC_MINIMIZE"), Mingw("k_SC_RESTORE")}));
  const std::vector<uint32_t> sent = TakeMessages();
  EXPECT_EQ(std::count(sent.begin(), sent.end(), Mingw("k_WM_SIZE")), 2);
  EXPECT_EQ(U("IsIconic", {h}), 0u);
  EXPECT_FALSE(minimised());
}

// The game's own minimise and restore still reach the host.
TEST_F(MinimiseTest, TheGamesOwnMinimiseAndRestoreReachTheHost) {
  const uint32_t h = ShowGameWindow();
  // A WM_SYSCOMMAND the game sends itself, and ShowWindow.
  U("SendMessageA", {h, Mingw("k_WM_SYSCOMMAND"), Mingw("k_SC_MINIMIZE"), 0});
  EXPECT_TRUE(PumpUntil([&] { return minimised(); }));
  U("ShowWindow", {h, Mingw("k_SW_RESTORE")});
  EXPECT_TRUE(PumpUntil([&] { return !minimised(); }));
  U("ShowWindow", {h, Mingw("k_SW_MINIMIZE")});
  EXPECT_TRUE(PumpUntil([&] { return minimised(); }));
}

// ---- X errors end nothing.

// The window manager destroys a window's frame while it enters or leaves
// full screen, and a window goes during its close: a request about either
// fails with BadWindow or BadDrawable. SDL's own requests may fail too
// (its mode switch on a desktop of several monitors, BadValue). None of
// them must end the game (Xlib's default handler ends the process): each
// is noted on standard error, the game goes on.
TEST_F(DisplayTest, XErrorsEndNothing) {
  StartX(640, 480);
  EnsureSdlVideo();
  const struct {
    const char* error;
    const char* note;
  } cases[] = {{"BadWindow", "x11: ignored an X error about a window that is gone \\(request 40,"},
               {"BadDrawable", "x11: ignored an X error about a window that is gone \\(request 14,"},
               {"BadAtom", "x11: ignored an X error: BadAtom .* \\(error 5, request 17\\.0,"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.error);
    EXPECT_EXIT(
        {
          test::FailingXRequest(c.error);
          test::FailingXRequest(c.error);
          std::exit(0);
        },
        testing::ExitedWithCode(0), c.note);
  }
}

// ---- Requests the emulation cannot honour end the run.

TEST_F(DisplayTest, UnsupportedDisplayRequestsEndTheRun) {
  StartX(1024, 768);
  EXPECT_EXIT(U("ChangeDisplaySettingsExA", {0, 0, 0x10010, 0, 0}), testing::ExitedWithCode(3),
              "ChangeDisplaySettingsExA: hwnd 00010010 / CDS_VIDEOPARAMETERS not supported");
  EXPECT_EXIT(U("ChangeDisplaySettingsExA", {0, 0, 0, 0x20, 0}), testing::ExitedWithCode(3),
              "CDS_VIDEOPARAMETERS not supported");
  EXPECT_EXIT(U("EnumDisplayDevicesA", {Str("\\\\.\\DISPLAY1"), 0, Alloc(424), 0}), testing::ExitedWithCode(3),
              "EnumDisplayDevicesA\\(\"\\\\\\\\.\\\\DISPLAY1\"\\): monitor enumeration is not implemented");
  setenv("DEMO_FULLSCREEN", "sometimes", 1);
  EXPECT_EXIT(FullscreenPolicy(), testing::ExitedWithCode(3), "FULLSCREEN=sometimes: expected window, desktop or exclusive");
}

}  // namespace
}  // namespace talvo
