// SSE and SSE2 float operations on XMM registers with MXCSR semantics:
// results and flags as the processor gives them with its exceptions masked.
// Conditions the emulation does not model (a guest-visible trap, DAZ with a
// denormal operand, FTZ with an inexact tiny result) end the run through
// FatalF with a line beginning "sse: ".
#pragma once

#include <cstdint>

#include "runtime/ctx.h"

namespace talvo::sse {

enum Op : uint8_t { kAdd = 0, kSub = 1, kMul = 2, kDiv = 3 };
enum class Cvt : uint8_t { Ss2sd = 0, Sd2ss = 1, Ps2pd = 2, Pd2ps = 3 };

// MXCSR bits.
inline constexpr uint32_t kMxIE = 0x01, kMxDE = 0x02, kMxZE = 0x04, kMxOE = 0x08,
                          kMxUE = 0x10, kMxPE = 0x20, kMxDAZ = 0x40, kMxFTZ = 0x8000;

// Ends the run unless the guest address is a multiple of 16.
void CheckAligned(Ctx& c, uint32_t address, uint32_t site);

// dst = dst op src over `lanes` lanes (single or double); higher lanes kept.
void Arith(Ctx& c, Op op, bool dbl, int lanes, Xmm& dst, const Xmm& src, uint32_t site);
// Compare into all-ones / zero masks by predicate (its low three bits).
void Cmp(Ctx& c, bool dbl, int lanes, Xmm& dst, const Xmm& src, uint8_t predicate,
         uint32_t site);
// COMIS*/UCOMIS*: 0 greater, 1 less, 2 equal, 3 unordered.
int Comi(Ctx& c, bool dbl, bool signalling, const Xmm& a, const Xmm& b, uint32_t site);
void Sqrt(Ctx& c, bool dbl, int lanes, Xmm& dst, const Xmm& src, uint32_t site);
void Min(Ctx& c, bool dbl, int lanes, Xmm& dst, const Xmm& src, uint32_t site);

// Reciprocal and reciprocal square root, correctly rounded; no MXCSR.
uint32_t RcpLane(uint32_t x);
void Rcpss(Xmm& dst, const Xmm& src);
uint32_t RsqrtLane(uint32_t x);
void Rsqrt(Xmm& dst, const Xmm& src);

void Cvtsi2sd(Xmm& dst, int32_t value);
void CvtFloat(Ctx& c, Cvt kind, Xmm& dst, const Xmm& src, uint32_t site);
int32_t CvtToI32(Ctx& c, bool dbl, const Xmm& src, bool truncate, uint32_t site);

void Ldmxcsr(Ctx& c, uint32_t value, uint32_t site);

}  // namespace talvo::sse
