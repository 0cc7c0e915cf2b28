// The graphics device: translated shaders.
#include <cstdio>

#include "gfx/glsl_prelude.h"
#include "gfx/gpu_device_impl.h"
#include "gfx/shader_compile.h"
#include "hlsl/program.h"

namespace talvo::gfx::gpu {

// Limits of what a translated shader may declare: what the draw can bind
// (16 pixel and 4 vertex texture slots, 16 vertex input slots) and the float
// registers of shader model 3.
constexpr uint32_t kPixelSamplers = 16, kVertexSamplers = 4, kInputSlots = 16, kFloatRegisters = 256;

// Joins the version line, the device prelude and the program's own GLSL into one source, compiles
// it to SPIR-V (and on to MSL where SDL is given that) and stores the SDL shader under a new id.
// Programs beyond the limits get id 0 and a warning before any compiling; a failed compile goes to
// FatalF instead.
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
    // The count is the highest register plus one, not the number of samplers: registers 0 and 3
    // give 4, and DrawShader fills the gaps 1 and 2 as well.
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
  // DrawShader fills three buffers for each stage: float registers, integer and boolean registers,
  // and draw state. They are uniform slots 0 to 2 for the vertex stage and 3 to 5 for the pixel
  // stage.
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

// Recorded draws hold shader ids and pipelines are keyed by them, so the batch is flushed first,
// then the pipelines built on this shader are released, and the shader itself goes last. An
// unknown id does nothing.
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

// Returns the pipeline for a full draw state, creating it on the first miss. Both shader ids must
// still be in shaders_, because at() throws for an unknown id; DrawShader has looked them up
// before it calls.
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

// Appends one uniform block to shader_uniforms_ and notes its offset and size in the command. When
// the last recorded shader draw has the same bytes in the same slot, its block is shared, so a run
// of draws with unchanged registers stores them once. Older draws are not searched.
void GpuDevice::PushUniform(ShaderCmd& cmd, int slot, const void* data, uint32_t length) {
  static const uint8_t kZero[16] = {};
  // A missing or empty block becomes 16 zero bytes, so the slot is never left with a size of 0.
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

// Turns one set of 14 Direct3D 9 sampler states, indexed by their D3DSAMP numbers, into a sampler
// key; null selects the defaults. The key is zeroed as raw bytes first, so its padding cannot
// differ between equal keys.
SamplerKey GpuDevice::D3D9Sampler(const uint32_t* states) {
  static const uint32_t kDefaults[14] = {0, 1, 1, 1, 0, 1, 1, 0, 0, 0, 1, 0, 0, 0};
  const uint32_t* st = states ? states : kDefaults;
  SamplerKey k;
  std::memset(&k, 0, sizeof k);
  k.min_filter = st[6] > 1 ? SDL_GPU_FILTER_LINEAR : SDL_GPU_FILTER_NEAREST;
  k.mag_filter = st[5] >= 2 ? SDL_GPU_FILTER_LINEAR : SDL_GPU_FILTER_NEAREST;
  // 255 marks a sampler without mipmapping; 0 and 1 are SDL's nearest and linear mip modes.
  k.mip_mode = st[7] == 0 ? 255 : st[7] == 1 ? 0 : 1;
  auto address = [](uint32_t a) -> uint8_t {
    // SDL has no mirror-once or border addressing: 5 falls back to plain mirroring and 4 to the
    // edge texel.
    if (a == 2 || a == 5) return SDL_GPU_SAMPLERADDRESSMODE_MIRRORED_REPEAT;
    if (a == 3 || a == 4) return SDL_GPU_SAMPLERADDRESSMODE_CLAMP_TO_EDGE;
    return SDL_GPU_SAMPLERADDRESSMODE_REPEAT;
  };
  k.address_u = address(st[1]);
  k.address_v = address(st[2]);
  k.address_w = address(st[3]);
  k.anisotropy = 1;
  // Anisotropy applies when either filter asks for it with value 3, and is held within 1 to 16: a
  // state of 0 gives 1.
  if (st[5] == 3 || st[6] == 3) k.anisotropy = uint8_t(std::clamp<uint32_t>(st[10], 1, 16));
  k.lod_bias = 0;  // the shaders apply the bias themselves (Z_BIAS)
  // Direct3D's maximum mip level names the most detailed level allowed, which is a lower bound on
  // the level of detail here.
  k.min_lod = float(st[9]);
  return k;
}

// Records one draw with translated shaders; the drawing itself waits for the flush. It checks the
// shaders, the vertex count and the scissor, builds the pipeline key, copies vertices, indices and
// uniforms into the batch's buffers, chooses textures, and then appends a ShaderCmd and a Cmd that
// refers to it. The early returns all come before the first append, so a rejected draw adds
// nothing to the batch.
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
    // A fan is drawn as a triangle list. Here n still counts its source vertices, 5 for three
    // triangles; AppendIndices gives the final index count.
    case 6: prim = SDL_GPU_PRIMITIVETYPE_TRIANGLELIST, n = c + 2ull; break;
    default: return;
  }
  // The counts are 64-bit so that this test sees the true size: 0x60000000 list triangles need
  // 0x120000000 vertices, which would wrap in 32 bits.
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
  // Targets 1 to 3 take their write masks from states 190 to 192. A target that is not bound gets
  // mask 0, so leftover states do not lead to extra pipelines.
  for (uint32_t t = 1; t < 4; t++) key.write_masks[t - 1] = pass_count_ > t ? uint8_t(rs[189 + t] & 0xF) : 0;
  key.vs = d.vertex_shader;
  key.ps = d.pixel_shader;
  key.alpha_src = key.key.src_factor;
  key.alpha_dst = key.key.dst_factor;
  key.alpha_op = key.key.blend_op;
  // Without separate alpha blending, alpha repeats the colour factors and operation. A separate
  // operation outside 1 to 5 becomes add.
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
    // Type -1 marks an input without data. It stays for inputs that have no element, an unknown
    // type or a stream with no data.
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
      // The whole span is reserved and zeroed, so vertices beyond the end of the stream's data
      // read as zeros.
      vertex_bytes_.resize(dest + size_t(span) + 8, 0);
      if (start >= 0 && start < end)
        std::memcpy(vertex_bytes_.data() + dest, static_cast<const uint8_t*>(st.data) + start, size_t(end - start));
      // The base is moved back by min vertices so that unshifted indices work: with min 100,
      // stride 32 and dest 6400 the base is 3200, and vertex 100 is found at 3200 + 3200 = 6400.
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
      // Only vertices min to hi were copied, so an index outside them is clamped; otherwise it
      // would reach bytes of another stream or draw.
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
    // Sixteen integer registers of four components come first, then sixteen booleans, each as 0 or
    // 1 in a word of its own.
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
  // Comparison 8 is "always", so a disabled alpha test passes each pixel.
  z_ps_state[0] = rs[kRsAlphaTestEnable] ? rs[kRsAlphaFunc] : 8;
  z_ps_state[1] = rs[kRsAlphaRef] & 0xFF;
  if (d.sampler_states)
    for (int t = 0; t < 16; t++) z_ps_state[4 + t] = d.sampler_states[14 * t + 8];
  // Words 4 to 19 carry the raw bits of each pixel sampler's mip bias, which D3D9Sampler leaves
  // out of the sampler key.
  PushUniform(sc, 5, z_ps_state, sizeof z_ps_state);

  sc.vertex_samplers = vs.sampler_count;
  sc.pixel_samplers = ps.sampler_count;
  for (uint32_t slot = 0; slot < 20; slot++) {
    const Shader& owner = slot < 16 ? ps : vs;
    uint32_t reg = slot < 16 ? slot : slot - 16;
    if (reg >= owner.sampler_count) continue;
    uint32_t type = owner.sampler_types[reg];
    // The bound texture must be of the kind the shader declares, where 13 is a volume and 14 a
    // cube. An unknown id, a mismatch or any volume sampler keeps the black texture of the
    // declared kind. Slots 16 to 19 are vertex registers 0 to 3.
    SDL_GPUTexture* t = type == 13 ? black_volume_ : type == 14 ? black_cube_ : black_;
    auto it = textures_.find(d.textures[slot]);
    if (it != textures_.end() && type != 13 && it->second.cube == (type == 14)) t = it->second.texture;
    sc.textures[slot] = t;
    sc.samplers[slot] = Sampler(D3D9Sampler(d.sampler_states ? d.sampler_states + 14 * slot : nullptr));
  }
  // Called for its effect: a new pipeline is created while the draw is recorded, and the returned
  // pointer is not needed.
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

}  // namespace talvo::gfx::gpu
