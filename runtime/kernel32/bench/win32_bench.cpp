// The kernel32 calls a game makes in its hottest loops, through their
// import thunks as lifted code makes them, each beside a native call of the
// host primitive it stands on: an uncontended critical section (a host
// mutex), TlsGetValue (a thread-local read), InterlockedIncrement (an atomic
// add) and GetTickCount (the steady clock). And the pairs a game makes per
// level or per frame: a scratch heap made and destroyed (HeapCreate(0, 0, 0),
// a 16 MiB segment), and committed memory reserved and released, of 4 KiB
// and of 16 MiB, never touched in between.
#include <benchmark/benchmark.h>

#include <atomic>
#include <chrono>
#include <mutex>

#include "runtime/kernel32/tests/win32_rig.h"

namespace talvo {
namespace {

using test::Win32Rig;

// One call of a kernel32 function through its thunk.
struct ThunkCall : test::ThunkCall {
  explicit ThunkCall(const char* name) : test::ThunkCall("kernel32.dll", name) {}
};

void BM_EnterLeaveCriticalSection(benchmark::State& state) {
  const ThunkCall enter("EnterCriticalSection"), leave("LeaveCriticalSection"), init("InitializeCriticalSection");
  Ctx& c = Win32Rig::C();
  const uint32_t cs = HeapAllocProcess(24, true);
  init(c, {cs});
  for (auto _ : state) {
    enter(c, {cs});
    leave(c, {cs});
  }
}
BENCHMARK(BM_EnterLeaveCriticalSection);

void BM_NativeMutexLockUnlock(benchmark::State& state) {
  std::mutex mu;
  for (auto _ : state) {
    mu.lock();
    benchmark::ClobberMemory();
    mu.unlock();
  }
}
BENCHMARK(BM_NativeMutexLockUnlock);

void BM_TlsGetValue(benchmark::State& state) {
  const ThunkCall get("TlsGetValue");
  Ctx& c = Win32Rig::C();
  const uint32_t slot = ThunkCall("TlsAlloc")(c, {});
  ThunkCall("TlsSetValue")(c, {slot, 42});
  for (auto _ : state) benchmark::DoNotOptimize(get(c, {slot}));
}
BENCHMARK(BM_TlsGetValue);

thread_local uint32_t t_native_slot = 42;
void BM_NativeThreadLocalRead(benchmark::State& state) {
  for (auto _ : state) {
    benchmark::DoNotOptimize(t_native_slot);
    benchmark::ClobberMemory();
  }
}
BENCHMARK(BM_NativeThreadLocalRead);

void BM_InterlockedIncrement(benchmark::State& state) {
  const ThunkCall inc("InterlockedIncrement");
  Ctx& c = Win32Rig::C();
  const uint32_t p = HeapAllocProcess(4, true);
  for (auto _ : state) benchmark::DoNotOptimize(inc(c, {p}));
}
BENCHMARK(BM_InterlockedIncrement);

void BM_NativeAtomicIncrement(benchmark::State& state) {
  std::atomic<uint32_t> v{0};
  for (auto _ : state) benchmark::DoNotOptimize(v.fetch_add(1) + 1);
}
BENCHMARK(BM_NativeAtomicIncrement);

void BM_GetTickCount(benchmark::State& state) {
  const ThunkCall tick("GetTickCount");
  Ctx& c = Win32Rig::C();
  for (auto _ : state) benchmark::DoNotOptimize(tick(c, {}));
}
BENCHMARK(BM_GetTickCount);

void BM_NativeSteadyClock(benchmark::State& state) {
  for (auto _ : state) benchmark::DoNotOptimize(std::chrono::steady_clock::now());
}
BENCHMARK(BM_NativeSteadyClock);

void BM_HeapCreateDestroy(benchmark::State& state) {
  const ThunkCall create("HeapCreate"), destroy("HeapDestroy");
  Ctx& c = Win32Rig::C();
  for (auto _ : state) {
    const uint32_t heap = create(c, {0, 0, 0});
    if (heap == 0 || destroy(c, {heap}) != 1) state.SkipWithError("HeapCreate or HeapDestroy failed");
  }
}
BENCHMARK(BM_HeapCreateDestroy);

// VirtualAlloc(MEM_COMMIT | MEM_RESERVE) and VirtualFree(MEM_RELEASE) of
// state.range(0) bytes.
void BM_VirtualAllocFree(benchmark::State& state) {
  const ThunkCall alloc("VirtualAlloc"), free("VirtualFree");
  Ctx& c = Win32Rig::C();
  const uint32_t size = uint32_t(state.range(0));
  for (auto _ : state) {
    const uint32_t p = alloc(c, {0, size, 0x3000, 0x04});
    if (p == 0 || free(c, {p, 0, 0x8000}) != 1) state.SkipWithError("VirtualAlloc or VirtualFree failed");
  }
}
BENCHMARK(BM_VirtualAllocFree)->Arg(4 << 10)->Arg(16 << 20);

}  // namespace
}  // namespace talvo

BENCHMARK_MAIN();
