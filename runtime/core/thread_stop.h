// Suspending and ending guest threads from other threads (SuspendThread,
// ResumeThread, TerminateThread). A thread stops only where the runtime can
// stop it safely: in lifted code between two instructions (reached by a
// signal, on x86-64 hosts) or at a safe-point poll of a lifted loop (on
// other hosts, runtime/contract/safe_point.h), at the return of an emulated
// call, or when it enters guest code from the host. A thread blocked in an
// emulated wait that watches for it (Thread::terminate) ends from there; one
// blocked in any other host call ends when that call returns.
#pragma once

#include <cstdint>

#include "runtime/contract/export.h"
#include "runtime/core/process.h"

namespace talvo {

// Installs the stop signal's handler and notes the code of the game module;
// called once before guest threads run.
TALVO_RUNTIME_API void InitThreadStop();

// Raises t's suspend count and returns the previous one. When it was 0 and
// t runs, returns once t runs no guest code (or has ended). t must not be
// the calling thread; a thread suspends itself through its next safe point.
TALVO_RUNTIME_API uint32_t SuspendGuestThread(Thread* t);

// Lowers t's suspend count (when not 0) and returns the previous one.
TALVO_RUNTIME_API uint32_t ResumeGuestThread(Thread* t);

// Asks t (not the calling thread) to end with the code at its next safe
// point, and returns once it has seen the request (or has ended). The first
// request's code stays.
TALVO_RUNTIME_API void TerminateGuestThread(Thread* t, uint32_t code);

// Whether the calling thread has been asked to end; emulated waits test it
// and return early, and the end of the emulated call ends the thread.
inline bool StopRequested() {
  Thread* t = t_current;
  return t && t->terminate.load(std::memory_order_acquire);
}

// The calling thread's safe point: ends it (GuestThreadExit) when asked to,
// waits while it is suspended.
TALVO_RUNTIME_API void GuestSafePointSlow(Thread* t);
inline void GuestSafePoint() {
  Thread* t = t_current;
  if (t && (t->suspend_count.load(std::memory_order_relaxed) != 0 || t->terminate.load(std::memory_order_relaxed)))
    [[unlikely]]
    GuestSafePointSlow(t);
}

// Called by the thread's host thread as it starts and ends running guest
// code: only a running thread is signalled.
void HostThreadStarted(Thread* t);
void HostThreadEnded(Thread* t);

}  // namespace talvo
