// Suspension and termination of guest threads by other threads: a request
// is a flag on the thread and, while the thread runs, a signal. In an
// emulated call the handler only notes the request: the call's end is a
// safe point. In lifted code, where the host has unwind tables exact at
// every instruction (x86-64), the handler acts in code whose frame the
// unwinder can leave at any instruction (no table of call sites); elsewhere
// the thread stops at the safe-point polls of the lifted code
// (runtime/contract/safe_point.h), which test the flag that requests leave
// in its Ctx. A thread briefly in runtime code is signalled again.
#include "runtime/core/thread_stop.h"

#include <signal.h>
#include <time.h>
#include <unwind.h>

#include <cerrno>
#include <mutex>

#include "image/log.h"
#include "runtime/contract/safe_point.h"
#include "runtime/core/dispatch.h"
#include "runtime/core/fault.h"
#include "runtime/core/hle.h"
#include "runtime/platform/platform.h"

namespace talvo {
namespace {

int g_signal = 0;
// Lifted code polls for requests: the handler leaves it alone. Otherwise it
// stops lifted code itself, throwing from the handler to end the thread,
// which needs unwind tables exact at every instruction (x86-64 compilers
// emit them by default).
constexpr bool kPolls = TALVO_SAFE_POINT_POLLS;
// Orders the requests to threads and the Ctx flag each leaves.
std::mutex g_request_mu;
// The game module's code: lifted functions.
uintptr_t g_lifted_lo = 0, g_lifted_hi = 0;

#if defined(__linux__)
// The guarded accesses of lifted functions that hold resume sites
// (runtime/contract/lifted_guard.cpp), whose callers wait at a call site.
extern "C" const char __start_talvo_guarded[], __stop_talvo_guarded[];
bool InGuardedAccess(uintptr_t pc) {
  return pc >= reinterpret_cast<uintptr_t>(__start_talvo_guarded) &&
         pc < reinterpret_cast<uintptr_t>(__stop_talvo_guarded);
}
#else
bool InGuardedAccess(uintptr_t) { return false; }
#endif

void Nap(long ns) {
  timespec ts{0, ns};
  nanosleep(&ts, nullptr);
}

// Whether the unwinder can leave the interrupted frame at pc: a lifted
// function without a call-site table (one that holds resume sites has one,
// and pc lies at no call), or a guarded access such a function called.
struct FrameSearch {
  uintptr_t pc;
  int depth = 0;
  bool found = false;
  bool has_lsda = true;
};

_Unwind_Reason_Code VisitFrame(_Unwind_Context* ctx, void* arg) {
  auto* s = static_cast<FrameSearch*>(arg);
  int before = 0;
  const uintptr_t ip = _Unwind_GetIPInfo(ctx, &before);
  if (ip == s->pc && before) {
    s->found = true;
    s->has_lsda = _Unwind_GetLanguageSpecificData(ctx) != 0;
    return _URC_END_OF_STACK;
  }
  return ++s->depth > 16 ? _URC_END_OF_STACK : _URC_NO_REASON;
}

bool AtLiftedSafePoint(const void* machine_context) {
  const platform::FaultContext fc = platform::ReadFaultContext(machine_context);
  if (!fc.valid || !((fc.pc >= g_lifted_lo && fc.pc < g_lifted_hi) || InGuardedAccess(fc.pc))) return false;
  FrameSearch s{fc.pc};
  _Unwind_Backtrace(VisitFrame, &s);
  return s.found && !s.has_lsda;
}

void OnStopSignal(int, siginfo_t*, void* machine_context) {
  const int saved_errno = errno;
  Thread* t = t_current;
  if (t) {
    if (hle::t_hle_depth != 0) {
      // Inside an emulated call: its end is the safe point.
      t->stop_seen.store(t->stop_asked.load());
    } else if (!kPolls && t_fault_depth == 0 && AtLiftedSafePoint(machine_context)) {
      for (;;) {
        t->stop_seen.store(t->stop_asked.load());
        // Thrown from the handler: the unwinder passes the signal frame
        // with the registers it saved, so the interrupted frame is left
        // as it was (a call made for it would overwrite what lies below
        // its stack pointer, where an epilogue may still find a register).
        if (t->terminate.load()) throw GuestThreadExit{t->terminate_code.load()};
        if (t->suspend_count.load() == 0) break;
        Nap(1000000);
      }
    }
  }
  errno = saved_errno;
}

// Brings t to a safe point: signals it until it has seen the request, it
// has ended or it does not run yet. Gives up (with a warning) on a thread
// that never reaches one, rather than hang the caller.
void Reach(Thread* t) {
  const uint32_t asked = t->stop_asked.fetch_add(1) + 1;
  for (int round = 0;; ++round) {
    {
      std::lock_guard lock(t->host_mu);
      if (!t->host_alive) return;
      pthread_kill(t->host, g_signal);
    }
    for (int i = 0; i < 40; ++i) {
      if (int32_t(t->stop_seen.load() - asked) >= 0) return;
      Nap(50000);
    }
    if (round == 5000) {
      WarnF("guest thread %04X reaches no point where it can be stopped; it goes on running\n", t->id);
      return;
    }
  }
}

// The flag the polls of t's lifted code test: set while a request is open.
// Under g_request_mu, after each change of the requests.
void NotePending(Thread* t) {
  const bool pending = t->suspend_count.load() != 0 || t->terminate.load();
  __atomic_store_n(&t->ctx.stop_pending, uint32_t(pending), __ATOMIC_RELEASE);
}

}  // namespace

void InitThreadStop() {
#if defined(__linux__)
  g_signal = SIGRTMIN + 4;
#else
  g_signal = SIGUSR1;
#endif
  struct sigaction sa {};
  sa.sa_sigaction = OnStopSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  sigaction(g_signal, &sa, nullptr);
  uint32_t count = 0;
  const LiftedFn* rows = LiftedFunctions(&count);
  if (rows && count > 0) platform::CodeSegmentOf(reinterpret_cast<const void*>(rows[0].fn), &g_lifted_lo, &g_lifted_hi);
}

uint32_t SuspendGuestThread(Thread* t) {
  uint32_t before;
  {
    std::lock_guard lock(g_request_mu);
    before = t->suspend_count.fetch_add(1);
    NotePending(t);
  }
  if (before == 0 && t != t_current) Reach(t);
  return before;
}

uint32_t ResumeGuestThread(Thread* t) {
  std::lock_guard lock(g_request_mu);
  uint32_t n = t->suspend_count.load();
  while (n != 0 && !t->suspend_count.compare_exchange_weak(n, n - 1)) {
  }
  NotePending(t);
  return n;
}

void TerminateGuestThread(Thread* t, uint32_t code) {
  {
    std::lock_guard lock(g_request_mu);
    if (!t->terminate.load()) {
      t->terminate_code.store(code);
      t->terminate.store(true);
    }
    NotePending(t);
  }
  if (t != t_current) Reach(t);
}

void GuestSafePointSlow(Thread* t) {
  for (;;) {
    t->stop_seen.store(t->stop_asked.load());
    if (t->terminate.load()) throw GuestThreadExit{t->terminate_code.load()};
    if (t->suspend_count.load() == 0) return;
    Nap(1000000);
  }
}

void LiftedSafePointSlow(Ctx&) {
  // Pairs with NotePending's release: the requests behind the flag are seen.
  std::atomic_thread_fence(std::memory_order_acquire);
  if (Thread* t = t_current) GuestSafePointSlow(t);
}

void HostThreadStarted(Thread* t) {
  std::lock_guard lock(t->host_mu);
  t->host = pthread_self();
  t->host_alive = true;
}

void HostThreadEnded(Thread* t) {
  std::lock_guard lock(t->host_mu);
  t->host_alive = false;
}

}  // namespace talvo
