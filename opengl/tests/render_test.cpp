// The same GL scenes drawn by this context on the real device (lavapipe under
// Xvfb, with Vulkan validation) and by Mesa's own OpenGL (llvmpipe); the
// pixels must agree within a stated tolerance. Where this context departs
// from OpenGL on purpose it says so: range-based fog is compared with Mesa's
// own radial fog distance (NV_fog_distance), the approximated spot cone with
// the device's formula evaluated by Python.
#define GL_GLEXT_PROTOTYPES
#include <GL/gl.h>
#include <GL/glext.h>

#include <cmath>
#include <cstdio>
#include <memory>
#include <sstream>

#include "gfx/tests/gpu_harness.h"
#include "opengl/context.h"
#include "opengl/tests/mesa_gl.h"
#include "opengl/tests/pixel_compare.h"

namespace talvo::gl::tests {
namespace {

constexpr int kSize = 64;

// The GL calls the scenes use, once for this context...
struct Ours {
  Context& c;
  void Enable(uint32_t cap) { c.SetEnabled(cap, true); }
  void Disable(uint32_t cap) { c.SetEnabled(cap, false); }
  void BlendFunc(uint32_t s, uint32_t d) { c.BlendFunc(s, d); }
  void AlphaFunc(uint32_t f, float r) { c.AlphaFunc(f, r); }
  void DepthFunc(uint32_t f) { c.DepthFunc(f); }
  void CullFace(uint32_t m) { c.CullFace(m); }
  void FrontFace(uint32_t m) { c.FrontFace(m); }
  void ShadeModel(uint32_t m) { c.ShadeModel(m); }
  void StencilFunc(uint32_t f, int r, uint32_t m) { c.StencilFunc(f, r, m); }
  void StencilOp(uint32_t a, uint32_t b, uint32_t d) { c.StencilOp(a, b, d); }
  void Scissor(int x, int y, int w, int h) { c.Scissor(x, y, w, h); }
  void ClearColor(float r, float g, float b, float a) { c.ClearColor(r, g, b, a); }
  void ClearDepth(double d) { c.ClearDepth(d); }
  void Clear(uint32_t m) { c.Clear(m); }
  void MatrixMode(uint32_t m) { c.MatrixMode(m); }
  void LoadIdentity() { c.LoadIdentity(); }
  void Ortho(double l, double r, double b, double t, double n, double f) { c.Ortho(l, r, b, t, n, f); }
  void Frustum(double l, double r, double b, double t, double n, double f) { c.Frustum(l, r, b, t, n, f); }
  void Translate(float x, float y, float z) { c.Translate(x, y, z); }
  void Rotate(float a, float x, float y, float z) { c.Rotate(a, x, y, z); }
  void Scale(float x, float y, float z) { c.Scale(x, y, z); }
  void Begin(uint32_t m) { c.Begin(m); }
  void End() { c.End(); }
  void Vertex(float x, float y, float z = 0) { c.Vertex(x, y, z); }
  void Color(float r, float g, float b, float a = 1) { c.Color(r, g, b, a); }
  void Normal(float x, float y, float z) { c.Normal(x, y, z); }
  void TexCoord(float s, float t) { c.TexCoord(0, s, t); }
  void Light(uint32_t l, uint32_t p, const float* v) { c.LightParam(l, p, v); }
  void Material(uint32_t p, const float* v) { c.MaterialParam(kFrontAndBack, p, v); }
  void LightModel(uint32_t p, const float* v) { c.LightModel(p, v); }
  void Fog(uint32_t p, const float* v) { c.FogParam(p, v); }
  void BindTexture(uint32_t name) { c.BindTexture(kTexture2D, name); }
  void TexImage(int w, int h, const uint8_t* rgba) {
    c.TexImage2D(kTexture2D, 0, kRgba, w, h, 0, kRgba, kUnsignedByte, rgba);
  }
  void TexParameter(uint32_t p, uint32_t v) {
    float f = float(v);
    c.TexParameter(kTexture2D, p, &f);
  }
  void TexEnv(uint32_t p, uint32_t v) {
    float f = float(v);
    c.TexEnv(kTextureEnv, p, &f);
  }
  void TexEnvColor(const float* v) { c.TexEnv(kTextureEnv, kTextureEnvColor, v); }
  void RangeFog() {}  // this context's fog is always by range
};

// ...and once for Mesa.
struct Mesa {
  void Enable(uint32_t cap) { glEnable(cap); }
  void Disable(uint32_t cap) { glDisable(cap); }
  void BlendFunc(uint32_t s, uint32_t d) { glBlendFunc(s, d); }
  void AlphaFunc(uint32_t f, float r) { glAlphaFunc(f, r); }
  void DepthFunc(uint32_t f) { glDepthFunc(f); }
  void CullFace(uint32_t m) { glCullFace(m); }
  void FrontFace(uint32_t m) { glFrontFace(m); }
  void ShadeModel(uint32_t m) { glShadeModel(m); }
  void StencilFunc(uint32_t f, int r, uint32_t m) { glStencilFunc(f, r, m); }
  void StencilOp(uint32_t a, uint32_t b, uint32_t d) { glStencilOp(a, b, d); }
  void Scissor(int x, int y, int w, int h) { glScissor(x, y, w, h); }
  void ClearColor(float r, float g, float b, float a) { glClearColor(r, g, b, a); }
  void ClearDepth(double d) { glClearDepth(d); }
  void Clear(uint32_t m) { glClear(m); }
  void MatrixMode(uint32_t m) { glMatrixMode(m); }
  void LoadIdentity() { glLoadIdentity(); }
  void Ortho(double l, double r, double b, double t, double n, double f) { glOrtho(l, r, b, t, n, f); }
  void Frustum(double l, double r, double b, double t, double n, double f) { glFrustum(l, r, b, t, n, f); }
  void Translate(float x, float y, float z) { glTranslatef(x, y, z); }
  void Rotate(float a, float x, float y, float z) { glRotatef(a, x, y, z); }
  void Scale(float x, float y, float z) { glScalef(x, y, z); }
  void Begin(uint32_t m) { glBegin(m); }
  void End() { glEnd(); }
  void Vertex(float x, float y, float z = 0) { glVertex3f(x, y, z); }
  void Color(float r, float g, float b, float a = 1) { glColor4f(r, g, b, a); }
  void Normal(float x, float y, float z) { glNormal3f(x, y, z); }
  void TexCoord(float s, float t) { glTexCoord2f(s, t); }
  void Light(uint32_t l, uint32_t p, const float* v) { glLightfv(l, p, v); }
  void Material(uint32_t p, const float* v) { glMaterialfv(GL_FRONT_AND_BACK, p, v); }
  void LightModel(uint32_t p, const float* v) { glLightModelfv(p, v); }
  void Fog(uint32_t p, const float* v) { glFogfv(p, v); }
  void BindTexture(uint32_t name) { glBindTexture(GL_TEXTURE_2D, name); }
  void TexImage(int w, int h, const uint8_t* rgba) {
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, w, h, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
  }
  void TexParameter(uint32_t p, uint32_t v) { glTexParameteri(GL_TEXTURE_2D, p, GLint(v)); }
  void TexEnv(uint32_t p, uint32_t v) { glTexEnvi(GL_TEXTURE_ENV, p, GLint(v)); }
  void TexEnvColor(const float* v) { glTexEnvfv(GL_TEXTURE_ENV, GL_TEXTURE_ENV_COLOR, v); }
  void RangeFog() { glFogi(GL_FOG_DISTANCE_MODE_NV, GL_EYE_RADIAL_NV); }
};

// Pixel-space projection: GL window coordinates equal object coordinates.
template <class G>
void PixelSpace(G& g) {
  g.MatrixMode(kProjection);
  g.LoadIdentity();
  g.Ortho(0, kSize, 0, kSize, -1, 1);
  g.MatrixMode(kModelview);
  g.LoadIdentity();
}

template <class G>
void Quad(G& g, float x0, float y0, float x1, float y1, float z = 0) {
  g.Begin(kQuads);
  g.TexCoord(0, 0);
  g.Vertex(x0, y0, z);
  g.TexCoord(1, 0);
  g.Vertex(x1, y0, z);
  g.TexCoord(1, 1);
  g.Vertex(x1, y1, z);
  g.TexCoord(0, 1);
  g.Vertex(x0, y1, z);
  g.End();
}

// Every primitive kind, and one-pixel points and lines on pixel centres.
template <class G>
void Primitives(G& g) {
  g.ClearColor(0.1f, 0.2f, 0.3f, 1);
  g.Clear(kColorBufferBit);
  PixelSpace(g);
  g.Begin(kPoints);
  for (int i = 0; i < 8; i++) {
    g.Color(1, float(i) / 8, 0);
    g.Vertex(1.5f + 2 * i, 62.5f);
  }
  g.End();
  g.Color(0, 1, 0);
  g.Begin(kLines);
  g.Vertex(0.5f, 60.5f);
  g.Vertex(20.5f, 60.5f);
  g.Vertex(22.5f, 40.5f);
  g.Vertex(22.5f, 62.5f);
  g.End();
  g.Color(1, 1, 0);
  g.Begin(kLineStrip);
  g.Vertex(25.5f, 50.5f);
  g.Vertex(35.5f, 50.5f);
  g.Vertex(35.5f, 60.5f);
  g.End();
  g.Color(0, 1, 1);
  g.Begin(kLineLoop);
  g.Vertex(40.5f, 45.5f);
  g.Vertex(60.5f, 45.5f);
  g.Vertex(60.5f, 60.5f);
  g.End();
  g.Begin(kTriangles);
  g.Color(1, 0, 0);
  g.Vertex(2, 2);
  g.Color(0, 1, 0);
  g.Vertex(20, 4);
  g.Color(0, 0, 1);
  g.Vertex(8, 20);
  g.End();
  // Flat shading stays out: the device colours a flat triangle from its
  // first vertex, OpenGL from its last.
  g.Begin(kTriangleStrip);
  for (int i = 0; i < 5; i++) {
    g.Color(float(i) / 4, 0.5f, 1 - float(i) / 4);
    g.Vertex(24 + 4 * i, (i & 1) ? 18 : 4);
  }
  g.End();
  g.Begin(kTriangleFan);
  g.Color(1, 1, 1);
  g.Vertex(52, 12);
  for (int i = 0; i < 5; i++) {
    float a = float(i) * 0.6f;
    g.Color(float(i) / 4, 0, 1);
    g.Vertex(52 + 10 * std::cos(a), 12 + 10 * std::sin(a));
  }
  g.End();
  g.Color(1, 0.5f, 0);
  g.Begin(kQuads);
  g.Vertex(2, 24);
  g.Vertex(14, 24);
  g.Vertex(14, 36);
  g.Vertex(2, 36);
  g.End();
  g.Begin(kQuadStrip);
  g.Color(0.5f, 0, 0.5f);
  g.Vertex(18, 24);
  g.Vertex(18, 36);
  g.Color(0, 0.5f, 0.5f);
  g.Vertex(26, 26);
  g.Vertex(26, 34);
  g.Vertex(34, 24);
  g.Vertex(34, 36);
  g.End();
  g.Begin(kPolygon);
  g.Color(0.8f, 0.8f, 0.2f);
  for (int i = 0; i < 6; i++) g.Vertex(48 + 8 * std::cos(float(i)), 30 + 6 * std::sin(float(i)));
  g.End();
}

template <class G>
void DepthAndStencil(G& g) {
  g.ClearColor(0, 0, 0, 1);
  g.ClearDepth(1);
  g.Clear(kColorBufferBit | kDepthBufferBit | kStencilBufferBit);
  PixelSpace(g);
  g.Enable(kDepthTest);
  g.Color(1, 0, 0);
  Quad(g, 4, 4, 40, 40, 0.5f);  // z 0.5 is nearer than -0.5 in this ortho
  g.Color(0, 1, 0);
  Quad(g, 20, 20, 60, 60, -0.5f);  // behind the red one
  g.DepthFunc(kGreater);
  g.Color(0, 0, 1);
  Quad(g, 30, 2, 62, 28, 0.0f);  // passes only where the depth buffer is nearer
  g.DepthFunc(kLess);
  g.Disable(kDepthTest);
  g.Enable(kStencilTest);
  g.StencilFunc(kAlways, 1, 0xFF);
  g.StencilOp(kKeep, kKeep, kReplace);
  g.Color(0.3f, 0.3f, 0.3f);
  Quad(g, 8, 44, 24, 60);
  g.StencilFunc(kEqual, 1, 0xFF);
  g.StencilOp(kKeep, kKeep, kIncr);
  g.Color(1, 1, 0);
  Quad(g, 16, 48, 40, 62);
  g.StencilFunc(kNotequal, 0, 0xFF);
  g.Color(1, 0, 1);
  Quad(g, 0, 56, 12, 64);
  g.Disable(kStencilTest);
}

template <class G>
void BlendAndAlphaTest(G& g) {
  g.ClearColor(0.2f, 0.4f, 0.6f, 1);
  g.Clear(kColorBufferBit);
  PixelSpace(g);
  g.Enable(kBlend);
  g.BlendFunc(kSrcAlpha, kOneMinusSrcAlpha);
  g.Color(1, 0, 0, 0.5f);
  Quad(g, 4, 4, 30, 30);
  g.BlendFunc(kOne, kOne);
  g.Color(0.25f, 0.25f, 0.25f, 1);
  Quad(g, 34, 4, 60, 30);
  g.BlendFunc(kDstColor, kZero);
  g.Color(0.5f, 1, 0.5f, 1);
  Quad(g, 20, 20, 44, 44);
  g.Disable(kBlend);
  g.Enable(kAlphaTest);
  g.AlphaFunc(kGreater, 0.5f);
  g.Begin(kQuads);
  g.Color(1, 1, 1, 0);
  g.Vertex(4, 40);
  g.Color(1, 1, 1, 1);
  g.Vertex(60, 40);
  g.Vertex(60, 60);
  g.Color(1, 1, 1, 0);
  g.Vertex(4, 60);
  g.End();
  g.Disable(kAlphaTest);
}

template <class G>
void Culling(G& g) {
  g.ClearColor(0, 0, 0, 1);
  g.Clear(kColorBufferBit);
  PixelSpace(g);
  auto tri = [&](float x, float y, bool ccw) {
    g.Begin(kTriangles);
    g.Vertex(x, y);
    if (ccw) {
      g.Vertex(x + 24, y);
      g.Vertex(x, y + 24);
    } else {
      g.Vertex(x, y + 24);
      g.Vertex(x + 24, y);
    }
    g.End();
  };
  g.Enable(kCullFace);
  g.Color(1, 0, 0);
  tri(4, 36, true);  // front by default: kept
  tri(36, 36, false);
  g.FrontFace(kCw);
  g.Color(0, 1, 0);
  tri(4, 4, true);
  tri(36, 4, false);  // front now: kept
  g.CullFace(kFront);
  g.Color(0, 0, 1);
  tri(8, 8, true);  // back now: kept
  tri(40, 8, false);
  g.Disable(kCullFace);
  g.FrontFace(kCcw);
  g.CullFace(kBack);
}

// A directional light and ambient light on a tessellated lit surface; no
// specular term (this context sends none), so GL's result is the reference.
template <class G>
void Lighting(G& g) {
  g.ClearColor(0, 0, 0, 1);
  g.ClearDepth(1);
  g.Clear(kColorBufferBit | kDepthBufferBit);
  g.MatrixMode(kProjection);
  g.LoadIdentity();
  g.Frustum(-1, 1, -1, 1, 2, 10);
  g.MatrixMode(kModelview);
  g.LoadIdentity();
  const float dir[4] = {0.3f, 0.5f, 1, 0}, diffuse[4] = {1, 0.9f, 0.7f, 1}, ambient[4] = {0.1f, 0.1f, 0.2f, 1};
  const float point[4] = {-2, 0, -3, 1}, red[4] = {1, 0, 0, 1}, model_ambient[4] = {0.2f, 0.2f, 0.2f, 1};
  g.Light(kLight0, kPosition, dir);
  g.Light(kLight0, kDiffuse, diffuse);
  g.Light(kLight0, kAmbient, ambient);
  g.Light(kLight0 + 1, kPosition, point);
  g.Light(kLight0 + 1, kDiffuse, red);
  const float att = 0.2f;
  g.Light(kLight0 + 1, kLinearAttenuation, &att);
  g.LightModel(kLightModelAmbient, model_ambient);
  g.Enable(kLighting);
  g.Enable(kLight0);
  g.Enable(kLight0 + 1);
  g.Enable(kDepthTest);
  g.Translate(0, 0, -5);
  g.Rotate(20, 1, 0, 0);
  const float mat[4] = {0.6f, 0.7f, 0.9f, 1};
  g.Material(kAmbientAndDiffuse, mat);
  // A hemisphere as latitude strips, with unit normals.
  for (int lat = 0; lat < 8; lat++) {
    g.Begin(kQuadStrip);
    for (int lon = 0; lon <= 16; lon++) {
      for (int k = 1; k >= 0; k--) {
        float th = float(lat + k) / 8 * 1.5707964f, ph = float(lon) / 16 * 6.2831855f;
        float x = std::sin(th) * std::cos(ph), y = std::sin(th) * std::sin(ph), z = std::cos(th);
        g.Normal(x, y, z);
        g.Vertex(1.5f * x, 1.5f * y, 1.5f * z);
      }
    }
    g.End();
  }
  g.Enable(kColorMaterial);
  g.Begin(kTriangles);
  g.Normal(0, 0, 1);
  g.Color(0, 1, 0);
  g.Vertex(-1.8f, -1.8f, 0);
  g.Color(1, 1, 0);
  g.Vertex(-0.8f, -1.8f, 0);
  g.Color(0, 1, 1);
  g.Vertex(-1.8f, -0.8f, 0);
  g.End();
  g.Disable(kColorMaterial);
  g.Disable(kLighting);
  g.Disable(kDepthTest);
}

// One texture (RGBA with alpha steps, NEAREST) under each environment mode,
// plus a texture matrix on two-component coordinates.
template <class G>
void TextureEnvironments(G& g) {
  g.ClearColor(0.5f, 0.5f, 0.5f, 1);
  g.Clear(kColorBufferBit);
  PixelSpace(g);
  uint8_t texels[4 * 4 * 4];
  for (int i = 0; i < 16; i++) {
    texels[4 * i + 0] = uint8_t(i * 16);
    texels[4 * i + 1] = uint8_t(255 - i * 16);
    texels[4 * i + 2] = uint8_t((i & 1) ? 255 : 40);
    texels[4 * i + 3] = uint8_t(i * 17);
  }
  g.BindTexture(1);
  g.TexImage(4, 4, texels);
  g.TexParameter(kTextureMinFilter, kNearest);
  g.TexParameter(kTextureMagFilter, kNearest);
  g.Enable(kTexture2D);
  const float env[4] = {0.2f, 0.9f, 0.4f, 1};
  g.TexEnvColor(env);
  const uint32_t modes[5] = {kReplace, kModulate, kAdd, kDecal, kBlend};
  for (int i = 0; i < 5; i++) {
    g.TexEnv(kTextureEnvMode, modes[i]);
    g.Color(0.9f, 0.5f, 0.25f, 0.8f);
    float x = float((i % 3) * 21), y = float((i / 3) * 21);
    Quad(g, x + 1, y + 1, x + 17, y + 17);
  }
  g.Disable(kTexture2D);
}

// A texture matrix on two-component coordinates, with or without a
// translation.
template <class G>
void TextureMatrix(G& g, bool translate) {
  g.ClearColor(0.5f, 0.5f, 0.5f, 1);
  g.Clear(kColorBufferBit);
  PixelSpace(g);
  uint8_t texels[4 * 4 * 4];
  for (int i = 0; i < 16; i++) {
    texels[4 * i + 0] = uint8_t(i * 16);
    texels[4 * i + 1] = uint8_t(255 - i * 16);
    texels[4 * i + 2] = uint8_t((i & 1) ? 255 : 40);
    texels[4 * i + 3] = 255;
  }
  g.BindTexture(1);
  g.TexImage(4, 4, texels);
  g.TexParameter(kTextureMinFilter, kNearest);
  g.TexParameter(kTextureMagFilter, kNearest);
  g.Enable(kTexture2D);
  g.TexEnv(kTextureEnvMode, kReplace);
  g.MatrixMode(kTexture);
  if (translate) g.Translate(0.25f, 0.5f, 0);
  g.Rotate(90, 0, 0, 1);
  // Texel edges land on pixel edges (6 and 10 pixels a texel), never on the
  // pixel centres where rounding would pick either texel.
  g.Scale(2.5f, 1.5f, 1);
  g.MatrixMode(kModelview);
  Quad(g, 2, 2, 62, 62);
  g.MatrixMode(kTexture);
  g.LoadIdentity();
  g.MatrixMode(kModelview);
  g.Disable(kTexture2D);
}

// A floor receding from the viewer, tessellated, under each fog mode. This
// context fogs by the distance from the eye (range fog), not by eye depth as
// OpenGL does: Mesa draws it with NV_fog_distance's radial distance.
template <class G>
void Fog(G& g, uint32_t mode) {
  g.ClearColor(0, 0, 0, 1);
  g.Clear(kColorBufferBit);
  g.MatrixMode(kProjection);
  g.LoadIdentity();
  g.Frustum(-0.6, 0.6, -0.6, 0.6, 1, 30);
  g.MatrixMode(kModelview);
  g.LoadIdentity();
  const float colour[4] = {0.2f, 0.4f, 0.7f, 1}, start = 2, end = 14, density = 0.12f, m = float(mode);
  g.Fog(kFogColor, colour);
  g.Fog(kFogStart, &start);
  g.Fog(kFogEnd, &end);
  g.Fog(kFogDensity, &density);
  g.Fog(kFogMode, &m);
  g.RangeFog();
  g.Enable(kFog);
  g.Color(0.9f, 0.6f, 0.2f);
  const int n = 16;
  for (int j = 0; j < n; j++) {
    g.Begin(kQuadStrip);
    for (int i = 0; i <= n; i++)
      for (int k = 0; k < 2; k++) g.Vertex(-5 + 10.0f * float(i) / n, -1.2f, -1.2f - 16.0f * float(j + k) / n);
    g.End();
  }
  g.Disable(kFog);
}

// Points lit by a spot light (cut-off 30 degrees) and a point light. This
// context sends a spot light as Direct3D's cone with the cut-off as its outer
// half angle, no inner cone and falloff 1, ignoring the exponent; OpenGL's
// cosine power differs, so the expected colours are that cone's formula.
template <class G>
void SpotLight(G& g) {
  g.ClearColor(0, 0, 0, 1);
  g.Clear(kColorBufferBit);
  PixelSpace(g);
  const float pos[4] = {30, 34, 40, 1}, dir[3] = {0.1f, -0.1f, -1}, cutoff = 30, exponent = 5;
  const float white[4] = {1, 1, 1, 1}, none[4] = {0, 0, 0, 1}, dim[4] = {0.05f, 0.05f, 0.2f, 1};
  g.Light(kLight0, kPosition, pos);
  g.Light(kLight0, kSpotDirection, dir);
  g.Light(kLight0, kSpotCutoff, &cutoff);
  g.Light(kLight0, kSpotExponent, &exponent);
  g.Light(kLight0, kDiffuse, white);
  g.Light(kLight0, kAmbient, dim);
  g.Light(kLight0, kSpecular, none);
  g.LightModel(kLightModelAmbient, dim);
  const float mat[4] = {0.9f, 0.8f, 0.7f, 1};
  g.Material(kAmbientAndDiffuse, mat);
  g.Enable(kLighting);
  g.Enable(kLight0);
  g.Begin(kPoints);
  g.Normal(0, 0, 1);
  for (int j = 0; j < 16; j++)
    for (int i = 0; i < 16; i++) g.Vertex(2.5f + 4 * i, 2.5f + 4 * j);
  g.End();
  g.Disable(kLighting);
}

template <class G>
void ScissoredClear(G& g) {
  g.ClearColor(0, 0, 1, 1);
  g.Clear(kColorBufferBit);
  g.Enable(kScissorTest);
  g.Scissor(10, 20, 30, 12);
  g.ClearColor(1, 1, 0, 1);
  g.Clear(kColorBufferBit);
  g.Scissor(-5, 50, 20, 40);
  PixelSpace(g);
  g.Color(1, 0, 0);
  Quad(g, 0, 0, 64, 64);
  g.Disable(kScissorTest);
}

class GlRender : public gfx::tests::GpuTest {
 protected:
  std::unique_ptr<MesaGl> mesa;
  std::unique_ptr<Context> ours;

  void SetUp() override {
    GpuTest::SetUp();
    if (HasFatalFailure()) return;
    Open(kSize, kSize);
    if (HasFatalFailure()) return;
    device->ResetSwapChain(kSize, kSize, false);
    ours = std::make_unique<Context>(device.get(), kSize, kSize);
    mesa = std::make_unique<MesaGl>(kSize, kSize);
    ASSERT_TRUE(mesa->ok()) << mesa->error();
  }
  void TearDown() override {
    ours.reset();
    mesa.reset();
    GpuTest::TearDown();
  }
  // Draws the scene both ways; returns (ours, Mesa's), alpha ignored.
  template <class Scene>
  std::pair<std::vector<uint32_t>, std::vector<uint32_t>> Both(Scene scene) {
    Ours o{*ours};
    scene(o);
    EXPECT_EQ(ours->GetError(), 0u);
    Mesa m;
    scene(m);
    EXPECT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    auto a = Read(0, 0, kSize, kSize), b = mesa->Read();
    for (auto& v : a) v &= 0xFFFFFF;
    for (auto& v : b) v &= 0xFFFFFF;
    return {a, b};
  }
};

void ExpectAlike(const std::vector<uint32_t>& ours, const std::vector<uint32_t>& want, int tolerance, int allowed) {
  ExpectPixelsAlike(ours, want, kSize, tolerance, allowed);
}

// Exact agreement apart from rounding (2/255): these scenes have no
// interpolation that the two pipelines could evaluate differently at edges
// beyond a handful of pixels.
// Lines may differ in their end pixels: the device rasterises lines by
// Vulkan's rules, which do not follow OpenGL's diamond-exit rule at the ends
// (one pixel per line end; this scene has 7 lines).
TEST_F(GlRender, PrimitivesPointsAndLinesMatchMesa) {
  auto [a, b] = Both([](auto& g) { Primitives(g); });
  ExpectAlike(a, b, 2, 14);
}

TEST_F(GlRender, DepthAndStencilMatchMesa) {
  auto [a, b] = Both([](auto& g) { DepthAndStencil(g); });
  ExpectAlike(a, b, 1, 0);
}

TEST_F(GlRender, BlendingAndAlphaTestMatchMesa) {
  auto [a, b] = Both([](auto& g) { BlendAndAlphaTest(g); });
  ExpectAlike(a, b, 2, 16);  // the alpha-tested edge runs through pixel centres
}

TEST_F(GlRender, CullingWithBothWindingsMatchesMesa) {
  auto [a, b] = Both([](auto& g) { Culling(g); });
  ExpectAlike(a, b, 0, 0);
}

TEST_F(GlRender, LightsAndMaterialsMatchMesa) {
  auto [a, b] = Both([](auto& g) { Lighting(g); });
  ExpectAlike(a, b, 4, 24);
}

TEST_F(GlRender, TextureEnvironmentsMatchMesa) {
  auto [a, b] = Both([](auto& g) { TextureEnvironments(g); });
  ExpectAlike(a, b, 2, 0);
}

TEST_F(GlRender, TextureMatrixOnTwoComponentCoordinatesMatchesMesa) {
  auto [a, b] = Both([](auto& g) { TextureMatrix(g, false); });
  ExpectAlike(a, b, 2, 0);
}

TEST_F(GlRender, TextureMatrixTranslationMatchesMesa) {
  auto [a, b] = Both([](auto& g) { TextureMatrix(g, true); });
  ExpectAlike(a, b, 2, 0);
}

TEST_F(GlRender, RangeFogInEveryModeMatchesMesasRadialFog) {
  for (uint32_t mode : {kLinear, kExp, kExp2}) {
    auto [a, b] = Both([mode](auto& g) { Fog(g, mode); });
    ExpectAlike(a, b, 3, 8);  // a few silhouette pixels may differ
  }
}

TEST_F(GlRender, SpotLightFollowsTheDirect3DCone) {
  Ours o{*ours};
  SpotLight(o);
  // A spot light is legal GL: the approximation is said on standard error,
  // not reported as a GL error a later frame would see.
  EXPECT_EQ(ours->GetError(), 0u);
  std::vector<uint32_t> got = Read(0, 0, kSize, kSize);
  // The light and the points in eye space (the modelview is the identity),
  // as the device receives them.
  std::ostringstream scene;
  const double cut = 30 * M_PI / 180;
  scene << "{\"ambient\": [0.05, 0.05, 0.2], \"mat_diffuse\": [0.9, 0.8, 0.7], \"mat_ambient\": [0.9, 0.8, 0.7], "
           "\"emissive\": [0, 0, 0], \"lights\": [{\"type\": 2, \"diffuse\": [1, 1, 1], "
           "\"ambient\": [0.05, 0.05, 0.2], \"position\": [30, 34, 40], \"direction\": [0.1, -0.1, -1], "
           "\"range\": 1e15, \"att\": [1, 0, 0], \"theta\": 0, \"phi\": "
        << 2 * cut << ", \"falloff\": 1}], \"points\": [";
  for (int k = 0; k < 256; k++)
    scene << (k ? ", " : "") << "[" << 2.5 + 4 * (k % 16) << ", " << 2.5 + 4 * (k / 16) << ", 0, 0, 0, 1]";
  scene << "]}";
  std::istringstream want(gfx::tests::FfFormula("lit", scene.str()));
  int lit = 0;
  for (int k = 0; k < 256; k++) {
    uint32_t w = 0;
    want >> w;
    int x = 2 + 4 * (k % 16), y = kSize - 1 - (2 + 4 * (k / 16));
    uint32_t o = got[size_t(y) * kSize + size_t(x)] & 0xFFFFFF;
    for (int s = 0; s < 24; s += 8)
      EXPECT_LE(std::abs(int((o >> s) & 255) - int((w >> s) & 255)), 1)
          << "point " << x << "," << y << " ours " << std::hex << o << " want " << w;
    lit += (w & 0xFF) > 0x40;
  }
  EXPECT_GT(lit, 20);  // the cone reaches a good part of the grid
  EXPECT_LT(lit, 200);  // and not all of it
}

TEST_F(GlRender, ScissorLimitsClearsAndDrawsAsInMesa) {
  auto [a, b] = Both([](auto& g) { ScissoredClear(g); });
  ExpectAlike(a, b, 0, 0);
}

}  // namespace
}  // namespace talvo::gl::tests
