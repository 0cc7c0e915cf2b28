// Lists and manifests come from outside (exported by a tool, edited by
// hand): any bytes must give a result or a message, never a crash. The input
// is cut at NUL bytes into functions.tsv, exports.tsv, jumptables.tsv and a
// manifest, all read against one loaded guest.
#include <unistd.h>

#include <cstdio>
#include <memory>
#include <string>
#include <string_view>

#include "lifter/program.h"

namespace {

std::string Write(const std::string& path, std::string_view text) {
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(text.data(), 1, text.size(), f);
  std::fclose(f);
  return path;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static std::string dir = [] {
    char tmpl[] = "/tmp/lifter_fuzz_XXXXXX";
    return std::string(mkdtemp(tmpl));
  }();
  static std::unique_ptr<lifter::Program> program = [] {
    auto p = std::make_unique<lifter::Program>();
    for (const char* name : {"functions.tsv", "exports.tsv", "jumptables.tsv"}) Write(dir + "/" + name, "h\n");
    std::string err;
    if (!p->Load(TALVO_K32APP, dir, 0, err)) std::abort();
    return p;
  }();
  std::string_view in(reinterpret_cast<const char*>(data), size);
  std::string_view parts[4];
  for (int i = 0; i < 4; ++i) {
    size_t cut = i < 3 ? in.find('\0') : std::string_view::npos;
    parts[i] = in.substr(0, cut);
    in = cut == std::string_view::npos ? std::string_view() : in.substr(cut + 1);
  }
  Write(dir + "/functions.tsv", parts[0]);
  Write(dir + "/exports.tsv", parts[1]);
  Write(dir + "/jumptables.tsv", parts[2]);
  std::string err;
  program->ReadLists(program->modules[0], dir, err);
  program->LoadManifest(Write(dir + "/m", parts[3]), err);
  // Keep the model small across runs.
  program->functions.clear();
  program->names.clear();
  program->jumptables.clear();
  program->probes.clear();
  return 0;
}
