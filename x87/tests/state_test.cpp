// The register file, its words and stack moves, and the environment and state
// images, against the rules and the host's FNSTENV/FNSAVE images.
#include <gtest/gtest.h>

#include <cstring>

#include "x87/internal.h"
#include "x87/tests/host.h"
#include "x87/tests/util.h"

namespace talvo::x87 {
namespace {

using test::Same;

// F80 takes the significand first and the sign-and-exponent word second. With only the integer bit
// kJ set, biased exponents 0x3FFF and 0x4000 give 1.0 and 2.0.
constexpr F80 kOne{kJ, 0x3FFF}, kTwo{kJ, 0x4000};

// Reads the 32-bit slot at byte offset off; memcpy avoids any alignment demand on the byte buffer.
// The control, status and tag words fill only the low half of their slots, so comparisons with the
// host mask with 0xFFFF.
uint32_t Word(const uint8_t* img, int off) {
  uint32_t v;
  std::memcpy(&v, img + off, 4);
  return v;
}

// Dirties pending and one register before Init, so the checks separate what Init resets from what
// it leaves alone.
TEST(X87State, InitAndControlWords) {
  State s{};
  s.pending = 1;
  s.r[3] = kTwo;
  Init(s);
  EXPECT_EQ(StatusWord(s), 0);
  EXPECT_EQ(ControlWord(s), 0x037F);
  EXPECT_EQ(TagWord(s), 0xFFFF);
  EXPECT_EQ(s.pending, 1) << "never cleared";
  EXPECT_TRUE(Same(s.r[3], kTwo)) << "registers are left as they were";

  // Writing all ones and then zero exposes the fixed bits: bit 7 and bits 13 to 15 never stick,
  // and bit 6 reads as 1 even when 0 is written.
  SetControlWord(s, 0xFFFF);
  EXPECT_EQ(s.cw, 0x1F7Fu);
  SetControlWord(s, 0);
  EXPECT_EQ(s.cw, 0x40u);

  // Bits 0 to 6 are the six exception flags and the stack fault flag; clearing them must keep the
  // condition codes C0 to C3, which are the 0x4700 left over.
  s.sw = 0x477F;
  ClearExceptions(s);
  EXPECT_EQ(s.sw, 0x4700);
}

// ES and B are derived from an unmasked flag; the next waiting operation,
// not FLDCW itself, marks the state pending.
TEST(X87State, UnmaskedFlagsAndPending) {
  State s{};
  Init(s);
  s.cw = 0x037F;
  // The invalid flag is held but masked, so the composed word is just TOP and the flag, 5 << 11 |
  // 1 = 0x2801, with ES and B clear.
  s.sw = kIE;
  s.top = 5;
  EXPECT_EQ(StatusWord(s), 0x2801);
  Xch(s, 1);
  EXPECT_EQ(s.pending, 0);

  State t{};
  Init(t);
  t.sw = kIE;
  // Unmasks invalid while its flag is already held. StatusWord then adds B (0x8000) and ES (0x80)
  // to the flag, giving 0x8081, and IncStp is the first waiting operation to find it.
  SetControlWord(t, 0x037E);
  EXPECT_EQ(t.pending, 0) << "FLDCW checks the words held before it";
  EXPECT_EQ(StatusWord(t), 0x8081);
  IncStp(t);
  EXPECT_EQ(t.pending, 1);

  // Reading and clearing never set it.
  State u{};
  Init(u);
  u.cw = 0x037E;
  u.sw = kIE;
  // StatusWord runs while the unmasked flag is still held, and ClearExceptions then removes it, so
  // Pop finds nothing unmasked.
  StatusWord(u);
  ClearExceptions(u);
  Pop(u);
  EXPECT_EQ(u.pending, 0);
}

// FCMOVcc waits like any x87 instruction, and its stack fault does not
// depend on the condition: a false one still marks the state pending.
TEST(X87State, ConditionalCopyWaitsAndFaultsWhenFalse) {
  State s{};
  Init(s);
  LoadF80(s, kOne);
  LoadF80(s, kTwo);
  // Both registers are full, so the copy itself cannot fault; pending can only come from the flag
  // planted here before the call.
  s.cw = 0x037E;
  s.sw = kIE;
  CondCopySt(s, false, 1);
  EXPECT_EQ(s.pending, 1);
  EXPECT_TRUE(Same(s.r[s.top], kTwo));

  State t{};
  Init(t);
  LoadF80(t, kTwo);
  // Here no flag is held beforehand and ST(1) is empty, so the copy raises the fault itself. ST(0)
  // still receives the indefinite value although invalid is unmasked, and C1 stays 0, as it does
  // for underflow.
  t.cw = 0x037E;
  CondCopySt(t, false, 1);
  EXPECT_EQ(t.pending, 1);
  EXPECT_EQ(t.sw, kIE | kSF);
  EXPECT_TRUE(Same(t.r[t.top], kIndefinite));
}

TEST(X87State, TagWordClassesMatchTheHost) {
  const F80 values[] = {kOne,
                        F80{0, 0},
                        F80{0, 0x8000},
                        F80{kJ, 0},                    // pseudo-denormal
                        F80{1, 0},                     // denormal
                        F80{0x4000000000000000ull, 5},  // unnormal
                        F80{kJ, 0x7FFF},               // infinity
                        F80{kJ | kQuietBit, 0x7FFF}};  // NaN
  // Tag codes: 0 valid, 1 zero, 2 special; 3 would mean empty. Both signs of zero give 1, and any
  // nonzero value that is not a normalized finite number gives 2.
  const uint16_t want[] = {0, 1, 1, 2, 2, 2, 2, 2};
  for (size_t i = 0; i < std::size(values); ++i) {
    State s{};
    Init(s);
    LoadF80(s, values[i]);
    EXPECT_EQ((TagWord(s) >> 14) & 3, want[i]) << i;
    // The host: the value is in physical register 7 after one push onto an empty stack.
    uint16_t tags;
    uint8_t env[28];
    // FLDT reads ten bytes, so F80 must hold the significand followed directly by the
    // sign-and-exponent word. The closing FNINIT empties the register stack again, as the compiler
    // expects it to be after the statement.
    __asm__ volatile("fninit\n\tfldt %[v]\n\tfnstenv %[env]\n\tfninit"
                     : [env] "=m"(env)
                     : [v] "m"(values[i])
                     : "memory", "st", "st(1)", "st(2)", "st(3)", "st(4)", "st(5)", "st(6)", "st(7)");
    std::memcpy(&tags, env + 8, 2);
    // Compares all eight tags, so the seven untouched registers must read 3: a valid value gives
    // 0x3FFF, a zero 0x7FFF and a special one 0xBFFF.
    EXPECT_EQ(TagWord(s), tags) << i;
  }
}

// Loads run in reverse of stack order: b loaded before a leaves a in ST(0) and b in ST(1). The
// FCMOV sequences push a copy of a, then compare and pop it, which sets ZF at unchanged depth, so
// FCMOVE is the true case and FCMOVNE the false one.
X87_HOST_SEQ(HostXchEmpty, "fldt %[a]\n\tfxch %%st(1)")
X87_HOST_SEQ(HostXchFull, "fldt %[b]\n\tfldt %[a]\n\tfxch %%st(1)")
X87_HOST_SEQ(HostFreeInc, "fldt %[b]\n\tfldt %[a]\n\tffree %%st(0)\n\tfincstp")
X87_HOST_SEQ(HostDec, "fldt %[a]\n\tfdecstp\n\tfdecstp")
X87_HOST_SEQ(HostLdEmpty, "fldt %[a]\n\tfld %%st(1)")
X87_HOST_SEQ(HostLdSt7Full, "fldt %[a]\n\tfldt %[a]\n\tfldt %[a]\n\tfldt %[a]\n\tfldt %[a]\n\tfldt %[a]\n\tfldt "
             "%[a]\n\tfldt %[b]\n\tfld %%st(7)")
X87_HOST_SEQ(HostLdSt1Overflow, "fldt %[a]\n\tfldt %[a]\n\tfldt %[a]\n\tfldt %[a]\n\tfldt %[a]\n\tfldt %[a]\n\tfldt "
             "%[a]\n\tfldt %[b]\n\tffree %%st(1)\n\tfld %%st(1)")
X87_HOST_SEQ(HostPushFull, "fldt %[a]\n\tfldt %[a]\n\tfldt %[a]\n\tfldt %[a]\n\tfldt %[a]\n\tfldt %[a]\n\tfldt "
             "%[a]\n\tfldt %[a]\n\tfldt %[b]")
X87_HOST_SEQ(HostCmovEmpty, "fldt %[a]\n\tfld %%st(0)\n\tfcomip %%st(1), %%st\n\tfcmove %%st(2), %%st")
// ZF is set by comparing a with itself; fxam sets C1 (a is negative) before the move.
X87_HOST_SEQ(HostCmovFalseEmpty, "fldt %[a]\n\tfld %%st(0)\n\tfcomip %%st(1), %%st\n\tfxam\n\tfcmovne %%st(2), %%st")
X87_HOST_SEQ(HostCmovSt0EmptyTrue, "fldt %[b]\n\tfldt %[a]\n\tfld %%st(0)\n\tfcomip %%st(1), %%st\n\tffree %%st(0)\n\t"
             "fcmove %%st(1), %%st")
X87_HOST_SEQ(HostCmovSt0EmptyFalse, "fldt %[b]\n\tfldt %[a]\n\tfld %%st(0)\n\tfcomip %%st(1), %%st\n\tffree %%st(0)\n\t"
             "fcmovne %%st(1), %%st")
X87_HOST_SEQ(HostCmovFullFalse, "fldt %[b]\n\tfldt %[a]\n\tfld %%st(0)\n\tfcomip %%st(1), %%st\n\tfxam\n\t"
             "fcmovne %%st(1), %%st")
X87_HOST_SEQ(HostCmovFullTrue, "fldt %[b]\n\tfldt %[a]\n\tfld %%st(0)\n\tfcomip %%st(1), %%st\n\tfxam\n\t"
             "fcmove %%st(1), %%st")
X87_HOST_SEQ(HostStEmpty, "fldt %[a]\n\tfincstp\n\tfst %%st(3)")

X87_HOST_SEQ(HostPremEmpty, "fldt %[a]\n\tfprem")
X87_HOST_SEQ(HostScaleEmpty, "fldt %[a]\n\tfscale")
X87_HOST_SEQ(HostXtractEmpty, "fxtract")
X87_HOST_SEQ(HostXtractFull, "fldt %[a]\n\tfldt %[a]\n\tfldt %[a]\n\tfldt %[a]\n\tfldt %[a]\n\tfldt %[a]\n\tfldt "
             "%[a]\n\tfldt %[b]\n\tfxtract")
X87_HOST_SEQ(HostComEmpty, "fldt %[a]\n\tfcom %%st(1)")
X87_HOST_SEQ(HostComiEmpty, "fldt %[a]\n\tfucomi %%st(2), %%st")
X87_HOST_SEQ(HostTstEmpty, "ftst")
X87_HOST_SEQ(HostXamEmpty, "fldt %[a]\n\tffree %%st(0)\n\tfxam")
X87_HOST_SEQ(HostSqrtEmpty, "fsqrt")
X87_HOST_SEQ(HostChsEmpty, "fchs")
X87_HOST_SEQ(HostRndEmpty, "frndint")

// The stack moves and the operations on empty or full registers, each against the host's FNSAVE image.
TEST(X87State, StackFaultsMatchTheHost) {
  // Pairs a host instruction sequence with the library calls that should have the same effect.
  // Both sides are plain function pointers, which the lambdas convert to because they capture
  // nothing.
  struct Seq {
    const char* name;
    // Takes the control word, the operands a and b, and a buffer for the 108-byte FNSAVE image.
    void (*host)(uint16_t, F80, F80, uint8_t*);
    void (*ours)(State&, F80, F80);
  };
  // Each row must load its operands in the same order as its host sequence. The FCMOV rows pass
  // the condition directly or call CopySt for a true one, so they have no counterpart to the
  // host's compare that sets ZF.
  const Seq seqs[] = {
      {"fxch with ST(1) empty", HostXchEmpty, [](State& s, F80 a, F80) { LoadF80(s, a); Xch(s, 1); }},
      {"fxch", HostXchFull, [](State& s, F80 a, F80 b) { LoadF80(s, b); LoadF80(s, a); Xch(s, 1); }},
      {"ffree; fincstp", HostFreeInc, [](State& s, F80 a, F80 b) { LoadF80(s, b); LoadF80(s, a); Free(s, 0); IncStp(s); }},
      {"fdecstp twice", HostDec, [](State& s, F80 a, F80) { LoadF80(s, a); DecStp(s); DecStp(s); }},
      {"fld st(1) empty", HostLdEmpty, [](State& s, F80 a, F80) { LoadF80(s, a); LoadSt(s, 1); }},
      {"fld st(7) target full", HostLdSt7Full,
       [](State& s, F80 a, F80 b) { for (int i = 0; i < 7; ++i) LoadF80(s, a); LoadF80(s, b); LoadSt(s, 7); }},
      {"fld st(1) target full, source empty", HostLdSt1Overflow,
       [](State& s, F80 a, F80 b) {
         // Eight pushes fill the stack, then Free empties ST(1), so the last load has both an
         // empty source and a full target. C1 in the status word shows which fault is reported: 1
         // for overflow, 0 for underflow.
         for (int i = 0; i < 7; ++i) LoadF80(s, a);
         LoadF80(s, b); Free(s, 1); LoadSt(s, 1);
       }},
      {"ninth push", HostPushFull, [](State& s, F80 a, F80 b) { for (int i = 0; i < 8; ++i) LoadF80(s, a); LoadF80(s, b); }},
      {"fcmov from empty", HostCmovEmpty, [](State& s, F80 a, F80) { LoadF80(s, a); CopySt(s, 2); }},
      {"fcmov false, ST(2) empty, C1 set", HostCmovFalseEmpty,
       [](State& s, F80 a, F80) { LoadF80(s, a); Examine(s); CondCopySt(s, false, 2); }},
      {"fcmov true, ST(0) empty", HostCmovSt0EmptyTrue,
       [](State& s, F80 a, F80 b) { LoadF80(s, b); LoadF80(s, a); Free(s, 0); CondCopySt(s, true, 1); }},
      {"fcmov false, ST(0) empty", HostCmovSt0EmptyFalse,
       [](State& s, F80 a, F80 b) { LoadF80(s, b); LoadF80(s, a); Free(s, 0); CondCopySt(s, false, 1); }},
      {"fcmov false, full, C1 set", HostCmovFullFalse,
       [](State& s, F80 a, F80 b) { LoadF80(s, b); LoadF80(s, a); Examine(s); CondCopySt(s, false, 1); }},
      {"fcmov true, full, C1 set", HostCmovFullTrue,
       [](State& s, F80 a, F80 b) { LoadF80(s, b); LoadF80(s, a); Examine(s); CondCopySt(s, true, 1); }},
      {"fst st(3) from empty", HostStEmpty, [](State& s, F80 a, F80) { LoadF80(s, a); IncStp(s); StoreSt(s, 3); }},
      {"fprem with ST(1) empty", HostPremEmpty, [](State& s, F80 a, F80) { LoadF80(s, a); Prem(s); }},
      {"fscale with ST(1) empty", HostScaleEmpty, [](State& s, F80 a, F80) { LoadF80(s, a); Scale(s); }},
      {"fxtract of an empty ST(0)", HostXtractEmpty, [](State& s, F80, F80) { Xtract(s); }},
      {"fxtract onto a full stack", HostXtractFull,
       [](State& s, F80 a, F80 b) { for (int i = 0; i < 7; ++i) LoadF80(s, a); LoadF80(s, b); Xtract(s); }},
      {"fcom with ST(1) empty", HostComEmpty, [](State& s, F80 a, F80) { LoadF80(s, a); CompareSt(s, 1, false); }},
      {"fucomi with ST(2) empty", HostComiEmpty, [](State& s, F80 a, F80) { LoadF80(s, a); CompareStEFlags(s, 2, true); }},
      {"ftst of an empty ST(0)", HostTstEmpty, [](State& s, F80, F80) { x87::Test(s); }},
      {"fxam of an empty ST(0)", HostXamEmpty, [](State& s, F80 a, F80) { LoadF80(s, a); Free(s, 0); Examine(s); }},
      {"fsqrt of an empty ST(0)", HostSqrtEmpty, [](State& s, F80, F80) { Sqrt(s); }},
      {"fchs of an empty ST(0)", HostChsEmpty, [](State& s, F80, F80) { Chs(s); }},
      {"frndint of an empty ST(0)", HostRndEmpty, [](State& s, F80, F80) { RndInt(s); }},
  };
  // a is -2.5 (1.25 times 2, sign bit set) and b is 2.0, so a swapped or misplaced register shows
  // up in the comparison.
  const F80 a = F80{0xA000000000000000ull, 0xC000}, b = kTwo;
  for (const Seq& q : seqs) {
    // 108 bytes are the 28-byte environment followed by eight 10-byte registers.
    uint8_t want[108], got[108];
    q.host(0x037F, a, b, want);
    State s{};
    Init(s);
    q.ours(s, a, b);
    // Must be read before Save, which leaves the state as after FNINIT; the value is only used in
    // the failure message.
    const uint16_t sw = StatusWord(s);
    Save(s, got);
    EXPECT_EQ(Word(got, 4) & 0xFFFF, Word(want, 4) & 0xFFFF) << q.name << " status word " << std::hex << sw;
    EXPECT_EQ(Word(got, 8) & 0xFFFF, Word(want, 8) & 0xFFFF) << q.name << " tag word";
    // Empty registers hold whatever the host left in them; compare the full ones.
    const unsigned top = (Word(want, 4) >> 11) & 7, tags = Word(want, 8);
    // The image holds registers in stack order but tags in physical order, so ST(i) is looked up
    // at tag (top + i) & 7. With top = 7, ST(0) uses tag 7 in bits 14 and 15, and ST(1) wraps to
    // tag 0.
    for (unsigned i = 0; i < 8; ++i)
      if (((tags >> (2 * ((top + i) & 7))) & 3) != 3)
        EXPECT_EQ(0, std::memcmp(got + 28 + 10 * i, want + 28 + 10 * i, 10)) << q.name << " ST(" << i << ")";
  }
}

// The popped register is already empty, yet no stack fault is flagged and C1 survives. TOP wraps
// from 7 to 0.
TEST(X87State, PopTouchesOnlyEmptyAndTop) {
  State s{};
  Init(s);
  s.sw = kC1 | kIE;
  s.top = 7;
  Pop(s);
  EXPECT_EQ(s.top, 0);
  EXPECT_EQ(s.empty, 0xFF);
  EXPECT_EQ(s.sw, kC1 | kIE);
}

// The worked environment example, and FNSTENV/FNSAVE of the same state on
// the host, apart from the pointer and opcode fields the host fills itself.
TEST(X87State, EnvironmentImage) {
  State s{};
  Init(s);
  // Every register gets its own significand and exponent, so one restored to the wrong place is
  // noticed.
  for (int i = 0; i < 8; ++i) s.r[i] = F80{kJ | uint64_t(i), uint16_t(0x4000 + i)};
  // This control word unmasks only divide by zero, and the status word below has that flag clear,
  // so ES and B stay 0 in the image.
  s.cw = 0x0A7B;
  s.sw = 0x4123;
  s.top = 3;
  // One bit per physical register, so registers 2 and 5 are empty. Their tags become 3 << 4 | 3 <<
  // 10 = 0x0C30, the other six being valid.
  s.empty = (1 << 2) | (1 << 5);
  s.last_ip = 0x123;
  s.last_dp = 0x456;
  s.last_op = 0xFD9;
  // Taken before StoreEnv, which sets the exception masks in s; the FNSAVE half needs the original
  // control word.
  State copy = s;
  uint8_t env[28];
  StoreEnv(s, env);
  // The status slot merges TOP into the stored word: 0x4123 | 3 << 11 = 0x5923. The opcode keeps
  // 11 bits, so 0xFD9 becomes 0x7D9 in the upper half of its slot.
  const uint32_t want[7] = {0xFFFF0A7B, 0xFFFF5923, 0xFFFF0C30, 0x123, 0x07D90000, 0x456, 0xFFFF0000};
  for (int i = 0; i < 7; ++i) EXPECT_EQ(Word(env, 4 * i), want[i]) << i;
  // The masks are set only after the image is written: the image has 0x0A7B, the state ends with
  // 0x0A7F.
  EXPECT_EQ(s.cw, 0x0A7Fu);

  // FNSAVE, then the state reads as after FNINIT; FRSTOR brings it all back.
  uint8_t img[108];
  Save(copy, img);
  EXPECT_EQ(StatusWord(copy), 0);
  EXPECT_EQ(ControlWord(copy), 0x037F);
  EXPECT_EQ(TagWord(copy), 0xFFFF);
  EXPECT_EQ(copy.last_ip, 0u);
  State back{};
  Init(back);
  // Restore splits the status word again, so sw returns without the TOP bits and top holds 3. The
  // opcode returns as the 11 bits that were saved.
  Restore(back, img);
  EXPECT_EQ(back.cw, 0x0A7Bu);
  EXPECT_EQ(back.sw, 0x4123);
  EXPECT_EQ(back.top, 3);
  EXPECT_EQ(back.empty, (1 << 2) | (1 << 5));
  EXPECT_EQ(back.last_ip, 0x123u);
  EXPECT_EQ(back.last_dp, 0x456u);
  EXPECT_EQ(back.last_op, 0x7D9);
  // Registers 2 and 5 are checked too: being tagged empty must not lose their contents on the way
  // through the image.
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(Same(back.r[i], F80{kJ | uint64_t(i), uint16_t(0x4000 + i)})) << i;

  // The host loads our image and writes back the same words and registers.
  uint8_t host_img[108];
  __asm__ volatile("frstor %[in]\n\tfnsave %[out]\n\tfninit"
                   : [out] "=m"(host_img)
                   : [in] "m"(img)
                   : "memory", "st", "st(1)", "st(2)", "st(3)", "st(4)", "st(5)", "st(6)", "st(7)");
  for (int off : {0, 4, 8}) EXPECT_EQ(Word(host_img, off) & 0xFFFF, Word(img, off) & 0xFFFF) << off;
  // All 80 register bytes can be compared here, empty registers included, because the host loaded
  // every one of them from our image.
  EXPECT_EQ(0, std::memcmp(host_img + 28, img + 28, 80));
}

// Fields of the environment image where this CPU and the library differ on
// purpose: the processor records where its last instruction and operand
// were, while the library has no guest instruction pointer to record and
// keeps what FLDENV or FRSTOR loaded (0 after FNINIT).
struct KnownDifference {
  // Byte offset of a 4-byte slot in the 28-byte image. It must be a multiple of 4, since the
  // comparing loop steps by slots and matches it exactly.
  int offset;
  const char* reason;
};
constexpr KnownDifference kEnvDifferences[] = {
    {12, "last instruction pointer: the CPU records it, the library only loads and saves it"},
    {16, "code selector and last opcode: the CPU records them, the library only loads and saves the opcode"},
    {20, "last operand pointer: the CPU records it, the library only loads and saves it"},
    {24, "operand selector: the CPU writes its data segment, the library 0"},
};

// Loads a, then b, so FDIVR leaves a / b in ST(0), and FXCH then brings a back to the top. The
// array cast in the output operand tells the compiler that all 28 bytes behind env28 are written.
void HostEnvAfterOps(uint16_t cw, F80 a, F80 b, uint8_t* env28) {
  __asm__ volatile("fninit\n\tfldcw %[cw]\n\tfldt %[a]\n\tfldt %[b]\n\tfdivr %%st(1), %%st\n\t"
                   "fxch %%st(1)\n\tfnstenv %[env]\n\tfninit"
                   : [env] "=m"(*(uint8_t(*)[28])env28)
                   : [cw] "m"(cw), [a] "m"(a), [b] "m"(b)
                   : "memory", "st", "st(1)", "st(2)", "st(3)", "st(4)", "st(5)", "st(6)", "st(7)");
}

// After the same instructions the host's FNSTENV and ours agree word for
// word, apart from the fields listed above.
TEST(X87State, EnvironmentMatchesTheHost) {
  // a is 3.0 and b is 10.0; 3 / 10 has no exact binary form, so the division raises precision and
  // no other flag. Control word 0x0A7F also selects 53-bit precision and rounding up instead of
  // the defaults.
  const F80 a{0xC000000000000000ull, 0x4000}, b{0xA000000000000000ull, 0x4002};
  uint8_t want[28];
  HostEnvAfterOps(0x0A7F, a, b, want);
  State s{};
  Init(s);
  SetControlWord(s, 0x0A7F);
  LoadF80(s, a);
  LoadF80(s, b);
  ArithSt0Sti(s, Op::DivR, 1);
  Xch(s, 1);
  uint8_t got[28];
  StoreEnv(s, got);
  for (int off = 0; off < 28; off += 4) {
    const KnownDifference* known = nullptr;
    for (const auto& k : kEnvDifferences)
      if (k.offset == off) known = &k;
    if (known) continue;
    EXPECT_EQ(Word(got, off) & 0xFFFF, Word(want, off) & 0xFFFF) << "offset " << off;
  }
  EXPECT_EQ(Word(got, 4) & 0x3F, kPE);
  EXPECT_EQ(s.cw, 0x0A7Fu | 0x3F) << "FNSTENV masks every exception";
}

TEST(X87State, LoadEnvTagsAndDerivedBits) {
  State s{};
  Init(s);
  for (int i = 0; i < 8; ++i) s.r[i] = F80{kJ, uint16_t(0x3FFF + i)};
  uint8_t env[28] = {};
  // The status word carries B, ES and TOP = 6 besides the invalid flag. LoadEnv keeps only the
  // flag in sw and moves TOP to its own field; StatusWord derives B and ES again from the unmasked
  // flag. Tag word 0 marks every register full.
  const uint32_t words[7] = {0xFFFF037E, 0xFFFF0000 | 0x8081 | (6 << 11), 0xFFFF0000, 0, 0, 0, 0};
  std::memcpy(env, words, 28);
  LoadEnv(s, env);
  EXPECT_EQ(s.empty, 0);
  EXPECT_EQ(s.top, 6);
  EXPECT_EQ(s.sw, kIE);
  EXPECT_EQ(s.pending, 0) << "the check uses the words held before the load";
  EXPECT_EQ(StatusWord(s), 0x8081 | (6 << 11));
  const uint32_t all_empty = 0xFFFFFFFF;
  // Only the tag slot changes. The second load finds the unmasked flag left by the first and so
  // marks the state pending; the registers keep their values even when all are tagged empty.
  std::memcpy(env + 8, &all_empty, 4);
  LoadEnv(s, env);
  EXPECT_EQ(s.pending, 1);
  EXPECT_EQ(s.empty, 0xFF);
  for (int i = 0; i < 8; ++i) EXPECT_TRUE(Same(s.r[i], F80{kJ, uint16_t(0x3FFF + i)}));
}

}  // namespace
}  // namespace talvo::x87

namespace talvo::x87 {
namespace {

// An unmasked exception changes nothing but the pending marker: each
// operation gives the same registers and status word with the flag it
// raises masked or unmasked, and only the unmasked run marks the state.
TEST(X87State, UnmaskedExceptionsOnlyMarkPending) {
  struct Case {
    const char* name;
    // Serves as both the mask bit to clear and the status flag to expect, as the two words use the
    // same positions for the six exceptions.
    uint16_t flag;
    void (*op)(State&);
  };
  // Operands are chosen to raise the named flag: 2^16383 times 2^127 overflows, and the low bit in
  // kJ | 1 is lost when the smallest normal exponent is halved, making the result inexact as well
  // as tiny, which masked underflow requires.
  const Case cases[] = {
      {"fdiv by zero", kZE, [](State& s) { LoadF80(s, F80{0, 0}); LoadI16(s, 3); ArithSt0Sti(s, Op::Div, 1); }},
      {"inexact fdiv", kPE, [](State& s) { LoadI16(s, 10); LoadI16(s, 3); ArithSt0Sti(s, Op::Div, 1); }},
      {"overflow fmul", kOE, [](State& s) { LoadF80(s, F80{kJ, 0x7FFE}); ArithF32(s, Op::Mul, 0x7F000000); }},
      {"underflow fmul", kUE, [](State& s) { LoadF80(s, F80{kJ | 1, 1}); ArithF64(s, Op::Mul, 0x3FE0000000000000ull); }},
      {"denormal operand", kDE, [](State& s) { LoadI16(s, 3); ArithF32(s, Op::Add, 1); }},
      {"invalid sqrt", kIE, [](State& s) { LoadI16(s, -1); Sqrt(s); }},
      {"fst m32 overflow", kOE, [](State& s) { LoadF80(s, F80{kJ, 0x7FFE}); StoreF32(s); }},
      {"fist out of range", kIE, [](State& s) { LoadF80(s, F80{kJ, 0x7FFE}); StoreI16(s); }},
      {"fcom of a NaN", kIE, [](State& s) { LoadF32(s, 0x7FC00000); CompareF32(s, 0); }},
      {"fld of a denormal", kDE, [](State& s) { LoadF32(s, 1); }},
      {"fxtract of zero", kZE, [](State& s) { LoadF80(s, F80{0, 0}); Xtract(s); }},
      {"fscale underflow", kUE, [](State& s) { LoadI16(s, -20000); LoadF80(s, F80{kJ | 1, 1}); Scale(s); }},
      {"stack overflow", kIE, [](State& s) { for (int i = 0; i < 9; ++i) LoadI16(s, 1); }},
      {"stack underflow", kIE, [](State& s) { Chs(s); }},
  };
  for (const Case& c : cases) {
    State masked{}, unmasked{};
    Init(masked);
    Init(unmasked);
    // Clears a single mask bit, for example 0x037B for divide by zero. No flag is held yet, so
    // this call cannot be what marks the state.
    SetControlWord(unmasked, uint16_t(0x037F & ~c.flag));
    c.op(masked);
    c.op(unmasked);
    // Proves that the operation really raised its flag; without this the equalities below could
    // hold for a case that did nothing.
    EXPECT_EQ(masked.sw & c.flag, c.flag) << c.name;
    // Compares the raw sw fields, because StatusWord would add ES and B in the unmasked run only.
    EXPECT_EQ(masked.sw, unmasked.sw) << c.name;
    EXPECT_EQ(masked.top, unmasked.top) << c.name;
    EXPECT_EQ(masked.empty, unmasked.empty) << c.name;
    EXPECT_EQ(0, std::memcmp(masked.r, unmasked.r, sizeof masked.r)) << c.name;
    EXPECT_EQ(masked.pending, 0) << c.name;
    // The operation that raises the exception marks the state itself, without waiting for a later
    // one: the denormal load is a single call.
    EXPECT_EQ(unmasked.pending, 1) << c.name;
  }
}

}  // namespace
}  // namespace talvo::x87
