// Single and double precision against this host's SSE unit: every result
// bit and every flag, under all four MXCSR rounding modes (exceptions
// masked, FTZ/DAZ clear). Round-to-odd is checked against the toward-zero
// result with its last bit set when SSE reports inexact.
//
// Known differences from SSE (the SoftFloat 8086 behaviour holds):
//   | case                      | SSE                    | ours                              |
//   | both operands NaN         | first operand, quieted | larger magnitude, quieted (x87    |
//   |                           |                        | rule); a quiet NaN beats a        |
//   |                           |                        | signalling one                    |
//   | denormal operand          | DE flag                | no such flag (ignored)            |
#include <gtest/gtest.h>
#include <immintrin.h>

#include <cstring>
#include <functional>
#include <vector>

#include "x87/softfloat/softfloat.h"
#include "x87/softfloat/tests/gen.h"

namespace {

using sftest::Rng;
using sftest::u128;

// Runs the same bit patterns through SSE instructions and through the f32, f64 and conversion
// functions, then compares result bits and flags. SseF32, SseF64 and SseConvert each load a
// control word, execute one instruction and store the flags in a single asm statement, then reload
// the value below so that neither mode nor flags leak into other code. CheckArith and the
// conversion test loop over four hardware modes plus round-to-odd, and the ties-away test builds
// its answer from several SSE steps. The soft side keeps its mode and sticky flags per thread, so
// loops clear the flags before each call and restore near_even at the end.
constexpr uint32_t kDefaultCsr = 0x1F80;

// The two encodings run in opposite directions: invalid is the lowest bit in MXCSR but the
// highest, 16, in SoftFloat, so the bits are mapped one by one.
unsigned MapFlags(uint32_t csr) {
  unsigned f = 0;
  if (csr & 0x01) f |= softfloat_flag_invalid;
  if (csr & 0x04) f |= softfloat_flag_infinite;
  if (csr & 0x08) f |= softfloat_flag_overflow;
  if (csr & 0x10) f |= softfloat_flag_underflow;
  if (csr & 0x20) f |= softfloat_flag_inexact;
  return f;
}

// The numeric values are added to the random seeds, so reordering the entries changes which
// operands each operation sees.
enum class Op { kAdd, kSub, kMul, kDiv, kSqrt };

// Expects locals named x, y, csr and out where it is used. x is both input and output because
// these instructions work in place on their destination. Keeping the control word load, the
// instruction and the flag store in one statement prevents the compiler from placing other
// floating-point work between them.
#define SSE_XX(insn)                                                                   \
  asm volatile("ldmxcsr %[c]\n\t" insn " %[y], %[x]\n\tstmxcsr %[o]\n\tldmxcsr %[d]" \
               : [x] "+x"(x), [o] "=m"(out)                                           \
               : [y] "x"(y), [c] "m"(csr), [d] "m"(kDefaultCsr))

// Results of 32 bits are zero-extended in bits, and flags are already in SoftFloat encoding.
struct HwResult {
  uint64_t bits;
  unsigned flags;
};

// Runs one scalar single instruction. The operands enter through integer moves, so signalling NaNs
// arrive with their bits unchanged.
HwResult SseF32(Op op, uint32_t a, uint32_t b, uint32_t rc) {
  __m128i x = _mm_cvtsi32_si128(int(a)), y = _mm_cvtsi32_si128(int(b));
  // The rounding control field sits at bit 13 of MXCSR, so rc 3, toward zero, gives 0x1F80 |
  // 0x6000 = 0x7F80.
  const uint32_t csr = kDefaultCsr | (rc << 13);
  uint32_t out;
  switch (op) {
    case Op::kAdd: SSE_XX("addss"); break;
    case Op::kSub: SSE_XX("subss"); break;
    case Op::kMul: SSE_XX("mulss"); break;
    case Op::kDiv: SSE_XX("divss"); break;
    // The macro takes its source operand from y, so the input is copied there; b has no part in a
    // square root.
    case Op::kSqrt: y = x; SSE_XX("sqrtss"); break;
  }
  // The cast to uint32_t keeps a result with its sign bit set from being sign-extended into the
  // upper half of bits.
  return {uint32_t(_mm_cvtsi128_si32(x)), MapFlags(out)};
}

// Does the same for doubles. Its signature is the one CheckArith calls, so it is passed there
// directly, while SseF32 needs a wrapper.
HwResult SseF64(Op op, uint64_t a, uint64_t b, uint32_t rc) {
  __m128i x = _mm_cvtsi64_si128(int64_t(a)), y = _mm_cvtsi64_si128(int64_t(b));
  const uint32_t csr = kDefaultCsr | (rc << 13);
  uint32_t out;
  switch (op) {
    case Op::kAdd: SSE_XX("addsd"); break;
    case Op::kSub: SSE_XX("subsd"); break;
    case Op::kMul: SSE_XX("mulsd"); break;
    case Op::kDiv: SSE_XX("divsd"); break;
    case Op::kSqrt: y = x; SSE_XX("sqrtsd"); break;
  }
  return {uint64_t(_mm_cvtsi128_si64(x)), MapFlags(out)};
}

// Conversions. kind: 0 f32->f64, 1 f64->f32, 2 f32->i32, 3 f32->i32 truncating,
// 4 f64->i32, 5 f64->i32 truncating, 6 i32->f64.
HwResult SseConvert(int kind, uint64_t a, uint32_t rc) {
  // x starts at zero because the scalar conversions replace only the low part of the destination
  // and the asm also reads it. For single inputs the instruction uses just the low 32 bits of y.
  __m128i x = _mm_setzero_si128(), y = _mm_cvtsi64_si128(int64_t(a));
  const uint32_t csr = kDefaultCsr | (rc << 13);
  uint32_t out;
  int32_t r = 0;
  uint32_t r32 = uint32_t(a);
// Variant for conversions whose result goes to a general register instead of an SSE register.
#define SSE_RX(insn)                                                                   \
  asm volatile("ldmxcsr %[c]\n\t" insn " %[y], %[r]\n\tstmxcsr %[o]\n\tldmxcsr %[d]" \
               : [r] "=r"(r), [o] "=m"(out)                                           \
               : [y] "x"(y), [c] "m"(csr), [d] "m"(kDefaultCsr))
  // The instructions for kinds 3 and 5 truncate whatever rc says; the other float-to-integer kinds
  // follow it. A NaN or out-of-range input gives 0x80000000 with invalid, the same convention as
  // the soft functions.
  switch (kind) {
    case 0: SSE_XX("cvtss2sd"); return {uint64_t(_mm_cvtsi128_si64(x)), MapFlags(out)};
    case 1: SSE_XX("cvtsd2ss"); return {uint32_t(_mm_cvtsi128_si32(x)), MapFlags(out)};
    case 2: SSE_RX("cvtss2si"); break;
    case 3: SSE_RX("cvttss2si"); break;
    case 4: SSE_RX("cvtsd2si"); break;
    case 5: SSE_RX("cvttsd2si"); break;
    default:
      asm volatile("ldmxcsr %[c]\n\tcvtsi2sdl %[s], %[x]\n\tstmxcsr %[o]\n\tldmxcsr %[d]"
                   : [x] "+x"(x), [o] "=m"(out)
                   : [s] "r"(r32), [c] "m"(csr), [d] "m"(kDefaultCsr));
      return {uint64_t(_mm_cvtsi128_si64(x)), MapFlags(out)};
  }
#undef SSE_RX
  // Zero-extends the integer, so -1 is stored as 0x00000000FFFFFFFF, which is also how the soft
  // wrappers in the conversion table return it.
  return {uint32_t(r), MapFlags(out)};
}

// Holds the exponent and fraction widths, so the NaN rules and the arithmetic loop can be written
// once for both formats.
struct Fmt {
  int ebits, fbits;
  bool IsNaN(uint64_t v) const {
    const uint64_t all = (uint64_t(1) << ebits) - 1;
    return ((v >> fbits) & all) == all && (v & ((uint64_t(1) << fbits) - 1));
  }
  // Sets the top fraction bit, which marks a quiet NaN, and keeps the payload: single 0x7F800001
  // becomes 0x7FC00001.
  uint64_t Quiet(uint64_t v) const { return v | (uint64_t(1) << (fbits - 1)); }
  uint64_t Mag(uint64_t v) const { return v & ((uint64_t(1) << (ebits + fbits)) - 1); }
};
constexpr Fmt kF32{8, 23}, kF64{11, 52};

// The 8086 choice between two NaNs (see the table above).
uint64_t LargerNaN(const Fmt& f, uint64_t a, uint64_t b) {
  // Both arguments must be NaNs. sa and sb are true for a signalling one, whose top fraction bit
  // is clear.
  const bool sa = !(a & (uint64_t(1) << (f.fbits - 1))), sb = !(b & (uint64_t(1) << (f.fbits - 1)));
  if (sa != sb) return f.Quiet(sa ? b : a);
  // Magnitude without the sign decides between two of the same kind: 0xFFC00009 beats 0x7FC00005
  // although it is negative.
  if (f.Mag(a) != f.Mag(b)) return f.Quiet(f.Mag(a) > f.Mag(b) ? a : b);
  // The remaining pairs differ at most in sign, and the unsigned minimum is the one with the sign
  // bit clear: 0x7FC00005 is chosen over 0xFFC00005.
  return std::min(f.Quiet(a), f.Quiet(b));
}

struct Mismatch {
  std::vector<std::string> lines;
  uint64_t count = 0;
  void Add(const std::string& s) {
    // Text is kept for the first 8 mismatches, while the count goes on to cover all of them.
    if (++count <= 8) lines.push_back(s);
  }
  std::string Text() const {
    std::string t = std::to_string(count) + " mismatches";
    for (auto& l : lines) t += "\n  " + l;
    return t;
  }
};

using BinFn = std::function<uint64_t(uint64_t, uint64_t)>;

// Runs `n` operand pairs of one operation under every mode, odd included.
template <class Hw>
void CheckArith(const Fmt& f, Op op, const BinFn& soft, Hw hw, int n, uint64_t seed) {
  Rng r(seed);
  Mismatch bad;
  // Hex digits for the whole pattern including the sign: (8 + 23 + 1) / 4 = 8 for single and 16
  // for double.
  const int digits = (f.ebits + f.fbits + 1) / 4;
  for (int i = 0; i < n; ++i) {
    const uint64_t a = uint64_t(sftest::Ieee(r, f.ebits, f.fbits));
    const uint64_t b = (r.Next() & 1) ? uint64_t(sftest::IeeePartner(r, a, f.ebits, f.fbits))
                                      : uint64_t(sftest::Ieee(r, f.ebits, f.fbits));
    for (int m = 0; m < 5; ++m) {
      const bool odd = m == 4;
      // The fifth pass has no hardware mode of its own. It takes the toward-zero entry and
      // corrects the result two lines further on.
      const sftest::HwMode hm = odd ? sftest::kHwModes[3] : sftest::kHwModes[m];
      HwResult want = hw(op, a, b, hm.rc);
      if (odd && (want.flags & softfloat_flag_inexact)) want.bits |= 1;
      // Only the bits are replaced, since the hardware's flags already show invalid when either
      // NaN is signalling. Square root is excluded because b is not one of its operands.
      if (op != Op::kSqrt && f.IsNaN(a) && f.IsNaN(b)) want.bits = LargerNaN(f, a, b);
      softfloat_roundingMode = odd ? softfloat_round_odd : hm.mode;
      // Cleared for every call because the flags accumulate; a leftover inexact would otherwise
      // look like a fault in this one.
      softfloat_exceptionFlags = 0;
      const uint64_t got = soft(a, b);
      const unsigned gotFlags = softfloat_exceptionFlags;
      if (got != want.bits || gotFlags != want.flags)
        bad.Add(std::string(odd ? "odd" : hm.name) + " a=" + sftest::Hex(a, digits) +
                " b=" + sftest::Hex(b, digits) + " got " + sftest::Hex(got, digits) + " " +
                sftest::FlagNames(gotFlags) + " want " + sftest::Hex(want.bits, digits) + " " +
                sftest::FlagNames(want.flags));
    }
  }
  softfloat_roundingMode = softfloat_round_near_even;
  EXPECT_EQ(bad.count, 0u) << bad.Text();
}

// With five passes per pair this makes 1000000 comparisons for each operation and format. The
// ties-away test uses half as many pairs.
constexpr int kCases = 200000;

// Wraps the soft functions of one operation as functions on raw 64-bit patterns, so the same loop
// can drive both formats. The name labels failures in the test log.
struct ArithCase {
  const char* name;
  Op op;
  BinFn f32;
  BinFn f64;
};

const ArithCase kArith[] = {
    {"add", Op::kAdd, [](uint64_t a, uint64_t b) { return uint64_t(f32_add({uint32_t(a)}, {uint32_t(b)}).v); },
     [](uint64_t a, uint64_t b) { return f64_add({a}, {b}).v; }},
    {"sub", Op::kSub, [](uint64_t a, uint64_t b) { return uint64_t(f32_sub({uint32_t(a)}, {uint32_t(b)}).v); },
     [](uint64_t a, uint64_t b) { return f64_sub({a}, {b}).v; }},
    {"mul", Op::kMul, [](uint64_t a, uint64_t b) { return uint64_t(f32_mul({uint32_t(a)}, {uint32_t(b)}).v); },
     [](uint64_t a, uint64_t b) { return f64_mul({a}, {b}).v; }},
    {"div", Op::kDiv, [](uint64_t a, uint64_t b) { return uint64_t(f32_div({uint32_t(a)}, {uint32_t(b)}).v); },
     [](uint64_t a, uint64_t b) { return f64_div({a}, {b}).v; }},
    {"sqrt", Op::kSqrt, [](uint64_t a, uint64_t) { return uint64_t(f32_sqrt({uint32_t(a)}).v); },
     [](uint64_t a, uint64_t) { return f64_sqrt({a}).v; }},
};

// Ties-away (near_maxMag) has no SSE mode. Oracle: the operation in double
// precision rounded to odd (toward zero, last bit set when inexact), which
// keeps enough bits to round once more correctly; a tie is a value exactly
// halfway between its toward-zero and away-from-zero singles.
TEST(SseOracle, SingleNearMaxMagMatchesOddDoubleRounding) {
  for (const auto& c : kArith) {
    SCOPED_TRACE(c.name);
    Rng r(0x3A3A + int(c.op));
    Mismatch bad;
    for (int i = 0; i < kCases / 2; ++i) {
      const uint32_t a = uint32_t(sftest::Ieee(r, 8, 23));
      const uint32_t b = (r.Next() & 1) ? uint32_t(sftest::IeeePartner(r, a, 8, 23)) : uint32_t(sftest::Ieee(r, 8, 23));
      // NaN operands are skipped because this oracle concerns rounding only; the hardware
      // comparison below includes them.
      if (kF32.IsNaN(a) || kF32.IsNaN(b)) continue;
      float fa, fb;
      std::memcpy(&fa, &a, 4);
      std::memcpy(&fb, &b, 4);
      // Widening a single to double is exact, denormals included, so the double operation starts
      // from the true operand values.
      double da = fa, db = fb;
      uint64_t ua, ub;
      std::memcpy(&ua, &da, 8);
      std::memcpy(&ub, &db, 8);
      HwResult v = SseF64(c.op, ua, ub, 3);
      // The set last bit records that something was cut off, so a result slightly above a halfway
      // point cannot pass for an exact tie when it is rounded again.
      if (v.flags & softfloat_flag_inexact) v.bits |= 1;
      const bool neg = v.bits >> 63;
      // t is the single toward zero, u the one away from zero and n the nearest-even one. Away
      // from zero means downward, rc 1, for a negative value and upward, rc 2, for a positive one.
      const HwResult t = SseConvert(1, v.bits, 3), u = SseConvert(1, v.bits, neg ? 1 : 2), n = SseConvert(1, v.bits, 0);
      double dv, dt, du;
      float ft, fu;
      std::memcpy(&dv, &v.bits, 8);
      const uint32_t tb = uint32_t(t.bits), ubits = uint32_t(u.bits);
      std::memcpy(&ft, &tb, 4);
      std::memcpy(&fu, &ubits, 4);
      dt = ft;
      du = fu;
      // For 1 + 2^-24 the neighbours are 1 and 1 + 2^-23, each 2^-24 away, so the tie goes to u,
      // where nearest-even would choose 1. Equal t and u mean the value is exactly a single and
      // needs no decision.
      const bool tie = !kF64.IsNaN(v.bits) && t.bits != u.bits && (dv - dt) == (du - dv);
      HwResult want = tie ? u : n;
      // Division by zero, or invalid from the square root of a negative number, appears only in
      // the double step; converting the infinity or quiet NaN raises nothing more.
      want.flags |= v.flags;
      softfloat_roundingMode = softfloat_round_near_maxMag;
      softfloat_exceptionFlags = 0;
      const uint64_t got = c.f32(a, b);
      if (got != want.bits || softfloat_exceptionFlags != want.flags)
        bad.Add("a=" + sftest::Hex(a, 8) + " b=" + sftest::Hex(b, 8) + " got " + sftest::Hex(got, 8) + " " +
                sftest::FlagNames(softfloat_exceptionFlags) + " want " + sftest::Hex(want.bits, 8) + " " +
                sftest::FlagNames(want.flags));
    }
    softfloat_roundingMode = softfloat_round_near_even;
    EXPECT_EQ(bad.count, 0u) << bad.Text();
  }
}

TEST(SseOracle, SingleArithmeticMatchesHardware) {
  for (const auto& c : kArith) {
    SCOPED_TRACE(c.name);
    // The lambda adapts SseF32 to the 64-bit signature CheckArith calls; single patterns occupy
    // the low 32 bits, so the casts lose nothing.
    CheckArith(kF32, c.op, c.f32,
               [](Op op, uint64_t a, uint64_t b, uint32_t rc) { return SseF32(op, uint32_t(a), uint32_t(b), rc); },
               kCases, 0x5EED0000 + int(c.op));
  }
}

TEST(SseOracle, DoubleArithmeticMatchesHardware) {
  for (const auto& c : kArith) {
    SCOPED_TRACE(c.name);
    // The seed base differs from the single-precision one, so the two tests draw from separate
    // sequences.
    CheckArith(kF64, c.op, c.f64, SseF64, kCases, 0x5EED1000 + int(c.op));
  }
}

// Conversions between the formats and to/from int32, under every mode.
TEST(SseOracle, ConversionsMatchHardware) {
  // One row per soft conversion and its SseConvert kind. toInt selects the int32 operand bias and
  // the integer form of round-to-odd. The two format conversions ignore the mode and exact
  // arguments and take their mode from the thread-local variable.
  struct Conv {
    const char* name;
    int kind;
    Fmt in;
    bool toInt;
    std::function<uint64_t(uint64_t, uint_fast8_t, bool)> soft;
  };
  const Conv convs[] = {
      {"f32_to_f64", 0, kF32, false, [](uint64_t a, uint_fast8_t, bool) { return f32_to_f64({uint32_t(a)}).v; }},
      {"f64_to_f32", 1, kF64, false, [](uint64_t a, uint_fast8_t, bool) { return uint64_t(f64_to_f32({a}).v); }},
      {"f32_to_i32", 2, kF32, true,
       [](uint64_t a, uint_fast8_t m, bool x) { return uint64_t(uint32_t(f32_to_i32({uint32_t(a)}, m, x))); }},
      {"f32_to_i32 minMag", 3, kF32, true,
       [](uint64_t a, uint_fast8_t, bool x) {
         // The mode is fixed because the matching instruction always truncates; the same answer is
         // therefore expected in all four passes.
         return uint64_t(uint32_t(f32_to_i32({uint32_t(a)}, softfloat_round_minMag, x)));
       }},
      {"f64_to_i32", 4, kF64, true,
       [](uint64_t a, uint_fast8_t m, bool x) { return uint64_t(uint32_t(f64_to_i32({a}, m, x))); }},
      {"f64_to_i32 minMag", 5, kF64, true,
       [](uint64_t a, uint_fast8_t, bool x) {
         return uint64_t(uint32_t(f64_to_i32({a}, softfloat_round_minMag, x)));
       }},
  };
  for (const auto& c : convs) {
    SCOPED_TRACE(c.name);
    Rng r(0xC0417 + c.kind);
    Mismatch bad;
    for (int i = 0; i < kCases; ++i) {
      uint64_t a = uint64_t(sftest::Ieee(r, c.in.ebits, c.in.fbits));
      // Bias integer conversions toward the int32 range and its edges.
      if (c.toInt && (i & 1)) {
        const uint64_t bias = (uint64_t(1) << (c.in.ebits - 1)) - 1;
        // Exponents from -2 to 33 give magnitudes from 0.25 to just under 2^34, on both sides of
        // the int32 limit. The next line swaps only the exponent field and keeps sign and
        // fraction.
        const uint64_t e = bias - 2 + r.Below(36);
        a = (a & ~(((uint64_t(1) << c.in.ebits) - 1) << c.in.fbits)) | (e << c.in.fbits);
      }
      for (int m = 0; m < 5; ++m) {
        const bool odd = m == 4;
        // The truncating rows ignore the requested mode, so a round-to-odd expectation cannot
        // apply to them.
        if (odd && (c.kind == 3 || c.kind == 5)) continue;
        const sftest::HwMode hm = odd ? sftest::kHwModes[3] : sftest::kHwModes[m];
        HwResult want = SseConvert(c.kind, a, hm.rc);
        if (odd && (want.flags & softfloat_flag_inexact)) {
          if (!c.toInt) {
            want.bits |= 1;
          } else if (uint32_t(want.bits) == 0x80000000u) {  // -2^31 - frac: jamming leaves the range
            // Inexact together with this pattern means the input truncated to exactly -2^31, as an
            // out-of-range input reports invalid instead. Making the magnitude odd gives 2^31 + 1,
            // which does not fit.
            want = {0x80000000u, softfloat_flag_invalid};
          } else {
            const int32_t t = int32_t(want.bits);
            // The sign is taken from the operand because truncation can lose it: -0.75 gives t =
            // 0, yet round-to-odd must return -1. Working on the magnitude also turns -2.5 into -3
            // and not -1.
            const bool neg = (a >> (c.in.ebits + c.in.fbits)) & 1;
            const int32_t mag = (t < 0 ? -t : t) | 1;
            want.bits = uint32_t(neg ? -mag : mag);
          }
        }
        softfloat_roundingMode = odd ? softfloat_round_odd : hm.mode;
        softfloat_exceptionFlags = 0;
        // The mode is both stored in the thread-local variable and passed as an argument, since
        // format conversions read the first and integer conversions the second.
        const uint64_t got = c.soft(a, softfloat_roundingMode, true);
        const unsigned gotFlags = softfloat_exceptionFlags;
        if (got != want.bits || gotFlags != want.flags)
          bad.Add(std::string(odd ? "odd" : hm.name) + " a=" + sftest::Hex(a, 16) + " got " +
                  sftest::Hex(got, 16) + " " + sftest::FlagNames(gotFlags) + " want " +
                  sftest::Hex(want.bits, 16) + " " + sftest::FlagNames(want.flags));
      }
    }
    softfloat_roundingMode = softfloat_round_near_even;
    EXPECT_EQ(bad.count, 0u) << bad.Text();
  }
}

TEST(SseOracle, IntToDoubleIsExact) {
  Rng r(77);
  for (int i = 0; i < kCases; ++i) {
    // Odd rounds use the full 32 bits, and even rounds shift by 0 to 31 places so that small
    // integers are covered too.
    const uint32_t v = (i & 1) ? uint32_t(r.Next()) : uint32_t(uint32_t(r.Next()) >> r.Below(32));
    // A double has 53 significand bits, so every int32 is exact and a single rounding mode is
    // enough.
    const HwResult want = SseConvert(6, v, 0);
    softfloat_exceptionFlags = 0;
    ASSERT_EQ(i32_to_f64(int32_t(v)).v, want.bits) << v;
    ASSERT_EQ(softfloat_exceptionFlags, 0u);
  }
}

// exact=false must not raise inexact; invalid still shows.
TEST(SseOracle, IntConversionInexactOnlyWhenAsked) {
  softfloat_exceptionFlags = 0;
  // 1.5 lies midway between 1 and 2 and goes to the even 2. Neither this value nor -2.5 below is
  // an integer, so both would raise inexact if exact were true; one check of the sticky flags
  // covers the two calls.
  EXPECT_EQ(f32_to_i32({0x3FC00000}, softfloat_round_near_even, false), 2);  // 1.5
  EXPECT_EQ(f64_to_i32({0xC004000000000000}, softfloat_round_minMag, false), -2);  // -2.5
  EXPECT_EQ(softfloat_exceptionFlags, 0u);
  // 2^31 is one more than the largest int32, so the result is the INT32_MIN pattern and invalid is
  // the only flag expected.
  EXPECT_EQ(f64_to_i32({0x41E0000000000000}, softfloat_round_minMag, false), INT32_MIN);  // 2^31
  EXPECT_EQ(softfloat_exceptionFlags, softfloat_flag_invalid);
}

}  // namespace
