/*
 * Turns a semantic string into a usage number and an index, and maps such a pair to a varying
 * location. ParseSemantic reads the trailing digits as the index and looks the rest up in a table
 * by exact, case-sensitive match. VaryingLocation then answers with a fixed location, or -1 for a
 * pair that has none.
 */
#include <cstring>

#include "hlsl/program.h"

namespace talvo::hlsl {
namespace {

struct UsageName {
  const char* name;
  uint32_t usage;
};

// Checked in this order; the trailing digits are split off first, so
// POSITIONT is never read as POSITION with a bad index.
constexpr UsageName kUsages[] = {
    {"POSITIONT", 9}, {"POSITION", 0},  {"BLENDWEIGHT", 1}, {"BLENDINDICES", 2}, {"NORMAL", 3},
    {"PSIZE", 4},     {"TEXCOORD", 5},  {"TANGENT", 6},     {"BINORMAL", 7},     {"TESSFACTOR", 8},
    {"COLOR", 10},    {"FOG", 11},      {"DEPTH", 12},      {"SAMPLE", 13},      {"VPOS", 256},
    {"VFACE", 257},   {"SV_POSITION", 0}, {"SV_TARGET", 10}, {"SV_DEPTH", 12},
};

}  // namespace

// TEXCOORD3 gives usage 5 and index 3; without digits the index is 0. On failure *out is left
// untouched.
bool ParseSemantic(const std::string& name, Semantic* out) {
  size_t n = name.size();
  while (n > 0 && name[n - 1] >= '0' && name[n - 1] <= '9') --n;
  if (n == 0) return false;
  // An index that does not fit the 32-bit field is refused rather than cut.
  uint64_t index = 0;
  for (size_t i = n; i < name.size(); ++i) {
    index = index * 10 + static_cast<uint64_t>(name[i] - '0');
    // Tested after each digit, so the 64-bit value cannot overflow: 4294967295 passes and
    // 4294967296 is refused.
    if (index > UINT32_MAX) return false;
  }
  for (const UsageName& u : kUsages) {
    if (name.compare(0, n, u.name) == 0 && std::strlen(u.name) == n) {
      out->usage = u.usage;
      out->index = static_cast<uint32_t>(index);
      return true;
    }
  }
  return false;
}

// The ranges do not overlap, so two different pairs never share a location: POSITION1 to POSITION3
// take 25 to 27, between BLENDINDICES at 24 and PSIZE at 28. POSITION0 gets -1.
int VaryingLocation(Semantic s) {
  switch (static_cast<Usage>(s.usage)) {
    case Usage::TexCoord: return s.index < 16 ? static_cast<int>(s.index) : -1;
    case Usage::Color: return s.index < 2 ? 16 + static_cast<int>(s.index) : -1;
    case Usage::Fog: return s.index == 0 ? 18 : -1;
    case Usage::Normal: return s.index < 2 ? 19 + static_cast<int>(s.index) : -1;
    case Usage::Tangent: return s.index == 0 ? 21 : -1;
    case Usage::Binormal: return s.index == 0 ? 22 : -1;
    case Usage::BlendWeight: return s.index == 0 ? 23 : -1;
    case Usage::BlendIndices: return s.index == 0 ? 24 : -1;
    case Usage::Position: return s.index >= 1 && s.index <= 3 ? 24 + static_cast<int>(s.index) : -1;
    case Usage::PSize: return s.index == 0 ? 28 : -1;
    case Usage::Depth: return s.index == 0 ? 29 : -1;
    default: return -1;
  }
}

}  // namespace talvo::hlsl
