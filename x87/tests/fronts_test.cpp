// The inline fronts of the State operations leave exactly the State (and
// return exactly the value) of the whole operation behind them, from states
// chosen so that each front takes both its inline case and its way to the
// library: full and empty registers, masked and unmasked exceptions, a
// pending state, every precision and rounding control, and values that are
// doubles, denormals, NaNs or 80-bit only; the fronts start with some of
// the registers held as doubles, the whole operations without. The whole
// operations themselves are held to the host's x87 unit by the other tests.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "x87/internal.h"
#include "x87/tests/host.h"
#include "x87/tests/util.h"
#include "x87/trans.h"

#ifndef TALVO_X87_PATH_COUNTERS
#error "the front tests count the fronts' inline cases (TALVO_X87_PATH_COUNTERS)"
#endif

namespace talvo::x87 {
namespace {

using run::g_path_counters;
using test::Hex;

struct Args {
  int i;
  Op op;
  uint32_t f32;
  uint64_t f64;
  int32_t i32;
};

// One operation through its front and through its whole form; the result
// is what it returns (0 for none). A front told that its C1 is dead (the
// next instruction overwrites it) may leave C1 clear: c1_free.
struct FrontCase {
  const char* name;
  uint64_t (*front)(State&, const Args&);
  uint64_t (*full)(State&, const Args&);
  bool c1_free = false;
};

const FrontCase kCases[] = {
    {"Xch", [](State& s, const Args& a) { return Xch(s, a.i), uint64_t(0); },
     [](State& s, const Args& a) { return XchFull(s, a.i), uint64_t(0); }},
    {"LoadSt", [](State& s, const Args& a) { return LoadSt(s, a.i), uint64_t(0); },
     [](State& s, const Args& a) { return LoadStFull(s, a.i), uint64_t(0); }},
    {"StoreSt", [](State& s, const Args& a) { return StoreSt(s, a.i), uint64_t(0); },
     [](State& s, const Args& a) { return StoreStFull(s, a.i), uint64_t(0); }},
    {"LoadF32", [](State& s, const Args& a) { return LoadF32(s, a.f32), uint64_t(0); },
     [](State& s, const Args& a) { return LoadF32Full(s, a.f32), uint64_t(0); }},
    {"LoadF64", [](State& s, const Args& a) { return LoadF64(s, a.f64), uint64_t(0); },
     [](State& s, const Args& a) { return LoadF64Full(s, a.f64), uint64_t(0); }},
    {"LoadI32", [](State& s, const Args& a) { return LoadI32(s, a.i32), uint64_t(0); },
     [](State& s, const Args& a) { return LoadI32Full(s, a.i32), uint64_t(0); }},
    {"StoreF64", [](State& s, const Args&) { return StoreF64(s); },
     [](State& s, const Args&) { return StoreF64Full(s); }},
    {"ArithSt0Sti", [](State& s, const Args& a) { return ArithSt0Sti(s, a.op, a.i), uint64_t(0); },
     [](State& s, const Args& a) { return ArithSt0StiFull(s, a.op, a.i), uint64_t(0); }},
    {"ArithStiSt0", [](State& s, const Args& a) { return ArithStiSt0(s, a.op, a.i), uint64_t(0); },
     [](State& s, const Args& a) { return ArithStiSt0Full(s, a.op, a.i), uint64_t(0); }},
    {"ArithF32", [](State& s, const Args& a) { return ArithF32(s, a.op, a.f32), uint64_t(0); },
     [](State& s, const Args& a) { return ArithF32Full(s, a.op, a.f32), uint64_t(0); }},
    {"ArithF64", [](State& s, const Args& a) { return ArithF64(s, a.op, a.f64), uint64_t(0); },
     [](State& s, const Args& a) { return ArithF64Full(s, a.op, a.f64), uint64_t(0); }},
    {"Sqrt", [](State& s, const Args&) { return Sqrt(s), uint64_t(0); },
     [](State& s, const Args&) { return SqrtFull(s), uint64_t(0); }},
    // With C1 dead and the inexact flag raised, the value alone.
    {"ArithSt0Sti C1 dead", [](State& s, const Args& a) { return ArithSt0Sti(s, a.op, a.i, true), uint64_t(0); },
     [](State& s, const Args& a) { return ArithSt0StiFull(s, a.op, a.i), uint64_t(0); }, true},
    {"ArithStiSt0 C1 dead", [](State& s, const Args& a) { return ArithStiSt0(s, a.op, a.i, true), uint64_t(0); },
     [](State& s, const Args& a) { return ArithStiSt0Full(s, a.op, a.i), uint64_t(0); }, true},
    {"ArithF32 C1 dead", [](State& s, const Args& a) { return ArithF32(s, a.op, a.f32, true), uint64_t(0); },
     [](State& s, const Args& a) { return ArithF32Full(s, a.op, a.f32), uint64_t(0); }, true},
    {"ArithF64 C1 dead", [](State& s, const Args& a) { return ArithF64(s, a.op, a.f64, true), uint64_t(0); },
     [](State& s, const Args& a) { return ArithF64Full(s, a.op, a.f64), uint64_t(0); }, true},
    {"Sqrt C1 dead", [](State& s, const Args&) { return Sqrt(s, true), uint64_t(0); },
     [](State& s, const Args&) { return SqrtFull(s), uint64_t(0); }, true},
};

// Control words: mostly the inline cases' own (every exception masked,
// precision 53 bits, nearest), and each way out of them.
constexpr uint32_t kCws[] = {0x027F, 0x027F, 0x027F, 0x127F, 0x037F, 0x067F, 0x0A7F, 0x0E7F,
                             0x007F, 0x127E, 0x0260, 0x027B, 0x0277, 0x025F};

// A register value: mostly doubles (near 1, and at the edges where double
// results leave the normal range), and every other class.
F80 Value(host::Gen& g) {
  const uint16_t sign = g.Coin() ? 0x8000 : 0;
  const uint64_t dbl = (g.U64() | kJ) & ~0x7FFull;
  switch (g.Below(10)) {
    case 0: return F80{0, sign};
    case 1: return F80{dbl, uint16_t(sign | (g.Coin() ? 0x3C01 + g.Below(40) : 0x43FE - g.Below(40)))};
    case 2: {  // near the ends of the tame range, 2^-900 and 2^995
      const uint32_t e = g.Coin() ? 0x3C00 + 123 - 4 + g.Below(8) : 0x3C00 + 2017 - 4 + g.Below(8);
      return F80{dbl, uint16_t(sign | e)};
    }
    case 3: return g.Any();
    case 4: return g.Finite();
    default: return F80{dbl, uint16_t(sign | (0x3FFF - 40 + g.Below(80)))};
  }
}

uint64_t F64Bits(host::Gen& g) {
  const uint64_t r = g.U64();
  switch (g.Below(9)) {
    case 0: return r & 0x800FFFFFFFFFFFFFull;                       // denormal or zero
    case 1: return r | 0x7FF0000000000000ull;                       // infinity or NaN
    case 2: return r & 0x8000000000000000ull;                       // zero
    case 3: return (r & 0x800FFFFFFFFFFFFFull) | uint64_t(1 + g.Below(60)) << 52;  // near the smallest normal
    case 4: return (r & 0x800FFFFFFFFFFFFFull) | uint64_t(g.Coin() ? 119 + g.Below(8) : 2013 + g.Below(8)) << 52;  // tame ends
    default: return (r & 0x800FFFFFFFFFFFFFull) | uint64_t(1023 - 40 + g.Below(80)) << 52;
  }
}

uint32_t F32Bits(host::Gen& g) {
  const uint32_t r = uint32_t(g.U64());
  switch (g.Below(6)) {
    case 0: return r & 0x807FFFFFu;
    case 1: return r | 0x7F800000u;
    case 2: return r & 0x80000000u;
    default: return (r & 0x807FFFFFu) | (127 - 20 + g.Below(40)) << 23;
  }
}

State RandomState(host::Gen& g) {
  State s{};
  for (F80& r : s.r) r = Value(g);
  s.cw = kCws[g.Below(sizeof kCws / sizeof kCws[0])];
  s.top = uint8_t(g.Below(8));
  switch (g.Below(4)) {
    case 0: s.empty = 0; break;
    case 1: s.empty = uint8_t(g.U64()); break;
    default: s.empty = uint8_t(1u << ((s.top - 1) & 7)); break;  // only the push target free
  }
  s.sw = g.Coin() ? uint16_t(g.U64() & 0x4700) : uint16_t(g.U64() & 0x477F);
  s.pending = g.Below(8) == 0;
  s.last_ip = uint32_t(g.U64());
  s.last_dp = uint32_t(g.U64());
  s.last_op = uint16_t(g.U64() & 0x7FF);
  return s;
}

std::string Describe(const State& held) {
  const State s = test::Synced(held);
  std::string out;
  char b[96];
  std::snprintf(b, sizeof b, "cw %04X sw %04X empty %02X top %u pending %u |", s.cw, s.sw, s.empty, s.top, s.pending);
  out = b;
  for (const F80& r : s.r) out += " " + Hex(r);
  return out;
}

bool SameState(const State& held_a, const State& held_b, bool c1_free = false) {
  const State a = test::Synced(held_a), b = test::Synced(held_b);
  for (int i = 0; i < 8; ++i)
    if (!test::Same(a.r[i], b.r[i])) return false;
  const uint32_t sw_mask = c1_free ? ~uint32_t(kC1) : ~0u;
  return a.cw == b.cw && ((a.sw ^ b.sw) & sw_mask) == 0 && a.empty == b.empty && a.top == b.top && a.pending == b.pending &&
         a.last_ip == b.last_ip && a.last_dp == b.last_dp && a.last_op == b.last_op;
}

TEST(X87Fronts, EqualTheWholeOperations) {
  host::Gen g(41);
  constexpr Op kOps[6] = {Op::Add, Op::Mul, Op::Sub, Op::SubR, Op::Div, Op::DivR};
  for (const FrontCase& k : kCases) {
    int failures = 0;
    uint64_t inline_cases = 0, library_cases = 0;
    for (int n = 0; n < 60000; ++n) {
      const State s = RandomState(g);
      const Args a{int(g.Below(8)), kOps[n % 6], F32Bits(g), F64Bits(g), int32_t(g.U64() >> g.Below(64))};
      State front = s, full = s;
      test::HoldAsDoubles(front, g.Coin() ? uint32_t(g.U64()) : 0u);
      const uint64_t before = g_path_counters.fronts;
      const uint64_t rf = k.front(front, a);
      (g_path_counters.fronts != before ? inline_cases : library_cases)++;
      const uint64_t rw = k.full(full, a);
      if ((rf != rw || !SameState(front, full, k.c1_free)) && ++failures <= 5)
        ADD_FAILURE() << k.name << " op " << int(a.op) << " i " << a.i << " m32 " << std::hex << a.f32 << " m64 "
                      << a.f64 << " i32 " << a.i32 << "\n  from  " << Describe(s) << "\n  front " << Describe(front)
                      << " -> " << rf << "\n  whole " << Describe(full) << " -> " << rw;
    }
    EXPECT_EQ(failures, 0) << k.name;
    // Both ways are taken often enough to mean something.
    EXPECT_GT(inline_cases, 5000u) << k.name;
    EXPECT_GT(library_cases, 5000u) << k.name;
  }
}


// Every operation of the library, on registers some of which the inline
// fronts left held as doubles: each reads and writes them as the values
// they stand for.
struct LibraryCase {
  const char* name;
  uint64_t (*op)(State&, const Args&);
};

uint64_t Image(const uint8_t* b, size_t n) {
  uint64_t h = 1469598103934665603ull;  // FNV-1a
  for (size_t i = 0; i < n; ++i) h = (h ^ b[i]) * 1099511628211ull;
  return h;
}

uint64_t F80Bits(F80 v) { return v.sig ^ uint64_t(v.se) << 48; }

// A state image with registers of every class, its TOP and tags its own.
const uint8_t* RestoredImage() {
  static uint8_t img[108];
  static const bool made = [] {
    host::Gen g(7);
    for (uint8_t& b : img) b = uint8_t(g.U64());
    const uint32_t words[3] = {0xFFFF027Fu, 0xFFFF0000u | 0x2800u, 0xFFFF3C00u};
    std::memcpy(img, words, sizeof words);
    return true;
  }();
  (void)made;
  return img;
}

#define OP(name, expr) {name, [](State& s, const Args& a) -> uint64_t { (void)a; return expr; }}
const LibraryCase kLibraryCases[] = {
    OP("Init", (Init(s), 0)), OP("TagWord", TagWord(s)), OP("XchFull", (XchFull(s, a.i), 0)),
    OP("CopySt", (CopySt(s, a.i), 0)), OP("CondCopySt", (CondCopySt(s, a.i & 1, a.i), 0)),
    OP("Free", (Free(s, a.i), 0)), OP("IncStp", (IncStp(s), 0)), OP("DecStp", (DecStp(s), 0)),
    OP("LoadF32Full", (LoadF32Full(s, a.f32), 0)), OP("LoadF64Full", (LoadF64Full(s, a.f64), 0)),
    OP("LoadF80", (LoadF80(s, F80{a.f64, uint16_t(a.f32)}), 0)), OP("LoadStFull", (LoadStFull(s, a.i), 0)),
    OP("LoadI16", (LoadI16(s, int16_t(a.i32)), 0)), OP("LoadI32Full", (LoadI32Full(s, a.i32), 0)),
    OP("LoadI64", (LoadI64(s, int64_t(a.f64)), 0)), OP("LoadConst", (LoadConst(s, Const(a.i % 7)), 0)),
    OP("StoreF32", StoreF32(s)), OP("StoreF64Full", StoreF64Full(s)), OP("StoreF80", F80Bits(StoreF80(s))),
    OP("StoreStFull", (StoreStFull(s, a.i), 0)), OP("StoreI16", uint64_t(StoreI16(s))),
    OP("StoreI32", uint64_t(StoreI32(s))), OP("StoreI64", uint64_t(StoreI64(s))),
    OP("ArithF32Full", (ArithF32Full(s, a.op, a.f32), 0)), OP("ArithF64Full", (ArithF64Full(s, a.op, a.f64), 0)),
    OP("ArithI16", (ArithI16(s, a.op, int16_t(a.i32)), 0)), OP("ArithI32", (ArithI32(s, a.op, a.i32), 0)),
    OP("ArithSt0StiFull", (ArithSt0StiFull(s, a.op, a.i), 0)),
    OP("ArithStiSt0Full", (ArithStiSt0Full(s, a.op, a.i), 0)),
    OP("CompareSt", (CompareSt(s, a.i, a.i & 1), 0)), OP("CompareF32", (CompareF32(s, a.f32), 0)),
    OP("CompareF64", (CompareF64(s, a.f64), 0)), OP("CompareI16", (CompareI16(s, int16_t(a.i32)), 0)),
    OP("CompareI32", (CompareI32(s, a.i32), 0)),
    OP("CompareStEFlags", [&] {
      const EFlags f = CompareStEFlags(s, a.i, a.i & 1);
      return uint64_t(f.zf) | uint64_t(f.pf) << 1 | uint64_t(f.cf) << 2;
    }()),
    OP("Test", (Test(s), 0)), OP("Examine", (Examine(s), 0)), OP("Chs", (Chs(s), 0)), OP("Abs", (Abs(s), 0)),
    OP("SqrtFull", (SqrtFull(s), 0)), OP("RndInt", (RndInt(s), 0)), OP("Scale", (Scale(s), 0)),
    OP("Xtract", (Xtract(s), 0)), OP("Prem", (Prem(s), 0)), OP("Prem1", (Prem1(s), 0)),
    OP("Sin", (Sin(s), 0)), OP("Cos", (Cos(s), 0)), OP("SinCos", (SinCos(s), 0)), OP("Ptan", (Ptan(s), 0)),
    OP("Patan", (Patan(s), 0)), OP("F2xm1", (F2xm1(s), 0)), OP("Yl2x", (Yl2x(s), 0)), OP("Yl2xp1", (Yl2xp1(s), 0)),
    OP("StoreEnv", [&] {
      uint8_t env[28];
      StoreEnv(s, env);
      return Image(env, sizeof env);
    }()),
    OP("Save", [&] {
      uint8_t img[108];
      Save(s, img);
      return Image(img, sizeof img);
    }()),
    OP("LoadEnv", [&] {
      uint8_t env[28];
      StoreEnv(s, env);
      DecStp(s);
      LoadEnv(s, env);
      return uint64_t(0);
    }()),
    OP("Restore", (Restore(s, RestoredImage()), 0)),
};
#undef OP

TEST(X87Fronts, LibraryOperationsReadAndWriteHeldRegisters) {
  host::Gen g(43);
  constexpr Op kOps[6] = {Op::Add, Op::Mul, Op::Sub, Op::SubR, Op::Div, Op::DivR};
  for (const LibraryCase& k : kLibraryCases) {
    int failures = 0, held = 0;
    for (int n = 0; n < 3000; ++n) {
      const State s = RandomState(g);
      const Args a{int(g.Below(8)), kOps[n % 6], F32Bits(g), F64Bits(g), int32_t(g.U64() >> g.Below(64))};
      State front = s, plain = s;
      test::HoldAsDoubles(front, uint32_t(g.U64()));
      held += front.dvalid != 0;
      const uint64_t rf = k.op(front, a), rp = k.op(plain, a);
      if ((rf != rp || !SameState(front, plain)) && ++failures <= 5)
        ADD_FAILURE() << k.name << " op " << int(a.op) << " i " << a.i << "\n  from  " << Describe(s)
                      << "\n  held  " << Describe(front) << " -> " << rf << "\n  plain " << Describe(plain)
                      << " -> " << rp;
    }
    EXPECT_EQ(failures, 0) << k.name;
    EXPECT_GT(held, 2000) << k.name;
  }
}

}  // namespace
}  // namespace talvo::x87
