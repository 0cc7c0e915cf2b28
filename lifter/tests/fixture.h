// A synthetic module for exact code patterns: .text at 0x401000, .rdata at
// 0x402000 and .data at 0x403000 (0x1000 bytes each) in a real arena, with
// hand-placed bytes and relocation sites, and a tiny x86 encoder.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <initializer_list>
#include <memory>
#include <vector>

#include "lifter/program.h"

namespace lifter::test {

constexpr u32 kText = 0x401000, kRdata = 0x402000, kData = 0x403000, kSize = 0x1000;

class Fixture {
 public:
  explicit Fixture(bool relocatable = true) : p(std::make_unique<Program>()) {
    EXPECT_TRUE(p->memory.Reserve());
    EXPECT_TRUE(p->memory.Commit(0x400000, 0x4000, talvo::Prot::ReadWrite));
    Module m;
    m.name = "fixture";
    m.image.base = m.image.preferred_base = 0x400000;
    m.image.size = 0x4000;
    m.image.sections = {{".text", kText, kSize, 0x60000020},
                        {".rdata", kRdata, kSize, 0x40000040},
                        {".data", kData, kSize, 0xC0000040}};
    m.text_begin = kText;
    m.text_end = kText + kSize;
    p->modules.push_back(std::move(m));
    relocatable_ = relocatable;
    // Padding the code never runs into by accident: int3.
    for (u32 a = kText; a < kText + kSize; ++a) p->memory.write<u8>(a, 0xCC);
    at = kText;
  }

  Module& module() { return p->modules[0]; }

  // Emits bytes at the cursor; returns their address.
  u32 Emit(std::initializer_list<int> bytes) {
    u32 start = at;
    for (int b : bytes) p->memory.write<u8>(at++, static_cast<u8>(b));
    return start;
  }
  void Imm32(u32 v) {
    p->memory.write<u32>(at, v);
    at += 4;
  }
  // A dword anywhere, optionally recorded as a relocation site.
  void Dword(u32 address, u32 value, bool relocated = true) {
    p->memory.write<u32>(address, value);
    if (relocated && relocatable_) module().image.relocs.push_back(address);
  }
  // Instruction helpers; each returns its address.
  u32 Ret() { return Emit({0xC3}); }
  u32 Nop() { return Emit({0x90}); }
  u32 Rel32(int opcode, u32 target) {
    u32 start = Emit({opcode});
    Imm32(target - (at + 4));
    return start;
  }
  u32 Call(u32 target) { return Rel32(0xE8, target); }
  u32 Jmp(u32 target) { return Rel32(0xE9, target); }
  u32 Ja(u32 target) {  // 0F 87 rel32
    u32 start = Emit({0x0F, 0x87});
    Imm32(target - (at + 4));
    return start;
  }
  u32 Jz(u32 target) {
    u32 start = Emit({0x0F, 0x84});
    Imm32(target - (at + 4));
    return start;
  }
  // Relocated absolute operand: the dword at the cursor becomes a site.
  u32 Abs32(u32 v, bool relocated = true) {
    u32 site = at;
    Dword(site, v, relocated);
    at += 4;
    return site;
  }
  u32 CmpEcx(int imm8) { return Emit({0x83, 0xF9, imm8 & 0xFF}); }
  u32 JmpTable(u32 table, int modrm_sib = 0x8D) {  // jmp [ecx*4 + table]
    u32 start = Emit({0xFF, 0x24, modrm_sib});
    Abs32(table);
    return start;
  }

  // Call after the bytes are placed: the relocation list is ascending.
  void Finish() {
    auto& r = module().image.relocs;
    std::sort(r.begin(), r.end());
    r.erase(std::unique(r.begin(), r.end()), r.end());
    IndexCodeRefs(*p, module());
  }

  std::unique_ptr<Program> p;
  u32 at;

 private:
  bool relocatable_ = true;
};

}  // namespace lifter::test
