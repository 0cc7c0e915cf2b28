// MMX instructions. MM0..MM7 are the significands of the physical x87
// registers; the text reaches them only through the header's mmx::Get and
// mmx::Set, switches the x87 state into MMX use with mmx::Enter, and computes
// with the header's 64-bit packed operations.
#include "lifter/emit_simd.h"
#include "lifter/insn_emitter.h"

namespace lifter {

namespace {

// Emits the C++ text for MMX instructions. UsesMmx tells whether an instruction belongs here.
// EmitMmx first checks the operands against the forms it can express, then builds one 64-bit value
// expression from the register getters and the source, and stores it after the switch into MMX
// use. The small helpers classify operands and return source text, with an empty string meaning
// that the operand does not fit.
bool IsMmxReg(const InsnEmitter& e, int i) {
  return i < e.Nvis() && e.IsReg(i) &&
         ZydisRegisterGetClass(e.Op(i).reg.value) == ZYDIS_REGCLASS_MMX;
}

// Holds only for an operand that IsMmxReg accepted, and relies on the Zydis register numbers MM0
// to MM7 being consecutive.
int MmxIndex(const InsnEmitter& e, int i) { return e.Op(i).reg.value - ZYDIS_REGISTER_MM0; }

std::string MmxGet(int index) { return Fmt("::talvo::mmx::Get(c.fpu, %d)", index); }

// Operand 1 as a 64-bit source: an MMX register or 8 bytes of memory.
std::string MmxSrc(const InsnEmitter& e) {
  if (e.Nvis() < 2) return "";
  if (IsMmxReg(e, 1)) return MmxGet(MmxIndex(e, 1));
  // Other memory sizes are refused, so the low unpacks, which may read only 4 bytes, are handled
  // apart in EmitMmx.
  if (e.IsMem(1) && e.Bytes(1) == 8) return "::talvo::lift::Rd<uint64_t>(B, m1)";
  return "";
}

}  // namespace

bool UsesMmx(const ZydisDecodedInstruction& decoded, const ZydisDecodedOperand* operands) {
  // emms has no operands, so the register scan below could not recognise it.
  if (decoded.mnemonic == ZYDIS_MNEMONIC_EMMS) return true;
  for (int i = 0; i < decoded.operand_count_visible; ++i) {
    if (operands[i].type == ZYDIS_OPERAND_TYPE_REGISTER &&
        ZydisRegisterGetClass(operands[i].reg.value) == ZYDIS_REGCLASS_MMX)
      return true;
  }
  return false;
}

// Nothing is emitted until the operands have been accepted, so an instruction that does not fit
// goes to Unimpl with no partial text before it.
void InsnEmitter::EmitMmx() {
  const ZydisMnemonic mn = decoded.mnemonic;
  if (mn == ZYDIS_MNEMONIC_EMMS) {
    L("::talvo::mmx::Emms(c.fpu);");
    return;
  }

  const bool dst_mmx = IsMmxReg(*this, 0);
  const std::string src = MmxSrc(*this);
  const bool has_src = !src.empty();
  const bool imm1 = Nvis() > 1 && IsImm(1);
  const char* shift = ShiftOp(mn);
  const char* lane_type = nullptr;
  bool high = false;
  const bool unpack = UnpackOp(mn, &lane_type, &high);
  const PackedOp* row = FindPackedOp(mn);

  // Which operands each mnemonic accepts.
  bool fits = false;
  switch (mn) {
    case ZYDIS_MNEMONIC_MOVD:
      // One side must be an MMX register and the other a 4-byte register or memory operand, in
      // either direction.
      fits = Nvis() >= 2 && ((dst_mmx && !IsMmxReg(*this, 1) && Bytes(1) == 4) ||
                             (!dst_mmx && Bytes(0) == 4 && IsMmxReg(*this, 1)));
      break;
    case ZYDIS_MNEMONIC_MOVQ:
      fits = (dst_mmx && has_src) || (Nvis() >= 2 && IsMem(0) && IsMmxReg(*this, 1));
      break;
    case ZYDIS_MNEMONIC_PACKSSDW: case ZYDIS_MNEMONIC_PACKSSWB: case ZYDIS_MNEMONIC_PADDUSB:
    case ZYDIS_MNEMONIC_PAND: case ZYDIS_MNEMONIC_PANDN: case ZYDIS_MNEMONIC_POR:
    case ZYDIS_MNEMONIC_PXOR:
      fits = dst_mmx && has_src;
      break;
    case ZYDIS_MNEMONIC_PSHUFW:
      fits = dst_mmx && has_src && Nvis() > 2 && IsImm(2);
      break;
    case ZYDIS_MNEMONIC_PSLLW: case ZYDIS_MNEMONIC_PSLLD: case ZYDIS_MNEMONIC_PSLLQ:
    case ZYDIS_MNEMONIC_PSRLW: case ZYDIS_MNEMONIC_PSRLD: case ZYDIS_MNEMONIC_PSRLQ:
    case ZYDIS_MNEMONIC_PSRAW: case ZYDIS_MNEMONIC_PSRAD:
      // The count is either an immediate or a full 64-bit source.
      fits = dst_mmx && (imm1 || has_src);
      break;
    case ZYDIS_MNEMONIC_PUNPCKLBW: case ZYDIS_MNEMONIC_PUNPCKLWD: case ZYDIS_MNEMONIC_PUNPCKLDQ:
      // A low unpack uses just the lower half of its source, so a 4-byte memory operand is enough.
      fits = dst_mmx && (has_src || (Nvis() >= 2 && IsMem(1) && Bytes(1) == 4));
      break;
    case ZYDIS_MNEMONIC_PUNPCKHBW: case ZYDIS_MNEMONIC_PUNPCKHWD: case ZYDIS_MNEMONIC_PUNPCKHDQ:
      fits = dst_mmx && has_src;
      break;
    default:
      // Mnemonics not listed above are accepted only with a table row, which is what allows row to
      // be dereferenced further down.
      fits = row != nullptr && dst_mmx && has_src;
      break;
  }
  if (!fits) return Unimpl();
  if (!PrepareMem()) return Unimpl();

  // dst stays empty for the two stores, which return before it would be used.
  const std::string dst = dst_mmx ? MmxGet(MmxIndex(*this, 0)) : "";

  // The two stores leave the MMX registers as they are.
  if (mn == ZYDIS_MNEMONIC_MOVD && !dst_mmx) {
    L("::talvo::mmx::Enter(c.fpu);");
    L(Write(0, "uint32_t(" + MmxGet(MmxIndex(*this, 1)) + ")"));
    return;
  }
  if (mn == ZYDIS_MNEMONIC_MOVQ && !dst_mmx) {
    L("::talvo::mmx::Enter(c.fpu);");
    L("::talvo::lift::Wr<uint64_t>(B, m0, " + MmxGet(MmxIndex(*this, 1)) + ");");
    return;
  }

  // Shift counts are passed as 64-bit values. A register or memory count is not cut to a byte, so
  // the helper sees a large one in full.
  const std::string count = imm1 ? "uint64_t(" + Hex(static_cast<u32>(Op(1).imm.value.u & 0xFF)) + ")" : src;
  std::string value;
  switch (mn) {
    case ZYDIS_MNEMONIC_MOVD: value = "uint64_t(" + Read(1) + ")"; break;
    case ZYDIS_MNEMONIC_MOVQ: value = src; break;
    case ZYDIS_MNEMONIC_PACKSSDW: value = "::talvo::mmx::Packssdw(" + dst + ", " + src + ")"; break;
    case ZYDIS_MNEMONIC_PACKSSWB: value = "::talvo::mmx::Packsswb(" + dst + ", " + src + ")"; break;
    case ZYDIS_MNEMONIC_PADDUSB: value = "::talvo::mmx::Paddusb(" + dst + ", " + src + ")"; break;
    case ZYDIS_MNEMONIC_PAND: value = dst + " & " + src; break;
    // The complement binds tighter than the and, so it applies to the destination alone: 0xF0 with
    // source 0xFF leaves 0x0F in the low byte.
    case ZYDIS_MNEMONIC_PANDN: value = "~" + dst + " & " + src; break;
    case ZYDIS_MNEMONIC_POR: value = dst + " | " + src; break;
    case ZYDIS_MNEMONIC_PXOR: value = dst + " ^ " + src; break;
    case ZYDIS_MNEMONIC_PSHUFW:
      // The old destination is left out because the four result words are all picked from the
      // source.
      value = "::talvo::mmx::Pshufw(" + src + ", " + Hex(static_cast<u32>(Op(2).imm.value.u & 0xFF)) + ")";
      break;
    case ZYDIS_MNEMONIC_PSLLQ: value = "::talvo::mmx::Sllq(" + dst + ", " + count + ")"; break;
    case ZYDIS_MNEMONIC_PSRLQ: value = "::talvo::mmx::Srlq(" + dst + ", " + count + ")"; break;
    case ZYDIS_MNEMONIC_PSRAD: value = "::talvo::mmx::Psrad(" + dst + ", " + count + ")"; break;
    default:
      if (shift) {
        value = std::string("::talvo::mmx::") + shift + "(" + dst + ", " + count + ")";
      } else if (unpack) {
        // A 4-byte memory source is widened with zeros, so exactly 4 bytes are read, and the
        // missing upper half is one that the low unpack does not use.
        const std::string s = has_src ? src : "uint64_t(::talvo::lift::Rd<uint32_t>(B, m1))";
        value = std::string("::talvo::mmx::") + (high ? "UnpackHigh" : "UnpackLow") + "<" + lane_type +
                ">(" + dst + ", " + s + ")";
      } else {
        value = std::string("::talvo::mmx::") + row->op + "(" + dst + ", " + src + ")";
      }
      break;
  }
  // The value is computed from the registers as they were; Enter comes after.
  L("const uint64_t v = " + value + ";");
  L("::talvo::mmx::Enter(c.fpu);");
  // v was computed beforehand, so an instruction whose source and destination are the same
  // register still works on the old value.
  L(Fmt("::talvo::mmx::Set(c.fpu, %d, v);", MmxIndex(*this, 0)));
}

}  // namespace lifter
