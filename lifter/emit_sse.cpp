// SSE and SSE2 instructions. The text works on the function's XMM locals
// (xmm0..xmm7, see KeepXmmInLocals) and on c.mxcsr in place: moves, lane
// access, logic, integer arithmetic, shuffles and unpacks are inline header
// helpers; float work that depends on MXCSR goes through the inline fronts
// of x87/sse.h (arithmetic, roots, compares, conversions), which call
// libtalvo_x87 on copies for the uncommon cases, or straight to the library
// on copies (min, reciprocals); the alignment and MXCSR checks are library
// calls.
#include "lifter/emit_simd.h"
#include "lifter/insn_emitter.h"

namespace lifter {

namespace {

struct ArithRow {
  ZydisMnemonic mnemonic;
  const char* op;
  bool dbl;
  int lanes;
};

constexpr ArithRow kArith[] = {
    {ZYDIS_MNEMONIC_ADDPS, "kAdd", false, 4}, {ZYDIS_MNEMONIC_ADDPD, "kAdd", true, 2},
    {ZYDIS_MNEMONIC_ADDSS, "kAdd", false, 1}, {ZYDIS_MNEMONIC_ADDSD, "kAdd", true, 1},
    {ZYDIS_MNEMONIC_SUBPS, "kSub", false, 4}, {ZYDIS_MNEMONIC_SUBPD, "kSub", true, 2},
    {ZYDIS_MNEMONIC_SUBSS, "kSub", false, 1}, {ZYDIS_MNEMONIC_SUBSD, "kSub", true, 1},
    {ZYDIS_MNEMONIC_MULPS, "kMul", false, 4}, {ZYDIS_MNEMONIC_MULPD, "kMul", true, 2},
    {ZYDIS_MNEMONIC_MULSS, "kMul", false, 1}, {ZYDIS_MNEMONIC_MULSD, "kMul", true, 1},
    {ZYDIS_MNEMONIC_DIVPS, "kDiv", false, 4}, {ZYDIS_MNEMONIC_DIVPD, "kDiv", true, 2},
    {ZYDIS_MNEMONIC_DIVSS, "kDiv", false, 1}, {ZYDIS_MNEMONIC_DIVSD, "kDiv", true, 1},
};

constexpr PackedOp kPacked[] = {
    {ZYDIS_MNEMONIC_PADDW, "Add<uint16_t>", false},
    {ZYDIS_MNEMONIC_PADDD, "Add<uint32_t>", false},
    {ZYDIS_MNEMONIC_PADDSW, "AddSat<int16_t>", false},
    {ZYDIS_MNEMONIC_PADDUSW, "AddSat<uint16_t>", false},
    {ZYDIS_MNEMONIC_PSUBW, "Sub<uint16_t>", false},
    {ZYDIS_MNEMONIC_PSUBD, "Sub<uint32_t>", false},
    {ZYDIS_MNEMONIC_PSUBSW, "SubSat<int16_t>", false},
    {ZYDIS_MNEMONIC_PSUBUSB, "SubSat<uint8_t>", false},
    {ZYDIS_MNEMONIC_PSUBUSW, "SubSat<uint16_t>", false},
    {ZYDIS_MNEMONIC_PCMPEQB, "CmpEq<uint8_t>", false},
    {ZYDIS_MNEMONIC_PCMPEQW, "CmpEq<uint16_t>", false},
    {ZYDIS_MNEMONIC_PCMPGTW, "CmpGt<int16_t>", false},
    {ZYDIS_MNEMONIC_PMULLW, "Pmullw", false},
    {ZYDIS_MNEMONIC_PMULHW, "Pmulhw", false},
    {ZYDIS_MNEMONIC_PMADDWD, "Pmaddwd", false},
    {ZYDIS_MNEMONIC_PACKUSWB, "Packuswb", true},
    {ZYDIS_MNEMONIC_PACKSSDW, "Packssdw", true},
};

const char* Truth(bool b) { return b ? "true" : "false"; }

// The low byte of an immediate operand as "0x%Xu".
std::string ImmText(const InsnEmitter& e, int i) {
  return Hex(static_cast<u32>(e.Op(i).imm.value.u & 0xFF));
}

bool IsXmm(const InsnEmitter& e, int i) {
  return i < e.Nvis() && e.IsReg(i) && XmmIndex(e.Op(i).reg.value) >= 0;
}

std::string XmmRef(const InsnEmitter& e, int i) {
  return Fmt("xmm%d", XmmIndex(e.Op(i).reg.value));
}

// Operand i as an XMM value: its register, or a local loaded from memory
// (after the alignment check of a 16-byte operand when `check`). Empty for
// any other operand.
std::string XmmSrc(InsnEmitter& e, int i, bool check) {
  if (i >= e.Nvis()) return "";
  if (IsXmm(e, i)) return XmmRef(e, i);
  if (!e.IsMem(i)) return "";
  const int n = e.Bytes(i);
  if (n != 4 && n != 8 && n != 16) return "";
  if (check && n == 16) e.L(Fmt("::talvo::sse::CheckAligned(c, m%d, ", i) + e.Site() + ");");
  e.L(Fmt("const ::talvo::Xmm s%d = ::talvo::sse::Ld(B, m%d, %d);", i, i, n));
  return Fmt("s%d", i);
}

// Lanes of each XMM register that the text has just written with a value
// known to hold no denormal (see ::talvo::sse::ArithKnown), as double and as
// single lanes; forgotten wherever control can arrive from elsewhere.
struct XmmValues {
  uint8_t dbl[8];
  uint8_t flt[8];
};
thread_local XmmValues t_values{};

void SetKnown(int x, bool dbl, unsigned lanes_mask) {
  if (dbl) {
    t_values.dbl[x] |= lanes_mask;
    for (int i = 0; i < 2; ++i)
      if (lanes_mask & (1u << i)) t_values.flt[x] &= ~(3u << (2 * i));
  } else {
    t_values.flt[x] |= lanes_mask;
    for (int i = 0; i < 4; ++i)
      if (lanes_mask & (1u << i)) t_values.dbl[x] &= ~(1u << (i / 2));
  }
}

// The state after an instruction of the SSE families.
void UpdateXmmValues(const InsnEmitter& e, ZydisMnemonic mn, const ArithRow* arith) {
  switch (mn) {
    case ZYDIS_MNEMONIC_COMISS: case ZYDIS_MNEMONIC_COMISD: case ZYDIS_MNEMONIC_UCOMISS:
    case ZYDIS_MNEMONIC_UCOMISD:
      return;  // reads its registers only
    default:
      break;
  }
  if (!IsXmm(e, 0)) return;
  const int d = XmmIndex(e.Op(0).reg.value);
  const int s = IsXmm(e, 1) ? XmmIndex(e.Op(1).reg.value) : -1;
  // The lanes written, the others kept.
  if (arith) return SetKnown(d, arith->dbl, (1u << arith->lanes) - 1);
  if (mn == ZYDIS_MNEMONIC_SQRTSS || mn == ZYDIS_MNEMONIC_SQRTSD)  // a root is never a denormal
    return SetKnown(d, mn == ZYDIS_MNEMONIC_SQRTSD, 1);
  if (mn == ZYDIS_MNEMONIC_CVTSI2SD) return SetKnown(d, true, 1);  // an integer
  // A single widened: no single, denormal or not, is a double denormal.
  if (mn == ZYDIS_MNEMONIC_CVTSS2SD) return SetKnown(d, true, 1);
  if (mn == ZYDIS_MNEMONIC_CVTPS2PD) return SetKnown(d, true, 3);
  // The whole register written.
  const XmmValues was = t_values;
  t_values.dbl[d] = t_values.flt[d] = 0;
  switch (mn) {
    case ZYDIS_MNEMONIC_XORPS: case ZYDIS_MNEMONIC_XORPD: case ZYDIS_MNEMONIC_PXOR:
      if (s == d) t_values.dbl[d] = 3, t_values.flt[d] = 15;  // zero
      return;
    case ZYDIS_MNEMONIC_MOVAPS: case ZYDIS_MNEMONIC_MOVAPD: case ZYDIS_MNEMONIC_MOVDQA:
    case ZYDIS_MNEMONIC_MOVDQU: case ZYDIS_MNEMONIC_MOVUPS: case ZYDIS_MNEMONIC_MOVUPD:
      if (s >= 0) t_values.dbl[d] = was.dbl[s], t_values.flt[d] = was.flt[s];
      return;
    case ZYDIS_MNEMONIC_MOVSD:
      if (s >= 0) {
        t_values.dbl[d] = uint8_t((was.dbl[d] & 2) | (was.dbl[s] & 1));
        t_values.flt[d] = uint8_t((was.flt[d] & 12) | (was.flt[s] & 3));
      }
      return;
    case ZYDIS_MNEMONIC_MOVSS:
      if (s >= 0) {
        t_values.dbl[d] = uint8_t(was.dbl[d] & 2);
        t_values.flt[d] = uint8_t((was.flt[d] & 14) | (was.flt[s] & 1));
      }
      return;
    case ZYDIS_MNEMONIC_UNPCKLPD:
      if (s >= 0) {
        t_values.dbl[d] = uint8_t((was.dbl[d] & 1) | (was.dbl[s] & 1) << 1);
        t_values.flt[d] = uint8_t((was.flt[d] & 3) | (was.flt[s] & 3) << 2);
      }
      return;
    default:
      return;
  }
}

// Whether the first `lanes` lanes of register x are known.
bool Known(const XmmValues& v, int x, bool dbl, int lanes) {
  const unsigned mask = (1u << lanes) - 1;
  return ((dbl ? v.dbl[x] : v.flt[x]) & mask) == mask;
}

}  // namespace

const PackedOp* FindPackedOp(ZydisMnemonic mnemonic) {
  for (const PackedOp& row : kPacked)
    if (row.mnemonic == mnemonic) return &row;
  return nullptr;
}

const char* ShiftOp(ZydisMnemonic mnemonic) {
  switch (mnemonic) {
    case ZYDIS_MNEMONIC_PSLLD: return "Shl<uint32_t>";
    case ZYDIS_MNEMONIC_PSLLW: return "Shl<uint16_t>";
    case ZYDIS_MNEMONIC_PSRAW: return "Psraw";
    case ZYDIS_MNEMONIC_PSRLD: return "Shr<uint32_t>";
    case ZYDIS_MNEMONIC_PSRLW: return "Shr<uint16_t>";
    default: return nullptr;
  }
}

bool UnpackOp(ZydisMnemonic mnemonic, const char** lane_type, bool* high) {
  switch (mnemonic) {
    case ZYDIS_MNEMONIC_PUNPCKLBW: *lane_type = "uint8_t"; *high = false; return true;
    case ZYDIS_MNEMONIC_PUNPCKLWD: *lane_type = "uint16_t"; *high = false; return true;
    case ZYDIS_MNEMONIC_PUNPCKLDQ: *lane_type = "uint32_t"; *high = false; return true;
    case ZYDIS_MNEMONIC_PUNPCKHBW: *lane_type = "uint8_t"; *high = true; return true;
    case ZYDIS_MNEMONIC_PUNPCKHWD: *lane_type = "uint16_t"; *high = true; return true;
    case ZYDIS_MNEMONIC_PUNPCKHDQ: *lane_type = "uint32_t"; *high = true; return true;
    default: return false;
  }
}

bool IsSse(const ZydisDecodedInstruction& decoded) {
  const ZydisISASet isa = static_cast<ZydisISASet>(decoded.meta.isa_set);
  return isa == ZYDIS_ISA_SET_SSE || isa == ZYDIS_ISA_SET_SSE2 || isa == ZYDIS_ISA_SET_SSEMXCSR ||
         isa == ZYDIS_ISA_SET_SSE_PREFETCH;
}

void ForgetXmmValues() { t_values = {}; }

int XmmIndex(ZydisRegister reg) {
  if (reg >= ZYDIS_REGISTER_XMM0 && reg <= ZYDIS_REGISTER_XMM7) return reg - ZYDIS_REGISTER_XMM0;
  return -1;
}

namespace {

// Whether the LIFT_RELOAD at `reload` follows a direct call of a guest
// function, "f_XXXXXXXX(c); ", and of which.
bool DirectCallBefore(const std::string& text, size_t reload, u32* callee) {
  static constexpr size_t kCall = sizeof "f_XXXXXXXX(c); " - 1;
  if (reload < kCall || text.compare(reload - kCall, 2, "f_") != 0 || text.compare(reload - 5, 5, "(c); ") != 0)
    return false;
  const std::string hex = text.substr(reload - kCall + 2, 8);
  if (hex.find_first_not_of("0123456789ABCDEF") != std::string::npos) return false;
  *callee = u32(std::stoul(hex, nullptr, 16));
  return true;
}

// What a function's body says about keeping the guest's MXCSR flags in the
// host's (::talvo::sse::HostFlags). `alone`: nothing in it can see MXCSR
// except at calls that return to it (of guest functions or the runtime,
// where the flags can be folded first): no tail call, no exception thrown or
// caught, no MMX work, no read or write of MXCSR, no library call other
// than through the inline fronts, no probe; x87 work only between the
// markers, which set the host's MXCSR aside. What ends the run is allowed.
HostFlagsUse UseOf(std::string body) {
  HostFlagsUse use;
  for (size_t at = body.find("LIFT_X87_BEGIN"); at != std::string::npos; at = body.find("LIFT_X87_BEGIN", at)) {
    const size_t end = body.find("LIFT_X87_END", at);
    if (end == std::string::npos) return use;
    use.x87 = true;
    body.erase(at, end - at);
  }
  use.arith = body.find("::talvo::sse::ArithKnown<") != std::string::npos ||
              body.find("::talvo::sse::Sqrt(") != std::string::npos;
  static constexpr const char* kRefused[] = {
      "throw", "try {", "::talvo::Rdtsc(", "::talvo::Probe(", "::talvo::Resume(", "x87::", "mmx::", "c.fpu",
      "c.mxcsr", "Ldmxcsr", "::talvo::sse::Min(", "::talvo::sse::Rcpss(", "::talvo::sse::Rsqrt(",
  };
  for (const char* r : kRefused)
    if (body.find(r) != std::string::npos) return use;
  // Every return a plain one: "return f(c);" is a tail call.
  for (size_t at = body.find("return"); at != std::string::npos; at = body.find("return", at + 6)) {
    size_t n = at + 6;
    while (n < body.size() && body[n] == ' ') ++n;
    if (n >= body.size() || body[n] != ';') return use;
  }
  // Every call that returns: "f_XXXXXXXX(c); LIFT_RELOAD" for a direct one.
  for (size_t at = body.find("LIFT_RELOAD"); at != std::string::npos; at = body.find("LIFT_RELOAD", at + 1)) {
    u32 callee;
    if (DirectCallBefore(body, at, &callee)) use.callees.push_back(callee);
    else use.folds = true;
  }
  use.alone = true;
  return use;
}

constexpr char kCallMark[] = "LIFT_HF_CALL(";

// The call of `callee` by a function that keeps the flags, with the flags
// folded around it unless the callee may be called with them kept.
std::string KeptCall(const std::string& callee, bool transparent) {
  if (transparent) return callee + "(c);";
  return "::talvo::sse::Leave(HF); " + callee + "(c); ::talvo::sse::Enter(HF, KP);";
}

// A function that may be called with the flags kept, as far as its own text
// says: alone, no call that folds them, and x87 work only beside
// arithmetic (a function of x87 work alone pays nothing for a caller's
// flags).
bool TransparentAlone(const HostFlagsUse& use) { return use.alone && !use.folds && (use.arith || !use.x87); }

}  // namespace

void HostFlagsPlan::Add(u32 entry, HostFlagsUse use) {
  uses_[entry] = std::move(use);
  solved_ = false;
}

bool HostFlagsPlan::Transparent(u32 entry) const {
  if (!solved_) Solve();
  return transparent_.count(entry) != 0;
}

// A function is transparent when it is so alone and every function it calls
// is: the largest such set, found by striking out from those that are not.
void HostFlagsPlan::Solve() const {
  std::map<u32, std::vector<u32>> callers;
  std::vector<u32> out;
  transparent_.clear();
  for (const auto& [entry, use] : uses_) {
    bool ok = TransparentAlone(use);
    for (u32 callee : use.callees) {
      callers[callee].push_back(entry);
      if (!uses_.count(callee)) ok = false;
    }
    if (ok) transparent_.insert(entry);
    else out.push_back(entry);
  }
  while (!out.empty()) {
    const u32 entry = out.back();
    out.pop_back();
    if (auto it = callers.find(entry); it != callers.end())
      for (u32 caller : it->second)
        if (transparent_.erase(caller)) out.push_back(caller);
  }
  solved_ = true;
}

void HostFlagsPlan::Resolve(std::string& text) const {
  static constexpr size_t kMark = sizeof kCallMark - 1, kWhole = kMark + 9;  // "XXXXXXXX)"
  size_t at = text.find(kCallMark);
  if (at == std::string::npos) return;
  std::string out;
  out.reserve(text.size());
  size_t done = 0;
  for (; at != std::string::npos; at = text.find(kCallMark, done)) {
    const std::string hex = text.substr(at + kMark, 8);
    out.append(text, done, at - done);
    out += KeptCall("f_" + hex, Transparent(u32(std::stoul(hex, nullptr, 16))));
    done = at + kWhole;
  }
  out.append(text, done, std::string::npos);
  text.swap(out);
}

namespace {

// The body of a function that keeps the flags with its calls rewritten: a
// direct one named by a mark until HostFlagsPlan::Resolve knows its callee
// (without a plan, folded), any other folded between its spill (the last
// before it on its line) and its reload. False where a call is not of that
// shape.
bool FoldCalls(const std::string& body, bool marks, std::string& out) {
  static constexpr size_t kSpill = sizeof "LIFT_SPILL;" - 1, kReload = sizeof "LIFT_RELOAD;" - 1,
                          kCall = sizeof "f_XXXXXXXX(c); " - 1;
  out.clear();
  size_t done = 0;
  for (size_t at = body.find("LIFT_RELOAD;"); at != std::string::npos; at = body.find("LIFT_RELOAD;", done)) {
    u32 callee;
    if (DirectCallBefore(body, at, &callee)) {
      out.append(body, done, at - kCall - done);
      out += marks ? kCallMark + Fmt("%08X) ", callee) : KeptCall(FnName(callee), false) + " ";
      out += "LIFT_RELOAD;";
    } else {
      const size_t line = body.rfind('\n', at), spill = body.rfind("LIFT_SPILL;", at);
      if (spill == std::string::npos || spill < done || (line != std::string::npos && spill < line)) return false;
      out.append(body, done, spill + kSpill - done);
      out += " ::talvo::sse::Leave(HF);";
      out.append(body, spill + kSpill, at + kReload - (spill + kSpill));
      out += " ::talvo::sse::Enter(HF, KP);";
    }
    done = at + kReload;
  }
  out.append(body, done, std::string::npos);
  return true;
}

}  // namespace

void KeepXmmInLocals(const Function& fn, std::string& text, size_t body_start, HostFlagsPlan* plan) {
  std::string body = text.substr(body_start);
  text.resize(body_start);
  HostFlagsUse use = UseOf(body);
  std::string folded;
  const bool keep = use.alone && use.arith && FoldCalls(body, plan != nullptr, folded);
  if (keep) body.swap(folded);
  // The x87 markers: around each x87 instruction or run, the host's MXCSR
  // set aside in a function that keeps the guest's flags there. A quiet run
  // (see QuietRun) raises no host flag but on its per-instruction way.
  ReplaceAll(body, "  LIFT_X87_BEGIN\n  { // x87 quiet run", keep ? "  {\n  { // x87 quiet run" : "  { // x87 quiet run");
  ReplaceAll(body, "  } else { // x87 library\n", keep ? "  } else { const ::talvo::sse::LibraryMxcsr XH(c);\n" : "  } else {\n");
  ReplaceAll(body, "  LIFT_X87_BEGIN\n", keep ? "  { const ::talvo::sse::LibraryMxcsr XH(c);\n" : "");
  ReplaceAll(body, "  LIFT_X87_END\n", keep ? "  }\n" : "");
  if (plan) plan->Add(fn.entry, std::move(use));
  text += body;
  unsigned used = 0;
  for (const auto& [address, insn] : fn.insns) {
    if (!insn.ok) continue;
    for (int i = 0; i < insn.decoded.operand_count; ++i)
      if (insn.operands[i].type == ZYDIS_OPERAND_TYPE_REGISTER)
        if (const int x = XmmIndex(insn.operands[i].reg.value); x >= 0) used |= 1u << x;
  }
  if (!used) return;
  std::string decl, spill, reload;
  for (int x = 0; x < 8; ++x) {
    if (!(used & (1u << x))) continue;
    decl += Fmt("%s xmm%d = c.xmm[%d]", decl.empty() ? "  ::talvo::Xmm" : ",", x, x);
    spill += Fmt(" c.xmm[%d] = xmm%d;", x, x);
    reload += Fmt(" xmm%d = c.xmm[%d];", x, x);
  }
  body = text.substr(body_start);
  ReplaceAll(body, "LIFT_SPILL;", "LIFT_SPILL;" + spill);
  ReplaceAll(body, "LIFT_RELOAD;", "LIFT_RELOAD;" + reload);
  text.resize(body_start);
  // XD: see ::talvo::sse::ArithKnown; KP: see ::talvo::sse::Kept.
  const char* head = keep ? "  ::talvo::sse::HostFlags HF(c);\n  [[maybe_unused]] ::talvo::sse::Kept KP{HF.On()};\n"
                          : "  [[maybe_unused]] constexpr bool KP = false;\n";
  text += decl + ";\n  [[maybe_unused]] bool XD = false;\n" + head + body;
}

void InsnEmitter::EmitSse() {
  if (!PrepareMem()) return Unimpl();
  const std::string site = Site();
  const ZydisMnemonic mn = decoded.mnemonic;
  const bool x0 = IsXmm(*this, 0);
  const bool check = mn != ZYDIS_MNEMONIC_MOVUPS && mn != ZYDIS_MNEMONIC_MOVUPD &&
                     mn != ZYDIS_MNEMONIC_MOVDQU;
  // The XMM source text of operand 1; empty when it is neither an XMM
  // register nor a 4-, 8- or 16-byte memory operand.
  auto src = [&]() { return XmmSrc(*this, 1, check); };

  const ArithRow* arith = nullptr;
  for (const ArithRow& row : kArith)
    if (row.mnemonic == mn) arith = &row;
  const XmmValues before = t_values;
  UpdateXmmValues(*this, mn, arith);

  if (arith) {
    if (!x0) return Unimpl();
    const std::string s = src();
    if (s.empty()) return Unimpl();
    const int d = XmmIndex(Op(0).reg.value);
    unsigned known = Known(before, d, arith->dbl, arith->lanes) ? 1 : 0;
    if (IsXmm(*this, 1) && Known(before, XmmIndex(Op(1).reg.value), arith->dbl, arith->lanes)) known |= 2;
    L(Fmt("::talvo::sse::ArithKnown<%u>(c, ::talvo::sse::%s, %s, %d, ", known, arith->op, Truth(arith->dbl),
          arith->lanes) +
      XmmRef(*this, 0) + ", " + s + ", " + site + ", XD, KP);");
    return;
  }

  const std::string dst = x0 ? XmmRef(*this, 0) : "";
  const std::string reg1 = IsXmm(*this, 1) ? XmmRef(*this, 1) : "";
  const bool three = Nvis() > 2 && IsImm(2);
  // A line "<prefix><src><suffix>" with operand 0 an XMM register; refused
  // otherwise or when the source is not an XMM value.
  auto with_src = [&](const std::string& prefix, const std::string& suffix) {
    if (!x0) return Unimpl();
    const std::string s = src();
    if (s.empty()) return Unimpl();
    L(prefix + s + suffix);
  };
  // "<head>d, <src><tail>" for a library call the compiler cannot see into
  // (the instructions with no inline front), made on copies: a local whose address reached such a call could no longer live
  // in a host register anywhere in the function. `writes`: the call changes
  // operand 0, which then takes the copy back. False, with the instruction
  // refused, when the operands do not fit.
  auto on_copies = [&](const std::string& head, const std::string& tail, bool writes) {
    std::string s = x0 ? src() : "";
    if (s.empty()) {
      Unimpl();
      return false;
    }
    if (IsXmm(*this, 1)) {
      L("const ::talvo::Xmm s = " + s + ";");
      s = "s";
    }
    L("::talvo::Xmm d = " + dst + ";");
    L(head + "d, " + s + tail);
    if (writes) L(dst + " = d;");
    return true;
  };
  // Stores of the whole register into memory operand 0.
  auto store = [&](int n, bool aligned) {
    if (!IsMem(0) || reg1.empty()) return Unimpl();
    if (aligned) L("::talvo::sse::CheckAligned(c, m0, " + site + ");");
    L(Fmt("::talvo::sse::St(B, m0, %s, %d);", reg1.c_str(), n));
  };

  switch (mn) {
    case ZYDIS_MNEMONIC_ANDPS: case ZYDIS_MNEMONIC_ANDPD: case ZYDIS_MNEMONIC_PAND:
      return with_src("::talvo::sse::And(" + dst + ", ", ");");
    case ZYDIS_MNEMONIC_ANDNPS: case ZYDIS_MNEMONIC_ANDNPD: case ZYDIS_MNEMONIC_PANDN:
      return with_src("::talvo::sse::AndNot(" + dst + ", ", ");");
    case ZYDIS_MNEMONIC_ORPS: case ZYDIS_MNEMONIC_ORPD: case ZYDIS_MNEMONIC_POR:
      return with_src("::talvo::sse::Or(" + dst + ", ", ");");
    case ZYDIS_MNEMONIC_XORPS: case ZYDIS_MNEMONIC_XORPD: case ZYDIS_MNEMONIC_PXOR:
      return with_src("::talvo::sse::Xor(" + dst + ", ", ");");

    case ZYDIS_MNEMONIC_CMPPS: case ZYDIS_MNEMONIC_CMPPD: case ZYDIS_MNEMONIC_CMPSS:
    case ZYDIS_MNEMONIC_CMPSD: {
      if (!three) return Unimpl();
      const bool dbl = mn == ZYDIS_MNEMONIC_CMPPD || mn == ZYDIS_MNEMONIC_CMPSD;
      const int lanes = mn == ZYDIS_MNEMONIC_CMPPS ? 4 : mn == ZYDIS_MNEMONIC_CMPPD ? 2 : 1;
      return with_src(Fmt("::talvo::sse::Cmp(c, %s, %d, ", Truth(dbl), lanes) + dst + ", ",
                      ", " + ImmText(*this, 2) + ", " + site + ");");
    }

    case ZYDIS_MNEMONIC_COMISS: case ZYDIS_MNEMONIC_COMISD: case ZYDIS_MNEMONIC_UCOMISS:
    case ZYDIS_MNEMONIC_UCOMISD: {
      const bool dbl = mn == ZYDIS_MNEMONIC_COMISD || mn == ZYDIS_MNEMONIC_UCOMISD;
      const bool sig = mn == ZYDIS_MNEMONIC_COMISS || mn == ZYDIS_MNEMONIC_COMISD;
      const std::string s = x0 ? src() : "";
      if (s.empty()) return Unimpl();
      L(Fmt("const int r = ::talvo::sse::Comi(c, %s, %s, ", Truth(dbl), Truth(sig)) + dst + ", " + s + ", " +
        site + ");");
      L("F.zf = r >= 2; F.pf = r == 3; F.cf = r == 1 || r == 3;");
      L("F.of = false; F.sf = false; F.af = false;");
      return;
    }

    case ZYDIS_MNEMONIC_CVTSS2SD: case ZYDIS_MNEMONIC_CVTSD2SS: case ZYDIS_MNEMONIC_CVTPS2PD:
    case ZYDIS_MNEMONIC_CVTPD2PS: {
      const char* kind = mn == ZYDIS_MNEMONIC_CVTSS2SD   ? "Ss2sd"
                         : mn == ZYDIS_MNEMONIC_CVTSD2SS ? "Sd2ss"
                         : mn == ZYDIS_MNEMONIC_CVTPS2PD ? "Ps2pd"
                                                         : "Pd2ps";
      return with_src(Fmt("::talvo::sse::CvtFloat(c, ::talvo::sse::Cvt::%s, ", kind) + dst + ", ",
                      ", " + site + ");");
    }
    case ZYDIS_MNEMONIC_CVTDQ2PD:
      return with_src(dst + " = ::talvo::sse::Cvtdq2pd(", ");");
    case ZYDIS_MNEMONIC_CVTSI2SD:
      if (!x0 || Nvis() < 2 || IsXmm(*this, 1)) return Unimpl();
      L("::talvo::sse::Cvtsi2sd(" + dst + ", int32_t(" + Read(1) + "));");
      return;
    case ZYDIS_MNEMONIC_CVTSS2SI: case ZYDIS_MNEMONIC_CVTSD2SI: case ZYDIS_MNEMONIC_CVTTSS2SI:
    case ZYDIS_MNEMONIC_CVTTSD2SI: {
      if (!IsReg(0) || x0) return Unimpl();
      const std::string s = src();
      if (s.empty()) return Unimpl();
      const bool dbl = mn == ZYDIS_MNEMONIC_CVTSD2SI || mn == ZYDIS_MNEMONIC_CVTTSD2SI;
      const bool trunc = mn == ZYDIS_MNEMONIC_CVTTSS2SI || mn == ZYDIS_MNEMONIC_CVTTSD2SI;
      L(Write(0, Fmt("::talvo::sse::CvtToI32(c, %s, ", Truth(dbl)) + s + ", " + Truth(trunc) + ", " +
                     site + ")"));
      return;
    }

    case ZYDIS_MNEMONIC_SQRTSS: case ZYDIS_MNEMONIC_SQRTSD:
      return with_src(Fmt("::talvo::sse::Sqrt(c, %s, 1, ", Truth(mn == ZYDIS_MNEMONIC_SQRTSD)) + dst + ", ",
                      ", " + site + ", KP);");
    case ZYDIS_MNEMONIC_MINSD:
      on_copies("::talvo::sse::Min(c, true, 1, ", ", " + site + ");", true);
      return;
    case ZYDIS_MNEMONIC_RCPSS:
      on_copies("::talvo::sse::Rcpss(", ");", true);
      return;
    case ZYDIS_MNEMONIC_RSQRTPS:
      on_copies("::talvo::sse::Rsqrt(", ");", true);
      return;

    case ZYDIS_MNEMONIC_LDMXCSR:
      if (!IsMem(0)) return Unimpl();
      L("::talvo::sse::Ldmxcsr(c, ::talvo::lift::Rd<uint32_t>(B, m0), " + site + ");");
      return;
    case ZYDIS_MNEMONIC_STMXCSR:
      if (!IsMem(0)) return Unimpl();
      L("::talvo::lift::Wr<uint32_t>(B, m0, c.mxcsr);");
      return;

    case ZYDIS_MNEMONIC_MOVAPS: case ZYDIS_MNEMONIC_MOVAPD: case ZYDIS_MNEMONIC_MOVDQA:
    case ZYDIS_MNEMONIC_MOVDQU: case ZYDIS_MNEMONIC_MOVUPS: case ZYDIS_MNEMONIC_MOVUPD:
    case ZYDIS_MNEMONIC_MOVNTPS:
      if (x0) return with_src(dst + " = ", ";");
      return store(16, check);

    case ZYDIS_MNEMONIC_MOVSS: case ZYDIS_MNEMONIC_MOVSD: {
      const bool sd = mn == ZYDIS_MNEMONIC_MOVSD;
      const char* type = sd ? "uint64_t" : "uint32_t";
      const int n = sd ? 8 : 4;
      if (x0 && !reg1.empty()) {
        L(Fmt("::talvo::sse::SetLane<%s>(", type) + dst + Fmt(", 0, ::talvo::sse::Lane<%s>(", type) + reg1 +
          ", 0));");
        return;
      }
      if (x0) {
        if (Nvis() < 2 || !IsMem(1)) return Unimpl();
        L(dst + Fmt(" = ::talvo::sse::Ld(B, m1, %d);", n));
        return;
      }
      return store(n, false);
    }

    case ZYDIS_MNEMONIC_MOVD:
      if (Nvis() < 2) return Unimpl();
      if (x0) {
        if (IsXmm(*this, 1) || Bytes(1) != 4) return Unimpl();
        L("const uint32_t v = " + Read(1) + ";");
        L(dst + " = ::talvo::Xmm{};");
        L("::talvo::sse::SetLane<uint32_t>(" + dst + ", 0, v);");
        return;
      }
      if (reg1.empty() || Bytes(0) != 4) return Unimpl();
      L(Write(0, "::talvo::sse::Lane<uint32_t>(" + reg1 + ", 0)"));
      return;
    case ZYDIS_MNEMONIC_MOVQ:
      if (x0) {
        const std::string s = src();
        if (s.empty()) return Unimpl();
        L("const uint64_t v = ::talvo::sse::Lane<uint64_t>(" + s + ", 0);");
        L(dst + " = ::talvo::Xmm{};");
        L("::talvo::sse::SetLane<uint64_t>(" + dst + ", 0, v);");
        return;
      }
      return store(8, false);
    case ZYDIS_MNEMONIC_MOVLPS: case ZYDIS_MNEMONIC_MOVLPD:
      if (x0) {
        if (Nvis() < 2 || !IsMem(1)) return Unimpl();
        L("::talvo::sse::SetLane<uint64_t>(" + dst + ", 0, ::talvo::lift::Rd<uint64_t>(B, m1));");
        return;
      }
      return store(8, false);
    case ZYDIS_MNEMONIC_MOVHPS:
      if (x0) {
        if (Nvis() < 2 || !IsMem(1)) return Unimpl();
        L("::talvo::sse::SetLane<uint64_t>(" + dst + ", 1, ::talvo::lift::Rd<uint64_t>(B, m1));");
        return;
      }
      if (!IsMem(0) || reg1.empty()) return Unimpl();
      L("::talvo::lift::Wr<uint64_t>(B, m0, ::talvo::sse::Lane<uint64_t>(" + reg1 + ", 1));");
      return;

    case ZYDIS_MNEMONIC_MOVLHPS: return with_src("::talvo::sse::MovLHPs(" + dst + ", ", ");");
    case ZYDIS_MNEMONIC_MOVHLPS: return with_src("::talvo::sse::MovHLPs(" + dst + ", ", ");");
    case ZYDIS_MNEMONIC_UNPCKLPD: return with_src("::talvo::sse::UnpckLPd(" + dst + ", ", ");");
    case ZYDIS_MNEMONIC_UNPCKHPD: return with_src("::talvo::sse::UnpckHPd(" + dst + ", ", ");");
    case ZYDIS_MNEMONIC_UNPCKLPS: return with_src("::talvo::sse::UnpckPs(" + dst + ", ", ", false);");
    case ZYDIS_MNEMONIC_UNPCKHPS: return with_src("::talvo::sse::UnpckPs(" + dst + ", ", ", true);");

    case ZYDIS_MNEMONIC_SHUFPS: case ZYDIS_MNEMONIC_PSHUFD: case ZYDIS_MNEMONIC_SHUFPD:
    case ZYDIS_MNEMONIC_PSHUFLW: case ZYDIS_MNEMONIC_PSHUFHW: {
      if (!three) return Unimpl();
      const char* name = mn == ZYDIS_MNEMONIC_SHUFPS   ? "ShufPs"
                         : mn == ZYDIS_MNEMONIC_PSHUFD ? "ShufD"
                         : mn == ZYDIS_MNEMONIC_SHUFPD ? "ShufPd"
                         : mn == ZYDIS_MNEMONIC_PSHUFLW ? "Pshuflw"
                                                        : "Pshufhw";
      return with_src(Fmt("::talvo::sse::%s(", name) + dst + ", ", ", " + ImmText(*this, 2) + ");");
    }

    case ZYDIS_MNEMONIC_MOVMSKPD:
      if (reg1.empty() || !IsReg(0)) return Unimpl();
      L(Write(0, "::talvo::sse::MovMskPd(" + reg1 + ")"));
      return;
    case ZYDIS_MNEMONIC_PMOVMSKB:
      if (reg1.empty() || !IsReg(0)) return Unimpl();
      L(Write(0, "::talvo::sse::MovMskB(" + reg1 + ")"));
      return;

    case ZYDIS_MNEMONIC_PADDW: case ZYDIS_MNEMONIC_PADDD: case ZYDIS_MNEMONIC_PADDQ: {
      const char* type = mn == ZYDIS_MNEMONIC_PADDW ? "uint16_t" : mn == ZYDIS_MNEMONIC_PADDD ? "uint32_t" : "uint64_t";
      return with_src(Fmt("::talvo::sse::Add<%s>(", type) + dst + ", ", ");");
    }
    case ZYDIS_MNEMONIC_PSUBB: case ZYDIS_MNEMONIC_PSUBW: case ZYDIS_MNEMONIC_PSUBD:
    case ZYDIS_MNEMONIC_PSUBQ: case ZYDIS_MNEMONIC_PCMPEQB: case ZYDIS_MNEMONIC_PCMPEQW:
    case ZYDIS_MNEMONIC_PCMPEQD: {
      const bool cmp = mn == ZYDIS_MNEMONIC_PCMPEQB || mn == ZYDIS_MNEMONIC_PCMPEQW ||
                       mn == ZYDIS_MNEMONIC_PCMPEQD;
      const char* type = (mn == ZYDIS_MNEMONIC_PSUBB || mn == ZYDIS_MNEMONIC_PCMPEQB)   ? "uint8_t"
                         : (mn == ZYDIS_MNEMONIC_PSUBW || mn == ZYDIS_MNEMONIC_PCMPEQW) ? "uint16_t"
                         : (mn == ZYDIS_MNEMONIC_PSUBD || mn == ZYDIS_MNEMONIC_PCMPEQD) ? "uint32_t"
                                                                                        : "uint64_t";
      return with_src(Fmt("::talvo::sse::%s<%s>(", cmp ? "CmpEq" : "Sub", type) + dst + ", ", ");");
    }
    case ZYDIS_MNEMONIC_PMAXSW:
      return with_src("::talvo::sse::MaxS16(" + dst + ", ", ");");
    case ZYDIS_MNEMONIC_PEXTRW:
      if (reg1.empty() || x0 || !three) return Unimpl();
      L(Write(0, "::talvo::sse::Lane<uint16_t>(" + reg1 + Fmt(", %u)", u32(Op(2).imm.value.u & 7))));
      return;
    case ZYDIS_MNEMONIC_PINSRW:
      if (!x0 || !three) return Unimpl();
      L("::talvo::sse::SetLane<uint16_t>(" + dst + Fmt(", %u, uint16_t(", u32(Op(2).imm.value.u & 7)) +
        Read(1) + "));");
      return;
    case ZYDIS_MNEMONIC_PSLLQ: case ZYDIS_MNEMONIC_PSRLQ: {
      if (!x0 || Nvis() < 2) return Unimpl();
      const char* name = mn == ZYDIS_MNEMONIC_PSLLQ ? "ShlQ" : "ShrQ";
      if (IsImm(1)) {
        L(Fmt("::talvo::sse::%s(", name) + dst + ", " + ImmText(*this, 1) + ");");
        return;
      }
      return with_src(Fmt("::talvo::sse::%s(", name) + dst + ", ::talvo::sse::Lane<uint64_t>(", ", 0));");
    }
    case ZYDIS_MNEMONIC_PSRAD:
      if (!x0 || Nvis() < 2 || !IsImm(1)) return Unimpl();
      L("::talvo::sse::ShrAD(" + dst + ", " + ImmText(*this, 1) + ");");
      return;

    case ZYDIS_MNEMONIC_PREFETCHNTA: case ZYDIS_MNEMONIC_PREFETCHT0: case ZYDIS_MNEMONIC_PREFETCHT1:
    case ZYDIS_MNEMONIC_PREFETCHT2:
      return;
    case ZYDIS_MNEMONIC_SFENCE:
      L("__atomic_thread_fence(__ATOMIC_RELEASE);");
      return;
    default:
      break;
  }

  // The packed-integer path.
  if (!x0) return Unimpl();
  if (const char* shift = ShiftOp(mn)) {
    if (Nvis() < 2 || !IsImm(1)) return Unimpl();
    L(Fmt("::talvo::sse::ShiftHalves<::talvo::simd::%s>(", shift) + dst + ", " + ImmText(*this, 1) + ");");
    return;
  }
  const char* lane_type = nullptr;
  bool high = false;
  if (UnpackOp(mn, &lane_type, &high))
    return with_src(Fmt("::talvo::sse::Unpack<%s>(", lane_type) + dst + ", ", Fmt(", %s);", Truth(high)));
  if (const PackedOp* row = FindPackedOp(mn)) {
    return with_src(Fmt("::talvo::sse::%s<::talvo::simd::%s>(", row->pack ? "PackHalves" : "PerHalf", row->op) +
                        dst + ", ",
                    ");");
  }
  Unimpl();
}

}  // namespace lifter
