// The text of control transfers that leave a snippet (tail calls, table
// jumps, calls of functions that never return, targets outside the lifted
// code): the native oracle cannot see these, so their exact lines are
// checked on hand-placed bytes decoded by the real decoder.
#include <gtest/gtest.h>

#include "lifter/emitter.h"
#include "lifter/insn_emitter.h"
#include "lifter/tests/fixture.h"

namespace lifter {
namespace {

using test::Fixture;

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

TEST(ControlEmitTest, CallsOfEveryKind) {
  Fixture fx;
  const u32 f = fx.at;
  const u32 c_ok = fx.Call(0);      // patched below: a lifted callee
  const u32 c_dead = fx.Call(0);    // a no-return callee
  fx.Ret();
  const u32 callee = fx.Ret();
  const u32 dead = fx.Emit({0xF4});  // hlt
  const u32 g = fx.Call(0x00300000);  // outside every executable span
  fx.Ret();
  const u32 h = fx.Emit({0xE8, 0, 0, 0, 0, 0x58});  // call $+5; pop eax
  fx.Ret();
  const u32 ind = fx.Emit({0xFF, 0x54, 0x24, 0x04});  // call [esp+4]
  fx.Ret();
  fx.p->memory.write<u32>(c_ok + 1, callee - (c_ok + 5));
  fx.p->memory.write<u32>(c_dead + 1, dead - (c_dead + 5));
  fx.Finish();
  fx.p->functions = {f, callee, dead, g, h, ind};
  fx.p->noreturn = {dead};

  Emitted a = EmitAt(*fx.p, f);
  EXPECT_TRUE(Has(a.text, Fmt("    esp -= 4; ::talvo::lift::Wr<uint32_t>(B, esp, 0x%Xu);\n"
                              "    LIFT_SPILL; f_%08X(c); LIFT_RELOAD;\n  }\n",
                              c_ok + 5, callee)))
      << a.text;
  EXPECT_TRUE(Has(a.text, Fmt("    LIFT_SPILL; f_%08X(c); LIFT_RELOAD;\n    ::talvo::Unreachable(c, 0x%Xu);\n  }\n",
                              dead, c_dead)))
      << a.text;
  EXPECT_EQ(a.referenced, (std::set<u32>{callee, dead}));

  Emitted b = EmitAt(*fx.p, g);
  EXPECT_TRUE(Has(b.text, Fmt("    esp -= 4; ::talvo::lift::Wr<uint32_t>(B, esp, 0x%Xu);\n"
                              "    LIFT_SPILL; ::talvo::BadJump(c, 0x%Xu, 0x300000u);\n  }\n",
                              g + 5, g)))
      << b.text;
  EXPECT_TRUE(b.referenced.empty());

  // call $+5 only pushes its own return address; pop eax follows.
  Emitted c = EmitAt(*fx.p, h);
  EXPECT_TRUE(Has(c.text, Fmt("    esp -= 4; ::talvo::lift::Wr<uint32_t>(B, esp, 0x%Xu);\n  }\n  { // %08X pop eax",
                              h + 5, h + 5)))
      << c.text;

  // The target is read before the push moves esp.
  Emitted d = EmitAt(*fx.p, ind);
  EXPECT_TRUE(Has(d.text, Fmt("    const uint32_t m0 = uint32_t(esp + 0x4u);\n"
                              "    const uint32_t t = uint32_t(::talvo::lift::Rd<uint32_t>(B, m0));\n"
                              "    esp -= 4; ::talvo::lift::Wr<uint32_t>(B, esp, 0x%Xu);\n"
                              "    LIFT_SPILL; ::talvo::Dispatch(c, t, 0x%Xu); LIFT_RELOAD;\n",
                              ind + 4, ind)))
      << d.text;
}

TEST(ControlEmitTest, TableJumpsAndBranchTargets) {
  Fixture fx;
  const u32 f = fx.at;
  const u32 jt = fx.JmpTable(test::kRdata);  // jmp [ecx*4 + table]
  const u32 inside = fx.Ret();
  const u32 other = fx.Ret();
  const u32 weak = fx.Ret();
  const u32 jz = fx.Jz(other);  // conditional branch to another entry
  fx.Ret();
  const u32 to_weak = fx.Jmp(weak);
  const u32 to_outside = fx.Jmp(0x00300000);
  const u32 computed = fx.Emit({0xFF, 0xE0});  // jmp eax
  fx.Finish();
  fx.p->functions = {f, other, weak, jz, to_weak, to_outside, computed};
  fx.p->weak = {weak};
  fx.p->jumptables[jt] = {inside, other};

  Emitted a = EmitAt(*fx.p, f);
  EXPECT_TRUE(Has(a.text, Fmt("    const uint32_t t = uint32_t(::talvo::lift::Rd<uint32_t>(B, m0));\n"
                              "    switch (t) {\n"
                              "      case 0x%Xu: goto L_%08X;\n"
                              "      case 0x%Xu: { LIFT_SPILL; LIFT_MUSTTAIL return f_%08X(c); }\n"
                              "      default: LIFT_SPILL; ::talvo::BadJump(c, 0x%Xu, t);\n"
                              "    }\n",
                              inside, inside, other, other, jt)))
      << a.text;

  Emitted b = EmitAt(*fx.p, jz);
  EXPECT_TRUE(Has(b.text, Fmt("    if (F.zf) { LIFT_SPILL; LIFT_MUSTTAIL return f_%08X(c); }\n", other))) << b.text;
  EXPECT_EQ(b.referenced, std::set<u32>{other});

  // An entry found only through pointers does not split: the jump stays a
  // goto inside the function; a target outside the lifted code is BadJump.
  Emitted c = EmitAt(*fx.p, to_weak);
  EXPECT_TRUE(Has(c.text, Fmt("    goto L_%08X;\n", weak))) << c.text;
  Emitted e = EmitAt(*fx.p, to_outside);
  EXPECT_TRUE(Has(e.text, Fmt("    { LIFT_SPILL; ::talvo::BadJump(c, 0x%Xu, 0x300000u); }\n", to_outside))) << e.text;

  Emitted d = EmitAt(*fx.p, computed);
  EXPECT_TRUE(Has(d.text, Fmt("    const uint32_t t = eax;\n    LIFT_SPILL; ::talvo::Dispatch(c, t, 0x%Xu); return;\n",
                              computed)))
      << d.text;
}

TEST(ControlEmitTest, TailCallsInsideATryBlockAreNotMusttail) {
  Fixture fx;
  const u32 other = fx.Ret();
  const u32 f = fx.Emit({0x64, 0x89, 0x25, 0, 0, 0, 0});  // mov fs:[0], esp: a try block
  fx.Jz(other);
  fx.Jmp(other);
  fx.Finish();
  fx.p->functions = {other, f};
  Emitted a = EmitAt(*fx.p, f);
  EXPECT_TRUE(Has(a.text, "try {")) << a.text;
  // Through Unseen, so that the call stays in the function's table of call
  // sites (see LIFT_NOINLINE).
  EXPECT_TRUE(Has(a.text, Fmt("    if (F.zf) { LIFT_SPILL; return ::talvo::lift::Unseen(f_%08X)(c); }\n", other)))
      << a.text;
  EXPECT_TRUE(Has(a.text, Fmt("    { LIFT_SPILL; return ::talvo::lift::Unseen(f_%08X)(c); }\n", other))) << a.text;
  EXPECT_FALSE(Has(a.text, "MUSTTAIL")) << a.text;
}

// A branch back within the function closes a loop: it passes a safe point
// first, where another thread can suspend or end a thread spinning there
// (runtime/contract/safe_point.h). A branch forward passes none.
TEST(ControlEmitTest, BranchesBackPassASafePoint) {
  Fixture fx;
  const u32 f = fx.at;
  const u32 head = fx.Nop();
  const u32 forward = fx.Jz(0);  // patched below: to the table jump
  fx.Jz(head);
  fx.Emit({0xE2, int(head) - int(fx.at + 2)});  // loop head
  const u32 self = fx.Emit({0xEB, 0xFE});        // jmp $
  const u32 table = fx.JmpTable(test::kRdata);   // jmp [ecx*4 + table]
  const u32 out = fx.Ret();
  fx.p->memory.write<u32>(forward + 2, table - (forward + 6));
  fx.Finish();
  fx.p->functions = {f};
  fx.p->jumptables[table] = {out, head};

  Emitted a = EmitAt(*fx.p, f);
  const std::string pieces[] = {
      Fmt("{ // %08X jz 0x%08X\n    if (F.zf) goto L_%08X;\n", forward, table, table),
      Fmt("    LIFT_SAFE_POINT;\n    if (F.zf) goto L_%08X;\n", head),
      Fmt("    LIFT_SAFE_POINT;\n    ecx -= 1; if (ecx != 0) goto L_%08X;\n", head),
      Fmt("    LIFT_SAFE_POINT;\n    goto L_%08X;\n", self),
      "    LIFT_SAFE_POINT;\n    switch (t) {\n",
  };
  for (const std::string& piece : pieces) EXPECT_TRUE(Has(a.text, piece)) << piece << a.text;
  size_t polls = 0;
  for (size_t at = a.text.find("LIFT_SAFE_POINT"); at != std::string::npos; at = a.text.find("LIFT_SAFE_POINT", at + 1))
    ++polls;
  EXPECT_EQ(polls, 4u) << a.text;
}

}  // namespace
}  // namespace lifter
