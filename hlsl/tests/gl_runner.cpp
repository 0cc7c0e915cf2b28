/*
 * Pairs one translated shader with a fixed shader for the other stage, draws into a 1x1 float
 * texture and reads the pixel back. The constructor makes the context and leaves the framebuffer,
 * vertex array and viewport bound. Run relies on those bindings, so it needs unavailable() to be
 * empty and the context current on the calling thread. Each run builds its own program and refills
 * the four shared buffers.
 */
#include "hlsl/tests/gl_runner.h"

#define EGL_EGLEXT_PROTOTYPES
#define GL_GLEXT_PROTOTYPES
#include <EGL/egl.h>
#include <EGL/eglext.h>
#include <GL/glcorearb.h>

#include <cstring>

#include "gfx/glsl_prelude.h"

namespace talvo::hlsl::tests {

namespace {

std::string Replace(std::string s, const std::string& from, const std::string& to) {
  // The search resumes after the inserted text, so a replacement that contains the searched text
  // is not replaced again. The searched text must not be empty, since that would match at every
  // position.
  for (size_t at = s.find(from); at != std::string::npos; at = s.find(from, at + to.size())) s.replace(at, from.size(), to);
  return s;
}

// The device's prelude as OpenGL GLSL: no descriptor sets, gl_VertexID.
std::string GlPrelude(Stage stage) {
  std::string p(gfx::GlslPrelude(static_cast<uint8_t>(stage)));
  p = Replace(p, "set = 0, ", "");
  return Replace(p, "gl_VertexIndex", "gl_VertexID");
}

// Returns 0 on failure and appends the log instead of assigning it, so Run can compile both stages
// and report the errors of both.
GLuint Compile(GLenum kind, const std::string& text, std::string* error) {
  GLuint s = glCreateShader(kind);
  const char* src = text.c_str();
  glShaderSource(s, 1, &src, nullptr);
  glCompileShader(s);
  GLint ok = 0;
  glGetShaderiv(s, GL_COMPILE_STATUS, &ok);
  if (!ok) {
    char log[4096];
    glGetShaderInfoLog(s, sizeof log, nullptr, log);
    *error += log;
    glDeleteShader(s);
    return 0;
  }
  return s;
}

// Fixed halves of the pipeline: a triangle covering the pixel for a pixel
// shader, and a pass-through of TEXCOORD0 (location 0) for a vertex shader.
const char kCoverVertex[] =
    "#version 450\n"
    "void main() { vec2 p = vec2((gl_VertexID << 1) & 2, gl_VertexID & 2); gl_Position = vec4(p * 2.0 - 1.0, 0.0, 1.0); }\n";
const char kShowFragment[] =
    "#version 450\n"
    "layout(location = 0) in vec4 v;\nlayout(location = 0) out vec4 o;\nvoid main() { o = v; }\n";

}  // namespace

GlRunner::GlRunner() {
  auto get_display = reinterpret_cast<PFNEGLGETPLATFORMDISPLAYEXTPROC>(eglGetProcAddress("eglGetPlatformDisplayEXT"));
  EGLDisplay d = get_display ? get_display(EGL_PLATFORM_SURFACELESS_MESA, EGL_DEFAULT_DISPLAY, nullptr) : EGL_NO_DISPLAY;
  EGLint major, minor;
  if (d == EGL_NO_DISPLAY || !eglInitialize(d, &major, &minor)) {
    unavailable_ = "no surfaceless EGL display";
    return;
  }
  display_ = d;
  eglBindAPI(EGL_OPENGL_API);
  const EGLint attrs[] = {EGL_CONTEXT_MAJOR_VERSION, 4, EGL_CONTEXT_MINOR_VERSION, 5, EGL_CONTEXT_OPENGL_PROFILE_MASK,
                          EGL_CONTEXT_OPENGL_CORE_PROFILE_BIT, EGL_NONE};
  // No config and no surfaces are needed because all drawing goes to the framebuffer object made
  // below.
  EGLContext c = eglCreateContext(d, EGL_NO_CONFIG_KHR, EGL_NO_CONTEXT, attrs);
  if (c == EGL_NO_CONTEXT || !eglMakeCurrent(d, EGL_NO_SURFACE, EGL_NO_SURFACE, c)) {
    unavailable_ = "no OpenGL 4.5 core context";
    return;
  }
  // Set only once the context is current, because the destructor takes it as the sign that there
  // are GL objects to delete. If context creation fails, display_ is already set and still gets
  // terminated.
  context_ = c;
  glGenFramebuffers(1, &fbo_);
  glGenTextures(1, &colour_);
  glBindTexture(GL_TEXTURE_2D, colour_);
  // A 32-bit float format keeps negative results and results above 1 as the shader wrote them.
  glTexStorage2D(GL_TEXTURE_2D, 1, GL_RGBA32F, 1, 1);
  glBindFramebuffer(GL_FRAMEBUFFER, fbo_);
  glFramebufferTexture2D(GL_FRAMEBUFFER, GL_COLOR_ATTACHMENT0, GL_TEXTURE_2D, colour_, 0);
  glGenVertexArrays(1, &vao_);
  glBindVertexArray(vao_);
  glGenBuffers(4, buffers_);
  glViewport(0, 0, 1, 1);
}

GlRunner::~GlRunner() {
  if (context_) {
    // The GL objects have to go while the context is still current.
    glDeleteBuffers(4, buffers_);
    glDeleteVertexArrays(1, &vao_);
    glDeleteTextures(1, &colour_);
    glDeleteFramebuffers(1, &fbo_);
    eglMakeCurrent(display_, EGL_NO_SURFACE, EGL_NO_SURFACE, EGL_NO_CONTEXT);
    eglDestroyContext(display_, context_);
  }
  if (display_) eglTerminate(display_);
}

bool GlRunner::Run(const Program& program, const std::vector<Vec4>& constants, Vec4* out, std::string* error,
                   const std::vector<uint32_t>* state, const std::vector<uint32_t>* vertex_words) {
  error->clear();
  bool pixel = program.stage == Stage::Pixel;
  std::string translated = std::string(gfx::kGlslVersionLine) + GlPrelude(program.stage) + program.glsl;
  GLuint vs = Compile(GL_VERTEX_SHADER, pixel ? std::string(kCoverVertex) : translated, error);
  GLuint fs = Compile(GL_FRAGMENT_SHADER, pixel ? translated : std::string(kShowFragment), error);
  if (!vs || !fs) return false;
  GLuint prog = glCreateProgram();
  glAttachShader(prog, vs);
  glAttachShader(prog, fs);
  glLinkProgram(prog);
  // An attached shader is only marked here and is freed together with the program.
  glDeleteShader(vs);
  glDeleteShader(fs);
  GLint ok = 0;
  glGetProgramiv(prog, GL_LINK_STATUS, &ok);
  if (!ok) {
    char log[4096];
    glGetProgramInfoLog(prog, sizeof log, nullptr, log);
    *error = log;
    glDeleteProgram(prog);
    return false;
  }
  glUseProgram(prog);

  // Float registers; integer and boolean registers all zero; the per-draw
  // state: alpha test "always", no bias (pixel) or no half-pixel shift (vertex).
  std::vector<Vec4> c = constants;
  // Missing constants become zero and those past the program's register count are cut off. At
  // least one register is kept so that the buffer is never empty.
  c.resize(std::max<size_t>(program.float_registers, 1));
  glBindBufferBase(GL_UNIFORM_BUFFER, 0, buffers_[0]);
  glBufferData(GL_UNIFORM_BUFFER, static_cast<GLsizeiptr>(c.size() * sizeof(Vec4)), c.data(), GL_STREAM_DRAW);
  std::vector<uint8_t> zeros(320, 0);
  glBindBufferBase(GL_UNIFORM_BUFFER, 1, buffers_[1]);
  glBufferData(GL_UNIFORM_BUFFER, 320, zeros.data(), GL_STREAM_DRAW);
  std::vector<uint32_t> words(68, 0);
  words[0] = 8;
  if (state) {
    words = *state;
    // A short block is filled up with zeros to 68 words, while a longer one keeps its length.
    words.resize(std::max<size_t>(words.size(), 68));
  }
  glBindBufferBase(GL_UNIFORM_BUFFER, 2, buffers_[2]);
  glBufferData(GL_UNIFORM_BUFFER, static_cast<GLsizeiptr>(words.size() * 4), words.data(), GL_STREAM_DRAW);
  std::vector<uint32_t> vertices = vertex_words ? *vertex_words : std::vector<uint32_t>();
  vertices.resize(vertices.size() + 4);  // the padding the device adds
  glBindBufferBase(GL_SHADER_STORAGE_BUFFER, 3, buffers_[3]);
  glBufferData(GL_SHADER_STORAGE_BUFFER, static_cast<GLsizeiptr>(vertices.size() * 4), vertices.data(), GL_STREAM_DRAW);

  // A marker colour: if the draw covers nothing, -12345 is read back instead of the result of an
  // earlier run.
  const float nan[4] = {-12345.0f, -12345.0f, -12345.0f, -12345.0f};
  glClearBufferfv(GL_COLOR, 0, nan);
  if (pixel) {
    // Vertices 0, 1 and 2 land on (-1,-1), (3,-1) and (-1,3), a triangle that contains the whole
    // viewport.
    glDrawArrays(GL_TRIANGLES, 0, 3);
  } else {
    // One point of the fixed size 1 over the pixel.
    glDrawArrays(GL_POINTS, 0, 1);
  }
  glReadPixels(0, 0, 1, 1, GL_RGBA, GL_FLOAT, out->data());
  glUseProgram(0);
  glDeleteProgram(prog);
  // GL keeps an error until it is read, so this one check also covers the uploads and the draw.
  // *out may already have been written when it fails.
  GLenum e = glGetError();
  if (e != GL_NO_ERROR) {
    *error = "GL error " + std::to_string(e);
    return false;
  }
  return true;
}

}  // namespace talvo::hlsl::tests
