#include "lifter/cli.h"

#include <gtest/gtest.h>

#include <cstring>
#include <filesystem>
#include <memory>
#include <regex>

#include "lifter/program.h"
#include "lifter/tests/run_lift.h"
#include "lifter/tests/test_util.h"

namespace lifter {
namespace {

using test::RunLift;
using test::TempDir;

int Parse(std::vector<const char*> args, Options& o, std::string& msg) {
  args.insert(args.begin(), "talvo_lift");
  return ParseCommandLine(static_cast<int>(args.size()), args.data(), o, msg);
}

TEST(LifterCommandLineTest, OptionsFillTheLastRecord) {
  Options o;
  std::string msg;
  ASSERT_EQ(Parse({"--symbols", "s1", "--exe", "game.exe", "--base", "0x1234567890", "--module",
                   "a.dll", "--symbols", "s2", "--manifest", "a.manifest", "--base", "10000",
                   "--module", "b.dll", "--exe", "other.exe", "--out", "o", "--insns-per-file", "0",
                   "--dump", "401000", "--only", "401000,402000,", "--only", "0x403000"},
                  o, msg),
            0)
      << msg;
  ASSERT_EQ(o.modules.size(), 3u);
  // --exe always names record 0 and never changes which record is last.
  EXPECT_EQ(o.modules[0].path, "other.exe");
  EXPECT_EQ(o.modules[0].symbols, "s1");
  EXPECT_EQ(o.modules[0].manifest, "lifter.manifest");
  EXPECT_EQ(o.modules[0].base, 0x34567890u);  // low 32 bits
  EXPECT_EQ(o.modules[1].path, "a.dll");
  EXPECT_EQ(o.modules[1].symbols, "s2");
  EXPECT_EQ(o.modules[1].manifest, "a.manifest");
  EXPECT_EQ(o.modules[1].base, 0x10000u);
  EXPECT_EQ(o.modules[2].path, "b.dll");
  EXPECT_EQ(o.modules[2].symbols, "");
  EXPECT_EQ(o.modules[2].manifest, "");
  EXPECT_EQ(o.out, "o");
  EXPECT_EQ(o.insns_per_file, 0u);
  EXPECT_EQ(o.dump, 0x401000u);
  EXPECT_EQ(o.only, (std::set<uint32_t>{0x401000, 0x402000, 0x403000}));

  Options d;
  ASSERT_EQ(Parse({"--exe", "g.exe", "--manifest", ""}, d, msg), 0);
  EXPECT_EQ(d.modules[0].manifest, "");
  EXPECT_EQ(d.out, "generated");
  EXPECT_EQ(d.insns_per_file, 12000u);
}

TEST(LifterCommandLineTest, BadArgumentsAreExit2WithTheirMessage) {
  struct Case {
    std::vector<const char*> args;
    const char* message;
  } cases[] = {
      {{"--exe", "g.exe", "-x"}, "unknown argument -x\n"},
      {{"g.exe"}, "unknown argument g.exe\n"},
      {{"--exe", "g.exe", "--base", "0x4O0000"}, "--base: not a hex number: \"0x4O0000\"\n"},
      {{"--exe", "g.exe", "--base"}, "--base: not a hex number: \"\"\n"},
      {{"--exe", "g.exe", "--only", "401000,,402000"}, "--only: not a hex number: \"\"\n"},
      {{"--exe", "g.exe", "--dump", "zz"}, "--dump: not a hex number: \"zz\"\n"},
      {{"--exe", "g.exe", "--insns-per-file", "-1"}, "--insns-per-file: not a decimal number: \"-1\"\n"},
      {{"--exe", "g.exe", "--out", ""}, "--out: the output folder's name is empty\n"},
      {{"--exe", "g.exe", "--out"}, "--out: the output folder's name is empty\n"},
  };
  for (const Case& c : cases) {
    Options o;
    std::string msg;
    EXPECT_EQ(Parse(c.args, o, msg), 2) << c.message;
    EXPECT_EQ(msg, c.message);
  }
}

// The program itself: exit status, stderr and stdout for whole runs.
class LifterRunTest : public ::testing::Test {
 protected:
  void SetUp() override {
    empty_ = dir_.Lists("empty");
    auto p = std::make_unique<Program>();
    std::string err;
    ASSERT_TRUE(p->Load(TALVO_K32APP, empty_, 0, err)) << err;
    entry_ = test::Hex(p->modules[0].image.entry);
  }
  TempDir dir_;
  std::string empty_;
  std::string entry_;
};

TEST_F(LifterRunTest, ExitStatusAndMessages) {
  const std::string app = TALVO_K32APP, dll = TALVO_K32DLL;
  std::string data_manifest = dir_.Write("data.manifest", "# the entry is no data\ndata " + entry_ + "\n");
  std::string bad_manifest = dir_.Write("bad.manifest", "entry 401000\n\nfrobnicate 401000\n");
  // The executable with its CLR header directory set, as a .NET assembly
  // has it, and the executable cut after 256 bytes.
  std::string pe;
  ASSERT_TRUE(ReadFile(app, pe));
  uint32_t lfanew;
  std::memcpy(&lfanew, pe.data() + 0x3C, 4);
  std::string clr = pe;
  const uint32_t clr_dir[2] = {0x2000, 0x48};
  std::memcpy(clr.data() + lfanew + 24 + 96 + 8 * 14, clr_dir, sizeof clr_dir);
  const std::string clr_exe = dir_.Write("clr.exe", clr), cut_exe = dir_.Write("cut.exe", pe.substr(0, 256));
  uint32_t image_base;
  std::memcpy(&image_base, pe.data() + lfanew + 24 + 28, 4);
  const std::string device_lists = dir_.Lists("device");
  std::filesystem::remove(device_lists + "/functions.tsv");
  std::filesystem::create_symlink("/dev/null", device_lists + "/functions.tsv");
  struct Case {
    std::vector<std::string> args;
    int status;
    std::string err;  // regex over stderr
  } cases[] = {
      // The usage says that the executable's manifest is required, and how to go without one.
      {{}, 2, "^usage: talvo_lift --exe game\\.exe \\[--symbols dir\\] \\[--out dir\\] \\[--module game\\.dll --symbols dir\\]\\.\\.\\.\n"
              "the executable needs a manifest: lifter\\.manifest in the current folder, another one with --manifest "
              "file, or none with --manifest ''\n$"},
      {{"--out", "x", "--exe"}, 2, "^usage: "},
      {{"--exe", app, "--nope"}, 2, "^unknown argument --nope\n$"},
      {{"--exe", app, "--symbols", empty_, "--manifest", "", "--out", ""}, 2,
       "^--out: the output folder's name is empty\n$"},
      // Without a manifest in the current folder the line says how to go on.
      {{"--exe", app, "--symbols", empty_}, 1,
       "^manifest: cannot open lifter\\.manifest \\(name the manifest with --manifest FILE, or lift without one "
       "with --manifest ''\\)\n$"},
      {{"--exe", app, "--symbols", empty_, "--manifest", bad_manifest}, 1,
       "^manifest: .*bad\\.manifest:3: unknown directive frobnicate\n$"},
      {{"--exe", dir_ / "none.exe", "--symbols", empty_}, 1,
       "^load .*none\\.exe: cannot open .*none\\.exe: No such file or directory\n$"},
      // Only a regular file is read: a folder or a device is refused.
      {{"--exe", dir_.path(), "--symbols", empty_}, 1, "^load /.*: not a regular file\n$"},
      {{"--exe", "/dev/zero", "--symbols", empty_}, 1, "^load /dev/zero: not a regular file\n$"},
      // --symbols before any --module belongs to the executable, wherever --exe stands.
      {{"--symbols", dir_ / "nowhere", "--exe", app, "--manifest", ""}, 1,
       "^load .*k32app\\.exe: cannot open .*nowhere/functions\\.tsv\n$"},
      // Loaded first, then the DLL's missing folder is found.
      {{"--exe", app, "--symbols", empty_, "--manifest", "", "--module", dll}, 2, "^.*k32dll\\.dll: --symbols missing\n$"},
      {{"--exe", app, "--symbols", empty_, "--manifest", "", "--module", dll, "--symbols", empty_,
        "--base", "0x400000"},
       1, "^load .*k32dll\\.dll: image range 00400000-[0-9A-F]{8} is already in use \\(give the module another --base\\)\n$"},
      // A module that cannot be read at all is no matter of its base.
      {{"--exe", app, "--symbols", empty_, "--manifest", "", "--module", "/dev/zero", "--symbols", empty_}, 1,
       "^load /dev/zero: not a regular file\n$"},
      // Lists and manifests are read only from regular files: a pipe or a device may never end.
      {{"--exe", app, "--symbols", empty_, "--manifest", "/dev/null"}, 1,
       "^manifest: cannot open /dev/null: not a regular file \\(name the manifest with --manifest FILE, or lift "
       "without one with --manifest ''\\)\n$"},
      {{"--exe", app, "--symbols", device_lists, "--manifest", ""}, 1,
       "^load .*k32app\\.exe: cannot open .*/functions\\.tsv: not a regular file\n$"},
      {{"--exe", app, "--symbols", empty_, "--manifest", data_manifest}, 1,
       "^manifest: data " + entry_ + " is a function entry\n$"},
      // What lifts but can never run: a DLL as the program, code that is not
      // x86, an executable where Windows never loads it (an executable is
      // always mapped at its image base). A DLL's base still moves.
      {{"--exe", dll, "--symbols", empty_, "--manifest", ""}, 2,
       "^--exe .*k32dll\\.dll: a DLL, not an executable: give the game's \\.exe as --exe and the DLL with --module\n$"},
      {{"--exe", clr_exe, "--symbols", empty_, "--manifest", ""}, 1,
       "^load .*clr\\.exe: a \\.NET assembly \\(it has a CLR header\\): its code is not x86 code and cannot be "
       "lifted\n$"},
      {{"--exe", app, "--symbols", empty_, "--manifest", "", "--base", "500000"}, 2,
       "^--base 00500000: the executable is always loaded at its image base " + test::Hex(image_base) +
           ": leave --base out for --exe\n$"},
      {{"--exe", app, "--symbols", empty_, "--manifest", "", "--base", test::Hex(image_base), "--module", dll,
        "--symbols", empty_, "--base", "30000000", "--out", dir_ / "moved"},
       0, "^$"},
      // A download that stopped: said as such, not as a missing section.
      {{"--exe", cut_exe, "--symbols", empty_, "--manifest", ""}, 1,
       "^load .*cut\\.exe: the file is cut short: 256 bytes, where its headers take [0-9]+\n$"},
  };
  for (const Case& c : cases) {
    std::string joined;
    for (const std::string& a : c.args) joined += " '" + a + "'";
    test::RunResult r = RunLift(c.args, dir_.path());
    EXPECT_EQ(r.status, c.status) << joined << "\n" << r.err;
    EXPECT_TRUE(std::regex_search(r.err, std::regex(c.err))) << joined << "\nstderr: " << r.err;
  }
}

// Of several form-test paths the integer one is written, the others not,
// and no discovery line is printed.
TEST_F(LifterRunTest, IntegerFormTestComesFirst) {
  test::RunResult r = RunLift(
      {"--exe", TALVO_K32APP, "--symbols", empty_, "--manifest", "", "--x87-test", "a", "--int-test", "b"},
      dir_.path());
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(std::regex_match(r.out, std::regex("integer forms: [1-9][0-9]* -> b\n"))) << r.out;
  EXPECT_TRUE(std::filesystem::exists(dir_ / "b"));
  EXPECT_FALSE(std::filesystem::exists(dir_ / "a"));
}

TEST_F(LifterRunTest, DiscoveryLinesAndOnlyWithTrailingComma) {
  const std::string app = TALVO_K32APP;
  test::RunResult all = RunLift({"--exe", app, "--symbols", empty_, "--manifest", ""}, dir_.path());
  EXPECT_TRUE(std::regex_search(
      all.out, std::regex("^functions: [0-9]+ \\(1 from Ghidra/exports, [0-9]+ discovered: [0-9]+ via code "
                          "pointers, [0-9]+ via data pointers; [0-9]+ weak\\)\n"
                          "jump tables: 0 from Ghidra, [0-9]+ recovered\n"
                          "jump tables completed \\(cases Ghidra missed\\): [0-9]+\n"
                          "instructions: [1-9][0-9]*, unimplemented sites: [0-9]+, files: [1-9][0-9]*\n$")))
      << all.out;
  EXPECT_EQ(all.status, 0) << all.err;
  EXPECT_TRUE(std::filesystem::exists(dir_ / "generated/table.cpp"));

  test::RunResult only = RunLift({"--exe", app, "--symbols", empty_, "--manifest", "", "--only", entry_}, dir_.path());
  test::RunResult comma =
      RunLift({"--exe", app, "--symbols", empty_, "--manifest", "", "--only", entry_ + ","}, dir_.path());
  EXPECT_EQ(only.out, comma.out);
  EXPECT_TRUE(std::regex_search(only.out, std::regex("^functions: [0-9]+ \\(1 from Ghidra/exports, [0-9]+ "
                                                     "discovered: 0 via code pointers, 0 via data pointers; 0 weak\\)")))
      << only.out;
}

TEST_F(LifterRunTest, DumpListsEveryInstructionWithOperandsAndCategory) {
  test::RunResult r =
      RunLift({"--exe", TALVO_K32APP, "--symbols", empty_, "--manifest", "", "--dump", entry_}, dir_.path());
  ASSERT_EQ(r.status, 0) << r.err;
  // First line: the entry, its text padded to 40 columns, operands, category.
  EXPECT_TRUE(std::regex_search(r.out, std::regex("^" + entry_ + "  .{40}( \\[[0-9]+:[a-z0-9?]+(\\(h\\))? sz[0-9]+\\])*  cat=[A-Z0-9_]+\n")))
      << r.out.substr(0, 300);
  // A direct call shows its hidden operands.
  EXPECT_TRUE(std::regex_search(r.out, std::regex("  call 0x[0-9A-F]+ +\\[0:imm sz32\\] \\[1:eip\\(h\\) sz32\\] \\[2:esp\\(h\\) sz32\\] \\[3:mem\\(h\\) sz32\\]  cat=CALL\n")))
      << r.out;
  // Then the function's C++ text, shortened as in a generated file.
  EXPECT_NE(r.out.find("\nvoid f_" + entry_ + "(::talvo::Ctx& c) {\n  LIFT_ENTER\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("::talvo::lift::"), std::string::npos);
  EXPECT_FALSE(std::filesystem::exists(dir_ / "generated"));
  // A dump address of 0 is the lift mode.
  test::RunResult zero =
      RunLift({"--exe", TALVO_K32APP, "--symbols", empty_, "--manifest", "", "--dump", "0"}, dir_.path());
  EXPECT_TRUE(zero.out.rfind("functions: ", 0) == 0) << zero.out;
}

}  // namespace
}  // namespace lifter
