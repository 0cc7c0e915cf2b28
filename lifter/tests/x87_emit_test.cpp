// The text of x87 instructions: every form on the thread's x87 state, run
// detection and the run block with its 80-bit and double paths.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lifter/decoder.h"
#include "lifter/emit_x87.h"
#include "lifter/tests/fixture.h"

namespace lifter {
namespace {

// Expected texts are written with "x87::" and "lift::" for the fully
// qualified "::talvo::x87::" and "::talvo::lift::".
std::string Qualify(std::string s) {
  // Copies s one character at a time and puts in the full prefix wherever a short one starts. The
  // character before i decides: after ':' the name is already qualified, so "::talvo::x87::Pop"
  // stays as it is, and after '_' it is the tail of a longer name. The check looks at s and not at
  // out, so an inserted prefix is not scanned again.
  std::string out;
  for (size_t i = 0; i < s.size();) {
    // A rest of s shorter than five characters compares unequal, so no length check is needed. In
    // "x87::ArithSt0Sti(c.fpu, x87::Op::Add, 1);" both names are replaced, the second because a
    // blank stands before it.
    if (s.compare(i, 5, "x87::") == 0 && (i == 0 || (s[i - 1] != ':' && s[i - 1] != '_'))) {
      out += "::talvo::x87::";
      i += 5;
    } else if (s.compare(i, 6, "lift::") == 0 && (i == 0 || s[i - 1] != ':')) {
      out += "::talvo::lift::";
      i += 6;
    } else {
      out += s[i++];
    }
  }
  return out;
}

// Lines of an instruction body, each indented by four blanks.
std::string Body(std::initializer_list<const char*> lines) {
  std::string s;
  // Each line brings its own newline, so the results of several calls can be joined into one
  // expected text.
  for (const char* l : lines) s += std::string("    ") + l + "\n";
  return Qualify(s);
}

// Gives the lifter a few bytes and hands back what it makes of them. One, Runs and RunBlock each
// go through Build, which lays new code and refills fn, so a test can try one sequence after
// another. Only stats adds up from call to call. Googletest constructs the fixture anew for each
// test, and the counts start again there.
class X87Text : public ::testing::Test {
 protected:
  // Lays the bytes at the start of .text, followed by ret, and builds the
  // function there.
  const Function& Build(const std::vector<int>& bytes) {
    // Going back to the start of .text on each call keeps the first instruction at 0x401000, the
    // address that the expected texts spell out.
    fx.at = test::kText;
    for (int b : bytes) fx.Emit({b});
    // The ret gives the function an end after the bytes under test. It is also a landing place for
    // jumps to the end of them: EB 00 in the lone load test goes exactly here.
    fx.Ret();
    fx.p->functions = {test::kText};
    // Starts from an empty function, so that no instruction or label of the previous bytes remains
    // beside the new ones.
    fn = Function{};
    BuildFunction(*fx.p, dec, test::kText, fn);
    // The reference names the fixture's own fn; the next Build replaces what it refers to.
    return fn;
  }

  // What Emit writes for the first instruction of the bytes.
  std::string One(const std::vector<int>& bytes) {
    Build(bytes);
    std::string out;
    std::set<u32> refs;
    // The instructions are ordered by address, so begin() is the one at kText and the ret is not
    // emitted. Because stats belongs to the fixture, the sites counted here pile up over the calls
    // of a test, which the unimplemented forms test depends on. The collected refs are dropped.
    InsnEmitter(*fx.p, fn, fn.insns.begin()->second, &out, &refs, &stats).Emit();
    return out;
  }

  // The runs of the bytes, with the function's labels.
  std::map<u32, u32> Runs(const std::vector<int>& bytes, std::set<u32> extra_labels = {}) {
    Build(bytes);
    // Works on a copy, so the extra labels affect detection only and fn keeps just the labels
    // found while it was built.
    std::set<u32> labels = fn.labels;
    labels.insert(extra_labels.begin(), extra_labels.end());
    return FindX87RunsOf(*fx.p, fn, labels);
  }

  // The block of the run that starts at the first instruction.
  std::string RunBlock(const std::vector<int>& bytes) {
    const auto runs = Runs(bytes);
    // ASSERT_EQ cannot stand here, since it returns without a value and this method returns a
    // string. The failure is recorded and the method goes on.
    EXPECT_EQ(runs.count(test::kText), 1u);
    std::string out;
    std::set<u32> refs;
    // Without a run there is no begin() to dereference. The empty string returned then also fails
    // the comparison in the caller.
    if (!runs.empty())
      EmitX87RunOf(*fx.p, dec, fn, runs.begin()->first, runs.begin()->second, out, refs, stats);
    return out;
  }

  test::Fixture fx;
  Decoder dec;
  Function fn;
  // Collects the instruction count and the unimplemented sites by mnemonic over the whole of one
  // test.
  EmitStats stats;
};

// Memory operands below are [ebx+8] (m0).
constexpr const char* kM0 = "const uint32_t m0 = uint32_t(ebx + 0x8u);";

// An encoding with the body expected for it. An empty list of lines means that the instruction
// must leave no text, as for fnop (D9 D0) and wait (9B).
struct Form {
  std::vector<int> bytes;
  std::vector<const char*> lines;  // after the m0 line when the form has one
};

// Emits each instruction alone, outside any run, so that it works directly on c.fpu through a
// library call. A form with a memory operand names its address as m0 first, and a popping form
// ends with one Pop line for each register it gives up: two for fcompp (DE D9) and fucompp (DA
// E9). For a popping store the memory write therefore comes before the pop, while ST(0) is still
// the value to be stored.
TEST_F(X87Text, EveryFormOnTheState) {
  // The subtractions and divisions need care, because the same three middle bits of the second
  // byte mean different things. DC E9 is 11 101 001 and D8 6B is 01 101 011: both carry 5, yet the
  // first is Sub, with ST(1) as its destination, and the second is SubR from memory. DC E1 carries
  // 4 and is SubR. For the conditional moves the first byte matters: DA C1 tests F.cf and DB C1
  // its opposite.
  const Form forms[] = {
      // Register arithmetic: ST(0) destination, ST(i) destination, popping.
      {{0xD8, 0xC1}, {"x87::ArithSt0Sti(c.fpu, x87::Op::Add, 1);"}},
      {{0xD8, 0xC0}, {"x87::ArithSt0Sti(c.fpu, x87::Op::Add, 0);"}},
      {{0xDC, 0xC2}, {"x87::ArithStiSt0(c.fpu, x87::Op::Add, 2);"}},
      {{0xDE, 0xC1}, {"x87::ArithStiSt0(c.fpu, x87::Op::Add, 1);", "x87::Pop(c.fpu);"}},
      {{0xDC, 0xE9}, {"x87::ArithStiSt0(c.fpu, x87::Op::Sub, 1);"}},
      {{0xDC, 0xE1}, {"x87::ArithStiSt0(c.fpu, x87::Op::SubR, 1);"}},
      {{0xDE, 0xE1}, {"x87::ArithStiSt0(c.fpu, x87::Op::SubR, 1);", "x87::Pop(c.fpu);"}},
      {{0xDE, 0xF9}, {"x87::ArithStiSt0(c.fpu, x87::Op::Div, 1);", "x87::Pop(c.fpu);"}},
      {{0xD8, 0xF3}, {"x87::ArithSt0Sti(c.fpu, x87::Op::Div, 3);"}},
      {{0xD8, 0xFA}, {"x87::ArithSt0Sti(c.fpu, x87::Op::DivR, 2);"}},
      {{0xDE, 0xC9}, {"x87::ArithStiSt0(c.fpu, x87::Op::Mul, 1);", "x87::Pop(c.fpu);"}},
      // Memory arithmetic.
      {{0xD8, 0x43, 0x08}, {kM0, "x87::ArithF32(c.fpu, x87::Op::Add, lift::Rd<uint32_t>(B, m0));"}},
      {{0xDC, 0x4B, 0x08}, {kM0, "x87::ArithF64(c.fpu, x87::Op::Mul, lift::Rd<uint64_t>(B, m0));"}},
      {{0xD8, 0x6B, 0x08}, {kM0, "x87::ArithF32(c.fpu, x87::Op::SubR, lift::Rd<uint32_t>(B, m0));"}},
      {{0xDE, 0x43, 0x08},
       {kM0, "x87::ArithI16(c.fpu, x87::Op::Add, int16_t(lift::Rd<uint16_t>(B, m0)));"}},
      {{0xDA, 0x7B, 0x08},
       {kM0, "x87::ArithI32(c.fpu, x87::Op::DivR, int32_t(lift::Rd<uint32_t>(B, m0)));"}},
      // Constants.
      {{0xD9, 0xE8}, {"x87::LoadConst(c.fpu, x87::Const::One);"}},
      {{0xD9, 0xE9}, {"x87::LoadConst(c.fpu, x87::Const::L2T);"}},
      {{0xD9, 0xEA}, {"x87::LoadConst(c.fpu, x87::Const::L2E);"}},
      {{0xD9, 0xEB}, {"x87::LoadConst(c.fpu, x87::Const::Pi);"}},
      {{0xD9, 0xEC}, {"x87::LoadConst(c.fpu, x87::Const::LG2);"}},
      {{0xD9, 0xED}, {"x87::LoadConst(c.fpu, x87::Const::LN2);"}},
      {{0xD9, 0xEE}, {"x87::LoadConst(c.fpu, x87::Const::Zero);"}},
      // Compares.
      {{0xD8, 0xD1}, {"x87::CompareSt(c.fpu, 1, false);"}},
      {{0xD8, 0xDA}, {"x87::CompareSt(c.fpu, 2, false);", "x87::Pop(c.fpu);"}},
      {{0xDD, 0xE1}, {"x87::CompareSt(c.fpu, 1, true);"}},
      {{0xDD, 0xE9}, {"x87::CompareSt(c.fpu, 1, true);", "x87::Pop(c.fpu);"}},
      {{0xD8, 0x53, 0x08}, {kM0, "x87::CompareF32(c.fpu, lift::Rd<uint32_t>(B, m0));"}},
      {{0xDC, 0x5B, 0x08},
       {kM0, "x87::CompareF64(c.fpu, lift::Rd<uint64_t>(B, m0));", "x87::Pop(c.fpu);"}},
      {{0xDE, 0xD9}, {"x87::CompareSt(c.fpu, 1, false);", "x87::Pop(c.fpu);", "x87::Pop(c.fpu);"}},
      {{0xDA, 0xE9}, {"x87::CompareSt(c.fpu, 1, true);", "x87::Pop(c.fpu);", "x87::Pop(c.fpu);"}},
      {{0xDB, 0xF1},
       {"const auto r = x87::CompareStEFlags(c.fpu, 1, false);",
        "F.zf = r.zf; F.pf = r.pf; F.cf = r.cf; F.of = F.sf = F.af = false;"}},
      {{0xDB, 0xEA},
       {"const auto r = x87::CompareStEFlags(c.fpu, 2, true);",
        "F.zf = r.zf; F.pf = r.pf; F.cf = r.cf; F.of = F.sf = F.af = false;"}},
      {{0xDF, 0xF1},
       {"const auto r = x87::CompareStEFlags(c.fpu, 1, false);",
        "F.zf = r.zf; F.pf = r.pf; F.cf = r.cf; F.of = F.sf = F.af = false;", "x87::Pop(c.fpu);"}},
      {{0xDF, 0xE9},
       {"const auto r = x87::CompareStEFlags(c.fpu, 1, true);",
        "F.zf = r.zf; F.pf = r.pf; F.cf = r.cf; F.of = F.sf = F.af = false;", "x87::Pop(c.fpu);"}},
      {{0xDE, 0x53, 0x08}, {kM0, "x87::CompareI16(c.fpu, int16_t(lift::Rd<uint16_t>(B, m0)));"}},
      {{0xDA, 0x5B, 0x08},
       {kM0, "x87::CompareI32(c.fpu, int32_t(lift::Rd<uint32_t>(B, m0)));", "x87::Pop(c.fpu);"}},
      {{0xD9, 0xE4}, {"x87::Test(c.fpu);"}},
      {{0xD9, 0xE5}, {"x87::Examine(c.fpu);"}},
      // Conditional moves.
      {{0xDA, 0xC1}, {"x87::CondCopySt(c.fpu, F.cf, 1);"}},
      {{0xDA, 0xD2}, {"x87::CondCopySt(c.fpu, (F.cf || F.zf), 2);"}},
      {{0xDA, 0xC9}, {"x87::CondCopySt(c.fpu, F.zf, 1);"}},
      {{0xDA, 0xD9}, {"x87::CondCopySt(c.fpu, F.pf, 1);"}},
      {{0xDB, 0xC1}, {"x87::CondCopySt(c.fpu, !F.cf, 1);"}},
      {{0xDB, 0xD1}, {"x87::CondCopySt(c.fpu, !(F.cf || F.zf), 1);"}},
      {{0xDB, 0xC9}, {"x87::CondCopySt(c.fpu, !F.zf, 1);"}},
      {{0xDB, 0xD9}, {"x87::CondCopySt(c.fpu, !F.pf, 1);"}},
      // Loads.
      {{0xD9, 0xC3}, {"x87::LoadSt(c.fpu, 3);"}},
      {{0xD9, 0x43, 0x08}, {kM0, "x87::LoadF32(c.fpu, lift::Rd<uint32_t>(B, m0));"}},
      {{0xDD, 0x43, 0x08}, {kM0, "x87::LoadF64(c.fpu, lift::Rd<uint64_t>(B, m0));"}},
      {{0xDB, 0x6B, 0x08}, {kM0, "x87::LoadF80(c.fpu, lift::RdF80(B, m0));"}},
      {{0xDF, 0x43, 0x08}, {kM0, "x87::LoadI16(c.fpu, int16_t(lift::Rd<uint16_t>(B, m0)));"}},
      {{0xDB, 0x43, 0x08}, {kM0, "x87::LoadI32(c.fpu, int32_t(lift::Rd<uint32_t>(B, m0)));"}},
      {{0xDF, 0x6B, 0x08}, {kM0, "x87::LoadI64(c.fpu, int64_t(lift::Rd<uint64_t>(B, m0)));"}},
      // Stores.
      {{0xDD, 0xD1}, {"x87::StoreSt(c.fpu, 1);"}},
      {{0xDD, 0xDA}, {"x87::StoreSt(c.fpu, 2);", "x87::Pop(c.fpu);"}},
      {{0xD9, 0x53, 0x08}, {kM0, "lift::Wr<uint32_t>(B, m0, x87::StoreF32(c.fpu));"}},
      {{0xD9, 0x5B, 0x08},
       {kM0, "lift::Wr<uint32_t>(B, m0, x87::StoreF32(c.fpu));", "x87::Pop(c.fpu);"}},
      {{0xDD, 0x53, 0x08}, {kM0, "lift::Wr<uint64_t>(B, m0, x87::StoreF64(c.fpu));"}},
      {{0xDB, 0x7B, 0x08}, {kM0, "lift::WrF80(B, m0, x87::StoreF80(c.fpu));", "x87::Pop(c.fpu);"}},
      {{0xDF, 0x53, 0x08}, {kM0, "lift::Wr<uint16_t>(B, m0, uint16_t(x87::StoreI16(c.fpu)));"}},
      {{0xDB, 0x5B, 0x08},
       {kM0, "lift::Wr<uint32_t>(B, m0, uint32_t(x87::StoreI32(c.fpu)));", "x87::Pop(c.fpu);"}},
      {{0xDF, 0x7B, 0x08},
       {kM0, "lift::Wr<uint64_t>(B, m0, uint64_t(x87::StoreI64(c.fpu)));", "x87::Pop(c.fpu);"}},
      // Stack, control and status.
      {{0xD9, 0xC9}, {"x87::Xch(c.fpu, 1);"}},
      {{0xD9, 0xCC}, {"x87::Xch(c.fpu, 4);"}},
      {{0xDD, 0xC2}, {"x87::Free(c.fpu, 2);"}},
      {{0xD9, 0xF7}, {"x87::IncStp(c.fpu);"}},
      {{0xD9, 0xF6}, {"x87::DecStp(c.fpu);"}},
      {{0xD9, 0x6B, 0x08}, {kM0, "x87::SetControlWord(c.fpu, lift::Rd<uint16_t>(B, m0));"}},
      {{0xD9, 0x7B, 0x08}, {kM0, "lift::Wr<uint16_t>(B, m0, x87::ControlWord(c.fpu));"}},
      {{0xDF, 0xE0}, {"eax = lift::SetLo16(eax, x87::StatusWord(c.fpu));"}},
      {{0xDD, 0x7B, 0x08}, {kM0, "lift::Wr<uint16_t>(B, m0, x87::StatusWord(c.fpu));"}},
      {{0xDB, 0xE2}, {"x87::ClearExceptions(c.fpu);"}},
      {{0xDB, 0xE3}, {"x87::Init(c.fpu);"}},
      {{0xD9, 0x73, 0x08}, {kM0, "x87::StoreEnv(c.fpu, B + m0);"}},
      {{0xD9, 0x63, 0x08}, {kM0, "x87::LoadEnv(c.fpu, B + m0);"}},
      {{0xDD, 0x73, 0x08}, {kM0, "x87::Save(c.fpu, B + m0);"}},
      {{0xDD, 0x63, 0x08}, {kM0, "x87::Restore(c.fpu, B + m0);"}},
      // Single-operand and transcendental instructions.
      {{0xD9, 0xE0}, {"x87::Chs(c.fpu);"}},
      {{0xD9, 0xE1}, {"x87::Abs(c.fpu);"}},
      {{0xD9, 0xFA}, {"x87::Sqrt(c.fpu);"}},
      {{0xD9, 0xFC}, {"x87::RndInt(c.fpu);"}},
      {{0xD9, 0xFD}, {"x87::Scale(c.fpu);"}},
      {{0xD9, 0xF4}, {"x87::Xtract(c.fpu);"}},
      {{0xD9, 0xF8}, {"x87::Prem(c.fpu);"}},
      {{0xD9, 0xF5}, {"x87::Prem1(c.fpu);"}},
      {{0xD9, 0xFE}, {"x87::Sin(c.fpu);"}},
      {{0xD9, 0xFF}, {"x87::Cos(c.fpu);"}},
      {{0xD9, 0xFB}, {"x87::SinCos(c.fpu);"}},
      {{0xD9, 0xF2}, {"x87::Ptan(c.fpu);"}},
      {{0xD9, 0xF3}, {"x87::Patan(c.fpu);"}},
      {{0xD9, 0xF0}, {"x87::F2xm1(c.fpu);"}},
      {{0xD9, 0xF1}, {"x87::Yl2x(c.fpu);"}},
      {{0xD9, 0xF9}, {"x87::Yl2xp1(c.fpu);"}},
      // No line at all.
      {{0xD9, 0xD0}, {}},
      {{0x9B}, {}},
  };
  for (const Form& f : forms) {
    std::string want;
    // Body takes an initializer list, which a vector does not convert to, so the lines go through
    // it one by one.
    for (const char* l : f.lines) want += Body({l});
    std::string bytes;
    // Spells the encoding, such as "D8 C1 ", to show which row failed.
    for (int b : f.bytes) bytes += Fmt("%02X ", b);
    // The whole text is compared, so a line too many or in another order fails as well.
    EXPECT_EQ(One(f.bytes), want) << bytes;
  }
  // stats has gathered the sites of all the calls above, so one form falling back to the
  // Unimplemented call leaves its mnemonic here.
  EXPECT_TRUE(stats.unimplemented.empty());
}

// An instruction that the emitter cannot express must still give text: a call that reports its
// address and mnemonic, and a count in stats. The operand-size prefix 66 alone moves fnstenv,
// fldenv, fnsave and frstor from the table above into this one.
TEST_F(X87Text, FormsWithoutTextAreCountedUnimplementedSites) {
  struct Row {
    std::vector<int> bytes;
    const char* mnemonic;
    // True when the address line still precedes the call. It is written before the instruction is
    // given up, so memory forms have it. ffreep has no memory operand, and the gs-relative fld has
    // no address that could be written.
    bool has_m0;
  };
  const Row rows[] = {
      {{0xDF, 0x63, 0x08}, "fbld", true},
      {{0xDF, 0x73, 0x08}, "fbstp", true},
      {{0xDF, 0xC1}, "ffreep", false},
      {{0xDF, 0x4B, 0x08}, "fisttp", true},
      // The 16-bit environment and state images (operand-size prefix) are
      // shorter than the 32-bit ones the library writes and reads.
      {{0x66, 0xD9, 0x73, 0x08}, "fnstenv", true},
      {{0x66, 0xD9, 0x63, 0x08}, "fldenv", true},
      {{0x66, 0xDD, 0x73, 0x08}, "fnsave", true},
      {{0x66, 0xDD, 0x63, 0x08}, "frstor", true},
      // gs-relative operands cannot be addressed.
      {{0x65, 0xD9, 0x43, 0x08}, "fld", false},
  };
  for (const Row& r : rows) {
    std::string want = r.has_m0 ? Body({kM0}) : "";
    // Written out with full names, since Body takes only fixed lines and the mnemonic changes from
    // row to row. The address is the same for each row because Build lays the bytes at one place.
    want += Fmt("    LIFT_SPILL; ::talvo::Unimplemented(c, 0x401000u, \"%s\");\n", r.mnemonic);
    EXPECT_EQ(One(r.bytes), want) << r.mnemonic;
  }
  // fnstenv and fld appear once each in the rows, and their forms with text do not count.
  EXPECT_EQ(stats.unimplemented["fnstenv"], 1u);
  EXPECT_EQ(stats.unimplemented["fld"], 1u);
  // Nine rows with nine different mnemonics, one site each. A row added above raises this number
  // too.
  EXPECT_EQ(stats.UnimplementedSites(), 9u);
}

// --- runs ---------------------------------------------------------------------------

bool Has(const std::string& text, const std::string& piece) {
  // The piece is qualified like the full texts, so rows can use the short names. A piece with a
  // newline in it also fixes that its lines follow each other directly.
  return text.find(Qualify(piece)) != std::string::npos;
}

// Fixes where runs begin and end, partly by contrast. fld1, fincstp, fld1 makes two runs: fincstp
// moves the top without emptying the register, so the second push would land on a value still
// held, and the fincstp belongs to neither run. fsin and fcmov start nothing, and either side of
// an frndint or an fcmov is a run of its own. Integer code between x87 instructions stays inside,
// but what follows the last of them is left out.
TEST_F(X87Text, DetectionBoundsRuns) {
  constexpr u32 A = test::kText;
  struct Row {
    const char* what;
    std::vector<int> bytes;
    // Added to the labels that the jumps in the bytes make. One row names A + 3, where no jump of
    // its own leads: the run before must stop there, because control may arrive from elsewhere
    // with the state in c.fpu and not in a run's locals.
    std::set<u32> labels;
    // From the address of a run's first instruction to the address of its last one, not to the
    // byte after it. For fld (3 bytes), mov (2 bytes) and fstp this is {A, A + 5}.
    std::map<u32, u32> runs;
  };
  // Jump targets count from the next instruction. In "a loop" the jump 75 F9 at A + 7 goes to A +
  // 9 - 7 = A + 2, a label inside the run, so one run reaches the fstp at A + 9. In "a jump back
  // to the first instruction" 75 FA at A + 5 goes to A + 7 - 6 = A + 1, the run's own start, so
  // the fadd stays alone. In "a jump past the last x87 instruction" 74 05 at A + 2 goes to A + 9,
  // beyond the fstp at A + 6, and the run closes before the jump.
  const Row rows[] = {
      {"one load before a jump", {0xD9, 0x43, 0x08, 0xEB, 0x00}, {}, {{A, A}}},
      {"integer code inside", {0xD9, 0x43, 0x08, 0x89, 0xC8, 0xD9, 0x5B, 0x0C}, {}, {{A, A + 5}}},
      {"integer code after the last x87 instruction", {0xD9, 0x43, 0x08, 0xD9, 0x5B, 0x0C, 0x89, 0xC8},
       {}, {{A, A + 3}}},
      {"a label ends a run and may start one", {0xD9, 0x43, 0x08, 0xD8, 0x43, 0x0C, 0xD9, 0x5B, 0x10},
       {A + 3}, {{A, A}, {A + 3, A + 6}}},
      {"a refused start records nothing", {0xD9, 0xFE, 0xD9, 0xE8}, {}, {{A + 2, A + 2}}},
      {"a refused instruction splits", {0xD9, 0xE8, 0xD9, 0xFC, 0xD9, 0xE8}, {}, {{A, A}, {A + 4, A + 4}}},
      {"fcmov starts nothing", {0xDA, 0xC1, 0xD9, 0xE8}, {}, {{A + 2, A + 2}}},
      {"fcmov ends a run", {0xD9, 0xE8, 0xDA, 0xC1, 0xD9, 0xE8}, {}, {{A, A}, {A + 4, A + 4}}},
      // ST(0) read, then the eighth push would need a ninth slot.
      {"eight slots at most",
       {0xD9, 0xC0, 0xD9, 0xEE, 0xD9, 0xEE, 0xD9, 0xEE, 0xD9, 0xEE, 0xD9, 0xEE, 0xD9, 0xEE, 0xD9, 0xEE},
       {}, {{A, A + 12}, {A + 14, A + 14}}},
      {"eight pushes onto an untouched top",
       {0xD9, 0xEE, 0xD9, 0xEE, 0xD9, 0xEE, 0xD9, 0xEE, 0xD9, 0xEE, 0xD9, 0xEE, 0xD9, 0xEE, 0xD9, 0xEE},
       {}, {{A, A + 14}}},
      {"push onto a live slot", {0xD9, 0xE8, 0xD9, 0xF7, 0xD9, 0xE8}, {}, {{A, A}, {A + 4, A + 4}}},
      // Instructions that call into the runtime, which reads the thread's
      // x87 state, stand outside runs; plain integer work stays inside.
      {"a division that may fault", {0xD9, 0xE8, 0xF7, 0xF1, 0xD9, 0xE8}, {}, {{A, A}, {A + 4, A + 4}}},
      {"a signed division", {0xD9, 0xE8, 0xF7, 0x7B, 0x08, 0xD9, 0xE8}, {}, {{A, A}, {A + 5, A + 5}}},
      {"cpuid", {0xD9, 0xE8, 0x0F, 0xA2, 0xD9, 0xE8}, {}, {{A, A}, {A + 4, A + 4}}},
      {"an unimplemented site", {0xD9, 0xE8, 0x0F, 0xAE, 0xE8, 0xD9, 0xE8}, {}, {{A, A}, {A + 5, A + 5}}},
      {"a multiply", {0xD9, 0xE8, 0xF7, 0xE1, 0xD9, 0xE8}, {}, {{A, A + 4}}},
      // Labels reached only from inside a run stay inside it.
      {"a loop", {0xD9, 0xEE, 0xD8, 0x43, 0x08, 0xFF, 0xC9, 0x75, 0xF9, 0xDD, 0x5B, 0x10}, {},
       {{A, A + 9}}},
      // Entered at its test by a jump over two bytes of padding.
      {"a loop entered at its test",
       {0xD9, 0xEE, 0xEB, 0x05, 0x8B, 0xC0, 0xD8, 0x43, 0x08, 0xFF, 0xC9, 0x75, 0xF9, 0xDD, 0x5B, 0x10}, {},
       {{A, A + 13}}},
      {"a jump from before the run", {0x74, 0x02, 0xD9, 0xE8, 0xD9, 0xE8, 0xDD, 0x5B, 0x10}, {},
       {{A + 2, A + 2}, {A + 4, A + 6}}},
      {"a jump past the last x87 instruction",
       {0xD9, 0xE8, 0x74, 0x05, 0xD9, 0xE8, 0xDD, 0x5B, 0x10, 0x89, 0xC8}, {},
       {{A, A}, {A + 4, A + 6}}},
      {"a jump back to the first instruction", {0x90, 0xD8, 0xC1, 0xFF, 0xC9, 0x75, 0xFA, 0xDD, 0xD8},
       {}, {{A + 1, A + 1}, {A + 7, A + 7}}},
      // fld1 on one way to the fstp only.
      {"a label reached with two stacks", {0xDD, 0x43, 0x08, 0x74, 0x02, 0xD9, 0xE8, 0xDD, 0x5B, 0x10},
       {}, {{A, A}, {A + 5, A + 5}, {A + 7, A + 7}}},
  };
  // Whole maps are compared, so a run too many fails like a missing one. In the row with two
  // stacks the jump brings one pushed value to the fstp at A + 7 and the fall-through two, so
  // ST(0) is not the same slot on both ways and three runs of one instruction are expected.
  for (const Row& r : rows) EXPECT_EQ(Runs(r.bytes, r.labels), r.runs) << r.what;
}

// The smallest frame of a run: a guard, the work on locals, the write-back and the library calls
// for when the guard refuses. Slot 16 is ST(0) on entry, so x15 is the register that the first
// push fills, and (rtop + 7) & 7 is its physical number. With rtop = 3 that is register 2, and
// 0x80 rotated left by 3 is 0x04, the bit of the same register in the empty mask.
TEST_F(X87Text, LoneLoadRunBlock) {
  // The guard's masks count from the top on entry: bit 0 is ST(0) and bit 7 the register below it.
  // This load uses no old value (0x00) and needs one free register (0x80). The write-back clears
  // that register's empty bit and sets the top to rtop + 7, one less modulo 8. The jump after the
  // load is not part of the block. A run without a double path, like this one, is headed "quiet
  // run".
  EXPECT_EQ(RunBlock({0xD9, 0x43, 0x08, 0xEB, 0x00}), Qualify(
      "  { // x87 quiet run 00401000..00401000\n"
      "  if (x87::run::Guard(c.fpu, 0x00u, 0x80u)) {\n"
      "  const uint32_t rcw = c.fpu.cw, rtop = c.fpu.top;\n"
      "  uint32_t rfl = c.fpu.sw & 0x20u, rcc = 0; bool rc1 = false;\n"
      "  x87::run::S x15{};\n"
      "  { // 00401000 fld [ebx+0x08]\n"
      "    const uint32_t m0 = uint32_t(ebx + 0x8u);\n"
      "    const auto r = x87::run::LoadF32S(lift::Rd<uint32_t>(B, m0));\n"
      "    x15 = x87::run::Val(r); rfl |= x87::run::Flags(r);\n"
      "    rc1 = false;\n"
      "  }\n"
      "  {\n"
      "  uint32_t rdv = c.fpu.dvalid;\n"
      "  x87::run::SlotOut(c.fpu, (rtop + 7u) & 7u, x15, rdv);\n"
      "  c.fpu.dvalid = uint8_t(rdv);\n"
      "  x87::run::SetSwEmptyTop(c.fpu, ((c.fpu.sw | rfl) & ~0x200u) | (rc1 ? 0x200u : 0u), "
      "(c.fpu.empty & ~x87::run::Rotl8(0x80u, rtop)) | x87::run::Rotl8(0x00u, rtop), rtop + 7u);\n"
      "  }\n"
      "  } else { // x87 library\n"
      "  { // 00401000 fld [ebx+0x08]\n"
      "    const uint32_t m0 = uint32_t(ebx + 0x8u);\n"
      "    x87::LoadF32(c.fpu, lift::Rd<uint32_t>(B, m0));\n"
      "  }\n"
      "  }\n"
      "  }\n"));
  // Only the fallback path counts: one instruction.
  EXPECT_EQ(stats.count, 1u);
}

// One fld, fmul and fstp written three ways: on doubles, on 80-bit values, and as library calls
// behind the guard's else. The double path goes first. A step that it cannot do sets rk and jumps
// to XS, which turns d15 into x15 and enters the 80-bit path at that same instruction. The fstp
// has no such exit, so there are two resume points for three instructions, and the last of them is
// the switch's default.
TEST_F(X87Text, DoublePathWithTwoResumePoints) {
  // When the fmul gives up, rk is 1, d15 holds the loaded value, and XR_00401003 multiplies
  // without loading again. When the fld gives up, the 80-bit load overwrites whatever x15
  // received. Memory is written only after the last exit, so no store happens twice. After a full
  // double path, goto XE skips the 80-bit one. Slot 15 is popped at the end but still written
  // back, with 0x80 in both masks to mark it empty, because fnsave shows the bits of empty
  // registers too.
  EXPECT_EQ(RunBlock({0xDD, 0x43, 0x08, 0xDC, 0x4B, 0x10, 0xDD, 0x5B, 0x18}), Qualify(
      "  { // x87 run 00401000..00401006\n"
      "  if (x87::run::Guard(c.fpu, 0x00u, 0x80u)) {\n"
      "  const uint32_t rcw = c.fpu.cw, rtop = c.fpu.top;\n"
      "  uint32_t rfl = c.fpu.sw & 0x20u, rcc = 0; bool rc1 = false;\n"
      "  x87::run::S x15{};\n"
      "  if (x87::run::DoubleMode(rcw)) {\n"
      "  double d15 = 0;\n"
      "  {\n"
      "  int rk;\n"
      "  { // 00401000 fld [ebx+0x08]\n"
      "    const uint32_t m0 = uint32_t(ebx + 0x8u);\n"
      "    if (!x87::run::OperandF64(lift::Rd<uint64_t>(B, m0), &d15)) [[unlikely]] { rk = 0; goto XS_00401000; }\n"
      "    rc1 = false;\n"
      "  }\n"
      "  { // 00401003 fmul [ebx+0x10]\n"
      "    const uint32_t m0 = uint32_t(ebx + 0x10u);\n"
      "    double v;\n"
      "    if (!x87::run::OperandF64(lift::Rd<uint64_t>(B, m0), &v)) [[unlikely]] { rk = 1; goto XS_00401000; }\n"
      "    if (!x87::run::ArithD(x87::Op::Mul, d15, v, &d15, &rfl, &rc1, (rfl & 0x20u) == 0)) [[unlikely]] { rk = 1; goto XS_00401000; }\n"
      "  }\n"
      "  { // 00401006 fstp [ebx+0x18]\n"
      "    const uint32_t m0 = uint32_t(ebx + 0x18u);\n"
      "    lift::Wr<uint64_t>(B, m0, x87::run::StoreF64D(d15));\n"
      "    rc1 = false;\n"
      "  }\n"
      "  {\n"
      "  uint32_t rdv = c.fpu.dvalid;\n"
      "  c.fpu.d[(rtop + 7u) & 7u] = d15;\n"
      "  rdv |= x87::run::Rotl8(0x80u, rtop);\n"
      "  c.fpu.dvalid = uint8_t(rdv);\n"
      "  x87::run::SetSwEmptyTop(c.fpu, ((c.fpu.sw | rfl) & ~0x200u) | (rc1 ? 0x200u : 0u), "
      "(c.fpu.empty & ~x87::run::Rotl8(0x80u, rtop)) | x87::run::Rotl8(0x80u, rtop), rtop + 0u);\n"
      "  }\n"
      "  goto XE_00401000;\n"
      "  XS_00401000:\n"
      "  x15 = x87::run::SOfD(d15);\n"
      "  switch (rk) {\n"
      "    case 0: goto XR_00401000;\n"
      "    default: goto XR_00401003;\n"
      "  }\n"
      "  }\n"
      "  }\n"
      "  XR_00401000:;\n"
      "  { // 00401000 fld [ebx+0x08]\n"
      "    const uint32_t m0 = uint32_t(ebx + 0x8u);\n"
      "    const auto r = x87::run::LoadF64S(lift::Rd<uint64_t>(B, m0));\n"
      "    x15 = x87::run::Val(r); rfl |= x87::run::Flags(r);\n"
      "    rc1 = false;\n"
      "  }\n"
      "  XR_00401003:;\n"
      "  { // 00401003 fmul [ebx+0x10]\n"
      "    const uint32_t m0 = uint32_t(ebx + 0x10u);\n"
      "    const auto r = x87::run::ArithF64Fast(rcw, x87::Op::Mul, x15, lift::Rd<uint64_t>(B, m0), (rfl & 0x20u) == 0);\n"
      "    x15 = x87::run::Val(r); rfl |= x87::run::Flags(r);\n"
      "    rc1 = x87::run::Up(r);\n"
      "  }\n"
      "  { // 00401006 fstp [ebx+0x18]\n"
      "    const uint32_t m0 = uint32_t(ebx + 0x18u);\n"
      "    const auto r = x87::run::StoreF64Fast(rcw, x15);\n"
      "    lift::Wr<uint64_t>(B, m0, uint64_t(r.bits));\n"
      "    rfl |= x87::run::Flags(r);\n"
      "    rc1 = x87::run::Up(r);\n"
      "  }\n"
      "  {\n"
      "  uint32_t rdv = c.fpu.dvalid;\n"
      "  x87::run::SlotOut(c.fpu, (rtop + 7u) & 7u, x15, rdv);\n"
      "  c.fpu.dvalid = uint8_t(rdv);\n"
      "  x87::run::SetSwEmptyTop(c.fpu, ((c.fpu.sw | rfl) & ~0x200u) | (rc1 ? 0x200u : 0u), "
      "(c.fpu.empty & ~x87::run::Rotl8(0x80u, rtop)) | x87::run::Rotl8(0x80u, rtop), rtop + 0u);\n"
      "  }\n"
      "  XE_00401000:;\n"
      "  } else {\n"
      "  { // 00401000 fld [ebx+0x08]\n"
      "    const uint32_t m0 = uint32_t(ebx + 0x8u);\n"
      "    x87::LoadF64(c.fpu, lift::Rd<uint64_t>(B, m0));\n"
      "  }\n"
      "  { // 00401003 fmul [ebx+0x10]\n"
      "    const uint32_t m0 = uint32_t(ebx + 0x10u);\n"
      "    x87::ArithF64(c.fpu, x87::Op::Mul, lift::Rd<uint64_t>(B, m0), true);\n"
      "  }\n"
      "  { // 00401006 fstp [ebx+0x18]\n"
      "    const uint32_t m0 = uint32_t(ebx + 0x18u);\n"
      "    lift::Wr<uint64_t>(B, m0, x87::StoreF64(c.fpu));\n"
      "    x87::Pop(c.fpu);\n"
      "  }\n"
      "  }\n"
      "  }\n"));
}

// Looks for chosen pieces of a block, one subject to a row, where the two tests above compare
// whole texts. A local's number stays with its register while the top moves: x16 and d16 are ST(0)
// on entry, x17 is ST(1), x15 the first push and x14 the second. The x names hold 80-bit values
// and the d names the same slots as doubles.
TEST_F(X87Text, RunFramesAndPathTexts) {
  struct Row {
    const char* what;
    std::vector<int> bytes;
    std::vector<const char*> pieces;  // each must appear in the block
    // Often the counterpart of a wanted piece. In the C1 row the wanted Mul call closes right
    // after x17, and the unwanted text would go on with the rfl argument. In "sign and magnitude"
    // fchs and fabs cannot give up, so the fadd at 00401004 is the only resume point; it takes the
    // default, and no "case 0" may appear.
    std::vector<const char*> absent;  // none may appear
  };
  // In the first row fld fills x15, faddp adds it into x16 and pops, and fstp stores x16 and pops.
  // One push and two pops leave the top at rtop + 1, and bits 7 and 0 give the mask 0x81, for
  // slots touched and slots left empty alike. The reversed subtraction touches slots 16 and 17
  // (0x03) but empties only 16 (0x01). A slot read on entry must pass ToD before the double path
  // begins; if it fails, the 80-bit path runs from its start and nothing has to be resumed.
  const Row rows[] = {
      {"load, add and pop, store",
       {0xD9, 0x43, 0x08, 0xDE, 0xC1, 0xD9, 0x5B, 0x0C},
       {"Guard(c.fpu, 0x01u, 0x80u)", "x87::run::S x15{};\n  x87::run::S x16 = x87::run::SlotIn(c.fpu, (rtop + 0u) & 7u);",
        "ArithFast(rcw, x87::Op::Add, x16, x15, (rfl & 0x20u) == 0);",
        "ArithD(x87::Op::Add, d16, d15, &d16, &rfl, &rc1, (rfl & 0x20u) == 0)",
        "double d15 = 0, d16;", "if (x87::run::ToD(x16, &d16)) {",
        "x87::run::SlotOut(c.fpu, (rtop + 7u) & 7u, x15, rdv);\n  x87::run::SlotOut(c.fpu, (rtop + 0u) & 7u, x16, rdv);",
        // From the double path: the doubles as they are, no 80-bit value.
        "c.fpu.d[(rtop + 7u) & 7u] = d15;\n  c.fpu.d[(rtop + 0u) & 7u] = d16;\n  rdv |= x87::run::Rotl8(0x81u, rtop);",
        "Rotl8(0x81u, rtop)) | x87::run::Rotl8(0x81u, rtop), rtop + 1u);"},
       {}},
      {"the same slot read twice", {0xD8, 0xC0},
       {"Guard(c.fpu, 0x01u, 0x00u)", "ArithFast(rcw, x87::Op::Add, x16, x16);\n    x16 = x87::run::Val(r);"}, {}},
      {"reversed subtraction with pop", {0xDE, 0xE1},
       {"ArithFast(rcw, x87::Op::SubR, x17, x16);\n    x17 = x87::run::Val(r);",
        "ArithD(x87::Op::SubR, d17, d16, &d17, &rfl, &rc1)", "Rotl8(0x03u, rtop)) | x87::run::Rotl8(0x01u, rtop), "},
       {}},
      {"exchange with itself", {0xD9, 0xC8},
       {"Guard(c.fpu, 0x01u, 0x00u)", "{ // 00401000 fxch st0\n    rc1 = false;\n  }"}, {"S t"}},
      {"exchange", {0xD9, 0xCA}, {"const x87::run::S t = x16; x16 = x18; x18 = t;\n    rc1 = false;"}, {}},
      {"copy of the top", {0xD9, 0xC0}, {"x15 = x16;\n    rc1 = false;", "Guard(c.fpu, 0x01u, 0x80u)"}, {}},
      {"push onto a popped slot", {0xDD, 0xD8, 0xD9, 0xE8},
       {"Guard(c.fpu, 0x01u, 0x00u)", "x16 = x87::run::ConstS(rcw, x87::Const::One);"}, {}},
      {"status after a compare and arithmetic", {0xD8, 0xC1, 0xD8, 0xD1, 0xDF, 0xE0},
       {"const uint32_t r = x87::run::CompareFast(x16, x17, false);\n    rcc = r & 0x4500u; rfl |= r >> 16;\n    rc1 = false;",
        "eax = lift::SetLo16(eax, x87::run::StatusWordOf(((((c.fpu.sw | rfl) & ~0x200u) | (rc1 ? 0x200u : 0u)) & ~0x4500u) | rcc, (rtop + 0u) & 7u, rcw));",
        "SetSwEmptyTop(c.fpu, ((((c.fpu.sw | rfl) & ~0x200u) | (rc1 ? 0x200u : 0u)) & ~0x4500u) | rcc, ",
        "rcc = x87::run::CompareD(d16, d17);\n    rc1 = false;"},
       {}},
      // C1 of an operation that a later one overwrites unread is dead: its
      // fronts may skip the exact error once the inexact flag is raised.
      {"C1 overwritten, read by a status store, then at the end", {0xD8, 0xC1, 0xD8, 0xC9, 0xDF, 0xE0, 0x90, 0xDE, 0xC1},
       {"ArithFast(rcw, x87::Op::Add, x16, x17, (rfl & 0x20u) == 0);",
        "ArithD(x87::Op::Add, d16, d17, &d16, &rfl, &rc1, (rfl & 0x20u) == 0)",
        "ArithFast(rcw, x87::Op::Mul, x16, x17);", "ArithD(x87::Op::Mul, d16, d17, &d16, &rfl, &rc1)",
        "ArithFast(rcw, x87::Op::Add, x17, x16);", "ArithD(x87::Op::Add, d17, d16, &d17, &rfl, &rc1)"},
       {"x87::Op::Mul, x16, x17, (rfl", "x87::Op::Add, x17, x16, (rfl"}},
      {"C1 of a square root overwritten by a store", {0xD9, 0xFA, 0xDD, 0x5B, 0x08},
       {"x87::run::SqrtFast(rcw, x16, (rfl & 0x20u) == 0);", "x87::run::SqrtD(d16, &d16, &rfl, &rc1, (rfl & 0x20u) == 0)"},
       {}},
      {"status word alone", {0xDF, 0xE0},
       {"StatusWordOf(c.fpu.sw | rfl, (rtop + 0u) & 7u, rcw)", "SetSwEmptyTop(c.fpu, c.fpu.sw | rfl, c.fpu.empty, rtop + 0u);"},
       {"DoubleMode", "XE_", "Rotl8", "rdv"}},
      {"compares pop twice", {0xDE, 0xD9},
       {"Guard(c.fpu, 0x03u, 0x00u)", "Rotl8(0x03u, rtop)) | x87::run::Rotl8(0x03u, rtop), rtop + 2u);"},
       {"DoubleMode"}},
      {"only a square root", {0xD9, 0xFA},
       {"x87::run::SqrtFast(rcw, x16);", "if (!x87::run::SqrtD(d16, &d16, &rfl, &rc1)) [[unlikely]] { rk = 0; goto XS_00401000; }"},
       {}},
      {"sign and magnitude", {0xD9, 0xE0, 0xD9, 0xE1, 0xDC, 0x43, 0x08},
       {"x87::run::Chs(x16);\n    rc1 = false;", "x87::run::Abs(x16);\n    rc1 = false;", "d16 = -d16;\n    rc1 = false;",
        "d16 = x87::run::AbsD(d16);\n    rc1 = false;", "    default: goto XR_00401004;"},
       {"case 0"}},
      {"irrational constants leave the double path", {0xD9, 0xEB, 0xDE, 0xC9},
       {"if (!x87::run::ToD(x87::run::ConstValue(rcw, x87::Const::Pi), &d15)) [[unlikely]] { rk = 0; goto XS_00401000; }",
        "x15 = x87::run::ConstS(rcw, x87::Const::Pi);"},
       {}},
      {"memory compares and operands", {0xD9, 0xE8, 0xDC, 0x53, 0x08, 0xD8, 0x53, 0x0C, 0xD8, 0x43, 0x10, 0xD8, 0x5B, 0x14},
       {"x87::run::CompareOperandF64(lift::Rd<uint64_t>(B, m0), &v)", "x87::run::OperandF32(lift::Rd<uint32_t>(B, m0), &v)",
        "rcc = x87::run::CompareD(d15, v);", "x87::run::CompareF64Fast(x15, lift::Rd<uint64_t>(B, m0));",
        "x87::run::CompareF32Fast(x15, lift::Rd<uint32_t>(B, m0));", "x15 = x87::run::ConstS(rcw, x87::Const::One);",
        "d15 = 1.0;", "ArithF32Fast(rcw, x87::Op::Add, x15, lift::Rd<uint32_t>(B, m0), (rfl & 0x20u) == 0);"},
       {}},
      {"integer loads, stores and arithmetic", {0xDF, 0x6B, 0x08, 0xDE, 0x43, 0x10, 0xDB, 0x43, 0x14, 0xDE, 0xC9, 0xDF, 0x5B, 0x18},
       {"x15 = x87::run::FromIntS(int64_t(lift::Rd<uint64_t>(B, m0)));",
        "if (!x87::run::OperandI64(int64_t(lift::Rd<uint64_t>(B, m0)), &d15)) [[unlikely]]",
        "const auto r = x87::run::ArithI16(rcw, x87::Op::Add, x15, int16_t(lift::Rd<uint16_t>(B, m0)));",
        "const double v = double(int16_t(lift::Rd<uint16_t>(B, m0)));",
        "d14 = double(int32_t(lift::Rd<uint32_t>(B, m0)));",
        "const auto r = x87::run::StoreI16(rcw, x15);\n    lift::Wr<uint16_t>(B, m0, uint16_t(r.bits));\n    rfl |= x87::run::Flags(r);\n    rc1 = x87::run::Up(r);",
        "const auto r = x87::run::StoreI16(rcw, x87::run::FromD(d15));"},
       {}},
      {"stores of every width", {0xD9, 0xE8, 0xD9, 0x53, 0x08, 0xDD, 0xD2, 0xDB, 0x7B, 0x10, 0xD8, 0xC0},
       {"const auto r = x87::run::StoreF32D(rcw, d15);\n    lift::Wr<uint32_t>(B, m0, uint32_t(r.bits));",
        "x17 = x15;", "d17 = d15;", "lift::WrF80(B, m0, x87::run::ToF80(x15));",
        "lift::WrF80(B, m0, x87::run::ToF80(x87::run::FromD(d15)));",
        "const auto r = x87::run::StoreF32Fast(rcw, x15);\n    lift::Wr<uint32_t>(B, m0, uint32_t(r.bits));"},
       {}},
      {"status word to memory and a loaded m80", {0xDB, 0x6B, 0x08, 0xDD, 0x7B, 0x10, 0xD8, 0xC0},
       {"x15 = x87::run::ToS(lift::RdF80(B, m0));",
        "if (!x87::run::ToD(x87::run::ToV(lift::RdF80(B, m0)), &d15)) [[unlikely]]",
        "lift::Wr<uint16_t>(B, m0, x87::run::StatusWordOf(((c.fpu.sw | rfl) & ~0x200u) | (rc1 ? 0x200u : 0u), (rtop + 7u) & 7u, rcw));"},
       {}},
      // Each path starts knowing nothing of the XMM registers: the one
      // written before it ran the same add.
      {"SSE arithmetic inside", {0xD9, 0xE8, 0xF2, 0x0F, 0x58, 0xC1, 0xD8, 0xC0}, {"ArithKnown<0>"},
       {"ArithKnown<1>"}},
      // Each path has its own copy of the loop's label; C1 and the condition
      // codes start from the status word. The add's C1 is overwritten on
      // both ways on from the branch: the next round's add, the store. The
      // double path's bails resume in a second copy of the 80-bit path, so
      // that the first one's loop has no way in but its top.
      {"a loop", {0xD9, 0xEE, 0xD8, 0x43, 0x08, 0xFF, 0xC9, 0x75, 0xF9, 0xDD, 0x5B, 0x10},
       {"uint32_t rfl = c.fpu.sw & 0x20u, rcc = c.fpu.sw & 0x4500u; bool rc1 = (c.fpu.sw & 0x200u) != 0;",
        "XD_00401002:;\n  { // 00401002 fadd [ebx+0x08]", "if (!F.zf) goto XD_00401002;",
        "XL_00401002:;\n  { // 00401002 fadd [ebx+0x08]", "if (!F.zf) goto XL_00401002;",
        "XM_00401002:;\n  XR_00401002:;\n  { // 00401002 fadd [ebx+0x08]", "if (!F.zf) goto XM_00401002;",
        "L_00401002:;\n  { // 00401002 fadd [ebx+0x08]", "if (!F.zf) goto L_00401002;",
        "ArithF32Fast(rcw, x87::Op::Add, x15, lift::Rd<uint32_t>(B, m0), (rfl & 0x20u) == 0);",
        "SetSwEmptyTop(c.fpu, ((((c.fpu.sw | rfl) & ~0x200u) | (rc1 ? 0x200u : 0u)) & ~0x4500u) | rcc, "},
       {"XL_00401002:;\n  XR_"}},
      // The same loop reading the status word at its head: the add's C1 is
      // live across the branch back.
      {"a loop reading C1 at its head", {0xD9, 0xEE, 0xDF, 0xE0, 0xD8, 0x43, 0x08, 0xFF, 0xC9, 0x75, 0xF7, 0xDD, 0x5B, 0x10},
       {"ArithF32Fast(rcw, x87::Op::Add, x15, lift::Rd<uint32_t>(B, m0));",
        "ArithD(x87::Op::Add, d15, v, &d15, &rfl, &rc1)"},
       {"(rfl & 0x20u) == 0"}},
  };
  // In the pieces 0x20 is the inexact flag of the status word, 0x200 is C1, and 0x4500 is C0, C2
  // and C3. A run holds them apart in rfl, rc1 and rcc and merges them where the status word is
  // read and at the write-back. The merge has only the parts that the run can change: fnstsw alone
  // uses c.fpu.sw | rfl, and rcc comes in with a compare or a loop.
  for (const Row& r : rows) {
    // RunBlock expects a run at the first instruction, so a row cannot open with one that starts
    // none, such as fcmov or fsin.
    const std::string block = RunBlock(r.bytes);
    // One occurrence anywhere in the block is enough, so a text that several paths share does not
    // show which of them wrote it. Rows tell the paths apart by names such as ArithD and
    // ArithFast, or by the label before the instruction. The whole block is printed on a failure,
    // since the missing piece alone would not show what was written in its place.
    for (const char* p : r.pieces) EXPECT_TRUE(Has(block, p)) << r.what << ": missing " << p << "\n" << block;
    for (const char* p : r.absent) EXPECT_FALSE(Has(block, p)) << r.what << ": has " << p << "\n" << block;
  }
}

}  // namespace
}  // namespace lifter
