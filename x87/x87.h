// The x87 state API: one function per x87 instruction form, working on the
// guest thread's State. Every operation gives the masked response of the
// processor and never traps; an unmasked exception also sets State::pending.
#pragma once

#include <cstdint>

#include "x87/state.h"
#include "x87/export.h"

TALVO_X87_API_BEGIN

namespace talvo::x87 {

// Turns the exact integer paths off so that every computation goes through
// SoftFloat; no result depends on it.
extern bool g_softfloat_only;

// Register file and control words.
void Init(State& s);
uint16_t StatusWord(const State& s);
uint16_t ControlWord(const State& s);
void SetControlWord(State& s, uint16_t v);
void ClearExceptions(State& s);
uint16_t TagWord(const State& s);
void Pop(State& s);
void Xch(State& s, int i);
void CopySt(State& s, int i);
// FCMOVcc: an empty ST(0) or ST(i) faults whether or not `cond` holds.
void CondCopySt(State& s, bool cond, int i);
void Free(State& s, int i);
void IncStp(State& s);
void DecStp(State& s);

// Loads and stores.
void LoadF32(State& s, uint32_t bits);
void LoadF64(State& s, uint64_t bits);
void LoadF80(State& s, F80 v);
void LoadSt(State& s, int i);
void LoadI16(State& s, int16_t v);
void LoadI32(State& s, int32_t v);
void LoadI64(State& s, int64_t v);
void LoadConst(State& s, Const c);
uint32_t StoreF32(State& s);
uint64_t StoreF64(State& s);
F80 StoreF80(State& s);
void StoreSt(State& s, int i);
int16_t StoreI16(State& s);
int32_t StoreI32(State& s);
int64_t StoreI64(State& s);

// Arithmetic.
void ArithF32(State& s, Op op, uint32_t bits);
void ArithF64(State& s, Op op, uint64_t bits);
void ArithI16(State& s, Op op, int16_t v);
void ArithI32(State& s, Op op, int32_t v);
void ArithSt0Sti(State& s, Op op, int i);  // ST(0) = ST(0) op ST(i)
void ArithStiSt0(State& s, Op op, int i);  // ST(i) = ST(i) op ST(0)

// Compares and single-operand operations.
struct EFlags {
  bool zf;
  bool pf;
  bool cf;
};
void CompareSt(State& s, int i, bool unordered);
void CompareF32(State& s, uint32_t bits);
void CompareF64(State& s, uint64_t bits);
void CompareI16(State& s, int16_t v);
void CompareI32(State& s, int32_t v);
EFlags CompareStEFlags(State& s, int i, bool unordered);
void Test(State& s);
void Examine(State& s);
void Chs(State& s);
void Abs(State& s);
void Sqrt(State& s);
void RndInt(State& s);
void Scale(State& s);
void Xtract(State& s);
void Prem(State& s);
void Prem1(State& s);

// Environment (28 bytes) and state (108 bytes) images, 32-bit protected-mode layout.
void StoreEnv(State& s, uint8_t* out);
void LoadEnv(State& s, const uint8_t* in);
void Save(State& s, uint8_t* out);
void Restore(State& s, const uint8_t* in);

}  // namespace talvo::x87
TALVO_X87_API_END
