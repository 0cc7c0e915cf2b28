// The cost of a guest exception: an access violation delivered to a guest
// handler that pages the memory in and continues, from the host fault to the
// retried instruction, beside the same decommit and commit without a fault;
// and a RaiseException that a handler continues (no host fault).
#include <benchmark/benchmark.h>

#include "runtime/kernel32/tests/win32_rig.h"

namespace talvo {
namespace {

using test::Win32Rig;

// A registration record on the guest stack whose handler is a stand-in.
uint32_t LinkHandler(Ctx& c, uint32_t handler) {
  c.esp -= 8;
  Wr32(c.esp, Rd32(c.fs));
  Wr32(c.esp + 4, handler);
  Wr32(c.fs, c.esp);
  return c.esp;
}

struct Paged {
  uint32_t region = 0;
  Paged() {
    Win32Rig::Init();
    region = g_proc->allocator.Reserve(0, 0x10000, false);
  }
};

void BM_FaultDeliveredAndContinued(benchmark::State& state) {
  static Paged paged;
  const uint32_t page = paged.region;
  Ctx& c = Win32Rig::C();
  const uint32_t head = Rd32(c.fs), esp = c.esp;
  LinkHandler(c, Win32Rig::GuestFunction(0, [page](Ctx&) {
    g_proc->allocator.Commit(page, 0x1000, Prot::ReadWrite);
    return 0u;
  }));
  volatile uint32_t* p = reinterpret_cast<volatile uint32_t*>(GPtr(page));
  uint32_t i = 0;
  for (auto _ : state) {
    g_proc->allocator.Decommit(page, 0x1000);
    *p = ++i;  // faults; the handler commits; the store is retried
  }
  if (*p != i) state.SkipWithError("the faulting store was not carried out");
  Wr32(c.fs, head);
  c.esp = esp;
}
BENCHMARK(BM_FaultDeliveredAndContinued);

void BM_DecommitCommitWithoutFault(benchmark::State& state) {
  static Paged paged;
  const uint32_t page = paged.region;
  volatile uint32_t* p = reinterpret_cast<volatile uint32_t*>(GPtr(page));
  uint32_t i = 0;
  for (auto _ : state) {
    g_proc->allocator.Decommit(page, 0x1000);
    g_proc->allocator.Commit(page, 0x1000, Prot::ReadWrite);
    *p = ++i;
  }
}
BENCHMARK(BM_DecommitCommitWithoutFault);

void BM_RaiseExceptionContinued(benchmark::State& state) {
  Win32Rig::Init();
  Ctx& c = Win32Rig::C();
  const uint32_t head = Rd32(c.fs), esp = c.esp;
  LinkHandler(c, Win32Rig::GuestFunction(0, [](Ctx&) { return 0u; }));
  for (auto _ : state) Win32Rig::K32("RaiseException", {0xE0000001, 0, 0, 0});
  Wr32(c.fs, head);
  c.esp = esp;
}
BENCHMARK(BM_RaiseExceptionContinued);

}  // namespace
}  // namespace talvo

BENCHMARK_MAIN();
