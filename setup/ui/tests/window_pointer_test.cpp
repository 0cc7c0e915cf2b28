// The window's reading of where a press was, on a real X server: SDL sends
// the press after a drag that ended outside a busy window with no window
// and at the place it stored last (the drag's end, held at the window's
// bottom row); the press is the user's click where the pointer is.
#include <gtest/gtest.h>

#include <vector>

#include "gfx/tests/xvfb.h"
#include "setup/ui/controls.h"
#include "setup/ui/layout.h"
#include "setup/ui/theme.h"
#include "setup/ui/tests/pointer_events.h"
#include "setup/ui/window.h"

namespace talvo::setup {
namespace {

using namespace ui;
using test::button;

TEST(WindowHostPointer, APressNamingNoWindowIsTakenWhereThePointerIs) {
  gfx::tests::Xvfb server(640, 480);
  ASSERT_TRUE(server.ok());
  struct Case {
    const char* name;
    bool namesTheWindow;
    int clicks;
  } cases[] = {
      // The press and release come with no window, at the bottom row.
      {"no window: the pointer's place", false, 1},
      // An event of the window keeps its own place (read late, the pointer
      // may have moved on since).
      {"the window: the event's place", true, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    WindowHost host;
    ASSERT_TRUE(host.open("test", 200, 120));
    int clicks = 0;
    host.setBuild([&](FrameContext&, const Interaction& in) {
      return vstack(HAlign::leading, 0,
                    {Button("go", "GO", {true, true}, in.pressed == "go", [&] { ++clicks; })})
          .flexFrame(std::nullopt, infinity, std::nullopt, infinity, topLeading)
          .background(Theme::abyss());
    });
    host.run(steadySeconds() + 0.2);
    ASSERT_NE(host.tree(), nullptr);
    const Node* go = ui::find(*host.tree(), "go");
    ASSERT_NE(go, nullptr);
    float goX = static_cast<float>(go->frameRect.x + go->frameRect.w / 2),
          goY = static_cast<float>(go->frameRect.y + go->frameRect.h / 2);
    ASSERT_LT(go->frameRect.y + go->frameRect.h, 119) << "the bottom row is outside the button";
    // The pointer comes from outside the window to rest on the button, and
    // the window has seen it there.
    ASSERT_TRUE(SDL_WarpMouseGlobal(0, 0)) << SDL_GetError();
    double end = steadySeconds() + 30;
    while (host.interaction().hovered != "go" && steadySeconds() < end) {
      int wx = 0, wy = 0;
      ASSERT_TRUE(SDL_GetWindowPosition(host.window(), &wx, &wy)) << SDL_GetError();
      ASSERT_TRUE(SDL_WarpMouseGlobal(static_cast<float>(wx) + goX, static_cast<float>(wy) + goY)) << SDL_GetError();
      host.run(steadySeconds() + 0.1);
    }
    ASSERT_EQ(host.interaction().hovered, "go") << "the pointer never reached the button";

    SDL_WindowID window = c.namesTheWindow ? SDL_GetWindowID(host.window()) : 0;
    for (bool down : {true, false}) {
      SDL_Event e = button(down, window, goX, 119);
      ASSERT_TRUE(SDL_PushEvent(&e)) << SDL_GetError();
    }
    host.run(steadySeconds() + 0.2);
    EXPECT_EQ(clicks, c.clicks);
  }
}

}  // namespace
}  // namespace talvo::setup
