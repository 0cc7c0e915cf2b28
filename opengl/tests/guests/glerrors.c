/* A game that misuses OpenGL and WGL as buggy games do. The first argument
 * picks the scenario; each prints what the game sees:
 *   errors      tables of erring and legal calls: for each, the error code
 *               ("<kind> <name> err=<hex>") and, for erring ones, the state
 *               queries whose answers the call changed ("changed=...");
 *               then every GL 1.1 state query in each glGet form
 *   pixels      the scenes of glerrors_scenes.h, each as "pixels <name>"
 *               and SCENE_SIZE rows of RGB words, bottom row first
 *   threads     a context current on the main thread made current on a
 *               second one
 *   restart     a second context on the window made current, the first
 *               deleted, a frame drawn and swapped
 *   noformat    wglCreateContext on a DC whose pixel format was never set
 *   deadwindow  wglMakeCurrent with the DC of a destroyed window */
#include <GL/gl.h>

#include "w32_guest.h"
#include "glerrors_scenes.h"

#ifndef GL_CLAMP_TO_EDGE
#define GL_CLAMP_TO_EDGE 0x812F
#endif

static LRESULT CALLBACK proc(HWND h, UINT m, WPARAM wp, LPARAM lp) { return DefWindowProcA(h, m, wp, lp); }

/* The class is registered on the first call alone, because the deadwindow scenario makes a second
   window and registering the same name again would fail. WS_POPUP gives no border or caption, so
   the client area is the full SCENE_SIZE square that the pixel reads count on. */
static HWND make_window(void) {
  static int registered;
  WNDCLASSA wc;
  int i;
  if (!registered) {
    for (i = 0; i < (int)sizeof wc; i++) ((char *)&wc)[i] = 0;
    wc.lpfnWndProc = proc;
    wc.hInstance = GetModuleHandleA(0);
    wc.lpszClassName = "glerrors";
    RegisterClassA(&wc);
    registered = 1;
  }
  return CreateWindowExA(0, "glerrors", "glerrors", WS_POPUP | WS_VISIBLE, 0, 0, SCENE_SIZE, SCENE_SIZE, 0, 0,
                         GetModuleHandleA(0), 0);
}

/* Must run before wglCreateContext, which needs the DC's pixel format to be set. Results are not
   checked here; a failure shows up later, when the context cannot be made. */
static void set_format(HDC dc) {
  PIXELFORMATDESCRIPTOR pfd;
  int i;
  for (i = 0; i < (int)sizeof pfd; i++) ((char *)&pfd)[i] = 0;
  pfd.nSize = sizeof pfd;
  pfd.nVersion = 1;
  pfd.dwFlags = PFD_DRAW_TO_WINDOW | PFD_SUPPORT_OPENGL | PFD_DOUBLEBUFFER;
  pfd.cColorBits = 32;
  pfd.cDepthBits = 24;
  SetPixelFormat(dc, ChoosePixelFormat(dc, &pfd), &pfd);
}

/* Set by make_current() and shared by the scenarios that need a context; the second thread in
   threads() uses this same pair. */
static HDC g_dc;
static HGLRC g_rc;

static int make_current(void) {
  g_dc = GetDC(make_window());
  set_format(g_dc);
  g_rc = wglCreateContext(g_dc);
  return wglMakeCurrent(g_dc, g_rc);
}

/* Fills the buffer from the right, low nibble first: 0x502 with 4 digits gives 2, 0, 5 and a
   leading 0, "0502". The buffer holds 8 digits and the terminator, so digits must be 8 at most;
   bits above the printed digits are dropped. */
static void hex(unsigned long v, int digits) {
  char buf[9];
  int i;
  for (i = digits - 1; i >= 0; i--, v >>= 4) buf[i] = "0123456789ABCDEF"[v & 15];
  buf[digits] = 0;
  w32_puts(buf);
}

/* The error flag holds until it is read, so old errors would be blamed on the next call. The limit
   of 8 ends the loop even if glGetError goes on answering an error. */
static void clear_errors(void) {
  int i;
  for (i = 0; i < 8 && glGetError() != GL_NO_ERROR; i++) {
  }
}

/* ---- State the erring calls must leave alone. */
static const GLenum g_watched[] = {
    GL_VIEWPORT,  GL_MATRIX_MODE,   GL_BLEND,        GL_DEPTH_FUNC,           GL_CULL_FACE_MODE,
    GL_FRONT_FACE, GL_SHADE_MODEL,  GL_ALPHA_TEST_FUNC, GL_STENCIL_PASS_DEPTH_FAIL, GL_POLYGON_MODE,
    GL_TEXTURE_BINDING_2D, GL_MODELVIEW_STACK_DEPTH, GL_SCISSOR_BOX, GL_BLEND_DST, GL_FOG_HINT};
/* Cast to int to compare cleanly with the signed loop counters; it also sizes the snapshot, so a
   new entry in g_watched needs no other change here. */
#define WATCHED ((int)(sizeof g_watched / sizeof g_watched[0]))

/* One picture of what an erring call could disturb. Sixteen slots per query hold the largest glGet
   answer, a 4 x 4 matrix. */
struct snapshot {
  GLint v[WATCHED][16];
  unsigned char pixel[4];
  GLuint name;
};

static GLuint g_name_out;  /* where glGenTextures cases write */

/* Queries write between one and four values here, so the slots are filled with a fixed pattern
   first; unwritten ones then compare equal instead of holding stack garbage. It must run outside
   glBegin and glEnd, and its own calls may raise errors, which the caller has to keep apart from
   the case's. */
static void snap(struct snapshot *s) {
  int i, k;
  for (i = 0; i < WATCHED; i++) {
    for (k = 0; k < 16; k++) s->v[i][k] = 0x5A5A5A5A;
    glGetIntegerv(g_watched[i], s->v[i]);
  }
  s->pixel[0] = s->pixel[1] = s->pixel[2] = s->pixel[3] = 0;
  /* The middle of the window, where the red clear of in_clear and the white triangle of
     in_draw_arrays would show. */
  glReadPixels(SCENE_SIZE / 2, SCENE_SIZE / 2, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, s->pixel);
  s->name = g_name_out;
}

/* Ends the "erring" line. With nothing changed it prints just " changed=" and the newline, the
   exact form the test looks for; a viewport and a pixel that changed would give
   "changed=0BA2,pixel". */
static void print_changes(const struct snapshot *a, const struct snapshot *b) {
  int i, k, any = 0;
  w32_puts(" changed=");
  for (i = 0; i < WATCHED; i++)
    for (k = 0; k < 16; k++)
      if (a->v[i][k] != b->v[i][k]) {
        /* The old value of any is tested, so the first item gets no comma and later ones do. */
        if (any++) w32_puts(",");
        hex(g_watched[i], 4);
        /* One differing value is enough; without the break a viewport with four new values would
           be listed four times. */
        break;
      }
  /* Red, green and blue are compared; alpha is left out, as the pixel format does not ask for
     alpha bits. */
  for (k = 0; k < 3; k++)
    if (a->pixel[k] != b->pixel[k]) {
      if (any++) w32_puts(",");
      w32_puts("pixel");
      break;
    }
  if (a->name != b->name) {
    if (any++) w32_puts(",");
    w32_puts("names");
  }
  w32_puts("\n");
}

/* ---- Calls that err. */
static void begin(void) { glBegin(GL_TRIANGLES); }
/* The in_ cases put one forbidden call inside an otherwise empty primitive, so glEnd draws nothing
   and the error can come from that call alone. The arguments differ from the current state, so a
   call that took effect would show: blending is off here and would read back as 1. */
static void in_enable(void) { begin(); glEnable(GL_BLEND); glEnd(); }
static void in_matrix_mode(void) { begin(); glMatrixMode(GL_PROJECTION); glEnd(); }
/* If it took effect, GL_MODELVIEW_STACK_DEPTH would go from 1 to 2. */
static void in_push_matrix(void) { begin(); glPushMatrix(); glEnd(); }
static void in_viewport(void) { begin(); glViewport(1, 2, 3, 4); glEnd(); }
/* glClearColor is itself forbidden between glBegin and glEnd, so red is set before and black put
   back after. A clear that ran would turn the black centre pixel red. */
static void in_clear(void) {
  glClearColor(1, 0, 0, 1);
  begin();
  glClear(GL_COLOR_BUFFER_BIT);
  glEnd();
  glClearColor(0, 0, 0, 1);
}
/* OpenGL 1.1 lets a program bind a name it never generated, so 7 is a usable name outside glBegin;
   here the binding must stay on the texture errors() made. */
static void in_bind_texture(void) { begin(); glBindTexture(GL_TEXTURE_2D, 7); glEnd(); }
static void in_tex_image(void) {
  static const unsigned char px[4] = {1, 2, 3, 4};
  begin();
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 1, 1, 0, GL_RGBA, GL_UNSIGNED_BYTE, px);
  glEnd();
}
/* The arrays and colour are set up before glBegin, leaving glDrawArrays as the one forbidden call.
   The triangle covers the window's centre, so if drawn it would turn the black pixel white. The
   array is disabled again so that later cases start without it. */
static void in_draw_arrays(void) {
  static const float tri[6] = {-1, -1, 1, -1, 0, 1};
  glEnableClientState(GL_VERTEX_ARRAY);
  glVertexPointer(2, GL_FLOAT, 0, tri);
  glColor3f(1, 1, 1);
  begin();
  glDrawArrays(GL_TRIANGLES, 0, 3);
  glEnd();
  glDisableClientState(GL_VERTEX_ARRAY);
}
/* g_name_out starts at 0; a name written despite the error is reported as "names". */
static void in_gen_textures(void) { begin(); glGenTextures(1, &g_name_out); glEnd(); }
/* In the bad_ cases 0x1234 is not a value the call accepts, while the other arguments are valid,
   so the enum alone can be the cause of the error. */
static void bad_depth_func(void) { glDepthFunc(0x1234); }
/* The source factor is valid and the destination is not, which is why GL_BLEND_DST is the factor
   watched. */
static void bad_blend_func(void) { glBlendFunc(GL_SRC_ALPHA, 0x1234); }
static void bad_cull_face(void) { glCullFace(0x1234); }
static void bad_front_face(void) { glFrontFace(0x1234); }
static void bad_shade_model(void) { glShadeModel(0x1234); }
static void bad_alpha_func(void) { glAlphaFunc(0x1234, 0.5f); }
/* The bad value is the second argument, the action when the depth test fails, which is what the
   watched GL_STENCIL_PASS_DEPTH_FAIL reads back. */
static void bad_stencil_op(void) { glStencilOp(GL_KEEP, 0x1234, GL_KEEP); }
static void bad_polygon_mode(void) { glPolygonMode(GL_FRONT_AND_BACK, 0x1234); }
static void bad_hint(void) { glHint(GL_FOG_HINT, 0x1234); }
static void bad_tex_parameter(void) { glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, 0x1234); }
static void bad_tex_env(void) { glTexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, 0x1234); }
static void neg_viewport(void) { glViewport(0, 0, -1, -1); }
/* Only the height is negative here, so a check of the width alone would let it through. */
static void neg_viewport_h(void) { glViewport(0, 0, 10, -1); }
static void neg_scissor(void) { glScissor(0, 0, 10, -1); }
/* A count of -1 must be refused before anything is written through the pointer. */
static void neg_gen_textures(void) { glGenTextures(-1, &g_name_out); }
static void neg_delete_textures(void) { glDeleteTextures(-1, &g_name_out); }
/* Runs with the vertex array disabled, since in_draw_arrays turned it off, so the error has to
   come from the count and not from the array state. */
static void neg_draw_arrays(void) { glDrawArrays(GL_TRIANGLES, 0, -1); }
static void neg_draw_elements(void) {
  static const unsigned short idx[3] = {0, 1, 2};
  glDrawElements(GL_TRIANGLES, -1, GL_UNSIGNED_SHORT, idx);
}
static void neg_read_pixels(void) {
  static unsigned char out[64];
  glReadPixels(0, 0, -1, 1, GL_RGBA, GL_UNSIGNED_BYTE, out);
}
/* Zero-filled, 65,536 bytes. The largest image passed from it, 100 x 60 RGBA, takes 24,000, so an
   implementation that reads the texels before refusing the call still stays inside the buffer. */
static unsigned char g_texels[128 * 128 * 4];
/* 8 = 2^2 + 2 * 2 would be a right size for a border of 2, so the border itself is the one thing
   wrong. */
static void tex_border_2(void) {
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 8, 8, 2, GL_RGBA, GL_UNSIGNED_BYTE, g_texels);
}
/* Neither side fits: 100 lies between 64 and 128, and 60 between 32 and 64. */
static void tex_not_power_of_two(void) {
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 100, 60, 0, GL_RGBA, GL_UNSIGNED_BYTE, g_texels);
}
/* Needs the 4 x 4 texture bound by errors(): offset 3 plus width 2 reaches column 5, one past the
   edge, while the rows fit. */
static void tex_sub_outside(void) {
  glTexSubImage2D(GL_TEXTURE_2D, 0, 3, 0, 2, 2, GL_RGBA, GL_UNSIGNED_BYTE, g_texels);
}
static void tex_sub_negative(void) {
  glTexSubImage2D(GL_TEXTURE_2D, 0, -1, 0, 2, 2, GL_RGBA, GL_UNSIGNED_BYTE, g_texels);
}

struct erring {
  const char *name;
  void (*call)(void);
};
/* The names are printed and matched word for word by the host test's table, so a case added or
   renamed here needs the same change there. */
static const struct erring g_erring[] = {
    {"in_enable", in_enable},
    {"in_matrix_mode", in_matrix_mode},
    {"in_push_matrix", in_push_matrix},
    {"in_viewport", in_viewport},
    {"in_clear", in_clear},
    {"in_bind_texture", in_bind_texture},
    {"in_tex_image", in_tex_image},
    {"in_draw_arrays", in_draw_arrays},
    {"in_gen_textures", in_gen_textures},
    {"bad_depth_func", bad_depth_func},
    {"bad_blend_func", bad_blend_func},
    {"bad_cull_face", bad_cull_face},
    {"bad_front_face", bad_front_face},
    {"bad_shade_model", bad_shade_model},
    {"bad_alpha_func", bad_alpha_func},
    {"bad_stencil_op", bad_stencil_op},
    {"bad_polygon_mode", bad_polygon_mode},
    {"bad_hint", bad_hint},
    {"bad_tex_parameter", bad_tex_parameter},
    {"bad_tex_env", bad_tex_env},
    {"neg_viewport", neg_viewport},
    {"neg_viewport_h", neg_viewport_h},
    {"neg_scissor", neg_scissor},
    {"neg_gen_textures", neg_gen_textures},
    {"neg_delete_textures", neg_delete_textures},
    {"neg_draw_arrays", neg_draw_arrays},
    {"neg_draw_elements", neg_draw_elements},
    {"neg_read_pixels", neg_read_pixels},
    {"tex_border_2", tex_border_2},
    {"tex_not_power_of_two", tex_not_power_of_two},
    {"tex_sub_outside", tex_sub_outside},
    {"tex_sub_negative", tex_sub_negative},
};

/* ---- Legal calls, each with the query that reads its state back. */
static void legal_gen_s(void) { glEnable(GL_TEXTURE_GEN_S); }
static void legal_line_smooth(void) {
  glEnable(GL_LINE_SMOOTH);
  glEnable(GL_LINE_SMOOTH);  /* said once on standard error */
}
static void legal_logic_op(void) { glEnable(GL_COLOR_LOGIC_OP); }
/* The loop in errors() does not undo what legal cases set, so the skip of 2 rows still applies to
   those that follow. */
static void legal_skip_rows(void) { glPixelStorei(GL_UNPACK_SKIP_ROWS, 2); }
static void legal_two_side(void) { glLightModeli(GL_LIGHT_MODEL_TWO_SIDE, 1); }
/* The border colour belongs to the texture and glGetIntegerv cannot read it, so its table entry
   has no query and only the error is checked. */
static void legal_border_colour(void) {
  static const float c[4] = {0.25f, 0.5f, 0.75f, 1};
  glTexParameterfv(GL_TEXTURE_2D, GL_TEXTURE_BORDER_COLOR, c);
}
/* Sets the front mode alone. The query answers front then back, so the test's 6913,6914 also
   relies on bad_polygon_mode having left the back at GL_FILL. */
static void legal_polygon_front(void) { glPolygonMode(GL_FRONT, GL_LINE); }
static void legal_colour_material_back(void) { glColorMaterial(GL_BACK, GL_DIFFUSE); }
static void legal_index_array(void) { glEnableClientState(GL_INDEX_ARRAY); }
/* Draws as well as setting the viewport, so that an error raised when the oversized viewport is
   put to use would show too. */
static void legal_big_viewport(void) {
  glViewport(-32, -16, 128, 96);
  glBegin(GL_TRIANGLES);
  glVertex2f(-1, -1);
  glVertex2f(1, -1);
  glVertex2f(0, 1);
  glEnd();
}
/* The mask is restored afterwards, or later clears and draws would keep leaving alpha untouched. */
static void legal_clear_alpha_masked(void) {
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_FALSE);
  glClear(GL_COLOR_BUFFER_BIT);
  glColorMask(GL_TRUE, GL_TRUE, GL_TRUE, GL_TRUE);
}
static void legal_incomplete_texture(void) { scene_incomplete(); }

struct legal {
  const char *name;
  void (*call)(void);
  GLenum query;  /* read back with glGetIntegerv; 0: none */
};
static const struct legal g_legal[] = {
    {"gen_s", legal_gen_s, GL_TEXTURE_GEN_S},
    {"line_smooth", legal_line_smooth, GL_LINE_SMOOTH},
    {"logic_op", legal_logic_op, GL_COLOR_LOGIC_OP},
    {"skip_rows", legal_skip_rows, GL_UNPACK_SKIP_ROWS},
    {"two_side", legal_two_side, GL_LIGHT_MODEL_TWO_SIDE},
    {"border_colour", legal_border_colour, 0},
    {"polygon_front", legal_polygon_front, GL_POLYGON_MODE},
    {"colour_material_back", legal_colour_material_back, GL_COLOR_MATERIAL_FACE},
    {"index_array", legal_index_array, GL_INDEX_ARRAY},
    {"big_viewport", legal_big_viewport, GL_VIEWPORT},
    {"clear_alpha_masked", legal_clear_alpha_masked, 0},
    {"incomplete_texture", legal_incomplete_texture, 0},
};

/* ---- Every state query of OpenGL 1.1 (its state tables). */
static const GLenum g_queries[] = {
    GL_CURRENT_COLOR, GL_CURRENT_INDEX, GL_CURRENT_TEXTURE_COORDS, GL_CURRENT_NORMAL, GL_CURRENT_RASTER_POSITION,
    GL_CURRENT_RASTER_DISTANCE, GL_CURRENT_RASTER_COLOR, GL_CURRENT_RASTER_INDEX,
    GL_CURRENT_RASTER_TEXTURE_COORDS, GL_CURRENT_RASTER_POSITION_VALID, GL_EDGE_FLAG, GL_VERTEX_ARRAY,
    GL_VERTEX_ARRAY_SIZE, GL_VERTEX_ARRAY_TYPE, GL_VERTEX_ARRAY_STRIDE, GL_NORMAL_ARRAY, GL_NORMAL_ARRAY_TYPE,
    GL_NORMAL_ARRAY_STRIDE, GL_COLOR_ARRAY, GL_COLOR_ARRAY_SIZE, GL_COLOR_ARRAY_TYPE, GL_COLOR_ARRAY_STRIDE,
    GL_INDEX_ARRAY, GL_INDEX_ARRAY_TYPE, GL_INDEX_ARRAY_STRIDE, GL_TEXTURE_COORD_ARRAY,
    GL_TEXTURE_COORD_ARRAY_SIZE, GL_TEXTURE_COORD_ARRAY_TYPE, GL_TEXTURE_COORD_ARRAY_STRIDE, GL_EDGE_FLAG_ARRAY,
    GL_EDGE_FLAG_ARRAY_STRIDE, GL_MODELVIEW_MATRIX, GL_PROJECTION_MATRIX, GL_TEXTURE_MATRIX, GL_VIEWPORT,
    GL_DEPTH_RANGE, GL_MODELVIEW_STACK_DEPTH, GL_PROJECTION_STACK_DEPTH, GL_TEXTURE_STACK_DEPTH, GL_MATRIX_MODE,
    GL_NORMALIZE, GL_CLIP_PLANE0, GL_CLIP_PLANE5, GL_FOG_COLOR, GL_FOG_INDEX, GL_FOG_DENSITY, GL_FOG_START,
    GL_FOG_END, GL_FOG_MODE, GL_FOG, GL_SHADE_MODEL, GL_LIGHTING, GL_COLOR_MATERIAL, GL_COLOR_MATERIAL_PARAMETER,
    GL_COLOR_MATERIAL_FACE, GL_LIGHT_MODEL_AMBIENT, GL_LIGHT_MODEL_LOCAL_VIEWER, GL_LIGHT_MODEL_TWO_SIDE,
    GL_LIGHT0, GL_LIGHT7, GL_POINT_SIZE, GL_POINT_SMOOTH, GL_LINE_WIDTH, GL_LINE_SMOOTH, GL_LINE_STIPPLE_PATTERN,
    GL_LINE_STIPPLE_REPEAT, GL_LINE_STIPPLE, GL_CULL_FACE, GL_CULL_FACE_MODE, GL_FRONT_FACE, GL_POLYGON_SMOOTH,
    GL_POLYGON_MODE, GL_POLYGON_OFFSET_FACTOR, GL_POLYGON_OFFSET_UNITS, GL_POLYGON_OFFSET_POINT,
    GL_POLYGON_OFFSET_LINE, GL_POLYGON_OFFSET_FILL, GL_POLYGON_STIPPLE, GL_TEXTURE_1D, GL_TEXTURE_2D,
    GL_TEXTURE_BINDING_1D, GL_TEXTURE_BINDING_2D, GL_TEXTURE_GEN_S, GL_TEXTURE_GEN_T, GL_TEXTURE_GEN_R,
    GL_TEXTURE_GEN_Q, GL_SCISSOR_TEST, GL_SCISSOR_BOX, GL_ALPHA_TEST, GL_ALPHA_TEST_FUNC, GL_ALPHA_TEST_REF,
    GL_STENCIL_TEST, GL_STENCIL_FUNC, GL_STENCIL_VALUE_MASK, GL_STENCIL_REF, GL_STENCIL_FAIL,
    GL_STENCIL_PASS_DEPTH_FAIL, GL_STENCIL_PASS_DEPTH_PASS, GL_DEPTH_TEST, GL_DEPTH_FUNC, GL_BLEND, GL_BLEND_SRC,
    GL_BLEND_DST, GL_DITHER, GL_INDEX_LOGIC_OP, GL_COLOR_LOGIC_OP, GL_LOGIC_OP_MODE, GL_DRAW_BUFFER,
    GL_INDEX_WRITEMASK, GL_COLOR_WRITEMASK, GL_DEPTH_WRITEMASK, GL_STENCIL_WRITEMASK, GL_COLOR_CLEAR_VALUE,
    GL_INDEX_CLEAR_VALUE, GL_DEPTH_CLEAR_VALUE, GL_STENCIL_CLEAR_VALUE, GL_ACCUM_CLEAR_VALUE, GL_UNPACK_SWAP_BYTES,
    GL_UNPACK_LSB_FIRST, GL_UNPACK_ROW_LENGTH, GL_UNPACK_SKIP_ROWS, GL_UNPACK_SKIP_PIXELS, GL_UNPACK_ALIGNMENT,
    GL_PACK_SWAP_BYTES, GL_PACK_LSB_FIRST, GL_PACK_ROW_LENGTH, GL_PACK_SKIP_ROWS, GL_PACK_SKIP_PIXELS,
    GL_PACK_ALIGNMENT, GL_MAP_COLOR, GL_MAP_STENCIL, GL_INDEX_SHIFT, GL_INDEX_OFFSET, GL_RED_SCALE, GL_GREEN_SCALE,
    GL_BLUE_SCALE, GL_ALPHA_SCALE, GL_DEPTH_SCALE, GL_RED_BIAS, GL_GREEN_BIAS, GL_BLUE_BIAS, GL_ALPHA_BIAS,
    GL_DEPTH_BIAS, GL_ZOOM_X, GL_ZOOM_Y, GL_PIXEL_MAP_I_TO_I_SIZE, GL_PIXEL_MAP_A_TO_A_SIZE, GL_READ_BUFFER,
    GL_MAP1_VERTEX_3, GL_MAP2_TEXTURE_COORD_2, GL_AUTO_NORMAL, GL_MAP1_GRID_DOMAIN, GL_MAP1_GRID_SEGMENTS,
    GL_MAP2_GRID_DOMAIN, GL_MAP2_GRID_SEGMENTS, GL_PERSPECTIVE_CORRECTION_HINT, GL_POINT_SMOOTH_HINT,
    GL_LINE_SMOOTH_HINT, GL_POLYGON_SMOOTH_HINT, GL_FOG_HINT, GL_MAX_LIGHTS, GL_MAX_CLIP_PLANES,
    GL_MAX_MODELVIEW_STACK_DEPTH, GL_MAX_PROJECTION_STACK_DEPTH, GL_MAX_TEXTURE_STACK_DEPTH, GL_SUBPIXEL_BITS,
    GL_MAX_TEXTURE_SIZE, GL_MAX_PIXEL_MAP_TABLE, GL_MAX_NAME_STACK_DEPTH, GL_MAX_LIST_NESTING, GL_MAX_EVAL_ORDER,
    GL_MAX_VIEWPORT_DIMS, GL_MAX_ATTRIB_STACK_DEPTH, GL_MAX_CLIENT_ATTRIB_STACK_DEPTH, GL_AUX_BUFFERS,
    GL_RGBA_MODE, GL_INDEX_MODE, GL_DOUBLEBUFFER, GL_STEREO, GL_POINT_SIZE_RANGE, GL_POINT_SIZE_GRANULARITY,
    GL_LINE_WIDTH_RANGE, GL_LINE_WIDTH_GRANULARITY, GL_RED_BITS, GL_GREEN_BITS, GL_BLUE_BITS, GL_ALPHA_BITS,
    GL_INDEX_BITS, GL_DEPTH_BITS, GL_STENCIL_BITS, GL_ACCUM_RED_BITS, GL_ACCUM_GREEN_BITS, GL_ACCUM_BLUE_BITS,
    GL_ACCUM_ALPHA_BITS, GL_LIST_BASE, GL_LIST_INDEX, GL_LIST_MODE, GL_ATTRIB_STACK_DEPTH,
    GL_CLIENT_ATTRIB_STACK_DEPTH, GL_NAME_STACK_DEPTH, GL_RENDER_MODE};
#define QUERIES ((int)(sizeof g_queries / sizeof g_queries[0]))

/* The values the issue names, printed as "value <hex>=<v0>[,<v1>]". */
static const GLenum g_named[] = {GL_MAX_MODELVIEW_STACK_DEPTH, GL_MAX_PROJECTION_STACK_DEPTH,
                                 GL_MODELVIEW_STACK_DEPTH,     GL_TEXTURE_BINDING_2D,
                                 GL_DEPTH_FUNC,                GL_BLEND,
                                 GL_MAX_VIEWPORT_DIMS,         GL_UNPACK_ALIGNMENT,
                                 GL_CURRENT_COLOR};

/* Erring cases run first, while the state is still near its defaults; the legal ones then change
   it for good, and the value and query passes come last. The order matters to the expected output. */
static int errors(void) {
  struct snapshot before, after;
  int i, k;
  GLuint tex = 0;
  /* A bound 4 x 4 texture for the glTexSubImage2D cases. */
  glGenTextures(1, &tex);
  glBindTexture(GL_TEXTURE_2D, tex);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, g_texels);
  /* A known black background against which the snapshots can tell a stray clear or draw. */
  glClearColor(0, 0, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  for (i = 0; i < (int)(sizeof g_erring / sizeof g_erring[0]); i++) {
    clear_errors();
    snap(&before);
    /* Drops errors raised by snap() itself, so the code printed below belongs to the case's call
       alone. */
    clear_errors();
    g_erring[i].call();
    w32_puts("erring ");
    w32_puts(g_erring[i].name);
    w32_puts(" err=");
    /* Read before the second snapshot, whose queries could otherwise add errors of their own or
       leave the wrong one to be read. */
    hex(glGetError(), 4);
    snap(&after);
    print_changes(&before, &after);
  }

  /* glGetError between glBegin and glEnd is itself an error: it answers 0. */
  clear_errors();
  glBegin(GL_POINTS);
  /* Kept in k and printed after glEnd, so nothing else happens inside the primitive. The test
     expects answer 0000 here and 0502 from the read after glEnd. */
  k = (int)glGetError();
  glEnd();
  w32_puts("erring in_get_error answer=");
  hex((unsigned long)k, 4);
  w32_puts(" err=");
  hex(glGetError(), 4);
  w32_puts("\n");
  /* glBegin's bad mode is reported at glBegin; glEnd then has no glBegin. */
  clear_errors();
  glBegin(0x1234);
  w32_puts("erring begin_mode err=");
  /* Also shows that no primitive was begun: inside one, glGetError would answer 0 instead of 0500. */
  hex(glGetError(), 4);
  glVertex2f(0, 0);
  glEnd();
  w32_puts(" end_err=");
  hex(glGetError(), 4);
  w32_puts("\n");

  for (i = 0; i < (int)(sizeof g_legal / sizeof g_legal[0]); i++) {
    GLint v[16];
    clear_errors();
    g_legal[i].call();
    w32_puts("legal ");
    w32_puts(g_legal[i].name);
    w32_puts(" err=");
    /* Taken before the query below, so it reports the legal call and not the glGet that reads its
       state. */
    hex(glGetError(), 4);
    if (g_legal[i].query) {
      /* Marks the slots the query does not write. Printing stops at the first -7 left, so a flag
         prints one value and GL_VIEWPORT prints four, "-32,-16,128,96"; a query that fails prints
         none. */
      for (k = 0; k < 16; k++) v[k] = -7;
      glGetIntegerv(g_legal[i].query, v);
      w32_puts(" value=");
      for (k = 0; k < 16 && v[k] != -7; k++) {
        if (k) w32_puts(",");
        w32_dec(v[k]);
      }
    }
    w32_puts("\n");
  }
  /* Draw through the next frame too: nothing left over reports later. */
  glViewport(0, 0, SCENE_SIZE, SCENE_SIZE);
  glBegin(GL_TRIANGLES);
  glVertex2f(-1, -1);
  glVertex2f(1, -1);
  glVertex2f(0, 1);
  glEnd();
  SwapBuffers(g_dc);
  w32_puts("after_swap err=");
  hex(glGetError(), 4);
  w32_puts("\n");

  /* Makes GL_TEXTURE_BINDING_2D answer this texture whatever the legal cases left bound. */
  glBindTexture(GL_TEXTURE_2D, tex);
  /* Gives GL_CURRENT_COLOR values that show the integer mapping: 1 becomes 2147483647, and 0.5
     becomes 1073741823.5, cut to 1073741823. */
  glColor4f(1, 0.5f, 0, 1);
  for (i = 0; i < (int)(sizeof g_named / sizeof g_named[0]); i++) {
    GLint v[16];
    for (k = 0; k < 16; k++) v[k] = -7;
    clear_errors();
    glGetIntegerv(g_named[i], v);
    w32_puts("value ");
    hex(g_named[i], 4);
    w32_puts("=");
    for (k = 0; k < 16 && v[k] != -7; k++) {
      if (k) w32_puts(",");
      w32_dec(v[k]);
    }
    w32_puts(" err=");
    hex(glGetError(), 4);
    w32_puts("\n");
  }
  for (i = 0; i < QUERIES; i++) {
    GLint iv[16];
    GLfloat fv[16];
    GLboolean bv[16];
    GLdouble dv[16];
    GLenum e[4];
    clear_errors();
    glGetIntegerv(g_queries[i], iv);
    /* Each form's error is read at once; the flag keeps the first error until it is read, so one
       read after all four could not tell which form failed. */
    e[0] = glGetError();
    glGetFloatv(g_queries[i], fv);
    e[1] = glGetError();
    glGetBooleanv(g_queries[i], bv);
    e[2] = glGetError();
    glGetDoublev(g_queries[i], dv);
    e[3] = glGetError();
    /* Prints failures only, with the form as 0 integer, 1 float, 2 boolean, 3 double. The test
       takes any "query " line as a failure. */
    for (k = 0; k < 4; k++)
      if (e[k] != GL_NO_ERROR) {
        w32_puts("query ");
        hex(g_queries[i], 4);
        w32_puts(" form ");
        w32_dec(k);
        w32_puts(" err=");
        hex(e[k], 4);
        w32_puts("\n");
      }
  }
  /* Shows that the loop ran to its end; without it, silence could also mean that no query was
     made. */
  w32_kv("queries", QUERIES);
  return 0;
}

/* Rows come out as glReadPixels gives them, bottom first, and alpha is dropped: bytes 0, 128, 255
   print as "0080FF". Four bytes a pixel keep each row a multiple of 4, so the default pack
   alignment adds no padding. */
static void print_pixels(const char *name) {
  static unsigned char rgba[SCENE_SIZE * SCENE_SIZE * 4];
  int x, y;
  glReadPixels(0, 0, SCENE_SIZE, SCENE_SIZE, GL_RGBA, GL_UNSIGNED_BYTE, rgba);
  w32_puts("pixels ");
  w32_puts(name);
  w32_puts("\n");
  for (y = 0; y < SCENE_SIZE; y++) {
    for (x = 0; x < SCENE_SIZE; x++) {
      const unsigned char *p = rgba + 4 * (y * SCENE_SIZE + x);
      if (x) w32_puts(" ");
      hex((unsigned long)p[0] << 16 | (unsigned long)p[1] << 8 | p[2], 6);
    }
    w32_puts("\n");
  }
}

/* Each scene starts from scene_start() and is read before any swap, while its image is still in
   the back buffer. The test finds scenes by these names. */
static int pixels(void) {
  scene_start();
  scene_viewport();
  print_pixels("viewport");
  scene_start();
  scene_incomplete();
  print_pixels("incomplete");
  scene_start();
  scene_many_arrays();
  print_pixels("many_arrays");
  scene_start();
  scene_many_immediate();
  print_pixels("many_immediate");
  w32_kv("err", (long)glGetError());
  return 0;
}

/* ---- Contexts. */
static DWORD g_thread_made, g_thread_error;
/* The thread results are plain globals without a lock: the main thread reads them after waiting
   for the second thread to end. */
static HGLRC g_thread_current;

static DWORD WINAPI second_thread(void *arg) {
  (void)arg;
  /* Cleared so that a leftover code cannot pass for this call's. The last error is kept per
     thread, so it has to be fetched here and not by the main thread. */
  SetLastError(0);
  g_thread_made = (DWORD)wglMakeCurrent(g_dc, g_rc);
  g_thread_error = GetLastError();
  g_thread_current = wglGetCurrentContext();
  /* What a second drawing thread would do: it must not reach the context. */
  glClearColor(1, 0, 0, 1);
  /* If this reached the main thread's context, its blue centre pixel would come back red. */
  glClear(GL_COLOR_BUFFER_BIT);
  return 0;
}

/* The bytes start at zero, so a read that fails prints 000000 and not stack contents. */
static void centre_pixel(const char *name) {
  unsigned char p[4] = {0, 0, 0, 0};
  glReadPixels(SCENE_SIZE / 2, SCENE_SIZE / 2, 1, 1, GL_RGBA, GL_UNSIGNED_BYTE, p);
  w32_puts(name);
  w32_puts("=");
  hex((unsigned long)p[0] << 16 | (unsigned long)p[1] << 8 | p[2], 6);
  w32_puts("\n");
}

/* The context stays current on this thread while the second one tries to take it. The blue clear
   is the mark that main_pixel checks afterwards. */
static int threads(void) {
  HANDLE t;
  glClearColor(0, 0, 1, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  t = CreateThread(0, 0, second_thread, 0, 0, 0);
  WaitForSingleObject(t, INFINITE);
  w32_kv("thread_made", (long)g_thread_made);
  w32_kv("thread_error", (long)g_thread_error);
  /* Handle values differ between runs, so they are reduced to 0 for none, 1 for the shared context
     and 2 for some other one. */
  w32_kv("thread_current", g_thread_current == 0 ? 0 : g_thread_current == g_rc ? 1 : 2);
  w32_kv("main_current", wglGetCurrentContext() == g_rc);
  centre_pixel("main_pixel");
  w32_kv("main_err", (long)glGetError());
  return 0;
}

/* The second context is created and made current while the first still exists, and the first is
   deleted only once it is no longer current. g_rc is a dead handle from then on. */
static int restart(void) {
  HGLRC second;
  glClearColor(0, 0, 1, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  w32_kv("first_swap", SwapBuffers(g_dc));
  second = wglCreateContext(g_dc);
  SetLastError(0);
  w32_kv("second_made", wglMakeCurrent(g_dc, second));
  w32_kv("second_error", (long)GetLastError());
  w32_kv("first_deleted", wglDeleteContext(g_rc));
  w32_kv("current_is_second", wglGetCurrentContext() == second);
  /* The clear colour belongs to the context, so the blue set on the first does not carry over;
     green shows that the second one draws. */
  glClearColor(0, 1, 0, 1);
  glClear(GL_COLOR_BUFFER_BIT);
  centre_pixel("pixel");
  w32_kv("second_swap", SwapBuffers(g_dc));
  /* SwapBuffers leaves the back buffer's contents undefined, so it is cleared again before the
     pixel is read. */
  glClear(GL_COLOR_BUFFER_BIT);
  centre_pixel("pixel_after_swap");
  w32_kv("err", (long)glGetError());
  return 0;
}

/* Uses a fresh window and skips set_format(), so the missing pixel format is the one reason for
   wglCreateContext to fail. */
static int noformat(void) {
  HDC dc = GetDC(make_window());
  SetLastError(0);
  w32_kv("context", wglCreateContext(dc) != 0);
  w32_kv("error", (long)GetLastError());
  return 0;
}

/* make_current() has already made g_rc current on the first window. The second window gets a pixel
   format too, so that its destruction is what makes the call fail. */
static int deadwindow(void) {
  HWND other = make_window();
  HDC dc = GetDC(other);
  set_format(dc);
  w32_kv("destroyed", DestroyWindow(other));
  SetLastError(0);
  w32_kv("made", wglMakeCurrent(dc, g_rc));
  /* Checks that the failed call also released g_rc, which was current until then. */
  w32_kv("none_current", wglGetCurrentContext() == 0);
  return 0;
}

int w32_main(void) {
  char arg[32];
  const char *s = w32_arg(0, arg, sizeof arg);
  /* Handled before make_current(), which would set a pixel format and make a context that this
     scenario must do without. */
  if (w32_streq(s, "noformat")) return noformat();
  if (!make_current()) {
    w32_puts("no context\n");
    /* Any status but 0 fails the host test, so a missing context or a mistyped scenario cannot
       pass as an empty result. */
    return 2;
  }
  if (w32_streq(s, "errors")) return errors();
  if (w32_streq(s, "pixels")) return pixels();
  if (w32_streq(s, "threads")) return threads();
  if (w32_streq(s, "restart")) return restart();
  if (w32_streq(s, "deadwindow")) return deadwindow();
  w32_puts("unknown scenario\n");
  return 2;
}
