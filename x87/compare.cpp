// x87 compares (FCOM, FUCOM, FICOM, FCOMI, FTST, FXAM) and the operations on
// ST(0) with rules of their own (FCHS, FABS, FSQRT, FRNDINT, FSCALE,
// FXTRACT, FPREM, FPREM1).
#include <cstring>

#include "x87/internal.h"

namespace talvo::x87 {

namespace {

using u128 = unsigned __int128;
constexpr uint16_t kCC = kC0 | kC1 | kC2 | kC3;
constexpr uint16_t kUnordered = kC3 | kC2 | kC0;

inline uint32_t EffExp(F80 v) { return Exp(v) == 0 ? 1 : Exp(v); }

// An operand with exponent 0 and J set (pseudo-denormal) re-coded with exponent 1.
inline F80 Recode(F80 v) {
  if (Exp(v) == 0 && (v.sig & kJ)) v.se = uint16_t((v.se & 0x8000) | 1);
  return v;
}

inline F80 Quiet(F80 v) {
  v.sig |= kQuietBit;
  return v;
}

void CompareWith(State& s, bool b_empty, F80 b, bool unordered, bool mem_denormal) {
  PendingCheck(s);
  uint16_t flags = 0, cc;
  if (IsEmpty(s, 0) || b_empty) {
    StackUnderflow(s);
    cc = kUnordered;
  } else {
    cc = CompareCC(St(s, 0), b, unordered, mem_denormal, flags);
  }
  s.sw = uint16_t((s.sw & ~kCC) | cc);
  RaiseFlags(s, flags);
}

}  // namespace

uint16_t CompareCC(F80 a, F80 b, bool unordered, bool mem_denormal, uint16_t& flags) {
  if (IsUnsupported(a) || IsUnsupported(b)) {
    flags |= kIE;
    return kUnordered;
  }
  if (IsNaN(a) || IsNaN(b)) {
    if (!unordered || IsSNaN(a) || IsSNaN(b)) flags |= kIE;
    return kUnordered;
  }
  if (IsDenormalLike(a) || IsDenormalLike(b) || mem_denormal) flags |= kDE;
  const bool za = IsZero(a), zb = IsZero(b);
  if (za && zb) return kC3;
  if (za) return Neg(b) ? 0 : kC0;
  if (zb) return Neg(a) ? kC0 : 0;
  if (Neg(a) != Neg(b)) return Neg(a) ? kC0 : 0;
  const uint32_t ea = EffExp(a), eb = EffExp(b);
  int c;
  if (ea != eb)
    c = ea < eb ? -1 : 1;
  else if (a.sig != b.sig)
    c = a.sig < b.sig ? -1 : 1;
  else
    c = 0;
  if (Neg(a)) c = -c;
  return c < 0 ? kC0 : c > 0 ? 0 : kC3;
}

void CompareSt(State& s, int i, bool unordered) {
  Sync(s);
  CompareWith(s, IsEmpty(s, i & 7), St(s, i & 7), unordered, false);
}
void CompareF32(State& s, uint32_t bits) {
  Sync(s);
  CompareWith(s, false, Widen32(bits), false, F32IsDenormal(bits));
}
void CompareF64(State& s, uint64_t bits) {
  Sync(s);
  CompareWith(s, false, Widen64(bits), false, F64IsDenormal(bits));
}
void CompareI16(State& s, int16_t v) {
  Sync(s);
  CompareWith(s, false, WidenI(v), false, false);
}
void CompareI32(State& s, int32_t v) {
  Sync(s);
  CompareWith(s, false, WidenI(v), false, false);
}

// C1 is left as it was (cleared only by a stack underflow), as the AMD and
// Intel processors checked do, though Intel's manual says these clear it.
EFlags CompareStEFlags(State& s, int i, bool unordered) {
  Sync(s);
  PendingCheck(s);
  i &= 7;
  uint16_t flags = 0, cc;
  if (IsEmpty(s, 0) || IsEmpty(s, i)) {
    StackUnderflow(s);
    cc = kUnordered;
  } else {
    cc = CompareCC(St(s, 0), St(s, i), unordered, false, flags);
  }
  RaiseFlags(s, flags);
  return EFlags{(cc & kC3) != 0, (cc & kC2) != 0, (cc & kC0) != 0};
}

void Test(State& s) {
  Sync(s);
  CompareWith(s, false, F80{0, 0}, false, false);
}

void Examine(State& s) {
  Sync(s);
  PendingCheck(s);
  const F80 v = St(s, 0);
  uint16_t cc;
  if (IsEmpty(s, 0))
    cc = kC3 | kC0;
  else if (IsUnsupported(v))
    cc = 0;
  else if (IsNaN(v))
    cc = kC0;
  else if (IsInf(v))
    cc = kC2 | kC0;
  else if (IsZero(v))
    cc = kC3;
  else if (Exp(v) == 0)
    cc = kC3 | kC2;
  else
    cc = kC2;
  if (Neg(v)) cc |= kC1;
  s.sw = uint16_t((s.sw & ~kCC) | cc);
}

namespace {

// Opens a single-operand operation on ST(0): false after an underflow.
bool OpenSt0(State& s) {
  PendingCheck(s);
  s.sw &= ~kC1;
  if (IsEmpty(s, 0)) {
    StackUnderflow(s);
    SetSt(s, 0, kIndefinite);
    return false;
  }
  return true;
}

inline void Finish(State& s, const Rounded& r) {
  SetSt(s, 0, r.v());
  SetC1(s, r.up);
  RaiseFlags(s, r.flags);
}

}  // namespace

void Chs(State& s) {
  Sync(s);
  if (OpenSt0(s)) St(s, 0).se ^= 0x8000;
}

void Abs(State& s) {
  Sync(s);
  if (OpenSt0(s)) St(s, 0).se &= 0x7FFF;
}

namespace {

// The root of a positive value that is exactly a normal double, under
// precision 53 bits and rounding to nearest: the host's correctly rounded
// root of that double (again a normal double) is the result, and its square,
// exact in 128 bits against the operand, says whether it is inexact and
// whether it lies above the exact root. False for anything else.
bool SqrtByDouble(uint32_t cw, F80 v, Rounded* out) {
  const uint32_t e = v.se;  // the sign bit puts a negative value out of range
  if ((cw & 0x0F00) != 0x0200 || e - 0x3C01u > 0x43FEu - 0x3C01u || !(v.sig & kJ) || (v.sig & 0x7FF))
    return false;
  const uint64_t bits = uint64_t(e - 0x3C00u) << 52 | ((v.sig >> 11) & 0xFFFFFFFFFFFFFull);
  double d;
  std::memcpy(&d, &bits, 8);
  const double root = __builtin_sqrt(d);
  uint64_t rbits;
  std::memcpy(&rbits, &root, 8);
  const F80 r = Widen64(rbits);
  // root^2 against v: r.sig^2 * 2^(2 Er) against v.sig * 2^(Ev + 16383 + 63),
  // the shift 63 or 64 for a root of v.
  const int32_t shift = int32_t(e) + 16383 + 63 - 2 * int32_t(Exp(r));
  if (shift < 0 || shift > 64) return false;
  const u128 square = u128(r.sig) * r.sig, scaled = u128(v.sig) << shift;
  *out = {r, uint16_t(square != scaled ? kPE : 0), square > scaled};
  return true;
}

}  // namespace

Rounded SqrtOf(uint32_t cw, F80 v) {
  if (Rounded r; SqrtByDouble(cw, v, &r)) [[likely]]
    return r;
  if (IsUnsupported(v)) return {kIndefinite, kIE, false};
  if (IsNaN(v)) return {Quiet(v), uint16_t(IsSNaN(v) ? kIE : 0), false};
  if (IsZero(v)) return {v, 0, false};
  if (Neg(v)) return {kIndefinite, kIE, false};
  if (IsInf(v)) return {v, 0, false};
  const extFloat80_t a = ToSf(v);
  const uint8_t precision = SfPrecision(cw);
  SfSetup(SfMode(cw), precision);
  const F80 r = FromSf(extF80_sqrt(a));
  const uint16_t flags = uint16_t(MapSfFlags(softfloat_exceptionFlags) | (Exp(v) == 0 ? kDE : 0));
  bool up = false;
  if (flags & kPE) {
    up = RoundedUp(Rc(cw), false, r, [&] {
      // The toward-zero root differs from the nearest one exactly when the
      // nearest one lies above the exact root, that is when r * r > v; the
      // square of a significand is exact in 128 bits.
      uint64_t vsig = v.sig;
      int32_t ev = int32_t(Exp(v));
      if (ev == 0) {
        const int n = __builtin_clzll(vsig);
        vsig <<= n;
        ev = 1 - n;
      }
      const int32_t shift = ev + 16383 + 63 - 2 * int32_t(Exp(r));
      const u128 square = u128(r.sig) * r.sig;
      F80 below = r;
      if (shift > 64 || (shift >= 0 && square <= (u128(vsig) << shift))) return below;
      if (shift < 0) {
        SfSetup(softfloat_round_minMag, precision);
        return FromSf(extF80_sqrt(a));
      }
      below.sig ^= 1;  // any other value: the nearest root was rounded up
      return below;
    });
  }
  return {r, flags, up};
}

void SqrtFull(State& s) {
  Sync(s);
  if (OpenSt0(s)) Finish(s, SqrtOf(s.cw, St(s, 0)));
}

void RndInt(State& s) {
  Sync(s);
  if (!OpenSt0(s)) return;
  const F80 v = St(s, 0);
  Rounded r{v, 0, false};
  if (IsUnsupported(v)) {
    r = {kIndefinite, kIE, false};
  } else if (IsNaN(v)) {
    r = {Quiet(v), uint16_t(IsSNaN(v) ? kIE : 0), false};
  } else if (!IsInf(v) && !IsZero(v)) {
    const extFloat80_t a = ToSf(v);
    const uint8_t mode = SfMode(s.cw);
    SfSetup(mode, 80);
    F80 x = FromSf(extF80_roundToInt(a, mode, true));
    r.flags = uint16_t(MapSfFlags(softfloat_exceptionFlags) | (Exp(v) == 0 ? kDE : 0));
    if (IsZero(x)) x.se = uint16_t(v.se & 0x8000);
    r.Set(x);
    if (r.flags & kPE) {
      // Magnitudes: zeros equal, then exponent, then significand.
      const F80 w = FromSf(a);
      const uint32_t ex = IsZero(x) ? 0 : Exp(x), ew = Exp(w);
      r.up = !IsZero(x) && (ex != ew ? ex > ew : x.sig > w.sig);
    }
  }
  Finish(s, r);
}

void Scale(State& s) {
  Sync(s);
  PendingCheck(s);
  s.sw &= ~kC1;
  if (IsEmpty(s, 0) || IsEmpty(s, 1)) {
    StackUnderflow(s);
    SetSt(s, 0, kIndefinite);
    return;
  }
  const F80 a = St(s, 0), b = St(s, 1);
  const uint16_t sign = a.se & 0x8000;
  Rounded r{a, 0, false};
  if (IsUnsupported(a) || IsUnsupported(b)) {
    r = {kIndefinite, kIE, false};
  } else if (IsNaN(a) || IsNaN(b)) {
    r = {PropagateNaN(a, b), uint16_t(IsSNaN(a) || IsSNaN(b) ? kIE : 0), false};
  } else if (IsInf(a)) {
    if (IsInf(b) && Neg(b))
      r = {kIndefinite, kIE, false};
    else
      r.flags = IsDenormalLike(b) ? kDE : 0;
  } else if (IsInf(b)) {
    if (IsZero(a)) {
      if (!Neg(b)) r = {kIndefinite, kIE, false};
    } else {
      r.Set(Neg(b) ? F80{0, sign} : F80{kJ, uint16_t(sign | 0x7FFF)});
      r.flags = IsDenormalLike(a) ? kDE : 0;
    }
  } else if (IsZero(a)) {
    r.flags = IsDenormalLike(b) ? kDE : 0;
  } else {
    r.flags = (IsDenormalLike(a) || IsDenormalLike(b)) ? kDE : 0;
    int32_t k;
    const uint32_t eb = Exp(b);
    if (eb < 0x3FFF)
      k = 0;
    else if (eb >= 0x3FFF + 16)
      k = 65536;
    else
      k = int32_t(b.sig >> (63 - (eb - 0x3FFF)));
    if (Neg(b)) k = -k;
    uint64_t sig = a.sig;
    int32_t e = int32_t(Exp(a));
    if (e == 0) {
      const int n = __builtin_clzll(sig);
      sig <<= n;
      e = 1 - n;
    }
    e += k;
    const unsigned rc = Rc(s.cw);
    if (e >= 0x7FFF) {
      const bool to_inf = rc == kRcNearest || (rc == kRcUp && !sign) || (rc == kRcDown && sign);
      r.flags |= kOE | kPE;
      r.Set(to_inf ? F80{kJ, uint16_t(sign | 0x7FFF)} : F80{~0ull, uint16_t(sign | 0x7FFE)});
      r.up = to_inf;
    } else if (e >= 1) {
      r.Set(F80{sig, uint16_t(sign | e)});
    } else {
      // Tininess is judged before rounding here.
      const uint32_t shift = uint32_t(1 - e);
      u128 x = u128(sig) << 64;
      if (shift >= 128)
        x = 1;
      else
        x = (x >> shift) | u128((x << (128 - shift)) != 0);
      uint64_t m = uint64_t(x >> 64);
      const uint64_t d = uint64_t(x);
      bool inc = false;
      switch (rc) {
        case kRcNearest: inc = d > kJ || (d == kJ && (m & 1)); break;
        case kRcDown: inc = sign && d; break;
        case kRcUp: inc = !sign && d; break;
        default: break;
      }
      m += inc;
      r.Set(F80{m, uint16_t(sign | ((m & kJ) ? 1 : 0))});
      if (d) r.flags |= kPE | kUE;
      r.up = inc;
    }
  }
  Finish(s, r);
}

void Xtract(State& s) {
  Sync(s);
  PendingCheck(s);
  const int p = (s.top - 1) & 7;
  F80 expo = kIndefinite, signif = kIndefinite;
  uint16_t flags = 0;
  if (IsEmpty(s, 0)) {
    StackUnderflow(s);
  } else if (!((s.empty >> p) & 1)) {
    StackOverflow(s);
  } else {
    s.sw &= ~kC1;
    const F80 v = St(s, 0);
    if (IsUnsupported(v)) {
      flags = kIE;
    } else if (IsNaN(v)) {
      expo = signif = Quiet(v);
      flags = IsSNaN(v) ? kIE : 0;
    } else if (IsInf(v)) {
      expo = F80{kJ, 0x7FFF};
      signif = v;
    } else if (IsZero(v)) {
      expo = F80{kJ, 0xFFFF};
      signif = v;
      flags = kZE;
    } else {
      int32_t e = int32_t(Exp(v));
      uint64_t sig = v.sig;
      if (e == 0) {
        const int n = __builtin_clzll(sig);
        sig <<= n;
        e = 1 - n;
        flags = kDE;
      }
      expo = WidenI(e - 16383);
      signif = F80{sig, uint16_t((v.se & 0x8000) | 0x3FFF)};
    }
  }
  SetSt(s, 0, expo);
  s.top = uint8_t(p);
  SetSt(s, 0, signif);
  RaiseFlags(s, flags);
}

namespace {

// The remainder R * 2^(e0 - 16383 - 63) with the given sign, normalized; a
// value below the normal range is denormalized (the remainder lies on the
// operands' grid, so nothing falls off).
F80 PackRemainder(uint64_t r, int32_t e0, uint16_t sign) {
  if (r == 0) return F80{0, sign};
  const int n = __builtin_clzll(r);
  r <<= n;
  int32_t e = e0 - n;
  if (e >= 1) return F80{r, uint16_t(sign | e)};
  const uint32_t shift = uint32_t(1 - e);
  r = shift >= 64 ? 0 : r >> shift;
  return F80{r, sign};
}

void PremImpl(State& s, bool nearest) {
  PendingCheck(s);
  s.sw &= ~(kC1 | kC2);
  if (IsEmpty(s, 0) || IsEmpty(s, 1)) {
    StackUnderflow(s);
    SetSt(s, 0, kIndefinite);
    return;
  }
  const F80 a = St(s, 0), b = St(s, 1);
  if (IsUnsupported(a) || IsUnsupported(b)) {
    SetSt(s, 0, kIndefinite);
    RaiseFlags(s, kIE);
    return;
  }
  if (IsNaN(a) || IsNaN(b)) {
    SetSt(s, 0, PropagateNaN(a, b));
    RaiseFlags(s, IsSNaN(a) || IsSNaN(b) ? kIE : 0);
    return;
  }
  if (IsInf(a) || IsZero(b)) {
    SetSt(s, 0, kIndefinite);
    RaiseFlags(s, kIE);
    return;
  }
  uint16_t flags = 0, cc = 0;
  F80 result = Recode(a);
  if (IsInf(b)) {
    flags = IsDenormalLike(a) ? kDE : 0;
  } else if (IsZero(a)) {
    flags = IsDenormalLike(b) ? kDE : 0;
  } else {
    flags = (IsDenormalLike(a) || IsDenormalLike(b)) ? kDE : 0;
    uint64_t ma = a.sig, mb = b.sig;
    int32_t ea = int32_t(Exp(a)), eb = int32_t(Exp(b));
    if (ea == 0) {
      const int n = __builtin_clzll(ma);
      ma <<= n;
      ea = 1 - n;
    }
    if (eb == 0) {
      const int n = __builtin_clzll(mb);
      mb <<= n;
      eb = 1 - n;
    }
    const int32_t d = ea - eb;
    const uint16_t sign = a.se & 0x8000;
    if (d >= 64) {
      const int32_t n = 32 + (d % 32);
      const u128 num = u128(ma) << n;
      const uint64_t r = uint64_t(num % mb);
      result = PackRemainder(r, ea - n, sign);
      cc = kC2;
    } else if (d >= 0 || (nearest && d == -1)) {
      // Quotient and remainder on the grid of the smaller exponent.
      const u128 num = u128(ma) << (d > 0 ? d : 0);
      const u128 den = u128(mb) << (d < 0 ? 1 : 0);
      u128 q = num / den, r = num % den;
      uint16_t rsign = sign;
      if (nearest && (2 * r > den || (2 * r == den && (q & 1)))) {
        ++q;
        r = den - r;
        rsign ^= 0x8000;
      }
      if (q != 0 || !nearest || d >= 0) {
        result = PackRemainder(uint64_t(r), d < 0 ? ea : eb, r == 0 ? sign : rsign);
      }
      const uint64_t ql = uint64_t(q);
      cc = uint16_t(((ql & 4) ? kC0 : 0) | ((ql & 2) ? kC3 : 0) | ((ql & 1) ? kC1 : 0));
    }
  }
  SetSt(s, 0, result);
  s.sw = uint16_t((s.sw & ~kCC) | cc);
  RaiseFlags(s, flags);
}

}  // namespace

void Prem(State& s) {
  Sync(s);
  PremImpl(s, false);
}
void Prem1(State& s) {
  Sync(s);
  PremImpl(s, true);
}

}  // namespace talvo::x87
