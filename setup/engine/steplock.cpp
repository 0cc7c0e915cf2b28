#include "setup/engine/steplock.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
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

// The record is a few short lines: the step, then its log's file name.
constexpr size_t kMaxRecordBytes = 4096;
// Of a log only its end is read for its last line.
constexpr off_t kLogTailBytes = 65536;

const char* recordWord(RunningStep step) { return step == RunningStep::install ? "install" : "build"; }

// A setup log's name as SetupLog makes it: nothing else of the record is
// taken as a file to read or to write.
bool setupLogName(const std::string& name) {
  return name.size() > 10 && name.rfind("setup-", 0) == 0 && name.compare(name.size() - 4, 4, ".log") == 0 &&
         name.find('/') == std::string::npos;
}

// The last line with more than white space in it of the regular file fd
// reads, from its end; none when it cannot be read.
std::optional<std::string> lastLineOf(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  off_t from = st.st_size > kLogTailBytes ? st.st_size - kLogTailBytes : 0;
  std::string tail(static_cast<size_t>(st.st_size - from), '\0');
  ssize_t n = ::pread(fd, tail.data(), tail.size(), from);
  if (n < 0) return std::nullopt;
  tail.resize(static_cast<size_t>(n));
  size_t end = tail.find_last_not_of(" \t\r\n");
  if (end == std::string::npos) return std::string();
  size_t start = tail.rfind('\n', end);
  return tail.substr(start == std::string::npos ? 0 : start + 1, end + 1 - (start == std::string::npos ? 0 : start + 1));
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

StepLock::StepLock(const Paths& paths, RunningStep step, const std::string& logFile) : file_(lockFile(paths)) {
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
      // What a power cut leaves of this step says which step it was and
      // where its log is. A record that cannot be written only leaves the
      // step unnamed after such an end.
      std::string record = std::string(recordWord(step)) + "\n" + lastComponent(logFile) + "\n";
      if (::ftruncate(fd, 0) == 0) (void)!::pwrite(fd, record.data(), record.size(), 0);
      return;
    }
    ::close(fd);
  }
}

std::optional<LeftStep> leftStep(const Paths& paths, const std::function<void(const LeftStep&)>& atEnd) {
  std::string file = lockFile(paths);
  int fd = ::open(file.c_str(), O_RDWR | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
  if (fd < 0) return std::nullopt;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  // The byte every step locks: taken, no step runs or starts until it is
  // let go; the bytes that tell which step runs stay free.
  struct flock fl {};
  fl.l_type = F_WRLCK;
  fl.l_whence = SEEK_SET;
  fl.l_start = 1;
  fl.l_len = 1;
  if (::fcntl(fd, kSetLock, &fl) != 0) return std::nullopt;
  struct stat mine {}, named {};
  if (::fstat(fd, &mine) != 0 || !S_ISREG(mine.st_mode) || mine.st_size > static_cast<off_t>(kMaxRecordBytes) ||
      ::lstat(file.c_str(), &named) != 0 || mine.st_dev != named.st_dev || mine.st_ino != named.st_ino)
    return std::nullopt;
  std::string record(static_cast<size_t>(mine.st_size), '\0');
  ssize_t n = ::pread(fd, record.data(), record.size(), 0);
  if (n < 0) return std::nullopt;
  record.resize(static_cast<size_t>(n));
  // A file without a record is one a step has made and not yet locked.
  size_t eol = record.find('\n');
  if (eol == std::string::npos) return std::nullopt;
  LeftStep left;
  std::string word = record.substr(0, eol);
  if (word == "install") left.step = RunningStep::install;
  else if (word == "build") left.step = RunningStep::build;
  else return std::nullopt;
  std::string rest = record.substr(eol + 1);
  std::string name = rest.substr(0, rest.find('\n'));
  left.at = mine.st_mtime;
  if (setupLogName(name)) {
    left.log = joinPath(paths.logs(), name);
    int log = ::open(left.log.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    struct stat st {};
    if (log >= 0 && ::fstat(log, &st) == 0 && S_ISREG(st.st_mode)) {
      left.at = std::max(left.at, st.st_mtime);
      left.lastLine = lastLineOf(log).value_or("");
    } else {
      left.log.clear();
    }
    if (log >= 0) ::close(log);
  }
  if (atEnd) atEnd(left);
  return left;
}

StepLock::~StepLock() {
  // Removed while still held, so that nobody locks the removed file.
  ::unlink(file_.c_str());
  ::close(fd_);
}

}  // namespace talvo::setup
