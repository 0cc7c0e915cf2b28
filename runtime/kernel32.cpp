// kernel32: process heap and heap table, command line and environment,
// process identity and exit, and the loader of lifted DLLs.
#include "runtime/kernel32.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <map>

#include "image/log.h"
#include "runtime/hle.h"

namespace talvo {
namespace {

// Never destroyed: guest threads may still use them while the host exits.
std::mutex g_heaps_mu;
// Owns each heap under its guest handle, guarded by g_heaps_mu. FindHeap hands out raw pointers
// that are used after the lock is released, so removing an entry would leave them dangling.
auto& g_heaps = *new std::map<uint32_t, std::unique_ptr<GuestHeap>>;
// Set by InitKernel32State. HeapAllocProcess and HeapFreeProcess use it unchecked, so neither may
// run before that.
std::atomic<GuestHeap*> g_process_heap{nullptr};

// A handle of 0 marks a heap that could not be created; it is dropped before it reaches the table
// and the caller gets null.
GuestHeap* NewHeap(uint32_t initial, uint32_t maximum) {
  auto heap = std::make_unique<GuestHeap>(g_proc->allocator, initial, maximum);
  if (heap->handle() == 0) return nullptr;
  GuestHeap* raw = heap.get();
  std::lock_guard lock(g_heaps_mu);
  g_heaps[raw->handle()] = std::move(heap);
  return raw;
}

// The Windows-1252 characters of 0x80..0x9F; the five unassigned bytes map
// to the C1 control of the same value.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

// With zero_extra the block is two bytes longer and zero-filled, which supplies the terminator.
// Without it the bytes must bring their own. Returns 0 when the allocation fails.
uint32_t CopyBlock(const std::string& bytes, bool zero_extra) {
  const uint32_t a = HeapAllocProcess(uint32_t(bytes.size()) + (zero_extra ? 2 : 0), zero_extra);
  if (a) std::memcpy(GPtr(a), bytes.data(), bytes.size());
  return a;
}

// The same for UTF-16: sizes are in bytes, so the two extra bytes are exactly one terminating
// unit.
uint32_t CopyUnits(const std::u16string& units, bool zero_extra) {
  const uint32_t n = uint32_t(units.size()) * 2;
  const uint32_t a = HeapAllocProcess(n + (zero_extra ? 2 : 0), zero_extra);
  if (a)
    for (size_t i = 0; i < units.size(); ++i) Wr16(a + 2 * uint32_t(i), units[i]);
  return a;
}

}  // namespace

namespace win32 {

// Gives one unit per byte, embedded NULs included, which SetEnvironmentBlock relies on. Byte 0x80
// becomes U+20AC through the table, while 0xE9 stays U+00E9 because the code page matches Latin-1
// outside 0x80..0x9F.
std::u16string Widen(const std::string& s) {
  std::u16string out;
  out.reserve(s.size());
  for (unsigned char ch : s) out += (ch >= 0x80 && ch < 0xA0) ? kCp1252High[ch - 0x80] : char16_t(ch);
  return out;
}

std::string Lower(std::string s) {
  // Without the unsigned cast a byte from 0x80 up could reach tolower as a negative value, which
  // is undefined.
  for (char& ch : s) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

std::string Upper(std::string s) {
  for (char& ch : s) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

}  // namespace win32

// The heap comes first because the command lines and the environment are allocated from it. g_proc
// and its allocator must already be set up.
void InitKernel32State() {
  GuestHeap* heap = NewHeap(0x100000, 0);
  if (!heap) FatalF("cannot create the process heap");
  g_process_heap.store(heap);
  g_proc->process_heap = heap->handle();
  // The PEB holds the same handle, so guest code that reads it directly agrees with
  // GetProcessHeap.
  Wr32(kPebAddress + kPebProcessHeap, heap->handle());

  std::string line = "\"" + GuestExePath() + "\"";
  if (!g_proc->command_args.empty()) line += " " + g_proc->command_args;
  g_proc->command_line_a = HeapAllocProcess(uint32_t(line.size()) + 1, false);
  PutStr(g_proc->command_line_a, line);
  g_proc->command_line_w = CopyUnits(win32::Widen(line), true);

  SetEnvironmentBlock({
      "PATH=C:\\WINDOWS\\system32;C:\\WINDOWS",
      "SystemRoot=C:\\WINDOWS",
      "windir=C:\\WINDOWS",
      "TEMP=C:\\TEMP",
      "TMP=C:\\TEMP",
  });
}

uint32_t HeapAllocProcess(uint32_t size, bool zero) { return g_process_heap.load()->Alloc(size, zero); }

bool HeapFreeProcess(uint32_t address) { return g_process_heap.load()->Free(address); }

GuestHeap* FindHeap(uint32_t handle) {
  std::lock_guard lock(g_heaps_mu);
  auto it = g_heaps.find(handle);
  return it == g_heaps.end() ? nullptr : it->second.get();
}

// Each variable ends in a NUL and one more NUL ends the block: A=1 and B=2 make 4 + 4 + 1 = 9
// bytes, and 18 in the wide copy.
void SetEnvironmentBlock(const std::vector<std::string>& vars) {
  std::string block;
  for (const std::string& v : vars) {
    block += v;
    block += '\0';
  }
  block += '\0';
  // Earlier blocks stay: the guest may still hold their addresses.
  g_proc->environment_a = CopyBlock(block, false);
  g_proc->environment_w = CopyUnits(win32::Widen(block), false);
}

std::vector<std::string> EnvironmentVars() {
  std::vector<std::string> out;
  // The empty string after the last variable stops the walk, as does an address of 0 when no block
  // could be allocated.
  for (uint32_t a = g_proc->environment_a; a && Rd8(a) != 0;) {
    std::string s = GStr(a);
    a += uint32_t(s.size()) + 1;
    out.push_back(std::move(s));
  }
  return out;
}

// ---- Lifted-DLL loader.

namespace hle {
// Held while DllMain runs guest code. It is recursive so that taking it again on the same thread
// does not deadlock.
std::recursive_mutex g_loader_mu;
}  // namespace hle

namespace {

// 720 is the record's 716 bytes rounded up to a multiple of 16.
constexpr uint32_t kStaticContextArea = 720;
constexpr uint32_t kContextRecordSize = 716;

// The result points into g_proc->modules, so that container must not move its elements while
// callers hold it. Null means the DLL is not a lifted one.
Module* LiftedDll(const std::string& dll) {
  const std::string n = hle::NormaliseDll(dll);
  for (Module& m : g_proc->modules)
    if (m.name == n) return &m;
  return nullptr;
}

// Keeps the order of the import table and lists a DLL once even if it has several import entries.
// Imports that are not lifted are skipped.
std::vector<Module*> LiftedImports(const PeImage& image) {
  std::vector<Module*> out;
  for (const PeImport& imp : image.imports) {
    Module* m = LiftedDll(imp.dll);
    if (!m) continue;
    bool seen = false;
    for (Module* o : out) seen |= o == m;
    if (!seen) out.push_back(m);
  }
  return out;
}

// An image without an entry point counts as success. Registers, stack pointer and exception chain
// are put back afterwards, whatever the guest code left in them.
bool CallDllMain(Ctx& c, Module& m, uint32_t reason, uint32_t reserved) {
  const uint32_t entry = m.image.entry;
  if (entry == 0) return true;
  m.dllmain_ran = true;
  if (g_trace) TraceF("  %s: DllMain(%u, %08X)\n", m.name.c_str(), reason, reserved);
  const uint32_t ebx = c.ebx, ebp = c.ebp, esi = c.esi, edi = c.edi, esp = c.esp;
  const uint32_t chain = Rd32(c.fs + kTebExceptionList);
  // The loader's own exception registration record, as Windows pushes one
  // around every DllMain.
  c.esp -= 8;
  Wr32(c.esp, chain);
  Wr32(c.esp + 4, hle::ThunkFor("kernel32.dll", "<loader_frame>"));
  // Linked only once both words are written, so the chain never leads to a half-filled record.
  Wr32(c.fs + kTebExceptionList, c.esp);
  const bool ok = CallGuest(c, entry, {m.image.base, reason, reserved}) != 0;
  Wr32(c.fs + kTebExceptionList, chain);
  c.ebx = ebx;
  c.ebp = ebp;
  c.esi = esi;
  c.edi = edi;
  c.esp = esp;
  return ok;
}

// A nonzero reserved value marks a static import, which pins the module. Dependencies are loaded
// before the module's own DllMain, so it can already call into them.
bool LoadLifted(Ctx& c, Module& m, uint32_t reserved) {
  if (reserved != 0) m.pinned = true;
  // Counted before the dependencies are visited: if A imports B and B imports A, the inner load of
  // A finds 1 and returns instead of recursing forever.
  if (m.refcount++ != 0) return true;
  // The count was 0 although DllMain has run before, so this is a reload and the image is mapped
  // again first.
  if (m.dllmain_ran) MapModule(m);
  for (Module* dep : LiftedImports(m.image)) {
    if (!LoadLifted(c, *dep, reserved)) {
      m.refcount = 0;
      return false;
    }
  }
  // Reason 1 is DLL_PROCESS_ATTACH.
  if (!CallDllMain(c, m, 1, reserved)) {
    m.refcount = 0;
    return false;
  }
  return true;
}

}  // namespace

// Reserves a zeroed context record on the guest stack and passes its address as DllMain's reserved
// argument, where nonzero means a static load. The area stays reserved until the last DllMain has
// returned.
void hle::LoadStaticImports(Ctx& c) {
  std::lock_guard lock(g_loader_mu);
  c.esp -= kStaticContextArea;
  const uint32_t context = c.esp;
  std::memset(GPtr(context), 0, kContextRecordSize);
  for (Module* m : LiftedImports(g_proc->exe))
    if (!LoadLifted(c, *m, context))
      FatalF("%s: DllMain failed while loading the EXE's static imports", m->name.c_str());
  c.esp += kStaticContextArea;
}

// ---- Handlers.
namespace {

using hle::Arg;

uint32_t hle_GetCommandLineA(Ctx&) { return g_proc->command_line_a; }
uint32_t hle_GetCommandLineW(Ctx&) { return g_proc->command_line_w; }
uint32_t hle_GetProcessHeap(Ctx&) { return g_proc->process_heap; }

uint32_t hle_HeapAlloc(Ctx& c) {
  const uint32_t handle = Arg(c, 0);
  GuestHeap* heap = FindHeap(handle);
  if (!heap) FatalF("HeapAlloc on unknown heap %08X", handle);
  // Flag 0x8 is HEAP_ZERO_MEMORY.
  return heap->Alloc(Arg(c, 2), (Arg(c, 1) & 0x8) != 0);
}

uint32_t hle_HeapFree(Ctx& c) {
  const uint32_t handle = Arg(c, 0), block = Arg(c, 2);
  // Freeing null succeeds before the heap is looked up, so the heap handle does not matter here.
  if (block == 0) return 1;
  GuestHeap* heap = FindHeap(handle);
  if (heap && heap->Free(block)) return 1;
  WarnF("HeapFree(%08X, %08X): not a live block\n", handle, block);
  return 0;
}

uint32_t hle_ExitProcess(Ctx& c) {
  const uint32_t code = Arg(c, 0);
  fflush(stdout);
  fprintf(stderr, "ExitProcess(%u)\n", code);
  fflush(stderr);
  // Ends the process without running exit handlers or static destructors, which other guest
  // threads could still depend on. It does not flush stdio either, hence the explicit flushes
  // above.
  _exit(int(code));
}

// The number is the count of arguments the guest passes.
hle::Registrar r_GetCommandLineA("kernel32.dll", "GetCommandLineA", 0, hle_GetCommandLineA);
hle::Registrar r_GetCommandLineW("kernel32.dll", "GetCommandLineW", 0, hle_GetCommandLineW);
hle::Registrar r_GetProcessHeap("kernel32.dll", "GetProcessHeap", 0, hle_GetProcessHeap);
hle::Registrar r_HeapAlloc("kernel32.dll", "HeapAlloc", 3, hle_HeapAlloc);
hle::Registrar r_HeapFree("kernel32.dll", "HeapFree", 3, hle_HeapFree);
hle::Registrar r_ExitProcess("kernel32.dll", "ExitProcess", 1, hle_ExitProcess);

}  // namespace
}  // namespace talvo
