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

#include "x87/run.h"
#include "x87/state.h"
#include "x87/trans.h"
#include "x87/x87.h"

// The fronts below and those of x87/sse.h rest on exact error terms and on
// IEEE results for every operand; a fast-math build would reassociate the
// terms away or assume no NaN, and change results without a sign.
#if defined(__FAST_MATH__) || (defined(__FINITE_MATH_ONLY__) && __FINITE_MATH_ONLY__)
#error "lifted floating-point code cannot be built with fast math (-ffast-math, -ffinite-math-only)"
#endif

// FSTP ST(0), the usual way to drop the top of the stack, is written in a
// run as a slot assigned to itself.
#pragma clang diagnostic ignored "-Wself-assign"
#pragma clang diagnostic ignored "-Wself-assign-overloaded"

// The double helpers are written into every run, with the operation a
// constant: inlined, each folds to its own few instructions.
#define TALVO_X87_INLINE inline __attribute__((always_inline))

namespace talvo::x87::run {

// A test build defines TALVO_X87_PATH_COUNTERS to count which paths of the
// runs were taken, so that a test can tell that each of them ran.
#ifdef TALVO_X87_PATH_COUNTERS
struct PathCounters {
  uint64_t regs = 0;     // Guard let the register-allocated path run
  uint64_t doubles = 0;  // DoubleMode let the native-double path run
};
inline PathCounters g_path_counters;
#define TALVO_X87_COUNT_PATH(field) (++::talvo::x87::run::g_path_counters.field)
#else
#define TALVO_X87_COUNT_PATH(field) ((void)0)
#endif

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
// the per-instruction path does mark it.
inline bool Guard(const State& s, uint32_t need_full, uint32_t need_empty) {
  if (!g_enabled) return false;
  if ((s.cw & 0x3Fu) != 0x3Fu) return false;
  const uint32_t full = Rotl8(need_full, s.top), empty = Rotl8(need_empty, s.top);
  if ((s.empty & full) != 0 || (~uint32_t(s.empty) & empty) != 0) return false;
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
// Values enter the double path only as zeros or normal doubles, and every
// operation checks that its result is again one. Under a 53-bit precision
// control with rounding to nearest, the 80-bit operation on such operands
// rounds its exact result once to 53 bits; so does the double operation as
// long as that result stays inside the double's normal range, where both
// formats agree. Exception flags and C1 come from the exact error of the
// double operation.

// Native doubles only under precision control 53 bits, rounding to nearest
// and every exception masked (ArithD and SqrtD are not given the control word).
inline bool DoubleMode(uint32_t rcw) {
  if (!g_doubles || (rcw & 0x0F3Fu) != 0x023Fu) return false;
  TALVO_X87_COUNT_PATH(doubles);
  return true;
}

namespace detail {

inline uint64_t Bits(double d) {
  uint64_t b;
  std::memcpy(&b, &d, 8);
  return b;
}

inline double FromBits(uint64_t b) {
  double d;
  std::memcpy(&d, &b, 8);
  return d;
}

// Zero, or a finite double with at least the smallest normal magnitude.
TALVO_X87_INLINE bool ZeroOrNormal(double d) {
  const uint32_t e = uint32_t(Bits(d) >> 52) & 0x7FFu;
  return (e != 0x7FFu) & ((e != 0) | ((Bits(d) << 1) == 0));
}

// The exact error a*b - p of the rounded product p, for tame a, b and p;
// with a fused multiply-add it is one instruction.
TALVO_X87_INLINE double MulErr(double a, double b, double p) {
  // Exact-error arithmetic: never contracted into fused operations (which
  // compilers do by default where the target has them).
#pragma float_control(precise, on)
#pragma clang fp contract(off)
#if defined(__FMA__) || defined(__aarch64__)
  return __builtin_fma(a, b, -p);
#else
  constexpr double kSplit = 134217729.0;  // 2^27 + 1
  double t = kSplit * a;
  const double ah = t - (t - a), al = a - ah;
  t = kSplit * b;
  const double bh = t - (t - b), bl = b - bh;
  return (((ah * bh - p) + ah * bl) + al * bh) + al * bl;
#endif
}

// Zero, or a magnitude in [2^-900, 2^995): every partial value of the exact
// error terms below is then a normal double (none is lost to a host that
// flushes denormals to zero) and Dekker's split cannot overflow.
TALVO_X87_INLINE bool Tame(double x) {
  const uint64_t b = Bits(x);
  const uint32_t e = uint32_t(b >> 52) & 0x7FFu;  // 2^-900 is 123, 2^995 is 2018
  return (e - 123u < 2018u - 123u) | ((b << 1) == 0);
}

// Stores a result with its exception flags and C1: inexact when the exact
// error err (exact = r + err) is not zero, rounded up when the error points
// toward zero from r.
TALVO_X87_INLINE void Deliver(double r, double err, double* out, uint32_t* rfl, bool* rc1) {
  *out = r;
  const bool inexact = err != 0;
  *rfl |= uint32_t(inexact) << 5;
  *rc1 = inexact & (std::signbit(err) != std::signbit(r));
}

}  // namespace detail

// d = v when v is a zero or a value with a normal double's exponent and no
// significand bit below the double's 53; else false.
TALVO_X87_INLINE bool ToD(V v, double* d) {
  const uint64_t sign = uint64_t(v.se >> 15) << 63;
  const uint32_t e = v.se & 0x7FFFu;
  if (e == 0 && v.sig == 0) {
    *d = detail::FromBits(sign);
    return true;
  }
  // Normal double exponents 1..2046 are 80-bit exponents 0x3C01..0x43FE.
  if (e - 0x3C01u > 0x43FEu - 0x3C01u) return false;
  if (!(v.sig >> 63) || (v.sig & 0x7FFu)) return false;
  *d = detail::FromBits(sign | uint64_t(e - 0x3C00u) << 52 | ((v.sig >> 11) & 0xFFFFFFFFFFFFFull));
  return true;
}

namespace detail {

// FromD of an infinity, a NaN or a denormal (normalised to the x87's wider
// exponent range).
inline V FromDRare(uint64_t b) {
  const uint16_t sign = uint16_t((b >> 63) << 15);
  const uint64_t m = b & 0xFFFFFFFFFFFFFull;
  if ((uint32_t(b >> 52) & 0x7FFu) == 0x7FFu) return V{0x8000000000000000ull | m << 11, uint16_t(sign | 0x7FFFu)};
  const int n = __builtin_clzll(m);
  return V{m << n, uint16_t(sign | (0x3C0Cu - uint32_t(n)))};
}

}  // namespace detail

// The V of exactly d (every double, denormals, infinities and NaNs included).
// Zeros and normal doubles, all a double path holds, convert without a
// branch on the value.
TALVO_X87_INLINE V FromD(double d) {
  const uint64_t b = detail::Bits(d);
  const uint32_t e = uint32_t(b >> 52) & 0x7FFu;
  const uint64_t m = b & 0xFFFFFFFFFFFFFull;
  if ((e == 0x7FFu) | ((e == 0) & (m != 0))) [[unlikely]]
    return detail::FromDRare(b);
  const uint64_t normal = uint64_t(e != 0);
  return V{normal << 63 | m << 11, uint16_t((b >> 63) << 15 | ((e + 0x3C00u) & uint32_t(0 - normal)))};
}

namespace detail {

// A finite double of at least twice the smallest normal magnitude: a result
// that rounds to one rounded alike in both formats (below that, the x87's
// wider exponent keeps bits a double's gradual underflow drops), and no
// host flushing denormals to zero produced it.
TALVO_X87_INLINE bool WellInside(double d) { return (uint32_t(Bits(d) >> 52) & 0x7FFu) - 2u < 0x7FDu; }

// a op b without the exception flag and C1, for operands that are zeros or
// normal doubles: the few checks that keep the value the 80-bit one.
TALVO_X87_INLINE bool ArithValueD(Op op, double a, double b, double* out) {
#pragma float_control(precise, on)
#pragma clang fp contract(off)
  if (op == Op::SubR || op == Op::DivR) {
    const double t = a;
    a = b;
    b = t;
  }
  double r;
  switch (op) {
    case Op::Add:
    case Op::Sub:
    case Op::SubR: {
      if (op != Op::Add) b = -b;
      r = a + b;
      // Sums of doubles below the normal range are exact denormals; a zero
      // is exact only when the operands cancel (not a flushed denormal).
      const uint32_t e = uint32_t(Bits(r) >> 52) & 0x7FFu;
      if (!(int(e - 1u < 0x7FEu) | int(a == -b))) return false;
      break;
    }
    case Op::Mul:
      r = a * b;
      if (!(int(WellInside(r)) | int(a == 0) | int(b == 0))) return false;
      break;
    case Op::Div:
    case Op::DivR:
      if (b == 0) return false;
      r = a / b;
      if (!(int(WellInside(r)) | int(a == 0))) return false;
      break;
    default:
      return false;
  }
  *out = r;
  return true;
}

}  // namespace detail

// a op b for the destination value a; false (nothing written) unless the
// result is a zero or a normal double. With flags false (the caller knows
// the inexact flag is already raised and C1 is overwritten before anyone
// reads it) only the value is computed, and *rfl and *rc1 stay as they are.
TALVO_X87_INLINE bool ArithD(Op op, double a, double b, double* out, uint32_t* rfl, bool* rc1,
                             bool flags = true) {
  // Exact-error arithmetic: never contracted into fused operations (which
  // compilers do by default where the target has them).
#pragma float_control(precise, on)
#pragma clang fp contract(off)
  if (!flags) return detail::ArithValueD(op, a, b, out);
  if (op == Op::SubR || op == Op::DivR) {
    const double t = a;
    a = b;
    b = t;
  }
  double r, err;
  switch (op) {
    case Op::Add:
    case Op::Sub:
    case Op::SubR: {
      if (op != Op::Add) b = -b;
      r = a + b;
      if (!(int(detail::Tame(a)) & int(detail::Tame(b)) & int(detail::ZeroOrNormal(r)))) return false;
      // Knuth's two-sum: exact while r is finite.
      const double bb = r - a;
      err = (a - (r - bb)) + (b - bb);
      break;
    }
    case Op::Mul: {
      r = a * b;
      // A zero product is exact only with a zero factor; otherwise it underflowed.
      if (!(int(detail::Tame(a)) & int(detail::Tame(b)) & int(detail::Tame(r)) &
            int((r != 0) | (a == 0) | (b == 0))))
        return false;
      err = detail::MulErr(a, b, r);
      break;
    }
    case Op::Div:
    case Op::DivR: {
      if (b == 0) return false;
      r = a / b;
      if (a == 0) {
        err = 0;
        break;
      }
      if (r == 0 || !detail::Tame(a) || !detail::Tame(b) || !detail::Tame(r)) return false;
      // a = r*b + rem exactly; the exact quotient is r + rem/b.
      const double rem = (a - r * b) - detail::MulErr(r, b, r * b);
      err = rem == 0 ? 0.0 : (std::signbit(rem) != std::signbit(b) ? -1.0 : 1.0);
      break;
    }
    default:
      return false;
  }
  detail::Deliver(r, err, out, rfl, rc1);
  return true;
}

// The square root; flags as for ArithD.
TALVO_X87_INLINE bool SqrtD(double a, double* out, uint32_t* rfl, bool* rc1, bool flags = true) {
  // Exact-error arithmetic: never contracted into fused operations (which
  // compilers do by default where the target has them).
#pragma float_control(precise, on)
#pragma clang fp contract(off)
  if (a == 0) {  // +0 and -0 stay as they are
    *out = a;
    if (flags) *rc1 = false;
    return true;
  }
  if (!flags) {
    // The root of a normal double is a normal double, rounded once.
    if (a < 0) return false;
    *out = std::sqrt(a);
    return true;
  }
  if (a < 0 || !detail::Tame(a)) return false;
  const double r = std::sqrt(a);
  // r*r - a exactly: positive when r is above the exact root.
  const double p = r * r;
  const double over = (p - a) + detail::MulErr(r, r, p);
  detail::Deliver(r, over == 0 ? 0.0 : -over, out, rfl, rc1);
  return true;
}

inline double AbsD(double d) { return std::fabs(d); }

// C0, C2, C3 of the compare; operands in the path are never NaNs.
TALVO_X87_INLINE uint32_t CompareD(double a, double b) {
  return a < b ? 0x100u : a > b ? 0u : 0x4000u;
}

TALVO_X87_INLINE bool OperandF32(uint32_t bits, double* d) {
  const uint32_t e = (bits >> 23) & 0xFFu;
  if (e == 0xFFu || (e == 0 && (bits << 1) != 0)) return false;
  float f;
  std::memcpy(&f, &bits, 4);
  *d = f;
  return true;
}

TALVO_X87_INLINE bool OperandF64(uint64_t bits, double* d) {
  const double v = detail::FromBits(bits);
  if (!detail::ZeroOrNormal(v)) return false;
  *d = v;
  return true;
}

TALVO_X87_INLINE bool CompareOperandF64(uint64_t bits, double* d) { return OperandF64(bits, d); }

TALVO_X87_INLINE bool OperandI64(int64_t v, double* d) {
  const uint64_t mag = v < 0 ? 0 - uint64_t(v) : uint64_t(v);
  if (mag != 0 && 64 - __builtin_clzll(mag) - __builtin_ctzll(mag) > 53) return false;
  *d = double(v);
  return true;
}

// FST m32 from the double path: a normal float result is rounded here, any
// other goes through the library.
TALVO_X87_INLINE StoreResult StoreF32D(uint32_t rcw, double d) {
  const float f = float(d);
  uint32_t bits;
  std::memcpy(&bits, &f, 4);
  const uint32_t e = (bits >> 23) & 0xFFu;
  if (e - 1u >= 254u) return StoreF32(rcw, FromD(d));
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
