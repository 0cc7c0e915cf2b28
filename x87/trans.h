// The x87 transcendental instructions on a guest thread's State: FSIN, FCOS,
// FSINCOS, FPTAN, FPATAN, F2XM1, FYL2X and FYL2XP1. Each gives the
// processor's 64-bit result under the rounding control, C1, C2, the stack
// effect and the status flags, and never traps.
#pragma once

#include "x87/state.h"
#include "x87/export.h"

TALVO_X87_API_BEGIN

namespace talvo::x87 {

enum class TrigOp : uint8_t { Sin = 0, Cos = 1, SinCos = 2, Ptan = 3 };

void Sin(State& s);     // FSIN: ST(0) = sin ST(0)
void Cos(State& s);     // FCOS: ST(0) = cos ST(0)
void SinCos(State& s);  // FSINCOS: ST(0) = sin x, then push cos x
void Ptan(State& s);    // FPTAN: ST(0) = tan x, then push +1.0

void Patan(State& s);   // FPATAN: ST(1) = atan2(ST(1), ST(0)), then pop
void F2xm1(State& s);   // F2XM1: ST(0) = 2^ST(0) - 1
void Yl2x(State& s);    // FYL2X: ST(1) = ST(1) * log2 ST(0), then pop
void Yl2xp1(State& s);  // FYL2XP1: ST(1) = ST(1) * log2(ST(0) + 1), then pop

}  // namespace talvo::x87
TALVO_X87_API_END
