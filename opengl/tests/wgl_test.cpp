// The emulated opengl32.dll through its import thunks, as lifted code calls
// it: the registrations against mingw-w64's import libraries, the pixel
// format against mingw-w64's wingdi.h, contexts and the current context, and
// (on an X server of the test's own, with the device on lavapipe) a scene
// drawn through the entry points beside Mesa's OpenGL drawing the same calls.
// Each test runs in its own process, so handles start afresh.
#define GL_GLEXT_PROTOTYPES
#include <GL/gl.h>
#include <SDL3/SDL.h>

#include <atomic>
#include <barrier>
#include <cstdio>
#include <map>
#include <memory>
#include <set>
#include <thread>

#include "gfx/tests/gpu_harness.h"
#include "gfx/tests/xvfb.h"
#include "opengl/tests/mesa_gl.h"
#include "opengl/tests/pixel_compare.h"
#include "opengl/wgl.h"
#include "runtime/core/tests/mingw_table.h"
#include "runtime/kernel32/tests/win32_rig.h"
#include "runtime/user32/user32.h"

namespace talvo {
namespace {

uint32_t M(const std::string& name) {
  static const std::map<std::string, uint32_t> t = test::ReadMingwTable(TALVO_WGL_LAYOUT_S);
  auto it = t.find(name);
  if (it == t.end()) ADD_FAILURE() << name << " is not in the mingw table";
  return it == t.end() ? 0 : it->second;
}
uint32_t K(const char* name) { return M(std::string("k_") + name); }

uint32_t Fw(float f) {
  uint32_t u;
  std::memcpy(&u, &f, 4);
  return u;
}
uint32_t Lo(double d) {
  uint64_t u;
  std::memcpy(&u, &d, 8);
  return uint32_t(u);
}
uint32_t Hi(double d) {
  uint64_t u;
  std::memcpy(&u, &d, 8);
  return uint32_t(u >> 32);
}

// "_Name@12" decorations of a mingw-w64 import library: name -> bytes, -1
// for a function without decoration.
std::map<std::string, int> ImportLibrary(const std::string& stem) {
  std::map<std::string, int> out;
  const std::string text = test::CommandOutput("i686-w64-mingw32-nm /usr/i686-w64-mingw32/lib/lib" + stem + ".a");
  size_t pos = 0;
  while (pos < text.size()) {
    size_t end = text.find('\n', pos);
    if (end == std::string::npos) end = text.size();
    const std::string line = text.substr(pos, end - pos);
    pos = end + 1;
    const size_t t = line.find(" T _");
    if (t == std::string::npos) continue;
    const std::string sym = line.substr(t + 4);
    const size_t at = sym.rfind('@');
    if (at == std::string::npos)
      out.emplace(sym, -1);
    else
      out[sym.substr(0, at)] = std::atoi(sym.c_str() + at + 1);
  }
  return out;
}

class Wgl : public test::Win32Rig {
 public:
  static uint32_t GL(const char* name, std::initializer_list<uint32_t> args) {
    return Call("opengl32.dll", name, args);
  }
  static uint32_t GDI(const char* name, std::initializer_list<uint32_t> args) {
    return Call("gdi32.dll", name, args);
  }
  // A call through an address wglGetProcAddress handed out.
  static uint32_t CallAddress(uint32_t address, std::initializer_list<uint32_t> args) {
    Ctx& c = C();
    const uint32_t esp = c.esp;
    for (auto it = args.end(); it != args.begin();) {
      c.esp -= 4;
      Wr32(c.esp, *--it);
    }
    c.esp -= 4;
    Wr32(c.esp, test::kRigReturn);
    Dispatch(c, address, test::kRigReturn - 5);
    EXPECT_EQ(c.esp, esp);
    c.esp = esp;
    return c.eax;
  }
};

// Every handler the library registers, against the import libraries: the
// name exists in its DLL (but for the extension entries reached through
// wglGetProcAddress) and removes the bytes its decoration says.
TEST_F(Wgl, RegistrationsMatchTheImportLibraries) {
  const auto gl = ImportLibrary("opengl32"), gdi = ImportLibrary("gdi32");
  ASSERT_GT(gl.size(), 300u) << "mingw-w64's libopengl32.a is not readable";
  ASSERT_EQ(gdi.at("SwapBuffers"), 4);
  const std::set<std::string> ext(std::begin(hle::kExt), std::end(hle::kExt));
  int opengl = 0, pixel = 0;
  for (const hle::Registration& r : hle::Registrations()) {
    const bool is_gl = r.dll == "opengl32.dll";
    if (!is_gl && r.dll != "gdi32.dll") continue;
    const auto& lib = is_gl ? gl : gdi;
    auto it = lib.find(r.name);
    if (is_gl) ++opengl;
    if (it == lib.end()) {
      EXPECT_TRUE(is_gl && ext.count(r.name)) << r.dll << "!" << r.name << " is not in the import library";
      continue;
    }
    if (!is_gl) ++pixel;
    EXPECT_EQ(it->second, 4 * r.stack_args) << r.dll << "!" << r.name;
  }
  // 118 of opengl32 and the one added for wglGetSwapIntervalEXT; 7 of gdi32
  // (the GDI library may register more of its own).
  EXPECT_EQ(opengl, 119);
  EXPECT_GE(pixel, 7);
  for (const char* e : hle::kExt) {
    if (std::string(e) == "wglGetExtensionsStringEXT" || std::string(e) == "wglGetSwapIntervalEXT" ||
        std::string(e) == "wglSwapIntervalEXT")
      continue;
    EXPECT_FALSE(gl.count(e)) << e << " is an export after all";
  }
}

// The declared names: exactly the import library's functions of opengl32,
// and each one is found by GetProcAddress with or without a handler.
TEST_F(Wgl, TheExportListIsOpengl32sAndGetProcAddressFindsEveryName) {
  const auto gl = ImportLibrary("opengl32");
  const auto& names = hle::GlExportNames();
  ASSERT_EQ(names.size(), 359u);
  for (size_t i = 1; i < names.size(); ++i) EXPECT_LT(std::strcmp(names[i - 1], names[i]), 0) << names[i];
  const uint32_t module = hle::ModuleHandle("opengl32.dll");
  ASSERT_NE(module, 0u);
  for (const char* n : names) {
    EXPECT_TRUE(gl.count(n)) << n << " is not an export of opengl32";
    EXPECT_NE(hle::ProcAddress(module, n), 0u) << n;
  }
  EXPECT_EQ(hle::ProcAddress(module, "glNotAFunction"), 0u);
}

// The one pixel format, field by field at wingdi.h's offsets and widths.
TEST_F(Wgl, DescribePixelFormatWritesTheOneFormatAndRefusesOthers) {
  ASSERT_EQ(M("size_PIXELFORMATDESCRIPTOR"), 40u);
  const uint32_t flags = K("PFD_DOUBLEBUFFER") | K("PFD_DRAW_TO_WINDOW") | K("PFD_SUPPORT_OPENGL");
  const std::map<std::string, uint32_t> want = {
      {"nSize", 40},         {"nVersion", 1},      {"dwFlags", flags},  {"iPixelType", K("PFD_TYPE_RGBA")},
      {"cColorBits", 32},    {"cRedBits", 8},      {"cRedShift", 16},   {"cGreenBits", 8},
      {"cGreenShift", 8},    {"cBlueBits", 8},     {"cBlueShift", 0},   {"cDepthBits", 24},
      {"cStencilBits", 8},   {"iLayerType", K("PFD_MAIN_PLANE")},
  };
  const char* zero[] = {"cAlphaBits",      "cAlphaShift",     "cAccumBits",   "cAccumRedBits", "cAccumGreenBits",
                        "cAccumBlueBits",  "cAccumAlphaBits", "cAuxBuffers",  "bReserved",     "dwLayerMask",
                        "dwVisibleMask",   "dwDamageMask"};
  auto field = [](uint32_t base, const std::string& f) {
    const uint32_t off = M("off_PIXELFORMATDESCRIPTOR__" + f), width = M("width_PIXELFORMATDESCRIPTOR__" + f);
    return width == 1 ? Rd8(base + off) : width == 2 ? Rd16(base + off) : Rd32(base + off);
  };
  for (const char* fn : {"DescribePixelFormat", "wglDescribePixelFormat"}) {
    const char* dll = fn[0] == 'w' ? "opengl32.dll" : "gdi32.dll";
    const uint32_t pfd = Alloc(48);
    std::memset(GPtr(pfd), 0xAB, 48);
    EXPECT_EQ(Call(dll, fn, {0x40010010, 1, 40, pfd}), 1u) << fn;
    for (auto& [f, v] : want) EXPECT_EQ(field(pfd, f), v) << fn << " " << f;
    for (const char* f : zero) EXPECT_EQ(field(pfd, f), 0u) << fn << " " << f;
    EXPECT_EQ(Rd32(pfd + 40), 0xABABABABu) << "wrote past the descriptor";

    // A format that does not exist: 0, as Windows answers; a short buffer
    // or none (the question for the number of formats, whatever the index):
    // 1. Nothing written in either case.
    struct Case {
      uint32_t format, bytes;
      bool buffer;
      uint32_t result;
    } cases[] = {{2, 40, true, 0}, {0, 40, true, 0}, {0xFFFFFFFF, 40, true, 0}, {1, 39, true, 1}, {1, 40, false, 1}, {0, 0, false, 1}, {2, 40, false, 1}};
    for (const Case& k : cases) {
      const uint32_t b = Alloc(40);
      std::memset(GPtr(b), 0xCD, 40);
      EXPECT_EQ(Call(dll, fn, {0x40010010, k.format, k.bytes, k.buffer ? b : 0}), k.result) << fn << " " << k.format;
      for (uint32_t i = 0; i < 40; ++i) ASSERT_EQ(Rd8(b + i), 0xCD) << fn << " format " << k.format << " byte " << i;
    }
  }
}

TEST_F(Wgl, PixelFormatChoiceGammaAndCallsWithoutAWindow) {
  struct Case {
    const char* dll;
    const char* fn;
    std::vector<uint32_t> args;
    uint32_t result;
  } cases[] = {
      {"gdi32.dll", "ChoosePixelFormat", {0x40010010, 0}, 1},
      {"opengl32.dll", "wglChoosePixelFormat", {0x40010010, 0}, 1},
      {"gdi32.dll", "SetPixelFormat", {0x40010010, 1, 0}, 1},
      {"gdi32.dll", "SetPixelFormat", {0x40010010, 2, 0}, 0},
      {"opengl32.dll", "wglSetPixelFormat", {0x40010010, 1, 0}, 1},
      {"opengl32.dll", "wglSetPixelFormat", {0x40010010, 0, 0}, 0},
      {"gdi32.dll", "GetPixelFormat", {0x40010010}, 1},
      {"opengl32.dll", "wglGetPixelFormat", {0x00D00001}, 1},
      {"gdi32.dll", "GetDeviceGammaRamp", {0x40010010, 0}, 0},
      {"gdi32.dll", "SetDeviceGammaRamp", {0x40010010, 0}, 0},
      // No window behind the DC, or no context on its window.
      {"gdi32.dll", "SwapBuffers", {0x40010010}, 0},
      {"opengl32.dll", "wglSwapBuffers", {0x00D00001}, 0},
      {"opengl32.dll", "wglMakeCurrent", {0x40010010, 0x00C00010}, 0},
      {"opengl32.dll", "wglDeleteContext", {0x00C00010}, 0},
      {"opengl32.dll", "wglMakeCurrent", {0, 0}, 1},
      {"opengl32.dll", "wglGetCurrentContext", {}, 0},
      {"opengl32.dll", "wglGetCurrentDC", {}, 0},
  };
  for (const Case& k : cases) {
    const uint32_t ramp = Alloc(512);
    std::vector<uint32_t> args = k.args;
    if (std::string(k.fn).find("Gamma") != std::string::npos) args[1] = ramp;
    uint32_t r = 0;
    switch (args.size()) {
      case 0: r = Call(k.dll, k.fn, {}); break;
      case 1: r = Call(k.dll, k.fn, {args[0]}); break;
      case 2: r = Call(k.dll, k.fn, {args[0], args[1]}); break;
      default: r = Call(k.dll, k.fn, {args[0], args[1], args[2]}); break;
    }
    EXPECT_EQ(r, k.result) << k.fn;
    for (uint32_t i = 0; i < 512; i += 4) ASSERT_EQ(Rd32(ramp + i), 0u) << k.fn;
  }
  // wglCreateContext on the screen's DC or a DC of no window.
  for (uint32_t dc : {0x00D00001u, 0x40010010u, 0u}) {
    SetLastErrorValue(0);
    EXPECT_EQ(GL("wglCreateContext", {dc}), 0u);
    EXPECT_EQ(LastError(), K("ERROR_INVALID_PIXEL_FORMAT"));
  }
}

// With no current context, GL calls do nothing and return 0, warning once;
// the calls without effect do not warn at all.
TEST_F(Wgl, GlCallsWithoutACurrentContextDoNothing) {
  testing::internal::CaptureStderr();
  EXPECT_EQ(GL("glHint", {0x0C50, 0x1102}), 0u);
  EXPECT_EQ(GL("glFlush", {}), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "");
  const uint32_t p = Alloc(64);
  std::memset(GPtr(p), 0x5A, 64);
  testing::internal::CaptureStderr();
  EXPECT_EQ(GL("glGetString", {K("GL_VENDOR")}), 0u);
  EXPECT_EQ(GL("glGetError", {}), 0u);
  EXPECT_EQ(GL("glGetIntegerv", {K("GL_VIEWPORT"), p}), 0u);
  EXPECT_EQ(GL("glGenTextures", {2, p}), 0u);
  EXPECT_EQ(GL("glIsEnabled", {K("GL_DEPTH_TEST")}), 0u);
  EXPECT_EQ(GL("glOrtho", {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}), 0u);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("opengl32: GL call without a current context"), std::string::npos) << err;
  EXPECT_EQ(err.find("without a current context"), err.rfind("without a current context")) << "warned twice";
  for (uint32_t i = 0; i < 64; ++i) ASSERT_EQ(Rd8(p + i), 0x5A) << i;
}

// wglGetProcAddress hands out the thunks of its ten names only, compared
// exactly; every one of them can be called, wglGetSwapIntervalEXT included.
TEST_F(Wgl, GetProcAddressResolvesTheExtensionEntriesAndEachCanBeCalled) {
  for (const char* e : hle::kExt) EXPECT_EQ(GL("wglGetProcAddress", {Str(e)}), hle::ThunkFor("opengl32.dll", e)) << e;
  for (const char* n : {"glactivetexturearb", "glBegin", "", "wglSwapIntervalEXT ", "glActiveTexture"})
    EXPECT_EQ(GL("wglGetProcAddress", {Str(n)}), 0u) << n;
  const uint32_t get = GL("wglGetProcAddress", {Str("wglGetSwapIntervalEXT")});
  EXPECT_EQ(CallAddress(get, {}), 0u);
  const uint32_t set = GL("wglGetProcAddress", {Str("wglSwapIntervalEXT")});
  EXPECT_EQ(CallAddress(set, {1}), 0u);  // no current context
  const uint32_t ext = GL("wglGetProcAddress", {Str("wglGetExtensionsStringEXT")});
  const uint32_t s = CallAddress(ext, {});
  EXPECT_EQ(GStr(s), "WGL_EXT_swap_control WGL_EXT_extensions_string");
  EXPECT_EQ(CallAddress(ext, {}), s);
}

// ---- With windows, devices on lavapipe.

constexpr int kSize = 64;

class WglWindow : public Wgl {
 public:
  static void SetUpTestSuite() {
    setenv("DEMO_BACKGROUND", "1", 1);
    Xvfb() = std::make_unique<gfx::tests::Xvfb>(640, 480);
    ASSERT_TRUE(Xvfb()->ok()) << "Xvfb did not start";
    gfx::tests::UseLavapipeWithValidation(testing::TempDir() + "wgl_validation_" + std::to_string(getpid()) + ".log");
    Init();
    Up() = true;
  }
  static void TearDownTestSuite() {
    // A rig never set up (no X server) has no devices to let go of, and
    // calls into it would crash the run instead of failing it.
    if (Up()) {
      // Devices go before SDL and the X server do.
      GL("wglMakeCurrent", {0, 0});
      for (uint32_t h = 0x00C00010; h < 0x00C00200; h += 16) GL("wglDeleteContext", {h});
      // And the devices kept for the windows' next contexts.
      for (uint32_t hwnd : Windows()) U("DestroyWindow", {hwnd});
      if (g_sdl_up) SDL_Quit();
    }
    Xvfb().reset();
  }
  static bool& Up() {
    static bool up = false;
    return up;
  }
  static std::unique_ptr<gfx::tests::Xvfb>& Xvfb() {
    static std::unique_ptr<gfx::tests::Xvfb> x;
    return x;
  }
  static uint32_t U(const char* name, std::initializer_list<uint32_t> args) { return Call("user32.dll", name, args); }
  static std::vector<uint32_t>& Windows() {
    static std::vector<uint32_t> made;
    return made;
  }

  // A visible pop-up window of kSize x kSize client pixels; its DC.
  uint32_t Window() {
    static uint32_t cls = 0;
    if (!cls) {
      const uint32_t proc = GuestFunction(4, [](Ctx& c) {
        return U("DefWindowProcA", {GArg(c, 0), GArg(c, 1), GArg(c, 2), GArg(c, 3)});
      });
      const uint32_t wc = Alloc(40);
      Wr32(wc + 4, proc);
      Wr32(wc + 36, Str("WglTest"));
      cls = U("RegisterClassA", {wc});
      EXPECT_NE(cls, 0u);
    }
    const uint32_t hwnd = U("CreateWindowExA", {0, Str("WglTest"), Str("wgl"), 0x90000000u, 0, 0, kSize, kSize, 0,
                                                0, 0x400000, 0});
    EXPECT_NE(hwnd, 0u);
    Windows().push_back(hwnd);
    return hwnd;
  }
  // Its DC, with the pixel format set as a game sets it before wglCreateContext.
  static uint32_t DcOf(uint32_t hwnd) {
    const uint32_t dc = U("GetDC", {hwnd});
    EXPECT_EQ(GDI("SetPixelFormat", {dc, 1, 0}), 1u);
    return dc;
  }

  // glReadPixels of the whole window through the thunk, as ARGB words, bottom row first.
  std::vector<uint32_t> ReadThunk() {
    const uint32_t buf = Alloc(kSize * kSize * 4);
    GL("glReadPixels", {0, 0, kSize, kSize, K("GL_RGBA"), K("GL_UNSIGNED_BYTE"), buf});
    std::vector<uint32_t> out(kSize * kSize);
    for (int i = 0; i < kSize * kSize; ++i) {
      const uint8_t* p = GPtr(buf + 4 * uint32_t(i));
      out[size_t(i)] = 0xFF000000u | uint32_t(p[0]) << 16 | uint32_t(p[1]) << 8 | p[2];
    }
    return out;
  }
};

// The first two contexts get 0x00C00010 and 0x00C00020; a deleted handle is
// not given out again; the current context and DC follow wglMakeCurrent.
TEST_F(WglWindow, ContextsHandlesAndTheCurrentContext) {
  const uint32_t dc = DcOf(Window()), dc2 = DcOf(Window());
  const uint32_t a = GL("wglCreateContext", {dc}), b = GL("wglCreateContext", {dc});
  EXPECT_EQ(a, 0x00C00010u);
  EXPECT_EQ(b, 0x00C00020u);
  EXPECT_EQ(GL("wglDeleteContext", {a}), 1u);
  EXPECT_EQ(GL("wglDeleteContext", {a}), 0u);
  EXPECT_EQ(GL("wglMakeCurrent", {dc, a}), 0u);
  const uint32_t c = GL("wglCreateContext", {dc2});
  EXPECT_EQ(c, 0x00C00030u);

  EXPECT_EQ(GL("wglMakeCurrent", {dc, b}), 1u);
  EXPECT_EQ(GL("wglGetCurrentContext", {}), b);
  EXPECT_EQ(GL("wglGetCurrentDC", {}), dc);
  const uint32_t vendor = GL("glGetString", {K("GL_VENDOR")});
  EXPECT_EQ(GStr(vendor), "x86talvo");
  EXPECT_EQ(GStr(GL("glGetString", {K("GL_VERSION")})), "1.1.0");
  EXPECT_EQ(GL("glGetString", {0x1F04}), 0u);
  // An unknown handle fails, and the failure leaves no context current.
  EXPECT_EQ(GL("wglMakeCurrent", {dc, 0x00C00090}), 0u);
  EXPECT_EQ(GL("wglGetCurrentContext", {}), 0u);
  EXPECT_EQ(GL("wglMakeCurrent", {dc, b}), 1u);
  // A second context on the same window shares its device.
  const uint32_t d = GL("wglCreateContext", {dc});
  EXPECT_EQ(GL("wglMakeCurrent", {dc, d}), 1u);
  EXPECT_EQ(GL("wglGetCurrentContext", {}), d);
  EXPECT_EQ(GL("wglMakeCurrent", {dc, b}), 1u);
  EXPECT_EQ(GL("wglDeleteContext", {d}), 1u);

  // Another context: the same copy of each string.
  EXPECT_EQ(GL("wglMakeCurrent", {dc2, c}), 1u);
  EXPECT_EQ(GL("glGetString", {K("GL_VENDOR")}), vendor);

  // The swap interval a context was given comes back through the extension.
  const uint32_t get = GL("wglGetProcAddress", {Str("wglGetSwapIntervalEXT")});
  EXPECT_EQ(CallAddress(get, {}), 0u);
  EXPECT_EQ(GL("wglSwapIntervalEXT", {1}), 1u);
  EXPECT_EQ(CallAddress(get, {}), 1u);
  EXPECT_EQ(GL("wglSwapIntervalEXT", {0}), 1u);
  EXPECT_EQ(CallAddress(get, {}), 0u);

  // Deleting the calling thread's own current context clears it.
  EXPECT_EQ(GL("wglDeleteContext", {c}), 1u);
  EXPECT_EQ(GL("wglGetCurrentContext", {}), 0u);
  EXPECT_EQ(GL("wglGetCurrentDC", {}), 0u);
  EXPECT_EQ(GL("glGetString", {K("GL_VENDOR")}), 0u);
  EXPECT_EQ(GL("wglMakeCurrent", {0, 0}), 1u);
  EXPECT_EQ(GL("wglDeleteContext", {b}), 1u);
  // Once the device is gone, another context may take the window.
  const uint32_t e = GL("wglCreateContext", {dc});
  EXPECT_EQ(GL("wglMakeCurrent", {dc, e}), 1u);
  EXPECT_EQ(GDI("SwapBuffers", {dc}), 1u);
}

// Queries write the number of words their name has; argument forms agree.
TEST_F(WglWindow, EntryPointsReadTheirArgumentsAndWriteWhatTheyAnswer) {
  const uint32_t w = Window(), dc = DcOf(w);
  ASSERT_EQ(GL("wglMakeCurrent", {dc, GL("wglCreateContext", {dc})}), 1u);
  const uint32_t p = Alloc(80);
  auto fill = [&] { std::memset(GPtr(p), 0x77, 80); };
  fill();
  GL("glGetIntegerv", {K("GL_VIEWPORT"), p});
  EXPECT_EQ(Rd32(p), 0u);
  EXPECT_EQ(Rd32(p + 8), uint32_t(kSize));
  EXPECT_EQ(Rd32(p + 12), uint32_t(kSize));
  EXPECT_EQ(Rd32(p + 16), 0x77777777u);
  fill();
  GL("glGetIntegerv", {K("GL_MAX_LIGHTS"), p});
  EXPECT_EQ(Rd32(p), 8u);
  EXPECT_EQ(Rd32(p + 4), 0x77777777u);
  fill();
  GL("glTranslatef", {Fw(1), Fw(2), Fw(3)});
  GL("glGetFloatv", {K("GL_MODELVIEW_MATRIX"), p});
  EXPECT_EQ(Rd32(p + 48), Fw(1));
  EXPECT_EQ(Rd32(p + 56), Fw(3));
  EXPECT_EQ(Rd32(p + 60), Fw(1));
  EXPECT_EQ(Rd32(p + 64), 0x77777777u);
  // Scalar and vector forms of a light: the spot direction reads three
  // floats, the position four, the cut-off one.
  GL("glMatrixMode", {K("GL_PROJECTION")});
  fill();
  GL("glGetIntegerv", {K("GL_MATRIX_MODE"), p});
  EXPECT_EQ(Rd32(p), K("GL_PROJECTION"));
  GL("glMatrixMode", {K("GL_MODELVIEW")});
  GL("glLoadIdentity", {});
  const float v[4] = {0.5f, -1.0f, 2.0f, 0.25f};
  std::memcpy(GPtr(p), v, 16);
  GL("glLightfv", {K("GL_LIGHT1"), K("GL_SPOT_DIRECTION"), p});
  GL("glLightfv", {K("GL_LIGHT1"), K("GL_POSITION"), p});
  GL("glLightf", {K("GL_LIGHT1"), K("GL_SPOT_CUTOFF"), Fw(45)});
  const gl::Context::Light& l1 = hle::Gl()->LightAt(1);
  EXPECT_EQ(l1.spot_direction[0], 0.5f);
  EXPECT_EQ(l1.spot_direction[2], 2.0f);
  EXPECT_EQ(l1.position[3], 0.25f);
  EXPECT_EQ(l1.spot_cutoff, 45.0f);
  // glColor4ub sets the current colour byte for byte.
  GL("glColor4ub", {255, 0x180, 0, 255});  // only the low byte of each word counts
  EXPECT_EQ(hle::Gl()->Current().colour, 0xFFFF8000u);
  GL("glMultiTexCoord2fARB", {0x84C5, Fw(7), Fw(7)});
  GL("glMultiTexCoord2fARB", {0x84C1, Fw(0.25f), Fw(0.5f)});
  EXPECT_EQ(hle::Gl()->Current().st[1][0], 0.25f);
  EXPECT_EQ(hle::Gl()->Current().st[1][1], 0.5f);
  // glGenTextures with a negative count writes nothing; glDepthRange and
  // glClearDepth take doubles over two words each.
  fill();
  GL("glGenTextures", {uint32_t(-1), p});
  EXPECT_EQ(Rd32(p), 0x77777777u);
  EXPECT_EQ(GL("glGetError", {}), 0x0501u);  // GL_INVALID_VALUE
  GL("glGenTextures", {2, p});
  EXPECT_NE(Rd32(p), Rd32(p + 4));
  EXPECT_EQ(Rd32(p + 8), 0x77777777u);
  EXPECT_EQ(GL("glIsEnabled", {K("GL_DEPTH_TEST")}), 0u);
  GL("glEnable", {K("GL_DEPTH_TEST")});
  EXPECT_EQ(GL("glIsEnabled", {K("GL_DEPTH_TEST")}), 1u);
  GL("glBegin", {K("GL_TRIANGLES")});
  GL("glBegin", {K("GL_TRIANGLES")});
  // glGetError itself is not allowed before glEnd (OpenGL 1.1, section 2.6.3).
  EXPECT_EQ(GL("glGetError", {}), 0u);
  GL("glEnd", {});
  EXPECT_EQ(GL("glGetError", {}), K("GL_INVALID_OPERATION"));  // from the second glBegin
}

// The same scene through the import thunks (on the device, lavapipe) and on
// Mesa's OpenGL: immediate mode, vertex arrays, depth, blending, a texture,
// a directional light.
template <typename Api>
void Scene(Api& a) {
  a.Viewport(0, 0, kSize, kSize);
  a.ClearColor(0.1f, 0.2f, 0.3f, 1);
  a.ClearDepth(1.0);
  a.Clear(GL_COLOR_BUFFER_BIT | GL_DEPTH_BUFFER_BIT);
  a.Enable(GL_DEPTH_TEST);
  a.DepthFunc(GL_LESS);
  a.MatrixMode(GL_PROJECTION);
  a.LoadIdentity();
  a.Frustum(-1, 1, -1, 1, 1, 10);
  a.MatrixMode(GL_MODELVIEW);
  a.LoadIdentity();
  a.Translatef(0, 0, -3);
  // A triangle in immediate mode.
  a.Begin(GL_TRIANGLES);
  a.Color3f(1, 0, 0);
  a.Vertex3f(-2, -2, 0);
  a.Color4ub(0, 255, 0, 255);
  a.Vertex3f(2, -2, 0);
  const float top[3] = {0, 2, 0}, blue[3] = {0, 0, 1};
  a.Color3fv(blue);
  a.Vertex3fv(top);
  a.End();
  // A quad through it from vertex arrays, tilted in depth.
  static const float pos[] = {-1.5f, -0.5f, 1, 1.5f, -0.5f, -1, 1.5f, 0.5f, -1, -1.5f, 0.5f, 1};
  static const uint8_t col[] = {255, 255, 0, 255, 255, 0, 255, 255, 0, 255, 255, 255, 255, 255, 255, 255};
  static const uint16_t idx[] = {0, 1, 2, 0, 2, 3};
  a.VertexPointer(3, GL_FLOAT, 0, pos);
  a.ColorPointer(4, GL_UNSIGNED_BYTE, 0, col);
  a.EnableClientState(GL_VERTEX_ARRAY);
  a.EnableClientState(GL_COLOR_ARRAY);
  a.DrawElements(GL_TRIANGLES, 6, GL_UNSIGNED_SHORT, idx);
  a.DisableClientState(GL_VERTEX_ARRAY);
  a.DisableClientState(GL_COLOR_ARRAY);
  // A textured quad, nearest texels, modulated by white.
  static const uint8_t tex[] = {255, 255, 255, 255, 0, 0, 0, 255, 0, 0, 0, 255, 255, 255, 255, 255};
  uint32_t name = a.GenTexture();
  a.BindTexture(GL_TEXTURE_2D, name);
  a.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_NEAREST);
  a.TexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_NEAREST);
  a.TexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, 2, 2, 0, GL_RGBA, GL_UNSIGNED_BYTE, tex);
  a.TexEnvi(GL_TEXTURE_ENV, GL_TEXTURE_ENV_MODE, GL_MODULATE);
  a.Enable(GL_TEXTURE_2D);
  a.PushMatrix();
  a.Translatef(-1.25f, 1.25f, 0.5f);
  a.Color3f(1, 1, 1);
  a.Begin(GL_QUADS);
  a.TexCoord2f(0, 0);
  a.Vertex2f(-0.5f, -0.5f);
  a.TexCoord2f(1, 0);
  a.Vertex2f(0.5f, -0.5f);
  a.TexCoord2f(1, 1);
  a.Vertex2f(0.5f, 0.5f);
  a.TexCoord2f(0, 1);
  a.Vertex2f(-0.5f, 0.5f);
  a.End();
  a.PopMatrix();
  a.Disable(GL_TEXTURE_2D);
  // A half-transparent square over everything.
  a.Disable(GL_DEPTH_TEST);
  a.Enable(GL_BLEND);
  a.BlendFunc(GL_SRC_ALPHA, GL_ONE_MINUS_SRC_ALPHA);
  a.Color4f(1, 1, 1, 0.5f);
  a.Begin(GL_QUADS);
  a.Vertex2f(0.5f, 0.5f);
  a.Vertex2f(1.5f, 0.5f);
  a.Vertex2f(1.5f, 1.5f);
  a.Vertex2f(0.5f, 1.5f);
  a.End();
  a.Disable(GL_BLEND);
  // A lit square, light from the viewer's side.
  a.Enable(GL_LIGHTING);
  a.Enable(GL_LIGHT0);
  const float dir[4] = {0, 0, 1, 0}, diffuse[4] = {0.8f, 0.6f, 0.4f, 1}, ambient[4] = {0.1f, 0.1f, 0.1f, 1};
  a.Lightfv(GL_LIGHT0, GL_POSITION, dir);
  a.Lightfv(GL_LIGHT0, GL_DIFFUSE, diffuse);
  a.LightModelfv(GL_LIGHT_MODEL_AMBIENT, ambient);
  const float mat[4] = {1, 1, 1, 1};
  a.Materialfv(GL_FRONT_AND_BACK, GL_AMBIENT_AND_DIFFUSE, mat);
  a.Normal3f(0, 0, 1);
  a.Begin(GL_QUADS);
  a.Vertex2f(-1.5f, -1.5f);
  a.Vertex2f(-0.5f, -1.5f);
  a.Vertex2f(-0.5f, -0.5f);
  a.Vertex2f(-1.5f, -0.5f);
  a.End();
  a.Disable(GL_LIGHTING);
}

struct ThunkApi {
  WglWindow& t;
  uint32_t G(const char* n, std::initializer_list<uint32_t> a) { return t.GL(n, a); }
  template <typename T>
  uint32_t Copy(const T* p, size_t bytes) {
    const uint32_t a = t.Alloc(uint32_t(bytes));
    std::memcpy(GPtr(a), p, bytes);
    return a;
  }
  void Viewport(int x, int y, int w, int h) { G("glViewport", {uint32_t(x), uint32_t(y), uint32_t(w), uint32_t(h)}); }
  void ClearColor(float r, float g, float b, float a) { G("glClearColor", {Fw(r), Fw(g), Fw(b), Fw(a)}); }
  void ClearDepth(double d) { G("glClearDepth", {Lo(d), Hi(d)}); }
  void Clear(uint32_t m) { G("glClear", {m}); }
  void Enable(uint32_t c) { G("glEnable", {c}); }
  void Disable(uint32_t c) { G("glDisable", {c}); }
  void DepthFunc(uint32_t f) { G("glDepthFunc", {f}); }
  void MatrixMode(uint32_t m) { G("glMatrixMode", {m}); }
  void LoadIdentity() { G("glLoadIdentity", {}); }
  void Frustum(double l, double r, double b, double tp, double n, double f) {
    G("glFrustum", {Lo(l), Hi(l), Lo(r), Hi(r), Lo(b), Hi(b), Lo(tp), Hi(tp), Lo(n), Hi(n), Lo(f), Hi(f)});
  }
  void Translatef(float x, float y, float z) { G("glTranslatef", {Fw(x), Fw(y), Fw(z)}); }
  void PushMatrix() { G("glPushMatrix", {}); }
  void PopMatrix() { G("glPopMatrix", {}); }
  void Begin(uint32_t m) { G("glBegin", {m}); }
  void End() { G("glEnd", {}); }
  void Color3f(float r, float g, float b) { G("glColor3f", {Fw(r), Fw(g), Fw(b)}); }
  void Color4f(float r, float g, float b, float a) { G("glColor4f", {Fw(r), Fw(g), Fw(b), Fw(a)}); }
  void Color4ub(uint8_t r, uint8_t g, uint8_t b, uint8_t a) { G("glColor4ub", {r, g, b, a}); }
  void Color3fv(const float* v) { G("glColor3fv", {Copy(v, 12)}); }
  void Vertex3f(float x, float y, float z) { G("glVertex3f", {Fw(x), Fw(y), Fw(z)}); }
  void Vertex3fv(const float* v) { G("glVertex3fv", {Copy(v, 12)}); }
  void Vertex2f(float x, float y) { G("glVertex2f", {Fw(x), Fw(y)}); }
  void TexCoord2f(float s, float tt) { G("glTexCoord2f", {Fw(s), Fw(tt)}); }
  void Normal3f(float x, float y, float z) { G("glNormal3f", {Fw(x), Fw(y), Fw(z)}); }
  void VertexPointer(int s, uint32_t ty, int st, const float* p) {
    G("glVertexPointer", {uint32_t(s), ty, uint32_t(st), Copy(p, 48)});
  }
  void ColorPointer(int s, uint32_t ty, int st, const uint8_t* p) {
    G("glColorPointer", {uint32_t(s), ty, uint32_t(st), Copy(p, 16)});
  }
  void EnableClientState(uint32_t a) { G("glEnableClientState", {a}); }
  void DisableClientState(uint32_t a) { G("glDisableClientState", {a}); }
  void DrawElements(uint32_t m, int n, uint32_t ty, const uint16_t* i) {
    G("glDrawElements", {m, uint32_t(n), ty, Copy(i, 2 * size_t(n))});
  }
  uint32_t GenTexture() {
    const uint32_t p = t.Alloc(4);
    G("glGenTextures", {1, p});
    return Rd32(p);
  }
  void BindTexture(uint32_t target, uint32_t n) { G("glBindTexture", {target, n}); }
  void TexParameteri(uint32_t target, uint32_t p, uint32_t v) { G("glTexParameteri", {target, p, v}); }
  void TexImage2D(uint32_t target, int l, uint32_t i, int w, int h, int b, uint32_t f, uint32_t ty, const uint8_t* p) {
    G("glTexImage2D", {target, uint32_t(l), i, uint32_t(w), uint32_t(h), uint32_t(b), f, ty,
                       Copy(p, size_t(w) * size_t(h) * 4)});
  }
  void TexEnvi(uint32_t target, uint32_t p, uint32_t v) { G("glTexEnvi", {target, p, v}); }
  void BlendFunc(uint32_t s, uint32_t d) { G("glBlendFunc", {s, d}); }
  void Lightfv(uint32_t l, uint32_t p, const float* v) { G("glLightfv", {l, p, Copy(v, 16)}); }
  void LightModelfv(uint32_t p, const float* v) { G("glLightModelfv", {p, Copy(v, 16)}); }
  void Materialfv(uint32_t f, uint32_t p, const float* v) { G("glMaterialfv", {f, p, Copy(v, 16)}); }
};

struct MesaApi {
  void Viewport(int x, int y, int w, int h) { glViewport(x, y, w, h); }
  void ClearColor(float r, float g, float b, float a) { glClearColor(r, g, b, a); }
  void ClearDepth(double d) { glClearDepth(d); }
  void Clear(uint32_t m) { glClear(m); }
  void Enable(uint32_t c) { glEnable(c); }
  void Disable(uint32_t c) { glDisable(c); }
  void DepthFunc(uint32_t f) { glDepthFunc(f); }
  void MatrixMode(uint32_t m) { glMatrixMode(m); }
  void LoadIdentity() { glLoadIdentity(); }
  void Frustum(double l, double r, double b, double t, double n, double f) { glFrustum(l, r, b, t, n, f); }
  void Translatef(float x, float y, float z) { glTranslatef(x, y, z); }
  void PushMatrix() { glPushMatrix(); }
  void PopMatrix() { glPopMatrix(); }
  void Begin(uint32_t m) { glBegin(m); }
  void End() { glEnd(); }
  void Color3f(float r, float g, float b) { glColor3f(r, g, b); }
  void Color4f(float r, float g, float b, float a) { glColor4f(r, g, b, a); }
  void Color4ub(uint8_t r, uint8_t g, uint8_t b, uint8_t a) { glColor4ub(r, g, b, a); }
  void Color3fv(const float* v) { glColor3fv(v); }
  void Vertex3f(float x, float y, float z) { glVertex3f(x, y, z); }
  void Vertex3fv(const float* v) { glVertex3fv(v); }
  void Vertex2f(float x, float y) { glVertex2f(x, y); }
  void TexCoord2f(float s, float t) { glTexCoord2f(s, t); }
  void Normal3f(float x, float y, float z) { glNormal3f(x, y, z); }
  void VertexPointer(int s, uint32_t ty, int st, const float* p) { glVertexPointer(s, ty, st, p); }
  void ColorPointer(int s, uint32_t ty, int st, const uint8_t* p) { glColorPointer(s, ty, st, p); }
  void EnableClientState(uint32_t a) { glEnableClientState(a); }
  void DisableClientState(uint32_t a) { glDisableClientState(a); }
  void DrawElements(uint32_t m, int n, uint32_t ty, const uint16_t* i) { glDrawElements(m, n, ty, i); }
  uint32_t GenTexture() {
    GLuint n = 0;
    glGenTextures(1, &n);
    return n;
  }
  void BindTexture(uint32_t target, uint32_t n) { glBindTexture(target, n); }
  void TexParameteri(uint32_t target, uint32_t p, uint32_t v) { glTexParameteri(target, p, int(v)); }
  void TexImage2D(uint32_t target, int l, uint32_t i, int w, int h, int b, uint32_t f, uint32_t ty, const uint8_t* p) {
    glTexImage2D(target, l, int(i), w, h, b, f, ty, p);
  }
  void TexEnvi(uint32_t target, uint32_t p, uint32_t v) { glTexEnvi(target, p, int(v)); }
  void BlendFunc(uint32_t s, uint32_t d) { glBlendFunc(s, d); }
  void Lightfv(uint32_t l, uint32_t p, const float* v) { glLightfv(l, p, v); }
  void LightModelfv(uint32_t p, const float* v) { glLightModelfv(p, v); }
  void Materialfv(uint32_t f, uint32_t p, const float* v) { glMaterialfv(f, p, v); }
};

std::vector<uint32_t> MesaScene() {
  gl::tests::MesaGl mesa(kSize, kSize);
  EXPECT_TRUE(mesa.ok()) << mesa.error();
  MesaApi api;
  Scene(api);
  std::vector<uint8_t> rgba(kSize * kSize * 4);
  glReadPixels(0, 0, kSize, kSize, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  std::vector<uint32_t> out(kSize * kSize);
  for (int i = 0; i < kSize * kSize; ++i)
    out[size_t(i)] = 0xFF000000u | uint32_t(rgba[4 * i]) << 16 | uint32_t(rgba[4 * i + 1]) << 8 | rgba[4 * i + 2];
  return out;
}


TEST_F(WglWindow, ASceneThroughTheEntryPointsMatchesMesa) {
  const uint32_t w = Window(), dc = DcOf(w);
  EXPECT_EQ(GDI("ChoosePixelFormat", {dc, 0}), 1u);
  EXPECT_EQ(GDI("SetPixelFormat", {dc, 1, 0}), 1u);
  const uint32_t rc = GL("wglCreateContext", {dc});
  ASSERT_EQ(GL("wglMakeCurrent", {dc, rc}), 1u);
  ThunkApi api{*this};
  Scene(api);
  const std::vector<uint32_t> ours = ReadThunk();
  EXPECT_EQ(GL("glGetError", {}), 0u);
  const std::vector<uint32_t> want = MesaScene();
  // Rounding only (2/255); a few edge pixels may fall the other way.
  gl::tests::ExpectPixelsAlike(ours, want, kSize, 2, 4);
  // The scene is really there: background, the textured quad's white and
  // black texels, and the lit square.
  std::set<uint32_t> colours(ours.begin(), ours.end());
  EXPECT_GT(colours.size(), 6u);
  EXPECT_EQ(GDI("SwapBuffers", {dc}), 1u);
  EXPECT_EQ(GL("wglSwapBuffers", {dc}), 1u);
  EXPECT_EQ(GL("wglSwapLayerBuffers", {dc, 1}), 1u);
  EXPECT_EQ(GL("wglMakeCurrent", {0, 0}), 1u);
  EXPECT_EQ(GL("wglDeleteContext", {rc}), 1u);
  EXPECT_EQ(GDI("SwapBuffers", {dc}), 0u);
}

// A window destroyed under its context: the device lets go of it first, a
// swap on its DC then fails, GL calls do nothing, the handle can still be
// deleted, and a new context cannot be made on it.
TEST_F(WglWindow, DestroyingTheWindowReleasesItsDevices) {
  const uint32_t w = Window(), dc = DcOf(w);
  const uint32_t rc = GL("wglCreateContext", {dc});
  ASSERT_EQ(GL("wglMakeCurrent", {dc, rc}), 1u);
  GL("glClear", {K("GL_COLOR_BUFFER_BIT")});
  EXPECT_EQ(GDI("SwapBuffers", {dc}), 1u);
  EXPECT_EQ(U("DestroyWindow", {w}), 1u);
  EXPECT_EQ(GDI("SwapBuffers", {dc}), 0u);
  EXPECT_EQ(GL("glGetString", {K("GL_VENDOR")}), 0u);
  EXPECT_EQ(GL("wglMakeCurrent", {dc, rc}), 0u);
  SetLastErrorValue(0);
  EXPECT_EQ(GL("wglCreateContext", {dc}), 0u);
  EXPECT_EQ(LastError(), K("ERROR_INVALID_PIXEL_FORMAT"));
  EXPECT_EQ(GL("wglDeleteContext", {rc}), 1u);
  // A window made afterwards takes a device of its own.
  const uint32_t w2 = Window(), dc2 = DcOf(w2);
  const uint32_t rc2 = GL("wglCreateContext", {dc2});
  ASSERT_EQ(GL("wglMakeCurrent", {dc2, rc2}), 1u);
  GL("glClearColor", {Fw(1), 0, 0, Fw(1)});
  GL("glClear", {K("GL_COLOR_BUFFER_BIT")});
  EXPECT_EQ(ReadThunk()[0], 0xFFFF0000u);
  EXPECT_EQ(GDI("SwapBuffers", {dc2}), 1u);
}

// wglMakeCurrent: "If an error occurs, the wglMakeCurrent function makes the
// thread's current rendering context not current before returning." Each
// failure below starts with a context current and ends with none, GL calls
// doing nothing; the context let go of can be made current again.
TEST_F(WglWindow, EveryFailedMakeCurrentLeavesTheThreadWithNoContext) {
  const uint32_t dc = DcOf(Window());
  const uint32_t rc = GL("wglCreateContext", {dc});
  const uint32_t gone = Window(), gone_dc = DcOf(gone);
  const uint32_t gone_rc = GL("wglCreateContext", {gone_dc});
  ASSERT_EQ(GL("wglMakeCurrent", {gone_dc, gone_rc}), 1u);
  ASSERT_EQ(GL("wglMakeCurrent", {dc, rc}), 1u);
  ASSERT_EQ(U("DestroyWindow", {gone}), 1u);
  const uint32_t unformatted_dc = U("GetDC", {Window()});
  const struct {
    const char* what;
    uint32_t dc, rc;
  } failures[] = {{"unknown handle", dc, 0x00C00F00u},
                  {"DC of a destroyed window", gone_dc, gone_rc},
                  {"DC without a pixel format", unformatted_dc, rc}};
  for (const auto& f : failures) {
    ASSERT_EQ(GL("wglMakeCurrent", {dc, rc}), 1u) << f.what;
    EXPECT_EQ(GL("wglMakeCurrent", {f.dc, f.rc}), 0u) << f.what;
    EXPECT_EQ(GL("wglGetCurrentContext", {}), 0u) << f.what;
    EXPECT_EQ(GL("wglGetCurrentDC", {}), 0u) << f.what;
    EXPECT_EQ(GL("glGetString", {K("GL_VENDOR")}), 0u) << f.what;
  }
  EXPECT_EQ(GL("wglMakeCurrent", {dc, rc}), 1u);
  EXPECT_EQ(GL("wglGetCurrentContext", {}), rc);
  EXPECT_EQ(GL("wglMakeCurrent", {0, 0}), 1u);
  EXPECT_EQ(GL("wglDeleteContext", {rc}), 1u);
}

// ---- Contexts current on two threads (also run under ThreadSanitizer).

// A context current on another thread cannot be deleted; once that thread
// lets go it can, and each thread draws with its own context meanwhile.
TEST_F(WglWindow, ThreadsDrawWithTheirOwnContextsAndCannotDeleteEachOthers) {
  const uint32_t dcs[2] = {DcOf(Window()), DcOf(Window())};
  uint32_t rcs[2];
  for (int i = 0; i < 2; ++i) {
    rcs[i] = GL("wglCreateContext", {dcs[i]});
    // The devices are made on the main thread, which owns the windows.
    ASSERT_EQ(GL("wglMakeCurrent", {dcs[i], rcs[i]}), 1u);
  }
  ASSERT_EQ(GL("wglMakeCurrent", {0, 0}), 1u);
  std::barrier sync(2);
  std::atomic<int> refused{0}, deleted{0};
  const uint32_t colours[2] = {0xFFFF0000u, 0xFF0000FFu};
  OnGuestThreads(2, [&](int i) {
    const int other = 1 - i;
    EXPECT_EQ(GL("wglMakeCurrent", {dcs[i], rcs[i]}), 1u);
    sync.arrive_and_wait();
    for (int frame = 0; frame < 4; ++frame) {
      GL("glClearColor", {Fw(i == 0 ? 1.f : 0.f), 0, Fw(i == 1 ? 1.f : 0.f), Fw(1)});
      GL("glClear", {K("GL_COLOR_BUFFER_BIT")});
      const uint32_t p = Alloc(4);
      GL("glReadPixels", {3, 3, 1, 1, K("GL_RGBA"), K("GL_UNSIGNED_BYTE"), p});
      const uint32_t px = 0xFF000000u | uint32_t(Rd8(p)) << 16 | uint32_t(Rd8(p + 1)) << 8 | Rd8(p + 2);
      EXPECT_EQ(px, colours[i]) << "thread " << i;
    }
    SetLastErrorValue(0);
    if (GL("wglDeleteContext", {rcs[other]}) == 0 && LastError() == K("ERROR_BUSY")) ++refused;
    EXPECT_EQ(GL("wglGetCurrentContext", {}), rcs[i]);
    sync.arrive_and_wait();
    EXPECT_EQ(GL("wglMakeCurrent", {0, 0}), 1u);
    sync.arrive_and_wait();
    if (GL("wglDeleteContext", {rcs[other]}) == 1) ++deleted;
  });
  EXPECT_EQ(refused.load(), 2);
  EXPECT_EQ(deleted.load(), 2);
}

// A loader thread asking for the render thread's context, or for another
// context on the render thread's window, is refused (ERROR_BUSY) and left
// with no context of its own current; the render thread keeps its context
// and can delete the one the loader let go of.
TEST_F(WglWindow, ABusyMakeCurrentOnALoaderThreadTakesNothingFromTheRenderThread) {
  const uint32_t render_dc = DcOf(Window()), loader_dc = DcOf(Window());
  const uint32_t render_rc = GL("wglCreateContext", {render_dc}), shared_rc = GL("wglCreateContext", {render_dc}),
                 loader_rc = GL("wglCreateContext", {loader_dc});
  // The devices are made on the main thread, which owns the windows.
  ASSERT_EQ(GL("wglMakeCurrent", {loader_dc, loader_rc}), 1u);
  ASSERT_EQ(GL("wglMakeCurrent", {render_dc, render_rc}), 1u);
  ASSERT_EQ(GL("wglMakeCurrent", {0, 0}), 1u);
  std::barrier sync(2);
  OnGuestThreads(2, [&](int i) {
    if (i == 0) {
      EXPECT_EQ(GL("wglMakeCurrent", {render_dc, render_rc}), 1u);
      sync.arrive_and_wait();
      sync.arrive_and_wait();
      EXPECT_EQ(GL("wglGetCurrentContext", {}), render_rc);
      EXPECT_NE(GL("glGetString", {K("GL_VENDOR")}), 0u);
      SetLastErrorValue(0);
      EXPECT_EQ(GL("wglDeleteContext", {loader_rc}), 1u) << "error " << LastError();
      EXPECT_EQ(GL("wglMakeCurrent", {0, 0}), 1u);
      return;
    }
    sync.arrive_and_wait();
    for (const uint32_t asked : {render_rc, shared_rc}) {
      EXPECT_EQ(GL("wglMakeCurrent", {loader_dc, loader_rc}), 1u);
      SetLastErrorValue(0);
      EXPECT_EQ(GL("wglMakeCurrent", {render_dc, asked}), 0u) << std::hex << asked;
      EXPECT_EQ(LastError(), K("ERROR_BUSY"));
      EXPECT_EQ(GL("wglGetCurrentContext", {}), 0u) << std::hex << asked;
    }
    sync.arrive_and_wait();
  });
}

// The main thread swaps on a window while another thread deletes the context
// behind it: every swap either presents or finds nothing, never a freed
// device, and a delete while the context is current there is refused.
TEST_F(WglWindow, ADeleteOnAnotherThreadRacesTheSwapSafely) {
  const uint32_t dc = DcOf(Window());
  const uint32_t rc = GL("wglCreateContext", {dc});
  ASSERT_EQ(GL("wglMakeCurrent", {dc, rc}), 1u);
  Thread* guest = CreateGuestThread(0);
  std::atomic<int> phase{0};
  uint32_t refused = 0, deleted = 0;
  std::thread other([&] {
    t_current = guest;
    refused = GL("wglDeleteContext", {rc});
    phase = 1;
    while (phase != 2) std::this_thread::yield();
    deleted = GL("wglDeleteContext", {rc});
    phase = 3;
    t_current = nullptr;
  });
  while (phase != 1) std::this_thread::yield();
  EXPECT_EQ(refused, 0u);
  // Still current here: the refused delete changed nothing.
  EXPECT_EQ(GDI("SwapBuffers", {dc}), 1u);
  EXPECT_EQ(GL("wglMakeCurrent", {0, 0}), 1u);
  phase = 2;
  int presented = 0;
  for (int i = 0; i < 200 && phase != 3; ++i) presented += int(GDI("SwapBuffers", {dc}));
  other.join();
  EXPECT_EQ(deleted, 1u);
  EXPECT_EQ(GDI("SwapBuffers", {dc}), 0u);
  RecordProperty("swaps_before_the_delete", presented);
}


// ---- What a long session leaves behind.

void ExpectSameTables(const hle::GlTables& a, const hle::GlTables& b, const char* what) {
  EXPECT_EQ(a.contexts, b.contexts) << what;
  EXPECT_EQ(a.device_users, b.device_users) << what;
  EXPECT_EQ(a.idle_devices, b.idle_devices) << what;
  EXPECT_EQ(a.texture_names, b.texture_names) << what;
  EXPECT_EQ(a.device_textures, b.device_textures) << what;
  EXPECT_EQ(a.device_depths, b.device_depths) << what;
  EXPECT_EQ(a.devices_made, b.devices_made) << what;
}

// A context made on a window whose kept device drew at another size takes
// the window's size now, and the swap interval the last context set does not
// carry over: the kept device is reset as a new one would be.
TEST_F(WglWindow, AContextOnAKeptDeviceTakesTheWindowsNewSize) {
  const uint32_t w = Window(), dc = DcOf(w);
  const uint32_t rc = GL("wglCreateContext", {dc});
  ASSERT_EQ(GL("wglMakeCurrent", {dc, rc}), 1u);
  const uint32_t set = GL("wglGetProcAddress", {Str("wglSwapIntervalEXT")});
  const uint32_t get = GL("wglGetProcAddress", {Str("wglGetSwapIntervalEXT")});
  EXPECT_EQ(CallAddress(set, {1}), 1u);
  GL("glClear", {K("GL_COLOR_BUFFER_BIT")});
  EXPECT_EQ(GDI("SwapBuffers", {dc}), 1u);
  EXPECT_EQ(GL("wglMakeCurrent", {0, 0}), 1u);
  EXPECT_EQ(GL("wglDeleteContext", {rc}), 1u);
  const uint64_t made = hle::GlTableSizes().devices_made;

  constexpr uint32_t kBig = 2 * kSize;
  ASSERT_EQ(U("MoveWindow", {w, 0, 0, kBig, kBig, 1}), 1u);
  const uint32_t next = GL("wglCreateContext", {dc});
  ASSERT_EQ(GL("wglMakeCurrent", {dc, next}), 1u);
  EXPECT_EQ(hle::GlTableSizes().devices_made, made) << "the kept device was not taken";
  EXPECT_EQ(CallAddress(get, {}), 0u);
  const uint32_t vp = Alloc(16);
  GL("glGetIntegerv", {K("GL_VIEWPORT"), vp});
  EXPECT_EQ(Rd32(vp + 8), kBig);
  EXPECT_EQ(Rd32(vp + 12), kBig);
  GL("glClearColor", {0, Fw(1), 0, Fw(1)});
  GL("glClear", {K("GL_COLOR_BUFFER_BIT")});
  const uint32_t buf = Alloc(kBig * kBig * 4);
  std::memset(GPtr(buf), 0, kBig * kBig * 4);
  GL("glReadPixels", {0, 0, kBig, kBig, K("GL_RGBA"), K("GL_UNSIGNED_BYTE"), buf});
  EXPECT_EQ(GL("glGetError", {}), 0u);
  // Every pixel of the larger back buffer, its far corner too, was cleared.
  for (const uint32_t at : {0u, uint32_t(kSize - 1), uint32_t(kSize), kBig * kBig - 1}) {
    const uint8_t* p = GPtr(buf + 4 * at);
    EXPECT_EQ(p[0] << 16 | p[1] << 8 | p[2], 0x00FF00) << "pixel " << at;
  }
  EXPECT_EQ(GDI("SwapBuffers", {dc}), 1u);
  EXPECT_EQ(GL("wglMakeCurrent", {0, 0}), 1u);
  EXPECT_EQ(GL("wglDeleteContext", {next}), 1u);
}

// Textures made, filled and deleted, and contexts made, made current, given
// a texture and deleted, thousands of times over as a game that plays all
// evening does: no cycle leaves a texture name, a device texture or depth
// buffer, a context record or a device behind, and a context made after the
// window's last one was deleted takes that window's device instead of
// making another GPU device. The new context still shares nothing with the
// deleted one ("wglShareLists": contexts share display lists and textures
// only when asked): it starts with the default texture alone.
TEST_F(WglWindow, TextureAndContextCyclesLeaveNothingBehind) {
  const uint32_t w = Window(), dc = DcOf(w);
  const uint32_t name = Alloc(4), pixels = Alloc(16 * 16 * 4);
  auto texture = [&] {
    GL("glGenTextures", {1, name});
    GL("glBindTexture", {K("GL_TEXTURE_2D"), Rd32(name)});
    GL("glTexImage2D", {K("GL_TEXTURE_2D"), 0, K("GL_RGBA"), 16, 16, 0, K("GL_RGBA"), K("GL_UNSIGNED_BYTE"), pixels});
  };
  const uint32_t rc = GL("wglCreateContext", {dc});
  ASSERT_EQ(GL("wglMakeCurrent", {dc, rc}), 1u);
  const hle::GlTables start = hle::GlTableSizes();
  EXPECT_EQ(start.devices_made, 1u);
  for (int i = 0; i < 3000; ++i) {
    texture();
    GL("glDeleteTextures", {1, name});
  }
  EXPECT_EQ(GL("glGetError", {}), 0u);
  ExpectSameTables(start, hle::GlTableSizes(), "after the texture cycles");

  texture();
  EXPECT_EQ(GL("wglMakeCurrent", {0, 0}), 1u);
  EXPECT_EQ(GL("wglDeleteContext", {rc}), 1u);
  auto context = [&] {
    const uint32_t next = GL("wglCreateContext", {dc});
    EXPECT_EQ(GL("wglMakeCurrent", {dc, next}), 1u);
    texture();
    EXPECT_EQ(GL("wglMakeCurrent", {0, 0}), 1u);
    EXPECT_EQ(GL("wglDeleteContext", {next}), 1u);
  };
  context();
  const hle::GlTables idle = hle::GlTableSizes();
  EXPECT_EQ(idle.contexts, 0u);
  EXPECT_EQ(idle.idle_devices, 1u);
  for (int i = 0; i < 300; ++i) context();
  ExpectSameTables(idle, hle::GlTableSizes(), "after the context cycles");

  const uint32_t last = GL("wglCreateContext", {dc});
  ASSERT_EQ(GL("wglMakeCurrent", {dc, last}), 1u);
  const hle::GlTables current = hle::GlTableSizes();
  EXPECT_EQ(current.texture_names, 1u);  // the default texture's
  EXPECT_EQ(current.devices_made, 1u);
  // Its window gone, the device goes with it.
  EXPECT_EQ(GL("wglMakeCurrent", {0, 0}), 1u);
  EXPECT_EQ(GL("wglDeleteContext", {last}), 1u);
  EXPECT_EQ(hle::GlTableSizes().idle_devices, 1u);
  EXPECT_EQ(U("DestroyWindow", {w}), 1u);
  EXPECT_EQ(hle::GlTableSizes().idle_devices, 0u);
}

}  // namespace
}  // namespace talvo
