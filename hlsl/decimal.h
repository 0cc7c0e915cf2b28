// Decimal numbers to doubles, without the C library's locale and without
// std::from_chars for floating types (which the libc++ of Apple's toolchain
// for macOS 14 lacks).
#pragma once

#include <string_view>

namespace talvo::hlsl {

// Reads the whole of s as [-]digits[.digits][(e|E)[+-]digits] (at least one
// digit before the exponent; no hex, inf or nan) and stores the nearest
// double in *out, ties to even, as std::from_chars does: infinity above the
// largest double, zero below the smallest. False, *out untouched, when s is
// anything else.
bool ParseDecimal(std::string_view s, double* out);

}  // namespace talvo::hlsl
