// Bytecode translator: version check, decoding and the first pass.
#include "hlsl/tests/bytecode_test_util.h"

namespace talvo::hlsl::tests {
namespace {

// The upper half of the version word selects the stage, 0xFFFE for vertex and 0xFFFF for pixel;
// the next byte is the major and the lowest the minor version. So 0xFFFE0201 reads as vertex 2.1.
// In the refused rows the stage and the numbers are fillers that are not compared.
TEST(BytecodeVersion, AcceptedAndRefusedVersions) {
  struct Case {
    uint32_t version;
    const char* error;  // nullptr: accepted
    Stage stage;
    int major, minor;
  } cases[] = {
      {0xFFFE0300, nullptr, Stage::Vertex, 3, 0},
      {0xFFFE0101, nullptr, Stage::Vertex, 1, 1},
      {0xFFFE0201, nullptr, Stage::Vertex, 2, 1},
      {0xFFFF0103, nullptr, Stage::Pixel, 1, 3},
      {0xFFFF0100, nullptr, Stage::Pixel, 1, 0},
      {0xFFFF0200, nullptr, Stage::Pixel, 2, 0},
      {0xFFFF0300, nullptr, Stage::Pixel, 3, 0},
      {0xFFFF0104, "bytecode: ps_1_4 is not supported", Stage::Pixel, 0, 0},
      {0xFFFF01FF, "bytecode: ps_1_4 is not supported", Stage::Pixel, 0, 0},
      {0xFFFE0400, "bytecode: unsupported shader model", Stage::Vertex, 0, 0},
      {0xFFFF0001, "bytecode: unsupported shader model", Stage::Vertex, 0, 0},
      {0x00000200, "bytecode: not a shader version token", Stage::Vertex, 0, 0},
      {0xFFFD0300, "bytecode: not a shader version token", Stage::Vertex, 0, 0},
  };
  for (const Case& c : cases) {
    // A version word and an end token are the shortest stream used here, so the outcome depends on
    // the version word alone.
    std::vector<uint32_t> tokens = {c.version, kEnd};
    if (c.error) {
      EXPECT_EQ(Refusal(tokens), c.error) << std::hex << c.version;
      continue;
    }
    Program p = Translate(tokens);
    EXPECT_EQ(p.stage, c.stage);
    EXPECT_EQ(p.major, c.major);
    EXPECT_EQ(p.minor, c.minor);
    // rfind with position 0 can match only at the start, which makes it a prefix test.
    EXPECT_EQ(p.glsl.rfind("// ", 0), 0u) << "the text begins with a comment line";
  }
}

// The record starts with stale text, samplers and constants so that a failing call must be seen to
// clear them; a caller that reuses one Program would otherwise keep parts of the previous shader.
TEST(BytecodeVersion, RecordResetAndErrorString) {
  Program p;
  p.glsl = "old";
  p.samplers = {{3, 12}};
  p.constants.resize(2);
  std::string error = "previous";
  // The version word itself is valid, so the refusal can come only from the length.
  uint32_t one = 0xFFFE0300;
  EXPECT_FALSE(TranslateBytecode(&one, 1, &p, &error));
  EXPECT_EQ(error, "bytecode: shader too short");
  EXPECT_TRUE(p.glsl.empty() && p.samplers.empty() && p.constants.empty());

  // A null pointer with length 0 must get the same answer as a stream that is too short, which
  // means the length has to be tested before the data is read.
  EXPECT_FALSE(TranslateBytecode(nullptr, 0, &p, &error));
  EXPECT_EQ(error, "bytecode: shader too short");

  // Success leaves the error string as it was.
  std::vector<uint32_t> ok = {0xFFFE0300, kEnd};
  error = "previous";
  EXPECT_TRUE(TranslateBytecode(ok.data(), ok.size(), &p, &error));
  EXPECT_EQ(error, "previous");
}

// Each row breaks one rule of the token stream. The length field at bit 24 counts the operand
// tokens after the instruction token, so a MOV with length 3 in front of two operands and kEnd
// swallows the end token as an operand. Raw puts tokens in as given, which lets a row carry a
// wrong length. In the matrix row, m4x4 reads four rows from v13, that is v13 to v16, and 16 is
// the first number refused.
TEST(BytecodeDecode, MalformedStreams) {
  const uint32_t r0 = Dst(R_TEMP, 0), v0 = Src(R_INPUT, 0), c0 = Src(R_CONST, 0);
  struct Case {
    // Printed when a row fails, since many rows share the same message.
    const char* what;
    std::vector<uint32_t> tokens;
    // Without the "bytecode: " prefix, which the loop below adds. Opcodes and register types
    // appear in decimal, so DEF shows as 81; R_OUTPUT and R_TEXCRDOUT both show as type 6.
    const char* error;
  } cases[] = {
      {"no end token", Shader(VsVersion(2, 0)).Op(MOV, {r0, v0}).Unterminated(), "shader without END"},
      {"comment past the end", {VsVersion(2, 0), Comment(9), 1, 2}, "shader without END"},
      {"length past the end", {VsVersion(2, 0), MOV | 3u << 24, r0, v0}, "truncated instruction"},
      {"length one too large", Shader(VsVersion(2, 0)).Raw({MOV | 3u << 24, r0, v0, kEnd}).End(),
       "bad instruction length for opcode 1"},
      {"length one too small", Shader(VsVersion(2, 0)).Raw({ADD | 2u << 24, r0, v0, c0}).End(),
       "opcode 2 with too few sources"},
      {"relative token past the length", Shader(VsVersion(2, 0)).Raw({MOV | 2u << 24, r0, c0 | kRelative, RelAddr(R_ADDR, 0)}).End(),
       "bad instruction length for opcode 1"},
      {"relative token past the stream", {VsVersion(2, 0), MOV | 2u << 24, r0, c0 | kRelative},
       "truncated relative address"},
      {"relative destination token past the stream", {VsVersion(3, 0), MOV | 1u << 24, Dst(R_OUTPUT, 0) | kRelative},
       "truncated relative address"},
      {"def without its words", Shader(PsVersion(2, 0)).Raw({DEF | 2u << 24, Dst(R_CONST, 0), 0}).End(),
       "bad instruction length for opcode 81"},
      {"dcl of an output in vs_2_0", Shader(VsVersion(2, 0)).DclInput(R_OUTPUT, 0, U_TEXCOORD).End(),
       "unsupported dcl of register type 6"},
      {"dcl of a temporary", Shader(PsVersion(3, 0)).DclInput(R_TEMP, 0, U_TEXCOORD).End(),
       "unsupported dcl of register type 0"},
      {"input beyond the register file", Shader(VsVersion(3, 0)).DclInput(R_INPUT, 16, U_NORMAL).End(),
       "register number 16 out of range for register type 1"},
      {"sampler beyond the device's", Shader(PsVersion(2, 0)).DclSamp(16, STT_2D).End(),
       "register number 16 out of range for register type 10"},
      {"integer constant 16", Shader(VsVersion(2, 0)).Op(REP, {Src(R_CONSTINT, 16)}).Op(ENDREP).End(),
       "register number 16 out of range for register type 7"},
      {"matrix rows past the inputs", Shader(VsVersion(2, 0)).Op(M4x4, {r0, c0, Src(R_INPUT, 13)}).End(),
       "register number 16 out of range for register type 1"},
      {"texture coordinate t8", Shader(PsVersion(2, 0)).Op(MOV, {Dst(R_TEMP, 0), Src(R_TEXTURE, 8)}).End(),
       "register number 8 out of range for register type 3"},
      {"oT8 in vs_1_1", Shader(VsVersion(1, 1)).Op(MOV, {Dst(R_TEXCRDOUT, 8), v0}).End(),
       "register number 8 out of range for register type 6"},
      {"oD2", Shader(VsVersion(2, 0)).Op(MOV, {Dst(R_ATTROUT, 2), v0}).End(),
       "register number 2 out of range for register type 5"},
  };
  for (const Case& c : cases) EXPECT_EQ(Refusal(c.tokens), std::string("bytecode: ") + c.error) << c.what;
}

// None of the four float words of this def has bit 31 set, so finding its end by that bit would
// stop after the destination and read 1.0 as an instruction. The words behind kEnd show that
// decoding stops there.
TEST(BytecodeDecode, ShaderModelOneOperandLengths) {
  // A def takes exactly five tokens even when its float words lack bit 31;
  // other instructions run as long as the tokens have bit 31 set.
  std::vector<uint32_t> tokens = {
      VsVersion(1, 1),
      DEF, Dst(R_CONST, 3), FloatBits(1.0f), 0x00000000, 0x7FC00000, FloatBits(2.5f),
      DCL, DclUsage(U_POSITION), Dst(R_INPUT, 0),
      ADD, Dst(R_RASTOUT, 0), Src(R_INPUT, 0), Src(R_CONST, 3),
      MOV, Dst(R_TEMP, 1), Src(R_CONST, 7),
      kEnd,
      0xDEADBEEF, 0x12345678,  // never read
  };
  Program p = Translate(tokens);
  // The constants are compared as bit patterns because 0x7FC00000 is a NaN, which a decimal
  // literal could not express; 2.5 appears as 0x40200000.
  EXPECT_THAT(p.glsl, HasSubstr("z_dc3 = vec4(uintBitsToFloat(0x3F800000u), uintBitsToFloat(0x00000000u), "
                                "uintBitsToFloat(0x7FC00000u), uintBitsToFloat(0x40200000u));"));
  // The defined c3 is read through its own name z_dc3, while c7, which has no def, comes from the
  // uniform array c.
  EXPECT_THAT(p.glsl, HasSubstr("vec4 z_va = (z_v[0] + z_dc3);"));
  EXPECT_THAT(p.glsl, HasSubstr("vec4 z_va = c[7];"));
  // The count is the highest register read from the array plus one, 7 + 1.
  EXPECT_EQ(p.float_registers, 8u) << "c3 is defined, c7 is the highest one read";
  // Usage 0 with index 0 is the POSITION declared for v0.
  EXPECT_EQ(p.inputs, (std::vector<Semantic>{{0, 0}}));
}

// The comment token announces three words: a MOV, its destination and an end token. Decoding them
// would either count a write to colour output 3 or end the shader before the real MOV.
TEST(BytecodeDecode, CommentsAreSkippedUnread) {
  // A comment whose contents look like instructions, even an end token.
  Program p = Translate(Shader(PsVersion(2, 0))
                            .Raw({Comment(3), MOV | 2u << 24, Dst(R_COLOROUT, 3), kEnd})
                            .Op(MOV, {Dst(R_COLOROUT, 0), Src(R_TEMP, 0)})
                            .End());
  // Comes from the write to colour output 0 alone.
  EXPECT_EQ(p.render_targets, 1u);
}

TEST(BytecodeDeclare, RegisterUse) {
  // m3x2 marks four rows of its matrix used, as every matrix instruction does;
  // a later dcl of the same sampler replaces the earlier type.
  Program p = Translate(Shader(VsVersion(2, 0))
                            .DclInput(R_INPUT, 0, U_POSITION)
                            .Op(M3x2, {Dst(R_TEMP, 0, 0x3), Src(R_INPUT, 0), Src(R_CONST, 4)})
                            .Op(MOV, {Dst(R_RASTOUT, 0), Src(R_TEMP, 5)})
                            .End());
  // The matrix starts at c4, so four rows reach c7 and the count is 8; the two rows that m3x2
  // needs would give only 6.
  EXPECT_EQ(p.float_registers, 8u);
  // r5 is merely read, yet it sets the size of the array: 5 + 1.
  EXPECT_THAT(p.glsl, HasSubstr("vec4 z_t[6];"));

  Program q = Translate(Shader(PsVersion(2, 0))
                            .DclSamp(1, STT_CUBE)
                            .DclSamp(1, STT_VOLUME)
                            .DclInput(R_TEXTURE, 0, U_TEXCOORD)
                            .Op(TEX, {Dst(R_TEMP, 0), Src(R_TEXTURE, 0), Src(R_SAMPLER, 1)})
                            .Op(MOV, {Dst(R_COLOROUT, 0), Src(R_TEMP, 0)})
                            .End());
  // Declaring s1 twice must leave one entry, not two.
  ASSERT_EQ(q.samplers.size(), 1u);
  // The type and the GLSL declaration below must agree on the second dcl, the volume sampler.
  EXPECT_EQ(q.samplers[0].type, 13u);
  EXPECT_THAT(q.glsl, HasSubstr("uniform sampler3D z_s1;"));
}

}  // namespace
}  // namespace talvo::hlsl::tests
