// Lookups shared by the MMX and SSE instruction emitters (emit_mmx.cpp,
// emit_sse.cpp): the 64-bit packed operations, lane shifts and integer
// unpacks, and the dispatch tests of the two families.
#pragma once

#include <Zydis/Zydis.h>

#include <string>

#include "lifter/decoder.h"

namespace lifter {

// One row of the packed-operation table: the mnemonic, the name of the
// 64-bit operation as the text writes it (after "mmx::" or "simd::"), and
// whether it packs two values into one.
struct PackedOp {
  ZydisMnemonic mnemonic;
  const char* op;
  bool pack;
};

// The row of a mnemonic, or null.
const PackedOp* FindPackedOp(ZydisMnemonic mnemonic);
// Name of a lane shift ("Shl<uint16_t>", "Psraw", ...), or null.
const char* ShiftOp(ZydisMnemonic mnemonic);
// Lane type and half of an integer unpack; false for any other mnemonic.
bool UnpackOp(ZydisMnemonic mnemonic, const char** lane_type, bool* high);

// emms, or an MMX register among the visible operands.
bool UsesMmx(const ZydisDecodedInstruction& decoded, const ZydisDecodedOperand* operands);
// ISA set SSE, SSE2, SSE MXCSR or SSE prefetch.
bool IsSse(const ZydisDecodedInstruction& decoded);
// Forgets which XMM lanes the text last wrote with values known to hold no
// denormal: at a function's start, at every label and after every call out.
void ForgetXmmValues();
// xmm0..xmm7 -> 0..7; -1 for any other register.
int XmmIndex(ZydisRegister reg);

// The XMM registers of a lifted function live in locals xmm0..xmm7, as the
// general registers do: the compiler may then keep them in host registers,
// which it cannot do with c.xmm (every guest store may alias the Ctx). Given
// the text of a whole function from `body_start` on, declares the locals of
// the registers the function names, loaded from the Ctx, and stores them
// back with every LIFT_SPILL and loads them again with every LIFT_RELOAD.
void KeepXmmInLocals(const Function& fn, std::string& text, size_t body_start);

}  // namespace lifter
