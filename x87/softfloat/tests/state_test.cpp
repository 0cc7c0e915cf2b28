// The per-thread state: defaults, independence between threads, and the
// tininess switch.
#include <gtest/gtest.h>

#include <thread>

#include "x87/softfloat/softfloat.h"

namespace {

TEST(SoftFloatState, EachThreadStartsFromTheDefaults) {
  softfloat_roundingMode = softfloat_round_max;
  extF80_roundingPrecision = 32;
  softfloat_exceptionFlags = softfloat_flag_invalid;
  unsigned mode = 99, precision = 99, flags = 99, tininess = 99, sum = 0;
  std::thread([&] {
    mode = softfloat_roundingMode;
    precision = extF80_roundingPrecision;
    flags = softfloat_exceptionFlags;
    tininess = softfloat_detectTininess;
    // 1 + 2^-30 at 80-bit precision stays exact here, whatever the main
    // thread set.
    const extFloat80_t r = extF80_add({uint64_t(1) << 63, 0x3FFF}, {uint64_t(1) << 63, 0x3FFF - 30});
    sum = r.signif == ((uint64_t(1) << 63) | (uint64_t(1) << 33)) ? 1 : 0;
  }).join();
  EXPECT_EQ(mode, unsigned(softfloat_round_near_even));
  EXPECT_EQ(precision, 80u);
  EXPECT_EQ(flags, 0u);
  EXPECT_EQ(tininess, unsigned(softfloat_tininess_afterRounding));
  EXPECT_EQ(sum, 1u);
  EXPECT_EQ(softfloat_roundingMode, softfloat_round_max);  // this thread's own state is untouched
  EXPECT_EQ(softfloat_exceptionFlags, softfloat_flag_invalid);
  softfloat_roundingMode = softfloat_round_near_even;
  extF80_roundingPrecision = 80;
  softfloat_exceptionFlags = 0;
}

// 2^-126 (1 - 2^-46) rounds up to the smallest normal: tiny only when
// judged before rounding. Flags are sticky.
TEST(SoftFloatState, TininessBeforeOrAfterRounding) {
  const float32_t a{0x20000001};  // 2^-63 (1 + 2^-23)
  const float32_t b{0x1FFFFFFE};  // 2^-63 (1 - 2^-23)
  softfloat_exceptionFlags = softfloat_flag_infinite;
  EXPECT_EQ(f32_mul(a, b).v, 0x00800000u);
  EXPECT_EQ(softfloat_exceptionFlags, softfloat_flag_infinite | softfloat_flag_inexact);
  softfloat_detectTininess = softfloat_tininess_beforeRounding;
  softfloat_exceptionFlags = 0;
  EXPECT_EQ(f32_mul(a, b).v, 0x00800000u);
  EXPECT_EQ(softfloat_exceptionFlags, softfloat_flag_underflow | softfloat_flag_inexact);
  softfloat_detectTininess = softfloat_tininess_afterRounding;
  softfloat_exceptionFlags = 0;
}

}  // namespace
