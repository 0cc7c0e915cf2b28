// The guarded guest accesses of lifted functions that hold resume sites
// (see runtime/lifted.h, which routes such functions' accesses here).
#pragma once

#include <cstdint>

#include "runtime/contract/export.h"

namespace talvo::lift {

struct Guarded {
  uint8_t* p;
};
inline uint8_t* operator+(Guarded b, uint32_t address) { return b.p + address; }

TALVO_RUNTIME_API uint8_t GuardedLoad8(const uint8_t* p);
TALVO_RUNTIME_API uint16_t GuardedLoad16(const uint8_t* p);
TALVO_RUNTIME_API uint32_t GuardedLoad32(const uint8_t* p);
TALVO_RUNTIME_API uint64_t GuardedLoad64(const uint8_t* p);
TALVO_RUNTIME_API void GuardedLoad128(const uint8_t* p, void* out);
TALVO_RUNTIME_API void GuardedStore8(uint8_t* p, uint8_t v);
TALVO_RUNTIME_API void GuardedStore16(uint8_t* p, uint16_t v);
TALVO_RUNTIME_API void GuardedStore32(uint8_t* p, uint32_t v);
TALVO_RUNTIME_API void GuardedStore64(uint8_t* p, uint64_t v);
TALVO_RUNTIME_API void GuardedStore128(uint8_t* p, const void* in);
// An atomic add of 0 to the first and the last byte of n: faults as the
// locked operation on those bytes would, and changes nothing.
TALVO_RUNTIME_API void GuardedTouch(uint8_t* p, uint32_t n);

}  // namespace talvo::lift
