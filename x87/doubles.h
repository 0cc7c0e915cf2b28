// The double helpers: x87 arithmetic done with the host's IEEE doubles
// where it gives the 80-bit result bit for bit. Shared by the inline fronts
// of the State operations (x87/x87.h) and by the double path of x87 runs in
// generated code (runtime/contract/lifted_x87.h). Whatever they compute equals, bit
// for bit, what the 80-bit operation computes from the same values
// (value, exception flags, C1); a helper that cannot keep that returns false
// and leaves its outputs untouched, and the caller takes the 80-bit way.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

#include "x87/host_sqrt.h"
#include "x87/run.h"
#include "x87/state.h"

// These helpers, the fronts built on them and those of x87/sse.h rest on
// exact error terms and on IEEE results for every operand; a fast-math build
// would reassociate the terms away or assume no NaN, and change results
// without a sign.
#if defined(__FAST_MATH__) || (defined(__FINITE_MATH_ONLY__) && __FINITE_MATH_ONLY__)
#error "lifted floating-point code cannot be built with fast math (-ffast-math, -ffinite-math-only)"
#endif

// The double helpers are written into every run, with the operation a
// constant: inlined, each folds to its own few instructions.
#define TALVO_X87_INLINE inline __attribute__((always_inline))

namespace talvo::x87::run {

// A test build defines TALVO_X87_PATH_COUNTERS to count which paths of the
// runs and of the State operations' fronts were taken, so that a test can
// tell that each of them ran.
#ifdef TALVO_X87_PATH_COUNTERS
struct PathCounters {
  uint64_t regs = 0;     // Guard let the register-allocated path run
  uint64_t doubles = 0;  // DoubleMode let the native-double path run
  uint64_t fronts = 0;   // a State operation's front did the whole operation inline
};
inline PathCounters g_path_counters;
#define TALVO_X87_COUNT_PATH(field) (++::talvo::x87::run::g_path_counters.field)
#else
#define TALVO_X87_COUNT_PATH(field) ((void)0)
#endif

// --- double arithmetic ----------------------------------------------------------
//
// Values enter the double path only as zeros or normal doubles, and every
// operation checks that its result is again one. Under a 53-bit precision
// control with rounding to nearest, the 80-bit operation on such operands
// rounds its exact result once to 53 bits; so does the double operation as
// long as that result stays inside the double's normal range, where both
// formats agree. Exception flags and C1 come from the exact error of the
// double operation.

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

// The high word of d with the sign shifted out: the exponent field in bits
// 21 to 31, so that a range of exponents is one unsigned compare with a
// 32-bit constant.
TALVO_X87_INLINE uint32_t HighNoSign(double d) { return uint32_t(Bits(d) >> 32) << 1; }

// A finite double with at least the smallest normal magnitude (exponent
// field 1..2046).
TALVO_X87_INLINE bool Normal(double d) { return HighNoSign(d) - (1u << 21) < (0x7FEu << 21); }

// Zero, or a normal double.
TALVO_X87_INLINE bool ZeroOrNormal(double d) { return int(Normal(d)) | int((Bits(d) << 1) == 0); }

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

namespace detail {

// d = v when v is a zero or a value with a double's exponent in [lo, hi]
// (80-bit biased) and no significand bit below the double's 53; else false.
template <uint32_t kLo, uint32_t kHi>
TALVO_X87_INLINE bool ToDIn(V v, double* d) {
  const uint64_t sign = uint64_t(v.se >> 15) << 63;
  const uint32_t e = v.se & 0x7FFFu;
  if (e == 0 && v.sig == 0) {
    *d = FromBits(sign);
    return true;
  }
  if (e - kLo > kHi - kLo) return false;
  if (!(v.sig >> 63) || (v.sig & 0x7FFu)) return false;
  *d = FromBits(sign | uint64_t(e - 0x3C00u) << 52 | ((v.sig >> 11) & 0xFFFFFFFFFFFFFull));
  return true;
}

}  // namespace detail

// d = v when v is a zero or a value with a normal double's exponent and no
// significand bit below the double's 53; else false.
TALVO_X87_INLINE bool ToD(V v, double* d) {
  // Normal double exponents 1..2046 are 80-bit exponents 0x3C01..0x43FE.
  return detail::ToDIn<0x3C01u, 0x43FEu>(v, d);
}

// ToD of a tame value (detail::Tame: double exponents 123..2017).
TALVO_X87_INLINE bool ToTameD(V v, double* d) { return detail::ToDIn<0x3C00u + 123u, 0x3C00u + 2017u>(v, d); }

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
// host flushing denormals to zero produced it (exponent field 2..2046).
TALVO_X87_INLINE bool WellInside(double d) { return HighNoSign(d) - (2u << 21) < (0x7FDu << 21); }

// The operands of op in their written order (the reversed forms, SubR and
// DivR, take the other value first), a subtrahend negated: each of Add, Sub
// and SubR is then a + b.
TALVO_X87_INLINE void InOrder(Op op, double* a, double* b) {
  if (op == Op::SubR || op == Op::DivR) {
    const double t = *a;
    *a = *b;
    *b = t;
  }
  if (op == Op::Sub || op == Op::SubR) *b = -*b;
}

// a op b without the exception flag and C1, for operands that are zeros or
// normal doubles already put in order by InOrder: the few checks that keep
// the value the 80-bit one.
TALVO_X87_INLINE bool ArithValueD(Op op, double a, double b, double* out) {
#pragma float_control(precise, on)
#pragma clang fp contract(off)
  // A result in range is the common case and needs one test; the zero
  // results (exact only from these operands) are looked at past it.
  double r;
  switch (op) {
    case Op::Add:
    case Op::Sub:
    case Op::SubR:
      r = a + b;
      // Sums of doubles below the normal range are exact denormals; a zero
      // is exact only when the operands cancel (not a flushed denormal).
      if (!Normal(r)) [[unlikely]]
        if (!(a == -b)) return false;
      break;
    case Op::Mul:
      r = a * b;
      if (!WellInside(r)) [[unlikely]]
        if (!(int(a == 0) | int(b == 0))) return false;
      break;
    case Op::Div:
    case Op::DivR:
      // A zero divisor gives an infinity or a NaN, never in range.
      r = a / b;
      if (!WellInside(r)) [[unlikely]]
        if (!(int(a == 0) & int(b != 0))) return false;
      break;
    default:
      return false;
  }
  *out = r;
  return true;
}

}  // namespace detail

namespace detail {

// ArithD's computation with flags, for operands already in order
// (InOrder). With kTame the caller has found both tame (Tame) already, as
// one reading them from x87 registers can with the conversion itself.
template <bool kTame>
TALVO_X87_INLINE bool ArithInOrderD(Op op, double a, double b, double* out, uint32_t* rfl, bool* rc1) {
  // Exact-error arithmetic: never contracted into fused operations (which
  // compilers do by default where the target has them).
#pragma float_control(precise, on)
#pragma clang fp contract(off)
  const bool ta = kTame || Tame(a), tb = kTame || Tame(b);
  double r, err;
  switch (op) {
    case Op::Add:
    case Op::Sub:
    case Op::SubR: {
      r = a + b;
      if (!(int(ta) & int(tb) & int(ZeroOrNormal(r)))) return false;
      // Knuth's two-sum: exact while r is finite.
      const double bb = r - a;
      err = (a - (r - bb)) + (b - bb);
      break;
    }
    case Op::Mul: {
      r = a * b;
      // A zero product is exact only with a zero factor; otherwise it underflowed.
      if (!(int(ta) & int(tb) & int(Tame(r)) & int((r != 0) | (a == 0) | (b == 0)))) return false;
      err = MulErr(a, b, r);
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
      if (r == 0 || !ta || !tb || !Tame(r)) return false;
      // a = r*b + rem exactly; the exact quotient is r + rem/b.
      const double rem = (a - r * b) - MulErr(r, b, r * b);
      err = rem == 0 ? 0.0 : (std::signbit(rem) != std::signbit(b) ? -1.0 : 1.0);
      break;
    }
    default:
      return false;
  }
  Deliver(r, err, out, rfl, rc1);
  return true;
}

}  // namespace detail

// a op b for the destination value a; false (nothing written) unless the
// result is a zero or a normal double. With flags false (the caller knows
// the inexact flag is already raised and C1 is overwritten before anyone
// reads it) only the value is computed, and *rfl and *rc1 stay as they are.
TALVO_X87_INLINE bool ArithD(Op op, double a, double b, double* out, uint32_t* rfl, bool* rc1,
                             bool flags = true) {
  detail::InOrder(op, &a, &b);
  if (!flags) return detail::ArithValueD(op, a, b, out);
  return detail::ArithInOrderD<false>(op, a, b, out, rfl, rc1);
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
    *out = ::talvo::x87::HostSqrt(a);
    return true;
  }
  if (a < 0 || !detail::Tame(a)) return false;
  const double r = ::talvo::x87::HostSqrt(a);
  // r*r - a exactly: positive when r is above the exact root.
  const double p = r * r;
  const double over = (p - a) + detail::MulErr(r, r, p);
  detail::Deliver(r, over == 0 ? 0.0 : -over, out, rfl, rc1);
  return true;
}

// A float operand that is a zero or a normal float (exponent field 1..254).
// Normal operands are the common case: one compare with the sign shifted
// out decides them, and the zero test comes past it.
TALVO_X87_INLINE bool OperandF32(uint32_t bits, double* d) {
  const uint32_t x = bits << 1;
  if (!(x - (1u << 24) < (0xFEu << 24))) [[unlikely]]
    if (x != 0) return false;
  float f;
  std::memcpy(&f, &bits, 4);
  *d = f;
  return true;
}

TALVO_X87_INLINE bool OperandF64(uint64_t bits, double* d) {
  const double v = detail::FromBits(bits);
  if (!detail::Normal(v)) [[unlikely]]
    if ((bits << 1) != 0) return false;
  *d = v;
  return true;
}

// OperandF64 of a tame double (every zero or normal float is one already).
TALVO_X87_INLINE bool OperandTameF64(uint64_t bits, double* d) {
  const double v = detail::FromBits(bits);
  if (!detail::Tame(v)) return false;
  *d = v;
  return true;
}

}  // namespace talvo::x87::run
