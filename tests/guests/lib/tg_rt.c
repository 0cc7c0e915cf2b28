/* Entry and output helpers shared by every guest (Windows and native builds). */
#include "tg.h"

/* Formats text and numbers by hand and sends them through write_n to a standard output handle that
   is fetched on first use and then kept. tg_start wraps tg_main and passes its result to
   ExitProcess, so it does not return. */
static HANDLE out_handle(void) {
  static HANDLE h;
  if (!h) h = GetStdHandle(TG_STD_OUTPUT_HANDLE);
  return h;
}

static void write_n(const char *s, unsigned n) {
  DWORD done = 0;
  while (n) {
    /* A short write continues with the rest; an error or zero progress drops the remaining text,
       which avoids an endless loop. */
    if (!WriteFile(out_handle(), s, n, &done, 0) || done == 0) return;
    s += done;
    n -= done;
  }
}

void tg_puts(const char *s) {
  unsigned n = 0;
  while (s[n]) n++;
  write_n(s, n);
}

void tg_nl(void) { write_n("\n", 1); }

void tg_put_udec(uint32_t v) {
  char buf[12];
  /* Digits fill the buffer from the end; ten suffice for 4294967295, and no terminator is needed. */
  int i = sizeof buf;
  do {
    buf[--i] = (char)('0' + v % 10);
    v /= 10;
  } while (v);
  write_n(buf + i, sizeof buf - i);
}

void tg_put_dec(int32_t v) {
  if (v < 0) {
    write_n("-", 1);
    /* Unsigned negation also handles the lowest value, giving 2147483648. */
    tg_put_udec(0u - (uint32_t)v);
  } else {
    tg_put_udec((uint32_t)v);
  }
}

static const char kHex[] = "0123456789abcdef";

void tg_put_hex(uint32_t v) {
  char buf[8];
  for (int i = 7; i >= 0; i--, v >>= 4) buf[i] = kHex[v & 15];
  write_n(buf, 8);
}

void tg_put_hex64(uint64_t v) {
  tg_put_hex((uint32_t)(v >> 32));
  tg_put_hex((uint32_t)v);
}

void tg_put_bytes(const void *p, unsigned n) {
  const unsigned char *b = (const unsigned char *)p;
  char buf[2];
  /* Counting down prints a little-endian value in reading order. */
  while (n--) {
    buf[0] = kHex[b[n] >> 4];
    buf[1] = kHex[b[n] & 15];
    write_n(buf, 2);
  }
}

void tg_kv_dec(const char *name, int32_t v) {
  tg_puts(name);
  tg_puts("=");
  tg_put_dec(v);
  tg_nl();
}

void tg_kv_hex(const char *name, uint32_t v) {
  tg_puts(name);
  tg_puts("=");
  tg_put_hex(v);
  tg_nl();
}

const char *tg_args(void) {
  const char *p = GetCommandLineA();
  if (!p) return "";
  /* The program name is either quoted or ends at the first blank. */
  if (*p == '"') {
    p++;
    while (*p && *p != '"') p++;
    if (*p) p++;
  } else {
    while (*p && *p != ' ' && *p != '\t') p++;
  }
  while (*p == ' ' || *p == '\t') p++;
  return p;
}

/* Skips everything before the first digit, a minus sign included, so "-5" gives 5. */
int32_t tg_arg_int(int32_t fallback) {
  const char *p = tg_args();
  while (*p && (*p < '0' || *p > '9')) p++;
  if (!*p) return fallback;
  int32_t v = 0;
  while (*p >= '0' && *p <= '9') v = v * 10 + (*p++ - '0');
  return v;
}

void tg_fail(const char *what) {
  tg_puts("FAIL: ");
  tg_puts(what);
  tg_nl();
  ExitProcess(1);
}

void tg_start(void) { ExitProcess((unsigned)tg_main()); }
