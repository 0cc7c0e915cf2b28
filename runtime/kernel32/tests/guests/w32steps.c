/* w32steps.exe: runs the file steps its command line names, one after the
 * other, and prints one line for each, so that a test script holds its
 * cases as a table of steps and the lines they must print:
 *   times P        P's last write and last access time, from GetFileTime
 *                  of a handle and from FindFirstFileA's data (UTC)
 *   move A B       MoveFileA(A, B): "move=answer last-error"
 *   copy A B       CopyFileA(A, B, FALSE), the same way
 *   delete P       DeleteFileA(P)
 *   attrib P       GetFileAttributesA(P): "attrib=attributes last-error"
 *   readonly P     SetFileAttributesA(P, FILE_ATTRIBUTE_READONLY)
 *   mkdir P        CreateDirectoryA(P)
 *   write P TEXT   P opened (OPEN_EXISTING) for writing and TEXT written
 *   show P         P's text, or "missing" and the error
 *   list MASK      the names MASK matches, sorted
 *   save P N       P made (CREATE_ALWAYS), N KiB written, flushed
 *                  (FlushFileBuffers) and closed, a row for each call
 *   regflush V     HKCU\Software\Talvo\w32steps's DWORD V set to 1 and
 *                  the key flushed (RegFlushKey): "regflush=answer"
 *   pause          says "paused" and waits for a line on standard input
 *   race N TAG HOW says "ready", and once a line comes on standard input, moves (HOW move) or
 *                  copies failing if the file exists (HOW copy) C:\TAG<i>.sav
 *                  to C:\saves\<i>.sav for i < N, and prints how many of
 *                  them succeeded
 * A name's byte %HH is given as that escape, and printed so when it is not
 * ASCII. */
#include "w32_guest.h"

static unsigned hex(char ch) {
  return ch >= '0' && ch <= '9' ? (unsigned)(ch - '0') : (unsigned)((ch | 0x20) - 'a' + 10);
}

/* The n-th argument with its %HH escapes made bytes. */
static const char *arg(int n, char *buf, unsigned size) {
  w32_arg(n, buf, size);
  unsigned to = 0;
  for (unsigned from = 0; buf[from]; to++) {
    if (buf[from] == '%' && buf[from + 1] && buf[from + 2]) {
      buf[to] = (char)(hex(buf[from + 1]) * 16 + hex(buf[from + 2]));
      from += 3;
    } else {
      buf[to] = buf[from++];
    }
  }
  buf[to] = 0;
  return buf;
}

static void put_name(const char *s) {
  static const char digits[] = "0123456789ABCDEF";
  for (; *s; s++) {
    const unsigned char ch = (unsigned char)*s;
    char out[4] = {(char)ch, 0, 0, 0};
    if (ch >= 0x80) {
      out[0] = '%';
      out[1] = digits[ch >> 4];
      out[2] = digits[ch & 15];
    }
    w32_puts(out);
  }
}

static void put2(unsigned v, unsigned width) {
  char buf[8];
  buf[width] = 0;
  while (width) {
    buf[--width] = (char)('0' + v % 10);
    v /= 10;
  }
  w32_puts(buf);
}

static void put_time(const char *label, const FILETIME *t) {
  SYSTEMTIME s;
  w32_puts(label);
  if (!FileTimeToSystemTime(t, &s)) {
    w32_puts("?");
    return;
  }
  put2(s.wYear, 4), w32_puts("-"), put2(s.wMonth, 2), w32_puts("-"), put2(s.wDay, 2), w32_puts(" ");
  put2(s.wHour, 2), w32_puts(":"), put2(s.wMinute, 2), w32_puts(":"), put2(s.wSecond, 2), w32_puts(".");
  put2(s.wMilliseconds, 3);
}

static void times(const char *name) {
  FILETIME created, accessed, written;
  WIN32_FIND_DATAA fd;
  put_name(name);
  w32_puts(":");
  /* Opened for no access: nothing of the file is read, so its access time
   * stays as it was. */
  HANDLE h = CreateFileA(name, 0, FILE_SHARE_READ | FILE_SHARE_WRITE, 0, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, 0);
  if (h == INVALID_HANDLE_VALUE || !GetFileTime(h, &created, &accessed, &written)) {
    w32_kv(" missing, error", (long)w32_last_error());
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
    return;
  }
  CloseHandle(h);
  put_time(" write ", &written);
  put_time(" access ", &accessed);
  HANDLE f = FindFirstFileA(name, &fd);
  if (f == INVALID_HANDLE_VALUE) {
    w32_kv(" not listed, error", (long)w32_last_error());
    return;
  }
  FindClose(f);
  put_time(" listed write ", &fd.ftLastWriteTime);
  put_time(" access ", &fd.ftLastAccessTime);
  w32_puts("\n");
}

static void show(const char *name) {
  put_name(name);
  w32_put_contents(name);
}

static void write_text(const char *name, const char *text) {
  DWORD done = 0;
  HANDLE h = CreateFileA(name, GENERIC_WRITE, 0, 0, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL, 0);
  if (h == INVALID_HANDLE_VALUE) {
    w32_row("write", 0);
    return;
  }
  w32_row("write", WriteFile(h, text, w32_len(text), &done, 0) && done == w32_len(text));
  CloseHandle(h);
}

static void list(const char *mask) {
  static char names[32][MAX_PATH];
  const int n = w32_find_sorted(mask, names);
  w32_puts("list:");
  for (int i = 0; i < n; i++) {
    if (w32_streq(names[i], ".") || w32_streq(names[i], "..")) continue;
    w32_puts(" ");
    put_name(names[i]);
  }
  if (n < 0) w32_kv(" none, error", (long)w32_last_error());
  else w32_puts("\n");
}

static void save(const char *name, unsigned kib) {
  static char block[1024];
  DWORD done;
  BOOL wrote = TRUE;
  for (unsigned i = 0; i < sizeof block; i++) block[i] = (char)('a' + i % 26);
  HANDLE h = CreateFileA(name, GENERIC_WRITE, 0, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, 0);
  w32_row("create", h != INVALID_HANDLE_VALUE);
  if (h == INVALID_HANDLE_VALUE) return;
  for (unsigned i = 0; i < kib && wrote; i++) wrote = WriteFile(h, block, sizeof block, &done, 0) && done == sizeof block;
  w32_row("write", wrote);
  w32_row("flush", FlushFileBuffers(h));
  w32_row("close", CloseHandle(h));
}

static void regflush(const char *value) {
  HKEY key;
  const DWORD one = 1;
  LONG r = RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Talvo\\w32steps", 0, 0, 0, KEY_ALL_ACCESS, 0, &key, 0);
  if (r == ERROR_SUCCESS) {
    r = RegSetValueExA(key, value, 0, REG_DWORD, (const BYTE *)&one, sizeof one);
    if (r == ERROR_SUCCESS) r = RegFlushKey(key);
    RegCloseKey(key);
  }
  w32_kv("regflush", r);
}

/* Says what, then waits for a line on standard input. */
static void wait_for_line(const char *what) {
  char ch;
  DWORD got;
  w32_puts(what);
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &ch, 1, &got, 0) && got == 1 && ch != '\n') {
  }
}

static void race(unsigned n, const char *tag, int copy) {
  char from[48] = "C:\\", to[48] = "C:\\saves\\";
  unsigned k = w32_len(from), won = 0;
  for (const char *t = tag; *t && k < 24; t++) from[k++] = *t;
  wait_for_line("ready\n");
  for (unsigned i = 0; i < n; i++) {
    char digits[8];
    int m = 0;
    unsigned v = i, f = k, t = w32_len("C:\\saves\\");
    do {
      digits[m++] = (char)('0' + v % 10);
      v /= 10;
    } while (v);
    while (m) {
      from[f++] = to[t++] = digits[--m];
    }
    for (const char *e = ".sav"; *e; e++) from[f++] = to[t++] = *e;
    from[f] = to[t] = 0;
    won += (copy ? CopyFileA(from, to, TRUE) : MoveFileA(from, to)) != 0;
  }
  w32_kv("won", (long)won);
}

int w32_main(void) {
  static char step[16], a[160], b[160];
  for (int i = 0;;) {
    arg(i++, step, sizeof step);
    if (!step[0]) return 0;
    if (w32_streq(step, "times")) {
      times(arg(i++, a, sizeof a));
    } else if (w32_streq(step, "show")) {
      show(arg(i++, a, sizeof a));
    } else if (w32_streq(step, "list")) {
      list(arg(i++, a, sizeof a));
    } else if (w32_streq(step, "delete")) {
      w32_row("delete", DeleteFileA(arg(i++, a, sizeof a)));
    } else if (w32_streq(step, "attrib")) {
      w32_row("attrib", (long)GetFileAttributesA(arg(i++, a, sizeof a)));
    } else if (w32_streq(step, "readonly")) {
      w32_row("readonly", SetFileAttributesA(arg(i++, a, sizeof a), FILE_ATTRIBUTE_READONLY));
    } else if (w32_streq(step, "mkdir")) {
      w32_row("mkdir", CreateDirectoryA(arg(i++, a, sizeof a), 0));
    } else if (w32_streq(step, "move")) {
      arg(i++, a, sizeof a);
      w32_row("move", MoveFileA(a, arg(i++, b, sizeof b)));
    } else if (w32_streq(step, "copy")) {
      arg(i++, a, sizeof a);
      w32_row("copy", CopyFileA(a, arg(i++, b, sizeof b), FALSE));
    } else if (w32_streq(step, "write")) {
      arg(i++, a, sizeof a);
      write_text(a, arg(i++, b, sizeof b));
    } else if (w32_streq(step, "save")) {
      arg(i++, a, sizeof a);
      save(a, w32_atou(arg(i++, b, sizeof b)));
    } else if (w32_streq(step, "regflush")) {
      regflush(arg(i++, a, sizeof a));
    } else if (w32_streq(step, "pause")) {
      wait_for_line("paused\n");
    } else if (w32_streq(step, "race")) {
      const unsigned n = w32_atou(arg(i++, a, sizeof a));
      arg(i++, b, sizeof b);
      race(n, b, w32_streq(arg(i++, step, sizeof step), "copy"));
    } else {
      w32_puts("unknown step ");
      w32_puts(step);
      w32_puts("\n");
      return 2;
    }
  }
}
