// The graphics device: textures, depth buffers and their uploads.
#include "gfx/gpu_device_impl.h"

namespace talvo::gfx::gpu {

namespace {

// Counts the levels down to a single texel, halving and rounding down: 300 goes through 150, 75,
// 37, 18, 9, 4, 2 and 1, which makes 9 levels.
int FullChain(int size) {
  int levels = 1;
  while (size > 1) size >>= 1, levels++;
  return levels;
}

}  // namespace

// Makes a 2D texture and returns its id, or 0 on failure. A level count below 1 asks for the full
// chain. The refusals set SDL's error text themselves, so that they and a failed MakeTexture share
// one warning.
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

// Works as CreateTexture does, with six layers of square faces and no use as a render target. The
// cube mark stored with it is what UpdateCubeTexture and DrawShader test.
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

// Picks the SDL format for a depth format and stores a depth scale with it. Format 14 is 16-bit
// and 17 is float; 15 and the unlisted values use formats the device holds in its fields, the
// unlisted ones with stencil.
uint32_t GpuDevice::CreateDepth(int width, int height, Format format) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  SDL_GPUTextureFormat f;
  bool stencil = false;
  float scale;
  auto device_scale = [](SDL_GPUTextureFormat g) {
    // The 24-bit formats scale by their largest stored value, 16777215; a float format in their
    // place uses 8388608, which is 2 to the power 23.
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

// Packs the rows tightly into staging_ and queues an upload for the flush, so the caller's memory
// is no longer needed on return. staging_ may move as it grows, which is why the upload keeps an
// offset and not a pointer.
void GpuDevice::QueueUpload(SDL_GPUTexture* texture, uint32_t level, uint32_t x, uint32_t y, uint32_t w, uint32_t h,
                            const uint8_t* source, size_t source_pitch, uint32_t rows, size_t row_bytes, bool cycle,
                            bool round_to_blocks, uint32_t layer) {
  size_t offset = (staging_.size() + 15) & ~size_t(15);
  staging_.resize(offset + rows * row_bytes);
  for (uint32_t i = 0; i < rows; i++)
    std::memcpy(staging_.data() + offset + i * row_bytes, source + i * source_pitch, row_bytes);
  Upload u{texture, layer, level, x, y, w, h, uint32_t(offset), w, h, cycle};
  if (round_to_blocks) {
    // Block formats are counted in whole 4x4 blocks even where the level is smaller: a width of 2
    // gives 4, and a width of 6 gives 8.
    u.pixels_per_row = (w + 3) & ~3u;
    u.rows_per_layer = (h + 3) & ~3u;
  }
  uploads_.push_back(u);
}

// Tells whether recorded work still involves this texture as a target, an upload destination or a
// sampled texture. Callers flush on true before they change or release it.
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

// Shared by the 2D and cube updates, which already hold the lock. It clips the rectangle to the
// level, checks block alignment and pitch, moves the source past the clipped part and queues the
// upload. Block and float formats go as they are; the others become 32-bit ARGB words first.
void GpuDevice::Update(uint32_t id, int face, int level, const Rect& rect, const void* pixels, uint32_t pitch) {
  auto it = textures_.find(id);
  if (it == textures_.end() || level < 0 || level >= it->second.levels || !pixels) return;
  const Tex& t = it->second;
  // Each side halves per level and stops at 1: level 4 of a 256x4 texture is 16x1.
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
  // With a shorter pitch, rows would overlap and the last one could read past the caller's pixels.
  if (size_t(pitch) < row_bytes) {
    WarnF("gfx: update pitch %u does not cover a row of %zu bytes\n", pitch, row_bytes);
    return;
  }
  // The caller's pixels start at the rectangle's corner: a cut edge moves the
  // source by the part cut away.
  const uint8_t* src = static_cast<const uint8_t*>(pixels);
  int cut_x = x - rect.left, cut_y = y - rect.top;
  if (compressed) {
    // For block formats the pitch spans one row of blocks, and a block is 8 bytes in format 19 and
    // 16 in the others. A cut of 8 rows and 4 columns skips two pitches and one block.
    src += size_t(cut_y / 4) * pitch + size_t(cut_x / 4) * (f == 19 ? 8 : 16);
  } else {
    src += size_t(cut_y) * pitch + size_t(cut_x) * (BitsPerPixel(f) / 8);
  }
  // The flush has to come before QueueUpload, or the new upload would join the batch of the
  // earlier draws.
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
          // Format 1 carries no alpha, so its unused byte is set to opaque.
          if (f == 1) v |= 0xFF000000u;
        } else {
          v = DecodePixel(row + step * c, f);
        }
        argb[size_t(r) * w + c] = v;
      }
    }
    // The temporary argb may go away after this call, because QueueUpload copies the texels.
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
  // The face is tested here because Update passes it on as the upload's layer without a check of
  // its own.
  if (face < 0 || face > 5) return;
  auto it = textures_.find(id);
  if (it == textures_.end() || !it->second.cube) return;
  Update(id, face, level, rect, pixels, pitch);
}

// Fills part of level 0 with one colour by staging a texel for each pixel of the clipped
// rectangle, so the cost grows with the area.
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

// The order matters: recorded work that uses the texture runs first, then the texture is taken off
// the targets, and only then is it released and its entry erased. Stage slots that held the id are
// cleared last, with fs_dirty_ set because that state has changed.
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

// Depth buffers are created for use as depth targets only, not for sampling, so comparing with the
// current pass is enough to decide on the flush. A bound one is unbound before its release.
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

}  // namespace talvo::gfx::gpu
