/*
 * Runs the setup engine from the command line and holds the entry point that chooses between it
 * and the window. Entry::main resolves the paths and passes what follows --setup to SetupCLI::run,
 * which finds the verb in a table, checks the argument count and returns the verb's exit status: 0
 * for success, 1 for work that failed or was refused, 2 for misuse or an unusable data folder.
 * Install and build hand their step to cancelOnSignal before starting, so that SIGINT and SIGTERM
 * reach it through a pipe and a thread.
 */
#include "setup/cli.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <mutex>
#include <optional>
#include <thread>

#include "setup/engine/inputs.h"
#include "setup/engine/install.h"
#include "setup/engine/launch.h"
#include "setup/engine/maps.h"
#include "setup/engine/platform.h"
#include "setup/engine/prereqs.h"
#include "setup/engine/progress.h"
#include "setup/engine/text.h"

namespace talvo::setup {

namespace SetupCLI {

// For text the setup words itself; script output goes through printScriptLine, which leaves
// control characters as they are.
void printLine(const std::string& text) { printScriptLine(escapeControls(text)); }

// The flush after each line lets a reader on a pipe follow along, since stdout is otherwise
// buffered in blocks there.
void printScriptLine(const std::string& text) {
  std::string line = text + "\n";
  std::fwrite(line.data(), 1, line.size(), stdout);
  std::fflush(stdout);
}

int usage() {
  printLine(
      "usage: Orindel --setup status|prerequisites|verify <input> <path>|install <ambt> <vspr> <patch>|build|add-map "
      "<file>|render <dir>");
  return 2;
}

// Takes the whole text or nothing: 12.5 parses, 12x leaves end short of the size and fails.
// Leading space is refused first because strtod would skip it.
std::optional<double> parseNumber(const std::string& text) {
  if (text.empty() || std::isspace(static_cast<unsigned char>(text[0]))) return std::nullopt;
  const char* begin = text.c_str();
  char* end = nullptr;
  errno = 0;
  double v = std::strtod(begin, &end);
  if (end != begin + text.size()) return std::nullopt;
  return v;
}

namespace {

// The signal plumbing: a handler that only writes the signal's number into a
// pipe, and one thread that reads it and cancels every armed step.
struct SignalSources {
  // Guards steps and armed, which cancelOnSignal changes and the reading thread copies from.
  std::mutex mu;
  std::vector<std::shared_ptr<Step>> steps;  // kept until the process ends
  int pipe[2] = {-1, -1};
  bool armed = false;
};

SignalSources& sources() {
  static SignalSources* s = new SignalSources;  // lives until exit, used by a detached thread
  return *s;
}

// The pipe's write end, kept apart from SignalSources so that the handler needs no lock; -1 until
// the pipe exists.
int g_signalPipe = -1;

// Taking a mutex or cancelling a step is not allowed in a signal handler, but write is. errno is
// restored because the interrupted code may be about to read it.
void onSignal(int sig) {
  int saved = errno;
  unsigned char b = static_cast<unsigned char>(sig);
  if (g_signalPipe >= 0) (void)!::write(g_signalPipe, &b, 1);
  errno = saved;
}

std::string errorText(const std::exception& e) { return e.what(); }

int verbStatus(const std::vector<std::string>&, const Paths& paths) {
  // After a power cut the state alone does not tell why the work is not
  // done; what the cut step left half done is put right before the state
  // is read.
  auto interrupted = lastStepInterrupted(paths);
  printLine(stateWord(state(paths)));
  if (interrupted) printLine(*interrupted);
  return 0;
}

int verbPrerequisites(const std::vector<std::string>&, const Paths& paths) {
  bool ok = true;
  for (const Prerequisite& row : prerequisites(paths)) {
    printLine(std::string(row.ok ? "ok  " : "FAIL") + " " + row.name + ": " + row.detail);
    // The loop goes on after a failure, so every row is printed before the status is decided.
    ok = ok && row.ok;
  }
  return ok ? 0 : 1;
}

// An empty argument names no file; taken as a path it would be the current
// folder.
bool emptyPath(const std::vector<std::string>& paths) {
  for (const std::string& p : paths)
    if (p.empty()) {
      printLine("no: an empty path names no file");
      return true;
    }
  return false;
}

// An unknown input name or an empty path returns 2, a file that does not pass returns 1.
int verbVerify(const std::vector<std::string>& args, const Paths&) {
  auto input = parseInput(args[0]);
  if (!input) return usage();
  if (emptyPath({args[1]})) return 2;
  Verified result = verifyInput(*input, absolutePath(args[1]));
  if (auto* label = std::get_if<std::string>(&result)) {
    printLine("ok " + *label);
    return 0;
  }
  printLine("no: " + std::get<SetupError>(result).description());
  return 1;
}

// Ends a run of the work that stopped: its cause goes to the setup log and
// to the user.
int stopped(SetupLog& log, const std::string& message) {
  log.write("stopped: " + message);
  printLine("no: " + message);
  return 1;
}

int verbInstall(const std::vector<std::string>& args, const Paths& paths) {
  if (emptyPath(args)) return 2;
  Installation installation{absolutePath(args[0]), absolutePath(args[1]), absolutePath(args[2])};
  auto step = installStep(installation, paths);
  // The log is made with the first line: inputs refused before the script
  // runs leave the data folder as it was.
  std::optional<SetupLog> log;
  // Shared by the script's output and the failure path below, so whichever comes first makes the
  // log.
  auto logLine = [&](const std::string& line) {
    if (!log) log.emplace(paths);
    log->write(line);
  };
  cancelOnSignal(step);
  try {
    install(
        installation, paths, *step,
        [&](const std::string& line) {
          printScriptLine(line);
          logLine(line);
        },
        [&] {
          if (!log) log.emplace(paths);
          return log->file();
        });
  } catch (const InputRefused& e) {
    printLine(std::string("no: ") + inputText(e.input) + ": " + e.reason);
    return 1;
  } catch (const DataFolderUnreadable&) {
    // Left to run(), which answers 2 on stderr; the general handler below would turn it into an
    // ordinary failure with status 1.
    throw;
  } catch (const std::exception& e) {
    logLine("stopped: " + errorText(e));
    printLine("no: " + errorText(e));
    return 1;
  }
  printLine("installed: " + paths.game());
  return 0;
}

// The leading "progress " is what the benchmark waits for when it times the first progress line.
void printProgress(const SetupProgress& progress, double t) {
  printLine("progress " + std::to_string(progress.percent(t)) + "% " + SetupProgress::stageName(progress.stage) +
            ": " + progress.status);
}

int verbBuild(const std::vector<std::string>&, const Paths& paths) {
  auto step = buildStep(paths);
  SetupLog log(paths);
  // Not installing, an estimate of 60 and a floor of 0, the same defaults that replay-progress
  // falls back to.
  auto progress = std::make_shared<SetupProgress>(false, 60, 0);
  cancelOnSignal(step);
  int status;
  try {
    status = build(
        paths, *step,
        [&](const std::string& line) {
          // The copy shows whether this line moved the progress; lines that change nothing print
          // no progress line.
          SetupProgress before = *progress;
          double t = nowSeconds();
          progress->read(line, t);
          log.write(line);
          if (!(*progress == before)) printProgress(*progress, t);
          // Lines starting with these two words stay off stdout but are already in the log.
          if (line.rfind("compiled ", 0) != 0 && line.rfind("prepared ", 0) != 0) printScriptLine(line);
        },
        [&] { return log.file(); });
  } catch (const DataFolderUnreadable&) {
    throw;
  } catch (const SetupError& e) {
    return stopped(log, e.description());
  } catch (const std::exception&) {
    // Any nonzero value leads to the failure report below, unless the step was cancelled, which is
    // tested first.
    status = -1;
  }
  // A cancel reads as cancelled whatever the script's status, even when it
  // came before the script started or after it had finished its work.
  if (step->cancelled()) return stopped(log, buildFailure(143));
  if (status != 0) return stopped(log, buildFailure(status, step->lastLine()));
  // A zero status is not enough: the state is read again and must be ready before verified() is
  // called and the last progress line printed.
  if (state(paths) != SetupState::ready) return stopped(log, "the built game module could not be verified");
  progress->verified();
  printProgress(*progress, nowSeconds());
  printLine("built: " + paths.module());
  return 0;
}

int verbAddMap(const std::vector<std::string>& args, const Paths& paths) {
  if (emptyPath(args)) return 2;
  MapImport result{};
  try {
    result = importMap(absolutePath(args[0]), paths);
  } catch (const DataFolderUnreadable&) {
    throw;
  } catch (const std::exception& e) {
    printLine("no: " + errorText(e));
    return 1;
  }
  switch (result.kind) {
    case MapImport::Kind::added: printLine("added: " + result.url); break;
    case MapImport::Kind::alreadyInstalled: printLine("already installed: " + result.url); break;
    case MapImport::Kind::renamed: printLine("added as: " + result.url); break;
  }
  return 0;
}

int verbPlay(const std::vector<std::string>&, const Paths& paths) {
  SetupState s = state(paths);
  if (s == SetupState::ready) launchGame(paths);
  if (s == SetupState::damaged) {
    printLine(std::string("no: ") + kDamagedGame);
    return 1;
  }
  printLine(std::string("no: setup is not complete (") + stateName(s) + ")");
  return 1;
}

// Drives SetupProgress from stdin, one "<time> <event>" per line, and prints the position, stage,
// activity and status after each.
int verbReplayProgress(const std::vector<std::string>& args, const Paths&) {
  bool installing = true;
  std::optional<double> estimate, floorValue;
  bool estimateSeen = false, floorSeen = false;
  for (const std::string& a : args) {
    if (a == "build") installing = false;
    // The first estimate= counts even if its number does not parse, in which case 60 is used. The
    // 9 is the length of the prefix: estimate=90 gives 90.
    if (!estimateSeen && a.rfind("estimate=", 0) == 0) {
      estimateSeen = true;
      estimate = parseNumber(a.substr(9));
    }
    if (!floorSeen && a.rfind("floor=", 0) == 0) {
      floorSeen = true;
      floorValue = parseNumber(a.substr(6));
    }
  }
  SetupProgress progress(installing, estimate.value_or(60), floorValue.value_or(0));
  std::string line;
  while (std::getline(std::cin, line)) {
    // Splits at the first blank: "12.5 compiled a" is time 12.5 and event "compiled a". Lines
    // without a blank or a valid time print nothing.
    size_t blank = line.find(' ');
    if (blank == std::string::npos) continue;
    auto t = parseNumber(line.substr(0, blank));
    if (!t) continue;
    std::string event = line.substr(blank + 1);
    if (event == "#verified") {
      progress.verified();
    } else if (event == "#stop") {
      progress.stop(*t);
    } else if (event != "?") {
      progress.read(event, *t);
    }
    char head[64];
    std::snprintf(head, sizeof head, "%.4f ", progress.display(*t));
    printLine(std::string(head) + SetupProgress::stageName(progress.stage) + " " +
              (progress.active(*t) ? "1" : "0") + " " + progress.status);
  }
  return 0;
}

// Name, fewest and most arguments, function; -1 means no upper limit. The verbs index args
// unchecked, relying on run() having compared the count with these limits.
constexpr Verb kEngineVerbs[] = {
    {"status", 0, 0, verbStatus},
    {"prerequisites", 0, 0, verbPrerequisites},
    {"verify", 2, 2, verbVerify},
    {"install", 3, 3, verbInstall},
    {"build", 0, 0, verbBuild},
    {"add-map", 1, 1, verbAddMap},
    {"play", 0, 0, verbPlay},
    {"replay-progress", 0, -1, verbReplayProgress},
};

}  // namespace

std::span<const Verb> engineVerbs() { return kEngineVerbs; }

// Each call adds a step; the first also sets up the pipe, the thread and the handlers, in that
// order, so a signal finds everything in place.
void cancelOnSignal(const std::shared_ptr<Step>& step) {
  SignalSources& s = sources();
  std::lock_guard<std::mutex> lock(s.mu);
  s.steps.push_back(step);
  if (s.armed) return;
  s.armed = true;
  if (platform::openPipe(s.pipe) != 0) return;
  // A full pipe must not block the handler. The write then fails, and the bytes already waiting
  // still bring about the cancel.
  fcntl(s.pipe[1], F_SETFL, O_NONBLOCK);
  g_signalPipe = s.pipe[1];
  std::thread([&s] {
    for (;;) {
      unsigned char b;
      ssize_t n = ::read(s.pipe[0], &b, 1);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      std::vector<std::shared_ptr<Step>> steps;
      {
        std::lock_guard<std::mutex> lock(s.mu);
        // Copied under the lock and cancelled outside it, so a slow cancel does not hold up
        // cancelOnSignal. The signal's number makes no difference here.
        steps = s.steps;
      }
      for (auto& st : steps) st->cancel();
    }
  }).detach();
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction sa {};
    sa.sa_handler = onSignal;
    sigemptyset(&sa.sa_mask);
    // Lets interrupted system calls that can be restarted resume instead of failing with EINTR.
    sa.sa_flags = SA_RESTART;
    sigaction(sig, &sa, nullptr);
  }
}

int run(const std::vector<std::string>& args, const Paths& paths) {
  if (args.empty()) return usage();
  const std::string& name = args[0];
  int count = static_cast<int>(args.size()) - 1;
  // Engine verbs are searched first, so a name in both tables would mean the engine's.
  for (std::span<const Verb> table : {engineVerbs(), drawingVerbs()}) {
    for (const Verb& verb : table) {
      if (name != verb.name) continue;
      if (count < verb.minArgs || (verb.maxArgs >= 0 && count > verb.maxArgs)) return usage();
      try {
        return verb.run(std::vector<std::string>(args.begin() + 1, args.end()), paths);
      } catch (const DataFolderUnreadable& e) {
        // Said as a data folder that cannot be used is: nothing of the
        // setup's state is known, so no verb answers for it.
        std::fprintf(stderr, "Orindel: %s\n", e.what());
        return 2;
      }
    }
  }
  return usage();
}

}  // namespace SetupCLI

namespace Entry {

void main(int argc, char** argv) {
  // With argc 0 the range is empty instead of starting past the end of argv.
  std::vector<std::string> args(argv + (argc > 0 ? 1 : 0), argv + argc);
  const bool commandLine = !args.empty() && args[0] == "--setup";
  Paths paths;
  std::optional<std::string> refusal;
  try {
    paths = Paths::standard();
  } catch (const SetupError& e) {
    std::fprintf(stderr, "Orindel: %s\n", e.what());
    if (commandLine) std::exit(2);
    // Nobody reads that for a window started from the desktop: it says so too.
    refusal = e.what();
    // An empty data folder stands in, with the kit still located, so that the window can open and
    // show the refusal.
    paths = Paths("", Paths::standardKit());
  }
  if (commandLine) {
    // Drops --setup so that the verb comes first; --setup alone leaves an empty list and prints
    // the usage.
    int status = SetupCLI::run(std::vector<std::string>(args.begin() + 1, args.end()), paths);
    std::fflush(nullptr);
    std::exit(status);
  }
  std::exit(SetupApp::run(paths, refusal));
}

}  // namespace Entry

}  // namespace talvo::setup
