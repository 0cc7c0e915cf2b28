// A small Direct3D 9 shader token encoder for test fixtures. Its numbers are
// checked against the platform's own d3d9types.h at build time
// (d3d9_encoding_check.cpp), so fixtures do not depend on our reading of the
// format alone.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace talvo::hlsl::d3d9 {

// Opcodes.
enum : uint32_t {
  NOP = 0, MOV = 1, ADD = 2, SUB = 3, MAD = 4, MUL = 5, RCP = 6, RSQ = 7, DP3 = 8, DP4 = 9,
  MIN = 10, MAX = 11, SLT = 12, SGE = 13, EXP = 14, LOG = 15, LIT = 16, DST = 17, LRP = 18,
  FRC = 19, M4x4 = 20, M4x3 = 21, M3x4 = 22, M3x3 = 23, M3x2 = 24, CALL = 25, CALLNZ = 26,
  LOOP = 27, RET = 28, ENDLOOP = 29, LABEL = 30, DCL = 31, POW = 32, CRS = 33, SGN = 34,
  ABS = 35, NRM = 36, SINCOS = 37, REP = 38, ENDREP = 39, IF = 40, IFC = 41, ELSE = 42,
  ENDIF = 43, BREAK = 44, BREAKC = 45, MOVA = 46, DEFB = 47, DEFI = 48, TEXCOORD = 64,
  TEXKILL = 65, TEX = 66, TEXBEM = 67, TEXBEML = 68, TEXREG2AR = 69, TEXREG2GB = 70,
  TEXM3x2PAD = 71, TEXM3x2TEX = 72, TEXM3x3PAD = 73, TEXM3x3TEX = 74, TEXM3x3DIFF = 75,
  TEXM3x3SPEC = 76, TEXM3x3VSPEC = 77, EXPP = 78, LOGP = 79, CND = 80, DEF = 81,
  TEXREG2RGB = 82, TEXDP3TEX = 83, TEXM3x2DEPTH = 84, TEXDP3 = 85, TEXM3x3 = 86,
  TEXDEPTH = 87, CMP = 88, BEM = 89, DP2ADD = 90, DSX = 91, DSY = 92, TEXLDD = 93, SETP = 94,
  TEXLDL = 95, BREAKP = 96, PHASE = 0xFFFD, COMMENT = 0xFFFE, END = 0xFFFF,
};

// Register types.
enum : uint32_t {
  R_TEMP = 0, R_INPUT = 1, R_CONST = 2, R_ADDR = 3, R_TEXTURE = 3, R_RASTOUT = 4, R_ATTROUT = 5, R_TEXCRDOUT = 6,
  R_OUTPUT = 6, R_CONSTINT = 7, R_COLOROUT = 8, R_DEPTHOUT = 9, R_SAMPLER = 10, R_CONST2 = 11, R_CONST3 = 12,
  R_CONST4 = 13, R_CONSTBOOL = 14, R_LOOP = 15, R_TEMPFLOAT16 = 16, R_MISCTYPE = 17, R_LABEL = 18,
  R_PREDICATE = 19,
};

// Source modifiers (numbers, before shifting into place).
enum : uint32_t {
  SM_NONE = 0, SM_NEG = 1, SM_BIAS = 2, SM_BIASNEG = 3, SM_SIGN = 4, SM_SIGNNEG = 5, SM_COMP = 6,
  SM_X2 = 7, SM_X2NEG = 8, SM_DZ = 9, SM_DW = 10, SM_ABS = 11, SM_ABSNEG = 12, SM_NOT = 13,
};

// Result modifiers (bits, before shifting into place).
enum : uint32_t { DM_SATURATE = 1, DM_PARTIALPRECISION = 2, DM_CENTROID = 4 };

// Sampler texture types of dcl s#.
enum : uint32_t { STT_UNKNOWN = 0, STT_1D = 1, STT_2D = 2, STT_CUBE = 3, STT_VOLUME = 4 };

// Declaration usages.
enum : uint32_t {
  U_POSITION = 0, U_BLENDWEIGHT = 1, U_BLENDINDICES = 2, U_NORMAL = 3, U_PSIZE = 4, U_TEXCOORD = 5,
  U_TANGENT = 6, U_BINORMAL = 7, U_TESSFACTOR = 8, U_POSITIONT = 9, U_COLOR = 10, U_FOG = 11,
  U_DEPTH = 12, U_SAMPLE = 13,
};

inline constexpr uint32_t kRegTypeShift = 28;
inline constexpr uint32_t kRegTypeShift2 = 8;
inline constexpr uint32_t kRegTypeMask2 = 0x1800;
inline constexpr uint32_t kSwizzleShift = 16;
inline constexpr uint32_t kSrcModShift = 24;
inline constexpr uint32_t kDstModShift = 20;
inline constexpr uint32_t kDstShiftShift = 24;
inline constexpr uint32_t kWriteMaskShift = 16;
inline constexpr uint32_t kRelative = 1u << 13;
inline constexpr uint32_t kInstLengthShift = 24;
inline constexpr uint32_t kCoissue = 0x40000000;
inline constexpr uint32_t kPredicated = 1u << 28;
inline constexpr uint32_t kTexldProject = 0x00010000;
inline constexpr uint32_t kTexldBias = 0x00020000;
inline constexpr uint32_t kTextureTypeShift = 27;
inline constexpr uint32_t kUsageIndexShift = 16;
inline constexpr uint32_t kNoSwizzle = 0xE4;
inline constexpr uint32_t kEnd = 0x0000FFFF;

constexpr uint32_t VsVersion(uint32_t major, uint32_t minor) { return 0xFFFE0000u | major << 8 | minor; }
constexpr uint32_t PsVersion(uint32_t major, uint32_t minor) { return 0xFFFF0000u | major << 8 | minor; }
constexpr uint32_t Comment(uint32_t size) { return (size << 16 & 0x7FFF0000u) | COMMENT; }
constexpr uint32_t Swz(uint32_t x, uint32_t y, uint32_t z, uint32_t w) { return x | y << 2 | z << 4 | w << 6; }

// The register-type and number bits of a parameter token, with bit 31 set.
constexpr uint32_t RegBits(uint32_t type, uint32_t number) {
  return 0x80000000u | ((type & 7) << kRegTypeShift) | ((type << kRegTypeShift2) & kRegTypeMask2) | (number & 0x7FF);
}

constexpr uint32_t Dst(uint32_t type, uint32_t number, uint32_t mask = 0xF, uint32_t mod = 0, int shift = 0) {
  return RegBits(type, number) | mask << kWriteMaskShift | mod << kDstModShift |
         (static_cast<uint32_t>(shift) & 0xF) << kDstShiftShift;
}

constexpr uint32_t Src(uint32_t type, uint32_t number, uint32_t swizzle = kNoSwizzle, uint32_t mod = 0) {
  return RegBits(type, number) | swizzle << kSwizzleShift | mod << kSrcModShift;
}

// Relative-address token: the register and the component that holds the index.
constexpr uint32_t RelAddr(uint32_t type, uint32_t number, uint32_t component = 0) {
  return RegBits(type, number) | component << kSwizzleShift;
}

// The declaration word of dcl: usage and index, or a sampler's texture type.
constexpr uint32_t DclUsage(uint32_t usage, uint32_t index = 0) { return 0x80000000u | usage | index << kUsageIndexShift; }
constexpr uint32_t DclSampler(uint32_t texture_type) { return 0x80000000u | texture_type << kTextureTypeShift; }

inline uint32_t FloatBits(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}

// Builds a token stream: the version, instructions, and the end token.
// Shader model 2 and 3 instructions carry their operand count; shader model 1
// instructions do not.
class Shader {
 public:
  explicit Shader(uint32_t version) : tokens_{version}, major_((version >> 8) & 0xFF) {}

  // One instruction; flags are or-ed into the instruction token (control
  // bits, co-issue, predication).
  Shader& Op(uint32_t opcode, std::initializer_list<uint32_t> operands = {}, uint32_t flags = 0) {
    uint32_t token = opcode | flags;
    if (major_ >= 2) token |= static_cast<uint32_t>(operands.size()) << kInstLengthShift;
    tokens_.push_back(token);
    tokens_.insert(tokens_.end(), operands.begin(), operands.end());
    return *this;
  }
  Shader& Def(uint32_t reg, float x, float y, float z, float w) {
    return Op(DEF, {Dst(R_CONST, reg), FloatBits(x), FloatBits(y), FloatBits(z), FloatBits(w)});
  }
  Shader& DefI(uint32_t reg, int32_t x, int32_t y, int32_t z, int32_t w) {
    return Op(DEFI, {Dst(R_CONSTINT, reg), uint32_t(x), uint32_t(y), uint32_t(z), uint32_t(w)});
  }
  Shader& DefB(uint32_t reg, bool v) { return Op(DEFB, {Dst(R_CONSTBOOL, reg), v ? 1u : 0u}); }
  Shader& DclInput(uint32_t type, uint32_t reg, uint32_t usage, uint32_t index = 0, uint32_t mod = 0) {
    return Op(DCL, {DclUsage(usage, index), Dst(type, reg, 0xF, mod)});
  }
  Shader& DclSamp(uint32_t reg, uint32_t texture_type) { return Op(DCL, {DclSampler(texture_type), Dst(R_SAMPLER, reg)}); }
  Shader& Raw(std::initializer_list<uint32_t> tokens) {
    tokens_.insert(tokens_.end(), tokens.begin(), tokens.end());
    return *this;
  }
  std::vector<uint32_t> End() const {
    std::vector<uint32_t> t = tokens_;
    t.push_back(kEnd);
    return t;
  }
  std::vector<uint32_t> Unterminated() const { return tokens_; }

 private:
  std::vector<uint32_t> tokens_;
  uint32_t major_;
};

}  // namespace talvo::hlsl::d3d9
