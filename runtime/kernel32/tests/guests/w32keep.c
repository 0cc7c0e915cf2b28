/* w32keep.exe: what a buggy game does to its files, and the error codes it
 * tests. Opens that the share modes of its own open handles forbid, a
 * truncation without write access, files and folders in folders that do
 * not exist, seeks before the start, a folder removed with files in it and
 * a flush on a read-only handle: each must fail as on Windows and leave
 * the file as it was. Prints each result and last error. */
#include "w32_guest.h"

static HANDLE open_share(const char *name, DWORD access, DWORD share, DWORD disposition) {
  return CreateFileA(name, access, share, 0, disposition, FILE_ATTRIBUTE_NORMAL, 0);
}

static void put_file(const char *name, const char *text) {
  HANDLE h = open_share(name, GENERIC_WRITE, 0, CREATE_ALWAYS);
  DWORD done;
  WriteFile(h, text, w32_len(text), &done, 0);
  CloseHandle(h);
}

/* "label=1 error=N": whether the call succeeded, and its last error. */
static void result(const char *label, int ok) {
  DWORD error = w32_last_error();
  w32_puts(label);
  w32_kv("", ok);
  w32_kv("  error", (long)(ok ? 0 : error));
}

static void opened(const char *label, HANDLE h) {
  result(label, h != INVALID_HANDLE_VALUE);
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

/* The file's size, read by a new handle that shares everything. */
static void size_of(const char *label, const char *name) {
  HANDLE h = open_share(name, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, OPEN_EXISTING);
  w32_puts(label);
  w32_kv(" size", h == INVALID_HANDLE_VALUE ? -1 : (long)GetFileSize(h, 0));
  if (h != INVALID_HANDLE_VALUE) CloseHandle(h);
}

int w32_main(void) {
  const char *save = "C:\\keep\\save.dat";
  CreateDirectoryA("C:\\keep", 0);
  put_file(save, "twelve bytes");

  /* TRUNCATE_EXISTING needs GENERIC_WRITE (CreateFile, Windows docs). */
  opened("truncate read-only", open_share(save, GENERIC_READ, FILE_SHARE_READ, TRUNCATE_EXISTING));
  size_of("after", save);

  /* A reader that shares reading only: a writer, a truncation, a delete
   * and a rename are refused with ERROR_SHARING_VIOLATION, and the file
   * stays whole ("Creating and Opening Files", Windows docs). */
  HANDLE reader = open_share(save, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  opened("second reader", open_share(save, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING));
  opened("writer", open_share(save, GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING));
  opened("truncate", open_share(save, GENERIC_WRITE, FILE_SHARE_READ, TRUNCATE_EXISTING));
  opened("create always", open_share(save, GENERIC_WRITE, FILE_SHARE_READ, CREATE_ALWAYS));
  opened("reader not sharing reading", open_share(save, GENERIC_READ, FILE_SHARE_WRITE, OPEN_EXISTING));
  opened("no data access", open_share(save, 0, 0, OPEN_EXISTING));
  result("delete", DeleteFileA(save));
  result("move", MoveFileA(save, "C:\\keep\\moved.dat"));
  size_of("reader open", save);
  /* A duplicate is the same open file: it keeps the share mode. */
  HANDLE dup = 0;
  DuplicateHandle(GetCurrentProcess(), reader, GetCurrentProcess(), &dup, 0, FALSE, DUPLICATE_SAME_ACCESS);
  CloseHandle(reader);
  opened("writer beside the duplicate", open_share(save, GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING));
  CloseHandle(dup);
  opened("writer once closed", open_share(save, GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING));

  /* Share mode 0: no second open at all. */
  HANDLE only = open_share(save, GENERIC_READ | GENERIC_WRITE, 0, OPEN_EXISTING);
  opened("reader beside exclusive", open_share(save, GENERIC_READ, 7, OPEN_EXISTING));
  CloseHandle(only);
  /* Shared for delete: a rename and a delete go through. */
  HANDLE deletable = open_share(save, GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_DELETE, OPEN_EXISTING);
  result("move shared for delete", MoveFileA(save, "C:\\keep\\moved.dat"));
  opened("writer of the new name", open_share("C:\\keep\\moved.dat", GENERIC_WRITE, 7, OPEN_EXISTING));
  result("delete shared for delete", DeleteFileA("C:\\keep\\moved.dat"));
  CloseHandle(deletable);

  /* An installed game file opened for reading, then for writing (which
   * would make its overlay copy): still one file. */
  HANDLE installed = open_share("data\\readme.txt", GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  opened("installed writer", open_share("DATA\\README.TXT", GENERIC_WRITE, FILE_SHARE_READ, OPEN_EXISTING));
  CloseHandle(installed);
  size_of("installed", "data\\readme.txt");

  /* Folders that do not exist are not made: ERROR_PATH_NOT_FOUND; a missing
   * file in a folder that exists: ERROR_FILE_NOT_FOUND. */
  static const DWORD dispositions[] = {CREATE_NEW, CREATE_ALWAYS, OPEN_EXISTING, OPEN_ALWAYS, TRUNCATE_EXISTING};
  static const char *const missing[] = {"C:\\nodir\\x.dat", "nodir\\x.dat", "data\\nodir\\x.dat"};
  for (unsigned m = 0; m < sizeof missing / sizeof *missing; m++)
    for (unsigned d = 0; d < sizeof dispositions / sizeof *dispositions; d++) {
      w32_puts(missing[m]);
      w32_kv(" disposition", (long)dispositions[d]);
      opened("  opened", open_share(missing[m], GENERIC_WRITE, 0, dispositions[d]));
    }
  result("mkdir in missing folder", CreateDirectoryA("C:\\nodir\\sub", 0));
  result("game mkdir in missing folder", CreateDirectoryA("nodir\\sub", 0));
  w32_kv("nodir attributes", (long)GetFileAttributesA("C:\\nodir"));
  w32_kv("game nodir attributes", (long)GetFileAttributesA("nodir"));
  opened("missing file", open_share("C:\\keep\\none.dat", GENERIC_READ, 0, OPEN_EXISTING));
  opened("missing game file", open_share("data\\none.dat", GENERIC_READ, 0, OPEN_EXISTING));
  opened("new file in installed folder", open_share("data\\new.dat", GENERIC_WRITE, 0, CREATE_NEW));
  /* The folder the game folder lies in is there. */
  opened("new file beside the game folder", open_share("..\\beside.dat", GENERIC_WRITE, 0, CREATE_NEW));
  WIN32_FIND_DATAA fd;
  opened("find in missing folder", FindFirstFileA("C:\\nodir\\*", &fd));
  opened("find in missing game folder", FindFirstFileA("data\\nodir\\*.*", &fd));
  opened("find nothing", FindFirstFileA("C:\\keep\\*.none", &fd));
  /* So do the other calls that name a file (GetFileAttributes, DeleteFile,
   * CopyFile, MoveFile: Windows' system error codes), and a copy or move
   * into a missing folder makes no folder. */
  result("attributes in missing folder", GetFileAttributesA("C:\\nodir\\x.dat") != INVALID_FILE_ATTRIBUTES);
  result("attributes of missing file", GetFileAttributesA("C:\\keep\\none.dat") != INVALID_FILE_ATTRIBUTES);
  result("delete in missing folder", DeleteFileA("C:\\nodir\\x.dat"));
  result("delete missing file", DeleteFileA("C:\\keep\\none.dat"));
  put_file(save, "kept");
  result("copy from missing folder", CopyFileA("C:\\nodir\\x.dat", "C:\\keep\\copy.dat", FALSE));
  result("copy of missing file", CopyFileA("C:\\keep\\none.dat", "C:\\keep\\copy.dat", FALSE));
  result("copy into missing folder", CopyFileA(save, "C:\\nodir\\x.dat", FALSE));
  result("move from missing folder", MoveFileA("C:\\nodir\\x.dat", "C:\\keep\\moved2.dat"));
  result("move into missing folder", MoveFileA(save, "C:\\nodir\\x.dat"));
  size_of("kept", save);
  w32_kv("nodir attributes", (long)GetFileAttributesA("C:\\nodir"));
  /* A copy reads its source and writes its target: the game's own open
   * handles that share no reading, or no writing, forbid it. */
  const char *other = "C:\\keep\\other.dat";
  put_file(other, "other!");
  HANDLE alone = open_share(save, GENERIC_WRITE, 0, OPEN_EXISTING);
  result("copy of a file open unshared", CopyFileA(save, "C:\\keep\\copy.dat", FALSE));
  result("copy onto a file open unshared", CopyFileA(other, save, FALSE));
  CloseHandle(alone);
  HANDLE shared = open_share(save, GENERIC_READ, FILE_SHARE_READ, OPEN_EXISTING);
  result("copy of a file open shared for reading", CopyFileA(save, "C:\\keep\\copy.dat", FALSE));
  result("copy onto a file open shared for reading", CopyFileA(other, save, FALSE));
  CloseHandle(shared);
  size_of("kept", save);
  result("copy onto it once closed", CopyFileA(other, save, FALSE));
  size_of("copied", save);

  /* Seeks before the start: ERROR_NEGATIVE_SEEK, the position kept
   * (SetFilePointer, Windows docs). */
  put_file(save, "0123456789");
  HANDLE h = open_share(save, GENERIC_READ, 0, OPEN_EXISTING);
  SetFilePointer(h, 4, 0, FILE_BEGIN);
  result("seek before start", SetFilePointer(h, -5, 0, FILE_CURRENT) != INVALID_SET_FILE_POINTER);
  w32_kv("position", (long)SetFilePointer(h, 0, 0, FILE_CURRENT));
  result("seek before end's start", SetFilePointer(h, -11, 0, FILE_END) != INVALID_SET_FILE_POINTER);
  LARGE_INTEGER distance, pos;
  distance.QuadPart = -1;
  result("seek ex before start", SetFilePointerEx(h, distance, &pos, FILE_BEGIN));
  w32_kv("position", (long)SetFilePointer(h, 0, 0, FILE_CURRENT));
  /* FlushFileBuffers needs a handle with GENERIC_WRITE (Windows docs). */
  result("flush read-only", FlushFileBuffers(h));
  CloseHandle(h);
  h = open_share(save, GENERIC_WRITE, 0, OPEN_EXISTING);
  result("flush writable", FlushFileBuffers(h));
  CloseHandle(h);

  /* RemoveDirectory removes only an empty folder (Windows docs):
   * ERROR_DIR_NOT_EMPTY. */
  result("rmdir not empty", RemoveDirectoryA("C:\\keep"));
  result("rmdir installed folder", RemoveDirectoryA("data"));
  size_of("kept", save);
  return 0;
}
