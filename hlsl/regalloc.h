// Register allocation of the uniforms an HLSL shader uses, and its constant table.
#pragma once

#include <vector>

#include "hlsl/ast.h"
#include "hlsl/program.h"

namespace talvo::hlsl {

// Places every used uniform in the register files of the target and appends
// one Constant per placed uniform. Throws Error.
TALVO_HLSL_API void AllocateRegisters(Unit& unit, const Target& target, std::vector<Constant>* constants);

}  // namespace talvo::hlsl
