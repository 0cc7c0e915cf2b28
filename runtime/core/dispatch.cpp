/*
 * Turns a guest address computed at run time into a call of the host function lifted from it. The
 * registered rows are spread by InitDispatch into one pointer table per image, so registration and
 * g_proc's modules must come first. Dispatch tries the executable, then the import thunks, and
 * leaves the DLLs and bad targets to DispatchSlow. The other entry points stand in for single
 * instructions or stop the run with a message that names the guest addresses.
 */
#include "runtime/core/dispatch.h"

#include <cstdio>

#include "image/log.h"
#include "runtime/core/fault.h"
#include "runtime/core/hle.h"
#include "runtime/core/process.h"
#include "runtime/platform/platform.h"

namespace talvo {
namespace {

using Fn = void (*)(Ctx&);

const LiftedFn* g_lifted = nullptr;
uint32_t g_lifted_count = 0;
bool g_lifted_exe_known = false;
uint64_t g_lifted_exe_size = 0, g_lifted_exe_digest = 0;

// Owns the vector that g_exe_fast.fns points into, so assigning it anew means refreshing
// g_exe_fast too, as InitDispatch does.
CodeRange g_exe;
std::vector<CodeRange> g_dlls;

// The executable's table as plain words, so the common dispatch is one
// subtraction, one compare and one load.
struct {
  // With size still 0, before InitDispatch, no target passes the range check and the null fns is
  // never read.
  uint32_t base = 0;
  uint32_t size = 0;
  const Fn* fns = nullptr;
} g_exe_fast;

constexpr uint32_t kNearestSearch = 0x10000;

// Expects target inside r. The search walks back one byte at a time and stops at the start of the
// span: with entries at offsets 0x10 and 0x20 and a target at 0x28, it stops at back = 8 and
// reports the one at 0x20.
[[noreturn]] void NotAnEntry(const CodeRange& r, uint32_t target, uint32_t site) {
  uint32_t nearest = 0;
  bool found = false;
  const uint32_t off = target - r.base;
  for (uint32_t back = 1; back <= kNearestSearch && back <= off; ++back) {
    if (r.fns[off - back]) {
      nearest = target - back;
      found = true;
      break;
    }
  }
  FatalF(
      "indirect branch from %s to %s: not a lifted function entry%s%s. If it is one, add \"entry %08X\" "
      "to the module's manifest; if not, the guest state below shows how it got here",
      Where(site).c_str(), Where(target).c_str(), found ? "; it lies after f_" : "",
      found ? Where(nearest).c_str() : "", target);
}

// Searches from the last table to the first, so the later one wins if two spans overlap. A target
// inside a span but not on an entry ends the run there instead of falling through to the next
// table.
void DispatchSlow(Ctx& c, uint32_t target, uint32_t site) {
  for (auto it = g_dlls.rbegin(); it != g_dlls.rend(); ++it) {
    if (target - it->base >= it->size) continue;
    if (Fn fn = it->fns[target - it->base]) return fn(c);
    NotAnEntry(*it, target, site);
  }
  if (g_proc && g_proc->memory.IsCommitted(target))
    FatalF("indirect branch from %s to %s: not in any lifted module's code (data)", Where(site).c_str(),
           Where(target).c_str());
  // Comes back only when no guest handler took the fault; a handler that continues at the target
  // is fatal inside the call.
  hle::RaiseExecuteViolation(c, target);
  FatalF("indirect branch from %s to %s: unhandled access violation (execute; nothing is mapped there)",
         Where(site).c_str(), Where(target).c_str());
}

// Whether the bytes at a form a printable string worth showing: at least 3
// printable bytes up to a NUL, or 64 printable ones.
bool PrintableAt(uint32_t a, std::string* out) {
  // Checking both ends is enough, since 64 bytes touch at most two 4 KB pages. A short string
  // within 63 bytes of uncommitted memory is therefore turned down.
  if (!g_proc->memory.IsCommitted(a) || !g_proc->memory.IsCommitted(a + 63)) return false;
  std::string s;
  for (uint32_t i = 0; i < 64; ++i) {
    const uint8_t b = Rd8(a + i);
    if (b == 0) {
      if (i < 3) return false;
      break;
    }
    if (b < 32 || b > 126) return false;
    s += char(b);
  }
  *out = s;
  return true;
}

}  // namespace

// Keeps the pointer, not a copy: the rows must outlive every later TextOf call.
void RegisterLiftedFunctions(const LiftedFn* rows, uint32_t count) {
  g_lifted = rows;
  g_lifted_count = count;
}

// A file size of 0 means that the identity is unknown, and LiftedExe then returns false.
void RegisterLiftedExe(uint64_t file_size, uint64_t digest) {
  g_lifted_exe_known = file_size != 0;
  g_lifted_exe_size = file_size;
  g_lifted_exe_digest = digest;
}

bool LiftedExe(uint64_t* file_size, uint64_t* digest) {
  *file_size = g_lifted_exe_size;
  *digest = g_lifted_exe_digest;
  return g_lifted_exe_known;
}

const LiftedFn* LiftedFunctions(uint32_t* count) {
  *count = g_lifted_count;
  return g_lifted;
}

// The rows of all images share one table, and each image picks out its own. The unsigned offset
// drops rows on either side: with lo 0x401000, a row at 0x400FF0 gives 0xFFFFFFF0, far above the
// size. If two rows share an address, the later one stays.
CodeRange TextOf(const PeImage& image) {
  uint32_t lo, hi;
  if (!image.CodeSpan(lo, hi)) FatalF("image at %08X: no executable section, or data between them", image.base);
  CodeRange r;
  r.base = lo;
  r.size = hi - lo;
  r.fns.assign(r.size, nullptr);
  for (uint32_t i = 0; i < g_lifted_count; ++i) {
    const uint32_t off = g_lifted[i].address - lo;
    if (off < r.size) r.fns[off] = g_lifted[i].fn;
  }
  return r;
}

void InitDispatch() {
  if (!g_lifted) FatalF("no lifted code registered (talvo_add_lifted compiles runtime/lifted_table into it)");
  g_exe = TextOf(g_proc->exe);
  g_exe_fast.base = g_exe.base;
  g_exe_fast.size = g_exe.size;
  g_exe_fast.fns = g_exe.fns.data();
  g_dlls.clear();
  g_dlls.reserve(g_proc->modules.size());
  for (const Module& m : g_proc->modules) {
    g_dlls.push_back(TextOf(m.image));
    const CodeRange& r = g_dlls.back();
    // An entry of 0 means the module has no entry point and is accepted. Otherwise a missing row
    // is reported here, at startup, rather than at the first call.
    const uint32_t entry = m.image.entry;
    // An entry point outside the code span has no row either.
    if (entry != 0 && (entry - r.base >= r.size || !r.fns[entry - r.base]))
      FatalF("%s at %08X: its entry point %08X is not lifted (lift it with talvo_lift --module, at the same --base)",
             m.name.c_str(), m.image.base, entry);
  }
  InstallSignalStack();
  InstallFaultHandlers();
}

// A target below the base wraps to a huge offset, so one compare covers both bounds. Import thunks
// are told by their top 12 bits, the range 0x7F000000 to 0x7F0FFFFF.
void Dispatch(Ctx& c, uint32_t target, uint32_t site) {
  const uint32_t off = target - g_exe_fast.base;
  if (off < g_exe_fast.size) [[likely]] {
    if (Fn fn = g_exe_fast.fns[off]) [[likely]]
      return fn(c);
    NotAnEntry(g_exe, target, site);
  }
  if ((target >> 20) == 0x7F0) return hle::CallThunk(c, target);
  DispatchSlow(c, target, site);
}

// Starts again at the new target when a GuestResume for the same ebp arrives, and passes one for
// another frame outward. Dispatching outside the catch block, in a loop, keeps repeated resumes
// from nesting host frames.
void Resume(Ctx& c, GuestResume r) {
  for (;;) {
    try {
      Dispatch(c, r.target, r.site);
      return;
    } catch (const GuestResume& e) {
      if (e.ebp != r.ebp) throw;
      r = e;
    }
  }
}

// The lock is held until the text is formatted, because name points into the module's own string.
// With an image based at 0x400000, address 0x401005 gives the offset 0x1005.
std::string Where(uint32_t address) {
  char buf[96];
  const PeImage* image = nullptr;
  const char* name = nullptr;
  // A DLL may be mapped again meanwhile (LoadLibraryA): read under its lock.
  std::lock_guard lock(hle::g_loader_mu);
  if (g_proc) {
    if (address - g_proc->exe.base < g_proc->exe.size) {
      image = &g_proc->exe;
      name = g_proc->config.exe_file_name.c_str();
    } else {
      for (const Module& m : g_proc->modules)
        if (address - m.image.base < m.image.size) {
          image = &m.image;
          name = m.name.c_str();
          break;
        }
    }
  }
  if (image)
    snprintf(buf, sizeof buf, "%08X (%s+0x%X)", address, name, address - image->base);
  else
    snprintf(buf, sizeof buf, "%08X", address);
  return buf;
}

void Unimplemented(Ctx&, uint32_t site, const char* text) {
  FatalF("unimplemented instruction at %08X: %s", site, text);
}
void BadJump(Ctx&, uint32_t site, uint32_t target) {
  FatalF("branch at %08X to %08X outside lifted code", site, target);
}
void Unreachable(Ctx&, uint32_t site) { FatalF("returned from a no-return call at %08X", site); }
void Trap(Ctx&, uint32_t site) { FatalF("breakpoint/trap instruction at %08X", site); }

// The vendor string goes out in the order ebx, edx, ecx, four characters each with the first in
// the low byte. Leaves other than 0 and 1 read as zeros.
void Cpuid(Ctx& c) {
  switch (c.eax) {
    case 0:
      c.eax = 2;
      c.ebx = 0x756E6547;  // "Genu"
      c.edx = 0x49656E69;  // "ineI"
      c.ecx = 0x6C65746E;  // "ntel"
      break;
    case 1:
      c.eax = 0x6D8;
      c.ebx = 0;
      c.ecx = 0;
      c.edx = 0x0783F9FF;
      break;
    default:
      c.eax = c.ebx = c.ecx = c.edx = 0;
  }
}

// Three ticks per nanosecond make a steady 3 GHz counter: 1 ms of host time is 3,000,000 ticks.
uint64_t Rdtsc(Ctx&) { return platform::MonotonicNs() * 3; }

// Meant for a function's entry, where esp points at the return address and the arguments start at
// esp + 4. Four words are printed whatever the function takes.
void Probe(Ctx& c, uint32_t address, const char* text) {
  char head[96];
  snprintf(head, sizeof head, "probe: %s (%08X) ecx %08X args", text, address, c.ecx);
  std::string line = head;
  GuestMemory& mem = g_proc->memory;
  for (uint32_t i = 1; i <= 4; ++i) {
    const uint32_t w = Rd32(c.esp + 4 * i);
    char word[16];
    snprintf(word, sizeof word, " %08X", w);
    line += word;
    // Words up to 0xFFFF are taken as plain numbers and not followed.
    if (w <= 0xFFFF) continue;
    std::string s;
    if (PrintableAt(w, &s)) {
      line += "=\"" + s + "\"";
    } else if (mem.IsCommitted(w) && mem.IsCommitted(w + 3)) {
      // The word is not a string itself, so it may point to a pointer to one, which is followed
      // one level further.
      const uint32_t p = Rd32(w);
      if (p == 0) {
        line += "->null";
      } else if (p > 0xFFFF) {
        if (PrintableAt(p, &s))
          line += "->\"" + s + "\"";
        else if (mem.IsCommitted(p) && Rd8(p) == 0)
          line += "->\"\"";
      }
    }
  }
  fprintf(stderr, "%s\n", line.c_str());
}

}  // namespace talvo
