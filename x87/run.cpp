// The x87 run value operations: the State operations' computations on values
// passed and returned by value.
#include "x87/run.h"

#include "x87/internal.h"

namespace talvo::x87::run {

// Runs the x87 loads, stores, square root and compares on values instead of on a State. Each
// function turns its V operands into F80, calls the same helper that the State side uses, and
// packs the value with its flags and C1 into a plain struct. Nothing here tracks the stack, checks
// for empty registers or sets pending, so that is left to the caller.
bool g_enabled = true;
bool g_doubles = true;

namespace {

inline F80 ToF80(V v) { return F80{v.sig, v.se}; }
inline Result ToResult(const Rounded& r) { return Result{r.sig, r.se, r.flags, uint8_t(r.up)}; }
inline StoreResult ToStore(const StoreBits& b) { return StoreResult{b.bits, b.flags, uint8_t(b.up)}; }
// An unordered result 0x4500 with IE (bit 0) packs to 0x00014500.
inline uint32_t CompareWord(uint16_t cc, uint16_t flags) { return uint32_t(cc) | (uint32_t(flags) << 16); }

// Applies the operand checks of a State load without the push. Quieting a signalling NaN reports
// IE.
Result LoadWidened(F80 v, bool denormal) {
  uint16_t flags = denormal ? kDE : 0;
  if (IsSNaN(v)) {
    v.sig |= kQuietBit;
    flags = kIE;
  }
  return Result{v.sig, v.se, flags, 0};
}

}  // namespace

// The arithmetic functions live beside the core, in arith.cpp.
Result Sqrt(uint32_t cw, V a) { return ToResult(SqrtOf(cw, ToF80(a))); }
Result LoadF32(uint32_t bits) { return LoadWidened(Widen32(bits), F32IsDenormal(bits)); }
Result LoadF64(uint64_t bits) { return LoadWidened(Widen64(bits), F64IsDenormal(bits)); }

V FromInt(int64_t v) {
  const F80 f = WidenI(v);
  return V{f.sig, f.se};
}

V ConstValue(uint32_t cw, Const c) {
  const F80 f = ConstOf(cw, c);
  return V{f.sig, f.se};
}

StoreResult StoreI16(uint32_t cw, V a) { return ToStore(StoreIntValue(cw, ToF80(a), -0x8000, 0x7FFF)); }
StoreResult StoreI32(uint32_t cw, V a) { return ToStore(StoreIntValue(cw, ToF80(a), -0x80000000ll, 0x7FFFFFFF)); }
StoreResult StoreI64(uint32_t cw, V a) { return ToStore(StoreIntValue(cw, ToF80(a), INT64_MIN, INT64_MAX)); }

uint32_t Compare(V a, V b, bool unordered) {
  // CompareCC ORs into flags, so they have to start at zero.
  uint16_t flags = 0;
  const uint16_t cc = CompareCC(ToF80(a), ToF80(b), unordered, false, flags);
  return CompareWord(cc, flags);
}

uint32_t CompareF32(V a, uint32_t bits) {
  uint16_t flags = 0;
  // The denormal test uses the original bits, because widening normalizes the operand and hides
  // that it was denormal.
  const uint16_t cc = CompareCC(ToF80(a), Widen32(bits), false, F32IsDenormal(bits), flags);
  return CompareWord(cc, flags);
}

uint32_t CompareF64(V a, uint64_t bits) {
  uint16_t flags = 0;
  const uint16_t cc = CompareCC(ToF80(a), Widen64(bits), false, F64IsDenormal(bits), flags);
  return CompareWord(cc, flags);
}

}  // namespace talvo::x87::run
