// The fixed-function pipeline against Mesa's own fixed-function OpenGL
// (llvmpipe): the same scenes through the device's state and through the
// matching GL state (texture combiners with ATI_texture_env_combine3, fog with
// NV_fog_distance, separate specular colour), compared per pixel. Where the
// device follows Direct3D rather than anything GL can express (its spot-light
// cone, the specular and temporary combiner arguments), the expected values
// come from the device's own formulas evaluated in Python (ff_formula.py).
#define GL_GLEXT_PROTOTYPES
#include <GL/gl.h>
#include <GL/glext.h>

#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "gfx/d3d_numbers.h"
#include "gfx/tests/gl_reference.h"
#include "gfx/tests/gpu_harness.h"

namespace talvo::gfx::tests {
namespace {

constexpr int kSize = 64;

struct V {
  float x, y, z;
  float nx, ny, nz;
  uint32_t diffuse, specular;
  float u, v;
};

// Vertex-format bits the scenes use.
constexpr uint32_t kXyz = 0x2, kNormal = 0x10, kDiffuse = 0x40, kSpecular = 0x80, kTex1 = 0x100;

// Packs vertices in the layout of `fvf` (position, then normal, diffuse,
// specular, one two-float set) and draws them as a triangle list (or points).
void DeviceDraw(Device& d, uint32_t fvf, const std::vector<V>& vs, uint32_t primitive = 4) {
  std::vector<uint32_t> words;
  auto put = [&](float f) {
    uint32_t w;
    std::memcpy(&w, &f, 4);
    words.push_back(w);
  };
  for (const V& v : vs) {
    put(v.x), put(v.y), put(v.z);
    if (fvf & kNormal) put(v.nx), put(v.ny), put(v.nz);
    if (fvf & kDiffuse) words.push_back(v.diffuse);
    if (fvf & kSpecular) words.push_back(v.specular);
    if (fvf & kTex1) put(v.u), put(v.v);
  }
  uint32_t stride = uint32_t(words.size() / vs.size() * 4);
  d.Draw(primitive, fvf, words.data(), uint32_t(vs.size()), stride, nullptr, 0);
}

void GlDraw(uint32_t fvf, const std::vector<V>& vs, GLenum mode = GL_TRIANGLES) {
  glBegin(mode);
  for (const V& v : vs) {
    if (fvf & kNormal) glNormal3f(v.nx, v.ny, v.nz);
    if (fvf & kDiffuse)
      glColor4ub(GLubyte(v.diffuse >> 16), GLubyte(v.diffuse >> 8), GLubyte(v.diffuse), GLubyte(v.diffuse >> 24));
    if (fvf & kSpecular) glSecondaryColor3ub(GLubyte(v.specular >> 16), GLubyte(v.specular >> 8), GLubyte(v.specular));
    if (fvf & kTex1) glTexCoord2f(v.u, v.v);
    glVertex3f(v.x, v.y, v.z);
  }
  glEnd();
}

// A quad over pixels [x0, x1) x [y0, y1) at depth z, texture 0..1 across it,
// as two triangles (clockwise on the screen).
void AddQuad(std::vector<V>& out, float x0, float y0, float x1, float y1, float z, uint32_t diffuse,
             uint32_t specular = 0) {
  float l = x0 - 0.5f, t = y0 - 0.5f, r = x1 - 0.5f, b = y1 - 0.5f;
  V c[4] = {{l, t, z, 0, 0, -1, diffuse, specular, 0, 0}, {r, t, z, 0, 0, -1, diffuse, specular, 1, 0},
            {r, b, z, 0, 0, -1, diffuse, specular, 1, 1}, {l, b, z, 0, 0, -1, diffuse, specular, 0, 1}};
  for (int i : {0, 1, 2, 0, 2, 3}) out.push_back(c[i]);
}

using Mat = std::array<float, 16>;
constexpr Mat kIdentity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

// Direct3D's pixel space: x, y in pixels with integer centres, z kept.
Mat PixelSpace() { return {2.0f / kSize, 0, 0, 0, 0, -2.0f / kSize, 0, 0, 0, 0, 1, 0, -1, 1, 0, 1}; }

// Left-handed perspective looking along +z.
Mat Perspective(float near, float far) {
  float q = far / (far - near);
  return {1.5f, 0, 0, 0, 0, 1.5f, 0, 0, 0, 0, q, 1, 0, 0, -q * near, 0};
}

// The same matrices for GL: the projection moved by the half pixel the
// device moves it (its pixel centres are integers) and onto GL's depth range;
// the modelview is the world matrix (the scenes keep the view at identity).
void GlMatrices(const Mat& world, const Mat& proj) {
  Mat p = proj;
  for (int r = 0; r < 4; r++) {
    float w = p[r * 4 + 3];
    p[r * 4 + 0] += w / kSize;
    p[r * 4 + 1] -= w / kSize;
    p[r * 4 + 2] = 2 * p[r * 4 + 2] - w;
  }
  glMatrixMode(GL_PROJECTION);
  glLoadMatrixf(p.data());
  glMatrixMode(GL_MODELVIEW);
  glLoadMatrixf(world.data());
}

uint32_t FloatBits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

void GlClear(uint32_t argb) {
  glClearColor(float((argb >> 16) & 255) / 255, float((argb >> 8) & 255) / 255, float(argb & 255) / 255,
               float(argb >> 24) / 255);
  glClear(GL_COLOR_BUFFER_BIT);
}

class FixedFunction : public GpuTest {
 protected:
  std::unique_ptr<GlReference> gl;

  void SetUp() override {
    GpuTest::SetUp();
    if (HasFatalFailure()) return;
    Open(kSize, kSize);
    if (HasFatalFailure()) return;
    device->ResetSwapChain(kSize, kSize, false);
    device->SetViewport(Viewport{0, 0, kSize, kSize, 0, 1});
    device->SetRenderState(d3d::kRsCullMode, 1);  // GL draws both windings by default
    gl = std::make_unique<GlReference>(kSize);
    ASSERT_TRUE(gl->ok()) << "no Mesa OpenGL context";
    std::string ext = reinterpret_cast<const char*>(glGetString(GL_EXTENSIONS));
    for (const char* e : {"GL_ARB_texture_env_combine", "GL_ATI_texture_env_combine3", "GL_NV_fog_distance",
                          "GL_ARB_texture_env_dot3"})
      ASSERT_NE(ext.find(e), std::string::npos) << e;
  }
  void TearDown() override {
    gl.reset();
    GpuTest::TearDown();
  }
  void Rs(uint32_t state, uint32_t value) { device->SetRenderState(state, value); }
  void Tss(uint32_t stage, uint32_t state, uint32_t value) { device->SetTextureStageState(stage, state, value); }
  void DeviceMatrices(const Mat& world, const Mat& proj) {
    device->SetTransform(1, world.data());
    device->SetTransform(2, kIdentity.data());
    device->SetTransform(3, proj.data());
  }

  // Pixels whose channels differ by more than `tolerance`; at most `allowed`.
  void Compare(const std::vector<uint32_t>& ours, const std::vector<uint32_t>& want, const std::string& scene,
               int tolerance = 2, int allowed = 0) {
    int bad = 0;
    std::ostringstream where;
    for (size_t i = 0; i < ours.size(); i++) {
      int worst = 0;
      for (int s = 0; s < 24; s += 8)
        worst = std::max(worst, std::abs(int((ours[i] >> s) & 255) - int((want[i] >> s) & 255)));
      if (worst > tolerance && bad++ < 8)
        where << " (" << i % kSize << "," << i / kSize << ") device " << std::hex << ours[i] << " want " << want[i]
              << std::dec;
    }
    EXPECT_LE(bad, allowed) << scene << ": " << bad << " pixels differ:" << where.str();
  }
  std::vector<uint32_t> Ours() {
    std::vector<uint32_t> v = Read(0, 0, kSize, kSize);
    for (uint32_t& p : v) p |= 0xFF000000u;
    return v;
  }
};

// ---- Texture stages ----

// One combiner case: the device's stage-0 states and the GL environment of
// unit 0 that computes the same, with arg1 = texture, arg2 = diffuse,
// arg0 = texture factor (GL: TEXTURE, PRIMARY_COLOR, CONSTANT).
struct StageCase {
  const char* name;
  uint32_t color_op, alpha_op;
  GLenum rgb, alpha;  // GL combine functions
  int scale;
  // GL sources and operands 0-2 for RGB and alpha.
  GLenum src[3], operand[3], asrc[3], aoperand[3];
};

constexpr GLenum T = GL_TEXTURE, D = GL_PRIMARY_COLOR, F = GL_CONSTANT, P = GL_PREVIOUS;
constexpr GLenum C = GL_SRC_COLOR, IC = GL_ONE_MINUS_SRC_COLOR, A = GL_SRC_ALPHA, IA = GL_ONE_MINUS_SRC_ALPHA;
constexpr GLenum kModAdd = GL_MODULATE_ADD_ATI;  // src0 * src2 + src1

const StageCase kStageCases[] = {
    {"SELECTARG1", 2, 2, GL_REPLACE, GL_REPLACE, 1, {T, T, T}, {C, C, C}, {T, T, T}, {A, A, A}},
    {"SELECTARG2", 3, 3, GL_REPLACE, GL_REPLACE, 1, {D, D, D}, {C, C, C}, {D, D, D}, {A, A, A}},
    {"MODULATE", 4, 4, GL_MODULATE, GL_MODULATE, 1, {T, D, D}, {C, C, C}, {T, D, D}, {A, A, A}},
    {"MODULATE2X", 5, 5, GL_MODULATE, GL_MODULATE, 2, {T, D, D}, {C, C, C}, {T, D, D}, {A, A, A}},
    {"MODULATE4X", 6, 6, GL_MODULATE, GL_MODULATE, 4, {T, D, D}, {C, C, C}, {T, D, D}, {A, A, A}},
    {"ADD", 7, 7, GL_ADD, GL_ADD, 1, {T, D, D}, {C, C, C}, {T, D, D}, {A, A, A}},
    {"ADDSIGNED", 8, 8, GL_ADD_SIGNED, GL_ADD_SIGNED, 1, {T, D, D}, {C, C, C}, {T, D, D}, {A, A, A}},
    {"ADDSIGNED2X", 9, 9, GL_ADD_SIGNED, GL_ADD_SIGNED, 2, {T, D, D}, {C, C, C}, {T, D, D}, {A, A, A}},
    {"SUBTRACT", 10, 10, GL_SUBTRACT, GL_SUBTRACT, 1, {T, D, D}, {C, C, C}, {T, D, D}, {A, A, A}},
    {"ADDSMOOTH", 11, 11, kModAdd, kModAdd, 1, {D, T, T}, {C, C, IC}, {D, T, T}, {A, A, IA}},
    {"BLENDDIFFUSEALPHA", 12, 12, GL_INTERPOLATE, GL_INTERPOLATE, 1, {T, D, D}, {C, C, A}, {T, D, D}, {A, A, A}},
    {"BLENDTEXTUREALPHA", 13, 13, GL_INTERPOLATE, GL_INTERPOLATE, 1, {T, D, T}, {C, C, A}, {T, D, T}, {A, A, A}},
    {"BLENDFACTORALPHA", 14, 14, GL_INTERPOLATE, GL_INTERPOLATE, 1, {T, D, F}, {C, C, A}, {T, D, F}, {A, A, A}},
    {"BLENDTEXTUREALPHAPM", 15, 15, kModAdd, kModAdd, 1, {D, T, T}, {C, C, IA}, {D, T, T}, {A, A, IA}},
    {"BLENDCURRENTALPHA", 16, 16, GL_INTERPOLATE, GL_INTERPOLATE, 1, {T, D, P}, {C, C, A}, {T, D, P}, {A, A, A}},
    {"PREMODULATE", 17, 17, GL_REPLACE, GL_REPLACE, 1, {T, T, T}, {C, C, C}, {T, T, T}, {A, A, A}},
    {"MODULATEALPHA_ADDCOLOR", 18, 18, kModAdd, GL_REPLACE, 1, {D, T, T}, {C, C, A}, {T, T, T}, {A, A, A}},
    {"MODULATECOLOR_ADDALPHA", 19, 19, kModAdd, GL_REPLACE, 1, {T, T, D}, {C, A, C}, {T, T, T}, {A, A, A}},
    {"MODULATEINVALPHA_ADDCOLOR", 20, 20, kModAdd, GL_REPLACE, 1, {D, T, T}, {C, C, IA}, {T, T, T}, {A, A, A}},
    {"MODULATEINVCOLOR_ADDALPHA", 21, 21, kModAdd, GL_REPLACE, 1, {T, T, D}, {IC, A, C}, {T, T, T}, {A, A, A}},
    {"DOTPRODUCT3", 24, 2, GL_DOT3_RGBA, GL_REPLACE, 1, {T, D, D}, {C, C, C}, {T, T, T}, {A, A, A}},
    {"MULTIPLYADD", 25, 25, kModAdd, kModAdd, 1, {T, F, D}, {C, C, C}, {T, F, D}, {A, A, A}},
    {"LERP", 26, 26, GL_INTERPOLATE, GL_INTERPOLATE, 1, {T, D, F}, {C, C, C}, {T, D, F}, {A, A, A}},
};

// Arguments, each selected alone with its modifiers (complement 0x10,
// alpha replicate 0x20).
struct ArgCase {
  uint32_t arg;
  GLenum source, operand;
};
const ArgCase kArgCases[] = {
    {0, D, C},    {0x10, D, IC},    {0x20, D, A},    {0x30, D, IA},  // diffuse
    {1, P, C},    {0x11, P, IC},    {0x21, P, A},    {0x31, P, IA},  // current (diffuse at stage 0)
    {2, T, C},    {0x12, T, IC},    {0x22, T, A},    {0x32, T, IA},  // texture
    {3, F, C},    {0x13, F, IC},    {0x23, F, A},    {0x33, F, IA},  // texture factor
};

constexpr uint32_t kTexels[4] = {0xC0F08020, 0x40204080, 0x80FFFFFF, 0xFF0060C0};
constexpr uint32_t kCellDiffuse = 0xA040C090, kFactor = 0x60A03070;

void Rgba(uint32_t argb, float out[4]) {
  out[0] = float((argb >> 16) & 255) / 255;
  out[1] = float((argb >> 8) & 255) / 255;
  out[2] = float(argb & 255) / 255;
  out[3] = float(argb >> 24) / 255;
}

TEST_F(FixedFunction, TextureStageOperationsAndArgumentsMatchMesa) {
  // A 2x2 texture (NEAREST) over each 8x8 cell: every cell shows four texels.
  uint32_t tex = device->CreateTexture(2, 2, 1, kFormatA8R8G8B8, false);
  device->UpdateTexture(tex, 0, Rect{0, 0, 2, 2}, kTexels, 8);
  device->SetTexture(0, tex);
  GLuint gl_tex;
  glGenTextures(1, &gl_tex);
  glBindTexture(GL_TEXTURE_2D, gl_tex);
  uint8_t rgba[16];
  for (int i = 0; i < 4; i++) {
    float c[4];
    Rgba(kTexels[i], c);
    for (int k = 0; k < 4; k++) rgba[4 * i + k] = uint8_t(std::lround(c[k] * 255));
  }
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 2, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glEnable(GL_TEXTURE_2D);
  float factor[4];
  Rgba(kFactor, factor);
  glTexEnvfv(GL_TEXTURE_ENV, GL_TEXTURE_ENV_COLOR, factor);
  glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_COMBINE);
  Rs(d3d::kRsLighting, 0);
  Rs(d3d::kRsTextureFactor, kFactor);
  DeviceMatrices(kIdentity, PixelSpace());
  GlMatrices(kIdentity, PixelSpace());
  const uint32_t fvf = kXyz | kDiffuse | kTex1;

  // Cells run left to right, 8 to a row.
  auto cell = [](int i, std::vector<V>& out) {
    float x = float(i % 8 * 8), y = float(i / 8 * 8);
    AddQuad(out, x, y, x + 8, y + 8, 0, kCellDiffuse);
  };
  device->Clear(0, nullptr, 1, 0, 1, 0);
  GlClear(0);
  // The back buffer keeps no alpha: the second pass of every operation
  // shows its alpha through stage 1 (current alpha replicated; GL: unit 1
  // replacing with the previous unit's alpha).
  int n = 0;
  for (int pass = 0; pass < 2; pass++) {
    if (pass == 1) {
      Tss(1, 1, 2), Tss(1, 2, 0x21);
      glActiveTexture(GL_TEXTURE1);
      glBindTexture(GL_TEXTURE_2D, gl_tex);
      glEnable(GL_TEXTURE_2D);
      glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_COMBINE);
      glTexEnvi(GL_TEXTURE_ENV, GL_COMBINE_RGB, GL_REPLACE);
      glTexEnvi(GL_TEXTURE_ENV, GL_SRC0_RGB, GL_PREVIOUS);
      glTexEnvi(GL_TEXTURE_ENV, GL_OPERAND0_RGB, GL_SRC_ALPHA);
      glActiveTexture(GL_TEXTURE0);
    }
    for (const StageCase& c : kStageCases) {
      Tss(0, 1, c.color_op), Tss(0, 2, 2), Tss(0, 3, 0), Tss(0, 26, 3);
      Tss(0, 4, c.alpha_op), Tss(0, 5, 2), Tss(0, 6, 0), Tss(0, 27, 3);
      glTexEnvi(GL_TEXTURE_ENV, GL_COMBINE_RGB, GLint(c.rgb));
      glTexEnvi(GL_TEXTURE_ENV, GL_COMBINE_ALPHA, GLint(c.alpha));
      glTexEnvi(GL_TEXTURE_ENV, GL_RGB_SCALE, c.scale);
      glTexEnvi(GL_TEXTURE_ENV, GL_ALPHA_SCALE, c.alpha == GL_REPLACE ? 1 : c.scale);
      for (int k = 0; k < 3; k++) {
        glTexEnvi(GL_TEXTURE_ENV, GL_SRC0_RGB + k, GLint(c.src[k]));
        glTexEnvi(GL_TEXTURE_ENV, GL_OPERAND0_RGB + k, GLint(c.operand[k]));
        glTexEnvi(GL_TEXTURE_ENV, GL_SRC0_ALPHA + k, GLint(c.asrc[k]));
        glTexEnvi(GL_TEXTURE_ENV, GL_OPERAND0_ALPHA + k, GLint(c.aoperand[k]));
      }
      std::vector<V> q;
      cell(n++, q);
      DeviceDraw(*device, fvf, q);
      glMultiTexCoord2f(GL_TEXTURE1, 0, 0);
      GlDraw(fvf, q);
    }
  }
  Tss(1, 1, 1);
  glActiveTexture(GL_TEXTURE1);
  glDisable(GL_TEXTURE_2D);
  glActiveTexture(GL_TEXTURE0);
  glTexEnvi(GL_TEXTURE_ENV, GL_RGB_SCALE, 1);
  glTexEnvi(GL_TEXTURE_ENV, GL_ALPHA_SCALE, 1);
  glTexEnvi(GL_TEXTURE_ENV, GL_COMBINE_RGB, GL_REPLACE);
  glTexEnvi(GL_TEXTURE_ENV, GL_COMBINE_ALPHA, GL_REPLACE);
  for (const ArgCase& c : kArgCases) {
    Tss(0, 1, 2), Tss(0, 2, c.arg), Tss(0, 4, 2), Tss(0, 5, c.arg);
    glTexEnvi(GL_TEXTURE_ENV, GL_SRC0_RGB, GLint(c.source));
    glTexEnvi(GL_TEXTURE_ENV, GL_OPERAND0_RGB, GLint(c.operand));
    glTexEnvi(GL_TEXTURE_ENV, GL_SRC0_ALPHA, GLint(c.source));
    glTexEnvi(GL_TEXTURE_ENV, GL_OPERAND0_ALPHA, GLint(c.operand == C || c.operand == A ? A : IA));
    std::vector<V> q;
    cell(n++, q);
    DeviceDraw(*device, fvf, q);
    GlDraw(fvf, q);
  }
  // Two stages: the texture modulated by the diffuse colour, then the
  // texture factor added to the current colour (GL: unit 1 adds its
  // constant to the previous unit's result); a disabled stage 2 ends the
  // chain before an enabled stage 3.
  Tss(0, 1, 4), Tss(0, 2, 2), Tss(0, 3, 0), Tss(0, 4, 4), Tss(0, 5, 2), Tss(0, 6, 0);
  Tss(1, 1, 7), Tss(1, 2, 1), Tss(1, 3, 3), Tss(1, 4, 2), Tss(1, 5, 1);
  Tss(3, 1, 3), Tss(3, 2, 3), Tss(3, 3, 3);
  glTexEnvi(GL_TEXTURE_ENV, GL_COMBINE_RGB, GL_MODULATE);
  glTexEnvi(GL_TEXTURE_ENV, GL_COMBINE_ALPHA, GL_MODULATE);
  for (int k = 0; k < 2; k++) {
    glTexEnvi(GL_TEXTURE_ENV, GL_SRC0_RGB + k, GLint(k ? D : T));
    glTexEnvi(GL_TEXTURE_ENV, GL_OPERAND0_RGB + k, GLint(C));
    glTexEnvi(GL_TEXTURE_ENV, GL_SRC0_ALPHA + k, GLint(k ? D : T));
    glTexEnvi(GL_TEXTURE_ENV, GL_OPERAND0_ALPHA + k, GLint(A));
  }
  glActiveTexture(GL_TEXTURE1);
  glBindTexture(GL_TEXTURE_2D, gl_tex);
  glEnable(GL_TEXTURE_2D);
  glTexEnvfv(GL_TEXTURE_ENV, GL_TEXTURE_ENV_COLOR, factor);
  glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_COMBINE);
  glTexEnvi(GL_TEXTURE_ENV, GL_COMBINE_RGB, GL_ADD);
  glTexEnvi(GL_TEXTURE_ENV, GL_SRC0_RGB, GL_PREVIOUS);
  glTexEnvi(GL_TEXTURE_ENV, GL_SRC1_RGB, GL_CONSTANT);
  glTexEnvi(GL_TEXTURE_ENV, GL_OPERAND0_RGB, GL_SRC_COLOR);
  glTexEnvi(GL_TEXTURE_ENV, GL_OPERAND1_RGB, GL_SRC_COLOR);
  glTexEnvi(GL_TEXTURE_ENV, GL_COMBINE_ALPHA, GL_REPLACE);
  glTexEnvi(GL_TEXTURE_ENV, GL_SRC0_ALPHA, GL_PREVIOUS);
  {
    std::vector<V> q;
    cell(n++, q);
    DeviceDraw(*device, fvf, q);
    glMultiTexCoord2f(GL_TEXTURE1, 0, 0);
    GlDraw(fvf, q);
  }
  glDisable(GL_TEXTURE_2D);
  glActiveTexture(GL_TEXTURE0);
  Compare(Ours(), gl->Read(), "texture stages");
  glDeleteTextures(1, &gl_tex);
}

// The specular and temporary-register arguments have no GL counterpart: the
// expected colours are the device's formulas in Python.
TEST_F(FixedFunction, SpecularAndTempArgumentsFollowTheirFormulas) {
  Rs(d3d::kRsLighting, 0);
  Rs(d3d::kRsTextureFactor, kFactor);
  DeviceMatrices(kIdentity, PixelSpace());
  const uint32_t fvf = kXyz | kDiffuse | kSpecular;
  const uint32_t spec = 0x33608010;
  device->Clear(0, nullptr, 1, 0, 1, 0);
  std::vector<V> q;
  // Cell 0: the specular colour selected; cell 1: its complement modulated
  // with the diffuse colour; cell 2: stage 0 writes diffuse x factor to the
  // temporary register, stage 1 adds it to the current colour, which stage 0
  // left as it was.
  auto draw_cell = [&](int c) {
    std::vector<V> q;
    AddQuad(q, float(c * 8), 0, float(c * 8 + 8), 8, 0, kCellDiffuse, spec);
    DeviceDraw(*device, fvf, q);
  };
  Tss(0, 1, 2), Tss(0, 2, 4);
  draw_cell(0);
  Tss(0, 1, 4), Tss(0, 2, 0x14), Tss(0, 3, 0);
  draw_cell(1);
  Tss(0, 1, 4), Tss(0, 2, 0), Tss(0, 3, 3), Tss(0, 28, 5);
  Tss(1, 1, 7), Tss(1, 2, 1), Tss(1, 3, 5), Tss(1, 4, 2), Tss(1, 5, 1);
  draw_cell(2);
  std::vector<uint32_t> ours = Read(0, 0, 24, 8);
  std::ostringstream numbers;
  numbers << kCellDiffuse << " " << spec << " " << kFactor;
  std::istringstream want(FfFormula("args " + numbers.str(), ""));
  for (int c = 0; c < 3; c++) {
    uint32_t w = 0;
    want >> w;
    for (int y = 0; y < 8; y++)
      for (int x = 0; x < 8; x++) {
        uint32_t o = ours[size_t(y) * 24 + c * 8 + x] & 0xFFFFFF;
        for (int s = 0; s < 24; s += 8)
          EXPECT_LE(std::abs(int((o >> s) & 255) - int((w >> s) & 255)), 1)
              << "cell " << c << " device " << std::hex << o << " want " << w;
      }
  }
}

// ---- Per-fragment tests and geometry ----

TEST_F(FixedFunction, AlphaTestFunctionsClipPlanesAndCullingMatchMesa) {
  Rs(d3d::kRsLighting, 0);
  Tss(0, 1, 2), Tss(0, 2, 0), Tss(0, 4, 2), Tss(0, 5, 0);
  DeviceMatrices(kIdentity, PixelSpace());
  GlMatrices(kIdentity, PixelSpace());
  const uint32_t fvf = kXyz | kDiffuse;

  // Alpha test: each function (columns) on alphas either side of and at the
  // reference (rows); 0x80 / 255 is where rounding to 8 bits matters.
  device->Clear(0, nullptr, 1, 0xFF000000, 1, 0);
  GlClear(0xFF000000);
  Rs(d3d::kRsAlphaTestEnable, 1);
  Rs(d3d::kRsAlphaRef, 0x80);
  glEnable(GL_ALPHA_TEST);
  const uint32_t alphas[5] = {0x40, 0x7F, 0x80, 0x81, 0xC0};
  for (uint32_t f = 1; f <= 8; f++) {
    Rs(d3d::kRsAlphaFunc, f);
    glAlphaFunc(GL_NEVER + f - 1, 128.0f / 255.0f);
    std::vector<V> q;
    for (int r = 0; r < 5; r++)
      AddQuad(q, float(f - 1) * 8, float(r) * 8, float(f) * 8, float(r + 1) * 8, 0,
              alphas[r] << 24 | (0x20 * f) << 8 | 0xF0);
    DeviceDraw(*device, fvf, q);
    GlDraw(fvf, q);
  }
  Rs(d3d::kRsAlphaTestEnable, 0);
  glDisable(GL_ALPHA_TEST);
  Compare(Ours(), gl->Read(), "alpha test functions");

  // Clip planes: two planes (x + y > 40.3, x < 50.2) in world space, the
  // view at identity; GL takes them in eye space through an identity
  // modelview.
  device->Clear(0, nullptr, 1, 0xFF000000, 1, 0);
  GlClear(0xFF000000);
  const float planes[2][4] = {{1, 1, 0, -40.3f}, {-1, 0, 0, 50.2f}};
  for (int i = 0; i < 2; i++) {
    device->SetClipPlane(i == 0 ? 0 : 3, planes[i]);
    const double eq[4] = {planes[i][0], planes[i][1], planes[i][2], planes[i][3]};
    glClipPlane(GLenum(GL_CLIP_PLANE0 + (i == 0 ? 0 : 3)), eq);
    glEnable(GLenum(GL_CLIP_PLANE0 + (i == 0 ? 0 : 3)));
  }
  Rs(d3d::kRsClipPlaneEnable, 0x9);
  {
    std::vector<V> q;
    AddQuad(q, 2, 2, 62, 62, 0, 0xFF30C0F0);
    DeviceDraw(*device, fvf, q);
    GlDraw(fvf, q);
  }
  Rs(d3d::kRsClipPlaneEnable, 0);
  glDisable(GL_CLIP_PLANE0);
  glDisable(GL_CLIP_PLANE3);
  Compare(Ours(), gl->Read(), "clip planes", 2, 2);

  // Culling: a clockwise and a counter-clockwise triangle (on the screen)
  // under each cull mode (rows: none, clockwise, counter-clockwise).
  device->Clear(0, nullptr, 1, 0xFF000000, 1, 0);
  GlClear(0xFF000000);
  for (uint32_t mode = 1; mode <= 3; mode++) {
    Rs(d3d::kRsCullMode, mode);
    if (mode == 1) {
      glDisable(GL_CULL_FACE);
    } else {
      // Both images have the same orientation: the winding Direct3D culls
      // is GL's back face.
      glEnable(GL_CULL_FACE);
      glCullFace(GL_BACK);
      glFrontFace(mode == 2 ? GL_CCW : GL_CW);
    }
    float y = float(mode - 1) * 21 + 1.3f;
    std::vector<V> cw = {{2.3f, y, 0, 0, 0, 0, 0xFFFF4000, 0, 0, 0},
                         {22, y, 0, 0, 0, 0, 0xFFFF4000, 0, 0, 0},
                         {2.3f, y + 18, 0, 0, 0, 0, 0xFFFF4000, 0, 0, 0}};
    std::vector<V> ccw = {{34.3f, y, 0, 0, 0, 0, 0xFF00C0FF, 0, 0, 0},
                          {34.3f, y + 18, 0, 0, 0, 0, 0xFF00C0FF, 0, 0, 0},
                          {54, y, 0, 0, 0, 0, 0xFF00C0FF, 0, 0, 0}};
    DeviceDraw(*device, fvf, cw);
    DeviceDraw(*device, fvf, ccw);
    GlDraw(fvf, cw);
    GlDraw(fvf, ccw);
  }
  glDisable(GL_CULL_FACE);
  Compare(Ours(), gl->Read(), "culling");
}

// ---- Lighting ----

// An n x m grid of quads as triangles, vertex (i, j) from `at`.
std::vector<V> Grid(int n, int m, const std::function<V(int, int)>& at) {
  std::vector<V> out;
  for (int j = 0; j < m; j++)
    for (int i = 0; i < n; i++) {
      V a = at(i, j), b = at(i + 1, j), c = at(i + 1, j + 1), d = at(i, j + 1);
      for (const V& v : {a, b, c, a, c, d}) out.push_back(v);
    }
  return out;
}

// A hemisphere facing the viewer, tessellated, under a perspective.
std::vector<V> Hemisphere(float cx, float cy, float cz, float radius) {
  return Grid(10, 20, [&](int i, int j) {
    float th = float(i) / 10 * 1.5707964f, ph = float(j) / 20 * 6.2831855f;
    float nx = std::sin(th) * std::cos(ph), ny = std::sin(th) * std::sin(ph), nz = -std::cos(th);
    return V{cx + radius * nx, cy + radius * ny, cz + radius * nz, nx, ny, nz, 0xFFFFFFFF, 0, 0, 0};
  });
}

TEST_F(FixedFunction, DirectionalAndPointLightsWithMaterialsMatchMesa) {
  const Mat proj = Perspective(1, 20);
  DeviceMatrices(kIdentity, proj);
  GlMatrices(kIdentity, proj);
  Tss(0, 1, 2), Tss(0, 2, 0), Tss(0, 4, 2), Tss(0, 5, 0);
  Rs(d3d::kRsSpecularEnable, 1);
  Rs(d3d::kRsAmbient, 0xFF202830);
  Material m{};
  const float md[4] = {0.7f, 0.6f, 0.9f, 1}, ma[4] = {0.5f, 0.5f, 0.3f, 1}, ms[4] = {0.8f, 0.8f, 0.6f, 1},
              me[4] = {0.05f, 0.0f, 0.1f, 1};
  std::memcpy(m.diffuse, md, 16), std::memcpy(m.ambient, ma, 16), std::memcpy(m.specular, ms, 16);
  std::memcpy(m.emissive, me, 16);
  m.power = 12;
  device->SetMaterial(m);
  Light dir{};
  dir.type = 3;
  const float dd[4] = {0.9f, 0.8f, 0.6f, 1}, da[4] = {0.1f, 0.1f, 0.15f, 1}, dsp[4] = {0.6f, 0.6f, 0.6f, 1};
  std::memcpy(dir.diffuse, dd, 16), std::memcpy(dir.ambient, da, 16), std::memcpy(dir.specular, dsp, 16);
  dir.direction[0] = -0.4f, dir.direction[1] = -0.3f, dir.direction[2] = 1;
  Light point{};
  point.type = 1;
  const float pd[4] = {0.8f, 0.2f, 0.1f, 1}, pa[4] = {0.05f, 0, 0, 1}, ps[4] = {0.5f, 0.3f, 0.2f, 1};
  std::memcpy(point.diffuse, pd, 16), std::memcpy(point.ambient, pa, 16), std::memcpy(point.specular, ps, 16);
  point.position[0] = 2, point.position[1] = 1.5f, point.position[2] = 3;
  point.range = 100;
  point.attenuation0 = 0.5f, point.attenuation1 = 0.1f, point.attenuation2 = 0.02f;
  device->SetLight(2, dir);
  device->SetLight(5, point);
  device->LightEnable(2, true);
  device->LightEnable(5, true);

  glEnable(GL_LIGHTING);
  glLightModeli(GL_LIGHT_MODEL_LOCAL_VIEWER, 1);
  glLightModeli(GL_LIGHT_MODEL_COLOR_CONTROL, GL_SEPARATE_SPECULAR_COLOR);
  float amb[4] = {0x20 / 255.0f, 0x28 / 255.0f, 0x30 / 255.0f, 1};
  glLightModelfv(GL_LIGHT_MODEL_AMBIENT, amb);
  glMaterialfv(GL_FRONT_AND_BACK, GL_DIFFUSE, md);
  glMaterialfv(GL_FRONT_AND_BACK, GL_AMBIENT, ma);
  glMaterialfv(GL_FRONT_AND_BACK, GL_SPECULAR, ms);
  glMaterialfv(GL_FRONT_AND_BACK, GL_EMISSION, me);
  glMaterialf(GL_FRONT_AND_BACK, GL_SHININESS, 12);
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  const float gdir[4] = {0.4f, 0.3f, -1, 0}, gpos[4] = {2, 1.5f, 3, 1};
  glLightfv(GL_LIGHT0, GL_POSITION, gdir);
  glLightfv(GL_LIGHT0, GL_DIFFUSE, dd), glLightfv(GL_LIGHT0, GL_AMBIENT, da), glLightfv(GL_LIGHT0, GL_SPECULAR, dsp);
  glLightfv(GL_LIGHT1, GL_POSITION, gpos);
  glLightfv(GL_LIGHT1, GL_DIFFUSE, pd), glLightfv(GL_LIGHT1, GL_AMBIENT, pa), glLightfv(GL_LIGHT1, GL_SPECULAR, ps);
  glLightf(GL_LIGHT1, GL_CONSTANT_ATTENUATION, 0.5f);
  glLightf(GL_LIGHT1, GL_LINEAR_ATTENUATION, 0.1f);
  glLightf(GL_LIGHT1, GL_QUADRATIC_ATTENUATION, 0.02f);
  glEnable(GL_LIGHT0);
  glEnable(GL_LIGHT1);

  device->Clear(0, nullptr, 1, 0xFF000000, 1, 0);
  GlClear(0xFF000000);
  std::vector<V> sphere = Hemisphere(0, 0, 6, 3.2f);
  DeviceDraw(*device, kXyz | kNormal, sphere);
  GlDraw(kXyz | kNormal, sphere);
  // Colour material: the vertex diffuse colour as the diffuse source (GL:
  // GL_COLOR_MATERIAL on GL_DIFFUSE), specular off, a small sphere.
  Rs(d3d::kRsSpecularEnable, 0);
  glLightModeli(GL_LIGHT_MODEL_COLOR_CONTROL, GL_SINGLE_COLOR);
  const float black[4] = {0, 0, 0, 1};
  glMaterialfv(GL_FRONT_AND_BACK, GL_SPECULAR, black);
  glColorMaterial(GL_FRONT_AND_BACK, GL_DIFFUSE);
  glEnable(GL_COLOR_MATERIAL);
  std::vector<V> small = Hemisphere(-2.4f, -2.4f, 5, 1.0f);
  for (size_t i = 0; i < small.size(); i++) small[i].diffuse = i % 12 < 6 ? 0xFF40FF80 : 0xFFFF8040;
  DeviceDraw(*device, kXyz | kNormal | kDiffuse, small);
  GlDraw(kXyz | kNormal | kDiffuse, small);
  glDisable(GL_COLOR_MATERIAL);
  glDisable(GL_LIGHTING);
  // Gouraud interpolation of the same vertex colours: edge pixels of the
  // silhouettes may be covered by one rasteriser only.
  Compare(Ours(), gl->Read(), "directional and point lights", 3, 24);
}

// The device's spot cone ((rho - cos(phi/2)) / (cos(theta/2) - cos(phi/2)))
// raised to the falloff) is Direct3D's, not GL's; a light beyond its range
// adds nothing, not even ambient. Points, one pixel each, show the vertex
// colours against the formula in Python.
TEST_F(FixedFunction, SpotLightAndRangeFollowTheirFormula) {
  DeviceMatrices(kIdentity, PixelSpace());
  Tss(0, 1, 2), Tss(0, 2, 0), Tss(0, 4, 2), Tss(0, 5, 0);
  Rs(d3d::kRsAmbient, 0xFF101010);
  Material m{};
  const float md[4] = {0.9f, 0.8f, 0.7f, 1}, ma[4] = {1, 1, 1, 1};
  std::memcpy(m.diffuse, md, 16), std::memcpy(m.ambient, ma, 16);
  device->SetMaterial(m);
  Light spot{};
  spot.type = 2;
  spot.diffuse[0] = spot.diffuse[1] = spot.diffuse[2] = 1;
  spot.ambient[2] = 0.2f;
  spot.position[0] = 30, spot.position[1] = 34, spot.position[2] = -20;
  spot.direction[0] = 0.1f, spot.direction[1] = -0.1f, spot.direction[2] = 1;
  spot.range = 1000;
  spot.attenuation0 = 1;
  spot.theta = 0.6f, spot.phi = 1.4f, spot.falloff = 2;
  Light near{};
  near.type = 1;
  near.ambient[0] = 0.5f;
  near.diffuse[0] = 0.5f;
  near.position[0] = 8, near.position[1] = 8, near.position[2] = -2;
  near.range = 12;
  near.attenuation0 = 1;
  device->SetLight(0, spot);
  device->SetLight(1, near);
  device->LightEnable(0, true);
  device->LightEnable(1, true);
  device->Clear(0, nullptr, 1, 0xFF000000, 1, 0);
  std::vector<V> points;
  for (int j = 0; j < 16; j++)
    for (int i = 0; i < 16; i++) points.push_back(V{2.0f + 4 * i, 2.0f + 4 * j, 0, 0, 0, -1, 0, 0, 0, 0});
  DeviceDraw(*device, kXyz | kNormal, points, 1);
  std::vector<uint32_t> ours = Read(0, 0, kSize, kSize);
  std::ostringstream scene;
  scene << "{\"ambient\": [0.0627451, 0.0627451, 0.0627451], \"mat_diffuse\": [0.9, 0.8, 0.7], "
           "\"mat_ambient\": [1, 1, 1], \"emissive\": [0, 0, 0], \"lights\": ["
           "{\"type\": 2, \"diffuse\": [1, 1, 1], \"ambient\": [0, 0, 0.2], \"position\": [30, 34, -20], "
           "\"direction\": [0.1, -0.1, 1], \"range\": 1000, \"att\": [1, 0, 0], \"theta\": 0.6, \"phi\": 1.4, "
           "\"falloff\": 2}, "
           "{\"type\": 1, \"diffuse\": [0.5, 0, 0], \"ambient\": [0.5, 0, 0], \"position\": [8, 8, -2], "
           "\"range\": 12, \"att\": [1, 0, 0]}], \"points\": [";
  for (size_t i = 0; i < points.size(); i++)
    scene << (i ? ", " : "") << "[" << points[i].x << ", " << points[i].y << ", 0, 0, 0, -1]";
  scene << "]}";
  std::istringstream want(FfFormula("lit", scene.str()));
  int checked = 0;
  for (const V& p : points) {
    uint32_t w = 0;
    want >> w;
    uint32_t o = ours[size_t(p.y) * kSize + size_t(p.x)] & 0xFFFFFF;
    for (int s = 0; s < 24; s += 8)
      EXPECT_LE(std::abs(int((o >> s) & 255) - int((w >> s) & 255)), 1)
          << "point " << p.x << "," << p.y << " device " << std::hex << o << " want " << w;
    checked++;
  }
  EXPECT_EQ(checked, 256);
}

// ---- Fog ----

// A floor plane receding from the viewer, tessellated in 4-pixel steps, so
// per-vertex fog factors interpolate as closely as per-fragment ones.
std::vector<V> Floor() {
  return Grid(16, 16, [](int i, int j) {
    float x = -4 + 8.0f * float(i) / 16, z = 1.2f + 14.0f * float(j) / 16;
    return V{x, -1.0f + 0.05f * x, z, 0, 1, 0, 0xFFE0A040, 0, 0, 0};
  });
}

TEST_F(FixedFunction, EveryFogModeMatchesMesa) {
  const Mat proj = Perspective(1, 20);
  DeviceMatrices(kIdentity, proj);
  GlMatrices(kIdentity, proj);
  Rs(d3d::kRsLighting, 0);
  Tss(0, 1, 2), Tss(0, 2, 0), Tss(0, 4, 2), Tss(0, 5, 0);
  Rs(d3d::kRsFogEnable, 1);
  Rs(d3d::kRsFogColor, 0xFF3060A0);
  Rs(d3d::kRsFogStart, FloatBits(2));
  Rs(d3d::kRsFogEnd, FloatBits(12));
  Rs(d3d::kRsFogDensity, FloatBits(0.15f));
  glEnable(GL_FOG);
  const float fog_color[4] = {0x30 / 255.0f, 0x60 / 255.0f, 0xA0 / 255.0f, 1};
  glFogfv(GL_FOG_COLOR, fog_color);
  glFogf(GL_FOG_START, 2);
  glFogf(GL_FOG_END, 12);
  glFogf(GL_FOG_DENSITY, 0.15f);
  glHint(GL_FOG_HINT, GL_NICEST);
  const std::vector<V> floor = Floor();
  struct Case {
    const char* name;
    uint32_t vertex_mode, table_mode;
    bool range;
    GLenum gl_mode, distance;
  };
  // Direct3D's modes: 1 exp, 2 exp2, 3 linear. Vertex fog by depth or by
  // range (GL: NV_fog_distance's radial distance); table fog per pixel.
  const Case cases[] = {
      {"vertex linear", 3, 0, false, GL_LINEAR, GL_EYE_PLANE_ABSOLUTE_NV},
      {"vertex exp", 1, 0, false, GL_EXP, GL_EYE_PLANE_ABSOLUTE_NV},
      {"vertex exp2", 2, 0, false, GL_EXP2, GL_EYE_PLANE_ABSOLUTE_NV},
      {"range linear", 3, 0, true, GL_LINEAR, GL_EYE_RADIAL_NV},
      {"range exp2", 2, 0, true, GL_EXP2, GL_EYE_RADIAL_NV},
      {"table linear", 0, 3, false, GL_LINEAR, GL_EYE_PLANE_ABSOLUTE_NV},
      {"table exp", 0, 1, false, GL_EXP, GL_EYE_PLANE_ABSOLUTE_NV},
      {"table exp2", 0, 2, false, GL_EXP2, GL_EYE_PLANE_ABSOLUTE_NV},
  };
  for (const Case& c : cases) {
    Rs(d3d::kRsFogVertexMode, c.vertex_mode);
    Rs(d3d::kRsFogTableMode, c.table_mode);
    Rs(d3d::kRsRangeFogEnable, c.range);
    glFogi(GL_FOG_MODE, GLint(c.gl_mode));
    glFogi(GL_FOG_DISTANCE_MODE_NV, GLint(c.distance));
    device->Clear(0, nullptr, 1, 0xFF000000, 1, 0);
    GlClear(0xFF000000);
    DeviceDraw(*device, kXyz | kDiffuse, floor);
    GlDraw(kXyz | kDiffuse, floor);
    // Direct3D clamps each vertex's factor before interpolation, GL each
    // fragment's: cells crossing the fog start or end may differ slightly.
    Compare(Ours(), gl->Read(), c.name, 3, 8);
  }
  glDisable(GL_FOG);
}

// ---- Texture coordinates ----

// A texture matrix on two-component coordinates: Direct3D appends a 1 after
// the coordinate, so the translation sits in the matrix's third row; GL's
// (s, t, 0, 1) meets it in the fourth.
TEST_F(FixedFunction, TextureMatrixOnTwoComponentCoordinatesMatchesMesa) {
  uint32_t texels[16];
  for (int i = 0; i < 16; i++) texels[i] = 0xFF000000u | uint32_t(i * 16) << 16 | uint32_t(255 - i * 16) << 8 | (i & 1 ? 255 : 40);
  uint32_t tex = device->CreateTexture(4, 4, 1, kFormatA8R8G8B8, false);
  device->UpdateTexture(tex, 0, Rect{0, 0, 4, 4}, texels, 16);
  device->SetTexture(0, tex);
  GLuint gl_tex;
  glGenTextures(1, &gl_tex);
  glBindTexture(GL_TEXTURE_2D, gl_tex);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 4, 4, 0, GL_BGRA, GL_UNSIGNED_BYTE, texels);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glEnable(GL_TEXTURE_2D);
  glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
  Rs(d3d::kRsLighting, 0);
  Tss(0, 1, 2), Tss(0, 2, 2);
  DeviceMatrices(kIdentity, PixelSpace());
  GlMatrices(kIdentity, PixelSpace());
  // Rotation by 90 degrees, scale (2.5, 1.5), translation (0.3, 0.55): texel
  // edges fall between pixel centres.
  const Mat d3d_tex = {0, 1.5f, 0, 0, -2.5f, 0, 0, 0, 0.3f, 0.55f, 0, 1, 0, 0, 0, 1};
  Mat gl_tex_m = d3d_tex;
  for (int i = 0; i < 4; i++) std::swap(gl_tex_m[8 + i], gl_tex_m[12 + i]);
  device->SetTransform(16, d3d_tex.data());
  Tss(0, 24, 2);
  glMatrixMode(GL_TEXTURE);
  glLoadMatrixf(gl_tex_m.data());
  glMatrixMode(GL_MODELVIEW);
  device->Clear(0, nullptr, 1, 0xFF000000, 1, 0);
  GlClear(0xFF000000);
  std::vector<V> q;
  AddQuad(q, 2, 2, 62, 62, 0, 0xFFFFFFFF);
  DeviceDraw(*device, kXyz | kTex1, q);
  GlDraw(kXyz | kTex1, q);
  glMatrixMode(GL_TEXTURE);
  glLoadIdentity();
  glMatrixMode(GL_MODELVIEW);
  glDisable(GL_TEXTURE_2D);
  Compare(Ours(), gl->Read(), "texture matrix");
  glDeleteTextures(1, &gl_tex);
}

// Texture coordinates generated from the view-space normal, position and
// reflection vector (GL: NORMAL_MAP, EYE_LINEAR with identity planes,
// REFLECTION_MAP), scaled into the texture by a matrix on their three
// components.
TEST_F(FixedFunction, GeneratedTextureCoordinatesMatchMesa) {
  uint32_t texels[64];
  for (int i = 0; i < 64; i++)
    texels[i] = 0xFF000000u | uint32_t(i % 8 * 32) << 16 | uint32_t(i / 8 * 32) << 8 | uint32_t((i * 37) & 255);
  uint32_t tex = device->CreateTexture(8, 8, 1, kFormatA8R8G8B8, false);
  device->UpdateTexture(tex, 0, Rect{0, 0, 8, 8}, texels, 32);
  device->SetTexture(0, tex);
  Tss(0, 16, 2), Tss(0, 17, 2);  // linear filtering
  Tss(0, 1, 2), Tss(0, 2, 2);
  GLuint gl_tex;
  glGenTextures(1, &gl_tex);
  glBindTexture(GL_TEXTURE_2D, gl_tex);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 8, 8, 0, GL_BGRA, GL_UNSIGNED_BYTE, texels);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glEnable(GL_TEXTURE_2D);
  glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
  Rs(d3d::kRsLighting, 0);
  const Mat proj = Perspective(1, 20);
  DeviceMatrices(kIdentity, proj);
  const Mat scale = {0.5f, 0, 0, 0, 0, -0.5f, 0, 0, 0, 0, 0, 0, 0.5f, 0.5f, 0, 1};
  device->SetTransform(16, scale.data());
  Tss(0, 24, 2);
  glMatrixMode(GL_TEXTURE);
  glLoadMatrixf(scale.data());
  GlMatrices(kIdentity, proj);
  const float sx[4] = {1, 0, 0, 0}, ty[4] = {0, 1, 0, 0}, rz[4] = {0, 0, 1, 0};
  glTexGenfv(GL_S, GL_EYE_PLANE, sx);
  glTexGenfv(GL_T, GL_EYE_PLANE, ty);
  glTexGenfv(GL_R, GL_EYE_PLANE, rz);
  const std::vector<V> sphere = Hemisphere(0, 0, 6, 3.2f);
  struct Case {
    const char* name;
    uint32_t index;
    GLint mode;
  } cases[] = {{"camera-space normal", 0x10000, GL_NORMAL_MAP},
               {"camera-space position", 0x20000, GL_EYE_LINEAR},
               {"reflection vector", 0x30000, GL_REFLECTION_MAP}};
  for (const Case& c : cases) {
    Tss(0, 11, c.index);
    for (GLenum coord : {GL_S, GL_T, GL_R}) glTexGeni(coord, GL_TEXTURE_GEN_MODE, c.mode);
    for (GLenum cap : {GL_TEXTURE_GEN_S, GL_TEXTURE_GEN_T, GL_TEXTURE_GEN_R}) glEnable(cap);
    device->Clear(0, nullptr, 1, 0xFF000000, 1, 0);
    GlClear(0xFF000000);
    DeviceDraw(*device, kXyz | kNormal, sphere);
    GlDraw(kXyz | kNormal, sphere);
    Compare(Ours(), gl->Read(), c.name, 3, 24);  // silhouette pixels may differ
  }
  for (GLenum cap : {GL_TEXTURE_GEN_S, GL_TEXTURE_GEN_T, GL_TEXTURE_GEN_R}) glDisable(cap);
  glMatrixMode(GL_TEXTURE);
  glLoadIdentity();
  glMatrixMode(GL_MODELVIEW);
  glDisable(GL_TEXTURE_2D);
  glDeleteTextures(1, &gl_tex);
}

// ---- Vertex formats ----

// Every part of the vertex formats the device decodes, each drawn in its own
// cell of pixel space and read back: four-float positions, blend weights
// with vertex blending, normals, point sizes, diffuse and specular colours,
// texture sets of 1-4 floats and a stage reading a later set. The vertices
// are packed here field by field in the order Direct3D defines (mingw's
// d3d9types.h numbers, checked at build time for these codes); fields a cell
// must not read hold values that would show.
TEST_F(FixedFunction, EveryVertexFormatPartIsReadWhereItLies) {
  const uint32_t texels[4] = {0xFFFF0000, 0xFF00FF00, 0xFF0000FF, 0xFFFFFF00};  // 2x2: red green / blue yellow
  uint32_t tex = device->CreateTexture(2, 2, 1, kFormatA8R8G8B8, false);
  device->UpdateTexture(tex, 0, Rect{0, 0, 2, 2}, texels, 8);
  DeviceMatrices(kIdentity, PixelSpace());
  Rs(d3d::kRsLighting, 0);
  device->Clear(0, nullptr, 1, 0xFF000000, 1, 0);
  auto f = [](float v) {
    uint32_t u;
    std::memcpy(&u, &v, 4);
    return u;
  };
  // A quad over pixels [x0, x0 + 12) x [y0, y0 + 12); `extra(corner)` gives
  // the words after the position.
  auto quad = [&](uint32_t fvf, float x0, float y0, int position_words,
                  const std::function<std::vector<uint32_t>(int)>& extra, bool mapped = false) {
    std::vector<uint32_t> words;
    const float cx[4] = {x0 - 0.5f, x0 + 11.5f, x0 + 11.5f, x0 - 0.5f}, cy[4] = {y0 - 0.5f, y0 - 0.5f, y0 + 11.5f, y0 + 11.5f};
    for (int k = 0; k < 4; k++) {
      float w = position_words == 4 ? 2.0f : 1.0f;  // a four-float position is divided by its w
      words.push_back(f(cx[k] * w)), words.push_back(f(cy[k] * w)), words.push_back(f(0));
      if (position_words == 4) words.push_back(f(w));
      for (uint32_t e : extra(k)) words.push_back(e);
    }
    uint32_t stride = uint32_t(words.size() / 4 * 4);
    if (mapped) {
      MappedDraw m = device->MapDraw(4, stride, 6);
      std::memcpy(m.vertices, words.data(), words.size() * 4);
      const uint16_t idx[6] = {0, 1, 2, 0, 2, 3};
      std::memcpy(m.indices, idx, sizeof idx);
      device->DrawMapped(4, fvf);
    } else {
      device->Draw(6, fvf, words.data(), 4, stride, nullptr, 0);
    }
  };
  auto none = [](int) { return std::vector<uint32_t>{}; };
  // Colour from the diffuse argument.
  Tss(0, 1, 2), Tss(0, 2, 0), Tss(0, 4, 2), Tss(0, 5, 0);
  quad(0x4002, 2, 2, 4, none);  // XYZW: white where the divided position lies
  // XYZB5 | NORMAL | PSIZE | DIFFUSE | SPECULAR without blending: weights,
  // normal and size are skipped; diffuse plus specular (specular on).
  Rs(d3d::kRsSpecularEnable, 1);
  quad(0xFE, 18, 2, 3, [&](int) {
    return std::vector<uint32_t>{f(9), f(9), f(9), f(9), f(9), f(7), f(7), f(7), f(3), 0xFF402010, 0xFF102030};
  });
  // The same through MapDraw and DrawMapped, with indices.
  quad(0xFE, 34, 2, 3, [&](int) {
    return std::vector<uint32_t>{f(9), f(9), f(9), f(9), f(9), f(7), f(7), f(7), f(3), 0xFF402010, 0xFF102030};
  }, true);
  Rs(d3d::kRsSpecularEnable, 0);
  // XYZB1 with vertex blending: weight 0.25 on world 0 (16 pixels right),
  // 0.75 on world 1 (identity): 4 pixels right.
  Mat right = kIdentity;
  right[12] = 16;
  device->SetTransform(1, right.data());
  device->SetTransform(4, kIdentity.data());
  Rs(151, 1);
  quad(0x46, 2, 18, 3, [&](int) { return std::vector<uint32_t>{f(0.25f), 0xFF00C0C0}; });
  Rs(151, 0);
  device->SetTransform(1, kIdentity.data());
  // Texture sets of 3, 4, 2 and 1 floats; stage 0 reads set 2 (texel 1, 0:
  // green), the others point at other texels.
  device->SetTexture(0, tex);
  Tss(0, 1, 2), Tss(0, 2, 2), Tss(0, 4, 2), Tss(0, 5, 2), Tss(0, 11, 2);
  quad(0xC90402, 34, 18, 3, [&](int) {
    return std::vector<uint32_t>{f(0.25f), f(0.75f), f(0), f(0.25f), f(0.75f), f(0), f(1), f(0.75f), f(0.25f), f(0.75f)};
  });
  // Set 3 (one float, u only; v reads 0): u 0.75 is texel (1, 0) as well...
  Tss(0, 11, 3);
  quad(0xC90402, 50, 18, 3, [&](int) {
    return std::vector<uint32_t>{f(0.25f), f(0.75f), f(0), f(0.25f), f(0.75f), f(0), f(1), f(0.25f), f(0.25f), f(0.75f)};
  });
  // ...and u 0.25 texel (0, 0): red.
  quad(0xC90402, 2, 34, 3, [&](int) {
    return std::vector<uint32_t>{f(0.75f), f(0.75f), f(0), f(0.75f), f(0.75f), f(0), f(1), f(0.75f), f(0.75f), f(0.25f)};
  });
  Tss(0, 11, 0);
  device->SetTexture(0, 0);
  // Point sizes: XYZ | PSIZE | DIFFUSE points of size 5 and, without PSIZE,
  // the POINTSIZE state's 3.
  Tss(0, 1, 2), Tss(0, 2, 0), Tss(0, 4, 2), Tss(0, 5, 0);
  const uint32_t sized[5] = {f(24), f(40), f(0), f(5), 0xFFFF00FF};
  device->Draw(1, 0x62, sized, 1, 20, nullptr, 0);
  Rs(154, f(3));
  const uint32_t plain[4] = {f(40), f(40), f(0), 0xFF00FFFF};
  device->Draw(1, 0x42, plain, 1, 16, nullptr, 0);
  Rs(154, f(1));

  std::vector<uint32_t> px = Read(0, 0, kSize, kSize);
  auto at = [&](int x, int y) { return px[size_t(y) * kSize + size_t(x)] & 0xFFFFFF; };
  struct Check {
    const char* what;
    int x, y;
    uint32_t want;
  } checks[] = {
      {"XYZW inside", 2, 2, 0xFFFFFF}, {"XYZW edge", 13, 13, 0xFFFFFF}, {"XYZW outside", 14, 8, 0},
      {"diffuse + specular", 24, 8, 0x504040}, {"mapped", 40, 8, 0x504040},
      {"blended, moved 4 right", 6, 24, 0x00C0C0}, {"blended, left of it", 5, 24, 0}, {"blended, right end", 17, 24, 0x00C0C0},
      {"set 2 of four", 40, 24, 0x00FF00}, {"one-float set, u 0.75", 56, 24, 0x00FF00}, {"one-float set, u 0.25", 8, 40, 0xFF0000},
      {"point size 5", 22, 38, 0xFF00FF}, {"point size 5 corner", 26, 42, 0xFF00FF}, {"point size 5 outside", 27, 40, 0},
      {"point size state 3", 41, 41, 0x00FFFF}, {"point size state 3 outside", 42, 40, 0},
  };
  for (const Check& c : checks) EXPECT_EQ(at(c.x, c.y), c.want) << c.what << std::hex << " got " << at(c.x, c.y);
}

}  // namespace
}  // namespace talvo::gfx::tests
