/*
 * Checks how one function's extent is built from an entry address, and how discovery grows the set
 * of entries, on small hand-placed programs. A test lays bytes, pointers and manifest lists into a
 * Fixture, then calls Build or Discover and inspects the resulting Function or the changed
 * program. Both work from the same Program: discovery rewrites its functions, weak and jumptables
 * in place, and a later Build reads those sets to decide where one function stops and the next
 * begins. Bytes must therefore be placed, and the fixture finished, before either result is read.
 */
#include "lifter/discovery.h"

#include <gtest/gtest.h>

#include "lifter/tests/fixture.h"
#include "lifter/tests/test_util.h"

namespace lifter {
namespace {

using test::Fixture;
using test::kData;
using test::kRdata;
using test::kText;

// Build reads the entry sets as they stand at the call, so a test can change functions or weak
// between two calls and get a different extent for the same bytes. Finish must have run already.
Function Build(Fixture& f, u32 entry) {
  Decoder d;
  Function fn;
  BuildFunction(*f.p, d, entry, fn);
  return fn;
}

TEST(LifterBuildTest, FallThroughIntoAStrongEntryIsATail) {
  Fixture f;
  u32 a = f.Nop();
  u32 b = f.Ret();
  f.Finish();
  f.p->functions = {a, b};
  Function fn = Build(f, a);
  EXPECT_EQ(fn.tails, (std::set<u32>{b}));
  EXPECT_FALSE(fn.insns.count(b));
  // Weak, it is this function's code.
  f.p->weak = {b};
  // Nothing but the weak set has changed since the first build: b is still in functions, yet its
  // ret at 0x401001 now belongs to a.
  Function weak = Build(f, a);
  EXPECT_TRUE(weak.tails.empty());
  EXPECT_TRUE(weak.insns.count(b));
}

TEST(LifterBuildTest, CallsThatEndThePathAndCallsThatDoNot) {
  Fixture f;
  const u32 exit_slot = kData + 0x40;
  // The target equals the return address, so this only pushes an address and runs on into the pop.
  u32 entry = f.Call(f.at + 5);           // call $+5: no callee
  u32 pop = f.Emit({0x58});               // pop eax
  f.Call(kText + 0x200);                  // an ordinary callee
  // This branch is the sole way to the block at kText + 0x300, since the next call ends the
  // straight path. Without it dead2 would be absent merely because its block was never reached,
  // and the exit_slot call would go untested.
  u32 after_call = f.Jz(kText + 0x300);
  f.Call(kText + 0x100);                  // a no-return callee: path ends
  u32 dead1 = f.Ret();
  f.at = kText + 0x300;
  f.Emit({0xFF, 0x15});                   // call [exit_slot]
  f.Abs32(exit_slot);
  u32 dead2 = f.Ret();
  f.at = kText + 0x100;
  f.Ret();
  f.at = kText + 0x200;
  f.Ret();
  f.Finish();
  f.p->noreturn = {kText + 0x100};
  f.p->exit_slots = {exit_slot};
  Function fn = Build(f, entry);
  // The callee is recorded although functions is empty here: calls come from the decoded
  // instructions, not from the known entries.
  EXPECT_EQ(fn.calls, (std::set<u32>{kText + 0x200}));  // neither $+5 nor the no-return callee
  EXPECT_TRUE(fn.insns.count(pop));
  EXPECT_TRUE(fn.insns.count(after_call));
  EXPECT_FALSE(fn.insns.count(dead1));
  EXPECT_FALSE(fn.insns.count(dead2));
  EXPECT_TRUE(fn.warnings.empty());
}

TEST(LifterBuildTest, InstructionsThatEndThePath) {
  struct Case {
    const char* what;
    std::initializer_list<int> bytes;
    bool continues;
  } cases[] = {
      {"int 0x2e", {0xCD, 0x2E}, true},
      {"int3", {0xCC}, false},
      {"into", {0xCE}, true},  // only with OF set does it raise
      {"int1", {0xF1}, false},
      {"hlt", {0xF4}, false},
      {"ud2", {0x0F, 0x0B}, false},
      {"jmp far", {0xEA, 0, 0x10, 0x40, 0, 0x1B, 0}, false},
      {"iretd", {0xCF}, false},
      {"ret 8", {0xC2, 8, 0}, false},
      {"jmp eax", {0xFF, 0xE0}, false},
  };
  // A fresh fixture for each case puts the nop directly behind the instruction, so whether next
  // was decoded shows whether the path fell through.
  for (const Case& c : cases) {
    Fixture f;
    u32 entry = f.Emit(c.bytes);
    u32 next = f.Nop();
    f.Ret();
    f.Finish();
    Function fn = Build(f, entry);
    EXPECT_EQ(fn.insns.count(next) == 1, c.continues) << c.what;
    // The entry itself decodes, so a missing next means that the path ended there and not that
    // decoding failed.
    EXPECT_TRUE(fn.insns.at(entry).ok) << c.what;
  }
}

TEST(LifterBuildTest, WarningsForUndecodableBytesAndBranchesOutOfText) {
  Fixture f;
  u32 entry = f.Jz(kRdata + 0x10);     // out of .text
  u32 bad = f.Emit({0x0F, 0x04});       // no instruction
  f.Finish();
  Function fn = Build(f, entry);
  // The vector comparison fixes the order too: the jz is met first, then its fall-through reaches
  // the bad bytes.
  EXPECT_EQ(fn.warnings, (std::vector<std::string>{"branch to 00402010 outside .text",
                                                    "undecodable bytes at " + test::Hex(bad)}));
  // Undecodable bytes keep a place in insns with ok false, so code that walks insns must check the
  // flag.
  EXPECT_FALSE(fn.insns.at(bad).ok);
  // An entry outside every span is one undecodable instruction.
  Function outside = Build(f, kData);
  ASSERT_EQ(outside.insns.size(), 1u);
  EXPECT_FALSE(outside.insns.begin()->second.ok);
  EXPECT_EQ(outside.warnings, std::vector<std::string>{"undecodable bytes at 00403000"});
  // The last instruction of the span cannot cross its end.
  Fixture g;
  // Two bytes remain before 0x402000, while B8 with its imm32 needs five.
  g.at = kText + 0xFFE;
  u32 crossing = g.Emit({0xB8, 0x01});  // mov eax, imm32 cut off by the span end
  g.Finish();
  EXPECT_FALSE(Build(g, crossing).insns.at(crossing).ok);
}

struct Discovered {
  bool ok;
  std::string error;
  DiscoveryStats stats;
};
// Finishes the fixture and runs discovery with a new decoder and zero-based stats. The program is
// changed in place, so a second run on the same fixture starts from the first run's entries unless
// the test resets them. An empty only keeps the program's own functions as the starting set.
Discovered Discover(Fixture& f, const std::set<u32>& only = {}) {
  f.Finish();
  Decoder d;
  Discovered r;
  r.ok = lifter::Discover(*f.p, d, only, r.stats, r.error);
  return r;
}

TEST(LifterDiscoveryTest, DataPointersInAModuleWithoutRelocations) {
  Fixture f(/*relocatable=*/false);
  u32 entry = f.Ret();
  u32 code = f.Ret();
  u32 flagged = f.Ret();
  u32 bad = f.Emit({0x0F, 0x04});
  f.Dword(kData + 0x10, code);
  f.Dword(kData + 0x14, bad);        // does not decode
  f.Dword(kRdata + 0x20, flagged);   // a manifest data address
  f.Dword(kRdata + 0x24, entry);     // already an entry
  f.p->functions = {entry};
  // What is listed is the address pointed to, not the dword at kRdata + 0x20 that holds it. A
  // pointer to such an address is passed over without an error.
  f.p->data = {flagged};
  Discovered r = Discover(f);
  ASSERT_TRUE(r.ok) << r.error;
  EXPECT_EQ(f.p->functions, (std::set<u32>{entry, code}));
  EXPECT_EQ(f.p->weak, (std::set<u32>{code}));
  EXPECT_EQ(r.stats.data_pointers, 1u);
}

TEST(LifterDiscoveryTest, DataPointersInAModuleWithRelocations) {
  Fixture f;
  u32 entry = f.Ret();
  u32 relocated = f.Ret();
  u32 plain = f.Ret();
  u32 from_text = f.Ret();
  f.Dword(kData, relocated);
  // The dword holds a valid code address, but in a module with relocations that is not enough:
  // without a relocation of its own it is taken for a plain number.
  f.Dword(kData + 4, plain, /*relocated=*/false);
  f.Dword(kText + 0x800, from_text);  // a relocated dword in .text is never data
  f.p->functions = {entry};
  Discovered r = Discover(f);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(f.p->weak, (std::set<u32>{relocated}));
  EXPECT_EQ(r.stats.data_pointers, 1u);
}

TEST(LifterDiscoveryTest, CodePointersAreRelocatedImmediates) {
  Fixture f;
  u32 target_a = kText + 0x100, target_b = kText + 0x110, target_c = kText + 0x120;
  u32 entry = f.Emit({0x68});  // push target_a (relocated)
  f.Abs32(target_a);
  f.Emit({0xA1});  // mov eax, [target_b]: a displacement, never a pointer
  f.Abs32(target_b);
  f.Emit({0xB8});  // mov eax, target_c, not relocated
  f.Abs32(target_c, /*relocated=*/false);
  // Opcode, ModRM, SIB and disp8 fill bytes 0 to 3, so the relocated immediate starts at byte 4.
  // This use, not the load above, is what makes target_b an entry.
  f.Emit({0xC7, 0x44, 0x24, 0x04});  // mov dword [esp+4], target_b: the immediate, not the disp8
  f.Abs32(target_b);
  f.Ret();
  for (u32 t : {target_a, target_b, target_c}) {
    f.at = t;
    f.Ret();
  }
  f.p->functions = {entry};
  Discovered r = Discover(f);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(f.p->weak, (std::set<u32>{target_a, target_b}));
  EXPECT_EQ(r.stats.code_pointers, 2u);
}

TEST(LifterDiscoveryTest, WeakEntryBecomesStrongWhenCalled) {
  Fixture f;
  const u32 shared = kText + 0x100;
  u32 jumper = f.Jmp(shared);  // reaches the pointer-found code by jmp
  f.at = shared;
  f.Ret();
  f.Dword(kData, shared);  // a function pointer in .data
  f.p->functions = {jumper};
  Discovered r = Discover(f);
  ASSERT_TRUE(r.ok);
  // shared stays weak and inside jumper.
  EXPECT_EQ(f.p->weak, (std::set<u32>{shared}));
  EXPECT_TRUE(Build(f, jumper).insns.count(shared));
  EXPECT_TRUE(Build(f, jumper).tails.empty());

  // A direct call from another function makes it strong; jumper then tails to it.
  f.at = kText + 0x300;
  u32 direct = f.Call(shared);
  f.Ret();
  // The first run added shared to both sets. Resetting them makes the second run find it afresh,
  // now through the .data pointer and the call together; the call wins whichever is seen first.
  f.p->functions = {jumper, direct};
  f.p->weak.clear();
  r = Discover(f);
  ASSERT_TRUE(r.ok);
  EXPECT_TRUE(f.p->functions.count(shared));
  EXPECT_FALSE(f.p->weak.count(shared));
  Function final_build = Build(f, jumper);
  EXPECT_EQ(final_build.tails, (std::set<u32>{shared}));
  EXPECT_FALSE(final_build.insns.count(shared));
}

TEST(LifterDiscoveryTest, OnlyReplacesTheEntriesAndSkipsPointerScans) {
  Fixture f;
  u32 a = f.Call(kText + 0x100);
  f.Emit({0x68});
  f.Abs32(kText + 0x200);
  f.Ret();
  u32 listed = f.Ret();
  f.at = kText + 0x100;
  f.Ret();
  f.at = kText + 0x200;
  f.Ret();
  f.Dword(kData, kText + 0x200);
  f.p->functions = {listed};
  f.p->weak = {listed};
  // Both the push immediate and the .data dword name kText + 0x200, and neither makes it an entry.
  // The call to kText + 0x100 is still followed, and listed is dropped from functions and weak
  // alike.
  Discovered r = Discover(f, {a});
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(f.p->functions, (std::set<u32>{a, kText + 0x100}));
  EXPECT_TRUE(f.p->weak.empty());
  EXPECT_EQ(r.stats.loaded, 1u);
  EXPECT_EQ(r.stats.code_pointers + r.stats.data_pointers, 0u);
}

TEST(LifterDiscoveryTest, GhidraTableCompletedAndNewTableCounted) {
  Fixture f;
  // The bound is inclusive: ja leaves for ecx above 2, so indexes 0 to 2 give three slots, at
  // kText + 0x400, 0x404 and 0x408.
  u32 entry = f.CmpEcx(2);
  f.Ja(kText + 0x800);
  u32 jmp = f.JmpTable(kText + 0x400);
  std::vector<u32> bodies;
  for (int i = 0; i < 3; ++i) bodies.push_back(f.Ret());
  // The slots carry no relocation, so the table is recovered from the bound check and the jump's
  // address alone.
  for (int i = 0; i < 3; ++i) f.Dword(kText + 0x400 + 4 * i, bodies[i], false);
  f.at = kText + 0x800;
  f.Ret();
  // A second function whose table nobody listed.
  f.at = kText + 0x500;
  u32 second = f.CmpEcx(1);
  f.Ja(kText + 0x800);
  u32 jmp2 = f.JmpTable(kText + 0x600);
  u32 c0 = f.Ret(), c1 = f.Ret();
  f.Dword(kText + 0x600, c0, false);
  f.Dword(kText + 0x604, c1, false);
  f.p->functions = {entry, second};
  f.p->jumptables[jmp] = {bodies[1]};  // Ghidra knew one case
  Discovered r = Discover(f);
  ASSERT_TRUE(r.ok);
  // Known cases keep their place and the missing ones are appended in slot order, hence 1, 0, 2
  // rather than 0, 1, 2.
  EXPECT_EQ(f.p->jumptables.at(jmp), (std::vector<u32>{bodies[1], bodies[0], bodies[2]}));
  EXPECT_EQ(f.p->jumptables.at(jmp2), (std::vector<u32>{c0, c1}));
  // The completed line counts tables, not cases: two cases were added to the first table, yet it
  // reads 1.
  EXPECT_EQ(DiscoverySummary(*f.p, r.stats),
            "functions: 2 (2 from Ghidra/exports, 0 discovered: 0 via code pointers, 0 via data pointers; 0 weak)\n"
            "jump tables: 1 from Ghidra, 1 recovered\n"
            "jump tables completed (cases Ghidra missed): 1\n");
}

// A pointer to a manifest data address is merely skipped, but a direct call to one contradicts the
// manifest, and discovery fails naming the address.
TEST(LifterDiscoveryTest, ManifestDataAddressThatBecameAnEntryIsAnError) {
  Fixture f;
  u32 entry = f.Call(kText + 0x100);
  f.Ret();
  f.at = kText + 0x100;
  f.Ret();
  f.p->functions = {entry};
  f.p->data = {kText + 0x100};
  Discovered r = Discover(f);
  EXPECT_FALSE(r.ok);
  EXPECT_EQ(r.error, "data 00401100 is a function entry");
}

TEST(LifterDiscoveryTest, SetjmpReturnPointsBecomeEntries) {
  Fixture f;
  const u32 setjmp = kText + 0x100;
  u32 entry = f.Call(setjmp);
  u32 back = f.Ret();
  f.at = setjmp;
  f.Ret();
  f.p->functions = {entry, setjmp};
  f.p->setjmp = {setjmp};
  Discovered r = Discover(f);
  ASSERT_TRUE(r.ok);
  // longjmp brings control back to this address a second time, so it has to be enterable by
  // itself. It is strong, not weak, which splits the caller right after the call.
  EXPECT_TRUE(f.p->functions.count(back));
  EXPECT_FALSE(f.p->weak.count(back));
  // Once strong, the fall-through after the call is a tail.
  Function fn = Build(f, entry);
  EXPECT_EQ(fn.setjmp_returns, (std::set<u32>{back}));
  EXPECT_EQ(fn.tails, (std::set<u32>{back}));
}

}  // namespace
}  // namespace lifter
