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

// The eight comparisons are consecutive in OpenGL, so one subtraction maps them: GL_NEVER 0x0200
// gives 1 and GL_ALWAYS 0x0207 gives 8. Anything else falls back to 8, the code of "always"; the
// setters refuse such values before they get here.
uint32_t CompareCode(uint32_t func) { return func >= kNever && func <= kAlways ? func - 0x01FF : 8; }

bool IsCompare(uint32_t func) { return func >= kNever && func <= kAlways; }

// The blend factors; each side takes all of them, as drivers do.
bool IsBlendFactor(uint32_t f) { return f == kZero || f == kOne || (f >= kSrcColor && f <= kSrcAlphaSaturate); }

bool IsStencilOp(uint32_t op) {
  return op == kKeep || op == kZero || op == kReplace || op == kIncr || op == kDecr || op == kInvert ||
         op == kIncrWrap || op == kDecrWrap;
}

bool IsFace(uint32_t face) { return face == kFront || face == kBack || face == kFrontAndBack; }

// The factors from kSrcColor to kOneMinusDstColor are consecutive and become 3 to 10:
// GL_SRC_ALPHA, 0x0302, is 0x0300 + 2 and gives 5. The fallback is 2, the same as kOne; BlendFunc
// refuses values that would need it.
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
    case kIncrWrap: return 7;
    case kDecrWrap: return 8;
    default: return 1;
  }
}

float Clamp01(float v) { return v < 0 ? 0 : v > 1 ? 1 : v; }
double Clamp01(double v) { return v < 0 ? 0 : v > 1 ? 1 : v; }

// Adjacent literals are joined as they stand, so every piece but the last must end in a space.
// Without it two extension names would run together and a program searching the list would find
// neither.
const char kExtensionString[] =
    "GL_ARB_multitexture GL_EXT_texture_env_add GL_ARB_texture_env_combine GL_EXT_texture_env_combine "
    "GL_EXT_compiled_vertex_array GL_ARB_texture_compression GL_EXT_texture_compression_s3tc "
    "GL_EXT_texture_filter_anisotropic GL_EXT_bgra GL_EXT_texture_edge_clamp GL_SGIS_texture_edge_clamp";

}  // namespace

uint32_t UnitToByte(float v) {
  // NaN reads as 0; std::lround rounds halves away from zero.
  if (!(v > 0)) return 0;
  // Taken before the multiplication so that large values and infinity give 255 and lround sees
  // only numbers between 0 and 255. For example 0.5 becomes 127.5 and rounds to 128.
  if (v >= 1) return 255;
  return uint32_t(std::lround(double(v) * 255.0));
}

// Takes the components in the order r, g, b, a and puts alpha in the top byte: opaque red, {1, 0,
// 0, 1}, gives 0xFFFF0000.
uint32_t PackArgb(const float c[4]) {
  return UnitToByte(c[3]) << 24 | UnitToByte(c[0]) << 16 | UnitToByte(c[1]) << 8 | UnitToByte(c[2]);
}

// Viewport and scissor box start as the whole window, as OpenGL requires when a context is first
// attached to one. The destructor still calls the device to release textures and the depth
// surface, so the device must live longer than the context.
Context::Context(gfx::Device* device, int width, int height)
    : device_(device), width_(width), height_(height), vp_w_(width), vp_h_(height), sc_w_(width), sc_h_(height),
      units_(new Unit[kUnits]) {
  // Fills both caches with a marker in place of a real state value, so that the first request for
  // each slot differs from the cache and reaches the device.
  std::fill(std::begin(rs_), std::end(rs_), 0xDEADBEEF);
  for (auto& stage : tss_) std::fill(std::begin(stage), std::end(stage), 0xDEADBEEF);
  // Light 0 differs from the others in OpenGL: its diffuse and specular colours start white. The
  // copy takes four floats, so specular also gets the alpha that diffuse already had.
  lights_[0].diffuse[0] = lights_[0].diffuse[1] = lights_[0].diffuse[2] = 1;
  std::copy(lights_[0].diffuse, lights_[0].diffuse + 4, lights_[0].specular);
  // glNormalPointer has no size argument, because a normal has three components, so the size is
  // set once here. Slot 0 of arrays_ is the vertex array, 1 the colours, 2 the normals, and the
  // texture units' arrays start at 3.
  arrays_[2].size = 3;
  current_ = Vtx{0, 0, 0, 1, 0, 0, 1, 0xFFFFFFFF, {}};
  // Name 0 is OpenGL's default texture, which exists without glGenTextures, so it needs an object
  // from the start.
  textures_[0] = std::make_unique<Texture>();
  // The last element of each stack is the current matrix. GetValues calls back() without testing
  // for an empty stack, so the first element must stay there for the life of the context.
  modelview_.push_back(Identity());
  projection_.push_back(Identity());
  for (auto& t : texture_) t.push_back(Identity());
  depth_id_ = device_->CreateDepth(width, height, gfx::kFormatD24S8);
  device_->SetRenderTarget(0, depth_id_);
  Matrix id = Identity();
  device_->SetTransform(2, id.data());
}

Context::~Context() {
  // A device_id of 0 means that the device holds nothing for this texture. The device's copies go
  // first, while the objects that know their ids still exist.
  for (auto& [name, t] : textures_)
    if (t->device_id != 0) device_->DestroyTexture(t->device_id);
  textures_.clear();
  if (depth_id_ != 0) device_->DestroyDepth(depth_id_);
}

// OpenGL's own viewport and scissor box stay as the program set them. The depth surface must match
// the back buffer's size, so it is replaced and attached again. The caches are not emptied here;
// Rebind does that before it calls this.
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

// Treats the device's state as unknown: both caches go back to the marker, so the next ApplyState
// sends every state it asks for again. The OpenGL state itself is untouched.
void Context::Rebind(int w, int h) {
  std::fill(std::begin(rs_), std::end(rs_), 0xDEADBEEF);
  for (auto& stage : tss_) std::fill(std::begin(stage), std::end(stage), 0xDEADBEEF);
  matrices_changed_ = true;
  if (w != width_ || h != height_) {
    Resize(w, h);
  } else {
    // Resize attaches the depth surface itself, so this is needed only when the size is unchanged
    // and Resize would return at once.
    device_->SetRenderTarget(0, depth_id_);
  }
  Matrix id = Identity();
  device_->SetTransform(2, id.data());
}

void Context::SetVsync(bool on) {
  // A change goes through a swap chain reset, so repeating the current setting must not get that
  // far.
  if (on == vsync_) return;
  vsync_ = on;
  device_->ResetSwapChain(width_, height_, vsync_);
}

// OpenGL reports the first error until it is read, so a later one does not replace it. The log
// gets one line for each pair of call and code, or a program that repeats a mistake every frame
// would flood it.
void Context::Error(uint32_t code, const char* name) {
  if (error_ == 0) error_ = code;
  if (warned_.emplace(name, code).second) WarnF("gl: %s: error %04X\n", name, code);
}

// Like Error, but always records GL_INVALID_ENUM and names the refused value in the log, with one
// line for each pair of text and value.
void Context::Unsupported(const char* what, uint32_t value) {
  if (error_ == 0) error_ = kInvalidEnum;
  if (warned_.emplace(what, value).second) WarnF("gl: %s %04X not supported\n", what, value);
}

// For legal calls whose effect is not drawn. It must leave error_ alone, because the program did
// nothing wrong and may test glGetError.
void Context::Note(const char* what, uint32_t value) {
  if (warned_.emplace(what, value).second) WarnF("gl: %s %04X: kept, but not drawn\n", what, value);
}

uint32_t Context::GetError() {
  uint32_t e = error_;
  error_ = 0;
  return e;
}

// State lives in two places. 2D texturing and coordinate generation belong to the active texture
// unit and return at once; the rest breaks out of the switch and is kept in enabled_. A capability
// put in the wrong group would be stored where IsEnabled does not look.
void Context::SetEnabled(uint32_t cap, bool on) {
  switch (cap) {
    case kTexture2D:
      units_[active_unit_].enabled = on;
      return;
    case kTextureGenS: case kTextureGenT: case kTextureGenR: case kTextureGenQ:
      // The four names are consecutive, so the difference is the index: S is 0, T is 1, R is 2 and
      // Q is 3.
      units_[active_unit_].gen_enabled[cap - kTextureGenS] = on;
      if (on) Note("texture coordinate generation", cap);
      return;
    case kFog: case kLighting: case kColorMaterial: case kCullFace: case kDepthTest: case kStencilTest:
    case kNormalize: case kAlphaTest: case kDither: case kBlend: case kScissorTest: case kPolygonOffsetFill:
    case kRescaleNormal:
      break;
    // Legal capabilities the device does not draw: the state is kept.
    case kPointSmooth: case kLineSmooth: case kPolygonSmooth: case kLineStipple: case kPolygonStipple:
    case kColorLogicOp: case kIndexLogicOp: case kAutoNormal: case kTexture1D: case kPolygonOffsetPoint:
    case kPolygonOffsetLine:
      if (on) Note("glEnable", cap);
      break;
    default:
      // Clip planes and lights are numbered ranges of six and eight consecutive names, tested by
      // their ends instead of listed.
      if ((cap >= kClipPlane0 && cap <= kClipPlane5) || (cap >= kLight0 && cap <= kLight7)) break;
      if ((cap >= kMap1Color4 && cap <= kMap1Vertex4) || (cap >= kMap2Color4 && cap <= kMap2Vertex4)) {
        if (on) Note("glEnable", cap);
        break;
      }
      // The client array names end here as an error too. IsEnabled answers for them, but from
      // arrays_ and the two array flags, which this method does not touch.
      Error(kInvalidEnum, on ? "glEnable" : "glDisable");
      return;
  }
  if (on)
    enabled_.insert(cap);
  else
    enabled_.erase(cap);
}

bool Context::IsEnabled(uint32_t cap) const {
  switch (cap) {
    case kTexture2D: return units_[active_unit_].enabled;
    case kTextureGenS: case kTextureGenT: case kTextureGenR: case kTextureGenQ:
      return units_[active_unit_].gen_enabled[cap - kTextureGenS];
    case kVertexArray: return arrays_[0].enabled;
    case kColorArray: return arrays_[1].enabled;
    case kNormalArray: return arrays_[2].enabled;
    // Coordinate arrays follow the client's active unit, while texturing and coordinate generation
    // above follow active_unit_. OpenGL selects the two separately, so they can differ.
    case kTextureCoordArray: return arrays_[3 + client_active_unit_].enabled;
    case kIndexArray: return index_array_;
    case kEdgeFlagArray: return edge_flag_array_;
    // An unknown name is simply false here and records no error; IsCapability is the test for
    // whether a name is a capability at all.
    default: return enabled_.count(cap) != 0;
  }
}

// Must cover what SetEnabled accepts, plus the client arrays. GetValues asks it first, so a
// capability missing here would make glGet fail with an error although glEnable takes it.
bool Context::IsCapability(uint32_t cap) {
  switch (cap) {
    case kTexture2D: case kTextureGenS: case kTextureGenT: case kTextureGenR: case kTextureGenQ: case kFog:
    case kLighting: case kColorMaterial: case kCullFace: case kDepthTest: case kStencilTest: case kNormalize:
    case kAlphaTest: case kDither: case kBlend: case kScissorTest: case kPolygonOffsetFill: case kRescaleNormal:
    case kPointSmooth: case kLineSmooth: case kPolygonSmooth: case kLineStipple: case kPolygonStipple:
    case kColorLogicOp: case kIndexLogicOp: case kAutoNormal: case kTexture1D: case kPolygonOffsetPoint:
    case kPolygonOffsetLine: case kVertexArray: case kColorArray: case kNormalArray: case kTextureCoordArray:
    case kIndexArray: case kEdgeFlagArray:
      return true;
    default:
      return (cap >= kClipPlane0 && cap <= kClipPlane5) || (cap >= kLight0 && cap <= kLight7) ||
             (cap >= kMap1Color4 && cap <= kMap1Vertex4) || (cap >= kMap2Color4 && cap <= kMap2Vertex4);
  }
}

void Context::BlendFunc(uint32_t src, uint32_t dst) {
  // Both factors are checked before either is stored, so a refused call changes nothing, as OpenGL
  // requires. StencilOp does the same with its three operations.
  if (!IsBlendFactor(src) || !IsBlendFactor(dst)) return Error(kInvalidEnum, "glBlendFunc");
  blend_src_ = src;
  blend_dst_ = dst;
}

void Context::AlphaFunc(uint32_t func, float ref) {
  if (!IsCompare(func)) return Error(kInvalidEnum, "glAlphaFunc");
  alpha_func_ = func;
  alpha_ref_ = Clamp01(ref);
}

// Near may be greater than far: OpenGL allows a reversed range, so the two are not swapped. The
// device's viewport carries the depth range as well as the box, hence the same flag that Viewport
// raises.
void Context::DepthRange(double n, double f) {
  depth_near_ = Clamp01(n);
  depth_far_ = Clamp01(f);
  matrices_changed_ = true;
}

// Red is bit 0, green 1, blue 2 and alpha 3. ApplyState sends these bits unchanged, Clear tests
// the lower three as a group and GetValues takes them apart again, so the order must stay the same
// in all of them.
void Context::ColorMask(bool r, bool g, bool b, bool a) { colour_mask_ = (r ? 1 : 0) | (g ? 2 : 0) | (b ? 4 : 0) | (a ? 8 : 0); }

void Context::DepthFunc(uint32_t func) {
  if (!IsCompare(func)) return Error(kInvalidEnum, "glDepthFunc");
  depth_func_ = func;
}

void Context::CullFace(uint32_t mode) {
  if (!IsFace(mode)) return Error(kInvalidEnum, "glCullFace");
  cull_face_ = mode;
}

void Context::FrontFace(uint32_t mode) {
  if (mode != kCw && mode != kCcw) return Error(kInvalidEnum, "glFrontFace");
  front_face_ = mode;
}

void Context::ShadeModel(uint32_t mode) {
  if (mode != kFlat && mode != kSmooth) return Error(kInvalidEnum, "glShadeModel");
  shade_model_ = mode;
}

void Context::Hint(uint32_t target, uint32_t mode) {
  if (mode != kDontCare && mode != kFastest && mode != kNicest) return Error(kInvalidEnum, "glHint");
  // The targets from perspective correction to fog are consecutive and index hints_ directly.
  // GetValues uses the same range and subtraction to read them back.
  if (target >= kPerspectiveCorrectionHint && target <= kFogHint)
    hints_[target - kPerspectiveCorrectionHint] = mode;
  else if (target == kTextureCompressionHint)
    compression_hint_ = mode;
  else
    Error(kInvalidEnum, "glHint");
}

void Context::PolygonMode(uint32_t face, uint32_t mode) {
  if (!IsFace(face) || (mode != kPoint && mode != kLine && mode != kFill)) return Error(kInvalidEnum, "glPolygonMode");
  // kFrontAndBack passes both tests and sets both modes. After a call for kBack with kLine, with
  // the front faces still filled, the modes differ: glGet reports both, but ApplyState sends the
  // front one and back faces are drawn filled.
  if (face != kBack) polygon_mode_ = mode;
  if (face != kFront) polygon_mode_back_ = mode;
  // The device has one mode for both faces: front faces' wins.
  if (polygon_mode_ != polygon_mode_back_) Note("a back-face polygon mode of its own", polygon_mode_back_);
}

void Context::PolygonOffset(float factor, float units) {
  offset_factor_ = factor;
  offset_units_ = units;
}

void Context::Viewport(int x, int y, int w, int h) {
  if (w < 0 || h < 0) return Error(kInvalidValue, "glViewport");
  // Width and height are clamped to the largest viewport when specified.
  vp_x_ = x;
  vp_y_ = y;
  vp_w_ = std::min(w, kMaxViewport);
  vp_h_ = std::min(h, kMaxViewport);
  matrices_changed_ = true;
}

// The box is kept in OpenGL's coordinates, from the bottom left. ScissorRect converts it at each
// use with the height of that moment, so it stays right after a Resize.
void Context::Scissor(int x, int y, int w, int h) {
  if (w < 0 || h < 0) return Error(kInvalidValue, "glScissor");
  sc_x_ = x;
  sc_y_ = y;
  sc_w_ = w;
  sc_h_ = h;
}

void Context::StencilFunc(uint32_t func, int ref, uint32_t mask) {
  if (!IsCompare(func)) return Error(kInvalidEnum, "glStencilFunc");
  stencil_func_ = func;
  stencil_ref_ = ref;
  stencil_mask_ = mask;
}

void Context::StencilOp(uint32_t fail, uint32_t zfail, uint32_t zpass) {
  if (!IsStencilOp(fail) || !IsStencilOp(zfail) || !IsStencilOp(zpass)) return Error(kInvalidEnum, "glStencilOp");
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

// The first switch finishes the flags and the alignments, which have rules of their own, and
// refuses unknown names. The six counts leave it for a shared test against negative values and are
// stored by the second switch. An unknown name is thus an invalid enum even when the value is
// negative.
void Context::PixelStore(uint32_t pname, int value) {
  switch (pname) {
    case kUnpackSwapBytes: unpack_swap_ = value != 0; return;
    case kUnpackLsbFirst: unpack_lsb_ = value != 0; return;
    case kPackSwapBytes: pack_swap_ = value != 0; return;
    case kPackLsbFirst: pack_lsb_ = value != 0; return;
    case kUnpackAlignment: case kPackAlignment:
      if (value != 1 && value != 2 && value != 4 && value != 8) return Error(kInvalidValue, "glPixelStorei");
      (pname == kUnpackAlignment ? unpack_alignment_ : pack_alignment_) = value;
      return;
    case kUnpackRowLength: case kUnpackSkipRows: case kUnpackSkipPixels: case kPackRowLength: case kPackSkipRows:
    case kPackSkipPixels:
      break;
    default: return Error(kInvalidEnum, "glPixelStorei");
  }
  if (value < 0) return Error(kInvalidValue, "glPixelStorei");
  switch (pname) {
    case kUnpackRowLength: unpack_row_length_ = value; break;
    case kUnpackSkipRows: unpack_skip_rows_ = value; break;
    case kUnpackSkipPixels: unpack_skip_pixels_ = value; break;
    case kPackRowLength: pack_row_length_ = value; break;
    case kPackSkipRows: pack_skip_rows_ = value; break;
    // The first switch let six names through and five are handled above, so this can only be
    // kPackSkipPixels. A count added to the first switch needs its own case here.
    default: pack_skip_pixels_ = value; break;
  }
}

const char* Context::GetString(uint32_t name) const {
  switch (name) {
    case kVendor: return "x86talvo";
    case kRenderer: return "gfx::Device";
    case kVersion: return "1.1.0";
    case kExtensions: return kExtensionString;
    // An unknown name gives null and records no error here.
    default: return nullptr;
  }
}

// The state tables of the OpenGL 1.1 specification (section 6.2), with the
// values of the extensions the context reports.
int Context::GetValues(uint32_t pname, double* out, bool* colour) {
  *colour = false;
  // Writes without a bound and returns the number of values. The longest answer is a matrix with
  // 16, so out needs room for 16 doubles, which is what the callers below that use a buffer of
  // their own provide.
  auto put = [&](std::initializer_list<double> v) {
    std::copy(v.begin(), v.end(), out);
    return int(v.size());
  };
  auto put4 = [&](const float* v) { return put({v[0], v[1], v[2], v[3]}); };
  auto matrix = [&](const Matrix& m) {
    std::copy(m.begin(), m.end(), out);
    return 16;
  };
  // Each capability can also be read with glGet, so these are answered first and need no case in
  // the switch.
  if (IsCapability(pname)) return put({IsEnabled(pname) ? 1.0 : 0.0});
  const Unit& unit = units_[active_unit_];
  const Array& tex_array = arrays_[3 + client_active_unit_];
  switch (pname) {
    // Current values.
    case kCurrentColor: *colour = true; return put4(current_rgba_);
    case kCurrentIndex: return put({1});
    // Setting colour marks values that GetIntegerv must stretch over the whole integer range.
    // Without it a normal of (0.6, 0, 0.8) would read as (1, 0, 1) in integers.
    case kCurrentNormal: *colour = true; return put({current_.nx, current_.ny, current_.nz});
    // Only s and t are stored for the current vertex, so r and q are answered with their defaults,
    // 0 and 1.
    case kCurrentTextureCoords: return put({current_.st[active_unit_][0], current_.st[active_unit_][1], 0, 1});
    case kCurrentRasterColor: *colour = true; return put({1, 1, 1, 1});
    case kCurrentRasterIndex: return put({1});
    case kCurrentRasterTextureCoords: return put({0, 0, 0, 1});
    // The raster position and its attributes are answered with OpenGL's initial values.
    case kCurrentRasterPosition: return put({0, 0, 0, 1});
    case kCurrentRasterPositionValid: return put({1});
    case kCurrentRasterDistance: return put({0});
    case kEdgeFlag: return put({1});
    // Vertex arrays.
    case kVertexArraySize: return put({double(arrays_[0].size)});
    case kVertexArrayType: return put({double(arrays_[0].type)});
    case kVertexArrayStride: return put({double(arrays_[0].stride)});
    case kColorArraySize: return put({double(arrays_[1].size)});
    case kColorArrayType: return put({double(arrays_[1].type)});
    case kColorArrayStride: return put({double(arrays_[1].stride)});
    case kNormalArrayType: return put({double(arrays_[2].type)});
    case kNormalArrayStride: return put({double(arrays_[2].stride)});
    case kTextureCoordArraySize: return put({double(tex_array.size)});
    case kTextureCoordArrayType: return put({double(tex_array.type)});
    case kTextureCoordArrayStride: return put({double(tex_array.stride)});
    case kIndexArrayType: return put({double(kFloat)});
    case kIndexArrayStride: case kEdgeFlagArrayStride: return put({0});
    case kArrayElementLockFirst: case kArrayElementLockCount: return put({0});
    // Transformation.
    case kModelviewMatrix: return matrix(modelview_.back());
    case kProjectionMatrix: return matrix(projection_.back());
    case kTextureMatrix: return matrix(texture_[active_unit_].back());
    case kViewportQuery: return put({double(vp_x_), double(vp_y_), double(vp_w_), double(vp_h_)});
    case kDepthRangeQuery: *colour = true; return put({depth_near_, depth_far_});
    // The size counts the matrix at the bottom, so an untouched stack has depth 1, as OpenGL
    // defines it.
    case kModelviewStackDepth: return put({double(modelview_.size())});
    case kProjectionStackDepth: return put({double(projection_.size())});
    case kTextureStackDepth: return put({double(texture_[active_unit_].size())});
    case kMatrixModeQuery: return put({double(matrix_mode_)});
    // Colouring and lighting.
    case kFogColor: *colour = true; return put4(fog_colour_);
    case kFogIndex: return put({0});
    case kFogDensity: return put({fog_density_});
    case kFogStart: return put({fog_start_});
    case kFogEnd: return put({fog_end_});
    case kFogMode: return put({double(fog_mode_)});
    case kShadeModelQuery: return put({double(shade_model_)});
    case kColorMaterialFace: return put({double(colour_material_face_)});
    case kColorMaterialParameter: return put({double(colour_material_)});
    case kLightModelAmbient: *colour = true; return put4(model_ambient_);
    case kLightModelLocalViewer: return put({local_viewer_ ? 1.0 : 0.0});
    case kLightModelTwoSide: return put({two_side_ ? 1.0 : 0.0});
    // Rasterisation.
    case kPointSize: case kLineWidth: return put({1});
    // Lowest and highest width are both 1, in agreement with the fixed size of 1 above, and the
    // granularity of 0 says that there are no steps between.
    case kPointSizeRange: case kLineWidthRange: return put({1, 1});
    case kPointSizeGranularity: case kLineWidthGranularity: return put({0});
    case kLineStipplePattern: return put({65535});
    case kLineStippleRepeat: return put({1});
    case kCullFaceMode: return put({double(cull_face_)});
    case kFrontFaceQuery: return put({double(front_face_)});
    case kPolygonModeQuery: return put({double(polygon_mode_), double(polygon_mode_back_)});
    case kPolygonOffsetFactor: return put({offset_factor_});
    case kPolygonOffsetUnits: return put({offset_units_});
    // Texturing.
    case kTextureBinding2D: return put({double(unit.bound)});
    case kTextureBinding1D: return put({0});
    case kActiveTexture: return put({double(kTexture0 + uint32_t(active_unit_))});
    case kClientActiveTexture: return put({double(kTexture0 + uint32_t(client_active_unit_))});
    // Per-fragment operations and the framebuffer.
    case kScissorBox: return put({double(sc_x_), double(sc_y_), double(sc_w_), double(sc_h_)});
    case kAlphaTestFunc: return put({double(alpha_func_)});
    case kAlphaTestRef: *colour = true; return put({alpha_ref_});
    case kStencilFuncQuery: return put({double(stencil_func_)});
    case kStencilValueMask: return put({double(stencil_mask_)});
    case kStencilRef: return put({double(stencil_ref_)});
    case kStencilFail: return put({double(stencil_fail_)});
    case kStencilPassDepthFail: return put({double(stencil_zfail_)});
    case kStencilPassDepthPass: return put({double(stencil_zpass_)});
    case kDepthFuncQuery: return put({double(depth_func_)});
    case kBlendSrc: return put({double(blend_src_)});
    case kBlendDst: return put({double(blend_dst_)});
    case kLogicOpMode: return put({double(kCopy)});
    case kDrawBufferQuery: case kReadBufferQuery: return put({double(kBack)});
    case kIndexWritemask: return put({255});
    case kColorWritemask:
      return put({double(colour_mask_ & 1), double((colour_mask_ >> 1) & 1), double((colour_mask_ >> 2) & 1),
                  double((colour_mask_ >> 3) & 1)});
    case kDepthWritemask: return put({depth_mask_ ? 1.0 : 0.0});
    case kStencilWritemask: return put({double(stencil_write_mask_)});
    case kColorClearValue: *colour = true; return put4(clear_colour_);
    case kIndexClearValue: return put({0});
    case kDepthClearValue: *colour = true; return put({clear_depth_});
    case kStencilClearValue: return put({double(clear_stencil_)});
    case kAccumClearValue: *colour = true; return put({0, 0, 0, 0});
    // Pixels.
    case kUnpackSwapBytes: return put({unpack_swap_ ? 1.0 : 0.0});
    case kUnpackLsbFirst: return put({unpack_lsb_ ? 1.0 : 0.0});
    case kUnpackRowLength: return put({double(unpack_row_length_)});
    case kUnpackSkipRows: return put({double(unpack_skip_rows_)});
    case kUnpackSkipPixels: return put({double(unpack_skip_pixels_)});
    case kUnpackAlignment: return put({double(unpack_alignment_)});
    case kPackSwapBytes: return put({pack_swap_ ? 1.0 : 0.0});
    case kPackLsbFirst: return put({pack_lsb_ ? 1.0 : 0.0});
    case kPackRowLength: return put({double(pack_row_length_)});
    case kPackSkipRows: return put({double(pack_skip_rows_)});
    case kPackSkipPixels: return put({double(pack_skip_pixels_)});
    case kPackAlignment: return put({double(pack_alignment_)});
    case kMapColor: case kMapStencil: case kIndexShift: case kIndexOffset: return put({0});
    // Evaluators.
    case kMap1GridDomain: return put({0, 1});
    case kMap1GridSegments: return put({1});
    case kMap2GridDomain: return put({0, 1, 0, 1});
    case kMap2GridSegments: return put({1, 1});
    // Hints.
    case kTextureCompressionHint: return put({double(compression_hint_)});
    // Implementation limits and the framebuffer's make-up.
    case kMaxLights: return put({8});
    case kMaxClipPlanes: return put({6});
    case kMaxModelviewStackDepth: return put({32});
    case kMaxProjectionStackDepth: case kMaxTextureStackDepth: return put({2});
    case kSubpixelBits: return put({4});
    case kMaxTextureSize: return put({double(kTextureSizeLimit)});
    case kMaxPixelMapTable: return put({32});
    case kMaxNameStackDepth: case kMaxListNesting: return put({64});
    case kMaxEvalOrder: return put({8});
    case kMaxViewportDims: return put({double(kMaxViewport), double(kMaxViewport)});
    case kMaxAttribStackDepth: case kMaxClientAttribStackDepth: return put({16});
    case kAuxBuffers: return put({0});
    case kRgbaMode: case kDoublebuffer: return put({1});
    case kIndexMode: case kStereo: return put({0});
    case kRedBits: case kGreenBits: case kBlueBits: return put({8});
    // Agrees with ReadPixels, which gives back alpha as 1, since the framebuffer stores none.
    case kAlphaBits: case kIndexBits: return put({0});
    // This and the stencil bits below describe the D24S8 surface that the constructor and Resize
    // create; change them together.
    case kDepthBits: return put({24});
    case kStencilBits: return put({8});
    case kMaxTextureUnits: return put({double(kUnits)});
    case kMaxTextureMaxAnisotropy: return put({16});
    // Programs size their buffer by this number before they ask for the list, so it must equal the
    // number of formats in the next case.
    case kNumCompressedTextureFormats: return put({4});
    case kCompressedTextureFormats:
      return put({double(kCompressedRgbS3tcDxt1), double(kCompressedRgbaS3tcDxt1), double(kCompressedRgbaS3tcDxt3),
                  double(kCompressedRgbaS3tcDxt5)});
    // Display lists, selection and attribute stacks (none kept).
    case kListBase: case kListIndex: case kListMode: case kAttribStackDepth: case kClientAttribStackDepth:
    case kNameStackDepth:
      return put({0});
    case kRenderModeQuery: return put({double(kRender)});
    default: break;
  }
  if (pname >= kPerspectiveCorrectionHint && pname <= kFogHint)
    return put({double(hints_[pname - kPerspectiveCorrectionHint])});
  if (pname >= kPixelMapIToISize && pname <= kPixelMapAToASize) return put({1});
  if (pname >= kRedScale && pname <= kDepthBias) {
    // RED_SCALE, RED_BIAS, ZOOM_X, ZOOM_Y, GREEN_SCALE, ...: scales and zooms 1, biases 0.
    const uint32_t i = pname - kRedScale;
    // Index 3 is ZOOM_Y, the one odd index that is not a bias. Index 2, ZOOM_X, would pass as even
    // anyway; 4, GREEN_SCALE, gives 1 and 5, GREEN_BIAS, gives 0.
    return put({i == 2 || i == 3 || i % 2 == 0 ? 1.0 : 0.0});
  }
  if (pname >= kAccumRedBits && pname <= kAccumAlphaBits) return put({0});
  // Zero values mean an unknown name; nothing has been written to out. The callers turn this into
  // the error, so that it is recorded once.
  return 0;
}

// The colour flag is dropped, because floating-point results need no mapping. GetFloatv and
// GetBooleanv go through here, so an unknown name records its error here for all three and leaves
// their output untouched.
int Context::GetDoublev(uint32_t pname, double* out) {
  bool colour;
  const int n = GetValues(pname, out, &colour);
  if (n == 0) Error(kInvalidEnum, "glGet");
  return n;
}

int Context::GetFloatv(uint32_t pname, float* out) {
  double v[16];
  const int n = GetDoublev(pname, v);
  for (int i = 0; i < n; i++) out[i] = float(v[i]);
  return n;
}

int Context::GetBooleanv(uint32_t pname, uint8_t* out) {
  double v[16];
  const int n = GetDoublev(pname, v);
  // Tested on the unrounded value: a fog density of 0.25 reads as true, although it would round to
  // 0 as an integer.
  for (int i = 0; i < n; i++) out[i] = v[i] != 0 ? 1 : 0;
  return n;
}

// Colours, normals and depth values map [-1, 1] onto the whole integer
// range; everything else rounds to the nearest integer.
int Context::GetIntegerv(uint32_t pname, int* out) {
  double v[16];
  bool colour;
  const int n = GetValues(pname, v, &colour);
  if (n == 0) {
    Error(kInvalidEnum, "glGet");
    return 0;
  }
  for (int i = 0; i < n; i++) {
    // Follows OpenGL's rule for signed integers, c = (2i + 1) / (2^32 - 1), solved for i. 1.0
    // gives 2147483647 and -1.0 gives -2147483648; 0 gives -0.5, which the default rounding to
    // even turns into 0.
    double d = colour ? (4294967295.0 * std::clamp(v[i], -1.0, 1.0) - 1.0) / 2.0 : v[i];
    d = std::nearbyint(d);
    // Enum and mask values above INT_MAX keep their bits.
    if (!colour && d > 2147483647.0 && d <= 4294967295.0) d -= 4294967296.0;
    // A stencil mask of 0xFFFFFFFF is -1 by now and passes unchanged. The clamp is for values such
    // as a fog end of 1e20, whose conversion to int would otherwise be undefined.
    out[i] = int(std::clamp(d, -2147483648.0, 2147483647.0));
  }
  return n;
}

// Drops a request that would repeat what the device already has. This holds only while every
// change of a cached state comes through here: one sent straight to the device would leave rs_
// wrong, and a later request could be dropped although it is needed. Rebind is the way to start
// over.
void Context::RS(uint32_t state, uint32_t value) {
  cache_requests_++;
  if (rs_[state & 255] == value) return;
  cache_sent_++;
  rs_[state & 255] = value;
  device_->SetRenderState(state, value);
}

// The same cache for each texture stage and state. The masks keep the index inside the table,
// while the device gets the numbers as they were passed.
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
  // OpenGL counts y from the bottom and the device from the top, so top and bottom trade places.
  // With height 480, a box at y = 10 of height 100 becomes rows 370 to 470. A box wholly outside
  // collapses to an empty rectangle, which Clear tests for.
  int64_t x = sc_x_, y = sc_y_, w = sc_w_, h = sc_h_, H = height_;
  *r = gfx::Rect{clamp(x, width_), clamp(H - (y + h), height_), clamp(x + w, width_), clamp(H - y, height_)};
}

// Turns the kept OpenGL state into the device's numbers. The setters above store without touching
// the device, so a change takes effect here. The values pass through RS, so calling this again
// with nothing changed sends none of them a second time.
void Context::ApplyState() {
  bool depth = IsEnabled(kDepthTest);
  RS(7, depth ? 1 : 0);
  // In OpenGL the depth buffer is not written while the depth test is off, whatever the depth mask
  // says, so both are needed.
  RS(14, depth && depth_mask_ ? 1 : 0);
  RS(23, CompareCode(depth_func_));
  RS(27, IsEnabled(kBlend) ? 1 : 0);
  RS(19, BlendCode(blend_src_));
  RS(20, BlendCode(blend_dst_));
  RS(15, IsEnabled(kAlphaTest) ? 1 : 0);
  RS(25, CompareCode(alpha_func_));
  RS(24, uint32_t(std::lround(double(alpha_ref_) * 255.0)));
  // With culling on, the code depends on two choices and changing either one swaps it. Culling
  // back faces with counterclockwise fronts gives 2; with clockwise fronts, or culling the front
  // instead, it is 3; both changes together give 2 again.
  if (!IsEnabled(kCullFace)) {
    RS(22, 1);
  } else {
    // Culling both faces leaves no polygon: DrawVertices skips them.
    RS(22, (cull_face_ == kBack) != (front_face_ == kCw) ? 2 : 3);
  }
  RS(8, polygon_mode_ == kPoint ? 1 : polygon_mode_ == kLine ? 2 : 3);
  RS(9, shade_model_ == kFlat ? 1 : 2);
  if (IsEnabled(kPolygonOffsetFill)) {
    RS(175, FloatBits(offset_factor_));
    // OpenGL counts units in the smallest steps of the depth buffer, and one step of 24 bits is
    // 2^-24 of the range, so 1 unit becomes about 0.00000006. The state takes 32-bit integers, so
    // the float travels as its bits.
    RS(195, FloatBits(offset_units_ * 0x1p-24f));
  } else {
    RS(175, 0);
    RS(195, 0);
  }
  RS(168, colour_mask_);
  bool scissor = IsEnabled(kScissorTest);
  RS(174, scissor ? 1 : 0);
  // The rectangle does not go through the cache and is sent each time while the test is on. It
  // depends on the framebuffer's height as well as on the box.
  if (scissor) {
    gfx::Rect r;
    ScissorRect(&r);
    device_->SetScissor(r);
  }
  bool stencil = IsEnabled(kStencilTest);
  RS(52, stencil ? 1 : 0);
  // While the test is off its details are not sent. Nothing is lost: the members keep what the
  // program set, and the first call after it is enabled sends whatever differs from the cache.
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

// Can be called before each piece of work: only the first call begins a scene, until scene_begun_
// is cleared again.
void Context::BeginSceneOnce() {
  if (scene_begun_) return;
  device_->BeginScene();
  scene_begun_ = true;
}

void Context::Clear(uint32_t mask) {
  // One unknown bit refuses the whole call, before anything is cleared. The accumulation bit is
  // legal but sets no flag below, since GetValues reports an accumulation buffer of 0 bits.
  if (mask & ~uint32_t(kColorBufferBit | kDepthBufferBit | kStencilBufferBit | kAccumBufferBit))
    return Error(kInvalidValue, "glClear");
  uint32_t flags = 0;
  // OpenGL's write masks apply to clears as well, so a buffer that is masked off entirely is left
  // out. If none remains, the device is not called at all.
  if ((mask & kColorBufferBit) && colour_mask_ != 0) flags |= 1;
  if ((mask & kDepthBufferBit) && depth_mask_) flags |= 2;
  if ((mask & kStencilBufferBit) && stencil_write_mask_ != 0) flags |= 4;
  if (flags == 0) return;
  // The framebuffer has no alpha: a mask that only leaves alpha out clears
  // it whole.
  if ((flags & 1) && (colour_mask_ & 7) != 7) Note("glClear with a partial color mask", colour_mask_);
  BeginSceneOnce();
  ApplyState();
  // OpenGL's viewport does not limit a clear, so the device's is opened to the whole framebuffer
  // first. That overwrites the one used for drawing, which is why matrices_changed_ is raised at
  // the end.
  device_->SetViewport(gfx::Viewport{0, 0, width_, height_, 0.0f, 1.0f});
  // As in OpenGL, the scissor test limits the clear.
  gfx::Rect rect{0, 0, width_, height_};
  if (IsEnabled(kScissorTest)) ScissorRect(&rect);
  // A scissor box outside the framebuffer leaves an empty rectangle, and then there is nothing to
  // clear.
  if (rect.right > rect.left && rect.bottom > rect.top)
    device_->Clear(1, &rect, flags, PackArgb(clear_colour_), float(clear_depth_), uint32_t(clear_stencil_));
  matrices_changed_ = true;
}

// Checks the arguments, works out the layout of the output, reads the visible part of the
// rectangle once as 32-bit pixels and converts it component by component. The errors are found
// before the first write, so a refused call leaves data untouched.
void Context::ReadPixels(int x, int y, int w, int h, uint32_t format, uint32_t type, void* data) {
  if (w < 0 || h < 0) return Error(kInvalidValue, "glReadPixels");
  // The components each format writes, as indices into (r, g, b, a); 4 is
  // luminance (r + g + b, clamped).
  static const struct {
    uint32_t format;
    int n, c[4];
  } kFormats[] = {{kRed, 1, {0}},          {kGreen, 1, {1}},          {kBlue, 1, {2}},
                  {kAlpha, 1, {3}},        {kLuminance, 1, {4}},      {kLuminanceAlpha, 2, {4, 3}},
                  {kRgb, 3, {0, 1, 2}},    {kRgba, 4, {0, 1, 2, 3}},  {kBgrExt, 3, {2, 1, 0}},
                  {kBgraExt, 4, {2, 1, 0, 3}}};
  const auto* f = std::find_if(std::begin(kFormats), std::end(kFormats), [&](const auto& e) { return e.format == format; });
  int size = 0;
  switch (type) {
    case kUnsignedByte: case kByte: size = 1; break;
    case kUnsignedShort: case kShort: size = 2; break;
    case kUnsignedInt: case kInt: case kFloat: size = 4; break;
    default: break;
  }
  if (f == std::end(kFormats)) {
    // Legal formats the framebuffer cannot give back: the output is left alone.
    if ((format == kDepthComponent || format == kStencilIndex || format == kColorIndex) &&
        (size != 0 || type == kBitmap))
      return Note("glReadPixels format", format);
    return Error(kInvalidEnum, "glReadPixels");
  }
  // Size 0 here means an unknown type or kBitmap, which does not go with the colour formats.
  if (size == 0) return Error(kInvalidEnum, "glReadPixels");
  const int bpp = f->n * size;
  // An empty rectangle is legal and comes after the checks, so that a wrong format or type is
  // still reported. Past this point the stride is at least 1 and can be divided by.
  if (w <= 0 || h <= 0) return;
  int64_t align = pack_alignment_ > 0 ? pack_alignment_ : 1;
  int64_t row_pixels = pack_row_length_ > 0 ? pack_row_length_ : w;
  // Rounds each row up to the alignment. Five RGB pixels in bytes take 15 bytes, so with an
  // alignment of 4 the next row starts at 16. A row length set by the program replaces w here, but
  // not in last_row.
  int64_t stride = align * ((row_pixels * bpp + align - 1) / align);
  // The output lives in the guest's 32-bit address space.
  int64_t skip = int64_t(pack_skip_rows_) * stride + int64_t(pack_skip_pixels_) * bpp;
  int64_t last_row = int64_t(w) * bpp;
  // The output ends at skip + (h - 1) * stride + last_row, which must not pass the 32-bit limit.
  // Dividing the remaining room by the stride avoids the product, which could overflow.
  if (skip + last_row > int64_t(UINT32_MAX) || int64_t(h - 1) > (int64_t(UINT32_MAX) - last_row - skip) / stride)
    return Error(kInvalidValue, "glReadPixels");
  // Only the part inside the framebuffer is read (the rest of the output is
  // left as it was, which OpenGL allows); all sizes in 64 bits.
  int64_t x0 = std::max<int64_t>(x, 0), y0 = std::max<int64_t>(y, 0);
  // The upper edges are exclusive: x = 600 with w = 100 in a window 640 wide gives x1 = 640, and
  // 40 columns are read.
  int64_t x1 = std::min<int64_t>(int64_t(x) + w, width_), y1 = std::min<int64_t>(int64_t(y) + h, height_);
  if (x1 <= x0 || y1 <= y0) return;
  int cw = int(x1 - x0), ch = int(y1 - y0);
  std::vector<uint8_t> buf(size_t(cw) * size_t(ch) * 4, 0);
  // The rectangle is turned over for the device, whose rows count from the top. The buffer is
  // tightly packed, 4 bytes a pixel, whatever layout the program asked for.
  device_->ReadBack(gfx::Rect{int(x0), int(height_ - y1), int(x1), int(height_ - y0)}, buf.data(), uint32_t(cw) * 4,
                    gfx::kFormatA8R8G8B8);
  auto* out = static_cast<uint8_t*>(data) + skip;
  // Each component from its byte, as OpenGL 1.1's table 4.7 converts a
  // [0, 1] value to each type.
  auto put = [&](uint8_t* dst, uint32_t byte) {
    const double c = byte / 255.0;
    switch (type) {
      case kUnsignedByte: *dst = uint8_t(byte); break;
      // 255 gives (255 - 1) / 2 = 127, the largest value. 0 gives -0.5, which lround takes away
      // from zero to -1.
      case kByte: *dst = uint8_t(int8_t(std::lround((255.0 * c - 1) / 2))); break;
      case kUnsignedShort: {
        // 257 is 65535 / 255, so the product is exact: 255 becomes 65535 and 128 becomes 32896.
        // The copy by memcpy lets dst have any alignment. kUnsignedInt below does the same with
        // 0x01010101, which repeats the byte four times.
        const uint16_t v = uint16_t(byte * 257);
        std::memcpy(dst, &v, 2);
        break;
      }
      case kShort: {
        const int16_t v = int16_t(std::lround((65535.0 * c - 1) / 2));
        std::memcpy(dst, &v, 2);
        break;
      }
      case kUnsignedInt: {
        const uint32_t v = byte * 0x01010101u;
        std::memcpy(dst, &v, 4);
        break;
      }
      case kInt: {
        const int32_t v = int32_t(std::llround((4294967295.0 * c - 1) / 2));
        std::memcpy(dst, &v, 4);
        break;
      }
      // Only kFloat is left, because the switch over the sizes turned away the types not listed
      // here.
      default: {
        const float v = float(c);
        std::memcpy(dst, &v, 4);
      }
    }
  };
  for (int i = 0; i < ch; i++) {
    const uint8_t* src = buf.data() + size_t(ch - 1 - i) * cw * 4;  // top-down rows; GL wants the bottom first
    // Skips the rows and pixels that were cut off below and to the left. With x = -2, x0 is 0, so
    // each row starts two pixels in and those two keep their old contents.
    uint8_t* dst = out + (y0 - y + i) * stride + (x0 - x) * bpp;
    for (int j = 0; j < cw; j++, src += 4) {
      // The framebuffer has no alpha: it reads as 1.
      const uint32_t rgba[5] = {src[2], src[1], src[0], 255, std::min<uint32_t>(255, uint32_t(src[0]) + src[1] + src[2])};
      // dst moves on by one component at a time and src by a whole pixel, so formats of one to
      // four components share this loop.
      for (int k = 0; k < f->n; k++, dst += size) put(dst, rgba[f->c[k]]);
    }
  }
}

}  // namespace talvo::gl
