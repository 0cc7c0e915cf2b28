// Translated shaders: the prelude as text and in this backend's binding
// layout, the Metal text SPIRV-Cross makes of them, creation limits, and
// draws. The reference pixels of an HLSL draw come from the same HLSL compiled
// by glslang's own HLSL front end, turned into GLSL by SPIRV-Cross and drawn
// by Mesa's OpenGL.
#define GL_GLEXT_PROTOTYPES
#include <GL/gl.h>
#include <GL/glext.h>
#include <unistd.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>

#include "gfx/glsl_prelude.h"
#include "gfx/shader_compile.h"
#include "gfx/tests/gl_reference.h"
#include "gfx/tests/gpu_harness.h"
#include "hlsl/compile.h"
#include "hlsl/program.h"
#include "hlsl/tests/d3d9_encoder.h"

namespace talvo::gfx::tests {
namespace {

constexpr int kSize = 32;

std::string Shell(const std::string& cmd, int* status = nullptr) {
  std::string out;
  FILE* p = popen((cmd + " 2>&1").c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = std::fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  int rc = pclose(p);
  if (status) *status = rc;
  return out;
}

std::string Scratch(const std::string& name) {
  return ::testing::TempDir() + "gfx_shader_" + std::to_string(getpid()) + "_" + name;
}

std::vector<uint32_t> ReadWords(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  std::vector<uint32_t> words(bytes.size() / 4);
  std::memcpy(words.data(), bytes.data(), words.size() * 4);
  return words;
}

hlsl::Program CompileHlsl(const std::string& source, const std::string& profile) {
  hlsl::Program p;
  std::string error;
  EXPECT_TRUE(hlsl::Compile(source, {}, "main", profile, 0, &p, &error)) << error;
  return p;
}

const char kPassVs[] =
    "struct O { float4 pos : POSITION; float2 uv : TEXCOORD0; };\n"
    "O main(float4 pos : POSITION, float2 uv : TEXCOORD0) { O o; o.pos = pos; o.uv = uv; return o; }\n";
const char kPatternPs[] =
    "float4 K : register(c0);\n"
    "sampler2D S : register(s1);\n"
    "float4 main(float2 p : VPOS, float2 uv : TEXCOORD0) : COLOR {\n"
    "  return frac(float4(p.x * K.x, p.y * K.y, (p.x + p.y) * K.z, 1)) * 0.5 + tex2D(S, uv) * 0.5;\n"
    "}\n";

// ---- The prelude ----

TEST(TranslatedShaderText, PreludeKeepsItsTextAndTheDeviceMovesOnlyBindings) {
  const std::string vs(GlslPrelude(0)), ps(GlslPrelude(1));
  EXPECT_EQ(vs.substr(0, vs.find('\n') + 1), "#define Z_FLOAT_BINDING set = 0, binding = 0\n");
  EXPECT_EQ(ps.substr(0, ps.find('\n') + 1), "#define Z_FLOAT_BINDING set = 0, binding = 0\n");
  EXPECT_NE(vs.find("layout(std430, set = 0, binding = 3) readonly buffer z_vertices { uint z_vb[]; };\n"),
            std::string::npos);
  EXPECT_NE(ps.find("#define Z_BIAS(n) z_bias[(n) >> 2][(n) & 3]\n"), std::string::npos);
  // Exact halves of the alpha test round to even, as in the fixed-function
  // path; GLSL's round leaves them to the implementation.
  EXPECT_NE(ps.find("roundEven(clamp(c.a, 0.0, 1.0) * 255.0)"), std::string::npos);
  EXPECT_EQ(ps.find("round("), std::string::npos);
  EXPECT_EQ(DevicePrelude(0, 3, false), vs);
  const std::string vk_vs = DevicePrelude(0, 3, true), vk_ps = DevicePrelude(1, 0, true);
  for (const char* text : {"#define Z_FLOAT_BINDING set = 1, binding = 0\n", "#define Z_INT_BINDING set = 1, binding = 1\n",
                           "#define Z_SAMPLER_BINDING(n) set = 0, binding = n\n",
                           "layout(std140, set = 1, binding = 2) uniform z_vs_state",
                           "layout(std430, set = 0, binding = 3) readonly buffer z_vertices"})
    EXPECT_NE(vk_vs.find(text), std::string::npos) << text;
  EXPECT_NE(DevicePrelude(0, 2, true).find("std430, set = 0, binding = 2)"), std::string::npos);
  for (const char* text : {"#define Z_FLOAT_BINDING set = 3, binding = 0\n", "#define Z_INT_BINDING set = 3, binding = 1\n",
                           "#define Z_SAMPLER_BINDING(n) set = 2, binding = n\n",
                           "layout(std140, set = 3, binding = 2) uniform z_ps_state"})
    EXPECT_NE(vk_ps.find(text), std::string::npos) << text;
  // Apart from the binding texts the variant is the same text.
  auto strip = [](std::string s) {
    for (char c = '0'; c <= '3'; c++)
      for (size_t at; (at = s.find(std::string("set = ") + c)) != std::string::npos;) s.erase(at, 7);
    for (size_t at; (at = s.find("binding = ")) != std::string::npos;) s.erase(at, 11);
    return s;
  };
  EXPECT_EQ(strip(vk_vs), strip(vs));
  EXPECT_EQ(strip(vk_ps), strip(ps));
}

// Every text the device compiles, in both layouts: our glslang call gives
// the words glslangValidator gives for the same text, and spirv-val accepts
// them.
TEST(TranslatedShaderText, CompiledTextsMatchGlslangValidatorAndValidate) {
  const hlsl::Program programs[2] = {CompileHlsl(kPassVs, "vs_3_0"), CompileHlsl(kPatternPs, "ps_3_0")};
  for (const hlsl::Program& p : programs)
    for (bool vulkan : {false, true}) {
      uint8_t stage = uint8_t(p.stage);
      std::string source = std::string(kGlslVersionLine) + DevicePrelude(stage, 0, vulkan) + p.glsl;
      std::vector<uint32_t> ours;
      std::string log;
      ASSERT_TRUE(GlslToSpirv(source, stage, &ours, &log)) << log << source;
      std::string src = Scratch(stage ? "s.frag" : "s.vert"), spv = Scratch("s.spv");
      std::ofstream(src) << source;
      int status = 0;
      std::string out =
          Shell(std::string(TALVO_GLSLANG_VALIDATOR) + " -V --target-env vulkan1.0 -o " + spv + " " + src, &status);
      ASSERT_EQ(status, 0) << out;
      EXPECT_EQ(ours, ReadWords(spv)) << "stage " << int(stage) << " vulkan " << vulkan;
      out = Shell(std::string(TALVO_SPIRV_VAL) + " --target-env vulkan1.0 " + spv, &status);
      EXPECT_EQ(status, 0) << out;
      std::remove(src.c_str());
      std::remove(spv.c_str());
    }
}

// On Metal the exact prelude goes through SPIRV-Cross: the text names the
// float registers buffer 0, the state block buffer 2, the vertex words
// buffer 3 and sampler register n texture and sampler n, and it is the text
// the spirv-cross tool makes of the same words.
TEST(TranslatedShaderText, MetalTextNamesTheBindings) {
  const hlsl::Program vs = CompileHlsl(kPassVs, "vs_3_0"), ps = CompileHlsl(kPatternPs, "ps_3_0");
  struct Want {
    const hlsl::Program* program;
    std::vector<std::string> texts;
  } wants[] = {
      {&vs, {"constant z_vs_state& ", "[[buffer(2)]]", "const device z_vertices& ", "[[buffer(3)]]"}},
      {&ps, {"z_float_regs& ", "[[buffer(0)]]", "constant z_ps_state& ", "[[buffer(2)]]",
             "texture2d<float> z_s1 [[texture(1)]]", "sampler z_s1Smplr [[sampler(1)]]"}},
  };
  for (const Want& w : wants) {
    uint8_t stage = uint8_t(w.program->stage);
    std::vector<uint32_t> spirv;
    std::string log, msl, error;
    ASSERT_TRUE(GlslToSpirv(std::string(kGlslVersionLine) + std::string(GlslPrelude(stage)) + w.program->glsl, stage,
                            &spirv, &log))
        << log;
    ASSERT_TRUE(SpirvToMsl(spirv, &msl, &error)) << error;
    EXPECT_NE(msl.find(stage ? "fragment main0_out main0(" : "vertex main0_out main0("), std::string::npos) << msl;
    // Each name, then its binding after it in the same parameter list.
    size_t at = msl.find(stage ? "fragment main0_out main0(" : "vertex main0_out main0(");
    for (const std::string& t : w.texts) {
      size_t next = msl.find(t, at);
      EXPECT_NE(next, std::string::npos) << t << "\n" << msl;
      if (next != std::string::npos) at = next;
    }
    std::string spv = Scratch("m.spv");
    std::ofstream(spv, std::ios::binary).write(reinterpret_cast<const char*>(spirv.data()), std::streamsize(spirv.size() * 4));
    int status = 0;
    std::string tool = Shell(std::string(TALVO_SPIRV_CROSS) + " " + spv + " --msl --msl-version 20100 --msl-decoration-binding",
                           &status);
    EXPECT_EQ(status, 0);
    EXPECT_EQ(msl, tool);
    std::remove(spv.c_str());
  }
  std::string msl, error;
  EXPECT_FALSE(SpirvToMsl({0x07230203, 0x10000, 0, 1}, &msl, &error));
  EXPECT_FALSE(error.empty());
}

// ---- On the device ----

class TranslatedShaders : public GpuTest {
 protected:
  void SetUp() override {
    GpuTest::SetUp();
    if (HasFatalFailure()) return;
    Open(kSize, kSize);
    if (HasFatalFailure()) return;
    device->ResetSwapChain(kSize, kSize, false);
    device->SetViewport(Viewport{0, 0, kSize, kSize, 0, 1});
    device->SetRenderState(22, 1);  // no culling
  }

  // A quad over the whole target as a fan of two triangles: float4 position
  // (clip space) and float2 texture coordinates.
  void DrawQuad(uint32_t vs, uint32_t ps, const float* vs_float, const float* ps_float, const uint32_t* textures,
                const uint32_t* ps_bool = nullptr, const int* ps_int = nullptr,
                const uint32_t* sampler_states = nullptr) {
    static const float kQuad[4][6] = {{-1, 1, 0, 1, 0, 0}, {1, 1, 0, 1, 1, 0}, {1, -1, 0, 1, 1, 1}, {-1, -1, 0, 1, 0, 1}};
    static const VertexElement kElements[2] = {{0, 0, 3}, {0, 16, 1}};
    ShaderDraw d{};
    d.vertex_shader = vs;
    d.pixel_shader = ps;
    d.primitive = 6;
    d.primitive_count = 2;
    d.elements = kElements;
    d.element_count = 2;
    d.streams[0] = VertexStream{kQuad, sizeof kQuad, 24};
    d.vs_float = vs_float;
    d.ps_float = ps_float;
    d.ps_bool = ps_bool;
    d.ps_int = ps_int;
    d.sampler_states = sampler_states;
    if (textures) std::memcpy(d.textures, textures, sizeof d.textures);
    device->DrawShader(d);
  }
};

// Mesa runs glslang's translation of the same pixel shader over a triangle
// whose varyings follow Direct3D 9's pixel rules: VPOS is the pixel's integer
// position and the texture coordinate at pixel x is x / width. Its float
// registers c0 are `k`; `textures` binds the textures.
void MesaDraw(const char* ps_hlsl, const float k[4], const std::function<void()>& textures, std::string* error) {
  std::string hlsl_path = Scratch("p.hlsl"), spv = Scratch("p.spv");
  std::ofstream(hlsl_path) << ps_hlsl;
  int status = 0;
  std::string out = Shell(std::string(TALVO_GLSLANG_VALIDATOR) + " -D -e main -S frag --hlsl-dx9-compatible -V -o " + spv +
                            " " + hlsl_path,
                        &status);
  if (status != 0) return void(*error = out);
  std::string frag = Shell(std::string(TALVO_SPIRV_CROSS) + " " + spv + " --version 450 --no-es", &status);
  if (status != 0) return void(*error = frag);
  std::remove(hlsl_path.c_str());
  std::remove(spv.c_str());
  std::ostringstream vert;
  vert << "#version 450\n"
          "layout(location = 0) out vec2 p;\nlayout(location = 1) out vec2 uv;\n"
          "void main() {\n"
          "  vec2 c = vec2((gl_VertexID << 1) & 2, gl_VertexID & 2) * 2.0 - 1.0;\n"
          "  gl_Position = vec4(c, 0.0, 1.0);\n"
          "  vec2 w = vec2(c.x + 1.0, 1.0 - c.y) * 0.5 * "
       << kSize << ".0 - 0.5;\n"
       << "  p = w;\n  uv = w / " << kSize << ".0;\n}\n";
  auto compile = [&](GLenum kind, const std::string& text) {
    GLuint s = glCreateShader(kind);
    const char* t = text.c_str();
    glShaderSource(s, 1, &t, nullptr);
    glCompileShader(s);
    GLint ok = 0;
    glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
    if (!ok) {
      char log[4096];
      glGetShaderInfoLog(s, sizeof log, nullptr, log);
      *error += log;
    }
    return s;
  };
  GLuint prog = glCreateProgram();
  glAttachShader(prog, compile(GL_VERTEX_SHADER, vert.str()));
  glAttachShader(prog, compile(GL_FRAGMENT_SHADER, frag));
  glLinkProgram(prog);
  GLint linked = 0;
  glGetProgramiv(prog, GL_LINK_STATUS, &linked);
  if (!linked) return void(*error += "link failed\n" + frag);
  glUseProgram(prog);
  GLuint ubo, vao;
  glGenBuffers(1, &ubo);
  glBindBuffer(GL_UNIFORM_BUFFER, ubo);
  glBufferData(GL_UNIFORM_BUFFER, 16, k, GL_STATIC_DRAW);
  glBindBufferBase(GL_UNIFORM_BUFFER, 0, ubo);
  textures();
  glActiveTexture(GL_TEXTURE0);
  glGenVertexArrays(1, &vao);
  glBindVertexArray(vao);
  glDrawArrays(GL_TRIANGLES, 0, 3);
}

TEST_F(TranslatedShaders, HlslDrawMatchesGlslangsHlslOnMesa) {
  GlReference gl(kSize);
  ASSERT_TRUE(gl.ok());
  const int tw = 5, th = 3;  // texel edges away from pixel centres
  uint32_t texels[tw * th];
  for (int i = 0; i < tw * th; i++) texels[i] = 0xFF000000u | uint32_t(i * 17) << 16 | uint32_t(250 - i * 13) << 8 | (i & 1 ? 200 : 30);
  const float k[4] = {0.37f, 0.21f, 0.13f, 0};
  std::string error;
  MesaDraw(kPatternPs, k, [&] {
    GLuint t;
    glActiveTexture(GL_TEXTURE1);
    glGenTextures(1, &t);
    glBindTexture(GL_TEXTURE_2D, t);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, tw, th, 0, GL_BGRA, GL_UNSIGNED_BYTE, texels);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  }, &error);
  ASSERT_EQ(error, "");
  std::vector<uint32_t> want = gl.Read();

  uint32_t tex = device->CreateTexture(tw, th, 1, kFormatA8R8G8B8, false);
  device->UpdateTexture(tex, 0, Rect{0, 0, tw, th}, texels, tw * 4);
  uint32_t vs = device->CreateShader(CompileHlsl(kPassVs, "vs_3_0"));
  uint32_t ps = device->CreateShader(CompileHlsl(kPatternPs, "ps_3_0"));
  ASSERT_NE(vs, 0u);
  ASSERT_NE(ps, 0u);
  uint32_t textures[20] = {0, tex};
  device->Clear(0, nullptr, 1, 0xFF000000, 1, 0);
  DrawQuad(vs, ps, nullptr, k, textures);
  std::vector<uint32_t> ours = Read(0, 0, kSize, kSize);
  int bad = 0;
  for (int y = 1; y < kSize - 1; y++)
    for (int x = 1; x < kSize - 1; x++) {
      uint32_t o = ours[size_t(y) * kSize + x], w = want[size_t(y) * kSize + x];
      for (int s = 0; s < 24; s += 8)
        if (std::abs(int((o >> s) & 255) - int((w >> s) & 255)) > 2) {
          if (bad++ < 6) ADD_FAILURE() << x << "," << y << " device " << std::hex << o << " Mesa " << w;
          break;
        }
    }
  EXPECT_EQ(bad, 0);
}

// Cube textures as UpdateCubeTexture fills them: whole faces at two levels,
// then a box of one face, sampled at every texel centre of every face and
// level by one pixel shader on the device and, compiled by glslang, on Mesa
// from a GL cube map given the same texels.
TEST_F(TranslatedShaders, CubeTextureUpdatesSampleLikeMesa) {
  static const char kCubePs[] =
      "samplerCUBE C : register(s0);\n"
      // Column x: face x / 4, texel x % 4 of its rows; rows 0-3 level 0
      // (4x4), rows 4-5 level 1 (2x2).
      "float4 main(float2 p : VPOS) : COLOR {\n"
      "  float face = floor(p.x / 4);\n"
      "  float level = p.y < 4 ? 0 : 1;\n"
      "  float n = level < 0.5 ? 4 : 2;\n"
      "  float i = p.x - 4 * face, j = p.y - 4 * level;\n"
      "  if (p.x >= 24 || p.y >= 6 || i >= n) return float4(0, 0, 0, 1);\n"
      "  float s = 2 * (i + 0.5) / n - 1, t = 2 * (j + 0.5) / n - 1;\n"
      "  float3 d;\n"
      "  if (face < 0.5) d = float3(1, -t, -s);\n"
      "  else if (face < 1.5) d = float3(-1, -t, s);\n"
      "  else if (face < 2.5) d = float3(s, 1, t);\n"
      "  else if (face < 3.5) d = float3(s, -1, -t);\n"
      "  else if (face < 4.5) d = float3(s, -t, 1);\n"
      "  else d = float3(-s, -t, -1);\n"
      "  return texCUBElod(C, float4(d, level));\n"
      "}\n";
  std::vector<uint32_t> faces[6][2];
  uint32_t seed = 1;
  for (auto& face : faces)
    for (int level = 0; level < 2; level++) {
      face[level].resize(level ? 4 : 16);
      for (uint32_t& t : face[level]) t = 0xFF000000u | (seed = seed * 1103515245u + 12345u) >> 8;
    }
  const uint32_t box[4] = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFFFF};
  const Rect box_rect{1, 2, 3, 4};

  GlReference gl(kSize);
  ASSERT_TRUE(gl.ok());
  std::string error;
  const float k[4] = {};
  MesaDraw(kCubePs, k, [&] {
    GLuint t;
    glActiveTexture(GL_TEXTURE0);
    glGenTextures(1, &t);
    glBindTexture(GL_TEXTURE_CUBE_MAP, t);
    for (int f = 0; f < 6; f++)
      for (int level = 0; level < 2; level++)
        glTexImage2D(GL_TEXTURE_CUBE_MAP_POSITIVE_X + f, level, GL_RGBA8, 4 >> level, 4 >> level, 0, GL_BGRA,
                     GL_UNSIGNED_BYTE, faces[f][level].data());
    glTexSubImage2D(GL_TEXTURE_CUBE_MAP_POSITIVE_X + 2, 0, box_rect.left, box_rect.top, 2, 2, GL_BGRA,
                    GL_UNSIGNED_BYTE, box);
    glTexParameteri(GL_TEXTURE_CUBE_MAP, GL_TEXTURE_MAX_LEVEL, 1);
    glTexParameteri(GL_TEXTURE_CUBE_MAP, GL_TEXTURE_MIN_FILTER, GL_NEAREST_MIPMAP_NEAREST);
    glTexParameteri(GL_TEXTURE_CUBE_MAP, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  }, &error);
  ASSERT_EQ(error, "");
  std::vector<uint32_t> want = gl.Read();

  uint32_t cube = device->CreateCubeTexture(4, 2, kFormatA8R8G8B8);
  ASSERT_NE(cube, 0u);
  for (int f = 0; f < 6; f++)
    for (int level = 0; level < 2; level++)
      device->UpdateCubeTexture(cube, f, level, Rect{0, 0, 4 >> level, 4 >> level}, faces[f][level].data(),
                                uint32_t(4 * (4 >> level)));
  device->UpdateCubeTexture(cube, 2, 0, box_rect, box, 8);
  uint32_t vs = device->CreateShader(CompileHlsl(kPassVs, "vs_3_0"));
  uint32_t ps = device->CreateShader(CompileHlsl(kCubePs, "ps_3_0"));
  ASSERT_NE(ps, 0u);
  uint32_t states[20 * 14] = {};
  static const uint32_t kDefaults[14] = {0, 1, 1, 1, 0, 1, 1, 0, 0, 0, 1, 0, 0, 0};
  for (int slot = 0; slot < 20; slot++) std::memcpy(states + 14 * slot, kDefaults, sizeof kDefaults);
  states[7] = 1;  // mip filter: point
  const uint32_t textures[20] = {cube};
  device->Clear(0, nullptr, 1, 0xFF000000, 1, 0);
  DrawQuad(vs, ps, nullptr, nullptr, textures, nullptr, nullptr, states);
  std::vector<uint32_t> ours = Read(0, 0, 24, 6);
  int bad = 0;
  for (int y = 0; y < 6; y++)
    for (int x = 0; x < 24; x++)
      if (ours[size_t(y) * 24 + x] != want[size_t(y) * kSize + x] && bad++ < 6)
        ADD_FAILURE() << "face " << x / 4 << " level " << (y >= 4 ? 1 : 0) << " texel " << x % 4 << "," << y % 4 << ": device "
                      << std::hex << ours[size_t(y) * 24 + x] << " Mesa " << want[size_t(y) * kSize + x];
  EXPECT_EQ(bad, 0);
}

// A pixel shader given as Direct3D 9 bytecode: c0 + c1 (a def) when boolean
// register b3 is set, else c2; the draw's constants and booleans reach it.
TEST_F(TranslatedShaders, BytecodeShaderDrawsWithItsConstantsAndBooleans) {
  using namespace hlsl::d3d9;
  std::vector<uint32_t> tokens = Shader(PsVersion(3, 0))
                                     .Def(1, 0.25f, 0.5f, 0.125f, 1)
                                     .Op(IF, {Src(R_CONSTBOOL, 3)})
                                     .Op(ADD, {Dst(R_TEMP, 0), Src(R_CONST, 0), Src(R_CONST, 1)})
                                     .Op(ELSE)
                                     .Op(MOV, {Dst(R_TEMP, 0), Src(R_CONST, 2)})
                                     .Op(ENDIF)
                                     .Op(MOV, {Dst(R_COLOROUT, 0), Src(R_TEMP, 0)})
                                     .End();
  hlsl::Program program;
  std::string error;
  ASSERT_TRUE(hlsl::TranslateBytecode(tokens.data(), tokens.size(), &program, &error)) << error;
  uint32_t ps = device->CreateShader(program);
  uint32_t vs = device->CreateShader(CompileHlsl(kPassVs, "vs_3_0"));
  ASSERT_NE(ps, 0u);
  const float c[12] = {0.5f, 0.25f, 0.75f, 0, 0, 0, 0, 0, 0.1f, 0.9f, 0.3f, 1};
  for (bool b : {true, false}) {
    uint32_t bools[16] = {};
    bools[3] = b ? 7 : 0;  // any non-zero value is true
    device->Clear(0, nullptr, 1, 0xFF000000, 1, 0);
    DrawQuad(vs, ps, nullptr, c, nullptr, bools);
    const float want[3] = {b ? 0.75f : 0.1f, b ? 0.75f : 0.9f, b ? 0.875f : 0.3f};
    uint32_t got = Pixel(kSize / 2, kSize / 2);
    for (int i = 0; i < 3; i++)
      EXPECT_NEAR(int((got >> (16 - 8 * i)) & 255), want[i] * 255, 1.0) << "b3 " << b << " channel " << i;
  }
}

// A game changes its shader constants every frame, some of them in branch
// conditions (a comparison of float constants in both stages, a boolean, a
// loop count). The process must not grow with the frames. lavapipe of Mesa 22
// can compile and keep a new copy of a shader for every change of the
// uniforms its branches read at constant offsets (the fixed-function shaders
// grew so), and translated shaders read their registers at constant offsets.
TEST_F(TranslatedShaders, FramesOfChangingConstantsKeepMemoryFlat) {
  using namespace hlsl::d3d9;
  const uint32_t x = Swz(0, 0, 0, 0);
  // Each branch does enough work to be worth specialising away.
  Shader s(PsVersion(3, 0));
  auto work = [&s](uint32_t target, uint32_t from) {
    s.Op(MOV, {Dst(R_TEMP, 1), Src(R_CONST, from)});
    for (int i = 0; i < 150; i++) s.Op(MAD, {Dst(R_TEMP, 1), Src(R_TEMP, 1), Src(R_CONST, 6), Src(R_CONST, 7)});
    s.Op(ADD, {Dst(R_TEMP, target), Src(R_TEMP, target), Src(R_TEMP, 1)});
  };
  s.Op(MOV, {Dst(R_TEMP, 0), Src(R_CONST, 3)});
  s.Op(IFC, {Src(R_CONST, 0, x), Src(R_CONST, 1, x)}, 1u << 16);  // c0.x > c1.x
  work(0, 2);
  s.Op(ENDIF).Op(IF, {Src(R_CONSTBOOL, 3)});
  work(0, 4);
  s.Op(ENDIF).Op(REP, {Src(R_CONSTINT, 0)});
  work(0, 5);
  s.Op(ENDREP).Op(MOV, {Dst(R_COLOROUT, 0), Src(R_TEMP, 0)});
  std::vector<uint32_t> tokens = s.End();
  hlsl::Program program;
  std::string error;
  ASSERT_TRUE(hlsl::TranslateBytecode(tokens.data(), tokens.size(), &program, &error)) << error;
  uint32_t ps = device->CreateShader(program);
  uint32_t vs = device->CreateShader(CompileHlsl(
      "float4 K : register(c0);\n"
      "struct O { float4 pos : POSITION; float2 uv : TEXCOORD0; };\n"
      "O main(float4 pos : POSITION, float2 uv : TEXCOORD0) {\n"
      "  O o; o.pos = pos; o.uv = uv;\n"
      "  [branch] if (K.x > 0.5) {\n"
      "    float4 p = pos;\n"
      "    [loop] for (int i = 0; i < 50; i++) p = sin(p * K.y + K.z);\n"
      "    o.pos += p * K.w;\n"
      "  }\n"
      "  return o;\n"
      "}\n",
      "vs_3_0"));
  ASSERT_NE(vs, 0u);
  ASSERT_NE(ps, 0u);
  float c[32] = {0, 0, 0, 0, 0.5f, 0, 0, 0, 0.25f, 0, 0, 0, 0.125f, 0.125f, 0.125f, 1,
                 0, 0.25f, 0, 0, 0, 0, 0.125f, 0, 1, 1, 1, 1, 0, 0, 0, 0};
  uint32_t bools[16] = {};
  int ints[64] = {};
  auto frame = [&](int f) {
    c[0] = float(f % 97) / 194.0f;
    bools[3] = f & 1;
    ints[0] = f % 4;
    device->Clear(0, nullptr, 1, 0xFF000000, 1, 0);
    DrawQuad(vs, ps, c, c, nullptr, bools, ints);
    device->Present();
  };
  EXPECT_LT(ResidentGrowthKiB(frame), 24 * 1024) << "KiB of resident memory grown over 150 frames";
  // The last frame drew with its own constants: c0.x below c1.x, b3 set,
  // three rounds of the loop.
  const float want[3] = {0.125f, 0.125f + 0.25f, 0.125f + 3 * 0.125f};
  uint32_t got = Pixel(kSize / 2, kSize / 2);
  for (int i = 0; i < 3; i++) EXPECT_NEAR(int((got >> (16 - 8 * i)) & 255), want[i] * 255, 1.0) << "channel " << i;
}

// An indexed point list with base vertex 100, minimum index 10 and 4
// vertices copies stream vertices 110-113 and draws index 20 as 13; a third
// input the declaration leaves out reads (0, 0, 0, 1).
TEST_F(TranslatedShaders, IndexedDrawsClampIndicesAndMissingInputsReadZeroZeroZeroOne) {
  uint32_t vs = device->CreateShader(CompileHlsl(
      "struct O { float4 pos : POSITION; float4 c : COLOR0; float size : PSIZE; };\n"
      "O main(float4 pos : POSITION, float4 c : COLOR0, float4 m : TEXCOORD1) {\n"
      "  O o; o.pos = pos; o.c = float4(c.rgb, 1) * m.w + float4(m.xyz, 0); o.size = 1; return o; }\n",
      "vs_3_0"));
  uint32_t ps = device->CreateShader(CompileHlsl("float4 main(float4 c : COLOR0) : COLOR { return c; }", "ps_3_0"));
  ASSERT_NE(vs, 0u);
  ASSERT_NE(ps, 0u);
  struct Vertex {
    float x, y, z, w;
    uint32_t color;
  };
  std::vector<Vertex> stream(120, Vertex{0, 0, 0, 1, 0xFF808080});
  const uint32_t colors[4] = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFFFF};
  for (int i = 0; i < 4; i++)
    stream[110 + i] = Vertex{2.0f * float(4 + 4 * i) / kSize - 1, 1 - 2.0f * 4 / kSize, 0, 1, colors[i]};
  static const VertexElement kElements[2] = {{0, 0, 3}, {0, 16, 4}};
  const uint16_t indices[3] = {10, 11, 20};
  ShaderDraw d{};
  d.vertex_shader = vs;
  d.pixel_shader = ps;
  d.primitive = 1;
  d.primitive_count = 3;
  d.elements = kElements;
  d.element_count = 2;
  d.streams[0] = VertexStream{stream.data(), uint32_t(stream.size() * sizeof(Vertex)), sizeof(Vertex)};
  d.base_vertex = 100;
  d.min_index = 10;
  d.vertex_count = 4;
  d.indices = indices;
  d.index_size = 2;
  device->Clear(0, nullptr, 1, 0xFF000000, 1, 0);
  device->DrawShader(d);
  EXPECT_EQ(Pixel(4, 4), 0xFFFF0000u);
  EXPECT_EQ(Pixel(8, 4), 0xFF00FF00u);
  EXPECT_EQ(Pixel(12, 4), 0xFF000000u);  // vertex 112 is not indexed
  EXPECT_EQ(Pixel(16, 4), 0xFFFFFFFFu);  // index 20, clamped to 13
}

// Programs the draw could not bind are refused with id 0; a draw whose
// shaders are the wrong way round draws nothing.
TEST_F(TranslatedShaders, ProgramsBeyondTheSlotsAreRefused) {
  hlsl::Program good_vs = CompileHlsl(kPassVs, "vs_3_0");
  hlsl::Program good_ps = CompileHlsl(kPatternPs, "ps_3_0");
  struct Case {
    const char* what;
    hlsl::Program p;
  };
  std::vector<Case> cases;
  cases.push_back({"vertex sampler register 4", good_vs});
  cases.back().p.samplers.push_back(hlsl::Sampler{4, 12});
  cases.push_back({"pixel sampler register 16", good_ps});
  cases.back().p.samplers.push_back(hlsl::Sampler{16, 12});
  cases.push_back({"17 inputs", good_vs});
  cases.back().p.inputs.resize(17);
  cases.push_back({"257 float registers", good_ps});
  cases.back().p.float_registers = 257;
  cases.push_back({"stage 2", good_ps});
  cases.back().p.stage = static_cast<hlsl::Stage>(2);
  for (const Case& c : cases) EXPECT_EQ(device->CreateShader(c.p), 0u) << c.what;
  // The largest programs that fit are accepted.
  hlsl::Program fits = good_vs;
  fits.samplers = {hlsl::Sampler{3, 12}};
  EXPECT_NE(device->CreateShader(fits), 0u);
  uint32_t vs = device->CreateShader(good_vs), ps = device->CreateShader(good_ps);
  device->Clear(0, nullptr, 1, 0xFF123456, 1, 0);
  const float k[4] = {0.5f, 0.5f, 0.5f, 0};
  DrawQuad(ps, vs, nullptr, k, nullptr);
  DrawQuad(vs, 12345, nullptr, k, nullptr);
  EXPECT_EQ(Pixel(5, 5), 0xFF123456u);
  DrawQuad(vs, ps, nullptr, k, nullptr);
  EXPECT_NE(Pixel(5, 5), 0xFF123456u);
  // Destroyed twice: the second time does nothing.
  device->DestroyShader(ps);
  device->DestroyShader(ps);
  DrawQuad(vs, ps, nullptr, k, nullptr);
}

// A texture of the wrong kind for its sampler is replaced by the dummy of the
// declared kind (a 2D texture bound to a cube sampler samples the black cube;
// binding it would be invalid); a scissor rectangle outside the target draws
// nothing.
TEST_F(TranslatedShaders, WrongTextureKindsAndEmptyScissorsAreHandled) {
  uint32_t vs = device->CreateShader(CompileHlsl(kPassVs, "vs_3_0"));
  uint32_t ps = device->CreateShader(CompileHlsl(
      "samplerCUBE C : register(s2);\n"
      "float4 main() : COLOR { return texCUBE(C, float3(1, 0.2, 0.3)) + float4(0, 0, 0.5, 0); }\n",
      "ps_3_0"));
  ASSERT_NE(ps, 0u);
  uint32_t flat = device->CreateTexture(2, 2, 1, kFormatA8R8G8B8, false);
  const uint32_t white[4] = {0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF, 0xFFFFFFFF};
  device->UpdateTexture(flat, 0, Rect{0, 0, 2, 2}, white, 8);
  uint32_t textures[20] = {0, 0, flat};
  device->Clear(0, nullptr, 1, 0xFF00FF00, 1, 0);
  DrawQuad(vs, ps, nullptr, nullptr, textures);
  uint32_t got = Pixel(9, 9);
  EXPECT_EQ(got & 0xFFFF00, 0u) << std::hex << got;
  EXPECT_NEAR(int(got & 0xFF), 128, 1) << std::hex << got;
  device->Clear(0, nullptr, 1, 0xFF00FF00, 1, 0);
  device->SetRenderState(174, 1);
  device->SetScissor(Rect{kSize + 5, 0, kSize + 20, kSize});
  DrawQuad(vs, ps, nullptr, nullptr, textures);
  EXPECT_EQ(Pixel(9, 9), 0xFF00FF00u);
  device->SetRenderState(174, 0);
}

// Destroying a vertex shader drops the pipelines pairing it with any pixel
// shader and keeps the others; its id then names nothing.
TEST_F(TranslatedShaders, DestroyingAShaderDropsOnlyItsPipelines) {
  uint32_t vs1 = device->CreateShader(CompileHlsl(kPassVs, "vs_3_0"));
  uint32_t vs2 = device->CreateShader(CompileHlsl(kPassVs, "vs_3_0"));
  uint32_t ps = device->CreateShader(CompileHlsl(kPatternPs, "ps_3_0"));
  const float k[4] = {0.5f, 0.5f, 0.5f, 0};
  DrawQuad(vs1, ps, nullptr, k, nullptr);
  DrawQuad(vs2, ps, nullptr, k, nullptr);
  Pixel(0, 0);
  GpuStats before = Stats();
  device->DestroyShader(vs1);
  device->Clear(0, nullptr, 1, 0xFF123456, 1, 0);
  DrawQuad(vs1, ps, nullptr, k, nullptr);
  EXPECT_EQ(Pixel(5, 5), 0xFF123456u);
  DrawQuad(vs2, ps, nullptr, k, nullptr);
  EXPECT_NE(Pixel(5, 5), 0xFF123456u);
  EXPECT_EQ(Stats().pipelines_created, before.pipelines_created);
}

// A draw recorded before its texture changes or goes shows the texels it was
// drawn with, whichever kind of draw it is. The texture's first contents go to
// the GPU in a batch of their own, so only the recorded draw ties the texture
// to the batch. The destroy cases also run under valgrind
// (gfx_recorded_draws_valgrind), where binding a released texture at the
// flush reads freed memory inside SDL.
class RecordedDraws : public TranslatedShaders {};

TEST_F(RecordedDraws, KeepTheTexelsTheySampledWhenTheTextureChangesOrGoes) {
  uint32_t vs = device->CreateShader(CompileHlsl(kPassVs, "vs_3_0"));
  uint32_t ps = device->CreateShader(CompileHlsl(
      "sampler2D S : register(s0);\n"
      "float4 main(float2 uv : TEXCOORD0) : COLOR { return tex2D(S, uv); }\n",
      "ps_3_0"));
  ASSERT_NE(ps, 0u);
  const uint32_t red = 0xFFFF0000, green = 0xFF00FF00;
  for (bool translated : {false, true})
    for (bool destroy : {false, true}) {
      SCOPED_TRACE(std::string(translated ? "translated-shader" : "fixed-function") + " draw, then " +
                   (destroy ? "destroy" : "update"));
      uint32_t t = device->CreateTexture(1, 1, 1, kFormatX8R8G8B8, false);
      device->UpdateTexture(t, 0, Rect{0, 0, 1, 1}, &red, 4);
      device->Clear(0, nullptr, 1, 0xFF000000, 1, 0);
      Pixel(0, 0);
      // Samples t over the columns [x0, x1).
      auto draw = [&](int x0, int x1) {
        device->SetRenderState(174, 1);
        device->SetScissor(Rect{x0, 0, x1, kSize});
        if (translated) {
          const uint32_t textures[20] = {t};
          DrawQuad(vs, ps, nullptr, nullptr, textures);
        } else {
          struct {
            float x, y, z, rhw, u, v;
          } quad[4] = {{-0.5f, -0.5f, 0, 1, 0, 0}, {kSize - 0.5f, -0.5f, 0, 1, 1, 0},
                       {kSize - 0.5f, kSize - 0.5f, 0, 1, 1, 1}, {-0.5f, kSize - 0.5f, 0, 1, 0, 1}};
          device->SetTexture(0, t);
          device->SetTextureStageState(0, 1, 2);  // colour: the texture
          device->Draw(6, 0x104, quad, 4, sizeof quad[0], nullptr, 0);
        }
        device->SetRenderState(174, 0);
      };
      draw(0, kSize / 2);
      if (destroy) {
        device->DestroyTexture(t);
      } else {
        device->UpdateTexture(t, 0, Rect{0, 0, 1, 1}, &green, 4);
        draw(kSize / 2, kSize);
      }
      EXPECT_EQ(Pixel(2, 2), red);
      if (!destroy) EXPECT_EQ(Pixel(kSize - 2, 2), green);
    }
}

// Direct3D keeps a write mask per colour target (COLORWRITEENABLE1-3 for
// targets 1-3); the pipeline key carries them, so two draws differing only in
// target 1's mask draw differently.
TEST_F(TranslatedShaders, EachColourTargetKeepsItsWriteMask) {
  hlsl::Program ps = CompileHlsl(
      "float4 A : register(c0); float4 B : register(c1);\n"
      "struct O { float4 a : COLOR0; float4 b : COLOR1; };\n"
      "O main() { O o; o.a = A; o.b = B; return o; }\n",
      "ps_3_0");
  uint32_t vs_id = device->CreateShader(CompileHlsl(kPassVs, "vs_3_0")), ps_id = device->CreateShader(ps);
  ASSERT_NE(ps_id, 0u);
  uint32_t t0 = device->CreateTexture(kSize, kSize, 1, kFormatA8R8G8B8, true);
  uint32_t t1 = device->CreateTexture(kSize, kSize, 1, kFormatA8R8G8B8, true);
  const float c[8] = {0.2f, 0.4f, 0.6f, 1, 1, 1, 1, 1};
  for (uint32_t mask : {0xFu, 0x1u, 0x0u}) {
    for (uint32_t t : {t1, t0}) {
      device->SetRenderTarget(t, 0);
      device->Clear(0, nullptr, 1, 0xFF000000, 1, 0);
    }
    ColorTarget targets[4] = {{t0, 0}, {t1, 0}, {0, 0}, {0, 0}};
    device->SetRenderTargets(targets, 0);
    device->SetRenderState(190, mask);
    DrawQuad(vs_id, ps_id, nullptr, c, nullptr);
    device->SetRenderTarget(t1, 0);
    uint32_t want = 0xFF000000u | (mask & 1 ? 0xFF0000u : 0) | (mask & 2 ? 0xFF00u : 0) | (mask & 4 ? 0xFFu : 0);
    EXPECT_EQ(Pixel(9, 9), want) << "mask " << mask;
    device->SetRenderTarget(t0, 0);
    EXPECT_EQ(Pixel(9, 9) & 0xFFFFFF, 0x336699u) << "target 0 keeps mask 0xF";
  }
}

}  // namespace
}  // namespace talvo::gfx::tests
