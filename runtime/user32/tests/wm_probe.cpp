// Whether the window manager on $DISPLAY maps a new top-level window: a map
// request made while it is still starting can be lost, and SDL then waits for
// its window's MapNotify for ever. Kept apart from the tests for Xlib's macros.
#include <X11/Xlib.h>
#include <unistd.h>

namespace talvo::test {

bool WmMapsWindows() {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return false;
  const Window w = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 16, 16, 0, 0, 0);
  XSelectInput(d, w, StructureNotifyMask);
  XMapWindow(d, w);
  XFlush(d);
  bool mapped = false;
  XEvent e;
  for (int i = 0; i < 200 && !mapped; ++i) {  // two seconds
    mapped = XCheckTypedWindowEvent(d, w, MapNotify, &e);
    if (!mapped) usleep(10000);
  }
  XDestroyWindow(d, w);
  XCloseDisplay(d);
  return mapped;
}

}  // namespace talvo::test
