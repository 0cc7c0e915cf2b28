// x87 instructions in generated code: the per-instruction text on the
// thread's x87 state (outside runs and in a run's fallback path), the stack
// model of x87 runs, and the text of a run's 80-bit and native-double paths.
#pragma once

#include <Zydis/Zydis.h>

#include <climits>
#include <map>
#include <set>
#include <string>

#include "lifter/insn_emitter.h"

namespace lifter {

// --- shared tables --------------------------------------------------------------

// x87 category, fwait, or an fcmovcc form.
bool IsX87(const ZydisDecodedInstruction& d);
bool IsFcmov(ZydisMnemonic m);
// "Add", "Mul", "Sub", "SubR", "Div", "DivR" for the arithmetic forms; null otherwise.
const char* X87OpName(ZydisMnemonic m);
// "One", "L2T", "L2E", "Pi", "LG2", "LN2", "Zero" for the constant loads; null otherwise.
const char* X87ConstName(ZydisMnemonic m);
bool X87Integer(ZydisMnemonic m);  // fiadd, fisub, fisubr, fimul, fidiv, fidivr
bool X87Pops(ZydisMnemonic m);     // faddp, fsubp, fsubrp, fmulp, fdivp, fdivrp
// Condition on F of an fcmovcc; null for any other mnemonic.
const char* FcmovCond(ZydisMnemonic m);
// st0..st7 -> 0..7; -1 for any other register.
int StIndex(ZydisRegister r);
// ST index of visible operand i.
int St(const InsnEmitter& e, int i);
// "::talvo::lift::Rd<T>(B, m<i>)" for a width in bytes.
std::string RdMem(const InsnEmitter& e, int i, int bytes);

// --- run stack model ---------------------------------------------------------------

// Stack positions relative to the top at run entry: slot 0 is ST(0) at
// entry, slot -1 the register the first push fills. Slot k lives in
// physical register (rtop + k) & 7; its mask bit is k & 7.
struct X87Sim {
  enum class Slot : uint8_t { AtEntry = 0, Live = 1, Popped = 2 };

  explicit X87Sim(char prefix) : prefix(prefix) {}

  bool accepting = true;
  int rel_top = 0;
  u32 need_full = 0;   // read before written: must hold values at entry
  u32 need_empty = 0;  // pushed onto unknown: must be empty at entry
  bool c1_set = false;
  bool cc_set = false;
  // The next instruction's C1 is overwritten before anything reads it: its
  // arithmetic needs its exact error only while the inexact flag is not yet
  // raised (set by the run frame per instruction).
  bool c1_dead = false;
  std::map<int, Slot> slots;
  std::set<int> loaded;
  std::set<int> written;
  std::set<int> touched;
  // The slots touched (none yet: an untouched top at entry leaves all eight
  // registers to pushes).
  int lowest = INT_MAX;
  int highest = INT_MIN;
  char prefix;

  std::string Var(int k) const;
  std::string Read(int i);
  std::string Write(int i);
  std::string Push();
  void Pop();
  void Range(int k);
  // The run's status word: entry bits, the flags raised, C1 and C0/C2/C3 of
  // the instructions that set them.
  std::string StatusExpr() const;

  Slot StateOf(int k) const {
    auto it = slots.find(k);
    return it == slots.end() ? Slot::AtEntry : it->second;
  }
};

// --- instruction text ------------------------------------------------------------

// The instruction on c.fpu through the state API (memory operands already
// prepared).
void EmitX87State(InsnEmitter& e);
// While one lives, EmitX87State tells the fronts of the arithmetic and the
// root whether the instruction's C1 is dead: overwritten on every way on
// before anything reads it (a run's fallback path knows this from the run's
// own analysis).
class X87C1DeadScope {
 public:
  explicit X87C1DeadScope(bool dead);
  ~X87C1DeadScope();
  X87C1DeadScope(const X87C1DeadScope&) = delete;
  X87C1DeadScope& operator=(const X87C1DeadScope&) = delete;

 private:
  bool was_;
};
// The 80-bit run path of one x87 instruction; false when refused.
bool EmitX87Fast(InsnEmitter& e, X87Sim& model);
// The double run path of one x87 instruction; sets `resume` when the text
// holds a bail-out test; false when refused.
bool EmitX87Double(InsnEmitter& e, X87Sim& model, const std::string& bail, bool& resume);
// One instruction of a run's 80-bit or double path: x87 instructions are
// prepared and written by the functions above, any other through Emit.
bool EmitInRun(InsnEmitter& e, X87Sim& model);
bool EmitInRunDouble(InsnEmitter& e, X87Sim& model, const std::string& bail, bool& resume);

// --- runs ------------------------------------------------------------------------------

// May stand inside a run without being x87: no MMX, and no call, branch,
// interrupt, return or system instruction.
bool RunNeutral(const Insn& insn);
// First address of every run -> address of its last x87 instruction.
std::map<u32, u32> FindX87RunsOf(const Program& program, const Function& fn,
                                 const std::set<u32>& labels);
// Appends the block of the run [first, last].
void EmitX87RunOf(const Program& program, const Decoder& decoder, const Function& fn, u32 first,
                  u32 last, std::string& out, std::set<u32>& referenced, EmitStats& stats);

}  // namespace lifter
