/* w32quick.exe: changes one right after another in one folder, as a game
 * saving makes them, each looked at at once. On a disk whose file times
 * have whole seconds (ext2, sshfs, FAT's 2 s) the folder's time stays the
 * same across them, and what is seen must not lag behind. The rounds make
 * the same changes under other names, so that most of them fall inside one
 * second. Windows' answers: MoveFile "Moves an existing file or a
 * directory" (the old name is gone, the new one there); names are matched
 * without regard to case, so C:\newN.txt opens C:\NEWN.TXT. */
#include "w32_guest.h"

static void put_file(const char *name, const char *text) {
  HANDLE h = CreateFileA(name, GENERIC_WRITE, 0, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, 0);
  DWORD done;
  if (h == INVALID_HANDLE_VALUE) {
    w32_puts(name);
    w32_kv(" not made, error", (long)w32_last_error());
    return;
  }
  WriteFile(h, text, w32_len(text), &done, 0);
  CloseHandle(h);
}

/* name with the digit of round r put in place of its '#'. */
static const char *named(char *buf, const char *name, unsigned r) {
  unsigned i = 0;
  for (; name[i]; i++) buf[i] = name[i] == '#' ? (char)('0' + r) : name[i];
  buf[i] = 0;
  return buf;
}

int w32_main(void) {
  char a[32], b[32];
  for (unsigned r = 0; r < 5; r++) {
    w32_kv("round", (long)r);
    /* Made, renamed to another case, opened by the old spelling. */
    put_file(named(a, "C:\\new#.txt", r), "x");
    w32_call("rename to another case", MoveFileA(named(a, "C:\\new#.txt", r), named(b, "C:\\NEW#.TXT", r)));
    w32_show_file(named(a, "C:\\new#.txt", r));
    /* And back again. */
    w32_call("rename back", MoveFileA(named(a, "C:\\NEW#.TXT", r), named(b, "C:\\new#.txt", r)));
    w32_show_file(named(a, "C:\\NEW#.TXT", r));
    /* Deleted, then looked for in another case. */
    w32_call("delete", DeleteFileA(named(a, "C:\\NEW#.txt", r)));
    w32_show_file(named(a, "C:\\new#.TXT", r));
    /* A folder made, then a file in it named in another case. */
    w32_call("make folder", CreateDirectoryA(named(a, "C:\\dir#", r), 0));
    put_file(named(a, "C:\\DIR#\\f.txt", r), "in dir");
    w32_show_file(named(a, "C:\\dir#\\F.TXT", r));
  }
  /* An installed file renamed to another case, opened by its old name. */
  w32_call("rename installed to another case", MoveFileA("data\\readme.txt", "data\\README.TXT"));
  w32_show_file("data\\readme.txt");
  w32_show_file("data\\README.TXT");
  return 0;
}
