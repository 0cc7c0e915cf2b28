// Mesa's own fixed-function OpenGL (llvmpipe through a surfaceless EGL
// context) draws the same clears, textured quads and alpha tests as the
// device; the two images must agree per pixel within 2/255 per channel.
#define EGL_EGLEXT_PROTOTYPES
#define GL_GLEXT_PROTOTYPES
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/gl.h>
#include <GL/glext.h>

#include <cstdlib>
#include <functional>
#include <random>

#include "gfx/tests/gl_reference.h"
#include "gfx/tests/gpu_harness.h"

namespace talvo::gfx::tests {
namespace {

// Draws three scenes twice, once through the device and once through Mesa's OpenGL, and compares
// the two read-back images. Each scene sets up and reads the device image first, then repeats the
// same steps in OpenGL and passes both to Compare. DeviceQuad and GlQuad take the same Quad and
// handle the difference in pixel centres, so a scene is described once in whole pixels. Render and
// texture state carries over between scenes on both sides, so their order matters.
constexpr int kSize = 32;
constexpr int kTolerance = 2;

// Splits a packed ARGB value into the separate R, G, B, A bytes OpenGL takes; the casts drop the
// higher bits. 0xFF80C040 becomes 0x80, 0xC0, 0x40, 0xFF.
void GlColor(uint32_t argb) {
  glColor4ub(GLubyte(argb >> 16), GLubyte(argb >> 8), GLubyte(argb), GLubyte(argb >> 24));
}

// A quad over pixels [x0, x1) x [y0, y1) in both conventions: the device's
// pixel centres are integers, OpenGL's are halves.
struct Quad {
  int x0, y0, x1, y1;
  uint32_t color;
};

void DeviceQuad(gfx::Device& d, const Quad& q, bool textured) {
  struct V {
    float x, y, z, rhw;
    uint32_t color;
    float u, v;
  };
  // Half a pixel is subtracted so the edges fall between integer centres: x from 0 to 8 becomes
  // -0.5 to 7.5, which covers centres 0 to 7.
  float l = float(q.x0) - 0.5f, t = float(q.y0) - 0.5f, r = float(q.x1) - 0.5f, b = float(q.y1) - 0.5f;
  V v[4] = {{l, t, 0, 1, q.color, 0, 0}, {r, t, 0, 1, q.color, 1, 0}, {r, b, 0, 1, q.color, 1, 1},
            {l, b, 0, 1, q.color, 0, 1}};
  // Format 0x144 is a pretransformed position, a diffuse colour and one texture coordinate pair,
  // so V must keep this field order and its 28 bytes. The corners run round the perimeter, as a
  // triangle fan needs.
  d.Draw(6, 0x144, v, 4, sizeof(V), nullptr, 0);
}

// Uses the pixel edges unshifted, since 0 to 8 already encloses the centres 0.5 to 7.5. Each
// corner gets the same texture coordinate as in DeviceQuad, so the image has the same orientation
// on both sides.
void GlQuad(const Quad& q) {
  GlColor(q.color);
  glBegin(GL_QUADS);
  glTexCoord2f(0, 0);
  glVertex2f(float(q.x0), float(q.y0));
  glTexCoord2f(1, 0);
  glVertex2f(float(q.x1), float(q.y0));
  glTexCoord2f(1, 1);
  glVertex2f(float(q.x1), float(q.y1));
  glTexCoord2f(0, 1);
  glVertex2f(float(q.x0), float(q.y1));
  glEnd();
}

class MesaOracle : public GpuTest {
 protected:
  // Compares blue, green and red only, as shift stops before the alpha byte. The break limits a
  // pixel to one report, and the scan ends after five bad pixels so a wholly wrong image doesn't
  // flood the log.
  void Compare(const std::vector<uint32_t>& ours, const std::vector<uint32_t>& mesa, const char* scene) {
    int bad = 0;
    for (int i = 0; i < kSize * kSize && bad < 5; i++)
      for (int shift = 0; shift < 24; shift += 8) {
        // Both channels become int before the subtraction; unsigned values would wrap when the
        // device is darker, for example 16 - 18.
        int d = int((ours[i] >> shift) & 255) - int((mesa[i] >> shift) & 255);
        if (std::abs(d) > kTolerance) {
          ADD_FAILURE() << scene << ": pixel " << i % kSize << "," << i / kSize << " device " << std::hex << ours[i]
                        << " Mesa " << mesa[i];
          bad++;
          break;
        }
      }
  }
};

TEST_F(MesaOracle, ClearsTexturedQuadsAndAlphaTest) {
  GlReference gl(kSize);
  ASSERT_TRUE(gl.ok()) << "no Mesa OpenGL context";
  Open(64, 64);
  device->ResetSwapChain(kSize, kSize, false);
  device->SetViewport(Viewport{0, 0, kSize, kSize, 0, 1});
  // The fixed seed gives the same texels on each run, so a failure can be repeated.
  std::mt19937 rng(3);
  std::vector<uint32_t> texels(8 * 8);
  for (uint32_t& t : texels) t = rng() | 0xFF000000u;
  uint32_t tex = device->CreateTexture(8, 8, 1, kFormatX8R8G8B8, false);
  // The last argument is the row pitch: 8 texels of 4 bytes make 32.
  device->UpdateTexture(tex, 0, Rect{0, 0, 8, 8}, texels.data(), 32);
  GLuint gl_tex;
  glGenTextures(1, &gl_tex);
  glBindTexture(GL_TEXTURE_2D, gl_tex);
  std::vector<uint8_t> rgba(8 * 8 * 4);
  for (int i = 0; i < 64; i++) {
    // OpenGL reads this upload as bytes in R, G, B, A order, so the packed texels are taken apart:
    // 0xFF336699 is stored as 33 66 99 FF.
    rgba[4 * i] = uint8_t(texels[i] >> 16);
    rgba[4 * i + 1] = uint8_t(texels[i] >> 8);
    rgba[4 * i + 2] = uint8_t(texels[i]);
    rgba[4 * i + 3] = 255;
  }
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 8, 8, 0, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  // OpenGL's default minifying filter expects mipmaps, and with just level 0 uploaded the texture
  // would count as incomplete.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);

  // Scene 1: a clear, a scissored partial clear, untextured quads.
  device->Clear(0, nullptr, 1, 0xFF336699, 1, 0);
  Rect part{4, 6, 20, 9};
  device->Clear(1, &part, 1, 0xFFCC0000, 1, 0);
  device->SetTextureStageState(0, 1, 2);  // colour: diffuse
  device->SetTextureStageState(0, 2, 0);
  device->SetTextureStageState(0, 4, 2);
  device->SetTextureStageState(0, 5, 0);
  const Quad flat[] = {{1, 12, 9, 30, 0xFF10E020}, {22, 2, 31, 31, 0xFFFFFF00}};
  for (const Quad& q : flat) DeviceQuad(*device, q, false);
  std::vector<uint32_t> ours = Read(0, 0, kSize, kSize);
  glClearColor(0x33 / 255.0f, 0x66 / 255.0f, 0x99 / 255.0f, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  glEnable(GL_SCISSOR_TEST);
  // OpenGL measures the scissor from the bottom edge, so the rectangle with rows 6 to 9 starts at
  // 32 - 9 = 23 and is 3 high; columns 4 to 20 make it 16 wide.
  glScissor(4, kSize - 9, 16, 3);
  glClearColor(0xCC / 255.0f, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  // The scissor limits drawing as well as clears, so it must be off before the quads.
  glDisable(GL_SCISSOR_TEST);
  for (const Quad& q : flat) GlQuad(q);
  Compare(ours, gl.Read(), "clears and flat quads");

  // Scene 2: the texture replacing the colour at 1:1 and stretched, then
  // modulated by a vertex colour.
  device->Clear(0, nullptr, 1, 0xFF000000, 1, 0);
  device->SetTexture(0, tex);
  device->SetTextureStageState(0, 1, 2);
  device->SetTextureStageState(0, 2, 2);
  DeviceQuad(*device, Quad{0, 0, 8, 8, 0xFFFFFFFF}, true);
  // Eight texels across sixteen pixels make each texel a 2 by 2 block under nearest filtering.
  DeviceQuad(*device, Quad{8, 0, 24, 16, 0xFFFFFFFF}, true);
  // The first argument is still the texture from the replace step, so only the operation and
  // second argument change.
  device->SetTextureStageState(0, 1, 4);  // modulate texture and diffuse
  device->SetTextureStageState(0, 3, 0);
  DeviceQuad(*device, Quad{0, 16, 16, 32, 0xFF80C040}, true);
  ours = Read(0, 0, kSize, kSize);
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  glEnable(GL_TEXTURE_2D);
  // Replace ignores the vertex colour, matching the device stage that selects the texture alone.
  glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_REPLACE);
  GlQuad(Quad{0, 0, 8, 8, 0xFFFFFFFF});
  GlQuad(Quad{8, 0, 24, 16, 0xFFFFFFFF});
  glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
  GlQuad(Quad{0, 16, 16, 32, 0xFF80C040});
  glDisable(GL_TEXTURE_2D);
  Compare(ours, gl.Read(), "textured quads");

  // Scene 3: the alpha test (greater than 128) on vertex alphas either side.
  device->SetTexture(0, 0);
  device->Clear(0, nullptr, 1, 0xFF202020, 1, 0);
  device->SetTextureStageState(0, 1, 2);
  device->SetTextureStageState(0, 2, 0);
  device->SetRenderState(15, 1);
  device->SetRenderState(25, 5);
  device->SetRenderState(24, 128);
  // Alpha 0x7F is 127 and fails, 0x81 is 129 and passes, and 0x80 equals the reference and fails
  // because the test is strict. The left half keeps the clear colour, and the white centre quad
  // must not show.
  const Quad tested[] = {{0, 0, 16, 32, 0x7F00FF00}, {16, 0, 32, 32, 0x81FF00FF}, {8, 8, 24, 24, 0x80FFFFFF}};
  for (const Quad& q : tested) DeviceQuad(*device, q, false);
  ours = Read(0, 0, kSize, kSize);
  glClearColor(0x20 / 255.0f, 0x20 / 255.0f, 0x20 / 255.0f, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  glEnable(GL_ALPHA_TEST);
  // OpenGL takes the reference as a fraction of one, so the device's 128 is divided by 255.
  glAlphaFunc(GL_GREATER, 128 / 255.0f);
  for (const Quad& q : tested) GlQuad(q);
  glDisable(GL_ALPHA_TEST);
  Compare(ours, gl.Read(), "alpha test");
  // Deleted here while gl, and with it the context, is still in scope.
  glDeleteTextures(1, &gl_tex);
}

}  // namespace
}  // namespace talvo::gfx::tests
