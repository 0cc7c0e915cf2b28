/* procend.exe: the end of a process, one way a run (its argument), with
 * pe_a.dll and pe_b.dll imported (initialised in that order) and pe_c.dll
 * loaded with LoadLibraryA. ExitProcess's documentation: the other threads
 * end, then every loaded DLL's entry point is called with
 * DLL_PROCESS_DETACH (lpReserved non-NULL); ExitThread's: the process ends
 * when its last thread ends, with that thread's exit code. The C runtime
 * ends the process when the entry point returns. */
#include "w32_guest.h"

void pe_watch_a(HANDLE thread);
void pe_exit_in_detach_b(UINT code);

static HANDLE never;

static DWORD WINAPI spin(void *p) {
  (void)p;
  for (;;) {
  }
  return 0;
}

static DWORD WINAPI blocked(void *p) {
  (void)p;
  WaitForSingleObject(never, INFINITE);
  return 0;
}

/* Outlives the main thread, then ends the process itself. */
static DWORD WINAPI late_exit(void *p) {
  (void)p;
  Sleep(500);
  w32_puts("worker wrote\n");
  ExitProcess(9);
  return 0;
}

/* Outlives the main thread and is the last to end. */
static DWORD WINAPI late_return(void *p) {
  (void)p;
  Sleep(500);
  w32_puts("last thread ends\n");
  return 7;
}

static volatile int *volatile nowhere;

int w32_main(void) {
  char arg[32];
  w32_arg(0, arg, sizeof arg);
  never = CreateEventA(0, TRUE, FALSE, 0);
  HMODULE c = LoadLibraryA("pe_c.dll");
  w32_puts(c ? "loaded\n" : "not loaded\n");
  if (w32_streq(arg, "exit")) {
    /* Both threads still run when ExitProcess is called. */
    pe_watch_a(CreateThread(0, 0, spin, 0, 0, 0));
    CreateThread(0, 0, blocked, 0, 0, 0);
    Sleep(50);
    ExitProcess(3);
  }
  if (w32_streq(arg, "freed")) {
    FreeLibrary(c);
    ExitProcess(3);
  }
  if (w32_streq(arg, "again")) {
    pe_exit_in_detach_b(5);
    ExitProcess(3);
  }
  if (w32_streq(arg, "return")) return 4;
  if (w32_streq(arg, "main-exits-thread")) {
    CreateThread(0, 0, late_exit, 0, 0, 0);
    ExitThread(0);
  }
  if (w32_streq(arg, "last-thread")) {
    CreateThread(0, 0, late_return, 0, 0, 0);
    ExitThread(0);
  }
  if (w32_streq(arg, "crash")) *nowhere = 1;
  return 1;
}

/* The entry point: returns w32_main's code, as a C runtime's start-up
 * returns main's to ExitProcess. */
DWORD pe_start(void) { return (DWORD)w32_main(); }
