// The HLSL compiler's one entry point: source for a Direct3D shader profile to
// a compiled program.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "hlsl/program.h"

namespace talvo::hlsl {

// Profiles vs_M_m and ps_M_m (M 1-3; m a digit or a, b, x); ps_1_x is refused.
// On failure *error is "memory(line,column): error: message" (or a profile
// message) and false is returned; on success *error is left alone.
TALVO_HLSL_API bool Compile(std::string_view source, const std::vector<Define>& defines, const std::string& entry,
                            const std::string& profile, uint32_t flags, Program* program, std::string* error);

}  // namespace talvo::hlsl
