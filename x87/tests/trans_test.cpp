// The transcendental instructions against the host's x87 unit (special
// operands, stack faults and flags exactly; computed values within one unit
// in the last place) and against exact reference values of the processor's
// reduction model computed with mpmath (x87/gen_trans_tables.py), to the bit.
#include <gtest/gtest.h>

#include <cstdio>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "x87/tests/trans_host.h"
#include "x87/trans.h"
#include "x87/x87.h"

namespace talvo::x87 {
namespace {

using trans_host::Image;

enum Insn { kSin, kCos, kSinCos, kTan, kPatan, kF2xm1, kYl2x, kYl2xp1 };

struct InsnInfo {
  const char* name;
  void (*emu)(State&);
  Image (*host)(uint16_t, int, F80, F80);
  bool two_operand;
};

const InsnInfo kInsns[] = {
    {"FSIN", Sin, trans_host::Fsin, false},        {"FCOS", Cos, trans_host::Fcos, false},
    {"FSINCOS", SinCos, trans_host::Fsincos, false}, {"FPTAN", Ptan, trans_host::Fptan, false},
    {"FPATAN", Patan, trans_host::Fpatan, true},   {"F2XM1", F2xm1, trans_host::F2xm1, false},
    {"FYL2X", Yl2x, trans_host::Fyl2x, true},      {"FYL2XP1", Yl2xp1, trans_host::Fyl2xp1, true},
};

uint16_t CwFor(int rc) { return uint16_t(0x037F | (rc << 10)); }

// The library on a stack built like the host's (see trans_host.h).
Image Emu(Insn insn, uint16_t cw, int depth, F80 a, F80 b) {
  State s{};
  Init(s);
  SetControlWord(s, cw);
  if (depth >= 8)
    for (int i = 0; i < 7; ++i) LoadF80(s, b);
  else if (depth == 2)
    LoadF80(s, b);
  if (depth >= 1) LoadF80(s, a);
  kInsns[insn].emu(s);
  Image o;
  o.sw = StatusWord(s);
  o.tag = TagWord(s);
  for (int i = 0; i < 8; ++i)
    if (!((s.empty >> ((s.top + i) & 7)) & 1)) o.st[i] = s.r[(s.top + i) & 7];
  return o;
}

std::string Hex(F80 v) {
  char b[32];
  std::snprintf(b, sizeof b, "%04X:%016llX", v.se, (unsigned long long)v.sig);
  return b;
}

// Distance in units of the last place between two finite values of one sign.
uint64_t Ulps(F80 a, F80 b) {
  if ((a.se ^ b.se) & 0x8000) return ~0ull;
  auto key = [](F80 v) {
    const uint64_t e = v.se & 0x7FFF;
    return (unsigned __int128)(e ? e - 1 : 0) * (1ull << 63) + (e ? v.sig - kJ : v.sig) +
           (e ? (1ull << 63) : 0);
  };
  const auto ka = key(a), kb = key(b);
  const auto d = ka > kb ? ka - kb : kb - ka;
  return d > 1000 ? ~0ull : uint64_t(d);
}

bool Finite(F80 v) { return (v.se & 0x7FFF) != 0x7FFF; }
bool IsFiniteNonZero(F80 v) { return Finite(v) && !IsZero(v) && !IsUnsupported(v); }

// "" when the two images agree: words exactly, each register exactly or,
// for a rounded result (PE), within `ulps` units. C1 of a computed result
// (`computed`) follows the processor's own approximation before its final
// rounding, so it may differ where that approximation and the exact value
// lie on two sides of the rounded result.
std::string Compare(const Image& emu, const Image& host, uint64_t ulps, bool computed = false) {
  std::string why;
  bool off_by_ulp = false;
  for (int i = 0; i < 8; ++i) {
    const F80 e = emu.st[i], h = host.st[i];
    if (e.sig == h.sig && e.se == h.se) continue;
    if (ulps && (host.sw & kPE) && Finite(e) && Finite(h) && Ulps(e, h) <= ulps) {
      off_by_ulp = true;
      continue;
    }
    why += " ST(" + std::to_string(i) + ") " + Hex(e) + " vs " + Hex(h);
  }
  const uint16_t mask = (off_by_ulp || computed) ? uint16_t(~kC1) : 0xFFFF;
  if ((emu.sw & mask) != (host.sw & mask)) {
    char b[64];
    std::snprintf(b, sizeof b, " sw %04X vs %04X", emu.sw, host.sw);
    why += b;
  }
  if (emu.tag != host.tag) {
    char b[64];
    std::snprintf(b, sizeof b, " tag %04X vs %04X", emu.tag, host.tag);
    why += b;
  }
  return why;
}

F80 LD(long double d) {
  F80 v{};
  __builtin_memcpy(&v, &d, 10);
  return v;
}

const F80 kQNaN{0xC000000000001234ull, 0x7FFF};
const F80 kNegQNaN{0xC000000000005678ull, 0xFFFF};
const F80 kSNaN{0x8000000000000ABCull, 0x7FFF};
const F80 kDenormal{0x0000000012345678ull, 0x0000};       // about 2^-16416
const F80 kPseudoDenormal{0x8000000000000001ull, 0x0000};
const F80 kUnnormal{0x4000000000000000ull, 0x4000};
const F80 kInf{kJ, 0x7FFF};
const F80 kNegInf{kJ, 0xFFFF};

// Operands that reach every fixed rule, the pseudo-denormal and unsupported
// encodings, and the boundaries of the computed paths.
std::vector<F80> SpecialOperands() {
  return {
      F80{0, 0},         F80{0, 0x8000},       LD(1),          LD(-1),
      LD(2.5),           LD(0.5),              LD(-0.75),      LD(3),
      LD(8),             LD(-2),               LD(0x1p-70L),   LD(-0x1p-70L),
      LD(0x1p63L),       F80{~0ull, 0x403D},   LD(31.5L / 32), LD(-1.0L / 32),
      LD(0x1p-6L),       LD(0x1p-71L),         LD(0x1p-80L),   LD(1e300L),
      kDenormal,         kPseudoDenormal,      kUnnormal,      kInf,
      kNegInf,           kQNaN,                kNegQNaN,       kSNaN,
  };
}

// Operands whose result the model computes (rather than fixes by a rule).
bool ComputedPath(Insn insn, F80 a, F80 b) {
  if (!IsFiniteNonZero(a)) return false;
  const int e = int(Exp(a)) ? int(Exp(a)) : 1 - __builtin_clzll(a.sig);
  switch (insn) {
    case kSin: case kCos: case kSinCos: case kTan: return e > 0x3FBA && e < 0x403E;
    case kF2xm1: return e < 0x3FFF;
    case kPatan: return IsFiniteNonZero(b);
    case kYl2x: return IsFiniteNonZero(b) && !Neg(a) && !(a.se == 0x3FFF && a.sig == kJ);
    default: return IsFiniteNonZero(b) && !(Neg(a) && e >= 0x3FFF);
  }
}

// Where this processor and the library knowingly differ: the library keeps
// the model it was built to (see Known below).
struct KnownDifference {
  Insn insn;
  const char* reason;
  bool (*applies)(F80 a, F80 b);
};

bool PseudoDenormal(F80 a, F80) { return Exp(a) == 0 && (a.sig & kJ); }
bool NegInfWithDenormal(F80 a, F80 b) { return Neg(a) && IsInf(a) && IsDenormalLike(b); }

bool PlusOne(F80 a, F80) { return a.se == 0x3FFF && a.sig == kJ; }
bool TinyOrDenormal(F80 a, F80) { return !IsZero(a) && !IsUnsupported(a) && Exp(a) <= 0x3FBA; }

const KnownDifference kKnown[] = {
    // Seen on Intel processors by an earlier probe; this AMD processor agrees
    // with the model here.
    {kSin, "FSIN of an argument below 2^-68 or a denormal on Intel processors", TinyOrDenormal},
    {kCos, "FCOS of an argument below 2^-68 or a denormal on Intel processors", TinyOrDenormal},
    {kSinCos, "FSINCOS as FSIN and FCOS of a tiny argument on Intel processors", TinyOrDenormal},
    {kTan, "FPTAN of a pseudo-denormal: the processor rounds it down like FSIN; the model "
           "rounds x plus an infinitely small amount", PseudoDenormal},
    {kF2xm1, "F2XM1 of +1.0: the processor sets C1 under RC nearest and up; the model fixes C1 = 0",
     PlusOne},
    {kYl2x, "x = -inf with a denormal y: the processor gives the indefinite without DE",
     NegInfWithDenormal},
    {kYl2xp1, "x = -inf with a denormal y: the processor gives the indefinite without DE",
     NegInfWithDenormal},
};

const KnownDifference* Known(Insn insn, F80 a, F80 b) {
  for (const auto& k : kKnown)
    if (k.insn == insn && k.applies(a, b)) return &k;
  return nullptr;
}

// FYL2X of x = 0.5 and y = 3 on a full stack (-3, exact): Intel processors
// (family 6 model 85) set C1 under two rounding controls, where this AMD
// processor and the model leave it clear. Only C1 may differ, only for the
// instructions listed here, and only where the probe below finds this
// processor differing; everything else on a full stack is compared exactly.
const Insn kFullStackC1[] = {kYl2x};

// The probe at the test's start, printed: for each instruction and rounding
// control, whether this processor's result on the full stack differs from
// the library's in C1 alone.
struct FullStackProbe {
  bool c1_only[8][4]{};
};

FullStackProbe ProbeFullStack() {
  FullStackProbe p;
  int differ = 0;
  for (int insn = 0; insn < 8; ++insn) {
    for (int rc = 0; rc < 4; ++rc) {
      const Image h = kInsns[insn].host(CwFor(rc), 8, LD(0.5), LD(3));
      Image e = Emu(Insn(insn), CwFor(rc), 8, LD(0.5), LD(3));
      if (Compare(e, h, 1).empty()) continue;
      e.sw ^= kC1;
      p.c1_only[insn][rc] = Compare(e, h, 1).empty();
      ++differ;
      std::printf("probe: %s on a full stack, rc %d: the processor's status word %04X, the library's %04X%s\n",
                  kInsns[insn].name, rc, h.sw, e.sw ^ kC1, p.c1_only[insn][rc] ? " (C1 alone)" : "");
    }
  }
  if (!differ) std::printf("probe: on a full stack this processor gives the library's results in every rounding control\n");
  return p;
}

bool FullStackC1Known(const FullStackProbe& p, Insn insn, int rc) {
  for (Insn k : kFullStackC1)
    if (k == insn) return p.c1_only[insn][rc];
  return false;
}

TEST(TransHost, FullStackC1DifferenceIsAcceptedOnlyWhereListedAndSeen) {
  FullStackProbe p;
  p.c1_only[kYl2x][0] = p.c1_only[kSin][0] = true;
  EXPECT_TRUE(FullStackC1Known(p, kYl2x, 0)) << "listed and seen";
  EXPECT_FALSE(FullStackC1Known(p, kYl2x, 1)) << "listed, not seen under this rounding control";
  EXPECT_FALSE(FullStackC1Known(p, kSin, 0)) << "seen, not listed";
}

TEST(TransHost, SpecialOperandsAndStackFaultsMatchTheProcessor) {
  const auto ops = SpecialOperands();
  const FullStackProbe probe = ProbeFullStack();
  int compared = 0, known = 0;
  for (int insn = 0; insn < 8; ++insn) {
    const InsnInfo& info = kInsns[insn];
    for (int rc = 0; rc < 4; ++rc) {
      const uint16_t cw = CwFor(rc);
      // Empty stack, and for two operands an empty ST(1): underflow (and the pop).
      for (int depth : {0, 1}) {
        if (depth == 1 && !info.two_operand) continue;
        const Image h = info.host(cw, depth, LD(2), LD(3));
        const Image e = Emu(Insn(insn), cw, depth, LD(2), LD(3));
        EXPECT_EQ(Compare(e, h, 0), "") << info.name << " depth " << depth;
      }
      // A full stack: FSINCOS and FPTAN overflow.
      {
        const Image h = info.host(cw, 8, LD(0.5), LD(3));
        Image e = Emu(Insn(insn), cw, 8, LD(0.5), LD(3));
        if (FullStackC1Known(probe, Insn(insn), rc)) {
          e.sw ^= kC1;
          ++known;
        }
        EXPECT_EQ(Compare(e, h, 1), "") << info.name << " full stack, rc " << rc;
      }
      for (const F80 a : ops) {
        for (const F80 b : info.two_operand ? ops : std::vector<F80>{LD(7)}) {
          const Image h = info.host(cw, 2, a, b);
          const Image e = Emu(Insn(insn), cw, 2, a, b);
          const bool computed = ComputedPath(Insn(insn), a, b);
          const std::string why = Compare(e, h, 1, computed && (h.sw & kPE));
          if (!why.empty() && Known(Insn(insn), a, b)) {
            ++known;
            continue;
          }
          ++compared;
          EXPECT_EQ(why, "") << info.name << " rc " << rc << " a " << Hex(a) << " b " << Hex(b);
        }
      }
    }
  }
  EXPECT_GT(compared, 9000);
  std::printf("compared %d, known differences %d\n", compared, known);
}

// Random arguments over each computed range, every rounding control.
F80 RandomArg(std::mt19937_64& g, Insn insn, bool second) {
  const uint64_t sig = g() | kJ;
  const uint16_t sign = (g() & 1) ? 0x8000 : 0;
  auto exp_in = [&](int lo, int hi) { return uint16_t(0x3FFF + lo + int(g() % uint64_t(hi - lo + 1))); };
  switch (insn) {
    case kSin: case kCos: case kSinCos: case kTan:
      return F80{sig, uint16_t(sign | exp_in(-67, 62))};
    case kPatan:
      return F80{sig, uint16_t(sign | exp_in(-40, 40))};
    case kF2xm1:
      return F80{sig, uint16_t(sign | exp_in(-70, -1))};
    case kYl2x:
      return second ? F80{sig, uint16_t(sign | exp_in(-60, 60))} : F80{sig, exp_in(-300, 300)};
    default:
      if (second) return F80{sig, uint16_t(sign | exp_in(-60, 60))};
      return F80{sig, uint16_t(((g() % 3) == 0 ? 0x8000 : 0) | exp_in(-90, -1))};
  }
}

TEST(TransHost, RandomArgumentsWithinOneUlpOfTheProcessor) {
  std::mt19937_64 g(1214);
  for (int insn = 0; insn < 8; ++insn) {
    const InsnInfo& info = kInsns[insn];
    int exact = 0, total = 0;
    for (int i = 0; i < 3000; ++i) {
      const F80 a = RandomArg(g, Insn(insn), false), b = RandomArg(g, Insn(insn), true);
      const uint16_t cw = CwFor(i & 3);
      const Image h = info.host(cw, 2, a, b);
      const Image e = Emu(Insn(insn), cw, 2, a, b);
      ASSERT_EQ(Compare(e, h, 1, true), "") << info.name << " rc " << (i & 3) << " a " << Hex(a)
                                      << " b " << Hex(b);
      exact += Compare(e, h, 0).empty();
      ++total;
    }
    std::printf("%-8s bit-exact with the processor in %d of %d\n", info.name, exact, total);
  }
}

struct RefResult {
  uint64_t sig;
  uint16_t se;
  int up;
};
struct RefCase {
  Insn insn;
  F80 x, y;
  RefResult r[4];
};
const RefCase kRef[] = {
#include "x87/tests/trans_ref.inc"
};

TEST(TransReference, ResultsAreTheCorrectlyRoundedModelValues) {
  for (bool softfloat_only : {false, true}) {
    g_softfloat_only = softfloat_only;
    for (const RefCase& c : kRef) {
      for (int rc = 0; rc < 4; ++rc) {
        const Image e = Emu(c.insn, CwFor(rc), 2, c.x, c.y);
        const RefResult& want = c.r[rc];
        const F80 got = e.st[c.insn == kTan ? 1 : 0];  // FPTAN pushes 1.0 above tan
        EXPECT_TRUE(got.sig == want.sig && got.se == want.se && bool(e.sw & kC1) == bool(want.up))
            << kInsns[c.insn].name << " rc " << rc << " x " << Hex(c.x) << " y " << Hex(c.y)
            << ": " << Hex(got) << " C1 " << bool(e.sw & kC1) << ", want "
            << Hex(F80{want.sig, want.se}) << " C1 " << want.up
            << (softfloat_only ? " (reference path)" : "");
        EXPECT_TRUE(e.sw & kPE);
      }
    }
  }
  g_softfloat_only = false;
}

// Values the model fixes where no host oracle can tell, or where the
// processor differs from it.
TEST(TransModel, FixedResults) {
  struct Case {
    Insn insn;
    int rc;
    F80 x, y;
    F80 want;
    uint16_t flags;  // exception flags of the status word
    bool c1;
  };
  const F80 y_denormal{1ull << 45, 0};  // 2^-16400
  const Case cases[] = {
      // Below 2^-68 the model rounds x minus (FSIN) or plus (FPTAN) an
      // infinitely small amount, and cos x just below 1.
      {kSin, 0, LD(0x1p-70L), {}, LD(0x1p-70L), kPE, true},
      {kSin, 3, LD(0x1p-70L), {}, F80{~0ull, 0x3FFF - 71}, kPE, false},
      {kSin, 0, kDenormal, {}, kDenormal, kDE | kUE | kPE, true},
      {kSin, 3, kDenormal, {}, F80{kDenormal.sig - 1, 0}, kDE | kUE | kPE, false},
      {kCos, 0, LD(0x1p-70L), {}, LD(1), kPE, true},
      {kCos, 1, LD(0x1p-70L), {}, F80{~0ull, 0x3FFE}, kPE, false},
      {kTan, 0, LD(0x1p-70L), {}, LD(0x1p-70L), kPE, false},
      {kTan, 2, LD(0x1p-70L), {}, F80{kJ + 1, 0x3FFF - 70}, kPE, true},
      // FPATAN of infinities and the scaled path of a huge exponent gap.
      {kPatan, 0, kNegInf, kInf, F80{0x96CBE3F9990E91A8ull, 0x4000}, kPE, true},
      {kPatan, 3, kNegInf, kInf, F80{0x96CBE3F9990E91A7ull, 0x4000}, kPE, false},
      {kPatan, 0, LD(1), y_denormal, y_denormal, kDE | kUE | kPE, true},
      {kPatan, 3, LD(-1), y_denormal, F80{0xC90FDAA22168C234ull, 0x4000}, kDE | kPE, false},
      {kPatan, 0, F80{0, 0x8000}, F80{0, 0x8000}, F80{0xC90FDAA22168C235ull, 0xC000}, kPE, true},
      {kPatan, 0, LD(1), LD(1), F80{0xC90FDAA22168C235ull, 0x3FFE}, kPE, true},
      // F2XM1 outside (-1, 1) and the exact results that still raise PE.
      {kF2xm1, 0, LD(2.5), {}, LD(2.5), kPE, false},
      {kF2xm1, 0, LD(-1), {}, LD(-0.5), kPE, false},
      {kF2xm1, 0, kNegInf, {}, LD(-1), 0, false},
      {kYl2x, 0, LD(8), LD(3), LD(9), kPE, false},
      {kYl2x, 0, LD(1), LD(3), LD(0), 0, false},
      {kYl2x, 0, F80{0, 0}, LD(-2), kInf, kZE, false},
      {kYl2x, 0, LD(-1), LD(3), kIndefinite, kIE, false},
      {kYl2x, 0, kInf, F80{0, 0}, kIndefinite, kIE, false},
      {kYl2x, 0, LD(1), kNegInf, kIndefinite, kIE, false},
      {kYl2xp1, 0, LD(-1), LD(3), LD(-1), kPE, false},
      {kYl2xp1, 0, LD(-5), LD(3), LD(-5), kPE, false},
      {kYl2xp1, 0, F80{0, 0x8000}, LD(3), F80{0, 0x8000}, 0, false},
  };
  for (const Case& c : cases) {
    const Image e = Emu(c.insn, CwFor(c.rc), 2, c.x, c.y);
    EXPECT_EQ(Hex(e.st[c.insn == kTan ? 1 : 0]), Hex(c.want)) << kInsns[c.insn].name << " rc " << c.rc << " x " << Hex(c.x);
    EXPECT_EQ(e.sw & 0x3F, c.flags) << kInsns[c.insn].name << " x " << Hex(c.x);
    EXPECT_EQ(bool(e.sw & kC1), c.c1) << kInsns[c.insn].name << " x " << Hex(c.x);
  }
}

TEST(TransModel, TwoOperandInstructionsPopAfterAnEmptyOperand) {
  for (Insn insn : {kPatan, kYl2x, kYl2xp1}) {
    State s{};
    Init(s);
    LoadF80(s, LD(1));  // ST(0) only; ST(1) empty
    kInsns[insn].emu(s);
    EXPECT_EQ(s.top, 0) << kInsns[insn].name;
    EXPECT_EQ(s.empty, 0xFE) << kInsns[insn].name;
    EXPECT_EQ(Hex(s.r[0]), Hex(kIndefinite));
    EXPECT_EQ(s.sw & 0x7F, kIE | kSF);
  }
}

TEST(TransModel, FsinBeyondTwoToThe63SetsC2AndChangesNothingElse) {
  State s{};
  Init(s);
  LoadF80(s, LD(0x1p63L));
  s.sw |= kC1;
  Sin(s);
  EXPECT_EQ(s.sw, kC2);
  EXPECT_EQ(Hex(s.r[s.top]), Hex(LD(0x1p63L)));
  EXPECT_EQ(s.empty, 0x7F);
}

}  // namespace
}  // namespace talvo::x87

namespace talvo::x87 {
namespace {

// Under CTest each test runs in a process of its own, so the threads here
// make the first use of the fixed-point tables together.
TEST(TransModel, ConcurrentFirstUseGivesTheSameResults) {
  std::vector<F80> args;
  std::mt19937_64 g(5);
  for (int i = 0; i < 256; ++i) args.push_back(F80{g() | kJ, uint16_t(0x3FFF - 20 + int(g() % 30))});
  auto run = [&](std::vector<F80>& out) {
    for (const F80 a : args) {
      State s{};
      Init(s);
      LoadF80(s, a);
      SinCos(s);
      out.push_back(s.r[s.top]);
      out.push_back(s.r[(s.top + 1) & 7]);
    }
  };
  std::vector<std::vector<F80>> results(6);
  std::vector<std::thread> threads;
  for (auto& r : results) threads.emplace_back(run, std::ref(r));
  for (auto& t : threads) t.join();
  std::vector<F80> serial;
  run(serial);
  for (const auto& r : results) {
    ASSERT_EQ(r.size(), serial.size());
    for (size_t i = 0; i < r.size(); ++i) ASSERT_EQ(Hex(r[i]), Hex(serial[i]));
  }
}

}  // namespace
}  // namespace talvo::x87

namespace talvo::x87 {
namespace {

// Unmasked exceptions are recorded like masked ones and mark the state.
TEST(TransModel, UnmaskedFlagsSetPending) {
  struct Case {
    Insn insn;
    uint16_t cw;
    int depth;
    F80 a;
    uint8_t pending;
  };
  const Case cases[] = {
      {kSin, 0x035F, 2, LD(0.5), 1},   // PE unmasked
      {kSin, 0x037F, 2, LD(0.5), 0},
      {kPatan, 0x037E, 1, LD(1), 1},   // IM unmasked, ST(1) empty
      {kSinCos, 0x037E, 8, LD(1), 1},  // IM unmasked, stack overflow
      {kF2xm1, 0x037D, 2, kDenormal, 1},  // DM unmasked
      {kYl2x, 0x037B, 2, F80{0, 0}, 1},   // ZM unmasked
  };
  for (const Case& c : cases) {
    State s{};
    Init(s);
    SetControlWord(s, c.cw);
    if (c.depth >= 8)
      for (int i = 0; i < 7; ++i) LoadF80(s, LD(7));
    else if (c.depth == 2)
      LoadF80(s, LD(7));
    LoadF80(s, c.a);
    kInsns[c.insn].emu(s);
    EXPECT_EQ(s.pending, c.pending) << kInsns[c.insn].name << " cw " << c.cw;
  }
}

}  // namespace
}  // namespace talvo::x87
