// Shared machinery of our SoftFloat subset: wide integer helpers, the one
// rounding routine every format uses, and per-format unpacking.
#pragma once

#include <cstdint>

#include "x87/softfloat/softfloat.h"

// Inside the library the state is known to need no dynamic initialisation
// and to stay private, which spares every access a call through the
// thread_local wrapper and the global dynamic TLS model.
extern constinit thread_local uint_fast8_t softfloat_detectTininess [[gnu::visibility("hidden")]];
extern constinit thread_local uint_fast8_t softfloat_roundingMode [[gnu::visibility("hidden")]];
extern constinit thread_local uint_fast8_t softfloat_exceptionFlags [[gnu::visibility("hidden")]];
extern constinit thread_local uint_fast8_t extF80_roundingPrecision [[gnu::visibility("hidden")]];

namespace sf {

using u128 = unsigned __int128;

template <class U>
inline constexpr int kWidth = int(sizeof(U) * 8);

inline int Clz(uint32_t x) { return __builtin_clz(x); }
inline int Clz(uint64_t x) { return __builtin_clzll(x); }
inline int Clz(u128 x) {
  uint64_t hi = uint64_t(x >> 64);
  return hi ? __builtin_clzll(hi) : 64 + __builtin_clzll(uint64_t(x));
}

// Shift right, OR-ing every bit shifted out into bit 0 (sticky).
template <class U>
inline U ShiftRightJam(U a, int dist) {
  if (dist <= 0) return a;
  if (dist >= kWidth<U>) return U(a != 0);
  return (a >> dist) | U((a << (kWidth<U> - dist)) != 0);
}

inline void Raise(uint_fast8_t f) { softfloat_exceptionFlags |= f; }

// A rounded result ready to encode: `sig` has the integer bit at `p - 1` for
// normal numbers; `exp` is the biased exponent field: 0 for zero and
// subnormals, emax + 1 (with sig = 1 << (p - 1)) for infinity.
template <class U>
struct Rounded {
  int32_t exp;
  U sig;
};

// Rounds sign * sig * 2^(exp - bias - (W - 2)) to `p` significant bits with
// the biased exponent range [1, emax], by the current mode, raising
// inexact/underflow/overflow. `sig` is normalised with its leading one at
// bit W - 2, except that a value with exp <= 1 may lie lower. Every bit below
// the kept ones counts for rounding; callers jam lost bits into bit 0.
// A tiny result is denormalised first and then rounded at the same absolute
// bit position, so reduced precisions keep the format's exponent range.
template <class U>
[[gnu::always_inline]] inline Rounded<U> RoundPack(bool sign, int32_t exp, U sig, int p, int32_t emax) {
  constexpr int W = kWidth<U>;
  const int shift = W - 1 - p;
  const U roundMask = (U(1) << shift) - 1;
  const U half = U(1) << (shift - 1);
  const U top = U(1) << (W - 1);
  const uint_fast8_t mode = softfloat_roundingMode;
  const bool nearEven = mode == softfloat_round_near_even;
  U inc = 0;
  if (nearEven || mode == softfloat_round_near_maxMag)
    inc = half;
  else if (mode == (sign ? softfloat_round_min : softfloat_round_max))
    inc = roundMask;
  if (exp < 1) {
    // Tiny after rounding: rounding to p bits with unbounded exponent stays
    // below the smallest normal.
    const bool tiny = softfloat_detectTininess == softfloat_tininess_beforeRounding ||
                      exp < 0 || sig + inc < top;
    sig = ShiftRightJam(sig, 1 - exp);
    exp = 1;
    if (tiny && (sig & roundMask)) Raise(softfloat_flag_underflow);
  } else if (exp > emax || (exp == emax && sig + inc >= top)) {
    Raise(softfloat_flag_overflow | softfloat_flag_inexact);
    if (inc) return {emax + 1, U(1) << (p - 1)};
    return {emax, (U(1) << p) - 1};
  }
  const U roundBits = sig & roundMask;
  if (roundBits) {
    Raise(softfloat_flag_inexact);
    if (mode == softfloat_round_odd) {
      U r = (sig >> shift) | 1;
      return {(r >> (p - 1)) ? exp : 0, r};
    }
  }
  U r = (sig + inc) >> shift;
  if (nearEven && roundBits == half) r &= ~U(1);
  if (r >> p) {  // carried into a new binade (overflow was ruled out above)
    r >>= 1;
    ++exp;
  }
  if (!(r >> (p - 1))) exp = 0;
  return {exp, r};
}

// A finite non-zero value: sign * sig * 2^(exp - bias - (P - 1)) with the
// leading one of sig at bit P - 1 (subnormals are normalised, so exp may be
// below 1).
template <class S>
struct Num {
  bool sign;
  int32_t exp;
  S sig;
};

enum class Kind { kZero, kFinite, kInf, kNaN, kBad };

// Integer conversion core: magnitude `mag` plus fraction `extra` (bit 63 is
// one half, lower bits jammed). `bits` is 32 or 64. Out of range gives the
// integer indefinite with invalid, and no inexact.
inline int64_t RoundToInt(bool sign, u128 mag, uint64_t extra, uint_fast8_t mode, bool exact,
                          int bits) {
  const uint64_t kHalf = uint64_t(1) << 63;
  const bool nearEven = mode == softfloat_round_near_even;
  bool inc;
  if (nearEven || mode == softfloat_round_near_maxMag)
    inc = extra >= kHalf;
  else
    inc = extra && mode == (sign ? softfloat_round_min : softfloat_round_max);
  mag += inc;
  if (nearEven && extra == kHalf) mag &= ~u128(1);
  if (extra && mode == softfloat_round_odd) mag |= 1;
  const u128 limit = (u128(1) << (bits - 1)) - (sign ? 0 : 1);
  if (mag > limit) {
    Raise(softfloat_flag_invalid);
    return bits == 32 ? int64_t(INT32_MIN) : INT64_MIN;
  }
  if (extra && exact) Raise(softfloat_flag_inexact);
  const uint64_t m = uint64_t(mag);
  return sign ? int64_t(0 - m) : int64_t(m);
}

// Splits a finite value sig * 2^e (sig < 2^128) into integer and fraction
// and rounds it to a `bits`-wide integer.
template <class S>
inline int64_t NumToInt(bool sign, S sigIn, int32_t e, uint_fast8_t mode, bool exact, int bits) {
  const u128 sig = sigIn;
  if (sig == 0) return 0;
  if (e >= 0) {
    if (e >= 64 || (128 - Clz(sig)) + e > 65) {
      Raise(softfloat_flag_invalid);
      return bits == 32 ? int64_t(INT32_MIN) : INT64_MIN;
    }
    return RoundToInt(sign, sig << e, 0, mode, exact, bits);
  }
  const int d = -e;
  if (d >= 128) return RoundToInt(sign, 0, 1, mode, exact, bits);
  const u128 frac = sig << (128 - d);
  const uint64_t extra = uint64_t(frac >> 64) | uint64_t(uint64_t(frac) != 0);
  return RoundToInt(sign, sig >> d, extra, mode, exact, bits);
}

}  // namespace sf
