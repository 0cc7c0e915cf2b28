// Working arithmetic of the transcendental instructions: float128 values
// computed in nearest-even with the last one or two operations rounded to
// odd, and one final rounding to the 64-bit extended format.
#pragma once

#include <cstdint>

#include "x87/internal.h"
#include "x87/softfloat/softfloat.h"
#include "x87/state.h"
#include "x87/trans_q128.h"

namespace talvo::x87::trans {

using u128 = unsigned __int128;

// One final rounding: the value, its flags (PE, UE, OE), C1 and whether the
// result lies below the normal range after rounding.
struct Rounded {
  uint64_t sig;
  uint16_t se;
  uint16_t flags;
  bool up;
  bool tiny;
};

inline F80 ValueOf(const Rounded& r) { return F80{r.sig, r.se}; }

inline constexpr float128_t kOne{{0, 0x3FFF000000000000ull}};

inline uint64_t Hi(float128_t q) { return q.v[1]; }
inline uint32_t QExp(float128_t q) { return uint32_t(q.v[1] >> 48) & 0x7FFF; }
inline bool QNeg(float128_t q) { return q.v[1] >> 63; }
inline float128_t QNegate(float128_t q) { return float128_t{{q.v[0], q.v[1] ^ (1ull << 63)}}; }
inline float128_t QWithSign(float128_t q, bool neg) {
  return float128_t{{q.v[0], (q.v[1] & ~(1ull << 63)) | (uint64_t(neg) << 63)}};
}

// Nearest-even operations, and the same rounded to odd for the last one or
// two operations before the final rounding to 64 bits, so that it is not a
// double rounding.
inline float128_t Add(float128_t a, float128_t b) { return q128::Add(a, b, false, false); }
inline float128_t Sub(float128_t a, float128_t b) { return q128::Add(a, b, true, false); }
inline float128_t Mul(float128_t a, float128_t b) { return q128::Mul(a, b, false); }
inline float128_t Div(float128_t a, float128_t b) { return f128_div(a, b); }
inline float128_t AddOdd(float128_t a, float128_t b) { return q128::Add(a, b, false, true); }
inline float128_t SubOdd(float128_t a, float128_t b) { return q128::Add(a, b, true, true); }
inline float128_t MulOdd(float128_t a, float128_t b) { return q128::Mul(a, b, true); }
inline float128_t DivOdd(float128_t a, float128_t b) {
  softfloat_roundingMode = softfloat_round_odd;
  const float128_t r = f128_div(a, b);
  softfloat_roundingMode = softfloat_round_near_even;
  return r;
}

// Opens the float128 part of an instruction.
inline void WorkSetup() {
  softfloat_roundingMode = softfloat_round_near_even;
  extF80_roundingPrecision = 80;
  softfloat_exceptionFlags = 0;
}

// sig * 2^(n - 63), exact (sig != 0).
float128_t QFromSig(uint64_t sig, int n);
// q * 2^n.
float128_t QScale(float128_t q, int n);
// A 113-bit-or-smaller integer times 2^n, exact.
float128_t QFromU128(u128 v, int n);

Rounded RoundQ(float128_t v, int scale, int rc);
Rounded Nudge(bool negative, int e, uint64_t sig, int dir, int rc);
Rounded PiConst(bool negative, int which, int rc);

// c[0] + t * (c[1] + t * (... + t * c[N-1])), nearest-even.
template <int N>
inline float128_t Poly(const float128_t (&c)[N], float128_t t) {
  float128_t a = c[N - 1];
  for (int k = N - 2; k >= 0; --k) a = Add(c[k], Mul(t, a));
  return a;
}

// An operand with its effective biased exponent and normalised significand
// (denormals and pseudo-denormals are normalised; the exponent may be 0 or
// below). Only for finite non-zero values.
struct Eff {
  uint64_t sig;
  int e;
};
inline Eff Effective(F80 v) {
  const int exp = int(Exp(v));
  if (exp != 0) return {v.sig, exp};
  const int lz = __builtin_clzll(v.sig);
  return {v.sig << lz, 1 - lz};
}

// Stores a result record's status: PE always, UE when tiny, DE when asked;
// C1 from the record.
inline uint16_t ComputedFlags(const Rounded& r, bool de) {
  return uint16_t(r.flags | kPE | (r.tiny ? kUE : 0) | (de ? kDE : 0));
}

}  // namespace talvo::x87::trans
