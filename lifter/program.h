// The lifter's model of the whole guest program: every module in one guest
// arena, plus the entry, name, jump-table and manifest sets that discovery
// and the writers read.
#pragma once

#include <cstdint>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "image/guest_memory.h"
#include "image/pe_image.h"

namespace lifter {

using u8 = uint8_t;
using u32 = uint32_t;
using u64 = uint64_t;

struct Module {
  std::string name;  // file name without folder and last extension
  talvo::PeImage image;
  u32 text_begin = 0;  // executable span [text_begin, text_end)
  u32 text_end = 0;
  // Addresses that relocated dwords inside the executable span point to,
  // ascending: every table or datum some instruction names by address. A
  // jump table read without a bound ends where the next such datum begins.
  std::vector<u32> code_refs;
};

struct Program {
  talvo::GuestMemory memory;
  std::vector<Module> modules;  // load order; the executable first
  std::set<u32> functions;      // strong and weak entries
  std::set<u32> weak;           // entries found only through pointers
  std::map<u32, std::string> names;
  std::set<u32> noreturn;
  std::map<u32, std::vector<u32>> jumptables;  // indirect jump -> targets
  std::set<u32> exit_slots;                    // IAT entries of ExitProcess / ExitThread
  std::map<u32, std::string> probes;
  std::set<u32> replace;
  std::set<u32> resume;
  std::set<u32> data;
  std::set<u32> setjmp;

  // Maps one PE module and reads its three lists from `symbols`.
  bool Load(const std::string& path, const std::string& symbols, u32 base, std::string& error);
  // Reads functions.tsv, exports.tsv and jumptables.tsv of a loaded module
  // (part of Load).
  bool ReadLists(const Module& m, const std::string& symbols, std::string& error);
  // Applies a manifest to the module loaded last.
  bool LoadManifest(const std::string& path, std::string& error);

  // The first module in load order whose executable span holds the address.
  const Module* TextOf(u32 address) const;
  bool InText(u32 address) const { return TextOf(address) != nullptr; }

  // Host pointer of a guest address.
  const u8* Bytes(u32 address) const { return memory.ptr<const u8>(address); }
  // Bytes from the address to the end of its module's executable span;
  // 0 outside every span.
  u32 BytesLeft(u32 address) const;
  // A strong entry: a function that is not only pointer-found.
  bool Splits(u32 address) const { return functions.count(address) && !weak.count(address); }
  // Whether a whole guest range is committed (safe to read).
  bool Readable(u32 address, u32 length) const;
};

// Fills `code_refs` of a module whose image is in `program`'s arena.
void IndexCodeRefs(const Program& program, Module& m);

// A module's displacement from its preferred base (u32 arithmetic).
inline u32 Displacement(const Module& m) { return m.image.base - m.image.preferred_base; }

}  // namespace lifter
