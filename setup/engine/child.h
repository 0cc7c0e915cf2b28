// Child processes of the setup engine: one-shot tool runs and cancellable
// script steps whose output arrives line by line.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "setup/engine/platform.h"

namespace talvo::setup {

// The exit status of a child: its exit code, or 128 plus the signal number
// when a signal ended it (so an untrapped SIGTERM reads 143).
int childStatus(int code, int si_code);

// Of a longer output line only the first kMaxLineBytes bytes are kept, and
// the line is delivered with "…" after them.
inline constexpr size_t kMaxLineBytes = 65536;

// Runs tool with args and the clean environment, standard output and error in
// one pipe, standard input the caller's own; blocks until the tool ended.
// A tool that cannot be started gives -1 and the launch error's text.
std::pair<int, std::string> run(const std::string& tool, const std::vector<std::string>& args);

// Ends the tools that run() runs with it, from any thread: the one running
// now, with whatever it started, and every later one as it starts. (The
// window closing during the machine check: its probes end with it.)
class RunStop {
 public:
  void stop();
  bool stopped() const;

 private:
  friend std::pair<int, std::string> run(const std::string&, const std::vector<std::string>&, RunStop*);
  mutable std::mutex mu_;
  bool stopped_ = false;
  pid_t group_ = -1;  // the running tool's process group, until it is reaped
};

// run() in a process group of the tool's own, which stop, when given, kills.
// A stopped tool reads as killed (137).
std::pair<int, std::string> run(const std::string& tool, const std::vector<std::string>& args, RunStop* stop);

// The sentence of a step that stopped, followed by the step's last line when
// it printed any (shortened when long): what the script itself said.
std::string withLastLine(const std::string& sentence, const std::string& lastLine);

// One child process of the install or the build. Runs at most once.
class Step {
 public:
  Step(std::string tool, std::vector<std::string> args);
  ~Step();
  Step(const Step&) = delete;
  Step& operator=(const Step&) = delete;

  // Starts the child and delivers its output as lines: on a reader thread for
  // every line ended by a line feed, on the calling thread for a last line
  // without one. Returns the exit status once the child has exited and every
  // line was delivered. Throws std::system_error when the child cannot be
  // started. A step cancelled before it starts never starts: it returns 143.
  // The child runs in a process group of its own that ends with the step and
  // with this process (platform::GroupWatch); heldFd, when given, stays open
  // until that group has ended (a lock the step holds).
  int run(const std::function<void(const std::string&)>& onLine, int heldFd = -1);

  // Sets cancelled and sends SIGTERM to the child while it runs. Safe from
  // any thread, before, during or after run; never signals another process.
  void cancel();

  bool cancelled() const { return cancelled_.load(); }
  // Set with cancelled: work done for the step before it runs stops on it.
  const std::atomic<bool>* cancelFlag() const { return &cancelled_; }
  // The last output line with more than white space in it, trimmed; "" before
  // any. Where a script says why it stopped (a traceback ends with the error).
  std::string lastLine() const;
  const std::string& tool() const { return tool_; }
  const std::vector<std::string>& args() const { return args_; }

 private:
  std::string tool_;
  std::vector<std::string> args_;
  std::atomic<bool> cancelled_{false};
  void noteLine(const std::string& line);

  std::mutex mu_;
  mutable std::mutex lastMu_;
  std::string lastLine_;
  platform::ChildProcess child_;  // the running child; none before the start and after the reap
  bool ran_ = false;
};

}  // namespace talvo::setup
