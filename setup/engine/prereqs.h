// What the machine needs before the game can be built and run.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "setup/engine/paths.h"

namespace talvo::setup {

struct Prerequisite {
  std::string name;
  bool ok = false;
  std::string detail;
};

inline constexpr int64_t requiredFreeBytes = 2500000000;

struct OsVersion {
  int major = 0, minor = 0, patch = 0;
};

// The host's seams: the system version and the two tool probes. Tests give
// their own.
struct PrerequisiteProbes {
  OsVersion os;
  std::string selectTool = "/usr/bin/xcode-select";
  std::string findTool = "/usr/bin/xcrun";
  static PrerequisiteProbes host();
};

// The four rows, always in order.
std::vector<Prerequisite> prerequisites(const Paths& paths,
                                        const PrerequisiteProbes& probes = PrerequisiteProbes::host());
bool commandLineToolsInstalled(const PrerequisiteProbes& probes = PrerequisiteProbes::host());
// The available bytes of the volume holding path or its nearest existing
// parent; 0 when unknown.
int64_t freeBytes(const std::string& path);
// The row for a number of free bytes.
Prerequisite diskSpaceRow(int64_t free);

}  // namespace talvo::setup
