// The registry: RegQueryValueExA through its thunk on 10,000 values, and
// RegSetValueExA of a small value on a small registry and on one that
// holds a 1 MiB value, both as sets per second (saved lazily, by the
// registry's saving thread) and as a run of 50 sets ended by RegFlushKey
// (one save of the whole file, written under a temporary name, flushed and
// renamed). The registry is loaded once per process, so each benchmark
// runs alone, chosen with --benchmark_filter (docs/runtime.md).
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "runtime/kernel32/tests/win32_rig.h"

namespace talvo {
namespace {

using test::Win32Rig;

constexpr int kValues = 10000;
enum class Kind { Query, Small, Big };

uint32_t Adv(const char* name, std::initializer_list<uint32_t> args) {
  Ctx& c = Win32Rig::C();
  for (auto it = args.end(); it != args.begin();) {
    c.esp -= 4;
    Wr32(c.esp, *--it);
  }
  c.esp -= 4;
  Wr32(c.esp, test::kRigReturn);
  Dispatch(c, hle::ImportThunk("advapi32.dll", name), test::kRigReturn - 5);
  return c.eax;
}

// The key HKCU\software\bench\key42 of the registry the first benchmark
// loads: 100 keys of 100 values each (Query), that key with ten values
// (Small), and then a 1 MiB value beside them (Big). 0 when another
// benchmark loaded the registry of another kind in this process.
uint32_t OpenRegistry(Kind kind) {
  static const Kind loaded = kind;
  static const uint32_t key = [kind] {
    Win32Rig::Init();
    MakeDirs(DataDir());
    std::ofstream f(DataDir() + "/registry.txt", std::ios::binary);
    for (int k = 0; k < (kind == Kind::Query ? kValues / 100 : 1); ++k) {
      const int number = kind == Kind::Query ? k : 42;
      f << "[hkcu\\software\\bench\\key" << number << "]\n";
      for (int v = 0; v < (kind == Kind::Query ? 100 : 10); ++v) f << "value" << v << "\t4\t" << "0a0b0c0d\n";
    }
    f.close();
    const uint32_t h = HeapAllocProcess(4, true);
    const uint32_t name = HeapAllocProcess(64, true);
    PutStr(name, "software\\bench\\key42");
    if (Adv("RegOpenKeyExA", {0x80000001u, name, 0, 0x20019, h}) != 0) std::abort();
    if (kind == Kind::Big) {
      constexpr uint32_t kBig = 1u << 20;
      const uint32_t data = HeapAllocProcess(kBig, true);
      PutStr(name, "big");
      if (Adv("RegSetValueExA", {Rd32(h), name, 0, 3, data, kBig}) != 0) std::abort();
    }
    if (Adv("RegFlushKey", {Rd32(h)}) != 0) std::abort();
    return Rd32(h);
  }();
  return loaded == kind ? key : 0;
}

void BM_RegQueryValueExA(benchmark::State& state) {
  const uint32_t key = OpenRegistry(Kind::Query);
  if (!key) return state.SkipWithError("run alone (--benchmark_filter)");
  const uint32_t name = HeapAllocProcess(16, true), data = HeapAllocProcess(4, true),
                 size = HeapAllocProcess(4, true);
  PutStr(name, "Value57");
  for (auto _ : state) {
    Wr32(size, 4);
    if (Adv("RegQueryValueExA", {key, name, 0, 0, data, size}) != 0) state.SkipWithError("query failed");
  }
}
BENCHMARK(BM_RegQueryValueExA);

// Sets of one DWORD, one after another.
void Sets(benchmark::State& state, Kind kind) {
  const uint32_t key = OpenRegistry(kind);
  if (!key) return state.SkipWithError("run alone (--benchmark_filter)");
  const uint32_t name = HeapAllocProcess(16, true), data = HeapAllocProcess(4, true);
  PutStr(name, "value3");
  uint32_t n = 0;
  for (auto _ : state) {
    Wr32(data, ++n);  // a new value every time: one the file does not hold yet
    if (Adv("RegSetValueExA", {key, name, 0, 4, data, 4}) != 0) state.SkipWithError("set failed");
  }
  state.counters["sets/s"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}

// A game saving 50 settings: 50 sets of different values, then RegFlushKey.
void RunsOf50(benchmark::State& state, Kind kind) {
  const uint32_t key = OpenRegistry(kind);
  if (!key) return state.SkipWithError("run alone (--benchmark_filter)");
  const uint32_t name = HeapAllocProcess(16, true), data = HeapAllocProcess(4, true);
  uint32_t n = 0;
  for (auto _ : state) {
    for (int i = 0; i < 50; ++i) {
      PutStr(name, ("setting" + std::to_string(i)).c_str());
      Wr32(data, ++n);
      if (Adv("RegSetValueExA", {key, name, 0, 4, data, 4}) != 0) state.SkipWithError("set failed");
    }
    if (Adv("RegFlushKey", {key}) != 0) state.SkipWithError("flush failed");
  }
}

void BM_RegSetValueExA_SmallRegistry(benchmark::State& state) { Sets(state, Kind::Small); }
void BM_RegSetValueExA_1MiBRegistry(benchmark::State& state) { Sets(state, Kind::Big); }
void BM_RunOf50SetsAndFlush_SmallRegistry(benchmark::State& state) { RunsOf50(state, Kind::Small); }
void BM_RunOf50SetsAndFlush_1MiBRegistry(benchmark::State& state) { RunsOf50(state, Kind::Big); }
BENCHMARK(BM_RegSetValueExA_SmallRegistry)->MinTime(2)->UseRealTime();
BENCHMARK(BM_RegSetValueExA_1MiBRegistry)->MinTime(2)->UseRealTime();
BENCHMARK(BM_RunOf50SetsAndFlush_SmallRegistry)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_RunOf50SetsAndFlush_1MiBRegistry)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace
}  // namespace talvo

BENCHMARK_MAIN();
