// Runs translated shaders on Mesa's software OpenGL (llvmpipe, through a
// surfaceless EGL context) to compare what their GLSL computes with what
// Direct3D 9 defines. The prelude is the device's, with the Vulkan-only
// pieces (descriptor sets, gl_VertexIndex) spelled as OpenGL spells them.
#pragma once

#include <array>
#include <string>
#include <vector>

#include "hlsl/program.h"

namespace talvo::hlsl::tests {

using Vec4 = std::array<float, 4>;

class GlRunner {
 public:
  GlRunner();
  ~GlRunner();
  // Empty when a context could be made; else why not.
  const std::string& unavailable() const { return unavailable_; }

  // Draws one pixel with the program (a pixel shader, or a vertex shader whose
  // TEXCOORD0 output is shown) and the given float constants; returns colour
  // output 0, or the vertex shader's TEXCOORD0. *error gets compile or link logs.
  // state replaces the prelude's per-draw block (z_vs_state or z_ps_state,
  // as 32-bit words); vertex_words fill the vertex storage buffer z_vb.
  bool Run(const Program& program, const std::vector<Vec4>& constants, Vec4* out, std::string* error,
           const std::vector<uint32_t>* state = nullptr, const std::vector<uint32_t>* vertex_words = nullptr);

 private:
  std::string unavailable_;
  void* display_ = nullptr;
  void* context_ = nullptr;
  unsigned fbo_ = 0, colour_ = 0, vao_ = 0, buffers_[4] = {0, 0, 0, 0};
};

}  // namespace talvo::hlsl::tests
