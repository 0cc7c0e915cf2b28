#include "runtime/core/guest_heap.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <thread>
#include <vector>

#include "runtime/core/tests/test_process.h"

namespace talvo {
namespace {

class RuntimeHeap : public ::testing::Test {
 protected:
  void SetUp() override {
    mem = &test::Proc().memory;
    alloc.Init(mem, test::kLow, test::kHigh);
  }
  void TearDown() override { test::ReleaseAll(alloc); }

  std::unique_ptr<GuestHeap> Make(uint32_t initial = 0, uint32_t maximum = 0) {
    auto h = std::make_unique<GuestHeap>(alloc, initial, maximum);
    EXPECT_NE(h->handle(), 0u);
    return h;
  }
  void Fill(uint32_t a, uint8_t v, uint32_t n) { std::memset(mem->ptr(a), v, n); }
  bool AllEqual(uint32_t a, uint8_t v, uint32_t n) {
    const uint8_t* p = mem->ptr(a);
    return std::all_of(p, p + n, [v](uint8_t b) { return b == v; });
  }

  GuestMemory* mem;
  GuestAllocator alloc;
};

TEST_F(RuntimeHeap, BlocksAreSixteenByteGranulesCarvedInOrder) {
  auto h = Make();
  // The first block is the heap's handle; each block takes its length
  // rounded up to 16 bytes, at least 16.
  struct Case {
    uint32_t length, granted;
  } cases[] = {{0, 16}, {1, 16}, {16, 16}, {17, 32}, {10, 16}, {0x1001, 0x1010}};
  uint32_t expect = h->handle();
  for (const Case& c : cases) {
    const uint32_t a = h->Alloc(c.length, false);
    EXPECT_EQ(a, expect) << c.length;
    EXPECT_EQ(h->Size(a), c.length);
    expect += c.granted;
  }
  EXPECT_EQ(h->handle() % 0x10000, 0u);
}

TEST_F(RuntimeHeap, SizeKnowsOnlyTheStartsOfLiveBlocks) {
  auto h = Make();
  const uint32_t a = h->Alloc(10, false);
  const uint32_t b = h->Alloc(40, false);
  EXPECT_EQ(h->Size(a), 10u);
  EXPECT_EQ(h->Size(b + 4), 0xFFFFFFFFu);
  EXPECT_EQ(h->Size(0x1000), 0xFFFFFFFFu);
  EXPECT_TRUE(h->Free(a));
  EXPECT_EQ(h->Size(a), 0xFFFFFFFFu);
  EXPECT_FALSE(h->Free(a));
  EXPECT_FALSE(h->Free(b + 16));
  EXPECT_EQ(h->Size(b), 40u);
}

TEST_F(RuntimeHeap, FreedNeighboursMergeWhateverTheOrder) {
  auto h = Make();
  const uint32_t seg = h->segments()[0].size;
  const uint32_t a = h->Alloc(32, false), b = h->Alloc(32, false), c = h->Alloc(32, false);
  h->Alloc(32, false);  // keeps the last range apart from the rest of the segment
  ASSERT_TRUE(h->Free(a));
  ASSERT_TRUE(h->Free(c));
  EXPECT_EQ(h->free_blocks().size(), 3u);
  ASSERT_TRUE(h->Free(b));
  ASSERT_EQ(h->free_blocks().size(), 2u);
  EXPECT_EQ(h->free_blocks().at(a), 96u);
  EXPECT_EQ(h->free_blocks().at(a + 128), seg - 128);
}

TEST_F(RuntimeHeap, BestFitPrefersTheSmallestThenTheEarliestFreed) {
  auto h = Make();
  // Free blocks of 48, 32 and 32 bytes, separated by live ones; the first
  // 32-byte one is freed first.
  const uint32_t b48 = h->Alloc(48, false);
  h->Alloc(16, false);
  const uint32_t b32a = h->Alloc(32, false);
  h->Alloc(16, false);
  const uint32_t b32b = h->Alloc(32, false);
  h->Alloc(16, false);
  h->Free(b32b);
  h->Free(b48);
  h->Free(b32a);
  EXPECT_EQ(h->Alloc(20, false), b32b);
  EXPECT_EQ(h->Alloc(20, false), b32a);
  EXPECT_EQ(h->Alloc(20, false), b48);
  // The 48-byte block was split: its rest serves a 16-byte request.
  EXPECT_EQ(h->Alloc(1, false), b48 + 32);
}

TEST_F(RuntimeHeap, ZeroFlagClearsTheWholeGrantedBlock) {
  auto h = Make();
  const uint32_t a = h->Alloc(64, false);
  Fill(a, 0xAA, 64);
  h->Free(a);
  EXPECT_EQ(h->Alloc(20, false), a);
  EXPECT_TRUE(AllEqual(a, 0xAA, 32));  // not cleared without the flag
  h->Free(a);
  EXPECT_EQ(h->Alloc(20, true), a);
  EXPECT_TRUE(AllEqual(a, 0, 32));
}

TEST_F(RuntimeHeap, BoundedHeapHasOneSegmentAndStopsWhenFull) {
  // HeapCreate: "If dwMaximumSize is a nonzero value, it specifies the
  // maximum size of the heap"; the heap cannot grow beyond it.
  auto h = Make(0, 0x1000);
  ASSERT_EQ(h->segments().size(), 1u);
  EXPECT_EQ(h->segments()[0].size, 0x1000u);
  EXPECT_EQ(h->Alloc(0x1000 - 16, false), h->handle());
  EXPECT_NE(h->Alloc(16, false), 0u);
  EXPECT_EQ(h->Alloc(1, false), 0u);
  EXPECT_EQ(h->segments().size(), 1u);
}

TEST_F(RuntimeHeap, GrowableHeapAddsSegmentsAndNeverMergesAcrossThem) {
  auto h = Make();
  const uint32_t first = h->Alloc(GuestHeap::kDefaultSegment, false);
  const uint32_t big = h->Alloc(GuestHeap::kDefaultSegment + 1, false);
  ASSERT_NE(big, 0u);
  ASSERT_EQ(h->segments().size(), 2u);
  const auto seg2 = h->segments()[1];
  EXPECT_EQ(seg2.base, big);
  EXPECT_EQ(seg2.size, 0x1010000u);  // max(need, 16 MiB) rounded to 64 KiB
  // The segments touch in the address space, but free space stays apart.
  ASSERT_EQ(seg2.base, first + GuestHeap::kDefaultSegment);
  h->Free(big);
  h->Free(first);
  EXPECT_EQ(h->free_blocks().size(), 2u);
  // A third request larger than any free block grows again.
  EXPECT_NE(h->Alloc(0x1010000 + 16, false), 0u);
  EXPECT_EQ(h->segments().size(), 3u);
}

TEST_F(RuntimeHeap, LengthsThatRoundPastFourGigabytesFail) {
  auto h = Make();
  const uint32_t a = h->Alloc(8, false);
  Fill(a, 0x5A, 8);
  for (uint32_t len : {0xFFFFFFF1u, 0xFFFFFFFFu}) {
    EXPECT_EQ(h->Alloc(len, false), 0u) << std::hex << len;
    EXPECT_EQ(h->ReAlloc(a, len, false, false), 0u) << std::hex << len;
    EXPECT_EQ(h->ReAlloc(a, len, false, true), 0u) << std::hex << len;
  }
  EXPECT_EQ(h->Size(a), 8u);
  EXPECT_TRUE(AllEqual(a, 0x5A, 8));
  EXPECT_EQ(h->Alloc(1, false), a + 16);  // nothing else was handed out
}

TEST_F(RuntimeHeap, ReAllocInsideTheGrantedBytesKeepsTheBlock) {
  auto h = Make();
  const uint32_t a = h->Alloc(40, false);  // granted 48
  const size_t frees = h->free_blocks().size();
  EXPECT_EQ(h->ReAlloc(a, 8, false, true), a);
  EXPECT_EQ(h->Size(a), 8u);
  EXPECT_EQ(h->free_blocks().size(), frees);  // never split on shrinking
  EXPECT_EQ(h->ReAlloc(a, 48, false, true), a);
  EXPECT_EQ(h->Size(a), 48u);
  EXPECT_EQ(h->Alloc(1, false), a + 48);
}

TEST_F(RuntimeHeap, ReAllocWithZeroClearsEveryByteBeyondTheOldLength) {
  auto h = Make();
  // Within the granted bytes: shrink, then grow back with the zero flag.
  const uint32_t a = h->Alloc(48, false);
  Fill(a, 0xAA, 48);
  ASSERT_EQ(h->ReAlloc(a, 8, false, true), a);
  ASSERT_EQ(h->ReAlloc(a, 40, true, true), a);
  EXPECT_TRUE(AllEqual(a, 0xAA, 8));
  EXPECT_TRUE(AllEqual(a + 8, 0, 32));

  // Into the free block that follows: from the old length to the new end.
  const uint32_t b = h->Alloc(20, false);  // granted 32
  Fill(b, 0xBB, 32);
  Fill(b + 32, 0xCC, 64);  // free space beyond it holds old bytes
  ASSERT_EQ(h->ReAlloc(b, 90, true, true), b);
  EXPECT_EQ(h->Size(b), 90u);
  EXPECT_TRUE(AllEqual(b, 0xBB, 20));
  EXPECT_TRUE(AllEqual(b + 20, 0, 96 - 20));
  EXPECT_EQ(h->Alloc(1, false), b + 96);
}

TEST_F(RuntimeHeap, ReAllocMovesOnlyWhenAllowed) {
  auto h = Make();
  const uint32_t a = h->Alloc(24, false);
  const uint32_t next = h->Alloc(16, false);
  for (uint32_t i = 0; i < 24; ++i) mem->write<uint8_t>(a + i, uint8_t(i + 1));
  EXPECT_EQ(h->ReAlloc(a, 100, false, true), 0u);
  EXPECT_EQ(h->Size(a), 24u);
  const uint32_t moved = h->ReAlloc(a, 100, false, false);
  ASSERT_NE(moved, 0u);
  EXPECT_NE(moved, a);
  EXPECT_EQ(std::memcmp(mem->ptr(moved), mem->ptr(a), 24), 0);
  EXPECT_EQ(h->Size(moved), 100u);
  EXPECT_EQ(h->Size(a), 0xFFFFFFFFu);
  EXPECT_EQ(h->Alloc(20, false), a);  // the old place is free again
  // Moving to a shorter length copies only that much.
  const uint32_t c = h->Alloc(48, false);
  h->Alloc(16, false);
  Fill(c, 0x77, 48);
  const uint32_t d = h->ReAlloc(c, 4, false, false);
  EXPECT_EQ(d, c);  // shrinking never moves
  EXPECT_EQ(h->ReAlloc(next + 1, 8, false, false), 0u);
}

TEST_F(RuntimeHeap, DestroyReleasesEverySegment) {
  uint32_t handle, second;
  {
    auto h = Make();
    h->Alloc(GuestHeap::kDefaultSegment, true);
    h->Alloc(16, true);
    handle = h->handle();
    second = h->segments()[1].base;
    EXPECT_TRUE(mem->IsCommitted(second));
  }
  GuestAllocator::Region r;
  EXPECT_FALSE(alloc.Find(handle, &r));
  EXPECT_FALSE(alloc.Find(second, &r));
  EXPECT_FALSE(mem->IsCommitted(handle));
  EXPECT_FALSE(mem->IsCommitted(second));
}

TEST_F(RuntimeHeap, CreationFailsWhenTheAddressSpaceIsFull) {
  GuestAllocator small;
  small.Init(mem, 0x40000000, 0x40800000);  // 8 MiB: less than one segment
  GuestHeap h(small, 0, 0);
  EXPECT_EQ(h.handle(), 0u);
  EXPECT_EQ(h.Alloc(16, false), 0u);
}

TEST_F(RuntimeHeap, ConcurrentUseKeepsBlocksDisjoint) {
  auto h = Make();
  constexpr int kThreads = 4;
  std::vector<std::map<uint32_t, uint32_t>> live(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (uint32_t i = 0; i < 2000; ++i) {
        const uint32_t len = 1 + (i * 37 + t * 11) % 300;
        const uint32_t a = h->Alloc(len, false);
        Fill(a, uint8_t(t + 1), len);
        live[t][a] = len;
        if (i % 3 == 0) {
          auto it = live[t].begin();
          if (!AllEqual(it->first, uint8_t(t + 1), it->second)) ADD_FAILURE() << "block overwritten";
          h->Free(it->first);
          live[t].erase(it);
        }
        if (i % 5 == 0 && !live[t].empty()) {
          auto it = live[t].rbegin();
          const uint32_t n = h->ReAlloc(it->first, it->second + 40, false, false);
          const uint32_t old_len = it->second;
          live[t].erase(it->first);
          Fill(n, uint8_t(t + 1), old_len + 40);
          live[t][n] = old_len + 40;
        }
      }
    });
  for (auto& th : threads) th.join();
  std::map<uint32_t, uint32_t> all;
  for (int t = 0; t < kThreads; ++t) {
    for (auto [a, len] : live[t]) {
      EXPECT_TRUE(AllEqual(a, uint8_t(t + 1), len));
      EXPECT_EQ(h->Size(a), len);
      all[a] = len;
    }
  }
  for (auto it = all.begin(); std::next(it) != all.end(); ++it)
    EXPECT_LE(it->first + it->second, std::next(it)->first);
}

}  // namespace
}  // namespace talvo
