#include "runtime/core/guest_allocator.h"

#include <algorithm>
#include <iterator>

namespace talvo {
namespace {

// Rounding in 64 bits, so that a range near the top of the address space
// cannot wrap to a small value.
constexpr uint64_t RoundUp64(uint64_t v, uint64_t unit) { return (v + unit - 1) & ~(unit - 1); }

// The largest size that still rounds to whole pages inside 32 bits.
constexpr uint32_t kMaxReservation = 0xFFFFF000u;

}  // namespace

void GuestAllocator::Init(GuestMemory* memory, uint32_t low, uint32_t high) {
  std::lock_guard lock(mu_);
  memory_ = memory;
  low_ = low;
  high_ = high;
  reservations_.clear();
  gaps_.clear();
  owners_.clear();
  overlap_ = false;
}

void GuestAllocator::MarkReserved(uint32_t base, uint32_t size) {
  std::lock_guard lock(mu_);
  Insert(base, size);
}

uint32_t GuestAllocator::CandidateBefore(Map::const_iterator it) const {
  if (it == reservations_.begin()) return low_;
  auto prev = std::prev(it);
  const uint64_t end = uint64_t(prev->first) + prev->second;
  if (end <= low_) return low_;
  // Past the top of the address space nothing can be placed; the largest
  // value keeps every comparison with a base false.
  return uint32_t(std::min<uint64_t>(RoundUp64(end, kGranularity), 0xFFFFFFFFu));
}

void GuestAllocator::UpdateGap(Map::const_iterator it) {
  const uint32_t cand = CandidateBefore(it);
  if (cand < it->first)
    gaps_[it->first] = cand;
  else
    gaps_.erase(it->first);
}

void GuestAllocator::Insert(uint32_t base, uint32_t size) {
  auto it = reservations_.insert_or_assign(base, size).first;
  owners_.erase(base);
  if (it != reservations_.begin()) {
    auto prev = std::prev(it);
    if (uint64_t(base) < uint64_t(prev->first) + prev->second) overlap_ = true;
  }
  auto next = std::next(it);
  if (next != reservations_.end() && uint64_t(next->first) < uint64_t(base) + size) overlap_ = true;
  UpdateGap(it);
  if (next != reservations_.end()) UpdateGap(next);
}

void GuestAllocator::Erase(Map::iterator it) {
  gaps_.erase(it->first);
  owners_.erase(it->first);
  auto next = reservations_.erase(it);
  if (next != reservations_.end()) UpdateGap(next);
}

bool GuestAllocator::Fits(uint32_t a, uint64_t n) const {
  if (a < low_ || uint64_t(a) + n > high_) return false;
  auto it = reservations_.lower_bound(a);
  if (it != reservations_.end() && uint64_t(it->first) < uint64_t(a) + n) return false;
  if (it != reservations_.begin()) {
    auto prev = std::prev(it);
    if (uint64_t(prev->first) + prev->second > a) return false;
  }
  return true;
}

uint32_t GuestAllocator::Place(uint32_t a, uint32_t n) {
  if (!Fits(a, n)) return 0;
  Insert(a, n);
  return a;
}

uint32_t GuestAllocator::Reserve(uint32_t address, uint32_t size, bool top_down, Owner owner) {
  std::lock_guard lock(mu_);
  const uint32_t base = ReserveLocked(address, size, top_down);
  if (base != 0 && owner != Owner::Runtime) owners_[base] = owner;
  return base;
}

uint32_t GuestAllocator::ReserveLocked(uint32_t address, uint32_t size, bool top_down) {
  // Sizes that would round past 4 GiB (and so to 0 in 32 bits) fail like 0.
  if (size == 0 || size > kMaxReservation) return 0;
  const uint32_t n = uint32_t(RoundUp64(size, kPage));

  if (address != 0) return Place(address & ~(kGranularity - 1), n);

  if (top_down) {
    uint64_t top = high_;
    for (auto it = reservations_.rbegin(); it != reservations_.rend(); ++it) {
      const uint64_t end = uint64_t(it->first) + it->second;
      if (top < end) {
        top = std::min<uint64_t>(top, it->first);
      } else if (top - end >= n) {
        break;
      } else {
        top = it->first;
      }
    }
    if (top < n) return 0;
    return Place(uint32_t(top - n) & ~(kGranularity - 1), n);
  }

  if (!overlap_) {
    for (const auto& [base, start] : gaps_)
      if (base - start >= n) return Place(start, n);
    return Place(CandidateBefore(reservations_.end()), n);
  }

  // Once ranges overlap the gap index no longer describes the free space:
  // plain first fit over the ordered map.
  uint64_t cand = low_;
  for (const auto& [base, rsize] : reservations_) {
    const uint64_t end = uint64_t(base) + rsize;
    if (end <= cand) continue;
    if (base >= cand && base - cand >= n) break;
    cand = RoundUp64(end, kGranularity);
  }
  if (cand > 0xFFFFFFFFu) return 0;
  return Place(uint32_t(cand), n);
}

bool GuestAllocator::Commit(uint32_t address, uint32_t size, Prot prot) {
  std::lock_guard lock(mu_);
  Region r;
  if (!FindLocked(address, &r)) return false;
  const uint64_t end = uint64_t(address) + size;
  if (end > uint64_t(r.base) + r.size) return false;
  const uint64_t last = RoundUp64(end, kPage);
  // Runs of pages in the same state take one call each: a fresh stack or
  // heap segment is one host call, not one per page.
  bool ok = true;
  for (uint64_t page = address & ~uint64_t(kPage - 1); page < last;) {
    const bool committed = memory_->IsCommitted(uint32_t(page));
    uint64_t run_end = page + kPage;
    while (run_end < last && memory_->IsCommitted(uint32_t(run_end)) == committed) run_end += kPage;
    const uint32_t len = uint32_t(run_end - page);
    if (committed)
      memory_->Protect(uint32_t(page), len, prot);
    else
      ok &= memory_->Commit(uint32_t(page), len, prot);  // the host may refuse (ENOMEM)
    page = run_end;
  }
  return ok;
}

bool GuestAllocator::Protect(uint32_t address, uint32_t size, Prot prot) {
  // A range past 4 GiB has no pages there to change.
  if (uint64_t(address) + size > 0x100000000ull) return false;
  std::lock_guard lock(mu_);
  return memory_->Protect(address, size, prot);
}

bool GuestAllocator::Decommit(uint32_t address, uint32_t size) {
  std::lock_guard lock(mu_);
  Region r;
  if (!FindLocked(address, &r)) return false;
  // The whole range, not only its start, must belong to the reservation:
  // an oversized request would otherwise wipe the neighbours' pages.
  if (uint64_t(address) + size > uint64_t(r.base) + r.size) return false;
  memory_->Decommit(address, size, true);
  return true;
}

bool GuestAllocator::Release(uint32_t base, bool zero) {
  std::lock_guard lock(mu_);
  return ReleaseLocked(base, zero);
}

bool GuestAllocator::ReleaseOwned(uint32_t base, Owner owner, bool zero) {
  std::lock_guard lock(mu_);
  auto o = owners_.find(base);
  if ((o == owners_.end() ? Owner::Runtime : o->second) != owner) return false;
  return ReleaseLocked(base, zero);
}

bool GuestAllocator::ReleaseLocked(uint32_t base, bool zero) {
  auto it = reservations_.find(base);
  if (it == reservations_.end()) return false;
  // A range marked reserved as given may run past 4 GiB; the arena ends there.
  const uint64_t size = std::min<uint64_t>(it->second, 0x100000000ull - base);
  memory_->Decommit(base, uint32_t(size), zero);
  Erase(it);
  return true;
}

bool GuestAllocator::FindLocked(uint32_t address, Region* region) const {
  auto it = reservations_.upper_bound(address);
  if (it == reservations_.begin()) return false;
  --it;
  if (address - it->first >= it->second) return false;
  if (region) {
    auto o = owners_.find(it->first);
    *region = {it->first, it->second, o == owners_.end() ? Owner::Runtime : o->second};
  }
  return true;
}

bool GuestAllocator::Find(uint32_t address, Region* region) {
  std::lock_guard lock(mu_);
  return FindLocked(address, region);
}

void GuestAllocator::FreeGap(uint32_t address, uint32_t* start, uint32_t* length) {
  std::lock_guard lock(mu_);
  const uint32_t page = address & ~(kPage - 1);
  auto it = reservations_.upper_bound(page);
  const uint32_t bound = it == reservations_.end() ? high_ : it->first;
  *start = page;
  *length = page < bound ? bound - page : 0;
}

}  // namespace talvo
