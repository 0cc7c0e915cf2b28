#include "setup/engine/prereqs.h"

#include <sys/stat.h>
#include <sys/statvfs.h>

#include <cstdio>

#include "setup/engine/child.h"

namespace talvo::setup {

int64_t freeBytes(const std::string& path) {
  std::string p = path.empty() ? "/" : path;
  struct stat st {};
  while (::stat(p.c_str(), &st) != 0) {
    if (p == "/") break;
    p = parentPath(p);
  }
  struct statvfs vfs {};
  if (::statvfs(p.c_str(), &vfs) != 0) return 0;
  return static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
}

Prerequisite diskSpaceRow(int64_t free) {
  char detail[96];
  std::snprintf(detail, sizeof detail, "%.1f GB free, %.1f GB needed", static_cast<double>(free) / 1e9, 2.5);
  return {"Free disk space", free >= requiredFreeBytes, detail};
}

namespace {
bool succeeds(const std::vector<std::string>& command) {
  if (command.empty()) return false;
  return run(command[0], std::vector<std::string>(command.begin() + 1, command.end())).first == 0;
}
}  // namespace

bool commandLineToolsInstalled(const PrerequisiteProbes& probes) {
  return succeeds(probes.firstProbe) && succeeds(probes.secondProbe);
}

std::vector<Prerequisite> prerequisites(const Paths& paths) {
  return prerequisites(paths, PrerequisiteProbes::host(paths));
}

std::vector<Prerequisite> prerequisites(const Paths& paths, const PrerequisiteProbes& probes) {
  std::vector<Prerequisite> rows;
  rows.push_back({probes.processorRow, true, probes.processor});
  rows.push_back({probes.systemRow, probes.os >= probes.minimum,
                  probes.system + " " + std::to_string(probes.os.major) + "." + std::to_string(probes.os.minor) + "." +
                      std::to_string(probes.os.patch)});
  rows.push_back(diskSpaceRow(freeBytes(paths.data)));
  bool first = succeeds(probes.firstProbe);
  bool tools = first && succeeds(probes.secondProbe);
  std::string detail = tools ? "installed" : first && !probes.secondMissing.empty() ? probes.secondMissing : probes.toolsMissing;
  rows.push_back({probes.toolsRow, tools, detail});
  return rows;
}

}  // namespace talvo::setup
