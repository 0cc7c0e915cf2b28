// The working float128 addition and multiplication against SoftFloat's
// f128 operations, to nearest-even and to odd, bit for bit.
#include <gtest/gtest.h>

#include <random>

#include "x87/trans_q128.h"

namespace talvo::x87::trans::q128 {
namespace {

// Operands across the normal range, float128 subnormals and the exponents
// where sums cancel, products underflow and alignments shift everything out.
struct Gen {
  std::mt19937_64 g{128};
  uint64_t U() { return g(); }
  u128 Frac() {
    switch (U() % 5) {
      case 0: return 0;
      case 1: return kFracMask;
      case 2: return (u128(U()) << 64 | U()) & kFracMask & ~((u128(1) << (U() % 112)) - 1);
      default: return (u128(U()) << 64 | U()) & kFracMask;
    }
  }
  float128_t Near(float128_t other) {
    const int e0 = int(Bits(other) >> 112) & 0x7FFF;
    int e;
    switch (U() % 6) {
      case 0: e = int(U() % 0x7FFF); break;
      case 1: e = int(U() % 40); break;                            // subnormal and tiny
      default: e = e0 + int(U() % 240) - 120; break;
    }
    if (e < 0) e = 0;
    if (e > 0x7FFE) e = 0x7FFE;
    u128 f = Frac();
    if (U() % 4 == 0) f = (Bits(other) & kFracMask) + (U() % 5) - 2;  // cancellation
    if (e == 0 && f == 0) f = 1;
    return FromBits((u128(U() & 1) << 127) | (u128(e) << 112) | (f & kFracMask));
  }
};

TEST(TransQ128, AddSubMulMatchSoftFloatToNearestAndToOdd) {
  Gen gen;
  for (int i = 0; i < 300000; ++i) {
    const float128_t a = gen.Near(FromBits(u128(0x3FFF) << 112));
    const float128_t b = gen.Near(a);
    const bool odd = i & 1;
    softfloat_roundingMode = odd ? softfloat_round_odd : softfloat_round_near_even;
    const float128_t sum = f128_add(a, b), diff = f128_sub(a, b), prod = f128_mul(a, b);
    softfloat_roundingMode = softfloat_round_near_even;
    const float128_t s2 = Add(a, b, false, odd), d2 = Add(a, b, true, odd), p2 = Mul(a, b, odd);
    ASSERT_TRUE(Bits(sum) == Bits(s2) && Bits(diff) == Bits(d2) && Bits(prod) == Bits(p2))
        << std::hex << "a " << uint64_t(Bits(a) >> 64) << ":" << uint64_t(Bits(a)) << " b "
        << uint64_t(Bits(b) >> 64) << ":" << uint64_t(Bits(b)) << " odd " << odd;
  }
}

}  // namespace
}  // namespace talvo::x87::trans::q128
