// Compiled into every game module beside the generated "table.cpp": hands
// the module's table of lifted functions to the runtime when the module is
// loaded, before the guest process starts.
#include "runtime/lifted.h"

namespace talvo {

extern const LiftedFn kLiftedFunctions[];
extern const uint32_t kLiftedFunctionCount;
extern const uint64_t kLiftedExeSize;
extern const uint64_t kLiftedExeDigest;

namespace {

struct RegisterTable {
  RegisterTable() {
    RegisterLiftedFunctions(kLiftedFunctions, kLiftedFunctionCount);
    RegisterLiftedExe(kLiftedExeSize, kLiftedExeDigest);
  }
};
const RegisterTable g_register_table;

}  // namespace
}  // namespace talvo
