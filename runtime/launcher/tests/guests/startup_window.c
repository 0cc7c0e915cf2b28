/* startup_window.exe: opens a window, shows it, takes the messages waiting,
 * destroys it and says so on standard output; the first program of the
 * start-up tests that needs the host's window system. */
#include <windows.h>

static LRESULT CALLBACK window_proc(HWND h, UINT m, WPARAM wp, LPARAM lp) { return DefWindowProcA(h, m, wp, lp); }

static void say(const char *s) {
  DWORD n = 0, done;
  while (s[n]) n++;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), s, n, &done, 0);
}

int start(void) {
  WNDCLASSA wc = {0};
  wc.lpfnWndProc = window_proc;
  wc.hInstance = GetModuleHandleA(0);
  wc.lpszClassName = "startup";
  if (!RegisterClassA(&wc)) return 1;
  HWND w = CreateWindowExA(0, "startup", "Talvo startup", WS_OVERLAPPEDWINDOW, 0, 0, 200, 150, 0, 0, wc.hInstance, 0);
  if (!w) return 2;
  ShowWindow(w, SW_SHOW);
  MSG msg;
  while (PeekMessageA(&msg, 0, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
  if (!DestroyWindow(w)) return 3;
  say("window shown and destroyed\n");
  return 0;
}
