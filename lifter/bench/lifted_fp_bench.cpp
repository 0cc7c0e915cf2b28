// The floating-point kernel guest (lifter/bench/guests/fpk.c: n-body steps,
// a matrix multiply, a FIR filter, polynomials, over doubles) built on the
// x87 and on SSE2, run as lifted game modules through the launcher beside the
// same C compiled natively for x86-64 with gcc -O2 and the same floating-point
// flags. The x87 build runs in each of the emulator's modes: runs off, runs
// at 80 bits, runs with the double path. All are whole processes with the
// same round count; the ratio of two times is the cost of lifting (process
// start-up included, which a large round count makes small), best read from
// the counter cpu_s (each process's user+system CPU seconds).
// Run: build-*/lifter/lifted_fp_bench --benchmark_repetitions=5
//
// With --ratios[=N] (150) [--tries=K] (5) it prints instead the lifted/native ratios of the work
// alone: each process's CPU time at 4N rounds less that at N (start-up and
// the first round's warm-up cancel), the best of several tries, every lifted
// run interleaved with its native twin so that a change in the machine's
// load meets both; for all kernels together and for the FIR filter and the
// polynomials alone (fpk.c's kernel letters).
#include <cstdio>
#include <optional>
#include <string>
#include <vector>

#include "bench_process.h"

namespace {

std::string Rounds(const benchmark::State& state) { return std::to_string(state.range(0)); }

struct Build {
  const char* module;
  const char* exe;
  const char* dir;
  const char* native;
};
const Build kX87{FPB_X87_MODULE, FPB_X87_EXE, FPB_X87_DIR, FPB_X87_NATIVE};
const Build kSse{FPB_SSE_MODULE, FPB_SSE_EXE, FPB_SSE_DIR, FPB_SSE_NATIVE};

void Native(benchmark::State& state, const Build& b) {
  talvo_bench::TimeProcess(state, {b.native, Rounds(state)}, {});
}

void Lifted(benchmark::State& state, const Build& b, const char* runs, const char* doubles) {
  const std::vector<std::string> env = {"XDG_DATA_HOME=/tmp/talvo_lifted_fp_bench", std::string("FPK_X87_RUNS=") + runs,
                                        std::string("FPK_X87_DOUBLE=") + doubles};
  talvo_bench::TimeProcess(
      state, {TALVO_LAUNCH, "--module", b.module, "--exe", b.exe, "--game", b.dir, "--name", "fpk", "--", Rounds(state)},
      env);
}

void BM_X87_Native64(benchmark::State& s) { Native(s, kX87); }
void BM_X87_RunsOff(benchmark::State& s) { Lifted(s, kX87, "0", "0"); }
void BM_X87_Runs80(benchmark::State& s) { Lifted(s, kX87, "1", "0"); }
void BM_X87_RunsDouble(benchmark::State& s) { Lifted(s, kX87, "1", "1"); }
void BM_SSE_Native64(benchmark::State& s) { Native(s, kSse); }
void BM_SSE_Lifted(benchmark::State& s) { Lifted(s, kSse, "1", "1"); }

}  // namespace

#define FPB_ARGS ->Arg(1)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime()
BENCHMARK(BM_X87_Native64) FPB_ARGS;
BENCHMARK(BM_X87_RunsOff) FPB_ARGS;
BENCHMARK(BM_X87_Runs80) FPB_ARGS;
BENCHMARK(BM_X87_RunsDouble) FPB_ARGS;
BENCHMARK(BM_SSE_Native64) FPB_ARGS;
BENCHMARK(BM_SSE_Lifted) FPB_ARGS;

namespace {

struct Row {
  const char* name;
  const Build* build;
  const char* runs;
  const char* doubles;
};

int Ratios(int n, int tries) {
  const Row rows[] = {{"SSE2 kernel", &kSse, "1", "1"},
                      {"x87 double path", &kX87, "1", "1"},
                      {"x87 80-bit runs", &kX87, "1", "0"},
                      {"x87 runs off", &kX87, "0", "0"}};
  // One kernel alone does a fraction of a round's work: more rounds.
  const struct {
    const char* name;
    const char* letters;
    int scale;
  } parts[] = {{"all", "nmfp", 1}, {"fir", "f", 8}, {"poly", "p", 8}};
  std::printf("lifted/native CPU time of the work alone (%d rounds less %d, one kernel alone 8 times as many; best of %d)\n",
              4 * n, n, tries);
  std::printf("%-18s", "");
  for (const auto& part : parts) std::printf(" %8s", part.name);
  std::printf("\n");
  for (const Row& row : rows) {
    std::printf("%-18s", row.name);
    std::fflush(stdout);
    for (const auto& part : parts) {
      const std::vector<std::string> env = {"XDG_DATA_HOME=/tmp/talvo_lifted_fp_bench",
                                            std::string("FPK_X87_RUNS=") + row.runs,
                                            std::string("FPK_X87_DOUBLE=") + row.doubles};
      const int m = n * part.scale;
      auto lifted = [&](int rounds) {
        return talvo_bench::CpuSeconds({TALVO_LAUNCH, "--module", row.build->module, "--exe", row.build->exe,
                                        "--game", row.build->dir, "--name", "fpk", "--", std::to_string(rounds),
                                        part.letters},
                                       env);
      };
      auto native = [&](int rounds) {
        return talvo_bench::CpuSeconds({row.build->native, std::to_string(rounds), part.letters}, {});
      };
      const std::optional<double> ratio = talvo_bench::WorkRatio(lifted, native, m, tries);
      if (!ratio) {
        std::printf("\na run failed\n");
        return 1;
      }
      std::printf(" %8.2f", *ratio);
      std::fflush(stdout);
    }
    std::printf("\n");
  }
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  const talvo_bench::RatioOptions o = talvo_bench::ParseRatioOptions(argc, argv, 150);
  if (o.rounds) return Ratios(o.rounds, o.tries);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
