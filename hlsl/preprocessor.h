// HLSL preprocessor: source text and predefined macros to the parser's tokens.
#pragma once

#include <string_view>
#include <vector>

#include "hlsl/lexer.h"
#include "hlsl/program.h"

namespace talvo::hlsl {

// Throws Error on the first error.
TALVO_HLSL_API std::vector<Token> Preprocess(std::string_view source, const std::vector<Define>& defines);

}  // namespace talvo::hlsl
