// Installer inputs: the streamed SHA-256 against sha256sum and the NIST
// vectors, and every verdict of the verification. The test binary's table
// of known inputs is made from the files in setup/tests/inputs.
#include <sys/stat.h>

#include <cmath>

#include "setup/engine/inputs.h"
#include "setup/tests/test_util.h"

namespace talvo::setup {
namespace {

using test::TempDir;

std::string sha256sum(const std::string& path) {
  return test::shell("sha256sum " + test::quote(path)).substr(0, 64);
}

TEST(OrindelSha256Test, KnownVectors) {
  TempDir dir;
  struct Case {
    std::string bytes, digest;
  } cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const Case& c : cases) {
    test::writeFile(dir / "f", c.bytes);
    EXPECT_EQ(sha256(dir / "f"), c.digest) << c.bytes.size();
  }
}

// Sizes around the 8 MiB chunk: the digest agrees with sha256sum, one
// progress value per chunk, rising, the last exactly 1; none when empty.
TEST(OrindelSha256Test, ChunkedWithProgress) {
  TempDir dir;
  const int64_t chunk = 8 << 20;
  for (int64_t size : {int64_t{0}, int64_t{1}, chunk - 1, chunk, chunk + 1, 2 * chunk + 12345}) {
    std::string bytes(static_cast<size_t>(size), '\0');
    for (int64_t i = 0; i < size; ++i) bytes[static_cast<size_t>(i)] = static_cast<char>((i * 7919) >> 3);
    test::writeFile(dir / "f", bytes);
    std::vector<double> seen;
    EXPECT_EQ(sha256(dir / "f", [&](double f) { seen.push_back(f); }), sha256sum(dir / "f")) << size;
    EXPECT_EQ(seen.size(), static_cast<size_t>((size + chunk - 1) / chunk)) << size;
    EXPECT_TRUE(std::is_sorted(seen.begin(), seen.end()));
    if (!seen.empty()) EXPECT_EQ(seen.back(), 1.0);
  }
  EXPECT_THROW(sha256(dir / "missing"), std::system_error);
}

// A sparse file over 4 GiB: sizes and counts are 64-bit.
TEST(OrindelSha256Test, FileOver4GiB) {
  TempDir dir;
  std::string f = dir / "big";
  test::writeFile(f, "x");
  ASSERT_EQ(truncate(f.c_str(), (int64_t{4} << 30) + 3), 0);
  double last = 0;
  int calls = 0;
  // "x" and zeros to 4 GiB + 3 bytes, as Python's hashlib and coreutils'
  // sha256sum both hash it (reading 4 GiB again each run costs as much as
  // the test itself).
  EXPECT_EQ(sha256(f, [&](double v) { last = v, ++calls; }),
            "da31e89339f31b17974f602a1eecd4336815dcfef6d3c6f0686d361ca0f4136c");
  EXPECT_EQ(calls, 513);
  EXPECT_EQ(last, 1.0);
}

// A wrong input whose size no known input has is refused unread, with the
// verdict hashing would give; a check is stopped by its flag before the next
// chunk.
TEST(OrindelVerifyTest, WrongSizeRefusedUnreadAndChecksStop) {
  TempDir dir;
  std::string big = dir / "ThvlVspr_126a_English.exe";
  test::writeFile(big, "x");
  ASSERT_EQ(truncate(big.c_str(), int64_t{4} << 30), 0);
  int calls = 0;
  Verified v = verifyInput(Input::patch, big, [&](double) { ++calls; });
  ASSERT_TRUE(std::holds_alternative<SetupError>(v));
  EXPECT_EQ(std::get<SetupError>(v).description(),
            "not " + knownInput(Input::patch).label + ": Orindel is verified with that version only");
  EXPECT_EQ(calls, 0);

  std::atomic<bool> stop{false};
  calls = 0;
  EXPECT_THROW(sha256(big, [&](double) { stop = ++calls == 2; }, &stop), CheckStopped);
  EXPECT_EQ(calls, 2);
  // Stopped before it began: nothing is read, and the verdict says so.
  std::string same = dir / "same";
  test::writeFile(same, test::readFile(std::string(SETUP_TEST_INPUTS) + "/ThvlVspr_126a_English.exe"));
  calls = 0;
  v = verifyInput(Input::patch, same, [&](double) { ++calls; }, &stop);
  ASSERT_TRUE(std::holds_alternative<SetupError>(v));
  EXPECT_EQ(std::get<SetupError>(v).description(), "the check of same was stopped");
  EXPECT_EQ(calls, 0);
  stop = false;
  EXPECT_EQ(std::get<std::string>(verifyInput(Input::patch, same, {}, &stop)), knownInput(Input::patch).label);
}

TEST(OrindelInputTest, TextForms) {
  EXPECT_EQ(parseInput("vspr"), Input::vspr);
  EXPECT_EQ(parseInput("VSPR"), std::nullopt);
  EXPECT_EQ(parseInput(""), std::nullopt);
  for (Input i : kAllInputs) EXPECT_EQ(parseInput(inputText(i)), i);
}

TEST(OrindelVerifyTest, Verdicts) {
  TempDir dir;
  const std::string inputs = SETUP_TEST_INPUTS;
  const std::string ambt = inputs + "/ambt", vspr = inputs + "/vspr", patch = inputs + "/ThvlVspr_126a_English.exe";
  // The base game's tome with one byte changed, same size.
  std::string changed = test::readFile(ambt + "/Installer Tome.zpa");
  changed[3] ^= 1;
  test::writeFile(dir / "changed/Installer Tome.zpa", changed);
  test::writeFile(dir / "empty/Installer Tome.zpa", "");
  test::writeFile(dir / "longer", test::readFile(patch) + "tail");
  test::writeFile(dir / "shorter", test::readFile(patch).substr(0, 5));
  std::filesystem::create_directories(dir / "notome");
  std::filesystem::create_directories(dir / "dirtome/Installer Tome.zpa");

  struct Case {
    Input input;
    std::string path, result;
  } cases[] = {
      {Input::ambt, ambt, knownInput(Input::ambt).label},
      {Input::vspr, vspr, knownInput(Input::vspr).label},
      {Input::patch, patch, knownInput(Input::patch).label},
      {Input::ambt, dir / "nowhere", "nowhere does not exist"},
      {Input::ambt, patch, "ThvlVspr_126a_English.exe has no Installer Tome.zpa: choose the Amber Tide installer folder"},
      {Input::vspr, dir / "notome", "notome has no Installer Tome.zpa: choose the Veiled Spire installer folder"},
      {Input::patch, ambt, "choose the patch file itself, not a folder"},
      {Input::ambt, vspr, "this is " + knownInput(Input::vspr).label + ": choose it in its own place"},
      {Input::ambt, dir / "changed", "not " + knownInput(Input::ambt).label + ": Orindel is verified with that version only"},
      {Input::vspr, dir / "empty", "not " + knownInput(Input::vspr).label + ": Orindel is verified with that version only"},
      {Input::ambt, dir / "dirtome", "Installer Tome.zpa cannot be read: Is a directory"},
      {Input::patch, dir / "longer", "not " + knownInput(Input::patch).label + ": Orindel is verified with that version only"},
      {Input::patch, dir / "shorter", "not " + knownInput(Input::patch).label + ": Orindel is verified with that version only"},
  };
  for (const Case& c : cases) {
    Verified v = verifyInput(c.input, c.path);
    std::string got = std::holds_alternative<std::string>(v) ? std::get<std::string>(v)
                                                             : std::get<SetupError>(v).description();
    EXPECT_EQ(got, c.result) << c.path;
  }
}

// The table the tests link is the project's own, made from the fixture
// files: it must hold their real sizes and digests.
TEST(OrindelVerifyTest, TableHoldsTheFixturesSizesAndDigests) {
  const std::string inputs = SETUP_TEST_INPUTS;
  const std::string files[] = {inputs + "/ambt/Installer Tome.zpa", inputs + "/vspr/Installer Tome.zpa",
                               inputs + "/ThvlVspr_126a_English.exe"};
  for (Input i : kAllInputs) {
    struct stat st {};
    ASSERT_EQ(stat(files[static_cast<size_t>(i)].c_str(), &st), 0);
    EXPECT_EQ(knownInput(i).size, st.st_size);
    EXPECT_EQ(knownInput(i).sha256, sha256sum(files[static_cast<size_t>(i)]));
  }
}

TEST(OrindelVerifyTest, ProgressReachesOneAndEmptyReportsNone) {
  std::vector<double> seen;
  verifyInput(Input::ambt, std::string(SETUP_TEST_INPUTS) + "/ambt", [&](double f) { seen.push_back(f); });
  EXPECT_EQ(seen, std::vector<double>{1.0});
  TempDir dir;
  test::writeFile(dir / "e/Installer Tome.zpa", "");
  seen.clear();
  verifyInput(Input::ambt, dir / "e", [&](double f) { seen.push_back(f); });
  EXPECT_TRUE(seen.empty());
}

}  // namespace
}  // namespace talvo::setup
