// GL calls per second through the state machine into a recording device that
// only counts (no GPU): immediate-mode textured lit triangles and
// glDrawElements batches, and the state caches' hit rate over a frame that
// switches textures and blending between draws.
#include <benchmark/benchmark.h>

#include <cmath>
#include <vector>

#include "opengl/context.h"
#include "opengl/tests/recording_device.h"

namespace talvo::gl::tests {
namespace {

// Times GL calls through the context into a device that only counts, so the figures leave out any
// GPU work. Each benchmark builds a Scene, whose constructor turns recording off and sets up two
// textures, lighting, depth test and projection, then runs its loop and hands its own tally of GL
// calls to ReportCalls. The device comes before the context in Scene because the context is built
// from its address.
struct Scene {
  RecordingDevice dev;
  Context gl{&dev, 640, 480};
  uint32_t names[2] = {};
  Scene() {
    dev.record = false;
    std::vector<uint8_t> texels(64 * 64 * 4, 200);
    gl.GenTextures(2, names);
    float lin = float(kLinear);
    for (uint32_t n : names) {
      gl.BindTexture(kTexture2D, n);
      gl.TexImage2D(kTexture2D, 0, kRgba, 64, 64, 0, kRgba, kUnsignedByte, texels.data());
      // With only level 0 loaded, the default mipmapping filter would leave a 64 x 64 texture
      // incomplete, and GL would draw as if it were off.
      gl.TexParameter(kTexture2D, kTextureMinFilter, &lin);
    }
    gl.SetEnabled(kTexture2D, true);
    gl.SetEnabled(kLighting, true);
    gl.SetEnabled(kLight0, true);
    gl.SetEnabled(kDepthTest, true);
    gl.MatrixMode(kProjection);
    gl.Frustum(-1, 1, -0.75, 0.75, 1, 100);
    gl.MatrixMode(kModelview);
  }
};

void ReportCalls(benchmark::State& state, int64_t gl_calls, const Scene& s) {
  state.counters["gl_calls_per_s"] = benchmark::Counter(double(gl_calls), benchmark::Counter::kIsRate);
  state.counters["device_calls_per_draw"] = double(s.dev.count) / double(state.iterations());
}

void BM_ImmediateTexturedLitTriangles(benchmark::State& state) {
  Scene s;
  const int triangles = int(state.range(0));
  int64_t calls = 0;
  // Leaves the calls made during set-up out of the count.
  s.dev.count = 0;
  for (auto _ : state) {
    s.gl.Begin(kTriangles);
    for (int i = 0; i < triangles * 3; i++) {
      float f = float(i);
      s.gl.TexCoord(0, f * 0.01f, 1 - f * 0.01f);
      s.gl.Normal(0, 0.6f, 0.8f);
      s.gl.Color(1, 0.5f, 0.25f, 1);
      s.gl.Vertex(f, f * 0.5f, -5);
    }
    s.gl.End();
    // Begin and End, plus four calls for each of three vertices per triangle: 100 triangles make 2
    // + 1200 = 1202.
    calls += 2 + int64_t(triangles) * 3 * 4;
  }
  ReportCalls(state, calls, s);
}
BENCHMARK(BM_ImmediateTexturedLitTriangles)->Arg(100)->Arg(1000);

void BM_DrawElementsBatches(benchmark::State& state) {
  Scene s;
  const int n = int(state.range(0));
  std::vector<float> pos, nrm, tex;
  std::vector<uint8_t> col;
  std::vector<uint16_t> idx;
  for (int i = 0; i < n; i++) {
    pos.insert(pos.end(), {float(i % 32), float(i / 32), -5});
    nrm.insert(nrm.end(), {0, 0, 1});
    tex.insert(tex.end(), {float(i % 32) / 32, float(i / 32) / 32});
    col.insert(col.end(), {255, 128, 64, 255});
  }
  // Each triangle joins a vertex, its successor and the one a row of 32 below. For n = 1024, i
  // stops at 990, which gives 991 triangles and 2973 indices. Neighbouring triangles share
  // vertices, so the draw repeats indices.
  for (int i = 0; i + 33 < n; i++) idx.insert(idx.end(), {uint16_t(i), uint16_t(i + 1), uint16_t(i + 32)});
  // The context reads these arrays at draw time, so the vectors must be complete by now and must
  // not grow afterwards.
  s.gl.VertexPointer(3, kFloat, 0, pos.data());
  s.gl.NormalPointer(kFloat, 0, nrm.data());
  s.gl.TexCoordPointer(2, kFloat, 0, tex.data());
  s.gl.ColorPointer(4, kUnsignedByte, 0, col.data());
  for (uint32_t a : {kVertexArray, kNormalArray, kTextureCoordArray, kColorArray}) s.gl.SetClientState(a, true);
  s.dev.count = 0;
  int64_t calls = 0;
  for (auto _ : state) {
    s.gl.DrawElements(kTriangles, int(idx.size()), kUnsignedShort, idx.data());
    calls++;
  }
  ReportCalls(state, calls, s);
  state.counters["indices_per_s"] = benchmark::Counter(double(calls) * double(idx.size()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_DrawElementsBatches)->Arg(1024)->Arg(16384);

// A frame of small draws that alternate two textures and blending: the share
// of render and texture-stage states the caches keep from the device.
void BM_StateCacheHitRate(benchmark::State& state) {
  Scene s;
  int64_t calls = 0;
  for (auto _ : state) {
    for (int d = 0; d < 100; d++) {
      s.gl.BindTexture(kTexture2D, s.names[d & 1]);
      s.gl.SetEnabled(kBlend, (d % 4) == 0);
      s.gl.Begin(kTriangles);
      for (int i = 0; i < 3; i++) {
        s.gl.TexCoord(0, 0, 1);
        s.gl.Vertex(float(i), 1, -5);
      }
      s.gl.End();
      // Bind, enable, Begin and End, plus two calls for each of three vertices.
      calls += 10;
    }
    s.gl.EndFrame();
  }
  Context::CacheStats c = s.gl.CacheCounts();
  state.counters["cache_hit_rate"] = double(c.requests - c.sent) / double(c.requests);
  ReportCalls(state, calls, s);
}
BENCHMARK(BM_StateCacheHitRate);

}  // namespace
}  // namespace talvo::gl::tests

BENCHMARK_MAIN();
