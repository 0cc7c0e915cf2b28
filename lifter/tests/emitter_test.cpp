// The function emitter's frame and the per-instruction operand machinery,
// on hand-placed bytes decoded by the real decoder; and the names and
// labels from outside, which must never break or inject generated code
// (clang itself is the judge).
#include <gtest/gtest.h>

#include <cstdlib>
#include <tuple>

#include "lifter/emitter.h"
#include "lifter/insn_emitter.h"
#include "lifter/output.h"
#include "lifter/tests/fixture.h"
#include "lifter/tests/test_util.h"
#include "lifter/text.h"

namespace lifter {
namespace {

using test::Fixture;
using test::kText;

struct Decoded {
  Fixture fx;
  Decoder decoder;
  Function fn;
  Insn insn;
  std::string out;
  std::set<u32> referenced;
  EmitStats stats;

  explicit Decoded(std::initializer_list<int> bytes) {
    const u32 at = fx.Emit(bytes);
    fx.Ret();
    fx.Finish();
    fx.p->functions.insert(at);
    EXPECT_TRUE(decoder.Decode(*fx.p, at, insn));
    fn.entry = at;
    fn.insns[at] = insn;
  }
  InsnEmitter E() { return InsnEmitter(*fx.p, fn, insn, &out, &referenced, &stats); }
};

TEST(InsnEmitterTest, AddressExpressions) {
  struct Case {
    std::initializer_list<int> bytes;
    int operand;
    bool with_fs;
    const char* want;
  } cases[] = {
      {{0x8B, 0x06}, 1, true, "uint32_t(esi)"},                                    // [esi]
      {{0xA1, 0x78, 0x56, 0x34, 0x12}, 1, true, "uint32_t(0x12345678u)"},          // moffs
      {{0x64, 0xA1, 0, 0, 0, 0}, 1, true, "uint32_t(FS + 0x0u)"},                  // fs:[0]
      {{0x64, 0xA1, 0, 0, 0, 0}, 1, false, "uint32_t(0x0u)"},
      {{0x8B, 0x45, 0x00}, 1, true, "uint32_t(ebp + 0x0u)"},                       // encoded [ebp+0]
      {{0x8B, 0x04, 0x0B}, 1, true, "uint32_t(ebx + ecx)"},                        // scale 1
      {{0x8B, 0x04, 0x4B}, 1, true, "uint32_t(ebx + ecx * 2u)"},
      {{0x8B, 0x44, 0x8B, 0xFC}, 1, true, "uint32_t(ebx + ecx * 4u + 0xFFFFFFFCu)"},  // negative disp
      {{0x8B, 0x04, 0xCD, 0x10, 0, 0, 0}, 1, true, "uint32_t(ecx * 8u + 0x10u)"},  // index only
      {{0x64, 0x8B, 0x44, 0x8E, 0x08}, 1, true, "uint32_t(FS + esi + ecx * 4u + 0x8u)"},
      {{0x89, 0x24, 0x24}, 0, true, "uint32_t(esp)"},                              // [esp] via SIB
  };
  for (const Case& k : cases) {
    Decoded d(k.bytes);
    InsnEmitter e = d.E();
    ASSERT_TRUE(e.IsMem(k.operand));
    EXPECT_TRUE(e.AddrOk(k.operand));
    EXPECT_EQ(e.AddrExpr(k.operand, k.with_fs), k.want);
  }
}

TEST(InsnEmitterTest, ReadsAndWritesByOperandKind) {
  struct Case {
    std::initializer_list<int> bytes;
    int operand, width;
    const char* read;   // Read(operand, width)
    const char* write;  // Write(operand, "v", width)
  } cases[] = {
      {{0x8B, 0xC1}, 0, 0, "eax", "eax = uint32_t(v);"},
      {{0x88, 0xE0}, 1, 0, "((eax >> 8) & 0xFFu)", "eax = ::talvo::lift::SetHi8(eax, v);"},  // mov al, ah
      {{0x88, 0xE0}, 0, 0, "(eax & 0xFFu)", "eax = ::talvo::lift::SetLo8(eax, v);"},
      {{0x88, 0xFB}, 0, 0, "(ebx & 0xFFu)", "ebx = ::talvo::lift::SetLo8(ebx, v);"},        // mov bl, bh
      {{0x88, 0xFB}, 1, 0, "((ebx >> 8) & 0xFFu)", "ebx = ::talvo::lift::SetHi8(ebx, v);"},
      {{0x66, 0x89, 0xC8}, 0, 0, "(eax & 0xFFFFu)", "eax = ::talvo::lift::SetLo16(eax, v);"},
      {{0x66, 0x89, 0xC8}, 1, 0, "(ecx & 0xFFFFu)", "ecx = ::talvo::lift::SetLo16(ecx, v);"},
      {{0x8C, 0xD8}, 1, 0, "0x23u", "/* segment register write ignored */"},  // mov eax, ds
      {{0x8C, 0xC8}, 1, 0, "0x1Bu", nullptr},                                 // cs
      {{0x8C, 0xE0}, 1, 0, "0x3Bu", nullptr},                                 // fs
      {{0x8C, 0xE8}, 1, 0, "0x0u", nullptr},                                  // gs
      {{0x83, 0xC0, 0xFF}, 1, 4, "0xFFFFFFFFu", nullptr},                     // add eax, -1
      {{0x83, 0xC0, 0xFF}, 1, 2, "0xFFFFu", nullptr},
      {{0x83, 0xC0, 0xFF}, 1, 1, "0xFFu", nullptr},
      {{0x66, 0x05, 0x34, 0x12}, 1, 1, "0x34u", nullptr},
      {{0x8B, 0x06}, 1, 0, "uint32_t(::talvo::lift::Rd<uint32_t>(B, m1))",
       "::talvo::lift::Wr<uint32_t>(B, m1, uint32_t(v));"},
      {{0x8A, 0x06}, 1, 0, "uint32_t(::talvo::lift::Rd<uint8_t>(B, m1))",
       "::talvo::lift::Wr<uint8_t>(B, m1, uint8_t(v));"},
      {{0x8B, 0x06}, 1, 2, "uint32_t(::talvo::lift::Rd<uint16_t>(B, m1))",
       "::talvo::lift::Wr<uint16_t>(B, m1, uint16_t(v));"},
  };
  for (const Case& k : cases) {
    Decoded d(k.bytes);
    InsnEmitter e = d.E();
    EXPECT_EQ(e.Read(k.operand, k.width), k.read);
    if (k.write) EXPECT_EQ(e.Write(k.operand, "v", k.width), k.write);
  }
}

TEST(InsnEmitterTest, PrepareMemWritesOneAddressLinePerMemoryOperand) {
  Decoded lea({0x64, 0x8D, 0x05, 0x10, 0, 0, 0});  // lea eax, fs:[0x10]
  InsnEmitter e = lea.E();
  EXPECT_TRUE(e.PrepareMem());
  EXPECT_EQ(lea.out.rfind("    const uint32_t m1 = uint32_t(", 0), 0u) << lea.out;
  // lea computes the offset alone.
  EXPECT_EQ(e.AddrExpr(1, false), "uint32_t(0x10u)");
  EXPECT_EQ(e.MemIndex(), 1);

  Decoded none({0x01, 0xC8});  // add eax, ecx
  InsnEmitter n = none.E();
  EXPECT_TRUE(n.PrepareMem());
  EXPECT_EQ(none.out, "");
  EXPECT_EQ(n.MemIndex(), -1);
}

// Everything the emitter cannot express is exactly one fallback line,
// counted under its mnemonic, whatever the instruction families do.
TEST(InsnEmitterTest, InexpressibleInstructionsBecomeOneCountedFallbackLine) {
  struct Case {
    std::initializer_list<int> bytes;
    const char* mnemonic;
  } cases[] = {
      {{0x65, 0x8B, 0x00}, "mov"},                    // gs:[eax]
      {{0x67, 0x8B, 0x00}, "mov"},                    // [bx+si]
      {{0x0F, 0x22, 0xC0}, "mov"},                    // mov cr0, eax
      {{0x0F, 0x20, 0xC0}, "mov"},                    // mov eax, cr0
      {{0x0F, 0x21, 0xF8}, "mov"},                    // mov eax, dr7
      {{0x27}, "daa"},                                // no family writes it
      {{0xFF, 0x2D, 0x00, 0x20, 0x40, 0x00}, "jmp"},  // far pointer in memory (6 bytes)
      {{0x0F, 0x01, 0x05, 0x00, 0x20, 0x40, 0x00}, "sgdt"},
  };
  for (const Case& k : cases) {
    Decoded d(k.bytes);
    d.E().Emit();
    const std::string site = Hex(d.insn.address);
    EXPECT_EQ(d.out, "    LIFT_SPILL; ::talvo::Unimplemented(c, " + site + ", \"" + k.mnemonic + "\");\n")
        << k.mnemonic;
    EXPECT_EQ(d.stats.unimplemented[k.mnemonic], 1u);
    EXPECT_EQ(d.stats.UnimplementedSites(), 1u);
  }
}

TEST(TextHelpersTest, EscapesAndFormats) {
  EXPECT_EQ(Hex(0), "0x0u");
  EXPECT_EQ(Hex(0xDEADBEEF), "0xDEADBEEFu");
  EXPECT_EQ(FnName(0x401000), "f_00401000");
  EXPECT_EQ(Fmt("%s", std::string(600, 'x').c_str()).size(), 511u);
  EXPECT_EQ(CommentText("operator new(unsigned int)"), "operator new(unsigned int)");
  EXPECT_EQ(CommentText("a\\"), "a\\x5C");
  EXPECT_EQ(CommentText("a\nb\rc\x01"), "a\\x0Ab\\x0Dc\\x01");
  EXPECT_EQ(StringLiteralBody("say \"hi\"\\"), "say \\\"hi\\\"\\\\");
  EXPECT_EQ(StringLiteralBody("a\nb?\?=\xC3\xA9"), "a\\012b\\077\\077=\\303\\251");
  EXPECT_EQ(StringLiteralBody("probe"), "probe");
}

TEST(TextHelpersTest, ShortenRemovesLiftAndAbbreviatesX87Only) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"::talvo::lift::Add<4>(F, ::talvo::lift::Rd<uint8_t>(B, m0), 1u)", "Add<4>(F, Rd<uint8_t>(B, m0), 1u)"},
      {"::talvo::x87::run::V x; ::talvo::x87::LoadF32(c.fpu, v)", "x87::run::V x; x87::LoadF32(c.fpu, v)"},
      {"::talvo::sse::Arith ::talvo::mmx::Get ::talvo::Dispatch", "::talvo::sse::Arith ::talvo::mmx::Get ::talvo::Dispatch"},
      {"::talvo::lift::::talvo::lift::", ""},
      {"::talvo::::talvo::lift::lift::", "::talvo::lift::"},  // never searched again
  };
  for (const Case& k : cases) {
    std::string s = k.in;
    Shorten(s);
    EXPECT_EQ(s, k.out) << k.in;
  }
  std::string overlap = "aaaa";
  ReplaceAll(overlap, "aa", "a");
  EXPECT_EQ(overlap, "aa");
}

// One function of the fixture, emitted.
struct Emitted {
  std::string text;
  std::set<u32> referenced;
  EmitStats stats;
};

Emitted EmitAt(const Program& p, u32 entry) {
  Decoder decoder;
  Function fn;
  BuildFunction(p, decoder, entry, fn);
  Emitted e;
  Emitter(p, decoder).EmitFunction(fn, e.text, e.referenced, e.stats);
  return e;
}

bool Has(const std::string& text, const std::string& piece) { return text.find(piece) != std::string::npos; }

TEST(EmitterTest, HeadNameAndTryBlock) {
  Fixture fx;
  const u32 plain = fx.Nop();
  fx.Ret();
  const u32 seh = fx.Emit({0x64, 0x89, 0x25, 0, 0, 0, 0});  // mov fs:[0], esp
  fx.Ret();
  const u32 reads = fx.Emit({0x64, 0xA1, 0, 0, 0, 0});  // mov eax, fs:[0]
  fx.Ret();
  fx.Finish();
  fx.p->functions = {plain, seh, reads};
  fx.p->names[seh] = "_seh_user";
  fx.p->replace.insert(reads);

  Emitted a = EmitAt(*fx.p, plain);
  EXPECT_EQ(a.text.rfind("// f_00401000\nvoid f_00401000(::talvo::Ctx& c) {\n  LIFT_ENTER\nL_00401000:\n  { // 00401000 nop\n", 0), 0u)
      << a.text;
  EXPECT_FALSE(Has(a.text, "try {"));
  EXPECT_EQ(a.text.substr(a.text.size() - 3), "}\n\n");
  EXPECT_EQ(a.stats.count, 2u);

  Emitted b = EmitAt(*fx.p, seh);
  // The function that holds the resume site reaches guest memory through
  // the guarded calls; the others do not.
  // It is never inlined into another function (see LIFT_NOINLINE).
  EXPECT_EQ(b.text.rfind("// _seh_user\nLIFT_NOINLINE void " + FnName(seh) +
                             "(::talvo::Ctx& c) {\n  LIFT_ENTER\n  try {\n  LIFT_GUARD_MEMORY\n",
                         0),
            0u)
      << b.text;
  EXPECT_FALSE(Has(a.text, "LIFT_GUARD_MEMORY"));
  EXPECT_TRUE(Has(b.text,
                  "  } catch (const ::talvo::GuestResume& r) {\n"
                  "    if (r.ebp != ebp) throw;  // another activation's frame\n"
                  "    ::talvo::Resume(c, r);\n"
                  "    return;\n"
                  "  }\n}\n\n"))
      << b.text;

  Emitted r = EmitAt(*fx.p, reads);
  EXPECT_TRUE(Has(r.text, "void " + FnName(reads) + "_lifted(::talvo::Ctx& c) {\n  LIFT_ENTER\nL_" + test::Hex(reads) + ":\n  { //")) << r.text;
  EXPECT_FALSE(Has(r.text, "try {"));
}

TEST(EmitterTest, EdgesBetweenBlocks) {
  Fixture fx;
  // A branch into the middle of a mov, whose bytes end in a ret there: the
  // mov's fall-through is no longer the next decoded instruction.
  const u32 overlap = fx.Emit({0x74, 0x02});          // jz +2 -> overlap+4
  fx.Emit({0xB8, 0x90, 0xC3, 0x90, 0x90});            // mov eax, 0x9090C390
  fx.Ret();                                           // overlap+7
  // Code that falls into the next strong entry, once outside a try block
  // and once inside one.
  const u32 falls = fx.Nop();
  const u32 next_entry = fx.Nop();
  fx.Ret();
  const u32 falls_in_try = fx.Emit({0x64, 0x89, 0x25, 0, 0, 0, 0});
  const u32 after_try = fx.Ret();
  // The entry is not the lowest address of its function.
  const u32 low = fx.Nop();
  fx.Ret();
  const u32 high_entry = fx.Jmp(low);
  const u32 undecodable = fx.Emit({0x0F, 0x04});
  fx.Finish();
  // Off the end of the executable span.
  fx.p->memory.write<u8>(test::kText + test::kSize - 1, 0x90);
  const u32 last = test::kText + test::kSize - 1;
  fx.p->functions = {overlap, falls, next_entry, falls_in_try, after_try, high_entry, undecodable, last};

  Emitted o = EmitAt(*fx.p, overlap);
  EXPECT_TRUE(Has(o.text, Fmt("  }\n  goto L_%08X;\nL_%08X:\n  { // %08X ret\n", overlap + 7, overlap + 4, overlap + 4)))
      << o.text;
  EXPECT_TRUE(Has(o.text, Fmt("L_%08X:\n  { // %08X ret\n", overlap + 7, overlap + 7))) << o.text;

  Emitted f = EmitAt(*fx.p, falls);
  EXPECT_TRUE(Has(f.text, "  { LIFT_SPILL; LIFT_MUSTTAIL return " + FnName(next_entry) + "(c); }\n}\n\n")) << f.text;
  EXPECT_EQ(f.referenced, std::set<u32>{next_entry});

  Emitted t = EmitAt(*fx.p, falls_in_try);
  EXPECT_TRUE(Has(t.text, "  { LIFT_SPILL; return ::talvo::lift::Unseen(" + FnName(after_try) + ")(c); }\n  } catch"))
      << t.text;

  Emitted h = EmitAt(*fx.p, high_entry);
  EXPECT_TRUE(Has(h.text, Fmt("  LIFT_ENTER\n  goto L_%08X;\nL_%08X:\n  { // %08X nop\n", high_entry, low, low)))
      << h.text;

  Emitted u = EmitAt(*fx.p, undecodable);
  EXPECT_TRUE(Has(u.text, Fmt("  { // %08X (bad)\n    LIFT_SPILL; ::talvo::Unimplemented(c, 0x%Xu, \"undecodable\");\n  }\n}\n",
                              undecodable, undecodable)))
      << u.text;
  EXPECT_EQ(u.stats.unimplemented["(undecodable)"], 1u);

  Emitted e = EmitAt(*fx.p, last);
  EXPECT_TRUE(Has(e.text, Fmt("  LIFT_SPILL; ::talvo::BadJump(c, 0x%Xu, 0x%Xu);\n}\n", last, last + 1))) << e.text;
}

// A call or jmp listed as a resume site throws its target to the frame
// that catches it. The decoder gives a direct branch's operand as the
// displacement; the thrown target must be the absolute address.
TEST(EmitterTest, DirectResumeSitesThrowTheAbsoluteTarget) {
  Fixture fx;
  const u32 target = fx.Ret();
  const u32 caller = fx.Nop();
  const u32 call = fx.Call(target);
  fx.Ret();
  const u32 jumper = fx.Jmp(target + 0x40);
  fx.at = target + 0x40;
  fx.Ret();
  fx.Finish();
  fx.p->functions = {target, caller, jumper, target + 0x40};
  fx.p->resume = {call, jumper};
  for (auto [entry, site, to] : {std::tuple{caller, call, target}, std::tuple{jumper, jumper, target + 0x40}}) {
    Emitted e = EmitAt(*fx.p, entry);
    EXPECT_TRUE(Has(e.text, "    const uint32_t t = " + Hex(to) + ";\n    LIFT_SPILL; throw ::talvo::GuestResume{t, ebp, " +
                                Hex(site) + "};\n  }\n"))
        << e.text;
  }
}

TEST(EmitterTest, ProbeLabelIsOneEscapedLiteral) {
  Fixture fx;
  const u32 f = fx.Nop();
  fx.Ret();
  fx.Finish();
  fx.p->functions = {f};
  const std::string long_label(700, 'p');
  fx.p->probes[f] = long_label;
  Emitted a = EmitAt(*fx.p, f);
  // Not cut: the closing quote, call and reload follow the whole label.
  EXPECT_TRUE(Has(a.text, Fmt("  LIFT_SPILL; ::talvo::Probe(c, 0x%Xu, \"", f) + long_label + "\"); LIFT_RELOAD;\n"));
  fx.p->probes[f] = "say \"hi\"\\";
  Emitted b = EmitAt(*fx.p, f);
  EXPECT_TRUE(Has(b.text, "::talvo::Probe(c, " + Hex(f) + ", \"say \\\"hi\\\"\\\\\"); LIFT_RELOAD;\n")) << b.text;
}

// Names and probe labels come from Ghidra's lists and the manifest. Written
// unescaped, a trailing backslash would splice the function head into the
// name comment and a quote would end the probe literal early; clang compiles
// the file only if nothing leaked out.
TEST(EmitterTest, HostileNamesAndLabelsStillCompile) {
  Fixture fx;
  const u32 a = fx.Nop();
  fx.Ret();
  const u32 b = fx.Nop();
  fx.Ret();
  const u32 d = fx.Nop();
  fx.Ret();
  fx.Finish();
  fx.p->functions = {a, b, d};
  fx.p->names[a] = "splice\\";
  fx.p->names[b] = "line\n#error injected through a name\r";
  fx.p->names[d] = "ok";
  fx.p->probes[a] = "\"); static_assert(false, \"injected through a label\"); (\"\\";
  fx.p->probes[b] = "tail\\";
  fx.p->probes[d] = "?\?/\n";

  test::TempDir dir;
  Decoder decoder;
  OutputResult result;
  std::string error;
  ASSERT_TRUE(WriteOutput(*fx.p, decoder, dir.path(), 12000, result, error)) << error;
  const std::string cmd = std::string(TALVO_CXX) + " -std=c++20 -fsyntax-only -Wall -Wextra -Werror -I" +
                          TALVO_SOURCE_ROOT + " " + dir / "gen_000.cpp" + " " + dir / "table.cpp" + " 2>&1";
  const std::string diagnostics = test::Capture(cmd);
  EXPECT_EQ(diagnostics, "");
  std::string text;
  ReadFile(dir / "gen_000.cpp", text);
  EXPECT_TRUE(Has(text, "// splice\\x5C\nvoid f_00401000(")) << text;
}

}  // namespace
}  // namespace lifter
