// The drawing layer's verbs of the command line.
#include <cstdio>
#include <filesystem>

#include "setup/cli.h"
#include "setup/render.h"
#include "setup/ui/previews.h"
#include "setup/ui/verbs.h"

namespace talvo::setup::SetupCLI {
namespace {

// Relative text is resolved against the current directory. When that fails, the text is used as
// given, so a bad path is left for the drawing code to report.
std::filesystem::path folderArgument(const std::string& arg) {
  std::error_code ec;
  std::filesystem::path p = std::filesystem::absolute(arg, ec);
  return ec ? std::filesystem::path(arg) : p;
}

// Parses every argument as a number; false when one is no number.
bool numbers(const std::vector<std::string>& args, size_t count, double* out) {
  // args must hold at least count entries and out must have room for as many. On false, out is
  // filled only up to the bad argument.
  for (size_t i = 0; i < count; ++i) {
    auto v = parseNumber(args[i]);
    if (!v) return false;
    out[i] = *v;
  }
  return true;
}

// Pushes out what stdio still buffers before the status goes back to the caller.
int finish(int status) {
  std::fflush(stdout);
  return status;
}

int verbBars(const std::vector<std::string>& args, const Paths& paths) {
  return finish(Previews::bars(folderArgument(args[0]), paths.kit));
}

int verbRender(const std::vector<std::string>& args, const Paths& paths) {
  return finish(Previews::render(folderArgument(args[0]), paths));
}

int verbBarBench(const std::vector<std::string>& args, const Paths&) {
  double v[2];
  if (!numbers(args, 2, v)) return 2;
  return finish(Previews::benchBar(v[0], v[1]));
}

int verbSweep(const std::vector<std::string>& args, const Paths&) {
  double v[1];
  if (!numbers(args, 1, v)) return 2;
  verbs::sweep(v[0], stdout);
  return finish(0);
}

int verbSweepLight(const std::vector<std::string>& args, const Paths&) {
  double v[2];
  if (!numbers(args, 2, v)) return 2;
  // Only the presence of a third argument counts, not its text.
  verbs::sweepLight(v[0], v[1], args.size() > 2, stdout);
  return finish(0);
}

int verbFillColors(const std::vector<std::string>&, const Paths&) {
  verbs::fillColors(stdout);
  return finish(0);
}

int verbEdge(const std::vector<std::string>& args, const Paths&) {
  double v[2];
  if (!numbers(args, 2, v)) return 2;
  verbs::edge(v[0], v[1], stdout);
  return finish(0);
}

int verbEdgeRays(const std::vector<std::string>& args, const Paths&) {
  // Any argument other than the exact word "still" acts as if none was given.
  verbs::edgeRays(args.size() == 1 && args[0] == "still", stdout);
  return finish(0);
}

int verbDetails(const std::vector<std::string>&, const Paths&) {
  verbs::details(stdout);
  return finish(0);
}

// The counts guard the indexing: the verbs read args[0] and args[1] without a size check, so
// minArgs must cover every index a verb uses unconditionally.
constexpr Verb kDrawingVerbs[] = {
    {"render", 1, 1, verbRender},
    {"bars", 1, 1, verbBars},
    {"bar-bench", 2, 2, verbBarBench},
    {"sweep", 1, 1, verbSweep},
    {"sweep-light", 2, 3, verbSweepLight},
    {"fill-colors", 0, 0, verbFillColors},
    {"edge", 2, 2, verbEdge},
    {"edge-rays", 0, 1, verbEdgeRays},
    {"details", 0, 0, verbDetails},
};

}  // namespace

// The span points at a static table, so it stays valid until the process ends.
std::span<const Verb> drawingVerbs() { return kDrawingVerbs; }

}  // namespace talvo::setup::SetupCLI
