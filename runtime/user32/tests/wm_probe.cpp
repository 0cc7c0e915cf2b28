// Whether the window manager on $DISPLAY maps a new top-level window: a map
// request made while it is still starting can be lost, and SDL then waits for
// its window's MapNotify for ever. And X requests that fail. Kept apart
// from the tests for Xlib's macros.
#include <X11/Xlib.h>
#include <unistd.h>

#include <cstring>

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

void FailingXRequest(const char* error) {
  Display* d = XOpenDisplay(nullptr);
  if (!d) return;
  // A window made and destroyed again: its id names no window now.
  const Window gone = XCreateSimpleWindow(d, DefaultRootWindow(d), 0, 0, 16, 16, 0, 0, 0);
  XDestroyWindow(d, gone);
  int x = 0, y = 0;
  unsigned w = 0, h = 0, border = 0, depth = 0;
  Window root = 0, child = 0;
  if (std::strcmp(error, "BadWindow") == 0)
    XTranslateCoordinates(d, gone, DefaultRootWindow(d), 0, 0, &x, &y, &child);
  else if (std::strcmp(error, "BadDrawable") == 0)
    XGetGeometry(d, gone, &root, &x, &y, &w, &h, &border, &depth);
  else
    XFree(XGetAtomName(d, 0x7FFFFFF));  // BadAtom
  XSync(d, False);
  XCloseDisplay(d);
}

}  // namespace talvo::test
