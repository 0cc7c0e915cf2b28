/* w32text.exe: string, time and text calls a buggy game makes, each with its
 * result and last error where one is set. The expected values are Windows'
 * documented ones:
 * - lstrcpyA "uses structured exception handling (SEH) to catch access
 *   violations and other errors. When this function catches SEH errors, it
 *   returns NULL": a NULL or unreadable source, a destination it cannot write.
 * - wsprintfA: "The maximum size of the buffer is 1,024 bytes": a 700-byte
 *   string argument comes out whole.
 * - FILETIME: "the number of 100-nanosecond intervals since January 1, 1601
 *   (UTC)": 0 is 1601-01-01, a Monday; FileTimeToSystemTime: "the value of
 *   the FILETIME structure must be less than 0x8000000000000000", else it
 *   fails; SystemTimeToFileTime fails for a date or time that is not valid
 *   (ERROR_INVALID_PARAMETER).
 * - ExpandEnvironmentStrings: "Each %-delimited name ... is replaced with
 *   the current value of the environment variable ... If the name is not
 *   found, the %variableName% portion is left unexpanded"; the return value
 *   is the number of characters stored with the terminating null.
 * - MultiByteToWideChar with MB_ERR_INVALID_CHARS fails with
 *   ERROR_NO_UNICODE_TRANSLATION for UTF-8 that is not well formed (an
 *   overlong three- or four-byte form, an encoded surrogate, past U+10FFFF). */
#include "w32_guest.h"

static void strings(void) {
  char buf[64];
  char *pages = VirtualAlloc(0, 0x2000, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  for (int i = 0; i < 0x1000; i++) pages[i] = 'a';
  VirtualFree(pages + 0x1000, 0x1000, MEM_DECOMMIT);
  char *ro = VirtualAlloc(0, 0x1000, MEM_RESERVE | MEM_COMMIT, PAGE_READONLY);
  w32_kv("copy", lstrcpyA(buf, "ok") == buf && buf[0] == 'o' && buf[2] == 0);
  w32_kv("copy from NULL", (long)lstrcpyA(buf, 0));
  w32_kv("copy to NULL", (long)lstrcpyA(0, "x"));
  w32_kv("copy from a low address", (long)lstrcpyA(buf, (const char *)0x10));
  w32_kv("copy running into a free page", (long)lstrcpyA(buf, pages + 0xFF0));
  w32_kv("copy to a read-only page", (long)lstrcpyA(ro, "x"));
  w32_kv("destination kept", buf[0] == 'o');

  static char text[701], out[1100];
  for (int i = 0; i < 700; i++) text[i] = (char)('a' + i % 26);
  int n = wsprintfA(out, "<%s>", text);
  int same = out[0] == '<' && out[701] == '>' && out[702] == 0;
  for (int i = 0; i < 700; i++) same &= out[1 + i] == text[i];
  w32_kv("wsprintf 700-byte string", n);
  w32_kv("whole", same);
}

static void show(const char *name, const SYSTEMTIME *t) {
  w32_puts(name);
  w32_puts("=");
  const WORD f[8] = {t->wYear, t->wMonth, t->wDay, t->wDayOfWeek, t->wHour, t->wMinute, t->wSecond, t->wMilliseconds};
  for (int i = 0; i < 8; i++) {
    if (i) w32_puts(i == 3 ? " dow " : i == 4 ? " " : i < 3 ? "-" : ":");
    w32_dec(f[i]);
  }
  w32_puts("\n");
}

static SYSTEMTIME at(WORD y, WORD mo, WORD d, WORD h, WORD mi, WORD s) {
  SYSTEMTIME t = {y, mo, 0, d, h, mi, s, 0};
  return t;
}

static void times(void) {
  FILETIME ft = {0, 0};
  SYSTEMTIME st;
  SetLastError(0);
  w32_row("filetime 0", FileTimeToSystemTime(&ft, &st));
  show("  is", &st);
  SYSTEMTIME old = at(1900, 1, 1, 12, 30, 15);
  SetLastError(0);
  w32_row("1900 to filetime", SystemTimeToFileTime(&old, &ft));
  w32_kv("  high", (long)ft.dwHighDateTime);
  w32_kv("  low", (long)ft.dwLowDateTime);
  w32_row("and back", FileTimeToSystemTime(&ft, &st));
  show("  is", &st);
  ft.dwHighDateTime = 0x7FFFFFFF;
  ft.dwLowDateTime = 0xFFFFFFFF;
  w32_row("largest filetime", FileTimeToSystemTime(&ft, &st));
  w32_kv("  year", st.wYear);
  ft.dwHighDateTime = 0x80000000;
  ft.dwLowDateTime = 0;
  SetLastError(0);
  w32_row("filetime 2^63", FileTimeToSystemTime(&ft, &st));

  static const struct {
    const char *name;
    WORD y, mo, d, h, mi, s, ms;
  } bad[] = {
      {"month 13", 2023, 13, 1, 0, 0, 0, 0},        {"29 feb 2023", 2023, 2, 29, 0, 0, 0, 0},
      {"hour 24", 2023, 5, 1, 24, 0, 0, 0},         {"year 1600", 1600, 12, 31, 0, 0, 0, 0},
      {"minute 60", 2023, 5, 1, 0, 60, 0, 0},       {"millisecond 1000", 2023, 5, 1, 0, 0, 0, 1000},
      {"day 0", 2023, 5, 0, 0, 0, 0, 0},            {"29 feb 2024", 2024, 2, 29, 23, 59, 59, 999},
  };
  for (unsigned i = 0; i < sizeof bad / sizeof bad[0]; i++) {
    SYSTEMTIME t = {bad[i].y, bad[i].mo, 0, bad[i].d, bad[i].h, bad[i].mi, bad[i].s, bad[i].ms};
    ft.dwHighDateTime = ft.dwLowDateTime = 7;
    SetLastError(0);
    w32_row(bad[i].name, SystemTimeToFileTime(&t, &ft));
  }
}

static void environment(void) {
  char out[64];
  SetEnvironmentVariableA("HK32", "C:\\hk");
  static const char *const sources[] = {"%HK32%\\x", "%NOPE%\\y%hk32%", "100% and %HK32%", "%%HK32%%", "%HK32"};
  for (unsigned i = 0; i < sizeof sources / sizeof sources[0]; i++) {
    for (int k = 0; k < 64; k++) out[k] = 0;
    DWORD n = ExpandEnvironmentStringsA(sources[i], out, sizeof out);
    w32_puts(sources[i]);
    w32_puts(" -> ");
    w32_puts(out);
    w32_puts(" ");
    w32_dec((long)n);
    w32_puts("\n");
  }
  out[0] = 'k';
  w32_kv("too small", (long)ExpandEnvironmentStringsA("%HK32%\\x", out, 4));
  w32_kv("nothing written", out[0] == 'k');
}

static void utf8(void) {
  static const struct {
    const char *name, *bytes;
    int length;
  } cases[] = {{"overlong three bytes", "\xE0\x80\xAF", 3},
               {"encoded surrogate", "\xED\xA0\x80", 3},
               {"overlong four bytes", "\xF0\x80\x80\xAF", 4},
               {"past U+10FFFF", "\xF4\x90\x80\x80", 4}};
  WCHAR w[8];
  for (unsigned i = 0; i < sizeof cases / sizeof cases[0]; i++) {
    SetLastError(0);
    w32_row(cases[i].name, MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, cases[i].bytes, cases[i].length, w, 8));
  }
  SetLastError(0);
  w32_row("largest three bytes", MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, "\xED\x9F\xBF", 3, w, 8));
  w32_kv("  unit", w[0]);
}

int w32_main(void) {
  strings();
  times();
  environment();
  utf8();
  return 0;
}
