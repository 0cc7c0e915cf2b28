// Guest COM objects implemented on the host, called through their guest
// vtables exactly as compiled guest code calls them, and ole32's GUID
// functions. Oracle for GUID texts: Python's uuid module.
#include <gtest/gtest.h>

#include <set>
#include <sstream>
#include <string>

#include "runtime/kernel32/tests/win32_rig.h"
#include "runtime/ole32/com.h"

namespace talvo {
namespace {

// The component of com_counter.cpp (comhost.dll): ICounter {QueryInterface,
// AddRef, Release, Add, Get}.
constexpr guest::GUID kIidUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr guest::GUID kIidCounter{0x6B29FC40, 0xCA47, 0x1067, {0xB3, 0x1D, 0x00, 0xDD, 0x01, 0x06, 0x62, 0xDA}};

class Win32Com : public test::Win32Rig {
 protected:
  // obj->lpVtbl->method(obj, args...) as compiled code makes it: this and the
  // arguments pushed, then an indirect call through the vtable slot.
  static uint32_t Method(uint32_t obj, uint32_t index, std::initializer_list<uint32_t> args) {
    Ctx& c = C();
    const uint32_t esp = c.esp;
    for (auto it = args.end(); it != args.begin();) Push(c, *--it);
    Push(c, obj);
    Push(c, test::kRigReturn);
    Dispatch(c, Rd32(Rd32(obj) + 4 * index), test::kRigReturn - 6);
    EXPECT_EQ(c.esp, esp) << "method " << index;
    c.esp = esp;
    return c.eax;
  }
  static void Push(Ctx& c, uint32_t v) {
    c.esp -= 4;
    Wr32(c.esp, v);
  }
  static uint32_t Guid(const guest::GUID& g) {
    const uint32_t a = Alloc(16);
    Wr32(a, g.Data1);
    Wr16(a + 4, g.Data2);
    Wr16(a + 6, g.Data3);
    std::memcpy(GPtr(a + 8), g.Data4, 8);
    return a;
  }
  static uint32_t Ole(const char* name, std::initializer_list<uint32_t> args) { return Call("ole32.dll", name, args); }
  static uint32_t NewCounter() {
    const uint32_t out = Alloc(4);
    EXPECT_EQ(Call("comhost.dll", "CreateCounter", {out}), 0u);
    return Rd32(out);
  }
  static uint32_t Alive() { return Call("comhost.dll", "CountersAlive", {}); }
};

TEST_F(Win32Com, PublishedObjectsAreCalledThroughTheirVtables) {
  const uint32_t alive = Alive();
  const uint32_t obj = NewCounter();
  EXPECT_EQ(Alive(), alive + 1);
  // Layout: vtable, "ZCOM", its own address, 0.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(GPtr(obj + 4)), 4), "ZCOM");
  EXPECT_EQ(Rd32(obj + 8), obj);
  EXPECT_EQ(Rd32(obj + 12), 0u);
  const uint32_t vt = Rd32(obj);
  EXPECT_EQ(Rd32(vt + 12), hle::ThunkFor("comhost.dll", "ICounter::Add"));

  EXPECT_EQ(Method(obj, 3, {5}), 5u);
  EXPECT_EQ(Method(obj, 3, {uint32_t(-2)}), 3u);
  EXPECT_EQ(Method(obj, 4, {}), 3u);
  const uint32_t out = Alloc(4);
  EXPECT_EQ(Method(obj, 0, {Guid(kIidCounter), out}), 0u);
  EXPECT_EQ(Rd32(out), obj);
  EXPECT_EQ(Method(obj, 0, {Guid({1, 2, 3, {4}}), out}), 0x80004002u);
  EXPECT_EQ(Rd32(out), 0u);
  EXPECT_EQ(Method(obj, 1, {}), 3u);  // the QueryInterface took one
  EXPECT_EQ(Method(obj, 2, {}), 2u);
  EXPECT_EQ(Method(obj, 2, {}), 1u);
  EXPECT_EQ(Method(obj, 2, {}), 0u);
  // The last Release clears the guest object and lets the host one go.
  EXPECT_EQ(Rd32(obj), 0u);
  EXPECT_EQ(Rd32(obj + 4), 0u);
  EXPECT_EQ(com::Lookup(obj), nullptr);
  EXPECT_EQ(Alive(), alive);
  // One vtable per interface name, whatever a later call names.
  EXPECT_EQ(com::Vtable("other.dll", "ICounter", {"X"}), vt);
  EXPECT_NE(com::Vtable("comhost.dll", "IOther", {"QueryInterface"}), vt);
}

TEST_F(Win32Com, CountsOnObjectsThatAreNotLiveEndTheRun) {
  const uint32_t obj = NewCounter();
  EXPECT_EQ(com::Release(obj), 0u);
  char want[64];
  std::snprintf(want, sizeof want, "Release on unknown COM object %08X", obj);
  EXPECT_EXIT(com::Release(obj), ::testing::ExitedWithCode(3), want);
  std::snprintf(want, sizeof want, "AddRef on unknown COM object %08X", obj + 16);
  EXPECT_EXIT(com::AddRef(obj + 16), ::testing::ExitedWithCode(3), want);
}

TEST_F(Win32Com, GuidTextsAgreeWithPythonUuid) {
  // bytes_le (the guest's layout), the upper-case text in braces.
  const std::string table = test::PythonOutput(
      "import random, uuid\n"
      "random.seed(17)\n"
      "for _ in range(300):\n"
      "  u = uuid.UUID(int=random.getrandbits(128))\n"
      "  print(u.bytes_le.hex(), '{' + str(u).upper() + '}')\n");
  std::istringstream in(table);
  const uint32_t guid = Alloc(16), text = Alloc(80), parsed = Alloc(16);
  int rows = 0;
  for (std::string hex, braces; in >> hex >> braces; ++rows) {
    for (uint32_t i = 0; i < 16; ++i) Wr8(guid + i, uint8_t(std::stoul(hex.substr(2 * i, 2), nullptr, 16)));
    ASSERT_EQ(Ole("StringFromGUID2", {guid, text, 39}), 39u);
    ASSERT_EQ(win32::Narrow(GWStr(text)), braces);
    // Lower-case digits read as well.
    ASSERT_EQ(Ole("IIDFromString", {WStr(win32::Widen(win32::Lower(braces))), parsed}), 0u);
    ASSERT_EQ(std::memcmp(GPtr(parsed), GPtr(guid), 16), 0) << braces;
  }
  EXPECT_EQ(rows, 300);
  // Too small a buffer; text that is no GUID.
  std::memset(GPtr(text), 0x55, 80);
  EXPECT_EQ(Ole("StringFromGUID2", {guid, text, 38}), 0u);
  EXPECT_EQ(Rd8(text), 0x55);
  const uint32_t before = Rd32(parsed);
  for (const char* bad : {"6B29FC40-CA47-1067-B31D-00DD010662DA", "{6B29FC40-CA47-1067-B31D-00DD0106}", "", "{xyz}"})
    EXPECT_EQ(Ole("IIDFromString", {WStr(win32::Widen(bad)), parsed}), 0x80070057u) << bad;
  EXPECT_EQ(Rd32(parsed), before);
  EXPECT_EQ(Ole("IIDFromString", {WStr(u"{6B29FC40-CA47-1067-B31D-00DD010662DA}"), parsed}), 0u);
  EXPECT_TRUE(com::GuidEq(parsed, kIidCounter));
  EXPECT_FALSE(com::GuidEq(0, kIidCounter));
}

TEST_F(Win32Com, Ole32StartUpGuidsAndNoClasses) {
  EXPECT_EQ(Ole("CoInitialize", {0}), 0u);
  EXPECT_EQ(Ole("CoInitializeEx", {0, 2}), 0u);
  const uint32_t g = Alloc(16);
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    ASSERT_EQ(Ole("CoCreateGuid", {g}), 0u);
    ASSERT_EQ(Rd8(g + 7) >> 4, 4) << i;
    seen.insert(std::string(reinterpret_cast<const char*>(GPtr(g)), 16));
  }
  EXPECT_EQ(seen.size(), 1000u);
  const uint32_t ppv = Alloc(4);
  Wr32(ppv, 0xDEAD);
  EXPECT_EQ(Ole("CoCreateInstance", {Guid(kIidCounter), 0, 1, Guid(kIidUnknown), ppv}), 0x80040154u);
  EXPECT_EQ(Rd32(ppv), 0u);
  EXPECT_EQ(Ole("CoUninitialize", {}), 0u);
}

}  // namespace
}  // namespace talvo
