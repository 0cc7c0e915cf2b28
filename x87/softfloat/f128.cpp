// Quadruple precision operations and their conversions.
#include "x87/softfloat/formats.h"

namespace sf {

u128 F128T::MulSig(u128 a, u128 b) {
  const uint64_t a0 = uint64_t(a), a1 = uint64_t(a >> 64);
  const uint64_t b0 = uint64_t(b), b1 = uint64_t(b >> 64);
  const u128 p00 = u128(a0) * b0;
  const u128 mid = u128(a1) * b0 + u128(a0) * b1 + (p00 >> 64);  // < 2^115: no wrap
  const u128 lo = (mid << 64) | uint64_t(p00);
  const u128 hi = u128(a1) * b1 + (mid >> 64);
  // Bit 225 of the 226-bit product goes to bit 126.
  return (hi << 29) | (lo >> 99) | u128((lo << 29) != 0);
}

// Long division in two 63-bit steps. Each step estimates its digit from the
// top 64 bits of divisor and remainder (off by at most a few units) and
// corrects it; the remainder stays exact in wrapping 128-bit arithmetic
// because its true value is small.
u128 F128T::DivSig(u128 a, u128 b, int& adj) {
  adj = 0;
  if (a < b) {
    a <<= 1;
    adj = -1;
  }
  u128 rem = a - b;
  u128 q = u128(1) << 126;
  const uint64_t bt = uint64_t(b >> 49);
  for (int step = 1; step >= 0; --step) {
    const uint64_t rt = uint64_t(rem >> 49);
    u128 digit = (u128(rt) << 63) / bt;
    __int128 r = __int128((rem << 63) - digit * b);
    while (r < 0) {
      r += __int128(b);
      --digit;
    }
    while (r >= __int128(b)) {
      r -= __int128(b);
      ++digit;
    }
    rem = u128(r);
    q |= digit << (63 * step);
  }
  return q | u128(rem != 0);
}

}  // namespace sf

using sf::F128T;
using sf::FromU128;
using sf::ToU128;

float128_t f128_add(float128_t a, float128_t b) {
  return FromU128(sf::Add<F128T>(ToU128(a), ToU128(b), false));
}
float128_t f128_sub(float128_t a, float128_t b) {
  return FromU128(sf::Add<F128T>(ToU128(a), ToU128(b), true));
}
float128_t f128_mul(float128_t a, float128_t b) {
  return FromU128(sf::Mul<F128T>(ToU128(a), ToU128(b)));
}
float128_t f128_div(float128_t a, float128_t b) {
  return FromU128(sf::Div<F128T>(ToU128(a), ToU128(b)));
}

float128_t i32_to_f128(int32_t a) {
  if (!a) return FromU128(0);
  const bool sign = a < 0;
  const uint64_t mag = sign ? uint64_t(-int64_t(a)) : uint64_t(a);
  const int sh = sf::Clz(mag) - 15;  // leading one to bit 48 of the high word
  const uint64_t hi = (uint64_t(sign) << 63) | (uint64_t(0x3FFF + 48 - sh) << 48) |
                      ((mag << sh) & ((uint64_t(1) << 48) - 1));
  return float128_t{{0, hi}};
}

int_fast32_t f128_to_i32(float128_t a, uint_fast8_t roundingMode, bool exact) {
  sf::Num<sf::u128> x;
  switch (F128T::Classify(ToU128(a), x)) {
    case sf::Kind::kNaN:
    case sf::Kind::kInf:
      sf::Raise(softfloat_flag_invalid);
      return INT32_MIN;
    case sf::Kind::kZero: return 0;
    default: break;
  }
  return int_fast32_t(sf::NumToInt(x.sign, x.sig, x.exp - 0x3FFF - 112, roundingMode, exact, 32));
}
