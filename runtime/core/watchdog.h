// The hang watchdog: a host thread that writes the host stacks of every
// thread that ran guest code into a hang report when the main thread stops
// pumping window events or presenting frames.
#pragma once

#include <cstddef>
#include <cstdint>

#include "runtime/contract/export.h"

namespace talvo {

// The hang threshold in seconds for the WATCHDOG_SECS setting (null when
// unset): 5 by default; 0 or less never reports.
TALVO_RUNTIME_API double WatchdogThreshold(const char* setting);

// What the watchdog reports when the main thread last pumped events
// pump_age seconds ago and last presented a frame frame_age seconds ago
// (0 while the application is inactive).
enum class HangVerdict { kNone, kNoPump, kNoFrame };
TALVO_RUNTIME_API HangVerdict JudgeHang(double threshold, double pump_age, double frame_age);

// Installs the stack-dump signal handler; the watchdog thread starts at the
// first WatchdogHeartbeat after it.
TALVO_RUNTIME_API void StartWatchdog();

// Records the calling host thread as one that runs guest code ("guest") or
// serves the guest ("service"); its stack goes into every hang report until
// it ends.
TALVO_RUNTIME_API void RegisterGuestHostThread(const char* name, uint32_t guest_thread_id);

// How many host threads the watchdog holds now (tests: ended threads leave).
TALVO_RUNTIME_API size_t WatchdogThreadCount();

// The main thread pumped host events.
TALVO_RUNTIME_API void WatchdogHeartbeat();
// A frame was presented.
TALVO_RUNTIME_API void WatchdogFrame();
// The application gained or lost activation: frames are expected only while
// it is active.
TALVO_RUNTIME_API void WatchdogAppActive(bool active);

}  // namespace talvo
