// version.dll: the version information of the executable (its RT_VERSION
// resource), read through the core's resource reader. The functions never
// write past the caller's buffer.
#include <cstring>
#include <string>
#include <vector>

#include "runtime/core/hle.h"
#include "runtime/core/resources.h"
#include "runtime/kernel32/kernel32.h"

namespace talvo {
namespace {

using hle::Arg;
using res::Readable;

uint32_t Align4(uint32_t v) { return (v + 3u) & ~3u; }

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

hle::Registrar r_GetFileVersionInfoSizeA("version.dll", "GetFileVersionInfoSizeA", 2, hle_GetFileVersionInfoSizeA);
hle::Registrar r_GetFileVersionInfoA("version.dll", "GetFileVersionInfoA", 4, hle_GetFileVersionInfoA);
hle::Registrar r_VerQueryValueA("version.dll", "VerQueryValueA", 4, hle_VerQueryValueA);

}  // namespace
}  // namespace talvo
