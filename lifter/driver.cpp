#include "lifter/driver.h"

#include <memory>
#include <string>

#include "lifter/cli.h"
#include "lifter/discovery.h"
#include "lifter/emitter.h"
#include "lifter/form_tests.h"
#include "lifter/output.h"

namespace lifter {

void DumpFunction(const Program& program, const Decoder& decoder, u32 address, FILE* out) {
  Function fn;
  BuildFunction(program, decoder, address, fn);
  for (const auto& [a, insn] : fn.insns) {
    std::fprintf(out, "%08X  %-40s", a, decoder.Format(insn).c_str());
    const int count = insn.ok ? insn.decoded.operand_count : 0;
    for (int i = 0; i < count; ++i) {
      const ZydisDecodedOperand& op = insn.operands[i];
      const char* kind = "?";
      switch (op.type) {
        case ZYDIS_OPERAND_TYPE_REGISTER: kind = ZydisRegisterGetString(op.reg.value); break;
        case ZYDIS_OPERAND_TYPE_MEMORY: kind = "mem"; break;
        case ZYDIS_OPERAND_TYPE_IMMEDIATE: kind = "imm"; break;
        default: break;
      }
      std::fprintf(out, " [%d:%s%s sz%d]", i, kind ? kind : "?",
                   i < insn.decoded.operand_count_visible ? "" : "(h)", op.size);
    }
    const char* cat = insn.ok ? ZydisCategoryGetString(insn.decoded.meta.category) : nullptr;
    std::fprintf(out, "  cat=%s\n", cat ? cat : "INVALID");
  }
  std::string text;
  std::set<u32> referenced;
  EmitStats stats;
  const Emitter emitter(program, decoder);
  emitter.EmitFunction(fn, text, referenced, stats);
  emitter.ResolveHostFlags(text);
  Shorten(text);
  std::fputs(text.c_str(), out);
}

namespace {

// What lifts without a word but can never run: code that is not x86, a DLL
// run as the program (its DllMain would be the whole game), an executable
// lifted where Windows never loads it. Returns the exit status, 0 for none.
int RefuseModule(const Program& program, const ModuleArgs& m) {
  const talvo::PeImage& image = program.modules.back().image;
  const char* path = m.path.c_str();
  if (image.clr) {
    std::fprintf(stderr, "load %s: a .NET assembly (it has a CLR header): its code is not x86 code and cannot be lifted\n",
                 path);
    return 1;
  }
  if (program.modules.size() > 1) return 0;
  if (image.is_dll) {
    std::fprintf(stderr, "--exe %s: a DLL, not an executable: give the game's .exe as --exe and the DLL with --module\n",
                 path);
    return 2;
  }
  if (image.base != image.preferred_base) {
    std::fprintf(stderr,
                 "--base %08X: the executable is always loaded at its image base %08X: leave --base out for --exe\n",
                 image.base, image.preferred_base);
    return 2;
  }
  return 0;
}

}  // namespace

int Main(int argc, const char* const* argv) {
  Options options;
  std::string message;
  if (int status = ParseCommandLine(argc, argv, options, message)) {
    std::fputs(message.c_str(), stderr);
    return status;
  }
  if (options.modules.front().path.empty()) {
    std::fputs(kUsage, stderr);
    return 2;
  }
  // The arena is 4 GiB of address space and the program lives for the run.
  auto program = std::make_unique<Program>();
  for (const ModuleArgs& m : options.modules) {
    if (m.symbols.empty()) {
      std::fprintf(stderr, "%s: --symbols missing\n", m.path.c_str());
      return 2;
    }
    std::string error;
    if (!program->Load(m.path, m.symbols, m.base, error)) {
      std::fprintf(stderr, "load %s: %s\n", m.path.c_str(), error.c_str());
      return 1;
    }
    if (int status = RefuseModule(*program, m)) return status;
    if (!m.manifest.empty() && !program->LoadManifest(m.manifest, error)) {
      // A manifest that cannot be read is most often the default one in a
      // folder without it: the line says how to go on, as the usage does.
      const bool unread = error.rfind("cannot open ", 0) == 0;
      std::fprintf(stderr, "manifest: %s%s\n", error.c_str(),
                   unread ? " (name the manifest with --manifest FILE, or lift without one with --manifest '')" : "");
      return 1;
    }
  }
  Decoder decoder;

  if (!options.int_test.empty() || !options.sse_test.empty() || !options.x87_test.empty())
    return RunFormTest(*program, decoder, options.int_test, options.sse_test, options.x87_test);
  if (options.dump != 0) {
    DumpFunction(*program, decoder, options.dump, stdout);
    return 0;
  }

  DiscoveryStats stats;
  std::string error;
  if (!Discover(*program, decoder, options.only, stats, error)) {
    std::fflush(stdout);
    std::fprintf(stderr, "manifest: %s\n", error.c_str());
    return 1;
  }
  std::fputs(DiscoverySummary(*program, stats).c_str(), stdout);
  std::fflush(stdout);
  OutputResult written;
  const bool ok = WriteOutput(*program, decoder, options.out, options.insns_per_file, written, error);
  // What went is said, so that a file that vanished from the folder is
  // never a mystery.
  for (const std::string& name : written.removed) std::printf("removed %s: no longer generated\n", name.c_str());
  if (!ok) {
    std::fflush(stdout);
    std::fputs(error.c_str(), stderr);
    return 1;
  }
  std::printf("instructions: %llu, unimplemented sites: %llu, files: %zu\n",
              static_cast<unsigned long long>(written.instructions),
              static_cast<unsigned long long>(written.unimplemented), written.files);
  return 0;
}

}  // namespace lifter
