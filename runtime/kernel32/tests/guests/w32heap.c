/* w32heap.exe: heaps and movable memory as a game's out-of-memory paths use
 * them ("name=result error" rows). The expected values are Windows' documented ones:
 * - HeapAlloc / HeapReAlloc: "If the function fails and you have specified
 *   HEAP_GENERATE_EXCEPTIONS, the function may generate ... STATUS_NO_MEMORY",
 *   whether the flag was given to HeapCreate or to the call; without it the
 *   call returns NULL. A handler that continues execution gets NULL back.
 * - HeapCreate: "If dwMaximumSize is a nonzero value, it specifies the
 *   maximum size of the heap"; such a heap cannot grow, and "The largest
 *   memory block that can be allocated from the heap is slightly less than
 *   512 KB for a 32-bit process".
 * - GlobalLock: "Each time a process calls GlobalLock for an object, the
 *   system increments the lock count"; GlobalUnlock: "If the memory object is
 *   still locked after decrementing the lock count, the return value is a
 *   nonzero value. If the memory object is unlocked after decrementing the
 *   lock count, the return value is zero and GetLastError returns NO_ERROR";
 *   "If the memory object is not locked, GetLastError returns
 *   ERROR_NOT_LOCKED"; GlobalFlags: "The low-order byte of the low-order word
 *   contains the lock count of the object". */
#include "w32_guest.h"

static volatile DWORD seen_code, seen_count, seen_param, seen_calls;

static EXCEPTION_DISPOSITION __cdecl on_exception(struct _EXCEPTION_RECORD *rec, void *frame, struct _CONTEXT *ctx,
                                                  void *dispatcher) {
  (void)frame, (void)ctx, (void)dispatcher;
  seen_code = rec->ExceptionCode;
  seen_count = rec->NumberParameters;
  seen_param = rec->ExceptionInformation[0];
  seen_calls++;
  return ExceptionContinueExecution;
}

struct registration {
  struct registration *next;
  void *handler;
};

static void seen(const char *name, long result) {
  w32_puts(name);
  w32_puts(": result=");
  w32_dec(result);
  w32_puts(" exceptions=");
  w32_dec((long)seen_calls);
  if (seen_calls) {
    w32_puts(" code=");
    w32_dec((long)(seen_code == 0xC0000017u));
    w32_puts(" params=");
    w32_dec((long)seen_count);
    w32_puts(" size=");
    w32_dec((long)seen_param);
  }
  w32_puts("\n");
  seen_calls = seen_code = seen_count = seen_param = 0;
}

static void heaps(void) {
  struct registration reg;
  __asm__ volatile("movl %%fs:0, %0" : "=r"(reg.next));
  reg.handler = (void *)on_exception;
  __asm__ volatile("movl %0, %%fs:0" : : "r"(&reg) : "memory");

  HANDLE raising = HeapCreate(HEAP_GENERATE_EXCEPTIONS, 0, 0x10000);
  seen("created raising", raising != 0);
  seen("small block", HeapAlloc(raising, 0, 16) != 0);
  seen("block past the maximum", (long)HeapAlloc(raising, 0, 0x20000));
  HANDLE quiet = HeapCreate(0, 0, 0x10000);
  seen("quiet heap, no flag", (long)HeapAlloc(quiet, 0, 0x20000));
  seen("quiet heap, flag on the call", (long)HeapAlloc(quiet, HEAP_GENERATE_EXCEPTIONS, 0x30000));
  char *p = HeapAlloc(quiet, 0, 32);
  p[0] = 'k';
  seen("realloc with the flag", (long)HeapReAlloc(quiet, HEAP_GENERATE_EXCEPTIONS, p, 0x40000));
  w32_kv("block kept", p[0] == 'k');
  /* The flag given to HeapCreate holds for a call that does not repeat it. */
  char *q = HeapAlloc(raising, 0, 32);
  q[0] = 'r';
  seen("realloc on a raising heap", (long)HeapReAlloc(raising, 0, q, 0x40000));
  w32_kv("block kept", q[0] == 'r');
  HANDLE growable = HeapCreate(HEAP_GENERATE_EXCEPTIONS, 0, 0);
  char *big = HeapAlloc(growable, 0, 0x200000);
  seen("growable heap grows", big != 0);

  __asm__ volatile("movl %0, %%fs:0" : : "r"(reg.next) : "memory");

  /* A 64 KiB heap holds at most 64 KiB of blocks. */
  HANDLE small = HeapCreate(0, 0, 0x10000);
  unsigned long total = 0;
  for (int i = 0; i < 1000 && HeapAlloc(small, 0, 0x1000); i++) total += 0x1000;
  w32_kv("64k heap holds no more than 64k", total <= 0x10000);
  w32_kv("64k heap holds some", total >= 0x8000);
  HANDLE mib = HeapCreate(0, 0, 0x100000);
  w32_kv("512k block in a 1m heap", HeapAlloc(mib, 0, 0x80000) != 0);
  w32_kv("448k block in a 1m heap", HeapAlloc(mib, 0, 0x70000) != 0);
  w32_kv("destroy", HeapDestroy(mib) && HeapDestroy(small) && HeapDestroy(quiet) && HeapDestroy(raising));
}

static void movable(void) {
  HGLOBAL g = GlobalAlloc(GMEM_MOVEABLE | GMEM_ZEROINIT, 64);
  w32_kv("flags new", (long)GlobalFlags(g));
  char *a = GlobalLock(g), *b = GlobalLock(g), *c = GlobalLock(g);
  w32_kv("locks agree", a && a == b && b == c);
  w32_kv("flags locked thrice", (long)GlobalFlags(g));
  SetLastError(5);
  w32_row("unlock 1", GlobalUnlock(g) != 0);
  SetLastError(5);
  w32_row("unlock 2", GlobalUnlock(g) != 0);
  SetLastError(5);
  w32_row("unlock 3", GlobalUnlock(g));
  SetLastError(0);
  w32_row("unlock unlocked", GlobalUnlock(g));
  w32_kv("flags unlocked", (long)GlobalFlags(g));
  GlobalLock(g);
  GlobalLock(g);
  int n = 0;
  while (GlobalUnlock(g) && n < 100) n++;
  w32_kv("unlock loop turns", n);
  w32_kv("free", GlobalFree(g) == 0);
}

int w32_main(void) {
  heaps();
  movable();
  return 0;
}
