// The x87 helpers of generated code: everything the state API of
// libtalvo_x87 needs, and the helpers of x87 runs. Inside a run the stack
// registers live in locals of type x87::run::V; `Guard` decides at run time
// whether the register-allocated path may run, `DoubleMode` whether its
// native-double path may. The double helpers keep one rule: whatever they
// compute equals, bit for bit, what the 80-bit path computes from the same
// state (registers, memory, exception flags, C0 to C3). A helper that cannot
// keep it returns false and leaves its outputs untouched, and the 80-bit
// path redoes the instruction.
#pragma once

#include <cmath>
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
// the per-instruction path does mark it. The run reads and writes r[]
// itself: registers held as doubles are written back first.
inline bool Guard(State& s, uint32_t need_full, uint32_t need_empty) {
  if (!g_enabled) return false;
  if ((s.cw & 0x3Fu) != 0x3Fu) return false;
  const uint32_t full = Rotl8(need_full, s.top), empty = Rotl8(need_empty, s.top);
  if ((s.empty & full) != 0 || (~uint32_t(s.empty) & empty) != 0) return false;
  Sync(s);
  TALVO_X87_COUNT_PATH(regs);
  return true;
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

}  // namespace talvo::x87::run
