// Preloaded into a lift by the output test: stops the process (SIGSTOP) the
// first time it is about to rename a temporary over its file, so that the
// test can signal it at a moment when a temporary exists.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <signal.h>
#include <stdio.h>
#include <string.h>

int rename(const char* from, const char* to) {
  static int stopped;
  const size_t n = strlen(from);
  if (!stopped && n > 4 && strcmp(from + n - 4, ".tmp") == 0) {
    stopped = 1;
    raise(SIGSTOP);
  }
  int (*real)(const char*, const char*) = (int (*)(const char*, const char*))dlsym(RTLD_NEXT, "rename");
  return real(from, to);
}
