// Control transfer, the stack, the flag instructions, cpuid and rdtsc. Guest
// calls are host calls: the return address goes onto the guest stack and the
// callee's generated function runs; its ret pops the guest slot and returns
// on the host side. Every way out of the function body spills the register
// locals into the context first.
#include "lifter/insn_emitter.h"

namespace lifter {

// Turns guest branches, calls, returns, stack and flag instructions into lines of C++ text.
// EmitControl works from the decoded instruction and falls through to the condition strings of
// CondExpr for jcc, setcc and cmovcc; EmitStackFlagSystem covers pushes, pops, frames, flag bits
// and the few system reads. Direct jumps go through GotoOrTail, which chooses between a local
// label, a tail call and a bad-jump report. Both emitters return true once they have dealt with an
// instruction, even when that meant Unimpl, and false for a mnemonic that is not theirs.
const char* CondExpr(ZydisMnemonic mn) {
  switch (mn) {
    case ZYDIS_MNEMONIC_JB: case ZYDIS_MNEMONIC_SETB: case ZYDIS_MNEMONIC_CMOVB: case ZYDIS_MNEMONIC_FCMOVB:
      return "F.cf";
    case ZYDIS_MNEMONIC_JBE: case ZYDIS_MNEMONIC_SETBE: case ZYDIS_MNEMONIC_CMOVBE:
    case ZYDIS_MNEMONIC_FCMOVBE:
      return "(F.cf || F.zf)";
    // Signed less-than needs both flags, because the sign is inverted when the subtraction
    // overflows: comparing 0x80000000 with 1 gives 0x7FFFFFFF, so sf is clear and of is set, and
    // the test is still true.
    case ZYDIS_MNEMONIC_JL: case ZYDIS_MNEMONIC_SETL: case ZYDIS_MNEMONIC_CMOVL:
      return "(F.sf != F.of)";
    case ZYDIS_MNEMONIC_JLE: case ZYDIS_MNEMONIC_SETLE: case ZYDIS_MNEMONIC_CMOVLE:
      return "(F.zf || F.sf != F.of)";
    case ZYDIS_MNEMONIC_JNB: case ZYDIS_MNEMONIC_SETNB: case ZYDIS_MNEMONIC_CMOVNB:
    case ZYDIS_MNEMONIC_FCMOVNB:
      return "!F.cf";
    case ZYDIS_MNEMONIC_JNBE: case ZYDIS_MNEMONIC_SETNBE: case ZYDIS_MNEMONIC_CMOVNBE:
    case ZYDIS_MNEMONIC_FCMOVNBE:
      return "!(F.cf || F.zf)";
    case ZYDIS_MNEMONIC_JNL: case ZYDIS_MNEMONIC_SETNL: case ZYDIS_MNEMONIC_CMOVNL:
      return "(F.sf == F.of)";
    case ZYDIS_MNEMONIC_JNLE: case ZYDIS_MNEMONIC_SETNLE: case ZYDIS_MNEMONIC_CMOVNLE:
      return "(!F.zf && F.sf == F.of)";
    case ZYDIS_MNEMONIC_JNO: case ZYDIS_MNEMONIC_SETNO: case ZYDIS_MNEMONIC_CMOVNO:
      return "!F.of";
    case ZYDIS_MNEMONIC_JNP: case ZYDIS_MNEMONIC_SETNP: case ZYDIS_MNEMONIC_CMOVNP: case ZYDIS_MNEMONIC_FCMOVNU:
      return "!F.pf";
    case ZYDIS_MNEMONIC_JNS: case ZYDIS_MNEMONIC_SETNS: case ZYDIS_MNEMONIC_CMOVNS:
      return "!F.sf";
    case ZYDIS_MNEMONIC_JNZ: case ZYDIS_MNEMONIC_SETNZ: case ZYDIS_MNEMONIC_CMOVNZ: case ZYDIS_MNEMONIC_FCMOVNE:
      return "!F.zf";
    case ZYDIS_MNEMONIC_JO: case ZYDIS_MNEMONIC_SETO: case ZYDIS_MNEMONIC_CMOVO:
      return "F.of";
    // The x87 compares that set the integer flags report an unordered result in pf, so fcmovu
    // shares the parity test.
    case ZYDIS_MNEMONIC_JP: case ZYDIS_MNEMONIC_SETP: case ZYDIS_MNEMONIC_CMOVP: case ZYDIS_MNEMONIC_FCMOVU:
      return "F.pf";
    case ZYDIS_MNEMONIC_JS: case ZYDIS_MNEMONIC_SETS: case ZYDIS_MNEMONIC_CMOVS:
      return "F.sf";
    case ZYDIS_MNEMONIC_JZ: case ZYDIS_MNEMONIC_SETZ: case ZYDIS_MNEMONIC_CMOVZ: case ZYDIS_MNEMONIC_FCMOVE:
      return "F.zf";
    default:
      return nullptr;
  }
}

namespace {

// Whether a branch to target goes back within the function: a loop's, which
// passes a safe point first (runtime/contract/safe_point.h), so that another
// thread can suspend or end a thread spinning there.
bool BranchesBack(const Program& program, const Function& fn, const Insn& insn, u32 target) {
  // Equality counts, since a jump to itself spins too. A target that is another function's entry
  // leaves by a tail call, so it is no loop of this body.
  return target <= insn.address && fn.insns.count(target) && !IsOtherEntry(program, fn, target);
}

}  // namespace

// No return address is pushed: the ret of the target pops the slot that this function's own caller
// filled, and the host return then leads back to that caller. Nothing is reloaded because the body
// ends here. The braces make it one statement, so that it can follow an if or a case label.
std::string InsnEmitter::TailCall(u32 target) {
  referenced->insert(target);
  return std::string("{ LIFT_SPILL; ") + TailAttr() + "return " + Callee(target) + "(c); }";
}

// The entry test comes first, so an address that is both among this function's instructions and an
// entry of another function becomes a tail call, not a goto. A target that is neither has no label
// to jump to and is reported at run time.
std::string InsnEmitter::GotoOrTail(u32 target) {
  if (IsOtherEntry(program, function, target)) return TailCall(target);
  if (function.insns.count(target)) return Fmt("goto L_%08X;", target);
  return "{ LIFT_SPILL; ::talvo::BadJump(c, " + Site() + ", " + Hex(target) + "); }";
}

// Both arguments are C++ expressions as text, not values. The spill lets the handler side see the
// current registers, and the reload brings back whatever was changed in the context.
std::string InsnEmitter::RaiseCpu(const std::string& code, const std::string& eip) {
  return "{ LIFT_SPILL; ::talvo::RaiseCpuException(c, " + code + ", " + Site() + ", " + Hex(insn.next()) + ", " +
         eip + "); LIFT_RELOAD; }";
}

// The order of the tests matters: resume sites override the normal handling of call and jmp, calls
// finish before the safe point test, and what the switch leaves over is tried as a condition.
// Where an operand may be in memory, PrepareMem has to succeed before Read is used.
bool InsnEmitter::EmitControl() {
  const ZydisMnemonic mn = decoded.mnemonic;
  const bool is_call = mn == ZYDIS_MNEMONIC_CALL, is_jmp = mn == ZYDIS_MNEMONIC_JMP;
  const bool direct = Nvis() > 0 && IsImm(0);

  // A resume site throws its target to the activation that owns this frame.
  // A direct target is the absolute address, never the encoded displacement.
  if ((is_call || is_jmp) && program.resume.count(insn.address)) {
    if (!PrepareMem()) {
      Unimpl();
      return true;
    }
    L("const uint32_t t = " + (direct ? Hex(RelTarget(insn)) : Read(0)) + ";");
    // Even a call pushes no return address here, and there is no reload, because the throw leaves
    // this body for good.
    L("LIFT_SPILL; throw ::talvo::GuestResume{t, ebp, " + Site() + "};");
    return true;
  }

  if (is_call) {
    const u32 next = insn.next();
    if (direct) {
      const u32 target = RelTarget(insn);
      // The push precedes the tests on the target, so the guest stack holds the return address on
      // each of the paths below.
      Push32(Hex(next));
      // For a five-byte call at 0x401000, next and target are both 0x401005. Control simply falls
      // into the next instruction, which finds its own address on the stack; a host call would run
      // the rest of the body as a separate function.
      if (target == next) return true;  // call $+5: only the push
      if (!program.InText(target)) {
        L("LIFT_SPILL; ::talvo::BadJump(c, " + Site() + ", " + Hex(target) + ");");
        return true;
      }
      referenced->insert(target);
      // The reload is what makes the callee's work visible here, including the esp that its ret
      // moved past the return address.
      L("LIFT_SPILL; " + Callee(target) + "(c); LIFT_RELOAD;");
    } else {
      if (!PrepareMem()) {
        Unimpl();
        return true;
      }
      // The target is read before esp moves: call [esp+4] names the
      // caller's slot.
      L("const uint32_t t = " + Read(0) + ";");
      Push32(Hex(next));
      L("LIFT_SPILL; ::talvo::Dispatch(c, t, " + Site() + "); LIFT_RELOAD;");
    }
    // Where the flow analysis says nothing follows the call, the text ends in a marker, so a
    // callee that does come back cannot run on into whatever is emitted next. Classify demands an
    // output argument, which has no use here.
    u32 ignored = 0;
    if (Classify(program, function, insn, ignored) == Flow::Stop)
      L("::talvo::Unreachable(c, " + Site() + ");");
    return true;
  }

  // The safe point stands ahead of the condition, so it is passed even when the branch is not
  // taken. Indirect jumps make their own test below, once their table is known.
  if ((decoded.meta.category == ZYDIS_CATEGORY_COND_BR || (is_jmp && direct)) &&
      BranchesBack(program, function, insn, RelTarget(insn)))
    L("LIFT_SAFE_POINT;");

  switch (mn) {
    case ZYDIS_MNEMONIC_INT: case ZYDIS_MNEMONIC_INT1:
      L("LIFT_SPILL; ::talvo::Trap(c, " + Site() + "); LIFT_RELOAD;");
      return true;
    // The processor's exceptions, as Windows hands them to the thread's
    // handlers. Eip in their CONTEXT is the instruction's own, but after
    // into (a trap); Windows backs it up onto an int3.
    case ZYDIS_MNEMONIC_INT3:
      L(RaiseCpu("0x80000003u", Site()));
      return true;
    case ZYDIS_MNEMONIC_UD2:
      L(RaiseCpu("0xC000001Du", Site()));
      return true;
    case ZYDIS_MNEMONIC_INTO:
      // The braces from RaiseCpu keep the spill, the raise and the reload together under the if.
      L("if (F.of) " + RaiseCpu("0xC0000095u", Hex(insn.next())));
      return true;
    case ZYDIS_MNEMONIC_HLT: case ZYDIS_MNEMONIC_CLI: case ZYDIS_MNEMONIC_STI:
    case ZYDIS_MNEMONIC_IN: case ZYDIS_MNEMONIC_OUT: case ZYDIS_MNEMONIC_INSB:
    case ZYDIS_MNEMONIC_INSW: case ZYDIS_MNEMONIC_INSD: case ZYDIS_MNEMONIC_OUTSB:
    case ZYDIS_MNEMONIC_OUTSW: case ZYDIS_MNEMONIC_OUTSD:
      // User programs on Windows run without the privilege these need, so they share one
      // exception, with eip on the instruction itself.
      L(RaiseCpu("0xC0000096u", Site()));
      return true;
    case ZYDIS_MNEMONIC_JCXZ:
      // Only the low half counts: ecx = 0x00010000 takes the jump.
      L("if ((ecx & 0xFFFFu) == 0) " + GotoOrTail(RelTarget(insn)));
      return true;
    case ZYDIS_MNEMONIC_JECXZ:
      L("if (ecx == 0) " + GotoOrTail(RelTarget(insn)));
      return true;
    case ZYDIS_MNEMONIC_LOOP: case ZYDIS_MNEMONIC_LOOPE: case ZYDIS_MNEMONIC_LOOPNE: {
      // With 16-bit addressing the processor counts in cx alone.
      if (decoded.address_width != 32) {
        Unimpl();
        return true;
      }
      const char* cond = mn == ZYDIS_MNEMONIC_LOOP ? "ecx != 0" : mn == ZYDIS_MNEMONIC_LOOPE ? "ecx != 0 && F.zf"
                                                                                          : "ecx != 0 && !F.zf";
      // The decrement comes before the test: ecx = 1 falls through with 0, while ecx = 0 wraps to
      // 0xFFFFFFFF and jumps. F is left alone, as loop changes no flag.
      L(std::string("ecx -= 1; if (") + cond + ") " + GotoOrTail(RelTarget(insn)));
      return true;
    }
    case ZYDIS_MNEMONIC_JMP: {
      if (direct) {
        L(GotoOrTail(RelTarget(insn)));
        return true;
      }
      if (!PrepareMem()) {
        Unimpl();
        return true;
      }
      L("const uint32_t t = " + Read(0) + ";");
      auto table = program.jumptables.find(insn.address);
      if (table == program.jumptables.end()) {
        // Without a table the target is found at run time. The dispatched code pops this
        // function's return slot with its own ret, so only the host return remains and no reload
        // is needed.
        L("LIFT_SPILL; ::talvo::Dispatch(c, t, " + Site() + "); return;");
        return true;
      }
      // One safe point before the switch serves all the cases, so the search stops at the first
      // target that goes back.
      for (u32 target : table->second)
        if (BranchesBack(program, function, insn, target)) {
          L("LIFT_SAFE_POINT;");
          break;
        }
      // The switch is on the target address, not on a table index. The table must therefore hold
      // an address only once, since a repeated case label does not compile.
      L("switch (t) {");
      for (u32 target : table->second) L("  case " + Hex(target) + ": " + GotoOrTail(target));
      L("  default: LIFT_SPILL; ::talvo::BadJump(c, " + Site() + ", t);");
      L("}");
      return true;
    }
    case ZYDIS_MNEMONIC_RET: {
      // A 16-bit ret pops a 16-bit return address; no compiler writes it.
      if (decoded.operand_width == 16) {
        Unimpl();
        return true;
      }
      const u32 k = Nvis() > 0 && IsImm(0) ? static_cast<u32>(Op(0).imm.value.u) : 0;
      // The popped address is not read, because the host return already leads to the caller. For
      // ret 8, k is 8 and esp grows by 12: four bytes of return address and eight of arguments.
      L(Fmt("esp += %uu; LIFT_SPILL; return;", k + 4));
      return true;
    }
    default:
      break;
  }

  // A null condition means the mnemonic belongs to another emitter, so nothing may have been
  // emitted for it by now.
  const char* cond = CondExpr(mn);
  if (!cond) return false;
  if (decoded.meta.category == ZYDIS_CATEGORY_COND_BR) {
    L(std::string("if (") + cond + ") " + GotoOrTail(RelTarget(insn)));
    return true;
  }
  // Only setcc and cmovcc get this far; conditional jumps have no memory operand to prepare.
  if (!PrepareMem()) {
    Unimpl();
    return true;
  }
  if (decoded.meta.category == ZYDIS_CATEGORY_SETCC) {
    L(Write(0, std::string("(") + cond + ") ? 1u : 0u"));
    return true;
  }
  // cmovcc reads its source whether or not it moves it, as the processor
  // does (a bad source address faults either way).
  L("const uint32_t v = " + Read(1) + ";");
  L(std::string("if (") + cond + ") { " + Write(0, "v") + " }");
  return true;
}

bool InsnEmitter::EmitStackFlagSystem() {
  const ZydisMnemonic mn = decoded.mnemonic;
  const bool w16 = decoded.operand_width == 16;
  switch (mn) {
    case ZYDIS_MNEMONIC_PUSH: {
      // The value is copied to v before esp moves in the three forms below, so push esp stores the
      // old esp and push [esp+4] reads the slot it named before the push.
      const bool seg = IsReg(0) && SegValue(Op(0).reg.value);
      if (w16) {
        L("const uint32_t v = " + Read(0, 2) + ";");
        L("esp -= 2; ::talvo::lift::Wr<uint16_t>(B, esp, uint16_t(v));");
      } else if (seg) {
        L("const uint32_t v = " + Read(0, 4) + ";");
        // A segment register takes a full four-byte slot, but only its low two bytes are written;
        // the upper two keep what the stack held.
        L("esp -= 4; ::talvo::lift::Wr<uint16_t>(B, esp, uint16_t(v));");
      } else {
        L("const uint32_t v = " + Read(0, 4) + ";");
        Push32("v");
      }
      return true;
    }
    case ZYDIS_MNEMONIC_POP:
      // A memory destination's address is formed after esp moved, as the
      // processor does (pop [esp+4]).
      if (w16) {
        L("const uint32_t v = ::talvo::lift::Rd<uint16_t>(B, esp); esp += 2;");
        L(IsMem(0) ? "::talvo::lift::Wr<uint16_t>(B, " + AddrExpr(0, true) + ", uint16_t(v));" : Write(0, "v"));
      } else {
        // esp is advanced before the destination is written, so pop esp ends with the popped value
        // and not with that value plus 4.
        L("const uint32_t v = ::talvo::lift::Rd<uint32_t>(B, esp); esp += 4;");
        // For pop [esp+4] with esp = 0x1000, v comes from 0x1000, esp becomes 0x1004 and v is
        // stored at 0x1008.
        L(IsMem(0) ? "::talvo::lift::Wr<uint32_t>(B, " + AddrExpr(0, true) + ", v);" : Write(0, "v"));
      }
      return true;
    case ZYDIS_MNEMONIC_PUSHAD:
      // The esp slot must hold the value from before the first push, so it is saved while the
      // others move esp.
      L("const uint32_t s = esp;");
      for (const char* r : {"eax", "ecx", "edx", "ebx", "s", "ebp", "esi", "edi"}) Push32(r);
      return true;
    case ZYDIS_MNEMONIC_PUSHA:
      L("const uint32_t s = esp;");
      for (const char* r : {"eax", "ecx", "edx", "ebx", "s", "ebp", "esi", "edi"})
        L(Fmt("esp -= 2; ::talvo::lift::Wr<uint16_t>(B, esp, uint16_t(%s));", r));
      return true;
    case ZYDIS_MNEMONIC_POPAD:
      // Offsets run opposite to the push order, with edi lowest. The slot at esp + 12 is the saved
      // esp, which popad discards; esp moves once, after the last read.
      L("edi = ::talvo::lift::Rd<uint32_t>(B, esp); esi = ::talvo::lift::Rd<uint32_t>(B, esp + 4);");
      L("ebp = ::talvo::lift::Rd<uint32_t>(B, esp + 8); ebx = ::talvo::lift::Rd<uint32_t>(B, esp + 16);");
      L("edx = ::talvo::lift::Rd<uint32_t>(B, esp + 20); ecx = ::talvo::lift::Rd<uint32_t>(B, esp + 24);");
      L("eax = ::talvo::lift::Rd<uint32_t>(B, esp + 28); esp += 32;");
      return true;
    case ZYDIS_MNEMONIC_POPA: {
      // Offset 6 is absent because it holds the saved sp, which is discarded. SetLo16 keeps the
      // upper half of each register.
      const std::pair<const char*, int> regs[] = {{"edi", 0}, {"esi", 2}, {"ebp", 4}, {"ebx", 8},
                                                  {"edx", 10}, {"ecx", 12}, {"eax", 14}};
      for (const auto& [r, off] : regs)
        L(Fmt("%s = ::talvo::lift::SetLo16(%s, ::talvo::lift::Rd<uint16_t>(B, esp + %du));", r, r, off));
      L("esp += 16;");
      return true;
    }
    case ZYDIS_MNEMONIC_ENTER: {
      const u32 size = static_cast<u32>(Op(0).imm.value.u) & 0xFFFF;
      const u32 level = static_cast<u32>(Op(1).imm.value.u) & 0x1F;
      // A nonzero level would also copy outer frame pointers, which the text below does not do.
      if (level != 0 || w16) {
        Unimpl();
        return true;
      }
      Push32("ebp");
      L(Fmt("ebp = esp; esp -= %uu;", size));
      return true;
    }
    case ZYDIS_MNEMONIC_LEAVE:
      if (w16) {
        Unimpl();
        return true;
      }
      // esp must be taken from ebp first, because the saved ebp is then read through the new esp.
      L("esp = ebp; ebp = ::talvo::lift::Rd<uint32_t>(B, esp); esp += 4;");
      return true;
    case ZYDIS_MNEMONIC_PUSHFD:
      Push32("::talvo::PackEFlags(F)");
      return true;
    case ZYDIS_MNEMONIC_POPFD:
      L("::talvo::UnpackEFlags(F, ::talvo::lift::Rd<uint32_t>(B, esp)); esp += 4;");
      return true;
    case ZYDIS_MNEMONIC_CLC: L("F.cf = false;"); return true;
    case ZYDIS_MNEMONIC_STC: L("F.cf = true;"); return true;
    case ZYDIS_MNEMONIC_CMC: L("F.cf = !F.cf;"); return true;
    case ZYDIS_MNEMONIC_CLD: L("F.df = false;"); return true;
    case ZYDIS_MNEMONIC_STD: L("F.df = true;"); return true;
    case ZYDIS_MNEMONIC_LAHF:
      L("eax = ::talvo::lift::SetHi8(eax, ::talvo::lift::Lahf(F));");
      return true;
    case ZYDIS_MNEMONIC_SAHF:
      L("::talvo::lift::Sahf(F, (eax >> 8) & 0xFFu);");
      return true;
    case ZYDIS_MNEMONIC_CPUID:
      L("LIFT_SPILL; ::talvo::Cpuid(c); LIFT_RELOAD;");
      return true;
    case ZYDIS_MNEMONIC_RDTSC:
      // Only eax and edx change, and they are set straight from t, so the spill needs no matching
      // reload.
      L("{ LIFT_SPILL; const uint64_t t = ::talvo::Rdtsc(c); eax = uint32_t(t); edx = uint32_t(t >> 32); }");
      return true;
    case ZYDIS_MNEMONIC_NOP: case ZYDIS_MNEMONIC_PAUSE:
      return true;
    default:
      return false;
  }
}

}  // namespace lifter
