// Starting the game through the kit's launcher, and the log of one run of
// the work.
#pragma once

#include <ctime>
#include <string>

#include "setup/engine/paths.h"

namespace talvo::setup {

// Replaces this process with the kit's bin/orindel --game <game> --module
// <module>, keeping the whole environment. Prints "cannot start ..." on
// standard error and exits with status 1 when that fails.
[[noreturn]] void launchGame(const Paths& paths);

// logs/setup-yyyyMMdd-HHmmss.log, one line per write. A log never replaces
// another: a second log of the same second gets "-2" (then "-3", ...) before
// ".log". A log that cannot be made is silently absent.
class SetupLog {
 public:
  explicit SetupLog(const Paths& paths, std::time_t now = std::time(nullptr));
  ~SetupLog();
  SetupLog(const SetupLog&) = delete;
  SetupLog& operator=(const SetupLog&) = delete;

  void write(const std::string& line);
  bool open() const { return fd_ >= 0; }
  const std::string& file() const { return file_; }

 private:
  int fd_ = -1;
  std::string file_;
};

}  // namespace talvo::setup
