// libtalvo_x87 beside the host's own x87 unit doing the same operations.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <random>
#include <vector>

#include "x87/run.h"
#include "x87/x87.h"

namespace {

using namespace talvo;
using namespace talvo::x87;

// Measures emulated x87 arithmetic, square root, loads and stores, and a dot product against the
// host's x87 unit under the same control word. The emulated side is entered in two ways: through
// run:: functions that take the control word and operands as arguments, and through a State whose
// register stack persists between iterations. Loops on a State must therefore pop as much as they
// push. The paired host loops reuse the same seeds, and end with fninit to restore the default
// control word.
constexpr uint32_t kCw = 0x027F;  // the guest default: 53-bit precision, nearest
constexpr int kN = 1024;

std::vector<run::V> Operands(uint64_t seed) {
  std::mt19937_64 g(seed);
  std::vector<run::V> v(kN);
  // Exponents span 2^-20 to just under 2^20 and the sign is clear. All 64 significand bits are in
  // play, so nearly every operand has bits below a double's 53 and is not exactly a double.
  for (auto& x : v) x = run::V{g() | 0x8000000000000000ull, uint16_t(0x3FFF - 20 + g() % 40)};
  return v;
}

void EmuArith(benchmark::State& state, Op op) {
  const auto a = Operands(1), b = Operands(2);
  size_t i = 0;
  for (auto _ : state) {
    run::Result r = run::Arith(kCw, op, a[i], b[i]);
    benchmark::DoNotOptimize(r);
    i = (i + 1) & (kN - 1);
  }
}

// The host: load both operands, operate, store the result and the status word.
template <int kOp>
void HostArith(benchmark::State& state) {
  const auto a = Operands(1), b = Operands(2);
  // fldcw reads 16 bits, while kCw is 32 bits wide.
  uint16_t cw = kCw;
  __asm__ volatile("fldcw %0" ::"m"(cw));
  size_t i = 0;
  for (auto _ : state) {
    F80 r;
    uint16_t sw;
    // After the two loads a is in ST(1) and b in ST(0). AT&T syntax swaps the names of the
    // reversed divisions when the destination is ST(i), so fdivrp here computes ST(1) / ST(0),
    // which is a / b; writing fdivp would time b / a.
    if constexpr (kOp == 0)
      __asm__ volatile("fldt %2\n\tfldt %3\n\tfaddp\n\tfnstsw %1\n\tfstpt %0" : "=m"(r), "=m"(sw) : "m"(a[i]), "m"(b[i]) : "st", "st(1)");
    else if constexpr (kOp == 1)
      __asm__ volatile("fldt %2\n\tfldt %3\n\tfmulp\n\tfnstsw %1\n\tfstpt %0" : "=m"(r), "=m"(sw) : "m"(a[i]), "m"(b[i]) : "st", "st(1)");
    else
      __asm__ volatile("fldt %2\n\tfldt %3\n\tfdivrp\n\tfnstsw %1\n\tfstpt %0" : "=m"(r), "=m"(sw) : "m"(a[i]), "m"(b[i]) : "st", "st(1)");
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(sw);
    i = (i + 1) & (kN - 1);
  }
  __asm__ volatile("fninit");
}

// FADD ST(0), ST(1) through the State API, as code outside x87 runs does it.
void BM_EmuStateFadd(benchmark::State& state) {
  const auto a = Operands(1), b = Operands(2);
  State s{};
  Init(s);
  SetControlWord(s, kCw);
  size_t i = 0;
  for (auto _ : state) {
    // b goes first so that a lands in ST(0). The sum replaces a while b stays in ST(1), hence the
    // two pops below; with one missing, the eight registers would fill within eight iterations.
    LoadF80(s, F80{b[i].sig, b[i].se});
    LoadF80(s, F80{a[i].sig, a[i].se});
    ArithSt0Sti(s, Op::Add, 1);
    F80 r = StoreF80(s);
    Pop(s);
    Pop(s);
    benchmark::DoNotOptimize(r);
    i = (i + 1) & (kN - 1);
  }
}

void BM_EmuFadd(benchmark::State& s) { EmuArith(s, Op::Add); }
void BM_EmuFmul(benchmark::State& s) { EmuArith(s, Op::Mul); }
void BM_EmuFdiv(benchmark::State& s) { EmuArith(s, Op::Div); }
void BM_HostFadd(benchmark::State& s) { HostArith<0>(s); }
void BM_HostFmul(benchmark::State& s) { HostArith<1>(s); }
void BM_HostFdiv(benchmark::State& s) { HostArith<2>(s); }

void BM_EmuFsqrt(benchmark::State& state) {
  auto a = Operands(3);
  // A negative operand would time the invalid-operation result instead of a root.
  for (auto& x : a) x.se &= 0x7FFF;
  size_t i = 0;
  for (auto _ : state) {
    run::Result r = run::Sqrt(kCw, a[i]);
    benchmark::DoNotOptimize(r);
    i = (i + 1) & (kN - 1);
  }
}

void BM_HostFsqrt(benchmark::State& state) {
  auto a = Operands(3);
  for (auto& x : a) x.se &= 0x7FFF;
  uint16_t cw = kCw;
  __asm__ volatile("fldcw %0" ::"m"(cw));
  size_t i = 0;
  for (auto _ : state) {
    F80 r;
    uint16_t sw;
    __asm__ volatile("fldt %2\n\tfsqrt\n\tfnstsw %1\n\tfstpt %0" : "=m"(r), "=m"(sw) : "m"(a[i]) : "st");
    benchmark::DoNotOptimize(r);
    benchmark::DoNotOptimize(sw);
    i = (i + 1) & (kN - 1);
  }
  __asm__ volatile("fninit");
}

// FLD m64, FSTP m64 through the State API.
void BM_EmuLoadStoreF64(benchmark::State& state) {
  std::mt19937_64 g(4);
  std::vector<double> d(kN);
  for (auto& x : d) x = double(g() % 1000000) / 7.0;
  State s{};
  Init(s);
  SetControlWord(s, kCw);
  size_t i = 0;
  for (auto _ : state) {
    uint64_t bits;
    __builtin_memcpy(&bits, &d[i], 8);
    LoadF64(s, bits);
    uint64_t out = StoreF64(s);
    Pop(s);
    benchmark::DoNotOptimize(out);
    i = (i + 1) & (kN - 1);
  }
}

void BM_HostLoadStoreF64(benchmark::State& state) {
  std::mt19937_64 g(4);
  std::vector<double> d(kN);
  for (auto& x : d) x = double(g() % 1000000) / 7.0;
  uint16_t cw = kCw;
  __asm__ volatile("fldcw %0" ::"m"(cw));
  size_t i = 0;
  for (auto _ : state) {
    double out;
    uint16_t sw;
    // The status word is read after the store here, because narrowing to a double can itself raise
    // flags; an 80-bit fstpt does not round, so the other loops read it earlier.
    __asm__ volatile("fldl %2\n\tfstpl %0\n\tfnstsw %1" : "=m"(out), "=m"(sw) : "m"(d[i]) : "st");
    benchmark::DoNotOptimize(out);
    benchmark::DoNotOptimize(sw);
    i = (i + 1) & (kN - 1);
  }
  __asm__ volatile("fninit");
}

// The inner loop of a dot product as code outside x87 runs does it (FLD m64,
// FMUL m64, FADDP ST(1), ST(0)): a chain through the accumulator in ST(1),
// beside the host unit running the same four instructions.
std::vector<double> Doubles(uint64_t seed) {
  std::mt19937_64 g(seed);
  std::vector<double> d(kN);
  // The cast comes before the subtraction because the remainder is unsigned and would wrap below
  // 1000000. Values lie within about ±1.000017, and their mixed signs let products partly cancel
  // in the sum.
  for (auto& x : d) x = double(int64_t(g() % 2000001) - 1000000) / 999983.0;
  return d;
}

void BM_EmuStateDotProduct(benchmark::State& state) {
  const auto a = Doubles(5), b = Doubles(6);
  State s{};
  Init(s);
  SetControlWord(s, kCw);
  LoadConst(s, Const::Zero);
  size_t i = 0;
  for (auto _ : state) {
    uint64_t x, y;
    __builtin_memcpy(&x, &a[i], 8);
    __builtin_memcpy(&y, &b[i], 8);
    // The push moves the accumulator to ST(1); the product is added to it there, and the pop
    // brings it back to ST(0). Each pass thus waits for the previous sum.
    LoadF64(s, x);
    ArithF64(s, Op::Mul, y);
    ArithStiSt0(s, Op::Add, 1);
    Pop(s);
    i = (i + 1) & (kN - 1);
  }
  benchmark::DoNotOptimize(StoreF64(s));
}

void BM_HostDotProduct(benchmark::State& state) {
  const auto a = Doubles(5), b = Doubles(6);
  uint16_t cw = kCw;
  __asm__ volatile("fninit\n\tfldcw %0\n\tfldz" ::"m"(cw));
  size_t i = 0;
  for (auto _ : state) {
    // The accumulator stays in ST(0) between these statements, from fldz to the final fstpl, so
    // nothing added to the loop may disturb the x87 stack.
    __asm__ volatile("fldl %0\n\tfmull %1\n\tfaddp" ::"m"(a[i]), "m"(b[i]));
    i = (i + 1) & (kN - 1);
  }
  double out;
  __asm__ volatile("fstpl %0" : "=m"(out));
  benchmark::DoNotOptimize(out);
  __asm__ volatile("fninit");
}

BENCHMARK(BM_EmuStateDotProduct);
BENCHMARK(BM_HostDotProduct);
BENCHMARK(BM_EmuFadd);
BENCHMARK(BM_EmuStateFadd);
BENCHMARK(BM_HostFadd);
BENCHMARK(BM_EmuFmul);
BENCHMARK(BM_HostFmul);
BENCHMARK(BM_EmuFdiv);
BENCHMARK(BM_HostFdiv);
BENCHMARK(BM_EmuFsqrt);
BENCHMARK(BM_HostFsqrt);
BENCHMARK(BM_EmuLoadStoreF64);
BENCHMARK(BM_HostLoadStoreF64);

}  // namespace

BENCHMARK_MAIN();
