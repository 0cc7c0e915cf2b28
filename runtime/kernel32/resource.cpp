// The executable's resources (FindResourceA, LoadResource, the enumeration
// functions) and version.dll's version-information functions, read from the
// resource directory in guest memory. Directories come from outside (the
// game's files): every read is bounded by the resource section or the image,
// and the version functions never write past the caller's buffer.
#include <algorithm>
#include <cctype>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/hle.h"
#include "runtime/core/resources.h"
#include "runtime/kernel32/kernel32.h"

namespace talvo {

namespace {

// Whether every page of [address, address + size) is committed guest memory.
bool Readable(uint64_t address, uint64_t size) {
  if (size == 0) return true;
  const uint64_t end = address + size;
  if (end > 0x100000000ull) return false;
  for (uint64_t page = address & ~uint64_t(0xFFF); page < end; page += 0x1000)
    if (!g_proc->memory.IsCommitted(uint32_t(page))) return false;
  return true;
}

uint32_t Align4(uint32_t v) { return (v + 3u) & ~3u; }

}  // namespace

namespace res {

std::string IdKey(uint32_t id) { return "#" + std::to_string(id & 0xFFFF); }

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
  const uint32_t type_dir = Subdirectory(FindEntry(root_, type));
  if (!type_dir) return false;
  const uint32_t lang_dir = Subdirectory(FindEntry(type_dir, name));
  if (!lang_dir) return false;
  uint32_t e = language != 0 ? FindEntry(lang_dir, IdKey(language)) : 0;
  if (e == 0) e = FindEntry(lang_dir, "");
  if (e == 0 || (e & 0x80000000u)) return false;
  return AtEntry(root_ + e, out);
}

bool Find(uint32_t module, const std::string& type, const std::string& name, uint16_t language, Resource* out) {
  const PeImage* image = ResourceImage(module);
  return image && Tree(*image).Find(type, name, language, out);
}

}  // namespace res

namespace {

using hle::Arg;

// ---- kernel32: finding, loading and enumerating.

uint32_t FindResourceCommon(uint32_t module, uint32_t type, uint32_t name, uint16_t language) {
  const PeImage* image = res::ResourceImage(module);
  if (!image) return 0;
  const auto t = res::ArgKey(type), n = res::ArgKey(name);
  res::Resource r;
  if (t && n && res::Tree(*image).Find(*t, *n, language, &r)) return r.entry;
  hle::SetLastError(1814);  // ERROR_RESOURCE_NAME_NOT_FOUND
  return 0;
}

uint32_t hle_FindResourceA(Ctx& c) { return FindResourceCommon(Arg(c, 0), Arg(c, 2), Arg(c, 1), 0); }

uint32_t hle_FindResourceExA(Ctx& c) {
  return FindResourceCommon(Arg(c, 0), Arg(c, 1), Arg(c, 2), uint16_t(Arg(c, 3)));
}

uint32_t hle_LoadResource(Ctx& c) {
  const uint32_t entry = Arg(c, 1);
  if (entry == 0) return 0;
  // The handle is checked against the executable's directory rather than
  // trusted: a stale or made-up value loads nothing.
  res::Resource r;
  if (!res::Tree(g_proc->exe).AtEntry(entry, &r)) return 0;
  return r.address;
}

uint32_t hle_LockResource(Ctx& c) { return Arg(c, 0); }

// The callback argument for a key: the id itself, or the name copied onto
// the process heap (freed after the call).
uint32_t KeyArg(const std::string& key, uint32_t* allocated) {
  *allocated = 0;
  if (key.size() > 1 && key[0] == '#' && key.find_first_not_of("0123456789", 1) == std::string::npos)
    return uint32_t(std::stoul(key.substr(1)));
  const uint32_t a = HeapAllocProcess(uint32_t(key.size()) + 1, false);
  PutStr(a, key);
  *allocated = a;
  return a;
}

// Calls the guest callback once per entry of a directory, with the leading
// arguments and the entry's argument; stops when it returns 0.
template <typename CallFn>
void EnumEntries(const res::Tree& tree, uint32_t directory, CallFn call) {
  for (const res::Tree::Entry& e : tree.Entries(directory)) {
    uint32_t allocated = 0;
    const uint32_t ret = call(e, &allocated);
    if (allocated) HeapFreeProcess(allocated);
    if (ret == 0) break;
  }
}

uint32_t hle_EnumResourceTypesA(Ctx& c) {
  const uint32_t module = Arg(c, 0), callback = Arg(c, 1), param = Arg(c, 2);
  const PeImage* image = res::ResourceImage(module);
  if (!image) return 0;
  const res::Tree tree(*image);
  if (!tree.Present()) return 0;
  EnumEntries(tree, tree.Root(), [&](const res::Tree::Entry& e, uint32_t* allocated) {
    const uint32_t key = KeyArg(e.key, allocated);
    return CallGuest(c, callback, {module, key, param});
  });
  return 1;
}

uint32_t hle_EnumResourceNamesA(Ctx& c) {
  const uint32_t module = Arg(c, 0), type = Arg(c, 1), callback = Arg(c, 2), param = Arg(c, 3);
  const PeImage* image = res::ResourceImage(module);
  if (!image) return 0;
  const res::Tree tree(*image);
  const auto t = res::ArgKey(type);
  const uint32_t type_dir = t && tree.Present() ? tree.Subdirectory(tree.FindEntry(tree.Root(), *t)) : 0;
  if (!type_dir) return 0;
  EnumEntries(tree, type_dir, [&](const res::Tree::Entry& e, uint32_t* allocated) {
    const uint32_t key = KeyArg(e.key, allocated);
    return CallGuest(c, callback, {module, type, key, param});
  });
  return 1;
}

uint32_t hle_EnumResourceLanguagesA(Ctx& c) {
  const uint32_t module = Arg(c, 0), type = Arg(c, 1), name = Arg(c, 2), callback = Arg(c, 3), param = Arg(c, 4);
  const PeImage* image = res::ResourceImage(module);
  if (!image) return 0;
  const res::Tree tree(*image);
  const auto t = res::ArgKey(type), n = res::ArgKey(name);
  if (!t || !n || !tree.Present()) return 0;
  const uint32_t type_dir = tree.Subdirectory(tree.FindEntry(tree.Root(), *t));
  const uint32_t lang_dir = type_dir ? tree.Subdirectory(tree.FindEntry(type_dir, *n)) : 0;
  if (!lang_dir) return 0;
  EnumEntries(tree, lang_dir, [&](const res::Tree::Entry& e, uint32_t*) {
    return CallGuest(c, callback, {module, type, name, e.name & 0xFFFF, param});
  });
  return 1;
}

// ---- version.dll.

bool IsOwnExe(const std::string& file) {
  const size_t slash = file.find_last_of("\\/");
  const std::string base = slash == std::string::npos ? file : file.substr(slash + 1);
  return win32::Lower(base) == win32::Lower(Game().exe_file_name);
}

// The executable's version resource (RT_VERSION, its first name and
// language). Its root block must fit in the resource's data: the cursor
// lives right after the root block in the caller's copy.
bool FindVersionResource(uint32_t* address, uint32_t* size, uint32_t* root_length) {
  res::Resource r;
  if (!res::Tree(g_proc->exe).Find(res::IdKey(16), "", 0, &r)) return false;
  if (r.size < 6) return false;
  const uint32_t length = Rd16(r.address);
  if (length < 6 || length > r.size) return false;
  *address = r.address;
  *size = r.size;
  *root_length = length;
  return true;
}

uint32_t hle_GetFileVersionInfoSizeA(Ctx& c) {
  const uint32_t file = Arg(c, 0), handle = Arg(c, 1);
  if (handle) Wr32(handle, 0);
  uint32_t address, size, length;
  if (IsOwnExe(GStr(file)) && FindVersionResource(&address, &size, &length)) return 3 * size;
  hle::SetLastError(2);
  return 0;
}

// The caller's copy holds the resource bytes, then right after the root
// block (at wLength, where VerQueryValueA looks) the text cursor and the
// capacity of the whole buffer, which no text copy may pass.
uint32_t hle_GetFileVersionInfoA(Ctx& c) {
  const uint32_t file = Arg(c, 0), length = Arg(c, 2), data = Arg(c, 3);
  uint32_t address, size, root_length;
  if (!IsOwnExe(GStr(file)) || !FindVersionResource(&address, &size, &root_length)) {
    hle::SetLastError(2);
    return 0;
  }
  std::memmove(GPtr(data), GPtr(address), std::min(length, size));
  if (uint64_t(length) >= uint64_t(size) + 8) {
    Wr32(data + root_length, root_length + 8);
    Wr32(data + root_length + 4, std::min(length, 3 * root_length));
  }
  return 1;
}

struct VersionValue {
  uint32_t address = 0;
  uint32_t length = 0;  // wValueLength
  uint32_t end = 0;     // end of the block holding it
  bool text = false;
};

// Finds the block that parts names below the block at `block` (which must
// end by `end`); every read stays inside [block, end).
bool VersionLookup(uint32_t block, uint32_t end, const std::vector<std::string>& parts, size_t depth,
                   VersionValue* out) {
  if (uint64_t(block) + 6 > end) return false;
  const uint32_t length = Rd16(block), value_length = Rd16(block + 2);
  const bool text = Rd16(block + 4) == 1;
  if (length < 6 || uint64_t(block) + length > end) return false;
  const uint32_t block_end = block + length;
  uint32_t key_end = block + 6;
  while (key_end + 2 <= block_end && Rd16(key_end) != 0) key_end += 2;
  if (key_end + 2 > block_end) return false;
  const uint32_t value = Align4(key_end + 2);
  const uint32_t value_bytes = text ? 2 * value_length : value_length;
  if (depth == parts.size()) {
    if (uint64_t(value) + value_bytes > block_end) return false;
    *out = {value, value_length, block_end, text};
    return true;
  }
  for (uint64_t child = Align4(value + value_bytes); child + 6 <= block_end;) {
    const uint32_t child_length = Rd16(uint32_t(child));
    if (child_length == 0) return false;
    std::u16string key;
    for (uint32_t k = uint32_t(child) + 6; k + 2 <= block_end && Rd16(k) != 0; k += 2) key += char16_t(Rd16(k));
    if (win32::Lower(win32::Narrow(key)) == win32::Lower(parts[depth]))
      return VersionLookup(uint32_t(child), block_end, parts, depth + 1, out);
    child = Align4(uint32_t(child + child_length));
  }
  return false;
}

uint32_t hle_VerQueryValueA(Ctx& c) {
  const uint32_t block = Arg(c, 0), sub_block = Arg(c, 1), buffer = Arg(c, 2), length_out = Arg(c, 3);
  if (block == 0 || !Readable(block, 6)) return 0;
  const uint32_t root_length = Rd16(block);
  if (root_length < 6 || !Readable(block, root_length)) return 0;
  std::vector<std::string> parts;
  std::string part;
  for (char ch : GStr(sub_block) + "\\") {
    if (ch != '\\') {
      part += ch;
    } else if (!part.empty()) {
      parts.push_back(part);
      part.clear();
    }
  }
  VersionValue v;
  if (!VersionLookup(block, block + root_length, parts, 0, &v)) return 0;
  if (!v.text) {
    Wr32(buffer, v.address);
    Wr32(length_out, v.length);
    return 1;
  }
  std::u16string wide;
  for (uint32_t a = v.address; a + 2 <= v.end && Rd16(a) != 0; a += 2) wide += char16_t(Rd16(a));
  const std::string text = win32::Narrow(wide);
  // The copy goes at the cursor GetFileVersionInfoA left after the root
  // block; a buffer without one (or with a cursor or capacity it could not
  // have written) gets no copy, and neither does text past the capacity.
  const uint64_t area = uint64_t(block) + root_length;
  if (!Readable(area, 8)) return 0;
  const uint32_t cursor = Rd32(uint32_t(area)), capacity = Rd32(uint32_t(area) + 4);
  const uint64_t need = uint64_t(text.size()) + 1;
  if (cursor < root_length + 8 || capacity > 3 * root_length || cursor > capacity || cursor + need > capacity ||
      !Readable(uint64_t(block) + cursor, need))
    return 0;
  PutStr(block + cursor, text);
  Wr32(uint32_t(area), cursor + uint32_t(need));
  Wr32(buffer, block + cursor);
  Wr32(length_out, uint32_t(need));
  return 1;
}

hle::Registrar r_FindResourceA("kernel32.dll", "FindResourceA", 3, hle_FindResourceA);
hle::Registrar r_FindResourceExA("kernel32.dll", "FindResourceExA", 4, hle_FindResourceExA);
hle::Registrar r_LoadResource("kernel32.dll", "LoadResource", 2, hle_LoadResource);
hle::Registrar r_LockResource("kernel32.dll", "LockResource", 1, hle_LockResource);
hle::Registrar r_EnumResourceTypesA("kernel32.dll", "EnumResourceTypesA", 3, hle_EnumResourceTypesA);
hle::Registrar r_EnumResourceNamesA("kernel32.dll", "EnumResourceNamesA", 4, hle_EnumResourceNamesA);
hle::Registrar r_EnumResourceLanguagesA("kernel32.dll", "EnumResourceLanguagesA", 5, hle_EnumResourceLanguagesA);
hle::Registrar r_GetFileVersionInfoSizeA("version.dll", "GetFileVersionInfoSizeA", 2, hle_GetFileVersionInfoSizeA);
hle::Registrar r_GetFileVersionInfoA("version.dll", "GetFileVersionInfoA", 4, hle_GetFileVersionInfoA);
hle::Registrar r_VerQueryValueA("version.dll", "VerQueryValueA", 4, hle_VerQueryValueA);

}  // namespace
}  // namespace talvo
