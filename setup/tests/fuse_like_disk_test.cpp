// Install and map import on a disk like exFAT and FAT through FUSE, made in
// this process (fuse_like_disk.c): no rename refuses to replace, so a name
// is taken under a lock of its folder, and (FAT) a moved folder loses its
// files, so an install moves its files in one by one. What matters is the
// order: each check below fails at once when a step is taken out of it.
#include <fcntl.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <mutex>
#include <thread>

#include "setup/engine/install.h"
#include "setup/engine/maps.h"
#include "setup/tests/fuse_like_disk.h"
#include "setup/tests/test_util.h"

namespace talvo::setup {
namespace {

using test::TempDir;
namespace fs = std::filesystem;

struct OrindelFuseLikeDiskTest : ::testing::Test {
  TempDir dir;
  void SetUp() override { fuse_like_no_flags = 1; }
  void TearDown() override {
    fuse_like_no_flags = 0;
    fuse_like_loses_moved_files = 0;
    fuse_like_lists_by_name = 0;
    fuse_like_before_rename = nullptr;
  }
};

// Another Orindel may take the free name this one found while this one
// waits for the folder's lock: looked up again under the lock, the name is
// found taken and nothing is replaced.
TEST_F(OrindelFuseLikeDiskTest, ANameTakenWhileTheFolderWasLockedIsNotReplaced) {
  Paths p(dir / "data", dir / "kit");
  test::writeFile(p.installMarker(), test::wholeRecord());
  const std::string maps = mapsFolder(p);
  test::writeFile(dir / "src/Duel.qzx", "HMZQ mine");
  // Without another one, the map goes in under its name.
  ASSERT_EQ(importMap(dir / "src/Duel.qzx", p).url, maps + "/Duel.qzx");
  fs::remove(maps + "/Duel.qzx");

  int folder = ::open(maps.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  ASSERT_GE(folder, 0);
  ASSERT_EQ(::flock(folder, LOCK_EX), 0);
  auto result = std::make_shared<std::promise<std::string>>();
  std::future<std::string> done = result->get_future();
  std::thread([result, file = dir / "src/Duel.qzx", p] {
    try {
      result->set_value("added: " + importMap(file, p).url);
    } catch (const std::exception& e) {
      result->set_value(e.what());
    }
  }).detach();
  // The other Orindel takes the name while this one's copy waits.
  bool copied = false;
  for (int i = 0; i < 2000 && !copied; ++i) {
    for (auto& e : fs::directory_iterator(maps)) copied |= e.path().filename().string().rfind(".importing-", 0) == 0;
    if (!copied) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_TRUE(copied) << "the import wrote no copy to move in";
  // Taken under the lock only: the import waits for it before it looks.
  EXPECT_EQ(done.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout)
      << "the map was moved in while its folder was locked";
  test::writeFile(maps + "/Duel.qzx", "HMZQ theirs");
  ASSERT_EQ(::flock(folder, LOCK_UN), 0);
  ::close(folder);
  ASSERT_EQ(done.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the import never ended";
  const std::string said = done.get();
  EXPECT_EQ(said.rfind("cannot move " + maps + "/.importing-", 0), 0u) << said;
  const std::string end = " to " + maps + "/Duel.qzx: File exists";
  EXPECT_TRUE(said.size() > end.size() && said.compare(said.size() - end.size(), end.size(), end) == 0) << said;
  EXPECT_EQ(test::readFile(maps + "/Duel.qzx"), "HMZQ theirs");
  for (auto& e : fs::directory_iterator(maps)) EXPECT_EQ(e.path().filename().string(), "Duel.qzx");
}

// Moved in file by file, the game reads as installed only once the last
// file is in: the marker that tells the next start to undo a cut move is
// there before the first file moves, and the install record moves last.
std::mutex movesLock;
struct Move {
  std::string to;
  bool marker, record;  // present before the move
};
std::vector<Move> moves;
std::string watchedGame, watchedMarker;

void noteMove(const char*, const char* to) {
  std::string target = to;
  if (target.rfind(watchedGame + "/", 0) != 0) return;
  std::lock_guard<std::mutex> hold(movesLock);
  moves.push_back({target.substr(watchedGame.size() + 1), test::exists(watchedMarker),
                   test::exists(watchedGame + "/Orindel-install.json")});
}

TEST_F(OrindelFuseLikeDiskTest, FilesMoveInUnderTheMarkerAndTheRecordLast) {
  Installation inputs{std::string(SETUP_TEST_INPUTS) + "/ambt", std::string(SETUP_TEST_INPUTS) + "/vspr",
                      std::string(SETUP_TEST_INPUTS) + "/ThvlVspr_126a_English.exe"};
  Paths p(dir / "data", test::copyKit("ok", dir));
  watchedGame = p.game();
  watchedMarker = p.data + "/.moving-in";
  moves.clear();
  fuse_like_loses_moved_files = 1;
  // The record ("Orindel-install.json") first: whatever the disk's order,
  // it must not move in before the files it names.
  fuse_like_lists_by_name = 1;
  fuse_like_before_rename = noteMove;
  auto step = installStep(inputs, p);
  std::string failure;
  try {
    install(inputs, p, *step, [](const std::string&) {});
  } catch (const std::exception& e) {
    failure = e.what();
  }
  fuse_like_before_rename = nullptr;
  ASSERT_EQ(failure, "");
  ASSERT_GE(moves.size(), 3u) << "the game was not moved in file by file";
  for (size_t i = 0; i < moves.size(); ++i) {
    EXPECT_TRUE(moves[i].marker) << moves[i].to << " moved in without the marker";
    EXPECT_FALSE(moves[i].record) << moves[i].to << " moved in after the record";
  }
  EXPECT_EQ(moves.back().to, "Orindel-install.json");
  EXPECT_FALSE(test::exists(watchedMarker));
  EXPECT_EQ(state(p), SetupState::needsBuild);
  EXPECT_EQ(test::readFile(p.game() + "/ambt.dat"), test::readFile(inputs.ambt + "/Installer Tome.zpa"));
}

}  // namespace
}  // namespace talvo::setup
