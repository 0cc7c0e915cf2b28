/*
 * Holds the fixed-function state a caller sets and turns it into the two uniform blocks of the
 * built-in shaders. The State constructor supplies the defaults; BuildVs and BuildFs then read a
 * State without changing it, clear their output block and fill it. Float-valued render states are
 * kept as raw bits in the integer array, so they pass through FloatBits on the way in and
 * BitsFloat on the way out. BuildVs does its lighting and clipping maths in view space, and relies
 * on Mul and Inverse for the matrices that takes.
 */
#include "gfx/ff_state.h"

#include <cmath>
#include <cstring>

#include "gfx/d3d_numbers.h"

namespace talvo::gfx::ff {

using namespace d3d;

// Copying the bytes reinterprets the float without breaking the aliasing rules, as a pointer cast
// would; 1.0f becomes 0x3F800000.
uint32_t FloatBits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}
float BitsFloat(uint32_t u) {
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}

void Argb(float* out, uint32_t argb) {
  out[0] = float((argb >> 16) & 255) / 255.0f;
  out[1] = float((argb >> 8) & 255) / 255.0f;
  out[2] = float(argb & 255) / 255.0f;
  out[3] = float(argb >> 24) / 255.0f;
}


// Since vectors are rows, the left matrix acts first: Mul(world, view) takes a point through world
// and then view. Translation sits in elements 12 to 14.
Mat Mul(const Mat& a, const Mat& b) {
  Mat r{};
  for (int i = 0; i < 4; i++)
    for (int j = 0; j < 4; j++) {
      float s = 0;
      for (int k = 0; k < 4; k++) s += a[i * 4 + k] * b[k * 4 + j];
      r[i * 4 + j] = s;
    }
  return r;
}

// Each entry written here is a cofactor already in its transposed place, so dividing by the
// determinant is all that remains. Callers get a usable matrix even for singular input, but cannot
// tell that fallback from a true identity.
Mat Inverse(const Mat& m) {
  Mat inv;
  inv[0] = m[5] * m[10] * m[15] - m[5] * m[11] * m[14] - m[9] * m[6] * m[15] + m[9] * m[7] * m[14] +
           m[13] * m[6] * m[11] - m[13] * m[7] * m[10];
  inv[4] = -m[4] * m[10] * m[15] + m[4] * m[11] * m[14] + m[8] * m[6] * m[15] - m[8] * m[7] * m[14] -
           m[12] * m[6] * m[11] + m[12] * m[7] * m[10];
  inv[8] = m[4] * m[9] * m[15] - m[4] * m[11] * m[13] - m[8] * m[5] * m[15] + m[8] * m[7] * m[13] +
           m[12] * m[5] * m[11] - m[12] * m[7] * m[9];
  inv[12] = -m[4] * m[9] * m[14] + m[4] * m[10] * m[13] + m[8] * m[5] * m[14] - m[8] * m[6] * m[13] -
            m[12] * m[5] * m[10] + m[12] * m[6] * m[9];
  inv[1] = -m[1] * m[10] * m[15] + m[1] * m[11] * m[14] + m[9] * m[2] * m[15] - m[9] * m[3] * m[14] -
           m[13] * m[2] * m[11] + m[13] * m[3] * m[10];
  inv[5] = m[0] * m[10] * m[15] - m[0] * m[11] * m[14] - m[8] * m[2] * m[15] + m[8] * m[3] * m[14] +
           m[12] * m[2] * m[11] - m[12] * m[3] * m[10];
  inv[9] = -m[0] * m[9] * m[15] + m[0] * m[11] * m[13] + m[8] * m[1] * m[15] - m[8] * m[3] * m[13] -
           m[12] * m[1] * m[11] + m[12] * m[3] * m[9];
  inv[13] = m[0] * m[9] * m[14] - m[0] * m[10] * m[13] - m[8] * m[1] * m[14] + m[8] * m[2] * m[13] +
            m[12] * m[1] * m[10] - m[12] * m[2] * m[9];
  inv[2] = m[1] * m[6] * m[15] - m[1] * m[7] * m[14] - m[5] * m[2] * m[15] + m[5] * m[3] * m[14] +
           m[13] * m[2] * m[7] - m[13] * m[3] * m[6];
  inv[6] = -m[0] * m[6] * m[15] + m[0] * m[7] * m[14] + m[4] * m[2] * m[15] - m[4] * m[3] * m[14] -
           m[12] * m[2] * m[7] + m[12] * m[3] * m[6];
  inv[10] = m[0] * m[5] * m[15] - m[0] * m[7] * m[13] - m[4] * m[1] * m[15] + m[4] * m[3] * m[13] +
            m[12] * m[1] * m[7] - m[12] * m[3] * m[5];
  inv[14] = -m[0] * m[5] * m[14] + m[0] * m[6] * m[13] + m[4] * m[1] * m[14] - m[4] * m[2] * m[13] -
            m[12] * m[1] * m[6] + m[12] * m[2] * m[5];
  inv[3] = -m[1] * m[6] * m[11] + m[1] * m[7] * m[10] + m[5] * m[2] * m[11] - m[5] * m[3] * m[10] -
           m[9] * m[2] * m[7] + m[9] * m[3] * m[6];
  inv[7] = m[0] * m[6] * m[11] - m[0] * m[7] * m[10] - m[4] * m[2] * m[11] + m[4] * m[3] * m[10] +
           m[8] * m[2] * m[7] - m[8] * m[3] * m[6];
  inv[11] = -m[0] * m[5] * m[11] + m[0] * m[7] * m[9] + m[4] * m[1] * m[11] - m[4] * m[3] * m[9] -
            m[8] * m[1] * m[7] + m[8] * m[3] * m[5];
  inv[15] = m[0] * m[5] * m[10] - m[0] * m[6] * m[9] - m[4] * m[1] * m[10] + m[4] * m[2] * m[9] +
            m[8] * m[1] * m[6] - m[8] * m[2] * m[5];
  // Expands along the first row of m, reusing the first column of inv, which holds exactly those
  // cofactors.
  float det = m[0] * inv[0] + m[1] * inv[4] + m[2] * inv[8] + m[3] * inv[12];
  if (det == 0 || !std::isfinite(det)) return kIdentity;
  for (float& v : inv) v /= det;
  // A tiny but non-zero determinant passes the test above and can still overflow the division, so
  // the results are checked again.
  for (float v : inv)
    if (!std::isfinite(v)) return kIdentity;
  return inv;
}

// The arrays start zeroed by their member initialisers, so only defaults that differ from zero are
// written here.
State::State() {
  uint32_t* rs = render_states;
  rs[kRsFillMode] = 3;
  rs[kRsShadeMode] = 2;
  rs[kRsZWriteEnable] = 1;
  rs[kRsLastPixel] = 1;
  rs[kRsSrcBlend] = 2;
  rs[kRsDestBlend] = 1;
  rs[kRsCullMode] = 3;
  rs[kRsZFunc] = 4;
  rs[kRsAlphaFunc] = 8;
  rs[kRsFogEnd] = FloatBits(1.0f);
  rs[kRsFogDensity] = FloatBits(1.0f);
  rs[kRsStencilFail] = 1;
  rs[kRsStencilZFail] = 1;
  rs[kRsStencilPass] = 1;
  rs[kRsStencilFunc] = 8;
  rs[kRsStencilMask] = 0xFFFFFFFF;
  rs[kRsStencilWriteMask] = 0xFFFFFFFF;
  rs[kRsTextureFactor] = 0xFFFFFFFF;
  rs[kRsClipping] = 1;
  rs[kRsLighting] = 1;
  rs[kRsColorVertex] = 1;
  rs[kRsLocalViewer] = 1;
  rs[kRsDiffuseMaterialSource] = 1;
  rs[kRsSpecularMaterialSource] = 2;
  rs[kRsPointSize] = FloatBits(1.0f);
  rs[kRsColorWriteEnable] = 0xF;
  rs[kRsBlendOp] = 1;
  for (uint32_t s = 0; s < 8; s++) {
    uint32_t* st = stage_states[s];
    // Stage 0 starts with operations of its own, while stages 1 to 7 share one setting.
    st[kTssColorOp] = s == 0 ? 4 : 1;
    st[kTssColorArg1] = 2;
    st[kTssColorArg2] = 1;
    st[kTssAlphaOp] = s == 0 ? 2 : 1;
    st[kTssAlphaArg1] = 2;
    st[kTssAlphaArg2] = 1;
    // Each stage starts on the texture coordinate set with its own number.
    st[kTssTexCoordIndex] = s;
    st[12] = 1;
    st[kTssAddressU] = 1;
    st[kTssAddressV] = 1;
    st[kTssMagFilter] = 1;
    st[kTssMinFilter] = 1;
    st[kTssMipFilter] = 1;
    st[kTssMaxAnisotropy] = 1;
    st[kTssColorArg0] = 1;
    st[kTssAlphaArg0] = 1;
    st[kTssResultArg] = 1;
  }
  // The matrices have no initialiser in State, so without these assignments they would hold
  // indeterminate values.
  for (Mat& m : world) m = kIdentity;
  view = projection = kIdentity;
  for (Mat& m : texture_matrices) m = kIdentity;
}

// The block is zeroed first, so a draw must fill its own members after this call, not before;
// anything written earlier is lost.
void BuildVs(const State& state, VsUniforms* out) {
  const uint32_t* rs = state.render_states;
  VsUniforms& b = *out;
  std::memset(&b, 0, sizeof b);
  Mat inv_view = Inverse(state.view);
  for (int i = 0; i < 4; i++) {
    Mat wv = Mul(state.world[i], state.view);
    std::copy(wv.begin(), wv.end(), b.world_view[i]);
    // Normals need the inverse transpose of the upper 3x3, or non-uniform scaling would tilt them:
    // a world-view that doubles x halves the x of a normal. The swapped indices below do the
    // transpose, and the rest stays identity so that translation has no effect. A singular matrix
    // gives the identity, leaving normals unchanged.
    Mat n = Inverse(wv);
    Mat upper = kIdentity;
    for (int r = 0; r < 3; r++)
      for (int c = 0; c < 3; c++) upper[r * 4 + c] = n[c * 4 + r];
    std::copy(upper.begin(), upper.end(), b.normal[i]);
  }
  std::copy(state.projection.begin(), state.projection.end(), b.proj);
  for (int s = 0; s < 8; s++) std::copy(state.texture_matrices[s].begin(), state.texture_matrices[s].end(), b.tex[s]);
  b.viewport[0] = float(uint32_t(state.viewport.x));
  b.viewport[1] = float(uint32_t(state.viewport.y));
  // A zero width or height is raised to 1, so the shader never receives an empty extent to divide
  // by.
  b.viewport[2] = float(std::max(uint32_t(state.viewport.width), 1u));
  b.viewport[3] = float(std::max(uint32_t(state.viewport.height), 1u));
  // Element 11 is what z contributes to the output w. Non-zero marks a perspective projection,
  // zero one whose w does not depend on depth.
  b.target[2] = state.projection[11] != 0 ? 1.0f : 0.0f;
  Argb(b.ambient, rs[kRsAmbient]);
  std::copy(state.material.diffuse, state.material.diffuse + 4, b.mat_diffuse);
  std::copy(state.material.ambient, state.material.ambient + 4, b.mat_ambient);
  std::copy(state.material.specular, state.material.specular + 4, b.mat_specular);
  std::copy(state.material.emissive, state.material.emissive + 4, b.mat_emissive);
  b.mat_power[0] = state.material.power;
  b.fog[0] = BitsFloat(rs[kRsFogStart]);
  b.fog[1] = BitsFloat(rs[kRsFogEnd]);
  b.fog[2] = BitsFloat(rs[kRsFogDensity]);
  // Moves the planes from world to view space. A view point times the inverse view is the world
  // point, so the plane is multiplied by that inverse from the left. With a view that adds 5 to z,
  // the plane (0, 0, 1, 0) becomes (0, 0, 1, -5): world z >= 0 is view z >= 5.
  for (int i = 0; i < 8; i++)
    for (int j = 0; j < 4; j++) {
      float sum = 0;
      for (int k = 0; k < 4; k++) sum += inv_view[j * 4 + k] * state.clip_planes[i][k];
      b.clip[i][j] = sum;
    }
  int n = 0;
  // The set iterates in ascending order, so when more than eight lights are enabled the eight
  // lowest indices win. Each enabled index must have an entry in lights, because at() throws
  // otherwise.
  for (uint32_t index : state.enabled_lights) {
    if (n == 8) break;
    const Light& l = state.lights.at(index);
    LightBlock& e = b.lights[n++];
    std::copy(l.diffuse, l.diffuse + 4, e.diffuse);
    std::copy(l.specular, l.specular + 4, e.specular);
    std::copy(l.ambient, l.ambient + 4, e.ambient);
    // The position is a point, so the view's translation row is added; the direction below leaves
    // it out.
    for (int j = 0; j < 3; j++)
      e.position[j] = l.position[0] * state.view[0 * 4 + j] + l.position[1] * state.view[1 * 4 + j] +
                      l.position[2] * state.view[2 * 4 + j] + state.view[3 * 4 + j];
    // A range of 0 means unlimited and becomes a distance too large to reach, so the shader needs
    // no special case.
    e.position[3] = l.range > 0 ? l.range : 1e30f;
    float d[3], len = 0;
    for (int j = 0; j < 3; j++) {
      // Negated, so the vector points back towards the light: (0, 0, 2) under an identity view
      // ends as (0, 0, -1).
      d[j] = -(l.direction[0] * state.view[0 * 4 + j] + l.direction[1] * state.view[1 * 4 + j] +
               l.direction[2] * state.view[2 * 4 + j]);
      len += d[j] * d[j];
    }
    len = std::sqrt(len);
    // A zero direction stays zero instead of turning into NaN through a division by zero.
    for (int j = 0; j < 3; j++) e.direction[j] = len > 0 ? d[j] / len : d[j];
    e.direction[3] = l.falloff;
    e.atten[0] = l.attenuation0;
    e.atten[1] = l.attenuation1;
    e.atten[2] = l.attenuation2;
    e.atten[3] = float(l.type);
    // theta and phi span the whole cone, so half of each is the angle from the axis; a theta of 90
    // degrees stores cos 45, about 0.707.
    e.spot[0] = std::cos(l.theta / 2);
    e.spot[1] = std::cos(l.phi / 2);
  }
  b.mode[1] = rs[kRsLighting] != 0;
  b.mode[2] = rs[kRsNormalizeNormals] != 0;
  b.mode[3] = rs[kRsLocalViewer] != 0;
  b.mode2[0] = rs[kRsColorVertex] != 0;
  b.mode2[1] = int32_t(rs[kRsDiffuseMaterialSource]);
  b.mode2[2] = int32_t(rs[kRsSpecularMaterialSource]);
  b.mode2[3] = int32_t(rs[kRsAmbientMaterialSource]);
  b.mode3[0] = int32_t(rs[kRsEmissiveMaterialSource]);
  b.mode3[1] = int32_t(rs[kRsFogVertexMode]);
  b.mode3[2] = int32_t(rs[kRsFogTableMode]);
  b.mode3[3] = rs[kRsRangeFogEnable] != 0;
  b.mode4[0] = rs[kRsSpecularEnable] != 0;
  // Only 1 to 3 are passed on; other values become 0, which keeps the shader within the four world
  // matrices.
  b.mode4[1] = rs[kRsVertexBlend] >= 1 && rs[kRsVertexBlend] <= 3 ? int32_t(rs[kRsVertexBlend]) : 0;
  b.mode4[2] = int32_t(rs[kRsClipPlaneEnable] & 0xFF);
  // The number of entries filled from the front of lights, at most 8.
  b.mode4[3] = n;
  b.mode5[0] = rs[kRsFogEnable] != 0;
  for (int s = 0; s < 8; s++) {
    b.tci[s] = int32_t(state.stage_states[s][kTssTexCoordIndex]);
    b.ttf[s] = int32_t(state.stage_states[s][kTssTextureTransformFlags]);
  }
  b.point[0] = BitsFloat(rs[kRsPointSize]);
}

// Copies the stage setup almost as it stands and reduces the alpha test and fog states to single
// selectors. It also clears the whole block first, which keeps the block index in mode2[3] at 0.
void BuildFs(const State& state, const bool sampled[8], FsUniforms* out) {
  const uint32_t* rs = state.render_states;
  FsUniforms& f = *out;
  std::memset(&f, 0, sizeof f);
  for (int s = 0; s < 8; s++) {
    const uint32_t* st = state.stage_states[s];
    int32_t c[4] = {int32_t(st[kTssColorOp]), int32_t(st[kTssColorArg1]), int32_t(st[kTssColorArg2]),
                    int32_t(st[kTssColorArg0])};
    int32_t a[4] = {int32_t(st[kTssAlphaOp]), int32_t(st[kTssAlphaArg1]), int32_t(st[kTssAlphaArg2]),
                    int32_t(st[kTssAlphaArg0])};
    std::copy(c, c + 4, f.color[s]);
    std::copy(a, a + 4, f.alpha[s]);
    f.stage[s][0] = int32_t(st[kTssResultArg]);
    f.stage[s][1] = sampled[s] ? 1 : 0;
    uint32_t ttf = st[kTssTextureTransformFlags];
    // Gives the index of the last coordinate, the one to divide by, or -1 for no projection. 0x103
    // gives 2; 0x003 lacks the flag and 0x101 has a single coordinate, so both give -1.
    f.stage[s][2] = (ttf & 0x100) && (ttf & 0xFF) > 1 ? int32_t((ttf & 0xFF) - 1) : -1;
  }
  Argb(f.tfactor, rs[kRsTextureFactor]);
  Argb(f.fog_color, rs[kRsFogColor]);
  f.fog[0] = BitsFloat(rs[kRsFogStart]);
  f.fog[1] = BitsFloat(rs[kRsFogEnd]);
  f.fog[2] = BitsFloat(rs[kRsFogDensity]);
  // Folds the enable switch into the function: 0 means no test, so the shader has one value to
  // look at.
  f.mode[0] = rs[kRsAlphaTestEnable] ? int32_t(rs[kRsAlphaFunc]) : 0;
  f.mode[1] = int32_t(rs[kRsAlphaRef]);
  // 0 is no fog, 1 vertex fog and 2 table fog; a table mode takes precedence whatever the vertex
  // mode says.
  f.mode[2] = rs[kRsFogEnable] == 0 ? 0 : rs[kRsFogTableMode] != 0 ? 2 : 1;
  f.mode[3] = int32_t(rs[kRsFogTableMode]);
  f.mode2[0] = rs[kRsShadeMode] == 1;
  f.mode2[1] = rs[kRsSpecularEnable] != 0;
}

}  // namespace talvo::gfx::ff
