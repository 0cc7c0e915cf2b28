#ifdef __APPLE__
// macOS declares the ucontext routines (RunOnStack) only for X/Open
// programs; Darwin's own calls stay declared beside them. See macOS's
// makecontext(3) and compat(5).
#define _XOPEN_SOURCE 700
#define _DARWIN_C_SOURCE
#endif
#include "runtime/platform/platform.h"

#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <pthread.h>
#include <pwd.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#if defined(__APPLE__)
#include <sys/mount.h>
#include <sys/param.h>
#else
#include <sys/vfs.h>
#endif
#include <time.h>
#include <ucontext.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>
#include <vector>

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TALVO_ASAN_FIBERS 1
#include <sanitizer/common_interface_defs.h>
#endif
#endif

#ifdef __APPLE__
#include <mach-o/dyld.h>
#include <mach-o/getsect.h>
#include <mach/mach.h>
#include <mach/mach_time.h>
#include <mach/thread_policy.h>
#else
#include <link.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

namespace talvo::platform {

int WaitForSignal(const sigset_t& set, int64_t timeout_ns) {
#ifdef __APPLE__
  // macOS has sigwait only (see its sigwait(2)): a timed wait looks at the
  // pending signals (sigpending(2)) every 10 ms and takes one once it is
  // there.
  int sig = 0;
  if (timeout_ns < 0) return sigwait(&set, &sig) == 0 ? sig : -1;
  const uint64_t deadline = MonotonicNs() + uint64_t(timeout_ns);
  for (;;) {
    sigset_t pending;
    sigpending(&pending);
    for (int s = 1; s < NSIG; ++s) {
      if (sigismember(&set, s) == 1 && sigismember(&pending, s) == 1) return sigwait(&set, &sig) == 0 ? sig : -1;
    }
    const uint64_t now = MonotonicNs();
    if (now >= deadline) return -1;
    const timespec step{0, long(std::min<uint64_t>(deadline - now, 10000000))};
    nanosleep(&step, nullptr);
  }
#else
  if (timeout_ns < 0) return sigwaitinfo(&set, nullptr);
  const timespec timeout{time_t(timeout_ns / 1000000000), long(timeout_ns % 1000000000)};
  return sigtimedwait(&set, nullptr, &timeout);
#endif
}

bool LockFile(int fd, FileLock kind, bool wait) {
  const int op = kind == FileLock::Shared ? LOCK_SH : LOCK_EX;
  for (;;) {
    if (::flock(fd, op | (wait ? 0 : LOCK_NB)) == 0) return true;
    if (errno != EINTR) return false;
  }
}

const char* ProgramName() {
#ifdef __APPLE__
  return getprogname();
#else
  return program_invocation_short_name;
#endif
}

std::string UserDataFolder() {
  const char* xdg = std::getenv("XDG_DATA_HOME");
  if (xdg && xdg[0] == '/') return xdg;
  std::string home;
  if (const char* h = std::getenv("HOME"); h && h[0] == '/') {
    home = h;
  } else {
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? size_t(size) : 16384);
    passwd pw{}, *found = nullptr;
    while (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE) buf.resize(buf.size() * 2);
    if (found && found->pw_dir && found->pw_dir[0] == '/') home = found->pw_dir;
  }
  if (home.empty()) return home;
#ifdef __APPLE__
  return home + "/Library/Application Support";
#else
  return home + "/.local/share";
#endif
}

bool ReserveFileSpace(int fd, size_t size, size_t old_size) {
#if defined(__linux__)
  if (size == 0 || ::fallocate(fd, FALLOC_FL_KEEP_SIZE, 0, off_t(size)) == 0) return true;
  return errno == EOPNOTSUPP && size <= old_size;
#elif defined(__APPLE__)
  if (size <= old_size) return true;
  fstore_t store = {F_ALLOCATEALL, F_PEOFPOSMODE, 0, off_t(size - old_size), 0};
  return ::fcntl(fd, F_PREALLOCATE, &store) != -1;
#else
  (void)fd;
  errno = EOPNOTSUPP;
  return size <= old_size;
#endif
}

bool RenameNoReplace(const std::string& from, const std::string& to) {
#if defined(__linux__)
  return ::renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0;
#elif defined(__APPLE__)
  return ::renamex_np(from.c_str(), to.c_str(), RENAME_EXCL) == 0;
#else
  (void)from;
  (void)to;
  errno = ENOTSUP;
  return false;
#endif
}

#if defined(__linux__)
namespace {

// The type /proc/self/mounts gives the mount that path (made absolute and
// free of links) lies on: the longest mount point that holds it.
std::string MountType(const std::string& path) {
  char* real = ::realpath(path.c_str(), nullptr);
  if (!real) return {};
  const std::string at = real;
  std::free(real);
  FILE* f = std::fopen("/proc/self/mounts", "re");
  if (!f) return {};
  std::string type;
  size_t best = 0;
  char line[4096];
  while (std::fgets(line, sizeof line, f)) {
    char source[1024], dir[2048], fstype[256];
    if (std::sscanf(line, "%1023s %2047s %255s", source, dir, fstype) != 3) continue;
    // Blanks and the like in a mount point are written as \ooo.
    std::string point;
    for (const char* p = dir; *p; ++p) {
      if (p[0] == '\\' && p[1] >= '0' && p[1] <= '3' && p[2] >= '0' && p[2] <= '7' && p[3] >= '0' && p[3] <= '7') {
        point += char((p[1] - '0') * 64 + (p[2] - '0') * 8 + (p[3] - '0'));
        p += 3;
      } else {
        point += *p;
      }
    }
    const bool holds = point == "/" || at == point ||
                       (at.size() > point.size() && at.compare(0, point.size(), point) == 0 && at[point.size()] == '/');
    if (holds && point.size() >= best) {
      best = point.size();
      type = fstype;
    }
  }
  std::fclose(f);
  return type;
}

}  // namespace
#endif

bool ModesSetAtMount(const std::string& path) {
#if defined(__linux__)
  struct statfs fs;
  if (::statfs(path.c_str(), &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x4d44:      // FAT (msdos, vfat)
    case 0x2011bab0:  // exFAT
    case 0x5346544e:  // NTFS
    case 0x7366746e:  // NTFS (ntfs3)
      return true;
    case 0x65735546: {  // FUSE: its mount's type tells
      // Block-device FUSE disks are exFAT and NTFS ones (exfat-fuse,
      // ntfs-3g); the others name the driver.
      const std::string type = MountType(path);
      return type == "fuseblk" || type == "fuse.fusefat" || type == "fuse.exfat" || type == "fuse.ntfs-3g" ||
             type == "fuse.ntfs";
    }
    default:
      return false;
  }
#elif defined(__APPLE__)
  struct statfs fs;
  if (::statfs(path.c_str(), &fs) != 0) return false;
  const std::string type = fs.f_fstypename;
  return type == "msdos" || type == "exfat" || type == "ntfs";
#else
  (void)path;
  return false;
#endif
}

bool InodesKept(const std::string& path) {
#if defined(__linux__)
  struct statfs fs;
  if (::statfs(path.c_str(), &fs) != 0) return false;
  switch (static_cast<unsigned long>(fs.f_type)) {
    case 0x4d44:      // FAT (msdos, vfat)
    case 0x2011bab0:  // exFAT
    case 0x65735546:  // FUSE
      return false;
    default:
      return true;
  }
#elif defined(__APPLE__)
  struct statfs fs;
  if (::statfs(path.c_str(), &fs) != 0) return false;
  const std::string type = fs.f_fstypename;
  return type != "msdos" && type != "exfat" && type != "macfuse" && type != "osxfuse";
#else
  (void)path;
  return false;
#endif
}

uint64_t MonotonicNs() {
#ifdef __APPLE__
  return clock_gettime_nsec_np(CLOCK_UPTIME_RAW);
#else
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
#endif
}

#ifdef __APPLE__

namespace {
const mach_timebase_info_data_t& TimeBase() {
  static const mach_timebase_info_data_t tb = [] {
    mach_timebase_info_data_t t;
    mach_timebase_info(&t);
    return t;
  }();
  return tb;
}
uint64_t NsToAbs(uint64_t ns) { return ns * TimeBase().denom / TimeBase().numer; }
}  // namespace

void SleepUntilNs(uint64_t deadline) {
  const thread_port_t self = pthread_mach_thread_np(pthread_self());
  thread_time_constraint_policy_data_t tc;
  tc.period = 0;
  tc.computation = uint32_t(NsToAbs(500000));
  tc.constraint = uint32_t(NsToAbs(1000000));
  tc.preemptible = 1;
  const bool rt = thread_policy_set(self, THREAD_TIME_CONSTRAINT_POLICY, reinterpret_cast<thread_policy_t>(&tc),
                                    THREAD_TIME_CONSTRAINT_POLICY_COUNT) == KERN_SUCCESS;
  for (;;) {
    const uint64_t now = MonotonicNs();
    if (now >= deadline) break;
    mach_wait_until(mach_absolute_time() + NsToAbs(deadline - now));
  }
  if (rt) {
    thread_standard_policy_data_t std_policy{};
    thread_policy_set(self, THREAD_STANDARD_POLICY, reinterpret_cast<thread_policy_t>(&std_policy),
                      THREAD_STANDARD_POLICY_COUNT);
  }
}

#else

void SleepUntilNs(uint64_t deadline) {
  // The default 50 us timer slack would make every frame deadline late.
  const int old_slack = prctl(PR_GET_TIMERSLACK, 0, 0, 0, 0);
  const bool precise = old_slack > 1 && prctl(PR_SET_TIMERSLACK, 1, 0, 0, 0) == 0;
  timespec ts;
  ts.tv_sec = time_t(deadline / 1000000000ull);
  ts.tv_nsec = long(deadline % 1000000000ull);
  while (MonotonicNs() < deadline) {
    const int r = clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
    if (r != 0 && r != EINTR) break;
  }
  if (precise) prctl(PR_SET_TIMERSLACK, old_slack, 0, 0, 0);
}

#endif

namespace {
ucontext_t g_caller_ctx;
ucontext_t g_stack_ctx;
void (*g_stack_fn)();

// AddressSanitizer is told of each switch: it must know which stack runs to
// clear the stale poison of the frames an exception leaves, and would
// otherwise report their locals' addresses as overflows later.
#ifdef TALVO_ASAN_FIBERS
const void* g_caller_bottom;
size_t g_caller_size;
#endif

void StackEntry() {
#ifdef TALVO_ASAN_FIBERS
  __sanitizer_finish_switch_fiber(nullptr, &g_caller_bottom, &g_caller_size);
#endif
  g_stack_fn();
#ifdef TALVO_ASAN_FIBERS
  // Back to the caller (uc_link), leaving this stack for good.
  __sanitizer_start_switch_fiber(nullptr, g_caller_bottom, g_caller_size);
#endif
}
}  // namespace

void RunOnStack(void* stack, size_t size, void (*fn)()) {
  std::memset(static_cast<char*>(stack) + size - 16, 0, 16);
  getcontext(&g_stack_ctx);
  g_stack_ctx.uc_stack.ss_sp = stack;
  g_stack_ctx.uc_stack.ss_size = size - 16;
  g_stack_ctx.uc_stack.ss_flags = 0;
  g_stack_ctx.uc_link = &g_caller_ctx;
  g_stack_fn = fn;
  makecontext(&g_stack_ctx, StackEntry, 0);
#ifdef TALVO_ASAN_FIBERS
  void* caller_fake_stack = nullptr;
  __sanitizer_start_switch_fiber(&caller_fake_stack, stack, size - 16);
#endif
  swapcontext(&g_caller_ctx, &g_stack_ctx);
#ifdef TALVO_ASAN_FIBERS
  __sanitizer_finish_switch_fiber(caller_fake_stack, nullptr, nullptr);
#endif
}

bool FpControlIsDefault(uint64_t* bits) {
#if defined(__aarch64__)
  uint64_t fpcr;
  __asm__ volatile("mrs %0, fpcr" : "=r"(fpcr));
  *bits = fpcr;
  return (fpcr & 0x01C09F07u) == 0;
#elif defined(__x86_64__)
  // MXCSR: every exception masked, round to nearest, FTZ and DAZ clear.
  uint32_t mxcsr;
  __asm__ volatile("stmxcsr %0" : "=m"(mxcsr));
  *bits = mxcsr;
  return (mxcsr & 0xFFC0u) == 0x1F80u;
#else
  *bits = 0;
  return true;
#endif
}

// ---- Memory faults.

#if defined(__x86_64__) && defined(__linux__)

FaultContext ReadFaultContext(const void* machine_context) {
  const auto* uc = static_cast<const ucontext_t*>(machine_context);
  FaultContext fc;
  fc.valid = true;
  fc.write = (uc->uc_mcontext.gregs[REG_ERR] & 2) != 0;  // page-fault error code: W/R
  fc.pc = uintptr_t(uc->uc_mcontext.gregs[REG_RIP]);
  // No link register here: the return address of a frame-pointer frame that
  // lies just above the stack pointer.
  const uintptr_t rsp = uintptr_t(uc->uc_mcontext.gregs[REG_RSP]);
  const uintptr_t rbp = uintptr_t(uc->uc_mcontext.gregs[REG_RBP]);
  fc.sp = rsp;
  if (rbp % 8 == 0 && rbp >= rsp && rbp - rsp < 0x100000) fc.caller = *reinterpret_cast<const uintptr_t*>(rbp + 8);
  return fc;
}

uint32_t* FaultMxcsr(void* machine_context) {
  auto* uc = static_cast<ucontext_t*>(machine_context);
  return uc->uc_mcontext.fpregs ? &uc->uc_mcontext.fpregs->mxcsr : nullptr;
}

bool RedirectToCall(void* machine_context, void (*fn)()) {
  auto* uc = static_cast<ucontext_t*>(machine_context);
  greg_t* r = uc->uc_mcontext.gregs;
  // A return address one past the faulting instruction: the unwinder looks
  // up the frame at return address - 1, the faulting instruction itself.
  const uintptr_t rsp = uintptr_t(r[REG_RSP]) - 8;
  *reinterpret_cast<uintptr_t*>(rsp) = uintptr_t(r[REG_RIP]) + 1;
  r[REG_RSP] = greg_t(rsp);
  r[REG_RIP] = greg_t(reinterpret_cast<uintptr_t>(fn));
  return true;
}

#elif defined(__aarch64__) && defined(__linux__)

namespace {

// The records after the general registers of the arm64 signal frame: a
// magic and a size each, ended by a zero magic. The kernel puts the fault's
// syndrome register in the one tagged "ESR\x01".
struct FrameRecord {
  uint32_t magic;
  uint32_t size;
};
constexpr uint32_t kEsrMagic = 0x45535201;

bool FindEsr(const mcontext_t& mc, uint64_t* esr) {
  const auto* p = reinterpret_cast<const uint8_t*>(mc.__reserved);
  const uint8_t* end = p + sizeof mc.__reserved;
  while (p + sizeof(FrameRecord) <= end) {
    FrameRecord head;
    std::memcpy(&head, p, sizeof head);
    if (head.magic == 0 || head.size < sizeof head || head.size > size_t(end - p)) break;
    if (head.magic == kEsrMagic && head.size >= sizeof head + 8) {
      std::memcpy(esr, p + sizeof head, 8);
      return true;
    }
    p += head.size;
  }
  return false;
}

// Data aborts from the current or a lower level: the write-not-read bit of
// the syndrome says which way the access went.
bool EsrWrite(uint64_t esr, bool* write) {
  const uint32_t ec = uint32_t(esr >> 26) & 0x3F;
  if (ec != 0x24 && ec != 0x25) return false;
  *write = (esr >> 6 & 1) != 0;
  return true;
}

// Without a syndrome, the faulting instruction says it: the load/store
// classes hold their load bit at 22; the atomic read-modify-writes of the
// large-system extensions (bit 21 set, bits 11:10 zero) both read and write.
bool InsnWrite(uintptr_t pc) {
  uint32_t insn;
  std::memcpy(&insn, reinterpret_cast<const void*>(pc), 4);
  if ((insn & 0x0A000000u) != 0x08000000u) return false;  // not a load or store
  const bool atomic_rmw = (insn & 0x3B200C00u) == 0x38200000u;
  return atomic_rmw || (insn >> 22 & 1) == 0;
}

}  // namespace

FaultContext ReadFaultContext(const void* machine_context) {
  const auto* uc = static_cast<const ucontext_t*>(machine_context);
  const mcontext_t& mc = uc->uc_mcontext;
  FaultContext fc;
  fc.valid = true;
  fc.pc = uintptr_t(mc.pc);
  fc.sp = uintptr_t(mc.sp);
  fc.caller = uintptr_t(mc.regs[30]);
  uint64_t esr;
  if (!FindEsr(mc, &esr) || !EsrWrite(esr, &fc.write)) fc.write = InsnWrite(fc.pc);
  return fc;
}

}  // namespace talvo::platform

// The faulting function may be a leaf whose return address still lives in
// x30, so the redirected call must not overwrite x30. The thread resumes in
// this stub instead, with a 32-byte record pushed below its stack pointer:
// the faulting pc, x30, x29 and the function to call. The stub's unwind
// information describes it as a signal frame whose caller is the faulting
// instruction itself (exact pc, not a return address), with x29 and x30 as
// they were, and calls the function.
extern "C" void talvo_fault_call_stub();
__asm__(
    ".text\n"
    ".p2align 2\n"
    ".globl talvo_fault_call_stub\n"
    ".hidden talvo_fault_call_stub\n"
    ".type talvo_fault_call_stub, %function\n"
    "talvo_fault_call_stub:\n"
    ".cfi_startproc\n"
    ".cfi_signal_frame\n"
    ".cfi_return_column 32\n"
    ".cfi_def_cfa sp, 32\n"
    // Column 32 has no register size in the unwinder: its value is given by
    // an expression (DW_CFA_val_expression: *(CFA - 32)), not a save slot.
    ".cfi_escape 0x16, 0x20, 0x04, 0x08, 0x20, 0x1c, 0x06\n"
    ".cfi_offset 30, -24\n"
    ".cfi_offset 29, -16\n"
    "  nop\n"
    "  ldr x16, [sp, #24]\n"
    "  blr x16\n"
    "  brk #0\n"
    ".cfi_endproc\n"
    ".size talvo_fault_call_stub, .-talvo_fault_call_stub\n");

namespace talvo::platform {

// The host keeps no guest flags in its own unit here.
uint32_t* FaultMxcsr(void*) { return nullptr; }

bool RedirectToCall(void* machine_context, void (*fn)()) {
  auto* uc = static_cast<ucontext_t*>(machine_context);
  mcontext_t& mc = uc->uc_mcontext;
  // No red zone below the stack pointer on arm64 Linux: the bytes are free.
  auto* record = reinterpret_cast<uint64_t*>(mc.sp - 32);
  record[0] = mc.pc;
  record[1] = mc.regs[30];
  record[2] = mc.regs[29];
  record[3] = uint64_t(reinterpret_cast<uintptr_t>(fn));
  mc.sp -= 32;
  mc.pc = uint64_t(reinterpret_cast<uintptr_t>(&talvo_fault_call_stub));
  return true;
}

#elif defined(__APPLE__) && defined(__aarch64__)

FaultContext ReadFaultContext(const void* machine_context) {
  const auto* uc = static_cast<const ucontext_t*>(machine_context);
  FaultContext fc;
  fc.valid = true;
  fc.write = (uc->uc_mcontext->__es.__esr >> 6 & 1) != 0;  // WnR
  fc.pc = uintptr_t(__darwin_arm_thread_state64_get_pc(uc->uc_mcontext->__ss));
  fc.sp = uintptr_t(__darwin_arm_thread_state64_get_sp(uc->uc_mcontext->__ss));
  fc.caller = uintptr_t(__darwin_arm_thread_state64_get_lr(uc->uc_mcontext->__ss));
  return fc;
}

// The host keeps no guest flags in its own unit here.
uint32_t* FaultMxcsr(void*) { return nullptr; }

bool RedirectToCall(void* machine_context, void (*fn)()) {
  auto* uc = static_cast<ucontext_t*>(machine_context);
  const uintptr_t pc = uintptr_t(__darwin_arm_thread_state64_get_pc(uc->uc_mcontext->__ss));
  __darwin_arm_thread_state64_set_lr_fptr(uc->uc_mcontext->__ss, reinterpret_cast<void*>(pc + 4));
  __darwin_arm_thread_state64_set_pc_fptr(uc->uc_mcontext->__ss, reinterpret_cast<void*>(fn));
  return true;
}

#else

FaultContext ReadFaultContext(const void*) { return {}; }
uint32_t* FaultMxcsr(void*) { return nullptr; }
bool RedirectToCall(void*, void (*)()) { return false; }

#endif

// ---- The stall sampler.

namespace {

constexpr uintptr_t kAddressMask = 0x7FFFFFFFFFFFull;  // clears pointer-authentication bits

int Walk(uintptr_t pc, uintptr_t fp, uintptr_t* frames, int max, const uintptr_t lo[2], const uintptr_t hi[2]) {
  int n = 0;
  frames[n++] = pc & kAddressMask;
  fp &= kAddressMask;
  while (n < max) {
    if (fp % 8 != 0) break;
    const bool inside = (fp >= lo[0] && fp + 16 <= hi[0]) || (fp >= lo[1] && fp + 16 <= hi[1]);
    if (!inside) break;
    const uintptr_t saved = reinterpret_cast<const uintptr_t*>(fp)[0] & kAddressMask;
    frames[n++] = reinterpret_cast<const uintptr_t*>(fp)[1] & kAddressMask;
    if (saved <= fp) break;
    fp = saved;
  }
  return n;
}

}  // namespace

#if defined(__APPLE__)

uint64_t StallTicks() { return mach_absolute_time(); }
double StallTickFrequency() {
  mach_timebase_info_data_t tb;
  mach_timebase_info(&tb);
  return 1e9 * double(tb.denom) / double(tb.numer);
}

bool ThreadStack(uintptr_t* lo, uintptr_t* hi) {
  const pthread_t self = pthread_self();
  *hi = reinterpret_cast<uintptr_t>(pthread_get_stackaddr_np(self));
  *lo = *hi - pthread_get_stacksize_np(self);
  return true;
}

namespace {
thread_act_t g_main_port = MACH_PORT_NULL;
}

void PrepareSampling() { g_main_port = pthread_mach_thread_np(pthread_self()); }

int SampleThread(uintptr_t* frames, int max, const uintptr_t lo[2], const uintptr_t hi[2]) {
  if (thread_suspend(g_main_port) != KERN_SUCCESS) return -1;
  arm_thread_state64_t st;
  mach_msg_type_number_t count = ARM_THREAD_STATE64_COUNT;
  int n = 0;
  if (thread_get_state(g_main_port, ARM_THREAD_STATE64, reinterpret_cast<thread_state_t>(&st), &count) ==
      KERN_SUCCESS)
    n = Walk(uintptr_t(arm_thread_state64_get_pc(st)), uintptr_t(arm_thread_state64_get_fp(st)), frames, max, lo, hi);
  thread_resume(g_main_port);
  return n;
}

bool CodeSegmentOf(const void* address, uintptr_t* lo, uintptr_t* hi) {
  Dl_info info;
  if (!dladdr(address, &info) || !info.dli_fbase) return false;
  unsigned long size = 0;
  uint8_t* text = getsegmentdata(static_cast<const struct mach_header_64*>(info.dli_fbase), "__TEXT", &size);
  if (!text) return false;
  *lo = reinterpret_cast<uintptr_t>(text);
  *hi = *lo + size;
  return true;
}

const char* SourceSymbolName(const char* name) { return name[0] == '_' ? name + 1 : name; }

#else

uint64_t StallTicks() { return MonotonicNs(); }
double StallTickFrequency() { return 1e9; }

bool ThreadStack(uintptr_t* lo, uintptr_t* hi) {
  pthread_attr_t attr;
  if (pthread_getattr_np(pthread_self(), &attr) != 0) return false;
  void* addr = nullptr;
  size_t size = 0;
  pthread_attr_getstack(&attr, &addr, &size);
  pthread_attr_destroy(&attr);
  *lo = reinterpret_cast<uintptr_t>(addr);
  *hi = *lo + size;
  return true;
}

namespace {

// Linux cannot suspend a thread and read its registers from another one:
// the sampler sends the main thread a real-time signal, and its handler walks
// its own interrupted stack. A request is armed (1), claimed by the handler
// (2) and done (3); a handler that comes too late finds it no longer armed.
pid_t g_main_tid = 0;
int g_sample_signal = 0;
std::atomic<int> g_request{0};
uintptr_t* g_req_frames = nullptr;
int g_req_max = 0;
const uintptr_t* g_req_lo = nullptr;
const uintptr_t* g_req_hi = nullptr;
int g_req_n = 0;

void OnSampleSignal(int, siginfo_t*, void* machine_context) {
  int expected = 1;
  if (!g_request.compare_exchange_strong(expected, 2)) return;
  const auto* uc = static_cast<const ucontext_t*>(machine_context);
#if defined(__x86_64__)
  g_req_n = Walk(uintptr_t(uc->uc_mcontext.gregs[REG_RIP]), uintptr_t(uc->uc_mcontext.gregs[REG_RBP]), g_req_frames,
                 g_req_max, g_req_lo, g_req_hi);
#elif defined(__aarch64__)
  g_req_n = Walk(uintptr_t(uc->uc_mcontext.pc), uintptr_t(uc->uc_mcontext.regs[29]), g_req_frames, g_req_max,
                 g_req_lo, g_req_hi);
#else
  (void)uc;
  g_req_n = 0;
#endif
  g_request.store(3);
}

}  // namespace

void PrepareSampling() {
  g_main_tid = pid_t(syscall(SYS_gettid));
  g_sample_signal = SIGRTMIN + 3;
  struct sigaction sa {};
  sa.sa_sigaction = OnSampleSignal;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_SIGINFO | SA_RESTART;
  sigaction(g_sample_signal, &sa, nullptr);
}

int SampleThread(uintptr_t* frames, int max, const uintptr_t lo[2], const uintptr_t hi[2]) {
  g_req_frames = frames;
  g_req_max = max;
  g_req_lo = lo;
  g_req_hi = hi;
  g_req_n = 0;
  g_request.store(1);
  if (syscall(SYS_tgkill, getpid(), g_main_tid, g_sample_signal) != 0) {
    g_request.store(0);
    return -1;
  }
  const auto give_up = std::chrono::steady_clock::now() + std::chrono::milliseconds(100);
  while (g_request.load() != 3) {
    if (std::chrono::steady_clock::now() > give_up) {
      int expected = 1;
      if (g_request.compare_exchange_strong(expected, 0)) return -1;
    }
    std::this_thread::sleep_for(std::chrono::microseconds(20));
  }
  g_request.store(0);
  return g_req_n;
}

bool CodeSegmentOf(const void* address, uintptr_t* lo, uintptr_t* hi) {
  struct Search {
    uintptr_t a, lo = 0, hi = 0;
  } s{reinterpret_cast<uintptr_t>(address)};
  dl_iterate_phdr(
      [](dl_phdr_info* info, size_t, void* data) {
        auto* s = static_cast<Search*>(data);
        for (int i = 0; i < info->dlpi_phnum; ++i) {
          const ElfW(Phdr)& ph = info->dlpi_phdr[i];
          if (ph.p_type != PT_LOAD || !(ph.p_flags & PF_X)) continue;
          const uintptr_t l = info->dlpi_addr + ph.p_vaddr, h = l + ph.p_memsz;
          if (s->a >= l && s->a < h) {
            s->lo = l;
            s->hi = h;
            return 1;
          }
        }
        return 0;
      },
      &s);
  if (s.hi == 0) return false;
  *lo = s.lo;
  *hi = s.hi;
  return true;
}

const char* SourceSymbolName(const char* name) { return name; }

#endif

}  // namespace talvo::platform
