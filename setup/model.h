// The window model: everything the setup window shows, the operations its
// controls trigger, and the background work behind them. Every published
// member changes on the main thread only; background tasks hand their
// changes to the main queue.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "setup/engine/child.h"
#include "setup/engine/inputs.h"
#include "setup/engine/install.h"
#include "setup/engine/launch.h"
#include "setup/engine/paths.h"
#include "setup/engine/prereqs.h"
#include "setup/engine/progress.h"
#include "setup/engine/steplock.h"

namespace talvo::setup {

// Work handed to the main thread. The window drains it from its event loop
// (wake is called after every post, from any thread); tests drain it by hand.
class MainQueue {
 public:
  void post(std::function<void()> task);
  // Posts task and blocks until the main thread ran it; false when the queue
  // was closed first (the task then never runs).
  bool postAndWait(std::function<void()> task);
  // Runs every queued task on the calling (main) thread; how many ran.
  int drain();
  // Drains until done() holds or seconds pass; whether done() held.
  bool drainUntil(const std::function<bool()>& done, double seconds);
  // Drops queued tasks and refuses new ones; waiting posters return.
  void close();
  void setWake(std::function<void()> wake);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<std::function<void()>> tasks_;
  std::function<void()> wake_;
  bool closed_ = false;
  uint64_t posted_ = 0, ran_ = 0;
};

enum class Page { welcome, files, work, done };
inline constexpr Page kAllPages[] = {Page::welcome, Page::files, Page::work, Page::done};

// The state of one input's verification on the files page.
struct InputCheck {
  enum class Kind { none, checking, ok, bad };
  Kind kind = Kind::none;
  double fraction = 0;  // checking
  std::string text;     // the label (ok) or the message (bad)
  static InputCheck checking(double f) { return {Kind::checking, f, {}}; }
  static InputCheck ok(std::string label) { return {Kind::ok, 0, std::move(label)}; }
  static InputCheck bad(std::string message) { return {Kind::bad, 0, std::move(message)}; }
  bool operator==(const InputCheck&) const = default;
};

class SetupModel {
 public:
  // probes: the host's seams for the prerequisite rows (tests give their
  // own); the host's for the kit of paths when absent.
  // refusal: why the data folder is not used; the model then shows it as
  // the stopped work and never reads or writes the data folder. A data
  // folder whose records cannot be read is refused so too.
  SetupModel(Paths paths, std::shared_ptr<MainQueue> queue, std::optional<PrerequisiteProbes> probes = std::nullopt,
             std::optional<std::string> refusal = std::nullopt);
  ~SetupModel();
  SetupModel(const SetupModel&) = delete;
  SetupModel& operator=(const SetupModel&) = delete;

  // Published state (read and written on the main thread only).
  const Paths paths;
  Page page = Page::welcome;
  std::vector<Prerequisite> prereqs;
  std::map<Input, std::string> urls;
  std::map<Input, InputCheck> checks;
  std::string phase;
  SetupProgress overall{true, 60, 0};
  std::optional<double> started, finished;
  bool showDetails = false;
  std::vector<std::string> lines;
  std::optional<std::string> failure;
  bool working = false;
  std::optional<std::string> mapNote;
  bool showLauncher = false;
  // The data folder was refused: nothing can be done but close the window.
  bool refused = false;
  std::vector<std::string> maps;
  std::vector<std::string> importNotes;
  // A chooser's answer that names no file of this host (a name the
  // chooser could not convert), by row: the row keeps its choice and
  // shows why the answer was not taken.
  std::map<Input, std::string> refusals;
  // The last install or build when a power cut (every process of it
  // killed) ended it, as lastStepInterrupted says it; read at construction,
  // gone once the work starts again.
  std::optional<std::string> interrupted;
  // The installed game was damaged at construction (its record does not
  // read back whole, or a file it names changed); gone once the work
  // starts again.
  bool damaged = false;
  // Another Orindel's install or build in the same data folder: this
  // window then offers neither.
  RunningStep elsewhere = RunningStep::none;
  std::optional<Input> picking;
  bool showingPicker = false;
  bool pickingMap = false;
  // Back asked to close an open chooser, as escape does.
  bool closingPicker = false;
  // A map chooser was asked for (again): an open one comes to the front.
  bool mapPickerAsked = false;
  // Runs just before the game replaces this process (the window ends
  // its chooser there).
  std::function<void()> beforeLaunch;
  std::shared_ptr<Step> current;
  std::unique_ptr<SetupLog> log;

  static constexpr size_t kKeptLines = 400;

  bool prereqsOK() const;
  bool filesOK() const;
  InputCheck check(Input input) const;

  void checkPrerequisites();
  void installCommandLineTools();
  // Whether the host has an installer for the tools that "Install" runs;
  // where it has none, the tools row's detail says what to install.
  bool canInstallTools() const { return !probes_.installTools.empty(); }
  // The tools row of the machine check, by its name on this host.
  bool isToolsRow(const Prerequisite& row) const { return row.name == probes_.toolsRow; }
  void choose(Input input, const std::string& path);
  // Takes a chooser's answer for the row: chosen when it is a path of this
  // host, else refused with the reason shown under the row.
  void answer(Input input, const std::string& path);
  // Reads again whether another Orindel's step runs in the data folder.
  void checkElsewhere();
  // Stops the checks still in progress (Back on the files page): their
  // inputs are no longer chosen, and the hashing ends at its next chunk.
  void cancelChecks();
  // Verifies every chosen input again, as choose does.
  void recheckInputs();
  void start();
  // The window closes: a step in flight is stopped (its log says that the
  // window was closed) and waited for, at most seconds, so that nothing of
  // it still runs when the process ends. Whether no work runs any more.
  // Nothing of a background task reaches the model afterwards.
  bool shutDown(double seconds);
  // Starts the game in place of this process.
  [[noreturn]] void play();
  void cancel();
  void retry();
  // The data folder's state; none when it cannot be read, which is then
  // shown as the work's failure (see DataFolderUnreadable).
  std::optional<SetupState> readState();
  std::string note(const std::string& mapPath);
  void addMap(const std::string& mapPath);
  void importMaps(const std::vector<std::string>& mapPaths);

  // Views that write published members announce it.
  void announceChange() { announce(); }

  // Called on the main thread after every published change.
  std::function<void()> changed;
  // Bumped with every published change.
  uint64_t revision() const { return revision_; }
  // Counts lines ever added by the work, beyond the kept window.
  uint64_t linesAdded() const { return linesAdded_; }

  // Internal to the work; public for the previews, which feed sample lines.
  void begin(std::shared_ptr<Step> step, const std::string& sentence);
  void add(const std::string& line);
  void add(const std::string& line, double t);

 private:
  struct Run;
  struct MachineCheck;
  struct FileCheck;
  void announce();
  void succeed();
  void fail(const std::string& message);

  std::shared_ptr<MainQueue> queue_;
  PrerequisiteProbes probes_;
  bool hostProbes_ = false;  // read again with each check (the kit's tools may change)
  std::map<Input, uint64_t> generation_;  // of each input's latest choice
  std::map<Input, std::shared_ptr<std::atomic<bool>>> stops_;  // of each input's latest check
  std::shared_ptr<Run> run_;              // the work in flight, if any
  std::shared_ptr<Run> worker_;           // the latest work's thread, until it returns
  // The machine checks' threads not joined yet: none outlives the model.
  std::vector<std::shared_ptr<MachineCheck>> machineChecks_;
  std::vector<std::shared_ptr<FileCheck>> fileChecks_;  // likewise the chosen files' checks
  bool shutDown_ = false;
  uint64_t revision_ = 0, linesAdded_ = 0;
};

}  // namespace talvo::setup
