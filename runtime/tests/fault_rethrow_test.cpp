// The fault handler's delivery road with a stand-in for the guest's
// exception handlers (this binary's RaiseAccessViolation replaces the
// runtime's, which takes no violation yet): a handler that continues has the
// faulting access retried; one that unwinds has its GuestResume rethrown
// from the faulting instruction, through the faulting function's frame, to
// the lifted-style frame that catches it.
#include <sys/mman.h>

#include <gtest/gtest.h>

#include "runtime/fault.h"
#include "runtime/hle.h"
#include "runtime/process.h"

namespace talvo {

namespace {
enum class Mode { Continue, Unwind };
Mode g_mode = Mode::Continue;
int g_calls = 0;
int g_depth_seen = -1;
}  // namespace

namespace hle {
bool RaiseAccessViolation(Ctx&, bool write, uint32_t address) {
  ++g_calls;
  g_depth_seen = t_fault_depth;
  if (g_mode == Mode::Unwind) throw GuestResume{address, write ? 1u : 0u, 0};
  return g_proc->memory.Commit(address & ~0xFFFu, 0x1000, Prot::ReadWrite);
}
}  // namespace hle

namespace {

[[gnu::noinline]] void Store(uint32_t address, uint32_t value) { Wr32(address, value); }
// Called through a pointer: a direct call to a function the compiler sees
// cannot throw would not be covered by the catch below.
void (*volatile g_store)(uint32_t, uint32_t) = Store;

// Shaped like a lifted function with a resume site: the fault happens in a
// callee, the catch is here.
[[gnu::noinline]] uint32_t Guarded(uint32_t address) {
  try {
    g_store(address, 0xABCD);
    return 0;
  } catch (const GuestResume& r) {
    return r.target + r.ebp;  // the write flag travels in ebp here
  }
}

void Nothing(uint32_t, uint32_t) {}
void (*volatile g_nothing)(uint32_t, uint32_t) = Nothing;

// The fault in the catching function itself: this compiler has no landing
// pads for trapping instructions, so no frame takes the exception.
[[gnu::noinline]] uint32_t GuardedInline(uint32_t address) {
  try {
    g_nothing(0, 0);
    Wr32(address, 0xABCD);
    return 0;
  } catch (const GuestResume& r) {
    return r.target;
  }
}

class FaultRethrow : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    g_proc = new GuestProcess;
    g_proc->config.name = "rethrow";
    ASSERT_TRUE(g_proc->memory.Reserve());
    g_guest_base = g_proc->memory.base();
    thread = new Thread;
    InstallSignalStack();
    InstallFaultHandlers();
  }
  void SetUp() override {
    t_current = thread;
    g_calls = 0;
  }
  void TearDown() override { t_current = nullptr; }
  static Thread* thread;
};
Thread* FaultRethrow::thread = nullptr;

TEST_F(FaultRethrow, ContinuedAccessIsRetried) {
  g_mode = Mode::Continue;
  EXPECT_EQ(Guarded(0x5000010), 0u);
  EXPECT_EQ(Rd32(0x5000010), 0xABCDu);
  EXPECT_EQ(g_calls, 1);
  EXPECT_EQ(g_depth_seen, 1);
  EXPECT_EQ(t_fault_depth, 0);
}

TEST_F(FaultRethrow, UnwindReachesTheCatchingFrame) {
  g_mode = Mode::Unwind;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Guarded(0x6000020), 0x6000020u + 1u);  // a write
  EXPECT_EQ(g_calls, 3);
  EXPECT_EQ(t_fault_depth, 0);
}

TEST_F(FaultRethrow, UncatchableRethrowEndsWith4) {
  g_mode = Mode::Unwind;
  // It passes the catching frame; escaping a thread body ends the run.
  EXPECT_EXIT([]() noexcept { GuardedInline(0x6100040); }(), ::testing::ExitedWithCode(4),
              "FATAL: cannot resume after a guest exception from a fault on this host");
}

TEST_F(FaultRethrow, NotDeliveredInsideEmulatedCalls) {
  g_mode = Mode::Continue;
  EXPECT_EXIT(
      {
        hle::t_hle_depth = 1;
        Guarded(0x7000030);
      },
      ::testing::ExitedWithCode(3), "guest memory fault at guest 07000030 \\(inside a runtime \\(HLE\\) call");
}

}  // namespace
}  // namespace talvo
