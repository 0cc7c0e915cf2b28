// The text the MMX and SSE emitters write for one instruction, checked line
// by line, and what they refuse. The instruction emitter's dispatch sends
// MMX-register forms to the MMX emitter and SSE sets to the SSE emitter.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lifter/emit_simd.h"
#include "lifter/emitter.h"
#include "lifter/insn_emitter.h"
#include "lifter/tests/fixture.h"

namespace lifter {
namespace {

// Turns raw x86 machine code into C++ text and compares that text with what is expected. The tests
// work at two levels: EmitBytes runs the instruction emitter on a single instruction, while
// EmitWhole and the last test lay out functions in a fixture and run the function emitter on them.
// What the emitter knows about xmm registers outlives a call of EmitBytes, so a test that depends
// on it calls ForgetXmmValues first. Function text takes two steps: EmitFunction writes it, then
// ResolveHostFlags edits it in place, and the checks on host flags hold only after the second.
struct Lifted {
  std::string text;
  EmitStats stats;
};

// Decodes the bytes at 0x401000 and runs the instruction emitter on them.
Lifted EmitBytes(const std::vector<u8>& bytes) {
  // The decoder and the empty program are built once and shared by every call. The Function and
  // Insn are new each time, so nothing decoded for one case reaches the next.
  static Decoder decoder;
  static Program program;
  Function fn;
  fn.entry = 0x401000;
  Insn insn;
  // The decoder sees only the bytes, so the address is set by hand. It comes back as 0x401000u in
  // the expected lines of operations that take the guest address.
  insn.address = 0x401000;
  // EXPECT rather than ASSERT, because the fatal form returns without a value and can't be used in
  // a function that returns a Lifted. After a failed decode the emitter still runs, so expect a
  // text mismatch as a second failure.
  EXPECT_TRUE(ZYAN_SUCCESS(ZydisDecoderDecodeFull(&decoder.decoder, bytes.data(), bytes.size(),
                                                  &insn.decoded, insn.operands)));
  insn.ok = true;
  Lifted r;
  // Required by the emitter's constructor; its contents are dropped here.
  std::set<u32> referenced;
  InsnEmitter e(program, fn, insn, &r.text, &referenced, &r.stats);
  e.Emit();
  return r;
}

// One row of a table: the instruction, a label printed when a check fails, and the body expected
// from it.
struct Case {
  std::vector<u8> bytes;
  const char* what;
  std::string text;  // every line without its four-blank indent, joined by \n
};

// Turns the short form used in the tables into the emitter's layout: "a\nb" becomes "    a\n
// b\n". Empty input gives an empty string, not a blank line, and a newline at the end adds no
// extra line. The refusal test needs both, since its leading lines are either empty or already end
// in a newline.
std::string Indent(const std::string& lines) {
  std::string out;
  size_t pos = 0;
  while (pos < lines.size()) {
    size_t end = lines.find('\n', pos);
    // The last line of a table entry usually has no newline, so it runs to the end of the string.
    // The step to end + 1 then passes the size and ends the loop.
    if (end == std::string::npos) end = lines.size();
    out += "    " + lines.substr(pos, end - pos) + "\n";
    pos = end + 1;
  }
  return out;
}

void CheckTable(const std::vector<Case>& cases) {
  for (const Case& c : cases) {
    // Makes each row independent of its place in the table. Without it, an arithmetic result left
    // in xmm0 by one row could turn a later row's ArithKnown<0> into ArithKnown<1>.
    ForgetXmmValues();
    const Lifted r = EmitBytes(c.bytes);
    // The whole text is compared, so an extra line, a missing line or a changed order fails as
    // surely as a wrong operation.
    EXPECT_EQ(r.text, Indent(c.text)) << c.what;
    EXPECT_TRUE(r.stats.unimplemented.empty()) << c.what;
  }
}

// Rows that set an MMX register fix an order: address line, value read into v, Enter, then Set. In
// the rows that write out of an MMX register, Enter comes before the Get. The number in m0 or m1
// is the position of the memory operand, so a store through [eax] uses m0 and a load from it uses
// m1. Immediate counts are passed on as they are: psllw by 17 emits 0x11u although the lanes have
// only 16 bits.
TEST(LifterSimdEmit, MmxText) {
  CheckTable({
      {{0x0F, 0x77}, "emms: one line, no Enter", "::talvo::mmx::Emms(c.fpu);"},
      {{0x0F, 0x7E, 0xC8}, "movd eax, mm1: a store that switches the x87 state",
       "::talvo::mmx::Enter(c.fpu);\n"
       "eax = uint32_t(uint32_t(::talvo::mmx::Get(c.fpu, 1)));"},
      {{0x0F, 0x6E, 0xC0}, "movd mm0, eax",
       "const uint64_t v = uint64_t(eax);\n::talvo::mmx::Enter(c.fpu);\n::talvo::mmx::Set(c.fpu, 0, v);"},
      {{0x0F, 0x6E, 0x00}, "movd mm0, [eax] reads 32 bits",
       "const uint32_t m1 = uint32_t(eax);\n"
       "const uint64_t v = uint64_t(uint32_t(::talvo::lift::Rd<uint32_t>(B, m1)));\n"
       "::talvo::mmx::Enter(c.fpu);\n::talvo::mmx::Set(c.fpu, 0, v);"},
      {{0x0F, 0x7F, 0x08}, "movq [eax], mm1",
       "const uint32_t m0 = uint32_t(eax);\n::talvo::mmx::Enter(c.fpu);\n"
       "::talvo::lift::Wr<uint64_t>(B, m0, ::talvo::mmx::Get(c.fpu, 1));"},
      {{0x0F, 0x6F, 0xC0}, "movq mm0, mm0 rewrites mm0",
       "const uint64_t v = ::talvo::mmx::Get(c.fpu, 0);\n::talvo::mmx::Enter(c.fpu);\n"
       "::talvo::mmx::Set(c.fpu, 0, v);"},
      {{0x0F, 0xEF, 0xC0}, "pxor mm0, mm0 reads before Enter",
       "const uint64_t v = ::talvo::mmx::Get(c.fpu, 0) ^ ::talvo::mmx::Get(c.fpu, 0);\n"
       "::talvo::mmx::Enter(c.fpu);\n::talvo::mmx::Set(c.fpu, 0, v);"},
      {{0x0F, 0xDF, 0xD3}, "pandn complements the destination",
       "const uint64_t v = ~::talvo::mmx::Get(c.fpu, 2) & ::talvo::mmx::Get(c.fpu, 3);\n"
       "::talvo::mmx::Enter(c.fpu);\n::talvo::mmx::Set(c.fpu, 2, v);"},
      {{0x0F, 0x60, 0x00}, "punpcklbw mm0, m32 widens the 32-bit read",
       "const uint32_t m1 = uint32_t(eax);\n"
       "const uint64_t v = ::talvo::mmx::UnpackLow<uint8_t>(::talvo::mmx::Get(c.fpu, 0), "
       "uint64_t(::talvo::lift::Rd<uint32_t>(B, m1)));\n"
       "::talvo::mmx::Enter(c.fpu);\n::talvo::mmx::Set(c.fpu, 0, v);"},
      {{0x0F, 0x6A, 0x49, 0x08}, "punpckhdq mm1, m64",
       "const uint32_t m1 = uint32_t(ecx + 0x8u);\n"
       "const uint64_t v = ::talvo::mmx::UnpackHigh<uint32_t>(::talvo::mmx::Get(c.fpu, 1), "
       "::talvo::lift::Rd<uint64_t>(B, m1));\n"
       "::talvo::mmx::Enter(c.fpu);\n::talvo::mmx::Set(c.fpu, 1, v);"},
      {{0x0F, 0xD3, 0xC1}, "psrlq mm0, mm1: the whole of mm1 is the count",
       "const uint64_t v = ::talvo::mmx::Srlq(::talvo::mmx::Get(c.fpu, 0), ::talvo::mmx::Get(c.fpu, 1));\n"
       "::talvo::mmx::Enter(c.fpu);\n::talvo::mmx::Set(c.fpu, 0, v);"},
      {{0x0F, 0x71, 0xF0, 0x11}, "psllw mm0, 17",
       "const uint64_t v = ::talvo::mmx::Shl<uint16_t>(::talvo::mmx::Get(c.fpu, 0), uint64_t(0x11u));\n"
       "::talvo::mmx::Enter(c.fpu);\n::talvo::mmx::Set(c.fpu, 0, v);"},
      {{0x0F, 0x72, 0xE1, 0x03}, "psrad mm1, 3",
       "const uint64_t v = ::talvo::mmx::Psrad(::talvo::mmx::Get(c.fpu, 1), uint64_t(0x3u));\n"
       "::talvo::mmx::Enter(c.fpu);\n::talvo::mmx::Set(c.fpu, 1, v);"},
      {{0x0F, 0x70, 0xC1, 0x1B}, "pshufw mm0, mm1, 0x1B ignores mm0",
       "const uint64_t v = ::talvo::mmx::Pshufw(::talvo::mmx::Get(c.fpu, 1), 0x1Bu);\n"
       "::talvo::mmx::Enter(c.fpu);\n::talvo::mmx::Set(c.fpu, 0, v);"},
      {{0x0F, 0x6B, 0xC1}, "packssdw has its own line",
       "const uint64_t v = ::talvo::mmx::Packssdw(::talvo::mmx::Get(c.fpu, 0), ::talvo::mmx::Get(c.fpu, 1));\n"
       "::talvo::mmx::Enter(c.fpu);\n::talvo::mmx::Set(c.fpu, 0, v);"},
      {{0x0F, 0x67, 0xC1}, "packuswb through the packed-operation table",
       "const uint64_t v = ::talvo::mmx::Packuswb(::talvo::mmx::Get(c.fpu, 0), ::talvo::mmx::Get(c.fpu, 1));\n"
       "::talvo::mmx::Enter(c.fpu);\n::talvo::mmx::Set(c.fpu, 0, v);"},
      {{0x0F, 0xFD, 0x00}, "paddw mm0, [eax]",
       "const uint32_t m1 = uint32_t(eax);\n"
       "const uint64_t v = ::talvo::mmx::Add<uint16_t>(::talvo::mmx::Get(c.fpu, 0), "
       "::talvo::lift::Rd<uint64_t>(B, m1));\n"
       "::talvo::mmx::Enter(c.fpu);\n::talvo::mmx::Set(c.fpu, 0, v);"},
  });
}

// CheckAligned is expected for 16-byte memory operands, except for the unaligned moves (movups,
// movdqu), and comes before the access. The arguments false, 4 of ArithKnown mean four single
// lanes, while true, 1 means one double lane. Word indexes are reduced to the eight lanes of a
// register: pextrw with 9 reads lane 1 and pinsrw with 10 writes lane 2. The result r of Comi maps
// to flags as follows: 0 clears all three, 1 sets cf, 2 sets zf, and 3 (unordered) sets zf, pf and
// cf.
TEST(LifterSimdEmit, SseText) {
  CheckTable({
      {{0x0F, 0x58, 0x00}, "addps xmm0, [eax]: checked 16-byte source",
       "const uint32_t m1 = uint32_t(eax);\n"
       "::talvo::sse::CheckAligned(c, m1, 0x401000u);\n"
       "const ::talvo::Xmm s1 = ::talvo::sse::Ld(B, m1, 16);\n"
       "::talvo::sse::ArithKnown<0>(c, ::talvo::sse::kAdd, false, 4, xmm0, s1, 0x401000u, XD, KP);"},
      {{0x0F, 0x10, 0x00}, "movups xmm0, [eax]: no check",
       "const uint32_t m1 = uint32_t(eax);\n"
       "const ::talvo::Xmm s1 = ::talvo::sse::Ld(B, m1, 16);\nxmm0 = s1;"},
      {{0xF3, 0x0F, 0x58, 0x00}, "addss: a 4-byte operand is never checked",
       "const uint32_t m1 = uint32_t(eax);\n"
       "const ::talvo::Xmm s1 = ::talvo::sse::Ld(B, m1, 4);\n"
       "::talvo::sse::ArithKnown<0>(c, ::talvo::sse::kAdd, false, 1, xmm0, s1, 0x401000u, XD, KP);"},
      {{0x0F, 0x29, 0x08}, "movaps store checks",
       "const uint32_t m0 = uint32_t(eax);\n::talvo::sse::CheckAligned(c, m0, 0x401000u);\n"
       "::talvo::sse::St(B, m0, xmm1, 16);"},
      {{0x0F, 0x2B, 0x08}, "movntps store checks",
       "const uint32_t m0 = uint32_t(eax);\n::talvo::sse::CheckAligned(c, m0, 0x401000u);\n"
       "::talvo::sse::St(B, m0, xmm1, 16);"},
      {{0x0F, 0x11, 0x08}, "movups store does not",
       "const uint32_t m0 = uint32_t(eax);\n::talvo::sse::St(B, m0, xmm1, 16);"},
      {{0xF3, 0x0F, 0x7F, 0x08}, "movdqu store does not",
       "const uint32_t m0 = uint32_t(eax);\n::talvo::sse::St(B, m0, xmm1, 16);"},
      {{0xF3, 0x0F, 0x10, 0x00}, "movss load",
       "const uint32_t m1 = uint32_t(eax);\nxmm0 = ::talvo::sse::Ld(B, m1, 4);"},
      {{0xF3, 0x0F, 0x10, 0xC1}, "movss register form keeps the upper lanes",
       "::talvo::sse::SetLane<uint32_t>(xmm0, 0, ::talvo::sse::Lane<uint32_t>(xmm1, 0));"},
      {{0xF2, 0x0F, 0x10, 0x00}, "movsd load",
       "const uint32_t m1 = uint32_t(eax);\nxmm0 = ::talvo::sse::Ld(B, m1, 8);"},
      {{0xF2, 0x0F, 0x11, 0x18}, "movsd store",
       "const uint32_t m0 = uint32_t(eax);\n::talvo::sse::St(B, m0, xmm3, 8);"},
      {{0xF3, 0x0F, 0x7E, 0xC0}, "movq xmm0, xmm0 reads before clearing",
       "const uint64_t v = ::talvo::sse::Lane<uint64_t>(xmm0, 0);\nxmm0 = ::talvo::Xmm{};\n"
       "::talvo::sse::SetLane<uint64_t>(xmm0, 0, v);"},
      {{0x66, 0x0F, 0x6E, 0xD1}, "movd xmm2, ecx",
       "const uint32_t v = ecx;\nxmm2 = ::talvo::Xmm{};\n::talvo::sse::SetLane<uint32_t>(xmm2, 0, v);"},
      {{0x66, 0x0F, 0x7E, 0x10}, "movd [eax], xmm2",
       "const uint32_t m0 = uint32_t(eax);\n"
       "::talvo::lift::Wr<uint32_t>(B, m0, uint32_t(::talvo::sse::Lane<uint32_t>(xmm2, 0)));"},
      {{0x0F, 0x2F, 0xC1}, "comiss",
       "const int r = ::talvo::sse::Comi(c, false, true, xmm0, xmm1, 0x401000u);\n"
       "F.zf = r >= 2; F.pf = r == 3; F.cf = r == 1 || r == 3;\n"
       "F.of = false; F.sf = false; F.af = false;"},
      {{0x66, 0x0F, 0x2E, 0x10}, "ucomisd with memory",
       "const uint32_t m1 = uint32_t(eax);\nconst ::talvo::Xmm s1 = ::talvo::sse::Ld(B, m1, 8);\n"
       "const int r = ::talvo::sse::Comi(c, true, false, xmm2, s1, 0x401000u);\n"
       "F.zf = r >= 2; F.pf = r == 3; F.cf = r == 1 || r == 3;\n"
       "F.of = false; F.sf = false; F.af = false;"},
      {{0x66, 0x0F, 0x71, 0xF0, 0x03}, "psllw xmm0, 3",
       "::talvo::sse::ShiftHalves<::talvo::simd::Shl<uint16_t>>(xmm0, 0x3u);"},
      {{0x66, 0x0F, 0xF3, 0xC1}, "psllq xmm0, xmm1 shifts by lane 0",
       "::talvo::sse::ShlQ(xmm0, ::talvo::sse::Lane<uint64_t>(xmm1, 0));"},
      {{0x66, 0x0F, 0x72, 0xE2, 0x05}, "psrad xmm2, 5", "::talvo::sse::ShrAD(xmm2, 0x5u);"},
      {{0x66, 0x0F, 0xC5, 0xC1, 0x09}, "pextrw eax, xmm1, 9 reads lane 1",
       "eax = uint32_t(::talvo::sse::Lane<uint16_t>(xmm1, 1));"},
      {{0x66, 0x0F, 0xC4, 0x08, 0x0A}, "pinsrw xmm1, [eax], 10",
       "const uint32_t m1 = uint32_t(eax);\n"
       "::talvo::sse::SetLane<uint16_t>(xmm1, 2, uint16_t(uint32_t(::talvo::lift::Rd<uint16_t>(B, m1))));"},
      {{0x0F, 0x18, 0x4E, 0x08}, "prefetcht0: the address line only", "const uint32_t m0 = uint32_t(esi + 0x8u);"},
      {{0x66, 0x0F, 0xED, 0xC1}, "paddsw: per half",
       "::talvo::sse::PerHalf<::talvo::simd::AddSat<int16_t>>(xmm0, xmm1);"},
      {{0x66, 0x0F, 0x67, 0xC1}, "packuswb: across halves",
       "::talvo::sse::PackHalves<::talvo::simd::Packuswb>(xmm0, xmm1);"},
      {{0x0F, 0xC2, 0xC1, 0x01}, "cmpps with its predicate",
       "::talvo::sse::Cmp(c, false, 4, xmm0, xmm1, 0x1u, 0x401000u);"},
      {{0xF2, 0x0F, 0x2C, 0x03}, "cvttsd2si eax, [ebx]",
       "const uint32_t m1 = uint32_t(ebx);\nconst ::talvo::Xmm s1 = ::talvo::sse::Ld(B, m1, 8);\n"
       "eax = uint32_t(::talvo::sse::CvtToI32(c, true, s1, true, 0x401000u));"},
      {{0xF2, 0x0F, 0x2A, 0x09}, "cvtsi2sd xmm1, [ecx]",
       "const uint32_t m1 = uint32_t(ecx);\n"
       "::talvo::sse::Cvtsi2sd(xmm1, int32_t(uint32_t(::talvo::lift::Rd<uint32_t>(B, m1))));"},
      {{0x0F, 0xAE, 0x54, 0x24, 0x04}, "ldmxcsr",
       "const uint32_t m0 = uint32_t(esp + 0x4u);\n"
       "::talvo::sse::Ldmxcsr(c, ::talvo::lift::Rd<uint32_t>(B, m0), 0x401000u);"},
      {{0x0F, 0xAE, 0x18}, "stmxcsr",
       "const uint32_t m0 = uint32_t(eax);\n::talvo::lift::Wr<uint32_t>(B, m0, c.mxcsr);"},
      {{0x0F, 0xAE, 0xF8}, "sfence", "__atomic_thread_fence(__ATOMIC_RELEASE);"},
      {{0x0F, 0x17, 0x10}, "movhps store",
       "const uint32_t m0 = uint32_t(eax);\n"
       "::talvo::lift::Wr<uint64_t>(B, m0, ::talvo::sse::Lane<uint64_t>(xmm2, 1));"},
      {{0x0F, 0x12, 0x1A}, "movlps load",
       "const uint32_t m1 = uint32_t(edx);\n"
       "::talvo::sse::SetLane<uint64_t>(xmm3, 0, ::talvo::lift::Rd<uint64_t>(B, m1));"},
      {{0x66, 0x0F, 0x60, 0xC1}, "punpcklbw xmm",
       "::talvo::sse::Unpack<uint8_t>(xmm0, xmm1, false);"},
      {{0x66, 0x0F, 0x76, 0x00}, "pcmpeqd xmm0, m128",
       "const uint32_t m1 = uint32_t(eax);\n::talvo::sse::CheckAligned(c, m1, 0x401000u);\n"
       "const ::talvo::Xmm s1 = ::talvo::sse::Ld(B, m1, 16);\n"
       "::talvo::sse::CmpEq<uint32_t>(xmm0, s1);"},
      {{0x66, 0x0F, 0x70, 0x00, 0x1B}, "pshufd xmm0, m128, 0x1B",
       "const uint32_t m1 = uint32_t(eax);\n::talvo::sse::CheckAligned(c, m1, 0x401000u);\n"
       "const ::talvo::Xmm s1 = ::talvo::sse::Ld(B, m1, 16);\n"
       "::talvo::sse::ShufD(xmm0, s1, 0x1Bu);"},
      {{0x66, 0x0F, 0x50, 0xCA}, "movmskpd ecx, xmm2", "ecx = uint32_t(::talvo::sse::MovMskPd(xmm2));"},
      {{0x66, 0x0F, 0xD7, 0xD1}, "pmovmskb edx, xmm1", "edx = uint32_t(::talvo::sse::MovMskB(xmm1));"},
      {{0xF2, 0x0F, 0x5A, 0xC1}, "cvtsd2ss",
       "::talvo::sse::CvtFloat(c, ::talvo::sse::Cvt::Sd2ss, xmm0, xmm1, 0x401000u);"},
      {{0x0F, 0x57, 0xC0}, "xorps", "::talvo::sse::Xor(xmm0, xmm0);"},
      {{0x66, 0x0F, 0xD4, 0xC1}, "paddq", "::talvo::sse::Add<uint64_t>(xmm0, xmm1);"},
      {{0x66, 0x0F, 0xF8, 0xC1}, "psubb", "::talvo::sse::Sub<uint8_t>(xmm0, xmm1);"},
      {{0x66, 0x0F, 0xC6, 0xC1, 0x01}, "shufpd", "::talvo::sse::ShufPd(xmm0, xmm1, 0x1u);"},
      {{0x0F, 0x52, 0xC1}, "rsqrtps", "const ::talvo::Xmm s = xmm1;\n::talvo::Xmm d = xmm0;\n::talvo::sse::Rsqrt(d, s);\nxmm0 = d;"},
      {{0xF3, 0x0F, 0xE6, 0xC1}, "cvtdq2pd", "xmm0 = ::talvo::sse::Cvtdq2pd(xmm1);"},
  });
}

// A refusal depends on the form, not only on the mnemonic. The xmm psllw and psrad are emitted
// with an immediate count in SseText, yet refused here with a count in a register. A refused form
// must still leave exactly one fallback line in the text and one counted site in the stats, under
// the plain mnemonic.
TEST(LifterSimdEmit, RefusedFormsAreCountedUnimplementedSites) {
  struct Refused {
    std::vector<u8> bytes;
    const char* mnemonic;
    // Empty for every row but movhpd, where the address line is already written when the form is
    // refused. A change that moves a refusal earlier or later shows up here.
    const char* before;  // lines written before the fallback line
  };
  const std::vector<Refused> cases = {
      {{0x0F, 0xFC, 0xC1}, "paddb", ""},
      {{0x0F, 0xEE, 0x00}, "pmaxsw", ""},  // MMX refusal comes before any address line
      {{0x66, 0x0F, 0xF1, 0xC1}, "psllw", ""},
      {{0x66, 0x0F, 0xE2, 0xC1}, "psrad", ""},
      {{0x0F, 0x51, 0xC1}, "sqrtps", ""},
      {{0xF3, 0x0F, 0x5D, 0xC1}, "minss", ""},
      {{0xF2, 0x0F, 0x5F, 0xC1}, "maxsd", ""},
      {{0xF3, 0x0F, 0x2A, 0xC0}, "cvtsi2ss", ""},
      {{0x66, 0x0F, 0x16, 0x00}, "movhpd", "const uint32_t m1 = uint32_t(eax);\n"},
      {{0x0F, 0x50, 0xC0}, "movmskps", ""},
      {{0x66, 0x0F, 0x63, 0xC1}, "packsswb", ""},
      {{0x0F, 0xAE, 0xE8}, "lfence", ""},
      {{0x65, 0x0F, 0x58, 0x04, 0x45, 0x10, 0, 0, 0}, "addps", ""},  // gs: cannot be expressed
  };
  // No ForgetXmmValues is needed between rows: the fallback line carries no ArithKnown, so what is
  // known of the registers can't change it.
  for (const Refused& c : cases) {
    const Lifted r = EmitBytes(c.bytes);
    EXPECT_EQ(r.text, Indent(c.before) + "    LIFT_SPILL; ::talvo::Unimplemented(c, 0x401000u, \"" +
                          c.mnemonic + "\");\n")
        << c.mnemonic;
    // ASSERT, because the next two lines dereference begin(), which is not allowed on an empty
    // map.
    ASSERT_EQ(r.stats.unimplemented.size(), 1u) << c.mnemonic;
    EXPECT_EQ(r.stats.unimplemented.begin()->first, c.mnemonic);
    EXPECT_EQ(r.stats.unimplemented.begin()->second, 1u);
  }
}

// Not being found in a lookup doesn't by itself mean that an instruction is refused. PADDB is
// missing from the packed table and its MMX form is refused, but PSRAD is missing from ShiftOp and
// is still emitted, through a call of its own in both the MMX and the SSE table. PACKSSDW likewise
// has a table entry marked as a pack beside its own line in the MMX emitter.
TEST(LifterSimdEmit, SharedLookups) {
  EXPECT_STREQ(FindPackedOp(ZYDIS_MNEMONIC_PMADDWD)->op, "Pmaddwd");
  EXPECT_TRUE(FindPackedOp(ZYDIS_MNEMONIC_PACKSSDW)->pack);
  EXPECT_FALSE(FindPackedOp(ZYDIS_MNEMONIC_PADDUSW)->pack);
  EXPECT_EQ(FindPackedOp(ZYDIS_MNEMONIC_PADDB), nullptr);
  EXPECT_STREQ(ShiftOp(ZYDIS_MNEMONIC_PSRAW), "Psraw");
  EXPECT_EQ(ShiftOp(ZYDIS_MNEMONIC_PSRAD), nullptr);
  // UnpackOp reports through these two: the lane type as the text used for a template argument,
  // and whether the upper half is taken. They are checked only after the call that returns true.
  const char* type = nullptr;
  bool high = false;
  EXPECT_TRUE(UnpackOp(ZYDIS_MNEMONIC_PUNPCKHWD, &type, &high));
  EXPECT_STREQ(type, "uint16_t");
  EXPECT_TRUE(high);
  EXPECT_FALSE(UnpackOp(ZYDIS_MNEMONIC_PUNPCKLQDQ, &type, &high));
  EXPECT_EQ(XmmIndex(ZYDIS_REGISTER_XMM7), 7);
  // An MMX register is not an xmm register of the same number: the answer is -1, not 1.
  EXPECT_EQ(XmmIndex(ZYDIS_REGISTER_MM1), -1);
}

// Arithmetic leaves out the operand tests of registers it knows hold no
// denormal: results of earlier arithmetic, roots, integers converted,
// zeroed registers and their copies, each in the lane type it was written
// in; never a load. Instructions emitted one after another, as in a block.
TEST(LifterSimdEmit, ArithKnowsTheResultsItWrote) {
  // Earlier tests in the same process may have left knowledge behind, and the first arithmetic
  // step expects none.
  ForgetXmmValues();
  struct Step {
    std::vector<u8> bytes;
    const char* what;
    // N is a mask: 1 when the destination is known, 2 when the source is known, 3 for both. A null
    // means that the step must emit no ArithKnown at all.
    const char* known;  // the arithmetic's "ArithKnown<N>", or null
  };
  // The order of the steps is the test, since each builds on the registers left by those before
  // it. For example, cvtsi2sd makes the low double of xmm2 known, so addsd xmm0, xmm2 gets 3. The
  // addss that follows reads those doubles as singles and gets 0, but leaves a single result in
  // xmm0. movapd copies that to xmm3, so mulss xmm3, xmm3 gets 3, and mulsd xmm3, xmm2 then gets
  // 2, because only xmm2 still holds a known double. A packed operation needs all its lanes known:
  // addpd gets 1, as xmm2 has just one.
  const Step steps[] = {
      {{0xF2, 0x0F, 0x10, 0x00}, "movsd xmm0, [eax]", nullptr},
      {{0xF2, 0x0F, 0x59, 0xC1}, "mulsd xmm0, xmm1: neither known", "ArithKnown<0>"},
      {{0xF2, 0x0F, 0x58, 0xC0}, "addsd xmm0, xmm0: a product", "ArithKnown<3>"},
      {{0xF2, 0x0F, 0x2A, 0xD0}, "cvtsi2sd xmm2, eax", nullptr},
      {{0xF2, 0x0F, 0x58, 0xC2}, "addsd xmm0, xmm2: an integer", "ArithKnown<3>"},
      {{0xF3, 0x0F, 0x58, 0xC2}, "addss xmm0, xmm2: double lanes seen as single", "ArithKnown<0>"},
      {{0x66, 0x0F, 0x28, 0xD8}, "movapd xmm3, xmm0", nullptr},
      {{0xF3, 0x0F, 0x59, 0xDB}, "mulss xmm3, xmm3: a copied single result", "ArithKnown<3>"},
      {{0xF2, 0x0F, 0x59, 0xDA}, "mulsd xmm3, xmm2: its double lane overwritten as single", "ArithKnown<2>"},
      {{0x66, 0x0F, 0xEF, 0xE4}, "pxor xmm4, xmm4", nullptr},
      {{0x66, 0x0F, 0x58, 0xE2}, "addpd xmm4, xmm2: zero, and one lane of two", "ArithKnown<1>"},
      {{0xF2, 0x0F, 0x51, 0xEC}, "sqrtsd xmm5, xmm4", nullptr},
      {{0xF2, 0x0F, 0x5E, 0xC5}, "divsd xmm0, xmm5: a root", "ArithKnown<2>"},
      {{0xF2, 0x0F, 0x10, 0x20}, "movsd xmm4, [eax]", nullptr},
      {{0xF2, 0x0F, 0x58, 0xE2}, "addsd xmm4, xmm2: a load", "ArithKnown<2>"},
      {{0xF3, 0x0F, 0x5A, 0xE1}, "cvtss2sd xmm4, xmm1", nullptr},
      {{0xF2, 0x0F, 0x58, 0xE4}, "addsd xmm4, xmm4: a widened single", "ArithKnown<3>"},
  };
  // ForgetXmmValues must not be called inside this loop, or every arithmetic step would fall back
  // to ArithKnown<0>.
  for (const Step& s : steps) {
    const Lifted r = EmitBytes(s.bytes);
    if (s.known) EXPECT_NE(r.text.find(std::string("::talvo::sse::") + s.known + "(c"), std::string::npos)
        << s.what << "\n" << r.text;
    else EXPECT_EQ(r.text.find("ArithKnown"), std::string::npos) << s.what;
  }
  // At this point xmm0 holds the quotient of divsd and xmm2 still holds the converted integer, so
  // addsd xmm0, xmm2 would get 3. Getting 0 shows that forgetting clears both registers.
  ForgetXmmValues();
  EXPECT_NE(EmitBytes({0xF2, 0x0F, 0x58, 0xC2}).text.find("ArithKnown<0>"), std::string::npos) << "forgotten";
}

// The text of the whole function at entry, its body emitted into fx, with
// a ret after it.
std::string EmitWhole(test::Fixture& fx, u32 entry) {
  // The ret is added here, so callers emit only the body. The program's function list must name
  // the entry before the function is built and emitted.
  fx.Ret();
  fx.Finish();
  fx.p->functions = {entry};
  Decoder decoder;
  Function fn;
  BuildFunction(*fx.p, decoder, entry, fn);
  std::string text;
  std::set<u32> referenced;
  EmitStats stats;
  const Emitter emitter(*fx.p, decoder);
  emitter.EmitFunction(fn, text, referenced, stats);
  // Edits the finished text in place. The flag tests check afterwards that no LIFT_X87 or
  // LIFT_HF_CALL marker is left in it.
  emitter.ResolveHostFlags(text);
  return text;
}

// A label forgets what the text before it knew: there control also comes
// from elsewhere. Here the jump arrives with xmm1 loaded from memory.
TEST(LifterSimdEmit, KnownResultsAreForgottenAtLabels) {
  test::Fixture fx;
  const u32 entry = fx.Emit({0xF2, 0x0F, 0x10, 0x08});  // movsd xmm1, [eax]
  // The target is the addsd: 4 bytes of movsd, 6 of the jump and 4 of mulsd put it at entry + 14.
  // Changing the length of any instruction before the label means changing this number.
  fx.Jz(entry + 14);
  fx.Emit({0xF2, 0x0F, 0x59, 0xC9});  // mulsd xmm1, xmm1
  fx.Emit({0xF2, 0x0F, 0x58, 0xC1});  // L: addsd xmm0, xmm1
  const std::string text = EmitWhole(fx, entry);
  // On the fall-through path xmm1 holds a product, which alone would give ArithKnown<2>. The jump
  // skips the mulsd and brings the loaded value, so only 0 is right for both paths. The operands
  // in the searched text tell this addsd from the mulsd, which has xmm1 twice.
  EXPECT_NE(text.find("ArithKnown<0>(c, ::talvo::sse::kAdd, true, 1, xmm0, xmm1"), std::string::npos) << text;
  EXPECT_NE(text.find("[[maybe_unused]] bool XD = false;"), std::string::npos) << text;
}


// Counts of a piece of text.
int Count(const std::string& text, const std::string& piece) {
  // The search resumes one character after each match, so overlapping matches count separately:
  // "aa" occurs twice in "aaa".
  int n = 0;
  for (size_t at = text.find(piece); at != std::string::npos; at = text.find(piece, at + 1)) ++n;
  return n;
}

// A function keeps the guest's MXCSR flags in the host's only when nothing
// in it can see them there but the calls it makes, around which it folds
// them (Leave, Enter), and x87 work in it sets them aside. Each case: the
// function's body before its ret.
TEST(LifterSimdEmit, OnlyFunctionsInWhichNothingSeesThemKeepTheFlagsInTheHost) {
  // Put into most shapes because a function without SSE arithmetic has no flags to keep, which
  // would hide the effect of the instruction beside it.
  const std::vector<int> addsd = {0xF2, 0x0F, 0x58, 0xC1};  // addsd xmm0, xmm1
  struct Shape {
    const char* what;
    std::vector<std::vector<int>> body;  // instructions; {} is a call of the function itself
    bool kept;
    int folded;  // calls with the flags folded around them
  };
  // Three outcomes are covered. Reading or loading MXCSR, a library operation such as minsd, or
  // MMX work stops the function from keeping the flags at all. A division, cpuid or an indirect
  // call leaves them kept but costs one fold. A call of itself costs nothing, since the callee
  // keeps them in the same way.
  const Shape shapes[] = {
      {"arithmetic only", {addsd}, true, 0},
      {"a root", {{0xF2, 0x0F, 0x51, 0xC1}}, true, 0},
      {"x87 beside it", {addsd, {0xDD, 0x00}}, true, 0},  // fld qword [eax]
      {"no arithmetic", {{0x0F, 0x28, 0xC1}}, false, 0},  // movaps
      {"a call of itself", {addsd, {}}, true, 0},
      {"stmxcsr", {addsd, {0x0F, 0xAE, 0x18}}, false, 0},
      {"ldmxcsr", {addsd, {0x0F, 0xAE, 0x10}}, false, 0},
      {"minsd (the library)", {addsd, {0xF2, 0x0F, 0x5D, 0xC1}}, false, 0},
      {"MMX", {addsd, {0x0F, 0xFD, 0xC1}}, false, 0},  // paddw mm0, mm1
      {"a division that may raise", {addsd, {0xF7, 0xF1}}, true, 1},  // div ecx
      {"cpuid", {addsd, {0x0F, 0xA2}}, true, 1},
      {"an indirect call", {addsd, {0xFF, 0xD0}, addsd}, true, 1},  // call eax
  };
  for (const Shape& shape : shapes) {
    test::Fixture fx;
    // The nop yields the entry address before the body is emitted, which the shape that calls
    // itself needs for its call.
    const u32 entry = fx.Emit({0x90});
    for (const auto& insn : shape.body) {
      if (insn.empty()) {
        fx.Call(entry);
        continue;
      }
      for (int b : insn) fx.Emit({b});
    }
    const std::string text = EmitWhole(fx, entry);
    // The declaration of HF is the sign that a function keeps the flags; the checks below follow
    // from it.
    const bool kept = text.find("::talvo::sse::HostFlags HF(c);") != std::string::npos;
    EXPECT_EQ(kept, shape.kept) << shape.what << "\n" << text;
    EXPECT_EQ(text.find("LIFT_X87"), std::string::npos) << shape.what << "\n" << text;
    EXPECT_EQ(text.find("LIFT_HF_CALL"), std::string::npos) << shape.what << "\n" << text;
    if (kept) {
      EXPECT_NE(text.find(", KP);"), std::string::npos) << text;
    } else {
      // Arithmetic passes KP in either case, so a function that doesn't keep the flags must still
      // define it, as a constant false.
      EXPECT_NE(text.find("constexpr bool KP = false;"), std::string::npos) << shape.what << "\n" << text;
    }
    // Leave and Enter must occur equally often, once for each folded call, and not at all in a
    // function that doesn't keep the flags.
    EXPECT_EQ(Count(text, "::talvo::sse::Leave(HF);"), shape.folded) << shape.what << "\n" << text;
    EXPECT_EQ(Count(text, "::talvo::sse::Enter(HF, KP);"), shape.folded) << shape.what << "\n" << text;
    // The fold comes before the call, the flags kept again after it.
    const size_t leave = text.find("::talvo::sse::Leave(HF);");
    if (leave != std::string::npos) {
      // The reload must come after Leave, before Enter and on the same line as Leave, which is so
      // when the nearest newline before both is the same one. Should LIFT_RELOAD be missing,
      // reload is npos and the comparison fails.
      const size_t reload = text.find("LIFT_RELOAD;", leave);
      EXPECT_LT(reload, text.find("::talvo::sse::Enter(HF, KP);", leave)) << text;
      EXPECT_EQ(text.rfind('\n', reload), text.rfind('\n', leave)) << text;
    }
    // The x87 load computes on the host (the library's operation) only with
    // the flags set aside. Its run (a load alone) computes nothing there on
    // its register path: no MXCSR access around it.
    const size_t fld = text.find("::talvo::x87::Load");
    if (kept && fld != std::string::npos) {
      // Searches backwards from the load, so the declaration has to stand before it in the text.
      // One that comes only later would not count.
      const size_t aside = text.rfind("const ::talvo::sse::LibraryMxcsr XH(c);", fld);
      EXPECT_NE(aside, std::string::npos) << text;
      const size_t guard = text.find("::talvo::x87::run::Guard(");
      if (guard != std::string::npos) EXPECT_GT(aside, guard) << text;
    }
  }
}

// A direct call keeps the flags in the host when the callee may be called
// so: through every function it calls, nothing but code that adds its own
// flags there runs. Around any other call a function that keeps them folds
// them. Each function: its body before its ret; call(n) calls function n.
TEST(LifterSimdEmit, CallsKeepTheFlagsInTheHostWhenEveryCalleeMay) {
  // Instructions are vectors of int rather than of bytes so that a call can be told from code by
  // its sign.
  const std::vector<int> addsd = {0xF2, 0x0F, 0x58, 0xC1};  // addsd xmm0, xmm1
  const std::vector<int> fld = {0xDD, 0x00};                // fld qword [eax]
  // Function n is stored as -1 - n, which is negative even for function 0: call(0) holds -1 and
  // call(2) holds -3. The loop below undoes it with the same formula, -1 - (-3) = 2.
  auto call = [](int n) { return std::vector<int>{-1 - n}; };
  struct Fn {
    const char* what;
    std::vector<std::vector<int>> body;
    bool kept;
    int folded;  // calls with the flags folded around them
    // Puts the function's entry into the program's replace set. Calls of it must then fold, even
    // if its own body could keep the flags.
    bool replaced = false;
  };
  // call(n) refers to a position in this list, so inserting a row in the middle shifts the callees
  // of other rows; add new ones at the end. A callee need not keep the flags itself to be called
  // without a fold: function 6 doesn't, yet function 7 calls it freely. The property passes
  // through calls, so 5 folds around 4 because 4 calls 2. In 15 only the call of 2 folds, which
  // gives 1 for three calls.
  const std::vector<Fn> fns = {
      /*0*/ {"a leaf", {addsd}, true, 0},
      /*1*/ {"a call of a leaf, x87 beside it", {addsd, fld, call(0)}, true, 0},
      /*2*/ {"stmxcsr", {addsd, {0x0F, 0xAE, 0x18}}, false, 0},
      /*3*/ {"a call of a function that reads MXCSR", {addsd, call(2)}, true, 1},
      /*4*/ {"no arithmetic, a call of one that reads MXCSR", {{0x0F, 0x28, 0xC1}, call(2)}, false, 0},
      /*5*/ {"a call of one that calls one that reads MXCSR", {addsd, call(4)}, true, 1},
      /*6*/ {"no arithmetic (a move)", {{0x0F, 0x28, 0xC1}}, false, 0},
      /*7*/ {"a call of one without arithmetic", {addsd, call(6)}, true, 0},
      /*8*/ {"x87 work without arithmetic", {fld}, false, 0},
      /*9*/ {"a call of x87 work without arithmetic", {addsd, call(8)}, true, 1},
      /*10*/ {"a call of a replaced function", {addsd, call(11)}, true, 1},
      /*11*/ {"replaced by the runtime (its own body may keep them)", {addsd}, true, 0, true},
      /*12*/ {"calls of each other", {addsd, call(13)}, true, 0},
      /*13*/ {"calls of each other", {addsd, call(12)}, true, 0},
      /*14*/ {"a call of one that folds them", {addsd, call(3)}, true, 1},
      /*15*/ {"a call of each kind", {addsd, call(0), call(2), call(7)}, true, 1},
  };
  test::Fixture fx;
  std::vector<u32> entries;
  std::vector<std::pair<u32, int>> calls;  // call site, callee index
  for (const Fn& f : fns) {
    entries.push_back(fx.Emit({0x90}));
    for (const auto& insn : f.body) {
      if (!insn.empty() && insn[0] < 0) {
        // The target is left at 0 for now, because a callee may come later in the list and have no
        // address yet, as when 10 calls 11 or 12 calls 13.
        calls.emplace_back(fx.Call(0), -1 - insn[0]);
        continue;
      }
      for (int b : insn) fx.Emit({b});
    }
    fx.Ret();
  }
  // Fills in the 32-bit displacement after the opcode byte, counted from the end of the 5-byte
  // call. A call at 0x401010 to 0x401000 gets 0x401000 - 0x401015 = 0xFFFFFFEB; the unsigned wrap
  // is the right encoding of a backward call.
  for (const auto& [site, callee] : calls) fx.p->memory.write<u32>(site + 1, entries[callee] - (site + 5));
  fx.Finish();
  // All entries are listed, and the replaced ones marked, before any function is built, so each
  // caller is emitted with its callees already in the program.
  fx.p->functions = {entries.begin(), entries.end()};
  for (size_t i = 0; i < fns.size(); ++i)
    if (fns[i].replaced) fx.p->replace.insert(entries[i]);
  Decoder decoder;
  const Emitter emitter(*fx.p, decoder);
  std::vector<std::string> texts(fns.size());
  std::set<u32> referenced;
  EmitStats stats;
  // One emitter serves all the functions. referenced and stats gather over the whole loop and are
  // not checked.
  for (size_t i = 0; i < fns.size(); ++i) {
    Function fn;
    BuildFunction(*fx.p, decoder, entries[i], fn);
    emitter.EmitFunction(fn, texts[i], referenced, stats);
  }
  // A second loop, because whether a call folds depends on its callee, which may be emitted after
  // the caller. Functions 12 and 13 call each other, so no single order of emitting and resolving
  // one at a time would have both callees ready.
  for (size_t i = 0; i < fns.size(); ++i) {
    std::string& text = texts[i];
    emitter.ResolveHostFlags(text);
    EXPECT_EQ(text.find("::talvo::sse::HostFlags HF(c);") != std::string::npos, fns[i].kept)
        << fns[i].what << "\n" << text;
    EXPECT_EQ(Count(text, "::talvo::sse::Leave(HF);"), fns[i].folded) << fns[i].what << "\n" << text;
    EXPECT_EQ(text.find("LIFT_HF_CALL"), std::string::npos) << text;
    EXPECT_EQ(text.find("LIFT_X87"), std::string::npos) << text;
    // Only functions 1 and 8 contain the x87 load. In 1 the flags are kept, so they must be set
    // aside before it; in 8 they are not, and the declaration must be absent.
    const size_t x87 = text.find("::talvo::x87::Load");
    if (x87 != std::string::npos)
      EXPECT_EQ(text.rfind("const ::talvo::sse::LibraryMxcsr XH(c);", x87) != std::string::npos, fns[i].kept)
          << fns[i].what << "\n" << text;
  }
}

}  // namespace
}  // namespace lifter
