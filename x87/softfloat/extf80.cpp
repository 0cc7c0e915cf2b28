// 80-bit extended precision operations and conversions.
#include "x87/softfloat/formats.h"

namespace sf {

// Supplies the 80-bit format's own significand product, quotient and NaN choice, then the public
// extended-precision operations. The arithmetic forwards to the generic templates, which call back
// into X80T; the other operations unpack with Classify, settle the special kinds in a switch and
// treat finite values last. Rounding to an integer uses a mode passed in, whereas arithmetic and
// the float conversions read the thread-local mode. MulSig moves bit 127 of the product to bit 126
// and jams the bit this drops.
u128 X80T::MulSig(uint64_t a, uint64_t b) { return ShiftRightJam(u128(a) * b, 1); }

// Two 64-bit quotient digits from hardware-width division, remainder jammed.
u128 X80T::DivSig(uint64_t a, uint64_t b, int& adj) {
  adj = a < b ? -1 : 0;
  // Both significands have bit 63 set, so this shift keeps q1 in [2^62, 2^63) and the whole
  // quotient's leading one on bit 126. For a == b, q1 is 2^62 and adj is 0.
  const u128 n1 = u128(a) << (a < b ? 63 : 62);
  const uint64_t q1 = uint64_t(n1 / b);
  const uint64_t r1 = uint64_t(n1 - u128(q1) * b);
  const u128 n2 = u128(r1) << 64;
  // r1 is below b, so this digit fits in 64 bits.
  const uint64_t q2 = uint64_t(n2 / b);
  const bool sticky = n2 != u128(q2) * b;
  return (u128(q1) << 64) | q2 | u128(sticky);
}

// 8086 rule: a signalling NaN raises invalid; a quiet NaN beats a signalling
// one; otherwise the larger significand wins, then the positive one.
extFloat80_t X80T::PropagateNaN(Bits a, Bits b) {
  const bool sa = IsSNaN(a), sb = IsSNaN(b);
  const uint64_t kQuiet = uint64_t(3) << 62;
  const Bits qa{a.signif | kQuiet, a.signExp}, qb{b.signif | kQuiet, b.signExp};
  if (sa || sb) {
    Raise(softfloat_flag_invalid);
    if (sa && !sb) return IsNaN(b) ? qb : qa;
    if (!sa) return IsNaN(a) ? qa : qb;
  }
  // Two signalling NaNs, or none, are settled by magnitude. This also picks a NaN over a number,
  // whose exponent is smaller, and over infinity, whose fraction is zero.
  const uint32_t ma = a.signExp & 0x7FFF, mb = b.signExp & 0x7FFF;
  if (ma < mb) return qb;
  if (mb < ma) return qa;
  if (a.signif < b.signif) return qb;
  if (b.signif < a.signif) return qa;
  return a.signExp < b.signExp ? qa : qb;
}

}  // namespace sf

using sf::Kind;
using sf::X80T;

extFloat80_t extF80_add(extFloat80_t a, extFloat80_t b) { return sf::Add<X80T>(a, b, false); }
// Add flips only b's unpacked sign, so a NaN operand keeps its own sign.
extFloat80_t extF80_sub(extFloat80_t a, extFloat80_t b) { return sf::Add<X80T>(a, b, true); }
extFloat80_t extF80_mul(extFloat80_t a, extFloat80_t b) { return sf::Mul<X80T>(a, b); }
extFloat80_t extF80_div(extFloat80_t a, extFloat80_t b) { return sf::Div<X80T>(a, b); }
extFloat80_t extF80_sqrt(extFloat80_t a) { return sf::Sqrt<X80T>(a); }

extFloat80_t extF80_roundToInt(extFloat80_t a, uint_fast8_t roundingMode, bool exact) {
  sf::Num<uint64_t> x;
  switch (X80T::Classify(a, x)) {
    case Kind::kBad: return sf::Invalid<X80T>();
    case Kind::kNaN: return X80T::PropagateNaN(a, a);
    case Kind::kInf: return X80T::Inf(x.sign);
    case Kind::kZero: return X80T::Zero(x.sign);
    default: break;
  }
  const int32_t e = x.exp - X80T::kBias;
  if (e >= 63) return X80T::Make(x.sign, x.exp, x.sig);
  if (e < 0) {
    if (exact) sf::Raise(softfloat_flag_inexact);
    bool one = false;
    switch (roundingMode) {
      // Exponent -1 covers [0.5, 1). The shift drops the leading one, so exactly 0.5 ties to 0
      // while 0.75 gives 1.
      case softfloat_round_near_even: one = e == -1 && (x.sig << 1); break;
      case softfloat_round_near_maxMag: one = e == -1; break;
      case softfloat_round_min: one = x.sign; break;
      case softfloat_round_max: one = !x.sign; break;
      case softfloat_round_odd: one = true; break;
      default: break;
    }
    return one ? X80T::Make(x.sign, X80T::kBias, uint64_t(1) << 63) : X80T::Zero(x.sign);
  }
  const uint64_t lastBit = uint64_t(1) << (63 - e);
  const uint64_t roundMask = lastBit - 1;
  const bool inexact = (x.sig & roundMask) != 0;
  sf::u128 z = x.sig;
  if (roundingMode == softfloat_round_near_even || roundingMode == softfloat_round_near_maxMag) {
    z += lastBit >> 1;
    // After adding half, a tie leaves nothing under the mask, and the unit bit is cleared to make
    // the result even. For 2.5, e is 1 and sig 0xA000000000000000; the sum 0xC000000000000000
    // loses bit 62 and gives 2.
    if (roundingMode == softfloat_round_near_even && !(uint64_t(z) & roundMask)) z &= ~sf::u128(lastBit);
  } else if (roundingMode == (x.sign ? softfloat_round_min : softfloat_round_max)) {
    z += roundMask;
  }
  z &= ~sf::u128(roundMask);
  if (inexact) {
    if (roundingMode == softfloat_round_odd) z |= lastBit;
    if (exact) sf::Raise(softfloat_flag_inexact);
  }
  int32_t exp = x.exp;
  // Rounding 1.5 up carries out of 64 bits, which is why z is wider. The sum is then exactly 2^64,
  // so only the exponent needs to grow.
  if (z >> 64) {
    ++exp;
    z = uint64_t(1) << 63;
  }
  return X80T::Make(x.sign, exp, uint64_t(z));
}

int_fast64_t extF80_to_i64(extFloat80_t a, uint_fast8_t roundingMode, bool exact) {
  sf::Num<uint64_t> x;
  switch (X80T::Classify(a, x)) {
    case Kind::kZero: return 0;
    case Kind::kFinite: break;
    default:
      sf::Raise(softfloat_flag_invalid);
      return INT64_MIN;
  }
  // Bit 0 of the significand weighs 2^(exp - bias - 63).
  return sf::NumToInt(x.sign, x.sig, x.exp - X80T::kBias - 63, roundingMode, exact, 64);
}

int_fast64_t extF80_to_i64_r_minMag(extFloat80_t a, bool exact) {
  return extF80_to_i64(a, softfloat_round_minMag, exact);
}

float32_t extF80_to_f32(extFloat80_t a) {
  sf::Num<uint64_t> x;
  switch (X80T::Classify(a, x)) {
    case Kind::kBad: return float32_t{sf::Invalid<sf::F32T>()};
    case Kind::kNaN:
      if (X80T::IsSNaN(a)) sf::Raise(softfloat_flag_invalid);
      return float32_t{(uint32_t(x.sign) << 31) | 0x7FC00000 | uint32_t((a.signif << 1) >> 41)};
    case Kind::kInf: return float32_t{sf::F32T::Inf(x.sign)};
    case Kind::kZero: return float32_t{sf::F32T::Zero(x.sign)};
    default: break;
  }
  // The jam keeps the lost bit visible to rounding: 1 + 2^-24 + 2^-63 would otherwise look like a
  // tie and round to 1 in nearest-even mode.
  return float32_t{sf::PackWork<sf::F32T>(x.sign, x.exp - X80T::kBias + 127, sf::ShiftRightJam(x.sig, 1))};
}

float64_t extF80_to_f64(extFloat80_t a) {
  sf::Num<uint64_t> x;
  switch (X80T::Classify(a, x)) {
    case Kind::kBad: return float64_t{sf::Invalid<sf::F64T>()};
    case Kind::kNaN:
      if (X80T::IsSNaN(a)) sf::Raise(softfloat_flag_invalid);
      return float64_t{(uint64_t(x.sign) << 63) | 0x7FF8000000000000 | ((a.signif << 1) >> 12)};
    case Kind::kInf: return float64_t{sf::F64T::Inf(x.sign)};
    case Kind::kZero: return float64_t{sf::F64T::Zero(x.sign)};
    default: break;
  }
  return float64_t{sf::PackWork<sf::F64T>(x.sign, x.exp - X80T::kBias + 1023, sf::ShiftRightJam(x.sig, 1))};
}

float128_t extF80_to_f128(extFloat80_t a) {
  sf::Num<uint64_t> x;
  switch (X80T::Classify(a, x)) {
    case Kind::kBad: return sf::FromU128(sf::Invalid<sf::F128T>());
    case Kind::kNaN: {
      if (X80T::IsSNaN(a)) sf::Raise(softfloat_flag_invalid);
      const uint64_t frac = a.signif << 1;
      return float128_t{{frac << 48, (uint64_t(x.sign) << 63) | 0x7FFF800000000000 | (frac >> 16)}};
    }
    case Kind::kInf: return sf::FromU128(sf::F128T::Inf(x.sign));
    case Kind::kZero: return sf::FromU128(sf::F128T::Zero(x.sign));
    default: break;
  }
  // The two formats share a bias, so the exponent passes unchanged. All 64 significant bits fit in
  // 113, even for subnormals, so the result is exact.
  return sf::FromU128(sf::PackWork<sf::F128T>(x.sign, x.exp, sf::u128(x.sig) << 63));
}
