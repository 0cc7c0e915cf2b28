// Guest COM objects implemented on the host, and ole32: COM start-up, a
// CoCreateInstance that offers no classes, and the GUID helpers.
#include "runtime/ole32/com.h"

#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <random>

#include "image/log.h"
#include "runtime/core/hle.h"
#include "runtime/kernel32/kernel32.h"

namespace talvo {
namespace com {
namespace {

// Guards both maps and the reference counts that AddRef and Release change.
std::recursive_mutex g_mu;
std::map<std::string, uint32_t> g_vtables;
// Holds a share of each published object, so it lives until its count reaches zero even after the
// creator drops its own pointer.
std::map<uint32_t, std::shared_ptr<Object>> g_objects;

}  // namespace

Object::~Object() = default;

// Lookup by interface name and building on a miss share one lock, so two threads cannot make two
// tables for one name. Slot i lies at table + 4 * i, so the methods must come in the interface's
// own order: five names take 20 bytes, with the fourth thunk at offset 12.
uint32_t Vtable(const std::string& module, const std::string& interface_name,
                std::initializer_list<std::string> methods) {
  std::lock_guard lock(g_mu);
  const auto it = g_vtables.find(interface_name);
  if (it != g_vtables.end()) return it->second;
  const uint32_t table = HeapAllocProcess(uint32_t(4 * methods.size()), false);
  uint32_t at = table;
  for (const std::string& m : methods) {
    Wr32(at, hle::ThunkFor(module, interface_name + "::" + m));
    at += 4;
  }
  g_vtables[interface_name] = table;
  return table;
}

// Leaves refs alone, so the creator sets it beforehand: from 0, the first Release would count to
// -1, miss its test for 0 and keep the object.
uint32_t Publish(const std::shared_ptr<Object>& object, uint32_t vtable) {
  const uint32_t a = HeapAllocProcess(16, true);
  Wr32(a, vtable);
  std::memcpy(GPtr(a + 4), "ZCOM", 4);
  Wr32(a + 8, a);
  object->guest = a;
  std::lock_guard lock(g_mu);
  g_objects[a] = object;
  return a;
}

// The caller gets a share of its own, so the object survives a last Release on another thread
// while it is in use.
std::shared_ptr<Object> Lookup(uint32_t address) {
  std::lock_guard lock(g_mu);
  const auto it = g_objects.find(address);
  return it == g_objects.end() ? nullptr : it->second;
}

uint32_t AddRef(uint32_t address) {
  std::lock_guard lock(g_mu);
  const auto it = g_objects.find(address);
  if (it == g_objects.end()) FatalF("AddRef on unknown COM object %08X", address);
  return uint32_t(++it->second->refs);
}

uint32_t Release(uint32_t address) {
  std::shared_ptr<Object> last;  // dropped after the lock: the destructor never runs under it
  uint32_t count;
  {
    std::lock_guard lock(g_mu);
    const auto it = g_objects.find(address);
    if (it == g_objects.end()) FatalF("Release on unknown COM object %08X", address);
    count = uint32_t(--it->second->refs);
    if (it->second->refs == 0) {
      // Moved out first, since erase could otherwise destroy the object here with the lock held.
      last = std::move(it->second);
      g_objects.erase(it);
      Wr32(address, 0);
      Wr32(address + 4, 0);
      // The entry is gone before the lock is let go, so Publish can enter a reused address afresh.
      HeapFreeProcess(address);
    }
  }
  return count;
}

guest::GUID ReadGuid(uint32_t address) {
  guest::GUID g;
  g.Data1 = Rd32(address);
  g.Data2 = Rd16(address + 4);
  g.Data3 = Rd16(address + 6);
  std::memcpy(g.Data4, GPtr(address + 8), 8);
  return g;
}

bool GuidEq(uint32_t address, const guest::GUID& guid) { return address != 0 && ReadGuid(address) == guid; }

}  // namespace com

namespace {

using hle::Arg;

uint32_t hle_CoInitialize(Ctx&) { return 0; }
uint32_t hle_CoUninitialize(Ctx&) { return 0; }

uint32_t hle_CoCreateInstance(Ctx& c) {
  const uint32_t clsid = Arg(c, 0), ppv = Arg(c, 4);
  WarnF("CoCreateInstance({%08X-...}): class not available\n", clsid ? Rd32(clsid) : 0u);
  if (ppv) Wr32(ppv, 0);
  return 0x80040154u;  // REGDB_E_CLASSNOTREG
}

uint32_t hle_CoCreateGuid(Ctx& c) {
  static std::mt19937_64 engine{std::random_device{}()};
  const uint32_t g = Arg(c, 0);
  for (uint32_t i = 0; i < 4; ++i) Wr32(g + 4 * i, uint32_t(engine()));
  // Data3 is little-endian at offset 6, so byte 7 is its high byte and the upper half of that is
  // the version, 4 for random GUIDs: 0xAB becomes 0x4B.
  Wr8(g + 7, uint8_t((Rd8(g + 7) & 0x0F) | 0x40));
  return 0;
}

uint32_t hle_StringFromGUID2(Ctx& c) {
  const guest::GUID g = com::ReadGuid(Arg(c, 0));
  char text[40];
  std::snprintf(text, sizeof text, "{%08X-%04X-%04X-%02X%02X-%02X%02X%02X%02X%02X%02X}", g.Data1, g.Data2, g.Data3,
                g.Data4[0], g.Data4[1], g.Data4[2], g.Data4[3], g.Data4[4], g.Data4[5], g.Data4[6], g.Data4[7]);
  // The text is 38 characters and a terminator. A buffer of 38 gets 0 back and is left untouched.
  if (Arg(c, 2) < 39) return 0;
  PutWStr(Arg(c, 1), text);
  return 39;
}

uint32_t hle_IIDFromString(Ctx& c) {
  const std::string s = win32::Narrow(GWStr(Arg(c, 0)));
  unsigned d1, d2, d3, b[8];
  // Eleven fields must be read before anything is written to the guest. A text cut short as
  // {6B29FC40-CA47-1067-B31D-00DD0106} yields nine, so the output keeps its old bytes.
  if (std::sscanf(s.c_str(), "{%8x-%4x-%4x-%2x%2x-%2x%2x%2x%2x%2x%2x}", &d1, &d2, &d3, &b[0], &b[1], &b[2], &b[3],
                  &b[4], &b[5], &b[6], &b[7]) != 11)
    return 0x80070057u;  // E_INVALIDARG
  const uint32_t out = Arg(c, 1);
  Wr32(out, d1);
  Wr16(out + 4, uint16_t(d2));
  Wr16(out + 6, uint16_t(d3));
  for (uint32_t i = 0; i < 8; ++i) Wr8(out + 8 + i, uint8_t(b[i]));
  return 0;
}

hle::Registrar r_CoInitialize("ole32.dll", "CoInitialize", 1, hle_CoInitialize);
hle::Registrar r_CoInitializeEx("ole32.dll", "CoInitializeEx", 2, hle_CoInitialize);
hle::Registrar r_CoUninitialize("ole32.dll", "CoUninitialize", 0, hle_CoUninitialize);
hle::Registrar r_CoCreateInstance("ole32.dll", "CoCreateInstance", 5, hle_CoCreateInstance);
hle::Registrar r_CoCreateGuid("ole32.dll", "CoCreateGuid", 1, hle_CoCreateGuid);
hle::Registrar r_StringFromGUID2("ole32.dll", "StringFromGUID2", 3, hle_StringFromGUID2);
hle::Registrar r_IIDFromString("ole32.dll", "IIDFromString", 2, hle_IIDFromString);

}  // namespace
}  // namespace talvo
