/* Preloaded into the launcher: the first fsync() of a registry save's new
 * file ("registry.txt.tmp.<pid>") blocks, as on a frozen or hung disk,
 * until the file REGSAVE_GATE names exists; while it blocks, the file
 * REGSAVE_GATE.held exists. Every later call is passed on at once. */
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static int held_once;

int fsync(int fd) {
  const char *gate = getenv("REGSAVE_GATE");
  char link[64], path[4096];
  snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
  const ssize_t n = readlink(link, path, sizeof path - 1);
  path[n > 0 ? n : 0] = 0;
  if (gate && strstr(path, "registry.txt.tmp.") && !__atomic_exchange_n(&held_once, 1, __ATOMIC_SEQ_CST)) {
    char held[4200];
    snprintf(held, sizeof held, "%s.held", gate);
    const int h = open(held, O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (h >= 0) close(h);
    while (access(gate, F_OK) != 0) usleep(5000);
  }
  int (*next)(int) = (int (*)(int))dlsym(RTLD_NEXT, "fsync");
  return next(fd);
}
