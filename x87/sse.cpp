// SSE float operations: NaN operands, denormal operands and MXCSR are
// decided here, the arithmetic by SoftFloat. Results and flags collect in a
// copy, so a run that ends has changed neither dst nor MXCSR.
#include "x87/sse.h"

#include <cmath>
#include <cstring>

#include "image/log.h"
#include "x87/softfloat/softfloat.h"

namespace talvo::sse {
namespace {

constexpr uint8_t kModes[4] = {softfloat_round_near_even, softfloat_round_min,
                               softfloat_round_max, softfloat_round_minMag};

uint32_t MapFlags(unsigned f) {
  uint32_t r = 0;
  if (f & softfloat_flag_invalid) r |= kMxIE;
  if (f & softfloat_flag_infinite) r |= kMxZE;
  if (f & softfloat_flag_overflow) r |= kMxOE;
  if (f & softfloat_flag_underflow) r |= kMxUE;
  if (f & softfloat_flag_inexact) r |= kMxPE;
  return r;
}

// Lane formats.
struct S32 {
  using U = uint32_t;
  static constexpr U kSign = 0x80000000u, kExp = 0x7F800000u, kFrac = 0x7FFFFFu,
                     kQuiet = 0x400000u, kDefaultNaN = 0xFFC00000u;
  static U Get(const Xmm& x, int i) { return x.F32(i); }
  static void Set(Xmm& x, int i, U v) { x.SetF32(i, v); }
  static U Apply(Op op, U a, U b) {
    const float32_t x{a}, y{b};
    switch (op) {
      case kAdd: return f32_add(x, y).v;
      case kSub: return f32_sub(x, y).v;
      case kMul: return f32_mul(x, y).v;
      default: return f32_div(x, y).v;
    }
  }
  static U SqrtOf(U a) { return f32_sqrt(float32_t{a}).v; }
};

struct S64 {
  using U = uint64_t;
  static constexpr U kSign = 0x8000000000000000ull, kExp = 0x7FF0000000000000ull,
                     kFrac = 0xFFFFFFFFFFFFFull, kQuiet = 0x8000000000000ull;
  static U Get(const Xmm& x, int i) { return x.F64(i); }
  static void Set(Xmm& x, int i, U v) { x.SetF64(i, v); }
  static U Apply(Op op, U a, U b) {
    const float64_t x{a}, y{b};
    switch (op) {
      case kAdd: return f64_add(x, y).v;
      case kSub: return f64_sub(x, y).v;
      case kMul: return f64_mul(x, y).v;
      default: return f64_div(x, y).v;
    }
  }
  static U SqrtOf(U a) { return f64_sqrt(float64_t{a}).v; }
};

template <class L, class U = typename L::U>
inline bool IsNaN(U x) { return (x & ~L::kSign) > L::kExp; }
template <class L, class U = typename L::U>
inline bool IsSNaN(U x) { return IsNaN<L>(x) && !(x & L::kQuiet); }
template <class L, class U = typename L::U>
inline bool IsDenormal(U x) { return (x & L::kExp) == 0 && (x & L::kFrac) != 0; }
template <class L, class U = typename L::U>
inline bool IsZero(U x) { return (x & ~L::kSign) == 0; }
template <class L, class U = typename L::U>
inline U Quiet(U x) { return x | L::kQuiet; }

// The common frame (Scope): rounding mode from RC, flags F and the tiny bit T.
struct Scope {
  Ctx& c;
  uint32_t site;
  uint32_t flags = 0;
  bool tiny = false;

  // The SoftFloat rounding mode is set from RC before each SoftFloat call
  // (the fast paths do not need it).
  Scope(Ctx& ctx, uint32_t s) : c(ctx), site(s) {}

  template <class L>
  void CheckDenormal(typename L::U x) {
    if (!IsDenormal<L>(x)) return;
    if (c.mxcsr & kMxDAZ) FatalF("sse: DAZ with a denormal operand at %08X (not modelled)", site);
    flags |= kMxDE;
  }

  // One SoftFloat call with its flags collected. A result that is tiny
  // and inexact sets T; under FTZ an exact tiny result is flushed to zero
  // with UE and PE, as the processor does.
  template <class L, class F>
  typename L::U Call(F f, bool flushes) {
    softfloat_roundingMode = kModes[(c.mxcsr >> 13) & 3];
    softfloat_exceptionFlags = 0;
    typename L::U r = f();
    const unsigned sf = softfloat_exceptionFlags;
    flags |= MapFlags(sf);
    if (sf & softfloat_flag_underflow) {
      tiny = true;
    } else if (flushes && (c.mxcsr & kMxFTZ) && IsDenormal<L>(r)) {
      r &= L::kSign;
      flags |= kMxUE | kMxPE;
    }
    return r;
  }

  // Steps after the last lane; returns when the instruction completes.
  void Finish(bool ftz_check) {
    if (ftz_check && (c.mxcsr & kMxFTZ) && tiny)
      FatalF("sse: FTZ with a tiny result at %08X (not modelled)", site);
    const uint32_t unmasked = flags & ~(c.mxcsr >> 7) & 0x3F;
    if (unmasked)
      FatalF("sse: unmasked SIMD exception %02X at %08X (#XM not modelled)", unmasked, site);
    c.mxcsr |= flags;
  }
};

// Single lanes with normal operands and a result well inside the normal
// range: the host's double arithmetic (round to nearest, never changed)
// gives the exact result or one within half a double ulp of it, from which
// the single rounding under any RC follows, unless that double lies on a
// single rounding boundary and may be inexact (then SoftFloat decides).
inline bool FastF32(Op op, uint32_t a, uint32_t b, unsigned rc, uint32_t* out, uint32_t* flags) {
  const uint32_t ea = (a >> 23) & 0xFF, eb = (b >> 23) & 0xFF;
  if (ea - 1 >= 254 || eb - 1 >= 254) return false;  // zero, denormal, infinity, NaN
  float fa, fb;
  std::memcpy(&fa, &a, 4);
  std::memcpy(&fb, &b, 4);
  const double da = fa, db = fb;
  // Whether the double is the exact result: always for a product, for a
  // sum when the exponents lie within 28 of each other.
  const bool close = uint32_t(int(ea) - int(eb) + 28) <= 56;
  double r;
  bool exact;
  switch (op) {
    case kAdd: r = da + db; exact = close; break;
    case kSub: r = da - db; exact = close; break;
    case kMul: r = da * db; exact = true; break;
    default: r = da / db; exact = false; break;
  }
  uint64_t bits;
  std::memcpy(&bits, &r, 8);
  const uint32_t de = uint32_t(bits >> 52) & 0x7FF;
  if (de < 1023 - 125 || de > 1023 + 126) return false;  // zero, near or beyond the limits
  const uint64_t low = bits & ((1ull << 29) - 1);
  constexpr uint64_t kHalf = 1ull << 28;
  if ((low == 0 || low == kHalf) && !exact) return false;
  const bool neg = bits >> 63;
  const bool inexact = low != 0;
  const uint32_t kept = uint32_t(bits >> 29) & 0x7FFFFF;
  // Without branches on the data: nearest rounds up above half, and at half
  // when the kept part is odd; the directed modes by the sign.
  const bool inc = rc == 0   ? (low + (kept & 1)) > kHalf
                   : rc == 3 ? false
                             : ((rc == 1) == neg) & inexact;
  // An increment that carries into the exponent gives the next binade.
  *out = ((uint32_t(neg) << 31) | ((de - 1023 + 127) << 23) | kept) + uint32_t(inc);
  *flags = uint32_t(inexact) << 5;  // PE
  return true;
}

// Double lanes with normal operands and a result inside the normal range:
// the host's double result (round to nearest) is corrected by one unit for
// the directed modes, by the sign of the exact error: from TwoSum for sums,
// from the exact integer product of the significands for products and
// quotients.
inline bool FastF64(Op op, uint64_t a, uint64_t b, unsigned rc, uint64_t* out, uint32_t* flags) {
  using u128 = unsigned __int128;
  const uint32_t ea = uint32_t(a >> 52) & 0x7FF, eb = uint32_t(b >> 52) & 0x7FF;
  if (ea - 1 >= 2046 || eb - 1 >= 2046) return false;  // zero, denormal, infinity, NaN
  double da, db;
  std::memcpy(&da, &a, 8);
  std::memcpy(&db, &b, 8);
  constexpr uint64_t kHidden = 1ull << 52, kFrac = kHidden - 1;
  double r;
  int dir;  // sign of |exact| - |r|
  uint64_t bits;
  switch (op) {
    case kAdd:
    case kSub: {
      const double y = op == kSub ? -db : db;
      r = da + y;
      const double v = r - da;
      const double e = (da - (r - v)) + (y - v);  // exact: da + y = r + e
      std::memcpy(&bits, &r, 8);
      const int se = (e > 0) - (e < 0);
      dir = (bits >> 63) ? -se : se;
      break;
    }
    case kMul: {
      r = da * db;
      std::memcpy(&bits, &r, 8);
      const int er = int(bits >> 52) & 0x7FF;
      const int sh = er - int(ea) - int(eb) + 1075;
      if (er == 0 || er == 0x7FF || sh < 0 || sh > 60) return false;
      const u128 exact = u128((a & kFrac) | kHidden) * ((b & kFrac) | kHidden);
      const u128 rounded = u128((bits & kFrac) | kHidden) << sh;
      dir = (exact > rounded) - (exact < rounded);
      break;
    }
    default: {
      r = da / db;
      std::memcpy(&bits, &r, 8);
      const int er = int(bits >> 52) & 0x7FF;
      const int sh = int(ea) - er - int(eb) + 1075;
      if (er == 0 || er == 0x7FF || sh < 0 || sh > 60) return false;
      const u128 dividend = u128((a & kFrac) | kHidden) << sh;
      const u128 back = u128((bits & kFrac) | kHidden) * ((b & kFrac) | kHidden);
      dir = (dividend > back) - (dividend < back);
      break;
    }
  }
  const uint32_t er = uint32_t(bits >> 52) & 0x7FF;
  if (er < 2 || er > 2045) return false;  // one unit either way stays normal and finite
  const bool neg = bits >> 63;
  // Directed modes move one unit away from zero or toward it.
  int step = 0;
  switch (rc) {
    case 1: step = neg ? (dir > 0) : -(dir < 0); break;   // toward -inf
    case 2: step = neg ? -(dir < 0) : (dir > 0); break;   // toward +inf
    case 3: step = -(dir < 0); break;                     // toward zero
    default: break;
  }
  *out = bits + uint64_t(int64_t(step));
  *flags = dir != 0 ? kMxPE : 0;
  return true;
}

// The same for four single lanes at once, without branches on the data
// (clang vector types: SSE2 here, NEON on arm64).
typedef uint32_t U32x4 __attribute__((ext_vector_type(4)));
typedef float F32x4 __attribute__((ext_vector_type(4)));
typedef double F64x4 __attribute__((ext_vector_type(4)));
typedef uint64_t U64x4 __attribute__((ext_vector_type(4)));
// The lane masks that comparisons of 64-bit lanes give: vectors of long,
// which int64_t is not where it is long long (macOS).
typedef decltype(U64x4{} == U64x4{}) I64x4;
typedef int32_t I32x4 __attribute__((ext_vector_type(4)));

inline bool Any(const I64x4& m) { return (m.x | m.y | m.z | m.w) != 0; }
inline bool Any(const I32x4& m) { return (m.x | m.y | m.z | m.w) != 0; }

inline bool FastF32x4(Op op, const uint8_t* dst, const uint8_t* src, unsigned rc, uint8_t* out,
                      uint32_t* flags) {
  U32x4 a, b;
  std::memcpy(&a, dst, 16);
  std::memcpy(&b, src, 16);
  const U32x4 ea = (a >> 23) & 0xFF, eb = (b >> 23) & 0xFF;
  if (Any((ea - 1 >= 254) | (eb - 1 >= 254))) return false;
  const F64x4 da = __builtin_convertvector(__builtin_bit_cast(F32x4, a), F64x4);
  const F64x4 db = __builtin_convertvector(__builtin_bit_cast(F32x4, b), F64x4);
  const I32x4 close32 = __builtin_bit_cast(U32x4, __builtin_bit_cast(I32x4, ea) -
                                                      __builtin_bit_cast(I32x4, eb) + 28) <= 56;
  F64x4 r;
  I64x4 exact;
  switch (op) {
    case kAdd: r = da + db; exact = __builtin_convertvector(close32, I64x4); break;
    case kSub: r = da - db; exact = __builtin_convertvector(close32, I64x4); break;
    case kMul: r = da * db; exact = I64x4(-1); break;
    default: r = da / db; exact = I64x4(0); break;
  }
  const U64x4 bits = __builtin_bit_cast(U64x4, r);
  const U64x4 de = (bits >> 52) & 0x7FF;
  const U64x4 low = bits & ((1ull << 29) - 1);
  constexpr uint64_t kHalf = 1ull << 28;
  const I64x4 bad = (de < 1023 - 125) | (de > 1023 + 126) | (((low == 0) | (low == kHalf)) & ~exact);
  if (Any(bad)) return false;
  const U64x4 neg = bits >> 63;
  const I64x4 inexact = low != 0;
  const U64x4 kept = (bits >> 29) & 0x7FFFFF;
  I64x4 inc;
  switch (rc) {
    case 0: inc = (low + (kept & 1)) > kHalf; break;
    case 1: inc = (neg != 0) & inexact; break;
    case 2: inc = (neg == 0) & inexact; break;
    default: inc = I64x4(0); break;
  }
  const U64x4 res = ((neg << 31) | ((de - 1023 + 127) << 23) | kept) - __builtin_bit_cast(U64x4, inc);
  const U32x4 res32 = __builtin_convertvector(res, U32x4);
  std::memcpy(out, &res32, 16);
  *flags = Any(inexact) ? kMxPE : 0;
  return true;
}

// Ordering of two non-NaN lanes: -1 less, 0 equal, 1 greater.
template <class L, class U = typename L::U>
int Order(U a, U b) {
  if (IsZero<L>(a) && IsZero<L>(b)) return 0;
  if (a == b) return 0;
  const bool na = a & L::kSign, nb = b & L::kSign;
  if (na != nb) return na ? -1 : 1;
  const U ma = a & ~L::kSign, mb = b & ~L::kSign;
  const int m = ma < mb ? -1 : 1;
  return na ? -m : m;
}

template <class L>
void ArithLanes(Scope& fr, Op op, int lanes, Xmm& dst, const Xmm& src) {
  using U = typename L::U;
  if constexpr (sizeof(U) == 4) {
    // All lanes on the fast path, or none; the lanes are packed in pairs
    // so that the result leaves in two 64-bit stores.
    const unsigned rc = (fr.c.mxcsr >> 13) & 3;
    if (lanes == 4) {
      uint8_t res[16];
      uint32_t f;
      if (FastF32x4(op, dst.b, src.b, rc, res, &f)) {
        fr.flags |= f;
        fr.Finish(true);
        std::memcpy(dst.b, res, 16);
        return;
      }
    }
    uint64_t d[2], s[2];
    std::memcpy(d, dst.b, 16);
    std::memcpy(s, src.b, 16);
    uint32_t f = 0;
    bool ok = true;
    for (int i = 0; i < lanes && i < 4; ++i) {
      const int w = i >> 1, sh = (i & 1) * 32;
      uint32_t r, lf;
      ok &= FastF32(op, uint32_t(d[w] >> sh), uint32_t(s[w] >> sh), rc, &r, &lf);
      d[w] = (d[w] & ~(0xFFFFFFFFull << sh)) | (uint64_t(r) << sh);
      f |= lf;
    }
    if (ok) {
      fr.flags |= f;
      fr.Finish(true);
      std::memcpy(dst.b, d, 16);
      return;
    }
  }
  if constexpr (sizeof(U) == 8) {
    const unsigned rc = (fr.c.mxcsr >> 13) & 3;
    uint64_t r[2] = {dst.F64(0), dst.F64(1)};
    uint32_t f = 0;
    bool ok = true;
    for (int i = 0; i < lanes && i < 2; ++i) {
      uint32_t lf = 0;
      ok &= FastF64(op, dst.F64(i), src.F64(i), rc, &r[i], &lf);
      f |= lf;
    }
    if (ok) {
      fr.flags |= f;
      fr.Finish(true);
      dst.SetF64(0, r[0]);
      dst.SetF64(1, r[1]);
      return;
    }
  }
  Xmm out = dst;
  for (int i = 0; i < lanes; ++i) {
    const U a = L::Get(dst, i), b = L::Get(src, i);
    U r;
    if (IsNaN<L>(a) || IsNaN<L>(b)) {
      if (IsSNaN<L>(a) || IsSNaN<L>(b)) fr.flags |= kMxIE;
      r = IsNaN<L>(a) ? Quiet<L>(a) : Quiet<L>(b);
    } else {
      if (!(op == kDiv && IsZero<L>(b))) fr.CheckDenormal<L>(a);
      fr.CheckDenormal<L>(b);
      r = fr.Call<L>([&] { return L::Apply(op, a, b); }, true);
    }
    L::Set(out, i, r);
  }
  fr.Finish(true);
  dst = out;
}

template <class L>
void CmpLanes(Scope& fr, int lanes, Xmm& dst, const Xmm& src, uint8_t p) {
  using U = typename L::U;
  // The legacy encodings take the predicate from the low three bits only.
  const unsigned t = p & 7;
  const bool signalling = t == 1 || t == 2 || t == 5 || t == 6;
  const bool unordered_true = t == 3 || t == 4 || t == 5 || t == 6;
  Xmm out = dst;
  for (int i = 0; i < lanes; ++i) {
    const U a = L::Get(dst, i), b = L::Get(src, i);
    bool v;
    if (IsNaN<L>(a) || IsNaN<L>(b)) {
      if (IsSNaN<L>(a) || IsSNaN<L>(b) || signalling) fr.flags |= kMxIE;
      v = unordered_true;
    } else {
      fr.CheckDenormal<L>(a);
      fr.CheckDenormal<L>(b);
      const int o = Order<L>(a, b);
      switch (t) {
        case 0: v = o == 0; break;
        case 1: v = o < 0; break;
        case 2: v = o <= 0; break;
        case 3: v = false; break;
        case 4: v = o != 0; break;
        case 5: v = o >= 0; break;
        case 6: v = o > 0; break;
        default: v = true; break;
      }
    }
    L::Set(out, i, v ? U(~U(0)) : U(0));
  }
  fr.Finish(false);
  dst = out;
}

template <class L>
int ComiLane(Scope& fr, bool signalling, const Xmm& xa, const Xmm& xb) {
  using U = typename L::U;
  const U a = L::Get(xa, 0), b = L::Get(xb, 0);
  int r;
  if (IsNaN<L>(a) || IsNaN<L>(b)) {
    if (signalling || IsSNaN<L>(a) || IsSNaN<L>(b)) fr.flags |= kMxIE;
    r = 3;
  } else {
    fr.CheckDenormal<L>(a);
    fr.CheckDenormal<L>(b);
    const int o = Order<L>(a, b);
    r = o == 0 ? 2 : o < 0 ? 1 : 0;
  }
  fr.Finish(false);
  return r;
}

template <class L>
void SqrtLanes(Scope& fr, int lanes, Xmm& dst, const Xmm& src) {
  using U = typename L::U;
  Xmm out = dst;
  for (int i = 0; i < lanes; ++i) {
    const U x = L::Get(src, i);
    U r;
    if (IsNaN<L>(x)) {
      if (IsSNaN<L>(x)) fr.flags |= kMxIE;
      r = Quiet<L>(x);
    } else {
      if (!(x & L::kSign)) fr.CheckDenormal<L>(x);
      r = fr.Call<L>([&] { return L::SqrtOf(x); }, false);
    }
    L::Set(out, i, r);
  }
  fr.Finish(false);
  dst = out;
}

template <class L>
void MinLanes(Scope& fr, int lanes, Xmm& dst, const Xmm& src) {
  using U = typename L::U;
  Xmm out = dst;
  for (int i = 0; i < lanes; ++i) {
    const U a = L::Get(dst, i), b = L::Get(src, i);
    U r;
    if (IsNaN<L>(a) || IsNaN<L>(b)) {
      fr.flags |= kMxIE;
      r = b;
    } else {
      fr.CheckDenormal<L>(a);
      fr.CheckDenormal<L>(b);
      r = Order<L>(a, b) < 0 ? a : b;
    }
    L::Set(out, i, r);
  }
  fr.Finish(false);
  dst = out;
}

uint64_t WidenLane(Scope& fr, uint32_t x) {
  if (IsNaN<S32>(x)) {
    if (IsSNaN<S32>(x)) fr.flags |= kMxIE;
    return (uint64_t(x >> 31) << 63) | 0x7FF8000000000000ull | (uint64_t(x & 0x7FFFFF) << 29);
  }
  fr.CheckDenormal<S32>(x);
  return fr.Call<S64>([&] { return f32_to_f64(float32_t{x}).v; }, false);
}

uint32_t NarrowLane(Scope& fr, uint64_t x) {
  if (IsNaN<S64>(x)) {
    if (IsSNaN<S64>(x)) fr.flags |= kMxIE;
    return (uint32_t(x >> 63) << 31) | 0x7FC00000u | uint32_t((x >> 29) & 0x3FFFFF);
  }
  fr.CheckDenormal<S64>(x);
  return fr.Call<S32>([&] { return f64_to_f32(float64_t{x}).v; }, true);
}

// Saves and restores the SoftFloat state around the reciprocal estimates.
struct SfSave {
  uint_fast8_t mode = softfloat_roundingMode;
  uint_fast8_t flags = softfloat_exceptionFlags;
  SfSave() { softfloat_roundingMode = softfloat_round_near_even; }
  ~SfSave() {
    softfloat_roundingMode = mode;
    softfloat_exceptionFlags = flags;
  }
};

}  // namespace

MisalignedHook g_misaligned_hook = nullptr;

void Misaligned(Ctx& c, uint32_t address, uint32_t site) {
  if (g_misaligned_hook) g_misaligned_hook(c, address, site);
  FatalF("sse: misaligned 16-byte operand %08X at %08X (#GP)", address, site);
}

void ArithFull(Ctx& c, Op op, bool dbl, int lanes, Xmm& dst, const Xmm& src, uint32_t site) {
  Scope fr(c, site);
  if (dbl)
    ArithLanes<S64>(fr, op, lanes, dst, src);
  else
    ArithLanes<S32>(fr, op, lanes, dst, src);
}

void CmpFull(Ctx& c, bool dbl, int lanes, Xmm& dst, const Xmm& src, uint8_t predicate,
             uint32_t site) {
  Scope fr(c, site);
  if (dbl)
    CmpLanes<S64>(fr, lanes, dst, src, predicate);
  else
    CmpLanes<S32>(fr, lanes, dst, src, predicate);
}

int ComiFull(Ctx& c, bool dbl, bool signalling, const Xmm& a, const Xmm& b, uint32_t site) {
  Scope fr(c, site);
  return dbl ? ComiLane<S64>(fr, signalling, a, b) : ComiLane<S32>(fr, signalling, a, b);
}

void SqrtFull(Ctx& c, bool dbl, int lanes, Xmm& dst, const Xmm& src, uint32_t site) {
  Scope fr(c, site);
  if (dbl)
    SqrtLanes<S64>(fr, lanes, dst, src);
  else
    SqrtLanes<S32>(fr, lanes, dst, src);
}

void Min(Ctx& c, bool dbl, int lanes, Xmm& dst, const Xmm& src, uint32_t site) {
  Scope fr(c, site);
  if (dbl)
    MinLanes<S64>(fr, lanes, dst, src);
  else
    MinLanes<S32>(fr, lanes, dst, src);
}

uint32_t RcpLane(uint32_t x) {
  if (IsNaN<S32>(x)) return Quiet<S32>(x);
  const uint32_t sign = x & S32::kSign;
  if ((x & S32::kExp) == 0) return sign | 0x7F800000u;
  if ((x & ~S32::kSign) == S32::kExp) return sign;
  uint32_t r;
  {
    SfSave save;
    r = f32_div(float32_t{0x3F800000u}, float32_t{x}).v;
  }
  return (r & S32::kExp) == 0 ? sign : r;
}

void Rcpss(Xmm& dst, const Xmm& src) { dst.SetF32(0, RcpLane(src.F32(0))); }

uint32_t RsqrtLane(uint32_t x) {
  if (IsNaN<S32>(x)) return Quiet<S32>(x);
  if ((x & S32::kExp) == 0) return (x & S32::kSign) | 0x7F800000u;
  if (x & S32::kSign) return S32::kDefaultNaN;
  if (x == S32::kExp) return 0;
  uint32_t r;
  {
    SfSave save;
    const float64_t root = f64_sqrt(f32_to_f64(float32_t{x}));
    r = f64_to_f32(f64_div(float64_t{0x3FF0000000000000ull}, root)).v;
  }
  // Correct the estimate to 1/sqrt(x) rounded to nearest: L and H are the
  // midpoints to r's neighbours in quarter units of r's last place.
  using u128 = unsigned __int128;
  const int e = int((x >> 23) & 0xFF);
  const u128 m = (x & 0x7FFFFF) | 0x800000;
  for (;;) {
    const uint64_t s = (r & 0x7FFFFF) | 0x800000;
    const int big_e = int((r >> 23) & 0xFF);
    const int d = 454 - e - 2 * big_e;
    const u128 lo = 4 * s - ((r & 0x7FFFFF) == 0 ? 1 : 2);
    const u128 hi = 4 * s + 2;
    const u128 limit = u128(1) << d;
    if (lo * lo * m > limit)
      --r;
    else if (hi * hi * m < limit)
      ++r;
    else
      return r;
  }
}

void Rsqrt(Xmm& dst, const Xmm& src) {
  Xmm out;
  for (int i = 0; i < 4; ++i) out.SetF32(i, RsqrtLane(src.F32(i)));
  dst = out;
}

void CvtFloatFull(Ctx& c, Cvt kind, Xmm& dst, const Xmm& src, uint32_t site) {
  Scope fr(c, site);
  Xmm out = dst;
  switch (kind) {
    case Cvt::Ss2sd: out.SetF64(0, WidenLane(fr, src.F32(0))); break;
    case Cvt::Sd2ss: out.SetF32(0, NarrowLane(fr, src.F64(0))); break;
    case Cvt::Ps2pd: {
      const uint32_t a = src.F32(0), b = src.F32(1);
      out.SetF64(0, WidenLane(fr, a));
      out.SetF64(1, WidenLane(fr, b));
      break;
    }
    case Cvt::Pd2ps: {
      const uint64_t a = src.F64(0), b = src.F64(1);
      out.SetF32(0, NarrowLane(fr, a));
      out.SetF32(1, NarrowLane(fr, b));
      out.SetF32(2, 0);
      out.SetF32(3, 0);
      break;
    }
    default: return;
  }
  fr.Finish(true);
  dst = out;
}

// |x| < 2^30 with x normal: the integer and the fraction are exact in
// doubles, and the rounding follows from them.
inline bool FastToI32(double d, unsigned rc, int32_t* out, bool* inexact) {
  if (!(std::fabs(d) < 1073741824.0)) return false;
  *out = fast::RoundInRange(d, rc, *inexact);
  return true;
}

int32_t CvtToI32Full(Ctx& c, bool dbl, const Xmm& src, bool truncate, uint32_t site) {
  Scope fr(c, site);
  {
    const uint32_t e = dbl ? uint32_t(src.F64(0) >> 52) & 0x7FF : (src.F32(0) >> 23) & 0xFF;
    if (e != 0 && e != (dbl ? 0x7FFu : 0xFFu)) {
      double d;
      if (dbl) {
        const uint64_t b = src.F64(0);
        std::memcpy(&d, &b, 8);
      } else {
        const uint32_t b = src.F32(0);
        float f;
        std::memcpy(&f, &b, 4);
        d = f;
      }
      int32_t v;
      bool inexact;
      if (FastToI32(d, truncate ? 3 : (c.mxcsr >> 13) & 3, &v, &inexact)) {
        fr.flags = inexact ? kMxPE : 0;
        fr.Finish(false);
        return v;
      }
    }
  }
  const uint8_t mode = truncate ? uint8_t(softfloat_round_minMag) : kModes[(c.mxcsr >> 13) & 3];
  int32_t v;
  softfloat_roundingMode = kModes[(c.mxcsr >> 13) & 3];
  softfloat_exceptionFlags = 0;
  if (dbl) {
    const uint64_t x = src.F64(0);
    if (IsDenormal<S64>(x) && (c.mxcsr & kMxDAZ))
      FatalF("sse: DAZ with a denormal operand at %08X (not modelled)", site);
    if (IsNaN<S64>(x)) {
      softfloat_exceptionFlags = softfloat_flag_invalid;
      v = INT32_MIN;
    } else {
      v = int32_t(f64_to_i32(float64_t{x}, mode, true));
    }
  } else {
    const uint32_t x = src.F32(0);
    if (IsDenormal<S32>(x) && (c.mxcsr & kMxDAZ))
      FatalF("sse: DAZ with a denormal operand at %08X (not modelled)", site);
    if (IsNaN<S32>(x)) {
      softfloat_exceptionFlags = softfloat_flag_invalid;
      v = INT32_MIN;
    } else {
      v = int32_t(f32_to_i32(float32_t{x}, mode, true));
    }
  }
  fr.flags |= MapFlags(softfloat_exceptionFlags);
  fr.Finish(false);
  return v;
}

void Ldmxcsr(Ctx& c, uint32_t value, uint32_t site) {
  if (value >= 0x10000) FatalF("sse: ldmxcsr %08X sets reserved bits at %08X (#GP)", value, site);
  c.mxcsr = value;
}

}  // namespace talvo::sse
