// Build progress: the reading rules, the time-based lift estimate, the
// failure sentences and the lift time of earlier builds.
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cmath>
#include <filesystem>

#include "setup/engine/platform.h"
#include "setup/engine/progress.h"
#include "setup/tests/test_util.h"

namespace talvo::setup {
namespace {

using Stage = SetupProgress::Stage;
using test::TempDir;

TEST(OrindelProgressTest, StartsAtTheStageOfTheWork) {
  SetupProgress build(false);
  EXPECT_EQ(build.stage, Stage::lift);
  EXPECT_EQ(build.percent(0), 3);
  EXPECT_EQ(build.status, "Recompiling game code…");
  SetupProgress work(true, 0.5, 0.4);
  EXPECT_EQ(work.stage, Stage::install);
  EXPECT_EQ(work.liftEstimate, 1);
  EXPECT_EQ(work.display(0), 0.4);
  EXPECT_EQ(work.status, "Installing Thornvale and patching it to 1.26a");
}

TEST(OrindelProgressTest, InstallLines) {
  SetupProgress p(true);
  const char* statuses[] = {"Installed Amber Tide", "Installed The Veiled Spire", "Patched to 1.26a"};
  const char* lines[] = {"patch 1.26a: early", "install Ambt: x", "install Vspr: y"};
  for (int i = 0; i < 3; ++i) {
    p.read(lines[i], 0);
    EXPECT_EQ(p.status, statuses[i]);
    EXPECT_DOUBLE_EQ(p.fraction, 0.03 * (i + 1) / 3);
  }
  SetupProgress before = p;
  p.read("install Ambt: again", 1);
  EXPECT_EQ(p, before);
  EXPECT_EQ(p.stage, Stage::install);
}

TEST(OrindelProgressTest, CompileCountsAndFallThrough) {
  SetupProgress p(false);
  SetupProgress before = p;
  for (const char* l : {"compiled early.cpp", "compiling many files", "compiling", "Compiling 3 files", "linking x"}) {
    p.read(l, 0);
    EXPECT_EQ(p, before) << l;
  }
  p.read("compiling   244 files", 0);
  EXPECT_EQ(p.compileTotal, 244);
  EXPECT_EQ(p.stage, Stage::compile);
  EXPECT_TRUE(p.determinate);
  for (int i = 0; i < 122; ++i) p.read("compiled gen_" + std::to_string(i) + ".cpp", 0);
  EXPECT_EQ(p.fraction, 0.2 + (122.0 / 244) * 0.78);
  EXPECT_EQ(p.percent(0), 59);
  EXPECT_EQ(p.status, "Compiling the game: 122 of 244 files");
  for (int i = 0; i < 200; ++i) p.read("compiled more.cpp", 0);
  EXPECT_EQ(p.compileDone, 244);
  EXPECT_DOUBLE_EQ(p.fraction, 0.98);

  // A "compiled" line with no total is read by the next rules.
  SetupProgress q(false);
  q.read("compiled ", 0);
  EXPECT_EQ(q, SetupProgress(false));
}

TEST(OrindelProgressTest, FinishLinesNeverMoveBack) {
  SetupProgress p(false);
  struct Step {
    const char* line;
    Stage stage;
    double fraction;
    const char* status;
  } steps[] = {
      {"signing", Stage::finish, 0.98 + 0.4 * 0.015, "Signing the game module"},
      {"linking", Stage::finish, 0.98 + 0.4 * 0.015, "Linking the game module"},
      {"compiling 10 files", Stage::finish, 0.98 + 0.4 * 0.015, "Compiling the game: 0 of 10 files"},
      {"installing the module", Stage::finish, 0.98 + 0.7 * 0.015, "Installing the game module"},
      {"lifting the game code", Stage::finish, 0.98 + 0.7 * 0.015, "Recompiling game code…"},
      {"built: /x", Stage::finish, 0.995, "Verifying the game module"},
  };
  for (const Step& s : steps) {
    p.read(s.line, 0);
    EXPECT_EQ(p.stage, s.stage) << s.line;
    EXPECT_DOUBLE_EQ(p.fraction, s.fraction) << s.line;
    EXPECT_EQ(p.status, s.status) << s.line;
  }
  EXPECT_EQ(p.percent(0), 99);
  p.verified();
  EXPECT_EQ(p.display(0), 1);
  EXPECT_EQ(p.percent(0), 100);
  EXPECT_FALSE(p.active(0));
  p.read("linking", 0);
  EXPECT_EQ(p.stage, Stage::done);
}

TEST(OrindelProgressTest, LiftEstimateClimbsWithTime) {
  SetupProgress p(false, 60);
  p.read("Orindel game module 1-a: 8 jobs", 1000);
  EXPECT_EQ(*p.liftStart, 1000);
  p.read("lifting the game code", 1100);
  EXPECT_EQ(*p.liftStart, 1000);  // the first lift line sets it
  EXPECT_NEAR(p.display(1150), 0.03 + 0.16 * 150 / 300, 1e-12);
  EXPECT_NEAR(p.display(1150), 0.11, 1e-12);
  EXPECT_DOUBLE_EQ(p.display(1300), 0.19);
  EXPECT_DOUBLE_EQ(p.display(5000), 0.19);
  EXPECT_TRUE(p.active(1300));   // at the cap the bar moves by itself
  EXPECT_FALSE(p.active(1150));
  p.stop(1150);
  p.stop(1200);
  EXPECT_EQ(*p.stoppedAt, 1150);
  EXPECT_NEAR(p.display(5000), 0.11, 1e-12);
  EXPECT_FALSE(p.active(5000));

  // A floor above both holds the bar and keeps it moving.
  SetupProgress f(false, 60, 0.5);
  EXPECT_EQ(f.display(0), 0.5);
  EXPECT_TRUE(f.active(0));
  f.read("compiling 4 files", 0);
  EXPECT_TRUE(f.active(0));  // determinate below the floor
  for (int i = 0; i < 4; ++i) f.read("compiled x", 0);
  EXPECT_FALSE(f.active(0));
}

// The sample kit's build removes the work folders of builds that were
// killed when it starts; that of a build whose process runs, and names that
// are not its own, stay.
TEST(OrindelBuildTest, WorkFoldersOfKilledBuildsGoAtTheNextStart) {
  TempDir dir;
  std::string kit = dir / "kit";
  std::filesystem::create_directories(kit + "/scripts");
  std::filesystem::copy_file(std::string(SETUP_SAMPLE_KIT) + "/scripts/build_module.sh",
                             kit + "/scripts/build_module.sh");
  test::writeFile(kit + "/tools.env", "");
  test::writeFile(kit + "/stamp.txt", "k\n");
  Paths p(dir / "data", kit);
  pid_t dead = fork();
  if (dead == 0) _exit(0);
  ASSERT_GT(dead, 0);
  ASSERT_EQ(waitpid(dead, nullptr, 0), dead);
  const std::string gone = p.build() + "/work-" + std::to_string(dead);
  test::writeFile(gone + "/obj/gen_000.o", "half");
  const std::string kept[] = {"work-1", "work-" + std::to_string(getppid()), "work-1x", "work-",
                              "work-0" + std::to_string(dead)};
  for (const std::string& name : kept) test::writeFile(p.build() + "/" + name + "/obj/gen_000.o", "running");
  // With no game installed the script stops at its first check (exit 11).
  EXPECT_EQ(buildStep(p)->run([](const std::string&) {}), 11);
  EXPECT_FALSE(test::exists(gone));
  for (const std::string& name : kept)
    EXPECT_EQ(test::readFile(p.build() + "/" + name + "/obj/gen_000.o"), "running") << name;
}

TEST(OrindelProgressTest, FailureSentences) {
  struct Case {
    int status;
    std::string text;
  } cases[] = {
      {10, platform::toolsNeeded()},                {11, "the installed game is incomplete"},
      {12, "not enough free disk space"},           {13, "lifting the game stopped"},
      {14, "a file did not compile"},               {15, "linking or signing the game module failed"},
      {130, "cancelled"},                           {143, "cancelled"},
      {2, "the build stopped (exit 2)"},            {-1, "the build stopped (exit -1)"},
  };
  for (const Case& c : cases) EXPECT_EQ(buildFailure(c.status), c.text);
#if !defined(__APPLE__)
  // On a Linux host: what to install, by its Debian package.
  EXPECT_EQ(buildFailure(10), "the compiler tools are needed: install clang with your package manager (apt install clang)");
#endif
}

TEST(OrindelProgressTest, MeasuredLiftEstimate) {
  TempDir dir;
  Paths p(dir.path(), dir / "kit");
  EXPECT_EQ(measuredLiftEstimate(p), 60);
  test::writeFile(p.logs() + "/build-1.log", "built; lift 100s, compile 3s\n; lift 900s,");
  test::writeFile(p.logs() + "/build-2.log", "x\n; lift 200s, y");
  test::writeFile(p.logs() + "/build-3.log", "no lift time here");
  test::writeFile(p.logs() + "/build-4.log", "; lift 5000s, but not UTF-8 \xff");
  test::writeFile(p.logs() + "/setup-1.log", "; lift 999s,");
  std::filesystem::create_directories(p.logs() + "/build-dir");
  EXPECT_EQ(measuredLiftEstimate(p), 150);
  // A crafted log's endless number is no lift time (and reading it must
  // not take a stack frame per digit).
  test::writeFile(p.logs() + "/build-0.log", "; lift " + std::string(50000, '7') + "s, compile 3s\n");
  EXPECT_EQ(measuredLiftEstimate(p), 150);
  // What is not a build log of a sensible size is not read: one of 5 MB,
  // a link to a device that never ends, a pipe that no one writes.
  test::writeFile(p.logs() + "/build-5.log", "; lift 3000s," + std::string(5 << 20, '\n'));
  ASSERT_EQ(measuredLiftEstimate(p), 150);
  std::filesystem::create_symlink("/dev/zero", p.logs() + "/build-6.log");
  ASSERT_EQ(mkfifo((p.logs() + "/build-7.log").c_str(), 0600), 0);
  EXPECT_EQ(measuredLiftEstimate(p), 150);
}

}  // namespace
}  // namespace talvo::setup
