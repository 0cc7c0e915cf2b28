#include "setup/engine/install.h"

#include <fcntl.h>
#include <linux/fs.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <filesystem>
#include <system_error>

#include "setup/engine/inputs.h"
#include "setup/engine/text.h"

namespace talvo::setup {

namespace fs = std::filesystem;

const char* stateName(SetupState state) {
  switch (state) {
    case SetupState::needsInstall: return "needsInstall";
    case SetupState::needsBuild: return "needsBuild";
    case SetupState::ready: return "ready";
  }
  return "";
}

const char* stateWord(SetupState state) {
  switch (state) {
    case SetupState::needsInstall: return "needs-install";
    case SetupState::needsBuild: return "needs-build";
    case SetupState::ready: return "ready";
  }
  return "";
}

std::string stagingFolder(const Paths& paths) {
  return joinPath(paths.data, ".installing-" + std::to_string(getpid()));
}

std::shared_ptr<Step> installStep(const Installation& installation, const Paths& paths) {
  return std::make_shared<Step>(
      "/usr/bin/python3",
      std::vector<std::string>{"-I", joinPath(paths.kit, "scripts/native_install.py"), "--ambt", installation.ambt,
                               "--vspr", installation.vspr, "--patch", installation.patch, "--out",
                               stagingFolder(paths)});
}

void renameNoReplace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot move " + from + " to " + to);
}

namespace {

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Staging folders of installs whose process is gone (killed, or crashed
// before its clean-up). One whose process still runs, or whose process
// cannot be told apart from a live one, is left alone.
void removeStaleStaging(const std::string& data) {
  static const std::string prefix = ".installing-";
  std::error_code ec;
  for (fs::directory_iterator it(data, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    std::string digits = name.substr(prefix.size());
    // A process number is written without leading zeros: anything else is not ours.
    if (digits.empty() || digits.size() > 9 || digits[0] == '0' ||
        digits.find_first_not_of("0123456789") != std::string::npos)
      continue;
    pid_t pid = static_cast<pid_t>(std::stol(digits));
    if (pid <= 0 || pid == getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

void writeNewFile(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot write " + path);
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      throw std::system_error(e, std::generic_category(), "cannot write " + path);
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "cannot write " + path);
}

}  // namespace

void install(const Installation& installation, const Paths& paths, Step& step,
             const std::function<void(const std::string&)>& onLine) {
  // Installed or not as state tells it (by the install record alone);
  // anything else at game is not replaced, and not taken for a game either.
  if (state(paths) != SetupState::needsInstall) throw SetupError("a game is already installed in " + paths.game());
  if (exists(paths.game()))
    throw SetupError(paths.game() + " holds no installed game but is in the way: move it away, then install again");
  std::error_code ec;
  fs::create_directories(paths.data, ec);
  if (ec) throw std::system_error(ec, "cannot create " + paths.data);
  // One install at a time per data folder: the lock goes with the process,
  // so a killed install never leaves it held.
  struct Lock {
    int fd = -1;
    ~Lock() {
      if (fd >= 0) ::close(fd);
    }
  } lock;
  lock.fd = ::open(paths.data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (lock.fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open " + paths.data);
  if (::flock(lock.fd, LOCK_EX | LOCK_NB) != 0) {
    if (errno == EWOULDBLOCK) throw SetupError("another install is running in " + paths.data + ": wait until it ends");
    throw std::system_error(errno, std::generic_category(), "cannot lock " + paths.data);
  }
  // It may have finished while this one waited for nothing.
  if (state(paths) != SetupState::needsInstall) throw SetupError("a game is already installed in " + paths.game());
  removeStaleStaging(paths.data);

  std::string staging = stagingFolder(paths);
  fs::remove_all(staging, ec);  // a stale one of an earlier crash
  struct Cleanup {
    std::string path;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } cleanup{staging};

  int status = step.run(onLine);
  if (step.cancelled()) throw SetupError("cancelled: nothing was installed");
  if (status != 0)
    throw SetupError(withLastLine(
        "the installation stopped (exit " + std::to_string(status) + "): nothing was installed", step.lastLine()));

  std::string record = "{\n  \"inputs\": [\n";
  for (Input i : kAllInputs) {
    record += "    " + jsonQuote(knownInput(i).label);
    record += i == Input::patch ? "\n" : ",\n";
  }
  record += "  ],\n  \"installed\": " + jsonQuote(isoUtc(std::time(nullptr))) + "\n}";
  writeNewFile(joinPath(staging, "Orindel-install.json"), record);
  renameNoReplace(staging, paths.game());
}

SetupState state(const Paths& paths) {
  struct stat st {};
  if (::stat(paths.installMarker().c_str(), &st) != 0) return SetupState::needsInstall;
  std::string module = paths.module();
  auto moduleStamp = readStampFile(joinPath(parentPath(module), "stamp.txt"));
  auto kit = kitStamp(paths);
  if (::stat(module.c_str(), &st) == 0 && moduleStamp && kit && *moduleStamp == *kit) return SetupState::ready;
  return SetupState::needsBuild;
}

}  // namespace talvo::setup
