// The graphics device: pipelines and samplers.
#include <cmath>

#include "gfx/gpu_device_impl.h"

namespace talvo::gfx::gpu {

// Maps render state and pass targets to SDL pipelines and samplers, which are made once per
// distinct key and then reused. BaseKey gives an opaque key without depth testing for the current
// pass; DrawKey lays the fixed-function render state over it, and Pipeline looks the result up or
// builds it. Keys are compared as raw bytes, so each is cleared with memset before its fields are
// set. InternalCmd prepares a command whose uniforms and sampler take nothing from the
// fixed-function state. The pass_ fields have to describe the bound targets before a key is made.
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
    // State 2 drops clockwise triangles: counter-clockwise is declared the front and the back is
    // culled. State 3 drops the other winding in the same way, and any other value culls nothing.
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
    // Source values 12 and 13 set both factors at once and override what the destination state
    // gave above.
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
  // Without a depth texture the key keeps BaseKey's settings, so draws that differ only in depth
  // state share one pipeline.
  if (pass_depth_) {
    // Compare functions and stencil operations have the same numbers, 1 to 8, in Direct3D and SDL;
    // anything else, 0 included, takes the fallback.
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
    // The depth bias state holds the bits of a float, while the Z bias is an integer in steps of
    // -5e-6: a Z bias of 2 with no depth bias gives -1e-5 times pass_depth_scale_.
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
  // Bias stays off when both factors are zero; one nonzero factor is enough to turn it on.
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
  // Both faces share one state, since the key has no separate back-face fields.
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
    // target_masks begins at target 1, hence i - 1; target 0 takes the key's mask in either case.
    b.color_write_mask = i > 0 && target_masks ? target_masks[i - 1] : key.write_mask;
    // Without this flag SDL ignores the mask and writes all channels.
    b.enable_color_write_mask = true;
  }
  // SDL gets a pointer to this local array, so it has to stay in scope until the create call
  // below.
  info.target_info.color_target_descriptions = targets;
  info.target_info.num_color_targets = key.target_count;
  // Format 0 in the key means the pass has no depth target.
  info.target_info.has_depth_stencil_target = key.depth_target_format != 0;
  info.target_info.depth_stencil_format = SDL_GPUTextureFormat(key.depth_target_format);
  SDL_GPUGraphicsPipeline* p = SDL_CreateGPUGraphicsPipeline(gpu_, &info);
  if (!p) FatalF("gfx: SDL_CreateGPUGraphicsPipeline: %s", SDL_GetError());
  stats_.pipelines_created++;
  return p;
}

// Looks the key up and makes a sampler on a miss. Distinct keys may still give equal samplers:
// biases of 15 and 20 both end up as 15.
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
  // With mipmapping off the range closes on min_lod, so a key with min_lod 2 samples level 2
  // alone; otherwise 1000 leaves the upper end open.
  info.max_lod = key.mip_mode == 255 ? key.min_lod : 1000.0f;
  SDL_GPUSampler* s = SDL_CreateGPUSampler(gpu_, &info);
  if (!s) FatalF("gfx: SDL_CreateGPUSampler: %s", SDL_GetError());
  sampler_cache_.emplace(key, s);
  return s;
}

// The scissor, first, count and textures stay zero for the caller to fill in. The viewport covers
// the whole pass with a depth range of 0 to 1.
GpuDevice::Cmd GpuDevice::InternalCmd(const PipelineKey& key, uint32_t code, bool textured, bool alpha_test) {
  Cmd c;
  std::memset(&c, 0, sizeof c);
  c.key = key;
  SamplerKey sk;
  std::memset(&sk, 0, sizeof sk);
  sk.anisotropy = 1;
  // A key of zeros means nearest filtering and repeat addressing. All eight slots get this
  // sampler, so none is left null.
  SDL_GPUSampler* s = Sampler(sk);
  for (SDL_GPUSampler*& p : c.samplers) p = s;
  c.viewport[2] = float(pass_width_);
  c.viewport[3] = float(pass_height_);
  c.viewport[5] = 1;
  c.shader_cmd = -1;
  VsUniforms vs;
  std::memset(&vs, 0, sizeof vs);
  // Codes under 256 have no texture sets, as the set count starts at bit 8: 0x44 takes 16 + 4 = 20
  // bytes, and 0x104 takes 16 + 8 = 24.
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
  // PushFs compares whole blocks with memcmp, so bytes left unset would make equal blocks look
  // different.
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

}  // namespace talvo::gfx::gpu
