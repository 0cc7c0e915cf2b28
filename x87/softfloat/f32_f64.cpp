// Single and double precision operations and their conversions.
#include "x87/softfloat/formats.h"

namespace sf {

// Implements single and double arithmetic by forwarding raw bits to the generic templates, which
// call back into the significand products and quotients defined here. Conversions unpack with
// Classify, answer NaN, infinity and zero at once, then re-encode the finite value. Narrowing goes
// through PackWork and so rounds by the thread-local mode, while widening is exact and builds its
// bits directly. The single product has 48 bits, so moving bit 47 to bit 62 loses nothing and
// needs no jam.
uint64_t F32T::MulSig(uint32_t a, uint32_t b) { return (uint64_t(a) * b) << 15; }

uint64_t F32T::DivSig(uint32_t a, uint32_t b, int& adj) {
  adj = a < b ? -1 : 0;
  // Keeps q in [2^39, 2^40), so the final shift by 23 puts its leading one on bit 62 and leaves
  // bit 0 free for the remainder. A 24-bit a shifted by 40 just fits in 64 bits.
  const uint64_t num = uint64_t(a) << (a < b ? 40 : 39);
  const uint64_t q = num / b;
  return (q << 23) | uint64_t(q * b != num);
}

uint64_t F64T::MulSig(uint64_t a, uint64_t b) { return uint64_t(ShiftRightJam(u128(a) * b, 43)); }

uint64_t F64T::DivSig(uint64_t a, uint64_t b, int& adj) {
  adj = a < b ? -1 : 0;
  // The extra shift when a < b keeps the quotient's leading one on bit 62, so no further
  // normalising is needed.
  const u128 num = u128(a) << (a < b ? 63 : 62);
  const uint64_t q = uint64_t(num / b);
  return q | uint64_t(u128(q) * b != num);
}

}  // namespace sf

using sf::F32T;
using sf::F64T;

namespace {
inline float32_t F32(uint32_t v) { return float32_t{v}; }
inline float64_t F64(uint64_t v) { return float64_t{v}; }
}  // namespace

float32_t f32_add(float32_t a, float32_t b) { return F32(sf::Add<F32T>(a.v, b.v, false)); }
float32_t f32_sub(float32_t a, float32_t b) { return F32(sf::Add<F32T>(a.v, b.v, true)); }
float32_t f32_mul(float32_t a, float32_t b) { return F32(sf::Mul<F32T>(a.v, b.v)); }
float32_t f32_div(float32_t a, float32_t b) { return F32(sf::Div<F32T>(a.v, b.v)); }
float32_t f32_sqrt(float32_t a) { return F32(sf::Sqrt<F32T>(a.v)); }
float64_t f64_add(float64_t a, float64_t b) { return F64(sf::Add<F64T>(a.v, b.v, false)); }
float64_t f64_sub(float64_t a, float64_t b) { return F64(sf::Add<F64T>(a.v, b.v, true)); }
float64_t f64_mul(float64_t a, float64_t b) { return F64(sf::Mul<F64T>(a.v, b.v)); }
float64_t f64_div(float64_t a, float64_t b) { return F64(sf::Div<F64T>(a.v, b.v)); }
float64_t f64_sqrt(float64_t a) { return F64(sf::Sqrt<F64T>(a.v)); }

float64_t f32_to_f64(float32_t a) {
  sf::Num<uint32_t> x;
  switch (F32T::Classify(a.v, x)) {
    case sf::Kind::kNaN: {
      // The payload keeps its top bits, as a common NaN does.
      const uint32_t q = F32T::QuietFrom(a.v);
      return F64((uint64_t(x.sign) << 63) | 0x7FF0000000000000 | (uint64_t(q & 0x7FFFFF) << 29));
    }
    case sf::Kind::kInf: return F64(F64T::Inf(x.sign));
    case sf::Kind::kZero: return F64(F64T::Zero(x.sign));
    default: break;
  }
  // Subnormal inputs arrive normalised with exp no lower than -22, which rebiases to 874, so each
  // one becomes a normal double. The mask removes the integer bit, now at bit 52.
  return F64((uint64_t(x.sign) << 63) | (uint64_t(x.exp - 127 + 1023) << 52) |
             ((uint64_t(x.sig) << 29) & F64T::kFracMask));
}

float32_t f64_to_f32(float64_t a) {
  sf::Num<uint64_t> x;
  switch (F64T::Classify(a.v, x)) {
    case sf::Kind::kNaN: {
      const uint64_t q = F64T::QuietFrom(a.v);
      // The quiet bit moves from 51 to 22, so the result stays a NaN even when the kept payload
      // bits are zero.
      return F32((uint32_t(x.sign) << 31) | 0x7F800000 | uint32_t((q & F64T::kFracMask) >> 29));
    }
    case sf::Kind::kInf: return F32(F32T::Inf(x.sign));
    case sf::Kind::kZero: return F32(F32T::Zero(x.sign));
    default: break;
  }
  return F32(sf::PackWork<F32T>(x.sign, x.exp - 1023 + 127, x.sig << 10));
}

int_fast32_t f32_to_i32(float32_t a, uint_fast8_t roundingMode, bool exact) {
  sf::Num<uint32_t> x;
  switch (F32T::Classify(a.v, x)) {
    case sf::Kind::kNaN:
    case sf::Kind::kInf:
      sf::Raise(softfloat_flag_invalid);
      return INT32_MIN;
    case sf::Kind::kZero: return 0;
    default: break;
  }
  return int_fast32_t(sf::NumToInt(x.sign, x.sig, x.exp - 127 - 23, roundingMode, exact, 32));
}

int_fast32_t f64_to_i32(float64_t a, uint_fast8_t roundingMode, bool exact) {
  sf::Num<uint64_t> x;
  switch (F64T::Classify(a.v, x)) {
    case sf::Kind::kNaN:
    case sf::Kind::kInf:
      sf::Raise(softfloat_flag_invalid);
      return INT32_MIN;
    case sf::Kind::kZero: return 0;
    default: break;
  }
  // The range check follows rounding: 2147483647.5 rounds to 2^31 in nearest-even mode and gives
  // the integer indefinite with invalid.
  return int_fast32_t(sf::NumToInt(x.sign, x.sig, x.exp - 1023 - 52, roundingMode, exact, 32));
}

float64_t i32_to_f64(int32_t a) {
  if (!a) return F64(0);
  const bool sign = a < 0;
  // Negating in 64 bits lets INT32_MIN yield 2^31 without overflow.
  const uint64_t mag = sign ? uint64_t(-int64_t(a)) : uint64_t(a);
  // Zero has returned already, as Clz needs a set bit. For 5, sh is 50 and the exponent field
  // 1025, giving 1.25 * 2^2.
  const int sh = sf::Clz(mag) - 11;  // leading one to bit 52
  return F64((uint64_t(sign) << 63) | (uint64_t(1023 + 52 - sh) << 52) |
             ((mag << sh) & F64T::kFracMask));
}
