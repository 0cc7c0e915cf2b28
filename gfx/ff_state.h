// The fixed-function state of a device as its caller sets it, and the two
// uniform blocks the built-in shaders read, built from it on the CPU.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <map>
#include <set>

#include "gfx/device.h"

namespace talvo::gfx::ff {

using Mat = std::array<float, 16>;
inline constexpr Mat kIdentity = {1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1, 0, 0, 0, 0, 1};

uint32_t FloatBits(float f);
float BitsFloat(uint32_t u);
// (R, G, B, A) / 255 of a 32-bit ARGB value.
void Argb(float* out, uint32_t argb);
// a x b for row-major matrices with row vectors.
Mat Mul(const Mat& a, const Mat& b);
// Inverse by cofactors; the identity when the matrix has no finite inverse.
Mat Inverse(const Mat& m);

// Uniform blocks of the built-in shaders (std140: vec4, ivec4 and mat4
// members only, so the C++ layout is the GPU layout).
struct LightBlock {
  float diffuse[4], specular[4], ambient[4], position[4], direction[4], atten[4], spot[4];
};
struct VsUniforms {
  float world_view[4][16];
  float normal[4][16];
  float proj[16];
  float tex[8][16];
  float viewport[4];
  float target[4];
  float ambient[4];
  float mat_diffuse[4], mat_ambient[4], mat_specular[4], mat_emissive[4];
  float mat_power[4];
  float fog[4];
  float clip[8][4];
  LightBlock lights[8];
  int32_t layout0[4], layout2[4];
  int32_t tex_offset[8];
  int32_t tex_size[8];
  int32_t mode[4], mode2[4], mode3[4], mode4[4], mode5[4];  // mode5[3]: the shader's block index, 0
  int32_t tci[8];
  int32_t ttf[8];
  float point[4];
};
static_assert(sizeof(VsUniforms) == 2512);
static_assert(offsetof(VsUniforms, viewport) == 1088 && offsetof(VsUniforms, clip) == 1232 &&
              offsetof(VsUniforms, lights) == 1360 && offsetof(VsUniforms, layout0) == 2256 &&
              offsetof(VsUniforms, mode) == 2352 && offsetof(VsUniforms, point) == 2496);
struct FsUniforms {
  int32_t color[8][4];
  int32_t alpha[8][4];
  int32_t stage[8][4];
  float tfactor[4];
  float fog_color[4];
  float fog[4];
  int32_t mode[4];
  int32_t mode2[4];  // mode2[3]: the shader's block index, 0
};
static_assert(sizeof(FsUniforms) == 464 && offsetof(FsUniforms, tfactor) == 384 && offsetof(FsUniforms, mode) == 432);

struct State {
  State();  // the defaults of a new device
  uint32_t render_states[256] = {};
  uint32_t stage_states[8][33] = {};
  uint32_t stage_textures[8] = {};
  Mat world[4], view, projection, texture_matrices[8];
  float clip_planes[8][4] = {};
  Viewport viewport{0, 0, 1, 1, 0.0f, 1.0f};
  Rect scissor{0, 0, 0, 0};
  Material material{};
  std::map<uint32_t, Light> lights;
  std::set<uint32_t> enabled_lights;
};

// The vertex block from the state, all but the members each draw fills
// (the vertex layout, the position kind and the target size).
void BuildVs(const State& state, VsUniforms* out);
// The fragment block; sampled[s] tells whether stage s has a 2D texture.
void BuildFs(const State& state, const bool sampled[8], FsUniforms* out);

}  // namespace talvo::gfx::ff
