// Loads and stores against the host's FLD, FILD, FST, FIST and constant loads.
#include <gtest/gtest.h>

#include "x87/internal.h"
#include "x87/tests/host.h"
#include "x87/tests/util.h"

namespace talvo::x87 {
namespace {

using test::Hex;
using test::Same;

// Random and fixed operands go through the emulated loads and stores and through wrappers that run
// the same operation on the host, and both values and status bits have to agree. The host
// comparisons rebuild the State before each operation, because exception flags are sticky and
// loads push. The later tests set two paths of the float store against each other and pin down
// stack faults and raw copies. The mask below keeps the six exception flags, SF and C1, so the
// other condition codes and the top field cannot cause a mismatch.
constexpr uint16_t kCompared = 0x7F | kC1;

// Float and integer loads onto an empty stack: value, flags (DE for a
// denormal, IE for a quieted signalling NaN).
TEST(X87LoadStore, LoadsMatchTheHost) {
  host::Gen g(11);
  int failures = 0;
  auto check = [&](const char* what, uint64_t in, const State& s, const host::Res& h) {
    if (Same(St(const_cast<State&>(s), 0), h.st0) && (s.sw & kCompared) == (h.sw & kCompared)) return;
    // The count goes on after printing stops, so the final expectation still gives the full number
    // of mismatches.
    if (++failures <= 10)
      ADD_FAILURE() << what << " " << std::hex << in << ": ours " << Hex(s.r[s.top]) << " sw " << s.sw << ", host "
                    << Hex(h.st0) << " sw " << (h.sw & kCompared);
  };
  for (int n = 0; n < 200000; ++n) {
    uint64_t r = g.U64();
    switch (g.Below(4)) {
      // Clearing both exponent fields at once makes the 64-bit pattern a zero or denormal double
      // and its low half a zero or denormal single.
      case 0: r &= 0x800FFFFF807FFFFFull; break;
      // With every exponent bit set, the same two readings become infinities or NaNs.
      case 1: r |= 0x7FF000007F800000ull; break;
      // A shift of 32 or more also leaves zero for the single and for the 16-bit and 32-bit
      // integers.
      case 2: r &= ~0ull << g.Below(64); break;
      default: break;
    }
    State s{};
    Init(s);
    LoadF32(s, uint32_t(r));
    check("fld m32", uint32_t(r), s, host::FldM32(0x037F, uint32_t(r)));
    Init(s);
    LoadF64(s, r);
    check("fld m64", r, s, host::FldM64(0x037F, r));
    Init(s);
    LoadI16(s, int16_t(r));
    check("fild m16", uint16_t(r), s, host::FildM16(0x037F, int16_t(r)));
    Init(s);
    LoadI32(s, int32_t(r));
    check("fild m32", uint32_t(r), s, host::FildM32(0x037F, int32_t(r)));
    Init(s);
    // The sign-keeping shift spreads the magnitudes over all widths; a shift of 63 leaves only 0
    // or -1.
    const int64_t i64 = int64_t(r) >> g.Below(64);
    LoadI64(s, i64);
    check("fild m64", uint64_t(i64), s, host::FildM64(0x037F, i64));
  }
  EXPECT_EQ(failures, 0);
}

TEST(X87LoadStore, ConstantsMatchTheHost) {
  // The order must follow the numeric values of Const, because entry c is compared with what
  // LoadConst gives for Const(c).
  F80 (*hosts[7])(uint16_t) = {host::Fld1, host::Fldl2t, host::Fldl2e, host::Fldpi,
                               host::Fldlg2, host::Fldln2, host::Fldz};
  for (uint16_t cw : host::kAllCw) {
    for (int c = 0; c < 7; ++c) {
      State s{};
      Init(s);
      SetControlWord(s, cw);
      LoadConst(s, Const(c));
      EXPECT_TRUE(Same(St(s, 0), hosts[c](cw))) << "constant " << c << " cw " << std::hex << cw;
      EXPECT_EQ(s.sw & 0x7F, 0) << "no flag, not even PE";
    }
  }
  // Nearest rounding takes pi up to a final 5 and rounding down leaves 4; for L2T nearest already
  // rounds down, so it is rounding up that changes the last digit.
  EXPECT_EQ(ConstOf(0x037F, Const::Pi).sig, 0xC90FDAA22168C235ull);
  EXPECT_EQ(ConstOf(0x077F, Const::Pi).sig, 0xC90FDAA22168C234ull);
  EXPECT_EQ(ConstOf(0x0B7F, Const::L2T).sig, 0xD49A784BCD1B8AFFull);
  EXPECT_EQ(ConstOf(0x037F, Const::L2T).sig, 0xD49A784BCD1B8AFEull);
  EXPECT_TRUE(Same(ConstOf(0x037F, Const(9)), F80{kJ, 0x3FFF})) << "outside the enumeration";
}

// Float and integer stores of every class under every control word (the
// precision control must not matter): bits, flags and C1.
TEST(X87LoadStore, StoresMatchTheHost) {
  host::Gen g(12);
  int failures = 0;
  auto report = [&](const char* what, uint16_t cw, F80 v, uint64_t ours, uint16_t osw, uint64_t want, uint16_t hsw) {
    if (ours == want && (osw & kCompared) == (hsw & kCompared)) return;
    if (++failures <= 12)
      ADD_FAILURE() << what << " cw " << std::hex << cw << " " << Hex(v) << ": ours " << ours << " sw " << (osw & kCompared)
                    << ", host " << want << " sw " << (hsw & kCompared);
  };
  for (int n = 0; n < 300000; ++n) {
    const uint16_t cw = g.Cw();
    F80 v = g.Below(4) ? g.Finite() : g.Any();
    switch (g.Below(5)) {
      // 0x3F81 is the extended exponent of 2^-126, the smallest normal single. Going 30 below it
      // passes the last denormal bit at 2^-149, so values too small for any single are drawn too.
      case 0: v.se = uint16_t((v.se & 0x8000) | (0x3F81 - 30 + g.Below(60))); break;   // f32 denormal range
      case 1: v.se = uint16_t((v.se & 0x8000) | (0x407E - 3 + g.Below(6))); break;     // f32 overflow edge
      case 2: v.se = uint16_t((v.se & 0x8000) | (0x3C01 - 60 + g.Below(120))); break;  // f64 denormal range
      case 3: v.se = uint16_t((v.se & 0x8000) | (0x3FFF + g.Below(66))); break;        // integer range
      default: break;
    }
    // A new exponent may sit over a significand without its integer bit, which is an unsupported
    // encoding. Most draws get the bit set, and the rest keep what they have so that such
    // encodings are tested as well.
    if (Exp(v) != 0 && Exp(v) != 0x7FFF && g.Below(8)) v.sig |= kJ;
    uint16_t hsw;
    State s = test::StateWith(cw, v);
    uint64_t bits = StoreF32(s);
    report("fst m32", cw, v, bits, s.sw, host::FstM32(cw, v, &hsw), hsw);
    s = test::StateWith(cw, v);
    bits = StoreF64(s);
    report("fst m64", cw, v, bits, s.sw, host::FstM64(cw, v, &hsw), hsw);
    s = test::StateWith(cw, v);
    // Both sides are zero-extended from the store's own width, so a negative result has the same
    // 64-bit form on each.
    bits = uint16_t(StoreI16(s));
    report("fist m16", cw, v, bits, s.sw, uint16_t(host::FistM16(cw, v, &hsw)), hsw);
    s = test::StateWith(cw, v);
    bits = uint32_t(StoreI32(s));
    report("fist m32", cw, v, bits, s.sw, uint32_t(host::FistM32(cw, v, &hsw)), hsw);
    s = test::StateWith(cw, v);
    bits = uint64_t(StoreI64(s));
    report("fist m64", cw, v, bits, s.sw, uint64_t(host::FistM64(cw, v, &hsw)), hsw);
  }
  EXPECT_EQ(failures, 0);
}

// The float store's exact fast path and its SoftFloat path agree.
TEST(X87LoadStore, FloatStoreFastPathEqualsSoftFloat) {
  host::Gen g(13);
  int failures = 0;
  for (int n = 0; n < 200000; ++n) {
    const uint16_t cw = host::kAllCw[n % 12];
    F80 v = g.Finite();
    // Odd cases move to the top four binades of a single (up to 0x407E) or of a double (up to
    // 0x43FE), where rounding can carry into overflow.
    if (n & 1) v.se = uint16_t((v.se & 0x8000) | (g.Coin() ? 0x407E - g.Below(4) : 0x43FE - g.Below(4)));
    const bool single = (n >> 1) & 1;
    g_softfloat_only = false;
    const StoreBits a = StoreFloat(cw, v, single);
    g_softfloat_only = true;
    const StoreBits b = StoreFloat(cw, v, single);
    // The switch is global, so it has to be false again before another test stores a float.
    g_softfloat_only = false;
    if ((a.bits != b.bits || a.flags != b.flags || a.up != b.up) && ++failures <= 10)
      ADD_FAILURE() << Hex(v) << " cw " << std::hex << cw << " single " << single << ": " << a.bits << "/" << a.flags
                    << "/" << a.up << " vs " << b.bits << "/" << b.flags << "/" << b.up;
  }
  EXPECT_EQ(failures, 0);
}

TEST(X87LoadStore, EmptyAndFullStack) {
  State s{};
  Init(s);
  EXPECT_EQ(StoreF32(s), 0xFFC00000u);
  EXPECT_EQ(s.sw, kIE | kSF);
  Init(s);
  // C1 is set beforehand to show that an empty-register fault clears it; C1 clear beside SF means
  // underflow, C1 set means overflow.
  s.sw = kC1;
  EXPECT_EQ(StoreF64(s), 0xFFF8000000000000ull);
  EXPECT_EQ(s.sw, kIE | kSF);
  Init(s);
  EXPECT_EQ(StoreI16(s), -0x8000);
  Init(s);
  EXPECT_TRUE(Same(StoreF80(s), kIndefinite));

  // A ninth push: indefinite, IE, SF, C1 set, and top still moves.
  Init(s);
  // Bit 0 of the control word is clear, so invalid operation is unmasked and the fault must also
  // show in pending.
  s.cw = 0x037E;
  for (int i = 0; i < 8; ++i) LoadI16(s, int16_t(i));
  EXPECT_EQ(s.pending, 0);
  LoadF32(s, 0x3F800000);
  // Eight pushes bring top from 0 round to 0 again, and the ninth wraps it to 7, over the first
  // value pushed.
  EXPECT_EQ(s.top, 7);
  EXPECT_TRUE(Same(St(s, 0), kIndefinite));
  EXPECT_EQ(s.sw, kIE | kSF | kC1);
  EXPECT_EQ(s.pending, 1);
}

// FST m80 and FST ST(i) copy a signalling NaN unchanged and raise nothing.
TEST(X87LoadStore, RegisterAndExtendedStoresCopyBits) {
  const F80 snan{kJ | 1, 0x7FFF};
  State s = test::StateWith(0x037F, snan);
  EXPECT_TRUE(Same(StoreF80(s), snan));
  StoreSt(s, 4);
  EXPECT_TRUE(Same(St(s, 4), snan));
  // The store must also mark its destination register as occupied.
  EXPECT_FALSE(IsEmpty(s, 4));
  EXPECT_EQ(s.sw, 0);
}

}  // namespace
}  // namespace talvo::x87
