// The arithmetic core against the host x87 unit, its exact path against its
// SoftFloat path, and the worked cases of its rounding rules.
#include <gtest/gtest.h>

#include <cstdio>
#include <utility>
#include <vector>

#include "x87/internal.h"
#include "x87/tests/host.h"
#include "x87/tests/util.h"

namespace talvo::x87 {
namespace {

using test::Hex;
using test::Same;

// Runs the arithmetic operations on generated operands and holds each result, bit for bit, against
// what the processor gives for the same control word. The run interface returns a run::Result,
// which FromResult turns into an Outcome; the State forms leave theirs in a register and the
// status word. Checker compares two Outcomes and counts the mismatches, and the test expects none
// at its end. Other tests take the expected values from the second internal path, a wide division
// or results written by hand. Tests that set the global g_softfloat_only put it back to false,
// because later tests in the process share it.
struct Outcome {
  F80 v;
  uint16_t sw;  // flags, SF and C1
};

// 0x7F takes in the six exception flags and SF. TOP, the other condition codes and the summary
// bits stay out, because FromResult has only flags and C1 to offer.
constexpr uint16_t kCompared = 0x7F | kC1;

// The enumerator's value is the index, so the names must stand in the order of Op's values, and an
// operation added to Op needs a name here.
const char* OpName(Op op) {
  static const char* kNames[] = {"add", "mul", "sub", "subr", "div", "divr"};
  return kNames[int(op)];
}

host::Res HostSt0(Op op, uint16_t cw, F80 a, F80 b) {
  // DivR takes the default label, so that every path returns a value. An operation added to Op
  // would therefore run as a reversed divide until it gets a case of its own.
  switch (op) {
    case Op::Add: return host::Fadd(cw, a, b);
    case Op::Mul: return host::Fmul(cw, a, b);
    case Op::Sub: return host::Fsub(cw, a, b);
    case Op::SubR: return host::Fsubr(cw, a, b);
    case Op::Div: return host::Fdiv(cw, a, b);
    default: return host::Fdivr(cw, a, b);
  }
}

// ST(1) op ST(0) into ST(1), with ST(0) = a and ST(1) = b.
host::Res HostSt1(Op op, uint16_t cw, F80 a, F80 b) {
  switch (op) {
    case Op::Add: return host::FaddTo1(cw, a, b);
    case Op::Mul: return host::FmulTo1(cw, a, b);
    case Op::Sub: return host::FsubTo1(cw, a, b);
    case Op::SubR: return host::FsubrTo1(cw, a, b);
    case Op::Div: return host::FdivTo1(cw, a, b);
    default: return host::FdivrTo1(cw, a, b);
  }
}

// Over millions of random and boundary operands this CPU and our rules agree
// on every arithmetic result, flag and C1: there is no table of known
// differences for the arithmetic.

// Compares one outcome with the host's and records a mismatch.
struct Checker {
  int failures = 0;

  // The operands d and s serve only the message; the verdict rests on the value and the bits of
  // kCompared.
  void Check(const char* what, uint16_t cw, Op op, F80 d, F80 s, Outcome ours, Outcome host) {
    if (Same(ours.v, host.v) && (ours.sw & kCompared) == (host.sw & kCompared)) return;
    // Counting goes on after the twelfth mismatch while the messages stop, so a broad failure does
    // not flood the log but its size still shows in the final expectation.
    if (++failures <= 12)
      ADD_FAILURE() << what << " " << OpName(op) << " cw " << std::hex << cw << " d " << Hex(d)
                    << " s " << Hex(s) << ": ours " << Hex(ours.v) << " sw " << (ours.sw & kCompared)
                    << ", host " << Hex(host.v) << " sw " << (host.sw & kCompared);
  }
};

// After an inexact result C1 tells whether rounding raised the magnitude, which a run::Result
// holds in its up member. Moving it to C1 lets one mask serve both interfaces.
Outcome FromResult(const run::Result& r) {
  return {F80{r.sig, r.se}, uint16_t(r.flags | (r.up ? kC1 : 0))};
}

constexpr Op kOps[6] = {Op::Add, Op::Mul, Op::Sub, Op::SubR, Op::Div, Op::DivR};

// Register operands of every encoding class, every precision and rounding
// control and every operation, through the run interface and both register
// forms of the State interface. A quarter of the pairs are doubles, half of
// those under precision 53 bits and nearest: the State forms' inline fronts
// do those themselves.
TEST(X87Arith, RegisterFormsMatchTheHost) {
  host::Gen g(1);
  Checker c;
  // The counter is global and keeps growing across tests, so only the difference from this
  // snapshot belongs to this test.
  const uint64_t fronts_before = run::g_path_counters.fronts;
  for (int n = 0; n < 1200000; ++n) {
    const Op op = kOps[n % 6];
    const bool dbl = g.Below(4) == 0;
    // In 0x127F bits 8-9 are 10 (53 bits), bits 10-11 are 00 (nearest) and the low six bits mask
    // every exception. Bit 12 is the old infinity control, which has had no effect since the 387.
    const uint16_t cw = dbl && g.Coin() ? 0x127F : g.Cw();
    const bool finite = g.Below(3) != 0;
    const F80 a = dbl ? g.Double() : finite ? g.Finite() : g.Any();
    const F80 b = dbl ? g.DoubleNear(a) : g.Near(a, finite);
    // The host operation runs twice, once for the value and once for the status word; equal inputs
    // give equal results, so the two belong together.
    c.Check("run", cw, op, a, b, FromResult(run::Arith(cw, op, test::ToV(a), test::ToV(b))),
            {HostSt0(op, cw, a, b).st0, HostSt0(op, cw, a, b).sw});
    if (n % 8 == 0) {
      State s = test::StateWith(cw, a, &b);
      ArithSt0Sti(s, op, 1);
      c.Check("st0", cw, op, a, b, {St(s, 0), s.sw}, {HostSt0(op, cw, a, b).st0, HostSt0(op, cw, a, b).sw});
      // A fresh State is needed, because the ST(0) form above has already changed the value and
      // flags in s.
      State t = test::StateWith(cw, a, &b);
      ArithStiSt0(t, op, 1);
      const host::Res h = HostSt1(op, cw, a, b);
      // Here ST(1) is the destination, so b is passed as d and a as s, the reverse of the calls
      // above.
      c.Check("sti", cw, op, b, a, {St(t, 1), t.sw}, {h.st1, h.sw});
    }
  }
  EXPECT_EQ(c.failures, 0);
  // Guards against a test that passes without reaching the inline code. An eighth of the 1,200,000
  // pairs reach the State forms, about an eighth of those are doubles under 0x127F, and each makes
  // two calls: some 37,500, well above the limit.
  EXPECT_GT(run::g_path_counters.fronts - fronts_before, 20000u) << "the fronts' inline case was checked";
}

// Memory operands: floats and doubles of every class (denormals in their own
// format report DE), and 16- and 32-bit integers.
TEST(X87Arith, MemoryFormsMatchTheHost) {
  host::Gen g(2);
  Checker c;
  const uint64_t fronts_before = run::g_path_counters.fronts;
  for (int n = 0; n < 300000; ++n) {
    const Op op = kOps[n % 6];
    // A quarter of the cases as RegisterFormsMatchTheHost's: the fronts' own.
    const bool dbl = g.Below(4) == 0;
    const uint16_t cw = dbl && g.Coin() ? 0x127F : g.Cw();
    const F80 a = dbl ? g.Double() : g.Below(3) ? g.Finite() : g.Any();
    const uint64_t r = g.U64();
    uint32_t f32;
    uint64_t f64;
    switch (g.Below(4)) {
      // Clearing the exponent field keeps the sign and fraction, which gives a denormal, or a zero
      // if the fraction happens to be zero. The next case sets the whole field instead.
      case 0: f32 = uint32_t(r) & 0x807FFFFF; f64 = r & 0x800FFFFFFFFFFFFFull; break;  // denormals
      case 1: f32 = uint32_t(r) | 0x7F800000; f64 = r | 0x7FF0000000000000ull; break;  // inf, NaN
      default: f32 = uint32_t(r); f64 = r;
    }
    // Keeps the sign bit alone, so one case in eight becomes +0 or -0 whatever class was picked
    // above. The comma puts both assignments under the one if.
    if (g.Below(8) == 0) f32 &= 0x80000000u, f64 &= 0x8000000000000000ull;
    const int16_t i16 = int16_t(r >> 7);
    // The second form gives a small integer: r >> 40 lies in 0 to 2^24 - 1, so the result runs
    // from -8388608 to 8388607. The first form covers the full 32-bit range.
    const int32_t i32 = g.Coin() ? int32_t(r >> 13) : int32_t(r >> 40) - (1 << 23);

    // Each call builds its own State from cw and a, so no operation sees the flags or the ST(0)
    // left by the one before.
    auto run_state = [&](auto apply) {
      State s = test::StateWith(cw, a);
      apply(s);
      return Outcome{St(s, 0), s.sw};
    };
    host::Res h;
    switch (op) {
      case Op::Add: h = host::FaddM32(cw, a, f32); break;
      case Op::Mul: h = host::FmulM32(cw, a, f32); break;
      case Op::Sub: h = host::FsubM32(cw, a, f32); break;
      case Op::SubR: h = host::FsubrM32(cw, a, f32); break;
      case Op::Div: h = host::FdivM32(cw, a, f32); break;
      default: h = host::FdivrM32(cw, a, f32);
    }
    // The operation gets the raw bits of f32; the widened value is only for the message. Passing
    // the widened value to the operation instead would lose the denormal class that DE depends on.
    c.Check("m32", cw, op, a, WidenF32(f32), run_state([&](State& s) { ArithF32(s, op, f32); }), {h.st0, h.sw});
    // The one host result serves both interfaces, so h must not be overwritten before this check.
    c.Check("run m32", cw, op, a, WidenF32(f32), FromResult(run::ArithF32(cw, op, test::ToV(a), f32)), {h.st0, h.sw});
    switch (op) {
      case Op::Add: h = host::FaddM64(cw, a, f64); break;
      case Op::Mul: h = host::FmulM64(cw, a, f64); break;
      case Op::Sub: h = host::FsubM64(cw, a, f64); break;
      case Op::SubR: h = host::FsubrM64(cw, a, f64); break;
      case Op::Div: h = host::FdivM64(cw, a, f64); break;
      default: h = host::FdivrM64(cw, a, f64);
    }
    c.Check("m64", cw, op, a, WidenF64(f64), run_state([&](State& s) { ArithF64(s, op, f64); }), {h.st0, h.sw});
    c.Check("run m64", cw, op, a, WidenF64(f64), FromResult(run::ArithF64(cw, op, test::ToV(a), f64)), {h.st0, h.sw});
    switch (op) {
      case Op::Add: h = host::FiaddM16(cw, a, i16); break;
      case Op::Mul: h = host::FimulM16(cw, a, i16); break;
      case Op::Sub: h = host::FisubM16(cw, a, i16); break;
      case Op::SubR: h = host::FisubrM16(cw, a, i16); break;
      case Op::Div: h = host::FidivM16(cw, a, i16); break;
      default: h = host::FidivrM16(cw, a, i16);
    }
    c.Check("i16", cw, op, a, WidenInt(i16), run_state([&](State& s) { ArithI16(s, op, i16); }), {h.st0, h.sw});
    c.Check("run i16", cw, op, a, WidenInt(i16), FromResult(run::ArithI16(cw, op, test::ToV(a), i16)), {h.st0, h.sw});
    switch (op) {
      case Op::Add: h = host::FiaddM32(cw, a, i32); break;
      case Op::Mul: h = host::FimulM32(cw, a, i32); break;
      case Op::Sub: h = host::FisubM32(cw, a, i32); break;
      case Op::SubR: h = host::FisubrM32(cw, a, i32); break;
      case Op::Div: h = host::FidivM32(cw, a, i32); break;
      default: h = host::FidivrM32(cw, a, i32);
    }
    c.Check("i32", cw, op, a, WidenInt(i32), run_state([&](State& s) { ArithI32(s, op, i32); }), {h.st0, h.sw});
    c.Check("run i32", cw, op, a, WidenInt(i32), FromResult(run::ArithI32(cw, op, test::ToV(a), i32)), {h.st0, h.sw});
  }
  EXPECT_EQ(c.failures, 0);
  EXPECT_GT(run::g_path_counters.fronts - fronts_before, 10000u) << "the fronts' inline case was checked";
}

// The exact path and SoftFloat give the same value, flags and C1 for normal
// and zero operands under every control word.
TEST(X87Arith, ExactPathEqualsSoftFloatPath) {
  host::Gen g(3);
  int failures = 0;
  for (int n = 0; n < 200000; ++n) {
    const Op op = kOps[n % 6];
    const uint16_t cw = host::kAllCw[n % 12];
    const F80 a = g.Finite();
    const F80 b = g.Near(a, true);
    // The switch selects the path inside ArithOp: false lets the exact path run, true forces
    // SoftFloat. It must be set anew before each of the two calls.
    g_softfloat_only = false;
    const Rounded e = ArithOp(cw, op, a, b, false);
    g_softfloat_only = true;
    const Rounded s = ArithOp(cw, op, a, b, false);
    // Restored inside the loop, so the next pass and any later test start from the default.
    g_softfloat_only = false;
    // up is compared on its own, since two paths can agree on value and flags and still differ in
    // the C1 they would report.
    if (!Same(e.v(), s.v()) || e.flags != s.flags || e.up != s.up) {
      if (++failures <= 10)
        ADD_FAILURE() << OpName(op) << " cw " << std::hex << cw << " " << Hex(a) << " " << Hex(b) << ": exact "
                      << Hex(e.v()) << " " << e.flags << "/" << e.up << ", softfloat " << Hex(s.v()) << " " << s.flags
                      << "/" << s.up;
    }
  }
  EXPECT_EQ(failures, 0);
}

// The significand comes first and the word with sign and exponent second, as in F80 itself; 0x8000
// in the second is the sign.
F80 Val(uint64_t sig, uint16_t se) { return F80{sig, se}; }
// kJ is the explicit integer bit, and the exponent bias is 0x3FFF. Ten is 0xA000000000000000, or
// 1.25, with exponent 0x4002, or 2^3; three is 1.5 times 2^1. kMinNormal has the lowest exponent
// field of a normal number, 1.
constexpr F80 kOne{kJ, 0x3FFF}, kTwo{kJ, 0x4000}, kThree{0xC000000000000000ull, 0x4000},
    kTen{0xA000000000000000ull, 0x4002}, kZero{0, 0}, kNegZero{0, 0x8000}, kInf{kJ, 0x7FFF},
    kMax{~0ull, 0x7FFE}, kMinNormal{kJ, 1}, kHalf{kJ, 0x3FFE};

struct Case {
  const char* name;
  uint16_t cw;
  MathOp op;
  F80 x, y;
  F80 want;
  uint16_t flags;
  // True when rounding raised the magnitude, whatever the sign: -3/10 rounded down ends in 9A with
  // up set, and rounded up it ends in 99 with up clear.
  bool up;
};

// The worked cases of the rounding and special-operand rules. Division at
// full precision must keep a round bit (3/10 rounds up), at every precision.
TEST(X87Arith, WorkedCases) {
  // The quotient 3/10 has the significand 0x9999... without end. At 64 bits the rest is above
  // half, so the last digit becomes A. At 53 bits the low 11 bits are dropped; they hold 0x199,
  // below the half of 0x400, so it rounds down to ...9800. At 24 bits the rest is again above
  // half, giving 0x99999A. The smallest normal times 1 - 2^-64 reports UE though it rounds back to
  // the smallest normal: its 64-bit significand is exact before denormalizing, so the result
  // counts as tiny. Halving the smallest normal is exact and raises no flag.
  const Case cases[] = {
      {"1 + -1 nearest", 0x037F, MathOp::Add, kOne, Val(kJ, 0xBFFF), kZero, 0, false},
      {"1 + -1 down", 0x077F, MathOp::Add, kOne, Val(kJ, 0xBFFF), kNegZero, 0, false},
      {"+0 + -0", 0x037F, MathOp::Add, kZero, kNegZero, kZero, 0, false},
      {"+0 + -0 down", 0x077F, MathOp::Add, kZero, kNegZero, kNegZero, 0, false},
      {"-0 + -0", 0x037F, MathOp::Add, kNegZero, kNegZero, kNegZero, 0, false},
      {"-0 - +0", 0x037F, MathOp::Sub, kNegZero, kZero, kNegZero, 0, false},
      {"+0 - -0", 0x077F, MathOp::Sub, kZero, kNegZero, kZero, 0, false},
      {"x + 0 rounds to P=24", 0x007F, MathOp::Add, Val(kJ | (1ull << 23) | 1, 0x3FFF), kZero, kOne, kPE, false},
      {"1 / +0", 0x037F, MathOp::Div, kOne, kZero, kInf, kZE, false},
      {"-1 / +0", 0x037F, MathOp::Div, Val(kJ, 0xBFFF), kZero, Val(kJ, 0xFFFF), kZE, false},
      {"denormal / +0", 0x037F, MathOp::Div, Val(1, 0), kZero, kInf, kZE, false},
      {"inf / +0", 0x037F, MathOp::Div, kInf, kZero, kInf, 0, false},
      {"0 / 0", 0x037F, MathOp::Div, kZero, kZero, kIndefinite, kIE, false},
      {"inf / inf", 0x037F, MathOp::Div, kInf, kInf, kIndefinite, kIE, false},
      {"inf - inf", 0x037F, MathOp::Sub, kInf, kInf, kIndefinite, kIE, false},
      {"inf + -inf", 0x037F, MathOp::Add, kInf, Val(kJ, 0xFFFF), kIndefinite, kIE, false},
      {"0 * inf", 0x037F, MathOp::Mul, kZero, kInf, kIndefinite, kIE, false},
      {"3 / 10 P64 nearest", 0x037F, MathOp::Div, kThree, kTen, Val(0x999999999999999Aull, 0x3FFD), kPE, true},
      {"-3 / 10 P64 down", 0x077F, MathOp::Div, Val(kThree.sig, 0xC000), kTen, Val(0x999999999999999Aull, 0xBFFD), kPE, true},
      {"-3 / 10 P64 up", 0x0B7F, MathOp::Div, Val(kThree.sig, 0xC000), kTen, Val(0x9999999999999999ull, 0xBFFD), kPE, false},
      {"3 / 10 P53 nearest", 0x027F, MathOp::Div, kThree, kTen, Val(0x9999999999999800ull, 0x3FFD), kPE, false},
      {"1 / 3 P53 nearest", 0x027F, MathOp::Div, kOne, kThree, Val(0xAAAAAAAAAAAAA800ull, 0x3FFD), kPE, false},
      {"2 / 3 P64 nearest", 0x037F, MathOp::Div, kTwo, kThree, Val(0xAAAAAAAAAAAAAAABull, 0x3FFE), kPE, true},
      {"3 / 10 P24 nearest", 0x007F, MathOp::Div, kThree, kTen, Val(0x99999A0000000000ull, 0x3FFD), kPE, true},
      {"1 + 2^-24 P24 tie", 0x007F, MathOp::Add, kOne, Val(kJ, 0x3FFF - 24), kOne, kPE, false},
      {"1 + 2^-23 + 2^-24 P24", 0x007F, MathOp::Add, Val(kJ | (1ull << 40), 0x3FFF), Val(kJ, 0x3FFF - 24),
       Val(kJ | (1ull << 41), 0x3FFF), kPE, true},
      {"max * 2 nearest", 0x037F, MathOp::Mul, kMax, kTwo, kInf, kOE | kPE, true},
      {"max * 2 toward zero", 0x0F7F, MathOp::Mul, kMax, kTwo, kMax, kOE | kPE, false},
      {"max * 2 toward zero P24", 0x0C7F, MathOp::Mul, kMax, kTwo, Val(0xFFFFFF0000000000ull, 0x7FFE), kOE | kPE, false},
      {"min normal * 0.5", 0x037F, MathOp::Mul, kMinNormal, kHalf, Val(0x4000000000000000ull, 0), 0, false},
      {"min normal * (1 - 2^-64) nearest", 0x037F, MathOp::Mul, kMinNormal, Val(~0ull, 0x3FFE), kMinNormal, kPE | kUE, true},
      {"min normal * (1 - 2^-64) toward zero", 0x0F7F, MathOp::Mul, kMinNormal, Val(~0ull, 0x3FFE),
       Val(0x7FFFFFFFFFFFFFFFull, 0), kPE | kUE, false},
      {"snan + qnan", 0x037F, MathOp::Add, Val(kJ | 1, 0x7FFF), Val(kJ | kQuietBit | 5, 0x7FFF),
       Val(kJ | kQuietBit | 5, 0x7FFF), kIE, false},
      {"1 + snan", 0x037F, MathOp::Add, kOne, Val(kJ | 1, 0xFFFF), Val(kJ | kQuietBit | 1, 0xFFFF), kIE, false},
      {"qnan + unsupported", 0x037F, MathOp::Add, Val(kJ | kQuietBit, 0x7FFF), Val(1, 0x3FFF), kIndefinite, kIE, false},
      {"denormal + qnan", 0x037F, MathOp::Add, Val(1, 0), Val(kJ | kQuietBit | 9, 0x7FFF), Val(kJ | kQuietBit | 9, 0x7FFF), 0,
       false},
      {"denormal + 1", 0x037F, MathOp::Add, Val(1, 0), kOne, kOne, kDE | kPE, false},
      {"pseudo-denormal + 0", 0x037F, MathOp::Add, Val(kJ, 0), kZero, kMinNormal, kDE, false},
  };
  for (const Case& k : cases) {
    // The expected results hold for both paths, so each row runs with the exact path allowed and
    // then with SoftFloat forced.
    for (bool softfloat : {false, true}) {
      g_softfloat_only = softfloat;
      const Rounded r = Arith(k.cw, k.op, k.x, k.y, false);
      EXPECT_TRUE(Same(r.v(), k.want)) << k.name << ": " << Hex(r.v()) << " softfloat " << softfloat;
      EXPECT_EQ(r.flags, k.flags) << k.name << " softfloat " << softfloat;
      EXPECT_EQ(r.up, k.up) << k.name << " softfloat " << softfloat;
    }
  }
  // The inner loop ends with true, so without this line later tests would run on SoftFloat alone.
  g_softfloat_only = false;
}

// Both forms of the 128-by-64 divide (the portable one every target runs and,
// on x86-64, the host instruction) against the compiler's wide division.
TEST(X87Arith, DivideFormsMatchWideDivision) {
  using Div = uint64_t (*)(uint64_t, uint64_t, uint64_t, uint64_t*);
  const std::pair<const char*, Div> forms[] = {
      {"portable", Div128Portable},
#if defined(__x86_64__)
      {"host", Div128Host},
#endif
  };
  for (const auto& [name, div] : forms) {
    host::Gen g(4);
    for (int n = 0; n < 200000; ++n) {
      // The random shift gives divisors of every bit length, not just those near 2^64.
      uint64_t d = g.U64() >> g.Below(64);
      if (d == 0) d = 1;
      // Every second divisor has its top bit set, as a normalized significand has.
      if (n & 1) d |= kJ;
      // hi must be below d, or the quotient would not fit 64 bits and the host's divide
      // instruction would fault. With d = 3 and hi = 2 the largest dividend is 3 * 2^64 - 1, whose
      // quotient is just 2^64 - 1.
      const uint64_t hi = d > 1 ? g.U64() % d : 0, lo = g.Coin() ? g.U64() : ~0ull << g.Below(64);
      const unsigned __int128 num = (unsigned __int128)hi << 64 | lo;
      uint64_t rem;
      const uint64_t q = div(hi, lo, d, &rem);
      ASSERT_EQ(q, uint64_t(num / d)) << name << " " << std::hex << hi << ":" << lo << " / " << d;
      ASSERT_EQ(rem, uint64_t(num % d)) << name << " " << std::hex << hi << ":" << lo << " / " << d;
    }
  }
}

// A float operand that is denormal in its own format reports DE even when its
// widened form is normal and the result exact.
TEST(X87Arith, DenormalMemoryOperandReportsDenormal) {
  State s = test::StateWith(0x037F, F80{0, 0});
  // 0x00000001 is 2^-149, the smallest float denormal, which the 15-bit exponent holds as a normal
  // number. Adding it to +0 is exact, so DE is the only flag expected.
  ArithF32(s, Op::Add, 0x00000001);
  EXPECT_EQ(s.sw & 0x7F, kDE);
  EXPECT_TRUE(Same(St(s, 0), WidenF32(1)));
}

// Stack underflow: an empty operand gives the indefinite in the destination
// with IE, SF and C1 clear; with IM clear it also marks the state pending.
TEST(X87Arith, EmptyOperandUnderflows) {
  State s{};
  Init(s);
  // C1 is set beforehand so that the exact comparison of sw below proves the underflow clears it.
  s.sw = kC1;
  ArithF32(s, Op::Add, 0x3F800000);
  EXPECT_TRUE(Same(St(s, 0), kIndefinite));
  EXPECT_FALSE(IsEmpty(s, 0));
  EXPECT_EQ(s.sw, kIE | kSF);
  EXPECT_EQ(s.pending, 0);

  // 0x037E differs from 0x037F only in bit 0, IM, which is now clear.
  State t = test::StateWith(0x037E, kOne);
  ArithSt0Sti(t, Op::Mul, 3);
  EXPECT_TRUE(Same(St(t, 0), kIndefinite));
  EXPECT_EQ(t.sw & 0x27F, kIE | kSF);
  EXPECT_EQ(t.pending, 1);
  // These are ES (bit 7) and B (bit 15), which report an unmasked exception waiting to be
  // delivered.
  EXPECT_EQ(StatusWord(t) & 0x8080, 0x8080);

  // The host agrees on the registers, flags and tags.
  uint8_t img[108];
  const F80 one = kOne;
  [&] {
    // FNINIT masks every exception, so the multiply by the empty ST(3) does not trap. FNSAVE
    // stores the 108-byte image, and the unit is left empty for the code that follows.
    __asm__ volatile("fninit\n\tfldt %[a]\n\tfmul %%st(3), %%st\n\tfnsave %[img]\n\tfninit"
                     : [img] "=m"(img)
                     : [a] "m"(one)
                     : "memory", "st", "st(1)", "st(2)", "st(3)", "st(4)", "st(5)", "st(6)", "st(7)");
  }();
  State u = test::StateWith(0x037F, kOne);
  ArithSt0Sti(u, Op::Mul, 3);
  uint8_t ours[108];
  Save(u, ours);
  // In the 32-bit image the status word is at 4, the tag word at 8 and ST(0) at 28. The upper
  // halves of the first two fields are reserved, and the instruction and data pointers hold host
  // addresses, so neither is compared.
  EXPECT_EQ(0, std::memcmp(ours + 4, img + 4, 2)) << "status word";
  EXPECT_EQ(0, std::memcmp(ours + 8, img + 8, 2)) << "tag word";
  EXPECT_EQ(0, std::memcmp(ours + 28, img + 28, 10)) << "ST(0)";
}

}  // namespace
}  // namespace talvo::x87
