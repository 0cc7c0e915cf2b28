// Bytecode translator: entry point, version check, decoding and the first pass.
#include <algorithm>
#include <exception>

#include "hlsl/bytecode_translator.h"

namespace talvo::hlsl {

// Clears the program first and returns false with a message if the translator refuses the input.
// The program may then be partly filled, since Run stores the stage and version before decoding.
// Only Refusal is caught; other exceptions, such as a failed allocation, pass to the caller. On
// success error is left untouched.
bool TranslateBytecode(const uint32_t* tokens, size_t count, Program* program, std::string* error) {
  *program = Program();
  try {
    bytecode::Translator translator(tokens, count, program);
    translator.Run();
  } catch (const bytecode::Refusal& refusal) {
    *error = "bytecode: " + refusal.message;
    return false;
  }
  return true;
}

namespace bytecode {

// Throws, so code after a call to it is not reached; several functions rely on that instead of
// returning a dummy value.
void Refuse(std::string message) { throw Refusal{std::move(message)}; }

namespace {

// The register type is five bits stored in two places: bits 28 to 30 give the low three and bits
// 11 and 12 the high two. With 2 in the low part and bit 11 set, the result is 8 + 2 = 10.
uint32_t RegTypeOf(uint32_t t) { return ((t >> 8) & 0x18) | ((t >> 28) & 7); }

// Opcodes not listed count as having a destination, so an unknown opcode has its first parameter
// read as one. Texkill is also decoded this way, and its operand ends up in dst.
bool HasDestination(uint32_t opcode) {
  switch (opcode) {
    case kNop: case kCall: case kCallNz: case kLoop: case kRet: case kEndLoop: case kLabel:
    case kRep: case kEndRep: case kIf: case kIfC: case kElse: case kEndIf: case kBreak:
    case kBreakC: case kBreakP:
      return false;
    default:
      return true;
  }
}

bool IsFloatConst(uint32_t type) {
  return type == kConst || type == kConst2 || type == kConst3 || type == kConst4;
}

// A register number has only 11 bits, so constants beyond 2047 are reached through further
// register types, each adding 2048. Number 5 of kConst2 is constant 2053, which gives the whole
// file one index space.
uint32_t ConstIndex(const Param& p) {
  switch (p.type) {
    case kConst2: return p.number + 2048;
    case kConst3: return p.number + 4096;
    case kConst4: return p.number + 6144;
    default: return p.number;
  }
}

}  // namespace

std::string Translator::ShaderName() const {
  return std::string(pixel() ? "ps_" : "vs_") + std::to_string(major_) + "_" + std::to_string(minor_);
}

// The steps depend on each other: Decode fills instructions_, Declare scans that list for
// declarations and register use, and Emit then writes text from both. Any of them may leave by
// throwing a Refusal.
void Translator::Run() {
  if (count_ < 2) Refuse("shader too short");
  uint32_t version = tokens_[0];
  // The high half of the version token is 0xFFFF for pixel and 0xFFFE for vertex shaders, and the
  // low two bytes are major and minor. 0xFFFE0300 is therefore vertex shader 3.0.
  bool is_pixel = version >= 0xFFFF0000u;
  if (!is_pixel && (version >> 16) != 0xFFFEu) Refuse("not a shader version token");
  major_ = (version >> 8) & 0xFF;
  minor_ = version & 0xFF;
  if (major_ == 0 || major_ > 3) Refuse("unsupported shader model");
  if (is_pixel && major_ == 1 && minor_ > 3) Refuse("ps_1_4 is not supported");
  program_->stage = is_pixel ? Stage::Pixel : Stage::Vertex;
  program_->major = static_cast<int>(major_);
  program_->minor = static_cast<int>(minor_);
  Decode();
  Declare();
  Emit();
}

// Reads the extra token that names the index register of a relative operand. The two checks
// differ: the first catches the end of the stream, the second an operand that would run into the
// next instruction.
void Translator::RelToken(size_t* pos, size_t end, uint32_t opcode, Param* p) {
  if (*pos >= count_) Refuse("truncated relative address");
  if (*pos >= end) Refuse("bad instruction length for opcode " + std::to_string(opcode));
  uint32_t t = tokens_[(*pos)++];
  p->rel_type = RegTypeOf(t);
  p->rel_number = t & 0x7FF;
  p->rel_component = (t >> 16) & 3;
}

// Reads one destination token, advancing pos past it and past an address token if there is one.
Param Translator::ReadDst(size_t* pos, size_t end, uint32_t opcode) {
  if (*pos >= end) Refuse("bad instruction length for opcode " + std::to_string(opcode));
  uint32_t t = tokens_[(*pos)++];
  Param p;
  p.type = RegTypeOf(t);
  p.number = t & 0x7FF;
  p.mask = (t >> 16) & 0xF;
  p.modifier = (t >> 20) & 0xF;
  p.shift = static_cast<int32_t>((t >> 24) & 0xF);
  // The shift is a signed four-bit field: 1 stays 1, while 15 becomes -1 and 8 becomes -8.
  if (p.shift > 7) p.shift -= 16;
  p.relative = (t >> 13) & 1;
  // Only shader model 3 has an address token after a destination. Reading one for earlier models
  // would swallow the next operand.
  if (p.relative && major_ == 3) RelToken(pos, end, opcode, &p);
  return p;
}

Param Translator::ReadSrc(size_t* pos, size_t end, uint32_t opcode) {
  if (*pos >= end) Refuse("bad instruction length for opcode " + std::to_string(opcode));
  uint32_t t = tokens_[(*pos)++];
  Param p;
  p.type = RegTypeOf(t);
  p.number = t & 0x7FF;
  p.swizzle = (t >> 16) & 0xFF;
  p.modifier = (t >> 24) & 0xF;
  p.relative = (t >> 13) & 1;
  if (p.relative) {
    // Shader model 1 has no address token, so the index is taken to be component 0 of address
    // register 0 and pos does not move.
    if (major_ == 1) {
      p.rel_type = kAddrOrTexture;
      p.rel_number = 0;
      p.rel_component = 0;
    } else {
      RelToken(pos, end, opcode, &p);
    }
  }
  return p;
}

// Splits the token stream into Ins records, starting after the version token. The extent of each
// instruction is worked out before its operands are read, so no operand can take tokens from its
// neighbour.
void Translator::Decode() {
  size_t pos = 1;
  while (pos < count_) {
    uint32_t t = tokens_[pos];
    uint32_t opcode = t & 0xFFFF;
    // The end token stops decoding, and words after it are not looked at.
    if (opcode == kEnd) return;
    if (opcode == kComment) {
      // Skipped unread; one that runs past the end simply ends the stream.
      pos += 1 + static_cast<size_t>((t >> 16) & 0x7FFF);
      continue;
    }
    Ins ins;
    ins.opcode = opcode;
    ins.control = (t >> 16) & 0xFF;
    ins.coissue = (t >> 30) & 1;
    ins.predicated = (t >> 28) & 1;
    size_t start = pos + 1;
    size_t length;
    // From shader model 2 the instruction token holds its own length in bits 24 to 27. Earlier
    // models have no length, so it must be found from the tokens that follow.
    if (major_ >= 2) {
      length = (t >> 24) & 0xF;
    } else if (opcode == kDef || opcode == kDefI) {
      // One destination and four values. These need a fixed length because a value can be any bit
      // pattern, and the top-bit scan below would stop or run on at the wrong word.
      length = 5;
    } else if (opcode == kDefB) {
      length = 2;
    } else {
      // Parameter tokens have bit 31 set and instruction tokens have it clear, so the scan counts
      // words up to the first one without it.
      length = 0;
      while (start + length < count_ && (tokens_[start + length] >> 31) != 0) ++length;
    }
    // start is at most count_ here because pos is below it, so the subtraction cannot wrap.
    if (length > count_ - start) Refuse("truncated instruction");
    size_t end = start + length;
    size_t p = start;
    auto take = [&]() -> uint32_t {
      if (p >= end) Refuse("bad instruction length for opcode " + std::to_string(opcode));
      return tokens_[p++];
    };
    if (opcode == kDef || opcode == kDefI || opcode == kDefB) {
      ins.has_dst = true;
      ins.dst = ReadDst(&p, end, opcode);
      int words = opcode == kDefB ? 1 : 4;
      for (int i = 0; i < words; ++i) ins.values[i] = take();
    } else if (opcode == kDcl) {
      // In a dcl the usage word comes before the register, the reverse of def.
      ins.values[0] = take();
      ins.has_dst = true;
      ins.dst = ReadDst(&p, end, opcode);
    } else {
      if (HasDestination(opcode)) {
        ins.has_dst = true;
        ins.dst = ReadDst(&p, end, opcode);
      }
      // The predicate operand sits between the destination and the sources; reading it later would
      // shift each source by one.
      if (ins.predicated) ins.predicate = ReadSrc(&p, end, opcode);
      while (p < end) ins.sources.push_back(ReadSrc(&p, end, opcode));
    }
    // Catches words left over when a def or dcl claims more than it uses; other instructions
    // consume the rest as sources.
    if (p != end) Refuse("bad instruction length for opcode " + std::to_string(opcode));
    instructions_.push_back(std::move(ins));
    pos = end;
  }
  // Reached when the tokens run out before an end token, also after a comment whose length leads
  // past the last word.
  Refuse("shader without END");
}

// Registers that live in fixed-size GLSL arrays (or bindings the device has)
// must lie inside them: anything else would give text that does not compile or
// reads past an array.
void Translator::CheckRange(const Param& p) {
  // Zero means that no limit is enforced here, as for temporaries and float constants, which
  // NoteUse sizes by their highest number.
  uint32_t limit = 0;
  switch (p.type) {
    case kInput: limit = 16; break;
    case kAddrOrTexture: limit = pixel() ? 8 : 0; break;
    case kAttrOut: limit = pixel() ? 0 : 2; break;
    case kTexCrdOut: limit = pixel() ? 0 : (major_ == 3 ? 12 : 8); break;
    case kConstInt: case kConstBool: case kSampler: limit = 16; break;
    default: break;
  }
  if (limit != 0 && p.number >= limit)
    Refuse("register number " + std::to_string(p.number) + " out of range for register type " +
           std::to_string(p.type));
}

// Records what one operand requires of the generated text: array sizes, inputs to load and outputs
// written. dst separates writes from reads, since inputs and outputs are tracked in different
// sets.
void Translator::NoteUse(const Param& p, bool dst) {
  CheckRange(p);
  if (p.type == kTemp) {
    temp_count_ = std::max(temp_count_, p.number + 1);
  } else if (IsFloatConst(p.type)) {
    if (p.relative) {
      // The register reached is unknown until run time, so only the fact is noted, and Declare
      // enlarges the block once all instructions are seen.
      relative_constants_ = true;
    } else {
      uint32_t k = ConstIndex(p);
      // Constants already given by a def do not enlarge the block. Otherwise the count is the
      // highest index plus one: reading constant 7 makes it at least 8.
      if (!float_defs_.count(k)) float_count_ = std::max(float_count_, k + 1);
    }
  } else if (p.type == kConstInt || p.type == kConstBool) {
    uses_int_bool_ = true;
  }
  if (dst) {
    bool output = pixel() ? (p.type == kColorOut || p.type == kDepthOut)
                          : (p.type == kRastOut || p.type == kAttrOut || p.type == kTexCrdOut);
    if (output) outputs_written_.insert({p.type, p.number});
  } else if (pixel() && major_ < 3 && p.type == kInput) {
    colour_inputs_.insert(p.number);
  } else if (pixel() && major_ == 2 && p.type == kAddrOrTexture) {
    texcoords_used_.insert(p.number);
  }
}

// Files a declaration under the table that suits its stage, version and register type. A register
// type that no branch handles is refused.
void Translator::Dcl(const Ins& ins) {
  uint32_t w = ins.values[0];
  const Param& d = ins.dst;
  if (d.type == kSampler) {
    CheckRange(d);
    uint32_t kind = (w >> 27) & 0xF;
    // Codes 13 and 14 are sampled with three coordinates and 12 with two. A kind other than 3 or 4
    // becomes 12, the same default that Sample uses for an undeclared sampler.
    sampler_types_[d.number] = kind == 3 ? 14 : kind == 4 ? 13 : 12;
    return;
  }
  // Usage is the low five bits and the usage index is bits 16 to 19, so 0x00010005 gives usage 5,
  // index 1.
  Semantic semantic{w & 0x1F, (w >> 16) & 0xF};
  if (!pixel() && d.type == kInput) {
    CheckRange(d);
    vs_inputs_[d.number] = semantic;
  } else if (!pixel() && major_ == 3 && d.type == kTexCrdOut) {
    CheckRange(d);
    vs_outputs_[d.number] = semantic;
  } else if (pixel() && major_ == 3 && d.type == kInput) {
    CheckRange(d);
    ps_inputs_[d.number] = {semantic, d.modifier};
  } else if (pixel() && major_ < 3 && d.type == kInput) {
    CheckRange(d);
    colour_inputs_.insert(d.number);
    // The first number keeps colour inputs (10) apart from texture coordinates (5), which can
    // share a register number.
    if (d.modifier & 4) centroid_inputs_.insert({10, d.number});
  } else if (pixel() && d.type == kAddrOrTexture) {
    CheckRange(d);
    texcoords_used_.insert(d.number);
    if (d.modifier & 4) centroid_inputs_.insert({5, d.number});
  } else if (pixel() && d.type == kMisc) {
    // vPos and vFace come from the prelude.
  } else {
    Refuse("unsupported dcl of register type " + std::to_string(d.type));
  }
}

// Walks the list once in stream order, before any text is written, because array sizes and inputs
// must be known ahead of the code that uses them.
void Translator::Declare() {
  for (const Ins& ins : instructions_) {
    switch (ins.opcode) {
      case kDef:
        // Keyed through ConstIndex so that NoteUse finds the definition whichever constant
        // register type names it. The values stay raw 32-bit words.
        float_defs_[ConstIndex(ins.dst)] = {ins.values[0], ins.values[1], ins.values[2], ins.values[3]};
        break;
      case kDefI:
        int_defs_[ins.dst.number] = {ins.values[0], ins.values[1], ins.values[2], ins.values[3]};
        break;
      case kDefB:
        bool_defs_[ins.dst.number] = ins.values[0] != 0;
        break;
      case kDcl:
        Dcl(ins);
        break;
      default:
        if (ins.has_dst) NoteUse(ins.dst, true);
        break;
    }
    if (ins.predicated) NoteUse(ins.predicate, false);
    for (const Param& s : ins.sources) NoteUse(s, false);
    // A matrix instruction names only its first row but reads the registers after it. Three more
    // are noted whatever the matrix size, so the block is large enough: a 4x4 at constant 4 raises
    // the count to 8. The test needs these opcodes to be consecutive.
    if (ins.opcode >= kM4x4 && ins.opcode <= kM3x2 && ins.sources.size() >= 2) {
      for (uint32_t i = 1; i <= 3; ++i) {
        Param row = ins.sources[1];
        row.number += i;
        NoteUse(row, false);
      }
    }
    // In ps 1.x one register number stands for both the coordinate and the sampler, so tex on
    // register 2 needs texture coordinate 2 and sampler 2 without any dcl.
    if (pixel() && major_ == 1) {
      if ((ins.opcode == kTexCoord || ins.opcode == kTex) && ins.has_dst)
        texcoords_used_.insert(ins.dst.number);
      if (ins.opcode == kTex && ins.has_dst) sampler_types_[ins.dst.number] = 12;
      // texkill t# tests the interpolated coordinates, which must be loaded.
      if (ins.opcode == kTexKill && ins.has_dst && ins.dst.type == kAddrOrTexture)
        texcoords_used_.insert(ins.dst.number);
    }
  }
  // A relative read may reach any register of the stage's constant file; the
  // block must also still hold every register read directly.
  if (relative_constants_) float_count_ = std::max(float_count_, pixel() ? 224u : 256u);
}

}  // namespace bytecode
}  // namespace talvo::hlsl
