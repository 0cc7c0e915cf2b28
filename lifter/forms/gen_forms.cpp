// Writes a form test's sources the way talvo_lift's --x87-test, --int-test
// and --sse-test do, for the form-test build:
//   lift_form_gen KIND OUT CHUNKS EXE SYMBOLS [EXE SYMBOLS]...
// (KIND x87, int or sse): OUT holds the table, the lifted functions go to
// CHUNKS further sources OUT_0.cpp .. (OUT itself when CHUNKS is 1), so that
// their compiles run side by side and each needs a fraction of the memory.
// The first file loads at its own base, each further one at its own 8 MiB
// step from 0x10000000, so that several guests give one table; a symbols
// folder of "-" takes the file's exports as its functions.
// KIND mmx takes no files (lift_form_gen mmx OUT CHUNKS): it writes an
// integer-form table of MMX encodings (the guests have none), memory
// operands at [ebx].
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <cstdlib>
#include <memory>
#include <string>

#include "lifter/form_tests.h"
#include "lifter/output.h"

namespace {

// MMX forms, operands in registers or at [ebx].
const char* const kMmx[] = {
    "0f 6e c0", "0f 6e 0b", "0f 7e d1", "0f 7e 1b", "0f 6f e5", "0f 6f 33", "0f 7f 3b", "0f 6f c0",
    "0f 77",    "0f fd c1", "0f fe 13", "0f ed dc", "0f dd ee", "0f dc f8", "0f f9 ca", "0f fa 1b",
    "0f e9 e5", "0f d8 f7", "0f d9 c1", "0f 74 d3", "0f 75 23", "0f 65 ee", "0f d5 f8", "0f e5 ca",
    "0f f5 dc", "0f 67 ee", "0f 6b 3b", "0f 63 c1", "0f db d3", "0f df e5", "0f eb 33", "0f ef ff",
    "0f 70 c1 1b", "0f 70 13 93", "0f 71 f0 03", "0f 71 f1 11", "0f f2 d3", "0f 73 f4 21", "0f d1 2b",
    "0f 72 d6 1f", "0f d3 f8", "0f 71 e1 0f", "0f e1 d3", "0f 72 e4 28", "0f e2 2b", "0f 60 f7",
    "0f 61 03", "0f 62 ca", "0f 68 dc", "0f 69 2b", "0f 6a f7",
};

int WriteMmx(const std::string& path, int chunks) {
  lifter::Decoder decoder;
  lifter::IFormMap forms;
  for (const char* text : kMmx) {
    lifter::IForm f;
    for (const char* p = text; *p;) {
      char* end = nullptr;
      f.bytes.push_back(static_cast<uint8_t>(std::strtoul(p, &end, 16)));
      p = *end ? end + 1 : end;
    }
    lifter::Insn insn;
    if (!ZYAN_SUCCESS(ZydisDecoderDecodeFull(&decoder.decoder, f.bytes.data(), f.bytes.size(), &insn.decoded,
                                             insn.operands)))
      return 1;
    insn.ok = true;
    f.text = decoder.Format(insn);
    for (int i = 0; i < insn.decoded.operand_count_visible; ++i)
      if (insn.operands[i].type == ZYDIS_OPERAND_TYPE_MEMORY) f.scratch = 3;
    forms.emplace(f.bytes, f);
  }
  return lifter::WriteIForms(forms, decoder, path, lifter::kPrologue, false, chunks);
}

}  // namespace

int main(int argc, char** argv) {
  const int chunks = argc > 3 ? std::atoi(argv[3]) : 0;
  if (chunks < 1 || !(argc == 4 ? std::string(argv[1]) == "mmx" : argc >= 6 && argc % 2 == 0)) {
    std::fprintf(stderr,
                 "usage: lift_form_gen x87|int|sse out.cpp chunks file.exe symbols-folder [file symbols]...\n"
                 "       lift_form_gen mmx out.cpp chunks\n");
    return 2;
  }
  if (argc == 4) return WriteMmx(argv[2], chunks);
  const std::string kind = argv[1];
  auto program = std::make_unique<lifter::Program>();
  std::string error;
  for (int i = 4; i + 1 < argc; i += 2) {
    const uint32_t base = i == 4 ? 0 : 0x10000000u + uint32_t(i - 6) * 0x00800000u;
    // "-" for the symbols: no lists, the functions are the file's exports.
    const bool exports_only = std::string(argv[i + 1]) == "-";
    std::string symbols = argv[i + 1];
    if (exports_only) {
      symbols = std::string(argv[2]) + ".lists";
      std::filesystem::create_directories(symbols);
      std::ofstream(symbols + "/functions.tsv") << "address\tsize\tsection\tscope\taliases\tnoreturn\tthunk\tname\n";
      std::ofstream(symbols + "/exports.tsv") << "address\ttype\tordinal\tname\n";
      std::ofstream(symbols + "/jumptables.tsv") << "jump\ttargets\n";
    }
    if (!program->Load(argv[i], symbols, base, error)) {
      std::fprintf(stderr, "load %s: %s\n", argv[i], error.c_str());
      return 1;
    }
    if (exports_only) {
      const lifter::Module& m = program->modules.back();
      for (const talvo::PeExport& e : m.image.exports)
        if (program->InText(e.address)) program->functions.insert(e.address);
    }
  }
  lifter::Decoder decoder;
  if (kind == "x87") return lifter::WriteX87Test(*program, decoder, argv[2], lifter::kPrologue, chunks);
  if (kind == "int") return lifter::WriteIntTest(*program, decoder, argv[2], lifter::kPrologue, chunks);
  if (kind == "sse") return lifter::WriteSseTest(*program, decoder, argv[2], lifter::kPrologue, chunks);
  std::fprintf(stderr, "unknown kind %s\n", argv[1]);
  return 2;
}
