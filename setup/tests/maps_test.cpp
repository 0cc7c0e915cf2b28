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
  for (const std::string& name : {std::string("..qzx"), std::string("-rf ~.qzm"), std::string(" .qzx"), longStem + ".qzx"}) {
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

// A name the game cannot open is refused before anything is written: its
// ANSI file functions list a character outside code page 1252 as a best fit
// or "?", under which no file opens, and Windows refuses control characters
// and \ : * ? " < > | in a file name ("Naming Files, Paths, and
// Namespaces"). Every character the code page has is taken, in any Unicode
// form, and so is a name that is not UTF-8 (read as code page 1252).
TEST(OrindelMapsTest, NamesTheGameCannotOpenAreRefused) {
  TempDir dir, freshDir;
  Paths p = installed(dir);
  // The refusals go to a game just installed, which has no maps folder yet.
  Paths fresh = installed(freshDir);
  const std::string rename = ": rename the file";
  const std::string cannot = "Thornvale cannot open names with ";
  struct Case {
    std::string name;
    std::string refusal;  // empty: imported
  } cases[] = {
      {"\xE5\x9C\xB0\xE5\x9B\xB3.qzm", cannot + "\"\xE5\x9C\xB0\" (U+5730)" + rename},
      // Listed by the game as "Olfeld a.qzx" (the best fit), opened as nothing.
      {"\xC3\x96lfeld \xC4\x81.qzx", cannot + "\"\xC4\x81\" (U+0101)" + rename},
      // A combining mark with no composed form beside its letter.
      {"q\xCC\x88.qzx", cannot + "U+0308" + rename},
      {"map \xF0\x9F\x97\xBA.qzx", cannot + "\"\xF0\x9F\x97\xBA\" (U+1F5FA)" + rename},
      {"csi\xC2\x9B" "2J.qzx", cannot + "U+009B" + rename},
      {"a\nb\x01.qzm", cannot + "U+000A" + rename},
      {"tab\there.qzx", cannot + "U+0009" + rename},
      {"a:b.qzx", cannot + "\":\" (U+003A)" + rename},
      {"what?.qzm", cannot + "\"?\" (U+003F)" + rename},
      {"all*.qzx", cannot + "\"*\" (U+002A)" + rename},
      {"say \"hi\".qzx", cannot + "\"\"\" (U+0022)" + rename},
      {"<a>.qzx", cannot + "\"<\" (U+003C)" + rename},
      {"a|b.qzx", cannot + "\"|\" (U+007C)" + rename},
      {"back\\slash.qzx", cannot + "\"\\\" (U+005C)" + rename},
      // The code page's own characters, composed or not.
      {"K\xC3\xA4rte.qzx", ""},
      {"Ka\xCC\x88rte NFD.qzx", ""},
      {"\xC5\x92uvre \xE2\x82\xAC\xE2\x84\xA2 \xC2\x81.qzm", ""},
      {"Karte_\xE4 latin1.qzx", ""},
      {"Del\x7F.qzx", ""},
  };
  for (const Case& c : cases) {
    test::writeFile(dir / ("src/" + c.name), "HMZQ " + c.name);
    if (!c.refusal.empty()) {
      EXPECT_EQ(refusal(dir / ("src/" + c.name), fresh), c.refusal) << c.name;
      continue;
    }
    MapImport r = importMap(dir / ("src/" + c.name), p);
    EXPECT_EQ(r.kind, Kind::added) << c.name;
    EXPECT_EQ(r.url, mapsFolder(p) + "/" + c.name);
  }
  // Nothing of a refused one was written, not even a temporary file or the
  // maps folder.
  EXPECT_FALSE(test::exists(fresh.game() + "/Maps"));
  std::set<std::string> left;
  for (auto& e : std::filesystem::directory_iterator(mapsFolder(p))) left.insert(e.path().filename().string());
  std::set<std::string> accepted;
  for (const Case& c : cases)
    if (c.refusal.empty()) accepted.insert(c.name);
  EXPECT_EQ(left, accepted);
}

// The game matches names composed and case-folded (its runtime opens and
// lists files by that key), so a map whose name differs from one there
// only in its Unicode form or case is that name to it: the same map is
// already installed, another one goes under the next free number.
TEST(OrindelMapsTest, ANameInAnotherFormOrCaseIsTheSameName) {
  TempDir dir;
  Paths p = installed(dir);
  const std::string maps = mapsFolder(p);
  const std::string nfc = "K\xC3\xA4rte.qzx", nfd = "Ka\xCC\x88rte.qzx", upper = "K\xC3\x84RTE.QZX";
  test::writeFile(maps + "/" + nfc, "HMZQ one");
  test::writeFile(maps + "/Arena.qzx", "HMZQ arena");
  test::writeFile(maps + "/Karte_\xE4.qzm", "HMZQ latin1");
  struct Case {
    std::string name, content;
    Kind kind;
    std::string url;  // in the maps folder
  } cases[] = {
      {nfd, "HMZQ one", Kind::alreadyInstalled, nfc},
      {upper, "HMZQ one", Kind::alreadyInstalled, nfc},
      {nfd, "HMZQ two", Kind::renamed, "Ka\xCC\x88rte (2).qzx"},
      {upper, "HMZQ two", Kind::alreadyInstalled, "Ka\xCC\x88rte (2).qzx"},
      {"K\xC3\xA4RTE (2).qzx", "HMZQ three", Kind::renamed, "K\xC3\xA4RTE (2) (2).qzx"},
      {"ARENA.qzx", "HMZQ arena", Kind::alreadyInstalled, "Arena.qzx"},
      {"arena.QZX", "HMZQ other", Kind::renamed, "arena (2).QZX"},
      // A name that is not UTF-8 is code page 1252 to the game.
      {"karte_\xC3\x84.qzm", "HMZQ latin1", Kind::alreadyInstalled, "Karte_\xE4.qzm"},
      {"Karte_a\xCC\x88.qzm", "HMZQ new", Kind::renamed, "Karte_a\xCC\x88 (2).qzm"},
  };
  int i = 0;
  for (const Case& c : cases) {
    std::string src = dir / ("src" + std::to_string(i++) + "/" + c.name);
    test::writeFile(src, c.content);
    MapImport r = importMap(src, p);
    EXPECT_EQ(static_cast<int>(r.kind), static_cast<int>(c.kind)) << c.name << " " << c.content;
    EXPECT_EQ(r.url, maps + "/" + c.url) << c.name << " " << c.content;
  }
  EXPECT_EQ(test::readFile(maps + "/" + nfc), "HMZQ one");
  EXPECT_EQ(test::readFile(maps + "/Arena.qzx"), "HMZQ arena");
  EXPECT_EQ(installedMaps(p).size(), 7u);
}

// A map import copies into ".importing-<id>" first, a new random identifier
// each time: what a killed import left (README: nothing removes it) never
// stands in a later import's way, and two at once never share a copy.
TEST(OrindelMapsTest, EachImportCopiesUnderANewIdentifier) {
  std::set<std::string> ids;
  std::set<char> seen[36];
  for (int i = 0; i < 1000; ++i) {
    std::string id = newUuid();
    ASSERT_EQ(id.size(), 36u) << id;
    for (size_t k = 0; k < id.size(); ++k) {
      bool dash = k == 8 || k == 13 || k == 18 || k == 23;
      EXPECT_TRUE(dash ? id[k] == '-' : std::isxdigit(static_cast<unsigned char>(id[k])) && !std::islower(id[k]))
          << id;
      seen[k].insert(id[k]);
    }
    EXPECT_EQ(id[14], '4') << id;  // version 4: random
    EXPECT_NE(std::string("89AB").find(id[19]), std::string::npos) << id;
    ids.insert(id);
  }
  EXPECT_EQ(ids.size(), 1000u) << "identifiers repeat";
  // Every random digit takes all sixteen values over a thousand draws.
  for (size_t k = 0; k < 36; ++k)
    if (k != 8 && k != 13 && k != 14 && k != 18 && k != 19 && k != 23) EXPECT_EQ(seen[k].size(), 16u) << "digit " << k;

  TempDir dir;
  Paths p = installed(dir);
  std::vector<std::string> left;
  for (int i = 0; i < 8; ++i) {
    left.push_back(mapsFolder(p) + "/.importing-" + newUuid());
    test::writeFile(left.back(), "HMZQ killed " + std::to_string(i));
  }
  test::writeFile(dir / "src/Ford.qzx", "HMZQ ford");
  EXPECT_EQ(importMap(dir / "src/Ford.qzx", p).url, mapsFolder(p) + "/Ford.qzx");
  for (int i = 0; i < 8; ++i) EXPECT_EQ(test::readFile(left[i]), "HMZQ killed " + std::to_string(i));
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
