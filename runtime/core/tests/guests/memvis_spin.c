/* memvis_spin.exe: two threads hand a turn back and forth through flags in
 * memory, each waiting in a loop that only reads a volatile flag (no call
 * inside), as C compiled for x86 does. Lifted code must load the flag again
 * on every pass and store what the loops store when they store it, or the
 * waiting thread never sees the other's write and the run hangs.
 *   int     the turn in an int (mov loads and stores); each hand-off carries
 *           a message computed just before the turn is passed
 *   count   one thread counts in a loop until the other, which waits for the
 *           count to move, raises a stop flag (stores inside a loop)
 *   f80     the turn in a long double (fld/fstp of 80-bit values)
 *   xmm     the turn in all four lanes of a 128-bit SSE value
 * Runs the scenario named by the first argument, or all of them; prints one
 * line per scenario and exits with 0 when every hand-off held. */
#include <emmintrin.h>

#include "tg.h"

#define ROUNDS 20

static volatile int g_turn;
static volatile unsigned g_msg;
static volatile unsigned g_count;
static volatile int g_stop;
static volatile long double g_f80;
static volatile __m128i g_xmm;
static volatile int g_bad;

/* A short computation, so that the other thread is already waiting when the
 * turn is passed. */
static unsigned work(unsigned k) {
  unsigned h = 2166136261u ^ k;
  for (int i = 0; i < 2000; i++) h = (h ^ (unsigned)i) * 16777619u;
  return h;
}

static DWORD TG_STDCALL int_peer(void *param) {
  (void)param;
  for (int i = 0; i < ROUNDS; i++) {
    while (g_turn != 2 * i + 1) {
    }
    if (g_msg != work(2 * i)) g_bad++;
    g_msg = work(2 * i + 1);
    g_turn = 2 * i + 2;
  }
  return 0;
}

static DWORD TG_STDCALL count_peer(void *param) {
  (void)param;
  while (!g_stop) g_count++;
  return 0;
}

static DWORD TG_STDCALL f80_peer(void *param) {
  (void)param;
  for (int i = 0; i < ROUNDS; i++) {
    while (g_f80 != (long double)(2 * i + 1) + 0.25L) {
    }
    g_f80 = (long double)(2 * i + 2) + 0.25L;
  }
  return 0;
}

static int xmm_is(int k) {
  __m128i v = g_xmm;
  return _mm_movemask_epi8(_mm_cmpeq_epi32(v, _mm_set1_epi32(k))) == 0xFFFF;
}

static DWORD TG_STDCALL xmm_peer(void *param) {
  (void)param;
  for (int i = 0; i < ROUNDS; i++) {
    while (!xmm_is(2 * i + 1)) {
    }
    g_xmm = _mm_set1_epi32(2 * i + 2);
  }
  return 0;
}

static int picked(const char *name) {
  const char *a = tg_args();
  while (*a == ' ') a++;
  if (!*a) return 1;
  while (*name)
    if (*a++ != *name++) return 0;
  return *a == 0 || *a == ' ';
}

static int run(const char *name, TG_THREAD_START peer, void (*self)(void)) {
  if (!picked(name)) return 1;
  g_bad = 0;
  HANDLE h = CreateThread(0, 0, peer, 0, 0, 0);
  if (!h) tg_fail("CreateThread");
  self();
  WaitForSingleObject(h, TG_INFINITE);
  CloseHandle(h);
  tg_puts(name);
  tg_puts(g_bad ? " bad\n" : " ok\n");
  return g_bad == 0;
}

static void int_self(void) {
  for (int i = 0; i < ROUNDS; i++) {
    g_msg = work(2 * i);
    g_turn = 2 * i + 1;
    while (g_turn != 2 * i + 2) {
    }
    if (g_msg != work(2 * i + 1)) g_bad++;
  }
}

static void count_self(void) {
  unsigned seen = g_count;
  while (g_count - seen < 1000) {
  }
  g_stop = 1;
}

static void f80_self(void) {
  for (int i = 0; i < ROUNDS; i++) {
    g_f80 = (long double)(2 * i + 1) + 0.25L;
    while (g_f80 != (long double)(2 * i + 2) + 0.25L) {
    }
  }
}

static void xmm_self(void) {
  for (int i = 0; i < ROUNDS; i++) {
    g_xmm = _mm_set1_epi32(2 * i + 1);
    while (!xmm_is(2 * i + 2)) {
    }
  }
}

int tg_main(void) {
  int ok = 1;
  ok &= run("int", int_peer, int_self);
  ok &= run("count", count_peer, count_self);
  ok &= run("f80", f80_peer, f80_self);
  ok &= run("xmm", xmm_peer, xmm_self);
  return ok ? 0 : 1;
}
