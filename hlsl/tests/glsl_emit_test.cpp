// GLSL emitter: names, types, statements, expressions, intrinsics, uniform
// registers and stage inputs and outputs, checked on exact text fragments.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "hlsl/compile.h"
#include "hlsl/tests/test_support.h"

namespace talvo::hlsl {
namespace {

// Every program the compiler accepts must be GLSL that glslang accepts behind the prelude.
void ExpectValidGlsl(const Program& p) { EXPECT_EQ(tests::GlslProblems(p), ""); }

// The GLSL of a compiled source, or "error: " and the compiler's message.
std::string Glsl(const std::string& src, const std::string& profile = "ps_3_0", Program* out = nullptr) {
  Program p;
  std::string err;
  // A refusal is returned as text and not reported as a test failure, so a case can expect a
  // particular message. In that event *out keeps its old value and no validation takes place,
  // because there is no GLSL to validate.
  if (!Compile(src, {}, "main", profile, 0, &p, &err)) return "error: " + err;
  ExpectValidGlsl(p);
  // The whole record is replaced, so a test can pass the same Program to several calls without
  // anything of an earlier shader remaining in it.
  if (out) *out = p;
  return p.glsl;
}

// One source and what its translation must show. A source that should be refused has a single
// entry in want, because an error entry is compared with the entire result, position and message
// included. The position in such a message is line and column, both counted from 1: in "float4
// main(float2x3 m" the parameter starts at column 13, after twelve characters.
struct Case {
  const char* profile;
  std::string src;
  std::vector<std::string> want;  // fragments the text must contain, or one "error: ..." suffix
};

// Compiles each source once and looks for every fragment on its own, so the order of the fragments
// in the list has no effect. Order and adjacency are checked only inside a fragment, which is why
// some fragments span several lines. A missing fragment does not stop the remaining checks.
void CheckCases(const std::vector<Case>& cases) {
  for (const auto& c : cases) {
    std::string g = Glsl(c.src, c.profile);
    for (const auto& w : c.want) {
      // Searching backwards from position 0 can match only at the start, so this is a prefix test.
      if (w.rfind("error: ", 0) == 0) {
        EXPECT_EQ(g, w) << c.src;
      } else {
        EXPECT_NE(g.find(w), std::string::npos) << "missing: " << w << "\nin:\n" << g << "\nfrom: " << c.src;
      }
    }
  }
}

// User names get a prefix by kind: h_ for variables and fields, f_ for functions, s_ for structs.
// GLSL reserves names with two underscores in a row, so each such pair in the prefixed name
// becomes _0: h_my__value turns into h_my_0value, h_a___b into h_a_0_b, and _x, which would be
// h__x, into h_0x. Further overloads of a function are numbered _1 and _2. The vs_2_x case lists
// the prototypes as one unbroken fragment, which proves that the uncalled function is left out.
TEST(HlslGlslEmit, NamesAndProgramStructure) {
  // An HLSL float2x3 has two rows of three, and a GLSL mat2x3 has two columns of three, so HLSL
  // rows are kept as GLSL columns and m[0] means the same vector in both. Filling a matrix from a
  // scalar spells out each vector, because mat2x3(1) in GLSL would set only the diagonal. Static
  // variables are declared without a value and assigned in a function body, and main calls z_init
  // before anything else.
  CheckCases({
      {"ps_2_0",
       "struct Light { float my__value; }; static struct { float a; } u1; static struct { float b; } u2;\n"
       "static float a___b = 1; static float _x = 2;\n"
       "float shade(float a) { return a; } float shade(float2 a) { return a.x; } float shade(float3 a) { return a.x; }\n"
       "float4 main() : COLOR { Light l; l.my__value = u1.a + u2.b; return shade(a___b) + shade(float2(_x, 0)) + "
       "shade(float3(l.my__value, 0, 0)); }",
       {"struct s_Light {\n  float h_my_0value;\n};\n", "struct s_anon0 {", "struct s_anon1 {", "float h_a_0_b;\n",
        "float h_0x;\n", "float f_shade(float h_a)", "float f_shade_1(vec2 h_a)", "float f_shade_2(vec3 h_a)",
        "  h_a_0_b = 1.0;\n  h_0x = 2.0;\n}\n\n", "void main() {\n  z_init();\n",
        "// ps_2_0 main, translated from HLSL\n"}},
      {"vs_2_x",
       "float inner(float x) { return x; } float outer(float x) { return inner(x); } float unused(float x) { return x; }\n"
       "float4 main(float4 p : POSITION) : POSITION { return outer(p.x); }",
       {"// vs_2_1 main, translated from HLSL\n\n\n\nfloat f_inner(float h_x);\nfloat f_outer(float h_x);\n"
        "vec4 f_main(vec4 h_p);\n\nfloat f_inner(float h_x)\n{\n  return h_x;\n}\n\nfloat f_outer(float h_x)\n",
        "void main() {\n  vec4 z_p0;\n  z_p0 = z_fetch(0);\n  vec4 z_ret = f_main(z_p0);\n"
        "  gl_Position = z_position(z_ret);\n}\n"}},
      {"ps_2_0", "float4 main(float4 c : COLOR0) : COLOR0 { return c; }",
       {"layout(location = 16) in vec4 z_v16;\nlayout(location = 0) out vec4 z_c0;\n",
        "  vec4 z_ret = f_main(z_p0);\n  z_c0 = z_ret;\n  z_color0(z_c0);\n}\n"}},
      {"ps_2_0", "float4 main(float2x3 m : TEXCOORD0) : COLOR { float3x3 n; return 0; }", {"error: memory(1,13): error: bad input type float2x3"}},
      {"ps_2_0", "float4 main() : COLOR { float2x3 m = 1; float3x3 n = 1; return m[0].x + n[0].x; }",
       {"mat2x3 h_m = mat2x3(vec3(1), vec3(1));", "mat3 h_n = mat3(vec3(1), vec3(1), vec3(1));"}},
      {"ps_2_0", "float4 main() : COLOR { float1x4 m = 0; return 0; }",
       {"error: memory(1,34): error: float1x4 matrices are not supported"}},
      {"ps_2_0", "float4 main() : COLOR { int2x2 m = 0; return 0; }",
       {"error: memory(1,32): error: int2x2 matrices are not supported"}},
      {"vs_2_0", "float4 main(float4 p : POSITION) : POSITION { return p; }", {"// vs_2_0 main"}},
      {"ps_2_0", "float4 main(uniform float4 k, float4 c : COLOR) : COLOR { return c; }",
       {"error: memory(1,13): error: uniform parameters of the entry point are not supported"}},
  });
  // A vertex shader that reads no uniform declares no register block.
  std::string g = Glsl("float4 main(float4 p : POSITION) : POSITION { return p; }", "vs_3_0");
  // Case can only ask for text that is present, so the absence of a register block is checked
  // separately.
  EXPECT_EQ(g.find("uniform"), std::string::npos);
}

// The local a__b mangles to h_a_0b, which the static a_0b already has, and the second overload of
// shade would be f_shade_1, the name of the user's own shade_1. In both pairs one side keeps the
// plain name and the other gets a z_dup prefix with a number.
TEST(HlslGlslEmit, NamesThatMangleAlikeStayApart) {
  Program p;
  std::string g = Glsl(
      "static float a_0b = 1; float shade_1(float x) { return x; } float shade(float x) { return x; }\n"
      "float shade(float2 x) { return x.y; }\n"
      "float4 main() : COLOR { float a__b = 2; return a_0b + a__b + shade_1(1) + shade(2) + shade(float2(3, 4)); }",
      "ps_2_0", &p);
  EXPECT_NE(g.find("float h_a_0b;"), std::string::npos) << g;
  EXPECT_NE(g.find("float z_dup2_h_a_0b = 2.0;"), std::string::npos) << g;
  // The use has to follow the renaming as well as the declaration. If both operands were written
  // h_a_0b, the local would hide the static and the sum would be 2 + 2 instead of 1 + 2.
  EXPECT_NE(g.find("(h_a_0b + z_dup2_h_a_0b)"), std::string::npos) << g;
  EXPECT_NE(g.find("float f_shade_1(float h_x)"), std::string::npos) << g;
  EXPECT_NE(g.find("float z_dup1_f_shade_1(vec2 h_x)"), std::string::npos) << g;
}

// Float literals must carry a point or an exponent, or GLSL would read them as integers. A
// fraction is cut to nine significant digits, enough to identify any 32-bit float, so
// 0.1234567891234 becomes 0.123456789. GLSL has no literal for infinity, hence 1.0 / 0.0 for
// 1e999. Negative values stand in parentheses, so a minus sign in front of one cannot form the --
// operator.
TEST(HlslGlslEmit, LiteralsStatementsAndExpressions) {
  // Where the operators differ, the HLSL meaning is spelled out. Multiplying matrices with * is
  // per component in HLSL, hence matrixCompMult. The remainder truncates: z_fmod(-5.0, 3.0) is -5
  // - 3 * -1 = -2, where GLSL's mod would give 1. An int target of a float product is written out
  // as target and operand, naming the target twice, so an index that calls a function is refused.
  // mix takes its second argument where the condition holds, so the two choices appear swapped.
  // Vector && goes through uvec2, as GLSL's && takes only scalars.
  CheckCases({
      {"ps_2_0",
       "float4 main() : COLOR { float a = 1; float b = 0.5; float c = 1e20; float d = 0.1234567891234; float e = -2.0;"
       " float f = 1e15; float g = 123456789012; float h = 1e999; int i = -1; uint u = 7u; bool t = true;"
       " return a + b + c + d + e + f + g + h + i + u + t; }",
       {"float h_a = 1.0;", "float h_b = 0.5;", "float h_c = 1e+20;", "float h_d = 0.123456789;",
        "float h_e = (-2.0);", "float h_f = 1e+15;", "float h_g = 123456789012.0;", "float h_h = (1.0 / 0.0);",
        "int h_i = (-1);", "uint h_u = 7u;", "bool h_t = true;"}},
      {"ps_2_0",
       "float4 main(float4 c : COLOR) : COLOR { float4x4 x = 1; float4x4 y = 2; x *= y; int i = 1; float f = 2;"
       " i *= f; float g = 3; g *= f; float r = 5; r %= f; r = r % f; float3 q = c.xyz % f;"
       " return c + x[0] + i + g + r + q.x; }",
       {"  h_x = matrixCompMult(h_x, h_y);\n", "  h_i = int((float(h_i) * h_f));\n", "  h_g *= h_f;\n",
        "  h_r = z_fmod(h_r, h_f);\n", "h_r = z_fmod(h_r, h_f)",
        "float z_fmod(float x, float y) { return x - y * trunc(x / y); }\n"
        "vec2 z_fmod(vec2 x, vec2 y) { return x - y * trunc(x / y); }\n"
        "vec3 z_fmod(vec3 x, vec3 y) { return x - y * trunc(x / y); }\n"
        "vec4 z_fmod(vec4 x, vec4 y) { return x - y * trunc(x / y); }\n\n"}},
      {"ps_2_0",
       "int f() { return 1; } float4 main() : COLOR { int a[2] = {1, 2}; a[f()] += 0.5; return a[0]; }",
       {"error: memory(1,73): error: compound assignment to an expression with side effects"}},
      {"ps_2_0", "static const float fm = 5.0 % 3.0; float4 main() : COLOR { return fm; }",
       {"float h_fm;\n", "  h_fm = z_fmod(5.0, 3.0);\n"}},
      {"ps_2_0",
       "struct A { float x[65536]; }; struct B { A a[4]; }; static B big; float4 main() : COLOR { return big.a[0].x[0]; }",
       {"error: memory(1,53): error: type struct B is too large to initialise"}},
      {"ps_2_0", "float4 main() : COLOR { float a[2] = {1, 2}; int i = 1; a[i] += 1.0; return a[0]; }",
       {"  h_a[h_i] += 1.0;\n"}},
      {"ps_2_0",
       "float4 main(float3 a : TEXCOORD0, float3 b : TEXCOORD1, float3 c : TEXCOORD2) : COLOR {"
       " float3x3 m = 1; float s = 2; float4x4 k = float4x4(2.0); float2x2 n = {1.0, 2.0, 3.0, 4.0};"
       " float2 p = a.xy; float2 q = b.xy; float4 v = {p.xy, q};"
       " return float4(c ? a : b, 1) + float4(m._m01_m10, s.xxx.xy) + k[0] + n[0].x + v; }",
       {"mix(h_b, h_a, bvec3(h_c))", "vec2(h_m[0][1], h_m[1][0])", "vec3(h_s).xy",
        "mat4 h_k = mat4(vec4(2.0), vec4(2.0), vec4(2.0), vec4(2.0));", "mat2 h_n = mat2(1.0, 2.0, 3.0, 4.0);",
        "vec4 h_v = vec4(h_p.xy.x, h_p.xy.y, h_q.x, h_q.y);"}},
      {"ps_2_0",
       "float4 main(float4 c : COLOR) : COLOR { if (c.x > 0) c = 1; else if (c.y > 0) c = 2; else c = 3;"
       " for (int i = 0, j = 1; i < 4; i++) c.x += j; while (c.x > 9) c.x -= 1; do c.y++; while (c.y < 0);"
       " return c; }",
       {"  if ((h_c.x > 0.0))\n  {\n    h_c = vec4(1);\n  }\n  else\n  {\n    if ((h_c.y > 0.0))\n    {\n",
        "  for (int h_i = 0, h_j = 1; (h_i < 4); (h_i++))\n  {\n    h_c.x += float(h_j);\n  }\n",
        "  while ((h_c.x > 9.0))\n", "  do\n  {\n    (h_c.y++);\n  }\n  while ((h_c.y < 0.0));\n"}},
      {"ps_2_0", "float4 main() : COLOR { for (float i = 0, j[2] = {1, 2}; i < 1; i++) {} return 0; }",
       {"  for (float h_i = 0.0, h_j[2] = float[2](float(1), float(2)); (h_i < 1.0); (h_i++))\n"}},
      {"ps_2_0",
       "struct S { float4 a; int b; }; float4 main(bool2 q : TEXCOORD0, float4 c : COLOR) : COLOR {"
       " S s = (S)0; bool2 r = q && !q; int k = ~s.b; return s.a + c * (r.x ? 1 : 0) + k + (c.x, c.y); }",
       {"s_S h_s = s_S(vec4(0.0), int(0));", "bvec2(uvec2(h_q) & uvec2(not(h_q)))", "int h_k = (~h_s.h_b);",
        "(h_c.x, h_c.y)"}},
      {"ps_2_0", "float4 m() { return 1; } float4 main() : COLOR { float4x4 x = (float4x4)m().x; return x[0]; }",
       {"error: memory(1,63): error: conversion of an expression with side effects to a matrix"}},
  });
}

// One-dimensional samplers are declared as sampler2D and read at 0.5 in the second coordinate. A
// direct sampler read passes Z_BIAS with its register number. Inside a function that receives the
// sampler as a parameter the register is not known, so the bias there is 0.0. The explicit level
// of tex2Dlod and the bias of tex2Dbias come from t.w, and the latter is added to the sampler's
// own bias.
TEST(HlslGlslEmit, IntrinsicsMulAndSampling) {
  const std::string u =
      "sampler2D s0 : register(s0); sampler1D s1 : register(s1); samplerCUBE sc : register(s2);"
      " sampler3D s3 : register(s3);\n";
  // Since HLSL rows are GLSL columns, mul swaps its operands: mul(pos, world) becomes world * pos,
  // and mul(world, pos) becomes pos * world. With two vectors it is a dot product and with a
  // scalar a plain product. log10 is log2 times 0.301029996, the base-10 logarithm of 2, so 1000
  // gives about 9.966 * 0.301 = 3. sincos becomes a helper with out parameters, which evaluates
  // its argument once.
  CheckCases({
      {"ps_3_0",
       u + "float4 look(sampler2D s, float2 uv) { return tex2D(s, uv); }\n"
           "float4 main(float4 t : TEXCOORD0, float2 uv : TEXCOORD1, float2 dx : TEXCOORD2, float2 dy : TEXCOORD3) : "
           "COLOR { return tex2D(s0, uv) + look(s0, uv) + tex2Dlod(s0, t) + tex2Dbias(s0, t) + tex1D(s1, uv.x)"
           " + tex1Dproj(s1, t) + texCUBEproj(sc, t) + tex3Dproj(s3, t) + tex2Dgrad(s0, uv, dx, dy)"
           " + tex1Dgrad(s1, uv.x, dx.x, dy.x); }",
       {"texture(z_s0, h_uv, Z_BIAS(0))", "texture(h_s, h_uv, 0.0)", "z_tex2Dlod(z_s0, h_t)",
        "vec4 z_tex2Dlod(sampler2D s, vec4 t) { return textureLod(s, t.xy, t.w); }\n",
        "vec4 z_tex2Dbias(sampler2D s, vec4 t, float b) { return texture(s, t.xy, t.w + b); }\n",
        "z_tex2Dbias(z_s0, h_t, Z_BIAS(0))", "texture(z_s1, vec2(h_uv.x, 0.5), Z_BIAS(1))",
        "vec4 z_tex1Dproj(sampler2D s, vec4 t, float b) { return texture(s, vec2(t.x / t.w, 0.5), b); }\n",
        "vec4 z_texCUBEproj(samplerCube s, vec4 t, float b) { return texture(s, t.xyz / t.w, b); }\n",
        "vec4 z_tex3Dproj(sampler3D s, vec4 t, float b) { return textureProj(s, t, b); }\n",
        "textureGrad(z_s0, h_uv, h_dx, h_dy)", "textureGrad(z_s1, vec2(h_uv.x, 0.5), vec2(h_dx.x, 0.0), vec2(h_dy.x, 0.0))",
        "layout(Z_SAMPLER_BINDING(0)) uniform sampler2D z_s0;\nlayout(Z_SAMPLER_BINDING(1)) uniform sampler2D z_s1;\n"
        "layout(Z_SAMPLER_BINDING(2)) uniform samplerCube z_s2;\nlayout(Z_SAMPLER_BINDING(3)) uniform sampler3D z_s3;\n"}},
      {"vs_3_0", u + "float4 main(float4 t : TEXCOORD0) : POSITION { return tex2Dlod(s0, t); }",
       {"vec4 z_tex2Dlod(sampler2D s, vec4 t) { return textureLod(s, t.xy, t.w); }\n", "z_tex2Dlod(z_s0, h_t)"}},
      {"vs_2_0",
       "float4x4 world; float4 main(float4 pos : POSITION, float3 a : NORMAL) : POSITION {"
       " float3x3 m = 1; return mul(pos, world) + mul(a, a) + mul(2.0, m)[0].x + mul(world, pos); }",
       {"(z_cm44(0) * h_pos)", "dot(h_a, h_a)", "(2.0 * h_m)", "(h_pos * z_cm44(0))"}},
      {"ps_2_0",
       "float4 main(float3 x : TEXCOORD0, float2 y : TEXCOORD1, bool b : TEXCOORD2) : COLOR {"
       " float s, c; float3 s3, c3; sincos(x.x, s, c); sincos(x, s3, c3);"
       " return rsqrt(x.x) + log10(x.y) + saturate(x).x + any(x) + all(b) + isfinite(y).x + s + c3.x; }",
       {"inversesqrt(abs(h_x.x))", "(log2(abs(h_x.y)) * 0.301029996)", "clamp(h_x, 0.0, 1.0)",
        "any(notEqual(h_x, vec3(0.0)))", "float(h_b)", "not(bvec2(uvec2(isinf(h_y)) | uvec2(isnan(h_y))))",
        "void z_sincos(float x, out float s, out float c) { s = sin(x); c = cos(x); }\n"
        "void z_sincos(vec2 x, out vec2 s, out vec2 c) { s = sin(x); c = cos(x); }\n"}},
      {"ps_3_0", u + "float4 main(int i : TEXCOORD0) : COLOR { sampler2D a[2] = {s0, s0}; return 0; }",
       {"error: memory(2,52): error: local variables of type sampler2D[2] are not supported"}},
  });
  // Helpers are added once however often they are used.
  std::string g = Glsl("float4 main(float x : TEXCOORD0) : COLOR { float s, c; sincos(x, s, c); sincos(x, c, s);"
                       " return fmod(s, c) + fmod(c, s); }", "ps_2_0");
  // Equal first and last positions mean that the text does not occur twice. The return type is
  // part of the searched text, so calls of the helper are not counted.
  EXPECT_EQ(g.find("void z_sincos(float"), g.rfind("void z_sincos(float"));
  EXPECT_EQ(g.find("float z_fmod(float"), g.rfind("float z_fmod(float"));
}

// The register array is as long as the highest register in use requires: c5 alone gives c[6], and
// four float4x4 from c4 on give 4 + 4 * 4 = 20. Element 2 of that matrix array starts at 4 + 4 * 2
// = 12. Boolean registers are packed four to an ivec4, so b6 is component 6 & 3 = 2 of element 6
// >> 2 = 1. The index thus appears twice in the text, and one with side effects is refused.
TEST(HlslGlslEmit, UniformRegisters) {
  // An int or bool bound to a c register is converted from its float value. An array passed to a
  // function is built element by element from its registers. Sampler arrays become separate
  // samplers, arr[2] from s4 being z_s6, so the index must be constant. It is also checked against
  // the array's own size: arr[2] of a two-element array is refused even though s2 exists and
  // belongs to another sampler. Column-major matrices are transposed when loaded and row_major
  // ones are not.
  CheckCases({
      {"ps_3_0", "float4 a : register(c5); float4 main() : COLOR { return a; }",
       {"uniform z_float_regs { vec4 c[6]; };", "return c[5];"}},
      {"ps_3_0", "float3 a : register(c5); float b : register(c6); float4 main() : COLOR { return float4(a, b); }",
       {"vec4(c[5].xyz, c[6].x)"}},
      {"ps_3_0",
       "int i : register(c7); bool b : register(c4); bool3 b3 : register(c2); bool f;"
       " float4 main() : COLOR { return i + b + b3.x + f; }",
       {"int(c[7].x)", "(c[4].x != 0.0)", "notEqual(c[2].xyz, vec3(0.0))", "(z_b[0 >> 2][0 & 3] != 0)",
        "layout(std140, Z_INT_BINDING) uniform z_int_regs { ivec4 z_i[16]; ivec4 z_b[4]; };"}},
      {"ps_3_0", "int k : register(i3); bool q : register(b6); float4 main() : COLOR { return k + q; }",
       {"int(z_i[3].x)", "(z_b[6 >> 2][6 & 3] != 0)"}},
      {"ps_3_0", "bool bs[4]; float4 main(int i : TEXCOORD0) : COLOR { return bs[i] + bs[i++]; }",
       {"error: memory(1,71): error: bool register index with side effects"}},
      {"ps_3_0", "bool4 q; float4 main() : COLOR { return q.x; }",
       {"error: memory(1,41): error: bool vectors in bool registers are not supported"}},
      {"ps_3_0",
       "float4 a[8] : register(c10); float4 pick(float4 v[8]) { return v[1]; }"
       " float4 main(int i : TEXCOORD0) : COLOR { return a[i] + a[2] + pick(a); }",
       {"c[(10 + (h_i))]", "c[(10 + (2))]",
        "vec4[8](c[(10 + (0))], c[(10 + (1))], c[(10 + (2))], c[(10 + (3))], c[(10 + (4))], c[(10 + (5))], "
        "c[(10 + (6))], c[(10 + (7))])"}},
      {"ps_3_0",
       "sampler2D one : register(s1); sampler2D arr[3] : register(s4);"
       " float4 main(float2 uv : TEXCOORD0) : COLOR { return tex2D(one, uv) + tex2D(arr[2], uv); }",
       {"texture(z_s1, h_uv, Z_BIAS(1))", "texture(z_s6, h_uv, Z_BIAS(6))"}},
      {"ps_3_0",
       "sampler2D arr[3] : register(s4); float4 main(int i : TEXCOORD0, float2 uv : TEXCOORD1) : COLOR"
       " { return tex2D(arr[i], uv); }",
       {"error: memory(1,114): error: samplers can only be indexed with constants"}},
      {"ps_3_0",
       "sampler2D arr[2] : register(s0); sampler2D other : register(s2); float4 main(float2 uv : TEXCOORD0) : COLOR"
       " { return tex2D(arr[2], uv) + tex2D(other, uv); }",
       {"error: memory(1,128): error: array index 2 out of range for sampler2D[2]"}},
      {"ps_3_0",
       "float4x4 m; float4x4 n; row_major float4x3 r : register(c8); float4 main(float4 v : TEXCOORD0) : COLOR"
       " { return mul(v, m) + mul(v, n) + mul(v, r).x; }",
       {"mat4 z_cm44(int r) {\n  return transpose(mat4(c[r + 0], c[r + 1], c[r + 2], c[r + 3]));\n}\n",
        "mat4x3 z_rm43(int r) {\n  return mat4x3(c[r + 0].xyz, c[r + 1].xyz, c[r + 2].xyz, c[r + 3].xyz);\n}\n",
        "(z_cm44(0) * h_v)", "(z_cm44(4) * h_v)", "(z_rm43(8) * h_v)"}},
      {"ps_3_0",
       "float4x4 bones[4] : register(c4); float4 main(float4 v : TEXCOORD0) : COLOR { return mul(v, bones[2]); }",
       {"z_cm44((4 + 4 * (2)))", "vec4 c[20];"}},
  });
  // Two matrices of the same shape must share a single loader, called with different start
  // registers.
  std::string g = Glsl("float4x4 m; float4x4 n; float4 main(float4 v : TEXCOORD0) : COLOR { return mul(v, m) + mul(v, n); }");
  EXPECT_EQ(g.find("mat4 z_cm44(int r)"), g.rfind("mat4 z_cm44(int r)"));
}

// TEXCOORDn uses location n, COLOR0 location 16 and POSITION1 location 25. Parameters with the
// same semantic share one input: both POSITION0 parameters read z_fetch(0), and uv gets slot 1. A
// narrow output is filled up from (0, 0, 0, 1), so a float2 becomes vec4(z_p3, 0.0, 1.0). An array
// output takes one location per element. Two outputs to the same place are refused, as neither
// value could win.
TEST(HlslGlslEmit, StageInputsAndOutputs) {
  // COLOR0 written by a vertex shader is clamped to 0..1 under vs_2_0 but passed on unchanged
  // under vs_3_0. In the pixel shader, POSITION2 reads as zeros, while VFACE and VPOS come from
  // prelude functions and not from interpolated inputs.
  CheckCases({
      {"vs_2_0",
       "float4 main(float4 p : POSITION0, float2 uv : TEXCOORD0, float4 again : POSITION0, out float2 o : TEXCOORD3,"
       " out float4 c : COLOR0, out float4 p1 : POSITION1) : POSITION { o = uv; c = 2; p1 = again; return p; }",
       {"  z_p0 = z_fetch(0);\n", "  z_p1 = vec2(z_fetch(1));\n", "  z_p2 = z_fetch(0);\n",
        "  z_v3 = vec4(z_p3, 0.0, 1.0);\n", "layout(location = 3) out vec4 z_v3;\n",
        "  z_v16 = clamp(z_p4, 0.0, 1.0);\n", "layout(location = 25) out vec4 z_v25;\n"}},
      {"vs_3_0", "float4 main(float4 p : POSITION, out float4 c : COLOR0) : POSITION { c = p; return p; }",
       {"  z_v16 = z_p1;\n"}},
      {"ps_3_0",
       "float4 main(float2 t : TEXCOORD3, nointerpolation float4 f : TEXCOORD4, float4 k : TEXCOORD5_centroid,"
       " float4 p : POSITION2, float face : VFACE, float2 pix : VPOS, float4 t2 : TEXCOORD3) : COLOR"
       " { return t.x + f + k + p + face + pix.x + t2; }",
       {"  z_p0 = vec2(z_v3);\n", "layout(location = 3) in vec4 z_v3;\n", "layout(location = 4) flat in vec4 z_v4;\n",
        "layout(location = 5) centroid in vec4 z_v5;\n", "  z_p3 = vec4(0.0);\n", "  z_p4 = float(vec4(z_vface()));\n",
        "  z_p5 = vec2(vec4(z_vpos(), 0.0, 0.0));\n", "  z_p6 = z_v3;\n"}},
      {"ps_3_0",
       "struct O { float4 a : COLOR0; float4 b : COLOR1; float d : DEPTH; }; O main() { O o = (O)0; return o; }",
       {"  z_c0 = z_ret.h_a;\n  z_c1 = z_ret.h_b;\n  gl_FragDepth = float(z_ret.h_d);\n  z_color0(z_c0);\n}\n"}},
      {"ps_3_0", "float4 main(out float4 x : COLOR1) : COLOR1 { x = 0; return 1; }",
       {"error: memory(1,1): error: two outputs to one render target"}},
      {"vs_3_0", "float4 main(out float4 x : TEXCOORD0) : TEXCOORD0 { x = 0; return 1; }",
       {"error: memory(1,1): error: two outputs with one semantic"}},
      {"vs_3_0", "float4 main(out float4 x : VPOS) : POSITION { x = 0; return 1; }",
       {"error: memory(1,13): error: semantic cannot be interpolated"}},
      {"vs_3_0", "float4 main(out float4 x : FOG1) : POSITION { x = 0; return 1; }",
       {"error: memory(1,13): error: semantic cannot be interpolated"}},
      {"vs_3_0", "float4 main(out float4x4 x : TEXCOORD0) : POSITION { x = 0; return 1; }",
       {"error: memory(1,13): error: bad output type float4x4"}},
      {"vs_3_0", "float4 main(out float x[2] : TEXCOORD0) : POSITION { x[0] = 0; x[1] = 1; return 1; }",
       {"  z_v0 = vec4(z_p0[0], 0.0, 0.0, 1.0);\n  z_v1 = vec4(z_p0[1], 0.0, 0.0, 1.0);\n"}},
      {"ps_3_0", "float4 main(float4 x : TEXCOORD0) : TEXCOORD0 { return x; }",
       {"error: memory(1,1): error: pixel shader outputs are COLOR0-3 and DEPTH"}},
      {"ps_3_0", "float4 main(float4 x) : COLOR { return x; }", {"error: memory(1,13): error: input without a semantic"}},
      {"ps_3_0", "float4 main(float4 x : BOGUS) : COLOR { return x; }", {"error: memory(1,13): error: unknown semantic BOGUS"}},
      {"ps_3_0", "float4 main(float4 x : COLOR) { return x; }", {"error: memory(1,1): error: output without a semantic"}},
      {"vs_3_0", "struct S { float4 a : TEXCOORD0; }; float4 main(S s[2]) : POSITION { return 1; }",
       {"error: memory(1,49): error: arrays of structs as inputs are not supported"}},
      {"vs_3_0", "float4 main(float4 p : POSITION, out float s : PSIZE) : POSITION { s = 2; return p; }",
       {"  gl_PointSize = float(z_p1);\n"}},
  });
  // The device has sixteen vertex input slots.
  std::string src = "float4 main(";
  // Seventeen parameters with distinct semantics, one more than there are slots.
  for (int i = 0; i < 17; ++i) src += std::string(i ? ", " : "") + "float4 t" + std::to_string(i) + " : TEXCOORD" + std::to_string(i);
  src += ") : POSITION { return t0; }";
  // Column 393 is the start of the seventeenth parameter: 12 characters up to the bracket, ten
  // parameters of 21, six of 23 and sixteen separators of 2 make 392.
  EXPECT_EQ(Glsl(src, "vs_3_0"), "error: memory(1,393): error: too many vertex inputs");
  // What the program record says about the stage's interface.
  Program p;
  Glsl("struct O { float4 a : COLOR0; float4 b : COLOR2; }; O main(float2 t : TEXCOORD1, float4 c : COLOR0)"
       " { O o; o.a = c; o.b = t.x; return o; }", "ps_3_0", &p);
  // A bit mask with one bit per colour output: COLOR0 and COLOR2 give 1 + 4 = 5.
  EXPECT_EQ(p.render_targets, 5u);
  ASSERT_EQ(p.varyings.size(), 2u);
  // A Semantic holds a usage number and an index, here 5 for TEXCOORD with index 1 and below 10
  // for COLOR with index 0. The list follows the order of the parameters.
  EXPECT_EQ(p.varyings[0], (Semantic{5, 1}));
  EXPECT_EQ(p.varyings[1], (Semantic{10, 0}));
  Glsl("float4 main(float4 p : POSITION, float3 n : NORMAL, float4 w : BLENDWEIGHT, out float psz : PSIZE,"
       " out float4 t : TEXCOORD2) : POSITION { psz = 1; t = w; return p + n.x; }", "vs_2_0", &p);
  // Inputs also keep the order of the parameters and are not sorted by usage number, so NORMAL (3)
  // comes before BLENDWEIGHT (1).
  EXPECT_EQ(p.inputs, (std::vector<Semantic>{{0, 0}, {3, 0}, {1, 0}}));
  // Neither the position nor PSIZE is listed, since they go to gl_Position and gl_PointSize and
  // take no location. The point size is recorded by the flag checked next.
  EXPECT_EQ(p.varyings, (std::vector<Semantic>{{5, 2}}));
  EXPECT_TRUE(p.writes_point_size);
  EXPECT_FALSE(p.writes_depth);
}

}  // namespace
}  // namespace talvo::hlsl
