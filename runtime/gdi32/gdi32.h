// The emulated gdi32's objects, as user32's painting uses them.
#pragma once

#include <cstdint>

#include "runtime/contract/export.h"

namespace talvo::hle {

// 0 solid (colour in *color), 1 the null brush, 2 anything else.
TALVO_RUNTIME_API int BrushColor(uint32_t brush, uint32_t* color);
// A new GDI object handle.
TALVO_RUNTIME_API uint32_t NewGdi();

}  // namespace talvo::hle
