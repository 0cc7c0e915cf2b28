// kernel32: the fixed answers the emulated Windows gives about
// itself (version 5.1.2600 SP3, an x86 family 6 machine with 1 GiB), win.ini
// values, and the functions the game imports that need no real work.
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>

#include "image/log.h"
#include "runtime/core/hle.h"
#include "runtime/kernel32/kernel32.h"

namespace talvo {
namespace {

using hle::Arg;

// Answers the guest's questions about its system, mostly by writing constants into guest
// structures at fixed offsets. The three atomics hold the last value the guest set, and their
// setters return the previous one through an exchange, so guest threads can call them
// concurrently. Profile strings are the exception to the fixed answers: they are looked up in
// win.ini on each call, with the caller's default as the fallback. The registrars at the end bind
// handlers to export names, and some names share a handler that returns a constant.
std::atomic<uint32_t> g_error_mode{0};
std::atomic<uint32_t> g_execution_state{0x80000000u};  // ES_CONTINUOUS
std::atomic<uint32_t> g_exception_filter{0};

// The carriage return counts as a blank, so files with CRLF line ends match too. A string of
// nothing but blanks becomes empty.
std::string TrimBlanks(const std::string& s) {
  const char* blank = " \t\r";
  const size_t a = s.find_first_not_of(blank);
  if (a == std::string::npos) return {};
  return s.substr(a, s.find_last_not_of(blank) - a + 1);
}

// The value of key in section of the guest's win.ini (the first match wins;
// no comment syntax); a missing file reads as empty.
bool WinIniValue(const std::string& section, const std::string& key, std::string* value) {
  std::ifstream in(HostPath("C:\\WINDOWS\\win.ini", PathAccess::Read));
  const std::string want_section = win32::Lower(section), want_key = win32::Lower(key);
  bool in_section = false;
  for (std::string line; std::getline(in, line);) {
    line = TrimBlanks(line);
    if (!line.empty() && line[0] == '[') {
      const size_t close = line.find(']');
      // For "[ Fonts ]" the bracket closes at 8, and the 7 characters between are trimmed to
      // "Fonts". A header without a closing bracket ends the current section.
      in_section = close != std::string::npos && win32::Lower(TrimBlanks(line.substr(1, close - 1))) == want_section;
      continue;
    }
    const size_t eq = line.find('=');
    if (!in_section || eq == std::string::npos) continue;
    if (win32::Lower(TrimBlanks(line.substr(0, eq))) != want_key) continue;
    // The split is at the first equals sign, so "a=b=c" gives "b=c".
    std::string v = TrimBlanks(line.substr(eq + 1));
    // One matching pair of quotes is removed; the size test keeps a lone quote from being taken as
    // both ends.
    if (v.size() >= 2 && (v[0] == '"' || v[0] == '\'') && v.back() == v[0]) v = v.substr(1, v.size() - 2);
    *value = v;
    return true;
  }
  return false;
}

// The low byte is major version 5, the next is minor 1, and the high word 0x0A28 is build 2600.
// Keep it in step with hle_GetVersionExA.
uint32_t hle_GetVersion(Ctx&) { return 0x0A280105; }

uint32_t hle_GetVersionExA(Ctx& c) {
  const uint32_t info = Arg(c, 0);
  Wr32(info + 4, 5);
  Wr32(info + 8, 1);
  Wr32(info + 12, 2600);
  Wr32(info + 16, 2);  // VER_PLATFORM_WIN32_NT
  // Clearing all 128 bytes first supplies the terminator that the 14-byte copy leaves out.
  std::memset(GPtr(info + 20), 0, 128);
  std::memcpy(GPtr(info + 20), "Service Pack 3", 14);
  // The fields from 148 on exist only in the 156-byte extended structure; writing them for a
  // caller with the shorter one would overrun its buffer.
  if (Rd32(info) >= 156) {
    Wr16(info + 148, 3);
    Wr16(info + 150, 0);
    Wr16(info + 152, 0x0100);  // VER_SUITE_SINGLEUSERTS
    Wr8(info + 154, 1);        // VER_NT_WORKSTATION
  }
  return 1;
}

uint32_t hle_GetSystemInfo(Ctx& c) {
  const uint32_t info = Arg(c, 0), n = GuestProcessorCount();
  std::memset(GPtr(info), 0, 36);
  Wr16(info + 0, 0);  // PROCESSOR_ARCHITECTURE_INTEL
  Wr32(info + 4, 4096);
  Wr32(info + 8, 0x10000);
  Wr32(info + 12, kMaxApplicationAddress);
  // One mask bit per processor: 4 processors give 15. The 64-bit shift keeps 32 processors
  // defined, giving 0xFFFFFFFF.
  Wr32(info + 16, uint32_t((1ull << n) - 1));
  Wr32(info + 20, n);
  Wr32(info + 24, 586);
  Wr32(info + 28, 0x10000);
  Wr16(info + 32, 6);
  Wr16(info + 34, 0x0803);
  return 0;
}

// Total and available bytes in turn for physical memory, page file and address space, in the order
// both memory structures store them. The first value is 1 GiB.
constexpr uint32_t kMemory[6] = {0x40000000, 0x30000000, 0x60000000, 0x50000000, 0x7FFE0000, 0x70000000};

uint32_t hle_GlobalMemoryStatus(Ctx& c) {
  const uint32_t s = Arg(c, 0);
  Wr32(s, 32);
  Wr32(s + 4, 30);
  for (int i = 0; i < 6; ++i) Wr32(s + 8 + 4 * i, kMemory[i]);
  return 0;
}

uint32_t hle_GlobalMemoryStatusEx(Ctx& c) {
  const uint32_t s = Arg(c, 0);
  // The caller must fill in the length before the call; any other size fails with
  // ERROR_INVALID_PARAMETER and nothing is written.
  if (Rd32(s) != 64) {
    hle::SetLastError(87);
    return 0;
  }
  Wr32(s + 4, 30);
  for (int i = 0; i < 6; ++i) Wr64(s + 8 + 8 * i, kMemory[i]);
  Wr64(s + 56, 0);
  return 1;
}

uint32_t hle_IsProcessorFeaturePresent(Ctx& c) {
  const uint32_t f = Arg(c, 0);
  return f == 3 || f == 6 || f == 8 || f == 10;  // MMX, SSE, RDTSC, SSE2
}

uint32_t hle_GetComputerNameA(Ctx& c) {
  const uint32_t buffer = Arg(c, 0), size = Arg(c, 1);
  const std::string name = win32::Upper(Game().name) + "HOST";
  const uint32_t len = uint32_t(name.size());
  // On failure the size returned counts the terminator, on success it does not. Error 111 is
  // ERROR_BUFFER_OVERFLOW.
  if (Rd32(size) < len + 1) {
    Wr32(size, len + 1);
    hle::SetLastError(111);
    return 0;
  }
  PutStr(buffer, name);
  Wr32(size, len);
  return 1;
}

uint32_t hle_GetSystemDirectoryA(Ctx& c) { return hle::CopyOut(Arg(c, 0), Arg(c, 1), "C:\\WINDOWS\\system32"); }
uint32_t hle_GetWindowsDirectoryA(Ctx& c) { return hle::CopyOut(Arg(c, 0), Arg(c, 1), "C:\\WINDOWS"); }

uint32_t hle_MulDiv(Ctx& c) {
  int64_t p = int64_t(int32_t(Arg(c, 0))) * int32_t(Arg(c, 1));
  int64_t d = int32_t(Arg(c, 2));  // widened before a negation: INT_MIN stays exact
  if (d == 0) return 0xFFFFFFFFu;
  if (d < 0) {
    p = -p;
    d = -d;
  }
  const int64_t half = d / 2;
  // Adding half the divisor, with the product's sign, rounds halves away from zero: 7 * 1 / 2
  // becomes (7 + 1) / 2 = 4, and -7 gives -4.
  const int64_t r = (p + (p >= 0 ? half : -half)) / d;
  // The range is symmetric, so a quotient of -2147483648 also returns -1, as overflow and a zero
  // divisor do.
  if (r < -2147483647 || r > 2147483647) return 0xFFFFFFFFu;
  return uint32_t(int32_t(r));
}

uint32_t hle_SetErrorMode(Ctx& c) { return g_error_mode.exchange(Arg(c, 0)); }

uint32_t hle_SetThreadExecutionState(Ctx& c) {
  const uint32_t flags = Arg(c, 0);
  // Flags replace the stored state only when ES_CONTINUOUS is among them; otherwise the call just
  // reports the current state.
  if (flags & 0x80000000u) return g_execution_state.exchange(flags);
  return g_execution_state.load();
}

uint32_t hle_One(Ctx&) { return 1; }
uint32_t hle_Zero(Ctx&) { return 0; }

uint32_t hle_OutputDebugStringA(Ctx& c) {
  fprintf(stderr, "[guest] %s", GStr(Arg(c, 0)).c_str());
  return 0;
}

uint32_t hle_SetHandleCount(Ctx& c) { return Arg(c, 0); }

uint32_t hle_SetUnhandledExceptionFilter(Ctx& c) { return g_exception_filter.exchange(Arg(c, 0)); }

uint32_t hle_FormatMessageA(Ctx& c) {
  const uint32_t flags = Arg(c, 0), id = Arg(c, 2), buffer = Arg(c, 4), size = Arg(c, 5);
  if (!(flags & 0x1000)) {
    WarnF("FormatMessageA(flags %X): only FROM_SYSTEM is supported\n", flags);
    return 0;
  }
  const std::string text = "Error " + std::to_string(id) + ".\r\n";
  const uint32_t len = uint32_t(text.size());
  if (flags & 0x100) {  // FORMAT_MESSAGE_ALLOCATE_BUFFER: the guest frees it with LocalFree
    const uint32_t block = HeapAllocProcess(len + 1, false);
    if (block == 0) return 0;
    PutStr(block, text);
    // In this mode the buffer argument is the address of a pointer that receives the block, and
    // the size argument is not consulted.
    Wr32(buffer, block);
    return len;
  }
  // The terminator needs room as well: id 5 makes 10 characters and needs a size of 11. Error 122
  // is ERROR_INSUFFICIENT_BUFFER.
  if (size < len + 1) {
    hle::SetLastError(122);
    return 0;
  }
  PutStr(buffer, text);
  return len;
}

uint32_t hle_GetConsoleTitleA(Ctx&) {
  hle::SetLastError(6);
  return 0;
}

uint32_t hle_CreateProcessA(Ctx& c) {
  WarnF("CreateProcessA(%s, %s): not supported\n", GStr(Arg(c, 0)).c_str(), GStr(Arg(c, 1)).c_str());
  hle::SetLastError(2);
  return 0;
}

uint32_t hle_DebugBreak(Ctx& c) { FatalF("DebugBreak() called from %08X", Rd32(c.esp)); }

uint32_t hle_GetProfileStringA(Ctx& c) {
  const uint32_t section = Arg(c, 0), key = Arg(c, 1), def = Arg(c, 2), buffer = Arg(c, 3), size = Arg(c, 4);
  if (section == 0 || key == 0) FatalF("GetProfileStringA: enumerating sections or keys is not implemented");
  // Must come before the truncation below, where size - 1 would wrap around and disable the limit.
  if (size == 0) return 0;
  std::string value;
  if (!WinIniValue(GStr(section), GStr(key), &value)) {
    value = GStr(def);
    // Trailing spaces are dropped from the default. If it is all spaces, npos + 1 wraps to 0 and
    // the whole string is erased.
    value.erase(value.find_last_not_of(' ') + 1);
  }
  // Leaves room for the terminator: with size 4, "hello" is cut to "hel" and 3 is returned.
  if (value.size() > size - 1) value.resize(size - 1);
  PutStr(buffer, value);
  return uint32_t(value.size());
}

hle::Registrar r_GetVersion("kernel32.dll", "GetVersion", 0, hle_GetVersion);
hle::Registrar r_GetVersionExA("kernel32.dll", "GetVersionExA", 1, hle_GetVersionExA);
hle::Registrar r_GetSystemInfo("kernel32.dll", "GetSystemInfo", 1, hle_GetSystemInfo);
hle::Registrar r_GlobalMemoryStatus("kernel32.dll", "GlobalMemoryStatus", 1, hle_GlobalMemoryStatus);
hle::Registrar r_GlobalMemoryStatusEx("kernel32.dll", "GlobalMemoryStatusEx", 1, hle_GlobalMemoryStatusEx);
hle::Registrar r_IsProcessorFeaturePresent("kernel32.dll", "IsProcessorFeaturePresent", 1,
                                           hle_IsProcessorFeaturePresent);
hle::Registrar r_GetComputerNameA("kernel32.dll", "GetComputerNameA", 2, hle_GetComputerNameA);
hle::Registrar r_GetSystemDirectoryA("kernel32.dll", "GetSystemDirectoryA", 2, hle_GetSystemDirectoryA);
hle::Registrar r_GetWindowsDirectoryA("kernel32.dll", "GetWindowsDirectoryA", 2, hle_GetWindowsDirectoryA);
hle::Registrar r_MulDiv("kernel32.dll", "MulDiv", 3, hle_MulDiv);
hle::Registrar r_SetErrorMode("kernel32.dll", "SetErrorMode", 1, hle_SetErrorMode);
hle::Registrar r_SetThreadExecutionState("kernel32.dll", "SetThreadExecutionState", 1, hle_SetThreadExecutionState);
hle::Registrar r_IsDebuggerPresent("kernel32.dll", "IsDebuggerPresent", 0, hle_Zero);
hle::Registrar r_OutputDebugStringA("kernel32.dll", "OutputDebugStringA", 1, hle_OutputDebugStringA);
hle::Registrar r_SetHandleCount("kernel32.dll", "SetHandleCount", 1, hle_SetHandleCount);
hle::Registrar r_SetUnhandledExceptionFilter("kernel32.dll", "SetUnhandledExceptionFilter", 1,
                                             hle_SetUnhandledExceptionFilter);
hle::Registrar r_FormatMessageA("kernel32.dll", "FormatMessageA", 7, hle_FormatMessageA);
hle::Registrar r_GetConsoleTitleA("kernel32.dll", "GetConsoleTitleA", 2, hle_GetConsoleTitleA);
hle::Registrar r_SetConsoleTitleA("kernel32.dll", "SetConsoleTitleA", 1, hle_One);
hle::Registrar r_CreateProcessA("kernel32.dll", "CreateProcessA", 10, hle_CreateProcessA);
hle::Registrar r_FlushInstructionCache("kernel32.dll", "FlushInstructionCache", 3, hle_One);
hle::Registrar r_DebugBreak("kernel32.dll", "DebugBreak", 0, hle_DebugBreak);
hle::Registrar r_GetProfileStringA("kernel32.dll", "GetProfileStringA", 5, hle_GetProfileStringA);

}  // namespace
}  // namespace talvo
