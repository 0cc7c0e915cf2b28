/* A window program on kernel32 and user32 only: registers a class, creates
 * a window, runs its message loop with a timer, takes posts and a send from
 * a second thread, moves and resizes its window (the X server is asked for
 * the real size meanwhile), uses the edit, button and static controls and
 * the resource-handle functions. Every value printed is what the Windows
 * headers and the documented behaviour say. */
#include "w32_guest.h"

extern IMAGE_DOS_HEADER __ImageBase;

static char log_buf[256];
static unsigned log_len;

static void log_msg(UINT m) {
  static const char hex[] = "0123456789abcdef";
  if (log_len + 5 >= sizeof log_buf) return;
  if (log_len) log_buf[log_len++] = ' ';
  if (m >= 0x100) log_buf[log_len++] = hex[(m >> 8) & 15];
  if (m >= 0x10) log_buf[log_len++] = hex[(m >> 4) & 15];
  log_buf[log_len++] = hex[m & 15];
}

static void flush_log(const char *what) {
  w32_puts(what);
  w32_puts(": ");
  w32_write(log_buf, log_len);
  w32_puts("\n");
  log_len = 0;
}

static DWORD proc_thread;
static LONG user_sum;
static int timers;

static LRESULT CALLBACK wndproc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  if (m == WM_USER) {
    user_sum += (LONG)wp;
    return 0;
  }
  if (m == WM_USER + 1) {
    proc_thread = GetCurrentThreadId();
    return (LRESULT)(wp * 3);
  }
  log_msg(m);
  if (m == WM_TIMER) timers++;
  if (m == WM_CREATE) {
    CREATESTRUCTA *cs = (CREATESTRUCTA *)lp;
    w32_kv("create.cx", cs->cx);
    w32_kv("create.cy", cs->cy);
    w32_kv("create.style_is_overlapped", cs->style == WS_OVERLAPPEDWINDOW);
  }
  if (m == WM_SIZE) {
    w32_kv("size.w", LOWORD(lp));
    w32_kv("size.h", HIWORD(lp));
  }
  if (m == WM_MOVE) {
    w32_kv("move.x", (short)LOWORD(lp));
    w32_kv("move.y", (short)HIWORD(lp));
  }
  return DefWindowProcA(h, m, wp, lp);
}

static HWND main_window;

static DWORD WINAPI poster(void *arg) {
  int i;
  (void)arg;
  for (i = 1; i <= 100; i++) PostMessageA(main_window, WM_USER, (WPARAM)i, 0);
  w32_kv("send.result", (long)SendMessageA(main_window, WM_USER + 1, 14, 0));
  PostMessageA(main_window, WM_USER + 2, 0, 0);
  return 0;
}

static void rect(const char *name, const RECT *r) {
  w32_puts(name);
  w32_puts("=");
  w32_dec(r->left);
  w32_puts(",");
  w32_dec(r->top);
  w32_puts(",");
  w32_dec(r->right);
  w32_puts(",");
  w32_dec(r->bottom);
  w32_puts("\n");
}

int w32_main(void) {
  WNDCLASSA wc = {0};
  MSG msg;
  RECT r;
  HWND h, edit, button, label;
  char text[64];
  int i;
  DWORD tid;

  wc.style = CS_HREDRAW | CS_VREDRAW;
  wc.lpfnWndProc = wndproc;
  wc.lpszClassName = "U32WinClass";
  w32_kv("atom_is_first", RegisterClassA(&wc) == 0xC100);

  h = CreateWindowExA(0, "u32winclass", "Talvo u32win", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, 0, 640, 480, 0, 0,
                      (HINSTANCE)&__ImageBase, 0);
  main_window = h;
  w32_kv("hwnd", (long)(ULONG_PTR)h);
  flush_log("created");
  w32_kv("show", ShowWindow(h, SW_SHOWNORMAL));
  flush_log("shown");
  GetClientRect(h, &r);
  rect("client", &r);
  GetWindowRect(h, &r);
  rect("window", &r);

  /* A timer through the GetMessageA loop; the paint goes to the default procedure. */
  w32_kv("settimer", (long)SetTimer(h, 5, 20, 0));
  while (timers < 3 && GetMessageA(&msg, 0, 0, 0)) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
  w32_kv("killtimer", KillTimer(h, 5));
  flush_log("loop");
  w32_kv("paint_left", PeekMessageA(&msg, 0, WM_PAINT, WM_PAINT, PM_NOREMOVE));

  /* Posts and a send from a second thread. */
  CloseHandle(CreateThread(0, 0, poster, 0, 0, &tid));
  for (;;) {
    if (!PeekMessageA(&msg, 0, 0, 0, PM_REMOVE)) {
      if (MsgWaitForMultipleObjects(0, 0, FALSE, 5000, QS_ALLINPUT) == WAIT_TIMEOUT) break;
      continue;
    }
    if (msg.message == WM_USER + 2) break;
    DispatchMessageA(&msg);
  }
  w32_kv("user_sum", user_sum);
  w32_kv("send_ran_on_sender", proc_thread == tid);

  /* Moving and resizing, read back, and the real window as the X server has it. */
  MoveWindow(h, 100, 50, 800, 600, TRUE);
  flush_log("moved");
  GetClientRect(h, &r);
  rect("client", &r);
  GetWindowRect(h, &r);
  rect("window", &r);
  PeekMessageA(&msg, 0, 0, 0, PM_NOREMOVE); /* lets the host window take its new size */
  w32_puts("ready\n");
  for (i = 0; i < 1000 && GetFileAttributesA("C:\\go") == INVALID_FILE_ATTRIBUTES; i++) Sleep(10);
  w32_kv("go", i < 1000);

  /* The standard controls. */
  edit = CreateWindowExA(0, "EDIT", "abc", WS_CHILD, 0, 0, 100, 20, h, (HMENU)7, 0, 0);
  button = CreateWindowExA(0, "Button", "OK", WS_CHILD, 0, 30, 100, 20, h, (HMENU)8, 0, 0);
  label = CreateWindowExA(0, "static", "label", WS_CHILD, 0, 60, 100, 20, h, (HMENU)9, 0, 0);
  w32_kv("edit.len", GetWindowTextLengthA(edit));
  SendMessageA(edit, EM_SETSEL, 1, 2);
  SendMessageA(edit, EM_REPLACESEL, 0, (LPARAM) "XYZ");
  w32_kv("edit.copied", GetWindowTextA(edit, text, sizeof text));
  w32_puts("edit.text=");
  w32_puts(text);
  w32_puts("\n");
  w32_kv("edit.cut", GetWindowTextA(edit, text, 3));
  w32_puts("edit.cut_text=");
  w32_puts(text);
  w32_puts("\n");
  w32_kv("edit.lines", (long)SendMessageA(edit, EM_GETLINECOUNT, 0, 0));
  SendMessageA(button, BM_SETCHECK, BST_CHECKED, 0);
  w32_kv("button.check", (long)SendMessageA(button, BM_GETCHECK, 0, 0));
  w32_kv("label.image_before", (long)SendMessageA(label, STM_SETIMAGE, IMAGE_ICON, 0x1234));
  w32_kv("label.image", (long)SendMessageA(label, STM_GETIMAGE, IMAGE_ICON, 0));
  w32_kv("label.id", GetWindowLongA(label, GWL_ID));
  w32_kv("label.parent_is_main", GetParent(label) == h);

  /* Resource handles. */
  w32_kv("icon", (long)(ULONG_PTR)LoadIconA(0, IDI_APPLICATION));
  w32_kv("cursor", (long)(ULONG_PTR)LoadCursorA(0, IDC_ARROW));
  w32_kv("image_icon", (long)(ULONG_PTR)LoadImageA(0, MAKEINTRESOURCEA(5), IMAGE_ICON, 0, 0, 0));
  w32_kv("image_bitmap", (long)(ULONG_PTR)LoadImageA((HINSTANCE)&__ImageBase, MAKEINTRESOURCEA(7), IMAGE_BITMAP, 0, 0, 0));
  w32_kv("set_cursor_prev", (long)(ULONG_PTR)SetCursor(LoadCursorA(0, IDC_ARROW)));
  w32_kv("set_cursor_now", (long)(ULONG_PTR)SetCursor(0) == (long)(ULONG_PTR)LoadCursorA(0, IDC_ARROW));

  /* Closing: WM_CLOSE through the default procedure destroys the window. */
  PostMessageA(h, WM_CLOSE, 0, 0);
  while (PeekMessageA(&msg, 0, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
  flush_log("closed");
  w32_kv("alive", IsWindow(h));
  PostQuitMessage(3);
  w32_kv("getmessage", GetMessageA(&msg, 0, 0, 0));
  return (int)msg.wParam;
}
