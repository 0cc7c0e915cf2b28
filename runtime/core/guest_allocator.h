// The map of reserved ranges of the 32-bit guest address space. Ranges it
// places itself start on 64 KiB boundaries and cover whole 4 KiB pages; it
// commits and decommits through the GuestMemory arena and serialises every
// use of the arena it makes.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>

#include "image/guest_memory.h"
#include "runtime/contract/export.h"

namespace talvo {

class TALVO_RUNTIME_API GuestAllocator {
 public:
  static constexpr uint32_t kGranularity = 0x10000;  // placement unit
  static constexpr uint32_t kPage = 0x1000;          // commit unit

  // Who made a reservation: the guest through VirtualAlloc, or the runtime
  // (images, stacks, heap segments, file views, fixed ranges). The guest may
  // release only its own reservations.
  enum class Owner : uint8_t { Runtime = 0, Guest = 1 };

  struct Region {
    uint32_t base = 0;
    uint32_t size = 0;
    Owner owner = Owner::Runtime;
  };

  GuestAllocator() = default;
  GuestAllocator(const GuestAllocator&) = delete;
  GuestAllocator& operator=(const GuestAllocator&) = delete;

  // Sets the arena and the range [low, high) that Reserve places into.
  void Init(GuestMemory* memory, uint32_t low, uint32_t high);

  // Enters a range as reserved exactly as given (images, fixed ranges); it
  // may lie outside [low, high) and may overlap others.
  void MarkReserved(uint32_t base, uint32_t size);

  // Enters or replaces the reservation at base. Does not lock.
  void Insert(uint32_t base, uint32_t size);

  // Places a reservation of size bytes (rounded up to whole pages): at
  // address rounded down to 64 KiB when address is not 0, else at the first
  // fitting gap from the bottom, or from the top when top_down. 0 on failure.
  uint32_t Reserve(uint32_t address, uint32_t size, bool top_down, Owner owner = Owner::Runtime);

  // Commits (or re-protects the committed pages of) every page touched by
  // [address, address + size), which must lie inside one reservation.
  bool Commit(uint32_t address, uint32_t size, Prot prot);

  // Changes the guest protection of [address, address + size) when every
  // page of it is committed (GuestMemory::Protect, serialised with the
  // allocator's own uses of the arena).
  bool Protect(uint32_t address, uint32_t size, Prot prot);

  // Decommits [address, address + size) with zeroing; the range must lie
  // inside one reservation.
  bool Decommit(uint32_t address, uint32_t size);

  // Decommits and forgets the reservation that starts exactly at base.
  bool Release(uint32_t base, bool zero);
  // The same, only when the reservation there belongs to owner.
  bool ReleaseOwned(uint32_t base, Owner owner, bool zero);

  // The reservation containing address.
  bool Find(uint32_t address, Region* region);
  bool FindLocked(uint32_t address, Region* region) const;

  // The free range from address's page up to the next reservation (or high).
  void FreeGap(uint32_t address, uint32_t* start, uint32_t* length);

  GuestMemory* mem() const { return memory_; }
  // The end of the range Reserve places into.
  uint32_t high() const { return high_; }

  // The lock of every arena change the allocator makes. A caller that
  // changes the arena by other means (mapping an image) holds it meanwhile.
  std::recursive_mutex& arena_mutex() const { return mu_; }

  // Whether two reservations ever overlapped (diagnostics and tests).
  bool overlap() const { return overlap_; }

 private:
  using Map = std::map<uint32_t, uint32_t>;

  uint32_t CandidateBefore(Map::const_iterator it) const;
  void UpdateGap(Map::const_iterator it);
  void Erase(Map::iterator it);
  bool Fits(uint32_t a, uint64_t n) const;
  uint32_t Place(uint32_t a, uint32_t n);
  uint32_t ReserveLocked(uint32_t address, uint32_t size, bool top_down);
  bool ReleaseLocked(uint32_t base, bool zero);

  GuestMemory* memory_ = nullptr;
  uint32_t low_ = 0;
  uint32_t high_ = 0;
  Map reservations_;        // base -> size
  Map gaps_;                // reservation base -> start of the free gap before it
  std::map<uint32_t, Owner> owners_;  // bases of reservations not owned by the runtime
  bool overlap_ = false;
  mutable std::recursive_mutex mu_;
};

}  // namespace talvo
