/* Host stand-ins for the kernel32 functions of include/tg.h, so that a guest's
 * C also builds with gcc -m32 and runs on the host as the result oracle.
 * The process starts the way a Windows one does for these guests: x87
 * control word 0x027F (53-bit precision, all exceptions masked), the DLL's
 * DllMain called for process attach, then the guest's entry. */
#include "tg.h"

#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

static char *g_command_line;

HANDLE TG_STDCALL GetStdHandle(DWORD which) {
  switch (which) {
    case (DWORD)-10: return (HANDLE)(intptr_t)1;
    case (DWORD)-11: return (HANDLE)(intptr_t)2;
    case (DWORD)-12: return (HANDLE)(intptr_t)3;
  }
  return (HANDLE)(intptr_t)-1;
}

BOOL TG_STDCALL WriteFile(HANDLE file, const void *data, DWORD size, DWORD *written, void *overlapped) {
  (void)overlapped;
  ssize_t n = write((int)(intptr_t)file - 1, data, size);
  if (written) *written = n > 0 ? (DWORD)n : 0;
  return n >= 0;
}

char *TG_STDCALL GetCommandLineA(void) { return g_command_line; }

HANDLE TG_STDCALL GetProcessHeap(void) { return (HANDLE)(intptr_t)0x10000; }

void *TG_STDCALL HeapAlloc(HANDLE heap, DWORD flags, size_t size) {
  (void)heap;
  return (flags & TG_HEAP_ZERO_MEMORY) ? calloc(1, size ? size : 1) : malloc(size ? size : 1);
}

BOOL TG_STDCALL HeapFree(HANDLE heap, DWORD flags, void *block) {
  (void)heap;
  (void)flags;
  free(block);
  return 1;
}

struct shim_thread {
  pthread_t id;
  TG_THREAD_START start;
  void *param;
  int joined;
};

static void *thread_main(void *arg) {
  struct shim_thread *t = arg;
  return (void *)(uintptr_t)t->start(t->param);
}

HANDLE TG_STDCALL CreateThread(void *security, size_t stack, TG_THREAD_START start, void *param, DWORD flags,
                               DWORD *thread_id) {
  (void)security;
  (void)stack;
  if (flags != 0) abort(); /* suspended start is not used by the guests */
  struct shim_thread *t = calloc(1, sizeof *t);
  t->start = start;
  t->param = param;
  if (pthread_create(&t->id, 0, thread_main, t) != 0) {
    free(t);
    return 0;
  }
  if (thread_id) *thread_id = (DWORD)(uintptr_t)t;
  return t;
}

DWORD TG_STDCALL WaitForSingleObject(HANDLE object, DWORD millis) {
  struct shim_thread *t = object;
  if (millis != TG_INFINITE) abort(); /* only infinite waits are used */
  if (!t->joined) {
    pthread_join(t->id, 0);
    t->joined = 1;
  }
  return TG_WAIT_OBJECT_0;
}

BOOL TG_STDCALL CloseHandle(HANDLE object) {
  struct shim_thread *t = object;
  if (!t->joined) pthread_detach(t->id);
  free(t);
  return 1;
}

void TG_STDCALL ExitProcess(unsigned code) { _exit((int)code); }

/* Present when the DLL of a guest pair is linked into its native twin. */
extern BOOL TG_STDCALL DllMain(HANDLE module, DWORD reason, void *reserved) __attribute__((weak));

int main(int argc, char **argv) {
  size_t len = 1;
  for (int i = 0; i < argc; i++) len += strlen(argv[i]) + 3;
  g_command_line = calloc(1, len);
  for (int i = 0; i < argc; i++) {
    int quote = strchr(argv[i], ' ') != 0;
    if (i) strcat(g_command_line, " ");
    if (quote) strcat(g_command_line, "\"");
    strcat(g_command_line, argv[i]);
    if (quote) strcat(g_command_line, "\"");
  }
#if defined(__i386__) || defined(__x86_64__)
  unsigned short cw = 0x027F;
  __asm__ volatile("fldcw %0" : : "m"(cw));
#endif
  /* Elsewhere doubles already round to 53 bits, as that control word asks. */
  if (DllMain && !DllMain((HANDLE)(intptr_t)0x10000000, 1, 0)) return 1;
  tg_start();
  return 0;
}
