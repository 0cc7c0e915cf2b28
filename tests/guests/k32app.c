/* k32app.exe: a console program without a C runtime that uses only kernel32
 * and k32dll.dll (LibAdd, LibScale, LibApply by name, LibSecret by ordinal,
 * LibAttachCount as imported data). Prints what it sees and exits with 42
 * when every check holds. */
#include "tg.h"

/* Exercises the process heap, threads and the DLL's imports in turn, printing values as it goes.
   Results of check are combined into ok, so a failure is reported without stopping the later
   steps. */
TG_IMPORT int LibAdd(int a, int b);
TG_IMPORT int LibScale(int v);
TG_IMPORT unsigned LibSecret(unsigned v);
TG_IMPORT int LibApply(int (*fn)(int), int v);
TG_IMPORT extern int LibAttachCount;

#define THREADS 4
#define ROUNDS 20000

static volatile long g_shared;

struct work {
  unsigned seed;
  unsigned result;
};

/* The final x depends only on the seed, not on scheduling, so the printed results are repeatable. */
static DWORD TG_STDCALL worker(void *param) {
  struct work *w = param;
  unsigned x = w->seed;
  for (int i = 0; i < ROUNDS; i++) {
    x = x * 1103515245u + 12345u;
    __atomic_fetch_add(&g_shared, 1, __ATOMIC_SEQ_CST);
  }
  w->result = x;
  return x & 0xFF;
}

static int square_plus(int v) { return v * v + 1; }

/* Callers combine the result with &=, so ok must be exactly 0 or 1; a true value of 2 would clear
   the total. */
static int check(const char *what, int ok) {
  if (!ok) {
    tg_puts("mismatch: ");
    tg_puts(what);
    tg_nl();
  }
  return ok;
}

int tg_main(void) {
  int ok = 1;
  tg_puts("k32app: hello\n");
  tg_puts("args=[");
  tg_puts(tg_args());
  tg_puts("]\n");

  HANDLE heap = GetProcessHeap();
  unsigned *block = HeapAlloc(heap, TG_HEAP_ZERO_MEMORY, 4096 * sizeof(unsigned));
  ok &= check("HeapAlloc", block != 0);
  if (block) {
    unsigned zero = 0, sum = 0;
    for (int i = 0; i < 4096; i++) zero |= block[i];
    for (int i = 0; i < 4096; i++) block[i] = (unsigned)i * 3u;
    for (int i = 0; i < 4096; i++) sum += block[i];
    ok &= check("zeroed", zero == 0);
    tg_kv_dec("heap_sum", (int32_t)sum);
    ok &= check("HeapFree", HeapFree(heap, 0, block) != 0);
  }

  struct work work[THREADS];
  HANDLE threads[THREADS];
  for (int i = 0; i < THREADS; i++) {
    work[i].seed = (unsigned)i + 1;
    work[i].result = 0;
    /* The thread writes into work[i] on this stack frame, which stays valid because the loop below
       waits without a timeout. */
    threads[i] = CreateThread(0, 0, worker, &work[i], 0, 0);
    ok &= check("CreateThread", threads[i] != 0);
  }
  for (int i = 0; i < THREADS; i++) {
    if (!threads[i]) continue;
    ok &= check("WaitForSingleObject", WaitForSingleObject(threads[i], TG_INFINITE) == TG_WAIT_OBJECT_0);
    CloseHandle(threads[i]);
    tg_puts("thread ");
    tg_put_dec(i);
    tg_puts(" ");
    tg_put_hex(work[i].result);
    tg_nl();
  }
  tg_kv_dec("shared", (int32_t)g_shared);
  /* Read after the waits, when the atomic adds are complete: 4 * 20000 = 80000. */
  ok &= check("shared", g_shared == THREADS * ROUNDS);

  tg_kv_dec("attach", LibAttachCount);
  tg_kv_dec("LibAdd", LibAdd(2, 40));
  tg_kv_dec("LibScale", LibScale(5));
  tg_kv_hex("LibSecret", LibSecret(0x12345678u));
  tg_kv_dec("LibApply", LibApply(square_plus, 6));
  ok &= check("attach", LibAttachCount == 1);
  /* Holds only once DllMain has set g_base to 7; with the initial 1000 the sum would be 1035. */
  ok &= check("LibAdd", LibAdd(2, 40) == 42);
  /* square_plus(6) + square_plus(7). */
  ok &= check("LibApply", LibApply(square_plus, 6) == 37 + 50);

  tg_puts(ok ? "k32app: ok\n" : "k32app: FAILED\n");
  return ok ? 42 : 1;
}
