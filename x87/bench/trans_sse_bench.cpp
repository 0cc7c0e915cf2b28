// The transcendental instructions and SSE float operations of libtalvo_x87
// beside the host's own instructions doing the same work.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "x87/sse.h"
#include "x87/trans.h"
#include "x87/x87.h"

namespace {

using namespace talvo;
using namespace talvo::x87;

// Times emulated x87 and SSE operations against the host instructions that do the same work. Each
// pair of loops walks a table of kN pseudo-random operands built from the same seeds, so both
// sides see identical inputs, and the tables are filled before timing starts. The host x87 loops
// load the guest's control word first and finish with fninit, because that register would
// otherwise keep its 53-bit precision for whatever runs next.
constexpr int kN = 1024;
constexpr uint16_t kCw = 0x027F;

std::vector<F80> Args(uint64_t seed, int lo, int span) {
  std::mt19937_64 g(seed);
  std::vector<F80> v(kN);
  // The forced top bit makes the significand normalised, and the sign stays clear, so each value
  // is positive and normal. With lo = -10 and span = 11, exponents run from 0x3FF5 to 0x3FFF:
  // magnitudes from 2^-10 to just under 2.
  for (auto& x : v) x = F80{g() | 0x8000000000000000ull, uint16_t(0x3FFF + lo + int(g() % span))};
  return v;
}

State Fresh() {
  State s{};
  Init(s);
  SetControlWord(s, kCw);
  return s;
}

// One operand in ST(0); the instruction replaces it.
void EmuUnary(benchmark::State& state, void (*op)(State&)) {
  const auto a = Args(1, -10, 11);
  State s = Fresh();
  LoadF80(s, a[0]);
  size_t i = 0;
  for (auto _ : state) {
    // Overwriting the register instead of pushing keeps the stack one entry deep and stops the
    // last result from becoming the next operand.
    s.r[s.top] = a[i];
    op(s);
    benchmark::DoNotOptimize(s.r[s.top]);
    // The mask wraps 1023 back to 0, which works only while kN is a power of two.
    i = (i + 1) & (kN - 1);
  }
}

// ST(0) = x, ST(1) = y; the instruction pops.
void EmuBinary(benchmark::State& state, void (*op)(State&), int lo) {
  const auto x = Args(2, lo, 20), y = Args(3, -10, 20);
  State s = Fresh();
  size_t i = 0;
  for (auto _ : state) {
    // The instruction pops, so the stack is rebuilt on every pass: 0x3F marks registers 0 to 5
    // empty, leaving 6 and 7 as ST(0) and ST(1). After the pop the result is in register 7.
    s.top = 6;
    s.empty = 0x3F;
    s.r[6] = x[i];
    s.r[7] = y[i];
    op(s);
    benchmark::DoNotOptimize(s.r[7]);
    i = (i + 1) & (kN - 1);
  }
}

void BM_EmuFsin(benchmark::State& s) { EmuUnary(s, Sin); }
void BM_EmuFpatan(benchmark::State& s) { EmuBinary(s, Patan, -10); }
void BM_EmuFyl2x(benchmark::State& s) { EmuBinary(s, Yl2x, 0); }

void BM_HostFsin(benchmark::State& state) {
  const auto a = Args(1, -10, 11);
  __asm__ volatile("fninit\n\tfldcw %0" ::"m"(kCw));
  size_t i = 0;
  for (auto _ : state) {
    F80 r;
    uint16_t sw;
    __asm__ volatile("fldt %2\n\tfsin\n\tfnstsw %1\n\tfstpt %0" : "=m"(r), "=m"(sw) : "m"(a[i]) : "st");
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(sw);
    i = (i + 1) & (kN - 1);
  }
  __asm__ volatile("fninit");
}

template <int kOp>
void HostBinary(benchmark::State& state, int lo) {
  const auto x = Args(2, lo, 20), y = Args(3, -10, 20);
  __asm__ volatile("fninit\n\tfldcw %0" ::"m"(kCw));
  size_t i = 0;
  for (auto _ : state) {
    F80 r;
    uint16_t sw;
    // y is loaded first so that x ends up in ST(0) and y in ST(1), as both instructions expect.
    if constexpr (kOp == 0)
      __asm__ volatile("fldt %3\n\tfldt %2\n\tfpatan\n\tfnstsw %1\n\tfstpt %0"
                       : "=m"(r), "=m"(sw) : "m"(x[i]), "m"(y[i]) : "st", "st(1)");
    else
      __asm__ volatile("fldt %3\n\tfldt %2\n\tfyl2x\n\tfnstsw %1\n\tfstpt %0"
                       : "=m"(r), "=m"(sw) : "m"(x[i]), "m"(y[i]) : "st", "st(1)");
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(sw);
    i = (i + 1) & (kN - 1);
  }
  __asm__ volatile("fninit");
}
void BM_HostFpatan(benchmark::State& s) { HostBinary<0>(s, -10); }
void BM_HostFyl2x(benchmark::State& s) { HostBinary<1>(s, 0); }

std::vector<Xmm> Regs(uint64_t seed) {
  std::mt19937_64 g(seed);
  std::vector<Xmm> v(kN);
  // Exponent fields 100 to 155 with a clear sign give normal floats from 2^-27 to just under 2^29.
  // Sums and products therefore neither overflow nor become denormal, and each value fits an
  // int32_t once truncated.
  for (auto& x : v)
    for (int l = 0; l < 4; ++l)
      x.SetF32(l, uint32_t((uint32_t(100 + g() % 56) << 23) | (g() & 0x7FFFFF)));
  return v;
}

void EmuPacked(benchmark::State& state, sse::Op op) {
  const auto a = Regs(4), b = Regs(5);
  Ctx c{};
  // A zeroed MXCSR would unmask every exception; this value masks all six and keeps rounding to
  // nearest.
  c.mxcsr = 0x1F80;
  size_t i = 0;
  for (auto _ : state) {
    Xmm d = a[i];
    sse::Arith(c, op, false, 4, d, b[i], 0x401000);
    benchmark::DoNotOptimize(d);
    i = (i + 1) & (kN - 1);
  }
}
void BM_EmuAddps(benchmark::State& s) { EmuPacked(s, sse::kAdd); }
void BM_EmuMulps(benchmark::State& s) { EmuPacked(s, sse::kMul); }

// The host also reads MXCSR back, as the guest would observe its flags.
template <int kOp>
void HostPacked(benchmark::State& state) {
  const auto a = Regs(4), b = Regs(5);
  size_t i = 0;
  for (auto _ : state) {
    Xmm d = a[i];
    uint32_t m;
    if constexpr (kOp == 0)
      __asm__ volatile("movups %0, %%xmm0\n\taddps %2, %%xmm0\n\tmovups %%xmm0, %0\n\tstmxcsr %1"
                       : "+m"(d), "=m"(m) : "m"(b[i]) : "xmm0");
    else
      __asm__ volatile("movups %0, %%xmm0\n\tmulps %2, %%xmm0\n\tmovups %%xmm0, %0\n\tstmxcsr %1"
                       : "+m"(d), "=m"(m) : "m"(b[i]) : "xmm0");
    benchmark::DoNotOptimize(d);
    benchmark::DoNotOptimize(m);
    i = (i + 1) & (kN - 1);
  }
}
void BM_HostAddps(benchmark::State& s) { HostPacked<0>(s); }
void BM_HostMulps(benchmark::State& s) { HostPacked<1>(s); }

void BM_EmuCvttss2si(benchmark::State& state) {
  const auto a = Regs(6);
  Ctx c{};
  c.mxcsr = 0x1F80;
  size_t i = 0;
  for (auto _ : state) {
    int32_t v = sse::CvtToI32(c, false, a[i], true, 0x401000);
    benchmark::DoNotOptimize(v);
    i = (i + 1) & (kN - 1);
  }
}

void BM_HostCvttss2si(benchmark::State& state) {
  const auto a = Regs(6);
  size_t i = 0;
  for (auto _ : state) {
    int32_t v;
    uint32_t m;
    // The conversion reads only the first four bytes of a[i].
    __asm__ volatile("cvttss2si %2, %0\n\tstmxcsr %1" : "=r"(v), "=m"(m) : "m"(a[i]));
    benchmark::DoNotOptimize(v);
    benchmark::DoNotOptimize(m);
    i = (i + 1) & (kN - 1);
  }
}

BENCHMARK(BM_EmuFsin);
BENCHMARK(BM_HostFsin);
BENCHMARK(BM_EmuFpatan);
BENCHMARK(BM_HostFpatan);
BENCHMARK(BM_EmuFyl2x);
BENCHMARK(BM_HostFyl2x);
BENCHMARK(BM_EmuAddps);
BENCHMARK(BM_HostAddps);
BENCHMARK(BM_EmuMulps);
BENCHMARK(BM_HostMulps);
BENCHMARK(BM_EmuCvttss2si);
BENCHMARK(BM_HostCvttss2si);

}  // namespace

BENCHMARK_MAIN();
