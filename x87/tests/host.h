// The host's own x87 unit as the oracle: each function loads its operands,
// sets the control word, runs one instruction and reads back the registers,
// the status word and the tag word. Every exception is masked (the control
// words used here keep bits 0..5 set).
#pragma once

#include <cstdint>
#include <cstring>
#include <random>

#include "x87/state.h"

namespace talvo::x87::host {

struct Res {
  F80 st0{};
  F80 st1{};
  uint16_t sw = 0;
  uint16_t tag = 0;
  uint8_t zf = 0, pf = 0, cf = 0;
};

// The oracle itself exists on x86 only; the operand generator below serves
// every processor.
#if defined(__x86_64__) || defined(__i386__)
#define X87_CLOBBERS "memory", "cc", "st", "st(1)", "st(2)", "st(3)", "st(4)", "st(5)", "st(6)", "st(7)"

// ST(0) = a, ST(1) = b, then `insn`.
#define X87_HOST2(name, insn)                                                                  \
  inline Res name(uint16_t cw, F80 a, F80 b) {                                                 \
    Res o;                                                                                     \
    uint8_t env[28];                                                                           \
    __asm__ volatile("fninit\n\tfldcw %[cw]\n\tfldt %[b]\n\tfldt %[a]\n\t" insn                \
                     "\n\tsetz %[zf]\n\tsetp %[pf]\n\tsetc %[cf]\n\tfnstsw %[sw]\n\t"              \
                     "fnstenv %[env]\n\tfstpt %[r0]\n\tfstpt %[r1]\n\tfninit"                     \
                     : [sw] "=m"(o.sw), [env] "=m"(env), [r0] "=m"(o.st0), [r1] "=m"(o.st1),     \
                       [zf] "=m"(o.zf), [pf] "=m"(o.pf), [cf] "=m"(o.cf)                         \
                     : [cw] "m"(cw), [a] "m"(a), [b] "m"(b)                                      \
                     : X87_CLOBBERS);                                                          \
    std::memcpy(&o.tag, env + 8, 2);                                                           \
    return o;                                                                                  \
  }

// ST(0) = a, then `insn` with the memory operand m.
#define X87_HOST_MEM(name, insn, T)                                                            \
  inline Res name(uint16_t cw, F80 a, T m) {                                                   \
    Res o;                                                                                     \
    __asm__ volatile("fninit\n\tfldcw %[cw]\n\tfldt %[a]\n\t" insn " %[m]\n\tfnstsw %[sw]\n\t" \
                     "fstpt %[r0]\n\tfninit"                                                   \
                     : [sw] "=m"(o.sw), [r0] "=m"(o.st0)                                       \
                     : [cw] "m"(cw), [a] "m"(a), [m] "m"(m)                                    \
                     : X87_CLOBBERS);                                                          \
    return o;                                                                                  \
  }

// Register forms with ST(0) the destination.
X87_HOST2(Fadd, "fadd %%st(1), %%st")
X87_HOST2(Fmul, "fmul %%st(1), %%st")
X87_HOST2(Fsub, "fsub %%st(1), %%st")
X87_HOST2(Fsubr, "fsubr %%st(1), %%st")
X87_HOST2(Fdiv, "fdiv %%st(1), %%st")
X87_HOST2(Fdivr, "fdivr %%st(1), %%st")
// Register forms with ST(1) the destination, by their Intel encodings
// (DC C0+i FADD, C8 FMUL, E0 FSUBR, E8 FSUB, F0 FDIVR, F8 FDIV ST(i), ST(0)).
X87_HOST2(FaddTo1, ".byte 0xdc, 0xc1")
X87_HOST2(FmulTo1, ".byte 0xdc, 0xc9")
X87_HOST2(FsubrTo1, ".byte 0xdc, 0xe1")
X87_HOST2(FsubTo1, ".byte 0xdc, 0xe9")
X87_HOST2(FdivrTo1, ".byte 0xdc, 0xf1")
X87_HOST2(FdivTo1, ".byte 0xdc, 0xf9")

X87_HOST2(Fcom, "fcom %%st(1)")
X87_HOST2(Fucom, "fucom %%st(1)")
X87_HOST2(Fcomi, "fcomi %%st(1), %%st")
X87_HOST2(Fucomi, "fucomi %%st(1), %%st")
X87_HOST2(Ftst, "ftst")
X87_HOST2(Fxam, "fxam")
X87_HOST2(Fchs, "fchs")
X87_HOST2(Fabs, "fabs")
X87_HOST2(Fsqrt, "fsqrt")
X87_HOST2(Frndint, "frndint")
X87_HOST2(Fscale, "fscale")
X87_HOST2(Fprem, "fprem")
X87_HOST2(Fprem1, "fprem1")

// Memory operand arithmetic and compares.
X87_HOST_MEM(FaddM32, "fadds", uint32_t)
X87_HOST_MEM(FmulM32, "fmuls", uint32_t)
X87_HOST_MEM(FsubM32, "fsubs", uint32_t)
X87_HOST_MEM(FsubrM32, "fsubrs", uint32_t)
X87_HOST_MEM(FdivM32, "fdivs", uint32_t)
X87_HOST_MEM(FdivrM32, "fdivrs", uint32_t)
X87_HOST_MEM(FaddM64, "faddl", uint64_t)
X87_HOST_MEM(FmulM64, "fmull", uint64_t)
X87_HOST_MEM(FsubM64, "fsubl", uint64_t)
X87_HOST_MEM(FsubrM64, "fsubrl", uint64_t)
X87_HOST_MEM(FdivM64, "fdivl", uint64_t)
X87_HOST_MEM(FdivrM64, "fdivrl", uint64_t)
X87_HOST_MEM(FiaddM16, "fiadds", int16_t)
X87_HOST_MEM(FimulM16, "fimuls", int16_t)
X87_HOST_MEM(FisubM16, "fisubs", int16_t)
X87_HOST_MEM(FisubrM16, "fisubrs", int16_t)
X87_HOST_MEM(FidivM16, "fidivs", int16_t)
X87_HOST_MEM(FidivrM16, "fidivrs", int16_t)
X87_HOST_MEM(FiaddM32, "fiaddl", int32_t)
X87_HOST_MEM(FimulM32, "fimull", int32_t)
X87_HOST_MEM(FisubM32, "fisubl", int32_t)
X87_HOST_MEM(FisubrM32, "fisubrl", int32_t)
X87_HOST_MEM(FidivM32, "fidivl", int32_t)
X87_HOST_MEM(FidivrM32, "fidivrl", int32_t)
X87_HOST_MEM(FcomM32, "fcoms", uint32_t)
X87_HOST_MEM(FcomM64, "fcoml", uint64_t)
X87_HOST_MEM(FicomM16, "ficoms", int16_t)
X87_HOST_MEM(FicomM32, "ficoml", int32_t)

// Stores of ST(0) = a: the bits written and the status word.
#define X87_HOST_STORE(name, insn, T)                                                  \
  inline T name(uint16_t cw, F80 a, uint16_t* sw) {                                    \
    T m;                                                                               \
    __asm__ volatile("fninit\n\tfldcw %[cw]\n\tfldt %[a]\n\t" insn " %[m]\n\t"           \
                     "fnstsw %[sw]\n\tfninit"                                          \
                     : [sw] "=m"(*sw), [m] "=m"(m)                                     \
                     : [cw] "m"(cw), [a] "m"(a)                                        \
                     : X87_CLOBBERS);                                                  \
    return m;                                                                          \
  }
X87_HOST_STORE(FstM32, "fstps", uint32_t)
X87_HOST_STORE(FstM64, "fstpl", uint64_t)
X87_HOST_STORE(FistM16, "fistps", int16_t)
X87_HOST_STORE(FistM32, "fistpl", int32_t)
X87_HOST_STORE(FistM64, "fistpll", int64_t)

// Loads of a memory operand onto an empty stack.
#define X87_HOST_LOAD(name, insn, T)                                                   \
  inline Res name(uint16_t cw, T m) {                                                  \
    Res o;                                                                             \
    __asm__ volatile("fninit\n\tfldcw %[cw]\n\t" insn " %[m]\n\tfnstsw %[sw]\n\t"        \
                     "fstpt %[r0]\n\tfninit"                                           \
                     : [sw] "=m"(o.sw), [r0] "=m"(o.st0)                               \
                     : [cw] "m"(cw), [m] "m"(m)                                        \
                     : X87_CLOBBERS);                                                  \
    return o;                                                                          \
  }
X87_HOST_LOAD(FldM32, "flds", uint32_t)
X87_HOST_LOAD(FldM64, "fldl", uint64_t)
X87_HOST_LOAD(FildM16, "filds", int16_t)
X87_HOST_LOAD(FildM32, "fildl", int32_t)
X87_HOST_LOAD(FildM64, "fildll", int64_t)

#define X87_HOST_CONST(name, insn)                                                     \
  inline F80 name(uint16_t cw) {                                                       \
    F80 r{};                                                                           \
    __asm__ volatile("fninit\n\tfldcw %[cw]\n\t" insn "\n\tfstpt %[r]\n\tfninit"       \
                     : [r] "=m"(r)                                                     \
                     : [cw] "m"(cw)                                                    \
                     : X87_CLOBBERS);                                                  \
    return r;                                                                          \
  }
X87_HOST_CONST(Fld1, "fld1")
X87_HOST_CONST(Fldl2t, "fldl2t")
X87_HOST_CONST(Fldl2e, "fldl2e")
X87_HOST_CONST(Fldpi, "fldpi")
X87_HOST_CONST(Fldlg2, "fldlg2")
X87_HOST_CONST(Fldln2, "fldln2")
X87_HOST_CONST(Fldz, "fldz")

// FXTRACT of a onto a stack holding only a.
inline Res Fxtract(uint16_t cw, F80 a) {
  Res o;
  __asm__ volatile("fninit\n\tfldcw %[cw]\n\tfldt %[a]\n\tfxtract\n\tfnstsw %[sw]\n\t"
                   "fstpt %[r0]\n\tfstpt %[r1]\n\tfninit"
                   : [sw] "=m"(o.sw), [r0] "=m"(o.st0), [r1] "=m"(o.st1)
                   : [cw] "m"(cw), [a] "m"(a)
                   : X87_CLOBBERS);
  return o;
}

// An image of the host unit's state after a fixed sequence, for the stack
// fault tests: FNSAVE after the sequence.
#define X87_HOST_SEQ(name, seq)                                                        \
  inline void name(uint16_t cw, F80 a, F80 b, uint8_t* image108) {                     \
    __asm__ volatile("fninit\n\tfldcw %[cw]\n\t" seq "\n\tfnsave %[img]\n\tfninit"       \
                     : [img] "=m"(*(uint8_t(*)[108])image108)                          \
                     : [cw] "m"(cw), [a] "m"(a), [b] "m"(b)                            \
                     : X87_CLOBBERS);                                                  \
  }

#undef X87_HOST2
#undef X87_HOST_MEM
#undef X87_HOST_STORE
#undef X87_HOST_LOAD
#undef X87_HOST_CONST
#endif

// Random operands that cover every encoding class and the boundaries that
// matter to rounding.
class Gen {
 public:
  explicit Gen(uint64_t seed) : rng_(seed) {}

  uint64_t U64() { return rng_(); }
  uint32_t Below(uint32_t n) { return uint32_t(rng_() % n); }
  bool Coin() { return rng_() & 1; }

  uint64_t Sig() {
    uint64_t m;
    switch (Below(8)) {
      case 0: m = U64(); break;
      case 1: m = U64() & ~((1ull << 40) - 1); break;  // 24 significant bits
      case 2: m = U64() & ~((1ull << 11) - 1); break;  // 53 significant bits
      case 3: m = 1ull << Below(64); break;
      case 4: m = ~0ull << Below(64); break;
      case 5: m = (1ull << Below(64)) | (1ull << Below(64)) | (1ull << Below(64)); break;
      case 6: m = ~0ull >> Below(64); break;
      default: {
        // Near a rounding boundary of some precision.
        static constexpr int kBits[] = {39, 40, 10, 11, 0, 1};
        const int b = kBits[Below(6)];
        m = (U64() & ~((2ull << b) - 1)) | (1ull << b);
        if (Coin()) m += Coin() ? 1 : -1;
      }
    }
    return m;
  }

  uint16_t NormalExp() {
    switch (Below(6)) {
      case 0: return uint16_t(1 + Below(0x7FFE));
      case 1: return uint16_t(1 + Below(80));
      case 2: return uint16_t(0x7FFE - Below(80));
      default: return uint16_t(0x3FFF - 70 + Below(141));
    }
  }

  // A normal or zero value.
  F80 Finite() {
    const uint16_t s = Coin() ? 0x8000 : 0;
    if (Below(16) == 0) return F80{0, s};
    return F80{Sig() | kJ, uint16_t(s | NormalExp())};
  }

  F80 Any() {
    const uint16_t s = Coin() ? 0x8000 : 0;
    switch (Below(16)) {
      case 0: return F80{0, s};
      case 1: return F80{Sig() & ~kJ, s};                     // denormal (or zero)
      case 2: return F80{Sig() | kJ, s};                      // pseudo-denormal
      case 3: return F80{kJ, uint16_t(s | 0x7FFF)};           // infinity
      case 4: return F80{(Sig() | kJ | kQuietBit), uint16_t(s | 0x7FFF)};     // quiet NaN
      case 5: {
        uint64_t m = (Sig() | kJ) & ~kQuietBit;
        if ((m << 1) == 0) m |= 1;
        return F80{m, uint16_t(s | 0x7FFF)};                  // signalling NaN
      }
      case 6: return F80{Sig() & ~kJ, uint16_t(s | (Coin() ? NormalExp() : 0x7FFF))};  // unsupported
      default: return F80{Sig() | kJ, uint16_t(s | NormalExp())};
    }
  }

  // A second operand, often close in exponent to the first.
  F80 Near(F80 a, bool finite_only) {
    F80 b = finite_only ? Finite() : Any();
    if (Below(3) == 0 && IsNormal(b) && IsNormal(a)) {
      int e = int(Exp(a)) + int(Below(5)) - 2;
      if (Below(4) == 0) e = int(Exp(a)) + int(Below(140)) - 70;
      if (e >= 1 && e <= 0x7FFE) b.se = uint16_t((b.se & 0x8000) | e);
      if (Below(4) == 0) b.sig = a.sig + (Coin() ? Below(4) : -Below(4));
      b.sig |= kJ;
    }
    return b;
  }

  // A value that is exactly a double: zero, or a normal double near 1 or
  // near either end of the double range.
  F80 Double() {
    const uint16_t s = Coin() ? 0x8000 : 0;
    const uint64_t m = (Sig() | kJ) & ~0x7FFull;
    switch (Below(8)) {
      case 0: return F80{0, s};
      case 1: return F80{m, uint16_t(s | (0x3C01 + Below(60)))};
      case 2: return F80{m, uint16_t(s | (0x43FE - Below(60)))};
      default: return F80{m, uint16_t(s | (0x3FFF - 60 + Below(121)))};
    }
  }

  // A second double, often close to a in exponent or value.
  F80 DoubleNear(F80 a) {
    F80 b = Double();
    if (Below(2) == 0 && IsNormal(a) && IsNormal(b)) {
      b.se = uint16_t((b.se & 0x8000) | (Exp(a) + Below(5) - 2));
      if (Below(3) == 0) b.sig = (a.sig + ((Coin() ? Below(4) : -Below(4)) << 11)) | kJ;
      if (Exp(b) < 0x3C01 || Exp(b) > 0x43FE) b.se = a.se;
    }
    return b;
  }

  // A control word with every exception masked.
  uint16_t Cw() {
    static constexpr uint16_t kPc[3] = {0x000, 0x200, 0x300};
    return uint16_t(0x107F | kPc[Below(3)] | (Below(4) << 10));
  }

 private:
  std::mt19937_64 rng_;
};

// All twelve precision and rounding combinations.
inline constexpr uint16_t kAllCw[12] = {0x007F, 0x047F, 0x087F, 0x0C7F, 0x027F, 0x067F,
                                        0x0A7F, 0x0E7F, 0x037F, 0x077F, 0x0B7F, 0x0F7F};

}  // namespace talvo::x87::host
