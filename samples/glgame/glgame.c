/* glgame: the sample game. A 32-bit Windows program without a C runtime
 * (kernel32, user32, gdi32, opengl32, winmm, advapi32) that opens a window,
 * picks a pixel format, creates an OpenGL context and renders an animated
 * scene for a fixed number of frames, one frame per tick of a multimedia
 * timer: a floor with a DXT1 texture, a lit and textured cube drawn in
 * immediate mode, a lit torus drawn from vertex arrays, translucent panes
 * blended over them, fog, and a 2D marker at the last mouse click. It plays
 * a tone through waveOut, reads keys and the mouse in its window procedure,
 * and saves its settings in the registry and in a file before it quits, or
 * when the session ends (a logoff) before that.
 *
 * The same source builds for Linux against Mesa's OpenGL through a small
 * native shim (native/win32_shim.h) that stands in for the Win32 window,
 * registry, file and wave calls; the GL calls are the same in both builds.
 *
 * Everything drawn depends on the frame number and on the input state only,
 * never on the clock, so both builds draw the same frames. Input is taken
 * at any time but applied at one point: after frame kLatchFrame the game
 * waits until Return is pressed (or a timeout passes), then applies what it
 * received to the frames that follow. */
#ifdef _WIN32
#include <windows.h>
#include <mmsystem.h>
#include <GL/gl.h>
#else
#include "native/win32_shim.h"
#endif

#ifndef GL_COMPRESSED_RGB_S3TC_DXT1_EXT
#define GL_COMPRESSED_RGB_S3TC_DXT1_EXT 0x83F0
#endif
typedef void(APIENTRY *CompressedTexImage2D)(GLenum, GLint, GLenum, GLsizei, GLsizei, GLint, GLsizei,
                                              const GLvoid *);

enum { kWidth = 320, kHeight = 240, kFrames = 32, kLatchFrame = 16, kTickMs = 20, kInputWaitMs = 30000 };

/* ---- Output through the standard output handle. */

static unsigned str_len(const char *s) {
  unsigned n = 0;
  while (s[n]) n++;
  return n;
}

static void out(const char *s) {
  DWORD done;
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), s, str_len(s), &done, 0);
}

/* Appends the decimal form of v to buf at *len. */
static void put_dec(char *buf, unsigned *len, long v) {
  char tmp[16];
  int i = 0;
  unsigned long u = v < 0 ? 0ul - (unsigned long)v : (unsigned long)v;
  do {
    tmp[i++] = (char)('0' + u % 10);
    u /= 10;
  } while (u);
  if (v < 0) buf[(*len)++] = '-';
  while (i) buf[(*len)++] = tmp[--i];
}

static void put_str(char *buf, unsigned *len, const char *s) {
  while (*s) buf[(*len)++] = *s++;
}

static void put_kv(char *buf, unsigned *len, const char *name, long v) {
  put_str(buf, len, name);
  buf[(*len)++] = '=';
  put_dec(buf, len, v);
  buf[(*len)++] = '\n';
}

/* ---- Math without a C library, in double precision (the x87 at the
 * Windows default precision and SSE2 agree on every step). */

static const double kPi = 3.14159265358979323846;

static double dsin(double x) {
  double x2, term, sum;
  int k;
  while (x > kPi) x -= 2 * kPi;
  while (x < -kPi) x += 2 * kPi;
  x2 = x * x;
  term = x;
  sum = x;
  for (k = 1; k < 12; k++) {
    term = -term * x2 / ((2 * k) * (2 * k + 1));
    sum += term;
  }
  return sum;
}

static double dcos(double x) { return dsin(x + kPi / 2); }

/* ---- Input, collected by the window procedure. */

struct Input {
  int spin;        /* cube spin step in degrees a frame */
  int fog;         /* fog on */
  int marker_x;    /* last click, client pixels; -1 before any */
  int marker_y;
  int move_x;      /* last mouse position seen */
  int move_y;
  int keys;        /* key presses counted (first press, not repeats) */
  int clicks;
  int go;          /* Return seen: the input is complete */
  int quit;
};

static const struct Input kInitial = {3, 1, -1, -1, -1, -1, 0, 0, 0, 0};
static struct Input g_pending = {3, 1, -1, -1, -1, -1, 0, 0, 0, 0};
static int g_client_w = kWidth, g_client_h = kHeight;

/* The settings as they stand, for a session that ends mid-game: the process
 * may be ended as soon as WM_ENDSESSION returns. */
static const struct Input *g_in;
static const int *g_rendered;
static DWORD g_runs;
static void save_settings(const struct Input *in, int frames, DWORD runs);

static LRESULT CALLBACK wndproc(HWND hwnd, UINT msg, WPARAM wp, LPARAM lp) {
  switch (msg) {
    case WM_SIZE:
      if (LOWORD(lp) && HIWORD(lp)) {
        g_client_w = LOWORD(lp);
        g_client_h = HIWORD(lp);
      }
      return 0;
    case WM_KEYDOWN:
      if (lp & (1l << 30)) return 0; /* auto-repeat */
      g_pending.keys++;
      if (wp == VK_LEFT) g_pending.spin -= 2;
      if (wp == VK_RIGHT) g_pending.spin += 2;
      if (wp == 'F') g_pending.fog = !g_pending.fog;
      if (wp == VK_RETURN) g_pending.go = 1;
      if (wp == VK_ESCAPE) g_pending.quit = 1;
      return 0;
    case WM_MOUSEMOVE:
      g_pending.move_x = (short)LOWORD(lp);
      g_pending.move_y = (short)HIWORD(lp);
      return 0;
    case WM_LBUTTONDOWN:
      g_pending.clicks++;
      g_pending.marker_x = (short)LOWORD(lp);
      g_pending.marker_y = (short)HIWORD(lp);
      return 0;
    case WM_CLOSE:
      g_pending.quit = 1;
      return 0;
    case WM_ENDSESSION:
      if (wp && g_in) save_settings(g_in, *g_rendered, g_runs);
      return 0;
  }
  return DefWindowProcA(hwnd, msg, wp, lp);
}

static void pump(void) {
  MSG m;
  while (PeekMessageA(&m, 0, 0, 0, PM_REMOVE)) {
    TranslateMessage(&m);
    DispatchMessageA(&m);
  }
}

/* ---- The multimedia timer: one event set per tick. */

static HANDLE g_tick;
static volatile LONG g_ticks;

static void CALLBACK on_tick(UINT id, UINT msg, DWORD_PTR user, DWORD_PTR r1, DWORD_PTR r2) {
  InterlockedIncrement(&g_ticks);
  SetEvent(g_tick);
}

/* ---- Textures. */

static GLuint g_checker, g_floor;
static unsigned char g_checker_px[64 * 64 * 4];
static unsigned char g_floor_dxt[64 / 4 * 64 / 4 * 8];

static void make_textures(CompressedTexImage2D compressed) {
  int x, y, bx, by;
  for (y = 0; y < 64; y++)
    for (x = 0; x < 64; x++) {
      unsigned char *p = &g_checker_px[(y * 64 + x) * 4];
      int odd = ((x >> 3) ^ (y >> 3)) & 1;
      p[0] = odd ? 240 : 40;
      p[1] = odd ? 200 : 90;
      p[2] = odd ? 60 : 200;
      p[3] = 255;
    }
  glGenTextures(1, &g_checker);
  glBindTexture(GL_TEXTURE_2D, g_checker);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
  glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 64, 64, 0, GL_RGBA, GL_UNSIGNED_BYTE, g_checker_px);

  /* DXT1 blocks of two exact colours (indices 0 and 1 only, so every
   * decoder gives the same texels): stone tiles with a diagonal seam. */
  for (by = 0; by < 16; by++)
    for (bx = 0; bx < 16; bx++) {
      unsigned char *b = &g_floor_dxt[(by * 16 + bx) * 8];
      unsigned c0 = ((bx ^ by) & 1) ? 0xC618 : 0x8410; /* light or mid grey */
      unsigned c1 = 0x2104;                              /* dark seam */
      unsigned bits = 0;
      int i;
      for (i = 0; i < 16; i++) {
        int px = i & 3, py = i >> 2;
        int seam = ((bx + by) % 4 == 0) && px == py;
        bits |= (unsigned)(seam ? 1 : 0) << (2 * i);
      }
      b[0] = (unsigned char)c0;
      b[1] = (unsigned char)(c0 >> 8);
      b[2] = (unsigned char)c1;
      b[3] = (unsigned char)(c1 >> 8);
      b[4] = (unsigned char)bits;
      b[5] = (unsigned char)(bits >> 8);
      b[6] = (unsigned char)(bits >> 16);
      b[7] = (unsigned char)(bits >> 24);
    }
  glGenTextures(1, &g_floor);
  glBindTexture(GL_TEXTURE_2D, g_floor);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_REPEAT);
  glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_REPEAT);
  if (compressed) {
    compressed(GL_TEXTURE_2D, 0, GL_COMPRESSED_RGB_S3TC_DXT1_EXT, 64, 64, 0, sizeof g_floor_dxt, g_floor_dxt);
  } else {
    /* Without compressed textures: the checker stands in. */
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 64, 64, 0, GL_RGBA, GL_UNSIGNED_BYTE, g_checker_px);
  }
}

/* ---- The torus, drawn from vertex arrays. */

enum { kRings = 16, kSides = 10, kTorusVerts = (kRings + 1) * (kSides + 1) };
static GLfloat g_torus_pos[kTorusVerts * 3];
static GLfloat g_torus_normal[kTorusVerts * 3];
static GLubyte g_torus_colour[kTorusVerts * 4];
static GLushort g_torus_index[kRings * kSides * 6];

static void make_torus(void) {
  int i, j, n = 0;
  for (i = 0; i <= kRings; i++) {
    double u = 2 * kPi * i / kRings;
    for (j = 0; j <= kSides; j++) {
      double v = 2 * kPi * j / kSides;
      double cu = dcos(u), su = dsin(u), cv = dcos(v), sv = dsin(v);
      int k = i * (kSides + 1) + j;
      g_torus_pos[k * 3 + 0] = (GLfloat)((0.7 + 0.25 * cv) * cu);
      g_torus_pos[k * 3 + 1] = (GLfloat)((0.7 + 0.25 * cv) * su);
      g_torus_pos[k * 3 + 2] = (GLfloat)(0.25 * sv);
      g_torus_normal[k * 3 + 0] = (GLfloat)(cv * cu);
      g_torus_normal[k * 3 + 1] = (GLfloat)(cv * su);
      g_torus_normal[k * 3 + 2] = (GLfloat)sv;
      g_torus_colour[k * 4 + 0] = (GLubyte)(128 + 120 * cu);
      g_torus_colour[k * 4 + 1] = (GLubyte)(128 + 120 * su);
      g_torus_colour[k * 4 + 2] = 200;
      g_torus_colour[k * 4 + 3] = 255;
    }
  }
  for (i = 0; i < kRings; i++)
    for (j = 0; j < kSides; j++) {
      GLushort a = (GLushort)(i * (kSides + 1) + j), b = (GLushort)(a + kSides + 1);
      g_torus_index[n++] = a;
      g_torus_index[n++] = b;
      g_torus_index[n++] = (GLushort)(a + 1);
      g_torus_index[n++] = (GLushort)(a + 1);
      g_torus_index[n++] = b;
      g_torus_index[n++] = (GLushort)(b + 1);
    }
}

/* ---- One frame. */

static void cube_face(float nx, float ny, float nz, const float *v) {
  int i;
  static const float st[4][2] = {{0, 0}, {2, 0}, {2, 2}, {0, 2}};
  glNormal3f(nx, ny, nz);
  for (i = 0; i < 4; i++) {
    glTexCoord2f(st[i][0], st[i][1]);
    glVertex3f(v[i * 3], v[i * 3 + 1], v[i * 3 + 2]);
  }
}

static void draw_cube(void) {
  static const float f[6][12] = {
      {-1, -1, 1, 1, -1, 1, 1, 1, 1, -1, 1, 1},     {1, -1, -1, -1, -1, -1, -1, 1, -1, 1, 1, -1},
      {1, -1, 1, 1, -1, -1, 1, 1, -1, 1, 1, 1},     {-1, -1, -1, -1, -1, 1, -1, 1, 1, -1, 1, -1},
      {-1, 1, 1, 1, 1, 1, 1, 1, -1, -1, 1, -1},     {-1, -1, -1, 1, -1, -1, 1, -1, 1, -1, -1, 1}};
  static const float n[6][3] = {{0, 0, 1}, {0, 0, -1}, {1, 0, 0}, {-1, 0, 0}, {0, 1, 0}, {0, -1, 0}};
  int i;
  glBegin(GL_QUADS);
  for (i = 0; i < 6; i++) cube_face(n[i][0], n[i][1], n[i][2], f[i]);
  glEnd();
}

static void draw_floor(void) {
  int i, j;
  glBindTexture(GL_TEXTURE_2D, g_floor);
  glColor3f(1, 1, 1);
  glBegin(GL_QUADS);
  glNormal3f(0, 1, 0);
  for (i = -4; i < 4; i++)
    for (j = -6; j < 2; j++) {
      float x0 = (float)i * 2, z0 = (float)j * 2, x1 = x0 + 2, z1 = z0 + 2;
      glTexCoord2f(x0 * 0.25f, z0 * 0.25f);
      glVertex3f(x0, -1.5f, z0);
      glTexCoord2f(x0 * 0.25f, z1 * 0.25f);
      glVertex3f(x0, -1.5f, z1);
      glTexCoord2f(x1 * 0.25f, z1 * 0.25f);
      glVertex3f(x1, -1.5f, z1);
      glTexCoord2f(x1 * 0.25f, z0 * 0.25f);
      glVertex3f(x1, -1.5f, z0);
    }
  glEnd();
}

static void draw_panes(int frame) {
  static GLfloat pos[4 * 3];
  static GLubyte colour[4 * 4] = {255, 60, 60, 110, 255, 60, 60, 110, 60, 255, 90, 150, 60, 255, 90, 150};
  double s = dsin(frame * 0.15) * 0.8;
  pos[0] = (GLfloat)(-2.2 + s), pos[1] = -1.4f, pos[2] = -2.0f;
  pos[3] = (GLfloat)(-0.4 + s), pos[4] = -1.4f, pos[5] = -2.0f;
  pos[6] = (GLfloat)(-2.2 + s), pos[7] = 0.9f, pos[8] = -2.0f;
  pos[9] = (GLfloat)(-0.4 + s), pos[10] = 0.9f, pos[11] = -2.0f;
  glEnable(GL_BLEND);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  glDepthMask(GL_FALSE);
  glEnableClientState(GL_VERTEX_ARRAY);
  glEnableClientState(GL_COLOR_ARRAY);
  glVertexPointer(3, GL_FLOAT, 0, pos);
  glColorPointer(4, GL_UNSIGNED_BYTE, 0, colour);
  glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
  glDisableClientState(GL_COLOR_ARRAY);
  glDisableClientState(GL_VERTEX_ARRAY);
  glDepthMask(GL_TRUE);
  glDisable(GL_BLEND);
}

static void draw_marker(const struct Input *in) {
  float x = (float)in->marker_x, y = (float)in->marker_y;
  if (in->marker_x < 0) return;
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  glOrtho(0, g_client_w, g_client_h, 0, -1, 1);
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  glDisable(GL_DEPTH_TEST);
  glDisable(GL_LIGHTING);
  glDisable(GL_TEXTURE_2D);
  glDisable(GL_FOG);
  glEnable(GL_BLEND);
  glBlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  glBegin(GL_TRIANGLES);
  glColor4f(1, 1, 0.2f, 0.8f);
  glVertex2f(x - 8, y + 6);
  glVertex2f(x + 8, y + 6);
  glVertex2f(x, y - 8);
  glEnd();
  glDisable(GL_BLEND);
  glEnable(GL_DEPTH_TEST);
}

static void render(int frame, const struct Input *in, int cube_angle) {
  static const GLfloat sun_dir[4] = {0.3f, 1.0f, 0.6f, 0.0f};
  static const GLfloat sun_diffuse[4] = {0.9f, 0.85f, 0.8f, 1};
  static const GLfloat lamp_diffuse[4] = {0.5f, 0.5f, 1.0f, 1};
  static const GLfloat ambient[4] = {0.25f, 0.25f, 0.3f, 1};
  static const GLfloat fog_colour[4] = {0.1f, 0.12f, 0.2f, 1};
  GLfloat lamp_pos[4];
  double t = frame * 0.2;

  glViewport(0, 0, g_client_w, g_client_h);
  glClearColor(0.1f, 0.12f, 0.2f, 1);
  glClearDepth(1.0);
  glClear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);

  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  glFrustum(-0.55, 0.55, -0.4125, 0.4125, 1.0, 30.0);
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  glTranslatef(0, -0.3f, -6.5f);
  glRotatef(12, 1, 0, 0);

  glEnable(GL_DEPTH_TEST);
  glDepthFunc(GL_LEQUAL);
  glEnable(GL_CULL_FACE);
  glCullFace(GL_BACK);
  glShadeModel(GL_SMOOTH);

  glEnable(GL_LIGHTING);
  glLightModelfv(GL_LIGHT_MODEL_AMBIENT, ambient);
  glLightfv(GL_LIGHT0, GL_POSITION, sun_dir);
  glLightfv(GL_LIGHT0, GL_DIFFUSE, sun_diffuse);
  glEnable(GL_LIGHT0);
  lamp_pos[0] = (GLfloat)(2.5 * dcos(t));
  lamp_pos[1] = 1.0f;
  lamp_pos[2] = (GLfloat)(2.5 * dsin(t) - 1.0);
  lamp_pos[3] = 1;
  glLightfv(GL_LIGHT1, GL_POSITION, lamp_pos);
  glLightfv(GL_LIGHT1, GL_DIFFUSE, lamp_diffuse);
  glLightf(GL_LIGHT1, GL_LINEAR_ATTENUATION, 0.15f);
  glEnable(GL_LIGHT1);
  glEnable(GL_COLOR_MATERIAL);
  glColorMaterial(GL_FRONT_AND_BACK, GL_AMBIENT_AND_DIFFUSE);

  if (in->fog) {
    glFogi(GL_FOG_MODE, GL_LINEAR);
    glFogfv(GL_FOG_COLOR, fog_colour);
    glFogf(GL_FOG_START, 5.0f);
    glFogf(GL_FOG_END, 16.0f);
    glEnable(GL_FOG);
  } else {
    glDisable(GL_FOG);
  }

  glEnable(GL_TEXTURE_2D);
  glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
  draw_floor();

  glBindTexture(GL_TEXTURE_2D, g_checker);
  glPushMatrix();
  glTranslatef(-1.1f, -0.5f, 0);
  glRotatef((GLfloat)cube_angle, 0.3f, 1, 0.2f);
  glScalef(0.7f, 0.7f, 0.7f);
  glColor3f(1, 1, 1);
  draw_cube();
  glPopMatrix();
  glDisable(GL_TEXTURE_2D);

  glPushMatrix();
  glTranslatef(1.3f, (GLfloat)(-0.2 + 0.3 * dsin(t)), -0.5f);
  glRotatef((GLfloat)(frame * 7), 1, 0.5f, 0);
  glEnableClientState(GL_VERTEX_ARRAY);
  glEnableClientState(GL_NORMAL_ARRAY);
  glEnableClientState(GL_COLOR_ARRAY);
  glVertexPointer(3, GL_FLOAT, 0, g_torus_pos);
  glNormalPointer(GL_FLOAT, 0, g_torus_normal);
  glColorPointer(4, GL_UNSIGNED_BYTE, 0, g_torus_colour);
  glDrawElements(GL_TRIANGLES, kRings * kSides * 6, GL_UNSIGNED_SHORT, g_torus_index);
  glDisableClientState(GL_COLOR_ARRAY);
  glDisableClientState(GL_NORMAL_ARRAY);
  glDisableClientState(GL_VERTEX_ARRAY);
  glPopMatrix();

  glDisable(GL_LIGHTING);
  glDisable(GL_CULL_FACE);
  draw_panes(frame);
  draw_marker(in);
}

/* ---- The tone: 0.25 s of a 441 Hz triangle wave (a period of exactly 50
 * samples at 22050 Hz), with a linear fade in and out. */

enum { kRate = 22050, kToneSamples = kRate / 4 };
static short g_tone[kToneSamples];

static void make_tone(void) {
  int i;
  for (i = 0; i < kToneSamples; i++) {
    int p = i % 50;
    int tri = p < 25 ? p * 4 - 50 : 150 - p * 4; /* -50..50 */
    int env = i < 1000 ? i : (kToneSamples - i < 1000 ? kToneSamples - i : 1000);
    g_tone[i] = (short)(tri * 200 * env / 1000);
  }
}

/* ---- Settings. */

static void save_settings(const struct Input *in, int frames, DWORD runs) {
  HKEY key;
  DWORD disp;
  char text[256];
  unsigned len = 0;
  HANDLE f;
  DWORD done;
  if (RegCreateKeyExA(HKEY_CURRENT_USER, "Software\\Talvo\\GlGame", 0, 0, 0, KEY_ALL_ACCESS, 0, &key, &disp) ==
      ERROR_SUCCESS) {
    DWORD spin = (DWORD)in->spin, fog = (DWORD)in->fog;
    LONG marker[2];
    marker[0] = in->marker_x;
    marker[1] = in->marker_y;
    RegSetValueExA(key, "Spin", 0, REG_DWORD, (const BYTE *)&spin, 4);
    RegSetValueExA(key, "Fog", 0, REG_DWORD, (const BYTE *)&fog, 4);
    RegSetValueExA(key, "Marker", 0, REG_BINARY, (const BYTE *)marker, 8);
    RegSetValueExA(key, "Player", 0, REG_SZ, (const BYTE *)"Talvo", 6);
    RegSetValueExA(key, "Runs", 0, REG_DWORD, (const BYTE *)&runs, 4);
    RegCloseKey(key);
  } else {
    out("registry: cannot create the settings key\n");
  }
  put_str(text, &len, "[glgame]\n");
  put_kv(text, &len, "frames", frames);
  put_kv(text, &len, "spin", in->spin);
  put_kv(text, &len, "fog", in->fog);
  put_kv(text, &len, "marker_x", in->marker_x);
  put_kv(text, &len, "marker_y", in->marker_y);
  put_kv(text, &len, "pointer_x", in->move_x);
  put_kv(text, &len, "pointer_y", in->move_y);
  put_kv(text, &len, "keys", in->keys);
  put_kv(text, &len, "clicks", in->clicks);
  f = CreateFileA("C:\\glgame.cfg", GENERIC_WRITE, 0, 0, CREATE_ALWAYS, FILE_ATTRIBUTE_NORMAL, 0);
  if (f == INVALID_HANDLE_VALUE) {
    out("settings: cannot write C:\\glgame.cfg\n");
    return;
  }
  WriteFile(f, text, len, &done, 0);
  CloseHandle(f);
  WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), text, len, &done, 0);
}

static DWORD read_runs(void) {
  HKEY key;
  DWORD runs = 0, type = 0, size = 4;
  if (RegOpenKeyExA(HKEY_CURRENT_USER, "Software\\Talvo\\GlGame", 0, KEY_READ, &key) == ERROR_SUCCESS) {
    if (RegQueryValueExA(key, "Runs", 0, &type, (BYTE *)&runs, &size) != ERROR_SUCCESS || type != REG_DWORD)
      runs = 0;
    RegCloseKey(key);
  }
  return runs;
}

/* ---- The game. */

/* The command line's word after the program name's, or null. */
static const char *arg_after(const char *word) {
  const char *start = GetCommandLineA(), *c;
  for (c = start; *c; c++) {
    const char *w = word, *p = c;
    while (*w && *p == *w) p++, w++;
    if (!*w && c > start && c[-1] == ' ' && (*p == ' ' || !*p)) return p;
  }
  return 0;
}

/* "bench N" on the command line: N frames as fast as they render, without
 * the timer or the input wait, and the time they took. */
static int bench_frames(void) {
  const char *c = arg_after("bench");
  int n = 0;
  if (c)
    for (c++; *c >= '0' && *c <= '9'; c++) n = n * 10 + (*c - '0');
  return n;
}

/* "size WxH" on the command line: the client area, when both are from 16
 * to 4096; else kWidth x kHeight. */
static void client_size(int *w, int *h) {
  const char *c = arg_after("size");
  int x = 0, y = 0;
  if (!c) return;
  for (c++; *c >= '0' && *c <= '9' && x <= 4096; c++) x = x * 10 + (*c - '0');
  if (*c++ != 'x') return;
  for (; *c >= '0' && *c <= '9' && y <= 4096; c++) y = y * 10 + (*c - '0');
  if (x < 16 || x > 4096 || y < 16 || y > 4096) return;
  *w = x;
  *h = y;
}

static int fail(const char *what) {
  out(what);
  out("\n");
  return 1;
}

int game_main(void) {
  WNDCLASSA wc;
  RECT r;
  HWND hwnd;
  HDC dc;
  HGLRC rc;
  PIXELFORMATDESCRIPTOR pfd, got;
  int format, frame, cube_angle = 0, rendered = 0, width = kWidth, height = kHeight;
  struct Input in;
  UINT timer;
  HWAVEOUT wave = 0;
  WAVEFORMATEX wf;
  WAVEHDR hdr;
  HANDLE wave_done;
  DWORD style = WS_OVERLAPPED | WS_CAPTION | WS_SYSMENU | WS_MINIMIZEBOX;
  DWORD runs = read_runs() + 1;
  int bench = bench_frames(), frames = bench ? bench : kFrames;
  DWORD bench_start;
  char line[128];
  unsigned len = 0;

  make_torus();
  make_tone();

  wc.style = CS_OWNDC;
  wc.lpfnWndProc = wndproc;
  wc.cbClsExtra = 0;
  wc.cbWndExtra = 0;
  wc.hInstance = GetModuleHandleA(0);
  wc.hIcon = 0;
  wc.hCursor = LoadCursorA(0, IDC_ARROW);
  wc.hbrBackground = 0;
  wc.lpszMenuName = 0;
  wc.lpszClassName = "TalvoGlGame";
  if (!RegisterClassA(&wc)) return fail("RegisterClassA failed");
  r.left = 0;
  r.top = 0;
  client_size(&width, &height);
  r.right = width;
  r.bottom = height;
  AdjustWindowRect(&r, style, FALSE);
  hwnd = CreateWindowExA(0, "TalvoGlGame", "Talvo sample game", style, 40, 40, r.right - r.left,
                         r.bottom - r.top, 0, 0, wc.hInstance, 0);
  if (!hwnd) return fail("CreateWindowExA failed");
  ShowWindow(hwnd, SW_SHOWNORMAL);
  UpdateWindow(hwnd);
  pump();

  dc = GetDC(hwnd);
  {
    int i;
    unsigned char *p = (unsigned char *)&pfd;
    for (i = 0; i < (int)sizeof pfd; i++) p[i] = 0;
  }
  pfd.nSize = sizeof pfd;
  pfd.nVersion = 1;
  pfd.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER;
  pfd.iPixelType = PFD_TYPE_RGBA;
  pfd.cColorBits = 32;
  pfd.cDepthBits = 24;
  pfd.cStencilBits = 8;
  pfd.iLayerType = PFD_MAIN_PLANE;
  format = ChoosePixelFormat(dc, &pfd);
  if (format < 1) return fail("ChoosePixelFormat failed");
  if (!DescribePixelFormat(dc, format, sizeof got, &got)) return fail("DescribePixelFormat failed");
  if (!SetPixelFormat(dc, format, &pfd)) return fail("SetPixelFormat failed");
  rc = wglCreateContext(dc);
  if (!rc) return fail("wglCreateContext failed");
  if (!wglMakeCurrent(dc, rc)) return fail("wglMakeCurrent failed");
  put_kv(line, &len, "double_buffered", (got.dwFlags & PFD_DOUBLEBUFFER) != 0);
  put_kv(line, &len, "depth_bits_24", got.cDepthBits >= 24);
  put_kv(line, &len, "client_w", g_client_w);
  put_kv(line, &len, "client_h", g_client_h);
  line[len] = 0;
  out(line);

  make_textures((CompressedTexImage2D)(void *)wglGetProcAddress("glCompressedTexImage2DARB"));

  /* The tone plays while the scene runs; its buffer is returned at the end. */
  wave_done = CreateEventA(0, FALSE, FALSE, 0);
  wf.wFormatTag = WAVE_FORMAT_PCM;
  wf.nChannels = 1;
  wf.nSamplesPerSec = kRate;
  wf.wBitsPerSample = 16;
  wf.nBlockAlign = 2;
  wf.nAvgBytesPerSec = kRate * 2;
  wf.cbSize = 0;
  if (waveOutOpen(&wave, WAVE_MAPPER, &wf, (DWORD_PTR)wave_done, 0, CALLBACK_EVENT) != MMSYSERR_NOERROR) {
    out("waveOutOpen failed\n");
    wave = 0;
  } else {
    hdr.lpData = (LPSTR)g_tone;
    hdr.dwBufferLength = sizeof g_tone;
    hdr.dwBytesRecorded = 0;
    hdr.dwUser = 0;
    hdr.dwFlags = 0;
    hdr.dwLoops = 0;
    hdr.lpNext = 0;
    hdr.reserved = 0;
    waveOutPrepareHeader(wave, &hdr, sizeof hdr);
    waveOutWrite(wave, &hdr, sizeof hdr);
  }

  g_tick = CreateEventA(0, FALSE, FALSE, 0);
  timeBeginPeriod(1);
  timer = timeSetEvent(kTickMs, 1, on_tick, 0, TIME_PERIODIC | TIME_CALLBACK_FUNCTION);
  if (!timer) return fail("timeSetEvent failed");

  in = kInitial;
  g_in = &in;
  g_rendered = &rendered;
  g_runs = runs;
  bench_start = GetTickCount();
  for (frame = 1; frame <= frames && !g_pending.quit; frame++) {
    if (!bench) WaitForSingleObject(g_tick, 1000);
    pump();
    render(frame, &in, cube_angle);
    SwapBuffers(dc);
    rendered++;
    cube_angle += in.spin;
    if (frame == kLatchFrame && !bench) {
      /* "noinput": the input collected so far is all there is. */
      DWORD start = GetTickCount(), wait = arg_after("noinput") ? 0 : kInputWaitMs;
      while (!g_pending.go && !g_pending.quit && GetTickCount() - start < wait) {
        WaitForSingleObject(g_tick, 100);
        pump();
      }
      if (!g_pending.go) out("input: no Return within the wait\n");
      in = g_pending;
    }
  }

  if (bench) {
    len = 0;
    put_kv(line, &len, "bench_frames", rendered);
    put_kv(line, &len, "bench_ms", (long)(GetTickCount() - bench_start));
    line[len] = 0;
    out(line);
  }
  timeKillEvent(timer);
  timeEndPeriod(1);
  if (wave) {
    DWORD start = GetTickCount();
    while (!(hdr.dwFlags & WHDR_DONE) && GetTickCount() - start < 5000) WaitForSingleObject(wave_done, 100);
    out((hdr.dwFlags & WHDR_DONE) ? "tone: played\n" : "tone: not returned\n");
    waveOutUnprepareHeader(wave, &hdr, sizeof hdr);
    waveOutClose(wave);
  }

  save_settings(&in, rendered, runs);
  wglMakeCurrent(0, 0);
  wglDeleteContext(rc);
  ReleaseDC(hwnd, dc);
  DestroyWindow(hwnd);
  return 0;
}

#ifdef _WIN32
void game_start(void) { ExitProcess((UINT)game_main()); }
#endif
