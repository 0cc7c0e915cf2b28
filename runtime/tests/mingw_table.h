// Numbers from mingw-w64's headers: a C file of "int name = value;"
// definitions compiled with i686-w64-mingw32-gcc -S, read back as
// name -> value from the ".long" after each label (zero values are placed
// in .bss as ".space").
#pragma once


// The layouts and numbers of mingw-w64's headers, read from the assembly of
// win32_layout.c (the path is TALVO_WIN32_LAYOUT_S): size_T, off_T__field
// and k_NAME, each the ".long" after its label.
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


inline const std::map<std::string, uint32_t>& Mingw() {
  static const std::map<std::string, uint32_t> table = [] {
    std::map<std::string, uint32_t> t;
    std::ifstream in(TALVO_WIN32_LAYOUT_S);
    std::string label;
    for (std::string line; std::getline(in, line);) {
      if (!line.empty() && line[0] == '_' && line.back() == ':') {
        label = line.substr(1, line.size() - 2);
      } else if (!label.empty() && line.find(".long") != std::string::npos) {
        t[label] = uint32_t(std::stoll(line.substr(line.find(".long") + 5)));
        label.clear();
      } else if (!label.empty() && line.find(".space") != std::string::npos) {
        t[label] = 0;  // zero-valued: placed in .bss
        label.clear();
      }
    }
    return t;
  }();
  return table;
}

inline uint32_t M(const std::string& name) {
  auto it = Mingw().find(name);
  if (it == Mingw().end()) {
    ADD_FAILURE() << name << " is not in the mingw table";
    return 0;
  }
  return it->second;
}
inline uint32_t Off(const std::string& type, const std::string& field) { return M("off_" + type + "__" + field); }

}  // namespace talvo::test
