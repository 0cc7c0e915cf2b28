// Compiled with i686-w64-mingw32-g++ -fsyntax-only: the texture-stage-state
// numbers (sampler states among them) and ZBIAS against d3d8types.h.
#include <windows.h>
#include <d3d8types.h>

#include "gfx/d3d_numbers.h"

using namespace talvo::gfx::d3d;

#define SAME(ours, theirs) static_assert(uint32_t(ours) == uint32_t(theirs), #ours " differs from " #theirs)

SAME(kRsZBias, D3DRS_ZBIAS);
SAME(kTssColorOp, D3DTSS_COLOROP);
SAME(kTssColorArg1, D3DTSS_COLORARG1);
SAME(kTssColorArg2, D3DTSS_COLORARG2);
SAME(kTssAlphaOp, D3DTSS_ALPHAOP);
SAME(kTssAlphaArg1, D3DTSS_ALPHAARG1);
SAME(kTssAlphaArg2, D3DTSS_ALPHAARG2);
SAME(kTssTexCoordIndex, D3DTSS_TEXCOORDINDEX);
SAME(kTssAddressU, D3DTSS_ADDRESSU);
SAME(kTssAddressV, D3DTSS_ADDRESSV);
SAME(kTssMagFilter, D3DTSS_MAGFILTER);
SAME(kTssMinFilter, D3DTSS_MINFILTER);
SAME(kTssMipFilter, D3DTSS_MIPFILTER);
SAME(kTssMipMapLodBias, D3DTSS_MIPMAPLODBIAS);
SAME(kTssMaxMipLevel, D3DTSS_MAXMIPLEVEL);
SAME(kTssMaxAnisotropy, D3DTSS_MAXANISOTROPY);
SAME(kTssTextureTransformFlags, D3DTSS_TEXTURETRANSFORMFLAGS);
SAME(kTssColorArg0, D3DTSS_COLORARG0);
SAME(kTssAlphaArg0, D3DTSS_ALPHAARG0);
SAME(kTssResultArg, D3DTSS_RESULTARG);
// The filter codes the sampler keys read: 1 point, 2 linear, 3 anisotropic
// (MINFILTER), 5 anisotropic (MAGFILTER), and the address modes.
static_assert(D3DTEXF_POINT == 1 && D3DTEXF_LINEAR == 2 && D3DTEXF_ANISOTROPIC == 3);
static_assert(D3DTADDRESS_WRAP == 1 && D3DTADDRESS_MIRROR == 2 && D3DTADDRESS_CLAMP == 3 &&
              D3DTADDRESS_BORDER == 4 && D3DTADDRESS_MIRRORONCE == 5);
