// Frame presentation: screenshots (read by Pillow), the hitch and frame-rate
// reports on a clock of the test's own, the graphics backend setting, and a
// graphics device on a real window of an X server of the test's own.
#include <SDL3/SDL.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "gfx/tests/gpu_harness.h"
#include "opengl/tests/recording_device.h"
#include "runtime/user32/present.h"
#include "runtime/user32/tests/user32_rig.h"
#include "runtime/user32/user32.h"

namespace talvo {
namespace {

namespace fs = std::filesystem;
using hle::FramePresenter;
using hle::PresentSettings;

// A BMP file as Pillow decodes it: width, height and 0xRRGGBB per pixel.
struct Decoded {
  int w = -1, h = -1;
  std::vector<uint32_t> px;
};

// Runs the script in a child process and parses its text output. When the process cannot be
// started, the size stays -1 by -1 and the pixel list stays empty, so a caller's comparison fails
// instead of passing by chance. The path stands in single quotes in the shell command, so it must
// not contain one.
Decoded ReadBmp(const std::string& path) {
  Decoded d;
  const std::string cmd = std::string(TALVO_PYTHON) + " " RUNTIME_TESTS_DIR "/bmp_pixels.py '" + path + "'";
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return d;
  std::string out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  // pclose returns the script's exit status. A failure is recorded against the test, but whatever
  // was printed is still parsed.
  EXPECT_EQ(pclose(p), 0) << cmd;
  std::istringstream in(out);
  in >> d.w >> d.h;
  std::string word;
  while (in >> word) d.px.push_back(uint32_t(std::stoul(word, nullptr, 16)));
  return d;
}

// The process id keeps test processes that run at the same time apart. The folder is emptied on
// each call, so a test can use one tag for several cases and still compare the complete file list.
std::string TempDir(const char* tag) {
  std::string t = ::testing::TempDir() + "present_" + tag + "_" + std::to_string(getpid());
  fs::remove_all(t);
  fs::create_directories(t);
  return t;
}

std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : fs::directory_iterator(dir)) names.push_back(e.path().filename().string());
  // A directory iterator gives names in no set order; sorting makes the result comparable with a
  // literal list.
  std::sort(names.begin(), names.end());
  return names;
}

// Each read-back fills the frame with the next colour of its list and
// records its place among the device's calls.
class ShotDevice : public gl::tests::RecordingDevice {
 public:
  // Must hold at least one colour; the last one is used again once the list runs out.
  std::vector<uint32_t> colors{0x102030};
  size_t reads = 0;
  void ReadBack(const gfx::Rect& r, void* dst, uint32_t pitch, gfx::Format f) override {
    Log("ReadBack %s %u %u", R(r).c_str(), pitch, f);
    // With three colours, reads 0, 1, 2 and 3 take entries 0, 1, 2 and 2.
    const uint32_t c = colors[std::min(reads++, colors.size() - 1)];
    // The pitch counts bytes, so the row is found on a byte pointer before the cast to pixels.
    // Rows and columns are those of the frame: dst stands for pixel (0, 0), not for the corner of
    // r.
    for (int y = r.top; y < r.bottom; ++y)
      for (int x = r.left; x < r.right; ++x)
        reinterpret_cast<uint32_t*>(static_cast<uint8_t*>(dst) + size_t(y) * pitch)[x] = c;
  }
};

TEST(PresentShots, PeriodicShotsFollowTheirEveryAndFromSettings) {
  struct Case {
    int every, from, frames;
    std::vector<std::string> files;
  };
  // With every 10 and from 25, frames 10 and 20 are passed over, 30, 40 and 50 are saved, and the
  // run of 55 ends before 60. With every 3 and from 7, only 9 is left of 3, 6 and 9. An interval
  // of zero or below turns periodic shots off.
  const Case cases[] = {
      {1, 0, 3, {"frame_00001.bmp", "frame_00002.bmp", "frame_00003.bmp"}},
      {10, 25, 55, {"frame_00030.bmp", "frame_00040.bmp", "frame_00050.bmp"}},
      {3, 7, 9, {"frame_00009.bmp"}},
      {0, 0, 5, {}},
      {-2, 0, 5, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(testing::Message() << "every " << c.every << " from " << c.from);
    const std::string dir = TempDir("periodic");
    FramePresenter p(PresentSettings{c.every, c.from, dir, 0, 0});
    ShotDevice d;
    for (int i = 0; i < c.frames; ++i) p.Present(d, 8, 6);
    EXPECT_EQ(p.frame(), c.frames);
    EXPECT_EQ(Files(dir), c.files);
    EXPECT_EQ(d.With("Present").size(), size_t(c.frames));
    // Frames without a shot must not read the device back at all.
    EXPECT_EQ(d.With("ReadBack").size(), c.files.size());
  }
}

TEST(PresentShots, AShotShowsTheFrameBeforeItIsPresented) {
  const std::string dir = TempDir("order");
  FramePresenter p(PresentSettings{2, 0, dir, 0, 0});
  ShotDevice d;
  // Colours go out in the order of reads, not of frames. Frame 1 reads nothing, so the first
  // colour marks the periodic shot of frame 2 and the second marks the requested one; the files
  // then prove which was taken first.
  d.colors = {0x0000FF, 0x00FF00, 0xABCDEF};
  p.Present(d, 5, 3);
  // Frame 2: the periodic shot first, then the requested one, both before
  // the present; the requested shot is announced with the frame number.
  p.RequestShot("menu");
  testing::internal::CaptureStderr();
  p.Present(d, 5, 3);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "warning: shot: menu (frame 2)\n");
  // The first Present is frame 1. A ReadBack entry lists the rectangle, the pitch of 20 bytes (5
  // pixels of 4 bytes) and the format.
  const std::vector<std::string> expected{"Present", "ReadBack 0 0 5 3 20 1", "ReadBack 0 0 5 3 20 1", "Present"};
  EXPECT_EQ(d.calls, expected);
  const Decoded periodic = ReadBmp(dir + "/frame_00002.bmp");
  const Decoded requested = ReadBmp(dir + "/menu.bmp");
  EXPECT_EQ(periodic.w, 5);
  EXPECT_EQ(periodic.h, 3);
  EXPECT_EQ(periodic.px, std::vector<uint32_t>(15, 0x0000FF));
  EXPECT_EQ(requested.px, std::vector<uint32_t>(15, 0x00FF00));
  // The request was taken once.
  d.calls.clear();
  // Frame 3 is no multiple of 2, so a read-back here could only come from a request that was kept.
  p.Present(d, 5, 3);
  EXPECT_EQ(d.With("ReadBack").size(), 0u);
  // A later request replaces a pending one.
  p.RequestShot("a");
  p.RequestShot("b");
  testing::internal::CaptureStderr();
  p.Present(d, 5, 3);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "warning: shot: b (frame 4)\n");
  // There is no a.bmp, because b took its place before frame 4 was presented. frame_00004.bmp is
  // the periodic shot of that same frame.
  EXPECT_EQ(Files(dir), (std::vector<std::string>{"b.bmp", "frame_00002.bmp", "frame_00004.bmp", "menu.bmp"}));
}

TEST(PresentShots, FrameNumbersPastFiveDigitsGetMoreDigits) {
  const std::string dir = TempDir("digits");
  // 99999 has just one multiple within the 100001 frames, so a single periodic file is expected.
  FramePresenter p(PresentSettings{99999, 0, dir, 0, 0});
  ShotDevice d;
  // The calls are not examined here, so 100000 frames of them are not recorded.
  d.record = false;
  for (int i = 0; i < 100000; ++i) p.Present(d, 2, 2);
  p.RequestShot("x");
  testing::internal::CaptureStderr();
  p.Present(d, 2, 2);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "warning: shot: x (frame 100001)\n");
  EXPECT_EQ(Files(dir), (std::vector<std::string>{"frame_99999.bmp", "x.bmp"}));
  // A second presenter counts from frame 1 again, whatever the first one reached.
  FramePresenter q(PresentSettings{100000, 0, dir, 0, 0});
  for (int i = 0; i < 100000; ++i) q.Present(d, 2, 2);
  EXPECT_TRUE(fs::exists(dir + "/frame_100000.bmp"));
}

TEST(PresentShots, AShotThatCannotBeWrittenWarnsAndTheFrameIsPresented) {
  // TempDir creates only the part before /missing, so opening a file in this folder fails.
  const std::string dir = TempDir("unwritable") + "/missing/folder";
  FramePresenter p(PresentSettings{1, 0, dir, 0, 0});
  ShotDevice d;
  p.RequestShot("s");
  testing::internal::CaptureStderr();
  p.Present(d, 4, 4);
  // Both failed saves are reported in the order of the shots, and the announcement of the request
  // still follows.
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "warning: shot: cannot save " + dir + "/frame_00001.bmp\nwarning: shot: cannot save " + dir +
                "/s.bmp\nwarning: shot: s (frame 1)\n");
  EXPECT_EQ(d.With("Present").size(), 1u);
  // The request was cleared all the same.
  testing::internal::CaptureStderr();
  p.Present(d, 4, 4);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "warning: shot: cannot save " + dir + "/frame_00002.bmp\n");
}

TEST(PresentShots, PathsLongerThanTheirBufferAreCut) {
  // A folder path of about 480 characters: the path of a 60-character name
  // keeps its first 511 characters, so the file loses the end of its name
  // and its extension.
  std::string dir = TempDir("long");
  while (dir.size() < 470) dir += "/" + std::string(std::min<size_t>(100, 470 - dir.size()), 'd');
  fs::create_directories(dir);
  // Two different letters make the place of the cut visible in the file name.
  const std::string name = std::string(30, 'a') + std::string(30, 'b');
  // One character goes to the slash. A folder path of 471 characters leaves 511 - 471 - 1 = 39, so
  // the file is named with 30 a's and 9 b's.
  const size_t keep = 511 - dir.size() - 1;
  // The cut has to fall inside the name, or the test would not show that its end is lost.
  ASSERT_LT(keep, name.size());
  FramePresenter p(PresentSettings{0, 0, dir, 0, 0});
  ShotDevice d;
  p.RequestShot(name);
  testing::internal::CaptureStderr();
  p.Present(d, 3, 2);
  // Only the path is cut; the announcement carries the whole name.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "warning: shot: " + name + " (frame 1)\n");
  EXPECT_EQ(Files(dir), std::vector<std::string>{name.substr(0, keep)});
  const Decoded bmp = ReadBmp(dir + "/" + name.substr(0, keep));
  EXPECT_EQ(bmp.px, std::vector<uint32_t>(6, 0x102030));
}

// A clock the test moves.
uint64_t g_now = 0;
// Nanoseconds. The report tests share g_now, so each sets it before making its presenter.
uint64_t TestClock() { return g_now; }

TEST(PresentReports, HitchesAreIntervalsStrictlyLongerThanTheThreshold) {
  g_now = 7'000'000'000;
  FramePresenter p(PresentSettings{0, 0, ".", 50, 0}, TestClock);
  gl::tests::RecordingDevice d;
  struct Step {
    uint64_t advance_ns;
    const char* report;
  };
  // An interval of exactly 50 ms is no hitch. The clock starts at 7 s, yet t counts from the first
  // frame: 50 + 50.1 = 100.1 ms prints as 0.10, and with 10 and 2500 more, 2610.1 ms prints as
  // 2.61.
  const Step steps[] = {
      {0, ""},  // the first frame's interval counts as 0
      {50'000'000, ""},
      {50'100'000, "warning: hitch: frame 3 took 50.1 ms (t=0.10 s)\n"},
      {10'000'000, ""},
      {2'500'000'000, "warning: hitch: frame 5 took 2500.0 ms (t=2.61 s)\n"},
  };
  for (const Step& s : steps) {
    g_now += s.advance_ns;
    // Capturing frame by frame ties each line to the frame that caused it.
    testing::internal::CaptureStderr();
    p.Present(d, 2, 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), s.report) << "frame " << p.frame();
  }
}

TEST(PresentReports, TheFrameRateReportCoversEachWindowFromItsFirstFrame) {
  g_now = 1'000'000'000;
  FramePresenter p(PresentSettings{0, 0, ".", 0, 1.0}, TestClock);
  gl::tests::RecordingDevice d;
  d.record = false;
  std::vector<std::pair<int, std::string>> reports;
  for (int f = 1; f <= 130; ++f) {
    testing::internal::CaptureStderr();
    p.Present(d, 2, 2);
    std::string out = testing::internal::GetCapturedStderr();
    if (!out.empty()) reports.emplace_back(f, out);
    // The clock moves after the present, so frame f is presented (f - 1) * 16 ms after the first.
    // Frame 63 is at 992 ms, still inside the one-second window.
    g_now += 16'000'000;
  }
  // 63 intervals of 16 ms reach 1.008 s at frame 64; the next window starts
  // there and closes 63 intervals later.
  const std::string line =
      " s (interval ms: min 16.000 p1 16.000 median 16.000 p99 16.000 max 16.000)\n";
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].first, 64);
  // 63 intervals in 1.008 s make 62.50 frames per second.
  EXPECT_EQ(reports[0].second, "warning: fps: 62.50 at t=1.0" + line);
  EXPECT_EQ(reports[1].first, 127);
  EXPECT_EQ(reports[1].second, "warning: fps: 62.50 at t=2.0" + line);
}

TEST(PresentReports, PercentilesOfOneAndOfAHundredIntervals) {
  {
    g_now = 5'000'000'000;
    // The window is shorter than the one interval, so the second frame already closes it: 1 /
    // 0.0125 s = 80.00.
    FramePresenter p(PresentSettings{0, 0, ".", 0, 0.001}, TestClock);
    gl::tests::RecordingDevice d;
    p.Present(d, 2, 2);
    g_now += 12'500'000;
    testing::internal::CaptureStderr();
    p.Present(d, 2, 2);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "warning: fps: 80.00 at t=0.0 s (interval ms: min 12.500 p1 12.500 median 12.500 p99 12.500 max "
              "12.500)\n");
  }
  {
    // Intervals of 1..100 ms in a scrambled order: 5.05 s in all.
    g_now = 5'000'000'000;
    // The window is as long as all the intervals together, so it closes on the last one, at 100 /
    // 5.05 = 19.80 frames per second.
    FramePresenter p(PresentSettings{0, 0, ".", 0, 5.05}, TestClock);
    gl::tests::RecordingDevice d;
    d.record = false;
    p.Present(d, 2, 2);
    std::string out;
    for (int i = 0; i < 100; ++i) {
      // 37 and 100 share no factor, so the remainder takes each value from 0 to 99 once. The first
      // intervals are 1, 38 and 75 ms, which makes the percentiles depend on sorting.
      g_now += uint64_t((i * 37) % 100 + 1) * 1'000'000;
      testing::internal::CaptureStderr();
      p.Present(d, 2, 2);
      out += testing::internal::GetCapturedStderr();
    }
    // p1 is the entry at index 1, the median at index 50, p99 at index 98.
    EXPECT_EQ(out,
              "warning: fps: 19.80 at t=5.0 s (interval ms: min 1.000 p1 2.000 median 51.000 p99 99.000 max "
              "100.000)\n");
  }
  // With a single interval every percentile must fall on index 0. In the sorted list of a hundred
  // above, index i holds i + 1 ms, hence 2, 51 and 99 ms in the report.
  EXPECT_EQ(hle::PercentileIndex(0.01, 1), 0u);
  EXPECT_EQ(hle::PercentileIndex(0.99, 1), 0u);
  EXPECT_EQ(hle::PercentileIndex(0.01, 100), 1u);
  EXPECT_EQ(hle::PercentileIndex(0.5, 100), 50u);
  EXPECT_EQ(hle::PercentileIndex(0.99, 100), 98u);
}

TEST(PresentReports, WithoutReportsNoClockIsRead) {
  // The clock itself fails the test when called; its return value only satisfies the signature.
  FramePresenter p(PresentSettings{}, [] () -> uint64_t { ADD_FAILURE() << "clock read"; return 1; });
  gl::tests::RecordingDevice d;
  for (int i = 0; i < 3; ++i) p.Present(d, 2, 2);
  EXPECT_EQ(d.calls, (std::vector<std::string>{"Present", "Present", "Present"}));
}

// ---- The backend setting and a device on a real window.

class PresentBackendDeathTest : public test::Win32Rig {
 public:
  static void SetUpTestSuite() {
    // In this style googletest starts the test program anew for each death test instead of only
    // forking, so a child does not inherit a setting that the parent has already read.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Init();
  }
};

TEST_F(PresentBackendDeathTest, GfxChoosesTheGpuDeviceOrEndsTheRun) {
  // Read once per process: each value is tried in a process of its own.
  const struct {
    const char* value;
    // A regular expression matched against standard error, hence the escaped brackets.
    const char* message;
  } fatal[] = {
      {"d3d9", "FATAL: graphics backend d3d9 is not in this build \\(no dxvk-native\\)"},
      {"vulkan", "FATAL: unknown graphics backend 'vulkan' \\(d3d9 or gpu\\)"},
      {"GPU", "FATAL: unknown graphics backend 'GPU' \\(d3d9 or gpu\\)"},
  };
  for (const auto& f : fatal) {
    setenv("DEMO_GFX", f.value, 1);
    EXPECT_EXIT(hle::GfxBackend(), testing::ExitedWithCode(3), f.message) << f.value;
  }
  for (const char* ok : {"gpu", ""}) {
    setenv("DEMO_GFX", ok, 1);
    // The exit code carries both results: 10 means backend 1 and no window flags. The empty value
    // must give the same as "gpu".
    EXPECT_EXIT(exit(int(hle::GfxBackend()) * 10 + int(hle::GfxWindowFlags() != 0)), testing::ExitedWithCode(10),
                "")
        << ok;
  }
  // The parent reads the setting for the first time here, after the children are done, and with
  // the variable absent.
  unsetenv("DEMO_GFX");
  EXPECT_EQ(hle::GfxBackend(), uint32_t(gfx::kBackendSdlGpu));
  // No Metal flag off Apple: such a window cannot be made there.
  EXPECT_EQ(hle::GfxWindowFlags(), 0u);
}

// A run in the foreground, so the device presents to its window.
class PresentDeviceTest : public test::User32Rig {
 public:
  static void SetUpTestSuite() { Start(1024, 768, false); }
  // A top-level pop-up window of w x h client pixels; no class brush, so
  // nothing draws on it with GDI.
  static uint32_t MakeWindow(int w, int h) {
    // A 32-bit WNDCLASSA of 40 bytes: the window procedure is at offset 4, the class name at 36.
    const uint32_t wc = Alloc(40);
    Wr32(wc + 4, GuestFunction(4, [](Ctx& c) {
           return U("DefWindowProcA", {GArg(c, 0), GArg(c, 1), GArg(c, 2), GArg(c, 3)});
         }));
    Wr32(wc + 36, Str("present"));
    EXPECT_NE(U("RegisterClassA", {wc}), 0u);
    // The style is WS_POPUP with WS_VISIBLE. A pop-up without a border has no frame, so the size
    // passed is also the client size.
    return U("CreateWindowExA",
             {0, Str("present"), Str("Talvo present"), 0x90000000, 0, 0, uint32_t(w), uint32_t(h), 0, 0, 0, 0});
  }
};

TEST_F(PresentDeviceTest, ScreenshotsHoldWhatTheDeviceReadsBack) {
  const std::string dir = TempDir("device");
  // hle::PresentFrame takes no settings argument, so the shots are set up through the environment,
  // ahead of the first present.
  setenv("DEMO_SHOT_EVERY", "2", 1);
  setenv("DEMO_SHOT_DIR", dir.c_str(), 1);
  const std::string log = ::testing::TempDir() + "present_validation_" + std::to_string(getpid()) + ".log";
  // Comes before the device is created, so that validation covers its whole life.
  gfx::tests::UseLavapipeWithValidation(log);
  const uint32_t hwnd = MakeWindow(96, 64);
  ASSERT_NE(hwnd, 0u);
  SDL_Window* sdl = SdlWindowFor(hwnd);
  ASSERT_NE(sdl, nullptr);
  std::unique_ptr<gfx::Device> device = hle::CreateGfxDevice(sdl);
  {
    // The window record is looked up under g_mu, and the block releases the lock before the device
    // is used.
    std::lock_guard lock(g_mu);
    EXPECT_TRUE(Win(hwnd)->device_presented);
  }
  constexpr int W = 96, H = 64;
  device->ResetSwapChain(W, H, false);
  device->SetViewport(gfx::Viewport{0, 0, W, H, 0, 1});
  // The pattern is made of clears alone: a full one, then four rectangles. Two 48x32 blocks lie in
  // opposite corners, and single pixels at (10, 40) and (95, 0) would show a shift of one pixel or
  // a flipped image.
  auto draw = [&](uint32_t background) {
    device->Clear(0, nullptr, 1, background, 1, 0);
    const gfx::Rect quads[] = {{0, 0, 48, 32}, {48, 32, 96, 64}, {10, 40, 11, 41}, {95, 0, 96, 1}};
    const uint32_t colors[] = {0xFFFF0000, 0xFF00FF00, 0xFFFFFFFF, 0xFF0000FF};
    for (int i = 0; i < 4; ++i) device->Clear(1, &quads[i], 1, colors[i], 1, 0);
  };
  auto read = [&] {
    std::vector<uint32_t> px(W * H);
    device->ReadBack(gfx::Rect{0, 0, W, H}, px.data(), W * 4, gfx::kFormatX8R8G8B8);
    // The top byte of this format carries no colour, and the decoded files have 24-bit values.
    for (uint32_t& v : px) v &= 0xFFFFFF;
    return px;
  };
  draw(0xFF203040);
  hle::PresentFrame(*device, W, H);  // frame 1: no shot
  // Another background than in frame 1, so a shot of the wrong frame would not match.
  draw(0xFF806040);
  // Read before the present, since the frame's contents cannot be relied on once it has been
  // handed to the window.
  const std::vector<uint32_t> second = read();
  hle::RequestShot("requested");
  testing::internal::CaptureStderr();
  hle::PresentFrame(*device, W, H);  // frame 2: both shots
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "warning: shot: requested (frame 2)\n");
  EXPECT_EQ(Files(dir), (std::vector<std::string>{"frame_00002.bmp", "requested.bmp"}));
  for (const char* f : {"/frame_00002.bmp", "/requested.bmp"}) {
    const Decoded bmp = ReadBmp(dir + f);
    EXPECT_EQ(bmp.w, W) << f;
    EXPECT_EQ(bmp.h, H) << f;
    EXPECT_EQ(bmp.px, second) << f;
  }
  // The pattern's corners, as drawn.
  EXPECT_EQ(second[0], 0xFF0000u);
  EXPECT_EQ(second[95], 0x0000FFu);
  // The rows have no padding, so pixel (x, y) is at y * W + x: here 40 * 96 + 10 = 3850.
  EXPECT_EQ(second[40 * W + 10], 0xFFFFFFu);
  EXPECT_EQ(second[63 * W + 95], 0x00FF00u);
  // The bottom left corner lies outside the four rectangles and keeps the background.
  EXPECT_EQ(second[63 * W + 0], 0x806040u);
  // The device goes first, so that messages from its teardown are in the log before it is read.
  device.reset();
  std::ifstream validation(log);
  std::string messages((std::istreambuf_iterator<char>(validation)), std::istreambuf_iterator<char>());
  EXPECT_EQ(messages, "");
}

}  // namespace
}  // namespace talvo
