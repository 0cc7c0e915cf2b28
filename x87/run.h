// The x87 run value API: what generated code calls while an x87 run keeps the
// stack registers in locals. Pure functions of their arguments; each gives
// bit for bit what the State operation of the same name gives.
#pragma once

#include <cstdint>

#include "x87/state.h"
#include "x87/export.h"

TALVO_X87_API_BEGIN

namespace talvo::x87::run {

struct V {
  uint64_t sig;
  uint16_t se;
};

struct Result {
  uint64_t sig;
  uint16_t se;
  uint16_t flags;  // exception flags in status-word positions
  uint8_t up;      // C1: rounding increased the magnitude
};

struct StoreResult {
  uint64_t bits;  // float bits in the low half, or the integer as a signed 64-bit value
  uint16_t flags;
  uint8_t up;
};

// Written once by the runtime before guest code runs; read by the generated-code header.
extern bool g_enabled;
extern bool g_doubles;

Result Arith(uint32_t cw, Op op, V a, V b);
Result ArithF32(uint32_t cw, Op op, V a, uint32_t bits);
Result ArithF64(uint32_t cw, Op op, V a, uint64_t bits);
Result ArithI16(uint32_t cw, Op op, V a, int16_t v);
Result ArithI32(uint32_t cw, Op op, V a, int32_t v);
Result Sqrt(uint32_t cw, V a);
Result LoadF32(uint32_t bits);
Result LoadF64(uint64_t bits);
V FromInt(int64_t v);
V ConstValue(uint32_t cw, Const c);
StoreResult StoreF32(uint32_t cw, V a);
StoreResult StoreF64(uint32_t cw, V a);
StoreResult StoreI16(uint32_t cw, V a);
StoreResult StoreI32(uint32_t cw, V a);
StoreResult StoreI64(uint32_t cw, V a);
// Compare words: C0 C2 C3 in their status-word bits, exception flags from bit 16.
uint32_t Compare(V a, V b, bool unordered);
uint32_t CompareF32(V a, uint32_t bits);
uint32_t CompareF64(V a, uint64_t bits);

}  // namespace talvo::x87::run
TALVO_X87_API_END
