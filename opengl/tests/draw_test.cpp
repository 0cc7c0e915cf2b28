// Vertices and draws: primitive conversion, index remapping, the mapped
// vertex layout (decoded independently by Python's struct) and oversized or
// malformed draws.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstring>
#include <string>

#include "opengl/context.h"
#include "opengl/tests/recording_device.h"

namespace talvo::gl::tests {
namespace {

using Calls = std::vector<std::string>;

// Drives the GL context with client arrays, index lists and immediate mode, and compares what
// reaches a recording device. The fixture fills a position array whose x is the element number, so
// the first float of a mapped vertex tells which source element it came from. Draws add their call
// strings to dev.calls and leave the latest mapped data in dev.vertices and dev.indices, which the
// helpers read back. Calls pile up across draws, so a test clears them before the draw it
// examines.
class GlDraw : public ::testing::Test {
 protected:
  // Declared before gl because members are destroyed in reverse order: the context holds a pointer
  // to this device and must go first.
  RecordingDevice dev;
  std::unique_ptr<Context> gl = std::make_unique<Context>(&dev, 64, 64);
  std::vector<float> positions;

  void SetUp() override {
    // 70000 elements go past the 65536 vertices that 16-bit indices can address, so a draw can be
    // too long for one piece. Floats hold integers exactly up to 2^24, so x compares equal to the
    // element number.
    for (int i = 0; i < 70000; i++) {
      positions.push_back(float(i));
      positions.push_back(float(i % 7));
      positions.push_back(0.5f);
    }
    gl->VertexPointer(3, kFloat, 0, positions.data());
    gl->SetClientState(kVertexArray, true);
    dev.calls.clear();
  }
  // A complete 1x1 texture on unit 0, so one coordinate pair is written.
  void EnableOneTexture() {
    uint32_t name;
    gl->GenTextures(1, &name);
    gl->BindTexture(kTexture2D, name);
    gl->TexImage2D(kTexture2D, 0, kRgb, 1, 1, 0, kRgb, kUnsignedByte, nullptr);
    float lin = float(kLinear);
    gl->TexParameter(kTexture2D, kTextureMinFilter, &lin);
    gl->SetEnabled(kTexture2D, true);
  }
  std::vector<uint16_t> Indices() const { return dev.indices; }
  // The first float of each mapped vertex: the source element, by the fixture's positions.
  std::vector<float> SourceXs() const {
    std::vector<float> xs;
    // Steps by the stride of the last map, so wider vertices still yield one x each. After a draw
    // that went out in pieces this sees the last piece only.
    for (size_t off = 0; off + 4 <= dev.vertices.size(); off += dev.last_stride) {
      float x;
      std::memcpy(&x, dev.vertices.data() + off, 4);
      xs.push_back(x);
    }
    return xs;
  }
};

// Python's struct decodes the mapped bytes with the given layout.
std::string PythonUnpack(const std::string& layout, const std::vector<uint8_t>& bytes) {
  std::string hex;
  char b[3];
  for (uint8_t c : bytes) {
    snprintf(b, sizeof b, "%02x", c);
    hex += b;
  }
  // The single quotes keep the shell from taking the < of the layout as a redirection. iter_unpack
  // raises an error unless the byte count is a whole multiple of the layout's size, so leftover
  // bytes show up as a non-zero exit status at pclose.
  std::string cmd = std::string(TALVO_PYTHON) +
                    " -c 'import struct,sys; print(list(struct.iter_unpack(sys.argv[1], bytes.fromhex(sys.argv[2]))))' '" +
                    layout + "' " + hex;
  FILE* p = popen(cmd.c_str(), "r");
  std::string out;
  char buf[4096];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  if (p) EXPECT_EQ(pclose(p), 0);
  return out;
}

TEST_F(GlDraw, PrimitiveModesBecomeDevicePrimitives) {
  struct Case {
    uint32_t mode;
    int first, count;
    const char* draw;
    std::vector<uint16_t> indices;
    std::vector<float> xs;
  };
  // Indices count from the first mapped vertex, so the line loop from element 5 maps elements 5,
  // 6, 7 as 0, 1, 2 and closes with an extra 0. Seven quad vertices hold one whole quad, split
  // into triangles 0 1 2 and 0 2 3, yet all seven are mapped. Quad strips and polygons keep their
  // vertex order and go out as a strip and a fan.
  const Case cases[] = {
      {kPoints, 0, 2, "DrawMapped 1 0x42", {0, 1}, {0, 1}},
      {kLines, 0, 2, "DrawMapped 2 0x42", {0, 1}, {0, 1}},
      {kLineLoop, 5, 3, "DrawMapped 3 0x42", {0, 1, 2, 0}, {5, 6, 7}},
      {kLineStrip, 0, 3, "DrawMapped 3 0x42", {0, 1, 2}, {0, 1, 2}},
      {kTriangles, 0, 3, "DrawMapped 4 0x42", {0, 1, 2}, {0, 1, 2}},
      {kTriangleStrip, 0, 4, "DrawMapped 5 0x42", {0, 1, 2, 3}, {0, 1, 2, 3}},
      {kTriangleFan, 0, 4, "DrawMapped 6 0x42", {0, 1, 2, 3}, {0, 1, 2, 3}},
      {kQuads, 0, 7, "DrawMapped 4 0x42", {0, 1, 2, 0, 2, 3}, {0, 1, 2, 3, 4, 5, 6}},
      {kQuadStrip, 0, 4, "DrawMapped 5 0x42", {0, 1, 2, 3}, {0, 1, 2, 3}},
      {kPolygon, 0, 5, "DrawMapped 6 0x42", {0, 1, 2, 3, 4}, {0, 1, 2, 3, 4}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.mode);
    dev.calls.clear();
    gl->DrawArrays(c.mode, c.first, c.count);
    EXPECT_EQ(dev.calls.back(), c.draw);
    EXPECT_EQ(Indices(), c.indices);
    EXPECT_EQ(SourceXs(), c.xs);
  }
  dev.calls.clear();
  gl->DrawArrays(kQuads, 0, 3);  // no whole quad: nothing at all
  gl->DrawArrays(kTriangles, 0, 0);
  EXPECT_TRUE(dev.calls.empty());
  EXPECT_EQ(gl->GetError(), 0u);
}

TEST_F(GlDraw, FirstDrawBeginsTheSceneAndAppliesStateTexturesMatrices) {
  gl->DrawArrays(kTriangles, 0, 3);
  const Calls& c = dev.calls;
  ASSERT_GE(c.size(), 4u);
  EXPECT_EQ(c.front(), "BeginScene");
  EXPECT_EQ(c[1], "RS 7 0");
  auto at = [&](const std::string& s) { return std::find(c.begin(), c.end(), s) - c.begin(); };
  EXPECT_LT(at("RS 152 0"), at("SetTexture 0 0"));
  EXPECT_LT(at("SetTexture 0 0"), at("SetTransform 1"));
  EXPECT_LT(at("SetViewport 0 0 64 64 0 1"), at("MapDraw 3 16 3"));
  dev.calls.clear();
  // With nothing changed between the draws, the scene, render states, matrices and viewport are
  // not sent again; only the texture binding is. The 16 is the stride in bytes: three position
  // floats and a packed colour.
  gl->DrawArrays(kTriangles, 0, 3);
  EXPECT_EQ(dev.calls, (Calls{"SetTexture 0 0", "MapDraw 3 16 3", "DrawMapped 4 0x42"}));
}

TEST_F(GlDraw, DrawElementsMapsEachDistinctIndexOnce) {
  // Mapped vertices follow first use, not numeric order: 1000 becomes 0, 1002 becomes 1, the
  // second 1000 reuses 0, and 1001 becomes 2. The fourth index completes no triangle but stays in
  // the mapped list.
  const uint16_t idx[4] = {1000, 1002, 1000, 1001};
  gl->DrawElements(kTriangles, 4, kUnsignedShort, idx);
  EXPECT_EQ(SourceXs(), (std::vector<float>{1000, 1002, 1001}));
  EXPECT_EQ(Indices(), (std::vector<uint16_t>{0, 1, 0, 2}));
  const uint8_t bytes[3] = {3, 2, 3};
  gl->DrawElements(kPoints, 3, kUnsignedByte, bytes);
  EXPECT_EQ(SourceXs(), (std::vector<float>{3, 2}));
  EXPECT_EQ(Indices(), (std::vector<uint16_t>{0, 1, 0}));
}

// The read check is asked for exactly what each draw reads: the index list,
// and each array it reads over the vertices it reads, whichever way the
// stride runs; never for arrays the draw leaves alone or immediate mode.
struct Read {
  const void* p;
  int64_t offset, n;
  bool operator==(const Read&) const = default;
};
// Filled by the read-check callback, which captures nothing and so needs storage outside the
// test's locals.
std::vector<Read> g_reads;

TEST_F(GlDraw, ReadCheckCoversWhatEachDrawReads) {
  static const uint16_t kIdx[3] = {5, 1, 3};
  static const float kNormals[30] = {};
  static const float kTex[30] = {};
  static const uint8_t kColours[64] = {};
  const float* pos = positions.data();
  struct Case {
    const char* name;
    void (*draw)(Context& gl, const float* pos);
    std::vector<Read> reads;
  };
  // Offsets are bytes from the array's base. Positions take 12 bytes, so elements 2 to 4 start at
  // 24 and span 36. Indices 5, 1, 3 cost 6 bytes of list and then the whole range 1 to 5, which is
  // 5 * 12 = 60 bytes from 12. With stride -12 the third vertex lies at -24, and the span runs up
  // to 12 past the base. Element 4 of a 3-byte colour with stride 8 is 3 bytes at 32.
  const Case cases[] = {
      {"arrays", [](Context& gl, const float*) { gl.DrawArrays(kTriangles, 2, 3); }, {{pos, 24, 36}}},
      {"elements", [](Context& gl, const float*) { gl.DrawElements(kTriangles, 3, kUnsignedShort, kIdx); },
       {{kIdx, 0, 6}, {pos, 12, 60}}},
      {"normals unlit",
       [](Context& gl, const float*) {
         gl.NormalPointer(kFloat, 0, kNormals);
         gl.SetClientState(kNormalArray, true);
         gl.DrawArrays(kTriangles, 0, 3);
       },
       {{pos, 0, 36}}},
      {"normals lit",
       [](Context& gl, const float*) {
         gl.NormalPointer(kFloat, 0, kNormals);
         gl.SetClientState(kNormalArray, true);
         gl.SetEnabled(kLighting, true);
         gl.DrawArrays(kTriangles, 0, 3);
       },
       {{pos, 0, 36}, {kNormals, 0, 36}}},
      {"colours",
       [](Context& gl, const float*) {
         gl.ColorPointer(4, kUnsignedByte, 0, kColours);
         gl.SetClientState(kColorArray, true);
         gl.DrawArrays(kTriangles, 1, 3);
       },
       {{pos, 12, 36}, {kColours, 4, 12}}},
      {"texture coordinates untextured",
       [](Context& gl, const float*) {
         gl.TexCoordPointer(2, kFloat, 0, kTex);
         gl.SetClientState(kTextureCoordArray, true);
         gl.DrawArrays(kTriangles, 0, 3);
       },
       {{pos, 0, 36}}},
      {"texture coordinates textured",
       [](Context& gl, const float*) {
         uint32_t name;
         gl.GenTextures(1, &name);
         gl.BindTexture(kTexture2D, name);
         gl.TexImage2D(kTexture2D, 0, kRgb, 1, 1, 0, kRgb, kUnsignedByte, nullptr);
         const float lin = float(kLinear);
         gl.TexParameter(kTexture2D, kTextureMinFilter, &lin);
         gl.SetEnabled(kTexture2D, true);
         gl.TexCoordPointer(2, kFloat, 0, kTex);
         gl.SetClientState(kTextureCoordArray, true);
         gl.DrawArrays(kTriangles, 0, 3);
       },
       {{pos, 0, 36}, {kTex, 0, 24}}},
      {"negative stride",
       [](Context& gl, const float* p) {
         gl.VertexPointer(3, kFloat, -12, p + 30);
         gl.DrawArrays(kTriangles, 0, 3);
       },
       {{pos + 30, -24, 36}}},
      {"array element",
       [](Context& gl, const float*) {
         gl.ColorPointer(3, kUnsignedByte, 8, kColours);
         gl.SetClientState(kColorArray, true);
         gl.Begin(kPoints);
         gl.ArrayElement(4);
         gl.End();
       },
       {{pos, 48, 12}, {kColours, 32, 3}}},
      {"immediate mode",
       [](Context& gl, const float*) {
         gl.Begin(kTriangles);
         for (int i = 0; i < 3; i++) gl.Vertex(float(i), 0, 0);
         gl.End();
       },
       {}},
  };
  for (const Case& c : cases) {
    // A new context per case, so arrays and enables set by one case do not add reads to the next.
    gl = std::make_unique<Context>(&dev, 64, 64);
    gl->VertexPointer(3, kFloat, 0, pos);
    gl->SetClientState(kVertexArray, true);
    gl->SetReadCheck([](const void* p, int64_t offset, int64_t n) { g_reads.push_back(Read{p, offset, n}); });
    g_reads.clear();
    c.draw(*gl, pos);
    EXPECT_EQ(g_reads.size(), c.reads.size()) << c.name;
    for (size_t i = 0; i < std::min(g_reads.size(), c.reads.size()); i++)
      EXPECT_TRUE(g_reads[i] == c.reads[i]) << c.name << " read " << i << ": " << g_reads[i].p << " "
                                            << g_reads[i].offset << " " << g_reads[i].n;
  }
}

TEST_F(GlDraw, IndexRangeLimit) {
  uint32_t wide[2] = {0, 0x1000000};
  gl->SetClientState(kVertexArray, false);  // the current position: nothing read at the far index
  dev.calls.clear();
  // Wider than the remap table: drawn as the list stands, no error.
  gl->DrawElements(kPoints, 2, kUnsignedInt, wide);
  EXPECT_EQ(dev.calls.back(), "DrawMapped 1 0x42");
  EXPECT_EQ(gl->GetError(), 0u);
  // 0xFFFFFF is within: the remap table spans it, the draw maps two vertices.
  wide[1] = 0xFFFFFF;
  gl->DrawElements(kPoints, 2, kUnsignedInt, wide);
  EXPECT_EQ(dev.calls.back(), "DrawMapped 1 0x42");
  EXPECT_EQ(Indices(), (std::vector<uint16_t>{0, 1}));
  // A type that is not an index type is an enum error, a null list a value error. Each is read
  // before the next call, since GetError clears the stored one.
  gl->DrawElements(kPoints, 2, kFloat, wide);
  EXPECT_EQ(gl->GetError(), uint32_t(kInvalidEnum));
  gl->DrawElements(kPoints, 2, kUnsignedInt, nullptr);
  EXPECT_EQ(gl->GetError(), uint32_t(kInvalidValue));
}

TEST_F(GlDraw, VertexCountLimits) {
  gl->DrawArrays(kTriangles, 0, 65536);
  EXPECT_EQ(dev.calls.back(), "DrawMapped 4 0x42");
  dev.calls.clear();
  gl->DrawArrays(kTriangles, -1, 3);
  gl->DrawArrays(kTriangles, 0, -3);
  EXPECT_TRUE(dev.calls.empty());
  EXPECT_EQ(gl->GetError(), uint32_t(kInvalidValue));
  // Longer draws go to the device in pieces of whole triangles.
  gl->DrawArrays(kTriangles, 0, 65538);
  EXPECT_EQ(dev.With("DrawMapped").size(), 2u);
  EXPECT_EQ(gl->GetError(), 0u);
  dev.calls.clear();
  // 65537 distinct indices, or a range too wide to remap, go in pieces too.
  std::vector<uint32_t> idx(65537);
  for (size_t i = 0; i < idx.size(); i++) idx[i] = uint32_t(i);
  gl->DrawElements(kPoints, int(idx.size()), kUnsignedInt, idx.data());
  EXPECT_EQ(dev.With("DrawMapped").size(), 2u);
  // The device keeps the last map, so this looks at the second piece: the one point left over
  // after the first 65536.
  EXPECT_EQ(SourceXs().front(), 65536.0f);
  dev.calls.clear();
  const uint32_t wide[3] = {0, 0x2000000, 1};
  gl->SetClientState(kVertexArray, false);  // no array so long: the current vertex
  gl->DrawElements(kTriangles, 3, kUnsignedInt, wide);
  gl->SetClientState(kVertexArray, true);
  EXPECT_EQ(dev.With("DrawMapped").size(), 1u);
  EXPECT_EQ(gl->GetError(), 0u);
  dev.calls.clear();
  // Immediate mode draws past the limit in pieces too.
  gl->Begin(kPoints);
  for (int i = 0; i < 70000; i++) gl->Vertex(1, 2, 3);
  gl->End();
  EXPECT_EQ(dev.With("DrawMapped").size(), 2u);
}

// Entries of earlier draws never match: after 65535 draws the table is zeroed
// and the stamp starts again at 1.
TEST_F(GlDraw, RemapStampWraps) {
  // Element 11 needs index 1 in a but index 0 in b, so draws that alternate between the lists
  // disagree about it.
  const uint32_t a[3] = {10, 11, 10};
  const uint32_t b[3] = {11, 12, 11};
  // Recording is off for the long run-up; the three draws checked after it are numbers 65535,
  // 65536 and 65537, on both sides of the wrap.
  dev.record = false;
  for (int i = 0; i < 65534; i++) gl->DrawElements(kPoints, 3, kUnsignedInt, (i & 1) ? b : a);
  dev.record = true;
  for (int i = 0; i < 3; i++) {
    gl->DrawElements(kPoints, 3, kUnsignedInt, a);
    EXPECT_EQ(SourceXs(), (std::vector<float>{10, 11}));
    EXPECT_EQ(Indices(), (std::vector<uint16_t>{0, 1, 0}));
  }
}

TEST_F(GlDraw, ImmediateModeLayoutDecodedByPython) {
  gl->SetEnabled(kLighting, true);
  EnableOneTexture();
  gl->Begin(kTriangles);
  gl->Color(1, 0.5f, 0.25f, 1);
  gl->Normal(0, 0, 1);
  gl->TexCoord(0, 0.25f, 0.75f);
  gl->Vertex(1, 2, 3);
  gl->Color(0, 0, 0, 0);
  gl->Vertex(4, 5, 6, 0.5f);
  gl->TexCoord(0, 1, 0);
  gl->Vertex(7, 8, 9);
  gl->End();
  EXPECT_EQ(dev.calls.back(), "DrawMapped 4 0x4152");
  // Position with w, normal, colour, one coordinate pair. The normal is there because lighting is
  // on, and w because the second vertex has 0.5; one layout serves the whole draw, so the other
  // vertices carry 1.0.
  EXPECT_EQ(dev.last_stride, 16u + 12 + 4 + 8);
  // Attributes not set again carry over: the second vertex repeats the coordinates 0.25, 0.75, and
  // the third the zero colour. The colour 4294934592 is 0xFFFF8040: alpha, red, green, blue from
  // the top byte down, with 0.5 * 255 = 127.5 rounded to 128 and 0.25 * 255 = 63.75 to 64.
  EXPECT_EQ(PythonUnpack("<4f3fI2f", dev.vertices),
            "[(1.0, 2.0, 3.0, 1.0, 0.0, 0.0, 1.0, 4294934592, 0.25, 0.75), "
            "(4.0, 5.0, 6.0, 0.5, 0.0, 0.0, 1.0, 0, 0.25, 0.75), "
            "(7.0, 8.0, 9.0, 1.0, 0.0, 0.0, 1.0, 0, 1.0, 0.0)]\n");
  // End without Begin, Begin inside Begin.
  gl->End();
  EXPECT_EQ(gl->GetError(), uint32_t(kInvalidOperation));
  gl->Begin(kPoints);
  gl->Begin(kPoints);
  EXPECT_EQ(gl->GetError(), uint32_t(kInvalidOperation));
  gl->TexGeni(kS, kTextureGenMode, kEyeLinear);
  EXPECT_EQ(gl->GetError(), uint32_t(kInvalidOperation));
  gl->End();
}

TEST_F(GlDraw, ArrayTypesAndConversionsDecodedByPython) {
  const uint8_t colours[] = {10, 20, 30, 0, 255, 128};
  const int16_t pos[] = {-2, 3, 300, 4, 5, 6};
  const double tex[] = {0.5, 2.0, -1.0, 4.0};
  gl->VertexPointer(2, kShort, 6, pos);  // stride 6 skips the third short
  gl->ColorPointer(3, kUnsignedByte, 0, colours);
  gl->SetClientState(kColorArray, true);
  EnableOneTexture();
  gl->TexCoordPointer(2, kDouble, 0, tex);
  gl->SetClientState(kTextureCoordArray, true);
  gl->DrawArrays(kLines, 0, 2);
  EXPECT_EQ(dev.calls.back(), "DrawMapped 2 0x142");
  // A missing z is 0 and a missing alpha is 255: colour 10, 20, 30 packs to 0xFF0A141E, which is
  // 4278850590. No w is written, since two shorts imply 1.
  EXPECT_EQ(PythonUnpack("<3fI2f", dev.vertices),
            "[(-2.0, 3.0, 0.0, 4278850590, 0.5, 2.0), (4.0, 5.0, 0.0, 4278255488, -1.0, 4.0)]\n");
  // Signed normalised colours: (2c + 1) / 255.
  const int8_t signed_colours[] = {-128, 127, 0, 63};
  // By that formula -128 gives -1, which clamps to 0; 127 gives 1, byte 0xFF; 0 gives 1/255, byte
  // 0x01; and 63 gives 127/255, byte 0x7F, as the alpha.
  gl->ColorPointer(4, kByte, 0, signed_colours);
  gl->DrawArrays(kPoints, 0, 1);
  uint32_t c;
  std::memcpy(&c, dev.vertices.data() + 12, 4);
  EXPECT_EQ(c, 0x7F00FF01u);
}

TEST_F(GlDraw, FourFloatPositionsOnlyWhenSomeWIsNotOne) {
  float p4[] = {0, 0, 0, 1, 1, 0, 0, 1, 0, 1, 0, 1};
  gl->VertexPointer(4, kFloat, 0, p4);
  gl->DrawArrays(kTriangles, 0, 3);
  EXPECT_EQ(dev.calls.back(), "DrawMapped 4 0x42");
  // This is the second vertex's w. One w other than 1 widens every vertex of the draw from 16 to
  // 20 bytes.
  p4[7] = 0.5f;
  gl->DrawArrays(kTriangles, 0, 3);
  EXPECT_EQ(dev.calls.back(), "DrawMapped 4 0x4042");
  EXPECT_EQ(dev.last_stride, 20u);
  gl->SetClientState(kVertexArray, false);
  // Outside Begin/End this sets the current position, which the draw uses while the vertex array
  // is off; its w of 2 asks for the four-float layout.
  gl->Vertex(1, 2, 3, 2);
  gl->DrawArrays(kPoints, 0, 1);
  EXPECT_EQ(dev.calls.back(), "DrawMapped 1 0x4042");
}

// An unknown mode is reported at glBegin, which then does not begin.
TEST_F(GlDraw, UnknownModeLeavesBeginEnd) {
  dev.calls.clear();
  gl->Begin(12);
  EXPECT_EQ(gl->GetError(), uint32_t(kInvalidEnum));
  EXPECT_FALSE(gl->Inside());
  for (int i = 0; i < 3; i++) gl->Vertex(0, 0, 0);
  gl->End();
  EXPECT_EQ(gl->GetError(), uint32_t(kInvalidOperation));
  EXPECT_TRUE(dev.calls.empty());
  gl->Begin(kPoints);
  EXPECT_EQ(gl->GetError(), 0u);
  gl->ArrayElement(4);
  gl->End();
  EXPECT_EQ(SourceXs(), (std::vector<float>{4}));
  dev.calls.clear();
  gl->ArrayElement(4);  // outside Begin/End: no effect
  EXPECT_TRUE(dev.calls.empty());
  gl->SetClientState(0x8077, true);  // the colour-index array: legal, kept
  EXPECT_EQ(gl->GetError(), 0u);
  gl->SetClientState(0x8099, true);
  EXPECT_EQ(gl->GetError(), uint32_t(kInvalidEnum));
}

TEST_F(GlDraw, EachFrameBeginsOneSceneAndResizeRestoresTheViewport) {
  gl->DrawArrays(kPoints, 0, 1);
  gl->DrawArrays(kPoints, 0, 1);
  gl->Clear(kColorBufferBit);
  EXPECT_EQ(dev.With("BeginScene").size(), 1u);
  gl->EndFrame();
  gl->Resize(32, 16);
  // Drops what EndFrame and Resize sent, so the checks below see only the next draw.
  dev.calls.clear();
  gl->DrawArrays(kPoints, 0, 1);
  EXPECT_EQ(dev.With("BeginScene").size(), 1u);
  EXPECT_TRUE(dev.With("EndScene").empty());
  // The GL viewport (64 x 64) is kept and clamped to the smaller framebuffer.
  EXPECT_EQ(dev.With("SetViewport"), (Calls{"SetViewport 0 0 32 16 0 1"}));
}

// Immediate mode costs the same device calls for 3 vertices as for 3000.
TEST_F(GlDraw, ImmediateModeCostsNoDeviceCallPerVertex) {
  auto draw = [&](int n) {
    dev.calls.clear();
    gl->Begin(kTriangles);
    for (int i = 0; i < n; i++) {
      gl->TexCoord(0, 0, 1);
      gl->Normal(0, 0, 1);
      gl->Color(1, 1, 1, 1);
      gl->Vertex(float(i), 0, 0);
    }
    gl->End();
    return dev.calls;
  };
  // A warm-up: the first draw also begins the scene and sends state, which would otherwise appear
  // in the compared list.
  draw(3);
  // The stride stays 16 though normals and coordinates are given: with lighting and texturing off,
  // neither is written.
  EXPECT_EQ(draw(3), (Calls{"SetTexture 0 0", "MapDraw 3 16 3", "DrawMapped 4 0x42"}));
  EXPECT_EQ(draw(3000), (Calls{"SetTexture 0 0", "MapDraw 3000 16 3000", "DrawMapped 4 0x42"}));
}

}  // namespace
}  // namespace talvo::gl::tests
