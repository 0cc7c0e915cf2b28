// SSE and SSE2 float operations on XMM registers with MXCSR semantics:
// results and flags as the processor gives them with its exceptions masked.
// Conditions the emulation does not model (a guest-visible trap, DAZ with a
// denormal operand, FTZ with an inexact tiny result) end the run through
// FatalF with a line beginning "sse: ".
#pragma once

#include <cstdint>
#include <cstring>
#include <utility>
#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "cpu/state.h"
#include "x87/host_sqrt.h"
#include "x87/export.h"

TALVO_X87_API_BEGIN

#if defined(__FAST_MATH__) || (defined(__FINITE_MATH_ONLY__) && __FINITE_MATH_ONLY__)
#error "the SSE fronts cannot be built with fast math (-ffast-math, -ffinite-math-only)"
#endif

namespace talvo::sse {

enum Op : uint8_t { kAdd = 0, kSub = 1, kMul = 2, kDiv = 3 };
enum class Cvt : uint8_t { Ss2sd = 0, Sd2ss = 1, Ps2pd = 2, Pd2ps = 3 };

// MXCSR bits.
inline constexpr uint32_t kMxIE = 0x01, kMxDE = 0x02, kMxZE = 0x04, kMxOE = 0x08,
                          kMxUE = 0x10, kMxPE = 0x20, kMxDAZ = 0x40, kMxFTZ = 0x8000;

// A 16-byte operand at a guest address that is not a multiple of 16 (#GP):
// the hook, when set, raises it to the guest's handlers and returns when
// none took it; then the run ends.
[[noreturn]] void Misaligned(Ctx& c, uint32_t address, uint32_t site);
using MisalignedHook = void (*)(Ctx& c, uint32_t address, uint32_t site);
extern MisalignedHook g_misaligned_hook;

// Raises #GP unless the guest address is a multiple of 16. Inline: a call
// in a loop would make the compiler spill every XMM register around it.
[[gnu::always_inline]] inline void CheckAligned(Ctx& c, uint32_t address, uint32_t site) {
  if (address & 15) [[unlikely]]
    Misaligned(c, address, site);
}

// dst = dst op src over `lanes` lanes (single or double); higher lanes kept.
// Arith (below) is an inline front for the common case; ArithFull is the
// whole operation, which Arith calls for everything else.
void ArithFull(Ctx& c, Op op, bool dbl, int lanes, Xmm& dst, const Xmm& src, uint32_t site);
// Compare into all-ones / zero masks by predicate (its low three bits).
// Cmp (below) is an inline front for ordinary operands; CmpFull is the
// whole operation.
void CmpFull(Ctx& c, bool dbl, int lanes, Xmm& dst, const Xmm& src, uint8_t predicate,
             uint32_t site);
// COMIS*/UCOMIS*: 0 greater, 1 less, 2 equal, 3 unordered. Comi (below) is
// an inline front for ordinary operands; ComiFull is the whole operation.
int ComiFull(Ctx& c, bool dbl, bool signalling, const Xmm& a, const Xmm& b, uint32_t site);
// dst = square root of src over `lanes` lanes; higher lanes of dst kept.
// Sqrt (below) is an inline front for the common case; SqrtFull is the
// whole operation.
void SqrtFull(Ctx& c, bool dbl, int lanes, Xmm& dst, const Xmm& src, uint32_t site);
void Min(Ctx& c, bool dbl, int lanes, Xmm& dst, const Xmm& src, uint32_t site);

// Reciprocal and reciprocal square root, correctly rounded; no MXCSR.
uint32_t RcpLane(uint32_t x);
void Rcpss(Xmm& dst, const Xmm& src);
uint32_t RsqrtLane(uint32_t x);
void Rsqrt(Xmm& dst, const Xmm& src);

// CvtFloat and CvtToI32 (below) are inline fronts for the common case;
// these are the whole operations.
void CvtFloatFull(Ctx& c, Cvt kind, Xmm& dst, const Xmm& src, uint32_t site);
int32_t CvtToI32Full(Ctx& c, bool dbl, const Xmm& src, bool truncate, uint32_t site);

void Ldmxcsr(Ctx& c, uint32_t value, uint32_t site);

// Writes vals into lanes first .. first + n - 1 of dst as one 16-byte
// store: a narrower store followed by the whole-register load of the next
// move or operation on the register cannot be forwarded, and the load
// stalls. (The register is rebuilt lane by lane because a vector loaded,
// changed in one lane and stored back is narrowed to a lane store.)
template <class T>
inline void PutLanes(Xmm& dst, int first, int n, const T* vals) {
  typedef T Vec __attribute__((vector_size(16)));
  constexpr int kN = 16 / sizeof(T);
  Vec v;
  for (int i = 0; i < kN; ++i) {
    T keep;
    std::memcpy(&keep, dst.b + i * sizeof(T), sizeof(T));
    v[i] = i >= first && i < first + n ? vals[i - first] : keep;
  }
  std::memcpy(dst.b, &v, 16);
}

// Lanes 0 .. sizeof...(I) - 1 of dst become vals, the others kept, with no
// loop (see ArithPeKnownN).
template <class T, size_t... I>
[[gnu::always_inline]] inline void SetFirstLanes(Xmm& dst, const T* vals, std::index_sequence<I...>) {
  typedef T Vec __attribute__((vector_size(16)));
  Vec v;
  std::memcpy(&v, dst.b, 16);
  ((v[I] = vals[I]), ...);
  std::memcpy(dst.b, &v, 16);
}

// The common case of Arith done inline with the host's own IEEE operation:
// rounding to nearest, FTZ and DAZ clear, every operand and every host
// result a normal number with a biased exponent of at least 2 (so no lane
// is tiny, none overflows, no operand is a denormal or NaN). Then the host
// result is the result, and PE is the only flag there can be. PE needs no
// work when it is already set and masked; otherwise whether a lane is
// inexact comes from an error-free transformation (TwoSum for sums, a fused
// multiply-add for products and quotients, used only where the host has
// one in hardware: kFma). Returns false, having changed nothing, whenever
// the library must decide: another mode, another kind of number, an error
// term that could underflow to zero, or an inexact result with PE unmasked.
namespace fast {

#if defined(__FMA__) || defined(__aarch64__)
inline constexpr bool kHostFma = true;
#else
inline constexpr bool kHostFma = false;
#endif

inline constexpr uint32_t kMxPM = 0x1000, kMxRC = 0x6000;

template <class T>
struct Lane;
template <>
struct Lane<double> {
  using U = uint64_t;
  static constexpr int kMant = 52;
  static constexpr uint32_t kExpMax = 0x7FF, kBias = 1023;
  static U Get(const Xmm& x, int i) { return x.F64(i); }
  static double Fma(double a, double b, double c) { return __builtin_fma(a, b, c); }
  static double Sqrt(double a) { return ::talvo::x87::HostSqrt(a); }
};
template <>
struct Lane<float> {
  using U = uint32_t;
  static constexpr int kMant = 23;
  static constexpr uint32_t kExpMax = 0xFF, kBias = 127;
  static U Get(const Xmm& x, int i) { return x.F32(i); }
  static float Fma(float a, float b, float c) { return __builtin_fmaf(a, b, c); }
  static float Sqrt(float a) {
#if defined(__SSE2__)
    return _mm_cvtss_f32(_mm_sqrt_ss(_mm_set_ss(a)));
#else
    return __builtin_sqrtf(a);
#endif
  }
};

// The host's IEEE operation.
template <class T>
[[gnu::always_inline]] inline T HostOp(Op op, T a, T b) {
#pragma float_control(precise, on)
  switch (op) {
    case kAdd: return a + b;
    case kSub: return a - b;
    case kMul: return a * b;
    default: return a / b;
  }
}

// Whether the bits are a denormal (not zero).
template <class T>
[[gnu::always_inline]] inline bool IsDenormal(typename Lane<T>::U u) {
  using U = typename Lane<T>::U;
  return U((u << 1) - 1) < U((U(1) << (Lane<T>::kMant + 1)) - 1);
}

// Whether the bits are a finite number of biased exponent 2 or more: no
// zero, nothing tiny, no infinity or NaN.
template <class T>
[[gnu::always_inline]] inline bool IsWideNormal(typename Lane<T>::U u) {
  using U = typename Lane<T>::U;
  constexpr int kShift = Lane<T>::kMant + 1;
  return U((u << 1) - (U(2) << kShift)) < (U(Lane<T>::kExpMax - 2) << kShift);
}

// Arith once PE is set and masked, the common state of a running program
// (the first inexact operation sets it): the only flags left to detect are
// IE, DE, ZE, OE and UE, and none can arise when no operand is a denormal
// and the result is a finite number of exponent 2 or more (an infinite,
// NaN, zero or tiny result comes from every operation that raises IE, ZE,
// OE or UE, and from every one with an infinite or NaN operand). So each
// lane is the host's operation and two operand tests and a result test,
// joined into one branch; zero operands need no exclusion here.
//
// The lanes are written out by pack expansion rather than a loop: a loop
// over lanes is unrolled only late in the optimizer, after the last pass
// that moves the XMM locals of the generated code into host registers.
//
// kKnown leaves out operand tests the generated code has no need of (see
// ArithKnown): bit 0 those of dst, bit 1 those of src.
template <class T, unsigned kKnown, size_t... I>
[[gnu::always_inline]] inline bool ArithPeKnownN(Op op, Xmm& dst, const Xmm& src, std::index_sequence<I...>) {
#pragma float_control(precise, on)
#pragma clang fp contract(off)
  using L = Lane<T>;
  using U = typename L::U;
  unsigned bad = 0;
  const auto lane = [&](U ua, U ub) {
    T a, b;
    std::memcpy(&a, &ua, sizeof(T));
    std::memcpy(&b, &ub, sizeof(T));
    const T r = HostOp(op, a, b);
    U ur;
    std::memcpy(&ur, &r, sizeof(T));
    // One branch for all tests and lanes: the tests are bitwise.
    bad |= unsigned(!(kKnown & 1) && IsDenormal<T>(ua)) | unsigned(!(kKnown & 2) && IsDenormal<T>(ub)) |
           unsigned(!IsWideNormal<T>(ur));
    return r;
  };
  const T out[] = {lane(L::Get(dst, I), L::Get(src, I))...};
  if (bad) return false;
  SetFirstLanes<T>(dst, out, std::index_sequence<I...>{});
  return true;
}

template <class T, unsigned kKnown = 0>
[[gnu::always_inline]] inline bool ArithPeKnown(Op op, int lanes, Xmm& dst, const Xmm& src) {
  switch (lanes) {
    case 1: return ArithPeKnownN<T, kKnown>(op, dst, src, std::make_index_sequence<1>{});
    case 2: return ArithPeKnownN<T, kKnown>(op, dst, src, std::make_index_sequence<2>{});
    default: return ArithPeKnownN<T, kKnown>(op, dst, src, std::make_index_sequence<16 / sizeof(T)>{});
  }
}

template <bool kFma, class T>
inline bool Arith(Ctx& c, Op op, int lanes, Xmm& dst, const Xmm& src) {
  // TwoSum and the fused error terms: never reassociated or contracted.
#pragma float_control(precise, on)
#pragma clang fp contract(off)
  using L = Lane<T>;
  using U = typename L::U;
  constexpr int kN = 16 / sizeof(T);
  // The smallest sum of two biased exponents whose product of units in the
  // last place is a multiple of the smallest denormal: an error term that
  // is such a multiple cannot round to zero.
  constexpr uint32_t kMinUlpSum = L::kBias + L::kMant + 1;
  const uint32_t m = c.mxcsr;
  if (m & (kMxRC | kMxFTZ | kMxDAZ)) return false;
  const bool pe_known = (m & (kMxPE | kMxPM)) == (kMxPE | kMxPM);
  if (pe_known) [[likely]]
    return ArithPeKnown<T>(op, lanes, dst, src);
  bool inexact = false;
  // Results stay in registers until every lane has passed; then the whole
  // register is stored at once (see PutLanes).
  T out[kN];
  for (int i = 0; i < lanes && i < kN; ++i) {
    const U ua = L::Get(dst, i), ub = L::Get(src, i);
    const uint32_t ea = uint32_t(ua >> L::kMant) & L::kExpMax;
    const uint32_t eb = uint32_t(ub >> L::kMant) & L::kExpMax;
    // Zero, denormal, infinity or NaN.
    if (ea - 1 >= L::kExpMax - 1 || eb - 1 >= L::kExpMax - 1) return false;
    T a, b;
    std::memcpy(&a, &ua, sizeof(T));
    std::memcpy(&b, &ub, sizeof(T));
    const T r = HostOp(op, a, b);
    U ur;
    std::memcpy(&ur, &r, sizeof(T));
    const uint32_t er = uint32_t(ur >> L::kMant) & L::kExpMax;
    if (er - 2 >= L::kExpMax - 2) return false;  // zero, denormal, tiny, infinity
    out[i] = r;
    if (pe_known || inexact) continue;
    switch (op) {
      case kAdd:
      case kSub: {
        const T y = op == kSub ? -b : b;
        const T v = r - a;
        inexact = ((a - (r - v)) + (y - v)) != 0;  // TwoSum: a + y = r + error
        break;
      }
      case kMul:
        if (!kFma || ea + eb < kMinUlpSum) return false;
        inexact = L::Fma(a, b, -r) != 0;
        break;
      default:
        if (!kFma || er + eb < kMinUlpSum) return false;
        inexact = L::Fma(r, b, -a) != 0;
        break;
    }
  }
  if (inexact) {
    if (!(m & kMxPM)) return false;  // the library ends the run
    c.mxcsr = m | kMxPE;
  }
  PutLanes<T>(dst, 0, lanes < kN ? lanes : kN, out);
  return true;
}

// The common case of Sqrt: rounding to nearest, FTZ and DAZ clear, every
// operand a positive normal number. Its root is normal too (no IE, DE, OE or
// UE), so the host's root is the result and PE the only flag. PE needs no
// work when already set and masked; otherwise a lane is exact iff
// fma(r, r, -a) is zero, trusted only where that error cannot underflow to
// zero and only with a hardware fused multiply-add (kFma). Returns false,
// having changed nothing, whenever the library must decide.
template <bool kFma, class T>
inline bool Sqrt(Ctx& c, int lanes, Xmm& dst, const Xmm& src) {
#pragma float_control(precise, on)
#pragma clang fp contract(off)
  using L = Lane<T>;
  using U = typename L::U;
  constexpr int kN = 16 / sizeof(T);
  constexpr uint32_t kMinUlpSum = L::kBias + L::kMant + 1;
  const uint32_t m = c.mxcsr;
  if (m & (kMxRC | kMxFTZ | kMxDAZ)) return false;
  const bool pe_known = (m & (kMxPE | kMxPM)) == (kMxPE | kMxPM);
  bool inexact = false;
  T out[kN];
  for (int i = 0; i < lanes && i < kN; ++i) {
    const U ua = L::Get(src, i);
    // Negative, zero, denormal, infinity or NaN: the sign bit makes the
    // shifted value exceed the largest normal exponent.
    const U ea = ua >> L::kMant;
    if (ea - 1 >= L::kExpMax - 1) return false;
    T a;
    std::memcpy(&a, &ua, sizeof(T));
    const T r = L::Sqrt(a);
    out[i] = r;
    if (pe_known || inexact) continue;
    if constexpr (!kFma) {
      return false;
    } else {
      U ur;
      std::memcpy(&ur, &r, sizeof(T));
      // r * r - a is a multiple of ulp(r) squared: that must be a multiple
      // of the smallest denormal for a nonzero error to stay nonzero.
      if (2 * uint32_t(ur >> L::kMant) < kMinUlpSum) return false;
      inexact = L::Fma(r, r, -a) != 0;
    }
  }
  if (inexact) {
    if (!(m & kMxPM)) return false;  // the library ends the run
    c.mxcsr = m | kMxPE;
  }
  PutLanes<T>(dst, 0, lanes < kN ? lanes : kN, out);
  return true;
}

// Sqrt once PE is set and masked (see ArithPeKnown): each lane a positive
// normal number, whose root is normal and inexact or exact with no flag
// left to raise.
template <class T, size_t... I>
[[gnu::always_inline]] inline bool SqrtPeKnownN(Xmm& dst, const Xmm& src, std::index_sequence<I...>) {
#pragma float_control(precise, on)
  using L = Lane<T>;
  using U = typename L::U;
  unsigned bad = 0;
  const auto lane = [&](U ua) {
    bad |= unsigned(U((ua >> L::kMant) - 1) >= L::kExpMax - 1);
    T a;
    std::memcpy(&a, &ua, sizeof(T));
    return L::Sqrt(a);
  };
  const T out[] = {lane(L::Get(src, I))...};
  if (bad) return false;
  SetFirstLanes<T>(dst, out, std::index_sequence<I...>{});
  return true;
}

template <class T>
[[gnu::always_inline]] inline bool SqrtPeKnown(int lanes, Xmm& dst, const Xmm& src) {
  switch (lanes) {
    case 1: return SqrtPeKnownN<T>(dst, src, std::make_index_sequence<1>{});
    case 2: return SqrtPeKnownN<T>(dst, src, std::make_index_sequence<2>{});
    default: return SqrtPeKnownN<T>(dst, src, std::make_index_sequence<16 / sizeof(T)>{});
  }
}

// Whether MXCSR is the lean state: rounding to nearest, FTZ and DAZ clear,
// PE set and masked.
[[gnu::always_inline]] inline bool LeanMode(uint32_t m) {
  return (m & (kMxRC | kMxFTZ | kMxDAZ | kMxPE | kMxPM)) == (kMxPE | kMxPM);
}

// Whether the bits are zero or a normal number: no denormal, infinity or
// NaN, so that no compare or conversion of them raises IE or DE.
template <class T>
[[gnu::always_inline]] inline bool IsNormalOrZero(typename Lane<T>::U u) {
  using U = typename Lane<T>::U;
  constexpr int kShift = Lane<T>::kMant + 1;
  return U((u << 1) - (U(1) << kShift)) < (U(Lane<T>::kExpMax - 1) << kShift) || U(u << 1) == 0;
}

// CMP* lanes of ordinary operands (no NaN, no denormal): no flag, and the
// host's comparison is the predicate's. False, having changed nothing,
// when a lane is not ordinary.
template <class T, size_t... I>
[[gnu::always_inline]] inline bool CmpN(Xmm& dst, const Xmm& src, uint8_t predicate, std::index_sequence<I...>) {
#pragma float_control(precise, on)
  using L = Lane<T>;
  using U = typename L::U;
  unsigned bad = 0;
  const auto lane = [&](U ua, U ub) {
    bad |= unsigned(!IsNormalOrZero<T>(ua)) | unsigned(!IsNormalOrZero<T>(ub));
    T a, b;
    std::memcpy(&a, &ua, sizeof(T));
    std::memcpy(&b, &ub, sizeof(T));
    bool v;
    switch (predicate & 7) {
      case 0: v = a == b; break;
      case 1: v = a < b; break;
      case 2: v = a <= b; break;
      case 3: v = false; break;
      case 4: v = a != b; break;
      case 5: v = !(a < b); break;
      case 6: v = !(a <= b); break;
      default: v = true; break;
    }
    return v ? U(~U(0)) : U(0);
  };
  const U out[] = {lane(L::Get(dst, I), L::Get(src, I))...};
  if (bad) return false;
  SetFirstLanes<U>(dst, out, std::index_sequence<I...>{});
  return true;
}

// The double of an ordinary single (exact: no flag in any mode).
[[gnu::always_inline]] inline uint64_t Widen(uint32_t u) {
#pragma float_control(precise, on)
  float f;
  std::memcpy(&f, &u, 4);
  const double d = f;
  uint64_t r;
  std::memcpy(&r, &d, 8);
  return r;
}

// The single of an ordinary double under rounding to nearest, when that
// is zero from zero or a normal number of biased exponent 2 or more (so
// neither tiny nor overflowing, whatever FTZ says); `bad` gets 1
// otherwise, `inexact` 1 when rounding changed the value.
[[gnu::always_inline]] inline uint32_t Narrow(uint64_t u, unsigned& bad, unsigned& inexact) {
#pragma float_control(precise, on)
  double d;
  std::memcpy(&d, &u, 8);
  const float f = static_cast<float>(d);
  uint32_t r;
  std::memcpy(&r, &f, 4);
  const bool zero = uint64_t(u << 1) == 0;
  bad |= unsigned(!IsNormalOrZero<double>(u)) | unsigned(!zero && !IsWideNormal<float>(r));
  inexact |= unsigned(static_cast<double>(f) != d);
  return r;
}

// d (inside the int32 range) as an integer by the rounding control rc (3:
// toward zero), from its exact fraction; `inexact` when that is not zero.
[[gnu::always_inline]] inline int32_t RoundInRange(double d, unsigned rc, bool& inexact) {
#pragma float_control(precise, on)
#pragma clang fp contract(off)
  int32_t v = static_cast<int32_t>(d);          // toward zero
  const double frac = d - static_cast<double>(v);  // exact
  if (frac != 0) {
    const double af = frac < 0 ? -frac : frac;
    bool away;
    switch (rc) {
      case 0: away = af > 0.5 || (af == 0.5 && (v & 1)); break;
      case 1: away = frac < 0; break;
      case 2: away = frac > 0; break;
      default: away = false; break;
    }
    if (away) v += frac < 0 ? -1 : 1;
  }
  inexact = frac != 0;
  return v;
}

// CVT(T)S*2SI of an ordinary value strictly inside the int32 range (so no
// IE): the integer by RC (or truncated), and whether it is inexact. False
// when the library must decide.
[[gnu::always_inline]] inline bool ToI32(bool dbl, const Xmm& src, unsigned rc, int32_t& out, bool& inexact) {
#pragma float_control(precise, on)
#pragma clang fp contract(off)
  double d;
  if (dbl) {
    const uint64_t u = src.F64(0);
    if (!IsNormalOrZero<double>(u)) return false;
    std::memcpy(&d, &u, 8);
  } else {
    const uint32_t u = src.F32(0);
    if (!IsNormalOrZero<float>(u)) return false;
    float f;
    std::memcpy(&f, &u, 4);
    d = f;
  }
  if (!(d > -2147483647.0 && d < 2147483647.0)) return false;
  out = RoundInRange(d, rc, inexact);
  return true;
}

}  // namespace fast

// Flags kept by the host. In a function in which nothing but its calls
// could see MXCSR (the lifter decides), the host's own SSE instructions are
// the guest's, results and flags alike, once the host's MXCSR has the
// guest's control bits with every exception masked. Such a function then
// does its arithmetic and roots as bare host instructions and leaves the
// flags sticky in the host's MXCSR, which it clears on entry and folds into
// c.mxcsr on every way out and around every call of code that could see
// them (HostFlags::Leave, Enter); c.mxcsr_in_host says so meanwhile, for
// the fault handler, which folds the host's flags before guest handlers can
// see c.mxcsr, and for callees that keep them too. Its x87 work and library
// calls set them aside (LibraryMxcsr). Only where the host is an x86-64 SSE
// unit; elsewhere the inline fronts compute the flags themselves.
#if defined(__x86_64__) && defined(__linux__)
inline constexpr bool kHostKeepsFlags = true;
#else
inline constexpr bool kHostKeepsFlags = false;
#endif

// MXCSR's control bits, and the state in which the host keeps the flags:
// every exception masked, rounding to nearest, FTZ and DAZ clear.
inline constexpr uint32_t kMxControl = 0xFFC0, kMxDefault = 0x1F80, kMxFlags = 0x3F;

#if defined(__x86_64__)
[[gnu::always_inline]] inline uint32_t HostMxcsr() {
  uint32_t m;
  __asm__ volatile("stmxcsr %0" : "=m"(m));
  return m;
}
[[gnu::always_inline]] inline void SetHostMxcsr(uint32_t m) { __asm__ volatile("ldmxcsr %0" : : "m"(m)); }
#else
// No MXCSR on this host; never reached, since kHostKeepsFlags is false.
[[gnu::always_inline]] inline uint32_t HostMxcsr() { return kMxDefault; }
[[gnu::always_inline]] inline void SetHostMxcsr(uint32_t) {}
#endif

// The library runs with the host's MXCSR under the default control. While
// the host keeps the guest's flags (c.mxcsr_in_host 1), they are folded
// into c.mxcsr first, and c.mxcsr_in_host is 2 until the host's MXCSR is as
// it was before: nothing the library or x87 work computes on the host
// reaches the guest's flags, and a fault in between finds them in c.mxcsr
// already. (The library reads no host flag; the host's MXCSR is loaded
// only where that work changed it, which an ldmxcsr on each way in and out
// would cost every x87 instruction.)
class LibraryMxcsr {
 public:
  [[gnu::always_inline]] explicit LibraryMxcsr(Ctx& c) : c_(c) {
    if (kHostKeepsFlags && c.mxcsr_in_host == 1) {
      host_ = HostMxcsr();
      c.mxcsr |= host_ & kMxFlags;
      c.mxcsr_in_host = 2;
      if ((host_ & kMxControl) != kMxDefault) [[unlikely]]
        SetHostMxcsr(kMxDefault);
      on_ = true;
    }
  }
  // Left by a guest exception, c.mxcsr_in_host is 0 (see HostFlags).
  [[gnu::always_inline]] ~LibraryMxcsr() {
    if (on_) {
      if (HostMxcsr() != host_) SetHostMxcsr(host_);
      if (c_.mxcsr_in_host == 2) c_.mxcsr_in_host = 1;
    }
  }
  LibraryMxcsr(const LibraryMxcsr&) = delete;
  LibraryMxcsr& operator=(const LibraryMxcsr&) = delete;

 private:
  Ctx& c_;
  bool on_ = false;
  uint32_t host_ = 0;
};

// The library's side of the inline fronts, out of line. Registers go in
// and out as vector values, which the calling convention passes in vector
// registers: the registers the generated code passes are its locals, and a
// local whose address reached a call (a reference, a copy passed on the
// stack, or a function the compiler declined to inline) could no longer
// live in a host register anywhere in the function. The fronts themselves
// are always inlined for the same reason.
namespace slow {

typedef uint64_t Reg __attribute__((vector_size(16)));

[[gnu::always_inline]] inline Reg In(const Xmm& x) {
  Reg r;
  std::memcpy(&r, x.b, 16);
  return r;
}
[[gnu::always_inline]] inline Xmm Out(Reg r) {
  Xmm x;
  std::memcpy(x.b, &r, 16);
  return x;
}

[[gnu::noinline]] inline Reg Arith(Ctx& c, Op op, bool dbl, int lanes, Reg rd, Reg rs, uint32_t site) {
  const LibraryMxcsr host(c);
  Xmm d = Out(rd);
  const Xmm s = Out(rs);
  if (!(dbl ? fast::Arith<fast::kHostFma, double>(c, op, lanes, d, s)
            : fast::Arith<fast::kHostFma, float>(c, op, lanes, d, s)))
    ArithFull(c, op, dbl, lanes, d, s, site);
  return In(d);
}

[[gnu::noinline]] inline Reg Sqrt(Ctx& c, bool dbl, int lanes, Reg rd, Reg rs, uint32_t site) {
  const LibraryMxcsr host(c);
  Xmm d = Out(rd);
  const Xmm s = Out(rs);
  if (!(dbl ? fast::Sqrt<fast::kHostFma, double>(c, lanes, d, s)
            : fast::Sqrt<fast::kHostFma, float>(c, lanes, d, s)))
    SqrtFull(c, dbl, lanes, d, s, site);
  return In(d);
}

[[gnu::noinline]] inline Reg Cmp(Ctx& c, bool dbl, int lanes, Reg rd, Reg rs, uint8_t predicate, uint32_t site) {
  const LibraryMxcsr host(c);
  Xmm d = Out(rd);
  CmpFull(c, dbl, lanes, d, Out(rs), predicate, site);
  return In(d);
}

[[gnu::noinline]] inline int Comi(Ctx& c, bool dbl, bool signalling, Reg a, Reg b, uint32_t site) {
  const LibraryMxcsr host(c);
  return ComiFull(c, dbl, signalling, Out(a), Out(b), site);
}

[[gnu::noinline]] inline Reg CvtFloat(Ctx& c, Cvt kind, Reg rd, Reg rs, uint32_t site) {
  const LibraryMxcsr host(c);
  Xmm d = Out(rd);
  CvtFloatFull(c, kind, d, Out(rs), site);
  return In(d);
}

[[gnu::noinline]] inline int32_t CvtToI32(Ctx& c, bool dbl, Reg s, bool truncate, uint32_t site) {
  const LibraryMxcsr host(c);
  return CvtToI32Full(c, dbl, Out(s), truncate, site);
}

#if defined(__x86_64__)
// The library's side for a function that keeps the flags in the host
// (Kept) while they are off: every register survives the call, so that a
// way taken only with an exception unmasked or another control costs the
// function's loops no register. The result goes through memory: this
// convention gives a vector register back as it was on entry.
__attribute__((noinline, preserve_all)) inline void ArithKept(Ctx& c, Op op, bool dbl, int lanes, Reg rd, Reg rs,
                                                               uint32_t site, Reg* out) {
  *out = Arith(c, op, dbl, lanes, rd, rs, site);
}
__attribute__((noinline, preserve_all)) inline void SqrtKept(Ctx& c, bool dbl, int lanes, Reg rd, Reg rs,
                                                              uint32_t site, Reg* out) {
  *out = Sqrt(c, dbl, lanes, rd, rs, site);
}
#endif

}  // namespace slow

class HostFlags {
 public:
  // Called from a function that keeps them (c.mxcsr_in_host 1), the host
  // holds the guest's control and flags already: this one adds its flags
  // there and leaves the fold to that caller. Unless the control is not
  // the default (an exception handler changed it): then the caller's flags
  // are folded and the host's MXCSR is the default until this one returns,
  // as for the library.
  [[gnu::always_inline]] explicit HostFlags(Ctx& c) : c_(c) {
    if (!kHostKeepsFlags) return;
    kept_ = (c.mxcsr & kMxControl) == kMxDefault;
    prev_ = c.mxcsr_in_host;
    if (c.mxcsr_in_host == 1) {
      if (kept_) [[likely]]
        return;
      const uint32_t m = HostMxcsr();
      c.mxcsr |= m & kMxFlags;
      saved_ = m & kMxControl;
      c.mxcsr_in_host = 0;
      SetHostMxcsr(kMxDefault);
      on_ = true;
    } else if (kept_) {
      saved_ = HostMxcsr();
      SetHostMxcsr(kMxDefault);
      c.mxcsr_in_host = 1;
      on_ = true;
    }
  }
  // Also on the way out by a guest exception: the fault handler has folded
  // the flags then and cleared c.mxcsr_in_host.
  [[gnu::always_inline]] ~HostFlags() {
    if (on_) {
      if (c_.mxcsr_in_host == 1) c_.mxcsr |= HostMxcsr() & kMxFlags;
      c_.mxcsr_in_host = prev_;
      SetHostMxcsr(saved_);
    }
  }
  HostFlags(const HostFlags&) = delete;
  HostFlags& operator=(const HostFlags&) = delete;
  [[gnu::always_inline]] bool On() const { return kHostKeepsFlags && kept_; }

  // Around a call of code that could see MXCSR (the runtime, a function that
  // does not keep the flags so): Leave folds the kept flags into c.mxcsr
  // and gives the host's MXCSR back as it was before the function; Enter,
  // after the call, keeps them in the host again if the guest's MXCSR (which
  // the callee may have changed) allows, and gives On() anew. Only in a
  // function its callers do not call with the flags kept (the lifter sees
  // to it: such a function is not one they may call so).
  [[gnu::always_inline]] void Leave() {
    if (kHostKeepsFlags && c_.mxcsr_in_host == 1) {
      c_.mxcsr |= HostMxcsr() & kMxFlags;
      c_.mxcsr_in_host = 0;
      SetHostMxcsr(on_ && prev_ == 0 ? saved_ : kMxDefault);
    }
  }
  [[gnu::always_inline]] bool Enter() {
    kept_ = kHostKeepsFlags && (c_.mxcsr & kMxControl) == kMxDefault;
    if (kept_) {
      if (!on_) {
        saved_ = HostMxcsr();
        on_ = true;
      }
      SetHostMxcsr(kMxDefault);
      c_.mxcsr_in_host = 1;
    }
    return kept_;
  }

 private:
  Ctx& c_;
  bool on_ = false, kept_ = false;
  uint32_t saved_ = 0, prev_ = 0;
};

// KP of a function that may keep the flags in the host: HostFlags::On().
// Its arithmetic and roots are the host's while it is on; while it is off
// (an exception unmasked, or a control other than the default) they go to
// the library, out of line, as the inline fronts would under such a
// control: the function's loops keep only the host's instructions.
struct Kept {
  bool on;
};

// The two sides of a call in such a function (see HostFlags::Leave).
[[gnu::always_inline]] inline void Leave(HostFlags& hf) { hf.Leave(); }
[[gnu::always_inline]] inline void Enter(HostFlags& hf, Kept& kp) { kp.on = hf.Enter(); }

// Arith and Sqrt as the host's own instructions, which leave their flags
// in the host's MXCSR. Volatile: an operation whose result is not used
// still raises its flags, and none moves past a read of the flags.
#if defined(__x86_64__)
[[gnu::always_inline]] inline void HostArith(Op op, bool dbl, int lanes, Xmm& dst, const Xmm& src) {
  typedef double V __attribute__((vector_size(16)));
  V d, s;
  std::memcpy(&d, dst.b, 16);
  std::memcpy(&s, src.b, 16);
#define TALVO_HOST_SSE(insn) __asm__ volatile(insn " %1, %0" : "+x"(d) : "x"(s))
#define TALVO_HOST_SSE4(suffix)                        \
  switch (op) {                                        \
    case kAdd: TALVO_HOST_SSE("add" suffix); break;    \
    case kSub: TALVO_HOST_SSE("sub" suffix); break;    \
    case kMul: TALVO_HOST_SSE("mul" suffix); break;    \
    default: TALVO_HOST_SSE("div" suffix); break;      \
  }
  if (dbl) {
    if (lanes == 1) TALVO_HOST_SSE4("sd") else TALVO_HOST_SSE4("pd")
  } else {
    if (lanes == 1) TALVO_HOST_SSE4("ss") else TALVO_HOST_SSE4("ps")
  }
  std::memcpy(dst.b, &d, 16);
}

[[gnu::always_inline]] inline void HostSqrt(bool dbl, int lanes, Xmm& dst, const Xmm& src) {
  typedef double V __attribute__((vector_size(16)));
  V d, s;
  std::memcpy(&d, dst.b, 16);
  std::memcpy(&s, src.b, 16);
  if (dbl) {
    if (lanes == 1) TALVO_HOST_SSE("sqrtsd"); else TALVO_HOST_SSE("sqrtpd");
  } else {
    if (lanes == 1) TALVO_HOST_SSE("sqrtss"); else TALVO_HOST_SSE("sqrtps");
  }
#undef TALVO_HOST_SSE4
#undef TALVO_HOST_SSE
  std::memcpy(dst.b, &d, 16);
}
#endif

// The inline fronts.
[[gnu::always_inline]] inline void Sqrt(Ctx& c, bool dbl, int lanes, Xmm& dst, const Xmm& src, uint32_t site,
                                        [[maybe_unused]] bool kept = false) {
#if defined(__x86_64__)
  if (kHostKeepsFlags && kept) [[likely]]
    return HostSqrt(dbl, lanes, dst, src);
#endif
  if (fast::LeanMode(c.mxcsr)) [[likely]] {
    if (dbl ? fast::SqrtPeKnown<double>(lanes, dst, src) : fast::SqrtPeKnown<float>(lanes, dst, src))
      [[likely]] return;
  }
  dst = slow::Out(slow::Sqrt(c, dbl, lanes, slow::In(dst), slow::In(src), site));
}

[[gnu::always_inline]] inline void Sqrt(Ctx& c, bool dbl, int lanes, Xmm& dst, const Xmm& src, uint32_t site,
                                        Kept kept) {
#if defined(__x86_64__)
  if constexpr (kHostKeepsFlags) {
    if (kept.on) [[likely]]
      return HostSqrt(dbl, lanes, dst, src);
    slow::Reg r;
    slow::SqrtKept(c, dbl, lanes, slow::In(dst), slow::In(src), site, &r);
    dst = slow::Out(r);
    return;
  }
#endif
  Sqrt(c, dbl, lanes, dst, src, site);
}

[[gnu::always_inline]] inline void Arith(Ctx& c, Op op, bool dbl, int lanes, Xmm& dst, const Xmm& src,
                                         uint32_t site) {
  if (fast::LeanMode(c.mxcsr)) [[likely]] {
    if (dbl ? fast::ArithPeKnown<double>(op, lanes, dst, src) : fast::ArithPeKnown<float>(op, lanes, dst, src))
      [[likely]] return;
  }
  dst = slow::Out(slow::Arith(c, op, dbl, lanes, slow::In(dst), slow::In(src), site));
}

// Whether any of the first `lanes` lanes of x is a denormal.
inline bool HasDenormalLane(bool dbl, int lanes, const Xmm& x) {
  bool any = false;
  for (int i = 0; i < lanes && i < (dbl ? 2 : 4); ++i)
    any |= dbl ? fast::IsDenormal<double>(x.F64(i)) : fast::IsDenormal<float>(x.F32(i));
  return any;
}

// Arith as the generated code calls it. It knows which registers hold
// results of earlier operations: those hold no denormal, since an inline
// result is a wide normal number, unless the library wrote one, and then
// the library's caller sets `xd`, the function's own flag, for good. While
// `xd` is clear the operand tests of known operands (bits of kKnown as in
// ArithPeKnownN) are left out; they are the larger part of the inline cost.
// `kept`: HostFlags::On() of the function's HostFlags.
template <unsigned kKnown>
[[gnu::always_inline]] inline void ArithKnown(Ctx& c, Op op, bool dbl, int lanes, Xmm& dst, const Xmm& src,
                                              uint32_t site, bool& xd,
                                              [[maybe_unused]] bool kept = false) {
#if defined(__x86_64__)
  if (kHostKeepsFlags && kept) [[likely]]
    return HostArith(op, dbl, lanes, dst, src);
#endif
  if (fast::LeanMode(c.mxcsr)) [[likely]] {
    if (kKnown == 0 || !xd) [[likely]] {
      if (dbl ? fast::ArithPeKnown<double, kKnown>(op, lanes, dst, src)
              : fast::ArithPeKnown<float, kKnown>(op, lanes, dst, src))
        [[likely]] return;
    } else if (dbl ? fast::ArithPeKnown<double>(op, lanes, dst, src)
                   : fast::ArithPeKnown<float>(op, lanes, dst, src)) {
      return;
    }
  }
  dst = slow::Out(slow::Arith(c, op, dbl, lanes, slow::In(dst), slow::In(src), site));
  xd |= HasDenormalLane(dbl, lanes, dst);
}

template <unsigned kKnown>
[[gnu::always_inline]] inline void ArithKnown(Ctx& c, Op op, bool dbl, int lanes, Xmm& dst, const Xmm& src,
                                              uint32_t site, bool& xd, Kept kept) {
#if defined(__x86_64__)
  if constexpr (kHostKeepsFlags) {
    if (kept.on) [[likely]]
      return HostArith(op, dbl, lanes, dst, src);
    slow::Reg r;
    slow::ArithKept(c, op, dbl, lanes, slow::In(dst), slow::In(src), site, &r);
    dst = slow::Out(r);
    return;
  }
#endif
  ArithKnown<kKnown>(c, op, dbl, lanes, dst, src, site, xd);
}

// CMPPS/CMPPD/CMPSS/CMPSD: ordinary lanes inline in every MXCSR state
// (they raise nothing, and DAZ and FTZ touch no ordinary number).
[[gnu::always_inline]] inline void Cmp(Ctx& c, bool dbl, int lanes, Xmm& dst, const Xmm& src, uint8_t predicate,
                                       uint32_t site) {
  bool done;
  switch (lanes) {
    case 1:
      done = dbl ? fast::CmpN<double>(dst, src, predicate, std::make_index_sequence<1>{})
                 : fast::CmpN<float>(dst, src, predicate, std::make_index_sequence<1>{});
      break;
    default:
      done = dbl ? fast::CmpN<double>(dst, src, predicate, std::make_index_sequence<2>{})
                 : fast::CmpN<float>(dst, src, predicate, std::make_index_sequence<4>{});
      break;
  }
  if (!done) [[unlikely]]
    dst = slow::Out(slow::Cmp(c, dbl, lanes, slow::In(dst), slow::In(src), predicate, site));
}

// COMIS*/UCOMIS*: two ordinary lanes compare inline in every MXCSR state.
[[gnu::always_inline]] inline int Comi(Ctx& c, bool dbl, bool signalling, const Xmm& a, const Xmm& b,
                                       uint32_t site) {
#pragma float_control(precise, on)
  if (dbl) {
    const uint64_t ua = a.F64(0), ub = b.F64(0);
    if (fast::IsNormalOrZero<double>(ua) && fast::IsNormalOrZero<double>(ub)) [[likely]] {
      double x, y;
      std::memcpy(&x, &ua, 8);
      std::memcpy(&y, &ub, 8);
      return x > y ? 0 : x < y ? 1 : 2;
    }
  } else {
    const uint32_t ua = a.F32(0), ub = b.F32(0);
    if (fast::IsNormalOrZero<float>(ua) && fast::IsNormalOrZero<float>(ub)) [[likely]] {
      float x, y;
      std::memcpy(&x, &ua, 4);
      std::memcpy(&y, &ub, 4);
      return x > y ? 0 : x < y ? 1 : 2;
    }
  }
  return slow::Comi(c, dbl, signalling, slow::In(a), slow::In(b), site);
}

// CVTSS2SD/CVTPS2PD of ordinary lanes (exact, no flag) in every MXCSR
// state; CVTSD2SS/CVTPD2PS of ordinary lanes under rounding to nearest when
// every result is zero from zero or a wide normal number, with PE as the
// only possible flag.
[[gnu::always_inline]] inline void CvtFloat(Ctx& c, Cvt kind, Xmm& dst, const Xmm& src, uint32_t site) {
  switch (kind) {
    case Cvt::Ss2sd: {
      const uint32_t a = src.F32(0);
      if (fast::IsNormalOrZero<float>(a)) [[likely]] {
        const uint64_t r = fast::Widen(a);
        PutLanes<uint64_t>(dst, 0, 1, &r);
        return;
      }
      break;
    }
    case Cvt::Ps2pd: {
      const uint32_t a = src.F32(0), b = src.F32(1);
      if (fast::IsNormalOrZero<float>(a) && fast::IsNormalOrZero<float>(b)) [[likely]] {
        const uint64_t r[2] = {fast::Widen(a), fast::Widen(b)};
        PutLanes<uint64_t>(dst, 0, 2, r);
        return;
      }
      break;
    }
    case Cvt::Sd2ss:
    case Cvt::Pd2ps: {
      const uint32_t m = c.mxcsr;
      if (m & fast::kMxRC) break;
      unsigned bad = 0, inexact = 0;
      if (kind == Cvt::Sd2ss) {
        const uint32_t r = fast::Narrow(src.F64(0), bad, inexact);
        if (bad || (inexact && !(m & fast::kMxPM))) break;
        PutLanes<uint32_t>(dst, 0, 1, &r);
      } else {
        const uint32_t r[4] = {fast::Narrow(src.F64(0), bad, inexact), fast::Narrow(src.F64(1), bad, inexact), 0, 0};
        if (bad || (inexact && !(m & fast::kMxPM))) break;
        PutLanes<uint32_t>(dst, 0, 4, r);
      }
      if (inexact && !(m & kMxPE)) c.mxcsr = m | kMxPE;
      return;
    }
    default:
      return;  // no other kind changes anything
  }
  dst = slow::Out(slow::CvtFloat(c, kind, slow::In(dst), slow::In(src), site));
}

// CVT(T)S*2SI: ordinary values inside the int32 range inline in every
// MXCSR state, with PE as the only possible flag.
[[gnu::always_inline]] inline int32_t CvtToI32(Ctx& c, bool dbl, const Xmm& src, bool truncate, uint32_t site) {
  const uint32_t m = c.mxcsr;
  int32_t v;
  bool inexact;
  if (fast::ToI32(dbl, src, truncate ? 3 : (m >> 13) & 3, v, inexact) && (!inexact || (m & fast::kMxPM)))
    [[likely]] {
    if (inexact && !(m & kMxPE)) c.mxcsr = m | kMxPE;
    return v;
  }
  return slow::CvtToI32(c, dbl, slow::In(src), truncate, site);
}

// CVTSI2SD: every 32-bit integer is exactly a double; the high lane kept.
inline void Cvtsi2sd(Xmm& dst, int32_t value) {
  const double d = value;
  uint64_t bits;
  std::memcpy(&bits, &d, 8);
  PutLanes<uint64_t>(dst, 0, 1, &bits);
}

}  // namespace talvo::sse
TALVO_X87_API_END
