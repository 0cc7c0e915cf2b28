/* locked_misaligned.exe: four threads update the same misaligned memory with
 * locked instructions at once, and no update may be lost. x86 allows a
 * locked operand at any address; the lifted code must keep each operation
 * atomic there too (a host whose atomics need alignment must neither fault
 * nor tear). Operand places: inside an aligned 8-byte word, across 8 bytes
 * inside 16, across a 16-byte boundary and across a 64-byte line.
 *   add      lock add dword, at the four places
 *   xadd     lock xadd word, across 8 bytes and across 16
 *   xchg     a spin lock taken with xchg (locked without a prefix) and
 *            released with xchg, across 16 bytes, guarding a plain counter
 *   cmpxchg  lock cmpxchg dword increment loops, across 8 bytes and 16
 *   cmpxchg8b  lock cmpxchg8b qword increment loops, across 16 and 64
 * Prints each operation's totals and exits with 0 when all are exact. */
#include "tg.h"

#define THREADS 4
#define ROUNDS 3000

static unsigned char g_mem[512] __attribute__((aligned(64)));
static volatile unsigned g_plain;
static volatile int g_go;

#define AT(off, type) ((volatile type *)(g_mem + (off)))

static const int kAdd[4] = {1, 21, 45, 125};    /* in 8, across 8, across 16, across the line */
static const int kXadd[2] = {64 + 7, 64 + 15};  /* word across 8, across 16 */
static const int kXchg = 128 + 14;
static const int kCas[2] = {192 + 6, 192 + 30};
static const int kCas8[2] = {256 + 12, 256 + 60};  /* across 16, across the line */

static void lock_add(volatile unsigned *p) { __asm__ volatile("lock addl $1, %0" : "+m"(*p) : : "cc"); }

static void lock_xadd(volatile unsigned short *p) {
  unsigned short one = 1;
  __asm__ volatile("lock xaddw %0, %1" : "+r"(one), "+m"(*p) : : "cc");
}

static void spin_acquire(volatile unsigned *p) {
  unsigned v;
  do {
    v = 1;
    __asm__ volatile("xchgl %0, %1" : "+r"(v), "+m"(*p) : : "memory");
  } while (v != 0);
}

static void spin_release(volatile unsigned *p) {
  unsigned v = 0;
  __asm__ volatile("xchgl %0, %1" : "+r"(v), "+m"(*p) : : "memory");
}

static void cas_inc(volatile unsigned *p) {
  unsigned seen = *p, ok;
  do {
    unsigned want = seen + 1;
    __asm__ volatile("lock cmpxchgl %3, %1\n\tsete %b2"
                     : "+a"(seen), "+m"(*p), "=q"(ok)
                     : "r"(want)
                     : "cc", "memory");
  } while (!(ok & 1));
}

static void cas8_inc(volatile unsigned long long *p) {
  unsigned lo = ((volatile unsigned *)p)[0], hi = ((volatile unsigned *)p)[1], ok;
  do {
    unsigned long long want = ((unsigned long long)hi << 32 | lo) + 0x100000001ull;
    __asm__ volatile("lock cmpxchg8b %1\n\tsete %b2"
                     : "+a"(lo), "+m"(*p), "=q"(ok), "+d"(hi)
                     : "b"((unsigned)want), "c"((unsigned)(want >> 32))
                     : "cc", "memory");
  } while (!(ok & 1));
}

static DWORD TG_STDCALL worker(void *param) {
  (void)param;
  while (!g_go) {
  }
  for (int i = 0; i < ROUNDS; i++) {
    for (int k = 0; k < 4; k++) lock_add(AT(kAdd[k], unsigned));
    for (int k = 0; k < 2; k++) lock_xadd(AT(kXadd[k], unsigned short));
    spin_acquire(AT(kXchg, unsigned));
    g_plain = g_plain + 1;
    spin_release(AT(kXchg, unsigned));
    for (int k = 0; k < 2; k++) cas_inc(AT(kCas[k], unsigned));
    for (int k = 0; k < 2; k++) cas8_inc(AT(kCas8[k], unsigned long long));
  }
  return 0;
}

static int check(const char *name, unsigned long long got, unsigned long long want) {
  tg_puts(name);
  tg_puts(got == want ? " ok\n" : " LOST\n");
  return got == want;
}

int tg_main(void) {
  HANDLE h[THREADS - 1];
  for (int t = 0; t < THREADS - 1; t++) {
    h[t] = CreateThread(0, 0, worker, 0, 0, 0);
    if (!h[t]) tg_fail("CreateThread");
  }
  g_go = 1;
  worker(0);
  for (int t = 0; t < THREADS - 1; t++) {
    WaitForSingleObject(h[t], TG_INFINITE);
    CloseHandle(h[t]);
  }
  const unsigned total = THREADS * ROUNDS;
  int ok = 1;
  ok &= check("add in 8", *AT(kAdd[0], unsigned), total);
  ok &= check("add across 8", *AT(kAdd[1], unsigned), total);
  ok &= check("add across 16", *AT(kAdd[2], unsigned), total);
  ok &= check("add across the line", *AT(kAdd[3], unsigned), total);
  ok &= check("xadd across 8", *AT(kXadd[0], unsigned short), total & 0xFFFF);
  ok &= check("xadd across 16", *AT(kXadd[1], unsigned short), total & 0xFFFF);
  ok &= check("xchg lock", g_plain, total);
  ok &= check("xchg released", *AT(kXchg, unsigned), 0);
  ok &= check("cmpxchg across 8", *AT(kCas[0], unsigned), total);
  ok &= check("cmpxchg across 16", *AT(kCas[1], unsigned), total);
  ok &= check("cmpxchg8b across 16", *AT(kCas8[0], unsigned long long), total * 0x100000001ull);
  ok &= check("cmpxchg8b across the line", *AT(kCas8[1], unsigned long long), total * 0x100000001ull);
  /* The bytes around the operands are untouched. */
  unsigned stray = 0;
  for (int i = 0; i < 4; i++) stray |= g_mem[kAdd[i] - 1] | g_mem[kAdd[i] + 4];
  ok &= check("neighbours", stray, 0);
  return ok ? 0 : 1;
}
