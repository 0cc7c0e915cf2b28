/* w32refuse.exe: calls a buggy game makes that Windows refuses, each with
 * its result and last error ("name=result error"), and that a refused call
 * changed nothing. The expected values are Windows' documented ones:
 * - VirtualFree: MEM_RELEASE needs dwSize 0 and the base VirtualAlloc
 *   returned; MEM_RELEASE and MEM_DECOMMIT do not go together; a free type
 *   of neither is ERROR_INVALID_PARAMETER. An address that is no allocation
 *   (or not its base) is ERROR_INVALID_ADDRESS, as the system's
 *   STATUS_MEMORY_NOT_ALLOCATED and STATUS_FREE_VM_NOT_AT_BASE map.
 * - VirtualQuery: a buffer shorter than MEMORY_BASIC_INFORMATION fails
 *   with ERROR_BAD_LENGTH (STATUS_INFO_LENGTH_MISMATCH) and gets nothing.
 * - VirtualProtect of pages not committed: ERROR_INVALID_ADDRESS; a value
 *   that is not a memory protection constant, or VirtualAlloc of size 0:
 *   ERROR_INVALID_PARAMETER.
 * - MultiByteToWideChar / WideCharToMultiByte: CP_UTF8 is UTF-8; with
 *   MB_ERR_INVALID_CHARS / WC_ERR_INVALID_CHARS an invalid sequence is
 *   ERROR_NO_UNICODE_TRANSLATION, without it U+FFFD; for CP_UTF8 dwFlags
 *   must be 0 or that flag (else ERROR_INVALID_FLAGS), and lpDefaultChar
 *   and lpUsedDefaultChar must be NULL (else ERROR_INVALID_PARAMETER);
 *   WC_ERR_INVALID_CHARS is for CP_UTF8 only; a count of 0 or a code page
 *   not installed is ERROR_INVALID_PARAMETER.
 * - GetModuleFileNameA into too small a buffer: the name cut to nSize
 *   characters with its terminator, nSize returned, ERROR_INSUFFICIENT_BUFFER;
 *   FormatMessageA into too small a buffer: ERROR_INSUFFICIENT_BUFFER.
 * - ReleaseMutex by a thread that does not own it: ERROR_NOT_OWNER; SetEvent
 *   of a closed handle: ERROR_INVALID_HANDLE; the current process's pseudo
 *   handle is a process object, signalled only when the process has ended;
 *   WaitForMultipleObjects waiting for all of a list naming one object twice:
 *   ERROR_INVALID_PARAMETER. */
#include "w32_guest.h"

static void hex_units(const char *name, const unsigned short *w, int n) {
  static const char digits[] = "0123456789abcdef";
  w32_puts(name);
  w32_puts("=");
  for (int i = 0; i < n; i++) {
    char b[5] = {digits[w[i] >> 12], digits[(w[i] >> 8) & 15], digits[(w[i] >> 4) & 15], digits[w[i] & 15], ' '};
    w32_write(b, i + 1 < n ? 5 : 4);
  }
  w32_puts("\n");
}

static void hex_bytes(const char *name, const unsigned char *s, int n) {
  unsigned short w[16];
  for (int i = 0; i < n && i < 16; i++) w[i] = s[i];
  hex_units(name, w, n);
}

static void memory(void) {
  char *p = VirtualAlloc(0, 0x10000, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  p[0x2000] = 7;
  SetLastError(0);
  w32_row("release with a size", VirtualFree(p, 0x1000, MEM_RELEASE));
  p[0x3000] = 8; /* the region is still the game's */
  w32_kv("region kept", p[0x2000] + p[0x3000]);
  SetLastError(0);
  w32_row("free type 0", VirtualFree(p, 0x1000, 0));
  SetLastError(0);
  w32_row("release and decommit", VirtualFree(p, 0, MEM_RELEASE | MEM_DECOMMIT));
  SetLastError(0);
  w32_row("release inside", VirtualFree(p + 0x1000, 0, MEM_RELEASE));

  char *gone = VirtualAlloc(0, 0x10000, MEM_RESERVE, PAGE_NOACCESS);
  VirtualFree(gone, 0, MEM_RELEASE);
  SetLastError(0);
  w32_row("release free memory", VirtualFree(gone, 0, MEM_RELEASE));
  SetLastError(0);
  w32_row("decommit free memory", VirtualFree(gone, 0x1000, MEM_DECOMMIT));

  unsigned char record[40];
  for (int i = 0; i < 40; i++) record[i] = 0xCC;
  SetLastError(0);
  w32_row("query short", VirtualQuery(p, (MEMORY_BASIC_INFORMATION *)record, 20));
  int touched = 0;
  for (int i = 0; i < 40; i++) touched += record[i] != 0xCC;
  w32_kv("query short wrote", touched);
  w32_kv("query", VirtualQuery(p, (MEMORY_BASIC_INFORMATION *)record, sizeof(MEMORY_BASIC_INFORMATION)));

  DWORD old = 0;
  SetLastError(0);
  w32_row("protect free memory", VirtualProtect(gone, 0x1000, PAGE_READWRITE, &old));
  SetLastError(0);
  w32_row("protect 3", VirtualProtect(p, 0x1000, 3, &old));
  SetLastError(0);
  w32_row("protect 0", VirtualProtect(p, 0x1000, 0, &old));
  SetLastError(0);
  w32_row("alloc protect 3", VirtualAlloc(0, 0x1000, MEM_RESERVE | MEM_COMMIT, 3) != 0);
  SetLastError(0);
  w32_row("alloc size 0", VirtualAlloc(0, 0, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE) != 0);
  SetLastError(0);
  w32_kv("protect read-only", VirtualProtect(p, 0x1000, PAGE_READONLY, &old));
  w32_kv("old", old);
  w32_kv("release", VirtualFree(p, 0, MEM_RELEASE));
}

static void text(void) {
  unsigned short w[16];
  unsigned char b[16];
  SetLastError(0);
  w32_kv("utf8 e-acute", MultiByteToWideChar(CP_UTF8, 0, "\xC3\xA9", 2, w, 16));
  hex_units("units", w, 1);
  w32_kv("utf8 to wide", MultiByteToWideChar(CP_UTF8, 0, "h\xC3\xA9\xF0\x9F\x98\x80", -1, w, 16));
  hex_units("units", w, 5);
  w32_kv("utf8 invalid replaced", MultiByteToWideChar(CP_UTF8, 0, "a\xFF" "b\xC3", 4, w, 16));
  hex_units("units", w, 4);
  SetLastError(0);
  w32_row("utf8 invalid strict", MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "a\xC3(", 3, w, 16));
  SetLastError(0);
  w32_row("utf8 overlong strict", MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "\xC0\xAF", 2, w, 16));
  SetLastError(0);
  w32_row("utf8 precomposed", MultiByteToWideChar(CP_UTF8, MB_PRECOMPOSED, "a", 1, w, 16));
  SetLastError(0);
  w32_row("utf8 too small", MultiByteToWideChar(CP_UTF8, 0, "h\xC3\xA9", 3, w, 1));
  SetLastError(0);
  w32_row("unknown code page", MultiByteToWideChar(12345, 0, "a", 1, w, 16));
  SetLastError(0);
  w32_row("empty input", MultiByteToWideChar(CP_ACP, 0, "a", 0, w, 16));
  w32_kv("ansi", MultiByteToWideChar(CP_ACP, 0, "\xE9\x80", 2, w, 16));
  hex_units("units", w, 2);
  w32_kv("oem", MultiByteToWideChar(CP_OEMCP, 0, "\xE9", 1, w, 16));
  hex_units("units", w, 1);

  const unsigned short ea[] = {0xE9, 0x20AC, 0xD83D, 0xDE00};
  const unsigned short lone[] = {'a', 0xD800, 'b'};
  BOOL used = 5;
  w32_kv("wide to utf8", WideCharToMultiByte(CP_UTF8, 0, ea, 4, (char *)b, 16, 0, 0));
  hex_bytes("bytes", b, 9);
  w32_kv("lone surrogate replaced", WideCharToMultiByte(CP_UTF8, 0, lone, 3, (char *)b, 16, 0, 0));
  hex_bytes("bytes", b, 5);
  SetLastError(0);
  w32_row("lone surrogate strict", WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, lone, 3, (char *)b, 16, 0, 0));
  SetLastError(0);
  w32_row("utf8 used default", WideCharToMultiByte(CP_UTF8, 0, ea, 1, (char *)b, 16, 0, &used));
  w32_kv("used default kept", used);
  SetLastError(0);
  w32_row("ansi strict flag", WideCharToMultiByte(CP_ACP, WC_ERR_INVALID_CHARS, ea, 1, (char *)b, 16, 0, 0));
  SetLastError(0);
  w32_row("empty wide input", WideCharToMultiByte(CP_UTF8, 0, ea, 0, (char *)b, 16, 0, 0));
  SetLastError(0);
  w32_row("wide unknown code page", WideCharToMultiByte(54321, 0, ea, 1, (char *)b, 16, 0, 0));
  w32_kv("wide to ansi", WideCharToMultiByte(CP_ACP, 0, ea, 2, (char *)b, 16, 0, &used));
  hex_bytes("bytes", b, 2);

  char name[8], whole[260];
  for (int i = 0; i < 8; i++) name[i] = 'x';
  SetLastError(0);
  w32_row("module name cut", GetModuleFileNameA(0, name, 4));
  w32_kv("terminated at", w32_len(name));
  SetLastError(0);
  w32_kv("module name", GetModuleFileNameA(0, whole, sizeof whole));
  SetLastError(0);
  w32_row("format too small",
      FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, 0, 2, 0, whole, 4, 0));
}

static HANDLE owned;
static volatile LONG other_result, other_error;

static DWORD WINAPI release_foreign(void *unused) {
  (void)unused;
  SetLastError(0);
  other_result = ReleaseMutex(owned);
  other_error = (LONG)w32_last_error();
  return 0;
}

static void objects(void) {
  HANDLE loose = CreateMutexA(0, FALSE, 0);
  SetLastError(0);
  w32_row("release unowned mutex", ReleaseMutex(loose));
  owned = CreateMutexA(0, TRUE, 0);
  HANDLE t = CreateThread(0, 0, release_foreign, 0, 0, 0);
  WaitForSingleObject(t, INFINITE);
  CloseHandle(t);
  w32_kv("release by another thread", other_result);
  w32_kv("its error", other_error);
  w32_kv("release by owner", ReleaseMutex(owned));

  HANDLE e = CreateEventA(0, TRUE, TRUE, 0);
  HANDLE twice[2] = {e, e};
  SetLastError(0);
  w32_row("wait all twice", (long)WaitForMultipleObjects(2, twice, TRUE, 0));
  SetLastError(0);
  w32_kv("wait any twice", (long)WaitForMultipleObjects(2, twice, FALSE, 0));
  CloseHandle(e);
  SetLastError(0);
  w32_row("set closed event", SetEvent(e));
  SetLastError(0);
  w32_kv("wait own process", (long)WaitForSingleObject(GetCurrentProcess(), 0));
}

int w32_main(void) {
  text();
  objects();
  memory();
  return 0;
}
