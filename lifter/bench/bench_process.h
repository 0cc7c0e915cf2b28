// Whole-process runs for the lifted benches: each run is one process
// started with posix_spawn, its output thrown away, and timed two ways: the
// benchmark's real time, and the process's own user+system CPU time (from
// wait4), reported as the counter "cpu_s" per iteration. The CPU time is the
// comparable figure on a shared machine, where a waiting process's wall
// time grows with the load and its CPU time does not. The benches' ratio
// mode (WorkRatio) takes the start-up out as well.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <optional>
#include <string>
#include <vector>

extern char** environ;

namespace talvo_bench {

// The CPU seconds (user+system) of one run of argv with env_add over this
// process's environment (a name in env_add replaces the inherited one), its
// output thrown away; negative when it did not start or did not exit with 0.
inline double CpuSeconds(const std::vector<std::string>& argv, const std::vector<std::string>& env_add) {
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
  std::vector<std::string> arg_store = argv;
  std::vector<char*> args;
  for (auto& a : arg_store) args.push_back(a.data());
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  pid_t pid = 0;
  const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), env.data());
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  int status = 0;
  rusage use{};
  if (wait4(pid, &status, 0, &use) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return -1;
  return double(use.ru_utime.tv_sec + use.ru_stime.tv_sec) + 1e-6 * double(use.ru_utime.tv_usec + use.ru_stime.tv_usec);
}

// Runs argv as CpuSeconds does and adds its CPU seconds to *cpu_s; a process
// that cannot start or does not exit with 0 fails the benchmark.
inline void RunProcess(benchmark::State& state, const std::vector<std::string>& argv,
                       const std::vector<std::string>& env_add, double* cpu_s) {
  const double s = CpuSeconds(argv, env_add);
  if (s < 0)
    state.SkipWithError("the process did not start or did not exit with 0");
  else
    *cpu_s += s;
}

// Runs argv once per iteration and reports the mean CPU seconds of a run.
inline void TimeProcess(benchmark::State& state, const std::vector<std::string>& argv,
                        const std::vector<std::string>& env_add) {
  double cpu_s = 0;
  for (auto _ : state) RunProcess(state, argv, env_add, &cpu_s);
  state.counters["cpu_s"] = benchmark::Counter(cpu_s, benchmark::Counter::kAvgIterations);
}

// The lifted/native ratio of the CPU time of the work alone: each side's
// time at 4m rounds less that at m (start-up and the first round's warm-up
// cancel), the best of `tries`, every lifted run beside its native twin so
// that a change in the machine's load meets both. lifted(r) and native(r)
// return a process's CPU seconds at r rounds (CpuSeconds). Empty when a run
// failed; 0 when the native work took no measurable time (too few rounds
// can also make the lifted work's time, so the ratio, negative).
inline std::optional<double> WorkRatio(const std::function<double(int)>& lifted,
                                       const std::function<double(int)>& native, int m, int tries) {
  double best_l = 1e30, best_n = 1e30;
  for (int t = 0; t < tries; ++t) {
    const double n1 = native(m), l1 = lifted(m), n4 = native(4 * m), l4 = lifted(4 * m);
    if (n1 < 0 || l1 < 0 || n4 < 0 || l4 < 0) return std::nullopt;
    best_n = std::min(best_n, n4 - n1);
    best_l = std::min(best_l, l4 - l1);
  }
  return best_n > 0 ? best_l / best_n : 0.0;
}

// The options of the ratio mode: --ratios[=N] (rounds, default_rounds when
// no N is given; 0, the benchmarks' mode, without the option) and --tries=K
// (default 5).
struct RatioOptions {
  int rounds = 0;
  int tries = 5;
};
inline RatioOptions ParseRatioOptions(int argc, char** argv, int default_rounds) {
  RatioOptions o;
  for (int i = 1; i < argc; ++i) {
    if (std::strncmp(argv[i], "--ratios", 8) == 0)
      o.rounds = argv[i][8] == '=' ? std::max(1, std::atoi(argv[i] + 9)) : default_rounds;
    if (std::strncmp(argv[i], "--tries=", 8) == 0) o.tries = std::max(1, std::atoi(argv[i] + 8));
  }
  return o;
}

}  // namespace talvo_bench
