/* A program on kernel32, user32 and gdi32 that lists and changes the display
 * modes and paints its window with GDI: a background brush erased through
 * the default procedure, solid fills in WM_PAINT (one far past the window's
 * corner), a null-brush fill that draws nothing, pixels read back. While it
 * waits the X server's copy of the window is compared with the same fills.
 * Every value printed is what the Windows headers and the documented
 * behaviour say. */
#include "w32_guest.h"

static HBRUSH dark, blue, red;

static void set_rect(RECT *r, LONG l, LONG t, LONG rt, LONG b) {
  r->left = l;
  r->top = t;
  r->right = rt;
  r->bottom = b;
}
static int erases, paints;

static LRESULT CALLBACK wndproc(HWND h, UINT m, WPARAM wp, LPARAM lp) {
  if (m == WM_ERASEBKGND) erases++;
  if (m == WM_PAINT) {
    PAINTSTRUCT ps;
    RECT r;
    HDC dc = BeginPaint(h, &ps);
    w32_kv("paint.dc_is_window_dc", dc == ps.hdc);
    w32_kv("paint.erase_pending", ps.fErase);
    w32_kv("paint.right", ps.rcPaint.right);
    w32_kv("paint.bottom", ps.rcPaint.bottom);
    set_rect(&r, 10, 10, 110, 60);
    w32_kv("fill.blue", FillRect(dc, &r, blue));
    set_rect(&r, 200, 100, 100000, 100000);
    w32_kv("fill.red", FillRect(dc, &r, red));
    set_rect(&r, 0, 0, 320, 240);
    w32_kv("fill.null", FillRect(dc, &r, (HBRUSH)GetStockObject(NULL_BRUSH)));
    EndPaint(h, &ps);
    paints++;
    return 0;
  }
  return DefWindowProcA(h, m, wp, lp);
}

int w32_main(void) {
  DEVMODEA dm;
  WNDCLASSA wc = {0};
  MSG msg;
  HWND h;
  HDC dc;
  INT widths[100];
  DWORD n;
  int i;

  for (n = 0; EnumDisplaySettingsA(0, n, &dm); n++) {
  }
  w32_kv("modes", (long)n);
  EnumDisplaySettingsA(0, ENUM_CURRENT_SETTINGS, &dm);
  w32_kv("current.w", (long)dm.dmPelsWidth);
  w32_kv("current.h", (long)dm.dmPelsHeight);
  w32_kv("current.bits", (long)dm.dmBitsPerPel);
  dm.dmPelsWidth = 800;
  dm.dmPelsHeight = 600;
  dm.dmBitsPerPel = 32;
  dm.dmFields = DM_PELSWIDTH | DM_PELSHEIGHT | DM_BITSPERPEL;
  w32_kv("change", ChangeDisplaySettingsExA(NULL, &dm, NULL, CDS_FULLSCREEN, NULL));
  w32_kv("screen.w", GetSystemMetrics(SM_CXSCREEN));
  dm.dmBitsPerPel = 24;
  w32_kv("change24", ChangeDisplaySettingsA(&dm, 0));
  w32_kv("reset", ChangeDisplaySettingsA(NULL, 0));
  w32_kv("screen.w", GetSystemMetrics(SM_CXSCREEN));

  dark = CreateSolidBrush(RGB(0x20, 0x40, 0x60));
  blue = CreateSolidBrush(RGB(0x56, 0x34, 0x12));
  red = CreateSolidBrush(RGB(0xFF, 0, 0));
  wc.lpfnWndProc = wndproc;
  wc.hbrBackground = dark;
  wc.lpszClassName = "u32gdi";
  RegisterClassA(&wc);
  h = CreateWindowExA(0, "u32gdi", "Talvo u32gdi", WS_POPUP, 0, 0, 320, 240, 0, 0, 0, 0);
  ShowWindow(h, SW_SHOWNORMAL);
  UpdateWindow(h);
  while (PeekMessageA(&msg, 0, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
  w32_kv("erases", erases);
  w32_kv("paints", paints);

  dc = GetDC(h);
  w32_kv("pixel.blue", GetPixel(dc, 15, 15) == RGB(0x56, 0x34, 0x12));
  w32_kv("pixel.background", GetPixel(dc, 5, 5) == RGB(0x20, 0x40, 0x60));
  w32_kv("pixel.corner_red", GetPixel(dc, 319, 239) == RGB(0xFF, 0, 0));
  w32_kv("pixel.outside_invalid", GetPixel(dc, 320, 0) == CLR_INVALID);
  w32_kv("charwidth", GetCharWidthA(dc, 32, 126, widths));
  w32_kv("charwidth.last", widths[94]);
  w32_kv("charwidth.all_u32", GetCharWidthA(dc, 0, 0xFFFFFFFF, widths));
  ReleaseDC(h, dc);

  w32_puts("ready\n");
  for (i = 0; i < 1000 && GetFileAttributesA("C:\\go") == INVALID_FILE_ATTRIBUTES; i++) Sleep(10);
  w32_kv("go", i < 1000);
  DestroyWindow(h);
  return 5;
}
