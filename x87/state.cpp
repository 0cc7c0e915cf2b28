// The x87 register file: control, status and tag words, the stack moves
// without arithmetic, and the environment and state images.
#include <cstring>

#include "x87/internal.h"

namespace talvo::x87 {

// Walks the set bits of dvalid from the lowest up, since held &= held - 1 drops the lowest one.
// With dvalid 0x05 it converts physical registers 0 and 2 and leaves the other r entries alone.
void SyncRegs(State& s) {
  for (uint32_t held = s.dvalid; held != 0; held &= held - 1) {
    const int p = __builtin_ctz(held);
    const run::V v = run::FromD(s.d[p]);
    s.r[p] = F80{v.sig, v.se};
  }
  s.dvalid = 0;
}

void Init(State& s) {
  Sync(s);
  s.cw = 0x037F;
  s.sw = 0;
  s.empty = 0xFF;
  s.top = 0;
  s.last_ip = 0;
  s.last_dp = 0;
  s.last_op = 0;
}

// TOP is kept apart from sw and merged in here, and the summary bits are derived from unmasked
// flags. With sw 0x01, cw 0x037E and top 0 the result is 0x8081.
uint16_t StatusWord(const State& s) {
  uint16_t w = uint16_t((s.sw & 0x477F) | ((s.top & 7) << 11));
  if (s.sw & ~s.cw & 0x3F) w |= kES | kBusy;
  return w;
}

uint16_t ControlWord(const State& s) { return uint16_t(s.cw); }

void SetControlWord(State& s, uint16_t v) {
  PendingCheck(s);
  s.cw = (v & 0x1F3Fu) | 0x40u;
}

void ClearExceptions(State& s) { s.sw &= 0x7F00; }

// Tags go by physical register, not by stack position. The empty bit is tested first because Free
// leaves dvalid and the contents as they were. While dvalid is set, r may be stale, so the double
// decides.
uint16_t TagWord(const State& s) {
  uint16_t w = 0;
  for (int i = 0; i < 8; ++i) {
    unsigned tag;
    const F80 v = s.r[i];
    if ((s.empty >> i) & 1)
      tag = 3;
    else if ((s.dvalid >> i) & 1)  // a zero or a normal double
      tag = s.d[i] == 0 ? 1 : 0;
    else if (Exp(v) == 0x7FFF)
      tag = 2;
    else if (Exp(v) != 0)
      tag = (v.sig & kJ) ? 0 : 2;
    else
      tag = v.sig == 0 ? 1 : 2;
    w |= uint16_t(tag << (2 * i));
  }
  return w;
}

void XchFull(State& s, int i) {
  Sync(s);
  PendingCheck(s);
  s.sw &= ~kC1;
  i &= 7;
  if (IsEmpty(s, 0) || IsEmpty(s, i)) {
    StackUnderflow(s);
    if (IsEmpty(s, 0)) St(s, 0) = kIndefinite;
    if (IsEmpty(s, i)) St(s, i) = kIndefinite;
  }
  // Both values are read before either write, or the first SetSt would destroy the old ST(0).
  const F80 a = St(s, 0), b = St(s, i);
  SetSt(s, 0, b);
  SetSt(s, i, a);
}

void CopySt(State& s, int i) { CondCopySt(s, true, i); }

// The processor checks both registers before it looks at the condition: an
// empty one is a stack fault even when nothing would be copied.
void CondCopySt(State& s, bool cond, int i) {
  Sync(s);
  PendingCheck(s);
  i &= 7;
  if (IsEmpty(s, 0) || IsEmpty(s, i)) {
    StackUnderflow(s);
    SetSt(s, 0, kIndefinite);
    return;
  }
  if (cond) SetSt(s, 0, St(s, i));
}

void Free(State& s, int i) {
  PendingCheck(s);
  s.sw &= ~kC1;
  s.empty |= uint8_t(1u << Phys(s, i & 7));
}

void IncStp(State& s) {
  PendingCheck(s);
  s.sw &= ~kC1;
  s.top = (s.top + 1) & 7;
}

void DecStp(State& s) {
  PendingCheck(s);
  s.sw &= ~kC1;
  s.top = (s.top - 1) & 7;
}

// Environment and state images.

namespace {

inline void Put32(uint8_t* p, uint32_t v) { std::memcpy(p, &v, 4); }
inline uint32_t Get32(const uint8_t* p) {
  uint32_t v;
  std::memcpy(&v, p, 4);
  return v;
}

void WriteEnv(const State& s, uint8_t* out) {
  Put32(out + 0, 0xFFFF0000u | ControlWord(s));
  Put32(out + 4, 0xFFFF0000u | StatusWord(s));
  Put32(out + 8, 0xFFFF0000u | TagWord(s));
  Put32(out + 12, s.last_ip);
  Put32(out + 16, uint32_t(s.last_op & 0x7FF) << 16);
  Put32(out + 20, s.last_dp);
  Put32(out + 24, 0xFFFF0000u);
}

// Only tag 3 is kept; TagWord works out the others from the contents. The summary bits are dropped
// too, as StatusWord derives them again.
void ReadEnv(State& s, const uint8_t* in) {
  s.cw = (Get32(in + 0) & 0x1F3Fu) | 0x40u;
  const uint32_t sw = Get32(in + 4);
  s.top = (sw >> 11) & 7;
  s.sw = uint16_t(sw & 0x477F);
  const uint32_t tags = Get32(in + 8);
  uint8_t empty = 0;
  for (int i = 0; i < 8; ++i)
    if (((tags >> (2 * i)) & 3) == 3) empty |= uint8_t(1u << i);
  s.empty = empty;
  s.last_ip = Get32(in + 12);
  s.last_op = uint16_t((Get32(in + 16) >> 16) & 0x7FF);
  s.last_dp = Get32(in + 20);
}

}  // namespace

void StoreEnv(State& s, uint8_t* out) {
  Sync(s);
  WriteEnv(s, out);
  // Masks all six exceptions only after the image is written, so the image keeps the caller's
  // masks.
  s.cw |= 0x3F;
}

void LoadEnv(State& s, const uint8_t* in) {
  Sync(s);
  PendingCheck(s);
  ReadEnv(s, in);
}

void Save(State& s, uint8_t* out) {
  Sync(s);
  WriteEnv(s, out);
  for (int i = 0; i < 8; ++i) {
    // Registers are stored in stack order, ST(0) at offset 28, though the tags are in physical
    // order. The image takes 108 bytes.
    const F80 v = s.r[Phys(s, i)];
    std::memcpy(out + 28 + 10 * i, &v.sig, 8);
    std::memcpy(out + 36 + 10 * i, &v.se, 2);
  }
  Init(s);
}

void Restore(State& s, const uint8_t* in) {
  Sync(s);
  PendingCheck(s);
  // s.top is still the old one until ReadEnv runs, so TOP comes from the image. With t = 6, entry
  // 0 goes to register 6 and entry 2 to register 0.
  const unsigned t = (Get32(in + 4) >> 11) & 7;
  for (int i = 0; i < 8; ++i) {
    F80 v;
    std::memcpy(&v.sig, in + 28 + 10 * i, 8);
    std::memcpy(&v.se, in + 36 + 10 * i, 2);
    s.r[(t + i) & 7] = v;
  }
  ReadEnv(s, in);
}

}  // namespace talvo::x87
