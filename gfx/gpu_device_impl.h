// The graphics device on SDL3's GPU interface, private to its files: the
// keys and helpers they share and the one device class. Every call is
// recorded into a batch in CPU memory; a flush turns the batch into one
// command buffer with one copy pass (uploads, vertices, indices) and one
// render pass.
#pragma once

#include <SDL3/SDL.h>

#include <algorithm>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <unordered_map>
#include <vector>

#include "gfx/d3d_numbers.h"
#include "gfx/device.h"
#include "gfx/ff_state.h"
#include "gfx/gpu_seams.h"
#include "image/log.h"

namespace talvo::gfx::gpu {

using namespace d3d;
using ff::Argb;
using ff::BitsFloat;
using ff::FloatBits;
using ff::FsUniforms;
using ff::Mat;
using ff::VsUniforms;

// Turns Direct3D-style calls into a recorded batch and holds what that batch needs until it is
// sent. State setters change ff_ and mark uniform blocks stale; a draw combines that state with
// the pass_ fields and adds one Cmd, which refers to its uniforms, vertices and indices by
// position in side vectors. Those positions hold only while the vectors keep their contents.
// Pipelines and samplers are cached under keys compared as raw bytes, so both caches depend on
// keys that were zero-filled first.
constexpr uint32_t kMiB = 1u << 20;
// Largest texture side; larger requests fail here instead of reaching the GPU.
constexpr int kMaxTextureSize = kMaxTargetSide;

// Brackets one piece of work for the stall reporter.
class WorkScope {
 public:
  // Takes the end hook before calling the begin hook, so the destructor uses the hook that was in
  // place at the start. With no begin hook, end_ stays null and neither hook runs.
  explicit WorkScope(Work kind) {
    if (g_work_begin) {
      end_ = g_work_end;
      g_work_begin(kind);
    }
  }
  ~WorkScope() {
    if (end_) end_();
  }
  // A copy would call the end hook a second time for one begin.
  WorkScope(const WorkScope&) = delete;
  WorkScope& operator=(const WorkScope&) = delete;

 private:
  void (*end_)() = nullptr;
};

// Pipeline description; compared and hashed as raw bytes, so always
// zero-filled before its fields are set.
struct PipelineKey {
  // Twenty byte fields, two floats and five more bytes make 33; three bytes of tail padding round
  // that up to 36. The padding is compared too, so equal fields with unclean padding would count
  // as different pipelines.
  uint8_t primitive, fill, cull, front_face, blend, src_factor, dst_factor, blend_op, write_mask, depth_test,
      depth_write, depth_compare, stencil_test, stencil_fail, stencil_depth_fail, stencil_pass, stencil_compare,
      stencil_read, stencil_write, depth_target_format;
  // These compare by bits, so 0.0 and -0.0 give separate keys, though CreatePipeline leaves bias
  // off for both.
  float bias, slope;
  uint8_t target_count;
  uint8_t target_formats[4];
};
static_assert(sizeof(PipelineKey) == 36);

template <typename K>
struct BytesHash {
  // FNV-1a over every byte, padding included, with the 64-bit product wrapping. Keys that
  // BytesEqual calls equal have the same bytes and so the same hash, as the unordered maps
  // require.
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
  // 36 bytes of key, 8 of shader ids, 6 of alpha blend and masks and 2 of named filler make 52, so
  // the only hidden padding is that inside PipelineKey.
  PipelineKey key;
  uint32_t vs, ps;
  uint8_t alpha_src, alpha_dst, alpha_op;
  uint8_t write_masks[3];
  uint8_t unused[2];
};
static_assert(sizeof(ShaderKey) == 52);

// Seven bytes, one of padding and two floats, compared as 16 raw bytes, so a key is zero-filled
// before its fields are set. mip_mode is 0 for nearest, 1 for linear and 255 for none, which
// Sampler turns into a range of a single level.
struct SamplerKey {
  uint8_t min_filter, mag_filter, mip_mode, address_u, address_v, anisotropy, address_w;
  float lod_bias, min_lod;
};
struct SamplerLess {
  bool operator()(const SamplerKey& a, const SamplerKey& b) const {
    return std::memcmp(&a, &b, sizeof(SamplerKey)) < 0;
  }
};

// Byte offsets of the elements from the start of a vertex, with -1 for one that is absent.
// position_kind is 0 for x, y, z with or without blend weights, 1 for a four-float position
// already in target pixels and 2 for an untransformed x, y, z, w.
struct FvfLayout {
  int stride = 0, position_kind = 0, blend_weights = 0;
  int normal = -1, point_size = -1, diffuse = -1, specular = -1;
  // Sizes count floats, not bytes, and are 0 for unused sets. Neither array has an initial value;
  // DecodeFvf fills all eight entries.
  int tex_offset[8], tex_size[8];
};

// Walks the vertex in its fixed element order, with size as the offset of the next element. Code
// 0x142 gives a 12-byte position, diffuse at 12 and one set of two floats at 16, 24 bytes in all;
// code 0x44 gives a 16-byte position and diffuse at 16, 20 bytes in all.
inline FvfLayout DecodeFvf(uint32_t code, int stride) {
  FvfLayout l;
  uint32_t a = code & 0x400E;
  int size = 12;
  if (a == 0x4002) {
    l.position_kind = 2;
    size = 16;
  } else if (a >= 6 && a <= 14) {
    // Types 6, 8, 10, 12 and 14 carry one to five weights: type 8 gives 2 weights and 12 + 8 = 20
    // bytes.
    l.blend_weights = int(a - 4) / 2;
    size = 12 + 4 * l.blend_weights;
  } else if (a == 4) {
    l.position_kind = 1;
    size = 16;
  }
  // Order matters from here: each present element takes the running size as its offset and then
  // advances it, so swapped lines would misplace elements.
  if (code & 0x10) l.normal = size, size += 12;
  if (code & 0x20) l.point_size = size, size += 4;
  if (code & 0x40) l.diffuse = size, size += 4;
  if (code & 0x80) l.specular = size, size += 4;
  // Indexed by a set's two-bit size code, which is not the float count itself: code 0 means two
  // floats, code 3 means one.
  static const int kSizes[4] = {2, 3, 4, 1};
  int count = int((code >> 8) & 0xF);
  for (int i = 0; i < 8; i++) {
    if (i < count) {
      // Set i has its code at bits 16 + 2i, so set 7 uses the top two bits, 30 and 31.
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

inline SDL_GPUTextureFormat StorageFormat(uint32_t f) {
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
    // Two primitives give 0, 1, 2, 0, 2, 3: each triangle starts at the first vertex and shares an
    // edge with the next.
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

// The draw and state calls take mu_, and private helpers such as RebuildBlocks and PushVs rely on
// their caller holding it. Textures and depth buffers are known to callers by number.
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
  bool PresentFront() override;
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
  // Draws are recorded as they arrive, so the scene brackets have nothing to do.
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

  // Starts from the running counters and fills in the sizes and settings that are read at the
  // moment of the call, all under one lock.
  GpuStats Stats() {
    std::lock_guard<std::recursive_mutex> lock(mu_);
    GpuStats s = stats_;
    s.recorded_cmds = uint32_t(cmds_.size());
    s.recorded_indices = uint32_t(batch_indices_.size());
    s.pacing = pacing_;
    s.frame_ns = frame_ns_;
    s.depth_format = depth_format_;
    s.depth_stencil_format = depth_stencil_format_;
    s.textures = uint32_t(textures_.size());
    s.depths = uint32_t(depths_.size());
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
  // One recorded draw. Texture and sampler pointers are resolved at record time, so a later
  // SetTexture does not alter a command already in the batch. The struct is cleared with memset
  // before use, so it has to stay trivially copyable.
  struct Cmd {
    PipelineKey key;
    // Positions in vs_uniforms_ and fs_uniforms_; several commands may share one block.
    int vs, fs;
    SDL_GPUTexture* bound_textures[8];
    SDL_GPUSampler* samplers[8];
    float viewport[6];
    int scissor[4];
    uint8_t stencil_ref;
    bool indexed;
    // For an indexed draw, first is a position in batch_indices_ and vertex_offset is the draw's
    // first vertex, to which its indices are relative; otherwise first is itself a vertex number.
    uint32_t first, count;
    int vertex_offset;
    // -1 for a fixed-function or internal draw.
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
  bool DisplayGone() const { return seams_.display_gone && seams_.display_gone(); }
  // A seam value of zero or more decides the answer, 0 for no and anything above for yes; a
  // negative one asks the GPU.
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
  // Shows the front buffer in the window, letterboxed; true when it is
  // shown, or the window shows nothing (minimised, hidden). SDL makes the
  // swap chain anew at the first ask after a size change, so a texture it
  // gives is of the window's present size.
  bool Show(SDL_GPUCommandBuffer* cb);
  bool AcquireSwap(SDL_GPUCommandBuffer* cb, SDL_GPUTexture** swap, Uint32* sw, Uint32* sh);
  SDL_GPUCommandBuffer* Acquire();
  void ResolveColor(uint32_t id, int level, SDL_GPUTexture** tex, int* w, int* h, SDL_GPUTextureFormat* f,
                    bool* alpha);

  // Recursive because DrawMapped calls Draw while it already holds the lock.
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
  int refused_width_ = -1, refused_height_ = -1;  // no_texture_after_resize
  // Starts at 1, since a stage texture of 0 is read as nothing bound.
  uint32_t next_id_ = 1;

  std::map<uint32_t, Tex> textures_;
  std::map<uint32_t, Depth> depths_;
  std::vector<Upload> uploads_;
  std::vector<uint8_t> staging_;

  ColorTarget targets_[4] = {};
  uint32_t depth_id_ = 0;
  SDL_GPUTexture* pass_textures_[4] = {};
  int pass_levels_[4] = {};
  // BaseKey copies these four formats into each key along with pass_count_, so they have to
  // describe the current pass before a draw is recorded.
  uint8_t pass_formats_[4] = {};
  uint32_t pass_count_ = 0;
  SDL_GPUTexture* pass_texture_ = nullptr;
  SDL_GPUTexture* pass_depth_ = nullptr;
  int pass_width_ = 0, pass_height_ = 0;
  bool pass_alpha_ = false, pass_stencil_ = false;
  uint32_t pass_depth_format_ = 0;
  // DrawKey multiplies the summed depth bias by this before it goes into the key.
  float pass_depth_scale_ = 1.0f;

  bool clear_color_pending_ = false, clear_depth_pending_ = false, clear_stencil_pending_ = false;
  float clear_color_[4] = {0, 0, 0, 1};
  float clear_depth_ = 1.0f;
  uint8_t clear_stencil_ = 0;

  std::vector<Cmd> cmds_;
  // Blocks are added by PushVs, which reuses the last one when it is equal, so runs of draws with
  // the same state take one entry.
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
  // Both start true so that the first RebuildBlocks fills the blocks. A setter that changes what a
  // block is built from has to set its flag, or draws go on using old values.
  bool vs_dirty_ = true, fs_dirty_ = true;
  VsUniforms vs_block_{};
  FsUniforms fs_block_{};
  bool warned_cube_stage_ = false;

  std::unordered_map<PipelineKey, SDL_GPUGraphicsPipeline*, BytesHash<PipelineKey>, BytesEqual<PipelineKey>>
      pipeline_cache_;
  std::map<SamplerKey, SDL_GPUSampler*, SamplerLess> sampler_cache_;

  // Storage behind the pointers MapDraw returns; the next MapDraw may move it and so end their
  // validity.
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

}  // namespace talvo::gfx::gpu
