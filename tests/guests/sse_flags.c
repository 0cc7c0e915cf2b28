/* MXCSR flags across calls. A caller does SSE arithmetic that raises flags
 * and then calls a function without floating point, which calls one that
 * reads MXCSR (_mm_getcsr): the reader must see the caller's flags, however
 * many plain functions stand between. A caller whose callee reads nothing
 * keeps its flags across the call, and its later flags join them. Printed
 * for each caller, run from 0x1F80 (every exception masked, no flag): what
 * it returned (MXCSR as the reader saw it) and MXCSR after it. */
#include <emmintrin.h>

#include "tg.h"

#define NOIPA __attribute__((noinline, noipa))

static volatile double v_one = 1.0, v_zero = 0.0, v_three = 3.0, v_huge = 1e308, v_tiny = 1e-300;
volatile double g_sink;
volatile unsigned g_count;

NOIPA static unsigned read_flags(void) { return _mm_getcsr(); }

/* No floating point in these: they only pass the reader's answer on. */
NOIPA static unsigned plain(unsigned k) { return read_flags() + k; }
NOIPA static unsigned plain2(unsigned k) { return plain(k + 1) - 1; }
NOIPA static unsigned plain_no_read(unsigned k) {
  g_count += k;
  return g_count;
}

NOIPA static unsigned zero_divide_then_read(void) {
  g_sink = v_one / v_zero; /* ZE */
  return read_flags();
}

NOIPA static unsigned inexact_then_plain(void) {
  g_sink = v_one / v_three; /* PE */
  return plain(0);
}

NOIPA static unsigned overflow_then_two_plain(void) {
  g_sink = v_huge * 10.0; /* OE, PE */
  return plain2(0);
}

NOIPA static unsigned underflow_then_plain(void) {
  g_sink = v_tiny * v_tiny; /* UE, PE */
  return plain(0);
}

NOIPA static unsigned invalid_then_plain(void) {
  g_sink = v_zero / v_zero; /* IE */
  return plain(0);
}

/* ZE before the call, which the reader sees; PE after it. */
NOIPA static unsigned read_between(void) {
  g_sink = v_one / v_zero;
  const unsigned seen = plain(0);
  g_sink = v_one / v_three;
  return seen;
}

/* PE before a call that reads nothing, ZE after it. */
NOIPA static unsigned kept_across_a_call(void) {
  g_sink = v_one / v_three;
  const unsigned n = plain_no_read(1);
  g_sink = v_one / v_zero;
  return n;
}

/* "name: <what the caller returned> <MXCSR after it>". */
static void run(const char *name, unsigned (*caller)(void)) {
  _mm_setcsr(0x1F80);
  const unsigned seen = caller();
  const unsigned after = _mm_getcsr();
  _mm_setcsr(0x1F80);
  tg_puts(name);
  tg_puts(": ");
  tg_put_hex(seen);
  tg_puts(" ");
  tg_put_hex(after);
  tg_nl();
}

int tg_main(void) {
  run("zero divide, read", zero_divide_then_read);
  run("inexact, plain, read", inexact_then_plain);
  run("overflow, plain, plain, read", overflow_then_two_plain);
  run("underflow, plain, read", underflow_then_plain);
  run("invalid, plain, read", invalid_then_plain);
  run("zero divide, plain, read, inexact", read_between);
  run("inexact, plain without a read, zero divide", kept_across_a_call);
  return 0;
}
