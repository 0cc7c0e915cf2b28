/* Preloaded into a test's program: each fsync(), unlink() and unlinkat() it
 * makes is added to the file CALLS_LOG names, one line each ("fsync PATH",
 * "unlink PATH"), before the call is passed on, so that the test sees the
 * order in which one file was kept on the disk and another removed.
 * With CALLS_FAIL_UNDER naming a folder, it also refuses what a disk that
 * fails refuses, for files below that folder only: fsync() and fdatasync()
 * fail with the error CALLS_FAIL_SYNC names (EIO, ENOSPC or EDQUOT: a
 * server's disk full under sshfs or NFS, the write-back failing), and
 * write(), pwrite() and writev() with the one CALLS_FAIL_WRITE names (the
 * user's quota used up). */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/uio.h>
#include <unistd.h>

static void note(const char *what, const char *path) {
  const char *log = getenv("CALLS_LOG");
  if (!log) return;
  const int saved = errno;
  char line[4200];
  const int n = snprintf(line, sizeof line, "%s %s\n", what, path);
  const int fd = open(log, O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd >= 0) {
    if (n > 0) (void)!write(fd, line, (size_t)n < sizeof line ? (size_t)n : sizeof line - 1);
    close(fd);
  }
  errno = saved;
}

static void fd_path(int fd, char *path, size_t size) {
  char link[64];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, size - 1);
  path[n > 0 ? n : 0] = 0;
}

/* The error the variable what names for a call on fd, or 0 to pass it on. */
static int refused(const char *what, int fd) {
  const char *under = getenv("CALLS_FAIL_UNDER"), *name = getenv(what);
  if (!under || !*under || !name) return 0;
  const int saved = errno;
  char path[4096];
  fd_path(fd, path, sizeof path);
  errno = saved;
  const size_t len = strlen(under);
  if (strncmp(path, under, len) != 0 || (path[len] != '/' && path[len] != 0)) return 0;
  return !strcmp(name, "EIO") ? EIO : !strcmp(name, "ENOSPC") ? ENOSPC : !strcmp(name, "EDQUOT") ? EDQUOT : 0;
}

#define REFUSE(what, fd)            \
  do {                              \
    const int e = refused(what, fd); \
    if (e) {                        \
      errno = e;                    \
      return -1;                    \
    }                               \
  } while (0)

int fsync(int fd) {
  char path[4096];
  fd_path(fd, path, sizeof path);
  note("fsync", path);
  REFUSE("CALLS_FAIL_SYNC", fd);
  int (*next)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  return next(fd);
}

int fdatasync(int fd) {
  REFUSE("CALLS_FAIL_SYNC", fd);
  int (*next)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fdatasync");
  return next(fd);
}

ssize_t write(int fd, const void *buf, size_t n) {
  REFUSE("CALLS_FAIL_WRITE", fd);
  ssize_t (*next)(int, const void *, size_t) = (ssize_t(*)(int, const void *, size_t))dlsym(RTLD_NEXT, "write");
  return next(fd, buf, n);
}

ssize_t pwrite(int fd, const void *buf, size_t n, off_t at) {
  REFUSE("CALLS_FAIL_WRITE", fd);
  ssize_t (*next)(int, const void *, size_t, off_t) =
      (ssize_t(*)(int, const void *, size_t, off_t))dlsym(RTLD_NEXT, "pwrite");
  return next(fd, buf, n, at);
}

ssize_t pwrite64(int fd, const void *buf, size_t n, off_t at) { return pwrite(fd, buf, n, at); }

ssize_t writev(int fd, const struct iovec *iov, int count) {
  REFUSE("CALLS_FAIL_WRITE", fd);
  ssize_t (*next)(int, const struct iovec *, int) =
      (ssize_t(*)(int, const struct iovec *, int))dlsym(RTLD_NEXT, "writev");
  return next(fd, iov, count);
}

int unlink(const char *path) {
  note("unlink", path);
  int (*next)(const char *) = (int (*)(const char *))dlsym(RTLD_NEXT, "unlink");
  return next(path);
}

int unlinkat(int dir, const char *path, int flags) {
  note("unlink", path);
  int (*next)(int, const char *, int) = (int (*)(int, const char *, int))dlsym(RTLD_NEXT, "unlinkat");
  return next(dir, path, flags);
}
