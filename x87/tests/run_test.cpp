// The run value operations give what the State operations give on the same
// values, and the worked cases of their interface.
#include <gtest/gtest.h>

#include "x87/internal.h"
#include "x87/tests/host.h"
#include "x87/tests/util.h"

namespace talvo::x87 {
namespace {

using test::Hex;
using test::Same;
using test::ToV;

// Each operation is run twice on the same values: once on a State, with the result read back from
// its registers and status word, and once through the run interface, which takes plain values and
// returns the result, flags and rounding direction together. The first test sweeps random operands
// over arithmetic, square root, loads, stores, compares and constants. The second fixes exact
// answers for chosen edge values, and the third checks rules that hold between the returned
// fields. The table lets a loop counter taken modulo 6 visit the arithmetic operations in turn.
constexpr Op kOps[6] = {Op::Add, Op::Mul, Op::Sub, Op::SubR, Op::Div, Op::DivR};

// One sweep over every operation of the run interface against the State
// operation it mirrors (which the other tests hold to the host).
TEST(X87Run, MirrorsTheStateOperations) {
  host::Gen g(31);
  int failures = 0;
  auto fail = [&](const char* what, F80 a) {
    if (++failures <= 12) ADD_FAILURE() << what << " " << Hex(a);
  };
  for (int n = 0; n < 150000; ++n) {
    const uint16_t cw = g.Cw();
    const F80 a = g.Below(3) ? g.Finite() : g.Any();
    const F80 b = g.Near(a, false);
    const Op op = kOps[n % 6];
    const uint64_t r = g.U64();

    // Register arithmetic, in both destination orders.
    State s = test::StateWith(cw, a, &b);
    ArithSt0Sti(s, op, 1);
    run::Result x = run::Arith(cw, op, ToV(a), ToV(b));
    // The run result carries the six exception flags without SF, and its up field stands for C1,
    // so the status word is split the same way before comparing.
    if (!Same(test::ValueOf(x), St(s, 0)) || x.flags != (s.sw & 0x3F) || x.up != ((s.sw & kC1) != 0)) fail("arith", a);
    // The operands trade registers because this form computes ST(1) op ST(0) into ST(1). With a in
    // ST(1) it is again a op b, so the earlier x is still the expected value.
    s = test::StateWith(cw, b, &a);
    ArithStiSt0(s, op, 1);
    if (!Same(test::ValueOf(x), St(s, 1))) fail("arith sti", a);

    // Memory arithmetic.
    s = test::StateWith(cw, a);
    ArithF32(s, op, uint32_t(r));
    x = run::ArithF32(cw, op, ToV(a), uint32_t(r));
    if (!Same(test::ValueOf(x), St(s, 0)) || x.flags != (s.sw & 0x3F) || x.up != ((s.sw & kC1) != 0)) fail("m32", a);
    s = test::StateWith(cw, a);
    // The shift clears the sign bit, so the double operand is never negative here.
    ArithF64(s, op, r >> 1);
    x = run::ArithF64(cw, op, ToV(a), r >> 1);
    if (!Same(test::ValueOf(x), St(s, 0)) || x.flags != (s.sw & 0x3F)) fail("m64", a);
    s = test::StateWith(cw, a);
    ArithI16(s, op, int16_t(r));
    x = run::ArithI16(cw, op, ToV(a), int16_t(r));
    if (!Same(test::ValueOf(x), St(s, 0)) || x.flags != (s.sw & 0x3F)) fail("i16", a);
    s = test::StateWith(cw, a);
    ArithI32(s, op, int32_t(r));
    x = run::ArithI32(cw, op, ToV(a), int32_t(r));
    if (!Same(test::ValueOf(x), St(s, 0)) || x.flags != (s.sw & 0x3F)) fail("i32", a);

    // Square root.
    s = test::StateWith(cw, a);
    Sqrt(s);
    x = run::Sqrt(cw, ToV(a));
    if (!Same(test::ValueOf(x), St(s, 0)) || x.flags != (s.sw & 0x3F) || x.up != ((s.sw & kC1) != 0)) fail("sqrt", a);

    // Loads.
    s = test::StateWith(cw, a);
    LoadF32(s, uint32_t(r));
    x = run::LoadF32(uint32_t(r));
    // Widening a single is exact, so the load needs no control word and must never report rounding
    // up.
    if (!Same(test::ValueOf(x), St(s, 0)) || x.flags != (s.sw & 0x3F) || x.up) fail("load m32", a);
    s = test::StateWith(cw, a);
    LoadF64(s, r);
    x = run::LoadF64(r);
    if (!Same(test::ValueOf(x), St(s, 0)) || x.flags != (s.sw & 0x3F) || x.up) fail("load m64", a);
    s = test::StateWith(cw, a);
    LoadI64(s, int64_t(r));
    const run::V fi = run::FromInt(int64_t(r));
    // An integer load is exact and raises no flag, so FromInt returns a bare value and only its
    // two fields are compared.
    if (fi.sig != St(s, 0).sig || fi.se != St(s, 0).se) fail("fild", a);

    // Stores.
    auto store_check = [&](const char* what, run::StoreResult sr, uint64_t bits, const State& st) {
      if (sr.bits != bits || sr.flags != (st.sw & 0x3F) || sr.up != ((st.sw & kC1) != 0)) fail(what, a);
    };
    s = test::StateWith(cw, a);
    uint64_t bits = StoreF32(s);
    store_check("store m32", run::StoreF32(cw, ToV(a)), bits, s);
    s = test::StateWith(cw, a);
    bits = StoreF64(s);
    store_check("store m64", run::StoreF64(cw, ToV(a)), bits, s);
    s = test::StateWith(cw, a);
    // The run interface returns integer stores sign-extended to 64 bits, so the State result is
    // widened through int64_t first.
    bits = uint64_t(int64_t(StoreI16(s)));
    store_check("store i16", run::StoreI16(cw, ToV(a)), bits, s);
    s = test::StateWith(cw, a);
    bits = uint64_t(int64_t(StoreI32(s)));
    store_check("store i32", run::StoreI32(cw, ToV(a)), bits, s);
    s = test::StateWith(cw, a);
    bits = uint64_t(StoreI64(s));
    store_check("store i64", run::StoreI64(cw, ToV(a)), bits, s);

    // Compares.
    for (bool unordered : {false, true}) {
      s = test::StateWith(cw, a, &b);
      CompareSt(s, 1, unordered);
      const uint32_t w = run::Compare(ToV(a), ToV(b), unordered);
      // The low half holds C0, C2 and C3 at their status word places (mask 0x4500) and the flags
      // start at bit 16. The last test rejects stray bits, C1 among them.
      if ((w & 0x4500) != (s.sw & 0x4500) || (w >> 16) != (s.sw & 0x3F) || (w & ~0x7F4500u)) fail("compare", a);
    }
    s = test::StateWith(cw, a);
    CompareF32(s, uint32_t(r));
    uint32_t w = run::CompareF32(ToV(a), uint32_t(r));
    if ((w & 0x4500) != (s.sw & 0x4500) || (w >> 16) != (s.sw & 0x3F)) fail("compare m32", a);
    s = test::StateWith(cw, a);
    CompareF64(s, r);
    w = run::CompareF64(ToV(a), r);
    if ((w & 0x4500) != (s.sw & 0x4500) || (w >> 16) != (s.sw & 0x3F)) fail("compare m64", a);
    s = test::StateWith(cw, a);
    // The qualifier is needed because inside a TEST body the plain name Test finds the gtest base
    // class.
    x87::Test(s);
    w = run::Compare(ToV(a), run::V{0, 0}, false);
    if ((w & 0x4500) != (s.sw & 0x4500) || (w >> 16) != (s.sw & 0x3F)) fail("ftst", a);
  }
  for (uint16_t cw : host::kAllCw)
    for (int c = 0; c < 7; ++c) {
      const run::V v = run::ConstValue(cw, Const(c));
      State s{};
      Init(s);
      SetControlWord(s, cw);
      LoadConst(s, Const(c));
      EXPECT_TRUE(v.sig == St(s, 0).sig && v.se == St(s, 0).se);
    }
  EXPECT_EQ(failures, 0);
}

TEST(X87Run, WorkedCases) {
  const run::V one{kJ, 0x3FFF}, two{kJ, 0x4000};
  run::Result r = run::LoadF32(0x00000001);
  EXPECT_EQ(r.sig, kJ);
  // The value is 2^-149, and 0x3FFF - 149 is 0x3F6A: a single's denormal becomes a normal extended
  // number, with DE as the only trace.
  EXPECT_EQ(r.se, 0x3F6A);
  EXPECT_EQ(r.flags, kDE);
  r = run::LoadF32(0x7F800001);
  // The payload bit moves up by 40 places and the quiet bit is added; the NaN that is already
  // quiet, below, keeps its bits and raises nothing.
  EXPECT_EQ(r.sig, 0xC000010000000000ull);
  EXPECT_EQ(r.flags, kIE);
  r = run::LoadF32(0xFFC00000);
  EXPECT_TRUE(r.sig == 0xC000000000000000ull && r.se == 0xFFFF && r.flags == 0);
  r = run::LoadF64(0x8000000000000000ull);
  EXPECT_TRUE(r.sig == 0 && r.se == 0x8000 && r.flags == 0);

  // The magnitude 2^63 does not fit in int64_t, yet it must come out as exponent 0x3FFF + 63 with
  // the sign bit, 0xC03E.
  EXPECT_EQ(run::FromInt(INT64_MIN).se, 0xC03E);
  EXPECT_EQ(run::FromInt(INT64_MIN).sig, kJ);
  EXPECT_EQ(run::FromInt(-1).se, 0xBFFF);
  EXPECT_EQ(run::FromInt(0).sig | run::FromInt(0).se, 0u);

  // The reversed forms take the second operand first: 2 - 1 gives 1 here, and 2 / 1 gives 2 below.
  r = run::Arith(0x037F, Op::SubR, one, two);
  EXPECT_TRUE(r.sig == kJ && r.se == 0x3FFF && r.flags == 0);
  r = run::Arith(0x037F, Op::DivR, one, two);
  EXPECT_TRUE(r.sig == kJ && r.se == 0x4000 && r.flags == 0);
  r = run::ArithF32(0x037F, Op::Add, one, 0x00000001);
  EXPECT_TRUE(r.sig == kJ && r.se == 0x3FFF && r.flags == (kDE | kPE) && r.up == 0);
  // Once widened, the tiny operand is a normal number, so the addition reports PE alone. Code that
  // splits a memory operation into load and arithmetic must therefore keep the load's flags or
  // lose DE.
  const run::Result widened = run::LoadF32(0x00000001);
  r = run::Arith(0x037F, Op::Add, one, run::V{widened.sig, widened.se});
  EXPECT_EQ(r.flags, kPE);

  // 16-bit integer stores at the edges, under each rounding control.
  struct StoreCase {
    long double v;
    uint16_t cw;
    // Expected result sign-extended to 64 bits, so the 16-bit indefinite is written as -0x8000.
    int64_t bits;
    uint16_t flags;
    // 1 when rounding increased the magnitude, whatever the sign: -1.5 to -2 gives 1, -1.5 to -1
    // gives 0.
    uint8_t up;
  };
  // The range check applies to the rounded value. 32767.5 goes to 32768 under nearest and does not
  // fit, giving IE without PE, but rounds down to a valid 32767. -32768.5 fits under nearest, as
  // the tie goes to the even -32768, and fails only when rounded down to -32769.
  const StoreCase stores[] = {
      {32767.5L, 0x037F, -0x8000, kIE, 0}, {32767.5L, 0x0B7F, -0x8000, kIE, 0},
      {32767.5L, 0x077F, 32767, kPE, 0},   {32767.5L, 0x0F7F, 32767, kPE, 0},
      {-32768.5L, 0x037F, -32768, kPE, 0}, {-32768.5L, 0x0B7F, -32768, kPE, 0},
      {-32768.5L, 0x0F7F, -32768, kPE, 0}, {-32768.5L, 0x077F, -0x8000, kIE, 0},
      {-1.5L, 0x037F, -2, kPE, 1},         {-1.5L, 0x077F, -2, kPE, 1},
      {-1.5L, 0x0B7F, -1, kPE, 0},         {-1.5L, 0x0F7F, -1, kPE, 0},
      {2.5L, 0x037F, 2, kPE, 0},           {2.5L, 0x0B7F, 3, kPE, 1},
      {-0.5L, 0x037F, 0, kPE, 0},          {-0.5L, 0x077F, -1, kPE, 1},
  };
  for (const StoreCase& k : stores) {
    const F80 v = test::F80Of(k.v);
    const run::StoreResult s = run::StoreI16(k.cw, ToV(v));
    EXPECT_EQ(int64_t(s.bits), k.bits) << double(k.v) << " cw " << std::hex << k.cw;
    EXPECT_EQ(s.flags, k.flags) << double(k.v) << " cw " << std::hex << k.cw;
    EXPECT_EQ(s.up, k.up) << double(k.v) << " cw " << std::hex << k.cw;
  }
  // Even the smallest normal number becomes 1 when rounding up.
  run::StoreResult s = run::StoreI32(0x0B7F, run::V{kJ, 1});
  EXPECT_TRUE(s.bits == 1 && s.flags == kPE && s.up == 1);
  // Exponent 0 with the integer bit set is a pseudo-denormal; it is not zero, so storing 0 is
  // inexact.
  s = run::StoreI32(0x037F, run::V{kJ, 0});
  EXPECT_TRUE(s.bits == 0 && s.flags == kPE);
  s = run::StoreI32(0x037F, run::V{kJ, 0x7FFF});
  EXPECT_TRUE(uint32_t(s.bits) == 0x80000000u && s.flags == kIE);
  // 2^63 is one past the largest int64_t. The indefinite has the same bits as INT64_MIN, so IE is
  // what tells them apart.
  s = run::StoreI64(0x037F, run::V{kJ, 0x403E});
  EXPECT_TRUE(s.bits == 0x8000000000000000ull && s.flags == kIE);

  // Zeros of opposite sign compare equal, which is C3 alone.
  EXPECT_EQ(run::Compare(run::V{0, 0}, run::V{0, 0x8000}, false), 0x4000u);
  // Less-than is C0 (0x100), and the denormal operand adds DE, 2 shifted left by 16.
  EXPECT_EQ(run::Compare(run::V{1, 0}, one, true), 0x20100u);
  const run::V qnan{kJ | kQuietBit, 0x7FFF}, snan{kJ | 1, 0x7FFF};
  // A quiet NaN is unordered without a flag only when the last argument is true; the ordered form,
  // or a signalling NaN in either form, adds IE as 0x10000.
  EXPECT_EQ(run::Compare(qnan, one, true), 0x4500u);
  EXPECT_EQ(run::Compare(qnan, one, false), 0x14500u);
  EXPECT_EQ(run::Compare(snan, one, true), 0x14500u);
  EXPECT_EQ(run::CompareF32(one, 0x00000001) >> 16, kDE);

  const run::V pi = run::ConstValue(0x037F, Const::Pi);
  EXPECT_EQ(pi.sig, 0xC90FDAA22168C235ull);
  EXPECT_EQ(run::ConstValue(0x0F7F, Const::Pi).sig, 0xC90FDAA22168C234ull);
  EXPECT_TRUE(run::g_enabled && run::g_doubles);
}

// Nothing in the run interface reports SF, and C1 is only ever set with PE.
TEST(X87Run, NoStackFaultAndUpOnlyWhenInexact) {
  host::Gen g(32);
  for (int n = 0; n < 50000; ++n) {
    const uint16_t cw = g.Cw();
    const F80 a = g.Any(), b = g.Any();
    const run::Result x = run::Arith(cw, kOps[n % 6], ToV(a), ToV(b));
    const run::Result q = run::Sqrt(cw, ToV(a));
    const run::StoreResult f = run::StoreF32(cw, ToV(a)), i = run::StoreI32(cw, ToV(a));
    // Reducing the four results to pairs of flags and up lets one loop check them all.
    for (auto [flags, up] : {std::pair<int, int>{x.flags, x.up}, {q.flags, q.up}, {f.flags, f.up}, {i.flags, i.up}}) {
      ASSERT_EQ(flags & kSF, 0);
      // The rule runs one way only: PE with up equal to 0 is valid and means the magnitude was
      // rounded down.
      if (!(flags & kPE)) ASSERT_EQ(up, 0) << Hex(a) << " " << Hex(b);
    }
  }
}

}  // namespace
}  // namespace talvo::x87
