// Mesa's own OpenGL (llvmpipe) as an oracle: a compatibility-profile context
// through surfaceless EGL, drawing into an RGBA8 framebuffer with a 24-bit
// depth and 8-bit stencil buffer, made current on the calling thread.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace talvo::gl::tests {

class MesaGl {
 public:
  MesaGl(int width, int height);
  ~MesaGl();
  bool ok() const { return error_.empty(); }
  const std::string& error() const { return error_; }
  // The framebuffer as ARGB words, top row first (as the device reads).
  std::vector<uint32_t> Read() const;

 private:
  int width_, height_;
  std::string error_;
  void* display_ = nullptr;
  void* context_ = nullptr;
  unsigned fbo_ = 0, colour_ = 0, depth_ = 0;
};

}  // namespace talvo::gl::tests
