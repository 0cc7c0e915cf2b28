/*
 * Turns the output of the build script into a progress bar, a status text and, on failure, a
 * sentence for the user. SetupProgress::read takes the output line by line and moves the stage,
 * the fraction and the status; display, percent and active then work out what to show at a given
 * time. Lifting is filled in from elapsed time against an estimate, which measuredLiftEstimate
 * averages from earlier build logs. Times passed to one SetupProgress must come from the same
 * clock, since they are subtracted from each other.
 */
#include "setup/engine/progress.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <filesystem>
#include <optional>
#include <string_view>

#include "setup/engine/platform.h"
#include "setup/engine/text.h"

namespace talvo::setup {

namespace fs = std::filesystem;
using Stage = SetupProgress::Stage;

std::string buildScript(const Paths& paths) { return joinPath(paths.kit, "scripts/build_module.sh"); }

std::shared_ptr<Step> buildStep(const Paths& paths) {
  return std::make_shared<Step>("/bin/bash",
                                std::vector<std::string>{buildScript(paths), paths.kit, paths.game(), paths.data});
}

// Statuses 10 to 17 each have a sentence of their own. 130 and 143 are the shell's 128 plus SIGINT
// (2) or SIGTERM (15), hence "cancelled"; an unlisted status is shown as its number.
std::string buildFailure(int status) {
  switch (status) {
    case 10: return platform::toolsNeeded();
    case 11: return "the installed game is incomplete";
    case 12: return "not enough free disk space";
    case 13: return "lifting the game stopped";
    case 14: return "a file did not compile";
    case 15: return "linking or signing the game module failed";
    case 16: return "the build cannot write in the data folder";
    case 17: return "a file of the kit cannot be read";
    case 130:
    case 143: return "cancelled";
    default: return "the build stopped (exit " + std::to_string(status) + ")";
  }
}

// Adds the script's last line to the general sentence, except after a cancel, where that line
// explains nothing. For 16 and 17 a last line with the expected beginning replaces the sentence;
// with another beginning it is handled like the rest.
std::string buildFailure(int status, const std::string& lastLine) {
  if (status == 130 || status == 143) return buildFailure(status);
  // The script names the folder or the file and the system's reason itself.
  if (status == 16 && lastLine.rfind("cannot write in ", 0) == 0) return lastLine;
  if (status == 17 && lastLine.rfind("cannot read ", 0) == 0) return lastLine;
  return withLastLine(buildFailure(status), lastLine);
}

// This is wall-clock time, which can be set back while a build runs; liftEstimated therefore
// clamps negative elapsed time to 0.
double nowSeconds() {
  using namespace std::chrono;
  return duration<double>(system_clock::now().time_since_epoch()).count();
}

// Each stage's share of the bar as from and to. A stage begins where the one before it ends, so
// finishing one and starting the next gives the same fraction; compiling takes 0.78 of the whole.
std::pair<double, double> SetupProgress::span(Stage stage) {
  switch (stage) {
    case Stage::install: return {0, 0.03};
    case Stage::lift: return {0.03, 0.2};
    case Stage::compile: return {0.2, 0.98};
    case Stage::finish: return {0.98, 0.995};
    case Stage::done: break;
  }
  return {1, 1};
}

const char* SetupProgress::stageName(Stage stage) {
  switch (stage) {
    case Stage::install: return "install";
    case Stage::lift: return "lift";
    case Stage::compile: return "compile";
    case Stage::finish: return "finish";
    case Stage::done: return "done";
  }
  return "";
}

// Without an install the bar starts at 0.03, where the lift's span begins. The estimate is kept at
// 1 or more because liftEstimated divides by it.
SetupProgress::SetupProgress(bool installing, double estimate, double floorValue)
    : stage(installing ? Stage::install : Stage::lift),
      fraction(installing ? 0 : 0.03),
      status(installing ? "Installing Thornvale and patching it to 1.26a" : "Recompiling game code…"),
      liftEstimate(estimate <= 1 ? 1 : estimate),
      floor(floorValue) {}

// Maps x, the part of stage s that is done, into that stage's span. With 39 of 78 files compiled,
// x is 0.5 and the fraction 0.2 + 0.5 * 0.78 = 0.59. The max keeps a late or repeated line from
// moving the bar back.
void SetupProgress::advance(Stage s, double x) {
  x = std::clamp(x, 0.0, 1.0);
  auto [from, to] = span(s);
  fraction = std::max(fraction, from + x * (to - from));
}

namespace {

bool beginsWith(const std::string& line, std::string_view prefix) {
  return line.size() >= prefix.size() && std::string_view(line).substr(0, prefix.size()) == prefix;
}

// The second word of a line whose words are separated by runs of spaces.
std::optional<std::string> secondWord(const std::string& line) {
  std::vector<std::string> words;
  size_t i = 0;
  while (i < line.size()) {
    while (i < line.size() && line[i] == ' ') ++i;
    size_t start = i;
    while (i < line.size() && line[i] != ' ') ++i;
    if (i > start) words.push_back(line.substr(start, i - start));
  }
  if (words.size() < 2) return std::nullopt;
  return words[1];
}

}  // namespace

void SetupProgress::read(const std::string& line, double t) {
  auto toFinish = [&](const char* text, double x) {
    // The stage comparisons in read rely on the enumerators being declared in the order of the
    // work; a finish line leaves a done setup done.
    if (stage < Stage::done) stage = Stage::finish;
    determinate = false;
    status = text;
    advance(Stage::finish, x);
  };
  if (beginsWith(line, "install Ambt:") || beginsWith(line, "install Vspr:") || beginsWith(line, "patch 1.26a:")) {
    // The text follows the number of such lines seen, not which one came. The cap at 3 keeps the
    // index inside texts and the part done at 1 or less.
    installSteps = std::min<int64_t>(installSteps + 1, 3);
    static const char* texts[] = {"Installed Amber Tide", "Installed The Veiled Spire", "Patched to 1.26a"};
    status = texts[installSteps - 1];
    determinate = false;
    advance(Stage::install, static_cast<double>(installSteps) / 3);
    return;
  }
  if (beginsWith(line, "Orindel game module ") || beginsWith(line, "prepared ") || line == "lifting the game code") {
    // Several of these lines can arrive in one build; the first starts the lift's clock and later
    // ones must not restart it.
    if (!liftStart) liftStart = t;
    advance(Stage::install, 1);
    if (stage == Stage::install || stage == Stage::lift) stage = Stage::lift;
    determinate = false;
    status = "Recompiling game code…";
    return;
  }
  if (beginsWith(line, "compiling ")) {
    auto word = secondWord(line);
    auto n = word ? parseDecimal(*word) : std::nullopt;
    // A second word that is no number leaves the state untouched. A new total restarts the count,
    // while advance keeps the fraction already reached.
    if (n) {
      compileTotal = *n;
      compileDone = 0;
      status = "Compiling the game: 0 of " + std::to_string(*n) + " files";
      if (stage < Stage::finish) stage = Stage::compile;
      determinate = true;
      advance(Stage::compile, 0);
      return;
    }
  }
  // Without a known total the line is ignored, which also keeps the division below from having a
  // zero divisor.
  if (beginsWith(line, "compiled ") && compileTotal >= 1) {
    compileDone = std::min(compileDone + 1, compileTotal);
    status = "Compiling the game: " + std::to_string(compileDone) + " of " + std::to_string(compileTotal) + " files";
    if (stage < Stage::finish) stage = Stage::compile;
    determinate = true;
    advance(Stage::compile, static_cast<double>(compileDone) / static_cast<double>(compileTotal));
    return;
  }
  if (line == "linking") return toFinish("Linking the game module", 0);
  if (line == "signing") return toFinish("Signing the game module", 0.4);
  if (line == "installing the module") return toFinish("Installing the game module", 0.7);
  // The finish span ends at 0.995, so even this last line leaves the bar short of full until
  // verified is called.
  if (beginsWith(line, "built: ")) return toFinish("Verifying the game module", 1);
}

// Rises in a straight line from 0.03 to liftCap over liftEstimate * liftSlowdown seconds, is
// halfway after half that time, and then stays at the cap. Before the lift has started it is the
// plain fraction; after stop it is frozen at the stopping time.
double SetupProgress::liftEstimated(double t) const {
  if (!liftStart) return fraction;
  double elapsed = std::max(0.0, (stoppedAt ? *stoppedAt : t) - *liftStart);
  double estimate = 0.03 + (liftCap - 0.03) * std::min(elapsed / (liftEstimate * liftSlowdown), 1.0);
  return std::max(estimate, fraction);
}

double SetupProgress::display(double t) const {
  double d = std::max(fraction, floor);
  if (stage == Stage::lift) d = std::max(d, liftEstimated(t));
  return d;
}

// Rounds down, so a displayed 0.995 reads 99 and 100 appears only when display reaches 1.
int SetupProgress::percent(double t) const { return static_cast<int>(std::floor(display(t) * 100)); }

// Tells whether work is going on that the number does not show. In the lift that is so at the cap,
// or while floor lies above the estimate and holds the number still. While files are counted it is
// so only until the fraction reaches floor.
bool SetupProgress::active(double t) const {
  if (stoppedAt) return false;
  if (stage == Stage::done) return false;
  if (stage == Stage::lift) {
    if (display(t) >= liftCap) return true;
    return liftEstimated(t) < display(t);
  }
  if (determinate) return fraction < floor;
  return true;
}

void SetupProgress::stop(double t) {
  // The first stop counts; a later one would let the frozen lift estimate jump ahead.
  if (!stoppedAt) stoppedAt = t;
}

void SetupProgress::verified() {
  stage = Stage::done;
  fraction = 1.0;
  determinate = true;
  status = "Ready";
}

namespace {
// A build log is a few hundred lines; a larger one is not read.
constexpr int64_t kMaxBuildLogBytes = 4 << 20;

// The first "; lift <seconds>s," of a build log. Read by hand, not with
// std::regex, whose matcher recurses once per character: a line of tens of
// thousands of digits overflowed the stack. More digits than any real lift
// time has are no lift time.
std::optional<double> liftSecondsIn(std::string_view log) {
  constexpr std::string_view kBefore = "; lift ";
  constexpr size_t kMaxDigits = 9;
  for (size_t at = log.find(kBefore); at != std::string_view::npos; at = log.find(kBefore, at + 1)) {
    size_t start = at + kBefore.size(), end = start;
    while (end < log.size() && log[end] >= '0' && log[end] <= '9') ++end;
    // "; lift 42s," gives 42, while "; lift 42ms," is passed over and the search goes on behind
    // it.
    if (end == start || end - start > kMaxDigits || log.substr(end, 2) != "s,") continue;
    double seconds = 0;
    for (size_t i = start; i < end; ++i) seconds = seconds * 10 + (log[i] - '0');
    return seconds;
  }
  return std::nullopt;
}

}  // namespace

// Averages the lift times of the build logs that hold one: 50 and 100 seconds give 75. Without a
// readable logs folder or such a time it answers 60; if listing fails midway, the logs read so far
// count.
double measuredLiftEstimate(const Paths& paths) {
  std::error_code ec;
  fs::directory_iterator it(paths.logs(), ec);
  if (ec) return 60;
  double sum = 0;
  int count = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (name.rfind("build-", 0) != 0) continue;
    FileRead log = readFile(it->path().string(), kMaxBuildLogBytes);
    if (!log.ok() || !isValidUtf8(log.bytes)) continue;
    if (std::optional<double> seconds = liftSecondsIn(log.bytes)) {
      sum += *seconds;
      ++count;
    }
  }
  return count == 0 ? 60 : sum / count;
}

}  // namespace talvo::setup
