// The runtime entry points that generated code calls by name, declared once
// for the generated-code header and the runtime alike. Each takes the guest
// thread's Ctx first; site is the guest address of the calling instruction.
#pragma once

#include <cstdint>

#include "runtime/contract/ctx.h"
#include "runtime/contract/export.h"

namespace talvo {

// Host address of guest address 0 (set when the guest arena is reserved).
TALVO_RUNTIME_API extern uint8_t* g_guest_base;

// Records the game module's table (the rows stay owned by the module); a
// later call replaces the earlier table.
TALVO_RUNTIME_API void RegisterLiftedFunctions(const LiftedFn* rows, uint32_t count);
// Records the identity (PeImage::file_size and digest) of the executable the
// game module was lifted from; the process refuses to start another one.
TALVO_RUNTIME_API void RegisterLiftedExe(uint64_t file_size, uint64_t digest);

// Runs the guest code at target on this thread and returns when it returns.
// site is the address of the branching instruction (for messages).
TALVO_RUNTIME_API void Dispatch(Ctx& c, uint32_t target, uint32_t site);

// Continues at a caught resume target; further resumes for the same frame
// are taken here as well.
TALVO_RUNTIME_API void Resume(Ctx& c, GuestResume r);

[[noreturn]] TALVO_RUNTIME_API void Unimplemented(Ctx& c, uint32_t site, const char* text);
[[noreturn]] TALVO_RUNTIME_API void BadJump(Ctx& c, uint32_t site, uint32_t target);
[[noreturn]] TALVO_RUNTIME_API void Unreachable(Ctx& c, uint32_t site);
[[noreturn]] TALVO_RUNTIME_API void Trap(Ctx& c, uint32_t site);

// The processor's exceptions, delivered to the guest thread's handlers with
// the registers spilled: ExceptionAddress is site, the instruction's own
// address, and next is the address after it. The run ends with a crash
// report when no handler takes one.
//
// Raises code with Eip eip in the CONTEXT; returns when a handler continues
// at next. One that continues at site runs the instruction again, which
// raises again.
TALVO_RUNTIME_API void RaiseCpuException(Ctx& c, uint32_t code, uint32_t site, uint32_t next, uint32_t eip);
// The divide error of div or idiv by divisor: true when a handler continues
// at site (the division runs again with the registers it set), false when
// it continues at next.
TALVO_RUNTIME_API bool RaiseDivideError(Ctx& c, uint32_t site, uint32_t next, uint32_t divisor);

// CPUID for the leaf in eax: the guest sees a fixed Pentium III-class CPU.
TALVO_RUNTIME_API void Cpuid(Ctx& c);

// The time-stamp counter: monotonic nanoseconds times 3.
TALVO_RUNTIME_API uint64_t Rdtsc(Ctx& c);

// Prints a probe line for a function entry named in the manifest.
TALVO_RUNTIME_API void Probe(Ctx& c, uint32_t address, const char* text);

}  // namespace talvo
