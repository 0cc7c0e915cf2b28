/* A buggy game's window calls, each printed with its result and last error:
 * a minimise and a restore that both come while the game is not pumping
 * (a scripted test input gives them at once), GetMessageA on a window that
 * is gone (main thread and a worker), DestroyWindow re-entered from the
 * window's own WM_DESTROY, the Win32 calls on a destroyed window, window
 * longs outside the extra bytes and SetCursorPos outside the screen and a
 * ClipCursor rectangle. Every value expected is what Windows documents. */
#include "w32_guest.h"

static HWND nested_target, watched;
static int destroys, logging;
static long nested_result = -2;
static char log_buf[128];
static unsigned log_len;

static void log_word(const char *s) {
  unsigned n = w32_len(s);
  if (log_len + n + 1 >= sizeof log_buf) return;
  if (log_len) log_buf[log_len++] = ' ';
  while (*s) log_buf[log_len++] = *s++;
}

static LRESULT CALLBACK wndproc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  if (m == WM_DESTROY && h == nested_target) {
    destroys++;
    /* The window is being destroyed: a second DestroyWindow must fail
     * instead of sending WM_DESTROY again. */
    nested_result = DestroyWindow(h);
  }
  if (logging && h == watched) {
    if (m == WM_SYSCOMMAND) log_word((wp & 0xFFF0) == SC_MINIMIZE ? "sc=minimize" : "sc=restore");
    if (m == WM_SIZE) log_word(wp == SIZE_MINIMIZED ? "size=minimized" : wp == SIZE_RESTORED ? "size=restored" : "size=other");
  }
  return DefWindowProcA(h, m, wp, lp);
}

/* "name=result,last_error" */
static void result(const char *name, long r) {
  DWORD e = w32_last_error();
  w32_puts(name);
  w32_puts("=");
  w32_dec(r);
  w32_puts(",");
  w32_dec((long)e);
  w32_puts("\n");
}

static HWND gone;
static long worker_gone, worker_gone_err, worker_never, worker_never_err;

static DWORD WINAPI worker(void *arg) {
  MSG msg;
  (void)arg;
  SetLastError(0);
  worker_gone = (long)GetMessageA(&msg, gone, 0, 0);
  worker_gone_err = (long)GetLastError();
  SetLastError(0);
  worker_never = (long)GetMessageA(&msg, (HWND)0x7770, 0, 0);
  worker_never_err = (long)GetLastError();
  return 0;
}

static HWND make(const char *title, DWORD style) {
  return CreateWindowExA(0, "U32GoneClass", title, style, CW_USEDEFAULT, 0, 320, 240, 0, 0, 0, 0);
}

int w32_main(void) {
  WNDCLASSA wc = {0};
  MSG msg;
  RECT r;
  POINT p;
  HWND h, longs;
  HANDLE th;
  int sw, sh;
  unsigned i;

  wc.lpfnWndProc = wndproc;
  wc.lpszClassName = "U32GoneClass";
  wc.cbWndExtra = 8;
  RegisterClassA(&wc);

  /* "WM_SIZE ... SIZE_RESTORED: The window has been resized, but neither
   * the SIZE_MINIMIZED nor SIZE_MAXIMIZED value applies." The script gives
   * a minimise and a restore at once, before the first pump: both come, in
   * order, and the window ends restored. */
  h = make("Talvo u32gone", WS_OVERLAPPEDWINDOW);
  watched = h;
  ShowWindow(h, SW_SHOWNORMAL);
  PeekMessageA(&msg, 0, 0, 0, PM_NOREMOVE); /* the first pump takes both host events */
  PostMessageA(h, WM_USER, 0, 0);
  logging = 1;
  while (GetMessageA(&msg, 0, 0, 0) > 0 && msg.message != WM_USER) DispatchMessageA(&msg);
  logging = 0;
  w32_puts("minrestore: ");
  w32_write(log_buf, log_len);
  w32_puts("\n");
  w32_kv("minrestore.iconic", IsIconic(h));

  /* DestroyWindow: "The function sends WM_DESTROY and WM_NCDESTROY
   * messages to the window" -- once: the call from inside WM_DESTROY fails. */
  nested_target = h;
  w32_kv("destroy.outer", DestroyWindow(h));
  w32_kv("destroy.wm_destroy_count", destroys);
  w32_kv("destroy.nested", nested_result);
  w32_kv("destroy.is_window", IsWindow(h));
  gone = h;

  /* GetMessage: "If there is an error, the return value is -1. For example,
   * the function fails if hWnd is an invalid window handle". */
  SetLastError(0);
  result("getmessage.destroyed", (long)GetMessageA(&msg, gone, 0, 0));
  SetLastError(0);
  result("getmessage.never_valid", (long)GetMessageA(&msg, (HWND)0x7770, 0, 0));
  th = CreateThread(0, 0, worker, 0, 0, 0);
  WaitForSingleObject(th, INFINITE);
  CloseHandle(th);
  w32_puts("getmessage.worker_destroyed=");
  w32_dec(worker_gone);
  w32_puts(",");
  w32_dec(worker_gone_err);
  w32_puts("\ngetmessage.worker_never_valid=");
  w32_dec(worker_never);
  w32_puts(",");
  w32_dec(worker_never_err);
  w32_puts("\n");

  /* Calls on the destroyed window: each fails with
   * ERROR_INVALID_WINDOW_HANDLE ("Invalid window handle", 1400). */
  SetLastError(0);
  result("gone.DestroyWindow", DestroyWindow(gone));
  SetLastError(0);
  result("gone.PostMessageA", PostMessageA(gone, WM_USER, 0, 0));
  SetLastError(0);
  result("gone.SendMessageA", (long)SendMessageA(gone, WM_USER, 0, 0));
  SetLastError(0);
  result("gone.GetClientRect", GetClientRect(gone, &r));
  SetLastError(0);
  result("gone.SetWindowTextA", SetWindowTextA(gone, "x"));
  SetLastError(0);
  result("gone.SetTimer", (long)SetTimer(gone, 1, 100, 0));
  /* GetDC: "If the function fails, the return value is NULL." */
  w32_kv("gone.GetDC_is_null", GetDC(gone) == 0);

  /* SetWindowLong: "The function fails if ... nIndex is ... out of range":
   * with 8 extra bytes, indices 1000, -100 and 6 give 0 and
   * ERROR_INVALID_INDEX (1413), and nothing is written. */
  longs = make("Talvo u32gone longs", WS_POPUP);
  SetWindowLongA(longs, 4, 0x1234);
  {
    static const int bad[] = {1000, -100, 6};
    static const char *const names[] = {"1000", "-100", "6"};
    for (i = 0; i < 3; i++) {
      w32_puts("long.");
      w32_puts(names[i]);
      SetLastError(0);
      result(".set", SetWindowLongA(longs, bad[i], 0x5555));
      w32_puts("long.");
      w32_puts(names[i]);
      SetLastError(0);
      result(".get", GetWindowLongA(longs, bad[i]));
    }
  }
  SetLastError(0);
  result("long.4.get", GetWindowLongA(longs, 4));
  result("long.0.get", GetWindowLongA(longs, 0));
  DestroyWindow(longs);

  /* SetCursorPos: "If the new coordinates are not within the screen
   * rectangle set by the most recent ClipCursor function call, the system
   * automatically adjusts the coordinates so that the cursor stays within
   * the rectangle" -- and on the screen without one. */
  sw = GetSystemMetrics(SM_CXSCREEN);
  sh = GetSystemMetrics(SM_CYSCREEN);
  SetCursorPos(-50, sh + 1000);
  GetCursorPos(&p);
  w32_kv("cursor.screen.x", p.x);
  w32_kv("cursor.screen.y_is_bottom", p.y == sh - 1);
  SetCursorPos(sw + 5, -7);
  GetCursorPos(&p);
  w32_kv("cursor.screen.x_is_right", p.x == sw - 1);
  w32_kv("cursor.screen.y", p.y);
  r.left = 10, r.top = 20, r.right = 110, r.bottom = 120;
  ClipCursor(&r);
  SetCursorPos(500, 5);
  GetCursorPos(&p);
  w32_kv("cursor.clip.x", p.x);
  w32_kv("cursor.clip.y", p.y);
  SetCursorPos(2, 300);
  GetCursorPos(&p);
  w32_kv("cursor.clip.x2", p.x);
  w32_kv("cursor.clip.y2", p.y);
  SetCursorPos(50, 60);
  GetCursorPos(&p);
  w32_kv("cursor.clip.inside_x", p.x);
  w32_kv("cursor.clip.inside_y", p.y);
  ClipCursor(0);
  return 0;
}
