// The guest CPU state shared by generated code, the runtime and libtalvo_x87,
// and the few plain records that travel between them. Types only.
#pragma once

#include <cstdint>
#include <cstring>

#include "x87/state.h"

namespace talvo {

// One 128-bit XMM register value. Lanes are little-endian: single lane i is
// bytes 4i..4i+3, double lane i bytes 8i..8i+7. Xmm{} is all zero bits.
struct alignas(16) Xmm {
  uint8_t b[16];

  uint32_t F32(int i) const { uint32_t v; std::memcpy(&v, b + 4 * i, 4); return v; }
  uint64_t F64(int i) const { uint64_t v; std::memcpy(&v, b + 8 * i, 8); return v; }
  void SetF32(int i, uint32_t v) { std::memcpy(b + 4 * i, &v, 4); }
  void SetF64(int i, uint64_t v) { std::memcpy(b + 8 * i, &v, 8); }
};
static_assert(sizeof(Xmm) == 16);

// One guest thread's CPU state. The general registers each sit in an 8-byte
// slot whose low 32 bits hold the value.
struct Ctx {
  alignas(8) uint32_t eax;
  alignas(8) uint32_t ecx;
  alignas(8) uint32_t edx;
  alignas(8) uint32_t ebx;
  alignas(8) uint32_t esp;
  alignas(8) uint32_t ebp;
  alignas(8) uint32_t esi;
  alignas(8) uint32_t edi;
  uint32_t eflags;
  uint32_t fs;        // guest address of the thread environment block
  x87::State fpu;
  Xmm xmm[8];
  uint32_t mxcsr;
};

// One row of the game module's table of lifted functions.
struct LiftedFn {
  uint32_t address;
  void (*fn)(Ctx&);
};

// Thrown by generated code to continue the guest at another address.
struct GuestResume {
  uint32_t target;  // guest address to continue at
  uint32_t ebp;     // frame pointer of the activation that must catch it
  uint32_t site;    // address of the throwing instruction
};

}  // namespace talvo
