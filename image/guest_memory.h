// The 32-bit address space of the emulated Windows process: one 4 GiB host
// reservation in which guest address a lives at base() + a, plus one state
// byte per 4 KiB guest page (committed flag and guest protection). The state
// table is 1 MiB of the host's zero pages: a process pays only for the parts
// of it that it touches, not for clearing it at start-up.
//
// Guest protection is bookkeeping only: committed memory is always readable
// and writable on the host, and memory no committed guest page covers is
// inaccessible, so a stray access faults. No lock: callers serialise.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>

#include "image/export.h"

namespace talvo {

// Guest page protection, a bit set: 1 read, 2 write, 4 execute.
enum class Prot : uint8_t {
  None = 0,
  Read = 1,
  Write = 2,
  ReadWrite = 3,
  Execute = 4,
  ReadExecute = 5,
  WriteExecute = 6,
  ReadWriteExecute = 7,
};

constexpr Prot operator|(Prot a, Prot b) {
  return static_cast<Prot>(static_cast<uint8_t>(a) | static_cast<uint8_t>(b));
}
constexpr Prot operator&(Prot a, Prot b) {
  return static_cast<Prot>(static_cast<uint8_t>(a) & static_cast<uint8_t>(b));
}

class TALVO_IMAGE_API GuestMemory {
 public:
  static constexpr uint32_t kPageSize = 4096;                 // guest page
  static constexpr uint64_t kArenaSize = 0x100000000ull;      // 4 GiB
  static constexpr uintptr_t kPreferredHostBase = 0x1000000000ull;
  static constexpr size_t kPageCount = 0x100000;              // state table entries
  static constexpr uint8_t kCommitted = 0x80;                 // state bit 7

  GuestMemory() = default;
  ~GuestMemory();
  GuestMemory(const GuestMemory&) = delete;
  GuestMemory& operator=(const GuestMemory&) = delete;

  // Reserves the arena with the host's page size, every guest page free.
  // False (with a message on stderr) if the page size is unusable or a
  // mapping fails.
  bool Reserve();

  // Test-only: reserves the arena as if the host page size were
  // `host_page_size`, so hosts with 4 KiB pages can exercise the rules for
  // several guest pages per host page (e.g. 16384, as on arm64 macOS). The
  // arena is then aligned to that size. Same checks and messages as Reserve.
  bool ReserveWithPageSize(size_t host_page_size);

  // Commits every guest page touched by [addr, addr + len) with `prot`; the
  // covering host pages become read-write. A page that was not committed
  // reads as zeros, also inside a host page that was already in use; pages
  // already committed keep their bytes. len 0 changes nothing.
  bool Commit(uint32_t addr, uint32_t len, Prot prot);

  // Changes the recorded protection of a fully committed range; false and
  // nothing changed if any page of it is not committed. Host protection is
  // not touched.
  bool Protect(uint32_t addr, uint32_t len, Prot prot);

  // Frees every guest page touched by the range and returns host pages left
  // without a committed guest page to fresh no-access pages, which read as
  // zeros when committed again. With `zero`, committed guest pages that share
  // a host page still in use are cleared too; without it they keep their
  // bytes until a commit clears them. The pages dropped are never touched:
  // the cost does not grow with what was committed.
  void Decommit(uint32_t addr, uint32_t len, bool zero);

  // The page-state table (kPageCount bytes), for checks of what it costs.
  const uint8_t* state_table() const { return page_state_; }

  bool IsCommitted(uint32_t addr) const {
    return (page_state_[addr / kPageSize] & kCommitted) != 0;
  }
  // Whether every guest page touched by [addr, addr + len) is committed; a
  // range past 4 GiB is not, an empty one is. Host code that hands a guest
  // buffer to a system call asks this first: with host pages larger than
  // guest pages, uncommitted guest pages beside committed ones are
  // accessible, so the host would not refuse them.
  bool IsCommittedRange(uint32_t addr, uint32_t len) const {
    if (len == 0) return true;
    const uint64_t last = (uint64_t(addr) + len - 1) / kPageSize;
    if (last >= kPageCount) return false;
    for (uint64_t i = addr / kPageSize; i <= last; ++i)
      if (!(page_state_[i] & kCommitted)) return false;
    return true;
  }
  Prot QueryProt(uint32_t addr) const {
    return static_cast<Prot>(page_state_[addr / kPageSize] & 7);
  }

  // Host byte offsets from the arena base, rounded out to host pages, that
  // cover [addr, addr + len). 64-bit: a range ending at 4 GiB gives
  // hi = 0x100000000.
  void HostRange(uint32_t addr, uint32_t len, uint64_t& lo, uint64_t& hi) const;

  // Whether any guest page inside the host page at byte offset `host_offset`
  // is committed.
  bool HostPageInUse(uint64_t host_offset) const;

  uint8_t* base() const { return base_; }
  size_t host_page_size() const { return host_page_size_; }

  // Unchecked accessors: no commitment, protection or alignment checks. A
  // wrong address faults on the host.
  template <typename T = uint8_t>
  T* ptr(uint32_t addr) const {
    return reinterpret_cast<T*>(base_ + addr);
  }
  template <typename T>
  T read(uint32_t addr) const {
    T v;
    std::memcpy(&v, base_ + addr, sizeof(T));
    return v;
  }
  template <typename T>
  void write(uint32_t addr, T value) const {
    std::memcpy(base_ + addr, &value, sizeof(T));
  }

 private:
  // Clears the committed guest pages of [first, last] inside the host page
  // at host_offset when a committed guest page outside them keeps it in use.
  void ClearIfKept(uint64_t host_offset, uint64_t first, uint64_t last);

  uint8_t* base_ = nullptr;
  size_t host_page_size_ = 0;
  uint8_t* page_state_ = nullptr;  // kPageCount bytes, mapped by Reserve
};

}  // namespace talvo
