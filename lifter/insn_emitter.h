// The per-instruction emitter: turns one decoded instruction into the C++
// lines that stand for it inside a lifted function. `Emit` hands each
// instruction to the emitter of its family; the operand machinery here
// (registers, immediates, memory operand addresses, stores, the
// unimplemented fallback) is shared by every family.
//
// Where the members are defined:
//   insn_emitter.cpp   Emit and the operand machinery, Push32, the free
//                      helpers MemType, Gpr32Name, IsHi8, SegValue.
//   emit_int.cpp       EmitInt, EmitAlu, EmitShift.
//   emit_control.cpp   EmitControl, EmitStackFlagSystem, GotoOrTail,
//                      TailCall, CondExpr.
//   emit_string.cpp    EmitString, EmitLocked.
//   emit_x87.cpp       EmitX87.
//   emit_mmx.cpp       EmitMmx.
//   emit_sse.cpp       EmitSse.
// Each family file defines every member listed for it; each is listed in
// lifter/CMakeLists.txt.
#pragma once

#include <Zydis/Zydis.h>

#include <set>
#include <string>

#include "lifter/decoder.h"
#include "lifter/emitter.h"

namespace lifter {

// Unsigned host type of a width in bytes (1, 2, 4, 8); null for any other.
const char* MemType(int bytes);
// Name of a 32-bit general register ("eax" ... "edi"); null for any other.
const char* Gpr32Name(ZydisRegister reg);
// ah, ch, dh, bh.
bool IsHi8(ZydisRegister reg);
// Fixed selector text of a segment register ("0x23u" for ds); null for a
// register that is no segment register.
const char* SegValue(ZydisRegister reg);
// Condition text on F for a jcc, setcc, cmovcc or fcmovcc mnemonic; null
// for any other (emit_control.cpp).
const char* CondExpr(ZydisMnemonic mnemonic);

class InsnEmitter {
 public:
  InsnEmitter(const Program& program, const Function& function, const Insn& insn, std::string* out,
              std::set<u32>* referenced, EmitStats* stats)
      : program(program),
        function(function),
        insn(insn),
        decoded(insn.decoded),
        operands(insn.operands),
        out(out),
        referenced(referenced),
        stats(stats) {}

  // Writes the whole text of the instruction.
  void Emit();

  // --- operand machinery (insn_emitter.cpp) ---

  // Writes "const uint32_t m<i> = <address>;" for every visible memory
  // operand; false when an address cannot be expressed.
  bool PrepareMem();
  // Writes the unimplemented fallback for the instruction and counts it.
  void Unimpl();
  // Appends four blanks, the line and a newline.
  void L(const std::string& line);
  int Nvis() const { return decoded.operand_count_visible; }
  const ZydisDecodedOperand& Op(int i) const { return operands[i]; }
  bool IsMem(int i) const { return operands[i].type == ZYDIS_OPERAND_TYPE_MEMORY; }
  bool IsReg(int i) const { return operands[i].type == ZYDIS_OPERAND_TYPE_REGISTER; }
  bool IsImm(int i) const { return operands[i].type == ZYDIS_OPERAND_TYPE_IMMEDIATE; }
  // Width of operand i in bytes.
  int Bytes(int i) const { return operands[i].size / 8; }
  // Value expression (uint32_t) of operand i at a width in bytes (0: its own).
  std::string Read(int i, int width = 0) const;
  // Statement storing a value expression into operand i (0: its own width).
  std::string Write(int i, const std::string& value, int width = 0) const;
  std::string ReadReg(ZydisRegister reg) const;
  std::string WriteReg(ZydisRegister reg, const std::string& value) const;
  // Address expression of memory operand i; "FS + " leads when with_fs and
  // the operand is fs-relative.
  std::string AddrExpr(int i, bool with_fs) const;
  // Memory operand i has 32-bit base and index registers (or none) and a
  // segment other than gs.
  bool AddrOk(int i) const;
  // The accumulator of a width: eax (4), ax (2), al (any other).
  static ZydisRegister Acc(int width);
  // Index of the last visible memory operand, -1 when there is none.
  int MemIndex() const;
  // The instruction's own address as "0x%Xu": the site of its runtime calls.
  std::string Site() const { return Hex(insn.address); }
  // A lock prefix, at least one visible operand, and operand 0 in memory.
  bool Locked() const;
  // "esp -= 4; ::talvo::lift::Wr<uint32_t>(B, esp, <value>);"
  void Push32(const std::string& value);

  // --- control transfer (emit_control.cpp) ---

  // Resume sites, calls, traps, jcxz/jecxz/loop*, jmp, ret, jcc, setcc,
  // cmovcc: writes the text and returns true; false for any other
  // instruction. Called before the memory operands are prepared.
  bool EmitControl();
  // push/pop and their 16-bit, all-register and segment forms, enter,
  // leave, pushfd, popfd, the flag instructions, cpuid, rdtsc, nop, pause:
  // writes the text and returns true; false for any other mnemonic.
  // Memory operands are prepared.
  bool EmitStackFlagSystem();
  // Statement continuing at a direct target: a tail call, a goto, or BadJump.
  std::string GotoOrTail(u32 target);
  // "{ LIFT_SPILL; <TailAttr>return f_X(c); }", recording the target.
  std::string TailCall(u32 target);
  // Statement raising processor exception code (a C++ literal) at this
  // instruction, with Eip eip in the handlers' CONTEXT.
  std::string RaiseCpu(const std::string& code, const std::string& eip);

  // --- integer data instructions (emit_int.cpp) ---

  // Moves and conversions, the arithmetic-logic group, shifts, double
  // shifts, multiplication, division, bit scans and tests, xchg, xadd,
  // cmpxchg (unlocked and locked), cmpxchg8b: writes the text and returns
  // true; false for any other mnemonic. Memory operands are prepared.
  bool EmitInt();
  void EmitAlu();
  void EmitShift();

  // --- locked and string instructions (emit_string.cpp) ---

  // Lock-prefixed read-modify-write with operand 0 in memory (not xchg,
  // cmpxchg, cmpxchg8b). Memory operands are prepared.
  void EmitLocked();
  // movs, stos, lods, scas, cmps with their repeat prefixes. Nothing is
  // prepared.
  void EmitString();

  // --- x87, MMX, SSE (emit_x87.cpp, emit_mmx.cpp, emit_sse.cpp) ---
  void EmitX87();
  void EmitMmx();
  void EmitSse();

  const Program& program;
  const Function& function;
  const Insn& insn;
  const ZydisDecodedInstruction& decoded;
  const ZydisDecodedOperand* operands;
  std::string* out;
  std::set<u32>* referenced;
  EmitStats* stats;
};

}  // namespace lifter
