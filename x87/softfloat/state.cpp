// Per-thread SoftFloat state: guest threads run on host threads.
#include "x87/softfloat/internal.h"

constinit thread_local uint_fast8_t softfloat_detectTininess = softfloat_tininess_afterRounding;
constinit thread_local uint_fast8_t softfloat_roundingMode = softfloat_round_near_even;
constinit thread_local uint_fast8_t softfloat_exceptionFlags = 0;
constinit thread_local uint_fast8_t extF80_roundingPrecision = 80;
