/*
 * Brings up a windowless OpenGL context in stages: EGL display, context, then a framebuffer object
 * that stays bound, so the caller's plain gl calls draw into it. A stage that fails stores a
 * message and returns early, which is what ok() reports. The display and context members are set
 * only once usable, and the destructor goes by them. Read expects the context to be current still.
 */
#include "opengl/tests/mesa_gl.h"

#define EGL_EGLEXT_PROTOTYPES
#define GL_GLEXT_PROTOTYPES
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/gl.h>
#include <GL/glext.h>

namespace talvo::gl::tests {

MesaGl::MesaGl(int width, int height) : width_(width), height_(height) {
  auto get_display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
  EGLDisplay d = get_display ? get_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr) : EGL_NO_DISPLAY;
  EGLint major, minor;
  if (d == EGL_NO_DISPLAY || !eglInitialize(d, &major, &minor)) {
    error_ = "no surfaceless EGL display";
    return;
  }
  display_ = d;
  // EGL creates OpenGL ES contexts unless told otherwise, so this must come before
  // eglCreateContext.
  eglBindAPI(EGL_OPENGL_API);
  const EGLint attrs[] = {EGL_CONTEXT_OPENGL_PROFILE_MASK, EGL_CONTEXT_OPENGL_COMPATIBILITY_PROFILE_BIT, EGL_NONE};
  EGLContext c = eglCreateContext(d, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attrs);
  if (c == EGL_NO_CONTEXT || !eglMakeCurrent(d, EGL_NO_SURFACE, EGL_NO_SURFACE, c)) {
    error_ = "no compatibility-profile OpenGL context";
    return;
  }
  context_ = c;
  glGenFramebuffers(1, &fbo_);
  glGenRenderbuffers(1, &colour_);
  glGenRenderbuffers(1, &depth_);
  glBindRenderbuffer(GL_RENDERBUFFER, colour_);
  glRenderbufferStorage(GL_RENDERBUFFER, GL_RGBA8, width, height);
  glBindRenderbuffer(GL_RENDERBUFFER, depth_);
  glRenderbufferStorage(GL_RENDERBUFFER, GL_DEPTH24_STENCIL8, width, height);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_RENDERBUFFER, colour_);
  glFramebufferRenderbuffer(GL_FRAMEBUFFER, GL_DEPTH_STENCIL_ATTACHMENT, GL_RENDERBUFFER, depth_);
  if (glCheckFramebufferStatus(GL_FRAMEBUFFER) != GL_FRAMEBUFFER_COMPLETE) {
    error_ = "framebuffer incomplete";
    return;
  }
  // With no surface at the first eglMakeCurrent, the viewport and scissor box start out empty, so
  // both need setting.
  glViewport(0, 0, width, height);
  glScissor(0, 0, width, height);
}

MesaGl::~MesaGl() {
  // The GL objects are deleted while their context is still current.
  if (context_) {
    glDeleteFramebuffers(1, &fbo_);
    glDeleteRenderbuffers(1, &colour_);
    glDeleteRenderbuffers(1, &depth_);
    eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(display_, context_);
  }
  if (display_) eglTerminate(display_);
}

std::vector<uint32_t> MesaGl::Read() const {
  std::vector<uint8_t> rgba(size_t(width_) * height_ * 4);
  glPixelStorei(GL_PACK_ALIGNMENT, 1);
  glReadPixels(0, 0, width_, height_, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  std::vector<uint32_t> out(size_t(width_) * height_);
  for (int y = 0; y < height_; y++)
    for (int x = 0; x < width_; x++) {
      // glReadPixels returns the bottom row first: at height 64, output row 0 comes from row 63.
      const uint8_t* p = &rgba[(size_t(height_ - 1 - y) * width_ + x) * 4];
      // Bytes arrive as R, G, B, A, so 255, 128, 0, 255 becomes 0xFFFF8000.
      out[size_t(y) * width_ + x] = uint32_t(p[3]) << 24 | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    }
  return out;
}

}  // namespace talvo::gl::tests
