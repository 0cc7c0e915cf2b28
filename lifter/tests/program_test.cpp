/*
 * Loads a small Windows executable into a Program, together with tab-separated lists and manifests
 * written to a temporary folder, and compares the resulting sets and maps of addresses with
 * expected ones. The fixture first learns the image's text span, entry and base, so that most rows
 * can be written relative to them. A test then builds its list files, loads them, and may apply a
 * manifest on top of the same Program, since manifest entries add to or replace what the lists
 * gave. Failures come back as a message in a string, whose exact wording is checked for malformed
 * input.
 */
#include "lifter/program.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>

#include "lifter/tests/test_util.h"

namespace lifter {
namespace {

using test::Hex;
using test::TempDir;

class LifterProgramTest : public ::testing::Test {
 protected:
  // A fatal failure here keeps the test body from running, so no test works with the zero defaults
  // of the address fields.
  void SetUp() override {
    // The executable's span, to place list rows inside and outside of it.
    auto p = std::make_unique<Program>();
    std::string err;
    ASSERT_TRUE(p->Load(TALVO_K32APP, dir_.Lists("probe"), 0, err)) << err;
    tb_ = p->modules[0].text_begin;
    te_ = p->modules[0].text_end;
    entry_ = p->modules[0].image.entry;
    base_ = p->modules[0].image.base;
  }
  // Failure is only recorded, and the Program is returned either way, so a test goes on with
  // whatever was loaded. Base 0 leaves the image at base_, where list addresses apply unchanged.
  std::unique_ptr<Program> Load(const std::string& symbols, uint32_t base = 0) {
    auto p = std::make_unique<Program>();
    std::string err;
    EXPECT_TRUE(p->Load(TALVO_K32APP, symbols, base, err)) << err;
    return p;
  }
  TempDir dir_;
  uint32_t tb_ = 0, te_ = 0, entry_ = 0, base_ = 0;
};

TEST_F(LifterProgramTest, ListRowRules) {
  const std::string a = Hex(tb_), b = Hex(tb_ + 0x10), c = Hex(tb_ + 0x20), d = Hex(tb_ + 0x30),
                    e = Hex(tb_ + 0x40), out = Hex(te_ + 0x100), far = Hex(0x10);
  // The sixth field marks a function noreturn. Both the first row and the data_thing row set it,
  // but the latter lies past te_, so only tb_ may end up in noreturn.
  std::string functions =
      a + "\t16\t.text\tglobal\t\t1\t0\talpha\n" +          // noreturn, named
      "0x" + b + "\t16\t.text\tglobal\t\t0\t0\tFUN_" + b + "\n" +  // FUN_ names never taken
      c + "\t16\t.text\tglobal\t\t0\t0\n" +                  // 7 fields: no name
      d + "\n" +                                             // just the address
      e + "\t16\t.text\tglobal\t\t0\t0\t\n" +                // empty name
      out + "\t16\t.data\tglobal\t\t1\t0\tdata_thing\n" +   // outside the span: ignored
      "\n";
  // These rows meet addresses the functions list already holds, so they test which source wins. An
  // empty export name records nothing, whereas an empty eighth field in the functions list records
  // an empty name.
  std::string exports =
      a + "\tfunc\t1\tAlphaExport\n" +  // replaces the list's name
      c + "\tfunc\t2\t\n" +             // no name: keeps none
      far + "\tfunc\t3\tFar\n" +        // outside the span
      b + "\tdata\t4\tSomeData\n" +     // not a function
      b + "\tfunc\t5\n";                // fewer than 4 fields
  // Two rows for one table merge in order without duplicates: b,c followed by c,d,out gives
  // b,c,d,out. Unlike function rows, keys and targets outside the text span are kept.
  std::string jumptables = a + "\t" + b + "," + c + "\n" +
                           a + "\t" + c + "," + d + "," + out + "\n" +  // appended once each
                           b + "\t\n" +                                 // no targets
                           out + "\t" + far + "\n";                     // need not be in the span
  auto p = Load(dir_.Lists("s", functions, exports, jumptables));
  // The entry point is expected although no row lists it: loading adds it by itself.
  EXPECT_EQ(p->functions, (std::set<u32>{tb_, tb_ + 0x10, tb_ + 0x20, tb_ + 0x30, tb_ + 0x40, entry_}));
  EXPECT_EQ(p->noreturn, (std::set<u32>{tb_}));
  // The rows at tb_+0x10, tb_+0x20 and tb_+0x30 are functions without any key here, which differs
  // from tb_+0x40, whose key maps to an empty string.
  std::map<u32, std::string> names{{tb_, "AlphaExport"}, {tb_ + 0x40, ""}, {entry_, "WinMainCRTStartup"}};
  EXPECT_EQ(p->names, names);
  std::map<u32, std::vector<u32>> tables{{tb_, {tb_ + 0x10, tb_ + 0x20, tb_ + 0x30, te_ + 0x100}}, {te_ + 0x100, {0x10}}};
  EXPECT_EQ(p->jumptables, tables);
  // k32app ends with ExitProcess: its import slot is known.
  ASSERT_EQ(p->exit_slots.size(), 1u);
  // The single recorded slot has to be the import address table slot of ExitProcess itself, not
  // just any import's.
  bool found = false;
  for (const talvo::PeImport& imp : p->modules[0].image.imports)
    found = found || (imp.name == "ExitProcess" && p->exit_slots.count(imp.iat));
  EXPECT_TRUE(found);

  // A name from the lists wins over the start-up name.
  auto named = Load(dir_.Lists("n", Hex(entry_) + "\t1\t.text\tglobal\t\t0\t0\tmy_start\n"));
  EXPECT_EQ(named->names.at(entry_), "my_start");
}

TEST_F(LifterProgramTest, ManifestDirectives) {
  auto p = Load(dir_.Lists("s"));
  // A name starts at the first non-blank after the address and runs to the end of the line or to a
  // #. Inner and trailing blanks stay, hence "Some Name  " and "later   name " below.
  std::string path = dir_.Write("m", "# comment line\n"
                                     "entry 500000 Some Name  \n"
                                     "entry 0x500010\n"
                                     "name 500010\n"
                                     "name 500020 \tlater   name # and a comment\n"
                                     "   \n"
                                     "data 600000\n"
                                     "resume 500100 ignored argument\n"
                                     "setjmp 500200 _setjmp3\n"
                                     "probe 500300\n"
                                     "probe 500310 a label\n"
                                     "replace 500400 ReplacedFn\n"
                                     "replace 500410\n");
  std::string err;
  ASSERT_TRUE(p->LoadManifest(path, err)) << err;
  // Entry, setjmp, probe and replace each make their address a function. A name directive does
  // not, as 0x500020 shows.
  for (u32 a : {0x500000u, 0x500010u, 0x500200u, 0x500300u, 0x500310u, 0x500400u, 0x500410u})
    EXPECT_TRUE(p->functions.count(a)) << Hex(a);
  EXPECT_FALSE(p->functions.count(0x500020));
  std::map<u32, std::string> names{{entry_, "WinMainCRTStartup"}, {0x500000, "Some Name  "}, {0x500010, ""},
                                   {0x500020, "later   name "}, {0x500200, "_setjmp3"}, {0x500400, "ReplacedFn"}};
  EXPECT_EQ(p->names, names);
  EXPECT_EQ(p->data, (std::set<u32>{0x600000}));
  EXPECT_EQ(p->resume, (std::set<u32>{0x500100}));
  EXPECT_EQ(p->setjmp, (std::set<u32>{0x500200}));
  EXPECT_EQ(p->replace, (std::set<u32>{0x500400, 0x500410}));
  // A probe without a label gets the label "probe", and labels stay out of the names map.
  std::map<u32, std::string> probes{{0x500300, "probe"}, {0x500310, "a label"}};
  EXPECT_EQ(p->probes, probes);
}

TEST_F(LifterProgramTest, MalformedListsAndManifestsNameFileAndLine) {
  struct Case {
    const char* file;  // which file gets the body
    std::string body;  // after the header line (the manifest has none)
    std::string error; // after the file's path
  } cases[] = {
      {"functions.tsv", Hex(tb_) + "\n\nzz401000\t1\n", ":4: bad hex number \"zz401000\""},
      {"functions.tsv", "\t16\t.text\n", ":2: bad hex number \"\""},
      {"exports.tsv", "4O1000\tfunc\t1\tx\n", ":2: bad hex number \"4O1000\""},
      {"jumptables.tsv", Hex(tb_) + "\t" + Hex(tb_) + ",,1\n", ":2: bad hex number \"\""},
      {"jumptables.tsv", Hex(tb_) + "\t" + Hex(tb_) + ",0x\n", ":2: bad hex number \"0x\""},
      {"jumptables.tsv", "100000000\t401000\n", ":2: bad hex number \"100000000\""},
      {"m", "# header\n\nentry\n", ":3: missing address"},
      {"m", "entry 401000\n  # nothing\nEntry 401000\n", ":3: unknown directive Entry"},
      {"m", "data 40x000\n", ":1: bad hex number \"40x000\""},
  };
  int n = 0;
  for (const Case& c : cases) {
    // A folder per case keeps one case's broken file from being read by the next.
    std::string folder = "case" + std::to_string(n++);
    std::string lists = dir_.Lists(folder);
    // For a list case this overwrites one of the well-formed files that Lists has just put in the
    // folder.
    std::string path = std::string(c.file) == "m" ? dir_.Write(folder + "/m", c.body)
                                                  : dir_.Write(folder + "/" + c.file, "header\n" + c.body);
    auto p = std::make_unique<Program>();
    std::string err;
    // A bad list stops at Load, so the manifest, which such a case never writes, is not opened. A
    // manifest case needs Load to succeed first.
    bool ok = p->Load(TALVO_K32APP, lists, 0, err) && p->LoadManifest(dir_ / (folder + "/m"), err);
    EXPECT_FALSE(ok) << c.body;
    EXPECT_EQ(err, path + c.error);
  }
  // Lists and manifests that cannot be opened.
  auto p = std::make_unique<Program>();
  std::string err;
  // With the whole folder absent, the message names functions.tsv.
  EXPECT_FALSE(p->Load(TALVO_K32APP, dir_ / "none", 0, err));
  EXPECT_EQ(err, "cannot open " + (dir_ / "none") + "/functions.tsv");
  EXPECT_FALSE(p->LoadManifest(dir_ / "none.manifest", err));
  EXPECT_EQ(err, "cannot open " + (dir_ / "none.manifest"));
}

TEST_F(LifterProgramTest, CrlfFilesReadLikeLfFiles) {
  const std::string a = Hex(tb_), b = Hex(tb_ + 8);
  std::string functions = a + "\t8\t.text\tglobal\t\t0\t0\tnamed_fn\n";
  std::string exports = b + "\tfunc\t1\tExported\n";
  std::string tables = a + "\t" + a + "," + b + "\n";
  std::string manifest = "probe " + a + " label\nname " + b + "\n";
  // Turns each line feed into a carriage return and line feed. A reader that splits only at the
  // line feed would leave the carriage return on the last field, such as a name, a label or a jump
  // target.
  auto crlf = [](std::string s) {
    std::string out;
    for (char ch : s) out += ch == '\n' ? std::string("\r\n") : std::string(1, ch);
    return out;
  };
  auto lf = Load(dir_.Lists("lf", functions, exports, tables));
  auto cr = Load(dir_.Lists("cr", crlf(functions), crlf(exports), crlf(tables)));
  std::string err;
  ASSERT_TRUE(lf->LoadManifest(dir_.Write("lf.m", manifest), err)) << err;
  ASSERT_TRUE(cr->LoadManifest(dir_.Write("cr.m", crlf(manifest)), err)) << err;
  EXPECT_EQ(cr->functions, lf->functions);
  EXPECT_EQ(cr->names, lf->names);
  EXPECT_EQ(cr->jumptables, lf->jumptables);
  EXPECT_EQ(cr->probes, lf->probes);
  // Comparing the two programs would miss a mistake common to both, so two values are pinned. The
  // manifest's bare name line replaces "Exported" with an empty name, and a stray carriage return
  // would show up here as the name.
  EXPECT_EQ(cr->names.at(tb_ + 8), "");
  EXPECT_EQ(cr->probes.at(tb_), "label");
}

// Files keep the addresses of the image at base_, and loading adds the distance to the actual
// base. The data address 0x12345, for example, becomes 0x22345 when the module moves by 0x10000.
TEST_F(LifterProgramTest, AModuleAtAnotherBaseMovesEveryListAndManifestAddress) {
  const std::string functions = Hex(tb_) + "\t8\t.text\tglobal\t\t1\t0\tf\n";
  const std::string tables = Hex(tb_ + 4) + "\t" + Hex(tb_ + 8) + "\n";
  const std::string exports = Hex(tb_ + 12) + "\tfunc\t1\tE\n";
  const std::string manifest = "entry " + Hex(tb_ + 16) + "\ndata " + Hex(0x12345) + "\n";
  std::string lists = dir_.Lists("s", functions, exports, tables);
  auto at = [&](uint32_t base) {
    auto p = Load(lists, base);
    std::string err;
    EXPECT_TRUE(p->LoadManifest(dir_.Write("m", manifest), err)) << err;
    return p;
  };
  auto p0 = at(0);
  auto p1 = at(base_ + 0x10000);
  ASSERT_EQ(p1->modules[0].image.base, base_ + 0x10000);
  // The shift must equal the distance between the two bases passed to at, here 0x10000.
  auto moved = [](const std::set<u32>& s) {
    std::set<u32> out;
    for (u32 a : s) out.insert(a + 0x10000);
    return out;
  };
  EXPECT_EQ(p1->functions, moved(p0->functions));
  EXPECT_EQ(p1->noreturn, moved(p0->noreturn));
  EXPECT_EQ(p1->data, moved(p0->data));
  EXPECT_EQ(p1->modules[0].text_begin, tb_ + 0x10000);
  ASSERT_EQ(p1->jumptables.size(), 1u);
  // Both sides of a table move: the key tb_+4 becomes tb_+0x10004 and its target tb_+8 becomes
  // tb_+0x10008.
  EXPECT_EQ(p1->jumptables.begin()->first, tb_ + 0x10004);
  EXPECT_EQ(p1->jumptables.begin()->second, std::vector<u32>{tb_ + 0x10008});
}

TEST_F(LifterProgramTest, SecondModuleFailuresAndNameCollisions) {
  std::string lists = dir_.Lists("s");
  std::string err;
  // Overlap: the loader's message plus the hint.
  EXPECT_FALSE(Load(lists)->Load(TALVO_K32DLL, lists, base_, err));
  EXPECT_TRUE(err.find("is already in use (give the module another --base)") != std::string::npos) << err;
  auto p = Load(lists);
  // Generated files are named by the lower-case module name.
  ASSERT_TRUE(p->Load(TALVO_K32DLL, lists, 0x20000000, err)) << err;
  std::string upper = dir_ / "K32Dll.DLL";
  std::filesystem::copy_file(TALVO_K32DLL, upper);
  // The base is free, so only the name can cause the failure: K32Dll and k32dll differ in case
  // alone.
  EXPECT_FALSE(p->Load(upper, lists, 0x30000000, err));
  EXPECT_EQ(err, "module name \"K32Dll\" collides with module \"k32dll\" (generated file names ignore case; "
                 "rename one of the files)");
  // A DLL named like the executable does not collide: the executable's files have no name.
  std::string same = dir_ / "k32app.dll";
  std::filesystem::copy_file(TALVO_K32DLL, same);
  // Reuses 0x30000000, so the load refused above must not have left that range occupied.
  EXPECT_TRUE(p->Load(same, lists, 0x30000000, err)) << err;
  EXPECT_EQ(p->modules.back().name, "k32app");
}

}  // namespace
}  // namespace lifter
