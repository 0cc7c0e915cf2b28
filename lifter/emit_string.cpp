// Lock-prefixed read-modify-write instructions, performed with host atomic
// operations on the guest address itself, and the string instructions, written
// as explicit element loops on esi, edi and ecx.
#include "lifter/insn_emitter.h"

namespace lifter {

// The switch only builds the text of the new value from a, the old memory value, and b, the other
// operand. One compare-and-swap loop below wraps whichever text was chosen, so each case must use
// these names and pass its flags through G.
void InsnEmitter::EmitLocked() {
  const int n = Bytes(0);
  const char* t = MemType(n);
  std::string e;
  switch (decoded.mnemonic) {
    case ZYDIS_MNEMONIC_ADD: case ZYDIS_MNEMONIC_XADD: e = Fmt("::talvo::lift::Add<%d>(G, a, b)", n); break;
    case ZYDIS_MNEMONIC_ADC: e = Fmt("::talvo::lift::Adc<%d>(G, a, b)", n); break;
    case ZYDIS_MNEMONIC_SUB: e = Fmt("::talvo::lift::Sub<%d>(G, a, b)", n); break;
    case ZYDIS_MNEMONIC_SBB: e = Fmt("::talvo::lift::Sbb<%d>(G, a, b)", n); break;
    case ZYDIS_MNEMONIC_AND: e = Fmt("::talvo::lift::Logic<%d>(G, a & b)", n); break;
    case ZYDIS_MNEMONIC_OR: e = Fmt("::talvo::lift::Logic<%d>(G, a | b)", n); break;
    case ZYDIS_MNEMONIC_XOR: e = Fmt("::talvo::lift::Logic<%d>(G, a ^ b)", n); break;
    case ZYDIS_MNEMONIC_INC: e = Fmt("::talvo::lift::Inc<%d>(G, a)", n); break;
    case ZYDIS_MNEMONIC_DEC: e = Fmt("::talvo::lift::Dec<%d>(G, a)", n); break;
    case ZYDIS_MNEMONIC_NEG: e = Fmt("::talvo::lift::Neg<%d>(G, a)", n); break;
    case ZYDIS_MNEMONIC_NOT: e = Fmt("(%s)(~a)", t); break;
    default: return Unimpl();  // the bit tests among them
  }
  if (!t) return Unimpl();
  // Instructions with one operand, such as INC and NOT, get a 0u that their text does not use.
  const std::string b = Nvis() >= 2 ? Read(1, n) : std::string("0u");
  L("const uint32_t b = " + b + ";");
  L(Fmt("%s a = ::talvo::lift::LockedLoad<%s>(B, m0);", t, t));
  L(Fmt("%s r; ::talvo::Flags G;", t));
  // G starts again from F on each try, because ADC and SBB need the carry from before the
  // instruction and a failed try must leave no flags behind. a is loaded only once above, so a
  // retry relies on LockedCas to refresh it.
  L(Fmt("do { G = F; r = %s(", t) + e + Fmt("); } while (!::talvo::lift::LockedCas<%s>(B, m0, a, r));", t));
  L("F = G;");
  // After the swap a is the value it replaced: with 5 in memory and 3 in the register, memory
  // becomes 8 and the register gets 5.
  if (decoded.mnemonic == ZYDIS_MNEMONIC_XADD) L(Write(1, "a"));
}

void InsnEmitter::EmitString() {
  enum Kind { kMovs, kStos, kLods, kScas, kCmps } kind;
  int s = 0;
  switch (decoded.mnemonic) {
    case ZYDIS_MNEMONIC_MOVSB: kind = kMovs, s = 1; break;
    case ZYDIS_MNEMONIC_MOVSW: kind = kMovs, s = 2; break;
    // Zydis gives this mnemonic, and CMPSD, to SSE2 scalar instructions too, so those must be told
    // apart before this method is called.
    case ZYDIS_MNEMONIC_MOVSD: kind = kMovs, s = 4; break;
    case ZYDIS_MNEMONIC_STOSB: kind = kStos, s = 1; break;
    case ZYDIS_MNEMONIC_STOSW: kind = kStos, s = 2; break;
    case ZYDIS_MNEMONIC_STOSD: kind = kStos, s = 4; break;
    case ZYDIS_MNEMONIC_LODSB: kind = kLods, s = 1; break;
    case ZYDIS_MNEMONIC_LODSW: kind = kLods, s = 2; break;
    case ZYDIS_MNEMONIC_LODSD: kind = kLods, s = 4; break;
    case ZYDIS_MNEMONIC_SCASB: kind = kScas, s = 1; break;
    case ZYDIS_MNEMONIC_SCASW: kind = kScas, s = 2; break;
    case ZYDIS_MNEMONIC_SCASD: kind = kScas, s = 4; break;
    case ZYDIS_MNEMONIC_CMPSB: kind = kCmps, s = 1; break;
    case ZYDIS_MNEMONIC_CMPSW: kind = kCmps, s = 2; break;
    case ZYDIS_MNEMONIC_CMPSD: kind = kCmps, s = 4; break;
    default: return Unimpl();  // the I/O string forms
  }
  // With 16-bit addressing the processor walks si, di and cx, which these
  // loops do not model.
  if (decoded.address_width != 32) return Unimpl();
  // The source (ds:esi) takes a segment override; of the overrides only fs
  // has a base. gs has none that the lifted code knows. The destination is
  // always es:edi.
  const bool reads_esi = kind == kMovs || kind == kLods || kind == kCmps;
  const ZydisInstructionAttributes attr = decoded.attributes;
  if (reads_esi && (attr & ZYDIS_ATTRIB_HAS_SEGMENT_GS)) return Unimpl();
  const std::string src = reads_esi && (attr & ZYDIS_ATTRIB_HAS_SEGMENT_FS) ? "FS + esi" : "esi";

  const char* t = MemType(s);
  const ZydisRegister acc = Acc(s);
  // With df set and s = 4, d is 0xFFFFFFFC, and adding it wraps the 32-bit pointer down by 4.
  L(Fmt("const uint32_t d = F.df ? uint32_t(-%d) : %du;", s, s));
  std::string body;
  switch (kind) {
    case kMovs:
      body = Fmt("::talvo::lift::Wr<%s>(B, edi, ::talvo::lift::Rd<%s>(B, ", t, t) + src + ")); esi += d; edi += d;";
      break;
    case kStos:
      body = Fmt("::talvo::lift::Wr<%s>(B, edi, %s(", t, t) + ReadReg(acc) + ")); edi += d;";
      break;
    case kLods:
      body = Fmt("{ const uint32_t v = ::talvo::lift::Rd<%s>(B, ", t) + src + "); " + WriteReg(acc, "v") +
             " } esi += d;";
      break;
    case kScas:
      body = Fmt("(void)::talvo::lift::Sub<%d>(F, ", s) + ReadReg(acc) + Fmt(", ::talvo::lift::Rd<%s>(B, edi)); edi += d;", t);
      break;
    case kCmps:
      body = Fmt("(void)::talvo::lift::Sub<%d>(F, ::talvo::lift::Rd<%s>(B, ", s, t) + src +
             Fmt("), ::talvo::lift::Rd<%s>(B, edi)); esi += d; edi += d;", t);
      break;
  }
  const bool rep = attr & ZYDIS_ATTRIB_HAS_REP, repe = attr & ZYDIS_ATTRIB_HAS_REPE,
             repne = attr & ZYDIS_ATTRIB_HAS_REPNE;
  if (kind == kScas || kind == kCmps) {
    // ecx is tested first, so a zero count touches neither memory nor flags. It drops before zf is
    // tested: REPNE SCASB with ecx = 5 and a match on the third byte ends with ecx = 2.
    if (repe) body = "while (ecx) { " + body + " ecx--; if (!F.zf) break; }";
    else if (repne) body = "while (ecx) { " + body + " ecx--; if (F.zf) break; }";
  } else if (rep || repe || repne) {
    // Elements are copied one at a time, so an overlapping MOVS reads back what it has just
    // written; a block copy would change that result.
    body = "while (ecx) { " + body + " ecx--; }";
  }
  L(body);
}

}  // namespace lifter
