// winmm: the multimedia clock (timeGetTime, timeBeginPeriod) and timers
// (timeSetEvent, timeKillEvent). Every timer of the
// process shares one timer thread, a guest thread of its own started by the
// first timeSetEvent, which sleeps until the earliest due time and delivers
// one expiry at a time, never holding the lock while the guest runs.
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>

#include "runtime/core/hle.h"
#include "runtime/kernel32/kernel32.h"

namespace talvo {
namespace hle {
namespace {

using Clock = std::chrono::steady_clock;

// One live timer. Value-initialised: all numbers 0, due at the clock's epoch.
struct Timer {
  uint32_t delay;     // first delay and period, in milliseconds
  uint32_t callback;  // guest function, or event handle for the event kinds
  uint32_t user;
  uint32_t flags;     // fuEvent as given
  Clock::time_point due;
};

constexpr uint32_t kTimePeriodic = 0x1;
constexpr uint32_t kTimeCallbackEventSet = 0x10;
constexpr uint32_t kTimeCallbackEventPulse = 0x20;
constexpr uint32_t kTimeKillSynchronous = 0x100;
constexpr uint32_t kMmsyserrInvalParam = 11;

// Never freed: the timer thread may outlive the host's exit handlers.
std::mutex& g_mu = *new std::mutex;
std::condition_variable& g_cv = *new std::condition_variable;
auto& g_timers = *new std::map<uint32_t, Timer>;
uint32_t g_next_id = 1;
Thread* g_thread = nullptr;
std::thread::id g_host_id;
uint32_t g_running = 0;  // the id whose expiry is being delivered
// The running id was killed during its delivery: a kill of it is then an
// unknown id, as for any killed timer.
bool g_running_killed = false;
// The host process is exiting: nothing is delivered any more.
bool g_exiting = false;

// Exit handlers of the host (a test's process; the launcher ends with
// _exit) destroy what callbacks may use: registered once the timer thread
// exists, this runs before them, drops every timer and waits for a
// delivery in progress to end (not for one the exiting thread makes).
void StopAtExit() {
  std::unique_lock lock(g_mu);
  g_exiting = true;
  g_timers.clear();
  g_cv.notify_all();
  if (std::this_thread::get_id() != g_host_id)
    g_cv.wait_for(lock, std::chrono::seconds(10), [] { return g_running == 0; });
}

void Deliver(Thread* t, uint32_t id, const Timer& timer) {
  if (timer.flags & (kTimeCallbackEventSet | kTimeCallbackEventPulse)) {
    SignalEventHandle(timer.callback, (timer.flags & kTimeCallbackEventPulse) != 0);
  } else {
    CallGuest(t->ctx, timer.callback, {id, 0, timer.user, 0, 0});
  }
}

void TimerLoop(Thread* t) {
  std::unique_lock lock(g_mu);
  g_host_id = std::this_thread::get_id();
  for (;;) {
    if (g_timers.empty() || g_exiting) {
      g_cv.wait(lock);
      continue;
    }
    // The earliest due time; the map's order makes the smaller id win ties.
    auto next = g_timers.begin();
    for (auto it = g_timers.begin(); it != g_timers.end(); ++it)
      if (it->second.due < next->second.due) next = it;
    const Clock::time_point now = Clock::now();
    if (now < next->second.due) {
      // A copy: wait_until reads the time again after waking, and the timer
      // may have been killed (its entry freed) while the lock was released.
      const Clock::time_point due = next->second.due;
      g_cv.wait_until(lock, due);
      continue;
    }
    const uint32_t id = next->first;
    const Timer timer = next->second;
    if (timer.flags & kTimePeriodic) {
      // Missed periods are skipped, never delivered in a burst.
      const auto period = std::chrono::milliseconds(timer.delay);
      Clock::time_point& due = next->second.due;
      while (due <= now) due += period;
    } else {
      g_timers.erase(next);
    }
    g_running = id;
    g_running_killed = false;
    lock.unlock();
    {
      GuestSyncPoint sync;
      Deliver(t, id, timer);
    }
    lock.lock();
    // A periodic timer whose callback overran fires next at the first period
    // boundary after the callback returned, not at once.
    auto again = g_timers.find(id);
    if (again != g_timers.end() && (again->second.flags & kTimePeriodic)) {
      const auto period = std::chrono::milliseconds(again->second.delay);
      for (const Clock::time_point back = Clock::now(); again->second.due <= back;) again->second.due += period;
    }
    g_running = 0;
    g_cv.notify_all();
  }
}

uint32_t hle_timeSetEvent(Ctx& c) {
  GuestSyncPoint sync;
  const uint32_t delay = Arg(c, 0), callback = Arg(c, 2), user = Arg(c, 3), flags = Arg(c, 4);
  if (delay == 0 || callback == 0) return 0;
  std::lock_guard lock(g_mu);
  if (g_exiting) return 0;
  if (!g_thread) {
    Thread* t = CreateGuestThread(0x100000);
    // No host thread for the timers (`ulimit -u`, address space): no timer,
    // as Windows answers a timer it cannot make (0); a later call tries again.
    if (!StartServiceThread(t, TimerLoop)) {
      ReleaseGuestThread(t);
      return 0;
    }
    g_thread = t;
    std::atexit(StopAtExit);
  }
  const uint32_t id = g_next_id++;
  g_timers[id] = Timer{delay, callback, user, flags, Clock::now() + std::chrono::milliseconds(delay)};
  g_cv.notify_all();
  return id;
}

uint32_t hle_timeKillEvent(Ctx& c) {
  GuestSyncPoint sync;
  const uint32_t id = Arg(c, 0);
  std::unique_lock lock(g_mu);
  auto it = g_timers.find(id);
  if (it == g_timers.end() && (g_running != id || g_running_killed)) return kMmsyserrInvalParam;
  if (id != 0 && g_running == id) g_running_killed = true;
  bool synchronous = false;
  if (it != g_timers.end()) {
    synchronous = (it->second.flags & kTimeKillSynchronous) != 0;
    g_timers.erase(it);
    g_cv.notify_all();
  }
  // A callback killing its own timer must not wait for itself.
  if (synchronous && std::this_thread::get_id() != g_host_id)
    g_cv.wait(lock, [id] { return g_running != id; });
  return 0;
}

uint32_t hle_timeGetTime(Ctx&) { return TickCount(); }

uint32_t hle_timeBeginPeriod(Ctx& c) { return Arg(c, 0) == 0 ? 97 : 0; }

Registrar r_timeGetTime("winmm.dll", "timeGetTime", 0, hle_timeGetTime);
Registrar r_timeBeginPeriod("winmm.dll", "timeBeginPeriod", 1, hle_timeBeginPeriod);
Registrar r_timeEndPeriod("winmm.dll", "timeEndPeriod", 1, hle_timeBeginPeriod);
Registrar r_timeSetEvent("winmm.dll", "timeSetEvent", 5, hle_timeSetEvent);
Registrar r_timeKillEvent("winmm.dll", "timeKillEvent", 1, hle_timeKillEvent);

}  // namespace
}  // namespace hle
}  // namespace talvo
