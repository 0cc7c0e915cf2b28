/* The Win32 calls of the sample game for its native Linux twin: the types,
 * numbers and functions the game uses, implemented in win32_shim.c on Mesa's
 * OpenGL (surfaceless EGL, an off-screen framebuffer of the window's client
 * size), the C library and POSIX threads. The GL calls themselves are Mesa's.
 *
 * Settings, read like the launcher's (GLGAME_ + name):
 *   GLGAME_SHOT_DIR     folder of the frames, frame_%05d.bmp for every frame
 *   GLGAME_INPUT        file of window messages to deliver (win32_shim.c)
 *   GLGAME_ROOT         host folder standing for C:\ (default ".")
 *   GLGAME_REGISTRY     file the registry is written to, "key<TAB>name<TAB>type<TAB>hex"
 *   GLGAME_AUDIO_DUMP   file every written wave block is appended to */
#ifndef GLGAME_WIN32_SHIM_H
#define GLGAME_WIN32_SHIM_H

#include <stddef.h>
#include <stdint.h>

#include <GL/gl.h>

#define WINAPI
#define CALLBACK

typedef int BOOL;
typedef unsigned char BYTE;
typedef uint16_t WORD;
typedef uint32_t DWORD;
/* Fixed at 32 bits: a plain long has 64 on 64-bit Linux, which would change the struct layouts
   below and where tick and counter arithmetic wraps. */
typedef int32_t LONG;
typedef unsigned int UINT;
/* WPARAM, LPARAM and DWORD_PTR are as wide as a pointer, so a message or callback argument can
   carry an address without cutting it. */
typedef uintptr_t WPARAM;
typedef intptr_t LPARAM;
typedef intptr_t LRESULT;
typedef uintptr_t DWORD_PTR;
typedef char *LPSTR;
typedef const char *LPCSTR;
typedef void *HANDLE;
typedef struct ShimWindow *HWND;
/* The same pointer type as HWND, so the compiler does not catch a window passed where a device
   context is meant, or the reverse. */
typedef struct ShimWindow *HDC;
typedef struct ShimContext *HGLRC;
typedef void *HINSTANCE;
typedef void *HICON;
typedef void *HCURSOR;
typedef void *HBRUSH;
typedef void *HMENU;
typedef void *HKEY;
typedef void *HWAVEOUT;
typedef UINT MMRESULT;
typedef void (*PROC)(void);
typedef LRESULT (*WNDPROC)(HWND, UINT, WPARAM, LPARAM);
typedef void (*LPTIMECALLBACK)(UINT, UINT, DWORD_PTR, DWORD_PTR, DWORD_PTR);

#define FALSE 0
#define TRUE 1
/* LOWORD and HIWORD split a packed pair: 0x02580320 gives 0x0320 (800) and 0x0258 (600). Both
   results are unsigned, so a packed coordinate of -1 reads as 65535 unless it is cast to a signed
   16-bit type. */
#define LOWORD(l) ((WORD)((DWORD_PTR)(l) & 0xffff))
#define HIWORD(l) ((WORD)(((DWORD_PTR)(l) >> 16) & 0xffff))

typedef struct {
  UINT style;
  WNDPROC lpfnWndProc;
  int cbClsExtra, cbWndExtra;
  HINSTANCE hInstance;
  HICON hIcon;
  HCURSOR hCursor;
  HBRUSH hbrBackground;
  LPCSTR lpszMenuName;
  LPCSTR lpszClassName;
} WNDCLASSA;

typedef struct {
  LONG x, y;
} POINT;

typedef struct {
  HWND hwnd;
  UINT message;
  WPARAM wParam;
  LPARAM lParam;
  DWORD time;
  POINT pt;
} MSG;

typedef struct {
  LONG left, top, right, bottom;
} RECT;

/* The fields add up to 2 + 2 + 4 + 20 + 12 = 40 bytes without padding, the size Win32 callers put
   in nSize. */
typedef struct {
  WORD nSize, nVersion;
  DWORD dwFlags;
  BYTE iPixelType, cColorBits, cRedBits, cRedShift, cGreenBits, cGreenShift, cBlueBits, cBlueShift, cAlphaBits,
      cAlphaShift, cAccumBits, cAccumRedBits, cAccumGreenBits, cAccumBlueBits, cAccumAlphaBits, cDepthBits,
      cStencilBits, cAuxBuffers, iLayerType, bReserved;
  DWORD dwLayerMask, dwVisibleMask, dwDamageMask;
} PIXELFORMATDESCRIPTOR;

/* For PCM, nBlockAlign is channels * bits / 8 and nAvgBytesPerSec is that times the rate: 16-bit
   stereo at 44100 Hz gives 4 and 176400. The fields take 18 bytes, but alignment rounds sizeof up
   to 20. */
typedef struct {
  WORD wFormatTag, nChannels;
  DWORD nSamplesPerSec, nAvgBytesPerSec;
  WORD nBlockAlign, wBitsPerSample, cbSize;
} WAVEFORMATEX;

/* The struct has a tag because lpNext needs a name for the type before the typedef is complete.
   Under the Win32 contract the header and its lpData stay in place from waveOutWrite until
   WHDR_DONE is set. */
typedef struct wavehdr_tag {
  LPSTR lpData;
  DWORD dwBufferLength, dwBytesRecorded;
  DWORD_PTR dwUser;
  DWORD dwFlags, dwLoops;
  struct wavehdr_tag *lpNext;
  DWORD_PTR reserved;
} WAVEHDR;

/* Window messages, styles, keys. */
#define WM_SIZE 0x0005
#define WM_CLOSE 0x0010
#define WM_ENDSESSION 0x0016
#define WM_KEYDOWN 0x0100
#define WM_KEYUP 0x0101
#define WM_MOUSEMOVE 0x0200
#define WM_LBUTTONDOWN 0x0201
#define WM_LBUTTONUP 0x0202
#define PM_REMOVE 1
#define CS_OWNDC 0x0020
/* Zero, so it adds nothing to a style and cannot be tested with &. The three styles below combine
   to 0x00CA0000. */
#define WS_OVERLAPPED 0x00000000
#define WS_CAPTION 0x00C00000
#define WS_SYSMENU 0x00080000
#define WS_MINIMIZEBOX 0x00020000
#define SW_SHOWNORMAL 1
/* A number in pointer form, not the address of a string: reading through it would fault. */
#define IDC_ARROW ((LPCSTR)32512)
#define VK_RETURN 0x0D
#define VK_ESCAPE 0x1B
#define VK_LEFT 0x25
#define VK_RIGHT 0x27

/* Pixel formats. */
#define PFD_DOUBLEBUFFER 0x00000001
#define PFD_DRAW_TO_WINDOW 0x00000004
#define PFD_SUPPORT_OPENGL 0x00000020
#define PFD_TYPE_RGBA 0
#define PFD_MAIN_PLANE 0

/* Kernel objects and files. */
#define STD_OUTPUT_HANDLE ((DWORD)-11)
#define GENERIC_WRITE 0x40000000u
#define CREATE_ALWAYS 2
#define FILE_ATTRIBUTE_NORMAL 0x80
/* All bits set at pointer width. It is not NULL, so a null check does not catch a failed
   CreateFileA. */
#define INVALID_HANDLE_VALUE ((HANDLE)(intptr_t)-1)

/* Registry. */
#define HKEY_CURRENT_USER ((HKEY)(uintptr_t)0x80000001u)
/* The Reg functions return an error code, so zero means success, the reverse of the BOOL
   functions. */
#define ERROR_SUCCESS 0
#define KEY_READ 0x20019
#define KEY_ALL_ACCESS 0xF003F
#define REG_SZ 1
#define REG_BINARY 3
#define REG_DWORD 4

/* winmm. */
#define MMSYSERR_NOERROR 0
#define WAVE_MAPPER ((UINT)-1)
#define WAVE_FORMAT_PCM 1
#define CALLBACK_EVENT 0x00050000
#define WHDR_DONE 0x00000001
/* A separate bit from WHDR_DONE: a block both prepared and played has 3 in these bits, so test
   them with & rather than ==. */
#define WHDR_PREPARED 0x00000002
#define TIME_PERIODIC 1
#define TIME_CALLBACK_FUNCTION 0

HINSTANCE GetModuleHandleA(LPCSTR name);
HCURSOR LoadCursorA(HINSTANCE inst, LPCSTR name);
WORD RegisterClassA(const WNDCLASSA *wc);
/* Win32 grows the client rectangle in place to the outer window size, which is what
   CreateWindowExA takes as w and h; hence it comes first. */
BOOL AdjustWindowRect(RECT *r, DWORD style, BOOL menu);
HWND CreateWindowExA(DWORD ex_style, LPCSTR cls, LPCSTR title, DWORD style, int x, int y, int w, int h,
                     HWND parent, HMENU menu, HINSTANCE inst, void *param);
BOOL ShowWindow(HWND hwnd, int cmd);
BOOL UpdateWindow(HWND hwnd);
BOOL DestroyWindow(HWND hwnd);
LRESULT DefWindowProcA(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp);
BOOL PeekMessageA(MSG *m, HWND hwnd, UINT first, UINT last, UINT remove);
BOOL TranslateMessage(const MSG *m);
LRESULT DispatchMessageA(const MSG *m);
HDC GetDC(HWND hwnd);
int ReleaseDC(HWND hwnd, HDC dc);

/* Win32's order is choose, set, wglCreateContext, then wglMakeCurrent: a context takes its pixel
   format from the device context. */
int ChoosePixelFormat(HDC dc, const PIXELFORMATDESCRIPTOR *pfd);
int DescribePixelFormat(HDC dc, int format, UINT size, PIXELFORMATDESCRIPTOR *pfd);
BOOL SetPixelFormat(HDC dc, int format, const PIXELFORMATDESCRIPTOR *pfd);
BOOL SwapBuffers(HDC dc);
HGLRC wglCreateContext(HDC dc);
BOOL wglMakeCurrent(HDC dc, HGLRC rc);
BOOL wglDeleteContext(HGLRC rc);
/* PROC takes no arguments, so the result must be cast to the function's real signature before it
   is called. */
PROC wglGetProcAddress(LPCSTR name);

HANDLE GetStdHandle(DWORD which);
BOOL WriteFile(HANDLE f, const void *data, DWORD size, DWORD *done, void *overlapped);
HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD share, void *security, DWORD disposition, DWORD attributes,
                   HANDLE tmpl);
BOOL CloseHandle(HANDLE h);
HANDLE CreateEventA(void *security, BOOL manual, BOOL initial, LPCSTR name);
BOOL SetEvent(HANDLE ev);
DWORD WaitForSingleObject(HANDLE h, DWORD ms);
DWORD GetTickCount(void);
LPSTR GetCommandLineA(void);
LONG InterlockedIncrement(volatile LONG *v);

LONG RegCreateKeyExA(HKEY parent, LPCSTR sub, DWORD reserved, LPSTR cls, DWORD options, DWORD access,
                     void *security, HKEY *out, DWORD *disposition);
LONG RegOpenKeyExA(HKEY parent, LPCSTR sub, DWORD options, DWORD access, HKEY *out);
LONG RegSetValueExA(HKEY key, LPCSTR name, DWORD reserved, DWORD type, const BYTE *data, DWORD size);
/* In Win32, size goes both ways: the buffer's capacity on entry, the value's length in bytes on
   return. */
LONG RegQueryValueExA(HKEY key, LPCSTR name, DWORD *reserved, DWORD *type, BYTE *data, DWORD *size);
LONG RegCloseKey(HKEY key);

MMRESULT timeBeginPeriod(UINT ms);
MMRESULT timeEndPeriod(UINT ms);
/* Unlike its neighbours, Win32's version returns a timer id for timeKillEvent, and 0 means
   failure. */
MMRESULT timeSetEvent(UINT delay, UINT resolution, LPTIMECALLBACK cb, DWORD_PTR user, UINT flags);
MMRESULT timeKillEvent(UINT id);
/* With CALLBACK_EVENT, callback holds an event handle cast to an integer; Win32 signals it as
   blocks finish, so the waiter checks WHDR_DONE to learn which. */
MMRESULT waveOutOpen(HWAVEOUT *out, UINT device, const WAVEFORMATEX *fmt, DWORD_PTR callback,
                     DWORD_PTR instance, DWORD flags);
MMRESULT waveOutPrepareHeader(HWAVEOUT w, WAVEHDR *h, UINT size);
MMRESULT waveOutWrite(HWAVEOUT w, WAVEHDR *h, UINT size);
MMRESULT waveOutUnprepareHeader(HWAVEOUT w, WAVEHDR *h, UINT size);
MMRESULT waveOutClose(HWAVEOUT w);

/* The game's entry, called by the shim's main. */
int game_main(void);

#endif
