// Speed of the setup engine: SHA-256 verification of a 1 GB installer input
// beside sha256sum on the same file (both read it from the page cache), and
// the time from starting "Orindel --setup build" on the sample kit to its
// first progress line. The 1 GB file lives in a temporary folder for the run.
#include <benchmark/benchmark.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>
#include <string>

#include "setup/engine/child.h"
#include "setup/engine/inputs.h"

namespace talvo::setup {
namespace {

namespace fs = std::filesystem;

struct BigFile {
  std::string dir, path;
  BigFile() {
    std::string tmpl = (fs::temp_directory_path() / "orindel-bench-XXXXXX").string();
    dir = mkdtemp(tmpl.data());
    path = dir + "/installer.bin";
    std::ofstream out(path, std::ios::binary);
    std::mt19937_64 rng(1);
    std::vector<uint64_t> block(1 << 17);  // 1 MiB
    for (int i = 0; i < 1000; ++i) {
      for (auto& w : block) w = rng();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  ~BigFile() { fs::remove_all(dir); }
};

BigFile& bigFile() {
  static BigFile f;
  return f;
}

void BM_Sha256Engine(benchmark::State& state) {
  const std::string& path = bigFile().path;
  sha256(path);  // into the page cache
  for (auto _ : state) benchmark::DoNotOptimize(sha256(path));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(fs::file_size(path)));
}
BENCHMARK(BM_Sha256Engine)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_Sha256sum(benchmark::State& state) {
  const std::string& path = bigFile().path;
  for (auto _ : state) {
    auto [status, out] = run("/usr/bin/sha256sum", {path});
    if (status != 0) state.SkipWithError("sha256sum failed");
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(fs::file_size(path)));
}
BENCHMARK(BM_Sha256sum)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// One data folder with the sample game installed; each iteration starts a
// build, waits for its first progress line, then cancels it with SIGTERM.
void BM_BuildToFirstProgressLine(benchmark::State& state) {
  std::string tmpl = (fs::temp_directory_path() / "orindel-bench-XXXXXX").string();
  std::string dir = mkdtemp(tmpl.data());
  setenv("ORINDEL_DATA", (dir + "/data").c_str(), 1);
  setenv("XDG_DATA_HOME", (dir + "/xdg").c_str(), 1);
  unsetenv("ORINDEL_KIT");
  std::string inputs = ORINDEL_SAMPLE_INPUTS;
  std::string install = std::string(ORINDEL_SAMPLE) + " --setup install '" + inputs + "/Sample Amber Tide' '" + inputs +
                        "/Sample Veiled Spire' '" + inputs + "/K32Sample_Patch.zip' >/dev/null";
  if (std::system(install.c_str()) != 0) {
    state.SkipWithError("the sample game did not install");
    return;
  }
  for (auto _ : state) {
    int out[2];
    if (pipe(out) != 0) break;
    auto t0 = std::chrono::steady_clock::now();
    pid_t pid = fork();
    if (pid == 0) {
      dup2(out[1], 1);
      close(out[0]);
      close(out[1]);
      execl(ORINDEL_SAMPLE, ORINDEL_SAMPLE, "--setup", "build", nullptr);
      _exit(127);
    }
    close(out[1]);
    FILE* f = fdopen(out[0], "r");
    char line[4096];
    bool seen = false;
    while (!seen && fgets(line, sizeof line, f)) seen = std::string(line).rfind("progress ", 0) == 0;
    auto t1 = std::chrono::steady_clock::now();
    state.SetIterationTime(std::chrono::duration<double>(t1 - t0).count());
    kill(pid, SIGTERM);
    while (fgets(line, sizeof line, f)) {
    }
    fclose(f);
    waitpid(pid, nullptr, 0);
    if (!seen) state.SkipWithError("no progress line");
  }
  fs::remove_all(dir);
}
BENCHMARK(BM_BuildToFirstProgressLine)->Unit(benchmark::kMillisecond)->UseManualTime()->Iterations(10);

}  // namespace
}  // namespace talvo::setup

BENCHMARK_MAIN();
