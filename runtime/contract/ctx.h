// The guest CPU state (cpu/state.h: Ctx, Xmm, x87::State) and the few plain
// records that travel between generated code and the runtime. Types only.
#pragma once

#include <cstdint>
#include <cstring>

#include "cpu/state.h"
#include "x87/state.h"

namespace talvo {

// One row of the game module's table of lifted functions.
struct LiftedFn {
  uint32_t address;
  void (*fn)(Ctx&);
};

// Thrown by generated code to continue the guest at another address.
struct GuestResume {
  uint32_t target;  // guest address to continue at
  uint32_t ebp;     // frame pointer of the activation that must catch it
  uint32_t site;    // address of the throwing instruction
};

}  // namespace talvo
