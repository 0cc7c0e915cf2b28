// Whole-process runs for the lifted benches: each run is one process
// started with posix_spawn, its output thrown away, and timed two ways: the
// benchmark's real time, and the process's own user+system CPU time (from
// wait4), reported as the counter "cpu_s" per iteration. The CPU time is the
// comparable figure on a shared machine, where a waiting process's wall
// time grows with the load and its CPU time does not.
#pragma once

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <string>
#include <vector>

extern char** environ;

namespace talvo_bench {

// Runs argv with env_add over this process's environment (a name in env_add
// replaces the inherited one) and adds its CPU seconds to *cpu_s. A process
// that cannot start or does not exit with 0 fails the benchmark.
inline void RunProcess(benchmark::State& state, std::vector<std::string> argv,
                       const std::vector<std::string>& env_add, double* cpu_s) {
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
  rusage use{};
  if (wait4(pid, &status, 0, &use) != pid) {
    state.SkipWithError("cannot wait for the process");
    return;
  }
  *cpu_s += double(use.ru_utime.tv_sec + use.ru_stime.tv_sec) + 1e-6 * double(use.ru_utime.tv_usec + use.ru_stime.tv_usec);
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) state.SkipWithError("the process did not exit with 0");
}

// Runs argv once per iteration and reports the mean CPU seconds of a run.
inline void TimeProcess(benchmark::State& state, const std::vector<std::string>& argv,
                        const std::vector<std::string>& env_add) {
  double cpu_s = 0;
  for (auto _ : state) RunProcess(state, argv, env_add, &cpu_s);
  state.counters["cpu_s"] = benchmark::Counter(cpu_s, benchmark::Counter::kAvgIterations);
}

}  // namespace talvo_bench
