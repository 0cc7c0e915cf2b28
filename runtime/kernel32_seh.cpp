// Structured exception handling. Until guest exception handlers are
// delivered to, no handler takes a violation.
#include "runtime/hle.h"

namespace talvo::hle {

void RaiseExecuteViolation(Ctx&, uint32_t) {}
bool RaiseAccessViolation(Ctx&, bool, uint32_t) { return false; }

}  // namespace talvo::hle
