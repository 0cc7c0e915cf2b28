// Registration of the game module's lifted functions, dispatch of computed
// branch targets to them or to import thunks, and the runtime entry points
// that generated code calls for instructions it does not translate inline.
// All names here are part of the contract with the generated code.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "image/pe_image.h"
#include "runtime/contract/ctx.h"
#include "runtime/contract/entry_points.h"
#include "runtime/contract/export.h"

namespace talvo {

// The code table of one image: one host function pointer per byte of its
// executable span, null except at lifted function entries.
struct CodeRange {
  uint32_t base = 0;
  uint32_t size = 0;
  std::vector<void (*)(Ctx&)> fns;
};

// The registered table (null and 0 before registration).
TALVO_RUNTIME_API const LiftedFn* LiftedFunctions(uint32_t* count);

// The registered identity of the lifted executable; false when the module
// registered none (built before modules recorded it, or a test's table).
TALVO_RUNTIME_API bool LiftedExe(uint64_t* file_size, uint64_t* digest);

// Builds the code tables of the executable and the lifted DLLs of g_proc,
// and installs the fault handlers.
TALVO_RUNTIME_API void InitDispatch();

// The code table of one image from the registered rows.
TALVO_RUNTIME_API CodeRange TextOf(const PeImage& image);

// "%08X (image+0xOFF)" for an address inside the executable or a lifted
// DLL, else "%08X".
TALVO_RUNTIME_API std::string Where(uint32_t address);

}  // namespace talvo
