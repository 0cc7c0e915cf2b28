// The hang watchdog's decisions: the threshold a WATCHDOG_SECS setting gives
// and the verdict for given ages of the last pump and frame. (The reports
// themselves are checked on a lifted guest in fault_guest_test.cpp.)
#include <gtest/gtest.h>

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

}  // namespace
}  // namespace talvo
