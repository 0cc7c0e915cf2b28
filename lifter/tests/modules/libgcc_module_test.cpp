// Debian's i686 libgcc DLL, lifted at build time into a game module: its
// 64-bit arithmetic helpers, real compiler output, run through the lifted
// code must agree with the host's own arithmetic, and leave the stack and
// the callee-saved registers as the calling convention demands.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <random>

#include "lifter/tests/modules/guest_call.h"

namespace lifter {
namespace {

using test::GuestModule;

struct Case {
  const char* name;
  int args;  // 64-bit arguments; a second one may be a shift count (32 bits)
  bool count;
  // Host result for (a, b); false when the inputs are outside the function's
  // domain.
  std::function<bool(uint64_t a, uint64_t b, uint64_t& r)> host;
  bool wide;  // result in edx:eax (else eax)
};

uint64_t Sample(std::mt19937_64& rng) {
  // Mostly full-width values, with small and edge values among them.
  switch (rng() % 6) {
    case 0: return rng() & 0xFF;
    case 1: return uint64_t(int64_t(int32_t(rng())));
    case 2: return uint64_t(1) << (rng() % 64);
    case 3: return ~uint64_t(0) - (rng() & 3);
    default: return rng();
  }
}

TEST(LiftedLibgccTest, ArithmeticHelpersAgreeWithTheHost) {
  GuestModule m(TALVO_LIBGCC_DLL);
  const Case cases[] = {
      {"__udivdi3", 2, false, [](uint64_t a, uint64_t b, uint64_t& r) { return b && (r = a / b, true); }, true},
      {"__umoddi3", 2, false, [](uint64_t a, uint64_t b, uint64_t& r) { return b && (r = a % b, true); }, true},
      {"__divdi3", 2, false,
       [](uint64_t a, uint64_t b, uint64_t& r) {
         if (!b || (int64_t(a) == INT64_MIN && int64_t(b) == -1)) return false;
         r = uint64_t(int64_t(a) / int64_t(b));
         return true;
       }, true},
      {"__moddi3", 2, false,
       [](uint64_t a, uint64_t b, uint64_t& r) {
         if (!b || (int64_t(a) == INT64_MIN && int64_t(b) == -1)) return false;
         r = uint64_t(int64_t(a) % int64_t(b));
         return true;
       }, true},
      {"__ashldi3", 2, true, [](uint64_t a, uint64_t n, uint64_t& r) { return r = a << (n & 63), true; }, true},
      {"__lshrdi3", 2, true, [](uint64_t a, uint64_t n, uint64_t& r) { return r = a >> (n & 63), true; }, true},
      {"__ashrdi3", 2, true,
       [](uint64_t a, uint64_t n, uint64_t& r) { return r = uint64_t(int64_t(a) >> (n & 63)), true; }, true},
      {"__popcountdi2", 1, false, [](uint64_t a, uint64_t, uint64_t& r) { return r = __builtin_popcountll(a), true; }, false},
      {"__paritydi2", 1, false, [](uint64_t a, uint64_t, uint64_t& r) { return r = __builtin_parityll(a), true; }, false},
      {"__clzdi2", 1, false, [](uint64_t a, uint64_t, uint64_t& r) { return a && (r = __builtin_clzll(a), true); }, false},
      {"__bswapdi2", 1, false, [](uint64_t a, uint64_t, uint64_t& r) { return r = __builtin_bswap64(a), true; }, true},
  };
  std::mt19937_64 rng(20261214);
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    const uint32_t entry = m.Export(k.name);
    ASSERT_NE(entry, 0u);
    int mismatches = 0;
    for (int i = 0; i < 400 && mismatches < 5; ++i) {
      const uint64_t a = Sample(rng);
      const uint64_t b = k.count ? rng() % 64 : Sample(rng);
      uint64_t want;
      if (!k.host(a, b, want)) continue;
      std::vector<uint32_t> args{uint32_t(a), uint32_t(a >> 32)};
      if (k.args == 2) {
        args.push_back(uint32_t(b));
        if (!k.count) args.push_back(uint32_t(b >> 32));
      }
      const talvo::Ctx c = m.Call(entry, args);
      const uint64_t got = k.wide ? (uint64_t(c.edx) << 32 | c.eax) : c.eax;
      if (!k.wide) want &= 0xFFFFFFFFu;
      if (got != want) {
        ++mismatches;
        ADD_FAILURE() << std::hex << k.name << "(0x" << a << ", 0x" << b << ") = 0x" << got
                      << ", host 0x" << want;
      }
      m.ExpectCdeclReturn(c);
    }
  }
}

}  // namespace
}  // namespace lifter
