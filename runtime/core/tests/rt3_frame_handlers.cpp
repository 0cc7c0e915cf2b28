// Stand-ins for the windowing layer's event pump and frame presentation,
// for test guests that import rt3frame.dll: they feed the watchdog's
// heartbeats and close frames for the stall reporter as PeekMessageA and
// the buffer swap do; and two emulated functions that fault themselves.
#include "runtime/core/hle.h"
#include "runtime/core/stall.h"
#include "runtime/core/watchdog.h"

namespace talvo {
namespace {

uint32_t hle_Rt3Pump(Ctx&) {
  stall::Scope pumping(stall::kPump);
  WatchdogHeartbeat();
  stall::Pumped();
  return 0;
}

uint32_t hle_Rt3Frame(Ctx&) {
  WatchdogFrame();
  stall::FrameEnd();
  return 0;
}

// A runtime bug: a fault on a host address outside the guest arena.
uint32_t hle_Rt3HostFault(Ctx&) {
  volatile int* host = nullptr;
  *host = 1;
  return 0;
}

// Reads a guest word without checking it, as a careless handler would.
uint32_t hle_Rt3ReadGuest(Ctx& c) { return Rd32(hle::Arg(c, 0)); }

hle::Registrar r_pump("rt3frame.dll", "Rt3Pump", 0, hle_Rt3Pump);
hle::Registrar r_frame("rt3frame.dll", "Rt3Frame", 0, hle_Rt3Frame);
hle::Registrar r_host_fault("rt3frame.dll", "Rt3HostFault", 0, hle_Rt3HostFault);
hle::Registrar r_read_guest("rt3frame.dll", "Rt3ReadGuest", 0, hle_Rt3ReadGuest);

}  // namespace
}  // namespace talvo
