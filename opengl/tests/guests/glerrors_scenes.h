/* Scenes drawn both by the guest glerrors (through the emulated opengl32)
 * and by the test beside Mesa's OpenGL, which is the oracle for their
 * pixels. Plain C on GL 1.1 calls only; the context is SCENE_SIZE pixels
 * square and each scene starts from scene_start(). */
#ifndef GLERRORS_SCENES_H
#define GLERRORS_SCENES_H

#define SCENE_SIZE 64
/* One vertex more than a 16-bit index reaches. */
#define SCENE_MANY 65537

static float g_scene_many[SCENE_MANY * 2];

static void scene_start(void) {
  glViewport(0, 0, SCENE_SIZE, SCENE_SIZE);
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
  glDisable(GL_TEXTURE_2D);
  glClearColor(0.125f, 0.25f, 0.5f, 1);
  glClear(GL_COLOR_BUFFER_BIT);
}

/* A viewport larger than the window, reaching past its left and bottom
 * edges (legal: only the implementation's maximum bounds it). */
static void scene_viewport(void) {
  glViewport(-32, -16, 128, 96);
  glBegin(GL_TRIANGLES);
  glColor3f(1, 0.5f, 0);
  glVertex2f(-0.5f, -0.6f);
  glVertex2f(0.9f, -0.2f);
  glColor3f(0, 1, 0.5f);
  glVertex2f(0.1f, 0.9f);
  glEnd();
}

/* A texture with level 0 only under the default minification filter, which
 * wants mipmaps: incomplete, so drawn as if texturing were off. */
static void scene_incomplete(void) {
  static const unsigned char red[16 * 4] = {
      255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255,
      255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255,
      255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255, 255, 0, 0, 255};
  GLuint name = 0;
  glGenTextures(1, &name);
  glBindTexture(GL_TEXTURE_2D, name);
  glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 4, 4, 0, GL_RGBA, GL_UNSIGNED_BYTE, red);
  glEnable(GL_TEXTURE_2D);
  glColor3f(0, 0.5f, 1);
  glBegin(GL_QUADS);
  glTexCoord2f(0, 0);
  glVertex2f(-0.5f, -0.5f);
  glTexCoord2f(1, 0);
  glVertex2f(0.5f, -0.5f);
  glTexCoord2f(1, 1);
  glVertex2f(0.5f, 0.5f);
  glTexCoord2f(0, 1);
  glVertex2f(-0.5f, 0.5f);
  glEnd();
  glDisable(GL_TEXTURE_2D);
  glDeleteTextures(1, &name);
}

/* glDrawArrays of a strip of SCENE_MANY vertices: all but the last four
 * fall on one point; those four make a square, whose second triangle
 * needs the 65,537th vertex. */
static void scene_many_arrays(void) {
  int i;
  for (i = 0; i < SCENE_MANY; i++) {
    g_scene_many[2 * i] = -0.5f;
    g_scene_many[2 * i + 1] = -0.5f;
  }
  g_scene_many[2 * (SCENE_MANY - 3)] = 0.5f;
  g_scene_many[2 * (SCENE_MANY - 2) + 1] = 0.5f;
  g_scene_many[2 * (SCENE_MANY - 1)] = 0.5f;
  g_scene_many[2 * (SCENE_MANY - 1) + 1] = 0.5f;
  glColor3f(1, 1, 0);
  glEnableClientState(GL_VERTEX_ARRAY);
  glVertexPointer(2, GL_FLOAT, 0, g_scene_many);
  glDrawArrays(GL_TRIANGLE_STRIP, 0, SCENE_MANY);
  glDisableClientState(GL_VERTEX_ARRAY);
}

/* An immediate-mode fan of SCENE_MANY vertices: its centre, then outer
 * vertices on one point but the last, so that only the final triangle
 * (centre, 65,536th, 65,537th) covers pixels. */
static void scene_many_immediate(void) {
  int i;
  glColor3f(1, 0, 1);
  glBegin(GL_TRIANGLE_FAN);
  glVertex2f(-0.25f, -0.25f);
  for (i = 1; i < SCENE_MANY - 1; i++) glVertex2f(0.75f, -0.25f);
  glVertex2f(-0.25f, 0.75f);
  glEnd();
}

#endif
