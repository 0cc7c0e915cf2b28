// The runtime entry points of generated code, for tests that run lifted
// snippets without the runtime: every entry point that ends the run throws a
// LiftedStop instead, Dispatch runs functions registered with RegisterLifted.
#include <cstdio>

#include "lifter/oracle/native_oracle.h"
#include "runtime/lifted.h"

namespace talvo::oracle {
LiftedFnPtr FindLifted(uint32_t address);
}

namespace talvo {

uint8_t* g_guest_base = nullptr;

using oracle::LiftedStop;

void RegisterLiftedFunctions(const LiftedFn* rows, uint32_t count) {
  for (uint32_t i = 0; i < count; ++i) oracle::RegisterLifted(rows[i].address, rows[i].fn);
}

void Dispatch(Ctx& c, uint32_t target, uint32_t site) {
  if (oracle::LiftedFnPtr fn = oracle::FindLifted(target)) return fn(c);
  throw LiftedStop{LiftedStop::kDispatch, site, target, {}};
}

void Resume(Ctx& c, GuestResume r) { Dispatch(c, r.target, r.site); }

void Unimplemented(Ctx&, uint32_t site, const char* text) {
  throw LiftedStop{LiftedStop::kUnimplemented, site, 0, text};
}
void BadJump(Ctx&, uint32_t site, uint32_t target) { throw LiftedStop{LiftedStop::kBadJump, site, target, {}}; }
void Unreachable(Ctx&, uint32_t site) { throw LiftedStop{LiftedStop::kUnreachable, site, 0, {}}; }
void Trap(Ctx&, uint32_t site) { throw LiftedStop{LiftedStop::kTrap, site, 0, {}}; }
void RaiseCpuException(Ctx&, uint32_t, uint32_t site, uint32_t, uint32_t) {
  throw LiftedStop{LiftedStop::kTrap, site, 0, {}};
}
bool RaiseDivideError(Ctx&, uint32_t site, uint32_t, uint32_t) {
  throw LiftedStop{LiftedStop::kDivide, site, 0, {}};
}

void Cpuid(Ctx& c) {
  const uint32_t leaf = c.eax;
  c.eax = c.ebx = c.ecx = c.edx = 0;
  if (leaf == 0) {
    c.eax = 2;
    c.ebx = 0x756E6547;  // "Genu"
    c.edx = 0x49656E69;  // "ineI"
    c.ecx = 0x6C65746E;  // "ntel"
  } else if (leaf == 1) {
    c.eax = 0x6D8;
    c.edx = 0x0783F9FF;
  }
}

uint64_t Rdtsc(Ctx&) { return 0; }

void Probe(Ctx&, uint32_t address, const char* text) { std::fprintf(stderr, "probe: %s (%08X)\n", text, address); }

// A snippet runs on a thread nothing asks to stop.
void LiftedSafePointSlow(Ctx&) {}

}  // namespace talvo
