// The window model on real child processes (the test kits' scripts) and the
// tests' table of known inputs; its main queue is drained by the test.
#include "setup/model.h"

#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <ctime>
#include <filesystem>
#include <thread>

#include "setup/engine/install.h"
#include "setup/engine/maps.h"
#include "setup/tests/test_util.h"

namespace talvo::setup {
namespace {

namespace fs = std::filesystem;
using test::TempDir;
using Kind = InputCheck::Kind;

const std::string kInputs = SETUP_TEST_INPUTS;

class OrindelModelTest : public ::testing::Test {
 protected:
  // A copy of a test kit, so a test may change it.
  Paths paths(const std::string& kit) {
    fs::copy(std::string(SETUP_TEST_KITS) + "/" + kit, dir / "kit", fs::copy_options::recursive);
    return Paths(dir / "data", dir / "kit");
  }
  std::unique_ptr<SetupModel> model(const Paths& p) {
    PrerequisiteProbes probes;
    probes.os = {14, 0, 0};
    probes.firstProbe[0] = dir / "no-tool";
    probes.secondProbe[0] = dir / "no-tool";
    return std::make_unique<SetupModel>(p, queue, probes);
  }
  void chooseAll(SetupModel& m) {
    m.choose(Input::ambt, kInputs + "/ambt");
    m.choose(Input::vspr, kInputs + "/vspr");
    m.choose(Input::patch, kInputs + "/ThvlVspr_126a_English.exe");
    ASSERT_TRUE(queue->drainUntil([&] { return m.filesOK(); }, 20));
  }
  bool finish(SetupModel& m) { return queue->drainUntil([&] { return !m.working; }, 60); }
  static void installGame(const Paths& p) {
    test::writeFile(p.installMarker(), test::wholeRecord());
    test::writeFile(p.game() + "/ambt.dat", "a");
  }

  TempDir dir;
  std::shared_ptr<MainQueue> queue = std::make_shared<MainQueue>();
};

TEST_F(OrindelModelTest, WholeFlowThenAModelOfTheReadyFolderShowsTheLauncher) {
  Paths p = paths("ok");
  auto m = model(p);
  EXPECT_EQ(m->page, Page::welcome);
  EXPECT_FALSE(m->showLauncher);
  EXPECT_TRUE(m->maps.empty());
  EXPECT_FALSE(m->prereqsOK());  // nothing computed yet
  m->checkPrerequisites();
  ASSERT_TRUE(queue->drainUntil([&] { return !m->prereqs.empty(); }, 20));
  EXPECT_EQ(m->prereqs.size(), 4u);
  EXPECT_FALSE(m->prereqsOK());  // the command line tools are missing

  EXPECT_FALSE(m->filesOK());
  chooseAll(*m);
  EXPECT_EQ(m->check(Input::patch), InputCheck::ok("Test Patch 1.0"));
  m->start();
  EXPECT_EQ(m->page, Page::work);
  EXPECT_TRUE(m->working);
  ASSERT_TRUE(m->started);
  ASSERT_TRUE(finish(*m));
  EXPECT_EQ(m->failure, std::nullopt);
  EXPECT_EQ(m->page, Page::done);
  EXPECT_TRUE(m->finished);
  EXPECT_EQ(m->overall.stage, SetupProgress::Stage::done);
  ASSERT_FALSE(m->lines.empty());
  EXPECT_EQ(m->lines.front(), "\u2014 Installing Thornvale and patching it to 1.26a");
  std::string phase = "Building the game for " + platform::hostTexts().thisMachine;
  EXPECT_NE(std::find(m->lines.begin(), m->lines.end(), "\u2014 " + phase), m->lines.end());
  EXPECT_EQ(m->phase, phase);
  ASSERT_TRUE(m->log && m->log->open());
  EXPECT_NE(test::readFile(m->log->file()).find("install Vspr: copied"), std::string::npos);

  // Map notes, each outcome's sentence.
  test::writeFile(dir / "a/Twin Rivers.qzx", "HMZQ one");
  test::writeFile(dir / "b/Twin Rivers.qzx", "HMZQ two");
  test::writeFile(dir / "bad.txt", "HMZQ");
  m->addMap(dir / "a/Twin Rivers.qzx");
  EXPECT_EQ(m->mapNote, "Added Twin Rivers.qzx");
  m->importMaps({dir / "a/Twin Rivers.qzx", dir / "b/Twin Rivers.qzx", dir / "bad.txt"});
  ASSERT_EQ(m->importNotes.size(), 3u);
  EXPECT_EQ(m->importNotes[0], "Twin Rivers.qzx is already installed");
  EXPECT_EQ(m->importNotes[1].rfind("Added as Twin Rivers", 0), 0u) << m->importNotes[1];
  EXPECT_NE(m->importNotes[1].find(" (a different map has that name)"), std::string::npos);
  EXPECT_EQ(m->importNotes[2].rfind("bad.txt: ", 0), 0u) << m->importNotes[2];
  EXPECT_EQ(m->maps, installedMaps(p));
  EXPECT_EQ(m->maps.size(), 2u);

  auto again = model(p);
  EXPECT_EQ(again->page, Page::done);
  EXPECT_TRUE(again->showLauncher);
  EXPECT_EQ(again->maps.size(), 2u);
}

// Two quick choices for one input: only the later one's verification may
// write the check, whichever of the two finishes last.
TEST_F(OrindelModelTest, OnlyTheLatestChoiceOfAnInputWritesItsCheck) {
  Paths p = paths("ok");
  auto m = model(p);
  const std::string good = kInputs + "/ambt", bad = kInputs + "/vspr";
  struct Case {
    std::string first, second;
    Kind expected;
  } cases[] = {{good, bad, Kind::bad}, {bad, good, Kind::ok}};
  for (const Case& c : cases) {
    m->choose(Input::vspr, kInputs + "/vspr");  // another input, verified meanwhile
    m->choose(Input::ambt, c.first);
    m->choose(Input::ambt, c.second);
    EXPECT_EQ(m->check(Input::ambt), InputCheck::checking(0));
    EXPECT_EQ(m->urls[Input::ambt], c.second);
    // Let both verifications end before anything of them is applied.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    ASSERT_TRUE(queue->drainUntil(
        [&] { return m->check(Input::ambt).kind != Kind::checking && m->check(Input::vspr).kind != Kind::checking; },
        20));
    EXPECT_EQ(m->check(Input::ambt).kind, c.expected) << c.second;
    EXPECT_EQ(m->check(Input::vspr).kind, Kind::ok);
    queue->drain();
    EXPECT_EQ(m->check(Input::ambt).kind, c.expected) << "a stale report arrived late";
  }
  EXPECT_EQ(m->check(Input::patch).kind, Kind::none);
  EXPECT_FALSE(m->filesOK());
}

// Back on the files page stops the checks in progress: their inputs are no
// longer chosen, and nothing of those checks arrives later.
TEST_F(OrindelModelTest, CancelledChecksLeaveTheirInputsUnchosen) {
  auto m = model(paths("ok"));
  m->choose(Input::patch, kInputs + "/ThvlVspr_126a_English.exe");
  ASSERT_TRUE(queue->drainUntil([&] { return m->check(Input::patch).kind == Kind::ok; }, 20));
  m->choose(Input::ambt, kInputs + "/ambt");
  m->choose(Input::vspr, kInputs + "/vspr");
  uint64_t revision = m->revision();
  m->cancelChecks();
  EXPECT_GT(m->revision(), revision);
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  queue->drain();
  EXPECT_EQ(m->urls.count(Input::ambt) + m->urls.count(Input::vspr), 0u);
  EXPECT_EQ(m->check(Input::ambt).kind, Kind::none);
  EXPECT_EQ(m->check(Input::vspr).kind, Kind::none);
  EXPECT_EQ(m->check(Input::patch).kind, Kind::ok);  // done before: kept
  revision = m->revision();
  m->cancelChecks();
  EXPECT_EQ(m->revision(), revision);
  chooseAll(*m);
}

TEST_F(OrindelModelTest, KeepsTheLastLinesWhileProgressSeesThemAll) {
  auto m = model(paths("ok"));
  m->overall = SetupProgress(false);
  m->add("compiling 449 files");
  for (int i = 2; i <= 450; ++i) m->add("compiled gen_" + std::to_string(i) + ".cpp");
  ASSERT_EQ(m->lines.size(), 400u);
  EXPECT_EQ(m->lines.front(), "compiled gen_51.cpp");
  EXPECT_EQ(m->lines.back(), "compiled gen_450.cpp");
  EXPECT_EQ(m->overall.compileDone, 449);
  EXPECT_EQ(m->linesAdded(), 450u);
}

// A cancel at any moment of a run ends it as cancelled: during a step, and
// before a step has begun (the work's task has not yet handed it over).
TEST_F(OrindelModelTest, CancelStopsTheRunWhereverItIs) {
  struct Case {
    const char* name;
    const char* kit;
    bool installed;
    bool waitForStep;
    const char* failure;
  } cases[] = {
      {"during the install", "slow", false, true, "cancelled: nothing was installed"},
      {"before the install began", "ok", false, false, "cancelled: nothing was installed"},
      {"during the build", "slow", true, true, "cancelled"},
      {"before the build began", "ok", true, false, "cancelled"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir own;
    fs::copy(std::string(SETUP_TEST_KITS) + "/" + c.kit, own / "kit", fs::copy_options::recursive);
    Paths p(own / "data", own / "kit");
    if (c.installed) installGame(p);
    queue = std::make_shared<MainQueue>();  // the last model closed its own
    auto m = model(p);
    if (!c.installed) chooseAll(*m);
    m->start();
    if (c.waitForStep) {
      ASSERT_TRUE(queue->drainUntil([&] { return m->lines.size() >= 2; }, 20));
      ASSERT_TRUE(m->current);
    }
    m->cancel();
    EXPECT_TRUE(m->overall.stoppedAt);
    ASSERT_TRUE(finish(*m));
    EXPECT_EQ(m->failure, c.failure);
    EXPECT_EQ(m->page, Page::work);
    EXPECT_TRUE(m->finished);
    EXPECT_EQ(state(p), c.installed ? SetupState::needsBuild : SetupState::needsInstall);
    EXPECT_FALSE(fs::exists(p.module()));
    if (!c.installed) {
      auto urls = m->urls;
      auto checks = m->checks;
      m->retry();
      EXPECT_EQ(m->page, Page::files);
      EXPECT_FALSE(m->working);
      EXPECT_EQ(m->urls, urls);
      // Checked again, to the same results.
      EXPECT_TRUE(queue->drainUntil([&] { return m->filesOK(); }, 20));
      EXPECT_EQ(m->checks, checks);
    }
  }
}

// The window closed as the install script was ending by itself (it takes a
// moment after the cancel, then exits 0): the close waits for the work's
// thread, which is through when shutDown returns, its staging folder
// removed and its lock let go, so that nothing of it runs on as the
// process ends.
TEST_F(OrindelModelTest, ShutDownWaitsUntilTheWorkIsThrough) {
  Paths p = paths("ok");
  test::writeFile(dir / "kit/scripts/native_install.py",
                  "import os, signal, sys, time\n"
                  "os.makedirs(sys.argv[sys.argv.index('--out') + 1])\n"
                  "signal.signal(signal.SIGTERM, lambda *a: (time.sleep(1), sys.exit(0)))\n"
                  "print('install Ambt: working', flush=True)\n"
                  "time.sleep(60)\n");
  auto m = model(p);
  chooseAll(*m);
  m->start();
  ASSERT_TRUE(queue->drainUntil(
      [&] { return std::find(m->lines.begin(), m->lines.end(), "install Ambt: working") != m->lines.end(); }, 30));
  ASSERT_TRUE(test::exists(stagingFolder(p)));
  EXPECT_TRUE(m->shutDown(30));
  EXPECT_FALSE(test::exists(stagingFolder(p)));
  EXPECT_EQ(runningStep(p), RunningStep::none);
  EXPECT_FALSE(test::exists(p.installMarker()));
  EXPECT_EQ(lastStepInterrupted(p), std::nullopt);  // its log says the window was closed
}

// The window closes while the machine check runs a probe that would go on
// (it ignores SIGTERM, a child of its own asleep): the probe ends with it,
// and no thread of the check is left to outlive the model.
TEST_F(OrindelModelTest, ShutDownEndsTheMachineCheckWithItsProbe) {
  Paths p = paths("ok");
  std::string pids = dir / "probe.pids";
  test::writeFile(dir / "slow-tool", "#!/bin/sh\ntrap '' TERM\nsleep 3600 &\necho $$ $! >'" + pids +
                                         ".part'\nmv '" + pids + ".part' '" + pids + "'\nwait\n");
  ::chmod((dir / "slow-tool").c_str(), 0755);
  PrerequisiteProbes probes;
  probes.firstProbe[0] = dir / "slow-tool";
  auto m = std::make_unique<SetupModel>(p, queue, probes);
  m->checkPrerequisites();
  // A bound on the wait for the probe's start, never a measure of speed.
  for (int i = 0; i < 1200 && !test::exists(pids); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
  ASSERT_TRUE(test::exists(pids));
  std::vector<pid_t> probe;
  std::istringstream in(test::readFile(pids));
  for (pid_t pid; in >> pid;) probe.push_back(pid);
  ASSERT_EQ(probe.size(), 2u);
  EXPECT_TRUE(m->shutDown(30));
  // Whether the process runs: neither a zombie (left to a parent that does
  // not reap it) nor on its way out (PF_EXITING, 0x4, is set before its
  // descriptors close, so before the check could see its output end).
  auto alive = [](pid_t pid) {
    std::string stat = test::readFile("/proc/" + std::to_string(pid) + "/stat");
    size_t end = stat.rfind(')');
    if (end == std::string::npos) return false;
    std::istringstream fields(stat.substr(end + 1));
    std::string state, skip;
    unsigned long flags = 0;
    fields >> state >> skip >> skip >> skip >> skip >> skip >> flags;
    return state != "Z" && state != "X" && (flags & 0x4) == 0;
  };
  for (pid_t pid : probe) {
    EXPECT_FALSE(alive(pid)) << "the probe's process " << pid << " outlived the window";
    if (alive(pid)) ::kill(pid, SIGKILL);
  }
}

TEST_F(OrindelModelTest, FailedBuildsAndARetry) {
  Paths p = paths("fail");
  installGame(p);
  auto m = model(p);
  EXPECT_EQ(m->page, Page::work);
  EXPECT_FALSE(m->working);
  EXPECT_TRUE(m->phase.empty());
  struct Case {
    int status;
    std::string failure;
  } cases[] = {{14, "a file did not compile"}, {10, platform::toolsNeeded()},
               {99, "the build stopped (exit 99)"}};
  for (const Case& c : cases) {
    test::writeFile(dir / "kit/status", std::to_string(c.status));
    m->retry();
    ASSERT_TRUE(m->working);
    ASSERT_TRUE(finish(*m));
    // The script's last words follow the sentence, and the run's log ends
    // with the whole of it.
    std::string failure = c.failure + " (last output: error: failing with " + std::to_string(c.status) + ")";
    EXPECT_EQ(m->failure, failure);
    EXPECT_EQ(m->page, Page::work);
    ASSERT_TRUE(m->log && m->log->open());
    std::string log = test::readFile(m->log->file());
    EXPECT_EQ(log.substr(log.rfind('\n', log.size() - 2) + 1), "stopped: " + failure + "\n");
  }
  m->retry();
  EXPECT_EQ(m->failure, std::nullopt);
  EXPECT_FALSE(m->overall.stoppedAt);
  ASSERT_TRUE(finish(*m));

  // A build that ends well but leaves no module that matches the kit.
  TempDir own;
  fs::copy(std::string(SETUP_TEST_KITS) + "/silent", own / "kit", fs::copy_options::recursive);
  Paths q(own / "data", own / "kit");
  installGame(q);
  auto s = model(q);
  s->retry();
  ASSERT_TRUE(finish(*s));
  EXPECT_EQ(s->failure, "the built game module could not be verified");
  EXPECT_FALSE(s->overall.floor > 0);
}

// A build that failed near its end, tried again: the new run's bar starts
// at the build's own beginning and follows it (not held where the last one
// stopped), also when the kit has gone meanwhile, which is said as such.
TEST_F(OrindelModelTest, ARetriedBuildsBarStartsFromTheBuildsBeginning) {
  Paths p = paths("ok");
  installGame(p);
  const std::string script = p.kit + "/scripts/build_module.sh";
  // First every line up to installing the module, then a stop; tried
  // again, the build stops once it has started compiling.
  test::writeFile(script,
                  "if [ -e \"$3/tried\" ]; then\n"
                  "  echo 'Orindel game module x: 1 jobs'; echo 'lifting the game code'; echo 'compiling 4 files'\n"
                  "  exit 14\n"
                  "fi\n"
                  "touch \"$3/tried\"\n"
                  "echo 'Orindel game module x: 1 jobs'; echo 'lifting the game code'; echo 'compiling 4 files'\n"
                  "for f in 0 1 2 3; do echo \"compiled gen_$f.cpp\"; done\n"
                  "echo linking; echo signing; echo 'installing the module'\n"
                  "echo 'cannot write in the data folder'; exit 16\n");
  auto m = model(p);
  m->retry();
  ASSERT_TRUE(finish(*m));
  ASSERT_TRUE(m->failure);
  EXPECT_EQ(m->overall.percent(nowSeconds()), 99);

  m->retry();
  ASSERT_TRUE(finish(*m));
  EXPECT_EQ(m->failure, "a file did not compile (last output: compiling 4 files)");
  EXPECT_EQ(m->overall.stage, SetupProgress::Stage::compile);
  EXPECT_EQ(m->overall.status, "Compiling the game: 0 of 4 files");
  EXPECT_EQ(m->overall.percent(nowSeconds()), 20);

  // The kit renamed: Try again says what is missing, its bar where a
  // build starts.
  fs::rename(p.kit, dir / "kit-moved");
  m->retry();
  ASSERT_TRUE(finish(*m));
  EXPECT_EQ(m->failure, "the kit's build script is missing: " + script);
  EXPECT_EQ(m->overall.stage, SetupProgress::Stage::lift);
  EXPECT_EQ(m->overall.percent(nowSeconds()), 3);
}

// A window opened on a record that does not read back whole (freed memory
// where a label was) says the game is damaged until an install repairs it.
TEST_F(OrindelModelTest, AWindowOnADamagedRecordSaysSoUntilTheInstallRuns) {
  Paths p = paths("ok");
  installGame(p);
  std::string record = test::wholeRecord();
  record.replace(record.find("Test Amber"), 4, "\xb0\\u0000\xfc");
  test::writeFile(p.installMarker(), record);
  auto m = model(p);
  EXPECT_TRUE(m->damaged);
  EXPECT_EQ(m->page, Page::welcome);
  chooseAll(*m);
  m->start();
  EXPECT_FALSE(m->damaged);
  ASSERT_TRUE(finish(*m));
  EXPECT_EQ(m->failure, std::nullopt);
  EXPECT_EQ(state(p), SetupState::ready);
}

// A window opened after a power cut during a build (its process killed
// with -9 while it held the step lock) says that the build was
// interrupted, and when; the killed build's log says so too, once.
TEST_F(OrindelModelTest, AWindowAfterAPowerCutSaysTheBuildWasInterrupted) {
  Paths p = paths("ok");
  installGame(p);
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    SetupLog log(p);
    log.write("lifting the game code");
    StepLock lock(p, RunningStep::build, log.file());
    (void)!write(ready[1], "x", 1);
    for (;;) pause();
  }
  char byte;
  ASSERT_EQ(read(ready[0], &byte, 1), 1);
  close(ready[0]);
  close(ready[1]);
  kill(child, SIGKILL);
  ASSERT_EQ(waitpid(child, nullptr, 0), child);
  std::vector<fs::path> logs(fs::directory_iterator(p.logs()), fs::directory_iterator{});
  ASSERT_EQ(logs.size(), 1u);
  // Its last sign of life: its log's last line, or its lock when taken later.
  struct stat log {}, lock {};
  ASSERT_EQ(stat(logs[0].c_str(), &log), 0);
  ASSERT_EQ(stat((p.data + "/.orindel-step.lock").c_str(), &lock), 0);
  std::time_t at = std::max(log.st_mtime, lock.st_mtime);
  struct tm tm {};
  localtime_r(&at, &tm);
  char when[48];
  std::strftime(when, sizeof when, "%Y-%m-%d at %H:%M:%S", &tm);
  const std::string sentence = std::string("the build was interrupted on ") + when;

  auto m = model(p);
  EXPECT_EQ(m->page, Page::work);
  EXPECT_EQ(m->interrupted, sentence);
  EXPECT_EQ(test::readFile(logs[0]), "lifting the game code\nstopped: " + sentence + "\n");
  auto again = model(p);
  EXPECT_EQ(again->interrupted, sentence);
  EXPECT_EQ(test::readFile(logs[0]), "lifting the game code\nstopped: " + sentence + "\n");
  // The build runs again: the power cut is past.
  again->retry();
  EXPECT_EQ(again->interrupted, std::nullopt);
  ASSERT_TRUE(finish(*again));
  EXPECT_EQ(again->failure, std::nullopt);
  EXPECT_EQ(model(p)->interrupted, std::nullopt);
}

// After a failed install, "Try again" shows the game files checked again:
// a folder removed meanwhile no longer shows as ok.
TEST_F(OrindelModelTest, TryAgainChecksTheGameFilesAgain) {
  Paths p = paths("fail");
  test::writeFile(dir / "kit/status", "2");
  auto m = model(p);
  fs::copy(kInputs + "/ambt", dir / "ambt", fs::copy_options::recursive);
  m->choose(Input::ambt, dir / "ambt");
  m->choose(Input::vspr, kInputs + "/vspr");
  m->choose(Input::patch, kInputs + "/ThvlVspr_126a_English.exe");
  ASSERT_TRUE(queue->drainUntil([&] { return m->filesOK(); }, 20));
  m->start();
  ASSERT_TRUE(finish(*m));
  ASSERT_TRUE(m->failure);
  ASSERT_EQ(state(p), SetupState::needsInstall);
  fs::remove_all(dir / "ambt");
  m->retry();
  EXPECT_EQ(m->page, Page::files);
  auto done = [&](Input i) { return m->check(i).kind == Kind::ok || m->check(i).kind == Kind::bad; };
  ASSERT_TRUE(queue->drainUntil([&] { return done(Input::ambt) && done(Input::vspr) && done(Input::patch); }, 20));
  EXPECT_EQ(m->check(Input::ambt).kind, Kind::bad);
  EXPECT_EQ(m->check(Input::vspr).kind, Kind::ok);
  EXPECT_EQ(m->check(Input::patch).kind, Kind::ok);
  EXPECT_FALSE(m->filesOK());
}

}  // namespace
}  // namespace talvo::setup
