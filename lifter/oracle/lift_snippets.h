// Lifts small code snippets with the real lifter into one C++ source: a
// synthetic module whose executable span holds every snippet at its own
// address, discovery from the snippet entries (and whatever they call), one
// generated function per entry, and a table of them. Form tests compile the
// result and run it beside the native runner.
#pragma once

#include <cstdint>
#include <cstdlib>
#include <string>
#include <vector>

namespace talvo::oracle {

struct Snippet {
  uint32_t address = 0;
  std::vector<uint8_t> bytes;
  std::vector<uint32_t> entries;  // further function entries inside the snippet
  bool resume = false;            // its first instruction is a resume site
};

// Text of the generated source: the generated-file prologue, every lifted
// function, and `const ::talvo::LiftedFn <table>[]` with `uint32_t
// <table>Count` in namespace talvo::oracle. False with a message when the
// snippets cannot be placed or discovery fails. `unimplemented` receives the
// mnemonics written as unimplemented sites, one per line.
bool LiftSnippets(const std::vector<Snippet>& snippets, const std::string& table, std::string& source,
                  std::string& unimplemented, std::string& error);

// Parses "01 D8 C3" (hex bytes separated by blanks).
inline std::vector<uint8_t> ParseHex(const char* text) {
  std::vector<uint8_t> out;
  while (*text) {
    if (*text == ' ') {
      ++text;
      continue;
    }
    char* end = nullptr;
    out.push_back(static_cast<uint8_t>(std::strtoul(text, &end, 16)));
    if (end == text) break;
    text = end;
  }
  return out;
}

}  // namespace talvo::oracle
