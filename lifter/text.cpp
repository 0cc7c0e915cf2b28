/*
 * Reads whole files and cuts their text into lines, fields and numbers. The splitters return views
 * into the caller's text and copy none of it, so that text must outlive them. The number parsers
 * build the result in a local and store it only on success, so a refused text leaves the caller's
 * value as it was.
 */
#include "lifter/text.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace lifter {

bool ReadFile(const std::string& path, std::string& out, std::string* why) {
  out.clear();
  // Opened without blocking, so that a pipe nobody writes to is refused
  // instead of waited for.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return false;
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    if (why) *why = "not a regular file";
    return false;
  }
  char buf[65536];
  bool ok = true;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      // Zero is the end of the file and a success. A read error returns false with the bytes read
      // so far still in out.
      ok = n == 0;
      break;
    }
    out.append(buf, size_t(n));
  }
  ::close(fd);
  return ok;
}

std::vector<std::string_view> SplitLines(std::string_view text) {
  std::vector<std::string_view> lines;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t nl = text.find('\n', pos);
    size_t end = nl == std::string_view::npos ? text.size() : nl;
    std::string_view line = text.substr(pos, end - pos);
    // No "\n" is asked for behind it, so a last line without one loses its "\r" too.
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    pos = nl + 1;
  }
  return lines;
}

std::vector<std::string_view> SplitTabs(std::string_view line) {
  std::vector<std::string_view> fields;
  size_t pos = 0;
  for (;;) {
    size_t tab = line.find('\t', pos);
    if (tab == std::string_view::npos) {
      fields.push_back(line.substr(pos));
      return fields;
    }
    fields.push_back(line.substr(pos, tab - pos));
    pos = tab + 1;
  }
}

static std::string_view TrimBlanks(std::string_view s) {
  while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
  while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
  return s;
}

bool ParseHex64(std::string_view text, uint64_t& value) {
  std::string_view s = TrimBlanks(text);
  if (s.size() >= 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) s.remove_prefix(2);
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    unsigned d;
    if (c >= '0' && c <= '9') d = c - '0';
    else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
    else return false;
    if (v >> 60) return false;  // a 65th bit
    v = v << 4 | d;
  }
  value = v;
  return true;
}

bool ParseHex32(std::string_view text, uint32_t& value) {
  uint64_t v;
  if (!ParseHex64(text, v) || v > 0xFFFFFFFFull) return false;
  value = static_cast<uint32_t>(v);
  return true;
}

bool ParseDec64(std::string_view text, uint64_t& value) {
  std::string_view s = TrimBlanks(text);
  if (s.empty()) return false;
  uint64_t v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
    unsigned d = c - '0';
    // Tests v * 10 + d against the 64-bit limit without overflowing. At v = 1844674407370955161 a
    // last digit 5 passes, since (UINT64_MAX - 5) / 10 is that v; a 6 gives one less and is
    // refused.
    if (v > (UINT64_MAX - d) / 10) return false;
    v = v * 10 + d;
  }
  value = v;
  return true;
}

}  // namespace lifter
