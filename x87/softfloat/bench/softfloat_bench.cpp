// Throughput of the SoftFloat subset on typical operands.
#include <benchmark/benchmark.h>

#include "x87/softfloat/softfloat.h"

namespace {

// Measures SoftFloat operations one at a time on fixed operands, in single, double, extended and
// quad precision. Each benchmark function passes a pair of constants and an operation to Run,
// which repeats the call for as long as the library's state loop asks. The rounding mode and
// precision are SoftFloat globals that nothing here sets, so the operations run with their initial
// values.
template <class T, class F>
void Run(benchmark::State& state, T a, T b, F f) {
  for (auto _ : state) {
    // The operands are made opaque in each pass; otherwise the compiler could compute the result
    // once and reuse it.
    benchmark::DoNotOptimize(a);
    benchmark::DoNotOptimize(b);
    benchmark::DoNotOptimize(f(a, b));
  }
}

const float32_t kA32{0x3FB504F3}, kB32{0x40490FDB};
const float64_t kA64{0x3FF6A09E667F3BCD}, kB64{0x400921FB54442D18};
const extFloat80_t kA80{0xB504F333F9DE6484, 0x3FFF}, kB80{0xC90FDAA22168C235, 0x4000};
// The low word comes first, so sign and exponent are in the second one.
const float128_t kA128{{0x6482B9AE5B0A4B47, 0x3FFF6A09E667F3BC}}, kB128{{0x8469898CC51701B8, 0x4000921FB54442D1}};

void BM_f32_add(benchmark::State& s) { Run(s, kA32, kB32, f32_add); }
void BM_f32_mul(benchmark::State& s) { Run(s, kA32, kB32, f32_mul); }
void BM_f32_div(benchmark::State& s) { Run(s, kA32, kB32, f32_div); }
// Run passes two operands, so a lambda drops the second for one-operand functions.
void BM_f32_sqrt(benchmark::State& s) { Run(s, kA32, kB32, [](float32_t a, float32_t) { return f32_sqrt(a); }); }
void BM_f64_add(benchmark::State& s) { Run(s, kA64, kB64, f64_add); }
void BM_f64_mul(benchmark::State& s) { Run(s, kA64, kB64, f64_mul); }
void BM_f64_div(benchmark::State& s) { Run(s, kA64, kB64, f64_div); }
void BM_f64_sqrt(benchmark::State& s) { Run(s, kA64, kB64, [](float64_t a, float64_t) { return f64_sqrt(a); }); }
void BM_extF80_add(benchmark::State& s) { Run(s, kA80, kB80, extF80_add); }
void BM_extF80_mul(benchmark::State& s) { Run(s, kA80, kB80, extF80_mul); }
void BM_extF80_div(benchmark::State& s) { Run(s, kA80, kB80, extF80_div); }
void BM_extF80_sqrt(benchmark::State& s) {
  Run(s, kA80, kB80, [](extFloat80_t a, extFloat80_t) { return extF80_sqrt(a); });
}
void BM_extF80_to_f64(benchmark::State& s) {
  Run(s, kA80, kB80, [](extFloat80_t a, extFloat80_t) { return extF80_to_f64(a); });
}
void BM_f128_add(benchmark::State& s) { Run(s, kA128, kB128, f128_add); }
void BM_f128_mul(benchmark::State& s) { Run(s, kA128, kB128, f128_mul); }
void BM_f128_div(benchmark::State& s) { Run(s, kA128, kB128, f128_div); }

// Only registered functions are run, so a new benchmark needs a line here too.
BENCHMARK(BM_f32_add);
BENCHMARK(BM_f32_mul);
BENCHMARK(BM_f32_div);
BENCHMARK(BM_f32_sqrt);
BENCHMARK(BM_f64_add);
BENCHMARK(BM_f64_mul);
BENCHMARK(BM_f64_div);
BENCHMARK(BM_f64_sqrt);
BENCHMARK(BM_extF80_add);
BENCHMARK(BM_extF80_mul);
BENCHMARK(BM_extF80_div);
BENCHMARK(BM_extF80_sqrt);
BENCHMARK(BM_extF80_to_f64);
BENCHMARK(BM_f128_add);
BENCHMARK(BM_f128_mul);
BENCHMARK(BM_f128_div);

}  // namespace

BENCHMARK_MAIN();
