// Host services whose form differs between the target (macOS) and this
// build host (Linux). Everything platform-specific in the runtime sits here.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/export.h"

namespace talvo::platform {

// The host's monotonic clock in nanoseconds (raw uptime on macOS, the
// monotonic clock on Linux, where clock_nanosleep accepts it).
TALVO_RUNTIME_API uint64_t MonotonicNs();

// Sleeps until MonotonicNs() reaches deadline. The thread asks for precise
// wake-ups for the duration (time-constraint policy on macOS, a minimal
// timer slack on Linux); interrupted sleeps are resumed.
TALVO_RUNTIME_API void SleepUntilNs(uint64_t deadline);

// Runs fn on [stack, stack + size) and returns when it returns. The saved
// contexts are process-wide: only one call may be active at a time.
TALVO_RUNTIME_API void RunOnStack(void* stack, size_t size, void (*fn)());

// Whether the calling thread's floating-point control state is the host's
// default (round to nearest, no exceptions unmasked, no flush-to-zero);
// the register image is stored in *bits when it is not.
bool FpControlIsDefault(uint64_t* bits);

}  // namespace talvo::platform

namespace talvo::platform {

// The SDL window flags a window needs so that the host's GPU interface can
// present on it: Metal's (SDL_WINDOW_METAL) on macOS, where the graphics
// device passes Metal shaders; none elsewhere, where SDL's Vulkan backend
// claims any window. Every top-level guest window is created with them.
#if defined(__APPLE__)
inline constexpr uint64_t kGpuWindowFlags = 0x20000000;
#else
inline constexpr uint64_t kGpuWindowFlags = 0;
#endif

}  // namespace talvo::platform
