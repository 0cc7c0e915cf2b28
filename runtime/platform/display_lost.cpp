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
// The connections whose broken end Xlib returns from: SDL's (slot 0, once
// SDL has a window on it) and the runtime's own while they are open.
constexpr int kReturning = 4;
std::atomic<Display*> g_returning[kReturning];
// SDL's socket and display name.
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

bool Returns(Display* d) {
  for (auto& r : g_returning)
    if (r.load() == d) return true;
  return false;
}

int OnIOError(Display* d) {
  NoteDisplayGone();
  if (auto lost = g_lost.load()) lost(DisplayString(d));
  if (Returns(d)) return 0;
  // Xlib exits (status 1) once this returns on a connection that is none
  // of those: this thread waits for the end the callback began instead.
  for (;;) pause();
}

// Xlib as SDL loaded it; null where SDL's video is not X11.
void* LoadedXlib() { return dlopen("libX11.so.6", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD); }

// Has Xlib return from d's I/O error, in the given slot or the first free
// one of the runtime's; false when it cannot (an Xlib older than 1.8, or
// no slot free).
bool ReturnAfterLoss(Display* d, int first_slot, int last_slot) {
  void* x11 = LoadedXlib();
  auto set = x11 ? reinterpret_cast<SetIOErrorExitHandler>(dlsym(x11, "XSetIOErrorExitHandler")) : nullptr;
  if (!set) return false;
  for (int i = first_slot; i <= last_slot; ++i) {
    Display* none = nullptr;
    if (!g_returning[i].compare_exchange_strong(none, d)) continue;
    set(d, ReturnFromIOError, nullptr);
    return true;
  }
  return false;
}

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
  std::snprintf(g_kept_name, sizeof g_kept_name, "%s", DisplayString(d));
  if (!ReturnAfterLoss(d, 0, 0)) return;
  g_kept_fd.store(ConnectionNumber(d));
}

void KeepXDisplayAfterLoss(void* display) {
  if (display) ReturnAfterLoss(static_cast<Display*>(display), 1, kReturning - 1);
}

void ForgetXDisplay(void* display) {
  for (int i = 1; i < kReturning; ++i) {
    Display* d = static_cast<Display*>(display);
    if (g_returning[i].compare_exchange_strong(d, nullptr)) return;
  }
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
void KeepXDisplayAfterLoss(void*) {}
void ForgetXDisplay(void*) {}
bool DisplayFoundGone() { return DisplayGone(); }

}  // namespace talvo::platform

#endif
