/* A host library for the launcher's --lib that starts a thread of its own
 * as it loads, as a library may: the end signals must already be blocked
 * then, else a SIGTERM taken by this thread kills the game unsaved. */
#include <pthread.h>
#include <unistd.h>

static void *idle(void *arg) {
  for (;;) pause();
  return arg;
}

__attribute__((constructor)) static void start_thread(void) {
  pthread_t t;
  if (pthread_create(&t, 0, idle, 0) == 0) pthread_detach(t);
}
