// The window's handling of pointer events, fed to a real SDL window on SDL's
// offscreen video driver.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "setup/ui/controls.h"
#include "setup/ui/layout.h"
#include "setup/ui/theme.h"
#include "setup/ui/tests/pointer_events.h"
#include "setup/ui/window.h"

namespace talvo::setup {
namespace {

using namespace ui;
using test::button;

const Node* firstScrollView(const Node& n) {
  if (n.kind == Kind::scroll) return &n;
  for (auto& c : n.children)
    if (const Node* f = firstScrollView(*c)) return f;
  return nullptr;
}

void push(SDL_Event e) { ASSERT_TRUE(SDL_PushEvent(&e)) << SDL_GetError(); }

SDL_Event motion(float x, float y, SDL_MouseButtonFlags state) {
  SDL_Event e{};
  e.type = SDL_EVENT_MOUSE_MOTION;
  e.motion.x = x, e.motion.y = y;
  e.motion.state = state;
  return e;
}

// A drag of a scroll view's indicator whose release the window never got
// (the pointer let go outside the window while it was busy) must not eat
// the user's next click.
TEST(WindowHost, AClickAfterADragWhoseReleaseWasLostRunsTheControl) {
  struct Case {
    const char* name;
    bool motionWithoutButton;  // a motion comes between, the button no longer held
  };
  for (Case c : {Case{"the next press", false}, Case{"a motion without the button", true}}) {
    SCOPED_TRACE(c.name);
    WindowHost host;
    ASSERT_TRUE(host.open("test", 200, 120));
    ScrollState state;
    int clicks = 0;
    host.setBuild([&](FrameContext&, const Interaction& in) {
      std::vector<View> rows;
      for (int i = 0; i < 20; ++i) rows.push_back(fill(Theme::bone()).frame(std::nullopt, 10));
      return vstack(HAlign::leading, 10,
                    {scrollView(&state, vstack(HAlign::leading, 0, rows)).frame(100, 50), Button("go", "GO", {true, true}, in.pressed == "go", [&] { ++clicks; })})
          .flexFrame(std::nullopt, infinity, std::nullopt, infinity, topLeading)
          .background(Theme::abyss());
    });
    host.run(steadySeconds() + 0.2);
    ASSERT_NE(host.tree(), nullptr);
    const Node* list = firstScrollView(*host.tree());
    const Node* go = ui::find(*host.tree(), "go");
    ASSERT_TRUE(list && go);
    Rect l = list->frameRect, g = go->frameRect;
    float stripX = static_cast<float>(l.x + l.w - 2), goX = static_cast<float>(g.x + g.w / 2),
          goY = static_cast<float>(g.y + g.h / 2);

    // The events name the window, as SDL's own do while the pointer is in it.
    SDL_WindowID id = SDL_GetWindowID(host.window());
    push(button(true, id, stripX, static_cast<float>(l.y + 2)));
    push(motion(stripX, static_cast<float>(l.y + 30), SDL_BUTTON_LMASK));
    host.run(steadySeconds() + 0.2);
    ASSERT_GT(state.offset, 0) << "the indicator is dragged";
    // Its release is lost.
    if (c.motionWithoutButton) push(motion(goX, goY, 0));
    push(button(true, id, goX, goY));
    push(button(false, id, goX, goY));
    host.run(steadySeconds() + 0.2);
    EXPECT_EQ(clicks, 1);
  }
}

}  // namespace
}  // namespace talvo::setup
