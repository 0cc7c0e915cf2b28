// The bench guest of tests/guests (hashing, CRC, sorting, string search and a
// 64-bit multiply-modulo chain, C at -O2) run as a lifted game module through
// the launcher, beside the same C compiled natively for x86-64 with gcc -O2. Both
// run as whole processes with the same round count; the ratio of the two
// times is the cost of lifting (process start-up included, which a large
// round count makes small), best read from the counter cpu_s (each process's
// user+system CPU seconds).
#include <string>
#include <vector>

#include "bench_process.h"

namespace {

std::string Rounds(const benchmark::State& state) { return std::to_string(state.range(0)); }

void BM_Native64(benchmark::State& state) {
  talvo_bench::TimeProcess(state, {TALVO_BENCH_NATIVE, Rounds(state)}, {});
}

void BM_Lifted(benchmark::State& state) {
  talvo_bench::TimeProcess(state,
                           {TALVO_LAUNCH, "--module", TALVO_BENCH_MODULE, "--exe", TALVO_BENCH_EXE, "--game",
                            TALVO_BENCH_DIR, "--", Rounds(state)},
                           {"XDG_DATA_HOME=/tmp/talvo_lifted_int_bench"});
}

}  // namespace

BENCHMARK(BM_Native64)->Arg(1)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Lifted)->Arg(1)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
