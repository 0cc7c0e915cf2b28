// kernel32: process heap and heap table, command line and environment,
// process identity and exit.
#include "runtime/kernel32/kernel32.h"

#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstring>
#include <algorithm>
#include <map>
#include <optional>

#include "image/log.h"
#include "runtime/core/hle.h"

namespace talvo {
namespace {

// Never destroyed: guest threads may still use them while the host exits.
std::mutex g_heaps_mu;
// Keyed by guest handle and owning the heaps. NewHeap, DestroyHeap and FindHeap each take
// g_heaps_mu around their access.
auto& g_heaps = *new std::map<uint32_t, std::unique_ptr<GuestHeap>>;

// An allocation that gives address 0 is passed back without copying, so callers see 0 for failure.
uint32_t CopyBlock(const std::string& bytes, bool zero_extra) {
  const uint32_t a = HeapAllocProcess(uint32_t(bytes.size()) + (zero_extra ? 2 : 0), zero_extra);
  if (a) std::memcpy(GPtr(a), bytes.data(), bytes.size());
  return a;
}

// The length is counted in bytes, two per unit. With zero_extra there is room for a UTF-16
// terminator, which the loop does not write: it depends on the flag handed on to HeapAllocProcess.
uint32_t CopyUnits(const std::u16string& units, bool zero_extra) {
  const uint32_t n = uint32_t(units.size()) * 2;
  const uint32_t a = HeapAllocProcess(n + (zero_extra ? 2 : 0), zero_extra);
  if (a)
    for (size_t i = 0; i < units.size(); ++i) Wr16(a + 2 * uint32_t(i), units[i]);
  return a;
}

}  // namespace

namespace win32 {

std::string Lower(std::string s) {
  // The cast matters because tolower is undefined for negative values, which bytes from 0x80 up
  // are where char is signed.
  for (char& ch : s) ch = char(std::tolower(static_cast<unsigned char>(ch)));
  return s;
}

std::string Upper(std::string s) {
  for (char& ch : s) ch = char(std::toupper(static_cast<unsigned char>(ch)));
  return s;
}

}  // namespace win32

void InitKernel32State() {
  RemoveCutCopies();
  RemoveUnheldNames();
  // The heap has to exist and be set as the process heap before the command lines and environment
  // below, which are allocated from it.
  GuestHeap* heap = NewHeap(0x100000, 0);
  if (!heap) FatalF("cannot create the process heap");
  SetProcessHeap(heap);
  g_proc->process_heap = heap->handle();
  // Guest code that reads the process environment block directly finds the same handle there.
  Wr32(kPebAddress + kPebProcessHeap, heap->handle());

  // The quotes keep a path with blanks together as the first argument when the guest splits the
  // line.
  std::string line = "\"" + GuestExePath() + "\"";
  if (!g_proc->command_args.empty()) line += " " + g_proc->command_args;
  g_proc->command_line_a = HeapAllocProcess(uint32_t(line.size()) + 1, false);
  PutStr(g_proc->command_line_a, line);
  g_proc->command_line_w = CopyUnits(win32::Widen(line), true);

  // The guest starts with just these variables; nothing of the host's own environment is put in
  // the block.
  SetEnvironmentBlock({
      "PATH=C:\\WINDOWS\\system32;C:\\WINDOWS",
      "SystemRoot=C:\\WINDOWS",
      "windir=C:\\WINDOWS",
      "TEMP=C:\\TEMP",
      "TMP=C:\\TEMP",
  });
}

GuestHeap* NewHeap(uint32_t initial, uint32_t maximum) {
  auto heap = std::make_unique<GuestHeap>(g_proc->allocator, initial, maximum);
  // A zero handle marks a heap that could not be set up. It is dropped here and never enters the
  // table.
  if (heap->handle() == 0) return nullptr;
  GuestHeap* raw = heap.get();
  std::lock_guard lock(g_heaps_mu);
  g_heaps[raw->handle()] = std::move(heap);
  return raw;
}

bool DestroyHeap(uint32_t handle) {
  std::unique_ptr<GuestHeap> dropped;  // destroyed outside the table lock
  // Locals are destroyed in reverse order, so this lock, declared after dropped, is released
  // before the heap's destructor runs.
  std::lock_guard lock(g_heaps_mu);
  // The runtime keeps using the process heap until the process ends.
  if (handle == g_proc->process_heap) return false;
  auto it = g_heaps.find(handle);
  if (it == g_heaps.end()) return false;
  dropped = std::move(it->second);
  g_heaps.erase(it);
  return true;
}

// The lock covers the lookup alone. The pointer returned stays good until DestroyHeap removes that
// handle, so callers must not keep it beyond that.
GuestHeap* FindHeap(uint32_t handle) {
  std::lock_guard lock(g_heaps_mu);
  auto it = g_heaps.find(handle);
  return it == g_heaps.end() ? nullptr : it->second.get();
}

// Each string ends in a NUL and one more NUL ends the block: "A=1" and "B=2" take 4 + 4 + 1 = 9
// bytes, and 18 in the wide block. An empty list leaves a single NUL, which EnvironmentVars reads
// as no variables.
void SetEnvironmentBlock(const std::vector<std::string>& vars) {
  std::string block;
  for (const std::string& v : vars) {
    block += v;
    block += '\0';
  }
  block += '\0';
  // Earlier blocks stay: the guest may still hold their addresses.
  g_proc->environment_a = CopyBlock(block, false);
  // No extra zero bytes are asked for, as the block already carries its terminators and Widen
  // keeps NUL bytes.
  g_proc->environment_w = CopyUnits(win32::Widen(block), false);
}

std::vector<std::string> EnvironmentVars() {
  std::vector<std::string> out;
  for (uint32_t a = g_proc->environment_a; a && Rd8(a) != 0;) {
    std::string s = GStr(a);
    // The size must be read before the next line moves the string away. The added 1 steps over its
    // NUL to the next entry or the final NUL.
    a += uint32_t(s.size()) + 1;
    out.push_back(std::move(s));
  }
  return out;
}

namespace {

// Variable names match without regard to ASCII letter case.
std::string EnvKey(const std::string& name) { return win32::Lower(name) + "="; }

// Guards the read-modify-write of the environment: without it, two threads
// setting variables at once could each rebuild the block from the same old
// list and one update would be lost.
std::mutex g_env_mu;

}  // namespace

uint32_t SetEnvVar(const std::string& name, const std::optional<std::string>& value) {
  if (name.empty() || name.find('=') != std::string::npos) {
    hle::SetLastError(87);
    return 0;
  }
  const std::string key = EnvKey(name);
  // Held from reading the old list until the new blocks are in place.
  std::lock_guard lock(g_env_mu);
  std::vector<std::string> vars;
  for (std::string& entry : EnvironmentVars()) {
    const size_t n = std::min(entry.size(), key.size());
    // The '=' that ends the key keeps similar names apart: for PATH, "path=" is compared with
    // "pathe" of a PATHEXT entry, which is therefore kept.
    if (win32::Lower(entry.substr(0, n)) != key.substr(0, n)) vars.push_back(std::move(entry));
  }
  // The old entry was left out above, so without a value the variable is gone, and a replaced one
  // moves to the end. Removing a name that was not set also returns 1.
  if (value) vars.push_back(name + "=" + *value);
  SetEnvironmentBlock(vars);
  return 1;
}

// ---- Handlers.
namespace {

using hle::Arg;

uint32_t hle_GetCommandLineA(Ctx&) { return g_proc->command_line_a; }
uint32_t hle_GetCommandLineW(Ctx&) { return g_proc->command_line_w; }

uint32_t hle_GetStartupInfoA(Ctx& c) {
  const uint32_t info = Arg(c, 0);
  // Clearing the structure leaves its flags zero, which tells the guest that no window settings or
  // standard handles were supplied. The size then goes in the first field.
  std::memset(GPtr(info), 0, 68);
  Wr32(info, 68);
  return 0;
}

uint32_t hle_GetEnvironmentStrings(Ctx&) { return g_proc->environment_a; }
uint32_t hle_GetEnvironmentStringsW(Ctx&) { return g_proc->environment_w; }
// The two getters hand out the current block itself, not a copy, so there is nothing to release:
// EnvironmentVars still reads that memory.
uint32_t hle_FreeEnvironmentStrings(Ctx&) { return 1; }

uint32_t hle_GetEnvironmentVariableA(Ctx& c) {
  const std::string key = EnvKey(GStr(Arg(c, 0)));
  for (const std::string& entry : EnvironmentVars())
    if (entry.size() >= key.size() && win32::Lower(entry.substr(0, key.size())) == key)
      return hle::CopyOut(Arg(c, 1), Arg(c, 2), entry.substr(key.size()));
  hle::SetLastError(203);
  return 0;
}

uint32_t hle_SetEnvironmentVariableA(Ctx& c) {
  const uint32_t value = Arg(c, 1);
  // A null value pointer means removal, whereas a pointer to an empty string sets the variable to
  // an empty value.
  return SetEnvVar(GStr(Arg(c, 0)), value ? std::optional<std::string>(GStr(value)) : std::nullopt);
}

uint32_t hle_SetEnvironmentVariableW(Ctx& c) {
  const uint32_t value = Arg(c, 1);
  // Variables are kept in code page 1252 and the wide block is widened from that, so a character
  // the code page lacks is stored as '?'.
  return SetEnvVar(win32::Narrow(GWStr(Arg(c, 0))),
                   value ? std::optional<std::string>(win32::Narrow(GWStr(value))) : std::nullopt);
}

// Each %NAME% of a variable that is set becomes its value; other names,
// and a '%' without a closing one, stay as written. The size needed, with
// the terminator, is returned; the text is written only when it fits.
uint32_t hle_ExpandEnvironmentStringsA(Ctx& c) {
  const std::string source = GStr(Arg(c, 0));
  const uint32_t size = Arg(c, 2);
  // One snapshot serves every lookup of this call, so all names are expanded from the same list.
  const std::vector<std::string> vars = EnvironmentVars();
  auto lookup = [&](const std::string& name, std::string* value) {
    const std::string key = EnvKey(name);
    for (const std::string& entry : vars)
      if (entry.size() >= key.size() && win32::Lower(entry.substr(0, key.size())) == key) {
        *value = entry.substr(key.size());
        return true;
      }
    return false;
  };
  std::string out;
  for (size_t i = 0; i < source.size();) {
    const size_t close = source[i] == '%' ? source.find('%', i + 1) : std::string::npos;
    if (close == std::string::npos) {
      out += source[i++];
      continue;
    }
    std::string value;
    // For "%X%TEMP%" with X unset, "%X" is copied and the scan resumes at the second '%', which
    // then opens TEMP: the result is "%XC:\TEMP". An empty name, as in "%%", is not looked up.
    // Inserted values are not scanned again.
    if (close > i + 1 && lookup(source.substr(i + 1, close - i - 1), &value)) {
      out += value;
      i = close + 1;
    } else {
      // The closing '%' may open the next name.
      out += source.substr(i, close - i);
      i = close;
    }
  }
  // "C:\TEMP" has 7 characters, so a size of 8 is the least that gets it written. With a smaller
  // size the buffer is untouched and the returned 8 tells the caller what to allocate.
  if (size >= uint64_t(out.size()) + 1) PutStr(Arg(c, 1), out);
  return uint32_t(out.size()) + 1;
}

uint32_t hle_GetCurrentProcess(Ctx&) { return kCurrentProcess; }
uint32_t hle_GetCurrentProcessId(Ctx&) { return kGuestProcessId; }
uint32_t hle_GetCurrentThread(Ctx&) { return kCurrentThread; }
uint32_t hle_GetCurrentThreadId(Ctx&) {
  Thread* t = CurrentThread();
  // A host thread that is no guest thread has no Thread record and gets 0.
  return t ? t->id : 0;
}

uint32_t hle_ExitProcess(Ctx& c) {
  const uint32_t code = Arg(c, 0);
  // Output the guest has buffered goes out before the exit line below is printed.
  fflush(stdout);
  fprintf(stderr, "ExitProcess(%u)\n", code);
  fflush(stderr);
  // The DLLs' own saves at DLL_PROCESS_DETACH come before the last flushes.
  EndGuestProcess(c, code);
  RunExitFlushes();
  // _exit does not flush C streams, so whatever the steps above printed must be written now.
  fflush(stdout);
  fflush(stderr);
  // _exit also skips static destructors and atexit handlers, which could pull state from under
  // threads still running.
  _exit(HostExitStatus(code));
}

uint32_t hle_TerminateProcess(Ctx& c) {
  // Only the calling process's pseudo handle is accepted. Unlike ExitProcess, this path does not
  // call EndGuestProcess, though the exit flushes still run.
  if (Arg(c, 0) != kCurrentProcess) return 0;
  const uint32_t code = Arg(c, 1);
  fprintf(stderr, "TerminateProcess(self, %u)\n", code);
  fflush(stderr);
  RunExitFlushes();
  _exit(HostExitStatus(code));
}

uint32_t hle_GetLastError(Ctx&) {
  Thread* t = CurrentThread();
  // The last error lives in the thread's guest environment block, so each thread has its own.
  return t ? Rd32(t->teb + kTebLastError) : 0;
}

uint32_t hle_SetLastError(Ctx& c) {
  hle::SetLastError(Arg(c, 0));
  return 0;
}

// These static objects register the handlers when the library is loaded. The number is the
// function's count of arguments, such as 3 for ExpandEnvironmentStringsA, whose handler reads Arg
// 0 to 2.
hle::Registrar r_GetCommandLineA("kernel32.dll", "GetCommandLineA", 0, hle_GetCommandLineA);
hle::Registrar r_GetCommandLineW("kernel32.dll", "GetCommandLineW", 0, hle_GetCommandLineW);
hle::Registrar r_GetStartupInfoA("kernel32.dll", "GetStartupInfoA", 1, hle_GetStartupInfoA);
hle::Registrar r_GetEnvironmentStrings("kernel32.dll", "GetEnvironmentStrings", 0, hle_GetEnvironmentStrings);
hle::Registrar r_GetEnvironmentStringsW("kernel32.dll", "GetEnvironmentStringsW", 0, hle_GetEnvironmentStringsW);
// The count stays 1 although the shared handler reads no argument, because the guest still passes
// one.
hle::Registrar r_FreeEnvironmentStringsA("kernel32.dll", "FreeEnvironmentStringsA", 1, hle_FreeEnvironmentStrings);
hle::Registrar r_FreeEnvironmentStringsW("kernel32.dll", "FreeEnvironmentStringsW", 1, hle_FreeEnvironmentStrings);
hle::Registrar r_GetEnvironmentVariableA("kernel32.dll", "GetEnvironmentVariableA", 3, hle_GetEnvironmentVariableA);
hle::Registrar r_SetEnvironmentVariableA("kernel32.dll", "SetEnvironmentVariableA", 2, hle_SetEnvironmentVariableA);
hle::Registrar r_SetEnvironmentVariableW("kernel32.dll", "SetEnvironmentVariableW", 2, hle_SetEnvironmentVariableW);
hle::Registrar r_ExpandEnvironmentStringsA("kernel32.dll", "ExpandEnvironmentStringsA", 3,
                                           hle_ExpandEnvironmentStringsA);
hle::Registrar r_GetCurrentProcess("kernel32.dll", "GetCurrentProcess", 0, hle_GetCurrentProcess);
hle::Registrar r_GetCurrentProcessId("kernel32.dll", "GetCurrentProcessId", 0, hle_GetCurrentProcessId);
hle::Registrar r_GetCurrentThread("kernel32.dll", "GetCurrentThread", 0, hle_GetCurrentThread);
hle::Registrar r_GetCurrentThreadId("kernel32.dll", "GetCurrentThreadId", 0, hle_GetCurrentThreadId);
hle::Registrar r_ExitProcess("kernel32.dll", "ExitProcess", 1, hle_ExitProcess);
hle::Registrar r_TerminateProcess("kernel32.dll", "TerminateProcess", 2, hle_TerminateProcess);
hle::Registrar r_GetLastError("kernel32.dll", "GetLastError", 0, hle_GetLastError);
hle::Registrar r_SetLastError("kernel32.dll", "SetLastError", 1, hle_SetLastError);

// What the process core calls of kernel32.
struct InstallSystemHooks {
  // Runs during static initialisation through the global object below, so the hooks are set by the
  // time the library has loaded.
  InstallSystemHooks() {
    SystemHooks hooks;
    hooks.init_state = InitKernel32State;
    hooks.module_host_path = [](const std::string& name) {
      // Read access finds a module in the overlay or the install tree without making an overlay
      // copy.
      return HostPath(GuestGameDir() + "\\" + name, PathAccess::Read);
    };
    hooks.load_static_imports = hle::LoadStaticImports;
    hooks.thread_finished = OnGuestThreadFinished;
    hooks.end_threads = EndGuestThreads;
    hooks.detach_dlls = hle::DetachLiftedDlls;
    SetSystemHooks(hooks);
  }
} g_install_system_hooks;

}  // namespace
}  // namespace talvo
