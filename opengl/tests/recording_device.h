// A gfx::Device that draws nothing and records every call as one line of
// text, so tests can compare a GL sequence's device calls with a table. The
// bytes of the last mapped draw are kept for layout checks.
#pragma once

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "gfx/device.h"

namespace talvo::gl::tests {

// Each override passes through Log, so the order of lines is the order of device calls. A few also
// keep data that the text leaves out: the mapped buffers, the transforms and the last light.
class RecordingDevice : public gfx::Device {
 public:
  // Oldest first; nothing here clears it, so it grows until the test does.
  std::vector<std::string> calls;
  bool record = true;  // off for benchmarks: only counts
  size_t count = 0;
  std::vector<uint8_t> vertices;
  std::vector<uint16_t> indices;
  uint32_t last_stride = 0;
  // While empty, ReadBack leaves the destination untouched.
  std::vector<uint8_t> read_back_fill;  // bytes ReadBack writes, repeated
  // Shared by textures and depth buffers, so an id names one object across both kinds. It starts
  // at 1, apart from the 0 that the cube texture and shader stubs return.
  uint32_t next_id = 1;

  // The format attribute counts the implicit this as argument 1, hence 2 and 3.
  void Log(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    count++;
    // Arguments built with R or F are formatted by the caller before this test, so they cost time
    // even with recording off.
    if (!record) return;
    char buf[512];
    va_list ap;
    va_start(ap, fmt);
    // Text beyond 511 characters is cut off, not overrun.
    vsnprintf(buf, sizeof buf, fmt, ap);
    va_end(ap);
    calls.emplace_back(buf);
  }
  // The numbers are edges, not a size: a 30 by 12 rectangle at (10, 20) reads "10 20 40 32".
  static std::string R(const gfx::Rect& r) {
    return std::to_string(r.left) + " " + std::to_string(r.top) + " " + std::to_string(r.right) + " " +
           std::to_string(r.bottom);
  }
  static std::string F(const float* v, int n) {
    std::string s;
    char b[32];
    for (int i = 0; i < n; i++) {
      // %g keeps six significant digits, so 0.1f prints as 0.1 and expected tables can use short
      // decimals.
      snprintf(b, sizeof b, "%s%g", i ? " " : "", double(v[i]));
      s += b;
    }
    return s;
  }
  // Calls whose text starts with the prefix.
  std::vector<std::string> With(const std::string& prefix) const {
    // A bare name also finds longer ones: "Draw" matches DrawMapped and DrawShader. Where
    // arguments follow, a trailing space narrows it, as in "SetRenderTarget ".
    std::vector<std::string> out;
    for (const auto& c : calls)
      if (c.compare(0, prefix.size(), prefix) == 0) out.push_back(c);
    return out;
  }

  void ResetSwapChain(int w, int h, bool vsync) override { Log("ResetSwapChain %d %d %d", w, h, vsync); }
  uint32_t CreateTexture(int w, int h, int levels, gfx::Format f, bool rt) override {
    // Logged before the increment, so the line shows the id that is returned: the first creation
    // ends in "-> 1".
    Log("CreateTexture %d %d %d %u -> %u", w, h, levels, f, next_id);
    return next_id++;
  }
  void DestroyTexture(uint32_t id) override { Log("DestroyTexture %u", id); }
  void FillTexture(uint32_t id, const gfx::Rect& r, uint32_t argb) override { Log("FillTexture"); }
  void UpdateTexture(uint32_t id, int level, const gfx::Rect& r, const void* pixels, uint32_t pitch) override {
    Log("UpdateTexture %u %d %s %u", id, level, R(r).c_str(), pitch);
  }
  uint32_t CreateCubeTexture(int, int, gfx::Format) override { Log("CreateCubeTexture"); return 0; }
  void UpdateCubeTexture(uint32_t, int, int, const gfx::Rect&, const void*, uint32_t) override { Log("UpdateCube"); }
  uint32_t CreateDepth(int w, int h, gfx::Format f) override {
    Log("CreateDepth %d %d %u -> %u", w, h, f, next_id);
    return next_id++;
  }
  void DestroyDepth(uint32_t id) override { Log("DestroyDepth %u", id); }
  void SetRenderTarget(uint32_t t, uint32_t d) override { Log("SetRenderTarget %u %u", t, d); }
  void SetRenderTargets(const gfx::ColorTarget*, uint32_t) override { Log("SetRenderTargets"); }
  void StretchRect(gfx::ColorTarget, const gfx::Rect&, gfx::ColorTarget, const gfx::Rect&, bool) override {
    Log("StretchRect");
  }
  void Blit(const void*, uint32_t, gfx::Format, const gfx::Rect&, const gfx::Rect&, bool, uint32_t) override {
    Log("Blit");
  }
  void BlitBlend(const void*, uint32_t, const gfx::Rect&, const gfx::Rect&) override { Log("BlitBlend"); }
  void ReadBack(const gfx::Rect& r, void* dst, uint32_t pitch, gfx::Format f) override {
    Log("ReadBack %s %u %u", R(r).c_str(), pitch, f);
    auto* d = static_cast<uint8_t*>(dst);
    // Whole rows are filled, padding included, so dst must hold pitch times height bytes. The
    // pattern runs on across row ends: 4 fill bytes, a pitch of 32 and 2 rows give 16 repeats.
    size_t n = size_t(pitch) * size_t(r.bottom - r.top);
    for (size_t i = 0; i < n && !read_back_fill.empty(); i++) d[i] = read_back_fill[i % read_back_fill.size()];
  }
  uint32_t StartReadBack(const gfx::Rect&) override { Log("StartReadBack"); return 0; }
  void FinishReadBack(uint32_t, void*, uint32_t, gfx::Format) override { Log("FinishReadBack"); }
  void BlitFront(const void*, uint32_t, gfx::Format, const gfx::Rect&, const gfx::Rect&) override { Log("BlitFront"); }
  void ReadBackFront(const gfx::Rect&, void*, uint32_t, gfx::Format) override { Log("ReadBackFront"); }
  bool PresentFront() override {
    Log("PresentFront");
    return true;
  }
  void SetRenderState(uint32_t s, uint32_t v) override { Log("RS %u %u", s, v); }
  void SetTextureStageState(uint32_t st, uint32_t s, uint32_t v) override { Log("TSS %u %u %u", st, s, v); }
  void SetTexture(uint32_t st, uint32_t t) override { Log("SetTexture %u %u", st, t); }
  void SetTransform(uint32_t kind, const float m[16]) override {
    Log("SetTransform %u", kind);
    // 64 bytes are the 16 floats. A kind of 32 or more has no slot and is only logged.
    if (kind < 32) std::memcpy(transforms[kind], m, 64);
  }
  void SetViewport(const gfx::Viewport& v) override {
    Log("SetViewport %d %d %d %d %g %g", v.x, v.y, v.width, v.height, double(v.min_z), double(v.max_z));
  }
  void SetScissor(const gfx::Rect& r) override { Log("SetScissor %s", R(r).c_str()); }
  void SetMaterial(const gfx::Material& m) override {
    Log("SetMaterial d(%s) a(%s) p %g", F(m.diffuse, 4).c_str(), F(m.ambient, 4).c_str(), double(m.power));
  }
  void SetLight(uint32_t i, const gfx::Light& l) override {
    Log("SetLight %u type %u pos(%s) dir(%s) phi %g", i, l.type, F(l.position, 3).c_str(), F(l.direction, 3).c_str(),
        double(l.phi));
    // The text omits fields such as the diffuse colour, so the whole struct is kept, whichever
    // index was set last.
    last_light = l;
  }
  void LightEnable(uint32_t i, bool on) override { Log("LightEnable %u %d", i, on); }
  void SetClipPlane(uint32_t i, const float p[4]) override { Log("SetClipPlane %u %s", i, F(p, 4).c_str()); }
  void Clear(uint32_t count, const gfx::Rect* rects, uint32_t flags, uint32_t argb, float z, uint32_t s) override {
    // Only the first rectangle is printed, and it is read whatever count says, so rects must point
    // to at least one.
    Log("Clear %u %s %u %08X %g %u", count, R(rects[0]).c_str(), flags, argb, double(z), s);
  }
  void BeginScene() override { Log("BeginScene"); }
  void EndScene() override { Log("EndScene"); }
  void Draw(uint32_t, uint32_t, const void*, uint32_t, uint32_t, const uint16_t*, uint32_t) override { Log("Draw"); }
  gfx::MappedDraw MapDraw(uint32_t vertex_count, uint32_t stride, uint32_t index_count) override {
    Log("MapDraw %u %u %u", vertex_count, stride, index_count);
    // The 0xCD fill makes bytes the caller never wrote stand out from zeros. The returned pointers
    // lead into these vectors and hold until the next MapDraw, which overwrites them; 4 vertices
    // of stride 32 give 128 bytes.
    vertices.assign(size_t(vertex_count) * stride, 0xCD);
    indices.assign(index_count, 0xCDCD);
    last_stride = stride;
    return {vertices.data(), indices.data()};
  }
  // The buffers are left alone here, so a test can inspect them after the draw.
  void DrawMapped(uint32_t primitive, uint32_t fvf) override { Log("DrawMapped %u 0x%X", primitive, fvf); }
  void Present() override { Log("Present"); }
  uint32_t CreateShader(const hlsl::Program&) override { Log("CreateShader"); return 0; }
  void DestroyShader(uint32_t) override { Log("DestroyShader"); }
  void DrawShader(const gfx::ShaderDraw&) override { Log("DrawShader"); }

  // Indexed by kind; a slot never set stays all zeros, which is distinct from an identity matrix.
  float transforms[32][16] = {};
  gfx::Light last_light = {};
};

}  // namespace talvo::gl::tests
