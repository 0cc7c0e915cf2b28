// The guest CPU state that libtalvo_x87, libtalvo_runtime and generated
// code share: the x87 register file, the XMM registers and the whole
// per-thread context. Plain types only; it includes nothing of the system, so
// that each library's headers can include it without including the other's.
#pragma once

#include <cstdint>
#include <cstring>

namespace talvo::x87 {

// One 80-bit extended value (the layout of SoftFloat's extFloat80M).
struct F80 {
  uint64_t sig;  // significand, explicit integer bit J in bit 63
  uint16_t se;   // bit 15 sign, bits 0..14 biased exponent (bias 16383)
};

inline constexpr F80 kIndefinite{0xC000000000000000ull, 0xFFFF};

// A register may be held as a double instead (the fast cases of the State
// operations, x87/x87.h, compute in doubles): while bit p of `dvalid` is set,
// physical register p is exactly d[p], always a zero or a normal double, and
// r[p] is stale. Code outside libtalvo_x87 that reads or writes r[] calls
// x87::Sync first, as every library operation that touches r[] does.
struct State {
  F80 r[8];          // physical registers; ST(i) is r[(top + i) & 7]
  uint32_t cw;       // control word; only bits within 0x1F7F are set
  uint16_t sw;       // status word without TOP, ES and B (bits within 0x477F)
  uint8_t empty;     // bit i set: physical register i is empty
  uint8_t top;       // physical index of ST(0)
  uint8_t pending;   // 1 once an unmasked exception occurred
  uint8_t dvalid;    // bit p set: physical register p is d[p]
  uint32_t last_ip;
  uint32_t last_dp;
  uint16_t last_op;
  double d[8];       // the registers held as doubles (see dvalid)
};

}  // namespace talvo::x87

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
  // 1 while generated code keeps this thread's MXCSR flags in the host's
  // MXCSR (see sse::HostFlags): the guest's flags are then mxcsr's together
  // with the host's; 2 while it has set them aside (sse::LibraryMxcsr).
  uint32_t mxcsr_in_host = 0;
  // Nonzero while another thread asks this one to stop (suspended or
  // ended): the safe points of generated code test it
  // (runtime/contract/safe_point.h). Written by the runtime only, atomically.
  uint32_t stop_pending = 0;
};

}  // namespace talvo
