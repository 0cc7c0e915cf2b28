// Frame-stall accounting driven directly on the main thread with a tiny
// threshold, so that every frame is reported: where scope time goes, the
// scope-stack limit, calls in progress at a frame's end, the import table's
// limit, and import categories.
#include "runtime/core/stall.h"

#include <cstdlib>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/core/process.h"
#include "runtime/platform/platform.h"

namespace talvo {
namespace {

class StallTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    if (stall::g_on) return;
    g_proc = new GuestProcess;
    g_proc->config.name = "sttest";
    setenv("STTEST_STALL", "0.001", 1);
    setenv("STTEST_STALL_SAMPLE_US", "0", 1);
    setenv("STTEST_STALL_MAX", "100000", 1);
    ::testing::internal::CaptureStderr();
    stall::Init(nullptr, nullptr);
    start_line = ::testing::internal::GetCapturedStderr();
  }
  void SetUp() override { Frame(); }  // a fresh frame
  static std::string Frame() {
    ::testing::internal::CaptureStderr();
    stall::FrameEnd();
    return ::testing::internal::GetCapturedStderr();
  }
  static void Spin(double ms) {
    const uint64_t end = platform::MonotonicNs() + uint64_t(ms * 1e6);
    while (platform::MonotonicNs() < end) {
    }
  }
  // The milliseconds after "<what> " in the line, -1 when absent.
  static double Ms(const std::string& line, const std::string& what) {
    std::smatch m;
    if (!std::regex_search(line, m, std::regex("[:,] " + what + " ([0-9]+\\.[0-9])"))) return -1;
    return std::stod(m[1]);
  }
  static std::string start_line;
};
std::string StallTest::start_line;

TEST_F(StallTest, StartsWithTheSettingsWarning) {
  EXPECT_EQ(start_line, "warning: stall: recording frames over 0.0 ms (sampler off, every 0 us)\n");
  EXPECT_TRUE(stall::g_on);
  EXPECT_TRUE(stall::t_main);
}

// The recorder's own time shows only when a loaded machine makes it count.
TEST_F(StallTest, HostOnlyFrame) {
  Spin(1);
  const std::string line = Frame();
  EXPECT_TRUE(std::regex_match(line, std::regex("warning: stall: frame [0-9]+ took [0-9.]+ ms at t=[0-9.]+ s "
                                                "\\[startup\\]: host [0-9]+\\.[0-9](, recorder [0-9]+\\.[0-9])? \\| imports:\n")))
      << line;
}

// Guest code called back from an import is charged to guest, not to the
// import; the import's longest call spans both.
TEST_F(StallTest, GuestCallbackInsideImport) {
  static const char kName[] = "ImpA";
  stall::EnterImportSlow(kName, stall::kOther, 0x401234);
  Spin(2);
  stall::EnterSlow(stall::kGuest);
  Spin(4);
  stall::LeaveSlow();
  stall::LeaveImportSlow();
  const std::string line = Frame();
  EXPECT_GE(Ms(line, "guest"), 4.0) << line;
  EXPECT_GE(Ms(line, "other"), 2.0) << line;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(line, m, std::regex(" \\| imports: ImpA ([0-9.]+) x1 \\(longest ([0-9.]+) from "
                                                    "00401234\\)")))
      << line;
  EXPECT_GE(std::stod(m[2]), std::stod(m[1]) + 4.0) << line;
}

// The 65th nested scope is refused: the category stays, and the next pop
// only undoes the refusal.
TEST_F(StallTest, FullScopeStackRefusesWithoutSwitching) {
  for (int i = 0; i < 64; ++i) stall::EnterSlow(stall::kFile);
  stall::EnterSlow(stall::kShader);
  Spin(2);
  stall::LeaveSlow();
  Spin(2);
  for (int i = 0; i < 64; ++i) stall::LeaveSlow();
  const std::string line = Frame();
  EXPECT_GE(Ms(line, "file"), 4.0) << line;
  EXPECT_NE(line.find(", shader 0.0 x1"), std::string::npos) << line;
  EXPECT_NE(line.find(" (0 ops, 0.0 KB)"), std::string::npos) << line;
}

TEST_F(StallTest, CallInProgressCountsAsLongestCall) {
  static const char kName[] = "ImpB";
  stall::EnterImportSlow(kName, stall::kWait, 0x402000);
  Spin(3);
  const std::string line = Frame();
  stall::LeaveImportSlow();
  EXPECT_GE(Ms(line, "wait"), 3.0) << line;
  std::smatch m;
  ASSERT_TRUE(std::regex_search(line, m, std::regex("ImpB ([0-9.]+) x1 \\(longest ([0-9.]+) from 00402000\\)")))
      << line;
  EXPECT_GE(std::stod(m[2]), 3.0);
}

TEST_F(StallTest, ImportsBeyondTheTableFoldIntoMoreImports) {
  static std::vector<std::string> names(800);
  for (size_t i = 0; i < names.size(); ++i) names[i] = "Fn" + std::to_string(i);
  static const char kCounted[] = "TlsGetValue";
  for (int i = 0; i < 3; ++i) stall::CountImportSlow(kCounted);
  for (size_t i = 0; i < names.size(); ++i) {
    stall::EnterImportSlow(names[i].c_str(), stall::kOther, 0);
    if (i == names.size() - 1) Spin(2);
    stall::LeaveImportSlow();
  }
  const std::string line = Frame();
  // The fold holds the spinning call, but a call the scheduler held up on a
  // loaded machine may outweigh it: look for the fold anywhere in the imports.
  EXPECT_TRUE(std::regex_search(line, std::regex(" \\| imports: [^|]*\\(more imports\\) [0-9.]+ x[0-9]+")))
      << line.substr(0, 300);
  EXPECT_EQ(line.find("Fn799"), std::string::npos);
  EXPECT_NE(line.find(" | untimed: TlsGetValue x3"), std::string::npos) << line.substr(0, 300);
}

TEST(StallCategory, ImportCategories) {
  struct Case {
    const char* dll;
    const char* name;
    stall::Cat cat;
  } cases[] = {
      {"kernel32.dll", "ReadFile", stall::kFile},         {"kernel32.dll", "GetTickCount", stall::kCountedOnly},
      {"kernel32.dll", "Sleep", stall::kWait},            {"kernel32.dll", "VirtualAlloc", stall::kOther},
      {"winmm.dll", "waveOutWrite", stall::kAudio},       {"winmm.dll", "timeSetEvent", stall::kOther},
      {"winmm.dll", "timeGetTime", stall::kCountedOnly},  {"user32.dll", "PeekMessageA", stall::kOther},
      {"user32.dll", "MsgWaitForMultipleObjects", stall::kWait}, {"d3d9.dll", "Direct3DCreate9", stall::kGfx},
      {"opengl32.dll", "glBegin", stall::kGfx},           {"dsound.dll", "DirectSoundCreate", stall::kAudio},
      {"mss32.dll", "_AIL_startup@0", stall::kAudio},     {"ole32.dll", "CoInitialize", stall::kOther},
  };
  for (const Case& c : cases) EXPECT_EQ(stall::ImportCategory(c.dll, c.name), c.cat) << c.dll << "!" << c.name;
}

}  // namespace
}  // namespace talvo
