// Stand-ins for instruction families whose emitter file is not in the tree:
// their instructions become unimplemented sites. CMake defines
// LIFTER_HAVE_EMIT_<FAMILY> for every lifter/emit_<family>.cpp it compiles,
// and the stand-ins of that family drop out.
#include "lifter/insn_emitter.h"

#ifdef LIFTER_HAVE_EMIT_X87_RUNS
#include "lifter/emit_x87.h"
#endif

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

// x87 runs: found and written by emit_x87_runs.cpp when it is present;
// without it no run is found and every x87 instruction is its own block.
#ifdef LIFTER_HAVE_EMIT_X87_RUNS
std::map<u32, u32> Emitter::FindX87Runs(const Function& fn, const std::set<u32>& labels) const {
  return FindX87RunsOf(program, fn, labels);
}
void Emitter::EmitX87Run(const Function& fn, u32 first, u32 last, std::string& out,
                         std::set<u32>& referenced, EmitStats& stats) const {
  EmitX87RunOf(program, decoder, fn, first, last, out, referenced, stats);
}
#else
std::map<u32, u32> Emitter::FindX87Runs(const Function&, const std::set<u32>&) const { return {}; }
void Emitter::EmitX87Run(const Function& fn, u32 first, u32 last, std::string& out,
                         std::set<u32>& referenced, EmitStats& stats) const {
  for (auto it = fn.insns.find(first); it != fn.insns.end() && it->first <= last; ++it) {
    ++stats.count;
    out += Fmt("  { // %08X ", it->first) + decoder.Format(it->second) + "\n";
    InsnEmitter(program, fn, it->second, &out, &referenced, &stats).Emit();
    out += "  }\n";
  }
}
#endif

#ifndef LIFTER_HAVE_EMIT_MMX
void InsnEmitter::EmitMmx() { Unimpl(); }
#endif

#ifndef LIFTER_HAVE_EMIT_SSE
void InsnEmitter::EmitSse() { Unimpl(); }
#endif

}  // namespace lifter
