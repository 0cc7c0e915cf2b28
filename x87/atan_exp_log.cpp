// FPATAN, F2XM1, FYL2X and FYL2XP1: special operands by fixed rules, every
// other result evaluated in float128 and rounded once to 64 bits.
#include "x87/trans.h"
#include "x87/trans_internal.h"
#include "x87/trans_tables.inc"

namespace talvo::x87 {
namespace trans {
namespace {

// pi/2 and pi cut after their first 69 significant bits (the processor's).
constexpr float128_t kPi2Head{{0x8469800000000000ull, 0x3FFF921FB54442D1ull}};
constexpr float128_t kPiHead{{0x8469800000000000ull, 0x4000921FB54442D1ull}};
// So far below the last bit of kPiHead and kPi2Head that adding or subtracting it only shows that
// the true value lies just beside the constant.
constexpr float128_t kEps{{0, 0x017F000000000000ull}};  // 2^-16000
// Compared with just the upper 48 fraction bits in SplitLog, so the split falls within 2^-48 of
// sqrt(2), not exactly on it.
constexpr uint64_t kSqrt2Split = 0x6A09E667F3BDull;

constexpr F80 kOneF80{kJ, 0x3FFF};

inline float128_t Int(int v) { return i32_to_f128(v); }
inline int RoundInt(float128_t q) { return int(f128_to_i32(q, softfloat_round_near_even, false)); }

// A computed or fixed result of one instruction.
struct Out {
  F80 v;
  uint16_t flags;
  // True when rounding increased the magnitude; the instruction frames copy it into C1.
  bool up;
};

inline Out Fixed(F80 v, uint16_t flags = 0) { return {v, flags, false}; }
// Takes the caller's flags in place of those in r, whereas Computed derives them from the rounding
// itself.
inline Out FromRounded(const Rounded& r, uint16_t flags) { return {ValueOf(r), flags, r.up}; }
inline Out Computed(const Rounded& r, bool de) { return {ValueOf(r), ComputedFlags(r, de), r.up}; }
inline F80 Zero(bool neg) { return F80{0, uint16_t(neg ? 0x8000 : 0)}; }
inline F80 Inf(bool neg) { return F80{kJ, uint16_t(neg ? 0xFFFF : 0x7FFF)}; }
inline uint16_t De(F80 v) { return IsDenormalLike(v) ? kDE : 0; }
inline bool IsOne(F80 v) { return v.se == 0x3FFF && v.sig == kJ; }

// The larger operand (by magnitude) selection of two NaNs, quieted.
Out NaNRule(F80 x, F80 y) {
  const uint16_t f = (IsSNaN(x) || IsSNaN(y)) ? kIE : 0;
  return Fixed(PropagateNaN(x, y), f);
}

float128_t Sign(float128_t q, bool neg) { return neg ? QNegate(q) : q; }

// atan t = hi + lo for 0 <= t <= 1.
void AtanParts(float128_t t, float128_t* hi, float128_t* lo) {
  // Uses atan t = atan c + atan((t - c) / (1 + t c)) with c = k/16 the nearest sixteenth, so |tp|
  // stays within about 1/32. For t = 0.3, k = 5, c = 0.3125 and tp is about -0.0114.
  const int k = RoundInt(QScale(t, 4));
  float128_t tp = t;
  if (k >= 1) {
    const float128_t c = QScale(Int(k), -4);
    tp = Div(Sub(t, c), Add(kOne, Mul(t, c)));
  }
  const float128_t s = Mul(tp, tp);
  const float128_t tail = Mul(Mul(Poly(kAtanCoef, s), s), tp);
  // hi carries the bulk and lo the correction: callers combine hi with pi first and bring in lo
  // last.
  if (k == 0) {
    *hi = tp;
    *lo = tail;
  } else {
    *hi = kAtanTable[k];
    *lo = Add(tp, tail);
  }
}

// v = m * 2^k with m in [sqrt(2)/2, sqrt(2)).
void SplitLog(float128_t v, float128_t* m, int* k) {
  const int exp = int(QExp(v));
  *k = exp - 0x3FFF;
  float128_t r = v;
  r.v[1] = (r.v[1] & ~(uint64_t(0x7FFF) << 48)) | (uint64_t(0x3FFF) << 48);
  // Halving the upper part keeps m close to 1 when v is just below 1. For v = 0.99 the first split
  // is 1.98 * 2^-1, which becomes m = 0.99, k = 0, so Log2Core has no -1 to cancel. v must be
  // positive and normal.
  if ((r.v[1] & 0xFFFFFFFFFFFFull) >= kSqrt2Split) {
    r.v[1] = (r.v[1] & ~(uint64_t(0x7FFF) << 48)) | (uint64_t(0x3FFE) << 48);
    ++*k;
  }
  *m = r;
}

// Returns atanh s = s + s^3/3 + ... for small s.
float128_t Atanh(float128_t s) {
  const float128_t s2 = Mul(s, s);
  return Add(s, Mul(Mul(Poly(kLogCoef, s2), s2), s));
}

// n + log2 m.
float128_t Log2Core(float128_t m, int n) {
  // m must come from SplitLog: j then runs from 45 to 91, which keeps the index j - 45 within 0 to
  // 46. With c = j/64, ln m = ln c + 2 atanh((m - c) / (m + c)).
  const int j = RoundInt(QScale(m, 6));
  const float128_t c = QScale(Int(j), -6);
  const float128_t s = Div(Sub(m, c), Add(m, c));
  const float128_t a = Atanh(s);
  const float128_t ln_m = Add(kLnTable[j - 45], QScale(a, 1));
  return Add(Int(n), Mul(ln_m, kLog2e[0]));
}

// x is ST(0) and y is ST(1); the result is the angle of the point (x, y), with the sign of y.
Out PatanOf(F80 x, F80 y, int rc) {
  if (IsUnsupported(x) || IsUnsupported(y)) return Fixed(kIndefinite, kIE);
  if (IsNaN(x) || IsNaN(y)) return NaNRule(x, y);
  const bool xn = Neg(x), yn = Neg(y);
  if (IsInf(y)) {
    // The second argument of PiConst selects the angle: 0 for pi/4, 1 for pi/2, 2 for pi, 3 for 3
    // pi/4.
    if (IsInf(x)) return FromRounded(PiConst(yn, xn ? 3 : 0, rc), kPE);
    return FromRounded(PiConst(yn, 1, rc), uint16_t(kPE | De(x)));
  }
  if (IsInf(x)) {
    if (!xn) return Fixed(Zero(yn), De(y));
    return FromRounded(PiConst(yn, 2, rc), uint16_t(kPE | De(y)));
  }
  // Tested before a zero x, so that two zeros give zero or pi by the sign of x and not pi/2.
  if (IsZero(y)) {
    if (!xn) return Fixed(Zero(yn), De(x));
    return FromRounded(PiConst(yn, 2, rc), uint16_t(kPE | De(x)));
  }
  if (IsZero(x)) return FromRounded(PiConst(yn, 1, rc), uint16_t(kPE | De(y)));
  const bool de = IsDenormalLike(x) || IsDenormalLike(y);
  const Eff ex = Effective(x), ey = Effective(y);
  // Dividing the smaller magnitude by the larger keeps t at or below 1, as AtanParts requires, and
  // makes n zero or negative.
  const bool swapped = ey.e > ex.e || (ey.e == ex.e && ey.sig > ex.sig);
  const Eff a = swapped ? ex : ey;
  const Eff b = swapped ? ey : ex;
  const int n = a.e - b.e;
  // SoftFloat keeps its rounding mode and flags in globals, so this must precede the float128
  // arithmetic.
  WorkSetup();
  if (n > -16001) {
    const float128_t t = Div(QFromSig(a.sig, n), QFromSig(b.sig, 0));
    float128_t hi, lo;
    AtanParts(t, &hi, &lo);
    float128_t v;
    // Undoes the swap and places the angle in its quadrant. For x = -1, y = 2 the operands are
    // swapped, t = 0.5, and the result is pi/2 + 0.4636 = 2.0344.
    if (!xn && !swapped) {
      v = AddOdd(hi, lo);
    } else if (!xn) {
      const float128_t h = Sub(kPi2Head, hi);
      v = SubOdd(h, lo);
    } else if (swapped) {
      const float128_t h = Add(kPi2Head, hi);
      v = AddOdd(h, lo);
    } else {
      const float128_t h = Sub(kPiHead, hi);
      v = SubOdd(h, lo);
    }
    // The sign goes on before rounding because rounding down or up depends on it.
    return Computed(RoundQ(Sign(v, yn), 0, rc), de);
  }
  // The smaller operand lies more than 16000 binades below the larger.
  const float128_t vv = Div(QFromSig(a.sig, 0), QFromSig(b.sig, 0));
  if (!xn && !swapped) {
    // atan t is slightly less than t. Without this small subtraction an exact quotient would round
    // as an exact result. The exponent n is held back for RoundQ, since the ratio may be too small
    // for float128.
    const float128_t small = QScale(vv, -200);
    const float128_t v = SubOdd(vv, small);
    return Computed(RoundQ(Sign(v, yn), n, rc), de);
  }
  const float128_t c = swapped ? kPi2Head : kPiHead;
  const float128_t v = (swapped && xn) ? AddOdd(c, kEps)
                                       : SubOdd(c, kEps);
  return Computed(RoundQ(Sign(v, yn), 0, rc), de);
}

Out F2xm1Of(F80 x, int rc) {
  if (IsUnsupported(x)) return Fixed(kIndefinite, kIE);
  if (IsNaN(x)) return Fixed(F80{x.sig | kQuietBit, x.se}, IsSNaN(x) ? kIE : 0);
  if (IsInf(x)) return Fixed(Neg(x) ? F80{kJ, 0xBFFF} : x);
  if (IsZero(x)) return Fixed(x);
  const Eff e = Effective(x);
  if (e.e >= 0x3FFF) {
    // At exactly 1 and -1 the results 1 and -0.5 are exact, yet kPE is raised; larger magnitudes
    // return the operand unchanged.
    if (IsOne(x)) return Fixed(kOneF80, kPE);
    if (x.se == 0xBFFF && x.sig == kJ) return Fixed(F80{kJ, 0xBFFE}, kPE);
    return Fixed(x, kPE);
  }
  WorkSetup();
  const float128_t X = extF80_to_f128(ToSf(x));
  // With k/32 nearest to x and z = (x - k/32) ln 2, f is e^z - 1 - z, and the result is (h - 1) +
  // h (z + f) where h = 2^(k/32).
  const int k = RoundInt(QScale(X, 5));
  const float128_t y = Sub(X, QScale(Int(k), -5));
  const float128_t z = Mul(y, kLn2[0]);
  const float128_t f = Mul(Mul(z, z), Poly(kExpCoef, z));
  float128_t v;
  if (k != 0) {
    // The mask and the arithmetic shift split negative k correctly: k = -5 gives entry 27 scaled
    // by 2^-1, and 27/32 - 1 = -5/32.
    const float128_t h = QScale(kExp2Table[k & 31], k >> 5);
    const float128_t zf = Add(z, f);
    const float128_t hm1 = Sub(h, kOne);
    v = AddOdd(hm1, MulOdd(h, zf));
  } else {
    v = AddOdd(z, f);
  }
  return Computed(RoundQ(v, 0, rc), IsDenormalLike(x));
}

Out Yl2xOf(F80 x, F80 y, int rc) {
  if (IsUnsupported(x) || IsUnsupported(y)) return Fixed(kIndefinite, kIE);
  if (IsNaN(x) || IsNaN(y)) return NaNRule(x, y);
  // Sign of an infinite or zero product: y's sign, flipped when x < 1.
  const bool f = Neg(y) != (Exp(x) < 0x3FFF);
  if (IsInf(x)) {
    if (!Neg(x) && !IsZero(y)) return Fixed(Inf(Neg(y)), De(y));
    return Fixed(kIndefinite, uint16_t(kIE | De(y)));
  }
  if (IsInf(y)) {
    // Infinity times log2 1 = 0 is invalid, as is a negative x; negative zero is let through as a
    // zero.
    const bool invalid = Neg(x) ? !IsZero(x) : IsOne(x);
    if (invalid) return Fixed(kIndefinite, uint16_t(kIE | De(x)));
    return Fixed(Inf(f), De(x));
  }
  if (!IsZero(x)) {
    if (Neg(x)) return Fixed(kIndefinite, kIE);
    if (IsZero(y)) return Fixed(Zero(f), De(x));
    if (IsOne(x)) return Fixed(Zero(Neg(y)), De(y));
    const bool de = IsDenormalLike(x) || IsDenormalLike(y);
    WorkSetup();
    const Eff ex = Effective(x), ey = Effective(y);
    float128_t m;
    int k;
    // Only the significand is split; x's exponent joins as an integer. For x = 3072 = 1.5 * 2^11,
    // m = 0.75 and k = 1, giving 12 + log2 0.75 = 11.585.
    SplitLog(QFromSig(ex.sig, 0), &m, &k);
    const float128_t l = Log2Core(m, ex.e - 0x3FFF + k);
    const float128_t yq = Sign(QFromSig(ey.sig, 0), Neg(y));
    const float128_t r = MulOdd(yq, l);
    return Computed(RoundQ(r, ey.e - 0x3FFF, rc), de);
  }
  if (!IsZero(y)) return Fixed(Inf(!Neg(y)), kZE);
  return Fixed(kIndefinite, kIE);
}

Out Yl2xp1Of(F80 x, F80 y, int rc) {
  if (IsUnsupported(x) || IsUnsupported(y)) return Fixed(kIndefinite, kIE);
  if (IsNaN(x) || IsNaN(y)) return NaNRule(x, y);
  const bool d = Neg(x) != Neg(y);
  if (IsInf(x)) {
    if (!Neg(x) && !IsZero(y)) return Fixed(Inf(Neg(y)), De(y));
    return Fixed(kIndefinite, uint16_t(kIE | De(y)));
  }
  if (IsInf(y)) {
    if (!IsZero(x)) return Fixed(Inf(d), De(x));
    return Fixed(kIndefinite, uint16_t(kIE | De(x)));
  }
  if (IsZero(x)) return Fixed(Zero(d), De(y));
  if (IsZero(y)) return Fixed(Zero(d), De(x));
  const bool de = IsDenormalLike(x) || IsDenormalLike(y);
  const Eff ex = Effective(x), ey = Effective(y);
  if (Neg(x) && ex.e >= 0x3FFF) return Fixed(x, uint16_t(kPE | (de ? kDE : 0)));
  WorkSetup();
  const float128_t yq = Sign(QFromSig(ey.sig, 0), Neg(y));
  if (ex.e > 0x3FB8) {
    const float128_t X = extF80_to_f128(ToSf(x));
    float128_t l;
    // Adding 1 to a small x would lose its low bits, so below 2^-6 the other branch uses ln(1 + x)
    // = 2 atanh(x / (2 + x)), which never forms 1 + x.
    if (ex.e > 0x3FF8) {
      float128_t m;
      int k;
      SplitLog(Add(kOne, X), &m, &k);
      l = Log2Core(m, k);
    } else {
      const float128_t s = Div(X, Add(Int(2), X));
      l = Mul(QScale(Atanh(s), 1), kLog2e[0]);
    }
    const float128_t r = MulOdd(yq, l);
    return Computed(RoundQ(r, ey.e - 0x3FFF, rc), de);
  }
  // |x| < 2^-71: x log2(e) (1 - x/2).
  const float128_t X = extF80_to_f128(ToSf(x));
  const float128_t xs = Sign(QFromSig(ex.sig, 0), Neg(x));
  const float128_t g = Sub(kLog2e[0], Mul(kLog2e[0], QScale(X, -1)));
  const float128_t p = Mul(xs, yq);
  const float128_t r = MulOdd(p, g);
  // Both exponents were left out of the product and enter here, so a result below the 80-bit range
  // is still rounded just once.
  return Computed(RoundQ(r, ey.e - 0x3FFF + ex.e - 0x3FFF, rc), de);
}

// The frame of FPATAN, FYL2X and FYL2XP1: ST(1) receives the result and the
// stack pops, also after an empty operand (as the processor does).
template <class F>
void TwoOperand(State& st, F compute) {
  PendingCheck(st);
  st.sw &= uint16_t(~kC1);
  if (IsEmpty(st, 0) || IsEmpty(st, 1)) {
    StackUnderflow(st);
    SetSt(st, 1, kIndefinite);
    Pop(st);
    return;
  }
  const Out o = compute(St(st, 0), St(st, 1), int(Rc(st.cw)));
  SetC1(st, o.up);
  RaiseFlags(st, o.flags);
  // Written before the pop, which makes ST(1) the new top of the stack.
  SetSt(st, 1, o.v);
  Pop(st);
}

}  // namespace
}  // namespace trans

void Patan(State& s) {
  Sync(s);
  trans::TwoOperand(s, trans::PatanOf);
}
void Yl2x(State& s) {
  Sync(s);
  trans::TwoOperand(s, trans::Yl2xOf);
}
void Yl2xp1(State& s) {
  Sync(s);
  trans::TwoOperand(s, trans::Yl2xp1Of);
}

void F2xm1(State& s) {
  Sync(s);
  PendingCheck(s);
  s.sw &= uint16_t(~kC1);
  // The result replaces ST(0) in place, so neither this path nor the normal one pops.
  if (IsEmpty(s, 0)) {
    StackUnderflow(s);
    SetSt(s, 0, kIndefinite);
    return;
  }
  const trans::Out o = trans::F2xm1Of(St(s, 0), int(Rc(s.cw)));
  SetC1(s, o.up);
  RaiseFlags(s, o.flags);
  SetSt(s, 0, o.v);
}

}  // namespace talvo::x87
