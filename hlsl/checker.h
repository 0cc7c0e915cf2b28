// HLSL checker: resolves names, types every reached expression, inserts the
// implicit conversions and classifies globals. Throws Error on the first error.
#pragma once

#include <string>

#include "hlsl/ast.h"
#include "hlsl/program.h"

namespace talvo::hlsl {

// The names and ids of the intrinsic functions; the id is the position.
extern const char* const kIntrinsics[81];
int FindIntrinsic(const std::string& name);

TALVO_HLSL_API FuncDecl* Check(Unit& unit, const std::string& entry, const Target& target);

}  // namespace talvo::hlsl
