// Resources of the executable, read from its resource directory in guest
// memory: the reader behind kernel32's FindResourceA and version.dll's
// functions, and the interface other emulated DLLs use to load strings,
// icons and dialogs.
//
//   res::Resource r;
//   if (res::Find(module, res::IdKey(6), res::IdKey(id / 16 + 1), 0, &r))
//     ... r.size bytes at guest address r.address ...
//
// Types, names and languages are compared as keys: "#" and the decimal value
// for numeric ids, the upper-cased name otherwise. Every read stays inside
// the resource section (directories, entries, names) or the image (data); a
// directory that points outside them, loops back or runs past the end is
// simply "not found".
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "image/pe_image.h"
#include "runtime/contract/export.h"

namespace talvo::res {

// One resource found: its data entry (the HRSRC handle value), the guest
// address of its bytes in the mapped image, their size and code page.
struct Resource {
  uint32_t entry = 0;
  uint32_t address = 0;
  uint32_t size = 0;
  uint32_t code_page = 0;
};

// The key of a numeric id ("#" and the decimal value).
TALVO_RUNTIME_API std::string IdKey(uint32_t id);

// The key of a guest argument that is either an id (up to 0xFFFF) or the
// address of a name: "#016" reads as "#16", other names are upper-cased.
// Nothing for "#" followed by anything but decimal digits, which matches no
// resource.
TALVO_RUNTIME_API std::optional<std::string> ArgKey(uint32_t arg);

// Whether every page of [address, address + size) is committed guest memory.
bool Readable(uint64_t address, uint64_t size);

// The image whose resources a module handle names: the executable for 0 and
// for its base, else null (lifted DLLs serve no resources).
TALVO_RUNTIME_API const PeImage* ResourceImage(uint32_t module);

// One image's resource directory: the section named ".rsrc" (not the data
// directory entry) and the image range data may lie in.
class TALVO_RUNTIME_API Tree {
 public:
  struct Entry {
    std::string key;      // as IdKey, or the upper-cased name
    uint32_t name = 0;    // the entry's Name word
    uint32_t target = 0;  // its OffsetToData word (high bit: subdirectory)
  };

  explicit Tree(const PeImage& image);
  bool Present() const { return root_ != 0; }
  uint32_t Root() const { return root_; }

  // The entries of the directory at a guest address, in directory order;
  // empty for a directory not wholly inside the section.
  std::vector<Entry> Entries(uint32_t directory) const;
  // The directory an entry's target names, or 0 when it names a data entry
  // or lies outside the section.
  uint32_t Subdirectory(uint32_t target) const;
  // The target of the first entry with that key (the empty key matches the
  // first entry), or 0.
  uint32_t FindEntry(uint32_t directory, const std::string& key) const;
  // type -> name -> language (the language's key "#n", else the first one);
  // false when any level is missing or the data lies outside the image.
  bool Find(const std::string& type, const std::string& name, uint16_t language, Resource* out) const;
  // The resource whose data entry is at a guest address (an HRSRC).
  bool AtEntry(uint32_t entry, Resource* out) const;

 private:
  bool InSection(uint64_t address, uint64_t size) const;
  uint32_t root_ = 0, end_ = 0;
  uint32_t image_base_ = 0, image_end_ = 0;
};

// Find on the image of a module handle (ResourceImage).
TALVO_RUNTIME_API bool Find(uint32_t module, const std::string& type, const std::string& name, uint16_t language,
                            Resource* out);

}  // namespace talvo::res
