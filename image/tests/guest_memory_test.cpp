#include "image/guest_memory.h"

#include <gtest/gtest.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace talvo {
namespace {

constexpr uint32_t kPage = 4096;

// One mapping line of /proc/self/maps.
struct Vma {
  uint64_t lo = 0, hi = 0;
  std::string perms;
  uint64_t rss_kb = 0;
};

// Mappings of this process that overlap [lo, hi), with their Rss from smaps.
std::vector<Vma> Mappings(uint64_t lo, uint64_t hi) {
  std::vector<Vma> out;
  std::ifstream in("/proc/self/smaps");
  std::string line;
  Vma* cur = nullptr;
  while (std::getline(in, line)) {
    unsigned long long a, b;
    char perms[8];
    if (sscanf(line.c_str(), "%llx-%llx %7s", &a, &b, perms) == 3 && line.find('-') < 17) {
      cur = nullptr;
      if (b > lo && a < hi) {
        out.push_back(Vma{a, b, perms, 0});
        cur = &out.back();
      }
    } else if (cur && line.rfind("Rss:", 0) == 0) {
      cur->rss_kb = std::stoull(line.substr(4));
    }
  }
  return out;
}

uint64_t ArenaRssKb(const GuestMemory& m) {
  uint64_t b = reinterpret_cast<uint64_t>(m.base()), total = 0;
  for (const Vma& v : Mappings(b, b + GuestMemory::kArenaSize)) total += v.rss_kb;
  return total;
}

// Host protection of the byte at guest address a, as "rw-p" or "---p".
std::string HostPerms(const GuestMemory& m, uint32_t a) {
  uint64_t h = reinterpret_cast<uint64_t>(m.base()) + a;
  auto v = Mappings(h, h + 1);
  return v.empty() ? "" : v[0].perms;
}

TEST(GuestMemoryTest, ReserveMapsInaccessibleArenaThatCostsNothing) {
  GuestMemory m;
  EXPECT_EQ(m.base(), nullptr);
  EXPECT_EQ(m.host_page_size(), 0u);
  ASSERT_TRUE(m.Reserve());
  EXPECT_EQ(m.host_page_size(), size_t(sysconf(_SC_PAGESIZE)));
  uint64_t b = reinterpret_cast<uint64_t>(m.base());
  auto vmas = Mappings(b, b + GuestMemory::kArenaSize);
  ASSERT_EQ(vmas.size(), 1u);
  EXPECT_EQ(vmas[0].lo, b);
  EXPECT_EQ(vmas[0].hi, b + GuestMemory::kArenaSize);
  EXPECT_EQ(vmas[0].perms, "---p");
  EXPECT_EQ(vmas[0].rss_kb, 0u);
  EXPECT_FALSE(m.IsCommitted(0));
  EXPECT_FALSE(m.IsCommitted(0xFFFFFFFF));
  EXPECT_EQ(m.QueryProt(0x12345678), Prot::None);
}

// Every lifted process reserves an arena at start-up; its 1 MiB state table
// must cost only the pages a process uses, not all of its 256. Counted as the
// table's resident pages (page faults would also count an emulator's own
// when the tests run under one).
TEST(GuestMemoryTest, StateTableCostsOnlyThePagesInUse) {
  GuestMemory m;
  ASSERT_TRUE(m.Reserve());
  ASSERT_TRUE(m.Commit(0x00400000, 0x10000, Prot::ReadExecute));
  ASSERT_TRUE(m.Commit(0x7FFD0000, kPage, Prot::ReadWrite));
  // Reads of untouched parts, one per 64 KiB of the table.
  for (uint64_t a = 0; a < GuestMemory::kArenaSize; a += uint64_t(1) << 28) EXPECT_FALSE(m.IsCommitted(uint32_t(a)));
  const size_t host_page = size_t(sysconf(_SC_PAGESIZE));
  std::vector<unsigned char> resident((GuestMemory::kPageCount + host_page - 1) / host_page);
  ASSERT_EQ(mincore(const_cast<uint8_t*>(m.state_table()), GuestMemory::kPageCount, resident.data()), 0);
  size_t used = 0;
  for (unsigned char r : resident) used += r & 1;
  EXPECT_LT(used, 32u) << "resident pages of the state table after a reserve, two commits and 16 reads";
  EXPECT_EQ(m.QueryProt(0x0040F000), Prot::ReadExecute);
  EXPECT_EQ(m.QueryProt(0x7FFD0000), Prot::ReadWrite);
  EXPECT_FALSE(m.IsCommitted(0x00410000));
}

TEST(GuestMemoryTest, UnsupportedPageSizeIsRefusedWithMessage) {
  for (size_t size : {size_t(0), size_t(2048), size_t(6144), size_t(4097)}) {
    GuestMemory m;
    testing::internal::CaptureStderr();
    EXPECT_FALSE(m.ReserveWithPageSize(size));
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "GuestMemory: unsupported host page size " + std::to_string(size) + "\n");
    EXPECT_EQ(m.base(), nullptr);
  }
}

TEST(GuestMemoryTest, HostRangeRoundsOutToHostPages) {
  struct Case {
    size_t page;
    uint32_t addr, len;
    uint64_t lo, hi;
  } cases[] = {
      {4096, 0x1000, 0x1000, 0x1000, 0x2000},
      {4096, 0x1801, 1, 0x1000, 0x2000},
      {4096, 0x1FFF, 2, 0x1000, 0x3000},
      {4096, 0x1000, 0, 0x1000, 0x1000},
      {4096, 0xFFFFF000, 4096, 0xFFFFF000, 0x100000000},
      {4096, 0xFFFFFFFF, 1, 0xFFFFF000, 0x100000000},
      {16384, 0x5000, 1, 0x4000, 0x8000},
      {16384, 0x3FFF, 2, 0x0000, 0x8000},
      {16384, 0xFFFFF000, 4096, 0xFFFFC000, 0x100000000},
  };
  // A host page smaller than the host's own cannot be simulated (on 16 KiB
  // host pages, the 4 KiB rows): refused, and the others still hold.
  const size_t host_page = size_t(sysconf(_SC_PAGESIZE));
  for (const Case& c : cases) {
    GuestMemory m;
    if (c.page < host_page) {
      testing::internal::CaptureStderr();
      EXPECT_FALSE(m.ReserveWithPageSize(c.page)) << c.page << " on " << host_page << "-byte host pages";
      testing::internal::GetCapturedStderr();
      continue;
    }
    ASSERT_TRUE(m.ReserveWithPageSize(c.page));
    uint64_t lo = 1, hi = 1;
    m.HostRange(c.addr, c.len, lo, hi);
    EXPECT_EQ(lo, c.lo) << std::hex << c.page << " " << c.addr << " " << c.len;
    EXPECT_EQ(hi, c.hi) << std::hex << c.page << " " << c.addr << " " << c.len;
  }
}

TEST(GuestMemoryTest, CommitCoversEveryTouchedPage) {
  GuestMemory m;
  ASSERT_TRUE(m.Reserve());
  EXPECT_TRUE(m.Commit(0x10000, 0, Prot::ReadWrite));
  EXPECT_FALSE(m.IsCommitted(0x10000));
  EXPECT_EQ(HostPerms(m, 0x10000), "---p");

  ASSERT_TRUE(m.Commit(0x10800, 1, Prot::Read));  // one byte mid-page
  EXPECT_TRUE(m.IsCommitted(0x10000));
  EXPECT_TRUE(m.IsCommitted(0x10FFF));
  EXPECT_FALSE(m.IsCommitted(0x11000));
  EXPECT_FALSE(m.IsCommitted(0xFFFF));
  EXPECT_EQ(m.QueryProt(0x10000), Prot::Read);
  // Guest protection is bookkeeping: the host page is read-write.
  EXPECT_EQ(HostPerms(m, 0x10000), "rw-p");
  m.write<uint32_t>(0x10FFC, 0xDEADBEEF);

  ASSERT_TRUE(m.Commit(0x21FFF, 2, Prot::ReadWriteExecute));  // straddles a boundary
  EXPECT_TRUE(m.IsCommitted(0x21000));
  EXPECT_TRUE(m.IsCommitted(0x22000));
  EXPECT_FALSE(m.IsCommitted(0x23000));
  EXPECT_EQ(m.QueryProt(0x22000), Prot::ReadWriteExecute);

  // Committing again replaces the protection and keeps the bytes.
  ASSERT_TRUE(m.Commit(0x10000, kPage, Prot::None));
  EXPECT_TRUE(m.IsCommitted(0x10000));
  EXPECT_EQ(m.QueryProt(0x10000), Prot::None);
  EXPECT_EQ(m.read<uint32_t>(0x10FFC), 0xDEADBEEFu);

  // The very last guest page.
  ASSERT_TRUE(m.Commit(0xFFFFF000, kPage, Prot::ReadWrite));
  m.write<uint8_t>(0xFFFFFFFF, 7);
  EXPECT_EQ(m.read<uint8_t>(0xFFFFFFFF), 7);
}

TEST(GuestMemoryTest, AccessorsUseLittleEndianAtAnyAlignment) {
  GuestMemory m;
  ASSERT_TRUE(m.Reserve());
  ASSERT_TRUE(m.Commit(0x5000, 2 * kPage, Prot::ReadWrite));
  m.write<uint64_t>(0x5FFD, 0x1122334455667788ull);  // across a page boundary
  EXPECT_EQ(m.read<uint8_t>(0x5FFD), 0x88);
  EXPECT_EQ(m.read<uint16_t>(0x5FFE), 0x6677);
  EXPECT_EQ(m.read<uint32_t>(0x6001), 0x11223344u);
  EXPECT_EQ(m.ptr<uint8_t>(0x6004), m.base() + 0x6004);
  EXPECT_EQ(*m.ptr<const char>(0x6004), 0x11);
}

TEST(GuestMemoryTest, ProtectNeedsAFullyCommittedRange) {
  GuestMemory m;
  ASSERT_TRUE(m.Reserve());
  ASSERT_TRUE(m.Commit(0x40000, kPage, Prot::ReadWrite));
  ASSERT_TRUE(m.Commit(0x42000, kPage, Prot::ReadWrite));
  EXPECT_TRUE(m.Protect(0x40000, 0, Prot::Read));
  EXPECT_TRUE(m.Protect(0x41000, 0, Prot::Read));  // len 0 succeeds even on a free page
  EXPECT_EQ(m.QueryProt(0x40000), Prot::ReadWrite);

  EXPECT_FALSE(m.Protect(0x40000, 3 * kPage, Prot::Read));  // hole at 0x41000
  EXPECT_EQ(m.QueryProt(0x40000), Prot::ReadWrite);
  EXPECT_EQ(m.QueryProt(0x42000), Prot::ReadWrite);
  EXPECT_FALSE(m.IsCommitted(0x41000));

  EXPECT_TRUE(m.Protect(0x40FFF, 2, Prot::None) == false);  // reaches into the hole
  EXPECT_TRUE(m.Protect(0x42800, 1, Prot::ReadExecute));
  EXPECT_EQ(m.QueryProt(0x42000), Prot::ReadExecute);
  EXPECT_TRUE(m.IsCommitted(0x42000));
  // The host protection is untouched: a read-only guest page is still writable.
  EXPECT_EQ(HostPerms(m, 0x42000), "rw-p");
  m.write<uint32_t>(0x42000, 1);
}

TEST(GuestMemoryTest, DecommitReleasesMemoryAndRecommitReadsZeros) {
  GuestMemory m;
  ASSERT_TRUE(m.Reserve());
  const uint32_t a = 0x01000000, len = 1 << 20;
  ASSERT_TRUE(m.Commit(a, len, Prot::ReadWrite));
  std::memset(m.ptr(a), 0xAB, len);
  EXPECT_GE(ArenaRssKb(m), 1024u);

  m.Decommit(a, 0, true);  // len 0 does nothing
  EXPECT_TRUE(m.IsCommitted(a));

  m.Decommit(a, len, false);
  EXPECT_FALSE(m.IsCommitted(a));
  EXPECT_FALSE(m.IsCommitted(a + len - 1));
  EXPECT_EQ(m.QueryProt(a), Prot::None);
  EXPECT_EQ(ArenaRssKb(m), 0u);
  EXPECT_EQ(HostPerms(m, a), "---p");

  ASSERT_TRUE(m.Commit(a + 0x3000, 1, Prot::ReadWrite));
  for (uint32_t off = 0; off < kPage; off += 4) ASSERT_EQ(m.read<uint32_t>(a + 0x3000 + off), 0u);
}

// In host pages (the host faults on whole ones): two committed, the next
// free; then the second decommitted whole.
TEST(GuestMemoryDeathTest, FreeAndDecommittedPagesFaultOnTheHost) {
  GuestMemory m;
  ASSERT_TRUE(m.Reserve());
  const uint32_t a = 0x30000, host = uint32_t(m.host_page_size());
  ASSERT_TRUE(m.Commit(a, 2 * host, Prot::ReadWrite));
  m.write<uint8_t>(a + host, 1);
  // The default action, also under a sanitizer that catches SIGSEGV itself.
  auto touch = [&](uint32_t at) {
    signal(SIGSEGV, SIG_DFL);
    m.write<uint8_t>(at, 1);
  };
  EXPECT_EXIT(touch(a + 2 * host), testing::KilledBySignal(SIGSEGV), "");
  m.Decommit(a + host, host, false);
  EXPECT_EXIT(touch(a + host), testing::KilledBySignal(SIGSEGV), "");
  m.write<uint8_t>(a + host - 1, 1);  // the neighbour stays usable
}

// With 16 KiB host pages (as on the target), four guest pages share one host
// page. mmap and mprotect on 16 KiB-aligned ranges behave the same on a
// 4 KiB host, so these rules are exercised for real.
TEST(GuestMemoryTest, SharedHostPagesWithSixteenKiBPages) {
  GuestMemory m;
  ASSERT_TRUE(m.ReserveWithPageSize(16384));
  EXPECT_EQ(m.host_page_size(), 16384u);
  EXPECT_EQ(reinterpret_cast<uintptr_t>(m.base()) % 16384, 0u);
  const uint32_t h = 0x00400000;  // a host page: guest pages h, h+4K, h+8K, h+12K

  ASSERT_TRUE(m.Commit(h, 1, Prot::ReadWrite));
  EXPECT_TRUE(m.IsCommitted(h));
  EXPECT_FALSE(m.IsCommitted(h + kPage));
  // The whole host page is accessible, including guest pages never committed.
  EXPECT_EQ(HostPerms(m, h + 3 * kPage), "rw-p");
  EXPECT_EQ(HostPerms(m, h + 4 * kPage), "---p");
  EXPECT_TRUE(m.HostPageInUse(h));
  EXPECT_FALSE(m.HostPageInUse(h + 16384));

  ASSERT_TRUE(m.Commit(h + kPage, kPage, Prot::ReadWrite));
  std::memset(m.ptr(h), 0x5A, 2 * kPage);

  // Decommitting the first guest page keeps the host page and its bytes.
  m.Decommit(h, kPage, false);
  EXPECT_FALSE(m.IsCommitted(h));
  EXPECT_TRUE(m.HostPageInUse(h));
  EXPECT_EQ(HostPerms(m, h), "rw-p");
  EXPECT_EQ(m.read<uint8_t>(h + 100), 0x5A);
  // ... unless zeroing was asked for; the neighbour keeps its bytes.
  ASSERT_TRUE(m.Commit(h, kPage, Prot::ReadWrite));
  m.Decommit(h, kPage, true);
  EXPECT_EQ(m.read<uint8_t>(h + 100), 0);
  EXPECT_EQ(m.read<uint8_t>(h + kPage), 0x5A);

  // Once no guest page of it is committed, the host page goes back to
  // no-access and comes back zeroed.
  m.Decommit(h + kPage, kPage, false);
  EXPECT_FALSE(m.HostPageInUse(h));
  EXPECT_EQ(HostPerms(m, h), "---p");
  ASSERT_TRUE(m.Commit(h + 2 * kPage, 1, Prot::Read));
  EXPECT_EQ(m.read<uint8_t>(h + kPage), 0);
  EXPECT_EQ(m.read<uint8_t>(h + 100), 0);
}

TEST(GuestMemoryTest, SixteenKiBDecommitAcrossHostPagesFreesOnlyUnusedOnes) {
  GuestMemory m;
  ASSERT_TRUE(m.ReserveWithPageSize(16384));
  const uint32_t h = 0x00800000;
  ASSERT_TRUE(m.Commit(h, 3 * 16384, Prot::ReadWrite));  // host pages A, B, C
  m.write<uint8_t>(h + 2 * 16384 + 8192, 9);
  // Decommit A and B, plus the first guest page of C: C stays in use.
  m.Decommit(h, 2 * 16384 + kPage, false);
  EXPECT_EQ(HostPerms(m, h), "---p");
  EXPECT_EQ(HostPerms(m, h + 16384), "---p");
  EXPECT_EQ(HostPerms(m, h + 2 * 16384), "rw-p");
  EXPECT_EQ(m.read<uint8_t>(h + 2 * 16384 + 8192), 9);
  EXPECT_FALSE(m.IsCommitted(h + 2 * 16384));
  EXPECT_TRUE(m.IsCommitted(h + 2 * 16384 + kPage));
}

// A commit reads as zeros (VirtualAlloc: committed memory is
// zero-initialised) also where the host page was already in use, so that
// its uncommitted guest pages were accessible and could hold bytes; pages
// already committed keep theirs. 16 KiB host pages: four guest pages each.
TEST(GuestMemoryTest, ACommitInsideAHostPageInUseReadsAsZeros) {
  constexpr uint32_t h = 0x00C00000, kHost = 16384;
  struct Case {
    const char* name;
    std::vector<uint32_t> kept;     // committed first and filled with 0x5A
    std::vector<uint32_t> dropped;  // then decommitted without zeroing
    std::vector<uint32_t> written;  // uncommitted pages then filled with 0x77
    uint32_t at, len;               // the commit
  } cases[] = {
      {"decommitted without zeroing", {h + kPage}, {h}, {}, h, kPage},
      {"written while uncommitted", {h + kPage}, {}, {h + 2 * kPage}, h + 2 * kPage, kPage},
      {"one range over committed and uncommitted pages", {h + kPage}, {h + 3 * kPage}, {h, h + 2 * kPage}, h,
       kHost},
      {"across two host pages in use", {h + 3 * kPage, h + 4 * kPage}, {}, {h + 2 * kPage, h + 5 * kPage},
       h + 2 * kPage, 4 * kPage},
      {"the last page of a host page", {h}, {}, {h + 3 * kPage}, h + 3 * kPage + 100, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    GuestMemory m;
    ASSERT_TRUE(m.ReserveWithPageSize(kHost));
    for (uint32_t p : c.kept) ASSERT_TRUE(m.Commit(p, kPage, Prot::ReadWrite));
    for (uint32_t p : c.dropped) ASSERT_TRUE(m.Commit(p, kPage, Prot::ReadWrite));
    for (uint32_t p : c.kept) std::memset(m.ptr(p), 0x5A, kPage);
    for (uint32_t p : c.dropped) std::memset(m.ptr(p), 0x77, kPage);
    for (uint32_t p : c.dropped) m.Decommit(p, kPage, false);
    for (uint32_t p : c.written) std::memset(m.ptr(p), 0x77, kPage);
    ASSERT_TRUE(m.Commit(c.at, c.len, Prot::ReadWrite));
    // Every guest page of the host pages touched: committed ones with the
    // bytes they were given, the rest zeros.
    uint64_t lo, hi;
    m.HostRange(c.at, c.len, lo, hi);
    for (uint64_t p = lo; p < hi; p += kPage) {
      const bool kept = std::find(c.kept.begin(), c.kept.end(), p) != c.kept.end();
      const uint8_t expected = kept ? 0x5A : 0;
      const uint8_t* bytes = m.ptr(uint32_t(p));
      EXPECT_EQ(std::count(bytes, bytes + kPage, expected), kPage)
          << "bytes of page " << std::hex << p << " other than " << int(expected);
    }
  }
}

long MinorFaults() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_minflt;
}

// Releasing a large committed range costs no more than releasing a small
// one: the pages being dropped are replaced, never touched (a count of page
// faults, not a time). With 16 KiB host pages a guest page that shares a host
// page with a committed neighbour outside the range (just below its start or
// just above its end) is still cleared, and the neighbour keeps its bytes.
TEST(GuestMemoryTest, ZeroingDecommitDoesNotTouchThePagesItDrops) {
  const struct {
    size_t host_page;
    uint32_t below, above;  // a committed guest page just below / above the range, or 0
  } cases[] = {{0, 0, 0}, {16384, 0, 0}, {16384, kPage, 0}, {16384, 0, kPage}, {16384, kPage, kPage}};
  for (const auto& c : cases) {
    SCOPED_TRACE(testing::Message() << "host page " << c.host_page << ", neighbours " << c.below << " " << c.above);
    GuestMemory m;
    ASSERT_TRUE(c.host_page ? m.ReserveWithPageSize(c.host_page) : m.Reserve());
    const uint32_t a = 0x10000000 + c.below, len = (64 << 20) - c.below - c.above;
    ASSERT_TRUE(m.Commit(a, len, Prot::ReadWrite));
    if (c.below) {
      ASSERT_TRUE(m.Commit(a - kPage, kPage, Prot::ReadWrite));
      m.write<uint32_t>(a - 4, 0x600DF00D);
    }
    if (c.above) {
      ASSERT_TRUE(m.Commit(a + len, kPage, Prot::ReadWrite));
      m.write<uint32_t>(a + len, 0xF00D600D);
    }
    m.write<uint32_t>(a, 0xDEADBEEF);
    m.write<uint32_t>(a + len / 2, 0xDEADBEEF);
    m.write<uint32_t>(a + len - 4, 0xDEADBEEF);
    const long before = MinorFaults();
    m.Decommit(a, len, true);
    EXPECT_LT(MinorFaults() - before, 64) << "the decommit faulted in the pages it released";
    EXPECT_FALSE(m.IsCommitted(a + len - 1));
    ASSERT_TRUE(m.Commit(a, len, Prot::ReadWrite));
    EXPECT_EQ(m.read<uint32_t>(a), 0u);
    EXPECT_EQ(m.read<uint32_t>(a + len / 2), 0u);
    EXPECT_EQ(m.read<uint32_t>(a + len - 4), 0u) << "the range's last page kept its bytes";
    if (c.below) EXPECT_EQ(m.read<uint32_t>(a - 4), 0x600DF00Du);
    if (c.above) EXPECT_EQ(m.read<uint32_t>(a + len), 0xF00D600Du);
  }
}

// When the host refuses the no-access remap (here: the process has reached
// its limit on mappings), a decommitted page must still not keep its old
// bytes for the next Commit.
TEST(GuestMemoryTest, DecommitDiscardsBytesWhenTheRemapIsRefused) {
  long limit = 0;
  std::ifstream("/proc/sys/vm/max_map_count") >> limit;
  if (limit <= 0 || limit > 200000) GTEST_SKIP() << "mapping limit " << limit << " too high to reach";
  GuestMemory m;
  ASSERT_TRUE(m.Reserve());
  // In host pages, which the host maps whole: a run of three committed
  // whose middle one will be decommitted.
  const uint32_t host = uint32_t(m.host_page_size());
  const uint32_t run = 0x10000000;
  ASSERT_TRUE(m.Commit(run, 3 * host, Prot::ReadWrite));
  std::memset(m.ptr(run), 0xCD, 3 * host);
  // Use up the mapping limit: every other host page committed makes one
  // mapping each.
  uint32_t a = 0x20000000;
  ASSERT_LT(uint64_t(a) + uint64_t(limit) * 2 * host, uint64_t(1) << 32) << "the mapping limit needs more than the arena";
  testing::internal::CaptureStderr();
  for (long i = 0; i < limit; ++i, a += 2 * host)
    if (!m.Commit(a, 1, Prot::ReadWrite)) break;
  // Splitting the run would need two more mappings.
  m.Decommit(run + host, host, false);
  const bool recommitted = m.Commit(run + host, host, Prot::ReadWrite);
  const uint32_t first = m.read<uint32_t>(run + host), last = m.read<uint32_t>(run + 2 * host - 4);
  const uint32_t neighbour = m.read<uint32_t>(run);
  // Give the mappings back before anything else may need one.
  munmap(m.base(), GuestMemory::kArenaSize);
  testing::internal::GetCapturedStderr();
  EXPECT_TRUE(recommitted);
  EXPECT_EQ(first, 0u);
  EXPECT_EQ(last, 0u);
  EXPECT_EQ(neighbour, 0xCDCDCDCDu);
}

}  // namespace
}  // namespace talvo
