// The rig of the lifted x87 sequence tests: random starting states (x87
// registers, control and status words, data, eax, flags), the sequence run
// natively on an x86-64 host or lifted in one of the three modes of the
// generated code, and the differences the guest can observe. Shared by the
// test against this CPU (x87_exec_test.cpp), the writer of the golden table
// (x87_exec_golden_gen.cpp) and the test against that table on any
// processor (x87_exec_golden_test.cpp).
#pragma once

#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "lifter/tests/x87_cases.h"
#include "lifter/tests/x87_exec.h"
#include "lifter/tests/xorshift.h"
#include "runtime/contract/lifted_x87.h"
#include "x87/run.h"
#include "x87/x87.h"

namespace x87exec {


using talvo::x87::F80;
using talvo::x87::run::g_path_counters;

constexpr uint32_t kGuestData = 0x1000;  // ebx of the lifted code
constexpr size_t kDataSize = 128;
// Starting states of each sequence in the golden table.
constexpr int kGoldenStarts = 400;

inline F80 FromDouble(double d) { return talvo::x87::run::ToF80(talvo::x87::run::FromD(d)); }

// A register or m80 value: mostly values doubles hold exactly (the double
// path's domain), and every class that must leave it.
inline F80 RandomF80(Rng& g) {
  const uint16_t sign = g.Below(2) ? 0x8000 : 0;
  switch (g.Below(16)) {
    case 0: return F80{0, sign};                                              // zero
    case 1: return F80{0x8000000000000000ull, uint16_t(sign | 0x7FFF)};      // infinity
    case 2: return F80{0xC000000000000000ull | (g.Next() >> 3), 0x7FFF};      // quiet NaN
    case 3: return F80{g.Next() >> 1, sign};                                  // denormal
    case 4: return F80{g.Next() | 0x8000000000000000ull, uint16_t(sign | (0x3FFF + g.Below(64) - 32))};
    case 5: return F80{(g.Next() | 0x8000000000000000ull) & ~0x7FFull,
                       uint16_t(sign | (0x3FFF + 980 + g.Below(40)))};        // near the double's top
    case 6: return F80{(g.Next() | 0x8000000000000000ull) & ~0x7FFull,
                       uint16_t(sign | (0x3FFF - 1000 - g.Below(30)))};       // near its bottom
    default: {
      const double d = double(int32_t(g.Below(2001)) - 1000) / double(1u << g.Below(12));
      const double e = g.Below(3) ? d : d * 0.1;
      return FromDouble(sign ? -e : e);
    }
  }
}

inline uint32_t RandomF32(Rng& g) {
  switch (g.Below(10)) {
    case 0: return g.Below(2) << 31;                        // zero
    case 1: return (g.Below(2) << 31) | g.Below(0x800000);  // denormal
    case 2: return 0x7F800000u | (g.Below(2) << 31);        // infinity
    case 3: return 0x7F800000u | (1 + g.Below(0x7FFFFF));   // NaN, quiet or signalling
    default: {
      float f = float(int32_t(g.Below(2001)) - 1000) / float(1 + g.Below(64));
      uint32_t b;
      std::memcpy(&b, &f, 4);
      return b;
    }
  }
}

inline uint64_t RandomF64(Rng& g) {
  switch (g.Below(11)) {
    case 10: {
      // Squares of doubles at the float's smallest normal, and one whose
      // root is inexact: the roots store to m32 in and beside the window
      // where rounding up to the smallest normal still underflows.
      const uint32_t k = g.Below(26);
      if (k == 25) return 0x302FFFFFD0000012ull;
      const double w = std::ldexp(double((1 << 26) - 12 + int(k)), -152), sq = w * w;
      uint64_t b;
      std::memcpy(&b, &sq, 8);
      return b;
    }
    case 0: return uint64_t(g.Below(2)) << 63;
    case 1: return (uint64_t(g.Below(2)) << 63) | (g.Next() >> 12);  // denormal
    case 2: return 0x7FF0000000000000ull | (g.Next() >> 12 | 1);      // NaN
    case 3: return (g.Next() & 0x800FFFFFFFFFFFFFull) | uint64_t(1 + g.Below(2046)) << 52;
    default: {
      double d = double(int32_t(g.Below(200001)) - 100000) / double(1 + g.Below(1000));
      uint64_t b;
      std::memcpy(&b, &d, 8);
      return b;
    }
  }
}

// Control words the cases run under: every rounding and precision control,
// all exceptions masked, weighted toward the runtime's default.
inline uint16_t RandomCw(Rng& g) {
  static constexpr uint16_t kCws[] = {0x027F, 0x027F, 0x027F, 0x037F, 0x037F, 0x007F,
                                      0x067F, 0x0A7F, 0x0E7F, 0x127F, 0x0F7F, 0x027F};
  return kCws[g.Below(sizeof kCws / sizeof kCws[0])];
}

inline uint16_t Tag(const F80& v) {
  const uint32_t e = v.se & 0x7FFF;
  if (e == 0x7FFF) return 2;
  if (e == 0) return v.sig == 0 ? 1 : 2;
  return (v.sig >> 63) ? 0 : 2;
}

struct Start {
  uint8_t fsave[108];
  uint8_t data[kDataSize];
  uint32_t eax;
  uint64_t eflags;
};

inline Start RandomStart(Rng& g) {
  Start s{};
  const uint16_t cw = RandomCw(g);
  const uint32_t top = g.Below(8), depth = g.Below(9);
  uint16_t sw = uint16_t(top << 11 | (g.Below(16) * 0x1100 & 0x4700));
  if (g.Below(4) == 0) sw |= uint16_t(g.Below(64));  // sticky flags (all masked)
  uint16_t tw = 0;
  for (uint32_t i = 0; i < 8; ++i) {
    const F80 v = RandomF80(g);
    std::memcpy(s.fsave + 28 + 10 * i, &v.sig, 8);
    std::memcpy(s.fsave + 36 + 10 * i, &v.se, 2);
    const uint32_t phys = (top + i) & 7;
    tw |= uint16_t((i < depth ? Tag(v) : 3) << (2 * phys));
  }
  std::memcpy(s.fsave + 0, &cw, 2);
  std::memcpy(s.fsave + 4, &sw, 2);
  std::memcpy(s.fsave + 8, &tw, 2);

  for (size_t i = 0; i < kDataSize; ++i) s.data[i] = uint8_t(g.Next());
  auto put = [&](size_t at, const void* p, size_t n) { std::memcpy(s.data + at, p, n); };
  const uint32_t f0 = RandomF32(g), f1 = RandomF32(g);
  const uint64_t d0 = RandomF64(g), d1 = RandomF64(g);
  const F80 x = RandomF80(g);
  const int16_t i16 = g.Below(3) ? int16_t(int32_t(g.Below(200)) - 100) : int16_t(g.Next());
  const int32_t i32 = g.Below(3) ? int32_t(g.Below(20000)) - 10000 : int32_t(g.Next());
  const int64_t i64 = g.Below(3) ? int64_t(g.Below(2000000)) - 1000000 : int64_t(g.Next());
  const uint16_t cw2 = RandomCw(g);
  put(0, &f0, 4);
  put(4, &f1, 4);
  put(8, &d0, 8);
  put(16, &d1, 8);
  put(24, &x.sig, 8);
  put(32, &x.se, 2);
  put(40, &i16, 2);
  put(44, &i32, 4);
  put(48, &i64, 8);
  put(56, &cw2, 2);
  s.eax = uint32_t(g.Next());
  s.eflags = 0x202 | (g.Next() & 0x45);
  return s;
}

struct End {
  uint8_t fsave[108];
  uint8_t data[kDataSize];
  uint32_t eax;
  uint32_t flags;  // CF, PF, ZF
};

#if defined(__x86_64__)
// Runs the bytes on this CPU: the x87 state from the image, rbx at the data.
inline End RunNative(const std::vector<uint8_t>& code, const Start& s) {
  static uint8_t* page = [] {
    void* p = mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS,
                   -1, 0);
    return p == MAP_FAILED ? nullptr : static_cast<uint8_t*>(p);
  }();
  EXPECT_NE(page, nullptr);
  std::memcpy(page, code.data(), code.size());
  page[code.size()] = 0xC3;  // ret

  End e{};
  std::memcpy(e.fsave, s.fsave, 108);
  std::memcpy(e.data, s.data, kDataSize);
  uint64_t rax = s.eax, flags = s.eflags;
  uint8_t* img = e.fsave;
  uint8_t* base = e.data;
  asm volatile(
      "frstor (%[img])\n\t"
      "sub $256, %%rsp\n\t"  // keep clear of the red zone
      "push %[fl]\n\t"
      "popfq\n\t"
      "mov %[base], %%rbx\n\t"
      "call *%[code]\n\t"
      "pushfq\n\t"
      "pop %[fl]\n\t"
      "add $256, %%rsp\n\t"
      "fnsave (%[img])\n\t"
      : "+a"(rax), [fl] "+r"(flags)
      : [img] "r"(img), [base] "r"(base), [code] "r"(page)
      : "rbx", "memory", "cc");
  e.eax = uint32_t(rax);
  e.flags = uint32_t(flags) & 0x45;
  return e;
}
#endif

enum class Mode { kRunsOff, kRuns80, kRunsDouble };

inline End RunLifted(const X87LiftedCase& k, const Start& s, Mode mode) {
  talvo::x87::run::g_enabled = mode != Mode::kRunsOff;
  talvo::x87::run::g_doubles = mode == Mode::kRunsDouble;
  End e{};
  std::memcpy(e.data, s.data, kDataSize);
  talvo::Ctx c{};
  talvo::x87::Restore(c.fpu, s.fsave);
  c.eax = s.eax;
  c.ebx = kGuestData;
  c.eflags = uint32_t(s.eflags);
  k.fn(c, e.data - kGuestData);
  talvo::x87::Save(c.fpu, e.fsave);
  e.eax = c.eax;
  e.flags = c.eflags & 0x45;
  talvo::x87::run::g_enabled = true;
  talvo::x87::run::g_doubles = true;
  return e;
}

inline std::string Hex(const uint8_t* p, size_t n) {
  std::string s;
  char buf[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(buf, sizeof buf, "%02X", p[n - 1 - i]);
    s += buf;
  }
  return s;
}

// Differences that the guest can observe; the instruction and operand
// pointers of the image are the host's and are left out.
inline std::string Diff(const End& want, const End& got) {
  std::ostringstream o;
  auto field = [&](const char* name, size_t at, size_t n) {
    if (std::memcmp(want.fsave + at, got.fsave + at, n) != 0)
      o << " " << name << " native " << Hex(want.fsave + at, n) << " lifted " << Hex(got.fsave + at, n);
  };
  field("cw", 0, 2);
  field("sw", 4, 2);
  field("tags", 8, 2);
  for (int i = 0; i < 8; ++i) {
    const std::string name = "st" + std::to_string(i);
    field(name.c_str(), 28 + 10 * i, 10);
  }
  for (size_t i = 0; i < kDataSize; ++i)
    if (want.data[i] != got.data[i]) {
      o << " data+" << i;
      break;
    }
  if (want.eax != got.eax) o << " eax " << std::hex << want.eax << " vs " << got.eax << std::dec;
  if (want.flags != got.flags) o << " flags " << want.flags << " vs " << got.flags;
  return o.str();
}

inline std::vector<uint8_t> Bytes(const char* hex) {
  std::vector<uint8_t> out;
  std::istringstream in(hex);
  std::string h;
  while (in >> h) out.push_back(uint8_t(std::stoi(h, nullptr, 16)));
  return out;
}

// One line of the golden table: the sequence's name, its starting state and
// the state the x87 unit left, each field as bytes in memory order.
inline std::string GoldenLine(const char* name, const Start& s, const End& e) {
  std::string out = name;
  auto put = [&](const void* p, size_t n) {
    static const char kDigits[] = "0123456789abcdef";
    out += ' ';
    for (size_t i = 0; i < n; ++i) {
      const uint8_t b = static_cast<const uint8_t*>(p)[i];
      out += kDigits[b >> 4];
      out += kDigits[b & 15];
    }
  };
  put(s.fsave, sizeof s.fsave);
  put(s.data, sizeof s.data);
  put(&s.eax, sizeof s.eax);
  put(&s.eflags, sizeof s.eflags);
  put(e.fsave, sizeof e.fsave);
  put(e.data, sizeof e.data);
  put(&e.eax, sizeof e.eax);
  put(&e.flags, sizeof e.flags);
  return out;
}

inline bool ParseGoldenLine(const std::string& line, std::string& name, Start& s, End& e) {
  std::istringstream in(line);
  bool ok = bool(in >> name);
  auto get = [&](void* p, size_t n) {
    std::string h;
    if (!ok || !(in >> h) || h.size() != 2 * n) {
      ok = false;
      return;
    }
    for (size_t i = 0; i < n; ++i) {
      const int hi = std::stoi(h.substr(2 * i, 2), nullptr, 16);
      static_cast<uint8_t*>(p)[i] = uint8_t(hi);
    }
  };
  s = Start{};
  e = End{};
  get(s.fsave, sizeof s.fsave);
  get(s.data, sizeof s.data);
  get(&s.eax, sizeof s.eax);
  get(&s.eflags, sizeof s.eflags);
  get(e.fsave, sizeof e.fsave);
  get(e.data, sizeof e.data);
  get(&e.eax, sizeof e.eax);
  get(&e.flags, sizeof e.flags);
  std::string rest;
  return ok && !(in >> rest);
}

}  // namespace x87exec
