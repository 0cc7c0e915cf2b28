// The GL entry points of the emulated opengl32.dll: each reads its stack
// arguments (and the guest memory they point to) and calls the calling
// thread's state machine. With no current context a call does nothing and
// returns 0.
#include <algorithm>

#include "opengl/wgl.h"

namespace talvo::hle {
namespace {

using gl::Context;

// Arguments are raw 32-bit words, so the sign must be restored before converting: 0xFFFFFFFF
// becomes -1 and not 4294967295.
float IntF(const Ctx& c, int i) { return float(int32_t(Arg(c, i))); }
// A GLboolean is one byte in a 32-bit stack slot, and the caller need not clear the rest. Only the
// low byte counts: 0x100 is false.
bool Flag(const Ctx& c, int i) { return (Arg(c, i) & 0xFF) != 0; }
// Maps 0 to 0 and 255 to 1. The mask drops whatever lies above the byte in its stack word.
float Byte(uint32_t b) { return float(b & 0xFF) / 255.0f; }

// A scalar parameter as the four-float buffer the operations take.
struct Scalar {
  // In the calls below the Scalar is a temporary that lives until the end of the full expression.
  // Its v is therefore valid during the call, but a callee must copy the values it wants to keep.
  float v[4];
  explicit Scalar(float f) : v{f, 0, 0, 0} {}
};
// n floats from guest memory; a parameter that is not a colour or vector
// reads its one float and repeats it.
struct Vec {
  float v[4];
  // Only the first n floats are taken from the guest, because the address may be that of a single
  // variable. With n = 1 and a value of 0.5, v holds 0.5 four times.
  Vec(uint32_t a, int n) {
    for (int i = 0; i < 4; ++i) v[i] = Fv(a, i < n ? i : 0);
  }
};

// The vertex-data commands, legal between glBegin and glEnd.
#define GL_OR_ZERO      \
  Context* g = Gl();    \
  if (!g) return 0
// Every other command: between glBegin and glEnd it is an error and does
// nothing (OpenGL 1.1, section 2.6.3).
#define GL_OUTSIDE                                                      \
  Context* g = Gl();                                                    \
  if (!g) return 0;                                                     \
  if (g->Inside()) {                                                    \
    g->Error(gl::kInvalidOperation, "a command between glBegin and glEnd"); \
    return 0;                                                           \
  }

// ---- Queries, capabilities, calls without effect.
uint32_t hle_glGetString(Ctx& c) {
  GL_OUTSIDE;
  const uint32_t name = Arg(c, 0);
  // The result is a host pointer, which has no meaning to the guest, so the text goes through
  // GuestString and its 32-bit result is returned. An unknown name gives an error and 0.
  const char* text = g->GetString(name);
  if (!text) g->Error(gl::kInvalidEnum, "glGetString");
  return text ? GuestString(name, text) : 0;
}
// Between glBegin and glEnd this returns 0 and itself records an invalid operation.
uint32_t hle_glGetError(Ctx&) {
  GL_OUTSIDE;
  return g->GetError();
}
// Each form writes as many values as the query has (at most 16).
uint32_t hle_glGetIntegerv(Ctx& c) {
  GL_OUTSIDE;
  int v[16];
  const int n = g->GetIntegerv(Arg(c, 0), v);
  // Only the n values reported by the query are written. The guest's buffer may be just large
  // enough for them, so copying all 16 could overwrite its neighbours.
  for (int i = 0; i < n; ++i) Wr32(Arg(c, 1) + 4 * uint32_t(i), uint32_t(v[i]));
  return 0;
}
uint32_t hle_glGetFloatv(Ctx& c) {
  GL_OUTSIDE;
  float v[16];
  const int n = g->GetFloatv(Arg(c, 0), v);
  for (int i = 0; i < n; ++i) {
    // The float's bits are moved unchanged into a word; a numeric conversion would store 1.0 as 1
    // instead of 0x3F800000.
    uint32_t u;
    std::memcpy(&u, &v[i], 4);
    Wr32(Arg(c, 1) + 4 * uint32_t(i), u);
  }
  return 0;
}
uint32_t hle_glGetDoublev(Ctx& c) {
  GL_OUTSIDE;
  double v[16];
  const int n = g->GetDoublev(Arg(c, 0), v);
  for (int i = 0; i < n; ++i) {
    // A double is written as two words, low half first, as the little-endian guest expects. For
    // 1.0 the words are 0 and then 0x3FF00000.
    uint64_t u;
    std::memcpy(&u, &v[i], 8);
    Wr32(Arg(c, 1) + 8 * uint32_t(i), uint32_t(u));
    Wr32(Arg(c, 1) + 8 * uint32_t(i) + 4, uint32_t(u >> 32));
  }
  return 0;
}
uint32_t hle_glGetBooleanv(Ctx& c) {
  GL_OUTSIDE;
  uint8_t v[16];
  const int n = g->GetBooleanv(Arg(c, 0), v);
  // GLboolean results are one byte apart, unlike the 4 and 8 byte steps of the other forms.
  for (int i = 0; i < n; ++i) Wr8(Arg(c, 1) + uint32_t(i), v[i]);
  return 0;
}
uint32_t hle_glIsEnabled(Ctx& c) {
  GL_OUTSIDE;
  const uint32_t cap = Arg(c, 0);
  // The capability is checked first so that an unknown one is told apart from one that is merely
  // off: both return 0, but only the unknown one records an error.
  if (!Context::IsCapability(cap)) {
    g->Error(gl::kInvalidEnum, "glIsEnabled");
    return 0;
  }
  return g->IsEnabled(cap) ? 1 : 0;
}
uint32_t hle_glEnable(Ctx& c) {
  GL_OUTSIDE;
  g->SetEnabled(Arg(c, 0), true);
  return 0;
}
uint32_t hle_glDisable(Ctx& c) {
  GL_OUTSIDE;
  g->SetEnabled(Arg(c, 0), false);
  return 0;
}
// Hints, flushes and buffer choices have nothing to do without a context,
// and say nothing then.
#define GL_QUIET                                                          \
  Context* g = GlQuiet();                                                 \
  if (!g) return 0;                                                       \
  if (g->Inside()) {                                                      \
    g->Error(gl::kInvalidOperation, "a command between glBegin and glEnd"); \
    return 0;                                                             \
  }
uint32_t hle_glHint(Ctx& c) {
  GL_QUIET;
  g->Hint(Arg(c, 0), Arg(c, 1));
  return 0;
}
// The handlers made here still record the error for a call between glBegin and glEnd; otherwise
// they leave the context alone. Locking arrays can be among them because draws read client arrays
// afresh each time, so there is no cached copy to manage.
#define NOTHING_MORE(name)    \
  uint32_t hle_##name(Ctx&) { \
    GL_QUIET;                 \
    (void)g;                  \
    return 0;                 \
  }
NOTHING_MORE(glFinish)
NOTHING_MORE(glFlush)
NOTHING_MORE(glDrawBuffer)
NOTHING_MORE(glReadBuffer)
NOTHING_MORE(glLockArraysEXT)
NOTHING_MORE(glUnlockArraysEXT)
#undef NOTHING_MORE
#undef GL_QUIET

// ---- Fragment and rasterisation state, fog, clip planes, clears.
#define SIMPLE(name, call) \
  uint32_t hle_##name(Ctx& c) { \
    GL_OUTSIDE;                 \
    call;                       \
    return 0;                   \
  }
#define VERTEX_DATA(name, call) \
  uint32_t hle_##name(Ctx& c) { \
    GL_OR_ZERO;                 \
    call;                       \
    return 0;                   \
  }
SIMPLE(glBlendFunc, g->BlendFunc(Arg(c, 0), Arg(c, 1)))
SIMPLE(glAlphaFunc, g->AlphaFunc(Arg(c, 0), F(c, 1)))
SIMPLE(glDepthFunc, g->DepthFunc(Arg(c, 0)))
SIMPLE(glDepthMask, g->DepthMask(Flag(c, 0)))
SIMPLE(glDepthRange, g->DepthRange(D(c, 0), D(c, 2)))
SIMPLE(glColorMask, g->ColorMask(Flag(c, 0), Flag(c, 1), Flag(c, 2), Flag(c, 3)))
SIMPLE(glCullFace, g->CullFace(Arg(c, 0)))
SIMPLE(glFrontFace, g->FrontFace(Arg(c, 0)))
SIMPLE(glPolygonMode, g->PolygonMode(Arg(c, 0), Arg(c, 1)))
SIMPLE(glPolygonOffset, g->PolygonOffset(F(c, 0), F(c, 1)))
SIMPLE(glShadeModel, g->ShadeModel(Arg(c, 0)))
SIMPLE(glViewport, g->Viewport(int32_t(Arg(c, 0)), int32_t(Arg(c, 1)), int32_t(Arg(c, 2)), int32_t(Arg(c, 3))))
SIMPLE(glScissor, g->Scissor(int32_t(Arg(c, 0)), int32_t(Arg(c, 1)), int32_t(Arg(c, 2)), int32_t(Arg(c, 3))))
SIMPLE(glStencilFunc, g->StencilFunc(Arg(c, 0), int32_t(Arg(c, 1)), Arg(c, 2)))
SIMPLE(glStencilOp, g->StencilOp(Arg(c, 0), Arg(c, 1), Arg(c, 2)))
SIMPLE(glStencilMask, g->StencilMask(Arg(c, 0)))
SIMPLE(glFogf, g->FogParam(Arg(c, 0), Scalar(F(c, 1)).v))
SIMPLE(glFogi, g->FogParam(Arg(c, 0), Scalar(IntF(c, 1)).v))
SIMPLE(glFogfv, g->FogParam(Arg(c, 0), Vec(Arg(c, 1), Arg(c, 0) == gl::kFogColor ? 4 : 1).v))
uint32_t hle_glClipPlane(Ctx& c) {
  GL_OUTSIDE;
  const uint32_t a = Arg(c, 1);
  // The four coefficients are doubles in guest memory, 8 bytes apart. They are gathered into a
  // host array first, so ClipPlane gets an ordinary pointer.
  double eq[4];
  for (int i = 0; i < 4; ++i) {
    const uint64_t u = Rd64(a + 8 * uint32_t(i));
    std::memcpy(&eq[i], &u, 8);
  }
  g->ClipPlane(Arg(c, 0), eq);
  return 0;
}
SIMPLE(glClearColor, g->ClearColor(F(c, 0), F(c, 1), F(c, 2), F(c, 3)))
SIMPLE(glClearDepth, g->ClearDepth(D(c, 0)))
SIMPLE(glClearStencil, g->ClearStencil(int32_t(Arg(c, 0))))
SIMPLE(glClear, g->Clear(Arg(c, 0)))
SIMPLE(glPixelStorei, g->PixelStore(Arg(c, 0), int32_t(Arg(c, 1))))

// ---- Lighting, material, matrices.
uint32_t hle_glLightfv(Ctx& c) {
  GL_OUTSIDE;
  float v[4];
  // The parameter name goes along with the address because it decides how many floats the guest
  // supplies: a light position has four, an attenuation factor one.
  ReadFv(Arg(c, 2), Arg(c, 1), v);
  g->LightParam(Arg(c, 0), Arg(c, 1), v);
  return 0;
}
uint32_t hle_glLightModelfv(Ctx& c) {
  GL_OUTSIDE;
  float v[4];
  ReadFv(Arg(c, 1), Arg(c, 0), v);
  g->LightModel(Arg(c, 0), v);
  return 0;
}
uint32_t hle_glMaterialfv(Ctx& c) {
  // Material changes are legal between glBegin and glEnd, unlike light and light model changes, so
  // this must not use GL_OUTSIDE. The scalar glMaterialf below follows the same rule.
  GL_OR_ZERO;
  float v[4];
  ReadFv(Arg(c, 2), Arg(c, 1), v);
  g->MaterialParam(Arg(c, 0), Arg(c, 1), v);
  return 0;
}
// The scalar forms wrap their one value in a four-float buffer, so they share the operations of
// the vector forms. Integer forms convert with IntF first; enumerants passed that way stay exact,
// since a float holds integers up to 2^24 without rounding.
SIMPLE(glLightf, g->LightParam(Arg(c, 0), Arg(c, 1), Scalar(F(c, 2)).v))
SIMPLE(glLightModelf, g->LightModel(Arg(c, 0), Scalar(F(c, 1)).v))
SIMPLE(glLightModeli, g->LightModel(Arg(c, 0), Scalar(IntF(c, 1)).v))
VERTEX_DATA(glMaterialf, g->MaterialParam(Arg(c, 0), Arg(c, 1), Scalar(F(c, 2)).v))
SIMPLE(glColorMaterial, g->ColorMaterial(Arg(c, 0), Arg(c, 1)))
VERTEX_DATA(glNormal3fv, g->Normal(Fv(Arg(c, 0), 0), Fv(Arg(c, 0), 1), Fv(Arg(c, 0), 2)))
SIMPLE(glMatrixMode, g->MatrixMode(Arg(c, 0)))
SIMPLE(glLoadIdentity, g->LoadIdentity())
uint32_t hle_glLoadMatrixf(Ctx& c) {
  GL_OUTSIDE;
  float m[16];
  // All 16 floats are copied to a local array before the call, so LoadMatrix works on aligned host
  // memory whatever address the guest passed.
  std::memcpy(m, GPtr(Arg(c, 0)), sizeof m);
  g->LoadMatrix(m);
  return 0;
}
uint32_t hle_glMultMatrixf(Ctx& c) {
  GL_OUTSIDE;
  float m[16];
  std::memcpy(m, GPtr(Arg(c, 0)), sizeof m);
  g->MultMatrix(m);
  return 0;
}
// The number given to D counts stack words, not parameters. A double fills two words, so the six
// arguments of glOrtho and glFrustum start at words 0, 2, 4, 6, 8 and 10.
SIMPLE(glPushMatrix, g->PushMatrix())
SIMPLE(glPopMatrix, g->PopMatrix())
SIMPLE(glOrtho, g->Ortho(D(c, 0), D(c, 2), D(c, 4), D(c, 6), D(c, 8), D(c, 10)))
SIMPLE(glFrustum, g->Frustum(D(c, 0), D(c, 2), D(c, 4), D(c, 6), D(c, 8), D(c, 10)))
SIMPLE(glTranslatef, g->Translate(F(c, 0), F(c, 1), F(c, 2)))
SIMPLE(glRotatef, g->Rotate(F(c, 0), F(c, 1), F(c, 2), F(c, 3)))
SIMPLE(glScalef, g->Scale(F(c, 0), F(c, 1), F(c, 2)))

// ---- Textures and texture environment.
// Names go to and come from guest memory one at a time: a count from the
// guest sizes no host buffer. More names at once than any game makes is
// GL_OUT_OF_MEMORY rather than a table that grows without bound.
constexpr int kMostNamesAtOnce = 1 << 20;
uint32_t hle_glGenTextures(Ctx& c) {
  GL_OUTSIDE;
  const int n = int32_t(Arg(c, 0));
  // A negative count is handed on with a null array, and the guest's array is not touched.
  if (n < 0) return g->GenTextures(n, nullptr), 0;
  // The limit itself, 1048576 names, is still accepted. A larger count is refused before the first
  // name is made, so no partial result is written.
  if (n > kMostNamesAtOnce) return g->Error(gl::kOutOfMemory, "glGenTextures"), 0;
  for (int i = 0; i < n; ++i) {
    uint32_t name = 0;
    g->GenTextures(1, &name);
    Wr32(Arg(c, 1) + 4 * uint32_t(i), name);
  }
  return 0;
}
uint32_t hle_glDeleteTextures(Ctx& c) {
  GL_OUTSIDE;
  const int n = int32_t(Arg(c, 0));
  // There is no upper limit as in glGenTextures: the loop holds one name at a time, and no host
  // buffer here depends on n.
  if (n < 0) return g->DeleteTextures(n, nullptr), 0;
  for (int i = 0; i < n; ++i) {
    const uint32_t name = Rd32(Arg(c, 1) + 4 * uint32_t(i));
    g->DeleteTextures(1, &name);
  }
  return 0;
}
// The fv forms in this group read four floats only for the border colour and the environment
// colour, and one float for other names. Reading four in those cases would run past a guest
// variable that holds one.
SIMPLE(glBindTexture, g->BindTexture(Arg(c, 0), Arg(c, 1)))
SIMPLE(glTexParameterf, g->TexParameter(Arg(c, 0), Arg(c, 1), Scalar(F(c, 2)).v))
SIMPLE(glTexParameteri, g->TexParameter(Arg(c, 0), Arg(c, 1), Scalar(IntF(c, 2)).v))
SIMPLE(glTexParameterfv,
       g->TexParameter(Arg(c, 0), Arg(c, 1), Vec(Arg(c, 2), Arg(c, 1) == gl::kTextureBorderColor ? 4 : 1).v))
SIMPLE(glTexImage2D, g->TexImage2D(Arg(c, 0), int32_t(Arg(c, 1)), Arg(c, 2), int32_t(Arg(c, 3)), int32_t(Arg(c, 4)),
                                   int32_t(Arg(c, 5)), Arg(c, 6), Arg(c, 7), P(c, 8)))
SIMPLE(glTexSubImage2D, g->TexSubImage2D(Arg(c, 0), int32_t(Arg(c, 1)), int32_t(Arg(c, 2)), int32_t(Arg(c, 3)),
                                         int32_t(Arg(c, 4)), int32_t(Arg(c, 5)), Arg(c, 6), Arg(c, 7), P(c, 8)))
SIMPLE(glCompressedTexImage2DARB,
       g->CompressedTexImage2D(Arg(c, 0), int32_t(Arg(c, 1)), Arg(c, 2), int32_t(Arg(c, 3)), int32_t(Arg(c, 4)),
                               int32_t(Arg(c, 5)), int32_t(Arg(c, 6)), P(c, 7)))
SIMPLE(glTexGeni, g->TexGeni(Arg(c, 0), Arg(c, 1), Arg(c, 2)))
SIMPLE(glTexEnvf, g->TexEnv(Arg(c, 0), Arg(c, 1), Scalar(F(c, 2)).v))
SIMPLE(glTexEnvi, g->TexEnv(Arg(c, 0), Arg(c, 1), Scalar(IntF(c, 2)).v))
SIMPLE(glTexEnvfv, g->TexEnv(Arg(c, 0), Arg(c, 1), Vec(Arg(c, 2), Arg(c, 1) == gl::kTextureEnvColor ? 4 : 1).v))
SIMPLE(glActiveTextureARB, g->ActiveTexture(Arg(c, 0)))
SIMPLE(glClientActiveTextureARB, g->ClientActiveTexture(Arg(c, 0)))

// ---- Vertex arrays, immediate mode, draws, read-back.
SIMPLE(glVertexPointer, g->VertexPointer(int32_t(Arg(c, 0)), Arg(c, 1), int32_t(Arg(c, 2)), P(c, 3)))
SIMPLE(glColorPointer, g->ColorPointer(int32_t(Arg(c, 0)), Arg(c, 1), int32_t(Arg(c, 2)), P(c, 3)))
SIMPLE(glTexCoordPointer, g->TexCoordPointer(int32_t(Arg(c, 0)), Arg(c, 1), int32_t(Arg(c, 2)), P(c, 3)))
SIMPLE(glNormalPointer, g->NormalPointer(Arg(c, 0), int32_t(Arg(c, 1)), P(c, 2)))
SIMPLE(glEnableClientState, g->SetClientState(Arg(c, 0), true))
SIMPLE(glDisableClientState, g->SetClientState(Arg(c, 0), false))
SIMPLE(glDrawArrays, g->DrawArrays(Arg(c, 0), int32_t(Arg(c, 1)), int32_t(Arg(c, 2))))
SIMPLE(glDrawElements, g->DrawElements(Arg(c, 0), int32_t(Arg(c, 1)), Arg(c, 2), P(c, 3)))
VERTEX_DATA(glArrayElement, g->ArrayElement(int32_t(Arg(c, 0))))
VERTEX_DATA(glBegin, g->Begin(Arg(c, 0)))
VERTEX_DATA(glEnd, g->End())
VERTEX_DATA(glVertex2f, g->Vertex(F(c, 0), F(c, 1), 0, 1))
VERTEX_DATA(glVertex2i, g->Vertex(IntF(c, 0), IntF(c, 1), 0, 1))
VERTEX_DATA(glVertex3f, g->Vertex(F(c, 0), F(c, 1), F(c, 2), 1))
VERTEX_DATA(glVertex3fv, g->Vertex(Fv(Arg(c, 0), 0), Fv(Arg(c, 0), 1), Fv(Arg(c, 0), 2), 1))
VERTEX_DATA(glColor3f, g->Color(F(c, 0), F(c, 1), F(c, 2), 1))
VERTEX_DATA(glColor4f, g->Color(F(c, 0), F(c, 1), F(c, 2), F(c, 3)))
VERTEX_DATA(glColor3fv, g->Color(Fv(Arg(c, 0), 0), Fv(Arg(c, 0), 1), Fv(Arg(c, 0), 2), 1))
VERTEX_DATA(glColor4fv, g->Color(Fv(Arg(c, 0), 0), Fv(Arg(c, 0), 1), Fv(Arg(c, 0), 2), Fv(Arg(c, 0), 3)))
VERTEX_DATA(glColor4ub, g->Color(Byte(Arg(c, 0)), Byte(Arg(c, 1)), Byte(Arg(c, 2)), Byte(Arg(c, 3))))
VERTEX_DATA(glColor4ubv, g->Color(Byte(Rd8(Arg(c, 0))), Byte(Rd8(Arg(c, 0) + 1)), Byte(Rd8(Arg(c, 0) + 2)),
                             Byte(Rd8(Arg(c, 0) + 3))))
VERTEX_DATA(glColor3ubv, g->Color(Byte(Rd8(Arg(c, 0))), Byte(Rd8(Arg(c, 0) + 1)), Byte(Rd8(Arg(c, 0) + 2)), 1))
VERTEX_DATA(glTexCoord2f, g->TexCoord(0, F(c, 0), F(c, 1)))
VERTEX_DATA(glTexCoord2fv, g->TexCoord(0, Fv(Arg(c, 0), 0), Fv(Arg(c, 0), 1)))
VERTEX_DATA(glMultiTexCoord2fARB, g->TexCoord(int(Arg(c, 0) - gl::kTexture0), F(c, 1), F(c, 2)))
VERTEX_DATA(glMultiTexCoord2fvARB, g->TexCoord(int(Arg(c, 0) - gl::kTexture0), Fv(Arg(c, 1), 0), Fv(Arg(c, 1), 1)))
VERTEX_DATA(glNormal3f, g->Normal(F(c, 0), F(c, 1), F(c, 2)))
SIMPLE(glReadPixels, g->ReadPixels(int32_t(Arg(c, 0)), int32_t(Arg(c, 1)), int32_t(Arg(c, 2)), int32_t(Arg(c, 3)),
                                   Arg(c, 4), Arg(c, 5), GPtr(Arg(c, 6))))
#undef SIMPLE
#undef VERTEX_DATA
#undef GL_OUTSIDE
#undef GL_OR_ZERO

#define REG(name, words) Registrar reg_##name("opengl32.dll", #name, words, hle_##name)
REG(glGetString, 1);
// Each REG line defines an object whose constructor runs at program start and ties the exported
// name to its handler. The number is the count of 32-bit argument words. These functions use
// stdcall, where the callee removes its arguments, so it must match the real prototype.
REG(glGetError, 0);
REG(glGetIntegerv, 2);
REG(glGetFloatv, 2);
REG(glGetDoublev, 2);
REG(glGetBooleanv, 2);
REG(glIsEnabled, 1);
REG(glEnable, 1);
REG(glDisable, 1);
REG(glHint, 2);
REG(glFinish, 0);
REG(glFlush, 0);
// The handler ignores its argument, but the caller still pushes it, so the word has to be counted.
REG(glDrawBuffer, 1);
REG(glReadBuffer, 1);

REG(glBlendFunc, 2);
REG(glAlphaFunc, 2);
REG(glDepthFunc, 1);
REG(glDepthMask, 1);
// Two doubles make four words; glClearDepth below has one double and so takes two.
REG(glDepthRange, 4);
// Four booleans still take four words, as each is widened to a full stack slot.
REG(glColorMask, 4);
REG(glCullFace, 1);
REG(glFrontFace, 1);
REG(glPolygonMode, 2);
REG(glPolygonOffset, 2);
REG(glShadeModel, 1);
REG(glViewport, 4);
REG(glScissor, 4);
REG(glStencilFunc, 3);
REG(glStencilOp, 3);
REG(glStencilMask, 1);
REG(glFogf, 2);
REG(glFogi, 2);
REG(glFogfv, 2);
// The plane's equation is passed by address, so its four doubles add one word and not eight.
REG(glClipPlane, 2);
REG(glClearColor, 4);
REG(glClearDepth, 2);
REG(glClearStencil, 1);
REG(glClear, 1);
REG(glPixelStorei, 2);

REG(glLightf, 3);
REG(glLightfv, 3);
REG(glLightModelf, 2);
REG(glLightModeli, 2);
REG(glLightModelfv, 2);
REG(glMaterialf, 3);
REG(glMaterialfv, 3);
REG(glColorMaterial, 2);
REG(glNormal3fv, 1);
REG(glMatrixMode, 1);
REG(glLoadIdentity, 0);
// The matrix is passed by address, one word for its 16 floats.
REG(glLoadMatrixf, 1);
REG(glMultMatrixf, 1);
REG(glPushMatrix, 0);
REG(glPopMatrix, 0);
// Six doubles of two words each. Counting parameters instead would give 6 and leave the guest's
// stack pointer 24 bytes off.
REG(glOrtho, 12);
REG(glFrustum, 12);
REG(glTranslatef, 3);
REG(glRotatef, 4);
REG(glScalef, 3);

REG(glGenTextures, 2);
REG(glDeleteTextures, 2);
REG(glBindTexture, 2);
REG(glTexParameterf, 3);
REG(glTexParameteri, 3);
REG(glTexParameterfv, 3);
// The handler reads words 0 to 8, the last being the address of the pixels. The count must cover
// the highest word a handler uses.
REG(glTexImage2D, 9);
REG(glTexSubImage2D, 9);
REG(glCompressedTexImage2DARB, 8);
REG(glTexGeni, 3);
REG(glTexEnvf, 3);
REG(glTexEnvi, 3);
REG(glTexEnvfv, 3);
REG(glActiveTextureARB, 1);
REG(glClientActiveTextureARB, 1);

REG(glVertexPointer, 4);
REG(glColorPointer, 4);
REG(glTexCoordPointer, 4);
// One word fewer than the other pointer calls, because normals have a fixed three components and
// no size argument.
REG(glNormalPointer, 3);
REG(glEnableClientState, 1);
REG(glDisableClientState, 1);
REG(glDrawArrays, 3);
REG(glDrawElements, 4);
REG(glArrayElement, 1);
// The first vertex and the count are passed although the handler uses neither.
REG(glLockArraysEXT, 2);
REG(glUnlockArraysEXT, 0);
REG(glBegin, 1);
REG(glEnd, 0);
// The two-coordinate forms supply z = 0 and w = 1 themselves, and the three-coordinate ones supply
// w = 1.
REG(glVertex2f, 2);
REG(glVertex2i, 2);
REG(glVertex3f, 3);
REG(glVertex3fv, 1);
// The three-component colour forms set alpha to 1, so an alpha left by an earlier four-component
// call does not carry over.
REG(glColor3f, 3);
REG(glColor4f, 4);
REG(glColor3fv, 1);
REG(glColor4fv, 1);
// Here each byte arrives in its own stack word, while glColor4ubv below takes one address and
// reads four adjacent bytes. Either way 255, 0, 0, 128 becomes 1, 0, 0 and about 0.502.
REG(glColor4ub, 4);
REG(glColor4ubv, 1);
REG(glColor3ubv, 1);
// The plain forms set the coordinates of unit 0, whichever unit is active.
REG(glTexCoord2f, 2);
REG(glTexCoord2fv, 1);
// The unit is the first argument minus kTexture0. A value just below kTexture0 wraps round and
// becomes a negative int, which TexCoord ignores, as it does a unit that is too high.
REG(glMultiTexCoord2fARB, 3);
REG(glMultiTexCoord2fvARB, 2);
REG(glNormal3f, 3);
REG(glReadPixels, 7);
#undef REG

}  // namespace
}  // namespace talvo::hle
