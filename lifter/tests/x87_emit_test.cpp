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
  std::string out;
  for (size_t i = 0; i < s.size();) {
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
  for (const char* l : lines) s += std::string("    ") + l + "\n";
  return Qualify(s);
}

class X87Text : public ::testing::Test {
 protected:
  // Lays the bytes at the start of .text, followed by ret, and builds the
  // function there.
  const Function& Build(const std::vector<int>& bytes) {
    fx.at = test::kText;
    for (int b : bytes) fx.Emit({b});
    fx.Ret();
    fx.p->functions = {test::kText};
    fn = Function{};
    BuildFunction(*fx.p, dec, test::kText, fn);
    return fn;
  }

  // What Emit writes for the first instruction of the bytes.
  std::string One(const std::vector<int>& bytes) {
    Build(bytes);
    std::string out;
    std::set<u32> refs;
    InsnEmitter(*fx.p, fn, fn.insns.begin()->second, &out, &refs, &stats).Emit();
    return out;
  }

  // The runs of the bytes, with the function's labels.
  std::map<u32, u32> Runs(const std::vector<int>& bytes, std::set<u32> extra_labels = {}) {
    Build(bytes);
    std::set<u32> labels = fn.labels;
    labels.insert(extra_labels.begin(), extra_labels.end());
    return FindX87RunsOf(*fx.p, fn, labels);
  }

  // The block of the run that starts at the first instruction.
  std::string RunBlock(const std::vector<int>& bytes) {
    const auto runs = Runs(bytes);
    EXPECT_EQ(runs.count(test::kText), 1u);
    std::string out;
    std::set<u32> refs;
    if (!runs.empty())
      EmitX87RunOf(*fx.p, dec, fn, runs.begin()->first, runs.begin()->second, out, refs, stats);
    return out;
  }

  test::Fixture fx;
  Decoder dec;
  Function fn;
  EmitStats stats;
};

// Memory operands below are [ebx+8] (m0).
constexpr const char* kM0 = "const uint32_t m0 = uint32_t(ebx + 0x8u);";

struct Form {
  std::vector<int> bytes;
  std::vector<const char*> lines;  // after the m0 line when the form has one
};

TEST_F(X87Text, EveryFormOnTheState) {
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
      {{0xDA, 0xC1}, {"if (F.cf) x87::CopySt(c.fpu, 1);"}},
      {{0xDA, 0xD2}, {"if ((F.cf || F.zf)) x87::CopySt(c.fpu, 2);"}},
      {{0xDA, 0xC9}, {"if (F.zf) x87::CopySt(c.fpu, 1);"}},
      {{0xDA, 0xD9}, {"if (F.pf) x87::CopySt(c.fpu, 1);"}},
      {{0xDB, 0xC1}, {"if (!F.cf) x87::CopySt(c.fpu, 1);"}},
      {{0xDB, 0xD1}, {"if (!(F.cf || F.zf)) x87::CopySt(c.fpu, 1);"}},
      {{0xDB, 0xC9}, {"if (!F.zf) x87::CopySt(c.fpu, 1);"}},
      {{0xDB, 0xD9}, {"if (!F.pf) x87::CopySt(c.fpu, 1);"}},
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
    for (const char* l : f.lines) want += Body({l});
    std::string bytes;
    for (int b : f.bytes) bytes += Fmt("%02X ", b);
    EXPECT_EQ(One(f.bytes), want) << bytes;
  }
  EXPECT_TRUE(stats.unimplemented.empty());
}

TEST_F(X87Text, FormsWithoutTextAreCountedUnimplementedSites) {
  struct Row {
    std::vector<int> bytes;
    const char* mnemonic;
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
    want += Fmt("    LIFT_SPILL; ::talvo::Unimplemented(c, 0x401000u, \"%s\");\n", r.mnemonic);
    EXPECT_EQ(One(r.bytes), want) << r.mnemonic;
  }
  EXPECT_EQ(stats.unimplemented["fnstenv"], 1u);
  EXPECT_EQ(stats.unimplemented["fld"], 1u);
  EXPECT_EQ(stats.UnimplementedSites(), 9u);
}

}  // namespace
}  // namespace lifter
