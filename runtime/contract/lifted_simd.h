// The MMX and SSE half of the generated-code header: the MMX register view of
// the x87 state, the 64-bit packed operations (as `simd` types for the XMM
// half-wise helpers and as `mmx` functions), and the inline XMM moves, lane
// access, logic, integer, shuffle and unpack helpers. Floating-point work
// that depends on MXCSR is libtalvo_x87's (x87/sse.h).
//
// Every helper reads all of its operands before it writes its destination,
// so the generated text may pass the same register as destination and
// source.
#pragma once

#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

#include "runtime/contract/ctx.h"
#include "runtime/contract/guest_access.h"
#include "runtime/contract/lifted_guard.h"
#include "x87/sse.h"
#include "x87/state.h"
#include "x87/x87.h"

namespace talvo::simd {

namespace detail {

// Lane i of a 64-bit value seen as an array of T (lane 0 in the low bits).
template <class T>
inline T Get(uint64_t v, int i) {
  using U = std::make_unsigned_t<T>;
  return static_cast<T>(static_cast<U>(v >> (i * 8 * sizeof(T))));
}

template <class T>
inline uint64_t Put(uint64_t v, int i, T x) {
  using U = std::make_unsigned_t<T>;
  const int shift = i * 8 * static_cast<int>(sizeof(T));
  const uint64_t mask = (sizeof(T) == 8 ? ~0ull : ((1ull << (8 * sizeof(T))) - 1)) << shift;
  return (v & ~mask) | ((static_cast<uint64_t>(static_cast<U>(x)) << shift) & mask);
}

template <class T>
inline constexpr int kLanes = 8 / sizeof(T);

// Saturates a wide value into the range of T.
template <class T>
inline T Saturate(int64_t x) {
  if (x < static_cast<int64_t>(std::numeric_limits<T>::min())) return std::numeric_limits<T>::min();
  if (x > static_cast<int64_t>(std::numeric_limits<T>::max())) return std::numeric_limits<T>::max();
  return static_cast<T>(x);
}

// Lane-wise application of a binary lane function.
template <class T, class F>
inline uint64_t Map2(uint64_t a, uint64_t b, F f) {
  uint64_t r = 0;
  for (int i = 0; i < kLanes<T>; ++i) r = Put<T>(r, i, f(Get<T>(a, i), Get<T>(b, i)));
  return r;
}

// Packs the lanes of a then b, each saturated from S to D.
template <class S, class D>
inline uint64_t Pack(uint64_t a, uint64_t b) {
  uint64_t r = 0;
  constexpr int n = kLanes<S>;
  for (int i = 0; i < n; ++i) r = Put<D>(r, i, Saturate<D>(Get<S>(a, i)));
  for (int i = 0; i < n; ++i) r = Put<D>(r, n + i, Saturate<D>(Get<S>(b, i)));
  return r;
}

}  // namespace detail

// Each type names one 64-bit packed operation: Do(a, b) (for the shifts,
// Do(a, count)) gives the result of the MMX instruction of the same kind.

template <class T>
struct Add {  // PADDB/W/D (wrapping)
  static uint64_t Do(uint64_t a, uint64_t b) {
    return detail::Map2<T>(a, b, [](T x, T y) { return static_cast<T>(x + y); });
  }
};

template <class T>
struct Sub {  // PSUBB/W/D (wrapping)
  static uint64_t Do(uint64_t a, uint64_t b) {
    return detail::Map2<T>(a, b, [](T x, T y) { return static_cast<T>(x - y); });
  }
};

template <class T>
struct AddSat {  // PADDSW (int16_t), PADDUSB/W (uint8_t, uint16_t)
  static uint64_t Do(uint64_t a, uint64_t b) {
    return detail::Map2<T>(a, b, [](T x, T y) {
      return detail::Saturate<T>(int64_t(x) + int64_t(y));
    });
  }
};

template <class T>
struct SubSat {  // PSUBSW (int16_t), PSUBUSB/W (uint8_t, uint16_t)
  static uint64_t Do(uint64_t a, uint64_t b) {
    return detail::Map2<T>(a, b, [](T x, T y) {
      return detail::Saturate<T>(int64_t(x) - int64_t(y));
    });
  }
};

template <class T>
struct CmpEq {  // PCMPEQB/W/D
  static uint64_t Do(uint64_t a, uint64_t b) {
    return detail::Map2<T>(a, b, [](T x, T y) { return x == y ? T(~T(0)) : T(0); });
  }
};

template <class T>
struct CmpGt {  // PCMPGTB/W/D (signed T)
  static uint64_t Do(uint64_t a, uint64_t b) {
    return detail::Map2<T>(a, b, [](T x, T y) { return x > y ? T(-1) : T(0); });
  }
};

struct Pmullw {
  static uint64_t Do(uint64_t a, uint64_t b) {
    return detail::Map2<int16_t>(a, b, [](int16_t x, int16_t y) {
      return static_cast<int16_t>(int32_t(x) * int32_t(y));
    });
  }
};

struct Pmulhw {
  static uint64_t Do(uint64_t a, uint64_t b) {
    return detail::Map2<int16_t>(a, b, [](int16_t x, int16_t y) {
      return static_cast<int16_t>((int32_t(x) * int32_t(y)) >> 16);
    });
  }
};

struct Pmaddwd {
  static uint64_t Do(uint64_t a, uint64_t b) {
    uint64_t r = 0;
    for (int i = 0; i < 2; ++i) {
      const int32_t lo = int32_t(detail::Get<int16_t>(a, 2 * i)) * detail::Get<int16_t>(b, 2 * i);
      const int32_t hi =
          int32_t(detail::Get<int16_t>(a, 2 * i + 1)) * detail::Get<int16_t>(b, 2 * i + 1);
      // 0x8000 * 0x8000 twice wraps to 0x80000000, as on the processor.
      r = detail::Put<uint32_t>(r, i, uint32_t(lo) + uint32_t(hi));
    }
    return r;
  }
};

struct Packuswb {
  static uint64_t Do(uint64_t a, uint64_t b) { return detail::Pack<int16_t, uint8_t>(a, b); }
};
struct Packsswb {
  static uint64_t Do(uint64_t a, uint64_t b) { return detail::Pack<int16_t, int8_t>(a, b); }
};
struct Packssdw {
  static uint64_t Do(uint64_t a, uint64_t b) { return detail::Pack<int32_t, int16_t>(a, b); }
};

// Lane-wise logical shifts: a count of at least the lane width clears.
template <class T>
struct Shl {
  static uint64_t Do(uint64_t a, uint64_t count) {
    if (count >= 8 * sizeof(T)) return 0;
    uint64_t r = 0;
    for (int i = 0; i < detail::kLanes<T>; ++i)
      r = detail::Put<T>(r, i, static_cast<T>(detail::Get<T>(a, i) << count));
    return r;
  }
};

template <class T>
struct Shr {
  static uint64_t Do(uint64_t a, uint64_t count) {
    if (count >= 8 * sizeof(T)) return 0;
    uint64_t r = 0;
    for (int i = 0; i < detail::kLanes<T>; ++i)
      r = detail::Put<T>(r, i, static_cast<T>(detail::Get<T>(a, i) >> count));
    return r;
  }
};

// Lane-wise arithmetic shift: a count of at least the lane width fills each
// lane with its sign.
template <class T>
struct Sar {
  static uint64_t Do(uint64_t a, uint64_t count) {
    const unsigned n = count >= 8 * sizeof(T) ? 8 * sizeof(T) - 1 : unsigned(count);
    uint64_t r = 0;
    for (int i = 0; i < detail::kLanes<T>; ++i)
      r = detail::Put<T>(r, i, static_cast<T>(detail::Get<T>(a, i) >> n));
    return r;
  }
};
using Psraw = Sar<int16_t>;
using Psrad = Sar<int32_t>;

struct Sllq {
  static uint64_t Do(uint64_t a, uint64_t count) { return count > 63 ? 0 : a << count; }
};
struct Srlq {
  static uint64_t Do(uint64_t a, uint64_t count) { return count > 63 ? 0 : a >> count; }
};

// PUNPCKL* / PUNPCKH*: the T lanes of one half of a and b interleaved, a's
// lane first.
template <class T>
inline uint64_t Interleave(uint64_t a, uint64_t b, bool high) {
  constexpr int half = detail::kLanes<T> / 2;
  const int from = high ? half : 0;
  uint64_t r = 0;
  for (int i = 0; i < half; ++i) {
    r = detail::Put<T>(r, 2 * i, detail::Get<T>(a, from + i));
    r = detail::Put<T>(r, 2 * i + 1, detail::Get<T>(b, from + i));
  }
  return r;
}

template <class T>
struct UnpackLow {
  static uint64_t Do(uint64_t a, uint64_t b) { return Interleave<T>(a, b, false); }
};
template <class T>
struct UnpackHigh {
  static uint64_t Do(uint64_t a, uint64_t b) { return Interleave<T>(a, b, true); }
};

}  // namespace talvo::simd

namespace talvo::mmx {

// MMX register i is the significand of physical x87 register i (an x87
// register held as a double is written back first).
inline uint64_t Get(x87::State& s, int i) {
  x87::Sync(s);
  return s.r[i].sig;
}

// An MMX write leaves sign and exponent all ones.
inline void Set(x87::State& s, int i, uint64_t v) {
  x87::Sync(s);
  s.r[i].sig = v;
  s.r[i].se = 0xFFFF;
}

// What every MMX instruction does to the x87 state: stack top 0 and every
// register valid.
inline void Enter(x87::State& s) {
  s.top = 0;
  s.empty = 0;
}

// EMMS: every register empty, and the stack top 0 as after any MMX
// instruction (the processor's tag-word rules).
inline void Emms(x87::State& s) {
  s.top = 0;
  s.empty = 0xFF;
}

template <class T>
inline uint64_t Add(uint64_t a, uint64_t b) { return simd::Add<T>::Do(a, b); }
template <class T>
inline uint64_t Sub(uint64_t a, uint64_t b) { return simd::Sub<T>::Do(a, b); }
template <class T>
inline uint64_t AddSat(uint64_t a, uint64_t b) { return simd::AddSat<T>::Do(a, b); }
template <class T>
inline uint64_t SubSat(uint64_t a, uint64_t b) { return simd::SubSat<T>::Do(a, b); }
template <class T>
inline uint64_t CmpEq(uint64_t a, uint64_t b) { return simd::CmpEq<T>::Do(a, b); }
template <class T>
inline uint64_t CmpGt(uint64_t a, uint64_t b) { return simd::CmpGt<T>::Do(a, b); }
inline uint64_t Paddusb(uint64_t a, uint64_t b) { return simd::AddSat<uint8_t>::Do(a, b); }
inline uint64_t Pmullw(uint64_t a, uint64_t b) { return simd::Pmullw::Do(a, b); }
inline uint64_t Pmulhw(uint64_t a, uint64_t b) { return simd::Pmulhw::Do(a, b); }
inline uint64_t Pmaddwd(uint64_t a, uint64_t b) { return simd::Pmaddwd::Do(a, b); }
inline uint64_t Packuswb(uint64_t a, uint64_t b) { return simd::Packuswb::Do(a, b); }
inline uint64_t Packsswb(uint64_t a, uint64_t b) { return simd::Packsswb::Do(a, b); }
inline uint64_t Packssdw(uint64_t a, uint64_t b) { return simd::Packssdw::Do(a, b); }

// PSHUFW: result lane i is lane (selector >> 2i) & 3 of a.
inline uint64_t Pshufw(uint64_t a, uint32_t selector) {
  uint64_t r = 0;
  for (int i = 0; i < 4; ++i)
    r = simd::detail::Put<uint16_t>(r, i, simd::detail::Get<uint16_t>(a, (selector >> (2 * i)) & 3));
  return r;
}

template <class T>
inline uint64_t Shl(uint64_t a, uint64_t count) { return simd::Shl<T>::Do(a, count); }
template <class T>
inline uint64_t Shr(uint64_t a, uint64_t count) { return simd::Shr<T>::Do(a, count); }
inline uint64_t Psraw(uint64_t a, uint64_t count) { return simd::Psraw::Do(a, count); }
inline uint64_t Psrad(uint64_t a, uint64_t count) { return simd::Psrad::Do(a, count); }
inline uint64_t Sllq(uint64_t a, uint64_t count) { return simd::Sllq::Do(a, count); }
inline uint64_t Srlq(uint64_t a, uint64_t count) { return simd::Srlq::Do(a, count); }
template <class T>
inline uint64_t UnpackLow(uint64_t a, uint64_t b) { return simd::UnpackLow<T>::Do(a, b); }
template <class T>
inline uint64_t UnpackHigh(uint64_t a, uint64_t b) { return simd::UnpackHigh<T>::Do(a, b); }

}  // namespace talvo::mmx

namespace talvo::sse {

// The two 64-bit halves of an XMM value.
inline uint64_t Lo(const Xmm& x) { return x.F64(0); }
inline uint64_t Hi(const Xmm& x) { return x.F64(1); }
inline Xmm FromHalves(uint64_t lo, uint64_t hi) {
  Xmm r;
  r.SetF64(0, lo);
  r.SetF64(1, hi);
  return r;
}

// One guest access as Rd and Wr of runtime/lifted.h perform it
// (runtime/contract/guest_access.h: volatile, unaligned, and ordered as x86 orders it
// on arm64). 16 bytes move as one host vector access.
typedef uint8_t GuestBytes16 __attribute__((vector_size(16)));

template <class T>
inline T LoadGuest(const uint8_t* p) {
  return lift::detail::LoadGuest<T>(p);
}

template <class T>
inline void StoreGuest(uint8_t* p, T v) {
  lift::detail::StoreGuest<T>(p, v);
}

// Loads n bytes (4, 8 or 16) from a guest address into the low bytes of a
// zeroed value.
inline Xmm Ld(const uint8_t* B, uint32_t a, int n) {
  Xmm r{};
  if (n == 16) {
    const GuestBytes16 v = LoadGuest<GuestBytes16>(B + a);
    std::memcpy(r.b, &v, 16);
  } else if (n == 8) {
    r.SetF64(0, LoadGuest<uint64_t>(B + a));
  } else {
    r.SetF32(0, LoadGuest<uint32_t>(B + a));
  }
  return r;
}

// Stores the low n bytes (4, 8 or 16) of x at a guest address.
inline void St(uint8_t* B, uint32_t a, const Xmm& x, int n) {
  if (n == 16) {
    GuestBytes16 v;
    std::memcpy(&v, x.b, 16);
    StoreGuest<GuestBytes16>(B + a, v);
  } else if (n == 8) {
    StoreGuest<uint64_t>(B + a, x.F64(0));
  } else {
    StoreGuest<uint32_t>(B + a, x.F32(0));
  }
}

// The same through the guarded calls (functions that hold resume sites).
inline Xmm Ld(lift::Guarded B, uint32_t a, int n) {
  Xmm r{};
  if (n == 16) {
    lift::GuardedLoad128(B.p + a, r.b);
  } else if (n == 8) {
    r.SetF64(0, lift::GuardedLoad64(B.p + a));
  } else {
    r.SetF32(0, lift::GuardedLoad32(B.p + a));
  }
  return r;
}

inline void St(lift::Guarded B, uint32_t a, const Xmm& x, int n) {
  if (n == 16) {
    lift::GuardedStore128(B.p + a, x.b);
  } else if (n == 8) {
    lift::GuardedStore64(B.p + a, x.F64(0));
  } else {
    lift::GuardedStore32(B.p + a, x.F32(0));
  }
}

template <class T>
inline T Lane(const Xmm& x, int i) {
  T v;
  std::memcpy(&v, x.b + i * sizeof(T), sizeof(T));
  return v;
}

template <class T>
inline void SetLane(Xmm& x, int i, T v) {
  PutLanes<T>(x, i, 1, &v);
}

inline void And(Xmm& d, const Xmm& s) { d = FromHalves(Lo(d) & Lo(s), Hi(d) & Hi(s)); }
inline void AndNot(Xmm& d, const Xmm& s) { d = FromHalves(~Lo(d) & Lo(s), ~Hi(d) & Hi(s)); }
inline void Or(Xmm& d, const Xmm& s) { d = FromHalves(Lo(d) | Lo(s), Hi(d) | Hi(s)); }
inline void Xor(Xmm& d, const Xmm& s) { d = FromHalves(Lo(d) ^ Lo(s), Hi(d) ^ Hi(s)); }

// Each 64-bit half of dst becomes Op of that half and the same half of src.
template <class Op>
inline void PerHalf(Xmm& d, const Xmm& s) {
  d = FromHalves(Op::Do(Lo(d), Lo(s)), Op::Do(Hi(d), Hi(s)));
}

// The low half of dst packs dst's two halves, the high half src's.
template <class Op>
inline void PackHalves(Xmm& d, const Xmm& s) {
  d = FromHalves(Op::Do(Lo(d), Hi(d)), Op::Do(Lo(s), Hi(s)));
}

template <class Op>
inline void ShiftHalves(Xmm& d, uint64_t count) {
  d = FromHalves(Op::Do(Lo(d), count), Op::Do(Hi(d), count));
}

template <class T>
inline void Add(Xmm& d, const Xmm& s) {
  if constexpr (sizeof(T) == 8)
    d = FromHalves(Lo(d) + Lo(s), Hi(d) + Hi(s));
  else
    PerHalf<simd::Add<T>>(d, s);
}

template <class T>
inline void Sub(Xmm& d, const Xmm& s) {
  if constexpr (sizeof(T) == 8)
    d = FromHalves(Lo(d) - Lo(s), Hi(d) - Hi(s));
  else
    PerHalf<simd::Sub<T>>(d, s);
}

template <class T>
inline void CmpEq(Xmm& d, const Xmm& s) { PerHalf<simd::CmpEq<T>>(d, s); }

// PMAXSW: signed 16-bit maximum.
inline void MaxS16(Xmm& d, const Xmm& s) {
  Xmm r;
  for (int i = 0; i < 8; ++i) {
    const int16_t a = Lane<int16_t>(d, i), b = Lane<int16_t>(s, i);
    SetLane<int16_t>(r, i, a > b ? a : b);
  }
  d = r;
}

// PMOVMSKB: the sign bits of the 16 bytes.
inline uint32_t MovMskB(const Xmm& x) {
  uint32_t m = 0;
  for (int i = 0; i < 16; ++i) m |= uint32_t(x.b[i] >> 7) << i;
  return m;
}

// MOVMSKPD: the sign bits of the two doubles.
inline uint32_t MovMskPd(const Xmm& x) {
  return uint32_t(Lo(x) >> 63) | uint32_t(Hi(x) >> 63) << 1;
}

// SHUFPS: lanes 0 and 1 from dst, lanes 2 and 3 from src.
inline void ShufPs(Xmm& d, const Xmm& s, uint32_t sel) {
  Xmm r;
  r.SetF32(0, d.F32(sel & 3));
  r.SetF32(1, d.F32((sel >> 2) & 3));
  r.SetF32(2, s.F32((sel >> 4) & 3));
  r.SetF32(3, s.F32((sel >> 6) & 3));
  d = r;
}

// PSHUFD: every lane from src.
inline void ShufD(Xmm& d, const Xmm& s, uint32_t sel) {
  Xmm r;
  for (int i = 0; i < 4; ++i) r.SetF32(i, s.F32((sel >> (2 * i)) & 3));
  d = r;
}

// SHUFPD: lane 0 from dst by bit 0, lane 1 from src by bit 1.
inline void ShufPd(Xmm& d, const Xmm& s, uint32_t sel) {
  d = FromHalves(d.F64(sel & 1), s.F64((sel >> 1) & 1));
}

// PSHUFLW: the low four words of src shuffled, the high half of src kept.
inline void Pshuflw(Xmm& d, const Xmm& s, uint32_t sel) {
  d = FromHalves(mmx::Pshufw(Lo(s), sel), Hi(s));
}

// PSHUFHW: the high four words of src shuffled, the low half of src kept.
inline void Pshufhw(Xmm& d, const Xmm& s, uint32_t sel) {
  d = FromHalves(Lo(s), mmx::Pshufw(Hi(s), sel));
}

// PSLLQ, PSRLQ: each 64-bit lane; a count above 63 clears it.
inline void ShlQ(Xmm& d, uint64_t count) { ShiftHalves<simd::Sllq>(d, count); }
inline void ShrQ(Xmm& d, uint64_t count) { ShiftHalves<simd::Srlq>(d, count); }
// PSRAD: a count above 31 acts as 31.
inline void ShrAD(Xmm& d, uint64_t count) { ShiftHalves<simd::Psrad>(d, count); }

inline void UnpckLPd(Xmm& d, const Xmm& s) { d = FromHalves(Lo(d), Lo(s)); }
inline void UnpckHPd(Xmm& d, const Xmm& s) { d = FromHalves(Hi(d), Hi(s)); }
inline void MovLHPs(Xmm& d, const Xmm& s) { d = FromHalves(Lo(d), Lo(s)); }
inline void MovHLPs(Xmm& d, const Xmm& s) { d = FromHalves(Hi(s), Hi(d)); }

// UNPCKLPS / UNPCKHPS.
inline void UnpckPs(Xmm& d, const Xmm& s, bool high) {
  const int k = high ? 2 : 0;
  Xmm r;
  r.SetF32(0, d.F32(k));
  r.SetF32(1, s.F32(k));
  r.SetF32(2, d.F32(k + 1));
  r.SetF32(3, s.F32(k + 1));
  d = r;
}

// PUNPCKL / PUNPCKH of T lanes (uint8_t, uint16_t, uint32_t; uint64_t for
// the quadword forms).
template <class T>
inline void Unpack(Xmm& d, const Xmm& s, bool high) {
  const uint64_t a = high ? Hi(d) : Lo(d), b = high ? Hi(s) : Lo(s);
  if constexpr (sizeof(T) == 8) {
    d = FromHalves(a, b);
  } else {
    d = FromHalves(simd::Interleave<T>(a, b, false), simd::Interleave<T>(a, b, true));
  }
}

// CVTDQ2PD: the two low signed 32-bit lanes as doubles (exact).
inline Xmm Cvtdq2pd(const Xmm& x) {
  Xmm r;
  for (int i = 0; i < 2; ++i) {
    const double v = static_cast<double>(static_cast<int32_t>(x.F32(i)));
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    r.SetF64(i, bits);
  }
  return r;
}

}  // namespace talvo::sse
