/*
 * Checks whether the host can build and run the game and reports each finding as a row with a
 * name, a verdict and a detail. The system row compares versions already held in the probes, the
 * disk row tries a real write in the data folder before measuring space, and the tools row runs
 * the probe commands as child processes. No result is kept, so a repeated call measures disk and
 * tools afresh.
 */
#include "setup/engine/prereqs.h"

#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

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
  // f_bavail counts the blocks an unprivileged user may still take, in units of f_frsize; both are
  // widened before the product.
  return static_cast<int64_t>(vfs.f_bavail) * static_cast<int64_t>(vfs.f_frsize);
}

Prerequisite diskSpaceRow(int64_t free, const std::string& disk) {
  char amount[64];
  std::snprintf(amount, sizeof amount, "%.1f GB free", static_cast<double>(free) / 1e9);
  std::string detail = amount;
  if (!disk.empty()) detail += " on " + disk;
  return {"Free disk space", free >= requiredFreeBytes, detail + ", 2.5 GB needed"};
}

std::string cannotWriteReason(const std::string& data) {
  std::string p = data.empty() ? "/" : data;
  struct stat st {};
  while (::stat(p.c_str(), &st) != 0) {
    // Only a missing path sends the walk up to its parent. Another error, such as EACCES, is
    // itself the reason and is reported at once.
    if (errno != ENOENT || p == "/") return std::strerror(errno);
    p = parentPath(p);
  }
  if (!S_ISDIR(st.st_mode)) return p == data ? "not a folder" : p + " is not a folder";
  // Permissions alone do not tell (a read-only disk, an administrator who
  // may write anywhere): a folder is made and removed again.
  std::string probe = joinPath(p, ".orindel-write-XXXXXX");
  // mkdtemp writes the name it chose over the X's in probe, so the rmdir below removes that very
  // folder.
  if (::mkdtemp(probe.data()) == nullptr) return std::strerror(errno);
  ::rmdir(probe.c_str());
  return {};
}

namespace {
bool succeeds(const std::vector<std::string>& command, RunStop* stop = nullptr) {
  if (command.empty()) return false;
  return run(command[0], std::vector<std::string>(command.begin() + 1, command.end()), stop).first == 0;
}
}  // namespace

bool commandLineToolsInstalled(const PrerequisiteProbes& probes) {
  return succeeds(probes.firstProbe) && succeeds(probes.secondProbe);
}

std::vector<Prerequisite> prerequisites(const Paths& paths) {
  return prerequisites(paths, PrerequisiteProbes::host(paths));
}

std::vector<Prerequisite> prerequisites(const Paths& paths, const PrerequisiteProbes& probes, RunStop* stop) {
  std::vector<Prerequisite> rows;
  rows.push_back({probes.processorRow, true, probes.processor});
  // Versions compare as numbers, major first: 5.10.0 passes a minimum of 5.4.0, and an unreadable
  // 0.0.0 fails.
  rows.push_back({probes.systemRow, probes.os >= probes.minimum,
                  probes.system + " " + std::to_string(probes.os.major) + "." + std::to_string(probes.os.minor) + "." +
                      std::to_string(probes.os.patch)});
  // Where nothing can be written, the free space is of no use.
  std::string unwritable = cannotWriteReason(paths.data);
  if (unwritable.empty())
    rows.push_back(diskSpaceRow(freeBytes(paths.data), platform::diskName(paths.data)));
  else
    rows.push_back({"Free disk space", false, "cannot write in " + paths.data + ": " + unwritable});
  bool first = succeeds(probes.firstProbe, stop);
  bool tools = first && succeeds(probes.secondProbe, stop);
  // secondMissing applies only when the first probe passed and the second failed; if the first
  // failed, toolsMissing is shown.
  std::string detail = tools ? "installed" : first && !probes.secondMissing.empty() ? probes.secondMissing : probes.toolsMissing;
  rows.push_back({probes.toolsRow, tools, detail});
  return rows;
}

}  // namespace talvo::setup
