// The OpenGL 1.1 state machine of one rendering context. It keeps the state
// the game sets, reports errors the GL way (one sticky code) and turns that
// state into operations of a gfx::Device just before each clear and draw.
// The context is handed around explicitly; binding it to a thread's current
// context is the windowing layer's job.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "gfx/device.h"
#include "opengl/gl_enums.h"

#define TALVO_GL_API __attribute__((visibility("default")))

namespace talvo::gl {

// Limits the context reports and keeps.
inline constexpr int kTextureSizeLimit = 8192;
inline constexpr int kUnits = 4;
// The most vertices one device draw takes (its indices are 16-bit); longer
// GL draws go to the device in pieces.
inline constexpr uint32_t kMaxDrawVertices = 65536;
// The largest viewport the context keeps (glViewport clamps to it).
inline constexpr int kMaxViewport = 16384;
// The most vertices one glBegin/glEnd keeps; past it the draw is dropped
// with GL_OUT_OF_MEMORY rather than letting the list grow without bound.
inline constexpr size_t kMaxImmediateVertices = size_t(1) << 22;

struct Base {
  bool known, colour, alpha;
};
// Classification of a texture internal format.
TALVO_GL_API Base BaseOf(uint32_t internalformat);

// Client pixels to texels 0xAARRGGBB (bytes blue, green, red, alpha); false
// for a client format it does not take. Sizes are computed in 64 bits.
TALVO_GL_API bool ToArgb(uint32_t internalformat, uint32_t format, int width, int height, int row_length,
                         int alignment, const void* src, std::vector<uint8_t>& out);

// A channel in [0, 1] to a byte: clamped, x 255, halves away from zero.
TALVO_GL_API uint32_t UnitToByte(float v);
// Four channels to ARGB (alpha in the top byte).
TALVO_GL_API uint32_t PackArgb(const float c[4]);

class TALVO_GL_API Context {
 public:
  struct Texture {
    uint32_t device_id = 0;
    int width = 0, height = 0;
    int levels = 0;
    bool compressed = false;
    gfx::Format format = gfx::kFormatA8R8G8B8;
    bool has_alpha = true, has_colour = true;
    uint32_t internal_format = kRgba;
    std::vector<bool> present;
    uint32_t min_filter = kNearestMipmapLinear, mag_filter = kLinear;
    uint32_t wrap_s = kRepeat, wrap_t = kRepeat;
    float max_anisotropy = 1.0f;
    float border_colour[4] = {0, 0, 0, 0};
    float priority = 1.0f;
  };

  struct Unit {
    uint32_t bound = 0;
    bool enabled = false;
    uint32_t env_mode = kModulate;
    float env_colour[4] = {0, 0, 0, 0};
    uint32_t combine_rgb = kModulate, combine_alpha = kModulate;
    uint32_t rgb_source[3] = {kTexture, kPrevious, kConstant};
    uint32_t rgb_operand[3] = {kSrcColor, kSrcColor, kSrcAlpha};
    uint32_t alpha_source[3] = {kTexture, kPrevious, kConstant};
    uint32_t alpha_operand[3] = {kSrcAlpha, kSrcAlpha, kSrcAlpha};
    float rgb_scale = 1, alpha_scale = 1;
    uint32_t gen_mode[4] = {kEyeLinear, kEyeLinear, kEyeLinear, kEyeLinear};
    bool gen_enabled[4] = {false, false, false, false};
  };

  struct Vtx {
    float x, y, z, w;
    float nx, ny, nz;
    uint32_t colour;
    float st[kUnits][2];
  };

  struct Array {
    bool enabled = false;
    int size = 4;
    uint32_t type = kFloat;
    int stride = 0;
    const void* pointer = nullptr;
  };

  // What one draw reads: position, normal, colour, texture coordinates 0-3.
  struct Sources {
    Array position, normal, colour, tex[kUnits];
    bool packed_colours = false;
    bool client = false;  // the client arrays (guest memory), not the immediate-mode buffer
  };

  // Called before a draw reads n bytes at p + offset through a client array
  // or an index list, or an upload reads an image, whose pointers the guest
  // gave; returns only when they may be read. Without one (the default)
  // every such pointer is trusted.
  using ReadCheck = void (*)(const void* p, int64_t offset, int64_t n);
  void SetReadCheck(ReadCheck check) { read_check_ = check; }

  struct Light {
    float ambient[4] = {0, 0, 0, 1};
    float diffuse[4] = {0, 0, 0, 1};
    float specular[4] = {0, 0, 0, 1};
    float position[4] = {0, 0, 1, 0};
    float spot_direction[3] = {0, 0, -1};
    float spot_exponent = 0, spot_cutoff = 180;
    float constant = 1, linear = 0, quadratic = 0;
  };

  using Matrix = std::array<float, 16>;

  Context(gfx::Device* device, int width, int height);
  ~Context();
  Context(const Context&) = delete;
  Context& operator=(const Context&) = delete;

  void Resize(int w, int h);
  // This context takes over a device another context drew with: the device
  // state caches are forgotten and its own depth buffer is bound again.
  void Rebind(int w, int h);
  void SetVsync(bool on);
  void EndFrame() { scene_begun_ = false; }
  int Width() const { return width_; }
  int Height() const { return height_; }
  // Texture objects (names with a record), the default texture's among them.
  size_t TextureNames() const { return textures_.size(); }

  // Errors.
  void Error(uint32_t code, const char* name);
  void Unsupported(const char* what, uint32_t value);
  // A legal setting the device does not draw: said once on standard error,
  // no GL error.
  void Note(const char* what, uint32_t value);
  uint32_t GetError();
  // Between glBegin and glEnd, where only the vertex-data commands are legal.
  bool Inside() const { return inside_; }

  // Capabilities and plain setters.
  void SetEnabled(uint32_t cap, bool on);
  bool IsEnabled(uint32_t cap) const;
  // A capability glEnable, glDisable or glIsEnabled (or, for the client
  // arrays, glEnableClientState) names.
  static bool IsCapability(uint32_t cap);
  void BlendFunc(uint32_t src, uint32_t dst);
  void AlphaFunc(uint32_t func, float ref);
  void DepthFunc(uint32_t func);
  void DepthMask(bool on) { depth_mask_ = on; }
  void DepthRange(double n, double f);
  void ColorMask(bool r, bool g, bool b, bool a);
  void CullFace(uint32_t mode);
  void FrontFace(uint32_t mode);
  void ShadeModel(uint32_t mode);
  void Hint(uint32_t target, uint32_t mode);
  void PolygonMode(uint32_t face, uint32_t mode);
  void PolygonOffset(float factor, float units);
  void Viewport(int x, int y, int w, int h);
  void Scissor(int x, int y, int w, int h);
  void StencilFunc(uint32_t func, int ref, uint32_t mask);
  void StencilOp(uint32_t fail, uint32_t zfail, uint32_t zpass);
  void StencilMask(uint32_t mask) { stencil_write_mask_ = mask; }
  void ClearColor(float r, float g, float b, float a);
  void ClearDepth(double d);
  void ClearStencil(int s) { clear_stencil_ = s; }
  void PixelStore(uint32_t pname, int value);

  // Queries.
  const char* GetString(uint32_t name) const;
  // The values of a glGet query (up to 16) and how many there are; 0 for a
  // name that is not a state query (GL_INVALID_ENUM). *colour is set for
  // values that convert to integers as colours do.
  int GetValues(uint32_t pname, double* out, bool* colour);
  // glGet in each form: the number of values written (at most 16), or 0
  // with GL_INVALID_ENUM.
  int GetIntegerv(uint32_t pname, int* out);
  int GetFloatv(uint32_t pname, float* out);
  int GetBooleanv(uint32_t pname, uint8_t* out);
  int GetDoublev(uint32_t pname, double* out);

  // Device state through the caches.
  void RS(uint32_t state, uint32_t value);
  void TSS(uint32_t stage, uint32_t state, uint32_t value);
  // How many states went through the caches, and how many reached the device.
  struct CacheStats {
    uint64_t requests, sent;
  };
  CacheStats CacheCounts() const { return {cache_requests_, cache_sent_}; }

  void ApplyState();
  void Clear(uint32_t mask);
  void ReadPixels(int x, int y, int w, int h, uint32_t format, uint32_t type, void* data);

  // Matrices.
  void MatrixMode(uint32_t mode);
  void LoadIdentity();
  void LoadMatrix(const float m[16]);
  void MultMatrix(const float m[16]);
  void PushMatrix();
  void PopMatrix();
  void Ortho(double l, double r, double b, double t, double n, double f);
  void Frustum(double l, double r, double b, double t, double n, double f);
  void Translate(float x, float y, float z);
  void Scale(float x, float y, float z);
  void Rotate(float angle, float x, float y, float z);
  const Matrix& Top() const;
  const Matrix& TopOf(uint32_t mode, int unit) const;
  void MarkMatrix() { matrices_changed_ = true; }
  bool MatricesChanged() const { return matrices_changed_; }
  void ApplyMatrices();

  // Lighting, material, fog, clip planes.
  void LightParam(uint32_t light, uint32_t pname, const float* p);
  void LightModel(uint32_t pname, const float* p);
  void MaterialParam(uint32_t face, uint32_t pname, const float* p);
  void ColorMaterial(uint32_t face, uint32_t mode);
  void FogParam(uint32_t pname, const float* p);
  void ClipPlane(uint32_t plane, const double eq[4]);
  const Light& LightAt(int i) const { return lights_[i]; }
  const double* ClipPlaneAt(int i) const { return clip_planes_[i]; }

  // Textures.
  void GenTextures(int n, uint32_t* names);
  void DeleteTextures(int n, const uint32_t* names);
  void BindTexture(uint32_t target, uint32_t name);
  Texture* Bound(int unit);
  void TexParameter(uint32_t target, uint32_t pname, const float* p);
  void TexImage2D(uint32_t target, int level, uint32_t internalformat, int width, int height, int border,
                  uint32_t format, uint32_t type, const void* pixels);
  void TexSubImage2D(uint32_t target, int level, int x, int y, int width, int height, uint32_t format, uint32_t type,
                     const void* pixels);
  void CompressedTexImage2D(uint32_t target, int level, uint32_t internalformat, int width, int height, int border,
                            int image_size, const void* data);
  void TexGeni(uint32_t coord, uint32_t pname, uint32_t mode);
  uint32_t TexGenMode(uint32_t coord) const;
  void TexEnv(uint32_t target, uint32_t pname, const float* p);
  void ActiveTexture(uint32_t unit);
  void ClientActiveTexture(uint32_t unit);
  int ApplyTextures();
  const Unit& UnitAt(int i) const { return units_[i]; }

  // Vertices and draws.
  void Begin(uint32_t mode);
  void Vertex(float x, float y, float z, float w = 1.0f);
  void Color(float r, float g, float b, float a);
  void ColorArgb(uint32_t argb) {
    current_.colour = argb;
    const float c[4] = {((argb >> 16) & 255) / 255.0f, ((argb >> 8) & 255) / 255.0f, (argb & 255) / 255.0f,
                        (argb >> 24) / 255.0f};
    std::copy(c, c + 4, current_rgba_);
  }
  void Normal(float x, float y, float z);
  void TexCoord(int unit, float s, float t);
  void End();
  void VertexPointer(int size, uint32_t type, int stride, const void* p);
  void ColorPointer(int size, uint32_t type, int stride, const void* p);
  void NormalPointer(uint32_t type, int stride, const void* p);
  void TexCoordPointer(int size, uint32_t type, int stride, const void* p);
  void SetClientState(uint32_t array, bool on);
  void FetchVertex(int i, Vtx* out) const;
  void ArrayElement(int i);
  Sources ClientSources() const;
  void DrawArrays(uint32_t mode, int first, int count);
  void DrawElements(uint32_t mode, int count, uint32_t type, const void* indices);
  void DrawVertices(uint32_t mode, const Sources& sources);
  // count vertices, first .. first + count - 1 of the sources (or those the
  // index list of index_size-byte entries names), in device draws of at
  // most kMaxDrawVertices each.
  void DrawSequence(uint32_t mode, int64_t count, uint32_t first, const Sources& sources,
                    const uint8_t* indices = nullptr, int index_size = 0);
  const Vtx& Current() const { return current_; }

 private:
  std::vector<Matrix>& Stack();
  size_t StackLimit() const;
  void SetTop(const Matrix& m);
  void ApplyFog();
  void ApplyLighting();
  void ApplyClipPlanes();
  void ApplyEnvironment(int stage, const Unit& u, const Texture& t, uint32_t* factor, bool* factor_set);
  void Combine(const Unit& u, bool alpha, uint32_t* op, uint32_t* a0, uint32_t* a1, uint32_t* a2, uint32_t* factor,
               bool* factor_set);
  const void* UnpackStart(const void* pixels, uint32_t format, int64_t row_pixels, int width, int height,
                          int extra_rows, int extra_pixels) const;
  Texture& NewTexture(uint32_t name);
  void DestroyDeviceTexture(Texture& t);
  void BeginSceneOnce();
  void ScissorRect(gfx::Rect* r) const;
  void CheckReads(const Array& a, int64_t lo, int64_t hi) const;

  gfx::Device* device_;
  ReadCheck read_check_ = nullptr;
  int width_, height_;
  uint32_t depth_id_ = 0;
  uint32_t error_ = 0;
  std::set<std::pair<std::string, uint32_t>> warned_;
  std::set<uint32_t> enabled_;
  uint32_t blend_src_ = kOne, blend_dst_ = kZero;
  uint32_t alpha_func_ = kAlways;
  float alpha_ref_ = 0;
  uint32_t depth_func_ = kLess;
  bool depth_mask_ = true;
  double depth_near_ = 0, depth_far_ = 1;
  uint32_t colour_mask_ = 15;
  uint32_t cull_face_ = kBack, front_face_ = kCcw, polygon_mode_ = kFill, polygon_mode_back_ = kFill;
  uint32_t hints_[5] = {kDontCare, kDontCare, kDontCare, kDontCare, kDontCare};
  uint32_t compression_hint_ = kDontCare;
  float offset_factor_ = 0, offset_units_ = 0;
  uint32_t shade_model_ = kSmooth;
  int vp_x_ = 0, vp_y_ = 0, vp_w_, vp_h_;
  int sc_x_ = 0, sc_y_ = 0, sc_w_, sc_h_;
  uint32_t stencil_func_ = kAlways;
  int stencil_ref_ = 0;
  uint32_t stencil_mask_ = 0xFFFFFFFF, stencil_write_mask_ = 0xFFFFFFFF;
  uint32_t stencil_fail_ = kKeep, stencil_zfail_ = kKeep, stencil_zpass_ = kKeep;

  uint32_t fog_mode_ = kExp;
  float fog_density_ = 1, fog_start_ = 0, fog_end_ = 1;
  float fog_colour_[4] = {0, 0, 0, 0};
  double clip_planes_[6][4] = {};
  Light lights_[8];
  float model_ambient_[4] = {0.2f, 0.2f, 0.2f, 1};
  float mat_ambient_[4] = {0.2f, 0.2f, 0.2f, 1}, mat_diffuse_[4] = {0.8f, 0.8f, 0.8f, 1};
  float mat_specular_[4] = {0, 0, 0, 1}, mat_emission_[4] = {0, 0, 0, 1};
  float mat_shininess_ = 0;
  uint32_t colour_material_ = kAmbientAndDiffuse, colour_material_face_ = kFrontAndBack;
  bool two_side_ = false, local_viewer_ = false;

  float clear_colour_[4] = {0, 0, 0, 0};
  double clear_depth_ = 1;
  int clear_stencil_ = 0;
  int unpack_alignment_ = 4, pack_alignment_ = 4, unpack_row_length_ = 0;
  int unpack_skip_rows_ = 0, unpack_skip_pixels_ = 0;
  int pack_row_length_ = 0, pack_skip_rows_ = 0, pack_skip_pixels_ = 0;
  bool unpack_swap_ = false, unpack_lsb_ = false, pack_swap_ = false, pack_lsb_ = false;

  uint32_t matrix_mode_ = kModelview;
  std::vector<Matrix> modelview_, projection_, texture_[kUnits];
  bool matrices_changed_ = true;

  std::map<uint32_t, std::unique_ptr<Texture>> textures_;
  uint32_t next_name_ = 1;
  int active_unit_ = 0, client_active_unit_ = 0;
  std::unique_ptr<Unit[]> units_;

  Array arrays_[3 + kUnits];  // position, colour, normal, texture coordinates 0-3
  bool index_array_ = false, edge_flag_array_ = false;  // kept for the queries; nothing draws them
  bool inside_ = false;
  uint32_t begin_mode_ = 0;
  bool immediate_overflow_ = false;
  std::vector<Vtx> immediate_;
  Vtx current_;
  // The current colour as given (glGet answers it; draws take the packed one).
  float current_rgba_[4] = {1, 1, 1, 1};
  std::vector<uint32_t> source_list_;
  std::vector<uint16_t> index_list_;
  std::vector<uint32_t> remap_;
  uint32_t stamp_ = 0;

  uint64_t cache_requests_ = 0, cache_sent_ = 0;
  uint32_t rs_[256];
  uint32_t tss_[8][32];
  bool scene_begun_ = false;
  bool vsync_ = false;
};

}  // namespace talvo::gl
