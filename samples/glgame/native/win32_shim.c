/* The native twin's stand-ins for the Win32 calls of the sample game (see
 * win32_shim.h). One window: its "device context" is the window itself, its
 * GL context a compatibility-profile Mesa context on surfaceless EGL drawing
 * into a framebuffer object of the client size. SwapBuffers writes the frame
 * as frame_%05d.bmp (top row first when read, as the launcher's screenshots)
 * when GLGAME_SHOT_DIR is set.
 *
 * With GLGAME_PRESENT set, the context draws instead into an X window of the
 * client size on $DISPLAY (EGL on X11, swap interval 0) and SwapBuffers
 * presents it there, as the lifted game presents every frame: the benchmark
 * compares the two doing the same work.
 *
 * Window messages come from the file GLGAME_INPUT, one a line:
 *   keydown VK | keyup VK | mousemove X Y | lbuttondown X Y | lbuttonup X Y
 * (VK in decimal or 0x hex), delivered one per PeekMessageA in file order:
 * what a user's key presses and clicks give a Windows program. */
#define _GNU_SOURCE
#define EGL_EGLEXT_PROTOTYPES
#define GL_GLEXT_PROTOTYPES
#include "native/win32_shim.h"

#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/glext.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>
#include <errno.h>
#include <pthread.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

/* For setup and test-data errors that the game has no way to handle: exit status 3 keeps them
   apart from the 1 that game_main returns for its own failures. */
static void die(const char *what) {
  fprintf(stderr, "glgame native: %s\n", what);
  exit(3);
}

/* An empty variable counts as unset, so callers test for null alone. The text belongs to the
   environment and must not be freed. */
static const char *setting(const char *name) {
  char full[64];
  snprintf(full, sizeof full, "GLGAME_%s", name);
  const char *v = getenv(full);
  return v && *v ? v : NULL;
}

/* ---- The window. */

struct ShimWindow {
  /* Copied from the registered class when the window is created. The w and h below also size the
     framebuffer and the saved images, because the device context is this same struct. */
  WNDPROC proc;
  int w, h;
  int alive;
};

/* A null surface selects drawing into the framebuffer object, a non-null one presenting in the X
   window. wglMakeCurrent, SwapBuffers and wglDeleteContext all branch on it. */
struct ShimContext {
  EGLDisplay display;
  EGLContext context;
  GLuint fbo, colour, depth;
  /* Set once the one-time GL setup has run, so making the context current again leaves the game's
     state alone. */
  int ready;
  /* Presenting: the X display and window, and the window's EGL surface. */
  Display *x;
  Window window;
  EGLSurface surface;
};

static struct ShimWindow g_window;
static WNDPROC g_class_proc;
/* Counts swaps, whether or not images are saved; it is raised before saving, so the first image is
   frame_00001.bmp. */
static int g_frame;

HINSTANCE GetModuleHandleA(LPCSTR name) { return (HINSTANCE)0x400000; }
HCURSOR LoadCursorA(HINSTANCE inst, LPCSTR name) { return (HCURSOR)0x10; }

WORD RegisterClassA(const WNDCLASSA *wc) {
  g_class_proc = wc->lpfnWndProc;
  return 0xC100;
}

/* The twin's window has no frame: the client is the whole window. */
BOOL AdjustWindowRect(RECT *r, DWORD style, BOOL menu) { return TRUE; }

/* WM_SIZE is sent from inside the call, so the game has its client size before it prints it or
   sets a viewport. For 320 by 240 the parameter is 240 << 16 | 320 = 0x00F00140, width in the low
   word. Returns null if no class was registered first. */
HWND CreateWindowExA(DWORD ex_style, LPCSTR cls, LPCSTR title, DWORD style, int x, int y, int w, int h,
                     HWND parent, HMENU menu, HINSTANCE inst, void *param) {
  if (!g_class_proc) return NULL;
  g_window.proc = g_class_proc;
  g_window.w = w;
  g_window.h = h;
  g_window.alive = 1;
  g_window.proc(&g_window, WM_SIZE, 0, (LPARAM)((DWORD)h << 16 | (DWORD)w));
  return &g_window;
}

BOOL ShowWindow(HWND hwnd, int cmd) { return FALSE; }
BOOL UpdateWindow(HWND hwnd) { return TRUE; }

/* The window is static, so there is nothing to free; clearing the mark makes later SwapBuffers
   calls return FALSE. */
BOOL DestroyWindow(HWND hwnd) {
  hwnd->alive = 0;
  return TRUE;
}

LRESULT DefWindowProcA(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) { return 0; }

/* ---- Messages from GLGAME_INPUT. */

static MSG g_msgs[256];
/* A count of -1 means the input has not been read yet. load_input sets it to 0 before anything
   else, so a run without an input file has an empty queue and does not look again. */
static int g_msg_count = -1, g_msg_next;

/* Fills the queue once, with up to 256 messages; later lines are not read. Text after a # is a
   comment. */
static void load_input(void) {
  g_msg_count = 0;
  const char *path = setting("INPUT");
  if (!path) return;
  FILE *f = fopen(path, "r");
  if (!f) die("cannot open GLGAME_INPUT");
  char line[256], verb[32];
  while (fgets(line, sizeof line, f) && g_msg_count < 256) {
    char *hash = strchr(line, '#');
    if (hash) *hash = 0;
    long a = 0, b = 0;
    int n = sscanf(line, "%31s %li %li", verb, &a, &b);
    /* Blank and comment-only lines end here. */
    if (n < 2) continue;
    MSG *m = &g_msgs[g_msg_count++];
    memset(m, 0, sizeof *m);
    m->hwnd = &g_window;
    if (!strcmp(verb, "keydown") || !strcmp(verb, "keyup")) {
      /* Character 3 tells the verbs apart: the d of keydown against the u of keyup. The key-down
         parameter set below has bit 30 clear, so the game's window procedure counts each one as a
         first press, not as auto-repeat. */
      m->message = verb[3] == 'd' ? WM_KEYDOWN : WM_KEYUP;
      m->wParam = (WPARAM)a;
      /* repeat count 1; key-up messages have the previous-state and transition bits */
      m->lParam = m->message == WM_KEYUP ? (LPARAM)0xC0000001u : 1;
    } else if (n == 3 && (!strcmp(verb, "mousemove") || !strcmp(verb, "lbuttondown") || !strcmp(verb, "lbuttonup"))) {
      m->message = verb[0] == 'm' ? WM_MOUSEMOVE : verb[7] == 'd' ? WM_LBUTTONDOWN : WM_LBUTTONUP;
      m->wParam = m->message == WM_LBUTTONDOWN ? 1 : 0;
      /* x goes in the low word and y in the high word. The masks keep a negative x from spilling
         into y: -5 becomes 0xFFFB, which the window procedure's cast to short turns back into -5. */
      m->lParam = (LPARAM)(((DWORD)b & 0xffff) << 16 | ((DWORD)a & 0xffff));
    } else {
      die("bad line in GLGAME_INPUT");
    }
  }
  fclose(f);
}

/* The window and range filters are ignored. Since the game's pump loops until FALSE, its first
   call, before the GL context exists, drains the whole file; the results wait in g_pending until
   the latch frame. Without PM_REMOVE the same message would come back on the next call. */
BOOL PeekMessageA(MSG *m, HWND hwnd, UINT first, UINT last, UINT remove) {
  if (g_msg_count < 0) load_input();
  if (g_msg_next >= g_msg_count) return FALSE;
  *m = g_msgs[g_msg_next];
  if (remove & PM_REMOVE) g_msg_next++;
  return TRUE;
}

BOOL TranslateMessage(const MSG *m) { return FALSE; }

/* Calls the procedure directly, on the caller's stack. The queued messages point at g_window, so
   the window must have been created before any is dispatched. */
LRESULT DispatchMessageA(const MSG *m) { return m->hwnd->proc(m->hwnd, m->message, m->wParam, m->lParam); }

HDC GetDC(HWND hwnd) { return hwnd; }
int ReleaseDC(HWND hwnd, HDC dc) { return 1; }

/* ---- Pixel formats and the GL context. */

static const PIXELFORMATDESCRIPTOR kFormat = {
    sizeof(PIXELFORMATDESCRIPTOR), 1, PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER, PFD_TYPE_RGBA,
    32, 8, 16, 8, 8, 8, 0, 0, 0, 0, 0, 0, 0, 0, 24, 8, 0, PFD_MAIN_PLANE, 0, 0, 0, 0};

/* There is a single pixel format, number 1; the two functions below refuse any other number. */
int ChoosePixelFormat(HDC dc, const PIXELFORMATDESCRIPTOR *pfd) { return 1; }

int DescribePixelFormat(HDC dc, int format, UINT size, PIXELFORMATDESCRIPTOR *pfd) {
  if (format != 1) return 0;
  /* Copied when the caller's struct is large enough to hold it; the return value is nonzero either
     way. */
  if (pfd && size >= sizeof *pfd) *pfd = kFormat;
  return 1;
}

BOOL SetPixelFormat(HDC dc, int format, const PIXELFORMATDESCRIPTOR *pfd) { return format == 1; }

static struct ShimContext g_context;

/* An X window of the DC's size, mapped, with an EGL surface of a config
 * like the pixel format (8-bit RGBA, 24-bit depth, 8-bit stencil). */
static EGLConfig open_x_window(struct ShimContext *c, HDC dc, PFNEGLGETPLATFORMDISPLAYEXTPROC get_display) {
  c->x = XOpenDisplay(NULL);
  if (!c->x) die("GLGAME_PRESENT: cannot open the X display");
  c->display = get_display(EGL_PLATFORM_X11_KHR, c->x, NULL);
  EGLint major, minor;
  if (c->display == EGL_NO_DISPLAY || !eglInitialize(c->display, &major, &minor)) die("no EGL display on X11");
  static const EGLint want[] = {EGL_SURFACE_TYPE, EGL_WINDOW_BIT, EGL_RENDERABLE_TYPE, EGL_OPENGL_BIT,
                                EGL_RED_SIZE,     8,              EGL_GREEN_SIZE,      8,
                                EGL_BLUE_SIZE,    8,              EGL_ALPHA_SIZE,      8,
                                EGL_DEPTH_SIZE,   24,             EGL_STENCIL_SIZE,    8,
                                EGL_NONE};
  EGLConfig config;
  EGLint n = 0;
  /* The sizes asked for are minimums, and EGL's own sorting decides which matching config comes
     first. */
  if (!eglChooseConfig(c->display, want, &config, 1, &n) || n < 1) die("no EGL window config");
  EGLint visual_id = 0;
  /* The window has to use the visual that belongs to the config, or EGL can refuse to make a
     surface on it. */
  eglGetConfigAttrib(c->display, config, EGL_NATIVE_VISUAL_ID, &visual_id);
  XVisualInfo tmpl = {.visualid = (VisualID)visual_id}, *vi;
  int count = 0;
  vi = XGetVisualInfo(c->x, VisualIDMask, &tmpl, &count);
  if (!vi) die("no X visual for the EGL config");
  Window root = DefaultRootWindow(c->x);
  XSetWindowAttributes wa = {0};
  /* A window whose visual differs from its parent's cannot inherit the colormap or the border, and
     X answers BadMatch. So both are given; the border pixel is the 0 from the initialiser. */
  wa.colormap = XCreateColormap(c->x, root, vi->visual, AllocNone);
  c->window = XCreateWindow(c->x, root, 40, 40, (unsigned)dc->w, (unsigned)dc->h, 0, vi->depth, InputOutput,
                            vi->visual, CWColormap | CWBorderPixel, &wa);
  XFree(vi);
  XStoreName(c->x, c->window, "Talvo sample game (native)");
  XMapWindow(c->x, c->window);
  /* Waits until the server has handled the requests so far, so the window exists before EGL builds
     a surface on it. */
  XSync(c->x, False);
  c->surface = eglCreateWindowSurface(c->display, config, (EGLNativeWindowType)c->window, NULL);
  if (c->surface == EGL_NO_SURFACE) die("no EGL window surface");
  return config;
}

HGLRC wglCreateContext(HDC dc) {
  struct ShimContext *c = &g_context;
  PFNEGLGETPLATFORMDISPLAYEXTPROC get_display =
      (PFNEGLGETPLATFORMDISPLAYEXTPROC)eglGetProcAddress("eglGetPlatformDisplayEXT");
  if (!get_display) die("no eglGetPlatformDisplayEXT");
  /* Offscreen, the context is tied to no config, since the framebuffer object defines the formats.
     Presenting replaces this with the config of the window surface, which the context must match. */
  EGLConfig config = EGL_NO_CONFIG_KHR;
  if (setting("PRESENT")) {
    config = open_x_window(c, dc, get_display);
  } else {
    c->display = get_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, NULL);
    EGLint major, minor;
    if (c->display == EGL_NO_DISPLAY || !eglInitialize(c->display, &major, &minor)) die("no surfaceless EGL display");
  }
  /* Has to come before eglCreateContext: EGL starts out bound to OpenGL ES, which has no profiles
     to ask for. */
  eglBindAPI(EGL_OPENGL_API);
  /* The game draws with glBegin, the matrix stack and fixed-function lighting, which a core
     profile does not have. */
  static const EGLint attrs[] = {EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_COMPATIBILITY_PROFILE_BIT,
                                 EGL_NONE};
  c->context = eglCreateContext(c->display, config, EGL_NO_CONTEXT, attrs);
  if (c->context == EGL_NO_CONTEXT) die("no compatibility-profile OpenGL context");
  return c;
}

/* A null context releases the current one. Otherwise the context is made current first, because
   the setup further down is made of GL calls that need it. */
BOOL wglMakeCurrent(HDC dc, HGLRC rc) {
  if (!rc) {
    eglMakeCurrent(g_context.display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    return TRUE;
  }
  if (rc->surface) {
    if (!eglMakeCurrent(rc->display, rc->surface, rc->surface, rc->context)) return FALSE;
    /* As fast as frames render, as the lifted game's swap chain without vsync. */
    eglSwapInterval(rc->display, 0);
  } else if (!eglMakeCurrent(rc->display, EGL_NO_SURFACE, EGL_NO_SURFACE, rc->context)) {
    return FALSE;
  }
  if (!rc->ready) {
    rc->ready = 1;
    if (!rc->surface) {
      glGenFramebuffers(1, &rc->fbo);
      glGenRenderbuffers(1, &rc->colour);
      glGenRenderbuffers(1, &rc->depth);
      glBindRenderbuffer(GL_RENDERBUFFER, rc->colour);
      glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, dc->w, dc->h);
      glBindRenderbuffer(GL_RENDERBUFFER, rc->depth);
      /* Depth and stencil share one buffer of 24 and 8 bits, the same sizes that kFormat reports
         to the game. */
      glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, dc->w, dc->h);
      /* Stays bound from here on: the game's drawing and the read-back in save_frame both go to it
         without naming it. */
      glBindFramebuffer(GL_FRAMEBUFFER, rc->fbo);
      glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, rc->colour);
      glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, rc->depth);
      if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) die("framebuffer incomplete");
    }
    /* A window's context starts with the window's viewport. */
    glViewport(0, 0, dc->w, dc->h);
    glScissor(0, 0, dc->w, dc->h);
    /* The emulation fogs by the distance from the eye, not by eye depth:
     * Mesa's radial fog distance is the same rule. */
    glFogi(GL_FOG_DISTANCE_MODE_NV, GL_EYE_RADIAL_NV);
  }
  return TRUE;
}

/* The order matters: the context is released before it is destroyed, and EGL is shut down before
   the X connection it works over is closed. The framebuffer object goes with the context. */
BOOL wglDeleteContext(HGLRC rc) {
  eglMakeCurrent(rc->display, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
  eglDestroyContext(rc->display, rc->context);
  if (rc->surface) eglDestroySurface(rc->display, rc->surface);
  eglTerminate(rc->display);
  if (rc->x) {
    XDestroyWindow(rc->x, rc->window);
    XCloseDisplay(rc->x);
  }
  return TRUE;
}

PROC wglGetProcAddress(LPCSTR name) { return (PROC)eglGetProcAddress(name); }

/* Writes the low byte first whatever the host's byte order, and works at odd addresses. Through
   put32, a file size of 230454 (0x00038436) becomes 36 84 03 00. */
static void put16(unsigned char *p, unsigned v) {
  p[0] = (unsigned char)v;
  p[1] = (unsigned char)(v >> 8);
}

static void put32(unsigned char *p, unsigned v) {
  put16(p, v & 0xffff);
  put16(p + 2, v >> 16);
}

/* A 24-bit bottom-up BMP of the framebuffer (GL's rows are bottom-up too). */
static void save_frame(const char *dir, int w, int h) {
  /* BMP rows are padded to a multiple of 4 bytes: a width of 320 gives 960 with no padding, a
     width of 321 gives 963 rounded up to 964. The 54 below is the 14-byte file header plus the
     40-byte info header. */
  unsigned row = (unsigned)(w * 3 + 3) & ~3u;
  unsigned size = 54 + row * (unsigned)h;
  /* The zeroed buffer supplies the padding bytes and the header fields that are not written below. */
  unsigned char *file = calloc(1, size), *rgba = malloc((size_t)w * h * 4);
  GLint pack;
  /* The game's pack alignment is put back after the read, so saving images does not alter its GL
     state. */
  glGetIntegerv(GL_PACK_ALIGNMENT, &pack);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, w, h, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
  glPixelStorei(GL_PACK_ALIGNMENT, pack);
  file[0] = 'B', file[1] = 'M';
  put32(file + 2, size);
  put32(file + 10, 54);
  put32(file + 14, 40);
  put32(file + 18, (unsigned)w);
  /* A positive height marks the rows as bottom-up, so they are copied in GL's order without
     flipping. */
  put32(file + 22, (unsigned)h);
  put16(file + 26, 1);
  put16(file + 28, 24);
  put32(file + 34, row * (unsigned)h);
  for (int y = 0; y < h; y++)
    for (int x = 0; x < w; x++) {
      const unsigned char *s = rgba + ((size_t)y * w + x) * 4;
      unsigned char *d = file + 54 + (size_t)y * row + (size_t)x * 3;
      /* BMP stores blue, green, red; alpha is dropped. */
      d[0] = s[2], d[1] = s[1], d[2] = s[0];
    }
  char path[512];
  snprintf(path, sizeof path, "%s/frame_%05d.bmp", dir, g_frame);
  FILE *f = fopen(path, "wb");
  if (!f || fwrite(file, 1, size, f) != size) die("cannot write a frame");
  fclose(f);
  free(file);
  free(rgba);
}

BOOL SwapBuffers(HDC dc) {
  if (!dc->alive) return FALSE;
  g_frame++;
  const char *dir = setting("SHOT_DIR");
  /* Read before the swap, because the back buffer's contents are undefined after it. */
  if (dir) save_frame(dir, dc->w, dc->h);
  if (g_context.surface) return eglSwapBuffers(g_context.display, g_context.surface);
  /* With nothing to present, this waits for the frame to be drawn, so the game's bench time covers
     the rendering and not just the queueing of commands. */
  glFinish();
  return TRUE;
}

/* ---- Kernel objects and files. */

struct ShimEvent {
  /* Guards set. An event with manual at 0 is cleared by the wait that it satisfies. */
  pthread_mutex_t mu;
  pthread_cond_t cv;
  int set, manual;
};

struct ShimFile {
  FILE *f;
};

static struct ShimFile g_stdout;

HANDLE GetStdHandle(DWORD which) {
  /* Filled at run time because stdout need not be a constant expression. The handle is static,
     which is why CloseHandle skips it. */
  g_stdout.f = stdout;
  return which == STD_OUTPUT_HANDLE ? &g_stdout : INVALID_HANDLE_VALUE;
}

BOOL WriteFile(HANDLE h, const void *data, DWORD size, DWORD *done, void *overlapped) {
  struct ShimFile *f = h;
  size_t n = fwrite(data, 1, size, f->f);
  /* Flushed on each call, so the game's lines keep their order against what die prints on stderr. */
  fflush(f->f);
  if (done) *done = (DWORD)n;
  return n == size;
}

/* C:\name is the file name under GLGAME_ROOT; nothing else is asked for. */
HANDLE CreateFileA(LPCSTR path, DWORD access, DWORD share, void *security, DWORD disposition, DWORD attributes,
                   HANDLE tmpl) {
  if (strncmp(path, "C:\\", 3) || strchr(path + 3, '\\') || disposition != CREATE_ALWAYS) die("unexpected CreateFileA");
  const char *root = setting("ROOT");
  char host[512];
  /* With GLGAME_ROOT=out, C:\glgame.cfg becomes out/glgame.cfg; without it the file goes to the
     current directory. Mode "wb" creates or empties the file, as CREATE_ALWAYS asks. */
  snprintf(host, sizeof host, "%s/%s", root ? root : ".", path + 3);
  FILE *f = fopen(host, "wb");
  if (!f) return INVALID_HANDLE_VALUE;
  struct ShimFile *h = malloc(sizeof *h);
  h->f = f;
  return h;
}

/* For file handles alone: an event is a different struct, and the game leaves its events open
   until it exits. */
BOOL CloseHandle(HANDLE h) {
  struct ShimFile *f = h;
  if (f != &g_stdout) {
    fclose(f->f);
    free(f);
  }
  return TRUE;
}

HANDLE CreateEventA(void *security, BOOL manual, BOOL initial, LPCSTR name) {
  struct ShimEvent *e = calloc(1, sizeof *e);
  pthread_mutex_init(&e->mu, NULL);
  pthread_cond_init(&e->cv, NULL);
  e->set = initial;
  e->manual = manual;
  return e;
}

/* The flag changes under the mutex, so a waiter cannot miss it between its test and its sleep.
   Setting an event that is already set adds nothing: ticks that pass during a slow frame merge
   into one. */
BOOL SetEvent(HANDLE h) {
  struct ShimEvent *e = h;
  pthread_mutex_lock(&e->mu);
  e->set = 1;
  pthread_cond_broadcast(&e->cv);
  pthread_mutex_unlock(&e->mu);
  return TRUE;
}

/* Events only (the game waits on nothing else). */
DWORD WaitForSingleObject(HANDLE h, DWORD ms) {
  struct ShimEvent *e = h;
  struct timespec until;
  /* pthread_cond_timedwait takes an absolute time, by default on this clock, so the timeout is
     turned into a deadline once and a spurious wake-up does not extend it. */
  clock_gettime(CLOCK_REALTIME, &until);
  until.tv_sec += ms / 1000;
  until.tv_nsec += (long)(ms % 1000) * 1000000;
  /* Carries into the seconds: 700000000 ns plus a wait of 500 ms is 1200000000, stored as one more
     second and 200000000 ns. */
  if (until.tv_nsec >= 1000000000) until.tv_sec++, until.tv_nsec -= 1000000000;
  pthread_mutex_lock(&e->mu);
  int rc = 0;
  while (!e->set && rc != ETIMEDOUT) rc = pthread_cond_timedwait(&e->cv, &e->mu, &until);
  /* The flag decides, not the return code, so an event set right at the deadline still counts as
     signalled. 0x102 is WAIT_TIMEOUT. */
  DWORD result = e->set ? 0 : 0x102;
  if (e->set && !e->manual) e->set = 0;
  pthread_mutex_unlock(&e->mu);
  return result;
}

DWORD GetTickCount(void) {
  struct timespec t;
  clock_gettime(CLOCK_MONOTONIC, &t);
  /* Cut to 32 bits, so it wraps after about 49.7 days. The game compares unsigned differences,
     which stay right across the wrap: 0x10 - 0xFFFFFFF0 is 32. */
  return (DWORD)(t.tv_sec * 1000 + t.tv_nsec / 1000000);
}

LONG InterlockedIncrement(volatile LONG *v) { return __atomic_add_fetch(v, 1, __ATOMIC_SEQ_CST); }

/* ---- The registry: one key is all the game uses; kept in memory and
 * written out whole after every change. */

struct RegValue {
  char name[64];
  DWORD type, size;
  BYTE data[64];
};

static struct RegValue g_values[16];
static int g_value_count;
/* Serves as the name to compare, without regard to case, as the text written to the file, and as
   the key's handle. */
static const char kKey[] = "software\\talvo\\glgame";

static int is_game_key(HKEY parent, LPCSTR sub) {
  return parent == HKEY_CURRENT_USER && !strcasecmp(sub, kKey);
}

static void save_registry(void) {
  const char *path = setting("REGISTRY");
  if (!path) return;
  FILE *f = fopen(path, "w");
  if (!f) die("cannot write GLGAME_REGISTRY");
  for (int i = 0; i < g_value_count; i++) {
    /* One value a line, tab-separated: key, name, type number, then the bytes in hex. A DWORD of 3
       on a little-endian host ends in 03000000. */
    fprintf(f, "hkcu\\%s\t%s\t%u\t", kKey, g_values[i].name, g_values[i].type);
    for (DWORD k = 0; k < g_values[i].size; k++) fprintf(f, "%02x", g_values[i].data[k]);
    fputc('\n', f);
  }
  fclose(f);
}

LONG RegCreateKeyExA(HKEY parent, LPCSTR sub, DWORD reserved, LPSTR cls, DWORD options, DWORD access,
                     void *security, HKEY *out, DWORD *disposition) {
  if (!is_game_key(parent, sub)) die("unexpected registry key");
  *out = (HKEY)kKey;
  /* 1 reports a new key, 2 an existing one; the key counts as existing once it holds a value. */
  if (disposition) *disposition = g_value_count ? 2 : 1;
  return ERROR_SUCCESS;
}

/* The values start empty in each process and the registry file is not read back, so the game's
   read_runs gets 0 and it saves Runs as 1. */
LONG RegOpenKeyExA(HKEY parent, LPCSTR sub, DWORD options, DWORD access, HKEY *out) {
  if (!is_game_key(parent, sub)) die("unexpected registry key");
  if (!g_value_count) return 2; /* ERROR_FILE_NOT_FOUND: a first run */
  *out = (HKEY)kKey;
  return ERROR_SUCCESS;
}

/* The pointer stays valid, since entries are neither moved nor removed. */
static struct RegValue *find_value(LPCSTR name) {
  for (int i = 0; i < g_value_count; i++)
    if (!strcasecmp(g_values[i].name, name)) return &g_values[i];
  return NULL;
}

LONG RegSetValueExA(HKEY key, LPCSTR name, DWORD reserved, DWORD type, const BYTE *data, DWORD size) {
  struct RegValue *v = find_value(name);
  /* An unknown name takes the next free slot; a known one is overwritten in place, so setting a
     value twice keeps one entry. */
  if (!v) {
    if (g_value_count == 16 || size > sizeof v->data) die("registry full");
    v = &g_values[g_value_count++];
    snprintf(v->name, sizeof v->name, "%s", name);
  }
  v->type = type;
  v->size = size;
  memcpy(v->data, data, size);
  save_registry();
  return ERROR_SUCCESS;
}

LONG RegQueryValueExA(HKEY key, LPCSTR name, DWORD *reserved, DWORD *type, BYTE *data, DWORD *size) {
  struct RegValue *v = find_value(name);
  if (!v) return 2;
  if (type) *type = v->type;
  /* 234 is ERROR_MORE_DATA: nothing is copied into a buffer that is too small. With null data the
     caller gets just the type and size. */
  if (data && *size < v->size) return 234;
  if (data) memcpy(data, v->data, v->size);
  *size = v->size;
  return ERROR_SUCCESS;
}

LONG RegCloseKey(HKEY key) { return ERROR_SUCCESS; }

/* ---- Timers and wave output. */

struct ShimTimer {
  pthread_t thread;
  UINT delay;
  LPTIMECALLBACK cb;
  DWORD_PTR user;
  volatile int stop;
};

/* A non-null cb marks the timer as taken. timeKillEvent leaves it set, so a process can start one
   timer. */
static struct ShimTimer g_timer;

MMRESULT timeBeginPeriod(UINT ms) { return 0; }
MMRESULT timeEndPeriod(UINT ms) { return 0; }

static void *timer_thread(void *arg) {
  struct ShimTimer *t = arg;
  while (!__atomic_load_n(&t->stop, __ATOMIC_ACQUIRE)) {
    /* The delay goes wholly into nanoseconds, which must stay under one second, so delay must be
       below 1000 ms; the game's 20 gives 20000000. The callback's own time adds to the period,
       which does not change the pictures, as they depend on the frame number. */
    struct timespec d = {0, (long)t->delay * 1000000};
    nanosleep(&d, NULL);
    t->cb(1, 0, t->user, 0, 0);
  }
  return NULL;
}

MMRESULT timeSetEvent(UINT delay, UINT resolution, LPTIMECALLBACK cb, DWORD_PTR user, UINT flags) {
  /* TIME_CALLBACK_FUNCTION is 0, so the game's combined flags equal TIME_PERIODIC. 0 means failure
     to the caller. */
  if (flags != TIME_PERIODIC || !cb || g_timer.cb) return 0;
  g_timer.delay = delay;
  g_timer.cb = cb;
  g_timer.user = user;
  /* The fields are filled in before the thread starts, because it reads them straight away. */
  if (pthread_create(&g_timer.thread, NULL, timer_thread, &g_timer)) return 0;
  return 1;
}

MMRESULT timeKillEvent(UINT id) {
  if (id != 1 || !g_timer.cb) return 97; /* MMSYSERR_INVALPARAM */
  __atomic_store_n(&g_timer.stop, 1, __ATOMIC_RELEASE);
  /* Waits for the thread, which may still finish its sleep and give one last tick. After the
     return no callback is running. */
  pthread_join(g_timer.thread, NULL);
  return 0;
}

struct ShimWave {
  HANDLE done_event;
  FILE *dump;
};

MMRESULT waveOutOpen(HWAVEOUT *out, UINT device, const WAVEFORMATEX *fmt, DWORD_PTR callback,
                     DWORD_PTR instance, DWORD flags) {
  if (fmt->wFormatTag != WAVE_FORMAT_PCM || flags != CALLBACK_EVENT) return 32; /* WAVERR_BADFORMAT */
  struct ShimWave *w = calloc(1, sizeof *w);
  w->done_event = (HANDLE)callback;
  const char *path = setting("AUDIO_DUMP");
  /* Appends raw samples with no header, so a second open adds to the first. */
  if (path && !(w->dump = fopen(path, "ab"))) die("cannot open GLGAME_AUDIO_DUMP");
  *out = w;
  /* Opening already signals the event, so the event alone does not mean that a block was played;
     the game tests WHDR_DONE as well. */
  SetEvent(w->done_event); /* WOM_OPEN */
  return MMSYSERR_NOERROR;
}

MMRESULT waveOutPrepareHeader(HWAVEOUT w, WAVEHDR *h, UINT size) {
  h->dwFlags |= WHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

/* Played at once: the block goes to the dump and comes back done. */
MMRESULT waveOutWrite(HWAVEOUT hw, WAVEHDR *h, UINT size) {
  struct ShimWave *w = hw;
  if (w->dump) fwrite(h->lpData, 1, h->dwBufferLength, w->dump), fflush(w->dump);
  /* Set before the event, so a waiter that wakes finds the block done. */
  h->dwFlags |= WHDR_DONE;
  SetEvent(w->done_event);
  return MMSYSERR_NOERROR;
}

MMRESULT waveOutUnprepareHeader(HWAVEOUT w, WAVEHDR *h, UINT size) {
  h->dwFlags &= ~(DWORD)WHDR_PREPARED;
  return MMSYSERR_NOERROR;
}

MMRESULT waveOutClose(HWAVEOUT hw) {
  struct ShimWave *w = hw;
  if (w->dump) fclose(w->dump);
  /* Signalled before the struct holding the handle is freed. The event itself belongs to the
     caller. */
  SetEvent(w->done_event); /* WOM_CLOSE */
  free(w);
  return MMSYSERR_NOERROR;
}

/* Starts with a program name because the game's arg_after accepts a word only after a space, not
   at the very start. */
static char g_command_line[512] = "glgame";

LPSTR GetCommandLineA(void) { return g_command_line; }

int main(int argc, char **argv) {
  for (int i = 1; i < argc; i++) {
    size_t n = strlen(g_command_line);
    /* Joins the arguments with single spaces and no quoting: "size" and "640x480" give "glgame
       size 640x480". Text beyond 511 characters is cut off. */
    snprintf(g_command_line + n, sizeof g_command_line - n, " %s", argv[i]);
  }
  return game_main();
}
