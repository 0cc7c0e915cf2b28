// Preloaded into Orindel by the window test: every frame presented adds one
// byte to the file COUNT_FRAMES_FILE; once the file COUNT_FRAMES_PAUSE
// exists, the process removes it and stops itself (SIGSTOP) right after the
// next frame, so that the test changes the window between two frames and
// then sees whether any frame was drawn after.
#define _GNU_SOURCE
#include <dlfcn.h>
#include <fcntl.h>
#include <signal.h>
#include <stdbool.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static char* file;
static char* pause_file;

__attribute__((constructor)) static void start(void) {
  const char* f = getenv("COUNT_FRAMES_FILE");
  const char* p = getenv("COUNT_FRAMES_PAUSE");
  if (f == NULL || p == NULL) return;
  file = strdup(f);
  pause_file = strdup(p);
  // The children (the chooser, the build) count nothing.
  unsetenv("COUNT_FRAMES_FILE");
  unsetenv("COUNT_FRAMES_PAUSE");
  unsetenv("LD_PRELOAD");
}

bool SDL_RenderPresent(void* renderer) {
  static bool (*real)(void*);
  if (real == NULL) real = (bool (*)(void*))dlsym(RTLD_NEXT, "SDL_RenderPresent");
  bool ok = real(renderer);
  if (file != NULL) {
    int fd = open(file, O_WRONLY | O_CREAT | O_APPEND, 0644);
    if (fd >= 0) {
      (void)!write(fd, "f", 1);
      close(fd);
    }
    if (unlink(pause_file) == 0) kill(getpid(), SIGSTOP);
  }
  return ok;
}
