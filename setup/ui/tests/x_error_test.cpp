// The window's X error handler on a real X server: errors about a window
// the server has destroyed are ignored, every other one goes on to the
// handler that was set before it (Xlib's, which ends the program).
#include <gtest/gtest.h>

#include "gfx/tests/xvfb.h"
#include "setup/ui/window.h"

// Last: Xlib's macros (None, Bool, Status) clash with GoogleTest's names.
#include <X11/Xlib.h>

namespace talvo::setup {
namespace {

int handedOn = 0;
unsigned char lastCode = 0;
// Stands in for Xlib's own handler, which would end the test.
int recordError(Display*, XErrorEvent* error) {
  ++handedOn;
  lastCode = error->error_code;
  return 0;
}

TEST(WindowHostX11, OnlyErrorsAboutAGoneWindowAreIgnored) {
  gfx::tests::Xvfb server(320, 240);
  ASSERT_TRUE(server.ok());
  XSetErrorHandler(recordError);
  WindowHost host;
  ASSERT_TRUE(host.open("test", 200, 120));
  // The handler the window installed, read back and put back.
  XErrorHandler installed = XSetErrorHandler(nullptr);
  XSetErrorHandler(installed);
  ASSERT_NE(installed, recordError) << "the window installs a handler of its own";
  Display* display = XOpenDisplay(server.display().c_str());
  ASSERT_NE(display, nullptr);
  struct Case {
    unsigned char code;
    bool handedOn;
  } cases[] = {{BadWindow, false}, {BadDrawable, false}, {BadValue, true}, {BadAlloc, true}, {BadMatch, true}};
  for (Case c : cases) {
    SCOPED_TRACE(static_cast<int>(c.code));
    XErrorEvent error{};
    error.type = 0;
    error.display = display;
    error.error_code = c.code;
    error.request_code = 1;
    error.resourceid = 0x123;
    handedOn = 0;
    installed(display, &error);
    EXPECT_EQ(handedOn, c.handedOn ? 1 : 0);
    if (c.handedOn) EXPECT_EQ(lastCode, c.code);
  }
  XCloseDisplay(display);
}

}  // namespace
}  // namespace talvo::setup
