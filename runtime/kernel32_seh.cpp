// Structured exception handling. Until guest exception handlers are
// delivered to, no handler takes a violation.
#include "runtime/hle.h"

namespace talvo::hle {

void RaiseExecuteViolation(Ctx&, uint32_t) {}

}  // namespace talvo::hle
