// The x87 register file of one guest thread and the 80-bit value type (both
// in cpu/state.h), and their constants and constexpr classifiers; the
// operations are in x87/x87.h.
#pragma once

#include <cstdint>

#include "cpu/state.h"

namespace talvo::x87 {

enum class Op : uint8_t { Add = 0, Mul = 1, Sub = 2, SubR = 3, Div = 4, DivR = 5 };
enum class Const : uint8_t { One = 0, L2T = 1, L2E = 2, Pi = 3, LG2 = 4, LN2 = 5, Zero = 6 };

// Status-word bits.
inline constexpr uint16_t kIE = 0x01, kDE = 0x02, kZE = 0x04, kOE = 0x08, kUE = 0x10,
                          kPE = 0x20, kSF = 0x40, kES = 0x80, kC0 = 0x100, kC1 = 0x200,
                          kC2 = 0x400, kC3 = 0x4000, kBusy = 0x8000;

inline constexpr uint64_t kJ = 0x8000000000000000ull;
inline constexpr uint64_t kQuietBit = 0x4000000000000000ull;

// Encoding classes.
constexpr uint32_t Exp(F80 v) { return v.se & 0x7FFF; }
constexpr bool Neg(F80 v) { return (v.se & 0x8000) != 0; }
constexpr bool IsZero(F80 v) { return Exp(v) == 0 && v.sig == 0; }
constexpr bool IsNormal(F80 v) { return Exp(v) != 0 && Exp(v) != 0x7FFF && (v.sig & kJ); }
// Exponent 0 with a non-zero significand: a denormal or a pseudo-denormal.
constexpr bool IsDenormalLike(F80 v) { return Exp(v) == 0 && v.sig != 0; }
constexpr bool IsUnsupported(F80 v) { return Exp(v) != 0 && !(v.sig & kJ); }
constexpr bool IsInf(F80 v) { return Exp(v) == 0x7FFF && v.sig == kJ; }
constexpr bool IsNaN(F80 v) { return Exp(v) == 0x7FFF && (v.sig & kJ) && (v.sig << 1) != 0; }
constexpr bool IsSNaN(F80 v) { return IsNaN(v) && !(v.sig & kQuietBit); }

}  // namespace talvo::x87
