// Start-up of a lifted program against a native C program's, in one run,
// the two interleaved, best of several rounds:
//   to entry   fork and exec of talvo_launch running startup_mark.exe, to
//              the byte its entry point writes on standard output; the
//              native twin writes its byte first thing in main
//   whole run  fork to the exit of startup_empty.exe, whose entry point
//              returns at once: wall time, processor time (user and
//              system, the child's own) and page faults, which the load of
//              the machine does not change; the native twin returns from
//              main
//   RunProcess the runtime's own part, in a forked copy of this process:
//              from the call of RunProcess to the entry point of the sample
//              program k32app.exe (with its lifted DLL k32dll.dll, stand-ins
//              for their lifted code); no native twin
//
//   runtime_startup_bench [rounds]      (default 15)
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "runtime/core/dispatch.h"
#include "runtime/core/process.h"
#include "runtime/kernel32/tests/k32_fixture.h"
#include "runtime/platform/platform.h"

namespace talvo {
namespace {

struct Sample {
  double entry_ms = -1;  // to the first byte on standard output, if waited for
  double exit_ms = 0;    // to the child's exit
  double cpu_ms = 0;     // the child's user and system time
  double faults = 0;     // the child's page faults (minor and major)
};

// Starts argv with standard output on a pipe; when `mark`, notes the time
// its first byte arrives. Aborts the benchmark if the program fails.
Sample Run(const std::vector<std::string>& argv, bool mark) {
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  int fds[2];
  if (pipe(fds) != 0) std::abort();
  Sample s;
  const uint64_t t0 = platform::MonotonicNs();
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    dup2(fds[1], 1);
    close(fds[1]);
    execv(args[0], args.data());
    _exit(127);
  }
  close(fds[1]);
  char byte;
  if (mark) {
    if (read(fds[0], &byte, 1) != 1) {
      std::fprintf(stderr, "startup_bench: %s wrote nothing\n", argv[0].c_str());
      std::exit(1);
    }
    s.entry_ms = double(platform::MonotonicNs() - t0) * 1e-6;
  }
  int status = 0;
  struct rusage ru {};
  wait4(pid, &status, 0, &ru);
  s.exit_ms = double(platform::MonotonicNs() - t0) * 1e-6;
  close(fds[0]);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    std::fprintf(stderr, "startup_bench: %s failed (status %d)\n", argv[0].c_str(), status);
    std::exit(1);
  }
  s.cpu_ms = (ru.ru_utime.tv_sec + ru.ru_stime.tv_sec) * 1e3 + (ru.ru_utime.tv_usec + ru.ru_stime.tv_usec) * 1e-3;
  s.faults = double(ru.ru_minflt + ru.ru_majflt);
  return s;
}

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

// RunProcess to the entry point in a forked copy of this process, in ms.
double RunProcessToEntry(const GameConfig& config, const std::string& exe) {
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
    std::fprintf(stderr, "startup_bench: the sample program did not reach its entry point\n");
    std::exit(1);
  }
  return double(ns) * 1e-6;
}

}  // namespace
}  // namespace talvo

int main(int argc, char** argv) {
  using namespace talvo;
  const int rounds = argc > 1 ? std::max(1, std::atoi(argv[1])) : 15;
  char tmpl[] = "/tmp/rt_startup_bench_XXXXXX";
  const char* scratch = mkdtemp(tmpl);
  if (!scratch) std::abort();
  setenv("XDG_DATA_HOME", scratch, 1);

  const std::string launch = TALVO_LAUNCH_PATH, native = TALVO_STARTUP_NATIVE_PATH;
  const std::vector<std::string> lifted_mark = {launch, "--module", TALVO_STARTUP_MARK_MODULE, "--exe",
                                                TALVO_STARTUP_MARK_EXE};
  const std::vector<std::string> lifted_empty = {launch, "--module", TALVO_STARTUP_EMPTY_MODULE, "--exe",
                                                 TALVO_STARTUP_EMPTY_EXE};
  const std::vector<std::string> native_mark = {native, "mark"}, native_empty = {native};

  const test::PeFacts app = test::ReadPe(TALVO_PE_SLOTS_PATH, TALVO_K32APP_PATH);
  const test::PeFacts dll = test::ReadPe(TALVO_PE_SLOTS_PATH, TALVO_K32DLL_PATH);
  if (!app.entry || !dll.entry) {
    std::fprintf(stderr, "startup_bench: pefile could not read the sample program\n");
    return 1;
  }
  static const LiftedFn rows[] = {{app.entry, Entry}, {dll.entry, DllMain}};
  RegisterLiftedFunctions(rows, 2);
  GameConfig config;
  config.name = "k32bench";
  config.guest_game_dir = "C:\\Apps\\K32";
  config.exe_file_name = "k32app.exe";
  config.lifted_dlls.push_back({"k32dll.dll", dll.base});
  const std::string k32app = TALVO_K32APP_PATH;

  // One warm-up of each, so the first round does not pay for cold caches.
  Run(lifted_mark, true);
  Run(native_mark, true);
  Run(lifted_empty, false);
  Run(native_empty, false);
  RunProcessToEntry(config, k32app);

  std::vector<double> le, ne, lw, nw, lc, nc, lf, nf, rp;
  for (int r = 0; r < rounds; ++r) {
    le.push_back(Run(lifted_mark, true).entry_ms);
    ne.push_back(Run(native_mark, true).entry_ms);
    const Sample l = Run(lifted_empty, false), n = Run(native_empty, false);
    lw.push_back(l.exit_ms);
    nw.push_back(n.exit_ms);
    lc.push_back(l.cpu_ms);
    nc.push_back(n.cpu_ms);
    lf.push_back(l.faults);
    nf.push_back(n.faults);
    rp.push_back(RunProcessToEntry(config, k32app));
  }
  auto best = [](const std::vector<double>& v) { return *std::min_element(v.begin(), v.end()); };
  auto median = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v[v.size() / 2];
  };
  std::printf("start-up, best of %d interleaved rounds (median in brackets), ms\n", rounds);
  std::printf("%-34s %16s %16s %7s\n", "", "lifted", "native C", "ratio");
  auto row = [&](const char* what, const std::vector<double>& l, const std::vector<double>& n) {
    std::printf("%-34s %7.2f (%6.2f) %7.2f (%6.2f) %7.2f\n", what, best(l), median(l), best(n), median(n),
                best(l) / best(n));
  };
  row("fork to the entry point", le, ne);
  row("whole run, returns at once", lw, nw);
  row("  processor time of that run", lc, nc);
  row("  page faults of that run (count)", lf, nf);
  std::printf("%-34s %7.2f (%6.2f)\n", "RunProcess to entry, in process", best(rp), median(rp));
  std::string rm = std::string("rm -rf '") + scratch + "'";
  if (std::system(rm.c_str()) != 0) return 1;
  return 0;
}
