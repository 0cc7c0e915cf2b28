/* A small interactive program: a status window drawn with GDI and a play
 * window drawn with OpenGL, where a square follows the arrow keys and the
 * left mouse button, 'F' toggles fullscreen (a 640x480 display mode and a
 * pop-up window covering it), 'G' switches to 800x600 the same way, 'P'
 * stops drawing (and starts again) while messages are still pumped, 'K'
 * only says it was pumped, and Escape quits. Three keys end it as a
 * game may end without giving the desktop its mode back: 'Q' calls
 * ExitProcess(7), 'C' writes through a null pointer (a crash report) and
 * 'E' makes a call the system does not support (a fatal error). Every
 * frame is presented with SwapBuffers, so the screenshot settings and the
 * scripted input's shots see them. Each reaction is printed, one line each,
 * also the end of the session (WM_QUERYENDSESSION, WM_ENDSESSION), at
 * which it tidies up with the file C:\tidy (see play_proc).
 *
 * The status window shows a blue field with a red box and a line of text;
 * once it is painted the program prints "status ready" and waits for the
 * file C:\go before it opens the play window. With the file C:\solo there
 * is no status window: the play window is the only one, as in most games. */
#include <GL/gl.h>

#include "w32_guest.h"

#define PLAY_W 320
#define PLAY_H 240
#define SQUARE 32
#define STEP 20
#define MAX_FRAMES 3000

static HWND play, status;
static HDC play_dc;
static int sq_x = 40, sq_y = 40;
static int fullscreen;
static int paused;
static int quit;
static int key_log;

static void print_square(const char *why) {
  w32_puts(why);
  w32_puts(" square=");
  w32_dec(sq_x);
  w32_puts(",");
  w32_dec(sq_y);
  w32_puts("\n");
}

static void set_fullscreen(int on, int width, int height) {
  /* Already full screen, the window grows first: the mode then changes
   * straight from the game's own. */
  if (on && fullscreen) SetWindowPos(play, HWND_TOP, 0, 0, width, height, SWP_SHOWWINDOW);
  if (on) {
    DEVMODEA dm;
    int i;
    for (i = 0; i < (int)sizeof dm; i++) ((char *)&dm)[i] = 0;
    dm.dmSize = sizeof dm;
    dm.dmPelsWidth = width;
    dm.dmPelsHeight = height;
    dm.dmBitsPerPel = 32;
    dm.dmFields = DM_PELSWIDTH | DM_PELSHEIGHT | DM_BITSPERPEL;
    w32_kv("change_display", ChangeDisplaySettingsA(&dm, CDS_FULLSCREEN));
    SetWindowPos(play, HWND_TOP, 0, 0, width, height, SWP_SHOWWINDOW);
  } else {
    w32_kv("change_display", ChangeDisplaySettingsA(0, 0));
    SetWindowPos(play, HWND_TOP, 100, 300, PLAY_W, PLAY_H, SWP_SHOWWINDOW);
  }
  fullscreen = on;
  w32_kv("fullscreen", on);
}

static void draw(void);

static void log_key(UINT m, WPARAM vk, LPARAM lp) {
  if (!key_log) return;
  w32_puts(m == WM_KEYDOWN ? "keydown " : "keyup ");
  w32_dec((long)vk);
  if (m == WM_KEYDOWN) {
    w32_puts(" previous=");
    w32_dec((lp >> 30) & 1);
  }
  w32_puts("\n");
}

static LRESULT CALLBACK play_proc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  /* WM_KEYDOWN's lParam bit 30, the previous key state: 1 for the repeats
   * of a key held down. */
  const int repeat = m == WM_KEYDOWN && ((lp >> 30) & 1);
  switch (m) {
    case WM_KEYUP:
      log_key(m, wp, lp);
      break;
    case WM_KEYDOWN:
      log_key(m, wp, lp);
      if (repeat && (wp == 'F' || wp == 'G')) return 0;
      if (wp == VK_ESCAPE) {
        w32_puts("escape\n");
        DestroyWindow(h);
      } else if (wp == 'F') {
        set_fullscreen(!fullscreen, 640, 480);
      } else if (wp == 'G') {
        set_fullscreen(1, 800, 600);
      } else if (wp == 'P') {
        paused = !paused;
        w32_kv("paused", paused);
      } else if (wp == 'K') {
        w32_puts("pumped\n");
      } else if (wp == 'Q') {
        ExitProcess(7);
      } else if (wp == 'C') {
        *(volatile int *)0 = 1;
      } else if (wp == 'E') {
        ChangeDisplaySettingsExA(0, 0, h, 0, 0);
      } else if (wp == VK_LEFT || wp == VK_RIGHT || wp == VK_UP || wp == VK_DOWN) {
        sq_x += wp == VK_LEFT ? -STEP : wp == VK_RIGHT ? STEP : 0;
        sq_y += wp == VK_UP ? -STEP : wp == VK_DOWN ? STEP : 0;
        print_square("key");
      }
      return 0;
    case WM_LBUTTONDOWN:
      sq_x = (short)LOWORD(lp) - SQUARE / 2;
      sq_y = (short)HIWORD(lp) - SQUARE / 2;
      print_square("click");
      return 0;
    case WM_SIZE:
      w32_puts("size ");
      w32_dec(LOWORD(lp));
      w32_puts("x");
      w32_dec(HIWORD(lp));
      w32_puts("\n");
      return 0;
    case WM_ACTIVATEAPP:
      w32_kv("activateapp", wp != 0);
      break;
    case WM_DESTROY:
      PostQuitMessage(0);
      return 0;
    case WM_QUERYENDSESSION:
      w32_kv("queryendsession_logoff", (lp & 0x80000000u) != 0); /* ENDSESSION_LOGOFF */
      return TRUE;
    case WM_ENDSESSION:
      w32_kv("endsession", wp);
      /* With the file C:\tidy, as a game may: a last frame, the desktop's
       * mode back, the window hidden. */
      if (GetFileAttributesA("C:\\tidy") != INVALID_FILE_ATTRIBUTES) {
        draw();
        if (fullscreen) set_fullscreen(0, PLAY_W, PLAY_H);
        ShowWindow(h, SW_HIDE);
        w32_puts("tidied\n");
      }
      return 0;
  }
  return DefWindowProcA(h, m, wp, lp);
}

static int status_painted;

static LRESULT CALLBACK status_proc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  if (m == WM_PAINT) {
    PAINTSTRUCT ps;
    HDC dc = BeginPaint(h, &ps);
    RECT all = {0, 0, 200, 100}, box = {20, 20, 60, 50}, text = {80, 30, 190, 70};
    HBRUSH blue = CreateSolidBrush(RGB(0, 0, 160)), red = CreateSolidBrush(RGB(220, 0, 0));
    FillRect(dc, &all, blue);
    FillRect(dc, &box, red);
    SetBkMode(dc, TRANSPARENT);
    SetTextColor(dc, RGB(255, 255, 255));
    ExtTextOutA(dc, text.left, text.top, 0, 0, "Talvo", 5, 0);
    DeleteObject(blue);
    DeleteObject(red);
    EndPaint(h, &ps);
    status_painted = 1;
    return 0;
  }
  return DefWindowProcA(h, m, wp, lp);
}

static HWND make_window(const char *cls, WNDPROC proc, const char *title, int x, int y, int w, int h) {
  WNDCLASSA wc;
  int i;
  for (i = 0; i < (int)sizeof wc; i++) ((char *)&wc)[i] = 0;
  wc.lpfnWndProc = proc;
  wc.hInstance = GetModuleHandleA(0);
  wc.lpszClassName = cls;
  /* No class brush: the play window is drawn by OpenGL only. */
  RegisterClassA(&wc);
  return CreateWindowExA(0, cls, title, WS_POPUP | WS_VISIBLE, x, y, w, h, 0, 0, wc.hInstance, 0);
}

static void wait_for_go(void) {
  for (int i = 0; i < 1200; i++) {
    if (GetFileAttributesA("C:\\go") != INVALID_FILE_ATTRIBUTES) return;
    w32_pause(50);
  }
  w32_puts("no go\n");
}

static void draw(void) {
  RECT r;
  GetClientRect(play, &r);
  glViewport(0, 0, r.right, r.bottom);
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  glOrtho(0, r.right, r.bottom, 0, -1, 1);
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  glClearColor(32 / 255.0f, 48 / 255.0f, 64 / 255.0f, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  glColor4ub(255, 192, 0, 255);
  glBegin(GL_QUADS);
  glVertex2i(sq_x, sq_y);
  glVertex2i(sq_x + SQUARE, sq_y);
  glVertex2i(sq_x + SQUARE, sq_y + SQUARE);
  glVertex2i(sq_x, sq_y + SQUARE);
  glEnd();
  SwapBuffers(play_dc);
}

int w32_main(void) {
  MSG msg;
  int frames = 0;
  if (GetFileAttributesA("C:\\solo") == INVALID_FILE_ATTRIBUTES) {
    status = make_window("u32play status", status_proc, "Talvo u32play status", 0, 0, 200, 100);
    while (!status_painted && GetMessageA(&msg, 0, 0, 0) > 0) DispatchMessageA(&msg);
  }
  key_log = GetFileAttributesA("C:\\keys") != INVALID_FILE_ATTRIBUTES;
  w32_puts("status ready\n");
  wait_for_go();

  /* Created last: the scripted input goes to the newest window. */
  play = make_window("u32play", play_proc, "Talvo u32play", 100, 300, PLAY_W, PLAY_H);
  play_dc = GetDC(play);
  PIXELFORMATDESCRIPTOR pfd;
  for (int i = 0; i < (int)sizeof pfd; i++) ((char *)&pfd)[i] = 0;
  pfd.nSize = sizeof pfd;
  pfd.nVersion = 1;
  pfd.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER;
  pfd.cColorBits = 32;
  pfd.cDepthBits = 24;
  SetPixelFormat(play_dc, ChoosePixelFormat(play_dc, &pfd), &pfd);
  HGLRC rc = wglCreateContext(play_dc);
  w32_kv("make_current", wglMakeCurrent(play_dc, rc));
  SetFocus(play);
  print_square("start");

  while (!quit && frames < MAX_FRAMES) {
    while (PeekMessageA(&msg, 0, 0, 0, PM_REMOVE)) {
      if (msg.message == WM_QUIT) {
        quit = 1;
        break;
      }
      TranslateMessage(&msg);
      DispatchMessageA(&msg);
    }
    if (quit) break;
    if (paused) {
      w32_pause(10);
      continue;
    }
    draw();
    frames++;
    w32_pause(10);
  }
  if (fullscreen) ChangeDisplaySettingsA(0, 0);
  wglMakeCurrent(0, 0);
  wglDeleteContext(rc);
  w32_kv("quit", quit);
  return quit ? 0 : 1;
}
