// What binutils says about a 32-bit PE file: its function symbols (COFF
// type "function"), the instruction starts of a linear disassembly of its
// executable sections, and the addresses each instruction names. Nobody on
// this project wrote objdump, so it checks the lifter's decoder and
// discovery from the outside.
#pragma once

#include <cstdint>
#include <map>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "lifter/program.h"
#include "lifter/tests/test_util.h"

namespace lifter::test {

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
    std::istringstream dis(Capture(objdump + " -d --no-show-raw-insn '" + file + "'"));
    std::regex insn(R"(^\s*([0-9a-f]+):\t(\S.*)$)");
    std::regex number(R"((?:\$0x|0x|\b)([0-9a-f]{6,8})\b)");
    for (std::string line; std::getline(dis, line);) {
      if (!std::regex_match(line, mm, insn)) continue;
      u32 a = static_cast<u32>(std::stoul(mm[1], nullptr, 16));
      o.insn_starts.insert(a);
      std::string text = mm[2];
      std::vector<u32>& r = o.refs[a];
      for (auto it = std::sregex_iterator(text.begin(), text.end(), number); it != std::sregex_iterator(); ++it)
        r.push_back(static_cast<u32>(std::stoul((*it)[1], nullptr, 16)));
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
