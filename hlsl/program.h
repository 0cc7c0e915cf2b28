// The compiled-program record: what both ways into the shader compiler (HLSL
// source, Direct3D 9 bytecode) produce and what a graphics device needs to
// bind the shader. Plain values, owned by whoever holds them.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "hlsl/export.h"

namespace talvo::hlsl {

// Shader stage, kept in one byte.
enum class Stage : uint8_t { Vertex = 0, Pixel = 1 };

// Direct3D 9 declaration-usage numbers, plus two of our own for the
// pixel-shader system values.
enum class Usage : uint32_t {
  Position = 0,
  BlendWeight = 1,
  BlendIndices = 2,
  Normal = 3,
  PSize = 4,
  TexCoord = 5,
  Tangent = 6,
  Binormal = 7,
  TessFactor = 8,
  PositionT = 9,
  Color = 10,
  Fog = 11,
  Depth = 12,
  Sample = 13,
  VPos = 256,
  VFace = 257,
};

// A value entering or leaving a stage: usage and index (default POSITION0).
struct Semantic {
  uint32_t usage = 0;  // a Usage number
  uint32_t index = 0;
  friend bool operator==(const Semantic&, const Semantic&) = default;
};

// Type numbers of Constant::type and Sampler::type.
enum class ParamType : uint32_t {
  Bool = 1,
  Int = 2,
  Float = 3,
  Sampler = 10,
  Sampler1D = 11,
  Sampler2D = 12,
  Sampler3D = 13,
  SamplerCube = 14,
};

// One entry of the Direct3D-style constant table.
struct Constant {
  std::string name;
  uint32_t register_set = 2;    // 0 bool, 1 int4, 2 float4, 3 sampler
  uint32_t register_index = 0;  // first register
  uint32_t register_count = 0;
  uint32_t param_class = 0;     // 0 scalar, 1 vector, 2 rows, 3 columns, 4 object
  uint32_t type = 3;            // a ParamType (float)
  uint32_t rows = 1;
  uint32_t columns = 1;
  uint32_t elements = 1;
  uint32_t struct_members = 0;
  uint32_t bytes = 0;
};

// A sampler the GLSL declares as "z_s<reg>" (2D, 3D or cube by type).
struct Sampler {
  uint32_t reg = 0;
  uint32_t type = 12;  // a ParamType: 12 2D, 13 3D, 14 cube
};

// What a compilation is for.
struct Target {
  Stage stage = Stage::Vertex;
  int major = 3;
  int minor = 0;
};

// One preprocessor definition handed to the compiler.
struct Define {
  std::string name;
  std::string value;
};

struct Program {
  Stage stage = Stage::Vertex;
  int major = 0;
  int minor = 0;
  // GLSL 450 body without a #version line, written against the device's prelude.
  std::string glsl;
  std::vector<Constant> constants;
  // Vertex attributes: the GLSL reads entry i as z_fetch(i).
  std::vector<Semantic> inputs;
  // Interpolated vec4s, in order of first declaration.
  std::vector<Semantic> varyings;
  uint32_t render_targets = 0;  // bit n: colour output n ("z_c<n>") is written
  bool writes_depth = false;
  bool writes_point_size = false;
  std::vector<Sampler> samplers;  // ascending register order
  uint32_t float_registers = 0;   // entries of the float-register array c

  Program() = default;
  Program(const Program&) = default;
  Program(Program&&) noexcept = default;
  Program& operator=(const Program&) = default;
  TALVO_HLSL_API Program& operator=(Program&& other) noexcept;
};

// Splits "TEXCOORD3" into usage and index; false (and *out untouched) for an
// unknown name.
TALVO_HLSL_API bool ParseSemantic(const std::string& name, Semantic* out);

// The GLSL location (0..29) that carries the semantic between the stages, or
// -1 when it cannot be interpolated.
TALVO_HLSL_API int VaryingLocation(Semantic semantic);

// The byte record ("ZHLS", version 1).
TALVO_HLSL_API std::vector<uint8_t> Serialize(const Program& program);
TALVO_HLSL_API bool Deserialize(const uint8_t* data, size_t size, Program* program);

// Direct3D 9 shader bytecode to a program; false with "bytecode: ..." in *error.
TALVO_HLSL_API bool TranslateBytecode(const uint32_t* tokens, size_t count, Program* program,
                                      std::string* error);

}  // namespace talvo::hlsl
