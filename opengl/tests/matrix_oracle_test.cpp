// The matrix stacks beside Mesa's: the same call sequences, then the
// modelview, projection and texture matrices read back from both.
#define GL_GLEXT_PROTOTYPES
#include <GL/gl.h>
#include <GL/glext.h>
#include <gtest/gtest.h>

#include <cmath>
#include <functional>

#include "opengl/context.h"
#include "opengl/tests/mesa_gl.h"
#include "opengl/tests/recording_device.h"

namespace talvo::gl::tests {
namespace {

// One matrix operation, applied to ours and to Mesa's.
struct Op {
  // Both members must make the same call with the same arguments. The factories below capture by
  // value, so an op can run after the factory's parameters are gone.
  std::function<void(Context&)> ours;
  std::function<void()> mesa;
};

Op Mode(uint32_t m) { return {[=](Context& c) { c.MatrixMode(m); }, [=] { glMatrixMode(m); }}; }
Op Unit(int u) {
  // In texture matrix mode the ops that follow change the selected unit's own matrix, so Unit(2)
  // followed by Mult leaves units 0 and 1 as they were.
  return {[=](Context& c) { c.ActiveTexture(kTexture0 + u); }, [=] { glActiveTexture(GL_TEXTURE0 + u); }};
}
Op Ortho(double l, double r, double b, double t, double n, double f) {
  return {[=](Context& c) { c.Ortho(l, r, b, t, n, f); }, [=] { glOrtho(l, r, b, t, n, f); }};
}
Op Frustum(double l, double r, double b, double t, double n, double f) {
  return {[=](Context& c) { c.Frustum(l, r, b, t, n, f); }, [=] { glFrustum(l, r, b, t, n, f); }};
}
Op Rotate(float a, float x, float y, float z) {
  return {[=](Context& c) { c.Rotate(a, x, y, z); }, [=] { glRotatef(a, x, y, z); }};
}
Op Translate(float x, float y, float z) {
  return {[=](Context& c) { c.Translate(x, y, z); }, [=] { glTranslatef(x, y, z); }};
}
Op Scale(float x, float y, float z) {
  return {[=](Context& c) { c.Scale(x, y, z); }, [=] { glScalef(x, y, z); }};
}
Op Mult(std::array<float, 16> m) {
  return {[=](Context& c) { c.MultMatrix(m.data()); }, [=] { glMultMatrixf(m.data()); }};
}
Op Load(std::array<float, 16> m) {
  return {[=](Context& c) { c.LoadMatrix(m.data()); }, [=] { glLoadMatrixf(m.data()); }};
}
Op Push() { return {[](Context& c) { c.PushMatrix(); }, [] { glPushMatrix(); }}; }
Op Pop() { return {[](Context& c) { c.PopMatrix(); }, [] { glPopMatrix(); }}; }
Op Identity() { return {[](Context& c) { c.LoadIdentity(); }, [] { glLoadIdentity(); }}; }

// Mesa evaluates products in single precision; ours rounds each element once
// from double. Allow a few units in the last place of the larger of the
// element and the matrix's scale.
void ExpectClose(const float* ours, const float* mesa, const char* what) {
  float scale = 0;
  for (int i = 0; i < 16; i++) scale = std::max(scale, std::fabs(mesa[i]));
  for (int i = 0; i < 16; i++) {
    // The step from scale to the next float is one unit in the last place at the matrix's largest
    // magnitude, and the factor 4 is exact. With a largest element of 10 the unit is 2^-20, so tol
    // is about 3.8e-6. A small element beside a large one is held only to the large one's
    // precision.
    float tol = 4 * std::nextafter(scale, INFINITY) - 4 * scale;
    EXPECT_NEAR(ours[i], mesa[i], tol) << what << " element " << i;
  }
}

TEST(GlMatrixOracle, MatricesMatchMesa) {
  // One Mesa context serves all sequences and must exist before the first gl call, since its
  // constructor makes it current.
  MesaGl mesa(8, 8);
  ASSERT_TRUE(mesa.ok()) << mesa.error();
  // Stored column by column, as OpenGL does, so elements 12 to 14 are a translation of (3, -2, 1).
  const std::array<float, 16> skew = {1, 0.5f, 0, 0, 0.25f, 1, 0, 0, 0, 0.125f, 2, 0, 3, -2, 1, 1};
  const std::vector<std::pair<const char*, std::vector<Op>>> sequences = {
      {"perspective camera",
       {Mode(GL_PROJECTION), Frustum(-1, 1, -0.75, 0.75, 1, 100), Mode(GL_MODELVIEW), Translate(0, -2, -10),
        Rotate(30, 1, 0, 0), Rotate(-45, 0, 1, 0), Scale(2, 2, 2)}},
      {"ortho and arbitrary axes",
       {Mode(GL_PROJECTION), Ortho(0, 640, 480, 0, -1, 1), Mode(GL_MODELVIEW), Rotate(33, 1, 2, 3),
        Rotate(-170, 0.1f, -0.7f, 0.2f), Translate(12.5f, -3.25f, 7)}},
      {"load, multiply, push and pop",
       {Load(skew), Push(), Mult(skew), Rotate(90, 0, 0, 2), Push(), Scale(0, 1, 1), Pop(), Mult(skew),
        Mode(GL_PROJECTION), Push(), Frustum(-2, 3, -1, 4, 0.5, 50), Mult(skew)}},
      {"texture units",
       {Mode(GL_TEXTURE), Unit(1), Translate(0.25f, 0.5f, 0), Scale(2, 3, 1), Rotate(10, 0, 0, 1), Unit(2),
        Mult(skew), Unit(0), Identity(), Mode(GL_MODELVIEW)}},
  };
  for (const auto& [name, ops] : sequences) {
    SCOPED_TRACE(name);
    RecordingDevice dev;
    Context ours(&dev, 8, 8);
    // Our context is new for each sequence but Mesa's carries over, so its matrices go back to
    // identity. GL_MODELVIEW comes last so that it stays selected: the sequence that begins with
    // Load names no mode and relies on it.
    for (GLenum m : {GL_TEXTURE, GL_PROJECTION, GL_MODELVIEW}) {
      glMatrixMode(m);
      for (int u = 0; u < 4; u++) {
        glActiveTexture(GL_TEXTURE0 + u);
        glLoadIdentity();
      }
    }
    glActiveTexture(GL_TEXTURE0);
    for (const Op& op : ops) {
      op.ours(ours);
      op.mesa();
    }
    ASSERT_EQ(glGetError(), GLenum(GL_NO_ERROR));
    ASSERT_EQ(ours.GetError(), 0u);
    float a[16], b[16];
    ASSERT_TRUE(ours.GetFloatv(kModelviewMatrix, a));
    glGetFloatv(GL_MODELVIEW_MATRIX, b);
    ExpectClose(a, b, "modelview");
    ASSERT_TRUE(ours.GetFloatv(kProjectionMatrix, a));
    glGetFloatv(GL_PROJECTION_MATRIX, b);
    ExpectClose(a, b, "projection");
    for (int u = 0; u < 4; u++) {
      // Mesa reports the texture matrix of the active unit, so the unit is switched before each
      // read; ours takes the unit as an argument.
      glActiveTexture(GL_TEXTURE0 + u);
      glGetFloatv(GL_TEXTURE_MATRIX, b);
      ExpectClose(ours.TopOf(kTexture, u).data(), b, "texture");
    }
    glActiveTexture(GL_TEXTURE0);
    while (glGetError() != GL_NO_ERROR) {
    }
    // Unwind Mesa's stacks for the next sequence.
    for (GLenum m : {GL_MODELVIEW, GL_PROJECTION}) {
      glMatrixMode(m);
      GLint depth = 1;
      glGetIntegerv(m == GL_MODELVIEW ? GL_MODELVIEW_STACK_DEPTH : GL_PROJECTION_STACK_DEPTH, &depth);
      // An unpushed stack has depth 1, so depth - 1 pops unwind it without underflow. After the
      // push and pop sequence both stacks stand at 2 and get one pop each. Texture stacks need
      // none, as no sequence pushes them.
      for (int i = 1; i < depth; i++) glPopMatrix();
    }
  }
}

}  // namespace
}  // namespace talvo::gl::tests
