// Code page 1252, character classes, case mapping and the fixed locale.
// Oracles: Python's codecs (cp1252) and iconv for the code page, Python's
// unicodedata for the letter classes.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <memory>
#include <sstream>
#include <unistd.h>
#include <string>

#include "runtime/kernel32/tests/win32_rig.h"

namespace talvo {
namespace {

// Checks code page 1252 conversion, character classes, case mapping and locale answers on two
// levels. The plain tests call the win32 functions directly and compare them with what Python or
// iconv prints, plus short tables of edge cases. The fixture tests call the emulated functions by
// name through K32, passing guest addresses from Str, WStr and Alloc and reading the results back
// from guest memory. Where an error code is checked, the last error is set to a known value just
// before the call, so a leftover from an earlier one cannot satisfy the check.
class Win32Nls : public test::Win32Rig {};

// Every byte's code point from Python's cp1252 codec; the five bytes the
// codec leaves undefined map to the same value (their C1 control).
TEST(Win32CodePage, AllBytesBothWaysAgreeWithPythonCodecs) {
  const std::string table = test::PythonOutput(
      "import codecs\n"
      "for b in range(256):\n"
      "  try: print(ord(bytes([b]).decode('cp1252')))\n"
      "  except UnicodeDecodeError: print(b)\n");
  std::istringstream in(table);
  // Extraction stops at the first thing that is not a number, so empty or cut-off Python output
  // just ends the loop early; the count of 256 afterwards is what catches it.
  int seen = 0;
  for (unsigned cp, b = 0; in >> cp; ++b, ++seen) {
    EXPECT_EQ(win32::Cp1252ToUnicode(uint8_t(b)), cp) << b;
    bool ok = false;
    // The way back must give the same byte: 0x80 widens to U+20AC and returns to 0x80, while the
    // undefined 0x81 goes through U+0081.
    EXPECT_EQ(win32::UnicodeToCp1252(uint16_t(cp), &ok), b) << cp;
    EXPECT_TRUE(ok) << cp;
  }
  ASSERT_EQ(seen, 256);
  // A C1 code point converts only where its own byte is undefined. U+0081 gives 0x81, but U+0080
  // and U+009F fail because bytes 0x80 and 0x9F already belong to U+20AC and U+0178.
  struct Case {
    uint16_t unit;
    uint8_t byte;
    bool ok;
  } cases[] = {{0x20AC, 0x80, true}, {0x0080, '?', false}, {0x0081, 0x81, true}, {0x4E00, '?', false},
               {0x009F, '?', false}, {0x0178, 0x9F, true}, {0x00FF, 0xFF, true}};
  for (const Case& k : cases) {
    // Starts as the opposite of the expected flag, so a conversion that never writes it fails the
    // check.
    bool ok = !k.ok;
    EXPECT_EQ(win32::UnicodeToCp1252(k.unit, &ok), k.byte) << k.unit;
    EXPECT_EQ(ok, k.ok) << k.unit;
  }
}

// iconv's CP1252 as a second opinion on the defined bytes: the UTF-16LE of
// 0x80..0xFF (iconv refuses the undefined five, so they are left out).
TEST(Win32CodePage, WidenAgreesWithIconv) {
  std::string bytes;
  for (int b = 0x20; b < 0x100; ++b)
    if (b != 0x81 && b != 0x8D && b != 0x8F && b != 0x90 && b != 0x9D) bytes += char(b);
  // mkstemp writes the final name over the X's, so this must be a writable array and not a pointer
  // to a literal.
  char path[] = "/tmp/w32cp_XXXXXX";
  const int fd = mkstemp(path);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(write(fd, bytes.data(), bytes.size()), ssize_t(bytes.size()));
  close(fd);
  const std::string utf16 = test::CommandOutput(std::string("iconv -f CP1252 -t UTF-16LE ") + path);
  unlink(path);
  // 224 bytes from 0x20 up, less the five left out, make 219, so iconv must print 438. A failed
  // command stops here, before the loop indexes its output.
  ASSERT_EQ(utf16.size(), 2 * bytes.size());
  const std::u16string wide = win32::Widen(bytes);
  for (size_t i = 0; i < bytes.size(); ++i) {
    // Low byte first: AC 20 becomes 0x20AC. Without the uint8_t casts a signed char such as 0xAC
    // would sign-extend and set the high bits.
    const uint16_t want = uint16_t(uint8_t(utf16[2 * i]) | uint8_t(utf16[2 * i + 1]) << 8);
    EXPECT_EQ(uint16_t(wide[i]), want) << std::hex << int(uint8_t(bytes[i]));
  }
  EXPECT_EQ(win32::Narrow(wide), bytes);
  // The explicit length of 4 keeps the embedded NUL and the b after it, showing that conversion
  // goes by length and does not stop at a NUL.
  EXPECT_EQ(win32::Narrow(std::u16string(u"a\u4E00\0b", 4)), std::string("a?\0b", 4));
}

// Upper- and lower-case letters agree with unicodedata (Lu, Ll) over
// U+0000..U+017F, apart from the listed intended differences: only the
// letters that code page 1252 can hold are classed as letters.
TEST(Win32CodePage, LetterClassesAgreeWithUnicodedataWhereCp1252HasTheLetter) {
  const std::string cats = test::PythonOutput(
      "import unicodedata\n"
      "print(''.join({'Lu':'U','Ll':'L'}.get(unicodedata.category(chr(u)),'-') for u in range(0x180)))\n");
  // A lower bound, since print adds a newline after the 0x180 category letters.
  ASSERT_GE(cats.size(), 0x180u);
  bool ok;
  for (uint16_t u = 0; u < 0x180; ++u) {
    // The comma operator runs the conversion first, so ok is fresh when it is read. U+0152 passes
    // and must be upper case; U+0100 does not and must be no letter, though Unicode calls it Lu.
    // C1 controls are kept out even where they convert.
    const bool in_cp = u < 0x80 || (u >= 0xA0 && u < 0x100) ||
                       (win32::UnicodeToCp1252(u, &ok), ok && !(u >= 0x80 && u < 0xA0));
    const uint16_t t = win32::CharType1(u);
    char want = in_cp ? cats[u] : '-';
    if (u == 0xAA || u == 0xBA || u == 0xB5) want = '-';  // ª º µ: not letters here
    const char got = (t & 0x101) == 0x101 ? 'U' : (t & 0x102) == 0x102 ? 'L' : '-';
    EXPECT_EQ(got, want) << std::hex << u;
  }
  // The values are sums of CT_CTYPE1 bits: 'A' is alphabetic 0x100, hex digit 0x80 and upper 0x01,
  // and a tab is blank 0x40, control 0x20 and space 0x08. U+0192 is listed here because it lies
  // past the end of the loop.
  struct Case {
    uint16_t unit, type;
  } cases[] = {{'A', 0x181}, {'e', 0x182}, {'7', 0x084}, {' ', 0x048}, {'\t', 0x068}, {'\n', 0x028},
               {0, 0x020},   {'!', 0x010}, {0xD7, 0x010}, {0xA0, 0x048}, {0x7F, 0x020}, {0x4E00, 0x010},
               {0x192, 0x102}};
  for (const Case& k : cases) EXPECT_EQ(win32::CharType1(k.unit), k.type) << std::hex << k.unit;
}

TEST_F(Win32Nls, MultiByteAndWideConversionsCountAndFail) {
  const uint32_t src = Str("a\x80"), dst = Alloc(16);
  // A count of -1 includes the NUL, giving 3 units. Capacity 0 only asks for the size, even with a
  // destination given.
  EXPECT_EQ(K32("MultiByteToWideChar", {1252, 0, src, uint32_t(-1), dst, 0}), 3u);
  SetLastErrorValue(0);
  EXPECT_EQ(K32("MultiByteToWideChar", {1252, 0, src, uint32_t(-1), dst, 2}), 0u);
  EXPECT_EQ(LastError(), 122u);
  EXPECT_EQ(K32("MultiByteToWideChar", {1252, 0, src, uint32_t(-1), dst, 3}), 3u);
  EXPECT_EQ(GWStr(dst), u"a\u20AC");
  EXPECT_EQ(Rd16(dst + 4), 0u);

  const uint32_t wsrc = WStr(u"x\u4E00"), used = Alloc(4), out = Alloc(8);
  // A nonzero start shows that the size query clears the flag. It stays 0 there although U+4E00
  // cannot be converted; only the real conversion below sets it to 1.
  Wr32(used, 7);
  EXPECT_EQ(K32("WideCharToMultiByte", {0, 0, wsrc, uint32_t(-1), out, 0, 0, used}), 3u);
  EXPECT_EQ(Rd32(used), 0u);
  EXPECT_EQ(Rd8(out), 0);  // capacity 0 writes nothing
  SetLastErrorValue(0);
  EXPECT_EQ(K32("WideCharToMultiByte", {0, 0, wsrc, 3, out, 2, 0, used}), 0u);
  EXPECT_EQ(LastError(), 122u);
  EXPECT_EQ(K32("WideCharToMultiByte", {0, 0, wsrc, uint32_t(-1), out, 8, 0, used}), 3u);
  EXPECT_EQ(GStr(out), "x?");
  EXPECT_EQ(Rd32(used), 1u);
  EXPECT_EQ(K32("WideCharToMultiByte", {0, 0, wsrc, 1, out, 8, 0, 0}), 1u);  // no flag pointer
}

TEST_F(Win32Nls, CodePagesAndCpInfo) {
  EXPECT_EQ(K32("GetACP", {}), 1252u);
  EXPECT_EQ(K32("GetOEMCP", {}), 437u);
  // UTF-8 is converted, and Windows always has it.
  for (uint32_t cp : {0u, 437u, 1252u, 65001u}) EXPECT_EQ(K32("IsValidCodePage", {cp}), 1u) << cp;
  for (uint32_t cp : {850u, 1251u}) EXPECT_EQ(K32("IsValidCodePage", {cp}), 0u) << cp;
  const uint32_t info = Alloc(24);
  // MaxCharSize: 1 for the single-byte pages, 4 for UTF-8 (CPINFO, Windows docs).
  for (uint32_t cp : {1252u, 65001u}) {
    std::memset(GPtr(info), 0xEE, 24);
    EXPECT_EQ(K32("GetCPInfo", {cp, info}), 1u);
    // Twenty bytes cover the 18 bytes of fields and two of padding, so the padding must be zeroed
    // too. The 0xEE bytes after them must survive.
    const uint8_t want[20] = {cp == 65001 ? uint8_t(4) : uint8_t(1), 0, 0, 0, '?', 0};
    EXPECT_EQ(std::memcmp(GPtr(info), want, 20), 0) << cp;
    EXPECT_EQ(Rd32(info + 20), 0xEEEEEEEEu);
  }
  // 0x81 is a lead byte in code page 932, yet the answer is 0 even when that page is named.
  EXPECT_EQ(K32("IsDBCSLeadByte", {0x81}), 0u);
  EXPECT_EQ(K32("IsDBCSLeadByteEx", {932, 0x81}), 0u);
}

TEST_F(Win32Nls, StringTypesAndCaseMapping) {
  const uint32_t out = Alloc(16);
  EXPECT_EQ(K32("GetStringTypeW", {1, WStr(u"A1 "), 3, out}), 1u);
  EXPECT_EQ(Rd16(out), 0x181u);
  EXPECT_EQ(Rd16(out + 2), 0x084u);
  EXPECT_EQ(Rd16(out + 4), 0x048u);
  EXPECT_EQ(K32("GetStringTypeW", {2, WStr(u"A"), 1, out}), 0u);
  // A count of -1 classes the NUL too; the A form widens first (0x8A is Š).
  Wr16(out + 4, 0xFFFF);
  EXPECT_EQ(K32("GetStringTypeA", {0x0409, 1, Str("\x8A"), uint32_t(-1), out}), 1u);
  EXPECT_EQ(Rd16(out), 0x101u);
  EXPECT_EQ(Rd16(out + 2), 0x020u);
  EXPECT_EQ(Rd16(out + 4), 0xFFFFu);

  // 0x200 maps to upper case and 0x100 to lower. 0xFF becomes 0x9F because its capital, U+0178,
  // sits there in this code page. 0xDF and 0x83 have no capital in the page and stay, as does the
  // division sign 0xF7.
  struct Case {
    uint32_t flags;
    std::string in, want;
  } cases[] = {
      {0x200, "\x9C\xFF", "\x8C\x9F"}, {0x100, "\x9F\x8C", "\xFF\x9C"}, {0x200, "a\xDF\x83\xF7z", "A\xDF\x83\xF7Z"},
      {0x100, "A\xD7\xC0", "a\xD7\xE0"}, {0x400, "aB", "aB"},
  };
  for (const Case& k : cases) {
    const uint32_t n = uint32_t(k.in.size());
    EXPECT_EQ(K32("LCMapStringA", {0x0409, k.flags, Str(k.in), n, out, 16}), n);
    // The count excluded the NUL, so no terminator is expected and exactly n bytes are compared.
    EXPECT_EQ(std::string(reinterpret_cast<const char*>(GPtr(out)), n), k.want) << k.in;
  }
  EXPECT_EQ(K32("LCMapStringW", {0x0409, 0x200, WStr(u"\u00FF\u0153x"), uint32_t(-1), out, 0}), 4u);
  // A nonzero start shows that the failing call neither sets nor clears the last error.
  SetLastErrorValue(5);
  EXPECT_EQ(K32("LCMapStringW", {0x0409, 0x200, WStr(u"\u00FF\u0153x"), uint32_t(-1), out, 3}), 0u);
  EXPECT_EQ(LastError(), 5u);  // no last error
  EXPECT_EQ(K32("LCMapStringW", {0x0409, 0x200, WStr(u"\u00FF\u0153x"), uint32_t(-1), out, 4}), 4u);
  EXPECT_EQ(GWStr(out), u"\u0178\u0152X");
}

TEST_F(Win32Nls, LocaleInformationAndNames) {
  EXPECT_EQ(K32("GetUserDefaultLCID", {}), 0x0409u);
  EXPECT_EQ(K32("GetUserDefaultLangID", {}), 0x0409u);
  EXPECT_EQ(K32("GetSystemDefaultLangID", {}), 0x0409u);
  EXPECT_EQ(K32("IsValidLocale", {0x0409, 2}), 1u);
  EXPECT_EQ(K32("IsValidLocale", {0x0407, 2}), 0u);

  const uint32_t buf = Alloc(64);
  struct Case {
    uint32_t type;
    const char* text;
  } cases[] = {{0x01, "0409"}, {0x02, "English (United States)"}, {0x1001, "English"}, {0x0B, "437"},
               {0x10, "3;0"},  {0x14, "$"},  {0x50, ""},  {0x51, "-"},  {0x5A, "US"},
               {0x80001004, "1252"}};  // LOCALE_NOUSEROVERRIDE is ignored
  for (const Case& k : cases) {
    EXPECT_EQ(K32("GetLocaleInfoA", {0x0409, k.type, buf, 64}), std::strlen(k.text) + 1) << k.type;
    EXPECT_EQ(GStr(buf), k.text);
  }
  // Sizes here count the NUL: "1252" needs 5, so a capacity of 5 just fits and 4 fails with 122.
  EXPECT_EQ(K32("GetLocaleInfoW", {0x0409, 0x1004, buf, 0}), 5u);
  EXPECT_EQ(K32("GetLocaleInfoW", {0x0409, 0x1004, buf, 5}), 5u);
  EXPECT_EQ(GWStr(buf), u"1252");
  SetLastErrorValue(0);
  EXPECT_EQ(K32("GetLocaleInfoA", {0x0409, 0x1004, buf, 4}), 0u);
  EXPECT_EQ(LastError(), 122u);
  SetLastErrorValue(0);
  testing::internal::CaptureStderr();
  EXPECT_EQ(K32("GetLocaleInfoA", {0x0409, 0x15, buf, 64}), 0u);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("GetLocaleInfoA(409, 15): unknown type"), std::string::npos);
  EXPECT_EQ(LastError(), 87u);

  // Unlike GetLocaleInfoA, this result leaves out the NUL: 7 for a name that exactly fills 8
  // bytes.
  EXPECT_EQ(K32("VerLanguageNameA", {0x0409, buf, 8}), 7u);
  EXPECT_EQ(GStr(buf), "English");
  EXPECT_EQ(K32("VerLanguageNameA", {0x0407, buf, 0}), 16u);
  EXPECT_EQ(K32("VerLanguageNameA", {0x0407, buf, 64}), 16u);
  EXPECT_EQ(GStr(buf), "Language Neutral");

  const uint32_t dst = Alloc(16);
  EXPECT_EQ(K32("lstrcpyA", {dst, Str("copy")}), dst);
  EXPECT_EQ(GStr(dst), "copy");
}

TEST_F(Win32Nls, EnumSystemLocalesCallsTheGuestOnceWithAHeapString) {
  std::vector<std::string> seen;
  uint32_t where = 0;
  const uint32_t cb = GuestFunction(1, [&](Ctx& c) {
    where = GArg(c, 0);
    // The text is copied during the callback because its block is gone once the call returns; only
    // the address is kept, for the check at the end.
    seen.push_back(GStr(where));
    return 0u;  // "stop": ignored, there is only one
  });
  EXPECT_EQ(K32("EnumSystemLocalesA", {cb, 2}), 1u);
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0], "00000409");
  // The string was a process-heap block, freed again.
  EXPECT_EQ(FindHeap(g_proc->process_heap)->Size(where), 0xFFFFFFFFu);
}

}  // namespace
}  // namespace talvo
