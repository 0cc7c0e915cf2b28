// The lifted guest glerrors run through the launcher on an Xvfb of its own
// (device on lavapipe), one process per scenario: a game that misuses
// OpenGL and WGL sees what the OpenGL 1.1 specification and Windows'
// documentation promise, and its scenes match Mesa's OpenGL drawing them.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <GL/gl.h>
#include <gtest/gtest.h>

#include "gfx/tests/xvfb.h"
#include "opengl/tests/mesa_gl.h"
#include "opengl/tests/pixel_compare.h"
#include "runtime/core/tests/child_run.h"

#include "opengl/tests/guests/glerrors_scenes.h"

namespace {

talvo::tests::ChildRun RunGuest(const std::string& scenario) {
  char tmpl[] = "/tmp/glerrors_XXXXXX";
  const std::string work = mkdtemp(tmpl);
  std::vector<std::string> env =
      talvo::tests::EnvironWithout({"GLERRORS_", "XDG_DATA_HOME=", "VK_ICD_FILENAMES=", "HOME="});
  env.push_back("HOME=" + work);
  env.push_back("XDG_DATA_HOME=" + work + "/data");
  env.push_back("VK_ICD_FILENAMES=" LAVAPIPE_ICD);
  env.push_back("GLERRORS_BACKGROUND=1");
  return talvo::tests::RunChild(
      {GLERRORS_LAUNCHER, "--module", GLERRORS_MODULE, "--exe", GLERRORS_EXE, "--name", "glerrors", "--", scenario},
      env);
}

bool Has(const std::string& out, const std::string& line) { return ("\n" + out).find("\n" + line + "\n") != std::string::npos; }

size_t Count(const std::string& text, const std::string& what) {
  size_t n = 0;
  for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
  return n;
}

class GlGuestErrors : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { xvfb_ = new talvo::gfx::tests::Xvfb(320, 240); }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(xvfb_->ok()) << "Xvfb did not start"; }
  static talvo::gfx::tests::Xvfb* xvfb_;
};
talvo::gfx::tests::Xvfb* GlGuestErrors::xvfb_ = nullptr;

// OpenGL 1.1, section 2.5 "GL Errors": "the command generating the error is
// ignored so that it has no effect on GL state or framebuffer contents" (but
// for the error flag). Each case prints its error and which state queries,
// the centre pixel or texture names it changed; none may change.
TEST_F(GlGuestErrors, ACallThatErrsChangesNothing) {
  const talvo::tests::ChildRun r = RunGuest("errors");
  ASSERT_EQ(r.status, 0) << r.err;
  const char* const invalid_operation = "0502";
  const char* const invalid_enum = "0500";
  const char* const invalid_value = "0501";
  struct Case {
    const char* name;
    const char* err;
  } const cases[] = {
      // Section 2.6.3: only vertex-data commands between glBegin and glEnd;
      // "Executing any other GL command between the execution of Begin and
      // the corresponding execution of End results in the error INVALID_OPERATION."
      {"in_enable", invalid_operation},
      {"in_matrix_mode", invalid_operation},
      {"in_push_matrix", invalid_operation},
      {"in_viewport", invalid_operation},
      {"in_clear", invalid_operation},
      {"in_bind_texture", invalid_operation},
      {"in_tex_image", invalid_operation},
      {"in_draw_arrays", invalid_operation},
      {"in_gen_textures", invalid_operation},
      // Section 2.5: "If a command that requires an enumerated value is passed
      // a symbolic constant that is not one of those specified as allowable
      // for that command, the error INVALID_ENUM results."
      {"bad_depth_func", invalid_enum},
      {"bad_blend_func", invalid_enum},
      {"bad_cull_face", invalid_enum},
      {"bad_front_face", invalid_enum},
      {"bad_shade_model", invalid_enum},
      {"bad_alpha_func", invalid_enum},
      {"bad_stencil_op", invalid_enum},
      {"bad_polygon_mode", invalid_enum},
      {"bad_hint", invalid_enum},
      {"bad_tex_parameter", invalid_enum},
      {"bad_tex_env", invalid_enum},
      // "If a negative number is provided where an argument of type sizei is
      // specified, the error INVALID_VALUE results."
      {"neg_viewport", invalid_value},
      {"neg_viewport_h", invalid_value},
      {"neg_scissor", invalid_value},
      {"neg_gen_textures", invalid_value},
      {"neg_delete_textures", invalid_value},
      {"neg_draw_arrays", invalid_value},
      {"neg_draw_elements", invalid_value},
      {"neg_read_pixels", invalid_value},
      // Section 3.8.1: border 0 or 1 and each side 2^n + 2 * border, else
      // INVALID_VALUE; TexSubImage2D outside the image is INVALID_VALUE.
      {"tex_border_2", invalid_value},
      {"tex_not_power_of_two", invalid_value},
      {"tex_sub_outside", invalid_value},
      {"tex_sub_negative", invalid_value},
  };
  for (const Case& c : cases)
    EXPECT_TRUE(Has(r.out, std::string("erring ") + c.name + " err=" + c.err + " changed="))
        << c.name << " in\n" << r.out;
  // GetError between Begin and End is itself INVALID_OPERATION and answers 0.
  EXPECT_TRUE(Has(r.out, "erring in_get_error answer=0000 err=0502")) << r.out;
  // A bad glBegin mode is reported by glBegin, which then does not begin.
  EXPECT_TRUE(Has(r.out, "erring begin_mode err=0500 end_err=0502")) << r.out;
}

// Legal OpenGL 1.1 calls never err; their state is kept and reads back, and
// what the device does not draw is said once on standard error.
TEST_F(GlGuestErrors, LegalCallsNeverErrAndTheirStateReadsBack) {
  const talvo::tests::ChildRun r = RunGuest("errors");
  ASSERT_EQ(r.status, 0) << r.err;
  const char* const lines[] = {
      "legal gen_s err=0000 value=1",
      "legal line_smooth err=0000 value=1",
      "legal logic_op err=0000 value=1",
      "legal skip_rows err=0000 value=2",
      "legal two_side err=0000 value=1",
      "legal border_colour err=0000",
      // GL_LINE, GL_FILL: front and back faces each keep their own mode.
      "legal polygon_front err=0000 value=6913,6914",
      "legal colour_material_back err=0000 value=1029",
      "legal index_array err=0000 value=1",
      // "Viewport width and height are clamped to implementation-dependent
      // maximums": a viewport larger than the window is no error.
      "legal big_viewport err=0000 value=-32,-16,128,96",
      "legal clear_alpha_masked err=0000",
      // Section 3.8.10: an incomplete texture is "as if texture mapping were
      // disabled" for the draw, which is no error.
      "legal incomplete_texture err=0000",
      "after_swap err=0000",
  };
  for (const char* line : lines) EXPECT_TRUE(Has(r.out, line)) << line << " in\n" << r.out;
  EXPECT_EQ(Count(r.err, "gl: glEnable 0B20: kept, but not drawn"), 1u) << r.err;
  EXPECT_EQ(Count(r.err, "gl: texture coordinate generation 0C60: kept, but not drawn"), 1u) << r.err;
}

// Section 6.1: every state variable of the state tables is answered by each
// of glGetBooleanv, glGetIntegerv, glGetFloatv and glGetDoublev.
TEST_F(GlGuestErrors, EveryStateQueryAnswersInEachForm) {
  const talvo::tests::ChildRun r = RunGuest("errors");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out.find("query "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("queries="), std::string::npos) << r.out;
  const char* const values[] = {
      "value 0D36=32 err=0000",           // MAX_MODELVIEW_STACK_DEPTH (at least 32)
      "value 0D38=2 err=0000",            // MAX_PROJECTION_STACK_DEPTH (at least 2)
      "value 0BA3=1 err=0000",            // MODELVIEW_STACK_DEPTH
      "value 0B74=513 err=0000",          // DEPTH_FUNC: GL_LESS
      "value 0BE2=0 err=0000",            // BLEND
      "value 0D3A=16384,16384 err=0000",  // MAX_VIEWPORT_DIMS
      "value 0CF5=4 err=0000",            // UNPACK_ALIGNMENT
      // CURRENT_COLOR after glColor4f(1, 0.5, 0, 1): glGet maps colours
      // linearly, "1.0 returns the most positive representable integer".
      "value 0B00=2147483647,1073741823,0,2147483647 err=0000",
  };
  for (const char* v : values) EXPECT_TRUE(Has(r.out, v)) << v << " in\n" << r.out;
  // TEXTURE_BINDING_2D: the bound texture's name (the first one made).
  EXPECT_TRUE(Has(r.out, "value 8069=1 err=0000")) << r.out;
}

// The scenes of glerrors_scenes.h, by the guest and by Mesa's OpenGL.
std::vector<uint32_t> MesaPixels(void (*scene)()) {
  talvo::gl::tests::MesaGl mesa(SCENE_SIZE, SCENE_SIZE);
  EXPECT_TRUE(mesa.ok()) << mesa.error();
  scene_start();
  scene();
  std::vector<uint8_t> rgba(SCENE_SIZE * SCENE_SIZE * 4);
  glReadPixels(0, 0, SCENE_SIZE, SCENE_SIZE, GL_RGBA, GL_UNSIGNED_BYTE, rgba.data());
  std::vector<uint32_t> out(SCENE_SIZE * SCENE_SIZE);
  for (int i = 0; i < SCENE_SIZE * SCENE_SIZE; ++i)
    out[size_t(i)] = 0xFF000000u | uint32_t(rgba[4 * i]) << 16 | uint32_t(rgba[4 * i + 1]) << 8 | rgba[4 * i + 2];
  return out;
}

std::vector<uint32_t> GuestPixels(const std::string& out, const std::string& name) {
  std::vector<uint32_t> px;
  const size_t at = out.find("pixels " + name + "\n");
  if (at == std::string::npos) return px;
  std::istringstream in(out.substr(at + 8 + name.size()));
  for (int i = 0; i < SCENE_SIZE * SCENE_SIZE; ++i) {
    std::string word;
    if (!(in >> word)) break;
    px.push_back(0xFF000000u | uint32_t(std::strtoul(word.c_str(), nullptr, 16)));
  }
  return px;
}

TEST_F(GlGuestErrors, ScenesMatchMesa) {
  const talvo::tests::ChildRun r = RunGuest("pixels");
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_TRUE(Has(r.out, "err=0")) << r.out;
  struct Scene {
    const char* name;
    void (*draw)();
    uint32_t centre;  // what covers the centre pixel
  } const scenes[] = {
      // A viewport past the window's edges draws where OpenGL puts it.
      {"viewport", scene_viewport, 0},
      // The incomplete red texture is not applied: the quad's own colour.
      {"incomplete", scene_incomplete, 0xFF0080FF},
      // 65,537 vertices, in glDrawArrays and in immediate mode, all drawn.
      {"many_arrays", scene_many_arrays, 0xFFFFFF00},
      {"many_immediate", scene_many_immediate, 0xFFFF00FF},
  };
  for (const Scene& s : scenes) {
    SCOPED_TRACE(s.name);
    const std::vector<uint32_t> ours = GuestPixels(r.out, s.name);
    ASSERT_EQ(ours.size(), size_t(SCENE_SIZE * SCENE_SIZE)) << r.out.substr(0, 2000);
    const std::vector<uint32_t> want = MesaPixels(s.draw);
    // Rounding only; a few edge pixels may fall the other way.
    talvo::gl::tests::ExpectPixelsAlike(ours, want, SCENE_SIZE, 3, 6);
    const size_t centre = size_t(SCENE_SIZE / 2) * SCENE_SIZE + SCENE_SIZE / 2;
    if (s.centre) EXPECT_EQ(ours[centre], s.centre) << std::hex << ours[centre];
  }
}

// "Rendering Contexts" (wglMakeCurrent): "A rendering context can be current
// to only one thread at a time." The second thread's call fails; both
// threads keep what they had, and its GL calls reach no context.
TEST_F(GlGuestErrors, AContextCurrentOnOneThreadCannotBeMadeCurrentOnAnother) {
  const talvo::tests::ChildRun r = RunGuest("threads");
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* line : {"thread_made=0", "thread_error=170", "thread_current=0", "main_current=1",
                           "main_pixel=0000FF", "main_err=0"})
    EXPECT_TRUE(Has(r.out, line)) << line << " in\n" << r.out << r.err;
}

// A renderer restart: a second context on the same window (Windows allows
// several per window) is made current, the first deleted; the game goes on
// drawing and presenting.
TEST_F(GlGuestErrors, ASecondContextOnTheWindowTakesOverFromTheFirst) {
  const talvo::tests::ChildRun r = RunGuest("restart");
  ASSERT_EQ(r.status, 0) << r.err;
  for (const char* line : {"first_swap=1", "second_made=1", "second_error=0", "first_deleted=1",
                           "current_is_second=1", "pixel=00FF00", "second_swap=1", "pixel_after_swap=00FF00", "err=0"})
    EXPECT_TRUE(Has(r.out, line)) << line << " in\n" << r.out << r.err;
}

// "wglCreateContext": the DC's pixel format must have been set
// (SetPixelFormat) first; else NULL with ERROR_INVALID_PIXEL_FORMAT (2000).
// wglMakeCurrent with the DC of a destroyed window fails, and "If an error
// occurs, the wglMakeCurrent function makes the thread's current rendering
// context not current before returning."
TEST_F(GlGuestErrors, WglRefusesDcsWithoutAPixelFormatOrAWindow) {
  const talvo::tests::ChildRun none = RunGuest("noformat");
  ASSERT_EQ(none.status, 0) << none.err;
  EXPECT_TRUE(Has(none.out, "context=0")) << none.out;
  EXPECT_TRUE(Has(none.out, "error=2000")) << none.out;
  const talvo::tests::ChildRun dead = RunGuest("deadwindow");
  ASSERT_EQ(dead.status, 0) << dead.err;
  for (const char* line : {"destroyed=1", "made=0", "none_current=1"})
    EXPECT_TRUE(Has(dead.out, line)) << line << " in\n" << dead.out << dead.err;
}

}  // namespace
