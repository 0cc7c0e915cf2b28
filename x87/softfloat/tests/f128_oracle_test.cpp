// Quadruple precision and its conversions against the compiler's __float128
// (libgcc's software implementation, which follows the MXCSR rounding mode
// set by fesetround and reports flags through fenv), under all four modes.
// Round-to-odd is checked against the toward-zero result with its last bit
// set when FE_INEXACT was raised.
//
// Known differences from libgcc (the SoftFloat 8086 behaviour holds; it is
// also what the host x87 does, see the extended-precision oracle test):
//   | case                                  | libgcc           | ours             |
//   | two NaNs equal but for the sign       | the negative one | the positive one |
//   | narrowing to 80 bits with a result of | underflow flag   | underflow as the |
//   | the smallest normal magnitude         | unlike the x87   | x87 (not compared|
//   |                                       | (both ways)      | here)            |
#include <fenv.h>
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include "x87/softfloat/softfloat.h"
#include "x87/softfloat/tests/gen.h"

namespace {

using sftest::Rng;
using sftest::u128;

// Feeds random and hand-picked operands to the f128, f64 and extF80 functions and compares the
// outcome with an answer from __float128 or a fixed table. QOp, QFromX80, QToI32 and Narrow return
// that answer as a Hw, and the larger loops gather differences in a Mismatch asserted once at the
// end. Rounding mode and flags are thread-local state that outlives a test, so flags are cleared
// before a call that checks them and the mode goes back to near_even. The array below must keep
// the order of sftest::kHwModes, because one index selects from both; entry 3, toward zero, is the
// base for round-to-odd.
constexpr int kFeModes[] = {FE_TONEAREST, FE_DOWNWARD, FE_UPWARD, FE_TOWARDZERO};

// Translates fenv bits to SoftFloat bits so both sides can be compared with a plain equality. A
// raised bit without a branch here is dropped.
unsigned MapFlags(int fe) {
  unsigned f = 0;
  if (fe & FE_INVALID) f |= softfloat_flag_invalid;
  if (fe & FE_DIVBYZERO) f |= softfloat_flag_infinite;
  if (fe & FE_OVERFLOW) f |= softfloat_flag_overflow;
  if (fe & FE_UNDERFLOW) f |= softfloat_flag_underflow;
  if (fe & FE_INEXACT) f |= softfloat_flag_inexact;
  return f;
}

// Copies the bytes instead of casting, because a cast would convert the integer's numeric value
// rather than reinterpret its bit pattern.
__float128 Q(u128 v) {
  __float128 q;
  std::memcpy(&q, &v, 16);
  return q;
}
u128 Bits(__float128 q) {
  u128 v;
  std::memcpy(&v, &q, 16);
  return v;
}
// F and U convert between the integer pattern and the soft type, with v[0] as the low half. They
// must stay exact inverses, or a mismatch would come from the test itself.
float128_t F(u128 v) { return float128_t{{uint64_t(v), uint64_t(v >> 64)}}; }
u128 U(float128_t f) { return (u128(f.v[1]) << 64) | f.v[0]; }

enum class Op { kAdd, kSub, kMul, kDiv };

// Expected outcome of one operation. Results narrower than 128 bits sit in the low bits with zeros
// above, and flags already use the SoftFloat encoding.
struct Hw {
  u128 bits;
  unsigned flags;
};

// Performs one operation under the given fenv mode and returns its bits and flags. The volatile
// operands make the compiler do the arithmetic at run time, between setting the mode and reading
// the flags, instead of folding it under the default mode.
__attribute__((noinline)) Hw QOp(Op op, u128 a, u128 b, int fe) {
  volatile __float128 x = Q(a), y = Q(b);
  __float128 r = 0;
  fesetround(fe);
  feclearexcept(FE_ALL_EXCEPT);
  switch (op) {
    case Op::kAdd: r = x + y; break;
    case Op::kSub: r = x - y; break;
    case Op::kMul: r = x * y; break;
    case Op::kDiv: r = x / y; break;
  }
  // Flags are collected before anything else runs, so they describe this operation alone. The mode
  // then returns to nearest, which the rest of the program expects.
  const int raised = fetestexcept(FE_ALL_EXCEPT);
  fesetround(FE_TONEAREST);
  return {Bits(r), MapFlags(raised)};
}

// An all-ones exponent alone is infinity; only a non-zero fraction makes it a NaN. So 0x7FFF
// followed by zeros gives false, and the same pattern with bit 0 set gives true.
bool IsNaN(u128 v) {
  return ((v >> 112) & 0x7FFF) == 0x7FFF && (v & ((u128(1) << 112) - 1));
}

struct Mismatch {
  std::vector<std::string> lines;
  uint64_t count = 0;
  void Add(const std::string& s) {
    // Every mismatch is counted, but the text is kept for the first 60 only, so a broken function
    // does not flood the log: 1000 failures report the count 1000 and 60 lines.
    if (++count <= 60) lines.push_back(s);
  }
  std::string Text() const {
    std::string t = std::to_string(count) + " mismatches";
    for (auto& l : lines) t += "\n  " + l;
    return t;
  }
};

constexpr int kCases = 100000;

// Compares one soft operation with QOp on kCases operand pairs, five passes per pair: the four
// fenv modes, then round-to-odd. The fixed seed repeats the same operands on each run, so a
// reported failure can be reproduced.
void CheckOp(Op op, float128_t (*soft)(float128_t, float128_t), uint64_t seed) {
  Rng r(seed);
  Mismatch bad;
  for (int i = 0; i < kCases; ++i) {
    const u128 a = sftest::Ieee(r, 15, 112);
    // About half of the second operands are derived from the first, which reaches cancellation and
    // the overflow and underflow edges far more often than independent draws would.
    const u128 b = (r.Next() & 1) ? sftest::IeeePartner(r, a, 15, 112) : sftest::Ieee(r, 15, 112);
    if (IsNaN(a) && IsNaN(b)) continue;  // checked by the NaN table below
    for (int m = 0; m < 5; ++m) {
      const bool odd = m == 4;
      const sftest::HwMode hm = sftest::kHwModes[odd ? 3 : m];
      Hw want = QOp(op, a, b, kFeModes[odd ? 3 : m]);
      // Setting the last bit of the toward-zero result gives round-to-odd. A non-zero result that
      // truncated to zero becomes the smallest subnormal, and an overflow stays at the largest
      // finite value, whose last bit is already 1.
      if (odd && (want.flags & softfloat_flag_inexact)) want.bits |= 1;
      softfloat_roundingMode = odd ? softfloat_round_odd : hm.mode;
      // The soft flags are sticky, so without this reset a flag from an earlier pass would show up
      // in this one.
      softfloat_exceptionFlags = 0;
      const u128 got = U(soft(F(a), F(b)));
      const unsigned gotFlags = softfloat_exceptionFlags;
      if (got != want.bits || gotFlags != want.flags)
        bad.Add(std::string(odd ? "odd" : hm.name) + " a=" + sftest::Hex(a, 32) + " b=" + sftest::Hex(b, 32) +
                " got " + sftest::Hex(got, 32) + " " + sftest::FlagNames(gotFlags) + " want " +
                sftest::Hex(want.bits, 32) + " " + sftest::FlagNames(want.flags));
    }
  }
  // Later tests on this thread, NaNOperands among them, do not set the mode themselves and depend
  // on near_even being back.
  softfloat_roundingMode = softfloat_round_near_even;
  EXPECT_EQ(bad.count, 0u) << bad.Text();
}

// NaN operands: quieting, invalid for signalling NaNs, and which NaN wins.
TEST(F128Oracle, NaNOperands) {
  // kQ has the quiet bit, bit 111, set and is a NaN by itself. kS has it clear and is the infinity
  // pattern until a payload is added, which is why each entry below combines it with a non-zero
  // payload.
  const u128 kQ = u128(0x7FFF800000000000) << 64, kS = u128(0x7FFF000000000000) << 64;
  const u128 kSign = u128(1) << 127;
  const u128 nans[] = {kQ, kQ | 5, kQ | kSign | 5, kQ | 9, kS | 1, kS | 5, kS | kSign | 5, kS | 9,
                       kS | (u128(1) << 110), kQ | kSign | (u128(0x7FFF) << 96)};
  // The non-NaN partners are zero, 1.0, negative infinity and the smallest subnormal.
  const u128 others[] = {0, u128(0x3FFF) << 112, (u128(0x7FFF) << 112) | kSign, 1};
  const std::pair<Op, float128_t (*)(float128_t, float128_t)> ops[] = {
      {Op::kAdd, f128_add}, {Op::kSub, f128_sub}, {Op::kMul, f128_mul}, {Op::kDiv, f128_div}};
  // Ten NaNs against ten, plus each NaN with four other values in both orders, make 100 + 80 = 180
  // pairs. Having both orders shows whether a result wrongly depends on operand position.
  std::vector<std::pair<u128, u128>> pairs;
  for (u128 a : nans) {
    for (u128 b : nans) pairs.push_back({a, b});
    for (u128 o : others) {
      pairs.push_back({a, o});
      pairs.push_back({o, a});
    }
  }
  Mismatch bad;
  for (const auto& [op, soft] : ops)
    for (const auto& [a, b] : pairs) {
      Hw want = QOp(op, a, b, FE_TONEAREST);
      // The exclusive-or equals kSign only when the two differ in nothing but sign. The positive
      // one is then expected, and OR-ing kQ quiets it: kS|5 against kS|kSign|5 must give kQ|5. The
      // expected flags still come from libgcc.
      if (IsNaN(a) && IsNaN(b) && (a ^ b) == kSign) want.bits = (a & kSign ? b : a) | kQ;  // known difference
      softfloat_exceptionFlags = 0;
      const u128 got = U(soft(F(a), F(b)));
      if (got != want.bits || softfloat_exceptionFlags != want.flags)
        bad.Add("op" + std::to_string(int(op)) + " a=" + sftest::Hex(a, 32) + " b=" + sftest::Hex(b, 32) +
                " got " + sftest::Hex(got, 32) + " " + sftest::FlagNames(softfloat_exceptionFlags) + " want " +
                sftest::Hex(want.bits, 32) + " " + sftest::FlagNames(want.flags));
    }
  EXPECT_EQ(bad.count, 0u) << bad.Text();
}

// Each operation has its own seed and therefore its own operands. One run makes up to 100000 * 5 =
// 500000 comparisons, less the skipped NaN pairs.
TEST(F128Oracle, Add) { CheckOp(Op::kAdd, f128_add, 0x128A); }
TEST(F128Oracle, Sub) { CheckOp(Op::kSub, f128_sub, 0x128B); }
TEST(F128Oracle, Mul) { CheckOp(Op::kMul, f128_mul, 0x128C); }
TEST(F128Oracle, Div) { CheckOp(Op::kDiv, f128_div, 0x128D); }

}  // namespace

namespace {

// Widens an 80-bit value with the compiler's conversion. Only ten bytes are copied because the
// rest of the 16-byte long double is padding. No rounding mode is set, since a 64-bit significand
// fits in the 113 bits of a quad.
__attribute__((noinline)) Hw QFromX80(extFloat80_t a) {
  long double ld;
  std::memcpy(&ld, &a, 10);
  volatile long double x = ld;
  feclearexcept(FE_ALL_EXCEPT);
  const __float128 r = x;
  return {Bits(r), MapFlags(fetestexcept(FE_ALL_EXCEPT))};
}

// Exact for every canonical encoding, denormals included (they become
// float128 subnormals); NaNs keep their payload's top bits.
TEST(F128Oracle, FromExtended) {
  Rng r(0x80128);
  Mismatch bad;
  for (int i = 0; i < kCases; ++i) {
    const u128 bits = sftest::Ieee(r, 15, 63);
    // The generator packs 63 fraction bits with the exponent and sign directly above, so this
    // shift leaves the exponent in the low 15 bits and the sign in bit 15, as signExp wants.
    const uint16_t se = uint16_t(bits >> 63);
    uint64_t sig = uint64_t(bits) & 0x7FFFFFFFFFFFFFFF;
    // Adds the explicit integer bit for a non-zero exponent, which keeps the encoding canonical.
    // Exponent 0x3FFF with a zero fraction becomes 0x8000000000000000, the value 1.0; with
    // exponent 0 the bit stays clear and the value is a denormal or zero.
    if (se & 0x7FFF) sig |= uint64_t(1) << 63;
    const extFloat80_t a{sig, se};
    const Hw want = QFromX80(a);
    softfloat_exceptionFlags = 0;
    const u128 got = U(extF80_to_f128(a));
    if (got != want.bits || softfloat_exceptionFlags != want.flags)
      bad.Add("a=" + sftest::Hex(se, 4) + ":" + sftest::Hex(sig, 16) + " got " + sftest::Hex(got, 32) + " " +
              sftest::FlagNames(softfloat_exceptionFlags) + " want " + sftest::Hex(want.bits, 32) + " " +
              sftest::FlagNames(want.flags));
  }
  EXPECT_EQ(bad.count, 0u) << bad.Text();
}

// Non-canonical encodings: pseudo-denormals by value, the rest invalid.
TEST(F128Oracle, FromExtendedNonCanonical) {
  // Exponent field 0 has the same scale as field 1, so a set integer bit there yields quad
  // exponent 1: the second row is -1.5 * 2^-16382, or 0x8001800000000000 in the high half. The
  // three invalid rows expect the negative default NaN whatever the input sign.
  const struct {
    extFloat80_t a;
    u128 want;
    unsigned flags;
  } cases[] = {
      {{0x8000000000000000, 0x0000}, u128(0x0001000000000000) << 64, 0},  // pseudo-denormal = 2^-16382
      {{0xC000000000000000, 0x8000}, u128(0x8001800000000000) << 64, 0},
      {{0x4000000000000000, 0x3FFF}, u128(0xFFFF800000000000) << 64, softfloat_flag_invalid},  // unnormal
      {{0x0000000000000000, 0x7FFF}, u128(0xFFFF800000000000) << 64, softfloat_flag_invalid},  // pseudo-inf
      {{0x4000000000000001, 0xFFFF}, u128(0xFFFF800000000000) << 64, softfloat_flag_invalid},  // pseudo-NaN
  };
  for (const auto& c : cases) {
    softfloat_exceptionFlags = 0;
    EXPECT_EQ(sftest::Hex(U(extF80_to_f128(c.a)), 32), sftest::Hex(c.want, 32));
    EXPECT_EQ(softfloat_exceptionFlags, c.flags);
  }
}

TEST(F128Oracle, FromInt32) {
  Rng r(0x132);
  for (int i = 0; i < kCases; ++i) {
    // The random shift of 0 to 31 places spreads the values over all magnitudes; unshifted draws
    // would nearly always be close to the full 32 bits.
    const int32_t v = int32_t(uint32_t(r.Next()) >> r.Below(32));
    volatile int32_t x = (i & 1) ? -v : v;
    const __float128 q = x;
    softfloat_exceptionFlags = 0;
    ASSERT_EQ(sftest::Hex(U(i32_to_f128(x)), 32), sftest::Hex(Bits(q), 32)) << x;
    // A 32-bit integer fits in a quad significand, so the conversion is exact, no flag may appear
    // and a loop over the modes is unnecessary.
    ASSERT_EQ(softfloat_exceptionFlags, 0u);
  }
  // The value is -2^31, so the exponent field is 0x3FFF + 31 = 0x401E, and the sign bit turns it
  // into 0xC01E.
  EXPECT_EQ(sftest::Hex(U(i32_to_f128(INT32_MIN)), 32), sftest::Hex(u128(0xC01E000000000000) << 64, 32));
}

// Rounds through libgcc: (x + 2^112) - 2^112 in the wanted mode is x
// rounded to an integer.
__attribute__((noinline)) Hw QToI32(u128 a, int fe) {
  if (IsNaN(a) || ((a >> 112) & 0x7FFF) == 0x7FFF) return {uint32_t(INT32_MIN), softfloat_flag_invalid};
  volatile __float128 x = Q(a);
  fesetround(fe);
  __float128 t = x;
  // The constant is 2^112 with the sign of x. From there up to 2^113 neighbouring quads are
  // exactly 1 apart, so the addition itself must round x to an integer. With 2.5 in nearest mode
  // the sum becomes 2^112 + 2, and subtracting leaves 2.
  const __float128 c = (a >> 127) ? -__float128(5192296858534827628530496329220096.0) : __float128(5192296858534827628530496329220096.0);
  // From 2^112 upward a quad has no fraction bits left, so the value is already an integer and t
  // keeps it unchanged.
  if (((a >> 112) & 0x7FFF) < 0x3FFF + 112) {
    volatile __float128 s = x + c;
    t = s - c;
  }
  fesetround(FE_TONEAREST);
  // The range is tested after rounding, because the mode can decide it: 2147483647.5 rounds to
  // 2^31 and is invalid in nearest mode, but gives 2147483647 toward zero. Invalid is reported
  // without inexact.
  if (t < -2147483648.0 || t > 2147483647.0) return {uint32_t(INT32_MIN), softfloat_flag_invalid};
  return {uint32_t(int32_t(t)), t != x ? unsigned(softfloat_flag_inexact) : 0u};
}

TEST(F128Oracle, ToInt32) {
  Rng r(0x128132);
  Mismatch bad;
  for (int i = 0; i < kCases; ++i) {
    u128 a = sftest::Ieee(r, 15, 112);
    if (i & 1) {
      // Every second operand gets an exponent from -2 to 33, that is a magnitude from 0.25 to just
      // under 2^34. Random 15-bit exponents would seldom land near the int32 range.
      const u128 e = 0x3FFF - 2 + r.Below(36);
      a = (a & ~(u128(0x7FFF) << 112)) | (e << 112);
    }
    for (int m = 0; m < 5; ++m) {
      const bool odd = m == 4;
      const sftest::HwMode hm = sftest::kHwModes[odd ? 3 : m];
      Hw want = QToI32(a, kFeModes[odd ? 3 : m]);
      if (odd && (want.flags & softfloat_flag_inexact)) {
        const int32_t t = int32_t(uint32_t(want.bits));
        // The low bit is set on the magnitude, not on the two's complement value: -2.5 truncates
        // to -2 and must become -3, while -2 | 1 would be -1. The sign comes from the operand
        // because -0.5 truncates to 0, which has lost it. For -2^31 - 0.5 the magnitude becomes
        // 2^31 + 1, which no longer fits and is invalid.
        const int64_t mag = int64_t(t < 0 ? -int64_t(t) : t) | 1;
        const int64_t v = (a >> 127) ? -mag : mag;
        want = v < INT32_MIN ? Hw{uint32_t(INT32_MIN), softfloat_flag_invalid}
                             : Hw{uint32_t(int32_t(v)), softfloat_flag_inexact};
      }
      softfloat_exceptionFlags = 0;
      // This function takes its rounding mode as an argument, so the thread-local mode is left
      // alone here.
      const uint32_t got = uint32_t(f128_to_i32(F(a), odd ? softfloat_round_odd : hm.mode, true));
      if (got != uint32_t(want.bits) || softfloat_exceptionFlags != want.flags)
        bad.Add(std::string(odd ? "odd" : hm.name) + " a=" + sftest::Hex(a, 32) + " got " + sftest::Hex(got, 8) +
                " " + sftest::FlagNames(softfloat_exceptionFlags) + " want " + sftest::Hex(want.bits, 8) + " " +
                sftest::FlagNames(want.flags));
    }
  }
  EXPECT_EQ(bad.count, 0u) << bad.Text();
}

}  // namespace

namespace {

// Ties-away (near_maxMag) has no hardware mode. Oracle: the operation in
// __float128 rounded to odd (toward zero, last bit set when inexact), then
// rounded once more, which is then correct; a tie is a value exactly halfway
// between its toward-zero and away-from-zero neighbours.
template <class T>
__attribute__((noinline)) Hw Narrow(__float128 v, int fe) {
  volatile __float128 x = v;
  fesetround(fe);
  feclearexcept(FE_ALL_EXCEPT);
  const T r = T(x);
  const int raised = fetestexcept(FE_ALL_EXCEPT);
  fesetround(FE_TONEAREST);
  u128 bits = 0;
  // A long double has ten meaningful bytes out of 16. Copying the padding as well would put
  // arbitrary bits into values that are later compared.
  std::memcpy(&bits, &r, sizeof(T) == 16 ? 10 : sizeof(T));
  return {bits, MapFlags(raised)};
}

// Computes the ties-away result for T, double or long double. The odd-rounded quad is narrowed
// toward zero, away from zero and to nearest; the nearest result stands unless the quad lies
// exactly midway between the other two.
template <class T>
Hw MaxMagOracle(Op op, __float128 a, __float128 b) {
  Hw v = QOp(op, Bits(a), Bits(b), FE_TOWARDZERO);
  if (v.flags & softfloat_flag_inexact) v.bits |= 1;
  const bool neg = v.bits >> 127;
  const Hw t = Narrow<T>(Q(v.bits), FE_TOWARDZERO), u = Narrow<T>(Q(v.bits), neg ? FE_DOWNWARD : FE_UPWARD);
  Hw want = Narrow<T>(Q(v.bits), FE_TONEAREST);
  if (!IsNaN(v.bits) && t.bits != u.bits) {
    T tt, uu;
    std::memcpy(&tt, &t.bits, sizeof(T) == 16 ? 10 : sizeof(T));
    std::memcpy(&uu, &u.bits, sizeof(T) == 16 ? 10 : sizeof(T));
    // For double, 1 + 2^-53 lies 2^-53 from both 1 and 1 + 2^-52, so u replaces the even neighbour
    // 1. When u is infinite the two gaps differ and the nearest result is kept.
    if (Q(v.bits) - __float128(tt) == __float128(uu) - Q(v.bits)) want = u;
  }
  // Division by zero and invalid are raised by the quad operation only; narrowing the resulting
  // infinity or quiet NaN raises nothing, so the first step's flags must be merged in.
  want.flags |= v.flags;
  return want;
}

TEST(F128Oracle, DoubleNearMaxMagMatchesOddDoubleRounding) {
  const std::pair<Op, float64_t (*)(float64_t, float64_t)> ops[] = {
      {Op::kAdd, f64_add}, {Op::kSub, f64_sub}, {Op::kMul, f64_mul}, {Op::kDiv, f64_div}};
  for (const auto& [op, soft] : ops) {
    Rng r(0x6464 + int(op));
    Mismatch bad;
    for (int i = 0; i < kCases; ++i) {
      const uint64_t a = uint64_t(sftest::Ieee(r, 11, 52));
      const uint64_t b = (r.Next() & 1) ? uint64_t(sftest::IeeePartner(r, a, 11, 52)) : uint64_t(sftest::Ieee(r, 11, 52));
      double da, db;
      std::memcpy(&da, &a, 8);
      std::memcpy(&db, &b, 8);
      // Only a NaN differs from itself. NaN operands are left out because widening a signalling
      // one quiets it before QOp starts recording flags.
      if (da != da || db != db) continue;
      const Hw want = MaxMagOracle<double>(op, da, db);
      softfloat_roundingMode = softfloat_round_near_maxMag;
      softfloat_exceptionFlags = 0;
      const uint64_t got = soft({a}, {b}).v;
      if (got != uint64_t(want.bits) || softfloat_exceptionFlags != want.flags)
        bad.Add("op" + std::to_string(int(op)) + " a=" + sftest::Hex(a, 16) + " b=" + sftest::Hex(b, 16) + " got " +
                sftest::Hex(got, 16) + " " + sftest::FlagNames(softfloat_exceptionFlags) + " want " +
                sftest::Hex(want.bits, 16) + " " + sftest::FlagNames(want.flags));
    }
    softfloat_roundingMode = softfloat_round_near_even;
    EXPECT_EQ(bad.count, 0u) << bad.Text();
  }
}

// The same for the 80-bit operations at full precision.
TEST(F128Oracle, ExtendedNearMaxMagMatchesOddDoubleRounding) {
  const std::pair<Op, extFloat80_t (*)(extFloat80_t, extFloat80_t)> ops[] = {
      {Op::kAdd, extF80_add}, {Op::kSub, extF80_sub}, {Op::kMul, extF80_mul}, {Op::kDiv, extF80_div}};
  for (const auto& [op, soft] : ops) {
    Rng r(0x8080 + int(op));
    Mismatch bad;
    for (int i = 0; i < kCases; ++i) {
      // Splits the packed pattern into signExp and significand, adding the integer bit when the
      // exponent is non-zero.
      auto gen = [&](u128 bits) {
        const uint16_t se = uint16_t(bits >> 63);
        const uint64_t sig = (uint64_t(bits) & 0x7FFFFFFFFFFFFFFF) | (uint64_t((se & 0x7FFF) != 0) << 63);
        return extFloat80_t{sig, se};
      };
      // The packed form is kept beside the converted operand because IeeePartner works on the
      // packed layout, not on extFloat80_t.
      const u128 abits = sftest::Ieee(r, 15, 63);
      const extFloat80_t a = gen(abits);
      const extFloat80_t b = gen((r.Next() & 1) ? sftest::IeeePartner(r, abits, 15, 63) : sftest::Ieee(r, 15, 63));
      long double la, lb;
      std::memcpy(&la, &a, 10);
      std::memcpy(&lb, &b, 10);
      if (la != la || lb != lb) continue;
      Hw want = MaxMagOracle<long double>(op, __float128(la), __float128(lb));
      softfloat_roundingMode = softfloat_round_near_maxMag;
      // The oracle narrows to the full 64-bit significand, so the soft functions must not round to
      // 24 or 53 bits.
      extF80_roundingPrecision = 80;
      softfloat_exceptionFlags = 0;
      const extFloat80_t got = soft(a, b);
      // libgcc's narrowing to the 80-bit format misjudges tininess for
      // values that round to the smallest normal (it disagrees with the
      // host x87 both ways there); the x87 oracle test covers those.
      if ((want.bits & ((u128(0x7FFF) << 64) | ~uint64_t(0))) == ((u128(1) << 64) | (uint64_t(1) << 63)))
        want.flags = (want.flags & ~unsigned(softfloat_flag_underflow)) |
                     (softfloat_exceptionFlags & softfloat_flag_underflow);
      // Matches the layout of the ten bytes Narrow copies: significand in bits 0 to 63, sign and
      // exponent in bits 64 to 79.
      const u128 gotBits = (u128(got.signExp) << 64) | got.signif;
      if (gotBits != want.bits || softfloat_exceptionFlags != want.flags)
        bad.Add("op" + std::to_string(int(op)) + " a=" + sftest::Hex(a.signExp, 4) + ":" + sftest::Hex(a.signif, 16) +
                " b=" + sftest::Hex(b.signExp, 4) + ":" + sftest::Hex(b.signif, 16) + " got " + sftest::Hex(gotBits, 20) +
                " " + sftest::FlagNames(softfloat_exceptionFlags) + " want " + sftest::Hex(want.bits, 20) + " " +
                sftest::FlagNames(want.flags));
    }
    softfloat_roundingMode = softfloat_round_near_even;
    EXPECT_EQ(bad.count, 0u) << bad.Text();
  }
}

}  // namespace
