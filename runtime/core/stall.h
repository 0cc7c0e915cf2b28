// Frame-stall accounting and reports: with the STALL setting on, every tick
// of the host main thread is charged to a category and to the emulated
// function in progress; every presented frame longer than the threshold is
// reported on stderr with what a sampler saw the main thread execute.
// Everything here belongs to the host main thread: the entry points do
// nothing elsewhere or while reporting is off.
#pragma once

#include <cstdint>

#include "runtime/contract/export.h"

namespace talvo::stall {

enum Cat : uint8_t {
  kHost = 0,
  kGuest = 1,
  kFile = 2,
  kWait = 3,
  kGfx = 4,
  kAudio = 5,
  kOther = 6,
  kTexture = 7,
  kShader = 8,
  kGpuWait = 9,
  kPresent = 10,
  kPump = 11,
  kLock = 12,
  kRecorder = 13,
  kCountedOnly = 14,  // imports that are counted, never timed
};

TALVO_RUNTIME_API extern bool g_on;
TALVO_RUNTIME_API extern thread_local constinit bool t_main TALVO_RUNTIME_TLS;

// Reads the settings and starts recording on the calling thread (the host
// main thread); [lo, hi) is the host stack on which it runs guest code.
TALVO_RUNTIME_API void Init(const void* lo, const void* hi);

TALVO_RUNTIME_API void EnterSlow(Cat c);
TALVO_RUNTIME_API void LeaveSlow();
// name identifies the import by its address, which must stay valid.
TALVO_RUNTIME_API void EnterImportSlow(const char* name, Cat c, uint32_t return_address);
TALVO_RUNTIME_API void LeaveImportSlow();
TALVO_RUNTIME_API void CountImportSlow(const char* name);
TALVO_RUNTIME_API void FileBytesSlow(uint64_t n);
TALVO_RUNTIME_API void PumpedSlow();
TALVO_RUNTIME_API void FrameEndSlow();

// The category of an import (dll normalised: lower case with ".dll").
TALVO_RUNTIME_API Cat ImportCategory(const char* dll, const char* name);

// The graphics device's work hooks (work: 0 texture, 1 shader, 2 GPU wait,
// 3 presentation); count on the main thread only.
TALVO_RUNTIME_API void GfxBegin(int work);
TALVO_RUNTIME_API void GfxEnd();

inline bool Active() { return g_on && t_main; }

// Charges its lifetime to a category.
struct Scope {
  bool active;
  explicit Scope(Cat c) : active(Active()) {
    if (active) EnterSlow(c);
  }
  ~Scope() {
    if (active) LeaveSlow();
  }
  Scope(const Scope&) = delete;
  Scope& operator=(const Scope&) = delete;
};

inline void FileBytes(uint64_t n) {
  if (Active()) FileBytesSlow(n);
}
inline void Pumped() {
  if (Active()) PumpedSlow();
}
// Closes a presented frame.
inline void FrameEnd() {
  if (Active()) FrameEndSlow();
}

}  // namespace talvo::stall
