#include "setup/engine/platform.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/utsname.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <sstream>

#if defined(__APPLE__)
#include <sys/mount.h>
#include <sys/param.h>
#include <sys/sysctl.h>
#else
#include <sys/sysmacros.h>
#endif

namespace talvo::setup {

PrerequisiteProbes PrerequisiteProbes::host(const Paths& paths) { return platform::machineProbes(paths); }

namespace platform {

namespace {

OsVersion parseVersion(const char* text) {
  OsVersion v;
  std::sscanf(text, "%d.%d.%d", &v.major, &v.minor, &v.patch);
  return v;
}

#if !defined(__APPLE__)
// What to do where no installer of the compiler tools runs.
constexpr const char* kInstallClang = "install clang with your package manager (apt install clang)";

// KEY=value from the kit's tools.env, its single quotes removed; empty when
// the file or the key is missing.
std::string toolsEnv(const Paths& paths, const std::string& key) {
  FileRead file = readFile(joinPath(paths.kit, "tools.env"), 65536);
  if (!file.ok()) return {};
  std::istringstream in(file.bytes);
  std::string line;
  while (std::getline(in, line)) {
    if (line.compare(0, key.size() + 1, key + "=") != 0) continue;
    std::string value = line.substr(key.size() + 1);
    if (value.size() >= 2 && value.front() == '\'' && value.back() == '\'') value = value.substr(1, value.size() - 2);
    return value;
  }
  return {};
}
#endif

}  // namespace

OsVersion systemVersion() {
#if defined(__APPLE__)
  char text[64] = {};
  size_t size = sizeof text - 1;
  if (sysctlbyname("kern.osproductversion", text, &size, nullptr, 0) != 0) return {};
  return parseVersion(text);
#else
  struct utsname u {};
  if (uname(&u) != 0) return {};
  return parseVersion(u.release);
#endif
}

PrerequisiteProbes machineProbes([[maybe_unused]] const Paths& paths) {
  PrerequisiteProbes p;
  p.os = systemVersion();
#if !defined(__APPLE__)
  // Child steps are watched through process file descriptors, which waitid
  // accepts from Linux 5.4 on.
  p.system = "Linux";
  p.minimum = {5, 4, 0};
  std::string cxx = toolsEnv(paths, "TALVO_CXX");
  p.firstProbe = {cxx.empty() ? "/usr/bin/clang++" : cxx, "--version"};
  // The lifter has no harmless invocation; that it can be run is the measure.
  std::string lift = toolsEnv(paths, "TALVO_LIFT");
  p.secondProbe = {"/usr/bin/test", "-x", lift};
  // No installer runs from here: the row says what to install.
  p.installTools.clear();
  struct utsname u {};
  p.processorRow = "64-bit processor";
  p.processor = uname(&u) == 0 ? u.machine : "unknown";
  p.systemRow = "Linux 5.4 or later";
  p.toolsRow = "Compiler tools (clang)";
  p.toolsMissing = std::string("not found: ") + kInstallClang;
  // The lifter comes with the kit, not from a package.
  p.secondMissing = lift.empty() ? "the kit's tools.env names no lifter (TALVO_LIFT)"
                                 : "the kit's lifter cannot be run: " + lift;
#endif
  return p;
}

const HostTexts& hostTexts() {
#if defined(__APPLE__)
  static const HostTexts texts{"NATIVE ON APPLE SILICON", "Mac", "this Mac"};
#else
  static const HostTexts texts{"NATIVE ON LINUX", "Computer", "this computer"};
#endif
  return texts;
}

std::string diskName(const std::string& path) {
  std::string p = path.empty() ? "/" : path;
  struct stat st {};
  while (::stat(p.c_str(), &st) != 0) {
    if (p == "/") return {};
    p = parentPath(p);
  }
#if defined(__APPLE__)
  struct statfs fs {};
  if (::statfs(p.c_str(), &fs) != 0) return {};
  std::string from = fs.f_mntfromname;
  return from.rfind("/dev/", 0) == 0 ? from : std::string(fs.f_mntonname);
#else
  // "id parent major:minor root mount-point options ... - type source ..."
  FileRead file = readFile("/proc/self/mountinfo", 4 << 20);
  if (!file.ok()) return {};
  std::istringstream in(file.bytes);
  std::string line, found;
  std::string device = std::to_string(major(st.st_dev)) + ":" + std::to_string(minor(st.st_dev));
  while (std::getline(in, line)) {
    std::istringstream fields(line);
    std::string id, parent, numbers, root, mountPoint;
    fields >> id >> parent >> numbers >> root >> mountPoint;
    if (numbers != device) continue;
    size_t dash = line.find(" - ");
    std::string type, source;
    if (dash != std::string::npos) std::istringstream(line.substr(dash + 3)) >> type >> source;
    // The last mount of the device is the one that shows; a device name
    // is what disk tools show, where there is one.
    found = source.rfind("/dev/", 0) == 0 ? source : mountPoint;
  }
  // Mount points escape blanks as octal (\040).
  std::string out;
  for (size_t i = 0; i < found.size(); ++i) {
    if (found[i] == '\\' && i + 3 < found.size()) {
      int c = 0;
      if (std::sscanf(found.c_str() + i + 1, "%3o", &c) == 1) {
        out += static_cast<char>(c);
        i += 3;
        continue;
      }
    }
    out += found[i];
  }
  return out;
#endif
}

std::string toolsNeeded() {
#if defined(__APPLE__)
  return "Apple's Command Line Tools are needed";
#else
  return std::string("the compiler tools are needed: ") + kInstallClang;
#endif
}

// The game switches on Ctrl with the platform's command key (SDL's GUI
// modifier) and F: Cmd on a Mac, the Super (Windows) key elsewhere.
std::string fullscreenKeys() {
#if defined(__APPLE__)
  return "Ctrl+Cmd+F";
#else
  return "Ctrl+Super+F";
#endif
}

namespace {

// Closes the descriptors from..to (inclusive); only system calls, as
// between fork and exit of a threaded process.
void closeRange(int from, int to) {
  if (from > to) return;
#if defined(SYS_close_range)
  if (::syscall(SYS_close_range, static_cast<unsigned>(from), static_cast<unsigned>(to), 0u) == 0) return;
#endif
  struct rlimit rl {};
  int limit = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY
                  ? static_cast<int>(std::min<rlim_t>(rl.rlim_cur, 1 << 20))
                  : 1 << 16;
  for (int fd = from; fd <= std::min(to, limit - 1); ++fd) ::close(fd);
}

[[noreturn]] void watchGroup(int life, int keepFd) {
  ::setpgid(0, 0);
  int low = keepFd >= 0 ? std::min(life, keepFd) : life;
  int high = keepFd >= 0 ? std::max(life, keepFd) : life;
  closeRange(0, low - 1);
  closeRange(low + 1, high - 1);
  closeRange(high + 1, 0x7fffffff);
  for (;;) {
    char b;
    ssize_t n = ::read(life, &b, 1);
    if (n == 0 || (n < 0 && errno != EINTR)) break;
  }
  // The pipe ended: Orindel closed the watch or is gone.
  ::kill(0, SIGKILL);
  ::_exit(0);
}

}  // namespace

int startGroupWatch(int keepFd, GroupWatch* watch) {
  // Close-on-exec from the start: a child another thread starts meanwhile
  // must not keep the pipe open.
  int life[2];
#if defined(__APPLE__)
  if (::pipe(life) != 0) return errno;
  ::fcntl(life[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(life[1], F_SETFD, FD_CLOEXEC);
#else
  if (::pipe2(life, O_CLOEXEC) != 0) return errno;
#endif
  pid_t pid = ::fork();
  if (pid < 0) {
    int e = errno;
    ::close(life[0]);
    ::close(life[1]);
    return e;
  }
  if (pid == 0) watchGroup(life[0], keepFd);
  ::close(life[0]);
  // Also here, so that the group exists before the step is started into it.
  ::setpgid(pid, pid);
  watch->group = pid;
  watch->life = life[1];
  return 0;
}

void endGroupWatch(GroupWatch* watch) {
  if (watch->group < 0) return;
  ::close(watch->life);
  int status;
  while (::waitpid(watch->group, &status, 0) < 0 && errno == EINTR) {
  }
  watch->group = -1;
  watch->life = -1;
}

}  // namespace platform
}  // namespace talvo::setup
