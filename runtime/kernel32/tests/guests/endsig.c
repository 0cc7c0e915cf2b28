/* endsig.exe: a game ended by the host's signals, which the runtime raises
 * as Windows' console control events. Built twice: as a console program
 * (kernel32 and advapi32) and, with ENDSIG_WINDOW, as one that loads user32
 * and has a top-level window. Modes (the first argument):
 *   set        sets the REG_DWORD values v0 .. v39 of HKCU\Software\EndSig,
 *              prints "set" and waits;
 *   handlers   registers handlers (one removed again), prints "ready" and
 *              waits for a control event: the latest handler prints the
 *              event, whether it runs on a thread of its own, sets the
 *              value "handled", and answers TRUE. After a Ctrl-C the main
 *              thread prints "goes on" and returns 0;
 *   stubborn   ignores Ctrl-C (SetConsoleCtrlHandler(NULL, TRUE)), sets
 *              the values, and its handler never returns from any other
 *              event: prints "set", then "stuck <event>" in the handler;
 *   window     (ENDSIG_WINDOW) a window whose procedure prints
 *              WM_QUERYENDSESSION and WM_ENDSESSION with their parameters
 *              and sets the value "ended" at WM_ENDSESSION, a console
 *              handler that prints what it gets; prints "ready" and pumps
 *              messages. */
#include "w32_guest.h"

static DWORD main_thread;
static HANDLE handled;

static HKEY open_key(void) {
  HKEY key = 0;
  RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\EndSig", 0, 0, 0, KEY_ALL_ACCESS, 0, &key, 0);
  return key;
}

static void set_value(const char *name, DWORD v) {
  HKEY key = open_key();
  RegSetValueExA(key, name, 0, REG_DWORD, (const BYTE *)&v, sizeof v);
  RegCloseKey(key);
}

static void set_values(void) {
  HKEY key = open_key();
  long errors = key == 0;
  for (DWORD i = 0; i < 40 && key; i++) {
    char name[4] = {'v', (char)('0' + i / 10), (char)('0' + i % 10), 0};
    errors += RegSetValueExA(key, name, 0, REG_DWORD, (const BYTE *)&i, sizeof i) != ERROR_SUCCESS;
  }
  RegCloseKey(key);
  w32_puts(errors ? "set errors\n" : "set\n");
}

static BOOL WINAPI never_called(DWORD event) {
  (void)event;
  w32_puts("removed handler called\n");
  return FALSE;
}

static BOOL WINAPI passes(DWORD event) {
  (void)event;
  w32_puts("earlier handler called\n");
  return FALSE;
}

static BOOL WINAPI answers(DWORD event) {
  w32_kv("handler event", (long)event);
  w32_kv("own thread", GetCurrentThreadId() != main_thread);
  set_value("handled", event);
  /* A closed console or a logoff ends the process whatever the answer: the
   * main thread waits for that end, not for its own. */
  if (event == CTRL_C_EVENT) SetEvent(handled);
  return TRUE;
}

static BOOL WINAPI stuck(DWORD event) {
  w32_kv("stuck", (long)event);
  Sleep(INFINITE);
  return TRUE;
}

static void wait_forever(void) {
  for (;;) Sleep(1000);
}

#ifdef ENDSIG_WINDOW
static LRESULT CALLBACK proc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  if (msg == WM_QUERYENDSESSION) {
    w32_puts("WM_QUERYENDSESSION ");
    w32_kv("logoff", (lp & ENDSESSION_LOGOFF) != 0);
    w32_kv("own thread", GetCurrentThreadId() != main_thread);
    return TRUE;
  }
  if (msg == WM_ENDSESSION) {
    w32_puts("WM_ENDSESSION ");
    w32_kv("ending", (long)wp);
    set_value("ended", 1);
    return 0;
  }
  return DefWindowProcA(hwnd, msg, wp, lp);
}

static BOOL WINAPI console(DWORD event) {
  w32_kv("console handler", (long)event);
  return FALSE;
}

static int window(void) {
  WNDCLASSA wc = {0};
  wc.lpfnWndProc = proc;
  wc.lpszClassName = "endsig";
  RegisterClassA(&wc);
  CreateWindowExA(0, "endsig", "endsig", WS_OVERLAPPEDWINDOW, 0, 0, 160, 120, 0, 0, 0, 0);
  SetConsoleCtrlHandler(console, TRUE);
  w32_puts("ready\n");
  MSG m;
  while (GetMessageA(&m, 0, 0, 0) > 0) DispatchMessageA(&m);
  return 0;
}
#endif

int w32_main(void) {
  char mode[16];
  w32_arg(0, mode, sizeof mode);
  main_thread = GetCurrentThreadId();
  if (w32_streq(mode, "set")) {
    set_values();
    wait_forever();
  }
  if (w32_streq(mode, "handlers")) {
    handled = CreateEventA(0, TRUE, FALSE, 0);
    SetConsoleCtrlHandler(passes, TRUE);
    SetConsoleCtrlHandler(answers, TRUE);
    SetConsoleCtrlHandler(never_called, TRUE);
    w32_kv("removed", SetConsoleCtrlHandler(never_called, FALSE));
    w32_row("removed again", SetConsoleCtrlHandler(never_called, FALSE));
    w32_puts("ready\n");
    WaitForSingleObject(handled, INFINITE);
    w32_puts("goes on\n");
    return 0;
  }
  if (w32_streq(mode, "stubborn")) {
    SetConsoleCtrlHandler(0, TRUE);
    SetConsoleCtrlHandler(stuck, TRUE);
    set_values();
    wait_forever();
  }
#ifdef ENDSIG_WINDOW
  if (w32_streq(mode, "window")) return window();
#endif
  w32_puts("usage: endsig set|handlers|stubborn|window\n");
  return 2;
}
