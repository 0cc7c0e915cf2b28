/* endsig.exe: a game ended by the host's signals, which the runtime raises
 * as Windows' console control events. Built three times: as a console
 * program (kernel32 and advapi32), with ENDSIG_WINDOW as one that loads
 * user32 and has a top-level window, and with ENDSIG_GDI as a console
 * program that loads gdi32 but not user32. Modes (the first argument):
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
 *   order      registers a handler twice with another between and removes
 *              it once, prints "ready" and waits: each handler prints its
 *              name and passes the event on;
 *   window     (ENDSIG_WINDOW) a top-level window with a child window of
 *              the same class, whose procedure prints WM_QUERYENDSESSION
 *              and WM_ENDSESSION with their parameters and sets the value
 *              "ended" at WM_ENDSESSION, a console handler that prints what
 *              it gets; prints "ready" and pumps messages;
 *   gdi        (ENDSIG_GDI, built with gdi32 and without user32) takes a
 *              stock brush, registers a console handler that prints what
 *              it gets, prints "ready" and waits. */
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

static BOOL WINAPI twice(DWORD event) {
  (void)event;
  w32_puts("twice\n");
  return FALSE;
}

static BOOL WINAPI between(DWORD event) {
  (void)event;
  w32_puts("between\n");
  return FALSE;
}

#if defined(ENDSIG_WINDOW) || defined(ENDSIG_GDI)
static BOOL WINAPI console(DWORD event) {
  w32_kv("console handler", (long)event);
  return FALSE;
}
#endif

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

static int window(void) {
  WNDCLASSA wc = {0};
  wc.lpfnWndProc = proc;
  wc.lpszClassName = "endsig";
  RegisterClassA(&wc);
  HWND top = CreateWindowExA(0, "endsig", "endsig", WS_OVERLAPPEDWINDOW, 0, 0, 160, 120, 0, 0, 0, 0);
  /* A child is no top-level window: the session's end is not asked of it. */
  CreateWindowExA(0, "endsig", "child", WS_CHILD | WS_VISIBLE, 0, 0, 40, 30, top, 0, 0, 0);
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
  if (w32_streq(mode, "order")) {
    SetConsoleCtrlHandler(twice, TRUE);
    SetConsoleCtrlHandler(between, TRUE);
    SetConsoleCtrlHandler(twice, TRUE);
    SetConsoleCtrlHandler(twice, FALSE);
    w32_puts("ready\n");
    wait_forever();
  }
#ifdef ENDSIG_WINDOW
  if (w32_streq(mode, "window")) return window();
#endif
#ifdef ENDSIG_GDI
  if (w32_streq(mode, "gdi")) {
    w32_kv("brush", GetStockObject(WHITE_BRUSH) != 0);
    SetConsoleCtrlHandler(console, TRUE);
    w32_puts("ready\n");
    wait_forever();
  }
#endif
  w32_puts("usage: endsig set|handlers|stubborn|order|window|gdi\n");
  return 2;
}
