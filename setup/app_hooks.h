// Test-only seams of the window application, each off unless its
// environment variable is set: answers for the file choosers, a machine for
// the prerequisite check, and a dump of the window's state after each frame.
// Nothing here changes what the window does for a user.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "setup/engine/prereqs.h"
#include "setup/model.h"
#include "setup/ui/layout.h"

namespace talvo::setup::AppHooks {

// ORINDEL_TEST_CHOOSER=<file>: no chooser is shown; the n-th chooser the
// window opens is answered at once with line n of the file, read when it
// opens. An empty or missing line is a dismissed chooser.
class Chooser {
 public:
  Chooser();
  bool enabled() const { return !file_.empty(); }
  // The answer to the next chooser, of the kind given ("folder", "file" or
  // "files"); an empty list when dismissed.
  std::vector<std::string> answer(const char* kind);
  int opened() const { return opened_; }
  const std::string& lastKind() const { return lastKind_; }

 private:
  std::string file_;
  int opened_ = 0;
  std::string lastKind_;
};

// ORINDEL_TEST_MACHINE=<major.minor.patch>:<folder>: the machine check reads
// that system version and runs <folder>/xcode-select and <folder>/xcrun.
std::optional<PrerequisiteProbes> machine();

// ORINDEL_TEST_STATE=<file>: after a frame whose state differs from the last
// one written, the file is replaced by a JSON object of the model's state,
// every node of the frame that has an identifier with its rectangle (and
// for the controls whether they are enabled), the control under the
// pointer, the choosers opened and the timing figures.
struct Timing {
  double firstFrameSeconds = 0, longestWaitMs = 0, longestWorkingWaitMs = 0;
};
class StateDump {
 public:
  StateDump();
  bool enabled() const { return !file_.empty(); }
  void write(const SetupModel& model, const ui::Node* tree, const std::string& hovered, const Chooser& chooser,
             const Timing& timing);

 private:
  std::string file_, last_;
};

// The state as the dump writes it.
std::string stateJson(const SetupModel& model, const ui::Node* tree, const std::string& hovered, const Chooser& chooser,
                      const Timing& timing);

}  // namespace talvo::setup::AppHooks
