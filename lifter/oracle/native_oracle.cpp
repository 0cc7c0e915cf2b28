/*
 * Runs a small 32-bit code snippet two ways and reports where the results differ. On the native
 * side, NativeRunner sends a Case over pipes to a runner process and reads back an Outcome; a
 * snippet that runner refuses goes to a second runner, started on first need. On the lifted side,
 * RunLifted loads the same Case into a process-wide guest arena and a Ctx, calls the lifted
 * function and records an Outcome of the same shape. Compare then lists the differences a mask
 * lets through. CheckerCounts and CheckerFaults tally which checker handled each row and test that
 * against a list of expected refusals.
 */
#include "lifter/oracle/native_oracle.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <sstream>

#include "image/guest_memory.h"

namespace talvo {
extern uint8_t* g_guest_base;
}

namespace talvo::oracle {

namespace {

// A pipe may take fewer bytes than offered, so the loop goes on from where the last write stopped.
// A zero or failed write ends it with false; n == 0 succeeds without a system call.
bool WriteAll(int fd, const void* p, size_t n) {
  const uint8_t* b = static_cast<const uint8_t*>(p);
  while (n) {
    ssize_t k = write(fd, b, n);
    if (k <= 0) return false;
    b += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// A read of 0 means the runner closed its end, normally by exiting, and counts as failure even
// when part of the data has arrived.
bool ReadAll(int fd, void* p, size_t n) {
  uint8_t* b = static_cast<uint8_t*>(p);
  while (n) {
    ssize_t k = read(fd, b, n);
    if (k <= 0) return false;
    b += k;
    n -= static_cast<size_t>(k);
  }
  return true;
}

// In the order of cpu.regs, which is the instruction encoding's order: esp is index 4, between ebx
// and ebp.
const char* const kRegNames[8] = {"eax", "ecx", "edx", "ebx", "esp", "ebp", "esi", "edi"};

}  // namespace

// Reports no error itself: if a pipe or the fork fails, pid keeps its old value and the next
// Exchange says that the runner is not running.
void NativeRunner::Child::Start(const std::string& exe) {
  path = exe;
  // Writing to a runner that has died must fail in WriteAll instead of killing this process. The
  // setting holds for the whole process.
  signal(SIGPIPE, SIG_IGN);
  // Close-on-exec: a runner started later must not hold this one's input
  // open, or it never sees its end.
  int in[2], out[2];
  if (pipe2(in, O_CLOEXEC) != 0) return;
  if (pipe2(out, O_CLOEXEC) != 0) {
    close(in[0]);
    close(in[1]);
    return;
  }
  const pid_t child = fork();
  if (child == 0) {
    // dup2 copies do not inherit close-on-exec, so descriptors 0 and 1 survive the exec while the
    // original pipe ends go away. Stderr stays shared, which lets the runner's messages through.
    dup2(in[0], 0);
    dup2(out[1], 1);
    close(in[0]);
    close(in[1]);
    close(out[0]);
    close(out[1]);
    execl(exe.c_str(), exe.c_str(), static_cast<char*>(nullptr));
    // Reached only if the exec failed. The parent sees it at its first Exchange, as exit status
    // 127.
    _exit(127);
  }
  // The parent must drop its copy of the runner's output end, or ReadAll would never see end of
  // file after the runner dies.
  close(in[0]);
  close(out[1]);
  if (child < 0) {
    close(in[1]);
    close(out[0]);
    return;
  }
  pid = child;
  to = in[1];
  from = out[0];
}

// The pipes are closed before the wait because end of input is what makes the runner leave its
// loop; waiting first would hang.
void NativeRunner::Child::Stop() {
  if (pid <= 0) return;
  close(to);
  close(from);
  int status = 0;
  waitpid(pid, &status, 0);
  pid = -1;
}

bool NativeRunner::Child::Exchange(const Case& c, Outcome& out, std::string& error) {
  if (pid <= 0) {
    error = "the native runner " + (path.empty() ? std::string("(none)") : path) + " is not running";
    return false;
  }
  N32Request req{};
  req.magic = N32_MAGIC;
  req.flags = c.flags;
  req.code_addr = c.code_addr;
  req.code_len = static_cast<uint32_t>(c.code.size());
  // An entry of 0 stands for the start of the code.
  req.entry = c.entry ? c.entry : c.code_addr;
  req.mem_addr = c.mem_addr;
  req.mem_len = static_cast<uint32_t>(c.mem.size());
  req.fs_base = c.fs_base;
  req.cpu = c.cpu;
  N32Response resp{};
  // The reply carries no length for the memory: the runner sends back as many bytes as the request
  // had, after a refusal too, so the buffer is sized beforehand.
  out.mem.resize(c.mem.size());
  if (!WriteAll(to, &req, sizeof req) || !WriteAll(to, c.code.data(), c.code.size()) ||
      !WriteAll(to, c.mem.data(), c.mem.size()) || !ReadAll(from, &resp, sizeof resp) ||
      !ReadAll(from, out.mem.data(), out.mem.size()) || resp.magic != N32_MAGIC) {
    // Say how it ended: a runner that dies on a snippet names the fault.
    close(to);
    close(from);
    int status = 0;
    waitpid(pid, &status, 0);
    // 0 and not -1: Run starts the qemu runner only at -1, so one that died is not started again
    // for each later case, and Stop skips it.
    pid = 0;
    error = "the native runner " + path + " stopped answering (" +
            (WIFSIGNALED(status) ? "signal " + std::to_string(WTERMSIG(status))
                                 : "exit status " + std::to_string(WEXITSTATUS(status))) +
            "; see its message on stderr)";
    return false;
  }
  out.stop = resp.stop;
  out.eip = resp.eip;
  out.cpu = resp.cpu;
  out.refused.clear();
  // The two fields are fixed arrays, so strnlen bounds the read if no terminator is present.
  // CheckerFaults relies on the "name: reason" form and cuts at the first colon.
  if (resp.stop == N32_STOP_REFUSED)
    out.refused = std::string(resp.refused, strnlen(resp.refused, sizeof resp.refused)) + ": " +
                  std::string(resp.reason, strnlen(resp.reason, sizeof resp.reason));
  return true;
}

// Keeps the directory and replaces the file name: "out/native32_runner" gives
// "out/native64_runner". A path without a slash gives the bare name, which execl looks up in the
// current directory, not in PATH.
std::string Native64Path(const std::string& path32) {
  const size_t slash = path32.rfind('/');
  return (slash == std::string::npos ? std::string() : path32.substr(0, slash + 1)) + "native64_runner";
}

NativeRunner::NativeRunner(const std::string& path32, bool always64) : path32_(path32) {
  processor_.Start(ProcessorRuns32Bit() && !always64 ? path32 : Native64Path(path32));
}

NativeRunner::~NativeRunner() {
  processor_.Stop();
  qemu_.Stop();
}

// False means that a runner failed, not that results differ. A refusal is no failure: the case is
// repeated on the second runner.
bool NativeRunner::Run(const Case& c, Outcome& out, std::string& error) {
  if (!processor_.Exchange(c, out, error)) return false;
  out.checker = Checker::kProcessor;
  if (out.stop != N32_STOP_REFUSED) return true;
  // Saved because the second Exchange clears or overwrites out.refused; it is put back below so
  // that the counts can group qemu rows by reason.
  const std::string refused = out.refused;
  if (qemu_.pid == -1) qemu_.Start(path32_);
  if (!qemu_.Exchange(c, out, error)) return false;
  out.checker = Checker::kQemu;
  out.refused = refused;
  return true;
}

// --- lifted side ------------------------------------------------------------

namespace {

// Set up once, on first use, and never freed. It commits the same code and data addresses as the
// native runner maps, so a Case's addresses hold on both sides.
GuestMemory& Arena() {
  static GuestMemory* memory = [] {
    auto* m = new GuestMemory;
    if (!m->Reserve() || !m->Commit(N32_CODE_BASE, N32_CODE_SIZE, Prot::ReadWriteExecute) ||
        !m->Commit(N32_DATA_BASE, N32_DATA_SIZE, Prot::ReadWrite)) {
      std::fprintf(stderr, "oracle: cannot set up the guest arena\n");
      std::abort();
    }
    return m;
  }();
  return *memory;
}

// A function-local static exists by the time of the first RegisterLifted call, even if that comes
// from another file's static initialiser.
std::map<uint32_t, LiftedFnPtr>& Table() {
  static std::map<uint32_t, LiftedFnPtr> table;
  return table;
}

}  // namespace

// Optional converters between Ctx and the FNSAVE image. While they are null, RunLifted passes no
// x87 state in and leaves the recorded image zero.
void (*g_fpu_in)(Ctx& c, const uint8_t* fsave) = nullptr;
void (*g_fpu_out)(const Ctx& c, uint8_t* fsave) = nullptr;

void EnsureArena() { g_guest_base = Arena().base(); }

uint8_t* ArenaBase() { return Arena().base(); }

// A second registration for the same address replaces the first.
void RegisterLifted(uint32_t address, LiftedFnPtr fn) { Table()[address] = fn; }

LiftedFnPtr FindLifted(uint32_t address) {
  auto it = Table().find(address);
  return it == Table().end() ? nullptr : it->second;
}

Ctx CtxFor(const Case& cs) {
  Ctx c{};
  c.eax = cs.cpu.regs[0];
  c.ecx = cs.cpu.regs[1];
  c.edx = cs.cpu.regs[2];
  c.ebx = cs.cpu.regs[3];
  c.esp = cs.cpu.regs[4];
  c.ebp = cs.cpu.regs[5];
  c.esi = cs.cpu.regs[6];
  c.edi = cs.cpu.regs[7];
  // The same masking as in the native runner, so both sides start with equal flags; bit 1 of
  // eflags always reads as 1.
  c.eflags = (cs.cpu.eflags & N32_EFLAGS_SETTABLE) | 2u;
  c.fs = (cs.flags & N32_SET_FS) ? cs.fs_base : 0;
  // 0x1F80 is the processor's reset value: all SSE exceptions masked, rounding to nearest.
  c.mxcsr = (cs.flags & N32_LOAD_SSE) ? cs.cpu.mxcsr : 0x1F80;
  if (cs.flags & N32_LOAD_SSE) std::memcpy(c.xmm, cs.cpu.xmm, sizeof c.xmm);
  return c;
}

void CallAndRecord(LiftedFnPtr fn, Ctx& c, Outcome& out, LiftedStop* stop_out) {
  out = Outcome{};
  // What a plain return looks like: a trap at kSentinel. Only a LiftedStop changes it.
  out.stop = N32_STOP_TRAP;
  out.eip = kSentinel;
  try {
    fn(c);
  } catch (const LiftedStop& s) {
    out.eip = s.site;
    // Native stops are raw signal numbers, so a divide fault becomes SIGFPE. Other kinds get a
    // value that no signal has.
    out.stop = s.kind == LiftedStop::kDivide ? SIGFPE : s.kind == LiftedStop::kTrap ? SIGTRAP : 0xFFFFFFFFu;
    if (stop_out) *stop_out = s;
  }
  // Read after the try block, so a thrown stop still records the registers as they were at that
  // point; c is passed by reference for this.
  const uint32_t regs[8] = {c.eax, c.ecx, c.edx, c.ebx, c.esp, c.ebp, c.esi, c.edi};
  std::memcpy(out.cpu.regs, regs, sizeof regs);
  out.cpu.eflags = c.eflags;
  out.cpu.mxcsr = c.mxcsr;
  std::memcpy(out.cpu.xmm, c.xmm, sizeof c.xmm);
}

void RunLifted(LiftedFnPtr fn, const Case& cs, Outcome& out, LiftedStop* stop_out) {
  EnsureArena();
  GuestMemory& m = Arena();
  // Remembers the region the previous case used, so that only this is zeroed and not the whole
  // data area. Clearing comes before the copy since the two regions may overlap. The statics and
  // the shared arena mean that calls must not run at the same time.
  static uint32_t last_addr = N32_DATA_BASE, last_len = 0;
  std::memset(m.ptr(last_addr), 0, last_len);
  std::memcpy(m.ptr(cs.mem_addr), cs.mem.data(), cs.mem.size());
  last_addr = cs.mem_addr;
  last_len = static_cast<uint32_t>(cs.mem.size());

  Ctx c = CtxFor(cs);
  if ((cs.flags & N32_LOAD_FPU) && g_fpu_in) g_fpu_in(c, cs.cpu.fsave);
  CallAndRecord(fn, c, out, stop_out);
  // Has to follow CallAndRecord, which starts by resetting out.
  if (g_fpu_out) g_fpu_out(c, out.cpu.fsave);
  out.mem.assign(m.ptr(cs.mem_addr), m.ptr(cs.mem_addr) + cs.mem.size());
}

// --- comparing --------------------------------------------------------------

std::string Compare(const Outcome& native, const Outcome& lifted, const CompareMask& mask) {
  std::string diff;
  char line[160];
  if (mask.eip && (native.stop != lifted.stop || native.eip != lifted.eip)) {
    std::snprintf(line, sizeof line, "end: native stop %u at %08X, lifted stop %u at %08X\n", native.stop,
                  native.eip, lifted.stop, lifted.eip);
    diff += line;
  }
  for (int i = 0; i < 8; ++i) {
    // Bit i of mask.regs selects register i: 0xEF compares all but esp.
    if (!(mask.regs >> i & 1) || native.cpu.regs[i] == lifted.cpu.regs[i]) continue;
    std::snprintf(line, sizeof line, "%s: native %08X, lifted %08X\n", kRegNames[i], native.cpu.regs[i],
                  lifted.cpu.regs[i]);
    diff += line;
  }
  const uint32_t fn = native.cpu.eflags & mask.eflags, fl = lifted.cpu.eflags & mask.eflags;
  if (fn != fl) {
    std::snprintf(line, sizeof line, "eflags (mask %03X): native %03X, lifted %03X\n", mask.eflags, fn, fl);
    diff += line;
  }
  if (mask.fpu) {
    // The low 16 bits of the i-th dword of the FNSAVE image; the upper halves are ignored.
    auto word = [](const Cpu& x, int i) { return uint16_t(x.fsave[4 * i] | x.fsave[4 * i + 1] << 8); };
    const char* names[3] = {"x87 cw", "x87 sw", "x87 tag"};
    for (int i = 0; i < 3; ++i) {
      const uint16_t m = i == 1 ? mask.sw_mask : 0xFFFF;
      if ((word(native.cpu, i) & m) == (word(lifted.cpu, i) & m)) continue;
      std::snprintf(line, sizeof line, "%s: native %04X, lifted %04X\n", names[i], word(native.cpu, i) & m,
                    word(lifted.cpu, i) & m);
      diff += line;
    }
    // The registers follow the 28-byte environment, 10 bytes each and counted from the stack top:
    // st3 starts at 28 + 30 = 58. The instruction and data pointers in bytes 12 to 27 are not
    // compared.
    for (int r = 0; r < 8; ++r) {
      if (std::memcmp(native.cpu.fsave + 28 + 10 * r, lifted.cpu.fsave + 28 + 10 * r, 10) == 0) continue;
      std::snprintf(line, sizeof line, "x87 st%d differs\n", r);
      diff += line;
    }
  }
  if (mask.sse) {
    if (native.cpu.mxcsr != lifted.cpu.mxcsr) {
      std::snprintf(line, sizeof line, "mxcsr: native %08X, lifted %08X\n", native.cpu.mxcsr, lifted.cpu.mxcsr);
      diff += line;
    }
    for (int r = 0; r < 8; ++r) {
      if (std::memcmp(native.cpu.xmm[r], lifted.cpu.xmm[r], 16) == 0) continue;
      std::snprintf(line, sizeof line, "xmm%d differs\n", r);
      diff += line;
    }
  }
  if (mask.memory) {
    int shown = 0;
    for (size_t i = 0; i < native.mem.size() && i < lifted.mem.size(); ++i) {
      if (native.mem[i] == lifted.mem[i]) continue;
      // Counts every difference but prints the first eight. With 20 differing bytes the last line
      // reads "... 20 bytes differ", the total and not the rest.
      if (shown++ < 8) {
        std::snprintf(line, sizeof line, "memory +%04zX: native %02X, lifted %02X\n", i, native.mem[i],
                      lifted.mem[i]);
        diff += line;
      }
    }
    if (shown > 8) diff += "... " + std::to_string(shown) + " bytes differ\n";
  }
  return diff;
}

std::string Describe(const Cpu& cpu) {
  std::ostringstream s;
  char buf[32];
  for (int i = 0; i < 8; ++i) {
    std::snprintf(buf, sizeof buf, "%s=%08X ", kRegNames[i], cpu.regs[i]);
    s << buf;
  }
  std::snprintf(buf, sizeof buf, "eflags=%03X", cpu.eflags & 0xFFF);
  s << buf;
  return s.str();
}

// The kernel shows a registered binfmt_misc handler as a file whose first line is its state. A
// missing file, or any state but "enabled", counts as not emulated.
bool Native32Emulated() {
  std::ifstream entry("/proc/sys/fs/binfmt_misc/talvo-i386");
  std::string state;
  return entry && std::getline(entry, state) && state == "enabled";
}

bool CompatibilityModeRuns() {
  // 32-bit code below 4 GiB: exit(42) through the 32-bit system call gate.
  static const uint8_t kExit42[] = {0xB8, 1, 0, 0, 0, 0xBB, 42, 0, 0, 0, 0xCD, 0x80};
  // MAP_32BIT keeps the page low enough for its address to fit the 32-bit offset of the far
  // pointer below.
  void* page = mmap(nullptr, 4096, PROT_READ | PROT_WRITE | PROT_EXEC, MAP_PRIVATE | MAP_ANONYMOUS | MAP_32BIT, -1, 0);
  if (page == MAP_FAILED) return false;
  std::memcpy(page, kExit42, sizeof kExit42);
  struct __attribute__((packed)) {
    uint32_t offset;
    uint16_t selector;
  } const far = {static_cast<uint32_t>(reinterpret_cast<uintptr_t>(page)), 0x23};  // the 32-bit user code segment
  // The jump is tried in a child process, so a fault there ends only the child.
  const pid_t pid = fork();
  if (pid == 0) {
    const rlimit no_core{0, 0};
    setrlimit(RLIMIT_CORE, &no_core);
    signal(SIGSEGV, SIG_DFL);  // a sanitizer's handler would report the expected fault
    __asm__ volatile("ljmpl *%0" ::"m"(far));
    _exit(1);
  }
  int status = 0;
  // The pid > 0 test matters: after a failed fork, waitpid(-1) would collect some other child,
  // such as a runner.
  const bool waited = pid > 0 && waitpid(pid, &status, 0) == pid;
  munmap(page, 4096);
  return waited && WIFEXITED(status) && WEXITSTATUS(status) == 42;
}

// Probed once per process. An enabled handler makes the answer false even on a capable processor,
// since 32-bit programs would then go to the emulator.
bool ProcessorRuns32Bit() {
  static const bool runs = CompatibilityModeRuns() && !Native32Emulated();
  return runs;
}

void CheckerCounts::Add(const Outcome& native) {
  if (native.checker == Checker::kQemu)
    ++qemu[native.refused];
  else
    ++processor;
}

int CheckerCounts::QemuRows() const {
  int n = 0;
  for (const auto& [why, k] : qemu) n += k;
  return n;
}

std::string CheckerCounts::Summary() const {
  std::string s = "processor checked " + std::to_string(processor) + ", qemu checked " + std::to_string(QemuRows());
  const char* sep = " (";
  for (const auto& [why, k] : qemu) {
    s += sep + why + " x" + std::to_string(k);
    sep = "; ";
  }
  return qemu.empty() ? s : s + ")";
}

// An empty result means that the counts agree with the list.
std::vector<std::string> CheckerFaults(const CheckerCounts& counts, const std::set<std::string>& listed,
                                       bool processor_runs_32bit, const std::string& list) {
  std::vector<std::string> faults;
  std::set<std::string> needed;
  // Reasons are dropped, so one mnemonic refused for two reasons needs a single list entry.
  for (const auto& [why, k] : counts.qemu) needed.insert(why.substr(0, why.find(':')));
  for (const std::string& name : needed)
    if (!listed.count(name))
      faults.push_back("new qemu check: the processor cannot run " + name + " here (list it as \"qemu " + name +
                       "\" in " + list + ")");
  const int qemu = counts.QemuRows(), rows = counts.processor + qemu;
  // Here any qemu row is a fault, and the list is not checked for stale entries, as it describes
  // hosts that need qemu.
  if (processor_runs_32bit) {
    if (qemu) faults.push_back("qemu checked " + std::to_string(qemu) + " rows where the processor runs 32-bit code");
    return faults;
  }
  for (const std::string& name : listed)
    if (!needed.count(name))
      faults.push_back("qemu " + name + " is listed but the processor ran every row (take it out of " + list + ")");
  // Whole-number form of the 95% limit: 95 of 100 gives 9500 < 9500 and passes, 94 fails, and no
  // rows at all pass. The 64-bit products cannot overflow.
  if (int64_t(counts.processor) * 100 < int64_t(rows) * 95)
    faults.push_back("the processor checked fewer than 95% of the rows (" + std::to_string(counts.processor) +
                     " of " + std::to_string(rows) + ")");
  return faults;
}

}  // namespace talvo::oracle
