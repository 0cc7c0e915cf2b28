// One guest memory access as generated code performs it; shared by the
// inline accessors of runtime/lifted.h and runtime/contract/lifted_simd.h and by the
// guarded calls of runtime/contract/lifted_guard.cpp, so that all of them keep the
// same ordering.
//
// Guest memory is shared with the game's other threads, which may change it
// at any moment (a flag another thread sets while this one spins on it). x86
// performs every plain mov, so each guest access here is a volatile one: the
// compiler must perform it, once, in program order, and may neither keep a
// guest value in a register across a loop nor sink a store out of one. The
// accesses go through a packed, aliasing type because guest addresses need
// not be aligned and the same bytes are read under different types.
//
// x86 also keeps the order of a thread's accesses as other threads see them,
// but for a later load passing an earlier store: a thread that writes data
// and then a flag is seen to do so in that order. On x86-64 plain accesses
// give that. arm64 reorders plain accesses, so there every load is an
// acquire and every store a release: on a naturally aligned address LDAPR
// (LDAR from a compiler that does not use RCpc loads) and STLR; on any
// other, the plain access with the barrier that gives the same order (DMB
// ISHLD after a load, DMB ISH before a store). Acquire and release order
// what x86 orders; LDAPR also leaves a store followed by a load free, as
// x86 does, where LDAR keeps that order too.
#pragma once

#include <cstddef>
#include <cstdint>

namespace talvo::lift::detail {

template <typename T>
struct __attribute__((packed, may_alias)) GuestCell {
  T v;
};

template <typename T>
inline constexpr bool kScalarAccess = sizeof(T) == 1 || sizeof(T) == 2 || sizeof(T) == 4 || sizeof(T) == 8;

template <size_t N>
struct UInt;
template <>
struct UInt<1> { using T = uint8_t; };
template <>
struct UInt<2> { using T = uint16_t; };
template <>
struct UInt<4> { using T = uint32_t; };
template <>
struct UInt<8> { using T = uint64_t; };

// Forced inline, so that no access stays a call in large generated
// functions.
template <typename T>
inline __attribute__((always_inline)) T LoadGuest(const uint8_t* p) {
#if defined(__aarch64__)
  if constexpr (kScalarAccess<T>) {
    if ((reinterpret_cast<uintptr_t>(p) & (sizeof(T) - 1)) == 0) {
      using U = typename UInt<sizeof(T)>::T;
      const U u = __atomic_load_n(reinterpret_cast<const volatile U*>(p), __ATOMIC_ACQUIRE);
      T v;
      __builtin_memcpy(&v, &u, sizeof v);
      return v;
    }
  }
  const T v = reinterpret_cast<const volatile GuestCell<T>*>(p)->v;
  __atomic_thread_fence(__ATOMIC_ACQUIRE);
  return v;
#else
  return reinterpret_cast<const volatile GuestCell<T>*>(p)->v;
#endif
}

template <typename T>
inline __attribute__((always_inline)) void StoreGuest(uint8_t* p, T value) {
#if defined(__aarch64__)
  if constexpr (kScalarAccess<T>) {
    if ((reinterpret_cast<uintptr_t>(p) & (sizeof(T) - 1)) == 0) {
      using U = typename UInt<sizeof(T)>::T;
      U u;
      __builtin_memcpy(&u, &value, sizeof u);
      __atomic_store_n(reinterpret_cast<volatile U*>(p), u, __ATOMIC_RELEASE);
      return;
    }
  }
  __atomic_thread_fence(__ATOMIC_RELEASE);
#endif
  reinterpret_cast<volatile GuestCell<T>*>(p)->v = value;
}

}  // namespace talvo::lift::detail
