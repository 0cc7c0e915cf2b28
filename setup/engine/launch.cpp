/*
 * Replaces the process with the game's launcher by exec, and keeps a run's log on a raw
 * descriptor, where -1 turns writing and closing into no-ops.
 */
#include "setup/engine/launch.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "setup/engine/text.h"

extern char** environ;

namespace talvo::setup {

void launchGame(const Paths& paths) {
  std::string exe = joinPath(paths.kit, "bin/orindel");
  std::string game = paths.game(), module = paths.module();
  char* argv[] = {exe.data(), const_cast<char*>("--game"), game.data(), const_cast<char*>("--module"), module.data(),
                  nullptr};
  // A successful exec discards unflushed stdio buffers, so pending output goes out first.
  std::fflush(nullptr);
  execv(exe.c_str(), argv);
  // Saved at once, since the fprintf below may change errno.
  int err = errno;
  std::fprintf(stderr, "cannot start %s: %s\n", exe.c_str(), std::strerror(err));
  std::exit(1);
}

SetupLog::SetupLog(const Paths& paths, std::time_t now) {
  std::error_code ec = makeDataFolder(paths.data);
  if (!ec) std::filesystem::create_directories(paths.logs(), ec);
  std::string base = joinPath(paths.logs(), "setup-" + localStamp(now));
  for (int n = 1; n < 1000; ++n) {
    std::string name = n == 1 ? base + ".log" : base + "-" + std::to_string(n) + ".log";
    // O_EXCL makes a taken name fail with EEXIST, even when two processes race for it.
    fd_ = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_APPEND | O_CLOEXEC, 0644);
    if (fd_ >= 0) {
      file_ = name;
      return;
    }
    // Only a taken name is worth trying the next number.
    if (errno != EEXIST) return;
  }
}

SetupLog::~SetupLog() {
  if (fd_ >= 0) ::close(fd_);
}

void SetupLog::write(const std::string& line) {
  if (fd_ < 0) return;
  std::string text = line + "\n";
  ssize_t n;
  // A signal before any byte is written repeats the call; other errors drop the line.
  do {
    n = ::write(fd_, text.data(), text.size());
  } while (n < 0 && errno == EINTR);
}

}  // namespace talvo::setup
