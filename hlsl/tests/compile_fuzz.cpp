// libFuzzer target over the HLSL compile driver: any input ends in a program or
// an error text, never a crash, a hang or an escaping exception; the GLSL of
// accepted inputs is valid (checked on a sample).
#include <cstddef>
#include <cstdint>
#include <string>

#include "hlsl/compile.h"
#include "hlsl/tests/fuzz_glsl_check.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace talvo::hlsl;
  static const char* const kProfiles[] = {"vs_1_1", "vs_2_0", "vs_3_0", "ps_2_0", "ps_2_b", "ps_3_0"};
  const char* profile = kProfiles[size ? data[size - 1] % 6 : 0];
  Program program;
  std::string error;
  std::string_view source(reinterpret_cast<const char*>(data), size);
  if (Compile(source, {{"FUZZ", ""}}, "main", profile, 0, &program, &error)) {
    if (program.glsl.empty()) __builtin_trap();
    fuzz::CheckAcceptedGlsl(program);
  } else if (error.empty()) {
    __builtin_trap();
  }
  return 0;
}
