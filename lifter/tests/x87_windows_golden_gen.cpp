// Writes the table of x87_windows.h with this processor's x87 unit's
// answers (x86-64 only). usage: x87_windows_golden_gen OUTPUT
#include <cstdio>
#include <string>

#include "lifter/tests/x87_windows.h"

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: x87_windows_golden_gen OUTPUT\n");
    return 2;
  }
  const std::string tmp = std::string(argv[1]) + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) {
    std::perror(tmp.c_str());
    return 1;
  }
  for (const x87windows::Case& c : x87windows::Cases())
    std::fprintf(f, "%s\n", x87windows::Line(x87windows::WithHostAnswer(c)).c_str());
  if (std::fclose(f) != 0 || std::rename(tmp.c_str(), argv[1]) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
