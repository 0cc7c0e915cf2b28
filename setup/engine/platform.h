// What the machine check reads of the host. On macOS, the target, it is the
// system's version and Apple's command line tools; on the build hosts
// (Linux) the rows measure what the kit's build needs there: the running
// kernel, and the compiler and lifter the kit's build script calls (named in
// the kit's tools.env).
#pragma once

#include <spawn.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <time.h>

#include <string>
#include <vector>

#include "setup/engine/paths.h"

namespace talvo::setup {

struct OsVersion {
  int major = 0, minor = 0, patch = 0;
  auto operator<=>(const OsVersion&) const = default;
};

// The host's seams of the machine check. The defaults are the target's
// rules; tests give their own tools.
struct PrerequisiteProbes {
  std::string system = "macOS";  // the system row's detail starts with it
  OsVersion os;                  // the running system's version
  OsVersion minimum{14, 0, 0};   // the lowest version the system row accepts
  // The tools row's two probes (tool, then arguments); the second runs only
  // when the first succeeded.
  std::vector<std::string> firstProbe = {"/usr/bin/xcode-select", "-p"};
  std::vector<std::string> secondProbe = {"/usr/bin/xcrun", "--find", "clang++"};
  // What the tools row's "Install" runs; nothing where the host has no
  // installer of its own.
  std::vector<std::string> installTools = {"/usr/bin/xcode-select", "--install"};
  // The rows' words for this host: the processor row, the system row, and
  // the tools row with its detail when they are missing (which, where no
  // installer runs, says what to install instead).
  std::string processorRow = "Apple silicon";
  std::string processor = "arm64";
  std::string systemRow = "macOS 14 or later";
  std::string toolsRow = "Apple's Command Line Tools";
  std::string toolsMissing = "needed to build the game on this Mac";
  // The detail when only the second probe failed; toolsMissing when empty.
  std::string secondMissing;
  static PrerequisiteProbes host(const Paths& paths);
};

// The words that name this host in the window: the tag line under the
// wordmark, the first step's name (the machine check) and the machine in
// sentences ("for this Mac").
struct HostTexts {
  std::string tagline, machineStep, thisMachine;
};

namespace platform {

const HostTexts& hostTexts();
// What a user recognises as the disk holding path (its nearest existing
// folder): the device ("/dev/vda1") or, for a disk with no device of its
// own, where it is mounted; empty when unknown.
std::string diskName(const std::string& path);

// The probes of the running host for the kit of paths.
PrerequisiteProbes machineProbes(const Paths& paths);
// The running system's version, 0.0.0 when it cannot be read.
OsVersion systemVersion();
// The sentence of a build that stopped for want of the compiler tools.
std::string toolsNeeded();
// The keys that switch the game between fullscreen and a window, as this
// host's keyboard names them.
std::string fullscreenKeys();

// A watch over the process group of a step: a small process of its own that
// leads the group the step's child joins. When this process ends, however it
// ends, or closes the watch, the watch kills the whole group, itself
// included: nothing of a step outlives the Orindel that started it.
struct GroupWatch {
  pid_t group = -1;  // the watch's process, whose id the group bears
  int life = -1;     // the writing end of the pipe whose closing ends the group
};
// Starts the watch; keepFd (when not -1) stays open in it until the group
// ends, every other descriptor is closed there. Returns 0 or an errno.
int startGroupWatch(int keepFd, GroupWatch* watch);
// Ends every process left in the group and waits for the watch.
void endGroupWatch(GroupWatch* watch);

// A pipe whose two ends are close-on-exec. Returns 0 or an errno.
int openPipe(int fds[2]);
// Flags for posix_spawnattr_setflags that keep every descriptor not named
// in the file actions out of the child, where the host has them.
short spawnFlags();
// Names fd in the file actions as one the child keeps as it is (with
// spawnFlags' flags, no other descriptor of this process reaches it).
void keepInChild(posix_spawn_file_actions_t* actions, int fd);

// A child process of this one, held so that a signal never reaches another
// process once the child has been reaped.
struct ChildProcess {
  pid_t pid = -1;
  int fd = -1;  // a process descriptor, where the host has them
};
// Takes hold of the child just started, not yet reaped. Returns 0 or an
// errno (the child then cannot be signalled safely).
int holdChild(pid_t pid, ChildProcess* child);
// Waits until the child has ended, leaving it unreaped. Returns 0 or an errno.
int awaitChildEnd(const ChildProcess& child);
// Reaps the ended child: its exit status as childStatus gives it, -1 when
// it cannot be read.
int reapChild(const ChildProcess& child);
// Sends sig to the held child.
void signalChild(const ChildProcess& child, int sig);
// Lets go of the child (after its reaping, or instead of it).
void releaseChild(ChildProcess* child);

// Tells the system that fd will be read from start to end once.
void readSequentially(int fd);
// Fills bytes with random ones from the system; false when it has none.
bool randomBytes(void* bytes, size_t size);

// When the file was last modified.
inline timespec modifiedTime(const struct stat& st) {
#if defined(__APPLE__)
  return st.st_mtimespec;
#else
  return st.st_mtim;
#endif
}

// Moves from to to in one step that fails with EEXIST when to exists.
// Returns 0 or an errno; see lacksRename for a disk without the step.
int renameNoReplace(const std::string& from, const std::string& to);
// Swaps the two names in one step. Returns 0 or an errno.
int renameExchange(const std::string& a, const std::string& b);
// Whether err from one of the two says the disk (or the system) has no such
// rename, rather than that this one failed.
bool lacksRename(int err);

}  // namespace platform
}  // namespace talvo::setup
