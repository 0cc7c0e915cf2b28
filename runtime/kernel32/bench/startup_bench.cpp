// Start-up time of a guest process: from the call of RunProcess to the
// first instruction of the executable's entry point, for the sample program
// k32app.exe with its lifted DLL k32dll.dll (mapping, import binding, code
// tables, process heap, main thread, the DLL's DllMain). Each start-up runs
// in a child process; stand-ins take the place of the lifted entry points.
#include <benchmark/benchmark.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>

#include "runtime/core/dispatch.h"
#include "runtime/core/process.h"
#include "runtime/kernel32/tests/k32_fixture.h"
#include "runtime/platform/platform.h"

namespace talvo {
namespace {

uint64_t g_t0 = 0;
int g_pipe = -1;

void Entry(Ctx&) {
  const uint64_t ns = platform::MonotonicNs() - g_t0;
  if (write(g_pipe, &ns, sizeof ns) != sizeof ns) _exit(2);
  _exit(0);
}
void DllMain(Ctx& c) {
  c.eax = 1;
  c.esp += 16;
}

void BM_RunProcessToEntry(benchmark::State& state) {
  static const test::PeFacts app = test::ReadPe(TALVO_PE_SLOTS_PATH, TALVO_K32APP_PATH);
  static const test::PeFacts dll = test::ReadPe(TALVO_PE_SLOTS_PATH, TALVO_K32DLL_PATH);
  if (!app.entry || !dll.entry) {
    state.SkipWithError("pefile could not read the sample program");
    return;
  }
  static const LiftedFn rows[] = {{app.entry, Entry}, {dll.entry, DllMain}};
  RegisterLiftedFunctions(rows, 2);
  char tmpl[] = "/tmp/rt_startup_bench_XXXXXX";
  setenv("XDG_DATA_HOME", mkdtemp(tmpl), 1);
  const std::string exe = TALVO_K32APP_PATH;
  GameConfig config;
  config.name = "k32bench";
  config.guest_game_dir = "C:\\Apps\\K32";
  config.exe_file_name = "k32app.exe";
  config.lifted_dlls.push_back({"k32dll.dll", dll.base});
  for (auto _ : state) {
    int fds[2];
    if (pipe(fds) != 0) std::abort();
    const pid_t pid = fork();
    if (pid == 0) {
      close(fds[0]);
      g_pipe = fds[1];
      g_t0 = platform::MonotonicNs();
      RunProcess(config, exe, exe.substr(0, exe.rfind('/')), "alpha beta");
      _exit(1);
    }
    close(fds[1]);
    uint64_t ns = 0;
    const bool got = read(fds[0], &ns, sizeof ns) == sizeof ns;
    close(fds[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (!got || !WIFEXITED(status) || WEXITSTATUS(status) != 0) {
      state.SkipWithError("the guest process did not reach its entry point");
      return;
    }
    state.SetIterationTime(double(ns) * 1e-9);
  }
}
BENCHMARK(BM_RunProcessToEntry)->UseManualTime()->Unit(benchmark::kMicrosecond)->Iterations(50);

}  // namespace
}  // namespace talvo

BENCHMARK_MAIN();
