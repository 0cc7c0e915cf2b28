// Compares and single-operand operations against the host x87 unit.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "x87/internal.h"
#include "x87/tests/host.h"
#include "x87/tests/util.h"

namespace talvo::x87 {
namespace {

using test::Hex;
using test::Same;

// Loads the same operands into a State and into the host's registers, runs one operation on each
// and lets a Differ compare the outcomes. Each operation gets a newly built State, so flags and
// register changes never carry over from the one before. A Differ counts mismatches over the whole
// loop, and the test expects zero at the end. Smaller tests with written results cover empty
// registers, the handling of C1, a full stack and the worked cases of the remainder, scale, root
// and rounding operations.
constexpr uint16_t kCC = kC0 | kC1 | kC2 | kC3;
constexpr F80 kOne{kJ, 0x3FFF};

// Runs `ours` on a state with ST(0) = a, ST(1) = b and compares ST(0), ST(1),
// the flags, the condition codes and the tag word with the host's result.
struct Differ {
  const char* what;
  int failures = 0;
  // Operations that leave C0, C2 and C3 undefined need a narrower mask, which the test sets before
  // its loop.
  uint16_t mask = 0x7F | kCC;

  // The operands a and b appear only in the message. check_st1 is for operations whose second
  // register is part of the result.
  void Check(uint16_t cw, F80 a, F80 b, const State& s, const host::Res& h, bool check_st1 = false) {
    State c = s;
    const bool ok = Same(St(c, 0), h.st0) && (!check_st1 || Same(St(c, 1), h.st1)) &&
                    (StatusWord(c) & mask) == (h.sw & mask);
    if (ok) return;
    if (++failures <= 12)
      ADD_FAILURE() << what << " cw " << std::hex << cw << " a " << Hex(a) << " b " << Hex(b) << ": ours "
                    << Hex(St(c, 0)) << " " << Hex(St(c, 1)) << " sw " << (StatusWord(c) & mask) << ", host "
                    << Hex(h.st0) << " " << Hex(h.st1) << " sw " << (h.sw & mask);
  }
};

// Two draws in three are finite, so that NaNs, infinities and unsupported encodings do not crowd
// out the numeric cases.
F80 Operand(host::Gen& g) { return g.Below(3) ? g.Finite() : g.Any(); }

TEST(X87Compare, RegisterComparesMatchTheHost) {
  host::Gen g(21);
  Differ fcom{"fcom"}, fucom{"fucom"}, ftst{"ftst"}, fxam{"fxam"}, fcomi{"fcomi"};
  for (int n = 0; n < 300000; ++n) {
    const F80 a = Operand(g);
    // A quarter of the pairs are equal and a quarter differ in sign alone, which random draws
    // would hardly ever give. Flipping 0x8000 turns 1 (0x3FFF) into -1 (0xBFFF), and makes +0 meet
    // -0, which compare as equal.
    const F80 b = g.Coin() ? g.Near(a, false) : (g.Coin() ? a : F80{a.sig, uint16_t(a.se ^ 0x8000)});
    State s = test::StateWith(0x037F, a, &b);
    CompareSt(s, 1, false);
    fcom.Check(0x037F, a, b, s, host::Fcom(0x037F, a, b));
    s = test::StateWith(0x037F, a, &b);
    // The last argument picks the unordered compare, which raises IE for signaling but not for
    // quiet NaNs; the ordered one raises it for both.
    CompareSt(s, 1, true);
    fucom.Check(0x037F, a, b, s, host::Fucom(0x037F, a, b));
    s = test::StateWith(0x037F, a, &b);
    // The qualifier is needed because a TEST body is a member of a class derived from
    // testing::Test, whose name would hide this function.
    x87::Test(s);
    ftst.Check(0x037F, a, b, s, host::Ftst(0x037F, a, b));
    s = test::StateWith(0x037F, a, &b);
    Examine(s);
    fxam.Check(0x037F, a, b, s, host::Fxam(0x037F, a, b));
    for (bool unordered : {false, true}) {
      s = test::StateWith(0x037F, a, &b);
      s.sw |= kC0 | kC3;  // left untouched
      const EFlags e = CompareStEFlags(s, 1, unordered);
      const host::Res h = unordered ? host::Fucomi(0x037F, a, b) : host::Fcomi(0x037F, a, b);
      // The condition codes are held to the preset C0 and C3, not to the host's word. The counter
      // stands after &&, so it moves only on a mismatch.
      if ((e.zf != h.zf || e.pf != h.pf || e.cf != h.cf || (s.sw & 0x7F) != (h.sw & 0x7F) ||
           (s.sw & kCC) != (kC0 | kC3)) &&
          ++fcomi.failures <= 10)
        ADD_FAILURE() << "fcomi " << unordered << " " << Hex(a) << " " << Hex(b) << ": " << e.zf << e.pf << e.cf
                      << " host " << int(h.zf) << int(h.pf) << int(h.cf);
    }
  }
  for (const Differ* d : {&fcom, &fucom, &ftst, &fxam, &fcomi}) EXPECT_EQ(d->failures, 0) << d->what;
}

TEST(X87Compare, MemoryComparesMatchTheHost) {
  host::Gen g(22);
  Differ m32{"fcom m32"}, m64{"fcom m64"}, i16{"ficom m16"}, i32{"ficom m32"};
  for (int n = 0; n < 200000; ++n) {
    const F80 a = Operand(g);
    uint64_t r = g.U64();
    // One r serves both widths: the double uses all 64 bits and the float the low 32. This mask
    // clears both exponent fields, for denormals and zeros, and the next one sets both, for
    // infinities and NaNs.
    if (g.Below(3) == 0) r &= 0x800FFFFF807FFFFFull;
    if (g.Below(5) == 0) r |= 0x7FF000007F800000ull;
    State s = test::StateWith(0x037F, a);
    CompareF32(s, uint32_t(r));
    m32.Check(0x037F, a, WidenF32(uint32_t(r)), s, host::FcomM32(0x037F, a, uint32_t(r)));
    s = test::StateWith(0x037F, a);
    CompareF64(s, r);
    m64.Check(0x037F, a, WidenF64(r), s, host::FcomM64(0x037F, a, r));
    const F80 ai = g.Coin() ? a : WidenInt(int16_t(r >> 20) + g.Below(3) - 1);
    s = test::StateWith(0x037F, ai);
    CompareI16(s, int16_t(r >> 20));
    i16.Check(0x037F, ai, WidenInt(int16_t(r >> 20)), s, host::FicomM16(0x037F, ai, int16_t(r >> 20)));
    s = test::StateWith(0x037F, a);
    CompareI32(s, int32_t(r));
    i32.Check(0x037F, a, WidenInt(int32_t(r)), s, host::FicomM32(0x037F, a, int32_t(r)));
  }
  for (const Differ* d : {&m32, &m64, &i16, &i32}) EXPECT_EQ(d->failures, 0) << d->what;
}

TEST(X87Compare, EmptyRegisters) {
  State s = test::StateWith(0x037F, kOne);
  // Set beforehand so that the exact comparison shows the stack underflow clearing it.
  s.sw |= kC1;
  CompareSt(s, 2, false);
  EXPECT_EQ(s.sw, kIE | kSF | kC0 | kC2 | kC3);
  s = test::StateWith(0x037F, kOne);
  s.sw |= kC0;
  const EFlags e = CompareStEFlags(s, 3, true);
  // All three flags set is the unordered outcome, the EFLAGS counterpart of C0, C2 and C3 above.
  EXPECT_TRUE(e.zf && e.pf && e.cf);
  EXPECT_EQ(s.sw, kIE | kSF | kC0) << "C0, C2 and C3 untouched";
  State t{};
  Init(t);
  // Writes the register directly and leaves its tag empty; a load would mark it full.
  t.r[0] = F80{0, 0x8000};
  Examine(t);
  EXPECT_EQ(t.sw, kC3 | kC0 | kC1) << "empty, with the sign left in the register";
}

// FCOMI and FUCOMI leave C1 as it was, as the AMD and Intel processors
// checked do (the form tests probe the processor that checks them); a stack
// underflow clears it, as every stack fault that is not an overflow does.
TEST(X87Compare, EFlagsComparesLeaveC1) {
  // Bit 62 is set, so this NaN is quiet. The ordered compare raises IE for it, yet that is no
  // stack fault, so C1 must stay as it was.
  const F80 kNaN{0xC000000000000000ull, 0x7FFF};
  struct Case {
    const char* what;
    F80 a, b;
    int i;  // the register compared with ST(0)
    bool c1_before, c1_after;
  } cases[] = {
      {"ordered, C1 set", kOne, F80{kJ, 0x4000}, 1, true, true},
      {"ordered, C1 clear", kOne, F80{kJ, 0x4000}, 1, false, false},
      {"equal, C1 set", kOne, kOne, 1, true, true},
      {"unordered (a NaN), C1 set", kOne, kNaN, 1, true, true},
      {"ST(3) empty, C1 set", kOne, kOne, 3, true, false},
  };
  for (const Case& c : cases) {
    for (bool unordered : {false, true}) {
      State s = test::StateWith(0x037F, c.a, &c.b);
      if (c.c1_before) s.sw |= kC1;
      CompareStEFlags(s, c.i, unordered);
      EXPECT_EQ((StatusWord(s) & kC1) != 0, c.c1_after) << c.what << (unordered ? ", fucomi" : ", fcomi");
    }
  }
}

// FCHS, FABS, FSQRT, FRNDINT and FSCALE under every control word.
TEST(X87Single, OperationsMatchTheHost) {
  host::Gen g(23);
  Differ chs{"fchs"}, abs{"fabs"}, sqrt{"fsqrt"}, rnd{"frndint"}, scale{"fscale"};
  // C0, C2 and C3 are undefined after these operations, so only the flags, SF and C1 can be held
  // to the host.
  chs.mask = abs.mask = sqrt.mask = rnd.mask = scale.mask = 0x7F | kC1;
  for (int n = 0; n < 300000; ++n) {
    const uint16_t cw = g.Cw();
    F80 a = Operand(g);
    // Puts the magnitude between 1 and 2^66, around the point where FRNDINT has work to do: from
    // 2^63 up, every value is already an integer.
    if (g.Below(4) == 0 && IsNormal(a)) a.se = uint16_t((a.se & 0x8000) | (0x3FFF + g.Below(66)));
    if (g.Below(4) == 0) {
      // Exactly a double, often a perfect square, over the whole double range.
      const uint64_t m = g.U64() >> (g.Coin() ? 11 : 38) | 1;
      const double d = std::ldexp(double(m), int(g.Below(1900)) - 950);
      // With a shift of 38, m has at most 26 bits and its square at most 52, so d * d is exact
      // unless it leaves the double range.
      const double v = g.Coin() ? d * d : d;
      uint64_t bits;
      std::memcpy(&bits, &v, 8);
      a = WidenF64(bits ^ (g.Below(8) == 0 ? 1ull << 63 : 0));
    }
    F80 b = Operand(g);
    switch (g.Below(4)) {
      case 0: b = WidenInt(int64_t(g.Below(200)) - 100); break;
      case 1: b = WidenInt(int64_t(g.Below(66000)) - 33000); break;
      // For a of 2 or more the biased exponent is taken off, which centres the result near
      // 2^-16383, just under the smallest normal. A field of 28672 means 2^12289, and scaling by
      // -28672 gives 2^-16383, so many results are denormal or underflow.
      case 2: b = WidenInt(int64_t(g.Below(40000)) - 20000 + (int64_t(Exp(a)) > 0x3FFF ? -int64_t(Exp(a)) : 0)); break;
      default: break;
    }
    State s = test::StateWith(cw, a, &b);
    Chs(s);
    chs.Check(cw, a, b, s, host::Fchs(cw, a, b));
    s = test::StateWith(cw, a, &b);
    Abs(s);
    abs.Check(cw, a, b, s, host::Fabs(cw, a, b));
    s = test::StateWith(cw, a, &b);
    Sqrt(s);
    sqrt.Check(cw, a, b, s, host::Fsqrt(cw, a, b));
    s = test::StateWith(cw, a, &b);
    RndInt(s);
    rnd.Check(cw, a, b, s, host::Frndint(cw, a, b));
    s = test::StateWith(cw, a, &b);
    Scale(s);
    // ST(1), the scale operand, is compared too, since FSCALE does not pop it.
    scale.Check(cw, a, b, s, host::Fscale(cw, a, b), true);
  }
  for (const Differ* d : {&chs, &abs, &sqrt, &rnd, &scale}) EXPECT_EQ(d->failures, 0) << d->what;
}

TEST(X87Single, XtractMatchesTheHost) {
  host::Gen g(24);
  Differ d{"fxtract"};
  for (int n = 0; n < 100000; ++n) {
    const F80 a = Operand(g);
    State s = test::StateWith(0x037F, a);
    Xtract(s);
    // FXTRACT leaves the significand in ST(0) and the exponent in ST(1), so both are checked.
    // There is no second operand, so a fills both places in the message.
    d.Check(0x037F, a, a, s, host::Fxtract(0x037F, a), true);
  }
  EXPECT_EQ(d.failures, 0);
  // Overflow: the push target is full.
  State s{};
  Init(s);
  for (int i = 0; i < 8; ++i) LoadI16(s, int16_t(i + 1));
  Xtract(s);
  // C1 set beside SF means stack overflow; clear, it would mean underflow.
  EXPECT_EQ(s.sw & 0x27F, kIE | kSF | kC1);
  EXPECT_TRUE(Same(St(s, 0), kIndefinite));
  EXPECT_TRUE(Same(St(s, 1), kIndefinite));
}

// FPREM and FPREM1, including partial reductions repeated until C2 clears.
TEST(X87Single, RemaindersMatchTheHost) {
  host::Gen g(25);
  Differ prem{"fprem"}, prem1{"fprem1"};
  for (int n = 0; n < 200000; ++n) {
    const F80 a = Operand(g);
    F80 b = g.Near(a, g.Coin());
    // Exp(a) must exceed 200 so that taking off up to 199 leaves an exponent field of at least 2.
    // One instruction reduces the exponent by at most 63, so gaps of 64 or more give partial
    // reductions.
    if (g.Below(4) == 0 && IsNormal(a) && IsNormal(b) && Exp(a) > 200)
      b.se = uint16_t((b.se & 0x8000) | (Exp(a) - g.Below(200)));
    for (int k = 0; k < 2; ++k) {
      Differ& d = k ? prem1 : prem;
      State s = test::StateWith(0x037F, a, &b);
      host::Res h = k ? host::Fprem1(0x037F, a, b) : host::Fprem(0x037F, a, b);
      k ? Prem1(s) : Prem(s);
      d.Check(0x037F, a, b, s, h);
      // Continue a partial reduction twice more from the host's own result.
      for (int step = 0; step < 2 && (h.sw & kC2) && Same(St(s, 0), h.st0); ++step) {
        const F80 a2 = h.st0;
        s = test::StateWith(0x037F, a2, &b);
        h = k ? host::Fprem1(0x037F, a2, b) : host::Fprem(0x037F, a2, b);
        k ? Prem1(s) : Prem(s);
        d.Check(0x037F, a2, b, s, h);
      }
    }
  }
  EXPECT_EQ(prem.failures, 0);
  EXPECT_EQ(prem1.failures, 0);
}

F80 Ld(long double d) { return test::F80Of(d); }

// Worked cases of the rules.
TEST(X87Single, WorkedCases) {
  struct Case {
    const char* name;
    void (*op)(State&);
    uint16_t cw;
    F80 a, b;
    F80 want;
    uint16_t sw;  // flags and condition codes
  };
  // A complete remainder puts the low quotient bits 2, 1 and 0 in C0, C3 and C1: 10 / 3 has
  // quotient 3, binary 011, hence C3 and C1. FPREM1 rounds the quotient to nearest, so 11 / 3
  // takes 4 and leaves -1, and the tie at 1.5 goes to the even 2. FSCALE truncates its scale, so
  // 2.9 multiplies 3 by 4 and -0.5 leaves it alone.
  const Case cases[] = {
      {"fprem 10, 3", Prem, 0x037F, Ld(10), Ld(3), Ld(1), kC3 | kC1},
      {"fprem1 11, 3", Prem1, 0x037F, Ld(11), Ld(3), Ld(-1), kC0},
      {"fprem1 1.5, 1", Prem1, 0x037F, Ld(1.5), Ld(1), Ld(-0.5), kC3},
      {"fprem1 2.5, 1", Prem1, 0x037F, Ld(2.5), Ld(1), Ld(0.5), kC3},
      {"fprem -6, 3", Prem, 0x037F, Ld(-6), Ld(3), Ld(-0.0), kC3},
      {"fprem 2^70, 3", Prem, 0x037F, F80{kJ, 0x3FFF + 70}, Ld(3), Ld(4294967296.0L), kC2},
      {"fscale 2.9", Scale, 0x037F, Ld(3), Ld(2.9), Ld(12), 0},
      {"fscale -0.5", Scale, 0x037F, Ld(3), Ld(-0.5), Ld(3), 0},
      {"fscale 1e9", Scale, 0x037F, Ld(3), Ld(1e9), F80{kJ, 0x7FFF}, kOE | kPE | kC1},
      {"fscale min normal by -1", Scale, 0x037F, F80{kJ, 1}, Ld(-1), F80{0x4000000000000000ull, 0}, 0},
      {"fsqrt -0", Sqrt, 0x037F, Ld(-0.0), Ld(1), Ld(-0.0), 0},
      {"fsqrt -1", Sqrt, 0x037F, Ld(-1), Ld(1), kIndefinite, kIE},
      {"fsqrt 2 P24", Sqrt, 0x007F, Ld(2), Ld(1), F80{0xB504F30000000000ull, 0x3FFF}, kPE},
      {"frndint -2.5 nearest", RndInt, 0x037F, Ld(-2.5), Ld(1), Ld(-2), kPE},
      {"frndint -2.5 down", RndInt, 0x077F, Ld(-2.5), Ld(1), Ld(-3), kPE | kC1},
      {"frndint -0.3", RndInt, 0x037F, Ld(-0.3L), Ld(1), Ld(-0.0), kPE},
      {"frndint -denormal down", RndInt, 0x077F, F80{1, 0x8000}, Ld(1), Ld(-1), kDE | kPE | kC1},
  };
  for (const Case& k : cases) {
    State s = test::StateWith(k.cw, k.a, &k.b);
    k.op(s);
    EXPECT_TRUE(Same(St(s, 0), k.want)) << k.name << ": " << Hex(St(s, 0));
    EXPECT_EQ(s.sw & (0x7F | kCC), k.sw) << k.name;
  }
  // FPREM of 2^70 by 3 completes when repeated.
  const F80 three = Ld(3);
  State s = test::StateWith(0x037F, F80{kJ, 0x3FFF + 70}, &three);
  int rounds = 0;
  do {
    Prem(s);
    ++rounds;
  } while ((s.sw & kC2) && rounds < 10);
  EXPECT_TRUE(Same(St(s, 0), Ld(1))) << Hex(St(s, 0));  // 2^70 mod 3 = 1
  EXPECT_EQ(rounds, 2);
}

}  // namespace
}  // namespace talvo::x87
