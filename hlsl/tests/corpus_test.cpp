// Whole-pipeline corpus: every shader in corpus/ compiles, and the GLSL behind
// the device's prelude compiles with glslangValidator and passes spirv-val.
// glslang's own HLSL front end (Direct3D 9 mode) is the independent judge of
// which sources are valid: it must accept the corpus (except where a file says
// why not) and reject corpus_bad/, which we must reject with the stated message.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include "gfx/glsl_prelude.h"
#include "hlsl/compile.h"

namespace talvo::hlsl {
namespace {

namespace fs = std::filesystem;

// text is the whole file, header comments included. A non-empty glslang_note excuses a corpus file
// from glslang's verdict; expect is compared only for corpus_bad files.
struct Source {
  std::string path, text, entry, profile, glslang_note, expect;
};

// Reads the settings from the "//" lines at the top of the file. A line "// main ps_2_0" sets
// entry to main and profile to ps_2_0; the first line that does not start with "//" ends the
// header.
Source Load(const fs::path& p) {
  Source s;
  s.path = p.string();
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  s.text = ss.str();
  std::istringstream lines(s.text);
  std::string line;
  while (std::getline(lines, line) && line.rfind("//", 0) == 0) {
    std::istringstream w(line.substr(2));
    std::string word;
    w >> word;
    if (word == "glslang:") {
      // Only emptiness matters later, so the leading blank is kept. A bare "glslang:" leaves the
      // note empty and excuses nothing.
      std::getline(w, s.glslang_note);
    } else if (word == "expect:") {
      std::getline(w, s.expect);
      // The message is compared whole with the compiler's text, so the blank after the colon must
      // go. If there are only blanks, npos makes erase clear the string.
      s.expect.erase(0, s.expect.find_first_not_of(' '));
    } else if (s.entry.empty()) {
      // The first other line with a word on it wins; later ones are plain comments and are
      // ignored.
      s.entry = word;
      w >> s.profile;
    }
  }
  return s;
}

std::vector<Source> Dir(const char* name) {
  std::vector<Source> v;
  for (const auto& e : fs::directory_iterator(fs::path(TALVO_HLSL_TESTS) / name))
    if (e.path().extension() == ".hlsl") v.push_back(Load(e.path()));
  // directory_iterator promises no order; sorting keeps the list of tests stable between runs.
  std::sort(v.begin(), v.end(), [](const Source& a, const Source& b) { return a.path < b.path; });
  return v;
}

// Returns the command's exit code, or -1 if it did not exit normally. The tool's output is
// dropped.
int Shell(const std::string& cmd) {
  int rc = std::system((cmd + " > /dev/null 2>&1").c_str());
  return WIFEXITED(rc) ? WEXITSTATUS(rc) : -1;
}

// One temporary directory per test, removed by the destructor even when an ASSERT leaves the test
// early.
class Scratch {
 public:
  Scratch() {
    // mkdtemp writes the chosen name over the X characters, so this must be a writable array.
    char tmpl[] = "/tmp/hlsl_corpus_XXXXXX";
    dir_ = mkdtemp(tmpl);
  }
  ~Scratch() { fs::remove_all(dir_); }
  std::string Write(const std::string& name, const std::string& text) const {
    std::string p = dir_ + "/" + name;
    // The unnamed stream closes at the end of the statement, so the text is on disk before a tool
    // is started on it.
    std::ofstream(p) << text;
    return p;
  }
  std::string Path(const std::string& name) const { return dir_ + "/" + name; }

 private:
  std::string dir_;
};

std::vector<std::string> Names(const char* dir) {
  std::vector<std::string> v;
  for (const auto& s : Dir(dir)) v.push_back(fs::path(s.path).filename().string());
  return v;
}

std::string TestName(const ::testing::TestParamInfo<std::string>& info) {
  // Drops the 5 characters of ".hlsl", which Dir guarantees. gtest accepts only letters, digits
  // and underscores and needs unique names, so files "a-b" and "a_b" would collide.
  std::string n = info.param.substr(0, info.param.size() - 5);
  for (char& c : n)
    if (!std::isalnum(static_cast<unsigned char>(c))) c = '_';
  return n;
}

TEST(HlslCorpus, IsLargeEnoughAndCoversBothStages) {
  auto sources = Dir("corpus");
  EXPECT_GE(sources.size(), 40u);
  int vertex = 0;
  for (const auto& s : sources) vertex += s.profile[0] == 'v';
  EXPECT_GT(vertex, 10);
  EXPECT_GT(static_cast<int>(sources.size()) - vertex, 10);
}

class CorpusShader : public ::testing::TestWithParam<std::string> {};

TEST_P(CorpusShader, CompilesToValidSpirvAndAgreesWithGlslangHlsl) {
  const std::string glslang = TALVO_GLSLANG_VALIDATOR;
  const std::string spirv_val = TALVO_SPIRV_VAL;
  Scratch tmp;
  Source s = Load(fs::path(TALVO_HLSL_TESTS) / "corpus" / GetParam());
  Program p;
  std::string err;
  ASSERT_TRUE(Compile(s.text, {}, s.entry, s.profile, 0, &p, &err)) << err;
  bool vs = p.stage == Stage::Vertex;
  // Also serves as the file extension of the GLSL, from which glslangValidator picks the stage.
  // The HLSL run passes it through -S instead.
  std::string stage = vs ? "vert" : "frag";
  // The version line has to come first in GLSL, then the prelude for the stage, then the generated
  // body.
  std::string glsl = tmp.Write("body." + stage,
                               std::string(gfx::kGlslVersionLine) + std::string(gfx::GlslPrelude(vs ? 0 : 1)) + p.glsl);
  EXPECT_EQ(Shell(glslang + " -V " + glsl + " -o " + tmp.Path("body.spv")), 0) << p.glsl;
  EXPECT_EQ(Shell(spirv_val + " " + tmp.Path("body.spv")), 0);
  std::string hlsl = tmp.Write("src.hlsl", s.text);
  int theirs = Shell(glslang + " -D -e " + s.entry + " -S " + stage + " --hlsl-dx9-compatible -V " + hlsl + " -o " +
                     tmp.Path("ref.spv"));
  // glslang runs in either case, but a file with a note may be refused without failing the test.
  if (s.glslang_note.empty()) EXPECT_EQ(theirs, 0) << "glslang's HLSL front end refuses this source";
}

INSTANTIATE_TEST_SUITE_P(Hlsl, CorpusShader, ::testing::ValuesIn(Names("corpus")), TestName);

class BadShader : public ::testing::TestWithParam<std::string> {};

TEST_P(BadShader, IsRejectedByBothWithItsMessage) {
  const std::string glslang = TALVO_GLSLANG_VALIDATOR;
  Scratch tmp;
  Source s = Load(fs::path(TALVO_HLSL_TESTS) / "corpus_bad" / GetParam());
  Program p;
  std::string err;
  EXPECT_FALSE(Compile(s.text, {}, s.entry, s.profile, 0, &p, &err));
  EXPECT_EQ(err, s.expect);
  std::string hlsl = tmp.Write("src.hlsl", s.text);
  // Taken from the profile text because a refused Compile may leave p as it was constructed, with
  // no stage to read.
  std::string stage = s.profile[0] == 'v' ? "vert" : "frag";
  EXPECT_NE(Shell(glslang + " -D -e " + s.entry + " -S " + stage + " --hlsl-dx9-compatible -V " + hlsl + " -o " +
                  tmp.Path("ref.spv")),
            0);
}

INSTANTIATE_TEST_SUITE_P(Hlsl, BadShader, ::testing::ValuesIn(Names("corpus_bad")), TestName);

}  // namespace
}  // namespace talvo::hlsl
