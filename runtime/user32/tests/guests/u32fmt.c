/* wsprintfA on a table of formats where it and the C library's sprintf
 * agree (integers, strings, characters, flags, widths and precisions within
 * the 511 bytes one conversion keeps). Built as a guest with wsprintfA and,
 * with -DNATIVE, as a native 32-bit program with sprintf: both must print
 * the same lines. */
#ifdef NATIVE
#include <stdio.h>
#include <string.h>
#define FORMAT sprintf
static void out(const char *s) { fputs(s, stdout); }
#else
#include "w32_guest.h"
#define FORMAT wsprintfA
static void out(const char *s) { w32_puts(s); }
#endif

static char buf[1024];

static void line(int n) {
  char num[16];
  int i = 15;
  unsigned u = (unsigned)n;
  num[i] = 0;
  do {
    num[--i] = (char)('0' + u % 10);
    u /= 10;
  } while (u);
  out(num + i);
  out("|");
  out(buf);
  out("|\n");
}

static const char *const int_formats[] = {"%d", "%i", "%u", "%x", "%X", "%5d", "%-5d", "%05d", "%+d", "% d",
                                          "%.3d", "%8.3x", "%-+8.3d", "%#x", "%#10X", "%08X", "%.0d", "%300u",
                                          "%-40x|%d"};
static const int ints[] = {0, 7, -7, 255, 65535, -2147483647 - 1, 2147483647, -1};
static const char *const str_formats[] = {"%s", "%8s", "%-8s|", "%.2s", "%6.3s", "%.0s", "[%s] and [%5s]"};
static const char *const strs[] = {"", "a", "hello", "w\xe9ird text"};

static int run(void) {
  unsigned i, j;
  for (i = 0; i < sizeof int_formats / sizeof int_formats[0]; i++)
    for (j = 0; j < sizeof ints / sizeof ints[0]; j++) line(FORMAT(buf, int_formats[i], ints[j], ints[j]));
  for (i = 0; i < sizeof str_formats / sizeof str_formats[0]; i++)
    for (j = 0; j < sizeof strs / sizeof strs[0]; j++) line(FORMAT(buf, str_formats[i], strs[j], strs[j]));
  line(FORMAT(buf, "%c%c%%%c", 'a', 'Z', '!'));
  line(FORMAT(buf, "%d-%s-%x-%c-%u", 12, "mid", 0xBEEF, 'q', 4000000000u));
  line(FORMAT(buf, "no conversions at all"));
  return 0;
}

#ifdef NATIVE
int main(void) { return run(); }
#else
int w32_main(void) { return run(); }
#endif
