// The integer and flag helpers of the generated-code header against this
// CPU's own instructions (x86-64 runs the 8-, 16- and 32-bit forms exactly as
// 32-bit code does): exhaustive at 8 bits with both carry-in values, every
// count from 0 to 255 for shifts and rotates, random operands at 16 and 32
// bits. Only the flags the instruction defines for the operands are compared.
#include <gtest/gtest.h>

#include <cstdint>
#include <random>
#include <string>

#include "runtime/lifted.h"

namespace {

using talvo::Flags;
namespace lift = talvo::lift;

// These are the architectural EFLAGS bit positions. One mask therefore works both on a packed
// Flags image and on the word pushfq stores.
constexpr uint32_t CF = 0x1, PF = 0x4, AF = 0x10, ZF = 0x40, SF = 0x80, OF = 0x800;
// The six arithmetic flags only. The direction flag is not among them, so no test here sets or
// compares it.
constexpr uint32_t kAll = CF | PF | AF | ZF | SF | OF;

// Packs a helper's flags into the EFLAGS layout and cuts them to the arithmetic bits, so they can
// be compared directly with a masked host word.
uint32_t Image(const Flags& f) { return talvo::PackEFlags(f) & kAll; }
// Gives a helper the same incoming flags the host instruction gets through popfq. Both sides must
// start equal, because carry-in and preserved flags show up in the results.
Flags FromImage(uint32_t v) {
  Flags f;
  talvo::UnpackEFlags(f, v);
  return f;
}

// The host instruction runs with the given arithmetic flags; the red zone is
// stepped over because the flags travel through the stack.
#define HOST(body, ...)                                                                          \
  asm volatile("lea -128(%%rsp), %%rsp\n push %[fi]\n popfq\n" body "\n pushfq\n pop %[fo]\n" \
               "lea 128(%%rsp), %%rsp"                                                          \
               __VA_ARGS__)

// One host operation: the value and flags after `op` on a (and b, count).
struct Host {
  // The operand's low N bytes, zero-extended. A byte or word instruction leaves the upper register
  // bits alone, so the wrappers mask them off.
  uint32_t value;
  // The low 32 bits of the pushfq word, unmasked. It still carries bits such as IF and the
  // reserved bit 1, so callers must mask it before comparing.
  uint32_t flags;
};

// Defines a wrapper that runs one two-operand instruction at width N. AT&T syntax puts the source
// first, so x is the destination: "sub" computes a - b. Or-ing in 0x202 keeps the reserved bit 1
// and IF set in the word popfq loads. N == 4 needs its own mask, since shifting 1u by 32 is
// undefined.
#define BIN_OP(NAME, MN)                                                                         \
  template <int N>                                                                               \
  Host NAME(uint32_t fl, uint32_t a, uint32_t b) {                                               \
    uint64_t x = a, y = b, fi = fl | 0x202, fo;                                                  \
    if constexpr (N == 1)                                                                        \
      HOST(MN "b %b[y], %b[x]", : [x] "+q"(x), [fo] "=&r"(fo) : [y] "q"(y), [fi] "r"(fi) : "cc"); \
    else if constexpr (N == 2)                                                                   \
      HOST(MN "w %w[y], %w[x]", : [x] "+r"(x), [fo] "=&r"(fo) : [y] "r"(y), [fi] "r"(fi) : "cc"); \
    else                                                                                         \
      HOST(MN "l %k[y], %k[x]", : [x] "+r"(x), [fo] "=&r"(fo) : [y] "r"(y), [fi] "r"(fi) : "cc"); \
    return {uint32_t(x) & (N == 4 ? ~0u : (1u << 8 * N) - 1), uint32_t(fo)};                    \
  }
// adc and sbb take their carry-in from CF in fl, which popfq loads immediately before the
// instruction runs.
BIN_OP(HAdd, "add")
BIN_OP(HAdc, "adc")
BIN_OP(HSub, "sub")
BIN_OP(HSbb, "sbb")
BIN_OP(HAnd, "and")
BIN_OP(HOr, "or")
BIN_OP(HXor, "xor")

#define UN_OP(NAME, MN)                                                                          \
  template <int N>                                                                               \
  Host NAME(uint32_t fl, uint32_t a, uint32_t) {                                                 \
    uint64_t x = a, fi = fl | 0x202, fo;                                                         \
    if constexpr (N == 1) HOST(MN "b %b[x]", : [x] "+q"(x), [fo] "=&r"(fo) : [fi] "r"(fi) : "cc"); \
    else if constexpr (N == 2) HOST(MN "w %w[x]", : [x] "+r"(x), [fo] "=&r"(fo) : [fi] "r"(fi) : "cc"); \
    else HOST(MN "l %k[x]", : [x] "+r"(x), [fo] "=&r"(fo) : [fi] "r"(fi) : "cc");                \
    return {uint32_t(x) & (N == 4 ? ~0u : (1u << 8 * N) - 1), uint32_t(fo)};                    \
  }
UN_OP(HInc, "inc")
UN_OP(HDec, "dec")
UN_OP(HNeg, "neg")

#define SHIFT_OP(NAME, MN)                                                                       \
  template <int N>                                                                               \
  Host NAME(uint32_t fl, uint32_t a, uint32_t count) {                                           \
    uint64_t x = a, fi = fl | 0x202, fo;                                                         \
    uint8_t c = uint8_t(count);                                                                  \
    if constexpr (N == 1)                                                                        \
      HOST(MN "b %%cl, %b[x]", : [x] "+q"(x), [fo] "=&r"(fo) : "c"(c), [fi] "r"(fi) : "cc");    \
    else if constexpr (N == 2)                                                                   \
      HOST(MN "w %%cl, %w[x]", : [x] "+r"(x), [fo] "=&r"(fo) : "c"(c), [fi] "r"(fi) : "cc");    \
    else                                                                                         \
      HOST(MN "l %%cl, %k[x]", : [x] "+r"(x), [fo] "=&r"(fo) : "c"(c), [fi] "r"(fi) : "cc");    \
    return {uint32_t(x) & (N == 4 ? ~0u : (1u << 8 * N) - 1), uint32_t(fo)};                    \
  }
SHIFT_OP(HShl, "shl")
SHIFT_OP(HShr, "shr")
SHIFT_OP(HSar, "sar")
SHIFT_OP(HRol, "rol")
SHIFT_OP(HRor, "ror")
SHIFT_OP(HRcl, "rcl")
SHIFT_OP(HRcr, "rcr")

template <int N>
Host HShld(uint32_t fl, uint32_t a, uint32_t b, uint32_t count, bool left) {
  // a is the operand that is shifted and returned; b only supplies the bits that move in and stays
  // unchanged.
  uint64_t x = a, y = b, fi = fl | 0x202, fo;
  // cl receives all eight bits of the count. Reducing it to five bits is left to the CPU, which is
  // part of what the helpers are compared on.
  uint8_t c = uint8_t(count);
  // left is a runtime value, so these are plain ifs and all four asm statements compile for each
  // N. That works because the operands are 64-bit variables and the %w or %k modifier picks the
  // width.
  if (N == 2 && left)
    HOST("shldw %%cl, %w[y], %w[x]", : [x] "+r"(x), [fo] "=&r"(fo) : [y] "r"(y), "c"(c), [fi] "r"(fi) : "cc");
  else if (N == 2)
    HOST("shrdw %%cl, %w[y], %w[x]", : [x] "+r"(x), [fo] "=&r"(fo) : [y] "r"(y), "c"(c), [fi] "r"(fi) : "cc");
  else if (left)
    HOST("shldl %%cl, %k[y], %k[x]", : [x] "+r"(x), [fo] "=&r"(fo) : [y] "r"(y), "c"(c), [fi] "r"(fi) : "cc");
  else
    HOST("shrdl %%cl, %k[y], %k[x]", : [x] "+r"(x), [fo] "=&r"(fo) : [y] "r"(y), "c"(c), [fi] "r"(fi) : "cc");
  return {uint32_t(x) & (N == 4 ? ~0u : 0xFFFFu), uint32_t(fo)};
}

using Helper = uint32_t (*)(Flags&, uint32_t, uint32_t);
using HostFn = Host (*)(uint32_t, uint32_t, uint32_t);

// Gives 0xFF, 0xFFFF or 0xFFFFFFFF for N = 1, 2 or 4. The last is a separate case because a shift
// by 32 would be undefined.
template <int N>
uint32_t Mask() {
  return N == 4 ? ~0u : (1u << 8 * N) - 1;
}

// Eight digits and the terminator fit in the 16-byte buffer for any 32-bit value.
std::string Hex(uint32_t v) {
  char b[16];
  std::snprintf(b, sizeof b, "%08X", v);
  return b;
}

// Compares one helper with its host instruction on one input; false (with a
// failure) on a difference. `defined` is the mask of flags compared.
bool Same(const char* name, uint32_t fl, uint32_t a, uint32_t b, uint32_t got, const Flags& f, Host want,
          uint32_t defined, bool value = true) {
  // With value false the result is ignored, and with defined 0 the flags are too. A case whose
  // outcome is wholly undefined therefore passes, but both sides have still been run.
  if ((!value || got == want.value) && (Image(f) & defined) == (want.flags & defined)) return true;
  ADD_FAILURE() << name << " a=" << Hex(a) << " b=" << Hex(b) << " flags in " << Hex(fl) << ": value "
                << Hex(got) << " (host " << Hex(want.value) << "), flags " << Hex(Image(f) & defined)
                << " (host " << Hex(want.flags & defined) << ", compared " << Hex(defined) << ")";
  // Callers stop their loops on false, so one broken helper reports a single input instead of
  // thousands.
  return false;
}

// Drives one helper and its host wrapper over the same inputs and returns at the first mismatch.
// The caller then goes on to the next instruction.
template <int N>
void CheckBinary(const char* name, Helper helper, HostFn host, uint32_t defined, bool unary = false) {
  // The helper updates f in place, so each input needs a fresh one built from fl.
  auto one = [&](uint32_t fl, uint32_t a, uint32_t b) {
    Flags f = FromImage(fl);
    const uint32_t got = helper(f, a, b);
    return Same(name, fl, a, b, got, f, host(fl, a, b), defined);
  };
  // Two flag states times 256 x 256 operands is 131072 cases. A unary instruction needs only b =
  // 0, which leaves 512.
  if constexpr (N == 1) {
    for (uint32_t fl : {0u, kAll})
      for (uint32_t a = 0; a < 256; ++a)
        for (uint32_t b = 0; b < (unary ? 1u : 256u); ++b)
          if (!one(fl, a, b)) return;
  } else {
    // The fixed seed makes a failure repeatable from one run of the same build to the next.
    std::mt19937 rng(N * 77);
    // Values on both sides of the sign and carry boundaries of each width. They are masked before
    // use, so at 16 bits some coincide: 0x7FFFFFFF becomes 0xFFFF and 0x80000000 becomes 0.
    const uint32_t edges[] = {0, 1, 0x7F, 0x80, 0xFF, 0x7FFF, 0x8000, 0xFFFF, 0x7FFFFFFF, 0x80000000, ~0u};
    for (uint32_t fl : {0u, kAll}) {
      for (uint32_t a : edges)
        for (uint32_t b : edges)
          if (!one(fl, a & Mask<N>(), b & Mask<N>())) return;
    }
    for (int i = 0; i < 200000; ++i)
      if (!one(rng() & kAll, rng() & Mask<N>(), rng() & Mask<N>())) return;
  }
}

// The lambdas capture nothing, so they convert to the plain Helper pointer and give helpers with
// different signatures one shape.
template <int N>
void ArithmeticAtWidth() {
  CheckBinary<N>("add", [](Flags& f, uint32_t a, uint32_t b) { return lift::Add<N>(f, a, b); }, HAdd<N>, kAll);
  CheckBinary<N>("adc", [](Flags& f, uint32_t a, uint32_t b) { return lift::Adc<N>(f, a, b); }, HAdc<N>, kAll);
  CheckBinary<N>("sub", [](Flags& f, uint32_t a, uint32_t b) { return lift::Sub<N>(f, a, b); }, HSub<N>, kAll);
  CheckBinary<N>("sbb", [](Flags& f, uint32_t a, uint32_t b) { return lift::Sbb<N>(f, a, b); }, HSbb<N>, kAll);
  // AF is undefined after the logic instructions.
  CheckBinary<N>("and", [](Flags& f, uint32_t a, uint32_t b) { return lift::Logic<N>(f, a & b); }, HAnd<N>, kAll & ~AF);
  // Logic receives the finished result, because these instructions take SF, ZF and PF from it and
  // clear CF and OF. CF and OF stay in the mask, so starting from kAll checks that they are
  // cleared.
  CheckBinary<N>("or", [](Flags& f, uint32_t a, uint32_t b) { return lift::Logic<N>(f, a | b); }, HOr<N>, kAll & ~AF);
  CheckBinary<N>("xor", [](Flags& f, uint32_t a, uint32_t b) { return lift::Logic<N>(f, a ^ b); }, HXor<N>, kAll & ~AF);
  // inc and dec leave CF as it was. Comparing kAll from both a clear and a set CF catches a helper
  // that treats them as add or sub 1.
  CheckBinary<N>("inc", [](Flags& f, uint32_t a, uint32_t) { return lift::Inc<N>(f, a); }, HInc<N>, kAll, true);
  CheckBinary<N>("dec", [](Flags& f, uint32_t a, uint32_t) { return lift::Dec<N>(f, a); }, HDec<N>, kAll, true);
  CheckBinary<N>("neg", [](Flags& f, uint32_t a, uint32_t) { return lift::Neg<N>(f, a); }, HNeg<N>, kAll, true);
}

TEST(LiftedIntHelpers, ArithmeticAndLogicMatchTheCpu) {
  ArithmeticAtWidth<1>();
  ArithmeticAtWidth<2>();
  ArithmeticAtWidth<4>();
}

// Flags a shift or rotate defines for a count: none changes at a masked count
// of 0; OF only at 1; AF never after a shift; CF not when a shift moves
// everything out of an 8- or 16-bit operand.
uint32_t ShiftDefined(int bits, uint32_t count, bool rotate) {
  const uint32_t c = count & 31;
  // Nothing changes at a masked count of 0, so all flags can be compared: they must equal the
  // incoming ones. Counts 32, 64 and so on land here too.
  if (c == 0) return kAll;
  uint32_t m = kAll;
  if (c != 1) m &= ~OF;
  // Rotates skip this block. They leave AF, SF, ZF and PF untouched, so keeping those in the mask
  // checks that they are preserved.
  if (!rotate) {
    m &= ~AF;
    // For 8 bits and count 40, c is 8 and CF drops out. At 32 bits this never applies, since c is
    // at most 31.
    if (c >= uint32_t(bits)) m &= ~CF;
  }
  return m;
}

template <int N>
void ShiftsAtWidth() {
  struct Row {
    const char* name;
    Helper helper;
    HostFn host;
    // Passed to ShiftDefined, which masks out fewer flags for a rotate than for a shift.
    bool rotate;
  };
  const Row rows[] = {
      {"shl", [](Flags& f, uint32_t v, uint32_t c) { return lift::Shl<N>(f, v, c); }, HShl<N>, false},
      {"shr", [](Flags& f, uint32_t v, uint32_t c) { return lift::Shr<N>(f, v, c); }, HShr<N>, false},
      {"sar", [](Flags& f, uint32_t v, uint32_t c) { return lift::Sar<N>(f, v, c); }, HSar<N>, false},
      {"rol", [](Flags& f, uint32_t v, uint32_t c) { return lift::Rol<N>(f, v, c); }, HRol<N>, true},
      {"ror", [](Flags& f, uint32_t v, uint32_t c) { return lift::Ror<N>(f, v, c); }, HRor<N>, true},
      {"rcl", [](Flags& f, uint32_t v, uint32_t c) { return lift::Rcl<N>(f, v, c); }, HRcl<N>, true},
      {"rcr", [](Flags& f, uint32_t v, uint32_t c) { return lift::Rcr<N>(f, v, c); }, HRcr<N>, true},
  };
  std::mt19937 rng(N);
  for (const Row& r : rows) {
    // Reset for each row, so a failure ends the loops of that instruction only and the remaining
    // rows still run.
    bool ok = true;
    // rcl and rcr rotate through CF, so states with it set and clear give different values, not
    // just different flags.
    for (uint32_t fl : {0u, kAll, CF, OF | ZF})
      for (uint32_t count = 0; count < 256 && ok; ++count)
        for (uint32_t k = 0; k < 256 && ok; ++k) {
          // At 8 bits k covers each operand. Wider operands begin with 0x80000001 shifted right by
          // 0 to 7, then turn random. At 16 bits the mask reduces those first eight to 1 and then
          // zeros.
          const uint32_t v = N == 1 ? k : (k < 8 ? 0x80000001u >> k : rng()) & Mask<N>();
          Flags f = FromImage(fl);
          const uint32_t got = r.helper(f, v, count);
          // The count goes in the b position, so a failure message shows it as "b=".
          ok = Same(r.name, fl, v, count, got, f, r.host(fl, v, count), ShiftDefined(8 * N, count, r.rotate));
        }
  }
}

TEST(LiftedIntHelpers, ShiftsAndRotatesMatchTheCpuForEveryCount) {
  ShiftsAtWidth<1>();
  ShiftsAtWidth<2>();
  ShiftsAtWidth<4>();
}

template <int N>
void DoubleShiftsAtWidth() {
  std::mt19937 rng(N + 10);
  for (bool left : {true, false}) {
    for (uint32_t count = 0; count < 256; ++count)
      for (int k = 0; k < 200; ++k) {
        const uint32_t a = rng() & Mask<N>(), b = rng() & Mask<N>(), fl = rng() & kAll;
        Flags f = FromImage(fl);
        const uint32_t got = left ? lift::Shld<N>(f, a, b, count) : lift::Shrd<N>(f, a, b, count);
        const uint32_t c = count & 31;
        // A 16-bit count above 16 leaves result and flags undefined.
        const bool undefined = N == 2 && c > 16;
        // A count of 48 masks to 16, which is still defined at 16 bits: value, CF, PF, ZF and SF
        // are compared. A count of 17 compares nothing at that width. OF counts only for a
        // single-bit shift.
        uint32_t defined = undefined ? 0 : c == 0 ? kAll : c == 1 ? kAll & ~AF : kAll & ~AF & ~OF;
        // The message shows the count as "b=", not the second operand. A mismatch returns from the
        // whole function, so a failing shld also skips shrd.
        if (!Same(left ? "shld" : "shrd", fl, a, count, got, f, HShld<N>(fl, a, b, count, left), defined,
                  !undefined))
          return;
      }
  }
}

TEST(LiftedIntHelpers, DoubleShiftsMatchTheCpu) {
  // The instruction set has no 8-bit shld or shrd, so width 1 is left out.
  DoubleShiftsAtWidth<2>();
  DoubleShiftsAtWidth<4>();
}

template <int N>
void MultipliesAtWidth() {
  std::mt19937 rng(N + 20);
  const uint32_t edges[] = {0, 1, 2, 0x7F, 0x80, 0xFF, 0x7FFF, 0x8000, 0xFFFF, 0x7FFFFFFF, 0x80000000, ~0u};
  // Masks its operands itself, so callers can pass full 32-bit values at any width. It returns
  // false after a mismatch to stop the calling loops.
  auto check = [&](uint32_t a, uint32_t b) {
    a &= Mask<N>(), b &= Mask<N>();
    for (bool sign : {false, true}) {
      // One-operand form: the accumulator times the source.
      uint64_t ax = a, dx = 0xDEAD, fi = 0x202, fo;
      uint64_t src = b;
      // The byte forms put the whole product in AX and do not touch DX, so dx is not an operand
      // here as it is for the wider forms.
      if (N == 1 && !sign) HOST("mulb %b[s]", : "+a"(ax), [fo] "=&r"(fo) : [s] "q"(src), [fi] "r"(fi) : "cc");
      if (N == 1 && sign) HOST("imulb %b[s]", : "+a"(ax), [fo] "=&r"(fo) : [s] "q"(src), [fi] "r"(fi) : "cc");
      if (N == 2 && !sign) HOST("mulw %w[s]", : "+a"(ax), "+d"(dx), [fo] "=&r"(fo) : [s] "r"(src), [fi] "r"(fi) : "cc");
      if (N == 2 && sign) HOST("imulw %w[s]", : "+a"(ax), "+d"(dx), [fo] "=&r"(fo) : [s] "r"(src), [fi] "r"(fi) : "cc");
      if (N == 4 && !sign) HOST("mull %k[s]", : "+a"(ax), "+d"(dx), [fo] "=&r"(fo) : [s] "r"(src), [fi] "r"(fi) : "cc");
      if (N == 4 && sign) HOST("imull %k[s]", : "+a"(ax), "+d"(dx), [fo] "=&r"(fo) : [s] "r"(src), [fi] "r"(fi) : "cc");
      const uint32_t want_lo = N == 1 ? ax & 0xFF : uint32_t(ax) & Mask<N>();
      // The high half is AH at 8 bits and DX or EDX otherwise. For 0xFF * 0xFF, mul gives AX =
      // 0xFE01, so hi is 0xFE and lo 0x01; imul multiplies -1 by -1 and gives hi 0 and lo 1.
      const uint32_t want_hi = N == 1 ? (ax >> 8) & 0xFF : uint32_t(dx) & Mask<N>();
      Flags f;
      uint32_t lo = 0, hi = 0;
      if (sign) lift::Imul1<N>(f, a, b, lo, hi);
      else lift::Mul1<N>(f, a, b, lo, hi);
      // Multiplies define only CF and OF, which say whether the high half carries significant
      // bits. The other flags must stay out of the comparison.
      if (lo != want_lo || hi != want_hi || (Image(f) & (CF | OF)) != (fo & (CF | OF))) {
        ADD_FAILURE() << (sign ? "imul1" : "mul1") << "<" << N << "> " << Hex(a) << " * " << Hex(b) << ": "
                      << Hex(hi) << ":" << Hex(lo) << " flags " << Hex(Image(f) & (CF | OF)) << ", host "
                      << Hex(want_hi) << ":" << Hex(want_lo) << " flags " << Hex(fo & (CF | OF));
        return false;
      }
    }
    // The two-operand imul has no 8-bit encoding. It keeps only the low half, and CF and OF report
    // a lost part: 0x8000 * 2 at 16 bits is -65536, so the value is 0 with both set.
    if constexpr (N != 1) {
      uint64_t x = a, y = b, fi = 0x202, fo;
      if (N == 2) HOST("imulw %w[y], %w[x]", : [x] "+r"(x), [fo] "=&r"(fo) : [y] "r"(y), [fi] "r"(fi) : "cc");
      else HOST("imull %k[y], %k[x]", : [x] "+r"(x), [fo] "=&r"(fo) : [y] "r"(y), [fi] "r"(fi) : "cc");
      Flags f;
      const uint32_t got = lift::Imul2<N>(f, a, b);
      return Same("imul2", 0, a, b, got, f, {uint32_t(x) & Mask<N>(), uint32_t(fo)}, CF | OF);
    }
    return true;
  };
  for (uint32_t a : edges)
    for (uint32_t b : edges)
      if (!check(a, b)) return;
  // 8-bit operands are few enough to try all 65536 pairs.
  if constexpr (N == 1) {
    for (uint32_t a = 0; a < 256; ++a)
      for (uint32_t b = 0; b < 256; ++b)
        if (!check(a, b)) return;
  }
  for (int i = 0; i < 100000; ++i)
    if (!check(rng(), rng())) return;
}

TEST(LiftedIntHelpers, MultipliesMatchTheCpu) {
  MultipliesAtWidth<1>();
  MultipliesAtWidth<2>();
  MultipliesAtWidth<4>();
}

TEST(LiftedIntHelpers, BitScansAndFlagImagesMatchTheCpu) {
  std::mt19937 rng(30);
  for (int i = 0; i < 100000; ++i) {
    // The first 32 rounds use each single-bit source and the next 32 use zero. After that the
    // random right shift spreads the highest set bit over all positions, where plain random values
    // would keep it near the top.
    const uint32_t src = i < 64 ? (i < 32 ? 1u << i : 0u) : rng() >> (rng() % 32);
    // A random old destination makes it visible whether a zero source really leaves it in place.
    const uint32_t dst = rng();
    for (bool forward : {true, false}) {
      // x must hold dst beforehand, because a zero source leaves the register unwritten and its
      // old content becomes the expected value.
      uint64_t x = dst, y = src, fi = 0x202, fo;
      if (forward) HOST("bsfl %k[y], %k[x]", : [x] "+r"(x), [fo] "=&r"(fo) : [y] "r"(y), [fi] "r"(fi) : "cc");
      else HOST("bsrl %k[y], %k[x]", : [x] "+r"(x), [fo] "=&r"(fo) : [y] "r"(y), [fi] "r"(fi) : "cc");
      Flags f;
      // The helper is given the old destination for the same reason: it has to return it when src
      // is 0.
      const uint32_t got = forward ? lift::Bsf<4>(f, dst, src) : lift::Bsr<4>(f, dst, src);
      // The destination of a zero source keeps its value on this CPU, as the
      // helper promises.
      ASSERT_TRUE(Same(forward ? "bsf" : "bsr", 0, dst, src, got, f, {uint32_t(x), uint32_t(fo)}, ZF));
    }
  }
  // lahf/sahf: every AH image, and every flag combination.
  for (uint32_t ah = 0; ah < 256; ++ah) {
    // AH is bits 8 to 15 of the register, hence the shift. The arithmetic flags start clear, so
    // whatever is set afterwards came from AH.
    uint64_t a = ah << 8, fi = 0x202, fo;
    HOST("sahf", : [fo] "=&r"(fo) : "a"(a), [fi] "r"(fi) : "cc");
    Flags f;
    lift::Sahf(f, ah);
    // sahf does not load OF. The expected side masks it out while Image keeps it, so f must also
    // end with OF clear.
    ASSERT_EQ(Image(f), fo & (kAll & ~OF)) << "sahf " << ah;
  }
  for (uint32_t bits = 0; bits < 32; ++bits) {
    // Spreads a dense 5-bit index over the scattered flag positions: bits = 5 selects CF and AF,
    // giving 0x11. OF is left out because lahf does not store it.
    const uint32_t fl = (bits & 1 ? CF : 0) | (bits & 2 ? PF : 0) | (bits & 4 ? AF : 0) | (bits & 8 ? ZF : 0) |
                        (bits & 16 ? SF : 0);
    uint64_t a = 0, fi = fl | 0x202, fo;
    HOST("lahf", : "+a"(a), [fo] "=&r"(fo) : [fi] "r"(fi) : "cc");
    // The whole byte is compared, so the helper must also reproduce the reserved bits: bit 1 reads
    // as one, and fl = 0x11 gives 0x13.
    ASSERT_EQ(lift::Lahf(FromImage(fl)), (a >> 8) & 0xFF) << "lahf " << fl;
  }
}

}  // namespace
