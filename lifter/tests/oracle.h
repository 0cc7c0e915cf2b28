// What binutils says about a 32-bit PE file: its function symbols (COFF
// type "function"), the instruction starts of a linear disassembly of its
// executable sections, and the addresses each instruction names. Nobody on
// this project wrote objdump, so it checks the lifter's decoder and
// discovery from the outside.
#pragma once

#include <cctype>
#include <cstdint>
#include <string_view>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lifter/program.h"
#include "lifter/tests/test_util.h"

namespace lifter::test {

inline unsigned HexDigit(char c) {
  return c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10;
}

struct Oracle {
  std::set<u32> functions;               // function symbols
  std::map<u32, std::string> names;      // one name per function symbol
  std::set<u32> globals;                 // other external symbols in code (asm routines)
  std::set<u32> insn_starts;             // objdump -d instruction addresses
  std::map<u32, std::vector<u32>> refs;  // instruction -> hex numbers in its text

  // `m` is the module as loaded at its preferred base (for section addresses).
  static Oracle Read(const std::string& objdump, const std::string& file, const Module& m) {
    Oracle o;
    std::istringstream syms(Capture(objdump + " -t '" + file + "'"));
    std::regex sym(R"(\(sec\s+(\d+)\)\(fl 0x[0-9a-f]+\)\(ty\s+([0-9a-f]+)\)\(scl\s+\d+\) \(nx \d\) 0x([0-9a-f]+) (\S+))");
    std::smatch mm;
    for (std::string line; std::getline(syms, line);) {
      if (!std::regex_search(line, mm, sym)) continue;
      int sec = std::stoi(mm[1]);
      unsigned type = std::stoul(mm[2], nullptr, 16);
      if (sec < 1 || sec > static_cast<int>(m.image.sections.size())) continue;
      const talvo::PeSection& s = m.image.sections[sec - 1];
      if (!(s.characteristics & 0x20000000)) continue;
      u32 a = s.address + static_cast<u32>(std::stoul(mm[3], nullptr, 16));
      if ((type & 0x30) != 0x20) {
        if (line.find("(scl   2)") != std::string::npos) o.globals.insert(a);
        continue;
      }
      o.functions.insert(a);
      o.names.emplace(a, mm[4]);
    }
    // objdump -d lines: "  401000:\tmov    0x4(%esp),%eax". Parsed by hand:
    // the DLLs give hundreds of thousands of lines.
    std::string dis = Capture(objdump + " -d --no-show-raw-insn '" + file + "'");
    size_t pos = 0;
    while (pos < dis.size()) {
      size_t eol = dis.find('\n', pos);
      if (eol == std::string::npos) eol = dis.size();
      std::string_view line(dis.data() + pos, eol - pos);
      pos = eol + 1;
      size_t i = 0;
      while (i < line.size() && line[i] == ' ') ++i;
      size_t digits = i;
      u32 a = 0;
      while (i < line.size() && std::isxdigit(static_cast<unsigned char>(line[i])))
        a = a * 16 + HexDigit(line[i++]);
      if (i == digits || i + 1 >= line.size() || line[i] != ':' || line[i + 1] != '\t') continue;
      o.insn_starts.insert(a);
      // Every run of 6 to 8 hex digits, with or without "0x": call and jump
      // targets, immediates, displacements.
      std::vector<u32>& r = o.refs[a];
      std::string_view text = line.substr(i + 2);
      for (size_t k = 0; k < text.size();) {
        if (!std::isxdigit(static_cast<unsigned char>(text[k])) ||
            (k > 0 && (std::isalnum(static_cast<unsigned char>(text[k - 1])) && !(k >= 2 && text[k - 1] == 'x' && text[k - 2] == '0')))) {
          ++k;
          continue;
        }
        size_t start = k;
        u32 v = 0;
        while (k < text.size() && std::isxdigit(static_cast<unsigned char>(text[k]))) v = v * 16 + HexDigit(text[k++]);
        size_t n = k - start;
        bool word_end = k == text.size() || !std::isalnum(static_cast<unsigned char>(text[k]));
        if (n >= 6 && n <= 8 && word_end) r.push_back(v);
      }
    }
    return o;
  }

  // The function symbol whose body holds `a` (the greatest start at or below).
  u32 FunctionOf(u32 a) const {
    auto it = functions.upper_bound(a);
    return it == functions.begin() ? 0 : *--it;
  }
};

}  // namespace lifter::test
