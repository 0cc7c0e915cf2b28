// Format-generic add, multiply, divide and square root. A format traits
// class T supplies:
//   Bits, S (unpacked significand), Work (rounding word), P, kEmax, kBias;
//   Classify(Bits, Num<S>&) -> Kind (fills the sign always);
//   Pack(sign, Rounded<Work>, p), Zero(sign), Inf(sign), DefaultNaN();
//   PropagateNaN(a, b) (raises invalid for signalling NaNs);
//   MulSig(a, b): the 2P-bit product with its bit 2P-1 at Work bit W-2,
//     lost bits jammed;
//   DivSig(a, b, adj): the quotient with its leading one at Work bit W-2,
//     remainder jammed; adj is -1 when a < b, else 0;
//   RoundP(): the precision results are rounded to.
#pragma once

#include <utility>

#include "x87/softfloat/internal.h"

namespace sf {

template <class T>
inline typename T::Bits Invalid() {
  Raise(softfloat_flag_invalid);
  return T::DefaultNaN();
}

template <class T>
inline typename T::Bits PackWork(bool sign, int32_t exp, typename T::Work sig) {
  const int p = T::RoundP();
  // Constant precisions let the rounding shifts fold.
  if (p == T::P) return T::Pack(sign, RoundPack(sign, exp, sig, T::P, T::kEmax), T::P);
  if (p == 53) return T::Pack(sign, RoundPack(sign, exp, sig, 53, T::kEmax), 53);
  return T::Pack(sign, RoundPack(sign, exp, sig, 24, T::kEmax), 24);
}

// Rounds a finite value to the result precision (exact unless the traits
// round below their own precision).
template <class T>
inline typename T::Bits RoundNum(const Num<typename T::S>& x) {
  using Work = typename T::Work;
  return PackWork<T>(x.sign, x.exp, Work(x.sig) << (kWidth<Work> - 1 - T::P));
}

template <class T>
typename T::Bits Add(typename T::Bits a, typename T::Bits b, bool negateB) {
  using Work = typename T::Work;
  constexpr int W = kWidth<Work>;
  Num<typename T::S> x, y;
  const Kind ka = T::Classify(a, x), kb = T::Classify(b, y);
  y.sign ^= negateB;
  if (ka == Kind::kBad || kb == Kind::kBad) return Invalid<T>();
  if (ka == Kind::kNaN || kb == Kind::kNaN) return T::PropagateNaN(a, b);
  if (ka == Kind::kInf) {
    if (kb == Kind::kInf && x.sign != y.sign) return Invalid<T>();
    return T::Inf(x.sign);
  }
  if (kb == Kind::kInf) return T::Inf(y.sign);
  if (ka == Kind::kZero) {
    if (kb == Kind::kZero)
      return T::Zero(x.sign == y.sign ? x.sign : softfloat_roundingMode == softfloat_round_min);
    return RoundNum<T>(y);
  }
  if (kb == Kind::kZero) return RoundNum<T>(x);
  if (x.exp < y.exp || (x.exp == y.exp && x.sig < y.sig)) std::swap(x, y);
  // Leading one at W - 3 leaves one bit for the carry of a sum.
  const Work X = Work(x.sig) << (W - 2 - T::P);
  const Work Y = ShiftRightJam(Work(Work(y.sig) << (W - 2 - T::P)), x.exp - y.exp);
  Work z;
  if (x.sign == y.sign) {
    z = X + Y;
  } else {
    z = X - Y;
    if (!z) return T::Zero(softfloat_roundingMode == softfloat_round_min);
  }
  const int sh = Clz(z) - 1;
  return PackWork<T>(x.sign, x.exp + 1 - sh, Work(z << sh));
}

template <class T>
typename T::Bits Mul(typename T::Bits a, typename T::Bits b) {
  using Work = typename T::Work;
  constexpr int W = kWidth<Work>;
  Num<typename T::S> x, y;
  const Kind ka = T::Classify(a, x), kb = T::Classify(b, y);
  const bool sign = x.sign ^ y.sign;
  if (ka == Kind::kBad || kb == Kind::kBad) return Invalid<T>();
  if (ka == Kind::kNaN || kb == Kind::kNaN) return T::PropagateNaN(a, b);
  if (ka == Kind::kInf || kb == Kind::kInf) {
    if (ka == Kind::kZero || kb == Kind::kZero) return Invalid<T>();
    return T::Inf(sign);
  }
  if (ka == Kind::kZero || kb == Kind::kZero) return T::Zero(sign);
  Work z = T::MulSig(x.sig, y.sig);
  int32_t exp = x.exp + y.exp - T::kBias + 1;
  if (!(z >> (W - 2))) {
    z <<= 1;
    --exp;
  }
  return PackWork<T>(sign, exp, z);
}

template <class T>
typename T::Bits Div(typename T::Bits a, typename T::Bits b) {
  Num<typename T::S> x, y;
  const Kind ka = T::Classify(a, x), kb = T::Classify(b, y);
  const bool sign = x.sign ^ y.sign;
  if (ka == Kind::kBad || kb == Kind::kBad) return Invalid<T>();
  if (ka == Kind::kNaN || kb == Kind::kNaN) return T::PropagateNaN(a, b);
  if (ka == Kind::kInf) return kb == Kind::kInf ? Invalid<T>() : T::Inf(sign);
  if (kb == Kind::kInf) return T::Zero(sign);
  if (kb == Kind::kZero) {
    if (ka == Kind::kZero) return Invalid<T>();
    Raise(softfloat_flag_infinite);
    return T::Inf(sign);
  }
  if (ka == Kind::kZero) return T::Zero(sign);
  int adj = 0;
  const typename T::Work q = T::DivSig(x.sig, y.sig, adj);
  return PackWork<T>(sign, x.exp - y.exp + T::kBias + adj, q);
}

// Square root. With s in {P + 3, P + 4} chosen so the exponent halves
// exactly, R = floor(sqrt(sig * 2^s)) has N = P + 2 bits; the remainder
// gives the sticky bit. sig * 2^s = X * 2^(2k) with X = sig * 2^t, t in
// {0, 1}: y = floor(sqrt(X)) from a hardware double estimate corrected
// exactly, then one Newton step R ~ y * 2^k + r * 2^(k-1) / y (r = X - y^2),
// which is at most a few units off, corrected exactly too. The remainder
// M - R^2 is small, so wrapping 128-bit arithmetic holds it exactly.
template <class T>
typename T::Bits Sqrt(typename T::Bits a) {
  using Work = typename T::Work;
  constexpr int W = kWidth<Work>;
  constexpr int P = T::P;
  constexpr int N = P + 2;
  Num<typename T::S> x;
  const Kind kind = T::Classify(a, x);
  if (kind == Kind::kBad) return Invalid<T>();
  if (kind == Kind::kNaN) return T::PropagateNaN(a, a);
  if (kind == Kind::kZero) return T::Zero(x.sign);
  if (x.sign) return Invalid<T>();
  if (kind == Kind::kInf) return T::Inf(false);
  const int32_t e = x.exp - T::kBias;
  const int s = ((e - P + 1 - (P + 3)) & 1) ? P + 4 : P + 3;
  const int t = s & 1, k = (s - t) / 2;
  const u128 X = u128(x.sig) << t;
  uint64_t y = uint64_t(__builtin_sqrt(double(x.sig) * (t ? 2.0 : 1.0)));
  while (u128(y) * y > X) --y;
  while (u128(y + 1) * (y + 1) <= X) ++y;
  const u128 r = X - u128(y) * y;
  const u128 num = r << (k - 1);
  u128 root = (u128(y) << k) + ((num >> 64) ? num / y : u128(uint64_t(num) / y));
  __int128 rem = __int128((X << (2 * k)) - root * root);
  while (rem < 0) {
    rem += __int128(2 * root - 1);
    --root;
  }
  while (rem > __int128(2 * root)) {
    rem -= __int128(2 * root + 1);
    ++root;
  }
  const Work z = (Work(root) << (W - 1 - N)) | Work(rem != 0);
  return PackWork<T>(false, T::kBias + N - 1 + (e - P + 1 - s) / 2, z);
}

}  // namespace sf
