// Lazily filled regions: committed guest memory whose host pages stay
// inaccessible until the guest touches them; the fault handler then fills
// the page. Host code that hands a guest buffer to a system call calls
// lazy::Touch on it first, since the system call would fail on a closed page.
#pragma once

#include <cstdint>
#include <functional>
#include <vector>

#include "image/guest_memory.h"
#include "runtime/contract/export.h"

namespace talvo::lazy {

class TALVO_RUNTIME_API Region {
 public:
  // base and size must be multiples of the host page size (else abort).
  Region(GuestMemory& memory, uint32_t base, uint32_t size);
  virtual ~Region();
  // Makes the host pages of [lo, hi) valid and accessible. Called with the
  // region lock held.
  virtual void Fill(uint32_t lo, uint32_t hi) = 0;

  GuestMemory& memory;
  uint32_t base;
  uint32_t size;
  uint32_t page;

 protected:
  // Host protection of [lo, hi): read-write or none (abort on failure).
  void SetAccess(uint32_t lo, uint32_t hi, bool writable);
};

TALVO_RUNTIME_API void Register(Region* r);
TALVO_RUNTIME_API void Unregister(Region* r);

// Fills the faulting page when a region covers address; false otherwise, or
// when this thread is already filling a region.
TALVO_RUNTIME_API bool HandleFault(uint32_t address);

// Fills every page of every region that overlaps [address, address + length).
TALVO_RUNTIME_API void Touch(uint32_t address, uint32_t length);

// Holds the region lock (marking this thread as holding it).
struct TALVO_RUNTIME_API Guard {
  Guard();
  ~Guard();
  Guard(const Guard&) = delete;
  Guard& operator=(const Guard&) = delete;
};

// A rectangular pixel image in guest memory whose pixels live on the host:
// pulled page by page during an access period, the changed rows pushed back
// when it ends.
class TALVO_RUNTIME_API LazyImage : public Region {
 public:
  struct Rect {
    int left = 0, top = 0, right = 0, bottom = 0;
    bool empty() const { return left >= right || top >= bottom; }
  };
  // Copies the host pixels of a rectangle into a packed buffer.
  using PullFn = std::function<void(const Rect&, uint8_t* destination, uint32_t destination_pitch)>;
  // Copies rows of guest memory back to the host.
  using PushFn = std::function<void(const Rect&)>;

  LazyImage(GuestMemory& memory, uint32_t base, uint32_t pitch, int width, int height, uint32_t bytes_per_pixel,
            PullFn pull);
  ~LazyImage() override;

  void Begin(Rect rect, bool read_only);
  void End(const PushFn& push);
  void Settle(Rect rect);
  void Fill(uint32_t lo, uint32_t hi) override;

  // Pulls made in the current access period.
  uint32_t pulls() const { return pulls_; }

 private:
  static uint32_t RegionSize(uint32_t pitch, int height, uint32_t page);
  bool Pages(Rect* r, uint32_t* first, uint32_t* end) const;
  void Open(uint32_t a, uint32_t b);
  void CloseAll();
  void Pull(uint32_t a, uint32_t b);
  // Calls fn(row, offset, length) for every piece of the rows [y0, y1) of
  // the access period's rectangle; a piece lies in one page.
  template <typename F>
  void ForEachPiece(int y0, int y1, F fn) const;

  uint32_t pitch_;
  uint32_t bpp_;
  int width_, height_;
  PullFn pull_;
  std::vector<uint8_t> state_;  // bit 0 open, bit 1 filled
  uint32_t open_count_ = 0;
  bool active_ = false;
  bool read_only_ = false;
  Rect rect_;
  uint32_t first_page_ = 0, end_page_ = 0;
  uint32_t pulls_ = 0;
  std::vector<uint8_t> shadow_;
  std::vector<uint8_t> pull_buffer_;
};

}  // namespace talvo::lazy
