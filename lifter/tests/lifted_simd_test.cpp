// The header's MMX register view and its 64-bit and 128-bit packed helpers,
// checked against this CPU's own MMX and SSE2 instructions on random and
// edge-case lanes.
#include <gtest/gtest.h>
#include <immintrin.h>

#include <cstring>
#include <random>
#include <vector>

#include "runtime/contract/lifted_simd.h"

namespace talvo {
namespace {

// The two M overloads undo each other: one takes a 64-bit value out of an __m64, the other puts
// one in. With them a table row can feed plain integers to the intrinsic and compare its result as
// an integer.
uint64_t M(__m64 v) { return uint64_t(_mm_cvtm64_si64(v)); }
__m64 M(uint64_t v) { return _mm_cvtsi64_m64(int64_t(v)); }

// The unaligned load and the unaligned store in the overload below mean neither direction relies
// on how an Xmm is aligned.
__m128i X(const Xmm& x) { return _mm_loadu_si128(reinterpret_cast<const __m128i*>(x.b)); }
Xmm X(__m128i v) {
  Xmm r;
  _mm_storeu_si128(reinterpret_cast<__m128i*>(r.b), v);
  return r;
}
// Compares bits, not numbers, so NaN lanes can match and +0 differs from -0 even for the
// floating-point rows.
bool Same(const Xmm& a, const Xmm& b) { return std::memcmp(a.b, b.b, 16) == 0; }

// Random 64-bit values with many lanes at the saturation and sign edges.
std::vector<uint64_t> Values() {
  // The fixed seed gives the same values on each run, so a reported index or operand can be
  // reproduced.
  std::mt19937_64 rng(7);
  std::vector<uint64_t> v = {0, ~0ull, 0x8000800080008000ull, 0x7FFF7FFF7FFF7FFFull,
                             0x8000000080000000ull, 0x7F807F80FF00FF01ull, 0x00FF00FF80807F7Full};
  const uint16_t edges[] = {0, 1, 0x7F, 0x80, 0xFF, 0x100, 0x7FFF, 0x8000, 0x8001, 0xFFFF};
  for (int i = 0; i < 3000; ++i) {
    uint64_t x = rng();
    // Odd entries have their four 16-bit lanes all replaced by picks from edges, while even
    // entries stay fully random. With k = 1 the mask clears bits 16 to 31 and the pick is shifted
    // into that gap.
    if (i % 2) {
      for (int k = 0; k < 4; ++k)
        x = (x & ~(0xFFFFull << 16 * k)) | uint64_t(edges[rng() % 10]) << 16 * k;
    }
    v.push_back(x);
  }
  return v;
}

TEST(LiftedSimd, MmxOperationsMatchTheCpu) {
  // Pairs a helper with the intrinsic of the same instruction. Both take the destination operand
  // first, which matters for rows that are not symmetric, such as the subtractions, packs and
  // unpacks.
  struct Row {
    const char* name;
    uint64_t (*ours)(uint64_t, uint64_t);
    __m64 (*cpu)(__m64, __m64);
  };
  const Row rows[] = {
      {"paddw", mmx::Add<uint16_t>, _mm_add_pi16},
      {"paddd", mmx::Add<uint32_t>, _mm_add_pi32},
      {"paddsw", mmx::AddSat<int16_t>, _mm_adds_pi16},
      {"paddusw", mmx::AddSat<uint16_t>, _mm_adds_pu16},
      {"paddusb", mmx::Paddusb, _mm_adds_pu8},
      {"psubw", mmx::Sub<uint16_t>, _mm_sub_pi16},
      {"psubd", mmx::Sub<uint32_t>, _mm_sub_pi32},
      {"psubsw", mmx::SubSat<int16_t>, _mm_subs_pi16},
      {"psubusb", mmx::SubSat<uint8_t>, _mm_subs_pu8},
      {"psubusw", mmx::SubSat<uint16_t>, _mm_subs_pu16},
      {"pcmpeqb", mmx::CmpEq<uint8_t>, _mm_cmpeq_pi8},
      {"pcmpeqw", mmx::CmpEq<uint16_t>, _mm_cmpeq_pi16},
      {"pcmpgtw", mmx::CmpGt<int16_t>, _mm_cmpgt_pi16},
      {"pmullw", mmx::Pmullw, _mm_mullo_pi16},
      {"pmulhw", mmx::Pmulhw, _mm_mulhi_pi16},
      {"pmaddwd", mmx::Pmaddwd, _mm_madd_pi16},
      {"packuswb", mmx::Packuswb, _mm_packs_pu16},
      {"packsswb", mmx::Packsswb, _mm_packs_pi16},
      {"packssdw", mmx::Packssdw, _mm_packs_pi32},
      {"punpcklbw", mmx::UnpackLow<uint8_t>, _mm_unpacklo_pi8},
      {"punpcklwd", mmx::UnpackLow<uint16_t>, _mm_unpacklo_pi16},
      {"punpckldq", mmx::UnpackLow<uint32_t>, _mm_unpacklo_pi32},
      {"punpckhbw", mmx::UnpackHigh<uint8_t>, _mm_unpackhi_pi8},
      {"punpckhwd", mmx::UnpackHigh<uint16_t>, _mm_unpackhi_pi16},
      {"punpckhdq", mmx::UnpackHigh<uint32_t>, _mm_unpackhi_pi32},
      // The count operand of the shifts is the whole second value.
      {"psllw", mmx::Shl<uint16_t>, _mm_sll_pi16},
      {"pslld", mmx::Shl<uint32_t>, _mm_sll_pi32},
      {"psrlw", mmx::Shr<uint16_t>, _mm_srl_pi16},
      {"psrld", mmx::Shr<uint32_t>, _mm_srl_pi32},
      {"psraw", mmx::Psraw, _mm_sra_pi16},
      {"psrad", mmx::Psrad, _mm_sra_pi32},
      {"psllq", mmx::Sllq, _mm_sll_si64},
      {"psrlq", mmx::Srlq, _mm_srl_si64},
  };
  const std::vector<uint64_t> v = Values();
  // Sits on both sides of the lane widths 16, 32 and 64. The last two have bits set above the low
  // 32: 1 << 32 must clear the lanes, yet a helper that cut the count to 32 bits would shift by 0.
  const uint64_t counts[] = {0, 1, 3, 7, 8, 15, 16, 17, 31, 32, 33, 63, 64, 65, 1ull << 32, ~0ull};
  for (const Row& row : rows) {
    // Recognises the shift rows by name: "psllw" has 's' then 'l', while "psubw" has 's' then 'u'
    // and "paddw" has no 's' there. A new row whose name starts with "ps" but is no shift would
    // wrongly be fed counts.
    const bool shift = row.name[1] == 's' && row.name[2] != 'u';
    int bad = 0;
    // Neighbouring values form the operand pair, hence the i + 1 bound. A row gives up after three
    // mismatches, so one broken helper does not flood the log or hide the rows after it.
    for (size_t i = 0; i + 1 < v.size() && bad < 3; ++i) {
      const uint64_t a = v[i], b = shift ? counts[i % 16] : v[i + 1];
      const uint64_t want = M(row.cpu(M(a), M(b)));
      const uint64_t got = row.ours(a, b);
      if (got != want) {
        ++bad;
        ADD_FAILURE() << row.name << " " << std::hex << a << ", " << b << ": " << got << " want " << want;
      }
    }
  }
  // Two selector bits choose the source of each lane, lowest lane first. 0x00 and 0xFF copy lane 0
  // or lane 3 everywhere, 0x1B reverses the lanes, 0xE4 keeps them in place, and 0x93 moves each
  // up by one with lane 3 wrapping to lane 0.
  for (uint32_t sel : {0x00u, 0x1Bu, 0xE4u, 0x93u, 0xFFu}) {
    for (size_t i = 0; i < 200; ++i) {
      // The selector must be a constant for the instruction form.
      __m64 want;
      switch (sel) {
        case 0x00: want = _mm_shuffle_pi16(M(v[i]), 0x00); break;
        case 0x1B: want = _mm_shuffle_pi16(M(v[i]), 0x1B); break;
        case 0xE4: want = _mm_shuffle_pi16(M(v[i]), 0xE4); break;
        case 0x93: want = _mm_shuffle_pi16(M(v[i]), 0x93); break;
        // Stands for 0xFF alone. A selector added to the loop needs its own case, or it would be
        // compared with the 0xFF shuffle.
        default: want = _mm_shuffle_pi16(M(v[i]), 0xFF); break;
      }
      ASSERT_EQ(mmx::Pshufw(v[i], sel), M(want)) << sel;
    }
  }
  // MMX instructions share the x87 registers and mark them in use; without this, later x87 code on
  // the thread could find its register stack full.
  _mm_empty();
}

TEST(LiftedSimd, MmxRegistersAreTheX87Significands) {
  x87::State s{};
  // With top at 5, ST(3) would be physical register 0, so reading r[3] below shows that the MMX
  // index ignores top.
  s.top = 5;
  s.empty = 0xF0;
  s.r[3] = {0x123456789ABCDEF0ull, 0x4000};
  EXPECT_EQ(mmx::Get(s, 3), 0x123456789ABCDEF0ull);  // physical, whatever the top
  mmx::Enter(s);
  EXPECT_EQ(s.top, 0);
  EXPECT_EQ(s.empty, 0);
  // Writing back the value just read leaves the significand alone but must still turn the sign and
  // exponent word from 0x4000 into 0xFFFF.
  mmx::Set(s, 3, mmx::Get(s, 3));  // movq mm3, mm3
  EXPECT_EQ(s.r[3].se, 0xFFFF);
  EXPECT_EQ(s.r[3].sig, 0x123456789ABCDEF0ull);
  // Enter left top at 0, so it is moved away first; otherwise the check after Emms could not tell
  // a reset from no change.
  s.top = 3;
  mmx::Emms(s);
  EXPECT_EQ(s.empty, 0xFF);
  EXPECT_EQ(s.top, 0);  // as the processor leaves it
}

// x87 registers the fronts left held as doubles, read and written as MMX registers.
TEST(LiftedSimd, MmxRegistersOfHeldX87Registers) {
  x87::State s{};
  x87::Init(s);
  x87::SetControlWord(s, 0x027F);
  // Each load pushes downwards from top 0, to register 7 and then 6, which gives the dvalid bits
  // 0x80 | 0x40 = 0xC0.
  x87::LoadF64(s, 0x3FF8000000000000ull);  // 1.5 into physical 7
  x87::LoadI32(s, -7);                     // into physical 6
  ASSERT_EQ(s.dvalid, 0xC0u) << "the fronts hold both as doubles";
  // With the significands zeroed, Get can return the right answer only by converting the held
  // double. For 1.5, binary 1.1 with its explicit integer bit, that is 0xC000000000000000.
  s.r[6].sig = s.r[7].sig = 0;  // stale once held
  EXPECT_EQ(mmx::Get(s, 7), 0xC000000000000000ull);
  // Set has to end the double's hold on register 6 as well as write it, or the Sync below would
  // put -7 back over the new bits.
  mmx::Set(s, 6, 0x0123456789ABCDEFull);
  x87::Sync(s);
  EXPECT_EQ(s.r[6].sig, 0x0123456789ABCDEFull);
  EXPECT_EQ(s.r[6].se, 0xFFFF);
  EXPECT_EQ(s.r[7].sig, 0xC000000000000000ull);
}

TEST(LiftedSimd, XmmHelpersMatchTheCpu) {
  const std::vector<uint64_t> v = Values();
  // v[i] becomes the low half and v[i + 1] the high half, so one half is random and the other is
  // made of edge lanes, apart from the fixed patterns at the start.
  auto pair = [&](size_t i) { return X(_mm_set_epi64x(int64_t(v[i + 1]), int64_t(v[i]))); };
  struct Row {
    const char* name;
    void (*ours)(Xmm&, const Xmm&);
    __m128i (*cpu)(__m128i, __m128i);
  };
  const Row rows[] = {
      {"and", sse::And, _mm_and_si128},
      {"andnot", sse::AndNot, _mm_andnot_si128},
      {"or", sse::Or, _mm_or_si128},
      {"xor", sse::Xor, _mm_xor_si128},
      {"paddw", sse::Add<uint16_t>, _mm_add_epi16},
      {"paddd", sse::Add<uint32_t>, _mm_add_epi32},
      {"paddq", sse::Add<uint64_t>, _mm_add_epi64},
      {"psubb", sse::Sub<uint8_t>, _mm_sub_epi8},
      {"psubw", sse::Sub<uint16_t>, _mm_sub_epi16},
      {"psubd", sse::Sub<uint32_t>, _mm_sub_epi32},
      {"psubq", sse::Sub<uint64_t>, _mm_sub_epi64},
      {"pcmpeqb", sse::CmpEq<uint8_t>, _mm_cmpeq_epi8},
      {"pcmpeqw", sse::CmpEq<uint16_t>, _mm_cmpeq_epi16},
      {"pcmpeqd", sse::CmpEq<uint32_t>, _mm_cmpeq_epi32},
      {"pmaxsw", sse::MaxS16, _mm_max_epi16},
      {"paddsw", sse::PerHalf<simd::AddSat<int16_t>>, _mm_adds_epi16},
      {"paddusw", sse::PerHalf<simd::AddSat<uint16_t>>, _mm_adds_epu16},
      {"psubsw", sse::PerHalf<simd::SubSat<int16_t>>, _mm_subs_epi16},
      {"psubusb", sse::PerHalf<simd::SubSat<uint8_t>>, _mm_subs_epu8},
      {"pcmpgtw", sse::PerHalf<simd::CmpGt<int16_t>>, _mm_cmpgt_epi16},
      {"pmullw", sse::PerHalf<simd::Pmullw>, _mm_mullo_epi16},
      {"pmulhw", sse::PerHalf<simd::Pmulhw>, _mm_mulhi_epi16},
      {"pmaddwd", sse::PerHalf<simd::Pmaddwd>, _mm_madd_epi16},
      {"packuswb", sse::PackHalves<simd::Packuswb>, _mm_packus_epi16},
      {"packssdw", sse::PackHalves<simd::Packssdw>, _mm_packs_epi32},
      {"unpcklpd", sse::UnpckLPd, _mm_unpacklo_epi64},
      {"unpckhpd", sse::UnpckHPd, _mm_unpackhi_epi64},
      {"movlhps", sse::MovLHPs,
       [](__m128i a, __m128i b) { return _mm_castps_si128(_mm_movelh_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b))); }},
      {"movhlps", sse::MovHLPs,
       [](__m128i a, __m128i b) { return _mm_castps_si128(_mm_movehl_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b))); }},
      {"unpcklps", [](Xmm& d, const Xmm& s) { sse::UnpckPs(d, s, false); },
       [](__m128i a, __m128i b) { return _mm_castps_si128(_mm_unpacklo_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b))); }},
      {"unpckhps", [](Xmm& d, const Xmm& s) { sse::UnpckPs(d, s, true); },
       [](__m128i a, __m128i b) { return _mm_castps_si128(_mm_unpackhi_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b))); }},
      {"punpcklbw", [](Xmm& d, const Xmm& s) { sse::Unpack<uint8_t>(d, s, false); }, _mm_unpacklo_epi8},
      {"punpckhbw", [](Xmm& d, const Xmm& s) { sse::Unpack<uint8_t>(d, s, true); }, _mm_unpackhi_epi8},
      {"punpcklwd", [](Xmm& d, const Xmm& s) { sse::Unpack<uint16_t>(d, s, false); }, _mm_unpacklo_epi16},
      {"punpckhwd", [](Xmm& d, const Xmm& s) { sse::Unpack<uint16_t>(d, s, true); }, _mm_unpackhi_epi16},
      {"punpckldq", [](Xmm& d, const Xmm& s) { sse::Unpack<uint32_t>(d, s, false); }, _mm_unpacklo_epi32},
      {"punpckhdq", [](Xmm& d, const Xmm& s) { sse::Unpack<uint32_t>(d, s, true); }, _mm_unpackhi_epi32},
      {"shufps 0x4E", [](Xmm& d, const Xmm& s) { sse::ShufPs(d, s, 0x4E); },
       [](__m128i a, __m128i b) { return _mm_castps_si128(_mm_shuffle_ps(_mm_castsi128_ps(a), _mm_castsi128_ps(b), 0x4E)); }},
      {"shufpd 2", [](Xmm& d, const Xmm& s) { sse::ShufPd(d, s, 2); },
       [](__m128i a, __m128i b) { return _mm_castpd_si128(_mm_shuffle_pd(_mm_castsi128_pd(a), _mm_castsi128_pd(b), 2)); }},
      {"pshufd 0x1B", [](Xmm& d, const Xmm& s) { sse::ShufD(d, s, 0x1B); },
       [](__m128i, __m128i b) { return _mm_shuffle_epi32(b, 0x1B); }},
      {"pshuflw 0x93", [](Xmm& d, const Xmm& s) { sse::Pshuflw(d, s, 0x93); },
       [](__m128i, __m128i b) { return _mm_shufflelo_epi16(b, 0x93); }},
      {"pshufhw 0x39", [](Xmm& d, const Xmm& s) { sse::Pshufhw(d, s, 0x39); },
       [](__m128i, __m128i b) { return _mm_shufflehi_epi16(b, 0x39); }},
  };
  for (const Row& row : rows) {
    // b reads up to v[i + 3], which sets the bound. The odd step makes the random and edge halves
    // swap places from one round to the next.
    for (size_t i = 0; i + 3 < v.size(); i += 7) {
      const Xmm a = pair(i), b = pair(i + 2);
      Xmm got = a;
      row.ours(got, b);
      ASSERT_TRUE(Same(got, X(row.cpu(X(a), X(b))))) << row.name << " at " << i;
      // The same register as destination and source.
      Xmm self = a;
      row.ours(self, self);
      ASSERT_TRUE(Same(self, X(row.cpu(X(a), X(a))))) << row.name << " on itself at " << i;
    }
  }
  // Counts run up to 255, the largest an immediate byte can hold. At or past the lane width,
  // logical shifts must give zero and arithmetic ones must fill the lane with its sign: 0x8000
  // becomes 0xFFFF, 0x7FFF becomes 0.
  const int counts[] = {0, 1, 5, 15, 16, 17, 31, 32, 40, 63, 64, 200, 255};
  for (size_t i = 0; i + 1 < v.size(); i += 11) {
    const Xmm a = pair(i);
    for (int n : counts) {
      // The packed shifts take their count from the low 64 bits of a register; this puts n there
      // and zeroes the rest.
      const __m128i cnt = _mm_cvtsi32_si128(n);
      Xmm x = a;
      sse::ShiftHalves<simd::Shl<uint16_t>>(x, n);
      ASSERT_TRUE(Same(x, X(_mm_sll_epi16(X(a), cnt)))) << "psllw " << n;
      x = a;
      sse::ShiftHalves<simd::Shr<uint32_t>>(x, n);
      ASSERT_TRUE(Same(x, X(_mm_srl_epi32(X(a), cnt)))) << "psrld " << n;
      x = a;
      sse::ShiftHalves<simd::Psraw>(x, n);
      ASSERT_TRUE(Same(x, X(_mm_sra_epi16(X(a), cnt)))) << "psraw " << n;
      x = a;
      sse::ShrAD(x, n);
      ASSERT_TRUE(Same(x, X(_mm_sra_epi32(X(a), cnt)))) << "psrad " << n;
      x = a;
      sse::ShlQ(x, n);
      ASSERT_TRUE(Same(x, X(_mm_sll_epi64(X(a), cnt)))) << "psllq " << n;
      x = a;
      sse::ShrQ(x, n);
      ASSERT_TRUE(Same(x, X(_mm_srl_epi64(X(a), cnt)))) << "psrlq " << n;
    }
    EXPECT_EQ(sse::MovMskB(a), uint32_t(_mm_movemask_epi8(X(a))));
    EXPECT_EQ(sse::MovMskPd(a), uint32_t(_mm_movemask_pd(_mm_castsi128_pd(X(a)))));
    // Converts the two low dwords. A double holds any 32-bit integer exactly, so rounding plays no
    // part.
    EXPECT_TRUE(Same(sse::Cvtdq2pd(a), X(_mm_castpd_si128(_mm_cvtepi32_pd(X(a))))));
  }
}

TEST(LiftedSimd, LoadsStoresAndLanes) {
  uint8_t mem[64];
  // Bytes 0xA0 to 0xDF are distinct, never zero and never 0xEE, so they cannot be mistaken for a
  // cleared byte or for the fill used below.
  for (int i = 0; i < 64; ++i) mem[i] = uint8_t(0xA0 + i);
  for (int n : {4, 8, 16}) {
    const Xmm x = sse::Ld(mem, 3, n);  // unaligned
    // A load shorter than 16 bytes must clear the rest of the register.
    for (int i = 0; i < 16; ++i) EXPECT_EQ(x.b[i], i < n ? mem[3 + i] : 0) << n;
    uint8_t out[32];
    std::memset(out, 0xEE, sizeof out);
    sse::St(out, 1, x, n);
    // The store starts at out[1], so out[i] holds x.b[i - 1], which is mem[2 + i]. For n = 4 only
    // out[1] to out[4] may change; the 0xEE around them catches a store that is too wide.
    for (int i = 0; i < 32; ++i) EXPECT_EQ(out[i], i >= 1 && i < 1 + n ? mem[2 + i] : 0xEE) << n;
  }
  Xmm x = sse::Ld(mem, 0, 16);
  // Lanes are little-endian: word 7 is bytes 14 and 15, 0xAE and 0xAF, read as 0xAFAE.
  EXPECT_EQ(sse::Lane<uint16_t>(x, 7), 0xAFAEu);
  EXPECT_EQ(sse::Lane<uint64_t>(x, 1), 0xAFAEADACABAAA9A8ull);
  // Dword 2 covers bytes 8 to 11; the checks on dwords 1 and 3 show that its neighbours are
  // untouched.
  sse::SetLane<uint32_t>(x, 2, 0x11223344u);
  EXPECT_EQ(sse::Lane<uint32_t>(x, 1), 0xA7A6A5A4u);
  EXPECT_EQ(sse::Lane<uint32_t>(x, 2), 0x11223344u);
  EXPECT_EQ(sse::Lane<uint32_t>(x, 3), 0xAFAEADACu);
}

}  // namespace
}  // namespace talvo
