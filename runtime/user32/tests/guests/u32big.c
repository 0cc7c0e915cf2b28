/* OpenGL windows larger than any render target: a 640x480 window made
 * 16,385 x 600 through SetWindowPos, and one created 100,000 x 100,000.
 * Windows keeps such windows (clipped by the screen) and the game goes on
 * drawing: each frame's clear reads back, SwapBuffers succeeds and the
 * window keeps the size the game gave it ("SetWindowPos": the window's new
 * width and height "in pixels"; GetClientRect returns the client area). */
#include "w32_guest.h"
#include <GL/gl.h>

static LRESULT CALLBACK wndproc(HWND h, UINT m, WPARAM wp, LPARAM lp) { return DefWindowProcA(h, m, wp, lp); }

static void client(const char *name, HWND h) {
  RECT r;
  GetClientRect(h, &r);
  w32_puts(name);
  w32_puts(".client=");
  w32_dec(r.right - r.left);
  w32_puts("x");
  w32_dec(r.bottom - r.top);
  w32_puts("\n");
}

/* Two frames (the first after a resize takes the new size at its end),
 * each cleared to blue and read back before SwapBuffers. */
static void frames(const char *name, HDC dc) {
  int i;
  for (i = 0; i < 2; i++) {
    unsigned char px[4] = {0, 0, 0, 0};
    glClearColor(0, 0, 1, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    glReadPixels(0, 0, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, px);
    w32_puts(name);
    w32_puts(i ? ".frame2" : ".frame1");
    w32_puts(".blue=");
    w32_dec(px[0] == 0 && px[1] == 0 && px[2] == 255);
    w32_puts(" swap=");
    w32_dec(SwapBuffers(dc));
    w32_puts("\n");
  }
  w32_puts(name);
  w32_kv(".glerror", (long)glGetError());
}

static HDC context(HWND h) {
  PIXELFORMATDESCRIPTOR pfd = {0};
  HDC dc = GetDC(h);
  pfd.nSize = sizeof pfd;
  pfd.nVersion = 1;
  pfd.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER;
  pfd.iPixelType = PFD_TYPE_RGBA;
  pfd.cColorBits = 32;
  pfd.cDepthBits = 24;
  SetPixelFormat(dc, ChoosePixelFormat(dc, &pfd), &pfd);
  wglMakeCurrent(dc, wglCreateContext(dc));
  return dc;
}

int w32_main(void) {
  WNDCLASSA wc = {0};
  HWND wide, huge;
  HDC dc;
  HGLRC rc;

  wc.lpfnWndProc = wndproc;
  wc.lpszClassName = "U32BigClass";
  RegisterClassA(&wc);

  wide = CreateWindowExA(0, "U32BigClass", "Talvo u32big", WS_POPUP | WS_VISIBLE, 0, 0, 640, 480, 0, 0, 0, 0);
  dc = context(wide);
  frames("small", dc);
  SetWindowPos(wide, 0, 0, 0, 16385, 600, SWP_NOMOVE | SWP_NOZORDER);
  frames("wide", dc);
  client("wide", wide);
  rc = wglGetCurrentContext();
  wglMakeCurrent(0, 0);
  wglDeleteContext(rc);
  DestroyWindow(wide);

  huge = CreateWindowExA(0, "U32BigClass", "Talvo u32big huge", WS_POPUP | WS_VISIBLE, 0, 0, 100000, 100000, 0, 0,
                         0, 0);
  dc = context(huge);
  frames("huge", dc);
  client("huge", huge);
  rc = wglGetCurrentContext();
  wglMakeCurrent(0, 0);
  wglDeleteContext(rc);
  DestroyWindow(huge);
  return 0;
}
