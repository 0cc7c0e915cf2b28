// Bytecode translator: the second pass, which assembles the GLSL body.
#include <algorithm>
#include <cstdio>

#include "hlsl/bytecode_translator.h"

namespace talvo::hlsl::bytecode {

namespace {

// Exact bit patterns, NaNs and negative zero included.
std::string FloatBitsExpr(uint32_t bits) {
  char buf[40];
  // 0x3F800000 becomes uintBitsToFloat(0x3F800000u), which is 1.0. The text takes 28 characters
  // and a terminator, within the buffer.
  std::snprintf(buf, sizeof buf, "uintBitsToFloat(0x%08Xu)", bits);
  return buf;
}

}  // namespace

// Appends to main's text while current_label_ is -1 and otherwise to that label's subroutine,
// which the map creates on first use. A negative indent counts as zero.
void Translator::Line(const std::string& text) {
  std::string& out = current_label_ == -1 ? body_ : subroutines_[static_cast<uint32_t>(current_label_)];
  out.append(static_cast<size_t>(std::max(indent_, 0)) * 2, ' ');
  out += text;
  out += '\n';
}

// The first request for a location declares it and records the semantic; later ones just return
// the name. Direction and centroid qualifier are therefore fixed by the first call.
std::string Translator::Varying(Semantic semantic, bool output, uint32_t modifier) {
  int loc = VaryingLocation(semantic);
  if (loc < 0) Refuse("semantic usage " + std::to_string(semantic.usage) + " cannot be a varying");
  std::string name = "z_var" + std::to_string(loc);
  if (declared_varyings_.insert(name).second) {
    globals_ += "layout(location = " + std::to_string(loc) + ") " + ((modifier & 4) ? "centroid " : "") +
                (output ? "out" : "in") + " vec4 " + name + ";\n";
    program_->varyings.push_back(semantic);
  }
  return name;
}

// Instructions are written first because they discover what the declarations must contain, such as
// samplers and use of the int block. The other pieces are built as separate strings and joined at
// the end in the order GLSL needs.
void Translator::Emit() {
  indent_ = 1;
  for (size_t i = 0; i < instructions_.size(); ++i) {
    const Ins& ins = instructions_[i];
    // Once main has ended, code outside a subroutine is dropped until the next label.
    if (main_ended_ && ins.opcode != kLabel && current_label_ == -1) continue;
    Instruction(i);
  }
  CheckBlocksClosed();
  // A subroutine still open at the end of the stream gets its closing brace here. Line needs
  // current_label_ until that brace is written, so the reset comes after it.
  if (current_label_ != -1) {
    indent_ = 0;
    Line("}");
    current_label_ = -1;
  }
  CheckCalls();

  const std::string ind = "  ";
  std::string header = "// " + ShaderName() + ", translated from shader bytecode\n";
  // GLSL has no zero-length arrays, so a shader without float constants gets no block.
  if (float_count_ != 0) {
    header += "layout(std140, Z_FLOAT_BINDING) uniform z_float_regs { vec4 c[" + std::to_string(float_count_) +
              "]; };\n";
    program_->float_registers = float_count_;
  }
  if (uses_int_bool_) header += "layout(std140, Z_INT_BINDING) uniform z_int_regs { ivec4 z_i[16]; ivec4 z_b[4]; };\n";
  for (uint32_t n : samplers_used_) {
    uint32_t t = sampler_types_[n];
    header += "layout(Z_SAMPLER_BINDING(" + std::to_string(n) + ")) uniform " +
              (t == 14 ? "samplerCube" : t == 13 ? "sampler3D" : "sampler2D") + " z_s" + std::to_string(n) + ";\n";
    program_->samplers.push_back(Sampler{n, t});
  }

  // These become globals in the GLSL despite the string's name, since subroutines and main share
  // the registers. At least one temporary is declared, as an array size must be positive.
  uint32_t temps = std::max(temp_count_, 1u);
  std::string locals = "vec4 z_t[" + std::to_string(temps) + "];\nivec4 z_a0;\nint z_aL;\nbvec4 z_p0;\n";
  for (const auto& [k, words] : float_defs_) locals += "vec4 z_dc" + std::to_string(k) + ";\n";
  if (pixel()) {
    locals += "vec4 z_v[16];\nvec4 z_oc[4];\nvec4 z_odepth;\n";
    if (major_ == 1) locals += "vec4 z_tx[8];\n";
    if (major_ < 3) locals += "vec4 z_tc[8];\n";
  } else {
    locals += "vec4 z_v[16];\n";
    if (major_ < 3) {
      locals += "vec4 z_opos, z_ofog, z_opts;\nvec4 z_od[2];\nvec4 z_ot[8];\n";
    } else {
      locals += "vec4 z_o[12];\n";
    }
  }

  // GLSL leaves plain globals undefined, so temporaries are cleared at the start of main.
  std::string prologue = ind + "for (int i = 0; i < " + std::to_string(temps) + "; i++) z_t[i] = vec4(0.0);\n";
  for (const auto& [k, words] : float_defs_) {
    prologue += ind + "z_dc" + std::to_string(k) + " = vec4(" + FloatBitsExpr(words[0]) + ", " +
                FloatBitsExpr(words[1]) + ", " + FloatBitsExpr(words[2]) + ", " + FloatBitsExpr(words[3]) + ");\n";
  }
  if (pixel() && major_ < 3) {
    for (uint32_t n : colour_inputs_) {
      // Centroid marks are keyed by usage number, 10 for colour here and 5 for texture coordinates
      // below; 4 is the bit that Varying tests.
      uint32_t mod = centroid_inputs_.count({10, n}) ? 4 : 0;
      prologue += ind + "z_v[" + std::to_string(n) + "] = " +
                  Varying(Semantic{static_cast<uint32_t>(Usage::Color), n}, false, mod) + ";\n";
    }
    for (uint32_t n : texcoords_used_) {
      uint32_t mod = centroid_inputs_.count({5, n}) ? 4 : 0;
      prologue += ind + "z_tc[" + std::to_string(n) + "] = " +
                  Varying(Semantic{static_cast<uint32_t>(Usage::TexCoord), n}, false, mod) + ";\n";
    }
  }
  if (pixel() && major_ == 3) {
    for (const auto& [r, input] : ps_inputs_) {
      const auto& [semantic, modifier] = input;
      // Position is not passed as a varying, so a register declared for it reads as zero.
      if (semantic.usage != static_cast<uint32_t>(Usage::Position)) {
        prologue += ind + "z_v[" + std::to_string(r) + "] = " + Varying(semantic, false, modifier) + ";\n";
      } else {
        prologue += ind + "z_v[" + std::to_string(r) + "] = vec4(0.0);\n";
      }
    }
  }
  if (!pixel()) {
    for (const auto& [r, semantic] : vs_inputs_) {
      // Slots follow register order, not register numbers: with the list empty at first, inputs in
      // registers 0 and 3 fetch slots 0 and 1.
      size_t slot = program_->inputs.size();
      program_->inputs.push_back(semantic);
      prologue += ind + "z_v[" + std::to_string(r) + "] = z_fetch(" + std::to_string(slot) + ");\n";
    }
    if (major_ < 3) {
      // Outputs need defaults because the shader may write them partly or not at all.
      prologue += ind + "z_opos = vec4(0.0); z_ofog = vec4(0.0); z_opts = vec4(1.0);\n";
      prologue += ind + "for (int i = 0; i < 2; i++) z_od[i] = vec4(0.0, 0.0, 0.0, 1.0);\n";
      prologue += ind + "for (int i = 0; i < 8; i++) z_ot[i] = vec4(0.0, 0.0, 0.0, 1.0);\n";
    } else {
      prologue += ind + "for (int i = 0; i < 12; i++) z_o[i] = vec4(0.0, 0.0, 0.0, 1.0);\n";
    }
  }

  std::string epilogue;
  if (pixel()) {
    std::vector<uint32_t> colours;
    // Version 1 pixel shaders return their colour in temporary 0, so it is copied to colour output
    // 0.
    if (major_ == 1) {
      epilogue += ind + "z_oc[0] = z_t[0];\n";
      colours.push_back(0);
    }
    for (const auto& [type, n] : outputs_written_)
      if (type == kColorOut) colours.push_back(n);
    for (uint32_t n : colours) {
      // z_oc has four elements, so a higher number is refused before it serves as an index or a
      // bit position.
      if (n > 3) Refuse("bad colour output");
      // The bit keeps an output from being declared twice, as when the 0 pushed above for version
      // 1 is also in outputs_written_.
      if (program_->render_targets & (1u << n)) continue;
      program_->render_targets |= 1u << n;
      globals_ += "layout(location = " + std::to_string(n) + ") out vec4 z_c" + std::to_string(n) + ";\n";
      epilogue += ind + "z_c" + std::to_string(n) + " = z_oc[" + std::to_string(n) + "];\n";
    }
    // gl_FragDepth is assigned only when the shader writes the depth output, since an assignment
    // replaces the interpolated depth.
    if (std::any_of(outputs_written_.begin(), outputs_written_.end(),
                    [](const auto& o) { return o.first == kDepthOut; })) {
      epilogue += ind + "gl_FragDepth = z_odepth.x;\n";
      program_->writes_depth = true;
    }
    if (program_->render_targets & 1) epilogue += ind + "z_color0(z_c0);\n";
  } else if (major_ < 3) {
    // Position is stored whether or not the shader set it, so the loop below has no case for
    // kRastOut 0.
    epilogue += ind + "gl_Position = z_position(z_opos);\n";
    for (const auto& [type, n] : outputs_written_) {
      std::string num = std::to_string(n);
      if (type == kRastOut && n == 1) {
        epilogue += ind + Varying(Semantic{static_cast<uint32_t>(Usage::Fog), 0}, true, 0) +
                    " = vec4(z_ofog.x, 0.0, 0.0, 1.0);\n";
      } else if (type == kRastOut && n == 2) {
        epilogue += ind + "gl_PointSize = z_opts.x;\n";
        program_->writes_point_size = true;
      } else if (type == kAttrOut) {
        // Colours are limited to 0..1 before interpolation in these versions; the version 3
        // outputs below pass unclamped.
        epilogue += ind + Varying(Semantic{static_cast<uint32_t>(Usage::Color), n}, true, 0) + " = clamp(z_od[" +
                    num + "], 0.0, 1.0);\n";
      } else if (type == kTexCrdOut) {
        epilogue += ind + Varying(Semantic{static_cast<uint32_t>(Usage::TexCoord), n}, true, 0) + " = z_ot[" +
                    num + "];\n";
      }
    }
  } else {
    for (const auto& [r, semantic] : vs_outputs_) {
      std::string o = "z_o[" + std::to_string(r) + "]";
      // Only position 0 drives gl_Position; a position with another index goes on to Varying,
      // which refuses a semantic that has no location.
      if (semantic.usage == static_cast<uint32_t>(Usage::Position) && semantic.index == 0) {
        epilogue += ind + "gl_Position = z_position(" + o + ");\n";
      } else if (semantic.usage == static_cast<uint32_t>(Usage::PSize)) {
        epilogue += ind + "gl_PointSize = " + o + ".x;\n";
        program_->writes_point_size = true;
      } else if (semantic.usage == static_cast<uint32_t>(Usage::Fog)) {
        epilogue += ind + Varying(semantic, true, 0) + " = vec4(" + o + ".x, 0.0, 0.0, 1.0);\n";
      } else {
        epilogue += ind + Varying(semantic, true, 0) + " = " + o + ";\n";
      }
    }
  }

  std::string helpers;
  if (relative_constants_) {
    helpers += "vec4 z_crel(int i) {\n";
    // Definitions are tested first, so they hide the uniform array just as they do in RegText. An
    // index outside the array, such as -1, gives zero.
    for (const auto& [k, words] : float_defs_)
      helpers += "  if (i == " + std::to_string(k) + ") return z_dc" + std::to_string(k) + ";\n";
    helpers += "  return i >= 0 && i < " + std::to_string(float_count_) + " ? c[i] : vec4(0.0);\n}\n";
  }
  if (helpers_.count("lit")) {
    // lit leaves z at 0 unless both x and y are positive; pow(0, p) for p <= 0
    // is undefined in GLSL, so y <= 0 must not reach it.
    helpers +=
        "vec4 z_lit(vec4 s) {\n  float p = clamp(s.w, -128.0, 128.0);\n"
        "  return vec4(1.0, max(s.x, 0.0), s.x > 0.0 && s.y > 0.0 ? pow(s.y, p) : 0.0, 1.0);\n}\n";
  }
  if (helpers_.count("expp"))
    helpers += "vec4 z_expp1(float s) { return vec4(exp2(floor(s)), fract(s), exp2(s), 1.0); }\n";
  if (helpers_.count("logp")) {
    // For s = 10, e is 3, the second component is 10 / 8 = 1.25 and the third is log2(10).
    helpers +=
        "vec4 z_logp1(float s) {\n  float a = abs(s), e = floor(log2(a));\n"
        "  return vec4(e, a / exp2(e), log2(a), 1.0);\n}\n";
  }

  std::string prototypes;
  // Subroutines are emitted in label order, so prototypes let one call another that comes later.
  for (uint32_t n : labels_) prototypes += "void z_l" + std::to_string(n) + "();\n";
  std::string subroutines;
  for (const auto& [n, text] : subroutines_) subroutines += text;

  // Declarations precede their uses, and body_ sits between prologue and epilogue so that inputs
  // are loaded before it and outputs stored after it.
  program_->glsl = header + globals_ + "\n" + locals + helpers + prototypes + subroutines + "\n" +
                   "void main() {\n" + prologue + body_ + epilogue + "}\n";
}

}  // namespace talvo::hlsl::bytecode
