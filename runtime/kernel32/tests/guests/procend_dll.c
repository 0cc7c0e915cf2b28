/* procend_dll.c, built three times as pe_a.dll, pe_b.dll and pe_c.dll
 * (PE_ID a, b or c): a DLL that keeps its state at DLL_PROCESS_DETACH, as
 * a DLL's C runtime flushes its files there. It writes a line for each
 * detach: its name, whether lpReserved was non-NULL (process end) and, once
 * a thread was handed to it, whether that thread had ended by then. */
#include <windows.h>

#define CAT2(a, b) a##b
#define CAT(a, b) CAT2(a, b)
#define STR2(x) #x
#define STR(x) STR2(x)

static HANDLE watched;
static UINT exit_code_in_detach;

static void put(const char *s) {
  DWORD done, n = 0;
  while (s[n]) n++;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), s, n, &done, 0);
}

BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, void *reserved) {
  (void)module;
  if (reason != DLL_PROCESS_DETACH) return TRUE;
  put("detach " STR(PE_ID));
  put(reserved ? " ending" : " freed");
  if (watched) put(WaitForSingleObject(watched, 0) == WAIT_OBJECT_0 ? " worker ended" : " worker runs");
  put("\n");
  if (exit_code_in_detach) ExitProcess(exit_code_in_detach);
  return TRUE;
}

/* The thread whose end the detach reports. */
__declspec(dllexport) void CAT(pe_watch_, PE_ID)(HANDLE thread) { watched = thread; }

/* The detach calls ExitProcess with the code (none for 0). */
__declspec(dllexport) void CAT(pe_exit_in_detach_, PE_ID)(UINT code) { exit_code_in_detach = code; }
