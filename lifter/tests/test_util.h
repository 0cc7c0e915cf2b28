// Small helpers shared by the lifter tests.
#pragma once

#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace lifter::test {

// A fresh folder under /tmp, removed with the object.
class TempDir {
 public:
  TempDir() {
    char tmpl[] = "/tmp/lifter_test_XXXXXX";
    path_ = mkdtemp(tmpl);
  }
  ~TempDir() { std::filesystem::remove_all(path_); }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }
  // Writes a file (folders created); returns its path.
  std::string Write(const std::string& name, const std::string& text) const {
    std::string p = *this / name;
    std::filesystem::create_directories(std::filesystem::path(p).parent_path());
    FILE* f = std::fopen(p.c_str(), "wb");
    std::fwrite(text.data(), 1, text.size(), f);
    std::fclose(f);
    return p;
  }
  // A symbols folder with the three lists; each argument is the text after
  // the header line.
  std::string Lists(const std::string& name, const std::string& functions = "",
                    const std::string& exports = "", const std::string& jumptables = "") const {
    Write(name + "/functions.tsv", "address\tsize\tsection\tscope\taliases\tnoreturn\tthunk\tname\n" + functions);
    Write(name + "/exports.tsv", "address\ttype\tordinal\tname\n" + exports);
    Write(name + "/jumptables.tsv", "jump\ttargets\n" + jumptables);
    return *this / name;
  }

 private:
  std::string path_;
};

inline std::string Hex(uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%08X", v);
  return buf;
}

// Output of a command (stdout), for the Debian tools used as oracles.
inline std::string Capture(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[65536];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

}  // namespace lifter::test
