// What the machine needs before the game can be built and run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "setup/engine/paths.h"
#include "setup/engine/platform.h"

namespace talvo::setup {

struct Prerequisite {
  std::string name;
  bool ok = false;
  std::string detail;
};

inline constexpr int64_t requiredFreeBytes = 2500000000;

class RunStop;

// The four rows, always in order, measured on this host or with the probes
// given. stop, when given, ends the probes' tools (the rows are then of no
// use).
std::vector<Prerequisite> prerequisites(const Paths& paths);
std::vector<Prerequisite> prerequisites(const Paths& paths, const PrerequisiteProbes& probes, RunStop* stop = nullptr);
bool commandLineToolsInstalled(const PrerequisiteProbes& probes);
// The available bytes of the volume holding path or its nearest existing
// parent; 0 when unknown.
int64_t freeBytes(const std::string& path);
// The row for a number of free bytes, on the disk named (when known).
Prerequisite diskSpaceRow(int64_t free, const std::string& disk = {});
// Why nothing can be made in the data folder (or, before it exists, in the
// nearest folder that does): the host's reason; empty when something can.
std::string cannotWriteReason(const std::string& data);

}  // namespace talvo::setup
