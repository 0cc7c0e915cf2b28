// Frame-stall accounting (categories, scopes, imports), the per-frame
// report and the sampler of the main thread's stack.
#include "runtime/core/stall.h"

#include <dlfcn.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cstdarg>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "image/log.h"
#include "runtime/core/dispatch.h"
#include "runtime/core/fault.h"
#include "runtime/core/host_threads.h"
#include "runtime/core/process.h"
#include "runtime/platform/platform.h"

namespace talvo {

namespace stall {

// Splits the main thread's time between categories and emulated imports, frame by frame, and
// prints one line for a frame over the threshold. The timed enter and leave hooks call Charge,
// which books the time since the last clock reading to the current scope, then Push or Pop
// switches that scope; each enter therefore needs its matching leave, in nested order.
// FrameEndSlow copies and clears the totals, then builds the report from the copies. Totals and
// scope stack are unlocked and belong to the main thread; the sample ring is filled by the sampler
// thread and read by AppendSamples under sequence counters.
bool g_on = false;
thread_local constinit bool t_main TALVO_RUNTIME_TLS = false;

namespace {

// Categories up to kRecorder (13) have a total and a name, in the order of Cat. kCountedOnly is
// 14, past the end of these arrays, so it must not be passed to EnterSlow or EnterImportSlow.
constexpr int kCats = 14;
constexpr const char* kCatNames[kCats] = {"host",    "guest",  "file",     "wait",    "gfx",  "audio", "other",
                                          "texture", "shader", "gpu-wait", "present", "pump", "lock",  "recorder"};
constexpr int kStackMax = 64;
constexpr int kImportSlots = 1024;
// Slots 0 to 1022 form the hash table and slot 1023 collects the imports that find no room. Claims
// stop at 768, so a probe for an unknown name meets an empty slot instead of going round the whole
// table.
constexpr int kHashSlots = 1023;
constexpr int kRest = 1023;
constexpr int kMaxClaimed = 768;
constexpr int kRing = 4096;
constexpr int kMaxFrames = 24;

double g_ns_per_tick = 1.0;
uint64_t g_threshold = 0;
uint32_t g_max_reports = 200;
std::string g_tag_expr;
bool g_has_tag = false;
uint32_t g_test_report_ms = 0;

uint64_t g_t0 = 0, g_frame_start = 0, g_last = 0;
uint8_t g_cur = kHost;
int16_t g_cur_imp = -1;
uint64_t g_cat_ticks[kCats];
uint32_t g_cat_entries[kCats];

// cat and imp are those of the scope that was interrupted, kept for Pop to restore; start and arg
// describe the scope that was entered.
struct Entry {
  uint8_t cat;
  int16_t imp;
  uint64_t start;
  uint32_t arg;
};
Entry g_stack[kStackMax];
int g_depth = 0;
uint32_t g_overflow = 0;

struct ImportStat {
  const char* name = nullptr;
  uint64_t ticks = 0;
  uint32_t calls = 0;
  bool counted_only = false;
  uint64_t longest = 0;
  uint32_t longest_ret = 0;
};
ImportStat g_imp[kImportSlots];
uint16_t g_touched[kMaxClaimed];
int g_ntouched = 0;
uint64_t g_file_bytes = 0;
uint32_t g_file_ops = 0;
bool g_pumped = false;

// Report state.
uint32_t g_frame = 0;
bool g_interactive_seen = false;
uint32_t g_reports = 0;
uint32_t g_suppressed = 0;

// Sampler state.
struct Sample {
  std::atomic<uint32_t> seq{0};
  uint64_t tick = 0;
  uint32_t n = 0;
  uintptr_t frames[kMaxFrames] = {};
};
Sample* g_ring = nullptr;
std::atomic<uint32_t> g_widx{0};
uintptr_t g_lo[2] = {0, 0}, g_hi[2] = {0, 0};
uintptr_t g_exe_lo = 0, g_exe_hi = ~uintptr_t(0);

struct Sym {
  bool guest = false;
  uint32_t address = 0;
  std::string name = "?";
};
std::unordered_map<uintptr_t, Sym> g_syms;

uint64_t Now() { return platform::StallTicks(); }
double Ms(uint64_t ticks) { return double(ticks) * g_ns_per_tick / 1e6; }

// Must run before g_cur or g_cur_imp changes. Time is exclusive: if an import is entered at 100,
// runs guest code from 140 to 190 and returns at 200, it gets 40 + 10 = 50 ticks and the guest
// category gets the other 50.
uint64_t Charge() {
  const uint64_t t = Now();
  const uint64_t d = t - g_last;
  g_cat_ticks[g_cur] += d;
  if (g_cur_imp >= 0) g_imp[g_cur_imp].ticks += d;
  g_last = t;
  return t;
}

void Push(uint8_t c, int16_t imp, uint32_t arg, uint64_t t) {
  // On a full stack the scope is only counted. Its time goes on being charged to the scope on top,
  // and Pop uses the count to skip the matching leave.
  if (g_depth == kStackMax) {
    ++g_overflow;
    return;
  }
  g_stack[g_depth++] = Entry{g_cur, g_cur_imp, t, arg};
  g_cur = c;
  g_cur_imp = imp;
}

void Pop() {
  const uint64_t t = Charge();
  if (g_overflow > 0) {
    --g_overflow;
    return;
  }
  if (g_depth == 0) return;
  const Entry e = g_stack[--g_depth];
  // A differing import means this scope was opened for the import itself, not by a nested category
  // that inherited it. The longest call is measured from entry to return and so includes nested
  // scopes, unlike ticks.
  if (g_cur_imp >= 0 && g_cur_imp != e.imp) {
    ImportStat& s = g_imp[g_cur_imp];
    const uint64_t d = t - e.start;
    if (d > s.longest) {
      s.longest = d;
      s.longest_ret = e.arg;
    }
  }
  g_cur = e.cat;
  g_cur_imp = e.imp;
}

// Names are compared by address, so equal texts at two addresses take two slots. Linear probing
// stops at the first empty slot, which proves the name is new because claimed slots are never
// freed.
int16_t SlotOf(const char* p) {
  const uint32_t h = uint32_t(reinterpret_cast<uintptr_t>(p) >> 3) * 0x9E3779B1u;
  int slot = kRest;
  for (uint32_t k = 0; k < uint32_t(kHashSlots); ++k) {
    const uint32_t i = (h + k) % kHashSlots;
    if (g_imp[i].name == p) return int16_t(i);
    if (g_imp[i].name == nullptr) {
      if (g_ntouched < kMaxClaimed) {
        g_imp[i].name = p;
        g_touched[g_ntouched++] = uint16_t(i);
        return int16_t(i);
      }
      break;
    }
  }
  if (!g_imp[slot].name) g_imp[slot].name = "(more imports)";
  return int16_t(slot);
}

Sym Symbolise(uintptr_t a) {
  if (auto it = g_syms.find(a); it != g_syms.end()) return it->second;
  Sym s;
  Dl_info info;
  // A return address may already belong to the next function when the call was the last
  // instruction, so the byte before it is looked up.
  if (a != 0 && dladdr(reinterpret_cast<void*>(a - 1), &info)) {
    if (info.dli_sname) {
      const char* name = info.dli_sname;
      // The namespace talvo::gen in mangled form. A function in it named "f_" and eight hex digits
      // carries its guest address: "f_00401000" gives 00401000.
      static constexpr char kNs[] = "5talvo3gen";
      if (const char* ns = std::strstr(name, kNs)) {
        if (const char* f = std::strstr(ns + sizeof kNs - 1, "f_")) {
          bool hex = true;
          // The && stops reading at the first character that is not a hex digit, so a short name
          // is not read past its terminator.
          for (int i = 2; i < 10; ++i) hex = hex && std::isxdigit(static_cast<unsigned char>(f[i]));
          if (hex) {
            s.guest = true;
            s.address = uint32_t(std::strtoul(std::string(f + 2, 8).c_str(), nullptr, 16));
          }
        }
      }
      s.name = platform::SourceSymbolName(name);
    } else if (info.dli_fname) {
      const char* slash = std::strrchr(info.dli_fname, '/');
      s.name = slash ? slash + 1 : info.dli_fname;
    }
  }
  g_syms.emplace(a, s);
  return s;
}

void SamplerMain(uint32_t interval_us) {
  uintptr_t frames[kMaxFrames];
  for (;;) {
    std::this_thread::sleep_for(std::chrono::microseconds(interval_us));
    Sample& slot = g_ring[g_widx.fetch_add(1) % kRing];
    // The counter turns odd before the first field is written and even again after the last; a
    // reader that sees an odd or changed value drops the slot.
    slot.seq.fetch_add(1, std::memory_order_acq_rel);
    slot.tick = Now();
    const int n = platform::SampleThread(frames, kMaxFrames, g_lo, g_hi);
    slot.n = n > 0 ? uint32_t(n) : 0;
    if (n > 0) std::memcpy(slot.frames, frames, sizeof(uintptr_t) * size_t(n));
    slot.seq.fetch_add(1, std::memory_order_release);
  }
}

void StartSampler(const void* lo, const void* hi, uint32_t interval_us) {
  g_ring = new Sample[kRing];
  g_lo[0] = reinterpret_cast<uintptr_t>(lo);
  g_hi[0] = reinterpret_cast<uintptr_t>(hi);
  platform::ThreadStack(&g_lo[1], &g_hi[1]);
  platform::PrepareSampling();
  // Guest functions live in the game module, which holds the lifted table.
  uint32_t count = 0;
  const LiftedFn* rows = LiftedFunctions(&count);
  uintptr_t l, h;
  if (rows && count > 0 && platform::CodeSegmentOf(reinterpret_cast<const void*>(rows[0].fn), &l, &h)) {
    g_exe_lo = l;
    g_exe_hi = h;
  }
  StartRuntimeThread("stall sampler", 256 * 1024, [interval_us] { SamplerMain(interval_us); });
}

std::string Fmt(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
std::string Fmt(const char* fmt, ...) {
  char buf[160];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  return buf;
}

void AppendSamples(std::string& line, uint64_t start, uint64_t now) {
  std::map<uint32_t, uint32_t> guest;
  std::map<std::string, uint32_t> host;
  uint32_t usable = 0, none = 0;
  for (int i = 0; i < kRing; ++i) {
    Sample& s = g_ring[i];
    const uint32_t before = s.seq.load(std::memory_order_acquire);
    if (before & 1) continue;
    const uint64_t tick = s.tick;
    const uint32_t n = std::min<uint32_t>(s.n, kMaxFrames);
    uintptr_t frames[kMaxFrames];
    std::memcpy(frames, s.frames, sizeof(uintptr_t) * n);
    // The fence keeps the copies above from moving below the second read of seq. An unchanged even
    // value then means that tick, n and frames belong to one sample.
    std::atomic_thread_fence(std::memory_order_acquire);
    if (s.seq.load(std::memory_order_acquire) != before) continue;
    if (tick < start || tick > now || n == 0) continue;
    ++usable;
    bool found = false;
    // The first lifted function in the list gets the sample and the search ends, so a sample
    // counts once however many guest frames it holds. Samples without one are counted in none.
    for (uint32_t k = 0; k < n; ++k) {
      if (frames[k] < g_exe_lo || frames[k] >= g_exe_hi) continue;
      const Sym sym = Symbolise(frames[k]);
      if (sym.guest) {
        ++guest[sym.address];
        found = true;
        break;
      }
    }
    if (!found) ++none;
    ++host[Symbolise(frames[0]).name];
  }
  line += Fmt(" | samples %u", usable);
  if (usable == 0) return;
  line += ", guest fn:";
  std::vector<std::pair<uint32_t, uint32_t>> g(guest.begin(), guest.end());
  std::stable_sort(g.begin(), g.end(), [](auto& a, auto& b) { return a.second > b.second; });
  for (size_t i = 0; i < g.size() && i < 5; ++i) line += Fmt(" %08X x%u", g[i].first, g[i].second);
  if (none) line += Fmt(" (none x%u)", none);
  line += ", host:";
  std::vector<std::pair<std::string, uint32_t>> h(host.begin(), host.end());
  std::stable_sort(h.begin(), h.end(), [](auto& a, auto& b) { return a.second > b.second; });
  for (size_t i = 0; i < h.size() && i < 3; ++i) line += " " + h[i].first + Fmt(" x%u", h[i].second);
}

}  // namespace

void Init(const void* lo, const void* hi) {
  t_main = true;
  const char* stall = Env("STALL");
  const double ms = stall ? atof(stall) : 0.0;
  if (!(ms > 0)) return;
  g_ns_per_tick = 1e9 / platform::StallTickFrequency();
  // Converted once so that FrameEndSlow compares plain ticks: 50 ms on a 24 MHz counter, at about
  // 41.67 ns a tick, is about 1,200,000 ticks.
  g_threshold = uint64_t(ms * 1e6 / g_ns_per_tick);
  if (const char* v = Env("STALL_MAX")) g_max_reports = uint32_t(atoi(v));
  if (const char* v = Env("STALL_TAG")) {
    g_tag_expr = v;
    g_has_tag = true;
  }
  if (const char* v = Env("TEST_STALL_REPORT_MS")) g_test_report_ms = uint32_t(atoi(v));
  g_t0 = g_frame_start = g_last = Now();
  const char* sample = Env("STALL_SAMPLE_US");
  const uint32_t interval = sample ? uint32_t(atoi(sample)) : 2000;
  // An interval of 0 leaves g_ring null, and reports then come without the sample part.
  if (interval != 0) StartSampler(lo, hi, interval);
  // The graphics device's work hooks are set here once the device library
  // exists; GfxBegin and GfxEnd are ready for it.
  g_on = true;
  WarnF("stall: recording frames over %.1f ms (sampler %s, every %u us)\n", ms, interval ? "on" : "off", interval);
}

// Guest code drops the current import, so a callback is not charged to the import that made it.
// Other categories inherit it, so file work inside an import counts for both.
void EnterSlow(Cat c) {
  const uint64_t t = Charge();
  ++g_cat_entries[c];
  Push(c, c == kGuest ? int16_t(-1) : g_cur_imp, 0, t);
}

void LeaveSlow() { Pop(); }

void EnterImportSlow(const char* name, Cat c, uint32_t return_address) {
  const uint64_t t = Charge();
  const int16_t s = SlotOf(name);
  ++g_imp[s].calls;
  Push(c, s, return_address, t);
}

void LeaveImportSlow() { Pop(); }

// Reads no clock: the time of these calls stays with the scope they are made from.
void CountImportSlow(const char* name) {
  const int16_t s = SlotOf(name);
  g_imp[s].counted_only = true;
  ++g_imp[s].calls;
}

void FileBytesSlow(uint64_t n) {
  g_file_bytes += n;
  ++g_file_ops;
}

void PumpedSlow() { g_pumped = true; }

void GfxBegin(int work) {
  if (!g_on || !t_main) return;
  // Work 0 to 3 selects kTexture (7) to kPresent (10), and the mask keeps other values in that
  // range. The import in progress is passed on to Push below, so it still gets the time of the
  // device work it caused.
  const uint8_t c = uint8_t(kTexture + (work & 3));
  const uint64_t t = Charge();
  ++g_cat_entries[c];
  Push(c, g_cur_imp, 0, t);
}

void GfxEnd() {
  if (!g_on || !t_main) return;
  Pop();
}

// Names must match exactly, and whatever no rule covers ends in kOther. EnterCriticalSection can
// block and is timed as a wait, while LeaveCriticalSection is merely counted.
Cat ImportCategory(const char* dll, const char* name) {
  auto in = [name](std::initializer_list<const char*> names) {
    for (const char* n : names)
      if (std::strcmp(n, name) == 0) return true;
    return false;
  };
  if (std::strcmp(dll, "kernel32.dll") == 0) {
    if (in({"TlsGetValue", "TlsSetValue", "GetLastError", "SetLastError", "GetCurrentThreadId", "GetCurrentThread",
            "GetCurrentProcessId", "GetCurrentProcess", "GetProcessHeap", "GetTickCount", "QueryPerformanceCounter",
            "QueryPerformanceFrequency", "InterlockedIncrement", "InterlockedDecrement", "InterlockedExchange",
            "InterlockedCompareExchange", "InterlockedExchangeAdd", "LeaveCriticalSection"}))
      return kCountedOnly;
    if (in({"CreateFileA", "CreateFileW", "ReadFile", "WriteFile", "SetFilePointer", "SetFilePointerEx", "GetFileSize",
            "GetFileSizeEx", "FlushFileBuffers", "SetEndOfFile", "DeleteFileA", "FindFirstFileA", "FindNextFileA",
            "FindClose", "GetFileAttributesA", "GetFileTime", "SetFileTime", "CopyFileA", "MoveFileA",
            "CreateDirectoryA", "GetFileType"}))
      return kFile;
    if (in({"Sleep", "SleepEx", "WaitForSingleObject", "WaitForSingleObjectEx", "WaitForMultipleObjects",
            "WaitForMultipleObjectsEx", "EnterCriticalSection", "GetQueuedCompletionStatus", "SignalObjectAndWait"}))
      return kWait;
    return kOther;
  }
  if (std::strcmp(dll, "user32.dll") == 0 && in({"MsgWaitForMultipleObjects", "MsgWaitForMultipleObjectsEx",
                                                  "WaitMessage"}))
    return kWait;
  if (std::strcmp(dll, "winmm.dll") == 0 && std::strcmp(name, "timeGetTime") == 0) return kCountedOnly;
  for (const char* g : {"opengl32.dll", "ddraw.dll", "d3d8.dll", "d3d9.dll", "gdi32.dll"})
    if (std::strcmp(dll, g) == 0) return kGfx;
  if (std::strcmp(dll, "mss32.dll") == 0 || std::strcmp(dll, "dsound.dll") == 0) return kAudio;
  if (std::strcmp(dll, "winmm.dll") == 0 && std::strncmp(name, "waveOut", 7) == 0) return kAudio;
  return kOther;
}

void FrameEndSlow() {
  const uint64_t now = Charge();
  const uint64_t start = g_frame_start;
  ++g_frame;

  // Calls still in progress are candidates for their import's longest call.
  for (int k = 0; k < g_depth; ++k) {
    // Entry k stores the import that was current before scope k, so the import of scope k itself
    // is in entry k + 1, or in g_cur_imp for the innermost scope.
    const int16_t imp = k + 1 < g_depth ? g_stack[k + 1].imp : g_cur_imp;
    if (imp < 0 || imp == g_stack[k].imp) continue;
    const uint64_t d = now - std::max(g_stack[k].start, start);
    if (d > g_imp[imp].longest) {
      g_imp[imp].longest = d;
      g_imp[imp].longest_ret = g_stack[k].arg;
    }
  }

  // A report is written after its frame was closed, so its time falls in the following frame.
  // Leaving out kRecorder keeps one report from causing the next.
  const uint64_t frame_ticks = now - start - g_cat_ticks[kRecorder];
  const char* phase = g_pumped ? "interactive" : g_interactive_seen ? "loading" : "startup";
  g_interactive_seen = g_interactive_seen || g_pumped;

  // Copied because the totals are cleared before the report is built, which lets the report's own
  // time be charged to the new frame.
  uint64_t cat_ticks[kCats];
  uint32_t cat_entries[kCats];
  std::memcpy(cat_ticks, g_cat_ticks, sizeof cat_ticks);
  std::memcpy(cat_entries, g_cat_entries, sizeof cat_entries);
  const uint64_t file_bytes = g_file_bytes;
  const uint32_t file_ops = g_file_ops;

  const bool over = frame_ticks > g_threshold;
  std::vector<ImportStat> imports;
  if (over && g_reports < g_max_reports) {
    for (int i = 0; i < g_ntouched; ++i) imports.push_back(g_imp[g_touched[i]]);
    if (g_imp[kRest].name) imports.push_back(g_imp[kRest]);
  }

  std::memset(g_cat_ticks, 0, sizeof g_cat_ticks);
  std::memset(g_cat_entries, 0, sizeof g_cat_entries);
  g_file_bytes = 0;
  g_file_ops = 0;
  g_pumped = false;
  // The name and counted_only survive, as the slot stays claimed by its import.
  auto reset = [](ImportStat& s) {
    s.ticks = 0;
    s.calls = 0;
    s.longest = 0;
    s.longest_ret = 0;
  };
  for (int i = 0; i < g_ntouched; ++i) reset(g_imp[g_touched[i]]);
  reset(g_imp[kRest]);
  g_frame_start = now;

  if (!over) return;
  if (g_reports >= g_max_reports) {
    if (g_suppressed++ == 0)
      WarnF("stall: %u reports made; further stalls are counted, not reported\n", g_max_reports);
    return;
  }
  ++g_reports;
  EnterSlow(kRecorder);

  std::string line = Fmt("stall: frame %u took %.1f ms at t=%.2f s [%s", g_frame, Ms(now - start),
                         Ms(now - g_t0) / 1000.0, phase);
  if (g_has_tag) {
    uint32_t v;
    line += EvalGuestExpr(g_tag_expr.c_str(), &v) ? Fmt(", tag %08X", v) : std::string(", tag ?");
  }
  line += "]:";
  bool first = true;
  for (int c = 0; c < kCats; ++c) {
    const double ms = Ms(cat_ticks[c]);
    // Device work is listed when it happened at all, even if its time prints as 0.0; the other
    // categories need at least 0.05 ms.
    const bool device = c >= kTexture && c <= kLock;
    if (!(ms >= 0.05 || (device && cat_entries[c] > 0))) continue;
    line += Fmt("%s %s %.1f", first ? "" : ",", kCatNames[c], ms);
    first = false;
    if (c == kFile) line += Fmt(" (%u ops, %.1f KB)", file_ops, double(file_bytes) / 1024.0);
    if (device && cat_entries[c] > 0) line += Fmt(" x%u", cat_entries[c]);
  }

  line += " | imports:";
  std::vector<const ImportStat*> timed, counted;
  for (const ImportStat& s : imports) {
    if (s.counted_only) {
      if (s.calls > 0) counted.push_back(&s);
    } else {
      timed.push_back(&s);
    }
  }
  std::stable_sort(timed.begin(), timed.end(), [](auto* a, auto* b) { return a->ticks > b->ticks; });
  for (size_t i = 0; i < timed.size() && i < 5; ++i) {
    const ImportStat& s = *timed[i];
    if (Ms(s.ticks) < 0.05) break;
    if (s.longest_ret != 0)
      line += Fmt(" %s %.1f x%u (longest %.1f from %08X)", s.name, Ms(s.ticks), s.calls, Ms(s.longest),
                  s.longest_ret);
    else
      line += Fmt(" %s %.1f x%u", s.name, Ms(s.ticks), s.calls);
  }
  std::stable_sort(counted.begin(), counted.end(), [](auto* a, auto* b) { return a->calls > b->calls; });
  for (size_t i = 0; i < counted.size() && i < 3; ++i)
    line += Fmt("%s %s x%u", i == 0 ? " | untimed:" : ",", counted[i]->name, counted[i]->calls);
  if (g_ring) AppendSamples(line, start, now);

  WarnF("%s\n", line.c_str());
  if (g_test_report_ms) std::this_thread::sleep_for(std::chrono::milliseconds(g_test_report_ms));
  LeaveSlow();
  // Scopes still open restart here, so that the time spent on this report does not count towards
  // their longest call.
  const uint64_t t = Now();
  for (int k = 0; k < g_depth; ++k) g_stack[k].start = t;
}

}  // namespace stall
}  // namespace talvo
