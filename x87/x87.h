// The x87 state API: one function per x87 instruction form, working on the
// guest thread's State. Every operation gives the masked response of the
// processor and never traps; an unmasked exception also sets State::pending.
//
// The operations generated code calls most are inline fronts (at the end of
// this file) with the names and signatures of the others: each does the
// common case itself and calls its <Name>Full function, the whole operation,
// for everything else.
#pragma once

#include <cstdint>

#include "x87/doubles.h"
#include "x87/state.h"
#include "x87/export.h"

TALVO_X87_API_BEGIN

namespace talvo::x87 {

// Turns the exact integer paths off so that every computation goes through
// SoftFloat; no result depends on it.
extern bool g_softfloat_only;

// Register file and control words.
void Init(State& s);
uint16_t StatusWord(const State& s);
uint16_t ControlWord(const State& s);
void SetControlWord(State& s, uint16_t v);
void ClearExceptions(State& s);
uint16_t TagWord(const State& s);
void XchFull(State& s, int i);
void CopySt(State& s, int i);
// FCMOVcc: an empty ST(0) or ST(i) faults whether or not `cond` holds.
void CondCopySt(State& s, bool cond, int i);
void Free(State& s, int i);
void IncStp(State& s);
void DecStp(State& s);

// Loads and stores.
void LoadF32Full(State& s, uint32_t bits);
void LoadF64Full(State& s, uint64_t bits);
void LoadF80(State& s, F80 v);
void LoadStFull(State& s, int i);
void LoadI16(State& s, int16_t v);
void LoadI32Full(State& s, int32_t v);
void LoadI64(State& s, int64_t v);
void LoadConst(State& s, Const c);
uint32_t StoreF32(State& s);
uint64_t StoreF64Full(State& s);
F80 StoreF80(State& s);
void StoreStFull(State& s, int i);
int16_t StoreI16(State& s);
int32_t StoreI32(State& s);
int64_t StoreI64(State& s);

// Arithmetic.
void ArithF32Full(State& s, Op op, uint32_t bits);
void ArithF64Full(State& s, Op op, uint64_t bits);
void ArithI16(State& s, Op op, int16_t v);
void ArithI32(State& s, Op op, int32_t v);
void ArithSt0StiFull(State& s, Op op, int i);  // ST(0) = ST(0) op ST(i)
void ArithStiSt0Full(State& s, Op op, int i);  // ST(i) = ST(i) op ST(0)

// Compares and single-operand operations.
struct EFlags {
  bool zf;
  bool pf;
  bool cf;
};
void CompareSt(State& s, int i, bool unordered);
void CompareF32(State& s, uint32_t bits);
void CompareF64(State& s, uint64_t bits);
void CompareI16(State& s, int16_t v);
void CompareI32(State& s, int32_t v);
EFlags CompareStEFlags(State& s, int i, bool unordered);
void Test(State& s);
void Examine(State& s);
void Chs(State& s);
void Abs(State& s);
void SqrtFull(State& s);
void RndInt(State& s);
void Scale(State& s);
void Xtract(State& s);
void Prem(State& s);
void Prem1(State& s);

// Environment (28 bytes) and state (108 bytes) images, 32-bit protected-mode layout.
void StoreEnv(State& s, uint8_t* out);
void LoadEnv(State& s, const uint8_t* in);
void Save(State& s, uint8_t* out);
void Restore(State& s, const uint8_t* in);


// --- inline fronts ----------------------------------------------------------------
//
// Each front does its operation inline when nothing unusual can happen:
// every exception masked (so nothing can become pending and no pending
// check acts), the registers it reads full and those it pushes onto empty,
// and for the arithmetic precision control 53 bits with rounding to nearest
// and values that are zeros or normal doubles, where the double helpers give
// the 80-bit result bit for bit. Anything else goes to <Name>Full. Both
// leave the same State in every field.

namespace fronts {

// Every exception masked: no pending check or fault response can act.
TALVO_X87_INLINE bool Masked(const State& s) { return (s.cw & 0x3Fu) == 0x3Fu; }
// Masked, precision control 53 bits and rounding to nearest.
TALVO_X87_INLINE bool Plain(const State& s) { return (s.cw & 0x0F3Fu) == 0x023Fu; }
TALVO_X87_INLINE bool Full(const State& s, uint32_t p) { return !((s.empty >> p) & 1u); }
TALVO_X87_INLINE uint32_t PhysOf(const State& s, int i) { return (s.top + uint32_t(i)) & 7u; }

TALVO_X87_INLINE bool Get(const State& s, uint32_t p, double* d) {
  return run::ToD(run::V{s.r[p].sig, s.r[p].se}, d);
}
TALVO_X87_INLINE void Put(State& s, uint32_t p, double d) {
  const run::V v = run::FromD(d);
  s.r[p] = F80{v.sig, v.se};
}

// Pushes v onto the empty register p, C1 cleared.
TALVO_X87_INLINE void PushTo(State& s, uint32_t p, F80 v) {
  s.r[p] = v;
  s.empty &= uint8_t(~(1u << p));
  s.top = uint8_t(p);
  s.sw &= uint16_t(~kC1);
}

// The result of arithmetic into register pd: the flags are sticky, C1 is
// the result's own.
TALVO_X87_INLINE bool Arith(State& s, Op op, uint32_t pd, double b) {
  double a, r;
  uint32_t fl = 0;
  bool up = false;
  if (!Get(s, pd, &a) || !run::ArithD(op, a, b, &r, &fl, &up)) return false;
  Put(s, pd, r);
  s.sw = uint16_t((s.sw & ~kC1) | fl | (up ? kC1 : 0u));
  TALVO_X87_COUNT_PATH(fronts);
  return true;
}

}  // namespace fronts

// FSTP's and the popping forms' pop: no check of its own.
TALVO_X87_INLINE void Pop(State& s) {
  s.empty |= uint8_t(1u << s.top);
  s.top = (s.top + 1) & 7;
}

TALVO_X87_INLINE void Xch(State& s, int i) {
  const uint32_t t = s.top, q = fronts::PhysOf(s, i);
  if (fronts::Masked(s) && fronts::Full(s, t) && fronts::Full(s, q)) [[likely]] {
    const F80 a = s.r[t];
    s.r[t] = s.r[q];
    s.r[q] = a;
    s.sw &= uint16_t(~kC1);
    TALVO_X87_COUNT_PATH(fronts);
    return;
  }
  XchFull(s, i);
}

TALVO_X87_INLINE void LoadSt(State& s, int i) {
  const uint32_t p = (s.top - 1u) & 7u, q = fronts::PhysOf(s, i);
  if (fronts::Masked(s) && !fronts::Full(s, p) && fronts::Full(s, q)) [[likely]] {
    fronts::PushTo(s, p, s.r[q]);
    TALVO_X87_COUNT_PATH(fronts);
    return;
  }
  LoadStFull(s, i);
}

TALVO_X87_INLINE void StoreSt(State& s, int i) {
  const uint32_t t = s.top, q = fronts::PhysOf(s, i);
  if (fronts::Masked(s) && fronts::Full(s, t)) [[likely]] {
    s.r[q] = s.r[t];
    s.empty &= uint8_t(~(1u << q));
    s.sw &= uint16_t(~kC1);
    TALVO_X87_COUNT_PATH(fronts);
    return;
  }
  StoreStFull(s, i);
}

// FLD m32 of a zero or a normal float: exact under any control word, no flag.
TALVO_X87_INLINE void LoadF32(State& s, uint32_t bits) {
  const uint32_t p = (s.top - 1u) & 7u, e = (bits >> 23) & 0xFFu, m = bits & 0x7FFFFFu;
  if (fronts::Masked(s) && !fronts::Full(s, p) && e != 0xFFu && (e != 0 || m == 0)) [[likely]] {
    const uint64_t normal = uint64_t(e != 0);
    fronts::PushTo(s, p, F80{normal << 63 | uint64_t(m) << 40,
                             uint16_t((bits >> 31) << 15 | ((e + 0x3F80u) & uint32_t(0 - normal)))});
    TALVO_X87_COUNT_PATH(fronts);
    return;
  }
  LoadF32Full(s, bits);
}

// FLD m64 of a zero or a normal double: exact under any control word, no flag.
TALVO_X87_INLINE void LoadF64(State& s, uint64_t bits) {
  const uint32_t p = (s.top - 1u) & 7u;
  double d;
  if (fronts::Masked(s) && !fronts::Full(s, p) && run::OperandF64(bits, &d)) [[likely]] {
    const run::V v = run::FromD(d);
    fronts::PushTo(s, p, F80{v.sig, v.se});
    TALVO_X87_COUNT_PATH(fronts);
    return;
  }
  LoadF64Full(s, bits);
}

// FILD m32: every int32 is exactly a double.
TALVO_X87_INLINE void LoadI32(State& s, int32_t v) {
  const uint32_t p = (s.top - 1u) & 7u;
  if (fronts::Masked(s) && !fronts::Full(s, p)) [[likely]] {
    const run::V w = run::FromD(double(v));
    fronts::PushTo(s, p, F80{w.sig, w.se});
    TALVO_X87_COUNT_PATH(fronts);
    return;
  }
  LoadI32Full(s, v);
}

// FST m64 of a value that is exactly a double: exact under any control word.
TALVO_X87_INLINE uint64_t StoreF64(State& s) {
  double d;
  if (fronts::Masked(s) && fronts::Full(s, s.top) && fronts::Get(s, s.top, &d)) [[likely]] {
    s.sw &= uint16_t(~kC1);
    TALVO_X87_COUNT_PATH(fronts);
    return run::detail::Bits(d);
  }
  return StoreF64Full(s);
}

TALVO_X87_INLINE void ArithSt0Sti(State& s, Op op, int i) {
  const uint32_t t = s.top, q = fronts::PhysOf(s, i);
  double b;
  if (fronts::Plain(s) && fronts::Full(s, t) && fronts::Full(s, q) && fronts::Get(s, q, &b) &&
      fronts::Arith(s, op, t, b)) [[likely]]
    return;
  ArithSt0StiFull(s, op, i);
}

TALVO_X87_INLINE void ArithStiSt0(State& s, Op op, int i) {
  const uint32_t t = s.top, q = fronts::PhysOf(s, i);
  double b;
  if (fronts::Plain(s) && fronts::Full(s, t) && fronts::Full(s, q) && fronts::Get(s, t, &b) &&
      fronts::Arith(s, op, q, b)) [[likely]]
    return;
  ArithStiSt0Full(s, op, i);
}

TALVO_X87_INLINE void ArithF32(State& s, Op op, uint32_t bits) {
  double b;
  if (fronts::Plain(s) && fronts::Full(s, s.top) && run::OperandF32(bits, &b) &&
      fronts::Arith(s, op, s.top, b)) [[likely]]
    return;
  ArithF32Full(s, op, bits);
}

TALVO_X87_INLINE void ArithF64(State& s, Op op, uint64_t bits) {
  double b;
  if (fronts::Plain(s) && fronts::Full(s, s.top) && run::OperandF64(bits, &b) &&
      fronts::Arith(s, op, s.top, b)) [[likely]]
    return;
  ArithF64Full(s, op, bits);
}

TALVO_X87_INLINE void Sqrt(State& s) {
  const uint32_t t = s.top;
  double a, r;
  uint32_t fl = 0;
  bool up = false;
  if (fronts::Plain(s) && fronts::Full(s, t) && fronts::Get(s, t, &a) && run::SqrtD(a, &r, &fl, &up)) [[likely]] {
    fronts::Put(s, t, r);
    s.sw = uint16_t((s.sw & ~kC1) | fl | (up ? kC1 : 0u));
    TALVO_X87_COUNT_PATH(fronts);
    return;
  }
  SqrtFull(s);
}

}  // namespace talvo::x87
TALVO_X87_API_END
