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

inline F80 F80Of(long double d) {
  F80 v{};
  static_assert(sizeof(long double) >= 10);
  __builtin_memcpy(&v, &d, 10);
  return v;
}

}  // namespace talvo::x87::test
