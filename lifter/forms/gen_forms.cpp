// Writes one form-test source the way talvo_lift's --x87-test, --int-test and
// --sse-test do, for the form-test build:
//   lift_form_gen KIND OUT EXE SYMBOLS [EXE SYMBOLS]...
// (KIND x87, int or sse). The first file loads at its own base, each further
// one at its own 8 MiB step from 0x10000000, so that several guests give one table.
#include <cstdio>
#include <memory>
#include <string>

#include "lifter/form_tests.h"
#include "lifter/output.h"

int main(int argc, char** argv) {
  if (argc < 5 || argc % 2 == 0) {
    std::fprintf(stderr, "usage: lift_form_gen x87|int|sse out.cpp file.exe symbols-folder [file symbols]...\n");
    return 2;
  }
  const std::string kind = argv[1];
  auto program = std::make_unique<lifter::Program>();
  std::string error;
  for (int i = 3; i + 1 < argc; i += 2) {
    const uint32_t base = i == 3 ? 0 : 0x10000000u + uint32_t(i - 5) * 0x00800000u;
    if (!program->Load(argv[i], argv[i + 1], base, error)) {
      std::fprintf(stderr, "load %s: %s\n", argv[i], error.c_str());
      return 1;
    }
  }
  lifter::Decoder decoder;
  if (kind == "x87") return lifter::WriteX87Test(*program, decoder, argv[2], lifter::kPrologue);
  if (kind == "int") return lifter::WriteIntTest(*program, decoder, argv[2], lifter::kPrologue);
  if (kind == "sse") return lifter::WriteSseTest(*program, decoder, argv[2], lifter::kPrologue);
  std::fprintf(stderr, "unknown kind %s\n", argv[1]);
  return 2;
}
