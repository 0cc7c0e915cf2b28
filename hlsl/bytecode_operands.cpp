// Bytecode translator: source operands, destination registers and writes.
#include "hlsl/bytecode_translator.h"

namespace talvo::hlsl::bytecode {

namespace {

const char kLetters[] = "xyzw";

std::string Num(uint32_t n) { return std::to_string(n); }

// A signed decimal GLSL int literal; the most negative value has no literal.
std::string IntLiteral(uint32_t bits) {
  // The cast reads the word as two's complement, so 0xFFFFFFFF becomes -1.
  int32_t v = static_cast<int32_t>(bits);
  if (v == INT32_MIN) return "(-2147483647 - 1)";
  return std::to_string(v);
}

std::string OutOfRange(uint32_t n, uint32_t type) {
  return "register number " + Num(n) + " out of range for register type " + Num(type);
}

}  // namespace

// Two bits select each component, lowest pair first: 0x1B gives ".wzyx" and 0x00 gives ".xxxx".
// The identity 0xE4 gives no text, so the register is then named whole.
std::string Translator::Swizzle(uint32_t swizzle) {
  swizzle &= 0xFF;
  if (swizzle == 0xE4) return "";
  std::string s = ".";
  for (int i = 0; i < 4; ++i) s += kLetters[(swizzle >> (2 * i)) & 3];
  return s;
}

// Returns the letters without a dot, which the caller adds: 5 gives "xz", and 0 gives an empty
// string.
std::string Translator::Mask(uint32_t mask) {
  std::string s;
  for (int i = 0; i < 4; ++i)
    if (mask & (1u << i)) s += kLetters[i];
  return s;
}

// Just the low three bits count; 0 and 7 have no operator and are refused.
std::string Translator::Cmp(uint32_t code) {
  switch (code & 7) {
    case 1: return ">";
    case 2: return "==";
    case 3: return ">=";
    case 4: return "<";
    case 5: return "!=";
    case 6: return "<=";
    default: Refuse("bad comparison");
  }
}

// Both results are int expressions, since z_aL is an int and z_a0 an ivec4, so a register number
// can be added to them directly.
std::string Translator::RelIndex(const Param& p) {
  if (p.rel_type == kLoopReg) return "z_aL";
  if (p.rel_type == kAddrOrTexture) return std::string("z_a0.") + kLetters[p.rel_component & 3];
  Refuse("unsupported relative address register");
}

std::string Translator::IntReg(uint32_t n) {
  if (n >= 16) Refuse(OutOfRange(n, kConstInt));
  // A register defined in the shader becomes a literal and needs no uniform; otherwise
  // uses_int_bool_ makes Emit declare the block that holds z_i.
  auto it = int_defs_.find(n);
  if (it != int_defs_.end()) {
    const auto& v = it->second;
    return "ivec4(" + IntLiteral(v[0]) + ", " + IntLiteral(v[1]) + ", " + IntLiteral(v[2]) + ", " +
           IntLiteral(v[3]) + ")";
  }
  uses_int_bool_ = true;
  return "z_i[" + Num(n) + "]";
}

std::string Translator::BoolReg(uint32_t n) {
  if (n >= 16) Refuse(OutOfRange(n, kConstBool));
  auto it = bool_defs_.find(n);
  if (it != bool_defs_.end()) return it->second ? "true" : "false";
  uses_int_bool_ = true;
  // Four bools share one ivec4: register 13 is z_b[3][1], from 13 >> 2 and 13 & 3.
  return "(z_b[" + Num(n >> 2) + "][" + Num(n & 3) + "] != 0)";
}

std::string Translator::SamplerName(uint32_t n) {
  if (n >= 16) Refuse(OutOfRange(n, kSampler));
  // try_emplace keeps a type that is already recorded; a sampler without one gets 12, which Emit
  // writes as sampler2D. Emit declares what samplers_used_ holds, so a sampler named without this
  // call would be undeclared.
  sampler_types_.try_emplace(n, 12);
  samplers_used_.insert(n);
  return "z_s" + Num(n);
}

// Gives a four-component value whatever the register's own type is, so that S can append a
// swizzle; int, bool and scalar registers are wrapped in vec4(...) for this.
std::string Translator::RegText(const Param& p) {
  const uint32_t n = p.number;
  switch (p.type) {
    case kConst: case kConst2: case kConst3: case kConst4: {
      // The four constant types are consecutive banks of 2048 registers: number 5 of kConst3 is
      // constant 4101.
      uint32_t k = n + (p.type == kConst2 ? 2048 : p.type == kConst3 ? 4096 : p.type == kConst4 ? 6144 : 0);
      // A relative index is known only at run time, so z_crel has to choose between definitions
      // and the uniform array then.
      if (p.relative) return "z_crel(" + RelIndex(p) + " + " + Num(k) + ")";
      // A definition in the shader takes precedence over the uniform of the same number.
      if (float_defs_.count(k)) return "z_dc" + Num(k);
      return "c[" + Num(k) + "]";
    }
    case kInput:
      // Indexed inputs (v[aL + n]) stay inside the register file.
      if (p.relative) return "z_v[clamp(" + RelIndex(p) + " + " + Num(n) + ", 0, 15)]";
      return "z_v[" + Num(n) + "]";
    default:
      break;
  }
  // No other register file can be indexed; reading the register itself would
  // give a plausible but wrong value.
  if (p.relative) Refuse("relative addressing of register type " + Num(p.type) + " is not supported");
  switch (p.type) {
    case kTemp: return "z_t[" + Num(n) + "]";
    case kAddrOrTexture:
      if (!pixel()) return "vec4(z_a0)";
      if (major_ == 1) return "z_tx[" + Num(n) + "]";
      if (major_ == 2) return "z_tc[" + Num(n) + "]";
      break;
    case kConstInt: return "vec4(" + IntReg(n) + ")";
    case kConstBool: return "vec4(" + BoolReg(n) + ")";
    case kLoopReg: return "vec4(float(z_aL))";
    case kMisc:
      if (!pixel()) break;  // vPos and vFace exist only in pixel shaders
      return n == 0 ? "vec4(z_vpos(), 0.0, 0.0)" : "vec4(z_vface())";
    case kPredicate: return "vec4(z_p0)";
    default: break;
  }
  Refuse("unsupported source register type " + Num(p.type));
}

// The swizzle applies before the modifier, and modified text is enclosed so that it can stand
// inside a larger expression. The divisions by z and w use the component found there after
// swizzling.
std::string Translator::S(const Param& p) {
  std::string t = RegText(p) + Swizzle(p.swizzle);
  switch (p.modifier) {
    case 0: return t;
    case 1: return "(-" + t + ")";
    case 2: return "(" + t + " - 0.5)";
    case 3: return "(0.5 - " + t + ")";
    case 4: return "(2.0 * " + t + " - 1.0)";
    case 5: return "(1.0 - 2.0 * " + t + ")";
    case 6: return "(1.0 - " + t + ")";
    case 7: return "(2.0 * " + t + ")";
    case 8: return "(-2.0 * " + t + ")";
    case 9: return "(" + t + " / " + t + ".z)";
    case 10: return "(" + t + " / " + t + ".w)";
    case 11: return "abs(" + t + ")";
    case 12: return "(-abs(" + t + "))";
    // Modifier 13 also ends here; Write handles it as the negation of a predicate.
    default: Refuse("unsupported source modifier " + Num(p.modifier));
  }
}

std::string Translator::DstName(const Param& p) {
  const uint32_t n = p.number;
  const std::string unsupported = "unsupported destination register type " + Num(p.type);
  if (p.type == kTexCrdOut && !pixel() && major_ == 3) {
    if (p.relative) Refuse("relative output registers are not supported");
    return "z_o[" + Num(n) + "]";
  }
  // Only vertex-shader 3.0 outputs can be indexed; any other relative
  // destination would silently write the wrong register.
  if (p.relative && major_ == 3) Refuse("relative destination registers are not supported");
  switch (p.type) {
    case kTemp: return "z_t[" + Num(n) + "]";
    case kAddrOrTexture:
      // Register type 3 is the address register in vertex shaders and a texture register in pixel
      // shaders.
      if (!pixel()) return "z_a0";
      if (major_ == 1) return "z_tx[" + Num(n) + "]";
      break;
    case kRastOut:
      if (pixel() || major_ == 3) break;
      return n == 0 ? "z_opos" : n == 1 ? "z_ofog" : "z_opts";
    case kAttrOut:
      if (pixel() || major_ == 3) break;
      return "z_od[" + Num(n) + "]";
    case kTexCrdOut:
      if (pixel()) break;
      return "z_ot[" + Num(n) + "]";
    case kColorOut:
      if (!pixel()) break;
      return "z_oc[" + Num(n) + "]";
    case kDepthOut:
      if (!pixel()) break;
      return "z_odepth";
    default:
      break;
  }
  Refuse(unsupported);
}

// The value must be a four-component expression, because it is assigned whole or masked with the
// destination's letters. The shift comes before the clamp, so saturation bounds the scaled result;
// conversion for the address register comes last.
void Translator::Write(const Ins& ins, const std::string& value) {
  std::string v = value;
  const Param& dst = ins.dst;
  // Shift 2 writes "* 4.0" and shift -1 writes "/ 2.0"; the ".0" keeps the operand a float.
  if (dst.shift > 0) v = "(" + v + " * " + Num(1u << dst.shift) + ".0)";
  if (dst.shift < 0) v = "(" + v + " / " + Num(1u << -dst.shift) + ".0)";
  if (dst.modifier & 1) v = "clamp(" + v + ", 0.0, 1.0)";
  std::string d = DstName(dst);
  uint32_t m = dst.mask == 0 ? 15 : dst.mask;
  if (dst.type == kAddrOrTexture && !pixel()) {
    // z_a0 holds ints: kMova rounds 1.6 to 2, while another opcode floors it to 1.
    v = "ivec4(" + (ins.opcode == kMova ? "floor(" + v + " + 0.5)" : "floor(" + v + ")") + ")";
  }
  if (ins.predicated) {
    std::string p = "z_p0" + Swizzle(ins.predicate.swizzle);
    if (ins.predicate.modifier == 13) p = "not(" + p + ")";
    // Each component tests its own predicate bit, which a single masked assignment could not
    // express.
    for (int c = 0; c < 4; ++c) {
      if (!(m & (1u << c))) continue;
      std::string comp(1, kLetters[c]);
      Line("if ((" + p + ")." + comp + ") " + d + "." + comp + " = (" + v + ")." + comp + ";");
    }
  } else if (m == 15) {
    Line(d + " = " + v + ";");
  } else {
    Line(d + "." + Mask(m) + " = (" + v + ")." + Mask(m) + ";");
  }
}

}  // namespace talvo::hlsl::bytecode
