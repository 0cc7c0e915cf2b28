// Numbers from mingw-w64's headers: a C file of "int name = value;"
// definitions compiled with i686-w64-mingw32-gcc -S, read back as
// name -> value from the ".long" after each label (zero values are placed
// in .bss as ".space").
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
#include <mutex>
#include <string>

namespace talvo::test {

inline std::map<std::string, uint32_t> ReadMingwTable(const std::string& assembly_path) {
  std::map<std::string, uint32_t> t;
  std::ifstream in(assembly_path);
  std::string label;
  for (std::string line; std::getline(in, line);) {
    if (!line.empty() && line[0] == '_' && line.back() == ':') {
      label = line.substr(1, line.size() - 2);
    } else if (!label.empty() && line.find(".long") != std::string::npos) {
      t[label] = uint32_t(std::stoll(line.substr(line.find(".long") + 5)));
      label.clear();
    } else if (!label.empty() && line.find(".space") != std::string::npos) {
      t[label] = 0;
      label.clear();
    }
  }
  return t;
}

// One value of the table in an assembly file, read once per file; a name
// the table lacks fails the test.
inline uint32_t MingwTableValue(const std::string& assembly_path, const std::string& name) {
  static std::mutex mu;
  static std::map<std::string, std::map<std::string, uint32_t>> tables;
  std::lock_guard lock(mu);
  auto t = tables.find(assembly_path);
  if (t == tables.end()) t = tables.emplace(assembly_path, ReadMingwTable(assembly_path)).first;
  auto it = t->second.find(name);
  if (it == t->second.end()) {
    ADD_FAILURE() << name << " is not in the mingw table " << assembly_path;
    return 0;
  }
  return it->second;
}

#ifdef TALVO_WIN32_LAYOUT_S
// The table of win32_layout.c (size_T, off_T__field, k_NAME) for the tests
// built with its assembly's path.
inline uint32_t LayoutValue(const std::string& name) { return MingwTableValue(TALVO_WIN32_LAYOUT_S, name); }
inline uint32_t LayoutOffset(const std::string& type, const std::string& field) {
  return LayoutValue("off_" + type + "__" + field);
}
#endif

}  // namespace talvo::test
