/* Faults, hangs and slow frames for the runtime's fault, watchdog and stall
 * tests. The first word of the arguments picks the scenario:
 *   null    a write through a null pointer
 *   exec    a call into a data array
 *   exec0   a call to an address where nothing is mapped
 *   thread  a write to unmapped memory in a second thread
 *   overflow      a second thread recurses past the end of its stack
 *   mainoverflow  the main thread recurses past the end of its stack
 *   hang    one pumped and presented frame, then the main thread blocks in
 *           WaitForSingleObject for 3 s while a second thread polls; an
 *           earlier thread has already ended
 *   frames  frames of busy guest work, each closed through Rt3Frame
 *   hostfault  an emulated function faults on a host address
 *   hlefault   an emulated function reads unmapped guest memory
 *   argv    splits the command line as the Microsoft C runtime does and
 *           prints every argument, then opens its own file by argv[0]
 *   exit N  ends with ExitProcess(N)
 * rt3frame.dll stands in for the windowing layer: Rt3Pump pumps events,
 * Rt3Frame presents a frame; Rt3HostFault and Rt3ReadGuest are emulated
 * functions with faults of their own. */
#include "tg.h"

TG_IMPORT void Rt3Pump(void);
TG_IMPORT void Rt3Frame(void);
TG_IMPORT void Rt3HostFault(void);
TG_IMPORT unsigned Rt3ReadGuest(unsigned address);
TG_IMPORT HANDLE TG_STDCALL CreateFileA(const char *name, DWORD access, DWORD share, void *security,
                                        DWORD disposition, DWORD flags, HANDLE tmpl);
TG_IMPORT DWORD TG_STDCALL GetLastError(void);

static int *volatile g_null;
static unsigned char g_data[16] = {0xC3};
static volatile int g_stop;
static volatile unsigned g_sink;

static int starts_with(const char *s, const char *word) {
  while (*word)
    if (*s++ != *word++) return 0;
  return *s == 0 || *s == ' ';
}

static DWORD TG_STDCALL fault_worker(void *param) {
  (void)param;
  *(volatile int *)0x7000 = 1;
  return 0;
}

/* 4,000 bytes of locals a level, with no end: only the stack's end stops it. */
static int recurse(int depth) {
  volatile char buf[4000];
  buf[0] = (char)depth;
  buf[sizeof buf - 1] = (char)depth;
  return recurse(depth + 1) + buf[0] + buf[sizeof buf - 1];
}

static DWORD TG_STDCALL overflow_worker(void *param) {
  (void)param;
  return (DWORD)recurse(0);
}

static DWORD TG_STDCALL quick_worker(void *param) {
  (void)param;
  return 7;
}

/* Polls the flag with short waits on its own (never signalled) thread
 * handle: the call makes lifted code read the flag again. */
static DWORD TG_STDCALL poll_worker(void *param) {
  (void)param;
  while (!g_stop) WaitForSingleObject((HANDLE)(uintptr_t)0xFFFFFFFEu, 1);
  return 0;
}

/* Reached through a pointer only, so its work stays in its own lifted function.
 * Long enough (some 20 ms) that a sampler given little processor time on a
 * loaded machine still takes several samples in it. */
__attribute__((noinline)) void busy_frame_work(void) {
  for (unsigned i = 0; i < 16000000; i++) g_sink += i ^ (g_sink >> 3);
}
void (*volatile g_work)(void) = busy_frame_work;

/* Splits a command line into at most max arguments as the Microsoft C
 * runtime does: the program name ends at the first blank, or is quoted
 * without escapes; then 2n backslashes before a quote give n backslashes and
 * the quote opens or closes a quoted part ("" inside one is a quote), 2n+1
 * give n and a literal quote, and other backslashes are literal. The
 * arguments go into buf one after another, each ending in 0. */
static int split_args(const char *p, char *buf, char **argv, int max) {
  int argc = 0;
  char *out = buf;
  argv[argc++] = out;
  if (*p == '"') {
    for (p++; *p && *p != '"'; p++) *out++ = *p;
    if (*p) p++;
  } else {
    while (*p && *p != ' ' && *p != '\t') *out++ = *p++;
  }
  *out++ = 0;
  for (;;) {
    while (*p == ' ' || *p == '\t') p++;
    if (!*p || argc == max) break;
    argv[argc++] = out;
    int quoted = 0;
    for (;;) {
      unsigned slashes = 0;
      while (*p == '\\') {
        slashes++;
        p++;
      }
      if (*p == '"') {
        for (unsigned i = 0; i < slashes / 2; i++) *out++ = '\\';
        if (slashes % 2) {
          *out++ = '"';
        } else if (quoted && p[1] == '"') {
          *out++ = '"';
          p++;
        } else {
          quoted = !quoted;
        }
        p++;
        continue;
      }
      for (unsigned i = 0; i < slashes; i++) *out++ = '\\';
      if (!*p || (!quoted && (*p == ' ' || *p == '\t'))) break;
      *out++ = *p++;
    }
    *out++ = 0;
  }
  return argc;
}

static int same(const char *a, const char *b) {
  while (*a && *a == *b) a++, b++;
  return *a == *b;
}

/* The splitter against the documented examples of the rules, so that what
 * it prints can be trusted. */
static void check_splitter(void) {
  static const char *const cases[][5] = {
      {"p \"a b c\" d e", "a b c", "d", "e", 0},
      {"p \"ab\\\"c\" \"\\\\\" d", "ab\"c", "\\", "d", 0},
      {"p a\\\\\\b d\"e f\"g h", "a\\\\\\b", "de fg", "h", 0},
      {"p a\\\\\\\"b c d", "a\\\"b", "c", "d", 0},
      {"p a\\\\\\\\\"b c\" d e", "a\\\\b c", "d", "e", 0},
      {"p a\"b\"\" c d", "ab\" c d", 0, 0, 0},
      {"\"C:\\x y\\p\" \"\" \t\"\"", "", "", 0, 0},
  };
  static char buf[256];
  char *argv[8];
  for (unsigned c = 0; c < sizeof cases / sizeof cases[0]; c++) {
    int argc = split_args(cases[c][0], buf, argv, 8);
    int want = 1;
    while (want < 5 && cases[c][want]) want++;
    if (argc != want) tg_fail("splitter: argument count");
    for (int i = 1; i < argc; i++)
      if (!same(argv[i], cases[c][i])) tg_fail("splitter: argument text");
  }
}

int tg_main(void) {
  const char *a = tg_args();
  if (starts_with(a, "null")) {
    *g_null = 0x1234;
    return 1;
  }
  /* Through a pointer the compiler cannot see: an indirect call. */
  if (starts_with(a, "exec")) {
    void (*volatile target)(void) = (void (*)(void))(void *)g_data;
    target();
    return 1;
  }
  if (starts_with(a, "exec0")) {
    void (*volatile target)(void) = (void (*)(void))(uintptr_t)0x00000010;
    target();
    return 1;
  }
  if (starts_with(a, "thread")) {
    HANDLE h = CreateThread(0, 0, fault_worker, 0, 0, 0);
    WaitForSingleObject(h, TG_INFINITE);
    return 1;
  }
  if (starts_with(a, "overflow")) {
    HANDLE h = CreateThread(0, 0, overflow_worker, 0, 0, 0);
    WaitForSingleObject(h, TG_INFINITE);
    tg_puts("overflow returned\n");
    return 1;
  }
  if (starts_with(a, "mainoverflow")) return recurse(0);
  if (starts_with(a, "hang")) {
    HANDLE quick = CreateThread(0, 0, quick_worker, 0, 0, 0);
    WaitForSingleObject(quick, TG_INFINITE);
    CloseHandle(quick);
    HANDLE spin = CreateThread(0, 0, poll_worker, 0, 0, 0);
    Rt3Pump();
    Rt3Frame();
    DWORD r = WaitForSingleObject(spin, 3000);
    g_stop = 1;
    WaitForSingleObject(spin, TG_INFINITE);
    tg_kv_dec("wait", (int32_t)r);
    return 0;
  }
  if (starts_with(a, "frames")) {
    for (int i = 0; i < 6; i++) {
      Rt3Pump();
      g_work();
      Rt3Frame();
    }
    tg_puts("frames done\n");
    return 0;
  }
  if (starts_with(a, "hostfault")) {
    Rt3HostFault();
    return 1;
  }
  if (starts_with(a, "hlefault")) return (int)Rt3ReadGuest(0x7000);
  if (starts_with(a, "argv")) {
    static char buf[8192];
    char *argv[64];
    check_splitter();
    const int argc = split_args(GetCommandLineA(), buf, argv, 64);
    tg_kv_dec("argc", argc);
    for (int i = 0; i < argc; i++) {
      tg_puts("[");
      tg_puts(argv[i]);
      tg_puts("]\n");
    }
    /* GENERIC_READ, shared, OPEN_EXISTING */
    HANDLE self = CreateFileA(argv[0], 0x80000000u, 7, 0, 3, 0, 0);
    if (self == (HANDLE)(intptr_t)-1) {
      tg_kv_dec("open self: error", (int32_t)GetLastError());
    } else {
      tg_puts("open self: ok\n");
      CloseHandle(self);
    }
    return 0;
  }
  if (starts_with(a, "exit")) ExitProcess((unsigned)tg_arg_int(0));
  tg_puts("unknown scenario\n");
  return 2;
}
