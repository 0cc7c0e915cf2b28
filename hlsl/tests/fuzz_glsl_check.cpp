/*
 * Takes the GLSL body of a program the compiler accepted, drops bodies already seen, and passes a
 * sample of the rest to glslangValidator as a child process. The version line, the stage's prelude
 * and the body go into a scratch file, and a non-zero exit status prints the tool's log and
 * aborts. The scratch folder is made on first use, and later checks reuse the same file names in
 * it. Checks in one process must therefore run one after another.
 */
#include "hlsl/tests/fuzz_glsl_check.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <unordered_set>

#include "gfx/glsl_prelude.h"

extern char** environ;

namespace talvo::hlsl::fuzz {
namespace {

// The process's scratch folder, removed at exit (never destroyed itself: the
// exit handler that removes the folder still reads its name).
const std::string& Dir() {
  static const std::string& dir = *[] {
    char tmpl[] = "/tmp/hlsl_fuzz_glsl_XXXXXX";
    if (!mkdtemp(tmpl)) std::abort();
    auto* name = new std::string(tmpl);
    std::atexit([] {
      // rmdir removes only an empty folder, so any further scratch file has to be added to this
      // list.
      for (const char* f : {"/s.vert", "/s.frag", "/s.spv", "/log"}) unlink((Dir() + f).c_str());
      rmdir(Dir().c_str());
    });
    return name;
  }();
  return dir;
}

// glslangValidator -V file -o spv, its output into the log; its exit status.
int Validate(const std::string& file, const std::string& log) {
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  // Standard output is opened on the log first and standard error then duplicated from it, so both
  // share one file offset and neither overwrites the other.
  posix_spawn_file_actions_addopen(&fa, 1, log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, 1, 2);
  const std::string spv = Dir() + "/s.spv";
  const char* argv[] = {TALVO_GLSLANG_VALIDATOR, "-V", file.c_str(), "-o", spv.c_str(), nullptr};
  pid_t pid;
  const int err = posix_spawn(&pid, TALVO_GLSLANG_VALIDATOR, &fa, nullptr, const_cast<char**>(argv), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (err != 0) {
    std::fprintf(stderr, "cannot run %s\n", TALVO_GLSLANG_VALIDATOR);
    std::abort();
  }
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  // A tool killed by a signal gives -1, which the caller treats as a refusal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

}  // namespace

void CheckAcceptedGlsl(const Program& p) {
  static std::unordered_set<size_t> seen;
  if (!seen.insert(std::hash<std::string>()(p.glsl)).second) return;
  const size_t n = seen.size();
  // The count includes this body: numbers 65 to 79 are skipped and 80 is checked.
  if (n > 64 && n % 16 != 0) return;
  const bool vertex = p.stage == Stage::Vertex;
  const std::string file = Dir() + (vertex ? "/s.vert" : "/s.frag");
  {
    // The inner scope closes the stream, so the whole text is on disk before the tool reads it.
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << gfx::kGlslVersionLine << gfx::GlslPrelude(static_cast<uint8_t>(p.stage)) << p.glsl;
  }
  const std::string log = Dir() + "/log";
  if (Validate(file, log) == 0) return;
  std::ifstream in(log);
  const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::fprintf(stderr, "glslangValidator refuses the GLSL of an accepted input:\n%s\n--- body ---\n%s\n", text.c_str(),
               p.glsl.c_str());
  std::abort();
}

}  // namespace talvo::hlsl::fuzz
