// kernel32: code page 1252 (ANSI) and 437 (OEM), character classes, case
// mapping and the fixed US-English locale. No host locale is consulted.
#include <cstring>
#include <string>

#include "image/log.h"
#include "runtime/core/hle.h"
#include "runtime/kernel32/kernel32.h"

namespace talvo {
namespace win32 {
namespace {

// The Windows-1252 characters of 0x80..0x9F; the five unassigned bytes map
// to the C1 control of the same value.
constexpr uint16_t k80[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// Values of the Win32 character type bits. StringType hands them to the guest unchanged, so they
// can't be renumbered.
constexpr uint16_t C1_UPPER = 0x001, C1_LOWER = 0x002, C1_DIGIT = 0x004, C1_SPACE = 0x008, C1_PUNCT = 0x010,
                   C1_CNTRL = 0x020, C1_BLANK = 0x040, C1_XDIGIT = 0x080, C1_ALPHA = 0x100;

// Takes a Unicode unit, not a 1252 byte: byte 0x8A has to become 0x160 first. 0xD7 is the
// multiplication sign, sitting in the middle of the accented capitals, and the four single values
// are the 1252 capitals whose Unicode value lies above 0xFF.
bool IsUpperLetter(uint16_t u) {
  return (u >= 'A' && u <= 'Z') || (u >= 0xC0 && u <= 0xDE && u != 0xD7) || u == 0x152 || u == 0x160 ||
         u == 0x178 || u == 0x17D;
}
// 0xF7 is the division sign. 0xDF and 0x192 count as lower case here although ToUpper leaves both
// unchanged, so a lower-case class doesn't promise a different capital.
bool IsLowerLetter(uint16_t u) {
  return (u >= 'a' && u <= 'z') || (u >= 0xDF && u <= 0xFF && u != 0xF7) || u == 0x153 || u == 0x161 ||
         u == 0x17E || u == 0x192;
}

}  // namespace

// Bytes outside 0x80..0x9F equal their Unicode value, so 0xE9 stays 0xE9 while 0x80 takes k80[0],
// the euro sign 0x20AC.
uint16_t Cp1252ToUnicode(uint8_t byte) { return byte >= 0x80 && byte < 0xA0 ? k80[byte - 0x80] : byte; }

// Writes ok on every path, so it can't be null. It is how a caller tells a replaced character from
// a genuine '?'.
uint8_t UnicodeToCp1252(uint16_t unit, bool* ok) {
  *ok = true;
  // Units 0x80..0x9F are left to the table, since most of those bytes mean another character:
  // returning 0x80 directly would turn a control into the euro sign. Unit 0x81 is found at index 1
  // and stays 0x81; unit 0x80 is not in the table and becomes '?'.
  if (unit < 0x80 || (unit >= 0xA0 && unit <= 0xFF)) return uint8_t(unit);
  for (int i = 0; i < 32; ++i)
    if (k80[i] == unit) return uint8_t(0x80 + i);
  *ok = false;
  return '?';
}

std::u16string Widen(const std::string& s) {
  std::u16string out;
  out.reserve(s.size());
  for (unsigned char ch : s) out += char16_t(Cp1252ToUnicode(ch));
  return out;
}

// Lossy: what 1252 lacks becomes '?' without notice. The length is kept, one byte per unit, so a
// surrogate pair gives two '?'.
std::string Narrow(const std::u16string& s) {
  std::string out;
  out.reserve(s.size());
  bool ok;
  for (char16_t u : s) out += char(UnicodeToCp1252(u, &ok));
  return out;
}

// Collects bits rather than choosing one class: 'A' is upper, alphabetic and a hex digit, 0x001 |
// 0x100 | 0x080 = 0x181, and a tab is space, blank and control, 0x068.
uint16_t CharType1(uint16_t u) {
  uint16_t t = 0;
  if (IsUpperLetter(u)) t |= C1_UPPER | C1_ALPHA;
  if (IsLowerLetter(u)) t |= C1_LOWER | C1_ALPHA;
  if (u >= '0' && u <= '9') t |= C1_DIGIT | C1_XDIGIT;
  if ((u >= 'A' && u <= 'F') || (u >= 'a' && u <= 'f')) t |= C1_XDIGIT;
  if ((u >= 0x09 && u <= 0x0D) || u == 0x20 || u == 0xA0) t |= C1_SPACE;
  if (u == 0x09 || u == 0x20 || u == 0xA0) t |= C1_BLANK;
  if (u <= 0x1F || (u >= 0x7F && u <= 0x9F)) t |= C1_CNTRL;
  // Whatever no test claimed is punctuation, including units outside 1252, so the result is never
  // 0.
  return t ? t : C1_PUNCT;
}

}  // namespace win32

namespace {

using hle::Arg;

// Pairs in Latin-1 lie 0x20 apart; the others need the switch. 0xFF is kept out of the range
// because subtracting 0x20 would give 0xDF, a different letter, instead of 0x178. The capital of a
// 1252 character is itself in 1252, which LCMapString needs to convert it back to a byte.
uint16_t ToUpper(uint16_t u) {
  if ((u >= 'a' && u <= 'z') || (u >= 0xE0 && u <= 0xFE && u != 0xF7)) return u - 0x20;
  switch (u) {
    case 0x153: return 0x152;
    case 0x161: return 0x160;
    case 0x17E: return 0x17D;
    case 0xFF: return 0x178;
  }
  return u;
}

// Reverses ToUpper pair by pair; a pair added to one belongs in the other, or text mapped up and
// down again would change.
uint16_t ToLower(uint16_t u) {
  if ((u >= 'A' && u <= 'Z') || (u >= 0xC0 && u <= 0xDE && u != 0xD7)) return u + 0x20;
  switch (u) {
    case 0x152: return 0x153;
    case 0x160: return 0x161;
    case 0x17D: return 0x17E;
    case 0x178: return 0xFF;
  }
  return u;
}

// A guest count of characters: negative means up to and with the terminator.
uint32_t CountBytes(uint32_t s, int32_t count) {
  // With a negative count "abc" gives 4. An explicit count is taken as it is, zeros inside the
  // text included, and nothing looks for a terminator.
  return count < 0 ? uint32_t(std::strlen(reinterpret_cast<const char*>(GPtr(s)))) + 1 : uint32_t(count);
}
// The same rule counted in 16-bit units, so the result is not a byte length.
uint32_t CountUnits(uint32_t s, int32_t count) {
  if (count >= 0) return uint32_t(count);
  uint32_t n = 0;
  while (Rd16(s + 2 * n) != 0) ++n;
  return n + 1;
}

uint32_t hle_GetACP(Ctx&) { return 1252; }
uint32_t hle_GetOEMCP(Ctx&) { return 437; }

constexpr uint32_t kCpUtf8 = 65001;

// UTF-8 is converted, so it is valid as on Windows, where it always is.
uint32_t hle_IsValidCodePage(Ctx& c) {
  // Narrower than KnownCodePage, which also lets the conversions take 1, 2 and 3.
  const uint32_t cp = Arg(c, 0);
  return cp == 0 || cp == 437 || cp == 1252 || cp == kCpUtf8;
}

uint32_t hle_GetCPInfo(Ctx& c) {
  const uint32_t cp = Arg(c, 0), info = Arg(c, 1);
  // Clears the whole 20-byte structure: the size, the default character and the lead-byte ranges.
  // Ranges left at zero say that there are no lead bytes, in agreement with IsDBCSLeadByte.
  std::memset(GPtr(info), 0, 20);
  // A UTF-8 character takes up to 4 bytes: a game sizes its buffers by it.
  Wr32(info, cp == kCpUtf8 ? 4 : 1);
  // The same character that UnicodeToCp1252 puts in for one it can't convert.
  Wr8(info + 4, '?');
  return 1;
}

constexpr uint32_t kMbErrInvalidChars = 0x08, kWcErrInvalidChars = 0x80;
constexpr uint32_t kErrorInvalidFlags = 1004, kErrorNoUnicodeTranslation = 1113;

// The code pages converted: UTF-8, and every other one this process knows
// (the ANSI, OEM, Macintosh and thread defaults, 437 and 1252) as 1252.
bool KnownCodePage(uint32_t cp) { return cp <= 3 || cp == 437 || cp == 1252 || cp == kCpUtf8; }

// UTF-8 to UTF-16. An ill-formed sequence (overlong, a surrogate, past
// U+10FFFF, cut short) is one U+FFFD per maximal invalid part, or false when
// strict.
bool DecodeUtf8(const std::string& text, bool strict, std::u16string* out) {
  const auto* s = reinterpret_cast<const uint8_t*>(text.data());
  const uint32_t n = uint32_t(text.size());
  // Each round consumes at least one byte, since j starts at i + 1, so bad input can't stall the
  // loop.
  for (uint32_t i = 0; i < n;) {
    const uint8_t b = s[i];
    // low and high bound only the first continuation byte; later ones take the full 0x80..0xBF.
    // After E0 a byte below A0 would be overlong, after ED one above 9F would be a surrogate,
    // after F0 one below 90 would be overlong, and after F4 one above 8F would pass U+10FFFF.
    uint32_t need = 0, cp = 0, low = 0x80, high = 0xBF;
    if (b < 0x80) {
      *out += char16_t(b);
      ++i;
      continue;
    }
    // Lead bytes that match no branch keep need at 0 and are invalid alone: stray continuations,
    // C0 and C1 (always overlong) and F5 upwards. E2 82 AC starts with cp = 2, then becomes 0x82
    // and finally 0x20AC.
    if (b >= 0xC2 && b <= 0xDF) need = 1, cp = b & 0x1F;
    else if (b >= 0xE0 && b <= 0xEF) need = 2, cp = b & 0x0F, low = b == 0xE0 ? 0xA0 : 0x80, high = b == 0xED ? 0x9F : 0xBF;
    else if (b >= 0xF0 && b <= 0xF4) need = 3, cp = b & 0x07, low = b == 0xF0 ? 0x90 : 0x80, high = b == 0xF4 ? 0x8F : 0xBF;
    uint32_t j = i + 1, k = 0;
    for (; need && k < need && j < n; ++k, ++j) {
      const uint8_t t = s[j];
      // The byte that breaks a sequence is not consumed and is looked at afresh. So E2 82 41 gives
      // one U+FFFD and then 'A', while ED A0 80 gives three U+FFFD, because A0 is already refused
      // after ED.
      if (t < (k == 0 ? low : 0x80) || t > (k == 0 ? high : 0xBF)) break;
      cp = (cp << 6) | (t & 0x3F);
    }
    // k < need covers both a wrong byte and the end of the text.
    if (need == 0 || k < need) {
      // out keeps what was decoded so far; a caller has to discard it on false.
      if (strict) return false;
      *out += char16_t(0xFFFD);
      i = j;
      continue;
    }
    // Splits into a surrogate pair. U+1F600 less 0x10000 is 0xF600, whose upper bits 0x3D give
    // D83D; its low ten bits 0x200 give DE00. They can be taken from cp itself, as 0x10000 has
    // none of them set.
    if (cp >= 0x10000) {
      *out += char16_t(0xD800 + ((cp - 0x10000) >> 10));
      *out += char16_t(0xDC00 + (cp & 0x3FF));
    } else {
      *out += char16_t(cp);
    }
    i = j;
  }
  return true;
}

// UTF-16 to UTF-8; a lone surrogate is U+FFFD, or false when strict.
bool EncodeUtf8(const std::u16string& s, bool strict, std::string* out) {
  for (size_t i = 0; i < s.size(); ++i) {
    uint32_t cp = s[i];
    if (cp >= 0xD800 && cp <= 0xDFFF) {
      // The bound on i + 1 comes before the read, so a high surrogate at the end of the text
      // counts as lone.
      if (cp <= 0xDBFF && i + 1 < s.size() && s[i + 1] >= 0xDC00 && s[i + 1] <= 0xDFFF) {
        // D83D DE00 gives 0x10000 + 0xF400 + 0x200 = 0x1F600. The low half is then skipped, or the
        // next round would see it as lone.
        cp = 0x10000 + ((cp - 0xD800) << 10) + (s[i + 1] - 0xDC00);
        ++i;
      } else if (strict) {
        return false;
      } else {
        cp = 0xFFFD;
      }
    }
    if (cp < 0x80) {
      *out += char(cp);
    } else if (cp < 0x800) {
      *out += char(0xC0 | (cp >> 6));
      *out += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
      *out += char(0xE0 | (cp >> 12));
      *out += char(0x80 | ((cp >> 6) & 0x3F));
      *out += char(0x80 | (cp & 0x3F));
    } else {
      *out += char(0xF0 | (cp >> 18));
      *out += char(0x80 | ((cp >> 12) & 0x3F));
      *out += char(0x80 | ((cp >> 6) & 0x3F));
      *out += char(0x80 | (cp & 0x3F));
    }
  }
  return true;
}

uint32_t hle_MultiByteToWideChar(Ctx& c) {
  const uint32_t cp = Arg(c, 0), flags = Arg(c, 1), source = Arg(c, 2), destination = Arg(c, 4),
                 capacity = Arg(c, 5);
  const int32_t count = int32_t(Arg(c, 3));
  // A null destination is accepted only with capacity 0, the size query. A count of 0 is an error
  // while a negative one is not, and the cast refuses capacities above 0x7FFFFFFF.
  if (!KnownCodePage(cp) || source == 0 || count == 0 || int32_t(capacity) < 0 || (capacity && destination == 0))
    return hle::Fail(87);
  // With a negative count the terminator is converted like any other character, so it appears in
  // the output and in the returned length. An explicit count gets no terminator added.
  const uint32_t n = CountBytes(source, count);
  std::u16string text;
  // Enough for UTF-8 as well: it never gives more units than bytes, since four bytes make at most
  // two units.
  text.reserve(n);
  if (cp == kCpUtf8) {
    if (flags & ~kMbErrInvalidChars) return hle::Fail(kErrorInvalidFlags);
    std::string bytes(n, '\0');
    for (uint32_t i = 0; i < n; ++i) bytes[i] = char(Rd8(source + i));
    if (!DecodeUtf8(bytes, (flags & kMbErrInvalidChars) != 0, &text))
      return hle::Fail(kErrorNoUnicodeTranslation);
  } else {
    for (uint32_t i = 0; i < n; ++i) text += char16_t(win32::Cp1252ToUnicode(Rd8(source + i)));
  }
  const uint32_t units = uint32_t(text.size());
  if (capacity == 0) return units;
  // The whole text is converted before this test, so a buffer that is too small is left untouched.
  if (capacity < units) return hle::Fail(122);
  for (uint32_t i = 0; i < units; ++i) Wr16(destination + 2 * i, text[i]);
  return units;
}

uint32_t hle_WideCharToMultiByte(Ctx& c) {
  const uint32_t cp = Arg(c, 0), flags = Arg(c, 1), source = Arg(c, 2), destination = Arg(c, 4),
                 capacity = Arg(c, 5), default_char = Arg(c, 6), used_default = Arg(c, 7);
  const int32_t count = int32_t(Arg(c, 3));
  if (!KnownCodePage(cp) || source == 0 || count == 0 || int32_t(capacity) < 0 || (capacity && destination == 0))
    return hle::Fail(87);
  const uint32_t n = CountUnits(source, count);
  std::string bytes;
  bool defaulted = false;
  if (cp == kCpUtf8) {
    // UTF-8 has no default character: asking for one is an error.
    if (flags & ~kWcErrInvalidChars) return hle::Fail(kErrorInvalidFlags);
    // Tested by pointer alone, so even a pointer to a valid default character is refused.
    if (default_char || used_default) return hle::Fail(87);
    std::u16string text(n, u'\0');
    for (uint32_t i = 0; i < n; ++i) text[i] = Rd16(source + 2 * i);
    if (!EncodeUtf8(text, (flags & kWcErrInvalidChars) != 0, &bytes)) return hle::Fail(kErrorNoUnicodeTranslation);
  } else {
    if (flags & kWcErrInvalidChars) return hle::Fail(kErrorInvalidFlags);
    bytes.reserve(n);
    for (uint32_t i = 0; i < n; ++i) {
      bool ok;
      bytes += char(win32::UnicodeToCp1252(Rd16(source + 2 * i), &ok));
      // Sticky: one lost character marks the whole text.
      defaulted |= !ok;
    }
    // Told only when the text is written out.
    if (used_default) Wr32(used_default, 0);
  }
  // For UTF-8 this can exceed n: a unit may take three bytes, and a surrogate pair four for its
  // two units.
  const uint32_t size = uint32_t(bytes.size());
  if (capacity == 0) return size;
  if (capacity < size) return hle::Fail(122);
  if (used_default && defaulted) Wr32(used_default, 1);
  for (uint32_t i = 0; i < size; ++i) Wr8(destination + i, uint8_t(bytes[i]));
  return size;
}

// The reader passed as unit lets the A and W forms share one loop. It is a plain function pointer,
// so its lambdas can't capture and the string address travels along as s.
uint32_t StringType(uint32_t type, uint32_t n, uint32_t out, uint16_t (*unit)(uint32_t i, uint32_t s), uint32_t s) {
  if (type != 1) return 0;
  for (uint32_t i = 0; i < n; ++i) Wr16(out + 2 * i, win32::CharType1(unit(i, s)));
  return 1;
}

uint32_t hle_GetStringTypeW(Ctx& c) {
  const uint32_t s = Arg(c, 1);
  return StringType(Arg(c, 0), CountUnits(s, int32_t(Arg(c, 2))), Arg(c, 3),
                    [](uint32_t i, uint32_t str) { return Rd16(str + 2 * i); }, s);
}

// The A form has a locale as its first argument, which is not read, so the other arguments lie one
// place later than in the W form. Bytes are widened before being classified: 0x8A is tested as
// 0x160 and gives 0x101.
uint32_t hle_GetStringTypeA(Ctx& c) {
  const uint32_t s = Arg(c, 2);
  return StringType(Arg(c, 1), CountBytes(s, int32_t(Arg(c, 3))), Arg(c, 4),
                    [](uint32_t i, uint32_t str) { return win32::Cp1252ToUnicode(Rd8(str + i)); }, s);
}

// Upper case wins when both bits are set; other flags leave the character as it is.
uint16_t MapCase(uint32_t flags, uint16_t u) {
  if (flags & 0x200) return ToUpper(u);
  if (flags & 0x100) return ToLower(u);
  return u;
}

// Characters are mapped one for one and each is read before its place is written, so source and
// destination may be the same buffer.
uint32_t LCMapString(Ctx& c, bool wide) {
  const uint32_t flags = Arg(c, 1), source = Arg(c, 2), destination = Arg(c, 4), capacity = Arg(c, 5);
  const int32_t count = int32_t(Arg(c, 3));
  const uint32_t n = wide ? CountUnits(source, count) : CountBytes(source, count);
  if (capacity == 0) return n;
  if (capacity < n) return 0;
  for (uint32_t i = 0; i < n; ++i) {
    if (wide) {
      Wr16(destination + 2 * i, MapCase(flags, Rd16(source + 2 * i)));
    } else {
      bool ok;
      // Case is mapped in Unicode because 1252 pairs don't share one distance: 0x9A becomes 0x161,
      // then 0x160, then 0x8A. ok needs no test, as a 1252 character and its case partner both
      // have a byte.
      Wr8(destination + i, win32::UnicodeToCp1252(MapCase(flags, win32::Cp1252ToUnicode(Rd8(source + i))), &ok));
    }
  }
  return n;
}
uint32_t hle_LCMapStringW(Ctx& c) { return LCMapString(c, true); }
uint32_t hle_LCMapStringA(Ctx& c) { return LCMapString(c, false); }

// Serves the LCID and the LANGID functions alike, since a locale with the default sort order has
// the same number as its language.
uint32_t hle_Locale0409(Ctx&) { return 0x0409; }
uint32_t hle_IsValidLocale(Ctx& c) { return Arg(c, 0) == 0x0409; }

uint32_t hle_EnumSystemLocalesA(Ctx& c) {
  const uint32_t callback = Arg(c, 0);
  // The callback is guest code and needs the text at a guest address. 16 bytes hold the eight
  // digits and a terminator. The block is freed after the call, so the guest has to copy what it
  // wants to keep.
  const uint32_t text = HeapAllocProcess(16, true);
  if (text == 0) return 0;
  PutStr(text, "00000409");
  CallGuest(c, callback, {text});
  HeapFreeProcess(text);
  return 1;
}

// The locale text of an information type, null for a type not known.
const char* LocaleText(uint32_t type) {
  // Only the low half selects the text; option bits in the upper half, such as the one refusing
  // user overrides, change nothing.
  switch (type & 0xFFFF) {
    case 0x01: case 0x09: return "0409";
    case 0x02: return "English (United States)";
    case 0x03: return "ENU";
    case 0x04: case 0x1001: return "English";
    case 0x05: case 0x0A: return "1";
    case 0x06: case 0x1002: return "United States";
    case 0x07: return "USA";
    case 0x0B: return "437";
    case 0x0E: case 0x16: return ".";
    case 0x0F: case 0x17: return ",";
    case 0x10: case 0x18: return "3;0";
    case 0x14: return "$";
    case 0x19: case 0x1A: return "2";
    case 0x1B: case 0x1C: return "0";
    case 0x50: return "";
    case 0x51: return "-";
    case 0x59: return "en";
    case 0x5A: return "US";
    case 0x1004: return "1252";
  }
  return nullptr;
}

uint32_t GetLocaleInfo(Ctx& c, bool wide) {
  // The locale is used only in the warning: the US-English text is returned whichever one is asked
  // for.
  const uint32_t locale = Arg(c, 0), type = Arg(c, 1);
  const char* text = LocaleText(type);
  if (!text) {
    WarnF("GetLocaleInfo%c(%X, %X): unknown type\n", wide ? 'W' : 'A', locale, type);
    hle::SetLastError(87);
    return 0;
  }
  return hle::PutCounted(Arg(c, 2), Arg(c, 3), text, wide);
}
uint32_t hle_GetLocaleInfoA(Ctx& c) { return GetLocaleInfo(c, false); }
uint32_t hle_GetLocaleInfoW(Ctx& c) { return GetLocaleInfo(c, true); }

// Code pages 1252 and 437 are single-byte, so no byte leads a pair.
uint32_t hle_Zero(Ctx&) { return 0; }

uint32_t hle_VerLanguageNameA(Ctx& c) {
  const std::string name = (Arg(c, 0) & 0xFFFF) == 0x0409 ? "English (United States)" : "Language Neutral";
  const uint32_t buffer = Arg(c, 1), size = Arg(c, 2);
  // The length without a terminator, 23 for the English name.
  if (size == 0) return uint32_t(name.size());
  // Keeps one place for the terminator: size 8 leaves "English". Size 0 has already returned, so
  // the subtraction can't wrap.
  const std::string cut = name.substr(0, std::min<uint64_t>(name.size(), uint64_t(size) - 1));
  PutStr(buffer, cut);
  return uint32_t(cut.size());
}

// Whether every page of [address, address + length) is committed guest
// memory with the access wanted.
bool Accessible(uint32_t address, uint64_t length, bool write) {
  const GuestMemory& m = g_proc->memory;
  // Summed in 64 bits, so a range running past the top of the address space is refused instead of
  // wrapping to a low address.
  const uint64_t end = uint64_t(address) + length;
  if (address < 0x10000 || end > 0x100000000ull) return false;
  // Starts at the page holding address, which need not be aligned. Being committed is not enough;
  // the protection has to allow the access too.
  for (uint64_t page = address & ~uint64_t(GuestMemory::kPageSize - 1); page < end; page += GuestMemory::kPageSize) {
    const uint8_t prot = static_cast<uint8_t>(m.QueryProt(uint32_t(page)));
    if (!m.IsCommitted(uint32_t(page)) || !(prot & uint8_t(write ? Prot::Write : Prot::Read))) return false;
  }
  return true;
}

// The length of the guest string at address, or false when it is not all
// readable up to its terminator.
bool ReadableString(uint32_t address, uint32_t* length) {
  for (uint32_t at = address;;) {
    // Wraps to 0 in the last page of the address space. The unsigned difference page_end - at is
    // still right: from 0xFFFFFF00 it is 0x100.
    const uint32_t page_end = (at | (GuestMemory::kPageSize - 1)) + 1;
    // One byte stands for its page, as protection is kept per page. The search then stops at the
    // page's end, so no page is read before it has been checked.
    if (!Accessible(at, 1, false)) return false;
    const void* nul = std::memchr(GPtr(at), 0, page_end - at);
    if (nul) {
      *length = uint32_t(static_cast<const uint8_t*>(nul) - GPtr(address));
      return true;
    }
    // The top of the address space was reached without a terminator; going on would start again at
    // address 0.
    if (page_end == 0) return false;
    at = page_end;
  }
}

// "lstrcpyA" uses structured exception handling: a NULL or unreadable
// source, or a destination it cannot write, returns NULL rather than
// ending the program.
uint32_t hle_lstrcpyA(Ctx& c) {
  const uint32_t destination = Arg(c, 0), source = Arg(c, 1);
  uint32_t length = 0;
  // The source is measured first because its length decides how much of the destination must be
  // writable. Nothing is copied unless all of it fits.
  if (!ReadableString(source, &length) || !Accessible(destination, uint64_t(length) + 1, true)) return 0;
  // The two strings may overlap, which memcpy would not allow.
  std::memmove(GPtr(destination), GPtr(source), size_t(length) + 1);
  return destination;
}

// The number is the function's count of arguments, given in full even where the handler ignores
// some, as with IsValidLocale.
hle::Registrar r_GetACP("kernel32.dll", "GetACP", 0, hle_GetACP);
hle::Registrar r_GetOEMCP("kernel32.dll", "GetOEMCP", 0, hle_GetOEMCP);
hle::Registrar r_IsValidCodePage("kernel32.dll", "IsValidCodePage", 1, hle_IsValidCodePage);
hle::Registrar r_GetCPInfo("kernel32.dll", "GetCPInfo", 2, hle_GetCPInfo);
hle::Registrar r_MultiByteToWideChar("kernel32.dll", "MultiByteToWideChar", 6, hle_MultiByteToWideChar);
hle::Registrar r_WideCharToMultiByte("kernel32.dll", "WideCharToMultiByte", 8, hle_WideCharToMultiByte);
hle::Registrar r_GetStringTypeW("kernel32.dll", "GetStringTypeW", 4, hle_GetStringTypeW);
hle::Registrar r_GetStringTypeA("kernel32.dll", "GetStringTypeA", 5, hle_GetStringTypeA);
hle::Registrar r_LCMapStringW("kernel32.dll", "LCMapStringW", 6, hle_LCMapStringW);
hle::Registrar r_LCMapStringA("kernel32.dll", "LCMapStringA", 6, hle_LCMapStringA);
hle::Registrar r_GetUserDefaultLCID("kernel32.dll", "GetUserDefaultLCID", 0, hle_Locale0409);
hle::Registrar r_GetUserDefaultLangID("kernel32.dll", "GetUserDefaultLangID", 0, hle_Locale0409);
hle::Registrar r_GetSystemDefaultLangID("kernel32.dll", "GetSystemDefaultLangID", 0, hle_Locale0409);
hle::Registrar r_IsValidLocale("kernel32.dll", "IsValidLocale", 2, hle_IsValidLocale);
hle::Registrar r_EnumSystemLocalesA("kernel32.dll", "EnumSystemLocalesA", 2, hle_EnumSystemLocalesA);
hle::Registrar r_GetLocaleInfoA("kernel32.dll", "GetLocaleInfoA", 4, hle_GetLocaleInfoA);
hle::Registrar r_GetLocaleInfoW("kernel32.dll", "GetLocaleInfoW", 4, hle_GetLocaleInfoW);
hle::Registrar r_IsDBCSLeadByte("kernel32.dll", "IsDBCSLeadByte", 1, hle_Zero);
hle::Registrar r_IsDBCSLeadByteEx("kernel32.dll", "IsDBCSLeadByteEx", 2, hle_Zero);
hle::Registrar r_VerLanguageNameA("kernel32.dll", "VerLanguageNameA", 3, hle_VerLanguageNameA);
hle::Registrar r_lstrcpyA("kernel32.dll", "lstrcpyA", 2, hle_lstrcpyA);

}  // namespace
}  // namespace talvo
