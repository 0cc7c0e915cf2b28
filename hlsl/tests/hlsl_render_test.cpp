// What compiled HLSL computes, run on Mesa's software OpenGL: matrix products in
// every packing against plain CPU arithmetic (constants uploaded the Direct3D
// way, from the constant table), and intrinsics against their definitions.
#include <gtest/gtest.h>

#include <cmath>
#include <map>

#include "hlsl/compile.h"
#include "hlsl/tests/gl_runner.h"

namespace talvo::hlsl {
namespace {

using tests::GlRunner;
using tests::Vec4;

// Shared by the fixture and Draw. The function-local static is built on the first call and kept
// for the rest of the run, so the draws reuse one runner.
GlRunner& Gl() {
  static GlRunner runner;
  return runner;
}

// A uniform's value as written in the source: rows × cols, row by row.
struct Value {
  // Element (i, j) sits at v[i * cols + j]. A vector is a Value of one row.
  int rows, cols;
  std::vector<float> v;
};

// Fills the float registers from the constant table as an application would:
// a matrix stored by columns (class 3) puts column k in register k, one stored
// by rows (class 2) row k; vectors and scalars fill one register from x.
std::vector<Vec4> Upload(const Program& p, const std::map<std::string, Value>& values) {
  // Registers start at zero, so a constant that has no entry in values reads as zero in the
  // shader.
  std::vector<Vec4> regs(p.float_registers, Vec4{0, 0, 0, 0});
  for (const auto& c : p.constants) {
    auto it = values.find(c.name);
    if (it == values.end() || c.register_set != 2) continue;
    const Value& m = it->second;
    // register_count limits k, and the size test keeps writes inside regs. k is not compared with
    // the matrix, so the value passed must have at least that many columns (class 3) or rows
    // (class 2).
    for (uint32_t k = 0; k < c.register_count && c.register_index + k < regs.size(); ++k) {
      Vec4& r = regs[c.register_index + k];
      for (int j = 0; j < 4; ++j) {
        float x = 0;
        // For a 4×3 matrix, lane j = 2 of register k = 1 comes from v[2 * 3 + 1] = v[7] when
        // stored by columns, and from v[1 * 3 + 2] = v[5] when stored by rows. Lanes beyond the
        // matrix keep x = 0.
        if (c.param_class == 3 && j < m.rows)
          x = m.v[static_cast<size_t>(j * m.cols) + k];
        else if (c.param_class == 2 && j < m.cols)
          x = m.v[k * static_cast<size_t>(m.cols) + static_cast<size_t>(j)];
        else if (c.param_class < 2 && j < m.cols)
          x = m.v[static_cast<size_t>(j)];
        r[static_cast<size_t>(j)] = x;
      }
    }
  }
  return regs;
}

// Compiles the source as a ps_3_0 pixel shader, uploads the values and returns the colour it
// draws. The EXPECT checks do not stop the function, so after a failed compile the run is still
// attempted, and the messages carry both the source and the GLSL.
Vec4 Draw(const std::string& src, const std::map<std::string, Value>& values) {
  Program p;
  std::string err;
  EXPECT_TRUE(Compile(src, {}, "main", "ps_3_0", 0, &p, &err)) << err << "\n" << src;
  Vec4 out{0, 0, 0, 0};
  std::string log;
  // Upload depends on the constant table and register count that Compile stored in p, so it has to
  // come after the compile.
  EXPECT_TRUE(Gl().Run(p, Upload(p, values), &out, &log)) << log << "\n" << p.glsl;
  return out;
}

// The tolerance is absolute up to magnitude 1 and relative above it: a wanted 0 allows 0.0001, a
// wanted 255 allows 0.0255.
void ExpectNear(const Vec4& got, const Vec4& want, const std::string& what) {
  for (size_t i = 0; i < 4; ++i)
    EXPECT_NEAR(got[i], want[i], 1e-4f * std::max(1.0f, std::fabs(want[i]))) << what << " component " << i;
}

// v (1×n) times M (n×m), and M (n×m) times v (m×1), on the CPU.
std::vector<float> RowTimes(const std::vector<float>& v, const Value& m) {
  // One sum per column. v needs at least m.rows elements, as the loop does not check its length.
  std::vector<float> r(static_cast<size_t>(m.cols), 0);
  for (int j = 0; j < m.cols; ++j)
    for (int i = 0; i < m.rows; ++i) r[static_cast<size_t>(j)] += v[static_cast<size_t>(i)] * m.v[static_cast<size_t>(i * m.cols + j)];
  return r;
}
// Here v needs at least m.cols elements and the result has m.rows: a 3×4 matrix times four values
// gives three.
std::vector<float> TimesColumn(const Value& m, const std::vector<float>& v) {
  std::vector<float> r(static_cast<size_t>(m.rows), 0);
  for (int i = 0; i < m.rows; ++i)
    for (int j = 0; j < m.cols; ++j) r[static_cast<size_t>(i)] += m.v[static_cast<size_t>(i * m.cols + j)] * v[static_cast<size_t>(j)];
  return r;
}
// Fills the missing components with zero, matching the shaders that wrap a three-component product
// as float4(..., 0).
Vec4 Pad(std::vector<float> v) {
  v.resize(4, 0);
  return {v[0], v[1], v[2], v[3]};
}

// The formula gives different entries for all sizes up to 4×4, so a transposed or shifted read
// changes the result. Mat(4, 4, 1) starts 1, 7.5, 3, 9.5. The entries are multiples of 0.5, which
// float holds exactly.
Value Mat(int rows, int cols, float seed) {
  Value m{rows, cols, {}};
  for (int i = 0; i < rows * cols; ++i) m.v.push_back(seed + static_cast<float>(i * 7 % 11) - 0.5f * static_cast<float>(i));
  return m;
}

class HlslRender : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so without a context these tests
    // fail rather than being skipped.
    ASSERT_EQ(Gl().unavailable(), "") << "no surfaceless EGL context on Mesa's software OpenGL";
  }
};

TEST_F(HlslRender, MatrixProductsInEveryPacking) {
  const Value v4{1, 4, {0.5f, -1.0f, 2.0f, 1.5f}};
  const Value v3{1, 3, {2.0f, 0.25f, -3.0f}};
  struct Case {
    const char* decl;
    const char* expr;
    Value m;
    Vec4 want;
  };
  Value m44 = Mat(4, 4, 1), m43 = Mat(4, 3, -2), m34 = Mat(3, 4, 0.5f), m33 = Mat(3, 3, 3);
  // Declarations that differ only in row_major share one expected value, since packing changes the
  // register layout and not the result. The _m names count from zero and the plain ones from one:
  // in a 4×3 matrix M._m12 is v[1 * 3 + 2] = v[5], and in a 4×4 M._44 is v[15].
  std::vector<Case> cases = {
      {"float4x4 M;", "mul(V4, M)", m44, Pad(RowTimes(v4.v, m44))},
      {"row_major float4x4 M;", "mul(V4, M)", m44, Pad(RowTimes(v4.v, m44))},
      {"float4x4 M;", "mul(M, V4)", m44, Pad(TimesColumn(m44, v4.v))},
      {"row_major float4x4 M;", "mul(M, V4)", m44, Pad(TimesColumn(m44, v4.v))},
      {"float4x3 M;", "float4(mul(V4, M), 0)", m43, Pad(RowTimes(v4.v, m43))},
      {"row_major float4x3 M;", "float4(mul(V4, M), 0)", m43, Pad(RowTimes(v4.v, m43))},
      {"float3x4 M;", "float4(mul(M, V4), 0)", m34, Pad(TimesColumn(m34, v4.v))},
      {"row_major float3x4 M;", "mul(V3, M)", m34, Pad(RowTimes(v3.v, m34))},
      {"float3x3 M;", "float4(mul(V3, M), 0)", m33, Pad(RowTimes(v3.v, m33))},
      // A source row is a row whatever the packing.
      {"float4x4 M;", "M[2]", m44, {m44.v[8], m44.v[9], m44.v[10], m44.v[11]}},
      {"row_major float4x3 M;", "float4(M[3], M._m12)", m43, {m43.v[9], m43.v[10], m43.v[11], m43.v[5]}},
      {"float4x4 M;", "float4(M._m01_m10, M._44, transpose(M)[0].y)", m44, {m44.v[1], m44.v[4], m44.v[15], m44.v[4]}},
      // float4x3 truncated to float3x3 keeps the upper-left corner.
      {"float4x3 M;", "float4(mul(V3, (float3x3)M), 0)", m43,
       Pad(RowTimes(v3.v, Value{3, 3, {m43.v.begin(), m43.v.begin() + 9}}))},
  };
  // Each shader declares both vectors though its expression may use only one. That is harmless
  // because Upload walks the constant table, not the map of values.
  for (const auto& c : cases) {
    std::string src = std::string(c.decl) + " float4 V4; float3 V3;\nfloat4 main() : COLOR { return " + c.expr + "; }";
    ExpectNear(Draw(src, {{"M", c.m}, {"V4", v4}, {"V3", v3}}), c.want, src);
  }
  // Matrix by matrix, and a product of two uniforms of different packings.
  Value a = Mat(2, 3, 1), b = Mat(3, 2, -1);
  // ab is 2×2, row by row, the order in which the shader returns p[0] and p[1]. Its first entry is
  // 1 * -1 + 7.5 * 1 + 3 * 3 = 15.5.
  std::vector<float> ab(4, 0);
  for (int i = 0; i < 2; ++i)
    for (int j = 0; j < 2; ++j)
      for (int k = 0; k < 3; ++k) ab[static_cast<size_t>(i * 2 + j)] += a.v[static_cast<size_t>(i * 3 + k)] * b.v[static_cast<size_t>(k * 2 + j)];
  ExpectNear(Draw("float2x3 A; row_major float3x2 B; float4 main() : COLOR { float2x2 p = mul(A, B);"
                  " return float4(p[0], p[1]); }",
                  {{"A", a}, {"B", b}}),
             {ab[0], ab[1], ab[2], ab[3]}, "mul(A, B)");
}

// Conversions to int drop the fraction: -2.7 becomes -2, and n *= 1.5 computes 4.5 before storing
// 4. The remainder takes the sign of the left operand, so -7 % 3 is -1 and -5.5 % 2 is -1.5.
TEST_F(HlslRender, InitializersConstructorsAndConversions) {
  struct Case {
    const char* body;
    Vec4 want;
  } cases[] = {
      {"float2x2 m = {1, 2, 3, 4}; return float4(m[0], m[1]);", {1, 2, 3, 4}},
      {"float2x2 m = float2x2(1, 2, 3, 4); return float4(m._m01, m._m10, m._21, m._12);", {2, 3, 3, 2}},
      {"float4x4 m = float4x4(2.0); return m[3];", {2, 2, 2, 2}},
      {"float2 p = {5, 6}; float4 v = {p.yx, p}; return v;", {6, 5, 5, 6}},
      {"int i = -2.7; int j = 7 / 2; int k = -7 % 3; return float4(i, j, k, (int)2.9);", {-2, 3, -1, 2}},
      {"float3 c = float3(0.2, 0.6, 0.9); return (c > 0.5 ? float3(1, 1, 1) : float3(0, 0, 0)).xyzz;", {0, 1, 1, 1}},
      {"float x = 5; x %= 3; float y = -5.5; y %= 2; int n = 3; n *= 1.5; return float4(x, y, n, 0);", {2, -1.5f, 4, 0}},
      {"S s = (S)0; s.b.y = 3; return float4(s.a, s.b, 1);", {0, 0, 3, 1}},
      {"bool2 b = bool2(true, false); return float4(b && !b, b || !b);", {0, 0, 1, 1}},
  };
  // The struct S is put in front of each body, although just one case uses it. There are no
  // uniforms, so the map is empty.
  for (const auto& c : cases)
    ExpectNear(Draw(std::string("struct S { float a; float2 b; };\nfloat4 main() : COLOR { ") + c.body + " }", {}), c.want,
               c.body);
}

// Less obvious results: round sends halves to the even neighbour, so 2.5 and 1.5 both give 2;
// sqrt(-9) is expected to be 3, the root of the absolute value; D3DCOLORtoUBYTE4 swaps x and z
// while scaling by 255, so 0.6 arrives first as 153.
TEST_F(HlslRender, IntrinsicsMatchTheirDefinitions) {
  struct Case {
    const char* expr;
    Vec4 want;
  } cases[] = {
      {"float4(frac(-1.25), fmod(-5.5, 2), fmod(5.5, -2), trunc(-1.5))", {0.75f, -1.5f, 1.5f, -1}},
      {"float4(round(2.5), round(-0.5), round(1.5), sign(-3))", {2, -0, 2, -1}},
      {"float4(lerp(2, 4, 0.25), step(1, 0.5), step(0.5, 1), smoothstep(0, 2, 1))", {2.5f, 0, 1, 0.5f}},
      {"float4(saturate(float3(-1, 0.5, 2)), rsqrt(4))", {0, 0.5f, 1, 0.5f}},
      {"lit(0.5, 0.5, 2)", {1, 0.5f, 0.25f, 1}},
      {"lit(-0.5, 0.5, 2)", {1, 0, 0, 1}},
      {"float4(log10(100), log2(8), exp2(3), pow(-2, 2))", {2, 3, 8, 4}},
      {"float4(sqrt(-9), log(exp(1)), degrees(3.14159265), radians(180))", {3, 1, 180, 3.14159265f}},
      {"float4(cross(float3(1, 0, 0), float3(0, 1, 0)), dot(float2(1, 2), float2(3, 4)))", {0, 0, 1, 11}},
      {"float4(reflect(float3(1, -1, 0), float3(0, 1, 0)), distance(float2(0, 0), float2(3, 4)))", {1, 1, 0, 5}},
      {"float4(D3DCOLORtoUBYTE4(float4(0.2, 0.4, 0.6, 1.0)))", {153, 102, 51, 255}},
      {"float4(max(2, 3.5), min(-1, 1), clamp(7, 0, 5), abs(-4))", {3.5f, -1, 5, 4}},
      {"float4(any(float3(0, 0, 1)), all(float3(1, 0, 1)), isfinite(1.0), determinant(float2x2(1, 2, 3, 4)))",
       {1, 0, 1, -2}},
      {"float4(mul(2, float2x2(1, 2, 3, 4))[1], mul(float2(1, 1), float2(2, 3)), ldexp(3, 2))", {6, 8, 5, 12}},
  };
  for (const auto& c : cases)
    ExpectNear(Draw(std::string("float4 main() : COLOR { return ") + c.expr + "; }", {}), c.want, c.expr);
  // sincos, modf and frexp write their outputs.
  ExpectNear(Draw("float4 main() : COLOR { float s, c; sincos(0, s, c); float ip; float f = modf(2.75, ip);"
                  " float e; float m = frexp(8, e); return float4(s + c, f + ip * 10, m, e); }",
                  {}),
             {1, 20.75f, 0.5f, 4}, "outputs");
}

}  // namespace
}  // namespace talvo::hlsl
