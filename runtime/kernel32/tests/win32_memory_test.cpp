// Virtual memory and heap functions: reservations, commits, protection,
// queries and the heap table, through the emulated-function rig.
#include <gtest/gtest.h>
#include <sys/mman.h>

#include <cstring>
#include <fstream>
#include <string>

#include "runtime/kernel32/tests/win32_rig.h"

namespace talvo {
namespace {

constexpr uint32_t MEM_COMMIT = 0x1000, MEM_RESERVE = 0x2000, MEM_DECOMMIT = 0x4000, MEM_RELEASE = 0x8000,
                   MEM_FREE = 0x10000, MEM_PRIVATE = 0x20000, MEM_TOP_DOWN = 0x100000, MEM_IMAGE = 0x1000000;

struct Mbi {
  uint32_t base, alloc, alloc_protect, size, state, protect, type;
};

class Win32Memory : public test::Win32Rig {
 protected:
  static Mbi Query(uint32_t address) {
    const uint32_t rec = Alloc(32);
    std::memset(GPtr(rec), 0xEE, 32);
    EXPECT_EQ(K32("VirtualQuery", {address, rec, 28}), 28u);
    EXPECT_EQ(Rd32(rec + 28), 0xEEEEEEEEu);
    Mbi m;
    std::memcpy(&m, GPtr(rec), 28);
    return m;
  }
};

TEST_F(Win32Memory, CommitAtZeroReservesAndQueriesWalkPagesOfOneState) {
  const uint32_t a = K32("VirtualAlloc", {0, 0x3000, MEM_COMMIT, 0x04});
  ASSERT_NE(a, 0u);
  EXPECT_EQ(a % 0x10000, 0u);
  Mbi m = Query(a + 0x1234);
  EXPECT_EQ(m.base, a + 0x1000);
  EXPECT_EQ(m.alloc, a);
  EXPECT_EQ(m.alloc_protect, 0x04u);
  EXPECT_EQ(m.size, 0x2000u);
  EXPECT_EQ(m.state, MEM_COMMIT);
  EXPECT_EQ(m.protect, 0x04u);
  EXPECT_EQ(m.type, MEM_PRIVATE);
  EXPECT_EQ(Rd32(a + 0x2FFC), 0u);
  EXPECT_FALSE(g_proc->memory.IsCommitted(a + 0x3000));
  // A protection change splits the committed run.
  const uint32_t old = Alloc(4);
  EXPECT_EQ(K32("VirtualProtect", {a + 0x1000, 0x1000, 0x20, old}), 1u);
  EXPECT_EQ(Rd32(old), 0x04u);
  m = Query(a);
  EXPECT_EQ(m.size, 0x1000u);
  m = Query(a + 0x1000);
  EXPECT_EQ(m.protect, 0x20u);
  EXPECT_EQ(m.size, 0x1000u);
  // Decommit leaves a reserved run, zeroed when committed again.
  Wr32(a + 0x2000, 0x1234);
  EXPECT_EQ(K32("VirtualFree", {a + 0x2000, 0x1000, MEM_DECOMMIT}), 1u);
  m = Query(a + 0x2000);
  EXPECT_EQ(m.state, MEM_RESERVE);
  EXPECT_EQ(m.protect, 0u);
  EXPECT_EQ(m.size, 0x1000u);
  EXPECT_EQ(K32("VirtualAlloc", {a + 0x2000, 0x10, MEM_COMMIT, 0x04}), a + 0x2000);
  EXPECT_EQ(Rd32(a + 0x2000), 0u);
  EXPECT_EQ(K32("VirtualFree", {a, 0, MEM_RELEASE}), 1u);
  m = Query(a);
  EXPECT_EQ(m.state, MEM_FREE);
  EXPECT_EQ(m.protect, 0x01u);
  EXPECT_EQ(m.alloc, 0u);
  EXPECT_EQ(m.type, 0u);
}

TEST_F(Win32Memory, ReservationsAtFixedAddressesAndErrors) {
  EXPECT_EQ(K32("VirtualAlloc", {0x20001000, 0x1000, MEM_RESERVE | MEM_COMMIT, 0x04}), 0x20001000u);
  EXPECT_TRUE(g_proc->memory.IsCommitted(0x20001000));
  EXPECT_FALSE(g_proc->memory.IsCommitted(0x20000000));
  Mbi m = Query(0x20000000);
  EXPECT_EQ(m.alloc, 0x20000000u);
  EXPECT_EQ(m.state, MEM_RESERVE);
  EXPECT_EQ(m.size, 0x1000u);
  // Taken: 8. Committing outside any reservation: 487. Neither flag: 87.
  struct Case {
    uint32_t address, size, type, error;
  } cases[] = {{0x20000000, 0x1000, MEM_RESERVE, 8},
               {0x30000000, 0x1000, MEM_COMMIT, 487},
               {0x20001000, 0x1000, 0, 87},
               {0x20001000, 0x1000, MEM_DECOMMIT, 87},
               {0, 0xFFFFF000, MEM_RESERVE, 8},
               {0xFFFF1000, 0xF000, MEM_RESERVE, 8},    // past the guest range
               {0x00001000, 0xFFFFFFFF, MEM_RESERVE, 8}};  // wraps past 4 GiB
  for (const Case& k : cases) {
    SetLastErrorValue(0);
    EXPECT_EQ(K32("VirtualAlloc", {k.address, k.size, k.type, 0x04}), 0u) << std::hex << k.address;
    EXPECT_EQ(LastError(), k.error) << std::hex << k.address;
  }
  // Top-down placement lies above bottom-up placement.
  const uint32_t low = K32("VirtualAlloc", {0, 0x1000, MEM_RESERVE, 0x04});
  const uint32_t high = K32("VirtualAlloc", {0, 0x1000, MEM_RESERVE | MEM_TOP_DOWN, 0x04});
  EXPECT_GT(high, low);
  for (uint32_t a : {0x20000000u, low, high}) EXPECT_EQ(K32("VirtualFree", {a, 0, MEM_RELEASE}), 1u);
  // A free range between reservations.
  m = Query(0x20000000);
  EXPECT_EQ(m.base, 0x20000000u);
  EXPECT_EQ(m.state, MEM_FREE);
  EXPECT_GT(m.size, 0u);
  // Neither release nor decommit: ERROR_INVALID_PARAMETER.
  SetLastErrorValue(0);
  EXPECT_EQ(K32("VirtualFree", {low, 0x1000, 0}), 0u);
  EXPECT_EQ(LastError(), 87u);
}

TEST_F(Win32Memory, VirtualFreeReleasesOnlyWhatVirtualAllocReserved) {
  // The executable's image, a thread stack, a heap segment: all the
  // runtime's. Windows answers 87 for them, and nothing is released.
  const uint32_t heap = K32("HeapCreate", {0, 0x10000, 0});
  ASSERT_NE(heap, 0u);
  const uint32_t block = K32("HeapAlloc", {heap, 0, 16});
  Wr32(block, 0x5A5A5A5A);
  // (The stack's region starts at its guard, below stack_low.)
  const uint32_t bases[] = {test::kRigExeBase, T().guard_low, heap, g_proc->process_heap};
  for (uint32_t base : bases) {
    SetLastErrorValue(0);
    EXPECT_EQ(K32("VirtualFree", {base, 0, MEM_RELEASE}), 0u) << std::hex << base;
    EXPECT_EQ(LastError(), 87u);
    GuestAllocator::Region r;
    EXPECT_TRUE(g_proc->allocator.Find(base, &r)) << std::hex << base;
  }
  EXPECT_EQ(Rd32(block), 0x5A5A5A5Au);
  EXPECT_EQ(Query(test::kRigExeBase).type, MEM_IMAGE);
  // Not a reservation base: ERROR_INVALID_ADDRESS, as the system's
  // STATUS_FREE_VM_NOT_AT_BASE maps.
  const uint32_t a = K32("VirtualAlloc", {0, 0x2000, MEM_RESERVE, 0x04});
  SetLastErrorValue(0);
  EXPECT_EQ(K32("VirtualFree", {a + 0x1000, 0, MEM_RELEASE}), 0u);
  EXPECT_EQ(LastError(), 487u);
  EXPECT_EQ(K32("VirtualFree", {T().stack_low, 0, MEM_RELEASE}), 0u);
  EXPECT_EQ(K32("VirtualFree", {a, 0, MEM_RELEASE}), 1u);
  EXPECT_EQ(K32("VirtualFree", {a, 0, MEM_RELEASE}), 0u);
  EXPECT_EQ(K32("HeapDestroy", {heap}), 1u);
}

TEST_F(Win32Memory, ProtectionsMapBothWays) {
  const uint32_t a = K32("VirtualAlloc", {0, 0x1000, MEM_COMMIT, 0x04});
  const uint32_t old = Alloc(4);
  struct Case {
    uint32_t win, reported;
  } cases[] = {{0x01, 0x01}, {0x02, 0x02}, {0x04, 0x04}, {0x08, 0x04}, {0x10, 0x10},
               {0x20, 0x20}, {0x40, 0x40}, {0x80, 0x40}, {0x104, 0x04}};  // PAGE_GUARD ignored
  for (const Case& k : cases) {
    EXPECT_EQ(K32("VirtualProtect", {a, 0x1000, k.win, old}), 1u);
    EXPECT_EQ(Query(a).protect, k.reported) << std::hex << k.win;
  }
  g_proc->memory.Protect(a, 0x1000, Prot::Write);  // write only has no PAGE_* of its own
  EXPECT_EQ(Query(a).protect, 0x40u);
  // Across a committed and an uncommitted page: refused, old still written.
  EXPECT_EQ(K32("VirtualProtect", {a, 0x1000, 0x04, old}), 1u);
  const uint32_t b = K32("VirtualAlloc", {0, 0x2000, MEM_RESERVE, 0x04});
  EXPECT_EQ(K32("VirtualAlloc", {b, 0x1000, MEM_COMMIT, 0x04}), b);
  Wr32(old, 0);
  EXPECT_EQ(K32("VirtualProtect", {b, 0x2000, 0x02, old}), 0u);
  EXPECT_EQ(Rd32(old), 0x04u);
  EXPECT_EQ(Query(b).protect, 0x04u);
  EXPECT_EQ(K32("VirtualProtect", {b, 0, 0x02, 0}), 1u);
  // A size reaching past 4 GiB is refused, not walked.
  EXPECT_EQ(K32("VirtualProtect", {b, 0xFFFFFFFF, 0x02, 0}), 0u);
  EXPECT_EQ(K32("VirtualLock", {b, 0x1000}), 1u);
  K32("VirtualFree", {a, 0, MEM_RELEASE});
  K32("VirtualFree", {b, 0, MEM_RELEASE});
}

TEST_F(Win32Memory, BadPointerChecksLookOnlyAtCommittedPages) {
  const uint32_t a = K32("VirtualAlloc", {0, 0x3000, MEM_RESERVE, 0x04});
  K32("VirtualAlloc", {a, 0x1000, MEM_COMMIT, 0x02});
  K32("VirtualAlloc", {a + 0x2000, 0x1000, MEM_COMMIT, 0x04});
  struct Case {
    uint32_t address, count, bad;
  } cases[] = {{0, 0, 0},          {a, 0x1000, 0},     {a + 0xFFF, 2, 1},  {a, 0x3000, 1},
               {a + 0x2000, 0x1000, 0}, {0xFFFFF000, 0x2000, 0},  // wraps: 0
               {0, 1, 1}};
  for (const Case& k : cases) {
    EXPECT_EQ(K32("IsBadReadPtr", {k.address, k.count}), k.bad) << std::hex << k.address << " " << k.count;
    EXPECT_EQ(K32("IsBadWritePtr", {k.address, k.count}), k.bad) << std::hex << k.address << " " << k.count;
  }
  EXPECT_EQ(K32("IsBadCodePtr", {test::kRigText}), 0u);
  EXPECT_EQ(K32("IsBadCodePtr", {a}), 1u);
  K32("VirtualFree", {a, 0, MEM_RELEASE});
}

TEST_F(Win32Memory, HeapsAndGlobalBlocks) {
  const uint32_t process_heap = K32("GetProcessHeap", {});
  EXPECT_EQ(process_heap, g_proc->process_heap);
  const uint32_t heap = K32("HeapCreate", {0, 0x1000, 0x10000});
  ASSERT_NE(heap, 0u);
  const uint32_t b = K32("HeapAlloc", {heap, 0x8, 40});
  ASSERT_NE(b, 0u);
  EXPECT_EQ(K32("HeapSize", {heap, 0, b}), 40u);
  // Grown in place or moved, the contents stay.
  Wr32(b, 0xC0FFEE);
  const uint32_t b2 = K32("HeapReAlloc", {heap, 0x8, b, 400});
  ASSERT_NE(b2, 0u);
  EXPECT_EQ(Rd32(b2), 0xC0FFEEu);
  for (uint32_t i = 40; i < 400; ++i) ASSERT_EQ(Rd8(b2 + i), 0) << i;
  EXPECT_EQ(K32("HeapSize", {heap, 0, b2}), 400u);
  // A fixed-size heap has one segment: it cannot grow.
  EXPECT_EQ(K32("HeapAlloc", {heap, 0, 0x2000000}), 0u);
  EXPECT_EQ(K32("HeapSize", {heap, 0, b2 + 16}), 0xFFFFFFFFu);
  EXPECT_EQ(K32("HeapFree", {heap, 0, 0}), 1u);
  EXPECT_EQ(K32("HeapFree", {heap, 0, b2}), 1u);
  // Unknown heaps fail quietly everywhere but HeapAlloc.
  EXPECT_EQ(K32("HeapSize", {0x1234, 0, b2}), 0xFFFFFFFFu);
  EXPECT_EQ(K32("HeapReAlloc", {0x1234, 0, b2, 8}), 0u);
  testing::internal::CaptureStderr();
  EXPECT_EQ(K32("HeapFree", {0x1234, 0, b2}), 0u);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("HeapFree(00001234, "), std::string::npos);
  EXPECT_EQ(K32("HeapDestroy", {heap}), 1u);
  EXPECT_EQ(K32("HeapDestroy", {heap}), 0u);
  EXPECT_EQ(Query(heap).state, MEM_FREE);
  // The process heap outlives every HeapDestroy.
  EXPECT_EQ(K32("HeapDestroy", {process_heap}), 0u);
  EXPECT_EQ(FindHeap(process_heap), FindHeap(g_proc->process_heap));
  EXPECT_NE(FindHeap(process_heap), nullptr);

  const uint32_t g = K32("GlobalAlloc", {0x40, 24});
  ASSERT_NE(g, 0u);
  EXPECT_EQ(K32("GlobalLock", {g}), g);
  EXPECT_EQ(K32("GlobalSize", {g}), 24u);
  EXPECT_EQ(K32("GlobalUnlock", {g}), 1u);
  EXPECT_EQ(K32("GlobalFree", {g}), 0u);
  EXPECT_EQ(K32("GlobalSize", {g}), 0u);
  EXPECT_EQ(K32("GlobalFree", {g}), 0u);
  EXPECT_EQ(K32("LocalFree", {0}), 0u);
  EXPECT_EQ(K32("LocalFree", {K32("GlobalAlloc", {0, 8})}), 0u);
}

using Win32MemoryDeathTest = Win32Memory;

TEST_F(Win32MemoryDeathTest, HeapAllocOnAnUnknownHeapEndsTheRun) {
  EXPECT_DEATH(K32("HeapAlloc", {0x1234, 0, 8}), "HeapAlloc on unknown heap 00001234");
}

// When the host refuses to commit the pages of a fresh reservation, the
// reservation is given back and the call fails with 8 (not a success the
// guest would fault on). The host runs out of mappings here: the child
// first makes host mappings until the host refuses one (one host page each,
// of alternating protection so that none merge: on any host page size).
TEST_F(Win32MemoryDeathTest, ACommitTheHostRefusesFailsTheAllocation) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer)
  // AddressSanitizer needs host mappings of its own and ends the process
  // when there are none left; the uninstrumented build runs this case.
  GTEST_SKIP() << "the host's mappings run out under AddressSanitizer too";
#endif
#endif
#if !defined(__x86_64__) && !defined(__i386__)
  // An x86 processor under a program of another kind: an emulator (qemu-user)
  // runs it, and the emulator's own allocations need host mappings too; it
  // aborts when they run out, before or after the guest is refused.
  if (std::ifstream cpu("/proc/cpuinfo"); cpu) {
    for (std::string line; std::getline(cpu, line);)
      if (line.rfind("vendor_id", 0) == 0)
        GTEST_SKIP() << "run by an emulator (qemu-user), which aborts itself when the host's mappings run out";
  }
#endif
  EXPECT_EXIT(
      {
        const uint32_t big = K32("VirtualAlloc", {0, 0x40000000, MEM_RESERVE, 0x04});
        if (big == 0) std::_Exit(10);
        const size_t host = g_proc->memory.host_page_size();
        int prot = PROT_READ;
        for (long n = 0;; ++n, prot ^= PROT_WRITE) {
          if (n > 1 << 24) std::_Exit(11);  // the host never refused
          if (mmap(nullptr, host, prot, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0) == MAP_FAILED) break;
        }
        // A fixed address with free pages on both sides: committing it
        // needs new host mappings.
        const uint32_t fixed = big + 0x40000000 + 0x21000;
        SetLastErrorValue(0);
        const uint32_t r = K32("VirtualAlloc", {fixed, 0x3000, MEM_RESERVE | MEM_COMMIT, 0x04});
        if (r != 0) std::_Exit(12);
        if (LastError() != 8) std::_Exit(13);
        GuestAllocator::Region reg;
        std::_Exit(g_proc->allocator.Find(fixed, &reg) ? 14 : 0);
      },
      testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace talvo
