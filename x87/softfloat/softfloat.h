// Our own implementation of the subset of Berkeley SoftFloat 3 (8086
// specialisation) that the x87 and SSE emulation uses: same names, types,
// signatures and semantics. State is per thread. Private to libtalvo_x87.
#pragma once

#include <cstdint>

typedef struct { uint32_t v; } float32_t;
typedef struct { uint64_t v; } float64_t;
// v[0] is the low 64 bits, v[1] the high 64 bits (little-endian layout).
typedef struct { uint64_t v[2]; } float128_t;
// Little-endian layout: 64-bit significand (explicit integer bit), then sign and exponent.
struct extFloat80M { uint64_t signif; uint16_t signExp; };
typedef struct extFloat80M extFloat80_t;

enum {
  softfloat_tininess_beforeRounding = 0,
  softfloat_tininess_afterRounding = 1,
};
enum {
  softfloat_round_near_even = 0,
  softfloat_round_minMag = 1,
  softfloat_round_min = 2,
  softfloat_round_max = 3,
  softfloat_round_near_maxMag = 4,
  softfloat_round_odd = 6,
};
enum {
  softfloat_flag_inexact = 1,
  softfloat_flag_underflow = 2,
  softfloat_flag_overflow = 4,
  softfloat_flag_infinite = 8,
  softfloat_flag_invalid = 16,
};

extern constinit thread_local uint_fast8_t softfloat_detectTininess [[gnu::visibility("hidden")]];  // default: after rounding
extern constinit thread_local uint_fast8_t softfloat_roundingMode [[gnu::visibility("hidden")]];    // default: near_even
extern constinit thread_local uint_fast8_t softfloat_exceptionFlags [[gnu::visibility("hidden")]];  // sticky, default 0
extern constinit thread_local uint_fast8_t extF80_roundingPrecision [[gnu::visibility("hidden")]];  // 32, 64 or 80; default 80

// 80-bit extended: add/sub/mul/div/sqrt round to 24, 53 or 64 significand
// bits by extF80_roundingPrecision (32, 64, anything else = 80) with the
// 15-bit exponent range kept; a tiny result is denormalised, then rounded at
// that same bit position. Operands with a non-zero exponent and a clear
// integer bit (unnormals, pseudo-infinities, pseudo-NaNs) are invalid and
// give the default NaN {0xC000000000000000, 0xFFFF}; pseudo-denormals are
// taken at their value. Between two NaNs a quiet one beats a signalling one,
// then the larger significand, then the positive sign (as the x87 does).
// Round to odd (softfloat_round_odd) sets the lowest kept bit of any inexact
// result, in every function below.
extFloat80_t extF80_add(extFloat80_t a, extFloat80_t b);
extFloat80_t extF80_sub(extFloat80_t a, extFloat80_t b);
extFloat80_t extF80_mul(extFloat80_t a, extFloat80_t b);
extFloat80_t extF80_div(extFloat80_t a, extFloat80_t b);
extFloat80_t extF80_sqrt(extFloat80_t a);
extFloat80_t extF80_roundToInt(extFloat80_t a, uint_fast8_t roundingMode, bool exact);
int_fast64_t extF80_to_i64(extFloat80_t a, uint_fast8_t roundingMode, bool exact);
int_fast64_t extF80_to_i64_r_minMag(extFloat80_t a, bool exact);
float32_t extF80_to_f32(extFloat80_t a);
float64_t extF80_to_f64(extFloat80_t a);
float128_t extF80_to_f128(extFloat80_t a);

// 128-bit quadruple. Integer conversions below give 0x80000000 (or
// 0x8000000000000000) with invalid for NaN and out-of-range values; `exact`
// asks for inexact when the value was not an integer.
float128_t f128_add(float128_t a, float128_t b);
float128_t f128_sub(float128_t a, float128_t b);
float128_t f128_mul(float128_t a, float128_t b);
float128_t f128_div(float128_t a, float128_t b);
float128_t i32_to_f128(int32_t a);
int_fast32_t f128_to_i32(float128_t a, uint_fast8_t roundingMode, bool exact);

// Single and double.
float32_t f32_add(float32_t a, float32_t b);
float32_t f32_sub(float32_t a, float32_t b);
float32_t f32_mul(float32_t a, float32_t b);
float32_t f32_div(float32_t a, float32_t b);
float32_t f32_sqrt(float32_t a);
float64_t f64_add(float64_t a, float64_t b);
float64_t f64_sub(float64_t a, float64_t b);
float64_t f64_mul(float64_t a, float64_t b);
float64_t f64_div(float64_t a, float64_t b);
float64_t f64_sqrt(float64_t a);
float64_t f32_to_f64(float32_t a);
float32_t f64_to_f32(float64_t a);
int_fast32_t f32_to_i32(float32_t a, uint_fast8_t roundingMode, bool exact);
int_fast32_t f64_to_i32(float64_t a, uint_fast8_t roundingMode, bool exact);
float64_t i32_to_f64(int32_t a);
