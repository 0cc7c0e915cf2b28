// The GLSL text the graphics device puts between "#version 450\n" and the body
// of a compiled shader program. It is the contract between the shader compiler,
// whose output uses these names without declaring them, and the device, which
// fills the blocks at draw time. Every resource lives in descriptor set 0
// (DevicePrelude gives the layout of SDL's Vulkan backend).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace talvo::gfx {

inline constexpr std::string_view kGlslVersionLine = "#version 450\n";

inline constexpr std::string_view kVertexPrelude =
    "#define Z_FLOAT_BINDING set = 0, binding = 0\n"
    "#define Z_INT_BINDING set = 0, binding = 1\n"
    "#define Z_SAMPLER_BINDING(n) set = 0, binding = n\n"
    "layout(std140, set = 0, binding = 2) uniform z_vs_state { ivec4 z_in[16]; vec4 z_pixel; };\n"
    "layout(std430, set = 0, binding = 3) readonly buffer z_vertices { uint z_vb[]; };\n"
    // Little-endian word at any byte offset; an unaligned read takes the high
    // bytes of one word and the low bytes of the next (the device pads).
    "uint z_word(int b) {\n"
    "  int w = b >> 2, s = (b & 3) * 8;\n"
    "  return s == 0 ? z_vb[w] : (z_vb[w] >> s) | (z_vb[w + 1] << (32 - s));\n"
    "}\n"
    "float z_f(int b) { return uintBitsToFloat(z_word(b)); }\n"
    "int z_lo(uint w) { return int(w << 16) >> 16; }\n"
    "int z_hi(uint w) { return int(w) >> 16; }\n"
    // An input register filled as Direct3D 9 fills it from the declaration
    // type: missing components read 0, a missing w reads 1.
    "vec4 z_fetch(int slot) {\n"
    "  ivec4 d = z_in[slot];\n"
    "  if (d.z < 0) return vec4(0.0, 0.0, 0.0, 1.0);\n"
    "  int b = d.x + gl_VertexIndex * d.y;\n"
    "  uint w = z_word(b);\n"
    "  switch (d.z) {\n"
    "  case 0: return vec4(z_f(b), 0.0, 0.0, 1.0);\n"
    "  case 1: return vec4(z_f(b), z_f(b + 4), 0.0, 1.0);\n"
    "  case 2: return vec4(z_f(b), z_f(b + 4), z_f(b + 8), 1.0);\n"
    "  case 3: return vec4(z_f(b), z_f(b + 4), z_f(b + 8), z_f(b + 12));\n"
    "  case 4: return vec4(uvec4((w >> 16) & 0xFFu, (w >> 8) & 0xFFu, w & 0xFFu, w >> 24)) / 255.0;\n"
    "  case 5: return vec4(uvec4(w & 0xFFu, (w >> 8) & 0xFFu, (w >> 16) & 0xFFu, w >> 24));\n"
    "  case 6: return vec4(float(z_lo(w)), float(z_hi(w)), 0.0, 1.0);\n"
    "  case 7: { uint v = z_word(b + 4); return vec4(ivec4(z_lo(w), z_hi(w), z_lo(v), z_hi(v))); }\n"
    "  case 8: return vec4(uvec4(w & 0xFFu, (w >> 8) & 0xFFu, (w >> 16) & 0xFFu, w >> 24)) / 255.0;\n"
    "  case 9: return vec4(max(vec2(z_lo(w), z_hi(w)) / 32767.0, -1.0), 0.0, 1.0);\n"
    "  case 10: { uint v = z_word(b + 4); return max(vec4(ivec4(z_lo(w), z_hi(w), z_lo(v), z_hi(v))) / 32767.0, -1.0); }\n"
    "  case 11: return vec4(float(w & 0xFFFFu) / 65535.0, float(w >> 16) / 65535.0, 0.0, 1.0);\n"
    "  case 12: { uint v = z_word(b + 4); return vec4(uvec4(w & 0xFFFFu, w >> 16, v & 0xFFFFu, v >> 16)) / 65535.0; }\n"
    "  case 13: return vec4(float(w & 0x3FFu), float((w >> 10) & 0x3FFu), float((w >> 20) & 0x3FFu), 1.0);\n"
    "  case 14: return vec4(max(vec3(int(w << 22) >> 22, int(w << 12) >> 22, int(w << 2) >> 22) / 511.0, -1.0), 1.0);\n"
    "  case 15: return vec4(unpackHalf2x16(w), 0.0, 1.0);\n"
    "  case 16: return vec4(unpackHalf2x16(w), unpackHalf2x16(z_word(b + 4)));\n"
    "  }\n"
    "  return vec4(0.0, 0.0, 0.0, 1.0);\n"
    "}\n"
    // Direct3D 9 puts pixel centres on integers, the GPU on halves: one
    // z_pixel step in clip space is half a pixel, right and down.
    "vec4 z_position(vec4 p) { return vec4(p.x + p.w * z_pixel.x, p.y - p.w * z_pixel.y, p.z, p.w); }\n";

inline constexpr std::string_view kPixelPrelude =
    "#define Z_FLOAT_BINDING set = 0, binding = 0\n"
    "#define Z_INT_BINDING set = 0, binding = 1\n"
    "#define Z_SAMPLER_BINDING(n) set = 0, binding = n\n"
    "layout(std140, set = 0, binding = 2) uniform z_ps_state { ivec4 z_alpha; vec4 z_bias[4]; };\n"
    "#define Z_BIAS(n) z_bias[(n) >> 2][(n) & 3]\n"
    "vec2 z_vpos() { return gl_FragCoord.xy - 0.5; }\n"
    "float z_vface() { return gl_FrontFacing ? 1.0 : -1.0; }\n"
    // The alpha test on the alpha at 8-bit precision. roundEven, not round:
    // round leaves exact halves to the implementation, and the fixed-function
    // path rounds to even.
    "void z_color0(inout vec4 c) {\n"
    "  int a = int(roundEven(clamp(c.a, 0.0, 1.0) * 255.0));\n"
    "  int ref = z_alpha.y;\n"
    "  bool pass = true;\n"
    "  switch (z_alpha.x) {\n"
    "  case 1: pass = false; break;\n"
    "  case 2: pass = a < ref; break;\n"
    "  case 3: pass = a == ref; break;\n"
    "  case 4: pass = a <= ref; break;\n"
    "  case 5: pass = a > ref; break;\n"
    "  case 6: pass = a != ref; break;\n"
    "  case 7: pass = a >= ref; break;\n"
    "  }\n"
    "  if (!pass) discard;\n"
    "}\n";

// The prelude of a stage: 0 vertex, any other value pixel.
constexpr std::string_view GlslPrelude(uint8_t stage) { return stage == 0 ? kVertexPrelude : kPixelPrelude; }

// The prelude with the binding layout of the backend in use. Metal takes the
// text above as it stands (set 0 everywhere; SPIRV-Cross keeps the binding
// numbers as buffer, texture and sampler indices). SDL's Vulkan backend wants
// per-stage descriptor sets instead: a vertex shader's samplers and then its
// storage buffer in set 0 (so z_vertices follows the last sampler) and its
// uniform buffers in set 1; a pixel shader's samplers in set 2 and uniform
// buffers in set 3. Only the binding texts change; names and code do not.
inline std::string DevicePrelude(uint8_t stage, uint32_t vertex_samplers, bool vulkan) {
  std::string p(GlslPrelude(stage));
  if (!vulkan) return p;
  const std::string uniforms = stage == 0 ? "set = 1" : "set = 3", samplers = stage == 0 ? "set = 0" : "set = 2";
  auto replace = [&p](std::string_view from, const std::string& to) {
    size_t at = p.find(from);
    if (at != std::string::npos) p.replace(at, from.size(), to);
  };
  replace("Z_FLOAT_BINDING set = 0,", "Z_FLOAT_BINDING " + uniforms + ",");
  replace("Z_INT_BINDING set = 0,", "Z_INT_BINDING " + uniforms + ",");
  replace("Z_SAMPLER_BINDING(n) set = 0,", "Z_SAMPLER_BINDING(n) " + samplers + ",");
  replace("std140, set = 0, binding = 2", "std140, " + uniforms + ", binding = 2");
  replace("std430, set = 0, binding = 3", "std430, set = 0, binding = " + std::to_string(vertex_samplers));
  return p;
}

}  // namespace talvo::gfx
