/* regsave.exe: a game storing its settings. Modes (the first argument):
 *   set N END  creates HKCU\Software\RegSave, sets the REG_DWORD values
 *              v0 .. v(N-1) to their numbers one call each, prints the
 *              errors and ends as END says: exit (ExitProcess), thread (the
 *              main thread's ExitThread, so the entry point returns) or
 *              crash (a write to address 0 no handler takes);
 *   check N    prints how many of v0 .. v(N-1) read back right;
 *   noaccess   sets values from buffers the game may not read whole and
 *              prints the answers, and whether anything was stored. */
#include "w32_guest.h"

static HKEY open_key(void) {
  HKEY key = 0;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\RegSave", 0, 0, 0, KEY_ALL_ACCESS, 0, &key, 0) != ERROR_SUCCESS)
    return 0;
  return key;
}

static void value_name(char *buf, long i) {
  buf[0] = 'v';
  int n = 1;
  char digits[12];
  int k = 0;
  do {
    digits[k++] = (char)('0' + i % 10);
    i /= 10;
  } while (i);
  while (k) buf[n++] = digits[--k];
  buf[n] = 0;
}

static long number(int arg) {
  char buf[16];
  return (long)w32_atou(w32_arg(arg, buf, sizeof buf));
}

/* Read at run time, so that the compiler sees no null pointer. */
static int *volatile nowhere;

static int set(long n, const char *end) {
  HKEY key = open_key();
  long errors = key == 0;
  for (long i = 0; i < n && key; i++) {
    char name[16];
    DWORD v = (DWORD)i;
    value_name(name, i);
    errors += RegSetValueExA(key, name, 0, REG_DWORD, (const BYTE *)&v, sizeof v) != ERROR_SUCCESS;
  }
  w32_kv("set errors", errors);
  if (w32_streq(end, "thread")) ExitThread(0);
  if (w32_streq(end, "crash")) *nowhere = 1;
  return 0;
}

static int check(long n) {
  HKEY key = open_key();
  long right = 0;
  for (long i = 0; i < n && key; i++) {
    char name[16];
    DWORD v = 0, size = sizeof v, type = 0;
    value_name(name, i);
    right += RegQueryValueExA(key, name, 0, &type, (BYTE *)&v, &size) == ERROR_SUCCESS && type == REG_DWORD &&
             v == (DWORD)i;
  }
  w32_kv("values", right);
  return 0;
}

static long stored(HKEY key, const char *name) {
  DWORD size = 0;
  return RegQueryValueExA(key, name, 0, 0, 0, &size) == ERROR_SUCCESS;
}

static int noaccess(void) {
  HKEY key = open_key();
  /* Two pages reserved, the first committed: a buffer across their border. */
  BYTE *pages = VirtualAlloc(0, 8192, MEM_RESERVE, PAGE_READWRITE);
  VirtualAlloc(pages, 4096, MEM_COMMIT, PAGE_READWRITE);
  w32_kv("across into reserved", RegSetValueExA(key, "across", 0, REG_BINARY, pages + 4096 - 8, 16));
  w32_kv("stored", stored(key, "across"));
  w32_kv("all committed", RegSetValueExA(key, "inside", 0, REG_BINARY, pages + 4096 - 8, 8));
  w32_kv("stored", stored(key, "inside"));
  DWORD old;
  VirtualProtect(pages, 4096, PAGE_NOACCESS, &old);
  w32_kv("no access page", RegSetValueExA(key, "noread", 0, REG_BINARY, pages, 4));
  w32_kv("stored", stored(key, "noread"));
  w32_kv("null buffer", RegSetValueExA(key, "null", 0, REG_BINARY, 0, 4));
  w32_kv("stored", stored(key, "null"));
  return 0;
}

int w32_main(void) {
  char mode[16], end[16];
  w32_arg(0, mode, sizeof mode);
  if (w32_streq(mode, "set")) return set(number(1), w32_arg(2, end, sizeof end));
  if (w32_streq(mode, "check")) return check(number(1));
  if (w32_streq(mode, "noaccess")) return noaccess();
  w32_puts("usage: regsave set N exit|thread|crash | check N | noaccess\n");
  return 2;
}
