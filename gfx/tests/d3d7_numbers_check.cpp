// Compiled with i686-w64-mingw32-g++ -fsyntax-only: the older texture-stage
// numbering (filters with MAGFILTER 5 anisotropic) against d3dtypes.h.
#include <windows.h>
#include <d3dtypes.h>

#include "gfx/d3d_numbers.h"

using namespace talvo::gfx::d3d;

// Both sides are cast because they may be different enum types. The # operator keeps the names as
// written, so a mismatch at the first use reads "kTssColorOp differs from D3DTSS_COLOROP".
#define SAME(ours, theirs) static_assert(uint32_t(ours) == uint32_t(theirs), #ours " differs from " #theirs)

SAME(kTssColorOp, D3DTSS_COLOROP);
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
static_assert(D3DTFG_POINT == 1 && D3DTFG_LINEAR == 2 && D3DTFG_ANISOTROPIC == 5);
static_assert(D3DTFN_POINT == 1 && D3DTFN_LINEAR == 2 && D3DTFN_ANISOTROPIC == 3);
// Mip codes start with a none value, so linear is 3 here but 2 for magnification and minification.
static_assert(D3DTFP_NONE == 1 && D3DTFP_POINT == 2 && D3DTFP_LINEAR == 3);
