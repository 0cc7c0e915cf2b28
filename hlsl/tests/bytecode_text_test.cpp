// Bytecode translator: assembly of the GLSL body, varyings and outputs.
#include "hlsl/tests/bytecode_test_util.h"

namespace talvo::hlsl::tests {
namespace {

// Checks the GLSL text and the accompanying record that the translator produces, without running
// anything. Tests assemble a token stream, pass it through Translate, which also requires that the
// GLSL compiles, and then compare text and fields; streams that must be rejected go through
// Refusal and are matched on the error message. The first test pins two complete outputs, while
// the later ones match runs of adjacent lines, so the order of declarations and of the closing
// assignments is fixed as well. The last test sends a record through its byte form and back.
TEST(BytecodeText, EmptyShadersWholeText) {
  // The stream holds only the version and end tokens. The temporary array still has one element,
  // since a GLSL array cannot have size zero.
  Program vs = Translate({VsVersion(3, 0), kEnd});
  // The whole text is compared, so any change to the fixed declarations or their spacing shows
  // here. No position is assigned because this shader declares no position output.
  EXPECT_EQ(vs.glsl,
            "// vs_3_0, translated from shader bytecode\n"
            "\n"
            "vec4 z_t[1];\nivec4 z_a0;\nint z_aL;\nbvec4 z_p0;\nvec4 z_v[16];\nvec4 z_o[12];\n"
            "\n"
            "void main() {\n"
            "  for (int i = 0; i < 1; i++) z_t[i] = vec4(0.0);\n"
            "  for (int i = 0; i < 12; i++) z_o[i] = vec4(0.0, 0.0, 0.0, 1.0);\n"
            "}\n");
  // With no constant read, the register count is 0 and the text has no uniform block.
  EXPECT_EQ(vs.float_registers, 0u);

  // A pixel shader 1.x always has colour output 0: r0.
  Program ps = Translate({PsVersion(1, 1), kEnd});
  // The order at the end matters: r0 goes to z_oc[0], that goes to the real output, and z_color0
  // then works on the finished output.
  EXPECT_EQ(ps.glsl,
            "// ps_1_1, translated from shader bytecode\n"
            "layout(location = 0) out vec4 z_c0;\n"
            "\n"
            "vec4 z_t[1];\nivec4 z_a0;\nint z_aL;\nbvec4 z_p0;\n"
            "vec4 z_v[16];\nvec4 z_oc[4];\nvec4 z_odepth;\nvec4 z_tx[8];\nvec4 z_tc[8];\n"
            "\n"
            "void main() {\n"
            "  for (int i = 0; i < 1; i++) z_t[i] = vec4(0.0);\n"
            "  z_oc[0] = z_t[0];\n"
            "  z_c0 = z_oc[0];\n"
            "  z_color0(z_c0);\n"
            "}\n");
  // This field is a bit mask and not a count; bit 0 stands for colour output 0.
  EXPECT_EQ(ps.render_targets, 1u);

  Program vs1 = Translate({VsVersion(1, 1), kEnd});
  // Below shader model 3 the outputs are fixed registers with their own starting values: point
  // size starts at 1, colours and texture coordinates at (0, 0, 0, 1). Position is assigned even
  // though the shader writes nothing.
  EXPECT_THAT(vs1.glsl, HasSubstr("  z_opos = vec4(0.0); z_ofog = vec4(0.0); z_opts = vec4(1.0);\n"
                                  "  for (int i = 0; i < 2; i++) z_od[i] = vec4(0.0, 0.0, 0.0, 1.0);\n"
                                  "  for (int i = 0; i < 8; i++) z_ot[i] = vec4(0.0, 0.0, 0.0, 1.0);\n"
                                  "  gl_Position = z_position(z_opos);\n}\n"));
}

TEST(BytecodeText, PixelOutputs) {
  const uint32_t r0 = Src(R_TEMP, 0);
  // Output 2 is written before output 0, so the ascending order expected below cannot come from
  // the order of the writes.
  Program p = Translate(Shader(PsVersion(2, 0))
                            .Op(MOV, {Dst(R_COLOROUT, 2), r0})
                            .Op(MOV, {Dst(R_COLOROUT, 0), r0})
                            .Op(MOV, {Dst(R_DEPTHOUT, 0, 1), r0})
                            .End());
  // Bits 0 and 2 are set: 1 + 4 = 5. Depth has its own flag and takes no bit.
  EXPECT_EQ(p.render_targets, 5u);
  EXPECT_TRUE(p.writes_depth);
  EXPECT_THAT(p.glsl, HasSubstr("layout(location = 0) out vec4 z_c0;\nlayout(location = 2) out vec4 z_c2;\n"));
  // The call to z_color0 comes last, after the colour copies and the depth.
  EXPECT_THAT(p.glsl, HasSubstr("  z_c0 = z_oc[0];\n  z_c2 = z_oc[2];\n  gl_FragDepth = z_odepth.x;\n"
                                "  z_color0(z_c0);\n}\n"));

  // Without colour output 0 there is no alpha test.
  Program q = Translate(Shader(PsVersion(3, 0)).Op(MOV, {Dst(R_COLOROUT, 1), r0}).End());
  // Bit 1 alone, for colour output 1.
  EXPECT_EQ(q.render_targets, 2u);
  EXPECT_THAT(q.glsl, Not(HasSubstr("z_color0")));

  // There are four colour outputs, numbered 0 to 3, so 4 is the first number refused.
  EXPECT_EQ(Refusal(Shader(PsVersion(2, 0)).Op(MOV, {Dst(R_COLOROUT, 4), r0}).End()), "bytecode: bad colour output");
}

TEST(BytecodeText, PixelInputs) {
  // ps 2.0: v# are COLOR and t# TEXCOORD of the same number, loaded when
  // declared or read; centroid comes from the dcl.
  Program p = Translate(Shader(PsVersion(2, 0))
                            .DclInput(R_TEXTURE, 3, U_TEXCOORD, 0, DM_CENTROID)
                            .Op(ADD, {Dst(R_TEMP, 0), Src(R_INPUT, 1), Src(R_TEXTURE, 0)})
                            .Op(MOV, {Dst(R_COLOROUT, 0), Src(R_TEMP, 0)})
                            .End());
  // Declarations follow register type and then number, not the order of the stream, where t3 comes
  // first. COLOR n sits at location 16 + n and TEXCOORD n at n. Only t3 was declared with
  // centroid, so only its line carries the qualifier.
  EXPECT_THAT(p.glsl, HasSubstr("layout(location = 17) in vec4 z_var17;\n"
                                "layout(location = 0) in vec4 z_var0;\n"
                                "layout(location = 3) centroid in vec4 z_var3;\n"));
  // v1 and t0 are loaded merely because the add reads them, and t3 merely because it was declared.
  EXPECT_THAT(p.glsl, HasSubstr("  z_v[1] = z_var17;\n  z_tc[0] = z_var0;\n  z_tc[3] = z_var3;\n"));
  // Pairs of usage and index, in the same order as the declarations: COLOR1, TEXCOORD0, TEXCOORD3.
  EXPECT_EQ(p.varyings, (std::vector<Semantic>{{10, 1}, {5, 0}, {5, 3}}));

  // ps 3.0: declared semantics; two inputs at one location share a
  // declaration; a POSITION input reads zero.
  Program q = Translate(Shader(PsVersion(3, 0))
                            .DclInput(R_INPUT, 0, U_TEXCOORD, 2)
                            .DclInput(R_INPUT, 1, U_TEXCOORD, 2)
                            .DclInput(R_INPUT, 2, U_POSITION, 0)
                            .DclInput(R_INPUT, 3, U_COLOR, 1, DM_CENTROID)
                            .Op(ADD, {Dst(R_COLOROUT, 0), Src(R_INPUT, 0), Src(R_INPUT, 1)})
                            .End());
  // Four declared inputs leave two entries: v0 and v1 share TEXCOORD2, and POSITION is not passed
  // as a varying here.
  EXPECT_EQ(q.varyings, (std::vector<Semantic>{{5, 2}, {10, 1}}));
  // Registers that share a varying still get their own copy, so the rest of the shader can address
  // them separately.
  EXPECT_THAT(q.glsl, HasSubstr("  z_v[0] = z_var2;\n  z_v[1] = z_var2;\n  z_v[2] = vec4(0.0);\n  z_v[3] = z_var17;\n"));
  EXPECT_THAT(q.glsl, HasSubstr("layout(location = 17) centroid in vec4 z_var17;"));

  // COLOR stops at index 1. Index 2 would land on location 16 + 2 = 18, the one fog uses.
  EXPECT_EQ(Refusal(Shader(PsVersion(3, 0)).DclInput(R_INPUT, 0, U_COLOR, 2).End()),
            "bytecode: semantic usage 10 cannot be a varying");
  // Nothing is declared here. Reading v2 in ps_2_0 implies COLOR2, which meets the same refusal.
  EXPECT_EQ(Refusal(Shader(PsVersion(2, 0)).Op(MOV, {Dst(R_COLOROUT, 0), Src(R_INPUT, 2)}).End()),
            "bytecode: semantic usage 10 cannot be a varying");
}

TEST(BytecodeText, VertexOutputsBelowThree) {
  const uint32_t v0 = Src(R_INPUT, 0);
  // The writes run roughly opposite to the expected output order, so the result has to come from
  // sorting by register.
  Program p = Translate(Shader(VsVersion(1, 1))
                            .Op(MOV, {Dst(R_TEXCRDOUT, 1), v0})
                            .Op(MOV, {Dst(R_ATTROUT, 0), v0})
                            .Op(MOV, {Dst(R_RASTOUT, 1, 1), v0})
                            .Op(MOV, {Dst(R_RASTOUT, 2, 1), v0})
                            .Op(MOV, {Dst(R_RASTOUT, 0), v0})
                            .End());
  // Ascending register type, then number: oFog, oPts, oD0, oT1.
  EXPECT_EQ(p.varyings, (std::vector<Semantic>{{11, 0}, {10, 0}, {5, 1}}));
  // Fog is at 18, colour 0 at 16 and texture coordinate 1 at 1. Position and point size have
  // built-in GLSL outputs and need no location.
  EXPECT_THAT(p.glsl, HasSubstr("layout(location = 18) out vec4 z_var18;\n"
                                "layout(location = 16) out vec4 z_var16;\n"
                                "layout(location = 1) out vec4 z_var1;\n"));
  // Fog is a scalar, so the other three components are filled with 0, 0, 1. Colours are clamped to
  // 0..1 on the way out, while texture coordinates pass unchanged.
  EXPECT_THAT(p.glsl, HasSubstr("  gl_Position = z_position(z_opos);\n"
                                "  z_var18 = vec4(z_ofog.x, 0.0, 0.0, 1.0);\n"
                                "  gl_PointSize = z_opts.x;\n"
                                "  z_var16 = clamp(z_od[0], 0.0, 1.0);\n"
                                "  z_var1 = z_ot[1];\n"));
  EXPECT_TRUE(p.writes_point_size);
}

TEST(BytecodeText, VertexThreeInputsAndOutputs) {
  // v3 is declared before v0, and o1, o2 and o4 are declared but not written, so the checks below
  // cover both sorting and unwritten outputs.
  Program p = Translate(Shader(VsVersion(3, 0))
                            .DclInput(R_INPUT, 3, U_NORMAL)
                            .DclInput(R_INPUT, 0, U_POSITION)
                            .DclInput(R_OUTPUT, 0, U_POSITION)
                            .DclInput(R_OUTPUT, 1, U_PSIZE)
                            .DclInput(R_OUTPUT, 2, U_FOG)
                            .DclInput(R_OUTPUT, 3, U_TEXCOORD, 3)
                            .DclInput(R_OUTPUT, 4, U_POSITION, 1)
                            .Op(MOV, {Dst(R_OUTPUT, 0), Src(R_INPUT, 0)})
                            .Op(MOV, {Dst(R_OUTPUT, 3), Src(R_INPUT, 3)})
                            .End());
  // Inputs are listed by register number: POSITION0 from v0, then NORMAL0 from v3.
  EXPECT_EQ(p.inputs, (std::vector<Semantic>{{0, 0}, {3, 0}}));
  // The argument of z_fetch is the position in the inputs list, not the register number, so v3 is
  // fetched with 1. The list and the text must stay in step.
  EXPECT_THAT(p.glsl, HasSubstr("  z_v[0] = z_fetch(0);\n  z_v[3] = z_fetch(1);\n"));
  // Declared outputs are copied whether or not the shader writes them. Only POSITION with index 0
  // becomes gl_Position; POSITION1 is an ordinary varying at location 25.
  EXPECT_THAT(p.glsl, HasSubstr("  gl_Position = z_position(z_o[0]);\n"
                                "  gl_PointSize = z_o[1].x;\n"
                                "  z_var18 = vec4(z_o[2].x, 0.0, 0.0, 1.0);\n"
                                "  z_var3 = z_o[3];\n"
                                "  z_var25 = z_o[4];\n"));
  EXPECT_TRUE(p.writes_point_size);
  // Position 0 and point size are left out, so five declared outputs give three varyings.
  EXPECT_EQ(p.varyings, (std::vector<Semantic>{{11, 0}, {5, 3}, {0, 1}}));

  // Index 2 is refused for colour and for fog alike; the message carries the numeric usage.
  for (uint32_t usage : {U_COLOR, U_FOG}) {
    EXPECT_EQ(Refusal(Shader(VsVersion(3, 0)).DclInput(R_OUTPUT, 0, usage, 2).End()),
              "bytecode: semantic usage " + std::to_string(usage) + " cannot be a varying");
  }
}

TEST(BytecodeText, FloatRegisterBlock) {
  // Relative reads make the block the stage's whole constant file, and it
  // still covers a register read directly above that.
  const uint32_t rel_c = Src(R_CONST, 2) | kRelative;
  // c2 is both defined in the shader and the base of a relative read, so the generated lookup has
  // to cover both sources.
  Program vs = Translate(Shader(VsVersion(1, 1))
                             .Def(2, 1.0f, 2.0f, 3.0f, 4.0f)
                             .Op(MOV, {Dst(R_ADDR, 0, 1), Src(R_INPUT, 0)})
                             .Op(MOV, {Dst(R_RASTOUT, 0), rel_c})
                             .End());
  // A relative index is unknown at translation, so the count is the full 256 of a vertex shader
  // although only c2 is named.
  EXPECT_EQ(vs.float_registers, 256u);
  EXPECT_THAT(vs.glsl, HasSubstr("layout(std140, Z_FLOAT_BINDING) uniform z_float_regs { vec4 c[256]; };\n"));
  // Defined constants live outside the uniform block, so the helper must test for index 2 before
  // it reads the block. Other indices outside 0..255 give zero instead of an out-of-bounds read.
  EXPECT_THAT(vs.glsl, HasSubstr("vec4 z_crel(int i) {\n  if (i == 2) return z_dc2;\n"
                                 "  return i >= 0 && i < 256 ? c[i] : vec4(0.0);\n}\n"));
  // The register number in the token, 2, is added to the address register.
  EXPECT_THAT(vs.glsl, HasSubstr("vec4 z_va = z_crel(z_a0.x + 2);"));

  Program ps = Translate(Shader(PsVersion(3, 0))
                             .DefI(0, 4, 0, 1, 0)
                             .Op(LOOP, {Src(R_LOOP, 0), Src(R_CONSTINT, 0)})
                             .Op(ADD, {Dst(R_TEMP, 0), Src(R_TEMP, 0), Src(R_CONST, 0) | kRelative, RelAddr(R_LOOP, 0)})
                             .Op(ENDLOOP)
                             .Op(MOV, {Dst(R_COLOROUT, 0), Src(R_TEMP, 0)})
                             .End());
  // The whole constant file of a ps_3_0 shader is 224 registers.
  EXPECT_EQ(ps.float_registers, 224u);

  Program high = Translate(Shader(VsVersion(2, 0))
                               .Op(MOV, {Dst(R_TEMP, 0), Src(R_CONST, 300)})
                               .Op(MOV, {Dst(R_RASTOUT, 0), Src(R_CONST, 0) | kRelative, RelAddr(R_ADDR, 0, 1)})
                               .End());
  // The direct read of c300 needs 300 + 1 registers, which is more than the 256 that the relative
  // read asks for, so the larger count wins.
  EXPECT_EQ(high.float_registers, 301u);
  EXPECT_THAT(high.glsl, HasSubstr("c[301]"));
}

TEST(BytecodeText, SamplerDeclarations) {
  // Samplers are declared out of order, one is declared without being used and one is used without
  // being declared.
  Program p = Translate(Shader(PsVersion(2, 0))
                            .DclSamp(3, STT_CUBE)
                            .DclSamp(1, STT_1D)
                            .DclSamp(0, STT_VOLUME)
                            .DclSamp(7, STT_2D)  // declared, never sampled
                            .DclInput(R_TEXTURE, 0, U_TEXCOORD)
                            .Op(TEX, {Dst(R_TEMP, 0), Src(R_TEXTURE, 0), Src(R_SAMPLER, 3)})
                            .Op(TEX, {Dst(R_TEMP, 1), Src(R_TEXTURE, 0), Src(R_SAMPLER, 1)})
                            .Op(TEX, {Dst(R_TEMP, 2), Src(R_TEXTURE, 0), Src(R_SAMPLER, 0)})
                            .Op(TEX, {Dst(R_TEMP, 3), Src(R_TEXTURE, 0), Src(R_SAMPLER, 5)})  // undeclared
                            .Op(MOV, {Dst(R_COLOROUT, 0), Src(R_TEMP, 0)})
                            .End());
  // Use decides: sampler 7 is dropped because nothing samples it, and sampler 5 is kept although
  // it has no declaration.
  ASSERT_EQ(p.samplers.size(), 4u);
  EXPECT_EQ(p.samplers[0].reg, 0u);
  EXPECT_EQ(p.samplers[0].type, 13u);
  // A 1D sampler is recorded with the same type as a 2D one, and its GLSL declaration below is
  // sampler2D too.
  EXPECT_EQ(p.samplers[1].type, 12u);
  EXPECT_EQ(p.samplers[2].type, 14u);
  EXPECT_EQ(p.samplers[3].reg, 5u);
  // An undeclared sampler falls back to 2D.
  EXPECT_EQ(p.samplers[3].type, 12u);
  EXPECT_THAT(p.glsl, HasSubstr("layout(Z_SAMPLER_BINDING(0)) uniform sampler3D z_s0;\n"
                                "layout(Z_SAMPLER_BINDING(1)) uniform sampler2D z_s1;\n"
                                "layout(Z_SAMPLER_BINDING(3)) uniform samplerCube z_s3;\n"
                                "layout(Z_SAMPLER_BINDING(5)) uniform sampler2D z_s5;\n"));
}

TEST(BytecodeText, TranslatedRecordSurvivesTheByteForm) {
  // The shader has an input, constants read through a matrix instruction and a varying, so these
  // parts of the record hold something to lose.
  Program p = Translate(Shader(VsVersion(2, 0))
                            .DclInput(R_INPUT, 0, U_POSITION)
                            .DclSamp(0, STT_2D)
                            .Op(M4x4, {Dst(R_RASTOUT, 0), Src(R_INPUT, 0), Src(R_CONST, 0)})
                            .Op(MOV, {Dst(R_TEXCRDOUT, 2), Src(R_INPUT, 0)})
                            .End());
  std::vector<uint8_t> bytes = Serialize(p);
  Program back;
  // A fatal assertion, because the comparison below would mean nothing on a record that failed to
  // load.
  ASSERT_TRUE(Deserialize(bytes.data(), bytes.size(), &back));
  // The textual descriptions are compared, so a field counts here only if Describe prints it.
  EXPECT_EQ(Describe(back), Describe(p));
}

}  // namespace
}  // namespace talvo::hlsl::tests
