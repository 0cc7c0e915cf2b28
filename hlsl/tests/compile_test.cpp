// Compile driver (profiles, error texts, what the record holds afterwards) and
// the constant table of the register allocator.
#include <gtest/gtest.h>

#include "hlsl/compile.h"

namespace talvo::hlsl {
namespace {

// Profiles hands kPs to profiles whose text starts with 'p' and kVs to the rest, so names such as
// "gs_3_0", "VS_2_0" and "" come with a sound vertex shader and can only be refused for the
// profile itself.
const char* kPs = "float4 main(float4 c : COLOR0) : COLOR { return c; }";
const char* kVs = "float4 main(float4 p : POSITION) : POSITION { return p; }";

// On major version 2 the letters a, b and x are reported as minor 1, while a digit is taken as it
// stands, so vs_2_7 gives minor 7. The match is exact: upper case, a trailing space, other
// separators and a letter after major 3 are all refused.
TEST(HlslCompile, Profiles) {
  struct Case {
    const char* profile;
    bool ok;
    int stage, major, minor;
  } cases[] = {
      {"vs_1_1", true, 0, 1, 1}, {"vs_2_0", true, 0, 2, 0}, {"vs_2_a", true, 0, 2, 1}, {"vs_2_x", true, 0, 2, 1},
      {"vs_3_0", true, 0, 3, 0}, {"ps_2_0", true, 1, 2, 0}, {"ps_2_a", true, 1, 2, 1}, {"ps_2_b", true, 1, 2, 1},
      {"ps_2_x", true, 1, 2, 1}, {"ps_3_0", true, 1, 3, 0}, {"vs_2_7", true, 0, 2, 7}, {"vs_4_0", false, 0, 0, 0},
      {"vs_0_0", false, 0, 0, 0}, {"VS_2_0", false, 0, 0, 0}, {"vs_3_0 ", false, 0, 0, 0}, {"vs-3-0", false, 0, 0, 0},
      {"gs_3_0", false, 0, 0, 0}, {"vs_3_c", false, 0, 0, 0}, {"", false, 0, 0, 0},
  };
  for (const auto& c : cases) {
    Program p;
    // Preset to a marker so the success branch can show that an accepted compile does not write to
    // the error string.
    std::string err = "untouched";
    bool ok = Compile(c.profile[0] == 'p' ? kPs : kVs, {}, "main", c.profile, 0, &p, &err);
    EXPECT_EQ(ok, c.ok) << c.profile << ": " << err;
    if (c.ok) {
      EXPECT_EQ(err, "untouched");
      EXPECT_EQ(static_cast<int>(p.stage), c.stage);
      EXPECT_EQ(p.major, c.major);
      EXPECT_EQ(p.minor, c.minor);
    } else {
      // The profile is echoed unchanged, so "vs_3_0 " must come back with its trailing space.
      EXPECT_EQ(err, std::string("error: unknown profile ") + c.profile);
    }
  }
}

// Profile, preprocessor, parser and name errors, and a missing entry point, must keep the caller's
// record intact. Positions count from 1: in "float4 main( : COLOR { }" the colon is the 14th
// character, hence memory(1,14). An entry point that is not found has no position and reports
// (0,0).
TEST(HlslCompile, RefusalsLeaveTheRecordAsItWas) {
  Program before;
  before.glsl = "previous";
  before.major = 9;
  struct Case {
    const char* src;
    const char* profile;
    const char* error;
  } cases[] = {
      {kPs, "ps_1_1", "error: ps_1_x profiles are not supported"},
      {kPs, "ps_1_3", "error: ps_1_x profiles are not supported"},
      {"#error stop", "ps_2_0", "memory(1,2): error: #error stop"},
      {"float4 main( : COLOR { }", "ps_2_0", "memory(1,14): error: expected a name, found ':'"},
      {"float4 main() : COLOR { return x; }", "ps_2_0", "memory(1,32): error: undeclared identifier 'x'"},
      {"float4 other() : COLOR { return 0; }", "ps_2_0", "memory(0,0): error: entrypoint not found: main"},
  };
  for (const auto& c : cases) {
    // Each case starts from its own copy, so a record changed by one refusal cannot affect the
    // next.
    Program p = before;
    std::string err;
    EXPECT_FALSE(Compile(c.src, {}, "main", c.profile, 0, &p, &err));
    EXPECT_EQ(err, c.error);
    EXPECT_EQ(p.glsl, "previous");
    EXPECT_EQ(p.major, 9);
  }
  // A back-end error leaves a reset record that only says what it was for.
  Program p = before;
  std::string err;
  EXPECT_FALSE(Compile("float4 main(\n\n  uniform float4 k, float4 c : COLOR) : COLOR { return c; }", {}, "main", "ps_2_0",
                       0, &p, &err));
  EXPECT_EQ(err, "memory(3,3): error: uniform parameters of the entry point are not supported");
  // The old values 9 and "previous" must be gone: stage and version now describe the refused
  // ps_2_0 request, and the GLSL is empty.
  EXPECT_EQ(p.major, 2);
  EXPECT_EQ(p.stage, Stage::Pixel);
  EXPECT_TRUE(p.glsl.empty());
}

TEST(HlslCompile, SourceEndsAtItsFirstZeroByteAndDefinesReachThePreprocessor) {
  // The explicit length 12 counts the zero byte and the 11 characters after it. Without it
  // std::string would stop at the zero and the tail would never reach Compile.
  std::string src = std::string(kPs) + std::string("\0garbage } {", 12);
  Program a, b;
  std::string err;
  ASSERT_TRUE(Compile(src, {}, "main", "ps_2_0", 0, &a, &err)) << err;
  ASSERT_TRUE(Compile(kPs, {}, "main", "ps_2_0", 0, &b, &err));
  EXPECT_EQ(a.glsl, b.glsl);
  ASSERT_TRUE(Compile("float4 main() : COLOR { return SCALE 3 * K; }", {{"SCALE", "2 +"}, {"K", ""}}, "main", "ps_2_0", 0,
                      &a, &err))
      << err;
  // SCALE is replaced by its tokens, not by a value, so "2 + 3 * K" groups the product first.
  // Treating the macro as one operand would give (2 + 3) * K instead.
  EXPECT_NE(a.glsl.find("(2 + (3 * 1))"), std::string::npos) << a.glsl;
  // Flag bit 3 makes matrices row_major.
  ASSERT_TRUE(Compile("float4x4 m; float4 main(float4 v : TEXCOORD0) : COLOR { return mul(v, m); }", {}, "main",
                      "ps_3_0", 8, &a, &err));
  ASSERT_EQ(a.constants.size(), 1u);
  // Class 2 marks a row_major matrix. A plain float4x4 compiled with flags 0 reports class 3, as
  // cm does in ConstantTable.
  EXPECT_EQ(a.constants[0].param_class, 2u);
}

// name set index count class type rows columns elements bytes
std::string Row(const Constant& c) {
  // The last number is struct_members. "arr 2 12 8 3 3 4x4 2 128 0" reads as set 2, first register
  // 12, 8 registers, class 3, type 3, 4x4, 2 elements, 128 bytes and no struct members.
  return c.name + " " + std::to_string(c.register_set) + " " + std::to_string(c.register_index) + " " +
         std::to_string(c.register_count) + " " + std::to_string(c.param_class) + " " + std::to_string(c.type) + " " +
         std::to_string(c.rows) + "x" + std::to_string(c.columns) + " " + std::to_string(c.elements) + " " +
         std::to_string(c.bytes) + " " + std::to_string(c.struct_members);
}

// Wraps the declarations and statements in a main where v is the input and r the result, then
// returns one Row per constant. A refused source gives a single row starting with "error: ", and
// the full text goes to error if the caller passed one.
std::vector<std::string> Table(const std::string& decls, const std::string& uses, const std::string& profile,
                               std::string* error = nullptr) {
  bool ps = profile[0] == 'p';
  std::string src = decls + "\nfloat4 main(float4 v : " + (ps ? "TEXCOORD0) : COLOR" : "POSITION) : POSITION") +
                    " { float4 r = v; " + uses + " return r; }";
  Program p;
  std::string err;
  std::vector<std::string> rows;
  if (!Compile(src, {}, "main", profile, 0, &p, &err)) {
    if (error) *error = err;
    // Cuts off the position in front of the message, so "memory(1,2): error: #error stop" would
    // become "error: #error stop" and expected texts need not follow the layout of the wrapper.
    return {"error: " + err.substr(err.find("error: ") + 7)};
  }
  for (const auto& c : p.constants) rows.push_back(Row(c));
  return rows;
}

TEST(HlslRegisterAllocation, ConstantTable) {
  // Unbound uniforms are placed in declaration order: cm takes c0-c3, rm c4-c7, cm34 c8-c11 and
  // arr c12-c19. Column-major matrices use a register per column and row_major ones a register per
  // row. Bytes count components, so cm34 has 4 registers but 3*4*4 = 48 bytes. arr is kept whole
  // although only arr[1] is read.
  EXPECT_EQ(Table("float4x4 cm; row_major float4x3 rm; float3x4 cm34; float4x4 arr[2];",
                  "r += mul(v, cm) + mul(v, rm).x + mul(cm34, v).x + mul(v, arr[1]);", "vs_3_0"),
            (std::vector<std::string>{"cm 2 0 4 3 3 4x4 1 64 0", "rm 2 4 4 2 3 4x3 1 48 0",
                                      "cm34 2 8 4 3 3 3x4 1 48 0", "arr 2 12 8 3 3 4x4 2 128 0"}));
  // Bound registers are reserved whether their uniform is used or not.
  EXPECT_EQ(Table("float4 a : register(c0); float4 b;", "r += b;", "vs_2_0"),
            std::vector<std::string>{"b 2 1 1 1 3 1x4 1 16 0"});
  EXPECT_EQ(Table("float4 a : register(c0); float4 b;", "r += a + b;", "vs_2_0"),
            (std::vector<std::string>{"a 2 0 1 1 3 1x4 1 16 0", "b 2 1 1 1 3 1x4 1 16 0"}));
  // A binding picks the register set whatever the type: f is a float but lands in set 0 through
  // b1, and j goes to set 1 through i2. The unbound ints i and k are placed in set 2 with the
  // floats.
  EXPECT_EQ(Table("int i; int j : register(i2); bool b; float f : register(b1); int3 k;", "r += i + j + b + f + k.x;",
                  "vs_3_0"),
            (std::vector<std::string>{"i 2 0 1 0 2 1x1 1 4 0", "j 1 2 1 0 2 1x1 1 4 0", "b 0 0 1 0 1 1x1 1 4 0",
                                      "f 0 1 1 0 3 1x1 1 4 0", "k 2 1 1 1 2 1x3 1 12 0"}));
  // A plain sampler gets its type from the call that reads it: tex3D makes s 13 and tex2D makes q
  // 12, while n is only passed on and stays 10. The unread t takes no register. w holds s5 and s6
  // by its binding, so n gets s3, the next one free.
  EXPECT_EQ(Table("sampler s; sampler t; sampler2D u; sampler q; sampler2D w[2] : register(s5); sampler n;"
                  "float4 pass(sampler x) { return 0; }",
                  "r += tex3D(s, v.xyz) + tex2D(u, v.xy) + tex2D(w[1], v.xy); r += tex2D(q, v.xy) + pass(n);", "ps_3_0"),
            (std::vector<std::string>{"s 3 0 1 4 13 1x1 1 4 0", "u 3 1 1 4 12 1x1 1 4 0", "q 3 2 1 4 12 1x1 1 4 0",
                                      "w 3 5 2 4 12 1x1 2 8 0", "n 3 3 1 4 10 1x1 1 4 0"}));
  // A uniform that is declared but never read gets nothing.
  EXPECT_EQ(Table("float4 unused; float4 used;", "r += used;", "ps_2_0"),
            std::vector<std::string>{"used 2 0 1 1 3 1x4 1 16 0"});
}

// Unbound uniforms fail with "out of registers", bound ones with "does not fit". In ps_2_0, c[32]
// fills c0-c31 exactly, while a float4x4 at c30 would need c33. Clashes count only between
// uniforms that are used. Index 4294967295 plus one register wraps to 0 in 32 bits, so a range
// check on a wrapped sum would let it through.
TEST(HlslRegisterAllocation, LimitsAndClashes) {
  struct Case {
    const char* decls;
    const char* uses;
    const char* profile;
    const char* want;
  } cases[] = {
      {"sampler2D s;", "r += tex2Dlod(s, v);", "vs_2_0", "error: out of registers for s"},
      {"sampler2D s0, s1, s2, s3, s4;",
       "r += tex2Dlod(s0, v) + tex2Dlod(s1, v) + tex2Dlod(s2, v) + tex2Dlod(s3, v) + tex2Dlod(s4, v);", "vs_3_0",
       "error: out of registers for s4"},
      {"bool b;", "r += b;", "ps_2_0", "error: out of registers for b"},
      {"float4 c[33];", "r += c[1];", "ps_2_0", "error: out of registers for c"},
      {"float4 c[32];", "r += c[31];", "ps_2_0", "ok"},
      {"float4 k : register(c31);", "r += k;", "ps_2_0", "ok"},
      {"float4x4 m : register(c30);", "r += mul(v, m);", "ps_2_0", "error: m does not fit in the registers of this profile"},
      {"float4 a : register(c3); float4 b : register(c3);", "r += a + b;", "vs_2_0", "error: b shares registers with a"},
      {"float4x4 a : register(c0); float4 b : register(c3);", "r += mul(v, a) + b;", "vs_2_0",
       "error: b shares registers with a"},
      {"float4 a : register(c3); float4 b : register(c3);", "r += a;", "vs_2_0", "ok"},
      {"struct S { float4 x; }; S s;", "r += s.x;", "vs_2_0", "error: struct uniforms are not supported"},
      {"float4 f : register(c4294967295);", "r += f;", "vs_2_0", "error: f does not fit in the registers of this profile"},
  };
  for (const auto& c : cases) {
    auto rows = Table(c.decls, c.uses, c.profile);
    // rfind with position 0 is a prefix test. Any table that is not an error counts as "ok", so
    // these rows check acceptance and not the registers given out.
    std::string got = !rows.empty() && rows[0].rfind("error: ", 0) == 0 ? rows[0] : "ok";
    EXPECT_EQ(got, c.want) << c.decls;
  }
}

}  // namespace
}  // namespace talvo::hlsl
