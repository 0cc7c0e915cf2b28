// The two conversion steps of translated shaders: GLSL to SPIR-V with glslang
// (Vulkan 1.0 rules), and SPIR-V to Metal Shading Language with SPIRV-Cross
// (MSL 2.1, resource indices from the binding decorations).
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "gfx/device.h"

namespace talvo::gfx {

// 0 vertex shader, any other value fragment shader.
using ShaderStage = uint32_t;

TALVO_GFX_API bool GlslToSpirv(const std::string& glsl, ShaderStage stage, std::vector<uint32_t>* spirv,
                               std::string* log);
TALVO_GFX_API bool SpirvToMsl(const std::vector<uint32_t>& spirv, std::string* msl, std::string* error);

}  // namespace talvo::gfx
