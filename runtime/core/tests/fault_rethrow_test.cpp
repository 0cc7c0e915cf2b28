// The fault handler's delivery road with a stand-in for the guest's
// exception handlers (this binary's RaiseAccessViolation replaces the
// runtime's, which takes no violation yet): a handler that continues has the
// faulting access retried; one that unwinds has its GuestResume rethrown
// from the faulting instruction, through the faulting function's frame, to
// the lifted-style frame that catches it.
#include <sys/mman.h>

#include <sys/stat.h>
#include <unistd.h>
#include <unwind.h>

#include <cstdio>
#include <initializer_list>
#include <regex>

#include <gtest/gtest.h>

#include "runtime/core/fault.h"
#include "runtime/core/hle.h"
#include "runtime/core/process.h"
#include "runtime/lifted.h"
#include "x87/sse.h"

namespace talvo {

namespace {
enum class Mode { Continue, Unwind, FaultAgain };
Mode g_mode = Mode::Continue;
int g_calls = 0;
int g_depth_seen = -1;
uint32_t g_mxcsr_seen = 0;
// The functions on the host stack when the handler ran, innermost first:
// the handler's own, then the faulting function and its callers.
const void* g_fault_frames[64];
int g_fault_frame_count = 0;

void RecordFaultFrames() {
  g_fault_frame_count = 0;
  _Unwind_Backtrace(
      [](_Unwind_Context* context, void*) {
        int before = 0;  // a return address points past its call
        const uintptr_t ip = _Unwind_GetIPInfo(context, &before);
        g_fault_frames[g_fault_frame_count++] = _Unwind_FindEnclosingFunction(reinterpret_cast<void*>(ip - !before));
        return g_fault_frame_count < 64 ? _URC_NO_REASON : _URC_END_OF_STACK;
      },
      nullptr);
}

// The innermost of `fns` on that stack, or null.
const void* InnermostOf(std::initializer_list<const void*> fns) {
  for (int i = 0; i < g_fault_frame_count; ++i)
    for (const void* fn : fns)
      if (g_fault_frames[i] == fn) return fn;
  return nullptr;
}
}  // namespace

namespace hle {
bool RaiseAccessViolation(Ctx& c, bool write, uint32_t address) {
  ++g_calls;
  g_depth_seen = t_fault_depth;
  g_mxcsr_seen = c.mxcsr;
  RecordFaultFrames();
  // Host float work of the handlers: none of its flags are the guest's.
  volatile double zero = 0;
  volatile double quotient = 1 / zero;
  (void)quotient;
  if (g_mode == Mode::Unwind) throw GuestResume{address, write ? 1u : 0u, 0};
  if (g_mode == Mode::FaultAgain) {  // a guest handler that faults itself
    if (t_fault_depth == 8) fprintf(stderr, "eight deliveries nested\n");
    return Rd32(address + 0x1000) != 0;
  }
  return g_proc->memory.Commit(address & ~0xFFFu, 0x1000, Prot::ReadWrite);
}
}  // namespace hle

namespace {

[[gnu::noinline]] void Store(uint32_t address, uint32_t value) {
  lift::Wr<uint32_t>(g_guest_base, address, value);
}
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
// pads for trapping instructions, so no frame takes the exception. The store
// is lifted code's, forced inline at any optimization (Wr32 is a call at -O0).
[[gnu::noinline]] uint32_t GuardedInline(uint32_t address) {
  try {
    g_nothing(0, 0);
    lift::Wr<uint32_t>(g_guest_base, address, 0xABCD);
    return 0;
  } catch (const GuestResume& r) {
    return r.target;
  }
}

// Shaped like a lifted function that keeps the guest's MXCSR flags in the
// host: an inexact quotient before the faulting store, an overflowing
// product after it. With `aside` the store is x87 work, which sets the
// host's MXCSR aside and raises a flag of its own on the host.
[[gnu::noinline]] uint32_t KeptFlagsAroundAFault(Ctx& c, uint32_t address, bool aside) {
  try {
    const sse::HostFlags hf(c);
    bool xd = false;
    Xmm d{}, s{};
    d.SetF64(0, 0x3FF0000000000000ull);  // 1
    s.SetF64(0, 0x4008000000000000ull);  // 3
    sse::ArithKnown<0>(c, sse::kDiv, true, 1, d, s, 0x401000, xd, hf.On());
    if (aside) {
      sse::LibraryMxcsr x87(c);
      volatile double zero = 0;
      volatile double quotient = 1 / zero;
      (void)quotient;
      g_store(address, 0xABCD);
    } else {
      g_store(address, 0xABCD);
    }
    d.SetF64(0, 0x7FE0000000000000ull);  // 2^1023
    s.SetF64(0, 0x4000000000000000ull);  // 2
    sse::ArithKnown<0>(c, sse::kMul, true, 1, d, s, 0x401004, xd, hf.On());
    return 0;
  } catch (const GuestResume& r) {
    return r.target;
  }
}

// A locked operation whose operand crosses a 16-byte boundary (arm64's
// striped-lock tier), called as lifted code calls it.
bool (*volatile g_cas_across)(uint8_t*, const void*, const void*, void*, size_t) = lift::detail::CasAcross;
[[gnu::noinline]] uint32_t LockedAcross(uint32_t address) {
  try {
    const uint32_t expected = 0, desired = 7;
    uint32_t seen;
    return g_cas_across(g_guest_base + address, &expected, &desired, &seen, 4) ? 0 : 1;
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

// Flags the interrupted code kept in the host reach the handlers in the
// context, and nothing the handlers do on the host reaches the guest's
// flags, whether the handler continues or unwinds.
TEST_F(FaultRethrow, HandlersSeeTheFlagsTheHostKept) {
  // The host's MXCSR, which the function gives back as it found it.
  const auto host_state = [] {
#if defined(__x86_64__)
    return sse::HostMxcsr();
#else
    return 0u;
#endif
  };
  const uint32_t host = host_state();
  struct Case {
    Mode mode;
    bool aside;
    uint32_t address, result, after;
  } cases[] = {
      {Mode::Continue, false, 0x5200010, 0, 0x1F80 | sse::kMxPE | sse::kMxOE},
      {Mode::Unwind, false, 0x6200020, 0x6200020, 0x1F80 | sse::kMxPE},
      {Mode::Continue, true, 0x5300010, 0, 0x1F80 | sse::kMxPE | sse::kMxOE},
      {Mode::Unwind, true, 0x6300020, 0x6300020, 0x1F80 | sse::kMxPE},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(testing::Message() << "case at " << std::hex << k.address);
    g_mode = k.mode;
    Ctx& c = thread->ctx;
    c.mxcsr = 0x1F80;
    EXPECT_EQ(KeptFlagsAroundAFault(c, k.address, k.aside), k.result);
    EXPECT_EQ(g_mxcsr_seen, 0x1F80u | sse::kMxPE);
    EXPECT_EQ(c.mxcsr, k.after);
    EXPECT_EQ(c.mxcsr_in_host, 0u);
    EXPECT_EQ(host_state(), host);
  }
}

TEST_F(FaultRethrow, UnwindReachesTheCatchingFrame) {
  g_mode = Mode::Unwind;
  for (int i = 0; i < 3; ++i) EXPECT_EQ(Guarded(0x6000020), 0x6000020u + 1u);  // a write
  EXPECT_EQ(g_calls, 3);
  EXPECT_EQ(t_fault_depth, 0);
}

// A handler that unwinds from a fault of the locked operation leaves its lock
// free: the same operand, there now, is reached again (the second call would
// never return with the lock still held).
TEST_F(FaultRethrow, UnwindFromALockedOperationAcrossABoundaryLeavesNoLock) {
  g_mode = Mode::Unwind;
  const uint32_t address = 0x560000E;  // four bytes across 0x5600010
  EXPECT_EQ(LockedAcross(address), address);
  ASSERT_TRUE(g_proc->memory.Commit(0x5600000, 0x1000, Prot::ReadWrite));
  EXPECT_EQ(LockedAcross(address), 0u);
  EXPECT_EQ(Rd32(address), 7u);
}

// The fault the next test rethrows is in the catching function's own code,
// not in a callee whose call the catch covers: of the functions that store,
// the innermost on the stack at the fault is GuardedInline.
TEST_F(FaultRethrow, InlineStoreFaultsInTheCatchingFunction) {
  g_mode = Mode::Continue;
  const void* const guarded_inline = reinterpret_cast<const void*>(&GuardedInline);
  const void* const store = reinterpret_cast<const void*>(&Store);
  const void* const wr32 = reinterpret_cast<const void*>(static_cast<void (*)(uint32_t, uint32_t)>(&Wr32));
  EXPECT_EQ(GuardedInline(0x5400040), 0u);
  EXPECT_EQ(Rd32(0x5400040), 0xABCDu);
  EXPECT_EQ(InnermostOf({guarded_inline, store, wr32}), guarded_inline);
  // The same walk finds the callee for a store made in one.
  EXPECT_EQ(Guarded(0x5500080), 0u);
  EXPECT_EQ(InnermostOf({guarded_inline, store, wr32}), store);
}

TEST_F(FaultRethrow, UncatchableRethrowEndsWith4) {
  g_mode = Mode::Unwind;
  // It passes the catching frame; escaping a thread body ends the run.
  EXPECT_EXIT([]() noexcept { GuardedInline(0x6100040); }(), ::testing::ExitedWithCode(4),
              "FATAL: cannot resume after a guest exception from a fault on this host");
}

TEST_F(FaultRethrow, NinthNestedFaultEndsTheRun) {
  g_mode = Mode::FaultAgain;
  EXPECT_EXIT(Guarded(0x7100000), ::testing::ExitedWithCode(3),
              "eight deliveries nested\nFATAL: SIGSEGV: guest memory fault at guest 07108000 \\(a fault while "
              "delivering faults\\)");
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

namespace talvo {
namespace {

// Guest-address expressions (FATAL_DUMP, STALL_TAG) on a committed page
// whose first word points at itself.
TEST_F(FaultRethrow, GuestAddressExpressions) {
  const uint32_t page = 0x5100000;
  ASSERT_TRUE(g_proc->memory.Commit(page, 0x1000, Prot::ReadWrite));
  Wr32(page, page);
  Wr32(page + 0xFFC, 0x11223344);
  struct Case {
    const char* text;
    bool ok;
    uint32_t value;
  } cases[] = {
      {"0x401000+0x10*2", true, 0x401020},
      {"1-2", true, 0xFFFFFFFF},
      {"010+0X10", true, 8 + 16},
      {"0x80000000*2+3", true, 3},
      {"[0x5100FFC]", true, 0x11223344},
      {"[0x5100FFC]-[0x5100000]", true, 0x11223344u - page},
      {"[[[[[[[[0x5100000]]]]]]]]", true, page},   // eight brackets
      {"[[[[[[[[[0x5100000]]]]]]]]]", false, 0},  // nine
      {"[0x5100FFD]", false, 0},                   // its last byte is not committed
      {"[0x5101000]", false, 0},
      {"0x100000000", false, 0},
      {"0xFFFFFFFF", true, 0xFFFFFFFF},
      {"2*", false, 0},
      {"2*[1]", false, 0},
      {"1 +2", false, 0},
      {"+1", false, 0},
      {"[1", false, 0},
      {"1]", false, 0},
      {"", false, 0},
  };
  for (const Case& c : cases) {
    uint32_t v = 0xDEAD;
    EXPECT_EQ(EvalGuestExpr(c.text, &v), c.ok) << c.text;
    if (c.ok) EXPECT_EQ(v, c.value) << c.text;
  }
}

TEST_F(FaultRethrow, ReportPathsByKind) {
  setenv("XDG_DATA_HOME", "/tmp/rt3_report_paths", 1);
  const std::string pid = std::to_string(getpid());
  EXPECT_TRUE(std::regex_match(ReportPath("crash"),
                               std::regex("/tmp/rt3_report_paths/rethrow/crashes/crash-[0-9]+-" + pid + "\\.txt")));
  EXPECT_TRUE(std::regex_match(ReportPath("hang"),
                               std::regex("/tmp/rt3_report_paths/rethrow/hangs/hang-[0-9]+-" + pid + "\\.txt")));
  struct stat st;
  EXPECT_EQ(stat("/tmp/rt3_report_paths/rethrow/crashes", &st), 0);
}

}  // namespace
}  // namespace talvo
