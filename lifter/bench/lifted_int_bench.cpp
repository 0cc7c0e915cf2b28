// The bench guest of tests/guests (hashing, CRC, sorting, string search and a
// 64-bit multiply-modulo chain, C at -O2) run as a lifted game module through
// the launcher, beside the same C compiled natively for x86-64 with gcc -O2. Both
// run as whole processes with the same round count; the ratio of the two
// times is the cost of lifting (process start-up included, which a large
// round count makes small), best read from the counter cpu_s (each process's
// user+system CPU seconds).
// Run: build-*/lifter/lifted_int_bench --benchmark_repetitions=5
//
// With --ratios[=N] (100) [--tries=K] (5) it prints instead the lifted/native
// ratio of the work alone: each process's CPU time at 4N rounds less that at
// N, the best of K tries, every lifted run beside its native twin
// (talvo_bench::WorkRatio).
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "bench_process.h"

namespace {

const std::vector<std::string> kLiftedEnv = {"XDG_DATA_HOME=/tmp/talvo_lifted_int_bench"};

std::vector<std::string> LiftedArgv(const std::string& rounds) {
  return {TALVO_LAUNCH, "--module", TALVO_BENCH_MODULE, "--exe", TALVO_BENCH_EXE, "--game", TALVO_BENCH_DIR, "--",
          rounds};
}

std::string Rounds(const benchmark::State& state) { return std::to_string(state.range(0)); }

void BM_Native64(benchmark::State& state) {
  talvo_bench::TimeProcess(state, {TALVO_BENCH_NATIVE, Rounds(state)}, {});
}

void BM_Lifted(benchmark::State& state) { talvo_bench::TimeProcess(state, LiftedArgv(Rounds(state)), kLiftedEnv); }

int Ratio(int n, int tries) {
  auto lifted = [](int rounds) { return talvo_bench::CpuSeconds(LiftedArgv(std::to_string(rounds)), kLiftedEnv); };
  auto native = [](int rounds) { return talvo_bench::CpuSeconds({TALVO_BENCH_NATIVE, std::to_string(rounds)}, {}); };
  const std::optional<double> ratio = talvo_bench::WorkRatio(lifted, native, n, tries);
  if (!ratio) {
    std::printf("a run failed\n");
    return 1;
  }
  std::printf("lifted/native CPU time of the work alone (%d rounds less %d; best of %d)\ninteger %.3f\n", 4 * n, n,
              tries, *ratio);
  return 0;
}

}  // namespace

BENCHMARK(BM_Native64)->Arg(1)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Lifted)->Arg(1)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();

int main(int argc, char** argv) {
  const talvo_bench::RatioOptions o = talvo_bench::ParseRatioOptions(argc, argv, 100);
  if (o.rounds) return Ratio(o.rounds, o.tries);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
