// The graphics device: a Direct3D-style device that the windowing layer
// presents through and the OpenGL emulation draws through, plus the pixel
// formats and small helpers every user of it shares.
//
// The order of the virtual operations of Device and the field order of every
// record below are part of the interface: code compiled against this header
// depends on them. Append nothing in the middle.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#define TALVO_GFX_API __attribute__((visibility("default")))

struct SDL_Window;

namespace talvo::hlsl {
struct Program;
}

namespace talvo::gfx {

// Pixel formats, 1-29; 0 and anything above 29 is no format.
enum Format : uint32_t {
  kFormatNone = 0,
  kFormatX8R8G8B8 = 1,
  kFormatA8R8G8B8 = 2,
  kFormatR8G8B8 = 3,
  kFormatR5G6B5 = 4,
  kFormatX1R5G5B5 = 5,
  kFormatA1R5G5B5 = 6,
  kFormatA4R4G4B4 = 7,
  kFormatX4R4G4B4 = 8,
  kFormatR3G3B2 = 9,
  kFormatA8 = 10,
  kFormatL8 = 11,
  kFormatA8L8 = 12,
  kFormatP8 = 13,
  kFormatD16 = 14,
  kFormatD24X8 = 15,
  kFormatD24S8 = 16,
  kFormatD32F = 17,
  kFormatD15S1 = 18,
  kFormatDxt1 = 19,
  kFormatDxt2 = 20,
  kFormatDxt3 = 21,
  kFormatDxt4 = 22,
  kFormatDxt5 = 23,
  kFormatR16F = 24,
  kFormatG16R16F = 25,
  kFormatA16B16G16R16F = 26,
  kFormatR32F = 27,
  kFormatG32R32F = 28,
  kFormatA32B32G32R32F = 29,
};

// Right and bottom are exclusive.
struct Rect {
  int left, top, right, bottom;
};

struct Viewport {
  int x, y, width, height;
  float min_z, max_z;
};

struct Material {
  float diffuse[4], ambient[4], specular[4], emissive[4];
  float power;
};

struct Light {
  uint32_t type;  // 1 point, 2 spot, 3 directional
  float diffuse[4], specular[4], ambient[4];
  float position[3];
  float direction[3];
  float range;  // 0: unlimited
  float falloff;
  float attenuation0, attenuation1, attenuation2;
  float theta, phi;  // inner and outer cone angles, radians
};

struct ColorTarget {
  uint32_t texture;  // 0: the back buffer
  int level;
};

struct MappedDraw {
  uint8_t* vertices;
  uint16_t* indices;
};

struct VertexElement {
  uint32_t stream, offset, type;
};

struct VertexStream {
  const void* data;
  uint32_t size;
  uint32_t stride;
};

// A draw with translated shaders, Direct3D 9 style.
struct ShaderDraw {
  uint32_t vertex_shader, pixel_shader;
  uint32_t primitive, primitive_count;
  const VertexElement* elements;
  uint32_t element_count;
  VertexStream streams[16];
  int32_t base_vertex;
  uint32_t min_index, vertex_count;
  const void* indices;
  uint32_t index_size;  // 4: 32-bit, anything else 16-bit
  const float* vs_float;
  const int* vs_int;
  const uint32_t* vs_bool;
  const float* ps_float;
  const int* ps_int;
  const uint32_t* ps_bool;
  uint32_t textures[20];
  const uint32_t* sampler_states;  // 20 groups of 14, or null
};

// Kinds of work reported to the work hooks.
enum class Work : uint32_t { Texture = 0, Pipeline = 1, GpuWait = 2, Present = 3 };

// Set together by the stall reporter; null by default. A bracketed piece of
// work calls g_work_begin before it starts (before the device lock) and
// g_work_end exactly once when it ends.
TALVO_GFX_API extern void (*g_work_begin)(Work);
TALVO_GFX_API extern void (*g_work_end)();

class Device {
 public:
  virtual ~Device() = default;
  virtual void ResetSwapChain(int width, int height, bool vsync) = 0;
  virtual uint32_t CreateTexture(int width, int height, int levels, Format format, bool render_target) = 0;
  virtual void DestroyTexture(uint32_t id) = 0;
  virtual void FillTexture(uint32_t id, const Rect& rect, uint32_t argb) = 0;
  virtual void UpdateTexture(uint32_t id, int level, const Rect& rect, const void* pixels, uint32_t pitch) = 0;
  virtual uint32_t CreateCubeTexture(int size, int levels, Format format) = 0;
  virtual void UpdateCubeTexture(uint32_t id, int face, int level, const Rect& rect, const void* pixels,
                                 uint32_t pitch) = 0;
  virtual uint32_t CreateDepth(int width, int height, Format format) = 0;
  virtual void DestroyDepth(uint32_t id) = 0;
  virtual void SetRenderTarget(uint32_t texture, uint32_t depth) = 0;
  virtual void SetRenderTargets(const ColorTarget targets[4], uint32_t depth) = 0;
  virtual void StretchRect(ColorTarget source, const Rect& source_rect, ColorTarget destination,
                           const Rect& destination_rect, bool linear) = 0;
  virtual void Blit(const void* pixels, uint32_t pitch, Format format, const Rect& source, const Rect& destination,
                    bool color_key, uint32_t key) = 0;
  virtual void BlitBlend(const void* pixels, uint32_t pitch, const Rect& source, const Rect& destination) = 0;
  virtual void ReadBack(const Rect& rect, void* destination, uint32_t pitch, Format format) = 0;
  virtual uint32_t StartReadBack(const Rect& rect) = 0;
  virtual void FinishReadBack(uint32_t ticket, void* destination, uint32_t pitch, Format format) = 0;
  virtual void BlitFront(const void* pixels, uint32_t pitch, Format format, const Rect& source,
                         const Rect& destination) = 0;
  virtual void ReadBackFront(const Rect& rect, void* destination, uint32_t pitch, Format format) = 0;
  // Shows the front buffer again, at the window's present size; false when
  // it could not be (no swap-chain texture yet, a paced frame): ask again
  // later.
  virtual bool PresentFront() = 0;
  virtual void SetRenderState(uint32_t state, uint32_t value) = 0;
  virtual void SetTextureStageState(uint32_t stage, uint32_t state, uint32_t value) = 0;
  virtual void SetTexture(uint32_t stage, uint32_t texture) = 0;
  virtual void SetTransform(uint32_t kind, const float matrix[16]) = 0;
  virtual void SetViewport(const Viewport& viewport) = 0;
  virtual void SetScissor(const Rect& rect) = 0;
  virtual void SetMaterial(const Material& material) = 0;
  virtual void SetLight(uint32_t index, const Light& light) = 0;
  virtual void LightEnable(uint32_t index, bool enable) = 0;
  virtual void SetClipPlane(uint32_t index, const float plane[4]) = 0;
  virtual void Clear(uint32_t count, const Rect* rects, uint32_t flags, uint32_t argb, float z, uint32_t stencil) = 0;
  virtual void BeginScene() = 0;
  virtual void EndScene() = 0;
  virtual void Draw(uint32_t primitive, uint32_t fvf, const void* vertices, uint32_t vertex_count, uint32_t stride,
                    const uint16_t* indices, uint32_t index_count) = 0;
  virtual MappedDraw MapDraw(uint32_t vertex_count, uint32_t stride, uint32_t index_count) = 0;
  virtual void DrawMapped(uint32_t primitive, uint32_t fvf) = 0;
  virtual void Present() = 0;
  virtual uint32_t CreateShader(const hlsl::Program& program) = 0;
  virtual void DestroyShader(uint32_t id) = 0;
  virtual void DrawShader(const ShaderDraw& draw) = 0;
};

// ---- Formats and helpers (no GPU) ----

TALVO_GFX_API unsigned BitsPerPixel(uint32_t format);
TALVO_GFX_API bool IsCompressed(uint32_t format);
TALVO_GFX_API bool IsFloat(uint32_t format);
TALVO_GFX_API bool HasAlpha(uint32_t format);
// Bytes of one row (of 4x4 blocks for DXT); 0 for no format.
TALVO_GFX_API unsigned RowPitch(uint32_t format, unsigned width);
TALVO_GFX_API unsigned RowCount(uint32_t format, unsigned height);
// Stored pixel of 1-4 bytes, little-endian; 0 / nothing for other widths.
TALVO_GFX_API uint32_t RawPixel(const void* p, uint32_t format);
TALVO_GFX_API void PutRawPixel(void* p, uint32_t format, uint32_t v);
// To and from 32-bit ARGB; formats that do not decode give opaque magenta.
TALVO_GFX_API uint32_t DecodePixel(const void* p, uint32_t format);
TALVO_GFX_API void EncodePixel(void* p, uint32_t format, uint32_t argb);
TALVO_GFX_API unsigned FvfStride(uint32_t fvf);
TALVO_GFX_API unsigned PrimitiveCountFromVertices(uint32_t primitive, uint32_t count);
// The largest side of a texture or render target (the back buffer among
// them) that a device makes: what Metal on Apple GPUs and lavapipe allow.
constexpr int kMaxTargetSide = 16384;
// Where a w x h image is shown, letterboxed, inside a W x H area.
TALVO_GFX_API Rect FitRect(int w, int h, int W, int H);
// A window point mapped into back-buffer pixels through the same letterbox.
TALVO_GFX_API void FramePoint(int back_w, int back_h, int win_w, int win_h, float x, float y, int* out_x,
                              int* out_y);

// The last frame shown in a window.
struct Presentation {
  int32_t back_width, back_height;
  int32_t swap_width, swap_height;
  Rect fitted;
};
TALVO_GFX_API extern Presentation g_present;
TALVO_GFX_API extern std::mutex g_present_mu;
TALVO_GFX_API void NotePresentation(const Presentation& p);
TALVO_GFX_API Presentation LastPresentation();

// 0: a Direct3D 9 backend this system does not contain; 1: SDL GPU.
enum Backend : uint32_t { kBackendD3D9 = 0, kBackendSdlGpu = 1 };

TALVO_GFX_API std::unique_ptr<Device> CreateDevice(Backend backend, SDL_Window* window);
TALVO_GFX_API std::unique_ptr<Device> CreateGpuDevice(SDL_Window* window);

}  // namespace talvo::gfx
