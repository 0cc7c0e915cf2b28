// Host-implemented COM objects handed to guest code. A component derives from
// com::Object, builds one guest vtable per interface from its registered
// handlers (one per method, registered as "<Interface>::<Method>" in its
// DLL) and publishes the object: the guest then holds a 16-byte guest object
// whose first word points at that vtable, so a call through it reaches the
// handler, which turns the guest `this` back into the host object.
//
//   struct Counter : com::Object { int n = 0; };
//   const uint32_t vt = com::Vtable("mycomp.dll", "ICounter", {"QueryInterface", "AddRef", "Release", "Add"});
//   auto obj = std::make_shared<Counter>();
//   obj->refs = 1;
//   const uint32_t guest_pointer = com::Publish(obj, vt);
//
// Reference counts stay on the host: AddRef and Release handlers call
// com::AddRef / com::Release, and the last Release clears and frees the guest
// object and drops the host one.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <memory>
#include <string>

#include "runtime/contract/export.h"

namespace talvo {

namespace guest {
// A GUID as guest memory holds it (little-endian fields).
struct GUID {
  uint32_t Data1 = 0;
  uint16_t Data2 = 0;
  uint16_t Data3 = 0;
  uint8_t Data4[8] = {};
  bool operator==(const GUID&) const = default;
};
}  // namespace guest

namespace com {

struct TALVO_RUNTIME_API Object {
  virtual ~Object();
  uint32_t guest = 0;  // the guest object's address, set by Publish
  int32_t refs = 0;    // the COM reference count (set by the creator, then AddRef/Release)
};

// The guest vtable of an interface: one thunk per method, made once per
// interface name (a later call returns the first table whatever it names).
TALVO_RUNTIME_API uint32_t Vtable(const std::string& module, const std::string& interface_name,
                                  std::initializer_list<std::string> methods);

// Places the 16-byte guest object {vtable, "ZCOM", its own address, 0} on the
// process heap and enters the object in the table; returns its address.
TALVO_RUNTIME_API uint32_t Publish(const std::shared_ptr<Object>& object, uint32_t vtable);

// The live published object at a guest address, or null.
TALVO_RUNTIME_API std::shared_ptr<Object> Lookup(uint32_t address);

// The new count; an address that is no live object ends the run.
TALVO_RUNTIME_API uint32_t AddRef(uint32_t address);
TALVO_RUNTIME_API uint32_t Release(uint32_t address);

// The 16 bytes at a guest address; whether they equal a GUID (false for 0).
TALVO_RUNTIME_API guest::GUID ReadGuid(uint32_t address);
TALVO_RUNTIME_API bool GuidEq(uint32_t address, const guest::GUID& guid);

}  // namespace com
}  // namespace talvo
