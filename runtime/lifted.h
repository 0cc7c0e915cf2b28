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

#include "runtime/ctx.h"
#include "runtime/entry_points.h"
#include "runtime/export.h"
#include "runtime/lifted_guard.h"

namespace talvo {

// The guest's arithmetic flags and direction flag, one bool each.
struct Flags {
  bool cf = false, pf = false, af = false, zf = false, sf = false, of = false, df = false;
};

// EFLAGS image of F: the six arithmetic flags, DF, the always-one bit 1 and
// IF (user-mode code always runs with interrupts enabled).
inline uint32_t PackEFlags(const Flags& f) {
  return uint32_t(f.cf) | 0x2u | uint32_t(f.pf) << 2 | uint32_t(f.af) << 4 | uint32_t(f.zf) << 6 |
         uint32_t(f.sf) << 7 | 0x200u | uint32_t(f.df) << 10 | uint32_t(f.of) << 11;
}

inline void UnpackEFlags(Flags& f, uint32_t v) {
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

namespace talvo::lift {

// --- guest memory ---------------------------------------------------------
// Guest memory is shared with the game's other threads, which may change it
// at any moment (a flag another thread sets while this one spins on it). x86
// performs every plain mov, so each guest access here is a volatile one: the
// compiler must perform it, once, in program order, and may neither keep a
// guest value in a register across a loop nor sink a store out of one. The
// accesses go through a packed, aliasing type because guest addresses need
// not be aligned and the same bytes are read under different types.

namespace detail {

template <typename T>
struct __attribute__((packed, may_alias)) GuestCell {
  T v;
};

template <typename T>
inline T LoadGuest(const uint8_t* p) {
  return reinterpret_cast<const volatile GuestCell<T>*>(p)->v;
}

template <typename T>
inline void StoreGuest(uint8_t* p, T value) {
  reinterpret_cast<volatile GuestCell<T>*>(p)->v = value;
}

}  // namespace detail

template <typename T>
inline T Rd(const uint8_t* base, uint32_t address) {
  return detail::LoadGuest<T>(base + address);
}

template <typename T>
inline void Wr(uint8_t* base, uint32_t address, T value) {
  detail::StoreGuest<T>(base + address, value);
}

inline x87::F80 RdF80(const uint8_t* base, uint32_t address) {
  x87::F80 v;
  v.sig = detail::LoadGuest<uint64_t>(base + address);
  v.se = detail::LoadGuest<uint16_t>(base + address + 8);
  return v;
}

inline void WrF80(uint8_t* base, uint32_t address, x87::F80 value) {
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
// function at a call site (runtime/lifted_guard.h). Every other function
// keeps its inline accesses.

template <typename T>
inline T Rd(Guarded base, uint32_t address) {
  static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
  if constexpr (sizeof(T) == 1) return T(GuardedLoad8(base.p + address));
  else if constexpr (sizeof(T) == 2) return T(GuardedLoad16(base.p + address));
  else if constexpr (sizeof(T) == 4) return T(GuardedLoad32(base.p + address));
  else return T(GuardedLoad64(base.p + address));
}

template <typename T>
inline void Wr(Guarded base, uint32_t address, T value) {
  static_assert(sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8);
  if constexpr (sizeof(T) == 1) GuardedStore8(base.p + address, uint8_t(value));
  else if constexpr (sizeof(T) == 2) GuardedStore16(base.p + address, uint16_t(value));
  else if constexpr (sizeof(T) == 4) GuardedStore32(base.p + address, uint32_t(value));
  else GuardedStore64(base.p + address, uint64_t(value));
}

inline x87::F80 RdF80(Guarded base, uint32_t address) {
  x87::F80 v;
  v.sig = GuardedLoad64(base.p + address);
  v.se = GuardedLoad16(base.p + address + 8);
  return v;
}

inline void WrF80(Guarded base, uint32_t address, x87::F80 value) {
  GuardedStore64(base.p + address, value.sig);
  GuardedStore16(base.p + address + 8, value.se);
}

// --- sub-registers and widths ---------------------------------------------

inline uint32_t SetLo8(uint32_t reg, uint32_t v) { return (reg & ~0xFFu) | (v & 0xFFu); }
inline uint32_t SetHi8(uint32_t reg, uint32_t v) { return (reg & ~0xFF00u) | (v & 0xFFu) << 8; }
inline uint32_t SetLo16(uint32_t reg, uint32_t v) { return (reg & ~0xFFFFu) | (v & 0xFFFFu); }

namespace detail {

template <int N>
constexpr uint32_t kMask = N == 1 ? 0xFFu : N == 2 ? 0xFFFFu : 0xFFFFFFFFu;
template <int N>
constexpr uint32_t kSign = N == 1 ? 0x80u : N == 2 ? 0x8000u : 0x80000000u;
template <int N>
constexpr int kBits = 8 * N;

// SF, ZF and PF of a result already cut to its width.
template <int N>
inline void SetSZP(Flags& f, uint32_t r) {
  f.sf = (r & kSign<N>) != 0;
  f.zf = r == 0;
  f.pf = !__builtin_parity(r & 0xFFu);
}

}  // namespace detail

// The low N bytes of v, sign-extended.
template <int N>
inline int32_t Sext(uint32_t v) {
  if constexpr (N == 1) return int8_t(v);
  else if constexpr (N == 2) return int16_t(v);
  else return int32_t(v);
}

// --- arithmetic and logic ---------------------------------------------------

template <int N>
inline uint32_t Add(Flags& f, uint32_t a, uint32_t b) {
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
inline uint32_t Adc(Flags& f, uint32_t a, uint32_t b) {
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

template <int N>
inline uint32_t Sub(Flags& f, uint32_t a, uint32_t b) {
  using namespace detail;
  a &= kMask<N>;
  b &= kMask<N>;
  const uint32_t r = (a - b) & kMask<N>;
  f.cf = a < b;
  f.af = ((a ^ b ^ r) & 0x10u) != 0;
  f.of = ((a ^ b) & (a ^ r) & kSign<N>) != 0;
  SetSZP<N>(f, r);
  return r;
}

template <int N>
inline uint32_t Sbb(Flags& f, uint32_t a, uint32_t b) {
  using namespace detail;
  a &= kMask<N>;
  b &= kMask<N>;
  const uint32_t borrow = f.cf ? 1u : 0u;
  const uint32_t r = (a - b - borrow) & kMask<N>;
  f.cf = uint64_t(a) < uint64_t(b) + borrow;
  f.af = ((a ^ b ^ r) & 0x10u) != 0;
  f.of = ((a ^ b) & (a ^ r) & kSign<N>) != 0;
  SetSZP<N>(f, r);
  return r;
}

// and, or, xor, test: CF and OF cleared; AF is undefined and cleared, as the
// processor does.
template <int N>
inline uint32_t Logic(Flags& f, uint32_t v) {
  using namespace detail;
  v &= kMask<N>;
  f.cf = false;
  f.of = false;
  f.af = false;
  SetSZP<N>(f, v);
  return v;
}

template <int N>
inline uint32_t Inc(Flags& f, uint32_t a) {
  using namespace detail;
  const uint32_t r = (a + 1) & kMask<N>;
  f.of = r == kSign<N>;
  f.af = (r & 0xFu) == 0;
  SetSZP<N>(f, r);
  return r;
}

template <int N>
inline uint32_t Dec(Flags& f, uint32_t a) {
  using namespace detail;
  a &= kMask<N>;
  const uint32_t r = (a - 1) & kMask<N>;
  f.of = a == kSign<N>;
  f.af = (a & 0xFu) == 0;
  SetSZP<N>(f, r);
  return r;
}

template <int N>
inline uint32_t Neg(Flags& f, uint32_t a) {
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
inline uint32_t Shl(Flags& f, uint32_t v, uint32_t count) {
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
inline uint32_t Shr(Flags& f, uint32_t v, uint32_t count) {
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
inline uint32_t Sar(Flags& f, uint32_t v, uint32_t count) {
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
inline uint32_t Rol(Flags& f, uint32_t v, uint32_t count) {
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
inline uint32_t Ror(Flags& f, uint32_t v, uint32_t count) {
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
inline uint32_t Rcl(Flags& f, uint32_t v, uint32_t count) {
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
inline uint32_t Rcr(Flags& f, uint32_t v, uint32_t count) {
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
inline uint32_t Shld(Flags& f, uint32_t dst, uint32_t src, uint32_t count) {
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
inline uint32_t Shrd(Flags& f, uint32_t dst, uint32_t src, uint32_t count) {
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
inline uint32_t Imul2(Flags& f, uint32_t a, uint32_t b) {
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
inline void Mul1(Flags& f, uint32_t a, uint32_t src, uint32_t& lo, uint32_t& hi) {
  using namespace detail;
  const uint64_t p = uint64_t(a & kMask<N>) * (src & kMask<N>);
  const uint32_t l = uint32_t(p) & kMask<N>, h = uint32_t(p >> kBits<N>) & kMask<N>;
  f.cf = f.of = h != 0;
  SetSZP<N>(f, l);
  lo = l;
  hi = h;
}

template <int N>
inline void Imul1(Flags& f, uint32_t a, uint32_t src, uint32_t& lo, uint32_t& hi) {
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
inline bool Div(uint32_t& lo, uint32_t& hi, uint32_t divisor) {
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
inline bool Idiv(uint32_t& lo, uint32_t& hi, uint32_t divisor) {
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
inline uint32_t Bsf(Flags& f, uint32_t dst, uint32_t src) {
  src &= detail::kMask<N>;
  f.zf = src == 0;
  return src ? uint32_t(__builtin_ctz(src)) : dst;
}

template <int N>
inline uint32_t Bsr(Flags& f, uint32_t dst, uint32_t src) {
  src &= detail::kMask<N>;
  f.zf = src == 0;
  return src ? uint32_t(31 - __builtin_clz(src)) : dst;
}

// --- flag images --------------------------------------------------------------

// AH image of lahf: SF ZF 0 AF 0 PF 1 CF.
inline uint32_t Lahf(const Flags& f) {
  return uint32_t(f.sf) << 7 | uint32_t(f.zf) << 6 | uint32_t(f.af) << 4 | uint32_t(f.pf) << 2 |
         0x2u | uint32_t(f.cf);
}

inline void Sahf(Flags& f, uint32_t ah) {
  f.sf = (ah >> 7) & 1u;
  f.zf = (ah >> 6) & 1u;
  f.af = (ah >> 4) & 1u;
  f.pf = (ah >> 2) & 1u;
  f.cf = ah & 1u;
}

// --- atomics ----------------------------------------------------------------

template <typename T>
inline T* AtomicPtr(uint8_t* base, uint32_t address) {
  return reinterpret_cast<T*>(base + address);
}

template <typename T>
inline T* AtomicPtr(Guarded base, uint32_t address) {
  GuardedTouch(base.p + address, sizeof(T));
  return AtomicPtr<T>(base.p, address);
}

// One compare-and-exchange; returns the value found (equal to expected
// exactly when it stored).
template <typename T>
inline T CasSeen(T* p, T expected, T desired) {
  __atomic_compare_exchange_n(p, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  return expected;
}

inline void Cmpxchg8b(Flags& f, uint64_t* p, uint32_t& eax_, uint32_t& edx_, uint32_t ebx_,
                      uint32_t ecx_) {
  uint64_t expected = uint64_t(edx_) << 32 | eax_;
  const uint64_t desired = uint64_t(ecx_) << 32 | ebx_;
  if (__atomic_compare_exchange_n(p, &expected, desired, false, __ATOMIC_SEQ_CST,
                                  __ATOMIC_SEQ_CST)) {
    f.zf = true;
  } else {
    f.zf = false;
    eax_ = uint32_t(expected);
    edx_ = uint32_t(expected >> 32);
  }
}

}  // namespace talvo::lift

// Helpers added by the integer, control and string emitters.
#include "runtime/lifted_int.h"
#include "runtime/lifted_simd.h"
#include "runtime/lifted_x87.h"
