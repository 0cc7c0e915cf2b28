/* w32overlay.exe: game files of the install tree as the game changes them.
 * Without arguments: one installed file read through a handle and a view
 * while another handle writes it (so it gets its copy in the data folder),
 * a file with a mapped view that a handle tries to cut, and an installed
 * file cut while another handle reads it. Modes (the
 * first argument):
 *   write NAME  opens the game file NAME for writing (its first write makes
 *               the copy), writes "W" at its start and prints its size;
 *   list MASK   prints the names a mask matches, sorted. */
#include "w32_guest.h"

#define SHARE_ALL (FILE_SHARE_READ | FILE_SHARE_WRITE)

static HANDLE open_file(const char *name, DWORD access, DWORD disposition) {
  return CreateFileA(name, access, SHARE_ALL, 0, disposition, FILE_ATTRIBUTE_NORMAL, 0);
}

static void show(const char *label, const char *bytes, unsigned n) {
  w32_puts(label);
  w32_puts(": \"");
  w32_write(bytes, n);
  w32_puts("\"\n");
}

static void read_at(const char *label, HANDLE h, DWORD at, unsigned n) {
  char buf[64];
  DWORD done = 0;
  SetFilePointer(h, (LONG)at, 0, FILE_BEGIN);
  ReadFile(h, buf, n, &done, 0);
  show(label, buf, done);
}

/* Two handles of one installed file, both sharing read and write, and a
 * view made from the reading one: they name one file (CreateFile,
 * FILE_SHARE_WRITE), and a file's views are coherent with its writes
 * (CreateFileMapping), so every one of them sees the writing handle's
 * bytes, from the position each had. */
static void one_file(void) {
  char buf[8];
  DWORD done = 0;
  HANDLE r = open_file("data\\readme.txt", GENERIC_READ, OPEN_EXISTING);
  ReadFile(r, buf, 4, &done, 0);
  show("reader", buf, done);
  HANDLE m = CreateFileMappingA(r, 0, PAGE_READONLY, 0, 0, 0);
  const char *view = (const char *)MapViewOfFile(m, FILE_MAP_READ, 0, 0, 0);
  w32_kv("view", view != 0);
  HANDLE w = open_file("DATA\\README.TXT", GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
  SetFilePointer(w, 4, 0, FILE_BEGIN);
  w32_kv("write", WriteFile(w, "ALL!", 4, &done, 0));
  ReadFile(r, buf, 4, &done, 0);
  show("reader after the write", buf, done);
  if (view) show("view after the write", view, 14);
  SetFilePointer(w, 0, 0, FILE_BEGIN);
  WriteFile(w, "NEW!", 4, &done, 0);
  read_at("reader from the start", r, 0, 14);
  if (view) show("view", view, 8);
  /* Cutting or replacing the file while the view is mapped is refused. */
  HANDLE t = open_file("data\\readme.txt", GENERIC_WRITE, TRUNCATE_EXISTING);
  w32_row("truncate while mapped", t != INVALID_HANDLE_VALUE);
  if (t != INVALID_HANDLE_VALUE) CloseHandle(t);
  w32_kv("size", (long)GetFileSize(r, 0));
  if (view) UnmapViewOfFile(view);
  CloseHandle(m);
  CloseHandle(w);
  CloseHandle(r);
}

/* SetEndOfFile: "If CreateFileMapping is called to create a file mapping
 * object for hFile, UnmapViewOfFile must be called first to unmap all views
 * ... before you can call SetEndOfFile"; while a view is mapped the call
 * fails with ERROR_USER_MAPPED_FILE (1224) and the file keeps its size and
 * the view its bytes. Growing the file stays allowed. */
static void cut_mapped(void) {
  static char page[8192];
  DWORD done;
  for (unsigned i = 0; i < sizeof page; i++) page[i] = (char)('a' + i % 26);
  HANDLE f = open_file("C:\\cut.bin", GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
  WriteFile(f, page, sizeof page, &done, 0);
  HANDLE m = CreateFileMappingA(f, 0, PAGE_READONLY, 0, 0, 0);
  const char *view = (const char *)MapViewOfFile(m, FILE_MAP_READ, 0, 0, 0);
  w32_kv("cut view", view != 0);
  /* Through another handle of the same file: the views are the file's. */
  HANDLE g = open_file("C:\\cut.bin", GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
  SetFilePointer(g, 100, 0, FILE_BEGIN);
  w32_row("cut while mapped", SetEndOfFile(g));
  w32_kv("size", (long)GetFileSize(g, 0));
  if (view) show("view past the cut", view + 5000, 6);
  w32_row("replace while mapped", open_file("C:\\cut.bin", GENERIC_WRITE, CREATE_ALWAYS) != INVALID_HANDLE_VALUE);
  SetFilePointer(g, 12288, 0, FILE_BEGIN);
  w32_kv("grow while mapped", SetEndOfFile(g));
  w32_kv("size", (long)GetFileSize(g, 0));
  if (view) UnmapViewOfFile(view);
  CloseHandle(m);
  SetFilePointer(g, 100, 0, FILE_BEGIN);
  w32_kv("cut unmapped", SetEndOfFile(g));
  w32_kv("size", (long)GetFileSize(f, 0));
  CloseHandle(g);
  CloseHandle(f);
  DeleteFileA("C:\\cut.bin");
}

/* An installed file emptied through one handle while another reads it, no
 * view mapped: both name one file (CreateFile, FILE_SHARE_WRITE), so the
 * reader sees it cut, then the bytes written after the cut. */
static void cut_installed(void) {
  char buf[8];
  DWORD done = 0;
  HANDLE r = open_file("data\\maps.lst", GENERIC_READ, OPEN_EXISTING);
  ReadFile(r, buf, 2, &done, 0);
  show("list reader", buf, done);
  HANDLE t = open_file("data\\maps.lst", GENERIC_WRITE, TRUNCATE_EXISTING);
  w32_kv("cut installed", t != INVALID_HANDLE_VALUE);
  w32_kv("reader's size", (long)GetFileSize(r, 0));
  WriteFile(t, "cut!", 4, &done, 0);
  read_at("reader after the cut", r, 0, 8);
  CloseHandle(t);
  CloseHandle(r);
}

/* The names a mask matches, sorted, one a line. */
static void list(const char *mask) {
  static char names[32][MAX_PATH];
  const int n = w32_find_sorted(mask, names);
  if (n < 0) {
    w32_kv("none, error", (long)w32_last_error());
    return;
  }
  for (int i = 0; i < n; i++) {
    w32_puts(names[i]);
    w32_puts("\n");
  }
}

int w32_main(void) {
  char mode[16], name[MAX_PATH];
  w32_arg(0, mode, sizeof mode);
  w32_arg(1, name, sizeof name);
  if (w32_streq(mode, "write")) {
    w32_puts("writing\n");
    HANDLE h = open_file(name, GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
    DWORD done = 0;
    if (h == INVALID_HANDLE_VALUE || !WriteFile(h, "W", 1, &done, 0)) {
      w32_kv("write failed, error", (long)w32_last_error());
      return 1;
    }
    w32_kv("written, size", (long)GetFileSize(h, 0));
    CloseHandle(h);
    return 0;
  }
  if (w32_streq(mode, "list")) {
    list(name);
    return 0;
  }
  one_file();
  cut_mapped();
  cut_installed();
  return 0;
}
