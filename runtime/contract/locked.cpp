// Locked guest operations whose operand crosses a 16-byte boundary, which
// no host atomic instruction reaches (runtime/lifted.h explains the tiers).
#include <atomic>
#include <cstddef>
#include <cstdint>

#include "runtime/lifted.h"

namespace talvo::lift::detail {

namespace {

struct alignas(64) Stripe {
  std::atomic<bool> held{false};
};
constexpr size_t kStripes = 64;
Stripe g_stripes[kStripes];

}  // namespace

bool CasAcross(uint8_t* p, const void* expected, const void* desired, void* seen, size_t n) {
  // Keyed by the block where the operand ends: every operand that crosses
  // the same boundary ends there, so overlapping ones share the lock.
  const uintptr_t block = (reinterpret_cast<uintptr_t>(p) + n - 1) >> 4;
  Stripe& s = g_stripes[(block ^ (block >> 6)) % kStripes];
  // An operand in memory that is not there faults here, before the lock is
  // taken: the guest's handlers may end the thread or unwind past this call,
  // which would leave the stripe held for good.
  volatile const uint8_t* ends = p;
  (void)ends[0];
  (void)ends[n - 1];
  while (s.held.exchange(true, std::memory_order_acquire))
    while (s.held.load(std::memory_order_relaxed)) {
    }
  // A locked instruction is a full barrier on x86.
  std::atomic_thread_fence(std::memory_order_seq_cst);
  volatile uint8_t* m = p;
  auto* out = static_cast<uint8_t*>(seen);
  for (size_t i = 0; i < n; ++i) out[i] = m[i];
  bool equal = true;
  for (size_t i = 0; i < n; ++i) equal = equal && out[i] == static_cast<const uint8_t*>(expected)[i];
  if (equal)
    for (size_t i = 0; i < n; ++i) m[i] = static_cast<const uint8_t*>(desired)[i];
  std::atomic_thread_fence(std::memory_order_seq_cst);
  s.held.store(false, std::memory_order_release);
  return equal;
}

}  // namespace talvo::lift::detail
