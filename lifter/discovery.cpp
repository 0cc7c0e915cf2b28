/*
 * Finds a program's functions by working through a queue of entries until it is empty. Run seeds
 * the queue with the loaded entries and the pointers found in data, then builds each function,
 * extends its jump tables and feeds the targets it finds back as new entries. The built functions
 * are scratch; the lasting results are the Program's functions, weak and jumptables, and the
 * statistics. An entry known only from a pointer is weak until a direct call, tail or setjmp
 * return confirms it.
 */
#include "lifter/discovery.h"

#include <algorithm>
#include <cstdio>
#include <deque>

#include "lifter/jump_tables.h"

namespace lifter {

namespace {

constexpr u32 kScnExecute = 0x20000000;

class Pass {
 public:
  Pass(Program& program, const Decoder& decoder, DiscoveryStats& stats)
      : p_(program), d_(decoder), s_(stats) {}

  bool Run(const std::set<u32>& only, std::string& error);

 private:
  // Makes a pointer-found value a weak entry when it is one.
  void TakePointer(const Module& m, u32 value, u32 site, size_t& counter);
  // An image without relocations offers no evidence either way, so every site passes. Otherwise
  // the site must be listed, and the binary search needs the list in ascending order.
  static bool SiteRelocated(const Module& m, u32 site) {
    return m.image.relocs.empty() ||
           std::binary_search(m.image.relocs.begin(), m.image.relocs.end(), site);
  }
  void ScanData(const Module& m);
  // Starts from an empty Function, because BuildFunction only adds and old instructions or labels
  // would survive a rebuild.
  void Build(u32 entry, Function& fn) {
    fn = Function{};
    BuildFunction(p_, d_, entry, fn);
    ++s_.built;
  }
  void CompleteTables(u32 entry, Function& fn);
  void ScanCode(const Function& fn);

  Program& p_;
  const Decoder& d_;
  DiscoveryStats& s_;
  std::deque<u32> queue_;
};

// Accepts a value only if it lies in this module's text, is not declared as data and decodes as an
// instruction. The check for known functions must precede the insertion into weak, or a pointer to
// a confirmed entry would weaken it.
void Pass::TakePointer(const Module& m, u32 value, u32 site, size_t& counter) {
  if (p_.TextOf(value) != &m) return;
  if (p_.functions.count(value)) return;
  if (!SiteRelocated(m, site)) return;
  if (p_.data.count(value)) return;
  Insn probe;
  if (!d_.Decode(p_, value, probe)) return;
  p_.functions.insert(value);
  p_.weak.insert(value);
  queue_.push_back(value);
  ++counter;
}

void Pass::ScanData(const Module& m) {
  const talvo::PeImage& img = m.image;
  if (img.relocs.empty()) {
    for (const talvo::PeSection& sec : img.sections) {
      if (sec.name != ".rdata" && sec.name != ".data") continue;
      // The sum is 64 bits wide so that a section ending at the top of the address space does not
      // wrap. Only whole words are read: a section of 10 bytes gives offsets 0 and 4, not 8.
      for (u64 a = sec.address; a + 4 <= u64(sec.address) + sec.size; a += 4) {
        u32 site = static_cast<u32>(a);
        if (!p_.Readable(site, 4)) continue;
        TakePointer(m, p_.memory.read<u32>(site), site, s_.data_pointers);
      }
    }
    return;
  }
  for (u32 r : img.relocs) {
    for (const talvo::PeSection& sec : img.sections) {
      // One unsigned comparison tests both ends of the section: a site 4 bytes below its start
      // wraps to FFFFFFFC and fails too. Executable sections are left out, as ScanCode handles the
      // pointers within instructions.
      if (u32(r - sec.address) >= sec.size || (sec.characteristics & kScnExecute)) continue;
      if (!p_.Readable(r, 4)) continue;
      TakePointer(m, p_.memory.read<u32>(r), r, s_.data_pointers);
    }
  }
}

// Repeats until no table grows, since new cases can bring in code with further table jumps. If a
// table holds A and B and recovery finds A, B and C, only C is appended and the function is built
// again.
void Pass::CompleteTables(u32 entry, Function& fn) {
  std::vector<u32> found;
  for (;;) {
    bool changed = false;
    for (const auto& [address, insn] : fn.insns) {
      if (!RecoverJumpTable(p_, fn, insn, found) || found.empty()) continue;
      auto [it, created] = p_.jumptables.try_emplace(address);
      std::vector<u32>& list = it->second;
      size_t before = list.size();
      for (u32 t : found)
        if (std::find(list.begin(), list.end(), t) == list.end()) list.push_back(t);
      if (list.size() > before) {
        ++(created ? s_.new_tables : s_.completed_tables);
        changed = true;
      }
    }
    if (!changed) return;
    // The rebuild waits until the loop over fn.insns is done, because it replaces the map being
    // walked.
    Build(entry, fn);
  }
}

void Pass::ScanCode(const Function& fn) {
  const Module* m = p_.TextOf(fn.entry);
  if (!m) return;
  for (const auto& [address, insn] : fn.insns) {
    if (!insn.ok) continue;
    for (int i = 0; i < insn.decoded.operand_count_visible; ++i) {
      const ZydisDecodedOperand& op = insn.operands[i];
      // Relative immediates are branch and call targets, which BuildFunction has already
      // collected.
      if (op.type != ZYDIS_OPERAND_TYPE_IMMEDIATE || op.imm.is_relative) continue;
      const u32 v = static_cast<u32>(op.imm.value.u);
      bool found = false;
      u32 site = 0;
      for (const auto& raw : insn.decoded.raw.imm) {
        // Only an immediate encoded in 32 bits can hold a full address. Its site is the field, not
        // the instruction: for 68 and a 4-byte value at 00401000 it is 00401001, the address a
        // relocation would name.
        if (raw.size == 32 && static_cast<u32>(raw.value.u) == v) {
          site = address + raw.offset;
          found = true;
        }
      }
      if (found) TakePointer(*m, v, site, s_.code_pointers);
    }
  }
}

bool Pass::Run(const std::set<u32>& only, std::string& error) {
  const bool scans = only.empty();
  if (!scans) {
    p_.functions = only;
    p_.weak.clear();
  }
  s_.loaded = p_.functions.size();
  // This must come before ScanData, which appends to the queue; assigning later would drop the
  // pointers it found.
  queue_.assign(p_.functions.begin(), p_.functions.end());
  std::set<u32> done;
  if (scans)
    for (const Module& m : p_.modules) ScanData(m);

  Function fn;
  while (!queue_.empty()) {
    u32 a = queue_.front();
    queue_.pop_front();
    if (!done.insert(a).second) continue;
    Build(a, fn);
    CompleteTables(a, fn);
    // These direct references are followed even when `only` is given, so the set can still grow.
    // An entry already known from a pointer loses its weak mark here without being queued again.
    for (const std::set<u32>* found : {&fn.calls, &fn.tails, &fn.setjmp_returns}) {
      for (u32 x : *found) {
        if (!p_.InText(x)) continue;
        p_.weak.erase(x);
        if (p_.functions.insert(x).second) queue_.push_back(x);
      }
    }
    if (scans) ScanCode(fn);
  }

  // Checked at the end because TakePointer rejects data addresses, while loaded entries and direct
  // targets are not tested against them.
  for (u32 a : p_.data) {
    if (p_.functions.count(a)) {
      char buf[64];
      std::snprintf(buf, sizeof buf, "data %08X is a function entry", a);
      error = buf;
      return false;
    }
  }
  return true;
}

}  // namespace

bool Discover(Program& program, const Decoder& decoder, const std::set<u32>& only,
              DiscoveryStats& stats, std::string& error) {
  stats = DiscoveryStats{};
  return Pass(program, decoder, stats).Run(only, error);
}

std::string DiscoverySummary(const Program& p, const DiscoveryStats& s) {
  char buf[512];
  std::string out;
  std::snprintf(buf, sizeof buf,
                "functions: %zu (%zu from Ghidra/exports, %zu discovered: %zu via code pointers, %zu "
                "via data pointers; %zu weak)\n",
                p.functions.size(), s.loaded, p.functions.size() - s.loaded, s.code_pointers,
                s.data_pointers, p.weak.size());
  out += buf;
  // Each recovered table adds one key and none is removed, so the difference is the number loaded:
  // 12 tables with 2 new ones leave 10.
  std::snprintf(buf, sizeof buf, "jump tables: %zu from Ghidra, %zu recovered\n",
                p.jumptables.size() - s.new_tables, s.new_tables);
  out += buf;
  std::snprintf(buf, sizeof buf, "jump tables completed (cases Ghidra missed): %zu\n",
                s.completed_tables);
  out += buf;
  return out;
}

}  // namespace lifter
