/* k32dll.dll: the DLL that k32app imports by name and by ordinal. */
#include "tg.h"

/* Process attaches seen by DllMain; exported as data. */
int LibAttachCount;
static int g_base = 1000;

BOOL TG_STDCALL DllMain(HANDLE module, DWORD reason, void *reserved) {
  (void)module;
  (void)reserved;
  if (reason == 1) { /* DLL_PROCESS_ATTACH */
    LibAttachCount++;
    g_base = 7;
  }
  return 1;
}

int LibAdd(int a, int b) { return a + b + g_base - 7; }

int LibScale(int v) { return v * 3 + g_base; }

/* Exported without a name: importers reach it by ordinal only. */
unsigned LibSecret(unsigned v) { return (v ^ 0x5A5A5A5Au) * 2654435761u; }

/* Calls back into the importing module through a pointer it was given. */
int LibApply(int (*fn)(int), int v) { return fn(v) + fn(v + 1); }
