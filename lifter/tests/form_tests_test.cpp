// The form-test generators: which instructions become forms, how their bytes
// are normalised, the random x87 sequences, and the written file.
#include "lifter/form_tests.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>

#include "lifter/output.h"

namespace lifter {
namespace {

using Bytes = std::vector<u8>;

// A program whose one module holds each function's bytes at its address.
std::unique_ptr<Program> MakeProgram(const std::vector<std::pair<u32, Bytes>>& functions) {
  auto p = std::make_unique<Program>();
  EXPECT_TRUE(p->memory.Reserve());
  EXPECT_TRUE(p->memory.Commit(0x10000000, 0x10000, talvo::Prot::ReadWriteExecute));
  Module m;
  m.name = "fixture";
  m.text_begin = 0x10000000;
  m.text_end = 0x10010000;
  p->modules.push_back(std::move(m));
  for (const auto& [a, bytes] : functions) {
    std::memcpy(p->memory.ptr(a), bytes.data(), bytes.size());
    p->functions.insert(a);
  }
  return p;
}

Bytes Cat(std::initializer_list<Bytes> parts) {
  Bytes b;
  for (const Bytes& p : parts) b.insert(b.end(), p.begin(), p.end());
  b.push_back(0xC3);
  return b;
}

const Decoder& Dec() {
  static Decoder d;
  return d;
}

TEST(LifterFormTests, X87FormsShareOneEncodingPerForm) {
  auto p = MakeProgram({
      {0x10000000, Cat({{0xD9, 0x45, 0xF8}, {0xD8, 0xC1}, {0xD9, 0x30}})},  // fld [ebp-8]; fadd st0, st1; fnstenv
      {0x10000100, Cat({{0x64, 0xD9, 0x04, 0x8D, 0x10, 0, 0, 0}, {0xDF, 0xE0}})},  // fld fs:[ecx*4+0x10]; fnstsw ax
  });
  const FormMap forms = HarvestX87(*p, Dec());
  ASSERT_EQ(forms.size(), 3u);
  const Form& fld = forms.at({0xD9, 0x00});
  EXPECT_EQ(fld.mem_size, 4);
  EXPECT_EQ(fld.address, 0x10000000u);  // the first occurrence gives text and address
  EXPECT_NE(fld.text.find("ebp"), std::string::npos) << fld.text;
  EXPECT_EQ(forms.at({0xD8, 0xC1}).mem_size, 0);  // the register form keeps its ModRM byte
  EXPECT_EQ(forms.at({0xDF, 0xE0}).text, "fnstsw ax");
}

TEST(LifterFormTests, IntegerFormRewrites) {
  struct Case {
    Bytes in;
    Bytes out;
    int scratch;
  };
  const std::vector<Case> kept = {
      {{0x83, 0x43, 0x08, 0x05}, {0x83, 0x03, 0x05}, 3},  // add dword [ebx+8], 5
      {{0x8B, 0x18}, {0x8B, 0x1E}, 6},                    // mov ebx, [eax]: ebx is the reg field
      {{0xA1, 0x00, 0x20, 0x00, 0x10}, {0x8B, 0x03}, 3},  // mov eax, [moffs]
      {{0x66, 0xA3, 0x00, 0x20, 0x00, 0x10}, {0x66, 0x89, 0x03}, 3},  // mov [moffs], ax
      {{0x41}, {0xFF, 0xC1}, -1},                         // inc ecx
      {{0x66, 0x48}, {0x66, 0xFF, 0xC8}, -1},             // dec ax
      {{0x8D, 0x44, 0x4B, 0x08}, {0x8D, 0x44, 0x4B, 0x08}, -1},  // lea eax, [ebx+ecx*2+8]
      // An address-size prefix goes: kept, the new ModRM byte 1E would be
      // [disp16] and swallow the ret.
      {{0x67, 0x89, 0x18}, {0x89, 0x1E}, 6},
      {{0x3E, 0xF3, 0xA4}, {0xF3, 0xA4}, -1},  // ds: rep movsb
  };
  const std::vector<Bytes> left_out = {
      {0x50}, {0x5B}, {0xE8, 0, 0, 0, 0}, {0x74, 0x00}, {0xC2, 0x04, 0x00}, {0x89, 0xE0},  // push pop call jz ret; mov eax, esp
      {0x8C, 0xD8}, {0x64, 0x8B, 0x00}, {0x65, 0x8B, 0x00}, {0x8D, 0x44, 0x24, 0x04},      // mov eax, ds; fs:; gs:; lea [esp+4]
      {0x82, 0xC0, 0x01}, {0x27}, {0x90}, {0xFA}, {0x0F, 0xA2},                     // 0x82; daa; nop; cli; cpuid
      {0xD9, 0xC9}, {0x0F, 0x58, 0xC1},                                                     // fxch; addps
  };
  std::vector<std::pair<u32, Bytes>> fns;
  u32 a = 0x10000000;
  for (const Case& c : kept) fns.push_back({a += 0x40, Cat({c.in})});
  for (const Bytes& b : left_out) fns.push_back({a += 0x40, Cat({b})});
  auto p = MakeProgram(fns);
  const IFormMap forms = HarvestForms(*p, Dec(), false);
  for (const Case& c : kept) {
    auto it = forms.find(c.out);
    ASSERT_NE(it, forms.end()) << HexBytes(c.in);
    EXPECT_EQ(it->second.scratch, c.scratch) << HexBytes(c.in);
  }
  // Each kept form once, plus ret (every function ends in one, and ret is
  // left out too).
  EXPECT_EQ(forms.size(), kept.size()) << [&] {
    std::string s;
    for (const auto& [b, f] : forms) s += HexBytes(b) + " " + f.text + "\n";
    return s;
  }();
}

TEST(LifterFormTests, UndefinedFlagsComeFromTheDecoder) {
  auto p = MakeProgram({{0x10000000, Cat({{0x0F, 0xA3, 0xC8}, {0x01, 0xC8}})}});  // bt eax, ecx; add eax, ecx
  const IFormMap forms = HarvestForms(*p, Dec(), false);
  EXPECT_EQ(forms.at({0x0F, 0xA3, 0xC8}).flags, 0x894u);  // OF SF AF PF
  EXPECT_EQ(forms.at({0x01, 0xC8}).flags, 0u);
}

TEST(LifterFormTests, SseFormsLeaveOutWhatCannotBeCompared) {
  auto p = MakeProgram({{0x10000000, Cat({
                                         {0x0F, 0x58, 0x43, 0x10},  // addps xmm0, [ebx+16] -> [ebx]... scratch
                                         {0x0F, 0xAE, 0x10},        // ldmxcsr [eax]
                                         {0x0F, 0xAE, 0x18},        // stmxcsr [eax]
                                         {0x0F, 0x52, 0xC1},        // rsqrtps
                                         {0x0F, 0x18, 0x08},        // prefetcht0
                                         {0x0F, 0x70, 0xC1, 0x1B},  // pshufw mm0, mm1
                                         {0x0F, 0x7E, 0xC8},        // movd eax, mm1
                                         {0x66, 0x0F, 0xD4, 0xC1},  // paddq
                                         {0x01, 0xC8},              // add eax, ecx
                                     })}});
  const IFormMap forms = HarvestForms(*p, Dec(), true);
  ASSERT_EQ(forms.size(), 3u);
  EXPECT_EQ(forms.at({0x0F, 0x58, 0x03}).scratch, 3);
  EXPECT_TRUE(forms.count({0x0F, 0xAE, 0x1E}));  // stmxcsr [esi]: ebx is the reg field (/3)
  EXPECT_TRUE(forms.count({0x66, 0x0F, 0xD4, 0xC1}));
}

FormMap FormsOf(std::initializer_list<std::pair<Bytes, const char*>> list) {
  FormMap m;
  for (const auto& [b, text] : list) m[b] = Form{b, text, 0, 1};
  return m;
}

TEST(LifterFormTests, SequencesEndOnlyInFnstsw) {
  const FormMap forms = FormsOf({{{0xD9, 0xE8}, "fld1"},
                                 {{0xDE, 0xC1}, "faddp st1, st0"},
                                 {{0xDF, 0xE0}, "fnstsw ax"},
                                 {{0xD9, 0xFE}, "fsin"},
                                 {{0xD9, 0x28}, "fldcw [eax]"}});
  const std::vector<Form> seqs = X87Sequences(forms);
  ASSERT_EQ(seqs.size(), 4000u);
  bool ended_in_fnstsw = false;
  for (const Form& s : seqs) {
    EXPECT_EQ(s.address, 0u);
    size_t n = 1;
    for (size_t pos = 0; (pos = s.text.find("; ", pos)) != std::string::npos; pos += 2) ++n;
    ASSERT_GE(n, 3u);
    ASSERT_LE(n, 10u);
    const size_t last = s.text.rfind("fnstsw ax");
    if (last != std::string::npos) {
      ASSERT_EQ(last + 9, s.text.size()) << s.text;
      ASSERT_EQ(s.text.find("fnstsw ax"), last) << s.text;
      ended_in_fnstsw = true;
    }
    ASSERT_EQ(s.text.find("fsin"), std::string::npos);
    ASSERT_EQ(s.text.find("fldcw"), std::string::npos);
  }
  EXPECT_TRUE(ended_in_fnstsw);
  // The same forms give the same sequences.
  const std::vector<Form> again = X87Sequences(forms);
  for (size_t i = 0; i < seqs.size(); ++i) ASSERT_EQ(seqs[i].bytes, again[i].bytes);
}

TEST(LifterFormTests, OnlyFnstswFormsGiveNoSequencesAndEnd) {
  EXPECT_TRUE(X87Sequences(FormsOf({{{0xDF, 0xE0}, "fnstsw ax"}, {{0xD9, 0xFE}, "fsin"}})).empty());
  EXPECT_TRUE(X87Sequences(FormMap{}).empty());
}

std::string ReadAll(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST(LifterFormTests, WrittenFilesAndTheirSummaries) {
  const std::string dir = testing::TempDir();
  auto p = MakeProgram({{0x10000000, Cat({{0x01, 0xC8}, {0x8B, 0x43, 0x08}})}});  // add eax, ecx; mov eax, [ebx+8]

  testing::internal::CaptureStdout();
  ASSERT_EQ(WriteX87Test(*p, Dec(), dir + "/x87.cpp", kPrologue), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "x87 forms: 0 (0 sequences) -> " + dir + "/x87.cpp\n");
  const std::string x87 = ReadAll(dir + "/x87.cpp");
  EXPECT_EQ(x87, std::string(kPrologue) + "}  // namespace talvo::gen\n\n" +
                     "#include \"lift_x87_forms.h\"\nextern const X87Form kX87Forms[] = {\n};\n"
                     "extern const int kX87FormCount = 0;\n");

  testing::internal::CaptureStdout();
  ASSERT_EQ(WriteIntTest(*p, Dec(), dir + "/int.cpp", kPrologue), 0);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "integer forms: 2 -> " + dir + "/int.cpp\n");
  const std::string ints = ReadAll(dir + "/int.cpp");
  EXPECT_NE(ints.find("void f_00401000(::talvo::Ctx& c);\nvoid f_00401020(::talvo::Ctx& c);\n"), std::string::npos);
  EXPECT_NE(ints.find("#include \"lift_int_forms.h\"\nextern const IntForm kIntForms[] = {\n"
                      "  {&talvo::gen::f_00401000, {0x01,0xC8,}, 2, -1, 0x0, \"add eax, ecx\", 0x10000000},\n"
                      "  {&talvo::gen::f_00401020, {0x8B,0x03,}, 2, 3, 0x0, \"mov eax, [ebx+0x08]\", 0x10000002},\n"
                      "};\nextern const int kIntFormCount = 2;\n"),
            std::string::npos)
      << ints;
  // Names stay fully qualified in form-test files.
  EXPECT_NE(ints.find("::talvo::lift::"), std::string::npos);

  // A second run writes the same bytes.
  testing::internal::CaptureStdout();
  ASSERT_EQ(WriteIntTest(*p, Dec(), dir + "/int2.cpp", kPrologue), 0);
  testing::internal::GetCapturedStdout();
  EXPECT_EQ(ReadAll(dir + "/int2.cpp"), ints);
}

// The lifted functions shared out among several sources: each source has
// the prologue and every declaration, each function is defined in exactly
// one of them, in order, the sources are of about equal size, and the table
// stays in the first file.
TEST(LifterFormTests, FunctionsSharedOutAmongSources) {
  const std::string dir = testing::TempDir();
  LiftedSnippets lifted;
  lifted.declarations = "decl\n";
  // Six functions of 100 bytes and one of 300: by size, not by count.
  for (char name : std::string("abcdefg"))
    lifted.bodies.push_back(std::string(1, name) + std::string(name == 'g' ? 299 : 99, '.'));
  const std::string close = "}  // namespace talvo::gen\n";
  struct Case {
    int chunks;
    std::vector<std::string> names;  // the functions of each source
  };
  const std::vector<Case> cases = {
      {1, {}}, {3, {"abc", "def", "g"}}, {9, {"a", "b", "c", "d", "e", "f", "g", "", ""}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.chunks);
    const std::string path = dir + "/split" + std::to_string(c.chunks) + ".cpp";
    ASSERT_EQ(WriteFormSources(path, "pro\n", lifted, "table\n", c.chunks), 0);
    std::string all;
    for (const std::string& b : lifted.bodies) all += b;
    EXPECT_EQ(ReadAll(path), "pro\ndecl\n" + (c.chunks == 1 ? all : "") + close + "\ntable\n");
    for (size_t i = 0; i < c.names.size(); ++i) {
      std::string bodies;
      for (char name : c.names[i]) bodies += lifted.bodies[size_t(name - 'a')];
      EXPECT_EQ(ReadAll(dir + "/split" + std::to_string(c.chunks) + "_" + std::to_string(i) + ".cpp"),
                "pro\ndecl\n" + bodies + close);
    }
  }
  EXPECT_EQ(ChunkPath("a/x87_forms.cpp", 12), "a/x87_forms_12.cpp");
  EXPECT_EQ(ChunkPath("out", 0), "out_0.cpp");

  // Through a generator: the same functions as in one file, and a failed
  // write of a chunk is a failure.
  auto p = MakeProgram({{0x10000000, Cat({{0x01, 0xC8}, {0x8B, 0x43, 0x08}})}});
  testing::internal::CaptureStdout();
  ASSERT_EQ(WriteIntTest(*p, Dec(), dir + "/one.cpp", kPrologue), 0);
  ASSERT_EQ(WriteIntTest(*p, Dec(), dir + "/two.cpp", kPrologue, 2), 0);
  EXPECT_EQ(WriteIntTest(*p, Dec(), "/nonexistent-folder/x.cpp", kPrologue, 2), 1);
  testing::internal::GetCapturedStdout();
  const std::string one = ReadAll(dir + "/one.cpp"), two = ReadAll(dir + "/two.cpp");
  const std::string first = ReadAll(dir + "/two_0.cpp"), second = ReadAll(dir + "/two_1.cpp");
  const size_t decls = one.find("// f_00401000\n");
  ASSERT_NE(decls, std::string::npos);
  EXPECT_EQ(first.substr(0, decls) + first.substr(decls, first.size() - decls - close.size()) +
                second.substr(decls, second.size() - decls - close.size()) + two.substr(decls),
            one);
}

TEST(LifterFormTests, FailedWritesAreFailures) {
  EXPECT_EQ(WriteFile("/nonexistent-folder/x.cpp", "text"), 1);
  const std::string path = testing::TempDir() + "/ok.txt";
  EXPECT_EQ(WriteFile(path, "a\"b\n"), 0);
  EXPECT_EQ(ReadAll(path), "a\"b\n");

  // /dev/full opens but refuses the bytes: a write or close that fails is a
  // failure, not a written file.
  struct stat st;
  if (stat("/dev/full", &st) != 0 || !S_ISCHR(st.st_mode)) GTEST_SKIP() << "no /dev/full";
  EXPECT_EQ(WriteFile("/dev/full", std::string(1 << 16, 'x')), 1);
  EXPECT_EQ(WriteFile("/dev/full", "short"), 1);  // buffered: only the close sees the error
  auto p = MakeProgram({{0x10000000, Cat({{0x01, 0xC8}})}});
  testing::internal::CaptureStdout();
  EXPECT_EQ(WriteSseTest(*p, Dec(), "/dev/full", kPrologue), 1);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "");
}

TEST(LifterFormTests, TextHelpers) {
  EXPECT_EQ(HexBytes({0x0F, 0xA2}), "0x0F,0xA2,");
  EXPECT_EQ(Literal("a\"b\\c"), "a'b'c");
  EXPECT_EQ(GprNum(ZYDIS_REGISTER_AH), 0);
  EXPECT_EQ(GprNum(ZYDIS_REGISTER_DI), 7);
  EXPECT_EQ(GprNum(ZYDIS_REGISTER_XMM0), -1);
}

}  // namespace
}  // namespace lifter
