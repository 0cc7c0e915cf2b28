// The header every generated file includes: the frame macros that move the
// guest registers between the thread's Ctx and the locals of a lifted
// function, the flags type, the guest memory accessors, the integer and flag
// helpers with the x86 rules of the instruction of the same name, the atomic
// helpers of locked instructions, and the runtime entry points that the
// generated text calls.
//
// Generated files put `using namespace ::talvo::lift;` inside talvo::gen and
// call the helpers unqualified, so nothing in namespace talvo may share a
// name with a helper of talvo::lift, and nothing here may be named like a
// local of the generated text (m0.., t, r, v, a, b, d, lo, hi, G, s).
#pragma once

#if !defined(__clang__)
#error "lifted code needs clang: its tail calls must be guaranteed ([[clang::musttail]])"
#endif

#include <cstdint>
#include <cstring>
#include <type_traits>

#include "runtime/contract/ctx.h"
#include "runtime/contract/entry_points.h"
#include "runtime/contract/export.h"
#include "runtime/contract/guest_access.h"
#include "runtime/contract/lifted_guard.h"
#include "runtime/contract/safe_point.h"

// Every helper below is forced inline. One the inliner leaves out of line (it
// gives up in large functions and on cold paths) receives the address of the
// flags or of register locals, which then live in memory through the whole
// function: every flag of every instruction is stored, none is dead.
#define TALVO_LIFT_INLINE inline __attribute__((always_inline))

namespace talvo {

// The guest's arithmetic flags and direction flag, one bool each.
struct Flags {
  bool cf = false, pf = false, af = false, zf = false, sf = false, of = false, df = false;
};

// EFLAGS image of F: the six arithmetic flags, DF, the always-one bit 1 and
// IF (user-mode code always runs with interrupts enabled).
TALVO_LIFT_INLINE uint32_t PackEFlags(const Flags& f) {
  return uint32_t(f.cf) | 0x2u | uint32_t(f.pf) << 2 | uint32_t(f.af) << 4 | uint32_t(f.zf) << 6 |
         uint32_t(f.sf) << 7 | 0x200u | uint32_t(f.df) << 10 | uint32_t(f.of) << 11;
}

TALVO_LIFT_INLINE void UnpackEFlags(Flags& f, uint32_t v) {
  f.cf = v & 0x1u;
  f.pf = (v >> 2) & 1u;
  f.af = (v >> 4) & 1u;
  f.zf = (v >> 6) & 1u;
  f.sf = (v >> 7) & 1u;
  f.df = (v >> 10) & 1u;
  f.of = (v >> 11) & 1u;
}

}  // namespace talvo

// --- frame macros ---------------------------------------------------------

// First line of every lifted function: the register, flag, memory-base and
// fs-base locals, loaded from the Ctx.
#define LIFT_ENTER                                                                            \
  uint32_t eax = c.eax, ecx = c.ecx, edx = c.edx, ebx = c.ebx, esp = c.esp, ebp = c.ebp,      \
           esi = c.esi, edi = c.edi;                                                          \
  ::talvo::Flags F;                                                                           \
  ::talvo::UnpackEFlags(F, c.eflags);                                                         \
  uint8_t* const B = ::talvo::g_guest_base;                                                   \
  const uint32_t FS = c.fs;

// Stores the locals into the Ctx, which is then the guest state.
#define LIFT_SPILL                                                                            \
  do {                                                                                        \
    c.eax = eax; c.ecx = ecx; c.edx = edx; c.ebx = ebx;                                       \
    c.esp = esp; c.ebp = ebp; c.esi = esi; c.edi = edi;                                       \
    c.eflags = ::talvo::PackEFlags(F);                                                        \
  } while (0)

// Loads the locals back after a call that may have changed the Ctx.
#define LIFT_RELOAD                                                                           \
  do {                                                                                        \
    eax = c.eax; ecx = c.ecx; edx = c.edx; ebx = c.ebx;                                       \
    esp = c.esp; ebp = c.ebp; esi = c.esi; edi = c.edi;                                       \
    ::talvo::UnpackEFlags(F, c.eflags);                                                       \
  } while (0)

// First line inside the try block of a function that holds resume sites:
// its guest accesses go through the runtime's guarded calls.
#define LIFT_GUARD_MEMORY const ::talvo::lift::Guarded B{::talvo::g_guest_base};

// A guaranteed tail call: the callee replaces the caller's host frame, so
// chains of guest tail jumps do not grow the host stack.
#define LIFT_MUSTTAIL [[clang::musttail]]

// A function that holds resume sites has a table of its call sites, and an
// exception rethrown from a fault unwinds through it only at one of them.
// Its body is never inlined into another function (whose own inline guest
// accesses would then fault outside that table), and it calls lifted
// functions through Unseen: a callee the compiler could see into may be
// found to throw nothing (its guest accesses are no calls), and the call
// would then be left out of the table.
#define LIFT_NOINLINE __attribute__((noinline))

namespace talvo::lift {

// The lifted function fn, as a pointer the compiler cannot follow (see
// LIFT_NOINLINE).
template <typename Fn>
TALVO_LIFT_INLINE Fn* Unseen(Fn* fn) {
  __asm__("" : "+r"(fn));
  return fn;
}

// --- guest memory ---------------------------------------------------------
// Every access is volatile and, on arm64, an acquire load or a release
// store, so other guest threads see x86's order (runtime/contract/guest_access.h).

template <typename T>
TALVO_LIFT_INLINE T Rd(const uint8_t* base, uint32_t address) {
  return detail::LoadGuest<T>(base + address);
}

template <typename T>
TALVO_LIFT_INLINE void Wr(uint8_t* base, uint32_t address, T value) {
  detail::StoreGuest<T>(base + address, value);
}

TALVO_LIFT_INLINE x87::F80 RdF80(const uint8_t* base, uint32_t address) {
  x87::F80 v;
  v.sig = detail::LoadGuest<uint64_t>(base + address);
  v.se = detail::LoadGuest<uint16_t>(base + address + 8);
  return v;
}

TALVO_LIFT_INLINE void WrF80(uint8_t* base, uint32_t address, x87::F80 value) {
  detail::StoreGuest<uint64_t>(base + address, value.sig);
  detail::StoreGuest<uint16_t>(base + address + 8, value.se);
}

// --- guest memory of functions that hold resume sites ----------------------
// A function that links a frame into the guest's exception chain (or into
// which a setjmp returns) catches the guest resumes thrown to its frame. A
// guest handler may resume it after a fault in one of its own accesses, but
// a faulting instruction is no call site of the function, and the host
// unwinder would end the run instead of finding its handler. Such functions
// therefore reach guest memory through these calls into the runtime (opaque
// to the compiler, so they may throw): a fault inside one unwinds into the
// function at a call site (runtime/contract/lifted_guard.h). Every other function
// keeps its inline accesses.

template <typename T>
TALVO_LIFT_INLINE T Rd(Guarded base, uint32_t address) {
  static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
  if constexpr (sizeof(T) == 1) return T(GuardedLoad8(base.p + address));
  else if constexpr (sizeof(T) == 2) return T(GuardedLoad16(base.p + address));
  else if constexpr (sizeof(T) == 4) return T(GuardedLoad32(base.p + address));
  else return T(GuardedLoad64(base.p + address));
}

template <typename T>
TALVO_LIFT_INLINE void Wr(Guarded base, uint32_t address, T value) {
  static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
  if constexpr (sizeof(T) == 1) GuardedStore8(base.p + address, uint8_t(value));
  else if constexpr (sizeof(T) == 2) GuardedStore16(base.p + address, uint16_t(value));
  else if constexpr (sizeof(T) == 4) GuardedStore32(base.p + address, uint32_t(value));
  else GuardedStore64(base.p + address, uint64_t(value));
}

TALVO_LIFT_INLINE x87::F80 RdF80(Guarded base, uint32_t address) {
  x87::F80 v;
  v.sig = GuardedLoad64(base.p + address);
  v.se = GuardedLoad16(base.p + address + 8);
  return v;
}

TALVO_LIFT_INLINE void WrF80(Guarded base, uint32_t address, x87::F80 value) {
  GuardedStore64(base.p + address, value.sig);
  GuardedStore16(base.p + address + 8, value.se);
}

// --- sub-registers and widths ---------------------------------------------

TALVO_LIFT_INLINE uint32_t SetLo8(uint32_t reg, uint32_t v) { return (reg & ~0xFFu) | (v & 0xFFu); }
TALVO_LIFT_INLINE uint32_t SetHi8(uint32_t reg, uint32_t v) { return (reg & ~0xFF00u) | (v & 0xFFu) << 8; }
TALVO_LIFT_INLINE uint32_t SetLo16(uint32_t reg, uint32_t v) { return (reg & ~0xFFFFu) | (v & 0xFFFFu); }

namespace detail {

template <int N>
constexpr uint32_t kMask = N == 1 ? 0xFFu : N == 2 ? 0xFFFFu : 0xFFFFFFFFu;
template <int N>
constexpr uint32_t kSign = N == 1 ? 0x80u : N == 2 ? 0x8000u : 0x80000000u;
template <int N>
constexpr int kBits = 8 * N;
template <int N>
using SInt = std::conditional_t<N == 1, int8_t, std::conditional_t<N == 2, int16_t, int32_t>>;

// SF, ZF and PF of a result already cut to its width.
template <int N>
TALVO_LIFT_INLINE void SetSZP(Flags& f, uint32_t r) {
  f.sf = (r & kSign<N>) != 0;
  f.zf = r == 0;
  f.pf = !__builtin_parity(r & 0xFFu);
}

}  // namespace detail

// The low N bytes of v, sign-extended.
template <int N>
TALVO_LIFT_INLINE int32_t Sext(uint32_t v) {
  if constexpr (N == 1) return int8_t(v);
  else if constexpr (N == 2) return int16_t(v);
  else return int32_t(v);
}

// --- arithmetic and logic ---------------------------------------------------

template <int N>
TALVO_LIFT_INLINE uint32_t Add(Flags& f, uint32_t a, uint32_t b) {
  using namespace detail;
  a &= kMask<N>;
  b &= kMask<N>;
  const uint64_t wide = uint64_t(a) + b;
  const uint32_t r = uint32_t(wide) & kMask<N>;
  f.cf = wide > kMask<N>;
  f.af = ((a ^ b ^ r) & 0x10u) != 0;
  f.of = ((a ^ r) & (b ^ r) & kSign<N>) != 0;
  SetSZP<N>(f, r);
  return r;
}

template <int N>
TALVO_LIFT_INLINE uint32_t Adc(Flags& f, uint32_t a, uint32_t b) {
  using namespace detail;
  a &= kMask<N>;
  b &= kMask<N>;
  const uint64_t wide = uint64_t(a) + b + (f.cf ? 1u : 0u);
  const uint32_t r = uint32_t(wide) & kMask<N>;
  f.cf = wide > kMask<N>;
  f.af = ((a ^ b ^ r) & 0x10u) != 0;
  f.of = ((a ^ r) & (b ^ r) & kSign<N>) != 0;
  SetSZP<N>(f, r);
  return r;
}

// cmp is the usual source of a signed condition (jl, jg, ...), which reads
// SF != OF. SF is written as OF xor "the exact difference is negative" (true
// both with and without overflow), so that the compiler cancels the two
// flags in that condition and compares the operands once, as the guest did.
template <int N>
TALVO_LIFT_INLINE uint32_t Sub(Flags& f, uint32_t a, uint32_t b) {
  using namespace detail;
  using S = SInt<N>;
  a &= kMask<N>;
  b &= kMask<N>;
  S diff;
  const bool overflow = __builtin_sub_overflow(S(a), S(b), &diff);
  const uint32_t r = uint32_t(diff) & kMask<N>;
  f.cf = a < b;
  f.af = ((a ^ b ^ r) & 0x10u) != 0;
  f.of = overflow;
  f.sf = overflow != (S(a) < S(b));
  f.zf = r == 0;
  f.pf = !__builtin_parity(r & 0xFFu);
  return r;
}

// Sbb carries the high half of a wide compare (cmp lo; sbb hi; jl): SF and
// OF follow Sub's form on the exact signed difference.
template <int N>
TALVO_LIFT_INLINE uint32_t Sbb(Flags& f, uint32_t a, uint32_t b) {
  using namespace detail;
  using S = SInt<N>;
  a &= kMask<N>;
  b &= kMask<N>;
  const uint32_t borrow = f.cf ? 1u : 0u;
  const int64_t exact = int64_t(S(a)) - int64_t(S(b)) - int64_t(borrow);
  const uint32_t r = uint32_t(exact) & kMask<N>;
  const bool overflow = exact != int64_t(S(exact));
  f.cf = uint64_t(a) < uint64_t(b) + borrow;
  f.af = ((a ^ b ^ r) & 0x10u) != 0;
  f.of = overflow;
  f.sf = overflow != (int64_t(S(a)) < int64_t(S(b)) + int64_t(borrow));
  f.zf = r == 0;
  f.pf = !__builtin_parity(r & 0xFFu);
  return r;
}

// and, or, xor, test: CF and OF cleared; AF is undefined and cleared, as the
// processor does.
template <int N>
TALVO_LIFT_INLINE uint32_t Logic(Flags& f, uint32_t v) {
  using namespace detail;
  v &= kMask<N>;
  f.cf = false;
  f.of = false;
  f.af = false;
  SetSZP<N>(f, v);
  return v;
}

template <int N>
TALVO_LIFT_INLINE uint32_t Inc(Flags& f, uint32_t a) {
  using namespace detail;
  using S = SInt<N>;
  S sum;
  const bool overflow = __builtin_add_overflow(S(a), S(1), &sum);
  const uint32_t r = uint32_t(sum) & kMask<N>;
  f.of = overflow;
  f.sf = overflow != (S(a) < S(-1));
  f.zf = r == 0;
  f.pf = !__builtin_parity(r & 0xFFu);
  f.af = (r & 0xFu) == 0;
  return r;
}

// A loop counter's "dec; jg": SF and OF in Sub's form.
template <int N>
TALVO_LIFT_INLINE uint32_t Dec(Flags& f, uint32_t a) {
  using namespace detail;
  using S = SInt<N>;
  a &= kMask<N>;
  S diff;
  const bool overflow = __builtin_sub_overflow(S(a), S(1), &diff);
  const uint32_t r = uint32_t(diff) & kMask<N>;
  f.of = overflow;
  f.sf = overflow != (S(a) < S(1));
  f.zf = r == 0;
  f.pf = !__builtin_parity(r & 0xFFu);
  f.af = (a & 0xFu) == 0;
  return r;
}

template <int N>
TALVO_LIFT_INLINE uint32_t Neg(Flags& f, uint32_t a) {
  using namespace detail;
  a &= kMask<N>;
  const uint32_t r = (0u - a) & kMask<N>;
  f.cf = a != 0;
  f.of = a == kSign<N>;
  f.af = (a & 0xFu) != 0;
  SetSZP<N>(f, r);
  return r;
}

// --- shifts and rotates -----------------------------------------------------
// The count is masked to 5 bits; a masked count of 0 changes nothing. Flags
// the processor leaves undefined (OF beyond a count of 1, AF) follow the
// one-bit rule or stay as they were.

template <int N>
TALVO_LIFT_INLINE uint32_t Shl(Flags& f, uint32_t v, uint32_t count) {
  using namespace detail;
  const uint32_t n = count & 31u;
  if (n == 0) return v & kMask<N>;
  const uint64_t wide = uint64_t(v & kMask<N>) << n;
  const uint32_t r = uint32_t(wide) & kMask<N>;
  f.cf = (wide >> kBits<N>) & 1u;
  f.of = ((r & kSign<N>) != 0) != f.cf;
  SetSZP<N>(f, r);
  return r;
}

template <int N>
TALVO_LIFT_INLINE uint32_t Shr(Flags& f, uint32_t v, uint32_t count) {
  using namespace detail;
  const uint32_t n = count & 31u;
  v &= kMask<N>;
  if (n == 0) return v;
  const uint32_t r = v >> n;
  f.cf = (v >> (n - 1)) & 1u;
  f.of = (v & kSign<N>) != 0;
  SetSZP<N>(f, r);
  return r;
}

template <int N>
TALVO_LIFT_INLINE uint32_t Sar(Flags& f, uint32_t v, uint32_t count) {
  using namespace detail;
  const uint32_t n = count & 31u;
  if (n == 0) return v & kMask<N>;
  const int32_t s = Sext<N>(v);
  const uint32_t r = uint32_t(s >> n) & kMask<N>;
  f.cf = (s >> (n - 1)) & 1;
  f.of = false;
  SetSZP<N>(f, r);
  return r;
}

template <int N>
TALVO_LIFT_INLINE uint32_t Rol(Flags& f, uint32_t v, uint32_t count) {
  using namespace detail;
  v &= kMask<N>;
  const uint32_t n = count & 31u;
  if (n == 0) return v;
  const uint32_t k = n % kBits<N>;
  const uint32_t r = k ? ((v << k) | (v >> (kBits<N> - k))) & kMask<N> : v;
  f.cf = r & 1u;
  f.of = ((r & kSign<N>) != 0) != f.cf;
  return r;
}

template <int N>
TALVO_LIFT_INLINE uint32_t Ror(Flags& f, uint32_t v, uint32_t count) {
  using namespace detail;
  v &= kMask<N>;
  const uint32_t n = count & 31u;
  if (n == 0) return v;
  const uint32_t k = n % kBits<N>;
  const uint32_t r = k ? ((v >> k) | (v << (kBits<N> - k))) & kMask<N> : v;
  f.cf = (r & kSign<N>) != 0;
  f.of = f.cf != ((r & (kSign<N> >> 1)) != 0);
  return r;
}

// Rotations through CF: a (bits + 1)-bit rotation; 8- and 16-bit counts
// are taken modulo 9 and 17 after the mask.
template <int N>
TALVO_LIFT_INLINE uint32_t Rcl(Flags& f, uint32_t v, uint32_t count) {
  using namespace detail;
  v &= kMask<N>;
  const uint32_t k = (count & 31u) % uint32_t(kBits<N> + 1);
  if (k == 0) return v;
  constexpr int W = kBits<N> + 1;
  constexpr uint64_t all = (uint64_t(1) << W) - 1;
  const uint64_t x = uint64_t(f.cf) << kBits<N> | v;
  const uint64_t y = ((x << k) | (x >> (W - k))) & all;
  const uint32_t r = uint32_t(y) & kMask<N>;
  f.cf = (y >> kBits<N>) & 1u;
  f.of = ((r & kSign<N>) != 0) != f.cf;
  return r;
}

template <int N>
TALVO_LIFT_INLINE uint32_t Rcr(Flags& f, uint32_t v, uint32_t count) {
  using namespace detail;
  v &= kMask<N>;
  const uint32_t k = (count & 31u) % uint32_t(kBits<N> + 1);
  if (k == 0) return v;
  constexpr int W = kBits<N> + 1;
  constexpr uint64_t all = (uint64_t(1) << W) - 1;
  const uint64_t x = uint64_t(f.cf) << kBits<N> | v;
  const uint64_t y = ((x >> k) | (x << (W - k))) & all;
  const uint32_t r = uint32_t(y) & kMask<N>;
  f.cf = (y >> kBits<N>) & 1u;
  f.of = ((r & kSign<N>) != 0) != ((r & (kSign<N> >> 1)) != 0);
  return r;
}

// Double-precision shifts (N 2 or 4). A 16-bit count above 16 has an
// undefined result; it is taken from the pattern dst:src:dst.
template <int N>
TALVO_LIFT_INLINE uint32_t Shld(Flags& f, uint32_t dst, uint32_t src, uint32_t count) {
  using namespace detail;
  static_assert(N == 2 || N == 4);
  dst &= kMask<N>;
  src &= kMask<N>;
  const uint32_t n = count & 31u;
  if (n == 0) return dst;
  uint32_t r;
  if constexpr (N == 4) {
    const uint64_t wide = (uint64_t(dst) << 32 | src) << n;
    r = uint32_t(wide >> 32);
    f.cf = (dst >> (32 - n)) & 1u;
  } else {
    const uint64_t wide = (uint64_t(dst) << 32 | uint64_t(src) << 16 | dst) << n;
    r = uint32_t(wide >> 32) & 0xFFFFu;
    f.cf = (wide >> 48) & 1u;
  }
  f.of = ((r ^ dst) & kSign<N>) != 0;
  SetSZP<N>(f, r);
  return r;
}

template <int N>
TALVO_LIFT_INLINE uint32_t Shrd(Flags& f, uint32_t dst, uint32_t src, uint32_t count) {
  using namespace detail;
  static_assert(N == 2 || N == 4);
  dst &= kMask<N>;
  src &= kMask<N>;
  const uint32_t n = count & 31u;
  if (n == 0) return dst;
  uint32_t r;
  if constexpr (N == 4) {
    const uint64_t wide = uint64_t(src) << 32 | dst;
    r = uint32_t(wide >> n);
    f.cf = (dst >> (n - 1)) & 1u;
  } else {
    const uint64_t wide = uint64_t(dst) | uint64_t(src) << 16 | uint64_t(dst) << 32;
    r = uint32_t(wide >> n) & 0xFFFFu;
    f.cf = (wide >> (n - 1)) & 1u;
  }
  f.of = ((r ^ dst) & kSign<N>) != 0;
  SetSZP<N>(f, r);
  return r;
}

// --- multiplication and division ---------------------------------------------

template <int N>
TALVO_LIFT_INLINE uint32_t Imul2(Flags& f, uint32_t a, uint32_t b) {
  using namespace detail;
  const int64_t p = int64_t(Sext<N>(a)) * Sext<N>(b);
  const uint32_t r = uint32_t(p) & kMask<N>;
  f.cf = f.of = p != int64_t(Sext<N>(r));
  SetSZP<N>(f, r);
  return r;
}

// One-operand multiply. a and src are taken by value: for N = 4 the text
// passes eax and edx themselves as lo and hi.
template <int N>
TALVO_LIFT_INLINE void Mul1(Flags& f, uint32_t a, uint32_t src, uint32_t& lo, uint32_t& hi) {
  using namespace detail;
  const uint64_t p = uint64_t(a & kMask<N>) * (src & kMask<N>);
  const uint32_t l = uint32_t(p) & kMask<N>, h = uint32_t(p >> kBits<N>) & kMask<N>;
  f.cf = f.of = h != 0;
  SetSZP<N>(f, l);
  lo = l;
  hi = h;
}

template <int N>
TALVO_LIFT_INLINE void Imul1(Flags& f, uint32_t a, uint32_t src, uint32_t& lo, uint32_t& hi) {
  using namespace detail;
  const int64_t p = int64_t(Sext<N>(a)) * Sext<N>(src);
  const uint32_t l = uint32_t(p) & kMask<N>, h = uint32_t(uint64_t(p) >> kBits<N>) & kMask<N>;
  f.cf = f.of = p != int64_t(Sext<N>(l));
  SetSZP<N>(f, l);
  lo = l;
  hi = h;
}

// hi:lo / divisor: quotient into lo, remainder into hi; false (nothing
// written) on a zero divisor or a quotient that does not fit in N bytes.
template <int N>
TALVO_LIFT_INLINE bool Div(uint32_t& lo, uint32_t& hi, uint32_t divisor) {
  using namespace detail;
  const uint64_t d = divisor & kMask<N>;
  if (d == 0) return false;
  const uint64_t n = uint64_t(hi & kMask<N>) << kBits<N> | (lo & kMask<N>);
  const uint64_t q = n / d;
  if (q > kMask<N>) return false;
  lo = uint32_t(q);
  hi = uint32_t(n % d);
  return true;
}

template <int N>
TALVO_LIFT_INLINE bool Idiv(uint32_t& lo, uint32_t& hi, uint32_t divisor) {
  using namespace detail;
  const int64_t d = Sext<N>(divisor);
  if (d == 0) return false;
  const uint64_t raw = uint64_t(hi & kMask<N>) << kBits<N> | (lo & kMask<N>);
  int64_t n;
  if constexpr (N == 4) {
    n = int64_t(raw);
    if (n == INT64_MIN && d == -1) return false;
  } else {
    constexpr int shift = 64 - 2 * kBits<N>;
    n = int64_t(raw << shift) >> shift;
  }
  const int64_t q = n / d;
  constexpr int64_t lo_limit = -(int64_t(1) << (kBits<N> - 1));
  constexpr int64_t hi_limit = (int64_t(1) << (kBits<N> - 1)) - 1;
  if (q < lo_limit || q > hi_limit) return false;
  lo = uint32_t(q) & kMask<N>;
  hi = uint32_t(n % d) & kMask<N>;
  return true;
}

// --- bit scans --------------------------------------------------------------

template <int N>
TALVO_LIFT_INLINE uint32_t Bsf(Flags& f, uint32_t dst, uint32_t src) {
  src &= detail::kMask<N>;
  f.zf = src == 0;
  return src ? uint32_t(__builtin_ctz(src)) : dst;
}

template <int N>
TALVO_LIFT_INLINE uint32_t Bsr(Flags& f, uint32_t dst, uint32_t src) {
  src &= detail::kMask<N>;
  f.zf = src == 0;
  return src ? uint32_t(31 - __builtin_clz(src)) : dst;
}

// --- flag images --------------------------------------------------------------

// AH image of lahf: SF ZF 0 AF 0 PF 1 CF.
TALVO_LIFT_INLINE uint32_t Lahf(const Flags& f) {
  return uint32_t(f.sf) << 7 | uint32_t(f.zf) << 6 | uint32_t(f.af) << 4 | uint32_t(f.pf) << 2 |
         0x2u | uint32_t(f.cf);
}

TALVO_LIFT_INLINE void Sahf(Flags& f, uint32_t ah) {
  f.sf = (ah >> 7) & 1u;
  f.zf = (ah >> 6) & 1u;
  f.af = (ah >> 4) & 1u;
  f.pf = (ah >> 2) & 1u;
  f.cf = ah & 1u;
}

// --- locked operations --------------------------------------------------------
// Locked instructions (and xchg with memory) may use any address on x86. The
// host's atomic instructions need natural alignment (arm64 faults without
// it) and a C++ atomic on a misaligned object is undefined, so every locked
// access goes through LockedLoad, LockedCas and LockedXchg:
//  - a naturally aligned operand: the host's atomic on the operand itself;
//  - otherwise on x86-64: the processor's own locked instruction, which is
//    atomic at any address;
//  - otherwise, when the operand lies within one aligned 16-byte block:
//    compare-and-exchange of the block (or of its aligned 8-byte half) with
//    the operand's bytes spliced in, atomic against every access to it;
//  - otherwise (an operand across a 16-byte boundary, which no atomic
//    instruction of arm64 can reach): under a striped lock chosen by the
//    16-byte block where the operand ends. Every operand of at most 8 bytes
//    that crosses the same boundary ends in the same block, so all locked
//    operations that can overlap one of these take the same lock, and are
//    atomic with respect to each other. An aligned or in-block locked access
//    to the same bytes at the same time does not take it: that needs one
//    variable accessed by locked instructions at two different addresses or
//    sizes, which compilers do not emit, and locking there would tax every
//    locked instruction of every game.
// The plain accesses of the other tiers are sequentially consistent atomics,
// which order as x86's locked instructions do.

namespace detail {

// The striped locks of operands across a 16-byte boundary.
TALVO_RUNTIME_API bool CasAcross(uint8_t* p, const void* expected, const void* desired, void* seen, size_t n);

template <typename T>
TALVO_LIFT_INLINE bool Aligned(const uint8_t* p) {
  return (reinterpret_cast<uintptr_t>(p) & (sizeof(T) - 1)) == 0;
}

template <typename W, typename T>
inline bool CasSplice(uint8_t* p, T& expected, T desired) {
  const uintptr_t at = reinterpret_cast<uintptr_t>(p);
  W* w = reinterpret_cast<W*>(at & ~uintptr_t(sizeof(W) - 1));
  const unsigned shift = unsigned(at & (sizeof(W) - 1)) * 8;
  const W mask = ((W(1) << (sizeof(T) * 8 - 1) << 1) - 1) << shift;
  using U = typename UInt<sizeof(T)>::T;
  U e, d;
  __builtin_memcpy(&e, &expected, sizeof e);
  __builtin_memcpy(&d, &desired, sizeof d);
  W old = __atomic_load_n(w, __ATOMIC_SEQ_CST);
  for (;;) {
    const U seen = U(old >> shift);
    if (seen != e) {
      __builtin_memcpy(&expected, &seen, sizeof seen);
      return false;
    }
    const W next = (old & ~mask) | (W(d) << shift);
    if (__atomic_compare_exchange_n(w, &old, next, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST)) return true;
  }
}

}  // namespace detail

// The operand's value, for a read-modify-write loop that LockedCas closes.
template <typename T>
TALVO_LIFT_INLINE T LockedLoad(uint8_t* base, uint32_t address) {
  uint8_t* p = base + address;
  if (detail::Aligned<T>(p)) return __atomic_load_n(reinterpret_cast<T*>(p), __ATOMIC_SEQ_CST);
  return reinterpret_cast<const volatile detail::GuestCell<T>*>(p)->v;
}

// Compare-and-exchange: stores desired and returns true when the operand
// holds expected; otherwise loads the operand into expected.
template <typename T>
TALVO_LIFT_INLINE bool LockedCas(uint8_t* base, uint32_t address, T& expected, T desired) {
  uint8_t* p = base + address;
  if (detail::Aligned<T>(p))
    return __atomic_compare_exchange_n(reinterpret_cast<T*>(p), &expected, desired, false, __ATOMIC_SEQ_CST,
                                       __ATOMIC_SEQ_CST);
#if defined(__x86_64__)
  if constexpr (sizeof(T) == 8) {
    uint32_t lo = uint32_t(expected), hi = uint32_t(expected >> 32);
    bool ok;
    __asm__ volatile("lock cmpxchg8b %[m]"
                     : [m] "+m"(*reinterpret_cast<detail::GuestCell<T>*>(p)), "+a"(lo), "+d"(hi), "=@ccz"(ok)
                     : "b"(uint32_t(desired)), "c"(uint32_t(desired >> 32))
                     : "memory");
    expected = T(uint64_t(hi) << 32 | lo);
    return ok;
  } else {
    T seen = expected;
    bool ok;
    __asm__ volatile("lock cmpxchg %[d], %[m]"
                     : [m] "+m"(*reinterpret_cast<detail::GuestCell<T>*>(p)), "+a"(seen), "=@ccz"(ok)
                     : [d] "r"(desired)
                     : "memory");
    expected = seen;
    return ok;
  }
#else
  const uintptr_t at = reinterpret_cast<uintptr_t>(p);
  if ((at & 7) + sizeof(T) <= 8) return detail::CasSplice<uint64_t>(p, expected, desired);
  if ((at & 15) + sizeof(T) <= 16) return detail::CasSplice<unsigned __int128>(p, expected, desired);
  T seen;
  const bool ok = detail::CasAcross(p, &expected, &desired, &seen, sizeof(T));
  expected = seen;
  return ok;
#endif
}

template <typename T>
TALVO_LIFT_INLINE T* AtomicPtr(Guarded base, uint32_t address) {
  GuardedTouch(base.p + address, sizeof(T));
  return AtomicPtr<T>(base.p, address);
}

// One compare-and-exchange; returns the value found (equal to expected
// exactly when it stored).
template <typename T>
TALVO_LIFT_INLINE T CasSeen(uint8_t* base, uint32_t address, T expected, T desired) {
  LockedCas<T>(base, address, expected, desired);
  return expected;
}

// Exchange; returns the old value.
template <typename T>
TALVO_LIFT_INLINE T LockedXchg(uint8_t* base, uint32_t address, T value) {
  uint8_t* p = base + address;
  if (detail::Aligned<T>(p)) return __atomic_exchange_n(reinterpret_cast<T*>(p), value, __ATOMIC_SEQ_CST);
  T old = LockedLoad<T>(base, address);
  while (!LockedCas<T>(base, address, old, value)) {
  }
  return old;
}

TALVO_LIFT_INLINE void Cmpxchg8b(Flags& f, uint8_t* base, uint32_t address, uint32_t& eax_, uint32_t& edx_, uint32_t ebx_,
                      uint32_t ecx_) {
  uint64_t expected = uint64_t(edx_) << 32 | eax_;
  const uint64_t desired = uint64_t(ecx_) << 32 | ebx_;
  if (LockedCas<uint64_t>(base, address, expected, desired)) {
    f.zf = true;
  } else {
    f.zf = false;
    eax_ = uint32_t(expected);
    edx_ = uint32_t(expected >> 32);
  }
}

}  // namespace talvo::lift

// Helpers added by the integer, control and string emitters.
#include "runtime/contract/lifted_int.h"
#include "runtime/contract/lifted_simd.h"
#include "runtime/contract/lifted_x87.h"
