// Decimal numbers to doubles, against the C++ library's std::from_chars of
// this host: the same double, bit for bit, on the cases where rounding is
// hardest and on random numbers of many digits; out-of-range values as
// infinity or zero; anything but a whole decimal refused.
#include <gtest/gtest.h>

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>

#include "hlsl/decimal.h"

namespace talvo::hlsl {
namespace {

uint64_t Bits(double d) {
  uint64_t b;
  std::memcpy(&b, &d, 8);
  return b;
}

// The host library's reading; out-of-range inputs as infinity or zero.
double Reference(const std::string& s) {
  double v = 0;
  const auto r = std::from_chars(s.data(), s.data() + s.size(), v, std::chars_format::general);
  EXPECT_EQ(r.ptr, s.data() + s.size()) << s;
  if (r.ec == std::errc::result_out_of_range) {
    const bool neg = s[0] == '-';
    const size_t e = s.find_first_of("eE");
    const bool tiny = e != std::string::npos && s[e + 1] == '-';
    return tiny ? (neg ? -0.0 : 0.0) : (neg ? -HUGE_VAL : HUGE_VAL);
  }
  EXPECT_EQ(r.ec, std::errc()) << s;
  return v;
}

void ExpectSame(const std::string& s) {
  double got = 12345;
  ASSERT_TRUE(ParseDecimal(s, &got)) << s;
  const double want = Reference(s);
  EXPECT_EQ(Bits(got), Bits(want)) << s << ": " << got << " (" << std::hexfloat << got << "), the library gives "
                                   << want << std::defaultfloat;
}

TEST(HlslDecimal, HardCasesRoundAsTheLibraryDoes) {
  const char* cases[] = {
      "0", "0.0", "-0", "1", "1.", ".5", "0.1", "0.3", "3.14159", "1e23", "8.5e-5", "123456789012345678901234567890",
      // 2^53 + 1 and its neighbours: ties to even, and the digit past the
      // tie that breaks it.
      "9007199254740993", "9007199254740995", "9007199254740993.0000000000000000000000001",
      "9007199254740992.9999999999999999999999999",
      // The largest double, the tie above it (infinity) and just below.
      "1.7976931348623157e308", "1.7976931348623158e308", "1.797693134862315708145274237317043567980e308",
      "1.797693134862315807937289714053034150799e308", "1.797693134862315807937289714053034150798e308",
      // The smallest normal, the largest subnormal between them.
      "2.2250738585072014e-308", "2.2250738585072011e-308", "2.2250738585072012e-308", "2.225073858507201136057409796709131975934e-308",
      // The smallest subnormal and the tie below it (to zero, and above it).
      "4.9406564584124654e-324", "2.4703282292062327e-324", "2.4703282292062328e-324", "5e-324", "3e-324",
      // Long inputs: many digits and many zeros before and after.
      "0.000000000000000000000000000000000000000000000000000000000000000000000000000000001234567890123456789",
      "1234567890123456789012345678901234567890123456789012345678901234567890e-50",
      "00000000000000000000000012.50000000000000000000000000000000000000000000000000000",
      "7.038531e-26", "1.00000000000000011102230246251565404236316680908203125",
      "1.00000000000000011102230246251565404236316680908203124", "1.00000000000000011102230246251565404236316680908203126",
      "4.35679e+16", "1E10", "1e+0", "-2.5E-3", "6.02214076e23", "1.602176634e-19",
      // Far out of range both ways.
      "1e400", "-1e400", "1e-400", "-1e-400", "1e99999999999999999999", "1e-99999999999999999999",
  };
  for (const char* s : cases) ExpectSame(s);
}

TEST(HlslDecimal, RandomNumbersOfManyDigitsRoundAsTheLibraryDoes) {
  std::mt19937_64 rng(75);
  for (int i = 0; i < 20000; ++i) {
    std::string s;
    const int digits = 1 + int(rng() % 25);
    for (int d = 0; d < digits; ++d) s += char('0' + rng() % 10);
    if (rng() % 2) s.insert(rng() % (s.size() + 1), ".");
    s += "e" + std::to_string(int(rng() % 660) - 340);
    ExpectSame(s);
  }
  // The exact decimal forms of random doubles and of the points halfway
  // between neighbours: every digit counts.
  for (int i = 0; i < 2000; ++i) {
    const double d = std::ldexp(double(rng() >> 11), int(rng() % 2100) - 1127);
    if (!std::isfinite(std::nextafter(d, HUGE_VAL))) continue;
    char buf[1200];
    std::snprintf(buf, sizeof buf, "%.1100e", d);
    ExpectSame(buf);
    // Exact in long double (64 or 113 bits of mantissa).
    const long double mid = (static_cast<long double>(d) + std::nextafter(d, HUGE_VAL)) / 2;
    std::snprintf(buf, sizeof buf, "%.1100Le", mid);
    ExpectSame(buf);
  }
}

// Out of range by its digits, whatever the sign of the exponent: 400 digits
// with e-5 is 10^395, infinity; 400 places of zeros with e5 is 10^-396, zero.
TEST(HlslDecimal, TheDigitsNotTheExponentsSignSayWhichWayItIsOutOfRange) {
  const std::string big = "1" + std::string(400, '0'), tiny = "0." + std::string(400, '0') + "1";
  const struct {
    std::string text;
    double want;
  } cases[] = {{big + "e-5", HUGE_VAL}, {"-" + big + "e-5", -HUGE_VAL}, {tiny + "e5", 0.0}, {"-" + tiny + "e5", -0.0},
               {big + "e-400", 1.0}, {tiny + "e401", 1.0}};
  for (const auto& c : cases) {
    double got = 7;
    ASSERT_TRUE(ParseDecimal(c.text, &got)) << c.text;
    EXPECT_EQ(Bits(got), Bits(c.want)) << c.text << ": " << got;
  }
}

TEST(HlslDecimal, RefusesAnythingButAWholeDecimal) {
  const char* bad[] = {"", "-", ".", "e5", ".e5", "1e", "1e+", "1.5f", "0x1p3", "inf", "nan", "+1", "1..2", "1e5.", " 1", "1 "};
  for (const char* s : bad) {
    double v = 7;
    EXPECT_FALSE(ParseDecimal(s, &v)) << '"' << s << '"';
    EXPECT_EQ(v, 7) << s;
  }
}

}  // namespace
}  // namespace talvo::hlsl
