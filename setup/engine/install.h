// Installing the game from the three inputs, all or nothing, and the state
// of the data folder.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "setup/engine/child.h"
#include "setup/engine/paths.h"

namespace talvo::setup {

struct Installation {
  std::string ambt, vspr, patch;  // verified inputs, as paths
};

enum class SetupState { needsInstall, needsBuild, ready };
const char* stateName(SetupState state);  // "needsInstall", ...
const char* stateWord(SetupState state);  // "needs-install", ...

// The staging folder of this process's install: data/.installing-<pid>.
std::string stagingFolder(const Paths& paths);

// The kit's install script as an unstarted step.
std::shared_ptr<Step> installStep(const Installation& installation, const Paths& paths);

// Runs the install script into the staging folder and moves the complete
// result, with its install record, to game in one rename that never
// replaces anything. Throws SetupError, or std::system_error for a file
// error or a script that cannot be started. The staging folder is gone
// afterwards on every path.
void install(const Installation& installation, const Paths& paths, Step& step,
             const std::function<void(const std::string&)>& onLine);

// Reads the data folder only.
SetupState state(const Paths& paths);

// Moves from to to, failing with EEXIST when to exists, whatever it is.
void renameNoReplace(const std::string& from, const std::string& to);

}  // namespace talvo::setup
