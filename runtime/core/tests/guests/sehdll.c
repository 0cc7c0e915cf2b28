/* sehdll.dll: loaded by seh_guest with LoadLibraryA. Its DllMain reads the
 * environment variable SEHDLL_MODE at attach: "fault" writes through a null
 * pointer, "raise" raises a software exception, anything else succeeds. */
#include <windows.h>

static int g_counter = 40;
static int *volatile g_null;

BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, void *reserved) {
  (void)module, (void)reserved;
  if (reason != DLL_PROCESS_ATTACH) return TRUE;
  char mode[16];
  const DWORD n = GetEnvironmentVariableA("SEHDLL_MODE", mode, sizeof mode);
  if (n == 5 && mode[0] == 'f') *g_null = 1;
  if (n == 5 && mode[0] == 'r') RaiseException(0xE0000077u, 0, 0, 0);
  return TRUE;
}

__declspec(dllexport) int SehDllBump(void) { return ++g_counter; }
