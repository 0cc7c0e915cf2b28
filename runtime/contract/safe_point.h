// The safe points of generated code: where a guest thread that another
// thread suspends or ends (SuspendThread, TerminateThread) stops while it
// runs lifted code. The lifter puts LIFT_SAFE_POINT before every branch
// back within a function, so a thread that loops reaches one soon.
//
// On x86-64 hosts they compile to nothing: the stop signal's handler ends a
// thread between any two lifted instructions, since those unwind tables are
// exact at every instruction (runtime/core/thread_stop.cpp). Other hosts'
// tables leave out epilogues, and a throw from a signal handler can end the
// run; there each safe point tests the request flag in the thread's Ctx,
// and stops by calling the runtime, from where a normal throw ends the
// thread. TALVO_SAFE_POINT_POLLS_FORCED builds the polls on x86-64 too (the
// tests of the poll path, and measuring what they cost).
#pragma once

#include <cstdint>

#include "runtime/contract/ctx.h"
#include "runtime/contract/export.h"

#if !defined(__x86_64__) || defined(TALVO_SAFE_POINT_POLLS_FORCED)
#define TALVO_SAFE_POINT_POLLS 1
#else
#define TALVO_SAFE_POINT_POLLS 0
#endif

namespace talvo {

// The calling thread's safe point, called when c.stop_pending is set: ends
// the thread (GuestThreadExit) when it is asked to, waits while it is
// suspended, returns otherwise.
TALVO_RUNTIME_API void LiftedSafePointSlow(Ctx& c);

}  // namespace talvo

#if TALVO_SAFE_POINT_POLLS
// One load, compare and branch not taken while nothing is asked. Relaxed:
// the runtime orders what it reads after seeing the flag.
#define LIFT_SAFE_POINT                                                          \
  do {                                                                           \
    if (__builtin_expect(__atomic_load_n(&c.stop_pending, __ATOMIC_RELAXED), 0)) \
      ::talvo::LiftedSafePointSlow(c);                                           \
  } while (0)
#else
#define LIFT_SAFE_POINT \
  do {                  \
  } while (0)
#endif
