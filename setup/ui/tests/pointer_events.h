// Pointer events made by hand, as SDL hands them to the window.
#pragma once

#include <SDL3/SDL.h>

namespace talvo::setup::test {

// A left button press or release at (x, y), naming the window (0: none).
inline SDL_Event button(bool down, SDL_WindowID window, float x, float y) {
  SDL_Event e{};
  e.type = down ? SDL_EVENT_MOUSE_BUTTON_DOWN : SDL_EVENT_MOUSE_BUTTON_UP;
  e.button.windowID = window;
  e.button.button = SDL_BUTTON_LEFT;
  e.button.down = down;
  e.button.clicks = 1;
  e.button.x = x, e.button.y = y;
  return e;
}

}  // namespace talvo::setup::test
