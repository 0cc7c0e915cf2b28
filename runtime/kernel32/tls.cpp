// kernel32: dynamic TLS slots in each thread's environment block, critical
// sections kept in the guest's own record (a host semaphore only once
// threads contend), and the interlocked operations as host atomics on guest
// dwords. Guest threads run on host threads: all of this is truly parallel.
#include <atomic>
#include <bitset>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

#include "image/log.h"
#include "runtime/core/guest_heap.h"
#include "runtime/core/hle.h"
#include "runtime/core/thread_stop.h"
#include "runtime/kernel32/kernel32.h"

namespace talvo {
namespace hle {

// The host semaphore of one contended guest critical section.
struct CsSemaphore {
  std::mutex mu;
  std::condition_variable cv;
  uint32_t count = 0;
  // Waiters that gave up (asked to end): each still counts in the lock
  // count, and takes and leaves the section at once when it is handed on.
  uint32_t ghosts = 0;
};

}  // namespace hle

namespace {

using hle::Arg;

// "Thread Local Storage": 64 slots in the environment block and 1,024
// expansion slots, 1,088 indexes per process.
constexpr uint32_t kTlsSlots = 64, kTlsExpansionSlots = 1024, kTlsIndexes = kTlsSlots + kTlsExpansionSlots;
constexpr uint32_t kCsLockCount = 4, kCsRecursionCount = 8, kCsOwningThread = 12, kCsSpinCount = 20;

// Never destroyed: guest threads may still use them while the host exits.
std::mutex g_tls_mu;
std::bitset<kTlsIndexes> g_tls_used;
std::mutex g_cs_mu;
auto& g_cs = *new std::map<uint32_t, std::shared_ptr<hle::CsSemaphore>>;
std::atomic<bool> g_foreign_leave_warned{false};

// A guest dword as a host atomic. Guest dwords are 4-byte aligned in every
// record these functions get. (The compiler's atomic builtins, as
// std::atomic_ref would use them: the libc++ of Apple's toolchain for macOS
// 14 has no std::atomic_ref.)
class AtomicWord {
 public:
  explicit AtomicWord(uint32_t* p) : p_(p) {}
  uint32_t load(std::memory_order order = std::memory_order_seq_cst) const { return __atomic_load_n(p_, int(order)); }
  void store(uint32_t v, std::memory_order order = std::memory_order_seq_cst) { __atomic_store_n(p_, v, int(order)); }
  uint32_t exchange(uint32_t v) { return __atomic_exchange_n(p_, v, __ATOMIC_SEQ_CST); }
  uint32_t fetch_add(uint32_t v) { return __atomic_fetch_add(p_, v, __ATOMIC_SEQ_CST); }
  uint32_t fetch_sub(uint32_t v) { return __atomic_fetch_sub(p_, v, __ATOMIC_SEQ_CST); }
  bool compare_exchange_strong(uint32_t& expected, uint32_t desired) {
    return __atomic_compare_exchange_n(p_, &expected, desired, false, __ATOMIC_SEQ_CST, __ATOMIC_SEQ_CST);
  }

 private:
  uint32_t* p_;
};
AtomicWord Word(uint32_t address) { return AtomicWord(reinterpret_cast<uint32_t*>(GPtr(address))); }

uint32_t ThreadId() {
  Thread* t = CurrentThread();
  return t ? t->id : 0;
}

std::shared_ptr<hle::CsSemaphore> CsSemaphoreFor(uint32_t cs) {
  std::lock_guard lock(g_cs_mu);
  auto& s = g_cs[cs];
  if (!s) s = std::make_shared<hle::CsSemaphore>();
  return s;
}

// The guest address of index's slot in the thread whose environment block
// is at teb; 0 for an expansion slot the thread has no block for yet, unless
// make asks for the block.
uint32_t TlsSlot(uint32_t teb, uint32_t index, bool make) {
  if (index < kTlsSlots) return teb + kTebTlsSlots + 4 * index;
  uint32_t block = Rd32(teb + kTebTlsExpansionSlots);
  if (!block && make) {
    block = HeapAllocProcess(4 * kTlsExpansionSlots, true);
    if (!block) return 0;
    Wr32(teb + kTebTlsExpansionSlots, block);
  }
  return block ? block + 4 * (index - kTlsSlots) : 0;
}

uint32_t hle_TlsAlloc(Ctx&) {
  GuestSyncPoint sync;
  std::lock_guard lock(g_tls_mu);
  for (uint32_t i = 0; i < kTlsIndexes; ++i)
    if (!g_tls_used[i]) {
      g_tls_used[i] = true;
      return i;
    }
  return hle::Fail(8, 0xFFFFFFFFu);  // TLS_OUT_OF_INDEXES
}

// "TlsAlloc": the slots of a new index are zero in every thread. They are
// cleared here, when the index is given back, in every thread at once.
uint32_t hle_TlsFree(Ctx& c) {
  GuestSyncPoint sync;
  const uint32_t index = Arg(c, 0);
  std::lock_guard lock(g_tls_mu);
  if (index >= kTlsIndexes || !g_tls_used[index]) return hle::Fail(87);
  ForEachGuestTeb([index](uint32_t teb) {
    if (const uint32_t slot = TlsSlot(teb, index, false)) Wr32(slot, 0);
  });
  g_tls_used[index] = false;
  return 1;
}

uint32_t hle_TlsGetValue(Ctx& c) {
  const uint32_t index = Arg(c, 0);
  if (index >= kTlsIndexes) return hle::Fail(87);
  hle::SetLastError(0);
  const uint32_t slot = TlsSlot(c.fs, index, false);
  return slot ? Rd32(slot) : 0;
}

uint32_t hle_TlsSetValue(Ctx& c) {
  const uint32_t index = Arg(c, 0);
  if (index >= kTlsIndexes) return hle::Fail(87);
  const uint32_t slot = TlsSlot(c.fs, index, true);
  if (!slot) return hle::Fail(8);
  Wr32(slot, Arg(c, 1));
  return 1;
}

void InitCs(uint32_t cs) {
  std::memset(GPtr(cs), 0, 24);
  Wr32(cs + kCsLockCount, 0xFFFFFFFFu);
}

uint32_t hle_InitializeCriticalSection(Ctx& c) {
  InitCs(Arg(c, 0));
  return 0;
}

uint32_t hle_InitializeCriticalSectionAndSpinCount(Ctx& c) {
  const uint32_t cs = Arg(c, 0);
  InitCs(cs);
  Wr32(cs + kCsSpinCount, Arg(c, 1));
  return 1;
}

uint32_t hle_DeleteCriticalSection(Ctx& c) {
  std::shared_ptr<hle::CsSemaphore> dropped;  // destroyed outside the lock
  std::lock_guard lock(g_cs_mu);
  auto it = g_cs.find(Arg(c, 0));
  if (it != g_cs.end()) {
    dropped = std::move(it->second);
    g_cs.erase(it);
  }
  return 0;
}

uint32_t hle_EnterCriticalSection(Ctx& c) {
  const uint32_t cs = Arg(c, 0), tid = ThreadId();
  const uint32_t before = Word(cs + kCsLockCount).fetch_add(1);
  if (before == 0xFFFFFFFFu) {
    Word(cs + kCsOwningThread).store(tid, std::memory_order_relaxed);
    Wr32(cs + kCsRecursionCount, 1);
    return 0;
  }
  if (Word(cs + kCsOwningThread).load(std::memory_order_relaxed) == tid) {
    Wr32(cs + kCsRecursionCount, Rd32(cs + kCsRecursionCount) + 1);
    return 0;
  }
  const std::shared_ptr<hle::CsSemaphore> s = CsSemaphoreFor(cs);
  {
    std::unique_lock lock(s->mu);
    // A thread asked to end (TerminateThread) gives up the wait and leaves
    // a ghost in its place.
    while (!s->cv.wait_for(lock, std::chrono::milliseconds(20), [&] { return s->count != 0; }))
      if (StopRequested()) {
        ++s->ghosts;
        return 0;
      }
    --s->count;
  }
  Word(cs + kCsOwningThread).store(tid, std::memory_order_relaxed);
  Wr32(cs + kCsRecursionCount, 1);
  return 0;
}

uint32_t hle_TryEnterCriticalSection(Ctx& c) {
  const uint32_t cs = Arg(c, 0), tid = ThreadId();
  uint32_t expected = 0xFFFFFFFFu;
  if (Word(cs + kCsLockCount).compare_exchange_strong(expected, 0)) {
    Word(cs + kCsOwningThread).store(tid, std::memory_order_relaxed);
    Wr32(cs + kCsRecursionCount, 1);
    return 1;
  }
  if (Word(cs + kCsOwningThread).load(std::memory_order_relaxed) == tid) {
    Word(cs + kCsLockCount).fetch_add(1);
    Wr32(cs + kCsRecursionCount, Rd32(cs + kCsRecursionCount) + 1);
    return 1;
  }
  return 0;
}

uint32_t hle_LeaveCriticalSection(Ctx& c) {
  const uint32_t cs = Arg(c, 0);
  if (Word(cs + kCsOwningThread).load(std::memory_order_relaxed) != ThreadId()) {
    if (!g_foreign_leave_warned.exchange(true))
      WarnF("LeaveCriticalSection(%08X) by a thread that does not own it; ignored\n", cs);
    return 0;
  }
  const uint32_t recursion = Rd32(cs + kCsRecursionCount);
  Wr32(cs + kCsRecursionCount, recursion - 1);
  if (recursion > 1) {
    Word(cs + kCsLockCount).fetch_sub(1);
    return 0;
  }
  Word(cs + kCsOwningThread).store(0, std::memory_order_relaxed);
  if (int32_t(Word(cs + kCsLockCount).fetch_sub(1) - 1) >= 0) {
    // Someone waits (or is about to): hand the section over.
    const std::shared_ptr<hle::CsSemaphore> s = CsSemaphoreFor(cs);
    {
      std::lock_guard lock(s->mu);
      for (;;) {
        if (s->ghosts == 0) {
          ++s->count;
          break;
        }
        --s->ghosts;
        if (int32_t(Word(cs + kCsLockCount).fetch_sub(1) - 1) < 0) break;
      }
    }
    s->cv.notify_one();
  }
  return 0;
}

// Sequentially consistent read-modify-writes, fenced on both sides so that
// what the guest wrote before is seen with them.
uint32_t hle_InterlockedIncrement(Ctx& c) {
  GuestSyncPoint sync;
  return Word(Arg(c, 0)).fetch_add(1) + 1;
}

uint32_t hle_InterlockedDecrement(Ctx& c) {
  GuestSyncPoint sync;
  return Word(Arg(c, 0)).fetch_sub(1) - 1;
}

uint32_t hle_InterlockedExchange(Ctx& c) {
  GuestSyncPoint sync;
  return Word(Arg(c, 0)).exchange(Arg(c, 1));
}

uint32_t hle_InterlockedCompareExchange(Ctx& c) {
  GuestSyncPoint sync;
  uint32_t expected = Arg(c, 2);
  Word(Arg(c, 0)).compare_exchange_strong(expected, Arg(c, 1));
  return expected;
}

hle::Registrar r_TlsAlloc("kernel32.dll", "TlsAlloc", 0, hle_TlsAlloc);
hle::Registrar r_TlsFree("kernel32.dll", "TlsFree", 1, hle_TlsFree);
hle::Registrar r_TlsGetValue("kernel32.dll", "TlsGetValue", 1, hle_TlsGetValue);
hle::Registrar r_TlsSetValue("kernel32.dll", "TlsSetValue", 2, hle_TlsSetValue);
hle::Registrar r_InitializeCriticalSection("kernel32.dll", "InitializeCriticalSection", 1,
                                           hle_InitializeCriticalSection);
hle::Registrar r_InitializeCriticalSectionAndSpinCount("kernel32.dll", "InitializeCriticalSectionAndSpinCount", 2,
                                                       hle_InitializeCriticalSectionAndSpinCount);
hle::Registrar r_DeleteCriticalSection("kernel32.dll", "DeleteCriticalSection", 1, hle_DeleteCriticalSection);
hle::Registrar r_EnterCriticalSection("kernel32.dll", "EnterCriticalSection", 1, hle_EnterCriticalSection);
hle::Registrar r_TryEnterCriticalSection("kernel32.dll", "TryEnterCriticalSection", 1, hle_TryEnterCriticalSection);
hle::Registrar r_LeaveCriticalSection("kernel32.dll", "LeaveCriticalSection", 1, hle_LeaveCriticalSection);
hle::Registrar r_InterlockedIncrement("kernel32.dll", "InterlockedIncrement", 1, hle_InterlockedIncrement);
hle::Registrar r_InterlockedDecrement("kernel32.dll", "InterlockedDecrement", 1, hle_InterlockedDecrement);
hle::Registrar r_InterlockedExchange("kernel32.dll", "InterlockedExchange", 2, hle_InterlockedExchange);
hle::Registrar r_InterlockedCompareExchange("kernel32.dll", "InterlockedCompareExchange", 3,
                                            hle_InterlockedCompareExchange);

}  // namespace

// For tests: whether a critical section has a host semaphore.
bool CsHasSemaphore(uint32_t cs) {
  std::lock_guard lock(g_cs_mu);
  return g_cs.count(cs) != 0;
}

}  // namespace talvo
