// Runs lifted functions of a game module in process: the module's PE image
// is laid into a guest arena at the base it was lifted at, and a cdecl call
// is made on a guest stack with a return-address sentinel, straight into the
// generated function from the module's table.
#pragma once

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "image/guest_memory.h"
#include "image/pe_image.h"
#include "runtime/contract/ctx.h"
#include "runtime/lifted.h"
// After the generated-code header, so that a runtime entry point or the
// guest base whose declaration drifts from the header's fails to compile.
#include "runtime/core/dispatch.h"
#include "runtime/core/process.h"

namespace talvo {
extern const LiftedFn kLiftedFunctions[];
extern const uint32_t kLiftedFunctionCount;
}  // namespace talvo

namespace lifter::test {

class GuestModule {
 public:
  static constexpr uint32_t kStackLow = 0x00100000, kStackSize = 0x00100000;
  static constexpr uint32_t kSentinel = 0x7F0FFFF0;

  explicit GuestModule(const std::string& path) {
    EXPECT_TRUE(memory_.Reserve());
    std::string error;
    EXPECT_TRUE(image_.Load(path, memory_, &error)) << error;
    EXPECT_TRUE(memory_.Commit(kStackLow, kStackSize, talvo::Prot::ReadWrite));
    talvo::g_guest_base = memory_.base();
  }

  uint32_t Export(const std::string& name) const {
    for (const talvo::PeExport& e : image_.exports)
      if (e.name == name) return e.address;
    ADD_FAILURE() << "no export " << name;
    return 0;
  }

  // The generated function of an entry, from the module's table.
  void (*Lifted(uint32_t entry) const)(talvo::Ctx&) {
    const talvo::LiftedFn* end = talvo::kLiftedFunctions + talvo::kLiftedFunctionCount;
    const talvo::LiftedFn* row = std::lower_bound(
        talvo::kLiftedFunctions, end, entry,
        [](const talvo::LiftedFn& r, uint32_t a) { return r.address < a; });
    if (row == end || row->address != entry) {
      ADD_FAILURE() << "entry " << std::hex << entry << " is not lifted";
      return nullptr;
    }
    return row->fn;
  }

  // cdecl call with 32-bit stack arguments; the callee-saved registers carry
  // marker values that a correct function gives back.
  talvo::Ctx Call(uint32_t entry, const std::vector<uint32_t>& args) {
    talvo::Ctx c{};
    c.eflags = 0x202;
    uint32_t esp = kStackLow + kStackSize - 64;
    for (size_t i = args.size(); i-- > 0;) {
      esp -= 4;
      memory_.write<uint32_t>(esp, args[i]);
    }
    esp -= 4;
    memory_.write<uint32_t>(esp, kSentinel);
    c.esp = esp;
    c.ebx = 0xB0B0B0B0;
    c.esi = 0x51515151;
    c.edi = 0xD1D1D1D1;
    c.ebp = 0xEBEBEBEB;
    entry_esp_ = esp;
    if (auto fn = Lifted(entry)) fn(c);
    return c;
  }

  // After Call: the ret popped the return address, and cdecl's callee-saved
  // registers are as they were.
  void ExpectCdeclReturn(const talvo::Ctx& c) const {
    EXPECT_EQ(c.esp, entry_esp_ + 4);
    EXPECT_EQ(c.ebx, 0xB0B0B0B0u);
    EXPECT_EQ(c.esi, 0x51515151u);
    EXPECT_EQ(c.edi, 0xD1D1D1D1u);
    EXPECT_EQ(c.ebp, 0xEBEBEBEBu);
  }

  talvo::GuestMemory& memory() { return memory_; }

 private:
  talvo::GuestMemory memory_;
  talvo::PeImage image_;
  uint32_t entry_esp_ = 0;
};

}  // namespace lifter::test
