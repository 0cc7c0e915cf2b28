// The floating-point kernel guest (lifter/bench/guests/fpk.c: n-body steps,
// a matrix multiply, a FIR filter, polynomials, over doubles) built on the
// x87 and on SSE2, run as lifted game modules through the launcher beside the
// same C compiled natively for x86-64 with gcc -O2 and the same floating-point
// flags. The x87 build runs in each of the emulator's modes: runs off, runs
// at 80 bits, runs with the double path. All are whole processes with the
// same round count; the ratio of two times is the cost of lifting (process
// start-up included, which a large round count makes small).
// Run: build-*/lifter/lifted_fp_bench --benchmark_repetitions=5
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <cstdlib>
#include <string>
#include <vector>

extern char** environ;

namespace {

void RunProcess(benchmark::State& state, std::vector<std::string> argv, const std::vector<std::string>& env_add) {
  std::vector<std::string> env_store = env_add;
  std::vector<char*> env;
  for (auto& e : env_store) env.push_back(e.data());
  for (char** e = environ; *e; ++e) {
    bool replaced = false;
    for (const auto& a : env_add)
      if (std::string(*e).compare(0, a.find('=') + 1, a, 0, a.find('=') + 1) == 0) replaced = true;
    if (!replaced) env.push_back(*e);
  }
  env.push_back(nullptr);
  std::vector<char*> args;
  for (auto& a : argv) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    state.SkipWithError("cannot start the process");
    return;
  }
  int status = 0;
  waitpid(pid, &status, 0);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("the process did not exit with 0");
}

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
  for (auto _ : state) RunProcess(state, {b.native, Rounds(state)}, {});
}

void Lifted(benchmark::State& state, const Build& b, const char* runs, const char* doubles) {
  const std::vector<std::string> env = {"XDG_DATA_HOME=/tmp/talvo_lifted_fp_bench", std::string("FPK_X87_RUNS=") + runs,
                                        std::string("FPK_X87_DOUBLE=") + doubles};
  for (auto _ : state)
    RunProcess(state, {TALVO_LAUNCH, "--module", b.module, "--exe", b.exe, "--game", b.dir, "--name", "fpk", "--",
                       Rounds(state)},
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
BENCHMARK_MAIN();
