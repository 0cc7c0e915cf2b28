// The Direct3D numbers the device understands: render states (Direct3D 9),
// texture-stage states in the older numbering that keeps the sampler states
// among them, primitive types, vertex-format bits and blend, compare and
// stencil codes. Checked against the platform's Direct3D headers at build time.
#pragma once

#include <cstdint>

namespace talvo::gfx::d3d {

// Values arrive as plain integers, as in the benchmarks' SetRenderState(27, 1), so an entry's
// number is fixed by Direct3D and must not follow its place in the list.
enum RenderState : uint32_t {
  kRsZEnable = 7,
  kRsFillMode = 8,
  kRsShadeMode = 9,
  kRsZWriteEnable = 14,
  kRsAlphaTestEnable = 15,
  kRsLastPixel = 16,
  kRsSrcBlend = 19,
  kRsDestBlend = 20,
  kRsCullMode = 22,
  kRsZFunc = 23,
  kRsAlphaRef = 24,
  kRsAlphaFunc = 25,
  kRsAlphaBlendEnable = 27,
  kRsFogEnable = 28,
  kRsSpecularEnable = 29,
  kRsFogColor = 34,
  kRsFogTableMode = 35,
  // Start, end and density are floats whose bits travel in the 32-bit state value.
  kRsFogStart = 36,
  kRsFogEnd = 37,
  kRsFogDensity = 38,
  kRsZBias = 47,  // Direct3D 8 and earlier
  kRsRangeFogEnable = 48,
  kRsStencilEnable = 52,
  kRsStencilFail = 53,
  kRsStencilZFail = 54,
  kRsStencilPass = 55,
  kRsStencilFunc = 56,
  kRsStencilRef = 57,
  kRsStencilMask = 58,
  kRsStencilWriteMask = 59,
  kRsTextureFactor = 60,
  kRsClipping = 136,
  kRsLighting = 137,
  kRsAmbient = 139,
  kRsFogVertexMode = 140,
  kRsColorVertex = 141,
  kRsLocalViewer = 142,
  kRsNormalizeNormals = 143,
  kRsDiffuseMaterialSource = 145,
  kRsSpecularMaterialSource = 146,
  kRsAmbientMaterialSource = 147,
  kRsEmissiveMaterialSource = 148,
  kRsVertexBlend = 151,
  kRsClipPlaneEnable = 152,
  kRsPointSize = 154,
  kRsColorWriteEnable = 168,
  kRsBlendOp = 171,
  kRsScissorTestEnable = 174,
  kRsSlopeScaleDepthBias = 175,
  kRsDepthBias = 195,
};

// Numbers 13 to 21 are the sampler states, which Direct3D 9 itself numbers separately. The demo's
// pair of state 1 = 2 and state 2 = 2 reads as kTopSelectArg1 with kTaTexture.
enum StageState : uint32_t {
  kTssColorOp = 1,
  kTssColorArg1 = 2,
  kTssColorArg2 = 3,
  kTssAlphaOp = 4,
  kTssAlphaArg1 = 5,
  kTssAlphaArg2 = 6,
  kTssTexCoordIndex = 11,
  kTssAddressU = 13,
  kTssAddressV = 14,
  kTssMagFilter = 16,
  kTssMinFilter = 17,
  kTssMipFilter = 18,
  kTssMipMapLodBias = 19,
  kTssMaxMipLevel = 20,
  kTssMaxAnisotropy = 21,
  kTssTextureTransformFlags = 24,
  kTssColorArg0 = 26,
  kTssAlphaArg0 = 27,
  kTssResultArg = 28,
};

enum Primitive : uint32_t {
  kPointList = 1,
  kLineList = 2,
  kLineStrip = 3,
  kTriangleList = 4,
  kTriangleStrip = 5,
  kTriangleFan = 6,
};

// The position codes are values of one field (mask 0x400E), not separate flags: kFvfXyzB1 contains
// the bits of both kFvfXyz and kFvfXyzRhw, so mask and compare. The number of texture sets is
// another field: 0x200 >> kFvfTexCountShift is 2.
enum Fvf : uint32_t {
  kFvfXyz = 0x002,
  kFvfXyzRhw = 0x004,
  kFvfXyzB1 = 0x006,
  kFvfXyzB5 = 0x00E,
  kFvfXyzw = 0x4002,
  kFvfNormal = 0x010,
  kFvfPSize = 0x020,
  kFvfDiffuse = 0x040,
  kFvfSpecular = 0x080,
  kFvfTex1 = 0x100,
  kFvfTex2 = 0x200,
  kFvfTex8 = 0x800,
  kFvfTexCountShift = 8,
};

enum Blend : uint32_t {
  kBlendZero = 1,
  kBlendOne = 2,
  kBlendSrcColor = 3,
  kBlendInvSrcColor = 4,
  kBlendSrcAlpha = 5,
  kBlendInvSrcAlpha = 6,
  kBlendDestAlpha = 7,
  kBlendInvDestAlpha = 8,
  kBlendDestColor = 9,
  kBlendInvDestColor = 10,
  kBlendSrcAlphaSat = 11,
  kBlendBothSrcAlpha = 12,
  kBlendBothInvSrcAlpha = 13,
  kBlendBlendFactor = 14,
  kBlendInvBlendFactor = 15,
};

enum BlendOp : uint32_t { kBlendOpAdd = 1, kBlendOpSubtract = 2, kBlendOpRevSubtract = 3, kBlendOpMin = 4, kBlendOpMax = 5 };

// Each code minus 1 is a bit set of less (1), equal (2) and greater (4): kCmpNotEqual is 6 - 1 =
// 5, less or greater.
enum Cmp : uint32_t {
  kCmpNever = 1,
  kCmpLess = 2,
  kCmpEqual = 3,
  kCmpLessEqual = 4,
  kCmpGreater = 5,
  kCmpNotEqual = 6,
  kCmpGreaterEqual = 7,
  kCmpAlways = 8,
};

// The Sat forms stop at the ends of the stencil range; kStencilIncr and kStencilDecr wrap around.
enum StencilOp : uint32_t {
  kStencilKeep = 1,
  kStencilZero = 2,
  kStencilReplace = 3,
  kStencilIncrSat = 4,
  kStencilDecrSat = 5,
  kStencilInvert = 6,
  kStencilIncr = 7,
  kStencilDecr = 8,
};

// The name tells which winding is discarded, not which is kept.
enum Cull : uint32_t { kCullNone = 1, kCullCw = 2, kCullCcw = 3 };
enum FillMode : uint32_t { kFillPoint = 1, kFillWireframe = 2, kFillSolid = 3 };

enum TextureOp : uint32_t {
  kTopDisable = 1,
  kTopSelectArg1 = 2,
  kTopSelectArg2 = 3,
  kTopModulate = 4,
  kTopDotProduct3 = 24,
  kTopLerp = 26,
};

// The low values select a source; 0x10 and 0x20 are modifiers ORed onto one, so 0x12 is the
// complement of the texture.
enum TextureArg : uint32_t {
  kTaDiffuse = 0,
  kTaCurrent = 1,
  kTaTexture = 2,
  kTaTFactor = 3,
  kTaSpecular = 4,
  kTaTemp = 5,
  kTaComplement = 0x10,
  kTaAlphaReplicate = 0x20,
};

// Flags, to be ORed together when several buffers are cleared at once.
enum Clear : uint32_t { kClearTarget = 1, kClearZBuffer = 2, kClearStencil = 4 };

}  // namespace talvo::gfx::d3d
