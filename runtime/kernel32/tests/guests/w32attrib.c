/* w32attrib.exe first|second: the read-only attribute of a file on the
 * emulated drive and of an installed game file, kept from the first run of
 * the game to the second on one data folder; names that are NULL or empty;
 * the size and position calls at 4 GiB. The expected values are Windows'
 * documented ones:
 * - "File Attribute Constants", FILE_ATTRIBUTE_READONLY: "Applications can
 *   read the file, but cannot write to it or delete it": a write open or a
 *   truncating one and DeleteFile fail with ERROR_ACCESS_DENIED and the file
 *   keeps its bytes; SetFileAttributes without it allows them again.
 * - A NULL or empty file name names no file: INVALID_FILE_ATTRIBUTES,
 *   INVALID_HANDLE_VALUE or FALSE with ERROR_PATH_NOT_FOUND; the calls that
 *   only make a name from one (GetFullPathName, GetLongPathName,
 *   GetTempFileName) fail with ERROR_INVALID_PARAMETER.
 * - GetFileSize: "if the return value is INVALID_FILE_SIZE ... an
 *   application must call GetLastError to determine whether the function
 *   has succeeded": for a file of 0xFFFFFFFF bytes it is NO_ERROR.
 * - SetFilePointer: "If lpDistanceToMoveHigh is NULL and the new file
 *   position does not fit in a 32-bit value, the function fails and returns
 *   INVALID_SET_FILE_POINTER"; a failed move leaves the position. */
#include "w32_guest.h"

static HANDLE open_file(const char *name, DWORD access, DWORD disposition) {
  return CreateFileA(name, access, FILE_SHARE_READ, 0, disposition, FILE_ATTRIBUTE_NORMAL, 0);
}

static void put(const char *name, const char *text) {
  HANDLE h = open_file(name, GENERIC_WRITE, CREATE_ALWAYS);
  DWORD done;
  WriteFile(h, text, w32_len(text), &done, 0);
  CloseHandle(h);
}

static void show(const char *label, const char *name) {
  char buf[64];
  DWORD n = 0;
  HANDLE h = open_file(name, GENERIC_READ, OPEN_EXISTING);
  if (h == INVALID_HANDLE_VALUE) {
    w32_row(label, -1);
    return;
  }
  ReadFile(h, buf, sizeof buf - 1, &n, 0);
  CloseHandle(h);
  while (n && (buf[n - 1] == '\n' || buf[n - 1] == '\r')) n--;
  buf[n] = 0;
  w32_puts(label);
  w32_puts("=");
  w32_puts(buf);
  w32_puts("\n");
}

/* Every way a write or a delete may reach a file, each with its error. */
static void refused(const char *name) {
  static const DWORD dispositions[] = {OPEN_EXISTING, CREATE_ALWAYS, TRUNCATE_EXISTING, OPEN_ALWAYS};
  static const char *const labels[] = {"  write open", "  create always", "  truncate", "  open always"};
  for (int i = 0; i < 4; i++) {
    SetLastError(0);
    HANDLE h = open_file(name, GENERIC_WRITE, dispositions[i]);
    w32_row(labels[i], h == INVALID_HANDLE_VALUE ? 0 : 1);
    if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
  }
  SetLastError(0);
  HANDLE r = open_file(name, GENERIC_READ, OPEN_EXISTING);
  w32_row("  read open", r != INVALID_HANDLE_VALUE);
  CloseHandle(r);
  SetLastError(0);
  w32_row("  delete", DeleteFileA(name));
  SetLastError(0);
  w32_row("  copy over it", CopyFileA("C:\\attr\\other.dat", name, FALSE));
}

static void first(void) {
  const char *save = "C:\\attr\\save.dat", *installed = "data\\maps.lst";
  CreateDirectoryA("C:\\attr", 0);
  put(save, "keep me");
  put("C:\\attr\\other.dat", "other");
  SetLastError(0);
  w32_row("set read-only", SetFileAttributesA(save, FILE_ATTRIBUTE_READONLY));
  w32_kv("attributes", (long)GetFileAttributesA(save));
  refused(save);
  show("kept", save);
  SetLastError(0);
  w32_row("set installed read-only", SetFileAttributesA(installed, FILE_ATTRIBUTE_READONLY));
  w32_kv("installed attributes", (long)GetFileAttributesA(installed));
  refused(installed);
  show("installed kept", installed);
  SetLastError(0);
  w32_row("set missing", SetFileAttributesA("C:\\attr\\none.dat", FILE_ATTRIBUTE_READONLY));

  SetLastError(0);
  w32_row("attributes of NULL", (long)GetFileAttributesA(0));
  SetLastError(0);
  w32_row("attributes of empty", (long)GetFileAttributesA(""));
  SetLastError(0);
  w32_row("set attributes of NULL", SetFileAttributesA(0, FILE_ATTRIBUTE_NORMAL));
  SetLastError(0);
  w32_row("open NULL", open_file(0, GENERIC_READ, OPEN_EXISTING) == INVALID_HANDLE_VALUE);
  SetLastError(0);
  w32_row("delete NULL", DeleteFileA(0));
  SetLastError(0);
  w32_row("remove folder NULL", RemoveDirectoryA(0));
  SetLastError(0);
  WIN32_FIND_DATAA fd;
  w32_row("find NULL", FindFirstFileA(0, &fd) == INVALID_HANDLE_VALUE);
  SetLastError(0);
  w32_row("move from NULL", MoveFileA(0, "C:\\attr\\moved.dat"));
  SetLastError(0);
  w32_row("copy to NULL", CopyFileA("C:\\attr\\other.dat", 0, FALSE));
  char path[64];
  SetLastError(0);
  w32_row("full path of NULL", (long)GetFullPathNameA(0, sizeof path, path, 0));
  SetLastError(0);
  w32_row("long path of NULL", (long)GetLongPathNameA(0, path, sizeof path));
  SetLastError(0);
  w32_row("temporary name in NULL", (long)GetTempFileNameA(0, "tmp", 0, path));
  SetCurrentDirectoryA("C:\\attr");
  SetLastError(0);
  w32_row("current folder NULL", SetCurrentDirectoryA(0));
  char cwd[64];
  GetCurrentDirectoryA(sizeof cwd, cwd);
  w32_puts("current folder=");
  w32_puts(cwd);
  w32_puts("\n");
  SetCurrentDirectoryA("C:\\Games\\w32attrib");

  /* A file of 0xFFFFFFFF bytes, then one past 4 GiB (sparse on the host). */
  HANDLE h = open_file("C:\\attr\\big.bin", GENERIC_READ | GENERIC_WRITE, CREATE_ALWAYS);
  LONG high = 0;
  SetFilePointer(h, (LONG)0xFFFFFFFF, &high, FILE_BEGIN);
  SetEndOfFile(h);
  DWORD size_high = 7;
  SetLastError(5);
  w32_row("size 0xFFFFFFFF", (long)GetFileSize(h, &size_high));
  w32_kv("  high", (long)size_high);
  SetLastError(5);
  w32_row("to the end below 4g", (long)SetFilePointer(h, 0, 0, FILE_END));
  LARGE_INTEGER past = {{0x10, 1}};
  SetFilePointerEx(h, past, 0, FILE_BEGIN);
  SetEndOfFile(h);
  SetFilePointer(h, 100, 0, FILE_BEGIN);
  SetLastError(0);
  DWORD moved = SetFilePointer(h, 0, 0, FILE_END);
  w32_kv("to the end past 4g", (long)moved);
  w32_kv("  error set", w32_last_error() != 0);
  high = 0;
  w32_kv("  position", (long)SetFilePointer(h, 0, &high, FILE_CURRENT));
  w32_kv("  position high", high);
  high = 0;
  w32_kv("to the end with a high part", (long)SetFilePointer(h, 0, &high, FILE_END));
  w32_kv("  high", high);
  CloseHandle(h);
  w32_kv("delete big", DeleteFileA("C:\\attr\\big.bin"));
}

static void second(void) {
  const char *save = "C:\\attr\\save.dat", *installed = "data\\maps.lst";
  w32_kv("attributes", (long)GetFileAttributesA(save));
  refused(save);
  show("kept", save);
  w32_kv("installed attributes", (long)GetFileAttributesA(installed));
  refused(installed);
  SetLastError(0);
  w32_row("clear", SetFileAttributesA(save, FILE_ATTRIBUTE_NORMAL));
  w32_kv("attributes", (long)GetFileAttributesA(save));
  put(save, "changed");
  show("now", save);
  SetLastError(0);
  w32_row("delete", DeleteFileA(save));
  SetLastError(0);
  w32_row("clear installed", SetFileAttributesA(installed, FILE_ATTRIBUTE_NORMAL));
  w32_kv("installed attributes", (long)GetFileAttributesA(installed));
  put(installed, "mine");
  show("installed now", installed);
  SetLastError(0);
  /* Deleted, the installed file is gone too, not shown again. */
  w32_row("delete overlay copy", DeleteFileA(installed));
  show("installed deleted", installed);
}

int w32_main(void) {
  char arg[16];
  if (w32_streq(w32_arg(0, arg, sizeof arg), "second"))
    second();
  else
    first();
  return 0;
}
