// The GLSL prelude of translated shaders, run on Mesa's software OpenGL:
// vertex fetch for every declaration type, the half-pixel shift, the pixel
// position and face, and the alpha test.
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>

#include "hlsl/tests/gl_runner.h"

namespace talvo::hlsl::tests {
namespace {

// One runner for the tests of this file, built on first use; the fixture, RunVertex and RunPixel
// all reach it through this function.
GlRunner& Gl() {
  static GlRunner runner;
  return runner;
}

class Prelude : public ::testing::Test {
 protected:
  // ASSERT ends the setup and GoogleTest then leaves out the test body, so no shader is run
  // without a context.
  void SetUp() override {
    ASSERT_EQ(Gl().unavailable(), "") << "no surfaceless EGL context on Mesa's software OpenGL";
  }
};

// Copies the bit pattern, not the value, because state and vertex data are passed as 32-bit words:
// 1.5f becomes 0x3FC00000.
uint32_t Bits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// Words from little-endian bytes.
std::vector<uint32_t> Words(const std::vector<uint8_t>& bytes) {
  // The word count is rounded up and unused high bytes stay zero. Byte 5 lands in word 1, bits 8
  // to 15.
  std::vector<uint32_t> w((bytes.size() + 3) / 4, 0);
  for (size_t i = 0; i < bytes.size(); ++i) w[i / 4] |= static_cast<uint32_t>(bytes[i]) << (8 * (i % 4));
  return w;
}

// Vertex state: input slot 0 at the byte offset with the declaration type,
// and z_pixel.
std::vector<uint32_t> VertexState(int32_t offset, int32_t type, float px = 0, float py = 0) {
  // Slot 0 begins at word 0 and z_pixel is in words 64 and 65 as float bits. The casts keep
  // negative values intact, so type -1 is stored as all ones.
  std::vector<uint32_t> s(68, 0);
  s[0] = static_cast<uint32_t>(offset);
  s[1] = 16;
  s[2] = static_cast<uint32_t>(type);
  s[64] = Bits(px);
  s[65] = Bits(py);
  return s;
}

// Wraps a GLSL expression in a minimal vertex shader and returns its value by way of z_var0. The
// Program is filled in by hand, without the HLSL compiler, and gl_Position is constant so that the
// expression cannot move the vertex.
Vec4 RunVertex(const std::string& expression, const std::vector<uint32_t>& state, const std::vector<uint32_t>& vertices) {
  Program p;
  p.stage = Stage::Vertex;
  p.glsl = "layout(location = 0) out vec4 z_var0;\nvoid main() { gl_Position = vec4(0.0, 0.0, 0.0, 1.0); z_var0 = " +
           expression + "; }\n";
  Vec4 out{};
  std::string error;
  EXPECT_TRUE(Gl().Run(p, {}, &out, &error, &state, &vertices)) << error;
  return out;
}

// The tolerance is absolute. At magnitudes such as 32768 it is finer than the spacing of floats,
// so those values must match exactly.
void ExpectVec(const Vec4& got, const Vec4& want, const char* what) {
  for (int i = 0; i < 4; ++i) EXPECT_NEAR(got[i], want[i], 1e-6f) << what << " component " << i;
}

TEST_F(Prelude, FetchEveryDeclarationType) {
  const float n = 1.0f / 255;
  // Components a type does not supply come from (0, 0, 0, 1). The word 0x80FF0000 gives red 1 as
  // D3DCOLOR but z = 1 as UBYTE4N, which takes its bytes from the low end. Signed normalized types
  // clamp their lowest value: -32768 / 32767 and -512 / 511 both give -1.
  struct Case {
    const char* what;
    int32_t type;
    std::vector<uint32_t> words;
    Vec4 want;
  } cases[] = {
      {"FLOAT1", 0, {Bits(1.5f)}, {1.5f, 0, 0, 1}},
      {"FLOAT2", 1, {Bits(1.5f), Bits(-2)}, {1.5f, -2, 0, 1}},
      {"FLOAT3", 2, {Bits(1.5f), Bits(-2), Bits(3)}, {1.5f, -2, 3, 1}},
      {"FLOAT4", 3, {Bits(1.5f), Bits(-2), Bits(3), Bits(7)}, {1.5f, -2, 3, 7}},
      {"D3DCOLOR", 4, {0x80FF0000}, {1, 0, 0, 128 * n}},
      {"UBYTE4", 5, {0x04030201}, {1, 2, 3, 4}},
      {"SHORT2", 6, {0x0007FFFB}, {-5, 7, 0, 1}},
      {"SHORT4", 7, {0x0007FFFB, 0x8000FFFF}, {-5, 7, -1, -32768}},
      {"UBYTE4N", 8, {0x80FF0000}, {0, 0, 1, 128 * n}},
      {"SHORT2N", 9, {0x7FFF8000}, {-1, 1, 0, 1}},
      {"SHORT4N", 10, {0x7FFF8000, 0x0000C001}, {-1, 1, -16383.0f / 32767, 0}},
      {"USHORT2N", 11, {0x0000FFFF}, {1, 0, 0, 1}},
      {"USHORT4N", 12, {0x8000FFFF, 0x00010000}, {1, 32768.0f / 65535, 0, 1.0f / 65535}},
      {"UDEC3", 13, {3u << 20 | 2u << 10 | 1u}, {1, 2, 3, 1}},
      {"DEC3N", 14, {0u << 20 | 0x1FFu << 10 | 0x3FFu}, {-1.0f / 511, 1, 0, 1}},
      {"DEC3N most negative", 14, {0x200u << 20 | 0x201u << 10 | 0x200u}, {-1, -511.0f / 511, -1, 1}},
      {"FLOAT16_2", 15, {0xC1003C00}, {1, -2.5f, 0, 1}},
      {"FLOAT16_4", 16, {0xC1003C00, 0x00003800}, {1, -2.5f, 0.5f, 0}},
      {"unknown type", 17, {0xFFFFFFFF, 0xFFFFFFFF}, {0, 0, 0, 1}},
      {"missing input", -1, {0xFFFFFFFF, 0xFFFFFFFF}, {0, 0, 0, 1}},
  };
  for (const Case& c : cases) {
    // The input sits at byte 8 of the buffer, after two words of noise.
    std::vector<uint32_t> words = {0xDEADBEEF, 0xDEADBEEF};
    words.insert(words.end(), c.words.begin(), c.words.end());
    ExpectVec(RunVertex("z_fetch(0)", VertexState(8, c.type), words), c.want, c.what);
  }

  // Unaligned: a float at byte offset 2 spans two words.
  std::vector<uint8_t> bytes = {0xAA, 0xBB};
  uint32_t f = Bits(-6.25f);
  // Appends the float low byte first. -6.25f is 0xC0C80000, so its low half fills the top of word
  // 0 and 0xC0C8 the bottom of word 1, between filler bytes that would spoil a wrong shift.
  for (int i = 0; i < 4; ++i) bytes.push_back(static_cast<uint8_t>(f >> (8 * i)));
  bytes.insert(bytes.end(), {0xCC, 0xDD});
  ExpectVec(RunVertex("z_fetch(0)", VertexState(2, 0), Words(bytes)), {-6.25f, 0, 0, 1}, "unaligned FLOAT1");
}

TEST_F(Prelude, HalfPixelShift) {
  // The shift is multiplied by w so that it keeps its size after the perspective divide: x is 1 +
  // 0.25 * 2 = 1.5 and y is 2 - 0.5 * 2 = 1. z and w are unchanged.
  ExpectVec(RunVertex("z_position(vec4(1.0, 2.0, 3.0, 2.0))", VertexState(0, -1, 0.25f, 0.5f), {}), {1.5f, 1, 3, 2},
            "z_position");
}

// The colour reaches the shader as c[0], its single float register, and body must write z_c0, the
// output that is returned.
Vec4 RunPixel(const std::string& body, Vec4 colour, int32_t compare, int32_t reference, float bias5 = 0) {
  Program p;
  p.stage = Stage::Pixel;
  p.float_registers = 1;
  p.glsl = "layout(std140, Z_FLOAT_BINDING) uniform z_float_regs { vec4 c[1]; };\n"
           "layout(location = 0) out vec4 z_c0;\nvoid main() { " + body + " }\n";
  std::vector<uint32_t> state(20, 0);
  state[0] = static_cast<uint32_t>(compare);
  state[1] = static_cast<uint32_t>(reference);
  // Bias values start at word 4, one for each index, so the one read by Z_BIAS(5) is word 9.
  state[4 + 5] = Bits(bias5);
  Vec4 out{};
  std::string error;
  EXPECT_TRUE(Gl().Run(p, {colour}, &out, &error, &state)) << error;
  return out;
}

TEST_F(Prelude, PixelPositionFaceAndBias) {
  // The position is expected as the whole number 0 for the first pixel, not its centre at 0.5.
  ExpectVec(RunPixel("z_c0 = vec4(z_vpos(), z_vface(), Z_BIAS(5));", {}, 8, 0, 0.75f), {0, 0, 1, 0.75f}, "pixel");
}

TEST_F(Prelude, AlphaTest) {
  // Alpha 0.5 is exactly 127.5/255, which rounds to even: 128.
  struct Case {
    // Alpha is compared on the 0 to 255 scale of the reference. With compare 5 (greater) and
    // reference 128, 0.51 becomes 130 and passes, 0.49 becomes 125 and fails. Codes 0 and 9,
    // outside the range 1 to 8, are expected to pass.
    int32_t compare, reference;
    float alpha;
    bool passes;
  } cases[] = {
      {5, 128, 0.51f, true},  {5, 128, 0.49f, false}, {5, 128, 1.2f, true},   {0, 255, 0.0f, true},
      {8, 255, 0.0f, true},   {1, 0, 1.0f, false},    {2, 128, 0.49f, true},  {2, 128, 0.51f, false},
      {3, 128, 0.5f, true},   {3, 127, 0.5f, false},  {4, 128, 0.5f, true},   {6, 128, 0.5f, false},
      {7, 128, 0.5f, true},   {7, 129, 0.5f, false},  {9, 0, -3.0f, true},    {2, 1, -3.0f, true},
  };
  for (const Case& c : cases) {
    Vec4 colour = {0.25f, 0.5f, 0.75f, c.alpha};
    Vec4 got = RunPixel("z_c0 = c[0]; z_color0(z_c0);", colour, c.compare, c.reference);
    // A rejected pixel must leave the target at -12345, a value that none of the test colours
    // contains.
    Vec4 want = c.passes ? colour : Vec4{-12345, -12345, -12345, -12345};
    // The temporary string lives until the end of the full expression, so the pointer from c_str()
    // stays valid throughout the call.
    ExpectVec(got, want, ("compare " + std::to_string(c.compare) + " ref " + std::to_string(c.reference) +
                          " alpha " + std::to_string(c.alpha)).c_str());
  }
}

}  // namespace
}  // namespace talvo::hlsl::tests
