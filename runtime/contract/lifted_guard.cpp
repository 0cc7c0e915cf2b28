// The guarded guest accesses of lifted functions that hold resume sites
// (runtime/lifted.h). Each is a call the game module cannot see into, so a
// host fault inside one unwinds into the calling function at a call site.
#include <cstdint>

#include "runtime/contract/guest_access.h"
#include "runtime/contract/lifted_guard.h"

namespace talvo::lift {

namespace {
// The same accesses as the inline ones of generated code, so that a guarded
// function orders its guest accesses as every other does.
template <typename T>
T Load(const uint8_t* p) {
  return detail::LoadGuest<T>(p);
}
template <typename T>
void Store(uint8_t* p, T v) {
  detail::StoreGuest<T>(p, v);
}
typedef uint8_t Bytes16 __attribute__((vector_size(16)));
}  // namespace

// Kept together in a section of their own: a thread interrupted inside one
// may be ended there (runtime/core/thread_stop.cpp), since its caller waits
// at a call site.
#if defined(__linux__)
#define TALVO_GUARDED __attribute__((section("talvo_guarded")))
#else
#define TALVO_GUARDED
#endif

TALVO_GUARDED uint8_t GuardedLoad8(const uint8_t* p) { return Load<uint8_t>(p); }
TALVO_GUARDED uint16_t GuardedLoad16(const uint8_t* p) { return Load<uint16_t>(p); }
TALVO_GUARDED uint32_t GuardedLoad32(const uint8_t* p) { return Load<uint32_t>(p); }
TALVO_GUARDED uint64_t GuardedLoad64(const uint8_t* p) { return Load<uint64_t>(p); }
TALVO_GUARDED void GuardedLoad128(const uint8_t* p, void* out) {
  const Bytes16 v = Load<Bytes16>(p);
  __builtin_memcpy(out, &v, 16);
}
TALVO_GUARDED void GuardedStore8(uint8_t* p, uint8_t v) { Store(p, v); }
TALVO_GUARDED void GuardedStore16(uint8_t* p, uint16_t v) { Store(p, v); }
TALVO_GUARDED void GuardedStore32(uint8_t* p, uint32_t v) { Store(p, v); }
TALVO_GUARDED void GuardedStore64(uint8_t* p, uint64_t v) { Store(p, v); }
TALVO_GUARDED void GuardedStore128(uint8_t* p, const void* in) {
  Bytes16 v;
  __builtin_memcpy(&v, in, 16);
  Store(p, v);
}
TALVO_GUARDED void GuardedTouch(uint8_t* p, uint32_t n) {
  __atomic_fetch_add(p, uint8_t(0), __ATOMIC_RELAXED);
  if (n > 1) __atomic_fetch_add(p + n - 1, uint8_t(0), __ATOMIC_RELAXED);
}

}  // namespace talvo::lift
