// Checks each rule of the 16 KiB page library (pages16k.c), one line a rule.
//   pages16k_check shim   every rule holds (run with the library preloaded)
//   pages16k_check none   every rule is broken (run without it): each check
//                         tells this host's own 4 KiB rules apart
//   pages16k_check run PROGRAM [ARG...]
//                         starts PROGRAM as the tests start the host's
//                         tools, in this process's environment, and exits
//                         with its status (2 when it cannot be started)
// Exits 0 when every rule is as asked, 1 naming the rules that are not.
// The ranges it works in come from raw system calls, which the library does
// not see, so that they are the same with and without it.
#define _GNU_SOURCE
#include <errno.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#define PAGE ((uintptr_t)16384)
#define SMALL ((size_t)4096)

static char why[256];

static int Say(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
static int Say(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(why, sizeof why, fmt, ap);
  va_end(ap);
  return 0;
}

// A free range of len bytes on a 16 KiB boundary, held by a no-access
// mapping the caller may replace, made without the library.
static char* Hole(size_t len) {
  void* r = (void*)syscall(SYS_mmap, NULL, len + PAGE, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  if (r == MAP_FAILED) {
    perror("pages16k_check: mmap");
    exit(2);
  }
  return (char*)(((uintptr_t)r + PAGE - 1) & ~(PAGE - 1));
}

// A range the kernel has nothing mapped in: a hole given back.
static char* Free(size_t len) {
  char* h = Hole(len);
  syscall(SYS_munmap, h, len);
  return h;
}

// This process's permissions at an address ("rw-p"), or "" if unmapped.
static const char* Perms(const void* p) {
  static char perms[8];
  FILE* f = fopen("/proc/self/maps", "r");
  char line[512];
  perms[0] = 0;
  while (f && fgets(line, sizeof line, f)) {
    unsigned long lo, hi;
    char pr[8];
    if (sscanf(line, "%lx-%lx %7s", &lo, &hi, pr) == 3 && (uintptr_t)p >= lo && (uintptr_t)p < hi) {
      strcpy(perms, pr);
      break;
    }
  }
  if (f) fclose(f);
  return perms;
}

static int Memfd(void) {
  int fd = (int)syscall(SYS_memfd_create, "pages16k", 0);
  if (fd < 0 || ftruncate(fd, 16 * PAGE) != 0) {
    perror("pages16k_check: memfd");
    exit(2);
  }
  return fd;
}

static int PageSizeFromSysconf(void) {
  long v = sysconf(_SC_PAGESIZE);
  return v == (long)PAGE || Say("sysconf(_SC_PAGESIZE) = %ld", v);
}
static int PageSizeFromGetpagesize(void) {
  int v = getpagesize();
  return v == (int)PAGE || Say("getpagesize() = %d", v);
}
static int PageSizeFromGetauxval(void) {
  unsigned long v = getauxval(AT_PAGESZ);
  return v == PAGE || Say("getauxval(AT_PAGESZ) = %lu", v);
}

// A call that must fail with EINVAL 4 KiB past a boundary, and succeed on it.
static int Refused(const char* what, long off_result, long on_result, int off_errno) {
  if (off_result != -1 || off_errno != EINVAL)
    return Say("%s 4 KiB past a boundary gave %ld (errno %d), not EINVAL", what, off_result, off_errno);
  if (on_result == -1) return Say("%s on a boundary failed too (errno %d)", what, errno);
  return 1;
}

static int FixedMmapOffABoundary(void) {
  char* h = Hole(2 * PAGE);
  long off = (long)mmap(h + SMALL, SMALL, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  int e = errno;
  long on = (long)mmap(h + PAGE, SMALL, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  return Refused("mmap MAP_FIXED", off, on, e);
}

static int FileOffsetOffABoundary(void) {
  int fd = Memfd();
  long off = (long)mmap(NULL, SMALL, PROT_READ, MAP_SHARED, fd, SMALL);
  int e = errno;
  long on = (long)mmap(NULL, SMALL, PROT_READ, MAP_SHARED, fd, PAGE);
  close(fd);
  return Refused("mmap at file offset 4096", off, on, e);
}

// munmap, mprotect, madvise, msync and mremap at an address off a boundary.
static long CallMunmap(char* p) { return munmap(p, SMALL); }
static long CallMprotect(char* p) { return mprotect(p, SMALL, PROT_READ); }
static long CallMadvise(char* p) { return madvise(p, SMALL, MADV_DONTNEED); }
static long CallMsync(char* p) { return msync(p, SMALL, MS_SYNC); }
static long CallMremap(char* p) { return (long)mremap(p, SMALL, SMALL, 0); }
static long CallMincore(char* p) {
  unsigned char v[4];
  return mincore(p, SMALL, v);
}
static const struct {
  const char* name;
  long (*call)(char*);
} range_calls[] = {{"munmap", CallMunmap},
                   {"mprotect", CallMprotect},
                   {"madvise", CallMadvise},
                   {"msync", CallMsync},
                   {"mremap", CallMremap},
                   {"mincore", CallMincore}};
static int RangeCall(int i) {
  char* h = Hole(2 * PAGE);
  syscall(SYS_mprotect, h, 2 * PAGE, PROT_READ | PROT_WRITE);
  long off = range_calls[i].call(h + SMALL);
  int e = errno;
  long on = range_calls[i].call(h + PAGE);
  return Refused(range_calls[i].name, off, on, e);
}
static int MunmapOffABoundary(void) { return RangeCall(0); }
static int MprotectOffABoundary(void) { return RangeCall(1); }
static int MadviseOffABoundary(void) { return RangeCall(2); }
static int MsyncOffABoundary(void) { return RangeCall(3); }
static int MremapOffABoundary(void) { return RangeCall(4); }
static int MincoreOffABoundary(void) { return RangeCall(5); }

// Lengths in whole pages: a call on the first 4 KiB of a page acts on all
// of it (seen at its last 4 KiB).
static int MmapLengthIsWholePages(void) {
  char* h = Hole(PAGE);
  if (mmap(h, SMALL, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0) == MAP_FAILED)
    return Say("mmap failed (errno %d)", errno);
  const char* p = Perms(h + PAGE - SMALL);
  return strcmp(p, "rw-p") == 0 || Say("after mmap of 4 KiB the page's last 4 KiB are \"%s\"", p);
}
static int MunmapLengthIsWholePages(void) {
  char* h = Hole(PAGE);
  syscall(SYS_mprotect, h, PAGE, PROT_READ);
  if (munmap(h, SMALL) != 0) return Say("munmap failed (errno %d)", errno);
  const char* p = Perms(h + PAGE - SMALL);
  return p[0] == 0 || Say("after munmap of 4 KiB the page's last 4 KiB are \"%s\"", p);
}
static int MprotectLengthIsWholePages(void) {
  char* h = Hole(PAGE);
  if (mprotect(h, SMALL, PROT_READ) != 0) return Say("mprotect failed (errno %d)", errno);
  const char* p = Perms(h + PAGE - SMALL);
  return strcmp(p, "r--p") == 0 || Say("after mprotect of 4 KiB the page's last 4 KiB are \"%s\"", p);
}
// mincore: one byte a 16 KiB page, resident when a part of it is; the
// bytes after the last page are left alone.
static int MincoreGivesOneByteAPage(void) {
  char* h = Hole(2 * PAGE);
  syscall(SYS_mprotect, h, 2 * PAGE, PROT_READ | PROT_WRITE);
  h[PAGE + PAGE - 1] = 1;  // only the last 4 KiB of the second page
  unsigned char v[8];
  memset(v, 0xEE, sizeof v);
  if (mincore(h, 2 * PAGE, v) != 0) return Say("mincore failed (errno %d)", errno);
  if ((v[0] & 1) || !(v[1] & 1) || v[2] != 0xEE)
    return Say("mincore of two pages gave %02x %02x %02x", v[0], v[1], v[2]);
  return 1;
}

static int MadviseLengthIsWholePages(void) {
  char* h = Hole(PAGE);
  syscall(SYS_mprotect, h, PAGE, PROT_READ | PROT_WRITE);
  h[PAGE - 1] = 7;
  if (madvise(h, SMALL, MADV_DONTNEED) != 0) return Say("madvise failed (errno %d)", errno);
  return h[PAGE - 1] == 0 || Say("after madvise(MADV_DONTNEED) of 4 KiB the page's last byte is %d", h[PAGE - 1]);
}

// Where mmap and mremap place a mapping themselves, it starts on a boundary,
// even where the hint, or the kernel's choice, is 4 KiB past one.
static int PlacedMmapStartsOnABoundary(int fd) {
  char* hint = Free(2 * PAGE) + SMALL;
  char* p = mmap(hint, SMALL, PROT_READ, fd < 0 ? MAP_PRIVATE | MAP_ANONYMOUS : MAP_SHARED, fd, 0);
  if (p == MAP_FAILED) return Say("mmap failed (errno %d)", errno);
  return !((uintptr_t)p & (PAGE - 1)) || Say("mmap with the hint %p placed it at %p", (void*)hint, (void*)p);
}
static int AnonymousMmapStartsOnABoundary(void) { return PlacedMmapStartsOnABoundary(-1); }
static int FileMmapStartsOnABoundary(void) {
  int fd = Memfd();
  int r = PlacedMmapStartsOnABoundary(fd);
  close(fd);
  return r;
}
static int MovedMremapStartsOnABoundary(void) {
  // Each mapping is blocked from growing in place, and 4 KiB mappings made
  // between the moves shift where the kernel finds room.
  for (int i = 0; i < 8; ++i) {
    char* h = Hole(2 * PAGE);
    syscall(SYS_mprotect, h, 2 * PAGE, PROT_READ);
    syscall(SYS_mmap, NULL, SMALL, PROT_READ, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    char* p = mremap(h, PAGE, 4 * PAGE, MREMAP_MAYMOVE);
    if (p == MAP_FAILED) return Say("mremap failed (errno %d)", errno);
    if ((uintptr_t)p & (PAGE - 1)) return Say("mremap moved a mapping to %p", (void*)p);
  }
  return 1;
}

static const struct {
  const char* name;
  int (*holds)(void);
} rules[] = {
    {"sysconf(_SC_PAGESIZE) is 16384", PageSizeFromSysconf},
    {"getpagesize() is 16384", PageSizeFromGetpagesize},
    {"getauxval(AT_PAGESZ) is 16384", PageSizeFromGetauxval},
    {"mmap MAP_FIXED off a boundary fails with EINVAL", FixedMmapOffABoundary},
    {"mmap at a file offset off a boundary fails with EINVAL", FileOffsetOffABoundary},
    {"munmap off a boundary fails with EINVAL", MunmapOffABoundary},
    {"mprotect off a boundary fails with EINVAL", MprotectOffABoundary},
    {"madvise off a boundary fails with EINVAL", MadviseOffABoundary},
    {"msync off a boundary fails with EINVAL", MsyncOffABoundary},
    {"mremap off a boundary fails with EINVAL", MremapOffABoundary},
    {"mmap maps whole pages", MmapLengthIsWholePages},
    {"munmap unmaps whole pages", MunmapLengthIsWholePages},
    {"mprotect protects whole pages", MprotectLengthIsWholePages},
    {"madvise advises whole pages", MadviseLengthIsWholePages},
    {"mincore off a boundary fails with EINVAL", MincoreOffABoundary},
    {"mincore gives one byte a page", MincoreGivesOneByteAPage},
    {"anonymous mmap places mappings on a boundary", AnonymousMmapStartsOnABoundary},
    {"file mmap places mappings on a boundary", FileMmapStartsOnABoundary},
    {"mremap moves mappings onto a boundary", MovedMremapStartsOnABoundary},
};

// Runs argv[0] with its arguments and waits for it: its exit status, 128
// and the signal that ended it, or 2.
static int Run(char** argv) {
  fflush(stdout);
  const pid_t pid = fork();
  if (pid < 0) {
    perror("pages16k_check: fork");
    return 2;
  }
  if (pid == 0) {
    execvp(argv[0], argv);
    fprintf(stderr, "pages16k_check: cannot start %s: %s\n", argv[0], strerror(errno));
    _exit(2);
  }
  int status;
  while (waitpid(pid, &status, 0) < 0)
    if (errno != EINTR) {
      perror("pages16k_check: waitpid");
      return 2;
    }
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

int main(int argc, char** argv) {
  if (argc >= 3 && strcmp(argv[1], "run") == 0) return Run(argv + 2);
  if (argc != 2 || (strcmp(argv[1], "shim") != 0 && strcmp(argv[1], "none") != 0)) {
    fprintf(stderr, "usage: pages16k_check shim|none | run PROGRAM [ARG...]\n");
    return 2;
  }
  // Away from the folder it was started in, as the launcher goes to the
  // game's, before any call the library sees: started by a relative path,
  // it is still one of the library's programs.
  if (chdir("/") != 0) {
    perror("pages16k_check: chdir");
    return 2;
  }
  const int want = strcmp(argv[1], "shim") == 0;
  int wrong = 0;
  for (size_t i = 0; i < sizeof rules / sizeof rules[0]; ++i) {
    why[0] = 0;
    const int holds = rules[i].holds();
    printf("%s: %s%s%s\n", holds ? "holds" : "broken", rules[i].name, why[0] ? ": " : "", why);
    if (holds != want) {
      printf("FAIL: %s %s\n", rules[i].name, want ? "does not hold with the library" : "holds without the library");
      ++wrong;
    }
  }
  return wrong ? 1 : 0;
}
