// Float128 addition and multiplication for the working arithmetic of the
// transcendental instructions, rounded to nearest-even or to odd as the
// caller says: the same results as SoftFloat's f128_add/f128_sub/f128_mul in
// those modes, without its per-thread mode and flags. Zeros, infinities and
// NaNs go to SoftFloat.
#pragma once

#include <cstdint>

#include "x87/softfloat/softfloat.h"

namespace talvo::x87::trans::q128 {

using u128 = unsigned __int128;

inline u128 Bits(float128_t q) { return (u128(q.v[1]) << 64) | q.v[0]; }
inline float128_t FromBits(u128 b) { return float128_t{{uint64_t(b), uint64_t(b >> 64)}}; }

inline int Clz(u128 v) {
  const uint64_t hi = uint64_t(v >> 64);
  return hi ? __builtin_clzll(hi) : 64 + __builtin_clzll(uint64_t(v));
}

inline u128 ShiftRightJam(u128 v, int n) {
  if (n <= 0) return v;
  if (n >= 128) return v != 0;
  return (v >> n) | u128((v << (128 - n)) != 0);
}

constexpr u128 kFracMask = (u128(1) << 112) - 1;

// A finite non-zero operand: sig with its leading one at bit 124 (12 bits
// below the 113-bit significand for rounding), exp its biased exponent
// (0 or below for float128 subnormals after normalising).
struct Unpacked {
  bool sign;
  int exp;
  u128 sig;
};

// False for zeros, infinities and NaNs.
inline bool Unpack(float128_t q, Unpacked* u) {
  const u128 b = Bits(q);
  const int e = int(b >> 112) & 0x7FFF;
  const u128 f = b & kFracMask;
  if (e == 0x7FFF || (e == 0 && f == 0)) return false;
  u->sign = b >> 127;
  if (e) {
    u->exp = e;
    u->sig = (f | (u128(1) << 112)) << 12;
  } else {
    const int sh = Clz(f) - 3;  // leading one to bit 124
    u->exp = 1 - (sh - 12);
    u->sig = f << sh;
  }
  return true;
}

// Rounds sign * sig * 2^(exp - 16383 - 124), sig with its leading one at
// bit 124, to float128.
inline float128_t RoundPack(bool sign, int exp, u128 sig, bool odd) {
  if (exp <= 0) {
    sig = ShiftRightJam(sig, 1 - exp);
    exp = 1;
  }
  const uint32_t low = uint32_t(sig) & 0xFFF;
  u128 r = sig >> 12;
  // Nearest-even rounds up above half, and at half when r is odd.
  r = odd ? r | u128(low != 0) : r + u128((low + uint32_t(r & 1)) > 0x800);
  // r includes the hidden bit (bit 112) for a normal value, so it adds one
  // to the exponent field; a carry to bit 113 adds one more.
  const bool normal = (r >> 112) != 0;
  const int field = normal ? exp - 1 : 0;
  if (field + int(r >> 112) >= 0x7FFF) {
    // Overflow: infinity to nearest, the largest finite value to odd.
    const u128 inf = u128(0x7FFF) << 112;
    return FromBits((u128(sign) << 127) | (odd ? inf - 1 : inf));
  }
  return FromBits((u128(sign) << 127) + (u128(field) << 112) + r);
}

inline float128_t SfAdd(float128_t a, float128_t b, bool sub, bool odd) {
  const uint_fast8_t mode = softfloat_roundingMode;
  softfloat_roundingMode = odd ? softfloat_round_odd : softfloat_round_near_even;
  const float128_t r = sub ? f128_sub(a, b) : f128_add(a, b);
  softfloat_roundingMode = mode;
  return r;
}

inline float128_t Add(float128_t a, float128_t b, bool sub, bool odd) {
  Unpacked x, y;
  if (!Unpack(a, &x) || !Unpack(b, &y)) return SfAdd(a, b, sub, odd);
  y.sign ^= sub;
  if (x.exp < y.exp || (x.exp == y.exp && x.sig < y.sig)) {
    const Unpacked t = x;
    x = y;
    y = t;
  }
  const u128 ys = ShiftRightJam(y.sig, x.exp - y.exp);
  int exp = x.exp;
  u128 sig;
  if (x.sign == y.sign) {
    sig = x.sig + ys;
    if (sig >> 125) {
      sig = ShiftRightJam(sig, 1);
      ++exp;
    }
  } else {
    sig = x.sig - ys;
    if (sig == 0) return FromBits(0);  // an exact zero difference is +0
    const int sh = Clz(sig) - 3;
    sig <<= sh;
    exp -= sh;
  }
  return RoundPack(x.sign, exp, sig, odd);
}

inline float128_t Mul(float128_t a, float128_t b, bool odd) {
  Unpacked x, y;
  if (!Unpack(a, &x) || !Unpack(b, &y)) {
    const uint_fast8_t mode = softfloat_roundingMode;
    softfloat_roundingMode = odd ? softfloat_round_odd : softfloat_round_near_even;
    const float128_t r = f128_mul(a, b);
    softfloat_roundingMode = mode;
    return r;
  }
  // The 113-bit significands (leading one at bit 112) multiplied exactly.
  const u128 sa = x.sig >> 12, sb = y.sig >> 12;
  const uint64_t a0 = uint64_t(sa), a1 = uint64_t(sa >> 64);
  const uint64_t b0 = uint64_t(sb), b1 = uint64_t(sb >> 64);
  const u128 lo = u128(a0) * b0;
  const u128 mid = u128(a1) * b0 + u128(a0) * b1;
  u128 hi = u128(a1) * b1 + (mid >> 64);
  const u128 lo2 = lo + (mid << 64);
  hi += lo2 < lo;
  // The product lies in [2^224, 2^226): keep it from bit 100 up, with the
  // bits below jammed.
  u128 sig = (hi << 28) | (lo2 >> 100) | u128((lo2 << 28) != 0);
  int exp = x.exp + y.exp - 16383;
  if (sig >> 125) {
    sig = ShiftRightJam(sig, 1);
    ++exp;
  }
  return RoundPack(x.sign != y.sign, exp, sig, odd);
}

}  // namespace talvo::x87::trans::q128
