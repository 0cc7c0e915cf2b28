// The graphics device: fixed-function draws.
#include "gfx/gpu_device_impl.h"

namespace talvo::gfx::gpu {

// Turns fixed-function draw calls into recorded commands. Draw works out the pipeline key and clip
// rectangle first and leaves early when nothing would show, before it appends anything. It then
// refreshes the cached uniform blocks, adds this draw's vertex layout to a copy, resolves each
// stage's texture and sampler, appends vertices and indices and pushes the command last. MapDraw
// and DrawMapped are the two halves of a draw whose data the caller writes into device-owned
// buffers; they share the mapped_ fields and end in Draw.
void GpuDevice::Draw(uint32_t primitive, uint32_t fvf, const void* vertices, uint32_t n, uint32_t stride,
                     const uint16_t* indices, uint32_t index_count) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  // Beyond rejecting empty input, this keeps n at 1 or more, which the index clamp below needs: n
  // - 1 would wrap to the largest value for 0.
  if (!vertices || n == 0 || stride == 0 || stride % 4 != 0) return;
  uint32_t f = PrimitiveCountFromVertices(primitive, indices ? index_count : n);
  if (f == 0) return;
  uint8_t sdl_primitive;
  // 64 bits wide, because three times a 32-bit primitive count can overflow 32 bits.
  uint64_t g;
  switch (primitive) {
    case 1: sdl_primitive = SDL_GPU_PRIMITIVETYPE_POINTLIST, g = f; break;
    case 2: sdl_primitive = SDL_GPU_PRIMITIVETYPE_LINELIST, g = 2ull * f; break;
    case 3: sdl_primitive = SDL_GPU_PRIMITIVETYPE_LINESTRIP, g = f + 1ull; break;
    case 4: sdl_primitive = SDL_GPU_PRIMITIVETYPE_TRIANGLELIST, g = 3ull * f; break;
    case 5: sdl_primitive = SDL_GPU_PRIMITIVETYPE_TRIANGLESTRIP, g = f + 2ull; break;
    // A fan lands here and is keyed as a triangle list, because AppendIndices expands it into
    // separate triangles.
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
  // Positions already in target pixels are drawn through a viewport of the whole target, so the
  // Direct3D viewport is applied as part of the scissor instead. The right and bottom edges are
  // summed in 64 bits, as x + width may overflow an int.
  if (layout.position_kind == 1) {
    x0 = std::max({x0, ff_.viewport.x, 0});
    y0 = std::max({y0, ff_.viewport.y, 0});
    x1 = int(std::min<int64_t>(x1, int64_t(ff_.viewport.x) + ff_.viewport.width));
    y1 = int(std::min<int64_t>(y1, int64_t(ff_.viewport.y) + ff_.viewport.height));
  }
  if (x1 <= x0 || y1 <= y0) return;

  RebuildBlocks();
  // A copy, so that this draw's layout does not stay behind in the cached block.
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
    // 2 picks the nearest level, 3 blends levels, and other values give 255, which turns
    // mipmapping off.
    sk.mip_mode = st[kTssMipFilter] == 2 ? 0 : st[kTssMipFilter] == 3 ? 1 : 255;
    auto address = [](uint32_t a) -> uint8_t {
      if (a == 2 || a == 5) return SDL_GPU_SAMPLERADDRESSMODE_MIRRORED_REPEAT;
      if (a == 3 || a == 4) return SDL_GPU_SAMPLERADDRESSMODE_CLAMP_TO_EDGE;
      return SDL_GPU_SAMPLERADDRESSMODE_REPEAT;
    };
    sk.address_u = address(st[kTssAddressU]);
    sk.address_v = address(st[kTssAddressV]);
    sk.anisotropy = 1;
    // Anisotropy applies only with these filter values, and its level is held to 1 to 16: a state
    // of 64 becomes 16.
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
    // A side of zero or less becomes 1, so the viewport is never empty.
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
    // Indices past the end are clamped to the last vertex, so they cannot reach another draw's
    // vertices in the shared batch.
    c.count = AppendIndices(batch_indices_, primitive == 6, f, g,
                            [&](uint32_t k) { return std::min<uint32_t>(indices ? indices[k] : k, n - 1); });
  } else {
    c.first = v0;
    // Leftover vertices are dropped: a triangle list of 7 vertices with f = 2 draws 6.
    c.count = uint32_t(std::min<uint64_t>(n, g));
  }
  cmds_.push_back(c);
}

MappedDraw GpuDevice::MapDraw(uint32_t n, uint32_t stride, uint32_t index_count) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  mapped_count_ = n;
  mapped_stride_ = stride;
  mapped_index_count_ = index_count;
  // The buffers are not cleared after a draw, so a second DrawMapped without a new MapDraw draws
  // the same contents again.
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

}  // namespace talvo::gfx::gpu
