#include "lifter/cli.h"

#include <cstring>
#include <string_view>

#include "lifter/text.h"

namespace lifter {

// The executable's manifest is not optional: a kit that lost its manifest
// would otherwise lift without its entries and resume sites and fail only
// when the game runs.
const char kUsage[] =
    "usage: talvo_lift --exe game.exe [--symbols dir] [--out dir] [--module game.dll --symbols "
    "dir]...\n"
    "the executable needs a manifest: lifter.manifest in the current folder, another one with --manifest file, or "
    "none with --manifest ''\n";

namespace {

// Numbers that are not numbers would otherwise lift at a silently different
// address ("--base 0x4O0000" reading as 4), so they are command-line errors.
std::string BadNumber(const char* option, std::string_view value, const char* kind) {
  return std::string(option) + ": not a " + kind + " number: \"" + std::string(value) + "\"\n";
}

}  // namespace

int ParseCommandLine(int argc, const char* const* argv, Options& o, std::string& message) {
  message.clear();
  for (int i = 1; i < argc; ++i) {
    const char* opt = argv[i];
    std::string_view name = opt;
    static const char* const kOptions[] = {"--exe",  "--module",   "--symbols",        "--manifest",
                                           "--base", "--out",      "--insns-per-file", "--dump",
                                           "--x87-test", "--int-test", "--sse-test",   "--only"};
    bool known = false;
    for (const char* k : kOptions) known = known || name == k;
    if (!known) {
      message = std::string("unknown argument ") + opt + "\n";
      return 2;
    }
    // The option's value is the next argument, or "" when there is none.
    std::string value = i + 1 < argc ? argv[++i] : "";
    ModuleArgs& last = o.modules.back();
    if (name == "--exe") {
      o.modules.front().path = value;
    } else if (name == "--module") {
      o.modules.push_back(ModuleArgs{value, "", "", 0});
    } else if (name == "--symbols") {
      last.symbols = value;
    } else if (name == "--manifest") {
      last.manifest = value;
    } else if (name == "--base") {
      uint64_t v;
      if (!ParseHex64(value, v)) return message = BadNumber(opt, value, "hex"), 2;
      last.base = static_cast<uint32_t>(v);  // the low 32 bits
    } else if (name == "--out") {
      // An empty name is no folder: creating it fails with a message that
      // names nothing.
      if (value.empty()) return message = "--out: the output folder's name is empty\n", 2;
      o.out = value;
    } else if (name == "--insns-per-file") {
      if (!ParseDec64(value, o.insns_per_file)) return message = BadNumber(opt, value, "decimal"), 2;
    } else if (name == "--dump") {
      if (!ParseHex32(value, o.dump)) return message = BadNumber(opt, value, "hex"), 2;
    } else if (name == "--x87-test") {
      o.x87_test = value;
    } else if (name == "--int-test") {
      o.int_test = value;
    } else if (name == "--sse-test") {
      o.sse_test = value;
    } else if (name == "--only") {
      std::string_view rest = value;
      if (!rest.empty() && rest.back() == ',') rest.remove_suffix(1);  // a final comma adds nothing
      size_t pos = 0;
      for (;;) {
        size_t comma = rest.find(',', pos);
        std::string_view piece = rest.substr(pos, comma == std::string_view::npos ? rest.npos : comma - pos);
        uint32_t a;
        if (!ParseHex32(piece, a)) return message = BadNumber(opt, piece, "hex"), 2;
        o.only.insert(a);
        if (comma == std::string_view::npos) break;
        pos = comma + 1;
      }
    }
  }
  return 0;
}

}  // namespace lifter
