// Direct3D 9 shader bytecode to a GLSL 450 body: the translator's internals.
// One Translator per call: decode the token stream into instruction records,
// collect definitions, declarations and register use (Declare), then write the
// text and fill the record (Emit).
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "hlsl/program.h"

namespace talvo::hlsl::bytecode {

// A refusal of the shader; only TranslateBytecode catches it.
struct Refusal {
  std::string message;
};
// Does not return, so functions that yield a string may end with a call to it.
[[noreturn]] void Refuse(std::string message);

// Opcodes of the bytecode (the format's own numbers).
enum Op : uint32_t {
  kNop = 0, kMov = 1, kAdd = 2, kSub = 3, kMad = 4, kMul = 5, kRcp = 6, kRsq = 7, kDp3 = 8,
  kDp4 = 9, kMin = 10, kMax = 11, kSlt = 12, kSge = 13, kExp = 14, kLog = 15, kLit = 16,
  kDst = 17, kLrp = 18, kFrc = 19, kM4x4 = 20, kM4x3 = 21, kM3x4 = 22, kM3x3 = 23, kM3x2 = 24,
  kCall = 25, kCallNz = 26, kLoop = 27, kRet = 28, kEndLoop = 29, kLabel = 30, kDcl = 31,
  kPow = 32, kCrs = 33, kSgn = 34, kAbs = 35, kNrm = 36, kSinCos = 37, kRep = 38, kEndRep = 39,
  kIf = 40, kIfC = 41, kElse = 42, kEndIf = 43, kBreak = 44, kBreakC = 45, kMova = 46,
  kDefB = 47, kDefI = 48, kTexCoord = 64, kTexKill = 65, kTex = 66, kTexBem = 67, kExpP = 78,
  kLogP = 79, kCnd = 80, kDef = 81, kCmp = 88, kBem = 89, kDp2Add = 90, kDsx = 91, kDsy = 92,
  kTexLdd = 93, kSetP = 94, kTexLdl = 95, kBreakP = 96, kPhase = 0xFFFD, kComment = 0xFFFE,
  kEnd = 0xFFFF,
};

// Register types.
enum Reg : uint32_t {
  kTemp = 0, kInput = 1, kConst = 2, kAddrOrTexture = 3, kRastOut = 4, kAttrOut = 5,
  kTexCrdOut = 6, kConstInt = 7, kColorOut = 8, kDepthOut = 9, kSampler = 10, kConst2 = 11,
  kConst3 = 12, kConst4 = 13, kConstBool = 14, kLoopReg = 15, kMisc = 17, kLabelReg = 18,
  kPredicate = 19,
};

// One decoded operand. Destinations use mask and shift, sources use swizzle, and modifier is a
// code to S but has its lowest bit tested as a flag by Write. The defaults select all four
// components in order.
struct Param {
  uint32_t type = 0;
  uint32_t number = 0;
  uint32_t mask = 15;
  uint32_t swizzle = 0xE4;
  uint32_t modifier = 0;
  // Signed power of two that scales a written value: -1 halves it and 2 multiplies it by 4.
  int32_t shift = 0;
  bool relative = false;
  // The default equals kAddrOrTexture, for which RelIndex reads z_a0.
  uint32_t rel_type = 3;
  uint32_t rel_number = 0;
  uint32_t rel_component = 0;
};

// One decoded instruction; Write reads predicate only when predicated is set.
struct Ins {
  uint32_t opcode = 0;
  uint32_t control = 0;
  bool coissue = false;
  bool predicated = false;
  bool has_dst = false;
  Param dst;
  Param predicate;
  std::vector<Param> sources;
  uint32_t values[4] = {0, 0, 0, 0};
};

// The sets and text buffers accumulate and Emit does not reset them, which is why one object
// serves a single translation.
class Translator {
 public:
  Translator(const uint32_t* tokens, size_t count, Program* program)
      : tokens_(tokens), count_(count), program_(program) {}
  void Run();

 private:
  // Decoding and analysis.
  void Decode();
  Param ReadDst(size_t* pos, size_t end, uint32_t opcode);
  Param ReadSrc(size_t* pos, size_t end, uint32_t opcode);
  void RelToken(size_t* pos, size_t end, uint32_t opcode, Param* p);
  void Declare();
  void NoteUse(const Param& p, bool dst);
  void CheckRange(const Param& p);
  void Dcl(const Ins& ins);

  // Program text.
  void Emit();
  void Line(const std::string& text);
  std::string Varying(Semantic semantic, bool output, uint32_t modifier);

  // Operands and destination writes.
  std::string RegText(const Param& p);
  static std::string Swizzle(uint32_t swizzle);
  std::string S(const Param& p);
  // Takes the first component after swizzle and modifier: a .yyyy source yields y.
  std::string S1(const Param& p) { return S(p) + ".x"; }
  std::string RelIndex(const Param& p);
  std::string IntReg(uint32_t n);
  std::string BoolReg(uint32_t n);
  std::string SamplerName(uint32_t n);
  static std::string Cmp(uint32_t code);
  static std::string Mask(uint32_t mask);
  std::string DstName(const Param& p);
  void Write(const Ins& ins, const std::string& value);

  // Instructions.
  void Instruction(size_t index);
  std::string Value(const Ins& ins);
  std::string Sample(const Ins& ins);
  std::string PredicateCondition(const Param& p);
  bool Direct(const Ins& ins) const;
  const Param& Src(const Ins& ins, size_t k) const;
  void CheckBlocksClosed();
  void CheckCalls();

  bool pixel() const { return program_->stage == Stage::Pixel; }
  std::string ShaderName() const;

  // The token array and the program are borrowed and must outlive the Translator.
  const uint32_t* tokens_;
  size_t count_;
  Program* program_;
  uint32_t major_ = 0;
  uint32_t minor_ = 0;

  // Built by decoding and Declare.
  std::vector<Ins> instructions_;
  // Keyed by register number, with the bank offset already added. Emit reads four words from each
  // entry, as IntReg does for int_defs_.
  std::map<uint32_t, std::vector<uint32_t>> float_defs_;
  std::map<uint32_t, std::vector<uint32_t>> int_defs_;
  std::map<uint32_t, bool> bool_defs_;
  uint32_t temp_count_ = 0;
  // Length of the GLSL array c and the upper bound in z_crel; zero means that no block is
  // declared.
  uint32_t float_count_ = 0;
  bool relative_constants_ = false;
  // Also set during the second pass, by IntReg and BoolReg, so it is final only once the
  // instructions are written.
  bool uses_int_bool_ = false;
  // Keyed by register number, so Emit walks the inputs in ascending order and numbers the fetch
  // slots that way.
  std::map<uint32_t, Semantic> vs_inputs_;
  std::map<uint32_t, Semantic> vs_outputs_;
  // The second half of the value is the declaration's modifier, whose bit 4 asks for centroid.
  std::map<uint32_t, std::pair<Semantic, uint32_t>> ps_inputs_;
  std::set<uint32_t> colour_inputs_;
  std::set<uint32_t> texcoords_used_;
  // Pairs of register type and register number.
  std::set<std::pair<uint32_t, uint32_t>> outputs_written_;
  // Pairs of usage number and semantic index, unlike the register pairs above.
  std::set<std::pair<uint32_t, uint32_t>> centroid_inputs_;
  // Emit writes 14 as a cube sampler, 13 as a 3D sampler and anything else as 2D.
  std::map<uint32_t, uint32_t> sampler_types_;

  // Used by the second pass.
  enum class Block { If, Else, Loop, Rep };
  // Statements of main, without the prologue and epilogue that Emit adds.
  std::string body_;
  std::map<uint32_t, std::string> subroutines_;
  // -1 while main is written, otherwise the label whose subroutine Line appends to.
  int current_label_ = -1;
  int indent_ = 1;
  bool main_ended_ = false;
  uint32_t loop_counter_ = 0;
  std::vector<Block> blocks_;  // open blocks of the function being written
  std::vector<uint32_t> loop_numbers_;
  // Emit writes one prototype for each.
  std::set<uint32_t> labels_;
  std::map<int, std::set<uint32_t>> calls_;  // caller (-1 main) -> labels called
  std::set<uint32_t> samplers_used_;
  // Keys of the GLSL helpers needed; Emit looks for lit, expp and logp.
  std::set<std::string> helpers_;
  std::string globals_;
  // Keeps a varying from being declared or recorded twice.
  std::set<std::string> declared_varyings_;
};

}  // namespace talvo::hlsl::bytecode
