// Multimedia timers through winmm's import thunks: ids, one-shot and
// periodic expiries on the timer thread, the choice of the earliest due
// timer, skipped periods, synchronous kills and event timers. Timing only
// ever gives lower bounds here (a loaded machine delays, it never hurries).
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>
#include <vector>

#include "runtime/kernel32/objects.h"
#include "runtime/winmm/tests/winmm_rig.h"

namespace talvo {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

class WinmmTimer : public test::WinmmRig {
 protected:
  // The flags and the result from mingw-w64's headers.
  static uint32_t Periodic() { return MM("k_TIME_PERIODIC"); }
  static uint32_t EventSet() { return MM("k_TIME_CALLBACK_EVENT_SET"); }
  static uint32_t EventPulse() { return MM("k_TIME_CALLBACK_EVENT_PULSE"); }
  static uint32_t KillSync() { return MM("k_TIME_KILL_SYNCHRONOUS"); }
  static uint32_t InvalParam() { return MM("k_MMSYSERR_INVALPARAM"); }

  static uint32_t SetEvent(uint32_t delay, uint32_t proc, uint32_t user, uint32_t flags, uint32_t resolution = 0) {
    return Call("winmm.dll", "timeSetEvent", {delay, resolution, proc, user, flags});
  }
  static uint32_t Kill(uint32_t id) { return Call("winmm.dll", "timeKillEvent", {id}); }

  // A TimeProc (stdcall, five arguments) running fn(uTimerID, uMsg, dwUser).
  static uint32_t TimeProc(std::function<void(uint32_t, uint32_t, uint32_t)> fn) {
    return GuestFunction(5, [fn](Ctx& c) {
      fn(GArg(c, 0), GArg(c, 1), GArg(c, 2));
      EXPECT_EQ(GArg(c, 3), 0u);
      EXPECT_EQ(GArg(c, 4), 0u);
      return 0u;
    });
  }
};

TEST_F(WinmmTimer, IdsCountUpAndBadArgumentsConsumeNone) {
  std::atomic<int> calls{0};
  const uint32_t proc = TimeProc([&](uint32_t, uint32_t, uint32_t) { ++calls; });
  const uint32_t a = SetEvent(100000, proc, 0, MM("k_TIME_ONESHOT"));
  EXPECT_GE(a, 1u);
  EXPECT_EQ(SetEvent(0, proc, 0, 0), 0u);    // no delay
  EXPECT_EQ(SetEvent(10, 0, 0, 0), 0u);      // no callback
  const uint32_t b = SetEvent(100000, proc, 0, Periodic());
  EXPECT_EQ(b, a + 1);
  EXPECT_EQ(Kill(a), 0u);
  EXPECT_EQ(Kill(a), InvalParam());             // gone
  EXPECT_EQ(Kill(b + 1000), InvalParam());      // never made
  EXPECT_EQ(Kill(0), 0u);                      // nothing is being delivered
  EXPECT_EQ(Kill(b), 0u);
  EXPECT_EQ(SetEvent(100000, proc, 0, 0), b + 1);  // ids are never reused
  EXPECT_EQ(calls.load(), 0);
}

TEST_F(WinmmTimer, OneShotFiresOnceWithItsArgumentsOnTheTimerThread) {
  std::mutex mu;
  std::vector<std::array<uint32_t, 3>> seen;
  Thread* caller = CurrentThread();
  Thread* on = nullptr;
  const uint32_t proc = TimeProc([&](uint32_t id, uint32_t msg, uint32_t user) {
    std::lock_guard lock(mu);
    seen.push_back({id, msg, user});
    on = CurrentThread();
    EXPECT_EQ(hle::t_hle_depth, 0);  // guest code runs outside any emulated call
  });
  const auto before = Clock::now();
  const uint32_t id = SetEvent(50, proc, 0xC0FFEE, 0, /*resolution*/ 1000);
  ASSERT_NE(id, 0u);
  ASSERT_TRUE(Eventually([&] { std::lock_guard lock(mu); return !seen.empty(); }));
  EXPECT_GE(Clock::now() - before, 50ms);
  std::this_thread::sleep_for(120ms);
  std::lock_guard lock(mu);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], (std::array<uint32_t, 3>{id, 0, 0xC0FFEE}));
  ASSERT_NE(on, nullptr);
  EXPECT_NE(on, caller);
  // The timer thread has a guest stack of 1 MiB.
  EXPECT_EQ(on->stack_high - on->stack_low, 0x100000u);
  EXPECT_EQ(Kill(id), InvalParam());
}

TEST_F(WinmmTimer, TheEarliestDueTimerFiresFirstWhateverItsId) {
  // A first timer holds the timer thread while three more come due.
  std::atomic<bool> release{false};
  std::mutex mu;
  std::vector<uint32_t> order;
  const uint32_t hold = TimeProc([&](uint32_t, uint32_t, uint32_t) {
    while (!release) std::this_thread::sleep_for(1ms);
  });
  const uint32_t record = TimeProc([&](uint32_t, uint32_t, uint32_t user) {
    std::lock_guard lock(mu);
    order.push_back(user);
  });
  ASSERT_NE(SetEvent(1, hold, 0, 0), 0u);
  const auto before = Clock::now();
  const uint32_t late = SetEvent(150, record, 1, 0);
  const uint32_t soon = SetEvent(1, record, 2, 0);
  const auto after = Clock::now();
  const uint32_t soon2 = SetEvent(1, record, 3, 0);
  ASSERT_TRUE(late < soon && soon < soon2);
  std::this_thread::sleep_for(250ms);
  release = true;
  ASSERT_TRUE(Eventually([&] { std::lock_guard lock(mu); return order.size() == 3; }));
  std::lock_guard lock(mu);
  // Unless this thread was held up for most of 150 ms between its calls,
  // the later ids came due first.
  if (after - before < 140ms)
    EXPECT_EQ(order, (std::vector<uint32_t>{2, 3, 1}));
  else
    EXPECT_LT(std::find(order.begin(), order.end(), 2u), std::find(order.begin(), order.end(), 3u));
}

TEST_F(WinmmTimer, AnOverrunningPeriodicTimerSkipsToTheNextBoundary) {
  // 10 ms period, 35 ms callbacks: each next expiry lies on the first period
  // boundary after the previous callback returned, never at once.
  struct Run {
    Clock::time_point start, end;
  };
  std::mutex mu;
  std::vector<Run> runs;
  const uint32_t proc = TimeProc([&](uint32_t, uint32_t, uint32_t) {
    const auto start = Clock::now();
    std::this_thread::sleep_for(35ms);
    std::lock_guard lock(mu);
    runs.push_back({start, Clock::now()});
  });
  const auto before = Clock::now();
  // "timeSetEvent": TIME_KILL_SYNCHRONOUS "prevents an event from occurring
  // after the timeKillEvent function is called": the callback in progress,
  // which uses this test's locals, has ended when the kill returns.
  const uint32_t id = SetEvent(10, proc, 0, Periodic() | KillSync());
  const auto after = Clock::now();
  ASSERT_TRUE(Eventually([&] { std::lock_guard lock(mu); return runs.size() >= 6; }));
  EXPECT_EQ(Kill(id), 0u);
  std::lock_guard lock(mu);
  const auto period = std::chrono::duration_cast<Clock::duration>(10ms);
  // The first due time lies in [before, after] + 10 ms; a boundary computed
  // from the latest candidate is at most that spread too late.
  const auto slack = after - before;
  for (size_t k = 0; k + 1 < runs.size(); ++k) {
    // The boundaries are due0 + n * 10 ms; the first after the return:
    const auto since = runs[k].end - (after + period);
    const auto boundary = after + period + period * (since / period + 1);
    EXPECT_GE(runs[k + 1].start - runs[k].end, 0ns) << k;
    EXPECT_GE(runs[k + 1].start + slack, boundary) << "callback " << k + 1 << " came before its period boundary";
  }
}

TEST_F(WinmmTimer, SynchronousKillWaitsForTheRunningCallback) {
  for (const bool synchronous : {true, false}) {
    SCOPED_TRACE(synchronous ? "TIME_KILL_SYNCHRONOUS" : "plain");
    std::atomic<bool> entered{false}, release{false}, killed{false};
    std::atomic<int> order{0}, callback_done_at{0}, kill_done_at{0};
    const uint32_t proc = TimeProc([&](uint32_t, uint32_t, uint32_t) {
      if (entered.exchange(true)) return;
      while (!release) std::this_thread::sleep_for(1ms);
      callback_done_at = ++order;
    });
    const uint32_t id = SetEvent(5, proc, 0, Periodic() | (synchronous ? KillSync() : 0));
    ASSERT_TRUE(Eventually([&] { return entered.load(); }));
    std::thread releaser;
    OnGuestThreads(1, [&](int) {
      if (synchronous) {
        // The kill must still be waiting while the callback runs.
        releaser = std::thread([&] {
          std::this_thread::sleep_for(100ms);
          EXPECT_FALSE(killed.load());
          release = true;
        });
      }
      EXPECT_EQ(Kill(id), 0u);
      killed = true;
      kill_done_at = ++order;
    });
    if (!synchronous) {
      EXPECT_TRUE(killed.load());
      EXPECT_EQ(callback_done_at.load(), 0);  // the callback still runs...
      EXPECT_EQ(Kill(id), InvalParam());      // but the timer is gone
      release = true;
      ASSERT_TRUE(Eventually([&] { return callback_done_at.load() != 0; }));  // ...and completes
      EXPECT_LT(kill_done_at.load(), callback_done_at.load());
    } else {
      releaser.join();
      EXPECT_LT(callback_done_at.load(), kill_done_at.load());
    }
  }
}

TEST_F(WinmmTimer, AOneShotKilledDuringItsExpiryIsThenUnknown) {
  std::atomic<bool> entered{false}, release{false}, done{false};
  const uint32_t proc = TimeProc([&](uint32_t, uint32_t, uint32_t) {
    entered = true;
    while (!release) std::this_thread::sleep_for(1ms);
    done = true;
  });
  const uint32_t id = SetEvent(5, proc, 0, MM("k_TIME_ONESHOT"));
  ASSERT_TRUE(Eventually([&] { return entered.load(); }));
  OnGuestThreads(1, [&](int) {
    EXPECT_EQ(Kill(id), 0u);             // its expiry is still being delivered
    EXPECT_EQ(Kill(id), InvalParam());   // killed once already
  });
  release = true;
  ASSERT_TRUE(Eventually([&] { return done.load(); }));  // the callback uses this frame
}

TEST_F(WinmmTimer, CallbacksMayKillTheirOwnTimerAndSeeZeroUnknown) {
  std::atomic<int> calls{0};
  std::atomic<uint32_t> kill_self{99}, kill_zero{99};
  const uint32_t proc = TimeProc([&](uint32_t id, uint32_t, uint32_t) {
    ++calls;
    kill_zero = Kill(0);  // an expiry is being delivered: 0 is not running
    kill_self = Kill(id);  // synchronous, from the timer thread: no wait for itself
  });
  ASSERT_NE(SetEvent(5, proc, 0, Periodic() | KillSync()), 0u);
  ASSERT_TRUE(Eventually([&] { return calls.load() == 1; }));
  ASSERT_TRUE(Eventually([&] { return kill_self.load() != 99; }));
  std::this_thread::sleep_for(60ms);
  EXPECT_EQ(calls.load(), 1);
  EXPECT_EQ(kill_self.load(), 0u);
  EXPECT_EQ(kill_zero.load(), InvalParam());
}

TEST_F(WinmmTimer, EventTimersSetOrPulseTheirEvent) {
  // Set: the event stays signalled for every later look.
  const uint32_t set_event = K32("CreateEventA", {0, 1, 0, 0});
  ASSERT_NE(SetEvent(5, set_event, 0, EventSet()), 0u);
  EXPECT_EQ(K32("WaitForSingleObject", {set_event, 10000}), 0u);
  EXPECT_EQ(K32("WaitForSingleObject", {set_event, 0}), 0u);

  // Pulse: releases the thread waiting at that moment and leaves it clear.
  const uint32_t pulse_event = K32("CreateEventA", {0, 1, 0, 0});
  const std::shared_ptr<KObject> o = GetHandle(pulse_event);
  std::atomic<uint32_t> waited{99};
  std::thread starter([&] {
    ASSERT_TRUE(Eventually([&] {
      std::lock_guard lock(WaitMutex());
      return static_cast<EventObject*>(o.get())->waiting.size() == 1;
    }));
    OnGuestThreads(1, [&](int) { EXPECT_NE(SetEvent(5, pulse_event, 0, EventPulse()), 0u); });
  });
  waited = K32("WaitForSingleObject", {pulse_event, 10000});
  starter.join();
  EXPECT_EQ(waited.load(), 0u);
  EXPECT_EQ(K32("WaitForSingleObject", {pulse_event, 0}), 258u);

  // A handle that is not an event is ignored.
  const uint32_t mutex = K32("CreateMutexA", {0, 0, 0});
  ASSERT_NE(SetEvent(1, mutex, 0, EventSet()), 0u);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(K32("WaitForSingleObject", {mutex, 0}), 0u);
}

// Set up before the timer (constructed first, destroyed after the exit
// handlers registered later): the window in which a timer thread that
// outlived the exit would still deliver.
struct ExitSentinel {
  std::atomic<bool> destroyed{false};
  ~ExitSentinel() {
    destroyed = true;
    std::this_thread::sleep_for(200ms);
  }
};
ExitSentinel& Sentinel() {
  static ExitSentinel s;
  return s;
}

TEST_F(WinmmTimer, NothingIsDeliveredOnceTheHostProcessExits) {
  // A periodic timer still set when the host process exits (exit(), as a
  // test's process does): its callbacks use what the exit handlers destroy,
  // so none may run once they have begun.
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        Sentinel();
        const uint32_t proc = TimeProc([](uint32_t, uint32_t, uint32_t) {
          if (Sentinel().destroyed) {
            static const char m[] = "a timer expiry after the exit handlers began\n";
            (void)!write(2, m, sizeof m - 1);
            _exit(9);
          }
        });
        SetEvent(1, proc, 0, Periodic());
        std::this_thread::sleep_for(20ms);
        std::exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace talvo
