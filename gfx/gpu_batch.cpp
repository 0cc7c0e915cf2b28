// The graphics device: render targets, the recorded batch and its flush.
#include "gfx/gpu_device_impl.h"

namespace talvo::gfx::gpu {

// Looks up a colour target and reports failure only through a null *tex, leaving the other outputs
// untouched, so callers must test tex before reading them. Id 0, an unknown id, a texture not made
// as a render target and a level out of range all fail alike. Sizes are those of the mip level, at
// least 1: level 7 of a 256x64 texture is 2x1.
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
  // Drops extra targets left by an earlier SetRenderTargets, which would otherwise still receive
  // output.
  for (int i = 1; i < 4; i++) targets_[i] = ColorTarget{0, 0};
  depth_id_ = depth;
  BindTarget();
}

void GpuDevice::SetRenderTargets(const ColorTarget targets[4], uint32_t depth) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  // The back buffer has no mip chain to choose from, so a level given with texture 0 is ignored.
  targets_[0] = ColorTarget{targets[0].texture, targets[0].texture ? targets[0].level : 0};
  for (int i = 1; i < 4; i++) targets_[i] = targets[i];
  depth_id_ = depth;
  BindTarget();
}

// Turns the requested ids into the textures, sizes and formats of the next render pass, and ends
// the current batch if they differ. Both setters call it with mu_ held.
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
    // Whatever cannot be resolved falls back to the back buffer, which counts as having no alpha
    // although its format stores four channels. back_ may itself be null; the count is then 0 and
    // Flush skips the render pass.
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
    // Targets must be contiguous: the first slot that does not resolve ends the list, so a target
    // in slot 3 is ignored when slot 2 is empty.
    if (!tex[i]) break;
    levels[i] = targets_[i].level;
    formats[i] = uint8_t(tf);
    count++;
  }
  auto d = depths_.find(depth_id_);
  SDL_GPUTexture* depth = d != depths_.end() ? d->second.texture : nullptr;
  // Compares what was resolved, not the ids, so binding the same target again keeps the batch
  // growing instead of splitting it.
  if (std::equal(tex, tex + 4, pass_textures_) && std::equal(levels, levels + 4, pass_levels_) &&
      depth == pass_depth_ && pass_count_ == count)
    return;
  // Must run before the pass_ members change: the recorded draws and pending clears belong to the
  // old target, and Flush reads those members to open its pass.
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

// Adds vertices to the buffer shared by the whole batch and returns the index of the first. The
// start is rounded up to a multiple of stride so that it can be expressed as a vertex index: with
// 40 bytes stored and a stride of 24, it returns 2 and the data begins at byte 48, after 8 zero
// bytes. stride must not be 0.
uint32_t GpuDevice::AppendVertices(const void* data, uint32_t n, uint32_t stride) {
  size_t c = (vertex_bytes_.size() + stride - 1) / stride;
  vertex_bytes_.resize((c + n) * stride, 0);
  std::memcpy(vertex_bytes_.data() + c * stride, data, size_t(n) * stride);
  return uint32_t(c);
}

// Failure is fatal, so callers use the result without a null check. Each buffer acquired must
// later be submitted, which Flush does through Submit.
SDL_GPUCommandBuffer* GpuDevice::Acquire() {
  SDL_GPUCommandBuffer* cb = SDL_AcquireGPUCommandBuffer(gpu_);
  if (!cb) FatalF("gfx: SDL_AcquireGPUCommandBuffer: %s", SDL_GetError());
  stats_.command_buffers++;
  return cb;
}

// Sends the recorded batch as one command buffer: a copy pass for textures, vertices and indices,
// then one render pass that replays the draws in order. All uploads therefore land before the
// first draw, whatever order they were recorded in. Afterwards the batch is empty.
void GpuDevice::Flush() {
  bool clears = clear_color_pending_ || clear_depth_pending_ || clear_stencil_pending_;
  bool render = !cmds_.empty() || clears;
  // A pending clear needs a pass even without draws, because clearing happens through the load
  // operation of the render pass.
  if (!render && uploads_.empty()) return;
  SDL_GPUCommandBuffer* cb = Acquire();
  // One transfer buffer carries the staged pixels, then the vertices, then the indices. The pixel
  // part is rounded up to 16 bytes so that the vertices start aligned: 20 bytes of pixels put them
  // at 32.
  size_t s = (staging_.size() + 15) & ~size_t(15);
  size_t v = vertex_bytes_.size();
  size_t i = 4 * batch_indices_.size();
  size_t total = s + v + i;
  if (total > 0xFFFFFFFFu) FatalF("gfx: transfer buffer: batch of %zu bytes", total);
  if (total > 0) {
    if (!transfer_ || transfer_capacity_ < total) {
      if (transfer_) SDL_ReleaseGPUTransferBuffer(gpu_, transfer_);
      // Grows by doubling from at least 4 MiB, so a 9 MiB batch gets 16 MiB and later batches of
      // similar size reuse it. The cap keeps the size within SDL's 32-bit field; total was checked
      // against the same limit above.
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
    // Passing true lets SDL cycle to other memory when an earlier batch is still reading this
    // buffer, instead of overwriting data in flight.
    uint8_t* map = static_cast<uint8_t*>(SDL_MapGPUTransferBuffer(gpu_, transfer_, true));
    if (!map) FatalF("gfx: transfer buffer: %s", SDL_GetError());
    if (!staging_.empty()) std::memcpy(map, staging_.data(), staging_.size());
    if (v) std::memcpy(map + s, vertex_bytes_.data(), v);
    if (i) std::memcpy(map + s + v, batch_indices_.data(), i);
    SDL_UnmapGPUTransferBuffer(gpu_, transfer_);
    SDL_GPUCopyPass* copy = SDL_BeginGPUCopyPass(cb);
    stats_.copy_passes++;
    for (const Upload& u : uploads_) {
      // The staged pixels sit at the start of the transfer buffer, so upload offsets into staging_
      // are valid here without adjustment.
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
    // Uploads one section of the transfer buffer, growing the destination first if it is too
    // small. Nothing is copied out of the old buffer, since each flush writes its data again from
    // offset 0; cycling protects batches still in flight.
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
  // Without a colour target the pass is skipped, but the uploads are still submitted and the
  // recorded draws are discarded below.
  if (render && pass_texture_) {
    SDL_GPUColorTargetInfo colors[4] = {};
    for (uint32_t k = 0; k < pass_count_; k++) {
      colors[k].texture = pass_textures_[k];
      colors[k].mip_level = uint32_t(pass_levels_[k]);
      colors[k].clear_color = SDL_FColor{clear_color_[0], clear_color_[1], clear_color_[2], clear_color_[3]};
      // Loading keeps what earlier flushes drew to the same target, and storing keeps this pass
      // for the next one. A clear applies the same colour to every bound target.
      colors[k].load_op = clear_color_pending_ ? SDL_GPU_LOADOP_CLEAR : SDL_GPU_LOADOP_LOAD;
      colors[k].store_op = SDL_GPU_STOREOP_STORE;
    }
    SDL_GPUDepthStencilTargetInfo depth{};
    if (pass_depth_) {
      depth.texture = pass_depth_;
      depth.clear_depth = clear_depth_;
      // Depth and stencil clears are tracked separately, so clearing one preserves the other.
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
      // These remember what is bound in this pass so that repeated state is skipped. The starting
      // values match no real index, offset or pipeline, so the first draw binds everything it
      // needs.
      SDL_GPUGraphicsPipeline* last_pipeline = nullptr;
      int last_vs = -1, last_fs = -1;
      SDL_GPUTextureSamplerBinding last_bindings[8] = {};
      uint32_t last_offsets[6];
      std::fill(last_offsets, last_offsets + 6, ~0u);
      float last_blend[4] = {};
      bool blend_set = false;
      for (const Cmd& c : cmds_) {
        // A non-negative index selects a translated-shader draw, whose details live in
        // shader_cmds_; other draws use the fixed-function pipeline and uniforms.
        if (c.shader_cmd >= 0) {
          const ShaderCmd& sc = shader_cmds_[size_t(c.shader_cmd)];
          SDL_GPUGraphicsPipeline* p = ShaderPipeline(sc.key);
          if (p != last_pipeline) {
            SDL_BindGPUGraphicsPipeline(pass, p);
            if (vertex_buffer_) SDL_BindGPUVertexStorageBuffers(pass, 0, &vertex_buffer_, 1);
            stats_.pipeline_binds++;
            last_pipeline = p;
          }
          // Slots 0 to 2 are vertex uniforms and 3 to 5 fragment uniforms, so slot 4 is pushed as
          // fragment slot 1. An unchanged offset means the same bytes in shader_uniforms_, so the
          // push is skipped.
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
          // Entries from 16 up belong to the vertex stage and those from 0 to the pixel stage. b
          // is refilled for the second bind once the first has been made.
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
          // The reverse of the reset in the other branch: this draw overwrites shared uniform
          // slots, so the next translated-shader draw must push its uniforms and set its blend
          // constants again.
          std::fill(last_offsets, last_offsets + 6, ~0u);
          blend_set = false;
          SDL_GPUGraphicsPipeline* p = Pipeline(c.key);
          if (p != last_pipeline) {
            SDL_BindGPUGraphicsPipeline(pass, p);
            if (vertex_buffer_) SDL_BindGPUVertexStorageBuffers(pass, 0, &vertex_buffer_, 1);
            stats_.pipeline_binds++;
            last_pipeline = p;
          }
          // Consecutive draws recorded with the same uniform block carry the same index, so
          // comparing indices replaces comparing the blocks.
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
          // All eight slots are bound each time, with the white texture standing in for an empty
          // one, so no sampler is left without a texture.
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
        // For indexed draws, first counts indices and vertex_offset is added to each index. The
        // plain call takes no offset, so first must already be the vertex position within the
        // batch.
        if (c.indexed)
          SDL_DrawGPUIndexedPrimitives(pass, c.count, 1, c.first, c.vertex_offset, 0);
        else
          SDL_DrawGPUPrimitives(pass, c.count, 1, c.first, 0);
      }
    }
    SDL_EndGPURenderPass(pass);
  }
  Submit(cb);
  // Commands refer to these arrays by index or offset, so they must be emptied together. Resetting
  // the clear flags makes the next pass on this target load its contents instead of erasing them.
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

// Submits the buffer and limits how far the CPU runs ahead of the GPU. Fences are queued oldest
// first; finished ones are released, and while more than four are outstanding it blocks on the
// oldest.
void GpuDevice::Submit(SDL_GPUCommandBuffer* cb) {
  SDL_GPUFence* fence = SDL_SubmitGPUCommandBufferAndAcquireFence(cb);
  if (!fence) FatalF("gfx: SDL_SubmitGPUCommandBuffer: %s", SDL_GetError());
  stats_.submits++;
  fences_.push_back(fence);
  while (!fences_.empty()) {
    // Stops at the first unfinished fence once at most four remain. With five queued it goes on to
    // wait for the oldest; for a fence that has already finished, the wait returns at once and
    // only the release matters. Both cases count in fence_waits.
    if (fences_.size() <= 4 && !SDL_QueryGPUFence(gpu_, fences_.front())) break;
    WorkScope work(Work::GpuWait);
    SDL_WaitForGPUFences(gpu_, true, &fences_.front(), 1);
    SDL_ReleaseGPUFence(gpu_, fences_.front());
    fences_.pop_front();
    stats_.fence_waits++;
  }
}

}  // namespace talvo::gfx::gpu
