// The x87 helpers of generated code: everything the state API of
// libtalvo_x87 needs, and the helpers of x87 runs. Inside a run the stack
// registers live in locals: slots of type x87::run::S in the 80-bit path,
// doubles in the double path; `Guard` decides at run time
// whether the register-allocated path may run, `DoubleMode` whether its
// native-double path may. The double helpers keep one rule: whatever they
// compute equals, bit for bit, what the 80-bit path computes from the same
// state (registers, memory, exception flags, C0 to C3). A helper that cannot
// keep it returns false and leaves its outputs untouched, and the 80-bit
// path redoes the instruction.
#pragma once

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "x87/doubles.h"
#include "x87/run.h"
#include "x87/state.h"
#include "x87/trans.h"
#include "x87/x87.h"

// FSTP ST(0), the usual way to drop the top of the stack, is written in a
// run as a slot assigned to itself.
#pragma clang diagnostic ignored "-Wself-assign"
#pragma clang diagnostic ignored "-Wself-assign-overloaded"

namespace talvo::x87::run {

// --- run frame ----------------------------------------------------------------

// The 8-bit slot mask rotated left by rtop: relative slots to physical registers.
inline uint32_t Rotl8(uint32_t mask, uint32_t rtop) {
  mask &= 0xFFu;
  rtop &= 7u;
  return ((mask << rtop) | (mask >> (8u - rtop))) & 0xFFu;
}

// The register-allocated path of a run may run: runs are switched on, every
// slot the run reads first holds a value and every slot it pushes onto
// unknown is empty. Runs also stay off while any exception is unmasked: the
// run value operations report flags without marking the state pending, and
// the per-instruction path does mark it. The run keeps to the State's
// contract itself (SlotIn, SlotOut): registers held as doubles stay so.
inline bool Guard(const State& s, uint32_t need_full, uint32_t need_empty) {
  if (!g_enabled) return false;
  if ((s.cw & 0x3Fu) != 0x3Fu) return false;
  const uint32_t full = Rotl8(need_full, s.top), empty = Rotl8(need_empty, s.top);
  if ((s.empty & full) != 0 || (~uint32_t(s.empty) & empty) != 0) return false;
  TALVO_X87_COUNT_PATH(regs);
  return true;
}

// A run's exit writes sw, empty and top with one store: the next run's or
// operation's reads of them (each narrower) are then forwarded from it.
inline void SetSwEmptyTop(State& s, uint32_t sw, uint32_t empty, uint32_t top) {
  static_assert(offsetof(State, empty) == offsetof(State, sw) + 2 && offsetof(State, top) == offsetof(State, sw) + 3);
  const uint32_t word = (sw & 0xFFFFu) | (empty & 0xFFu) << 16 | (top & 7u) << 24;
  std::memcpy(&s.sw, &word, 4);
}

inline V ToV(F80 v) { return V{v.sig, v.se}; }
inline F80 ToF80(V v) { return F80{v.sig, v.se}; }

inline V Val(const Result& r) { return V{r.sig, r.se}; }
inline uint32_t Flags(const Result& r) { return r.flags; }
inline uint32_t Flags(const StoreResult& r) { return r.flags; }
inline bool Up(const Result& r) { return r.up != 0; }
inline bool Up(const StoreResult& r) { return r.up != 0; }

// What FNSTSW reads for this status word, top and control word: TOP in bits
// 11 to 13, ES and B when a raised flag is unmasked.
inline uint32_t StatusWordOf(uint32_t sw, uint32_t top, uint32_t rcw) {
  uint32_t w = (sw & 0x477Fu) | (top & 7u) << 11;
  if (sw & ~rcw & 0x3Fu) w |= 0x8080u;
  return w;
}

// --- double path ----------------------------------------------------------------
//
// A run's double path holds its registers as native doubles and computes
// with the double helpers of x87/doubles.h.

// Native doubles only under precision control 53 bits, rounding to nearest
// and every exception masked (ArithD and SqrtD are not given the control word).
inline bool DoubleMode(uint32_t rcw) {
  if (!g_doubles || (rcw & 0x0F3Fu) != 0x023Fu) return false;
  TALVO_X87_COUNT_PATH(doubles);
  return true;
}

inline double AbsD(double d) { return std::fabs(d); }

// C0, C2, C3 of the compare; operands in the path are never NaNs.
TALVO_X87_INLINE uint32_t CompareD(double a, double b) {
  return a < b ? 0x100u : a > b ? 0u : 0x4000u;
}

TALVO_X87_INLINE bool CompareOperandF64(uint64_t bits, double* d) { return OperandF64(bits, d); }

TALVO_X87_INLINE bool OperandI64(int64_t v, double* d) {
  const uint64_t mag = v < 0 ? 0 - uint64_t(v) : uint64_t(v);
  if (mag != 0 && 64 - __builtin_clzll(mag) - __builtin_ctzll(mag) > 53) return false;
  *d = double(v);
  return true;
}

// FST m32 from the double path: a normal float result is rounded here, any
// other goes through the library. So does a result of the smallest normal
// magnitude: rounded up from just below it, the value is still tiny when
// rounded to 24 bits with an unbounded exponent, and the store raises UE.
TALVO_X87_INLINE StoreResult StoreF32D(uint32_t rcw, double d) {
  const float f = float(d);
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  const uint32_t e = (bits >> 23) & 0xFFu;
  if ((e - 1u >= 254u) | ((bits << 1) == 0x01000000u)) [[unlikely]]
    return StoreF32(rcw, FromD(d));
  const double back = f;
  if (back == d) return StoreResult{bits, 0, 0};
  return StoreResult{bits, 0x20u, uint8_t(std::fabs(back) > std::fabs(d))};
}

// FST m64 of a double-path value: exact, no flag.
inline uint64_t StoreF64D(double d) { return detail::Bits(d); }

// --- fronts of the run value operations ----------------------------------------
//
// The 80-bit path's operations, inline where the double path's arithmetic
// gives the library's result: precision control 53 bits and rounding to
// nearest (ArithD's rule: operands that are zeros or normal doubles, a
// result that is one again), and for the stores any value that is exactly a
// double. The exception masks play no part: the run value operations report
// flags without acting on them. Everything else goes to the library.

namespace detail {

// Precision control 53 bits and rounding to nearest: the control words
// under which an 80-bit operation on doubles rounds as the double one does.
TALVO_X87_INLINE bool DoubleRounding(uint32_t rcw) { return (rcw & 0x0F00u) == 0x0200u; }

TALVO_X87_INLINE bool ArithByDouble(uint32_t rcw, Op op, V a, double b, Result* out, bool flags) {
  double da, r;
  uint32_t fl = 0;
  bool up = false;
  if (!DoubleRounding(rcw) || !ToD(a, &da) || !ArithD(op, da, b, &r, &fl, &up, flags)) return false;
  const V v = FromD(r);
  *out = Result{v.sig, v.se, uint16_t(fl), uint8_t(up)};
  return true;
}

}  // namespace detail

// With flags false (as for ArithD: the inexact flag already raised, C1 dead)
// an inline result may leave out PE and C1; the library's result has them.
TALVO_X87_INLINE Result ArithFast(uint32_t rcw, Op op, V a, V b, bool flags = true) {
  double db;
  Result r;
  if (ToD(b, &db) && detail::ArithByDouble(rcw, op, a, db, &r, flags)) [[likely]]
    return r;
  return Arith(rcw, op, a, b);
}

TALVO_X87_INLINE Result ArithF32Fast(uint32_t rcw, Op op, V a, uint32_t bits, bool flags = true) {
  double db;
  Result r;
  if (OperandF32(bits, &db) && detail::ArithByDouble(rcw, op, a, db, &r, flags)) [[likely]]
    return r;
  return ArithF32(rcw, op, a, bits);
}

TALVO_X87_INLINE Result ArithF64Fast(uint32_t rcw, Op op, V a, uint64_t bits, bool flags = true) {
  double db;
  Result r;
  if (OperandF64(bits, &db) && detail::ArithByDouble(rcw, op, a, db, &r, flags)) [[likely]]
    return r;
  return ArithF64(rcw, op, a, bits);
}

// FSQRT: a value that is exactly a double under precision control 53 bits
// and rounding to nearest takes the double path's root.
TALVO_X87_INLINE Result SqrtFast(uint32_t rcw, V a, bool flags = true) {
  double da, r;
  uint32_t fl = 0;
  bool up = false;
  if (detail::DoubleRounding(rcw) && ToD(a, &da) && SqrtD(da, &r, &fl, &up, flags)) [[likely]] {
    const V v = FromD(r);
    return Result{v.sig, v.se, uint16_t(fl), uint8_t(up)};
  }
  return Sqrt(rcw, a);
}

// Normal floats widen exactly without a flag; zeros, denormals, infinities
// and NaNs take the library's way.
TALVO_X87_INLINE Result LoadF32Fast(uint32_t bits) {
  const uint32_t e = (bits >> 23) & 0xFFu;
  if (e - 1u < 254u)
    return Result{0x8000000000000000ull | uint64_t(bits & 0x7FFFFFu) << 40,
                  uint16_t((bits >> 31) << 15 | (e + 0x3F80u)), 0, 0};
  return LoadF32(bits);
}

TALVO_X87_INLINE Result LoadF64Fast(uint64_t bits) {
  const uint32_t e = uint32_t(bits >> 52) & 0x7FFu;
  if (e - 1u < 2046u)
    return Result{0x8000000000000000ull | (bits & 0xFFFFFFFFFFFFFull) << 11,
                  uint16_t(uint32_t(bits >> 63) << 15 | (e + 0x3C00u)), 0, 0};
  return LoadF64(bits);
}

// A value that is exactly a double rounds to float as the host rounds to
// nearest; any other rounding control goes to the library.
TALVO_X87_INLINE StoreResult StoreF32Fast(uint32_t rcw, V a) {
  double d;
  if ((rcw & 0x0C00u) == 0 && ToD(a, &d)) [[likely]]
    return StoreF32D(rcw, d);
  return StoreF32(rcw, a);
}

// A value that is exactly a double stores exactly, under any control word.
TALVO_X87_INLINE StoreResult StoreF64Fast(uint32_t rcw, V a) {
  double d;
  if (ToD(a, &d)) [[likely]]
    return StoreResult{StoreF64D(d), 0, 0};
  return StoreF64(rcw, a);
}

TALVO_X87_INLINE uint32_t CompareFast(V a, V b, bool unordered) {
  double da, db;
  if (ToD(a, &da) && ToD(b, &db)) [[likely]]
    return CompareD(da, db);
  return Compare(a, b, unordered);
}

TALVO_X87_INLINE uint32_t CompareF32Fast(V a, uint32_t bits) {
  double da, db;
  if (ToD(a, &da) && OperandF32(bits, &db)) [[likely]]
    return CompareD(da, db);
  return CompareF32(a, bits);
}

TALVO_X87_INLINE uint32_t CompareF64Fast(V a, uint64_t bits) {
  double da, db;
  if (ToD(a, &da) && CompareOperandF64(bits, &db)) [[likely]]
    return CompareD(da, db);
  return CompareF64(a, bits);
}


// --- shadow slots of the 80-bit path --------------------------------------------
//
// In the 80-bit path each stack slot is an S: the value as an exact double
// while it is exact (always a zero or a normal double, as in the double
// path), as an 80-bit value otherwise. An operation whose
// operands are exact doubles computes with the double helpers and keeps
// the result a double wherever that is the 80-bit result bit for bit:
// under precision control 53 bits and rounding to nearest any result
// ArithD accepts; under any other control only an exact result (no
// rounding happened, so none could differ) that the precision holds and
// whose sign no rounding direction decides. Everything else goes to the
// library with 80-bit values, whose results become exact doubles again
// where they are ones. The 80-bit value is built only where it is needed:
// the library, FST m80, the stores of rarer kinds and the run's write-back.

// Two registers a slot: the double, and kExact or the 80-bit value's sign
// and exponent (its significand then in the double's bits, only ever
// copied). Fewer registers than a double, an 80-bit value and a flag keep
// a run's eight slots out of memory.
struct S {
  double d;
  uint32_t m;
};

inline constexpr uint32_t kExact = 0x10000u;

TALVO_X87_INLINE bool Exact(const S& s) { return (s.m & kExact) != 0; }

// A value, flags and C1, as Result with an S.
struct SResult {
  S v;
  uint16_t flags;
  uint8_t up;
};

inline S Val(const SResult& r) { return r.v; }
inline uint32_t Flags(const SResult& r) { return r.flags; }
inline bool Up(const SResult& r) { return r.up != 0; }

// d a zero or a normal double.
TALVO_X87_INLINE S SOfD(double d) { return S{d, kExact}; }

// v as an 80-bit value, exact or not.
TALVO_X87_INLINE S SOfVAlone(V v) { return S{detail::FromBits(v.sig), v.se}; }

TALVO_X87_INLINE S SOfV(V v) {
  double d;
  if (ToD(v, &d)) return SOfD(d);
  return SOfVAlone(v);
}

TALVO_X87_INLINE S ToS(F80 v) { return SOfV(ToV(v)); }
TALVO_X87_INLINE V VOf(const S& s) { return Exact(s) ? FromD(s.d) : V{detail::Bits(s.d), uint16_t(s.m)}; }
inline F80 ToF80(const S& s) { return ToF80(VOf(s)); }

// Physical register p at a run's entry, in whichever form the State holds it.
TALVO_X87_INLINE S SlotIn(const State& s, uint32_t p) {
  if ((s.dvalid >> p) & 1u) return SOfD(s.d[p]);
  return ToS(s.r[p]);
}

// Physical register p = v at a run's exit: an exact slot as the double
// (bit p set in dv, the dvalid the exit writes), any other as its 80-bit
// value. No conversion either way: both forms are stored, and dv says which
// one the register is (the other is stale, as the State allows).
TALVO_X87_INLINE void SlotOut(State& s, uint32_t p, const S& v, uint32_t& dv) {
  s.d[p] = v.d;
  s.r[p].sig = detail::Bits(v.d);
  s.r[p].se = uint16_t(v.m);
  dv = (dv & ~(1u << p)) | uint32_t(Exact(v)) << p;
}

// The double path's entry test: the slot holds an exact double.
TALVO_X87_INLINE bool ToD(const S& s, double* d) {
  if (!Exact(s)) return false;
  *d = s.d;
  return true;
}

TALVO_X87_INLINE void Abs(S& s) {
  if (Exact(s)) s.d = std::fabs(s.d);
  else s.m &= 0x7FFFu;
}

TALVO_X87_INLINE void Chs(S& s) {
  if (Exact(s)) s.d = -s.d;
  else s.m ^= 0x8000u;
}

namespace detail {

// Only the common case is written into each site: exact doubles under
// precision control 53 bits and rounding to nearest. The rest is one call
// into a helper each module holds once. A slot crosses into a helper as
// its two scalars, which the calling convention keeps in registers: a slot
// passed whole would go through memory and keep the run's locals out of
// registers around every site.
// Each module calls its own copy directly (hidden), not through its PLT.
// On x86-64 the helpers keep every register but r11 (preserve_all): a
// call clobbering the XMM registers would cost the run's slots spills
// around every site, taken or not. They give their result through memory:
// clang restores the return registers of such a function as well.
#if defined(__x86_64__)
#define TALVO_X87_SLOW inline __attribute__((noinline, visibility("hidden"), preserve_all))
#else
#define TALVO_X87_SLOW inline __attribute__((noinline, visibility("hidden")))
#endif
#define TALVO_X87_S_PARAMS(a) double a##d, uint32_t a##m
#define TALVO_X87_S_ARGS(a) (a).d, (a).m
#define TALVO_X87_S(a) ::talvo::x87::run::S{a##d, a##m}

TALVO_X87_INLINE SResult SOf(const Result& r) { return SResult{SOfV(Val(r)), r.flags, r.up}; }

// A helper's result: the slot's double, and its other word with the flags
// and C1 above it. The caller reads the two words back from its local into
// registers, where they meet the inline result.
struct Packed {
  double d;
  uint64_t meta;
};

TALVO_X87_INLINE Packed Pack(const SResult& r) {
  return Packed{r.v.d, uint64_t(r.v.m) | uint64_t(r.flags) << 32 | uint64_t(r.up) << 48};
}

TALVO_X87_INLINE SResult Unpack(Packed p) {
  return SResult{S{p.d, uint32_t(p.meta) & 0x1FFFFu}, uint16_t(p.meta >> 32), uint8_t(p.meta >> 48)};
}

// An exact double result r of op under a control word other than 53 bits
// to nearest: the precision holds it (precision control 24 bits keeps 24
// significant bits), and it is not a zero sum, whose sign rounding down
// makes negative.
TALVO_X87_INLINE bool ExactFits(uint32_t rcw, Op op, double r) {
  const bool fits = (rcw & 0x0300u) != 0 || (Bits(r) & 0x1FFFFFFFull) == 0;
  const bool sum = op == Op::Add || op == Op::Sub || op == Op::SubR;
  return fits & !(sum & (r == 0) & ((rcw & 0x0C00u) == 0x0400u));
}

// kExact under precision control 53 bits and rounding to nearest, else 0:
// a slot's word and'ed with it tests both at once. The run's control word
// is a constant of the run, and so is this mask.
TALVO_X87_INLINE uint32_t NearExact(uint32_t rcw) { return DoubleRounding(rcw) ? kExact : 0u; }

// a op b of an exact slot and an exact double under 53 bits to nearest
// (NearExact tested); false where ArithD is. The result keeps a's word,
// which is kExact already: a word left as it was costs the site no write.
TALVO_X87_INLINE bool ArithNearD(Op op, const S& a, double b, SResult* out, bool flags) {
  double r;
  uint32_t fl = 0;
  bool up = false;
  if (!ArithD(op, a.d, b, &r, &fl, &up, flags)) return false;
  *out = SResult{S{r, a.m}, uint16_t(fl), uint8_t(up)};
  return true;
}

// a op b of exact doubles under any other control word: the double result
// where it is exact and fits (ExactFits).
TALVO_X87_INLINE bool ArithExactD(uint32_t rcw, Op op, double a, double b, SResult* out) {
  double r;
  uint32_t fl = 0;
  bool up = false;
  if (DoubleRounding(rcw) || !ArithD(op, a, b, &r, &fl, &up) || fl != 0 || !ExactFits(rcw, op, r))
    return false;
  *out = SResult{SOfD(r), 0, 0};
  return true;
}

// The arithmetic helpers take the control word in the low half of rcw_op
// and the operation in the high one.
TALVO_X87_SLOW void ArithSlow(Packed* out, uint32_t rcw_op, TALVO_X87_S_PARAMS(a), TALVO_X87_S_PARAMS(b)) {
  const uint32_t rcw = rcw_op & 0xFFFFu;
  const Op op = Op(rcw_op >> 16);
  const S a = TALVO_X87_S(a), b = TALVO_X87_S(b);
  SResult r;
  if (Exact(a) && Exact(b) && ArithExactD(rcw, op, a.d, b.d, &r)) *out = Pack(r);
  else *out = Pack(SOf(Arith(rcw, op, VOf(a), VOf(b))));
}

// A memory or integer operand: kind 32 or 64 for a float's bits, 16 or 17
// for a 16-bit or 32-bit integer.
TALVO_X87_SLOW void ArithMemSlow(Packed* out, uint32_t rcw_op, TALVO_X87_S_PARAMS(a), uint64_t bits, int kind) {
  const uint32_t rcw = rcw_op & 0xFFFFu;
  const Op op = Op(rcw_op >> 16);
  const S a = TALVO_X87_S(a);
  double db = 0;
  bool in = false;
  switch (kind) {
    case 32: in = OperandF32(uint32_t(bits), &db); break;
    case 64: in = OperandF64(bits, &db); break;
    case 16: in = true; db = double(int16_t(bits)); break;
    default: in = true; db = double(int32_t(bits)); break;
  }
  SResult r;
  if (Exact(a) && in && ArithExactD(rcw, op, a.d, db, &r)) {
    *out = Pack(r);
    return;
  }
  switch (kind) {
    case 32: *out = Pack(SOf(ArithF32(rcw, op, VOf(a), uint32_t(bits)))); break;
    case 64: *out = Pack(SOf(ArithF64(rcw, op, VOf(a), bits))); break;
    case 16: *out = Pack(SOf(ArithI16(rcw, op, VOf(a), int16_t(bits)))); break;
    default: *out = Pack(SOf(ArithI32(rcw, op, VOf(a), int32_t(bits)))); break;
  }
}

TALVO_X87_SLOW void SqrtSlow(Packed* out, uint32_t rcw, TALVO_X87_S_PARAMS(a)) {
  const S a = TALVO_X87_S(a);
  double r;
  uint32_t fl = 0;
  bool up = false;
  if (Exact(a) && SqrtD(a.d, &r, &fl, &up) && (DoubleRounding(rcw) || (fl == 0 && ExactFits(rcw, Op::Mul, r))))
    *out = Pack(SResult{SOfD(r), uint16_t(fl), uint8_t(up)});
  else
    *out = Pack(SOf(Sqrt(rcw, VOf(a))));
}

TALVO_X87_SLOW void LoadF32Slow(Packed* out, uint32_t bits) { *out = Pack(SOf(LoadF32(bits))); }
TALVO_X87_SLOW void LoadF64Slow(Packed* out, uint64_t bits) { *out = Pack(SOf(LoadF64(bits))); }
TALVO_X87_SLOW void FromIntSlow(Packed* out, int64_t v) { *out = Pack(SResult{SOfV(FromInt(v)), 0, 0}); }
TALVO_X87_SLOW void ConstSlow(Packed* out, uint32_t rcw, Const c) {
  *out = Pack(SResult{SOfV(ConstValue(rcw, c)), 0, 0});
}

// Stores: kind 32 and 64 (FST m32, m64), 16, 17, 18 (FIST of 16, 32, 64 bits).
TALVO_X87_SLOW void StoreSlow(StoreResult* out, uint32_t rcw, TALVO_X87_S_PARAMS(a), int kind) {
  const V v = VOf(TALVO_X87_S(a));
  switch (kind) {
    case 32: *out = StoreF32(rcw, v); break;
    case 64: *out = StoreF64(rcw, v); break;
    case 16: *out = StoreI16(rcw, v); break;
    case 17: *out = StoreI32(rcw, v); break;
    default: *out = StoreI64(rcw, v); break;
  }
}

// Compares: kind 0 and 1 (FCOM and FUCOM of two slots), 32 and 64 (of a
// float's bits).
TALVO_X87_SLOW void CompareSlow(uint32_t* out, TALVO_X87_S_PARAMS(a), TALVO_X87_S_PARAMS(b), uint64_t bits, int kind) {
  const V va = VOf(TALVO_X87_S(a));
  switch (kind) {
    case 32: *out = CompareF32(va, uint32_t(bits)); break;
    case 64: *out = CompareF64(va, bits); break;
    default: *out = Compare(va, VOf(TALVO_X87_S(b)), kind != 0); break;
  }
}

}  // namespace detail

// The fronts on slots: the names and meaning of the V ones above.
#define TALVO_X87_RCW_OP(op) (rcw | uint32_t(op) << 16)
// A slot helper's result, through a local of the caller's.
#define TALVO_X87_SLOT(f, ...)          \
  do {                                  \
    detail::Packed p_;                  \
    detail::f(&p_, __VA_ARGS__);        \
    return detail::Unpack(p_);          \
  } while (0)
#define TALVO_X87_SLOT_V(f, ...)        \
  do {                                  \
    detail::Packed p_;                  \
    detail::f(&p_, __VA_ARGS__);        \
    return detail::Unpack(p_).v;        \
  } while (0)
// The result is built anew from the local's fields: returned as it is, the
// local would become the result's own memory, which the inline way then
// writes field by field and the site reads back whole (a store the load
// cannot forward).
#define TALVO_X87_STORE(...)                      \
  do {                                            \
    StoreResult s_;                               \
    detail::StoreSlow(&s_, __VA_ARGS__);          \
    return StoreResult{s_.bits, s_.flags, s_.up}; \
  } while (0)
#define TALVO_X87_COMPARE(...)            \
  do {                                    \
    uint32_t c_;                          \
    detail::CompareSlow(&c_, __VA_ARGS__); \
    return c_;                            \
  } while (0)

TALVO_X87_INLINE SResult ArithFast(uint32_t rcw, Op op, S a, S b, bool flags = true) {
  SResult r;
  if ((a.m & b.m & detail::NearExact(rcw)) && detail::ArithNearD(op, a, b.d, &r, flags)) [[likely]]
    return r;
  TALVO_X87_SLOT(ArithSlow, TALVO_X87_RCW_OP(op), TALVO_X87_S_ARGS(a), TALVO_X87_S_ARGS(b));
}

TALVO_X87_INLINE SResult ArithF32Fast(uint32_t rcw, Op op, S a, uint32_t bits, bool flags = true) {
  double db;
  SResult r;
  if ((a.m & detail::NearExact(rcw)) && OperandF32(bits, &db) && detail::ArithNearD(op, a, db, &r, flags)) [[likely]]
    return r;
  TALVO_X87_SLOT(ArithMemSlow, TALVO_X87_RCW_OP(op), TALVO_X87_S_ARGS(a), bits, 32);
}

TALVO_X87_INLINE SResult ArithF64Fast(uint32_t rcw, Op op, S a, uint64_t bits, bool flags = true) {
  double db;
  SResult r;
  if ((a.m & detail::NearExact(rcw)) && OperandF64(bits, &db) && detail::ArithNearD(op, a, db, &r, flags)) [[likely]]
    return r;
  TALVO_X87_SLOT(ArithMemSlow, TALVO_X87_RCW_OP(op), TALVO_X87_S_ARGS(a), bits, 64);
}

// Every 16-bit and 32-bit integer is a zero or a normal double.
TALVO_X87_INLINE SResult ArithI16(uint32_t rcw, Op op, S a, int16_t v, bool flags = true) {
  SResult r;
  if ((a.m & detail::NearExact(rcw)) && detail::ArithNearD(op, a, double(v), &r, flags)) [[likely]]
    return r;
  TALVO_X87_SLOT(ArithMemSlow, TALVO_X87_RCW_OP(op), TALVO_X87_S_ARGS(a), uint16_t(v), 16);
}

TALVO_X87_INLINE SResult ArithI32(uint32_t rcw, Op op, S a, int32_t v, bool flags = true) {
  SResult r;
  if ((a.m & detail::NearExact(rcw)) && detail::ArithNearD(op, a, double(v), &r, flags)) [[likely]]
    return r;
  TALVO_X87_SLOT(ArithMemSlow, TALVO_X87_RCW_OP(op), TALVO_X87_S_ARGS(a), uint32_t(v), 17);
}

TALVO_X87_INLINE SResult SqrtFast(uint32_t rcw, S a, bool flags = true) {
  double r;
  uint32_t fl = 0;
  bool up = false;
  if ((a.m & detail::NearExact(rcw)) && SqrtD(a.d, &r, &fl, &up, flags)) [[likely]]
    return SResult{S{r, a.m}, uint16_t(fl), uint8_t(up)};
  TALVO_X87_SLOT(SqrtSlow, rcw, TALVO_X87_S_ARGS(a));
}

TALVO_X87_INLINE SResult LoadF32S(uint32_t bits) {
  double d;
  if (OperandF32(bits, &d)) [[likely]]
    return SResult{SOfD(d), 0, 0};
  TALVO_X87_SLOT(LoadF32Slow, bits);
}

TALVO_X87_INLINE SResult LoadF64S(uint64_t bits) {
  double d;
  if (OperandF64(bits, &d)) [[likely]]
    return SResult{SOfD(d), 0, 0};
  TALVO_X87_SLOT(LoadF64Slow, bits);
}

TALVO_X87_INLINE S FromIntS(int16_t v) { return SOfD(double(v)); }
TALVO_X87_INLINE S FromIntS(int32_t v) { return SOfD(double(v)); }
TALVO_X87_INLINE S FromIntS(int64_t v) {
  double d;
  if (OperandI64(v, &d)) [[likely]]
    return SOfD(d);
  TALVO_X87_SLOT_V(FromIntSlow, v);
}

// FLD1 and FLDZ are doubles under every control word; the other constants'
// last bit depends on the rounding control.
TALVO_X87_INLINE S ConstS(uint32_t rcw, Const c) {
  if (c == Const::One) return SOfD(1.0);
  if (c == Const::Zero) return SOfD(0.0);
  TALVO_X87_SLOT_V(ConstSlow, rcw, c);
}

TALVO_X87_INLINE StoreResult StoreF32Fast(uint32_t rcw, const S& a) {
  if ((rcw & 0x0C00u) == 0 && Exact(a)) [[likely]]
    return StoreF32D(rcw, a.d);
  TALVO_X87_STORE(rcw, TALVO_X87_S_ARGS(a), 32);
}

// An exact double stores as it is.
TALVO_X87_INLINE StoreResult StoreF64Fast(uint32_t rcw, const S& a) {
  if (Exact(a)) [[likely]]
    return StoreResult{StoreF64D(a.d), 0, 0};
  TALVO_X87_STORE(rcw, TALVO_X87_S_ARGS(a), 64);
}

TALVO_X87_INLINE StoreResult StoreI16(uint32_t rcw, const S& a) { TALVO_X87_STORE(rcw, TALVO_X87_S_ARGS(a), 16); }
TALVO_X87_INLINE StoreResult StoreI32(uint32_t rcw, const S& a) { TALVO_X87_STORE(rcw, TALVO_X87_S_ARGS(a), 17); }
TALVO_X87_INLINE StoreResult StoreI64(uint32_t rcw, const S& a) { TALVO_X87_STORE(rcw, TALVO_X87_S_ARGS(a), 18); }

TALVO_X87_INLINE uint32_t CompareFast(const S& a, const S& b, bool unordered) {
  if (a.m & b.m & kExact) [[likely]]
    return CompareD(a.d, b.d);
  TALVO_X87_COMPARE(TALVO_X87_S_ARGS(a), TALVO_X87_S_ARGS(b), 0, unordered ? 1 : 0);
}

// FTST: the slot against +0.
TALVO_X87_INLINE uint32_t CompareFast(const S& a, V b, bool unordered) {
  return CompareFast(a, SOfV(b), unordered);
}

TALVO_X87_INLINE uint32_t CompareF32Fast(const S& a, uint32_t bits) {
  double db;
  if (Exact(a) && OperandF32(bits, &db)) [[likely]]
    return CompareD(a.d, db);
  TALVO_X87_COMPARE(TALVO_X87_S_ARGS(a), 0.0, 0, bits, 32);
}

TALVO_X87_INLINE uint32_t CompareF64Fast(const S& a, uint64_t bits) {
  double db;
  if (Exact(a) && CompareOperandF64(bits, &db)) [[likely]]
    return CompareD(a.d, db);
  TALVO_X87_COMPARE(TALVO_X87_S_ARGS(a), 0.0, 0, bits, 64);
}

#undef TALVO_X87_RCW_OP
#undef TALVO_X87_SLOT
#undef TALVO_X87_SLOT_V
#undef TALVO_X87_STORE
#undef TALVO_X87_COMPARE
#undef TALVO_X87_S_ARGS
#undef TALVO_X87_S_PARAMS
#undef TALVO_X87_S
#undef TALVO_X87_SLOW

}  // namespace talvo::x87::run
