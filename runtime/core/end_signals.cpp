// The signals that end a game, taken on one waiting thread (sigwait) and
// handed to kernel32 as Windows' control events; see end_signals.h.
#include "runtime/core/end_signals.h"

#include <pthread.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdio>

#include "image/log.h"
#include "runtime/core/host_threads.h"
#include "runtime/core/process.h"
#include "runtime/platform/platform.h"

namespace talvo {
namespace {

std::atomic<ControlEventHandler> g_handler{nullptr};

// The signal whose event is being handled (0 when none), and the time
// (MonotonicNs) by which the end it began must be over: set at once for a
// closed terminal or a logoff, and for a Ctrl-C only once no handler
// answered it (a Ctrl-C handler may take as long as it likes on Windows).
std::atomic<int> g_active{0};
std::atomic<uint64_t> g_deadline{0};

// The thread that takes the signals, once it runs; and a logoff it is
// asked for (with a SIGTERM of its own) because the display is gone.
std::atomic<bool> g_waiting{false};
pthread_t g_waiter;
std::atomic<bool> g_display_lost{false};

constexpr uint64_t kGraceNs = uint64_t(kEndSignalGraceSeconds) * 1000000000ull;
// The stack of the waiting thread, which may run the exit flushes itself.
constexpr size_t kWaiterStack = 1 << 20;

sigset_t EndSet() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  sigaddset(&set, SIGTERM);
  return set;
}

const char* SignalName(int sig) { return sig == SIGINT ? "SIGINT" : sig == SIGHUP ? "SIGHUP" : "SIGTERM"; }

uint32_t EventOf(int sig) {
  return sig == SIGINT ? kCtrlCEvent : sig == SIGHUP ? kCtrlCloseEvent : kCtrlLogoffEvent;
}

// The end that does not wait for the game: the exit flushes (the registry
// saved), then the host process ends.
[[noreturn]] void EndNow(int sig) {
  FinishExitFlushes();
  std::fflush(stdout);
  std::fflush(stderr);
  _exit(128 + sig);
}

void StartDeadline() {
  uint64_t none = 0;
  g_deadline.compare_exchange_strong(none, platform::MonotonicNs() + kGraceNs);
}

// The thread Windows makes for a control event: the handlers, and unless
// one answered a Ctrl-C, the end of the process as ExitProcess ends it (the
// other threads, the DLLs' detach, the exit flushes).
void ControlThread(Thread* t) {
  const int sig = g_active.load();
  try {
    if (g_handler.load()(t->ctx, EventOf(sig))) {
      ReleaseGuestThread(t);
      g_active.store(0);
      return;
    }
    StartDeadline();
    EndGuestProcess(t->ctx, 128 + sig);
  } catch (const GuestThreadExit&) {
    // Another thread ends the process meanwhile, or a handler ended this
    // one: the deadline still holds.
    StartDeadline();
    return;
  }
  EndNow(sig);
}

void WaitForEndSignals() {
  const sigset_t set = EndSet();
  g_waiter = pthread_self();
  g_waiting.store(true);
  for (;;) {
    int sig;
    if (g_active.load() == 0) {
      sig = platform::WaitForSignal(set, -1);
    } else {
      // An event is being handled: looked at ten times a second for its
      // deadline.
      sig = platform::WaitForSignal(set, 100000000);
      const uint64_t deadline = g_deadline.load();
      if (sig < 0 && deadline != 0 && platform::MonotonicNs() >= deadline) {
        const int active = g_active.load();
        std::fprintf(stderr, "%s: the game has not ended %d s after %s: it ends now\n", platform::ProgramName(),
                     kEndSignalGraceSeconds, SignalName(active));
        EndNow(active);
      }
    }
    if (sig <= 0) continue;
    // A display lost while an end is under way joins it.
    const bool lost = sig == SIGTERM && g_display_lost.exchange(false);
    if (lost && g_active.load() != 0) continue;
    if (g_active.load() != 0) {
      std::fprintf(stderr, "%s: %s again: the game ends now\n", platform::ProgramName(), SignalName(sig));
      EndNow(sig);
    }
    g_active.store(sig);
    if (!lost)
      std::fprintf(stderr, "%s: %s: passed to the game as %s (a second signal ends it at once)\n",
                   platform::ProgramName(), SignalName(sig),
                   sig == SIGINT   ? "Ctrl-C"
                   : sig == SIGHUP ? "the closing of its console"
                                   : "a logoff");
    if (sig != SIGINT) StartDeadline();
    // Before the game runs there is nothing to ask.
    Thread* t = g_handler.load() && GuestProcessStarted() ? TryCreateGuestThread(0) : nullptr;
    // A handler thread the host refuses ends the game as if it had none.
    if (!t || !StartServiceThread(t, ControlThread)) EndNow(sig);
  }
}

}  // namespace

void SetControlEventHandler(ControlEventHandler handler) { g_handler.store(handler); }

void EndAsDisplayLost(const char* display_name) {
  platform::NoteDisplayGone();
  static std::atomic<bool> once{false};
  if (once.exchange(true)) return;
  std::fprintf(stderr, "%s: the display %s is gone: ending the game as a logoff\n", platform::ProgramName(),
               display_name && *display_name ? display_name : "(unnamed)");
  if (!g_waiting.load()) EndNow(SIGTERM);
  g_display_lost.store(true);
  pthread_kill(g_waiter, SIGTERM);
}

void WatchEndSignals() {
  const sigset_t set = EndSet();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  if (TryStartRuntimeThread(kWaiterStack, WaitForEndSignals) != 0) {
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
    WarnF("cannot start the thread that takes SIGINT, SIGHUP and SIGTERM: they end the game at once, unsaved\n");
  }
}

}  // namespace talvo
