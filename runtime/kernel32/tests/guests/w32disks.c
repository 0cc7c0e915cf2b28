/* w32disks.exe: moves and copies between C:\ and C:\saves, and an installed
 * file changed, as a game does them on its one drive C:. The tests put
 * C:\saves (and the game folder) on other host disks than the rest of the
 * data folder; what the game sees must not change with that. Windows'
 * answers (MoveFile, CopyFile, Windows docs):
 *   MoveFile: "The new name must not already exist": ERROR_ALREADY_EXISTS
 *     (183), the source left as it was; a file keeps its attributes.
 *   CopyFile: "If this parameter [bFailIfExists] is TRUE and the new file
 *     specified by lpNewFileName already exists, the function fails"
 *     (ERROR_FILE_EXISTS, 80); "If this parameter is FALSE and the new file
 *     already exists, the function overwrites the existing file and
 *     succeeds." */
#include "w32_guest.h"

static void put_file(const char *name, const char *text) {
  HANDLE h = CreateFileA(name, GENERIC_WRITE, 0, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, 0);
  DWORD done;
  WriteFile(h, text, w32_len(text), &done, 0);
  CloseHandle(h);
}

/* Every name in C:\saves: no copy in the making is left there. */
static void list_saves(void) {
  WIN32_FIND_DATAA fd;
  HANDLE h = FindFirstFileA("C:\\saves\\*", &fd);
  w32_puts("saves:");
  if (h != INVALID_HANDLE_VALUE) {
    do {
      if (fd.cFileName[0] == '.' && (!fd.cFileName[1] || (fd.cFileName[1] == '.' && !fd.cFileName[2]))) continue;
      w32_puts(" ");
      w32_puts(fd.cFileName);
    } while (FindNextFileA(h, &fd));
    FindClose(h);
  }
  w32_puts("\n");
}

/* race N TAG: once a line comes on standard input, copies its own file to
 * C:\race\0.sav .. (N-1).sav, each failing if the file exists, and
 * prints how many of them it made. Two copies of the game racing so make
 * N files between them: a copy never replaces another's. */
static int race(unsigned n, const char *tag) {
  char src[32] = "C:\\race_", dst[32] = "C:\\race\\";
  unsigned k = w32_len(src), won = 0;
  for (const char *t = tag; *t && k < 24; t++) src[k++] = *t;
  src[k] = 0;
  CreateDirectoryA("C:\\race", 0);
  put_file(src, tag);
  char ch;
  DWORD got;
  while (ReadFile(GetStdHandle(STD_INPUT_HANDLE), &ch, 1, &got, 0) && got == 1 && ch != '\n') {
  }
  const unsigned base = w32_len(dst);
  for (unsigned i = 0; i < n; i++) {
    char digits[8];
    unsigned d = base, v = i;
    int m = 0;
    do {
      digits[m++] = (char)('0' + v % 10);
      v /= 10;
    } while (v);
    while (m) dst[d++] = digits[--m];
    for (const char *e = ".sav"; *e; e++) dst[d++] = *e;
    dst[d] = 0;
    won += CopyFileA(src, dst, TRUE) != 0;
  }
  w32_kv("won", (long)won);
  return 0;
}

int w32_main(void) {
  char mode[16], arg[16];
  if (w32_streq(w32_arg(0, mode, sizeof mode), "race"))
    return race(w32_atou(w32_arg(1, arg, sizeof arg)), w32_arg(2, mode, sizeof mode));
  CreateDirectoryA("C:\\saves", 0);
  put_file("C:\\slot1.sav", "first");
  /* As the disk keeps it: a FAT or exFAT disk mounted on Linux keeps none. */
  SetFileAttributesA("C:\\slot1.sav", FILE_ATTRIBUTE_READONLY);
  DWORD attributes = GetFileAttributesA("C:\\slot1.sav");
  w32_call("move in", MoveFileA("C:\\slot1.sav", "C:\\saves\\slot1.sav"));
  w32_show_file("C:\\slot1.sav");
  w32_show_file("C:\\saves\\slot1.sav");
  w32_kv("attributes kept", GetFileAttributesA("C:\\saves\\slot1.sav") == attributes);
  SetFileAttributesA("C:\\saves\\slot1.sav", FILE_ATTRIBUTE_NORMAL);

  put_file("C:\\slot2.sav", "second");
  w32_call("move onto a file", MoveFileA("C:\\slot2.sav", "C:\\saves\\slot1.sav"));
  w32_show_file("C:\\slot2.sav");
  w32_show_file("C:\\saves\\slot1.sav");

  w32_call("copy", CopyFileA("C:\\slot2.sav", "C:\\saves\\slot2.sav", TRUE));
  w32_show_file("C:\\saves\\slot2.sav");
  put_file("C:\\slot2.sav", "second, again");
  w32_call("copy if new, onto a file", CopyFileA("C:\\slot2.sav", "C:\\saves\\slot2.sav", TRUE));
  w32_show_file("C:\\saves\\slot2.sav");
  w32_call("copy over", CopyFileA("C:\\slot2.sav", "C:\\saves\\slot2.sav", FALSE));
  w32_show_file("C:\\saves\\slot2.sav");

  w32_call("move out", MoveFileA("C:\\saves\\slot2.sav", "C:\\back.sav"));
  w32_show_file("C:\\back.sav");
  w32_show_file("C:\\saves\\slot2.sav");
  list_saves();

  /* An installed file changed: its copy is made in the data folder. */
  HANDLE h = CreateFileA("data\\readme.txt", GENERIC_READ | GENERIC_WRITE, FILE_SHARE_READ, 0, OPEN_EXISTING,
                         FILE_ATTRIBUTE_NORMAL, 0);
  DWORD done = 0;
  w32_kv("open installed for writing", h != INVALID_HANDLE_VALUE);
  if (h != INVALID_HANDLE_VALUE) {
    w32_kv("write", WriteFile(h, "CHANGED", 7, &done, 0));
    CloseHandle(h);
  } else {
    w32_kv("error", (long)w32_last_error());
  }
  w32_show_file("data\\readme.txt");
  w32_call("copy installed in", CopyFileA("data\\readme.txt", "C:\\saves\\readme.txt", TRUE));
  w32_show_file("C:\\saves\\readme.txt");
  return 0;
}
