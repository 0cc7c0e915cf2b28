/* Switch statements in the shapes gcc turns into jump tables (and a few it
 * does not), built at -O2 and at -Os. Every case does its own arithmetic so
 * that gcc cannot fold the switch into a lookup of constants. */
#include "tg.h"

/* Each switch stays in a function of its own; inlined into a caller, it could be specialised for
   the values passed there. */
#define NOINL __attribute__((noinline))

/* Dense 0..11 with a bounds check and a default. */
NOINL int sw_dense(int x, int y) {
  switch (x) {
    case 0: return y + 1;
    case 1: return y * 3;
    case 2: return y ^ 0x55;
    case 3: return y << 2;
    case 4: return y - 100;
    case 5: return (y >> 1) | 1;
    case 6: return y * y;
    case 7: return ~y;
    case 8: return y / 3;
    case 9: return y % 7;
    case 10: return -y;
    case 11: return y & 0xF0;
    default: return 12345;
  }
}

/* Cases 100..113: the index is rebased before the table. */
NOINL int sw_offset(int x, int y) {
  switch (x) {
    case 100: return y + 7;
    case 101: return y * 5;
    case 102: return y ^ 0x1234;
    case 103: return y >> 3;
    case 104: return y - 1;
    case 105: return y * y + 1;
    case 106: return y | 0x100;
    case 107: return y << 5;
    case 108: return y / 5;
    case 109: return 3 - y;
    case 110: return y & 0x3C;
    case 111: return y * 11;
    case 112: return y + y / 2;
    case 113: return y ^ ~0xFF;
    default: return -1;
  }
}

/* Holes and shared bodies: the table repeats targets. */
NOINL int sw_shared(unsigned x, int y) {
  /* Only 5, 10 and 13 inside 0..15 have no case; they return 0 through the default, as does
     anything above 15. */
  switch (x) {
    case 0: case 4: case 9: return y * 7;
    case 1: case 2: return y + 13;
    case 3: case 12: case 15: return y ^ 0xAA;
    case 6: return y - 2;
    case 7: case 8: case 14: return y << 1;
    case 11: return y * y;
    default: return 0;
  }
}

/* No default: the caller promises the range, so gcc emits no bounds check. */
NOINL int sw_nobound(unsigned x, int y) {
  /* The mask is what bounds the selector, whatever x is: 17 & 7 is 1, so x = 17 returns y * 9. */
  switch (x & 7) {
    case 0: return y + 100;
    case 1: return y * 9;
    case 2: return y ^ 0x777;
    case 3: return y >> 2;
    case 4: return y - 55;
    case 5: return y * y - 3;
    case 6: return y | 1;
    case 7: return y << 3;
  }
  /* Not reached, as the eight cases cover each value the mask can give and all of them return. */
  return 0;
}

/* x must be 0..8. Any other value reaches __builtin_unreachable(), which is undefined behaviour,
   so the row in tg_main stops at 8. */
NOINL int sw_unreachable(unsigned x, int y) {
  switch (x) {
    case 0: return y + 17;
    case 1: return y * 13;
    case 2: return y ^ 0x3333;
    case 3: return y >> 4;
    case 4: return y - 77;
    case 5: return y * y + 5;
    case 6: return y | 0x80;
    case 7: return y << 4;
    case 8: return y / 9;
    default: __builtin_unreachable();
  }
}

/* Sparse values: a compare tree, no table. */
NOINL int sw_sparse(int x, int y) {
  switch (x) {
    case 1: return y + 1;
    case 10: return y * 2;
    case 100: return y ^ 3;
    case 1000: return y - 4;
    case 10000: return y << 5;
    case 100000: return y * y;
    case -7: return -y;
    default: return 99;
  }
}

/* A character classifier over ' '..'~' with a few distinct classes. */
NOINL int sw_char(unsigned char c, int y) {
  switch (c) {
    case ' ': case '\t': return 0;
    case '0': case '1': case '2': case '3': case '4':
    /* Appends a decimal digit to y: y = 12 and c = '7' give 127. */
    case '5': case '6': case '7': case '8': case '9': return y * 10 + (c - '0');
    case '+': return y + 1;
    case '-': return y - 1;
    case '*': return y * 2;
    case '/': return y / 2;
    case '(': return y << 1;
    case ')': return y >> 1;
    case '=': return y ^ 0x3D;
    case '<': return y < 0;
    case '>': return y > 0;
    default: return -2;
  }
}

/* A 64-bit selector. */
NOINL int sw_wide(long long x, int y) {
  /* All 64 bits of x must count: a selector cut to its low 32 bits would take a multiple of 2^32
     for case 0. */
  switch (x) {
    case 0: return y + 3;
    case 1: return y * 4;
    case 2: return y ^ 0x99;
    case 3: return y - 6;
    case 4: return y << 2;
    case 5: return y * y;
    case 6: return y >> 1;
    case 7: return ~y;
    default: return 7;
  }
}

/* Nested switches. */
NOINL int sw_nested(int a, int b, int y) {
  switch (a) {
    case 0: return y;
    case 1:
      /* Every path of this inner switch returns, its default included, so control does not fall
         into case 2 below. */
      switch (b) {
        case 0: return y + 10;
        case 1: return y * 10;
        case 2: return y - 10;
        case 3: return y ^ 10;
        case 4: return y << 3;
        case 5: return y / 10;
        default: return -10;
      }
    case 2: return y * 2;
    case 3: return y * 3 + b;
    case 4:
      /* Starts at 1, unlike the inner switch above, so b = 0 takes the default here and returns
         -40. */
      switch (b) {
        case 1: return y + 40;
        case 2: return y * 40;
        case 3: return y - 40;
        case 4: return y ^ 40;
        case 5: return y << 4;
        case 6: return y % 40;
        default: return -40;
      }
    case 5: return y + b;
    case 6: return y - b;
    default: return 0;
  }
}

/* Duff's device: the switch jumps into the middle of a loop. */
NOINL unsigned duff_sum(const unsigned char *p, int n) {
  unsigned s = 0;
  /* Needed before the switch: n = 0 would otherwise enter at case 0 and read eight bytes. */
  if (n <= 0) return 0;
  /* Rounds up, since the first pass may be partial. For n = 20 this is 3, and 20 % 8 enters at
     case 4: 4 bytes, then two full passes of 8. */
  int rounds = (n + 7) / 8;
  switch (n % 8) {
    /* The cases fall through on purpose, each consuming one byte; after the first pass the loop
       returns to the do and the labels no longer matter. */
    case 0: do { s = s * 31 + *p++;
    case 7: s = s * 31 + *p++;
    case 6: s = s * 31 + *p++;
    case 5: s = s * 31 + *p++;
    case 4: s = s * 31 + *p++;
    case 3: s = s * 31 + *p++;
    case 2: s = s * 31 + *p++;
    case 1: s = s * 31 + *p++;
            } while (--rounds > 0);
  }
  return s;
}

/* A small bytecode machine: the switch sits in the dispatch loop. */
enum { OP_PUSH, OP_ADD, OP_SUB, OP_MUL, OP_DUP, OP_SWAP, OP_JNZ, OP_DEC, OP_POP, OP_XOR, OP_HALT, OP_OVER };

/* Nothing here checks depth or pc, so the bytecode must stay within the 32 slots, never pop below
   what it pushed, and reach OP_HALT with a value on the stack. */
NOINL int vm_run(const signed char *code, int arg) {
  int stack[32];
  /* sp is the index of the next free slot, so the top of the stack is stack[sp - 1]. */
  int sp = 0, pc = 0;
  stack[sp++] = arg;
  for (;;) {
    switch (code[pc++]) {
      case OP_PUSH: stack[sp++] = code[pc++]; break;
      case OP_ADD: sp--; stack[sp - 1] += stack[sp]; break;
      /* The top is subtracted from the value under it: pushing 8, then 5, leaves 3. */
      case OP_SUB: sp--; stack[sp - 1] -= stack[sp]; break;
      case OP_MUL: sp--; stack[sp - 1] *= stack[sp]; break;
      case OP_DUP: stack[sp] = stack[sp - 1]; sp++; break;
      case OP_SWAP: { int t = stack[sp - 1]; stack[sp - 1] = stack[sp - 2]; stack[sp - 2] = t; break; }
      /* The offset counts from the byte after the operand, and the tested value is popped whether
         or not the jump is taken. In prog the operand -23 is at index 25, so pc is 26 and the jump
         lands on 3. */
      case OP_JNZ: { int off = code[pc++]; if (stack[--sp]) pc += off; break; }
      case OP_DEC: stack[sp - 1]--; break;
      case OP_POP: sp--; break;
      case OP_XOR: sp--; stack[sp - 1] ^= stack[sp]; break;
      case OP_HALT: return stack[sp - 1];
      case OP_OVER: stack[sp] = stack[sp - 2]; sp++; break;
      default: return -999;
    }
  }
}

static void row(const char *name, int (*f)(int, int), int lo, int hi, int y) {
  tg_puts(name);
  tg_puts(":");
  for (int x = lo; x <= hi; x++) {
    tg_puts(" ");
    tg_put_dec(f(x, y));
  }
  tg_nl();
}

/* These wrappers give the switches the one signature row() takes, converting x to each selector's
   type. */
static int dense_(int x, int y) { return sw_dense(x, y); }
static int offset_(int x, int y) { return sw_offset(x, y); }
static int shared_(int x, int y) { return sw_shared((unsigned)x, y); }
static int nobound_(int x, int y) { return sw_nobound((unsigned)x, y); }
static int unreach_(int x, int y) { return sw_unreachable((unsigned)x, y); }
static int char_(int x, int y) { return sw_char((unsigned char)x, y); }
/* Negative x is scaled by 2^32, so -1 becomes a value whose low 32 bits are zero. The right answer
   is the default's 7; a truncated compare would give case 0's y + 3. */
static int wide_(int x, int y) { return sw_wide((long long)x * (x < 0 ? 0x100000000LL : 1), y); }

int tg_main(void) {
  int y = tg_arg_int(1000) + 23;
  /* Two values past each end test both sides of the bounds check: -2, -1, 12 and 13 must print
     12345. */
  row("dense", dense_, -2, 13, y);
  row("offset", offset_, 98, 115, y);
  row("shared", shared_, 0, 17, y);
  row("nobound", nobound_, 0, 17, y);
  row("unreachable", unreach_, 0, 8, y);
  tg_puts("sparse:");
  /* Mixes the listed cases with values that miss them, some right beside one (0, 2, 999), which
     must return 99. */
  static const int sparse_in[] = {0, 1, 2, 10, 100, 999, 1000, 10000, 100000, -7, -1};
  for (unsigned i = 0; i < sizeof sparse_in / sizeof sparse_in[0]; i++) {
    tg_puts(" ");
    tg_put_dec(sw_sparse(sparse_in[i], y));
  }
  tg_nl();
  row("char", char_, 30, 64, y);
  row("wide", wide_, -1, 9, y);
  tg_puts("nested:");
  for (int a = -1; a <= 7; a++)
    for (int b = -1; b <= 7; b++) {
      tg_puts(" ");
      tg_put_dec(sw_nested(a, b, y));
    }
  tg_nl();
  unsigned char bytes[64];
  /* 37 is odd, so the 64 bytes all differ modulo 256, which helps a skipped or repeated byte show
     in the sum. */
  for (int i = 0; i < 64; i++) bytes[i] = (unsigned char)(i * 37 + 11);
  tg_puts("duff:");
  /* Lengths 1..8 use each entry point with one pass, 9..16 with two; 0 takes the early return. */
  for (int n = 0; n <= 20; n++) {
    tg_puts(" ");
    tg_put_hex(duff_sum(bytes, n));
  }
  tg_nl();
  /* acc = 0; while (n) { acc = ((acc * 3 + n) - 5) ^ 6; n--; } */
  static const signed char prog[] = {OP_PUSH, 0, OP_SWAP,                 /* 0: acc n */
                                     OP_DUP, OP_JNZ, 2, OP_POP, OP_HALT,  /* 3: n == 0: acc */
                                     OP_SWAP, OP_PUSH, 3, OP_MUL,         /* 8: n acc*3 */
                                     OP_OVER, OP_ADD,                     /* 12: n acc*3+n */
                                     OP_PUSH, 5, OP_SUB, OP_PUSH, 6, OP_XOR, /* 14 */
                                     OP_SWAP, OP_DEC,                     /* 20: acc n-1 */
                                     OP_PUSH, 1, OP_JNZ, -23,             /* 22: back to 3 */
                                     OP_HALT};
  tg_puts("vm:");
  for (int n = 0; n <= 9; n++) {
    tg_puts(" ");
    /* n = 0 halts at once with 0; n = 1 makes one round, ((0 * 3 + 1) - 5) ^ 6, which is -6. */
    tg_put_dec(vm_run(prog, n));
  }
  tg_nl();
  return 0;
}
