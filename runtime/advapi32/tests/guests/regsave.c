/* regsave.exe: a game storing its settings. Modes (the first argument):
 *   set N END  creates HKCU\Software\RegSave, sets the REG_DWORD values
 *              v0 .. v(N-1) to their numbers one call each, prints the
 *              errors and ends as END says: exit (ExitProcess), thread (the
 *              main thread's ExitThread, so the entry point returns), crash
 *              (a write to address 0 no handler takes), terminate
 *              (TerminateProcess of itself) or detach (ExitProcess, with
 *              regsave_dll.dll armed to set "detached" = 1 at its
 *              DLL_PROCESS_DETACH);
 *   check N    prints how many of v0 .. v(N-1) read back right;
 *   query NAME prints the REG_DWORD value NAME, or "missing";
 *   runs N     sets a0 .. a(N-1), says so, and 1.5 s later b0 .. b(N-1),
 *              says so, and waits 30 s before it ends;
 *   steady [N] sets s0 .. s(N-1) (N 30 when not given) one every 100 ms,
 *              saying when it starts and ends;
 *   crowd      opens its own file until no more can be opened, sets v0
 *              and flushes the registry, closes them, sets v1 and flushes
 *              again, and prints the answers and the REG_DWORD "keep";
 *   locked N   sets v0 .. v(N-1) one every 50 ms, reads each back and
 *              flushes the registry, and prints the errors, RegFlushKey's
 *              answer, how many sets and queries took 500 ms or more, and
 *              whether the flush took 1,500 ms or more;
 *   noaccess   sets values from buffers the game may not read whole and
 *              prints the answers, and whether anything was stored;
 *   flush N    N times: waits for a line of its standard input (not at
 *              its end), sets v<i> and prints RegFlushKey's answer;
 *   busy N     sets v0 .. v(N-1) one every 20 ms, reads each back and
 *              prints the count of those read back right after each, a
 *              line each. */
#include "w32_guest.h"

void rs_arm_detach(void);

static HKEY open_key(void) {
  HKEY key = 0;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\RegSave", 0, 0, 0, KEY_ALL_ACCESS, 0, &key, 0) != ERROR_SUCCESS)
    return 0;
  return key;
}

static void value_name_of(char *buf, char prefix, long i) {
  buf[0] = prefix;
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

static void value_name(char *buf, long i) { value_name_of(buf, 'v', i); }

static LONG set_dword(HKEY key, char prefix, long i) {
  char name[16];
  DWORD v = (DWORD)i;
  value_name_of(name, prefix, i);
  return RegSetValueExA(key, name, 0, REG_DWORD, (const BYTE *)&v, sizeof v);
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
  for (long i = 0; i < n && key; i++) errors += set_dword(key, 'v', i) != ERROR_SUCCESS;
  w32_kv("set errors", errors);
  if (w32_streq(end, "thread")) ExitThread(0);
  if (w32_streq(end, "crash")) *nowhere = 1;
  if (w32_streq(end, "terminate")) TerminateProcess(GetCurrentProcess(), 0);
  if (w32_streq(end, "detach")) rs_arm_detach();
  return 0;
}

static int query(const char *name) {
  HKEY key = open_key();
  DWORD v = 0, size = sizeof v, type = 0;
  w32_puts(name);
  if (key && RegQueryValueExA(key, name, 0, &type, (BYTE *)&v, &size) == ERROR_SUCCESS && type == REG_DWORD)
    w32_kv("", (long)v);
  else
    w32_puts("=missing\n");
  return 0;
}

static int runs(long n) {
  HKEY key = open_key();
  long errors = key == 0;
  for (long i = 0; i < n && key; i++) errors += set_dword(key, 'a', i) != ERROR_SUCCESS;
  w32_kv("run 1 set, errors", errors);
  Sleep(1500);
  for (long i = 0; i < n && key; i++) errors += set_dword(key, 'b', i) != ERROR_SUCCESS;
  w32_kv("run 2 set, errors", errors);
  Sleep(30000);
  return 0;
}

static int steady(long n) {
  HKEY key = open_key();
  long errors = key == 0;
  w32_puts("first set\n");
  for (long i = 0; i < n && key; i++) {
    errors += set_dword(key, 's', i) != ERROR_SUCCESS;
    Sleep(100);
  }
  w32_kv("last set, errors", errors);
  return 0;
}

/* Out of descriptors at the registry's first read: every handle the
 * process may have is taken by its own file. RegFlushKey answers a save
 * that failed with its error (Windows docs: a nonzero system error code);
 * once the files are closed the registry is read and saved. */
static int crowd(void) {
  static HANDLE files[4096];
  char self[MAX_PATH];
  GetModuleFileNameA(0, self, sizeof self);
  int n = 0;
  while (n < 4096) {
    HANDLE h = CreateFileA(self, GENERIC_READ, FILE_SHARE_READ, 0, OPEN_EXISTING, 0, 0);
    if (h == INVALID_HANDLE_VALUE) break;
    files[n++] = h;
  }
  w32_kv("crowded", n > 0 && n < 4096);
  HKEY key = open_key();
  w32_kv("set while crowded", key ? set_dword(key, 'v', 0) : -1);
  w32_kv("flush while crowded", key ? RegFlushKey(key) : -1);
  while (n) CloseHandle(files[--n]);
  w32_kv("set after", key ? set_dword(key, 'v', 1) : -1);
  w32_kv("flush after", key ? RegFlushKey(key) : -1);
  return query("keep");
}

/* Another copy of the game holds the registry's lock: no call waits for it
 * (the saving thread waits for it meanwhile, for about a second), and
 * RegFlushKey only as long as a save waits, also when it comes pause ms
 * after the last set, while the saving thread's save waits. */
static int locked(long n, long pause) {
  HKEY key = open_key();
  long errors = key == 0, slow = 0;
  for (long i = 0; i < n && key; i++) {
    DWORD start = GetTickCount();
    errors += set_dword(key, 'v', i) != ERROR_SUCCESS;
    slow += GetTickCount() - start >= 500;
    char name[16];
    DWORD v, size = sizeof v;
    value_name(name, i);
    start = GetTickCount();
    errors += RegQueryValueExA(key, name, 0, 0, (BYTE *)&v, &size) != ERROR_SUCCESS || v != (DWORD)i;
    slow += GetTickCount() - start >= 500;
    Sleep(50);
  }
  if (pause) Sleep(pause);
  DWORD start = GetTickCount();
  w32_kv("flush", key ? RegFlushKey(key) : -1);
  const long slow_flush = GetTickCount() - start >= 1500;
  w32_kv("set errors", errors);
  w32_kv("slow calls", slow);
  w32_kv("slow flush", slow_flush);
  return 0;
}


static int busy(long n) {
  HKEY key = open_key();
  long right = 0;
  for (long i = 0; i < n && key; i++) {
    char name[16];
    DWORD v = 0, size = sizeof v;
    set_dword(key, 'v', i);
    value_name(name, i);
    right += RegQueryValueExA(key, name, 0, 0, (BYTE *)&v, &size) == ERROR_SUCCESS && v == (DWORD)i;
    w32_dec(right);
    w32_puts("\n");
    Sleep(20);
  }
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

static int flush(long n) {
  HKEY key = open_key();
  for (long i = 0; i < n && key; i++) {
    char ch;
    DWORD got;
    while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &ch, 1, &got, 0) && got == 1 && ch != '\n') {
    }
    set_dword(key, 'v', i);
    w32_puts("flush ");
    w32_dec(i);
    w32_kv("", (long)RegFlushKey(key));
  }
  return 0;
}

int w32_main(void) {
  char mode[16], end[16];
  w32_arg(0, mode, sizeof mode);
  if (w32_streq(mode, "set")) return set(number(1), w32_arg(2, end, sizeof end));
  if (w32_streq(mode, "check")) return check(number(1));
  if (w32_streq(mode, "noaccess")) return noaccess();
  if (w32_streq(mode, "query")) return query(w32_arg(1, end, sizeof end));
  if (w32_streq(mode, "runs")) return runs(number(1));
  if (w32_streq(mode, "steady")) return steady(number(1) ? number(1) : 30);
  if (w32_streq(mode, "crowd")) return crowd();
  if (w32_streq(mode, "locked")) return locked(number(1), number(2));
  if (w32_streq(mode, "flush")) return flush(number(1));
  if (w32_streq(mode, "busy")) return busy(number(1));
  w32_puts("usage: regsave set N exit|thread|crash|terminate|detach | check N | query NAME | runs N | steady [N] | "
           "crowd | locked N [PAUSE] | noaccess | flush N | busy N\n");
  return 2;
}
