// Lifted x87 sequences against this CPU's x87 unit. Every sequence of
// x87_cases.h runs natively (the same bytes, on this 64-bit host, with rbx
// pointing at the data) and lifted, in the three modes of the generated
// code: runs off (per-instruction path), runs with 80-bit values only, and
// runs with the native-double path. Registers, tags, status and control
// words, the data, ax and the compare flags must agree bit for bit. Built
// with TALVO_X87_PATH_COUNTERS: the test also checks that the run paths it
// asks for are the ones that ran.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <sstream>
#include <string>
#include <vector>

#include "lifter/tests/x87_cases.h"
#include "lifter/tests/x87_exec.h"
#include "runtime/lifted_x87.h"
#include "x87/run.h"
#include "x87/x87.h"

#ifndef TALVO_X87_PATH_COUNTERS
#error "the test needs the run path counters"
#endif

// The build with fused multiply-add has its own suite name, so that CTest
// tells the two apart.
#ifdef X87_EXEC_NEEDS_FMA
#define X87_EXEC_SUITE X87ExecFma
#else
#define X87_EXEC_SUITE X87Exec
#endif
#define X87_EXEC_TEST(suite, name) TEST(suite, name)

namespace {

using talvo::x87::F80;
using talvo::x87::run::g_path_counters;

constexpr uint32_t kGuestData = 0x1000;  // ebx of the lifted code
constexpr size_t kDataSize = 128;

struct Rng {
  uint64_t s;
  uint64_t Next() {
    s ^= s << 13;
    s ^= s >> 7;
    s ^= s << 17;
    return s;
  }
  uint32_t Below(uint32_t n) { return uint32_t(Next() % n); }
};

F80 FromDouble(double d) {
  uint64_t b;
  std::memcpy(&b, &d, 8);
  const uint16_t sign = uint16_t((b >> 63) << 15);
  const uint32_t e = uint32_t(b >> 52) & 0x7FF;
  const uint64_t m = b & 0xFFFFFFFFFFFFFull;
  if (e == 0 && m == 0) return F80{0, sign};
  return F80{0x8000000000000000ull | m << 11, uint16_t(sign | (e + 0x3C00))};
}

// A register or m80 value: mostly values doubles hold exactly (the double
// path's domain), and every class that must leave it.
F80 RandomF80(Rng& g) {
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

uint32_t RandomF32(Rng& g) {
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

uint64_t RandomF64(Rng& g) {
  switch (g.Below(10)) {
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
uint16_t RandomCw(Rng& g) {
  static constexpr uint16_t kCws[] = {0x027F, 0x027F, 0x027F, 0x037F, 0x037F, 0x007F,
                                      0x067F, 0x0A7F, 0x0E7F, 0x127F, 0x0F7F, 0x027F};
  return kCws[g.Below(sizeof kCws / sizeof kCws[0])];
}

uint16_t Tag(const F80& v) {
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

Start RandomStart(Rng& g) {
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

// Runs the bytes on this CPU: the x87 state from the image, rbx at the data.
End RunNative(const std::vector<uint8_t>& code, const Start& s) {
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

enum class Mode { kRunsOff, kRuns80, kRunsDouble };

End RunLifted(const X87LiftedCase& k, const Start& s, Mode mode) {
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

std::string Hex(const uint8_t* p, size_t n) {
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
std::string Diff(const End& want, const End& got) {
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

std::vector<uint8_t> Bytes(const char* hex) {
  std::vector<uint8_t> out;
  std::istringstream in(hex);
  std::string h;
  while (in >> h) out.push_back(uint8_t(std::stoi(h, nullptr, 16)));
  return out;
}

X87_EXEC_TEST(X87_EXEC_SUITE, SequencesAgreeWithTheHostInEveryMode) {
#ifdef X87_EXEC_NEEDS_FMA
  if (!__builtin_cpu_supports("fma")) GTEST_SKIP() << "this CPU has no fused multiply-add";
#endif
  ASSERT_EQ(kX87LiftedCount, int(sizeof kX87CaseBytes / sizeof kX87CaseBytes[0]));
  Rng g{0x9E3779B97F4A7C15ull};
  uint64_t double_entries = 0;
  for (int k = 0; k < kX87LiftedCount; ++k) {
    const X87LiftedCase& lifted = kX87Lifted[k];
    if (!lifted.fn) {
      ADD_FAILURE() << lifted.name << ": the lifter cannot write every instruction of it";
      continue;
    }
    const std::vector<uint8_t> code = Bytes(kX87CaseBytes[k].hex);
    int failures = 0;
    uint64_t regs_80 = 0;
    for (int iter = 0; iter < 5000 && failures < 4; ++iter) {
      const Start s = RandomStart(g);
      const End want = RunNative(code, s);
      for (Mode mode : {Mode::kRunsOff, Mode::kRuns80, Mode::kRunsDouble}) {
        const auto before = g_path_counters;
        const End got = RunLifted(lifted, s, mode);
        const uint64_t regs = g_path_counters.regs - before.regs, doubles = g_path_counters.doubles - before.doubles;
        if (mode == Mode::kRunsOff) {
          EXPECT_EQ(regs + doubles, 0u) << lifted.name << ": a run path ran with runs switched off";
        } else if (mode == Mode::kRuns80) {
          EXPECT_EQ(doubles, 0u) << lifted.name << ": the double path ran with doubles switched off";
          regs_80 += regs;
        } else {
          double_entries += doubles;
        }
        const std::string d = Diff(want, got);
        if (!d.empty()) {
          ++failures;
          ADD_FAILURE() << lifted.name << " mode " << int(mode) << " iteration " << iter
                        << " start cw " << Hex(s.fsave, 2) << " sw " << Hex(s.fsave + 4, 2)
                        << " tags " << Hex(s.fsave + 8, 2) << ":" << d;
        }
      }
    }
    // Every sequence with a run took its register-allocated 80-bit path
    // from some of its random starts.
    if (lifted.runs != 0) EXPECT_GT(regs_80, 0u) << lifted.name << ": the 80-bit run path never ran";
  }
  EXPECT_GT(double_entries, 0u) << "the native-double path never ran";
}

X87_EXEC_TEST(X87_EXEC_SUITE, SequencesBecomeTheExpectedRuns) {
  // Refused instructions (frndint, fcomi, fcmov) split or prevent runs.
  const std::pair<const char*, size_t> expect[] = {
      {"f64_mul_store", 1}, {"rndint_splits_run", 2}, {"fcomi_fcmov", 1}, {"fcmov_after_run", 2},
      {"two_runs_round_refused", 2}, {"control_word", 1}, {"xtract_scale", 3}};
  for (const auto& [name, runs] : expect) {
    bool found = false;
    for (int k = 0; k < kX87LiftedCount; ++k)
      if (std::string(kX87Lifted[k].name) == name) {
        EXPECT_EQ(kX87Lifted[k].runs, runs) << name;
        found = true;
      }
    EXPECT_TRUE(found) << name;
  }
}

}  // namespace
