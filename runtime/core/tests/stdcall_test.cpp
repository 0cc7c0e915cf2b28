// Every registered handler's stack-argument count against the argument
// bytes that mingw-w64's import libraries record in the decorated names of
// stdcall functions (_CreateFileA@28). A wrong count corrupts the guest
// stack on every call, silently.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "runtime/core/hle.h"

namespace talvo {
namespace {

// What an import library says of a function: the argument bytes of a
// stdcall function, or nothing for one without decoration (caller-cleaned).
struct Decoration {
  bool stdcall;
  int bytes;
};
using LibSymbols = std::map<std::string, Decoration>;

// Parses nm output lines "00000000 T _Name@12" / "00000000 T _Name".
LibSymbols ParseNm(const std::string& text) {
  LibSymbols out;
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    // A function the headers provide inline (InterlockedIncrement) has no
    // code symbol, only its import pointer __imp__Name@N.
    size_t t = line.find(" T _");
    size_t skip = 4;
    if (t == std::string::npos) {
      t = line.find(" I __imp__");
      skip = 10;
    }
    if (t == std::string::npos) continue;
    std::string sym = line.substr(t + skip);
    const size_t at = sym.rfind('@');
    if (at != std::string::npos && at + 1 < sym.size() &&
        sym.find_first_not_of("0123456789", at + 1) == std::string::npos) {
      out[sym.substr(0, at)] = {true, std::atoi(sym.c_str() + at + 1)};
    } else if (!out.count(sym)) {
      out[sym] = {false, 0};
    }
  }
  return out;
}

std::optional<LibSymbols> ReadImportLibrary(const std::string& dll) {
  const char* nm = std::getenv("TALVO_MINGW_NM");
  const char* dir = std::getenv("TALVO_MINGW_LIB");
  if (!nm || !*nm || std::string(nm).find("NOTFOUND") != std::string::npos) nm = "i686-w64-mingw32-nm";
  if (!dir || !*dir) dir = "/usr/i686-w64-mingw32/lib";
  std::string stem = dll.substr(0, dll.rfind('.'));
  const std::string lib = std::string(dir) + "/lib" + stem + ".a";
  if (FILE* f = fopen(lib.c_str(), "rb"))
    fclose(f);
  else
    return std::nullopt;
  const std::string cmd = std::string(nm) + " '" + lib + "' 2>/dev/null";
  std::unique_ptr<FILE, int (*)(FILE*)> p(popen(cmd.c_str(), "r"), pclose);
  if (!p) return std::nullopt;
  std::string text;
  char buf[4096];
  for (size_t n; (n = fread(buf, 1, sizeof buf, p.get())) > 0;) text.append(buf, n);
  return ParseNm(text);
}

// The mismatch for one registration, or empty when it agrees or the
// library does not know the function.
std::string Check(const hle::Registration& r, const LibSymbols& lib) {
  auto it = lib.find(r.name);
  if (it == lib.end()) return {};
  const Decoration d = it->second;
  char buf[256];
  if (d.stdcall && d.bytes != 4 * r.stack_args) {
    snprintf(buf, sizeof buf, "%s!%s registered with %d stack arguments, the import library says %d bytes",
             r.dll.c_str(), r.name.c_str(), r.stack_args, d.bytes);
    return buf;
  }
  if (!d.stdcall && r.stack_args > 0) {
    snprintf(buf, sizeof buf, "%s!%s registered with %d stack arguments, but it is caller-cleaned", r.dll.c_str(),
             r.name.c_str(), r.stack_args);
    return buf;
  }
  return {};
}

TEST(RuntimeStdcall, TheCheckCatchesWrongCounts) {
  const LibSymbols lib = ParseNm(
      "00000000 T _CreateFileA@28\n00000000 I __imp__CreateFileA@28\n00000000 T _GetTickCount@0\n"
      "00000000 T _wsprintfA\n00000000 I __imp__wsprintfA\n00000000 I __imp__InterlockedIncrement@4\n");
  struct Case {
    const char* name;
    int stack_args;
    bool ok;
  } cases[] = {
      {"CreateFileA", 7, true},    {"CreateFileA", 6, false}, {"CreateFileA", -1, false},
      {"GetTickCount", 0, true},   {"GetTickCount", 1, false}, {"wsprintfA", -1, true},
      {"wsprintfA", 0, true},      {"wsprintfA", 2, false},    {"NotInTheLibrary", 3, true},
      {"InterlockedIncrement", 1, true}, {"InterlockedIncrement", 2, false},
  };
  for (const Case& c : cases)
    EXPECT_EQ(Check({"kernel32.dll", c.name, c.stack_args}, lib).empty(), c.ok) << c.name << " " << c.stack_args;
}

TEST(RuntimeStdcall, EveryRegisteredHandlerMatchesTheImportLibraries) {
  // The oracle itself must be readable, or the check below proves nothing.
  const auto k32 = ReadImportLibrary("kernel32.dll");
  ASSERT_TRUE(k32) << "i686-w64-mingw32-nm or mingw-w64's import libraries are not installed";
  ASSERT_TRUE(k32->count("CreateFileA"));
  EXPECT_EQ(k32->at("CreateFileA").bytes, 28);
  ASSERT_TRUE(k32->count("InterlockedCompareExchange"));  // known by its import pointer only
  EXPECT_EQ(k32->at("InterlockedCompareExchange").bytes, 12);

  std::map<std::string, std::optional<LibSymbols>> libs;
  int checked = 0;
  for (const hle::Registration& r : hle::Registrations()) {
    if (r.name.empty() || r.name[0] == '#') continue;  // by ordinal: no decorated name
    auto it = libs.find(r.dll);
    if (it == libs.end()) it = libs.emplace(r.dll, ReadImportLibrary(r.dll)).first;
    if (!it->second) continue;
    if (it->second->count(r.name)) ++checked;
    const std::string bad = Check(r, *it->second);
    EXPECT_TRUE(bad.empty()) << bad;
  }
  RecordProperty("checked", checked);
}

// A handler registered under a name its DLL does not export is never bound.
TEST(RuntimeStdcall, EveryWindowingHandlerIsAnExportOfItsDll) {
  for (const char* dll : {"user32.dll", "imm32.dll"}) {
    const auto lib = ReadImportLibrary(dll);
    ASSERT_TRUE(lib) << dll;
    int n = 0;
    for (const hle::Registration& r : hle::Registrations()) {
      if (r.dll != dll || r.name[0] == '<') continue;  // "<edit>": window procedures reached by address only
      EXPECT_TRUE(lib->count(r.name)) << dll << "!" << r.name << " is not in the import library";
      ++n;
    }
    EXPECT_GT(n, 8) << dll;
  }
}

}  // namespace
}  // namespace talvo
