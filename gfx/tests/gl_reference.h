// Mesa's own fixed-function OpenGL (llvmpipe through a surfaceless EGL
// context) as the oracle of the device's drawing: a compatibility-profile
// context rendering into a width x height RGBA8 framebuffer object (with a
// depth buffer), made current on the calling thread.
#pragma once

#include <cstdint>
#include <vector>

namespace talvo::gfx::tests {

class GlReference {
 public:
  explicit GlReference(int size) : GlReference(size, size) {}
  GlReference(int width, int height);
  ~GlReference();
  GlReference(const GlReference&) = delete;
  GlReference& operator=(const GlReference&) = delete;
  bool ok() const { return ok_; }
  // ARGB words, top row first; alpha forced to 0xFF unless `alpha`.
  std::vector<uint32_t> Read(bool alpha = false);

 private:
  int width_, height_;
  void* display_ = nullptr;
  void* context_ = nullptr;
  unsigned fbo_ = 0, color_ = 0, depth_ = 0;
  bool ok_ = false;
};

}  // namespace talvo::gfx::tests
