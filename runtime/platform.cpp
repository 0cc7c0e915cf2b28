/*
 * Reads the host's monotonic clock, sleeps to a deadline on it, runs a function on a stack the
 * caller supplies and checks the floating-point control register. SleepUntilNs compares its
 * deadline with MonotonicNs, so deadlines must be computed from that same clock. RunOnStack keeps
 * both of its contexts in globals, which the switch there and back goes through.
 */
#include "runtime/platform.h"

#include <errno.h>
#include <time.h>
#include <ucontext.h>

#include <cstring>

#ifdef __APPLE__
#include <mach/mach.h>
#include <mach/mach_time.h>
#include <mach/thread_policy.h>
#include <pthread.h>
#else
#include <sys/prctl.h>
#endif

namespace talvo::platform {

uint64_t MonotonicNs() {
#ifdef __APPLE__
  return clock_gettime_nsec_np(CLOCK_UPTIME_RAW);
#else
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
#endif
}

#ifdef __APPLE__

namespace {
const mach_timebase_info_data_t& TimeBase() {
  static const mach_timebase_info_data_t tb = [] {
    mach_timebase_info_data_t t;
    mach_timebase_info(&t);
    return t;
  }();
  return tb;
}
// The time base turns ticks into nanoseconds, so the ratio is inverted here. At 125/3, 500000 ns
// become 12000 ticks.
uint64_t NsToAbs(uint64_t ns) { return ns * TimeBase().denom / TimeBase().numer; }
}  // namespace

void SleepUntilNs(uint64_t deadline) {
  const thread_port_t self = pthread_mach_thread_np(pthread_self());
  thread_time_constraint_policy_data_t tc;
  tc.period = 0;
  tc.computation = uint32_t(NsToAbs(500000));
  tc.constraint = uint32_t(NsToAbs(1000000));
  tc.preemptible = 1;
  const bool rt = thread_policy_set(self, THREAD_TIME_CONSTRAINT_POLICY, reinterpret_cast<thread_policy_t>(&tc),
                                    THREAD_TIME_CONSTRAINT_POLICY_COUNT) == KERN_SUCCESS;
  for (;;) {
    const uint64_t now = MonotonicNs();
    if (now >= deadline) break;
    mach_wait_until(mach_absolute_time() + NsToAbs(deadline - now));
  }
  if (rt) {
    thread_standard_policy_data_t std_policy{};
    thread_policy_set(self, THREAD_STANDARD_POLICY, reinterpret_cast<thread_policy_t>(&std_policy),
                      THREAD_STANDARD_POLICY_COUNT);
  }
}

#else

void SleepUntilNs(uint64_t deadline) {
  // The default 50 us timer slack would make every frame deadline late.
  const int old_slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  // A failed read gives -1, which also fails the test, so the slack is put back only if it was
  // changed.
  const bool precise = old_slack > 1 && prctl(PR_SET_TIMERSLACK, 1, 0, 0, 0) == 0;
  timespec ts;
  ts.tv_sec = time_t(deadline / 1000000000ull);
  ts.tv_nsec = long(deadline % 1000000000ull);
  while (MonotonicNs() < deadline) {
    // The deadline is absolute, so a sleep resumed after a signal does not run longer.
    const int r = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
    if (r != 0 && r != EINTR) break;
  }
  if (precise) prctl(PR_SET_TIMERSLACK, old_slack, 0, 0, 0);
}

#endif

namespace {
ucontext_t g_caller_ctx;
ucontext_t g_stack_ctx;
}  // namespace

void RunOnStack(void* stack, size_t size, void (*fn)()) {
  std::memset(static_cast<char*>(stack) + size - 16, 0, 16);
  getcontext(&g_stack_ctx);
  g_stack_ctx.uc_stack.ss_sp = stack;
  g_stack_ctx.uc_stack.ss_size = size - 16;
  g_stack_ctx.uc_stack.ss_flags = 0;
  // When fn returns, control passes to this context, which swapcontext fills below; with a null
  // link the thread would exit instead.
  g_stack_ctx.uc_link = &g_caller_ctx;
  makecontext(&g_stack_ctx, fn, 0);
  swapcontext(&g_caller_ctx, &g_stack_ctx);
}

bool FpControlIsDefault(uint64_t* bits) {
#if defined(__aarch64__)
  uint64_t fpcr;
  __asm__ volatile("mrs %0, fpcr" : "=r"(fpcr));
  *bits = fpcr;
  return (fpcr & 0x01C09F07u) == 0;
#elif defined(__x86_64__)
  // MXCSR: every exception masked, round to nearest, FTZ and DAZ clear.
  uint32_t mxcsr;
  __asm__ volatile("stmxcsr %0" : "=m"(mxcsr));
  *bits = mxcsr;
  // The mask drops the six sticky exception flags, so earlier arithmetic does not matter: 0x1FA0,
  // with the inexact flag set, still counts as default.
  return (mxcsr & 0xFFC0u) == 0x1F80u;
#else
  *bits = 0;
  return true;
#endif
}

}  // namespace talvo::platform
