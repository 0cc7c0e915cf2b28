/* w32buffers.exe: ReadFile and WriteFile with a buffer that runs from a
 * committed page into reserved memory never committed. Windows checks the
 * whole buffer first: the call fails with ERROR_NOACCESS (998) and moves no
 * byte (ReadFile, WriteFile: "ERROR_NOACCESS ... Invalid access to memory
 * location"; lpNumberOfBytesRead/Written is set to zero before any work or
 * error checking). So the file pointer stays, the file keeps its size, no
 * byte reaches standard output, and the page committed afterwards reads as
 * zeros (VirtualAlloc: committed memory is zero-initialised). The same on
 * every host page size: the host's may hold four of the guest's. */
#include "w32_guest.h"

#define FILE_BYTES 0x3000

enum target { DISK_FILE, STD_OUT };

/* The buffer is r + 0x800 .. r + 0x2800 (three pages); committed is how
 * much of r is: the first page only, or the first two, when the only page
 * not committed is the buffer's last. */
struct shape {
  const char *name;
  int write;
  int overlapped;
  enum target target;
  unsigned committed;
};

static const struct shape shapes[] = {
    {"read", 0, 0, DISK_FILE, 0x1000},
    {"write", 1, 0, DISK_FILE, 0x1000},
    {"read overlapped", 0, 1, DISK_FILE, 0x1000},
    {"write overlapped", 1, 1, DISK_FILE, 0x1000},
    {"write to standard output", 1, 0, STD_OUT, 0x1000},
    {"read, only the last page not committed", 0, 0, DISK_FILE, 0x2000},
    {"write, only the last page not committed", 1, 0, DISK_FILE, 0x2000},
};

static void fill(unsigned char *p, unsigned n, unsigned char c) {
  for (unsigned i = 0; i < n; i++) p[i] = c;
}

/* "name: result=R error=E count=N" then what the call left behind. */
static void try_shape(const struct shape *s) {
  const char *path = "C:\\buffers.dat";
  HANDLE f = s->target == STD_OUT ? GetStdHandle(STD_OUTPUT_HANDLE)
                                  : CreateFileA(path, GENERIC_READ | GENERIC_WRITE, 0, 0, CREATE_ALWAYS,
                                                FILE_ATTRIBUTE_NORMAL, 0);
  if (f == INVALID_HANDLE_VALUE) {
    w32_row("  cannot open", 0);
    return;
  }
  DWORD done;
  if (s->target == DISK_FILE && !s->write) {
    static unsigned char as[FILE_BYTES];
    fill(as, FILE_BYTES, 'A');
    WriteFile(f, as, FILE_BYTES, &done, 0);
    SetFilePointer(f, 0, 0, FILE_BEGIN);
  }
  /* 64 KiB reserved, its start committed: the buffer runs from the first
   * page's last 2 KiB into reserved memory. */
  unsigned char *r = VirtualAlloc(0, 0x10000, MEM_RESERVE, PAGE_READWRITE);
  VirtualAlloc(r, s->committed, MEM_COMMIT, PAGE_READWRITE);
  fill(r, s->committed, 'W');
  OVERLAPPED ov = {0};
  done = 0x5EED;
  BOOL ok = s->write ? WriteFile(f, r + 0x800, 0x2000, &done, s->overlapped ? &ov : 0)
                     : ReadFile(f, r + 0x800, 0x2000, &done, s->overlapped ? &ov : 0);
  DWORD error = w32_last_error();
  w32_puts(s->name);
  w32_puts(": result=");
  w32_dec(ok);
  w32_puts(" error=");
  w32_dec((long)(ok ? 0 : error));
  w32_puts(" count=");
  w32_dec((long)done);
  w32_puts("\n");
  if (s->target == DISK_FILE) {
    w32_kv("  file pointer", (long)SetFilePointer(f, 0, 0, FILE_CURRENT));
    w32_kv("  file size", (long)GetFileSize(f, 0));
    CloseHandle(f);
    DeleteFileA(path);
  }
  w32_kv("  committed byte before", r[0x800]);
  VirtualAlloc(r + s->committed, 0x1000, MEM_COMMIT, PAGE_READWRITE);
  long nonzero = 0;
  for (unsigned i = s->committed; i < s->committed + 0x1000; i++) nonzero += r[i] != 0;
  w32_kv("  nonzero bytes of the page committed after", nonzero);
  VirtualFree(r, 0, MEM_RELEASE);
}

int w32_main(void) {
  for (unsigned i = 0; i < sizeof shapes / sizeof shapes[0]; i++) try_shape(&shapes[i]);

  /* A buffer wholly committed still moves every byte. */
  HANDLE f = CreateFileA("C:\\whole.dat", GENERIC_READ | GENERIC_WRITE, 0, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, 0);
  unsigned char *r = VirtualAlloc(0, 0x3000, MEM_RESERVE | MEM_COMMIT, PAGE_READWRITE);
  fill(r, 0x3000, 'B');
  DWORD done = 0;
  w32_kv("whole write", WriteFile(f, r + 0x800, 0x2000, &done, 0));
  w32_kv("  count", (long)done);
  SetFilePointer(f, 0, 0, FILE_BEGIN);
  fill(r, 0x3000, 0);
  w32_kv("whole read", ReadFile(f, r + 0x800, 0x2000, &done, 0));
  w32_kv("  count", (long)done);
  w32_kv("  last byte", r[0x27FF]);
  CloseHandle(f);
  return 0;
}
