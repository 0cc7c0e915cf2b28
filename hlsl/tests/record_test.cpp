// The compiled-program record, semantics and the serialised record, with an
// independent Python reader and writer as the oracle for the byte form.
#include <gtest/gtest.h>

#include <set>

#include "hlsl/program.h"
#include "hlsl/tests/test_support.h"

namespace talvo::hlsl {
namespace {

using tests::Describe;

// Checks the program record in memory and as bytes, together with the parsing of semantics and
// their varying locations. RichProgram supplies a record full of awkward values, Words builds byte
// streams by hand, and records are compared through the text that Describe gives. Serialize and
// Deserialize are tested against each other, against damaged or shortened input, and against a
// Python script that reads files written here and writes one to be read back.
Program RichProgram() {
  Program p;
  p.stage = Stage::Pixel;
  p.major = 3;
  p.minor = 0;
  static const char kText[] = "// text\0with zero\n\xff\x01";
  // The length is passed explicitly because the text holds a zero byte, at which a plain
  // conversion from char* would stop. The - 1 drops the literal's own terminator, leaving 20
  // bytes.
  p.glsl = std::string(kText, sizeof kText - 1);
  Constant a;
  a.name = "g_worldViewProj";
  a.register_index = 4;
  a.register_count = 4;
  a.param_class = 2;
  a.rows = 4;
  a.columns = 4;
  a.bytes = 64;
  Constant b;
  // Three bytes with a zero in the middle, so a name handled as a C string would come back as "s".
  b.name = std::string("s\0x", 3);
  b.register_set = 3;
  b.type = 14;
  b.param_class = 4;
  b.elements = 0xFFFFFFFF;
  p.constants = {a, b, Constant{}};
  p.inputs = {{0, 0}, {5, 7}};
  p.varyings = {{10, 1}, {257, 0}};
  // Sets bits 0, 3 and 31, so losing the top bit or a sign conversion on the way would show.
  p.render_targets = 0x80000009;
  p.writes_depth = true;
  p.writes_point_size = false;
  p.samplers = {{0, 12}, {9, 14}, {15, 13}};
  p.float_registers = 256;
  return p;
}

// Writes each word lowest byte first whatever the host's order is, so kMagicWord becomes 5A 48 4C
// 53, the letters ZHLS.
std::vector<uint8_t> Words(std::initializer_list<uint32_t> words) {
  std::vector<uint8_t> out;
  for (uint32_t w : words)
    for (int i = 0; i < 4; ++i) out.push_back(static_cast<uint8_t>(w >> (8 * i)));
  return out;
}

constexpr uint32_t kMagicWord = 0x534C485A;  // "ZHLS"

TEST(ProgramRecord, DefaultsAndResetByMove) {
  Program p;
  EXPECT_EQ(p.stage, Stage::Vertex);
  EXPECT_EQ(p.major, 0);
  EXPECT_EQ(p.minor, 0);
  EXPECT_EQ(p.render_targets, 0u);
  EXPECT_EQ(p.float_registers, 0u);
  EXPECT_FALSE(p.writes_depth || p.writes_point_size);
  EXPECT_TRUE(p.glsl.empty() && p.constants.empty() && p.inputs.empty() && p.varyings.empty() && p.samplers.empty());

  Constant c;
  EXPECT_EQ(c.register_set, 2u);
  EXPECT_EQ(c.type, 3u);
  EXPECT_EQ(c.rows, 1u);
  EXPECT_EQ(c.columns, 1u);
  EXPECT_EQ(c.elements, 1u);
  EXPECT_EQ(c.register_index + c.register_count + c.param_class + c.struct_members + c.bytes, 0u);
  EXPECT_EQ(Semantic{}, (Semantic{0, 0}));
  Target t;
  EXPECT_EQ(t.stage, Stage::Vertex);
  EXPECT_EQ(t.major, 3);
  EXPECT_EQ(t.minor, 0);

  // Producers reset the caller's record by moving a default one into it.
  Program filled = RichProgram();
  filled = Program();
  // RichProgram fills every list, so an entry or flag that survived the move would show up in the
  // text.
  EXPECT_EQ(Describe(filled), Describe(Program()));
  Program moved_from = RichProgram();
  Program target;
  target = std::move(moved_from);
  EXPECT_EQ(Describe(target), Describe(RichProgram()));
}

// Names are matched in upper case only, and the SV_ names share usages with older ones: SV_TARGET1
// gives the same pair as COLOR1. Leading zeros in the index are accepted. The index may go up to
// 4294967295, and one more is refused instead of wrapping to 0.
TEST(Semantics, ParseTable) {
  struct Case {
    const char* name;
    bool ok;
    uint32_t usage, index;
  } cases[] = {
      {"TEXCOORD", true, 5, 0},       {"TEXCOORD12", true, 5, 12},    {"COLOR007", true, 10, 7},
      {"COLOR01", true, 10, 1},       {"SV_TARGET", true, 10, 0},     {"SV_TARGET1", true, 10, 1},
      {"SV_DEPTH", true, 12, 0},      {"SV_POSITION", true, 0, 0},    {"POSITIONT", true, 9, 0},
      {"POSITIONT1", true, 9, 1},     {"POSITION2", true, 0, 2},      {"VPOS", true, 256, 0},
      {"VFACE", true, 257, 0},        {"BLENDINDICES3", true, 2, 3},  {"TESSFACTOR", true, 8, 0},
      {"SAMPLE", true, 13, 0},        {"FOG", true, 11, 0},           {"PSIZE0", true, 4, 0},
      {"TEXCOORD4294967295", true, 5, 4294967295u},
      {"SV_Target", false, 0, 0},     {"texcoord", false, 0, 0},      {"123", false, 0, 0},
      {"", false, 0, 0},              {"TEXCOORDX", false, 0, 0},     {"TEX2COORD", false, 0, 0},
      {"POSITIONT ", false, 0, 0},    {"TEXCOORD4294967296", false, 0, 0},
      {"COLOR99999999999999999999999", false, 0, 0},
  };
  for (const Case& c : cases) {
    // No row expects 77 or 88, so finding them afterwards proves that a refused name wrote
    // nothing.
    Semantic s{77, 88};
    EXPECT_EQ(ParseSemantic(c.name, &s), c.ok) << c.name;
    if (c.ok) {
      EXPECT_EQ(s, (Semantic{c.usage, c.index})) << c.name;
    } else {
      EXPECT_EQ(s, (Semantic{77, 88})) << c.name << " must leave the record alone";
    }
  }
}

// A result of -1 means the semantic has no location. Usage 5 takes 0 to 15 and the other usages
// follow in small blocks. Usage 0 is the odd one: index 0 has no location, while 1 to 3 take 25 to
// 27.
TEST(Semantics, VaryingLocations) {
  struct Case {
    uint32_t usage, index;
    int location;
  } cases[] = {
      {5, 0, 0},   {5, 15, 15},  {5, 16, -1}, {10, 0, 16}, {10, 1, 17}, {10, 2, -1}, {11, 0, 18},
      {11, 1, -1}, {3, 0, 19},   {3, 1, 20},  {3, 2, -1},  {6, 0, 21},  {6, 1, -1},  {7, 0, 22},
      {1, 0, 23},  {2, 0, 24},   {2, 1, -1},  {0, 0, -1},  {0, 1, 25},  {0, 3, 27},  {0, 4, -1},
      {4, 0, 28},  {4, 1, -1},   {12, 0, 29}, {12, 1, -1}, {9, 0, -1},  {8, 0, -1},  {13, 0, -1},
      {256, 0, -1}, {257, 0, -1}, {14, 0, -1}, {5, 0xFFFFFFFF, -1},
  };
  for (const Case& c : cases)
    EXPECT_EQ(VaryingLocation({c.usage, c.index}), c.location) << c.usage << " " << c.index;

  // Two stages meet only if no two semantics share a location.
  std::set<int> seen;
  int count = 0;
  for (uint32_t usage = 0; usage < 300; ++usage) {
    for (uint32_t index = 0; index < 20; ++index) {
      int loc = VaryingLocation({usage, index});
      if (loc < 0) continue;
      EXPECT_LT(loc, 30);
      EXPECT_TRUE(seen.insert(loc).second) << "location " << loc << " given twice";
      ++count;
    }
  }
  // 30 different locations, all from 0 to 29, mean that each number is used exactly once. Adding a
  // semantic means raising this count and the limit in the loop together.
  EXPECT_EQ(count, 30);
}

TEST(SerialisedRecord, DefaultRecordIs52Bytes) {
  std::vector<uint8_t> bytes = Serialize(Program());
  // Thirteen words of four bytes make the 52: the magic, the version 1, and eleven zeros for an
  // empty record.
  std::vector<uint8_t> expected = Words({kMagicWord, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(bytes, expected);
  EXPECT_EQ(std::string(bytes.begin(), bytes.begin() + 4), "ZHLS");

  // Starts from a filled record, so the read must replace every old field, lists included, and not
  // add to them.
  Program p = RichProgram();
  ASSERT_TRUE(Deserialize(bytes.data(), bytes.size(), &p));
  EXPECT_EQ(Describe(p), Describe(Program()));
  // One byte too many is refused: the reader must end exactly at the end of the data.
  bytes.push_back(0);
  EXPECT_FALSE(Deserialize(bytes.data(), bytes.size(), &p));
}

TEST(SerialisedRecord, RoundTripAndTruncation) {
  const Program original = RichProgram();
  std::vector<uint8_t> bytes = Serialize(original);
  // The GLSL text starts right after the fixed head.
  EXPECT_EQ(bytes[20], original.glsl.size());
  EXPECT_EQ(bytes[24], '/');

  Program back;
  ASSERT_TRUE(Deserialize(bytes.data(), bytes.size(), &back));
  EXPECT_EQ(Describe(back), Describe(original));
  EXPECT_EQ(back.glsl, original.glsl);

  // Covers every proper prefix, the empty one included, so a cut inside any field or between two
  // fields must be refused.
  for (size_t n = 0; n < bytes.size(); ++n) {
    Program p;
    // A private copy per prefix, so any read past it shows up under ASan.
    std::vector<uint8_t> prefix(bytes.begin(), bytes.begin() + static_cast<long>(n));
    EXPECT_FALSE(Deserialize(prefix.data(), prefix.size(), &p)) << "prefix of " << n << " bytes";
  }
  bytes.push_back(0x5A);
  EXPECT_FALSE(Deserialize(bytes.data(), bytes.size(), &back));
}

// Covers input shorter than the magic and version, versions 2 and 0, and a magic whose lowest byte
// is one too high. The head must be checked before anything is stored, whereas a failure further
// on may leave the record partly filled.
TEST(SerialisedRecord, BadHeadLeavesRecordUntouched) {
  const std::vector<std::vector<uint8_t>> heads = {
      {},
      {'Z', 'H', 'L'},
      {'Z', 'H', 'L', 'S', 1, 0, 0},
      Words({kMagicWord, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
      Words({kMagicWord, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
      Words({0x534C485B, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
  };
  for (const auto& bytes : heads) {
    Program p = RichProgram();
    EXPECT_FALSE(Deserialize(bytes.data(), bytes.size(), &p));
    EXPECT_EQ(Describe(p), Describe(RichProgram()));
  }
}

// Only the low byte of the stage word counts, so 0x107 gives 7 and 0xFFFFFF01 gives 1, and a
// number such as 7 is kept as it is. In the flags, bit 0 is depth and bit 1 is point size; the
// other bits are ignored, so 0xFFFFFFFC sets neither.
TEST(SerialisedRecord, FieldEncodings) {
  struct Case {
    uint32_t stage_word, flags;
    uint8_t stage;
    bool depth, point_size;
  } cases[] = {
      {0, 3, 0, true, true},          {1, 0xFFFFFFFC, 1, false, false}, {0x107, 1, 7, true, false},
      {0xFFFFFF01, 2, 1, false, true},
  };
  for (const Case& c : cases) {
    Program p;
    auto bytes = Words({kMagicWord, 1, c.stage_word, 0, 0, 0, 0, 0, 0, 0, c.flags, 0, 0});
    ASSERT_TRUE(Deserialize(bytes.data(), bytes.size(), &p));
    EXPECT_EQ(static_cast<uint8_t>(p.stage), c.stage);
    EXPECT_EQ(p.writes_depth, c.depth);
    EXPECT_EQ(p.writes_point_size, c.point_size);
  }
}

TEST(SerialisedRecord, HugeCountsAreNotTrusted) {
  // A count far beyond the data: the reader stops at the first failed entry.
  Program p;
  auto constants = Words({kMagicWord, 1, 0, 0, 0, 0, 0xFFFFFFFF});
  EXPECT_FALSE(Deserialize(constants.data(), constants.size(), &p));
  // The data ends right after the count, so the first entry already fails. One entry is allowed
  // for because it may be added before its fields are read.
  EXPECT_LE(p.constants.size(), 1u);

  auto inputs = Words({kMagicWord, 1, 0, 0, 0, 0, 0, 0xFFFFFFFF, 5, 3});
  EXPECT_FALSE(Deserialize(inputs.data(), inputs.size(), &p));
  // One complete entry, {5, 3}, follows the count. It stays in the list after the failure, with at
  // most one unfinished entry behind it.
  EXPECT_LE(p.inputs.size(), 2u);
  ASSERT_FALSE(p.inputs.empty());
  EXPECT_EQ(p.inputs[0], (Semantic{5, 3}));

  // A text length beyond the end.
  auto text = Words({kMagicWord, 1, 0, 0, 0, 0xFFFFFFF0});
  // The text would start at byte 24, and 24 + 0xFFFFFFF0 wraps to 8 in 32 bits, so a bounds check
  // built on such a sum would wrongly pass.
  EXPECT_FALSE(Deserialize(text.data(), text.size(), &p));
}

class PythonOracle : public ::testing::Test {
 protected:
  std::string Dump(const std::string& path) {
    std::string out;
    // TALVO_PYTHON and ZHLS_ORACLE are macros that the build must define as strings, the
    // interpreter and the script.
    int rc = tests::Run(std::string(TALVO_PYTHON) + " " + ZHLS_ORACLE + " dump " + path, &out);
    // An ASSERT_ macro cannot be used in a function that returns a value, so a failed run is
    // recorded and the output is still returned.
    EXPECT_EQ(rc, 0) << out;
    return out;
  }
};

TEST_F(PythonOracle, ReadsWhatWeWrite) {
  for (const Program& p : {Program(), RichProgram()}) {
    std::string path = tests::TempDir() + "/ours.zhls";
    tests::WriteFile(path, Serialize(p));
    // The script's dump must match Describe character for character, so a change to the format on
    // one side needs the same change on the other.
    EXPECT_EQ(Dump(path), Describe(p));
  }
}

TEST_F(PythonOracle, WeReadWhatItWrites) {
  std::string path = tests::TempDir() + "/theirs.zhls";
  std::string out;
  ASSERT_EQ(tests::Run(std::string(TALVO_PYTHON) + " " + ZHLS_ORACLE + " sample " + path, &out), 0) << out;
  std::vector<uint8_t> bytes = tests::ReadFile(path);
  Program p;
  ASSERT_TRUE(Deserialize(bytes.data(), bytes.size(), &p));
  EXPECT_EQ(Describe(p), Dump(path));
  // Whatever sampler type numbers a record carries are kept.
  ASSERT_EQ(p.samplers.size(), 3u);
  // 99 is not a sampler type used elsewhere in these tests; the reader must pass it through and
  // not refuse or replace it.
  EXPECT_EQ(p.samplers[2].type, 99u);
  // And writing it again gives the same bytes.
  EXPECT_EQ(Serialize(p), bytes);
}

}  // namespace
}  // namespace talvo::hlsl
