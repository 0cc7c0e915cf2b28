// Vertex-format codes with their vertex sizes, shared by the stride test and
// the mingw-w64 header check (which confirms each code from D3DFVF_* bits).
#pragma once

namespace talvo::gfx::tests {

struct FvfCase {
  unsigned code;
  unsigned stride;
};

// XYZ|DIFFUSE|TEX1; XYZRHW|DIFFUSE; XYZW; XYZB5|NORMAL|PSIZE|DIFFUSE|SPECULAR;
// XYZ|TEX4 with sizes 3, 4, 2, 1; XYZB1; XYZRHW|TEX1; nothing at all.
inline constexpr FvfCase kFvfCases[] = {
    {0x142, 24}, {0x44, 20}, {0x4002, 16}, {0xFE, 56}, {0xC90402, 12 + 12 + 16 + 8 + 4}, {0x6, 16}, {0x104, 24}, {0x0, 0},
};

}  // namespace talvo::gfx::tests
