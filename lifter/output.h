// The writing pass of a lift run: the lifted functions cut into numbered C++
// files per module, "table.cpp" with the table of every lifted function, and
// "lift_report.txt"; files are rewritten only when their text changed, and
// generated files a run no longer produces are removed (only files this
// lifter wrote: anything else in the folder stays).
#pragma once

#include <string>
#include <vector>

#include "lifter/emitter.h"

namespace lifter {

// The nine lines that head every generated source file.
extern const char kPrologue[];

struct OutputResult {
  u64 instructions = 0;     // instructions written
  u64 unimplemented = 0;    // unimplemented sites
  size_t files = 0;         // generated files and table.cpp
  std::vector<std::string> removed;  // generated files of an earlier run removed, by name
};

// Writes everything into `folder`. False with the message (ending in "\n")
// to print on stderr when a file cannot be written, the folder cannot be
// created or listed, or a stale file cannot be removed; result.removed then
// still lists what was removed.
bool WriteOutput(const Program& program, const Decoder& decoder, const std::string& folder,
                 u64 insns_per_file, OutputResult& result, std::string& error);

// Writes `content` unless the file already holds exactly these bytes. The
// text goes to a temporary file beside it that then replaces it, so an
// interrupted run never leaves a cut file behind, and SIGINT, SIGTERM or
// SIGHUP remove the temporary before the process ends. On failure *why (when
// given) holds the host's reason.
bool WriteIfChanged(const std::string& path, const std::string& content, std::string* why = nullptr);

}  // namespace lifter
