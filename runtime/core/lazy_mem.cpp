/*
 * Keeps ranges of guest memory inaccessible and supplies their contents on first access.
 * HandleFault and Touch find the region concerned and call its Fill. For a LazyImage, Begin closes
 * the pages, Fill pulls the needed rows through a callback into guest memory and a shadow copy,
 * and End compares the two and pushes the band of changed rows. One global mutex, taken through
 * Guard, protects the region list and the page states.
 */
#include "runtime/core/lazy_mem.h"

#include <sys/mman.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

namespace talvo::lazy {
namespace {

std::mutex g_mu;
// Lets HandleFault refuse a fault raised by the thread that already holds the mutex, which would
// otherwise deadlock on it.
thread_local bool t_held = false;
std::vector<Region*>& Regions() {
  static auto* regions = new std::vector<Region*>;
  return *regions;
}
// The length of Regions(), readable without the mutex, so the common case of no regions costs one
// load.
std::atomic<size_t> g_count{0};

// kOpen: the page is accessible. kFilled: it holds data pulled since the last Begin.
constexpr uint8_t kOpen = 1, kFilled = 2;

}  // namespace

Guard::Guard() {
  g_mu.lock();
  t_held = true;
}

Guard::~Guard() {
  t_held = false;
  g_mu.unlock();
}

Region::Region(GuestMemory& memory_, uint32_t base_, uint32_t size_)
    : memory(memory_), base(base_), size(size_), page(uint32_t(memory_.host_page_size())) {
  // mprotect works on whole host pages, so a shared page would change access for memory outside
  // the region.
  if (page == 0 || base % page != 0 || size % page != 0) {
    fprintf(stderr, "lazy::Region %08X+%X is not host-page aligned\n", base, size);
    abort();
  }
}

Region::~Region() = default;

void Region::SetAccess(uint32_t lo, uint32_t hi, bool writable) {
  if (lo >= hi) return;
  if (mprotect(memory.ptr(lo), hi - lo, writable ? PROT_READ | PROT_WRITE : PROT_NONE) != 0) {
    perror("lazy::Region mprotect");
    abort();
  }
}

void Register(Region* r) {
  Guard g;
  Regions().push_back(r);
  g_count.store(Regions().size());
}

void Unregister(Region* r) {
  Guard g;
  auto& v = Regions();
  v.erase(std::remove(v.begin(), v.end(), r), v.end());
  g_count.store(v.size());
}

bool HandleFault(uint32_t address) {
  if (g_count.load() == 0 || t_held) return false;
  Guard g;
  for (Region* r : Regions()) {
    // One unsigned comparison tests both bounds: an address below base wraps to a large value.
    if (address - r->base < r->size) {
      const uint32_t p = address & ~(r->page - 1);
      r->Fill(p, p + r->page);
      return true;
    }
  }
  return false;
}

void Touch(uint32_t address, uint32_t length) {
  if (g_count.load() == 0 || length == 0) return;
  Guard g;
  for (Region* r : Regions()) {
    // The 64-bit sums keep address + length from wrapping before the range is clipped to the
    // region.
    uint64_t lo = std::max<uint64_t>(address, r->base);
    uint64_t hi = std::min<uint64_t>(uint64_t(address) + length, uint64_t(r->base) + r->size);
    if (lo >= hi) continue;
    lo &= ~uint64_t(r->page - 1);
    hi = (hi + r->page - 1) & ~uint64_t(r->page - 1);
    r->Fill(uint32_t(lo), uint32_t(hi));
  }
}

// ---- LazyImage.

uint32_t LazyImage::RegionSize(uint32_t pitch, int height, uint32_t page) {
  // A negative height counts as 0. Pitch 1000 and height 10 give 10000 bytes, which 4096-byte
  // pages round up to 12288.
  const uint64_t bytes = uint64_t(pitch) * uint64_t(height < 0 ? 0 : height);
  return uint32_t((bytes + page - 1) / page * page);
}

LazyImage::LazyImage(GuestMemory& memory_, uint32_t base_, uint32_t pitch, int width, int height,
                     uint32_t bytes_per_pixel, PullFn pull)
    : Region(memory_, base_, RegionSize(pitch, height, uint32_t(memory_.host_page_size()))),
      pitch_(pitch),
      bpp_(bytes_per_pixel),
      width_(width),
      height_(height),
      pull_(std::move(pull)) {
  // Pages start open, so nothing faults before the first Begin. The states must exist before
  // Register lets faults reach this object.
  state_.assign(size / page, kOpen);
  open_count_ = uint32_t(state_.size());
  Register(this);
}

LazyImage::~LazyImage() {
  // Must come before the Guard below, because Unregister takes the same non-recursive mutex.
  Unregister(this);
  Guard g;
  Open(0, uint32_t(state_.size()));
}

// Clips the rectangle in place and gives the half-open page range from its first byte to its last.
// With pitch 1024, 2 bytes per pixel and 4096-byte pages, columns 0 to 512 of rows 3 and 4 cover
// bytes 3072 to 5119, so pages 0 and 1.
bool LazyImage::Pages(Rect* r, uint32_t* first, uint32_t* end) const {
  r->left = std::max(r->left, 0);
  r->top = std::max(r->top, 0);
  r->right = std::min(r->right, width_);
  r->bottom = std::min(r->bottom, height_);
  *first = *end = 0;
  if (r->empty()) return false;
  *first = uint32_t((uint64_t(r->top) * pitch_ + uint64_t(r->left) * bpp_) / page);
  *end = uint32_t((uint64_t(r->bottom - 1) * pitch_ + uint64_t(r->right) * bpp_ - 1) / page + 1);
  return true;
}

void LazyImage::Open(uint32_t a, uint32_t b) {
  for (uint32_t i = a; i < b;) {
    if (state_[i] & kOpen) {
      ++i;
      continue;
    }
    uint32_t j = i;
    while (j < b && !(state_[j] & kOpen)) state_[j++] |= kOpen;
    // One mprotect call serves a whole run of closed pages.
    SetAccess(base + i * page, base + j * page, true);
    open_count_ += j - i;
    i = j;
  }
}

void LazyImage::CloseAll() {
  if (open_count_ == 0) return;
  for (uint8_t& s : state_) s &= uint8_t(~kOpen);
  SetAccess(base, base + size, false);
  open_count_ = 0;
}

// Splits the rectangle's rows at page boundaries, so each piece has a single page state. A
// 200-byte row at offset 4000 gives pieces of 96 and 104 bytes with 4096-byte pages.
template <typename F>
void LazyImage::ForEachPiece(int y0, int y1, F fn) const {
  const uint64_t row_bytes = uint64_t(rect_.right - rect_.left) * bpp_;
  for (int y = y0; y < y1; ++y) {
    uint64_t off = uint64_t(y) * pitch_ + uint64_t(rect_.left) * bpp_;
    const uint64_t end = off + row_bytes;
    while (off < end) {
      const uint64_t page_end = (off / page + 1) * page;
      const uint64_t n = std::min(end, page_end) - off;
      fn(y, uint32_t(off), uint32_t(n));
      off += n;
    }
  }
}

void LazyImage::Pull(uint32_t a, uint32_t b) {
  uint32_t i = std::max(a, first_page_), e = std::min(b, end_page_);
  while (i < e && (state_[i] & kFilled)) ++i;
  while (e > i && (state_[e - 1] & kFilled)) --e;
  if (i >= e) return;
  // Rows that only partly reach into the pages are pulled whole. Page 1 alone, with pitch 1024 and
  // 4096-byte pages, needs rows 4 to 7.
  const int y0 = int(std::max<uint64_t>(uint64_t(rect_.top), uint64_t(i) * page / pitch_));
  const int y1 = int(std::min<uint64_t>(uint64_t(rect_.bottom), (uint64_t(e) * page - 1) / pitch_ + 1));
  const uint32_t row_bytes = uint32_t(rect_.right - rect_.left) * bpp_;
  if (y0 < y1) {
    pull_buffer_.resize(size_t(row_bytes) * size_t(y1 - y0));
    // Runs with the mutex held and before the pages are opened, so the callback must not touch
    // closed pages of a region.
    pull_(Rect{rect_.left, y0, rect_.right, y1}, pull_buffer_.data(), row_bytes);
  }
  if (shadow_.size() < size) shadow_.resize(size);
  std::vector<uint32_t> noted;
  // Pages are marked filled only after the copy: several rows can share a page, and the copy skips
  // filled pages.
  for (uint32_t p = i; p < e; ++p)
    if (!(state_[p] & kFilled)) noted.push_back(p);
  Open(i, e);
  if (y0 < y1) {
    ForEachPiece(y0, y1, [&](int y, uint32_t off, uint32_t n) {
      const uint32_t p = off / page;
      if (p < i || p >= e || (state_[p] & kFilled)) return;
      const uint8_t* src = pull_buffer_.data() + size_t(y - y0) * row_bytes +
                           (off - uint32_t(y) * pitch_ - uint32_t(rect_.left) * bpp_);
      std::memcpy(memory.ptr(base + off), src, n);
      std::memcpy(shadow_.data() + off, src, n);
    });
  }
  for (uint32_t p : noted) state_[p] |= kFilled;
}

void LazyImage::Begin(Rect rect, bool read_only) {
  Guard g;
  Pages(&rect, &first_page_, &end_page_);
  rect_ = rect;
  read_only_ = read_only;
  active_ = true;
  pulls_ = 0;
  // Forgets the previous session's data, so the next access to each page faults and pulls afresh.
  for (uint8_t& s : state_) s &= uint8_t(~kFilled);
  CloseAll();
}

void LazyImage::Fill(uint32_t lo, uint32_t hi) {
  for (uint32_t i = (lo - base) / page; i < (hi - base) / page; ++i) {
    // Another thread may have opened the page while this one waited for the mutex.
    if (state_[i] & kOpen) continue;
    if (active_ && first_page_ <= i && i < end_page_) {
      uint32_t a = first_page_, b = end_page_;
      // Up to 1 MiB is pulled at once. Beyond that, aligned blocks double with each pull: after
      // three pulls, a fault on page 21 takes pages 16 to 23, clipped to the rectangle.
      if (uint64_t(end_page_ - first_page_) * page > 0x100000) {
        const uint32_t l = 1u << std::min<uint32_t>(pulls_, 24);
        a = std::max(first_page_, i / l * l);
        b = uint32_t(std::min<uint64_t>(end_page_, uint64_t(i / l * l) + l));
      }
      ++pulls_;
      Pull(a, b);
    }
    Open(i, i + 1);
  }
}

void LazyImage::End(const PushFn& push) {
  Guard g;
  if (!active_) return;
  active_ = false;
  // Without a pull, no page of the rectangle was opened, so nothing can have changed.
  if (read_only_ || pulls_ == 0) return;
  // An inverted range stands for no changed rows; the first difference makes it valid.
  int d = rect_.bottom, e = rect_.top;
  ForEachPiece(rect_.top, rect_.bottom, [&](int y, uint32_t off, uint32_t n) {
    if (!(state_[off / page] & kFilled) || (y >= d && y < e)) return;
    if (std::memcmp(memory.ptr(base + off), shadow_.data() + off, n) != 0) {
      d = std::min(d, y);
      e = std::max(e, y + 1);
    }
  });
  if (d < e) {
    // The band runs from the first to the last changed row, so untouched pages between them need
    // their real contents before the push.
    Pull(uint32_t(uint64_t(d) * pitch_ / page),
         uint32_t((uint64_t(e - 1) * pitch_ + uint64_t(rect_.right) * bpp_ - 1) / page + 1));
    push(Rect{rect_.left, d, rect_.right, e});
  }
}

void LazyImage::Settle(Rect rect) {
  Guard g;
  uint32_t first, end;
  if (!Pages(&rect, &first, &end)) return;
  if (active_) {
    // Counted as a pull so that End does not skip its comparison.
    ++pulls_;
    Pull(first, end);
  }
  Open(first, end);
}

}  // namespace talvo::lazy
