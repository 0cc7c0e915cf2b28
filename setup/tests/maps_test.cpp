// Map import: checks before anything is written, numbered names, no
// replacement, and the file browser's order (python3-icu as the oracle).
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <memory>
#include <random>
#include <set>

#include "setup/engine/inputs.h"
#include "setup/engine/maps.h"
#include "setup/engine/text.h"
#include "setup/tests/test_util.h"

namespace talvo::setup {
namespace {

using Kind = MapImport::Kind;
using test::TempDir;

// The data and kit folders of a test, with an installed game's record.
Paths installed(const TempDir& dir) {
  Paths p(dir / "data", dir / "kit");
  test::writeFile(p.installMarker(), test::wholeRecord());
  return p;
}

std::string refusal(const std::string& file, const Paths& p) {
  try {
    importMap(file, p);
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(OrindelMapsTest, RefusesWhatTheGameCannotLoadBeforeWriting) {
  TempDir dir;
  Paths p = installed(dir);
  test::writeFile(dir / "ok.QZX", "HMZQ" + std::string(kMaxMapBytes - 4, 'm'));
  test::writeFile(dir / "big.qzx", "HMZQ" + std::string(kMaxMapBytes - 3, 'm'));
  test::writeFile(dir / "nohead.qzm", "HMZ");
  test::writeFile(dir / "map.txt", "HMZQ");
  test::writeFile(dir / ".qzx", "HMZQ");
  // A sparse file far over the limit is refused from its size alone.
  test::writeFile(dir / "huge.qzx", "HMZQ");
  ASSERT_EQ(truncate((dir / "huge.qzx").c_str(), int64_t{64} << 30), 0);
  EXPECT_EQ(refusal(dir / "big.qzx", p), "over 8 MB: Thornvale 1.26a cannot load it");
  EXPECT_EQ(refusal(dir / "huge.qzx", p), "over 8 MB: Thornvale 1.26a cannot load it");
  EXPECT_EQ(refusal(dir / "nohead.qzm", p), "not a Thornvale map (no map header)");
  EXPECT_EQ(refusal(dir / "map.txt", p), "not a Thornvale map (.qzx or .qzm)");
  EXPECT_EQ(refusal(dir / ".qzx", p), "not a Thornvale map (.qzx or .qzm)");
  EXPECT_NE(refusal(dir / "missing.qzx", p).find("No such file"), std::string::npos);
  // A pipe is refused at once, without waiting for a writer.
  ASSERT_EQ(mkfifo((dir / "pipe.qzx").c_str(), 0600), 0);
  auto piped = std::make_shared<std::promise<std::string>>();
  std::future<std::string> pipeRefusal = piped->get_future();
  std::thread([piped, file = dir / "pipe.qzx", p] { piped->set_value(refusal(file, p)); }).detach();
  ASSERT_EQ(pipeRefusal.wait_for(std::chrono::seconds(20)), std::future_status::ready) << "the pipe was waited on";
  EXPECT_EQ(pipeRefusal.get(), "pipe.qzx cannot be read: not a regular file");
  EXPECT_FALSE(test::exists(p.game() + "/Maps"));
  // Before the install every map is refused, and nothing is written.
  TempDir empty;
  Paths none(empty / "data", empty / "kit");
  EXPECT_EQ(refusal(dir / "ok.QZX", none), "no game is installed yet: install it before adding maps");
  EXPECT_FALSE(test::exists(empty / "data"));

  MapImport r = importMap(dir / "ok.QZX", p);
  EXPECT_EQ(r.kind, Kind::added);
  EXPECT_EQ(r.url, mapsFolder(p) + "/ok.QZX");
  EXPECT_EQ(test::readFile(r.url), test::readFile(dir / "ok.QZX"));
}

TEST(OrindelMapsTest, NamesNumbersAndAlreadyInstalled) {
  TempDir dir;
  Paths p = installed(dir);
  std::string maps = mapsFolder(p);
  test::writeFile(maps + "/Arena.qzx", "HMZQ one");
  test::writeFile(maps + "/Arena (2).qzx", "HMZQ two");
  test::writeFile(dir / "src/Arena.qzx", "HMZQ three");
  MapImport r = importMap(dir / "src/Arena.qzx", p);
  EXPECT_EQ(r.kind, Kind::renamed);
  EXPECT_EQ(r.url, maps + "/Arena (3).qzx");
  r = importMap(dir / "src/Arena.qzx", p);
  EXPECT_EQ(r.kind, Kind::alreadyInstalled);
  EXPECT_EQ(r.url, maps + "/Arena (3).qzx");
  test::writeFile(dir / "src2/Arena.qzx", "HMZQ two");
  r = importMap(dir / "src2/Arena.qzx", p);
  EXPECT_EQ(r.kind, Kind::alreadyInstalled);
  EXPECT_EQ(r.url, maps + "/Arena (2).qzx");
  EXPECT_EQ(test::readFile(maps + "/Arena.qzx"), "HMZQ one");

  // Dotted names and an upper-case extension keep their form.
  test::writeFile(dir / "a/a.b.QZM", "HMZQ x");
  test::writeFile(dir / "b/a.b.QZM", "HMZQ y");
  importMap(dir / "a/a.b.QZM", p);
  EXPECT_EQ(importMap(dir / "b/a.b.QZM", p).url, maps + "/a.b (2).QZM");
  // An unreadable existing file counts as different.
  if (geteuid() != 0) {
    test::writeFile(dir / "c/lock.qzx", "HMZQ same");
    test::writeFile(maps + "/lock.qzx", "HMZQ same");
    chmod((maps + "/lock.qzx").c_str(), 0);
    EXPECT_EQ(importMap(dir / "c/lock.qzx", p).url, maps + "/lock (2).qzx");
  }
  // Nothing temporary is left, nor listed.
  for (auto& e : std::filesystem::directory_iterator(maps))
    EXPECT_NE(e.path().filename().string().rfind(".importing-", 0), 0u);
}

// Odd source names: every file that is written lands directly in the maps
// folder; a numbered name too long for the file system fails and leaves no
// temporary file.
TEST(OrindelMapsTest, OddNamesStayInTheMapsFolder) {
  TempDir dir;
  Paths p = installed(dir);
  std::string maps = mapsFolder(p);
  std::string longStem(251, 'L');
  for (const std::string& name : {std::string("..qzx"), std::string("a\nb\x01.qzm"), std::string(" .qzx"), longStem + ".qzx"}) {
    test::writeFile(dir / ("one/" + name), "HMZQ 1");
    test::writeFile(dir / ("two/" + name), "HMZQ 2");
    MapImport first = importMap(dir / ("one/" + name), p);
    EXPECT_EQ(first.url, maps + "/" + name);
    std::string second;
    try {
      second = importMap(dir / ("two/" + name), p).url;
    } catch (const std::system_error& e) {
      EXPECT_EQ(e.code().value(), ENAMETOOLONG) << name;
      EXPECT_EQ(name.size(), 255u);
      continue;
    }
    EXPECT_EQ(second, maps + "/" + deletingExtension(name) + " (2)." + pathExtension(name));
  }
  for (const char* refused : {"..", "x/..", "."}) EXPECT_THROW(importMap(dir / refused, p), SetupError) << refused;
  size_t entries = 0;
  for (auto& e : std::filesystem::recursive_directory_iterator(dir / "data")) {
    if (e.is_directory() || e.path() == p.installMarker()) continue;
    EXPECT_EQ(e.path().parent_path().string(), maps);
    EXPECT_NE(e.path().filename().string().rfind(".importing-", 0), 0u);
    ++entries;
  }
  EXPECT_EQ(entries, 7u);
}

// Two processes importing different maps under one name at once: each ends
// under its own name and nothing is overwritten.
TEST(OrindelMapsTest, ConcurrentImportsNeverOverwrite) {
  TempDir dir;
  Paths p = installed(dir);
  std::filesystem::create_directories(mapsFolder(p));
  const int kProcs = 6;
  for (int i = 0; i < kProcs; ++i) test::writeFile(dir / ("src" + std::to_string(i) + "/Duel.qzx"), "HMZQ " + std::to_string(i));
  std::vector<pid_t> kids;
  for (int i = 0; i < kProcs; ++i) {
    pid_t pid = fork();
    if (pid == 0) {
      // A lost race fails the move; trying again picks the next name.
      for (int attempt = 0; attempt < 50; ++attempt) {
        try {
          importMap(dir / ("src" + std::to_string(i) + "/Duel.qzx"), p);
          _exit(0);
        } catch (const std::system_error&) {
        }
      }
      _exit(1);
    }
    kids.push_back(pid);
  }
  for (pid_t k : kids) {
    int st = 0;
    waitpid(k, &st, 0);
    EXPECT_TRUE(WIFEXITED(st) && WEXITSTATUS(st) == 0);
  }
  std::set<std::string> contents;
  for (const std::string& name : installedMaps(p)) contents.insert(test::readFile(mapsFolder(p) + "/" + name));
  EXPECT_EQ(contents.size(), static_cast<size_t>(kProcs));
}

TEST(OrindelMapsTest, ListedInFileBrowserOrder) {
  TempDir dir;
  Paths p = installed(dir);
  EXPECT_TRUE(installedMaps(p).empty());
  std::mt19937 rng(7);
  const std::string letters = "abcXYZ";
  std::set<std::string> folded;
  std::vector<std::string> names;
  while (names.size() < 120) {
    std::string stem;
    int parts = 1 + rng() % 4;
    for (int k = 0; k < parts; ++k) {
      if (rng() % 2) {
        stem += std::to_string(rng() % 3 == 0 ? 1 + rng() % 9 : 1 + rng() % 199);
      } else {
        stem += letters[rng() % letters.size()];
        if (rng() % 4 == 0) stem += " ";
      }
    }
    std::string name = stem + (rng() % 2 ? ".qzx" : ".QZM");
    std::string key;
    for (char c : name) key += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (!folded.insert(key).second) continue;
    names.push_back(name);
    test::writeFile(mapsFolder(p) + "/" + name, "HMZQ");
  }
  test::writeFile(mapsFolder(p) + "/notes.txt", "");
  test::writeFile(mapsFolder(p) + "/map2.qzx", "HMZQ");
  test::writeFile(mapsFolder(p) + "/map10.qzm", "HMZQ");
  names.push_back("map2.qzx");
  names.push_back("map10.qzm");
  std::string list;
  for (const auto& n : names) list += n + "\n";
  test::writeFile(dir / "names.txt", list);
  std::string oracle = test::shell(
      "/usr/bin/python3 -c 'import sys, icu\n"
      "c = icu.Collator.createInstance(icu.Locale(\"en_US\"))\n"
      "c.setAttribute(icu.UCollAttribute.NUMERIC_COLLATION, icu.UCollAttributeValue.ON)\n"
      "c.setStrength(icu.Collator.SECONDARY)\n"
      "names = open(sys.argv[1]).read().split(\"\\n\")[:-1]\n"
      "print(\"\\n\".join(sorted(names, key=c.getSortKey)))' " + test::quote(dir / "names.txt"));
  std::string ours;
  for (const auto& n : installedMaps(p)) ours += n + "\n";
  ASSERT_FALSE(oracle.empty());
  EXPECT_EQ(ours, oracle);
  auto listed = installedMaps(p);
  EXPECT_LT(std::find(listed.begin(), listed.end(), "map2.qzx"), std::find(listed.begin(), listed.end(), "map10.qzm"));
}

}  // namespace
}  // namespace talvo::setup
