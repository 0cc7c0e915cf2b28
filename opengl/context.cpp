// The context's life cycle, errors, capabilities, per-fragment state, clears,
// read-back, queries and the two device state caches.
#include "opengl/context.h"
#include "opengl/internal.h"

#include <algorithm>
#include <cmath>
#include <cstring>

#include "image/log.h"

namespace talvo::gl {

using internal::FloatBits;
using internal::Identity;

namespace {

uint32_t CompareCode(uint32_t func) { return func >= kNever && func <= kAlways ? func - 0x01FF : 8; }

uint32_t BlendCode(uint32_t f) {
  switch (f) {
    case kZero: return 1;
    case kOne: return 2;
    case kSrcAlphaSaturate: return 11;
    default: return f >= kSrcColor && f <= kOneMinusDstColor ? f - kSrcColor + 3 : 2;
  }
}

uint32_t StencilOpCode(uint32_t op) {
  switch (op) {
    case kKeep: return 1;
    case kZero: return 2;
    case kReplace: return 3;
    case kIncr: return 4;
    case kDecr: return 5;
    case kInvert: return 6;
    default: return 1;
  }
}

float Clamp01(float v) { return v < 0 ? 0 : v > 1 ? 1 : v; }
double Clamp01(double v) { return v < 0 ? 0 : v > 1 ? 1 : v; }

const char kExtensionString[] =
    "GL_ARB_multitexture GL_EXT_texture_env_add GL_ARB_texture_env_combine GL_EXT_texture_env_combine "
    "GL_EXT_compiled_vertex_array GL_ARB_texture_compression GL_EXT_texture_compression_s3tc "
    "GL_EXT_texture_filter_anisotropic GL_EXT_bgra GL_EXT_texture_edge_clamp GL_SGIS_texture_edge_clamp";

}  // namespace

uint32_t UnitToByte(float v) {
  // NaN reads as 0; std::lround rounds halves away from zero.
  if (!(v > 0)) return 0;
  if (v >= 1) return 255;
  return uint32_t(std::lround(double(v) * 255.0));
}

uint32_t PackArgb(const float c[4]) {
  return UnitToByte(c[3]) << 24 | UnitToByte(c[0]) << 16 | UnitToByte(c[1]) << 8 | UnitToByte(c[2]);
}

Context::Context(gfx::Device* device, int width, int height)
    : device_(device), width_(width), height_(height), vp_w_(width), vp_h_(height), sc_w_(width), sc_h_(height),
      units_(new Unit[kUnits]) {
  std::fill(std::begin(rs_), std::end(rs_), 0xDEADBEEF);
  for (auto& stage : tss_) std::fill(std::begin(stage), std::end(stage), 0xDEADBEEF);
  lights_[0].diffuse[0] = lights_[0].diffuse[1] = lights_[0].diffuse[2] = 1;
  std::copy(lights_[0].diffuse, lights_[0].diffuse + 4, lights_[0].specular);
  arrays_[2].size = 3;
  current_ = Vtx{0, 0, 0, 1, 0, 0, 1, 0xFFFFFFFF, {}};
  textures_[0] = std::make_unique<Texture>();
  modelview_.push_back(Identity());
  projection_.push_back(Identity());
  for (auto& t : texture_) t.push_back(Identity());
  depth_id_ = device_->CreateDepth(width, height, gfx::kFormatD24S8);
  device_->SetRenderTarget(0, depth_id_);
  Matrix id = Identity();
  device_->SetTransform(2, id.data());
}

Context::~Context() {
  for (auto& [name, t] : textures_)
    if (t->device_id != 0) device_->DestroyTexture(t->device_id);
  textures_.clear();
  if (depth_id_ != 0) device_->DestroyDepth(depth_id_);
}

void Context::Resize(int w, int h) {
  if (w == width_ && h == height_) return;
  width_ = w;
  height_ = h;
  device_->ResetSwapChain(w, h, vsync_);
  if (depth_id_ != 0) device_->DestroyDepth(depth_id_);
  depth_id_ = device_->CreateDepth(w, h, gfx::kFormatD24S8);
  device_->SetRenderTarget(0, depth_id_);
  matrices_changed_ = true;
}

void Context::SetVsync(bool on) {
  if (on == vsync_) return;
  vsync_ = on;
  device_->ResetSwapChain(width_, height_, vsync_);
}

void Context::Error(uint32_t code, const char* name) {
  if (error_ == 0) error_ = code;
  if (warned_.emplace(name, code).second) WarnF("gl: %s: error %04X\n", name, code);
}

void Context::Unsupported(const char* what, uint32_t value) {
  if (error_ == 0) error_ = kInvalidEnum;
  if (warned_.emplace(what, value).second) WarnF("gl: %s %04X not supported\n", what, value);
}

uint32_t Context::GetError() {
  uint32_t e = error_;
  error_ = 0;
  return e;
}

void Context::SetEnabled(uint32_t cap, bool on) {
  switch (cap) {
    case kTexture2D:
      units_[active_unit_].enabled = on;
      return;
    case kFog: case kLighting: case kColorMaterial: case kCullFace: case kDepthTest: case kStencilTest:
    case kNormalize: case kAlphaTest: case kDither: case kBlend: case kScissorTest: case kPolygonOffsetFill:
    case kRescaleNormal:
      break;
    case kTextureGenS: case kTextureGenT:
      if (on) Unsupported("glEnable", cap);
      return;
    default:
      if ((cap >= kClipPlane0 && cap <= kClipPlane5) || (cap >= kLight0 && cap <= kLight7)) break;
      Unsupported(on ? "glEnable" : "glDisable", cap);
      return;
  }
  if (on)
    enabled_.insert(cap);
  else
    enabled_.erase(cap);
}

bool Context::IsEnabled(uint32_t cap) const {
  if (cap == kTexture2D) return units_[active_unit_].enabled;
  return enabled_.count(cap) != 0;
}

void Context::BlendFunc(uint32_t src, uint32_t dst) {
  blend_src_ = src;
  blend_dst_ = dst;
}

void Context::AlphaFunc(uint32_t func, float ref) {
  alpha_func_ = func;
  alpha_ref_ = Clamp01(ref);
}

void Context::DepthRange(double n, double f) {
  depth_near_ = Clamp01(n);
  depth_far_ = Clamp01(f);
  matrices_changed_ = true;
}

void Context::ColorMask(bool r, bool g, bool b, bool a) { colour_mask_ = (r ? 1 : 0) | (g ? 2 : 0) | (b ? 4 : 0) | (a ? 8 : 0); }

void Context::PolygonMode(uint32_t face, uint32_t mode) {
  if (face != kFrontAndBack) Unsupported("glPolygonMode face", face);
  polygon_mode_ = mode;
}

void Context::PolygonOffset(float factor, float units) {
  offset_factor_ = factor;
  offset_units_ = units;
}

void Context::Viewport(int x, int y, int w, int h) {
  vp_x_ = x;
  vp_y_ = y;
  vp_w_ = w;
  vp_h_ = h;
  matrices_changed_ = true;
}

void Context::Scissor(int x, int y, int w, int h) {
  sc_x_ = x;
  sc_y_ = y;
  sc_w_ = w;
  sc_h_ = h;
}

void Context::StencilFunc(uint32_t func, int ref, uint32_t mask) {
  stencil_func_ = func;
  stencil_ref_ = ref;
  stencil_mask_ = mask;
}

void Context::StencilOp(uint32_t fail, uint32_t zfail, uint32_t zpass) {
  stencil_fail_ = fail;
  stencil_zfail_ = zfail;
  stencil_zpass_ = zpass;
}

void Context::ClearColor(float r, float g, float b, float a) {
  clear_colour_[0] = r;
  clear_colour_[1] = g;
  clear_colour_[2] = b;
  clear_colour_[3] = a;
}

void Context::ClearDepth(double d) { clear_depth_ = Clamp01(d); }

void Context::PixelStore(uint32_t pname, int value) {
  switch (pname) {
    case kUnpackRowLength: unpack_row_length_ = value; break;
    case kUnpackAlignment: unpack_alignment_ = value; break;
    case kPackAlignment: pack_alignment_ = value; break;
    default: Unsupported("glPixelStorei", pname);
  }
}

const char* Context::GetString(uint32_t name) const {
  switch (name) {
    case kVendor: return "x86talvo";
    case kRenderer: return "gfx::Device";
    case kVersion: return "1.1.0";
    case kExtensions: return kExtensionString;
    default: return nullptr;
  }
}

bool Context::GetFloatv(uint32_t pname, float* out) {
  switch (pname) {
    case kModelviewMatrix: std::copy(modelview_.back().begin(), modelview_.back().end(), out); return true;
    case kProjectionMatrix: std::copy(projection_.back().begin(), projection_.back().end(), out); return true;
    default: break;
  }
  int v[4];
  int n = pname == kViewportQuery ? 4 : 1;
  if (pname == kModelviewMatrix || pname == kProjectionMatrix || !GetIntegerv(pname, v)) return false;
  for (int i = 0; i < n; i++) out[i] = float(v[i]);
  return true;
}

bool Context::GetIntegerv(uint32_t pname, int* out) {
  switch (pname) {
    case kMatrixModeQuery: *out = int(matrix_mode_); return true;
    case kViewportQuery:
      out[0] = vp_x_;
      out[1] = vp_y_;
      out[2] = vp_w_;
      out[3] = vp_h_;
      return true;
    case kMaxLights: *out = 8; return true;
    case kMaxClipPlanes: *out = 6; return true;
    case kMaxTextureSize: *out = kTextureSizeLimit; return true;
    case kRedBits: case kGreenBits: case kBlueBits: *out = 8; return true;
    case kAlphaBits: *out = 0; return true;
    case kDepthBits: *out = 24; return true;
    case kStencilBits: *out = 8; return true;
    case kMaxTextureUnits: *out = kUnits; return true;
    case kMaxTextureMaxAnisotropy: *out = 16; return true;
    default:
      Unsupported("glGetIntegerv", pname);
      return false;
  }
}

void Context::RS(uint32_t state, uint32_t value) {
  cache_requests_++;
  if (rs_[state & 255] == value) return;
  cache_sent_++;
  rs_[state & 255] = value;
  device_->SetRenderState(state, value);
}

void Context::TSS(uint32_t stage, uint32_t state, uint32_t value) {
  uint32_t& slot = tss_[stage & 7][state & 31];
  cache_requests_++;
  if (slot == value) return;
  cache_sent_++;
  slot = value;
  device_->SetTextureStageState(stage, state, value);
}

// The scissor box in the device's top-left coordinates, clamped to the
// framebuffer; computed in 64 bits so that huge boxes cannot wrap.
void Context::ScissorRect(gfx::Rect* r) const {
  auto clamp = [](int64_t v, int64_t hi) { return int(v < 0 ? 0 : v > hi ? hi : v); };
  int64_t x = sc_x_, y = sc_y_, w = sc_w_, h = sc_h_, H = height_;
  *r = gfx::Rect{clamp(x, width_), clamp(H - (y + h), height_), clamp(x + w, width_), clamp(H - y, height_)};
}

void Context::ApplyState() {
  bool depth = IsEnabled(kDepthTest);
  RS(7, depth ? 1 : 0);
  RS(14, depth && depth_mask_ ? 1 : 0);
  RS(23, CompareCode(depth_func_));
  RS(27, IsEnabled(kBlend) ? 1 : 0);
  RS(19, BlendCode(blend_src_));
  RS(20, BlendCode(blend_dst_));
  RS(15, IsEnabled(kAlphaTest) ? 1 : 0);
  RS(25, CompareCode(alpha_func_));
  RS(24, uint32_t(std::lround(double(alpha_ref_) * 255.0)));
  if (!IsEnabled(kCullFace)) {
    RS(22, 1);
  } else {
    uint32_t face = cull_face_;
    if (face == kFrontAndBack) {
      Unsupported("glCullFace", kFrontAndBack);
      face = kFront;
    }
    RS(22, (face == kBack) != (front_face_ == kCw) ? 2 : 3);
  }
  RS(8, polygon_mode_ == kPoint ? 1 : polygon_mode_ == kLine ? 2 : 3);
  RS(9, shade_model_ == kFlat ? 1 : 2);
  if (IsEnabled(kPolygonOffsetFill)) {
    RS(175, FloatBits(offset_factor_));
    RS(195, FloatBits(offset_units_ * 0x1p-24f));
  } else {
    RS(175, 0);
    RS(195, 0);
  }
  RS(168, colour_mask_);
  bool scissor = IsEnabled(kScissorTest);
  RS(174, scissor ? 1 : 0);
  if (scissor) {
    gfx::Rect r;
    ScissorRect(&r);
    device_->SetScissor(r);
  }
  bool stencil = IsEnabled(kStencilTest);
  RS(52, stencil ? 1 : 0);
  if (stencil) {
    RS(56, CompareCode(stencil_func_));
    RS(57, uint32_t(stencil_ref_));
    RS(58, stencil_mask_);
    RS(59, stencil_write_mask_);
    RS(53, StencilOpCode(stencil_fail_));
    RS(54, StencilOpCode(stencil_zfail_));
    RS(55, StencilOpCode(stencil_zpass_));
  }
  ApplyFog();
  ApplyLighting();
  ApplyClipPlanes();
}

void Context::BeginSceneOnce() {
  if (scene_begun_) return;
  device_->BeginScene();
  scene_begun_ = true;
}

void Context::Clear(uint32_t mask) {
  uint32_t flags = 0;
  if ((mask & kColorBufferBit) && colour_mask_ != 0) flags |= 1;
  if ((mask & kDepthBufferBit) && depth_mask_) flags |= 2;
  if ((mask & kStencilBufferBit) && stencil_write_mask_ != 0) flags |= 4;
  if (flags == 0) return;
  if ((flags & 1) && colour_mask_ != 15) Unsupported("glClear with a partial color mask", colour_mask_);
  BeginSceneOnce();
  ApplyState();
  device_->SetViewport(gfx::Viewport{0, 0, width_, height_, 0.0f, 1.0f});
  // As in OpenGL, the scissor test limits the clear.
  gfx::Rect rect{0, 0, width_, height_};
  if (IsEnabled(kScissorTest)) ScissorRect(&rect);
  if (rect.right > rect.left && rect.bottom > rect.top)
    device_->Clear(1, &rect, flags, PackArgb(clear_colour_), float(clear_depth_), uint32_t(clear_stencil_));
  matrices_changed_ = true;
}

void Context::ReadPixels(int x, int y, int w, int h, uint32_t format, uint32_t type, void* data) {
  if (type != kUnsignedByte) {
    Unsupported("glReadPixels type", type);
    return;
  }
  int bpp;
  if (format == kRgb || format == kBgrExt)
    bpp = 3;
  else if (format == kRgba || format == kBgraExt)
    bpp = 4;
  else {
    Unsupported("glReadPixels format", format);
    return;
  }
  if (w <= 0 || h <= 0) return;
  int64_t align = pack_alignment_ > 0 ? pack_alignment_ : 1;
  int64_t stride = align * ((int64_t(w) * bpp + align - 1) / align);
  // The output lives in the guest's 32-bit address space.
  int64_t last_row = int64_t(w) * bpp;
  if (last_row > int64_t(UINT32_MAX) || int64_t(h - 1) > (int64_t(UINT32_MAX) - last_row) / stride)
    return Error(kInvalidValue, "glReadPixels");
  // Only the part inside the framebuffer is read (the rest of the output is
  // left as it was, which OpenGL allows); all sizes in 64 bits.
  int64_t x0 = std::max<int64_t>(x, 0), y0 = std::max<int64_t>(y, 0);
  int64_t x1 = std::min<int64_t>(int64_t(x) + w, width_), y1 = std::min<int64_t>(int64_t(y) + h, height_);
  if (x1 <= x0 || y1 <= y0) return;
  int cw = int(x1 - x0), ch = int(y1 - y0);
  std::vector<uint8_t> buf(size_t(cw) * size_t(ch) * 4, 0);
  device_->ReadBack(gfx::Rect{int(x0), int(height_ - y1), int(x1), int(height_ - y0)}, buf.data(), uint32_t(cw) * 4,
                    gfx::kFormatA8R8G8B8);
  bool bgr = format == kBgrExt || format == kBgraExt;
  auto* out = static_cast<uint8_t*>(data);
  for (int i = 0; i < ch; i++) {
    const uint8_t* src = buf.data() + size_t(ch - 1 - i) * cw * 4;  // top-down rows; GL wants the bottom first
    uint8_t* dst = out + (y0 - y + i) * stride + (x0 - x) * bpp;
    for (int j = 0; j < cw; j++, src += 4, dst += bpp) {
      dst[0] = bgr ? src[0] : src[2];
      dst[1] = src[1];
      dst[2] = bgr ? src[2] : src[0];
      if (bpp == 4) dst[3] = 255;
    }
  }
}

}  // namespace talvo::gl
