// Helpers of the setup engine's tests: temporary folders, files, and running
// oracle commands.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "setup/engine/inputs.h"
#include "setup/engine/text.h"

namespace talvo::setup::test {

// A fresh folder, removed with everything in it at the end of the test.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "orindel-test-XXXXXX").string();
    path_ = mkdtemp(tmpl.data()) ? tmpl : "";
  }
  ~TempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& name) const { return path_ + "/" + name; }

 private:
  std::string path_;
};

inline void writeFile(const std::string& path, const std::string& bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out << bytes;
}

inline std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

inline bool exists(const std::string& path) {
  std::error_code ec;
  return std::filesystem::exists(std::filesystem::symlink_status(path, ec));
}

// Standard output of a shell command.
inline std::string shell(const std::string& command) {
  std::string out;
  FILE* p = popen(command.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

inline std::string quote(const std::string& s) {
  std::string q = "'";
  for (char c : s) q += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return q + "'";
}

inline std::string firstLine(const std::string& s) { return s.substr(0, s.find('\n')); }

// An install record as an Orindel of an earlier version wrote it: the
// known inputs' labels and the time, no files named.
inline std::string wholeRecord() {
  return "{\"inputs\": [" + jsonQuote(knownInput(Input::ambt).label) + ", " + jsonQuote(knownInput(Input::vspr).label) +
         ", " + jsonQuote(knownInput(Input::patch).label) + "], \"installed\": \"2026-12-16T17:50:12Z\"}";
}

// Copies a test kit into a folder of the test, where it may be changed.
inline std::string copyKit(const std::string& name, const TempDir& dir) {
  std::string to = dir / ("kit-" + name);
  std::filesystem::copy(std::string(SETUP_TEST_KITS) + "/" + name, to, std::filesystem::copy_options::recursive);
  return to;
}

}  // namespace talvo::setup::test
