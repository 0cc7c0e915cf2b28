// Internals of libtalvo_x87 shared by its State operations, its run value
// operations and the transcendental instructions.
#pragma once

#include <cstdint>

#include "x87/softfloat/softfloat.h"
#include "x87/state.h"
#include "x87/export.h"
#include "x87/x87.h"

namespace talvo::x87 {

// A computed value with its exception flags (status-word positions) and C1.
// Flat, so that it travels in two registers.
struct Rounded {
  uint64_t sig = 0;
  uint16_t se = 0;
  uint16_t flags = 0;
  bool up = false;

  Rounded() = default;
  constexpr Rounded(F80 value, uint16_t f, bool u) : sig(value.sig), se(value.se), flags(f), up(u) {}
  constexpr F80 v() const { return F80{sig, se}; }
  void Set(F80 value) {
    sig = value.sig;
    se = value.se;
  }
};
static_assert(sizeof(Rounded) == 16);

// Bits for a memory destination, with flags and C1.
struct StoreBits {
  uint64_t bits;
  uint16_t flags;
  bool up;
};

// The core's operation, in the order of SoftFloat's add, sub, mul, div.
enum class MathOp : uint8_t { Add = 0, Sub = 1, Mul = 2, Div = 3 };

// Rounding control to SoftFloat rounding mode.
inline constexpr uint8_t kModes[4] = {softfloat_round_near_even, softfloat_round_min,
                                      softfloat_round_max, softfloat_round_minMag};
inline uint8_t SfMode(uint32_t cw) { return kModes[(cw >> 10) & 3]; }
inline unsigned Rc(uint32_t cw) { return (cw >> 10) & 3; }
enum : unsigned { kRcNearest = 0, kRcDown = 1, kRcUp = 2, kRcZero = 3 };
// Significand width and SoftFloat rounding precision of the precision control.
inline int PrecisionBits(uint32_t cw) {
  const unsigned pc = (cw >> 8) & 3;
  return pc == 0 ? 24 : pc == 2 ? 53 : 64;
}
inline uint8_t SfPrecision(uint32_t cw) {
  const unsigned pc = (cw >> 8) & 3;
  return pc == 0 ? 32 : pc == 2 ? 64 : 80;
}

// SoftFloat exception flags to status-word flags.
inline uint16_t MapSfFlags(unsigned f) {
  uint16_t r = 0;
  if (f & softfloat_flag_invalid) r |= kIE;
  if (f & softfloat_flag_infinite) r |= kZE;
  if (f & softfloat_flag_overflow) r |= kOE;
  if (f & softfloat_flag_underflow) r |= kUE;
  if (f & softfloat_flag_inexact) r |= kPE;
  return r;
}

// An operand for SoftFloat: a pseudo-denormal is re-coded with exponent 1.
inline extFloat80_t ToSf(F80 v) {
  extFloat80_t r;
  r.signif = v.sig;
  r.signExp = (Exp(v) == 0 && (v.sig & kJ)) ? uint16_t((v.se & 0x8000) | 1) : v.se;
  return r;
}
inline F80 FromSf(extFloat80_t v) { return F80{v.signif, v.signExp}; }
inline void SfSetup(uint8_t mode, uint8_t precision) {
  softfloat_roundingMode = mode;
  extF80_roundingPrecision = precision;
  softfloat_exceptionFlags = 0;
}

// C1 of an inexact result: whether its magnitude exceeds the exact one. Under
// nearest, redo() recomputes the same operation toward zero with the same
// precision; its value differs exactly when the nearest result was rounded up.
template <class Redo>
inline bool RoundedUp(unsigned rc, bool negative, F80 value, Redo redo) {
  switch (rc) {
    case kRcUp: return !negative;
    case kRcDown: return negative;
    case kRcZero: return false;
    default: {
      const F80 t = redo();
      return t.sig != value.sig || t.se != value.se;
    }
  }
}

// (hi:lo) / d with hi < d: the 64-bit quotient, the remainder in *rem. The
// portable form (Knuth's algorithm D on 32-bit digits, two 64-bit divides)
// serves hosts without a 128-by-64 divide instruction.
inline uint64_t Div128Portable(uint64_t hi, uint64_t lo, uint64_t d, uint64_t* rem) {
  constexpr uint64_t kB = 1ull << 32;
  const int s = __builtin_clzll(d);
  d <<= s;
  const uint64_t d1 = d >> 32, d0 = d & 0xFFFFFFFF;
  const uint64_t n32 = s ? (hi << s) | (lo >> (64 - s)) : hi;
  const uint64_t n10 = lo << s;
  const uint64_t n1 = n10 >> 32, n0 = n10 & 0xFFFFFFFF;
  uint64_t q1 = n32 / d1, rhat = n32 - q1 * d1;
  while (q1 >= kB || q1 * d0 > ((rhat << 32) | n1)) {
    --q1;
    rhat += d1;
    if (rhat >= kB) break;
  }
  const uint64_t n21 = (n32 << 32) + n1 - q1 * d;
  uint64_t q0 = n21 / d1;
  rhat = n21 - q0 * d1;
  while (q0 >= kB || q0 * d0 > ((rhat << 32) | n0)) {
    --q0;
    rhat += d1;
    if (rhat >= kB) break;
  }
  *rem = ((n21 << 32) + n0 - q0 * d) >> s;
  return (q1 << 32) + q0;
}

#if defined(__x86_64__)
// The host's own 128-by-64 divide (x86-64 only).
inline uint64_t Div128Host(uint64_t hi, uint64_t lo, uint64_t d, uint64_t* rem) {
  uint64_t q, r;
  __asm__("divq %4" : "=a"(q), "=d"(r) : "a"(lo), "d"(hi), "rm"(d) : "cc");
  *rem = r;
  return q;
}
#endif

// TALVO_X86_HOST_PATHS (one build switch) lets an x86-64 host use its own
// instructions; with it off every host runs the portable code, as arm64 does.
inline uint64_t Div128(uint64_t hi, uint64_t lo, uint64_t d, uint64_t* rem) {
#if TALVO_X86_HOST_PATHS && defined(__x86_64__)
  return Div128Host(hi, lo, d, rem);
#else
  return Div128Portable(hi, lo, d, rem);
#endif
}

F80 PropagateNaN(F80 x, F80 y);

// Exact widening of memory operands; a signalling NaN is kept as it is.
inline F80 Widen32(uint32_t b) {
  const uint16_t s = (b >> 31) ? 0x8000 : 0;
  const uint32_t e = (b >> 23) & 0xFF;
  const uint64_t m = b & 0x7FFFFF;
  if (e == 255) return {kJ | (m << 40), uint16_t(s | 0x7FFF)};
  if (e != 0) return {kJ | (m << 40), uint16_t(s | (e + 0x3F80))};
  if (m == 0) return {0, s};
  const int n = __builtin_clzll(m);
  return {m << n, uint16_t(s | (0x3FA9 - n))};
}

inline F80 Widen64(uint64_t b) {
  const uint16_t s = (b >> 63) ? 0x8000 : 0;
  const uint32_t e = (b >> 52) & 0x7FF;
  const uint64_t m = b & 0xFFFFFFFFFFFFFull;
  if (e == 2047) return {kJ | (m << 11), uint16_t(s | 0x7FFF)};
  if (e != 0) return {kJ | (m << 11), uint16_t(s | (e + 0x3C00))};
  if (m == 0) return {0, s};
  const int n = __builtin_clzll(m);
  return {m << n, uint16_t(s | (0x3C0C - n))};
}

inline F80 WidenI(int64_t v) {
  if (v == 0) return {0, 0};
  const uint16_t s = v < 0 ? 0x8000 : 0;
  const uint64_t m = v < 0 ? 0 - uint64_t(v) : uint64_t(v);
  const int n = __builtin_clzll(m);
  return {m << n, uint16_t(s | (0x403E - n))};
}

// The same, out of line, for the tests and other libraries; the library
// itself inlines the forms above into its operations.
TALVO_X87_API F80 WidenF32(uint32_t bits);
TALVO_X87_API F80 WidenF64(uint64_t bits);
TALVO_X87_API F80 WidenInt(int64_t v);
inline bool F32IsDenormal(uint32_t b) { return (b & 0x7F800000u) == 0 && (b & 0x7FFFFFu) != 0; }
inline bool F64IsDenormal(uint64_t b) {
  return (b & 0x7FF0000000000000ull) == 0 && (b & 0xFFFFFFFFFFFFFull) != 0;
}

// The arithmetic core.
TALVO_X87_API Rounded Arith(uint32_t cw, MathOp op, F80 x, F80 y, bool mem_denormal);
// The core for an x87::Op with d the destination value and s the other operand.
TALVO_X87_API Rounded ArithOp(uint32_t cw, Op op, F80 d, F80 s, bool mem_denormal);

TALVO_X87_API StoreBits StoreFloat(uint32_t cw, F80 v, bool single);
TALVO_X87_API F80 ConstOf(uint32_t cw, Const c);
StoreBits StoreIntValue(uint32_t cw, F80 v, int64_t lo, int64_t hi);

// Condition-code word (C0 C2 C3) of a compared with b; flags are ORed in.
uint16_t CompareCC(F80 a, F80 b, bool unordered, bool mem_denormal, uint16_t& flags);
Rounded SqrtOf(uint32_t cw, F80 v);

// State helpers shared by the operations.
inline int Phys(const State& s, int i) { return (s.top + i) & 7; }
inline bool IsEmpty(const State& s, int i) { return (s.empty >> Phys(s, i)) & 1; }
// ST(i) in r[], whatever the inline fronts left held as doubles.
inline F80& St(State& s, int i) {
  Sync(s);
  return s.r[Phys(s, i)];
}
inline void SetSt(State& s, int i, F80 v) {
  const int p = Phys(s, i);
  s.r[p] = v;
  s.dvalid &= uint8_t(~(1u << p));
  s.empty &= uint8_t(~(1u << p));
}
// Reads sw alone. A wider read that takes in empty and top as well, which
// the compiler may otherwise choose, stalls on the byte stores that the
// previous operation made to them.
inline uint16_t Sw(const State& s) { return __atomic_load_n(&s.sw, __ATOMIC_RELAXED); }

// Opens every operation that models a waiting instruction.
inline void PendingCheck(State& s) {
  if (Sw(s) & ~s.cw & 0x3F) s.pending = 1;
}
inline void RaiseFlags(State& s, uint16_t flags) {
  s.sw |= flags;
  if (flags & ~s.cw & 0x3F) s.pending = 1;
}
inline void SetC1(State& s, bool up) { s.sw = uint16_t((s.sw & ~kC1) | (up ? kC1 : 0)); }
inline void StackUnderflow(State& s) {
  s.sw = uint16_t((s.sw | kIE | kSF) & ~kC1);
  if (!(s.cw & kIE)) s.pending = 1;
}
inline void StackOverflow(State& s) {
  s.sw |= kIE | kSF | kC1;
  if (!(s.cw & kIE)) s.pending = 1;
}

}  // namespace talvo::x87
