// The graphics device on SDL3's GPU interface. Every call is recorded into a
// batch in CPU memory; a flush turns the batch into one command buffer with
// one copy pass (uploads, vertices, indices) and one render pass.
#include <SDL3/SDL.h>

#include <algorithm>
#include <array>
#include <cstdio>
#include <cmath>
#include <cstring>
#include <deque>
#include <map>
#include <set>
#include <unordered_map>
#include <vector>

#include "gfx/d3d_numbers.h"
#include "gfx/device.h"
#include "gfx/ff_state.h"
#include "gfx/glsl_prelude.h"
#include "gfx/gpu_seams.h"
#include "gfx/shader_compile.h"
#include "gfx/shaders/ff_shaders.h"
#include "hlsl/program.h"
#include "image/log.h"

namespace talvo::gfx {
namespace {

using namespace d3d;
using ff::Argb;
using ff::BitsFloat;
using ff::FloatBits;
using ff::FsUniforms;
using ff::Mat;
using ff::VsUniforms;

constexpr uint32_t kMiB = 1u << 20;
// Largest texture side: what Metal on Apple GPUs and lavapipe allow; larger
// requests fail here instead of reaching the GPU.
constexpr int kMaxTextureSize = 16384;

// Brackets one piece of work for the stall reporter.
class WorkScope {
 public:
  explicit WorkScope(Work kind) {
    if (g_work_begin) {
      end_ = g_work_end;
      g_work_begin(kind);
    }
  }
  ~WorkScope() {
    if (end_) end_();
  }
  WorkScope(const WorkScope&) = delete;
  WorkScope& operator=(const WorkScope&) = delete;

 private:
  void (*end_)() = nullptr;
};


// Pipeline description; compared and hashed as raw bytes, so always
// zero-filled before its fields are set.
struct PipelineKey {
  uint8_t primitive, fill, cull, front_face, blend, src_factor, dst_factor, blend_op, write_mask, depth_test,
      depth_write, depth_compare, stencil_test, stencil_fail, stencil_depth_fail, stencil_pass, stencil_compare,
      stencil_read, stencil_write, depth_target_format;
  float bias, slope;
  uint8_t target_count;
  uint8_t target_formats[4];
};
static_assert(sizeof(PipelineKey) == 36);

template <typename K>
struct BytesHash {
  size_t operator()(const K& k) const {
    const uint8_t* p = reinterpret_cast<const uint8_t*>(&k);
    uint64_t h = 0xcbf29ce484222325ull;
    for (size_t i = 0; i < sizeof(K); i++) h = (h ^ p[i]) * 0x100000001b3ull;
    return size_t(h);
  }
};
template <typename K>
struct BytesEqual {
  bool operator()(const K& a, const K& b) const { return std::memcmp(&a, &b, sizeof(K)) == 0; }
};

// A translated-shader pipeline: the fixed state, the two shaders, the alpha
// blend of separate alpha blending, and the write masks of colour targets
// 1-3 (Direct3D keeps one per target; target 0 uses the key's own mask).
struct ShaderKey {
  PipelineKey key;
  uint32_t vs, ps;
  uint8_t alpha_src, alpha_dst, alpha_op;
  uint8_t write_masks[3];
  uint8_t unused[2];
};
static_assert(sizeof(ShaderKey) == 52);

struct SamplerKey {
  uint8_t min_filter, mag_filter, mip_mode, address_u, address_v, anisotropy, address_w;
  float lod_bias, min_lod;
};
struct SamplerLess {
  bool operator()(const SamplerKey& a, const SamplerKey& b) const {
    return std::memcmp(&a, &b, sizeof(SamplerKey)) < 0;
  }
};

struct FvfLayout {
  int stride = 0, position_kind = 0, blend_weights = 0;
  int normal = -1, point_size = -1, diffuse = -1, specular = -1;
  int tex_offset[8], tex_size[8];
};

FvfLayout DecodeFvf(uint32_t code, int stride) {
  FvfLayout l;
  uint32_t a = code & 0x400E;
  int size = 12;
  if (a == 0x4002) {
    l.position_kind = 2;
    size = 16;
  } else if (a >= 6 && a <= 14) {
    l.blend_weights = int(a - 4) / 2;
    size = 12 + 4 * l.blend_weights;
  } else if (a == 4) {
    l.position_kind = 1;
    size = 16;
  }
  if (code & 0x10) l.normal = size, size += 12;
  if (code & 0x20) l.point_size = size, size += 4;
  if (code & 0x40) l.diffuse = size, size += 4;
  if (code & 0x80) l.specular = size, size += 4;
  static const int kSizes[4] = {2, 3, 4, 1};
  int count = int((code >> 8) & 0xF);
  for (int i = 0; i < 8; i++) {
    if (i < count) {
      l.tex_size[i] = kSizes[(code >> (16 + 2 * i)) & 3];
      l.tex_offset[i] = size;
      size += 4 * l.tex_size[i];
    } else {
      l.tex_size[i] = 0;
      l.tex_offset[i] = -1;
    }
  }
  l.stride = stride;
  return l;
}

SDL_GPUTextureFormat StorageFormat(uint32_t f) {
  switch (f) {
    case 19: return SDL_GPU_TEXTUREFORMAT_BC1_RGBA_UNORM;
    case 20: case 21: return SDL_GPU_TEXTUREFORMAT_BC2_RGBA_UNORM;
    case 22: case 23: return SDL_GPU_TEXTUREFORMAT_BC3_RGBA_UNORM;
    case 24: return SDL_GPU_TEXTUREFORMAT_R16_FLOAT;
    case 25: return SDL_GPU_TEXTUREFORMAT_R16G16_FLOAT;
    case 26: return SDL_GPU_TEXTUREFORMAT_R16G16B16A16_FLOAT;
    case 27: return SDL_GPU_TEXTUREFORMAT_R32_FLOAT;
    case 28: return SDL_GPU_TEXTUREFORMAT_R32G32_FLOAT;
    case 29: return SDL_GPU_TEXTUREFORMAT_R32G32B32A32_FLOAT;
    default: return SDL_GPU_TEXTUREFORMAT_B8G8R8A8_UNORM;
  }
}

// Appends a draw's indices: a fan as the triangles (0, i + 1, i + 2) of its
// `prims` primitives, any other primitive its `vertices` indices in order.
// Returns how many were appended.
template <typename Source>
uint32_t AppendIndices(std::vector<uint32_t>& out, bool fan, uint32_t prims, uint64_t vertices, Source source) {
  if (fan) {
    for (uint32_t i = 0; i < prims; i++) {
      out.push_back(source(0));
      out.push_back(source(i + 1));
      out.push_back(source(i + 2));
    }
    return 3 * prims;
  }
  for (uint32_t k = 0; k < vertices; k++) out.push_back(source(k));
  return uint32_t(vertices);
}

int FullChain(int size) {
  int levels = 1;
  while (size > 1) size >>= 1, levels++;
  return levels;
}

class GpuDevice final : public Device {
 public:
  GpuDevice(SDL_Window* window, const GpuSeams& seams);
  ~GpuDevice() override;
  bool Init();

  void ResetSwapChain(int width, int height, bool vsync) override;
  uint32_t CreateTexture(int width, int height, int levels, Format format, bool render_target) override;
  void DestroyTexture(uint32_t id) override;
  void FillTexture(uint32_t id, const Rect& rect, uint32_t argb) override;
  void UpdateTexture(uint32_t id, int level, const Rect& rect, const void* pixels, uint32_t pitch) override;
  uint32_t CreateCubeTexture(int size, int levels, Format format) override;
  void UpdateCubeTexture(uint32_t id, int face, int level, const Rect& rect, const void* pixels,
                         uint32_t pitch) override;
  uint32_t CreateDepth(int width, int height, Format format) override;
  void DestroyDepth(uint32_t id) override;
  void SetRenderTarget(uint32_t texture, uint32_t depth) override;
  void SetRenderTargets(const ColorTarget targets[4], uint32_t depth) override;
  void StretchRect(ColorTarget source, const Rect& source_rect, ColorTarget destination, const Rect& destination_rect,
                   bool linear) override;
  void Blit(const void* pixels, uint32_t pitch, Format format, const Rect& source, const Rect& destination,
            bool color_key, uint32_t key) override;
  void BlitBlend(const void* pixels, uint32_t pitch, const Rect& source, const Rect& destination) override;
  void ReadBack(const Rect& rect, void* destination, uint32_t pitch, Format format) override;
  uint32_t StartReadBack(const Rect& rect) override;
  void FinishReadBack(uint32_t ticket, void* destination, uint32_t pitch, Format format) override;
  void BlitFront(const void* pixels, uint32_t pitch, Format format, const Rect& source,
                 const Rect& destination) override;
  void ReadBackFront(const Rect& rect, void* destination, uint32_t pitch, Format format) override;
  void PresentFront() override;
  void SetRenderState(uint32_t state, uint32_t value) override;
  void SetTextureStageState(uint32_t stage, uint32_t state, uint32_t value) override;
  void SetTexture(uint32_t stage, uint32_t texture) override;
  void SetTransform(uint32_t kind, const float matrix[16]) override;
  void SetViewport(const Viewport& viewport) override;
  void SetScissor(const Rect& rect) override;
  void SetMaterial(const Material& material) override;
  void SetLight(uint32_t index, const Light& light) override;
  void LightEnable(uint32_t index, bool enable) override;
  void SetClipPlane(uint32_t index, const float plane[4]) override;
  void Clear(uint32_t count, const Rect* rects, uint32_t flags, uint32_t argb, float z, uint32_t stencil) override;
  void BeginScene() override {}
  void EndScene() override {}
  void Draw(uint32_t primitive, uint32_t fvf, const void* vertices, uint32_t vertex_count, uint32_t stride,
            const uint16_t* indices, uint32_t index_count) override;
  MappedDraw MapDraw(uint32_t vertex_count, uint32_t stride, uint32_t index_count) override;
  void DrawMapped(uint32_t primitive, uint32_t fvf) override;
  void Present() override;
  uint32_t CreateShader(const hlsl::Program& program) override;
  void DestroyShader(uint32_t id) override;
  void DrawShader(const ShaderDraw& draw) override;

  GpuStats Stats() {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    GpuStats s = stats_;
    s.recorded_cmds = uint32_t(cmds_.size());
    s.recorded_indices = uint32_t(batch_indices_.size());
    s.pacing = pacing_;
    s.frame_ns = frame_ns_;
    s.depth_format = depth_format_;
    s.depth_stencil_format = depth_stencil_format_;
    return s;
  }

 private:
  struct Tex {
    SDL_GPUTexture* texture;
    int width, height, levels;
    uint32_t format;
    bool render_target, cube;
  };
  struct Depth {
    SDL_GPUTexture* texture;
    int width, height;
    uint32_t format, gpu_format;
    bool stencil;
    float depth_scale;
  };
  struct Upload {
    SDL_GPUTexture* texture;
    uint32_t layer, level, x, y, w, h, offset, pixels_per_row, rows_per_layer;
    bool cycle;
  };
  struct Cmd {
    PipelineKey key;
    int vs, fs;
    SDL_GPUTexture* bound_textures[8];
    SDL_GPUSampler* samplers[8];
    float viewport[6];
    int scissor[4];
    uint8_t stencil_ref;
    bool indexed;
    uint32_t first, count;
    int vertex_offset;
    int shader_cmd;
  };
  struct Shader {
    SDL_GPUShader* shader;
    uint8_t stage;
    uint64_t inputs;
    uint32_t sampler_types[16];
    uint32_t sampler_count;
    uint32_t float_registers;
  };
  struct ShaderCmd {
    SDL_GPUTexture* textures[20];
    SDL_GPUSampler* samplers[20];
    uint32_t vertex_samplers, pixel_samplers;
    uint32_t uniform_offset[6], uniform_size[6];
    float blend[4];
    ShaderKey key;
  };
  struct Read {
    Rect requested, clipped;
    SDL_GPUTransferBuffer* buffer = nullptr;
    SDL_GPUFence* fence = nullptr;
    bool own_buffer = false;
  };
  struct BlitTex {
    SDL_GPUTexture* texture = nullptr;
    int width = 0, height = 0;
  };

  uint64_t Now() { return seams_.clock_ns ? seams_.clock_ns() : SDL_GetTicksNS(); }
  bool Supports(int seam, SDL_GPUTextureFormat f, SDL_GPUTextureType type, SDL_GPUTextureUsageFlags usage) {
    if (seam >= 0) return seam != 0;
    return SDL_GPUTextureSupportsFormat(gpu_, f, type, usage);
  }
  SDL_GPUTexture* MakeTexture(SDL_GPUTextureType type, SDL_GPUTextureFormat f, SDL_GPUTextureUsageFlags usage, int w,
                              int h, int layers, int levels);
  void Update(uint32_t id, int face, int level, const Rect& rect, const void* pixels, uint32_t pitch);
  void QueueUpload(SDL_GPUTexture* texture, uint32_t level, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                   const uint8_t* source, size_t source_pitch, uint32_t rows, size_t row_bytes, bool cycle,
                   bool round_to_blocks, uint32_t layer);
  bool Pending(SDL_GPUTexture* texture);
  void BindTarget();
  void Flush();
  void Submit(SDL_GPUCommandBuffer* cb);
  uint32_t AppendVertices(const void* data, uint32_t n, uint32_t stride);
  Cmd InternalCmd(const PipelineKey& key, uint32_t code, bool textured, bool alpha_test);
  void RebuildBlocks();
  int PushVs(const VsUniforms& block);
  int PushFs(const FsUniforms& block);
  PipelineKey BaseKey(uint8_t primitive);
  PipelineKey DrawKey(uint8_t primitive);
  uint8_t BlendFactor(uint32_t v);
  SDL_GPUGraphicsPipeline* Pipeline(const PipelineKey& key);
  SDL_GPUGraphicsPipeline* CreatePipeline(const PipelineKey& key, SDL_GPUShader* vs, SDL_GPUShader* fs,
                                          const uint8_t* alpha_blend, const uint8_t* target_masks);
  SDL_GPUGraphicsPipeline* ShaderPipeline(const ShaderKey& key);
  void PushUniform(ShaderCmd& cmd, int slot, const void* data, uint32_t length);
  SamplerKey D3D9Sampler(const uint32_t* states);
  SDL_GPUSampler* Sampler(const SamplerKey& key);
  void DrawImage(const void* pixels, uint32_t pitch, uint32_t format, const Rect& src, const Rect& dst, bool color_key,
                 uint32_t key, bool blend);
  Read StartRead(SDL_GPUTexture* texture, int width, int height, const Rect& rect, bool shared, int level);
  void FinishRead(Read& read, void* destination, uint32_t pitch, uint32_t format);
  void Show(SDL_GPUCommandBuffer* cb);
  SDL_GPUCommandBuffer* Acquire();
  void ResolveColor(uint32_t id, int level, SDL_GPUTexture** tex, int* w, int* h, SDL_GPUTextureFormat* f,
                    bool* alpha);

  std::recursive_mutex mu_;
  SDL_Window* window_;
  GpuSeams seams_;
  GpuStats stats_;
  SDL_GPUDevice* gpu_ = nullptr;
  bool claimed_ = false;
  SDL_GPUShader* ff_vertex_ = nullptr;
  SDL_GPUShader* ff_fragment_ = nullptr;
  SDL_GPUTextureFormat depth_format_ = SDL_GPU_TEXTUREFORMAT_D24_UNORM;
  SDL_GPUTextureFormat depth_stencil_format_ = SDL_GPU_TEXTUREFORMAT_D24_UNORM_S8_UINT;
  bool bc_ok_ = true;
  SDL_GPUTexture* back_ = nullptr;
  SDL_GPUTexture* front_ = nullptr;
  int back_width_ = 0, back_height_ = 0;
  SDL_GPUTexture *white_ = nullptr, *black_ = nullptr, *black_cube_ = nullptr, *black_volume_ = nullptr;
  bool pacing_ = false;
  uint64_t frame_ns_ = 0, next_present_ns_ = 0;
  uint32_t next_id_ = 1;

  std::map<uint32_t, Tex> textures_;
  std::map<uint32_t, Depth> depths_;
  std::vector<Upload> uploads_;
  std::vector<uint8_t> staging_;

  ColorTarget targets_[4] = {};
  uint32_t depth_id_ = 0;
  SDL_GPUTexture* pass_textures_[4] = {};
  int pass_levels_[4] = {};
  uint8_t pass_formats_[4] = {};
  uint32_t pass_count_ = 0;
  SDL_GPUTexture* pass_texture_ = nullptr;
  SDL_GPUTexture* pass_depth_ = nullptr;
  int pass_width_ = 0, pass_height_ = 0;
  bool pass_alpha_ = false, pass_stencil_ = false;
  uint32_t pass_depth_format_ = 0;
  float pass_depth_scale_ = 1.0f;

  bool clear_color_pending_ = false, clear_depth_pending_ = false, clear_stencil_pending_ = false;
  float clear_color_[4] = {0, 0, 0, 1};
  float clear_depth_ = 1.0f;
  uint8_t clear_stencil_ = 0;

  std::vector<Cmd> cmds_;
  std::vector<VsUniforms> vs_uniforms_;
  std::vector<FsUniforms> fs_uniforms_;
  std::vector<uint8_t> vertex_bytes_;
  std::vector<uint32_t> batch_indices_;

  SDL_GPUBuffer* vertex_buffer_ = nullptr;
  uint32_t vertex_capacity_ = 0;
  SDL_GPUBuffer* index_buffer_ = nullptr;
  uint32_t index_capacity_ = 0;
  SDL_GPUTransferBuffer* transfer_ = nullptr;
  uint32_t transfer_capacity_ = 0;
  std::deque<SDL_GPUFence*> fences_;

  ff::State ff_;
  bool vs_dirty_ = true, fs_dirty_ = true;
  VsUniforms vs_block_{};
  FsUniforms fs_block_{};
  bool warned_cube_stage_ = false;

  std::unordered_map<PipelineKey, SDL_GPUGraphicsPipeline*, BytesHash<PipelineKey>, BytesEqual<PipelineKey>>
      pipeline_cache_;
  std::map<SamplerKey, SDL_GPUSampler*, SamplerLess> sampler_cache_;

  std::vector<uint8_t> mapped_vertices_;
  std::vector<uint16_t> mapped_indices_;
  uint32_t mapped_count_ = 0, mapped_stride_ = 0, mapped_index_count_ = 0;

  std::map<uint32_t, Shader> shaders_;
  std::vector<uint8_t> shader_uniforms_;
  std::vector<ShaderCmd> shader_cmds_;
  std::unordered_map<ShaderKey, SDL_GPUGraphicsPipeline*, BytesHash<ShaderKey>, BytesEqual<ShaderKey>>
      shader_pipelines_;
  bool shader_warned_[3] = {};

  std::map<uint32_t, Read> reads_;
  uint32_t next_ticket_ = 1;
  SDL_GPUTransferBuffer* download_ = nullptr;
  uint32_t download_capacity_ = 0;
  std::vector<BlitTex> blit_textures_;
  size_t blit_used_ = 0;

};

GpuDevice::GpuDevice(SDL_Window* window, const GpuSeams& seams) : window_(window), seams_(seams) {}

SDL_GPUTexture* GpuDevice::MakeTexture(SDL_GPUTextureType type, SDL_GPUTextureFormat f,
                                       SDL_GPUTextureUsageFlags usage, int w, int h, int layers, int levels) {
  SDL_GPUTextureCreateInfo info{};
  info.type = type;
  info.format = f;
  info.usage = usage;
  info.width = uint32_t(w);
  info.height = uint32_t(h);
  info.layer_count_or_depth = uint32_t(layers);
  info.num_levels = uint32_t(levels);
  info.sample_count = SDL_GPU_SAMPLECOUNT_1;
  return SDL_CreateGPUTexture(gpu_, &info);
}

bool GpuDevice::Init() {
#ifdef TALVO_GFX_SHADER_MSL
  const SDL_GPUShaderFormat format = SDL_GPU_SHADERFORMAT_MSL;
#else
  const SDL_GPUShaderFormat format = SDL_GPU_SHADERFORMAT_SPIRV;
#endif
  gpu_ = SDL_CreateGPUDevice(format, seams_.debug, nullptr);
  if (!gpu_) {
    WarnF("gfx: SDL_CreateGPUDevice: %s\n", SDL_GetError());
    return false;
  }
  if (!SDL_ClaimWindowForGPUDevice(gpu_, window_)) {
    WarnF("gfx: SDL_ClaimWindowForGPUDevice: %s\n", SDL_GetError());
    return false;
  }
  claimed_ = true;

  SDL_GPUShaderCreateInfo vs{};
  vs.format = format;
  vs.stage = SDL_GPU_SHADERSTAGE_VERTEX;
  vs.num_storage_buffers = 1;
  vs.num_uniform_buffers = 1;
  SDL_GPUShaderCreateInfo fs{};
  fs.format = format;
  fs.stage = SDL_GPU_SHADERSTAGE_FRAGMENT;
  fs.num_samplers = 8;
  fs.num_uniform_buffers = 1;
#ifdef TALVO_GFX_SHADER_MSL
  vs.code = reinterpret_cast<const Uint8*>(kFfVertMsl);
  vs.code_size = std::strlen(kFfVertMsl);
  vs.entrypoint = "main0";
  fs.code = reinterpret_cast<const Uint8*>(kFfFragMsl);
  fs.code_size = std::strlen(kFfFragMsl);
  fs.entrypoint = "main0";
#else
  vs.code = reinterpret_cast<const Uint8*>(kFfVertSpirv);
  vs.code_size = sizeof kFfVertSpirv;
  vs.entrypoint = "main";
  fs.code = reinterpret_cast<const Uint8*>(kFfFragSpirv);
  fs.code_size = sizeof kFfFragSpirv;
  fs.entrypoint = "main";
#endif
  ff_vertex_ = SDL_CreateGPUShader(gpu_, &vs);
  ff_fragment_ = ff_vertex_ ? SDL_CreateGPUShader(gpu_, &fs) : nullptr;
  if (!ff_vertex_ || !ff_fragment_) FatalF("gfx: compiling the fixed-function shaders: %s", SDL_GetError());

  const SDL_GPUTextureFormat bc[3] = {SDL_GPU_TEXTUREFORMAT_BC1_RGBA_UNORM, SDL_GPU_TEXTUREFORMAT_BC2_RGBA_UNORM,
                                      SDL_GPU_TEXTUREFORMAT_BC3_RGBA_UNORM};
  const unsigned bc_numbers[3] = {19, 21, 23};
  for (int i = 0; i < 3; i++) {
    if (!Supports(seams_.bc, bc[i], SDL_GPU_TEXTURETYPE_2D, SDL_GPU_TEXTUREUSAGE_SAMPLER)) {
      WarnF("gfx: this GPU cannot sample format %u (DXT)\n", bc_numbers[i]);
      bc_ok_ = false;
    }
  }
  depth_format_ = Supports(seams_.d24, SDL_GPU_TEXTUREFORMAT_D24_UNORM, SDL_GPU_TEXTURETYPE_2D,
                           SDL_GPU_TEXTUREUSAGE_DEPTH_STENCIL_TARGET)
                      ? SDL_GPU_TEXTUREFORMAT_D24_UNORM
                      : SDL_GPU_TEXTUREFORMAT_D32_FLOAT;
  depth_stencil_format_ = Supports(seams_.d24s8, SDL_GPU_TEXTUREFORMAT_D24_UNORM_S8_UINT, SDL_GPU_TEXTURETYPE_2D,
                                   SDL_GPU_TEXTUREUSAGE_DEPTH_STENCIL_TARGET)
                              ? SDL_GPU_TEXTUREFORMAT_D24_UNORM_S8_UINT
                              : SDL_GPU_TEXTUREFORMAT_D32_FLOAT_S8_UINT;

  const SDL_GPUTextureFormat bgra = SDL_GPU_TEXTUREFORMAT_B8G8R8A8_UNORM;
  white_ = MakeTexture(SDL_GPU_TEXTURETYPE_2D, bgra, SDL_GPU_TEXTUREUSAGE_SAMPLER, 1, 1, 1, 1);
  black_ = MakeTexture(SDL_GPU_TEXTURETYPE_2D, bgra, SDL_GPU_TEXTUREUSAGE_SAMPLER, 1, 1, 1, 1);
  black_cube_ = MakeTexture(SDL_GPU_TEXTURETYPE_CUBE, bgra, SDL_GPU_TEXTUREUSAGE_SAMPLER, 1, 1, 6, 1);
  black_volume_ = MakeTexture(SDL_GPU_TEXTURETYPE_3D, bgra, SDL_GPU_TEXTUREUSAGE_SAMPLER, 1, 1, 1, 1);
  if (!white_ || !black_ || !black_cube_ || !black_volume_) FatalF("gfx: dummy texture: %s", SDL_GetError());
  const uint32_t w = 0xFFFFFFFF, b = 0xFF000000;
  QueueUpload(white_, 0, 0, 0, 1, 1, reinterpret_cast<const uint8_t*>(&w), 4, 1, 4, false, false, 0);
  QueueUpload(black_, 0, 0, 0, 1, 1, reinterpret_cast<const uint8_t*>(&b), 4, 1, 4, false, false, 0);
  for (uint32_t face = 0; face < 6; face++)
    QueueUpload(black_cube_, 0, 0, 0, 1, 1, reinterpret_cast<const uint8_t*>(&b), 4, 1, 4, false, false, face);
  QueueUpload(black_volume_, 0, 0, 0, 1, 1, reinterpret_cast<const uint8_t*>(&b), 4, 1, 4, false, false, 0);
  std::fprintf(stderr, "gfx: SDL_GPU (%s)\n", SDL_GetGPUDeviceDriver(gpu_));
  return true;
}

GpuDevice::~GpuDevice() {
  if (!gpu_) return;
  SDL_WaitForGPUIdle(gpu_);
  for (SDL_GPUFence* f : fences_) SDL_ReleaseGPUFence(gpu_, f);
  for (auto& [ticket, r] : reads_) {
    if (r.fence) SDL_ReleaseGPUFence(gpu_, r.fence);
    if (r.own_buffer && r.buffer) SDL_ReleaseGPUTransferBuffer(gpu_, r.buffer);
  }
  for (auto& [key, p] : pipeline_cache_) SDL_ReleaseGPUGraphicsPipeline(gpu_, p);
  for (auto& [key, p] : shader_pipelines_) SDL_ReleaseGPUGraphicsPipeline(gpu_, p);
  for (auto& [id, sh] : shaders_) SDL_ReleaseGPUShader(gpu_, sh.shader);
  for (auto& [key, s] : sampler_cache_) SDL_ReleaseGPUSampler(gpu_, s);
  for (auto& [id, t] : textures_) SDL_ReleaseGPUTexture(gpu_, t.texture);
  for (auto& [id, d] : depths_) SDL_ReleaseGPUTexture(gpu_, d.texture);
  for (SDL_GPUTexture* t : {back_, front_, white_, black_, black_cube_, black_volume_})
    if (t) SDL_ReleaseGPUTexture(gpu_, t);
  for (BlitTex& b : blit_textures_)
    if (b.texture) SDL_ReleaseGPUTexture(gpu_, b.texture);
  if (vertex_buffer_) SDL_ReleaseGPUBuffer(gpu_, vertex_buffer_);
  if (index_buffer_) SDL_ReleaseGPUBuffer(gpu_, index_buffer_);
  if (transfer_) SDL_ReleaseGPUTransferBuffer(gpu_, transfer_);
  if (download_) SDL_ReleaseGPUTransferBuffer(gpu_, download_);
  if (ff_vertex_) SDL_ReleaseGPUShader(gpu_, ff_vertex_);
  if (ff_fragment_) SDL_ReleaseGPUShader(gpu_, ff_fragment_);
  if (claimed_) SDL_ReleaseWindowFromGPUDevice(gpu_, window_);
  SDL_DestroyGPUDevice(gpu_);
}

// ---- Swap chain ----

void GpuDevice::ResetSwapChain(int width, int height, bool vsync) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  Flush();
  const SDL_GPUTextureUsageFlags usage = SDL_GPU_TEXTUREUSAGE_SAMPLER | SDL_GPU_TEXTUREUSAGE_COLOR_TARGET;
  for (SDL_GPUTexture** t : {&back_, &front_}) {
    if (*t) SDL_ReleaseGPUTexture(gpu_, *t);
    *t = width > 0 && height > 0 && width <= kMaxTextureSize && height <= kMaxTextureSize
             ? MakeTexture(SDL_GPU_TEXTURETYPE_2D, SDL_GPU_TEXTUREFORMAT_B8G8R8A8_UNORM, usage, width, height, 1, 1)
             : nullptr;
    if (!*t) FatalF("gfx: cannot create a %dx%d render target: %s", width, height, SDL_GetError());
  }
  back_width_ = width;
  back_height_ = height;
  pacing_ = false;
  SDL_GPUPresentMode present = SDL_GPU_PRESENTMODE_VSYNC;
  if (!vsync) {
    bool mailbox = seams_.mailbox >= 0 ? seams_.mailbox != 0
                                       : SDL_WindowSupportsGPUPresentMode(gpu_, window_, SDL_GPU_PRESENTMODE_MAILBOX);
    if (mailbox) {
      present = SDL_GPU_PRESENTMODE_MAILBOX;
    } else {
      pacing_ = true;
      double r = 0;
      if (seams_.refresh_hz >= 0) {
        r = seams_.refresh_hz;
      } else if (const SDL_DisplayMode* mode = SDL_GetCurrentDisplayMode(SDL_GetDisplayForWindow(window_))) {
        r = mode->refresh_rate;
      }
      if (!(r > 0)) r = 60;
      frame_ns_ = uint64_t(1e9 / r + 0.5);
      next_present_ns_ = 0;
    }
  }
  SDL_SetGPUSwapchainParameters(gpu_, window_, SDL_GPU_SWAPCHAINCOMPOSITION_SDR, present);

  // Both buffers start opaque black, through pending clears of their own.
  for (SDL_GPUTexture* t : {back_, front_}) {
    pass_textures_[0] = pass_texture_ = t;
    for (int i = 1; i < 4; i++) pass_textures_[i] = nullptr;
    for (int& l : pass_levels_) l = 0;
    pass_count_ = 1;
    pass_depth_ = nullptr;
    pass_width_ = width;
    pass_height_ = height;
    pass_formats_[0] = SDL_GPU_TEXTUREFORMAT_B8G8R8A8_UNORM;
    pass_alpha_ = pass_stencil_ = false;
    pass_depth_format_ = 0;
    pass_depth_scale_ = 1.0f;
    clear_color_pending_ = true;
    clear_color_[0] = clear_color_[1] = clear_color_[2] = 0;
    clear_color_[3] = 1;
    Flush();
  }
  BindTarget();
  std::fprintf(stderr, "gfx: back buffer %dx%d%s\n", width, height,
               vsync ? " (vsync)" : pacing_ ? " (mailbox on vsync)" : "");
}

// ---- Textures ----

uint32_t GpuDevice::CreateTexture(int width, int height, int levels, Format format, bool render_target) {
  WorkScope work(Work::Texture);
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (width < 1 || height < 1) return 0;
  if (levels < 1) levels = FullChain(std::max(width, height));
  SDL_GPUTextureUsageFlags usage = SDL_GPU_TEXTUREUSAGE_SAMPLER;
  if (render_target) usage |= SDL_GPU_TEXTUREUSAGE_COLOR_TARGET;
  SDL_GPUTexture* t = nullptr;
  if (format < 1 || format > 29) {
    SDL_SetError("unknown format");
  } else if (width > kMaxTextureSize || height > kMaxTextureSize) {
    SDL_SetError("larger than %d texels", kMaxTextureSize);
  } else if (IsCompressed(format) && !bc_ok_) {
    SDL_SetError("block compression cannot be sampled");
  } else if (levels > FullChain(std::max(width, height))) {
    SDL_SetError("more levels than the size has");
  } else {
    t = MakeTexture(SDL_GPU_TEXTURETYPE_2D, StorageFormat(format), usage, width, height, 1, levels);
  }
  if (!t) {
    WarnF("gfx: CreateTexture %dx%d x%d fmt %u failed: %s\n", width, height, levels, unsigned(format),
          SDL_GetError());
    return 0;
  }
  if (format == 13) WarnF("gfx: P8 texture (no palette support): drawn as magenta\n");
  uint32_t id = next_id_++;
  textures_[id] = Tex{t, width, height, levels, format, render_target, false};
  return id;
}

uint32_t GpuDevice::CreateCubeTexture(int size, int levels, Format format) {
  WorkScope work(Work::Texture);
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (size < 1) return 0;
  if (levels < 1) levels = FullChain(size);
  SDL_GPUTexture* t = nullptr;
  if (format < 1 || format > 29) {
    SDL_SetError("unknown format");
  } else if (size > kMaxTextureSize) {
    SDL_SetError("larger than %d texels", kMaxTextureSize);
  } else if (IsCompressed(format) && !bc_ok_) {
    SDL_SetError("block compression cannot be sampled");
  } else if (levels > FullChain(size)) {
    SDL_SetError("more levels than the size has");
  } else {
    t = MakeTexture(SDL_GPU_TEXTURETYPE_CUBE, StorageFormat(format), SDL_GPU_TEXTUREUSAGE_SAMPLER, size, size, 6,
                    levels);
  }
  if (!t) {
    WarnF("gfx: CreateCubeTexture %d x%d fmt %u failed: %s\n", size, levels, unsigned(format), SDL_GetError());
    return 0;
  }
  uint32_t id = next_id_++;
  textures_[id] = Tex{t, size, size, levels, format, false, true};
  return id;
}

uint32_t GpuDevice::CreateDepth(int width, int height, Format format) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  SDL_GPUTextureFormat f;
  bool stencil = false;
  float scale;
  auto device_scale = [](SDL_GPUTextureFormat g) {
    return (g == SDL_GPU_TEXTUREFORMAT_D24_UNORM || g == SDL_GPU_TEXTUREFORMAT_D24_UNORM_S8_UINT) ? 16777215.0f
                                                                                                  : 8388608.0f;
  };
  if (format == 14) {
    f = SDL_GPU_TEXTUREFORMAT_D16_UNORM;
    scale = 65535.0f;
  } else if (format == 15) {
    f = depth_format_;
    scale = device_scale(f);
  } else if (format == 17) {
    f = SDL_GPU_TEXTUREFORMAT_D32_FLOAT;
    scale = 8388608.0f;
  } else {
    f = depth_stencil_format_;
    stencil = true;
    scale = device_scale(f);
  }
  SDL_GPUTexture* t = nullptr;
  if (width >= 1 && height >= 1 && width <= kMaxTextureSize && height <= kMaxTextureSize)
    t = MakeTexture(SDL_GPU_TEXTURETYPE_2D, f, SDL_GPU_TEXTUREUSAGE_DEPTH_STENCIL_TARGET, width, height, 1, 1);
  else
    SDL_SetError("size out of range");
  if (!t) {
    WarnF("gfx: CreateDepth %dx%d fmt %u failed: %s\n", width, height, unsigned(format), SDL_GetError());
    return 0;
  }
  uint32_t id = next_id_++;
  depths_[id] = Depth{t, width, height, format, uint32_t(f), stencil, scale};
  stats_.last_depth_stencil = stencil;
  stats_.last_depth_scale = scale;
  return id;
}

void GpuDevice::QueueUpload(SDL_GPUTexture* texture, uint32_t level, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                            const uint8_t* source, size_t source_pitch, uint32_t rows, size_t row_bytes, bool cycle,
                            bool round_to_blocks, uint32_t layer) {
  size_t offset = (staging_.size() + 15) & ~size_t(15);
  staging_.resize(offset + rows * row_bytes);
  for (uint32_t i = 0; i < rows; i++)
    std::memcpy(staging_.data() + offset + i * row_bytes, source + i * source_pitch, row_bytes);
  Upload u{texture, layer, level, x, y, w, h, uint32_t(offset), w, h, cycle};
  if (round_to_blocks) {
    u.pixels_per_row = (w + 3) & ~3u;
    u.rows_per_layer = (h + 3) & ~3u;
  }
  uploads_.push_back(u);
}

bool GpuDevice::Pending(SDL_GPUTexture* texture) {
  // A pending clear of a bound target also counts: at the flush it would run
  // after the uploads and wipe them.
  bool clears = clear_color_pending_ || clear_depth_pending_ || clear_stencil_pending_;
  if (!cmds_.empty() || clears) {
    for (uint32_t i = 0; i < pass_count_; i++)
      if (pass_textures_[i] == texture) return true;
    if (pass_depth_ == texture && texture) return true;
  }
  for (const Upload& u : uploads_)
    if (u.texture == texture) return true;
  // Every texture a recorded draw samples, of either kind of draw: changing
  // or releasing it first would show the new texels in the earlier draw, or
  // bind a freed texture at the flush.
  for (const Cmd& c : cmds_)
    for (SDL_GPUTexture* t : c.bound_textures)
      if (t == texture) return true;
  for (const ShaderCmd& c : shader_cmds_)
    for (SDL_GPUTexture* t : c.textures)
      if (t == texture) return true;
  return false;
}

void GpuDevice::Update(uint32_t id, int face, int level, const Rect& rect, const void* pixels, uint32_t pitch) {
  auto it = textures_.find(id);
  if (it == textures_.end() || level < 0 || level >= it->second.levels || !pixels) return;
  const Tex& t = it->second;
  int lw = std::max(t.width >> level, 1), lh = std::max(t.height >> level, 1);
  int x = std::max(rect.left, 0), y = std::max(rect.top, 0);
  int w = std::min(lw, rect.right) - x, h = std::min(lh, rect.bottom) - y;
  if (w <= 0 || h <= 0) return;
  const uint32_t f = t.format;
  const bool compressed = IsCompressed(f);
  // Block formats move in whole blocks: offsets must sit on a block.
  if (compressed && ((x & 3) || (y & 3))) {
    WarnF("gfx: compressed update at %d,%d is not on a 4x4 block\n", x, y);
    return;
  }
  size_t row_bytes = compressed || IsFloat(f) ? RowPitch(f, unsigned(w)) : size_t(w) * BitsPerPixel(f) / 8;
  if (size_t(pitch) < row_bytes) {
    WarnF("gfx: update pitch %u does not cover a row of %zu bytes\n", pitch, row_bytes);
    return;
  }
  // The caller's pixels start at the rectangle's corner: a cut edge moves the
  // source by the part cut away.
  const uint8_t* src = static_cast<const uint8_t*>(pixels);
  int cut_x = x - rect.left, cut_y = y - rect.top;
  if (compressed) {
    src += size_t(cut_y / 4) * pitch + size_t(cut_x / 4) * (f == 19 ? 8 : 16);
  } else {
    src += size_t(cut_y) * pitch + size_t(cut_x) * (BitsPerPixel(f) / 8);
  }
  if (Pending(t.texture)) Flush();
  if (compressed) {
    QueueUpload(t.texture, uint32_t(level), uint32_t(x), uint32_t(y), uint32_t(w), uint32_t(h), src, pitch,
                RowCount(f, unsigned(h)), row_bytes, false, true, uint32_t(face));
  } else if (IsFloat(f)) {
    QueueUpload(t.texture, uint32_t(level), uint32_t(x), uint32_t(y), uint32_t(w), uint32_t(h), src, pitch,
                uint32_t(h), row_bytes, false, false, uint32_t(face));
  } else {
    std::vector<uint32_t> argb(size_t(w) * h);
    unsigned step = BitsPerPixel(f) / 8;
    for (int r = 0; r < h; r++) {
      const uint8_t* row = src + size_t(r) * pitch;
      for (int c = 0; c < w; c++) {
        uint32_t v;
        if (f == 1 || f == 2) {
          std::memcpy(&v, row + 4 * c, 4);
          if (f == 1) v |= 0xFF000000u;
        } else {
          v = DecodePixel(row + step * c, f);
        }
        argb[size_t(r) * w + c] = v;
      }
    }
    QueueUpload(t.texture, uint32_t(level), uint32_t(x), uint32_t(y), uint32_t(w), uint32_t(h),
                reinterpret_cast<const uint8_t*>(argb.data()), size_t(w) * 4, uint32_t(h), size_t(w) * 4, false,
                false, uint32_t(face));
  }
}

void GpuDevice::UpdateTexture(uint32_t id, int level, const Rect& rect, const void* pixels, uint32_t pitch) {
  WorkScope work(Work::Texture);
  std::lock_guard<std::recursive_mutex> lock(mu_);
  Update(id, 0, level, rect, pixels, pitch);
}

void GpuDevice::UpdateCubeTexture(uint32_t id, int face, int level, const Rect& rect, const void* pixels,
                                  uint32_t pitch) {
  WorkScope work(Work::Texture);
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (face < 0 || face > 5) return;
  auto it = textures_.find(id);
  if (it == textures_.end() || !it->second.cube) return;
  Update(id, face, level, rect, pixels, pitch);
}

void GpuDevice::FillTexture(uint32_t id, const Rect& rect, uint32_t argb) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  auto it = textures_.find(id);
  if (it == textures_.end()) return;
  const Tex& t = it->second;
  // The fill is staged as 32-bit BGRA texels; formats stored otherwise would
  // make the GPU copy read past the staged bytes.
  if (IsCompressed(t.format) || IsFloat(t.format)) {
    WarnF("gfx: FillTexture of format %u is not supported\n", t.format);
    return;
  }
  int x = std::max(rect.left, 0), y = std::max(rect.top, 0);
  int w = std::min(t.width, rect.right) - x, h = std::min(t.height, rect.bottom) - y;
  if (w <= 0 || h <= 0) return;
  if (Pending(t.texture)) Flush();
  std::vector<uint32_t> fill(size_t(w) * h, argb);
  QueueUpload(t.texture, 0, uint32_t(x), uint32_t(y), uint32_t(w), uint32_t(h),
              reinterpret_cast<const uint8_t*>(fill.data()), size_t(w) * 4, uint32_t(h), size_t(w) * 4, false, false,
              0);
}

void GpuDevice::DestroyTexture(uint32_t id) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  auto it = textures_.find(id);
  if (it == textures_.end()) return;
  if (Pending(it->second.texture)) Flush();
  bool rebind = false;
  for (ColorTarget& c : targets_)
    if (c.texture == id) c = ColorTarget{0, 0}, rebind = true;
  if (rebind) BindTarget();
  SDL_ReleaseGPUTexture(gpu_, it->second.texture);
  textures_.erase(it);
  for (uint32_t& s : ff_.stage_textures)
    if (s == id) s = 0, fs_dirty_ = true;
}

void GpuDevice::DestroyDepth(uint32_t id) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  auto it = depths_.find(id);
  if (it == depths_.end()) return;
  if (pass_depth_ == it->second.texture) Flush();
  if (depth_id_ == id) {
    depth_id_ = 0;
    BindTarget();
  }
  SDL_ReleaseGPUTexture(gpu_, it->second.texture);
  depths_.erase(it);
}

// ---- Targets, batch, flush ----

void GpuDevice::ResolveColor(uint32_t id, int level, SDL_GPUTexture** tex, int* w, int* h, SDL_GPUTextureFormat* f,
                             bool* alpha) {
  auto it = id ? textures_.find(id) : textures_.end();
  if (it != textures_.end() && it->second.render_target && level >= 0 && level < it->second.levels) {
    *tex = it->second.texture;
    *w = std::max(it->second.width >> level, 1);
    *h = std::max(it->second.height >> level, 1);
    *f = StorageFormat(it->second.format);
    *alpha = HasAlpha(it->second.format);
  } else {
    *tex = nullptr;
  }
}

void GpuDevice::SetRenderTarget(uint32_t texture, uint32_t depth) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  targets_[0] = ColorTarget{texture, 0};
  for (int i = 1; i < 4; i++) targets_[i] = ColorTarget{0, 0};
  depth_id_ = depth;
  BindTarget();
}

void GpuDevice::SetRenderTargets(const ColorTarget targets[4], uint32_t depth) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  targets_[0] = ColorTarget{targets[0].texture, targets[0].texture ? targets[0].level : 0};
  for (int i = 1; i < 4; i++) targets_[i] = targets[i];
  depth_id_ = depth;
  BindTarget();
}

void GpuDevice::BindTarget() {
  SDL_GPUTexture* tex[4] = {};
  int levels[4] = {};
  uint8_t formats[4] = {};
  int w = 0, h = 0;
  bool alpha = false;
  SDL_GPUTextureFormat f = SDL_GPU_TEXTUREFORMAT_B8G8R8A8_UNORM;
  ResolveColor(targets_[0].texture, targets_[0].level, &tex[0], &w, &h, &f, &alpha);
  if (tex[0]) {
    levels[0] = targets_[0].level;
  } else {
    tex[0] = back_;
    w = back_width_;
    h = back_height_;
    f = SDL_GPU_TEXTUREFORMAT_B8G8R8A8_UNORM;
    alpha = false;
  }
  formats[0] = uint8_t(f);
  uint32_t count = tex[0] ? 1 : 0;
  for (int i = 1; i < 4 && tex[0]; i++) {
    int tw, th;
    bool ta;
    SDL_GPUTextureFormat tf;
    ResolveColor(targets_[i].texture, targets_[i].level, &tex[i], &tw, &th, &tf, &ta);
    if (!tex[i]) break;
    levels[i] = targets_[i].level;
    formats[i] = uint8_t(tf);
    count++;
  }
  auto d = depths_.find(depth_id_);
  SDL_GPUTexture* depth = d != depths_.end() ? d->second.texture : nullptr;
  if (std::equal(tex, tex + 4, pass_textures_) && std::equal(levels, levels + 4, pass_levels_) &&
      depth == pass_depth_ && pass_count_ == count)
    return;
  Flush();
  std::copy(tex, tex + 4, pass_textures_);
  std::copy(levels, levels + 4, pass_levels_);
  std::copy(formats, formats + 4, pass_formats_);
  pass_count_ = count;
  pass_texture_ = tex[0];
  pass_depth_ = depth;
  pass_width_ = w;
  pass_height_ = h;
  pass_alpha_ = alpha;
  pass_stencil_ = depth ? d->second.stencil : false;
  pass_depth_format_ = depth ? d->second.gpu_format : 0;
  pass_depth_scale_ = depth ? d->second.depth_scale : 1.0f;
}

uint32_t GpuDevice::AppendVertices(const void* data, uint32_t n, uint32_t stride) {
  size_t c = (vertex_bytes_.size() + stride - 1) / stride;
  vertex_bytes_.resize((c + n) * stride, 0);
  std::memcpy(vertex_bytes_.data() + c * stride, data, size_t(n) * stride);
  return uint32_t(c);
}

SDL_GPUCommandBuffer* GpuDevice::Acquire() {
  SDL_GPUCommandBuffer* cb = SDL_AcquireGPUCommandBuffer(gpu_);
  if (!cb) FatalF("gfx: SDL_AcquireGPUCommandBuffer: %s", SDL_GetError());
  stats_.command_buffers++;
  return cb;
}

void GpuDevice::Flush() {
  bool clears = clear_color_pending_ || clear_depth_pending_ || clear_stencil_pending_;
  bool render = !cmds_.empty() || clears;
  if (!render && uploads_.empty()) return;
  SDL_GPUCommandBuffer* cb = Acquire();
  size_t s = (staging_.size() + 15) & ~size_t(15);
  size_t v = vertex_bytes_.size();
  size_t i = 4 * batch_indices_.size();
  size_t total = s + v + i;
  if (total > 0xFFFFFFFFu) FatalF("gfx: transfer buffer: batch of %zu bytes", total);
  if (total > 0) {
    if (!transfer_ || transfer_capacity_ < total) {
      if (transfer_) SDL_ReleaseGPUTransferBuffer(gpu_, transfer_);
      uint64_t size = std::max<uint64_t>(transfer_capacity_, 4 * kMiB);
      while (size < total) size *= 2;
      size = std::min<uint64_t>(size, 0xFFFFFFFFu);
      SDL_GPUTransferBufferCreateInfo info{};
      info.usage = SDL_GPU_TRANSFERBUFFERUSAGE_UPLOAD;
      info.size = uint32_t(size);
      transfer_ = SDL_CreateGPUTransferBuffer(gpu_, &info);
      if (!transfer_) FatalF("gfx: transfer buffer: %s", SDL_GetError());
      transfer_capacity_ = uint32_t(size);
    }
    uint8_t* map = static_cast<uint8_t*>(SDL_MapGPUTransferBuffer(gpu_, transfer_, true));
    if (!map) FatalF("gfx: transfer buffer: %s", SDL_GetError());
    if (!staging_.empty()) std::memcpy(map, staging_.data(), staging_.size());
    if (v) std::memcpy(map + s, vertex_bytes_.data(), v);
    if (i) std::memcpy(map + s + v, batch_indices_.data(), i);
    SDL_UnmapGPUTransferBuffer(gpu_, transfer_);
    SDL_GPUCopyPass* copy = SDL_BeginGPUCopyPass(cb);
    stats_.copy_passes++;
    for (const Upload& u : uploads_) {
      SDL_GPUTextureTransferInfo src{transfer_, u.offset, u.pixels_per_row, u.rows_per_layer};
      SDL_GPUTextureRegion dst{};
      dst.texture = u.texture;
      dst.mip_level = u.level;
      dst.layer = u.layer;
      dst.x = u.x;
      dst.y = u.y;
      dst.w = u.w;
      dst.h = u.h;
      dst.d = 1;
      SDL_UploadToGPUTexture(copy, &src, &dst, u.cycle);
    }
    auto upload_buffer = [&](SDL_GPUBuffer*& buffer, uint32_t& capacity, SDL_GPUBufferUsageFlags usage, size_t bytes,
                             size_t from) {
      if (!buffer || capacity < bytes) {
        if (buffer) SDL_ReleaseGPUBuffer(gpu_, buffer);
        uint64_t size = std::max<uint64_t>(capacity, kMiB);
        while (size < bytes) size *= 2;
        SDL_GPUBufferCreateInfo info{};
        info.usage = usage;
        info.size = uint32_t(std::min<uint64_t>(size, 0xFFFFFFFFu));
        buffer = SDL_CreateGPUBuffer(gpu_, &info);
        if (!buffer) FatalF("gfx: cannot create a %u-byte buffer: %s", info.size, SDL_GetError());
        capacity = info.size;
      }
      SDL_GPUTransferBufferLocation src{transfer_, uint32_t(from)};
      SDL_GPUBufferRegion dst{buffer, 0, uint32_t(bytes)};
      SDL_UploadToGPUBuffer(copy, &src, &dst, true);
    };
    if (v) upload_buffer(vertex_buffer_, vertex_capacity_, SDL_GPU_BUFFERUSAGE_GRAPHICS_STORAGE_READ, v, s);
    if (i) upload_buffer(index_buffer_, index_capacity_, SDL_GPU_BUFFERUSAGE_INDEX, i, s + v);
    SDL_EndGPUCopyPass(copy);
  }
  if (render && pass_texture_) {
    SDL_GPUColorTargetInfo colors[4] = {};
    for (uint32_t k = 0; k < pass_count_; k++) {
      colors[k].texture = pass_textures_[k];
      colors[k].mip_level = uint32_t(pass_levels_[k]);
      colors[k].clear_color = SDL_FColor{clear_color_[0], clear_color_[1], clear_color_[2], clear_color_[3]};
      colors[k].load_op = clear_color_pending_ ? SDL_GPU_LOADOP_CLEAR : SDL_GPU_LOADOP_LOAD;
      colors[k].store_op = SDL_GPU_STOREOP_STORE;
    }
    SDL_GPUDepthStencilTargetInfo depth{};
    if (pass_depth_) {
      depth.texture = pass_depth_;
      depth.clear_depth = clear_depth_;
      depth.load_op = clear_depth_pending_ ? SDL_GPU_LOADOP_CLEAR : SDL_GPU_LOADOP_LOAD;
      depth.store_op = SDL_GPU_STOREOP_STORE;
      depth.stencil_load_op = clear_stencil_pending_ ? SDL_GPU_LOADOP_CLEAR : SDL_GPU_LOADOP_LOAD;
      depth.stencil_store_op = SDL_GPU_STOREOP_STORE;
      depth.clear_stencil = clear_stencil_;
    }
    SDL_GPURenderPass* pass = SDL_BeginGPURenderPass(cb, colors, pass_count_, pass_depth_ ? &depth : nullptr);
    stats_.render_passes++;
    if (!cmds_.empty()) {
      if (!batch_indices_.empty()) {
        SDL_GPUBufferBinding ib{index_buffer_, 0};
        SDL_BindGPUIndexBuffer(pass, &ib, SDL_GPU_INDEXELEMENTSIZE_32BIT);
      }
      SDL_GPUGraphicsPipeline* last_pipeline = nullptr;
      int last_vs = -1, last_fs = -1;
      SDL_GPUTextureSamplerBinding last_bindings[8] = {};
      uint32_t last_offsets[6];
      std::fill(last_offsets, last_offsets + 6, ~0u);
      float last_blend[4] = {};
      bool blend_set = false;
      for (const Cmd& c : cmds_) {
        if (c.shader_cmd >= 0) {
          const ShaderCmd& sc = shader_cmds_[size_t(c.shader_cmd)];
          SDL_GPUGraphicsPipeline* p = ShaderPipeline(sc.key);
          if (p != last_pipeline) {
            SDL_BindGPUGraphicsPipeline(pass, p);
            if (vertex_buffer_) SDL_BindGPUVertexStorageBuffers(pass, 0, &vertex_buffer_, 1);
            stats_.pipeline_binds++;
            last_pipeline = p;
          }
          for (uint32_t slot = 0; slot < 6; slot++) {
            if (sc.uniform_offset[slot] == last_offsets[slot]) continue;
            const uint8_t* data = shader_uniforms_.data() + sc.uniform_offset[slot];
            if (slot < 3)
              SDL_PushGPUVertexUniformData(cb, slot, data, sc.uniform_size[slot]);
            else
              SDL_PushGPUFragmentUniformData(cb, slot - 3, data, sc.uniform_size[slot]);
            last_offsets[slot] = sc.uniform_offset[slot];
          }
          SDL_GPUTextureSamplerBinding b[16];
          for (uint32_t k = 0; k < sc.vertex_samplers; k++) b[k] = {sc.textures[16 + k], sc.samplers[16 + k]};
          if (sc.vertex_samplers) SDL_BindGPUVertexSamplers(pass, 0, b, sc.vertex_samplers);
          for (uint32_t k = 0; k < sc.pixel_samplers; k++) b[k] = {sc.textures[k], sc.samplers[k]};
          if (sc.pixel_samplers) SDL_BindGPUFragmentSamplers(pass, 0, b, sc.pixel_samplers);
          if (!blend_set || std::memcmp(last_blend, sc.blend, sizeof last_blend) != 0) {
            SDL_SetGPUBlendConstants(pass, SDL_FColor{sc.blend[0], sc.blend[1], sc.blend[2], sc.blend[3]});
            std::memcpy(last_blend, sc.blend, sizeof last_blend);
            blend_set = true;
          }
          // The fixed-function uniforms and samplers share these slots.
          last_vs = last_fs = -1;
          std::memset(last_bindings, 0, sizeof last_bindings);
        } else {
          std::fill(last_offsets, last_offsets + 6, ~0u);
          blend_set = false;
          SDL_GPUGraphicsPipeline* p = Pipeline(c.key);
          if (p != last_pipeline) {
            SDL_BindGPUGraphicsPipeline(pass, p);
            if (vertex_buffer_) SDL_BindGPUVertexStorageBuffers(pass, 0, &vertex_buffer_, 1);
            stats_.pipeline_binds++;
            last_pipeline = p;
          }
          if (c.vs != last_vs) {
            SDL_PushGPUVertexUniformData(cb, 0, &vs_uniforms_[size_t(c.vs)], sizeof(VsUniforms));
            stats_.vs_pushes++;
            last_vs = c.vs;
          }
          if (c.fs != last_fs) {
            SDL_PushGPUFragmentUniformData(cb, 0, &fs_uniforms_[size_t(c.fs)], sizeof(FsUniforms));
            stats_.fs_pushes++;
            last_fs = c.fs;
          }
          SDL_GPUTextureSamplerBinding bindings[8];
          for (int k = 0; k < 8; k++)
            bindings[k] = SDL_GPUTextureSamplerBinding{c.bound_textures[k] ? c.bound_textures[k] : white_, c.samplers[k]};
          // Rebinding the same eight pairs costs a descriptor update for nothing.
          if (std::memcmp(bindings, last_bindings, sizeof bindings) != 0) {
            SDL_BindGPUFragmentSamplers(pass, 0, bindings, 8);
            std::memcpy(last_bindings, bindings, sizeof bindings);
          }
        }
        SDL_GPUViewport vp{c.viewport[0], c.viewport[1], c.viewport[2], c.viewport[3], c.viewport[4], c.viewport[5]};
        SDL_SetGPUViewport(pass, &vp);
        SDL_Rect sc{c.scissor[0], c.scissor[1], c.scissor[2], c.scissor[3]};
        SDL_SetGPUScissor(pass, &sc);
        SDL_SetGPUStencilReference(pass, c.stencil_ref);
        if (c.indexed)
          SDL_DrawGPUIndexedPrimitives(pass, c.count, 1, c.first, c.vertex_offset, 0);
        else
          SDL_DrawGPUPrimitives(pass, c.count, 1, c.first, 0);
      }
    }
    SDL_EndGPURenderPass(pass);
  }
  Submit(cb);
  cmds_.clear();
  uploads_.clear();
  staging_.clear();
  vertex_bytes_.clear();
  batch_indices_.clear();
  vs_uniforms_.clear();
  fs_uniforms_.clear();
  shader_cmds_.clear();
  shader_uniforms_.clear();
  blit_used_ = 0;
  clear_color_pending_ = clear_depth_pending_ = clear_stencil_pending_ = false;
}

void GpuDevice::Submit(SDL_GPUCommandBuffer* cb) {
  SDL_GPUFence* fence = SDL_SubmitGPUCommandBufferAndAcquireFence(cb);
  if (!fence) FatalF("gfx: SDL_SubmitGPUCommandBuffer: %s", SDL_GetError());
  stats_.submits++;
  fences_.push_back(fence);
  while (!fences_.empty()) {
    if (fences_.size() <= 4 && !SDL_QueryGPUFence(gpu_, fences_.front())) break;
    WorkScope work(Work::GpuWait);
    SDL_WaitForGPUFences(gpu_, true, &fences_.front(), 1);
    SDL_ReleaseGPUFence(gpu_, fences_.front());
    fences_.pop_front();
    stats_.fence_waits++;
  }
}

// ---- Fixed-function state ----

void GpuDevice::SetRenderState(uint32_t state, uint32_t value) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (state > 255) return;
  ff_.render_states[state] = value;
  vs_dirty_ = fs_dirty_ = true;
}

void GpuDevice::SetTextureStageState(uint32_t stage, uint32_t state, uint32_t value) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (stage > 7 || state > 32) return;
  ff_.stage_states[stage][state] = value;
  vs_dirty_ = fs_dirty_ = true;
}

void GpuDevice::SetTexture(uint32_t stage, uint32_t texture) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (stage > 7) return;
  ff_.stage_textures[stage] = texture;
  fs_dirty_ = true;
}

void GpuDevice::SetTransform(uint32_t kind, const float matrix[16]) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  vs_dirty_ = true;
  Mat* m = nullptr;
  if (kind == 1) m = &ff_.world[0];
  else if (kind >= 4 && kind <= 6) m = &ff_.world[kind - 3];
  else if (kind == 2) m = &ff_.view;
  else if (kind == 3) m = &ff_.projection;
  else if (kind >= 16 && kind <= 23) m = &ff_.texture_matrices[kind - 16];
  if (m && matrix) std::copy(matrix, matrix + 16, m->begin());
}

void GpuDevice::SetViewport(const Viewport& viewport) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  ff_.viewport = viewport;
  vs_dirty_ = true;
}

void GpuDevice::SetScissor(const Rect& rect) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  ff_.scissor = rect;
}

void GpuDevice::SetMaterial(const Material& material) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  ff_.material = material;
  vs_dirty_ = true;
}

void GpuDevice::SetLight(uint32_t index, const Light& light) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  ff_.lights[index] = light;
  vs_dirty_ = true;
}

void GpuDevice::LightEnable(uint32_t index, bool enable) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  vs_dirty_ = true;
  if (!enable) {
    ff_.enabled_lights.erase(index);
    return;
  }
  ff_.enabled_lights.insert(index);
  if (!ff_.lights.count(index)) {
    Light l{};
    l.type = 3;
    l.diffuse[0] = l.diffuse[1] = l.diffuse[2] = 1;
    l.direction[2] = 1;
    ff_.lights[index] = l;
  }
}

void GpuDevice::SetClipPlane(uint32_t index, const float plane[4]) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (index > 7) return;
  std::copy(plane, plane + 4, ff_.clip_planes[index]);
  vs_dirty_ = true;
}

void GpuDevice::RebuildBlocks() {
  if (vs_dirty_) {
    ff::BuildVs(ff_, &vs_block_);
    vs_dirty_ = false;
  }
  if (fs_dirty_) {
    bool sampled[8];
    for (int s = 0; s < 8; s++) {
      auto t = ff_.stage_textures[s] ? textures_.find(ff_.stage_textures[s]) : textures_.end();
      sampled[s] = t != textures_.end() && !t->second.cube;
    }
    ff::BuildFs(ff_, sampled, &fs_block_);
    fs_dirty_ = false;
  }
  vs_block_.target[0] = float(pass_width_);
  vs_block_.target[1] = float(pass_height_);
}

int GpuDevice::PushVs(const VsUniforms& block) {
  if (vs_uniforms_.empty() || std::memcmp(&vs_uniforms_.back(), &block, sizeof block) != 0)
    vs_uniforms_.push_back(block);
  return int(vs_uniforms_.size() - 1);
}

int GpuDevice::PushFs(const FsUniforms& block) {
  if (fs_uniforms_.empty() || std::memcmp(&fs_uniforms_.back(), &block, sizeof block) != 0)
    fs_uniforms_.push_back(block);
  return int(fs_uniforms_.size() - 1);
}

// ---- Pipelines and samplers ----

PipelineKey GpuDevice::BaseKey(uint8_t primitive) {
  PipelineKey k;
  std::memset(&k, 0, sizeof k);
  k.primitive = primitive;
  k.front_face = SDL_GPU_FRONTFACE_CLOCKWISE;
  k.src_factor = SDL_GPU_BLENDFACTOR_ONE;
  k.dst_factor = SDL_GPU_BLENDFACTOR_ZERO;
  k.blend_op = SDL_GPU_BLENDOP_ADD;
  k.write_mask = 0xF;
  k.depth_compare = SDL_GPU_COMPAREOP_ALWAYS;
  k.stencil_fail = k.stencil_depth_fail = k.stencil_pass = SDL_GPU_STENCILOP_KEEP;
  k.stencil_compare = SDL_GPU_COMPAREOP_ALWAYS;
  k.depth_target_format = uint8_t(pass_depth_format_);
  k.target_count = uint8_t(pass_count_);
  std::copy(pass_formats_, pass_formats_ + 4, k.target_formats);
  return k;
}

// Direct3D's blend factor as SDL's; the destination alpha factors become one
// and zero on a target without alpha.
uint8_t GpuDevice::BlendFactor(uint32_t v) {
  switch (v) {
    case 1: return SDL_GPU_BLENDFACTOR_ZERO;
    case 2: return SDL_GPU_BLENDFACTOR_ONE;
    case 3: return SDL_GPU_BLENDFACTOR_SRC_COLOR;
    case 4: return SDL_GPU_BLENDFACTOR_ONE_MINUS_SRC_COLOR;
    case 5: return SDL_GPU_BLENDFACTOR_SRC_ALPHA;
    case 6: return SDL_GPU_BLENDFACTOR_ONE_MINUS_SRC_ALPHA;
    case 7: return pass_alpha_ ? SDL_GPU_BLENDFACTOR_DST_ALPHA : SDL_GPU_BLENDFACTOR_ONE;
    case 8: return pass_alpha_ ? SDL_GPU_BLENDFACTOR_ONE_MINUS_DST_ALPHA : SDL_GPU_BLENDFACTOR_ZERO;
    case 9: return SDL_GPU_BLENDFACTOR_DST_COLOR;
    case 10: return SDL_GPU_BLENDFACTOR_ONE_MINUS_DST_COLOR;
    case 11: return SDL_GPU_BLENDFACTOR_SRC_ALPHA_SATURATE;
    case 14: return SDL_GPU_BLENDFACTOR_CONSTANT_COLOR;
    case 15: return SDL_GPU_BLENDFACTOR_ONE_MINUS_CONSTANT_COLOR;
    default: return SDL_GPU_BLENDFACTOR_ONE;
  }
}

PipelineKey GpuDevice::DrawKey(uint8_t primitive) {
  const uint32_t* rs = ff_.render_states;
  PipelineKey k = BaseKey(primitive);
  if (rs[kRsFillMode] != 3) k.fill = SDL_GPU_FILLMODE_LINE;
  if (primitive == SDL_GPU_PRIMITIVETYPE_TRIANGLELIST || primitive == SDL_GPU_PRIMITIVETYPE_TRIANGLESTRIP) {
    if (rs[kRsCullMode] == 2) {
      k.cull = SDL_GPU_CULLMODE_BACK;
      k.front_face = SDL_GPU_FRONTFACE_COUNTER_CLOCKWISE;
    } else if (rs[kRsCullMode] == 3) {
      k.cull = SDL_GPU_CULLMODE_BACK;
      k.front_face = SDL_GPU_FRONTFACE_CLOCKWISE;
    }
  }
  if (rs[kRsAlphaBlendEnable]) {
    auto factor = [&](uint32_t v) { return BlendFactor(v); };
    k.blend = 1;
    k.src_factor = factor(rs[kRsSrcBlend]);
    k.dst_factor = factor(rs[kRsDestBlend]);
    if (rs[kRsSrcBlend] == 12) {
      k.src_factor = SDL_GPU_BLENDFACTOR_SRC_ALPHA;
      k.dst_factor = SDL_GPU_BLENDFACTOR_ONE_MINUS_SRC_ALPHA;
    } else if (rs[kRsSrcBlend] == 13) {
      k.src_factor = SDL_GPU_BLENDFACTOR_ONE_MINUS_SRC_ALPHA;
      k.dst_factor = SDL_GPU_BLENDFACTOR_SRC_ALPHA;
    }
    uint32_t op = rs[kRsBlendOp];
    k.blend_op = op >= 1 && op <= 5 ? uint8_t(op) : uint8_t(SDL_GPU_BLENDOP_ADD);  // same order in both
  }
  k.write_mask = uint8_t(rs[kRsColorWriteEnable] & 0xF);
  if (pass_depth_) {
    auto code = [](uint32_t v, uint8_t otherwise) { return v >= 1 && v <= 8 ? uint8_t(v) : otherwise; };
    k.depth_test = rs[kRsZEnable] != 0;
    k.depth_write = rs[kRsZEnable] != 0 && rs[kRsZWriteEnable] != 0;
    k.depth_compare = code(rs[kRsZFunc], SDL_GPU_COMPAREOP_ALWAYS);
    if (pass_stencil_ && rs[kRsStencilEnable]) {
      k.stencil_test = 1;
      k.stencil_fail = code(rs[kRsStencilFail], SDL_GPU_STENCILOP_KEEP);
      k.stencil_depth_fail = code(rs[kRsStencilZFail], SDL_GPU_STENCILOP_KEEP);
      k.stencil_pass = code(rs[kRsStencilPass], SDL_GPU_STENCILOP_KEEP);
      k.stencil_compare = code(rs[kRsStencilFunc], SDL_GPU_COMPAREOP_ALWAYS);
      k.stencil_read = uint8_t(rs[kRsStencilMask] & 0xFF);
      k.stencil_write = uint8_t(rs[kRsStencilWriteMask] & 0xFF);
    }
    k.bias = pass_depth_scale_ * (BitsFloat(rs[kRsDepthBias]) + float(int32_t(rs[kRsZBias])) * -5e-6f);
    k.slope = BitsFloat(rs[kRsSlopeScaleDepthBias]);
  }
  return k;
}

SDL_GPUGraphicsPipeline* GpuDevice::Pipeline(const PipelineKey& key) {
  stats_.pipeline_lookups++;
  auto it = pipeline_cache_.find(key);
  if (it != pipeline_cache_.end()) return it->second;
  SDL_GPUGraphicsPipeline* p = CreatePipeline(key, ff_vertex_, ff_fragment_, nullptr, nullptr);
  pipeline_cache_.emplace(key, p);
  return p;
}

// alpha_blend: source factor, destination factor and operation of the alpha
// channel, else those of the colour; target_masks: write masks of targets
// 1-3, else the key's mask for every target.
SDL_GPUGraphicsPipeline* GpuDevice::CreatePipeline(const PipelineKey& key, SDL_GPUShader* vs, SDL_GPUShader* fs,
                                                   const uint8_t* alpha_blend, const uint8_t* target_masks) {
  WorkScope work(Work::Pipeline);
  SDL_GPUGraphicsPipelineCreateInfo info{};
  info.vertex_shader = vs;
  info.fragment_shader = fs;
  info.primitive_type = SDL_GPUPrimitiveType(key.primitive);
  info.rasterizer_state.fill_mode = SDL_GPUFillMode(key.fill);
  info.rasterizer_state.cull_mode = SDL_GPUCullMode(key.cull);
  info.rasterizer_state.front_face = SDL_GPUFrontFace(key.front_face);
  info.rasterizer_state.enable_depth_bias = key.bias != 0 || key.slope != 0;
  info.rasterizer_state.depth_bias_constant_factor = key.bias;
  info.rasterizer_state.depth_bias_slope_factor = key.slope;
  info.rasterizer_state.enable_depth_clip = true;
  info.multisample_state.sample_count = SDL_GPU_SAMPLECOUNT_1;
  SDL_GPUDepthStencilState& ds = info.depth_stencil_state;
  ds.enable_depth_test = key.depth_test;
  ds.enable_depth_write = key.depth_write;
  ds.compare_op = SDL_GPUCompareOp(key.depth_compare);
  ds.enable_stencil_test = key.stencil_test;
  SDL_GPUStencilOpState so{SDL_GPUStencilOp(key.stencil_fail), SDL_GPUStencilOp(key.stencil_pass),
                           SDL_GPUStencilOp(key.stencil_depth_fail), SDL_GPUCompareOp(key.stencil_compare)};
  ds.front_stencil_state = ds.back_stencil_state = so;
  ds.compare_mask = key.stencil_read;
  ds.write_mask = key.stencil_write;
  SDL_GPUColorTargetDescription targets[4] = {};
  for (int i = 0; i < key.target_count; i++) {
    targets[i].format = SDL_GPUTextureFormat(key.target_formats[i]);
    SDL_GPUColorTargetBlendState& b = targets[i].blend_state;
    b.enable_blend = key.blend;
    b.src_color_blendfactor = SDL_GPUBlendFactor(key.src_factor);
    b.dst_color_blendfactor = SDL_GPUBlendFactor(key.dst_factor);
    b.color_blend_op = SDL_GPUBlendOp(key.blend_op);
    b.src_alpha_blendfactor = SDL_GPUBlendFactor(alpha_blend ? alpha_blend[0] : key.src_factor);
    b.dst_alpha_blendfactor = SDL_GPUBlendFactor(alpha_blend ? alpha_blend[1] : key.dst_factor);
    b.alpha_blend_op = SDL_GPUBlendOp(alpha_blend ? alpha_blend[2] : key.blend_op);
    b.color_write_mask = i > 0 && target_masks ? target_masks[i - 1] : key.write_mask;
    b.enable_color_write_mask = true;
  }
  info.target_info.color_target_descriptions = targets;
  info.target_info.num_color_targets = key.target_count;
  info.target_info.has_depth_stencil_target = key.depth_target_format != 0;
  info.target_info.depth_stencil_format = SDL_GPUTextureFormat(key.depth_target_format);
  SDL_GPUGraphicsPipeline* p = SDL_CreateGPUGraphicsPipeline(gpu_, &info);
  if (!p) FatalF("gfx: SDL_CreateGPUGraphicsPipeline: %s", SDL_GetError());
  stats_.pipelines_created++;
  return p;
}

SDL_GPUSampler* GpuDevice::Sampler(const SamplerKey& key) {
  auto it = sampler_cache_.find(key);
  if (it != sampler_cache_.end()) return it->second;
  SDL_GPUSamplerCreateInfo info{};
  info.min_filter = SDL_GPUFilter(key.min_filter);
  info.mag_filter = SDL_GPUFilter(key.mag_filter);
  info.mipmap_mode = key.mip_mode == 1 ? SDL_GPU_SAMPLERMIPMAPMODE_LINEAR : SDL_GPU_SAMPLERMIPMAPMODE_NEAREST;
  info.address_mode_u = SDL_GPUSamplerAddressMode(key.address_u);
  info.address_mode_v = SDL_GPUSamplerAddressMode(key.address_v);
  info.address_mode_w = SDL_GPUSamplerAddressMode(key.address_w);
  // Vulkan bounds the bias (16 on every GPU we meet); beyond it the sampler
  // is invalid.
  info.mip_lod_bias = std::isfinite(key.lod_bias) ? std::clamp(key.lod_bias, -15.0f, 15.0f) : 0.0f;
  info.max_anisotropy = float(key.anisotropy);
  info.enable_anisotropy = key.anisotropy > 1;
  info.min_lod = key.min_lod;
  info.max_lod = key.mip_mode == 255 ? key.min_lod : 1000.0f;
  SDL_GPUSampler* s = SDL_CreateGPUSampler(gpu_, &info);
  if (!s) FatalF("gfx: SDL_CreateGPUSampler: %s", SDL_GetError());
  sampler_cache_.emplace(key, s);
  return s;
}

GpuDevice::Cmd GpuDevice::InternalCmd(const PipelineKey& key, uint32_t code, bool textured, bool alpha_test) {
  Cmd c;
  std::memset(&c, 0, sizeof c);
  c.key = key;
  SamplerKey sk;
  std::memset(&sk, 0, sizeof sk);
  sk.anisotropy = 1;
  SDL_GPUSampler* s = Sampler(sk);
  for (SDL_GPUSampler*& p : c.samplers) p = s;
  c.viewport[2] = float(pass_width_);
  c.viewport[3] = float(pass_height_);
  c.viewport[5] = 1;
  c.shader_cmd = -1;
  VsUniforms vs;
  std::memset(&vs, 0, sizeof vs);
  FvfLayout l = DecodeFvf(code, code < 256 ? 20 : 24);
  vs.layout0[0] = l.stride;
  vs.layout0[2] = l.normal;
  vs.layout0[3] = l.diffuse;
  vs.layout2[0] = l.specular;
  vs.layout2[1] = l.point_size;
  for (int i = 0; i < 8; i++) {
    vs.tex_offset[i] = l.tex_offset[i];
    vs.tex_size[i] = l.tex_size[i] ? l.tex_size[i] : 2;
    vs.tci[i] = i;
  }
  vs.mode[0] = 1;
  vs.target[0] = float(pass_width_);
  vs.target[1] = float(pass_height_);
  FsUniforms fs;
  std::memset(&fs, 0, sizeof fs);
  fs.color[0][0] = fs.alpha[0][0] = 2;
  fs.color[0][1] = fs.alpha[0][1] = textured ? 2 : 0;
  for (int s2 = 1; s2 < 8; s2++) fs.color[s2][0] = fs.alpha[s2][0] = 1;
  for (int s2 = 0; s2 < 8; s2++) fs.stage[s2][2] = -1;
  fs.stage[0][1] = textured;
  if (alpha_test) fs.mode[0] = 5;
  c.vs = PushVs(vs);
  c.fs = PushFs(fs);
  return c;
}

// ---- Draws ----

void GpuDevice::Draw(uint32_t primitive, uint32_t fvf, const void* vertices, uint32_t n, uint32_t stride,
                     const uint16_t* indices, uint32_t index_count) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (!vertices || n == 0 || stride == 0 || stride % 4 != 0) return;
  uint32_t f = PrimitiveCountFromVertices(primitive, indices ? index_count : n);
  if (f == 0) return;
  uint8_t sdl_primitive;
  uint64_t g;
  switch (primitive) {
    case 1: sdl_primitive = SDL_GPU_PRIMITIVETYPE_POINTLIST, g = f; break;
    case 2: sdl_primitive = SDL_GPU_PRIMITIVETYPE_LINELIST, g = 2ull * f; break;
    case 3: sdl_primitive = SDL_GPU_PRIMITIVETYPE_LINESTRIP, g = f + 1ull; break;
    case 4: sdl_primitive = SDL_GPU_PRIMITIVETYPE_TRIANGLELIST, g = 3ull * f; break;
    case 5: sdl_primitive = SDL_GPU_PRIMITIVETYPE_TRIANGLESTRIP, g = f + 2ull; break;
    default: sdl_primitive = SDL_GPU_PRIMITIVETYPE_TRIANGLELIST, g = f + 2ull; break;
  }
  FvfLayout layout = DecodeFvf(fvf, int(stride));
  PipelineKey key = DrawKey(sdl_primitive);
  int x0 = 0, y0 = 0, x1 = pass_width_, y1 = pass_height_;
  if (ff_.render_states[kRsScissorTestEnable]) {
    x0 = std::max(ff_.scissor.left, 0);
    y0 = std::max(ff_.scissor.top, 0);
    x1 = std::min(ff_.scissor.right, pass_width_);
    y1 = std::min(ff_.scissor.bottom, pass_height_);
  }
  if (layout.position_kind == 1) {
    x0 = std::max({x0, ff_.viewport.x, 0});
    y0 = std::max({y0, ff_.viewport.y, 0});
    x1 = int(std::min<int64_t>(x1, int64_t(ff_.viewport.x) + ff_.viewport.width));
    y1 = int(std::min<int64_t>(y1, int64_t(ff_.viewport.y) + ff_.viewport.height));
  }
  if (x1 <= x0 || y1 <= y0) return;

  RebuildBlocks();
  VsUniforms vs = vs_block_;
  vs.layout0[0] = layout.stride;
  vs.layout0[1] = 0;
  vs.layout0[2] = layout.normal;
  vs.layout0[3] = layout.diffuse;
  vs.layout2[0] = layout.specular;
  vs.layout2[1] = layout.point_size;
  vs.layout2[2] = layout.blend_weights;
  vs.layout2[3] = 0;
  for (int i = 0; i < 8; i++) {
    vs.tex_offset[i] = layout.tex_offset[i];
    vs.tex_size[i] = layout.tex_size[i] ? layout.tex_size[i] : 2;
  }
  vs.mode[0] = layout.position_kind;

  Cmd c;
  std::memset(&c, 0, sizeof c);
  c.key = key;
  c.shader_cmd = -1;
  c.vs = PushVs(vs);
  c.fs = PushFs(fs_block_);
  for (int s = 0; s < 8; s++) {
    auto t = ff_.stage_textures[s] ? textures_.find(ff_.stage_textures[s]) : textures_.end();
    if (t != textures_.end() && t->second.cube) {
      // The fixed-function stages sample 2D textures only; a cube bound here
      // would be an invalid descriptor, so the stage reads as unbound.
      if (!warned_cube_stage_) {
        WarnF("gfx: cube texture %u on fixed-function stage %d is drawn as unbound\n", ff_.stage_textures[s], s);
        warned_cube_stage_ = true;
      }
      t = textures_.end();
    }
    c.bound_textures[s] = t != textures_.end() ? t->second.texture : nullptr;
    const uint32_t* st = ff_.stage_states[s];
    SamplerKey sk;
    std::memset(&sk, 0, sizeof sk);
    sk.min_filter = st[kTssMinFilter] == 1 ? 0 : 1;
    sk.mag_filter = st[kTssMagFilter] == 1 ? 0 : 1;
    sk.mip_mode = st[kTssMipFilter] == 2 ? 0 : st[kTssMipFilter] == 3 ? 1 : 255;
    auto address = [](uint32_t a) -> uint8_t {
      if (a == 2 || a == 5) return SDL_GPU_SAMPLERADDRESSMODE_MIRRORED_REPEAT;
      if (a == 3 || a == 4) return SDL_GPU_SAMPLERADDRESSMODE_CLAMP_TO_EDGE;
      return SDL_GPU_SAMPLERADDRESSMODE_REPEAT;
    };
    sk.address_u = address(st[kTssAddressU]);
    sk.address_v = address(st[kTssAddressV]);
    sk.anisotropy = 1;
    if (st[kTssMagFilter] == 5 || st[kTssMinFilter] == 3)
      sk.anisotropy = uint8_t(std::clamp<uint32_t>(st[kTssMaxAnisotropy], 1, 16));
    sk.address_w = SDL_GPU_SAMPLERADDRESSMODE_REPEAT;
    sk.lod_bias = BitsFloat(st[kTssMipMapLodBias]);
    sk.min_lod = float(st[kTssMaxMipLevel]);
    c.samplers[s] = Sampler(sk);
  }
  c.stencil_ref = uint8_t(ff_.render_states[kRsStencilRef] & 0xFF);
  if (layout.position_kind == 1) {
    float vp[6] = {0, 0, float(pass_width_), float(pass_height_), 0, 1};
    std::copy(vp, vp + 6, c.viewport);
  } else {
    float vp[6] = {float(ff_.viewport.x), float(ff_.viewport.y), float(std::max(ff_.viewport.width, 1)),
                   float(std::max(ff_.viewport.height, 1)), ff_.viewport.min_z, ff_.viewport.max_z};
    std::copy(vp, vp + 6, c.viewport);
  }
  c.scissor[0] = x0;
  c.scissor[1] = y0;
  c.scissor[2] = x1 - x0;
  c.scissor[3] = y1 - y0;
  uint32_t v0 = AppendVertices(vertices, n, stride);
  if (primitive == 6 || indices) {
    c.indexed = true;
    c.first = uint32_t(batch_indices_.size());
    c.vertex_offset = int(v0);
    c.count = AppendIndices(batch_indices_, primitive == 6, f, g,
                            [&](uint32_t k) { return std::min<uint32_t>(indices ? indices[k] : k, n - 1); });
  } else {
    c.first = v0;
    c.count = uint32_t(std::min<uint64_t>(n, g));
  }
  cmds_.push_back(c);
}

MappedDraw GpuDevice::MapDraw(uint32_t n, uint32_t stride, uint32_t index_count) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  mapped_count_ = n;
  mapped_stride_ = stride;
  mapped_index_count_ = index_count;
  mapped_vertices_.resize(size_t(n) * stride);
  mapped_indices_.resize(index_count);
  return MappedDraw{mapped_vertices_.data(), mapped_indices_.data()};
}

void GpuDevice::DrawMapped(uint32_t primitive, uint32_t fvf) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  // A mapping without indices draws the vertices in order.
  Draw(primitive, fvf, mapped_vertices_.data(), mapped_count_, mapped_stride_,
       mapped_index_count_ ? mapped_indices_.data() : nullptr, mapped_index_count_);
}

// ---- Clears, blits, read-back ----

void GpuDevice::Clear(uint32_t count, const Rect* rects, uint32_t flags, uint32_t argb, float z, uint32_t stencil) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (!pass_depth_) flags &= ~6u;
  if (!pass_stencil_) flags &= ~4u;
  flags &= 7;
  if (!flags || !pass_texture_) return;
  int ax0 = std::max(ff_.viewport.x, 0), ay0 = std::max(ff_.viewport.y, 0);
  int ax1 = int(std::min<int64_t>(pass_width_, int64_t(ff_.viewport.x) + ff_.viewport.width));
  int ay1 = int(std::min<int64_t>(pass_height_, int64_t(ff_.viewport.y) + ff_.viewport.height));
  if (ff_.render_states[kRsScissorTestEnable]) {
    ax0 = std::max(ax0, ff_.scissor.left);
    ay0 = std::max(ay0, ff_.scissor.top);
    ax1 = std::min(ax1, ff_.scissor.right);
    ay1 = std::min(ay1, ff_.scissor.bottom);
  }
  std::vector<Rect> list;
  if (count > 0 && rects) {
    for (uint32_t i = 0; i < count; i++) {
      Rect r{std::max(rects[i].left, ax0), std::max(rects[i].top, ay0), std::min(rects[i].right, ax1),
             std::min(rects[i].bottom, ay1)};
      if (r.right > r.left && r.bottom > r.top) list.push_back(r);
    }
  } else if (ax1 > ax0 && ay1 > ay0) {
    list.push_back(Rect{ax0, ay0, ax1, ay1});
  }
  if (list.empty()) return;
  if (list.size() == 1 && cmds_.empty() && list[0].left == 0 && list[0].top == 0 && list[0].right == pass_width_ &&
      list[0].bottom == pass_height_) {
    if (flags & 1) {
      clear_color_pending_ = true;
      Argb(clear_color_, argb);
    }
    if (flags & 2) clear_depth_pending_ = true, clear_depth_ = z;
    if (flags & 4) clear_stencil_pending_ = true, clear_stencil_ = uint8_t(stencil);
    return;
  }
  if ((flags & 1) && pass_count_ > 1) FatalF("gfx: partial Clear of %d render targets is not supported", pass_count_);
  PipelineKey key = BaseKey(SDL_GPU_PRIMITIVETYPE_TRIANGLELIST);
  key.write_mask = (flags & 1) ? 0xF : 0;
  if (flags & 2) key.depth_test = key.depth_write = 1;
  if (flags & 4) {
    key.stencil_test = 1;
    key.stencil_fail = key.stencil_depth_fail = key.stencil_pass = SDL_GPU_STENCILOP_REPLACE;
    key.stencil_read = key.stencil_write = 0xFF;
  }
  for (const Rect& r : list) {
    Cmd c = InternalCmd(key, 0x44, false, false);
    c.stencil_ref = uint8_t(stencil);
    c.scissor[0] = r.left;
    c.scissor[1] = r.top;
    c.scissor[2] = r.right - r.left;
    c.scissor[3] = r.bottom - r.top;
    struct V {
      float x, y, z, rhw;
      uint32_t color;
    };
    float x0 = float(r.left) - 0.5f, y0 = float(r.top) - 0.5f, x1 = float(r.right) - 0.5f,
          y1 = float(r.bottom) - 0.5f;
    V v[6] = {{x0, y0, z, 1, argb}, {x1, y0, z, 1, argb}, {x0, y1, z, 1, argb},
              {x1, y0, z, 1, argb}, {x1, y1, z, 1, argb}, {x0, y1, z, 1, argb}};
    c.first = AppendVertices(v, 6, sizeof(V));
    c.count = 6;
    cmds_.push_back(c);
  }
}

void GpuDevice::StretchRect(ColorTarget source, const Rect& source_rect, ColorTarget destination,
                            const Rect& destination_rect, bool linear) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  auto find = [&](ColorTarget t, SDL_GPUTexture** tex, int* w, int* h) {
    if (t.texture == 0) {
      *tex = back_;
      *w = back_width_;
      *h = back_height_;
      return back_ != nullptr && t.level == 0;
    }
    SDL_GPUTextureFormat f;
    bool a;
    ResolveColor(t.texture, t.level, tex, w, h, &f, &a);
    return *tex != nullptr;
  };
  SDL_GPUTexture *st, *dt;
  int sw, sh, dw, dh;
  if (!find(source, &st, &sw, &sh) || !find(destination, &dt, &dw, &dh)) return;
  Rect s{std::max(source_rect.left, 0), std::max(source_rect.top, 0), std::min(source_rect.right, sw),
         std::min(source_rect.bottom, sh)};
  Rect d{std::max(destination_rect.left, 0), std::max(destination_rect.top, 0), std::min(destination_rect.right, dw),
         std::min(destination_rect.bottom, dh)};
  if (s.right <= s.left || s.bottom <= s.top || d.right <= d.left || d.bottom <= d.top) return;
  Flush();
  SDL_GPUCommandBuffer* cb = Acquire();
  SDL_GPUBlitInfo blit{};
  blit.source = SDL_GPUBlitRegion{st, uint32_t(source.texture ? source.level : 0), 0, uint32_t(s.left),
                                  uint32_t(s.top), uint32_t(s.right - s.left), uint32_t(s.bottom - s.top)};
  blit.destination = SDL_GPUBlitRegion{dt, uint32_t(destination.texture ? destination.level : 0), 0,
                                       uint32_t(d.left), uint32_t(d.top), uint32_t(d.right - d.left),
                                       uint32_t(d.bottom - d.top)};
  blit.load_op = SDL_GPU_LOADOP_LOAD;
  blit.filter = linear ? SDL_GPU_FILTER_LINEAR : SDL_GPU_FILTER_NEAREST;
  SDL_BlitGPUTexture(cb, &blit);
  Submit(cb);
}

void GpuDevice::DrawImage(const void* pixels, uint32_t pitch, uint32_t format, const Rect& src, const Rect& dst,
                          bool color_key, uint32_t key, bool blend) {
  int w = src.right - src.left, h = src.bottom - src.top;
  if (!pixels || w <= 0 || h <= 0 || dst.right <= dst.left || dst.bottom <= dst.top || !pass_texture_) return;
  unsigned bits = BitsPerPixel(format);
  if (bits == 0 || IsCompressed(format) || IsFloat(format) || src.left < 0 || src.top < 0) return;
  if (w > kMaxTextureSize || h > kMaxTextureSize) return;
  unsigned step = bits / 8;
  if (size_t(pitch) < size_t(w) * step) return;
  const uint8_t* base = static_cast<const uint8_t*>(pixels) + size_t(src.top) * pitch + size_t(src.left) * step;
  std::vector<uint32_t> argb(size_t(w) * h);
  for (int r = 0; r < h; r++)
    for (int c = 0; c < w; c++) {
      const uint8_t* p = base + size_t(r) * pitch + size_t(c) * step;
      uint32_t v;
      if (color_key) {
        v = RawPixel(p, format) == key ? 0 : DecodePixel(p, format) | 0xFF000000u;
      } else {
        v = format == 2 ? RawPixel(p, 2) : format == 1 ? RawPixel(p, 1) | 0xFF000000u : DecodePixel(p, format);
        if (!blend) v |= 0xFF000000u;
      }
      argb[size_t(r) * w + c] = v;
    }
  // A pool texture too small for this image is replaced, and the flush that
  // retires it restarts the pool: the entry is chosen after that flush, so
  // no later blit of the new batch can take the same entry again.
  auto too_small = [&](const BlitTex& e) { return e.texture && (e.width < w || e.height < h); };
  if (blit_used_ < blit_textures_.size() && too_small(blit_textures_[blit_used_])) Flush();
  if (blit_used_ == blit_textures_.size()) blit_textures_.push_back(BlitTex{});
  BlitTex& b = blit_textures_[blit_used_++];
  if (too_small(b)) {  // unused by the batch, which the flush above emptied
    SDL_ReleaseGPUTexture(gpu_, b.texture);
    b.texture = nullptr;
  }
  if (!b.texture) {
    int nw = std::max({b.width, w, 256}), nh = std::max({b.height, h, 256});
    b.texture = MakeTexture(SDL_GPU_TEXTURETYPE_2D, SDL_GPU_TEXTUREFORMAT_B8G8R8A8_UNORM,
                            SDL_GPU_TEXTUREUSAGE_SAMPLER, nw, nh, 1, 1);
    if (!b.texture) FatalF("gfx: blit texture %dx%d: %s", nw, nh, SDL_GetError());
    b.width = nw;
    b.height = nh;
  }
  QueueUpload(b.texture, 0, 0, 0, uint32_t(w), uint32_t(h), reinterpret_cast<const uint8_t*>(argb.data()),
              size_t(w) * 4, uint32_t(h), size_t(w) * 4, true, false, 0);
  PipelineKey k = BaseKey(SDL_GPU_PRIMITIVETYPE_TRIANGLELIST);
  if (blend) {
    k.blend = 1;
    k.src_factor = SDL_GPU_BLENDFACTOR_SRC_ALPHA;
    k.dst_factor = SDL_GPU_BLENDFACTOR_ONE_MINUS_SRC_ALPHA;
  }
  Cmd c = InternalCmd(k, 0x104, true, color_key);
  c.bound_textures[0] = b.texture;
  SamplerKey sk;
  std::memset(&sk, 0, sizeof sk);
  sk.min_filter = sk.mag_filter = 1;
  sk.address_u = sk.address_v = SDL_GPU_SAMPLERADDRESSMODE_CLAMP_TO_EDGE;
  sk.anisotropy = 1;
  c.samplers[0] = Sampler(sk);
  int x0 = std::max(dst.left, 0), y0 = std::max(dst.top, 0);
  int x1 = std::min(dst.right, pass_width_), y1 = std::min(dst.bottom, pass_height_);
  if (x1 <= x0 || y1 <= y0) return;
  c.scissor[0] = x0;
  c.scissor[1] = y0;
  c.scissor[2] = x1 - x0;
  c.scissor[3] = y1 - y0;
  struct V {
    float x, y, z, rhw, u, v;
  };
  float l = float(dst.left) - 0.5f, t = float(dst.top) - 0.5f, r = float(dst.right) - 0.5f,
        bt = float(dst.bottom) - 0.5f;
  float u1 = float(w) / float(b.width), v1 = float(h) / float(b.height);
  V v[6] = {{l, t, 0, 1, 0, 0}, {r, t, 0, 1, u1, 0}, {l, bt, 0, 1, 0, v1},
            {r, t, 0, 1, u1, 0}, {r, bt, 0, 1, u1, v1}, {l, bt, 0, 1, 0, v1}};
  c.first = AppendVertices(v, 6, sizeof(V));
  c.count = 6;
  cmds_.push_back(c);
}

void GpuDevice::Blit(const void* pixels, uint32_t pitch, Format format, const Rect& source, const Rect& destination,
                     bool color_key, uint32_t key) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  DrawImage(pixels, pitch, format, source, destination, color_key, key, false);
}

void GpuDevice::BlitBlend(const void* pixels, uint32_t pitch, const Rect& source, const Rect& destination) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  DrawImage(pixels, pitch, 2, source, destination, false, 0, true);
}

void GpuDevice::BlitFront(const void* pixels, uint32_t pitch, Format format, const Rect& source,
                          const Rect& destination) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (!front_) return;
  if (pass_texture_ != front_ || pass_count_ != 1 || pass_depth_ || pass_levels_[0] != 0) {
    Flush();
    pass_textures_[0] = pass_texture_ = front_;
    for (int i = 1; i < 4; i++) pass_textures_[i] = nullptr;
    for (int& l : pass_levels_) l = 0;
    pass_formats_[0] = SDL_GPU_TEXTUREFORMAT_B8G8R8A8_UNORM;
    pass_count_ = 1;
    pass_depth_ = nullptr;
    pass_width_ = back_width_;
    pass_height_ = back_height_;
    pass_alpha_ = pass_stencil_ = false;
    pass_depth_format_ = 0;
    pass_depth_scale_ = 1.0f;
  }
  DrawImage(pixels, pitch, format, source, destination, false, 0, false);
  BindTarget();
}

GpuDevice::Read GpuDevice::StartRead(SDL_GPUTexture* texture, int width, int height, const Rect& rect, bool shared,
                                     int level) {
  Flush();
  Read r;
  r.requested = rect;
  r.clipped = Rect{std::max(rect.left, 0), std::max(rect.top, 0), std::min(rect.right, width),
                   std::min(rect.bottom, height)};
  if (!texture || r.clipped.right <= r.clipped.left || r.clipped.bottom <= r.clipped.top) return r;
  uint32_t cw = uint32_t(r.clipped.right - r.clipped.left), ch = uint32_t(r.clipped.bottom - r.clipped.top);
  uint32_t bytes = cw * ch * 4;
  SDL_GPUTransferBufferCreateInfo info{};
  info.usage = SDL_GPU_TRANSFERBUFFERUSAGE_DOWNLOAD;
  if (shared) {
    if (!download_ || download_capacity_ < bytes) {
      if (download_) SDL_ReleaseGPUTransferBuffer(gpu_, download_);
      info.size = std::max(bytes, kMiB);
      download_ = SDL_CreateGPUTransferBuffer(gpu_, &info);
      if (!download_) FatalF("gfx: download buffer: %s", SDL_GetError());
      download_capacity_ = info.size;
    }
    r.buffer = download_;
  } else {
    info.size = bytes;
    r.buffer = SDL_CreateGPUTransferBuffer(gpu_, &info);
    if (!r.buffer) FatalF("gfx: download buffer: %s", SDL_GetError());
    r.own_buffer = true;
  }
  SDL_GPUCommandBuffer* cb = Acquire();
  SDL_GPUCopyPass* copy = SDL_BeginGPUCopyPass(cb);
  stats_.copy_passes++;
  SDL_GPUTextureRegion src{};
  src.texture = texture;
  src.mip_level = uint32_t(level);
  src.x = uint32_t(r.clipped.left);
  src.y = uint32_t(r.clipped.top);
  src.w = cw;
  src.h = ch;
  src.d = 1;
  SDL_GPUTextureTransferInfo dst{r.buffer, 0, cw, ch};
  SDL_DownloadFromGPUTexture(copy, &src, &dst);
  SDL_EndGPUCopyPass(copy);
  r.fence = SDL_SubmitGPUCommandBufferAndAcquireFence(cb);
  if (!r.fence) FatalF("gfx: SDL_SubmitGPUCommandBuffer: %s", SDL_GetError());
  stats_.submits++;
  return r;
}

void GpuDevice::FinishRead(Read& r, void* destination, uint32_t pitch, uint32_t format) {
  if (!r.fence) return;
  unsigned bits = BitsPerPixel(format);
  unsigned step = bits / 8;
  bool writable = destination && bits > 0 && bits <= 32 && bits % 8 == 0 && !IsCompressed(format);
  if (writable) {
    {
      WorkScope work(Work::GpuWait);
      SDL_WaitForGPUFences(gpu_, true, &r.fence, 1);
    }
    const uint8_t* map = static_cast<const uint8_t*>(SDL_MapGPUTransferBuffer(gpu_, r.buffer, false));
    if (!map) FatalF("gfx: download buffer: %s", SDL_GetError());
    int cw = r.clipped.right - r.clipped.left, ch = r.clipped.bottom - r.clipped.top;
    uint8_t* out = static_cast<uint8_t*>(destination);
    for (int y = 0; y < ch; y++) {
      uint8_t* row = out + size_t(r.clipped.top - r.requested.top + y) * pitch +
                     size_t(r.clipped.left - r.requested.left) * step;
      const uint8_t* in = map + size_t(y) * cw * 4;
      for (int x = 0; x < cw; x++) {
        uint32_t v;
        std::memcpy(&v, in + 4 * x, 4);
        v |= 0xFF000000u;
        if (format == 1 || format == 2)
          std::memcpy(row + 4 * x, &v, 4);
        else
          EncodePixel(row + size_t(x) * step, format, v);
      }
    }
    SDL_UnmapGPUTransferBuffer(gpu_, r.buffer);
  }
  SDL_ReleaseGPUFence(gpu_, r.fence);
  if (r.own_buffer) SDL_ReleaseGPUTransferBuffer(gpu_, r.buffer);
  r = Read{};
}

void GpuDevice::ReadBack(const Rect& rect, void* destination, uint32_t pitch, Format format) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  Read r = StartRead(pass_texture_, pass_width_, pass_height_, rect, true, pass_levels_[0]);
  FinishRead(r, destination, pitch, format);
}

void GpuDevice::ReadBackFront(const Rect& rect, void* destination, uint32_t pitch, Format format) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  Read r = StartRead(front_, back_width_, back_height_, rect, true, 0);
  FinishRead(r, destination, pitch, format);
}

uint32_t GpuDevice::StartReadBack(const Rect& rect) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  uint32_t ticket = next_ticket_++;
  reads_[ticket] = StartRead(pass_texture_, pass_width_, pass_height_, rect, false, pass_levels_[0]);
  return ticket;
}

void GpuDevice::FinishReadBack(uint32_t ticket, void* destination, uint32_t pitch, Format format) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  auto it = reads_.find(ticket);
  if (it == reads_.end()) return;
  FinishRead(it->second, destination, pitch, format);
  reads_.erase(it);
}

// ---- Presentation ----

void GpuDevice::Present() {
  WorkScope work(Work::Present);
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (!back_) return;
  Flush();
  SDL_GPUCommandBuffer* cb = Acquire();
  SDL_GPUCopyPass* copy = SDL_BeginGPUCopyPass(cb);
  stats_.copy_passes++;
  SDL_GPUTextureLocation from{back_, 0, 0, 0, 0, 0};
  SDL_GPUTextureLocation to{front_, 0, 0, 0, 0, 0};
  SDL_CopyGPUTextureToTexture(copy, &from, &to, uint32_t(back_width_), uint32_t(back_height_), 1, false);
  SDL_EndGPUCopyPass(copy);
  Show(cb);
  Submit(cb);
}

void GpuDevice::PresentFront() {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (!front_) return;
  Flush();
  SDL_GPUCommandBuffer* cb = Acquire();
  Show(cb);
  Submit(cb);
}

void GpuDevice::Show(SDL_GPUCommandBuffer* cb) {
  SDL_GPUTexture* swap = nullptr;
  Uint32 sw = 0, sh = 0;
  if (pacing_) {
    uint64_t now = Now();
    if (next_present_ns_ != 0 && now < next_present_ns_) return;
    next_present_ns_ = (next_present_ns_ != 0 && now < next_present_ns_ + frame_ns_ ? next_present_ns_ : now) +
                       frame_ns_;
    bool ok = !seams_.no_swapchain_texture && SDL_WaitAndAcquireGPUSwapchainTexture(cb, window_, &swap, &sw, &sh);
    uint64_t after = Now();
    if (after - now > frame_ns_ / 4) next_present_ns_ = after + frame_ns_;
    if (!ok) return;
  } else if (seams_.no_swapchain_texture || !SDL_WaitAndAcquireGPUSwapchainTexture(cb, window_, &swap, &sw, &sh)) {
    return;
  }
  if (!swap) return;  // a minimised window
  Rect r = FitRect(back_width_, back_height_, int(sw), int(sh));
  bool covers = r.left == 0 && r.top == 0 && r.right == int(sw) && r.bottom == int(sh);
  if (!covers) {
    SDL_GPUColorTargetInfo bars{};
    bars.texture = swap;
    bars.clear_color = SDL_FColor{0, 0, 0, 1};
    bars.load_op = SDL_GPU_LOADOP_CLEAR;
    bars.store_op = SDL_GPU_STOREOP_STORE;
    SDL_EndGPURenderPass(SDL_BeginGPURenderPass(cb, &bars, 1, nullptr));
    stats_.bar_clears++;
  }
  bool scaled = r.right - r.left != back_width_ || r.bottom - r.top != back_height_;
  SDL_GPUBlitInfo blit{};
  blit.source = SDL_GPUBlitRegion{front_, 0, 0, 0, 0, uint32_t(back_width_), uint32_t(back_height_)};
  blit.destination = SDL_GPUBlitRegion{swap, 0, 0, uint32_t(r.left), uint32_t(r.top), uint32_t(r.right - r.left),
                                       uint32_t(r.bottom - r.top)};
  blit.load_op = covers ? SDL_GPU_LOADOP_DONT_CARE : SDL_GPU_LOADOP_LOAD;
  blit.filter = scaled ? SDL_GPU_FILTER_LINEAR : SDL_GPU_FILTER_NEAREST;
  SDL_BlitGPUTexture(cb, &blit);
  if (scaled) stats_.linear_blits++;
  stats_.frames_shown++;
  NotePresentation(Presentation{back_width_, back_height_, int(sw), int(sh), r});
}

// ---- Translated shaders ----

// Limits of what a translated shader may declare: what the draw can bind
// (16 pixel and 4 vertex texture slots, 16 vertex input slots) and the float
// registers of shader model 3.
constexpr uint32_t kPixelSamplers = 16, kVertexSamplers = 4, kInputSlots = 16, kFloatRegisters = 256;

uint32_t GpuDevice::CreateShader(const hlsl::Program& program) {
  WorkScope work(Work::Pipeline);
  std::lock_guard<std::recursive_mutex> lock(mu_);
  uint8_t stage = uint8_t(program.stage);
  // Refused with id 0 rather than bound past the draw's slots: a vertex
  // shader has 4 texture slots, not 16.
  if (stage > 1) {
    WarnF("gfx: shader stage %u is neither vertex nor pixel\n", unsigned(stage));
    return 0;
  }
  const uint32_t sampler_limit = stage == 0 ? kVertexSamplers : kPixelSamplers;
  Shader record{};
  record.stage = stage;
  for (const hlsl::Sampler& sm : program.samplers) {
    if (sm.reg >= sampler_limit) {
      WarnF("gfx: shader sampler register %u beyond the %u of a %s shader\n", sm.reg, sampler_limit,
            stage == 0 ? "vertex" : "pixel");
      return 0;
    }
    record.sampler_types[sm.reg] = sm.type;
    record.sampler_count = std::max(record.sampler_count, sm.reg + 1);
  }
  if (stage == 0 && program.inputs.size() > kInputSlots) {
    WarnF("gfx: shader with %zu inputs beyond the %u input slots\n", program.inputs.size(), kInputSlots);
    return 0;
  }
  if (program.float_registers > kFloatRegisters) {
    WarnF("gfx: shader with %u float registers beyond %u\n", program.float_registers, kFloatRegisters);
    return 0;
  }
  record.inputs = program.inputs.size();
  record.float_registers = program.float_registers;
#ifdef TALVO_GFX_SHADER_MSL
  const bool vulkan = false;
#else
  const bool vulkan = true;
#endif
  std::string source = std::string(kGlslVersionLine) + DevicePrelude(stage, record.sampler_count, vulkan) + program.glsl;
  std::vector<uint32_t> spirv;
  std::string log;
  if (!GlslToSpirv(source, stage, &spirv, &log)) {
    std::fprintf(stderr, "%s\n", source.c_str());
    FatalF("gfx: compiling a translated shader (source above): %s", log.c_str());
  }
  SDL_GPUShaderCreateInfo info{};
  info.stage = stage == 0 ? SDL_GPU_SHADERSTAGE_VERTEX : SDL_GPU_SHADERSTAGE_FRAGMENT;
  info.num_samplers = record.sampler_count;
  info.num_storage_buffers = stage == 0 ? 1 : 0;
  info.num_uniform_buffers = 3;
#ifdef TALVO_GFX_SHADER_MSL
  std::string msl, error;
  if (!SpirvToMsl(spirv, &msl, &error)) FatalF("gfx: SPIR-V to MSL: %s", error.c_str());
  info.format = SDL_GPU_SHADERFORMAT_MSL;
  info.code = reinterpret_cast<const Uint8*>(msl.c_str());
  info.code_size = msl.size();
  info.entrypoint = "main0";
#else
  info.format = SDL_GPU_SHADERFORMAT_SPIRV;
  info.code = reinterpret_cast<const Uint8*>(spirv.data());
  info.code_size = spirv.size() * 4;
  info.entrypoint = "main";
#endif
  record.shader = SDL_CreateGPUShader(gpu_, &info);
  if (!record.shader) FatalF("gfx: SDL_CreateGPUShader (translated): %s", SDL_GetError());
  uint32_t id = next_id_++;
  shaders_.emplace(id, record);
  return id;
}

void GpuDevice::DestroyShader(uint32_t id) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  auto it = shaders_.find(id);
  if (it == shaders_.end()) return;
  Flush();
  for (auto p = shader_pipelines_.begin(); p != shader_pipelines_.end();) {
    if (p->first.vs == id || p->first.ps == id) {
      SDL_ReleaseGPUGraphicsPipeline(gpu_, p->second);
      p = shader_pipelines_.erase(p);
    } else {
      ++p;
    }
  }
  SDL_ReleaseGPUShader(gpu_, it->second.shader);
  shaders_.erase(it);
}

SDL_GPUGraphicsPipeline* GpuDevice::ShaderPipeline(const ShaderKey& key) {
  stats_.pipeline_lookups++;
  auto it = shader_pipelines_.find(key);
  if (it != shader_pipelines_.end()) return it->second;
  const uint8_t alpha[3] = {key.alpha_src, key.alpha_dst, key.alpha_op};
  SDL_GPUGraphicsPipeline* p =
      CreatePipeline(key.key, shaders_.at(key.vs).shader, shaders_.at(key.ps).shader, alpha, key.write_masks);
  shader_pipelines_.emplace(key, p);
  return p;
}

void GpuDevice::PushUniform(ShaderCmd& cmd, int slot, const void* data, uint32_t length) {
  static const uint8_t kZero[16] = {};
  if (!data || length == 0) data = kZero, length = 16;
  if (!shader_cmds_.empty()) {
    const ShaderCmd& last = shader_cmds_.back();
    if (last.uniform_size[slot] == length &&
        std::memcmp(shader_uniforms_.data() + last.uniform_offset[slot], data, length) == 0) {
      cmd.uniform_offset[slot] = last.uniform_offset[slot];
      cmd.uniform_size[slot] = length;
      return;
    }
  }
  size_t at = (shader_uniforms_.size() + 15) & ~size_t(15);
  shader_uniforms_.resize(at + length, 0);
  std::memcpy(shader_uniforms_.data() + at, data, length);
  cmd.uniform_offset[slot] = uint32_t(at);
  cmd.uniform_size[slot] = length;
}

SamplerKey GpuDevice::D3D9Sampler(const uint32_t* states) {
  static const uint32_t kDefaults[14] = {0, 1, 1, 1, 0, 1, 1, 0, 0, 0, 1, 0, 0, 0};
  const uint32_t* st = states ? states : kDefaults;
  SamplerKey k;
  std::memset(&k, 0, sizeof k);
  k.min_filter = st[6] > 1 ? SDL_GPU_FILTER_LINEAR : SDL_GPU_FILTER_NEAREST;
  k.mag_filter = st[5] >= 2 ? SDL_GPU_FILTER_LINEAR : SDL_GPU_FILTER_NEAREST;
  k.mip_mode = st[7] == 0 ? 255 : st[7] == 1 ? 0 : 1;
  auto address = [](uint32_t a) -> uint8_t {
    if (a == 2 || a == 5) return SDL_GPU_SAMPLERADDRESSMODE_MIRRORED_REPEAT;
    if (a == 3 || a == 4) return SDL_GPU_SAMPLERADDRESSMODE_CLAMP_TO_EDGE;
    return SDL_GPU_SAMPLERADDRESSMODE_REPEAT;
  };
  k.address_u = address(st[1]);
  k.address_v = address(st[2]);
  k.address_w = address(st[3]);
  k.anisotropy = 1;
  if (st[5] == 3 || st[6] == 3) k.anisotropy = uint8_t(std::clamp<uint32_t>(st[10], 1, 16));
  k.lod_bias = 0;  // the shaders apply the bias themselves (Z_BIAS)
  k.min_lod = float(st[9]);
  return k;
}

void GpuDevice::DrawShader(const ShaderDraw& d) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  auto vs_it = shaders_.find(d.vertex_shader), ps_it = shaders_.find(d.pixel_shader);
  if (vs_it == shaders_.end() || ps_it == shaders_.end()) return;
  const Shader& vs = vs_it->second;
  const Shader& ps = ps_it->second;
  if (vs.stage != 0 || ps.stage != 1) {
    if (!shader_warned_[0]) WarnF("gfx: a shader draw whose shaders are not a vertex and a pixel shader\n");
    shader_warned_[0] = true;
    return;
  }
  const uint32_t c = d.primitive_count;
  uint8_t prim;
  uint64_t n;
  switch (d.primitive) {
    case 1: prim = SDL_GPU_PRIMITIVETYPE_POINTLIST, n = c; break;
    case 2: prim = SDL_GPU_PRIMITIVETYPE_LINELIST, n = 2ull * c; break;
    case 3: prim = SDL_GPU_PRIMITIVETYPE_LINESTRIP, n = c + 1ull; break;
    case 4: prim = SDL_GPU_PRIMITIVETYPE_TRIANGLELIST, n = 3ull * c; break;
    case 5: prim = SDL_GPU_PRIMITIVETYPE_TRIANGLESTRIP, n = c + 2ull; break;
    case 6: prim = SDL_GPU_PRIMITIVETYPE_TRIANGLELIST, n = c + 2ull; break;
    default: return;
  }
  if (c == 0 || n > 0xFFFFFFFFull) return;
  const uint32_t* rs = ff_.render_states;
  static const struct {
    uint32_t state;
    const char* name;
  } kUnhonoured[3] = {{185, "TWOSIDEDSTENCILMODE"}, {kRsClipPlaneEnable, "CLIPPLANEENABLE"}, {194, "SRGBWRITEENABLE"}};
  for (int i = 0; i < 3; i++)
    if (rs[kUnhonoured[i].state] && !shader_warned_[i]) {
      WarnF("gfx: %s with shaders is not supported yet\n", kUnhonoured[i].name);
      shader_warned_[i] = true;
    }
  int x0 = 0, y0 = 0, x1 = pass_width_, y1 = pass_height_;
  if (rs[kRsScissorTestEnable]) {
    x0 = std::max(ff_.scissor.left, 0);
    y0 = std::max(ff_.scissor.top, 0);
    x1 = std::min(ff_.scissor.right, pass_width_);
    y1 = std::min(ff_.scissor.bottom, pass_height_);
  }
  if (x1 <= x0 || y1 <= y0) return;

  ShaderCmd sc;
  std::memset(&sc, 0, sizeof sc);
  ShaderKey& key = sc.key;
  std::memset(&key, 0, sizeof key);
  key.key = DrawKey(prim);
  if (key.key.cull) {
    // The key's front face is clockwise; culling picks the face Direct3D culls.
    key.key.cull = rs[kRsCullMode] == 2 ? SDL_GPU_CULLMODE_FRONT : SDL_GPU_CULLMODE_BACK;
  }
  key.key.front_face = SDL_GPU_FRONTFACE_CLOCKWISE;
  for (uint32_t t = 1; t < 4; t++) key.write_masks[t - 1] = pass_count_ > t ? uint8_t(rs[189 + t] & 0xF) : 0;
  key.vs = d.vertex_shader;
  key.ps = d.pixel_shader;
  key.alpha_src = key.key.src_factor;
  key.alpha_dst = key.key.dst_factor;
  key.alpha_op = key.key.blend_op;
  if (key.key.blend && rs[206]) {
    key.alpha_src = BlendFactor(rs[207]);
    key.alpha_dst = BlendFactor(rs[208]);
    key.alpha_op = rs[209] >= 1 && rs[209] <= 5 ? uint8_t(rs[209]) : uint8_t(SDL_GPU_BLENDOP_ADD);
  }
  for (int k = 0; k < 4; k++) sc.blend[k] = float((rs[193] >> (k == 3 ? 24 : 16 - 8 * k)) & 0xFF) / 255.0f;

  const bool indexed = d.indices != nullptr;
  const uint32_t min = indexed ? d.min_index : 0;
  const uint32_t count = indexed ? d.vertex_count : uint32_t(n);
  // Vertex inputs: each stream used is copied once, over the vertices the
  // draw uses, plus 8 bytes that unaligned reads may touch.
  int32_t z_vs_state[16 * 4 + 4] = {};
  int64_t stream_base[16];
  bool copied[16] = {};
  for (uint32_t i = 0; i < 16; i++) {
    int32_t* in = &z_vs_state[4 * i];
    in[2] = -1;
    if (i >= vs.inputs || i >= d.element_count) continue;
    const VertexElement& e = d.elements[i];
    if (e.type > 16 || e.stream >= 16 || !d.streams[e.stream].data) continue;
    const VertexStream& st = d.streams[e.stream];
    if (!copied[e.stream]) {
      copied[e.stream] = true;
      int64_t start = int64_t(st.stride) * (int64_t(d.base_vertex) + min);
      int64_t span = int64_t(st.stride) * count;
      int64_t end = std::min<int64_t>(start + span, st.size);
      size_t dest = (vertex_bytes_.size() + 3) & ~size_t(3);
      vertex_bytes_.resize(dest + size_t(span) + 8, 0);
      if (start >= 0 && start < end)
        std::memcpy(vertex_bytes_.data() + dest, static_cast<const uint8_t*>(st.data) + start, size_t(end - start));
      stream_base[e.stream] = int64_t(dest) - int64_t(min) * st.stride;
    }
    in[0] = int32_t(stream_base[e.stream] + e.offset);
    in[1] = int32_t(st.stride);
    in[2] = int32_t(e.type);
  }
  float* pixel = reinterpret_cast<float*>(&z_vs_state[64]);
  pixel[0] = 1.0f / float(std::max(ff_.viewport.width, 1));
  pixel[1] = 1.0f / float(std::max(ff_.viewport.height, 1));

  Cmd cmd;
  std::memset(&cmd, 0, sizeof cmd);
  if (indexed || d.primitive == 6) {
    cmd.indexed = true;
    cmd.first = uint32_t(batch_indices_.size());
    const uint32_t hi = count ? min + count - 1 : min;
    auto source = [&](uint32_t j) -> uint32_t {
      uint32_t v = !indexed ? j
                   : d.index_size == 4 ? static_cast<const uint32_t*>(d.indices)[j]
                                       : static_cast<const uint16_t*>(d.indices)[j];
      return std::clamp(v, min, hi);
    };
    cmd.count = AppendIndices(batch_indices_, d.primitive == 6, c, n, source);
  } else {
    cmd.first = 0;
    cmd.count = uint32_t(n);
  }

  PushUniform(sc, 0, d.vs_float, 16 * vs.float_registers);
  int32_t regs[80];
  auto registers = [&regs](const int* ints, const uint32_t* bools) {
    std::memset(regs, 0, sizeof regs);
    if (ints) std::memcpy(regs, ints, 64 * sizeof(int32_t));
    if (bools)
      for (int b = 0; b < 16; b++) regs[64 + b] = bools[b] ? 1 : 0;
    return regs;
  };
  PushUniform(sc, 1, registers(d.vs_int, d.vs_bool), sizeof regs);
  PushUniform(sc, 2, z_vs_state, sizeof z_vs_state);
  PushUniform(sc, 3, d.ps_float, 16 * ps.float_registers);
  PushUniform(sc, 4, registers(d.ps_int, d.ps_bool), sizeof regs);
  uint32_t z_ps_state[20] = {};
  z_ps_state[0] = rs[kRsAlphaTestEnable] ? rs[kRsAlphaFunc] : 8;
  z_ps_state[1] = rs[kRsAlphaRef] & 0xFF;
  if (d.sampler_states)
    for (int t = 0; t < 16; t++) z_ps_state[4 + t] = d.sampler_states[14 * t + 8];
  PushUniform(sc, 5, z_ps_state, sizeof z_ps_state);

  sc.vertex_samplers = vs.sampler_count;
  sc.pixel_samplers = ps.sampler_count;
  for (uint32_t slot = 0; slot < 20; slot++) {
    const Shader& owner = slot < 16 ? ps : vs;
    uint32_t reg = slot < 16 ? slot : slot - 16;
    if (reg >= owner.sampler_count) continue;
    uint32_t type = owner.sampler_types[reg];
    SDL_GPUTexture* t = type == 13 ? black_volume_ : type == 14 ? black_cube_ : black_;
    auto it = textures_.find(d.textures[slot]);
    if (it != textures_.end() && type != 13 && it->second.cube == (type == 14)) t = it->second.texture;
    sc.textures[slot] = t;
    sc.samplers[slot] = Sampler(D3D9Sampler(d.sampler_states ? d.sampler_states + 14 * slot : nullptr));
  }
  ShaderPipeline(key);

  cmd.key = key.key;
  cmd.viewport[0] = float(ff_.viewport.x);
  cmd.viewport[1] = float(ff_.viewport.y);
  cmd.viewport[2] = float(std::max(ff_.viewport.width, 1));
  cmd.viewport[3] = float(std::max(ff_.viewport.height, 1));
  cmd.viewport[4] = ff_.viewport.min_z;
  cmd.viewport[5] = ff_.viewport.max_z;
  cmd.scissor[0] = x0;
  cmd.scissor[1] = y0;
  cmd.scissor[2] = x1 - x0;
  cmd.scissor[3] = y1 - y0;
  cmd.stencil_ref = uint8_t(rs[kRsStencilRef] & 0xFF);
  cmd.vertex_offset = 0;
  cmd.shader_cmd = int(shader_cmds_.size());
  shader_cmds_.push_back(sc);
  cmds_.push_back(cmd);
}

}  // namespace

std::unique_ptr<Device> CreateGpuDeviceWith(SDL_Window* window, const GpuSeams& seams) {
  auto device = std::make_unique<GpuDevice>(window, seams);
  if (!device->Init()) return nullptr;
  return device;
}

std::unique_ptr<Device> CreateGpuDevice(SDL_Window* window) { return CreateGpuDeviceWith(window, GpuSeams{}); }

GpuStats StatsOf(Device& device) {
  if (auto* g = dynamic_cast<GpuDevice*>(&device)) return g->Stats();
  return GpuStats{};
}

}  // namespace talvo::gfx
