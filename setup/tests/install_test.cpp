// Paths, the install through the test kits, the data folder's state, the
// setup log and the prerequisites.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include "setup/engine/inputs.h"
#include "setup/engine/install.h"
#include "setup/engine/launch.h"
#include "setup/engine/prereqs.h"
#include "setup/engine/progress.h"
#include "setup/engine/steplock.h"
#include "setup/engine/text.h"
#include "setup/tests/test_util.h"

namespace talvo::setup {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

TEST(OrindelPathsTest, DerivedLocations) {
  Paths p("/tmp/x", "/k");
  EXPECT_EQ(p.game(), "/tmp/x/game");
  EXPECT_EQ(p.build(), "/tmp/x/build");
  EXPECT_EQ(p.module(), "/tmp/x/build/current/thvl.dylib");
  EXPECT_EQ(p.logs(), "/tmp/x/logs");
  EXPECT_EQ(p.installMarker(), "/tmp/x/game/Orindel-install.json");
}

TEST(OrindelPathsTest, StandardFromEnvironment) {
  TempDir dir;
  ASSERT_EQ(chdir(dir.path().c_str()), 0);
  setenv("ORINDEL_DATA", (dir / "data/").c_str(), 1);
  setenv("ORINDEL_KIT", "", 1);  // present, so taken: the current folder
  Paths p = Paths::standard();
  std::string cwd = fs::current_path().string();
  EXPECT_EQ(p.data, dir / "data");
  EXPECT_EQ(p.kit, cwd);
  // A relative data folder would change with the folder Orindel starts in.
  setenv("ORINDEL_DATA", "rel/data", 1);
  EXPECT_THROW(Paths::standard(), SetupError);
  setenv("ORINDEL_DATA", "", 1);  // empty: as if unset
  unsetenv("ORINDEL_KIT");
  p = Paths::standard();
  EXPECT_EQ(p.kit, fs::read_symlink("/proc/self/exe").parent_path().string() + "/Resources/kit");
  unsetenv("ORINDEL_DATA");
}

// Without ORINDEL_DATA, the host's folder for applications' data. On Linux
// the XDG Base Directory Specification: "If $XDG_DATA_HOME is either not set
// or empty, a default equal to $HOME/.local/share should be used."; macOS
// keeps the home folder's Library/Application Support.
TEST(OrindelPathsTest, StandardDataFolderOfTheHost) {
  const std::string account = test::firstLine(
      test::shell("/usr/bin/python3 -c 'import os, pwd; print(pwd.getpwuid(os.getuid()).pw_dir)'"));
  ASSERT_FALSE(account.empty());
  const char* savedXdg = std::getenv("XDG_DATA_HOME");
  const char* savedHome = std::getenv("HOME");
  const std::string xdgValue = savedXdg ? savedXdg : "", homeValue = savedHome ? savedHome : "";
  unsetenv("ORINDEL_DATA");
  struct Case {
    const char* xdg;
    const char* home;
    std::string data;
  } cases[] = {
#if defined(__APPLE__)
    {"/x/share", "/home/u", "/home/u/Library/Application Support/Orindel"},
    {nullptr, "/home/u", "/home/u/Library/Application Support/Orindel"},
    {nullptr, nullptr, account + "/Library/Application Support/Orindel"},
#else
    {"/x/share", "/home/u", "/x/share/Orindel"},
    {"", "/home/u", "/home/u/.local/share/Orindel"},
    {nullptr, "/home/u", "/home/u/.local/share/Orindel"},
    // The password database's home folder only without a usable HOME.
    {nullptr, "", account + "/.local/share/Orindel"},
    {nullptr, "home/u", account + "/.local/share/Orindel"},
    {nullptr, nullptr, account + "/.local/share/Orindel"},
#endif
  };
  for (const Case& c : cases) {
    c.xdg ? setenv("XDG_DATA_HOME", c.xdg, 1) : unsetenv("XDG_DATA_HOME");
    c.home ? setenv("HOME", c.home, 1) : unsetenv("HOME");
    EXPECT_EQ(Paths::standard().data, c.data) << (c.xdg ? c.xdg : "(unset)") << " " << (c.home ? c.home : "(unset)");
  }
  savedXdg ? setenv("XDG_DATA_HOME", xdgValue.c_str(), 1) : unsetenv("XDG_DATA_HOME");
  savedHome ? setenv("HOME", homeValue.c_str(), 1) : unsetenv("HOME");
}

TEST(OrindelPathsTest, KitStampIsTrimmed) {
  TempDir dir;
  Paths p(dir / "data", dir.path());
  EXPECT_EQ(kitStamp(p), std::nullopt);
  struct Case {
    std::string bytes;
    std::optional<std::string> stamp;
  } cases[] = {
      {"word\n  \n", "word"},
      {"\xC2\xA0\t two words\xE2\x80\xA8\r\n", "two words"},
      {"", ""},
      {"bad\xff", std::nullopt},
  };
  for (const Case& c : cases) {
    test::writeFile(dir / "stamp.txt", c.bytes);
    EXPECT_EQ(kitStamp(p), c.stamp) << c.bytes;
  }
}

// A stamp is read only from a regular file of a few kilobytes: anything
// else is no stamp, and the module needs building. Nothing waits for a
// pipe's writer or reads a device or a huge file whole.
TEST(OrindelPathsTest, StampsThatAreNoSmallFiles) {
  TempDir dir;
  Paths p(dir / "data", dir / "kit");
  test::writeFile(p.installMarker(), test::wholeRecord());
  test::writeFile(p.module(), "module");
  std::string moduleStamp = dir / "data/build/current/stamp.txt", kit = dir / "kit/stamp.txt";
  test::writeFile(moduleStamp, "s1\n");
  test::writeFile(kit, "s1");
  ASSERT_EQ(state(p), SetupState::ready);
  test::writeFile(moduleStamp, "s1" + std::string(1 << 20, ' '));
  ASSERT_EQ(readStampFile(moduleStamp), std::nullopt);
  EXPECT_EQ(state(p), SetupState::needsBuild);

  using Make = std::function<void(const std::string&)>;
  std::pair<const char*, Make> makes[] = {
      {"pipe", [](const std::string& f) { ASSERT_EQ(mkfifo(f.c_str(), 0600), 0); }},
      {"device", [](const std::string& f) { fs::create_symlink("/dev/zero", f); }},
      {"folder", [](const std::string& f) { fs::create_directories(f); }},
  };
  for (const std::string& stamp : {moduleStamp, kit}) {
    for (auto& [name, make] : makes) {
      fs::remove_all(stamp);
      make(stamp);
      EXPECT_EQ(readStampFile(stamp), std::nullopt) << name;
      EXPECT_EQ(state(p), SetupState::needsBuild) << name;
    }
    fs::remove_all(stamp);
    test::writeFile(stamp, "s1");
    EXPECT_EQ(state(p), SetupState::ready);
  }
}

struct OrindelInstallFixture : ::testing::Test {
  TempDir dir;
  Installation inputs{std::string(SETUP_TEST_INPUTS) + "/ambt", std::string(SETUP_TEST_INPUTS) + "/vspr",
                      std::string(SETUP_TEST_INPUTS) + "/ThvlVspr_126a_English.exe"};

  Paths paths(const std::string& kit) { return Paths(dir / "data", kit); }

  // The install's message, "" on success. A script still running long
  // after its cancel (the slow kit's writes its process id into its output
  // folder) is killed and the test fails at once, saying so, rather than
  // waiting for it.
  std::string installWith(const Paths& p, std::vector<std::string>* lines = nullptr, bool cancelFirst = false) {
    auto step = installStep(inputs, p);
    if (cancelFirst) step->cancel();
    std::mutex mu;
    std::condition_variable cv;
    bool ended = false;
    std::thread watchdog;
    std::string said;
    try {
      install(inputs, p, *step, [&](const std::string& l) {
        if (lines) lines->push_back(l);
        if (l.rfind("install Ambt: working", 0) != 0) return;
        step->cancel();
        watchdog = std::thread([&] {
          std::unique_lock<std::mutex> hold(mu);
          if (cv.wait_for(hold, std::chrono::seconds(15), [&] { return ended; })) return;
          ADD_FAILURE() << "the install script ran on 15 s after its cancel: no SIGTERM reached it";
          std::string pid = stagingFolder(p) + "/install-pid";
          if (test::exists(pid)) ::kill(std::stoi(test::readFile(pid)), SIGKILL);
        });
      });
    } catch (const std::exception& e) {
      said = e.what();
    }
    {
      std::lock_guard<std::mutex> hold(mu);
      ended = true;
    }
    cv.notify_all();
    if (watchdog.joinable()) watchdog.join();
    return said;
  }

  bool stagingLeft() {
    std::error_code ec;
    for (auto& e : fs::directory_iterator(dir / "data", ec))
      if (e.path().filename().string().rfind(".installing-", 0) == 0) return true;
    return false;
  }
};

TEST_F(OrindelInstallFixture, InstallsAllOrNothing) {
  Paths p = paths(test::copyKit("ok", dir));
  // A stale staging folder of an earlier run under this pid goes first.
  test::writeFile(stagingFolder(p) + "/stale", "x");
  std::vector<std::string> lines;
  ASSERT_EQ(installWith(p, &lines), "");
  EXPECT_EQ(lines, (std::vector<std::string>{"install Ambt: copied", "install Vspr: copied", "patch 1.26a: applied"}));
  EXPECT_EQ(test::readFile(p.game() + "/ambt.dat"), test::readFile(inputs.ambt + "/Installer Tome.zpa"));
  EXPECT_FALSE(test::exists(p.game() + "/stale"));
  EXPECT_FALSE(stagingLeft());
  EXPECT_EQ(state(p), SetupState::needsBuild);

  // The record: sorted keys, indented, the three labels, UTC time now.
  std::string check = test::shell(
      "/usr/bin/python3 -c 'import json, sys, datetime\n"
      "t = open(sys.argv[1]).read(); r = json.loads(t)\n"
      "assert t == json.dumps(r, indent=2, sort_keys=True), t\n"
      "w = datetime.datetime.strptime(r[\"installed\"], \"%Y-%m-%dT%H:%M:%SZ\").replace(tzinfo=datetime.timezone.utc)\n"
      "now = datetime.datetime.now(datetime.timezone.utc)\n"
      "assert 0 <= (now - w).total_seconds() < 60, (now, w)\n"
      "print(\"|\".join(r[\"inputs\"]))' " + test::quote(p.installMarker()));
  EXPECT_EQ(check, knownInput(Input::ambt).label + "|" + knownInput(Input::vspr).label + "|" +
                       knownInput(Input::patch).label + "\n");

  // A second install never starts its script.
  EXPECT_EQ(installWith(Paths(p.data, dir / "no-kit")), "a game is already installed in " + p.game());
}

TEST_F(OrindelInstallFixture, FailuresLeaveNothing) {
  std::string failKit = test::copyKit("fail", dir);
  test::writeFile(failKit + "/status", "3");
  EXPECT_EQ(installWith(paths(failKit)),
            "the installation stopped (exit 3): nothing was installed (last output: install Ambt: failing)");
  // Exit 0 without an output folder: the record cannot be written.
  std::string silent = installWith(paths(test::copyKit("silent", dir)));
  EXPECT_NE(silent.find("cannot write"), std::string::npos) << silent;
  std::vector<std::string> lines;
  EXPECT_EQ(installWith(paths(test::copyKit("slow", dir)), &lines), "cancelled: nothing was installed");
  EXPECT_EQ(test::readFile(dir / "data/install-terminated"), "TERM\n");
  EXPECT_EQ(installWith(paths(test::copyKit("ok", dir)), nullptr, true), "cancelled: nothing was installed");
  EXPECT_THROW(
      {
        Paths p = paths(dir / "no-kit");
        auto step = Step("/no/python", {});
        install(inputs, p, step, [](const std::string&) {});
      },
      std::system_error);
  EXPECT_FALSE(test::exists(dir / "data/game"));
  EXPECT_FALSE(stagingLeft());
}

// Which step runs is read from the lock without taking it, and only while
// the step runs.
TEST_F(OrindelInstallFixture, RunningStepIsReadFromTheLock) {
  Paths p = paths(test::copyKit("slow", dir));
  EXPECT_EQ(runningStep(p), RunningStep::none);
  std::vector<RunningStep> seen;
  std::string refused;
  auto step = buildStep(p);
  try {
    build(p, *step, [&](const std::string& line) {
      if (line != "lifting the game code") return;
      seen.push_back(runningStep(p));
      seen.push_back(runningStep(p));  // reading took nothing
      try {
        StepLock other(p, RunningStep::install);
      } catch (const SetupError& e) {
        refused = e.what();
      }
      step->cancel();
    });
  } catch (const std::exception& e) {
    ADD_FAILURE() << e.what();
  }
  EXPECT_EQ(seen, (std::vector<RunningStep>{RunningStep::build, RunningStep::build}));
  EXPECT_EQ(refused, "a build is running in " + p.data + ": wait until it ends");
  EXPECT_EQ(runningStep(p), RunningStep::none);

  EXPECT_EQ(installWith(p), "cancelled: nothing was installed");
  EXPECT_EQ(runningStep(p), RunningStep::none);
  StepLock mine(p, RunningStep::install);
  EXPECT_EQ(runningStep(p), RunningStep::install);
}

// A game folder that appears while the script runs is never replaced.
TEST_F(OrindelInstallFixture, NeverReplacesAGameThatAppearedMeanwhile) {
  std::string kit = test::copyKit("ok", dir);
  test::writeFile(kit + "/scripts/native_install.py",
                  "import os, sys\nout = sys.argv[-1]\nos.makedirs(out)\n"
                  "os.makedirs(os.path.join(os.path.dirname(out), 'game'))\n");
  std::string message = installWith(paths(kit));
  EXPECT_NE(message.find("File exists"), std::string::npos) << message;
  EXPECT_TRUE(fs::is_empty(dir / "data/game"));
  EXPECT_FALSE(stagingLeft());
}

// Something at game without the install record is no installed game, as
// state says; install keeps it and says so.
TEST_F(OrindelInstallFixture, AGameFolderWithoutTheRecordIsInTheWayNotInstalled) {
  Paths p = paths(dir / "no-kit");
  test::writeFile(p.game() + "/Maps/Download/Mine.qzx", "HMZQ mine");
  EXPECT_EQ(state(p), SetupState::needsInstall);
  EXPECT_EQ(installWith(p), p.game() + " holds no installed game but is in the way: move it away, then install again");
  EXPECT_EQ(test::readFile(p.game() + "/Maps/Download/Mine.qzx"), "HMZQ mine");
  EXPECT_FALSE(stagingLeft());
}

// Staging folders left by installs that were killed go at the next install;
// those of processes that still run, and names that are not ours, stay.
TEST_F(OrindelInstallFixture, StagingLeftByDeadInstallsIsRemoved) {
  Paths p = paths(test::copyKit("ok", dir));
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  ASSERT_GT(dead, 0);
  ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
  const std::string kept[] = {".installing-1", ".installing-" + std::to_string(getppid()), ".installing-x1",
                              ".installing-", ".installing-0" + std::to_string(dead)};
  test::writeFile(dir / ("data/.installing-" + std::to_string(dead) + "/ambt.dat"), "half");
  for (const std::string& name : kept) test::writeFile(dir / ("data/" + name + "/ambt.dat"), "running");
  ASSERT_EQ(installWith(p), "");
  EXPECT_FALSE(test::exists(dir / ("data/.installing-" + std::to_string(dead))));
  for (const std::string& name : kept) EXPECT_EQ(test::readFile(dir / ("data/" + name + "/ambt.dat")), "running") << name;
}

// On a disk without an exchange of two names a repair puts the damaged game
// aside, and on one that loses a moved folder's files an install moves its
// files in one by one. What a kill leaves of either is put right at the next
// start (a status, another install), so that no game and no map is lost and
// nothing half moved reads as installed.
TEST_F(OrindelInstallFixture, AMoveCutShortIsPutRightAtTheNextStart) {
  struct Case {
    const char* name;
    std::function<void(const Paths&)> cut;  // from an installed game with a map
    bool lockLeft;                          // whether the killed step's lock record is there
    SetupState after;
  };
  const std::string aside = ".replaced-4242";
  const Case cases[] = {
      // The damaged game went aside, the new one had not come in.
      {"aside", [&](const Paths& p) { fs::remove(p.game() + "/vspr.dat"), fs::rename(p.game(), p.data + "/" + aside); },
       true, SetupState::damaged},
      // The same, left by a failed step (no lock record): the install finds it.
      {"aside, no record",
       [&](const Paths& p) { fs::remove(p.game() + "/vspr.dat"), fs::rename(p.game(), p.data + "/" + aside); }, false,
       SetupState::damaged},
      // The new game came in; the damaged one was still aside.
      {"in", [&](const Paths& p) { test::writeFile(p.data + "/" + aside + "/ambt.dat", "old"); }, true,
       SetupState::needsBuild},
      // Files moved in one by one, the record not yet.
      {"by files", [&](const Paths& p) {
         fs::remove(p.installMarker());
         test::writeFile(p.data + "/.moving-in", "");
       }, true, SetupState::needsInstall},
      // All moved in, the marker not yet removed, the disk's probe left.
      {"by files, all in", [&](const Paths& p) {
         test::writeFile(p.data + "/.moving-in", "");
         test::writeFile(p.data + "/.probe-4242-moved/file", "");
       }, true, SetupState::needsBuild},
  };
  std::string kit = test::copyKit("ok", dir);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove_all(dir / "data");
    Paths p = paths(kit);
    ASSERT_EQ(installWith(p), "");
    test::writeFile(p.game() + "/Maps/Download/Keep.qzx", "HMZQ keep");
    c.cut(p);
    if (c.lockLeft) test::writeFile(p.data + "/.orindel-step.lock", "install\n\n");
    if (c.lockLeft) {
      // Interrupted unless its work was done.
      EXPECT_EQ(lastStepInterrupted(p).has_value(), c.after != SetupState::needsBuild);
      EXPECT_EQ(state(p), c.after);
      if (c.after == SetupState::needsInstall) EXPECT_FALSE(test::exists(p.game()));
      else EXPECT_EQ(test::readFile(p.game() + "/Maps/Download/Keep.qzx"), "HMZQ keep");
    }
    // The next install repairs or installs, keeping the map where there was one.
    if (c.after != SetupState::needsBuild) EXPECT_EQ(installWith(p), "");
    EXPECT_FALSE(test::exists(p.data + "/" + aside));
    EXPECT_FALSE(test::exists(p.data + "/.moving-in"));
    EXPECT_FALSE(test::exists(p.data + "/.probe-4242-moved"));
    EXPECT_EQ(state(p), SetupState::needsBuild);
    if (c.after != SetupState::needsInstall)
      EXPECT_EQ(test::readFile(p.game() + "/Maps/Download/Keep.qzx"), "HMZQ keep");
  }
}

TEST(OrindelStateTest, FromTheDataFolder) {
  TempDir dir;
  Paths p(dir / "data", dir / "kit");
  EXPECT_EQ(state(p), SetupState::needsInstall);
  test::writeFile(p.installMarker(), test::wholeRecord());
  EXPECT_EQ(state(p), SetupState::needsBuild);
  test::writeFile(p.module(), "module");
  test::writeFile(dir / "data/build/current/stamp.txt", "s1\n");
  EXPECT_EQ(state(p), SetupState::needsBuild);  // the kit has no stamp
  test::writeFile(dir / "kit/stamp.txt", "  s1 ");
  EXPECT_EQ(state(p), SetupState::ready);
  test::writeFile(dir / "kit/stamp.txt", "s2");
  EXPECT_EQ(state(p), SetupState::needsBuild);
  test::writeFile(dir / "kit/stamp.txt", "s1");
  fs::remove(p.module());
  EXPECT_EQ(state(p), SetupState::needsBuild);
}

// The record must read back whole: one written from memory that was no
// longer the install's (freed labels), cut, or missing what install writes
// is a damaged game, not an installed one. Records of earlier versions
// (no files named, other keys, another order) are whole.
TEST(OrindelStateTest, RecordsThatDoNotReadBackWhole) {
  TempDir dir;
  Paths p(dir / "data", dir / "kit");
  std::string a = jsonQuote(knownInput(Input::ambt).label), v = jsonQuote(knownInput(Input::vspr).label),
              pt = jsonQuote(knownInput(Input::patch).label);
  auto record = [](const std::string& inputs, const std::string& rest = ", \"installed\": \"2026-12-16T17:50:12Z\"") {
    return "{\"inputs\": " + inputs + rest + "}";
  };
  std::string labels = "[" + a + ", " + v + ", " + pt + "]";
  ASSERT_EQ(state(p), SetupState::needsInstall);
  test::writeFile(p.game() + "/ambt.dat", "four");
  struct Case {
    const char* what;
    std::string text;
    SetupState state;
  };
  const Case cases[] = {
      {"as written", record(labels), SetupState::needsBuild},
      {"with files", record(labels, ", \"files\": {\"ambt.dat\": 4}, \"installed\": \"2026-12-16T17:50:12Z\""),
       SetupState::needsBuild},
      {"keys in another order, another key",
       "{\"installed\": \"2026-12-16T17:50:12Z\", \"by\": [1, {\"x\": null}], \"inputs\": " + labels + "}",
       SetupState::needsBuild},
      // The record: freed memory where the first label was.
      {"freed memory as a label",
       record("[\"\xb0\\u0000\\u0000\xfc" "5\x7f" "2app 1.0\", " + v + ", " + pt + "]"), SetupState::damaged},
      {"a label not UTF-8", record("[" + a.substr(0, a.size() - 1) + "\xff\", " + v + ", " + pt + "]"),
       SetupState::damaged},
      {"a NUL in a label", record("[" + a.substr(0, a.size() - 1) + "\\u0000\", " + v + ", " + pt + "]"),
       SetupState::damaged},
      {"a label the table does not have", record("[\"Another game 1.0\", " + v + ", " + pt + "]"),
       SetupState::damaged},
      {"labels out of order", record("[" + v + ", " + a + ", " + pt + "]"), SetupState::damaged},
      {"two labels", record("[" + a + ", " + v + "]"), SetupState::damaged},
      {"four labels", record("[" + a + ", " + v + ", " + pt + ", " + pt + "]"), SetupState::damaged},
      {"no labels", record("[]"), SetupState::damaged},
      {"inputs not an array", record(a), SetupState::damaged},
      {"a label not a text", record("[" + a + ", " + v + ", 3]"), SetupState::damaged},
      {"inputs missing", "{\"installed\": \"2026-12-16T17:50:12Z\"}", SetupState::damaged},
      {"installed missing", record(labels, ""), SetupState::damaged},
      {"installed not a time", record(labels, ", \"installed\": \"yesterday\""), SetupState::damaged},
      // In the form, but no time that ever was: a damaged record.
      {"installed on day 99 of month 99", record(labels, ", \"installed\": \"2026-99-99T99:99:99Z\""),
       SetupState::damaged},
      {"installed on the 30th of February at 25:61", record(labels, ", \"installed\": \"2026-02-30T25:61:61Z\""),
       SetupState::damaged},
      {"installed on the 29th of February of no leap year",
       record(labels, ", \"installed\": \"2026-02-29T12:00:00Z\""), SetupState::damaged},
      {"installed in month 0", record(labels, ", \"installed\": \"2026-00-10T12:00:00Z\""), SetupState::damaged},
      {"installed on day 0", record(labels, ", \"installed\": \"2026-12-00T12:00:00Z\""), SetupState::damaged},
      {"installed on the 31st of April", record(labels, ", \"installed\": \"2026-04-31T12:00:00Z\""),
       SetupState::damaged},
      {"installed at hour 24", record(labels, ", \"installed\": \"2026-12-16T24:00:00Z\""), SetupState::damaged},
      {"installed at second 60", record(labels, ", \"installed\": \"2026-12-16T17:50:60Z\""), SetupState::damaged},
      // The edges of what was are whole.
      {"installed on the 29th of February of a leap year",
       record(labels, ", \"installed\": \"2024-02-29T23:59:59Z\""), SetupState::needsBuild},
      {"installed on the last second of a year", record(labels, ", \"installed\": \"2026-12-31T23:59:59Z\""),
       SetupState::needsBuild},
      {"installed on the first second of a year", record(labels, ", \"installed\": \"2027-01-01T00:00:00Z\""),
       SetupState::needsBuild},
      {"installed on the 29th of February of 2000", record(labels, ", \"installed\": \"2000-02-29T00:00:00Z\""),
       SetupState::needsBuild},
      {"installed on the 29th of February of 2100", record(labels, ", \"installed\": \"2100-02-29T00:00:00Z\""),
       SetupState::damaged},
      {"installed not a text", record(labels, ", \"installed\": 1765907412"), SetupState::damaged},
      {"an empty object", "{}", SetupState::damaged},
      {"cut short", record(labels).substr(0, 30), SetupState::damaged},
      {"a text not UTF-8 under another key", "{\"by\": \"\xff\", " + record(labels).substr(1), SetupState::damaged},
  };
  for (const Case& c : cases) {
    test::writeFile(p.installMarker(), c.text);
    EXPECT_EQ(stateName(state(p)), std::string(stateName(c.state))) << c.what << ": " << c.text;
  }
}

TEST(OrindelSetupLogTest, LinesAndNames) {
  TempDir dir;
  Paths p(dir / "data", dir / "kit");
  std::time_t t = 1700000000;
  std::string first, second;
  {
    SetupLog log(p, t);
    for (const char* l : {"one", "", "three"}) log.write(l);
    first = log.file();
    // A second log of the same second never replaces the first.
    SetupLog again(p, t);
    again.write("other");
    second = again.file();
  }
  std::string expected = test::firstLine(test::shell("date -d @1700000000 +%Y%m%d-%H%M%S"));
  EXPECT_EQ(first, p.logs() + "/setup-" + expected + ".log");
  EXPECT_EQ(second, p.logs() + "/setup-" + expected + "-2.log");
  EXPECT_EQ(test::readFile(first), "one\n\nthree\n");
  EXPECT_EQ(test::readFile(second), "other\n");

  // A data folder whose logs folder cannot be made: no log, no failure.
  test::writeFile(dir / "data2/logs", "a file");
  SetupLog none(Paths(dir / "data2", dir / "kit"));
  EXPECT_FALSE(none.open());
  none.write("lost");
}

TEST(OrindelPrerequisitesTest, Rows) {
  TempDir dir;
  std::string marker = dir / "second-ran";
  test::writeFile(dir / "fails", "#!/bin/bash\nexit 1\n");
  test::writeFile(dir / "ok", "#!/bin/bash\nexit 0\n");
  test::writeFile(dir / "second", "#!/bin/bash\ntouch " + test::quote(marker) + "\n");
  for (const char* f : {"fails", "ok", "second"}) fs::permissions(dir / f, fs::perms::owner_all);

  PrerequisiteProbes probes;
  probes.os = {14, 5, 0};
  probes.firstProbe[0] = dir / "fails";
  probes.secondProbe[0] = dir / "second";
  // A data folder that does not exist yet is measured where it would be.
  auto rows = prerequisites(Paths(dir / "not/yet/data", dir / "kit"), probes);
  ASSERT_EQ(rows.size(), 4u);
  EXPECT_EQ(rows[0].name, "Apple silicon");
  EXPECT_TRUE(rows[0].ok);
  EXPECT_EQ(rows[0].detail, "arm64");
  EXPECT_TRUE(rows[1].ok);
  EXPECT_EQ(rows[1].detail, "macOS 14.5.0");
  EXPECT_EQ(rows[2].name, "Free disk space");
  EXPECT_EQ(rows[3].name, "Apple's Command Line Tools");
  EXPECT_FALSE(rows[3].ok);
  EXPECT_EQ(rows[3].detail, "needed to build the game on this Mac");
  EXPECT_FALSE(test::exists(marker));

  probes.os = {13, 9, 1};
  probes.firstProbe[0] = dir / "ok";
  probes.secondProbe[0] = dir / "ok";
  rows = prerequisites(Paths(dir.path(), dir / "kit"), probes);
  EXPECT_FALSE(rows[1].ok);
  EXPECT_EQ(rows[1].detail, "macOS 13.9.1");
  EXPECT_TRUE(rows[3].ok);
  EXPECT_EQ(rows[3].detail, "installed");

  // Free space against the volume's own figure.
  std::string df = test::shell("df -B1 --output=avail " + test::quote(dir.path()) + " | tail -1");
  EXPECT_NEAR(static_cast<double>(freeBytes(dir / "not/yet")), std::stod(df), 64.0 * 1024 * 1024);

  struct Row {
    int64_t free;
    bool ok;
    const char* detail;
  } table[] = {
      {2500000000, true, "2.5 GB free, 2.5 GB needed"},
      {2499999999, false, "2.5 GB free, 2.5 GB needed"},
      {0, false, "0.0 GB free, 2.5 GB needed"},
      {123456789012, true, "123.5 GB free, 2.5 GB needed"},
  };
  for (const Row& r : table) {
    Prerequisite row = diskSpaceRow(r.free);
    EXPECT_EQ(row.ok, r.ok) << r.free;
    EXPECT_EQ(row.detail, r.detail) << r.free;
  }
}

#if !defined(__APPLE__)
// On a build host the rows measure what the kit's build needs here: the
// running kernel, and the compiler and lifter the kit's tools.env names.
TEST(OrindelPrerequisitesTest, BuildHostRows) {
  TempDir dir;
  std::string marker = dir / "compiler-asked";
  test::writeFile(dir / "cxx-ok", "#!/bin/bash\n[ \"$1\" = --version ] && touch " + test::quote(marker) + "\n");
  test::writeFile(dir / "cxx-fails", "#!/bin/bash\nexit 1\n");
  test::writeFile(dir / "lift", "#!/bin/bash\nexit 2\n");
  test::writeFile(dir / "not-executable", "");
  for (const char* f : {"cxx-ok", "cxx-fails", "lift"}) fs::permissions(dir / f, fs::perms::owner_all);

  const std::string noClang = "not found: install clang with your package manager (apt install clang)";
  struct Kit {
    const char* name;
    std::string toolsEnv;  // empty: no tools.env
    bool ok;
    bool compilerAsked;
    std::string detail;  // of the tools row
  } kits[] = {
      {"compiler and lifter", "TALVO_LIFT=" + (dir / "lift") + "\nTALVO_CXX=" + (dir / "cxx-ok") + "\n", true, true,
       "installed"},
      {"quoted names", "TALVO_CXX='" + (dir / "cxx-ok") + "'\nTALVO_LIFT='" + (dir / "lift") + "'\n", true, true,
       "installed"},
      {"compiler fails", "TALVO_CXX=" + (dir / "cxx-fails") + "\nTALVO_LIFT=" + (dir / "lift") + "\n", false, false,
       noClang},
      {"lifter not executable", "TALVO_CXX=" + (dir / "cxx-ok") + "\nTALVO_LIFT=" + (dir / "not-executable") + "\n",
       false, true, "the kit's lifter cannot be run: " + (dir / "not-executable")},
      {"no lifter named", "TALVO_CXX=" + (dir / "cxx-ok") + "\n", false, true,
       "the kit's tools.env names no lifter (TALVO_LIFT)"},
      {"lifter missing", "TALVO_CXX=" + (dir / "cxx-ok") + "\nTALVO_LIFT=" + (dir / "none") + "\n", false, true,
       "the kit's lifter cannot be run: " + (dir / "none")},
  };
  std::string release = test::shell("uname -r");
  int major = 0, minor = 0, patch = 0;
  std::sscanf(release.c_str(), "%d.%d.%d", &major, &minor, &patch);
  for (const Kit& k : kits) {
    std::string kit = dir / k.name;
    fs::create_directories(kit);
    if (!k.toolsEnv.empty()) test::writeFile(joinPath(kit, "tools.env"), k.toolsEnv);
    fs::remove(marker);
    auto rows = prerequisites(Paths(dir / "data", kit));
    ASSERT_EQ(rows.size(), 4u);
    EXPECT_EQ(rows[0].name, "64-bit processor");
    EXPECT_EQ(rows[0].detail + "\n", test::shell("uname -m"));
    EXPECT_EQ(rows[1].name, "Linux 5.4 or later");
    EXPECT_EQ(rows[1].detail, "Linux " + std::to_string(major) + "." + std::to_string(minor) + "." +
                                  std::to_string(patch));
    EXPECT_EQ(rows[1].ok, major > 5 || (major == 5 && minor >= 4));
    EXPECT_EQ(rows[3].name, "Compiler tools (clang)");
    EXPECT_EQ(rows[3].ok, k.ok) << k.name;
    EXPECT_EQ(rows[3].detail, k.detail) << k.name;
    EXPECT_EQ(test::exists(marker), k.compilerAsked) << k.name;
  }

  // The system row's rule, on versions around the lowest it accepts.
  struct Version {
    OsVersion os;
    bool ok;
  } versions[] = {{{5, 3, 99}, false}, {{5, 4, 0}, true}, {{4, 19, 0}, false}, {{6, 1, 0}, true}};
  PrerequisiteProbes probes = PrerequisiteProbes::host(Paths(dir / "data", dir / "none"));
  EXPECT_TRUE(probes.installTools.empty());
  for (const Version& v : versions) {
    probes.os = v.os;
    EXPECT_EQ(prerequisites(Paths(dir / "data", dir / "none"), probes)[1].ok, v.ok) << v.os.major << "." << v.os.minor;
  }
}
#endif

}  // namespace
}  // namespace talvo::setup
