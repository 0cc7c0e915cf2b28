/* Client arrays that point where the guest has no memory, for the draw's
 * range checks. The first word of the arguments picks the scenario; each
 * makes a window and a current context first and prints "reserved=<n>",
 * the start of a reserved but uncommitted guest region:
 *   unused        arrays the draw does not read (normals with lighting off,
 *                 texture coordinates with texturing off) point into the
 *                 region; the draw succeeds and the guest prints "drawn"
 *   vertex        glDrawArrays with the vertex array in the region
 *   stride        a vertex array in the guest's data whose stride takes the
 *                 third vertex past the end of the 4 GiB address space
 *   negative      the same with a negative stride, before address 0
 *   elements      glDrawElements with its index list in the region
 *   arrayelement  glArrayElement with the colour array in the region
 *   teximage      glTexImage2D of a 4 x 4 image in the region
 *   skiprows      the same image past GL_UNPACK_SKIP_ROWS 2 from the
 *                 region's start
 *   compressed    glCompressedTexImage2DARB of a 4 x 4 DXT1 image (8 bytes)
 *                 in the region
 *   compressedsize the same image in the last 8 bytes of the region's first
 *                 page, committed, with an imageSize of 64 that runs past
 *                 them (a damaged DDS header) */
#include <GL/gl.h>

#include "w32_guest.h"

static const float g_triangle[9] = {0, 0, 0, 1, 0, 0, 0, 1, 0};
static const unsigned short g_indices[3] = {0, 1, 2};

typedef void(APIENTRY *CompressedTexImage2D)(GLenum, GLint, GLenum, GLsizei, GLsizei, GLint, GLsizei, const void *);
#define COMPRESSED_RGB_S3TC_DXT1 0x83F0

static const char *scenario(void) {
  const char *s = GetCommandLineA();
  if (*s == '"') {
    for (s++; *s && *s != '"'; s++) {
    }
    if (*s) s++;
  } else {
    while (*s && *s != ' ') s++;
  }
  while (*s == ' ') s++;
  return s;
}

static LRESULT CALLBACK proc(HWND h, UINT m, WPARAM wp, LPARAM lp) { return DefWindowProcA(h, m, wp, lp); }

static int make_current(void) {
  WNDCLASSA wc;
  PIXELFORMATDESCRIPTOR pfd;
  int i;
  for (i = 0; i < (int)sizeof wc; i++) ((char *)&wc)[i] = 0;
  wc.lpfnWndProc = proc;
  wc.hInstance = GetModuleHandleA(0);
  wc.lpszClassName = "glarrays";
  RegisterClassA(&wc);
  HWND w = CreateWindowExA(0, "glarrays", "glarrays", WS_POPUP | WS_VISIBLE, 0, 0, 64, 64, 0, 0, wc.hInstance, 0);
  HDC dc = GetDC(w);
  for (i = 0; i < (int)sizeof pfd; i++) ((char *)&pfd)[i] = 0;
  pfd.nSize = sizeof pfd;
  pfd.nVersion = 1;
  pfd.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER;
  pfd.cColorBits = 32;
  SetPixelFormat(dc, ChoosePixelFormat(dc, &pfd), &pfd);
  return wglMakeCurrent(dc, wglCreateContext(dc));
}

int w32_main(void) {
  const char *s = scenario();
  if (!make_current()) {
    w32_puts("no context\n");
    return 2;
  }
  char *reserved = (char *)VirtualAlloc(0, 0x10000, MEM_RESERVE, PAGE_READWRITE);
  w32_kv("reserved", (long)(unsigned long)reserved);
  glEnableClientState(GL_VERTEX_ARRAY);
  glVertexPointer(3, GL_FLOAT, 0, g_triangle);
  if (w32_streq(s, "unused")) {
    glEnableClientState(GL_NORMAL_ARRAY);
    glNormalPointer(GL_FLOAT, 0, reserved);
    glEnableClientState(GL_TEXTURE_COORD_ARRAY);
    glTexCoordPointer(2, GL_FLOAT, 0, reserved);
    glDrawArrays(GL_TRIANGLES, 0, 3);
    glDrawElements(GL_TRIANGLES, 3, GL_UNSIGNED_SHORT, g_indices);
    w32_puts("drawn\n");
    return 0;
  }
  if (w32_streq(s, "vertex")) {
    glVertexPointer(3, GL_FLOAT, 0, reserved);
  } else if (w32_streq(s, "stride")) {
    glVertexPointer(3, GL_FLOAT, 0x7FFFFFFC, g_triangle);
  } else if (w32_streq(s, "negative")) {
    glVertexPointer(3, GL_FLOAT, -0x7FFFFFFC, g_triangle);
  } else if (w32_streq(s, "elements")) {
    glDrawElements(GL_TRIANGLES, 3, GL_UNSIGNED_SHORT, reserved);
    return 0;
  } else if (w32_streq(s, "arrayelement")) {
    glEnableClientState(GL_COLOR_ARRAY);
    glColorPointer(4, GL_UNSIGNED_BYTE, 0, reserved);
    glBegin(GL_TRIANGLES);
    glArrayElement(1);
    glEnd();
    return 0;
  } else if (w32_streq(s, "teximage") || w32_streq(s, "skiprows")) {
    GLuint name = 0;
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    if (w32_streq(s, "skiprows")) glPixelStorei(GL_UNPACK_SKIP_ROWS, 2);
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, reserved);
    return 0;
  } else if (w32_streq(s, "compressed") || w32_streq(s, "compressedsize")) {
    CompressedTexImage2D upload = (CompressedTexImage2D)wglGetProcAddress("glCompressedTexImage2DARB");
    GLuint name = 0;
    glGenTextures(1, &name);
    glBindTexture(GL_TEXTURE_2D, name);
    if (w32_streq(s, "compressed")) {
      upload(GL_TEXTURE_2D, 0, COMPRESSED_RGB_S3TC_DXT1, 4, 4, 0, 8, reserved);
    } else {
      VirtualAlloc(reserved, 0x1000, MEM_COMMIT, PAGE_READWRITE);
      upload(GL_TEXTURE_2D, 0, COMPRESSED_RGB_S3TC_DXT1, 4, 4, 0, 64, reserved + 0x1000 - 8);
    }
    return 0;
  } else {
    w32_puts("unknown scenario\n");
    return 2;
  }
  glDrawArrays(GL_TRIANGLES, 0, 3);
  return 0;
}
