// For the shader fuzzers: a sample of the GLSL bodies that accepted inputs
// produce is compiled behind the device's prelude with glslangValidator.
#pragma once

#include "hlsl/program.h"

namespace talvo::hlsl::fuzz {

// Checks p's GLSL when it is new and falls in the sample (every one of the
// first 64 distinct bodies, then one in 16); a body glslangValidator refuses
// is printed with the tool's log, and the process aborts so that the fuzzer
// keeps the input.
void CheckAcceptedGlsl(const Program& p);

}  // namespace talvo::hlsl::fuzz
