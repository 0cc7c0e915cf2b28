/*
 * Turns one decoded x86 instruction into lines of C++ source text appended to out. Emit chooses
 * the instruction family and hands over to that family's emitter; the small helpers return
 * expression or statement text, and L appends a finished line. Memory operands go through locals
 * named m0, m1 and so on, which PrepareMem declares and Read and Write refer to, so the
 * declaration has to come first. A form that Emit finds no text for ends in Unimpl, which counts
 * it and writes a runtime call in its place.
 */
#include "lifter/insn_emitter.h"

namespace lifter {

// The nullptr for other sizes doubles as a test: Emit sends a 6-byte or 16-byte memory operand to
// Unimpl because of it.
const char* MemType(int bytes) {
  switch (bytes) {
    case 1: return "uint8_t";
    case 2: return "uint16_t";
    case 4: return "uint32_t";
    case 8: return "uint64_t";
    default: return nullptr;
  }
}

// Only full 32-bit registers have a name here, so AX or AL must pass through Enclosing first.
// AddrOk relies on the nullptr to refuse 16-bit addressing such as [bx+si].
const char* Gpr32Name(ZydisRegister reg) {
  switch (reg) {
    case ZYDIS_REGISTER_EAX: return "eax";
    case ZYDIS_REGISTER_ECX: return "ecx";
    case ZYDIS_REGISTER_EDX: return "edx";
    case ZYDIS_REGISTER_EBX: return "ebx";
    case ZYDIS_REGISTER_ESP: return "esp";
    case ZYDIS_REGISTER_EBP: return "ebp";
    case ZYDIS_REGISTER_ESI: return "esi";
    case ZYDIS_REGISTER_EDI: return "edi";
    default: return nullptr;
  }
}

bool IsHi8(ZydisRegister reg) {
  return reg == ZYDIS_REGISTER_AH || reg == ZYDIS_REGISTER_CH || reg == ZYDIS_REGISTER_DH ||
         reg == ZYDIS_REGISTER_BH;
}

// Segment registers have no state in the lifted code: a read gives a fixed selector. A non-null
// result also serves as the test for a segment register.
const char* SegValue(ZydisRegister reg) {
  switch (reg) {
    case ZYDIS_REGISTER_CS: return "0x1Bu";
    case ZYDIS_REGISTER_DS: case ZYDIS_REGISTER_ES: case ZYDIS_REGISTER_SS: return "0x23u";
    case ZYDIS_REGISTER_FS: return "0x3Bu";
    case ZYDIS_REGISTER_GS: return "0x0u";
    default: return nullptr;
  }
}

namespace {

ZydisRegister Enclosing(ZydisRegister reg) {
  return ZydisRegisterGetLargestEnclosing(ZYDIS_MACHINE_MODE_LEGACY_32, reg);
}

bool IsGpr(ZydisRegister reg) {
  const ZydisRegisterClass k = ZydisRegisterGetClass(reg);
  return k == ZYDIS_REGCLASS_GPR8 || k == ZYDIS_REGCLASS_GPR16 || k == ZYDIS_REGCLASS_GPR32;
}

bool IsX87(const ZydisDecodedInstruction& d) {
  return d.meta.category == ZYDIS_CATEGORY_X87_ALU || d.mnemonic == ZYDIS_MNEMONIC_FWAIT ||
         d.meta.category == ZYDIS_CATEGORY_FCMOV;
}

// Later sets such as SSE3 do not match and go on through Emit, which refuses an XMM register as
// operand 0.
bool IsSseIsa(ZydisISASet isa) {
  return isa == ZYDIS_ISA_SET_SSE || isa == ZYDIS_ISA_SET_SSE2 || isa == ZYDIS_ISA_SET_SSEMXCSR ||
         isa == ZYDIS_ISA_SET_SSE_PREFETCH;
}

}  // namespace

void InsnEmitter::L(const std::string& line) {
  out->append("    ");
  out->append(line);
  out->push_back('\n');
}

void InsnEmitter::Unimpl() {
  const char* name = ZydisMnemonicGetString(decoded.mnemonic);
  const std::string mnemonic = name ? name : "(unknown)";
  ++stats->unimplemented[mnemonic];
  // Zydis mnemonics are lower-case letters and digits; escaped all the same.
  L("LIFT_SPILL; ::talvo::Unimplemented(c, " + Site() + ", \"" + StringLiteralBody(mnemonic) +
    "\");");
}

// The text yields the register's value zero-extended to 32 bits. With eax = 0x12345678, ax reads
// as 0x5678, ah as 0x56 and al as 0x78.
std::string InsnEmitter::ReadReg(ZydisRegister reg) const {
  if (const char* seg = SegValue(reg)) return seg;
  if (!IsGpr(reg)) return "/*bad reg*/0u";
  const char* full = Gpr32Name(Enclosing(reg));
  if (!full) return "/*bad reg*/0u";
  const int width = ZydisRegisterGetWidth(ZYDIS_MACHINE_MODE_LEGACY_32, reg);
  if (width == 32) return full;
  if (width == 16) return Fmt("(%s & 0xFFFFu)", full);
  if (IsHi8(reg)) return Fmt("((%s >> 8) & 0xFFu)", full);
  return Fmt("(%s & 0xFFu)", full);
}

// A 16-bit or 8-bit write must keep the rest of the register, so the setter is given the old
// 32-bit value along with the new one.
std::string InsnEmitter::WriteReg(ZydisRegister reg, const std::string& value) const {
  if (SegValue(reg)) return "/* segment register write ignored */";
  const char* full = IsGpr(reg) ? Gpr32Name(Enclosing(reg)) : nullptr;
  // A control or debug register has no state here; the caller writes the
  // fallback for such a store before it gets this far.
  if (!full) return "/*bad reg*/;";
  const int width = ZydisRegisterGetWidth(ZYDIS_MACHINE_MODE_LEGACY_32, reg);
  if (width == 32) return std::string(full) + " = uint32_t(" + value + ");";
  const char* setter = width == 16 ? "SetLo16" : IsHi8(reg) ? "SetHi8" : "SetLo8";
  return std::string(full) + " = ::talvo::lift::" + setter + "(" + full + ", " + value + ");";
}

// Width 0 means the operand's own size. Another width affects only memory and immediates; a
// register is read at its own size.
std::string InsnEmitter::Read(int i, int width) const {
  if (width == 0) width = Bytes(i);
  const ZydisDecodedOperand& op = operands[i];
  switch (op.type) {
    case ZYDIS_OPERAND_TYPE_REGISTER:
      return ReadReg(op.reg.value);
    case ZYDIS_OPERAND_TYPE_MEMORY: {
      const char* type = MemType(width);
      if (!type) return "/*bad operand*/0u";
      return Fmt("uint32_t(::talvo::lift::Rd<%s>(B, m%d))", type, i);
    }
    case ZYDIS_OPERAND_TYPE_IMMEDIATE: {
      // A signed immediate arrives sign-extended to 64 bits, so it is cut to the width: -1 becomes
      // 0xFF, 0xFFFF or 0xFFFFFFFF for 1, 2 or 4 bytes.
      u64 v = op.imm.value.u;
      if (width == 1) v &= 0xFF;
      else if (width == 2) v &= 0xFFFF;
      return Hex(static_cast<u32>(v));
    }
    default:
      return "/*bad operand*/0u";
  }
}

std::string InsnEmitter::Write(int i, const std::string& value, int width) const {
  if (width == 0) width = Bytes(i);
  if (IsReg(i)) return WriteReg(operands[i].reg.value, value);
  const char* type = MemType(width);
  if (!type) return "/*bad operand*/;";
  return Fmt("::talvo::lift::Wr<%s>(B, m%d, %s(", type, i, type) + value + "));";
}

// Sums base, index times scale and displacement in 32 bits, so a displacement of -4 becomes
// 0xFFFFFFFC and wraps as on the processor. A register without a 32-bit name is silently left out,
// which is why AddrOk has to pass first.
std::string InsnEmitter::AddrExpr(int i, bool with_fs) const {
  const ZydisDecodedOperandMem& m = operands[i].mem;
  std::string parts;
  auto add = [&](const std::string& p) {
    if (!parts.empty()) parts += " + ";
    parts += p;
  };
  if (with_fs && m.segment == ZYDIS_REGISTER_FS) add("FS");
  if (const char* base = Gpr32Name(m.base)) add(base);
  if (const char* index = Gpr32Name(m.index)) add(m.scale > 1 ? Fmt("%s * %du", index, m.scale) : index);
  // With neither register nor displacement the sum would be empty, so a zero displacement is still
  // written.
  if (m.disp.has_displacement || parts.empty()) add(Hex(static_cast<u32>(m.disp.value)));
  return "uint32_t(" + parts + ")";
}

// FS is the one segment whose base AddrExpr adds; the others accepted here count as base 0. GS is
// refused.
bool InsnEmitter::AddrOk(int i) const {
  const ZydisDecodedOperandMem& m = operands[i].mem;
  auto reg_ok = [](ZydisRegister r) { return r == ZYDIS_REGISTER_NONE || Gpr32Name(r) != nullptr; };
  if (!reg_ok(m.base) || !reg_ok(m.index)) return false;
  switch (m.segment) {
    case ZYDIS_REGISTER_NONE: case ZYDIS_REGISTER_DS: case ZYDIS_REGISTER_ES:
    case ZYDIS_REGISTER_SS: case ZYDIS_REGISTER_CS: case ZYDIS_REGISTER_FS:
      return true;
    default:
      return false;
  }
}

// Fixing each address in a const local before the instruction's own effects keeps it right when
// the instruction then changes its base or index register.
bool InsnEmitter::PrepareMem() {
  for (int i = 0; i < Nvis(); ++i) {
    if (!IsMem(i)) continue;
    if (!AddrOk(i)) return false;
    L(Fmt("const uint32_t m%d = ", i) + AddrExpr(i, true) + ";");
  }
  return true;
}

ZydisRegister InsnEmitter::Acc(int width) {
  return width == 4 ? ZYDIS_REGISTER_EAX : width == 2 ? ZYDIS_REGISTER_AX : ZYDIS_REGISTER_AL;
}

int InsnEmitter::MemIndex() const {
  int last = -1;
  for (int i = 0; i < Nvis(); ++i)
    if (IsMem(i)) last = i;
  return last;
}

// Requires operand 0 to be memory, as the locked form is a read-modify-write of its destination.
bool InsnEmitter::Locked() const {
  return (decoded.attributes & ZYDIS_ATTRIB_HAS_LOCK) && Nvis() > 0 && IsMem(0);
}

// The emitted text lowers esp before it evaluates value, so a value that reads esp sees the
// lowered one; a caller needing the old esp must save it in a local first.
void InsnEmitter::Push32(const std::string& value) {
  L("esp -= 4; ::talvo::lift::Wr<uint32_t>(B, esp, " + value + ");");
}

void InsnEmitter::Emit() {
  const ZydisMnemonic mn = decoded.mnemonic;
  // 1-4: the families that prepare (or do not need) their own operands.
  if (IsX87(decoded)) {
    if (PrepareMem()) EmitX87();
    else Unimpl();
    return;
  }
  // Tested before the SSE set, because SSE instructions with an MMX operand, such as CVTPI2PS from
  // mm, belong to EmitMmx. EMMS has no operands to show it, so it is matched by mnemonic.
  bool mmx = mn == ZYDIS_MNEMONIC_EMMS;
  for (int i = 0; i < Nvis() && !mmx; ++i)
    mmx = IsReg(i) && ZydisRegisterGetClass(operands[i].reg.value) == ZYDIS_REGCLASS_MMX;
  if (mmx) return EmitMmx();
  if (IsSseIsa(decoded.meta.isa_set)) return EmitSse();
  if (decoded.meta.category == ZYDIS_CATEGORY_STRINGOP) return EmitString();

  // 5: guest memory is reached only at 1, 2, 4 or 8 bytes.
  if (mn != ZYDIS_MNEMONIC_LEA) {
    for (int i = 0; i < Nvis(); ++i) {
      if (IsMem(i) && !MemType(Bytes(i))) return Unimpl();
    }
  }
  // 6-7: control transfer prepares its memory operands itself.
  const bool locked = Locked();
  if (EmitControl()) return;
  // 8-10.
  if (!PrepareMem()) return Unimpl();
  // These three go on to the emitters below even with a LOCK prefix, instead of to EmitLocked.
  if (locked && mn != ZYDIS_MNEMONIC_XCHG && mn != ZYDIS_MNEMONIC_CMPXCHG &&
      mn != ZYDIS_MNEMONIC_CMPXCHG8B)
    return EmitLocked();
  // Control and debug registers have no state here (moves to and from them
  // are privileged anyway), and a store to any other register class has no
  // text of its own.
  for (int i = 0; i < Nvis(); ++i) {
    if (!IsReg(i)) continue;
    const ZydisRegister reg = operands[i].reg.value;
    const ZydisRegisterClass k = ZydisRegisterGetClass(reg);
    if (k == ZYDIS_REGCLASS_CONTROL || k == ZYDIS_REGCLASS_DEBUG) return Unimpl();
    // Segment registers pass because WriteReg has text for them.
    if (i == 0 && !IsGpr(reg) && !SegValue(reg)) return Unimpl();
  }
  // Each emitter returns true once it has handled the instruction, so Unimpl is reached only when
  // both decline.
  if (EmitInt()) return;
  if (EmitStackFlagSystem()) return;
  Unimpl();
}

}  // namespace lifter
