// imm32: the system has no input method. Every call is a harmless no-op
// whose answers say there is no input-method context and the input method
// is closed; keyboard text reaches the game only as key messages.
#include "runtime/core/hle.h"

namespace talvo {
namespace {

template <uint32_t kResult>
uint32_t Constant(Ctx&) {
  return kResult;
}

hle::Registrar r1("imm32.dll", "ImmGetContext", 1, Constant<0>);
hle::Registrar r2("imm32.dll", "ImmReleaseContext", 2, Constant<1>);
hle::Registrar r3("imm32.dll", "ImmAssociateContext", 2, Constant<0>);
hle::Registrar r4("imm32.dll", "ImmAssociateContextEx", 3, Constant<0>);
hle::Registrar r5("imm32.dll", "ImmGetOpenStatus", 1, Constant<0>);
hle::Registrar r6("imm32.dll", "ImmNotifyIME", 4, Constant<0>);
hle::Registrar r7("imm32.dll", "ImmGetConversionStatus", 3, Constant<0>);
hle::Registrar r8("imm32.dll", "ImmGetCompositionStringA", 4, Constant<0>);
hle::Registrar r9("imm32.dll", "ImmGetCandidateListA", 4, Constant<0>);

}  // namespace
}  // namespace talvo
