#include "runtime/core/guest_allocator.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <thread>
#include <vector>

#include "runtime/core/tests/test_process.h"

namespace talvo {
namespace {

using test::kHigh;
using test::kLow;

class RuntimeAllocator : public ::testing::Test {
 protected:
  void SetUp() override {
    mem = &test::Proc().memory;
    a.Init(mem, kLow, kHigh);
  }
  void TearDown() override { test::ReleaseAll(a); }

  GuestAllocator::Region Region(uint32_t addr) {
    GuestAllocator::Region r;
    EXPECT_TRUE(a.Find(addr, &r)) << std::hex << addr;
    return r;
  }

  GuestMemory* mem;
  GuestAllocator a;
};

TEST_F(RuntimeAllocator, PlacementOnAnEmptyMap) {
  EXPECT_EQ(a.Reserve(0, 0, false), 0u);
  // One byte reserves one whole page at a 64 KiB boundary.
  EXPECT_EQ(a.Reserve(0, 1, false), kLow);
  EXPECT_EQ(Region(kLow).size, 0x1000u);
  EXPECT_EQ(a.Reserve(0, 0x1000, false), kLow + 0x10000);
  // Fixed addresses are rounded down to 64 KiB; an occupied one fails.
  EXPECT_EQ(a.Reserve(0x12345678, 0x2000, false), 0x12340000u);
  EXPECT_EQ(a.Reserve(0x12341000, 0x1000, false), 0u);
  EXPECT_EQ(a.Reserve(0x12330000, 0x10001, false), 0u);  // runs into it
  EXPECT_EQ(a.Reserve(0x7EFF0000, 0x10001, false), 0u);  // runs past high
  EXPECT_EQ(a.Reserve(0, 0x10000, true), 0x7EFF0000u);
  EXPECT_EQ(a.Reserve(0, 0x10000, true), 0x7EFE0000u);
  EXPECT_FALSE(a.overlap());
}

TEST_F(RuntimeAllocator, SizesThatWouldRoundPastFourGigabytesFail) {
  // Rounded in 32 bits these become 0 and would "fit" anywhere.
  for (uint32_t size : {0xFFFFF001u, 0xFFFFFFFFu}) {
    EXPECT_EQ(a.Reserve(0, size, false), 0u) << std::hex << size;
    EXPECT_EQ(a.Reserve(0, size, true), 0u) << std::hex << size;
    EXPECT_EQ(a.Reserve(0x20000000, size, false), 0u) << std::hex << size;
  }
  uint32_t start, len;
  a.FreeGap(kLow, &start, &len);
  EXPECT_EQ(len, kHigh - kLow);  // nothing was entered
}

TEST_F(RuntimeAllocator, BottomUpTakesTheFirstGapThatFits) {
  const uint32_t r1 = a.Reserve(0, 0x10000, false);
  const uint32_t r2 = a.Reserve(0, 0x30000, false);
  const uint32_t r3 = a.Reserve(0, 0x10000, false);
  ASSERT_EQ(r2, r1 + 0x10000);
  ASSERT_EQ(r3, r2 + 0x30000);
  ASSERT_TRUE(a.Release(r2, true));
  // Too big for the hole: goes above everything; small ones fill the hole.
  EXPECT_EQ(a.Reserve(0, 0x40000, false), r3 + 0x10000);
  EXPECT_EQ(a.Reserve(0, 0x11000, false), r2);
  EXPECT_EQ(a.Reserve(0, 0x1000, false), r2 + 0x20000);
  EXPECT_EQ(a.Reserve(0, 0x1000, false), r3 + 0x50000);
}

TEST_F(RuntimeAllocator, TopDownSkipsOccupiedTopAndStopsAtFirstLargeGap) {
  a.MarkReserved(0x7EFF0000, 0x10000);
  a.MarkReserved(0x7EF00000, 0x20000);  // gap of 0xD0000 above it
  EXPECT_EQ(a.Reserve(0, 0x50000, true), 0x7EFA0000u);
  // The remaining gap [0x7EF20000, 0x7EFA0000) is too small for 0x90000.
  EXPECT_EQ(a.Reserve(0, 0x90000, true), 0x7EE70000u);
}

TEST_F(RuntimeAllocator, ReleaseNeedsTheExactBaseAndDropsThePages) {
  const uint32_t r = a.Reserve(0, 0x20000, false);
  ASSERT_TRUE(a.Commit(r, 0x20000, Prot::ReadWrite));
  mem->write<uint32_t>(r + 0x1000, 0xDEADBEEF);
  EXPECT_FALSE(a.Release(r + 0x1000, true));
  EXPECT_TRUE(mem->IsCommitted(r + 0x1000));
  EXPECT_TRUE(a.Release(r, true));
  EXPECT_FALSE(mem->IsCommitted(r + 0x1000));
  GuestAllocator::Region out;
  EXPECT_FALSE(a.Find(r, &out));
  EXPECT_FALSE(a.Release(r, true));
  // The range is free again and its pages come back zeroed.
  ASSERT_EQ(a.Reserve(r, 0x20000, false), r);
  ASSERT_TRUE(a.Commit(r, 0x2000, Prot::ReadWrite));
  EXPECT_EQ(mem->read<uint32_t>(r + 0x1000), 0u);
}

TEST_F(RuntimeAllocator, CommitStaysInsideOneReservation) {
  const uint32_t r = a.Reserve(0, 0x3000, false);
  EXPECT_FALSE(a.Commit(r + 0x1000, 0x2001, Prot::ReadWrite));  // one byte past the end
  EXPECT_FALSE(mem->IsCommitted(r + 0x1000));
  EXPECT_FALSE(a.Commit(r + 0x10000, 1, Prot::ReadWrite));  // outside any reservation

  // A partial range commits every page it touches.
  ASSERT_TRUE(a.Commit(r + 0xFFF, 2, Prot::Read));
  EXPECT_TRUE(mem->IsCommitted(r));
  EXPECT_TRUE(mem->IsCommitted(r + 0x1000));
  EXPECT_FALSE(mem->IsCommitted(r + 0x2000));
  // Committing again only changes the protection; contents stay.
  mem->write<uint32_t>(r + 0x1000, 0x12345678);
  ASSERT_TRUE(a.Commit(r, 0x3000, Prot::ReadWriteExecute));
  EXPECT_EQ(mem->read<uint32_t>(r + 0x1000), 0x12345678u);
  EXPECT_EQ(mem->QueryProt(r + 0x1000), Prot::ReadWriteExecute);
  EXPECT_TRUE(mem->IsCommitted(r + 0x2000));
  // Size 0 commits the page of an unaligned address only.
  const uint32_t q = a.Reserve(0, 0x2000, false);
  ASSERT_TRUE(a.Commit(q + 0x1800, 0, Prot::ReadWrite));
  EXPECT_FALSE(mem->IsCommitted(q));
  EXPECT_TRUE(mem->IsCommitted(q + 0x1000));
  // Uncommitted, committed, uncommitted: each run gets its own treatment.
  const uint32_t m = a.Reserve(0, 0x3000, false);
  ASSERT_TRUE(a.Commit(m + 0x1000, 0x1000, Prot::ReadWrite));
  mem->write<uint32_t>(m + 0x1000, 0xCAFE);
  ASSERT_TRUE(a.Commit(m, 0x3000, Prot::Read));
  for (uint32_t page = m; page < m + 0x3000; page += 0x1000) {
    EXPECT_TRUE(mem->IsCommitted(page));
    EXPECT_EQ(mem->QueryProt(page), Prot::Read);
  }
  EXPECT_EQ(mem->read<uint32_t>(m + 0x1000), 0xCAFEu);
  EXPECT_EQ(mem->read<uint32_t>(m + 0x2000), 0u);
}

TEST_F(RuntimeAllocator, DecommitCannotReachPastItsReservation) {
  const uint32_t r1 = a.Reserve(0, 0x10000, false);
  const uint32_t r2 = a.Reserve(0, 0x10000, false);
  ASSERT_EQ(r2, r1 + 0x10000);
  ASSERT_TRUE(a.Commit(r1, 0x10000, Prot::ReadWrite));
  ASSERT_TRUE(a.Commit(r2, 0x10000, Prot::ReadWrite));
  mem->write<uint32_t>(r1 + 0x2000, 1);
  mem->write<uint32_t>(r2, 2);
  // Oversized: would wipe the neighbour, or (up to 4 GiB) run off the
  // arena's page table.
  EXPECT_FALSE(a.Decommit(r1, 0x10001));
  EXPECT_FALSE(a.Decommit(r1 + 0x1000, 0xFFFFFFFF - r1));
  EXPECT_TRUE(mem->IsCommitted(r2));
  EXPECT_EQ(mem->read<uint32_t>(r2), 2u);
  EXPECT_EQ(mem->read<uint32_t>(r1 + 0x2000), 1u);
  // Inside: decommitted and zeroed.
  EXPECT_TRUE(a.Decommit(r1 + 0x2000, 0x1000));
  EXPECT_FALSE(mem->IsCommitted(r1 + 0x2000));
  EXPECT_TRUE(mem->IsCommitted(r1 + 0x3000));
  ASSERT_TRUE(a.Commit(r1 + 0x2000, 0x1000, Prot::ReadWrite));
  EXPECT_EQ(mem->read<uint32_t>(r1 + 0x2000), 0u);
  EXPECT_FALSE(a.Decommit(r2 + 0x10000, 0x1000));  // no reservation there
}

TEST_F(RuntimeAllocator, FreeGapReportsTheRangeUpToTheNextReservation) {
  const uint32_t r = a.Reserve(0x20000000, 0x10000, false);
  struct Case {
    uint32_t address, start, length;
  } cases[] = {
      {0x1FFF0123, 0x1FFF0000, 0x10000},
      {0x20010000, 0x20010000, kHigh - 0x20010000},
      {kHigh, kHigh, 0},
      {0xFFFFFFFF, 0xFFFFF000, 0},
  };
  for (const Case& c : cases) {
    uint32_t start = 1, len = 1;
    a.FreeGap(c.address, &start, &len);
    EXPECT_EQ(start, c.start) << std::hex << c.address;
    EXPECT_EQ(len, c.length) << std::hex << c.address;
  }
  EXPECT_EQ(Region(r + 0xFFFF).base, r);
}

TEST_F(RuntimeAllocator, OverlapSwitchesToLinearFirstFitThatStillAvoidsEveryRange) {
  a.MarkReserved(kLow, 0x30000);
  a.MarkReserved(kLow + 0x10000, 0x8000);  // inside the first
  ASSERT_TRUE(a.overlap());
  a.MarkReserved(kLow + 0x40000, 0x10000);
  EXPECT_EQ(a.Reserve(0, 0x10000, false), kLow + 0x30000);
  EXPECT_EQ(a.Reserve(0, 0x10000, false), kLow + 0x50000);
  a.Release(kLow + 0x10000, true);
  EXPECT_TRUE(a.overlap());  // never cleared
  // Images marked as given need not be aligned; placement rounds past them.
  a.MarkReserved(kLow + 0x60000, 0x1234);
  EXPECT_EQ(a.Reserve(0, 0x1000, false), kLow + 0x70000);
}

TEST_F(RuntimeAllocator, ConcurrentReservationsNeverOverlap) {
  constexpr int kThreads = 4, kEach = 200;
  std::vector<std::vector<uint32_t>> got(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        const uint32_t b = a.Reserve(0, 0x1000 * (1 + i % 3), (i + t) % 2 == 0);
        got[t].push_back(b);
        if (i % 4 == 0) a.Release(b, true), got[t].back() = 0;
      }
    });
  for (auto& th : threads) th.join();
  std::vector<uint32_t> all;
  for (auto& v : got)
    for (uint32_t b : v)
      if (b) all.push_back(b);
  std::sort(all.begin(), all.end());
  ASSERT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  for (size_t i = 0; i + 1 < all.size(); ++i) EXPECT_LE(uint64_t(all[i]) + Region(all[i]).size, all[i + 1]);
}

}  // namespace
}  // namespace talvo
