// TLS slots, critical sections and interlocked operations, on guest threads
// that run on host threads in parallel.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "runtime/core/thread_stop.h"
#include "runtime/kernel32/tests/win32_rig.h"

namespace talvo {
namespace {

// Exercises TLS slots, critical sections and interlocked calls on state the guest threads share in
// guest memory. OnGuestThreads runs a body on several guest threads at once and the results are
// checked after it, while the section's fields are copied out with Read to compare counts and
// owner. Before each test SetUp proves that a free section can be entered, so a broken lock fails
// quickly instead of hanging the run. Tests with a waiter use sleeps and an atomic stage to order
// the two sides.
class Win32Tls : public test::Win32Rig {
 protected:
  // Mirrors the 24 guest bytes of a section: Read copies them straight in, so the order and size
  // of the fields must not change.
  struct Cs {
    uint32_t debug, lock_count, recursion, owner, semaphore, spin;
  };
  // A plain copy, not an atomic snapshot; the tests take it while the section is held or no other
  // thread is using it.
  static Cs Read(uint32_t cs) {
    Cs r;
    std::memcpy(&r, GPtr(cs), 24);
    return r;
  }
  static uint32_t NewCs() {
    const uint32_t cs = Alloc(24);
    // The fill makes sure that the zeros and the -1 seen later were written by the initialising
    // call.
    std::memset(GPtr(cs), 0xAB, 24);
    K32("InitializeCriticalSection", {cs});
    return cs;
  }

  // A section nobody holds is taken at once, never waited for: tried on a
  // guest thread of its own and watched from this one before each case,
  // since every section case would wait forever where that goes wrong. The
  // wait shows at once as the semaphore it makes; the thread is then asked
  // to end, which gives the wait up.
  void SetUp() override {
    const uint32_t cs = NewCs();
    Thread* t = CreateGuestThread(0);
    std::atomic<bool> done{false};
    std::thread host([&] {
      // Makes this host thread act as t in the handlers, so the section's owner becomes t's id.
      t_current = t;
      try {
        K32("EnterCriticalSection", {cs});
      } catch (const GuestThreadExit&) {
      }
      t_current = nullptr;
      done = true;
    });
    const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool waited = false;
    // Ends on the first of three: the entry returned, a semaphore appeared, or 5 s passed. The
    // flag waited keeps which one for the checks below.
    while (!done && !(waited = CsHasSemaphore(cs)) && std::chrono::steady_clock::now() < end)
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    if (!done) TerminateGuestThread(t, 0);
    // Joined before any ASSERT can return, since destroying a joinable std::thread ends the
    // process and the lambda uses these locals.
    host.join();
    ASSERT_FALSE(waited) << "EnterCriticalSection of a free section waits for it: the lock count's "
                            "increment did not answer its old value (-1)";
    ASSERT_TRUE(done.load()) << "EnterCriticalSection of a free section has not returned in 5 s";
    const Cs r = Read(cs);
    // The lock count is -1 when free, so one entry makes it 0. The thread never left, so its id is
    // still there as owner.
    ASSERT_EQ(r.lock_count, 0u);
    ASSERT_EQ(r.owner, t->id);
  }
};

TEST_F(Win32Tls, SlotsAreAllocatedLowestFirstAndHoldPerThreadValues) {
  // "Thread Local Storage": 64 slots and 1,024 expansion slots per process.
  constexpr uint32_t kIndexes = 1088;
  std::vector<uint32_t> got(kIndexes);
  for (uint32_t i = 0; i < kIndexes; ++i) got[i] = K32("TlsAlloc", {});
  // With nothing freed in between, lowest first means the indexes come out as 0, 1, 2 and so on.
  for (uint32_t i = 0; i < kIndexes; ++i) ASSERT_EQ(got[i], i);
  EXPECT_EQ(K32("TlsAlloc", {}), 0xFFFFFFFFu);
  EXPECT_EQ(K32("TlsFree", {1}), 1u);
  // One past the last valid index, 1087.
  EXPECT_EQ(K32("TlsFree", {kIndexes}), 0u);
  // Index 1 is the only free one, so it must be given out again.
  EXPECT_EQ(K32("TlsAlloc", {}), 1u);
  for (uint32_t i = 0; i < kIndexes; ++i) K32("TlsFree", {i});
  SetLastErrorValue(0);
  EXPECT_EQ(K32("TlsFree", {5}), 0u);  // not allocated
  EXPECT_EQ(LastError(), 87u);

  const uint32_t slot = K32("TlsAlloc", {});
  EXPECT_EQ(K32("TlsSetValue", {slot, 0x1111}), 1u);
  // Reads the value straight from the thread's environment block, where the slot array starts at
  // 0xE10 with 4 bytes a slot.
  EXPECT_EQ(Rd32(T().teb + 0xE10 + 4 * slot), 0x1111u);
  EXPECT_EQ(K32("TlsSetValue", {1088, 1}), 0u);
  OnGuestThreads(2, [&](int i) {
    SetLastErrorValue(99);
    EXPECT_EQ(K32("TlsGetValue", {slot}), 0u);  // a fresh thread's slots are 0
    // Success clears the last error, because a returned 0 may also be a stored value; the 99 shows
    // that the call really wrote it.
    EXPECT_EQ(LastError(), 0u);
    K32("TlsSetValue", {slot, 0x2000u + i});
    // Gives the other thread time to store its own value, so a slot shared between threads would
    // show up in the next read.
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    EXPECT_EQ(K32("TlsGetValue", {slot}), 0x2000u + i);
    SetLastErrorValue(99);
    EXPECT_EQ(K32("TlsGetValue", {1088}), 0u);
    EXPECT_EQ(LastError(), 87u);
  });
  EXPECT_EQ(K32("TlsGetValue", {slot}), 0x1111u);
  K32("TlsFree", {slot});
}

TEST_F(Win32Tls, RecursiveEntriesOnOneThreadNeedNoSemaphore) {
  const uint32_t cs = NewCs();
  Cs r = Read(cs);
  EXPECT_EQ(r.debug, 0u);
  EXPECT_EQ(r.lock_count, 0xFFFFFFFFu);
  EXPECT_EQ(r.recursion, 0u);
  EXPECT_EQ(r.owner, 0u);
  EXPECT_EQ(r.spin, 0u);
  K32("EnterCriticalSection", {cs});
  K32("EnterCriticalSection", {cs});
  EXPECT_EQ(K32("TryEnterCriticalSection", {cs}), 1u);
  r = Read(cs);
  // The lock count is entries minus one, recursion the entries themselves: three entries give 2
  // and 3, and two leaves bring them to 0 and 1.
  EXPECT_EQ(r.lock_count, 2u);
  EXPECT_EQ(r.recursion, 3u);
  EXPECT_EQ(r.owner, T().id);
  K32("LeaveCriticalSection", {cs});
  K32("LeaveCriticalSection", {cs});
  r = Read(cs);
  EXPECT_EQ(r.lock_count, 0u);
  EXPECT_EQ(r.recursion, 1u);
  EXPECT_EQ(r.owner, T().id);
  K32("LeaveCriticalSection", {cs});
  r = Read(cs);
  EXPECT_EQ(r.lock_count, 0xFFFFFFFFu);
  EXPECT_EQ(r.owner, 0u);
  EXPECT_FALSE(CsHasSemaphore(cs));

  const uint32_t spun = Alloc(24);
  EXPECT_EQ(K32("InitializeCriticalSectionAndSpinCount", {spun, 4000}), 1u);
  EXPECT_EQ(Read(spun).spin, 4000u);
  EXPECT_EQ(Read(spun).lock_count, 0xFFFFFFFFu);
}

TEST_F(Win32Tls, AWaiterGetsTheSectionAtTheOwnersLastLeave) {
  const uint32_t cs = NewCs();
  K32("EnterCriticalSection", {cs});
  K32("EnterCriticalSection", {cs});
  std::atomic<int> stage{0};
  uint32_t owner_seen = 0, recursion_seen = 0, waiter_id = 0;
  // A host thread of its own, so this one stays free to leave the section while the waiter is
  // blocked.
  std::thread waiter([&] {
    OnGuestThreads(1, [&](int) {
      waiter_id = T().id;
      EXPECT_EQ(K32("TryEnterCriticalSection", {cs}), 0u);  // at once, never waits
      stage = 1;
      K32("EnterCriticalSection", {cs});
      stage = 2;
      owner_seen = Read(cs).owner;
      recursion_seen = Read(cs).recursion;
      K32("LeaveCriticalSection", {cs});
    });
  });
  while (stage == 0) std::this_thread::yield();
  // The waiter blocks until the last of the owner's two leaves.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  K32("LeaveCriticalSection", {cs});
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  // One leave takes the recursion from 2 to 1; the section is still owned, so the waiter must not
  // have got in.
  EXPECT_EQ(stage.load(), 1);
  K32("LeaveCriticalSection", {cs});
  // The join also makes the waiter's plain variables readable here without a lock.
  waiter.join();
  EXPECT_EQ(stage.load(), 2);
  EXPECT_EQ(owner_seen, waiter_id);
  EXPECT_EQ(recursion_seen, 1u);
  EXPECT_EQ(Read(cs).lock_count, 0xFFFFFFFFu);
  // The semaphore made for the wait stays with the section until it is deleted.
  EXPECT_TRUE(CsHasSemaphore(cs));
  K32("DeleteCriticalSection", {cs});
  EXPECT_FALSE(CsHasSemaphore(cs));
}

TEST_F(Win32Tls, ALeaveByANonOwnerChangesNothingAndWarnsOnce) {
  const uint32_t cs = NewCs();
  K32("EnterCriticalSection", {cs});
  const Cs before = Read(cs);
  testing::internal::CaptureStderr();
  OnGuestThreads(1, [&](int) {
    K32("LeaveCriticalSection", {cs});
    K32("LeaveCriticalSection", {cs});
  });
  const std::string err = testing::internal::GetCapturedStderr();
  const Cs after = Read(cs);
  // Compares all six fields at once, so neither the counts nor the owner may have moved.
  EXPECT_EQ(std::memcmp(&before, &after, sizeof before), 0);
  const size_t first = err.find("LeaveCriticalSection(");
  EXPECT_NE(err.find("by a thread that does not own it; ignored"), std::string::npos);
  // Searches on from just past the first warning: two wrong leaves, but one message.
  EXPECT_EQ(err.find("LeaveCriticalSection(", first + 1), std::string::npos);
  K32("LeaveCriticalSection", {cs});
}

// Four guest threads (and eight) taking turns on one section around a
// non-atomic read-modify-write of a guest counter: no update may be lost.
TEST_F(Win32Tls, ContendedSectionsSerialiseTheirOwners) {
  for (int threads : {2, 4, 8}) {
    const uint32_t cs = NewCs(), counter = Alloc(4), inside = Alloc(4);
    constexpr int kRounds = 2000;
    std::atomic<int> overlap{0};
    OnGuestThreads(threads, [&](int) {
      for (int i = 0; i < kRounds; ++i) {
        K32("EnterCriticalSection", {cs});
        // Any result but 1 means another thread was inside at the same moment.
        if (K32("InterlockedIncrement", {inside}) != 1) overlap++;
        Wr32(counter, Rd32(counter) + 1);
        K32("InterlockedDecrement", {inside});
        K32("LeaveCriticalSection", {cs});
      }
    });
    // For 4 threads this is 8000; a lost update would leave less.
    EXPECT_EQ(Rd32(counter), uint32_t(threads * kRounds)) << threads;
    EXPECT_EQ(overlap.load(), 0) << threads;
    EXPECT_EQ(Read(cs).lock_count, 0xFFFFFFFFu);
    EXPECT_EQ(Read(cs).owner, 0u);
    K32("DeleteCriticalSection", {cs});
  }
}

TEST_F(Win32Tls, InterlockedOperations) {
  const uint32_t p = Alloc(4);
  Wr32(p, 0xFFFFFFFF);
  // Increment and decrement return the new value, here wrapped to 0; the exchanges below return
  // the old one.
  EXPECT_EQ(K32("InterlockedIncrement", {p}), 0u);
  EXPECT_EQ(K32("InterlockedDecrement", {p}), 0xFFFFFFFFu);
  EXPECT_EQ(K32("InterlockedExchange", {p, 7}), 0xFFFFFFFFu);
  EXPECT_EQ(Rd32(p), 7u);
  Wr32(p, 3);
  // The arguments are target, new value and comparand: 3 matches, so 5 is stored. Below, 4 does
  // not match 3 and stays.
  EXPECT_EQ(K32("InterlockedCompareExchange", {p, 5, 3}), 3u);
  EXPECT_EQ(Rd32(p), 5u);
  Wr32(p, 4);
  EXPECT_EQ(K32("InterlockedCompareExchange", {p, 5, 3}), 4u);
  EXPECT_EQ(Rd32(p), 4u);

  // Counters and a compare-exchange spin lock from eight threads.
  const uint32_t counter = Alloc(4), lock = Alloc(4), plain = Alloc(4);
  constexpr int kThreads = 8, kRounds = 5000;
  OnGuestThreads(kThreads, [&](int) {
    for (int i = 0; i < kRounds; ++i) {
      K32("InterlockedIncrement", {counter});
      while (K32("InterlockedCompareExchange", {lock, 1, 0}) != 0) std::this_thread::yield();
      // Read and write are separate steps, so the total is right only if the lock keeps the
      // threads apart.
      Wr32(plain, Rd32(plain) + 1);
      // Releases with an interlocked call, so the write to plain is visible to the next thread
      // that takes the lock.
      K32("InterlockedExchange", {lock, 0});
    }
  });
  EXPECT_EQ(Rd32(counter), uint32_t(kThreads * kRounds));
  EXPECT_EQ(Rd32(plain), uint32_t(kThreads * kRounds));
}

}  // namespace
}  // namespace talvo
