// The four formats' traits.
#pragma once

#include "x87/softfloat/ieee.h"

namespace sf {

// Describes each format to the generic templates, which unpack operands with Classify, combine
// significands with MulSig or DivSig, round in the Work type and encode with Pack. Three formats
// inherit everything but the product and quotient from Ieee; the extended one spells out its own
// encoding because its integer bit is stored.
struct F32T : Ieee<uint32_t, 24, 8, uint32_t, uint64_t> {
  static uint64_t MulSig(uint32_t a, uint32_t b);
  static uint64_t DivSig(uint32_t a, uint32_t b, int& adj);
};

struct F64T : Ieee<uint64_t, 53, 11, uint64_t, uint64_t> {
  static uint64_t MulSig(uint64_t a, uint64_t b);
  static uint64_t DivSig(uint64_t a, uint64_t b, int& adj);
};

struct F128T : Ieee<u128, 113, 15, u128, u128> {
  static u128 MulSig(u128 a, u128 b);
  static u128 DivSig(u128 a, u128 b, int& adj);
};

inline u128 ToU128(float128_t a) { return (u128(a.v[1]) << 64) | a.v[0]; }
inline float128_t FromU128(u128 a) { return float128_t{{uint64_t(a), uint64_t(a >> 64)}}; }

// 80-bit extended: explicit integer bit. Unnormals, pseudo-infinities and
// pseudo-NaNs (a non-zero exponent with the integer bit clear) are invalid
// operands; pseudo-denormals (zero exponent, integer bit set) are taken at
// their value, which is that of exponent 1.
struct X80T {
  using Bits = extFloat80_t;
  using S = uint64_t;
  using Work = u128;
  static constexpr int P = 64;
  static constexpr int32_t kEmax = 0x7FFE;
  static constexpr int32_t kBias = 0x3FFF;

  // Narrows only the significand; the exponent range stays that of the full format.
  static int RoundP() {
    switch (extF80_roundingPrecision) {
      case 32: return 24;
      case 64: return 53;
      default: return 64;
    }
  }
  static Bits Make(bool sign, int32_t exp, uint64_t sig) {
    return Bits{sig, uint16_t((uint32_t(sign) << 15) | uint32_t(exp))};
  }
  // The sign is set before any return because callers use it for zeros and infinities too; exp and
  // sig are set only for kFinite.
  static Kind Classify(Bits a, Num<S>& n) {
    n.sign = a.signExp >> 15;
    const int32_t e = a.signExp & 0x7FFF;
    const uint64_t sig = a.signif;
    if (e != 0 && !(sig >> 63)) return Kind::kBad;
    if (e == 0x7FFF) return (sig << 1) ? Kind::kNaN : Kind::kInf;
    if (!sig) return Kind::kZero;
    const int sh = Clz(sig);
    n.sig = sig << sh;
    // The smallest subnormal, sig 1, has sh 63 and so exp -62.
    n.exp = (e ? e : 1) - sh;
    return Kind::kFinite;
  }
  // A result rounded to 24 bits moves up by 40, returning its integer bit to bit 63.
  static Bits Pack(bool sign, Rounded<u128> r, int p) { return Make(sign, r.exp, uint64_t(r.sig << (64 - p))); }
  static Bits Zero(bool sign) { return Make(sign, 0, 0); }
  static Bits Inf(bool sign) { return Make(sign, 0x7FFF, uint64_t(1) << 63); }
  static Bits DefaultNaN() { return Make(true, 0x7FFF, uint64_t(3) << 62); }
  static bool IsNaN(Bits a) { return (a.signExp & 0x7FFF) == 0x7FFF && (a.signif << 1); }
  static bool IsSNaN(Bits a) { return IsNaN(a) && !(a.signif & (uint64_t(1) << 62)); }
  static Bits PropagateNaN(Bits a, Bits b);
  static u128 MulSig(uint64_t a, uint64_t b);
  static u128 DivSig(uint64_t a, uint64_t b, int& adj);
};

}  // namespace sf
