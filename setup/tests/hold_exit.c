// Preloaded into Orindel by the window exit test: once the process's own
// exit handlers have run (this one is registered before main, so it runs
// last), it touches HOLD_EXIT_MARKER and waits until HOLD_EXIT_GO exists
// (at most a minute), so that the test can take the display away while the
// process is ending. Its children (the chooser) inherit none of it.
#include <fcntl.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static char* marker;
static char* go;

static void hold(void) {
  int fd = open(marker, O_WRONLY | O_CREAT, 0644);
  if (fd >= 0) close(fd);
  for (int i = 0; i < 1200 && access(go, F_OK) != 0; ++i) usleep(50 * 1000);
}

__attribute__((constructor)) static void registerHold(void) {
  const char* m = getenv("HOLD_EXIT_MARKER");
  const char* g = getenv("HOLD_EXIT_GO");
  if (m == NULL || g == NULL) return;
  marker = strdup(m);
  go = strdup(g);
  unsetenv("HOLD_EXIT_MARKER");
  unsetenv("HOLD_EXIT_GO");
  unsetenv("LD_PRELOAD");
  atexit(hold);
}
