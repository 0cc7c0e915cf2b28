// The inline common case of Arith against the whole operation (ArithFull)
// and the host's SSE unit (and likewise the compare and conversion fronts), on random operands: ordinary normals, values
// near overflow and underflow, exact and inexact sums, products and
// quotients, and specials that must be left to the library; under MXCSR
// states with PE set and clear, masks set and clear, and the modes the
// inline path must refuse.
#include <gtest/gtest.h>

#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>
#if defined(__x86_64__)
#include <xmmintrin.h>
#endif

#include "image/log.h"
#include "x87/sse.h"
#include "x87/tests/sse_host.h"

namespace talvo::sse {
namespace {

#if defined(__x86_64__)

// [op][double][packed]
HostOut (*const kHost[4][2][2])(uint32_t, Xmm, Xmm) = {
    {{Addss, Addps}, {Addsd, Addpd}},
    {{Subss, Subps}, {Subsd, Subpd}},
    {{Mulss, Mulps}, {Mulsd, Mulpd}},
    {{Divss, Divps}, {Divsd, Divpd}},
};
// [double][packed]
HostOut (*const kHostSqrt[2][2])(uint32_t, Xmm, Xmm) = {{Sqrtss, Sqrtps}, {Sqrtsd, Sqrtpd}};
#endif

// Lane bits by kind: sign, biased exponent in a range, significand with a
// given number of leading bits (the rest zero, so that products and
// quotients of short significands are often exact).
template <class T>
struct Gen {
  using U = typename fast::Lane<T>::U;
  static constexpr int kMant = fast::Lane<T>::kMant;
  static constexpr uint32_t kMax = fast::Lane<T>::kExpMax;
  std::mt19937_64 rng{0x5EEDF00Dull + sizeof(T)};

  uint64_t R(uint64_t n) { return rng() % n; }

  U Make(uint32_t e, int bits) {
    U frac = U(rng()) & ((U(1) << kMant) - 1);
    if (bits < kMant) frac &= ~((U(1) << (kMant - bits)) - 1);
    return (U(R(2)) << (sizeof(U) * 8 - 1)) | (U(e) << kMant) | frac;
  }

  U Lane() {
    const uint32_t bias = fast::Lane<T>::kBias;
    const int bits = R(3) == 0 ? int(R(6)) : kMant;
    switch (R(10)) {
      case 0: return Make(kMax - 1 - uint32_t(R(4)), bits);                   // near overflow
      case 1: return Make(1 + uint32_t(R(kMant + 8)), bits);                 // near underflow
      case 2: return Make(bias - 3 + uint32_t(R(6)), int(R(4)));              // small exact values
      case 3: {                                                               // specials
        const U special[] = {0, U(1) << (sizeof(U) * 8 - 1), 1, U(kMax) << kMant,
                             (U(kMax) << kMant) | 1, (U(kMax) << kMant) | (U(1) << (kMant - 1))};
        return special[R(6)];
      }
      default: return Make(bias - 24 + uint32_t(R(48)), bits);                // ordinary
    }
  }

  Xmm Reg() {
    Xmm x;
    for (int i = 0; i < 16 / int(sizeof(U)); ++i) {
      const U v = Lane();
      std::memcpy(x.b + i * sizeof(U), &v, sizeof(U));
    }
    return x;
  }
};

bool Same(const Xmm& a, const Xmm& b) { return std::memcmp(a.b, b.b, 16) == 0; }

constexpr uint32_t kStates[] = {
    0x1F80,           // all masked, no flags
    0x1FA0,           // PE already set
    0x1FBF,           // every flag set
    0x0F80,           // PE unmasked
    0x0FA0,           // PE unmasked and already set
    0x1780,           // OE unmasked
    0x1B80,           // UE unmasked
    0x0000,           // everything unmasked
    0x3FA0, 0x5FA0, 0x7FA0,  // directed rounding
    0x9FA0,           // FTZ
    0x1FE0,           // DAZ
};

constexpr const char* kOpName[] = {"add", "sub", "mul", "div"};

// For each operation, lane count and state: the inline path either
// declines having touched nothing, or gives the library's result and
// flags, which also are the host's; Arith as a whole gives the library's.
template <class T, bool kFma>
void Check() {
  constexpr int kN = 16 / sizeof(T);
  constexpr bool dbl = sizeof(T) == 8;
  Gen<T> g;
  for (int op = 0; op < 4; ++op) {
    for (int lanes : {1, kN}) {
      for (uint32_t m : kStates) {
        int taken = 0;
        for (int n = 0; n < 2500; ++n) {
          const Xmm d = g.Reg(), s = g.Reg();
          const bool same = n % 50 == 0;  // dst and src one register
          SCOPED_TRACE(testing::Message() << kOpName[op] << (dbl ? " double" : " single") << " lanes "
                                          << lanes << " mxcsr " << std::hex << m << " case " << std::dec
                                          << n << " fma " << kFma);
          Ctx fc{};
          fc.mxcsr = m;
          Xmm fd = d;
          const bool ok = fast::Arith<kFma, T>(fc, Op(op), lanes, fd, same ? fd : s);
          if (m & (kMxFTZ | kMxDAZ | fast::kMxRC)) {
            EXPECT_FALSE(ok);
            continue;
          }
          // The library with every exception masked and no flags: its
          // result and the flags the operation raises.
          Ctx rc{};
          rc.mxcsr = (m | 0x1F80) & ~0x3Fu;
          Xmm rd = d;
          ArithFull(rc, Op(op), dbl, lanes, rd, same ? rd : s, 0x401000);
          const uint32_t raised = rc.mxcsr & 0x3F;
          const bool ends = (raised & ~(m >> 7) & 0x3F) != 0;
          if (!ok) {
            ASSERT_TRUE(Same(fd, d));
            ASSERT_EQ(fc.mxcsr, m);
          } else {
            ++taken;
            ASSERT_FALSE(ends);
            ASSERT_TRUE(Same(fd, rd));
            ASSERT_EQ(fc.mxcsr, m | raised);
#if defined(__x86_64__)
            const HostOut h = kHost[op][dbl][lanes > 1](rc.mxcsr & ~0x3Fu, d, same ? d : s);
            ASSERT_TRUE(Same(fd, h.dst));
            ASSERT_EQ(fc.mxcsr, m | (h.mxcsr & 0x3F));
#endif
          }
          if (!ends) {
            Ctx ac{};
            ac.mxcsr = m;
            Xmm ad = d;
            Arith(ac, Op(op), dbl, lanes, ad, same ? ad : s, 0x401000);
            ASSERT_TRUE(Same(ad, rd));
            ASSERT_EQ(ac.mxcsr, m | raised);
            // ArithKnown with both operands taken as known: while its flag
            // is clear only where neither holds a denormal lane (what the
            // generated code guarantees), and with the flag set on any
            // operands. The flag ends set when the result holds a denormal.
            const bool plain = !HasDenormalLane(dbl, lanes, d) && !HasDenormalLane(dbl, lanes, s);
            for (bool xd : {false, true}) {
              if (!xd && !plain) continue;
              Ctx kc{};
              kc.mxcsr = m;
              Xmm kd = d;
              bool flag = xd;
              ArithKnown<3>(kc, Op(op), dbl, lanes, kd, same ? kd : s, 0x401000, flag);
              ASSERT_TRUE(Same(kd, rd)) << "xd " << xd;
              ASSERT_EQ(kc.mxcsr, m | raised) << "xd " << xd;
              ASSERT_EQ(flag, xd || HasDenormalLane(dbl, lanes, rd)) << "xd " << xd;
            }
          }
        }
        // With PE masked the inline path is taken wherever it can decide:
        // always once PE is set, and with PE clear for sums, and for
        // products and quotients with a fused multiply-add. (With PE
        // unmasked nearly every random case is inexact, left to the library.)
        const bool decides = (m & 0x1000) && ((m & 0x20) || op <= kSub || kFma);
        if (decides && !(m & (kMxFTZ | kMxDAZ | fast::kMxRC)))
          EXPECT_GT(taken, 100) << kOpName[op] << " lanes " << lanes << " mxcsr " << std::hex << m;
      }
    }
  }
}

TEST(SseFast, DoubleLanesAgreeWithTheLibraryAndTheHost) {
  Check<double, true>();
  Check<double, false>();
}

TEST(SseFast, SingleLanesAgreeWithTheLibraryAndTheHost) {
  Check<float, true>();
  Check<float, false>();
}

// Edges the random cases reach only by chance: results at the smallest
// normal exponents, exact and inexact errors that are tiny, the largest
// finite results.
TEST(SseFast, EdgeOperands) {
  struct Case {
    Op op;
    double a, b;
  };
  const double tiny = 0x1p-1022, huge = 0x1.fffffffffffffp1023;
  const Case cases[] = {
      {kMul, 0x1.8p-511, 0x1.8p-511},          // exact product at 2^-1022 * 2.25
      {kMul, 0x1.0000000000001p-511, 0x1.0000000000001p-510},  // inexact, error far below denormals
      {kMul, 0x1p-600, 0x1p-421},              // exact power of two near the bottom
      {kMul, 0x1.0000000000001p-600, 0x1.fffffffffffffp-423},  // rounds near the smallest normal
      {kDiv, 0x1.0000000000001p-1000, 0x1.8p+20},  // inexact quotient, small remainder
      {kDiv, 0x1.8p-1000, 0x1.8p+20},          // exact quotient
      {kDiv, 0x1p-1020, 0x1.0000000000001p1},  // quotient next to the smallest normals
      {kAdd, huge, -0x1p970},                  // exact, at the top
      {kAdd, huge, 0x1p969},                   // a quarter ulp: inexact, stays finite
      {kAdd, huge, 0x1.8p970},                 // overflows
      {kSub, 0x1.0000000000001p-1020, 0x1p-1020},  // exact denormal-range difference
      {kAdd, 3 * tiny, -tiny},                 // exact, exponent 2
      {kMul, huge, 0x1.0000000000001p0},       // overflows
      // Rounds to the smallest normal, yet is tiny after rounding with an
      // unbounded exponent: UE with PE.
      {kMul, 0x1.5555555555554p-500, 0x1.8000000000001p-523},
      // Zero and denormal operands beside normal ones: a zero sum operand
      // is exact, a zero product or quotient or a zero divisor must go to
      // the library, and a denormal operand raises DE even when the result
      // is an ordinary number.
      {kAdd, 0.0, -0x1.8p3},
      {kSub, -0.0, 0x1.0000000000001p-1000},
      {kSub, 0x1.8p3, 0x1.8p3},
      {kMul, 0.0, 0x1.8p3},
      {kDiv, 0.0, 0x1.8p3},
      {kDiv, 0x1.8p3, 0.0},
      {kAdd, 0x1p-1074, 1.0},
      {kMul, 0x1.8p3, 0x0.0000000000001p-1022},
      {kDiv, 0x1p-1060, 0x1p-1050},
  };
  for (uint32_t m : {0x1F80u, 0x1FA0u}) {
    for (const Case& k : cases) {
      for (bool fma : {true, false}) {
        Xmm d{}, s{};
        std::memcpy(d.b, &k.a, 8);
        std::memcpy(s.b, &k.b, 8);
        Ctx fc{};
        fc.mxcsr = m;
        Xmm fd = d;
        const bool ok = fma ? fast::Arith<true, double>(fc, k.op, 1, fd, s)
                            : fast::Arith<false, double>(fc, k.op, 1, fd, s);
        Ctx rc{};
        rc.mxcsr = m;
        Xmm rd = d;
        ArithFull(rc, k.op, true, 1, rd, s, 0x401000);
        SCOPED_TRACE(testing::Message() << kOpName[k.op] << " " << k.a << " " << k.b << " mxcsr "
                                        << std::hex << m);
        if (ok) {
          EXPECT_TRUE(Same(fd, rd));
          EXPECT_EQ(fc.mxcsr, rc.mxcsr);
        } else {
          EXPECT_TRUE(Same(fd, d));
          EXPECT_EQ(fc.mxcsr, m);
        }
      }
    }
  }
}

// Square-root operands: mostly positive normals over the whole exponent
// range (the bottom is where the exactness test must decline), perfect
// squares (exact roots), and the mix above (negatives, zeros, denormals,
// infinities, NaNs) that must go to the library.
template <class T>
struct SqrtGen : Gen<T> {
  using typename Gen<T>::U;
  using Gen<T>::R;
  using Gen<T>::Make;

  U Lane() {
    constexpr int kMant = Gen<T>::kMant;
    constexpr uint32_t kMax = Gen<T>::kMax;
    const uint32_t bias = fast::Lane<T>::kBias;
    U u;
    switch (R(8)) {
      case 0:
      case 1: {  // a square of a short significand, exact in T
        const U h = Make(bias / 2 + uint32_t(R(bias)), kMant / 2 - 1) & ~(U(1) << (sizeof(U) * 8 - 1));
        T x;
        std::memcpy(&x, &h, sizeof(T));
        x *= x;
        std::memcpy(&u, &x, sizeof(T));
        return u;
      }
      case 2: return Gen<T>::Lane();
      case 3: u = Make(1 + uint32_t(R(kMant + 8)), kMant); break;  // near the bottom
      default: u = Make(1 + uint32_t(R(kMax - 1)), R(4) == 0 ? int(R(6)) : kMant);
    }
    return u & ~(U(1) << (sizeof(U) * 8 - 1));
  }

  Xmm Reg() {
    Xmm x;
    for (int i = 0; i < 16 / int(sizeof(U)); ++i) {
      const U v = Lane();
      std::memcpy(x.b + i * sizeof(U), &v, sizeof(U));
    }
    return x;
  }
};

// As Check, for the square root: the inline path declines untouched or
// agrees with SqrtFull and the host; Sqrt as a whole agrees with SqrtFull.
template <class T, bool kFma>
void CheckSqrt() {
  constexpr int kN = 16 / sizeof(T);
  constexpr bool dbl = sizeof(T) == 8;
  SqrtGen<T> g;
  for (int lanes : {1, kN}) {
    for (uint32_t m : kStates) {
      int taken = 0, exact = 0;
      for (int n = 0; n < 2500; ++n) {
        const Xmm d = g.Reg(), s = g.Reg();
        const bool same = n % 50 == 0;  // dst and src one register
        SCOPED_TRACE(testing::Message() << "sqrt" << (dbl ? " double" : " single") << " lanes " << lanes
                                        << " mxcsr " << std::hex << m << " case " << std::dec << n
                                        << " fma " << kFma);
        Ctx fc{};
        fc.mxcsr = m;
        Xmm fd = d;
        const bool ok = fast::Sqrt<kFma, T>(fc, lanes, fd, same ? fd : s);
        if (m & (kMxFTZ | kMxDAZ | fast::kMxRC)) {
          EXPECT_FALSE(ok);
          continue;
        }
        Ctx rc{};
        rc.mxcsr = (m | 0x1F80) & ~0x3Fu;
        Xmm rd = d;
        SqrtFull(rc, dbl, lanes, rd, same ? rd : s, 0x401000);
        const uint32_t raised = rc.mxcsr & 0x3F;
        const bool ends = (raised & ~(m >> 7) & 0x3F) != 0;
        if (!ok) {
          ASSERT_TRUE(Same(fd, d));
          ASSERT_EQ(fc.mxcsr, m);
        } else {
          ++taken;
          exact += raised == 0;
          ASSERT_FALSE(ends);
          ASSERT_TRUE(Same(fd, rd));
          ASSERT_EQ(fc.mxcsr, m | raised);
#if defined(__x86_64__)
          const HostOut h = kHostSqrt[dbl][lanes > 1](rc.mxcsr & ~0x3Fu, d, same ? d : s);
          ASSERT_TRUE(Same(fd, h.dst));
          ASSERT_EQ(fc.mxcsr, m | (h.mxcsr & 0x3F));
#endif
        }
        if (!ends) {
          Ctx ac{};
          ac.mxcsr = m;
          Xmm ad = d;
          Sqrt(ac, dbl, lanes, ad, same ? ad : s, 0x401000);
          ASSERT_TRUE(Same(ad, rd));
          ASSERT_EQ(ac.mxcsr, m | raised);
        }
      }
      if (m & (kMxFTZ | kMxDAZ | fast::kMxRC)) continue;
      // Taken wherever it can decide: with PE masked, once PE is set or
      // with a fused multiply-add; with PE unmasked and clear, only for
      // exact roots, which the fused multiply-add must recognise.
      if ((m & 0x1000) && ((m & 0x20) || kFma))
        EXPECT_GT(taken, 100) << "lanes " << lanes << " mxcsr " << std::hex << m;
      if (!(m & 0x1000) && !(m & 0x20) && kFma && lanes == 1)
        EXPECT_GT(exact, 100) << "lanes " << lanes << " mxcsr " << std::hex << m;
    }
  }
}

TEST(SseFast, SqrtAgreesWithTheLibraryAndTheHost) {
  CheckSqrt<double, true>();
  CheckSqrt<double, false>();
  CheckSqrt<float, true>();
  CheckSqrt<float, false>();
}

// ---------------------------------------------------------------------------
// The compare and conversion fronts (Cmp, Comi, CvtFloat, CvtToI32) against
// the whole operations and the host, in every MXCSR state of kStates: the
// same result and MXCSR, and the run ends in exactly the same cases.

#if defined(__x86_64__)

struct Ended {};
void EndingHook(const char*) { throw Ended{}; }

struct Outcome {
  Xmm dst;
  uint32_t mxcsr;
  bool ended;
};

using Fn = std::function<void(Ctx&, Xmm&, const Xmm&)>;

Outcome Run(const Fn& fn, uint32_t m, Xmm d, const Xmm& s) {
  Ctx c{};
  c.mxcsr = m;
  bool ended = false;
  g_fatal_report = EndingHook;
  try {
    fn(c, d, s);
  } catch (const Ended&) {
    ended = true;
  }
  g_fatal_report = nullptr;
  return {d, c.mxcsr, ended};
}

struct FrontCase {
  std::string name;
  HostOut (*host)(uint32_t, Xmm, Xmm);
  bool src_dbl, dst_dbl;
  Fn front, full;
};

std::vector<FrontCase> FrontCases() {
  std::vector<FrontCase> v;
  HostOut (*const ps[8])(uint32_t, Xmm, Xmm) = {Cmpps<0>, Cmpps<1>, Cmpps<2>, Cmpps<3>,
                                                 Cmpps<4>, Cmpps<5>, Cmpps<6>, Cmpps<7>};
  HostOut (*const pd[8])(uint32_t, Xmm, Xmm) = {Cmppd<0>, Cmppd<1>, Cmppd<2>, Cmppd<3>,
                                                 Cmppd<4>, Cmppd<5>, Cmppd<6>, Cmppd<7>};
  HostOut (*const ss[8])(uint32_t, Xmm, Xmm) = {Cmpss<0>, Cmpss<1>, Cmpss<2>, Cmpss<3>,
                                                 Cmpss<4>, Cmpss<5>, Cmpss<6>, Cmpss<7>};
  HostOut (*const sd[8])(uint32_t, Xmm, Xmm) = {Cmpsd<0>, Cmpsd<1>, Cmpsd<2>, Cmpsd<3>,
                                                 Cmpsd<4>, Cmpsd<5>, Cmpsd<6>, Cmpsd<7>};
  for (uint8_t p = 0; p < 8; ++p) {
    const struct {
      const char* name;
      HostOut (*host)(uint32_t, Xmm, Xmm);
      bool dbl;
      int lanes;
    } forms[] = {{"cmpps", ps[p], false, 4}, {"cmppd", pd[p], true, 2}, {"cmpss", ss[p], false, 1},
                 {"cmpsd", sd[p], true, 1}};
    for (const auto& f : forms) {
      const bool dbl = f.dbl;
      const int lanes = f.lanes;
      v.push_back({std::string(f.name) + " " + std::to_string(p), f.host, dbl, dbl,
                   [=](Ctx& c, Xmm& d, const Xmm& s) { Cmp(c, dbl, lanes, d, s, p, 0x401000); },
                   [=](Ctx& c, Xmm& d, const Xmm& s) { CmpFull(c, dbl, lanes, d, s, p, 0x401000); }});
    }
  }
  const struct {
    const char* name;
    HostOut (*host)(uint32_t, Xmm, Xmm);
    bool dbl, sig;
  } comis[] = {{"comiss", Comiss, false, true}, {"ucomiss", Ucomiss, false, false},
               {"comisd", Comisd, true, true}, {"ucomisd", Ucomisd, true, false}};
  for (const auto& f : comis) {
    const bool dbl = f.dbl, sig = f.sig;
    const auto as_lane = [](Xmm& d, int r) {
      d = Xmm{};
      d.SetF32(0, uint32_t(r));
    };
    v.push_back({f.name, f.host, dbl, dbl,
                 [=](Ctx& c, Xmm& d, const Xmm& s) { as_lane(d, Comi(c, dbl, sig, d, s, 0x401000)); },
                 [=](Ctx& c, Xmm& d, const Xmm& s) { as_lane(d, ComiFull(c, dbl, sig, d, s, 0x401000)); }});
  }
  const struct {
    const char* name;
    HostOut (*host)(uint32_t, Xmm, Xmm);
    Cvt kind;
    bool src_dbl;
  } cvts[] = {{"cvtss2sd", Cvtss2sd, Cvt::Ss2sd, false}, {"cvtsd2ss", Cvtsd2ss, Cvt::Sd2ss, true},
              {"cvtps2pd", Cvtps2pd, Cvt::Ps2pd, false}, {"cvtpd2ps", Cvtpd2ps, Cvt::Pd2ps, true}};
  for (const auto& f : cvts) {
    const Cvt kind = f.kind;
    v.push_back({f.name, f.host, f.src_dbl, !f.src_dbl,
                 [=](Ctx& c, Xmm& d, const Xmm& s) { CvtFloat(c, kind, d, s, 0x401000); },
                 [=](Ctx& c, Xmm& d, const Xmm& s) { CvtFloatFull(c, kind, d, s, 0x401000); }});
  }
  const struct {
    const char* name;
    HostOut (*host)(uint32_t, Xmm, Xmm);
    bool dbl, trunc;
  } cvtis[] = {{"cvtss2si", Cvtss2si, false, false}, {"cvttss2si", Cvttss2si, false, true},
               {"cvtsd2si", Cvtsd2si, true, false}, {"cvttsd2si", Cvttsd2si, true, true}};
  for (const auto& f : cvtis) {
    const bool dbl = f.dbl, trunc = f.trunc;
    const auto as_lane = [](Xmm& d, int32_t r) {
      d = Xmm{};
      d.SetF32(0, uint32_t(r));
    };
    v.push_back({f.name, f.host, dbl, dbl,
                 [=](Ctx& c, Xmm& d, const Xmm& s) { as_lane(d, CvtToI32(c, dbl, s, trunc, 0x401000)); },
                 [=](Ctx& c, Xmm& d, const Xmm& s) { as_lane(d, CvtToI32Full(c, dbl, s, trunc, 0x401000)); }});
  }
  return v;
}

// One operand pair under one state: front and library agree, and where the
// run goes on, the host agrees (with every exception masked, as the run
// going on means none it raised was unmasked).
void CheckFront(const FrontCase& k, uint32_t m, const Xmm& d, const Xmm& s) {
  const Outcome f = Run(k.front, m, d, s), l = Run(k.full, m, d, s);
  char where[160];
  std::snprintf(where, sizeof where, "%s mxcsr %04X dst %016llX%016llX src %016llX%016llX", k.name.c_str(), m,
                (unsigned long long)d.F64(1), (unsigned long long)d.F64(0), (unsigned long long)s.F64(1),
                (unsigned long long)s.F64(0));
  ASSERT_EQ(f.ended, l.ended) << where;
  if (f.ended) return;
  ASSERT_TRUE(Same(f.dst, l.dst)) << where;
  ASSERT_EQ(f.mxcsr, l.mxcsr) << where;
  const HostOut h = k.host(m | 0x1F80, d, s);
  ASSERT_TRUE(Same(f.dst, h.dst)) << where;
  ASSERT_EQ(f.mxcsr & 0x3F, h.mxcsr & 0x3F) << where;
}

Xmm Lanes(bool dbl, std::initializer_list<double> v) {
  Xmm x{};
  int i = 0;
  for (double e : v) {
    if (dbl) {
      uint64_t b;
      std::memcpy(&b, &e, 8);
      x.SetF64(i++, b);
    } else {
      const float f = float(e);
      uint32_t b;
      std::memcpy(&b, &f, 4);
      x.SetF32(i++, b);
    }
  }
  return x;
}

TEST(SseFast, CompareAndConversionFrontsAgreeWithTheLibraryAndTheHost) {
  Gen<double> gd;
  Gen<float> gf;
  for (const FrontCase& k : FrontCases()) {
    for (uint32_t m : kStates) {
      for (int n = 0; n < 600; ++n) {
        Xmm d = k.dst_dbl ? gd.Reg() : gf.Reg();
        Xmm s = k.src_dbl ? gd.Reg() : gf.Reg();
        if (n % 7 == 0 && k.src_dbl == k.dst_dbl) s = d;  // equal operands
        if (n % 11 == 0) {                                   // one lane equal, one sign apart
          s = d;
          if (k.src_dbl) s.SetF64(1, s.F64(1) ^ (1ull << 63));
          else s.SetF32(2, s.F32(2) ^ 0x80000000u);
        }
        CheckFront(k, m, d, s);
        if (HasFatalFailure()) return;
      }
    }
  }
}

// Conversions at the edges the random operands seldom reach: ties, the
// ends of the int32 range, and singles at the ends of their range.
TEST(SseFast, ConversionFrontsAtTheirEdges) {
  const std::vector<double> to_int = {0.5, -0.5, 1.5, 2.5, -2.5, 0x1.fffffffffffffp-2, -0.0, 1e-300,
                                      2147483646.5, 2147483647.0, 2147483647.25, 2147483647.5, -2147483647.0,
                                      -2147483647.5, -2147483648.0, -2147483648.25, -2147483648.5, 0x1p31,
                                      -0x1p31, 8388607.5, 2147483520.0, -2147483520.0, 1e10};
  const std::vector<double> to_single = {0x1.fffffep127, 0x1.fffffefffffffp127, 0x1.ffffffp127, 0x1p128,
                                         0x1p-126, 0x1.fffffep-127, 0x1.ffffffp-127, 0x1p-125,
                                         0x1.000001p-125, 0x1.0000008p-125, 1 + 0x1p-24, 1 + 0x3p-24,
                                         0.1, -0.0, 1e-50, -0x1.fffffep127};
  for (const FrontCase& k : FrontCases()) {
    const bool to_i = k.name.find("si") != std::string::npos;
    const bool narrow = k.name == "cvtsd2ss" || k.name == "cvtpd2ps";
    if (!to_i && !narrow) continue;
    for (uint32_t m : kStates) {
      for (double x : to_i ? to_int : to_single) {
        for (double y : {1.0, -x}) {
          const Xmm s = Lanes(k.src_dbl, {x, y, 3.0, -x});
          CheckFront(k, m, Lanes(k.dst_dbl, {7.0, 8.0, 9.0, 10.0}), s);
          if (HasFatalFailure()) return;
        }
      }
    }
  }
}


// Flags kept by the host: operations inside one HostFlags scope leave the
// library's results and flags in c.mxcsr at its end, whatever flags the
// host's MXCSR held before (which it gets back), with a front that goes to
// the library between them, with host work set aside as the generated
// code sets x87 work aside (LibraryMxcsr), its flags reaching nothing, and
// with a nested scope, as of a called function that keeps them too (its
// flags join the caller's in the host), and around a call of other code
// (Leave, Enter): there c.mxcsr has every flag so far and the host's MXCSR
// is as before the scope, and what that code raises on the host reaches
// nothing. Out of the state the host can keep (directed rounding) the
// library decides.
TEST(SseFast, FlagsKeptByTheHostEqualTheLibrary) {
  Gen<double> gd;
  Gen<float> gf;
  const uint32_t host_at_start = _mm_getcsr();
  const uint64_t qnan = 0x7FF8000000000000ull;
  for (uint32_t host : {0x1F80u, 0x1FBFu}) {
    for (uint32_t m : {0x1F80u, 0x1F82u, 0x1FA0u, 0x3F80u}) {
      for (int n = 0; n < 800; ++n) {
        const bool dbl = n & 1;
        const int lanes = n & 2 ? (dbl ? 2 : 4) : 1;
        const Op op0 = Op(gd.R(4)), op1 = Op(gd.R(4));
        const Xmm a = dbl ? gd.Reg() : gf.Reg(), b = dbl ? gd.Reg() : gf.Reg();
        Xmm x = dbl ? gd.Reg() : gf.Reg();
        if (n % 3 == 0) {  // a quiet NaN: the compare goes to the library and raises IE
          if (dbl) x.SetF64(0, qnan);
          else x.SetF32(0, 0x7FC00000u);
        }
        SCOPED_TRACE(testing::Message() << "case " << n << " mxcsr " << std::hex << m << " host " << host);

        Ctx rc{};
        rc.mxcsr = m;
        Xmm r = a, rq = x, rs = b;
        ArithFull(rc, op0, dbl, lanes, r, b, 0x401000);
        CmpFull(rc, dbl, lanes, rq, r, 1, 0x401004);
        const uint32_t before_call = rc.mxcsr;
        ArithFull(rc, op1, dbl, lanes, r, x, 0x401008);
        SqrtFull(rc, dbl, 1, rs, r, 0x40100C);

        Ctx c{};
        c.mxcsr = m;
        Xmm k = a, kq = x, ks = b;
        bool xd = true, on;
        _mm_setcsr(host);
        {
          HostFlags hf(c);
          on = hf.On();
          Kept kp{on};
          ArithKnown<0>(c, op0, dbl, lanes, k, b, 0x401000, xd, kp);
          Cmp(c, dbl, lanes, kq, k, 1, 0x401004);
          Leave(hf);
          ASSERT_EQ(c.mxcsr, before_call);
          ASSERT_EQ(c.mxcsr_in_host, 0u);
          if (on) ASSERT_EQ(_mm_getcsr(), host);
          {
            volatile double zero = 0;
            volatile double quotient = -1.0 / zero;  // ZE on the host, in the call
            (void)quotient;
          }
          Enter(hf, kp);
          ASSERT_EQ(kp.on, on);
          {
            const LibraryMxcsr aside(c);
            volatile double zero = 0;
            volatile double quotient = 1.0 / zero;  // ZE on the host
            (void)quotient;
          }
          {
            HostFlags callee(c);
            const Kept kc{callee.On()};
            ASSERT_EQ(kc.on, on);
            ArithKnown<0>(c, op1, dbl, lanes, k, x, 0x401008, xd, kc);
          }
          Sqrt(c, dbl, 1, ks, k, 0x40100C, kp);
        }
        const uint32_t host_after = _mm_getcsr();
        _mm_setcsr(host_at_start);
        ASSERT_EQ(on, (m & kMxControl) == kMxDefault);
        ASSERT_TRUE(Same(k, r));
        ASSERT_TRUE(Same(kq, rq));
        ASSERT_TRUE(Same(ks, rs));
        ASSERT_EQ(c.mxcsr, rc.mxcsr);
        ASSERT_EQ(c.mxcsr_in_host, 0u);
        if (on) ASSERT_EQ(host_after, host);
      }
    }
  }
}
#endif

}  // namespace
}  // namespace talvo::sse
