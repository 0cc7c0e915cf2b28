// One emulated process per test binary: a reserved arena, g_proc and
// g_guest_base set, the allocator over the guest range.
//
// A binary built with TALVO_TEST_HOST_PAGE_SIZE (e.g. 16384) gets an arena
// with that host page size (GuestMemory::ReserveWithPageSize), so that this
// machine runs the rules for several guest pages per host page.
#pragma once

#include <cstdlib>

#include "runtime/core/process.h"

namespace talvo::test {

constexpr uint32_t kLow = 0x10000;
constexpr uint32_t kHigh = 0x7F000000;

inline GuestProcess& Proc() {
  static GuestProcess* proc = [] {
    auto* p = new GuestProcess;
    p->config.name = "rtcore";
    p->config.exe_file_name = "app.exe";
#ifdef TALVO_TEST_HOST_PAGE_SIZE
    if (!p->memory.ReserveWithPageSize(TALVO_TEST_HOST_PAGE_SIZE)) std::abort();
#else
    if (!p->memory.Reserve()) std::abort();
#endif
    p->allocator.Init(&p->memory, kLow, kHigh);
    g_proc = p;
    g_guest_base = p->memory.base();
    return p;
  }();
  return *proc;
}

// Releases every reservation of an allocator, so the next test starts from
// an empty map and uncommitted pages.
inline void ReleaseAll(GuestAllocator& a) {
  // Repeated, because overlapping ranges hide each other from one walk.
  for (bool released = true; released;) {
    released = false;
    GuestAllocator::Region r;
    uint64_t addr = 0;
    while (addr < 0x100000000ull) {
      if (a.Find(uint32_t(addr), &r)) {
        released |= a.Release(r.base, true);
        addr = uint64_t(r.base) + (r.size ? r.size : 1);
        continue;
      }
      uint32_t start, len;
      a.FreeGap(uint32_t(addr), &start, &len);
      if (len == 0) break;
      addr = uint64_t(start) + len;
    }
  }
}

}  // namespace talvo::test
