// The graphics device's life: creation (the fixed-function shaders, the
// dummy textures, the formats this GPU supports) and release.
#include <cstdio>

#include "gfx/gpu_device_impl.h"
#include "gfx/shaders/ff_shaders.h"

namespace talvo::gfx::gpu {

// Only stores its arguments; nothing on the GPU exists until Init succeeds.
GpuDevice::GpuDevice(SDL_Window* window, const GpuSeams& seams) : window_(window), seams_(seams) {}

// Makes a single-sample texture and returns null on failure, which callers must check. The layers
// argument is the depth for a 3D texture and the face count, 6, for a cube.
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

// A missing device or a window that cannot be claimed returns false, so the caller can go without
// this device. Later failures, of the shaders or dummy textures, are fatal. Whatever was made
// before a false return is left to the destructor.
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
  // Recorded so that the destructor gives the window back only if the claim succeeded.
  claimed_ = true;

  SDL_GPUShaderCreateInfo vs{};
  vs.format = format;
  vs.stage = SDL_GPU_SHADERSTAGE_VERTEX;
  // These resource counts must match what the embedded shaders declare, in the MSL and the SPIR-V
  // form alike; a change to the shaders' bindings has to be repeated here.
  vs.num_storage_buffers = 1;
  vs.num_uniform_buffers = 1;
  SDL_GPUShaderCreateInfo fs{};
  fs.format = format;
  fs.stage = SDL_GPU_SHADERSTAGE_FRAGMENT;
  fs.num_samplers = 8;
  fs.num_uniform_buffers = 1;
#ifdef TALVO_GFX_SHADER_MSL
  vs.code = reinterpret_cast<const Uint8*>(kFfVertMsl);
  // The MSL source is text ending in a zero, so its length is measured at run time. The SPIR-V
  // below is measured with sizeof, which works only while its declaration stays an array and not a
  // pointer.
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
  // The fragment shader is tried only if the vertex shader was made, so the error reported belongs
  // to the first failure.
  ff_fragment_ = ff_vertex_ ? SDL_CreateGPUShader(gpu_, &fs) : nullptr;
  if (!ff_vertex_ || !ff_fragment_) FatalF("gfx: compiling the fixed-function shaders: %s", SDL_GetError());

  const SDL_GPUTextureFormat bc[3] = {SDL_GPU_TEXTUREFORMAT_BC1_RGBA_UNORM, SDL_GPU_TEXTUREFORMAT_BC2_RGBA_UNORM,
                                      SDL_GPU_TEXTUREFORMAT_BC3_RGBA_UNORM};
  const unsigned bc_numbers[3] = {19, 21, 23};
  for (int i = 0; i < 3; i++) {
    // One unsupported format turns bc_ok_ off for all three, though the loop goes on so that each
    // missing one gets its own warning.
    if (!Supports(seams_.bc, bc[i], SDL_GPU_TEXTURETYPE_2D, SDL_GPU_TEXTUREUSAGE_SAMPLER)) {
      WarnF("gfx: this GPU cannot sample format %u (DXT)\n", bc_numbers[i]);
      bc_ok_ = false;
    }
  }
  // Depth with and without stencil is chosen separately, so a GPU may end up with a 24-bit format
  // for one and a 32-bit float format for the other.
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
  // Both colours have full alpha, so the black textures are opaque black and not transparent.
  const uint32_t w = 0xFFFFFFFF, b = 0xFF000000;
  QueueUpload(white_, 0, 0, 0, 1, 1, reinterpret_cast<const uint8_t*>(&w), 4, 1, 4, false, false, 0);
  QueueUpload(black_, 0, 0, 0, 1, 1, reinterpret_cast<const uint8_t*>(&b), 4, 1, 4, false, false, 0);
  // Each cube face is a layer of its own and needs its own upload.
  for (uint32_t face = 0; face < 6; face++)
    QueueUpload(black_cube_, 0, 0, 0, 1, 1, reinterpret_cast<const uint8_t*>(&b), 4, 1, 4, false, false, face);
  QueueUpload(black_volume_, 0, 0, 0, 1, 1, reinterpret_cast<const uint8_t*>(&b), 4, 1, 4, false, false, 0);
  std::fprintf(stderr, "gfx: SDL_GPU (%s)\n", SDL_GetGPUDeviceDriver(gpu_));
  return true;
}

// Also cleans up after an Init that returned false, which is why many handles are tested before
// release.
GpuDevice::~GpuDevice() {
  if (!gpu_) return;
  // Nothing may still be running on the GPU while its resources are torn down.
  SDL_WaitForGPUIdle(gpu_);
  for (SDL_GPUFence* f : fences_) SDL_ReleaseGPUFence(gpu_, f);
  // Reads that were started but never finished still hold a fence and perhaps a buffer. Only
  // buffers they own are freed here, as download_ is released once further down.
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
  // The window must be released while the device still exists. It is not destroyed, since it came
  // from the caller.
  if (claimed_) SDL_ReleaseWindowFromGPUDevice(gpu_, window_);
  SDL_DestroyGPUDevice(gpu_);
}

}  // namespace talvo::gfx::gpu

namespace talvo::gfx {

// Returns null when Init fails; the half-built device is then destroyed on the way out, which
// releases anything it had already acquired.
std::unique_ptr<Device> CreateGpuDeviceWith(SDL_Window* window, const GpuSeams& seams) {
  auto device = std::make_unique<gpu::GpuDevice>(window, seams);
  if (!device->Init()) return nullptr;
  return device;
}

std::unique_ptr<Device> CreateGpuDevice(SDL_Window* window) { return CreateGpuDeviceWith(window, GpuSeams{}); }

// A device of another kind is not an error: the cast yields null and the caller gets default
// statistics.
GpuStats StatsOf(Device& device) {
  if (auto* g = dynamic_cast<gpu::GpuDevice*>(&device)) return g->Stats();
  return GpuStats{};
}

}  // namespace talvo::gfx
