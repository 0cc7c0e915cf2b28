// The x87 arithmetic core: FADD, FSUB, FMUL, FDIV and their reversed forms.
// Normal and zero operands take an exact integer path that rounds once; the
// rest goes through SoftFloat after the special operands are settled here.
#include <utility>

#include "x87/internal.h"
#include "x87/run.h"

namespace talvo::x87 {

bool g_softfloat_only = false;

namespace {

using u128 = unsigned __int128;

inline int Clz128(u128 v) {
  const uint64_t hi = uint64_t(v >> 64);
  return hi ? __builtin_clzll(hi) : 64 + __builtin_clzll(uint64_t(v));
}

// Shift right, ORing every bit shifted out into bit 0.
inline u128 ShiftRightJam(u128 v, uint32_t n) {
  if (n == 0) return v;
  if (n >= 128) return v != 0;
  return (v >> n) | u128((v << (128 - n)) != 0);
}

inline Rounded Zero(bool negative) { return {F80{0, uint16_t(negative ? 0x8000 : 0)}, 0, false}; }

inline bool Increment(unsigned rc, bool negative, u128 discarded, u128 half, bool low_kept_bit) {
  switch (rc) {
    case kRcNearest: return discarded > half || (discarded == half && low_kept_bit);
    case kRcDown: return negative && discarded != 0;
    case kRcUp: return !negative && discarded != 0;
    default: return false;
  }
}

// Rounds a result below the normal range (e <= 0); see RoundExact.
[[gnu::noinline]] Rounded RoundTiny(bool neg, u128 x, int32_t e, int precision, unsigned rc) {
  const uint32_t unit_bit = 64 + (64 - precision);  // lowest kept bit
  const u128 unit = u128(1) << unit_bit;
  const u128 mask = unit - 1;
  const u128 half = unit >> 1;
  // Tiny unless e is 0 and rounding at the full exponent would carry into
  // the smallest normal.
  bool tiny = true;
  if (e == 0) {
    const u128 d = x & mask;
    if (Increment(rc, neg, d, half, (x >> unit_bit) & 1) && ((x & ~mask) + unit) == 0) tiny = false;
  }
  x = ShiftRightJam(x, uint32_t(1 - int64_t(e) > 200 ? 200 : 1 - e));
  const u128 d = x & mask;
  const bool inc = Increment(rc, neg, d, half, (x >> unit_bit) & 1);
  u128 r = x & ~mask;
  if (inc) r += unit;
  const uint64_t sig = uint64_t(r >> 64);
  const uint16_t exp = (sig & kJ) ? 1 : 0;
  uint16_t flags = 0;
  if (d) flags = uint16_t(kPE | (tiny ? kUE : 0));
  return {F80{sig, uint16_t((neg ? 0x8000 : 0) | exp)}, flags, inc};
}

// Rounds (-1)^neg * (hi + lo / 2^64) * 2^(e - 16383 - 63), hi with bit 63
// set and lo the extension bits below it, to `precision` bits under rounding
// control rc, with the full 80-bit exponent range, gradual underflow and
// tininess detected after rounding.
[[gnu::always_inline]] inline Rounded RoundExact(bool neg, uint64_t hi, uint64_t lo, int32_t e, int precision, unsigned rc) {
  if (e < 1) [[unlikely]]
    return RoundTiny(neg, (u128(hi) << 64) | lo, e, precision, rc);
  bool inexact, above_half, tie;
  uint64_t unit, kept;
  if (precision == 64) {
    inexact = lo != 0;
    above_half = lo > kJ;
    tie = lo == kJ;
    unit = 1;
    kept = hi;
  } else {
    const int drop = 64 - precision;
    unit = 1ull << drop;
    const uint64_t half = unit >> 1, d = hi & (unit - 1);
    inexact = (d | lo) != 0;
    above_half = d > half || (d == half && lo != 0);
    tie = d == half && lo == 0;
    kept = hi & ~(unit - 1);
  }
  bool inc;
  switch (rc) {
    case kRcNearest: inc = above_half || (tie && (kept & unit)); break;
    case kRcDown: inc = neg && inexact; break;
    case kRcUp: inc = !neg && inexact; break;
    default: inc = false;
  }
  // Branch-free: whether nearest rounds up is as random as the data.
  const uint64_t bumped = kept + (inc ? unit : 0);
  const bool carry = bumped < kept;  // out of bit 63
  kept = carry ? kJ : bumped;
  e += carry;
  const uint16_t sign = neg ? 0x8000 : 0;
  if (e >= 0x7FFF) [[unlikely]] {
    const bool to_inf = rc == kRcNearest || (rc == kRcUp && !neg) || (rc == kRcDown && neg);
    if (to_inf) return {F80{kJ, uint16_t(sign | 0x7FFF)}, kOE | kPE, true};
    return {F80{~0ull << (64 - precision), uint16_t(sign | 0x7FFE)}, kOE | kPE, false};
  }
  return {F80{kept, uint16_t(sign | e)}, uint16_t(inexact ? kPE : 0), inc};
}

[[gnu::always_inline]] inline Rounded AddExact(bool sx, F80 x, bool sy, F80 y, int precision, unsigned rc) {
  if ((x.sig == 0) | (y.sig == 0)) [[unlikely]] {
    if (x.sig == 0 && y.sig == 0) return Zero(sx == sy ? sx : rc == kRcDown);
    if (x.sig == 0) return RoundExact(sy, y.sig, 0, int32_t(Exp(y)), precision, rc);
    return RoundExact(sx, x.sig, 0, int32_t(Exp(x)), precision, rc);
  }
  // Order by magnitude with selects rather than branches: the operands'
  // order is as random as the data.
  const int32_t ex = int32_t(Exp(x)), ey = int32_t(Exp(y));
  const bool swap = (ex < ey) | ((ex == ey) & (x.sig < y.sig));
  const uint64_t mb = swap ? y.sig : x.sig, ms = swap ? x.sig : y.sig;
  const bool sb = swap ? sy : sx;
  int32_t e = swap ? ey : ex;
  const uint32_t d = uint32_t(swap ? ey - ex : ex - ey);
  uint64_t hi, lo;
  if (d < 64) [[likely]] {
    // The smaller operand lands exactly in a 128-bit window.
    const uint64_t shi = ms >> d, slo = (ms << 1) << (63 - d);
    if (sx == sy) {
      hi = mb + shi;
      lo = slo;
      const bool carry = hi < mb;
      const uint64_t clo = (lo >> 1) | (hi << 63) | (lo & 1), chi = (hi >> 1) | kJ;
      lo = carry ? clo : lo;
      hi = carry ? chi : hi;
      e += carry;
    } else {
      lo = 0 - slo;
      hi = mb - shi - (slo != 0);
      if (hi == 0 && lo == 0) return Zero(rc == kRcDown);
      if (!(hi & kJ)) {
        const int n = hi ? __builtin_clzll(hi) : 64 + __builtin_clzll(lo);
        const u128 r = ((u128(hi) << 64) | lo) << n;
        hi = uint64_t(r >> 64);
        lo = uint64_t(r);
        e -= n;
      }
    }
  } else {
    // Far apart: bits beyond the window only leave a sticky bit, and at most
    // one position of normalization follows.
    const u128 big = u128(mb) << 64;
    const u128 small = ShiftRightJam(u128(ms) << 64, d);
    u128 r;
    if (sx == sy) {
      r = big + small;
      if (r < big) {
        r = (r >> 1) | (r & 1) | (u128(1) << 127);
        ++e;
      }
    } else {
      r = big - small;
      const int n = Clz128(r);
      r <<= n;
      e -= n;
    }
    hi = uint64_t(r >> 64);
    lo = uint64_t(r);
  }
  return RoundExact(sb, hi, lo, e, precision, rc);
}

[[gnu::always_inline]] inline Rounded MulExact(F80 x, F80 y, int precision, unsigned rc) {
  const bool neg = Neg(x) != Neg(y);
  if ((x.sig == 0) | (y.sig == 0)) [[unlikely]]
    return Zero(neg);
  u128 p = u128(x.sig) * y.sig;
  int32_t e = int32_t(Exp(x)) + int32_t(Exp(y)) - 16383;
  const bool top = p >> 127;
  p <<= !top;
  e += top;
  return RoundExact(neg, uint64_t(p >> 64), uint64_t(p), e, precision, rc);
}

// The quotient keeps a round bit and a sticky bit below its 64 bits, so that
// nearest rounding at full precision can round up.
[[gnu::always_inline]] inline Rounded DivExact(F80 x, F80 y, int precision, unsigned rc) {
  const bool neg = Neg(x) != Neg(y);
  if (x.sig == 0) return Zero(neg);
  const uint64_t mx = x.sig, my = y.sig;
  int32_t e = int32_t(Exp(x)) - int32_t(Exp(y)) + 16383;
  uint64_t rem, q;
  if (mx >= my) {
    q = Div128(mx >> 1, mx << 63, my, &rem);
  } else {
    q = Div128(mx, 0, my, &rem);
    --e;
  }
  uint64_t ext = 0;
  if (rem) {
    const uint64_t rest = my - rem;  // 2*rem >= my  <=>  rem >= my - rem
    if (rem >= rest) {
      ext = kJ | uint64_t(rem != rest);
    } else {
      ext = 1;
    }
  }
  return RoundExact(neg, q, ext, e, precision, rc);
}

// Bitwise rather than short-circuit: one branch for the whole test.
inline bool NormalOrZero(F80 v) {
  const uint32_t e = Exp(v);
  return ((e - 1 < 0x7FFE) & (v.sig >> 63)) | ((e == 0) & (v.sig == 0));
}

extFloat80_t SfApply(MathOp op, extFloat80_t a, extFloat80_t b) {
  switch (op) {
    case MathOp::Add: return extF80_add(a, b);
    case MathOp::Sub: return extF80_sub(a, b);
    case MathOp::Mul: return extF80_mul(a, b);
    default: return extF80_div(a, b);
  }
}

[[gnu::noinline]] Rounded General(uint32_t cw, MathOp op, F80 x, F80 y, bool mem_denormal) {
  if (IsUnsupported(x) || IsUnsupported(y)) return {kIndefinite, kIE, false};
  if (IsNaN(x) || IsNaN(y))
    return {PropagateNaN(x, y), uint16_t(IsSNaN(x) || IsSNaN(y) ? kIE : 0), false};
  bool invalid = false;
  switch (op) {
    case MathOp::Add: invalid = IsInf(x) && IsInf(y) && Neg(x) != Neg(y); break;
    case MathOp::Sub: invalid = IsInf(x) && IsInf(y) && Neg(x) == Neg(y); break;
    case MathOp::Mul: invalid = (IsInf(x) && IsZero(y)) || (IsZero(x) && IsInf(y)); break;
    case MathOp::Div: invalid = (IsInf(x) && IsInf(y)) || (IsZero(x) && IsZero(y)); break;
  }
  if (invalid) return {kIndefinite, kIE, false};
  if (op == MathOp::Div && IsZero(y) && !IsInf(x))
    return {F80{kJ, uint16_t(((x.se ^ y.se) & 0x8000) | 0x7FFF)}, kZE, false};

  uint16_t flags = (IsDenormalLike(x) || IsDenormalLike(y) || mem_denormal) ? kDE : 0;
  const uint8_t precision = SfPrecision(cw);
  const extFloat80_t a = ToSf(x), b = ToSf(y);
  SfSetup(SfMode(cw), precision);
  const F80 v = FromSf(SfApply(op, a, b));
  flags |= MapSfFlags(softfloat_exceptionFlags);
  bool up = false;
  if (flags & kPE) {
    up = RoundedUp(Rc(cw), Neg(v), v, [&] {
      SfSetup(softfloat_round_minMag, precision);
      return FromSf(SfApply(op, a, b));
    });
  }
  return {v, flags, up};
}

}  // namespace

F80 PropagateNaN(F80 x, F80 y) {
  const bool xn = IsNaN(x), yn = IsNaN(y);
  F80 r;
  if (xn && !yn) {
    r = x;
  } else if (yn && !xn) {
    r = y;
  } else {
    const bool xq = x.sig & kQuietBit, yq = y.sig & kQuietBit;
    if (xq != yq)
      r = xq ? x : y;
    else if (x.sig != y.sig)
      r = x.sig > y.sig ? x : y;
    else
      r = Neg(x) ? y : x;
  }
  r.sig |= kQuietBit;
  return r;
}

F80 WidenF32(uint32_t b) { return Widen32(b); }
F80 WidenF64(uint64_t b) { return Widen64(b); }
F80 WidenInt(int64_t v) { return WidenI(v); }

namespace {

[[gnu::always_inline]] inline Rounded ExactOp(MathOp op, F80 x, F80 y, int precision, unsigned rc) {
  switch (op) {
    case MathOp::Add: return AddExact(Neg(x), x, Neg(y), y, precision, rc);
    case MathOp::Sub: return AddExact(Neg(x), x, !Neg(y), y, precision, rc);
    case MathOp::Mul: return MulExact(x, y, precision, rc);
    default: return DivExact(x, y, precision, rc);
  }
}

// The core, inlined into every entry point of this file.
[[gnu::always_inline]] inline Rounded ArithImpl(uint32_t cw, MathOp op, F80 x, F80 y, bool mem_denormal) {
  const bool exact = unsigned(NormalOrZero(x)) & unsigned(NormalOrZero(y)) & unsigned(!mem_denormal) &
                     unsigned(!((op == MathOp::Div) & (y.sig == 0))) & unsigned(!g_softfloat_only);
  if (!exact) [[unlikely]]
    return General(cw, op, x, y, mem_denormal);
  // Rounding to nearest at 53 or 64 bits, what nearly every program runs
  // under, gets code with the precision and rounding folded in.
  switch ((cw >> 8) & 0xF) {
    case 0x2: return ExactOp(op, x, y, 53, kRcNearest);
    case 0x3: return ExactOp(op, x, y, 64, kRcNearest);
    default: return ExactOp(op, x, y, PrecisionBits(cw), Rc(cw));
  }
}

[[gnu::always_inline]] inline Rounded ArithOpImpl(uint32_t cw, Op op, F80 d, F80 s, bool mem_denormal) {
  switch (op) {
    case Op::Add: return ArithImpl(cw, MathOp::Add, d, s, mem_denormal);
    case Op::Mul: return ArithImpl(cw, MathOp::Mul, d, s, mem_denormal);
    case Op::Sub: return ArithImpl(cw, MathOp::Sub, d, s, mem_denormal);
    case Op::SubR: return ArithImpl(cw, MathOp::Sub, s, d, mem_denormal);
    case Op::Div: return ArithImpl(cw, MathOp::Div, d, s, mem_denormal);
    default: return ArithImpl(cw, MathOp::Div, s, d, mem_denormal);
  }
}

}  // namespace

Rounded Arith(uint32_t cw, MathOp op, F80 x, F80 y, bool mem_denormal) {
  return ArithImpl(cw, op, x, y, mem_denormal);
}

Rounded ArithOp(uint32_t cw, Op op, F80 d, F80 s, bool mem_denormal) {
  return ArithOpImpl(cw, op, d, s, mem_denormal);
}

namespace {

// Writes a core result into ST(dst), already known full.
inline void Commit(State& s, int dst, const Rounded& r) {
  s.sw = uint16_t((Sw(s) & ~kC1) | r.flags | (r.up ? kC1 : 0));
  if (r.flags & ~s.cw & 0x3F) s.pending = 1;
  St(s, dst) = r.v();
}

// One lean function per operation and operand order: a single function for
// all six keeps every path's code and registers alive at once, and the
// operation is known at each call site of generated code anyway.
template <MathOp kOp, bool kReversed>
[[gnu::noinline]] void ArithSt0MemFor(State& s, F80 v, bool mem_denormal) {
  PendingCheck(s);
  if (IsEmpty(s, 0)) [[unlikely]] {
    StackUnderflow(s);
    SetSt(s, 0, kIndefinite);
    return;
  }
  const F80 d = St(s, 0);
  Commit(s, 0, kReversed ? ArithImpl(s.cw, kOp, v, d, mem_denormal) : ArithImpl(s.cw, kOp, d, v, mem_denormal));
}

template <MathOp kOp, bool kReversed>
[[gnu::noinline]] void ArithRegsFor(State& s, int dst, int src) {
  PendingCheck(s);
  if (IsEmpty(s, dst) || IsEmpty(s, src)) [[unlikely]] {
    StackUnderflow(s);
    SetSt(s, dst, kIndefinite);
    return;
  }
  const F80 d = St(s, dst), o = St(s, src);
  Commit(s, dst, kReversed ? ArithImpl(s.cw, kOp, o, d, false) : ArithImpl(s.cw, kOp, d, o, false));
}

inline void ArithSt0Mem(State& s, Op op, F80 v, bool mem_denormal) {
  switch (op) {
    case Op::Add: return ArithSt0MemFor<MathOp::Add, false>(s, v, mem_denormal);
    case Op::Mul: return ArithSt0MemFor<MathOp::Mul, false>(s, v, mem_denormal);
    case Op::Sub: return ArithSt0MemFor<MathOp::Sub, false>(s, v, mem_denormal);
    case Op::SubR: return ArithSt0MemFor<MathOp::Sub, true>(s, v, mem_denormal);
    case Op::Div: return ArithSt0MemFor<MathOp::Div, false>(s, v, mem_denormal);
    default: return ArithSt0MemFor<MathOp::Div, true>(s, v, mem_denormal);
  }
}

inline void ArithRegs(State& s, Op op, int dst, int src) {
  switch (op) {
    case Op::Add: return ArithRegsFor<MathOp::Add, false>(s, dst, src);
    case Op::Mul: return ArithRegsFor<MathOp::Mul, false>(s, dst, src);
    case Op::Sub: return ArithRegsFor<MathOp::Sub, false>(s, dst, src);
    case Op::SubR: return ArithRegsFor<MathOp::Sub, true>(s, dst, src);
    case Op::Div: return ArithRegsFor<MathOp::Div, false>(s, dst, src);
    default: return ArithRegsFor<MathOp::Div, true>(s, dst, src);
  }
}

}  // namespace

void ArithF32Full(State& s, Op op, uint32_t bits) {
  Sync(s);
  ArithSt0Mem(s, op, Widen32(bits), F32IsDenormal(bits));
}
void ArithF64Full(State& s, Op op, uint64_t bits) {
  Sync(s);
  ArithSt0Mem(s, op, Widen64(bits), F64IsDenormal(bits));
}
void ArithI16(State& s, Op op, int16_t v) {
  Sync(s);
  ArithSt0Mem(s, op, WidenI(v), false);
}
void ArithI32(State& s, Op op, int32_t v) {
  Sync(s);
  ArithSt0Mem(s, op, WidenI(v), false);
}
void ArithSt0StiFull(State& s, Op op, int i) {
  Sync(s);
  ArithRegs(s, op, 0, i & 7);
}
void ArithStiSt0Full(State& s, Op op, int i) {
  Sync(s);
  ArithRegs(s, op, i & 7, 0);
}

}  // namespace talvo::x87

// The run interface's arithmetic, here so that the core inlines into it.
namespace talvo::x87::run {

namespace {
inline F80 ToF80(V v) { return F80{v.sig, v.se}; }
inline Result ToResult(const Rounded& r) { return Result{r.sig, r.se, r.flags, uint8_t(r.up)}; }
}  // namespace

namespace {
// One lean function per operation: a single function for all six keeps
// every path's registers alive at once.
template <Op kOp>
[[gnu::noinline]] Result ArithFor(uint32_t cw, V a, V b) {
  return ToResult(ArithOpImpl(cw, kOp, ToF80(a), ToF80(b), false));
}
}  // namespace

Result Arith(uint32_t cw, Op op, V a, V b) {
  switch (op) {
    case Op::Add: return ArithFor<Op::Add>(cw, a, b);
    case Op::Mul: return ArithFor<Op::Mul>(cw, a, b);
    case Op::Sub: return ArithFor<Op::Sub>(cw, a, b);
    case Op::SubR: return ArithFor<Op::SubR>(cw, a, b);
    case Op::Div: return ArithFor<Op::Div>(cw, a, b);
    default: return ArithFor<Op::DivR>(cw, a, b);
  }
}
Result ArithF32(uint32_t cw, Op op, V a, uint32_t bits) {
  return ToResult(ArithOpImpl(cw, op, ToF80(a), Widen32(bits), F32IsDenormal(bits)));
}
Result ArithF64(uint32_t cw, Op op, V a, uint64_t bits) {
  return ToResult(ArithOpImpl(cw, op, ToF80(a), Widen64(bits), F64IsDenormal(bits)));
}
Result ArithI16(uint32_t cw, Op op, V a, int16_t v) { return ToResult(ArithOpImpl(cw, op, ToF80(a), WidenI(v), false)); }
Result ArithI32(uint32_t cw, Op op, V a, int32_t v) { return ToResult(ArithOpImpl(cw, op, ToF80(a), WidenI(v), false)); }
}  // namespace talvo::x87::run
