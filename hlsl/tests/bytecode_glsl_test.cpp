// The prelude the device puts in front of a translated body, and a sweep of
// generated shaders of every model: each must translate, and its GLSL must
// compile behind the prelude and pass spirv-val.
#include <random>

#include "gfx/glsl_prelude.h"
#include "hlsl/tests/bytecode_test_util.h"

namespace talvo::hlsl::tests {
namespace {

// Translated bodies use the names and bindings of this text, so its exact wording is a contract
// between translator and device. A failure here means that the two sides have to be changed
// together.
TEST(GlslPrelude, ContractLines) {
  std::string vs(gfx::GlslPrelude(0)), ps(gfx::GlslPrelude(1));
  const std::string common =
      "#define Z_FLOAT_BINDING set = 0, binding = 0\n"
      "#define Z_INT_BINDING set = 0, binding = 1\n"
      "#define Z_SAMPLER_BINDING(n) set = 0, binding = n\n";
  // The shared defines come first in both stages. The prelude therefore does not open with a
  // #version line, which GLSL wants ahead of everything but comments and white space; that line is
  // the separate constant tested at the end.
  EXPECT_EQ(vs.rfind(common, 0), 0u);
  EXPECT_EQ(ps.rfind(common, 0), 0u);
  EXPECT_THAT(vs, HasSubstr("\nlayout(std140, set = 0, binding = 2) uniform z_vs_state { ivec4 z_in[16]; vec4 z_pixel; };\n"
                            "layout(std430, set = 0, binding = 3) readonly buffer z_vertices { uint z_vb[]; };\n"));
  // Sixteen bias values are packed into four vec4, since std140 would pad an array of floats to 16
  // bytes per element. Z_BIAS(6) reads z_bias[1][2].
  EXPECT_THAT(ps, HasSubstr("\nlayout(std140, set = 0, binding = 2) uniform z_ps_state { ivec4 z_alpha; vec4 z_bias[4]; };\n"
                            "#define Z_BIAS(n) z_bias[(n) >> 2][(n) & 3]\n"));
  // The helper functions, in their order.
  size_t at = 0;
  // Each search starts at the previous hit, so the functions must also appear in this order; GLSL
  // needs a function declared before it is called. After a miss, at is npos and the remaining
  // names are reported as missing too.
  for (const char* f : {"uint z_word(int b)", "float z_f(int b)", "int z_lo(uint w)", "int z_hi(uint w)",
                        "vec4 z_fetch(int slot)", "vec4 z_position(vec4 p)"}) {
    size_t next = vs.find(f, at);
    EXPECT_NE(next, std::string::npos) << f;
    at = next;
  }
  // Starts over because the pixel prelude is a different string.
  at = 0;
  for (const char* f : {"vec2 z_vpos()", "float z_vface()", "void z_color0(inout vec4 c)"}) {
    size_t next = ps.find(f, at);
    EXPECT_NE(next, std::string::npos) << f;
    at = next;
  }
  EXPECT_THAT(vs, Not(HasSubstr("Z_BIAS")));
  EXPECT_EQ(gfx::kGlslVersionLine, "#version 450\n");
}

// Generates random but well-formed shaders of one model.
class ShaderGenerator {
 public:
  ShaderGenerator(uint32_t version, uint32_t seed)
      : rng_(seed), pixel_(version >= 0xFFFF0000u), major_((version >> 8) & 0xFF), s_(version) {}

  // Builds one shader per generator, as s_ keeps all tokens added so far. Declarations come first,
  // then 4 to 15 statements and the output writes. About a third of the shaders from model 2 on
  // also get a subroutine: it is called before its label appears, and the first RET keeps the main
  // body from running into it.
  std::vector<uint32_t> Make() {
    Declarations();
    int n = 4 + Pick(12);
    for (int i = 0; i < n; ++i) Statement(0);
    Outputs();
    if (major_ >= 2 && Pick(3) == 0) {
      s_.Op(CALL, {Src(R_LABEL, 4)}).Op(RET).Op(LABEL, {Src(R_LABEL, 4)});
      Arithmetic();
      s_.Op(RET);
    }
    return s_.End();
  }

 private:
  // The distribution includes both ends, so the result lies in 0 to n - 1 and n must be at least
  // 1.
  int Pick(int n) { return std::uniform_int_distribution<int>(0, n - 1)(rng_); }
  // Gives 1 to 15, so a write mask is never empty.
  uint32_t Mask() { return 1 + static_cast<uint32_t>(Pick(15)); }
  // Half of the sources keep the plain order; the others take one of the 256 codes, two bits for
  // each of four channels.
  uint32_t Swizzle() { return Pick(2) ? kNoSwizzle : static_cast<uint32_t>(Pick(256)); }
  uint32_t Modifier() {
    static const uint32_t kCommon[] = {SM_NONE, SM_NONE, SM_NONE, SM_NEG, SM_ABS, SM_ABSNEG, SM_X2, SM_COMP, SM_SIGN,
                                       SM_BIAS, SM_BIASNEG, SM_SIGNNEG, SM_X2NEG, SM_DZ, SM_DW};
    // Model 1 draws from the whole table, later models from the first six entries. SM_NONE is
    // listed three times, so half of the draws for later models carry no modifier.
    return kCommon[Pick(major_ == 1 ? 15 : 6)];
  }

  void Declarations() {
    if (!pixel_) {
      s_.DclInput(R_INPUT, 0, U_POSITION);
      // The register number doubles as usage index, so no two of these inputs can have the same
      // semantic.
      for (uint32_t r = 1; r < 4; ++r) s_.DclInput(R_INPUT, r, Pick(2) ? U_TEXCOORD : U_NORMAL, r);
      if (major_ == 3) {
        s_.DclInput(R_OUTPUT, 0, U_POSITION);
        // Index 0 to 15 here and 0 to 1 for the colour below are the ranges that VaryingLocation
        // maps to a location.
        s_.DclInput(R_OUTPUT, 1, U_TEXCOORD, static_cast<uint32_t>(Pick(16)));
        s_.DclInput(R_OUTPUT, 2, U_COLOR, static_cast<uint32_t>(Pick(2)));
        s_.DclInput(R_OUTPUT, 3, Pick(2) ? U_FOG : U_PSIZE);
        s_.DclSamp(0, STT_2D);
      }
    } else if (major_ == 2) {
      for (uint32_t r = 0; r < 3; ++r) s_.DclInput(R_TEXTURE, r, U_TEXCOORD, 0, Pick(4) ? 0 : DM_CENTROID);
      s_.DclInput(R_INPUT, 0, U_COLOR);
    } else if (major_ == 3) {
      s_.DclInput(R_INPUT, 0, U_TEXCOORD, 0);
      s_.DclInput(R_INPUT, 1, U_COLOR, 0, Pick(3) ? 0 : DM_CENTROID);
      s_.DclInput(R_INPUT, 2, U_NORMAL, 1);
      s_.Op(DCL, {DclUsage(0), Dst(R_MISCTYPE, 0)});
    }
    if (pixel_ && major_ >= 2) {
      static const uint32_t kTypes[] = {STT_2D, STT_CUBE, STT_VOLUME};
      // Sampling statements pick s0 to s2, so those three are declared with random types.
      for (uint32_t r = 0; r < 3; ++r) s_.DclSamp(r, kTypes[Pick(3)]);
    }
    // Source picks constants 0 to 11, so c10 is sometimes read as a defined constant next to
    // others from the uniform array. Negative zero and 1e30 try values that are easily lost when
    // printed as text.
    s_.Def(10, 0.5f, -0.0f, 2.0f, 1e30f);
    if (major_ >= 2) {
      // As a loop constant this means three passes, starting at 1 in steps of 2. Only i0 and b0
      // are defined; loops and conditions also pick number 1, so both kinds of constant are used.
      s_.DefI(0, 3, 1, 2, 0);
      s_.DefB(0, Pick(2));
    }
    if (pixel_ && major_ == 1) {
      // In this model Source reads t0 and t1, so both are loaded before the first statement.
      s_.Op(TEX, {Dst(R_TEXTURE, 0)});
      s_.Op(TEXCOORD, {Dst(R_TEXTURE, 1)});
    }
  }

  uint32_t Source() {
    // Pixel shaders draw 0 to 4 and vertex shaders 0 to 5, so the default branch below is reached
    // by vertex shaders only.
    int kind = Pick(pixel_ ? 5 : 6);
    switch (kind) {
      case 0: case 1: return Src(R_TEMP, static_cast<uint32_t>(Pick(6)), Swizzle(), Modifier());
      case 2: return Src(R_CONST, static_cast<uint32_t>(Pick(12)), Swizzle(), Modifier());
      case 3:
        if (pixel_ && major_ == 3) return Src(R_INPUT, static_cast<uint32_t>(Pick(3)), Swizzle(), Modifier());
        if (pixel_) return Src(R_INPUT, static_cast<uint32_t>(Pick(2)), Swizzle(), Modifier());
        return Src(R_INPUT, static_cast<uint32_t>(Pick(4)), Swizzle(), Modifier());
      case 4:
        if (pixel_ && major_ < 3) return Src(R_TEXTURE, static_cast<uint32_t>(Pick(2)), Swizzle(), Modifier());
        if (pixel_) return Src(R_MISCTYPE, static_cast<uint32_t>(Pick(2)), Swizzle());
        return Src(R_TEMP, 0);
      default:
        return major_ >= 2 ? Src(R_CONSTINT, 0, Swizzle()) : Src(R_ADDR, 0, Swizzle());
    }
  }

  void Arithmetic() {
    static const uint32_t kOps[] = {MOV, ADD, SUB, MAD, MUL, RCP, RSQ, DP3, DP4, MIN, MAX, SLT, SGE, EXP, LOG,
                                    LIT, DST, LRP, FRC, M4x4, M4x3, M3x4, M3x3, M3x2, POW, CRS, SGN, ABS, NRM,
                                    SINCOS, EXPP, LOGP, CND, CMP, DP2ADD, DSX, DSY};
    uint32_t op;
    // Draws again when a vertex shader gets one of the two derivative instructions, which exist
    // for pixel shaders only.
    do {
      op = kOps[Pick(static_cast<int>(std::size(kOps)))];
    } while ((!pixel_ && (op == DSX || op == DSY)));
    int sources = 1;
    // The count must fit the opcode, as a missing source gets the stream refused. SGN and SINCOS
    // are among those given three; opcodes not listed take one.
    switch (op) {
      case ADD: case SUB: case MUL: case DP3: case DP4: case MIN: case MAX: case SLT: case SGE: case DST:
      case M4x4: case M4x3: case M3x4: case M3x3: case M3x2: case POW: case CRS:
        sources = 2;
        break;
      case MAD: case LRP: case CND: case CMP: case DP2ADD: case SGN: case SINCOS:
        sources = 3;
        break;
      default:
        break;
    }
    // One destination in three saturates. In pixel shaders one in four also draws a result shift
    // from -2 to 1.
    std::vector<uint32_t> ops = {Dst(R_TEMP, static_cast<uint32_t>(Pick(6)), Mask(), Pick(3) ? 0 : DM_SATURATE,
                                     pixel_ && Pick(4) == 0 ? Pick(4) - 2 : 0)};
    for (int i = 0; i < sources; ++i) ops.push_back(Source());
    // The second source of a matrix instruction names the first of several consecutive rows. A
    // fixed, unmodified c4 keeps them in the constant file, c4 to c7, where a random input
    // register could run past its end. ops[0] is the destination, so ops[2] is that source.
    if (op == M4x4 || op == M4x3 || op == M3x4 || op == M3x3 || op == M3x2) ops[2] = Src(R_CONST, 4);
    Emit(op, ops);
  }

  // The operands must include relative address tokens, because from model 2 on their number
  // becomes the length field: a destination, two sources and one address token give 4. Model 1
  // tokens carry no length.
  void Emit(uint32_t op, const std::vector<uint32_t>& operands, uint32_t flags = 0) {
    uint32_t token = op | flags;
    if (major_ >= 2) token |= static_cast<uint32_t>(operands.size()) << kInstLengthShift;
    std::vector<uint32_t> t = {token};
    t.insert(t.end(), operands.begin(), operands.end());
    for (uint32_t x : t) s_.Raw({x});
  }

  // Only conditions and loops recurse, and only below depth 2, so the recursion ends after two
  // levels. Kinds that the model does not support fall through to plain arithmetic.
  void Statement(int depth) {
    int kind = Pick(10);
    if (pixel_ && major_ == 1) {
      if (kind == 0) {
        // A co-issued pair: colour and alpha.
        Emit(ADD, {Dst(R_TEMP, 0, 0x7), Source(), Source()});
        // The co-issue flag pairs this alpha write with the colour write before it; the masks 0x7
        // and 0x8 do not overlap.
        Emit(MOV, {Dst(R_TEMP, 0, 0x8), Source()}, kCoissue);
      } else if (kind == 1) {
        s_.Op(TEXKILL, {Dst(R_TEXTURE, static_cast<uint32_t>(Pick(4)))});
      } else {
        Arithmetic();
      }
      return;
    }
    if (major_ >= 2 && depth < 2 && kind == 0) {
      s_.Op(IF, {Src(R_CONSTBOOL, static_cast<uint32_t>(Pick(2)))});
      Statement(depth + 1);
      if (Pick(2)) {
        s_.Op(ELSE);
        Statement(depth + 1);
      }
      s_.Op(ENDIF);
    } else if (major_ >= 2 && depth < 2 && kind == 1) {
      // ps_2_x gets REP, which has no loop counter; vertex shaders and ps_3_0 get LOOP.
      bool loop = major_ == 3 || !pixel_;
      if (loop) {
        s_.Op(LOOP, {Src(R_LOOP, 0), Src(R_CONSTINT, static_cast<uint32_t>(Pick(2)))});
      } else {
        s_.Op(REP, {Src(R_CONSTINT, 0)});
      }
      Statement(depth + 1);
      if (loop && (major_ == 3)) {
        // Reads c2 offset by the loop counter, so it must stay between LOOP and ENDLOOP, where the
        // counter exists.
        Emit(ADD, {Dst(R_TEMP, 1), Src(R_TEMP, 1), Src(R_CONST, 2) | kRelative, RelAddr(R_LOOP, 0)});
      }
      // The comparison code, 1 to 6, sits at bit 16 of the instruction token. The break is placed
      // inside the loop body, just before its end.
      if (Pick(2)) s_.Op(BREAKC, {Src(R_TEMP, 1), Src(R_CONST, 3)}, static_cast<uint32_t>(1 + Pick(6)) << 16);
      s_.Op(loop ? ENDLOOP : ENDREP);
    } else if (major_ >= 2 && kind == 2) {
      // The predicate is set right before the instruction that uses it. In the ADD below, the
      // predicate operand follows the destination and is counted in the length.
      s_.Op(SETP, {Dst(R_PREDICATE, 0, Mask()), Source(), Source()}, static_cast<uint32_t>(1 + Pick(6)) << 16);
      Emit(ADD, {Dst(R_TEMP, 2, Mask()), Src(R_PREDICATE, 0, Swizzle(), Pick(2) ? SM_NOT : 0), Source(), Source()},
           kPredicated);
    } else if (!pixel_ && kind == 3) {
      // Model 1 loads the address register with MOV, later models with MOVA. Likewise a model 1
      // relative source carries no address token, so one is appended only from model 2 on.
      Emit(major_ == 1 ? MOV : MOVA, {Dst(R_ADDR, 0, 1), Source()});
      std::vector<uint32_t> ops = {Dst(R_TEMP, 3), Source(), Src(R_CONST, 5) | kRelative};
      if (major_ >= 2) ops.push_back(RelAddr(R_ADDR, 0, 0));
      Emit(ADD, ops);
    } else if (kind == 4 && ((pixel_ && major_ >= 2) || (!pixel_ && major_ == 3))) {
      uint32_t sampler = pixel_ ? static_cast<uint32_t>(Pick(3)) : 0;
      uint32_t coord = pixel_ && major_ == 2 ? Src(R_TEXTURE, static_cast<uint32_t>(Pick(3))) : Src(R_TEMP, 1);
      // Forms 0 to 2 are variants of TEX stored at bit 16, form 3 is TEXLDL, and form 4, with
      // explicit gradients, is drawn for ps_3_0 only.
      int form = Pick(pixel_ && major_ == 3 ? 5 : 4);
      if (form == 3) {
        s_.Op(TEXLDL, {Dst(R_TEMP, 4), coord, Src(R_SAMPLER, sampler)});
      } else if (form == 4) {
        s_.Op(TEXLDD, {Dst(R_TEMP, 4), coord, Src(R_SAMPLER, sampler), Src(R_TEMP, 2), Src(R_TEMP, 3)});
      } else {
        s_.Op(TEX, {Dst(R_TEMP, 4), coord, Src(R_SAMPLER, sampler)}, static_cast<uint32_t>(form) << 16);
      }
    } else if (pixel_ && kind == 5) {
      s_.Op(TEXKILL, {Dst(R_TEMP, static_cast<uint32_t>(Pick(6)))});
    } else {
      Arithmetic();
    }
  }

  void Outputs() {
    if (pixel_) {
      // Pixel shaders of model 1 have no colour output register; their result is what r0 holds at
      // the end.
      if (major_ == 1) return;
      s_.Op(MOV, {Dst(R_COLOROUT, 0), Source()});
      if (Pick(2)) s_.Op(MOV, {Dst(R_COLOROUT, 1 + static_cast<uint32_t>(Pick(3))), Source()});
      if (Pick(3) == 0) s_.Op(MOV, {Dst(R_DEPTHOUT, 0, 1), Source()});
    } else if (major_ < 3) {
      // The position is written in two parts, x here and the other three components with mask 0xE,
      // so that partial writes to one output are covered.
      s_.Op(DP4, {Dst(R_RASTOUT, 0, 1), Source(), Src(R_CONST, 0)});
      s_.Op(MOV, {Dst(R_RASTOUT, 0, 0xE), Source()});
      s_.Op(MOV, {Dst(R_ATTROUT, static_cast<uint32_t>(Pick(2))), Source()});
      s_.Op(MOV, {Dst(R_TEXCRDOUT, static_cast<uint32_t>(Pick(8)), Mask()), Source()});
      if (Pick(2)) s_.Op(MOV, {Dst(R_RASTOUT, 1, 1), Source()});
      if (Pick(2)) s_.Op(MOV, {Dst(R_RASTOUT, 2, 1), Source()});
    } else {
      // Writes the four outputs that Declarations sets up for this model.
      for (uint32_t r = 0; r < 4; ++r) s_.Op(MOV, {Dst(R_OUTPUT, r), Source()});
      s_.Op(TEXLDL, {Dst(R_TEMP, 5), Src(R_TEMP, 1), Src(R_SAMPLER, 0)});
    }
  }

  std::mt19937 rng_;
  bool pixel_;
  uint32_t major_;
  Shader s_;
};

class GeneratedShaders : public ::testing::TestWithParam<uint32_t> {};

TEST_P(GeneratedShaders, TranslateAndCompile) {
  for (uint32_t seed = 1; seed <= 12; ++seed) {
    // The seed is fixed by the loop number and the version, so a failure can be repeated from the
    // seed in its message. The sum may wrap, which is well defined for unsigned values. Nine
    // models with 12 shaders each make 108 in all.
    std::vector<uint32_t> tokens = ShaderGenerator(GetParam(), seed * 7919 + GetParam()).Make();
    Program p;
    std::string error;
    ASSERT_TRUE(TranslateBytecode(tokens.data(), tokens.size(), &p, &error)) << "seed " << seed << ": " << error;
    // An empty string means that no problem was found; otherwise the text itself shows up in the
    // failure.
    ASSERT_EQ(GlslProblems(p), "") << "seed " << seed;
  }
}

INSTANTIATE_TEST_SUITE_P(Models, GeneratedShaders,
                         ::testing::Values(VsVersion(1, 1), VsVersion(2, 0), VsVersion(2, 1), VsVersion(3, 0),
                                           PsVersion(1, 1), PsVersion(1, 3), PsVersion(2, 0), PsVersion(2, 1),
                                           PsVersion(3, 0)),
                         [](const ::testing::TestParamInfo<uint32_t>& info) {
                           // Test names may hold only letters, digits and underscores, so
                           // 0xFFFE0201 becomes vs_2_1.
                           uint32_t v = info.param;
                           return std::string(v >= 0xFFFF0000u ? "ps_" : "vs_") + std::to_string((v >> 8) & 0xFF) +
                                  "_" + std::to_string(v & 0xFF);
                         });

}  // namespace
}  // namespace talvo::hlsl::tests
