// The host's square root instruction for a double, without the errno check
// of sqrt(): that check is a call the compiler keeps at every root, and a
// call costs the caller's floating-point registers around it. Shared by the
// x87 double helpers (x87/doubles.h) and the SSE fronts (x87/sse.h).
#pragma once

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace talvo::x87 {

[[gnu::always_inline]] inline double HostSqrt(double a) {
#if defined(__SSE2__)
  return _mm_cvtsd_f64(_mm_sqrt_sd(_mm_setzero_pd(), _mm_set_sd(a)));
#elif defined(__aarch64__)
  double r;
  __asm__("fsqrt %d0, %d1" : "=w"(r) : "w"(a));
  return r;
#else
  return __builtin_sqrt(a);
#endif
}

}  // namespace talvo::x87
