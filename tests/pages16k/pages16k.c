// LD_PRELOAD library: the process sees the host memory rules of a machine
// with 16 KiB pages (the target's) on a host with 4 KiB ones, so that the
// suite can catch code that assumes 4 KiB host pages.
//   - sysconf(_SC_PAGESIZE), getpagesize() and getauxval(AT_PAGESZ) say 16384;
//   - mmap with MAP_FIXED at, or with a file offset, not on a 16 KiB
//     boundary, and munmap, mprotect, madvise, msync, mremap and mincore at
//     an address not on one, fail with EINVAL, as the kernel there fails
//     them; mincore gives one byte a 16 KiB page;
//   - lengths are rounded up to whole 16 KiB pages, and the mappings mmap
//     and mremap place themselves start on a 16 KiB boundary.
// What calls the kernel without the C library's exported functions (the
// dynamic loader, the C library's own allocations, raw system calls) keeps
// the real rules, and /proc still counts 4 KiB pages.
// With PAGES16K_PROGRAMS set to a folder, only programs whose executable is
// in it get the rules (the build's own: the launcher, the test programs);
// the host's tools they start (the X server, Python, the shell) keep the
// real ones, as they would on the target.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdint.h>
#include <stdlib.h>
#include <string.h>
#include <sys/auxv.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#define PAGE ((uintptr_t)16384)
#define EXPORT __attribute__((visibility("default")))
// Only x86-64 maps below 2 GiB on request; elsewhere the flag is none.
#ifndef MAP_32BIT
#define MAP_32BIT 0
#endif

// Whether this process gets the rules: decided once, on the first call
// (at the latest as the library loads, below).
static int On(void) {
  static volatile int on = -1;
  if (on >= 0) return on;
  const char* folder = getenv("PAGES16K_PROGRAMS");
  int yes = 1;
  if (folder && *folder) {
    char exe[4096];
    // readlinkat: aarch64 has no readlink call. Under qemu-user the call
    // names the emulated program, not the emulator.
    const long n = syscall(SYS_readlinkat, AT_FDCWD, "/proc/self/exe", exe, sizeof exe - 1);
    const size_t len = strlen(folder);
    yes = n > 0 && (size_t)n > len && strncmp(exe, folder, len) == 0 && (folder[len - 1] == '/' || exe[len] == '/');
  }
  on = yes;
  return yes;
}

// Decided as the library loads, in the folder the program was started
// from: qemu-user names the program by the path it was started with, which
// names another file, or none, once the program has changed folder.
__attribute__((constructor)) static void Decide(void) { On(); }

static int Misaligned(const void* p) { return ((uintptr_t)p & (PAGE - 1)) != 0; }

// A length in whole pages; 0 when rounding it up overflows.
static size_t Whole(size_t len) { return len > SIZE_MAX - (PAGE - 1) ? 0 : (len + PAGE - 1) & ~(PAGE - 1); }

static void* Fail(int e) {
  errno = e;
  return MAP_FAILED;
}

static void* RealMmap(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
  return (void*)syscall(SYS_mmap, addr, len, prot, flags, fd, off);
}

static int RealMunmap(void* addr, size_t len) { return (int)syscall(SYS_munmap, addr, len); }

// An address range of len bytes starting on a page boundary, held by a
// no-access mapping that the caller replaces (MAP_FIXED) and trims; near
// the hint when it can be. Its start, or MAP_FAILED.
static void* AlignedHole(void* hint, size_t len, int flags) {
  const size_t span = len + PAGE;
  void* r = RealMmap(hint, span, PROT_NONE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE | (flags & MAP_32BIT), -1, 0);
  if (r == MAP_FAILED) return r;
  const uintptr_t lo = (uintptr_t)r, a = (lo + PAGE - 1) & ~(PAGE - 1);
  if (a > lo) RealMunmap(r, a - lo);
  if (lo + span > a + len) RealMunmap((void*)(a + len), lo + span - (a + len));
  return (void*)a;
}

EXPORT void* mmap(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
  if (!On()) return RealMmap(addr, len, prot, flags, fd, off);
  if ((uint64_t)off & (PAGE - 1)) return Fail(EINVAL);
  if ((flags & (MAP_FIXED | MAP_FIXED_NOREPLACE)) && Misaligned(addr)) return Fail(EINVAL);
  if (len == 0) return Fail(EINVAL);
  const size_t whole = Whole(len);
  if (whole == 0) return Fail(ENOMEM);
  if (flags & (MAP_FIXED | MAP_FIXED_NOREPLACE)) return RealMmap(addr, whole, prot, flags, fd, off);
  // Most places the kernel picks are on a boundary already; the others are
  // given back and a range that is taken instead.
  void* p = RealMmap(addr, whole, prot, flags, fd, off);
  if (p == MAP_FAILED || !Misaligned(p)) return p;
  RealMunmap(p, whole);
  void* hole = AlignedHole(addr, whole, flags);
  if (hole == MAP_FAILED) return hole;
  p = RealMmap(hole, whole, prot, flags | MAP_FIXED, fd, off);
  if (p == MAP_FAILED) {
    const int e = errno;
    RealMunmap(hole, whole);
    errno = e;
  }
  return p;
}

EXPORT void* mmap64(void* addr, size_t len, int prot, int flags, int fd, off_t off) {
  return mmap(addr, len, prot, flags, fd, off);
}

// The calls on a range: EINVAL off a boundary, the length in whole pages.
#define RANGE_CALL(name, extra_params, extra_args)                        \
  EXPORT int name(void* addr, size_t len extra_params) {                  \
    if (!On()) return (int)syscall(SYS_##name, addr, len extra_args);     \
    if (Misaligned(addr)) {                                               \
      errno = EINVAL;                                                     \
      return -1;                                                          \
    }                                                                     \
    const size_t whole = Whole(len);                                      \
    if (len != 0 && whole == 0) {                                         \
      errno = ENOMEM;                                                     \
      return -1;                                                          \
    }                                                                     \
    return (int)syscall(SYS_##name, addr, whole extra_args);              \
  }
#define COMMA ,
RANGE_CALL(munmap, , )
RANGE_CALL(mprotect, COMMA int prot, COMMA prot)
RANGE_CALL(madvise, COMMA int advice, COMMA advice)
RANGE_CALL(msync, COMMA int flags, COMMA flags)

static unsigned long RealAuxval(unsigned long type) {
  static unsigned long (*real)(unsigned long);
  if (!real) real = (unsigned long (*)(unsigned long))dlsym(RTLD_NEXT, "getauxval");
  return real(type);
}

// The kernel's own page size.
static size_t RealPage(void) { return (size_t)RealAuxval(AT_PAGESZ); }

// One byte a 16 KiB page, resident when any of the kernel's pages in it is.
EXPORT int mincore(void* addr, size_t len, unsigned char* vec) {
  if (!On()) return (int)syscall(SYS_mincore, addr, len, vec);
  if (Misaligned(addr)) {
    errno = EINVAL;
    return -1;
  }
  const size_t real = RealPage();
  const size_t whole = Whole(len), per = PAGE / real;
  unsigned char piece[1024];
  for (size_t done = 0; done < whole;) {
    const size_t n = whole - done < sizeof piece * real ? whole - done : sizeof piece * real;
    if (syscall(SYS_mincore, (char*)addr + done, n, piece) != 0) return -1;
    for (size_t i = 0; i < n / real; i += per) {
      unsigned char r = 0;
      for (size_t j = 0; j < per; ++j) r |= piece[i + j] & 1;
      vec[(done + i * real) / PAGE] = r;
    }
    done += n;
  }
  return 0;
}

EXPORT void* mremap(void* old, size_t old_len, size_t new_len, int flags, ...) {
  void* want = NULL;
  if (flags & MREMAP_FIXED) {
    va_list ap;
    va_start(ap, flags);
    want = va_arg(ap, void*);
    va_end(ap);
  }
  if (!On()) return (void*)syscall(SYS_mremap, old, old_len, new_len, flags, want);
  if (Misaligned(want)) return Fail(EINVAL);
  if (Misaligned(old)) return Fail(EINVAL);
  // An old length of 0 asks for a second mapping of a shared one: kept.
  const size_t from = old_len ? Whole(old_len) : 0, to = Whole(new_len);
  if ((old_len && !from) || !to) return Fail(new_len ? ENOMEM : EINVAL);
  void* p = (void*)syscall(SYS_mremap, old, from, to, flags, want);
  if (p == MAP_FAILED || !Misaligned(p)) return p;
  // Moved to a place off a boundary: moved once more, onto one.
  void* hole = AlignedHole(NULL, to, 0);
  if (hole == MAP_FAILED) return p;  // it stays where it works, if misplaced
  void* q = (void*)syscall(SYS_mremap, p, to, to, MREMAP_MAYMOVE | MREMAP_FIXED, hole);
  if (q == MAP_FAILED) {
    RealMunmap(hole, to);
    return p;
  }
  return q;
}

EXPORT long sysconf(int name) {
  if (name == _SC_PAGESIZE && On()) return (long)PAGE;
  static long (*real)(int);
  if (!real) real = (long (*)(int))dlsym(RTLD_NEXT, "sysconf");
  return real(name);
}

EXPORT unsigned long getauxval(unsigned long type) {
  if (type == AT_PAGESZ && On()) return PAGE;
  return RealAuxval(type);
}

EXPORT int getpagesize(void) { return (int)getauxval(AT_PAGESZ); }
