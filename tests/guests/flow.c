/* Control flow the lifter meets in compiled code: function pointers in
 * constant and writable tables, callbacks, functions reachable only through
 * a table, direct and indirect tail calls, noreturn calls, recursion, stdcall,
 * fastcall and thiscall conventions, variadic calls, a large stack frame,
 * 64-bit division helpers, setjmp/longjmp, and an exit through an import
 * thunk. */
#include <stdarg.h>

#include "tg.h"

#define NOINL __attribute__((noinline))
/* Stronger than NOINL: the compiler may not use what it knows of the body or the arguments across
   the call, so a pointer passed in stays an indirect call. */
#define NOIPA __attribute__((noipa))

/* An array of one, so that passing it hands over its address and tg_setjmp can fill the caller's
   buffer. */
typedef struct {
  int ebx, esi, edi, ebp, esp, eip;
} tg_jmp_buf[1];
/* The attribute warns the compiler that control can come back here a second time, after later code
   has changed registers. */
int tg_setjmp(tg_jmp_buf buf) __attribute__((returns_twice));
__attribute__((noreturn)) void tg_longjmp(tg_jmp_buf buf, int value);

int flow2_step(int x);
__attribute__((noreturn)) void flow_exit(unsigned code);
int tail_b(int x);
int tail_b_alias(int x);

NOINL static int step(int x) { return x * 3 + 2; }

/* Reached only through ops[]. */
static int op_add(int a, int b) { return a + b; }
static int op_sub(int a, int b) { return a - b; }
static int op_mul(int a, int b) { return a * b; }
/* Equals a + b by another route: the xor adds without carries, the doubled and supplies them. For
   12 and 5: 9 + 4 * 2 = 17, the same as op_add. */
static int op_mix(int a, int b) { return (a ^ b) + (a & b) * 2; }

struct op {
  const char *name;
  int (*fn)(int, int);
};
static const struct op ops[] = {{"add", op_add}, {"sub", op_sub}, {"mul", op_mul}, {"mix", op_mix}};

/* A writable table, filled at run time too. */
static int h_neg(int v) { return -v; }
static int h_sq(int v) { return v * v; }
static int h_step(int v) { return step(v); }
/* The last slot is null until tg_main fills it, which must happen before the handlers loop. */
static int (*handlers[4])(int) = {h_neg, h_sq, h_step, 0};

NOIPA static int apply(const struct op *o, int a, int b) { return o->fn(a, b); }

/* Tail calls: direct, and through a pointer. */
NOINL int tail_a(int x) { return tail_b(x + 1); }
NOIPA int tail_ptr(int (*f)(int), int x) { return f(x * 2); }

/* Recursion. */
NOINL static unsigned fib(unsigned n) { return n < 2 ? n : fib(n - 1) + fib(n - 2); }
/* Only the inner call in the last line needs its frame kept. For m = 2 the result is 2n + 3, so 27
   for n = 12. */
NOINL static unsigned ack(unsigned m, unsigned n) {
  if (m == 0) return n + 1;
  if (n == 0) return ack(m - 1, 1);
  return ack(m - 1, ack(m, n - 1));
}
NOINL static int is_odd(unsigned n);
/* Mutual recursion: each call passes n - 1 to the other until 0 decides, which is why is_odd is
   declared first. */
NOINL static int is_even(unsigned n) { return n == 0 ? 1 : is_odd(n - 1); }
NOINL static int is_odd(unsigned n) { return n == 0 ? 0 : is_even(n - 1); }

/* A recursive-descent calculator; a syntax error leaves through tg_longjmp. */
struct parser {
  const char *p;
  tg_jmp_buf fail;
};
static int expr(struct parser *ps);
/* Reads a number, a bracketed expression or a negated atom and leaves p just behind it. Errors
   don't return: 1 means no operand here, 2 a missing ')'. */
static int atom(struct parser *ps) {
  if (*ps->p == '(') {
    ps->p++;
    int v = expr(ps);
    if (*ps->p != ')') tg_longjmp(ps->fail, 2);
    ps->p++;
    return v;
  }
  if (*ps->p == '-') {
    ps->p++;
    return -atom(ps);
  }
  if (*ps->p < '0' || *ps->p > '9') tg_longjmp(ps->fail, 1);
  int v = 0;
  while (*ps->p >= '0' && *ps->p <= '9') v = v * 10 + (*ps->p++ - '0');
  return v;
}
/* Binds tighter than expr because expr gets its operands from here; the loop makes equal operators
   group from the left. */
static int term(struct parser *ps) {
  int v = atom(ps);
  for (;;) {
    if (*ps->p == '*') { ps->p++; v *= atom(ps); }
    else if (*ps->p == '/') {
      ps->p++;
      int d = atom(ps);
      /* Tested before the division, which would otherwise trap. "8/(4-4)" ends here with error 3. */
      if (d == 0) tg_longjmp(ps->fail, 3);
      v /= d;
    } else return v;
  }
}
static int expr(struct parser *ps) {
  int v = term(ps);
  for (;;) {
    if (*ps->p == '+') { ps->p++; v += term(ps); }
    else if (*ps->p == '-') { ps->p++; v -= term(ps); }
    else return v;
  }
}
/* Sets *error to 0 and returns the value, or returns 0 with the error's code. The jump buffer
   lives in this frame, so the parser may jump only while calc is still running. */
NOINL static int calc(const char *text, int *error) {
  struct parser ps;
  ps.p = text;
  *error = tg_setjmp(ps.fail);
  /* Reached twice on a syntax error: first with 0, then with the code given to tg_longjmp. */
  if (*error) return 0;
  int v = expr(&ps);
  /* Text left over is an error too: "12x" parses 12, stops at x and gives 4. */
  if (*ps.p) tg_longjmp(ps.fail, 4);
  return v;
}

/* A comparator-driven sort (callbacks from a loop). */
NOINL static void sort(int *v, int n, int (*less)(int, int)) {
  for (int i = 1; i < n; i++) {
    int x = v[i], j = i;
    while (j > 0 && less(x, v[j - 1])) {
      v[j] = v[j - 1];
      j--;
    }
    v[j] = x;
  }
}
static int less_abs(int a, int b) { return (a < 0 ? -a : a) < (b < 0 ? -b : b); }
static int more(int a, int b) { return a > b; }

/* Calling conventions. */
NOINL int TG_STDCALL conv_std(int a, int b, int c) { return a * 100 + b * 10 + c; }
NOINL int __attribute__((fastcall)) conv_fast(int a, int b, int c) { return a * 100 - b * 10 + c; }
struct counter { int n; };
NOINL int __attribute__((thiscall)) conv_this(struct counter *self, int add) { return self->n += add; }

/* n must equal the number of ints that follow. Tripling s makes their order count: 1, 2, 3, 4, 12
   gives 186. */
NOINL static int sum_var(int n, ...) {
  va_list ap;
  va_start(ap, n);
  int s = 0;
  for (int i = 0; i < n; i++) s = s * 3 + va_arg(ap, int);
  va_end(ap);
  return s;
}

/* A frame larger than a page: mingw probes it through ___chkstk_ms. */
NOINL static unsigned big_frame(unsigned seed) {
  /* volatile forces the stores and loads to happen, so the array can't be optimized away and the
     frame stays large. */
  volatile unsigned char buf[12000];
  for (unsigned i = 0; i < sizeof buf; i++) buf[i] = (unsigned char)(seed + i * 7);
  unsigned s = 0;
  for (unsigned i = 0; i < sizeof buf; i += 97) s = s * 31 + buf[i];
  return s;
}

NOINL static long long div64(long long a, long long b) { return a / b + a % b; }
/* Division and remainder bind tighter than ^, so this is (a / b) ^ (a % b). */
NOINL static unsigned long long udiv64(unsigned long long a, unsigned long long b) { return a / b ^ a % b; }

/* Reached only on a broken run; must not return. */
NOINL static _Noreturn void die(const char *what) { tg_fail(what); }

static void expect(int cond, const char *what) {
  if (__builtin_expect(!cond, 0)) die(what);
}

int tg_main(void) {
  int a = tg_arg_int(12), b = 5;
  for (unsigned i = 0; i < sizeof ops / sizeof ops[0]; i++) {
    tg_puts(ops[i].name);
    tg_puts("=");
    tg_put_dec(apply(&ops[i], a, b));
    tg_nl();
  }
  handlers[3] = h_neg;
  tg_puts("handlers:");
  for (int i = 0; i < 4; i++) {
    tg_puts(" ");
    /* The mask keeps the index in 0..3 even for a negative a, and four successive values of i
       reach every slot once. With a = 12 the results are -12, 169, 44 and -15. */
    tg_put_dec(handlers[(i + a) & 3](a + i));
  }
  tg_nl();
  tg_kv_dec("tail_a", tail_a(a));
  tg_kv_dec("tail_ptr", tail_ptr(flow2_step, a));
  tg_kv_dec("tail_alias", tail_ptr(tail_b_alias, a));
  tg_kv_dec("steps", step(a) + flow2_step(a));
  tg_kv_dec("fib", (int)fib((unsigned)a + 8));
  tg_kv_dec("ack", (int)ack(2, (unsigned)a));
  tg_kv_dec("even", is_even((unsigned)a * 7) * 10 + is_odd((unsigned)a * 7));
  static const char *const exprs[] = {"1+2*3", "(1+2)*3-4/2", "-(7*6)+100", "2*(3+", "8/(4-4)", "12x", "1+a"};
  for (unsigned i = 0; i < sizeof exprs / sizeof exprs[0]; i++) {
    int err;
    int v = calc(exprs[i], &err);
    tg_puts(exprs[i]);
    tg_puts(" => ");
    tg_put_dec(v);
    tg_puts(" error ");
    tg_put_dec(err);
    tg_nl();
  }
  int v[10] = {5, -3, 9, -12, 0, 7, -1, 4, 11, -8};
  sort(v, 10, less_abs);
  tg_puts("by_abs:");
  for (int i = 0; i < 10; i++) { tg_puts(" "); tg_put_dec(v[i]); }
  tg_nl();
  sort(v, 10, more);
  tg_puts("down:");
  for (int i = 0; i < 10; i++) { tg_puts(" "); tg_put_dec(v[i]); }
  tg_nl();
  struct counter c = {a};
  /* A statement of its own, so the counter is 15 before the sum below, whose operands have no
     fixed order. Its conv_this then gives 19, and the sum 498. */
  conv_this(&c, 3);
  tg_kv_dec("conv", conv_std(1, 2, 3) + conv_fast(4, 5, 6) + conv_this(&c, 4));
  tg_kv_dec("var", sum_var(5, 1, 2, 3, 4, a));
  tg_kv_hex("big", big_frame((unsigned)a));
  tg_kv_dec("div64", (int)div64(-123456789012345LL, (long long)a * 1000 + 7));
  tg_kv_hex("udiv64", (unsigned)udiv64(0xFEDCBA9876543210ULL, (unsigned long long)a * 99991u));
  expect(fib(10) == 55, "fib");
  tg_puts("flow: ok\n");
  /* Declared noreturn, so tg_main needs no return statement and all output has to come before it.
     With the default argument the code is 19. */
  flow_exit((unsigned)a + 7);
}
