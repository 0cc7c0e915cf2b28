/* A window that records the input messages its window procedure receives:
 * one line per message, "message wParam lParam" in hex, for keys,
 * characters, mouse moves and buttons, and the wheel's delta at its client
 * position. It prints "ready" once its
 * window is shown and quits when Escape is released. */
#include "w32_guest.h"

static void hex(unsigned long v) {
  static const char digits[] = "0123456789abcdef";
  char buf[9];
  int i = 8;
  buf[i] = 0;
  do {
    buf[--i] = digits[v & 15];
    v >>= 4;
  } while (v);
  w32_puts(buf + i);
}

static int is_input(UINT m) {
  return (m >= WM_KEYFIRST && m <= WM_KEYLAST) || (m >= WM_MOUSEFIRST && m <= WM_MOUSELAST);
}

static LRESULT CALLBACK wndproc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  if (m == WM_MOUSEWHEEL) {
    /* The wheel's position is on the screen, unlike the buttons'. */
    POINT p;
    p.x = (short)LOWORD(lp);
    p.y = (short)HIWORD(lp);
    ScreenToClient(h, &p);
    w32_puts("wheel ");
    w32_dec(GET_WHEEL_DELTA_WPARAM(wp));
    w32_puts(" ");
    w32_dec(p.x);
    w32_puts(" ");
    w32_dec(p.y);
    w32_puts("\n");
  } else if (is_input(m)) {
    hex(m);
    w32_puts(" ");
    hex(wp);
    w32_puts(" ");
    hex((unsigned long)lp);
    w32_puts("\n");
  }
  if (m == WM_KEYUP && wp == VK_ESCAPE) PostQuitMessage(0);
  return DefWindowProcA(h, m, wp, lp);
}

int w32_main(void) {
  WNDCLASSA wc = {0};
  HWND w;
  MSG msg;
  wc.style = CS_DBLCLKS;
  wc.lpfnWndProc = wndproc;
  wc.hInstance = GetModuleHandleA(0);
  wc.lpszClassName = "u32input";
  if (!RegisterClassA(&wc)) return 1;
  w = CreateWindowExA(0, "u32input", "Talvo u32input", WS_OVERLAPPEDWINDOW, CW_USEDEFAULT, 0, 640, 480, 0, 0,
                      wc.hInstance, 0);
  if (!w) return 2;
  ShowWindow(w, SW_SHOWNORMAL);
  while (PeekMessageA(&msg, 0, 0, 0, PM_REMOVE)) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
  w32_puts("ready\n");
  while (GetMessageA(&msg, 0, 0, 0) > 0) {
    TranslateMessage(&msg);
    DispatchMessageA(&msg);
  }
  w32_puts("quit\n");
  return 0;
}
