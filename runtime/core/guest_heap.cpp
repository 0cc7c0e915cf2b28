/*
 * Serves guest heap requests from large segments reserved and committed through the
 * GuestAllocator, while all bookkeeping stays in host-side maps. Free ranges are indexed twice, by
 * address for merging and by size for fitting, and the two indexes must change together. Alloc
 * takes a range from the size index and splits it, Free merges neighbours back, and ReAlloc tries
 * the block's own place before moving it. One process-wide heap can be registered for callers that
 * hold no heap object.
 */
#include "runtime/core/guest_heap.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <iterator>

namespace talvo {
namespace {

constexpr uint64_t RoundUp64(uint64_t v, uint64_t unit) { return (v + unit - 1) & ~(unit - 1); }

// Longest length whose 16-byte rounding still fits in 32 bits; longer ones
// would round to 0 and be granted as empty blocks.
constexpr uint32_t kMaxLength = 0xFFFFFFF0u;

// Granted size of a request: 0 and 16 give 16, 17 gives 32. Every block and free range is thus a
// multiple of 16.
uint32_t Need(uint32_t length) { return uint32_t(RoundUp64(std::max<uint32_t>(length, 1), 16)); }

}  // namespace

namespace {
std::atomic<GuestHeap*> g_process_heap{nullptr};
}  // namespace

void SetProcessHeap(GuestHeap* heap) { g_process_heap.store(heap); }

// The registered heap is used unchecked, so SetProcessHeap must have run before.
uint32_t HeapAllocProcess(uint32_t size, bool zero) { return g_process_heap.load()->Alloc(size, zero); }

bool HeapFreeProcess(uint32_t address) { return g_process_heap.load()->Free(address); }

GuestHeap::GuestHeap(GuestAllocator& allocator, uint32_t initial, uint32_t maximum)
    : allocator_(allocator), maximum_(maximum) {
  // A bounded heap is its maximum, in whole pages, and never more.
  const uint64_t first = maximum != 0 ? RoundUp64(maximum, 0x1000)
                                      : std::max<uint64_t>(RoundUp64(initial, 0x1000), kDefaultSegment);
  // A size that rounds past 32 bits, or a failed Grow, leaves handle_ unset and the heap without
  // segments.
  if (first <= 0xFFFFFFFFu && Grow(uint32_t(first), maximum != 0)) handle_ = segments_.front().base;
}

GuestHeap::~GuestHeap() {
  for (const Segment& s : segments_) allocator_.Release(s.base, true);
}

bool GuestHeap::Grow(uint32_t size, bool exact) {
  // A bounded heap gets exactly its page-rounded size; other segments are at least
  // kDefaultSegment, in 64 KiB units.
  const uint64_t n = exact ? size : RoundUp64(std::max<uint32_t>(size, kDefaultSegment), 0x10000);
  if (n > 0xFFFFFFFFu) return false;
  const uint32_t base = allocator_.Reserve(0, uint32_t(n), false);
  if (base == 0) return false;
  allocator_.Commit(base, uint32_t(n), Prot::ReadWrite);
  segments_.push_back({base, uint32_t(n)});
  InsertFree(base, uint32_t(n));
  return true;
}

void GuestHeap::InsertFree(uint32_t address, uint32_t size) {
  free_by_address_[address] = size;
  // Equal sizes keep the order in which they became free: multimap inserts
  // after existing equal keys.
  free_by_size_.emplace(size, address);
}

void GuestHeap::EraseFree(uint32_t address) {
  auto it = free_by_address_.find(address);
  if (it == free_by_address_.end()) return;
  auto [lo, hi] = free_by_size_.equal_range(it->second);
  // Several ranges may share a size, so the entry to drop is found by its address.
  for (auto s = lo; s != hi; ++s)
    if (s->second == address) {
      free_by_size_.erase(s);
      break;
    }
  free_by_address_.erase(it);
}

// Segments can lie back to back in guest memory. Merging stops at a segment's start, so that no
// free range or block spans two reservations.
bool GuestHeap::IsSegmentStart(uint32_t address) const {
  for (const Segment& s : segments_)
    if (s.base == address) return true;
  return false;
}

uint32_t GuestHeap::Alloc(uint32_t length, bool zero) {
  std::lock_guard lock(mu_);
  return AllocLocked(length, zero);
}

uint32_t GuestHeap::AllocLocked(uint32_t length, bool zero) {
  if (length > kMaxLength || (maximum_ != 0 && length > kMaxBoundedBlock)) return 0;
  const uint32_t need = Need(length);
  // Best fit: the smallest sufficient range, and among equal sizes the one freed first.
  auto fit = free_by_size_.lower_bound(need);
  if (fit == free_by_size_.end()) {
    if (maximum_ != 0 || !Grow(need)) return 0;
    fit = free_by_size_.lower_bound(need);
    if (fit == free_by_size_.end()) return 0;
  }
  const uint32_t address = fit->second;
  const uint32_t size = fit->first;
  EraseFree(address);
  uint32_t granted = size;
  // A 20-byte request on a 4096-byte range keeps 32 bytes and returns 4064 at address + 32. A
  // remainder below kAlign would stay in the block.
  if (size - need >= kAlign) {
    granted = need;
    InsertFree(address + need, size - need);
  }
  blocks_[address] = {granted, length};
  if (zero) std::memset(allocator_.mem()->ptr(address), 0, granted);
  return address;
}

bool GuestHeap::Free(uint32_t address) {
  std::lock_guard lock(mu_);
  auto it = blocks_.find(address);
  if (it == blocks_.end()) return false;
  uint32_t start = address;
  uint32_t size = it->second.size;
  blocks_.erase(it);
  const uint32_t after = address + size;
  auto next = free_by_address_.find(after);
  if (next != free_by_address_.end() && !IsSegmentStart(after)) {
    size += next->second;
    EraseFree(after);
  }
  // The freed address is not a key here, so the entry before this position is the nearest lower
  // free range; it merges only if it ends exactly at address.
  auto prev = free_by_address_.lower_bound(address);
  if (prev != free_by_address_.begin()) {
    --prev;
    if (uint64_t(prev->first) + prev->second == address && !IsSegmentStart(address)) {
      start = prev->first;
      size += prev->second;
      EraseFree(start);
    }
  }
  InsertFree(start, size);
  return true;
}

uint32_t GuestHeap::ReAlloc(uint32_t address, uint32_t length, bool zero, bool in_place_only) {
  uint32_t old_requested;
  {
    std::lock_guard lock(mu_);
    auto it = blocks_.find(address);
    if (it == blocks_.end() || length > kMaxLength || (maximum_ != 0 && length > kMaxBoundedBlock)) return 0;
    Block& b = it->second;
    old_requested = b.requested;
    const uint32_t old_size = b.size;
    const uint32_t need = Need(length);
    uint8_t* host = allocator_.mem()->ptr(address);
    // A shrunk block keeps its full granted size; only the requested length changes.
    if (need <= old_size) {
      // Growing inside the granted bytes: those past the old length hold
      // whatever the block held before, so a zeroing request clears them.
      if (zero && length > old_requested) std::memset(host + old_requested, 0, old_size - old_requested);
      b.requested = length;
      return address;
    }
    const uint32_t after = address + old_size;
    auto next = free_by_address_.find(after);
    if (next != free_by_address_.end() && !IsSegmentStart(after) &&
        uint64_t(old_size) + next->second >= need) {
      uint32_t total = old_size + next->second;
      EraseFree(after);
      // Sizes are multiples of 16, so any remainder is split off. Growing 32 bytes to 50 with 64
      // free behind needs 64 of 96 and gives 32 back.
      if (total - need > 15) {
        InsertFree(address + need, total - need);
        total = need;
      }
      b = {total, length};
      if (zero) std::memset(host + old_requested, 0, total - old_requested);
      return address;
    }
  }
  if (in_place_only) return 0;
  const uint32_t moved = Alloc(length, zero);
  // On failure the old block stays allocated and unchanged.
  if (moved == 0) return 0;
  GuestMemory* mem = allocator_.mem();
  std::memcpy(mem->ptr(moved), mem->ptr(address), std::min(old_requested, length));
  Free(address);
  return moved;
}

uint32_t GuestHeap::Size(uint32_t address) {
  std::lock_guard lock(mu_);
  auto it = blocks_.find(address);
  // The length asked for, not the granted size. 0xFFFFFFFF cannot be a real length, since
  // kMaxLength is smaller.
  return it == blocks_.end() ? 0xFFFFFFFFu : it->second.requested;
}

}  // namespace talvo
