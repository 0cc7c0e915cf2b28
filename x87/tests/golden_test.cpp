// The x87 and SSE libraries against the golden tables that the x86-64 build
// writes from its own x87 and SSE units (golden.h): on every build, and
// above all on arm64, whose fused multiply-add fast paths and double-path
// error terms exist nowhere else. TALVO_GOLDEN names the table file.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include "x87/run.h"
#include "x87/sse.h"
#include "x87/tests/golden.h"
#include "x87/internal.h"
#include "x87/tests/util.h"
#include "x87/x87.h"

namespace talvo {
namespace {

using x87::F80;
using x87::test::Hex;

// The position found is the operation's number from here on: CheckX87 and CheckSse cast it to
// their Op types or switch on it, so the order of the name tables matters. An unknown name gives
// -1, which the test rejects before using it.
int IndexOf(const char* const* names, size_t n, const std::string& s) {
  for (size_t i = 0; i < n; ++i)
    if (s == names[i]) return int(i);
  return -1;
}

// Parsing stops at the first character that is not a hex digit, and an empty string gives 0.
uint64_t H(const std::string& s) { return std::strtoull(s.c_str(), nullptr, 16); }

// The first two digits go to b[15] and the last two to b[0], the order in which the generator
// prints them.
Xmm XmmOf(const std::string& hex) {
  Xmm x{};
  for (int i = 0; i < 16; ++i) x.b[15 - i] = uint8_t(std::strtoul(hex.substr(size_t(2 * i), 2).c_str(), nullptr, 16));
  return x;
}

// Each snprintf writes two digits and a terminator that the next pair overwrites; the last lands
// in s[32], hence 33 bytes.
std::string HexOf(const Xmm& x) {
  char s[33];
  for (int i = 0; i < 16; ++i) std::snprintf(s + 2 * i, 3, "%02X", x.b[15 - i]);
  return s;
}

struct Counts {
  int x87 = 0, sse = 0, failures = 0;
};

// The library's State and run paths for one x87 case: the result and the
// compared status bits, or a description of the first difference.
std::string CheckX87(int op, uint16_t cw, F80 a, F80 b, F80 want, uint16_t want_sw) {
  using namespace x87;
  // Only the library's word is masked, since the generator masked want_sw before writing the row.
  const uint16_t kCmp = golden::kSwCompared;
  auto differs = [&](const char* path, F80 v, uint16_t sw) -> std::string {
    if (v.sig == want.sig && v.se == want.se && (sw & kCmp) == want_sw) return "";
    std::ostringstream o;
    o << path << ": " << Hex(v) << " sw " << std::hex << (sw & kCmp) << ", host " << Hex(want) << " sw "
      << want_sw;
    return o.str();
  };
  // A run result keeps its flags and the rounded-up mark apart; putting the mark in C1's place
  // lets differs compare it like a status word.
  auto from_run = [](const run::Result& r) {
    return std::pair<F80, uint16_t>{F80{r.sig, r.se}, uint16_t(r.flags | (r.up ? kC1 : 0))};
  };
  // The table holds 32-bit stores zero-extended, so the upper half is cleared unless the store is
  // 64 bits wide.
  auto from_store = [](const run::StoreResult& r, bool wide) {
    return std::pair<F80, uint16_t>{F80{wide ? r.bits : (r.bits & 0xFFFFFFFFull), 0},
                                    uint16_t(r.flags | (r.up ? kC1 : 0))};
  };
  // Operations 0 to 5 take two operands. The State path is checked first, and the run path only if
  // that agrees.
  if (op < 6) {
    const Op o = Op(op);
    State s = test::StateWith(cw, a, &b);
    ArithSt0Sti(s, o, 1);
    std::string d = differs("state", St(s, 0), s.sw);
    if (!d.empty()) return d;
    const auto [v, sw] = from_run(run::Arith(cw, o, test::ToV(a), test::ToV(b)));
    return differs("run", v, sw);
  }
  // The remaining operations use only a; their rows carry zeros for b.
  State s = test::StateWith(cw, a);
  switch (op) {
    case 6: {
      Sqrt(s);
      std::string d = differs("state", St(s, 0), s.sw);
      if (!d.empty()) return d;
      const auto [v, sw] = from_run(run::Sqrt(cw, test::ToV(a)));
      return differs("run", v, sw);
    }
    case 7: {
      const uint32_t bits = StoreF32(s);
      std::string d = differs("state", F80{bits, 0}, s.sw);
      if (!d.empty()) return d;
      const auto [v, sw] = from_store(run::StoreF32(cw, test::ToV(a)), false);
      return differs("run", v, sw);
    }
    case 8: {
      const uint64_t bits = StoreF64(s);
      std::string d = differs("state", F80{bits, 0}, s.sw);
      if (!d.empty()) return d;
      const auto [v, sw] = from_store(run::StoreF64(cw, test::ToV(a)), true);
      return differs("run", v, sw);
    }
    default: {
      const int32_t i = StoreI32(s);
      // Going through uint32_t prevents sign extension: -1 must become 00000000FFFFFFFF, as in the
      // table.
      std::string d = differs("state", F80{uint64_t(uint32_t(i)), 0}, s.sw);
      if (!d.empty()) return d;
      const auto [v, sw] = from_store(run::StoreI32(cw, test::ToV(a)), false);
      return differs("run", v, sw);
    }
  }
}

std::string CheckSse(int op, bool dbl, int lanes, uint32_t mxcsr, const Xmm& dst, const Xmm& src,
                     const Xmm& want, uint32_t want_mxcsr) {
  Ctx c{};
  c.mxcsr = mxcsr;
  // Starting from dst and comparing all 16 bytes also checks the lanes that a scalar form does not
  // compute.
  Xmm d = dst;
  // Index 4 is sqrt, which has its own entry point; 0 to 3 convert directly to sse::Op.
  if (op == 4)
    sse::Sqrt(c, dbl, lanes, d, src, 0);
  else
    sse::Arith(c, sse::Op(op), dbl, lanes, d, src, 0);
  if (std::memcmp(d.b, want.b, 16) == 0 && c.mxcsr == want_mxcsr) return "";
  std::ostringstream o;
  o << HexOf(d) << " mxcsr " << std::hex << c.mxcsr << ", host " << HexOf(want) << " mxcsr " << want_mxcsr;
  return o.str();
}

TEST(Golden, LibrariesGiveTheHostUnitsResultsAndFlags) {
  const char* path = std::getenv("TALVO_GOLDEN");
  ASSERT_NE(path, nullptr) << "TALVO_GOLDEN names the golden table";
  std::ifstream in(path);
  ASSERT_TRUE(in) << path;
  Counts n;
  std::string line;
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string kind, op;
    f >> kind >> op;
    std::string d;
    if (kind == "x87") {
      std::string cw, ase, asig, bse, bsig, rse, rsig, sw;
      f >> cw >> ase >> asig >> bse >> bsig >> rse >> rsig >> sw;
      const int o = IndexOf(golden::kX87Ops, std::size(golden::kX87Ops), op);
      ASSERT_GE(o, 0) << line;
      ++n.x87;
      d = CheckX87(o, uint16_t(H(cw)), F80{H(asig), uint16_t(H(ase))}, F80{H(bsig), uint16_t(H(bse))},
                   F80{H(rsig), uint16_t(H(rse))}, uint16_t(H(sw)));
    } else if (kind == "sse") {
      int dbl = 0, lanes = 0;
      std::string mx, dst, src, res, mx_after;
      f >> dbl >> lanes >> mx >> dst >> src >> res >> mx_after;
      const int o = IndexOf(golden::kSseOps, std::size(golden::kSseOps), op);
      ASSERT_GE(o, 0) << line;
      ++n.sse;
      d = CheckSse(o, dbl != 0, lanes, uint32_t(H(mx)), XmmOf(dst), XmmOf(src), XmmOf(res), uint32_t(H(mx_after)));
    } else {
      FAIL() << "unknown row: " << line;
    }
    // Every failing row is counted but only the first 12 are printed; the check after the loop
    // reports the total.
    if (!d.empty() && ++n.failures <= 12) ADD_FAILURE() << line << "\n  " << d;
  }
  EXPECT_EQ(n.failures, 0);
  // A truncated table checks nothing.
  EXPECT_GE(n.x87, 20000);
  // The generator writes 20000 SSE rows, so even one missing fails here. It writes 24000 + 4 *
  // 4000 = 40000 x87 rows, twice the minimum above.
  EXPECT_GE(n.sse, 20000);
}

}  // namespace
}  // namespace talvo
