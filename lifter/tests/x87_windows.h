// Boundary windows of the float loads and the float and integer stores:
// values at and next to the places where m32 and m64 rounding changes its
// answer (the smallest normal, the largest finite value, the denormal range,
// the halfway points between neighbours) and where integer stores do (the
// halfway points near zero, the ends of each width's range), under every
// precision and rounding control, with the exceptions masked and unmasked,
// of both signs. Random operands almost never land in a window one float
// ulp wide, so these are listed.
//
// Every path that performs the operation must give what the x87 unit gives:
// the library's whole operations, the State fronts of x87/x87.h and the run
// fronts of runtime/contract/lifted_x87.h (the 80-bit path's, on values and on its
// slots, and the double path's);
// the State operations also with the operand held as a double, as the
// fronts leave it.
// The x86-64 build compares them with its own x87 unit and writes the same
// table, with that unit's answers, for builds on processors without one.
//
// One case a line, fields in hexadecimal:
//   <kind> <cw> <operand.se> <operand.sig> <result.se> <result.sig> <sw>
//     kind: st32 st64 (FST of the 80-bit operand; the bits in result.sig,
//           result.se 0), ist16 ist32 ist64 (FIST, likewise), ld32 ld64
//           (FLD of the bits in operand.sig, operand.se 0)
//     sw: the exception flags, SF and C1 of the masked response, which an
//         unmasked exception also gives (it marks the state pending besides)
#pragma once

#include <cstdint>
#include <cstdio>
#include <iterator>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/contract/lifted_x87.h"
#include "x87/internal.h"
#include "x87/tests/util.h"
#include "x87/x87.h"

namespace x87windows {

using talvo::x87::F80;
using talvo::x87::State;

enum class Kind { kSt32, kSt64, kIst16, kIst32, kIst64, kLd32, kLd64 };
inline constexpr const char* kKindNames[] = {"st32", "st64", "ist16", "ist32", "ist64", "ld32", "ld64"};
inline constexpr int kKinds = int(std::size(kKindNames));

struct Case {
  Kind kind;
  uint16_t cw;
  F80 operand;  // a load's bits in sig
  F80 result;   // a store's bits in sig
  uint16_t sw;
};

inline constexpr uint16_t kSwCompared = 0x7F | 0x200;  // flags, SF, C1

// The value m * 2^k as an 80-bit number (m > 0).
inline F80 Scaled(uint64_t m, int k) {
  const int n = __builtin_clzll(m);
  return F80{m << n, uint16_t(0x3FFF + k + 63 - n)};
}

// Operands of a float format with p significant bits and normal exponents
// emin..emax: each window as multiples of an eighth of the ulp that matters
// there, every point also one 80-bit ulp and one double ulp to either side.
inline std::vector<F80> StoreOperands(int p, int emin, int emax) {
  struct Window {
    uint64_t centre;  // in eighths of 2^unit
    int unit;
    int lo, hi;  // steps of an eighth around the centre
  };
  const int denormal_unit = emin - p + 1;
  const Window windows[] = {
      {uint64_t(8) << (p - 1), denormal_unit, -24, 24},           // the smallest normal
      {((uint64_t(1) << p) - 1) * 8, emax - p + 1, -16, 16},      // the largest finite value
      {0, denormal_unit, 1, 40},                                   // the smallest denormals
      {uint64_t(8) << (p - 11), denormal_unit, -16, 16},          // inside the denormal range
  };
  std::vector<F80> out;
  for (const Window& w : windows)
    for (int i = w.lo; i <= w.hi; ++i) {
      const F80 v = Scaled(w.centre + uint64_t(int64_t(i)), w.unit - 3);
      for (int64_t d : {0, 1, -1, 2048, -2048}) {
        const uint64_t sig = v.sig + uint64_t(d);
        if (!(sig >> 63)) continue;  // left the binade
        for (uint16_t sign : {0, 0x8000}) out.push_back(F80{sig, uint16_t(v.se | sign)});
      }
    }
  return out;
}

// Operands of an integer store of w bits: quarters around zero and around
// either end of the range (those the 80-bit format holds), each also one
// 80-bit ulp to either side.
inline std::vector<F80> IntOperands(int w) {
  std::vector<F80> out;
  const unsigned __int128 end = static_cast<unsigned __int128>(1) << (w - 1);
  for (const bool at_end : {false, true})
    for (int i = -12; i <= 12; ++i)
      for (const bool neg : {false, true}) {
        // The magnitude in quarters: |c + i/4| for the centre c = 0 or
        // c = -2^(w-1) (neg) or 2^(w-1).
        if (!at_end && neg) continue;  // near zero the sign is i's
        const __int128 q = at_end ? static_cast<__int128>(end) * 4 + (neg ? -i : i) : (i < 0 ? -i : i);
        if (q == 0) continue;
        unsigned __int128 m = static_cast<unsigned __int128>(q);
        int k = -2;
        while (m >> 64) {
          if (m & 1) break;
          m >>= 1;
          ++k;
        }
        if (m >> 64) continue;  // more bits than the format holds
        const F80 v = Scaled(uint64_t(m), k);
        const uint16_t sign = (at_end ? neg : i < 0) ? 0x8000 : 0;
        for (int64_t d : {0, 1, -1}) {
          const uint64_t sig = v.sig + uint64_t(d);
          if (sig >> 63) out.push_back(F80{sig, uint16_t(v.se | sign)});
        }
      }
  return out;
}

template <class U>
std::vector<U> LoadOperands(int mant, uint64_t exp_max) {
  const U one = 1, quiet = one << (mant - 1), frac = (one << mant) - 1, inf = U(exp_max) << mant;
  const U min_normal = one << mant;
  const U magnitudes[] = {0,          1,          2,         3,          quiet,        frac - 1, frac,
                          min_normal, min_normal + 1, inf - 1, inf,       inf | 1,      inf | (quiet - 1),
                          inf | quiet, inf | quiet | 1, inf | frac};
  std::vector<U> out;
  for (U m : magnitudes)
    for (U sign : {U(0), U(one << (sizeof(U) * 8 - 1))}) out.push_back(m | sign);
  return out;
}

// The control words: every precision and rounding control, every exception
// masked and every one unmasked.
inline std::vector<uint16_t> ControlWords() {
  std::vector<uint16_t> out;
  for (uint16_t masks : {0x3F, 0x00})
    for (uint16_t pc : {0, 2, 3})
      for (uint16_t rc = 0; rc < 4; ++rc) out.push_back(uint16_t(0x1040 | masks | pc << 8 | rc << 10));
  return out;
}

// The cases without their answers.
inline std::vector<Case> Cases() {
  std::vector<Case> out;
  const auto st32 = StoreOperands(24, -126, 127), st64 = StoreOperands(53, -1022, 1023);
  const auto ist16 = IntOperands(16), ist32 = IntOperands(32), ist64 = IntOperands(64);
  const auto ld32 = LoadOperands<uint32_t>(23, 0xFF);
  const auto ld64 = LoadOperands<uint64_t>(52, 0x7FF);
  for (uint16_t cw : ControlWords()) {
    for (const F80& a : st32) out.push_back(Case{Kind::kSt32, cw, a, {}, 0});
    for (const F80& a : st64) out.push_back(Case{Kind::kSt64, cw, a, {}, 0});
    for (const F80& a : ist16) out.push_back(Case{Kind::kIst16, cw, a, {}, 0});
    for (const F80& a : ist32) out.push_back(Case{Kind::kIst32, cw, a, {}, 0});
    for (const F80& a : ist64) out.push_back(Case{Kind::kIst64, cw, a, {}, 0});
    for (uint32_t b : ld32) out.push_back(Case{Kind::kLd32, cw, F80{b, 0}, {}, 0});
    for (uint64_t b : ld64) out.push_back(Case{Kind::kLd64, cw, F80{b, 0}, {}, 0});
  }
  return out;
}

inline std::string Line(const Case& c) {
  char b[128];
  std::snprintf(b, sizeof b, "%s %04X %04X %016llX %04X %016llX %04X", kKindNames[int(c.kind)], c.cw,
                c.operand.se, (unsigned long long)c.operand.sig, c.result.se, (unsigned long long)c.result.sig,
                c.sw);
  return b;
}

inline bool Parse(const std::string& line, Case* c) {
  std::istringstream in(line);
  std::string kind, rest;
  unsigned cw = 0, ase = 0, rse = 0, sw = 0;
  unsigned long long asig = 0, rsig = 0;
  if (!(in >> kind >> std::hex >> cw >> ase >> asig >> rse >> rsig >> sw) || (in >> rest)) return false;
  for (int k = 0; k < kKinds; ++k)
    if (kind == kKindNames[k]) {
      *c = Case{Kind(k), uint16_t(cw), F80{asig, uint16_t(ase)}, F80{rsig, uint16_t(rse)}, uint16_t(sw)};
      return true;
    }
  return false;
}

// Every path of the case's operation against its recorded answer: an empty
// string, or the first difference.
inline std::string Check(const Case& c) {
  namespace run = talvo::x87::run;
  namespace x87 = talvo::x87;
  const uint32_t cw = c.cw;
  const bool pending = (c.sw & ~cw & 0x3Fu) != 0;
  std::ostringstream o;
  auto value = [&](const char* path, F80 got, uint32_t sw) {
    if (got.sig != c.result.sig || got.se != c.result.se || (sw & kSwCompared) != c.sw)
      o << " " << path << " " << std::hex << got.se << ":" << got.sig << " sw " << (sw & kSwCompared) << ";";
  };
  auto state = [&](const char* path, const State& s, F80 got) {
    value(path, got, s.sw);
    if (bool(s.pending) != pending) o << " " << path << " pending " << int(s.pending) << ";";
  };
  auto stored = [&](const char* path, const run::StoreResult& r, uint64_t mask) {
    value(path, F80{r.bits & mask, 0}, r.flags | (r.up ? x87::kC1 : 0u));
  };
  auto loaded = [&](const char* path, const run::Result& r) {
    value(path, F80{r.sig, r.se}, r.flags | (r.up ? x87::kC1 : 0u));
  };
  auto fresh = [&] {
    State s{};
    x87::Init(s);
    x87::SetControlWord(s, uint16_t(cw));
    return s;
  };
  // ST(0) = the operand; `held` holds it as a double when it is one.
  auto with_operand = [&](bool held) {
    State s = fresh();
    x87::LoadF80(s, c.operand);
    if (held) talvo::x87::test::HoldAsDoubles(s, 0xFF);
    return s;
  };
  const run::V a{c.operand.sig, c.operand.se};
  // The 80-bit path's slots of the operand: as an exact double where it is
  // one, and as the 80-bit value alone.
  const run::S slots[] = {run::SOfV(a), run::SOfVAlone(a)};
  auto loaded_slot = [&](const char* path, const run::SResult& r) {
    const run::V v = run::VOf(r.v);
    value(path, F80{v.sig, v.se}, r.flags | (r.up ? x87::kC1 : 0u));
  };
  double d;
  switch (c.kind) {
    case Kind::kSt32: {
      for (const bool held : {false, true}) {
        State s = with_operand(held);
        state(held ? "StoreF32 held" : "StoreF32", s, F80{x87::StoreF32(s), 0});
      }
      stored("run::StoreF32", run::StoreF32(cw, a), 0xFFFFFFFFu);
      stored("StoreF32Fast", run::StoreF32Fast(cw, a), 0xFFFFFFFFu);
      for (const run::S& slot : slots) stored("StoreF32Fast slot", run::StoreF32Fast(cw, slot), 0xFFFFFFFFu);
      // The double path rounds to nearest only.
      if ((cw & 0x0C00u) == 0 && run::ToD(a, &d)) stored("StoreF32D", run::StoreF32D(cw, d), 0xFFFFFFFFu);
      break;
    }
    case Kind::kSt64: {
      for (const bool held : {false, true}) {
        State s = with_operand(held), t = with_operand(held);
        state(held ? "StoreF64 held" : "StoreF64", s, F80{x87::StoreF64(s), 0});
        state(held ? "StoreF64Full held" : "StoreF64Full", t, F80{x87::StoreF64Full(t), 0});
      }
      stored("run::StoreF64", run::StoreF64(cw, a), ~0ull);
      stored("StoreF64Fast", run::StoreF64Fast(cw, a), ~0ull);
      for (const run::S& slot : slots) stored("StoreF64Fast slot", run::StoreF64Fast(cw, slot), ~0ull);
      if (run::ToD(a, &d)) stored("StoreF64D", run::StoreResult{run::StoreF64D(d), 0, 0}, ~0ull);
      break;
    }
    case Kind::kIst16:
    case Kind::kIst32:
    case Kind::kIst64: {
      const int w = c.kind == Kind::kIst16 ? 16 : c.kind == Kind::kIst32 ? 32 : 64;
      const uint64_t mask = ~0ull >> (64 - w);
      for (const bool held : {false, true}) {
        State s = with_operand(held);
        const int64_t v = w == 16 ? x87::StoreI16(s) : w == 32 ? x87::StoreI32(s) : x87::StoreI64(s);
        state(held ? "StoreI held" : "StoreI", s, F80{uint64_t(v) & mask, 0});
      }
      using StoreI = run::StoreResult (*)(uint32_t, run::V);
      stored("run::StoreI", (w == 16 ? StoreI(run::StoreI16) : w == 32 ? StoreI(run::StoreI32) : StoreI(run::StoreI64))(cw, a),
             mask);
      for (const run::S& slot : slots)
        stored("StoreI slot", w == 16 ? run::StoreI16(cw, slot) : w == 32 ? run::StoreI32(cw, slot) : run::StoreI64(cw, slot),
               mask);
      break;
    }
    case Kind::kLd32:
    case Kind::kLd64: {
      const bool single = c.kind == Kind::kLd32;
      const uint64_t bits = c.operand.sig;
      State s = fresh(), t = fresh();
      if (single) {
        x87::LoadF32(s, uint32_t(bits));
        x87::LoadF32Full(t, uint32_t(bits));
      } else {
        x87::LoadF64(s, bits);
        x87::LoadF64Full(t, bits);
      }
      state("LoadF", s, x87::St(s, 0));
      state("LoadFFull", t, x87::St(t, 0));
      loaded("run::LoadF", single ? run::LoadF32(uint32_t(bits)) : run::LoadF64(bits));
      loaded("LoadFFast", single ? run::LoadF32Fast(uint32_t(bits)) : run::LoadF64Fast(bits));
      loaded_slot("LoadFS", single ? run::LoadF32S(uint32_t(bits)) : run::LoadF64S(bits));
      break;
    }
  }
  return o.str();
}

}  // namespace x87windows

#if defined(__x86_64__)
#include "x87/tests/host.h"

namespace x87windows {

// The case with this processor's answer: its x87 unit under the control
// word with every exception masked (the response the emulation gives).
inline Case WithHostAnswer(Case c) {
  namespace host = talvo::x87::host;
  const uint16_t cw = uint16_t(c.cw | 0x3F);
  uint16_t sw = 0;
  switch (c.kind) {
    case Kind::kSt32: c.result = F80{host::FstM32(cw, c.operand, &sw), 0}; break;
    case Kind::kSt64: c.result = F80{host::FstM64(cw, c.operand, &sw), 0}; break;
    case Kind::kIst16: c.result = F80{uint16_t(host::FistM16(cw, c.operand, &sw)), 0}; break;
    case Kind::kIst32: c.result = F80{uint32_t(host::FistM32(cw, c.operand, &sw)), 0}; break;
    case Kind::kIst64: c.result = F80{uint64_t(host::FistM64(cw, c.operand, &sw)), 0}; break;
    case Kind::kLd32: {
      const host::Res r = host::FldM32(cw, uint32_t(c.operand.sig));
      c.result = r.st0;
      sw = r.sw;
      break;
    }
    case Kind::kLd64: {
      const host::Res r = host::FldM64(cw, c.operand.sig);
      c.result = r.st0;
      sw = r.sw;
      break;
    }
  }
  c.sw = uint16_t(sw & kSwCompared);
  return c;
}

}  // namespace x87windows
#endif
