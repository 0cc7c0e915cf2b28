/* Preloaded into the launcher: an open of a hang report waits, as on a
 * frozen disk, until the file BLOCK_REPORT_RELEASE names exists; the file
 * BLOCK_REPORT_BLOCKED is made as the wait begins. Other opens go through. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdarg.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

/* Replaces the four open calls of the process it is preloaded into. Each wrapper reads the
   optional mode, hands the path to wait_if_report and then forwards to the next definition found
   by dlsym. The wait applies only if both environment variables are set and the path contains
   "/hangs/hang-"; it then polls every 10 ms, without a time limit. */
static void wait_if_report(const char* path) {
  const char* release = getenv("BLOCK_REPORT_RELEASE");
  const char* blocked = getenv("BLOCK_REPORT_BLOCKED");
  if (!path || !release || !blocked || !strstr(path, "/hangs/hang-")) return;
  int (*real_open)(const char*, int, ...) = (int (*)(const char*, int, ...))dlsym(RTLD_NEXT, "open");
  /* Made through the real open and before the polling, so whoever sees the marker knows the open
     is being held. Failing to create it does not cancel the wait. */
  int fd = real_open(blocked, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) close(fd);
  while (access(release, F_OK) != 0) usleep(10000);
}

static mode_t mode_of(int flags, va_list ap) {
  /* The mode argument is passed only with these flags, and reading an absent one is undefined.
     O_TMPFILE shares a bit with O_DIRECTORY, hence the comparison with the whole mask. */
  return (flags & O_CREAT) || (flags & O_TMPFILE) == O_TMPFILE ? (mode_t)va_arg(ap, int) : 0;
}

#define OPEN_LIKE(name)                                                   \
  int name(const char* path, int flags, ...) {                            \
    va_list ap;                                                           \
    va_start(ap, flags);                                                  \
    mode_t mode = mode_of(flags, ap);                                     \
    va_end(ap);                                                           \
    wait_if_report(path);                                                 \
    int (*real)(const char*, int, ...) = dlsym(RTLD_NEXT, #name);         \
    return real(path, flags, mode);                                       \
  }
#define OPENAT_LIKE(name)                                                 \
  int name(int dir, const char* path, int flags, ...) {                   \
    va_list ap;                                                           \
    va_start(ap, flags);                                                  \
    mode_t mode = mode_of(flags, ap);                                     \
    va_end(ap);                                                           \
    wait_if_report(path);                                                 \
    int (*real)(int, const char*, int, ...) = dlsym(RTLD_NEXT, #name);    \
    return real(dir, path, flags, mode);                                  \
  }

OPEN_LIKE(open)
OPEN_LIKE(open64)
OPENAT_LIKE(openat)
OPENAT_LIKE(openat64)
