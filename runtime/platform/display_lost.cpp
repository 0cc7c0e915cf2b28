// A display that goes away under the game (see platform.h): Xlib's
// connection to an X server that ended (the user logged out, XWayland or
// the compositor ended) reaches its I/O error handler, whose default ends
// the process with status 1 before the game could save anything.
#include <SDL3/SDL.h>

#include <atomic>

#include "runtime/platform/platform.h"

#if !defined(__APPLE__)
#include "runtime/platform/lazy_graphics.h"
#endif

namespace talvo::platform {
namespace {
std::atomic<bool> g_gone{false};
#if !defined(__APPLE__)
// The runtime's SDL calls go through the stand-ins, which leave out the
// window system's once the display is gone.
const bool g_leave_out = (LeaveOutWindowSystemWhen(DisplayGone), true);
#endif
}  // namespace

bool DisplayGone() { return g_gone.load(std::memory_order_acquire); }

void NoteDisplayGone() { g_gone.store(true, std::memory_order_release); }

}  // namespace talvo::platform

#if defined(__linux__)

#include <X11/Xlib.h>
#include <dlfcn.h>
#include <poll.h>
#include <unistd.h>

#include <cstdio>

namespace talvo::platform {
namespace {

// XSetIOErrorExitHandler (libX11 1.8) is not in every Xlib's header.
using IOErrorExitHandler = void (*)(Display*, void*);
using SetIOErrorExitHandler = void (*)(Display*, IOErrorExitHandler, void*);

std::atomic<void (*)(const char*)> g_lost{nullptr};
// The connection whose broken end Xlib returns from (SDL's); null until
// SDL has a window on it. Its socket and display name.
std::atomic<Display*> g_kept{nullptr};
std::atomic<int> g_kept_fd{-1};
char g_kept_name[256];

// Whether the server closed its end of the socket (POLLRDHUP: also while
// data it sent is still unread). Not a socket SDL closed itself (POLLNVAL).
bool ServerClosed(int fd) {
  pollfd p{fd, POLLRDHUP, 0};
  return poll(&p, 1, 0) > 0 && (p.revents & (POLLRDHUP | POLLHUP | POLLERR)) != 0;
}

// The end of Xlib's _XIOError, which by default exits: returning leaves
// the connection marked broken, so every later call on it fails at once.
void ReturnFromIOError(Display*, void*) {}

int OnIOError(Display* d) {
  NoteDisplayGone();
  if (auto lost = g_lost.load()) lost(DisplayString(d));
  if (d == g_kept.load()) return 0;
  // Xlib exits (status 1) once this returns on a connection that is not
  // SDL's: this thread waits for the end the callback began instead.
  for (;;) pause();
}

// Xlib as SDL loaded it; null where SDL's video is not X11.
void* LoadedXlib() { return dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD); }

}  // namespace

void HandleLostXDisplays(void (*lost)(const char* display_name)) {
  void* x11 = LoadedXlib();
  if (!x11) return;
  auto set = reinterpret_cast<decltype(&XSetIOErrorHandler)>(dlsym(x11, "XSetIOErrorHandler"));
  if (!set) return;
  g_lost.store(lost);
  set(OnIOError);
}

void KeepSdlXDisplayAfterLoss() {
  static bool done = false;
  if (done || !g_lost.load()) return;
  int count = 0;
  SDL_Window** windows = SDL_GetWindows(&count);
  Display* d = nullptr;
  if (windows && count > 0)
    d = static_cast<Display*>(
        SDL_GetPointerProperty(SDL_GetWindowProperties(windows[0]), SDL_PROP_WINDOW_X11_DISPLAY_POINTER, nullptr));
  SDL_free(windows);
  if (!d) return;
  done = true;
  // An Xlib without it exits after the handler: see OnIOError.
  auto set = reinterpret_cast<SetIOErrorExitHandler>(dlsym(LoadedXlib(), "XSetIOErrorExitHandler"));
  if (!set) return;
  set(d, ReturnFromIOError, nullptr);
  std::snprintf(g_kept_name, sizeof g_kept_name, "%s", DisplayString(d));
  g_kept_fd.store(ConnectionNumber(d));
  g_kept.store(d);
}

bool DisplayFoundGone() {
  if (DisplayGone()) return true;
  const int fd = g_kept_fd.load();
  if (fd < 0 || !ServerClosed(fd)) return false;
  NoteDisplayGone();
  if (auto lost = g_lost.load()) lost(g_kept_name);
  return true;
}

}  // namespace talvo::platform

#else

namespace talvo::platform {

void HandleLostXDisplays(void (*)(const char*)) {}
void KeepSdlXDisplayAfterLoss() {}
bool DisplayFoundGone() { return DisplayGone(); }

}  // namespace talvo::platform

#endif
