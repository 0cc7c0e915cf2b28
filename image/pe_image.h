// Loader for 32-bit Windows images (PE32, i386) into a GuestMemory arena, the
// way the Windows loader lays them out: at the preferred or a chosen base,
// relocated, with every import entry filled and the export table, relocation
// sites and TLS directory recorded.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "image/export.h"
#include "image/guest_memory.h"

namespace talvo {

struct PeSection {
  std::string name;              // header name up to its first NUL, at most 8 characters
  uint32_t address = 0;          // base + VirtualAddress
  uint32_t size = 0;             // VirtualSize
  uint32_t characteristics = 0;  // 0x20000000 execute, 0x80000000 write
};

struct PeImport {
  std::string dll;    // as the import descriptor spells it
  std::string name;   // imported name, or "#" + decimal ordinal
  uint32_t iat = 0;   // absolute address of the import address table entry
  uint32_t value = 0; // value written there
};

struct PeExport {
  std::string name;     // empty for an export without a name
  uint32_t ordinal = 0; // export directory Base + index
  uint32_t address = 0; // base + RVA
};

struct PeTls {
  uint32_t start = 0;          // StartAddressOfRawData
  uint32_t end = 0;            // EndAddressOfRawData
  uint32_t index_address = 0;  // AddressOfIndex
  uint32_t zero_fill = 0;      // SizeOfZeroFill
  bool present = false;
};

// Returns the value to write into an import entry, given the DLL name as the
// image spells it and the import name ("#<ordinal>" for an import by ordinal).
using ImportResolver = std::function<uint32_t(const std::string& dll, const std::string& name)>;

// Thunk slots handed out when no resolver is given: slot i is
// kThunkRegionBase + 16 * i, all below kThunkRegionEnd.
constexpr uint32_t kThunkRegionBase = 0x7F000000u;
constexpr uint32_t kThunkRegionEnd = 0x7F100000u;
constexpr uint32_t kThunkSlotSize = 16;

struct TALVO_IMAGE_API PeImage {
  uint32_t base = 0;            // load base
  uint32_t preferred_base = 0;  // ImageBase
  uint32_t size = 0;            // SizeOfImage
  uint32_t entry = 0;           // absolute entry point, 0 when there is none
  uint32_t stack_reserve = 0;   // SizeOfStackReserve
  bool is_dll = false;
  bool clr = false;  // a CLR header directory: a .NET assembly, whose code is not x86
  std::vector<PeSection> sections;  // file order
  std::vector<PeImport> imports;    // fill order
  std::vector<PeExport> exports;    // index order
  std::vector<uint32_t> relocs;     // absolute HIGHLOW sites, ascending
  PeTls tls;
  // Identity of the file, to tell whether code lifted from one file belongs
  // to another: its size and a 64-bit digest of its headers and of every
  // section's raw bytes in section-table order (the same on every
  // little-endian host). Not a security check.
  uint64_t file_size = 0;
  uint64_t digest = 0;

  // Maps the image at `path` into `mem` at `base` (0: the preferred base).
  // Only a regular file is read; anything else is refused with a message.
  // Without a resolver each import entry gets a thunk slot address, counted
  // from kThunkRegionBase for this image alone, and the thunk region is
  // committed read-only. On failure returns false with a message in *error.
  // Every table, name and relocation site the image points at must lie
  // inside its own range [base, base + size); an image that breaks this is
  // refused with a message naming the offending RVA, and nothing outside
  // that range (and the thunk region) is ever read or written.
  bool Load(const std::string& path, GuestMemory& mem, std::string* error, uint32_t base = 0,
            const ImportResolver& resolver = {});

  // [lo, hi) spanning the executable sections; false when there is none or
  // a non-executable section lies inside that span.
  bool CodeSpan(uint32_t& lo, uint32_t& hi) const;
};

}  // namespace talvo
