// The graphics device: clears, blits and read-back.
#include "gfx/gpu_device_impl.h"

#include <cmath>

namespace talvo::gfx::gpu {
namespace {

// Trims a stretch along one axis, [s0, s1) of a source sn wide onto [d0, d1)
// of a destination dn wide, to what lies inside both, keeping its scale: a
// part cut off either side takes its image on the other side with it.
// False when nothing is left.
bool ClipStretch(int& s0, int& s1, int sn, int& d0, int& d1, int dn) {
  // An empty or reversed span on either side is refused first, so both divisions below have
  // positive divisors.
  if (s1 <= s0 || d1 <= d0) return false;
  // The scale is destination units per source unit, and the 64-bit differences keep spans between
  // extreme int values from overflowing.
  const double scale = double(int64_t(d1) - d0) / double(int64_t(s1) - s0);
  double a0 = s0, a1 = s1, b0 = d0, b1 = d1;
  // Each trim moves the opposite edge before clamping its own, since the overhang is lost once a0
  // becomes 0. For s [-10, 90) of a source 100 wide onto d [0, 200), the scale is 2, so 10 missing
  // source columns move b0 to 20 and the result is [0, 90) onto [20, 200).
  if (a0 < 0) b0 -= a0 * scale, a0 = 0;
  if (a1 > sn) b1 -= (a1 - sn) * scale, a1 = sn;
  // The destination is trimmed second, starting from edges the source trim may already have moved.
  // These steps only shrink the source span, so it stays inside the source.
  if (b0 < 0) a0 -= b0 / scale, b0 = 0;
  if (b1 > dn) a1 -= (b1 - dn) / scale, b1 = dn;
  // Work stays in doubles until here so that rounding happens once. A remaining sliver can round
  // to zero width, hence the second emptiness test.
  s0 = int(std::lround(a0));
  s1 = int(std::lround(a1));
  d0 = int(std::lround(b0));
  d1 = int(std::lround(b1));
  return s1 > s0 && d1 > d0;
}

}  // namespace

// Bit 1 of flags clears colour, bit 2 depth and bit 4 stencil. The area is the viewport cut to the
// target, to the scissor when enabled, and to each given rectangle. A clear of the whole target
// with nothing queued is only noted as pending; any other becomes one quad per rectangle in the
// command list.
void GpuDevice::Clear(uint32_t count, const Rect* rects, uint32_t flags, uint32_t argb, float z, uint32_t stencil) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  // Without a depth surface both the depth and stencil bits go, and without a stencil part only
  // the stencil bit goes. A call left with no bits does nothing.
  if (!pass_depth_) flags &= ~6u;
  if (!pass_stencil_) flags &= ~4u;
  flags &= 7;
  if (!flags || !pass_texture_) return;
  int ax0 = std::max(ff_.viewport.x, 0), ay0 = std::max(ff_.viewport.y, 0);
  // The sum is made in 64 bits because a viewport offset plus a huge width could overflow an int
  // before the minimum is taken.
  int ax1 = int(std::min<int64_t>(pass_width_, int64_t(ff_.viewport.x) + ff_.viewport.width));
  int ay1 = int(std::min<int64_t>(pass_height_, int64_t(ff_.viewport.y) + ff_.viewport.height));
  if (ff_.render_states[kRsScissorTestEnable]) {
    ax0 = std::max(ax0, ff_.scissor.left);
    ay0 = std::max(ay0, ff_.scissor.top);
    ax1 = std::min(ax1, ff_.scissor.right);
    ay1 = std::min(ay1, ff_.scissor.bottom);
  }
  std::vector<Rect> list;
  // Rectangles that are given but all fall outside the area leave the list empty and clear
  // nothing. They do not fall back to the whole area, which is used only when no rectangles are
  // passed.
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
  // A pending clear has no place in the command order, so it is usable only while cmds_ is empty;
  // with draws queued, the clear must follow them as a quad. The test wants one rectangle covering
  // the target, so two halves that together cover it are still drawn.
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
  // The limit concerns colour alone: a partial clear of just depth or stencil still works with
  // several targets bound.
  if ((flags & 1) && pass_count_ > 1) FatalF("gfx: partial Clear of %d render targets is not supported", pass_count_);
  PipelineKey key = BaseKey(SDL_GPU_PRIMITIVETYPE_TRIANGLELIST);
  // With a zero write mask the quad leaves colour untouched while still writing depth or stencil.
  key.write_mask = (flags & 1) ? 0xF : 0;
  // The depth test is turned on along with the write because the GPU API ignores depth writes
  // while the test is off.
  if (flags & 2) key.depth_test = key.depth_write = 1;
  if (flags & 4) {
    key.stencil_test = 1;
    // All three outcomes replace the stencil value, so the reference lands in each covered pixel
    // whether or not the stencil or depth test passes.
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
    // The half-pixel shift puts the edges between pixels when whole coordinates name pixel
    // centres. A rectangle from 10 to 20 spans 9.5 to 19.5 and so covers the centres 10 to 19.
    float x0 = float(r.left) - 0.5f, y0 = float(r.top) - 0.5f, x1 = float(r.right) - 0.5f,
          y1 = float(r.bottom) - 0.5f;
    V v[6] = {{x0, y0, z, 1, argb}, {x1, y0, z, 1, argb}, {x0, y1, z, 1, argb},
              {x1, y0, z, 1, argb}, {x1, y1, z, 1, argb}, {x0, y1, z, 1, argb}};
    c.first = AppendVertices(v, 6, sizeof(V));
    c.count = 6;
    cmds_.push_back(c);
  }
}

// Does nothing if either target cannot be resolved or if clipping leaves no pixels. Clipping both
// rectangles together is what keeps the image in place when one hangs over an edge.
void GpuDevice::StretchRect(ColorTarget source, const Rect& source_rect, ColorTarget destination,
                            const Rect& destination_rect, bool linear) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  // Texture number 0 stands for the back buffer, which has just level 0; any other number goes
  // through ResolveColor, where a null texture signals failure.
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
  Rect s = source_rect, d = destination_rect;
  if (!ClipStretch(s.left, s.right, sw, d.left, d.right, dw) || !ClipStretch(s.top, s.bottom, sh, d.top, d.bottom, dh))
    return;
  // Queued draws may write the source or the destination, so they have to be submitted before the
  // blit's own command buffer.
  Flush();
  SDL_GPUCommandBuffer* cb = Acquire();
  SDL_GPUBlitInfo blit{};
  blit.source = SDL_GPUBlitRegion{st, uint32_t(source.texture ? source.level : 0), 0, uint32_t(s.left),
                                  uint32_t(s.top), uint32_t(s.right - s.left), uint32_t(s.bottom - s.top)};
  blit.destination = SDL_GPUBlitRegion{dt, uint32_t(destination.texture ? destination.level : 0), 0,
                                       uint32_t(d.left), uint32_t(d.top), uint32_t(d.right - d.left),
                                       uint32_t(d.bottom - d.top)};
  // Loading keeps the destination pixels outside the blitted region, which another load operation
  // could discard.
  blit.load_op = SDL_GPU_LOADOP_LOAD;
  blit.filter = linear ? SDL_GPU_FILTER_LINEAR : SDL_GPU_FILTER_NEAREST;
  SDL_BlitGPUTexture(cb, &blit);
  Submit(cb);
}

// Uploads the source pixels as 32-bit colour into a pool texture, then queues a textured quad over
// dst. The caller must hold mu_ and must pass pixels that cover src, since the image's full size
// is not known here.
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
  // A pool texture too small for this image is replaced, and the flush that
  // retires it restarts the pool: the entry is chosen after that flush, so
  // no later blit of the new batch can take the same entry again.
  auto too_small = [&](const BlitTex& e) { return e.texture && (e.width < w || e.height < h); };
  if (blit_used_ < blit_textures_.size() && too_small(blit_textures_[blit_used_])) Flush();
  // The flush may have moved blit_used_, so the end of the pool is tested afterwards. The pool has
  // to grow before the reference b is taken, because push_back can move its elements.
  if (blit_used_ == blit_textures_.size()) blit_textures_.push_back(BlitTex{});
  BlitTex& b = blit_textures_[blit_used_++];
  // The entry chosen now may differ from the one tested before the flush, so its size is checked
  // again.
  if (too_small(b)) {  // unused by the batch, which the flush above emptied
    SDL_ReleaseGPUTexture(gpu_, b.texture);
    b.texture = nullptr;
  }
  if (!b.texture) {
    // The released texture's size still stands in b, so the replacement never shrinks in either
    // direction. An entry of 256x400 asked to hold 300x100 becomes 300x400.
    int nw = std::max({b.width, w, 256}), nh = std::max({b.height, h, 256});
    b.texture = MakeTexture(SDL_GPU_TEXTURETYPE_2D, SDL_GPU_TEXTUREFORMAT_B8G8R8A8_UNORM,
                            SDL_GPU_TEXTUREUSAGE_SAMPLER, nw, nh, 1, 1);
    if (!b.texture) FatalF("gfx: blit texture %dx%d: %s", nw, nh, SDL_GetError());
    b.width = nw;
    b.height = nh;
  }
  // Linear sampling of a magnified image reaches past the centres of its last
  // column and row; inside a larger pool texture it would blend in whatever
  // lies beyond. One more column and row repeat the edge, as clamping does at
  // a texture's own edge.
  const int uw = std::min(w + 1, b.width), uh = std::min(h + 1, b.height);
  std::vector<uint32_t> argb(size_t(uw) * uh);
  for (int r = 0; r < h; r++) {
    uint32_t* row = argb.data() + size_t(r) * uw;
    for (int c = 0; c < w; c++) {
      const uint8_t* p = base + size_t(r) * pitch + size_t(c) * step;
      uint32_t v;
      if (color_key) {
        // The key is compared with the raw pixel in the source format, before decoding. A match
        // becomes fully transparent black and every other pixel fully opaque, whatever alpha it
        // carried.
        v = RawPixel(p, format) == key ? 0 : DecodePixel(p, format) | 0xFF000000u;
      } else {
        // Format 2 keeps its own alpha, which matters only when blending; without blending the
        // next line makes the pixel opaque.
        v = format == 2 ? RawPixel(p, 2) : format == 1 ? RawPixel(p, 1) | 0xFF000000u : DecodePixel(p, format);
        if (!blend) v |= 0xFF000000u;
      }
      row[c] = v;
    }
    if (uw > w) row[w] = row[w - 1];
  }
  if (uh > h) std::copy_n(argb.data() + size_t(h - 1) * uw, uw, argb.data() + size_t(h) * uw);
  QueueUpload(b.texture, 0, 0, 0, uint32_t(uw), uint32_t(uh), reinterpret_cast<const uint8_t*>(argb.data()),
              size_t(uw) * 4, uint32_t(uh), size_t(uw) * 4, true, false, 0);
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
  // Only the scissor is cut to the target. The quad keeps the full dst, so an image partly off the
  // edge is neither squeezed nor shifted.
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
  // The image fills just the top left of the pool texture, so the coordinates stop at its share.
  // An image 64 wide in a texture 256 wide ends at u = 0.25.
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
  // Format 2 is passed because it is the one whose raw alpha survives the conversion when
  // blending.
  DrawImage(pixels, pitch, 2, source, destination, false, 0, true);
}

// Draws into the front buffer by pointing the pass fields at it directly, with one colour target
// and no depth.
void GpuDevice::BlitFront(const void* pixels, uint32_t pitch, Format format, const Rect& source,
                          const Rect& destination) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  if (!front_) return;
  // The switch is skipped when the pass already has this setup, which saves a flush. Otherwise the
  // queued commands must go out first, as they were recorded for the old target.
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

// Submits a copy of the part of rect inside the texture to a download buffer and returns without
// waiting. The caller must hold mu_. A shared read borrows download_, so it must be finished
// before another shared one starts, while reads with their own buffer can overlap.
GpuDevice::Read GpuDevice::StartRead(SDL_GPUTexture* texture, int width, int height, const Rect& rect, bool shared,
                                     int level) {
  Flush();
  Read r;
  r.requested = rect;
  r.clipped = Rect{std::max(rect.left, 0), std::max(rect.top, 0), std::min(rect.right, width),
                   std::min(rect.bottom, height)};
  // A Read without a fence means there is nothing to fetch, and FinishRead returns at once for it.
  if (!texture || r.clipped.right <= r.clipped.left || r.clipped.bottom <= r.clipped.top) return r;
  uint32_t cw = uint32_t(r.clipped.right - r.clipped.left), ch = uint32_t(r.clipped.bottom - r.clipped.top);
  uint32_t bytes = cw * ch * 4;
  SDL_GPUTransferBufferCreateInfo info{};
  info.usage = SDL_GPU_TRANSFERBUFFERUSAGE_DOWNLOAD;
  if (shared) {
    // The shared buffer only grows and starts at no less than kMiB, so repeated small reads do not
    // keep recreating it.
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
  // Rows are packed cw pixels apart with no padding, and FinishRead steps through the buffer with
  // that same stride.
  SDL_GPUTextureTransferInfo dst{r.buffer, 0, cw, ch};
  SDL_DownloadFromGPUTexture(copy, &src, &dst);
  SDL_EndGPUCopyPass(copy);
  r.fence = SDL_SubmitGPUCommandBufferAndAcquireFence(cb);
  if (!r.fence) FatalF("gfx: SDL_SubmitGPUCommandBuffer: %s", SDL_GetError());
  stats_.submits++;
  return r;
}

// Waits for the copy, converts the pixels and frees what the read holds. A null destination or an
// unsupported format skips the wait and the copy but still frees everything, so it serves to drop
// a read.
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
      // The destination is laid out for the requested rectangle, not the clipped one. If the
      // request began at column -5, the first pixel goes to column 5, and the parts outside the
      // texture are left unwritten.
      uint8_t* row = out + size_t(r.clipped.top - r.requested.top + y) * pitch +
                     size_t(r.clipped.left - r.requested.left) * step;
      const uint8_t* in = map + size_t(y) * cw * 4;
      for (int x = 0; x < cw; x++) {
        uint32_t v;
        std::memcpy(&v, in + 4 * x, 4);
        // Alpha is forced to opaque, so the target's stored alpha never reaches the caller.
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
  // Resetting the read clears its fence, which turns a second call into a no-op instead of a
  // double release.
  r = Read{};
}

void GpuDevice::ReadBack(const Rect& rect, void* destination, uint32_t pitch, Format format) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  // The lock is held from start to finish, so no other read can take the shared buffer in between.
  Read r = StartRead(pass_texture_, pass_width_, pass_height_, rect, true, pass_levels_[0]);
  FinishRead(r, destination, pitch, format);
}

void GpuDevice::ReadBackFront(const Rect& rect, void* destination, uint32_t pitch, Format format) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  Read r = StartRead(front_, back_width_, back_height_, rect, true, 0);
  FinishRead(r, destination, pitch, format);
}

// A ticket is handed out even when the rectangle misses the target. The read gets its own buffer,
// held until FinishReadBack or the destructor frees it.
uint32_t GpuDevice::StartReadBack(const Rect& rect) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  uint32_t ticket = next_ticket_++;
  reads_[ticket] = StartRead(pass_texture_, pass_width_, pass_height_, rect, false, pass_levels_[0]);
  return ticket;
}

void GpuDevice::FinishReadBack(uint32_t ticket, void* destination, uint32_t pitch, Format format) {
  std::lock_guard<std::recursive_mutex> lock(mu_);
  auto it = reads_.find(ticket);
  // An unknown or already finished ticket is ignored and leaves the destination untouched.
  if (it == reads_.end()) return;
  FinishRead(it->second, destination, pitch, format);
  reads_.erase(it);
}

}  // namespace talvo::gfx::gpu
