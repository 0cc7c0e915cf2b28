#include "setup/engine/child.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>
#include <system_error>
#include <thread>

#include "setup/engine/paths.h"
#include "setup/engine/platform.h"
#include "setup/engine/text.h"

namespace talvo::setup {

namespace {

// How long output may keep coming from the child's own children once the
// child itself has ended.
constexpr int kQuietAfterExitMs = 250;

struct Spawned {
  platform::ChildProcess child;
  bool held = false;  // whether the child can be signalled safely
  int out = -1;       // read end of the merged output
};

// Starts tool with the clean environment, standard output and error on one
// pipe and, when closedInput, standard input on a pipe whose writing end is
// closed at once, and in the process group group when it is not -1. Every
// descriptor the parent holds is close-on-exec, so children started at the
// same time never keep each other's pipes open. Returns the errno of a
// failed start. A group of 0 is a new one, led by the child.
int spawnChild(const std::string& tool, const std::vector<std::string>& args, bool closedInput, pid_t group,
               Spawned* out) {
  int pipeOut[2], pipeIn[2] = {-1, -1};
  if (int e = platform::openPipe(pipeOut)) return e;
  if (closedInput) {
    if (int e = platform::openPipe(pipeIn)) {
      ::close(pipeOut[0]);
      ::close(pipeOut[1]);
      return e;
    }
  }

  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, pipeOut[1], 1);
  posix_spawn_file_actions_adddup2(&fa, pipeOut[1], 2);
  if (closedInput) posix_spawn_file_actions_adddup2(&fa, pipeIn[0], 0);
  else platform::keepInChild(&fa, 0);

  // A signal the parent ignores would stay ignored in the child (and a bash
  // script could not even trap it), which would make cancelling a no-op.
  posix_spawnattr_t attr;
  posix_spawnattr_init(&attr);
  sigset_t defaults, mask;
  sigemptyset(&defaults);
  sigaddset(&defaults, SIGINT);
  sigaddset(&defaults, SIGTERM);
  sigemptyset(&mask);
  posix_spawnattr_setsigdefault(&attr, &defaults);
  posix_spawnattr_setsigmask(&attr, &mask);
  short flags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | platform::spawnFlags();
  if (group >= 0) {
    posix_spawnattr_setpgroup(&attr, group);
    flags |= POSIX_SPAWN_SETPGROUP;
  }
  posix_spawnattr_setflags(&attr, flags);

  std::vector<std::string> envText;
  for (const auto& [k, v] : cleanEnvironment()) envText.push_back(k + "=" + v);
  std::vector<char*> envp, argv;
  for (auto& e : envText) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::vector<std::string> argText;
  argText.push_back(tool);
  argText.insert(argText.end(), args.begin(), args.end());
  for (auto& a : argText) argv.push_back(a.data());
  argv.push_back(nullptr);

  pid_t pid = -1;
  int rc = posix_spawn(&pid, tool.c_str(), &fa, &attr, argv.data(), envp.data());
  posix_spawn_file_actions_destroy(&fa);
  posix_spawnattr_destroy(&attr);
  ::close(pipeOut[1]);
  if (closedInput) {
    ::close(pipeIn[0]);
    ::close(pipeIn[1]);
  }
  if (rc != 0) {
    ::close(pipeOut[0]);
    return rc;
  }
  out->out = pipeOut[0];
  // The child is not reaped yet, so its pid still names it here.
  out->held = platform::holdChild(pid, &out->child) == 0;
  return 0;
}

// Cuts output into lines as it arrives. Each byte is looked at once, and of
// a line longer than kMaxLineBytes only its start is kept: a step that
// prints without line feeds cannot make the engine hold or rescan it whole.
class LineSplitter {
 public:
  using Sink = std::function<void(const std::string&)>;
  LineSplitter(const Sink& onLine, Sink note) : onLine_(onLine), note_(std::move(note)) {}

  void feed(std::string_view bytes) {
    while (!bytes.empty()) {
      size_t nl = bytes.find('\n');
      keep(bytes.substr(0, nl));
      if (nl == std::string_view::npos) return;
      deliver();
      bytes.remove_prefix(nl + 1);
    }
  }

  // The last line when it had no line feed.
  void finish() {
    if (!partial_.empty() || cut_) deliver();
  }

 private:
  void keep(std::string_view bytes) {
    size_t room = kMaxLineBytes - partial_.size();
    if (bytes.size() > room) cut_ = true;
    partial_.append(bytes.substr(0, room));
  }

  void deliver() {
    std::string line = decodeUtf8Lossy(partial_);
    if (cut_) {
      // The cut may have split a character: drop what was decoded of it.
      const std::string replacement = "\xEF\xBF\xBD";
      while (line.size() >= replacement.size() && line.compare(line.size() - 3, 3, replacement) == 0)
        line.resize(line.size() - 3);
      line += "\u2026";
    }
    partial_.clear();
    cut_ = false;
    note_(line);
    onLine_(line);
  }

  const Sink& onLine_;
  Sink note_;
  std::string partial_;
  bool cut_ = false;
};

std::system_error launchError(const std::string& tool, int err) {
  return std::system_error(err, std::generic_category(), "cannot start " + tool);
}

}  // namespace

int childStatus(int code, int si_code) {
  if (si_code == CLD_EXITED) return code;
  return 128 + code;
}

std::pair<int, std::string> run(const std::string& tool, const std::vector<std::string>& args) {
  return run(tool, args, nullptr);
}

void RunStop::stop() {
  std::lock_guard<std::mutex> lock(mu_);
  stopped_ = true;
  // The group's leader is not reaped yet, so the group is still the tool's.
  if (group_ > 0) ::kill(-group_, SIGKILL);
}

bool RunStop::stopped() const {
  std::lock_guard<std::mutex> lock(mu_);
  return stopped_;
}

std::pair<int, std::string> run(const std::string& tool, const std::vector<std::string>& args, RunStop* stop) {
  Spawned s;
  if (stop != nullptr && stop->stopped()) return {128 + SIGKILL, {}};
  if (int err = spawnChild(tool, args, false, stop != nullptr ? 0 : -1, &s)) return {-1, launchError(tool, err).what()};
  if (stop != nullptr) {
    std::lock_guard<std::mutex> lock(stop->mu_);
    // A stop that came during the start.
    if (stop->stopped_) ::kill(-s.child.pid, SIGKILL);
    else stop->group_ = s.child.pid;
  }
  std::string bytes;
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(s.out, buf, sizeof buf);
    if (n > 0) {
      bytes.append(buf, static_cast<size_t>(n));
    } else if (n == 0 || errno != EINTR) {
      break;
    }
  }
  ::close(s.out);
  if (stop != nullptr) {
    std::lock_guard<std::mutex> lock(stop->mu_);
    stop->group_ = -1;
  }
  int status = platform::reapChild(s.child);
  platform::releaseChild(&s.child);
  return {status, decodeUtf8Lossy(bytes)};
}

std::string withLastLine(const std::string& sentence, const std::string& lastLine) {
  if (lastLine.empty()) return sentence;
  constexpr size_t kShown = 300;
  std::string shown = lastLine;
  if (shown.size() > kShown) {
    size_t cut = kShown;
    while (cut > 0 && (static_cast<unsigned char>(shown[cut]) & 0xC0) == 0x80) --cut;
    shown = shown.substr(0, cut) + "\u2026";
  }
  return sentence + " (last output: " + shown + ")";
}

Step::Step(std::string tool, std::vector<std::string> args) : tool_(std::move(tool)), args_(std::move(args)) {}

Step::~Step() {
  std::lock_guard<std::mutex> lock(mu_);
  platform::releaseChild(&child_);
}

std::string Step::lastLine() const {
  std::lock_guard<std::mutex> lock(lastMu_);
  return lastLine_;
}

void Step::noteLine(const std::string& line) {
  std::string trimmed = trimWhitespace(line);
  if (trimmed.empty()) return;
  std::lock_guard<std::mutex> lock(lastMu_);
  lastLine_ = std::move(trimmed);
}

void Step::cancel() {
  cancelled_.store(true);
  std::lock_guard<std::mutex> lock(mu_);
  // Held until it is reaped: never a process that reused its id.
  platform::signalChild(child_, SIGTERM);
}

int Step::run(const std::function<void(const std::string&)>& onLine, int heldFd) {
  Spawned s;
  platform::GroupWatch watch;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (ran_) throw std::logic_error("a step runs once");
    ran_ = true;
    // A cancel that came before the start is not lost.
    if (cancelled_.load()) return 143;
    if (int err = platform::startGroupWatch(heldFd, &watch)) throw launchError(tool_, err);
    if (int err = spawnChild(tool_, args_, true, watch.group, &s)) {
      platform::endGroupWatch(&watch);
      throw launchError(tool_, err);
    }
    if (!s.held) {
      // Without a process descriptor the child cannot be signalled safely
      // after its end; end it now rather than run it uncancellable.
      kill(s.child.pid, SIGKILL);
      platform::reapChild(s.child);
      platform::endGroupWatch(&watch);
      ::close(s.out);
      throw launchError(tool_, ENOSYS);
    }
    child_ = s.child;
  }

  LineSplitter lines(onLine, [this](const std::string& line) { noteLine(line); });
  std::atomic<bool> exited{false};
  std::thread reader([&] {
    char buf[65536];
    for (;;) {
      // Once the child has ended, what its own children still hold open is
      // not waited for: the output ends after a short quiet spell.
      pollfd pfd{s.out, POLLIN, 0};
      bool ended = exited.load();
      int ready = ::poll(&pfd, 1, ended ? kQuietAfterExitMs : 100);
      if (ready < 0 && errno == EINTR) continue;
      if (ready == 0) {
        if (ended) break;
        continue;
      }
      ssize_t n = ::read(s.out, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      lines.feed(std::string_view(buf, static_cast<size_t>(n)));
    }
  });

  // Ended but not reaped: a cancel meanwhile still signals this child only.
  int ended = platform::awaitChildEnd(s.child);
  {
    std::lock_guard<std::mutex> lock(mu_);
    child_ = {};
  }
  int status = ended == 0 ? platform::reapChild(s.child) : -1;
  platform::releaseChild(&s.child);
  // What the child left running in its group ends with it.
  platform::endGroupWatch(&watch);
  exited.store(true);
  reader.join();
  ::close(s.out);
  lines.finish();
  return status;
}

}  // namespace talvo::setup
