#include "setup/model.h"

#include <sys/stat.h>

#include <algorithm>
#include <chrono>
#include <exception>
#include <thread>

#include "setup/engine/install.h"
#include "setup/engine/maps.h"

namespace talvo::setup {

void MainQueue::post(std::function<void()> task) {
  std::function<void()> wake;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (closed_) return;
    tasks_.push_back(std::move(task));
    ++posted_;
    wake = wake_;
  }
  cv_.notify_all();
  if (wake) wake();
}

bool MainQueue::postAndWait(std::function<void()> task) {
  auto done = std::make_shared<bool>(false);
  post([this, task = std::move(task), done] {
    task();
    {
      std::lock_guard<std::mutex> lock(mu_);
      *done = true;
    }
    cv_.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return *done || closed_; });
  return *done;
}

int MainQueue::drain() {
  int count = 0;
  for (;;) {
    std::function<void()> task;
    {
      std::lock_guard<std::mutex> lock(mu_);
      if (closed_ || tasks_.empty()) return count;
      task = std::move(tasks_.front());
      tasks_.pop_front();
    }
    task();
    ++count;
  }
}

bool MainQueue::drainUntil(const std::function<bool()>& done, double seconds) {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  for (;;) {
    drain();
    if (done()) return true;
    std::unique_lock<std::mutex> lock(mu_);
    if (tasks_.empty() && cv_.wait_until(lock, deadline) == std::cv_status::timeout && tasks_.empty()) {
      lock.unlock();
      return done();
    }
  }
}

void MainQueue::close() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    tasks_.clear();
  }
  cv_.notify_all();
}

void MainQueue::setWake(std::function<void()> wake) {
  std::lock_guard<std::mutex> lock(mu_);
  wake_ = std::move(wake);
}

// One run of the work. A cancel is remembered here so that it also stops a
// step that has not begun yet.
struct SetupModel::Run {
  std::atomic<bool> cancelled{false};
  // Set by the work's thread as it returns.
  std::mutex mu;
  std::condition_variable cv;
  bool over = false;

  void finish() {
    {
      std::lock_guard<std::mutex> lock(mu);
      over = true;
    }
    cv.notify_all();
  }
  bool waitOver(double seconds) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, std::chrono::duration<double>(seconds), [this] { return over; });
  }
  // Finishes the run as the thread returns, however it returns.
  struct Over {
    Run& run;
    ~Over() { run.finish(); }
  };
};

// One machine check: its thread, and the stop that ends its probes.
struct SetupModel::MachineCheck {
  RunStop stop;
  Run ended;  // finished by the thread as it returns
  std::thread thread;
};

// One check of a chosen file: its thread (its stop is the input's).
struct SetupModel::FileCheck {
  Run ended;  // finished by the thread as it returns
  std::thread thread;
};

SetupModel::SetupModel(Paths p, std::shared_ptr<MainQueue> queue, std::optional<PrerequisiteProbes> probes,
                       std::optional<std::string> refusal)
    : paths(std::move(p)), queue_(std::move(queue)),
      probes_(probes ? std::move(*probes) : PrerequisiteProbes::host(paths)), hostProbes_(!probes) {
  if (refusal) {
    page = Page::work;
    failure = std::move(refusal);
    refused = true;
    return;
  }
  interrupted = lastStepInterrupted(paths);
  std::optional<SetupState> now = readState();
  if (!now) {
    refused = true;
    return;
  }
  switch (*now) {
    case SetupState::damaged: damaged = true; [[fallthrough]];
    case SetupState::needsInstall: page = Page::welcome; break;
    case SetupState::needsBuild: page = Page::work; break;
    case SetupState::ready:
      page = Page::done;
      showLauncher = true;
      break;
  }
  maps = installedMaps(paths);
  elsewhere = runningStep(paths);
}

SetupModel::~SetupModel() {
  shutDown(0);
  // A check that has not ended yet (no wait here) holds only its own
  // copies and the closed queue: it may end after the model.
  for (auto& check : machineChecks_)
    if (check->thread.joinable()) check->thread.detach();
  for (auto& check : fileChecks_)
    if (check->thread.joinable()) check->thread.detach();
}

bool SetupModel::shutDown(double seconds) {
  if (!shutDown_) {
    shutDown_ = true;
    // The window closed during a step: the step ends with it, and its log
    // says so as Cancel's and a failure's do.
    if (working && log) log->write("stopped: the window was closed");
    // Nothing of a background task reaches this object once the queue is
    // closed; the work's thread, waiting for the main thread, goes on.
    queue_->close();
    for (auto& [input, stop] : stops_)
      if (stop) stop->store(true);
    if (run_) run_->cancelled = true;
    if (current) current->cancel();
    // A machine check's probe ends at once: its answer goes nowhere now.
    for (auto& check : machineChecks_) check->stop.stop();
  }
  // The work may have finished its script as it was cancelled: it then
  // writes the install record and moves the game into place, which must
  // not meet the process's exit. Nor may a check's thread, which would
  // still use the process's objects as they are destroyed.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::duration<double>(seconds);
  auto left = [&] { return std::chrono::duration<double>(deadline - std::chrono::steady_clock::now()).count(); };
  bool over = !worker_ || worker_->waitOver(seconds);
  // A file's check reads the table of known files, which the exit
  // destroys; stopped, it ends at its next chunk.
  auto join = [&](auto& checks) {
    for (auto& check : checks) {
      if (!check->thread.joinable()) continue;
      if (check->ended.waitOver(std::max(0.0, left())))
        check->thread.join();
      else
        over = false;
    }
  };
  join(machineChecks_);
  join(fileChecks_);
  return over;
}

void SetupModel::announce() {
  ++revision_;
  if (changed) changed();
}

bool SetupModel::prereqsOK() const {
  if (prereqs.empty()) return false;
  for (const Prerequisite& row : prereqs)
    if (!row.ok) return false;
  return true;
}

InputCheck SetupModel::check(Input input) const {
  auto it = checks.find(input);
  return it == checks.end() ? InputCheck{} : it->second;
}

bool SetupModel::filesOK() const {
  for (Input input : kAllInputs)
    if (check(input).kind != InputCheck::Kind::ok) return false;
  return true;
}

namespace {
// The checks whose threads have returned are joined as the next starts.
template <typename Check>
void JoinEnded(std::vector<std::shared_ptr<Check>>& checks) {
  std::erase_if(checks, [](const std::shared_ptr<Check>& check) {
    if (!check->ended.waitOver(0)) return false;
    check->thread.join();
    return true;
  });
}
}  // namespace

void SetupModel::checkPrerequisites() {
  if (shutDown_) return;
  JoinEnded(machineChecks_);
  auto check = std::make_shared<MachineCheck>();
  check->thread = std::thread([this, q = queue_, p = paths, probes = probes_, again = hostProbes_, check] {
    Run::Over over{check->ended};
    // The kit's tools may have moved or gone since the last check.
    PrerequisiteProbes now = again ? PrerequisiteProbes::host(p) : probes;
    auto rows = prerequisites(p, now, &check->stop);
    q->post([this, rows = std::move(rows), now = std::move(now)] {
      probes_ = now;
      prereqs = rows;
      announce();
    });
  });
  machineChecks_.push_back(std::move(check));
}

void SetupModel::installCommandLineTools() {
  const std::vector<std::string>& command = probes_.installTools;
  if (!command.empty()) (void)run(command[0], std::vector<std::string>(command.begin() + 1, command.end()));
}

namespace {
bool isHostPath(const std::string& path) {
  struct stat st {};
  return !path.empty() && path.front() == '/' && ::lstat(path.c_str(), &st) == 0;
}
}  // namespace

void SetupModel::answer(Input input, const std::string& path) {
  // A chooser that cannot convert a name (not valid UTF-8) answers with
  // words such as "(null)", which are no path: taking them would replace
  // the row's choice with a file that does not exist.
  if (isHostPath(path)) {
    choose(input, path);
    return;
  }
  refusals[input] = std::string("the chosen ") + (input == Input::patch ? "file" : "folder") +
                    "'s name cannot be used: rename it, then choose it again";
  announce();
}

void SetupModel::checkElsewhere() {
  if (refused) return;
  RunningStep now = runningStep(paths);
  if (now == elsewhere) return;
  elsewhere = now;
  // What the other one finished shows here as it would after a restart.
  if (now == RunningStep::none && !working && page == Page::work && !failure && readState() == SetupState::ready)
    page = Page::done;
  announce();
}

void SetupModel::choose(Input input, const std::string& path) {
  refusals.erase(input);
  urls[input] = path;
  checks[input] = InputCheck::checking(0);
  // Only the latest choice of an input may write its check: an earlier
  // verification still running reports into nothing.
  uint64_t gen = ++generation_[input];
  // An earlier check of the input is of no use any more.
  auto& stop = stops_[input];
  if (stop) stop->store(true);
  stop = std::make_shared<std::atomic<bool>>(false);
  announce();
  if (shutDown_) return;
  JoinEnded(fileChecks_);
  auto check = std::make_shared<FileCheck>();
  check->thread = std::thread([this, q = queue_, input, path, gen, stop, check] {
    Run::Over over{check->ended};
    auto latest = [this, input, gen] { return generation_[input] == gen; };
    Verified result = SetupError("the file could not be read");
    try {
      result = verifyInput(
          input, path,
          [&](double f) {
            q->post([this, input, f, latest] {
              if (!latest() || checks[input].kind != InputCheck::Kind::checking) return;
              checks[input] = InputCheck::checking(f);
              announce();
            });
          },
          stop.get());
    } catch (const std::exception& e) {
      result = SetupError(e.what());
    }
    q->post([this, input, result = std::move(result), latest] {
      if (!latest()) return;
      if (auto* label = std::get_if<std::string>(&result))
        checks[input] = InputCheck::ok(*label);
      else
        checks[input] = InputCheck::bad(std::get<SetupError>(result).description());
      announce();
    });
  });
  fileChecks_.push_back(std::move(check));
}

void SetupModel::cancelChecks() {
  bool any = false;
  for (Input input : kAllInputs) {
    if (check(input).kind != InputCheck::Kind::checking) continue;
    if (auto& stop = stops_[input]) stop->store(true);
    ++generation_[input];  // what the stopped check still posts goes nowhere
    urls.erase(input);
    checks.erase(input);
    any = true;
  }
  if (any) announce();
}

void SetupModel::recheckInputs() {
  // A folder removed or changed since it was chosen must not show as ok.
  std::map<Input, std::string> chosen = urls;
  for (const auto& [input, path] : chosen) choose(input, path);
}

void SetupModel::start() {
  if (working || refused) return;
  std::optional<SetupState> read = readState();
  if (!read) return;
  SetupState s = *read;
  // Another Orindel may have finished the work meanwhile: shown as it is.
  if (s == SetupState::ready) {
    page = Page::done;
    announce();
    return;
  }
  std::optional<Installation> installation;
  if (installNeeded(s)) {
    // An install needs all three inputs; without them the user chooses again.
    for (Input input : kAllInputs)
      if (!urls.count(input)) {
        page = Page::files;
        announce();
        return;
      }
    installation = Installation{urls[Input::ambt], urls[Input::vspr], urls[Input::patch]};
  }
  page = Page::work;
  working = true;
  failure.reset();
  interrupted.reset();
  damaged = false;
  lines.clear();
  log = std::make_unique<SetupLog>(paths);
  double now = nowSeconds();
  // Each run's bar starts from its first step's beginning, as the first run
  // did: the steps run again from their start, and a bar held at where the
  // last one stopped would say nothing of how far this one is.
  overall = SetupProgress(installation.has_value(), measuredLiftEstimate(paths), 0);
  started = now;
  finished.reset();
  auto run = std::make_shared<Run>();
  run_ = run;
  worker_ = run;
  announce();

  std::string logFile = log->file();
  std::thread([this, q = queue_, run, installation, p = paths, logFile] {
    Run::Over over{*run};
    auto onLine = [this, q](const std::string& line) { q->post([this, line] { add(line); }); };
    auto end = [this, q](std::optional<std::string> error) {
      q->postAndWait([this, error] {
        if (error)
          fail(*error);
        else
          succeed();
      });
    };
    try {
      if (installation) {
        auto step = installStep(*installation, p);
        if (!q->postAndWait([this, step] { begin(step, "Installing Thornvale and patching it to 1.26a"); })) return;
        install(*installation, p, *step, onLine, [&] { return logFile; });
      }
      auto step = buildStep(p);
      if (!q->postAndWait([this, step] { begin(step, "Building the game for " + platform::hostTexts().thisMachine); })) return;
      int status = build(p, *step, onLine, [&] { return logFile; });
      // A cancel reads as cancelled whatever the script's status, even when
      // it came before the script started or after its work was done.
      if (step->cancelled() || run->cancelled)
        end(buildFailure(143));
      else if (status != 0)
        end(buildFailure(status, step->lastLine()));
      else if (state(p) != SetupState::ready)
        end(std::string("the built game module could not be verified"));
      else
        end(std::nullopt);
    } catch (const std::exception& e) {
      end(std::string(e.what()));
    }
  }).detach();
}

void SetupModel::play() {
  if (beforeLaunch) beforeLaunch();
  launchGame(paths);
}

void SetupModel::succeed() {
  overall.verified();
  finished = nowSeconds();
  working = false;
  page = Page::done;
  run_.reset();
  announce();
}

void SetupModel::fail(const std::string& message) {
  // The cause stays with the run's lines in its log.
  if (log) log->write("stopped: " + message);
  double now = nowSeconds();
  overall.stop(now);
  // An install that stopped installed nothing, whatever step it had reached.
  if (overall.stage == SetupProgress::Stage::install) overall.status = "Installing Thornvale and patching it to 1.26a";
  finished = now;
  working = false;
  failure = message;
  run_.reset();
  announce();
}

void SetupModel::begin(std::shared_ptr<Step> step, const std::string& sentence) {
  current = std::move(step);
  // A cancel that came before this step began stops it before it starts.
  if (run_ && run_->cancelled) current->cancel();
  phase = sentence;
  add("\u2014 " + sentence);
}

void SetupModel::add(const std::string& line) { add(line, nowSeconds()); }

void SetupModel::add(const std::string& line, double t) {
  overall.read(line, t);
  if (log) log->write(line);
  lines.push_back(line);
  if (lines.size() > kKeptLines) lines.erase(lines.begin(), lines.end() - kKeptLines);
  ++linesAdded_;
  announce();
}

void SetupModel::cancel() {
  overall.stop(nowSeconds());
  if (run_) run_->cancelled = true;
  if (current) current->cancel();
  announce();
}

void SetupModel::retry() {
  if (refused) return;
  std::optional<SetupState> s = readState();
  if (!s) return;
  if (installNeeded(*s)) {
    page = Page::files;
    recheckInputs();
    announce();
  } else {
    start();
  }
}

std::optional<SetupState> SetupModel::readState() {
  try {
    return state(paths);
  } catch (const DataFolderUnreadable& e) {
    // Not "needs install" nor "damaged": the user would install again.
    page = Page::work;
    failure = e.description();
    announce();
    return std::nullopt;
  }
}

std::string SetupModel::note(const std::string& mapPath) {
  try {
    MapImport result = importMap(mapPath, paths);
    std::string name = lastComponent(result.url);
    switch (result.kind) {
      case MapImport::Kind::added: return "Added " + name;
      case MapImport::Kind::alreadyInstalled: return name + " is already installed";
      case MapImport::Kind::renamed: return "Added as " + name + " (a different map has that name)";
    }
  } catch (const std::exception& e) {
    return lastComponent(mapPath) + ": " + e.what();
  }
  return {};
}

void SetupModel::addMap(const std::string& mapPath) {
  mapNote = note(mapPath);
  maps = installedMaps(paths);
  announce();
}

void SetupModel::importMaps(const std::vector<std::string>& mapPaths) {
  importNotes.clear();
  for (const std::string& p : mapPaths) importNotes.push_back(note(p));
  maps = installedMaps(paths);
  announce();
}

}  // namespace talvo::setup
