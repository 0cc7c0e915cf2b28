// x87 loads (FLD, FILD, the constants) and stores (FST, FIST).
#include <cstddef>
#include <cstring>

#include "x87/internal.h"
#include "x87/run.h"

namespace talvo::x87 {

namespace {

// Pushes v; `flags` are the operand's own checks, applied only when the push
// target is free.
void Push(State& s, F80 v, uint16_t flags) {
  // The fields are read one by one: a combined wide read of sw, empty and
  // top would stall on the narrow stores the previous operation made.
  const uint8_t top = __atomic_load_n(&s.top, __ATOMIC_RELAXED);
  const uint8_t empty = __atomic_load_n(&s.empty, __ATOMIC_RELAXED);
  uint16_t sw = __atomic_load_n(&s.sw, __ATOMIC_RELAXED);
  const uint32_t cw = s.cw;
  // An unmasked exception already in sw is marked pending before this push adds flags of its own.
  if (sw & ~cw & 0x3F) s.pending = 1;
  sw &= ~kC1;
  // The target is the register below top, modulo 8, so top 0 gives p = 7. A set bit in empty means
  // that register is free.
  const int p = (top - 1) & 7;
  if (!((empty >> p) & 1)) {
    // On overflow the operand's own flags are dropped: only IE and SF are raised, with C1 set, and
    // the indefinite replaces the operand.
    sw |= kIE | kSF | kC1;
    if (!(cw & kIE)) s.pending = 1;
    v = kIndefinite;
  } else if (flags) {
    sw |= flags;
    if (flags & ~cw & 0x3F) s.pending = 1;
  }
  // Unlike SetSt, this does not clear dvalid, so each caller runs Sync first.
  s.r[p] = v;
  // One store for sw, empty and top, so that the next operation's wide read
  // of them is forwarded.
  static_assert(offsetof(State, empty) == offsetof(State, sw) + 2 && offsetof(State, top) == offsetof(State, sw) + 3);
  // On a little-endian host sw takes bits 0 to 15, empty 16 to 23 and top 24 to 31. With p = 7 and
  // all registers free, empty becomes 0x7F and the upper half of the word is 0x077F.
  const uint32_t word = sw | uint32_t(uint8_t(empty & ~(1u << p))) << 16 | uint32_t(p) << 24;
  std::memcpy(&s.sw, &word, 4);
}

// A widened float operand: a signalling NaN is quieted with IE, a denormal gives DE.
inline F80 LoadChecks(F80 v, bool denormal, uint16_t* flags) {
  *flags = denormal ? kDE : 0;
  if (IsSNaN(v)) {
    v.sig |= kQuietBit;
    *flags = kIE;
  }
  return v;
}

// A constant truncated to 64 significand bits; nearest_inc is 1 where the nearest value lies one
// unit above that.
struct ConstEntry {
  uint64_t sig;
  uint16_t exp;
  uint8_t nearest_inc;
};
constexpr ConstEntry kConstTable[5] = {
    {0xD49A784BCD1B8AFEull, 0x4000, 0},  // log2 10
    {0xB8AA3B295C17F0BBull, 0x3FFF, 1},  // log2 e
    {0xC90FDAA22168C234ull, 0x4000, 1},  // pi
    {0x9A209A84FBCFF798ull, 0x3FFD, 1},  // log10 2
    {0xB17217F7D1CF79ABull, 0x3FFE, 1},  // ln 2
};

}  // namespace

F80 ConstOf(uint32_t cw, Const c) {
  switch (c) {
    case Const::Zero: return {0, 0};
    case Const::L2T:
    case Const::L2E:
    case Const::Pi:
    case Const::LG2:
    case Const::LN2: {
      // The enum values have to run from 1 to 5 in the order of the table rows.
      const ConstEntry& k = kConstTable[int(c) - 1];
      uint64_t sig = k.sig;
      const unsigned rc = Rc(cw);
      // The constants are positive, so rounding down and toward zero both keep the truncated
      // value. Pi ends in C234 when truncated and in C235 under up or nearest; log2 10 changes
      // only under up.
      if (rc == kRcUp)
        sig += 1;
      else if (rc == kRcNearest)
        sig += k.nearest_inc;
      return {sig, k.exp};
    }
    default: return {kJ, 0x3FFF};
  }
}

// Widening is exact, so only the operand checks can add flags. 1.5f (0x3FC00000) becomes
// significand 0xC000000000000000 with exponent 127 + 0x3F80 = 0x3FFF.
void LoadF32Full(State& s, uint32_t bits) {
  Sync(s);
  uint16_t flags;
  const F80 v = LoadChecks(Widen32(bits), F32IsDenormal(bits), &flags);
  Push(s, v, flags);
}

void LoadF64Full(State& s, uint64_t bits) {
  Sync(s);
  uint16_t flags;
  const F80 v = LoadChecks(Widen64(bits), F64IsDenormal(bits), &flags);
  Push(s, v, flags);
}

// An 80-bit operand gets no checks: a signalling NaN is pushed unchanged and without IE.
void LoadF80(State& s, F80 v) {
  Sync(s);
  Push(s, v, 0);
}
void LoadI16(State& s, int16_t v) {
  Sync(s);
  Push(s, WidenI(v), 0);
}
void LoadI32Full(State& s, int32_t v) {
  Sync(s);
  Push(s, WidenI(v), 0);
}
// A 64-bit significand holds every int64_t exactly. INT64_MIN has magnitude 2^63, which needs no
// shift and gives se 0xC03E.
void LoadI64(State& s, int64_t v) {
  Sync(s);
  Push(s, WidenI(v), 0);
}
void LoadConst(State& s, Const c) {
  Sync(s);
  Push(s, ConstOf(s.cw, c), 0);
}

void LoadStFull(State& s, int i) {
  Sync(s);
  PendingCheck(s);
  s.sw &= ~kC1;
  const int p = (s.top - 1) & 7;
  // The source is located before top moves, because Phys counts from the current top. With i = 7
  // it is the push target itself.
  const int q = Phys(s, i & 7);
  const bool p_full = !((s.empty >> p) & 1);
  F80 v;
  // A full target is tested before an empty source, and either one pushes the indefinite. If both
  // hold, the overflow's C1 is cleared again at the end.
  if (p_full) {
    StackOverflow(s);
    v = kIndefinite;
  } else if ((s.empty >> q) & 1) {
    StackUnderflow(s);
    v = kIndefinite;
  } else {
    v = s.r[q];
  }
  s.top = uint8_t(p);
  s.r[p] = v;
  s.empty &= uint8_t(~(1u << p));
  // An overflow with an empty source reads as an underflow.
  if (p_full && ((s.empty >> q) & 1)) s.sw &= ~kC1;
}

// Float stores.

namespace {

// Everything but the fast path of StoreFloat.
[[gnu::noinline]] StoreBits StoreFloatSlow(uint32_t cw, F80 v, bool single) {
  const bool neg = Neg(v);
  const uint64_t sign = single ? (neg ? 0x80000000ull : 0) : (neg ? 0x8000000000000000ull : 0);
  if (IsUnsupported(v)) return {single ? 0xFFC00000ull : 0xFFF8000000000000ull, kIE, false};
  if (IsZero(v)) return {sign, 0, false};
  if (Exp(v) == 0x7FFF) {
    const uint16_t flags = IsSNaN(v) ? kIE : 0;
    if (single) {
      // Infinity has only the integer bit set and gets a zero fraction. A NaN gets the quiet bit
      // plus the top payload bits that fit, so it cannot turn into an infinity.
      const uint64_t frac = v.sig == kJ ? 0 : 0x400000 | ((v.sig >> 40) & 0x3FFFFF);
      return {sign | 0x7F800000 | frac, flags, false};
    }
    const uint64_t frac = v.sig == kJ ? 0 : 0x8000000000000ull | ((v.sig >> 11) & 0x7FFFFFFFFFFFFull);
    return {sign | 0x7FF0000000000000ull | frac, flags, false};
  }
  const extFloat80_t a = ToSf(v);
  // SfSetup also clears the exception flags, so what is read after the conversion belongs to this
  // value alone.
  SfSetup(SfMode(cw), 80);
  const uint64_t bits = single ? extF80_to_f32(a).v : extF80_to_f64(a).v;
  const uint16_t flags = MapSfFlags(softfloat_exceptionFlags);
  bool up = false;
  if (flags & kPE) {
    switch (Rc(cw)) {
      case kRcUp: up = !neg; break;
      case kRcDown: up = neg; break;
      case kRcZero: up = false; break;
      default: {
        // Converting again toward zero shows whether nearest rounded the magnitude up. The flags
        // were saved above, as this setup clears them.
        SfSetup(softfloat_round_minMag, 80);
        const uint64_t t = single ? extF80_to_f32(a).v : extF80_to_f64(a).v;
        up = t != bits;
      }
    }
  }
  return {bits, flags, up};
}

// A normal value inside the format's normal range keeps its top P bits and
// rounds on the rest; anything else, or a carry into the largest exponent,
// goes to SoftFloat.
template <bool kSingle>
[[gnu::always_inline]] inline StoreBits StoreFloatImpl(uint32_t cw, F80 v) {
  constexpr int drop = kSingle ? 40 : 11, p = 64 - drop;
  // The biased exponents of the format's smallest and largest normal values: for a float 0x3FFF -
  // 126 = 0x3F81 and 0x3FFF + 127 = 0x407E.
  constexpr uint32_t lo = kSingle ? 0x3F81 : 0x3C01, hi = kSingle ? 0x407E : 0x43FE;
  constexpr uint32_t max_e = kSingle ? 255 : 2047;
  const uint32_t exp = Exp(v);
  if ((v.sig & kJ) && exp >= lo && exp <= hi && !g_softfloat_only) [[likely]] {
    const bool neg = Neg(v);
    const uint64_t d = v.sig & ((1ull << drop) - 1);
    constexpr uint64_t half = 1ull << (drop - 1);
    uint64_t kept = v.sig >> drop;
    bool inc;
    switch (Rc(cw)) {
      // d holds the discarded bits. A tie rounds up only when the last kept bit is odd, which
      // makes it even.
      case kRcNearest: inc = d > half || (d == half && (kept & 1)); break;
      case kRcDown: inc = neg && d; break;
      case kRcUp: inc = !neg && d; break;
      default: inc = false;
    }
    uint32_t e = exp - (lo - 1);
    kept += inc;
    // A carry out of the top means kept is exactly 2^p; halving it and raising the exponent keeps
    // the value.
    if (kept >> p) {
      kept >>= 1;
      ++e;
    }
    // Rounding the largest finite value up brings e to max_e. The slow path then redoes the store
    // from v, so that overflow gets its flags.
    if (e < max_e) [[likely]] {
      const uint64_t sign = uint64_t(neg) << (kSingle ? 31 : 63);
      // The mask removes the integer bit, which is implicit in the stored format. For 1.5f, e =
      // 127 and kept = 0xC00000 give 0x3FC00000.
      const uint64_t bits = sign | (uint64_t(e) << (p - 1)) | (kept & ((1ull << (p - 1)) - 1));
      return {bits, uint16_t(d ? kPE : 0), inc};
    }
  }
  return StoreFloatSlow(cw, v, kSingle);
}

// Stores ST(0) without popping it. The callers run Sync first; an empty register returns the
// format's indefinite NaN and records an underflow.
template <bool kSingle>
[[gnu::always_inline]] inline uint64_t StoreFloatTo(State& s) {
  PendingCheck(s);
  s.sw &= ~kC1;
  if (IsEmpty(s, 0)) [[unlikely]] {
    StackUnderflow(s);
    return kSingle ? 0xFFC00000u : 0xFFF8000000000000ull;
  }
  const StoreBits r = StoreFloatImpl<kSingle>(s.cw, St(s, 0));
  s.sw = uint16_t(s.sw | r.flags | (r.up ? kC1 : 0));
  if (r.flags & ~s.cw & 0x3F) s.pending = 1;
  return r.bits;
}

}  // namespace

StoreBits StoreFloat(uint32_t cw, F80 v, bool single) {
  return single ? StoreFloatImpl<true>(cw, v) : StoreFloatImpl<false>(cw, v);
}

uint32_t StoreF32(State& s) {
  Sync(s);
  return uint32_t(StoreFloatTo<true>(s));
}
uint64_t StoreF64Full(State& s) {
  Sync(s);
  return StoreFloatTo<false>(s);
}

// No conversion takes place, so a signalling NaN is returned as it is and only an empty ST(0) adds
// flags.
F80 StoreF80(State& s) {
  Sync(s);
  PendingCheck(s);
  s.sw &= ~kC1;
  if (IsEmpty(s, 0)) {
    StackUnderflow(s);
    return kIndefinite;
  }
  return St(s, 0);
}

void StoreStFull(State& s, int i) {
  Sync(s);
  PendingCheck(s);
  s.sw &= ~kC1;
  F80 v;
  if (IsEmpty(s, 0)) {
    StackUnderflow(s);
    v = kIndefinite;
  } else {
    v = St(s, 0);
  }
  // SetSt also marks the target as occupied, so an empty destination becomes valid, even when it
  // receives the indefinite.
  SetSt(s, i & 7, v);
}

// Integer stores.

StoreBits StoreIntValue(uint32_t cw, F80 v, int64_t lo, int64_t hi) {
  const uint32_t x = Exp(v);
  // The lower bound doubles as the integer indefinite, for example 0x8000 in a 16-bit store.
  const StoreBits indefinite{uint64_t(lo), kIE, false};
  if (x == 0x7FFF || (x != 0 && !(v.sig & kJ))) return indefinite;
  const extFloat80_t a = ToSf(v);
  SfSetup(SfMode(cw), 80);
  const int64_t r = extF80_to_i64(a, SfMode(cw), true);
  const unsigned sf = softfloat_exceptionFlags;
  // The range is tested after rounding: under nearest, 32767.4 fits a 16-bit store, but 32767.5
  // becomes 32768 and yields the indefinite with IE alone.
  if ((sf & softfloat_flag_invalid) || r < lo || r > hi) return indefinite;
  const uint16_t flags = MapSfFlags(sf);
  bool up = false;
  if (sf & softfloat_flag_inexact) {
    switch (Rc(cw)) {
      case kRcDown: up = Neg(v); break;
      case kRcUp: up = !Neg(v); break;
      case kRcZero: up = false; break;
      // Under nearest, 3.5 gives 4 against 3 toward zero, so C1 is set; 2.5 gives 2 both ways, so
      // it is not.
      default: up = extF80_to_i64_r_minMag(a, false) != r;
    }
  }
  return {uint64_t(r), flags, up};
}

namespace {

int64_t StoreInt(State& s, int64_t lo, int64_t hi) {
  PendingCheck(s);
  s.sw &= ~kC1;
  if (IsEmpty(s, 0)) {
    StackUnderflow(s);
    return lo;
  }
  const StoreBits r = StoreIntValue(s.cw, St(s, 0), lo, hi);
  RaiseFlags(s, r.flags);
  SetC1(s, r.up);
  return int64_t(r.bits);
}

}  // namespace

int16_t StoreI16(State& s) {
  Sync(s);
  return int16_t(StoreInt(s, -0x8000, 0x7FFF));
}
int32_t StoreI32(State& s) {
  Sync(s);
  // The ll suffix matters: without it the literal is unsigned and its negation stays positive.
  return int32_t(StoreInt(s, -0x80000000ll, 0x7FFFFFFF));
}
int64_t StoreI64(State& s) {
  Sync(s);
  return StoreInt(s, INT64_MIN, INT64_MAX);
}

}  // namespace talvo::x87

// The run interface's float stores, here so that the fast path inlines.
namespace talvo::x87::run {

// No State is touched: flags and C1 go back to the caller, who has to merge them into the status
// word.
StoreResult StoreF32(uint32_t cw, V a) {
  const StoreBits b = StoreFloatImpl<true>(cw, F80{a.sig, a.se});
  return StoreResult{b.bits, b.flags, uint8_t(b.up)};
}

StoreResult StoreF64(uint32_t cw, V a) {
  const StoreBits b = StoreFloatImpl<false>(cw, F80{a.sig, a.se});
  return StoreResult{b.bits, b.flags, uint8_t(b.up)};
}

}  // namespace talvo::x87::run
