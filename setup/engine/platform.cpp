#include "setup/engine/platform.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <stdio.h>
#include <sys/random.h>
#include <sys/resource.h>
#include <sys/stat.h>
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
#include <sys/pidfd.h>
#include <sys/syscall.h>
#include <sys/sysmacros.h>
#endif

#include "setup/engine/child.h"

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
  if (int err = openPipe(life)) return err;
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

int openPipe(int fds[2]) {
#if defined(__APPLE__)
  // pipe(2) and fcntl(2): macOS has no pipe2. Children are started with
  // POSIX_SPAWN_CLOEXEC_DEFAULT (spawnFlags), so none keeps the pipe in the
  // moment before the flag is set.
  if (::pipe(fds) != 0) return errno;
  ::fcntl(fds[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(fds[1], F_SETFD, FD_CLOEXEC);
  return 0;
#else
  return ::pipe2(fds, O_CLOEXEC) == 0 ? 0 : errno;
#endif
}

short spawnFlags() {
#if defined(__APPLE__)
  // posix_spawnattr_setflags(3).
  return POSIX_SPAWN_CLOEXEC_DEFAULT;
#else
  return 0;
#endif
}

void keepInChild([[maybe_unused]] posix_spawn_file_actions_t* actions, [[maybe_unused]] int fd) {
#if defined(__APPLE__)
  // posix_spawn_file_actions_addinherit_np(3).
  posix_spawn_file_actions_addinherit_np(actions, fd);
#endif
}

int holdChild(pid_t pid, ChildProcess* child) {
  child->pid = pid;
#if defined(__APPLE__)
  // A child that is not reaped keeps its process id: the id names it alone
  // until reapChild.
  child->fd = -1;
  return 0;
#else
  child->fd = ::pidfd_open(pid, 0);
  return child->fd >= 0 ? 0 : errno;
#endif
}

int awaitChildEnd(const ChildProcess& child) {
  siginfo_t info{};
  int rc;
  do {
#if defined(__APPLE__)
    // wait(2): waitid with WNOWAIT leaves the child waitable.
    rc = ::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOWAIT);
#else
    rc = child.fd >= 0 ? ::waitid(P_PIDFD, static_cast<id_t>(child.fd), &info, WEXITED | WNOWAIT)
                       : ::waitid(P_PID, static_cast<id_t>(child.pid), &info, WEXITED | WNOWAIT);
#endif
  } while (rc != 0 && errno == EINTR);
  return rc == 0 ? 0 : errno;
}

int reapChild(const ChildProcess& child) {
  int status = 0;
  pid_t rc;
  do {
    rc = ::waitpid(child.pid, &status, 0);
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return -1;
  if (WIFEXITED(status)) return childStatus(WEXITSTATUS(status), CLD_EXITED);
  if (WIFSIGNALED(status)) return childStatus(WTERMSIG(status), CLD_KILLED);
  return -1;
}

void signalChild(const ChildProcess& child, int sig) {
#if defined(__APPLE__)
  if (child.pid > 0) ::kill(child.pid, sig);
#else
  // The descriptor names this child only: a reaped child gives ESRCH, never
  // a process that reused its id.
  if (child.fd >= 0) ::pidfd_send_signal(child.fd, sig, nullptr, 0);
#endif
}

void releaseChild(ChildProcess* child) {
  if (child->fd >= 0) ::close(child->fd);
  child->fd = -1;
  child->pid = -1;
}

void readSequentially(int fd) {
#if defined(__APPLE__)
  // fcntl(2): F_RDAHEAD turns the system's read-ahead on (its default).
  ::fcntl(fd, F_RDAHEAD, 1);
#else
  ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
#endif
}

bool randomBytes(void* bytes, size_t size) {
  // getentropy(2) gives at most 256 bytes a call.
  auto* p = static_cast<unsigned char*>(bytes);
  while (size > 0) {
    size_t n = size < 256 ? size : 256;
    if (::getentropy(p, n) != 0) return false;
    p += n;
    size -= n;
  }
  return true;
}

int renameNoReplace(const std::string& from, const std::string& to) {
#if defined(__APPLE__)
  // renameatx_np(2) with RENAME_EXCL.
  int rc = ::renameatx_np(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_EXCL);
#else
  int rc = ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE);
#endif
  return rc == 0 ? 0 : errno;
}

int renameExchange(const std::string& a, const std::string& b) {
#if defined(__APPLE__)
  // renameatx_np(2) with RENAME_SWAP.
  int rc = ::renameatx_np(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_SWAP);
#else
  int rc = ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
#endif
  return rc == 0 ? 0 : errno;
}

bool lacksRename(int err) {
  // Linux's FUSE and older file systems answer EINVAL for a flag they do not
  // know; a system without the call ENOSYS; macOS ENOTSUP where the volume
  // cannot (renameatx_np(2)).
  return err == EINVAL || err == ENOSYS || err == EOPNOTSUPP || err == ENOTSUP;
}

}  // namespace platform
}  // namespace talvo::setup
