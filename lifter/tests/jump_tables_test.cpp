#include "lifter/jump_tables.h"

#include <gtest/gtest.h>

#include "lifter/tests/fixture.h"

namespace lifter {
namespace {

using test::Fixture;
using test::kRdata;
using test::kText;

// The function built from `entry` and the recovery result at `jmp`.
struct Result {
  bool found = false;
  std::vector<u32> targets;
};
Result Recover(Fixture& f, u32 entry, u32 jmp) {
  f.Finish();
  Decoder d;
  Function fn;
  BuildFunction(*f.p, d, entry, fn);
  Result r;
  auto it = fn.insns.find(jmp);
  EXPECT_TRUE(it != fn.insns.end());
  if (it != fn.insns.end()) r.found = RecoverJumpTable(*f.p, fn, it->second, r.targets);
  return r;
}

// Eight case bodies (ret each) and their addresses.
std::vector<u32> Cases(Fixture& f, int n) {
  std::vector<u32> out;
  for (int i = 0; i < n; ++i) out.push_back(f.Ret());
  return out;
}

TEST(LifterJumpTableTest, BoundedTableInText) {
  Fixture f;
  u32 entry = f.CmpEcx(7);
  u32 deflt = kText + 0x800;
  f.Ja(deflt);
  u32 jmp = f.JmpTable(kText + 0x400);
  std::vector<u32> cases = Cases(f, 8);
  for (int i = 0; i < 8; ++i) f.Dword(kText + 0x400 + 4 * i, cases[i], /*relocated=*/false);
  f.at = deflt;
  f.Ret();
  Result r = Recover(f, entry, jmp);
  ASSERT_TRUE(r.found);
  EXPECT_EQ(r.targets, cases);
}

TEST(LifterJumpTableTest, BoundMustBeACompareBelow4096) {
  struct Case {
    std::initializer_list<int> cmp;
    bool found;
  } cases[] = {
      {{0x83, 0xF9, 0x02}, true},                    // cmp ecx, 2
      {{0x81, 0xF9, 0x00, 0x10, 0x00, 0x00}, false},  // cmp ecx, 0x1000
      {{0x83, 0xF9, 0xFF}, false},                    // cmp ecx, -1
      {{0x83, 0xF8, 0x02}, false},                    // cmp eax, 2: another register
      {{0x85, 0xC9}, false},                          // test ecx, ecx: flags, but no cmp
  };
  for (const Case& c : cases) {
    Fixture f;
    u32 entry = f.Emit(c.cmp);
    f.Ja(kText + 0x800);
    u32 jmp = f.JmpTable(kText + 0x400);
    std::vector<u32> bodies = Cases(f, 3);
    for (int i = 0; i < 3; ++i) f.Dword(kText + 0x400 + 4 * i, bodies[i], false);
    Result r = Recover(f, entry, jmp);
    EXPECT_EQ(r.found, c.found);
    if (c.found) EXPECT_EQ(r.targets, bodies);
  }
}

TEST(LifterJumpTableTest, ByteIndexTable) {
  for (bool bytes_in_text : {true, false}) {
    Fixture f;
    u32 bytes = bytes_in_text ? kText + 0x300 : kRdata + 0x300;
    u32 entry = f.CmpEcx(20);
    f.Ja(kText + 0x800);
    f.Emit({0x0F, 0xB6, 0x81});  // movzx eax, byte [ecx + bytes]
    f.Abs32(bytes);
    u32 jmp = f.JmpTable(kText + 0x400, 0x85);  // jmp [eax*4 + table]
    std::vector<u32> bodies = Cases(f, 7);
    // 21 case bytes, largest 5: six entries of the main table are read; the
    // seventh dword is not a target.
    for (int i = 0; i < 21; ++i) f.p->memory.write<u8>(bytes + i, static_cast<u8>(i % 6));
    for (int i = 0; i < 7; ++i) f.Dword(kText + 0x400 + 4 * i, bodies[i], false);
    Result r = Recover(f, entry, jmp);
    EXPECT_EQ(r.found, bytes_in_text);
    if (bytes_in_text) EXPECT_EQ(r.targets, std::vector<u32>(bodies.begin(), bodies.begin() + 6));
  }
}

TEST(LifterJumpTableTest, InstructionsBetweenCompareAndJump) {
  struct Case {
    const char* what;
    bool before_ja;                 // placed between ja and jmp, else between cmp and ja
    std::initializer_list<int> insn;
    bool found;
  } cases[] = {
      {"dec ecx after ja", true, {0x49}, false},
      {"dec ecx before ja", false, {0x49}, false},
      {"mov edx, 1 after ja", true, {0xBA, 1, 0, 0, 0}, true},
      {"mov edx, 1 before ja", false, {0xBA, 1, 0, 0, 0}, true},
      {"mov cl, 1 after ja", true, {0xB1, 1}, false},
      {"add edx, 1 before ja", false, {0x83, 0xC2, 0x01}, false},  // the first flag writer must be the cmp
  };
  for (const Case& c : cases) {
    Fixture f;
    u32 entry = f.CmpEcx(1);
    if (!c.before_ja) f.Emit(c.insn);
    f.Ja(kText + 0x800);
    if (c.before_ja) f.Emit(c.insn);
    u32 jmp = f.JmpTable(kText + 0x400);
    std::vector<u32> bodies = Cases(f, 2);
    for (int i = 0; i < 2; ++i) f.Dword(kText + 0x400 + 4 * i, bodies[i], false);
    EXPECT_EQ(Recover(f, entry, jmp).found, c.found) << c.what;
  }
}

TEST(LifterJumpTableTest, TableLoadAtMostEightInstructionsBack) {
  for (int nops : {0, 7, 8}) {
    Fixture f;
    u32 entry = f.CmpEcx(2);
    f.Ja(kText + 0x800);
    f.Emit({0x8B, 0x04, 0x8D});  // mov eax, [ecx*4 + table]
    f.Abs32(kText + 0x400);
    for (int i = 0; i < nops; ++i) f.Nop();
    u32 jmp = f.Emit({0xFF, 0xE0});  // jmp eax
    std::vector<u32> bodies = Cases(f, 3);
    for (int i = 0; i < 3; ++i) f.Dword(kText + 0x400 + 4 * i, bodies[i], false);
    Result r = Recover(f, entry, jmp);
    EXPECT_EQ(r.found, nops < 8) << nops << " instructions between load and jump";
    if (r.found) EXPECT_EQ(r.targets, bodies);
  }
}

TEST(LifterJumpTableTest, TableOutsideTextNeedsEveryEntryRelocated) {
  for (bool all_relocated : {true, false}) {
    Fixture f;
    u32 entry = f.CmpEcx(3);
    f.Ja(kText + 0x800);
    u32 jmp = f.JmpTable(kRdata);
    std::vector<u32> bodies = Cases(f, 4);
    for (int i = 0; i < 4; ++i) f.Dword(kRdata + 4 * i, bodies[i], all_relocated || i != 2);
    f.Finish();
    Decoder d;
    Function fn;
    BuildFunction(*f.p, d, entry, fn);
    std::vector<u32> targets;
    const Insn& insn = fn.insns.at(jmp);
    EXPECT_EQ(RecoverBoundedTable(*f.p, fn, insn, insn.operands[0], targets), all_relocated);
    if (all_relocated) EXPECT_EQ(targets, bodies);
  }
}

// jmp [ecx*4 + T] with no bound: the run of relocated dwords at T.
TEST(LifterJumpTableTest, RelocatedTableRunEnds) {
  enum Stop { kUnrelocated, kBelowEntry, kNotBelowTable, kOutsideText, kNamedByCode };
  for (Stop stop : {kUnrelocated, kBelowEntry, kNotBelowTable, kOutsideText, kNamedByCode}) {
    Fixture f;
    u32 before = f.Ret();  // code below the function's entry
    u32 entry = f.Emit({0x8B, 0x4C, 0x24, 0x04});  // mov ecx, [esp+4]
    const u32 table = kText + 0x400;
    u32 jmp = f.JmpTable(table);
    std::vector<u32> bodies = Cases(f, 3);
    for (int i = 0; i < 3; ++i) f.Dword(table + 4 * i, bodies[i]);
    const u32 next = table + 12;
    switch (stop) {
      case kUnrelocated: f.Dword(next, bodies[0] + 1, false); break;
      case kBelowEntry: f.Dword(next, before); break;
      case kNotBelowTable: f.Dword(next, table + 0x100); break;
      case kOutsideText: f.Dword(next, kRdata); break;
      case kNamedByCode: {
        // Another function's table starts here: its jump names it.
        f.Dword(next, bodies[1] + 1);
        f.at = kText + 0x600;
        f.JmpTable(next);
        break;
      }
    }
    f.Dword(next + 4, bodies[0] + 2);  // never reached
    Result r = Recover(f, entry, jmp);
    ASSERT_TRUE(r.found) << stop;
    EXPECT_EQ(r.targets, bodies) << stop;
  }
}

// The switch sits below the entry of the function that jumps into it.
TEST(LifterJumpTableTest, RelocatedTableBelowTheEntryThatReachesIt) {
  Fixture f;
  u32 shared = f.Emit({0x8B, 0x4C, 0x24, 0x04});  // mov ecx, [esp+4]
  u32 jmp = f.JmpTable(kRdata);
  std::vector<u32> bodies = Cases(f, 3);
  u32 entry = f.Jmp(shared);
  for (int i = 0; i < 3; ++i) f.Dword(kRdata + 4 * i, bodies[i]);
  Result r = Recover(f, entry, jmp);
  ASSERT_TRUE(r.found);
  EXPECT_EQ(r.targets, bodies);
}

TEST(LifterJumpTableTest, TargetsThatAreStrongEntriesBecomeTails) {
  Fixture f;
  u32 entry = f.CmpEcx(1);
  f.Ja(kText + 0x800);
  u32 jmp = f.JmpTable(kText + 0x400);
  std::vector<u32> bodies = Cases(f, 2);
  f.Finish();
  f.p->functions = {entry, bodies[1]};
  f.p->jumptables[jmp] = bodies;
  Decoder d;
  Function fn;
  BuildFunction(*f.p, d, entry, fn);
  EXPECT_EQ(fn.tails, (std::set<u32>{bodies[1]}));
  EXPECT_TRUE(fn.labels.count(bodies[0]));
  EXPECT_FALSE(fn.labels.count(bodies[1]));
  EXPECT_FALSE(fn.insns.count(bodies[1]));
  // Marked weak, the same target is code of this function again.
  f.p->weak = {bodies[1]};
  Function again;
  BuildFunction(*f.p, d, entry, again);
  EXPECT_TRUE(again.tails.empty());
  EXPECT_TRUE(again.insns.count(bodies[1]));
}

}  // namespace
}  // namespace lifter
