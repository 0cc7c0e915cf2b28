/* twocopies.exe: what one copy of a game does while another copy of it runs
 * on the same data folder. Modes (the first argument):
 *   hold KIND NAME  creates a named mutex (taken), event or mapping, prints
 *                   "KIND NAME: handle=0|1 error=N" and keeps it until its
 *                   standard input ends;
 *   try KIND NAME   the same, then ends;
 *   again KIND NAME N  creates and closes the name N times and prints
 *                   "again KIND NAME: existed=E of N", E the creates that
 *                   found it (ERROR_ALREADY_EXISTS);
 *   churn N         creates and closes N distinct names of each kind and
 *                   prints "churn: made=M failed=F";
 *   reg TAG         loads the registry, prints "ready", waits for a line on
 *                   standard input, then deletes the value "gone" and the
 *                   sub-key "old" of HKCU\Software\TwoCopies\TAG, sets 40
 *                   values there (each one a save) and prints the errors;
 *   check TAG...    prints, for each key, how many of its 40 values read
 *                   back, whether "gone", "keep" and the key "old" are there. */
#include "w32_guest.h"

static HANDLE create(const char *kind, const char *name) {
  if (w32_streq(kind, "mutex")) return CreateMutexA(0, TRUE, name);
  if (w32_streq(kind, "event")) return CreateEventA(0, TRUE, FALSE, name);
  return CreateFileMappingA(INVALID_HANDLE_VALUE, 0, PAGE_READWRITE, 0, 4096, name);
}

/* Returns at the end of standard input, or after its first line. */
static void wait_for_input(void) {
  char ch;
  DWORD n;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &ch, 1, &n, 0) && n == 1 && ch != '\n') {
  }
}

static HKEY key_of(const char *tag, const char *sub) {
  char path[96] = "Software\\TwoCopies\\";
  unsigned k = w32_len(path);
  for (; *tag && k < 80; tag++) path[k++] = *tag;
  if (sub) {
    path[k++] = '\\';
    for (; *sub && k < 94; sub++) path[k++] = *sub;
  }
  path[k] = 0;
  HKEY key = 0;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, path, 0, KEY_ALL_ACCESS, &key) != ERROR_SUCCESS) return 0;
  return key;
}

static void value_name(char *buf, int i) {
  buf[0] = 'v';
  buf[1] = (char)('0' + i / 10);
  buf[2] = (char)('0' + i % 10);
  buf[3] = 0;
}

static int writer(const char *tag) {
  HKEY key = key_of(tag, 0);
  w32_puts(key ? "ready\n" : "no key\n");
  wait_for_input();
  w32_puts("delete value=");
  w32_dec((long)RegDeleteValueA(key, "gone"));
  w32_puts(" delete key=");
  w32_dec((long)RegDeleteKeyA(key, "old"));
  long errors = 0;
  for (int i = 0; i < 40; i++) {
    char name[4];
    value_name(name, i);
    errors += RegSetValueExA(key, name, 0, REG_SZ, (const BYTE *)tag, w32_len(tag) + 1) != ERROR_SUCCESS;
  }
  w32_puts(" set errors=");
  w32_dec(errors);
  w32_puts("\n");
  return 0;
}

static int check(int first) {
  char tag[32];
  for (int a = first; *w32_arg(a, tag, sizeof tag); a++) {
    HKEY key = key_of(tag, 0);
    long present = 0;
    for (int i = 0; i < 40 && key; i++) {
      char name[4], data[32];
      DWORD size = sizeof data;
      value_name(name, i);
      present += RegQueryValueExA(key, name, 0, 0, (BYTE *)data, &size) == ERROR_SUCCESS && w32_streq(data, tag);
    }
    DWORD size = 0;
    w32_puts(tag);
    w32_puts(": values=");
    w32_dec(present);
    w32_puts(" gone=");
    w32_dec(RegQueryValueExA(key, "gone", 0, 0, 0, &size) == ERROR_SUCCESS);
    w32_puts(" keep=");
    w32_dec(RegQueryValueExA(key, "keep", 0, 0, 0, &size) == ERROR_SUCCESS);
    w32_puts(" old=");
    w32_dec(key_of(tag, "old") != 0);
    w32_puts("\n");
  }
  return 0;
}

static int again(const char *kind, const char *name, unsigned n) {
  long existed = 0;
  for (unsigned i = 0; i < n; i++) {
    HANDLE h = create(kind, name);
    existed += h && w32_last_error() == ERROR_ALREADY_EXISTS;
    if (h) CloseHandle(h);
  }
  w32_puts("again ");
  w32_puts(kind);
  w32_puts(" ");
  w32_puts(name);
  w32_puts(": existed=");
  w32_dec(existed);
  w32_puts(" of ");
  w32_dec((long)n);
  w32_puts("\n");
  return 0;
}

/* A game that puts a counter in its names. */
static int churn(unsigned n) {
  static const char *const kinds[] = {"mutex", "event", "mapping"};
  long made = 0, failed = 0;
  for (unsigned i = 0; i < n; i++) {
    for (int k = 0; k < 3; k++) {
      char name[32] = "Churn.";
      unsigned len = w32_len(name);
      name[len++] = (char)('a' + k);
      for (unsigned v = i, digits = 1000000; digits; digits /= 10) name[len++] = (char)('0' + v / digits % 10);
      name[len] = 0;
      HANDLE h = create(kinds[k], name);
      if (h && w32_last_error() == 0 && CloseHandle(h)) made++;
      else failed++;
    }
  }
  w32_puts("churn: made=");
  w32_dec(made);
  w32_puts(" failed=");
  w32_dec(failed);
  w32_puts("\n");
  return 0;
}

int w32_main(void) {
  char mode[16], kind[16], name[160], count[16];
  w32_arg(0, mode, sizeof mode);
  if (w32_streq(mode, "reg")) return writer(w32_arg(1, name, sizeof name));
  if (w32_streq(mode, "check")) return check(1);
  if (w32_streq(mode, "churn")) return churn(w32_atou(w32_arg(1, count, sizeof count)));
  w32_arg(1, kind, sizeof kind);
  w32_arg(2, name, sizeof name);
  if (w32_streq(mode, "again")) return again(kind, name, w32_atou(w32_arg(3, count, sizeof count)));
  HANDLE h = create(kind, name);
  DWORD error = w32_last_error();
  w32_puts(kind);
  w32_puts(" ");
  w32_puts(name);
  w32_puts(": ");
  w32_puts("handle=");
  w32_dec(h != 0);
  w32_puts(" error=");
  w32_dec((long)error);
  w32_puts("\n");
  if (w32_streq(mode, "hold")) wait_for_input();
  return 0;
}
