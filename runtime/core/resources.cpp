// The resource reader: the executable's resource directory read in guest
// memory. Directories come from outside (the game's files): every read is
// bounded by the resource section or the image.
#include "runtime/core/resources.h"

#include <cctype>
#include <string>
#include <vector>

#include "runtime/core/hle.h"

namespace talvo::res {

// Resolves a type, name and language to the guest address and size of a resource by walking three
// directory levels. The free Find picks the image from the module handle and builds a Tree on it;
// the constructor records the section and image bounds, or leaves root_ at 0, which makes every
// lookup fail. Tree::Find then alternates FindEntry, which compares keys, with Subdirectory, which
// turns a target into a checked address, and ends in AtEntry.
bool Readable(uint64_t address, uint64_t size) {
  if (size == 0) return true;
  const uint64_t end = address + size;
  if (end > 0x100000000ull) return false;
  for (uint64_t page = address & ~uint64_t(0xFFF); page < end; page += 0x1000)
    if (!g_proc->memory.IsCommitted(uint32_t(page))) return false;
  return true;
}

std::string IdKey(uint32_t id) { return "#" + std::to_string(id & 0xFFFF); }

// A "#" name is parsed and printed again so that leading zeros vanish: "#016" gives v = 16 and
// then "#16", the form IdKey produces.
std::optional<std::string> ArgKey(uint32_t arg) {
  if (arg <= 0xFFFF) return IdKey(arg);
  std::string s = GStr(arg);
  if (!s.empty() && s[0] == '#') {
    if (s.size() == 1 || s.size() > 12) return std::nullopt;
    uint64_t v = 0;
    for (size_t i = 1; i < s.size(); ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + uint64_t(s[i] - '0');
    }
    return "#" + std::to_string(v);
  }
  for (char& ch : s) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

const PeImage* ResourceImage(uint32_t module) {
  if (!g_proc) return nullptr;
  if (module == 0 || module == g_proc->exe.base) return &g_proc->exe;
  return nullptr;
}

Tree::Tree(const PeImage& image) {
  for (const PeSection& s : image.sections) {
    if (s.name != ".rsrc") continue;
    // The first section of this name decides: if it is too short for a directory header or not
    // fully committed, no later one is tried.
    if (s.size < 16 || !Readable(s.address, s.size)) break;
    root_ = s.address;
    end_ = s.address + s.size;
    image_base_ = image.base;
    image_end_ = image.base + image.size;
    break;
  }
}

bool Tree::InSection(uint64_t address, uint64_t size) const {
  return root_ != 0 && address >= root_ && address + size <= end_;
}

std::vector<Tree::Entry> Tree::Entries(uint32_t directory) const {
  std::vector<Entry> out;
  if (!InSection(directory, 16)) return out;
  // Named entries (count at offset 12) and numeric ones (offset 14) form one array after the
  // 16-byte header: 2 and 3 make 5 entries, so 16 + 40 bytes must lie inside the section.
  const uint32_t count = uint32_t(Rd16(directory + 12)) + Rd16(directory + 14);
  if (!InSection(uint64_t(directory) + 16, uint64_t(count) * 8)) return out;
  out.reserve(count);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t at = directory + 16 + 8 * i;
    Entry e;
    e.name = Rd32(at);
    e.target = Rd32(at + 4);
    if (e.name & 0x80000000u) {
      const uint64_t str = uint64_t(root_) + (e.name & 0x7FFFFFFFu);
      if (InSection(str, 2) && InSection(str + 2, 2ull * Rd16(uint32_t(str)))) {
        const uint32_t len = Rd16(uint32_t(str));
        // Only the low byte of each 16-bit unit is kept, which also keeps toupper's argument in
        // its valid range.
        for (uint32_t k = 0; k < len; ++k)
          e.key += char(std::toupper(Rd16(uint32_t(str) + 2 + 2 * k) & 0xFF));
      } else {
        e.key = "\x01";  // an unreadable name matches no key
      }
    } else {
      e.key = IdKey(e.name);
    }
    out.push_back(std::move(e));
  }
  return out;
}

uint32_t Tree::Subdirectory(uint32_t target) const {
  if (!(target & 0x80000000u)) return 0;
  const uint64_t dir = uint64_t(root_) + (target & 0x7FFFFFFFu);
  return InSection(dir, 16) ? uint32_t(dir) : 0;
}

uint32_t Tree::FindEntry(uint32_t directory, const std::string& key) const {
  for (const Entry& e : Entries(directory))
    if (key.empty() || e.key == key) return e.target;
  return 0;
}

bool Tree::AtEntry(uint32_t entry, Resource* out) const {
  if (!InSection(entry, 16)) return false;
  const uint32_t rva = Rd32(entry), size = Rd32(entry + 4);
  const uint64_t address = uint64_t(image_base_) + rva;
  if (address < image_base_ || address + size > image_end_ || !Readable(address, size)) return false;
  *out = {entry, uint32_t(address), size, Rd32(entry + 8)};
  return true;
}

bool Tree::Find(const std::string& type, const std::string& name, uint16_t language, Resource* out) const {
  if (!Present()) return false;
  // FindEntry's 0 for "not found" lacks the high bit, so Subdirectory returns 0 for it too and one
  // test covers both failures.
  const uint32_t type_dir = Subdirectory(FindEntry(root_, type));
  if (!type_dir) return false;
  const uint32_t lang_dir = Subdirectory(FindEntry(type_dir, name));
  if (!lang_dir) return false;
  uint32_t e = language != 0 ? FindEntry(lang_dir, IdKey(language)) : 0;
  if (e == 0) e = FindEntry(lang_dir, "");
  // The third level must name a data entry. Refusing another subdirectory ends the walk here, even
  // in a directory that links back to itself.
  if (e == 0 || (e & 0x80000000u)) return false;
  return AtEntry(root_ + e, out);
}

bool Find(uint32_t module, const std::string& type, const std::string& name, uint16_t language, Resource* out) {
  const PeImage* image = ResourceImage(module);
  return image && Tree(*image).Find(type, name, language, out);
}

}  // namespace talvo::res
