/* Shared by the kernel-object test guests: output through WriteFile on
 * standard output, the last error read from the thread environment block
 * (as GetLastError does), a pause that waits on an event nobody sets, the
 * command line's arguments, and the process entry, which ends the process
 * with w32_main's result. */
#ifndef W32_GUEST_H
#define W32_GUEST_H

#include <windows.h>

int w32_main(void);

static inline unsigned w32_len(const char *s) {
  unsigned n = 0;
  while (s[n]) n++;
  return n;
}

static void w32_write(const char *s, unsigned n) {
  DWORD done;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), s, n, &done, 0);
}

static void w32_puts(const char *s) { w32_write(s, w32_len(s)); }

static void w32_dec(long v) {
  char buf[16];
  int i = 15;
  unsigned long u = v < 0 ? 0ul - (unsigned long)v : (unsigned long)v;
  buf[i] = 0;
  do {
    buf[--i] = (char)('0' + u % 10);
    u /= 10;
  } while (u);
  if (v < 0) buf[--i] = '-';
  w32_puts(buf + i);
}

/* "name=value\n" */
static void w32_kv(const char *name, long v) {
  w32_puts(name);
  w32_puts("=");
  w32_dec(v);
  w32_puts("\n");
}

static DWORD w32_last_error(void) {
  DWORD v;
  __asm__ volatile("movl %%fs:0x34, %0" : "=r"(v));
  return v;
}

/* What a test reads of a file after a step, said after its label: ": " and
   its first bytes in quotes, or that it is missing and the error. */
static void w32_put_contents(const char *name) {
  char buf[128];
  DWORD done = 0;
  HANDLE h = CreateFileA(name, GENERIC_READ, FILE_SHARE_READ, 0, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, 0);
  w32_puts(": ");
  if (h == INVALID_HANDLE_VALUE) {
    w32_kv("missing, error", (long)w32_last_error());
    return;
  }
  ReadFile(h, buf, sizeof buf - 1, &done, 0);
  buf[done] = 0;
  CloseHandle(h);
  w32_puts("\"");
  w32_puts(buf);
  w32_puts("\"\n");
}

/* A file's name and what a test reads of it. */
static void w32_show_file(const char *name) {
  w32_puts(name);
  w32_put_contents(name);
}

/* A call's label and answer: "=1", or "=0 error=N" with its last error. */
static void w32_call(const char *label, BOOL ok) {
  w32_puts(label);
  w32_puts(ok ? "=1\n" : "=0");
  if (!ok) w32_kv(" error", (long)w32_last_error());
}

/* "name=result last-error\n": a call's answer and what it left in the last error */
static void w32_row(const char *name, long result) {
  w32_puts(name);
  w32_puts("=");
  w32_dec(result);
  w32_puts(" ");
  w32_dec((long)w32_last_error());
  w32_puts("\n");
}

static void w32_pause(DWORD ms) {
  static HANDLE never;
  if (!never) never = CreateEventA(0, TRUE, FALSE, 0);
  WaitForSingleObject(never, ms);
}

static int w32_streq(const char *a, const char *b) {
  while (*a && *a == *b) a++, b++;
  return *a == *b;
}

/* The names a mask matches (at most 32) into names, sorted by their bytes;
 * their count, or -1 when none match (the last error says why). */
static int w32_find_sorted(const char *mask, char names[32][MAX_PATH]) {
  WIN32_FIND_DATAA fd;
  int n = 0;
  HANDLE h = FindFirstFileA(mask, &fd);
  if (h == INVALID_HANDLE_VALUE) return -1;
  do {
    unsigned i = 0;
    for (; fd.cFileName[i]; i++) names[n][i] = fd.cFileName[i];
    names[n++][i] = 0;
  } while (n < 32 && FindNextFileA(h, &fd));
  FindClose(h);
  for (int i = 1; i < n; i++)
    for (int j = i; j > 0; j--) {
      const unsigned char *a = (const unsigned char *)names[j - 1], *b = (const unsigned char *)names[j];
      while (*a && *a == *b) a++, b++;
      if (*a <= *b) break;
      for (unsigned k = 0; k < MAX_PATH; k++) {
        const char t = names[j][k];
        names[j][k] = names[j - 1][k];
        names[j - 1][k] = t;
      }
    }
  return n;
}

/* The n-th blank-separated argument after the program name, or "". */
static const char *w32_arg(int n, char *buf, unsigned size) {
  const char *p = GetCommandLineA();
  if (*p == '"') {
    p++;
    while (*p && *p != '"') p++;
    if (*p) p++;
  } else {
    while (*p && *p != ' ') p++;
  }
  for (int i = 0;; i++) {
    while (*p == ' ') p++;
    unsigned k = 0;
    while (*p && *p != ' ') {
      if (k + 1 < size) buf[k++] = *p;
      p++;
    }
    buf[k] = 0;
    if (i == n || !k) return buf;
  }
}

static unsigned w32_atou(const char *s) {
  unsigned v = 0;
  while (*s >= '0' && *s <= '9') v = v * 10 + (unsigned)(*s++ - '0');
  return v;
}

void w32_start(void) { ExitProcess((UINT)w32_main()); }

#endif
