// The hang watchdog's decisions: the threshold a WATCHDOG_SECS setting gives
// and the verdict for given ages of the last pump and frame. (The reports
// themselves are checked on a lifted guest in fault_guest_test.cpp.)
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "runtime/core/watchdog.h"

namespace talvo {
namespace {

TEST(RuntimeWatchdog, ThresholdFromTheSetting) {
  const struct {
    const char* setting;
    double secs;
  } cases[] = {{nullptr, 5.0}, {"1", 1.0}, {"2.5", 2.5}, {"0", 0.0}, {"-1", -1.0}, {"", 0.0}};
  for (const auto& c : cases) EXPECT_EQ(WatchdogThreshold(c.setting), c.secs) << (c.setting ? c.setting : "unset");
}

TEST(RuntimeWatchdog, VerdictForTheAgesOfPumpAndFrame) {
  const struct {
    double threshold, pump, frame;
    HangVerdict want;
  } cases[] = {
      {5, 3, 3, HangVerdict::kNone},      // under the threshold
      {1, 3, 0, HangVerdict::kNoPump},    // the main thread stopped pumping
      {1, 1, 0, HangVerdict::kNoPump},    // at the threshold
      {1, 0.5, 3, HangVerdict::kNoFrame}, // pumping, but no frames
      {1, 3, 3, HangVerdict::kNoPump},    // both: the pump is named
      {0, 100, 100, HangVerdict::kNone},  // 0 never reports
      {-1, 100, 100, HangVerdict::kNone},
  };
  for (const auto& c : cases)
    EXPECT_EQ(JudgeHang(c.threshold, c.pump, c.frame), c.want) << c.threshold << " " << c.pump << " " << c.frame;
}

// A game that makes threads all evening: each ended thread leaves the
// watchdog's list (which the hang dump walks, signalling each), so the list
// holds the running threads only.
TEST(RuntimeWatchdog, EndedThreadsLeaveTheList) {
  const size_t before = WatchdogThreadCount();
  for (int round = 0; round < 10; ++round) {
    std::vector<std::thread> threads;
    for (int i = 0; i < 50; ++i)
      threads.emplace_back([i] {
        RegisterGuestHostThread("guest", uint32_t(0x100 + 4 * i));
        if (i % 2) RegisterGuestHostThread("service", 0);
      });
    for (std::thread& t : threads) t.join();
    ASSERT_EQ(WatchdogThreadCount(), before) << "round " << round;
  }
  // One that still runs is listed until it ends.
  std::atomic<bool> registered{false}, go{false};
  std::thread running([&] {
    RegisterGuestHostThread("guest", 0x200);
    registered = true;
    while (!go) std::this_thread::yield();
  });
  while (!registered) std::this_thread::yield();
  EXPECT_EQ(WatchdogThreadCount(), before + 1);
  go = true;
  running.join();
  EXPECT_EQ(WatchdogThreadCount(), before);
}

}  // namespace
}  // namespace talvo
