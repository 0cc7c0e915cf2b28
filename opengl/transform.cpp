// Matrix stacks, lights, material, fog and clip planes, and how they reach
// the device: the modelview as the world transform, an identity view, and a
// projection adjusted to the device's depth range and pixel centres.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "image/log.h"
#include "opengl/context.h"
#include "opengl/internal.h"

namespace talvo::gl {

using internal::FloatBits;
using internal::Identity;

namespace {

// The matrix builders compute in double and round once here, just before MultMatrix.
Context::Matrix FromDouble(const double d[16]) {
  Context::Matrix m;
  for (int i = 0; i < 16; i++) m[i] = float(d[i]);
  return m;
}

}  // namespace

// Returns the live stack that matrix calls edit. In texture mode this is the active unit's own
// stack, so ActiveTexture changes which matrix is edited.
std::vector<Context::Matrix>& Context::Stack() {
  if (matrix_mode_ == kProjection) return projection_;
  if (matrix_mode_ == kTexture) return texture_[active_unit_];
  return modelview_;
}

// These are the smallest depths OpenGL 1.1 permits: 32 for the modelview, 2 for projection and
// texture.
size_t Context::StackLimit() const { return matrix_mode_ == kModelview ? 32 : 2; }

const Context::Matrix& Context::Top() const { return TopOf(matrix_mode_, active_unit_); }

// Reads any stack without switching matrix_mode_. back() needs a non-empty stack, which PopMatrix
// preserves by refusing to remove the last matrix.
const Context::Matrix& Context::TopOf(uint32_t mode, int unit) const {
  if (mode == kProjection) return projection_.back();
  if (mode == kTexture) return texture_[unit].back();
  return modelview_.back();
}

// Loads and multiplications all go through here, so the flag that makes ApplyMatrices resend
// everything cannot be forgotten.
void Context::SetTop(const Matrix& m) {
  Stack().back() = m;
  matrices_changed_ = true;
}

void Context::MatrixMode(uint32_t mode) {
  // Relies on modelview, projection and texture having consecutive enum values.
  if (mode < kModelview || mode > kTexture) return Error(kInvalidEnum, "glMatrixMode");
  matrix_mode_ = mode;
}

void Context::LoadIdentity() { SetTop(Identity()); }

void Context::LoadMatrix(const float m[16]) {
  Matrix t;
  std::memcpy(t.data(), m, sizeof t);
  SetTop(t);
}

// Replaces the top with top * m, so the newest matrix acts on vertices first: after Translate(5,
// 0, 0) and Scale(2, 2, 2), x = 1 ends at 7. Storage is column-major, element [column * 4 + row].
// The product goes into r because a still refers to the live top, and each sum is kept in double
// and rounded once.
void Context::MultMatrix(const float m[16]) {
  const Matrix& a = Stack().back();
  Matrix r;
  for (int c = 0; c < 4; c++)
    for (int row = 0; row < 4; row++) {
      double s = 0;
      for (int k = 0; k < 4; k++) s = std::fma(double(a[k * 4 + row]), double(m[c * 4 + k]), s);
      r[c * 4 + row] = float(s);
    }
  SetTop(r);
}

void Context::PushMatrix() {
  auto& s = Stack();
  if (s.size() >= StackLimit()) {
    Error(kStackOverflow, "glPushMatrix");
    return;
  }
  // The copy equals the old top, so the device's matrices stay valid and the changed flag is not
  // set.
  s.push_back(s.back());
}

void Context::PopMatrix() {
  auto& s = Stack();
  if (s.size() <= 1) {
    Error(kStackUnderflow, "glPopMatrix");
    return;
  }
  s.pop_back();
  matrices_changed_ = true;
}

// Maps the box to -1..1 on each axis. Ortho(0, 640, 480, 0, -1, 1) gives m[12] = -1 and m[13] = 1,
// which puts the point (0, 0) at the top left corner.
void Context::Ortho(double l, double r, double b, double t, double n, double f) {
  double m[16] = {};
  m[0] = 2 / (r - l);
  m[5] = 2 / (t - b);
  m[10] = -2 / (f - n);
  m[12] = -(r + l) / (r - l);
  m[13] = -(t + b) / (t - b);
  m[14] = -(f + n) / (f - n);
  m[15] = 1;
  MultMatrix(FromDouble(m).data());
}

void Context::Frustum(double l, double r, double b, double t, double n, double f) {
  double m[16] = {};
  m[0] = 2 * n / (r - l);
  m[5] = 2 * n / (t - b);
  m[8] = (r + l) / (r - l);
  m[9] = (t + b) / (t - b);
  m[10] = -(f + n) / (f - n);
  // Makes w equal to -z, which produces the perspective divide. With n = 1 and f = 3, z = -1 gives
  // -1 / 1 = -1 and z = -3 gives 3 / 3 = 1.
  m[11] = -1;
  m[14] = -2 * f * n / (f - n);
  MultMatrix(FromDouble(m).data());
}

void Context::Translate(float x, float y, float z) {
  Matrix m = Identity();
  m[12] = x;
  m[13] = y;
  m[14] = z;
  MultMatrix(m.data());
}

void Context::Scale(float x, float y, float z) {
  Matrix m = Identity();
  m[0] = x;
  m[5] = y;
  m[10] = z;
  MultMatrix(m.data());
}

void Context::Rotate(float angle, float fx, float fy, float fz) {
  double x = fx, y = fy, z = fz;
  double len2 = x * x + y * y + z * z;
  // An axis of length zero has no direction; returning early leaves the matrix unchanged and
  // avoids dividing by zero.
  if (len2 == 0) return;
  double len = std::sqrt(len2);
  x /= len;
  y /= len;
  z /= len;
  double a = double(angle) * M_PI / 180.0;
  double c = std::cos(a), s = std::sin(a), ic = 1 - c;
  double m[16] = {};
  // The usual axis-angle matrix, stored by columns. 90 degrees about z gives m[1] = 1 and m[4] =
  // -1, turning the x axis into the y axis.
  m[0] = x * x * ic + c;
  m[1] = x * y * ic + s * z;
  m[2] = x * z * ic - s * y;
  m[4] = x * y * ic - s * z;
  m[5] = y * y * ic + c;
  m[6] = y * z * ic + s * x;
  m[8] = x * z * ic + s * y;
  m[9] = y * z * ic - s * x;
  m[10] = z * z * ic + c;
  m[15] = 1;
  MultMatrix(FromDouble(m).data());
}

// Sends the matrices and the viewport together, and only if the flag is set. A change to the
// viewport, depth range or target size therefore takes effect only when matrices_changed_ is
// raised with it.
void Context::ApplyMatrices() {
  if (!matrices_changed_) return;
  matrices_changed_ = false;
  device_->SetTransform(1, modelview_.back().data());
  // The device's viewport must lie inside its render target, the GL one need
  // not: the device gets the part inside, and the projection maps the GL
  // viewport onto it so that every pixel lands where OpenGL puts it.
  auto clamp = [](int64_t v, int64_t hi) { return v < 0 ? 0 : v > hi ? hi : v; };
  // OpenGL measures the viewport from the bottom, the device from the top: on a target 480 high, y
  // = 0 with height 240 starts at row 240. The 64-bit sums cannot overflow on extreme viewports.
  const int64_t H = height_, top = H - (int64_t(vp_y_) + vp_h_);
  const int64_t x0 = clamp(vp_x_, width_), x1 = clamp(int64_t(vp_x_) + vp_w_, width_);
  const int64_t y0 = clamp(top, height_), y1 = clamp(H - vp_y_, height_);
  // A viewport wholly outside the target leaves no pixels; the minimum of 1 keeps the divisions
  // below defined.
  const double dw = double(std::max<int64_t>(x1 - x0, 1)), dh = double(std::max<int64_t>(y1 - y0, 1));
  const double gw = std::max(vp_w_, 1), gh = std::max(vp_h_, 1);
  // For x = -100 and width 640 on a target 640 wide, the visible part is 540 wide, so sx = 640 /
  // 540 and tx = 440 / 540 - 1. A clip x of 1 then still lands on pixel 540, and -1 on pixel -100.
  const double sx = gw / dw, tx = (2.0 * double(vp_x_ - x0) + gw) / dw - 1.0;
  const double sy = gh / dh, ty = 1.0 - (2.0 * double(top - y0) + gh) / dh;
  Matrix p = projection_.back();
  const bool inside = sx == 1 && tx == 0 && sy == 1 && ty == 0;
  for (int c = 0; c < 4; c++) {
    const float w = p[4 * c + 3];
    // Maps depth from OpenGL's -w..w to the device's 0..w. It works on whole columns, so it
    // amounts to multiplying the projection from the left.
    p[4 * c + 2] = 0.5f * p[4 * c + 2] + 0.5f * w;
    // Then half a device pixel towards the top left: GL samples pixel centres.
    if (inside) {
      // The range -1..1 spans dw pixels, so half a pixel is 1 / dw. It is scaled by w to survive
      // the perspective divide.
      p[4 * c + 0] = p[4 * c + 0] - w / float(dw);
      p[4 * c + 1] = p[4 * c + 1] + w / float(dh);
    } else {
      p[4 * c + 0] = float(sx * p[4 * c + 0] + tx * w - w / dw);
      p[4 * c + 1] = float(sy * p[4 * c + 1] + ty * w + w / dh);
    }
  }
  device_->SetTransform(3, p.data());
  const Matrix id = Identity();
  for (int u = 0; u < kUnits; u++) {
    const Matrix& t = texture_[u].back();
    if (t == id) {
      TSS(u, 24, 0);
      continue;
    }
    Matrix s = t;
    // Swaps the third and fourth columns, so a translation moves from elements 12 and 13 to 8 and
    // 9, where the device's two-coordinate texture transform picks it up.
    for (int i = 0; i < 4; i++) std::swap(s[8 + i], s[12 + i]);
    device_->SetTransform(16 + u, s.data());
    TSS(u, 24, 2);
  }
  device_->SetViewport(gfx::Viewport{int(x0), int(y0), int(x1 - x0), int(y1 - y0), float(depth_near_),
                                     float(depth_far_)});
}

// Stores a light parameter. Position and spot direction are transformed by the modelview current
// at the call, as OpenGL requires, so later matrix changes do not move the light.
void Context::LightParam(uint32_t light, uint32_t pname, const float* p) {
  if (light < kLight0 || light > kLight7) {
    Error(kInvalidEnum, "glLight");
    return;
  }
  if (pname < kAmbient || pname > kQuadraticAttenuation) {
    Unsupported("glLight", pname);
    return;
  }
  Light& l = lights_[light - kLight0];
  const Matrix& m = modelview_.back();
  switch (pname) {
    case kAmbient: std::memcpy(l.ambient, p, 16); break;
    case kDiffuse: std::memcpy(l.diffuse, p, 16); break;
    case kSpecular: std::memcpy(l.specular, p, 16); break;
    case kPosition:
      for (int i = 0; i < 4; i++)
        l.position[i] = std::fma(m[12 + i], p[3], std::fma(m[8 + i], p[2], std::fma(m[4 + i], p[1], m[i] * p[0])));
      break;
    case kSpotDirection:
      // A direction uses only the upper 3 x 3 part; the translation must not affect it.
      for (int i = 0; i < 3; i++) l.spot_direction[i] = std::fma(m[8 + i], p[2], std::fma(m[4 + i], p[1], m[i] * p[0]));
      break;
    case kSpotExponent: l.spot_exponent = p[0]; break;
    case kSpotCutoff: l.spot_cutoff = p[0]; break;
    case kConstantAttenuation: l.constant = p[0]; break;
    case kLinearAttenuation: l.linear = p[0]; break;
    // Only the quadratic factor can get here, because the range check above has refused everything
    // outside the ten light parameters.
    default: l.quadratic = p[0]; break;
  }
}

void Context::LightModel(uint32_t pname, const float* p) {
  if (pname == kLightModelAmbient) {
    std::memcpy(model_ambient_, p, 16);
  } else if (pname == kLightModelLocalViewer) {
    local_viewer_ = p[0] != 0;
  } else if (pname == kLightModelTwoSide) {
    two_side_ = p[0] != 0;
    if (two_side_) Note("two-sided lighting", kLightModelTwoSide);
  } else {
    Error(kInvalidEnum, "glLightModel");
  }
}

void Context::MaterialParam(uint32_t face, uint32_t pname, const float* p) {
  if (face != kFront && face != kBack && face != kFrontAndBack) return Error(kInvalidEnum, "glMaterial");
  // A back-face material is legal but has no effect, since only the front set is kept and sent to
  // the device.
  if (face == kBack) return;
  switch (pname) {
    case kAmbient: std::memcpy(mat_ambient_, p, 16); break;
    case kDiffuse: std::memcpy(mat_diffuse_, p, 16); break;
    case kSpecular: std::memcpy(mat_specular_, p, 16); break;
    case kEmission: std::memcpy(mat_emission_, p, 16); break;
    case kShininess: mat_shininess_ = p[0]; break;
    case kAmbientAndDiffuse:
      std::memcpy(mat_ambient_, p, 16);
      std::memcpy(mat_diffuse_, p, 16);
      break;
    default: Unsupported("glMaterial", pname);
  }
}

void Context::ColorMaterial(uint32_t face, uint32_t mode) {
  if (!(face == kFront || face == kBack || face == kFrontAndBack) ||
      !(mode == kEmission || mode == kAmbient || mode == kDiffuse || mode == kSpecular || mode == kAmbientAndDiffuse))
    return Error(kInvalidEnum, "glColorMaterial");
  // Only front faces are lit: a back-face colour material leaves them alone.
  if (face == kBack) Note("glColorMaterial face", kBack);
  colour_material_face_ = face;
  colour_material_ = mode;
}

void Context::FogParam(uint32_t pname, const float* p) {
  switch (pname) {
    case kFogDensity:
      if (p[0] < 0) return Error(kInvalidValue, "glFog");
      fog_density_ = p[0];
      break;
    case kFogStart: fog_start_ = p[0]; break;
    case kFogEnd: fog_end_ = p[0]; break;
    case kFogMode: {
      // The same range test as FloatToU32 in the texture code: a float that does not fit becomes 0
      // and is refused as a mode.
      const uint32_t mode = p[0] > 0 && p[0] < 4294967296.0f ? uint32_t(p[0]) : 0;
      if (mode != kLinear && mode != kExp && mode != kExp2) return Error(kInvalidEnum, "glFog");
      fog_mode_ = mode;
      break;
    }
    // Accepted without effect; the index matters only in colour-index mode.
    case kFogIndex: break;
    case kFogColor: std::memcpy(fog_colour_, p, 16); break;
    default: Error(kInvalidEnum, "glFog");
  }
}

// Converts the plane to eye space by the inverse of the modelview current at the call, so later
// matrix changes leave it in place.
void Context::ClipPlane(uint32_t plane, const double eq[4]) {
  if (plane < kClipPlane0 || plane > kClipPlane5) {
    Unsupported("glClipPlane", plane);
    return;
  }
  const Matrix& mf = modelview_.back();
  // R[row][col] of the upper 3x3, column-major storage.
  double R[3][3];
  for (int r = 0; r < 3; r++)
    for (int c = 0; c < 3; c++) R[r][c] = mf[c * 4 + r];
  double det = R[0][0] * (R[1][1] * R[2][2] - R[1][2] * R[2][1]) - R[0][1] * (R[1][0] * R[2][2] - R[1][2] * R[2][0]) +
               R[0][2] * (R[1][0] * R[2][1] - R[1][1] * R[2][0]);
  // The negated test refuses NaN as well as a matrix too close to singular to invert. A uniform
  // scale of 0.00001 has a determinant of 1e-15 and is refused.
  if (!(std::fabs(det) >= 1e-12)) {
    Error(kInvalidOperation, "glClipPlane");
    return;
  }
  double inv[3][3];
  for (int r = 0; r < 3; r++)
    for (int c = 0; c < 3; c++) {
      // Taking the other rows and columns cyclically builds the cofactor's sign into the order of
      // the products, so no separate sign is needed. Rows and columns are exchanged because the
      // inverse uses the transposed cofactors.
      int r1 = (c + 1) % 3, r2 = (c + 2) % 3, c1 = (r + 1) % 3, c2 = (r + 2) % 3;
      inv[r][c] = (R[r1][c1] * R[r2][c2] - R[r1][c2] * R[r2][c1]) / det;
    }
  double out[3];
  for (int c = 0; c < 3; c++) out[c] = eq[0] * inv[0][c] + eq[1] * inv[1][c] + eq[2] * inv[2][c];
  // Moves the plane by the matrix's translation. With a translation of -10 along z, the plane (0,
  // 0, 1, 0) gets d = 10, so eye-space z >= -10 is kept.
  double d = eq[3] - (out[0] * mf[12] + out[1] * mf[13] + out[2] * mf[14]);
  double* dst = clip_planes_[plane - kClipPlane0];
  dst[0] = out[0];
  dst[1] = out[1];
  dst[2] = out[2];
  dst[3] = d;
}

void Context::ApplyFog() {
  bool on = IsEnabled(kFog);
  RS(28, on ? 1 : 0);
  // With fog off its other settings have no effect, so they are left until it is enabled again.
  if (!on) return;
  RS(35, 0);
  RS(48, 1);
  RS(140, fog_mode_ == kLinear ? 3 : fog_mode_ == kExp2 ? 2 : 1);
  float c[4] = {fog_colour_[0], fog_colour_[1], fog_colour_[2], 0};
  RS(34, PackArgb(c));
  // The device takes fog distances and density as the raw bits of a float in an integer state.
  RS(36, FloatBits(fog_start_));
  RS(37, FloatBits(fog_end_));
  RS(38, FloatBits(fog_density_));
}

void Context::ApplyLighting() {
  bool on = IsEnabled(kLighting);
  RS(137, on ? 1 : 0);
  RS(29, 0);
  if (!on) return;
  RS(142, local_viewer_ ? 1 : 0);
  // Full normalisation also serves the rescale option, which asks only that uniformly scaled
  // normals return to unit length.
  RS(143, IsEnabled(kNormalize) || IsEnabled(kRescaleNormal) ? 1 : 0);
  RS(139, PackArgb(model_ambient_));
  bool cm = IsEnabled(kColorMaterial);
  RS(141, cm ? 1 : 0);
  // Zero means no material colour follows the vertex colour. Otherwise the four states below pick
  // which ones do, and kAmbientAndDiffuse switches on two of them.
  uint32_t m = cm && colour_material_face_ != kBack ? colour_material_ : 0;
  RS(145, m == kDiffuse || m == kAmbientAndDiffuse ? 1 : 0);
  RS(147, m == kAmbient || m == kAmbientAndDiffuse ? 1 : 0);
  RS(146, m == kSpecular ? 1 : 0);
  RS(148, m == kEmission ? 1 : 0);
  gfx::Material mat;
  std::memcpy(mat.diffuse, mat_diffuse_, 16);
  std::memcpy(mat.ambient, mat_ambient_, 16);
  std::memcpy(mat.specular, mat_specular_, 16);
  std::memcpy(mat.emissive, mat_emission_, 16);
  mat.power = mat_shininess_;
  device_->SetMaterial(mat);
  for (int i = 0; i < 8; i++) {
    if (!IsEnabled(kLight0 + i)) {
      device_->LightEnable(i, false);
      continue;
    }
    device_->LightEnable(i, true);
    const Light& s = lights_[i];
    gfx::Light l;
    std::memset(&l, 0, sizeof l);
    std::memcpy(l.diffuse, s.diffuse, 16);
    std::memcpy(l.specular, s.specular, 16);
    std::memcpy(l.ambient, s.ambient, 16);
    uint32_t range_bits = 0x58635FA9;
    std::memcpy(&l.range, &range_bits, 4);
    l.attenuation0 = s.constant;
    l.attenuation1 = s.linear;
    l.attenuation2 = s.quadratic;
    if (s.position[3] != 0) {
      l.type = 1;
      // A positional light has its w divided out: (2, 4, 6, 2) becomes (1, 2, 3).
      for (int k = 0; k < 3; k++) l.position[k] = s.position[k] / s.position[3];
      // A cutoff of 180 is OpenGL's value for a light that shines in all directions, so only other
      // values make a cone.
      if (s.spot_cutoff != 180) {
        // Legal GL; the device's cone stands in for OpenGL's spot fall-off.
        if (warned_.emplace("spot light", uint32_t(i)).second)
          WarnF("gl: spot light %d: drawn with the device's cone fall-off\n", i);
        l.type = 2;
        std::memcpy(l.direction, s.spot_direction, 12);
        // OpenGL gives the angle from the axis to the edge in degrees, the device wants the full
        // cone in radians: 45 becomes about 1.571.
        l.phi = s.spot_cutoff * 2.0f * float(M_PI) / 180.0f;
        l.theta = 0;
        l.falloff = 1;
      }
    } else {
      l.type = 3;
      // With w = 0 the position points towards the light, while the device wants the direction the
      // light travels, hence the sign change.
      for (int k = 0; k < 3; k++) l.direction[k] = -s.position[k];
    }
    device_->SetLight(i, l);
  }
}

void Context::ApplyClipPlanes() {
  uint32_t mask = 0;
  for (int i = 0; i < 6; i++) {
    if (!IsEnabled(kClipPlane0 + i)) continue;
    float p[4];
    for (int k = 0; k < 4; k++) p[k] = float(clip_planes_[i][k]);
    device_->SetClipPlane(i, p);
    // Each enabled plane sets its own bit: planes 0 and 2 give 5. The mask is sent even when it is
    // 0, which switches off planes used by an earlier draw.
    mask |= 1u << i;
  }
  RS(152, mask);
}

}  // namespace talvo::gl
