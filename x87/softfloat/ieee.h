// Traits for the IEEE interchange formats (implicit integer bit):
// binary32, binary64 and binary128.
#pragma once

#include "x87/softfloat/ops.h"

namespace sf {

template <class B, int kP, int kEBits, class SigT, class WorkT>
struct Ieee {
  using Bits = B;
  using S = SigT;
  using Work = WorkT;
  static constexpr int P = kP;
  static constexpr int kFrac = P - 1;
  static constexpr int32_t kExpAll = (1 << kEBits) - 1;
  static constexpr int32_t kEmax = kExpAll - 1;
  static constexpr int32_t kBias = (1 << (kEBits - 1)) - 1;
  static constexpr int kSignShift = kFrac + kEBits;
  static constexpr B kFracMask = (B(1) << kFrac) - 1;
  static constexpr B kQuiet = B(1) << (kFrac - 1);
  static constexpr B kSign = B(1) << kSignShift;

  static int RoundP() { return P; }
  static bool SignOf(B a) { return bool(a >> kSignShift); }
  static int32_t ExpOf(B a) { return int32_t((a >> kFrac) & B(kExpAll)); }

  static Kind Classify(B a, Num<S>& n) {
    n.sign = SignOf(a);
    const int32_t e = ExpOf(a);
    const B f = a & kFracMask;
    if (e == kExpAll) return f ? Kind::kNaN : Kind::kInf;
    if (e == 0) {
      if (!f) return Kind::kZero;
      const int sh = Clz(S(f)) - (kWidth<S> - P);
      n.sig = S(f) << sh;
      n.exp = 1 - sh;
      return Kind::kFinite;
    }
    n.exp = e;
    n.sig = S(f | (B(1) << kFrac));
    return Kind::kFinite;
  }
  static B Pack(bool sign, Rounded<Work> r, int) {
    return (B(sign) << kSignShift) | (B(uint32_t(r.exp)) << kFrac) | (B(r.sig) & kFracMask);
  }
  static B Zero(bool sign) { return B(sign) << kSignShift; }
  static B Inf(bool sign) { return Zero(sign) | (B(kExpAll) << kFrac); }
  static B DefaultNaN() { return Inf(true) | kQuiet; }
  static bool IsNaN(B a) { return ExpOf(a) == kExpAll && (a & kFracMask); }
  static bool IsSNaN(B a) { return IsNaN(a) && !(a & kQuiet); }

  // 8086 rule: a signalling NaN raises invalid; a quiet NaN beats a
  // signalling one; otherwise the larger magnitude wins (positive on a tie).
  static B PropagateNaN(B a, B b) {
    const bool sa = IsSNaN(a), sb = IsSNaN(b);
    const B qa = a | kQuiet, qb = b | kQuiet;
    if (sa || sb) {
      Raise(softfloat_flag_invalid);
      if (sa && !sb) return IsNaN(b) ? qb : qa;
      if (!sa) return IsNaN(a) ? qa : qb;
    }
    const B ma = a & ~kSign, mb = b & ~kSign;
    if (ma < mb) return qb;
    if (mb < ma) return qa;
    return qa < qb ? qa : qb;
  }

  // Quiets a NaN for a conversion; the payload goes through `Common`.
  static B QuietFrom(B a) {
    if (IsSNaN(a)) Raise(softfloat_flag_invalid);
    return a | kQuiet;
  }
};

}  // namespace sf
