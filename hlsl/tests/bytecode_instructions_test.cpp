// Bytecode translator: instructions, flow control and co-issue.
#include "hlsl/tests/bytecode_test_util.h"

namespace talvo::hlsl::tests {
namespace {

// Source operand tokens for r0 to r3 with the default swizzle and no modifier, shared by the tests
// below. They fit source positions; a destination needs its own token from Dst, even for the same
// register.
const uint32_t kR0 = Src(R_TEMP, 0), kR1 = Src(R_TEMP, 1), kR2 = Src(R_TEMP, 2), kR3 = Src(R_TEMP, 3);

// The text of main's body between the prologue's first line and the epilogue.
std::string MainBody(const Program& p) {
  // The returned text starts at main's own header and runs to the end of the shader. Subroutine
  // bodies are emitted before main, so an expectation on this text cannot be met by a line inside
  // one of them.
  size_t at = p.glsl.find("void main() {\n");
  // A missing main gives an empty string, which makes any non-empty HasSubstr expectation fail
  // instead of throwing from substr.
  return at == std::string::npos ? "" : p.glsl.substr(at);
}

// An arithmetic instruction becomes its own braced block: the value goes into z_va first and is
// then written to the destination. The braces limit the scope of z_va, so the next instruction can
// declare the same name again.
TEST(BytecodeInstructions, ArithmeticBlock) {
  Program p = Translate(Shader(VsVersion(2, 0)).Op(ADD, {Dst(R_TEMP, 0), Src(R_INPUT, 0), Src(R_CONST, 1)}).End());
  EXPECT_THAT(p.glsl, HasSubstr("  {\n    vec4 z_va = (z_v[0] + c[1]);\n    z_t[0] = z_va;\n  }\n"));
}

// Each row gives the GLSL value for one opcode. Matrix opcodes step through consecutive registers,
// so M4x4 with c4 reads c[4] to c[7], and M3x4 repeats the swizzle and negation on each row. M4x3
// and M3x2 fill the unused components with 0.0. Scalar opcodes take .x after the swizzle, as in
// .zzzz.x. SGN and SINCOS accept three sources but use the first alone.
TEST(BytecodeInstructions, ValueExpressions) {
  // The operand order differs between the token stream and GLSL's mix. LRP passes its sources to
  // mix in reverse, because mix(a, b, t) yields b at t = 1: with r0 = 1 the result is r1, with r0
  // = 0 it is r2. CMP and CND use the same order with a boolean selector, so r1 is taken where the
  // comparison holds and r2 elsewhere.
  struct Case {
    uint32_t opcode;
    // The list does not own its elements. Initialising the array of cases directly from braces
    // keeps the backing arrays alive as long as the array itself; a Case built elsewhere and
    // copied in would be left pointing at dead storage.
    std::initializer_list<uint32_t> sources;
    const char* value;
  } cases[] = {
      {SUB, {kR0, kR1}, "(z_t[0] - z_t[1])"},
      {MAD, {kR0, kR1, kR2}, "(z_t[0] * z_t[1] + z_t[2])"},
      {MUL, {kR0, kR1}, "(z_t[0] * z_t[1])"},
      {RCP, {kR0}, "vec4(1.0 / z_t[0].x)"},
      {RSQ, {Src(R_TEMP, 0, Swz(2, 2, 2, 2))}, "vec4(inversesqrt(abs(z_t[0].zzzz.x)))"},
      {DP3, {kR0, kR1}, "vec4(dot((z_t[0]).xyz, (z_t[1]).xyz))"},
      {DP4, {kR0, kR1}, "vec4(dot(z_t[0], z_t[1]))"},
      {MIN, {kR0, kR1}, "min(z_t[0], z_t[1])"},
      {MAX, {kR0, kR1}, "max(z_t[0], z_t[1])"},
      {SLT, {kR0, kR1}, "vec4(lessThan(z_t[0], z_t[1]))"},
      {SGE, {kR0, kR1}, "vec4(greaterThanEqual(z_t[0], z_t[1]))"},
      {EXP, {kR0}, "vec4(exp2(z_t[0].x))"},
      {LOG, {kR0}, "vec4(log2(abs(z_t[0].x)))"},
      {LIT, {kR0}, "z_lit(z_t[0])"},
      {DST, {kR0, kR1}, "vec4(1.0, (z_t[0]).y * (z_t[1]).y, (z_t[0]).z, (z_t[1]).w)"},
      {LRP, {kR0, kR1, kR2}, "mix(z_t[2], z_t[1], z_t[0])"},
      {FRC, {kR0}, "fract(z_t[0])"},
      {M4x4, {kR0, Src(R_CONST, 4)}, "vec4(dot(z_t[0], c[4]), dot(z_t[0], c[5]), dot(z_t[0], c[6]), dot(z_t[0], c[7]))"},
      {M4x3, {kR0, Src(R_CONST, 4)}, "vec4(dot(z_t[0], c[4]), dot(z_t[0], c[5]), dot(z_t[0], c[6]), 0.0)"},
      {M3x4, {kR0, Src(R_CONST, 4, Swz(1, 1, 1, 1), SM_NEG)},
       "vec4(dot((z_t[0]).xyz, ((-c[4].yyyy)).xyz), dot((z_t[0]).xyz, ((-c[5].yyyy)).xyz), "
       "dot((z_t[0]).xyz, ((-c[6].yyyy)).xyz), dot((z_t[0]).xyz, ((-c[7].yyyy)).xyz))"},
      {M3x2, {Src(R_INPUT, 0), Src(R_CONST, 4)},
       "vec4(dot((z_v[0]).xyz, (c[4]).xyz), dot((z_v[0]).xyz, (c[5]).xyz), 0.0, 0.0)"},
      {POW, {kR0, kR1}, "vec4(pow(abs(z_t[0].x), z_t[1].x))"},
      {CRS, {kR0, kR1}, "vec4(cross((z_t[0]).xyz, (z_t[1]).xyz), 0.0)"},
      {SGN, {kR0, kR1, kR2}, "sign(z_t[0])"},
      {ABS, {kR0}, "abs(z_t[0])"},
      {NRM, {kR0}, "(z_t[0] * inversesqrt(dot((z_t[0]).xyz, (z_t[0]).xyz)))"},
      {SINCOS, {kR0, kR1, kR2}, "vec4(cos(z_t[0].x), sin(z_t[0].x), 0.0, 0.0)"},
      {EXPP, {kR0}, "vec4(exp2(z_t[0].x))"},
      {LOGP, {kR0}, "vec4(log2(abs(z_t[0].x)))"},
      {CMP, {kR0, kR1, kR2}, "mix(z_t[2], z_t[1], greaterThanEqual(z_t[0], vec4(0.0)))"},
      {CND, {kR0, kR1, kR2}, "mix(z_t[2], z_t[1], greaterThan(z_t[0], vec4(0.5)))"},
      {DP2ADD, {kR0, kR1, Src(R_TEMP, 2, Swz(3, 3, 3, 3))}, "vec4(dot((z_t[0]).xy, (z_t[1]).xy) + z_t[2].wwww.x)"},
      {DSX, {kR0}, "dFdx(z_t[0])"},
      {DSY, {kR0}, "dFdy(z_t[0])"},
  };
  // A ps_3_0 shader carries the whole table because it includes DSX, which vs_3_0 refuses, as
  // OtherRefusals checks.
  for (const Case& c : cases) {
    // The destination is r3, which none of the rows reads, so the register written never appears
    // inside an expected value.
    std::vector<uint32_t> ops = {Dst(R_TEMP, 3)};
    ops.insert(ops.end(), c.sources);
    // From bit 24 up the instruction token holds the number of operand tokens after it. For MAD
    // that is one destination and three sources, so 4 << 24; a wrong count would shift where the
    // next instruction is read.
    std::vector<uint32_t> tokens = {PsVersion(3, 0), c.opcode | static_cast<uint32_t>(ops.size()) << 24};
    tokens.insert(tokens.end(), ops.begin(), ops.end());
    // The closing mov copies r3 to the colour output, so the computed value is used by the shader.
    tokens.insert(tokens.end(), {MOV | 2u << 24, Dst(R_COLOROUT, 0), kR3, kEnd});
    Program p = Translate(tokens);
    // Matching from the declaration through the semicolon pins the complete expression. Without
    // the ending, a value that merely begins with the expected text would pass. The opcode is
    // printed because the rows have no names.
    EXPECT_THAT(p.glsl, HasSubstr(std::string("vec4 z_va = ") + c.value + ";\n")) << "opcode " << c.opcode;
  }
}

// In vs_1_1, expp and logp fill four different components through helper functions, while the
// later models broadcast one scalar. For s = 2.5, z_expp1 gives exp2(2) = 4, the fraction 0.5,
// exp2(2.5), about 5.66, and 1. For s = -10, z_logp1 takes a = 10 and e = 3, giving 3, 10 / 8 =
// 1.25, log2(10), about 3.32, and 1.
TEST(BytecodeInstructions, ShaderModelOneHelpers) {
  Program p = Translate(Shader(VsVersion(1, 1))
                            .Op(EXPP, {Dst(R_TEMP, 0), Src(R_INPUT, 0)})
                            .Op(LOGP, {Dst(R_TEMP, 1), Src(R_INPUT, 0)})
                            .Op(LIT, {Dst(R_TEMP, 2), Src(R_INPUT, 0)})
                            .Op(MOV, {Dst(R_RASTOUT, 0), Src(R_TEMP, 0)})
                            .End());
  EXPECT_THAT(p.glsl, HasSubstr("vec4 z_va = z_expp1(z_v[0].x);"));
  EXPECT_THAT(p.glsl, HasSubstr("vec4 z_va = z_logp1(z_v[0].x);"));
  EXPECT_THAT(p.glsl, HasSubstr("vec4 z_expp1(float s) { return vec4(exp2(floor(s)), fract(s), exp2(s), 1.0); }\n"));
  EXPECT_THAT(p.glsl, HasSubstr("vec4 z_logp1(float s) {\n  float a = abs(s), e = floor(log2(a));\n"
                                "  return vec4(e, a / exp2(e), log2(a), 1.0);\n}\n"));
  // lit leaves z at 0 whenever y is not positive (pow(0, p) is not defined for p <= 0).
  EXPECT_THAT(p.glsl, HasSubstr("s.x > 0.0 && s.y > 0.0 ? pow(s.y, p) : 0.0"));

  // The same opcode in vs_2_0 must leave out both the call and the helper's definition, since
  // either would contain the name.
  Program q = Translate(Shader(VsVersion(2, 0)).Op(EXPP, {Dst(R_RASTOUT, 0), Src(R_INPUT, 0)}).End());
  EXPECT_THAT(q.glsl, Not(HasSubstr("z_expp1")));
}

// The declared sampler type decides how many coordinate components a sample passes: xy for 2D, xyz
// for cube and volume. The control bits then choose between plain, projected and biased sampling,
// and the shader type decides whether Z_BIAS is added.
TEST(BytecodeInstructions, Samples) {
  const uint32_t t0 = Src(R_TEXTURE, 0);
  // The sampler number defaults to 2 while the coordinate and destination registers are 0, so a
  // mix-up of the indices would show in the text. The control value goes into the tex token
  // itself, which is how project and bias are told apart from a plain sample.
  auto ps2 = [&](uint32_t stt, uint32_t control, uint32_t sampler = 2) {
    return Translate(Shader(PsVersion(2, 0))
                         .DclSamp(sampler, stt)
                         .DclInput(R_TEXTURE, 0, U_TEXCOORD)
                         .Op(TEX, {Dst(R_TEMP, 0), t0, Src(R_SAMPLER, sampler)}, control)
                         .Op(MOV, {Dst(R_COLOROUT, 0), kR0})
                         .End())
        .glsl;
  };
  EXPECT_THAT(ps2(STT_CUBE, 0), HasSubstr("vec4 z_va = texture(z_s2, (z_tc[0]).xyz, Z_BIAS(2));"));
  EXPECT_THAT(ps2(STT_2D, 0), HasSubstr("vec4 z_va = texture(z_s2, (z_tc[0]).xy, Z_BIAS(2));"));
  // For 2D the four-component coordinate goes to textureProj, which divides by its last component,
  // w. For a volume the translator writes the division out instead: a coordinate (2, 4, 6, 2)
  // samples at (1, 2, 3).
  EXPECT_THAT(ps2(STT_2D, kTexldProject), HasSubstr("vec4 z_va = textureProj(z_s2, z_tc[0], Z_BIAS(2));"));
  EXPECT_THAT(ps2(STT_VOLUME, kTexldProject), HasSubstr("texture(z_s2, (z_tc[0]).xyz / (z_tc[0]).w, Z_BIAS(2))"));
  // The instruction's own bias comes from the coordinate's w and is added to the sampler's Z_BIAS,
  // so neither replaces the other. Sampler 13 also shows that the same number reaches both the
  // sampler name and the macro.
  EXPECT_THAT(ps2(STT_2D, kTexldBias, 13), HasSubstr("texture(z_s13, (z_tc[0]).xy, (z_tc[0]).w + Z_BIAS(13))"));

  // The sources of texldd are the coordinate, the sampler and then the two gradients. The
  // gradients are cut to the same component count as the coordinate, xyz for this cube. TEXLDL has
  // no separate level operand and takes the level from the coordinate's w. Neither expected call
  // has a Z_BIAS, as both state their level of detail explicitly.
  Program grad = Translate(Shader(PsVersion(3, 0))
                               .DclSamp(0, STT_CUBE)
                               .Op(TEXLDD, {Dst(R_TEMP, 0), kR1, Src(R_SAMPLER, 0), kR2, kR3})
                               .Op(TEXLDL, {Dst(R_TEMP, 1), kR1, Src(R_SAMPLER, 0)})
                               .Op(ADD, {Dst(R_COLOROUT, 0), kR0, kR1})
                               .End());
  EXPECT_THAT(grad.glsl, HasSubstr("textureGrad(z_s0, (z_t[1]).xyz, (z_t[2]).xyz, (z_t[3]).xyz)"));
  EXPECT_THAT(grad.glsl, HasSubstr("textureLod(z_s0, (z_t[1]).xyz, (z_t[1]).w)"));

  // A vertex shader has no level-of-detail bias: the prelude gives it none and
  // GLSL allows none outside pixel shaders.
  Program vs = Translate(Shader(VsVersion(3, 0))
                             .DclSamp(0, STT_2D)
                             .DclInput(R_OUTPUT, 0, U_POSITION)
                             .Op(TEX, {Dst(R_TEMP, 0), kR1, Src(R_SAMPLER, 0)})
                             .Op(TEX, {Dst(R_TEMP, 1), kR1, Src(R_SAMPLER, 0)}, kTexldProject)
                             .Op(TEX, {Dst(R_TEMP, 2), kR1, Src(R_SAMPLER, 0)}, kTexldBias)
                             .Op(TEXLDL, {Dst(R_TEMP, 3), kR1, Src(R_SAMPLER, 0)})
                             .Op(MOV, {Dst(R_OUTPUT, 0), kR0})
                             .End());
  EXPECT_THAT(vs.glsl, HasSubstr("vec4 z_va = texture(z_s0, (z_t[1]).xy);"));
  EXPECT_THAT(vs.glsl, HasSubstr("vec4 z_va = textureProj(z_s0, z_t[1]);"));
  EXPECT_THAT(vs.glsl, HasSubstr("vec4 z_va = textureLod(z_s0, (z_t[1]).xy, (z_t[1]).w);"));
  // This covers the third sample too, which sets kTexldBias: even an explicit request for a bias
  // must not bring the macro into a vertex shader.
  EXPECT_THAT(vs.glsl, Not(HasSubstr("Z_BIAS")));

  // Type 2 is the constant file. The sampler operand is checked by register type, so a constant in
  // that position is refused rather than read as sampler 0.
  EXPECT_EQ(Refusal(Shader(PsVersion(2, 0)).Op(TEX, {Dst(R_TEMP, 0), kR1, Src(R_CONST, 0)}).End()),
            "bytecode: texture sample from register type 2");
}

// In ps_1_1 to ps_1_3 these instructions carry just a destination, and its number also selects the
// coordinate set and the sampler. Two arrays keep the roles apart: z_tc holds the interpolated
// coordinates and z_tx the value the register has after tex or texcoord.
TEST(BytecodeInstructions, PixelShaderOneTextureInstructions) {
  Program p = Translate(Shader(PsVersion(1, 1))
                            .Op(TEX, {Dst(R_TEXTURE, 0)})
                            .Op(TEXCOORD, {Dst(R_TEXTURE, 1)})
                            .Op(TEXKILL, {Dst(R_TEXTURE, 2)})
                            .Op(ADD, {Dst(R_TEMP, 0), Src(R_TEXTURE, 0), Src(R_TEXTURE, 1)})
                            .End());
  // Texcoord clamps xyz to 0..1 and sets w to 1, so a coordinate of (2, -1, 0.5, 3) is stored as
  // (1, 0, 0.5, 1). These writes go straight to z_tx, with no z_va block.
  EXPECT_THAT(p.glsl, HasSubstr("  z_tx[0] = texture(z_s0, z_tc[0].xy, Z_BIAS(0));\n"
                                "  z_tx[1] = vec4(clamp(z_tc[1].xyz, 0.0, 1.0), 1.0);\n"));
  // texkill decides on the interpolated coordinates of set 2, which are loaded.
  EXPECT_THAT(p.glsl, HasSubstr("  if (any(lessThan(z_tc[2].xyz, vec3(0.0)))) discard;\n"));
  EXPECT_THAT(p.glsl, HasSubstr("  z_tc[2] = z_var2;\n"));
  // Set 2 is listed although texkill is its sole reader. Dropping it from the varyings would leave
  // the discard test without an input.
  EXPECT_EQ(p.varyings, (std::vector<Semantic>{{5, 0}, {5, 1}, {5, 2}}));
  // Three texture registers are used but only tex samples, so s0 is the one sampler reported. It
  // has no dcl here and is given type 12, for which the coordinate above is cut to xy.
  ASSERT_EQ(p.samplers.size(), 1u);
  EXPECT_EQ(p.samplers[0].type, 12u);

  // A stray dcl made the sampler a cube: the coordinate follows it.
  Program c = Translate(Shader(PsVersion(1, 1)).Op(TEX, {Dst(R_TEXTURE, 0)}).DclSamp(0, STT_CUBE).End());
  EXPECT_THAT(c.glsl, HasSubstr("z_tx[0] = texture(z_s0, z_tc[0].xyz, Z_BIAS(0));"));

  // On a temporary, texkill tests the register's own value instead of interpolated coordinates. It
  // still looks at xyz alone in this version.
  Program r = Translate(Shader(PsVersion(1, 3)).Op(TEXKILL, {Dst(R_TEMP, 1)}).End());
  EXPECT_THAT(r.glsl, HasSubstr("if (any(lessThan(z_t[1].xyz, vec3(0.0)))) discard;"));

  // From ps_2_0 on, w takes part as well: a register holding (1, 1, 1, -1) is discarded here but
  // kept under ps_1_3.
  Program q = Translate(Shader(PsVersion(2, 0)).Op(TEXKILL, {Dst(R_TEMP, 1)}).End());
  EXPECT_THAT(q.glsl, HasSubstr("  if (any(lessThan(z_t[1], vec4(0.0)))) discard;\n"));

  // The register type allowed for these instructions depends on the version. Texkill on a texture
  // register is valid in ps_1_1 but refused in ps_2_0, while tex in ps_1_1 must write a texture
  // register and so refuses r0.
  EXPECT_EQ(Refusal(Shader(PsVersion(2, 0)).Op(TEXKILL, {Dst(R_TEXTURE, 0)}).End()),
            "bytecode: unsupported destination register type 3");
  EXPECT_EQ(Refusal(Shader(PsVersion(1, 1)).Op(TEXBEM, {Dst(R_TEXTURE, 1), Src(R_TEXTURE, 0)}).End()),
            "bytecode: ps_1_x texture instruction 67 is not supported");
  EXPECT_EQ(Refusal(Shader(PsVersion(1, 2)).Op(BEM, {Dst(R_TEMP, 1), kR0, kR1}).End()),
            "bytecode: ps_1_x texture instruction 89 is not supported");
  EXPECT_EQ(Refusal(Shader(PsVersion(1, 1)).Op(TEX, {Dst(R_TEMP, 0)}).End()),
            "bytecode: unsupported destination register type 0");
}

// The masks 0x7 and 0x8 split r0 into xyz and w. Both values are computed, into z_va and z_vb,
// before the first write, so neither half can see the other's result. The co-issue mark sits on
// the second instruction, so whether the first is half of a pair is known only from the one after
// it.
TEST(BytecodeInstructions, CoIssue) {
  // The pair reads r0 before either half writes it.
  Program p = Translate(Shader(PsVersion(1, 1))
                            .Op(TEX, {Dst(R_TEXTURE, 0)})
                            .Op(MUL, {Dst(R_TEMP, 0, 0x7), Src(R_TEXTURE, 0), Src(R_INPUT, 0)})
                            .Op(MOV, {Dst(R_TEMP, 0, 0x8), Src(R_INPUT, 0)}, kCoissue)
                            .End());
  EXPECT_THAT(p.glsl, HasSubstr("  {\n    vec4 z_va = (z_tx[0] * z_v[0]);\n    vec4 z_vb = z_v[0];\n"
                                "    z_t[0].xyz = (z_va).xyz;\n    z_t[0].w = (z_vb).w;\n  }\n"));

  // Every instruction is either translated or the shader is refused: a
  // chain of three would drop the first, a directly written partner would
  // lose the other half.
  const uint32_t v0 = Src(R_INPUT, 0);
  EXPECT_EQ(Refusal(Shader(PsVersion(1, 1))
                        .Op(ADD, {Dst(R_TEMP, 0, 0x7), v0, v0})
                        .Op(MOV, {Dst(R_TEMP, 0, 0x8), v0}, kCoissue)
                        .Op(MOV, {Dst(R_TEMP, 1, 0x8), v0}, kCoissue)
                        .End()),
            "bytecode: more than two co-issued instructions");
  // Pairing needs two instructions that go through a value and a write. Here the marked one,
  // texkill, has no value to hold back; in the next case it is the preceding tex, which writes
  // z_tx directly. Both give the same message.
  EXPECT_EQ(Refusal(Shader(PsVersion(1, 1))
                        .Op(ADD, {Dst(R_TEMP, 0, 0x7), v0, v0})
                        .Op(TEXKILL, {Dst(R_TEXTURE, 0)}, kCoissue)
                        .End()),
            "bytecode: co-issued instruction without a partner");
  EXPECT_EQ(Refusal(Shader(PsVersion(1, 1))
                        .Op(TEX, {Dst(R_TEXTURE, 0)})
                        .Op(MOV, {Dst(R_TEMP, 0, 0x8), v0}, kCoissue)
                        .End()),
            "bytecode: co-issued instruction without a partner");
  // A co-issue mark on the very first instruction has nothing to pair with
  // and is translated alone.
  Program first = Translate(Shader(PsVersion(1, 1)).Op(MOV, {Dst(R_TEMP, 0), v0}, kCoissue).End());
  EXPECT_THAT(first.glsl, HasSubstr("vec4 z_va = z_v[0];"));
}

// A loop's integer register holds the count in x, the start of aL in y and the step in z. With i0
// = (4, 0, 1, 0) the body runs four times with aL = 0, 1, 2, 3. A register set by defi is written
// as a literal, while i1 and i2 are read from z_i.
TEST(BytecodeInstructions, LoopsAndReps) {
  Program p = Translate(Shader(VsVersion(3, 0))
                            .DefI(0, 4, 0, 1, 0)
                            .Op(LOOP, {Src(R_LOOP, 0), Src(R_CONSTINT, 0)})
                            .Op(REP, {Src(R_CONSTINT, 1)})
                            .Op(ADD, {Dst(R_TEMP, 0), kR0, Src(R_CONST, 0) | kRelative, RelAddr(R_LOOP, 0)})
                            .Op(BREAK)
                            .Op(ENDREP)
                            .Op(ENDLOOP)
                            .Op(LOOP, {Src(R_LOOP, 0), Src(R_CONSTINT, 2)})
                            .Op(BREAKC, {kR0, kR1}, 4u << 16)
                            .Op(ENDLOOP)
                            .End());
  // The old z_aL is saved and put back, so code after a loop, or around a nested one, sees its own
  // counter again. The number in the helper names rises with each loop or rep opened, giving 0, 1
  // and 2 here, and is not reused after a close. The break sits in the rep and leaves the rep
  // alone; the outer loop goes on.
  EXPECT_THAT(MainBody(p), HasSubstr(
      "  {\n"
      "    int z_saved_aL0 = z_aL;\n"
      "    ivec4 z_li0 = ivec4(4, 0, 1, 0);\n"
      "    z_aL = z_li0.y;\n"
      "    for (int z_n0 = 0; z_n0 < z_li0.x; z_n0++, z_aL += z_li0.z) {\n"
      "      for (int z_rep1 = 0; z_rep1 < z_i[1].x; z_rep1++) {\n"
      "        {\n"
      "          vec4 z_va = (z_t[0] + z_crel(z_aL + 0));\n"
      "          z_t[0] = z_va;\n"
      "        }\n"
      "        break;\n"
      "      }\n"
      "    }\n"
      "    z_aL = z_saved_aL0;\n"
      "  }\n"
      "  {\n"
      "    int z_saved_aL2 = z_aL;\n"
      "    ivec4 z_li2 = z_i[2];\n"
      "    z_aL = z_li2.y;\n"
      "    for (int z_n2 = 0; z_n2 < z_li2.x; z_n2++, z_aL += z_li2.z) {\n"
      "      if (z_t[0].x < z_t[1].x) break;\n"
      "    }\n"
      "    z_aL = z_saved_aL2;\n"
      "  }\n"));
}

// A condition may be a defined boolean, a boolean uniform, a comparison or a predicate. Booleans
// are packed four to a vector, so b6 is z_b[6 / 4][6 % 4], that is z_b[1][2]. Comparisons and
// predicates use .x after the swizzle, and a negated predicate gets a leading exclamation mark.
TEST(BytecodeInstructions, ConditionsAndPredicates) {
  Program p = Translate(Shader(PsVersion(3, 0))
                            .DefB(0, true)
                            .Op(SETP, {Dst(R_PREDICATE, 0, 0x3), kR0, kR1}, 1u << 16)
                            .Op(IF, {Src(R_CONSTBOOL, 0)})
                            .Op(IF, {Src(R_CONSTBOOL, 6)})
                            .Op(ELSE)
                            .Op(IFC, {Src(R_TEMP, 0, Swz(1, 1, 1, 1)), kR1}, 2u << 16)
                            .Op(ENDIF)
                            .Op(ENDIF)
                            .Op(IF, {Src(R_PREDICATE, 0, Swz(1, 1, 1, 1), SM_NOT)})
                            .Op(REP, {Src(R_CONSTINT, 0)})
                            .Op(BREAKP, {Src(R_PREDICATE, 0)})
                            .Op(ENDREP)
                            .Op(ENDIF)
                            .Op(ENDIF)
                            .Op(MOV, {Dst(R_COLOROUT, 0), kR0})
                            .End());
  // The whole nesting is compared as one string, so a wrong indent or a misplaced brace fails too.
  // The rep is numbered 0 although three ifs were opened before it: an if does not use up a loop
  // number.
  EXPECT_THAT(MainBody(p), HasSubstr(
      "  z_p0.xy = greaterThan(z_t[0], z_t[1]).xy;\n"
      "  if (true) {\n"
      "    if ((z_b[1][2] != 0)) {\n"
      "    } else {\n"
      "      if (z_t[0].yyyy.x == z_t[1].x) {\n"
      "      }\n"
      "    }\n"
      "    if (!z_p0.yyyy.x) {\n"
      "      for (int z_rep0 = 0; z_rep0 < z_i[0].x; z_rep0++) {\n"
      "        if (z_p0.x) break;\n"
      "      }\n"
      "    }\n"
      "  }\n"));

  // The values 0 and 7 lie just outside the valid comparison codes 1 to 6.
  for (uint32_t code : {0u, 7u}) {
    EXPECT_EQ(Refusal(Shader(PsVersion(3, 0)).Op(SETP, {Dst(R_PREDICATE, 0), kR0, kR1}, code << 16).End()),
              "bytecode: bad setp comparison");
  }
  // The order follows the comparison codes, with code 1 at index 0, so the entries must not be
  // sorted or regrouped.
  const char* fn[] = {"greaterThan", "equal", "greaterThanEqual", "lessThan", "notEqual", "lessThanEqual"};
  for (uint32_t code = 1; code <= 6; ++code) {
    // A destination mask of 0 is taken as the full mask, which is why xyzw is expected on both
    // sides of the assignment.
    Program s = Translate(Shader(VsVersion(2, 1)).Op(SETP, {Dst(R_PREDICATE, 0, 0), kR0, kR1}, code << 16).End());
    EXPECT_THAT(s.glsl, HasSubstr(std::string("z_p0.xyzw = ") + fn[code - 1] + "(z_t[0], z_t[1]).xyzw;"));
  }
}

// Each label becomes a GLSL function without parameters. A ret at the outer level ends the body
// being read, and instructions between main's ret and the first label are dropped.
TEST(BytecodeInstructions, Subroutines) {
  const uint32_t l1 = Src(R_LABEL, 1), l2 = Src(R_LABEL, 2);
  Program p = Translate(Shader(VsVersion(2, 0))
                            .Op(CALL, {l2})
                            .Op(CALLNZ, {l1, Src(R_CONSTBOOL, 3)})
                            .Op(RET)
                            .Op(MOV, {Dst(R_TEMP, 5), kR0})  // after main's ret: not translated
                            .Op(LABEL, {l2})
                            .Op(CALL, {l1})
                            .Op(RET)
                            .Op(LABEL, {l1})
                            .Op(MOV, {Dst(R_TEMP, 1), kR0})
                            .End());  // the last subroutine is closed without its ret
  // Prototypes come first because GLSL needs a function declared before it is called. Prototypes
  // and bodies are ordered by label number, not by position in the tokens: label 2 is defined
  // first here but printed second.
  EXPECT_THAT(p.glsl, HasSubstr("void z_l1();\nvoid z_l2();\n"
                                "void z_l1() {\n  {\n    vec4 z_va = z_t[0];\n    z_t[1] = z_va;\n  }\n}\n"
                                "void z_l2() {\n  z_l1();\n}\n"
                                "\nvoid main() {\n"));
  // Calling b3 through callnz reads z_b[0][3], since 3 / 4 is 0 and 3 % 4 is 3.
  EXPECT_THAT(MainBody(p), HasSubstr("  z_l2();\n  if ((z_b[0][3] != 0)) z_l1();\n"));
  EXPECT_THAT(p.glsl, Not(HasSubstr("z_t[5] = ")));

  Program q = Translate(Shader(VsVersion(2, 1))
                            .Op(CALLNZ, {l1, Src(R_PREDICATE, 0, Swz(2, 2, 2, 2), SM_NOT)})
                            .Op(RET)
                            .Op(LABEL, {l1})
                            .Op(RET)
                            .End());
  EXPECT_THAT(q.glsl, HasSubstr("  if (!z_p0.zzzz.x) z_l1();\n"));

  // Calls GLSL could not compile are refused here rather than in the device.
  EXPECT_EQ(Refusal(Shader(VsVersion(2, 0)).Op(CALL, {Src(R_LABEL, 3)}).Op(RET).Op(LABEL, {l1}).Op(RET).End()),
            "bytecode: call of undefined label 3");
  // The cycle is 1 to 2 to 3 and back to 1, and the message names the label whose repeated call
  // closes it. A cycle means meeting a label again while its own calls are still being followed.
  // Just having seen it before is not enough, or the last case, where 1 and 2 both call 3, would
  // be refused.
  EXPECT_EQ(Refusal(Shader(VsVersion(2, 0))
                        .Op(CALL, {l1}).Op(RET)
                        .Op(LABEL, {l1}).Op(CALLNZ, {l2, Src(R_CONSTBOOL, 0)}).Op(RET)
                        .Op(LABEL, {l2}).Op(CALL, {Src(R_LABEL, 3)}).Op(RET)
                        .Op(LABEL, {Src(R_LABEL, 3)}).Op(CALL, {l1}).Op(RET)
                        .End()),
            "bytecode: recursive call of label 1");
  // Main never calls label 2, yet its call to itself is refused: the search has to cover
  // subroutines that main does not reach, as they are emitted as well.
  EXPECT_EQ(Refusal(Shader(VsVersion(2, 0)).Op(RET).Op(LABEL, {l2}).Op(CALL, {l2}).Op(RET).End()),
            "bytecode: recursive call of label 2");
  // Two subroutines calling a third is no cycle.
  Translate(Shader(VsVersion(2, 0))
                .Op(CALL, {l1}).Op(CALL, {l2}).Op(RET)
                .Op(LABEL, {l1}).Op(CALL, {Src(R_LABEL, 3)}).Op(RET)
                .Op(LABEL, {l2}).Op(CALL, {Src(R_LABEL, 3)}).Op(RET)
                .Op(LABEL, {Src(R_LABEL, 3)}).Op(RET)
                .End());
}

// A closing instruction must match the innermost open block, so endif inside a rep reports a
// missing if even where an outer one might exist. A ret, a label or the end of the tokens ends the
// current body, and a block still open at that point is reported as unterminated.
TEST(BytecodeInstructions, UnbalancedFlowControlIsRefused) {
  const uint32_t b0 = Src(R_CONSTBOOL, 0), i0 = Src(R_CONSTINT, 0), aL = Src(R_LOOP, 0), l1 = Src(R_LABEL, 1);
  struct Case {
    const char* what;
    std::vector<uint32_t> tokens;
    // The message is stored without the common "bytecode: " prefix, which the loop adds.
    const char* error;
  } cases[] = {
      {"else without if", Shader(VsVersion(2, 0)).Op(ELSE).End(), "else without if"},
      {"second else", Shader(VsVersion(2, 0)).Op(IF, {b0}).Op(ELSE).Op(ELSE).Op(ENDIF).End(), "else without if"},
      {"endif without if", Shader(VsVersion(2, 0)).Op(ENDIF).End(), "endif without if"},
      {"endif closing a rep", Shader(VsVersion(2, 0)).Op(REP, {i0}).Op(ENDIF).End(), "endif without if"},
      {"if left open", Shader(VsVersion(2, 0)).Op(IF, {b0}).End(), "unterminated if"},
      {"stray endloop", Shader(VsVersion(2, 0)).Op(ENDLOOP).End(), "unbalanced end of loop"},
      {"endrep closing an if", Shader(VsVersion(2, 0)).Op(REP, {i0}).Op(IF, {b0}).Op(ENDREP).End(),
       "unbalanced end of loop"},
      {"loop left open", Shader(VsVersion(2, 0)).Op(LOOP, {aL, i0}).End(), "unterminated loop"},
      {"rep left open in a subroutine", Shader(VsVersion(2, 0)).Op(RET).Op(LABEL, {l1}).Op(REP, {i0}).End(),
       "unterminated loop"},
      {"ret inside an if", Shader(VsVersion(2, 0)).Op(IF, {b0}).Op(RET).Op(ENDIF).End(), "unterminated if"},
      {"label with main's loop open", Shader(VsVersion(2, 0)).Op(REP, {i0}).Op(LABEL, {l1}).Op(RET).End(),
       "unterminated loop"},
      {"label inside a subroutine", Shader(VsVersion(2, 0)).Op(RET).Op(LABEL, {l1}).Op(LABEL, {Src(R_LABEL, 2)}).End(),
       "label inside a subroutine"},
      {"label defined twice", Shader(VsVersion(2, 0)).Op(RET).Op(LABEL, {l1}).Op(RET).Op(LABEL, {l1}).Op(RET).End(),
       "label 1 defined twice"},
      {"break outside a loop", Shader(VsVersion(2, 0)).Op(IF, {b0}).Op(BREAK).Op(ENDIF).End(), "break outside a loop"},
      {"breakc outside a loop", Shader(PsVersion(2, 1)).Op(BREAKC, {kR0, kR1}, 1u << 16).End(), "break outside a loop"},
      {"breakp outside a loop", Shader(PsVersion(2, 1)).Op(BREAKP, {Src(R_PREDICATE, 0)}).End(), "break outside a loop"},
  };
  // Several rows expect the same message, break outside a loop for example, so the row's name is
  // printed to tell which one failed.
  for (const Case& c : cases) EXPECT_EQ(Refusal(c.tokens), std::string("bytecode: ") + c.error) << c.what;
}

// Whether an opcode is supported depends on shader type and version: texkill is fine in pixel
// shaders but refused in vs_3_0, and texcoord works in ps_1_1 but not in ps_2_0. The messages
// print the opcode in decimal. In the last row rep treats its operand as an integer register
// whatever type the token names, so c20 is reported as number 20 of type 7, past the sixteen
// entries of z_i.
TEST(BytecodeInstructions, OtherRefusals) {
  struct Case {
    std::vector<uint32_t> tokens;
    const char* error;
  } cases[] = {
      {Shader(PsVersion(2, 0)).Op(ADD, {Dst(R_TEMP, 0), kR0}).End(), "opcode 2 with too few sources"},
      {Shader(PsVersion(2, 0)).Op(TEXLDD, {Dst(R_TEMP, 0), kR0, Src(R_SAMPLER, 0), kR1}).End(),
       "opcode 93 with too few sources"},
      {Shader(PsVersion(2, 0)).Op(TEXM3x3DIFF, {Dst(R_TEMP, 0), kR0}).End(), "unsupported opcode 75 in ps_2_0"},
      {Shader(VsVersion(1, 1)).Op(97, {Dst(R_TEMP, 0), kR0}).End(), "unsupported opcode 97 in vs_1_1"},
      {Shader(VsVersion(3, 0)).Op(DSX, {Dst(R_TEMP, 0), kR0}).End(), "unsupported opcode 91 in vs_3_0"},
      {Shader(VsVersion(3, 0)).Op(TEXKILL, {Dst(R_TEMP, 0)}).End(), "unsupported opcode 65 in vs_3_0"},
      {Shader(PsVersion(2, 0)).Op(TEXCOORD, {Dst(R_TEMP, 0)}).End(), "unsupported opcode 64 in ps_2_0"},
      {Shader(PsVersion(2, 0)).Op(PHASE, {Dst(R_TEMP, 0)}).End(), "ps_1_4 phases are not supported"},
      // Flow control reads its operands by position: missing ones refuse the shader.
      {Shader(VsVersion(2, 0)).Op(CALL).End(), "opcode 25 with too few sources"},
      {Shader(VsVersion(2, 0)).Op(CALLNZ, {Src(R_LABEL, 0)}).End(), "opcode 26 with too few sources"},
      {Shader(VsVersion(2, 0)).Op(LOOP, {Src(R_LOOP, 0)}).Op(ENDLOOP).End(), "opcode 27 with too few sources"},
      {Shader(VsVersion(2, 0)).Op(REP).Op(ENDREP).End(), "opcode 38 with too few sources"},
      {Shader(VsVersion(2, 0)).Op(IF).Op(ENDIF).End(), "opcode 40 with too few sources"},
      {Shader(PsVersion(2, 1)).Op(IFC, {kR0}, 1u << 16).Op(ENDIF).End(), "opcode 41 with too few sources"},
      {Shader(VsVersion(2, 0)).Op(LABEL).End(), "opcode 30 with too few sources"},
      {Shader(VsVersion(2, 1)).Op(SETP, {Dst(R_PREDICATE, 0), kR0}, 1u << 16).End(), "opcode 94 with too few sources"},
      {Shader(VsVersion(2, 0)).Op(REP, {Src(R_CONST, 20)}).Op(ENDREP).End(),
       "register number 20 out of range for register type 7"},
  };
  // The rows carry no names, so a failure is identified by the opcode or register number in the
  // message.
  for (const Case& c : cases) EXPECT_EQ(Refusal(c.tokens), std::string("bytecode: ") + c.error);
}

}  // namespace
}  // namespace talvo::hlsl::tests
