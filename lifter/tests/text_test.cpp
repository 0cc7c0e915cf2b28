/*
 * Checks the strict number parsers and the line and tab splitters against literal inputs: a parser
 * must take the whole string or refuse it, and a splitter must keep empty pieces so that columns
 * hold their positions.
 */
#include "lifter/text.h"

#include <gtest/gtest.h>

namespace lifter {
namespace {

TEST(LifterTextTest, HexNumbersAcceptOnlyWholeHexValuesOf32Bits) {
  struct Case {
    const char* text;
    bool ok;
    uint32_t value;
  } cases[] = {
      {"401000", true, 0x401000},     {"0x401000", true, 0x401000}, {"0X7fFfFfFf", true, 0x7FFFFFFF},
      {"  1a ", true, 0x1A},          {"FFFFFFFF", true, 0xFFFFFFFF}, {"0000000000401000", true, 0x401000},
      {"100000000", false, 0},        {"", false, 0},                {"0x", false, 0},
      {"4O0000", false, 0},           {"401000\r", false, 0},        {"-1", false, 0},
      {"0x40 1000", false, 0},
  };
  for (const Case& c : cases) {
    // The preset value shows that an accepted parse really wrote v; after a refusal v is not
    // looked at.
    uint32_t v = 0xDEAD;
    EXPECT_EQ(ParseHex32(c.text, v), c.ok) << '"' << c.text << '"';
    if (c.ok) EXPECT_EQ(v, c.value) << c.text;
  }
  uint64_t v64;
  EXPECT_TRUE(ParseHex64("0x123456789ABCDEF0", v64));
  EXPECT_EQ(v64, 0x123456789ABCDEF0ull);
  EXPECT_FALSE(ParseHex64("1" "0000000000000000", v64));  // 65 bits
  EXPECT_TRUE(ParseDec64("18446744073709551615", v64));
  EXPECT_EQ(v64, UINT64_MAX);
  // One above UINT64_MAX, which must be refused and not wrap to 0.
  EXPECT_FALSE(ParseDec64("18446744073709551616", v64));
  EXPECT_FALSE(ParseDec64("12a", v64));
}

TEST(LifterTextTest, LinesEndAtNewlineWithOptionalCarriageReturn) {
  auto lines = SplitLines("h\r\na\tb\n\n\tlast\r");
  ASSERT_EQ(lines.size(), 4u);
  EXPECT_EQ(lines[0], "h");
  EXPECT_EQ(lines[1], "a\tb");
  EXPECT_EQ(lines[2], "");
  EXPECT_EQ(lines[3], "\tlast");
  // A final newline closes the last line without opening an empty one.
  EXPECT_EQ(SplitLines("x\n").size(), 1u);

  auto fields = SplitTabs("a\t\tb\t");
  ASSERT_EQ(fields.size(), 4u);
  EXPECT_EQ(fields[0], "a");
  EXPECT_EQ(fields[1], "");
  EXPECT_EQ(fields[2], "b");
  // Three tabs make four fields, even with nothing after the last.
  EXPECT_EQ(fields[3], "");
  EXPECT_EQ(SplitTabs("").size(), 1u);
}

}  // namespace
}  // namespace lifter
