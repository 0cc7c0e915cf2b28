// The bench guest of tests/guests (hashing, CRC, sorting, string search and a
// 64-bit multiply-modulo chain, C at -O2) run as a lifted game module through
// the launcher, beside the same C compiled natively for x86-64 with gcc -O2. Both
// run as whole processes with the same round count; the ratio of the two
// times is the cost of lifting (process start-up included, which a large
// round count makes small).
#include <benchmark/benchmark.h>
#include <spawn.h>
#include <fcntl.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

void RunProcess(benchmark::State& state, std::vector<std::string> argv) {
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  if (posix_spawn(&pid, args[0], &actions, nullptr, args.data(), environ) != 0) {
    state.SkipWithError("cannot start the process");
    return;
  }
  posix_spawn_file_actions_destroy(&actions);
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status)) state.SkipWithError("the process did not exit normally");
}

std::string Rounds(const benchmark::State& state) { return std::to_string(state.range(0)); }

void BM_Native64(benchmark::State& state) {
  for (auto _ : state) RunProcess(state, {TALVO_BENCH_NATIVE, Rounds(state)});
}

void BM_Lifted(benchmark::State& state) {
  setenv("XDG_DATA_HOME", "/tmp/talvo_lifted_int_bench", 0);
  for (auto _ : state)
    RunProcess(state, {TALVO_LAUNCH, "--module", TALVO_BENCH_MODULE, "--exe", TALVO_BENCH_EXE, "--game",
                       TALVO_BENCH_DIR, "--", Rounds(state)});
}

}  // namespace

BENCHMARK(BM_Native64)->Arg(1)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Lifted)->Arg(1)->Arg(200)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK_MAIN();
