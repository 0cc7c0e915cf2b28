// Whether another Orindel's install or build runs in the data folder.
// Stands in until the engine offers it: an install holds an exclusive lock
// on the data folder; what runs is told by what the folder holds.
#pragma once

#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <cerrno>

#include "setup/engine/install.h"
#include "setup/engine/paths.h"

namespace talvo::setup {

enum class RunningStep { none, install, build };

inline RunningStep runningStep(const Paths& paths) {
  int fd = ::open(paths.data.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return RunningStep::none;
  bool held = ::flock(fd, LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
  ::close(fd);
  if (!held) return RunningStep::none;
  return state(paths) == SetupState::needsInstall ? RunningStep::install : RunningStep::build;
}

}  // namespace talvo::setup
