// Stand-ins for instruction families whose emitter file is not in the tree:
// their instructions become unimplemented sites. CMake defines
// LIFTER_HAVE_EMIT_<FAMILY> for every lifter/emit_<family>.cpp it compiles,
// and the stand-ins of that family drop out.
#include "lifter/insn_emitter.h"

namespace lifter {

#ifndef LIFTER_HAVE_EMIT_INT
bool InsnEmitter::EmitInt() { return false; }
void InsnEmitter::EmitAlu() { Unimpl(); }
void InsnEmitter::EmitShift() { Unimpl(); }
#endif

#ifndef LIFTER_HAVE_EMIT_CONTROL
bool InsnEmitter::EmitControl() { return false; }
bool InsnEmitter::EmitStackFlagSystem() { return false; }
std::string InsnEmitter::GotoOrTail(u32 target) {
  return "{ LIFT_SPILL; ::talvo::BadJump(c, " + Site() + ", " + Hex(target) + "); }";
}
std::string InsnEmitter::TailCall(u32 target) {
  referenced->insert(target);
  return std::string("{ LIFT_SPILL; ") + TailAttr() + "return " + FnName(target) + "(c); }";
}
const char* CondExpr(ZydisMnemonic) { return nullptr; }
#endif

#ifndef LIFTER_HAVE_EMIT_STRING
void InsnEmitter::EmitLocked() { Unimpl(); }
void InsnEmitter::EmitString() { Unimpl(); }
#endif

#ifndef LIFTER_HAVE_EMIT_X87
void InsnEmitter::EmitX87() { Unimpl(); }
#endif

#ifndef LIFTER_HAVE_EMIT_MMX
void InsnEmitter::EmitMmx() { Unimpl(); }
#endif

#ifndef LIFTER_HAVE_EMIT_SSE
void InsnEmitter::EmitSse() { Unimpl(); }
#endif

}  // namespace lifter
