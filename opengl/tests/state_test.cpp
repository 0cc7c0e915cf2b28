// The GL state machine against a recording device: the device calls a GL
// sequence produces, errors, and guest input that must not reach the host.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <cstring>
#include <functional>

#include "opengl/context.h"
#include "opengl/tests/recording_device.h"

namespace talvo::gl::tests {
namespace {

using Calls = std::vector<std::string>;

class GlState : public ::testing::Test {
 protected:
  RecordingDevice dev;
  std::unique_ptr<Context> gl;
  void SetUp() override {
    gl = std::make_unique<Context>(&dev, 640, 480);
    dev.calls.clear();
  }
  // The calls of one step, then forget them.
  Calls Take() {
    Calls c = std::move(dev.calls);
    dev.calls.clear();
    return c;
  }
};

TEST(GlContext, ConstructionResizeAndDestructionDriveTheDevice) {
  RecordingDevice dev;
  {
    Context gl(&dev, 640, 480);
    EXPECT_EQ(dev.calls, (Calls{"CreateDepth 640 480 16 -> 1", "SetRenderTarget 0 1", "SetTransform 2"}));
    dev.calls.clear();
    gl.Resize(640, 480);
    gl.SetVsync(false);
    EXPECT_TRUE(dev.calls.empty());
    gl.Resize(800, 600);
    EXPECT_EQ(dev.calls, (Calls{"ResetSwapChain 800 600 0", "DestroyDepth 1", "CreateDepth 800 600 16 -> 2",
                                "SetRenderTarget 0 2"}));
    EXPECT_TRUE(gl.MatricesChanged());
    uint32_t name;
    gl.GenTextures(1, &name);
    gl.BindTexture(kTexture2D, name);
    gl.TexImage2D(kTexture2D, 0, kRgba, 2, 2, 0, kRgba, kUnsignedByte, nullptr);
    dev.calls.clear();
  }
  EXPECT_EQ(dev.calls, (Calls{"DestroyTexture 3", "DestroyDepth 2"}));
}

TEST_F(GlState, ErrorsAreStickyAndWarnedOncePerPair) {
  EXPECT_EQ(gl->GetError(), 0u);
  ::testing::internal::CaptureStderr();
  gl->SetEnabled(0x0B62, true);  // not a capability
  gl->SetEnabled(0x0B62, true);
  gl->PopMatrix();
  std::string err = ::testing::internal::GetCapturedStderr();
  EXPECT_EQ(err, "warning: gl: glEnable: error 0500\nwarning: gl: glPopMatrix: error 0504\n");
  EXPECT_FALSE(gl->IsEnabled(0x0B62));
  EXPECT_EQ(gl->GetError(), uint32_t(kInvalidEnum));
  EXPECT_EQ(gl->GetError(), 0u);
  gl->SetEnabled(0x0B62, true);  // warned already, but the code is set again
  EXPECT_EQ(gl->GetError(), uint32_t(kInvalidEnum));
  gl->SetEnabled(kTextureGenS, false);  // silent
  EXPECT_EQ(gl->GetError(), 0u);
}

TEST_F(GlState, FirstApplySendsEveryStateAndASecondSendsNothing) {
  gl->ApplyState();
  EXPECT_EQ(Take(), (Calls{"RS 7 0", "RS 14 0", "RS 23 2", "RS 27 0", "RS 19 2", "RS 20 1", "RS 15 0", "RS 25 8",
                           "RS 24 0", "RS 22 1", "RS 8 3", "RS 9 2", "RS 175 0", "RS 195 0", "RS 168 15", "RS 174 0",
                           "RS 52 0", "RS 28 0", "RS 137 0", "RS 29 0", "RS 152 0"}));
  gl->ApplyState();
  EXPECT_TRUE(Take().empty());
}

// One GL change and the render states the next apply sends for it.
TEST_F(GlState, ApplyMapsGlStateToRenderStates) {
  struct Case {
    const char* name;
    std::function<void(Context&)> set;
    Calls expected;
  };
  const Case cases[] = {
      {"alpha ref clamped", [](Context& g) { g.AlphaFunc(kGreater, 1.5f); }, {"RS 25 5", "RS 24 255"}},
      {"alpha ref half rounds up", [](Context& g) { g.AlphaFunc(kGreater, 0.5f); }, {"RS 25 5", "RS 24 128"}},
      // OpenGL 1.1, section 2.5: a command that errs changes no state.
      {"bad depth func is refused", [](Context& g) { g.DepthFunc(0x1234); }, {}},
      {"depth test", [](Context& g) { g.SetEnabled(kDepthTest, true); }, {"RS 7 1", "RS 14 1"}},
      {"depth test, mask off",
       [](Context& g) {
         g.SetEnabled(kDepthTest, true);
         g.DepthMask(false);
       },
       {"RS 7 1"}},
      {"blend",
       [](Context& g) {
         g.SetEnabled(kBlend, true);
         g.BlendFunc(kSrcAlpha, kOneMinusSrcAlpha);
       },
       {"RS 27 1", "RS 19 5", "RS 20 6"}},
      {"blend saturate", [](Context& g) { g.BlendFunc(kSrcAlphaSaturate, kOne); }, {"RS 19 11", "RS 20 2"}},
      {"blend unknown is refused", [](Context& g) { g.BlendFunc(kSrcAlphaSaturate, 0x9999); }, {}},
      {"cull back ccw", [](Context& g) { g.SetEnabled(kCullFace, true); }, {"RS 22 2"}},
      {"cull back cw",
       [](Context& g) {
         g.SetEnabled(kCullFace, true);
         g.FrontFace(kCw);
       },
       {"RS 22 3"}},
      {"cull front ccw",
       [](Context& g) {
         g.SetEnabled(kCullFace, true);
         g.CullFace(kFront);
       },
       {"RS 22 3"}},
      {"fill, shade", [](Context& g) {
         g.PolygonMode(kFrontAndBack, kLine);
         g.ShadeModel(kFlat);
       }, {"RS 8 2", "RS 9 1"}},
      {"polygon offset",
       [](Context& g) {
         g.SetEnabled(kPolygonOffsetFill, true);
         g.PolygonOffset(1.0f, 2.0f);
       },
       {"RS 175 1065353216", "RS 195 872415232"}},  // 1.0f, 2^-23
      {"colour mask", [](Context& g) { g.ColorMask(true, false, true, false); }, {"RS 168 5"}},
      {"scissor clamped",
       [](Context& g) {
         g.SetEnabled(kScissorTest, true);
         g.Scissor(-10, -10, 5000, 5000);
       },
       {"RS 174 1", "SetScissor 0 0 640 480"}},
      {"scissor flipped",
       [](Context& g) {
         g.SetEnabled(kScissorTest, true);
         g.Scissor(10, 20, 100, 50);
       },
       {"RS 174 1", "SetScissor 10 410 110 460"}},
      {"stencil",
       [](Context& g) {
         g.SetEnabled(kStencilTest, true);
         g.StencilFunc(kEqual, 3, 0xFF);
         g.StencilOp(kReplace, kInvert, 0x7777);  // refused whole
         g.StencilOp(kReplace, kInvert, kKeep);
         g.StencilMask(0x0F);
       },
       {"RS 52 1", "RS 56 3", "RS 57 3", "RS 58 255", "RS 59 15", "RS 53 3", "RS 54 6", "RS 55 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingDevice d;
    Context g(&d, 640, 480);
    g.ApplyState();
    d.calls.clear();
    c.set(g);
    g.ApplyState();
    EXPECT_EQ(d.calls, c.expected);
  }
}

TEST_F(GlState, ScissoredStateRepeatsOnlyTheUncachedRectangle) {
  gl->SetEnabled(kScissorTest, true);
  gl->ApplyState();
  Take();
  gl->ApplyState();
  EXPECT_EQ(Take(), (Calls{"SetScissor 0 0 640 480"}));
}

TEST_F(GlState, ClearFlagsSceneAndColour) {
  gl->DepthMask(false);
  gl->Clear(kDepthBufferBit);
  EXPECT_TRUE(Take().empty());  // nothing at all: no scene, no state
  gl->ClearColor(1.0f, 0.5f, -1.0f, 2.0f);
  gl->ClearDepth(3.0);
  gl->ClearStencil(7);
  gl->Clear(kColorBufferBit | kDepthBufferBit | kStencilBufferBit);
  Calls c = Take();
  EXPECT_EQ(c.front(), "BeginScene");
  EXPECT_EQ(c[c.size() - 2], "SetViewport 0 0 640 480 0 1");
  EXPECT_EQ(c.back(), "Clear 1 0 0 640 480 5 FFFF8000 1 7");
  EXPECT_TRUE(gl->MatricesChanged());
  gl->Clear(kColorBufferBit);
  EXPECT_TRUE(Take().size() == 2);  // viewport and clear; no second BeginScene, states cached
}

// OpenGL limits glClear to the scissor box while the scissor test is on.
TEST_F(GlState, ScissorLimitsTheClear) {
  gl->SetEnabled(kScissorTest, true);
  gl->Scissor(10, 20, 100, 50);
  gl->Clear(kColorBufferBit);
  EXPECT_EQ(dev.calls.back(), "Clear 1 10 410 110 460 1 00000000 1 0");
  gl->Scissor(-100, -100, 50, 50);  // entirely outside: nothing to clear
  dev.calls.clear();
  gl->Clear(kColorBufferBit);
  EXPECT_TRUE(dev.With("Clear").empty());
  gl->SetEnabled(kScissorTest, false);
  gl->Clear(kColorBufferBit);
  EXPECT_EQ(dev.calls.back(), "Clear 1 0 0 640 480 1 00000000 1 0");
}

// The framebuffer has no alpha, so a mask of alpha alone clears all there
// is; other partial masks warn once. Neither is a GL error.
TEST_F(GlState, PartialColourMaskClearWarnsOnceAndClearsAllChannels) {
  gl->ColorMask(true, true, true, false);
  ::testing::internal::CaptureStderr();
  gl->Clear(kColorBufferBit);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  gl->ColorMask(true, true, false, true);
  ::testing::internal::CaptureStderr();
  gl->Clear(kColorBufferBit);
  gl->Clear(kColorBufferBit);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "warning: gl: glClear with a partial color mask 000B: kept, but not drawn\n");
  EXPECT_EQ(dev.With("Clear").size(), 3u);
  EXPECT_EQ(gl->GetError(), 0u);
}

TEST_F(GlState, ReadPixelsRowsAlignmentAndChannelOrder) {
  // The device returns B, G, R, A bytes; pixel k of a row gets blue k.
  dev.read_back_fill = {1, 2, 3, 9, 4, 5, 6, 9, 7, 8, 9, 9, 10, 11, 12, 9};
  gl->PixelStore(kPackAlignment, 8);
  uint8_t out[16];
  std::memset(out, 0xEE, sizeof out);
  gl->ReadPixels(3, 4, 2, 2, kRgba, kUnsignedByte, out);
  EXPECT_EQ(dev.calls.back(), "ReadBack 3 474 5 476 8 2");
  // Buffer rows: top (1,2,3 | 4,5,6), bottom (7,8,9 | 10,11,12); GL wants the bottom first.
  const uint8_t want[16] = {9, 8, 7, 255, 12, 11, 10, 255, 3, 2, 1, 255, 6, 5, 4, 255};
  EXPECT_EQ(0, std::memcmp(out, want, 16));
  uint8_t bgr[16];
  std::memset(bgr, 0xEE, sizeof bgr);
  gl->ReadPixels(3, 4, 2, 2, kBgrExt, kUnsignedByte, bgr);
  const uint8_t want_bgr[16] = {7, 8, 9, 10, 11, 12, 0xEE, 0xEE, 1, 2, 3, 4, 5, 6, 0xEE, 0xEE};
  EXPECT_EQ(0, std::memcmp(bgr, want_bgr, 16));
}

// OpenGL 1.1, section 4.3.2: every colour format in every type, converted
// as table 4.7 says (luminance is R + G + B, clamped); depth and stencil
// reads are legal but leave the output alone; BITMAP is only for indices.
TEST_F(GlState, ReadPixelsInEveryColourFormatAndType) {
  dev.read_back_fill = {10, 20, 30, 9};  // B, G, R, A
  float f[2] = {-1, -1};
  gl->ReadPixels(0, 0, 1, 1, kRed, kFloat, f);
  EXPECT_FLOAT_EQ(f[0], 30.0f / 255);
  EXPECT_EQ(f[1], -1);
  uint8_t l = 0;
  gl->ReadPixels(0, 0, 1, 1, kLuminance, kUnsignedByte, &l);
  EXPECT_EQ(l, 60);
  uint16_t la[2] = {};
  gl->ReadPixels(0, 0, 1, 1, kLuminanceAlpha, kUnsignedShort, la);
  EXPECT_EQ(la[0], 60 * 257);
  EXPECT_EQ(la[1], 65535);  // no alpha in the framebuffer: 1
  int32_t bgr[3] = {};
  gl->ReadPixels(0, 0, 1, 1, kBgrExt, kInt, bgr);
  EXPECT_EQ(bgr[2], int32_t(std::lround((4294967295.0 * 30 / 255 - 1) / 2)));
  EXPECT_EQ(gl->GetError(), 0u);
  float depth = -1;
  gl->ReadPixels(0, 0, 1, 1, kDepthComponent, kFloat, &depth);
  EXPECT_EQ(depth, -1);
  EXPECT_EQ(gl->GetError(), 0u);
  gl->ReadPixels(0, 0, 1, 1, kRgb, kBitmap, &l);
  EXPECT_EQ(gl->GetError(), uint32_t(kInvalidEnum));
}

// Guest sizes are computed in 64 bits and clipped to the framebuffer before
// any buffer is made or any byte written.
TEST_F(GlState, ReadPixelsClipsHugeAndOutsideRectangles) {
  dev.read_back_fill = {1, 2, 3, 4};
  std::vector<uint8_t> out(64, 0xEE);
  gl->ReadPixels(638, 478, 4, 4, kRgba, kUnsignedByte, out.data());
  // Only the 2x2 inside the framebuffer is read, into its place in the output.
  EXPECT_EQ(dev.calls.back(), "ReadBack 638 0 640 2 8 2");
  EXPECT_EQ(out[0], 3);
  EXPECT_EQ(out[7], 255);
  EXPECT_EQ(out[8], 0xEE);
  EXPECT_EQ(out[16], 3);
  EXPECT_EQ(out[32], 0xEE);
  dev.calls.clear();
  gl->ReadPixels(INT_MIN, INT_MIN, 10, 10, kRgba, kUnsignedByte, out.data());
  gl->ReadPixels(640, 0, 10, 10, kRgba, kUnsignedByte, out.data());
  EXPECT_TRUE(dev.calls.empty());
  EXPECT_EQ(gl->GetError(), 0u);
  gl->ReadPixels(0, 0, -1, 10, kRgba, kUnsignedByte, out.data());
  EXPECT_TRUE(dev.calls.empty());
  EXPECT_EQ(gl->GetError(), uint32_t(kInvalidValue));
  // An output larger than a 32-bit address space can hold is refused.
  gl->ReadPixels(0, 0, INT_MAX, INT_MAX, kRgba, kUnsignedByte, out.data());
  gl->ReadPixels(0, 0, 65536, 16385, kRgba, kUnsignedByte, out.data());
  EXPECT_TRUE(dev.calls.empty());
  EXPECT_EQ(gl->GetError(), uint32_t(kInvalidValue));
  gl->ReadPixels(0, 0, 1, 1, kRgba, 0x1234, out.data());
  EXPECT_EQ(gl->GetError(), uint32_t(kInvalidEnum));
}

TEST_F(GlState, SettersClampAndQueriesAnswer) {
  gl->DepthRange(-1, 2);
  gl->Viewport(1, 2, 3, 4);
  int v[16];
  ASSERT_TRUE(gl->GetIntegerv(kViewportQuery, v));
  EXPECT_EQ((std::vector<int>(v, v + 4)), (std::vector<int>{1, 2, 3, 4}));
  float f[16];
  ASSERT_TRUE(gl->GetFloatv(kMaxTextureSize, f));
  EXPECT_EQ(f[0], 8192.0f);
  struct {
    uint32_t pname;
    int value;
  } table[] = {{kMaxLights, 8},  {kMaxClipPlanes, 6}, {kRedBits, 8},         {kAlphaBits, 0},
               {kDepthBits, 24}, {kStencilBits, 8},   {kMaxTextureUnits, 4}, {kMaxTextureMaxAnisotropy, 16},
               {kMatrixModeQuery, int(kModelview)}};
  for (auto& t : table) {
    int x = -1;
    EXPECT_TRUE(gl->GetIntegerv(t.pname, &x));
    EXPECT_EQ(x, t.value) << std::hex << t.pname;
  }
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(gl->GetIntegerv(kModelviewMatrix, v), 16);  // every form answers every query
  EXPECT_FALSE(gl->GetFloatv(0x1234, f));
  EXPECT_FALSE(gl->GetIntegerv(0x1234, v));
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "warning: gl: glGet: error 0500\n");
  EXPECT_STREQ(gl->GetString(kVersion), "1.1.0");
  EXPECT_EQ(gl->GetString(0x1F04), nullptr);
  gl->ApplyMatrices();
  EXPECT_EQ(dev.calls.back(), "SetViewport 1 474 3 4 0 1");
}

// glGet (OpenGL 1.1): colours are "linearly mapped" to integers, "1.0 returns
// the most positive representable integer value, and -1.0 returns the most
// negative"; glColor: "Current color values are stored in floating-point
// format", so 0.5 comes back as half the range, not as an 8-bit step of it.
TEST_F(GlState, CurrentColourAsIntegersMapsEachComponentLinearly) {
  struct {
    float rgba[4];
    int want[4];
  } table[] = {{{1, 0.5f, 0, 1}, {2147483647, 1073741823, 0, 2147483647}},
               {{-1, 0.25f, 0.75f, 0}, {-2147483647 - 1, 536870911, 1610612735, 0}}};
  for (auto& t : table) {
    gl->Color(t.rgba[0], t.rgba[1], t.rgba[2], t.rgba[3]);
    int v[4] = {};
    ASSERT_EQ(gl->GetIntegerv(kCurrentColor, v), 4);
    EXPECT_EQ((std::vector<int>(v, v + 4)), (std::vector<int>(t.want, t.want + 4))) << t.rgba[1];
    float f[4] = {};
    ASSERT_EQ(gl->GetFloatv(kCurrentColor, f), 4);
    EXPECT_EQ((std::vector<float>(f, f + 4)), (std::vector<float>(t.rgba, t.rgba + 4)));
  }
}

}  // namespace
}  // namespace talvo::gl::tests
