// Numbers from mingw-w64's headers: a C file of "int name = value;"
// definitions compiled with i686-w64-mingw32-gcc -S, read back as
// name -> value from the ".long" after each label (zero values are placed
// in .bss as ".space").
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <fstream>
#include <map>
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

#ifdef TALVO_WIN32_LAYOUT_S
// The table of win32_layout.c (size_T, off_T__field, k_NAME) for the tests
// built with its assembly's path; a name it lacks fails the test.
inline uint32_t LayoutValue(const std::string& name) {
  static const std::map<std::string, uint32_t> table = ReadMingwTable(TALVO_WIN32_LAYOUT_S);
  auto it = table.find(name);
  if (it == table.end()) {
    ADD_FAILURE() << name << " is not in the mingw table";
    return 0;
  }
  return it->second;
}
inline uint32_t LayoutOffset(const std::string& type, const std::string& field) {
  return LayoutValue("off_" + type + "__" + field);
}
#endif

}  // namespace talvo::test
