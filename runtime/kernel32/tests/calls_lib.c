/* Preloaded into a test's program: each fsync(), unlink() and unlinkat() it
 * makes is added to the file CALLS_LOG names, one line each ("fsync PATH",
 * "unlink PATH"), before the call is passed on, so that the test sees the
 * order in which one file was kept on the disk and another removed. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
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

int fsync(int fd) {
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  path[n > 0 ? n : 0] = 0;
  note("fsync", path);
  int (*next)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  return next(fd);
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
