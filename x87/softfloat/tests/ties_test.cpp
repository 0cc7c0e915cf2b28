// Ties-away (near_maxMag) in the conversions and roundToInt, which no
// hardware mode provides: exact halfway cases against nearest-even.
#include <gtest/gtest.h>

#include <functional>

#include "x87/softfloat/softfloat.h"

namespace {

// The explicit integer bit of the 80-bit significand: with exponent 0x3FFF it encodes 1.0, with
// 0x3FFE it encodes 0.5.
constexpr uint64_t kI = uint64_t(1) << 63;

struct TieCase {
  const char* name;
  // Reads softfloat_roundingMode when called, not when the table is built, so one callable serves
  // both modes.
  std::function<uint64_t()> f;
  // Expected results widened to 64 bits: negative integers sign-extend, hence uint64_t(-3), and
  // the roundToInt cases hold only the significand, so sign and exponent go unchecked there.
  uint64_t maxMag, nearEven;
};

TEST(RoundingTies, AwayFromZeroOnlyOnExactHalves) {
  // Rows with equal expectations are controls: 2.4999998 lies below the half and gives 2 in both
  // modes, while 3.5 gives 4 in both because its even neighbour is also the one farther from zero.
  const TieCase cases[] = {
      {"f32_to_i32 2.5", [] { return uint64_t(f32_to_i32({0x40200000}, softfloat_roundingMode, true)); }, 3, 2},
      {"f32_to_i32 -2.5", [] { return uint64_t(f32_to_i32({0xC0200000}, softfloat_roundingMode, true)); },
       uint64_t(-3), uint64_t(-2)},
      {"f32_to_i32 2.4999998", [] { return uint64_t(f32_to_i32({0x401FFFFF}, softfloat_roundingMode, true)); }, 2, 2},
      {"f64_to_i32 -0.5", [] { return uint64_t(f64_to_i32({0xBFE0000000000000}, softfloat_roundingMode, true)); },
       uint64_t(-1), 0},
      {"f128_to_i32 3.5", [] { return uint64_t(f128_to_i32({{0, 0x4000C00000000000}}, softfloat_roundingMode, true)); },
       4, 4},
      {"f128_to_i32 4.5", [] { return uint64_t(f128_to_i32({{0, 0x4001200000000000}}, softfloat_roundingMode, true)); },
       5, 4},
      {"extF80_to_i64 -2.5", [] { return uint64_t(extF80_to_i64({0xA000000000000000, 0xC000}, softfloat_roundingMode, true)); },
       uint64_t(-3), uint64_t(-2)},
      {"extF80_roundToInt 0.5", [] { return extF80_roundToInt({kI, 0x3FFE}, softfloat_roundingMode, true).signif; }, kI, 0},
      {"extF80_roundToInt -6.5", [] { return extF80_roundToInt({0xD000000000000000, 0xC001}, softfloat_roundingMode, true).signif; },
       0xE000000000000000, 0xC000000000000000},
      {"f64_to_f32 1+2^-24", [] { return uint64_t(f64_to_f32({0x3FF0000010000000}).v); }, 0x3F800001, 0x3F800000},
      {"extF80_to_f64 1+2^-53", [] { return extF80_to_f64({kI | (uint64_t(1) << 10), 0x3FFF}).v; },
       0x3FF0000000000001, 0x3FF0000000000000},
      {"extF80_to_f32 subnormal half", [] { return uint64_t(extF80_to_f32({0xC000000000000000, 0x3FFF - 149}).v); },
       2, 2},  // 1.5 * 2^-149: ties to 2 ulps either way
      {"extF80_to_f32 2.5 * 2^-149", [] { return uint64_t(extF80_to_f32({0xA000000000000000, 0x3FFF - 148}).v); },
       3, 2},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    softfloat_roundingMode = softfloat_round_near_maxMag;
    // Flags are sticky, so without this reset an earlier row's inexact would satisfy the check
    // below.
    softfloat_exceptionFlags = 0;
    EXPECT_EQ(c.f(), c.maxMag);
    // No input in the table is representable in its target, so inexact must be raised even where
    // both modes agree.
    EXPECT_TRUE(softfloat_exceptionFlags & softfloat_flag_inexact);
    softfloat_roundingMode = softfloat_round_near_even;
    EXPECT_EQ(c.f(), c.nearEven);
  }
  // The loop already leaves the mode at nearest-even, so only the flags still need resetting for
  // later tests on this thread.
  softfloat_exceptionFlags = 0;
}

}  // namespace
