// Cost of the two ways lifted code leaves a function through a computed
// target: an indirect call into a lifted function of the executable, and a
// call through an import slot into an emulated function.
#include <benchmark/benchmark.h>

#include <cstdlib>

#include "runtime/core/dispatch.h"
#include "runtime/core/hle.h"
#include "runtime/core/process.h"

namespace talvo {
namespace {

// Lies inside the block that Setup commits, 0x7F200000 up to 0x7F300000, so the words pushed below
// it land in writable memory.
constexpr uint32_t kStackTop = 0x7F2F0000;

// Pops just the return address, as a plain near return does, which leaves esp level from one
// iteration to the next.
void Ret(Ctx& c) { c.esp += 4; }
uint32_t AddArgs(Ctx& c) { return hle::Arg(c, 0) + hle::Arg(c, 1); }
hle::Registrar reg("benchdll.dll", "AddArgs", 2, AddArgs);

const LiftedFn kRows[] = {{0x401000, Ret}};

// Runs its body once per process, whichever benchmark comes first. The rows must be registered
// before InitDispatch, which ends the run without them, and g_proc must be set because
// InitDispatch reads the executable image through it.
void Setup() {
  static bool done = [] {
    auto* p = new GuestProcess;
    p->config.name = "rtbench";
    if (!p->memory.Reserve()) std::abort();
    g_proc = p;
    g_guest_base = p->memory.base();
    if (!p->memory.Commit(0x7F200000, 0x100000, Prot::ReadWrite)) std::abort();
    p->exe.base = 0x400000;
    p->exe.size = 0x100000;
    p->exe.sections.push_back({".text", 0x401000, 0x80000, 0x60000020});
    RegisterLiftedFunctions(kRows, 1);
    InitDispatch();
    return true;
  }();
  (void)done;
}

void BM_DispatchLifted(benchmark::State& state) {
  Setup();
  Ctx c{};
  c.esp = kStackTop;
  for (auto _ : state) {
    c.esp -= 4;
    Wr32(c.esp, 0x401005);
    Dispatch(c, 0x401000, 0x401000);
    benchmark::DoNotOptimize(c.esp);
  }
}
BENCHMARK(BM_DispatchLifted);

void BM_DispatchImportThunk(benchmark::State& state) {
  Setup();
  const uint32_t thunk = hle::ImportThunk("BENCHDLL", "AddArgs");
  Ctx c{};
  c.esp = kStackTop;
  for (auto _ : state) {
    // Room for a return address and two 4-byte arguments. The loop never resets esp, so the call
    // itself has to take all 12 bytes off again.
    c.esp -= 12;
    Wr32(c.esp, 0x401005);
    Wr32(c.esp + 4, 1);
    Wr32(c.esp + 8, 2);
    Dispatch(c, thunk, 0x401000);
    benchmark::DoNotOptimize(c.eax);
  }
}
BENCHMARK(BM_DispatchImportThunk);

// Makes the same call without Dispatch's range checks, so the gap to BM_DispatchImportThunk is the
// price of the dispatch.
void BM_CallThunkDirect(benchmark::State& state) {
  Setup();
  const uint32_t thunk = hle::ImportThunk("BENCHDLL", "AddArgs");
  Ctx c{};
  c.esp = kStackTop;
  for (auto _ : state) {
    c.esp -= 12;
    Wr32(c.esp, 0x401005);
    Wr32(c.esp + 4, 1);
    Wr32(c.esp + 8, 2);
    hle::CallThunk(c, thunk);
    benchmark::DoNotOptimize(c.eax);
  }
}
BENCHMARK(BM_CallThunkDirect);

}  // namespace
}  // namespace talvo

BENCHMARK_MAIN();
