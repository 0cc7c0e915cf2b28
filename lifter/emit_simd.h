// Lookups shared by the MMX and SSE instruction emitters (emit_mmx.cpp,
// emit_sse.cpp): the 64-bit packed operations, lane shifts and integer
// unpacks, and the dispatch tests of the two families.
#pragma once

#include <Zydis/Zydis.h>

#include <map>
#include <set>
#include <string>
#include <vector>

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

// What one function's text says about keeping the guest's MXCSR flags in
// the host's (see HostFlagsPlan).
struct HostFlagsUse {
  bool alone = false;  // nothing in it could see them but at calls
  bool arith = false;  // SSE arithmetic or roots, which the host would do
  bool x87 = false;    // x87 work
  bool folds = false;  // calls other than direct ones (the runtime, dispatch)
  std::vector<u32> callees;  // direct calls
};

// Which functions may be called with the guest's MXCSR flags kept in the
// host's (::talvo::sse::HostFlags): those in which nothing could see them
// there, with no call that must fold them first, and whose callees all are
// such functions in turn. A function that keeps the flags (its text alone
// decides: KeepXmmInLocals) folds them around every other call; its direct
// calls are marks in its text until Resolve, once every function it may
// call has been added.
class HostFlagsPlan {
 public:
  void Add(u32 entry, HostFlagsUse use);
  bool Transparent(u32 entry) const;
  // Replaces the call marks in generated text by the calls, folded where
  // the callee is not transparent.
  void Resolve(std::string& text) const;

 private:
  void Solve() const;
  std::map<u32, HostFlagsUse> uses_;
  mutable std::set<u32> transparent_;
  mutable bool solved_ = false;
};

// The XMM registers of a lifted function live in locals xmm0..xmm7, as the
// general registers do: the compiler may then keep them in host registers,
// which it cannot do with c.xmm (every guest store may alias the Ctx). Given
// the text of a whole function from `body_start` on, declares the locals of
// the registers the function names, loaded from the Ctx, and stores them
// back with every LIFT_SPILL and loads them again with every LIFT_RELOAD.
// Also decides whether the function keeps the guest's MXCSR flags in the
// host's, and records what its text says in `plan` (without a plan, its
// direct calls fold the flags as all others do).
void KeepXmmInLocals(const Function& fn, std::string& text, size_t body_start, HostFlagsPlan* plan);

}  // namespace lifter
