// Writes the golden table of the lifted x87 sequences: for every sequence of
// x87_cases.h, random starting states and the state this CPU's x87 unit
// leaves after running the sequence's bytes. Other processors check their
// lifted code against it (x87_exec_golden_test.cpp).
#include <cstdio>

#include "lifter/tests/x87_exec_rig.h"

using namespace x87exec;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: x87_exec_golden_gen OUTPUT\n");
    return 2;
  }
  const std::string tmp = std::string(argv[1]) + ".tmp";
  FILE* f = std::fopen(tmp.c_str(), "w");
  if (!f) {
    std::perror(tmp.c_str());
    return 1;
  }
  Rng g{0x2545F4914F6CDD1Dull};
  for (const X87CaseBytes& c : kX87CaseBytes) {
    const std::vector<uint8_t> code = Bytes(c.hex);
    for (int i = 0; i < kGoldenStarts; ++i) {
      const Start s = RandomStart(g);
      std::fprintf(f, "%s\n", GoldenLine(c.name, s, RunNative(code, s)).c_str());
    }
  }
  if (std::fclose(f) != 0 || std::rename(tmp.c_str(), argv[1]) != 0) {
    std::perror(argv[1]);
    return 1;
  }
  return 0;
}
