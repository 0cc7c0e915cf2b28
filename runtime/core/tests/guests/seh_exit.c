/* A second thread faults deep in calls; what its handler does next is the
 * scenario, given on the command line as "<fault> <action>":
 *   fault   overflow   a recursion past the end of the thread's stack
 *           violation  a write to unmapped memory, five calls deep in
 *                      functions that call others
 *           execute    a call to unmapped memory, as deep
 *   action  thread     the handler calls ExitThread(0x5EED)
 *           process    the handler calls ExitProcess(77)
 *           except     the catching record of seh_frames.S unwinds to its
 *                      __except block and the thread returns the code
 * The main thread waits for the worker and prints what the wait, the
 * worker's exit code and the handler saw, then goes on and returns 0. */
#include "w32_guest.h"

typedef EXCEPTION_DISPOSITION (*handler_fn)(EXCEPTION_RECORD *, void *, CONTEXT *, void *);

/* seh_try of seh_frames.S with the call to fault_now made directly. */
int seh_try_fault(void);
__asm__(".text\n"
        ".globl _seh_try_fault\n"
        ".def _seh_try_fault; .scl 2; .type 32; .endef\n"
        "_seh_try_fault:\n"
        "  pushl %ebp\n"
        "  movl %esp, %ebp\n"
        "  pushl %ebx; pushl %esi; pushl %edi\n"
        "  pushl $0; pushl %ebp; pushl $_seh_try_resume; pushl $_seh_catch_handler\n"
        "  pushl %fs:0; movl %esp, %fs:0\n"
        "  call _fault_now\n"
        "  xorl %eax, %eax\n"
        "  movl (%esp), %ecx; movl %ecx, %fs:0; addl $20, %esp\n"
        "  popl %edi; popl %esi; popl %ebx; popl %ebp; ret\n");

static volatile DWORD g_seen;
static volatile int g_sink;
static int g_fault;   // 0 overflow, 1 violation, 2 execute

static EXCEPTION_DISPOSITION exit_thread_handler(EXCEPTION_RECORD *r, void *frame, CONTEXT *ctx, void *d) {
  (void)frame, (void)ctx, (void)d;
  if (r->ExceptionFlags & 6) return ExceptionContinueSearch;
  g_seen = r->ExceptionCode;
  ExitThread(0x5EED);
}

static EXCEPTION_DISPOSITION exit_process_handler(EXCEPTION_RECORD *r, void *frame, CONTEXT *ctx, void *d) {
  (void)frame, (void)ctx, (void)d;
  if (r->ExceptionFlags & 6) return ExceptionContinueSearch;
  w32_puts("handler ends the process\n");
  ExitProcess(77);
}

static __attribute__((noinline)) int touch(int v) {
  g_sink += v;
  return g_sink;
}

/* 4,000 bytes of locals a level, with no end. */
static __attribute__((noinline)) int recurse(int depth) {
  volatile char buf[4000];
  buf[0] = (char)touch(depth);
  buf[sizeof buf - 1] = (char)depth;
  return recurse(depth + 1) + buf[0] + buf[sizeof buf - 1];
}

/* Calls on both sides of the faulting write, so no level is a leaf or a
 * tail call. */
static __attribute__((noinline)) int level(int n, volatile int *p) {
  int r = touch(n);
  if (n == 0 && g_fault == 2)
    ((void (*)(void))p)();
  else if (n == 0)
    *p = r;
  else
    r += level(n - 1, p);
  return r + touch(r);
}

static int g_action;  // 0 thread, 1 process, 2 except
static volatile int *g_unmapped;

/* Called directly (not through a pointer) by the functions that own the
 * records, as a compiler calls a function inside __try. */
__attribute__((noinline)) int fault_now(void) { return g_fault ? level(5, g_unmapped) : recurse(0); }

/* The record of a handler that ends the thread or the process, linked by
 * the thread's own function, as MSVC links the record of a __try. */
typedef struct {
  void *next;
  handler_fn handler;
} record;

static DWORD WINAPI worker(void *arg) {
  (void)arg;
  if (g_action == 2) return (DWORD)seh_try_fault();
  record r;
  r.handler = g_action == 0 ? exit_thread_handler : exit_process_handler;
  __asm__ volatile("movl %%fs:0, %%eax; movl %%eax, (%0); movl %0, %%fs:0" : : "r"(&r) : "eax", "memory");
  g_sink += fault_now();
  __asm__ volatile("movl (%0), %%eax; movl %%eax, %%fs:0" : : "r"(&r) : "eax", "memory");
  return 1;
}

static void w32_hex(const char *name, DWORD v) {
  char buf[9];
  for (int i = 7; i >= 0; i--, v >>= 4) buf[i] = "0123456789ABCDEF"[v & 15];
  buf[8] = 0;
  w32_puts(name);
  w32_puts("=");
  w32_puts(buf);
  w32_puts("\n");
}

static const char *skip_word(const char *p) {
  while (*p == ' ') p++;
  if (*p == '"') {
    for (p++; *p && *p != '"'; p++) {
    }
    if (*p) p++;
  } else {
    while (*p && *p != ' ') p++;
  }
  while (*p == ' ') p++;
  return p;
}

static int word_is(const char *p, const char *w) {
  while (*w && *p == *w) p++, w++;
  return *w == 0 && (*p == 0 || *p == ' ');
}

int w32_main(void) {
  const char *fault = skip_word(GetCommandLineA());
  const char *action = skip_word(fault);
  g_unmapped = VirtualAlloc(0, 0x10000, MEM_RESERVE, PAGE_READWRITE);
  if (word_is(fault, "overflow")) {
    g_fault = 0;
  } else if (word_is(fault, "violation")) {
    g_fault = 1;
  } else if (word_is(fault, "execute")) {
    g_fault = 2;
  } else {
    w32_puts("unknown fault\n");
    return 2;
  }
  g_action = word_is(action, "thread") ? 0 : word_is(action, "process") ? 1 : word_is(action, "except") ? 2 : -1;
  if (g_action < 0) {
    w32_puts("unknown action\n");
    return 2;
  }
  HANDLE h = CreateThread(0, 0, worker, 0, 0, 0);
  w32_kv("wait", (long)WaitForSingleObject(h, INFINITE));
  DWORD code = 0;
  GetExitCodeThread(h, &code);
  CloseHandle(h);
  w32_hex("exit code", code);
  w32_hex("handler saw", g_seen);
  /* The process goes on: a second worker runs and ends as usual. */
  g_action = 2;
  g_fault = 1;
  h = CreateThread(0, 0, worker, 0, 0, 0);
  WaitForSingleObject(h, INFINITE);
  GetExitCodeThread(h, &code);
  w32_hex("second worker", code);
  return 0;
}
