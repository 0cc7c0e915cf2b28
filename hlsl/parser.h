// HLSL parser: tokens of the preprocessor to a syntax tree.
#pragma once

#include <cstdint>
#include <vector>

#include "hlsl/ast.h"
#include "hlsl/program.h"

namespace talvo::hlsl {

// Bit 3 of flags makes row_major the default matrix packing. Throws Error.
TALVO_HLSL_API Unit Parse(std::vector<Token> tokens, uint32_t flags);

}  // namespace talvo::hlsl
