// winmm's timing: how late a periodic multimedia timer's callback runs
// after its due time (10 ms period), beside a host thread waiting for the
// same due times with the steady clock (counters: median_us and p99_us of
// the lateness, skipped = periods missed over the run); and wave output's
// latency on SDL's dummy driver: from waveOutWrite of a 20 ms block on an
// idle device to its WOM_DONE (counters done_median_ms, done_p99_ms; the
// driver takes 1024 frames, 23 ms, per turn).
#include <benchmark/benchmark.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include <stdlib.h>

#include "runtime/winmm/tests/winmm_rig.h"

namespace talvo {
namespace {

using test::Win32Rig;
using Clock = std::chrono::steady_clock;
constexpr auto kPeriod = std::chrono::milliseconds(10);
constexpr size_t kSamples = 300;

// Lateness of each sample after the latest due time (due0 + n * period) at
// or before it, and the number of periods no sample fell into.
void Report(benchmark::State& state, Clock::time_point due0, const std::vector<Clock::time_point>& at) {
  std::vector<double> late_us;
  int64_t last_n = -1, skipped = 0;
  for (Clock::time_point t : at) {
    const int64_t n = (t - due0) / kPeriod;
    late_us.push_back(std::chrono::duration<double, std::micro>(t - due0 - n * kPeriod).count());
    if (last_n >= 0 && n > last_n + 1) skipped += n - last_n - 1;
    last_n = n;
  }
  std::sort(late_us.begin(), late_us.end());
  state.counters["median_us"] = late_us[late_us.size() / 2];
  state.counters["p99_us"] = late_us[late_us.size() * 99 / 100];
  state.counters["skipped"] = double(skipped);
}

void BM_PeriodicTimerLateness(benchmark::State& state) {
  Win32Rig::Init();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<Clock::time_point> at;
  at.reserve(kSamples);
  const uint32_t proc = Win32Rig::GuestFunction(5, [&](Ctx&) {
    const Clock::time_point now = Clock::now();
    std::lock_guard lock(mu);
    if (at.size() < kSamples) at.push_back(now);
    if (at.size() == kSamples) cv.notify_all();
    return 0u;
  });
  // The first timeSetEvent starts the timer thread: not part of a measured call.
  Win32Rig::Call("winmm.dll", "timeKillEvent", {Win32Rig::Call("winmm.dll", "timeSetEvent", {100000, 1, proc, 0, 0})});
  for (auto _ : state) {
    at.clear();
    const Clock::time_point before = Clock::now();
    const uint32_t id = Win32Rig::Call("winmm.dll", "timeSetEvent", {10, 1, proc, 0, 0x1});
    const Clock::time_point after = Clock::now();
    {
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return at.size() == kSamples; });
    }
    Win32Rig::Call("winmm.dll", "timeKillEvent", {id});
    // The due time was taken inside the call.
    Report(state, before + (after - before) / 2 + kPeriod, at);
  }
}
BENCHMARK(BM_PeriodicTimerLateness)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_NativeWaitUntilLateness(benchmark::State& state) {
  for (auto _ : state) {
    std::vector<Clock::time_point> at;
    std::mutex mu;
    std::condition_variable cv;
    const Clock::time_point due0 = Clock::now() + kPeriod;
    std::thread waiter([&] {
      std::unique_lock lock(mu);
      Clock::time_point due = due0;
      while (at.size() < kSamples) {
        cv.wait_until(lock, due);
        const Clock::time_point now = Clock::now();
        if (now < due) continue;
        at.push_back(now);
        while (due <= now) due += kPeriod;
      }
    });
    waiter.join();
    Report(state, due0, at);
  }
}
BENCHMARK(BM_NativeWaitUntilLateness)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_WaveOutWriteToDone(benchmark::State& state) {
  using test::WinmmRig;
  setenv("DEMO_BACKGROUND", "1", 1);  // the dummy driver
  WinmmRig::Init();
  std::mutex mu;
  std::condition_variable cv;
  Clock::time_point done_at;
  bool done = false;
  const uint32_t proc = Win32Rig::GuestFunction(5, [&](Ctx& c) {
    if (Win32Rig::GArg(c, 1) == WinmmRig::MM("k_WOM_DONE")) {
      std::lock_guard lock(mu);
      done_at = Clock::now();
      done = true;
      cv.notify_all();
    }
    return 0u;
  });
  const uint32_t hwo = WinmmRig::Open(WinmmRig::Pcm(2, 44100, 16), proc, 0, WinmmRig::MM("k_CALLBACK_FUNCTION"));
  constexpr uint32_t kFrames = 882;  // 20 ms
  const uint32_t header = WinmmRig::Block(std::vector<uint8_t>(kFrames * 4, 1));
  std::vector<double> done_ms;
  for (auto _ : state) {
    for (int i = 0; i < 40; ++i) {
      {
        std::lock_guard lock(mu);
        done = false;
      }
      const Clock::time_point start = Clock::now();
      WinmmRig::Write(hwo, header);
      std::unique_lock lock(mu);
      cv.wait(lock, [&] { return done; });
      done_ms.push_back(std::chrono::duration<double, std::milli>(done_at - start).count());
      lock.unlock();
      std::this_thread::sleep_for(std::chrono::milliseconds(30));  // idle again
    }
  }
  WinmmRig::Winmm("waveOutClose", {hwo});
  std::sort(done_ms.begin(), done_ms.end());
  state.counters["done_median_ms"] = done_ms[done_ms.size() / 2];
  state.counters["done_p99_ms"] = done_ms[done_ms.size() * 99 / 100];
}
BENCHMARK(BM_WaveOutWriteToDone)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace talvo

BENCHMARK_MAIN();
