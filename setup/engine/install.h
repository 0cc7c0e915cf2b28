// Installing the game from the three inputs, all or nothing, and the state
// of the data folder.
#pragma once

#include <cerrno>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "setup/engine/child.h"
#include "setup/engine/inputs.h"
#include "setup/engine/paths.h"

namespace talvo::setup {

struct Installation {
  std::string ambt, vspr, patch;  // verified inputs, as paths
  const std::string& path(Input input) const {
    return input == Input::ambt ? ambt : input == Input::vspr ? vspr : patch;
  }
};

// An input that does not verify when the install reads it: changed or
// gone since it was chosen. Its description says so; reason is what
// verifyInput said.
class InputRefused : public SetupError {
 public:
  InputRefused(Input input, std::string reason, bool gone);
  Input input;
  std::string reason;
};

// damaged: the install record is unreadable or does not read back whole
// (not UTF-8, labels the known inputs do not have, a field missing), or a
// file it names is gone or changed in size. An install repairs it.
enum class SetupState { needsInstall, needsBuild, ready, damaged };
const char* stateName(SetupState state);  // "needsInstall", ...
const char* stateWord(SetupState state);  // "needs-install", ..., "damaged: install again"
// Whether the next step is an install (none yet, or a damaged one).
inline bool installNeeded(SetupState state) {
  return state == SetupState::needsInstall || state == SetupState::damaged;
}
// What play and build say on a damaged game.
inline constexpr const char* kDamagedGame = "the installed game is damaged: install again";

// The staging folder of this process's install: data/.installing-<pid>.
std::string stagingFolder(const Paths& paths);

// The kit's install script as an unstarted step.
std::shared_ptr<Step> installStep(const Installation& installation, const Paths& paths);

// Verifies each input again (as verifyInput does; the step's cancel stops
// it) and throws InputRefused for the first that does not verify, before
// anything is written. Then runs the install script into the staging folder and moves the complete
// result, with its install record (which names every file with its size),
// to game in one rename that never replaces anything; over a damaged game,
// in one exchange, the maps imported into the damaged game kept. Where the
// disk has no such renames (exFAT, FAT), the same under the step lock in
// steps that recoverInterruptedMove can finish: the damaged game aside,
// the new one in; file by file where the disk loses a moved folder's files
// (FAT through FUSE), a damaged game there repaired in place. Throws
// SetupError, or std::system_error for a file error or a script that cannot
// be started. The staging folder is gone
// afterwards on every path. logFile, when given, names the run's setup log
// (called once the step lock is taken), which the lock records.
void install(const Installation& installation, const Paths& paths, Step& step,
             const std::function<void(const std::string&)>& onLine,
             const std::function<std::string()>& logFile = {});

// Runs the kit's build script (buildStep) under the data folder's step lock
// and returns its exit status. Throws SetupError when another step runs,
// the data folder cannot be written or the kit has no build script ("the
// kit's build script is missing: <kit>/scripts/build_module.sh"),
// std::system_error when the script cannot be started. logFile as for
// install.
int build(const Paths& paths, Step& step, const std::function<void(const std::string&)>& onLine,
          const std::function<std::string()>& logFile = {});

// The last install or build when every process of it was killed (a power
// cut, kill -9) before it ended and before its work was done: "the build
// was interrupted on 2026-12-16 at 17:50:12", the local time of its last
// sign of life. Its setup log gets "stopped: " and that sentence, once, as
// every other end writes why. None when the last step ended by itself or
// one runs now.
std::optional<std::string> lastStepInterrupted(const Paths& paths);

// The data folder's records could not be read for another reason than
// their not being there (a disk that answers with an error, a network
// mount whose server is gone, no permission): nothing can be told of the
// setup's state, and no step may take it for "not installed" or "damaged".
// "the data folder <data> cannot be read: <the host's reason>".
class DataFolderUnreadable : public SetupError {
 public:
  DataFolderUnreadable(const Paths& paths, int error);
  int error;
};

// Whether errno err says a file is not there: ENOENT, or ENOTDIR where a
// folder on its path is a file.
inline bool notThere(int err) { return err == ENOENT || err == ENOTDIR; }

// Reads the data folder only. Throws DataFolderUnreadable when the install
// record, a file it names, the built module or its stamp cannot be looked
// at or read for another reason than notThere.
SetupState state(const Paths& paths);

// Moves from to to, failing with EEXIST when to exists, whatever it is.
// Where the disk has no such move, the name is taken under a lock of the
// folder it goes into; where that cannot be locked either, throws
// SetupError saying what the disk lacks.
void renameNoReplace(const std::string& from, const std::string& to);

// Puts right what a cut install left half moved on a disk without the
// renames install uses: a damaged game put aside comes back when no game
// took its place, else it is removed; a game moved in file by file without
// its record yet is removed. Call with no step running (under the step
// lock).
void recoverInterruptedMove(const Paths& paths);

}  // namespace talvo::setup
