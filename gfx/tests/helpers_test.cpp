// Pixel formats, vertex sizes, primitive counts, the letterbox rule and the
// presentation record.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "gfx/device.h"
#include "gfx/tests/fvf_cases.h"

namespace talvo::gfx {
namespace {

// Compressed formats count in blocks of 4 by 4 pixels: width 5 needs two blocks, so format 19 at 8
// bytes a block has pitch 16, format 23 at 16 bytes has 32, and height 5 makes two rows. Format 3
// takes 3 bytes a pixel without padding, so width 5 gives 15. Codes 0 and 30 have pitch 0 yet keep
// their row count.
TEST(FormatSizes, PitchRowsAndBits) {
  struct Case {
    uint32_t format;
    unsigned width, pitch, height, rows;
  } cases[] = {
      {19, 5, 16, 5, 2}, {23, 5, 32, 5, 2}, {20, 4, 16, 4, 1}, {1, 5, 20, 5, 5}, {3, 5, 15, 3, 3},
      {4, 3, 6, 7, 7},   {29, 2, 32, 1, 1}, {26, 3, 24, 1, 1}, {0, 5, 0, 5, 5},  {30, 5, 0, 5, 5},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.format);
    EXPECT_EQ(RowPitch(c.format, c.width), c.pitch);
    EXPECT_EQ(RowCount(c.format, c.height), c.rows);
  }
  EXPECT_EQ(BitsPerPixel(0), 0u);
  EXPECT_EQ(BitsPerPixel(19), 4u);
  EXPECT_EQ(BitsPerPixel(29), 128u);
  // Checks both sides of the range edges, where compressed codes end at 23 and float codes begin
  // at 24.
  EXPECT_TRUE(IsCompressed(19) && IsCompressed(23) && !IsCompressed(18) && !IsCompressed(24));
  EXPECT_TRUE(IsFloat(24) && IsFloat(29) && !IsFloat(23) && !IsFloat(30));
}

TEST(FormatPixels, RawAccessIsLittleEndianAndOnlyForOneToFourBytes) {
  uint8_t buf[8] = {0x11, 0x22, 0x33, 0x44, 0x55, 0x66, 0x77, 0x88};
  EXPECT_EQ(RawPixel(buf, 2), 0x44332211u);
  EXPECT_EQ(RawPixel(buf, 3), 0x332211u);
  EXPECT_EQ(RawPixel(buf, 4), 0x2211u);
  EXPECT_EQ(RawPixel(buf, 9), 0x11u);
  EXPECT_EQ(RawPixel(buf, 19), 0u);  // 4 bits: no single-pixel access
  EXPECT_EQ(RawPixel(buf, 26), 0u);
  uint8_t out[8] = {};
  // Formats without single-pixel access must leave the buffer alone, so the four bytes read back
  // below are still zero.
  PutRawPixel(out, 26, 0xFFFFFFFF);
  PutRawPixel(out, 0, 0xFFFFFFFF);
  EXPECT_EQ(RawPixel(out, 2), 0u);
  // A three-byte format stores DD, CC, BB and drops the top byte AA, so out[3] stays zero.
  PutRawPixel(out, 3, 0xAABBCCDD);
  EXPECT_EQ(out[0], 0xDD);
  EXPECT_EQ(out[2], 0xBB);
  EXPECT_EQ(out[3], 0x00);
}

// Formats the decoder does not handle, such as 13 and 24, give opaque magenta 0xFFFF00FF. A format
// without alpha decodes as opaque: format 3 turns 0x123456 into 0xFF123456.
TEST(FormatPixels, DecodeAndEncodeEdgeValues) {
  struct Case {
    uint32_t format, stored, argb;
  } decode[] = {
      {4, 0xFFFF, 0xFFFFFFFF}, {9, 0xFF, 0xFFFCFCFF}, {1, 0x00123456, 0xFF123456}, {2, 0x00123456, 0x00123456},
      {3, 0x123456, 0xFF123456}, {10, 0x80, 0x80000000}, {11, 0x40, 0xFF404040}, {12, 0x8040, 0x80404040},
      {8, 0x0F00, 0xFFFF0000}, {5, 0x0000, 0xFF000000}, {6, 0x7FFF, 0x00FFFFFF}, {13, 0x12, 0xFFFF00FF},
      {14, 0x1234, 0xFFFF00FF}, {24, 0x3C00, 0xFFFF00FF}, {0, 0, 0xFFFF00FF},
  };
  for (const Case& c : decode) {
    SCOPED_TRACE(c.format);
    uint8_t buf[4];
    // Format 2 stores four bytes, low byte first, so one write also serves the narrower formats in
    // the table.
    PutRawPixel(buf, 2, c.stored);
    EXPECT_EQ(DecodePixel(buf, c.format), c.argb);
  }
  // Format 7 keeps one hex digit per channel, so 0xF0102030 becomes 0xF123. Format 6 has a single
  // alpha bit, which 0x7F leaves clear, and its full green is 0x03E0. Format 11 weighs blue at
  // about 0.11, so 255 becomes 28.
  struct Enc {
    uint32_t format, argb, stored;
  } encode[] = {
      {11, 0xFFFFFFFF, 255}, {11, 0xFF0000FF, 28},      {12, 0x80FFFFFF, 0x80FF}, {4, 0xFFFF0000, 0xF800},
      {5, 0x80FFFFFF, 0xFFFF}, {6, 0x7F00FF00, 0x03E0}, {7, 0xF0102030, 0xF123},  {9, 0xFFFFFFFF, 0xFF},
      {1, 0x12345678, 0x12345678}, {10, 0x7F000000, 0x7F},
  };
  for (const Enc& c : encode) {
    SCOPED_TRACE(c.format);
    uint8_t buf[4] = {};
    EncodePixel(buf, c.format, c.argb);
    EXPECT_EQ(RawPixel(buf, c.format), c.stored);
  }
}

// Pillow's raw decoders for every 16-bit value. Pillow scales 5- and 6-bit
// fields by 255/31 and 255/63 where the device repeats the top bits, which
// differs by at most one; the 4-bit layouts must agree exactly.
TEST(FormatPixels, SixteenBitLayoutsMatchPillow) {
  std::string path = ::testing::TempDir() + "gfx_pil_formats_" + std::to_string(getpid()) + ".bin";
  std::string cmd = std::string(TALVO_PYTHON) + " " + GFX_TESTS_DIR "/pil_formats.py " + path;
  ASSERT_EQ(std::system(cmd.c_str()), 0) << cmd;
  // Four tables of 65536 words, in the order of formats below: value 1 of format 6 (k = 2) is word
  // 131073.
  std::vector<uint32_t> want(4 * 65536);
  FILE* f = std::fopen(path.c_str(), "rb");
  ASSERT_NE(f, nullptr);
  ASSERT_EQ(std::fread(want.data(), 4, want.size(), f), want.size());
  std::fclose(f);
  const uint32_t formats[4] = {4, 5, 6, 7};
  for (int k = 0; k < 4; k++) {
    int bad = 0;
    // Stops a format after five bad values, so one broken layout does not flood the output or hide
    // the next.
    for (uint32_t v = 0; v < 65536 && bad < 5; v++) {
      uint8_t buf[2] = {uint8_t(v), uint8_t(v >> 8)};
      uint32_t got = DecodePixel(buf, formats[k]), exp = want[k * 65536 + v];
      int tolerance = formats[k] == 7 ? 0 : 1;
      for (int shift = 0; shift < 32; shift += 8) {
        int d = int((got >> shift) & 255) - int((exp >> shift) & 255);
        if (d > tolerance || d < -tolerance) {
          ADD_FAILURE() << "format " << formats[k] << " value " << std::hex << v << ": " << got << " vs " << exp;
          bad++;
          break;
        }
      }
    }
  }
}

TEST(VertexFormats, StrideOfCodes) {
  for (const tests::FvfCase& c : tests::kFvfCases) EXPECT_EQ(FvfStride(c.code), c.stride) << std::hex << c.code;
  // Texture-set counts past 8 stop at 8 sets (each 2 floats here).
  EXPECT_EQ(FvfStride(0x002 | 0xF00), 12u + 8 * 8);
  // Nine sets is the first count past the limit; the stride stays 12 + 64 = 76 bytes.
  EXPECT_EQ(FvfStride(0x002 | 0x900), 12u + 8 * 8);
}

// Leftover vertices are dropped: 7 vertices of type 2 make 3 pairs, 8 of type 4 make 2 triples.
// Types 3, 5 and 6 subtract 1 or 2 from the count, which must give 0 and not wrap when there are
// too few. Types 0 and 7 give 0.
TEST(VertexFormats, PrimitiveCounts) {
  struct Case {
    uint32_t type, count, primitives;
  } cases[] = {{1, 7, 7}, {2, 7, 3}, {3, 0, 0}, {3, 4, 3}, {4, 8, 2}, {5, 1, 0},
               {5, 5, 3}, {6, 2, 0}, {6, 5, 3}, {7, 9, 0}, {0, 9, 0}};
  for (const Case& c : cases) EXPECT_EQ(PrimitiveCountFromVertices(c.type, c.count), c.primitives) << c.type;
}

TEST(Letterbox, FitRectAndFramePoint) {
  // The tighter side sets the scale: 640x480 in 1920x1080 becomes 1440 wide, with bars of 240. An
  // empty frame fills the window. In the last case 2000000000 * 3 no longer fits 32 bits.
  struct Case {
    int w, h, W, H;
    Rect r;
  } cases[] = {
      {640, 480, 1920, 1080, {240, 0, 1680, 1080}}, {640, 480, 640, 480, {0, 0, 640, 480}},
      {0, 480, 800, 600, {0, 0, 800, 600}},         {640, 480, 640, 1000, {0, 260, 640, 740}},
      {3, 1, 4, 4, {0, 1, 4, 2}},                  {100000, 3, 2000000000, 2000000000, {0, 999970000, 2000000000, 1000030000}},
  };
  for (const Case& c : cases) {
    Rect r = FitRect(c.w, c.h, c.W, c.H);
    EXPECT_EQ(r.left, c.r.left);
    EXPECT_EQ(r.top, c.r.top);
    EXPECT_EQ(r.right, c.r.right);
    EXPECT_EQ(r.bottom, c.r.bottom);
  }
  // Points in the bars clamp to the nearest frame edge. Inside, fractions are cut off: 1679.9
  // gives 1439.9 * 640 / 1440 = 639.96, so 639.
  struct Point {
    float x, y;
    int ox, oy;
  } points[] = {{10, 500, 0, 500 * 480 / 1080},  // left bar
                {1919, 1079, 639, 479},          // bottom-right corner
                {240, 0, 0, 0},
                {1679.9f, 540, 639, 240},
                {1800, -5, 639, 0}};
  for (const Point& p : points) {
    // Starting at -1 shows up an output that FramePoint leaves unwritten.
    int x = -1, y = -1;
    FramePoint(640, 480, 1920, 1080, p.x, p.y, &x, &y);
    EXPECT_EQ(x, p.ox) << p.x;
    EXPECT_EQ(y, p.oy) << p.y;
  }
  int x = -1, y = -1;
  FramePoint(0, 0, 100, 100, 50, 50, &x, &y);
  EXPECT_EQ(x, 0);
  EXPECT_EQ(y, 0);
}

TEST(PresentationRecord, StartsZeroAndCopiesWhole) {
  // Must be read before the writer thread starts, while the record is still zero.
  Presentation p = LastPresentation();
  EXPECT_EQ(p.back_width, 0);
  EXPECT_EQ(p.fitted.bottom, 0);
  std::atomic<bool> stop{false};
  // Each record holds one number in all its fields, so a copy that mixes two writes shows up as
  // unequal fields.
  std::thread writer([&] {
    for (int i = 1; !stop; i++) NotePresentation(Presentation{i, i, i, i, Rect{i, i, i, i}});
  });
  for (int n = 0; n < 200000; n++) {
    Presentation q = LastPresentation();
    int v = q.back_width;
    ASSERT_TRUE(q.back_height == v && q.swap_width == v && q.swap_height == v && q.fitted.left == v &&
                q.fitted.top == v && q.fitted.right == v && q.fitted.bottom == v);
  }
  // The writer loops until this is set, so it has to come before join.
  stop = true;
  writer.join();
}

TEST(Factory, OnlyTheGpuBackendMakesDevices) {
  EXPECT_EQ(CreateDevice(kBackendD3D9, nullptr), nullptr);
  EXPECT_EQ(CreateDevice(Backend(7), nullptr), nullptr);
}

}  // namespace
}  // namespace talvo::gfx
