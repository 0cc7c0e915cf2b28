// Lazily filled regions on a real guest arena with the runtime's fault
// handler: the host faults of first touches, the pulls they make, the pushed
// band of changed rows, and Touch before system calls.
#include "runtime/core/lazy_mem.h"

#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/core/fault.h"
#include "runtime/core/process.h"

namespace talvo {
namespace lazy {
// Found by argument lookup from gtest and std::vector.
bool operator==(const LazyImage::Rect& a, const LazyImage::Rect& b) {
  return a.left == b.left && a.top == b.top && a.right == b.right && a.bottom == b.bottom;
}
std::ostream& operator<<(std::ostream& o, const LazyImage::Rect& r) {
  return o << "{" << r.left << "," << r.top << "," << r.right << "," << r.bottom << "}";
}
}  // namespace lazy

namespace {

using Rect = lazy::LazyImage::Rect;

class LazyTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    mem = new GuestMemory;
    ASSERT_TRUE(mem->Reserve());
    g_guest_base = mem->base();
    ASSERT_TRUE(mem->Commit(kBase, 0x1000000, Prot::ReadWrite));
    InstallFaultHandlers();
  }
  static constexpr uint32_t kBase = 0x1000000;
  static GuestMemory* mem;
  uint32_t page() const { return uint32_t(mem->host_page_size()); }
};
GuestMemory* LazyTest::mem = nullptr;

// Host pixels: byte value = (x * 7 + y * 13 + seed) & 0xFF per byte.
struct HostImage {
  int width, height;
  uint32_t bpp;
  std::vector<uint8_t> pixels;
  std::vector<Rect> pulls;
  std::vector<Rect> pushes;
  HostImage(int w, int h, uint32_t b, int seed) : width(w), height(h), bpp(b), pixels(size_t(w) * h * b) {
    for (size_t i = 0; i < pixels.size(); ++i) pixels[i] = uint8_t(i * 7 + i / (w * b) * 13 + seed);
  }
  lazy::LazyImage::PullFn Puller() {
    return [this](const Rect& r, uint8_t* dst, uint32_t dst_pitch) {
      pulls.push_back(r);
      for (int y = r.top; y < r.bottom; ++y)
        std::memcpy(dst + size_t(y - r.top) * dst_pitch, &pixels[(size_t(y) * width + r.left) * bpp],
                    size_t(r.right - r.left) * bpp);
    };
  }
};

TEST_F(LazyTest, FullImagePeriodPullsOnceAndPushesChangedBand) {
  HostImage host(64, 64, 4, 1);
  const uint32_t pitch = 256;
  lazy::LazyImage image(*mem, kBase, pitch, 64, 64, 4, host.Puller());
  image.Begin(Rect{0, 0, 64, 64}, false);
  EXPECT_TRUE(host.pulls.empty());
  // First touch (a real host fault): every row arrives at once.
  const uint8_t first = *mem->ptr(kBase + 5 * pitch + 8);
  ASSERT_EQ(host.pulls.size(), 1u);
  EXPECT_EQ(host.pulls[0], (Rect{0, 0, 64, 64}));
  EXPECT_EQ(first, host.pixels[5 * 256 + 8]);
  EXPECT_EQ(std::memcmp(mem->ptr(kBase), host.pixels.data(), host.pixels.size()), 0);
  mem->ptr(kBase + 10 * pitch + 4)[0] ^= 0xFF;
  mem->ptr(kBase + 12 * pitch + 252)[0] ^= 0xFF;
  image.End([&](const Rect& r) { host.pushes.push_back(r); });
  ASSERT_EQ(host.pushes.size(), 1u);
  EXPECT_EQ(host.pushes[0], (Rect{0, 10, 64, 13}));
  EXPECT_EQ(host.pulls.size(), 1u);
}

TEST_F(LazyTest, PeriodsWithoutChangesPushNothing) {
  HostImage host(64, 64, 4, 2);
  lazy::LazyImage image(*mem, kBase + 0x100000, 256, 64, 64, 4, host.Puller());
  for (bool read_only : {true, false}) {
    image.Begin(Rect{0, 0, 64, 64}, read_only);
    volatile uint8_t v = *mem->ptr(kBase + 0x100000 + 300);
    (void)v;
    if (read_only) mem->ptr(kBase + 0x100000 + 300)[0] ^= 1;  // written, but the period said read-only
    image.End([&](const Rect& r) { host.pushes.push_back(r); });
  }
  EXPECT_EQ(host.pulls.size(), 2u);
  EXPECT_TRUE(host.pushes.empty());
}

// Over 1 MiB, each fault on a fresh page pulls an aligned window twice as
// large as the one before. 2 MiB: 128 rows on 16 KiB host pages, where the
// touched rows all lie.
TEST_F(LazyTest, LargePeriodPullsDoublingAlignedWindows) {
  const uint32_t pitch = page();  // one row per host page
  const int rows = int(0x200000 / pitch);
  ASSERT_GE(rows, 128);
  HostImage host(int(pitch / 4), rows, 4, 3);
  const uint32_t base = kBase + 0x200000;
  lazy::LazyImage image(*mem, base, pitch, int(pitch / 4), rows, 4, host.Puller());
  image.Begin(Rect{0, 0, int(pitch / 4), rows}, true);
  const int touched[] = {0, 5, 17, 100, 120};
  for (int row : touched) {
    volatile uint8_t v = *mem->ptr(base + uint32_t(row) * pitch);
    (void)v;
  }
  const int w = int(pitch / 4);
  const std::vector<Rect> expected = {{0, 0, w, 1}, {0, 4, w, 6}, {0, 16, w, 20}, {0, 96, w, 104}, {0, 112, w, 128}};
  EXPECT_EQ(host.pulls, expected);
  EXPECT_EQ(std::memcmp(mem->ptr(base + 120 * pitch), &host.pixels[size_t(120) * pitch], pitch), 0);
  image.End([](const Rect&) {});
}

TEST_F(LazyTest, PageOutsideThePeriodOpensWithoutPull) {
  const uint32_t pitch = page();
  HostImage host(int(pitch / 4), 32, 4, 4);
  const uint32_t base = kBase + 0x500000;
  std::memset(mem->ptr(base), 0x5A, 32 * pitch);
  lazy::LazyImage image(*mem, base, pitch, int(pitch / 4), 32, 4, host.Puller());
  image.Begin(Rect{0, 0, 8, 4}, false);
  EXPECT_EQ(*mem->ptr(base + 10 * pitch), 0x5A);  // faults, opens, keeps its bytes
  EXPECT_TRUE(host.pulls.empty());
  image.End([&](const Rect& r) { host.pushes.push_back(r); });
  EXPECT_TRUE(host.pushes.empty());
}

// A system call cannot fault a page in; Touch fills it first. Two regions
// under one range are filled in registration order.
TEST_F(LazyTest, TouchFillsPagesForSystemCalls) {
  const uint32_t pitch = page();
  std::vector<int> order;
  HostImage a(int(pitch / 4), 4, 4, 5), b(int(pitch / 4), 4, 4, 6);
  const uint32_t base_a = kBase + 0x600000, base_b = base_a + 4 * pitch;
  auto pa = a.Puller(), pb = b.Puller();
  lazy::LazyImage ia(*mem, base_a, pitch, int(pitch / 4), 4, 4, [&](const Rect& r, uint8_t* d, uint32_t p) {
    order.push_back(1);
    pa(r, d, p);
  });
  lazy::LazyImage ib(*mem, base_b, pitch, int(pitch / 4), 4, 4, [&](const Rect& r, uint8_t* d, uint32_t p) {
    order.push_back(2);
    pb(r, d, p);
  });
  ia.Begin(Rect{0, 0, int(pitch / 4), 4}, false);
  ib.Begin(Rect{0, 0, int(pitch / 4), 4}, false);
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  ASSERT_EQ(write(fds[1], "abcdefgh", 8), 8);
  const uint32_t target = base_b - 4;  // last 4 bytes of a, first 4 of b
  errno = 0;
  EXPECT_EQ(read(fds[0], mem->ptr(target), 8), -1);
  EXPECT_EQ(errno, EFAULT);
  lazy::Touch(target, 8);
  EXPECT_EQ(order, (std::vector<int>{1, 2}));
  EXPECT_EQ(read(fds[0], mem->ptr(target), 8), 8);
  EXPECT_EQ(std::memcmp(mem->ptr(target), "abcdefgh", 8), 0);
  close(fds[0]);
  close(fds[1]);
  ia.End([](const Rect&) {});
  ib.End([](const Rect&) {});
}

TEST_F(LazyTest, MisalignedRegionAborts) {
  EXPECT_DEATH(lazy::LazyImage(*mem, kBase + 0x10, 256, 64, 64, 4, [](const Rect&, uint8_t*, uint32_t) {}),
               "lazy::Region 01000010\\+[0-9A-F]+ is not host-page aligned");
}

TEST(LazyIdle, NoRegionMeansNoFill) { EXPECT_FALSE(lazy::HandleFault(0x1000)); }

}  // namespace
}  // namespace talvo
