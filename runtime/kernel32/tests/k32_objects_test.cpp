// Kernel objects through the emulated kernel32 as lifted code calls it: the
// handle table and named objects, events, mutexes and waits across guest
// threads, thread objects, and completion ports fed by several threads.
// Also built with ThreadSanitizer (TALVO_TSAN).
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <thread>

#include "runtime/kernel32/objects.h"
#include "runtime/kernel32/tests/win32_rig.h"
#include "runtime/platform/platform.h"

namespace talvo {
namespace {

using namespace std::chrono_literals;

constexpr uint32_t kInfinite = 0xFFFFFFFFu, kWaitFailed = 0xFFFFFFFFu, kTimeout = 258;

class K32Objects : public test::Win32Rig {
 protected:
  static uint32_t Event(bool manual, bool initial, uint32_t name = 0) {
    return K32("CreateEventA", {0, manual, initial, name});
  }
  static uint32_t Mutex(bool owned, uint32_t name = 0) { return K32("CreateMutexA", {0, owned, name}); }
  static uint32_t Wait(uint32_t h, uint32_t ms) { return K32("WaitForSingleObject", {h, ms}); }
  static uint32_t WaitMany(std::initializer_list<uint32_t> hs, bool all, uint32_t ms) {
    const uint32_t arr = Alloc(4 * uint32_t(hs.size()) + 4);
    uint32_t i = 0;
    for (uint32_t h : hs) Wr32(arr + 4 * i++, h);
    return K32("WaitForMultipleObjects", {uint32_t(hs.size()), arr, all, ms});
  }
  // The number of threads inside a wait on an event.
  static size_t WaitersOn(uint32_t event) {
    const std::shared_ptr<KObject> o = GetHandle(event);
    std::lock_guard lock(WaitMutex());
    return static_cast<EventObject*>(o.get())->waiting.size();
  }
  // Waits (in real time) until cond holds or 10 s have passed.
  template <typename F>
  static bool Eventually(F cond) {
    for (auto end = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < end;) {
      if (cond()) return true;
      std::this_thread::sleep_for(1ms);
    }
    return cond();
  }
};

TEST_F(K32Objects, HandleValuesCloseAndDuplicate) {
  const uint32_t a = Event(true, false), b = Mutex(false), c = K32("CreateIoCompletionPort", {kInfinite, 0, 0, 0});
  // One sequence across kinds, 4 apart.
  EXPECT_EQ(b, a + 4);
  EXPECT_EQ(c, b + 4);
  EXPECT_EQ(K32("CloseHandle", {b}), 1u);
  EXPECT_GT(Mutex(false), c);  // a closed value is never handed out again
  SetLastErrorValue(0);
  EXPECT_EQ(K32("CloseHandle", {b}), 0u);
  EXPECT_EQ(LastError(), 6u);

  const uint32_t out = Alloc(4);
  for (uint32_t bad : {b, 0u}) {
    SetLastErrorValue(0);
    EXPECT_EQ(K32("DuplicateHandle", {0xFFFFFFFFu, bad, 0xFFFFFFFFu, out, 0, 0, 0}), 0u) << bad;
    EXPECT_EQ(LastError(), 6u);
  }
  // "GetCurrentThread": the pseudo handles of the process and the thread
  // duplicate to real handles.
  for (uint32_t pseudo : {0xFFFFFFFFu, 0xFFFFFFFEu}) {
    Wr32(out, 0);
    EXPECT_EQ(K32("DuplicateHandle", {0xFFFFFFFFu, pseudo, 0xFFFFFFFFu, out, 0, 0, 2}), 1u) << pseudo;
    EXPECT_NE(Rd32(out), 0u);
    EXPECT_NE(Rd32(out), pseudo);
    EXPECT_EQ(K32("CloseHandle", {Rd32(out)}), 1u);
  }
  // A duplicate keeps the object alive after the first handle is closed.
  ASSERT_EQ(K32("DuplicateHandle", {0xFFFFFFFFu, a, 0xFFFFFFFFu, out, 0, 0, 2}), 1u);
  const uint32_t dup = Rd32(out);
  EXPECT_NE(dup, a);
  EXPECT_EQ(K32("CloseHandle", {a}), 1u);
  EXPECT_EQ(K32("SetEvent", {dup}), 1u);
  EXPECT_EQ(Wait(dup, 0), 0u);
  EXPECT_EQ(K32("DuplicateHandle", {0xFFFFFFFFu, dup, 0xFFFFFFFFu, 0, 0, 0, 0}), 1u);  // no target: nothing made

  // Standard handles: one value per stream; others invalid, last error kept.
  const uint32_t so = K32("GetStdHandle", {uint32_t(-11)});
  EXPECT_EQ(K32("GetStdHandle", {uint32_t(-11)}), so);
  SetLastErrorValue(77);
  EXPECT_EQ(K32("GetStdHandle", {uint32_t(-13)}), 0xFFFFFFFFu);
  EXPECT_EQ(LastError(), 77u);
  EXPECT_EQ(K32("SetStdHandle", {uint32_t(-11), dup}), 1u);
  EXPECT_EQ(K32("GetFileType", {so}), 2u);
  EXPECT_EQ(K32("GetFileType", {dup}), 1u);
  EXPECT_EQ(K32("GetFileType", {a}), 0u);
  EXPECT_EQ(LastError(), 6u);
  SetLastErrorValue(0);
  EXPECT_EQ(K32("GetConsoleMode", {so, out}), 0u);
  EXPECT_EQ(LastError(), 6u);
}

TEST_F(K32Objects, NamedObjectsAreSharedByNameAndKind) {
  const uint32_t name = Str("k32o-shared"), other = Str("k32o-unused");
  const uint32_t e1 = Event(true, false, name);
  EXPECT_EQ(LastError(), 0u);
  const uint32_t e2 = Event(false, true, name);  // creation arguments of a second create are not applied
  EXPECT_EQ(LastError(), 183u);
  EXPECT_NE(e1, e2);
  EXPECT_EQ(Wait(e2, 0), kTimeout);
  EXPECT_EQ(K32("SetEvent", {e1}), 1u);
  EXPECT_EQ(Wait(e2, 0), 0u);
  EXPECT_EQ(Wait(e2, 0), 0u);  // still the manual-reset event of the first create

  SetLastErrorValue(0);
  EXPECT_EQ(Mutex(false, name), 0u);
  EXPECT_EQ(LastError(), 6u);
  EXPECT_EQ(K32("OpenMutexA", {0, 0, name}), 0u);
  EXPECT_EQ(LastError(), 6u);
  EXPECT_EQ(K32("OpenEventA", {0, 0, other}), 0u);
  EXPECT_EQ(LastError(), 2u);

  // A named object outlives its handles; an unnamed one is never found.
  EXPECT_EQ(K32("CloseHandle", {e1}), 1u);
  EXPECT_EQ(K32("CloseHandle", {e2}), 1u);
  const uint32_t e3 = K32("OpenEventA", {0, 0, name});
  ASSERT_NE(e3, 0u);
  EXPECT_EQ(Wait(e3, 0), 0u);
  Event(false, false);
  EXPECT_EQ(K32("OpenEventA", {0, 0, Str("")}), 0u);
  EXPECT_EQ(LastError(), 2u);
}

TEST_F(K32Objects, WaitArgumentsAndWrongHandles) {
  const uint32_t e = Event(false, false), file_like = K32("CreateIoCompletionPort", {kInfinite, 0, 0, 0});
  EXPECT_EQ(Wait(e, 0), kTimeout);
  SetLastErrorValue(0);
  EXPECT_EQ(Wait(file_like, 0), kWaitFailed);
  EXPECT_EQ(LastError(), 6u);
  EXPECT_EQ(WaitMany({e, 0x7777}, false, 0), kWaitFailed);
  EXPECT_EQ(LastError(), 6u);
  // Counts Windows refuses: none, and more than 64.
  const uint32_t arr = Alloc(4 * 65);
  for (uint32_t i = 0; i < 65; ++i) Wr32(arr + 4 * i, e);
  for (uint32_t n : {0u, 65u, 0x40000000u}) {
    SetLastErrorValue(0);
    EXPECT_EQ(K32("WaitForMultipleObjects", {n, arr, 0, kInfinite}), kWaitFailed) << n;
    EXPECT_EQ(LastError(), 87u);
  }
  K32("SetEvent", {e});
  EXPECT_EQ(K32("WaitForMultipleObjects", {64, arr, 0, 0}), 0u);
  // Set, pulse, reset and release of other kinds fail with
  // ERROR_INVALID_HANDLE (the system's STATUS_OBJECT_TYPE_MISMATCH).
  for (const char* fn : {"SetEvent", "PulseEvent", "ResetEvent", "ReleaseMutex"}) {
    SetLastErrorValue(0);
    EXPECT_EQ(K32(fn, {file_like}), 0u) << fn;
    EXPECT_EQ(LastError(), 6u) << fn;
  }
}

TEST_F(K32Objects, AutoResetEventsReleaseOneWaiterPerSet) {
  const uint32_t e = Event(false, false);
  std::atomic<int> released{0};
  OnGuestThreads(3, [&](int i) {
    if (i > 0) {
      EXPECT_EQ(Wait(e, kInfinite), 0u);
      released++;
      return;
    }
    ASSERT_TRUE(Eventually([&] { return WaitersOn(e) == 2; }));
    EXPECT_EQ(K32("SetEvent", {e}), 1u);
    ASSERT_TRUE(Eventually([&] { return released >= 1; }));
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(released.load(), 1);  // the other keeps waiting
    EXPECT_EQ(K32("SetEvent", {e}), 1u);
  });
  EXPECT_EQ(released.load(), 2);
  EXPECT_EQ(Wait(e, 0), kTimeout);  // each set was consumed

  // Wait-any on two signalled auto-reset events takes and resets the first only.
  const uint32_t a = Event(false, true), b = Event(false, true);
  EXPECT_EQ(WaitMany({a, b}, false, 0), 0u);
  EXPECT_EQ(Wait(a, 0), kTimeout);
  EXPECT_EQ(Wait(b, 0), 0u);
}

TEST_F(K32Objects, PulseReleasesOnlyCurrentWaiters) {
  // No waiters: the pulse is lost and the event stays unsignalled.
  const uint32_t a = Event(false, true);
  EXPECT_EQ(K32("PulseEvent", {a}), 1u);
  EXPECT_EQ(Wait(a, 20), kTimeout);

  // A manual-reset pulse releases every waiter and leaves the event unsignalled.
  const uint32_t m = Event(true, false);
  std::atomic<int> released{0};
  OnGuestThreads(4, [&](int i) {
    if (i > 0) {
      EXPECT_EQ(Wait(m, kInfinite), 0u);
      released++;
      return;
    }
    ASSERT_TRUE(Eventually([&] { return WaitersOn(m) == 3; }));
    EXPECT_EQ(K32("PulseEvent", {m}), 1u);
    EXPECT_EQ(Wait(m, 0), kTimeout);
  });
  EXPECT_EQ(released.load(), 3);

  // An auto-reset pulse releases exactly one of two waiters.
  const uint32_t p = Event(false, false);
  released = 0;
  OnGuestThreads(3, [&](int i) {
    if (i > 0) {
      if (Wait(p, 500) == 0) released++;
      return;
    }
    ASSERT_TRUE(Eventually([&] { return WaitersOn(p) == 2; }));
    K32("PulseEvent", {p});
  });
  EXPECT_EQ(released.load(), 1);
}

TEST_F(K32Objects, MutexesAreRecursiveAndOwned) {
  std::atomic<uint32_t> m{0};
  std::atomic<int> step{0};
  OnGuestThreads(2, [&](int i) {
    if (i == 1) {
      m = Mutex(true);
      EXPECT_EQ(Wait(m, 0), 0u);  // the owner takes it again at once
      step = 1;
      ASSERT_TRUE(Eventually([&] { return step == 2; }));
      EXPECT_EQ(K32("ReleaseMutex", {m}), 1u);
      std::this_thread::sleep_for(50ms);
      step = 3;
      EXPECT_EQ(K32("ReleaseMutex", {m}), 1u);
      EXPECT_EQ(K32("ReleaseMutex", {m}), 0u);  // released as often as taken
      return;
    }
    ASSERT_TRUE(Eventually([&] { return step == 1; }));
    EXPECT_EQ(K32("ReleaseMutex", {m}), 0u);  // not the owner
    EXPECT_EQ(Wait(m, 0), kTimeout);           // and still owned
    step = 2;
    EXPECT_EQ(Wait(m, 5000), 0u);  // free only once released twice
    EXPECT_EQ(step.load(), 3);
    EXPECT_EQ(K32("ReleaseMutex", {m}), 1u);
  });
}

// A thread that ends holding a mutex, by returning or by ExitThread,
// abandons it: the next wait takes it with WAIT_ABANDONED (0x80 + index),
// a thread already waiting included, and then owns it afresh.
TEST_F(K32Objects, AMutexWhoseOwnerEndsGoesToTheNextWaitAsAbandoned) {
  constexpr uint32_t kAbandoned = 0x80;
  // Takes the mutex twice and returns without releasing it.
  const uint32_t returns = GuestFunction(1, [](Ctx& c) {
    EXPECT_EQ(Wait(GArg(c, 0), 0), 0u);
    EXPECT_EQ(Wait(GArg(c, 0), 0), 0u);
    return 0u;
  });
  const uint32_t m = Mutex(false);
  ASSERT_EQ(Wait(K32("CreateThread", {0, 0, returns, m, 0, 0}), 10000), 0u);
  EXPECT_EQ(Wait(m, 10000), kAbandoned);
  EXPECT_EQ(Wait(m, 0), 0u);  // taken again by its new owner: no longer abandoned
  EXPECT_EQ(K32("ReleaseMutex", {m}), 1u);
  EXPECT_EQ(K32("ReleaseMutex", {m}), 1u);  // the old owner's count is gone
  EXPECT_EQ(K32("ReleaseMutex", {m}), 0u);

  // Wait-any and wait-all give the index of the abandoned mutex.
  const uint32_t unset = Event(true, false), set = Event(true, true), any = Mutex(false), all = Mutex(false);
  for (uint32_t mutex : {any, all}) ASSERT_EQ(Wait(K32("CreateThread", {0, 0, returns, mutex, 0, 0}), 10000), 0u);
  EXPECT_EQ(WaitMany({unset, any}, false, 10000), kAbandoned + 1);
  EXPECT_EQ(WaitMany({set, all}, true, 10000), kAbandoned + 1);
  EXPECT_EQ(WaitMany({set, all}, true, 0), 0u);

  // A thread that waits without a time-out while the owner leaves through
  // ExitThread wakes with the mutex.
  const uint32_t gate = Event(true, false), held = Mutex(false), owner_in = Event(true, false);
  const uint32_t exits = GuestFunction(1, [&](Ctx& c) -> uint32_t {
    EXPECT_EQ(Wait(GArg(c, 0), 0), 0u);
    K32("SetEvent", {owner_in});
    Wait(gate, kInfinite);
    K32("ExitThread", {3});
    return 0;
  });
  const uint32_t owner = K32("CreateThread", {0, 0, exits, held, 0, 0});
  ASSERT_EQ(Wait(owner_in, 10000), 0u);
  const uint32_t rescue = Event(true, false);  // ends the wait should the mutex never come
  std::atomic<bool> woke{false};
  OnGuestThreads(2, [&](int i) {
    if (i == 1) {
      EXPECT_EQ(WaitMany({rescue, held}, false, kInfinite), kAbandoned + 1);
      woke = true;
      EXPECT_EQ(K32("ReleaseMutex", {held}), 1u);
      return;
    }
    ASSERT_TRUE(Eventually([&] { return WaitersOn(rescue) == 1; }));
    EXPECT_EQ(K32("SetEvent", {gate}), 1u);
    if (!Eventually([&] { return woke.load(); })) K32("SetEvent", {rescue});
  });
  EXPECT_EQ(Wait(owner, 0), 0u);
  EXPECT_EQ(Wait(held, 0), 0u);  // released by the thread that took it
}

TEST_F(K32Objects, WaitAllTakesNothingUntilEverythingIsFree) {
  const uint32_t e = Event(false, true), m = Mutex(false);
  std::atomic<int> step{0};
  OnGuestThreads(2, [&](int i) {
    if (i == 0) {
      EXPECT_EQ(Wait(m, 0), 0u);  // owns the mutex
      step = 1;
      ASSERT_TRUE(Eventually([&] { return step == 2; }));
      std::this_thread::sleep_for(50ms);
      // The waiter did not take the event while the mutex was not free.
      EXPECT_EQ(Wait(e, 0), 0u);
      EXPECT_EQ(K32("SetEvent", {e}), 1u);
      EXPECT_EQ(K32("ReleaseMutex", {m}), 1u);
      return;
    }
    ASSERT_TRUE(Eventually([&] { return step == 1; }));
    step = 2;
    EXPECT_EQ(WaitMany({e, m}, true, 5000), 0u);
    EXPECT_EQ(Wait(e, 0), kTimeout);  // both taken together
    EXPECT_EQ(K32("ReleaseMutex", {m}), 1u);
  });
}

TEST_F(K32Objects, CreatedThreadsStartOnceAndSignalWhenDone) {
  std::atomic<int> runs{0};
  std::atomic<uint32_t> stack_size{0};
  const uint32_t entry = GuestFunction(1, [&](Ctx& c) {
    runs++;
    stack_size = CurrentThread()->stack_high - CurrentThread()->stack_low;
    return GArg(c, 0);
  });
  const uint32_t id = Alloc(4);
  const uint32_t h = K32("CreateThread", {0, 0, entry, 5, 4, id});  // suspended, default stack
  ASSERT_NE(h, 0u);
  EXPECT_NE(Rd32(id), 0u);
  std::this_thread::sleep_for(30ms);
  EXPECT_EQ(runs.load(), 0);
  EXPECT_EQ(Wait(h, 0), kTimeout);
  EXPECT_EQ(K32("ResumeThread", {h}), 1u);
  EXPECT_EQ(K32("ResumeThread", {h}), 0u);
  EXPECT_EQ(Wait(h, kInfinite), 0u);
  EXPECT_EQ(Wait(h, 0), 0u);  // stays signalled
  EXPECT_EQ(runs.load(), 1);
  EXPECT_EQ(stack_size.load(), g_proc->exe.stack_reserve);
  const uint32_t not_thread = Event(false, false);
  // "ResumeThread": (DWORD)-1 on failure, with the reason in GetLastError.
  SetLastErrorValue(55);
  EXPECT_EQ(K32("ResumeThread", {not_thread}), 0xFFFFFFFFu);
  EXPECT_EQ(LastError(), 6u);

  // A small stack is raised to the minimum; ExitThread releases the waiters too.
  const uint32_t exits = GuestFunction(1, [&](Ctx&) -> uint32_t {
    stack_size = CurrentThread()->stack_high - CurrentThread()->stack_low;
    K32("ExitThread", {7});
    ADD_FAILURE() << "ExitThread returned";
    return 0;
  });
  const uint32_t h2 = K32("CreateThread", {0, 0x1000, exits, 0, 0, 0});
  EXPECT_EQ(Wait(h2, 10000), 0u);
  EXPECT_EQ(stack_size.load(), 0x100000u);

  // "GetCurrentThread": the pseudo handle names the calling thread, also one
  // CreateThread did not make; it runs, so a wait on it times out.
  EXPECT_EQ(Wait(0xFFFFFFFEu, 0), kTimeout);
}

TEST_F(K32Objects, FinishedThreadsGiveBackTheirAddressSpace) {
  const uint32_t entry = GuestFunction(1, [](Ctx&) { return 0u; });
  // More 16 MiB stacks, one after the other, than the guest address space
  // holds at once.
  for (int i = 0; i < 200; ++i) {
    const uint32_t h = K32("CreateThread", {0, 0x1000000, entry, 0, 0, 0});
    ASSERT_NE(h, 0u) << "thread " << i << ", last error " << LastError();
    ASSERT_EQ(Wait(h, 10000), 0u);
    ASSERT_EQ(K32("CloseHandle", {h}), 1u);
  }

  // A thread whose handle is closed while it runs is released when it ends.
  const uint32_t gate = Event(true, false);
  std::atomic<uint32_t> stack{0};
  const uint32_t waits = GuestFunction(1, [&](Ctx&) {
    stack = CurrentThread()->stack_low;
    Wait(gate, kInfinite);
    return 0u;
  });
  const uint32_t h = K32("CreateThread", {0, 0, waits, 0, 0, 0});
  ASSERT_TRUE(Eventually([&] { return stack != 0; }));
  EXPECT_EQ(K32("CloseHandle", {h}), 1u);
  GuestAllocator::Region r;
  EXPECT_TRUE(g_proc->allocator.Find(stack, &r));
  K32("SetEvent", {gate});
  EXPECT_TRUE(Eventually([&] { return !g_proc->allocator.Find(stack, &r); }));

  // With the address space full, CreateThread fails with 8 instead of the run.
  std::vector<uint32_t> filler;
  for (uint32_t size = 0x40000000; size >= 0x10000; size /= 2)
    while (uint32_t a = g_proc->allocator.Reserve(0, size, false)) filler.push_back(a);
  SetLastErrorValue(0);
  EXPECT_EQ(K32("CreateThread", {0, 0, entry, 0, 0, 0}), 0u);
  EXPECT_EQ(LastError(), 8u);
  for (uint32_t a : filler) g_proc->allocator.Release(a, false);
  const uint32_t again = K32("CreateThread", {0, 0, entry, 0, 0, 0});
  EXPECT_NE(again, 0u);
  EXPECT_EQ(Wait(again, 10000), 0u);
}

TEST_F(K32Objects, AffinityAndUnsupportedThreadCalls) {
  const uint32_t p = Alloc(8);
  const uint32_t system = (1u << GuestProcessorCount()) - 1;
  ASSERT_EQ(K32("GetProcessAffinityMask", {0xFFFFFFFFu, p, p + 4}), 1u);
  EXPECT_EQ(Rd32(p), system);
  EXPECT_EQ(Rd32(p + 4), system);
  for (uint32_t bad : {0u, system + 1}) {
    SetLastErrorValue(0);
    EXPECT_EQ(K32("SetProcessAffinityMask", {0xFFFFFFFFu, bad}), 0u);
    EXPECT_EQ(LastError(), 87u);
  }
  EXPECT_EQ(K32("SetProcessAffinityMask", {0xFFFFFFFFu, 1}), 1u);
  K32("GetProcessAffinityMask", {0xFFFFFFFFu, p, p + 4});
  EXPECT_EQ(Rd32(p), 1u);
  EXPECT_EQ(Rd32(p + 4), system);
  EXPECT_EQ(K32("SetThreadAffinityMask", {0xFFFFFFFEu, 1}), 1u);
  EXPECT_EQ(K32("SetThreadAffinityMask", {0xFFFFFFFEu, 0}), 0u);
  EXPECT_EQ(LastError(), 87u);
  SetLastErrorValue(0);
  EXPECT_EQ(K32("SetThreadAffinityMask", {0xFFFFFFFEu, 2}), 0u);  // outside the process mask
  EXPECT_EQ(LastError(), 87u);
  K32("SetProcessAffinityMask", {0xFFFFFFFFu, system});

  EXPECT_EQ(K32("GetThreadPriority", {0xFFFFFFFEu}), 0u);
  EXPECT_EQ(K32("SetThreadPriority", {0xFFFFFFFEu, 2}), 1u);
  EXPECT_EQ(K32("GetPriorityClass", {0xFFFFFFFFu}), 32u);
  SetLastErrorValue(0);
  EXPECT_EQ(K32("GetThreadContext", {0xFFFFFFFEu, p}), 0u);
  EXPECT_EQ(LastError(), 5u);
  SetLastErrorValue(0);
  EXPECT_EQ(K32("OpenProcess", {0x1F0FFF, 0, 0x1000}), 0u);
  EXPECT_EQ(LastError(), 5u);
  EXPECT_EQ(K32("CreateToolhelp32Snapshot", {4, 0}), 0xFFFFFFFFu);
  EXPECT_EQ(K32("Thread32First", {0, p}), 0u);
}

TEST_F(K32Objects, CompletionPortsDeliverEachPacketOnceInOrder) {
  const uint32_t port = K32("CreateIoCompletionPort", {kInfinite, 0, 0, 0});
  EXPECT_NE(K32("CreateIoCompletionPort", {kInfinite, 0, 0, 0}), port);
  SetLastErrorValue(0);
  EXPECT_EQ(K32("CreateIoCompletionPort", {kInfinite, port, 0, 0}), 0u);
  EXPECT_EQ(LastError(), 87u);
  EXPECT_EQ(K32("PostQueuedCompletionStatus", {Event(false, false), 1, 2, 3}), 0u);
  EXPECT_EQ(LastError(), 6u);

  const uint32_t out = Alloc(12);
  Wr32(out + 8, 0xAAAA);
  EXPECT_EQ(K32("GetQueuedCompletionStatus", {port, out, out + 4, out + 8, 0}), 0u);
  EXPECT_EQ(LastError(), kTimeout);
  EXPECT_EQ(Rd32(out + 8), 0u);

  // Two producers and three consumers: every packet exactly once, and each
  // producer's packets in the order it posted them.
  constexpr int kPerProducer = 400;
  std::vector<std::vector<uint32_t>> got(3);
  OnGuestThreads(5, [&](int i) {
    if (i < 2) {
      for (int k = 0; k < kPerProducer; ++k)
        EXPECT_EQ(K32("PostQueuedCompletionStatus", {port, uint32_t(k), uint32_t(i + 1), 0x1000}), 1u);
      return;
    }
    const uint32_t o = Alloc(12);
    for (;;) {
      if (K32("GetQueuedCompletionStatus", {port, o, o + 4, o + 8, 300}) == 0) break;
      got[i - 2].push_back(Rd32(o + 4) << 16 | Rd32(o));
    }
    EXPECT_EQ(LastError(), kTimeout);
  });
  std::vector<uint32_t> all;
  for (auto& g : got) {
    uint32_t last[3] = {0, 0, 0};
    bool seen[3] = {false, false, false};
    for (uint32_t v : g) {
      const uint32_t key = v >> 16, n = v & 0xFFFF;
      if (seen[key]) EXPECT_GT(n, last[key]);
      seen[key] = true;
      last[key] = n;
      all.push_back(v);
    }
  }
  std::sort(all.begin(), all.end());
  ASSERT_EQ(all.size(), size_t(2 * kPerProducer));
  for (int k = 0; k < 2 * kPerProducer; ++k)
    EXPECT_EQ(all[k], uint32_t((k / kPerProducer + 1) << 16 | (k % kPerProducer)));
}

TEST_F(K32Objects, CompletionStatusesBecomeWin32Errors) {
  const struct {
    uint32_t status, error;
  } table[] = {{0xC0000001u, 31},   {0xC00000B5u, 121},  {0xC0000120u, 995}, {0xC000020Du, 64},
               {0xC000023Cu, 1231}, {0xC000023Du, 1232}, {0xC0000241u, 1236}};
  const uint32_t port = K32("CreateIoCompletionPort", {kInfinite, 0, 0, 0});
  const auto obj = GetHandle(port);
  const uint32_t out = Alloc(12);
  for (const auto& row : table) {
    PostCompletion(obj.get(), 9, 8, 7, row.status);
    EXPECT_EQ(K32("GetQueuedCompletionStatus", {port, out, out + 4, out + 8, 0}), 0u);
    EXPECT_EQ(LastError(), row.error) << std::hex << row.status;
    EXPECT_EQ(Rd32(out), 9u);  // the packet's values are still delivered
    EXPECT_EQ(Rd32(out + 8), 7u);
  }
}

}  // namespace
}  // namespace talvo
