/* w32files.exe: files and folders on the emulated drive. Writes, reads,
 * seeks, copies, renames, enumerates with wildcards and deletes under C:\
 * and in its own game folder, whose installed files (data\readme.txt and
 * data\maps.lst) it may change only through the overlay; meets names that
 * Windows refuses or trims. Prints what it sees; folder listings are
 * printed sorted. */
#include "w32_guest.h"

static HANDLE open_file(const char *name, DWORD access, DWORD disposition) {
  return CreateFileA(name, access, FILE_SHARE_READ, 0, disposition, FILE_ATTRIBUTE_NORMAL, 0);
}

static void put_file(const char *name, const char *text) {
  HANDLE h = open_file(name, GENERIC_WRITE, CREATE_ALWAYS);
  DWORD done;
  WriteFile(h, text, w32_len(text), &done, 0);
  CloseHandle(h);
}

static void show_file(const char *label, const char *name) {
  w32_puts(label);
  w32_put_contents(name);
}

/* The names a mask matches, sorted, with a '/' after folders. */
static void list(const char *mask) {
  static char names[32][MAX_PATH + 2];
  WIN32_FIND_DATAA fd;
  int n = 0;
  HANDLE h = FindFirstFileA(mask, &fd);
  w32_puts(mask);
  w32_puts(":");
  if (h == INVALID_HANDLE_VALUE) {
    w32_kv(" none, error", (long)w32_last_error());
    return;
  }
  do {
    char *d = names[n++];
    unsigned i = 0;
    for (; fd.cFileName[i]; i++) d[i] = fd.cFileName[i];
    if (fd.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) d[i++] = '/';
    d[i] = 0;
  } while (n < 32 && FindNextFileA(h, &fd));
  FindClose(h);
  for (int i = 1; i < n; i++)
    for (int j = i; j > 0; j--) {
      const unsigned char *a = (const unsigned char *)names[j - 1], *b = (const unsigned char *)names[j];
      while (*a && *a == *b) a++, b++;
      if (*a <= *b) break;
      char t[MAX_PATH + 2];
      for (unsigned k = 0; k < sizeof t; k++) t[k] = names[j][k], names[j][k] = names[j - 1][k], names[j - 1][k] = t[k];
    }
  for (int i = 0; i < n; i++) {
    w32_puts(" ");
    w32_puts(names[i]);
  }
  w32_puts("\n");
}

int w32_main(void) {
  char buf[MAX_PATH];
  DWORD done;
  GetCurrentDirectoryA(sizeof buf, buf);
  w32_puts("cwd: ");
  w32_puts(buf);
  w32_puts("\n");

  /* An installed file, then changed through the overlay. */
  show_file("installed", "data\\readme.txt");
  HANDLE h = open_file("DATA\\README.TXT", GENERIC_WRITE, OPEN_EXISTING);
  WriteFile(h, "OVERLAY", 7, &done, 0);
  CloseHandle(h);
  show_file("changed", "data\\readme.txt");
  w32_kv("delete installed-only", DeleteFileA("data\\maps.lst"));
  w32_kv("error", (long)w32_last_error());
  put_file("data\\new.sav", "saved");
  list("data\\*.*");
  list("C:\\Games\\w32files\\data\\*.sav");

  /* Outside the game folder. */
  w32_kv("mkdir", CreateDirectoryA("C:\\work", 0));
  w32_kv("mkdir sub", CreateDirectoryA("C:\\work\\sub", 0));
  w32_kv("mkdir again", CreateDirectoryA("c:/WORK", 0));
  w32_kv("error", (long)w32_last_error());
  put_file("C:\\work\\a.txt", "hello world");
  h = open_file("C:\\work\\a.txt", GENERIC_READ | GENERIC_WRITE, OPEN_EXISTING);
  w32_kv("size", (long)GetFileSize(h, 0));
  w32_kv("seek", (long)SetFilePointer(h, 6, 0, FILE_BEGIN));
  ReadFile(h, buf, 5, &done, 0);
  buf[done] = 0;
  w32_puts("read: ");
  w32_puts(buf);
  w32_puts("\n");
  w32_kv("seek end-5", (long)SetFilePointer(h, -5, 0, FILE_END));
  WriteFile(h, "WORLD!", 6, &done, 0);
  w32_kv("size", (long)GetFileSize(h, 0));
  w32_kv("read at end", ReadFile(h, buf, 4, &done, 0));
  w32_kv("bytes", (long)done);
  CloseHandle(h);
  show_file("a.txt", "C:\\work\\a.txt");
  w32_kv("copy", CopyFileA("C:\\work\\a.txt", "C:\\work\\b.txt", TRUE));
  w32_kv("copy again", CopyFileA("C:\\work\\a.txt", "C:\\work\\b.txt", TRUE));
  w32_kv("error", (long)w32_last_error());
  w32_kv("copy onto itself", CopyFileA("C:\\work\\a.txt", "C:\\work\\a.txt", FALSE));
  show_file("a.txt", "C:\\work\\a.txt");
  w32_kv("rename", MoveFileA("C:\\work\\b.txt", "C:\\work\\sub\\c.txt"));
  put_file("C:\\work\\d.dat", "d");
  list("C:\\work\\*");
  list("C:\\work\\*.TXT");
  list("C:\\work\\sub\\?.txt");
  list("C:\\work\\*.none");
  show_file("c.txt", "c:\\WORK\\SUB\\C.TXT");

  w32_kv("rmdir non-empty", RemoveDirectoryA("C:\\work\\sub"));
  w32_kv("delete c", DeleteFileA("C:\\work\\sub\\c.txt"));
  w32_kv("rmdir sub", RemoveDirectoryA("C:\\work\\sub"));
  w32_kv("delete a", DeleteFileA("C:\\work\\a.txt"));
  w32_kv("delete d", DeleteFileA("C:\\work\\d.dat"));
  w32_kv("delete gone", DeleteFileA("C:\\work\\d.dat"));
  w32_kv("error", (long)w32_last_error());
  w32_kv("rmdir", RemoveDirectoryA("C:\\work"));
  w32_kv("attributes", (long)GetFileAttributesA("C:\\work"));
  w32_kv("error", (long)w32_last_error());

  /* Brackets in a mask stand for themselves; names with characters
   * Windows refuses are refused; trailing dots and blanks are dropped. */
  w32_kv("mkdir names", CreateDirectoryA("C:\\names", 0));
  put_file("C:\\names\\save[1].dat", "bracketed");
  put_file("C:\\names\\save1.dat", "plain");
  list("C:\\names\\save[1].dat");
  list("C:\\names\\save?.dat");
  static const char *const refused[] = {"C:\\names\\a?b.txt", "C:\\names\\a*b.txt", "C:\\names\\a|b.txt",
                                        "C:\\names\\a<b>.txt", "C:\\names\\a\"b.txt", "C:\\names\\a:b.txt"};
  for (unsigned i = 0; i < sizeof refused / sizeof *refused; i++) {
    h = open_file(refused[i], GENERIC_WRITE, CREATE_ALWAYS);
    w32_puts(refused[i] + 9);
    w32_kv(" created", h != INVALID_HANDLE_VALUE);
    w32_kv("error", (long)w32_last_error());
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  put_file("C:\\names\\trail.", "dotted");
  put_file("C:\\names\\trail ", "blank");
  show_file("trail", "C:\\names\\trail");
  list("C:\\names\\*");
  w32_kv("delete trail..", DeleteFileA("C:\\names\\trail.."));
  w32_kv("delete save[1].dat", DeleteFileA("C:\\names\\save[1].dat"));
  w32_kv("delete save1.dat", DeleteFileA("C:\\names\\save1.dat"));
  w32_kv("rmdir names", RemoveDirectoryA("C:\\names"));

  /* A changed installed file deleted is gone, its overlay copy and the
   * installed file both (DeleteFile: "Deletes an existing file"). */
  w32_kv("delete overlay copy", DeleteFileA("data\\readme.txt"));
  show_file("deleted", "data\\readme.txt");
  return 0;
}
