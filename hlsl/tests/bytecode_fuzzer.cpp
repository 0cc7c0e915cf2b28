// Arbitrary token streams, and mutations of small valid shaders, must be
// translated or refused with a "bytecode: " message, never crash; the GLSL of
// accepted streams is valid (checked on a sample).
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <string>
#include <vector>

#include "hlsl/program.h"
#include "hlsl/tests/fuzz_glsl_check.h"

namespace {

// A few valid streams to mutate: vs_1_1, vs_3_0 with a loop, ps_1_1, ps_2_0, vs_2_0
// with a subroutine.
const std::vector<uint32_t> kSeeds[] = {
    {0xFFFE0101, 0x0000001F, 0x80000000, 0x900F0000, 0x00000014, 0xC00F0000, 0x90E40000, 0xA0E40000,
     0x00000001, 0xD00F0000, 0x90E40000, 0x0000FFFF},
    {0xFFFE0300, 0x0200001F, 0x80000000, 0x900F0000, 0x0200001F, 0x80000000, 0xE00F0000, 0x05000030,
     0xF00F0000, 0x00000004, 0x00000000, 0x00000001, 0x00000000, 0x0200001B, 0xF0E40800, 0xF0E40000,
     0x04000002, 0x800F0000, 0x90E40000, 0xA0E42000, 0xF0000800, 0x0000001D, 0x02000001, 0xE00F0000,
     0x80E40000, 0x0000FFFF},
    {0xFFFF0101, 0x00000042, 0xB00F0000, 0x00000005, 0x80070000, 0xB0E40000, 0x90E40000, 0x40000001,
     0x80080000, 0x90E40000, 0x0000FFFF},
    {0xFFFF0200, 0x0200001F, 0x80000000, 0xB00F0000, 0x0200001F, 0x98000000, 0xA00F0800, 0x03000042,
     0x800F0000, 0xB0E40000, 0xA0E40800, 0x02000001, 0x800F0800, 0x80E40000, 0x0000FFFF},
    {0xFFFE0200, 0x01000019, 0xA0E41000, 0x0000001C, 0x0100001E, 0xA0E41000, 0x01000026, 0xF0E40000,
     0x02000001, 0x800F0000, 0xA0E40000, 0x00000027, 0x0000001C, 0x0000FFFF},
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<uint32_t> tokens;
  if (size > 0 && (data[0] & 1)) {
    // Mutate a seed: each following 5-byte group sets one token (index, value).
    tokens = kSeeds[(data[0] >> 1) % std::size(kSeeds)];
    for (size_t i = 1; i + 5 <= size; i += 5) {
      uint32_t v;
      std::memcpy(&v, data + i + 1, 4);
      size_t at = data[i] % (tokens.size() + 1);
      if (at == tokens.size()) tokens.push_back(v);
      else tokens[at] = v;
    }
  } else if (size > 0) {
    tokens.resize((size - 1) / 4);
    if (!tokens.empty()) std::memcpy(tokens.data(), data + 1, tokens.size() * 4);
  }
  talvo::hlsl::Program program;
  std::string error;
  if (talvo::hlsl::TranslateBytecode(tokens.data(), tokens.size(), &program, &error)) {
    if (program.glsl.empty() || !program.constants.empty()) std::abort();
    talvo::hlsl::fuzz::CheckAcceptedGlsl(program);
  } else if (error.rfind("bytecode: ", 0) != 0) {
    std::abort();
  }
  return 0;
}
