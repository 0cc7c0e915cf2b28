/* Structured exception handling as MSVC-compiled programs use it, with the
 * registration records of seh_frames.S:
 *   - a DLL loaded with LoadLibraryA whose DllMain faults or raises fails to
 *     load (1114) and leaves the thread as it was; a good load, a free and a
 *     second load give the DLL its data from the file again;
 *   - writes to reserved pages fault, a handler commits the page and the
 *     write goes on (in a called function, and in the function that owns
 *     the record); each page 16 KiB from the others, so that each is on a
 *     host page of its own on the target's 16 KiB host pages too, where the
 *     handler is also asked, by reads, for the other pages of that host
 *     page (committed, but not counted: the output is the same on both);
 *   - RaiseException inside an inner record reaches the outer catching
 *     record, whose handler unwinds the inner one with RtlUnwind;
 *   - a fault in the function that owns the catching record resumes that
 *     function (the __try { *p = 0; } __except shape);
 *   - a recursion past the end of a thread's stack, of a second thread and
 *     of the main thread, raises a stack overflow that the catching record
 *     gets, twice in a row, and writes nothing outside that stack. */
#include "w32_guest.h"

typedef EXCEPTION_DISPOSITION (*handler_fn)(EXCEPTION_RECORD *, void *, CONTEXT *, void *);

int seh_guard(void (*fn)(void *), void *arg, handler_fn h);
int seh_try(void (*fn)(void *), void *arg);
int seh_try_write(volatile int *p, int v, handler_fn h);
EXCEPTION_DISPOSITION seh_catch_handler(EXCEPTION_RECORD *, void *, CONTEXT *, void *);

static DWORD chain_head(void) {
  DWORD v;
  __asm__ volatile("movl %%fs:0, %0" : "=r"(v));
  return v;
}

static int g_commits, g_first_flag = -1; /* writes paged in; the first fault's access */

static EXCEPTION_DISPOSITION commit_handler(EXCEPTION_RECORD *r, void *frame, CONTEXT *ctx, void *d) {
  (void)frame, (void)d;
  if (r->ExceptionFlags & 6) return ExceptionContinueSearch;
  if (r->ExceptionCode != EXCEPTION_ACCESS_VIOLATION || ctx->Eip != 0) return ExceptionContinueSearch;
  const int flag = (int)r->ExceptionInformation[0];
  if (g_first_flag < 0) g_first_flag = flag;
  const DWORD page = r->ExceptionInformation[1] & ~0xFFFu;
  if (!VirtualAlloc((void *)page, 0x1000, MEM_COMMIT, PAGE_READWRITE)) return ExceptionContinueSearch;
  if (flag == 1) g_commits++;
  return ExceptionContinueExecution;
}

static void fill_pages(void *arg) {
  volatile char *p = arg;
  for (int i = 0; i < 3; i++) p[i * 0x4000 + 5] = (char)(i + 1);
}

static int g_inner_search, g_inner_unwind, g_inner_flags;
static volatile int g_after_raise;

static EXCEPTION_DISPOSITION inner_handler(EXCEPTION_RECORD *r, void *frame, CONTEXT *ctx, void *d) {
  (void)frame, (void)ctx, (void)d;
  if (r->ExceptionFlags & 6) {
    g_inner_unwind++;
    g_inner_flags = (int)r->ExceptionFlags;
  } else {
    g_inner_search++;
  }
  return ExceptionContinueSearch;
}

static void raise_now(void *arg) {
  ULONG_PTR param = (ULONG_PTR)arg;
  RaiseException(0xE0000042u, 0, 1, &param);
  g_after_raise = 1;
}

static void raise_inside(void *arg) { seh_guard(raise_now, arg, inner_handler); }

/* 4,000 bytes of locals a level, limit levels deep. */
static int recurse(int depth, int limit) {
  volatile char buf[4000];
  buf[0] = (char)depth;
  buf[sizeof buf - 1] = (char)depth;
  if (depth < limit) recurse(depth + 1, limit);
  return buf[0] + buf[sizeof buf - 1];
}

static void deep(void *levels) { recurse(0, (int)(INT_PTR)levels); }

static volatile int g_overflow_codes[3];

/* On a 1 MiB stack: 330 levels do not fit, 100 do. */
static DWORD WINAPI overflow_worker(void *arg) {
  (void)arg;
  g_overflow_codes[0] = seh_try(deep, (void *)330);
  g_overflow_codes[1] = seh_try(deep, (void *)330);
  g_overflow_codes[2] = seh_try(deep, (void *)100);
  return 0;
}

static unsigned char *volatile g_mark;

static unsigned changed_bytes(void) {
  unsigned n = 0;
  for (unsigned i = 0; i < 0x10000; i++) n += g_mark[i] != (unsigned char)(i * 7 + 3);
  return n;
}

/* The second thread's stack is made after the main thread's: its overflow
 * must not reach the 64 KiB this frame holds on the main thread's stack. */
static __attribute__((noinline)) void stack_overflows(void) {
  unsigned char mark[0x10000];
  g_mark = mark;
  for (unsigned i = 0; i < 0x10000; i++) g_mark[i] = (unsigned char)(i * 7 + 3);
  HANDLE t = CreateThread(0, 0x100000, overflow_worker, 0, STACK_SIZE_PARAM_IS_A_RESERVATION, 0);
  WaitForSingleObject(t, INFINITE);
  CloseHandle(t);
  w32_kv("worker overflow caught", g_overflow_codes[0] == (int)EXCEPTION_STACK_OVERFLOW);
  w32_kv("worker overflow caught again", g_overflow_codes[1] == (int)EXCEPTION_STACK_OVERFLOW);
  w32_kv("worker fitting recursion", g_overflow_codes[2]);
  w32_kv("main stack bytes changed", changed_bytes());
  const DWORD head = chain_head();
  w32_kv("main overflow caught", seh_try(deep, (void *)0x7FFFFFFF) == (int)EXCEPTION_STACK_OVERFLOW);
  w32_kv("main overflow caught again", seh_try(deep, (void *)0x7FFFFFFF) == (int)EXCEPTION_STACK_OVERFLOW);
  w32_kv("chain kept", chain_head() == head);
  w32_kv("main stack bytes changed", changed_bytes());
}

static void load_failing(const char *mode) {
  SetEnvironmentVariableA("SEHDLL_MODE", mode);
  const DWORD head = chain_head();
  SetLastError(0);
  HMODULE h = LoadLibraryA("sehdll.dll");
  w32_puts(mode);
  w32_puts(": ");
  w32_kv("loaded", h != 0);
  w32_kv("error", (long)GetLastError());
  w32_kv("chain kept", chain_head() == head);
  w32_kv("handle after", GetModuleHandleA("sehdll") != 0);
}

int w32_main(void) {
  stack_overflows();

  /* (c) DllMain that faults, then one that raises. */
  load_failing("fault");
  load_failing("raise");

  SetEnvironmentVariableA("SEHDLL_MODE", "ok");
  HMODULE h = LoadLibraryA("sehdll.dll");
  int (*bump)(void) = (int (*)(void))GetProcAddress(h, "SehDllBump");
  w32_kv("ok loaded", h != 0 && GetModuleHandleA("SEHDLL.DLL") == h);
  w32_kv("bump", bump());
  w32_kv("bump", bump());
  w32_kv("freed", FreeLibrary(h));
  h = LoadLibraryA("sehdll.dll");
  bump = (int (*)(void))GetProcAddress(h, "SehDllBump");
  w32_kv("bump after reload", bump());
  FreeLibrary(h);

  /* (a) A fault in a called function: the handler commits, the write goes on. */
  char *region = VirtualAlloc(0, 0x10000, MEM_RESERVE, PAGE_READWRITE);
  const DWORD head = chain_head();
  seh_guard(fill_pages, region, commit_handler);
  w32_kv("commits", g_commits);
  w32_kv("write flag", g_first_flag);
  w32_kv("values", region[5] * 100 + region[0x4005] * 10 + region[0x8005]);
  w32_kv("chain kept", chain_head() == head);

  /* The same in the function that owns the record. */
  volatile int *last = (volatile int *)(region + 0xC010);
  w32_kv("own write", seh_try_write(last, 77, commit_handler));
  w32_kv("commits", g_commits);
  w32_kv("written", *last);

  /* (b) RaiseException unwinds to the outer catching record. */
  const int code = seh_try(raise_inside, (void *)0x1234);
  w32_kv("raised code", code == (int)0xE0000042u);
  w32_kv("inner searched", g_inner_search);
  w32_kv("inner unwound", g_inner_unwind);
  w32_kv("inner flags", g_inner_flags);
  w32_kv("after raise", g_after_raise);
  w32_kv("chain kept", chain_head() == head);

  /* A fault in the function that owns the catching record resumes it. */
  const int fault = seh_try_write((volatile int *)16, 5, seh_catch_handler);
  w32_kv("own fault code", fault == (int)EXCEPTION_ACCESS_VIOLATION);
  w32_kv("chain kept", chain_head() == head);
  /* And once more: the first resume left nothing behind. */
  w32_kv("again", seh_try_write((volatile int *)32, 5, seh_catch_handler) == (int)EXCEPTION_ACCESS_VIOLATION);
  w32_kv("fine", seh_try_write(last, 78, seh_catch_handler) == 0 && *last == 78);
  return 42;
}
