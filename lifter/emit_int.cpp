// Integer data instructions: moves and conversions, the arithmetic-logic
// group, shifts and rotates, double shifts, multiplication and division, bit
// scans and tests, exchange, exchange-add and compare-exchange. Every line
// works on the register locals, the flags local F and guest memory through
// the lift:: helpers of the generated-code header.
#include "lifter/insn_emitter.h"

namespace lifter {

// Emits the C++ text for integer instructions. EmitInt is the entry: it sends the two-operand
// arithmetic and logic group to EmitAlu, shifts and rotates to EmitShift, and writes the remaining
// forms itself. The usual pattern is to read the operands as expressions, let a helper compute the
// result and set F, keep that result in a local, and only then write the destination. Instructions
// with two results or a possible fault depart from it, and there the order of the emitted writes
// carries the meaning.
void InsnEmitter::EmitAlu() {
  const int n = Bytes(0);
  const std::string a = Read(0);
  // One-operand forms such as inc and neg have no second operand to read, so b stays empty and
  // their cases do not use it.
  const std::string b = Nvis() >= 2 ? Read(1, n) : std::string();
  std::string e;
  bool store = true;
  switch (decoded.mnemonic) {
    case ZYDIS_MNEMONIC_ADD: e = Fmt("::talvo::lift::Add<%d>(F, ", n) + a + ", " + b + ")"; break;
    // No carry is passed to adc or sbb as an operand; it is in F, which the helper receives
    // anyway.
    case ZYDIS_MNEMONIC_ADC: e = Fmt("::talvo::lift::Adc<%d>(F, ", n) + a + ", " + b + ")"; break;
    case ZYDIS_MNEMONIC_SUB: e = Fmt("::talvo::lift::Sub<%d>(F, ", n) + a + ", " + b + ")"; break;
    case ZYDIS_MNEMONIC_SBB: e = Fmt("::talvo::lift::Sbb<%d>(F, ", n) + a + ", " + b + ")"; break;
    // cmp is a subtraction kept only for its flags, and test below is likewise an and without a
    // store.
    case ZYDIS_MNEMONIC_CMP:
      e = Fmt("::talvo::lift::Sub<%d>(F, ", n) + a + ", " + b + ")";
      store = false;
      break;
    case ZYDIS_MNEMONIC_AND: e = Fmt("::talvo::lift::Logic<%d>(F, ", n) + a + " & " + b + ")"; break;
    case ZYDIS_MNEMONIC_TEST:
      e = Fmt("::talvo::lift::Logic<%d>(F, ", n) + a + " & " + b + ")";
      store = false;
      break;
    case ZYDIS_MNEMONIC_OR: e = Fmt("::talvo::lift::Logic<%d>(F, ", n) + a + " | " + b + ")"; break;
    case ZYDIS_MNEMONIC_XOR: e = Fmt("::talvo::lift::Logic<%d>(F, ", n) + a + " ^ " + b + ")"; break;
    case ZYDIS_MNEMONIC_INC: e = Fmt("::talvo::lift::Inc<%d>(F, ", n) + a + ")"; break;
    case ZYDIS_MNEMONIC_DEC: e = Fmt("::talvo::lift::Dec<%d>(F, ", n) + a + ")"; break;
    case ZYDIS_MNEMONIC_NEG: e = Fmt("::talvo::lift::Neg<%d>(F, ", n) + a + ")"; break;
    // The processor's not changes no flag, so this is the one case that leaves F out.
    case ZYDIS_MNEMONIC_NOT: e = "(~" + a + ")"; break;
    default: return Unimpl();
  }
  if (store) {
    // The result goes through r because the destination is also a source: the read and the flag
    // update are finished before the write starts.
    L("const uint32_t r = " + e + ";");
    L(Write(0, "r"));
  } else {
    L("(void)" + e + ";");
  }
}

void InsnEmitter::EmitShift() {
  const char* name = nullptr;
  switch (decoded.mnemonic) {
    case ZYDIS_MNEMONIC_SHL: name = "Shl"; break;
    case ZYDIS_MNEMONIC_SHR: name = "Shr"; break;
    case ZYDIS_MNEMONIC_SAR: name = "Sar"; break;
    case ZYDIS_MNEMONIC_ROL: name = "Rol"; break;
    case ZYDIS_MNEMONIC_ROR: name = "Ror"; break;
    case ZYDIS_MNEMONIC_RCL: name = "Rcl"; break;
    case ZYDIS_MNEMONIC_RCR: name = "Rcr"; break;
    default: return Unimpl();
  }
  // With a single visible operand the shift is by one. Otherwise the count is read as one byte, cl
  // or an immediate, whatever the operand's width, and goes to the helper unmasked.
  const std::string count = Nvis() == 1 ? std::string("1u") : Read(1, 1);
  L(Fmt("const uint32_t r = ::talvo::lift::%s<%d>(F, ", name, Bytes(0)) + Read(0) + ", " + count + ");");
  L(Write(0, "r"));
}

// The emitted text uses the address locals m0 and m1, but no PrepareMem call is made here, so they
// must be declared before these lines. A false return means the mnemonic is not an integer one
// known here.
bool InsnEmitter::EmitInt() {
  const ZydisMnemonic mn = decoded.mnemonic;
  // Instructions such as cdq may show no operand, and then there is no operand 0 to measure.
  const int n = Nvis() > 0 ? Bytes(0) : 0;
  const bool locked = Locked();
  switch (mn) {
    case ZYDIS_MNEMONIC_ADC: case ZYDIS_MNEMONIC_ADD: case ZYDIS_MNEMONIC_AND:
    case ZYDIS_MNEMONIC_CMP: case ZYDIS_MNEMONIC_DEC: case ZYDIS_MNEMONIC_INC:
    case ZYDIS_MNEMONIC_NEG: case ZYDIS_MNEMONIC_NOT: case ZYDIS_MNEMONIC_OR:
    case ZYDIS_MNEMONIC_SBB: case ZYDIS_MNEMONIC_SUB: case ZYDIS_MNEMONIC_TEST:
    case ZYDIS_MNEMONIC_XOR:
      EmitAlu();
      return true;
    case ZYDIS_MNEMONIC_RCL: case ZYDIS_MNEMONIC_RCR: case ZYDIS_MNEMONIC_ROL:
    case ZYDIS_MNEMONIC_ROR: case ZYDIS_MNEMONIC_SAR: case ZYDIS_MNEMONIC_SHL:
    case ZYDIS_MNEMONIC_SHR:
      EmitShift();
      return true;
    case ZYDIS_MNEMONIC_SHLD: case ZYDIS_MNEMONIC_SHRD:
      L(Fmt("const uint32_t r = ::talvo::lift::%s<%d>(F, ", mn == ZYDIS_MNEMONIC_SHLD ? "Shld" : "Shrd", n) +
        Read(0) + ", " + Read(1) + ", " + Read(2, 1) + ");");
      L(Write(0, "r"));
      return true;

    case ZYDIS_MNEMONIC_MOV:
      L(Write(0, Read(1, n)));
      return true;
    case ZYDIS_MNEMONIC_MOVZX:
      // The source is read at its own width, not at n as for mov, so the upper bits are filled
      // with zeros.
      L(Write(0, Read(1)));
      return true;
    case ZYDIS_MNEMONIC_MOVSX:
      // A source byte of 0x80 becomes 0xFFFFFF80.
      L(Write(0, Fmt("uint32_t(::talvo::lift::Sext<%d>(", Bytes(1)) + Read(1) + "))"));
      return true;
    case ZYDIS_MNEMONIC_LEA:
      // Only the address is computed; lea reads no memory.
      L(Write(0, AddrExpr(1, false)));
      return true;
    case ZYDIS_MNEMONIC_XCHG: {
      if (!IsMem(0) && !IsMem(1)) {
        // Both registers are copied before either is written, or the second write would store the
        // new value again.
        L("const uint32_t a = " + Read(0) + ", b = " + Read(1) + ";");
        L(Write(0, "b"));
        L(Write(1, "a"));
        return true;
      }
      // With memory the processor locks the exchange whether or not it is
      // prefixed.
      const int k = IsMem(0) ? 0 : 1, r = 1 - k;
      const char* t = MemType(Bytes(k));
      L(Fmt("const uint32_t v = ::talvo::lift::LockedXchg<%s>(B, m%d, %s(", t, k, t) + Read(r) + "));");
      L(Write(r, "v"));
      return true;
    }
    case ZYDIS_MNEMONIC_BSWAP:
      L(Write(0, "__builtin_bswap32(" + Read(0) + ")"));
      return true;
    case ZYDIS_MNEMONIC_CBW:
      // al = 0x80 gives ax = 0xFF80, with the upper half of eax kept.
      L("eax = ::talvo::lift::SetLo16(eax, uint32_t(int32_t(int8_t(eax))));");
      return true;
    case ZYDIS_MNEMONIC_CWDE:
      L("eax = uint32_t(int32_t(int16_t(eax)));");
      return true;
    case ZYDIS_MNEMONIC_CWD:
      L("edx = ::talvo::lift::SetLo16(edx, (eax & 0x8000u) ? 0xFFFFu : 0u);");
      return true;
    case ZYDIS_MNEMONIC_CDQ:
      // The arithmetic shift fills edx with copies of the sign bit: 0xFFFFFFFF for a negative eax,
      // otherwise 0.
      L("edx = uint32_t(int32_t(eax) >> 31);");
      return true;
    case ZYDIS_MNEMONIC_XLAT:
      L("eax = ::talvo::lift::SetLo8(eax, ::talvo::lift::Rd<uint8_t>(B, ebx + (eax & 0xFFu)));");
      return true;

    case ZYDIS_MNEMONIC_MUL: case ZYDIS_MNEMONIC_IMUL: {
      // The two- and three-operand forms keep only a product of the operand's width. With three
      // operands the destination is not a factor, so the factors are operands 1 and 2.
      if (mn == ZYDIS_MNEMONIC_IMUL && Nvis() >= 2) {
        const bool three = Nvis() >= 3;
        const std::string a = three ? Read(1) : Read(0);
        const std::string b = three ? Read(2, n) : Read(1, n);
        L(Fmt("const uint32_t r = ::talvo::lift::Imul2<%d>(F, ", n) + a + ", " + b + ");");
        L(Write(0, "r"));
        return true;
      }
      const char* name = mn == ZYDIS_MNEMONIC_MUL ? "Mul1" : "Imul1";
      const std::string s = Read(0);
      if (n == 1) {
        L(Fmt("uint32_t lo, hi; ::talvo::lift::%s<1>(F, eax, ", name) + s + ", lo, hi);");
        // The byte form puts its product in ax and leaves edx alone: 0x80 times 2 is 0x100, so lo
        // = 0, hi = 1 and ax = 0x0100.
        L("eax = ::talvo::lift::SetLo16(eax, lo | (hi << 8));");
      } else if (n == 2) {
        L(Fmt("uint32_t lo, hi; ::talvo::lift::%s<2>(F, eax, ", name) + s + ", lo, hi);");
        L("eax = ::talvo::lift::SetLo16(eax, lo); edx = ::talvo::lift::SetLo16(edx, hi);");
      } else {
        L(Fmt("::talvo::lift::%s<4>(F, eax, ", name) + s + ", eax, edx);");
      }
      return true;
    }
    case ZYDIS_MNEMONIC_DIV: case ZYDIS_MNEMONIC_IDIV: {
      const char* name = mn == ZYDIS_MNEMONIC_DIV ? "Div" : "Idiv";
      // A handler that continues at the instruction runs it again with the
      // registers it set; one that continues after it skips it.
      L("for (;;) {");
      // The divisor is read inside the loop, so a divisor register that a handler changed is seen
      // on the next pass.
      L("const uint32_t d = " + Read(0) + ";");
      if (n == 1) {
        // The helper works on copies, so eax and edx keep their values from before the instruction
        // when it refuses, and the spill below shows them to the handler. Refusal covers a zero
        // divisor and a quotient that does not fit, such as ax = 0x0200 divided by 1, which is too
        // large for al.
        L("uint32_t lo = eax & 0xFFu, hi = (eax >> 8) & 0xFFu;");
        L(Fmt("if (::talvo::lift::%s<1>(lo, hi, d)) { eax = ::talvo::lift::SetLo16(eax, lo | (hi << 8)); break; }",
              name));
      } else if (n == 2) {
        L("uint32_t lo = eax & 0xFFFFu, hi = edx & 0xFFFFu;");
        L(Fmt("if (::talvo::lift::%s<2>(lo, hi, d)) {", name) +
          " eax = ::talvo::lift::SetLo16(eax, lo); edx = ::talvo::lift::SetLo16(edx, hi); break; }");
      } else {
        L(Fmt("uint32_t lo = eax, hi = edx; if (::talvo::lift::%s<4>(lo, hi, d)) { eax = lo; edx = hi; break; }", name));
      }
      L("LIFT_SPILL; const bool again = ::talvo::RaiseDivideError(c, " + Site() + ", " + Hex(insn.next()) +
        ", d); LIFT_RELOAD;");
      L("if (!again) break;");
      L("}");
      return true;
    }

    case ZYDIS_MNEMONIC_BSF: case ZYDIS_MNEMONIC_BSR:
      // A zero source has no set bit to report, so the old destination is passed along as well.
      L(Fmt("const uint32_t r = ::talvo::lift::%s<%d>(F, ", mn == ZYDIS_MNEMONIC_BSF ? "Bsf" : "Bsr", n) +
        Read(0) + ", " + Read(1) + ");");
      L(Write(0, "r"));
      return true;

    case ZYDIS_MNEMONIC_BT: case ZYDIS_MNEMONIC_BTS: case ZYDIS_MNEMONIC_BTR: case ZYDIS_MNEMONIC_BTC: {
      // With a register offset into memory the bit may lie far outside the operand, so a byte
      // address is computed; the other forms wrap the offset within the operand.
      const bool string_form = IsMem(0) && IsReg(1);
      if (string_form) {
        // The register offset is signed at its own width: a 16-bit offset
        // of 0xFFFF is -1, the last bit of the byte below the operand.
        const std::string off = Bytes(1) == 2 ? "int32_t(int16_t(" + Read(1) + "))" : "int32_t(" + Read(1) + ")";
        L("const int32_t off = " + off + ";");
        // The shift rounds down, which keeps the bit number between 0 and 7: offset 35 is bit 3 of
        // byte 4, and offset -9 is bit 7 of byte -2.
        L("const uint32_t a = m0 + uint32_t(off >> 3);");
        L("const uint32_t bit = uint32_t(off) & 7u;");
        L("uint32_t v = ::talvo::lift::Rd<uint8_t>(B, a);");
      } else {
        // In a 32-bit operand, offset 35 wraps to bit 3.
        L("const uint32_t bit = " + Read(1) + Fmt(" & %du;", n * 8 - 1));
        L("uint32_t v = " + Read(0) + ";");
      }
      // The carry takes the old bit, so it must be set before v is changed.
      L("F.cf = (v >> bit) & 1u;");
      if (mn == ZYDIS_MNEMONIC_BT) return true;
      if (mn == ZYDIS_MNEMONIC_BTS) L("v |= 1u << bit;");
      else if (mn == ZYDIS_MNEMONIC_BTR) L("v &= ~(1u << bit);");
      else L("v ^= 1u << bit;");
      L(string_form ? "::talvo::lift::Wr<uint8_t>(B, a, uint8_t(v));" : Write(0, "v"));
      return true;
    }

    case ZYDIS_MNEMONIC_XADD:
      if (locked) {
        EmitLocked();
        return true;
      }
      L("const uint32_t a = " + Read(0) + ", b = " + Read(1) + ";");
      L(Fmt("const uint32_t r = ::talvo::lift::Add<%d>(F, a, b);", n));
      // The old value is written first, so that the sum wins when both operands are the same
      // register: xadd eax, eax with 3 leaves 6.
      L(Write(1, "a"));
      L(Write(0, "r"));
      return true;

    case ZYDIS_MNEMONIC_CMPXCHG: {
      const std::string acc = ReadReg(Acc(n));
      if (locked) {
        const char* t = MemType(n);
        L(Fmt("const uint32_t d = ::talvo::lift::CasSeen<%s>(B, m0, %s(", t, t) +
          acc + Fmt("), %s(", t) + Read(1) + "));");
        // d is the value the exchange found in memory. It succeeded exactly when that equals the
        // accumulator, so the compare sets zf to match the outcome.
        L(Fmt("(void)::talvo::lift::Sub<%d>(F, ", n) + acc + ", d);");
        // On failure the accumulator receives the value found, ready for another attempt.
        L("if (!F.zf) { " + WriteReg(Acc(n), "d") + " }");
        return true;
      }
      L("const uint32_t d = " + Read(0) + ";");
      L(Fmt("(void)::talvo::lift::Sub<%d>(F, ", n) + acc + ", d);");
      // On a mismatch only the accumulator is written; the destination is left untouched.
      L("if (F.zf) { " + Write(0, Read(1)) + " } else { " + WriteReg(Acc(n), "d") + " }");
      return true;
    }
    case ZYDIS_MNEMONIC_CMPXCHG8B:
      L("::talvo::lift::Cmpxchg8b(F, B, m0, eax, edx, ebx, ecx);");
      return true;

    default:
      return false;
  }
}

}  // namespace lifter
