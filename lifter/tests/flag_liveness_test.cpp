// Which arithmetic flags must survive a function's return: small programs
// placed by hand, each with a reader of the flags somewhere after a return
// (or none), and the flags the analysis must keep for one function.
#include <gtest/gtest.h>

#include <functional>

#include "lifter/emitter.h"
#include "lifter/flag_liveness.h"
#include "lifter/tests/fixture.h"

namespace lifter {
namespace {

using test::Fixture;

// jc to the next instruction: reads CF whichever way it goes.
u32 JcNext(Fixture& fx) { return fx.Emit({0x0F, 0x82, 0, 0, 0, 0}); }
u32 Stc(Fixture& fx) { return fx.Emit({0xF9}); }
u32 XorEax(Fixture& fx) { return fx.Emit({0x31, 0xC0}); }  // writes all six flags

// main: mov eax, g; call eax; jc; call f; xor eax, eax; ret
// g: stc; ret   f: stc; ret   (the module has relocations)
std::set<u32> PlaceAddressTaken(Fixture& fx, u32& watched, bool watch_g) {
  const u32 main = fx.at;
  fx.Emit({0xB8});  // mov eax, g
  const u32 g_site = fx.Abs32(0);
  fx.Emit({0xFF, 0xD0});  // call eax
  JcNext(fx);
  const u32 call = fx.Call(0);
  XorEax(fx);
  fx.Ret();
  const u32 g = fx.at;
  Stc(fx);
  fx.Ret();
  const u32 f = fx.at;
  Stc(fx);
  fx.Ret();
  fx.Dword(g_site, g);
  fx.p->memory.write<u32>(call + 1, f - (call + 5));
  watched = watch_g ? g : f;
  return {main, g, f};
}

struct Case {
  const char* name;
  // Places the code; returns the entries and sets `watched` to the function
  // whose live-at-return is checked.
  std::function<std::set<u32>(Fixture&, u32& watched)> place;
  u8 expected;
};

const Case kCases[] = {
    {"CallerBranchesOnCarryAfterTheCall",
     [](Fixture& fx, u32& f) {
       const u32 main = fx.at;
       const u32 call = fx.Call(0);
       JcNext(fx);
       fx.Ret();
       f = fx.at;
       Stc(fx);
       fx.Ret();
       fx.p->memory.write<u32>(call + 1, f - (call + 5));
       return std::set<u32>{main, f};
     },
     kFlagCF},
    {"NothingReadsAfterTheCall",
     [](Fixture& fx, u32& f) {
       const u32 main = fx.at;
       const u32 call = fx.Call(0);
       XorEax(fx);
       JcNext(fx);
       fx.Ret();
       f = fx.at;
       Stc(fx);
       fx.Ret();
       fx.p->memory.write<u32>(call + 1, f - (call + 5));
       return std::set<u32>{main, f};
     },
     0},
    // main: call g; jc   g: jmp f   f: stc; ret
    {"ReaderBehindATailJump",
     [](Fixture& fx, u32& f) {
       const u32 main = fx.at;
       const u32 call = fx.Call(0);
       JcNext(fx);
       fx.Ret();
       const u32 g = fx.at;
       const u32 jmp = fx.Jmp(0);
       f = fx.at;
       Stc(fx);
       fx.Ret();
       fx.p->memory.write<u32>(call + 1, g - (call + 5));
       fx.p->memory.write<u32>(jmp + 1, f - (jmp + 5));
       return std::set<u32>{main, g, f};
     },
     kFlagCF},
    // main: call f; call h; ret   h reads CF at its entry.
    {"NextCalleeReadsAtItsEntry",
     [](Fixture& fx, u32& f) {
       const u32 main = fx.at;
       const u32 call_f = fx.Call(0);
       const u32 call_h = fx.Call(0);
       fx.Ret();
       const u32 h = fx.at;
       JcNext(fx);
       fx.Ret();
       f = fx.at;
       Stc(fx);
       fx.Ret();
       fx.p->memory.write<u32>(call_f + 1, f - (call_f + 5));
       fx.p->memory.write<u32>(call_h + 1, h - (call_h + 5));
       return std::set<u32>{main, h, f};
     },
     kFlagCF},
    // main: call a; setz al   a: call b; ret   b: jecxz out; call a; out: ret
    // b returns only into a, a into b or main: the reader is reached
    // around the cycle.
    {"MutualRecursion",
     [](Fixture& fx, u32& b) {
       const u32 main = fx.at;
       const u32 call_a = fx.Call(0);
       fx.Emit({0x0F, 0x94, 0xC0});  // setz al
       fx.Ret();
       const u32 a = fx.at;
       const u32 call_b = fx.Call(0);
       fx.Ret();
       b = fx.at;
       fx.Emit({0xE3, 0x05});  // jecxz over the call
       const u32 call_a2 = fx.Call(0);
       fx.Ret();
       fx.p->memory.write<u32>(call_a + 1, a - (call_a + 5));
       fx.p->memory.write<u32>(call_b + 1, b - (call_b + 5));
       fx.p->memory.write<u32>(call_a2 + 1, a - (call_a2 + 5));
       return std::set<u32>{main, a, b};
     },
     kFlagZF},
    // main: call eax; jo   f is called directly only where nothing reads,
    // but it may be the target of the indirect call.
    {"IndirectCallSiteReads",
     [](Fixture& fx, u32& f) {
       const u32 main = fx.at;
       fx.Emit({0xFF, 0xD0});              // call eax
       fx.Emit({0x0F, 0x80, 0, 0, 0, 0});  // jo
       fx.Ret();
       const u32 other = fx.at;
       const u32 call = fx.Call(0);
       XorEax(fx);
       fx.Ret();
       f = fx.at;
       Stc(fx);
       fx.Ret();
       fx.p->memory.write<u32>(call + 1, f - (call + 5));
       return std::set<u32>{main, other, f};
     },
     kFlagOF},
    // main: call thunk; jc   thunk: jmp [slot], the slot holding f: f
    // returns into main's continuation.
    {"IndirectJumpReturnsInItsPlace",
     [](Fixture& fx, u32& f) {
       const u32 main = fx.at;
       const u32 call = fx.Call(0);
       JcNext(fx);
       fx.Ret();
       const u32 thunk = fx.at;
       fx.Emit({0xFF, 0x25});
       fx.Abs32(test::kData);
       f = fx.at;
       Stc(fx);
       fx.Ret();
       fx.p->memory.write<u32>(call + 1, thunk - (call + 5));
       fx.Dword(test::kData, f);
       return std::set<u32>{main, thunk, f};
     },
     kFlagCF},
    // In a module with relocations, a function whose address nothing holds
    // is no target of the indirect call: g is, f is not.
    {"AddressTakenFunctionIsATarget", [](Fixture& fx, u32& w) { return PlaceAddressTaken(fx, w, true); }, kFlagCF},
    {"OtherFunctionIsNoTarget", [](Fixture& fx, u32& w) { return PlaceAddressTaken(fx, w, false); }, 0},
    // A shift by cl may shift by 0 and write nothing.
    {"ShiftByClIsNoWrite",
     [](Fixture& fx, u32& f) {
       const u32 main = fx.at;
       const u32 call = fx.Call(0);
       fx.Emit({0xD3, 0xE0});  // shl eax, cl
       JcNext(fx);
       fx.Ret();
       f = fx.at;
       fx.Ret();
       fx.p->memory.write<u32>(call + 1, f - (call + 5));
       return std::set<u32>{main, f};
     },
     kFlagCF},
    {"ShiftByMaskedZeroIsNoWrite",
     [](Fixture& fx, u32& f) {
       const u32 main = fx.at;
       const u32 call = fx.Call(0);
       fx.Emit({0xC1, 0xE0, 0x20});  // shl eax, 32: the count is masked to 0
       JcNext(fx);
       fx.Ret();
       f = fx.at;
       fx.Ret();
       fx.p->memory.write<u32>(call + 1, f - (call + 5));
       return std::set<u32>{main, f};
     },
     kFlagCF},
    {"ShiftByOneWrites",
     [](Fixture& fx, u32& f) {
       const u32 main = fx.at;
       const u32 call = fx.Call(0);
       fx.Emit({0xD1, 0xE0});  // shl eax, 1
       JcNext(fx);
       fx.Ret();
       f = fx.at;
       fx.Ret();
       fx.p->memory.write<u32>(call + 1, f - (call + 5));
       return std::set<u32>{main, f};
     },
     0},
    // rep cmpsb with ecx = 0 compares nothing (the prefix's own test of
    // ZF counts as a read).
    {"RepCmpsbIsNoWrite",
     [](Fixture& fx, u32& f) {
       const u32 main = fx.at;
       const u32 call = fx.Call(0);
       fx.Emit({0xF3, 0xA6});  // rep cmpsb
       JcNext(fx);
       fx.Ret();
       f = fx.at;
       fx.Ret();
       fx.p->memory.write<u32>(call + 1, f - (call + 5));
       return std::set<u32>{main, f};
     },
     kFlagCF | kFlagZF},
    {"PushfdReadsAll",
     [](Fixture& fx, u32& f) {
       const u32 main = fx.at;
       const u32 call = fx.Call(0);
       fx.Emit({0x9C, 0x58});  // pushfd; pop eax
       fx.Ret();
       f = fx.at;
       fx.Ret();
       fx.p->memory.write<u32>(call + 1, f - (call + 5));
       return std::set<u32>{main, f};
     },
     kAllFlags},
    // inc writes every flag but CF.
    {"IncLeavesCarry",
     [](Fixture& fx, u32& f) {
       const u32 main = fx.at;
       const u32 call = fx.Call(0);
       fx.Emit({0x40});                    // inc eax
       fx.Emit({0x0F, 0x86, 0, 0, 0, 0});  // jbe: CF or ZF
       fx.Ret();
       f = fx.at;
       fx.Ret();
       fx.p->memory.write<u32>(call + 1, f - (call + 5));
       return std::set<u32>{main, f};
     },
     kFlagCF},
};

void PrintTo(const Case& c, std::ostream* os) { *os << c.name; }

class FlagLivenessTest : public testing::TestWithParam<Case> {};

TEST_P(FlagLivenessTest, KeepsWhatIsRead) {
  Fixture fx;
  u32 watched = 0;
  const std::set<u32> entries = GetParam().place(fx, watched);
  fx.Finish();
  fx.p->functions = entries;
  Decoder decoder;
  const std::map<u32, u8> live = ReturnFlagLiveness(*fx.p, decoder);
  ASSERT_EQ(live.size(), entries.size());
  EXPECT_EQ(int(live.at(watched)), int(GetParam().expected));
}

INSTANTIATE_TEST_SUITE_P(Cases, FlagLivenessTest, testing::ValuesIn(kCases),
                         [](const testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

// The ret of a function whose flags nobody reads takes them from the Ctx;
// one whose caller reads them packs its own.
TEST(FlagLivenessEmitTest, RetSpillFollowsTheFinding) {
  Fixture fx;
  const u32 main = fx.at;
  const u32 call_f = fx.Call(0);
  JcNext(fx);
  const u32 call_g = fx.Call(0);
  XorEax(fx);
  fx.Ret();
  const u32 f = fx.at;
  Stc(fx);
  fx.Ret();
  const u32 g = fx.at;
  Stc(fx);
  fx.Emit({0xC2, 0x08, 0x00});  // ret 8
  fx.p->memory.write<u32>(call_f + 1, f - (call_f + 5));
  fx.p->memory.write<u32>(call_g + 1, g - (call_g + 5));
  fx.Finish();
  fx.p->functions = {main, f, g};
  Decoder decoder;
  FindDeadReturnFlags(*fx.p, decoder);
  EXPECT_EQ(fx.p->flags_dead_at_return, (std::set<u32>{main, g}));

  auto text = [&](u32 entry) {
    Function fn;
    BuildFunction(*fx.p, decoder, entry, fn);
    std::string out;
    std::set<u32> referenced;
    EmitStats stats;
    Emitter(*fx.p, decoder).EmitFunction(fn, out, referenced, stats);
    return out;
  };
  const std::string tf = text(f), tg = text(g);
  EXPECT_NE(tf.find("esp += 4u; LIFT_SPILL; return;"), std::string::npos) << tf;
  EXPECT_EQ(tf.find("LIFT_RET_FLAGS_UNREAD"), std::string::npos) << tf;
  EXPECT_NE(tg.find("esp += 12u; LIFT_RET_FLAGS_UNREAD; LIFT_SPILL; return;"), std::string::npos) << tg;
}

}  // namespace
}  // namespace lifter
