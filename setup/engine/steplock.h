// One step (install or build) at a time per data folder, and which one runs.
#pragma once

#include <ctime>
#include <functional>
#include <optional>
#include <string>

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
  // ("cannot write in <data>: <reason>"). The lock file then records the
  // step and the name of its setup log (logFile, a file of the logs
  // folder; "" for none), for lastStepInterrupted.
  StepLock(const Paths& paths, RunningStep step, const std::string& logFile = "");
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

// A step whose every process was killed (a power cut, kill -9) leaves its
// lock file behind with its record: a step that ends in any other way
// removes it.
struct LeftStep {
  RunningStep step = RunningStep::none;
  // The step's setup log, a file of the logs folder; "" for none.
  std::string log;
  // Its last sign of life: its log's last write, or the taking of its lock
  // when later (a log with no line yet).
  std::time_t at = 0;
  // The log's last line with more than white space in it; "" without one.
  std::string lastLine;
};
// The record of such a step, read while holding the lock's shared byte (so
// that no step starts meanwhile): none while a step runs, and when the last
// one ended by itself. atEnd, when given, runs with the lock still held.
std::optional<LeftStep> leftStep(const Paths& paths, const std::function<void(const LeftStep&)>& atEnd = {});

}  // namespace talvo::setup
