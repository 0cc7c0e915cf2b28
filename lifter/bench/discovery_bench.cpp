// Run: build-*/lifter/bench/lifter_bench
#include <benchmark/benchmark.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <string>

#include "lifter/discovery.h"

namespace lifter {
namespace {

// A symbols folder holding the DLL's exports as its only list.
std::string ExportLists() {
  static std::string dir;
  if (!dir.empty()) return dir;
  dir = (std::filesystem::temp_directory_path() / "lifter_bench_lists").string();
  std::filesystem::create_directories(dir);
  for (const char* name : {"functions.tsv", "jumptables.tsv", "exports.tsv"}) {
    FILE* f = std::fopen((dir + "/" + name).c_str(), "w");
    std::fputs("header\n", f);
    std::fclose(f);
  }
  auto probe = std::make_unique<Program>();
  std::string err;
  if (!probe->Load(TALVO_BENCH_DLL, dir, 0, err)) return dir;
  FILE* f = std::fopen((dir + "/exports.tsv").c_str(), "w");
  std::fputs("address\ttype\tordinal\tname\n", f);
  for (const talvo::PeExport& e : probe->modules[0].image.exports)
    std::fprintf(f, "%08X\tfunc\t%u\t%s\n", e.address, e.ordinal, e.name.c_str());
  std::fclose(f);
  return dir;
}

// Discovery alone: the model is reset to its loaded state before each run.
void BM_DiscoverLibstdcxx(benchmark::State& state) {
  auto p = std::make_unique<Program>();
  std::string err;
  if (!p->Load(TALVO_BENCH_DLL, ExportLists(), 0, err)) {
    state.SkipWithError(err.c_str());
    return;
  }
  const auto functions = p->functions;
  const auto weak = p->weak;
  const auto tables = p->jumptables;
  Decoder decoder;
  DiscoveryStats stats;
  for (auto _ : state) {
    state.PauseTiming();
    p->functions = functions;
    p->weak = weak;
    p->jumptables = tables;
    state.ResumeTiming();
    if (!Discover(*p, decoder, {}, stats, err)) state.SkipWithError(err.c_str());
  }
  const Module& m = p->modules[0];
  state.counters["functions"] = static_cast<double>(p->functions.size());
  state.counters["builds"] = static_cast<double>(stats.built);
  state.counters["code_MB"] = (m.text_end - m.text_begin) / 1e6;
}
BENCHMARK(BM_DiscoverLibstdcxx)->Unit(benchmark::kMillisecond);

// Loading (the 21 MB file, relocation, the lists) plus discovery: what a run
// of talvo_lift spends before it writes anything. Each run reserves a new
// arena, so the run count is kept small.
void BM_LoadAndDiscoverLibstdcxx(benchmark::State& state) {
  const std::string lists = ExportLists();
  Decoder decoder;
  for (auto _ : state) {
    auto p = std::make_unique<Program>();
    std::string err;
    DiscoveryStats stats;
    if (!p->Load(TALVO_BENCH_DLL, lists, 0, err) || !Discover(*p, decoder, {}, stats, err))
      state.SkipWithError(err.c_str());
  }
}
BENCHMARK(BM_LoadAndDiscoverLibstdcxx)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
}  // namespace lifter

BENCHMARK_MAIN();
