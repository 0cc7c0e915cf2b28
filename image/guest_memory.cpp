#include "image/guest_memory.h"

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "image/platform.h"

namespace talvo {

bool GuestMemory::Reserve() {
  return ReserveWithPageSize(static_cast<size_t>(sysconf(_SC_PAGESIZE)));
}

bool GuestMemory::ReserveWithPageSize(size_t page) {
  const size_t real = static_cast<size_t>(sysconf(_SC_PAGESIZE));
  // A simulated page must also be whole real pages, or mprotect and mmap on
  // its boundaries would fail.
  if (page < kPageSize || page % kPageSize != 0 || page % real != 0) {
    fprintf(stderr, "GuestMemory: unsupported host page size %zu\n", page);
    return false;
  }
  // A simulated page larger than the real one needs an arena aligned to it,
  // so map a little more and trim; with the real page size the mapping is
  // exactly the arena.
  const size_t extra = page > real ? page : 0;
  void* p = mmap(reinterpret_cast<void*>(kPreferredHostBase), kArenaSize + extra, PROT_NONE,
                 MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) {
    perror("GuestMemory::Reserve mmap");
    return false;
  }
  uint8_t* b = static_cast<uint8_t*>(p);
  if (extra) {
    uintptr_t a = reinterpret_cast<uintptr_t>(b);
    uintptr_t aligned = (a + page - 1) & ~(uintptr_t(page) - 1);
    if (aligned > a) munmap(b, aligned - a);
    uintptr_t end = a + kArenaSize + extra;
    if (end > aligned + kArenaSize) munmap(reinterpret_cast<void*>(aligned + kArenaSize), end - (aligned + kArenaSize));
    b = reinterpret_cast<uint8_t*>(aligned);
  }
  // Fresh anonymous pages read as zeros (every page free) and cost nothing
  // until touched; clearing 1 MiB here would fault in all 256 of its pages.
  void* table = mmap(nullptr, kPageCount, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (table == MAP_FAILED) {
    perror("GuestMemory::Reserve mmap of the page table");
    munmap(b, kArenaSize);
    return false;
  }
  if (page_state_) munmap(page_state_, kPageCount);
  page_state_ = static_cast<uint8_t*>(table);
  base_ = b;
  host_page_size_ = page;
  return true;
}

GuestMemory::~GuestMemory() {
  if (page_state_) munmap(page_state_, kPageCount);
}

void GuestMemory::HostRange(uint32_t addr, uint32_t len, uint64_t& lo, uint64_t& hi) const {
  const uint64_t mask = host_page_size_ - 1;
  lo = uint64_t(addr) & ~mask;
  hi = (uint64_t(addr) + len + mask) & ~mask;
}

bool GuestMemory::HostPageInUse(uint64_t host_offset) const {
  const uint64_t first = host_offset / kPageSize;
  const uint64_t n = host_page_size_ / kPageSize;
  for (uint64_t i = first; i < first + n && i < kPageCount; ++i)
    if (page_state_[i] & kCommitted) return true;
  return false;
}

void GuestMemory::ClearIfKept(uint64_t host_offset, uint64_t first, uint64_t last) {
  const uint64_t a = host_offset / kPageSize, b = std::min<uint64_t>(a + host_page_size_ / kPageSize, kPageCount);
  bool kept = false;
  for (uint64_t i = a; i < b && !kept; ++i) kept = (i < first || i > last) && (page_state_[i] & kCommitted);
  if (!kept) return;
  for (uint64_t i = std::max(a, first); i < b && i <= last; ++i)
    if (page_state_[i] & kCommitted) std::memset(base_ + i * kPageSize, 0, kPageSize);
}

bool GuestMemory::Commit(uint32_t addr, uint32_t len, Prot prot) {
  if (len == 0) return true;
  uint64_t lo, hi;
  HostRange(addr, len, lo, hi);
  if (mprotect(base_ + lo, hi - lo, PROT_READ | PROT_WRITE) != 0) {
    perror("GuestMemory::Commit mprotect");
    return false;
  }
  const uint64_t first = addr / kPageSize, last = (uint64_t(addr) + len - 1) / kPageSize;
  // A host page some committed guest page kept in use was accessible all
  // along, so its uncommitted guest pages may hold bytes: those a decommit
  // without zeroing left, or writes the host could not refuse (it cannot
  // protect a guest page alone). A committed page reads as zeros on Windows.
  // Host pages not in use are fresh mappings and read as zeros already.
  if (host_page_size_ > kPageSize) {
    const uint64_t per = host_page_size_ / kPageSize;
    for (uint64_t off = lo; off < hi; off += host_page_size_) {
      if (!HostPageInUse(off)) continue;
      const uint64_t a = std::max(first, off / kPageSize), b = std::min(last + 1, off / kPageSize + per);
      for (uint64_t i = a; i < b; ++i)
        if (!(page_state_[i] & kCommitted)) std::memset(base_ + i * kPageSize, 0, kPageSize);
    }
  }
  const uint8_t state = kCommitted | static_cast<uint8_t>(prot);
  for (uint64_t i = first; i <= last; ++i) page_state_[i] = state;
  return true;
}

bool GuestMemory::Protect(uint32_t addr, uint32_t len, Prot prot) {
  if (len == 0) return true;
  const uint64_t first = addr / kPageSize;
  const uint64_t last = (uint64_t(addr) + len - 1) / kPageSize;
  for (uint64_t i = first; i <= last; ++i)
    if (!(page_state_[i] & kCommitted)) return false;
  const uint8_t state = kCommitted | static_cast<uint8_t>(prot);
  for (uint64_t i = first; i <= last; ++i) page_state_[i] = state;
  return true;
}

void GuestMemory::Decommit(uint32_t addr, uint32_t len, bool zero) {
  if (len == 0) return;
  const uint64_t first = addr / kPageSize, last = (uint64_t(addr) + len - 1) / kPageSize;
  uint64_t lo, hi;
  HostRange(addr, len, lo, hi);
  // Only a host page that a committed guest page outside the range keeps in
  // use keeps its bytes, so only there are the decommitted guest pages
  // cleared; that can be only the first or the last host page of the range
  // (host pages larger than guest pages). Every other host page is replaced
  // by a fresh mapping below, which reads as zeros: clearing it first would
  // fault in every page being dropped, touched or not.
  if (zero) {
    ClearIfKept(lo, first, last);
    if (hi - host_page_size_ != lo) ClearIfKept(hi - host_page_size_, first, last);
  }
  for (uint64_t i = first; i <= last; ++i) page_state_[i] = 0;
  // One mapping call per run of host pages left unused: each call costs a
  // TLB shoot-down on every core the process runs on.
  for (uint64_t off = lo; off < hi;) {
    if (HostPageInUse(off)) {
      off += host_page_size_;
      continue;
    }
    uint64_t end = off + host_page_size_;
    while (end < hi && !HostPageInUse(end)) end += host_page_size_;
    void* r = mmap(base_ + off, end - off, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | MAP_FIXED, -1, 0);
    if (r == MAP_FAILED) {
      // The host refused a new mapping (on Linux: its limit on the number of
      // mappings). The pages stay accessible, but their old contents must not
      // survive into a later Commit, which has to read zeros.
      platform::DiscardPages(base_ + off, end - off);
    }
    off = end;
  }
}

}  // namespace talvo
