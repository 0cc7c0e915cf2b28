// What translated shaders compute, run on Mesa's software OpenGL, against
// Direct3D 9's definitions of the instructions and modifiers (written out
// below, component by component, from the instruction reference).
#include <cmath>
#include <functional>

#include "hlsl/tests/bytecode_test_util.h"
#include "hlsl/tests/gl_runner.h"

namespace talvo::hlsl::tests {
namespace {

// Runs small hand-assembled shaders on a software OpenGL context and compares the one resulting
// pixel with values worked out in C++ from the same inputs. A test lists cases of token stream and
// expected vector, and Check takes each through Translate, the GL runner and a comparison by
// component. The cases share the register values in kConsts, which feed both the shader and the
// expected results, so changing a constant changes both sides. The runner is built at the first
// call and reused, and the fixture confirms that it has a context before a test body runs. Vertex
// cases bring their result out through the first texture coordinate.
GlRunner& Gl() {
  static GlRunner runner;
  return runner;
}

const uint32_t kC0 = Src(R_CONST, 0), kC1 = Src(R_CONST, 1), kC2 = Src(R_CONST, 2), kC3 = Src(R_CONST, 3),
               kC4 = Src(R_CONST, 4);
const uint32_t kR0d = Dst(R_TEMP, 0);

// The constants every case reads.
const std::vector<Vec4> kConsts = {
    {0.5f, -2.0f, 3.0f, 4.0f},   // c0
    {2.0f, 0.25f, -1.0f, 0.5f},  // c1
    {1.0f, 2.0f, 3.0f, 4.0f},    // c2
    {-0.5f, 0.75f, 0.0f, -3.0f}, // c3
    {0.6f, 0.2f, -0.4f, 1.5f},   // c4
    {9.0f, 8.0f, 7.0f, 6.0f},    // c5
};

// The expected results are built by component, so a function passed here sees one float at a time
// and cannot mix components; instructions that do mix them are written out or use Dot3 and Dot4.
Vec4 Map(const Vec4& a, const std::function<float(float)>& f) { return {f(a[0]), f(a[1]), f(a[2]), f(a[3])}; }
Vec4 Map2(const Vec4& a, const Vec4& b, const std::function<float(float, float)>& f) {
  return {f(a[0], b[0]), f(a[1], b[1]), f(a[2], b[2]), f(a[3], b[3])};
}
// Serves the instructions that compute one scalar and copy it to the four components, such as rcp,
// dp3 and log.
Vec4 Splat(float f) { return {f, f, f, f}; }
float Dot3(const Vec4& a, const Vec4& b) { return a[0] * b[0] + a[1] * b[1] + a[2] * b[2]; }
float Dot4(const Vec4& a, const Vec4& b) { return Dot3(a, b) + a[3] * b[3]; }
// These references point into the vector's storage, so they must stay below kConsts in this file,
// where initialisation runs top to bottom, and kConsts must keep its elements in place.
const Vec4 &c0 = kConsts[0], &c1 = kConsts[1], &c2 = kConsts[2], &c3 = kConsts[3], &c4 = kConsts[4];

// Direct3D 9's lit.
Vec4 Lit(const Vec4& s) {
  // This is already the full answer when x is zero or negative: c3, with x = -0.5, gives (1, 0, 0,
  // 1).
  Vec4 d = {1, 0, 0, 1};
  // The exponent comes from w and is held to -128..128 before it is used.
  float power = std::fmax(-128.0f, std::fmin(128.0f, s[3]));
  if (s[0] > 0) {
    d[1] = s[0];
    // The power is taken only when both x and y are positive. With x = 0.75, y = 0 and power -3
    // the result is (1, 0.75, 0, 1), where raising 0 to -3 would give infinity.
    if (s[1] > 0) d[2] = std::pow(s[1], power);
  }
  return d;
}

// The name in what labels failures. The tolerance is absolute for expected values up to 1 in size
// and relative above that.
struct Case {
  const char* what;
  std::vector<uint32_t> tokens;
  Vec4 want;
  float tolerance = 1e-5f;
};

// One pixel shader 3.0 instruction into r0, shown through oC0.
std::vector<uint32_t> Ps3(uint32_t opcode, std::initializer_list<uint32_t> operands, uint32_t flags = 0) {
  // The flags go to the instruction under test and not to the closing mov. That mov copies the
  // whole of r0, so components left out of the instruction's write mask come back as 0, the value
  // temporaries start with.
  return Shader(PsVersion(3, 0)).Op(opcode, operands, flags).Op(MOV, {Dst(R_COLOROUT, 0), Src(R_TEMP, 0)}).End();
}

// A fatal assertion in here leaves only this function, so the loops that call it go on to the
// remaining cases. The scoped trace is what ties a failure to its case.
void Check(const Case& c) {
  SCOPED_TRACE(c.what);
  Program p = Translate(c.tokens);
  // Translate has already recorded a failure for a refused stream, so there is nothing to run and
  // no second report is needed.
  if (p.glsl.empty()) return;
  Vec4 got;
  std::string error;
  ASSERT_TRUE(Gl().Run(p, kConsts, &got, &error)) << error << "\n" << p.glsl;
  for (int i = 0; i < 4; ++i) {
    // An expected 12 allows an error of 1.2e-4 at the default tolerance, while an expected 0.25 or
    // 0 allows 1e-5. Without the floor of 1, an expected 0 would demand an exact match.
    float tol = c.tolerance * std::fmax(1.0f, std::fabs(c.want[i]));
    EXPECT_NEAR(got[i], c.want[i], tol) << "component " << i << "\n" << p.glsl;
  }
}

class Render : public ::testing::Test {
 protected:
  // A fatal failure in SetUp keeps the test body from running. A machine without the context
  // therefore reports failed tests rather than skipped ones.
  void SetUp() override {
    ASSERT_EQ(Gl().unavailable(), "") << "no surfaceless EGL context on Mesa's software OpenGL";
  }
};

TEST_F(Render, ArithmeticInstructions) {
  // Replicated scalars: 0.5 from c0.x and -2 from c0.y. The second supplies the negative input for
  // rsq, log and pow.
  const uint32_t c0x = Src(R_CONST, 0, Swz(0, 0, 0, 0)), c0y = Src(R_CONST, 0, Swz(1, 1, 1, 1));
  // rsq, log and pow work on the absolute value: -2 gives 1/sqrt(2), log2(2) = 1 and 2 squared =
  // 4. cmp takes its second operand where the first is at least 0, so c3 = (-0.5, 0.75, 0, -3)
  // picks c2.x, c0.y, c0.z, c2.w. cnd takes it where the first is above 0.5, so c4 = (0.6, 0.2,
  // -0.4, 1.5) picks c0.x, c2.y, c2.z, c0.w. The matrix forms name only c0 and read the following
  // registers as further rows.
  const Case cases[] = {
      {"add", Ps3(ADD, {kR0d, kC0, kC1}), Map2(c0, c1, [](float a, float b) { return a + b; })},
      {"sub", Ps3(SUB, {kR0d, kC0, kC1}), Map2(c0, c1, [](float a, float b) { return a - b; })},
      {"mad", Ps3(MAD, {kR0d, kC0, kC1, kC2}), {0.5f * 2 + 1, -2 * 0.25f + 2, 3 * -1 + 3.0f, 4 * 0.5f + 4}},
      {"rcp", Ps3(RCP, {kR0d, Src(R_CONST, 1)}), Splat(0.5f)},
      {"rsq of a negative", Ps3(RSQ, {kR0d, c0y}), Splat(1 / std::sqrt(2.0f))},
      {"dp3", Ps3(DP3, {kR0d, kC0, kC1}), Splat(Dot3(c0, c1))},
      {"dp4", Ps3(DP4, {kR0d, kC0, kC1}), Splat(Dot4(c0, c1))},
      {"min", Ps3(MIN, {kR0d, kC0, kC1}), Map2(c0, c1, [](float a, float b) { return std::fmin(a, b); })},
      {"max", Ps3(MAX, {kR0d, kC0, kC1}), Map2(c0, c1, [](float a, float b) { return std::fmax(a, b); })},
      {"slt", Ps3(SLT, {kR0d, kC0, kC1}), Map2(c0, c1, [](float a, float b) { return a < b ? 1.0f : 0.0f; })},
      {"sge", Ps3(SGE, {kR0d, kC0, kC1}), Map2(c0, c1, [](float a, float b) { return a >= b ? 1.0f : 0.0f; })},
      {"exp", Ps3(EXP, {kR0d, c0y}), Splat(0.25f)},
      {"log of a negative", Ps3(LOG, {kR0d, c0y}), Splat(1.0f)},
      {"lit", Ps3(LIT, {kR0d, Src(R_CONST, 1, Swz(0, 0, 1, 0))}), Lit({2, 2, 0, 2})},
      {"lit with y = 0 and a negative power", Ps3(LIT, {kR0d, Src(R_CONST, 3, Swz(1, 2, 0, 3))}), Lit({0.75f, 0, -0.5f, -3})},
      {"lit with x <= 0", Ps3(LIT, {kR0d, kC3}), Lit(c3)},
      {"dst", Ps3(DST, {kR0d, kC0, kC1}), {1, c0[1] * c1[1], c0[2], c1[3]}},
      {"lrp", Ps3(LRP, {kR0d, kC4, kC0, kC2}),
       {c4[0] * (c0[0] - c2[0]) + c2[0], c4[1] * (c0[1] - c2[1]) + c2[1], c4[2] * (c0[2] - c2[2]) + c2[2],
        c4[3] * (c0[3] - c2[3]) + c2[3]}},
      {"frc", Ps3(FRC, {kR0d, Src(R_CONST, 3, kNoSwizzle, SM_NEG)}), Map(c3, [](float a) { return -a - std::floor(-a); })},
      {"pow of a negative base", Ps3(POW, {kR0d, c0y, Src(R_CONST, 1, Swz(0, 0, 0, 0))}), Splat(4.0f)},
      {"crs", Ps3(CRS, {Dst(R_TEMP, 0, 0x7), kC0, kC1}),
       {c0[1] * c1[2] - c0[2] * c1[1], c0[2] * c1[0] - c0[0] * c1[2], c0[0] * c1[1] - c0[1] * c1[0], 0}},
      {"sgn", Ps3(SGN, {kR0d, kC3, Src(R_TEMP, 1), Src(R_TEMP, 2)}), {-1, 1, 0, -1}},
      {"abs", Ps3(ABS, {kR0d, kC3}), Map(c3, [](float a) { return std::fabs(a); })},
      {"nrm", Ps3(NRM, {kR0d, kC0}), Map(c0, [](float a) { return a / std::sqrt(Dot3(c0, c0)); })},
      {"sincos", Ps3(SINCOS, {Dst(R_TEMP, 0, 0x3), c0x}), {std::cos(0.5f), std::sin(0.5f), 0, 0}},
      {"cmp", Ps3(CMP, {kR0d, kC3, kC0, kC2}), {c2[0], c0[1], c0[2], c2[3]}},
      {"cnd", Ps3(CND, {kR0d, kC4, kC0, kC2}), {c0[0], c2[1], c2[2], c0[3]}},
      {"dp2add", Ps3(DP2ADD, {kR0d, kC0, kC1, Src(R_CONST, 2, Swz(3, 3, 3, 3))}),
       Splat(c0[0] * c1[0] + c0[1] * c1[1] + c2[3])},
      {"m4x4", Ps3(M4x4, {kR0d, kC4, kC0}), {Dot4(c4, c0), Dot4(c4, c1), Dot4(c4, c2), Dot4(c4, c3)}},
      {"m3x2", Ps3(M3x2, {Dst(R_TEMP, 0, 0x3), kC4, kC0}), {Dot3(c4, c0), Dot3(c4, c1), 0, 0}},
  };
  for (const Case& c : cases) Check(c);
}

TEST_F(Render, Modifiers) {
  // Every source modifier is applied to c4 = (0.6, 0.2, -0.4, 1.5), which has a negative
  // component, a value above 1 and nonzero z and w for the divisions.
  auto mov = [](uint32_t mod) { return Ps3(MOV, {kR0d, Src(R_CONST, 4, kNoSwizzle, mod)}); };
  // Takes a plain function pointer, so the lambdas in the table must not capture. That is why the
  // divisors -0.4 and 1.5 are written there as numbers.
  auto f = [](float (*g)(float)) { return Map(c4, g); };
  // A shift scales the result by a power of two before saturation. Shift -1 halves c0 to (0.25,
  // -1, 1.5, 2), which clamps to (0.25, 0, 1, 1); clamping first would give 0.5 in z and w. Shift
  // 2 multiplies by 4, so 0.5 and 3 become 2 and 12, and mask 0x5 leaves y and w at 0.
  const Case cases[] = {
      {"neg", mov(SM_NEG), f([](float a) { return -a; })},
      {"bias", mov(SM_BIAS), f([](float a) { return a - 0.5f; })},
      {"bias negate", mov(SM_BIASNEG), f([](float a) { return -(a - 0.5f); })},
      {"sign", mov(SM_SIGN), f([](float a) { return 2 * a - 1; })},
      {"sign negate", mov(SM_SIGNNEG), f([](float a) { return -(2 * a - 1); })},
      {"complement", mov(SM_COMP), f([](float a) { return 1 - a; })},
      {"x2", mov(SM_X2), f([](float a) { return 2 * a; })},
      {"x2 negate", mov(SM_X2NEG), f([](float a) { return -2 * a; })},
      {"divide by z", mov(SM_DZ), f([](float a) { return a / -0.4f; })},
      {"divide by w", mov(SM_DW), f([](float a) { return a / 1.5f; })},
      {"abs", mov(SM_ABS), f([](float a) { return std::fabs(a); })},
      {"abs negate", mov(SM_ABSNEG), f([](float a) { return -std::fabs(a); })},
      {"swizzle", Ps3(MOV, {kR0d, Src(R_CONST, 0, Swz(3, 0, 2, 1))}), {c0[3], c0[0], c0[2], c0[1]}},
      {"saturate", Ps3(MOV, {Dst(R_TEMP, 0, 0xF, DM_SATURATE), kC0}), {0.5f, 0, 1, 1}},
      {"shift 2 and a partial mask", Ps3(MOV, {Dst(R_TEMP, 0, 0x5, 0, 2), kC0}), {2, 0, 12, 0}},
      {"shift -1 then saturate", Ps3(MOV, {Dst(R_TEMP, 0, 0xF, DM_SATURATE, -1), kC0}), {0.25f, 0, 1, 1}},
  };
  for (const Case& c : cases) Check(c);

  // def keeps the exact bits: negative zero stays negative.
  Program p = Translate(Shader(PsVersion(2, 0))
                            .Raw({DEF | 5u << 24, Dst(R_CONST, 7), FloatBits(1.0f), 0x80000000u, 0x7FC00000u, FloatBits(2.5f)})
                            .Op(MOV, {Dst(R_COLOROUT, 0), Src(R_CONST, 7)})
                            .End());
  Vec4 got;
  std::string error;
  // This program is run directly because the near comparison in Check cannot tell -0 from 0 and
  // fails on a NaN.
  ASSERT_TRUE(Gl().Run(p, kConsts, &got, &error)) << error;
  EXPECT_EQ(got[0], 1.0f);
  // Negative zero compares equal to zero, so the sign bit has to be tested separately.
  EXPECT_TRUE(got[1] == 0.0f && std::signbit(got[1]));
  // A NaN is unequal to everything, itself included, so an equality check could not pass here.
  EXPECT_TRUE(std::isnan(got[2]));
  EXPECT_EQ(got[3], 2.5f);
}

TEST_F(Render, FlowControlAndPredication) {
  // The loop case visits aL = 1, 3, 5 and sums to (10.5, 9, 6, 3.5). The rep case would give 5
  // without its break. In the predicate case c0 > c1 holds in z and w only, so the inverted write
  // fills x and y and the others stay 0. A discarded pixel reads back as -12345 in each component.
  // In the co-issue case alpha must receive the old r0.x, 0.6; running the two halves one after
  // the other would give 1.5 + 0.5 = 2.
  const Case cases[] = {
      // loop aL, i0 with i0 = (count 3, start 1, step 2): c1 + c3 + c5.
      {"loop", Shader(PsVersion(3, 0))
                   .DefI(0, 3, 1, 2, 0)
                   .Op(LOOP, {Src(R_LOOP, 0), Src(R_CONSTINT, 0)})
                   .Op(ADD, {kR0d, Src(R_TEMP, 0), Src(R_CONST, 0) | kRelative, RelAddr(R_LOOP, 0)})
                   .Op(ENDLOOP)
                   .Op(MOV, {Dst(R_COLOROUT, 0), Src(R_TEMP, 0)})
                   .End(),
       Map2(Map2(c1, c3, [](float a, float b) { return a + b; }), kConsts[5], [](float a, float b) { return a + b; })},
      // rep 5 times, leaving when r0.x reaches 3: 3 iterations.
      {"rep and breakc", Shader(PsVersion(2, 1))
                             .DefI(1, 5, 0, 0, 0)
                             .Op(REP, {Src(R_CONSTINT, 1)})
                             .Op(ADD, {kR0d, Src(R_TEMP, 0), Src(R_CONST, 2, Swz(0, 0, 0, 0))})
                             .Op(BREAKC, {Src(R_TEMP, 0), Src(R_CONST, 2, Swz(2, 2, 2, 2))}, 3u << 16)
                             .Op(ENDREP)
                             .Op(MOV, {Dst(R_COLOROUT, 0), Src(R_TEMP, 0)})
                             .End(),
       Splat(3)},
      {"if and else on defined booleans", Shader(PsVersion(3, 0))
                                             .DefB(2, false)
                                             .Op(IF, {Src(R_CONSTBOOL, 2)})
                                             .Op(MOV, {kR0d, kC0})
                                             .Op(ELSE)
                                             .Op(MOV, {kR0d, kC1})
                                             .Op(ENDIF)
                                             .Op(MOV, {Dst(R_COLOROUT, 0), Src(R_TEMP, 0)})
                                             .End(),
       c1},
      // setp_gt p0, c0, c1, then (!p0) mov r0, c2: components where c0 <= c1.
      {"predicated write", Shader(PsVersion(3, 0))
                               .Op(SETP, {Dst(R_PREDICATE, 0), kC0, kC1}, 1u << 16)
                               .Op(MOV, {kR0d, Src(R_PREDICATE, 0, kNoSwizzle, SM_NOT), kC2}, kPredicated)
                               .Op(MOV, {Dst(R_COLOROUT, 0), Src(R_TEMP, 0)})
                               .End(),
       {c2[0], c2[1], 0, 0}},
      {"texkill discards", Shader(PsVersion(2, 0))
                               .Op(MOV, {Dst(R_COLOROUT, 0), kC2})
                               .Op(TEXKILL, {Dst(R_TEMP, 3)})  // r3 is (0, 0, 0, 0): kept
                               .Op(MOV, {Dst(R_TEMP, 1), kC0})
                               .Op(TEXKILL, {Dst(R_TEMP, 1)})  // c0.y < 0: discarded
                               .End(),
       Splat(-12345.0f)},
      // ps 1.x co-issue: both halves read r0 before either is written.
      {"co-issue", Shader(PsVersion(1, 1))
                       .Op(MOV, {kR0d, kC4})
                       .Op(ADD, {Dst(R_TEMP, 0, 0x7), Src(R_TEMP, 0, Swz(3, 3, 3, 3)), kC0})
                       .Op(MOV, {Dst(R_TEMP, 0, 0x8), Src(R_TEMP, 0, Swz(0, 0, 0, 0))}, kCoissue)
                       .End(),
       {c4[3] + c0[0], c4[3] + c0[1], c4[3] + c0[2], c4[0]}},
  };
  for (const Case& c : cases) Check(c);
}

// A vertex shader whose TEXCOORD0 is shown: oPos (or o0) from c2's (0, 0, 0, 1) pattern.
std::vector<uint32_t> Vs(uint32_t version, const std::function<void(Shader&)>& body) {
  // The body callback must leave its result in r0, because the instructions appended after it copy
  // r0 to the texture coordinate.
  Shader s(version);
  // The major version sits in bits 8 to 15 of the version token.
  bool three = (version >> 8 & 0xFF) == 3;
  // Shader model 3 has only numbered outputs, whose meaning comes from declarations, so o0 and o1
  // are declared before any instruction. Earlier models have dedicated position and texture
  // coordinate registers.
  if (three) s.DclInput(R_OUTPUT, 0, U_POSITION).DclInput(R_OUTPUT, 1, U_TEXCOORD);
  body(s);
  // Zero and one are both derived from c3.z, which is 0, with the complement modifier giving 1 -
  // 0. Changing that component in kConsts would move the vertex of every case.
  uint32_t zero_one = Src(R_CONST, 3, Swz(2, 2, 2, 2), SM_COMP);  // 1 - c3.z = 1
  uint32_t zero = Src(R_CONST, 3, Swz(2, 2, 2, 2));
  // The position (0, 0, 0, 1) is written in two masked moves because xyz and w need different
  // source modifiers.
  s.Op(MOV, {three ? Dst(R_OUTPUT, 0, 0x7) : Dst(R_RASTOUT, 0, 0x7), zero});
  s.Op(MOV, {three ? Dst(R_OUTPUT, 0, 0x8) : Dst(R_RASTOUT, 0, 0x8), zero_one});
  s.Op(MOV, {three ? Dst(R_OUTPUT, 1) : Dst(R_TEXCRDOUT, 0), Src(R_TEMP, 0)});
  return s.End();
}

TEST_F(Render, VertexShaders) {
  // Both partial precision cases read -6 from a negated c5.w. expp gives (2^-6, 0, 2^-6, 1), the
  // fraction being 0 for a whole number. logp drops the sign and splits 6 into 1.5 * 2^2, giving
  // exponent 2, mantissa 1.5 and the full log2(6).
  const Case cases[] = {
      {"expp in vs_1_1", Vs(VsVersion(1, 1), [](Shader& s) { s.Op(EXPP, {kR0d, Src(R_CONST, 5, Swz(3, 3, 3, 3), SM_NEG)}); }),
       {std::exp2(std::floor(-6.0f)), -6.0f - std::floor(-6.0f), std::exp2(-6.0f), 1}},
      {"logp in vs_1_1", Vs(VsVersion(1, 1), [](Shader& s) { s.Op(LOGP, {kR0d, Src(R_CONST, 5, Swz(3, 3, 3, 3), SM_NEG)}); }),
       {2, 1.5f, std::log2(6.0f), 1}},
      // mov a0.x floors in shader model 1: 2.75 -> 2 reads c2.
      {"mov a0 floors", Vs(VsVersion(1, 1), [](Shader& s) {
         s.Op(ADD, {Dst(R_TEMP, 1), Src(R_CONST, 1, Swz(0, 0, 0, 0)), Src(R_CONST, 3, Swz(1, 1, 1, 1))});
         s.Op(MOV, {Dst(R_ADDR, 0, 1), Src(R_TEMP, 1)});
         // In this shader model the relative flag alone implies a0.x, so no address token follows,
         // unlike in the vs_2_0 cases below.
         s.Op(MOV, {kR0d, Src(R_CONST, 0) | kRelative});
       }), c2},
      // mova rounds to nearest: 2.75 -> 3 reads c3.
      {"mova rounds", Vs(VsVersion(2, 0), [](Shader& s) {
         // The sum is the same 2 + 0.75 as in the case above, so the two differ only in how the
         // address register rounds it.
         s.Op(ADD, {Dst(R_TEMP, 1), Src(R_CONST, 1, Swz(0, 0, 0, 0)), Src(R_CONST, 3, Swz(1, 1, 1, 1))});
         s.Op(MOVA, {Dst(R_ADDR, 0, 1), Src(R_TEMP, 1)});
         s.Op(MOV, {kR0d, Src(R_CONST, 0) | kRelative, RelAddr(R_ADDR, 0, 0)});
       }), c3},
      // An index past the register file reads zero.
      {"relative read past the block", Vs(VsVersion(2, 0), [](Shader& s) {
         s.Op(MOVA, {Dst(R_ADDR, 0, 1), Src(R_CONST, 5, Swz(0, 0, 0, 0), SM_X2NEG)});  // -18
         // The index is 2 - 18 = -16, below the first register, so this exercises the lower bound
         // of the range check.
         s.Op(MOV, {kR0d, Src(R_CONST, 2) | kRelative, RelAddr(R_ADDR, 0, 0)});
       }), Splat(0)},
      {"subroutine and loop counter", Vs(VsVersion(3, 0), [](Shader& s) {
         // Count 4, start 0, step 1: the counter takes the values 0 to 3.
         s.DefI(0, 4, 0, 1, 0);
         s.Op(LOOP, {Src(R_LOOP, 0), Src(R_CONSTINT, 0)}).Op(CALL, {Src(R_LABEL, 1)}).Op(ENDLOOP);
         // The outputs are written here, ahead of the ret that ends the main program, because the
         // moves Vs appends land after the subroutine.
         s.Op(MOV, {Dst(R_OUTPUT, 0, 0x7), Src(R_CONST, 3, Swz(2, 2, 2, 2))});
         s.Op(MOV, {Dst(R_OUTPUT, 0, 0x8), Src(R_CONST, 3, Swz(2, 2, 2, 2), SM_COMP)});
         s.Op(MOV, {Dst(R_OUTPUT, 1), Src(R_TEMP, 0)});
         s.Op(RET).Op(LABEL, {Src(R_LABEL, 1)});
         // The subroutine reads the counter of the loop it is called from and adds to r0, which
         // starts at zero, so the sum builds up over the four calls.
         s.Op(ADD, {kR0d, Src(R_TEMP, 0), Src(R_LOOP, 0)});  // 0 + 1 + 2 + 3
         s.Op(RET);
       }), Splat(6)},
  };
  for (const Case& c : cases) Check(c);
}

}  // namespace
}  // namespace talvo::hlsl::tests
