// SSE float operations against the host's SSE unit under every rounding
// mode with DAZ and FTZ; reciprocals against exactly rounded references
// (x87/gen_trans_tables.py); the "sse: " fatal conditions as death tests.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "image/log.h"
#include "x87/sse.h"
#include "x87/tests/sse_host.h"

namespace talvo::sse {
namespace {

// Runs the library's SSE routines and the processor's instructions on the same operands and
// expects the same bits in the register and in MXCSR. Cases() pairs host wrappers with library
// calls, Gen makes operands, and RunEmu turns a fatal report into an exception so the sweep can
// judge it and go on. Narrower tests cover normal operands, flush-to-zero, reciprocals and lane
// counts, and the death tests match the message of a child process that ends. The hook
// g_fatal_report is global, so a test that sets it in its own process must clear it again.
SSE_HOST(Minsd, "minsd %%xmm1, %%xmm0")
SSE_HOST(Minss, "minss %%xmm1, %%xmm0")
SSE_HOST(Minps, "minps %%xmm1, %%xmm0")
SSE_HOST(Minpd, "minpd %%xmm1, %%xmm0")
SSE_HOST(HostRcpss, "rcpss %%xmm1, %%xmm0")
SSE_HOST(HostRsqrtps, "rsqrtps %%xmm1, %%xmm0")

// ---------------------------------------------------------------------------
// The library, with the fatal hook turned into an exception for the sweep.

struct Fatal {
  // A copy of the text, so it stays valid after the stack that reported it has unwound.
  std::string message;
};
// Throwing leaves the library before it can end the process, so one fatal operand pair costs one
// call and not the whole sweep.
void ThrowingHook(const char* message) { throw Fatal{message}; }

// The library's counterpart of HostOut. An empty fatal means the call ran to its end; otherwise
// dst and mxcsr hold whatever the library had left in them when it reported, and the sweep does
// not compare them.
struct Emu {
  Xmm dst;
  uint32_t mxcsr;
  std::string fatal;  // the message when the run would have ended
};

using EmuFn = std::function<void(Ctx&, Xmm&, const Xmm&)>;

// dst comes in by value, so the caller's operand survives for the host run and for failure
// messages. The context starts zeroed and gets just the MXCSR, which makes runs independent of
// each other.
Emu RunEmu(const EmuFn& fn, uint32_t mxcsr, Xmm dst, Xmm src) {
  Ctx c{};
  c.mxcsr = mxcsr;
  Emu o{};
  g_fatal_report = ThrowingHook;
  try {
    fn(c, dst, src);
  } catch (const Fatal& f) {
    o.fatal = f.message;
  }
  // Reached on both paths, because the catch falls through to it. A hook left behind would make a
  // later fatal condition throw where a death test expects the process to exit.
  g_fatal_report = nullptr;
  o.dst = dst;
  o.mxcsr = c.mxcsr;
  return o;
}

// Operands of every class, with the boundaries that make results tiny,
// exact denormals, overflows and conversions out of range.
struct Gen {
  // The standard fixes the output of this engine for a given seed, so the sequence of raw draws
  // repeats from run to run.
  std::mt19937_64 g;
  explicit Gen(uint64_t seed) : g(seed) {}
  uint64_t U() { return g(); }

  // Returns the bits of a single. The first eleven classes each come up once in fourteen draws,
  // and the default takes the other three, with ordinary values from 2^-27 to just under 2^29.
  uint32_t F32() {
    const uint32_t s = uint32_t(U() & 1) << 31;
    switch (U() % 14) {
      case 0: return s;
      // The final | 1 keeps the fraction from being zero, which would turn the denormal into a
      // plain zero.
      case 1: return s | uint32_t(U() & 0x7FFFFF) | 1;                    // denormal
      case 2: return s | uint32_t(1 + U() % 8);                           // tiny denormal
      // Biased exponents 1 to 12 lie just above the denormals, so differences and quotients of
      // such values readily become tiny.
      case 3: return s | (uint32_t(1 + U() % 12) << 23) | uint32_t(U() & 0x7FFFFF);  // small
      // The biased exponent ends at 253, so the operand is finite, while sums and products of such
      // values can overflow.
      case 4: return s | (uint32_t(240 + U() % 14) << 23) | uint32_t(U() & 0x7FFFFF);  // huge
      case 5: return s | 0x7F800000u;
      case 6: return s | 0x7FC00000u | uint32_t(U() & 0x3FFFFF);          // QNaN
      // Bit 22, the quiet bit, stays clear because the mask covers 22 bits, and | 1 keeps a zero
      // fraction from making this an infinity.
      case 7: return s | 0x7F800000u | uint32_t(U() & 0x3FFFFF) | 1;      // SNaN
      // Magnitudes from 1 to just under 2^32, so conversions to a signed 32-bit integer meet both
      // values that fit and values that do not.
      case 8: return s | (uint32_t(127 + U() % 32) << 23) | uint32_t(U() & 0x7FFFFF);  // integers and beyond
      // 0x4F000000 is 2^31. With the sign set it is -2147483648 and still fits an int32; without
      // the sign, or one step of 256 further out, it does not.
      case 9: return s | 0x4F000000u | uint32_t(U() % 3);                  // about 2^31
      // Gives 0.5 to 3.5 with two fraction bits, which includes the ties 0.5, 1.5, 2.5 and 3.5
      // where the rounding modes part.
      case 10: return s | (uint32_t(126 + U() % 3) << 23) | (uint32_t(U() % 4) << 21);  // halves
      default: return s | (uint32_t(100 + U() % 56) << 23) | uint32_t(U() & 0x7FFFFF);
    }
  }

  // The same plan for doubles, with extra classes aimed at narrowing to single: exact single
  // denormals, values in and near that range, and values about the single overflow limit.
  uint64_t F64() {
    const uint64_t s = (U() & 1) << 63;
    switch (U() % 15) {
      case 0: return s;
      case 1: return s | (U() & 0xFFFFFFFFFFFFFull) | 1;                 // denormal
      case 2: return s | (1 + U() % 8);
      case 3: return s | ((1 + U() % 12) << 52) | (U() & 0xFFFFFFFFFFFFFull);
      case 4: return s | ((2030 + U() % 16) << 52) | (U() & 0xFFFFFFFFFFFFFull);
      case 5: return s | 0x7FF0000000000000ull;
      case 6: return s | 0x7FF8000000000000ull | (U() & 0x7FFFFFFFFFFFFull);
      case 7: return s | 0x7FF0000000000000ull | (U() & 0x7FFFFFFFFFFFFull) | 1;
      case 8: return s | ((1023 + U() % 34) << 52) | (U() & 0xFFFFFFFFFFFFFull);
      case 9: return s | 0x41E0000000000000ull | (U() % 3);            // about 2^31
      // The steps here are 2^-21, so the rounding mode decides the range: -(2^31 + 2^-21)
      // truncates to -2^31 and fits, but rounded down it is -2147483649 and does not.
      case 10: {
        // A single-precision denormal, exactly (or just off it).
        const uint64_t m = 1 + U() % 0x7FFFFF;
        // The shift that brings the top set bit of m to bit 52, the implicit one of a double. The
        // value m * 2^-149 then has exponent 52 - lz - 149. For m = 3, lz is 51, the biased
        // exponent is 875 and the fraction is one half: 1.5 * 2^-148.
        const int lz = __builtin_clzll(m) - 11;
        uint64_t d = ((uint64_t(1023 - 149 - lz + 52)) << 52) | ((m << lz) & 0xFFFFFFFFFFFFFull);
        // Moves some values off by one or two double steps, so narrowing becomes inexact. There is
        // no carry into the exponent, since m has at most 23 bits and the low bits of the fraction
        // are zero.
        if (U() & 1) d += U() % 3;
        return s | d;
      }
      // Exponents -126 down to -149 with full fractions: mostly values that a single can hold only
      // as a rounded denormal.
      case 11: return s | ((1023 - 126 - U() % 24) << 52) | (U() & 0xFFFFFFFFFFFFFull);
      // From 2^127 the value fits unless rounding carries it to 2^128; from 2^128 it overflows
      // regardless.
      case 12: return s | ((1023 + 127 + U() % 2) << 52) | (U() & 0xFFFFFFFFFFFFFull);  // float overflow
      default: return s | ((900 + U() % 250) << 52) | (U() & 0xFFFFFFFFFFFFFull);
    }
  }

  // Fills the whole register even for scalar operations, so the unread lanes hold NaNs and
  // denormals too and show up a routine that looks at them or changes them.
  Xmm Reg(bool dbl) {
    Xmm x;
    if (dbl) {
      x.SetF64(0, F64());
      x.SetF64(1, F64());
    } else {
      for (int i = 0; i < 4; ++i) x.SetF32(i, F32());
    }
    return x;
  }
};

// A zero exponent field with a nonzero fraction; the sign is ignored, and zeros do not count.
bool F32Den(uint32_t x) { return (x & 0x7F800000u) == 0 && (x & 0x7FFFFFu); }
bool F64Den(uint64_t x) { return (x & 0x7FF0000000000000ull) == 0 && (x & 0xFFFFFFFFFFFFFull); }

// One row of the sweep. The lane formats drive operand generation, and together with lanes and
// dst_read they tell AnyDenormal which parts of the operands the instruction really reads.
struct SseCase {
  const char* name;
  HostOut (*host)(uint32_t, Xmm, Xmm);
  EmuFn emu;
  bool src_dbl;    // lane format of the source operand
  bool dst_dbl;    // lane format of dst (the other source)
  int lanes;       // source lanes read
  bool dst_read;   // dst is also a source operand
};

// The helpers capture v by reference, but the stored functions capture by value, because they
// outlive the helper's parameters.
std::vector<SseCase> Cases() {
  std::vector<SseCase> v;
  auto arith = [&](const char* n, HostOut (*h)(uint32_t, Xmm, Xmm), Op op, bool dbl, int lanes) {
    // 0x401000 stands for the instruction's address. It reaches the fatal message, and the sweep
    // looks for it there as 00401000.
    v.push_back({n, h, [=](Ctx& c, Xmm& d, const Xmm& s) { Arith(c, op, dbl, lanes, d, s, 0x401000); },
                 dbl, dbl, lanes, true});
  };
  arith("ADDPS", Addps, kAdd, false, 4);
  arith("ADDSS", Addss, kAdd, false, 1);
  arith("ADDPD", Addpd, kAdd, true, 2);
  arith("ADDSD", Addsd, kAdd, true, 1);
  arith("SUBPS", Subps, kSub, false, 4);
  arith("SUBSS", Subss, kSub, false, 1);
  arith("SUBPD", Subpd, kSub, true, 2);
  arith("SUBSD", Subsd, kSub, true, 1);
  arith("MULPS", Mulps, kMul, false, 4);
  arith("MULSS", Mulss, kMul, false, 1);
  arith("MULPD", Mulpd, kMul, true, 2);
  arith("MULSD", Mulsd, kMul, true, 1);
  arith("DIVPS", Divps, kDiv, false, 4);
  arith("DIVSS", Divss, kDiv, false, 1);
  arith("DIVPD", Divpd, kDiv, true, 2);
  arith("DIVSD", Divsd, kDiv, true, 1);
  auto cmp = [&](const char* n, HostOut (*h)(uint32_t, Xmm, Xmm), bool dbl, int lanes, uint8_t p) {
    v.push_back({n, h, [=](Ctx& c, Xmm& d, const Xmm& s) { Cmp(c, dbl, lanes, d, s, p, 0x401000); },
                 dbl, dbl, lanes, true});
  };
  cmp("CMPPS 0", Cmpps<0>, false, 4, 0);
  cmp("CMPPS 1", Cmpps<1>, false, 4, 1);
  cmp("CMPPS 2", Cmpps<2>, false, 4, 2);
  cmp("CMPPS 3", Cmpps<3>, false, 4, 3);
  cmp("CMPPS 4", Cmpps<4>, false, 4, 4);
  cmp("CMPPS 5", Cmpps<5>, false, 4, 5);
  cmp("CMPPS 6", Cmpps<6>, false, 4, 6);
  cmp("CMPPS 7", Cmpps<7>, false, 4, 7);
  // 13 is 1101 in binary, so its low three bits select predicate 5; in the same way 10 selects
  // predicate 2.
  cmp("CMPPS 13", Cmpps<13>, false, 4, 13);  // the legacy encoding uses the low three bits
  cmp("CMPPS 10", Cmpps<10>, false, 4, 10);
  for (int p = 0; p < 8; ++p) {
    // The host predicate is a template argument and must be a constant, so a run-time p has to
    // pick its instantiation from a table.
    static HostOut (*const kSd[8])(uint32_t, Xmm, Xmm) = {Cmpsd<0>, Cmpsd<1>, Cmpsd<2>, Cmpsd<3>,
                                                          Cmpsd<4>, Cmpsd<5>, Cmpsd<6>, Cmpsd<7>};
    static const char* const kNames[8] = {"CMPSD 0", "CMPSD 1", "CMPSD 2", "CMPSD 3",
                                          "CMPSD 4", "CMPSD 5", "CMPSD 6", "CMPSD 7"};
    cmp(kNames[p], kSd[p], true, 1, uint8_t(p));
  }
  auto comi = [&](const char* n, HostOut (*h)(uint32_t, Xmm, Xmm), bool dbl, bool sig) {
    // Brings the library's return value into the host wrapper's form: lane 0 holds 3 for
    // unordered, 2 for equal, 1 for less and 0 for greater, and the other lanes are zero. Without
    // clearing d first, the random operand would remain there and the 16-byte comparison would
    // fail.
    v.push_back({n, h,
                 [=](Ctx& c, Xmm& d, const Xmm& s) {
                   const int r = Comi(c, dbl, sig, d, s, 0x401000);
                   d = Xmm{};
                   d.SetF32(0, uint32_t(r));
                 },
                 dbl, dbl, 1, true});
  };
  comi("COMISS", Comiss, false, true);
  comi("UCOMISS", Ucomiss, false, false);
  comi("COMISD", Comisd, true, true);
  comi("UCOMISD", Ucomisd, true, false);
  auto sqrt = [&](const char* n, HostOut (*h)(uint32_t, Xmm, Xmm), bool dbl, int lanes) {
    // The last field is false because the root reads src alone. A denormal in dst therefore gives
    // the library no reason to stop under DAZ.
    v.push_back({n, h, [=](Ctx& c, Xmm& d, const Xmm& s) { Sqrt(c, dbl, lanes, d, s, 0x401000); },
                 dbl, dbl, lanes, false});
  };
  sqrt("SQRTSS", Sqrtss, false, 1);
  sqrt("SQRTSD", Sqrtsd, true, 1);
  sqrt("SQRTPS", Sqrtps, false, 4);
  sqrt("SQRTPD", Sqrtpd, true, 2);
  auto min = [&](const char* n, HostOut (*h)(uint32_t, Xmm, Xmm), bool dbl, int lanes) {
    v.push_back({n, h, [=](Ctx& c, Xmm& d, const Xmm& s) { Min(c, dbl, lanes, d, s, 0x401000); },
                 dbl, dbl, lanes, true});
  };
  min("MINSD", Minsd, true, 1);
  min("MINSS", Minss, false, 1);
  min("MINPS", Minps, false, 4);
  min("MINPD", Minpd, true, 2);
  auto cvt = [&](const char* n, HostOut (*h)(uint32_t, Xmm, Xmm), Cvt k, bool src_dbl, int lanes) {
    v.push_back({n, h, [=](Ctx& c, Xmm& d, const Xmm& s) { CvtFloat(c, k, d, s, 0x401000); },
                 src_dbl, !src_dbl, lanes, false});
  };
  cvt("CVTSS2SD", Cvtss2sd, Cvt::Ss2sd, false, 1);
  cvt("CVTSD2SS", Cvtsd2ss, Cvt::Sd2ss, true, 1);
  cvt("CVTPS2PD", Cvtps2pd, Cvt::Ps2pd, false, 2);
  cvt("CVTPD2PS", Cvtpd2ps, Cvt::Pd2ps, true, 2);
  // trunc selects the forms that ignore the rounding mode. The integer goes into lane 0 of a
  // cleared register, as in the host wrapper.
  auto cvti = [&](const char* n, HostOut (*h)(uint32_t, Xmm, Xmm), bool dbl, bool trunc) {
    v.push_back({n, h,
                 [=](Ctx& c, Xmm& d, const Xmm& s) {
                   const int32_t r = CvtToI32(c, dbl, s, trunc, 0x401000);
                   d = Xmm{};
                   d.SetF32(0, uint32_t(r));
                 },
                 dbl, dbl, 1, false});
  };
  cvti("CVTSS2SI", Cvtss2si, false, false);
  cvti("CVTTSS2SI", Cvttss2si, false, true);
  cvti("CVTSD2SI", Cvtsd2si, true, false);
  cvti("CVTTSD2SI", Cvttsd2si, true, true);
  return v;
}

// Looks just at lanes the operation reads. The sweep relies on this: a DAZ report caused by a
// denormal in an unread lane makes it fail. Where dst_read is set both formats agree, so lanes is
// a valid index for either operand.
bool AnyDenormal(const SseCase& c, const Xmm& d, const Xmm& s) {
  for (int i = 0; i < c.lanes; ++i) {
    if (c.src_dbl ? F64Den(s.F64(i)) : F32Den(s.F32(i))) return true;
    if (c.dst_read && (c.dst_dbl ? F64Den(d.F64(i)) : F32Den(d.F32(i)))) return true;
  }
  return false;
}

// Highest lane first, so the text reads as one 128-bit number. It shows the full bit pattern,
// which is why tests compare registers through it; 35 characters fit the buffer.
std::string Hex(const Xmm& x) {
  char b[64];
  std::snprintf(b, sizeof b, "%08X %08X %08X %08X", x.F32(3), x.F32(2), x.F32(1), x.F32(0));
  return b;
}

// Where the processor and the library knowingly differ under DAZ (the
// library does not model it and ends the run at the first denormal it
// checks): operands it leaves unchecked, as the processor would not.
struct KnownDifference {
  const char* reason;
  // Matches on the start of the name, since rfind from position 0 can find the prefix nowhere
  // else. The sweep asks after a mismatch under DAZ with a denormal operand, so these rows excuse
  // nothing outside that condition.
  bool (*applies)(const SseCase& c, const Xmm& d, const Xmm& s);
};
const KnownDifference kKnown[] = {
    {"a denormal dividend divided by zero is not checked: the library gives an infinity with "
     "ZE, the processor under DAZ reads 0/0 and gives the default NaN with IE",
     [](const SseCase& c, const Xmm&, const Xmm&) { return std::string(c.name).rfind("DIV", 0) == 0; }},
    {"the square root of a negative denormal is not checked: the library gives the default NaN "
     "with IE, the processor under DAZ gives -0",
     [](const SseCase& c, const Xmm&, const Xmm&) { return std::string(c.name).rfind("SQRT", 0) == 0; }},
    {"a minimum with a NaN passes the source through unchecked: the library returns a denormal "
     "source as it is, the processor under DAZ returns it as zero",
     [](const SseCase& c, const Xmm&, const Xmm&) { return std::string(c.name).rfind("MIN", 0) == 0; }},
};

// 54 cases, four rounding modes, four DAZ/FTZ modes and 150 operand pairs make 129600 runs. A run
// ends in one of four ways: an expected DAZ end, an expected FTZ end, a known difference, or a
// bit-exact comparison.
TEST(SseHost, EveryOperationUnderEveryRoundingModeWithDazAndFtz) {
  Gen gen(20261214);
  const auto cases = Cases();
  int compared = 0, daz_ends = 0, ftz_ends = 0, known = 0;
  for (const SseCase& c : cases) {
    for (uint32_t rc = 0; rc < 4; ++rc) {
      for (uint32_t mode : {0u, kMxDAZ, kMxFTZ, kMxDAZ | kMxFTZ}) {
        // Rounding control is bits 13 and 14: 0 is nearest, 1 down, 2 up and 3 toward zero. rc = 3
        // without DAZ or FTZ gives 0x7F80.
        const uint32_t mxcsr = kDefaultMxcsr | (rc << 13) | mode;
        for (int i = 0; i < 150; ++i) {
          // The sticky flags start either clear or with some set.
          const uint32_t start = mxcsr | ((i % 5 == 0) ? uint32_t(gen.U() & 0x3F) : 0);
          const Xmm d = gen.Reg(c.dst_dbl), s = gen.Reg(c.src_dbl);
          const HostOut h = c.host(start, d, s);
          const Emu e = RunEmu(c.emu, start, d, s);
          const std::string where = std::string(c.name) + " mxcsr " + std::to_string(start) +
                                    " dst " + Hex(d) + " src " + Hex(s);
          const bool den = AnyDenormal(c, d, s);
          if (!e.fatal.empty()) {
            if (e.fatal.find("DAZ") != std::string::npos) {
              // A DAZ end is justified just when the mode is on and a lane that is read holds a
              // denormal.
              EXPECT_TRUE((mode & kMxDAZ) && den) << where;
              ++daz_ends;
            } else {
              // Only an inexact tiny result under FTZ ends the run: the
              // processor without FTZ reports it as an underflow.
              EXPECT_NE(e.fatal.find("FTZ with a tiny result at 00401000"), std::string::npos) << where;
              // FTZ sets UE for exact tiny results as well, so its own flags cannot tell the two
              // apart. With FTZ off and underflow masked, the processor sets UE just when a result
              // is both tiny and inexact, which is the condition to confirm.
              const HostOut plain = c.host(start & ~kMxFTZ, d, s);
              EXPECT_TRUE(mode & kMxFTZ) << where;
              // If UE was set at the start it is sticky and proves nothing, so those runs are not
              // checked.
              if (!(start & kMxUE)) EXPECT_TRUE(plain.mxcsr & kMxUE) << where;
              ++ftz_ends;
            }
            continue;
          }
          // The converse check, for a run that went to its end. DAZ with a denormal is exempt,
          // because there the library may have passed over an operand that the processor reads as
          // zero.
          if ((mode & kMxFTZ) && !(start & kMxUE)) {
            const HostOut plain = c.host(start & ~kMxFTZ, d, s);
            // An inexact tiny result under FTZ must have ended the run.
            EXPECT_FALSE((plain.mxcsr & kMxUE) && !(start & kMxUE) && !(mode & kMxDAZ && den)) << where;
          }
          // Comparing bytes makes the sign of zero and the payload of a NaN count, which a
          // floating-point comparison would miss.
          const bool same = std::memcmp(e.dst.b, h.dst.b, 16) == 0 && e.mxcsr == h.mxcsr;
          if (!same && (mode & kMxDAZ) && den) {
            bool is_known = false;
            for (const auto& k : kKnown) is_known |= k.applies(c, d, s);
            if (is_known) {
              ++known;
              continue;
            }
          }
          ++compared;
          EXPECT_TRUE(same) << where << ": library " << Hex(e.dst) << " mxcsr " << e.mxcsr
                            << ", host " << Hex(h.dst) << " mxcsr " << h.mxcsr;
        }
      }
    }
  }
  std::printf("compared %d, DAZ ends %d, FTZ ends %d, known differences %d\n", compared, daz_ends,
              ftz_ends, known);
  // Guards against an empty pass: the expectations about fatal ends sit in branches, and would
  // hold trivially if the operands stopped reaching them.
  EXPECT_GT(daz_ends, 1000);
  EXPECT_GT(ftz_ends, 50);
}

// Normal operands whose results are exact, ties, or fall on either side of
// a rounding boundary, and conversions of normal values near halves: the
// common case, which the library computes without SoftFloat.
TEST(SseHost, NormalOperandsUnderEveryRoundingMode) {
  std::mt19937_64 g(77);
  // Needs e in 1 to 254, so the result is normal. One draw in four has a fraction of seven bits
  // shifted by up to 16, which stays within the 23-bit field.
  auto single = [&](uint32_t e) {
    // Few significant bits make exact sums, products and ties common.
    const uint32_t frac = (g() & 3) ? uint32_t(g() & 0x7FFFFF) : uint32_t(g() & 0x7F) << (g() % 17);
    return (uint32_t(g() & 1) << 31) | (e << 23) | frac;
  };
  const struct {
    const char* name;
    HostOut (*host)(uint32_t, Xmm, Xmm);
    Op op;
    int lanes;
  } ops[] = {{"ADDPS", Addps, kAdd, 4}, {"SUBPS", Subps, kSub, 4}, {"MULPS", Mulps, kMul, 4},
             {"DIVPS", Divps, kDiv, 4}, {"ADDSS", Addss, kAdd, 1}, {"MULSS", Mulss, kMul, 1},
             {"DIVSS", Divss, kDiv, 1}};
  for (const auto& o : ops) {
    for (uint32_t rc = 0; rc < 4; ++rc) {
      const uint32_t m = kDefaultMxcsr | (rc << 13);
      for (int i = 0; i < 3000; ++i) {
        Xmm d, s;
        const uint32_t base = 1 + uint32_t(g() % 254);
        for (int l = 0; l < 4; ++l) {
          // Two rounds in three share one exponent across the lanes, and the third gives each lane
          // its own, so one register then mixes very different magnitudes.
          const uint32_t e1 = (i % 3 == 0) ? 1 + uint32_t(g() % 254) : base;
          // The exponents differ by at most 30, enough to exceed the 24-bit significand, so the
          // smaller operand ranges from full overlap to a mere effect on rounding. The clamp below
          // keeps it normal: 3 - 30 becomes 1.
          const int e2 = int(e1) + int(g() % 61) - 30;
          d.SetF32(l, single(e1));
          s.SetF32(l, single(uint32_t(e2 < 1 ? 1 : e2 > 254 ? 254 : e2)));
        }
        const HostOut h = o.host(m, d, s);
        Ctx c{};
        c.mxcsr = m;
        Xmm e = d;
        g_fatal_report = ThrowingHook;
        try {
          Arith(c, o.op, false, o.lanes, e, s, 0);
        } catch (const Fatal&) {
          c.mxcsr = ~0u;  // cannot match: no normal operands end the run without FTZ/DAZ
        }
        // Cleared before the assertions, because a failing ASSERT returns from the test at once
        // and would leave the throwing hook in place.
        g_fatal_report = nullptr;
        ASSERT_EQ(Hex(e), Hex(h.dst)) << o.name << " rc " << rc << " dst " << Hex(d) << " src " << Hex(s);
        ASSERT_EQ(c.mxcsr, h.mxcsr) << o.name << " rc " << rc << " dst " << Hex(d) << " src " << Hex(s);
      }
    }
  }
  // The double version takes e in 1 to 2046. Its short fractions are eight bits shifted by at most
  // 43, within the 52-bit field.
  auto dbl = [&](uint64_t e) {
    const uint64_t frac = (g() & 3) ? (g() & 0xFFFFFFFFFFFFFull) : (g() & 0xFF) << (g() % 44);
    return ((g() & 1) << 63) | (e << 52) | frac;
  };
  const struct {
    const char* name;
    HostOut (*host)(uint32_t, Xmm, Xmm);
    Op op;
    int lanes;
  } dops[] = {{"ADDPD", Addpd, kAdd, 2}, {"SUBPD", Subpd, kSub, 2}, {"MULPD", Mulpd, kMul, 2},
              {"DIVPD", Divpd, kDiv, 2}, {"ADDSD", Addsd, kAdd, 1}, {"MULSD", Mulsd, kMul, 1},
              {"DIVSD", Divsd, kDiv, 1}, {"SUBSD", Subsd, kSub, 1}};
  for (const auto& o : dops) {
    for (uint32_t rc = 0; rc < 4; ++rc) {
      const uint32_t m = kDefaultMxcsr | (rc << 13);
      for (int i = 0; i < 3000; ++i) {
        Xmm d, s;
        const uint64_t base = 1 + g() % 2046;
        for (int l = 0; l < 2; ++l) {
          const uint64_t e1 = (i % 3 == 0) ? 1 + g() % 2046 : base;
          // A distance of up to 60 plays the same part against the 53-bit significand.
          const int64_t e2 = int64_t(e1) + int64_t(g() % 121) - 60;
          d.SetF64(l, dbl(e1));
          s.SetF64(l, dbl(uint64_t(e2 < 1 ? 1 : e2 > 2046 ? 2046 : e2)));
        }
        const HostOut h = o.host(m, d, s);
        Ctx c{};
        c.mxcsr = m;
        Xmm e = d;
        g_fatal_report = ThrowingHook;
        try {
          Arith(c, o.op, true, o.lanes, e, s, 0);
        } catch (const Fatal&) {
          c.mxcsr = ~0u;
        }
        g_fatal_report = nullptr;
        ASSERT_EQ(Hex(e), Hex(h.dst)) << o.name << " rc " << rc << " dst " << Hex(d) << " src " << Hex(s);
        ASSERT_EQ(c.mxcsr, h.mxcsr) << o.name << " rc " << rc << " dst " << Hex(d) << " src " << Hex(s);
      }
    }
  }
  const struct {
    HostOut (*host)(uint32_t, Xmm, Xmm);
    bool dbl, trunc;
  } cvts[] = {{Cvtss2si, false, false}, {Cvttss2si, false, true}, {Cvtsd2si, true, false},
              {Cvttsd2si, true, true}};
  for (const auto& k : cvts) {
    for (uint32_t rc = 0; rc < 4; ++rc) {
      const uint32_t m = kDefaultMxcsr | (rc << 13);
      for (int i = 0; i < 3000; ++i) {
        Xmm s{};
        // Odd rounds give quarters up to 499.75, rich in exact halves. Even rounds scale a 53-bit
        // integer down by up to 59 places, from values far outside int32 to small fractions.
        const double mag = (i & 1) ? double(g() % 2000) / 4 : std::ldexp(double(g() >> 11), -int(g() % 60));
        const double v = (g() & 1) ? -mag : mag;
        if (k.dbl) {
          uint64_t b;
          std::memcpy(&b, &v, 8);
          s.SetF64(0, b);
        } else {
          const float f = float(v);
          uint32_t b;
          std::memcpy(&b, &f, 4);
          s.SetF32(0, b);
        }
        const HostOut h = k.host(m, Xmm{}, s);
        Ctx c{};
        c.mxcsr = m;
        const int32_t r = CvtToI32(c, k.dbl, s, k.trunc, 0);
        ASSERT_EQ(uint32_t(r), h.dst.F32(0)) << Hex(s) << " rc " << rc;
        ASSERT_EQ(c.mxcsr, h.mxcsr) << Hex(s) << " rc " << rc;
      }
    }
  }
}

// FTZ with an exact tiny result: the processor stores zero with UE and PE
// (the library does the same rather than store the denormal).
TEST(SseHost, FlushToZeroOfAnExactTinyResult) {
  struct Case {
    HostOut (*host)(uint32_t, Xmm, Xmm);
    Op op;
    bool dbl;
    // Bit patterns of either width; singles use the low 32 bits.
    uint64_t a, b;
  };
  // The results are exact denormals. 0x00800002 is 0x800002 steps of 2^-149, and half of that is
  // 0x400001 steps with no bit lost. The last row has a negative result, so the sign of the
  // flushed zero is checked too.
  const Case cases[] = {
      {Addss, kAdd, false, 0x1, 0x2},                      // denormal + denormal, exact
      {Mulss, kMul, false, 0x00800002, 0x3F000000},        // smallest normals times 0.5
      {Subsd, kSub, true, 0x0010000000000003ull, 0x0010000000000001ull},
      {Mulsd, kMul, true, 0x8010000000000004ull, 0x3FE0000000000000ull},
  };
  for (const Case& k : cases) {
    Xmm d{}, s{};
    if (k.dbl) {
      d.SetF64(0, k.a);
      s.SetF64(0, k.b);
    } else {
      d.SetF32(0, uint32_t(k.a));
      s.SetF32(0, uint32_t(k.b));
    }
    const uint32_t m = kDefaultMxcsr | kMxFTZ;
    // The host runs first because Arith overwrites d in place.
    const HostOut h = k.host(m, d, s);
    Ctx c{};
    c.mxcsr = m;
    Arith(c, k.op, k.dbl, 1, d, s, 0);
    EXPECT_EQ(Hex(d), Hex(h.dst));
    EXPECT_EQ(c.mxcsr, h.mxcsr);
    EXPECT_EQ(c.mxcsr & (kMxUE | kMxPE), kMxUE | kMxPE);
  }
  // Narrowing a double that is exactly a single denormal.
  Xmm d{}, s{};
  // As a single this would be 0x00000200, 2^9 steps of 2^-149, so without FTZ the narrowing would
  // be exact and raise no flag.
  s.SetF64(0, 0x3730000000000000ull);  // 2^-140
  const HostOut h = Cvtsd2ss(kDefaultMxcsr | kMxFTZ, d, s);
  Ctx c{};
  c.mxcsr = kDefaultMxcsr | kMxFTZ;
  CvtFloat(c, Cvt::Sd2ss, d, s, 0);
  EXPECT_EQ(Hex(d), Hex(h.dst));
  EXPECT_EQ(c.mxcsr, h.mxcsr);
}

struct RecipRef {
  // Operand and results as single-precision bit patterns. The rsqrt column is not consulted when x
  // has its sign bit set.
  uint32_t x, rcp, rsqrt;
};
const RecipRef kRecip[] = {
#include "x87/tests/sse_recip_ref.inc"
};

TEST(SseReciprocal, CorrectlyRoundedAgainstExactReferences) {
  for (const RecipRef& r : kRecip) {
    EXPECT_EQ(RcpLane(r.x), r.rcp) << std::hex << r.x;
    if (!(r.x >> 31)) EXPECT_EQ(RsqrtLane(r.x), r.rsqrt) << std::hex << r.x;
  }
  // RSQRTPS of 4.0 is exactly 0.5 here; the processor's estimate is 0x3EFFF000.
  EXPECT_EQ(RsqrtLane(0x40800000), 0x3F000000u);
}

TEST(SseReciprocal, SpecialOperandsAsTheProcessor) {
  // Zeros, denormals, infinities and NaNs for both; reciprocals below the
  // normal range become zero; every negative square root is the default NaN.
  const uint32_t special[] = {0x00000000, 0x80000000, 0x00000001, 0x80400000,
                              0x7F800000, 0xFF800000, 0x7FC01234, 0xFFA00001};
  // 0x7E800001 is one step above 2^126, so its reciprocal lies just under 2^-126, the smallest
  // normal single, and becomes zero.
  const uint32_t rcp_only[] = {0x7F000000, 0xFF7FFFFF, 0x7E800001};
  const uint32_t rsqrt_only[] = {0xBF800000, 0xC0800000, 0xFF7FFFFF};
  // The library rounds correctly while the processor estimates, so bits can be compared just where
  // the result is a special value. That is why the operand lists are split: 2^127 has a zero
  // reciprocal, but its reciprocal square root is an ordinary number.
  auto check = [](uint32_t x, bool rcp, bool rsqrt) {
    Xmm s{};
    for (int i = 0; i < 4; ++i) s.SetF32(i, x);
    if (rcp) {
      const HostOut h = HostRcpss(kDefaultMxcsr, Xmm{}, s);
      Xmm e{};
      Rcpss(e, s);
      EXPECT_EQ(Hex(e), Hex(h.dst)) << std::hex << x;
      // These estimate instructions raise no flags, not even for the signalling NaN in the list.
      EXPECT_EQ(h.mxcsr, kDefaultMxcsr);
    }
    if (rsqrt) {
      const HostOut h = HostRsqrtps(kDefaultMxcsr, Xmm{}, s);
      Xmm e{};
      Rsqrt(e, s);
      EXPECT_EQ(Hex(e), Hex(h.dst)) << std::hex << x;
      EXPECT_EQ(h.mxcsr, kDefaultMxcsr);
    }
  };
  for (uint32_t x : special) check(x, true, true);
  for (uint32_t x : rcp_only) check(x, true, false);
  for (uint32_t x : rsqrt_only) check(x, false, true);
}

TEST(Sse, LanesOfZeroChangeNothingAndCvtsi2sdKeepsTheHighHalf) {
  Ctx c{};
  c.mxcsr = kDefaultMxcsr;
  Xmm d{}, s{};
  d.SetF32(0, 0x7F800001);  // a signalling NaN that lane 0 would report
  const Xmm before = d;
  // With a count of zero the NaN must be neither quieted nor reported as invalid.
  Arith(c, kAdd, false, 0, d, s, 0);
  EXPECT_EQ(Hex(d), Hex(before));
  EXPECT_EQ(c.mxcsr, kDefaultMxcsr);
  Xmm x{};
  x.SetF64(1, 0x1234567890ABCDEFull);
  Cvtsi2sd(x, -3);
  // -3 is -1.5 * 2^1: sign set, biased exponent 0x400 and the top fraction bit set.
  EXPECT_EQ(x.F64(0), 0xC008000000000000ull);
  EXPECT_EQ(x.F64(1), 0x1234567890ABCDEFull);
}

// ---------------------------------------------------------------------------
// The five fatal conditions. A report hook shows that nothing was written.

Ctx* g_ctx;
// The hook receives nothing but the message, so the tests point these globals at their locals
// before the call.
Xmm* g_dst;
// Unlike ThrowingHook this returns, so the library goes on to print its FATAL line and exit. Its
// output comes first and shows the state at the moment of the report.
void ReportState(const char*) {
  std::fprintf(stderr, "state: dst %s mxcsr %08X\n", Hex(*g_dst).c_str(), g_ctx->mxcsr);
}

using SseDeathTest = ::testing::Test;

TEST(SseDeathTest, MisalignedOperand) {
  Ctx c{};
  // The aligned address must return normally, in the test process itself; 0x1008 leaves 8 over a
  // multiple of 16.
  CheckAligned(c, 0x1000, 0x401000);
  EXPECT_EXIT(CheckAligned(c, 0x1008, 0x401234), ::testing::ExitedWithCode(3),
              "sse: misaligned 16-byte operand 00001008 at 00401234 \\(#GP\\)");
}

TEST(SseDeathTest, LdmxcsrWithReservedBits) {
  Ctx c{};
  // The largest accepted value: the low 16 bits may be set, and 0x10000 is the first reserved one.
  Ldmxcsr(c, 0xFFFF, 0x401000);
  EXPECT_EQ(c.mxcsr, 0xFFFFu);
  EXPECT_EXIT(Ldmxcsr(c, 0x10000, 0x401010), ::testing::ExitedWithCode(3),
              "sse: ldmxcsr 00010000 sets reserved bits at 00401010 \\(#GP\\)");
}

TEST(SseDeathTest, DazWithADenormalOperand) {
  // The extra parentheses around the lambda keep the macro from splitting its argument at commas
  // such as the one in Xmm d{}, s{}.
  EXPECT_EXIT(
      ([] {
        Ctx c{};
        c.mxcsr = kDefaultMxcsr | kMxDAZ;
        Xmm d{}, s{};
        d.SetF32(1, 0x3F800000);
        // The denormal sits in lane 1, so the check has to go beyond the lowest lane.
        s.SetF32(1, 0x00000005);
        Arith(c, kMul, false, 4, d, s, 0x402000);
      })(),
      ::testing::ExitedWithCode(3), "sse: DAZ with a denormal operand at 00402000 \\(not modelled\\)");
  EXPECT_EXIT(
      ([] {
        Ctx c{};
        c.mxcsr = kDefaultMxcsr | kMxDAZ;
        Xmm s{};
        // The bit pattern 1 is the smallest double denormal, so this covers the check in the
        // integer conversion.
        s.SetF64(0, 1);
        CvtToI32(c, true, s, true, 0x402004);
      })(),
      ::testing::ExitedWithCode(3), "sse: DAZ with a denormal operand at 00402004");
}

TEST(SseDeathTest, FtzWithAnInexactTinyResultLeavesDstAndMxcsr) {
  EXPECT_EXIT(
      ([] {
        Ctx c{};
        c.mxcsr = kDefaultMxcsr | kMxFTZ;
        Xmm d{}, s{};
        for (int i = 0; i < 4; ++i) {
          d.SetF32(i, 0x3F800000);
          s.SetF32(i, 0x3F800000);
        }
        // 0x00C00001 is an odd number of 2^-149 steps, so halving leaves half a step that the
        // denormal cannot hold. The expected state still shows this operand in lane 2, and the
        // MXCSR 9F80 is the default plus FTZ with no flag added.
        d.SetF32(2, 0x00C00001);  // times 0.5: tiny and inexact
        s.SetF32(2, 0x3F000000);
        g_ctx = &c;
        g_dst = &d;
        g_fatal_report = ReportState;
        Arith(c, kMul, false, 4, d, s, 0x402008);
      })(),
      ::testing::ExitedWithCode(3),
      "state: dst 3F800000 00C00001 3F800000 3F800000 mxcsr 00009F80\n"
      "FATAL: sse: FTZ with a tiny result at 00402008 \\(not modelled\\)");
}

TEST(SseDeathTest, UnmaskedExceptionInLaneTwoWritesNothing) {
  EXPECT_EXIT(
      ([] {
        Ctx c{};
        // A mask bit lies seven places above its flag: ZE is 4, its mask is 0x200, and 0x1F80
        // becomes 0x1D80. The expected state has that same value, so the ZE flag is not recorded
        // before the report.
        c.mxcsr = kDefaultMxcsr & ~(kMxZE << 7);  // divide-by-zero unmasked
        Xmm d{}, s{};
        for (int i = 0; i < 4; ++i) {
          d.SetF32(i, 0x40000000);
          s.SetF32(i, 0x3F800000);
        }
        s.SetF32(2, 0);
        g_ctx = &c;
        g_dst = &d;
        g_fatal_report = ReportState;
        Arith(c, kDiv, false, 4, d, s, 0x40200C);
      })(),
      ::testing::ExitedWithCode(3),
      "state: dst 40000000 40000000 40000000 40000000 mxcsr 00001D80\n"
      "FATAL: sse: unmasked SIMD exception 04 at 0040200C \\(#XM not modelled\\)");
}

}  // namespace
}  // namespace talvo::sse
