// The graphics device: fixed-function state and its uniform blocks.
#include "gfx/gpu_device_impl.h"

namespace talvo::gfx::gpu {

// Keeps the fixed-function state and turns it into the uniform blocks that draws use. Most setters
// store their value in ff_ and mark the vertex block, the fragment block or both as stale; nothing
// is computed until RebuildBlocks, which a draw calls before it copies the blocks. PushVs and
// PushFs then place a block in the batch and return its index. Out-of-range states, stages and
// clip planes are ignored.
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
  // Kinds 1 and 4 to 6 are world matrices 0 to 3, so kind 5 is world[2]. A kind that matches no
  // branch leaves m null and changes no matrix.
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
  // No block is marked stale, as Draw reads the scissor from ff_ on each call.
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
  // A light enabled before it was set becomes a white directional light along +z; one set earlier
  // keeps its values.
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
      // A cube texture counts as not sampled, matching Draw, which leaves such a stage unbound.
      sampled[s] = t != textures_.end() && !t->second.cube;
    }
    ff::BuildFs(ff_, sampled, &fs_block_);
    fs_dirty_ = false;
  }
  // Written on every call, since no setter here marks the block stale for a new pass size.
  vs_block_.target[0] = float(pass_width_);
  vs_block_.target[1] = float(pass_height_);
}

int GpuDevice::PushVs(const VsUniforms& block) {
  // Only the last block is compared, so blocks A, A, B, A are stored as three entries.
  if (vs_uniforms_.empty() || std::memcmp(&vs_uniforms_.back(), &block, sizeof block) != 0)
    vs_uniforms_.push_back(block);
  return int(vs_uniforms_.size() - 1);
}

int GpuDevice::PushFs(const FsUniforms& block) {
  if (fs_uniforms_.empty() || std::memcmp(&fs_uniforms_.back(), &block, sizeof block) != 0)
    fs_uniforms_.push_back(block);
  return int(fs_uniforms_.size() - 1);
}

}  // namespace talvo::gfx::gpu
