// The host's SSE unit for tests: dst and src in xmm0 and xmm1, one
// instruction under the given MXCSR, MXCSR read back and restored.
#pragma once

#include <cstdint>

#include "x87/sse.h"

namespace talvo::sse {
namespace {

constexpr uint32_t kDefaultMxcsr = 0x1F80;

struct HostOut {
  Xmm dst;
  uint32_t mxcsr;
};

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

#if defined(__x86_64__)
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
#endif

}  // namespace
}  // namespace talvo::sse
