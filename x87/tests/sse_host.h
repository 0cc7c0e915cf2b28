// The host's SSE unit for tests: dst and src in xmm0 and xmm1, one
// instruction under the given MXCSR, MXCSR read back and restored
// (compares into flags and conversions to integers give their result in
// lane 0).
#pragma once

#include <cstdint>

#include "x87/sse.h"

namespace talvo::sse {
namespace {

// Turns single SSE instructions into plain functions that take an MXCSR value and two registers
// and return a HostOut, so a test can use the processor as its reference. A wrapper loads the
// caller's MXCSR, moves the operands into registers, runs the instruction, stores the result with
// the new MXCSR, and then loads this default: exceptions masked, round to nearest, flags clear.
// Flag comparisons and integer conversions have macros of their own, because their result does not
// arrive in an XMM register; they place it in lane 0 of a zeroed one. The wrappers are defined for
// x86-64 builds.
constexpr uint32_t kDefaultMxcsr = 0x1F80;

// The outcome of one instruction. Both members are read before the default MXCSR goes back in, so
// they describe the instruction and not the clean-up after it.
struct HostOut {
  // For arithmetic this is the full 16 bytes of xmm0, including the lanes a scalar instruction
  // leaves as they were, so a comparison also covers what must not change.
  Xmm dst;
  // The low six bits are sticky exception flags: the processor adds to them and does not clear
  // them. With 0x1F81 going in, bit 0 is still set on return even if the operation was valid, so
  // start from clear flags to learn what one instruction raised.
  uint32_t mxcsr;
};

// MXCSR must be loaded before the instruction and stored before the default returns, or the
// rounding mode would not apply and the flags would be lost. MOVUPS accepts unaligned memory and
// raises no floating-point flags, so new flags come from insn alone. Callers must keep the
// exceptions masked, since an unmasked one would trap the test process, and the upper 16 bits
// zero, since LDMXCSR faults on reserved bits.
#define SSE_HOST(name, insn)                                                              \
  HostOut name(uint32_t mxcsr, Xmm dst, Xmm src) {                                        \
    uint32_t out;                                                                         \
    __asm__ volatile("ldmxcsr %[m]\n\tmovups %[d], %%xmm0\n\tmovups %[s], %%xmm1\n\t" insn \
                     "\n\tmovups %%xmm0, %[d]\n\tstmxcsr %[o]\n\tldmxcsr %[def]"          \
                     : [d] "+m"(dst), [o] "=m"(out)                                       \
                     : [m] "m"(mxcsr), [s] "m"(src), [def] "m"(kDefaultMxcsr)             \
                     : "xmm0", "xmm1");                                                   \
    return {dst, out};                                                                    \
  }

// The compare forms take their predicate as an immediate.
#define SSE_HOST_CMP(name, insn)                                                                  \
  template <int P>                                                                                \
  HostOut name(uint32_t m, Xmm d, Xmm s) {                                                        \
    uint32_t out;                                                                                 \
    __asm__ volatile("ldmxcsr %[m]\n\tmovups %[d], %%xmm0\n\tmovups %[s], %%xmm1\n\t" insn       \
                     " %[p], %%xmm1, %%xmm0\n\tmovups %%xmm0, %[d]\n\tstmxcsr %[o]\n\tldmxcsr %[def]" \
                     : [d] "+m"(d), [o] "=m"(out)                                                 \
                     : [m] "m"(m), [s] "m"(s), [def] "m"(kDefaultMxcsr), [p] "i"(P)               \
                     : "xmm0", "xmm1");                                                           \
    return {d, out};                                                                              \
  }

#if defined(__x86_64__)
// In this syntax the destination comes last, so SUB gives dst - src and DIV gives dst / src: Subss
// of 3 and 1 is 2. Scalar forms write the low lane and keep the rest of dst. SQRT and the
// conversions take their input from src, but their scalar forms still need dst for the lanes that
// pass through.
SSE_HOST(Addss, "addss %%xmm1, %%xmm0")
SSE_HOST(Addps, "addps %%xmm1, %%xmm0")
SSE_HOST(Addsd, "addsd %%xmm1, %%xmm0")
SSE_HOST(Addpd, "addpd %%xmm1, %%xmm0")
SSE_HOST(Subss, "subss %%xmm1, %%xmm0")
SSE_HOST(Subps, "subps %%xmm1, %%xmm0")
SSE_HOST(Subsd, "subsd %%xmm1, %%xmm0")
SSE_HOST(Subpd, "subpd %%xmm1, %%xmm0")
SSE_HOST(Mulss, "mulss %%xmm1, %%xmm0")
SSE_HOST(Mulps, "mulps %%xmm1, %%xmm0")
SSE_HOST(Mulsd, "mulsd %%xmm1, %%xmm0")
SSE_HOST(Mulpd, "mulpd %%xmm1, %%xmm0")
SSE_HOST(Divss, "divss %%xmm1, %%xmm0")
SSE_HOST(Divps, "divps %%xmm1, %%xmm0")
SSE_HOST(Divsd, "divsd %%xmm1, %%xmm0")
SSE_HOST(Divpd, "divpd %%xmm1, %%xmm0")
SSE_HOST(Sqrtss, "sqrtss %%xmm1, %%xmm0")
SSE_HOST(Sqrtps, "sqrtps %%xmm1, %%xmm0")
SSE_HOST(Sqrtsd, "sqrtsd %%xmm1, %%xmm0")
SSE_HOST(Sqrtpd, "sqrtpd %%xmm1, %%xmm0")

SSE_HOST(Cvtss2sd, "cvtss2sd %%xmm1, %%xmm0")
SSE_HOST(Cvtsd2ss, "cvtsd2ss %%xmm1, %%xmm0")
SSE_HOST(Cvtps2pd, "cvtps2pd %%xmm1, %%xmm0")
SSE_HOST(Cvtpd2ps, "cvtpd2ps %%xmm1, %%xmm0")

SSE_HOST_CMP(Cmpps, "cmpps")
SSE_HOST_CMP(Cmpsd, "cmpsd")

// COMIS*/UCOMIS* of a (xmm0) with b (xmm1); the result code in lane 0.
#define SSE_HOST_COMI(name, insn)                                                          \
  HostOut name(uint32_t m, Xmm a, Xmm b) {                                                 \
    uint32_t out;                                                                          \
    uint8_t zf, pf, cf;                                                                    \
    __asm__ volatile("ldmxcsr %[m]\n\tmovups %[a], %%xmm0\n\tmovups %[b], %%xmm1\n\t" insn  \
                     " %%xmm1, %%xmm0\n\tsetz %[zf]\n\tsetp %[pf]\n\tsetc %[cf]\n\t"            \
                     "stmxcsr %[o]\n\tldmxcsr %[def]"                                       \
                     : [o] "=m"(out), [zf] "=m"(zf), [pf] "=m"(pf), [cf] "=m"(cf)            \
                     : [m] "m"(m), [a] "m"(a), [b] "m"(b), [def] "m"(kDefaultMxcsr)         \
                     : "xmm0", "xmm1", "cc");                                               \
    Xmm r{};                                                                               \
    r.SetF32(0, pf ? 3u : zf ? 2u : cf ? 1u : 0u);                                         \
    return {r, out};                                                                       \
  }
SSE_HOST_COMI(Comiss, "comiss")
SSE_HOST_COMI(Ucomiss, "ucomiss")
SSE_HOST_COMI(Comisd, "comisd")
SSE_HOST_COMI(Ucomisd, "ucomisd")

// CVT(T)S*2SI of src lane 0; the integer in lane 0.
#define SSE_HOST_CVTI(name, insn)                                                          \
  HostOut name(uint32_t m, Xmm, Xmm s) {                                                   \
    uint32_t out;                                                                          \
    int32_t v;                                                                             \
    __asm__ volatile("ldmxcsr %[m]\n\tmovups %[s], %%xmm1\n\t" insn " %%xmm1, %[v]\n\t"     \
                     "stmxcsr %[o]\n\tldmxcsr %[def]"                                       \
                     : [o] "=m"(out), [v] "=r"(v)                                           \
                     : [m] "m"(m), [s] "m"(s), [def] "m"(kDefaultMxcsr)                     \
                     : "xmm1");                                                             \
    Xmm r{};                                                                               \
    r.SetF32(0, uint32_t(v));                                                              \
    return {r, out};                                                                       \
  }
SSE_HOST_CVTI(Cvtss2si, "cvtss2si")
SSE_HOST_CVTI(Cvttss2si, "cvttss2si")
SSE_HOST_CVTI(Cvtsd2si, "cvtsd2si")
SSE_HOST_CVTI(Cvttsd2si, "cvttsd2si")

SSE_HOST_CMP(Cmpss, "cmpss")
SSE_HOST_CMP(Cmppd, "cmppd")
#endif

}  // namespace
}  // namespace talvo::sse
