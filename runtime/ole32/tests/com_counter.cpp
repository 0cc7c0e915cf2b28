// A host-implemented COM component for tests: comhost.dll's CreateCounter
// publishes an ICounter {QueryInterface, AddRef, Release, Add, Get} object;
// CountersAlive tells how many host objects exist. Linked into the rig tests
// and loaded by the launcher (--lib) for the guest that calls it.
#include "runtime/core/hle.h"
#include "runtime/ole32/com.h"

namespace talvo {
namespace {

constexpr guest::GUID kIidUnknown{0x00000000, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};
constexpr guest::GUID kIidCounter{0x6B29FC40, 0xCA47, 0x1067, {0xB3, 0x1D, 0x00, 0xDD, 0x01, 0x06, 0x62, 0xDA}};

int g_alive = 0;

struct Counter : com::Object {
  int32_t total = 0;
  Counter() { ++g_alive; }
  ~Counter() override { --g_alive; }
};

std::shared_ptr<Counter> Self(Ctx& c) {
  return std::static_pointer_cast<Counter>(com::Lookup(hle::Arg(c, 0)));
}

uint32_t hle_CreateCounter(Ctx& c) {
  const uint32_t vt =
      com::Vtable("comhost.dll", "ICounter", {"QueryInterface", "AddRef", "Release", "Add", "Get"});
  auto counter = std::make_shared<Counter>();
  counter->refs = 1;
  Wr32(hle::Arg(c, 0), com::Publish(counter, vt));
  return 0;
}

uint32_t hle_CountersAlive(Ctx&) { return uint32_t(g_alive); }

uint32_t hle_QueryInterface(Ctx& c) {
  const uint32_t self = hle::Arg(c, 0), iid = hle::Arg(c, 1), out = hle::Arg(c, 2);
  if (com::GuidEq(iid, kIidUnknown) || com::GuidEq(iid, kIidCounter)) {
    com::AddRef(self);
    Wr32(out, self);
    return 0;
  }
  Wr32(out, 0);
  return 0x80004002u;  // E_NOINTERFACE
}

uint32_t hle_AddRef(Ctx& c) { return com::AddRef(hle::Arg(c, 0)); }
uint32_t hle_Release(Ctx& c) { return com::Release(hle::Arg(c, 0)); }
uint32_t hle_Add(Ctx& c) { return uint32_t(Self(c)->total += int32_t(hle::Arg(c, 1))); }
uint32_t hle_Get(Ctx& c) { return uint32_t(Self(c)->total); }

hle::Registrar r_create("comhost.dll", "CreateCounter", 1, hle_CreateCounter);
hle::Registrar r_alive("comhost.dll", "CountersAlive", 0, hle_CountersAlive);
hle::Registrar r_qi("comhost.dll", "ICounter::QueryInterface", 3, hle_QueryInterface);
hle::Registrar r_addref("comhost.dll", "ICounter::AddRef", 1, hle_AddRef);
hle::Registrar r_release("comhost.dll", "ICounter::Release", 1, hle_Release);
hle::Registrar r_add("comhost.dll", "ICounter::Add", 2, hle_Add);
hle::Registrar r_get("comhost.dll", "ICounter::Get", 1, hle_Get);

}  // namespace
}  // namespace talvo
