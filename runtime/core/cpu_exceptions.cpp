// The processor's exceptions of lifted instructions (divide errors, int3,
// ud2, into, privileged instructions, misaligned 16-byte SSE operands),
// delivered to the guest thread's handlers as Windows delivers them; the run
// ends only when no handler takes one.
#include <cstring>

#include "image/log.h"
#include "runtime/contract/entry_points.h"
#include "runtime/core/hle.h"
#include "runtime/core/process.h"
#include "x87/sse.h"

namespace talvo {
namespace {

constexpr uint32_t kAccessViolation = 0xC0000005u, kIntDivideByZero = 0xC0000094u, kIntOverflow = 0xC0000095u,
                   kPrivInstruction = 0xC0000096u;
constexpr uint32_t kOverflowFlag = 0x800u;

// Delivers code of the instruction at site with the registers in the Ctx;
// *eip is the CONTEXT's Eip, and where a handler continued. False when none
// did. Windows loads the interrupted thread's floating-point and XMM state
// back from the CONTEXT: what the handlers' own code left there is undone.
bool Deliver(Ctx& c, uint32_t code, uint32_t site, uint32_t* eip) {
  const x87::State fpu = c.fpu;
  Xmm xmm[8];
  std::memcpy(xmm, c.xmm, sizeof xmm);
  const uint32_t mxcsr = c.mxcsr;
  if (!hle::DispatchExceptionAt(c, code, 0, 0, nullptr, site, eip)) return false;
  c.fpu = fpu;
  std::memcpy(c.xmm, xmm, sizeof xmm);
  c.mxcsr = mxcsr;
  return true;
}

[[noreturn]] void ContinuedElsewhere(uint32_t code, uint32_t site, uint32_t eip) {
  FatalF("a handler continued exception %08X of the instruction at %08X at %08X: not supported", code, site, eip);
}

// The alignment check of lifted SSE code calls this without spilling the
// registers: the CONTEXT holds them as the last call left them, and the
// handlers run well below the frame, as after an access violation.
void RaiseMisaligned(Ctx& c, uint32_t, uint32_t site) {
  const Thread* t = CurrentThread();
  if (!t || c.esp < t->stack_low + 0xC000) return;
  // The MXCSR flags kept in the host are the guest's: into the Ctx first.
  const sse::LibraryMxcsr host_flags(c);
  const uint32_t kept = c.mxcsr_in_host, saved = c.esp;
  c.mxcsr_in_host = 0;
  c.esp -= 0x8000;
  // A #GP: Windows gives an access violation reading address 0xFFFFFFFF.
  const uint32_t params[2] = {0, 0xFFFFFFFFu};
  const bool continued = hle::DispatchException(c, kAccessViolation, 0, 2, params, site);
  c.esp = saved;
  c.mxcsr_in_host = kept;
  if (continued) FatalF("a handler continued after the misaligned 16-byte operand at %08X: not supported", site);
}

struct InstallHook {
  InstallHook() { sse::g_misaligned_hook = RaiseMisaligned; }
} g_install_hook;

}  // namespace

void RaiseCpuException(Ctx& c, uint32_t code, uint32_t site, uint32_t next, uint32_t eip) {
  for (;;) {
    uint32_t at = eip;
    if (!Deliver(c, code, site, &at)) {
      if (code == kPrivInstruction) FatalF("privileged instruction at %08X", site);
      FatalF("breakpoint/trap instruction at %08X", site);
    }
    if (at == next) return;
    if (at != site) ContinuedElsewhere(code, site, at);
    // into runs again: a handler that cleared OF lets it pass.
    if (code == kIntOverflow && !(c.eflags & kOverflowFlag)) return;
  }
}

bool RaiseDivideError(Ctx& c, uint32_t site, uint32_t next, uint32_t divisor) {
  // Windows reads the divisor: a quotient too large for its register
  // (INT_MIN / -1 among them) is an overflow, not a division by zero.
  const uint32_t code = divisor == 0 ? kIntDivideByZero : kIntOverflow;
  uint32_t at = site;
  if (!Deliver(c, code, site, &at)) FatalF("integer divide error (#DE) at %08X", site);
  if (at == site) return true;
  if (at != next) ContinuedElsewhere(code, site, at);
  return false;
}

}  // namespace talvo
