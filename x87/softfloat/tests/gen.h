// Operand generation shared by the oracle tests: random bit patterns biased
// towards the places where rounding goes wrong (exponent edges, subnormals,
// all-ones and single-bit significands, near-equal pairs).
#pragma once

#include <cstdint>
#include <string>

#include "x87/softfloat/softfloat.h"

namespace sftest {

using u128 = unsigned __int128;

struct Rng {
  uint64_t s;
  explicit Rng(uint64_t seed) : s(seed) {}
  uint64_t Next() {
    uint64_t z = (s += 0x9E3779B97F4A7C15ull);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
  }
  uint32_t Below(uint32_t n) { return uint32_t(Next() % n); }
  u128 Wide() { return (u128(Next()) << 64) | Next(); }
};

inline u128 Mask(int bits) { return bits >= 128 ? ~u128(0) : (u128(1) << bits) - 1; }

// A significand-sized field of `bits` bits with interesting shapes.
inline u128 Field(Rng& r, int bits) {
  const u128 m = Mask(bits);
  switch (r.Below(10)) {
    case 0: return 0;
    case 1: return m;
    case 2: return u128(1) << r.Below(bits);
    case 3: return m >> r.Below(bits);                  // low ones
    case 4: return (m << r.Below(bits)) & m;            // high ones
    case 5: return r.Wide() & r.Wide() & r.Wide() & m;  // sparse
    case 6: return (r.Wide() | r.Wide() | r.Wide()) & m;
    case 7: return (u128(1) << (bits - 1)) | (r.Wide() & (u128(1) << r.Below(bits)) - 1);
    default: return r.Wide() & m;
  }
}

// An exponent field (not all ones unless special) of an IEEE-like format.
inline int32_t Exponent(Rng& r, int ebits) {
  const int32_t all = (1 << ebits) - 1, bias = all >> 1;
  switch (r.Below(12)) {
    case 0: return 0;
    case 1: return 1 + r.Below(2);
    case 2: return all - 1 - r.Below(2);
    case 3: return bias + int32_t(r.Below(9)) - 4;
    case 4: return r.Below(6) == 0 ? all : 1 + r.Below(all - 1);
    default: return int32_t(r.Below(uint32_t(all)));
  }
}

// Binary interchange format bits: sign, ebits, fbits.
inline u128 Ieee(Rng& r, int ebits, int fbits) {
  const u128 sign = u128(r.Next() & 1) << (ebits + fbits);
  return sign | (u128(Exponent(r, ebits)) << fbits) | Field(r, fbits);
}

// A second operand related to the first: same exponent region, a nearby
// significand, or an exponent aimed at the overflow/underflow edge of
// the product and quotient.
inline u128 IeeePartner(Rng& r, u128 a, int ebits, int fbits) {
  const int32_t all = (1 << ebits) - 1, bias = all >> 1;
  const int32_t ea = int32_t(a >> fbits) & all;
  const u128 sign = u128(r.Next() & 1) << (ebits + fbits);
  auto make = [&](int64_t e, u128 f) {
    if (e < 0) e = 0;
    if (e >= all) e = all - 1;
    return sign | (u128(e) << fbits) | (f & Mask(fbits));
  };
  const u128 fa = a & Mask(fbits);
  const int64_t near = int64_t(r.Below(3)) - 1;
  switch (r.Below(12)) {
    case 0: return make(ea + int(r.Below(5)) - 2, Field(r, fbits));
    case 1: return make(ea, a + (u128(r.Below(5)) - 2));
    case 2: return make(ea + int(r.Below(fbits + 4)) - 2 - fbits, Field(r, fbits));
    case 3: return make(2 * int64_t(bias) - ea + int(r.Below(7)) - 3, Field(r, fbits));  // product edge
    case 4: return make(ea - int64_t(bias) + int(r.Below(7)) - 3, Field(r, fbits));      // quotient overflow
    case 5: return make(ea + int64_t(bias) - fbits + int(r.Below(9)) - 4, Field(r, fbits));  // quotient underflow
    case 6:
    case 7: {
      // A product within an ulp or two of the smallest normal or of the
      // overflow threshold: b's significand is about 2 / a's.
      const long double ma = 1.0L + (long double)fa / __builtin_ldexpl(1.0L, fbits);
      const long double fb = (2.0L / ma - 1.0L) * __builtin_ldexpl(1.0L, fbits);
      const u128 f = u128(fb) + u128(int64_t(r.Below(5)) - 2);
      const int64_t e = (r.Below(2) ? int64_t(bias) : 3 * int64_t(bias)) - ea + near;
      return make(e, fa == 0 ? Field(r, fbits) : f);
    }
    case 8:
    case 9: {
      // A quotient just below or above the same thresholds.
      const int64_t e = (r.Below(2) ? ea + int64_t(bias) - 1 : ea - int64_t(bias) - 1) + near;
      return make(e, a + (u128(r.Below(5)) - 2));
    }
    default: return Ieee(r, ebits, fbits);
  }
}

inline std::string Hex(u128 v, int digits) {
  static const char* k = "0123456789ABCDEF";
  std::string s(digits, '0');
  for (int i = digits - 1; i >= 0; --i, v >>= 4) s[i] = k[int(v & 15)];
  return s;
}

inline std::string FlagNames(unsigned f) {
  std::string s;
  if (f & softfloat_flag_invalid) s += "I";
  if (f & softfloat_flag_infinite) s += "Z";
  if (f & softfloat_flag_overflow) s += "O";
  if (f & softfloat_flag_underflow) s += "U";
  if (f & softfloat_flag_inexact) s += "P";
  return s.empty() ? "-" : s;
}

// The modes a hardware oracle can produce directly, with x87/SSE RC codes.
struct HwMode {
  uint_fast8_t mode;
  uint32_t rc;
  const char* name;
};
inline constexpr HwMode kHwModes[] = {
    {softfloat_round_near_even, 0, "near_even"},
    {softfloat_round_min, 1, "min"},
    {softfloat_round_max, 2, "max"},
    {softfloat_round_minMag, 3, "minMag"},
};

}  // namespace sftest
