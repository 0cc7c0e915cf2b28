// Shared helpers of the x87 tests.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>

#include "x87/run.h"
#include "x87/state.h"
#include "x87/x87.h"

namespace talvo::x87::test {

inline std::string Hex(F80 v) {
  char b[40];
  std::snprintf(b, sizeof b, "%04X:%016llX", v.se, (unsigned long long)v.sig);
  return b;
}

inline bool Same(F80 a, F80 b) { return a.sig == b.sig && a.se == b.se; }

inline run::V ToV(F80 v) { return run::V{v.sig, v.se}; }
inline F80 ValueOf(const run::Result& r) { return F80{r.sig, r.se}; }

// A state with ST(0) = a and ST(1) = b (when given), control word cw, all else clear.
inline State StateWith(uint16_t cw, F80 a, const F80* b = nullptr) {
  State s{};
  Init(s);
  SetControlWord(s, cw);
  if (b) LoadF80(s, *b);
  LoadF80(s, a);
  return s;
}

// Holds as doubles, as the inline fronts do, the registers picked by `mask`
// whose values are exactly zeros or normal doubles, and spoils their r[]:
// code that reads r[] without syncing first then reads a wrong value.
inline void HoldAsDoubles(State& s, uint32_t mask) {
  for (uint32_t p = 0; p < 8; ++p) {
    double d;
    if (!((mask >> p) & 1u) || !run::ToD(run::V{s.r[p].sig, s.r[p].se}, &d)) continue;
    s.d[p] = d;
    s.dvalid = uint8_t(s.dvalid | 1u << p);
    s.r[p].se ^= 1;
  }
}

// The state with every register in r[].
inline State Synced(State s) {
  Sync(s);
  return s;
}

inline F80 F80Of(long double d) {
  F80 v{};
  static_assert(sizeof(long double) >= 10);
  __builtin_memcpy(&v, &d, 10);
  return v;
}

}  // namespace talvo::x87::test
