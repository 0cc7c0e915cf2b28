// One step (install or build) at a time per data folder, and which one runs.
#pragma once

#include "setup/engine/paths.h"

namespace talvo::setup {

enum class RunningStep { none, install, build };

// The step that holds the data folder's lock, read without taking anything:
// another Orindel's, or a step of this one. A folder that does not exist or
// cannot be read runs none.
RunningStep runningStep(const Paths& paths);

// The data folder's step lock, held from construction to destruction. The
// lock lives in a file of the data folder; the steps' children hold it too
// (see Step::run), so it reads as taken as long as anything of the step
// runs.
class StepLock {
 public:
  // Makes the data folder when missing. Throws SetupError when another step
  // holds the lock ("another build is running in <data>: wait until it
  // ends", "an install is running ...") or the folder cannot be written
  // ("cannot write in <data>: <reason>").
  StepLock(const Paths& paths, RunningStep step);
  ~StepLock();
  StepLock(const StepLock&) = delete;
  StepLock& operator=(const StepLock&) = delete;

  // The descriptor whose open file carries the lock, for a step's children
  // to keep.
  int fd() const { return fd_; }

 private:
  int fd_ = -1;
  std::string file_;
};

}  // namespace talvo::setup
