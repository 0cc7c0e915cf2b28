// Host faults in guest memory (lazy fill, delivery to the guest, or the end
// of the run), the crash report and the report file names.
#include "runtime/core/fault.h"

#include <dlfcn.h>
#include <execinfo.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "image/log.h"
#include "runtime/core/hle.h"
#include "runtime/core/lazy_mem.h"
#include "runtime/core/process.h"
#include "runtime/platform/platform.h"
#include "x87/x87.h"

namespace talvo {

thread_local constinit int t_fault_depth TALVO_RUNTIME_TLS = 0;

namespace {

thread_local std::exception_ptr t_fault_exception;
// The exception last rethrown from a fault on this thread: when the C++
// runtime cannot find a frame for it, the terminate handler knows why.
thread_local std::exception_ptr t_fault_inflight;

// ---- Output helpers for signal context: formatted into a stack buffer,
// written with write(2).

// errno of the last write that failed (a full disk), 0 when none did; the
// crash report clears it before writing its file and reads it afterwards.
volatile sig_atomic_t g_write_error = 0;

void WriteAll(int fd, const char* p, size_t n) {
  while (n > 0) {
    const ssize_t w = write(fd, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      g_write_error = w < 0 ? errno : EIO;
      return;
    }
    p += w;
    n -= size_t(w);
  }
}

[[gnu::format(printf, 2, 3)]] void Out(int fd, const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  int n = vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  if (n < 0) return;
  if (size_t(n) >= sizeof buf) n = sizeof buf - 1;
  WriteAll(fd, buf, size_t(n));
}

const char* SignalName(int sig) { return sig == SIGSEGV ? "SIGSEGV" : "SIGBUS"; }

bool Committed(uint32_t a) { return g_proc && g_proc->memory.IsCommitted(a); }
bool Committed32(uint32_t a) { return Committed(a) && Committed(a + 3); }

[[noreturn]] void HostFault(int sig, uintptr_t address, const platform::FaultContext& fc) {
  Out(2, "FATAL: %s: host fault at %p (runtime bug)\n", SignalName(sig), reinterpret_cast<void*>(address));
  char name[64] = "?";
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0 || name[0] == 0) std::strcpy(name, "?");
  Out(2, "  thread '%s', pc %p, caller:\n", name, reinterpret_cast<void*>(fc.pc));
  if (fc.caller) {
    void* frame = reinterpret_cast<void*>(fc.caller);
    backtrace_symbols_fd(&frame, 1, 2);
  }
  WriteHostBacktrace(2, 48);
  _exit(4);
}

// ---- Guest-address expressions.

struct DumpParser {
  const char* p;
  bool ok = true;
  int depth = 0;

  uint32_t Number() {
    if (*p < '0' || *p > '9') {
      ok = false;
      return 0;
    }
    char* end = nullptr;
    errno = 0;
    const unsigned long long v = std::strtoull(p, &end, 0);
    if (errno != 0 || v > 0xFFFFFFFFull) ok = false;
    p = end;
    return uint32_t(v);
  }

  uint32_t Primary() {
    if (*p != '[') return Number();
    if (depth == 8) {
      ok = false;
      return 0;
    }
    ++p;
    ++depth;
    const uint32_t a = Expression();
    --depth;
    if (!ok || *p != ']') {
      ok = false;
      return 0;
    }
    ++p;
    if (!Committed32(a)) {
      ok = false;
      return 0;
    }
    return Rd32(a);
  }

  uint32_t Term() {
    uint32_t v = Primary();
    while (ok && *p == '*') {
      ++p;
      v *= Number();
    }
    return v;
  }

  uint32_t Expression() {
    uint32_t v = Term();
    while (ok && (*p == '+' || *p == '-')) {
      const char op = *p++;
      const uint32_t t = Term();
      v = op == '+' ? v + t : v - t;
    }
    return v;
  }
};

void WriteDumps(int fd, const char* setting) {
  std::string all(setting);
  size_t start = 0;
  while (start <= all.size()) {
    size_t comma = all.find(',', start);
    if (comma == std::string::npos) comma = all.size();
    const std::string item = all.substr(start, comma - start);
    start = comma + 1;
    const size_t colon = item.rfind(':');
    if (item.empty() || colon == std::string::npos) continue;
    const std::string expr = item.substr(0, colon);
    unsigned long count = std::strtoul(item.c_str() + colon + 1, nullptr, 0);
    if (count > 4096) count = 4096;
    uint32_t address;
    if (!EvalGuestExpr(expr.c_str(), &address)) {
      Out(fd, "  dump %s: unreadable or malformed\n", expr.c_str());
      continue;
    }
    Out(fd, "  dump %s = %08X (%u bytes):\n", expr.c_str(), address, unsigned(count));
    for (uint32_t o = 0; o < count; o += 16) {
      char line[96];
      int n = snprintf(line, sizeof line, "    %08X:", address + o);
      for (uint32_t k = 0; k < 4 && o + 4 * k < count; ++k) {
        const uint32_t a = address + o + 4 * k;
        if (Committed32(a))
          n += snprintf(line + n, sizeof line - size_t(n), " %08X", Rd32(a));
        else
          n += snprintf(line + n, sizeof line - size_t(n), " ????????");
      }
      line[n++] = '\n';
      WriteAll(fd, line, size_t(n));
    }
  }
}

void WriteReport(int fd, const char* message) {
  Out(fd, "FATAL: %s\n", message);
  if (Thread* t = CurrentThread()) {
    const Ctx& c = t->ctx;
    Out(fd, "  guest thread %04X\n", t->id);
    Out(fd,
        "  eax=%08X ecx=%08X edx=%08X ebx=%08X\n  esp=%08X ebp=%08X esi=%08X edi=%08X\n"
        "  flags: cf=%d zf=%d sf=%d of=%d df=%d  fpu: cw=%04X sw=%04X\n",
        c.eax, c.ecx, c.edx, c.ebx, c.esp, c.ebp, c.esi, c.edi, int(c.eflags & 1), int(c.eflags >> 6 & 1),
        int(c.eflags >> 7 & 1), int(c.eflags >> 11 & 1), int(c.eflags >> 10 & 1), x87::ControlWord(c.fpu),
        x87::StatusWord(c.fpu));
    if (g_proc) {
      Out(fd, "  guest backtrace (ebp chain):\n");
      uint32_t f = c.ebp;
      for (int i = 0; Committed(f) && Committed(f + 4);) {
        Out(fd, "    #%-2d ret %08X  (frame %08X)\n", i, Rd32(f + 4), f);
        ++i;
        const uint32_t next = Rd32(f);
        if (next <= f || i >= 24) break;
        f = next;
      }
      Out(fd, "  stack top:");
      for (uint32_t i = 0; i < 8; ++i) {
        const uint32_t a = c.esp + 4 * i;
        if (Committed(a)) Out(fd, " %08X", Rd32(a));
      }
      Out(fd, "\n");
    }
  }
  if (g_proc)
    if (const char* dumps = Env("FATAL_DUMP")) WriteDumps(fd, dumps);
  Out(fd, "  host backtrace:\n");
  fflush(stderr);
  WriteHostBacktrace(fd, 64);
}

// Exceptions rethrown from a fault that no lifted frame can catch end here
// instead of in an abort without a report.
std::terminate_handler g_previous_terminate = nullptr;

[[noreturn]] void OnTerminate() {
  if (t_fault_inflight && std::current_exception() == t_fault_inflight) {
    Out(2, "FATAL: cannot resume after a guest exception from a fault on this host\n");
    _exit(4);
  }
  if (g_previous_terminate) g_previous_terminate();
  std::abort();
}

struct InstallHooks {
  InstallHooks() {
    g_fatal_report = FatalReport;
    g_previous_terminate = std::set_terminate(OnTerminate);
  }
} g_install_hooks;

}  // namespace

void WriteHostBacktrace(int fd, int max_frames) {
  void* frames[512];
  if (max_frames > 512) max_frames = 512;
  const int n = backtrace(frames, max_frames);
  backtrace_symbols_fd(frames, n, fd);
}

// Entered without a call (platform::RedirectToCall).
[[TALVO_ENTERED_WITHOUT_CALL gnu::noinline]] void RethrowFaultException() {
  std::exception_ptr e = std::move(t_fault_exception);
  t_fault_exception = nullptr;
  t_fault_inflight = e;
  std::rethrow_exception(e);
}

void FaultHandler(int sig, siginfo_t* info, void* machine_context) {
  const int saved_errno = errno;
  const uintptr_t address = reinterpret_cast<uintptr_t>(info->si_addr);
  const uint64_t guest = uint64_t(address) - uint64_t(reinterpret_cast<uintptr_t>(g_guest_base));
  const bool in_arena = g_guest_base && guest < (1ull << 32);
  if (in_arena && lazy::HandleFault(uint32_t(guest))) {
    errno = saved_errno;
    return;
  }
  const platform::FaultContext fc = platform::ReadFaultContext(machine_context);
  if (!in_arena) HostFault(sig, address, fc);
  t_fault_inflight = nullptr;

  const char* reason;
  Thread* t = CurrentThread();
  if (!t) {
    reason = "on a thread that runs no guest code";
  } else if (t_fault_depth > 7) {
    reason = "a fault while delivering faults";
  } else if (hle::t_hle_depth != 0) {
    reason = "inside a runtime (HLE) call, not delivered to the guest";
  } else {
    // Past the end of the thread's own stack: a stack overflow, not an
    // access violation.
    const bool overflow = InStackGuard(*t, uint32_t(guest));
    ++t_fault_depth;
    // Flags the interrupted code kept in the host's MXCSR (mxcsr_in_host
    // 1) are the guest's: into the context before a handler can read it.
    // (With 2 it had set them aside for x87 or library work, folded
    // already.) The handlers start with MXCSR as a signal handler gets it;
    // the interrupted code gets its own back when the handler returns.
    const uint32_t kept = t->ctx.mxcsr_in_host, control_before = t->ctx.mxcsr & 0xFFC0u;
    uint32_t* host_mxcsr = kept ? platform::FaultMxcsr(machine_context) : nullptr;
    if (host_mxcsr) {
      if (kept == 1) {
        t->ctx.mxcsr |= *host_mxcsr & 0x3Fu;
        *host_mxcsr &= ~0x3Fu;
      }
      t->ctx.mxcsr_in_host = 0;
    }
    bool continued;
    try {
      continued = overflow ? hle::RaiseStackOverflow(t->ctx, fc.write, uint32_t(guest))
                           : hle::RaiseAccessViolation(t->ctx, fc.write, uint32_t(guest));
    } catch (...) {
      --t_fault_depth;
      // A handler resumed the guest (its stack pointer is in the Ctx) or
      // ends the thread. Resumed in a frame the overflow did not reach, the
      // handlers are done with the lent guard: whole again, it catches the
      // next overflow too.
      if (overflow && t->ctx.esp >= t->guard_low + kStackGuard) RestoreStackGuard(t);
      t_fault_exception = std::current_exception();
      if (!platform::RedirectToCall(machine_context, RethrowFaultException)) {
        Out(2, "FATAL: cannot resume after a guest exception from a fault on this host\n");
        _exit(4);
      }
      errno = saved_errno;
      return;
    }
    --t_fault_depth;
    if (continued) {
      if (host_mxcsr) {
        // Resumed where the host keeps the flags: with the control the
        // handlers left, which the host can take only with every
        // exception masked, and only outside x87 or library work.
        const uint32_t control = t->ctx.mxcsr & 0xFFC0u;
        if (control != control_before && ((control & 0x1F80u) != 0x1F80u || kept != 1))
          FatalF("sse: an exception handler changed MXCSR to %08X for code that keeps the flags in the host "
                 "(not modelled)",
                 t->ctx.mxcsr);
        if (kept == 1) *host_mxcsr = (*host_mxcsr & 0x3Fu) | control;
        t->ctx.mxcsr_in_host = kept;
      }
      errno = saved_errno;
      return;
    }
    reason = overflow ? "stack overflow: not handled by the guest's exception handlers"
                      : "not handled by the guest's exception handlers";
  }

  const char* caller = "?";
  Dl_info dl;
  if (fc.caller && dladdr(reinterpret_cast<void*>(fc.caller), &dl) && dl.dli_sname) caller = dl.dli_sname;
  char message[256];
  snprintf(message, sizeof message, "%s: guest memory fault at guest %08lX (%s); host pc %p, caller %s",
           SignalName(sig), static_cast<unsigned long>(guest), reason, reinterpret_cast<void*>(fc.pc), caller);
  FatalReport(message);
}

void InstallFaultHandlers() {
  struct sigaction sa {};
  sa.sa_sigaction = FaultHandler;
  sigemptyset(&sa.sa_mask);
  sa.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_NODEFER;
  sigaction(SIGSEGV, &sa, nullptr);
  sigaction(SIGBUS, &sa, nullptr);
}

void FatalReport(const char* message) {
  WriteReport(2, message);
  if (g_proc) {
    const std::string path = ReportPath("crash");
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    int error = fd < 0 ? errno : 0;
    if (fd >= 0) {
      // The report is written to the file as fd 2, for the parts that write
      // there themselves; stderr is put back to tell how that went.
      fflush(stderr);
      const int saved_stderr = dup(2);
      dup2(fd, 2);
      g_write_error = 0;
      WriteReport(2, message);
      error = g_write_error;
      struct stat st;
      if (error == 0 && fsync(fd) != 0) error = errno;
      if (error == 0 && (fstat(fd, &st) != 0 || st.st_size == 0)) error = EIO;
      if (saved_stderr >= 0) dup2(saved_stderr, 2);
      if (error != 0 && fstat(fd, &st) == 0 && st.st_size == 0) unlink(path.c_str());
    }
    if (error == 0)
      Out(2, "  (report saved to %s)\n", path.c_str());
    else
      Out(2, "  (the report could not be saved to %s: %s)\n", path.c_str(), strerror(error));
  }
  RunExitFlushes();
  _Exit(3);
}

bool EvalGuestExpr(const char* text, uint32_t* out) {
  if (!g_proc || !text) return false;
  DumpParser parser{text};
  const uint32_t v = parser.Expression();
  if (!parser.ok || *parser.p != 0) return false;
  *out = v;
  return true;
}

std::string ReportPath(const char* kind) {
  const size_t n = std::strlen(kind);
  const bool sh = n >= 2 && kind[n - 2] == 's' && kind[n - 1] == 'h';
  const std::string dir = DataDir() + "/" + kind + (sh ? "es" : "s");
  MakeDirs(dir);
  char name[96];
  snprintf(name, sizeof name, "/%s-%ld-%d.txt", kind, long(time(nullptr)), int(getpid()));
  return dir + name;
}

}  // namespace talvo
