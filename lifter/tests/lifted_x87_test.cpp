// The generated-code header's x87 run helpers against libtalvo_x87: the
// guard and status helpers, the fast fronts, and the double path's rule that
// whatever it accepts gives, bit for bit, the 80-bit result, flags and C1.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <limits>

#include "lifter/tests/xorshift.h"
#include "runtime/contract/lifted_x87.h"

namespace {

using namespace talvo::x87;
using namespace talvo::x87::run;

double FromBits(uint64_t b) {
  double d;
  std::memcpy(&d, &b, 8);
  return d;
}

uint64_t BitsOf(double d) {
  uint64_t b;
  std::memcpy(&b, &d, 8);
  return b;
}

// Doubles of every kind the path meets and must refuse: ordinary values,
// short significands (exact results, ties), the ends of the normal range,
// denormals, zeros, infinities, NaNs.
double RandomDouble(Rng& g) {
  const uint64_t sign = uint64_t(g.Below(2)) << 63;
  uint64_t m = g.Next() >> 12;
  if (g.Below(3) == 0) m &= ~((uint64_t(1) << (20 + g.Below(32))) - 1);  // short significand
  uint64_t e;
  switch (g.Below(12)) {
    case 0: e = 1 + g.Below(40); break;
    case 1: e = 2006 + g.Below(40); break;
    case 2: e = 0; break;                            // zero or denormal
    case 3: return FromBits(sign | (g.Below(4) ? 0 : 0x7FF0000000000000ull));
    case 4: e = 0x7FF; m |= 1; break;                // NaN
    default: e = 1023 - 40 + g.Below(80); break;
  }
  return FromBits(sign | e << 52 | m);
}

bool Same(V a, V b) { return a.sig == b.sig && a.se == b.se; }

TEST(LiftedX87, GuardChecksSwitchMasksAndSlots) {
  EXPECT_EQ(Rotl8(0x81, 0), 0x81u);
  EXPECT_EQ(Rotl8(0x81, 1), 0x03u);
  EXPECT_EQ(Rotl8(0x80, 7), 0x40u);
  EXPECT_EQ(Rotl8(0x01, 5), 0x20u);

  State s{};
  Init(s);
  SetControlWord(s, 0x027F);
  s.top = 6;
  s.empty = 0xFF & ~(1u << 6 | 1u << 7);  // ST(0), ST(1) full; ST(2)..ST(7) empty
  EXPECT_TRUE(Guard(s, 0x03, 0x80));       // reads ST(0), ST(1); pushes once
  EXPECT_FALSE(Guard(s, 0x07, 0x00));      // ST(2) is empty
  EXPECT_FALSE(Guard(s, 0x01, 0x02));      // ST(1) is full
  EXPECT_TRUE(Guard(s, 0x00, 0xFC));
  g_enabled = false;
  EXPECT_FALSE(Guard(s, 0x00, 0x00));
  g_enabled = true;
  // An unmasked exception keeps runs off: only the state API marks it pending.
  SetControlWord(s, 0x027E);
  EXPECT_FALSE(Guard(s, 0x00, 0x00));
}

// A run takes the registers as the State holds them (x87/state.h: while
// dvalid bit p is set, d[p] is the register and r[p] is stale): Guard
// leaves the doubles held, SlotIn reads d[p] for a held register and r[p]
// for another, and SlotOut gives an exact slot back as its double.
TEST(LiftedX87, RunsTakeAndLeaveRegistersHeldAsDoubles) {
  State s{};
  Init(s);
  SetControlWord(s, 0x027F);
  LoadF64(s, 0x3FF8000000000000ull);  // 1.5
  LoadI32(s, -7);
  ASSERT_EQ(s.dvalid, 0xC0u) << "the fronts hold both as doubles";
  s.r[6].se ^= 1;  // stale once held
  s.r[7].se ^= 1;
  g_enabled = false;
  EXPECT_FALSE(Guard(s, 0x03, 0x00));
  EXPECT_EQ(s.dvalid, 0xC0u);
  g_enabled = true;
  ASSERT_TRUE(Guard(s, 0x03, 0x00));
  EXPECT_EQ(s.dvalid, 0xC0u) << "the run reads them as doubles";
  const S a = SlotIn(s, 6), b = SlotIn(s, 7);
  ASSERT_TRUE(Exact(a) && Exact(b));
  EXPECT_EQ(a.d, -7.0);
  EXPECT_EQ(b.d, 1.5);
  // An 80-bit register: 1 + 2^-63 is no double.
  s.r[5] = F80{0x8000000000000001ull, 0x3FFF};
  const S c5 = SlotIn(s, 5);
  EXPECT_FALSE(Exact(c5));
  // Out: the exact slot as its double, the other as its 80 bits.
  uint32_t dv = s.dvalid;
  SlotOut(s, 4, a, dv);
  SlotOut(s, 6, c5, dv);
  s.dvalid = uint8_t(dv);
  EXPECT_EQ(s.dvalid, 0x90u);
  EXPECT_EQ(s.d[4], -7.0);
  Sync(s);
  EXPECT_TRUE(s.r[4].sig == 0xE000000000000000ull && s.r[4].se == 0xC001) << std::hex << s.r[4].se;  // -7
  EXPECT_TRUE(s.r[6].sig == 0x8000000000000001ull && s.r[6].se == 0x3FFF) << std::hex << s.r[6].se;
  EXPECT_TRUE(s.r[7].sig == 0xC000000000000000ull && s.r[7].se == 0x3FFF) << std::hex << s.r[7].se;  // 1.5
}

TEST(LiftedX87, StatusWordOfIsTheStateStatusWord) {
  Rng g{12345};
  for (int i = 0; i < 20000; ++i) {
    State s{};
    s.sw = uint16_t(g.Next() & 0x477F);
    s.top = uint8_t(g.Below(8));
    s.cw = uint32_t(g.Next() & 0x1F3F) | 0x40;
    ASSERT_EQ(StatusWordOf(s.sw, s.top, s.cw), StatusWord(s)) << std::hex << s.sw << " " << s.cw;
  }
}

TEST(LiftedX87, FastFrontsGiveTheLibraryResults) {
  Rng g{777};
  for (int i = 0; i < 200000; ++i) {
    const uint32_t f = uint32_t(g.Next());
    const Result a = LoadF32Fast(f), b = LoadF32(f);
    ASSERT_TRUE(a.sig == b.sig && a.se == b.se && a.flags == b.flags && a.up == b.up) << std::hex << f;
    const uint64_t d = BitsOf(RandomDouble(g));
    const Result c = LoadF64Fast(d), e = LoadF64(d);
    ASSERT_TRUE(c.sig == e.sig && c.se == e.se && c.flags == e.flags && c.up == e.up) << std::hex << d;
  }
}

TEST(LiftedX87, ToDIsExactAndFromDInvertsIt) {
  Rng g{99};
  int accepted = 0;
  for (int i = 0; i < 200000; ++i) {
    V v{g.Next(), uint16_t(g.Next())};
    switch (g.Below(4)) {
      case 0: v.sig = (v.sig | 0x8000000000000000ull) & ~uint64_t(0x7FF); v.se = uint16_t((v.se & 0x8000) | (0x3C01 + g.Below(0x7FE))); break;
      case 1: v.se = uint16_t((v.se & 0x8000) | (0x3BF0 + g.Below(0x830))); break;
      default: break;
    }
    double d = 1234.5;
    if (ToD(v, &d)) {
      ++accepted;
      ASSERT_TRUE(Same(FromD(d), v)) << std::hex << v.se << " " << v.sig;
      // And the library reads the same double as the same value.
      const Result r = LoadF64(BitsOf(d));
      ASSERT_TRUE(Same(V{r.sig, r.se}, v));
      ASSERT_EQ(r.flags, 0u);
    } else {
      ASSERT_EQ(d, 1234.5);
    }
  }
  EXPECT_GT(accepted, 40000);
  // Every double, denormals and specials included, comes back exactly.
  // Zeros, denormals at both ends, the normal limits, infinities and NaNs
  // first (each sign), then random bits.
  const uint64_t kEdges[] = {0, 1, 0x000FFFFFFFFFFFFFull, 0x0008000000000000ull, 0x0010000000000000ull,
                             0x7FEFFFFFFFFFFFFFull, 0x7FF0000000000000ull, 0x7FF8000000000000ull,
                             0x7FFFFFFFFFFFFFFFull, 0x3FF0000000000000ull};
  for (int i = 0; i < 100020; ++i) {
    const uint64_t b = i < 20 ? kEdges[i / 2] | uint64_t(i & 1) << 63 : g.Next();
    const V v = FromD(FromBits(b));
    const Result r = LoadF64(b);
    if ((b & 0x7FF0000000000000ull) == 0x7FF0000000000000ull && (b << 12) && !(b & (1ull << 51)))
      continue;  // the library quiets a signalling NaN
    ASSERT_TRUE(Same(v, V{r.sig, r.se})) << std::hex << b;
  }
}

// The control words under which the double path may run; all others it must refuse.
TEST(LiftedX87, DoubleModeAcceptsOnlyDoublePrecisionNearestMasked) {
  for (uint32_t cw = 0; cw < 0x2000; ++cw) {
    if (!(cw & 0x40) || (cw & 0x80)) continue;  // cw holds bits within 0x1F7F only
    const bool want = ((cw >> 8) & 3) == 2 && ((cw >> 10) & 3) == 0 && (cw & 0x3F) == 0x3F;
    EXPECT_EQ(DoubleMode(cw), want) << std::hex << cw;
  }
  g_doubles = false;
  EXPECT_FALSE(DoubleMode(0x027F));
  g_doubles = true;
}

// Under every control word DoubleMode accepts, an accepted double operation
// is the 80-bit operation; a refused one writes nothing.
void CheckDoublePath(uint64_t seed) {
  std::vector<uint32_t> cws;
  for (uint32_t cw = 0; cw < 0x2000; ++cw)
    if ((cw & 0x40) && !(cw & 0x80) && DoubleMode(cw)) cws.push_back(cw);
  ASSERT_FALSE(cws.empty());
  Rng g{seed};
  const Op ops[] = {Op::Add, Op::Mul, Op::Sub, Op::SubR, Op::Div, Op::DivR};
  int accepted = 0, tried = 0, ordinary = 0, ordinary_accepted = 0;
  for (int i = 0; i < 300000; ++i) {
    const uint32_t cw = cws[g.Below(uint32_t(cws.size()))];
    double a = RandomDouble(g), b = RandomDouble(g);
    if (g.Below(8) == 0) b = a;
    // Only values that can stand in the path: zeros and normal doubles.
    double da, db;
    if (!ToD(FromD(a), &da) || !ToD(FromD(b), &db)) continue;
    const Op op = ops[g.Below(6)];
    const bool plain = std::fabs(a) > 1e-100 && std::fabs(a) < 1e100 && std::fabs(b) > 1e-100 &&
                       std::fabs(b) < 1e100;
    double out = -7.0;
    uint32_t fl = 0x100;  // bits already there stay
    bool c1 = true;
    ++tried;
    ordinary += plain;
    if (ArithD(op, a, b, &out, &fl, &c1)) {
      ++accepted;
      ordinary_accepted += plain;
      const Result r = Arith(cw, op, FromD(a), FromD(b));
      ASSERT_TRUE(Same(FromD(out), V{r.sig, r.se}) && fl == (0x100u | r.flags) && c1 == bool(r.up))
          << "op " << int(op) << " cw " << std::hex << cw << " a " << BitsOf(a) << " b " << BitsOf(b)
          << " got " << BitsOf(out) << " fl " << fl << " c1 " << c1 << " want " << r.se << ":"
          << r.sig << " fl " << r.flags << " up " << int(r.up);
      // The memory forms take the operand as the same double.
      if (op == Op::Add || op == Op::Mul) {
        double v;
        if (OperandF64(BitsOf(b), &v)) {
          const Result m = ArithF64(cw, op, FromD(a), BitsOf(b));
          ASSERT_TRUE(Same(V{m.sig, m.se}, V{r.sig, r.se}) && m.flags == r.flags && m.up == r.up);
        }
      }
    } else {
      ASSERT_TRUE(out == -7.0 && fl == 0x100u && c1) << "a refusal wrote its outputs";
    }
    // Without the flag and C1: the value alone, never a different one, and
    // at least every operation the full form takes.
    double vout = -7.0;
    uint32_t vfl = 0x100;
    bool vc1 = true;
    if (ArithD(op, a, b, &vout, &vfl, &vc1, false)) {
      const Result r = Arith(cw, op, FromD(a), FromD(b));
      ASSERT_TRUE(Same(FromD(vout), V{r.sig, r.se}) && vfl == 0x100u && vc1)
          << "value only: op " << int(op) << " a " << std::hex << BitsOf(a) << " b " << BitsOf(b) << " got "
          << BitsOf(vout) << " want " << r.se << ":" << r.sig;
    } else {
      ASSERT_TRUE(vout == -7.0 && vfl == 0x100u && vc1) << "a refusal wrote its outputs";
      ASSERT_EQ(out, -7.0) << "the value-only form refused what the full form took: op " << int(op) << " a "
                           << std::hex << BitsOf(a) << " b " << BitsOf(b);
    }
    // Square roots, compares and stores of the same values.
    double s = -7.0;
    uint32_t sfl = 0;
    bool sc1 = true;
    if (SqrtD(a, &s, &sfl, &sc1)) {
      const Result r = Sqrt(cw, FromD(a));
      ASSERT_TRUE(Same(FromD(s), V{r.sig, r.se}) && sfl == r.flags && sc1 == bool(r.up))
          << std::hex << BitsOf(a);
    } else {
      ASSERT_TRUE(s == -7.0 && sfl == 0 && sc1);
    }
    double vs = -7.0;
    uint32_t vsfl = 0;
    bool vsc1 = true;
    if (SqrtD(a, &vs, &vsfl, &vsc1, false)) {
      const Result r = Sqrt(cw, FromD(a));
      ASSERT_TRUE(Same(FromD(vs), V{r.sig, r.se}) && vsfl == 0 && vsc1) << std::hex << BitsOf(a);
    } else {
      ASSERT_TRUE(vs == -7.0 && s == -7.0);
    }
    ASSERT_EQ(CompareD(a, b), Compare(FromD(a), FromD(b), false)) << BitsOf(a) << " " << BitsOf(b);
    const StoreResult f32 = StoreF32D(cw, a), f32lib = StoreF32(cw, FromD(a));
    ASSERT_TRUE(f32.bits == f32lib.bits && f32.flags == f32lib.flags && f32.up == f32lib.up)
        << std::hex << BitsOf(a);
    const StoreResult f64lib = StoreF64(cw, FromD(a));
    ASSERT_TRUE(StoreF64D(a) == f64lib.bits && f64lib.flags == 0 && f64lib.up == 0);
  }
  // The path is worth having: ordinary operands stay in it.
  EXPECT_GT(tried, 100000);
  EXPECT_GT(ordinary_accepted, ordinary * 95 / 100);
  EXPECT_GT(accepted, tried / 2);
}

TEST(LiftedX87, DoublePathKeepsTheEightyBitResults) { CheckDoublePath(4242); }

#if defined(__x86_64__)
// A host that flushes denormals to zero (code built for fast math turns
// that on process-wide) must not change what the double path gives.
TEST(LiftedX87, DoublePathIgnoresTheHostFlushingDenormals) {
  const unsigned saved = __builtin_ia32_stmxcsr();
  __builtin_ia32_ldmxcsr(saved | 0x8040);  // FTZ and DAZ
  CheckDoublePath(777);
  __builtin_ia32_ldmxcsr(saved);
}
#endif

// The double path's range tests at their edges: each operation either
// stays in the path, with the 80-bit value (and, in the full form, flags
// and C1), or leaves it, as the row says; the operands, loaded from memory,
// enter exactly when they are zeros or normals.
TEST(LiftedX87, DoublePathRangeEdges) {
  const double min = std::ldexp(1.0, -1022), max = std::numeric_limits<double>::max();
  const double ulp = std::ldexp(1.0, -1074);
  struct Row {
    Op op;
    double a, b;
    bool value, full;  // stays in the path: value only, with flags (for
                       // operands and results of a tame size only)
  };
  const Row rows[] = {
      // Sums: the smallest normal and the denormal below it, cancellation,
      // the largest finite and past it.
      {Op::Add, 2 * min, -min, true, false},
      {Op::Add, min, -ulp * 2, false, false},
      {Op::Sub, min, min, true, false},
      {Op::SubR, -3.5, -3.5, true, true},
      {Op::Add, max, -0.0, true, false},
      {Op::Add, max, std::ldexp(1.0, 970), false, false},
      {Op::Sub, -max, std::ldexp(1.0, 971), false, false},
      // Products: twice the smallest normal (the least result kept), the
      // smallest normal, zero factors, underflow to zero, overflow.
      {Op::Mul, 2 * min, 1.0, true, false},
      {Op::Mul, std::ldexp(1.0, -600), std::ldexp(1.0, -421), true, false},
      {Op::Mul, min, 1.0, false, false},
      {Op::Mul, std::ldexp(1.0, -600), std::ldexp(1.0, -422), false, false},
      {Op::Mul, 0.0, -max, true, false},
      {Op::Mul, -min, 0.0, true, false},
      {Op::Mul, std::ldexp(1.0, -600), std::ldexp(1.0, -600), false, false},
      {Op::Mul, std::ldexp(1.0, 600), std::ldexp(1.0, 424), false, false},
      {Op::Mul, std::ldexp(1.0, 600), std::ldexp(1.0, 423), true, false},
      // Quotients: zero dividends, zero divisors, the same edges.
      {Op::Div, 0.0, 3.0, true, true},
      {Op::Div, -0.0, -min, true, true},
      {Op::Div, 3.0, 0.0, false, false},
      {Op::Div, 0.0, -0.0, false, false},
      {Op::DivR, 0.0, 5.0, false, false},
      {Op::DivR, 2.0, 0.0, true, true},
      {Op::Div, 2 * min, 1.0, true, false},
      {Op::Div, min, 1.0, false, false},
      {Op::Div, std::ldexp(1.0, -600), std::ldexp(1.0, 421), true, false},
      {Op::Div, std::ldexp(1.0, -600), std::ldexp(1.0, 422), false, false},
      {Op::Div, std::ldexp(1.0, 600), std::ldexp(1.0, -424), false, false},
      {Op::Div, max, 0.5, false, false},
  };
  for (const Row& r : rows) {
    const Result want = Arith(0x027F, r.op, FromD(r.a), FromD(r.b));
    double out = -7.0;
    uint32_t fl = 0x20;
    bool c1 = true;
    EXPECT_EQ(ArithD(r.op, r.a, r.b, &out, &fl, &c1, false), r.value)
        << "value only: op " << int(r.op) << " " << r.a << " " << r.b;
    if (r.value) EXPECT_TRUE(Same(FromD(out), V{want.sig, want.se}) && fl == 0x20 && c1) << r.a << " " << r.b;
    else EXPECT_EQ(out, -7.0);
    out = -7.0;
    fl = 0;
    EXPECT_EQ(ArithD(r.op, r.a, r.b, &out, &fl, &c1), r.full) << "full: op " << int(r.op) << " " << r.a << " " << r.b;
    if (r.full)
      EXPECT_TRUE(Same(FromD(out), V{want.sig, want.se}) && fl == want.flags && c1 == bool(want.up))
          << r.a << " " << r.b;
  }
  // Operands at the ends of each kind.
  const std::pair<uint32_t, bool> f32s[] = {
      {0x00000000u, true},  {0x80000000u, true},  {0x00000001u, false}, {0x807FFFFFu, false},
      {0x00800000u, true},  {0x80800000u, true},  {0x7F7FFFFFu, true},  {0xFF7FFFFFu, true},
      {0x7F800000u, false}, {0xFF800000u, false}, {0x7FC00000u, false}, {0xFF800001u, false}};
  for (const auto& [bits, in] : f32s) {
    double d = -7.0;
    EXPECT_EQ(OperandF32(bits, &d), in) << std::hex << bits;
    if (in) EXPECT_TRUE(Same(FromD(d), Val(LoadF32(bits)))) << std::hex << bits;
  }
  const std::pair<uint64_t, bool> f64s[] = {
      {0x0000000000000000ull, true},  {0x8000000000000000ull, true},  {0x0000000000000001ull, false},
      {0x800FFFFFFFFFFFFFull, false}, {0x0010000000000000ull, true},  {0x8010000000000000ull, true},
      {0x7FEFFFFFFFFFFFFFull, true},  {0xFFEFFFFFFFFFFFFFull, true},  {0x7FF0000000000000ull, false},
      {0xFFF0000000000000ull, false}, {0x7FF8000000000000ull, false}, {0xFFF0000000000001ull, false}};
  for (const auto& [bits, in] : f64s) {
    double d = -7.0;
    EXPECT_EQ(OperandF64(bits, &d), in) << std::hex << bits;
    if (in) EXPECT_TRUE(Same(FromD(d), Val(LoadF64(bits)))) << std::hex << bits;
  }
}

TEST(LiftedX87, MemoryOperandsEnterOnlyWhenTheLibraryReadsThemAlike) {
  Rng g{31337};
  for (int i = 0; i < 200000; ++i) {
    const uint32_t f = uint32_t(g.Next()) >> (g.Below(2) ? 0 : 9) << (g.Below(2) ? 0 : 9);
    double d = -7.0;
    if (OperandF32(f, &d)) {
      const Result r = LoadF32(f);
      ASSERT_TRUE(Same(FromD(d), V{r.sig, r.se}) && r.flags == 0) << std::hex << f;
      // An arithmetic memory operand raises nothing of its own either.
      const Result a = ArithF32(0x027F, Op::Add, FromD(1.5), f);
      const Result b = Arith(0x027F, Op::Add, FromD(1.5), FromD(d));
      ASSERT_TRUE(Same(V{a.sig, a.se}, V{b.sig, b.se}) && a.flags == b.flags && a.up == b.up);
    } else {
      ASSERT_EQ(d, -7.0);
      const uint32_t e = (f >> 23) & 0xFF;
      ASSERT_TRUE(e == 0xFF || (e == 0 && (f << 1) != 0)) << std::hex << f;
    }
    const uint64_t b = BitsOf(RandomDouble(g));
    double v = -7.0, w = -7.0;
    const bool in = OperandF64(b, &v);
    ASSERT_EQ(in, CompareOperandF64(b, &w));
    if (in) {
      const Result r = LoadF64(b);
      ASSERT_TRUE(Same(FromD(v), V{r.sig, r.se}) && r.flags == 0 && v == w);
      ASSERT_EQ(CompareD(1.0, v), CompareF64(FromD(1.0), b));
    }
    const int64_t n = int64_t(g.Next()) >> g.Below(64);
    double x = -7.0;
    if (OperandI64(n, &x)) ASSERT_TRUE(Same(FromD(x), FromInt(n))) << n;
    else ASSERT_EQ(x, -7.0);
  }
  double x;
  EXPECT_TRUE(OperandI64(INT64_MIN, &x));
  EXPECT_FALSE(OperandI64(INT64_MAX, &x));
  EXPECT_TRUE(OperandI64((int64_t(1) << 53) + 2, &x));
  EXPECT_FALSE(OperandI64((int64_t(1) << 53) + 1, &x));
  // The irrational constants carry more than 53 bits: FLDPI leaves the path.
  EXPECT_FALSE(ToD(ConstValue(0x027F, Const::Pi), &x));
  EXPECT_TRUE(ToD(ConstValue(0x027F, Const::One), &x));
}

#if defined(__x86_64__)
}  // namespace
#include "x87/tests/host.h"
namespace {

// Each arithmetic operation with this CPU's instructions for it: register,
// m32, m64, m16 and m32 integer operands.
namespace host = talvo::x87::host;
struct HostOp {
  Op op;
  host::Res (*reg)(uint16_t, F80, F80);
  host::Res (*m32)(uint16_t, F80, uint32_t);
  host::Res (*m64)(uint16_t, F80, uint64_t);
  host::Res (*i16)(uint16_t, F80, int16_t);
  host::Res (*i32)(uint16_t, F80, int32_t);
};
const HostOp kHostOps[] = {
    {Op::Add, host::Fadd, host::FaddM32, host::FaddM64, host::FiaddM16, host::FiaddM32},
    {Op::Mul, host::Fmul, host::FmulM32, host::FmulM64, host::FimulM16, host::FimulM32},
    {Op::Sub, host::Fsub, host::FsubM32, host::FsubM64, host::FisubM16, host::FisubM32},
    {Op::SubR, host::Fsubr, host::FsubrM32, host::FsubrM64, host::FisubrM16, host::FisubrM32},
    {Op::Div, host::Fdiv, host::FdivM32, host::FdivM64, host::FidivM16, host::FidivM32},
    {Op::DivR, host::Fdivr, host::FdivrM32, host::FdivrM64, host::FidivrM16, host::FidivrM32},
};

// The 80-bit path's fronts against this CPU's own x87 unit, under every
// precision and rounding control: value, exception flags and C1 of the
// arithmetic (register and memory operands), the stores and the compares.
// Operands are the double path's kind and full 80-bit values beside them,
// so both the inline case and the library's are met.
TEST(LiftedX87, EightyBitFrontsEqualTheHostUnit) {
  Rng g{2718};
  auto operand = [&] {
    if (g.Below(4)) return FromD(RandomDouble(g));
    return V{g.Next() | 0x8000000000000000ull, uint16_t((g.Below(2) << 15) | (0x3FFF - 80 + g.Below(160)))};
  };
  const auto& ops = kHostOps;
  auto same = [](const Result& r, const host::Res& h) {
    return r.sig == h.st0.sig && r.se == h.st0.se && (r.flags & 0x3F) == (h.sw & 0x3F) &&
           bool(r.up) == bool(h.sw & 0x200);
  };
  int inline_cases = 0;
  for (uint32_t pc : {0u, 2u, 3u})
    for (uint32_t rc = 0; rc < 4; ++rc) {
      const uint16_t cw = uint16_t(0x007F | pc << 8 | rc << 10);
      for (int i = 0; i < 20000; ++i) {
        const V a = operand();
        V b = operand();
        if (g.Below(8) == 0) b = a;
        const auto& o = ops[g.Below(6)];
        double da, db;
        inline_cases += pc == 2 && rc == 0 && ToD(a, &da) && ToD(b, &db);
        const host::Res hr = o.reg(cw, ToF80(a), ToF80(b));
        const Result r = ArithFast(cw, o.op, a, b);
        ASSERT_TRUE(same(r, hr))
            << "op " << int(o.op) << " cw " << std::hex << cw << " a " << a.se << ":" << a.sig << " b " << b.se
            << ":" << b.sig << " got " << r.se << ":" << r.sig << " fl " << r.flags << " up " << int(r.up);
        const uint64_t m64 = BitsOf(RandomDouble(g));
        const host::Res hm64 = o.m64(cw, ToF80(a), m64);
        ASSERT_TRUE(same(ArithF64Fast(cw, o.op, a, m64), hm64))
            << "op " << int(o.op) << " cw " << std::hex << cw << " m64 " << m64;
        const uint32_t m32 = uint32_t(g.Next()) >> (g.Below(2) ? 0 : 9) << (g.Below(2) ? 0 : 9);
        const host::Res hm32 = o.m32(cw, ToF80(a), m32);
        ASSERT_TRUE(same(ArithF32Fast(cw, o.op, a, m32), hm32))
            << "op " << int(o.op) << " cw " << std::hex << cw << " m32 " << m32;
        // Asked for the value alone (the flag already raised, C1 dead), the
        // fronts still give the host's value and every flag but inexact.
        const auto same_value = [](const Result& v, const host::Res& h) {
          return v.sig == h.st0.sig && v.se == h.st0.se && (v.flags & 0x1F) == (h.sw & 0x1F);
        };
        ASSERT_TRUE(same_value(ArithFast(cw, o.op, a, b, false), hr))
            << "value only: op " << int(o.op) << " cw " << std::hex << cw << " a " << a.se << ":" << a.sig
            << " b " << b.se << ":" << b.sig;
        ASSERT_TRUE(same_value(ArithF64Fast(cw, o.op, a, m64, false), hm64)) << std::hex << cw << " " << m64;
        ASSERT_TRUE(same_value(ArithF32Fast(cw, o.op, a, m32, false), hm32)) << std::hex << cw << " " << m32;
        const V root = V{a.sig, uint16_t(a.se & 0x7FFF)};
        const host::Res hs = host::Fsqrt(cw, ToF80(root), ToF80(root));
        ASSERT_TRUE(same(SqrtFast(cw, root), hs)) << "fsqrt cw " << std::hex << cw << " " << root.se << ":" << root.sig;
        ASSERT_TRUE(same_value(SqrtFast(cw, root, false), hs)) << std::hex << cw << " " << root.se << ":" << root.sig;

        uint16_t sw = 0;
        const StoreResult s32 = StoreF32Fast(cw, a);
        const uint32_t h32 = host::FstM32(cw, ToF80(a), &sw);
        ASSERT_TRUE(uint32_t(s32.bits) == h32 && s32.flags == (sw & 0x3F) && bool(s32.up) == bool(sw & 0x200))
            << std::hex << cw << " " << a.se << ":" << a.sig;
        const StoreResult s64 = StoreF64Fast(cw, a);
        const uint64_t h64 = host::FstM64(cw, ToF80(a), &sw);
        ASSERT_TRUE(s64.bits == h64 && s64.flags == (sw & 0x3F) && bool(s64.up) == bool(sw & 0x200))
            << std::hex << cw << " " << a.se << ":" << a.sig;

        const auto word = [](const host::Res& h) { return uint32_t(h.sw & 0x4500) | uint32_t(h.sw & 0x3F) << 16; };
        ASSERT_EQ(CompareFast(a, b, false), word(host::Fcom(cw, ToF80(a), ToF80(b))));
        ASSERT_EQ(CompareFast(a, b, true), word(host::Fucom(cw, ToF80(a), ToF80(b))));
        ASSERT_EQ(CompareF64Fast(a, m64), word(host::FcomM64(cw, ToF80(a), m64)));
        ASSERT_EQ(CompareF32Fast(a, m32), word(host::FcomM32(cw, ToF80(a), m32)));
      }
    }
  // The inline case is the common one.
  EXPECT_GT(inline_cases, 5000);
}

// The 80-bit path's slot fronts against this CPU's x87 unit, under every
// precision and rounding control: a slot holds its value as an exact
// double or as the 80-bit value alone, and either must give the host's
// value, flags and C1. Short significands and equal operands make exact
// results (kept as doubles under every control word) and zero differences
// (whose sign rounding down decides) common.
TEST(LiftedX87, SlotFrontsEqualTheHostUnit) {
  Rng g{31415};
  auto operand = [&] {
    if (g.Below(4)) return FromD(RandomDouble(g));
    return V{g.Next() | 0x8000000000000000ull, uint16_t((g.Below(2) << 15) | (0x3FFF - 80 + g.Below(160)))};
  };
  auto slot = [&](V v) { return g.Below(4) ? SOfV(v) : SOfVAlone(v); };
  const auto& ops = kHostOps;
  // flags false: the value and every flag but inexact (C1 dead).
  auto same = [](const SResult& r, const host::Res& h, bool flags = true) {
    const V v = VOf(r.v);
    const uint32_t mask = flags ? 0x3Fu : 0x1Fu;
    return v.sig == h.st0.sig && v.se == h.st0.se && (r.flags & mask) == (h.sw & mask) &&
           (!flags || bool(r.up) == bool(h.sw & 0x200));
  };
  int exact_elsewhere = 0;  // results kept as doubles off 53 bits to nearest
  for (uint32_t pc : {0u, 2u, 3u})
    for (uint32_t rc = 0; rc < 4; ++rc) {
      const uint16_t cw = uint16_t(0x007F | pc << 8 | rc << 10);
      for (int i = 0; i < 20000; ++i) {
        const V a = operand();
        const V b = g.Below(8) ? operand() : a;
        const S sa = slot(a), sb = slot(b);
        const auto& o = ops[g.Below(6)];
        const bool flags = g.Below(2);
        const host::Res hr = o.reg(cw, ToF80(a), ToF80(b));
        const SResult r = ArithFast(cw, o.op, sa, sb, flags);
        ASSERT_TRUE(same(r, hr, flags))
            << "op " << int(o.op) << " cw " << std::hex << cw << " a " << a.se << ":" << a.sig << " b " << b.se
            << ":" << b.sig << " got " << VOf(r.v).se << ":" << VOf(r.v).sig << " fl " << r.flags;
        exact_elsewhere += Exact(r.v) && (cw & 0x0F00u) != 0x0200u;
        double dr;
        ASSERT_EQ(Exact(r.v), ToD(VOf(r.v), &dr)) << "a result that is a double is kept as one";
        const uint64_t m64 = BitsOf(RandomDouble(g));
        ASSERT_TRUE(same(ArithF64Fast(cw, o.op, sa, m64, flags), o.m64(cw, ToF80(a), m64), flags))
            << "op " << int(o.op) << " cw " << std::hex << cw << " m64 " << m64;
        const uint32_t m32 = uint32_t(g.Next()) >> (g.Below(2) ? 0 : 9) << (g.Below(2) ? 0 : 9);
        ASSERT_TRUE(same(ArithF32Fast(cw, o.op, sa, m32, flags), o.m32(cw, ToF80(a), m32), flags))
            << "op " << int(o.op) << " cw " << std::hex << cw << " m32 " << m32;
        const int32_t n = int32_t(g.Next() >> g.Below(64));
        ASSERT_TRUE(same(ArithI16(cw, o.op, sa, int16_t(n), flags), o.i16(cw, ToF80(a), int16_t(n)), flags))
            << "op " << int(o.op) << " cw " << std::hex << cw << " i16 " << int16_t(n);
        ASSERT_TRUE(same(ArithI32(cw, o.op, sa, n, flags), o.i32(cw, ToF80(a), n), flags))
            << "op " << int(o.op) << " cw " << std::hex << cw << " i32 " << n;
        const V root = V{a.sig, uint16_t(a.se & 0x7FFF)};
        ASSERT_TRUE(same(SqrtFast(cw, slot(root), flags), host::Fsqrt(cw, ToF80(root), ToF80(root)), flags))
            << "fsqrt cw " << std::hex << cw << " " << root.se << ":" << root.sig;

        const auto word = [](const host::Res& h) { return uint32_t(h.sw & 0x4500) | uint32_t(h.sw & 0x3F) << 16; };
        ASSERT_EQ(CompareFast(sa, sb, false), word(host::Fcom(cw, ToF80(a), ToF80(b))));
        ASSERT_EQ(CompareFast(sa, sb, true), word(host::Fucom(cw, ToF80(a), ToF80(b))));
        ASSERT_EQ(CompareFast(sa, V{0, 0}, false), word(host::Ftst(cw, ToF80(a), ToF80(a))));
        ASSERT_EQ(CompareF64Fast(sa, m64), word(host::FcomM64(cw, ToF80(a), m64)));
        ASSERT_EQ(CompareF32Fast(sa, m32), word(host::FcomM32(cw, ToF80(a), m32)));
      }
    }
  EXPECT_GT(exact_elsewhere, 5000);
}
#endif

}  // namespace
