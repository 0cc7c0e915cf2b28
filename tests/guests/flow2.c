/* Second unit of the flow guest: a static function with the same name as one
 * in flow.c, and targets of tail calls from there. */
#include "tg.h"

__attribute__((noinline)) static int step(int x) { return x * 5 + 1; }

__attribute__((noinline)) int flow2_step(int x) { return step(x) ^ 0x33; }

__attribute__((noinline)) int tail_b(int x) { return x * 7 - step(x); }

/* Also reachable under a second name. */
int tail_b_alias(int x) __attribute__((alias("tail_b")));
