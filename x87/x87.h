// The x87 state API: one function per x87 instruction form, working on the
// guest thread's State. Every operation gives the masked response of the
// processor and never traps; an unmasked exception also sets State::pending.
//
// The operations generated code calls most are inline fronts (at the end of
// this file) with the names and signatures of the others: each does the
// common case itself and calls its <Name>Full function, the whole operation,
// for everything else. The fronts keep the values they compute as doubles
// (State::d, State::dvalid); every library operation that reads or writes
// State::r starts with Sync, and so must any other code that does.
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

// Writes the registers held as doubles back into r[] (cold: out of line).
void SyncRegs(State& s);
// Makes r[] the whole register file again.
TALVO_X87_INLINE void Sync(State& s) {
  if (s.dvalid) [[unlikely]]
    SyncRegs(s);
}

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
// and values that are zeros or doubles of moderate magnitude (tame: see
// run::detail::Tame), where the double helpers give the 80-bit result bit
// for bit. Anything else goes to <Name>Full. Both leave the same State in
// every field.

namespace fronts {

// The status word is read and written at its own width. A wider read that
// takes in empty and top, or a one-byte write of its C1 byte (both of which
// the compiler may otherwise choose), cannot be forwarded between one
// operation's store and the next one's load, and the load stalls.
TALVO_X87_INLINE uint32_t Sw(const State& s) { return __atomic_load_n(&s.sw, __ATOMIC_RELAXED); }
TALVO_X87_INLINE void SetSw(State& s, uint32_t v) { __atomic_store_n(&s.sw, uint16_t(v), __ATOMIC_RELAXED); }
TALVO_X87_INLINE uint32_t Top(const State& s) { return s.top; }
TALVO_X87_INLINE uint32_t Empty(const State& s) { return s.empty; }
TALVO_X87_INLINE void SetTop(State& s, uint32_t v) { s.top = uint8_t(v); }
TALVO_X87_INLINE void SetEmpty(State& s, uint32_t v) { s.empty = uint8_t(v); }
TALVO_X87_INLINE uint32_t Dvalid(const State& s) { return s.dvalid; }
TALVO_X87_INLINE void SetDvalid(State& s, uint32_t v) { s.dvalid = uint8_t(v); }
TALVO_X87_INLINE bool Held(uint32_t dvalid, uint32_t p) { return (dvalid >> p) & 1u; }
// Registers field by field, never as one 16-byte copy: such a load of a
// register that was written as its two fields cannot be forwarded either.
// Sig and Se read r[] as it stands (Held(p) clear); SetReg also drops a
// double held for p.
TALVO_X87_INLINE uint64_t Sig(const State& s, uint32_t p) { return s.r[p].sig; }
TALVO_X87_INLINE uint32_t Se(const State& s, uint32_t p) { return s.r[p].se; }
TALVO_X87_INLINE void SetReg(State& s, uint32_t p, uint64_t sig, uint32_t se) {
  s.r[p].sig = sig;
  s.r[p].se = uint16_t(se);
  SetDvalid(s, Dvalid(s) & ~(1u << p));
}
// Register `to` = register `from`, in whichever form `from` is held.
TALVO_X87_INLINE void CopyReg(State& s, uint32_t from, uint32_t to) {
  if (Held(Dvalid(s), from)) {
    s.d[to] = s.d[from];
    SetDvalid(s, Dvalid(s) | 1u << to);
    return;
  }
  SetReg(s, to, Sig(s, from), Se(s, from));
}

// Every exception masked: no pending check or fault response can act.
TALVO_X87_INLINE bool Masked(const State& s) { return (s.cw & 0x3Fu) == 0x3Fu; }
// Masked, precision control 53 bits and rounding to nearest.
TALVO_X87_INLINE bool Plain(const State& s) { return (s.cw & 0x0F3Fu) == 0x023Fu; }
TALVO_X87_INLINE bool Full(uint32_t empty, uint32_t p) { return !((empty >> p) & 1u); }

// Register p as a double, when its value is exactly one (a zero or a normal double).
TALVO_X87_INLINE bool Get(const State& s, uint32_t p, double* d) {
  if (Held(Dvalid(s), p)) {
    *d = s.d[p];
    return true;
  }
  return run::ToD(run::V{Sig(s, p), uint16_t(Se(s, p))}, d);
}
// Get of a tame value (run::detail::Tame), as arithmetic takes its operands.
TALVO_X87_INLINE bool GetTame(const State& s, uint32_t p, double* d) {
  if (Held(Dvalid(s), p)) {
    *d = s.d[p];
    return run::detail::Tame(*d);
  }
  return run::ToTameD(run::V{Sig(s, p), uint16_t(Se(s, p))}, d);
}
// Register p = d, a zero or a normal double, held as the double.
TALVO_X87_INLINE void Put(State& s, uint32_t p, double d) {
  s.d[p] = d;
  SetDvalid(s, Dvalid(s) | 1u << p);
}

// Register p, empty and just written, becomes ST(0); C1 cleared.
TALVO_X87_INLINE void Pushed(State& s, uint32_t empty, uint32_t p) {
  SetEmpty(s, empty & ~(1u << p));
  SetTop(s, p);
  SetSw(s, Sw(s) & ~uint32_t(kC1));
  TALVO_X87_COUNT_PATH(fronts);
}

// The value alone will do: generated code says that the instruction's C1
// is overwritten before anything reads it (c1_dead), and the inexact flag,
// sticky, is already raised. The exact error term, which only those two
// need, is then left out, as x87 runs leave it out (run::ArithD).
TALVO_X87_INLINE bool ValueOnly(const State& s, bool c1_dead) { return c1_dead && (Sw(s) & kPE) != 0; }

// Register pd = pd op b for a tame b: the flags are sticky, C1 is the
// result's own (with c1_dead, see ValueOnly, may be left clear).
TALVO_X87_INLINE bool Arith(State& s, Op op, uint32_t pd, double b, bool c1_dead = false) {
  double a, r;
  uint32_t fl = 0;
  bool up = false;
  if (ValueOnly(s, c1_dead)) {
    if (!Get(s, pd, &a)) return false;
    run::detail::InOrder(op, &a, &b);
    if (!run::detail::ArithValueD(op, a, b, &r)) return false;
  } else {
    if (!GetTame(s, pd, &a)) return false;
    run::detail::InOrder(op, &a, &b);
    if (!run::detail::ArithInOrderD<true>(op, a, b, &r, &fl, &up)) return false;
  }
  Put(s, pd, r);
  SetSw(s, (Sw(s) & ~uint32_t(kC1)) | fl | (up ? kC1 : 0u));
  TALVO_X87_COUNT_PATH(fronts);
  return true;
}

// ST(0) op= ST(i) (into_st0) or ST(i) op= ST(0), both registers full.
TALVO_X87_INLINE bool ArithRegs(State& s, Op op, int i, bool into_st0, bool c1_dead) {
  const uint32_t t = Top(s), q = (t + uint32_t(i)) & 7u, empty = Empty(s);
  const uint32_t dst = into_st0 ? t : q, src = into_st0 ? q : t;
  double b;
  return Plain(s) && Full(empty, t) && Full(empty, q) &&
         (ValueOnly(s, c1_dead) ? Get(s, src, &b) : GetTame(s, src, &b)) && Arith(s, op, dst, b, c1_dead);
}

}  // namespace fronts

// FSTP's and the popping forms' pop: no check of its own.
TALVO_X87_INLINE void Pop(State& s) {
  const uint32_t t = fronts::Top(s);
  fronts::SetEmpty(s, fronts::Empty(s) | 1u << t);
  fronts::SetTop(s, (t + 1) & 7u);
}

TALVO_X87_INLINE void Xch(State& s, int i) {
  const uint32_t t = fronts::Top(s), q = (t + uint32_t(i)) & 7u, empty = fronts::Empty(s);
  if (fronts::Masked(s) && fronts::Full(empty, t) && fronts::Full(empty, q)) [[likely]] {
    const uint32_t dv = fronts::Dvalid(s), at = (dv >> t) & 1u, bt = (dv >> q) & 1u;
    const double ad = s.d[t], bd = s.d[q];
    if (at & bt) {  // both held: only the doubles move
      s.d[t] = bd;
      s.d[q] = ad;
    } else {
      const uint64_t a = fronts::Sig(s, t), b = fronts::Sig(s, q);
      const uint32_t ae = fronts::Se(s, t), be = fronts::Se(s, q);
      fronts::SetReg(s, t, b, be);
      fronts::SetReg(s, q, a, ae);
      s.d[t] = bd;
      s.d[q] = ad;
      fronts::SetDvalid(s, (dv & ~(1u << t | 1u << q)) | bt << t | at << q);
    }
    fronts::SetSw(s, fronts::Sw(s) & ~uint32_t(kC1));
    TALVO_X87_COUNT_PATH(fronts);
    return;
  }
  XchFull(s, i);
}

TALVO_X87_INLINE void LoadSt(State& s, int i) {
  const uint32_t t = fronts::Top(s), p = (t - 1u) & 7u, q = (t + uint32_t(i)) & 7u, empty = fronts::Empty(s);
  if (fronts::Masked(s) && !fronts::Full(empty, p) && fronts::Full(empty, q)) [[likely]] {
    fronts::CopyReg(s, q, p);
    fronts::Pushed(s, empty, p);
    return;
  }
  LoadStFull(s, i);
}

TALVO_X87_INLINE void StoreSt(State& s, int i) {
  const uint32_t t = fronts::Top(s), q = (t + uint32_t(i)) & 7u, empty = fronts::Empty(s);
  if (fronts::Masked(s) && fronts::Full(empty, t)) [[likely]] {
    fronts::CopyReg(s, t, q);
    fronts::SetEmpty(s, empty & ~(1u << q));
    fronts::SetSw(s, fronts::Sw(s) & ~uint32_t(kC1));
    TALVO_X87_COUNT_PATH(fronts);
    return;
  }
  StoreStFull(s, i);
}

// FLD m32 of a zero or a normal float: exact under any control word, no flag.
TALVO_X87_INLINE void LoadF32(State& s, uint32_t bits) {
  const uint32_t p = (fronts::Top(s) - 1u) & 7u, empty = fronts::Empty(s);
  double d;
  if (fronts::Masked(s) && !fronts::Full(empty, p) && run::OperandF32(bits, &d)) [[likely]] {
    fronts::Put(s, p, d);
    fronts::Pushed(s, empty, p);
    return;
  }
  LoadF32Full(s, bits);
}

// FLD m64 of a zero or a normal double: exact under any control word, no flag.
TALVO_X87_INLINE void LoadF64(State& s, uint64_t bits) {
  const uint32_t p = (fronts::Top(s) - 1u) & 7u, empty = fronts::Empty(s);
  double d;
  if (fronts::Masked(s) && !fronts::Full(empty, p) && run::OperandF64(bits, &d)) [[likely]] {
    fronts::Put(s, p, d);
    fronts::Pushed(s, empty, p);
    return;
  }
  LoadF64Full(s, bits);
}

// FILD m32: every int32 is exactly a double.
TALVO_X87_INLINE void LoadI32(State& s, int32_t v) {
  const uint32_t p = (fronts::Top(s) - 1u) & 7u, empty = fronts::Empty(s);
  if (fronts::Masked(s) && !fronts::Full(empty, p)) [[likely]] {
    fronts::Put(s, p, double(v));
    fronts::Pushed(s, empty, p);
    return;
  }
  LoadI32Full(s, v);
}

// FST m64 of a value that is exactly a double: exact under any control word.
TALVO_X87_INLINE uint64_t StoreF64(State& s) {
  const uint32_t t = fronts::Top(s);
  double d;
  if (fronts::Masked(s) && fronts::Full(fronts::Empty(s), t) && fronts::Get(s, t, &d)) [[likely]] {
    fronts::SetSw(s, fronts::Sw(s) & ~uint32_t(kC1));
    TALVO_X87_COUNT_PATH(fronts);
    return run::detail::Bits(d);
  }
  return StoreF64Full(s);
}

// The arithmetic and the root take c1_dead from generated code: true where
// the instruction's C1 is overwritten before anything reads it (see
// fronts::ValueOnly). Their results are the same either way; only C1 may be
// left clear.
TALVO_X87_INLINE void ArithSt0Sti(State& s, Op op, int i, bool c1_dead = false) {
  if (!fronts::ArithRegs(s, op, i, true, c1_dead)) [[unlikely]]
    ArithSt0StiFull(s, op, i);
}

TALVO_X87_INLINE void ArithStiSt0(State& s, Op op, int i, bool c1_dead = false) {
  if (!fronts::ArithRegs(s, op, i, false, c1_dead)) [[unlikely]]
    ArithStiSt0Full(s, op, i);
}

TALVO_X87_INLINE void ArithF32(State& s, Op op, uint32_t bits, bool c1_dead = false) {
  const uint32_t t = fronts::Top(s);
  double b;
  if (fronts::Plain(s) && fronts::Full(fronts::Empty(s), t) && run::OperandF32(bits, &b) &&
      fronts::Arith(s, op, t, b, c1_dead)) [[likely]]
    return;
  ArithF32Full(s, op, bits);
}

TALVO_X87_INLINE void ArithF64(State& s, Op op, uint64_t bits, bool c1_dead = false) {
  const uint32_t t = fronts::Top(s);
  double b;
  if (fronts::Plain(s) && fronts::Full(fronts::Empty(s), t) &&
      (fronts::ValueOnly(s, c1_dead) ? run::OperandF64(bits, &b) : run::OperandTameF64(bits, &b)) &&
      fronts::Arith(s, op, t, b, c1_dead)) [[likely]]
    return;
  ArithF64Full(s, op, bits);
}

TALVO_X87_INLINE void Sqrt(State& s, bool c1_dead) {
  const uint32_t t = fronts::Top(s);
  double a, r;
  uint32_t fl = 0;
  bool up = false;
  if (fronts::Plain(s) && fronts::Full(fronts::Empty(s), t) && fronts::Get(s, t, &a) &&
      run::SqrtD(a, &r, &fl, &up, !fronts::ValueOnly(s, c1_dead))) [[likely]] {
    fronts::Put(s, t, r);
    fronts::SetSw(s, (fronts::Sw(s) & ~uint32_t(kC1)) | fl | (up ? kC1 : 0u));
    TALVO_X87_COUNT_PATH(fronts);
    return;
  }
  SqrtFull(s);
}

// FSQRT as an operation of one operand, like FCHS and FABS.
TALVO_X87_INLINE void Sqrt(State& s) { Sqrt(s, false); }

}  // namespace talvo::x87
TALVO_X87_API_END
