// Writes the golden tables of the lifted x87 tests from this CPU's x87
// unit: for every sequence of x87_cases.h, random starting states and the
// state the unit leaves after running the sequence's bytes; and the
// boundary windows of x87_windows.h with the unit's answers. Other
// processors check their lifted code and run fronts against them
// (x87_exec_golden_test.cpp, x87_windows_test.cpp).
#include <cstdio>
#include <functional>

#include "lifter/tests/x87_exec_rig.h"
#include "lifter/tests/x87_windows.h"

using namespace x87exec;

namespace {

// Writes the lines to path through a temporary file, so that a failed run
// leaves no partial table behind.
bool WriteTable(const char* path, const std::function<void(FILE*)>& lines) {
  const std::string tmp = std::string(path) + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) {
    std::perror(tmp.c_str());
    return false;
  }
  lines(f);
  if (std::fclose(f) != 0 || std::rename(tmp.c_str(), path) != 0) {
    std::perror(path);
    return false;
  }
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 3) {
    std::fprintf(stderr, "usage: x87_exec_golden_gen SEQUENCES_OUTPUT WINDOWS_OUTPUT\n");
    return 2;
  }
  const bool sequences = WriteTable(argv[1], [](FILE* f) {
    Rng g{0x2545F4914F6CDD1Dull};
    for (const X87CaseBytes& c : kX87CaseBytes) {
      const std::vector<uint8_t> code = Bytes(c.hex);
      for (int i = 0; i < kGoldenStarts; ++i) {
        const Start s = RandomStart(g);
        std::fprintf(f, "%s\n", GoldenLine(c.name, s, RunNative(code, s)).c_str());
      }
    }
  });
  const bool windows = WriteTable(argv[2], [](FILE* f) {
    for (const x87windows::Case& c : x87windows::Cases())
      std::fprintf(f, "%s\n", x87windows::Line(x87windows::WithHostAnswer(c)).c_str());
  });
  return sequences && windows ? 0 : 1;
}
