// Texture objects, images, completeness and the texture stages the device
// receives.
#include <gtest/gtest.h>

#include <climits>
#include <cstring>

#include "opengl/context.h"
#include "opengl/tests/recording_device.h"

namespace talvo::gl::tests {
namespace {

using Calls = std::vector<std::string>;
// Drives a Context against a RecordingDevice, which logs device calls as text, and compares that
// log, the GL error codes and converted texels with expected values. Most tests clear the log
// after their setup, so that a comparison covers the step under test alone. ApplyTextures turns
// the bound textures and environments into stage states and returns the number of stages in use.
// Textures appear in the log under device handles, which start at 2 and are not GL names. GetError
// clears the error it returns, so a check covers the calls since the previous one.
constexpr uint32_t kSource1Rgb = kSource0Rgb + 1;

class GlTexture : public ::testing::Test {
 protected:
  // Declared before gl, which is built with its address: members are destroyed in reverse order,
  // so the device outlives the context.
  RecordingDevice dev;
  std::unique_ptr<Context> gl = std::make_unique<Context>(&dev, 64, 64);
  // 65536 bytes, just enough for the 256x64 RGBA image of the mipmap test; a larger accepted
  // upload would read past the end.
  std::vector<uint8_t> texels = std::vector<uint8_t>(256 * 64 * 4, 0x80);

  // A complete single-level texture on the active unit, enabled.
  uint32_t MakeTexture(uint32_t internal = kRgba, int w = 4, int h = 4) {
    uint32_t name;
    gl->GenTextures(1, &name);
    gl->BindTexture(kTexture2D, name);
    gl->TexImage2D(kTexture2D, 0, internal, w, h, 0, kRgba, kUnsignedByte, texels.data());
    // The default minification filter uses mipmaps, which would leave a texture with level 0 alone
    // incomplete. The linear filter needs level 0 only.
    float lin = float(kLinear);
    gl->TexParameter(kTexture2D, kTextureMinFilter, &lin);
    gl->SetEnabled(kTexture2D, true);
    return name;
  }
  void Env(uint32_t pname, float v) { gl->TexEnv(kTextureEnv, pname, &v); }
  // The combiner states stage 0 gets, in the order they are sent.
  Calls Stage0Ops() {
    dev.calls.clear();
    gl->ApplyTextures();
    Calls out;
    for (const auto& c : dev.With("TSS 0 "))
      if (c.rfind("TSS 0 1 ", 0) == 0 || c.rfind("TSS 0 2 ", 0) == 0 || c.rfind("TSS 0 3 ", 0) == 0 ||
          c.rfind("TSS 0 26 ", 0) == 0 || c.rfind("TSS 0 4 ", 0) == 0 || c.rfind("TSS 0 5 ", 0) == 0 ||
          c.rfind("TSS 0 6 ", 0) == 0 || c.rfind("TSS 0 27 ", 0) == 0)
        out.push_back(c.substr(6));
    return out;
  }
};

TEST_F(GlTexture, NamesBindingAndDeletion) {
  // Binding a name that GenTextures never returned puts it in use, so the generated names start at
  // 2 rather than 1.
  gl->BindTexture(kTexture2D, 1);
  uint32_t names[2] = {};
  gl->GenTextures(2, names);
  EXPECT_EQ(names[0], 2u);
  EXPECT_EQ(names[1], 3u);
  gl->GenTextures(0, names);
  gl->GenTextures(-5, names);
  gl->ActiveTexture(kTexture0 + 2);
  gl->BindTexture(kTexture2D, 1);
  gl->TexImage2D(kTexture2D, 0, kRgb, 2, 2, 0, kRgb, kUnsignedByte, nullptr);
  // 0 is the default texture and 99 was never used. Both are skipped silently, so the log has one
  // DestroyTexture, for name 1.
  const uint32_t del[3] = {0, 1, 99};
  dev.calls.clear();
  gl->DeleteTextures(3, del);
  EXPECT_EQ(dev.calls, (Calls{"DestroyTexture 2"}));
  // Name 1 was bound on units 0 and 2, and unit 2 is the active one; deletion has to reset the
  // binding on both.
  EXPECT_EQ(gl->UnitAt(0).bound, 0u);
  EXPECT_EQ(gl->UnitAt(2).bound, 0u);
  EXPECT_NE(gl->Bound(0), nullptr);  // texture 0 stays
  EXPECT_EQ(gl->GetError(), uint32_t(kInvalidValue));  // the negative count
  gl->ActiveTexture(kTexture0 + 4);
  EXPECT_EQ(gl->GetError(), uint32_t(kInvalidEnum));
  gl->BindTexture(0x0DE0, 1);
  EXPECT_EQ(gl->GetError(), uint32_t(kInvalidEnum));
}

TEST_F(GlTexture, MipmapChainCompletenessAndLevelSizes) {
  uint32_t name;
  gl->GenTextures(1, &name);
  gl->BindTexture(kTexture2D, name);
  gl->SetEnabled(kTexture2D, true);
  gl->TexImage2D(kTexture2D, 0, kRgba, 256, 64, 0, kRgba, kUnsignedByte, texels.data());
  EXPECT_EQ(dev.With("CreateTexture"), (Calls{"CreateTexture 256 64 9 2 -> 2"}));
  // After the handle and level come left, top, right and bottom, then the row pitch in bytes: 256
  // texels x 4 = 1024.
  EXPECT_EQ(dev.calls.back(), "UpdateTexture 2 0 0 0 256 64 1024");
  // Level 1 of a 256x64 texture has to be 128x32, so a height of 16 is refused and the level stays
  // absent.
  gl->TexImage2D(kTexture2D, 1, kRgba, 128, 16, 0, kRgba, kUnsignedByte, texels.data());
  EXPECT_EQ(gl->GetError(), uint32_t(kInvalidValue));
  // Incomplete: drawn as if texturing were off, which is no error.
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(gl->ApplyTextures(), 0);
  EXPECT_EQ(gl->ApplyTextures(), 0);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  // Each side halves but stops at 1: 128x32, 64x16, 32x8, 16x4, 8x2, 4x1, 2x1, 1x1. Without the
  // clamp the height would be 0 from level 7 on.
  for (int level = 1, w = 128, h = 32; level < 9; level++, w = std::max(1, w / 2), h = std::max(1, h / 2))
    gl->TexImage2D(kTexture2D, level, kRgba, w, h, 0, kRgba, kUnsignedByte, nullptr);
  EXPECT_EQ(gl->GetError(), 0u);
  EXPECT_EQ(gl->ApplyTextures(), 1);
  // A new level-0 size starts a new device texture with no levels present.
  gl->TexImage2D(kTexture2D, 0, kRgba, 8, 8, 0, kRgba, kUnsignedByte, nullptr);
  EXPECT_EQ(dev.With("DestroyTexture"), (Calls{"DestroyTexture 2"}));
  // The old levels do not carry over: 8x8 needs four levels for the default filter and has one.
  // The linear filter set next makes that one enough.
  EXPECT_EQ(gl->ApplyTextures(), 0);
  float lin = float(kLinear);
  gl->TexParameter(kTexture2D, kTextureMinFilter, &lin);
  EXPECT_EQ(gl->ApplyTextures(), 1);
}

// Sizes and levels come from the guest: bad ones are refused before any
// level count, allocation or read of guest memory.
TEST_F(GlTexture, BadImageSizesAndLevelsAreRefused) {
  gl->BindTexture(kTexture2D, 1);
  struct {
    int level, w, h;
    // 0 marks a call that has to succeed, such as an empty image with a side of 0. 8193 is one
    // above the largest side, and INT_MAX by INT_MAX would overflow a 32-bit size computed before
    // the check.
    uint32_t error;
  } cases[] = {{0, -1, 4, kInvalidValue},   {0, 4, -1, kInvalidValue},          {-1, 4, 4, kInvalidValue},
               {0, 8193, 1, kInvalidValue}, {0, INT_MAX, INT_MAX, kInvalidValue}, {0, INT_MIN, 4, kInvalidValue},
               {0, 0, 4, 0},                {0, 4, 0, 0},                         {40, 1, 1, kInvalidValue}};
  for (auto& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.level << " " << c.w << "x" << c.h);
    dev.calls.clear();
    gl->TexImage2D(kTexture2D, c.level, kRgba, c.w, c.h, 0, kRgba, kUnsignedByte, texels.data());
    EXPECT_EQ(gl->GetError(), c.error);
    EXPECT_TRUE(dev.With("CreateTexture").empty());
    EXPECT_TRUE(dev.With("UpdateTexture").empty());
  }
  // The largest side is accepted. This image takes device handle 2 and the 4x4 one replacing it
  // takes 3, the handle in the update below.
  gl->TexImage2D(kTexture2D, 0, kRgba, 8192, 1, 0, kRgba, kUnsignedByte, nullptr);
  EXPECT_EQ(gl->GetError(), 0u);
  gl->TexImage2D(kTexture2D, 0, kRgba, 4, 4, 0, kRgba, kUnsignedByte, nullptr);
  dev.calls.clear();
  for (int w : {-1, INT_MIN, 9000}) {
    gl->TexSubImage2D(kTexture2D, 0, 0, 0, w, 1, kRgba, kUnsignedByte, texels.data());
    EXPECT_EQ(gl->GetError(), uint32_t(kInvalidValue));
  }
  gl->TexSubImage2D(kTexture2D, -1, 0, 0, 1, 1, kRgba, kUnsignedByte, texels.data());
  EXPECT_EQ(gl->GetError(), uint32_t(kInvalidValue));
  gl->TexSubImage2D(kTexture2D, 1, 0, 0, 1, 1, kRgba, kUnsignedByte, texels.data());  // level not present
  EXPECT_EQ(gl->GetError(), uint32_t(kInvalidOperation));
  // The right edge, INT_MAX + 2, does not fit an int: a bounds check on the wrapped, negative sum
  // would let it through.
  gl->TexSubImage2D(kTexture2D, 0, INT_MAX, 0, 2, 1, kRgba, kUnsignedByte, texels.data());
  EXPECT_EQ(gl->GetError(), uint32_t(kInvalidValue));
  EXPECT_TRUE(dev.calls.empty());
  gl->TexSubImage2D(kTexture2D, 0, 1, 2, 2, 1, kRgba, kUnsignedByte, texels.data());
  // Offset (1, 2) and size 2x1 give the edges 1, 2, 3, 3, and the pitch is 2 x 4 = 8 bytes.
  EXPECT_EQ(dev.calls, (Calls{"UpdateTexture 3 0 1 2 3 3 8"}));
  // Checks before sizes, in the order given: target, border, type, internal format.
  gl->TexImage2D(kTexture2D, 0, 0x1234, -1, 1, 0, kRgba, kUnsignedByte, nullptr);
  EXPECT_EQ(gl->GetError(), uint32_t(kInvalidEnum));
}

// OpenGL 1.1, section 3.8.1 (table 3.16): internalformat is 1-4 or one of
// 38 symbolic formats, each taken by glTexImage2D; a sized format may be
// kept at another resolution, so each is stored as its base format at 8 bits.
TEST_F(GlTexture, EveryInternalFormatOfOpenGl11IsTaken) {
  struct Case {
    uint32_t format;
    // Memory order is blue, green, red, alpha. Luminance and intensity take the red 200, a format
    // without alpha gets 255, and an alpha-only one gets white.
    uint8_t bgra[4];  // the texel of RGBA (200, 100, 50, 25)
  } const cases[] = {
      {1, {200, 200, 200, 255}}, {2, {200, 200, 200, 25}}, {3, {50, 100, 200, 255}}, {4, {50, 100, 200, 25}},
      {0x803B, {255, 255, 255, 25}},  // ALPHA4
      {0x803D, {255, 255, 255, 25}},  // ALPHA12
      {0x803E, {255, 255, 255, 25}},  // ALPHA16
      {0x803F, {200, 200, 200, 255}},  // LUMINANCE4
      {0x8042, {200, 200, 200, 255}},  // LUMINANCE16
      {0x8043, {200, 200, 200, 25}},   // LUMINANCE4_ALPHA4
      {0x8044, {200, 200, 200, 25}},   // LUMINANCE6_ALPHA2
      {0x8048, {200, 200, 200, 25}},   // LUMINANCE16_ALPHA16
      {0x804A, {200, 200, 200, 200}},  // INTENSITY4
      {0x804D, {200, 200, 200, 200}},  // INTENSITY16
      {0x2A10, {50, 100, 200, 255}},   // R3_G3_B2
      {0x8052, {50, 100, 200, 255}},   // RGB10
      {0x8054, {50, 100, 200, 255}},   // RGB16
      {0x8055, {50, 100, 200, 25}},    // RGBA2
      {0x8059, {50, 100, 200, 25}},    // RGB10_A2
      {0x805B, {50, 100, 200, 25}},    // RGBA16
  };
  const uint8_t rgba[4] = {200, 100, 50, 25};
  gl->BindTexture(kTexture2D, 1);
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    std::vector<uint8_t> out;
    ASSERT_TRUE(ToArgb(c.format, kRgba, 1, 1, 0, 4, rgba, out));
    EXPECT_EQ(out, std::vector<uint8_t>(c.bgra, c.bgra + 4));
    gl->TexImage2D(kTexture2D, 0, c.format, 1, 1, 0, kRgba, kUnsignedByte, rgba);
    EXPECT_EQ(gl->GetError(), 0u);
  }
}

TEST_F(GlTexture, CompressedImageSizes) {
  gl->BindTexture(kTexture2D, 1);
  std::vector<uint8_t> blocks(64);
  // DXT1 packs 4x4 texels into 8 bytes, so 8x8 takes 2 x 2 blocks, 32 bytes. With 31 the call is
  // refused before a device texture is made, as the single CreateTexture below shows.
  gl->CompressedTexImage2D(kTexture2D, 0, kCompressedRgbS3tcDxt1, 8, 8, 0, 31, blocks.data());
  EXPECT_EQ(gl->GetError(), uint32_t(kInvalidValue));
  gl->CompressedTexImage2D(kTexture2D, 0, kCompressedRgbS3tcDxt1, 8, 8, 0, 32, blocks.data());
  EXPECT_EQ(gl->GetError(), 0u);
  EXPECT_EQ(dev.calls.back(), "UpdateTexture 2 0 0 0 8 8 16");
  EXPECT_EQ(dev.With("CreateTexture").size(), 1u);
  EXPECT_FALSE(gl->Bound(0)->has_alpha);
  // 16 bytes is the right size for one DXT5 block, so the size is not what gets this refused.
  gl->CompressedTexImage2D(kTexture2D, 1, kCompressedRgbaS3tcDxt5, 4, 4, 0, 16, blocks.data());
  EXPECT_EQ(gl->GetError(), uint32_t(kInvalidValue));  // another format on level 1
  gl->CompressedTexImage2D(kTexture2D, 0, kCompressedRgbS3tcDxt1, -8, 8, 0, 32, blocks.data());
  EXPECT_EQ(gl->GetError(), uint32_t(kInvalidValue));
  gl->CompressedTexImage2D(kTexture2D, 0, kRgba, 8, 8, 0, 32, blocks.data());
  EXPECT_EQ(gl->GetError(), uint32_t(kInvalidEnum));
  gl->TexSubImage2D(kTexture2D, 0, 0, 0, 1, 1, kRgba, kUnsignedByte, texels.data());
  EXPECT_EQ(gl->GetError(), uint32_t(kInvalidOperation));
}

TEST(GlToArgb, ClientFormatsInternalFormatsAndRowStrides) {
  struct Case {
    const char* name;
    uint32_t internal, format;
    // row_length counts texels from one row to the next, 0 meaning the width, and the byte stride
    // is rounded up to alignment. A one-texel RGB row is 3 bytes, so with alignment 4 the second
    // row starts at byte 4.
    int w, h, row_length, alignment;
    std::vector<uint8_t> src;
    std::vector<uint32_t> want;  // ARGB words
  };
  // Reduced formats round to the nearest step and are widened back to 8 bits. Steps of 4 bits are
  // 17 apart: 8 gives 0, 9 gives 17 and 128 gives 136. With 5 bits, 100 falls on step 12 of 31,
  // which is 99.
  const Case cases[] = {
      {"rgb", kRgb, kRgb, 1, 1, 0, 4, {10, 20, 30}, {0xFF0A141E}},
      {"rgba", kRgba, kRgba, 1, 1, 0, 4, {10, 20, 30, 40}, {0x280A141E}},
      {"bgra", kRgba, kBgraExt, 1, 1, 0, 4, {10, 20, 30, 40}, {0x281E140A}},
      {"bgr", kRgba, kBgrExt, 1, 1, 0, 4, {10, 20, 30}, {0xFF1E140A}},
      {"rgba into rgb drops alpha", kRgb, kRgba, 1, 1, 0, 4, {10, 20, 30, 40}, {0xFF0A141E}},
      {"rgb5: 100 becomes 99", kRgb5, kRgb, 1, 1, 0, 4, {255, 100, 0}, {0xFFFF6300}},
      {"rgba4: multiples of 17", kRgba4, kRgba, 1, 1, 0, 4, {8, 9, 128, 250}, {0xFF001188}},
      {"rgb5_a1", kRgb5A1, kRgba, 1, 1, 0, 4, {0, 0, 0, 127}, {0x00000000}},
      {"rgb5_a1 high", kRgb5A1, kRgba, 1, 1, 0, 4, {0, 0, 0, 128}, {0xFF000000}},
      {"luminance into alpha is white, opaque", kAlpha, kLuminance, 1, 1, 0, 4, {77}, {0xFFFFFFFF}},
      {"alpha", kAlpha, kAlpha, 1, 1, 0, 4, {77}, {0x4DFFFFFF}},
      {"luminance alpha", kLuminanceAlpha, kLuminanceAlpha, 1, 1, 0, 4, {77, 9}, {0x094D4D4D}},
      {"intensity", kIntensity, kRgb, 1, 1, 0, 4, {77, 1, 2}, {0x4D4D4D4D}},
      {"luminance from rgb takes red", 1, kRgb, 1, 1, 0, 4, {77, 1, 2}, {0xFF4D4D4D}},
      {"rows aligned to 4", kRgb, kRgb, 1, 2, 0, 4, {1, 2, 3, 0, 4, 5, 6}, {0xFF010203, 0xFF040506}},
      {"rows aligned to 1", kRgb, kRgb, 1, 2, 0, 1, {1, 2, 3, 4, 5, 6}, {0xFF010203, 0xFF040506}},
      {"row length", kLuminance, kLuminance, 1, 2, 3, 1, {1, 0, 0, 2}, {0xFF010101, 0xFF020202}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<uint8_t> out;
    ASSERT_TRUE(ToArgb(c.internal, c.format, c.w, c.h, c.row_length, c.alignment, c.src.data(), out));
    // An assertion, because the loop below reads 4 bytes for each wanted word and would run past a
    // shorter output.
    ASSERT_EQ(out.size(), c.want.size() * 4);
    for (size_t i = 0; i < c.want.size(); i++) {
      uint32_t v;
      std::memcpy(&v, out.data() + 4 * i, 4);
      EXPECT_EQ(v, c.want[i]) << std::hex << v;
    }
  }
  std::vector<uint8_t> out;
  // The null source shows that an unknown client format is refused before a texel is read.
  EXPECT_FALSE(ToArgb(kRgba, 0x1234, 1, 1, 0, 4, nullptr, out));
}

TEST_F(GlTexture, SamplerStatesAndStageSequence) {
  MakeTexture();
  float aniso = 8, mip = float(kLinearMipmapLinear), nearest = float(kNearest), clamp = float(kClamp);
  gl->TexParameter(kTexture2D, kTextureMaxAnisotropy, &aniso);
  gl->TexParameter(kTexture2D, kTextureWrapT, &clamp);
  dev.calls.clear();
  EXPECT_EQ(gl->ApplyTextures(), 1);
  // Wrapping is set per direction: T alone was clamped, so state 14 gets 3 while state 13 gets 1.
  // The last two entries switch off stage 1, which ends the chain after the one stage in use.
  EXPECT_EQ(dev.calls, (Calls{"TSS 0 11 0", "SetTexture 0 2", "TSS 0 16 5", "TSS 0 17 3", "TSS 0 18 1",
                              "TSS 0 21 8", "TSS 0 13 1", "TSS 0 14 3", "TSS 0 1 4", "TSS 0 2 2", "TSS 0 3 1",
                              "TSS 0 26 1", "TSS 0 4 4", "TSS 0 5 2", "TSS 0 6 1", "TSS 0 27 1", "TSS 1 1 1",
                              "TSS 1 4 1"}));
  gl->TexParameter(kTexture2D, kTextureMinFilter, &mip);
  gl->TexParameter(kTexture2D, kTextureMagFilter, &nearest);
  dev.calls.clear();
  // This apply also unbinds the texture and sends the pass-through, the starting point for the
  // next comparison.
  EXPECT_EQ(gl->ApplyTextures(), 0);  // mipmaps now needed
  gl->TexImage2D(kTexture2D, 1, kRgba, 2, 2, 0, kRgba, kUnsignedByte, nullptr);
  gl->TexImage2D(kTexture2D, 2, kRgba, 1, 1, 0, kRgba, kUnsignedByte, nullptr);
  dev.calls.clear();
  // Argument states 3, 26, 6 and 27 still hold 1 and are not sent again; the new filters change
  // sampler states 16 and 18 but not 17.
  EXPECT_EQ(gl->ApplyTextures(), 1);
  // Only what changed since the pass-through of the incomplete apply.
  EXPECT_EQ(dev.calls, (Calls{"SetTexture 0 2", "TSS 0 16 1", "TSS 0 18 3", "TSS 0 1 4", "TSS 0 2 2", "TSS 0 4 4",
                              "TSS 0 5 2"}));
}

TEST_F(GlTexture, NoTextureSelectsTheVertexColour) {
  dev.calls.clear();
  // Stage 0 still has to give a colour: op 2 hands on its first argument, and argument 0 is the
  // vertex colour. Nothing is sampled, so no sampler state is sent.
  EXPECT_EQ(gl->ApplyTextures(), 0);
  EXPECT_EQ(dev.calls, (Calls{"SetTexture 0 0", "TSS 0 1 2", "TSS 0 2 0", "TSS 0 4 2", "TSS 0 5 0", "TSS 1 1 1",
                              "TSS 1 4 1"}));
}

TEST_F(GlTexture, IncompleteFirstUnitPassesThrough) {
  MakeTexture();
  float mip = float(kNearestMipmapLinear);
  gl->TexParameter(kTexture2D, kTextureMinFilter, &mip);  // unit 0 incomplete
  gl->ActiveTexture(kTexture0 + 1);
  MakeTexture();
  dev.calls.clear();
  // Unit 0 counts although its texture is not drawn. Stage 1 builds on the output of stage 0, so
  // stage 0 stays in the chain with no texture and hands on its input, op 2 on argument 1.
  EXPECT_EQ(gl->ApplyTextures(), 2);
  Calls stage0 = dev.With("TSS 0"), stage2 = dev.With("TSS 2");
  EXPECT_EQ(stage0, (Calls{"TSS 0 11 0", "TSS 0 1 2", "TSS 0 2 1", "TSS 0 4 2", "TSS 0 5 1"}));
  EXPECT_EQ(dev.With("SetTexture"), (Calls{"SetTexture 0 0", "SetTexture 1 3"}));
  EXPECT_EQ(stage2, (Calls{"TSS 2 1 1", "TSS 2 4 1"}));
}

// The environment modes and the combiner, as colour op, arg1, arg2, arg0,
// alpha op, arg1, arg2, arg0 of the stage.
TEST_F(GlTexture, EnvironmentModesAndCombiner) {
  struct Case {
    const char* name;
    uint32_t internal;
    std::vector<std::pair<uint32_t, float>> env;
    std::vector<uint32_t> ops;  // 1 2 3 26 4 5 6 27
    // Compared with GetError below: true means that one of the environment calls has to raise a GL
    // error.
    bool warns;
  };
  const float kInterp = float(kInterpolate);
  // Argument 0 is the vertex colour, 1 the result so far, 2 the texture and 3 the constant; 0x10
  // takes the complement and 0x20 replicates alpha. One minus the texture's alpha is thus 0x32 for
  // colour but 0x12 for alpha, and 0x23 is the constant's alpha. Where the format has no alpha, as
  // in "modulate rgb", op 2 on argument 1 keeps the incoming alpha. A refused value leaves the
  // earlier setting: scale 3 keeps scale 1, op 4.
  const Case cases[] = {
      {"replace rgba", kRgba, {{kTextureEnvMode, float(kReplace)}}, {2, 2, 1, 1, 2, 2, 1, 1}, false},
      {"replace alpha only", kAlpha, {{kTextureEnvMode, float(kReplace)}}, {2, 1, 1, 1, 2, 2, 1, 1}, false},
      {"modulate rgb", kRgb, {{kTextureEnvMode, float(kModulate)}}, {4, 2, 1, 1, 2, 1, 1, 1}, false},
      {"add", kRgba, {{kTextureEnvMode, float(kAdd)}}, {7, 2, 1, 1, 4, 2, 1, 1}, false},
      {"decal rgba", kRgba, {{kTextureEnvMode, float(kDecal)}}, {13, 2, 1, 1, 2, 1, 1, 1}, false},
      {"decal rgb", kRgb, {{kTextureEnvMode, float(kDecal)}}, {2, 2, 1, 1, 2, 1, 1, 1}, false},
      {"blend", kRgba, {{kTextureEnvMode, float(kBlend)}}, {26, 3, 1, 2, 4, 2, 1, 1}, false},
      {"unknown mode modulates", kRgba, {{kTextureEnvMode, 0x1234}}, {4, 2, 1, 1, 4, 2, 1, 1}, true},
      {"combine modulate x4",
       kRgba,
       {{kTextureEnvMode, float(kCombine)}, {kRgbScale, 4}},
       {6, 2, 1, 1, 4, 2, 1, 1},
       false},
      // ARB_texture_env_combine: a scale other than 1, 2 or 4 is INVALID_VALUE.
      {"combine modulate scale 3 refused",
       kRgba,
       {{kTextureEnvMode, float(kCombine)}, {kRgbScale, 3}},
       {4, 2, 1, 1, 4, 2, 1, 1},
       true},
      // Legal, drawn at scale 1 and said on standard error: no GL error.
      {"combine subtract scale 2 is no error",
       kRgba,
       {{kTextureEnvMode, float(kCombine)}, {kCombineRgb, float(kSubtract)}, {kRgbScale, 2}},
       {10, 2, 1, 1, 4, 2, 1, 1},
       false},
      {"combine add signed x2, operands",
       kRgba,
       {{kTextureEnvMode, float(kCombine)},
        {kCombineRgb, float(kAddSigned)},
        {kRgbScale, 2},
        {kOperand0Rgb, float(kOneMinusSrcAlpha)},
        {kSource1Rgb, float(kPrimaryColor)},
        {kOperand0Alpha, float(kOneMinusSrcAlpha)}},
       {9, 0x32, 0, 1, 4, 0x12, 1, 1},
       false},
      {"combine interpolate with constant",
       kRgba,
       {{kTextureEnvMode, float(kCombine)}, {kCombineRgb, kInterp}, {kCombineAlpha, float(kReplace)}},
       {26, 2, 1, 0x23, 2, 2, 1, 1},
       false},
      {"combine dot3 rgba copies colour arguments",
       kRgba,
       {{kTextureEnvMode, float(kCombine)}, {kCombineRgb, float(kDot3Rgba)}},
       {24, 2, 1, 1, 24, 2, 1, 1},
       false},
      {"combine unknown function refused", kRgba, {{kTextureEnvMode, float(kCombine)}, {kCombineRgb, 0x1}},
       {4, 2, 1, 1, 4, 2, 1, 1}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A new context for each case keeps settings from leaking into the next. A used one would also
    // leave out states that had not changed, and they would read as 0 below.
    RecordingDevice d;
    Context g(&d, 64, 64);
    uint32_t name;
    g.GenTextures(1, &name);
    g.BindTexture(kTexture2D, name);
    g.TexImage2D(kTexture2D, 0, c.internal, 1, 1, 0, kRgba, kUnsignedByte, nullptr);
    float lin = float(kLinear);
    g.TexParameter(kTexture2D, kTextureMinFilter, &lin);
    g.SetEnabled(kTexture2D, true);
    for (auto& [p, v] : c.env) g.TexEnv(kTextureEnv, p, &v);
    d.calls.clear();
    g.ApplyTextures();
    std::vector<uint32_t> got;
    for (uint32_t state : {1u, 2u, 3u, 26u, 4u, 5u, 6u, 27u}) {
      std::string prefix = "TSS 0 " + std::to_string(state) + " ";
      auto m = d.With(prefix);
      got.push_back(m.empty() ? 0 : uint32_t(std::stoul(m.back().substr(prefix.size()))));
    }
    EXPECT_EQ(got, c.ops);
    EXPECT_EQ(g.GetError() != 0, c.warns);
  }
}

TEST_F(GlTexture, TextureFactorComesFromTheLastStageThatSetsIt) {
  // The alpha of 0.5 is sent as 0x80, since 0.5 x 255 = 127.5 is rounded up.
  const float red[4] = {1, 0, 0, 1}, green[4] = {0, 1, 0, 0.5f};
  MakeTexture();
  Env(kTextureEnvMode, float(kBlend));
  gl->TexEnv(kTextureEnv, kTextureEnvColor, red);
  gl->ActiveTexture(kTexture0 + 1);
  MakeTexture();
  Env(kTextureEnvMode, float(kCombine));
  // Makes unit 1 read its constant too. Both units now want render state 60, which has no stage
  // index, and the log shows one call with the green of the later unit.
  Env(kSource1Rgb, float(kConstant));
  gl->TexEnv(kTextureEnv, kTextureEnvColor, green);
  dev.calls.clear();
  EXPECT_EQ(gl->ApplyTextures(), 2);
  EXPECT_EQ(dev.With("RS"), (Calls{"RS 60 2147548928"}));  // 0x8000FF00
}

}  // namespace
}  // namespace talvo::gl::tests
