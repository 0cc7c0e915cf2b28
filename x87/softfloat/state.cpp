// Per-thread SoftFloat state: guest threads run on host threads.
#include "x87/softfloat/softfloat.h"

thread_local uint_fast8_t softfloat_detectTininess = softfloat_tininess_afterRounding;
thread_local uint_fast8_t softfloat_roundingMode = softfloat_round_near_even;
thread_local uint_fast8_t softfloat_exceptionFlags = 0;
thread_local uint_fast8_t extF80_roundingPrecision = 80;
