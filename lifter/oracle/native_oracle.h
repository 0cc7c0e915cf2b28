// The instruction oracle, test side: runs x86 bytes natively in a runner
// process and the lifted function of the same bytes in this process, from one
// register, flag, x87/SSE and memory state, and compares where they end. The
// runner is the 32-bit one (native32_runner.c) where this processor runs
// 32-bit programs, else the 64-bit one (native64_runner.c), which re-encodes
// the snippet for 64-bit mode with the same 32-bit meaning and refuses the
// instructions that have none; those go to the 32-bit runner under
// qemu-i386, a second opinion that is not the processor.
//
// Addresses are the runner's fixed regions (native_proto.h): code at its own
// guest address in [N32_CODE_BASE, +N32_CODE_SIZE), one data range inside
// [N32_DATA_BASE, +N32_DATA_SIZE). The lifted side sees the same addresses in
// a guest arena of its own. A snippet ends natively at the first int3 it
// reaches; by convention the stack holds kSentinel as the return address, so
// "instruction + ret" ends at kSentinel on both sides.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "lifter/oracle/native_proto.h"
#include "runtime/contract/ctx.h"

namespace talvo::oracle {

// An int3 address of the code region that no snippet occupies.
inline constexpr uint32_t kSentinel = N32_CODE_BASE + N32_CODE_SIZE - 0x10;

using Cpu = N32Cpu;

struct Case {
  uint32_t code_addr = 0;
  std::vector<uint8_t> code;
  uint32_t entry = 0;  // 0: code_addr
  uint32_t mem_addr = N32_DATA_BASE;
  std::vector<uint8_t> mem;
  uint32_t flags = 0;  // N32_LOAD_FPU, N32_LOAD_SSE, N32_SET_FS
  uint32_t fs_base = 0;
  Cpu cpu{};
};

// Who answered a native run.
enum class Checker { kProcessor, kQemu };

// How a run ended, on either side.
struct Outcome {
  uint32_t stop = 0;  // N32_STOP_TRAP: reached eip; else SIGFPE, SIGTRAP, SIGSEGV ...
  uint32_t eip = 0;
  Cpu cpu{};
  std::vector<uint8_t> mem;
  // kQemu: the 64-bit runner refused the snippet and the 32-bit one answered
  // (under qemu-i386 where the kernel refuses 32-bit programs); `refused`
  // says which instruction and why, "name: reason".
  Checker checker = Checker::kProcessor;
  std::string refused;
};

// The native side: the processor's runner as a child process, and the
// 32-bit runner under qemu-i386 for what the 64-bit one refuses, started when
// first needed. One per test binary is enough.
class NativeRunner {
 public:
  // `path32` is native32_runner; native64_runner lies beside it. The 64-bit
  // runner answers for the processor where the probe finds no 32-bit
  // programs on it, or always with `always64` (so that it is tested where
  // both run).
  explicit NativeRunner(const std::string& path32, bool always64 = false);
  ~NativeRunner();
  NativeRunner(const NativeRunner&) = delete;
  NativeRunner& operator=(const NativeRunner&) = delete;

  bool ok() const { return processor_.pid > 0; }
  // False with a message when a runner cannot be reached.
  bool Run(const Case& c, Outcome& out, std::string& error);

 private:
  struct Child {
    int pid = -1;
    int to = -1, from = -1;
    std::string path;
    void Start(const std::string& exe);
    void Stop();
    bool Exchange(const Case& c, Outcome& out, std::string& error);
  };
  std::string path32_;
  Child processor_, qemu_;
};

// The 64-bit runner's path beside the 32-bit one's.
std::string Native64Path(const std::string& path32);

// --- the lifted side ------------------------------------------------------

using LiftedFnPtr = void (*)(Ctx&);

// Thrown by the test runtime's non-returning entry points (Trap,
// RaiseDivideError, BadJump, Unreachable, Unimplemented, Dispatch to an
// unknown target) so that a test sees where lifted code left.
struct LiftedStop {
  enum Kind { kTrap, kDivide, kBadJump, kUnreachable, kUnimplemented, kDispatch } kind;
  uint32_t site;
  uint32_t target;
  std::string text;
};

// The guest arena of the lifted side: reserved once, with the runner's code
// and data regions committed. Sets the runtime's guest base.
void EnsureArena();
// Host address of guest address 0 in that arena.
uint8_t* ArenaBase();

// Functions Dispatch may reach (indirect calls and jumps of the snippets).
void RegisterLifted(uint32_t address, LiftedFnPtr fn);

// Runs fn from the case's state (memory, registers, flags, fs base, x87 and
// SSE state) and fills the outcome: a normal return is a stop at kSentinel
// with the return address popped, as the native ret to the sentinel; a
// LiftedStop becomes the signal the processor would raise (kDivide SIGFPE,
// kTrap SIGTRAP) at its site, and any other kind the stop 0xFFFFFFFF.
void RunLifted(LiftedFnPtr fn, const Case& c, Outcome& out, LiftedStop* stop = nullptr);

// The two halves of RunLifted, for runners that set up more of the state
// themselves: the Ctx with the case's registers, flags, fs base and SSE
// state; and the call of fn on it, recording the registers, flags, SSE state
// and the stop into out (memory and x87 state are the caller's).
Ctx CtxFor(const Case& c);
void CallAndRecord(LiftedFnPtr fn, Ctx& c, Outcome& out, LiftedStop* stop);

// x87 state transfer between an FNSAVE image and Ctx::fpu, for tests that
// link libtalvo_x87 (the oracle does not): when set, RunLifted loads the
// case's image into c.fpu (N32_LOAD_FPU) and always stores c.fpu back into
// the outcome's image.
extern void (*g_fpu_in)(Ctx& c, const uint8_t* fsave);
extern void (*g_fpu_out)(const Ctx& c, uint8_t* fsave);

// --- comparing ------------------------------------------------------------

struct CompareMask {
  uint32_t eflags = 0x8D5 | 0x400;  // the arithmetic flags and DF
  uint8_t regs = 0xFF;              // bit i: compare regs[i]
  bool memory = true;
  bool eip = true;
  // x87: control word, status word (with sw_mask), tag word and the eight
  // 80-bit registers of the FNSAVE images; not their instruction and operand
  // pointers, selectors and opcode, which depend on the processor's mode.
  bool fpu = false;
  uint16_t sw_mask = 0xFFFF;
  // SSE: MXCSR and the eight XMM registers.
  bool sse = false;
};

// Empty when equal under the mask, else one line per difference.
std::string Compare(const Outcome& native, const Outcome& lifted, const CompareMask& mask = {});

// A readable state for failure messages.
std::string Describe(const Cpu& cpu);

// True when this host's kernel refuses 32-bit x86 programs and runs them
// through qemu-i386 instead (scripts/install_deps.sh registers it then).
bool Native32Emulated();
// True when a 64-bit process of this host can switch to 32-bit code (a far
// jump to the 32-bit user code segment, probed in a child process).
bool CompatibilityModeRuns();
// True when the 32-bit runner runs on the processor: compatibility mode
// works and 32-bit programs are not handed to qemu. Else the 64-bit runner
// answers for the processor. Probed once.
bool ProcessorRuns32Bit();

// --- who checked a form test's rows -----------------------------------------

// The rows of a form test by who checked them: the processor, or qemu-i386,
// counted by its refusal ("name: reason").
struct CheckerCounts {
  int processor = 0;
  std::map<std::string, int> qemu;

  void Add(const Outcome& native);  // one row, by its native outcome
  int QemuRows() const;
  // "processor checked N, qemu checked M (refusal xK; ...)".
  std::string Summary() const;
};

// What a form test fails on in those counts, one line each (empty when
// nothing): qemu checked an instruction that `listed` (the instructions
// expected to go to qemu, named as in the refusals) does not name; and where
// the processor runs no 32-bit programs, a listed instruction no row needed
// any more and a processor share below 95% of the rows; where it runs them,
// any row qemu checked. `list` names the list in the messages.
std::vector<std::string> CheckerFaults(const CheckerCounts& counts, const std::set<std::string>& listed,
                                       bool processor_runs_32bit, const std::string& list);

}  // namespace talvo::oracle
