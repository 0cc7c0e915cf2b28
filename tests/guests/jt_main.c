/* Runs the hand-written jump tables of jt_asm.S over every index. */
#include "tg.h"

/* Prints one line per jump-table function: row calls four of them for x from 0 up to and including
   hi, while jt_after gets the single value 41. */
int jt_text(unsigned x);
int jt_bytes(unsigned x);
int jt_load(unsigned x);
int jt_masked(unsigned x);
int jt_after(unsigned x);

static void row(const char *name, int (*f)(unsigned), unsigned hi) {
  tg_puts(name);
  tg_puts(":");
  for (unsigned x = 0; x <= hi; x++) {
    tg_puts(" ");
    tg_put_dec(f(x));
  }
  tg_nl();
}

int tg_main(void) {
  row("text", jt_text, 9);
  row("bytes", jt_bytes, 22);
  row("load", jt_load, 7);
  row("masked", jt_masked, 9);
  tg_kv_dec("after", jt_after(41));
  return 0;
}
