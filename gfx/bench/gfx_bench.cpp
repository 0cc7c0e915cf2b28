// The device on lavapipe in its own Xvfb: fixed-function draws of small
// textured batches (pipeline and sampler caches warm), texture uploads, and a
// frame of 1,000 draws; pipelines created from cold; translated-shader draws;
// a lit, textured 640x480 scene beside Mesa's own OpenGL drawing it.
// Counters: draws/s, upload bytes/s, the pipeline cache's hit rate. CPU time
// is the calling thread's: the device's own cost, without lavapipe's
// rasterising threads.
#define GL_GLEXT_PROTOTYPES
#include <GL/gl.h>
#include <SDL3/SDL.h>
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <cmath>
#include <cstring>
#include <memory>
#include <vector>

#include "gfx/device.h"
#include "gfx/gpu_seams.h"
#include "gfx/tests/gl_reference.h"
#include "gfx/tests/xvfb.h"
#include "hlsl/compile.h"

using namespace talvo::gfx;

namespace {

// 24 bytes, as vertex format 0x104 lays it out: position with rhw (16 bytes) followed by one set
// of two texture coordinates (8).
struct TexVertex {
  float x, y, z, rhw, u, v;
};

// One display, window and device shared by the device benchmarks. When any step of the constructor
// fails, `device` stays null, and each benchmark tests that before it draws.
struct Setup {
  std::unique_ptr<tests::Xvfb> xvfb;
  SDL_Window* window = nullptr;
  std::unique_ptr<Device> device;
  uint32_t textures[4] = {};

  Setup() {
    xvfb = std::make_unique<tests::Xvfb>(640, 480);
    // The Vulkan loader reads this variable when it looks for drivers, so it has to be set before
    // SDL or the device brings Vulkan up.
    setenv("VK_ICD_FILENAMES", LAVAPIPE_ICD, 1);
    SDL_SetHint(SDL_HINT_VIDEO_DRIVER, "x11");
    if (!xvfb->ok() || !SDL_Init(SDL_INIT_VIDEO)) return;
    window = SDL_CreateWindow("gfx bench", 640, 480, 0);
    device = CreateGpuDevice(window);
    if (!device) return;
    device->ResetSwapChain(640, 480, false);
    device->SetViewport(Viewport{0, 0, 640, 480, 0, 1});
    std::vector<uint32_t> px(16 * 16, 0xFF808080);
    // The four textures hold the same grey, so cycling through them changes the binding but not
    // the pixels drawn. The pitch is 16 texels * 4 bytes = 64.
    for (uint32_t& t : textures) {
      t = device->CreateTexture(16, 16, 1, kFormatX8R8G8B8, false);
      device->UpdateTexture(t, 0, Rect{0, 0, 16, 16}, px.data(), 64);
    }
  }
  // The device goes before the window it draws to, and SDL before the X server: `xvfb` is a
  // member, so it is destroyed only after this body has run.
  ~Setup() {
    device.reset();
    if (window) SDL_DestroyWindow(window);
    SDL_Quit();
  }
};

// Built at the first call and kept until the process exits. Render states set by one benchmark are
// therefore still in force in the next, which is why some benchmarks reset theirs at the end.
Setup& Get() {
  static Setup setup;
  return setup;
}

// One small batch: a textured quad of 4 vertices, texture and position
// varying from draw to draw.
void DrawQuad(Device& d, uint32_t texture, int i) {
  // One pixel to the right per draw, 7 rows down after every 600. i = 1234 gives x = 34, y = 14.
  // The largest corner is (615, 455), so the quad stays inside 640x480 and nothing is clipped.
  float x = float(i % 600), y = float((i / 600 * 7) % 440);
  const float q = 16.0f;
  TexVertex v[4] = {{x, y, 0, 1, 0, 0}, {x + q, y, 0, 1, 1, 0}, {x + q, y + q, 0, 1, 1, 1}, {x, y + q, 0, 1, 0, 1}};
  d.SetTexture(0, texture);
  // 6 is kTriangleFan, so the four corners in order around the quad make two triangles; 0x104 is
  // kFvfXyzRhw | kFvfTex1.
  d.Draw(6, 0x104, v, 4, sizeof(TexVertex), nullptr, 0);
}

// Works on differences, so what happened before the `before` snapshot does not count. Each
// pipeline created is taken as one miss: 1,000 lookups with 10 created give 0.99. Without lookups
// the rate is 1.0 instead of a division by zero.
void CacheCounters(benchmark::State& state, const GpuStats& before, const GpuStats& after) {
  double lookups = double(after.pipeline_lookups - before.pipeline_lookups);
  double misses = double(after.pipelines_created - before.pipelines_created);
  state.counters["pipeline_hit_rate"] = lookups > 0 ? (lookups - misses) / lookups : 1.0;
}

// A frame of n draws (1,000 for the headline figure) cycling through k
// textures, flushed and presented.
void BM_Frame(benchmark::State& state) {
  // k indexes Setup::textures through i % k, so it must be 1 to 4.
  const int n = int(state.range(0)), k = int(state.range(1));
  Setup& s = Get();
  if (!s.device) return state.SkipWithError("no device");
  Device& d = *s.device;
  for (int i = 0; i < 1000; i++) DrawQuad(d, s.textures[i & 3], i);  // warm the caches
  d.Present();
  // Read after the warm-up is presented, so that the pipelines it created do not lower the
  // reported hit rate.
  GpuStats before = StatsOf(d);
  for (auto _ : state) {
    d.Clear(0, nullptr, 1, 0xFF000000, 1, 0);
    for (int i = 0; i < n; i++) DrawQuad(d, s.textures[i % k], i);
    d.Present();
  }
  CacheCounters(state, before, StatsOf(d));
  state.SetItemsProcessed(state.iterations() * n);
}
// The iteration count is fixed because each iteration is a whole frame. UseRealTime makes draws/s
// a wall-clock rate, which includes waiting for the rasteriser.
BENCHMARK(BM_Frame)->Args({1000, 1})->Args({100, 4})->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// Recording alone: 1,000 calls of Draw, flushed outside the timing (one
// texture, so the untimed flushes stay short on lavapipe).
void BM_DrawRecording(benchmark::State& state) {
  Setup& s = Get();
  if (!s.device) return state.SkipWithError("no device");
  Device& d = *s.device;
  GpuStats before = StatsOf(d);
  for (auto _ : state) {
    for (int i = 0; i < 1000; i++) DrawQuad(d, s.textures[0], i);
    state.PauseTiming();
    d.Present();
    state.ResumeTiming();
  }
  CacheCounters(state, before, StatsOf(d));
  state.SetItemsProcessed(state.iterations() * 1000);
}
// Without UseRealTime the rate is taken over the calling thread's CPU time, which is the cost of
// recording that this benchmark is after.
BENCHMARK(BM_DrawRecording)->Iterations(20)->Unit(benchmark::kMillisecond);

// An upload of size x size texels of a format (2 ARGB, 4 R5G6B5), converted,
// staged and copied to the GPU (the read-back of one texel waits for it).
void BM_TextureUpload(benchmark::State& state) {
  Setup& s = Get();
  if (!s.device) return state.SkipWithError("no device");
  Device& d = *s.device;
  const int size = int(state.range(0));
  uint32_t t = d.CreateTexture(size, size, 1, Format(state.range(1)), false);
  // Four bytes per texel is the larger need of the two formats; a 16-bit upload reads only the
  // first half of the buffer.
  std::vector<uint8_t> px(size_t(size) * size * 4, 0x5A);
  uint32_t pixel;
  for (auto _ : state) {
    // The pitch follows the format: 256 texels take 1,024 bytes in format 2 and 512 in format 4.
    d.UpdateTexture(t, 0, Rect{0, 0, size, size}, px.data(), uint32_t(size * BitsPerPixel(uint32_t(state.range(1))) / 8));
    d.ReadBack(Rect{0, 0, 1, 1}, &pixel, 4, kFormatA8R8G8B8);
  }
  // Counts source bytes: 20 iterations of 256 x 256 in format 4 are 20 * 65,536 * 16 / 8 =
  // 2,621,440.
  state.SetBytesProcessed(state.iterations() * int64_t(size) * size * BitsPerPixel(uint32_t(state.range(1))) / 8);
  d.DestroyTexture(t);
}
BENCHMARK(BM_TextureUpload)->Args({256, 2})->Args({256, 4})->Args({1024, 2})->Iterations(20)->Unit(benchmark::kMillisecond)->UseRealTime();

// Pipelines created per second from cold: each iteration draws with a blend
// state no earlier draw used, and waits for the flush.
void BM_PipelinesCold(benchmark::State& state) {
  Setup& s = Get();
  if (!s.device) return state.SkipWithError("no device");
  Device& d = *s.device;
  // Static, so that a repeated run of this function goes on with unused blend states instead of
  // finding its earlier pipelines in the cache.
  static int next = 0;
  // Blending must be on for the factors and the operation chosen below to matter to the draw.
  d.SetRenderState(27, 1);
  GpuStats before = StatsOf(d);
  uint32_t pixel;
  for (auto _ : state) {
    int i = next++;
    // i is split into mixed-radix digits: source factor (6), destination factor (6), operation (5)
    // and colour write mask (15), 2,700 combinations before one repeats. i = 39 gives 4, 1, 2, 1.
    // The mask starts at 1, so some channel is written in every draw.
    d.SetRenderState(19, 1 + i % 6);
    d.SetRenderState(20, 1 + (i / 6) % 6);
    d.SetRenderState(171, 1 + (i / 36) % 5);
    d.SetRenderState(168, 1 + (i / 180) % 15);
    DrawQuad(d, s.textures[0], i);
    d.ReadBack(Rect{0, 0, 1, 1}, &pixel, 4, kFormatA8R8G8B8);
  }
  GpuStats after = StatsOf(d);
  // Later benchmarks share the device, so blending goes off and all four colour channels are
  // written again. The factors and the operation may stay, having no effect while blending is off.
  d.SetRenderState(27, 0);
  d.SetRenderState(168, 0xF);
  state.counters["created"] = double(after.pipelines_created - before.pipelines_created);
  // Items are the pipelines really created, not the iterations, so a cache hit would not inflate
  // the rate.
  state.SetItemsProcessed(int64_t(after.pipelines_created - before.pipelines_created));
}
BENCHMARK(BM_PipelinesCold)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();

// Translated shaders: a pass-through vertex shader and a textured pixel
// shader, compiled once.
struct Shaders {
  // Both stay 0 if either shader fails to compile, because the two compilations come before the
  // first CreateShader.
  uint32_t vs = 0, ps = 0;
  explicit Shaders(Device& d) {
    talvo::hlsl::Program v, p;
    std::string error;
    if (!talvo::hlsl::Compile("struct O { float4 pos : POSITION; float2 uv : TEXCOORD0; };\n"
                              "O main(float4 pos : POSITION, float2 uv : TEXCOORD0) { O o; o.pos = pos; o.uv = uv; return o; }",
                              {}, "main", "vs_3_0", 0, &v, &error) ||
        !talvo::hlsl::Compile("float4 K; sampler2D S;\n"
                              "float4 main(float2 uv : TEXCOORD0) : COLOR { return tex2D(S, uv) * K; }",
                              {}, "main", "ps_3_0", 0, &p, &error))
      return;
    vs = d.CreateShader(v);
    ps = d.CreateShader(p);
  }
};

// The path of DrawQuad in clip space, since the vertex shader passes positions through: pixel
// column 320 becomes 320 / 320 - 1 = 0, and y is flipped because clip space points up. q = 0.05 is
// 16 pixels wide and 12 high.
void ShaderQuad(Device& d, const Shaders& sh, uint32_t texture, int i) {
  // Position is four floats at byte 0, texture coordinates two floats at byte 16; this has to
  // agree with the rows of `v` and the stride of 24 below.
  static const VertexElement kElements[2] = {{0, 0, 3}, {0, 16, 1}};
  float x = float(i % 600) / 320 - 1, y = 1 - float((i / 600 * 7) % 440) / 240, q = 0.05f;
  const float v[4][6] = {{x, y, 0, 1, 0, 0}, {x + q, y, 0, 1, 1, 0}, {x + q, y - q, 0, 1, 1, 1}, {x, y - q, 0, 1, 0, 1}};
  // Becomes K in the pixel shader: a grey texel of 128 comes out as red 128, green 64, blue 32.
  static const float k[4] = {1, 0.5f, 0.25f, 1};
  ShaderDraw draw{};
  draw.vertex_shader = sh.vs;
  draw.pixel_shader = sh.ps;
  draw.primitive = 6;
  draw.primitive_count = 2;
  draw.elements = kElements;
  draw.element_count = 2;
  draw.streams[0] = VertexStream{v, sizeof v, 24};
  draw.ps_float = k;
  draw.textures[0] = texture;
  d.DrawShader(draw);
}

// Warm translated-shader draws: a frame of 1,000 textured quads.
void BM_ShaderFrame(benchmark::State& state) {
  Setup& s = Get();
  if (!s.device) return state.SkipWithError("no device");
  Device& d = *s.device;
  // Compiled in the first run and reused by the later one, which works because Get() returns the
  // same device each time.
  static Shaders sh(d);
  if (!sh.vs || !sh.ps) return state.SkipWithError("no shaders");
  for (int i = 0; i < 1000; i++) ShaderQuad(d, sh, s.textures[i & 3], i);
  d.Present();
  GpuStats before = StatsOf(d);
  for (auto _ : state) {
    d.Clear(0, nullptr, 1, 0xFF000000, 1, 0);
    for (int i = 0; i < 1000; i++) ShaderQuad(d, sh, s.textures[i % int(state.range(0))], i);
    d.Present();
  }
  CacheCounters(state, before, StatsOf(d));
  state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_ShaderFrame)->Arg(1)->Arg(4)->Iterations(5)->Unit(benchmark::kMillisecond)->UseRealTime();

// Translated-shader pipelines from cold, as BM_PipelinesCold.
void BM_ShaderPipelinesCold(benchmark::State& state) {
  Setup& s = Get();
  if (!s.device) return state.SkipWithError("no device");
  Device& d = *s.device;
  static Shaders sh(d);
  // Counts from 0 apart from BM_PipelinesCold. The same blend states still need new pipelines
  // here, as the shaders are part of a pipeline.
  static int next = 0;
  d.SetRenderState(27, 1);
  GpuStats before = StatsOf(d);
  uint32_t pixel;
  for (auto _ : state) {
    int i = next++;
    d.SetRenderState(19, 1 + i % 6);
    d.SetRenderState(20, 1 + (i / 6) % 6);
    d.SetRenderState(171, 1 + (i / 36) % 5);
    d.SetRenderState(168, 1 + (i / 180) % 15);
    ShaderQuad(d, sh, s.textures[0], i);
    d.ReadBack(Rect{0, 0, 1, 1}, &pixel, 4, kFormatA8R8G8B8);
  }
  GpuStats after = StatsOf(d);
  d.SetRenderState(27, 0);
  d.SetRenderState(168, 0xF);
  state.SetItemsProcessed(int64_t(after.pipelines_created - before.pipelines_created));
}
BENCHMARK(BM_ShaderPipelinesCold)->Iterations(40)->Unit(benchmark::kMillisecond)->UseRealTime();

// The lit scene: 2,000 textured triangles with normals (a rippled sheet of
// 50 x 20 quads) in 20 draws of 100 triangles, one directional light.
struct LitVertex {
  float x, y, z, nx, ny, nz, u, v;
};
std::vector<LitVertex> LitMesh() {
  std::vector<LitVertex> out;
  // Grid point (i, j) on z = 4 + 0.2 sin(3x) cos(2y). dx and dy are the partial derivatives of z,
  // so (dx, dy, -1) scaled to unit length is the surface normal on the side facing the viewer at
  // the origin.
  auto at = [](int i, int j) {
    float x = -2 + 4.0f * float(i) / 50, y = -1.5f + 3.0f * float(j) / 20;
    float z = 4 + 0.2f * std::sin(3 * x) * std::cos(2 * y);
    float dx = 0.6f * std::cos(3 * x) * std::cos(2 * y), dy = -0.4f * std::sin(3 * x) * std::sin(2 * y);
    float len = std::sqrt(dx * dx + dy * dy + 1);
    return LitVertex{x, y, z, dx / len, dy / len, -1 / len, float(i) / 10, float(j) / 10};
  };
  // Six vertices per quad, two triangles sharing a diagonal, row by row. A row is 50 * 6 = 300
  // vertices, which is what each draw of the scene takes.
  for (int j = 0; j < 20; j++)
    for (int i = 0; i < 50; i++)
      for (auto [a, b] : {std::pair{0, 0}, {1, 0}, {1, 1}, {0, 0}, {1, 1}, {0, 1}}) out.push_back(at(i + a, j + b));
  return out;
}

void BM_LitSceneDevice(benchmark::State& state) {
  Setup& s = Get();
  if (!s.device) return state.SkipWithError("no device");
  Device& d = *s.device;
  static const std::vector<LitVertex> mesh = LitMesh();
  const float identity[16] = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};
  // For row vectors: w becomes z and depth 1.1 - 1.1 / z, so z = 1 maps to 0 and z = 11 to 1. 1.6
  // / 1.2 is the 4:3 shape of the target.
  const float proj[16] = {1.2f, 0, 0, 0, 0, 1.6f, 0, 0, 0, 0, 1.1f, 1, 0, 0, -1.1f, 0};
  d.SetTransform(1, identity);
  d.SetTransform(2, identity);
  d.SetTransform(3, proj);
  Material m{};
  for (int k = 0; k < 4; k++) m.diffuse[k] = m.ambient[k] = 0.8f;
  d.SetMaterial(m);
  Light l{};
  // Type 3 is a directional light. It shines towards +z, and the normals point to -z, so the
  // visible side of the sheet is lit.
  l.type = 3;
  l.diffuse[0] = l.diffuse[1] = l.diffuse[2] = 1;
  l.direction[0] = 0.3f, l.direction[1] = -0.4f, l.direction[2] = 1;
  d.SetLight(0, l);
  d.LightEnable(0, true);
  d.SetRenderState(137, 1);
  d.SetRenderState(139, 0xFF303030);
  d.SetTexture(0, s.textures[1]);
  uint32_t pixel;
  for (auto _ : state) {
    d.Clear(0, nullptr, 1, 0xFF000000, 1, 0);
    // 4 is kTriangleList; each draw passes one row of the mesh, starting at vertex k * 300.
    for (int k = 0; k < 20; k++) d.Draw(4, 0x112, &mesh[size_t(k) * 300], 300, sizeof(LitVertex), nullptr, 0);
    // Presented to the window (1), or finished like Mesa's frames (0).
    if (state.range(0))
      d.Present();
    else
      d.ReadBack(Rect{0, 0, 1, 1}, &pixel, 4, kFormatA8R8G8B8);
  }
  // The shared device should not carry this scene's light, texture and projection into whatever
  // runs next.
  d.LightEnable(0, false);
  d.SetTexture(0, 0);
  d.SetTransform(3, identity);
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LitSceneDevice)->Arg(1)->Arg(0)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();

// The same scene drawn by Mesa's fixed-function OpenGL (llvmpipe) into a
// 640x480 framebuffer, each frame finished.
void BM_LitSceneMesaGl(benchmark::State& state) {
  static const std::vector<LitVertex> mesh = LitMesh();
  talvo::gfx::tests::GlReference gl(640, 480);
  if (!gl.ok()) return state.SkipWithError("no Mesa OpenGL");
  glMatrixMode(GL_PROJECTION);
  // Like the device's projection but for OpenGL's depth range of -1 to 1: z = 1 gives (1.2 - 2.2)
  // / 1 = -1 and z = 11 gives 1. Column-major storage with column vectors has the same memory
  // layout as the row-vector matrix.
  const float proj[16] = {1.2f, 0, 0, 0, 0, 1.6f, 0, 0, 0, 0, 1.2f, 1, 0, 0, -2.2f, 0};
  glLoadMatrixf(proj);
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  glEnable(GL_LIGHTING);
  glEnable(GL_LIGHT0);
  // OpenGL wants the direction towards the light, with w = 0, hence the negated vector. Ambient
  // 0.19 is about 0x30 / 255, the device scene's value.
  const float dir[4] = {-0.3f, 0.4f, -1, 0}, mat[4] = {0.8f, 0.8f, 0.8f, 0.8f}, amb[4] = {0.19f, 0.19f, 0.19f, 1};
  // OpenGL transforms the position by the modelview matrix current at this call, so the identity
  // must be loaded first.
  glLightfv(GL_LIGHT0, GL_POSITION, dir);
  glLightModelfv(GL_LIGHT_MODEL_AMBIENT, amb);
  glMaterialfv(GL_FRONT_AND_BACK, GL_AMBIENT_AND_DIFFUSE, mat);
  std::vector<uint32_t> px(16 * 16, 0xFF808080);
  GLuint tex;
  glGenTextures(1, &tex);
  glBindTexture(GL_TEXTURE_2D, tex);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA8, 16, 16, 0, GL_BGRA, GL_UNSIGNED_BYTE, px.data());
  // The default minifying filter needs mipmaps; with level 0 alone the texture would be incomplete
  // and not applied.
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glEnable(GL_TEXTURE_2D);
  glEnableClientState(GL_VERTEX_ARRAY);
  glEnableClientState(GL_NORMAL_ARRAY);
  glEnableClientState(GL_TEXTURE_COORD_ARRAY);
  // Client arrays are read from `mesh` at each draw, so the vector must not be resized or freed
  // while frames are drawn.
  glVertexPointer(3, GL_FLOAT, sizeof(LitVertex), &mesh[0].x);
  glNormalPointer(GL_FLOAT, sizeof(LitVertex), &mesh[0].nx);
  glTexCoordPointer(2, GL_FLOAT, sizeof(LitVertex), &mesh[0].u);
  for (auto _ : state) {
    glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
    for (int k = 0; k < 20; k++) glDrawArrays(GL_TRIANGLES, k * 300, 300);
    // Waits until the frame is rendered; otherwise the loop would time little more than
    // submission.
    glFinish();
  }
  state.counters["fps"] = benchmark::Counter(double(state.iterations()), benchmark::Counter::kIsRate);
}
BENCHMARK(BM_LitSceneMesaGl)->Iterations(30)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
