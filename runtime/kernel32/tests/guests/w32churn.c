/* w32churn.exe: threads made and ended by the thousand, as a game that
 * plays for hours makes them: CreateThread, WaitForSingleObject, the exit
 * code, CloseHandle. After a first round and after a longer second one it
 * writes "round N" and waits for a line on standard input, so that the
 * test can sample the host process between rounds. The first argument is
 * the number of threads of the second round. */
#include "w32_guest.h"

static DWORD WINAPI quick(void *p) { return (DWORD)(ULONG_PTR)p; }

/* n threads one after another; the number whose exit code was wrong. */
static int round_of(unsigned n) {
  int wrong = 0;
  for (unsigned i = 0; i < n; i++) {
    HANDLE h = CreateThread(0, 0, quick, (void *)(ULONG_PTR)(i + 1), 0, 0);
    if (!h) return -1;
    DWORD code = 0;
    WaitForSingleObject(h, INFINITE);
    GetExitCodeThread(h, &code);
    wrong += code != i + 1;
    CloseHandle(h);
  }
  return wrong;
}

static void handshake(const char *line) {
  char c;
  DWORD got = 0;
  w32_puts(line);
  ReadFile(GetStdHandle(STD_INPUT_HANDLE), &c, 1, &got, 0);
}

int w32_main(void) {
  char buf[16];
  unsigned n = w32_atou(w32_arg(0, buf, sizeof buf));
  if (n == 0) n = 1000;
  w32_kv("first round wrong", round_of(200));
  handshake("round 1\n");
  w32_kv("second round wrong", round_of(n));
  handshake("round 2\n");
  return 0;
}
