// 80-bit extended precision against this host's x87 unit: FADD, FSUB, FMUL,
// FDIV and FSQRT under every precision control (24/53/64) and rounding
// control, FRNDINT, FISTP/FISTTP m64 and FSTP m32/m64 — every result bit and
// every exception flag (masked responses; DE has no SoftFloat flag and is
// ignored). Round-to-odd is checked against the toward-zero result with its
// last kept bit set when the x87 reports PE.
//
// With every exception masked the x87 raises UE only for a tiny result that
// is also inexact, and judges tininess after rounding, which is what SoftFloat
// does, so underflow is compared as is.
//
// Known differences from the x87 (the SoftFloat 8086 behaviour holds):
//   | case                 | x87     | ours                                   |
//   | denormal operand     | DE flag | no such flag (ignored when comparing)  |
// Nothing else: NaN choice (quiet over signalling, then the larger
// significand, then the positive sign), unnormals, pseudo-infinities and
// pseudo-NaNs (invalid, default NaN), pseudo-denormals (taken at their
// value), and tiny results at reduced precision all agree bit for bit.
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

unsigned MapFlags(uint16_t sw) {
  unsigned f = 0;
  if (sw & 0x01) f |= softfloat_flag_invalid;
  if (sw & 0x04) f |= softfloat_flag_infinite;
  if (sw & 0x08) f |= softfloat_flag_overflow;
  if (sw & 0x10) f |= softfloat_flag_underflow;
  if (sw & 0x20) f |= softfloat_flag_inexact;
  return f;
}

struct Pc {
  uint_fast8_t precision;  // extF80_roundingPrecision
  uint16_t bits;           // x87 PC field
  int keep;                // significand bits kept
};
constexpr Pc kPcs[] = {{32, 0, 24}, {64, 2, 53}, {80, 3, 64}};

uint16_t ControlWord(uint16_t pc, uint32_t rc) { return uint16_t(0x7F | (pc << 8) | (rc << 10)); }

enum class Op { kAdd, kSub, kMul, kDiv, kSqrt, kRound };

struct X87 {
  extFloat80_t r;
  unsigned flags;
};

X87 RunX87(Op op, extFloat80_t a, extFloat80_t b, uint16_t cw) {
  extFloat80_t r{};
  uint16_t sw = 0;
#define X87_BIN(insn)                                                                               \
  asm volatile("fninit\n\tfldcw %[cw]\n\tfldt %[b]\n\tfldt %[a]\n\t" insn                          \
               "\n\tfnstsw %[sw]\n\tfstpt %[r]\n\tfstp %%st(0)\n\tfninit"                           \
               : [r] "=m"(r), [sw] "=m"(sw)                                                          \
               : [a] "m"(a), [b] "m"(b), [cw] "m"(cw))
#define X87_UN(insn)                                                                                \
  asm volatile("fninit\n\tfldcw %[cw]\n\tfldt %[a]\n\t" insn "\n\tfnstsw %[sw]\n\tfstpt %[r]\n\tfninit" \
               : [r] "=m"(r), [sw] "=m"(sw)                                                          \
               : [a] "m"(a), [cw] "m"(cw))
  switch (op) {
    case Op::kAdd: X87_BIN("fadd %%st(1), %%st"); break;
    case Op::kSub: X87_BIN("fsub %%st(1), %%st"); break;
    case Op::kMul: X87_BIN("fmul %%st(1), %%st"); break;
    case Op::kDiv: X87_BIN("fdiv %%st(1), %%st"); break;
    case Op::kSqrt: X87_UN("fsqrt"); break;
    case Op::kRound: X87_UN("frndint"); break;
  }
#undef X87_BIN
#undef X87_UN
  return {r, MapFlags(sw)};
}

// Stores: kind 0 FISTP m64, 1 FISTTP m64, 2 FSTP m32, 3 FSTP m64.
struct Store {
  uint64_t v;
  unsigned flags;
};
Store RunStore(int kind, extFloat80_t a, uint16_t cw) {
  uint64_t v = 0;
  uint16_t sw = 0;
#define X87_ST(insn)                                                                \
  asm volatile("fninit\n\tfldcw %[cw]\n\tfldt %[a]\n\t" insn " %[v]\n\tfnstsw %[sw]\n\tfninit" \
               : [v] "=m"(v), [sw] "=m"(sw)                                          \
               : [a] "m"(a), [cw] "m"(cw))
  switch (kind) {
    case 0: X87_ST("fistpll"); break;
    case 1: X87_ST("fisttpll"); break;
    case 2: X87_ST("fstps"); break;
    default: X87_ST("fstpl"); break;
  }
#undef X87_ST
  return {v, MapFlags(sw)};
}

bool Same(extFloat80_t x, extFloat80_t y) { return x.signif == y.signif && x.signExp == y.signExp; }

std::string Str(extFloat80_t x) { return sftest::Hex(x.signExp, 4) + ":" + sftest::Hex(x.signif, 16); }

// Operands: IEEE-shaped with the explicit integer bit equal to "exponent is
// non-zero", except now and then flipped, which yields unnormals,
// pseudo-denormals, pseudo-infinities and pseudo-NaNs.
extFloat80_t FromIeee(Rng& r, u128 bits) {
  const uint16_t se = uint16_t(bits >> 63);
  uint64_t sig = uint64_t(bits) & 0x7FFFFFFFFFFFFFFF;
  bool integer = (se & 0x7FFF) != 0;
  if (r.Below(24) == 0) integer = !integer;
  if (integer) sig |= uint64_t(1) << 63;
  return extFloat80_t{sig, se};
}
extFloat80_t Gen(Rng& r) { return FromIeee(r, sftest::Ieee(r, 15, 63)); }
extFloat80_t Partner(Rng& r, extFloat80_t a) {
  const u128 bits = (u128(a.signExp) << 63) | (a.signif & 0x7FFFFFFFFFFFFFFF);
  return FromIeee(r, sftest::IeeePartner(r, bits, 15, 63));
}

struct Mismatch {
  std::vector<std::string> lines;
  uint64_t count = 0;
  void Add(const std::string& s) {
    if (++count <= 40) lines.push_back(s);
  }
  std::string Text() const {
    std::string t = std::to_string(count) + " mismatches";
    for (auto& l : lines) t += "\n  " + l;
    return t;
  }
};

void CheckOp(Op op, const std::function<extFloat80_t(extFloat80_t, extFloat80_t)>& soft, int n,
             uint64_t seed) {
  Rng r(seed);
  Mismatch bad;
  for (int i = 0; i < n; ++i) {
    extFloat80_t a = Gen(r);
    const extFloat80_t b = (r.Next() & 1) ? Partner(r, a) : Gen(r);
    if ((op == Op::kSqrt) && (r.Next() & 3)) a.signExp &= 0x7FFF;
    if (op == Op::kRound && (r.Next() & 1)) a.signExp = uint16_t((a.signExp & 0x8000) | (0x3FFD + r.Below(68)));
    for (const Pc& pc : kPcs) {
      for (int m = 0; m < 5; ++m) {
        const bool odd = m == 4;
        const sftest::HwMode hm = sftest::kHwModes[odd ? 3 : m];
        X87 want = RunX87(op, a, b, ControlWord(pc.bits, hm.rc));
        if (odd && (want.flags & softfloat_flag_inexact)) {
          if (op != Op::kRound) {
            want.r.signif |= uint64_t(1) << (64 - pc.keep);
          } else if (!want.r.signif) {  // |a| < 1 truncated to zero: odd gives +-1
            want.r = {uint64_t(1) << 63, uint16_t((want.r.signExp & 0x8000) | 0x3FFF)};
          } else {  // the units bit
            want.r.signif |= uint64_t(1) << (63 - ((want.r.signExp & 0x7FFF) - 0x3FFF));
          }
        }
        softfloat_roundingMode = odd ? softfloat_round_odd : hm.mode;
        extF80_roundingPrecision = pc.precision;
        softfloat_exceptionFlags = 0;
        const extFloat80_t got = soft(a, b);
        const unsigned gotFlags = softfloat_exceptionFlags;
        if (!Same(got, want.r) || gotFlags != want.flags)
          bad.Add(std::string(odd ? "odd" : hm.name) + "/pc" + std::to_string(pc.precision) + " a=" + Str(a) +
                  " b=" + Str(b) + " got " + Str(got) + " " + sftest::FlagNames(gotFlags) + " want " +
                  Str(want.r) + " " + sftest::FlagNames(want.flags));
      }
    }
  }
  softfloat_roundingMode = softfloat_round_near_even;
  extF80_roundingPrecision = 80;
  EXPECT_EQ(bad.count, 0u) << bad.Text();
}

constexpr int kCases = 60000;  // x 15 precision/mode pairs

// Every pair from a table of special and boundary operands, every op.
TEST(X87Oracle, SpecialOperandPairs) {
  const uint64_t kI = uint64_t(1) << 63;
  const extFloat80_t specials[] = {
      {0, 0}, {0, 0x8000},                                       // zeros
      {1, 0}, {0x7FFFFFFFFFFFFFFF, 0x8000}, {0x4000000000000000, 0},  // denormals
      {kI, 0}, {kI | 1, 0x8000}, {0xFFFFFFFFFFFFFFFF, 0},         // pseudo-denormals
      {kI, 1}, {kI, 0x8001}, {0xFFFFFFFFFFFFFFFF, 1},             // smallest normals
      {0xFFFFFFFFFFFFFFFF, 0x7FFE}, {kI, 0xFFFE},                 // largest
      {kI, 0x3FFF}, {0xC000000000000000, 0xBFFF}, {kI | 1, 0x3FFF},  // ordinary
      {0xFFFFFFFFFFFFFFFF, 0x3FFE}, {kI, 0x403E}, {0xB504F333F9DE6484, 0x3FFF},
      {kI, 0x7FFF}, {kI, 0xFFFF},                                 // infinities
      {0xC000000000000000, 0x7FFF}, {0xC000000000000001, 0xFFFF},  // quiet NaNs
      {0xFFFFFFFFFFFFFFFF, 0x7FFF}, {0xC000000000000001, 0x7FFF},
      {kI | 1, 0x7FFF}, {kI | 2, 0xFFFF}, {0xBFFFFFFFFFFFFFFF, 0x7FFF},  // signalling NaNs
      {kI | 1, 0xFFFF},
      {0, 0x3FFF}, {0x4000000000000000, 0x4000}, {1, 0x8001},     // unnormals
      {0, 0x7FFF}, {0, 0xFFFF},                                   // pseudo-infinities
      {0x4000000000000000, 0x7FFF}, {1, 0xFFFF},                  // pseudo-NaNs
  };
  struct OpCase {
    Op op;
    std::function<extFloat80_t(extFloat80_t, extFloat80_t)> f;
  };
  const OpCase ops[] = {
      {Op::kAdd, extF80_add},
      {Op::kSub, extF80_sub},
      {Op::kMul, extF80_mul},
      {Op::kDiv, extF80_div},
      {Op::kSqrt, [](extFloat80_t a, extFloat80_t) { return extF80_sqrt(a); }},
      {Op::kRound, [](extFloat80_t a, extFloat80_t) { return extF80_roundToInt(a, softfloat_roundingMode, true); }},
  };
  Mismatch bad;
  for (const auto& oc : ops)
    for (const auto& a : specials)
      for (const auto& b : specials)
        for (const Pc& pc : kPcs)
          for (const auto& hm : sftest::kHwModes) {
            X87 want = RunX87(oc.op, a, b, ControlWord(pc.bits, hm.rc));
            softfloat_roundingMode = hm.mode;
            extF80_roundingPrecision = pc.precision;
            softfloat_exceptionFlags = 0;
            const extFloat80_t got = oc.f(a, b);
            const unsigned gotFlags = softfloat_exceptionFlags;
            if (!Same(got, want.r) || gotFlags != want.flags)
              bad.Add("op" + std::to_string(int(oc.op)) + " " + hm.name + "/pc" + std::to_string(pc.precision) +
                      " a=" + Str(a) + " b=" + Str(b) + " got " + Str(got) + " " + sftest::FlagNames(gotFlags) +
                      " want " + Str(want.r) + " " + sftest::FlagNames(want.flags));
          }
  softfloat_roundingMode = softfloat_round_near_even;
  extF80_roundingPrecision = 80;
  EXPECT_EQ(bad.count, 0u) << bad.Text();
}

TEST(X87Oracle, Add) { CheckOp(Op::kAdd, extF80_add, kCases, 0xADD); }
TEST(X87Oracle, Sub) { CheckOp(Op::kSub, extF80_sub, kCases, 0x5B); }
TEST(X87Oracle, Mul) { CheckOp(Op::kMul, extF80_mul, kCases, 0x3A1); }
TEST(X87Oracle, Div) { CheckOp(Op::kDiv, extF80_div, kCases, 0xD1F); }
TEST(X87Oracle, RoundToInt) {
  CheckOp(Op::kRound,
          [](extFloat80_t a, extFloat80_t) { return extF80_roundToInt(a, softfloat_roundingMode, true); },
          kCases, 0x1217);
}
TEST(X87Oracle, Sqrt) {
  CheckOp(Op::kSqrt, [](extFloat80_t a, extFloat80_t) { return extF80_sqrt(a); }, kCases, 0x5C);
}

}  // namespace

namespace {

// FISTP/FISTTP m64 and FSTP m32/m64 against the conversions, every mode
// (precision control must not matter, so all three are run).
void CheckStore(int kind, const std::function<uint64_t(extFloat80_t, uint_fast8_t)>& soft, uint64_t seed) {
  Rng r(seed);
  Mismatch bad;
  const bool toInt = kind < 2, truncating = kind == 1;
  for (int i = 0; i < kCases; ++i) {
    extFloat80_t a = Gen(r);
    if (toInt && (i & 1)) a.signExp = uint16_t((a.signExp & 0x8000) | (0x3FFD + r.Below(68)));
    if (!toInt && (i & 1)) {  // around the target format's range edges
      const int bias = kind == 2 ? 127 : 1023, fbits = kind == 2 ? 23 : 52;
      const int32_t edges[] = {1 - bias, bias, 1 - bias - fbits};
      a.signExp = uint16_t((a.signExp & 0x8000) | (0x3FFF + edges[r.Below(3)] + int(r.Below(5)) - 2));
    }
    for (const Pc& pc : kPcs) {
      for (int m = 0; m < 5; ++m) {
        const bool odd = m == 4;
        if (odd && truncating) continue;
        const sftest::HwMode hm = sftest::kHwModes[odd ? 3 : m];
        Store want = RunStore(kind, a, ControlWord(pc.bits, hm.rc));
        if (kind == 2) want.v &= 0xFFFFFFFF;
        if (odd && (want.flags & softfloat_flag_inexact)) {
          if (!toInt) {
            want.v |= 1;
          } else if (want.v == uint64_t(INT64_MIN)) {
            want = {uint64_t(INT64_MIN), softfloat_flag_invalid};
          } else {
            const int64_t t = int64_t(want.v);
            const uint64_t mag = uint64_t(t < 0 ? -t : t) | 1;
            want.v = (a.signExp & 0x8000) ? 0 - mag : mag;
          }
        }
        if (truncating) want.flags &= ~unsigned(softfloat_flag_inexact);  // asked with exact=false
        softfloat_roundingMode = odd ? softfloat_round_odd : hm.mode;
        extF80_roundingPrecision = pc.precision;
        softfloat_exceptionFlags = 0;
        const uint64_t got = soft(a, softfloat_roundingMode);
        const unsigned gotFlags = softfloat_exceptionFlags;
        if (got != want.v || gotFlags != want.flags)
          bad.Add(std::string(odd ? "odd" : hm.name) + "/pc" + std::to_string(pc.precision) + " a=" + Str(a) +
                  " got " + sftest::Hex(got, 16) + " " + sftest::FlagNames(gotFlags) + " want " +
                  sftest::Hex(want.v, 16) + " " + sftest::FlagNames(want.flags));
      }
    }
  }
  softfloat_roundingMode = softfloat_round_near_even;
  extF80_roundingPrecision = 80;
  EXPECT_EQ(bad.count, 0u) << bad.Text();
}

TEST(X87Oracle, ToI64) {
  CheckStore(0, [](extFloat80_t a, uint_fast8_t m) { return uint64_t(extF80_to_i64(a, m, true)); }, 0x164);
}
TEST(X87Oracle, ToI64Truncating) {
  CheckStore(1, [](extFloat80_t a, uint_fast8_t) { return uint64_t(extF80_to_i64_r_minMag(a, false)); }, 0x165);
}
TEST(X87Oracle, ToF32) {
  CheckStore(2, [](extFloat80_t a, uint_fast8_t) { return uint64_t(extF80_to_f32(a).v); }, 0xF32);
}
TEST(X87Oracle, ToF64) {
  CheckStore(3, [](extFloat80_t a, uint_fast8_t) { return extF80_to_f64(a).v; }, 0xF64);
}

}  // namespace
