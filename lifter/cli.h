// Command line of talvo_lift: one record per guest module plus the run
// options.
#pragma once

#include <cstdint>
#include <set>
#include <string>
#include <vector>

namespace lifter {

struct ModuleArgs {
  std::string path;      // host path of the PE file
  std::string symbols;   // folder with functions.tsv, exports.tsv, jumptables.tsv
  std::string manifest;  // manifest path; empty: none
  uint32_t base = 0;     // load base; 0: the image's preferred base
};

struct Options {
  // Record 0 is the executable; each --module appends one.
  std::vector<ModuleArgs> modules{ModuleArgs{"", "symbols", "lifter.manifest", 0}};
  std::string out = "generated";
  uint64_t insns_per_file = 12000;
  uint32_t dump = 0;  // 0: dump mode off
  std::string x87_test, int_test, sse_test;
  std::set<uint32_t> only;
};

// Parses argv[1..argc). Returns 0 on success, else 2 with the message
// (ending in "\n") to print on stderr. An empty executable path is not
// checked here: the caller prints the usage text for it.
int ParseCommandLine(int argc, const char* const* argv, Options& options, std::string& message);

extern const char kUsage[];

}  // namespace lifter
