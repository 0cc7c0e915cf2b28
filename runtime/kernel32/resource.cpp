// kernel32: the executable's resources (FindResourceA, LoadResource, the
// enumeration functions), read through the core's resource reader.
#include <string>

#include "runtime/core/hle.h"
#include "runtime/core/resources.h"
#include "runtime/kernel32/kernel32.h"

namespace talvo {
namespace {

using hle::Arg;

// ---- kernel32: finding, loading and enumerating.

uint32_t FindResourceCommon(uint32_t module, uint32_t type, uint32_t name, uint16_t language) {
  // A module with no resource image returns 0 here, and this function sets no last error of its
  // own on that path.
  const PeImage* image = res::ResourceImage(module);
  if (!image) return 0;
  // A type or name that yields no key is handled like one that is absent from the tree: both end
  // in the same error below.
  const auto t = res::ArgKey(type), n = res::ArgKey(name);
  res::Resource r;
  // The handle given out is the position of the directory entry, not the address of the data.
  // hle_LoadResource later looks up that same value with AtEntry and turns it into an address.
  if (t && n && res::Tree(*image).Find(*t, *n, language, &r)) return r.entry;
  hle::SetLastError(1814);  // ERROR_RESOURCE_NAME_NOT_FOUND
  return 0;
}

// FindResourceA takes the name before the type, so arguments 1 and 2 are swapped here;
// FindResourceExA below already has the type first.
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

// hle_LoadResource already returned the guest address of the data, so locking hands the value back
// unchanged, 0 included.
uint32_t hle_LockResource(Ctx& c) { return Arg(c, 0); }

// The callback argument for a key: the id itself, or the name copied onto
// the process heap (freed after the call).
uint32_t KeyArg(const std::string& key, uint32_t* allocated) {
  *allocated = 0;
  // An id is spelled as # and decimal digits, so "#101" gives 101, while "#10a" is copied as a
  // name. The size test keeps a lone "#" out of stoul, which throws when there are no digits.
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
    // Reset for each entry, so that an id following a name does not free the previous name's block
    // again.
    uint32_t allocated = 0;
    const uint32_t ret = call(e, &allocated);
    // Freed before the result is tested, so a callback that stops the walk does not leak its name.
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
  // EnumEntries does not report an early stop, so the result is 1 even when the callback ended the
  // walk.
  return 1;
}

uint32_t hle_EnumResourceNamesA(Ctx& c) {
  const uint32_t module = Arg(c, 0), type = Arg(c, 1), callback = Arg(c, 2), param = Arg(c, 3);
  const PeImage* image = res::ResourceImage(module);
  if (!image) return 0;
  const res::Tree tree(*image);
  const auto t = res::ArgKey(type);
  // An argument without a key or an absent tree leaves 0 here and ends the call before any
  // callback.
  const uint32_t type_dir = t && tree.Present() ? tree.Subdirectory(tree.FindEntry(tree.Root(), *t)) : 0;
  if (!type_dir) return 0;
  EnumEntries(tree, type_dir, [&](const res::Tree::Entry& e, uint32_t* allocated) {
    const uint32_t key = KeyArg(e.key, allocated);
    // The type goes back exactly as the guest passed it, pointer or id; the name is rebuilt from
    // the tree's key.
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
  // The path runs from the root to the type, then to the name, whose subdirectory lists the
  // languages. A missing type stops it before the name is searched for.
  const uint32_t lang_dir = type_dir ? tree.Subdirectory(tree.FindEntry(type_dir, *n)) : 0;
  if (!lang_dir) return 0;
  EnumEntries(tree, lang_dir, [&](const res::Tree::Entry& e, uint32_t*) {
    // A language is passed as a 16-bit number taken from the entry, so nothing is allocated and
    // EnumEntries has nothing to free.
    return CallGuest(c, callback, {module, type, name, e.name & 0xFFFF, param});
  });
  return 1;
}

hle::Registrar r_FindResourceA("kernel32.dll", "FindResourceA", 3, hle_FindResourceA);
hle::Registrar r_FindResourceExA("kernel32.dll", "FindResourceExA", 4, hle_FindResourceExA);
hle::Registrar r_LoadResource("kernel32.dll", "LoadResource", 2, hle_LoadResource);
hle::Registrar r_LockResource("kernel32.dll", "LockResource", 1, hle_LockResource);
hle::Registrar r_EnumResourceTypesA("kernel32.dll", "EnumResourceTypesA", 3, hle_EnumResourceTypesA);
hle::Registrar r_EnumResourceNamesA("kernel32.dll", "EnumResourceNamesA", 4, hle_EnumResourceNamesA);
hle::Registrar r_EnumResourceLanguagesA("kernel32.dll", "EnumResourceLanguagesA", 5, hle_EnumResourceLanguagesA);

}  // namespace
}  // namespace talvo
