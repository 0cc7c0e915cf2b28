// user32's message paths as lifted code drives them, through the import
// thunks: messages per second posted by one guest thread and taken and
// dispatched by another (PostMessageA, GetMessageA, DispatchMessageA), and
// the cost of one SendMessageA to a window procedure at a guest address.
// The windows are child windows, which need no host window.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <thread>

#include "runtime/kernel32/tests/win32_rig.h"

namespace talvo {
namespace {

using test::Win32Rig;

uint32_t CallThunk(Ctx& c, uint32_t thunk, std::initializer_list<uint32_t> args) {
  for (auto it = args.end(); it != args.begin();) {
    c.esp -= 4;
    Wr32(c.esp, *--it);
  }
  c.esp -= 4;
  Wr32(c.esp, test::kRigReturn);
  Dispatch(c, thunk, test::kRigReturn - 5);
  return c.eax;
}

uint32_t U32(const char* name) { return hle::ImportThunk("user32.dll", name); }

// A child window of a class whose procedure counts its messages.
uint32_t MakeWindow(std::atomic<uint64_t>* seen) {
  Win32Rig::Init();
  static int n = 0;
  const std::string name = "bench" + std::to_string(n++);
  const uint32_t proc = Win32Rig::GuestFunction(4, [seen](Ctx&) {
    seen->fetch_add(1, std::memory_order_relaxed);
    return 1u;  // WM_NCCREATE must not refuse the window
  });
  const uint32_t wc = Win32Rig::Alloc(40);
  Wr32(wc + 4, proc);
  Wr32(wc + 36, Win32Rig::Str(name));
  Ctx& c = Win32Rig::C();
  CallThunk(c, U32("RegisterClassA"), {wc});
  const uint32_t hwnd =
      CallThunk(c, U32("CreateWindowExA"), {0, Win32Rig::Str(name), 0, 0x40000000, 0, 0, 10, 10, 0, 0, 0, 0});
  if (hwnd == 0) std::abort();
  seen->store(0);  // the creation messages
  return hwnd;
}

void BM_PostGetDispatchBetweenTwoThreads(benchmark::State& state) {
  std::atomic<uint64_t> seen{0};
  const uint32_t hwnd = MakeWindow(&seen);
  Ctx& c = Win32Rig::C();
  const uint32_t msg = Win32Rig::Alloc(28);
  const uint32_t post = U32("PostMessageA"), get = U32("GetMessageA"), dispatch = U32("DispatchMessageA");
  // The poster keeps at most 256 messages ahead of the reader.
  std::atomic<bool> stop{false};
  std::atomic<uint64_t> posted{0};
  Thread* poster = CreateGuestThread(0);
  std::thread t([&] {
    t_current = poster;
    while (!stop.load(std::memory_order_relaxed)) {
      if (posted.load(std::memory_order_relaxed) - seen.load(std::memory_order_relaxed) >= 256) {
        std::this_thread::yield();
        continue;
      }
      CallThunk(poster->ctx, post, {hwnd, 0x400, 0, 0});
      posted.fetch_add(1, std::memory_order_relaxed);
    }
    t_current = nullptr;
  });
  for (auto _ : state) {
    CallThunk(c, get, {msg, 0, 0, 0});
    CallThunk(c, dispatch, {msg});
  }
  stop = true;
  t.join();
  // Drain what is left so the next run starts with an empty queue.
  while (seen.load() < posted.load()) {
    CallThunk(c, get, {msg, 0, 0, 0});
    CallThunk(c, dispatch, {msg});
  }
  state.SetItemsProcessed(int64_t(state.iterations()));
}
BENCHMARK(BM_PostGetDispatchBetweenTwoThreads)->UseRealTime();

void BM_SendMessage(benchmark::State& state) {
  std::atomic<uint64_t> seen{0};
  const uint32_t hwnd = MakeWindow(&seen);
  Ctx& c = Win32Rig::C();
  const uint32_t send = U32("SendMessageA");
  for (auto _ : state) benchmark::DoNotOptimize(CallThunk(c, send, {hwnd, 0x400, 1, 2}));
  if (seen.load() != uint64_t(state.iterations())) state.SkipWithError("messages lost");
}
BENCHMARK(BM_SendMessage);

}  // namespace
}  // namespace talvo

BENCHMARK_MAIN();
