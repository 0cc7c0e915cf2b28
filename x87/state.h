// The x87 register file of one guest thread and the 80-bit value type. Plain
// types and constexpr classifiers only; the operations are in x87/x87.h.
#pragma once

#include <cstdint>

namespace talvo::x87 {

// One 80-bit extended value (the layout of SoftFloat's extFloat80M).
struct F80 {
  uint64_t sig;  // significand, explicit integer bit J in bit 63
  uint16_t se;   // bit 15 sign, bits 0..14 biased exponent (bias 16383)
};

inline constexpr F80 kIndefinite{0xC000000000000000ull, 0xFFFF};

struct State {
  F80 r[8];          // physical registers; ST(i) is r[(top + i) & 7]
  uint32_t cw;       // control word; only bits within 0x1F7F are set
  uint16_t sw;       // status word without TOP, ES and B (bits within 0x477F)
  uint8_t empty;     // bit i set: physical register i is empty
  uint8_t top;       // physical index of ST(0)
  uint8_t pending;   // 1 once an unmasked exception occurred
  uint32_t last_ip;
  uint32_t last_dp;
  uint16_t last_op;
};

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
