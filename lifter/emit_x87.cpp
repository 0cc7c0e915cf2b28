// x87 instruction text: on the thread's x87 state through the library, and
// on the locals of an x87 run (slots of the 80-bit path and native doubles).
#include "lifter/emit_x87.h"

namespace lifter {

namespace {

using M = ZydisMnemonic;

// Prefix of the helpers that work on the locals of a run. kPop below belongs to the other path: it
// pops the thread's x87 state, while a run pops through X87Sim.
constexpr const char* kNs = "::talvo::x87::run";
constexpr const char* kPop = "::talvo::x87::Pop(c.fpu);";

bool Is(M m, std::initializer_list<M> set) {
  for (M x : set)
    if (x == m) return true;
  return false;
}

const char* UTypeOfBits(int bits) {
  switch (bits) {
    case 16: return "uint16_t";
    case 32: return "uint32_t";
    case 64: return "uint64_t";
    default: return nullptr;
  }
}

}  // namespace

// --- shared tables --------------------------------------------------------------

bool IsFcmov(M m) {
  return Is(m, {ZYDIS_MNEMONIC_FCMOVB, ZYDIS_MNEMONIC_FCMOVBE, ZYDIS_MNEMONIC_FCMOVE,
                ZYDIS_MNEMONIC_FCMOVNB, ZYDIS_MNEMONIC_FCMOVNBE, ZYDIS_MNEMONIC_FCMOVNE,
                ZYDIS_MNEMONIC_FCMOVNU, ZYDIS_MNEMONIC_FCMOVU});
}

bool IsX87(const ZydisDecodedInstruction& d) {
  // The category test alone is not relied on for FWAIT and the conditional moves, so they are
  // named as well. EmitInRun and EmitInRunDouble hand whatever fails this test to the general
  // Emit.
  return d.meta.category == ZYDIS_CATEGORY_X87_ALU || d.mnemonic == ZYDIS_MNEMONIC_FWAIT ||
         IsFcmov(d.mnemonic);
}

// Also serves as the test for arithmetic: the emitters take nullptr to mean another kind of
// instruction. The plain, popping and integer forms share one name, so FSUB, FSUBP and FISUB all
// give "Sub"; X87Pops and X87Integer recover the difference.
const char* X87OpName(M m) {
  switch (m) {
    case ZYDIS_MNEMONIC_FADD: case ZYDIS_MNEMONIC_FADDP: case ZYDIS_MNEMONIC_FIADD: return "Add";
    case ZYDIS_MNEMONIC_FMUL: case ZYDIS_MNEMONIC_FMULP: case ZYDIS_MNEMONIC_FIMUL: return "Mul";
    case ZYDIS_MNEMONIC_FSUB: case ZYDIS_MNEMONIC_FSUBP: case ZYDIS_MNEMONIC_FISUB: return "Sub";
    case ZYDIS_MNEMONIC_FSUBR: case ZYDIS_MNEMONIC_FSUBRP: case ZYDIS_MNEMONIC_FISUBR:
      return "SubR";
    case ZYDIS_MNEMONIC_FDIV: case ZYDIS_MNEMONIC_FDIVP: case ZYDIS_MNEMONIC_FIDIV: return "Div";
    case ZYDIS_MNEMONIC_FDIVR: case ZYDIS_MNEMONIC_FDIVRP: case ZYDIS_MNEMONIC_FIDIVR:
      return "DivR";
    default: return nullptr;
  }
}

const char* X87ConstName(M m) {
  switch (m) {
    case ZYDIS_MNEMONIC_FLD1: return "One";
    case ZYDIS_MNEMONIC_FLDL2T: return "L2T";
    case ZYDIS_MNEMONIC_FLDL2E: return "L2E";
    case ZYDIS_MNEMONIC_FLDPI: return "Pi";
    case ZYDIS_MNEMONIC_FLDLG2: return "LG2";
    case ZYDIS_MNEMONIC_FLDLN2: return "LN2";
    case ZYDIS_MNEMONIC_FLDZ: return "Zero";
    default: return nullptr;
  }
}

bool X87Integer(M m) {
  return Is(m, {ZYDIS_MNEMONIC_FIADD, ZYDIS_MNEMONIC_FISUB, ZYDIS_MNEMONIC_FISUBR,
                ZYDIS_MNEMONIC_FIMUL, ZYDIS_MNEMONIC_FIDIV, ZYDIS_MNEMONIC_FIDIVR});
}

// Covers arithmetic only. Compares, stores and integer stores handle their own pops where they are
// written.
bool X87Pops(M m) {
  return Is(m, {ZYDIS_MNEMONIC_FADDP, ZYDIS_MNEMONIC_FSUBP, ZYDIS_MNEMONIC_FSUBRP,
                ZYDIS_MNEMONIC_FMULP, ZYDIS_MNEMONIC_FDIVP, ZYDIS_MNEMONIC_FDIVRP});
}

// The conditions read the integer flags that FCOMI and its relatives set, where cf means below, zf
// equal and pf unordered. nullptr marks an instruction that is not a conditional move.
const char* FcmovCond(M m) {
  switch (m) {
    case ZYDIS_MNEMONIC_FCMOVB: return "F.cf";
    case ZYDIS_MNEMONIC_FCMOVBE: return "(F.cf || F.zf)";
    case ZYDIS_MNEMONIC_FCMOVE: return "F.zf";
    case ZYDIS_MNEMONIC_FCMOVNB: return "!F.cf";
    case ZYDIS_MNEMONIC_FCMOVNBE: return "!(F.cf || F.zf)";
    case ZYDIS_MNEMONIC_FCMOVNE: return "!F.zf";
    case ZYDIS_MNEMONIC_FCMOVNU: return "!F.pf";
    case ZYDIS_MNEMONIC_FCMOVU: return "F.pf";
    default: return nullptr;
  }
}

int StIndex(ZydisRegister r) {
  // Relies on ST0 to ST7 being consecutive in the Zydis enumeration, so ST3 gives 3. Other
  // registers give -1.
  if (r >= ZYDIS_REGISTER_ST0 && r <= ZYDIS_REGISTER_ST7) return int(r - ZYDIS_REGISTER_ST0);
  return -1;
}

// Gives -1 when the operand does not exist, is not a register or is not an ST register. The run
// emitters test for that before they ask X87Sim for a slot.
int St(const InsnEmitter& e, int i) {
  if (i < 0 || i >= e.Nvis() || !e.IsReg(i)) return -1;
  return StIndex(e.Op(i).reg.value);
}

std::string RdMem(const InsnEmitter& e, int i, int bytes) {
  (void)e;
  const char* type = MemType(bytes);
  // The address is the local m followed by the operand index, which must already be declared in
  // the emitted text. The value is raw bits, so callers that want an integer wrap it in a signed
  // type: 0xFFFF read as 16 bits must become -1, not 65535.
  return Fmt("::talvo::lift::Rd<%s>(B, m%d)", type ? type : "uint8_t", i);
}

// --- outside runs ---------------------------------------------------------------

namespace {

// ST index of the last visible operand; `none` when no operand is visible.
int LastSt(const InsnEmitter& e, int none) {
  // Taking the last operand serves forms that show ST(0) first and forms that leave it out: ST(0),
  // ST(3) and a lone ST(3) both give 3.
  return e.Nvis() == 0 ? none : St(e, e.Nvis() - 1);
}

// Set by X87C1DeadScope for the instruction being written.
thread_local bool t_c1_dead = false;

}  // namespace

// The old value is saved before the new one is set, so scopes can nest. The scope has to be alive
// while EmitX87State runs, since that is where the setting is read; being thread-local, it does
// not reach emitters on other threads.
X87C1DeadScope::X87C1DeadScope(bool dead) : was_(t_c1_dead) { t_c1_dead = dead; }
X87C1DeadScope::~X87C1DeadScope() { t_c1_dead = was_; }

// Writes library calls on c.fpu. The name tables are tried first, for arithmetic, constants and
// conditional moves, and the switch takes the rest. Memory operands are used through their m
// locals, which this function does not declare itself. Forms it has no text for go to Unimpl.
void EmitX87State(InsnEmitter& e) {
  const M mn = e.decoded.mnemonic;
  const int mi = e.MemIndex();
  const int n = mi >= 0 ? e.Bytes(mi) : 0;
  // Pops are separate lines after the operation, so the stack indices in the operation refer to
  // the stack before the pop.
  auto pop = [&](int times) {
    for (int k = 0; k < times; ++k) e.L(kPop);
  };

  // The fronts of the arithmetic and the root leave out the exact error
  // where C1 is dead (X87C1DeadScope) and the inexact flag is raised.
  const char* dead = t_c1_dead ? ", true" : "";
  if (const char* opname = X87OpName(mn)) {
    const std::string op = Fmt("::talvo::x87::Op::%s", opname);
    if (mi < 0) {
      // The defaults are the operands of a form that shows none: ST(1) is the destination and
      // ST(0) the source, as in a bare FADDP.
      int d = 1, s = 0;
      if (e.Nvis() >= 2) {
        d = St(e, 0);
        s = St(e, 1);
      }
      // One of the two operands is always ST(0), so each library call takes a single index. FADD
      // ST(0), ST(3) has d = 0 and passes 3 to ArithSt0Sti; FADDP ST(2), ST(0) passes 2 to
      // ArithStiSt0, and after the pop the result is in ST(1).
      if (d != 0) e.L(Fmt("::talvo::x87::ArithStiSt0(c.fpu, %s, %d%s);", op.c_str(), d, dead));
      else e.L(Fmt("::talvo::x87::ArithSt0Sti(c.fpu, %s, %d%s);", op.c_str(), s, dead));
      if (X87Pops(mn)) pop(1);
      return;
    }
    if (X87Integer(mn)) {
      // Integer operands of x87 arithmetic are 16 or 32 bits wide; 64-bit integers exist only for
      // FILD and FISTP. The byte count also forms the name of the call, so n = 2 gives ArithI16.
      if (n != 2 && n != 4) return e.Unimpl();
      e.L(Fmt("::talvo::x87::ArithI%d(c.fpu, %s, int%d_t(%s));", 8 * n, op.c_str(), 8 * n,
              RdMem(e, mi, n).c_str()));
    } else {
      if (n != 4 && n != 8) return e.Unimpl();
      e.L(Fmt("::talvo::x87::ArithF%d(c.fpu, %s, %s%s);", 8 * n, op.c_str(),
              RdMem(e, mi, n).c_str(), dead));
    }
    return;
  }
  if (const char* cname = X87ConstName(mn)) {
    e.L(Fmt("::talvo::x87::LoadConst(c.fpu, ::talvo::x87::Const::%s);", cname));
    return;
  }
  if (const char* cond = FcmovCond(mn)) {
    // An empty register faults whatever the condition, so the library sees both outcomes.
    e.L(Fmt("::talvo::x87::CondCopySt(c.fpu, %s, %d);", cond, LastSt(e, 1)));
    return;
  }

  switch (mn) {
    case ZYDIS_MNEMONIC_FCOM: case ZYDIS_MNEMONIC_FCOMP:
    case ZYDIS_MNEMONIC_FUCOM: case ZYDIS_MNEMONIC_FUCOMP: {
      // FUCOM accepts a quiet NaN without the invalid exception, while FCOM raises it. FUCOM has
      // no memory form, so only the register compare passes this on.
      const bool unordered = mn == ZYDIS_MNEMONIC_FUCOM || mn == ZYDIS_MNEMONIC_FUCOMP;
      if (mi >= 0) {
        if (n == 4) e.L(Fmt("::talvo::x87::CompareF32(c.fpu, %s);", RdMem(e, mi, 4).c_str()));
        else e.L(Fmt("::talvo::x87::CompareF64(c.fpu, %s);", RdMem(e, mi, 8).c_str()));
      } else {
        e.L(Fmt("::talvo::x87::CompareSt(c.fpu, %d, %s);", LastSt(e, 1),
                unordered ? "true" : "false"));
      }
      if (mn == ZYDIS_MNEMONIC_FCOMP || mn == ZYDIS_MNEMONIC_FUCOMP) pop(1);
      return;
    }
    case ZYDIS_MNEMONIC_FCOMPP: case ZYDIS_MNEMONIC_FUCOMPP:
      e.L(Fmt("::talvo::x87::CompareSt(c.fpu, 1, %s);",
              mn == ZYDIS_MNEMONIC_FUCOMPP ? "true" : "false"));
      // Both pops wait until the compare has read ST(0) and ST(1).
      pop(2);
      return;
    case ZYDIS_MNEMONIC_FCOMI: case ZYDIS_MNEMONIC_FCOMIP:
    case ZYDIS_MNEMONIC_FUCOMI: case ZYDIS_MNEMONIC_FUCOMIP: {
      const bool unordered = mn == ZYDIS_MNEMONIC_FUCOMI || mn == ZYDIS_MNEMONIC_FUCOMIP;
      e.L(Fmt("const auto r = ::talvo::x87::CompareStEFlags(c.fpu, %d, %s);", LastSt(e, 1),
              unordered ? "true" : "false"));
      // These compares report in the integer flags instead of the x87 condition codes. The
      // architecture clears of, sf and af as well, so a later conditional jump must not see their
      // old values.
      e.L("F.zf = r.zf; F.pf = r.pf; F.cf = r.cf; F.of = F.sf = F.af = false;");
      if (mn == ZYDIS_MNEMONIC_FCOMIP || mn == ZYDIS_MNEMONIC_FUCOMIP) pop(1);
      return;
    }
    case ZYDIS_MNEMONIC_FICOM: case ZYDIS_MNEMONIC_FICOMP:
      if (mi < 0 || (n != 2 && n != 4)) return e.Unimpl();
      e.L(Fmt("::talvo::x87::CompareI%d(c.fpu, int%d_t(%s));", 8 * n, 8 * n,
              RdMem(e, mi, n).c_str()));
      if (mn == ZYDIS_MNEMONIC_FICOMP) pop(1);
      return;
    case ZYDIS_MNEMONIC_FTST: e.L("::talvo::x87::Test(c.fpu);"); return;
    case ZYDIS_MNEMONIC_FXAM: e.L("::talvo::x87::Examine(c.fpu);"); return;
    case ZYDIS_MNEMONIC_FLD:
      // The index counts from the stack before the push, so FLD ST(0) duplicates the top.
      if (mi < 0) return e.L(Fmt("::talvo::x87::LoadSt(c.fpu, %d);", St(e, 0)));
      if (n == 4) return e.L(Fmt("::talvo::x87::LoadF32(c.fpu, %s);", RdMem(e, mi, 4).c_str()));
      if (n == 8) return e.L(Fmt("::talvo::x87::LoadF64(c.fpu, %s);", RdMem(e, mi, 8).c_str()));
      if (n == 10)
        return e.L(Fmt("::talvo::x87::LoadF80(c.fpu, ::talvo::lift::RdF80(B, m%d));", mi));
      return e.Unimpl();
    case ZYDIS_MNEMONIC_FILD:
      if (mi < 0 || (n != 2 && n != 4 && n != 8)) return e.Unimpl();
      e.L(Fmt("::talvo::x87::LoadI%d(c.fpu, int%d_t(%s));", 8 * n, 8 * n,
              RdMem(e, mi, n).c_str()));
      return;
    case ZYDIS_MNEMONIC_FST: case ZYDIS_MNEMONIC_FSTP:
      if (mi < 0) {
        e.L(Fmt("::talvo::x87::StoreSt(c.fpu, %d);", St(e, 0)));
      } else if (n == 4) {
        // The library call converts ST(0) and returns the bits to write. It must come before the
        // pop below, which would remove the value.
        e.L(Fmt("::talvo::lift::Wr<uint32_t>(B, m%d, ::talvo::x87::StoreF32(c.fpu));", mi));
      } else if (n == 8) {
        e.L(Fmt("::talvo::lift::Wr<uint64_t>(B, m%d, ::talvo::x87::StoreF64(c.fpu));", mi));
      } else if (n == 10) {
        e.L(Fmt("::talvo::lift::WrF80(B, m%d, ::talvo::x87::StoreF80(c.fpu));", mi));
      } else {
        return e.Unimpl();
      }
      if (mn == ZYDIS_MNEMONIC_FSTP) pop(1);
      return;
    case ZYDIS_MNEMONIC_FIST: case ZYDIS_MNEMONIC_FISTP:
      if (mi < 0 || (n != 2 && n != 4 && n != 8)) return e.Unimpl();
      // The signed result is cast to the unsigned type of the same width, which keeps its bit
      // pattern: a 16-bit -1 is written as 0xFFFF.
      e.L(Fmt("::talvo::lift::Wr<uint%d_t>(B, m%d, uint%d_t(::talvo::x87::StoreI%d(c.fpu)));",
              8 * n, mi, 8 * n, 8 * n));
      if (mn == ZYDIS_MNEMONIC_FISTP) pop(1);
      return;
    // FXCH without a visible operand exchanges with ST(1), hence the default.
    case ZYDIS_MNEMONIC_FXCH: e.L(Fmt("::talvo::x87::Xch(c.fpu, %d);", LastSt(e, 1))); return;
    case ZYDIS_MNEMONIC_FFREE: e.L(Fmt("::talvo::x87::Free(c.fpu, %d);", St(e, 0))); return;
    case ZYDIS_MNEMONIC_FINCSTP: e.L("::talvo::x87::IncStp(c.fpu);"); return;
    case ZYDIS_MNEMONIC_FDECSTP: e.L("::talvo::x87::DecStp(c.fpu);"); return;
    case ZYDIS_MNEMONIC_FLDCW:
      if (mi < 0) return e.Unimpl();
      e.L(Fmt("::talvo::x87::SetControlWord(c.fpu, %s);", RdMem(e, mi, 2).c_str()));
      return;
    case ZYDIS_MNEMONIC_FNSTCW:
      if (mi < 0) return e.Unimpl();
      e.L(Fmt("::talvo::lift::Wr<uint16_t>(B, m%d, ::talvo::x87::ControlWord(c.fpu));", mi));
      return;
    case ZYDIS_MNEMONIC_FNSTSW:
      // The register form writes ax only, so the upper half of eax has to survive: with eax =
      // 0x12345678 and a status word of 0x3800, eax becomes 0x12343800.
      if (mi < 0) e.L("eax = ::talvo::lift::SetLo16(eax, ::talvo::x87::StatusWord(c.fpu));");
      else e.L(Fmt("::talvo::lift::Wr<uint16_t>(B, m%d, ::talvo::x87::StatusWord(c.fpu));", mi));
      return;
    case ZYDIS_MNEMONIC_FNCLEX: e.L("::talvo::x87::ClearExceptions(c.fpu);"); return;
    case ZYDIS_MNEMONIC_FNINIT: e.L("::talvo::x87::Init(c.fpu);"); return;
    case ZYDIS_MNEMONIC_FNSTENV: case ZYDIS_MNEMONIC_FLDENV:
    case ZYDIS_MNEMONIC_FNSAVE: case ZYDIS_MNEMONIC_FRSTOR: {
      // With an operand-size prefix the images have their 16-bit layouts (14
      // and 94 bytes); the library writes and reads the 32-bit ones, which
      // would run past the guest's buffer.
      if (mi < 0 || e.decoded.operand_width == 16 ||
          (e.decoded.attributes & ZYDIS_ATTRIB_HAS_OPERANDSIZE))
        return e.Unimpl();
      const char* fn = mn == ZYDIS_MNEMONIC_FNSTENV ? "StoreEnv"
                       : mn == ZYDIS_MNEMONIC_FLDENV ? "LoadEnv"
                       : mn == ZYDIS_MNEMONIC_FNSAVE ? "Save"
                                                     : "Restore";
      // These images are far larger than one element, so the library gets a pointer into guest
      // memory instead of a value. In the 32-bit layout the environment takes 28 bytes and the
      // full save area 108.
      e.L(Fmt("::talvo::x87::%s(c.fpu, B + m%d);", fn, mi));
      return;
    }
    case ZYDIS_MNEMONIC_FCHS: e.L("::talvo::x87::Chs(c.fpu);"); return;
    case ZYDIS_MNEMONIC_FABS: e.L("::talvo::x87::Abs(c.fpu);"); return;
    case ZYDIS_MNEMONIC_FSQRT: e.L(Fmt("::talvo::x87::Sqrt(c.fpu%s);", dead)); return;
    case ZYDIS_MNEMONIC_FRNDINT: e.L("::talvo::x87::RndInt(c.fpu);"); return;
    case ZYDIS_MNEMONIC_FSCALE: e.L("::talvo::x87::Scale(c.fpu);"); return;
    case ZYDIS_MNEMONIC_FXTRACT: e.L("::talvo::x87::Xtract(c.fpu);"); return;
    case ZYDIS_MNEMONIC_FPREM: e.L("::talvo::x87::Prem(c.fpu);"); return;
    case ZYDIS_MNEMONIC_FPREM1: e.L("::talvo::x87::Prem1(c.fpu);"); return;
    case ZYDIS_MNEMONIC_FSIN: e.L("::talvo::x87::Sin(c.fpu);"); return;
    case ZYDIS_MNEMONIC_FCOS: e.L("::talvo::x87::Cos(c.fpu);"); return;
    case ZYDIS_MNEMONIC_FSINCOS: e.L("::talvo::x87::SinCos(c.fpu);"); return;
    case ZYDIS_MNEMONIC_FPTAN: e.L("::talvo::x87::Ptan(c.fpu);"); return;
    case ZYDIS_MNEMONIC_FPATAN: e.L("::talvo::x87::Patan(c.fpu);"); return;
    case ZYDIS_MNEMONIC_F2XM1: e.L("::talvo::x87::F2xm1(c.fpu);"); return;
    case ZYDIS_MNEMONIC_FYL2X: e.L("::talvo::x87::Yl2x(c.fpu);"); return;
    case ZYDIS_MNEMONIC_FYL2XP1: e.L("::talvo::x87::Yl2xp1(c.fpu);"); return;
    case ZYDIS_MNEMONIC_FNOP: case ZYDIS_MNEMONIC_FWAIT: return;
    default: return e.Unimpl();
  }
}

// --- run paths ----------------------------------------------------------------------

namespace {

// Keeps the emitted rc1 and the simulator's c1_set in step. Code that lets a helper assign rc1
// through a pointer has to set c1_set itself, as EmitX87Double does after ArithD and SqrtD.
void C1Line(InsnEmitter& e, X87Sim& m, const std::string& expr) {
  e.L("rc1 = " + expr + ";");
  m.c1_set = true;
}

void ClearC1(InsnEmitter& e, X87Sim& m) { C1Line(e, m, "false"); }

// Expects the emitted text to have a result named r in scope. Flags are merged with |= because x87
// exception flags are sticky: a later clean result must not erase an earlier one.
void ValueLine(InsnEmitter& e, const std::string& y) {
  e.L(Fmt("%s = %s::Val(r); rfl |= %s::Flags(r);", y.c_str(), kNs, kNs));
}

// For results that land in a stack slot. C1 comes from the same r and tells whether rounding went
// up.
void ApplyResult(InsnEmitter& e, X87Sim& m, const std::string& y) {
  ValueLine(e, y);
  C1Line(e, m, Fmt("%s::Up(r)", kNs));
}

// The counterpart of ApplyResult for stores to memory: the caller has already written r.bits, so
// only the flags and C1 are left to take over.
void StoreFlags(InsnEmitter& e, X87Sim& m) {
  e.L(Fmt("rfl |= %s::Flags(r);", kNs));
  C1Line(e, m, Fmt("%s::Up(r)", kNs));
}

// The trailing argument of an inline arithmetic front: whether it must
// compute the exception flag and C1.
std::string FlagsArg(const X87Sim& m) { return m.c1_dead ? ", (rfl & 0x20u) == 0" : ""; }

// Pops that follow a compare.
int ComparePops(M mn) {
  // The count is used by both run emitters, which apply it to X87Sim after the compare has been
  // written.
  if (mn == ZYDIS_MNEMONIC_FCOMP || mn == ZYDIS_MNEMONIC_FUCOMP) return 1;
  if (mn == ZYDIS_MNEMONIC_FCOMPP || mn == ZYDIS_MNEMONIC_FUCOMPP) return 2;
  return 0;
}

// ST index compared with ST(0) by a register compare.
int CompareIndex(const InsnEmitter& e, M mn) {
  // The double-pop compares always use ST(1), whatever operands the decoder shows.
  if (mn == ZYDIS_MNEMONIC_FCOMPP || mn == ZYDIS_MNEMONIC_FUCOMPP) return 1;
  return LastSt(e, 1);
}

}  // namespace

// Writes one instruction on the 80-bit slots of a run. X87Sim supplies the slot names and follows
// the stack while text is generated, so the emitted code does no stack bookkeeping of its own.
// Locals such as r and t are declared again by the next instruction, so each instruction's text
// needs its own C++ scope. False means the instruction was not accepted; since m.accepting is
// consulted at the end, it can come after lines have been written and the simulator has moved.
bool EmitX87Fast(InsnEmitter& e, X87Sim& m) {
  const M mn = e.decoded.mnemonic;
  const int mi = e.MemIndex();
  const int n = mi >= 0 ? e.Bytes(mi) : 0;

  if (const char* opname = X87OpName(mn)) {
    const std::string op = Fmt("::talvo::x87::Op::%s", opname);
    if (mi < 0) {
      int d = 1, s = 0;
      if (e.Nvis() >= 2) {
        d = St(e, 0);
        s = St(e, 1);
      }
      if (d < 0 || s < 0) return false;
      // Both sources are read before the destination is marked as written, so the simulator sees
      // them as they were before the instruction.
      const std::string a = m.Read(d), b = m.Read(s);
      const std::string x = m.Write(d);
      // When C1 is dead, FlagsArg adds a run-time condition on the inexact bit of rfl. If rfl
      // already holds 0x20 the argument is false and the helper may leave that work out, since the
      // sticky flag cannot change any more.
      e.L(Fmt("const auto r = %s::ArithFast(rcw, %s, %s, %s%s);", kNs, op.c_str(), a.c_str(),
              b.c_str(), FlagsArg(m).c_str()));
      ApplyResult(e, m, x);
      // The pop follows the result, so after FADDP ST(1), ST(0) the slot just written becomes the
      // new ST(0).
      if (X87Pops(mn)) m.Pop();
    } else if (X87Integer(mn)) {
      if (n != 2 && n != 4) return false;
      const std::string a = m.Read(0);
      const std::string x = m.Write(0);
      // The integer helper gets no FlagsArg, unlike the float and register forms.
      e.L(Fmt("const auto r = %s::ArithI%d(rcw, %s, %s, int%d_t(%s));", kNs, 8 * n, op.c_str(),
              a.c_str(), 8 * n, RdMem(e, mi, n).c_str()));
      ApplyResult(e, m, x);
    } else {
      if (n != 4 && n != 8) return false;
      const std::string a = m.Read(0);
      const std::string x = m.Write(0);
      e.L(Fmt("const auto r = %s::ArithF%dFast(rcw, %s, %s, %s%s);", kNs, 8 * n, op.c_str(),
              a.c_str(), RdMem(e, mi, n).c_str(), FlagsArg(m).c_str()));
      ApplyResult(e, m, x);
    }
    return m.accepting;
  }
  if (const char* cname = X87ConstName(mn)) {
    const std::string x = m.Push();
    // The control word is passed because the processor rounds constants such as pi according to
    // the rounding mode.
    e.L(Fmt("%s = %s::ConstS(rcw, ::talvo::x87::Const::%s);", x.c_str(), kNs, cname));
    ClearC1(e, m);
    return m.accepting;
  }

  auto compare_tail = [&] {
    // r packs two results. The mask keeps C0, C2 and C3, and the upper half holds exception flags:
    // r = 0x00014500, an unordered result with the invalid flag, gives rcc = 0x4500 and adds 1 to
    // rfl. C1 is outside the mask and is cleared separately.
    e.L("rcc = r & 0x4500u; rfl |= r >> 16;");
    m.cc_set = true;
    ClearC1(e, m);
    for (int k = ComparePops(mn); k > 0; --k) m.Pop();
  };

  switch (mn) {
    case ZYDIS_MNEMONIC_FABS: case ZYDIS_MNEMONIC_FCHS: {
      const std::string a = m.Read(0);
      // Marks the slot as changed. The returned name is not needed, because the name from Read
      // stands for the same slot and the helper changes it in place.
      m.Write(0);
      e.L(Fmt("%s::%s(%s);", kNs, mn == ZYDIS_MNEMONIC_FABS ? "Abs" : "Chs", a.c_str()));
      ClearC1(e, m);
      break;
    }
    case ZYDIS_MNEMONIC_FTST: {
      const std::string a = m.Read(0);
      // FTST is a compare with zero. The final false selects the ordered kind, so a quiet NaN
      // counts as invalid, as with FCOM.
      e.L(Fmt("const uint32_t r = %s::CompareFast(%s, %s::V{0, 0}, false);", kNs, a.c_str(), kNs));
      compare_tail();
      break;
    }
    case ZYDIS_MNEMONIC_FCOM: case ZYDIS_MNEMONIC_FCOMP: case ZYDIS_MNEMONIC_FUCOM:
    case ZYDIS_MNEMONIC_FUCOMP: case ZYDIS_MNEMONIC_FCOMPP: case ZYDIS_MNEMONIC_FUCOMPP: {
      if (mi >= 0) {
        if (n != 4 && n != 8) return false;
        const std::string a = m.Read(0);
        e.L(Fmt("const uint32_t r = %s::CompareF%dFast(%s, %s);", kNs, 8 * n, a.c_str(),
                RdMem(e, mi, n).c_str()));
      } else {
        const int i = CompareIndex(e, mn);
        if (i < 0) return false;
        const std::string a = m.Read(0), b = m.Read(i);
        const bool unordered = Is(mn, {ZYDIS_MNEMONIC_FUCOM, ZYDIS_MNEMONIC_FUCOMP,
                                       ZYDIS_MNEMONIC_FUCOMPP});
        e.L(Fmt("const uint32_t r = %s::CompareFast(%s, %s, %s);", kNs, a.c_str(), b.c_str(),
                unordered ? "true" : "false"));
      }
      compare_tail();
      break;
    }
    case ZYDIS_MNEMONIC_FILD: {
      if (mi < 0 || (n != 2 && n != 4 && n != 8)) return false;
      const std::string x = m.Push();
      // The 64-bit significand of the 80-bit format holds each integer of up to 64 bits exactly,
      // so there are no flags to merge and C1 is simply cleared.
      e.L(Fmt("%s = %s::FromIntS(int%d_t(%s));", x.c_str(), kNs, 8 * n, RdMem(e, mi, n).c_str()));
      ClearC1(e, m);
      break;
    }
    case ZYDIS_MNEMONIC_FIST: case ZYDIS_MNEMONIC_FISTP: {
      if (mi < 0 || (n != 2 && n != 4 && n != 8)) return false;
      const std::string a = m.Read(0);
      // Only the simulator moves here. a already holds the slot's name, so the lines below still
      // read the old top.
      if (mn == ZYDIS_MNEMONIC_FISTP) m.Pop();
      e.L(Fmt("const auto r = %s::StoreI%d(rcw, %s);", kNs, 8 * n, a.c_str()));
      e.L(Fmt("::talvo::lift::Wr<uint%d_t>(B, m%d, uint%d_t(r.bits));", 8 * n, mi, 8 * n));
      StoreFlags(e, m);
      break;
    }
    case ZYDIS_MNEMONIC_FLD: {
      if (mi < 0) {
        const int i = St(e, 0);
        if (i < 0) return false;
        // The source is looked up before the push, because the push shifts the numbering: the old
        // ST(0) is ST(1) afterwards.
        const std::string a = m.Read(i);
        const std::string x = m.Push();
        e.L(x + " = " + a + ";");
        ClearC1(e, m);
      } else if (n == 10) {
        const std::string x = m.Push();
        e.L(Fmt("%s = %s::ToS(::talvo::lift::RdF80(B, m%d));", x.c_str(), kNs, mi));
        ClearC1(e, m);
      } else if (n == 4 || n == 8) {
        e.L(Fmt("const auto r = %s::LoadF%dS(%s);", kNs, 8 * n, RdMem(e, mi, n).c_str()));
        const std::string x = m.Push();
        // Widening to 80 bits is exact, so C1 is cleared instead of taken from r, but the load can
        // still raise flags, for example on a signaling NaN.
        ValueLine(e, x);
        ClearC1(e, m);
      } else {
        return false;
      }
      break;
    }
    case ZYDIS_MNEMONIC_FNOP: case ZYDIS_MNEMONIC_FWAIT:
      break;
    case ZYDIS_MNEMONIC_FNSTSW: {
      // The top of stack is not kept in the emitted code; it is the run's starting rtop plus the
      // offset the simulator has reached. Masking makes a negative offset printable as unsigned:
      // -1 becomes 7, and with rtop = 0 the top is 7.
      const std::string ex = Fmt("%s::StatusWordOf(", kNs) + m.StatusExpr() +
                             Fmt(", (rtop + %du) & 7u, rcw)", m.rel_top & 7);
      if (mi < 0) e.L("eax = ::talvo::lift::SetLo16(eax, " + ex + ");");
      else e.L(Fmt("::talvo::lift::Wr<uint16_t>(B, m%d, ", mi) + ex + ");");
      break;
    }
    case ZYDIS_MNEMONIC_FSQRT: {
      const std::string a = m.Read(0);
      const std::string x = m.Write(0);
      e.L(Fmt("const auto r = %s::SqrtFast(rcw, %s%s);", kNs, a.c_str(), FlagsArg(m).c_str()));
      ApplyResult(e, m, x);
      break;
    }
    case ZYDIS_MNEMONIC_FST: case ZYDIS_MNEMONIC_FSTP: {
      if (mi < 0) {
        const int i = St(e, 0);
        if (i < 0) return false;
        const std::string a = m.Read(0);
        // The destination index also counts from before the pop. FSTP ST(1) copies the old ST(0)
        // into the old ST(1), which the pop then makes the new ST(0).
        const std::string x = m.Write(i);
        if (mn == ZYDIS_MNEMONIC_FSTP) m.Pop();
        e.L(x + " = " + a + ";");
        ClearC1(e, m);
      } else if (n == 4 || n == 8) {
        const std::string a = m.Read(0);
        if (mn == ZYDIS_MNEMONIC_FSTP) m.Pop();
        const char* type = UTypeOfBits(8 * n);
        e.L(Fmt("const auto r = %s::StoreF%dFast(rcw, %s);", kNs, 8 * n, a.c_str()));
        e.L(Fmt("::talvo::lift::Wr<%s>(B, m%d, %s(r.bits));", type, mi, type));
        StoreFlags(e, m);
      } else if (n == 10) {
        const std::string a = m.Read(0);
        if (mn == ZYDIS_MNEMONIC_FSTP) m.Pop();
        e.L(Fmt("::talvo::lift::WrF80(B, m%d, %s::ToF80(%s));", mi, kNs, a.c_str()));
        ClearC1(e, m);
      } else {
        return false;
      }
      break;
    }
    case ZYDIS_MNEMONIC_FXCH: {
      const int i = LastSt(e, 1);
      if (i < 0) return false;
      const std::string a = m.Read(0), b = m.Read(i);
      // Both slots are marked as changed, and their contents are really exchanged; the simulator's
      // numbering stays as it is. With i = 0 there is nothing to swap, but C1 is still cleared.
      m.Write(0);
      m.Write(i);
      if (i != 0)
        e.L(Fmt("const %s::S t = %s; %s = %s; %s = t;", kNs, a.c_str(), a.c_str(), b.c_str(),
                b.c_str()));
      ClearC1(e, m);
      break;
    }
    default:
      // Refuses, among others, FLDCW, the conditional moves and the transcendental functions.
      // Because FLDCW is refused, no text written here changes rcw.
      return false;
  }
  return m.accepting;
}

// The counterpart of EmitX87Fast for slots held as native doubles. Where a helper can report that
// it has no double answer, the text tests it and runs bail, a statement supplied by the caller.
// resume tells the caller whether such an exit was written. As in EmitX87Fast, false can follow
// lines already written.
bool EmitX87Double(InsnEmitter& e, X87Sim& m, const std::string& bail, bool& resume) {
  const M mn = e.decoded.mnemonic;
  const int mi = e.MemIndex();
  const int n = mi >= 0 ? e.Bytes(mi) : 0;
  resume = false;
  auto test = [&](const std::string& expr) {
    e.L("if (!" + expr + ") [[unlikely]] " + bail);
    resume = true;
  };

  if (const char* opname = X87OpName(mn)) {
    const std::string op = Fmt("::talvo::x87::Op::%s", opname);
    auto arith = [&](const std::string& a, const std::string& b) {
      // ArithD receives the address of its first operand as the destination and writes the flags
      // and C1 through pointers, so no ApplyResult follows.
      test(Fmt("%s::ArithD(%s, %s, %s, &%s, &rfl, &rc1%s)", kNs, op.c_str(), a.c_str(), b.c_str(),
               a.c_str(), FlagsArg(m).c_str()));
    };
    if (mi < 0) {
      int d = 1, s = 0;
      if (e.Nvis() >= 2) {
        d = St(e, 0);
        s = St(e, 1);
      }
      if (d < 0 || s < 0) return false;
      const std::string a = m.Read(d), b = m.Read(s);
      arith(a, b);
      // The simulator is updated only after the test has been written.
      m.Write(d);
      if (X87Pops(mn)) m.Pop();
    } else if (X87Integer(mn)) {
      if (n != 2 && n != 4) return false;
      const std::string a = m.Read(0);
      // A 16-bit or 32-bit integer fits a double's 53-bit significand exactly, so this conversion
      // needs no test.
      e.L(Fmt("const double v = double(int%d_t(%s));", 8 * n, RdMem(e, mi, n).c_str()));
      arith(a, "v");
      m.Write(0);
    } else {
      if (n != 4 && n != 8) return false;
      const std::string a = m.Read(0);
      e.L("double v;");
      // The operand is tested before the arithmetic, and only into v, so leaving here happens
      // before the slot has been changed.
      test(Fmt("%s::OperandF%d(%s, &v)", kNs, 8 * n, RdMem(e, mi, n).c_str()));
      arith(a, "v");
      m.Write(0);
    }
    m.c1_set = true;
    return m.accepting;
  }
  if (const char* cname = X87ConstName(mn)) {
    const std::string x = m.Push();
    // One and zero are exact as doubles and need no exit. The other constants depend on the
    // rounding mode in rcw, so they are converted when the code runs, and ToD may refuse.
    if (mn == ZYDIS_MNEMONIC_FLD1 || mn == ZYDIS_MNEMONIC_FLDZ) {
      e.L(x + (mn == ZYDIS_MNEMONIC_FLD1 ? " = 1.0;" : " = 0.0;"));
    } else {
      test(Fmt("%s::ToD(%s::ConstValue(rcw, ::talvo::x87::Const::%s), &%s)", kNs, kNs, cname,
               x.c_str()));
    }
    ClearC1(e, m);
    return m.accepting;
  }

  auto compare_tail = [&] {
    // CompareD assigns rcc directly, so there is no packed r to take apart as in EmitX87Fast.
    m.cc_set = true;
    ClearC1(e, m);
    for (int k = ComparePops(mn); k > 0; --k) m.Pop();
  };

  switch (mn) {
    case ZYDIS_MNEMONIC_FABS: {
      const std::string a = m.Read(0);
      m.Write(0);
      e.L(Fmt("%s = %s::AbsD(%s);", a.c_str(), kNs, a.c_str()));
      ClearC1(e, m);
      break;
    }
    case ZYDIS_MNEMONIC_FCHS: {
      const std::string a = m.Read(0);
      m.Write(0);
      // Negation flips the sign of zero too, as FCHS must: 0.0 becomes -0.0, where 0.0 - a would
      // give 0.0.
      e.L(a + " = -" + a + ";");
      ClearC1(e, m);
      break;
    }
    case ZYDIS_MNEMONIC_FTST: {
      const std::string a = m.Read(0);
      e.L(Fmt("rcc = %s::CompareD(%s, 0.0);", kNs, a.c_str()));
      compare_tail();
      break;
    }
    case ZYDIS_MNEMONIC_FCOM: case ZYDIS_MNEMONIC_FCOMP: case ZYDIS_MNEMONIC_FUCOM:
    case ZYDIS_MNEMONIC_FUCOMP: case ZYDIS_MNEMONIC_FCOMPP: case ZYDIS_MNEMONIC_FUCOMPP: {
      if (mi >= 0) {
        if (n != 4 && n != 8) return false;
        const std::string a = m.Read(0);
        e.L("double v;");
        // The 64-bit compare has an operand check of its own; arithmetic and loads use OperandF64.
        test(Fmt("%s::%s(%s, &v)", kNs, n == 4 ? "OperandF32" : "CompareOperandF64",
                 RdMem(e, mi, n).c_str()));
        e.L(Fmt("rcc = %s::CompareD(%s, v);", kNs, a.c_str()));
      } else {
        const int i = CompareIndex(e, mn);
        if (i < 0) return false;
        const std::string a = m.Read(0), b = m.Read(i);
        e.L(Fmt("rcc = %s::CompareD(%s, %s);", kNs, a.c_str(), b.c_str()));
      }
      compare_tail();
      break;
    }
    case ZYDIS_MNEMONIC_FILD: {
      if (mi < 0 || (n != 2 && n != 4 && n != 8)) return false;
      const std::string x = m.Push();
      // A 64-bit integer may need more than the 53 bits of a double: 9007199254740993, which is
      // 2^53 + 1, has no exact double. Narrower integers always fit and skip the test.
      if (n == 8)
        test(Fmt("%s::OperandI64(int64_t(%s), &%s)", kNs, RdMem(e, mi, 8).c_str(), x.c_str()));
      else
        e.L(Fmt("%s = double(int%d_t(%s));", x.c_str(), 8 * n, RdMem(e, mi, n).c_str()));
      ClearC1(e, m);
      break;
    }
    case ZYDIS_MNEMONIC_FIST: case ZYDIS_MNEMONIC_FISTP: {
      if (mi < 0 || (n != 2 && n != 4 && n != 8)) return false;
      const std::string a = m.Read(0);
      if (mn == ZYDIS_MNEMONIC_FISTP) m.Pop();
      // The double is widened first, so the same StoreI helpers as on the 80-bit path do the
      // rounding under rcw and report the flags.
      e.L(Fmt("const auto r = %s::StoreI%d(rcw, %s::FromD(%s));", kNs, 8 * n, kNs, a.c_str()));
      e.L(Fmt("::talvo::lift::Wr<uint%d_t>(B, m%d, uint%d_t(r.bits));", 8 * n, mi, 8 * n));
      StoreFlags(e, m);
      break;
    }
    case ZYDIS_MNEMONIC_FLD: {
      if (mi < 0) {
        const int i = St(e, 0);
        if (i < 0) return false;
        const std::string a = m.Read(i);
        const std::string x = m.Push();
        e.L(x + " = " + a + ";");
      } else if (n == 10) {
        const std::string x = m.Push();
        test(Fmt("%s::ToD(%s::ToV(::talvo::lift::RdF80(B, m%d)), &%s)", kNs, kNs, mi, x.c_str()));
      } else if (n == 4 || n == 8) {
        const std::string x = m.Push();
        test(Fmt("%s::OperandF%d(%s, &%s)", kNs, 8 * n, RdMem(e, mi, n).c_str(), x.c_str()));
      } else {
        return false;
      }
      ClearC1(e, m);
      break;
    }
    case ZYDIS_MNEMONIC_FNOP: case ZYDIS_MNEMONIC_FWAIT: case ZYDIS_MNEMONIC_FNSTSW:
      // These read or write no stack slot, so their text is the same whether the slots are doubles
      // or 80-bit values.
      return EmitX87Fast(e, m);
    case ZYDIS_MNEMONIC_FSQRT: {
      const std::string a = m.Read(0);
      test(Fmt("%s::SqrtD(%s, &%s, &rfl, &rc1%s)", kNs, a.c_str(), a.c_str(), FlagsArg(m).c_str()));
      m.Write(0);
      m.c1_set = true;
      break;
    }
    case ZYDIS_MNEMONIC_FST: case ZYDIS_MNEMONIC_FSTP: {
      if (mi < 0) {
        const int i = St(e, 0);
        if (i < 0) return false;
        const std::string a = m.Read(0);
        const std::string x = m.Write(i);
        if (mn == ZYDIS_MNEMONIC_FSTP) m.Pop();
        e.L(x + " = " + a + ";");
        ClearC1(e, m);
      } else if (n == 4) {
        const std::string a = m.Read(0);
        if (mn == ZYDIS_MNEMONIC_FSTP) m.Pop();
        // Narrowing to 32 bits can round, so this store needs rcw and yields flags and C1. The
        // 64-bit store below already has its value in the target format and only clears C1.
        e.L(Fmt("const auto r = %s::StoreF32D(rcw, %s);", kNs, a.c_str()));
        e.L(Fmt("::talvo::lift::Wr<uint32_t>(B, m%d, uint32_t(r.bits));", mi));
        StoreFlags(e, m);
      } else if (n == 8) {
        const std::string a = m.Read(0);
        if (mn == ZYDIS_MNEMONIC_FSTP) m.Pop();
        e.L(Fmt("::talvo::lift::Wr<uint64_t>(B, m%d, %s::StoreF64D(%s));", mi, kNs, a.c_str()));
        ClearC1(e, m);
      } else if (n == 10) {
        const std::string a = m.Read(0);
        if (mn == ZYDIS_MNEMONIC_FSTP) m.Pop();
        // Each double has an exact 80-bit form, so widening for this store involves no rounding.
        e.L(Fmt("::talvo::lift::WrF80(B, m%d, %s::ToF80(%s::FromD(%s)));", mi, kNs, kNs,
                a.c_str()));
        ClearC1(e, m);
      } else {
        return false;
      }
      break;
    }
    case ZYDIS_MNEMONIC_FXCH: {
      const int i = LastSt(e, 1);
      if (i < 0) return false;
      const std::string a = m.Read(0), b = m.Read(i);
      m.Write(0);
      m.Write(i);
      if (i != 0) e.L("const double t = " + a + "; " + a + " = " + b + "; " + b + " = t;");
      ClearC1(e, m);
      break;
    }
    default:
      return false;
  }
  return m.accepting;
}

// Other instructions inside a run go through the usual Emit and count as accepted. For x87
// instructions PrepareMem comes first, since the text that follows names the m locals.
bool EmitInRun(InsnEmitter& e, X87Sim& m) {
  if (!IsX87(e.decoded)) {
    e.Emit();
    return true;
  }
  if (!e.PrepareMem()) return false;
  return EmitX87Fast(e, m);
}

bool EmitInRunDouble(InsnEmitter& e, X87Sim& m, const std::string& bail, bool& resume) {
  // Cleared here as well, because the two early returns below never reach EmitX87Double.
  resume = false;
  if (!IsX87(e.decoded)) {
    e.Emit();
    return true;
  }
  if (!e.PrepareMem()) return false;
  return EmitX87Double(e, m, bail, resume);
}

}  // namespace lifter

namespace lifter {

// The path for an instruction outside a run, working on the thread's state instead of on locals.
void InsnEmitter::EmitX87() { EmitX87State(*this); }

}  // namespace lifter
