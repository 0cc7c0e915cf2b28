// Registration of the game module's lifted functions, dispatch of computed
// branch targets to them or to import thunks, and the runtime entry points
// that generated code calls for instructions it does not translate inline.
// All names here are part of the contract with the generated code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image/pe_image.h"
#include "runtime/ctx.h"
#include "runtime/export.h"

namespace talvo {

// The code table of one image: one host function pointer per byte of its
// executable span, null except at lifted function entries.
struct CodeRange {
  uint32_t base = 0;
  uint32_t size = 0;
  std::vector<void (*)(Ctx&)> fns;
};

// Records the game module's table (the rows stay owned by the module); a
// later call replaces the earlier table.
TALVO_RUNTIME_API void RegisterLiftedFunctions(const LiftedFn* rows, uint32_t count);

// The registered table (null and 0 before registration).
TALVO_RUNTIME_API const LiftedFn* LiftedFunctions(uint32_t* count);

// Builds the code tables of the executable and the lifted DLLs of g_proc,
// and installs the fault handlers.
TALVO_RUNTIME_API void InitDispatch();

// The code table of one image from the registered rows.
TALVO_RUNTIME_API CodeRange TextOf(const PeImage& image);

// Runs the guest code at target on this thread and returns when it returns.
// site is the address of the branching instruction (for messages).
TALVO_RUNTIME_API void Dispatch(Ctx& c, uint32_t target, uint32_t site);

// Continues at a caught resume target; further resumes for the same frame
// are taken here as well.
TALVO_RUNTIME_API void Resume(Ctx& c, GuestResume r);

// "%08X (image+0xOFF)" for an address inside the executable or a lifted
// DLL, else "%08X".
TALVO_RUNTIME_API std::string Where(uint32_t address);

[[noreturn]] TALVO_RUNTIME_API void Unimplemented(Ctx& c, uint32_t site, const char* text);
[[noreturn]] TALVO_RUNTIME_API void BadJump(Ctx& c, uint32_t site, uint32_t target);
[[noreturn]] TALVO_RUNTIME_API void Unreachable(Ctx& c, uint32_t site);
[[noreturn]] TALVO_RUNTIME_API void Trap(Ctx& c, uint32_t site);
[[noreturn]] TALVO_RUNTIME_API void RaiseDivideError(Ctx& c, uint32_t site);

// CPUID for the leaf in eax: the guest sees a fixed Pentium III-class CPU.
TALVO_RUNTIME_API void Cpuid(Ctx& c);

// The time-stamp counter: monotonic nanoseconds times 3.
TALVO_RUNTIME_API uint64_t Rdtsc(Ctx& c);

// Prints a probe line for a function entry named in the manifest.
TALVO_RUNTIME_API void Probe(Ctx& c, uint32_t address, const char* text);

}  // namespace talvo
