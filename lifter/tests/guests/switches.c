/* Switch statements in the shapes gcc gives them at -O2 and -Os: dense and
 * sparse tables, with the bounds check and without it (an unreachable
 * default), a switch on a byte and one with a shifted case range. The
 * lifter's jump-table recovery must find each table with its exact targets. */

#define NOINLINE __attribute__((noinline))

volatile int sink;

NOINLINE int dense(int x) {
  switch (x) {
    case 0: return 11;
    case 1: return sink + 3;
    case 2: return 17;
    case 3: return sink * 5;
    case 4: return 29;
    case 5: return sink - 7;
    case 6: return 41;
    case 7: return sink ^ 9;
    default: return -1;
  }
}

NOINLINE int sparse(int x) {
  switch (x) {
    case 1: return sink + 2;
    case 4: return 13;
    case 9: return sink * 3;
    case 12: return 31;
    case 17: return sink - 4;
    case 21: return 47;
    case 22: return sink | 6;
    default: return 0;
  }
}

NOINLINE int unchecked(unsigned x) {
  switch (x & 7) {
    case 0: return sink + 1;
    case 1: return 23;
    case 2: return sink * 7;
    case 3: return 37;
    case 4: return sink - 11;
    case 5: return 53;
    case 6: return sink ^ 13;
    case 7: return 67;
  }
  __builtin_unreachable();
}

NOINLINE int unreachable_default(int x) {
  switch (x) {
    case 0: return sink + 5;
    case 1: return 19;
    case 2: return sink * 11;
    case 3: return 43;
    case 4: return sink - 13;
    case 5: return 59;
    default: __builtin_unreachable();
  }
}

NOINLINE int offset_range(int x) {
  switch (x) {
    case 100: return sink + 8;
    case 101: return 21;
    case 102: return sink * 13;
    case 103: return 45;
    case 104: return sink - 17;
    case 106: return 61;
    case 108: return sink ^ 19;
    default: return 2;
  }
}

NOINLINE int on_char(const char* s) {
  int n = 0;
  for (; *s; ++s) {
    switch (*s) {
      case 'a': n += 1; break;
      case 'b': n += sink; break;
      case 'c': n *= 3; break;
      case 'd': n -= sink; break;
      case 'e': n ^= 5; break;
      case 'f': n += 7; break;
      case 'g': n <<= 1; break;
      default: n += 100; break;
    }
  }
  return n;
}

void start(void) {
  int t = 0;
  for (int i = -1; i < 30; ++i) t += dense(i) + sparse(i) + offset_range(i + 95);
  for (unsigned i = 0; i < 8; ++i) t += unchecked(i);
  for (int i = 0; i < 6; ++i) t += unreachable_default(i);
  t += on_char("abcdefgxyz");
  sink = t;
  for (;;) {
  }
}
