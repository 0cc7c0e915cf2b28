// A Win32 heap in guest memory. Blocks are carved from large committed
// segments reserved from the guest allocator; all bookkeeping is on the
// host, so guest memory holds only the blocks' bytes. The handle is the
// address of the first segment.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "runtime/contract/export.h"
#include "runtime/core/guest_allocator.h"

namespace talvo {

class TALVO_RUNTIME_API GuestHeap {
 public:
  static constexpr uint32_t kDefaultSegment = 0x1000000;  // smallest segment
  static constexpr uint32_t kAlign = 16;
  // HeapCreate: in a heap with a maximum, "The largest memory block that can
  // be allocated from the heap is slightly less than 512 KB" (32-bit).
  static constexpr uint32_t kMaxBoundedBlock = 0x7FFF8;

  struct Block {
    uint32_t size;       // bytes granted, a multiple of 16
    uint32_t requested;  // length asked for, exactly as passed
  };
  struct Segment {
    uint32_t base;
    uint32_t size;
  };

  // maximum 0 makes a growable heap; otherwise the heap has one segment of
  // maximum bytes rounded up to whole pages.
  // handle() is 0 when the first segment could not be reserved.
  GuestHeap(GuestAllocator& allocator, uint32_t initial, uint32_t maximum);
  ~GuestHeap();
  GuestHeap(const GuestHeap&) = delete;
  GuestHeap& operator=(const GuestHeap&) = delete;

  uint32_t handle() const { return handle_; }
  uint32_t maximum() const { return maximum_; }

  // 0 when no block can be granted.
  uint32_t Alloc(uint32_t length, bool zero);
  // False for an address that is not the start of a live block.
  bool Free(uint32_t address);
  // 0, with the block unchanged, when it cannot be resized (or moved).
  uint32_t ReAlloc(uint32_t address, uint32_t length, bool zero, bool in_place_only);
  // The requested length of a live block, 0xFFFFFFFF for any other address.
  uint32_t Size(uint32_t address);

  // Inspection for tests and diagnostics; not locked.
  const std::vector<Segment>& segments() const { return segments_; }
  const std::map<uint32_t, uint32_t>& free_blocks() const { return free_by_address_; }

 private:
  bool Grow(uint32_t size, bool exact = false);
  void InsertFree(uint32_t address, uint32_t size);
  void EraseFree(uint32_t address);
  bool IsSegmentStart(uint32_t address) const;
  uint32_t AllocLocked(uint32_t length, bool zero);

  GuestAllocator& allocator_;
  uint32_t maximum_;
  uint32_t handle_ = 0;
  std::vector<Segment> segments_;
  std::map<uint32_t, Block> blocks_;
  std::map<uint32_t, uint32_t> free_by_address_;
  std::multimap<uint32_t, uint32_t> free_by_size_;
  std::mutex mu_;
};

// The guest process heap, from which the runtime takes the guest blocks it
// hands out (thread TLS blocks, command lines, strings); kernel32 makes it at
// start-up. Alloc and Free are valid once it is set.
void SetProcessHeap(GuestHeap* heap);
TALVO_RUNTIME_API uint32_t HeapAllocProcess(uint32_t size, bool zero);
TALVO_RUNTIME_API bool HeapFreeProcess(uint32_t address);

}  // namespace talvo
