// The registry with 10,000 values: RegQueryValueExA through its thunk, and
// RegSetValueExA, whose every call saves the whole registry file (written
// under a temporary name, flushed and renamed).
#include <benchmark/benchmark.h>

#include <fstream>
#include <string>

#include "runtime/kernel32/tests/win32_rig.h"

namespace talvo {
namespace {

using test::Win32Rig;

constexpr int kValues = 10000;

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

// The registry file the first call loads: 100 keys of 100 values each.
uint32_t OpenBigRegistry() {
  static const uint32_t key = [] {
    Win32Rig::Init();
    MakeDirs(DataDir());
    std::ofstream f(DataDir() + "/registry.txt", std::ios::binary);
    for (int k = 0; k < kValues / 100; ++k) {
      f << "[hkcu\\software\\bench\\key" << k << "]\n";
      for (int v = 0; v < 100; ++v) f << "value" << v << "\t4\t" << "0a0b0c0d\n";
    }
    f.close();
    const uint32_t h = HeapAllocProcess(4, true);
    const uint32_t name = HeapAllocProcess(64, true);
    PutStr(name, "software\\bench\\key42");
    if (Adv("RegOpenKeyExA", {0x80000001u, name, 0, 0x20019, h}) != 0) std::abort();
    return Rd32(h);
  }();
  return key;
}

void BM_RegQueryValueExA(benchmark::State& state) {
  const uint32_t key = OpenBigRegistry();
  const uint32_t name = HeapAllocProcess(16, true), data = HeapAllocProcess(4, true),
                 size = HeapAllocProcess(4, true);
  PutStr(name, "Value57");
  for (auto _ : state) {
    Wr32(size, 4);
    if (Adv("RegQueryValueExA", {key, name, 0, 0, data, size}) != 0) state.SkipWithError("query failed");
  }
}
BENCHMARK(BM_RegQueryValueExA);

void BM_RegistrySaveOf10000Values(benchmark::State& state) {
  const uint32_t key = OpenBigRegistry();
  const uint32_t name = HeapAllocProcess(16, true), data = HeapAllocProcess(4, true);
  PutStr(name, "value3");
  for (auto _ : state) {
    Wr32(data, uint32_t(state.iterations()));
    if (Adv("RegSetValueExA", {key, name, 0, 4, data, 4}) != 0) state.SkipWithError("set failed");
  }
}
BENCHMARK(BM_RegistrySaveOf10000Values)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace talvo

BENCHMARK_MAIN();
