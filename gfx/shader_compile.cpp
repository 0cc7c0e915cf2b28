/*
 * Turns GLSL text into SPIR-V words by parsing, linking and emitting them, and SPIR-V words into
 * Metal source. The steps are separate calls, so the caller passes the words on. Both return false
 * with a message in their last argument on a reported failure.
 */
#include "gfx/shader_compile.h"

#include <glslang/Public/ResourceLimits.h>
#include <glslang/Public/ShaderLang.h>
#include <glslang/SPIRV/GlslangToSpv.h>
#include <spirv_cross/spirv_msl.hpp>

#include <exception>
#include <mutex>

namespace talvo::gfx {

bool GlslToSpirv(const std::string& glsl, ShaderStage stage, std::vector<uint32_t>* spirv, std::string* log) {
  static std::once_flag once;
  // Concurrent first callers wait here until glslang's process-wide setup is done, which parsing
  // needs.
  std::call_once(once, [] { glslang::InitializeProcess(); });
  EShLanguage language = stage == 0 ? EShLangVertex : EShLangFragment;
  glslang::TShader shader(language);
  const char* text = glsl.c_str();
  shader.setStrings(&text, 1);
  shader.setEnvInput(glslang::EShSourceGlsl, language, glslang::EShClientVulkan, 100);
  shader.setEnvClient(glslang::EShClientVulkan, glslang::EShTargetVulkan_1_0);
  shader.setEnvTarget(glslang::EShTargetSpv, glslang::EShTargetSpv_1_0);
  const EShMessages messages = EShMessages(EShMsgSpvRules | EShMsgVulkanRules);
  if (!shader.parse(GetDefaultResources(), 450, false, messages)) {
    *log = shader.getInfoLog();
    return false;
  }
  // Declared after the shader so that it is destroyed first, because it keeps a pointer to it.
  glslang::TProgram program;
  program.addShader(&shader);
  if (!program.link(messages)) {
    *log = program.getInfoLog();
    return false;
  }
  // Cleared only once linking has succeeded, so a false return leaves the caller's old words.
  spirv->clear();
  glslang::GlslangToSpv(*program.getIntermediate(language), *spirv);
  return true;
}

bool SpirvToMsl(const std::vector<uint32_t>& spirv, std::string* msl, std::string* error) {
  // The constructor parses the words and can throw too, so it belongs inside the try.
  try {
    spirv_cross::CompilerMSL compiler(spirv);
    spirv_cross::CompilerMSL::Options options = compiler.get_msl_options();
    options.set_msl_version(2, 1, 0);
    options.enable_decoration_binding = true;
    options.enable_clip_distance_user_varying = false;
    compiler.set_msl_options(options);
    *msl = compiler.compile();
    return true;
  } catch (const std::exception& e) {
    *error = e.what();
    return false;
  }
}

}  // namespace talvo::gfx
