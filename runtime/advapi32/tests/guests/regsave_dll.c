/* regsave_dll.dll: a DLL that stores a setting at DLL_PROCESS_DETACH, as a
 * DLL's C runtime saves its state there, once regsave.exe armed it: the
 * REG_DWORD "detached" = 1 in HKCU\Software\RegSave. ExitProcess's
 * documentation: the DLLs' entry points are called with DLL_PROCESS_DETACH
 * before the process ends, so a value set then is set like any other. */
#include <windows.h>

static int armed;

BOOL WINAPI DllMain(HINSTANCE module, DWORD reason, void *reserved) {
  (void)module;
  if (reason != DLL_PROCESS_DETACH || !reserved || !armed) return TRUE;
  HKEY key = 0;
  DWORD one = 1;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\RegSave", 0, 0, 0, KEY_ALL_ACCESS, 0, &key, 0) == ERROR_SUCCESS)
    RegSetValueExA(key, "detached", 0, REG_DWORD, (const BYTE *)&one, sizeof one);
  return TRUE;
}

__declspec(dllexport) void rs_arm_detach(void) { armed = 1; }
