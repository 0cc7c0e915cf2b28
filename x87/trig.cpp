// FSIN, FCOS, FSINCOS and FPTAN, and the float128 working arithmetic shared
// with the arctangent, exponential and logarithm instructions. The argument
// is reduced with the processor's own 66-bit pi, evaluated in float128 and
// rounded once, so results match the processor to the last bit wherever
// its own approximation is correctly rounded.
#include "x87/trans.h"

#include <mutex>

#include "x87/trans_internal.h"
#include "x87/trans_tables.inc"

namespace talvo::x87 {
namespace trans {

namespace {

// v must be nonzero: the builtin is undefined for zero, and the low half is counted when the high
// half is zero.
inline int Clz128(u128 v) {
  const uint64_t hi = uint64_t(v >> 64);
  return hi ? __builtin_clzll(hi) : 64 + __builtin_clzll(uint64_t(v));
}

// Decides whether magnitude s grows by one unit for the discarded fraction w / 2^64, so kJ is
// exactly half. Ties go to the even s, and the directed modes depend on the sign because s is a
// magnitude.
inline bool Increment(int rc, bool neg, uint64_t s, uint64_t w) {
  switch (rc) {
    case kRcNearest: return w > kJ || (w == kJ && (s & 1));
    case kRcDown: return neg && w != 0;
    case kRcUp: return !neg && w != 0;
    default: return false;
  }
}

// Rounds s:w * 2^(b - 16383 - 63) (s with bit 63 set, w the bits below it)
// to the extended format, with x87 denormals below the normal range.
Rounded Finish(bool neg, int64_t b, uint64_t s, uint64_t w, int rc) {
  bool tiny = false;
  const bool below = b <= 0;
  // b <= 0 lies below the normal range, so the significand moves right by 1 - b and takes the
  // weight of exponent 1, which denormals share.
  if (below) {
    // Tininess is judged after rounding with an unbounded exponent.
    tiny = !(b == 0 && s == ~0ull && Increment(rc, neg, s, w));
    const int64_t n = 1 - b;
    u128 x = (u128(s) << 64) | w;
    // A shift by 128 or more is undefined in C++, so the value collapses to a sticky bit that
    // still marks the result inexact.
    if (n >= 128) {
      x = x != 0;
    } else {
      // The bits shifted out are folded into bit 0, so a value just above a tie is not mistaken
      // for the tie.
      const bool lost = (x << (128 - n)) != 0;
      x = (x >> n) | u128(lost);
    }
    s = uint64_t(x >> 64);
    w = uint64_t(x);
    b = 1;
  }
  const bool inc = Increment(rc, neg, s, w);
  uint16_t flags = w ? uint16_t(kPE | (tiny ? kUE : 0)) : 0;
  if (inc) {
    // A carry out of all ones gives the next power of two: significand kJ, exponent one higher.
    if (s == ~0ull) {
      s = kJ;
      ++b;
    } else {
      ++s;
    }
  }
  const uint16_t sign = neg ? 0x8000 : 0;
  // The exponent field is 0 for a denormal, but becomes 1 when rounding carried into bit 63, which
  // makes the smallest normal number.
  if (below) return {s, uint16_t(sign | ((s & kJ) ? 1 : 0)), flags, inc, tiny};
  if (b >= 0x7FFF) {
    flags |= kOE | kPE;
    // Overflow gives infinity only when the rounding direction leads away from zero or is nearest;
    // otherwise the largest finite value, with up false.
    const bool to_inf = rc == kRcNearest || (rc == kRcDown && neg) || (rc == kRcUp && !neg);
    if (to_inf) return {kJ, uint16_t(sign | 0x7FFF), flags, true, false};
    return {~0ull, uint16_t(sign | 0x7FFE), flags, false, false};
  }
  return {s, uint16_t(sign | b), flags, inc, tiny};
}

}  // namespace

// Returns v * 2^n exactly while the exponent is in range. v must be below 2^113, or sh turns
// negative. For v = 1, n = 0: sh = 112 and biased = 0x3FFF, which is 1.0.
float128_t QFromU128(u128 v, int n) {
  if (v == 0) return float128_t{{0, 0}};
  const int sh = Clz128(v) - 15;  // leading one to bit 112
  const u128 m = v << sh;
  const int biased = 0x3FFF + 112 + n - sh;
  if (biased >= 1 && biased <= 0x7FFE) {
    const u128 bits = (u128(biased) << 112) | (m & ((u128(1) << 112) - 1));
    return float128_t{{uint64_t(bits), uint64_t(bits >> 64)}};
  }
  // Out of exponent range: build the value in [1, 2), where the inner call takes the direct path,
  // then let QScale apply the remaining power of two.
  return QScale(QFromU128(v, sh - 112), n - (sh - 112));
}

float128_t QFromSig(uint64_t sig, int n) { return QFromU128(sig, n - 63); }

float128_t QScale(float128_t q, int n) {
  while (n != 0) {
    const int exp = int(QExp(q));
    if (exp == 0x7FFF || (exp == 0 && q.v[0] == 0 && (q.v[1] << 1) == 0)) return q;
    // With a normal value before and after, adding n to the exponent field is exact and needs no
    // multiplication.
    if (exp != 0 && exp + n >= 1 && exp + n <= 0x7FFE) {
      q.v[1] = (q.v[1] & ~(uint64_t(0x7FFF) << 48)) | (uint64_t(exp + n) << 48);
      return q;
    }
    // The clamp keeps the multiplier itself a normal power of two: 0x3FFF + step stays between 383
    // and 32383. Larger scalings take several rounds.
    const int step = n > 16000 ? 16000 : n < -16000 ? -16000 : n;
    q = Mul(q, float128_t{{0, uint64_t(0x3FFF + step) << 48}});
    n -= step;
  }
  return q;
}

// Rounds v * 2^scale to the extended format. Infinities and NaNs both come back as a signed
// infinity without flags, and a zero keeps its sign.
Rounded RoundQ(float128_t v, int scale, int rc) {
  const bool neg = QNeg(v);
  const uint16_t sign = neg ? 0x8000 : 0;
  const int exp = int(QExp(v));
  if (exp == 0x7FFF) return {kJ, uint16_t(sign | 0x7FFF), 0, false, false};
  u128 sig = (u128(v.v[1] & 0xFFFFFFFFFFFFull) << 64) | v.v[0];
  if (exp != 0) sig |= u128(1) << 112;
  if (sig == 0) return {0, sign, 0, false, false};
  const int lz = Clz128(sig);  // 15 for a normal value
  sig <<= lz;
  // Both formats have the same exponent bias, so the field carries over directly. Field 0 counts
  // as 1, and the extra leading zeros of a subnormal lower the exponent.
  const int64_t b = int64_t(scale) + (exp ? exp : 1) - (lz - 15);
  return Finish(neg, b, uint64_t(sig >> 64), uint64_t(sig), rc);
}

// Rounds a value infinitely close to sig, above it in magnitude for dir > 0 and below it
// otherwise. Under nearest rounding the lower case increments back to sig, with up set.
Rounded Nudge(bool negative, int e, uint64_t sig, int dir, int rc) {
  if (dir > 0) return Finish(negative, e, sig, 1, rc);
  // |x| - delta: one unit lower with all extension bits set.
  if (sig == kJ) return Finish(negative, int64_t(e) - 1, ~0ull, ~0ull, rc);
  return Finish(negative, e, sig - 1, ~0ull, rc);
}

// Gives pi/4, pi/2, pi or 3pi/4 for which = 0 to 3. The stored significands are truncated and the
// dropped part exceeds half a unit, so nearest rounds up just as the outward directed mode does.
Rounded PiConst(bool negative, int which, int rc) {
  static constexpr uint16_t kExp[4] = {0x3FFE, 0x3FFF, 0x4000, 0x4000};
  uint64_t sig = which == 3 ? 0x96CBE3F9990E91A7ull : 0xC90FDAA22168C234ull;
  const bool inc = rc == kRcNearest || (rc == kRcDown && negative) || (rc == kRcUp && !negative);
  if (inc) ++sig;
  return {sig, uint16_t((negative ? 0x8000 : 0) | kExp[which & 3]), kPE, inc, false};
}

namespace {

// The reduced operand is quadrant * pi/2 plus arg, or minus arg when flipped; arg itself is never
// negative and is at most pi/4.
struct Reduced {
  float128_t arg;
  bool flipped;
  int quadrant;
};

// The processor's pi times 2^64, a 66-bit integer.
constexpr u128 kD = (u128(3) << 64) | 0x243F6A8885A308D3ull;

Reduced ReduceTrig(uint64_t sig, int n) {
  // Below 1/2 the operand is already under pi/4 and passes through unreduced.
  if (n < -1) return {QFromSig(sig, n), false, 0};
  // sig * 2^(n+2) < 2^128 for n <= 62: one 128-bit division is the long
  // division by D, its quotient counting quarter periods.
  const u128 num = u128(sig) << (n + 2);
  unsigned q = unsigned(num / kD) & 255;
  u128 r = num % kD;
  bool flipped = false;
  // Past the middle of a quarter period, measure back from the next one. For x = 1, num = 2^65
  // gives q = 0, then the flip gives q = 1 and arg = pi/2 - 1, about 0.5708.
  if (2 * r > kD) {
    flipped = true;
    q = (q + 1) & 255;
    r = kD - r;
  }
  return {QFromU128(r, -65), flipped, int(q & 3)};
}

// The tails are sin r - r and cos r - 1, with t = r * r. Keeping the leading term apart lets the
// last addition join it to a much smaller correction.
float128_t SinTail(float128_t r, float128_t t) { return Mul(r, Mul(t, Poly(kSinCoef, t))); }
float128_t CosTail(float128_t t) { return Mul(t, Poly(kCosCoef, t)); }

// The polynomial coefficients as 128-bit fixed-point magnitudes (value * 2^127).
struct CoefTables {
  // Signs are dropped here; the alternating subtraction in FixedTrig puts them back.
  u128 sin[14];
  u128 cos[14];
};

u128 FixedOf(float128_t c) {
  const int exp = int(QExp(c));
  // Smaller values would shift out entirely, and this test also keeps the right shift below 128.
  if (exp < 0x3F80) return 0;
  const u128 sig = (u128(c.v[1] & 0xFFFFFFFFFFFFull) << 64) | c.v[0] | (u128(1) << 112);
  return exp >= 0x3FF0 ? sig << (exp - 0x3FF0) : sig >> (0x3FF0 - exp);
}

const CoefTables& Coefs() {
  static const CoefTables tables = [] {
    CoefTables t;
    for (int k = 0; k < 14; ++k) {
      t.sin[k] = FixedOf(kSinCoef[k]);
      t.cos[k] = FixedOf(kCosCoef[k]);
    }
    return t;
  }();
  return tables;
}

// floor(a * b / 2^127) without the product of the two low halves (so it
// may come out one unit low); a, b < 2^127.
inline u128 FixMul(u128 a, u128 b) {
  // With both operands under 2^127 the high halves are under 2^63, so the sum of the two cross
  // products cannot overflow 128 bits.
  const uint64_t a0 = uint64_t(a), a1 = uint64_t(a >> 64);
  const uint64_t b0 = uint64_t(b), b1 = uint64_t(b >> 64);
  const u128 mid = u128(a1) * b0 + u128(a0) * b1;
  return ((u128(a1) * b1) << 1) + (mid >> 63);
}

// The fixed-point evaluation; false when its error could change the rounding.
bool FixedTrig(float128_t r, bool use_sin, bool neg, int rc, Rounded* out) {
  const int exp = int(QExp(r));
  if (exp < 0x3F80) return false;
  const u128 sig = (u128(r.v[1] & 0xFFFFFFFFFFFFull) << 64) | r.v[0] | (u128(1) << 112);
  const int sh = exp - 0x3FFF + 15;
  const u128 f = sh >= 0 ? sig << sh : sig >> -sh;
  // Under 2^-27 the fixed-point form holds too few significant bits, so the float128 path takes
  // over.
  if (f < (u128(1) << 100)) return false;
  const CoefTables& c = Coefs();
  const u128* coef = use_sin ? c.sin : c.cos;
  const u128 t = FixMul(f, f);
  u128 a = coef[13];
  // Horner evaluation from the highest coefficient, subtracting at each step because the series
  // alternates in sign.
  for (int k = 12; k >= 0; --k) a = coef[k] - FixMul(a, t);
  const u128 s = FixMul(a, t);
  u128 d = use_sin ? f - FixMul(s, f) : (u128(1) << 127) - s;
  const int z = Clz128(d);
  if (z > 33) return false;
  d <<= z;
  uint64_t hi = uint64_t(d >> 64);
  const uint64_t w = uint64_t(d);
  // The error allowance is 2^27 units of the unnormalized d, scaled by the same shift z. If w lies
  // that close to zero, to half or to wrapping around, the rounding is undecided and the caller
  // falls back. Ties and exact results are thus excluded, so kPE is right.
  const uint64_t window = 1ull << (z + 27);
  const uint64_t off_half = w > kJ ? w - kJ : kJ - w;
  if (!(off_half > window && w > window && (0 - w) > window)) return false;
  const bool inc = rc == kRcNearest ? w > kJ : rc == kRcDown ? neg : rc == kRcUp ? !neg : false;
  int e = 0x3FFF - z;
  if (inc) {
    if (hi == ~0ull) {
      hi = kJ;
      ++e;
    } else {
      ++hi;
    }
  }
  *out = {hi, uint16_t((neg ? 0x8000 : 0) | e), kPE, inc, false};
  return true;
}

// The values are quarter-period offsets added to the quadrant, since cos x = sin(x + pi/2).
enum class Trig { Sin = 0, Cos = 1 };

Rounded TrigResult(const Reduced& red, Trig kind, bool negate, int rc) {
  const int k = red.quadrant + int(kind);
  const bool use_sin = (k & 1) == 0;
  // The upper two quadrants negate. A flipped argument matters only to the sine, which is odd, and
  // negate carries the operand's sign. For cos 1, k = 2 and flipped cancel, leaving +sin(0.5708).
  const bool neg = (((k & 2) != 0) + (use_sin && red.flipped) + negate) & 1;
  Rounded out;
  if (!g_softfloat_only && FixedTrig(red.arg, use_sin, neg, rc, &out)) return out;
  const float128_t r = red.arg;
  const float128_t t = Mul(r, r);
  float128_t v;
  if (use_sin) {
    const float128_t tail = SinTail(r, t);
    v = AddOdd(r, tail);
  } else {
    const float128_t tail = CosTail(t);
    v = AddOdd(kOne, tail);
  }
  return RoundQ(QWithSign(v, neg), 0, rc);
}

Rounded TanResult(const Reduced& red, bool negate, int rc) {
  const float128_t r = red.arg;
  const float128_t t = Mul(r, r);
  float128_t s = Add(r, SinTail(r, t));
  const float128_t c = Add(kOne, CosTail(t));
  if (red.flipped) s = QNegate(s);
  // The tangent repeats every two quarters, so only the quadrant's parity counts; an odd one turns
  // tan into -cos/sin.
  float128_t v = (red.quadrant & 1) ? DivOdd(QNegate(c), s)
                                    : DivOdd(s, c);
  if (negate) v = QNegate(v);
  return RoundQ(v, 0, rc);
}

constexpr F80 kOneF80{kJ, 0x3FFF};

}  // namespace

void TrigOpImpl(State& st, TrigOp op) {
  PendingCheck(st);
  st.sw &= uint16_t(~(kC1 | kC2));
  const bool pushes = op == TrigOp::SinCos || op == TrigOp::Ptan;
  auto push = [&](F80 v) {
    st.top = uint8_t((st.top - 1) & 7);
    SetSt(st, 0, v);
  };
  if (IsEmpty(st, 0)) {
    StackUnderflow(st);
    SetSt(st, 0, kIndefinite);
    if (pushes) push(kIndefinite);
    return;
  }
  // The register below the top must be empty before anything is computed; a set bit in st.empty
  // means empty.
  if (pushes && ((st.empty >> ((st.top - 1) & 7)) & 1) == 0) {
    StackOverflow(st);
    SetSt(st, 0, kIndefinite);
    push(kIndefinite);
    return;
  }
  const F80 x = St(st, 0);
  if (IsUnsupported(x) || IsInf(x)) {
    RaiseFlags(st, kIE);
    SetSt(st, 0, kIndefinite);
    if (pushes) push(kIndefinite);
    return;
  }
  if (IsNaN(x)) {
    const F80 q{x.sig | kQuietBit, x.se};
    if (IsSNaN(x)) RaiseFlags(st, kIE);
    SetSt(st, 0, q);
    if (pushes) push(q);
    return;
  }
  const bool neg = Neg(x);
  // Zero gives exact results without flags: the sine and tangent leave the signed zero in place,
  // and the pushing forms add 1 above it.
  if (IsZero(x)) {
    switch (op) {
      case TrigOp::Sin: break;
      case TrigOp::Cos: SetSt(st, 0, kOneF80); break;
      default: push(kOneF80); break;
    }
    return;
  }
  const Eff ex = Effective(x);
  const bool de = Exp(x) == 0;
  // At 2^63 and beyond, C2 reports an incomplete reduction; the operand stays, nothing is pushed,
  // and ReduceTrig's shift stays within 128 bits.
  if (ex.e >= 0x403E) {
    st.sw |= kC2;
    return;
  }
  const int rc = int(Rc(st.cw));
  Rounded first, second{};
  uint16_t flags;
  bool up;
  if (ex.e <= 0x3FBA) {
    // |x| < 2^-68: sin x and tan x lie infinitely close below and above x,
    // cos x just below 1.
    const bool cos_up = rc == kRcNearest || rc == kRcUp;
    const Rounded cos = cos_up ? Rounded{kJ, 0x3FFF, kPE, true, false}
                               : Rounded{~0ull, 0x3FFE, kPE, false, false};
    switch (op) {
      case TrigOp::Cos:
        first = cos;
        flags = uint16_t(kPE | (de ? kDE : 0));
        break;
      case TrigOp::Ptan:
        first = Nudge(neg, ex.e, ex.sig, +1, rc);
        second = Rounded{kJ, 0x3FFF, 0, false, false};
        flags = ComputedFlags(first, de);
        break;
      default:
        first = Nudge(neg, ex.e, ex.sig, -1, rc);
        second = cos;
        flags = ComputedFlags(first, de);
        break;
    }
    up = first.up;
  } else {
    WorkSetup();
    const Reduced red = ReduceTrig(ex.sig, ex.e - 0x3FFF);
    switch (op) {
      case TrigOp::Sin:
        first = TrigResult(red, Trig::Sin, neg, rc);
        flags = ComputedFlags(first, de);
        break;
      case TrigOp::Cos:
        first = TrigResult(red, Trig::Cos, false, rc);
        flags = ComputedFlags(first, de);
        break;
      case TrigOp::SinCos:
        // The sine takes the operand's sign, while the cosine is even and ignores it. Flags from
        // both results are merged, but C1 follows the sine alone.
        first = TrigResult(red, Trig::Sin, neg, rc);
        second = TrigResult(red, Trig::Cos, false, rc);
        flags = uint16_t(ComputedFlags(first, de) | ComputedFlags(second, de));
        break;
      default:
        first = TanResult(red, neg, rc);
        second = Rounded{kJ, 0x3FFF, 0, false, false};
        flags = ComputedFlags(first, de);
        break;
    }
    up = first.up;
  }
  SetC1(st, up);
  RaiseFlags(st, flags);
  // ST(0) is replaced before the push moves the top, so the sine or tangent ends in ST(1) with the
  // cosine or 1 above it.
  SetSt(st, 0, ValueOf(first));
  if (pushes) push(ValueOf(second));
}

}  // namespace trans

// The public entries call Sync first because the shared routine works on r[], where a register
// still held as a double would be stale.
void Sin(State& s) {
  Sync(s);
  trans::TrigOpImpl(s, TrigOp::Sin);
}
void Cos(State& s) {
  Sync(s);
  trans::TrigOpImpl(s, TrigOp::Cos);
}
void SinCos(State& s) {
  Sync(s);
  trans::TrigOpImpl(s, TrigOp::SinCos);
}
void Ptan(State& s) {
  Sync(s);
  trans::TrigOpImpl(s, TrigOp::Ptan);
}

}  // namespace talvo::x87
