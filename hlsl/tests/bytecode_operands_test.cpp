// Bytecode translator: source operands, destinations and writes.
#include "hlsl/tests/bytecode_test_util.h"

namespace talvo::hlsl::tests {
namespace {

// The value line of "mov r0, <source>" in the given shader, after the prefix.
std::string MovValue(uint32_t version, std::initializer_list<uint32_t> prefix_tokens,
                     std::initializer_list<uint32_t> source) {
  // The prefix holds raw definition tokens such as def or defi, which must come before the mov
  // that reads the register.
  Shader s(version);
  s.Raw(prefix_tokens);
  std::vector<uint32_t> ops = {Dst(R_TEMP, 0)};
  ops.insert(ops.end(), source.begin(), source.end());
  std::vector<uint32_t> tokens = s.End();
  // End has closed the stream with its end token. That token is removed so more instructions can
  // follow, and kEnd is added again at the bottom.
  tokens.pop_back();
  // The major version is in bits 8 to 15, so 2.0 gives 2. From major version 2 on the token
  // carries its operand count; in 1.x that field stays 0. The count includes a relative-address
  // token: mov r0, c[a0.y + 3] has three operands, so 3 << 24.
  tokens.push_back(MOV | ((version >> 8 & 0xFF) >= 2 ? static_cast<uint32_t>(ops.size()) << 24 : 0));
  tokens.insert(tokens.end(), ops.begin(), ops.end());
  // Keep r0 live through an output so the text is complete.
  bool pixel = version >= 0xFFFF0000u;
  tokens.push_back(MOV | ((version >> 8 & 0xFF) >= 2 ? 2u << 24 : 0));
  // The register receiving the copy depends on the version, since each accepts different
  // destinations: r1 in ps_1_x, the colour output in later pixel shaders, o0 in vs_3_0 and the
  // rasteriser output in older vertex shaders.
  tokens.push_back(pixel ? ((version >> 8 & 0xFF) == 1 ? Dst(R_TEMP, 1) : Dst(R_COLOROUT, 0))
                         : ((version >> 8 & 0xFF) == 3 ? Dst(R_OUTPUT, 0) : Dst(R_RASTOUT, 0)));
  tokens.push_back(Src(R_TEMP, 0));
  tokens.push_back(kEnd);
  Program p = Translate(tokens);
  const std::string key = "vec4 z_va = ";
  // The second mov declares a z_va as well. Searching from the start finds the one under test
  // because it is emitted first, so nothing that yields a value may be placed ahead of it.
  size_t at = p.glsl.find(key);
  if (at == std::string::npos) return "<no value>";
  at += key.size();
  return p.glsl.substr(at, p.glsl.find(";\n", at) - at);
}

// The further constant files continue the numbering in steps of 2048, so register 5 of the second
// is 2048 + 5 = 2053 and register 1 of the fourth is 3 * 2048 + 1 = 6145. Shader model 1 has no
// address token, and its relative flag implies a0.x. The smallest integer is written as
// (-2147483647 - 1) because 2147483648 does not fit a signed int before the minus applies. Any
// non-zero defb value, such as 7, is true.
TEST(BytecodeOperands, SourceRegisters) {
  const uint32_t vs2 = VsVersion(2, 0), vs3 = VsVersion(3, 0), ps2 = PsVersion(2, 0);
  struct Case {
    const char* what;
    // The translations run while the table is being built, so got already holds a result when the
    // loop starts.
    std::string got, want;
  } cases[] = {
      {"float constant", MovValue(vs2, {}, {Src(R_CONST, 5)}), "c[5]"},
      {"defined constant", MovValue(vs2, {DEF | 5u << 24, Dst(R_CONST, 5), 0, 0, 0, 0}, {Src(R_CONST, 5)}), "z_dc5"},
      {"second constant file", MovValue(vs2, {}, {Src(R_CONST2, 5)}), "c[2053]"},
      {"fourth constant file", MovValue(vs2, {}, {Src(R_CONST4, 1)}), "c[6145]"},
      {"a0.y relative", MovValue(vs2, {}, {Src(R_CONST, 3) | kRelative, RelAddr(R_ADDR, 0, 1)}), "z_crel(z_a0.y + 3)"},
      {"aL relative", MovValue(vs3, {}, {Src(R_CONST, 0) | kRelative, RelAddr(R_LOOP, 0)}), "z_crel(z_aL + 0)"},
      {"sm1 relative is a0.x", MovValue(VsVersion(1, 1), {}, {Src(R_CONST, 9) | kRelative}), "z_crel(z_a0.x + 9)"},
      {"indexed input", MovValue(vs3, {}, {Src(R_INPUT, 2) | kRelative, RelAddr(R_LOOP, 0)}),
       "z_v[clamp(z_aL + 2, 0, 15)]"},
      {"bx2 swizzled temp", MovValue(vs2, {}, {Src(R_TEMP, 2, Swz(3, 2, 1, 0), SM_SIGN)}), "(2.0 * z_t[2].wzyx - 1.0)"},
      {"broadcast swizzle", MovValue(vs2, {}, {Src(R_TEMP, 1, Swz(0, 0, 0, 0))}), "z_t[1].xxxx"},
      {"defined integer", MovValue(vs2, {DEFI | 5u << 24, Dst(R_CONSTINT, 0), 4, 0, 1, 0}, {Src(R_CONSTINT, 0)}),
       "vec4(ivec4(4, 0, 1, 0))"},
      {"integer limits", MovValue(vs2, {DEFI | 5u << 24, Dst(R_CONSTINT, 1), 0x80000000, 0x7FFFFFFF, 0xFFFFFFFF, 0},
                                  {Src(R_CONSTINT, 1)}),
       "vec4(ivec4((-2147483647 - 1), 2147483647, -1, 0))"},
      {"integer uniform", MovValue(vs2, {}, {Src(R_CONSTINT, 3)}), "vec4(z_i[3])"},
      {"boolean uniform", MovValue(vs2, {}, {Src(R_CONSTBOOL, 5)}), "vec4((z_b[1][1] != 0))"},
      {"defined boolean", MovValue(vs2, {DEFB | 2u << 24, Dst(R_CONSTBOOL, 5), 7}, {Src(R_CONSTBOOL, 5)}), "vec4(true)"},
      {"address register", MovValue(vs2, {}, {Src(R_ADDR, 0)}), "vec4(z_a0)"},
      {"loop counter", MovValue(vs3, {}, {Src(R_LOOP, 0)}), "vec4(float(z_aL))"},
      {"predicate", MovValue(vs2, {}, {Src(R_PREDICATE, 0)}), "vec4(z_p0)"},
      {"texture register ps_1_1", MovValue(PsVersion(1, 1), {}, {Src(R_TEXTURE, 0)}), "z_tx[0]"},
      {"texture coordinate ps_2_0", MovValue(ps2, {}, {Src(R_TEXTURE, 0)}), "z_tc[0]"},
      {"vPos", MovValue(PsVersion(3, 0), {}, {Src(R_MISCTYPE, 0)}), "vec4(z_vpos(), 0.0, 0.0)"},
      {"vFace", MovValue(PsVersion(3, 0), {}, {Src(R_MISCTYPE, 1)}), "vec4(z_vface())"},
  };
  for (const Case& c : cases) EXPECT_EQ(c.got, c.want) << c.what;

  // Integer and boolean registers declare the block whether or not they are defined.
  Program p = Translate(Shader(vs2).DefI(0, 1, 2, 3, 4).Op(MOV, {Dst(R_RASTOUT, 0), Src(R_CONSTINT, 0)}).End());
  EXPECT_THAT(p.glsl, HasSubstr("layout(std140, Z_INT_BINDING) uniform z_int_regs { ivec4 z_i[16]; ivec4 z_b[4]; };"));
  // A shader that touches neither integer nor boolean registers must not declare the block.
  Program q = Translate(Shader(vs2).Op(MOV, {Dst(R_RASTOUT, 0), Src(R_TEMP, 0)}).End());
  EXPECT_THAT(q.glsl, Not(HasSubstr("z_int_regs")));
}

TEST(BytecodeOperands, SourceModifiers) {
  // The index in this table is the modifier number, so the order matters. The swizzle is applied
  // first and the modifier works on its result: in the two division rows, .yzwx.z is the
  // register's w and .yzwx.w is its x.
  const char* want[] = {
      "z_t[0].yzwx",
      "(-z_t[0].yzwx)",
      "(z_t[0].yzwx - 0.5)",
      "(0.5 - z_t[0].yzwx)",
      "(2.0 * z_t[0].yzwx - 1.0)",
      "(1.0 - 2.0 * z_t[0].yzwx)",
      "(1.0 - z_t[0].yzwx)",
      "(2.0 * z_t[0].yzwx)",
      "(-2.0 * z_t[0].yzwx)",
      "(z_t[0].yzwx / z_t[0].yzwx.z)",
      "(z_t[0].yzwx / z_t[0].yzwx.w)",
      "abs(z_t[0].yzwx)",
      "(-abs(z_t[0].yzwx))",
  };
  for (uint32_t mod = 0; mod < 13; ++mod)
    EXPECT_EQ(MovValue(VsVersion(2, 0), {}, {Src(R_TEMP, 0, Swz(1, 2, 3, 0), mod)}), want[mod]) << mod;
  // The value 13 is the first past the table and 15 the largest that the four-bit modifier field
  // can hold.
  for (uint32_t mod : {13u, 15u}) {
    EXPECT_EQ(Refusal(Shader(VsVersion(2, 0)).Op(MOV, {Dst(R_TEMP, 0), Src(R_TEMP, 0, kNoSwizzle, mod)}).End()),
              "bytecode: unsupported source modifier " + std::to_string(mod));
  }
}

// The shift is a signed power of two, from -8 for / 256 to 7 for * 128, and it is applied before
// saturation: 0.75 with shift 1 becomes 1.5 and is then clamped to 1. For 1.7, mova stores
// floor(2.2) = 2, while mov to a0 in vs_1_1 stores 1. A predicated write becomes one if per masked
// component, as each has its own predicate bit.
TEST(BytecodeOperands, Writes) {
  struct Case {
    const char* what;
    uint32_t version;
    // The instruction tokens are written by hand, including the operand count from bit 24 up. A
    // predicated instruction has the predicate token between destination and source and counts it,
    // hence 3 for a mov.
    std::vector<uint32_t> ins;
    std::string line;
  } cases[] = {
      {"saturate and shift 1", PsVersion(2, 0), {ADD | 3u << 24, Dst(R_TEMP, 0, 0x5, DM_SATURATE, 1), Src(R_TEMP, 1), Src(R_TEMP, 2)},
       "  z_t[0].xz = (clamp((z_va * 2.0), 0.0, 1.0)).xz;\n"},
      {"shift -1", PsVersion(2, 0), {MOV | 2u << 24, Dst(R_TEMP, 0, 0xF, 0, -1), Src(R_TEMP, 1)}, "  z_t[0] = (z_va / 2.0);\n"},
      {"shift 7", PsVersion(2, 0), {MOV | 2u << 24, Dst(R_TEMP, 0, 0xF, 0, 7), Src(R_TEMP, 1)}, "  z_t[0] = (z_va * 128.0);\n"},
      {"shift -8", PsVersion(2, 0), {MOV | 2u << 24, Dst(R_TEMP, 0, 0xF, 0, -8), Src(R_TEMP, 1)}, "  z_t[0] = (z_va / 256.0);\n"},
      {"mask 0 is full", PsVersion(2, 0), {MOV | 2u << 24, Dst(R_TEMP, 0, 0), Src(R_TEMP, 1)}, "  z_t[0] = z_va;\n"},
      {"partial precision and centroid ignored", PsVersion(2, 0),
       {MOV | 2u << 24, Dst(R_TEMP, 0, 0xF, DM_PARTIALPRECISION | DM_CENTROID), Src(R_TEMP, 1)}, "  z_t[0] = z_va;\n"},
      {"mova rounds", VsVersion(2, 0), {MOVA | 2u << 24, Dst(R_ADDR, 0, 1), Src(R_TEMP, 1)},
       "  z_a0.x = (ivec4(floor(z_va + 0.5))).x;\n"},
      {"mov a0 floors", VsVersion(1, 1), {MOV, Dst(R_ADDR, 0, 1), Src(R_TEMP, 1)}, "  z_a0.x = (ivec4(floor(z_va))).x;\n"},
      {"predicated with not", VsVersion(2, 1),
       {MOV | kPredicated | 3u << 24, Dst(R_TEMP, 1, 0x3), Src(R_PREDICATE, 0, Swz(0, 0, 0, 0), SM_NOT), Src(R_TEMP, 2)},
       "    if ((not(z_p0.xxxx)).x) z_t[1].x = (z_va).x;\n    if ((not(z_p0.xxxx)).y) z_t[1].y = (z_va).y;\n"},
      {"predicated", VsVersion(3, 0), {MOV | kPredicated | 3u << 24, Dst(R_OUTPUT, 0, 0x8), Src(R_PREDICATE, 0), Src(R_TEMP, 2)},
       "  if ((z_p0).w) z_o[0].w = (z_va).w;\n"},
  };
  for (const Case& c : cases) {
    std::vector<uint32_t> tokens = {c.version};
    tokens.insert(tokens.end(), c.ins.begin(), c.ins.end());
    tokens.push_back(kEnd);
    Program p = Translate(tokens);
    // The match is on a substring, so the two leading spaces also match a line that is indented
    // deeper.
    EXPECT_THAT(p.glsl, HasSubstr(c.line)) << c.what;
  }
}

TEST(BytecodeOperands, Refusals) {
  // Despite its name, t0 is a source token for temporary 0, not a texture register; r0 is the
  // destination token for the same register.
  const uint32_t r0 = Dst(R_TEMP, 0), t0 = Src(R_TEMP, 0);
  // Most rows put a valid operand first and the bad one second, so the refusal comes from the
  // register under test. Some of these types are accepted elsewhere: texture registers can be read
  // in ps_2_0 but not ps_3_0, and setp may write the predicate while mov may not. The breakc row
  // sits inside a rep so that its comparison code is what gets refused, not its position.
  struct Case {
    std::vector<uint32_t> tokens;
    const char* error;
  } cases[] = {
      {Shader(VsVersion(2, 0)).Op(ADD, {r0, t0, Src(R_RASTOUT, 0)}).End(), "unsupported source register type 4"},
      {Shader(PsVersion(2, 0)).Op(ADD, {r0, t0, Src(R_COLOROUT, 0)}).End(), "unsupported source register type 8"},
      {Shader(PsVersion(2, 0)).Op(ADD, {r0, t0, Src(R_SAMPLER, 0)}).End(), "unsupported source register type 10"},
      {Shader(PsVersion(2, 0)).Op(ADD, {r0, t0, Src(R_TEMPFLOAT16, 0)}).End(), "unsupported source register type 16"},
      {Shader(PsVersion(2, 0)).Op(ADD, {r0, t0, Src(20, 0)}).End(), "unsupported source register type 20"},
      {Shader(PsVersion(3, 0)).Op(ADD, {r0, t0, Src(R_TEXTURE, 0)}).End(), "unsupported source register type 3"},
      {Shader(VsVersion(3, 0)).Op(ADD, {r0, t0, Src(R_MISCTYPE, 0)}).End(), "unsupported source register type 17"},
      {Shader(VsVersion(3, 0)).Op(ADD, {r0, t0, Src(R_CONST, 0) | kRelative, RelAddr(R_TEMP, 0)}).End(),
       "unsupported relative address register"},
      {Shader(VsVersion(3, 0)).Op(ADD, {r0, t0, Src(R_TEMP, 1) | kRelative, RelAddr(R_LOOP, 0)}).End(),
       "relative addressing of register type 0 is not supported"},
      {Shader(VsVersion(3, 0)).Op(MOV, {Dst(R_OUTPUT, 1) | kRelative, RelAddr(R_LOOP, 0), t0}).End(),
       "relative output registers are not supported"},
      {Shader(VsVersion(3, 0)).Op(MOV, {Dst(R_TEMP, 1) | kRelative, RelAddr(R_LOOP, 0), t0}).End(),
       "relative destination registers are not supported"},
      {Shader(PsVersion(2, 0)).Op(MOV, {Dst(R_TEXTURE, 0), t0}).End(), "unsupported destination register type 3"},
      {Shader(PsVersion(2, 0)).Op(MOV, {Dst(R_RASTOUT, 0), t0}).End(), "unsupported destination register type 4"},
      {Shader(VsVersion(3, 0)).Op(MOV, {Dst(R_ATTROUT, 0), t0}).End(), "unsupported destination register type 5"},
      {Shader(VsVersion(2, 0)).Op(MOV, {Dst(R_COLOROUT, 0), t0}).End(), "unsupported destination register type 8"},
      {Shader(VsVersion(2, 0)).Op(MOV, {Dst(R_DEPTHOUT, 0), t0}).End(), "unsupported destination register type 9"},
      {Shader(VsVersion(2, 0)).Op(MOV, {Dst(R_CONST, 0), t0}).End(), "unsupported destination register type 2"},
      {Shader(VsVersion(2, 1)).Op(MOV, {Dst(R_PREDICATE, 0), t0}).End(), "unsupported destination register type 19"},
      {Shader(PsVersion(2, 1)).Op(IFC, {t0, t0}, 7u << 16).Op(ENDIF).End(), "bad comparison"},
      {Shader(PsVersion(2, 1)).Op(REP, {Src(R_CONSTINT, 0)}).Op(BREAKC, {t0, t0}, 0).Op(ENDREP).End(), "bad comparison"},
  };
  for (const Case& c : cases) EXPECT_EQ(Refusal(c.tokens), std::string("bytecode: ") + c.error);
}

}  // namespace
}  // namespace talvo::hlsl::tests
