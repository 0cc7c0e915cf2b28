// The SDL GPU device on lavapipe: creation and swap chain, textures and
// uploads, clears, read-back, draws, blits and presentation.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <unistd.h>

#include <bit>
#include <cmath>
#include <cstring>
#include <fstream>
#include <sstream>
#include <map>
#include <random>

#include "gfx/d3d_numbers.h"
#include "gfx/tests/gpu_harness.h"

namespace talvo::gfx::tests {
namespace {

using ::testing::HasSubstr;

class Device : public GpuTest {};

TEST_F(Device, CreationLogsTheDriverAndBothBuffersStartBlack) {
  ::testing::internal::CaptureStderr();
  Open(64, 48);
  device->ResetSwapChain(64, 48, true);
  std::string log = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(log, HasSubstr("gfx: SDL_GPU (vulkan)\n"));
  EXPECT_THAT(log, HasSubstr("gfx: back buffer 64x48 (vsync)\n"));
  for (uint32_t v : Read(0, 0, 64, 48)) ASSERT_EQ(v, 0xFF000000u);
  std::vector<uint32_t> front(64 * 48, 1);
  device->ReadBackFront(Rect{0, 0, 64, 48}, front.data(), 64 * 4, kFormatA8R8G8B8);
  for (uint32_t v : front) ASSERT_EQ(v, 0xFF000000u);
}


TEST_F(Device, PresentModeChoiceAndPacingInterval) {
  GpuSeams seams;
  seams.mailbox = 0;
  seams.refresh_hz = 0;
  Open(32, 32, seams);
  ::testing::internal::CaptureStderr();
  device->ResetSwapChain(32, 32, false);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("gfx: back buffer 32x32 (mailbox on vsync)\n"));
  EXPECT_TRUE(Stats().pacing);
  EXPECT_EQ(Stats().frame_ns, 16666667u);
  ::testing::internal::CaptureStderr();
  device->ResetSwapChain(32, 32, true);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("gfx: back buffer 32x32 (vsync)\n"));
  EXPECT_FALSE(Stats().pacing);
}

TEST_F(Device, CapabilityFallbacks) {
  GpuSeams seams;
  seams.d24 = 0;
  seams.d24s8 = 0;
  seams.bc = 0;
  ::testing::internal::CaptureStderr();
  Open(32, 32, seams);
  std::string log = ::testing::internal::GetCapturedStderr();
  for (const char* f : {"19", "21", "23"})
    EXPECT_THAT(log, HasSubstr(std::string("gfx: this GPU cannot sample format ") + f + " (DXT)\n"));
  EXPECT_EQ(Stats().depth_format, uint32_t(SDL_GPU_TEXTUREFORMAT_D32_FLOAT));
  EXPECT_EQ(Stats().depth_stencil_format, uint32_t(SDL_GPU_TEXTUREFORMAT_D32_FLOAT_S8_UINT));
  EXPECT_NE(device->CreateDepth(32, 32, kFormatD24S8), 0u);
  EXPECT_TRUE(Stats().last_depth_stencil);
  EXPECT_EQ(Stats().last_depth_scale, 8388608.0f);
  EXPECT_NE(device->CreateDepth(32, 32, kFormatD16), 0u);
  EXPECT_EQ(Stats().last_depth_scale, 65535.0f);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(device->CreateTexture(8, 8, 1, kFormatDxt1, false), 0u);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("gfx: CreateTexture 8x8 x1 fmt 19 failed"));
}

TEST_F(Device, IdsAndBadArguments) {
  Open(32, 32);
  device->ResetSwapChain(32, 32, false);
  uint32_t a = device->CreateTexture(4, 4, 1, kFormatA8R8G8B8, true);
  uint32_t d = device->CreateDepth(32, 32, kFormatD24S8);
  uint32_t b = device->CreateCubeTexture(4, 0, kFormatX8R8G8B8);
  EXPECT_EQ(a, 1u);
  EXPECT_EQ(d, 2u);
  EXPECT_EQ(b, 3u);
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(device->CreateTexture(0, 4, 1, kFormatA8R8G8B8, false), 0u);
  EXPECT_EQ(device->CreateTexture(4, 4, 1, Format(0), false), 0u);
  EXPECT_EQ(device->CreateTexture(4, 4, 1, Format(30), false), 0u);
  EXPECT_EQ(device->CreateTexture(1 << 20, 4, 1, kFormatA8R8G8B8, false), 0u);
  EXPECT_EQ(device->CreateDepth(0, 0, kFormatD16), 0u);
  std::string warnings = ::testing::internal::GetCapturedStderr();
  EXPECT_THAT(warnings, HasSubstr("fmt 30 failed"));
  EXPECT_THAT(warnings, HasSubstr("gfx: CreateDepth 0x0 fmt 14 failed"));
  ::testing::internal::CaptureStderr();
  EXPECT_EQ(device->CreateTexture(2, 2, 1, kFormatP8, false), 4u);
  EXPECT_EQ(device->CreateTexture(2, 2, 1, kFormatP8, false), 5u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "warning: gfx: P8 texture (no palette support): drawn as magenta\n"
            "warning: gfx: P8 texture (no palette support): drawn as magenta\n");
  // Unknown ids and out-of-range states change nothing and never crash.
  uint32_t px = 0xFFFFFFFF;
  device->UpdateTexture(99, 0, Rect{0, 0, 1, 1}, &px, 4);
  device->UpdateTexture(a, 5, Rect{0, 0, 1, 1}, &px, 4);
  device->DestroyTexture(0);
  device->DestroyTexture(99);
  device->DestroyDepth(99);
  device->FillTexture(99, Rect{0, 0, 1, 1}, 0);
  device->SetRenderState(256, 1);
  device->SetTextureStageState(8, 1, 1);
  device->SetTextureStageState(0, 33, 1);
  device->SetTexture(8, a);
  float plane[4] = {1, 2, 3, 4};
  device->SetClipPlane(8, plane);
  device->BeginScene();
  device->EndScene();
  device->FinishReadBack(12345, &px, 4, kFormatA8R8G8B8);
  EXPECT_EQ(Stats().recorded_cmds, 0u);
  EXPECT_EQ(device->CreateTexture(256, 64, 0, kFormatA8R8G8B8, false), 6u);
}

// Uploads of every CPU-converted format land as their decoded colours; cut
// edges move the source; a pitch that does not cover a row uploads nothing.
TEST_F(Device, UploadsConvertClipAndCheckPitch) {
  Open(32, 32);
  device->ResetSwapChain(32, 32, false);
  const uint32_t formats[] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13};
  for (uint32_t f : formats) {
    SCOPED_TRACE(f);
    uint32_t t = device->CreateTexture(4, 4, 1, Format(f), true);
    ASSERT_NE(t, 0u);
    uint8_t src[4 * 4 * 4];
    for (size_t i = 0; i < sizeof src; i++) src[i] = uint8_t(i * 37 + f);
    unsigned bpp = BitsPerPixel(f) / 8;
    device->UpdateTexture(t, 0, Rect{0, 0, 4, 4}, src, 4 * bpp);
    device->SetRenderTarget(t, 0);
    std::vector<uint32_t> got = Read(0, 0, 4, 4);
    for (int y = 0; y < 4; y++)
      for (int x = 0; x < 4; x++) {
        uint32_t want = DecodePixel(src + y * 4 * bpp + x * bpp, f) | 0xFF000000u;
        ASSERT_EQ(got[y * 4 + x], want) << x << "," << y;
      }
  }
  uint32_t t = device->CreateTexture(4, 4, 1, kFormatA8R8G8B8, true);
  uint32_t src[6 * 6];
  for (uint32_t i = 0; i < 36; i++) src[i] = 0xFF000000u | i;
  device->UpdateTexture(t, 0, Rect{-2, -1, 4, 5}, src, 6 * 4);
  device->SetRenderTarget(t, 0);
  std::vector<uint32_t> got = Read(0, 0, 4, 4);
  for (int y = 0; y < 4; y++)
    for (int x = 0; x < 4; x++) ASSERT_EQ(got[y * 4 + x], src[(y + 1) * 6 + (x + 2)]) << x << "," << y;
  ::testing::internal::CaptureStderr();
  uint32_t other[16] = {};
  device->UpdateTexture(t, 0, Rect{0, 0, 4, 4}, other, 8);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("does not cover a row"));
  EXPECT_EQ(Pixel(3, 3), src[4 * 6 + 5]);
  // A mip level: level 2 of 256x256 takes 64x64 of a 100x100 rectangle.
  uint32_t m = device->CreateTexture(256, 256, 0, kFormatX8R8G8B8, true);
  std::vector<uint32_t> big(100 * 100, 0xFF00FF00u);
  device->UpdateTexture(m, 2, Rect{0, 0, 100, 100}, big.data(), 400);
  ColorTarget targets[4] = {{m, 2}, {0, 0}, {0, 0}, {0, 0}};
  device->SetRenderTargets(targets, 0);
  for (uint32_t v : Read(0, 0, 64, 64)) ASSERT_EQ(v, 0xFF00FF00u);
}

TEST_F(Device, ClearsAsLoadOpsOrQuads) {
  Open(64, 64);
  device->ResetSwapChain(64, 64, false);
  device->SetViewport(Viewport{0, 0, 64, 64, 0, 1});
  device->Clear(0, nullptr, 1, 0xFF102030, 1, 0);
  EXPECT_EQ(Stats().recorded_cmds, 0u);  // a pending load-op clear
  uint64_t passes = Stats().render_passes;
  EXPECT_EQ(Pixel(5, 5), 0xFF102030u);
  EXPECT_EQ(Stats().render_passes, passes + 1);
  Rect r{10, 20, 30, 25};
  device->Clear(1, &r, 1, 0xFFFF0000, 1, 0);
  EXPECT_EQ(Stats().recorded_cmds, 1u);
  std::vector<uint32_t> px = Read(0, 0, 64, 64);
  for (int y = 0; y < 64; y++)
    for (int x = 0; x < 64; x++) {
      bool in = x >= 10 && x < 30 && y >= 20 && y < 25;
      ASSERT_EQ(px[y * 64 + x], in ? 0xFFFF0000u : 0xFF102030u) << x << "," << y;
    }
  // Outside the viewport, and depth without a depth buffer: nothing.
  device->SetViewport(Viewport{0, 0, 8, 8, 0, 1});
  Rect far{40, 40, 50, 50};
  device->Clear(1, &far, 1, 0xFF00FF00, 1, 0);
  device->Clear(0, nullptr, 2, 0, 0.5f, 0);
  EXPECT_EQ(Stats().recorded_cmds, 0u);
  EXPECT_EQ(Pixel(45, 45), 0xFF102030u);
  // A full clear after a draw is drawn as two triangles.
  device->SetViewport(Viewport{0, 0, 64, 64, 0, 1});
  device->Clear(1, &r, 1, 0xFF0000FF, 1, 0);
  device->Clear(0, nullptr, 1, 0xFF00FF00, 1, 0);
  EXPECT_EQ(Stats().recorded_cmds, 2u);
  EXPECT_EQ(Pixel(0, 0), 0xFF00FF00u);
}

// An update issued after a pending whole-target clear of the bound target
// must survive it.
TEST_F(Device, UpdateAfterPendingClearOfTheBoundTargetSurvives) {
  Open(32, 32);
  device->ResetSwapChain(32, 32, false);
  uint32_t t = device->CreateTexture(8, 8, 1, kFormatX8R8G8B8, true);
  device->SetRenderTarget(t, 0);
  device->SetViewport(Viewport{0, 0, 8, 8, 0, 1});
  device->Clear(0, nullptr, 1, 0xFFFF0000, 1, 0);
  uint32_t blue[4] = {0xFF0000FF, 0xFF0000FF, 0xFF0000FF, 0xFF0000FF};
  device->UpdateTexture(t, 0, Rect{0, 0, 2, 2}, blue, 8);
  EXPECT_EQ(Pixel(0, 0), 0xFF0000FFu);
  EXPECT_EQ(Pixel(5, 5), 0xFFFF0000u);
}

TEST_F(Device, FillTextureRefusesFormatsNotStoredAsBgra) {
  Open(32, 32);
  device->ResetSwapChain(32, 32, false);
  uint32_t t = device->CreateTexture(8, 8, 1, kFormatR5G6B5, true);
  device->FillTexture(t, Rect{-5, -5, 4, 4}, 0xFF00FF00);
  device->SetRenderTarget(t, 0);
  EXPECT_EQ(Pixel(3, 3), 0xFF00FF00u);
  EXPECT_EQ(Pixel(4, 4), 0xFF000000u);
  for (Format f : {kFormatA16B16G16R16F, kFormatA32B32G32R32F, kFormatDxt5}) {
    uint32_t u = device->CreateTexture(8, 8, 1, f, false);
    ::testing::internal::CaptureStderr();
    device->FillTexture(u, Rect{0, 0, 8, 8}, 0xFFFFFFFF);
    EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("FillTexture of format"));
  }
}

TEST_F(Device, ReadBackClipsAndConverts) {
  Open(32, 32);
  device->ResetSwapChain(32, 32, false);
  device->SetViewport(Viewport{0, 0, 32, 32, 0, 1});
  device->Clear(0, nullptr, 1, 0x80FF8040, 1, 0);
  std::vector<uint32_t> out(20 * 20, 0x12345678);
  device->ReadBack(Rect{-10, -10, 10, 10}, out.data(), 80, kFormatA8R8G8B8);
  for (int y = 0; y < 20; y++)
    for (int x = 0; x < 20; x++)
      ASSERT_EQ(out[y * 20 + x], x >= 10 && y >= 10 ? 0xFFFF8040u : 0x12345678u) << x << "," << y;
  uint16_t rgb565 = 0, argb4444 = 0;
  device->ReadBack(Rect{0, 0, 1, 1}, &rgb565, 2, kFormatR5G6B5);
  device->ReadBack(Rect{0, 0, 1, 1}, &argb4444, 2, kFormatA4R4G4B4);
  uint16_t want565, want4444;
  EncodePixel(&want565, 4, 0xFFFF8040);
  EncodePixel(&want4444, 7, 0xFFFF8040);
  EXPECT_EQ(rgb565, want565);
  EXPECT_EQ(argb4444, want4444);
  uint32_t ticket = device->StartReadBack(Rect{0, 0, 2, 1});
  EXPECT_EQ(ticket, 1u);
  device->Clear(0, nullptr, 1, 0xFF000000, 1, 0);
  uint32_t two[2] = {};
  device->FinishReadBack(ticket, two, 8, kFormatX8R8G8B8);
  EXPECT_EQ(two[0], 0xFFFF8040u);  // the target as it was when the read started
  two[0] = 7;
  device->FinishReadBack(ticket, two, 8, kFormatX8R8G8B8);
  EXPECT_EQ(two[0], 7u);
}

struct TexVertex {
  float x, y, z, rhw, u, v;
};
struct ColorVertex {
  float x, y, z, rhw;
  uint32_t color;
};

// A pre-transformed quad covering pixels [x0, x1) x [y0, y1) with texture
// coordinates 0..1.
void TexturedQuad(gfx::Device& d, int x0, int y0, int x1, int y1) {
  float l = float(x0) - 0.5f, t = float(y0) - 0.5f, r = float(x1) - 0.5f, b = float(y1) - 0.5f;
  TexVertex v[4] = {{l, t, 0, 1, 0, 0}, {r, t, 0, 1, 1, 0}, {r, b, 0, 1, 1, 1}, {l, b, 0, 1, 0, 1}};
  d.Draw(6, 0x104, v, 4, sizeof(TexVertex), nullptr, 0);
}

// Stage 0 passes the vertex colour (the default stage modulates by a
// texture, which an empty stage reads as black).
void UseDiffuse(gfx::Device& d) {
  d.SetTextureStageState(0, 1, 2);
  d.SetTextureStageState(0, 2, 0);
  d.SetTextureStageState(0, 4, 2);
  d.SetTextureStageState(0, 5, 0);
}

void ColorQuad(gfx::Device& d, int x0, int y0, int x1, int y1, uint32_t color) {
  float l = float(x0) - 0.5f, t = float(y0) - 0.5f, r = float(x1) - 0.5f, b = float(y1) - 0.5f;
  ColorVertex v[4] = {{l, t, 0, 1, color}, {r, t, 0, 1, color}, {r, b, 0, 1, color}, {l, b, 0, 1, color}};
  d.Draw(6, 0x44, v, 4, sizeof(ColorVertex), nullptr, 0);
}

// Pillow's DDS reader decodes the same blocks the device samples through a
// 1:1 point-sampled quad; BC interpolation may round differently, so each
// channel may differ by 2.
TEST_F(Device, DxtTexturesMatchPillow) {
  Open(32, 32);
  device->ResetSwapChain(16, 16, false);
  device->SetViewport(Viewport{0, 0, 16, 16, 0, 1});
  std::mt19937 rng(7);
  struct Case {
    Format format;
    const char* fourcc;
    int block;
  } cases[] = {{kFormatDxt1, "DXT1", 8}, {kFormatDxt3, "DXT3", 16}, {kFormatDxt5, "DXT5", 16}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fourcc);
    std::vector<uint8_t> blocks(size_t(4 * 4 * c.block));  // 16x16 texels
    for (uint8_t& b : blocks) b = uint8_t(rng());
    std::string in = ::testing::TempDir() + "gfx_dxt_in_" + std::to_string(getpid()) + ".bin",
                out = ::testing::TempDir() + "gfx_dxt_out_" + std::to_string(getpid()) + ".bin";
    FILE* f = std::fopen(in.c_str(), "wb");
    std::fwrite(blocks.data(), 1, blocks.size(), f);
    std::fclose(f);
    std::string cmd = std::string(TALVO_PYTHON) + " " GFX_TESTS_DIR "/pil_dds.py " + c.fourcc + " 16 16 " + in + " " + out;
    ASSERT_EQ(std::system(cmd.c_str()), 0);
    std::vector<uint8_t> rgba(16 * 16 * 4);
    f = std::fopen(out.c_str(), "rb");
    ASSERT_EQ(std::fread(rgba.data(), 1, rgba.size(), f), rgba.size());
    std::fclose(f);
    uint32_t t = device->CreateTexture(16, 16, 1, c.format, false);
    ASSERT_NE(t, 0u);
    device->UpdateTexture(t, 0, Rect{0, 0, 16, 16}, blocks.data(), uint32_t(4 * c.block));
    device->SetTexture(0, t);
    device->SetTextureStageState(0, 1, 2);     // COLOROP select
    device->SetTextureStageState(0, 2, 2);     // texture
    TexturedQuad(*device, 0, 0, 16, 16);
    std::vector<uint32_t> rgb = Read(0, 0, 16, 16);
    device->SetTextureStageState(0, 2, 0x22);  // texture alpha as grey
    TexturedQuad(*device, 0, 0, 16, 16);
    std::vector<uint32_t> alpha = Read(0, 0, 16, 16);
    int bad = 0;
    for (int i = 0; i < 256 && bad < 5; i++) {
      int want[4] = {rgba[4 * i], rgba[4 * i + 1], rgba[4 * i + 2], rgba[4 * i + 3]};
      int got[4] = {int(rgb[i] >> 16 & 255), int(rgb[i] >> 8 & 255), int(rgb[i] & 255), int(alpha[i] & 255)};
      for (int k = 0; k < 4; k++)
        if (std::abs(want[k] - got[k]) > 2) {
          ADD_FAILURE() << "texel " << i << " channel " << k << ": " << got[k] << " vs Pillow " << want[k];
          bad++;
          break;
        }
    }
  }
}

TEST_F(Device, DrawsAlphaTestCullingIndicesAndCaches) {
  Open(64, 64);
  device->ResetSwapChain(64, 64, false);
  device->SetViewport(Viewport{0, 0, 64, 64, 0, 1});
  UseDiffuse(*device);
  // Alpha test: greater than 128 passes 0x81, not 0x7F.
  device->SetRenderState(15, 1);
  device->SetRenderState(25, 5);
  device->SetRenderState(24, 0x80);
  ColorQuad(*device, 0, 0, 8, 8, 0x7FFF0000);
  ColorQuad(*device, 8, 0, 16, 8, 0x81FF0000);
  device->SetRenderState(15, 0);
  EXPECT_EQ(Pixel(4, 4), 0xFF000000u);
  EXPECT_EQ(Pixel(12, 4), 0xFFFF0000u);
  // Default culling (counter-clockwise faces culled): a triangle clockwise
  // on screen shows, the same triangle wound the other way does not.
  ColorVertex cw[3] = {{20, 0, 0, 1, 0xFF00FF00}, {30, 0, 0, 1, 0xFF00FF00}, {20, 10, 0, 1, 0xFF00FF00}};
  ColorVertex ccw[3] = {{40, 0, 0, 1, 0xFF00FF00}, {40, 10, 0, 1, 0xFF00FF00}, {50, 0, 0, 1, 0xFF00FF00}};
  device->Draw(4, 0x44, cw, 3, sizeof(ColorVertex), nullptr, 0);
  device->Draw(4, 0x44, ccw, 3, sizeof(ColorVertex), nullptr, 0);
  EXPECT_EQ(Pixel(22, 2), 0xFF00FF00u);
  EXPECT_EQ(Pixel(42, 2), 0xFF000000u);
  // A fan of 5 vertices becomes 9 indices; index 12 among 10 points draws 9.
  ColorVertex fan[5] = {{0, 20, 0, 1, 0xFFFFFFFF}, {10, 20, 0, 1, 0xFFFFFFFF}, {10, 30, 0, 1, 0xFFFFFFFF},
                        {0, 30, 0, 1, 0xFFFFFFFF}, {0, 25, 0, 1, 0xFFFFFFFF}};
  device->Draw(6, 0x44, fan, 5, sizeof(ColorVertex), nullptr, 0);
  EXPECT_EQ(Stats().recorded_indices, 9u);
  ColorVertex points[10];
  for (int i = 0; i < 10; i++) points[i] = ColorVertex{float(30 + i), 40, 0, 1, i == 9 ? 0xFF0000FFu : 0xFF000000u};
  uint16_t index = 12;
  device->Draw(1, 0x44, points, 10, sizeof(ColorVertex), &index, 1);
  EXPECT_EQ(Pixel(39, 40), 0xFF0000FFu);
  // Bad draws record nothing.
  uint32_t before = Stats().recorded_cmds;
  device->Draw(4, 0x44, cw, 3, 18, nullptr, 0);
  device->Draw(4, 0x44, cw, 3, 0, nullptr, 0);
  device->Draw(4, 0x44, nullptr, 3, 20, nullptr, 0);
  device->Draw(4, 0x44, cw, 0, 20, nullptr, 0);
  device->Draw(9, 0x44, cw, 3, 20, nullptr, 0);
  EXPECT_EQ(Stats().recorded_cmds, before);
  // Identical draws push their uniforms once; draws differing only in the
  // texture share one pipeline.
  uint32_t a = device->CreateTexture(2, 2, 1, kFormatX8R8G8B8, false);
  uint32_t b = device->CreateTexture(2, 2, 1, kFormatX8R8G8B8, false);
  Pixel(0, 0);
  GpuStats s0 = Stats();
  device->SetTexture(0, a);
  TexturedQuad(*device, 0, 50, 4, 54);
  TexturedQuad(*device, 0, 50, 4, 54);
  device->SetTexture(0, b);
  TexturedQuad(*device, 0, 50, 4, 54);
  Pixel(0, 0);
  GpuStats s1 = Stats();
  EXPECT_EQ(s1.vs_pushes - s0.vs_pushes, 1u);
  EXPECT_LE(s1.pipelines_created - s0.pipelines_created, 1u);
  EXPECT_EQ(s1.pipeline_binds - s0.pipeline_binds, 1u);
}

// A game draws for hours, and every frame changes the uniforms of its draws
// (a turning matrix, fog on for one draw and off for the next). The process
// must not grow with the frames: resident memory after many more frames stays
// within a few MiB of what it was once the pipelines were made. lavapipe of
// Mesa 22 compiled and kept a new copy of a shader for every change of the
// uniforms its branches read (about 1 MiB a draw), which this catches.
TEST_F(Device, FramesOfChangingUniformsKeepMemoryFlat) {
  using namespace d3d;
  Open(64, 64);
  device->ResetSwapChain(64, 64, false);
  device->SetViewport(Viewport{0, 0, 64, 64, 0, 1});
  UseDiffuse(*device);
  device->SetRenderState(kRsLighting, 0);
  device->SetRenderState(kRsCullMode, 1);
  device->SetRenderState(kRsFogColor, 0xFF0000FF);
  device->SetRenderState(kRsFogVertexMode, 3);  // linear, 0 to 1 in view depth
  const float end = 1.0f;
  device->SetRenderState(kRsFogEnd, std::bit_cast<uint32_t>(end));
  struct Vertex {
    float x, y, z;
    uint32_t color;
  };
  // Covers the target at depth 0.5 whatever the rotation about z.
  const Vertex tri[3] = {{-3, -3, 0.5f, 0xFF00FF00}, {3, -3, 0.5f, 0xFF00FF00}, {0, 3, 0.5f, 0xFF00FF00}};
  auto frame = [&](int f) {
    float a = 0.01f * float(f), c = std::cos(a), s = std::sin(a);
    const float world[16] = {c, s, 0, 0, -s, c, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
    device->SetTransform(1, world);
    device->Clear(0, nullptr, 1, 0xFF000000, 1, 0);
    device->SetRenderState(kRsFogEnable, 1);
    device->Draw(4, 0x42, tri, 3, sizeof(Vertex), nullptr, 0);
    device->SetRenderState(kRsFogEnable, 0);
    device->Draw(4, 0x42, tri, 3, sizeof(Vertex), nullptr, 0);
    device->Present();
  };
  EXPECT_LT(ResidentGrowthKiB(frame), 24 * 1024) << "KiB of resident memory grown over 150 frames";
  // The frames drew: the second, unfogged triangle covers the target.
  EXPECT_EQ(Pixel(32, 32), 0xFF00FF00u);
  EXPECT_EQ(Stats().frames_shown, 180u);
}

// Draws recorded before an update see the old texels.
TEST_F(Device, UpdateAfterADrawKeepsTheDrawsTexels) {
  Open(32, 32);
  device->ResetSwapChain(32, 32, false);
  device->SetViewport(Viewport{0, 0, 32, 32, 0, 1});
  uint32_t t = device->CreateTexture(1, 1, 1, kFormatX8R8G8B8, false);
  uint32_t red = 0xFFFF0000, green = 0xFF00FF00;
  device->UpdateTexture(t, 0, Rect{0, 0, 1, 1}, &red, 4);
  device->SetTexture(0, t);
  device->SetTextureStageState(0, 1, 2);
  TexturedQuad(*device, 0, 0, 4, 4);
  device->UpdateTexture(t, 0, Rect{0, 0, 1, 1}, &green, 4);
  TexturedQuad(*device, 4, 0, 8, 4);
  EXPECT_EQ(Pixel(1, 1), red);
  EXPECT_EQ(Pixel(5, 1), green);
  // A cube texture on a fixed-function stage reads as unbound, with a warning.
  uint32_t cube = device->CreateCubeTexture(4, 1, kFormatX8R8G8B8);
  device->SetTexture(0, cube);
  ::testing::internal::CaptureStderr();
  TexturedQuad(*device, 8, 0, 12, 4);
  EXPECT_THAT(::testing::internal::GetCapturedStderr(), HasSubstr("is drawn as unbound"));
  EXPECT_EQ(Pixel(9, 1), 0xFF000000u);
}

// Pillow's answer (gfx/tests/pil_blits.py) for these input bytes.
std::vector<uint32_t> Pillow(const std::string& op, const void* data, size_t bytes, const std::string& args) {
  std::string in = ::testing::TempDir() + "gfx_pil_in_" + std::to_string(getpid()) + ".bin",
              out = ::testing::TempDir() + "gfx_pil_out_" + std::to_string(getpid()) + ".bin";
  std::ofstream(in, std::ios::binary).write(static_cast<const char*>(data), std::streamsize(bytes));
  std::string cmd = std::string(TALVO_PYTHON) + " " GFX_TESTS_DIR "/pil_blits.py " + op + " " + in + " " + out + " " + args;
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::ifstream result(out, std::ios::binary);
  std::string words((std::istreambuf_iterator<char>(result)), std::istreambuf_iterator<char>());
  std::vector<uint32_t> argb(words.size() / 4);
  std::memcpy(argb.data(), words.data(), argb.size() * 4);
  std::remove(in.c_str());
  std::remove(out.c_str());
  return argb;
}

// Every colour channel of `got` within `tolerance` of `want` (rows `width`
// wide); the first few misses are reported with their position.
void ExpectNear(const std::vector<uint32_t>& got, const std::vector<uint32_t>& want, int width, int tolerance) {
  ASSERT_EQ(got.size(), want.size());
  int bad = 0;
  for (size_t i = 0; i < got.size(); i++)
    for (int s = 0; s < 24; s += 8)
      if (std::abs(int(got[i] >> s & 255) - int(want[i] >> s & 255)) > tolerance) {
        if (bad++ < 5)
          ADD_FAILURE() << "pixel " << i % width << "," << i / width << ": " << std::hex << got[i] << ", Pillow "
                        << want[i];
        break;
      }
  EXPECT_EQ(bad, 0);
}

std::vector<uint32_t> RandomWords(size_t n, uint32_t seed, uint32_t or_mask) {
  std::mt19937 rng(seed);
  std::vector<uint32_t> v(n);
  for (uint32_t& w : v) w = rng() | or_mask;
  return v;
}

// StretchRect against Pillow's resize of the same box: point sampling at
// scales whose sample points fall inside texels, bilinear where both mean the
// same (magnifying a whole texture, whose edges clamp). Rectangles reaching
// past either surface draw only the part inside both, at the scale asked.
TEST_F(Device, StretchRectMatchesPillow) {
  Open(64, 64);
  device->ResetSwapChain(64, 64, false);
  const std::vector<uint32_t> texels = RandomWords(8 * 8, 11, 0xFF000000u);
  uint32_t source = device->CreateTexture(8, 8, 1, kFormatX8R8G8B8, true);
  device->UpdateTexture(source, 0, Rect{0, 0, 8, 8}, texels.data(), 32);
  struct Case {
    const char* what;
    Rect from, to;
    bool linear;
    int tolerance;
    // What is drawn when the rectangles reach past a surface: the part
    // inside both (empty: all of from and to).
    Rect inside_from, inside_to;
  } cases[] = {
      {"copy of a box", {1, 2, 7, 6}, {40, 50, 46, 54}, false, 0, {}, {}},
      {"3x magnified, point", {2, 1, 7, 4}, {0, 0, 15, 9}, false, 0, {}, {}},
      {"3x minified, point", {0, 0, 6, 6}, {50, 0, 52, 2}, false, 0, {}, {}},
      {"2x magnified, bilinear", {0, 0, 8, 8}, {20, 20, 36, 36}, true, 2, {}, {}},
      {"copy from past the source's corner", {-2, -3, 6, 5}, {10, 10, 18, 18}, false, 0, {0, 0, 6, 5},
       {12, 13, 18, 18}},
      {"2x magnified past the target's corner", {0, 0, 8, 8}, {56, 56, 72, 72}, false, 0, {0, 0, 4, 4},
       {56, 56, 64, 64}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    device->StretchRect(ColorTarget{source, 0}, c.from, ColorTarget{0, 0}, c.to, c.linear);
    const bool trimmed = c.inside_to.right > c.inside_to.left;
    const Rect from = trimmed ? c.inside_from : c.from, to = trimmed ? c.inside_to : c.to;
    int w = to.right - to.left, h = to.bottom - to.top;
    std::ostringstream args;
    args << "8 8 " << from.left << " " << from.top << " " << from.right << " " << from.bottom << " " << w << " "
         << h << (c.linear ? " bilinear" : " nearest");
    ExpectNear(Read(to.left, to.top, to.right, to.bottom),
               Pillow("resize", texels.data(), texels.size() * 4, args.str()), w, c.tolerance);
  }
}

// BlitBlend lays an image with its alpha over the target as Pillow's
// alpha_composite does.
TEST_F(Device, BlitBlendMatchesPillowsComposite) {
  Open(32, 32);
  device->ResetSwapChain(32, 32, false);
  device->SetViewport(Viewport{0, 0, 32, 32, 0, 1});
  device->Clear(0, nullptr, 1, 0xFF204060, 1, 0);
  std::vector<uint32_t> image = RandomWords(10 * 6, 12, 0);
  image[0] |= 0xFF000000u;   // opaque
  image[1] &= 0x00FFFFFFu;   // clear
  device->BlitBlend(image.data(), 40, Rect{0, 0, 10, 6}, Rect{5, 7, 15, 13});
  ExpectNear(Read(5, 7, 15, 13), Pillow("over", image.data(), image.size() * 4, "10 6 0xFF204060"), 10, 1);
  EXPECT_EQ(Pixel(4, 7), 0xFF204060u);
}

// BlitFront draws into the front buffer only: its pixels as Pillow decodes
// them (and magnified as Pillow's bilinear resize), while the back buffer
// keeps its contents and stays the target of later drawing.
TEST_F(Device, BlitFrontDecodesLikePillowAndLeavesTheBackBuffer) {
  Open(64, 64);
  device->ResetSwapChain(64, 64, false);
  device->SetViewport(Viewport{0, 0, 64, 64, 0, 1});
  device->Clear(0, nullptr, 1, 0xFF102030, 1, 0);
  // Pillow scales 5- and 6-bit fields by 255/31 and 255/63 where the device
  // repeats the top bits: they may differ by one.
  struct Case {
    Format format;
    const char* raw;
    int bytes, tolerance;
  } cases[] = {{kFormatR5G6B5, "BGR;16", 2, 1}, {kFormatX1R5G5B5, "BGR;15", 2, 1}, {kFormatR8G8B8, "BGR", 3, 0},
               {kFormatX8R8G8B8, "BGRX", 4, 0}};
  std::mt19937 rng(13);
  int x = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.raw);
    std::vector<uint8_t> pixels(size_t(6 * 4 * c.bytes));
    for (uint8_t& b : pixels) b = uint8_t(rng());
    device->BlitFront(pixels.data(), uint32_t(6 * c.bytes), c.format, Rect{0, 0, 6, 4}, Rect{x, 0, x + 6, 4});
    std::vector<uint32_t> front(6 * 4);
    device->ReadBackFront(Rect{x, 0, x + 6, 4}, front.data(), 24, kFormatA8R8G8B8);
    ExpectNear(front, Pillow("decode", pixels.data(), pixels.size(), std::string("6 4 '") + c.raw + "'"), 6, c.tolerance);
    x += 8;
  }
  const std::vector<uint32_t> image = RandomWords(8 * 8, 14, 0xFF000000u);
  device->BlitFront(image.data(), 32, kFormatX8R8G8B8, Rect{0, 0, 8, 8}, Rect{0, 16, 16, 32});
  std::vector<uint32_t> front(16 * 16);
  device->ReadBackFront(Rect{0, 16, 16, 32}, front.data(), 64, kFormatA8R8G8B8);
  {
    SCOPED_TRACE("2x magnified");
    ExpectNear(front, Pillow("resize", image.data(), image.size() * 4, "8 8 0 0 8 8 16 16 bilinear"), 16, 2);
  }
  EXPECT_EQ(Pixel(1, 1), 0xFF102030u);
  EXPECT_EQ(Pixel(1, 20), 0xFF102030u);
  device->Clear(0, nullptr, 1, 0xFF00FF00, 1, 0);
  EXPECT_EQ(Pixel(1, 1), 0xFF00FF00u);
  uint32_t kept = 0;
  device->ReadBackFront(Rect{40, 40, 41, 41}, &kept, 4, kFormatA8R8G8B8);
  EXPECT_EQ(kept, 0xFF000000u);
}

TEST_F(Device, BlitsKeyColoursAndKeepEachImage) {
  Open(64, 64);
  device->ResetSwapChain(320, 320, false);
  device->SetViewport(Viewport{0, 0, 320, 320, 0, 1});
  device->Clear(0, nullptr, 1, 0xFF404040, 1, 0);
  uint32_t img[4] = {0xFFFF0000, 0xFF00FF00, 0xFF00FF00, 0xFF0000FF};
  device->Blit(img, 8, kFormatX8R8G8B8, Rect{0, 0, 2, 2}, Rect{0, 0, 2, 2}, true, 0xFF00FF00);
  EXPECT_EQ(Pixel(0, 0), 0xFFFF0000u);
  EXPECT_EQ(Pixel(1, 0), 0xFF404040u);
  EXPECT_EQ(Pixel(1, 1), 0xFF0000FFu);
  // Fill the pool with two small images, then in the next batch replace the
  // second with a larger one and blit two more small ones after it.
  auto solid = [](uint32_t c, int w, int h) { return std::vector<uint32_t>(size_t(w) * h, c); };
  std::vector<uint32_t> small_a = solid(0xFF110000, 4, 4), small_b = solid(0xFF002200, 4, 4);
  device->Blit(small_a.data(), 16, kFormatX8R8G8B8, Rect{0, 0, 4, 4}, Rect{10, 10, 14, 14}, false, 0);
  device->Blit(small_b.data(), 16, kFormatX8R8G8B8, Rect{0, 0, 4, 4}, Rect{20, 10, 24, 14}, false, 0);
  Pixel(0, 0);
  std::vector<uint32_t> big = solid(0xFF0000AA, 300, 300);
  std::vector<uint32_t> c = solid(0xFF333333, 4, 4), e = solid(0xFF555555, 4, 4), f = solid(0xFF777777, 4, 4);
  device->Blit(c.data(), 16, kFormatX8R8G8B8, Rect{0, 0, 4, 4}, Rect{0, 310, 4, 314}, false, 0);
  device->Blit(big.data(), 1200, kFormatX8R8G8B8, Rect{0, 0, 300, 300}, Rect{0, 0, 300, 300}, false, 0);
  device->Blit(e.data(), 16, kFormatX8R8G8B8, Rect{0, 0, 4, 4}, Rect{310, 0, 314, 4}, false, 0);
  device->Blit(f.data(), 16, kFormatX8R8G8B8, Rect{0, 0, 4, 4}, Rect{310, 10, 314, 14}, false, 0);
  EXPECT_EQ(Pixel(150, 150), 0xFF0000AAu);
  EXPECT_EQ(Pixel(311, 1), 0xFF555555u);
  EXPECT_EQ(Pixel(311, 11), 0xFF777777u);
  EXPECT_EQ(Pixel(1, 311), 0xFF333333u);
}

std::map<int, int> g_open;
std::vector<std::string> g_events;
void Begin(Work w) {
  g_open[int(w)]++;
  g_events.push_back("+" + std::to_string(int(w)));
}
void End() { g_events.push_back("-"); }

TEST_F(Device, WorkHooksBalanceAndNest) {
  Open(32, 32);
  device->ResetSwapChain(32, 32, false);
  g_open.clear();
  g_events.clear();
  g_work_begin = Begin;
  g_work_end = End;
  uint32_t t = device->CreateTexture(2, 2, 1, kFormatX8R8G8B8, false);
  uint32_t px[4] = {};
  device->UpdateTexture(t, 0, Rect{0, 0, 2, 2}, px, 8);
  device->SetRenderState(8, 2);  // a new pipeline, made during Present
  ColorQuad(*device, 0, 0, 4, 4, 0xFFFFFFFF);
  device->Present();
  g_work_begin = nullptr;
  g_work_end = nullptr;
  EXPECT_EQ(g_open[0], 2);
  EXPECT_EQ(g_open[3], 1);
  EXPECT_GE(g_open[1], 1);
  int depth = 0, present_at = -1;
  bool pipeline_inside_present = false;
  for (size_t i = 0; i < g_events.size(); i++) {
    if (g_events[i] == "-") {
      depth--;
      if (depth < present_at + 1) present_at = -1;
    } else {
      if (g_events[i] == "+3") present_at = depth;
      if (g_events[i] == "+1" && present_at >= 0) pipeline_inside_present = true;
      depth++;
    }
    ASSERT_GE(depth, 0);
  }
  EXPECT_EQ(depth, 0);
  EXPECT_TRUE(pipeline_inside_present);
}

// The window's pixels as the X server holds them, through xwd and Pillow.
std::vector<uint8_t> Screenshot(const std::string& display, int x, int y) {
  std::string out = ::testing::TempDir() + "gfx_shot_" + std::to_string(getpid()) + ".txt";
  std::string cmd = std::string(TALVO_PYTHON) + " " GFX_TESTS_DIR "/xwd_pixels.py " TALVO_XWD " " + display + " " +
                    std::to_string(x) + " " + std::to_string(y) + " > " + out + " 2>&1";
  if (std::system(cmd.c_str()) != 0) {
    std::ifstream text(out);
    std::stringstream all;
    all << text.rdbuf();
    ADD_FAILURE() << cmd << "\n" << all.str();
  }
  std::vector<uint8_t> rgb(3);
  FILE* f = std::fopen(out.c_str(), "r");
  unsigned r = 0, g = 0, b = 0;
  if (f && std::fscanf(f, "%u %u %u", &r, &g, &b) == 3) rgb = {uint8_t(r), uint8_t(g), uint8_t(b)};
  if (f) std::fclose(f);
  return rgb;
}

TEST_F(Device, PresentLetterboxesIntoTheWindow) {
  Open(400, 300);
  device->ResetSwapChain(200, 100, false);
  device->SetViewport(Viewport{0, 0, 200, 100, 0, 1});
  device->Clear(0, nullptr, 1, 0xFFFF0000, 1, 0);
  GpuStats s0 = Stats();
  device->Present();
  GpuStats s1 = Stats();
  EXPECT_EQ(s1.frames_shown - s0.frames_shown, 1u);
  EXPECT_EQ(s1.bar_clears - s0.bar_clears, 1u);
  EXPECT_EQ(s1.linear_blits - s0.linear_blits, 1u);
  Presentation p = LastPresentation();
  EXPECT_EQ(p.back_width, 200);
  EXPECT_EQ(p.swap_width, 400);
  EXPECT_EQ(p.swap_height, 300);
  EXPECT_EQ(p.fitted.left, 0);
  EXPECT_EQ(p.fitted.top, 50);
  EXPECT_EQ(p.fitted.right, 400);
  EXPECT_EQ(p.fitted.bottom, 250);
  for (int frame = 0; frame < 4; frame++) {
    SCOPED_TRACE(frame);
    device->Clear(0, nullptr, 1, 0xFFFF0000, 1, 0);
    ColorQuad(*device, 0, 0, 4, 4, 0xFF00FF00);
    device->Present();
    SDL_Delay(300);
    EXPECT_EQ(Screenshot(xvfb->display(), 200, 20), (std::vector<uint8_t>{0, 0, 0}));
    EXPECT_EQ(Screenshot(xvfb->display(), 200, 150), (std::vector<uint8_t>{255, 0, 0}));
  }
  // The front buffer holds the frame.
  uint32_t front = 0;
  device->ReadBackFront(Rect{5, 5, 6, 6}, &front, 4, kFormatA8R8G8B8);
  EXPECT_EQ(front, 0xFFFF0000u);
  // At the window's own size: nearest filtering, no bar clear.
  device->ResetSwapChain(400, 300, false);
  GpuStats s2 = Stats();
  device->Present();
  GpuStats s3 = Stats();
  EXPECT_EQ(s3.bar_clears, s2.bar_clears);
  EXPECT_EQ(s3.linear_blits, s2.linear_blits);
  EXPECT_EQ(s3.frames_shown - s2.frames_shown, 1u);
}

uint64_t g_now = 0;
uint64_t FakeClock() { return g_now; }

// Without mailbox the device paces itself: a frame due before the next
// interval is not shown but its work is still submitted.
TEST_F(Device, PacingSkipsEarlyFramesAndMissingSwapchainTexturesKeepTheRecord) {
  GpuSeams seams;
  seams.mailbox = 0;
  seams.refresh_hz = 60;
  seams.clock_ns = FakeClock;
  Open(64, 64, seams);
  device->ResetSwapChain(64, 64, false);
  g_now = 1000000000;
  GpuStats s0 = Stats();
  device->Present();
  g_now += 1000000;  // 1 ms later
  device->Present();
  GpuStats s1 = Stats();
  EXPECT_EQ(s1.frames_shown - s0.frames_shown, 1u);
  EXPECT_EQ(s1.submits - s0.submits, 2u);
  g_now += 16666667;
  device->Present();
  EXPECT_EQ(Stats().frames_shown - s0.frames_shown, 2u);
  CloseDevice();

  NotePresentation(Presentation{1, 2, 3, 4, Rect{5, 6, 7, 8}});
  GpuSeams minimised;
  minimised.no_swapchain_texture = true;
  Open(64, 64, minimised);
  device->ResetSwapChain(32, 32, false);
  device->Present();
  device->PresentFront();
  EXPECT_EQ(Stats().frames_shown, 0u);
  EXPECT_EQ(LastPresentation().swap_height, 4);
}

// PresentFront says whether the window now shows the frame at its own size;
// a caller told no (no swap-chain texture yet) asks again, so a size change
// never leaves the old picture in a corner.
TEST_F(Device, PresentFrontSaysWhetherTheFrameIsShownAtTheWindowsSize) {
  GpuSeams seams;
  seams.no_texture_after_resize = true;
  Open(64, 48, seams);
  device->ResetSwapChain(32, 24, false);
  EXPECT_FALSE(device->PresentFront());
  EXPECT_TRUE(device->PresentFront());
  EXPECT_EQ(LastPresentation().swap_width, 64);
  SDL_SetWindowSize(window, 128, 96);
  SDL_SyncWindow(window);
  SDL_PumpEvents();
  int w = 0, h = 0;
  ASSERT_TRUE(SDL_GetWindowSizeInPixels(window, &w, &h));
  ASSERT_EQ(w, 128);
  EXPECT_FALSE(device->PresentFront());
  bool shown = false;
  for (int i = 0; i < 100 && !shown; i++) shown = device->PresentFront();
  EXPECT_TRUE(shown);
  EXPECT_EQ(LastPresentation().swap_width, 128);
  EXPECT_EQ(LastPresentation().swap_height, 96);
  CloseDevice();

  GpuSeams none;
  none.no_swapchain_texture = true;
  Open(64, 48, none);
  device->ResetSwapChain(32, 24, false);
  EXPECT_FALSE(device->PresentFront());
}

// A failed device creation is a warning and no device.
TEST(DeviceCreation, NoVulkanDriverGivesNullWithAWarning) {
  EXPECT_EXIT(
      {
        int status = 2;
        {
          Xvfb x(64, 64);
          setenv("VK_ICD_FILENAMES", "/nonexistent.json", 1);
          SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "x11");
          if (SDL_Init(SDL_INIT_VIDEO)) {
            SDL_Window* w = SDL_CreateWindow("none", 64, 64, 0);
            std::unique_ptr<gfx::Device> d = CreateGpuDevice(w);
            status = d ? 1 : 0;
          }
          std::fflush(stderr);
        }
        std::_Exit(status);
      },
      ::testing::ExitedWithCode(0), "warning: gfx: SDL_CreateGPUDevice: ");
}

}  // namespace
}  // namespace talvo::gfx::tests
