/* The processor's exceptions reach the thread's handlers, as on Windows:
 * for each instruction of cpu_ops.S, a handler that continues execution
 * (after the instruction, or at it with the divisor mended) and one that
 * unwinds to the frame that owns its record (the __except shape, in a
 * called function and in the function itself) each see the exception code,
 * ExceptionAddress at the instruction and the CONTEXT's Eip. With a word on
 * the command line, that instruction runs under a handler that declines it
 * ("continue:" before the word: one that continues at it): the run ends
 * with a crash report; its address is printed first. Last, into with OF
 * clear raises nothing ("INTO": "If the OF flag is 0, ... no action"). */
#include "w32_guest.h"

typedef EXCEPTION_DISPOSITION (*handler_fn)(EXCEPTION_RECORD *, void *, CONTEXT *, void *);

int seh_guard(void (*fn)(void *), void *arg, handler_fn h);
EXCEPTION_DISPOSITION seh_catch_handler(EXCEPTION_RECORD *, void *, CONTEXT *, void *);
int cpu_try_ud2(handler_fn h);

#define OP(name) int cpu_##name(int); extern char cpu_##name##_at[];
OP(int3) OP(ud2) OP(hlt) OP(cli) OP(sti) OP(in) OP(out) OP(into) OP(div) OP(idiv) OP(idiv_min)
OP(movaps_load) OP(movaps_store) OP(movdqa) OP(addps)
extern char cpu_try_ud2_at[];
int cpu_into_clear(int);

/* What Windows gives (EXCEPTION_RECORD's codes; the rest is the x86
 * kernel's documented behaviour):
 *   - int3: EXCEPTION_BREAKPOINT with ExceptionAddress and the CONTEXT's
 *     Eip both at the int3 (the kernel backs Eip up onto it), so a handler
 *     continues past it by adding 1 to Eip;
 *   - into: a trap, ExceptionAddress at it and Eip after it;
 *   - div and idiv: EXCEPTION_INT_DIVIDE_BY_ZERO for a zero divisor, else
 *     (a quotient too large, INT_MIN / -1) EXCEPTION_INT_OVERFLOW;
 *   - ud2: EXCEPTION_ILLEGAL_INSTRUCTION; hlt, cli, sti, in, out at user
 *     level: EXCEPTION_PRIV_INSTRUCTION;
 *   - a misaligned movaps, movdqa or addps m128 (#GP): an
 *     EXCEPTION_ACCESS_VIOLATION whose information is {0, 0xFFFFFFFF}. */
struct op {
  const char *name;
  int (*fn)(int);
  const char *at;
  int len;  /* a handler continuing after the instruction adds this to Eip */
  int arg;
};

static __attribute__((aligned(16))) char g_block[48];
#define MISALIGNED ((int)(g_block + 4))
#define ROW(name, len, arg) {#name, cpu_##name, cpu_##name##_at, len, arg}
static const struct op g_ops[] = {
    ROW(int3, 1, 0), ROW(ud2, 2, 0), ROW(hlt, 1, 0), ROW(cli, 1, 0), ROW(sti, 1, 0), ROW(in, 1, 0),
    ROW(out, 1, 0), ROW(into, 1, 0), ROW(div, 2, 0), ROW(idiv, 2, 0), ROW(idiv_min, 2, 0),
    ROW(movaps_load, 3, MISALIGNED), ROW(movaps_store, 3, MISALIGNED), ROW(movdqa, 4, MISALIGNED),
    ROW(addps, 3, MISALIGNED),
};
#define NOPS (sizeof g_ops / sizeof g_ops[0])

static const struct op *g_op;
static int g_result, g_calls, g_mend_ecx;
static EXCEPTION_RECORD g_rec;
static DWORD g_eip;

static void put_hex(DWORD v) {
  char buf[9];
  for (int i = 7; i >= 0; i--, v >>= 4) buf[i] = "0123456789ABCDEF"[v & 15];
  buf[8] = 0;
  w32_puts(buf);
}

static void record(EXCEPTION_RECORD *r, CONTEXT *ctx) {
  g_calls++;
  g_rec = *r;
  g_eip = ctx->Eip;
}

static EXCEPTION_DISPOSITION continue_handler(EXCEPTION_RECORD *r, void *frame, CONTEXT *ctx, void *d) {
  (void)frame, (void)d;
  if (r->ExceptionFlags & 6) return ExceptionContinueSearch;
  record(r, ctx);
  if (g_mend_ecx)
    ctx->Ecx = g_mend_ecx; /* Eip stays: the division runs again */
  else
    ctx->Eip = (DWORD)(r->ExceptionAddress) + g_op->len;
  return ExceptionContinueExecution;
}

/* Continues at the instruction, as after mending what it needs. */
static EXCEPTION_DISPOSITION retry_handler(EXCEPTION_RECORD *r, void *frame, CONTEXT *ctx, void *d) {
  (void)frame, (void)d;
  if (r->ExceptionFlags & 6) return ExceptionContinueSearch;
  record(r, ctx);
  return ExceptionContinueExecution;
}

static EXCEPTION_DISPOSITION catch_handler(EXCEPTION_RECORD *r, void *frame, CONTEXT *ctx, void *d) {
  if (!(r->ExceptionFlags & 6)) record(r, ctx);
  return seh_catch_handler(r, frame, ctx, d);
}

static EXCEPTION_DISPOSITION decline_handler(EXCEPTION_RECORD *r, void *frame, CONTEXT *ctx, void *d) {
  (void)r, (void)frame, (void)ctx, (void)d;
  return ExceptionContinueSearch;
}

static void call_op(void *arg) {
  (void)arg;
  g_result = g_op->fn(g_op->arg);
}

static void call_op_into_clear(void *arg) {
  (void)arg;
  g_result = cpu_into_clear(0);
}

/* "<name> <mode>: code=C address=at|A eip=at+N [info=P0,P1] result=R calls=K" */
static void report(const char *name, const char *mode, const char *at, int caught) {
  w32_puts(name);
  w32_puts(" ");
  w32_puts(mode);
  w32_puts(": code=");
  put_hex(g_rec.ExceptionCode);
  w32_puts(" address=");
  if (g_rec.ExceptionAddress == at) w32_puts("at");
  else put_hex((DWORD)g_rec.ExceptionAddress);
  w32_puts(" eip=at+");
  w32_dec((long)(g_eip - (DWORD)at));
  if (g_rec.NumberParameters >= 2) {
    w32_puts(" info=");
    put_hex(g_rec.ExceptionInformation[0]);
    w32_puts(",");
    put_hex(g_rec.ExceptionInformation[1]);
  }
  w32_puts(caught ? " caught=" : " result=");
  w32_dec(caught ? (long)(caught == (int)g_rec.ExceptionCode) : g_result);
  w32_puts(" calls=");
  w32_dec(g_calls);
  w32_puts("\n");
}

static void reset(const struct op *op) {
  g_op = op;
  g_calls = g_result = g_mend_ecx = 0;
  g_eip = 0;
  g_rec.ExceptionCode = 0;
  g_rec.ExceptionAddress = 0;
  g_rec.NumberParameters = 0;
}

/* The last word of the command line. */
static const char *last_word(void) {
  const char *s = GetCommandLineA(), *w = s;
  for (; *s; s++)
    if (*s == ' ' && s[1] && s[1] != ' ') w = s + 1;
  return w;
}

int w32_main(void) {
  const char *word = last_word();
  handler_fn first = decline_handler;
  static const char kContinue[] = "continue:";
  unsigned k = 0;
  while (kContinue[k] && word[k] == kContinue[k]) k++;
  if (!kContinue[k]) {
    word += k;
    first = retry_handler;
  }
  for (unsigned i = 0; i < NOPS; i++) {
    if (!w32_streq(word, g_ops[i].name)) continue;
    reset(&g_ops[i]);
    w32_puts("at=");
    put_hex((DWORD)g_ops[i].at);
    w32_puts("\n");
    seh_guard(call_op, 0, first);
    w32_puts("not raised\n");
    return 1;
  }

  for (unsigned i = 0; i < NOPS; i++) {
    const struct op *op = &g_ops[i];
    /* A handler cannot continue after a misaligned operand here. */
    if (op->arg != MISALIGNED) {
      reset(op);
      seh_guard(call_op, 0, continue_handler);
      report(op->name, "continued", op->at, 0);
    }
    reset(op);
    const int code = seh_guard(call_op, 0, catch_handler);
    report(op->name, "unwound", op->at, code);
  }
  reset(&g_ops[8]);
  g_mend_ecx = 5;
  seh_guard(call_op, 0, continue_handler);
  report("div", "mended", cpu_div_at, 0);

  reset(&g_ops[1]);
  g_result = cpu_try_ud2(continue_handler);
  report("own ud2", "continued", cpu_try_ud2_at, 0);
  reset(&g_ops[1]);
  report("own ud2", "unwound", cpu_try_ud2_at, cpu_try_ud2(catch_handler));

  reset(&g_ops[7]);
  g_result = 0;
  seh_guard(call_op_into_clear, 0, continue_handler);
  w32_kv("into with OF clear: result", g_result);
  w32_kv("calls", g_calls);
  return 0;
}
