// Matrix stacks, the adjusted projection, lights and clip planes as the
// device receives them.
#include <gtest/gtest.h>

#include <cmath>

#include "opengl/context.h"
#include "opengl/tests/recording_device.h"

namespace talvo::gl::tests {
namespace {

using Calls = std::vector<std::string>;

// Builds a Context on a RecordingDevice in each test and checks what ApplyMatrices and ApplyState
// send. Matrix calls change the top of the stack chosen by MatrixMode and, for texture matrices,
// by the active unit. ApplyMatrices sends the matrices and the viewport, or nothing if nothing
// changed; ApplyState sends lights, material, render states and clip planes. Light positions and
// clip planes are converted with the modelview matrix in force at their call, so the order of
// calls matters. Matrices are column-major, with the x translation at index 12.
TEST(GlTransform, StackLimitsOverflowAndUnderflow) {
  RecordingDevice dev;
  Context gl(&dev, 640, 480);
  // The stack starts with one matrix, so 31 pushes fill its 32 entries.
  for (int i = 1; i < 32; i++) gl.PushMatrix();
  EXPECT_EQ(gl.GetError(), 0u);
  gl.Translate(1, 2, 3);
  gl.PushMatrix();  // the 33rd
  EXPECT_EQ(gl.GetError(), uint32_t(kStackOverflow));
  gl.MatrixMode(kProjection);
  // The projection stack holds two matrices: this push fits and the next one overflows.
  gl.PushMatrix();
  gl.PushMatrix();
  EXPECT_EQ(gl.GetError(), uint32_t(kStackOverflow));
  gl.PopMatrix();
  gl.PopMatrix();
  EXPECT_EQ(gl.GetError(), uint32_t(kStackUnderflow));
  gl.MatrixMode(kModelview);
  // The refused push left the translated matrix on top, and one pop returns to the identity saved
  // before the translation.
  EXPECT_EQ(gl.Top()[12], 1.0f);
  gl.PopMatrix();
  EXPECT_EQ(gl.Top()[12], 0.0f);
  gl.MatrixMode(0x1703);
  EXPECT_EQ(gl.GetError(), uint32_t(kInvalidEnum));
}

TEST(GlTransform, RotateNormalisesTheAxisAndIgnoresAZeroOne) {
  RecordingDevice dev;
  Context gl(&dev, 640, 480);
  gl.ApplyMatrices();
  ASSERT_FALSE(gl.MatricesChanged());
  // A zero axis has no direction to normalise. The apply above cleared the changed flag, so the
  // flag shows that this call left the matrix alone.
  gl.Rotate(45, 0, 0, 0);
  EXPECT_FALSE(gl.MatricesChanged());
  gl.Rotate(90, 0, 0, 2);
  const auto& m = gl.Top();
  EXPECT_NEAR(m[0], 0, 1e-7);
  EXPECT_EQ(m[1], 1.0f);
  EXPECT_EQ(m[4], -1.0f);
  // With the axis left at length 2 this would be 2 x 2 x (1 - cos 90) + cos 90 = 4.
  EXPECT_EQ(m[10], 1.0f);
}

TEST(GlTransform, ProjectionIsAdjustedForDepthAndPixelCentres) {
  RecordingDevice dev;
  Context gl(&dev, 640, 480);
  dev.calls.clear();
  gl.ApplyMatrices();
  EXPECT_EQ(dev.calls, (Calls{"SetTransform 1", "SetTransform 3", "TSS 0 24 0", "TSS 1 24 0",
                              "TSS 2 24 0", "TSS 3 24 0", "SetViewport 0 0 640 480 0 1"}));
  const float* p = dev.transforms[3];
  // Rows (1, 0, 0, -1/640), (0, 1, 0, 1/480), (0, 0, 0.5, 0.5), (0, 0, 0, 1) in column-major storage.
  const float want[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 0.5f, 0, -1.0f / 640, 1.0f / 480, 0.5f, 1};
  for (int i = 0; i < 16; i++) EXPECT_EQ(p[i], want[i]) << i;
  dev.calls.clear();
  gl.ApplyMatrices();
  EXPECT_TRUE(dev.calls.empty());
}

TEST(GlTransform, TextureMatrixBelongsToItsUnitWithColumnsTwoAndThreeSwapped) {
  RecordingDevice dev;
  Context gl(&dev, 640, 480);
  gl.ApplyMatrices();
  dev.calls.clear();
  gl.MatrixMode(kTexture);
  gl.ActiveTexture(kTexture0 + 1);
  gl.Translate(0.25f, 0.5f, 0);
  gl.Scale(2, 3, 1);
  gl.ActiveTexture(kTexture0);
  EXPECT_EQ(gl.Top()[12], 0.0f);
  gl.ApplyMatrices();
  EXPECT_EQ(dev.With("TSS"), (Calls{"TSS 1 24 2"}));
  EXPECT_EQ(dev.With("SetTransform 17").size(), 1u);
  const float* t = dev.transforms[17];
  // In GL order the translation (0.25, 0.5, 0, 1) is the last column; here it is the third. A
  // coordinate extended as (s, t, 1, 0) then gives s' = 2s + 0.25 and t' = 3t + 0.5.
  const float want[16] = {2, 0, 0, 0, 0, 3, 0, 0, 0.25f, 0.5f, 0, 1, 0, 0, 1, 0};
  for (int i = 0; i < 16; i++) EXPECT_EQ(t[i], want[i]) << i;
}

// A viewport larger than the window is legal GL: the device gets the part
// inside, and the projection maps the GL viewport onto it.
TEST(GlTransform, ViewportOutsideTheFramebufferIsClampedAndMappedByTheProjection) {
  RecordingDevice dev;
  Context gl(&dev, 640, 480);
  gl.Viewport(-10, 0, 660, 480);
  gl.DepthRange(0.25, 0.75);
  ::testing::internal::CaptureStderr();
  gl.ApplyMatrices();
  gl.MarkMatrix();
  gl.ApplyMatrices();
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  EXPECT_EQ(gl.GetError(), 0u);
  EXPECT_EQ(dev.calls.back(), "SetViewport 0 0 640 480 0.25 0.75");
  // x' = 660/640 x + 0 - 1/640: GL's x = -10 + (x + 1) * 330 lands on the same pixel.
  EXPECT_FLOAT_EQ(dev.transforms[3][0], 660.0f / 640);
  EXPECT_FLOAT_EQ(dev.transforms[3][12], -1.0f / 640);
  // Sums that would overflow 32 bits still clamp.
  gl.Viewport(INT32_MAX, INT32_MAX, INT32_MAX, INT32_MAX);
  gl.ApplyMatrices();
  EXPECT_EQ(dev.calls.back(), "SetViewport 640 0 0 0 0.25 0.75");
}

TEST(GlTransform, LightsAreStoredInEyeSpaceAndSentByKind) {
  RecordingDevice dev;
  Context gl(&dev, 640, 480);
  const float dir[4] = {0, 0, 1, 0}, point[4] = {1, 2, 3, 2}, cutoff = 45;
  gl.LightParam(kLight0, kPosition, dir);
  gl.LightParam(kLight0 + 1, kPosition, point);
  // Lights 0 and 1 are already placed, so the translation moves light 2 alone.
  gl.Translate(10, 0, 0);
  gl.LightParam(kLight0 + 2, kPosition, point);
  gl.LightParam(kLight0 + 2, kSpotCutoff, &cutoff);
  gl.SetEnabled(kLighting, true);
  for (int i = 0; i < 3; i++) gl.SetEnabled(kLight0 + i, true);
  gl.LightParam(0x4008, kPosition, point);
  EXPECT_EQ(gl.GetError(), uint32_t(kInvalidEnum));
  ::testing::internal::CaptureStderr();
  gl.ApplyState();
  gl.ApplyState();
  // A spot light is legal: said once, no error.
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "warning: gl: spot light 2: drawn with the device's cone fall-off\n");
  EXPECT_EQ(gl.GetError(), 0u);
  Calls lights = dev.With("SetLight");
  ASSERT_EQ(lights.size(), 6u);  // sent on every apply
  // With w = 0 light 0 is given as the direction towards the light, which the device gets
  // reversed. Light 1 is divided by its w: (1, 2, 3) / 2 = (0.5, 1, 1.5).
  EXPECT_EQ(lights[0], "SetLight 0 type 3 pos(0 0 0) dir(-0 -0 -1) phi 0");
  EXPECT_EQ(lights[1], "SetLight 1 type 1 pos(0.5 1 1.5) dir(0 0 0) phi 0");
  // Translated by 10 in eye space ((1 + 10 * 2) / 2), a spot with phi = 90 degrees.
  EXPECT_EQ(lights[2], "SetLight 2 type 2 pos(10.5 1 1.5) dir(0 0 -1) phi 1.5708");
  EXPECT_EQ(dev.last_light.range, 1e15f);
  // The slot after the last light in use is switched off on each apply.
  EXPECT_EQ(dev.With("LightEnable 3 0").size(), 2u);
  EXPECT_EQ(dev.With("SetMaterial").size(), 2u);
  EXPECT_EQ(dev.With("SetMaterial")[0], "SetMaterial d(0.8 0.8 0.8 1) a(0.2 0.2 0.2 1) p 0");
}

TEST(GlTransform, LightingFogAndMaterialStates) {
  RecordingDevice dev;
  Context gl(&dev, 640, 480);
  gl.ApplyState();
  dev.calls.clear();
  const float c[4] = {1, 0.5f, 0, 0.25f}, lin = float(kLinear), start = 2, one = 1, zero = 0;
  gl.SetEnabled(kFog, true);
  gl.FogParam(kFogColor, c);
  gl.FogParam(kFogMode, &lin);
  gl.FogParam(kFogStart, &start);
  gl.SetEnabled(kLighting, true);
  gl.SetEnabled(kColorMaterial, true);
  gl.SetEnabled(kRescaleNormal, true);
  gl.ColorMaterial(kFront, kDiffuse);
  gl.LightModel(kLightModelAmbient, c);
  gl.LightModel(kLightModelTwoSide, &zero);
  EXPECT_EQ(gl.GetError(), 0u);
  // Legal GL 1.1, kept though the device lights front faces only.
  gl.LightModel(kLightModelTwoSide, &one);
  gl.MaterialParam(kBack, kDiffuse, c);  // ignored without a report
  gl.ColorMaterial(kBack, kAmbient);
  gl.ColorMaterial(kFront, kDiffuse);
  EXPECT_EQ(gl.GetError(), 0u);
  gl.ColorMaterial(kFront, 0x1234);
  EXPECT_EQ(gl.GetError(), uint32_t(kInvalidEnum));
  gl.ApplyState();
  // Floats arrive as their bit patterns: 1073741824 is the fog start 2.0. Colours are packed with
  // red above green and blue: the fog colour is 0xFF8000 = 16744448, and the ambient colour adds
  // its alpha of 0.25 as 0x40, giving 0x40FF8000 = 1090486272.
  EXPECT_EQ(dev.With("RS"), (Calls{"RS 28 1", "RS 35 0", "RS 48 1", "RS 140 3", "RS 34 16744448", "RS 36 1073741824",
                                  "RS 37 1065353216", "RS 38 1065353216", "RS 137 1", "RS 142 0", "RS 143 1",
                                  "RS 139 1090486272", "RS 141 1", "RS 145 1", "RS 147 0", "RS 146 0", "RS 148 0"}));
}

TEST(GlTransform, ClipPlanesGoToEyeSpaceAndASingularModelviewIsRefused) {
  RecordingDevice dev;
  Context gl(&dev, 640, 480);
  const double eq[4] = {1, 0, 0, -1};
  gl.Translate(2, 0, 0);
  gl.Scale(2, 1, 1);
  gl.ClipPlane(kClipPlane0 + 1, eq);
  // x_obj = (x_eye - 2) / 2, so x_obj - 1 >= 0 becomes 0.5 x_eye - 2 >= 0.
  const double* p = gl.ClipPlaneAt(1);
  EXPECT_EQ(p[0], 0.5);
  EXPECT_EQ(p[3], -2.0);
  // Scaling y by 0 leaves no inverse to take a plane to eye space, so the next call is refused and
  // plane 1 keeps its earlier equation.
  gl.Scale(1, 0, 1);
  const double other[4] = {0, 1, 0, 0};
  gl.ClipPlane(kClipPlane0 + 1, other);
  EXPECT_EQ(gl.GetError(), uint32_t(kInvalidOperation));
  EXPECT_EQ(gl.ClipPlaneAt(1)[0], 0.5);
  gl.ClipPlane(kClipPlane0 + 6, eq);
  EXPECT_EQ(gl.GetError(), uint32_t(kInvalidEnum));
  gl.SetEnabled(kClipPlane0 + 1, true);
  gl.SetEnabled(kClipPlane0 + 3, true);
  gl.ApplyState();
  // Plane 3 was enabled without an equation and is sent as zeros. The enable mask below has bits 1
  // and 3 set: 2 + 8 = 10.
  EXPECT_EQ(dev.With("SetClipPlane"), (Calls{"SetClipPlane 1 0.5 0 0 -2", "SetClipPlane 3 0 0 0 0"}));
  EXPECT_EQ(dev.calls.back(), "RS 152 10");
}

}  // namespace
}  // namespace talvo::gl::tests
