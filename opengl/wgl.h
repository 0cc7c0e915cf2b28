// The emulated opengl32.dll (and the pixel-format, gamma-ramp and buffer-swap
// entries of gdi32.dll): rendering contexts with their graphics devices, the
// calling thread's current context, the one pixel format, WGL, and the
// readers the GL entry points use for their stack arguments.
#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "gfx/device.h"
#include "opengl/context.h"
#include "runtime/core/hle.h"

struct SDL_Window;

namespace talvo::hle {

// One rendering context (HGLRC). The device and the state machine exist from
// the first successful wglMakeCurrent on; the state machine is declared last
// so that it goes before the device it points to. A window's swap chain
// belongs to one device, which all contexts on that window share.
struct GlContext {
  uint32_t window = 0;
  std::shared_ptr<gfx::Device> device;
  std::unique_ptr<gl::Context> context;
  int swap_interval = 0;
  int current_threads = 0;  // host threads that have it current
  bool presenting = false;  // a swap presents it right now (without the table lock)
  std::thread::id presenter;  // that swap's thread
  bool release_pending = false;
};

// The ten names wglGetProcAddress resolves, in the order it tries them.
inline constexpr const char* kExt[] = {
    "glActiveTextureARB",        "glClientActiveTextureARB", "glMultiTexCoord2fARB", "glMultiTexCoord2fvARB",
    "glLockArraysEXT",           "glUnlockArraysEXT",        "glCompressedTexImage2DARB", "wglSwapIntervalEXT",
    "wglGetSwapIntervalEXT",     "wglGetExtensionsStringEXT",
};

// Every name opengl32.dll exports, byte-wise sorted.
TALVO_GL_API const std::vector<const char*>& GlExportNames();

// The calling thread's state machine, or null (warning once per process).
TALVO_GL_API gl::Context* Gl();
// The same without the warning, for calls that have nothing to do without one.
TALVO_GL_API gl::Context* GlQuiet();

// Writes the one pixel format's descriptor at ppfd when format is 1, ppfd is
// not 0 and n_bytes holds it; returns the number of formats (1), or 0 when a
// buffer was given for a format index that does not exist.
TALVO_GL_API uint32_t DescribePixelFormat(uint32_t format, uint32_t n_bytes, uint32_t ppfd);

// Presents the frame of the newest context that draws to the DC's window.
TALVO_GL_API uint32_t Swap(uint32_t hdc);

// The guest copy of a glGetString text, made once per enum.
TALVO_GL_API uint32_t GuestString(uint32_t name, const char* text);

// The client area of a window, at least 1 x 1.
void FramebufferSize(uint32_t window, int* w, int* h);

// Lets go of every device presenting on a window that is being destroyed.
TALVO_GL_API void ReleaseWindow(uint32_t hwnd);

// The sizes of what contexts keep, for checks that making and freeing
// contexts and textures leaves nothing behind.
struct GlTables {
  size_t contexts = 0;         // HGLRC records
  size_t device_users = 0;     // devices with the context that last drew on them
  size_t idle_devices = 0;     // devices kept for a window's next context
  size_t texture_names = 0;    // texture objects of every state machine
  size_t device_textures = 0;  // textures of every device, in use or kept
  size_t device_depths = 0;    // depth buffers of the same
  uint64_t devices_made = 0;   // since the start
};
TALVO_GL_API GlTables GlTableSizes();

// ---- What the contexts need of the windowing layer.
uint32_t GlWindowForDc(uint32_t hdc);
std::unique_ptr<gfx::Device> GlCreateDevice(SDL_Window* window);
void GlPresentFrame(gfx::Device& device, int width, int height);

// ---- Stack-argument readers of the entry points.
inline float F(const Ctx& c, int i) {
  const uint32_t u = Arg(c, i);
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}
inline double D(const Ctx& c, int i) {
  const uint64_t u = uint64_t(Arg(c, i)) | uint64_t(Arg(c, i + 1)) << 32;
  double d;
  std::memcpy(&d, &u, 8);
  return d;
}
inline void* P(const Ctx& c, int i) {
  const uint32_t a = Arg(c, i);
  return a ? GPtr(a) : nullptr;
}
inline float Fv(uint32_t a, int i) {
  const uint32_t u = Rd32(a + 4 * uint32_t(i));
  float f;
  std::memcpy(&f, &u, 4);
  return f;
}
// How many floats a lighting or material parameter has.
inline int LightComponents(uint32_t pname) {
  switch (pname) {
    case gl::kLightModelAmbient:
    case gl::kAmbient:
    case gl::kDiffuse:
    case gl::kSpecular:
    case gl::kPosition:
    case gl::kEmission:
    case gl::kAmbientAndDiffuse: return 4;
    case gl::kSpotDirection: return 3;
    default: return 1;
  }
}
inline void ReadFv(uint32_t a, uint32_t pname, float out[4]) {
  const int n = LightComponents(pname);
  for (int i = 0; i < 4; ++i) out[i] = i < n ? Fv(a, i) : 0.0f;
}

}  // namespace talvo::hle
