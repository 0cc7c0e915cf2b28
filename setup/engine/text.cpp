/*
 * Pure text helpers that keep no state between calls; their inputs are views and their results
 * fresh values. One strict UTF-8 decoder sits under the lossy conversion, the validity test and
 * the trimming, so the three agree on what is well-formed. The escaping, name ordering and number
 * parsing work on single bytes and leave non-ASCII text as it is, except for the C1 controls that
 * escapeControls rewrites. Only the time stamps and the UUID draw on the system, for the time zone
 * and random bytes.
 */
#include "setup/engine/text.h"

#include <cstdio>
#include <cstring>

#include "setup/engine/platform.h"

namespace talvo::setup {

namespace {

// Decodes one well-formed sequence at bytes[i]; returns its length, or the
// length of the maximal subpart of an ill-formed one as a negative number.
int decodeOne(std::string_view s, size_t i, uint32_t* cp) {
  auto b = [&](size_t k) { return static_cast<unsigned char>(s[k]); };
  unsigned char c = b(i);
  if (c < 0x80) {
    *cp = c;
    return 1;
  }
  int need;
  // The range of the second byte, narrowed below for four lead bytes: E0 and F0 would otherwise
  // admit overlong forms, ED the surrogates, and F4 values above U+10FFFF.
  unsigned char lo = 0x80, hi = 0xBF;
  uint32_t v;
  if (c >= 0xC2 && c <= 0xDF) {
    need = 1;
    v = c & 0x1F;
  } else if (c >= 0xE0 && c <= 0xEF) {
    need = 2;
    v = c & 0x0F;
    if (c == 0xE0) lo = 0xA0;
    if (c == 0xED) hi = 0x9F;
  } else if (c >= 0xF0 && c <= 0xF4) {
    need = 3;
    v = c & 0x07;
    if (c == 0xF0) lo = 0x90;
    if (c == 0xF4) hi = 0x8F;
  } else {
    // A stray continuation byte, C0, C1 or F5 and above can start nothing, so it is a bad sequence
    // of one byte.
    return -1;
  }
  size_t k = 1;
  for (; k <= static_cast<size_t>(need); ++k) {
    // k counts the bytes accepted so far and leaves out the offending one, which the caller
    // decodes afresh: E2 82 41 gives -2, and the next call starts at 41. *cp stays unset on this
    // path.
    if (i + k >= s.size()) return -static_cast<int>(k);
    unsigned char t = b(i + k);
    unsigned char l = k == 1 ? lo : 0x80, h = k == 1 ? hi : 0xBF;
    if (t < l || t > h) return -static_cast<int>(k);
    v = (v << 6) | (t & 0x3F);
  }
  *cp = v;
  return need + 1;
}

bool isSpaceOrNewline(uint32_t cp) {
  return (cp >= 0x09 && cp <= 0x0D) || cp == 0x20 || cp == 0x85 || cp == 0xA0 || cp == 0x1680 ||
         (cp >= 0x2000 && cp <= 0x200A) || cp == 0x2028 || cp == 0x2029 || cp == 0x202F || cp == 0x205F ||
         cp == 0x3000;
}

}  // namespace

std::string decodeUtf8Lossy(std::string_view bytes) {
  std::string out;
  out.reserve(bytes.size());
  size_t i = 0;
  while (i < bytes.size()) {
    uint32_t cp;
    int n = decodeOne(bytes, i, &cp);
    if (n > 0) {
      out.append(bytes.substr(i, n));
      i += n;
    } else {
      out += "\xEF\xBF\xBD";
      // n is never 0, so each round moves forward, by the length of the bad part here.
      i += -n;
    }
  }
  return out;
}

bool isValidUtf8(std::string_view bytes) {
  size_t i = 0;
  while (i < bytes.size()) {
    uint32_t cp;
    int n = decodeOne(bytes, i, &cp);
    if (n < 0) return false;
    i += n;
  }
  return true;
}

std::string trimWhitespace(std::string_view text) {
  // Collect code point boundaries; the text is valid UTF-8 or was decoded.
  size_t begin = 0, end = text.size();
  while (begin < end) {
    uint32_t cp;
    int n = decodeOne(text, begin, &cp);
    if (n < 0 || !isSpaceOrNewline(cp)) break;
    begin += n;
  }
  // Steps back over continuation bytes to a lead byte, but not past begin, which the first loop
  // has settled.
  while (end > begin) {
    size_t start = end - 1;
    while (start > begin && (static_cast<unsigned char>(text[start]) & 0xC0) == 0x80) --start;
    uint32_t cp;
    int n = decodeOne(text, start, &cp);
    // The sequence must reach exactly to end: in 20 80 the space decodes as one byte and leaves
    // the stray 80, so nothing is cut.
    if (n < 0 || start + n != end || !isSpaceOrNewline(cp)) break;
    end = start;
  }
  return std::string(text.substr(begin, end - begin));
}

bool naturalLess(std::string_view a, std::string_view b) {
  auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  auto fold = [](unsigned char c) { return (c >= 'A' && c <= 'Z') ? c + 32 : c; };
  size_t i = 0, j = 0;
  while (i < a.size() && j < b.size()) {
    if (isDigit(a[i]) && isDigit(b[j])) {
      size_t ie = i, je = j;
      while (ie < a.size() && isDigit(a[ie])) ++ie;
      while (je < b.size() && isDigit(b[je])) ++je;
      // Leading zeros are skipped but the last digit is kept, so "000" compares as "0".
      size_t is = i, js = j;
      while (is + 1 < ie && a[is] == '0') ++is;
      while (js + 1 < je && b[js] == '0') ++js;
      size_t la = ie - is, lb = je - js;
      // Without leading zeros the longer run is the larger number, so no run is converted and none
      // can overflow: "map2" comes before "map10".
      if (la != lb) return la < lb;
      int c = a.substr(is, la).compare(b.substr(js, lb));
      if (c != 0) return c < 0;
      i = ie;
      j = je;
      continue;
    }
    int ca = fold(static_cast<unsigned char>(a[i])), cb = fold(static_cast<unsigned char>(b[j]));
    if (ca != cb) return ca < cb;
    ++i;
    ++j;
  }
  if (i == a.size() && j < b.size()) return true;
  if (j == b.size() && i < a.size()) return false;
  // Reached when both names end together, as "a01" and "a1" do; the bytes then put "a01" first.
  return a < b;
}

std::string jsonQuote(std::string_view text) {
  std::string out = "\"";
  // Unsigned, so that bytes from 0x80 up aren't taken for controls below 0x20. They are copied as
  // they stand, so the result is valid JSON only for valid UTF-8 text.
  for (unsigned char c : text) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      default:
        if (c < 0x20) {
          char buf[8];
          std::snprintf(buf, sizeof buf, "\\u%04x", c);
          out += buf;
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string escapeControls(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    auto c = static_cast<unsigned char>(text[i]);
    // C1 controls (U+0080 to U+009F) are two bytes, C2 80 to C2 9F.
    if (c == 0xC2 && i + 1 < text.size() && (static_cast<unsigned char>(text[i + 1]) & 0xE0) == 0x80) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", static_cast<unsigned char>(text[++i]));
      out += buf;
      continue;
    }
    if (c >= 0x20 && c != 0x7F) {
      out += static_cast<char>(c);
      continue;
    }
    switch (c) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default: {
        char buf[8];
        std::snprintf(buf, sizeof buf, "\\x%02x", c);
        out += buf;
      }
    }
  }
  return out;
}

std::string isoUtc(std::time_t t) {
  struct tm tm {};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

std::string localStamp(std::time_t t) {
  struct tm tm {};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return buf;
}

std::string newUuid() {
  unsigned char u[16];
  // Repeats until the bytes are delivered, since a UUID from an unfilled buffer wouldn't be
  // unique.
  while (!platform::randomBytes(u, sizeof u)) {
  }
  // The high four bits become version 4 and, in u[8], the top two bits the variant 10: FF turns
  // into 4F and BF.
  u[6] = (u[6] & 0x0F) | 0x40;
  u[8] = (u[8] & 0x3F) | 0x80;
  char buf[40];
  std::snprintf(buf, sizeof buf, "%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X", u[0], u[1],
                u[2], u[3], u[4], u[5], u[6], u[7], u[8], u[9], u[10], u[11], u[12], u[13], u[14], u[15]);
  return buf;
}

std::string pathExtension(std::string_view name) {
  size_t dot = name.rfind('.');
  if (dot == std::string_view::npos || dot == 0 || dot + 1 == name.size()) return "";
  return std::string(name.substr(dot + 1));
}

std::string deletingExtension(std::string_view name) {
  // A name without an extension stays whole, so "name." keeps its dot and ".profile" isn't
  // emptied.
  if (pathExtension(name).empty()) return std::string(name);
  return std::string(name.substr(0, name.rfind('.')));
}

std::optional<int64_t> parseDecimal(std::string_view text) {
  size_t i = 0;
  bool neg = false;
  if (i < text.size() && (text[i] == '+' || text[i] == '-')) neg = text[i++] == '-';
  if (i == text.size()) return std::nullopt;
  uint64_t v = 0;
  for (; i < text.size(); ++i) {
    if (text[i] < '0' || text[i] > '9') return std::nullopt;
    unsigned d = static_cast<unsigned>(text[i] - '0');
    // Tested before multiplying, so v can't pass the limit, which is one higher for negatives:
    // after 922337203685477580 a final 7 fits, and an 8 only with a minus sign.
    if (v > (static_cast<uint64_t>(INT64_MAX) + (neg ? 1 : 0) - d) / 10) return std::nullopt;
    v = v * 10 + d;
  }
  // Negated while unsigned, because the magnitude of INT64_MIN has no positive int64_t.
  return neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
}

}  // namespace talvo::setup
