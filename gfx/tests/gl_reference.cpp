/*
 * Sets up an off-screen OpenGL context and reads its pixels back for comparison. The constructor
 * makes display, context and framebuffer in that order and returns at the first EGL failure,
 * leaving ok_ false. Drawing and Read both act on the context current on the calling thread, so
 * Read needs ok() to be true and that same context still current.
 */
#include "gfx/tests/gl_reference.h"

#define EGL_EGLEXT_PROTOTYPES
#define GL_GLEXT_PROTOTYPES
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/gl.h>
#include <GL/glext.h>

#include <cstddef>

namespace talvo::gfx::tests {

GlReference::GlReference(int width, int height) : width_(width), height_(height) {
  auto get_display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
  EGLDisplay display = get_display ? get_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr)
                                   : EGL_NO_DISPLAY;
  display_ = display;
  EGLint major, minor;
  if (display == EGL_NO_DISPLAY || !eglInitialize(display, &major, &minor)) return;
  eglBindAPI(EGL_OPENGL_API);
  EGLContext context = eglCreateContext(display, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, nullptr);
  // Stored before the check below, so the destructor can release the context even when making it
  // current fails.
  context_ = context;
  if (context == EGL_NO_CONTEXT || !eglMakeCurrent(display, EGL_NO_SURFACE, EGL_NO_SURFACE, context)) return;
  glGenFramebuffers(1, &fbo_);
  glGenRenderbuffers(1, &color_);
  glBindRenderbuffer(GL_RENDERBUFFER, color_);
  glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, width, height);
  glGenRenderbuffers(1, &depth_);
  glBindRenderbuffer(GL_RENDERBUFFER, depth_);
  glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH_COMPONENT24, width, height);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, color_);
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_ATTACHMENT, GL_RENDERBUFFER, depth_);
  ok_ = glCheckFramebufferStatus(GL_FRAMEBUFFER) == GL_FRAMEBUFFER_COMPLETE;
  glViewport(0, 0, width, height);
  glMatrixMode(GL_PROJECTION);
  glLoadIdentity();
  glOrtho(0, width, height, 0, -1, 1);  // y down, pixel centres at +0.5
  glMatrixMode(GL_MODELVIEW);
  glLoadIdentity();
}

GlReference::~GlReference() {
  if (context_ != EGL_NO_CONTEXT) {
    // Unbinding comes first because EGL defers destroying a context that is still current. The
    // framebuffer and renderbuffers go with the context, which shares them with no other.
    eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(display_, context_);
  }
  if (display_ != EGL_NO_DISPLAY) eglTerminate(display_);
}

std::vector<uint32_t> GlReference::Read(bool alpha) {
  std::vector<uint8_t> rgba(size_t(width_) * height_ * 4);
  glReadPixels(0, 0, width_, height_, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  std::vector<uint32_t> out(size_t(width_) * height_);
  for (int y = 0; y < height_; y++)
    for (int x = 0; x < width_; x++) {
      // glReadPixels returns the bottom row first, so rows are flipped: with height 4, y = 0 reads
      // row 3 and y = 3 reads row 0.
      const uint8_t* p = &rgba[(size_t(height_ - 1 - y) * width_ + x) * 4];
      uint32_t a = alpha ? uint32_t(p[3]) << 24 : 0xFF000000u;
      out[size_t(y) * width_ + x] = a | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    }
  return out;
}

}  // namespace talvo::gfx::tests
