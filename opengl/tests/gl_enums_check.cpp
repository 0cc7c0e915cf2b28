// Compiled with the mingw-w64 compiler at build time: every GL enum value the
// context uses must equal the platform's gl.h and glext.h.
#include <windows.h>
#include <GL/gl.h>
#include <GL/glext.h>

#include "opengl/gl_enums.h"

#define TALVO_CHECK_GL_ENUM(name, platform, value) \
  static_assert(talvo::gl::k##name == GL_##platform && talvo::gl::k##name == value, #platform);
TALVO_GL_ENUMS(TALVO_CHECK_GL_ENUM)
