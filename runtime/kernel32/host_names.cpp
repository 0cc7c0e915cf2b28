// kernel32: file names between code page 1252 and the host's UTF-8, through
// ICU's normaliser and case folding.
#include "runtime/kernel32/host_names.h"

#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>

#include "runtime/kernel32/kernel32.h"

namespace talvo::names {
namespace {

// Names pass between code page 1252 and UTF-8 by way of UTF-16, and comparison keys are built from
// the same steps. ToHost widens, composes and encodes; ToGuest decodes, composes and then narrows
// unit by unit, so a letter and its accent are one unit before the code page is asked for it. Key
// folds whole code points of the composed name, while Fold works byte by byte. Pure ASCII names
// leave ToHost, ToGuest and Key early, since composing would not change them.
const UNormalizer2* Nfc() {
  static const UNormalizer2* n = [] {
    UErrorCode err = U_ZERO_ERROR;
    return unorm2_getNFCInstance(&err);
  }();
  return n;
}

// ICU owns the instance, so nothing here frees it. It is null when ICU cannot provide it, which
// BestFit checks before use.
const UNormalizer2* Nfd() {
  static const UNormalizer2* n = [] {
    UErrorCode err = U_ZERO_ERROR;
    return unorm2_getNFDInstance(&err);
  }();
  return n;
}

// UTF-8 as UTF-16; false for bytes that are not UTF-8.
bool FromUtf8(const std::string& s, std::u16string* out) {
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = 0;
  u_strFromUTF8(nullptr, 0, &n, s.data(), int32_t(s.size()), &err);
  // The sizing call has no buffer, so an overflow error is its normal result; another failure
  // means malformed input.
  if (err != U_BUFFER_OVERFLOW_ERROR && U_FAILURE(err)) return false;
  out->assign(size_t(n), u'\0');
  // ICU functions do nothing when entered with a failure code, so the overflow from sizing must be
  // cleared first.
  err = U_ZERO_ERROR;
  u_strFromUTF8(out->data(), n, &n, s.data(), int32_t(s.size()), &err);
  return U_SUCCESS(err);
}

std::string ToUtf8(const std::u16string& s) {
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = 0;
  u_strToUTF8(nullptr, 0, &n, s.data(), int32_t(s.size()), &err);
  std::string out(size_t(n), '\0');
  err = U_ZERO_ERROR;
  u_strToUTF8(out.data(), n, &n, s.data(), int32_t(s.size()), &err);
  // An unpaired surrogate has no UTF-8 form and makes ICU fail, which gives an empty string.
  return U_SUCCESS(err) ? out : std::string();
}

std::u16string Composed(const std::u16string& s) {
  const UNormalizer2* nfc = Nfc();
  UErrorCode err = U_ZERO_ERROR;
  if (!nfc || unorm2_isNormalized(nfc, s.data(), int32_t(s.size()), &err)) return s;
  err = U_ZERO_ERROR;
  const int32_t n = unorm2_normalize(nfc, s.data(), int32_t(s.size()), nullptr, 0, &err);
  std::u16string out(size_t(n), u'\0');
  err = U_ZERO_ERROR;
  unorm2_normalize(nfc, s.data(), int32_t(s.size()), out.data(), n, &err);
  // "e" followed by U+0301 comes out as the single unit U+00E9; if ICU fails, the name stays as it
  // was.
  return U_SUCCESS(err) ? out : s;
}

// A host name as UTF-16, composed; one that is not UTF-8 read as code page
// 1252 bytes.
std::u16string Wide(const std::string& host) {
  std::u16string w;
  if (!FromUtf8(host, &w)) return win32::Widen(host);
  return Composed(w);
}

// The code page 1252 byte that stands for unit where the code page lacks
// it: the first character of its canonical decomposition when the code
// page has that one, else '?'.
char BestFit(char16_t unit) {
  const UNormalizer2* nfd = Nfd();
  UChar parts[8];
  UErrorCode err = U_ZERO_ERROR;
  const int32_t n = nfd ? unorm2_getDecomposition(nfd, unit, parts, 8, &err) : -1;
  // U+0101 decomposes to "a" and U+0304, so parts[0] gives 'a'. A unit without a decomposition
  // makes n negative and ends as '?'.
  if (n > 0 && U_SUCCESS(err) && !U16_IS_SURROGATE(parts[0])) {
    bool ok;
    const uint8_t byte = win32::UnicodeToCp1252(parts[0], &ok);
    if (ok) return char(byte);
  }
  return '?';
}

}  // namespace

bool Ascii(const std::string& s) {
  for (const unsigned char ch : s)
    if (ch >= 0x80) return false;
  return true;
}

std::string ToHost(const std::string& guest) {
  if (Ascii(guest)) return guest;
  return ToUtf8(Composed(win32::Widen(guest)));
}

std::string ToGuest(const std::string& host) {
  if (Ascii(host)) return host;
  std::u16string w;
  if (!FromUtf8(host, &w)) return host;
  w = Composed(w);
  std::string out;
  out.reserve(w.size());
  for (const char16_t unit : w) {
    bool ok;
    const uint8_t byte = win32::UnicodeToCp1252(unit, &ok);
    out += ok ? char(byte) : U16_IS_SURROGATE(unit) ? '?' : BestFit(unit);
  }
  return out;
}

std::string Fold(const std::string& guest) {
  std::string out = guest;
  for (char& ch : out) {
    const unsigned char byte = static_cast<unsigned char>(ch);
    if (byte < 0x80) {
      if (ch >= 'A' && ch <= 'Z') ch = char(ch - 'A' + 'a');
      continue;
    }
    const char16_t unit = win32::Widen(std::string(1, ch))[0];
    bool ok;
    // Byte 0xC9 folds to 0xE9. Byte 0xB5 folds to U+03BC, which the code page lacks, so it stays.
    // The length never changes.
    const uint8_t folded = win32::UnicodeToCp1252(char16_t(u_foldCase(unit, U_FOLD_CASE_DEFAULT)), &ok);
    if (ok) ch = char(folded);
  }
  return out;
}

std::string Key(const std::string& host) {
  if (Ascii(host)) return win32::Lower(host);
  const std::u16string w = Wide(host);
  std::u16string folded;
  folded.reserve(w.size());
  for (size_t i = 0; i < w.size();) {
    UChar32 c;
    // Joins a surrogate pair into one code point and moves i past it, by one or two units.
    U16_NEXT(w.data(), i, w.size(), c);
    c = u_foldCase(c, U_FOLD_CASE_DEFAULT);
    if (U_IS_BMP(c)) {
      folded += char16_t(c);
    } else {
      folded += char16_t(U16_LEAD(c));
      folded += char16_t(U16_TRAIL(c));
    }
  }
  return ToUtf8(folded);
}

}  // namespace talvo::names
