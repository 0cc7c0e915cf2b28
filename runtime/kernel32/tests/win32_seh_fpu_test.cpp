// The FloatSave area of the CONTEXT a guest handler receives, against the
// processor: the same x87 sequence run natively (the oracle's runner, in a
// 32-bit process or re-encoded in a 64-bit one) ends in fnsave, and its bytes
// must equal the area the dispatcher fills from the emulated unit.
#include <gtest/gtest.h>

#include <cstring>

#include "lifter/oracle/native_oracle.h"
#include "runtime/core/tests/mingw_table.h"
#include "runtime/kernel32/tests/win32_rig.h"
#include "x87/x87.h"

namespace talvo {
namespace {

uint32_t Off(const std::string& type, const std::string& field) { return test::LayoutOffset(type, field); }

void Put32(std::vector<uint8_t>& v, uint32_t a) {
  for (int i = 0; i < 4; ++i) v.push_back(uint8_t(a >> (8 * i)));
}

class Win32SehFpu : public test::Win32Rig {};

TEST_F(Win32SehFpu, FloatSaveIsTheProcessorsFnsaveImage) {
  oracle::NativeRunner runner(TALVO_NATIVE32_RUNNER);
  ASSERT_TRUE(runner.ok());
  const uint32_t d = N32_DATA_BASE;
  const x87::F80 v80{0xC90FDAA22168C235ull, 0x4001};  // about 6.28
  const float f32 = 3.25f;
  uint32_t f32_bits;
  std::memcpy(&f32_bits, &f32, 4);

  oracle::Case k;
  k.code_addr = N32_CODE_BASE;
  k.mem_addr = d;
  k.mem.assign(256, 0);
  k.mem[0] = 0x7F, k.mem[1] = 0x02;                                   // control word 0x027F
  std::memcpy(&k.mem[16], &v80.sig, 8), std::memcpy(&k.mem[24], &v80.se, 2);
  const int32_t minus7 = -7;
  std::memcpy(&k.mem[32], &minus7, 4), std::memcpy(&k.mem[36], &f32_bits, 4);
  auto& c = k.code;
  c = {0xDB, 0xE3};                      // fninit
  c.insert(c.end(), {0xD9, 0x2D}), Put32(c, d);       // fldcw [d]
  c.insert(c.end(), {0xDB, 0x2D}), Put32(c, d + 16);  // fld tword [d+16]
  c.insert(c.end(), {0xDB, 0x05}), Put32(c, d + 32);  // fild dword [d+32]
  c.insert(c.end(), {0xD9, 0xFA});                    // fsqrt: invalid, the default NaN
  c.insert(c.end(), {0xD9, 0x05}), Put32(c, d + 36);  // fld dword [d+36]
  c.insert(c.end(), {0xDD, 0x35}), Put32(c, d + 64);  // fnsave [d+64]
  // The runner stops at the byte after the code.
  oracle::Outcome out;
  std::string error;
  ASSERT_TRUE(runner.Run(k, out, error)) << error;
  ASSERT_EQ(out.checker, oracle::Checker::kProcessor) << out.refused;
  ASSERT_GE(out.mem.size(), 64u + 108u);
  const uint8_t* native = out.mem.data() + 64;

  Ctx& ctx = C();
  x87::Init(ctx.fpu);
  x87::SetControlWord(ctx.fpu, 0x027F);
  x87::LoadF80(ctx.fpu, v80);
  x87::LoadI32(ctx.fpu, minus7);
  x87::Sqrt(ctx.fpu);
  x87::LoadF32(ctx.fpu, f32_bits);
  ASSERT_NE(ctx.fpu.dvalid, 0u) << "the context is made while registers are held as doubles";
  const uint32_t context = Alloc(716);
  hle::FillContext(context, ctx, 0, 0);
  const uint8_t* ours = GPtr(context + Off("CONTEXT", "FloatSave"));
  // Control, status and tag words; the registers: what the image holds in
  // any mode. Left out: the last-instruction and operand pointers with their
  // selectors and the opcode, which are the processor's own addresses (in a
  // 64-bit runner those of the re-encoded code) and segments, not the
  // guest's; and C0, C2 and C3, which fld and fsqrt leave undefined.
  struct Word {
    const char* field;
    unsigned mask;
  } words[] = {{"ControlWord", 0xFFFF}, {"StatusWord", 0xFFFF & ~0x4500u}, {"TagWord", 0xFFFF}};
  for (const Word& w : words) {
    const uint32_t o = Off("FLOATING_SAVE_AREA", w.field);
    EXPECT_EQ((ours[o] | ours[o + 1] << 8) & w.mask, (native[o] | native[o + 1] << 8) & w.mask) << w.field;
  }
  const uint32_t regs = Off("FLOATING_SAVE_AREA", "RegisterArea");
  EXPECT_EQ(std::vector<uint8_t>(ours + regs, ours + regs + 80), std::vector<uint8_t>(native + regs, native + regs + 80));
  EXPECT_EQ(x87::ControlWord(ctx.fpu), 0x027F);  // the thread's unit is not reinitialised
}

}  // namespace
}  // namespace talvo
