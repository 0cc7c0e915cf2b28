#include "setup/engine/steplock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "setup/engine/inputs.h"

namespace talvo::setup {

namespace {

// An install locks bytes 0 and 1 of the lock file, a build bytes 1 and 2:
// the shared byte keeps every two steps apart, and the other byte tells
// which step holds the lock. Each lock is taken in one call.
off_t regionStart(RunningStep step) { return step == RunningStep::install ? 0 : 1; }
off_t probeByte(RunningStep step) { return step == RunningStep::install ? 0 : 2; }

// Locks that belong to the open file rather than to the process, so that a
// child keeping the descriptor keeps the lock, and a query from this process
// sees a lock this process holds through another open.
#if defined(F_OFD_SETLK)
constexpr int kSetLock = F_OFD_SETLK;
constexpr int kGetLock = F_OFD_GETLK;
#else
constexpr int kSetLock = F_SETLK;
constexpr int kGetLock = F_GETLK;
#endif

std::string lockFile(const Paths& paths) { return joinPath(paths.data, ".orindel-step.lock"); }

bool held(int fd, RunningStep step) {
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = probeByte(step);
  fl.l_len = 1;
  return ::fcntl(fd, kGetLock, &fl) == 0 && fl.l_type != F_UNLCK;
}

RunningStep holder(int fd) {
  if (held(fd, RunningStep::install)) return RunningStep::install;
  if (held(fd, RunningStep::build)) return RunningStep::build;
  return RunningStep::none;
}

std::string cannotWrite(const Paths& paths, int err) {
  return "cannot write in " + paths.data + ": " + std::strerror(err);
}

}  // namespace

RunningStep runningStep(const Paths& paths) {
  int fd = ::open(lockFile(paths).c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK);
  if (fd < 0) return RunningStep::none;
  struct stat st {};
  RunningStep step = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) ? holder(fd) : RunningStep::none;
  ::close(fd);
  return step;
}

StepLock::StepLock(const Paths& paths, RunningStep step) : file_(lockFile(paths)) {
  std::error_code ec = makeDataFolder(paths.data);
  if (ec) throw SetupError(cannotWrite(paths, ec.value()));
  for (int attempt = 0;; ++attempt) {
    int fd = ::open(file_.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW, 0644);
    if (fd < 0) throw SetupError(cannotWrite(paths, errno));
    struct flock fl {};
    fl.l_type = F_WRLCK;
    fl.l_whence = SEEK_SET;
    fl.l_start = regionStart(step);
    fl.l_len = 2;
    if (::fcntl(fd, kSetLock, &fl) != 0) {
      int err = errno;
      RunningStep other = holder(fd);
      ::close(fd);
      if (err != EAGAIN && err != EACCES) throw SetupError(cannotWrite(paths, err));
      if (other == RunningStep::none && attempt < 100) continue;  // it ended meanwhile
      if (other == step || other == RunningStep::none)
        throw SetupError(std::string("another ") + (step == RunningStep::install ? "install" : "build") +
                         " is running in " + paths.data + ": wait until it ends");
      throw SetupError(std::string(other == RunningStep::install ? "an install" : "a build") + " is running in " +
                       paths.data + ": wait until it ends");
    }
    // The holder before removes the file before it lets go: a lock on a file
    // that is no longer the one at the path locks nothing.
    struct stat mine {}, named {};
    if (::fstat(fd, &mine) == 0 && ::lstat(file_.c_str(), &named) == 0 && mine.st_dev == named.st_dev &&
        mine.st_ino == named.st_ino) {
      fd_ = fd;
      return;
    }
    ::close(fd);
  }
}

StepLock::~StepLock() {
  // Removed while still held, so that nobody locks the removed file.
  ::unlink(file_.c_str());
  ::close(fd_);
}

}  // namespace talvo::setup
