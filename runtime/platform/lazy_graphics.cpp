// The functions of SDL3 and of the graphics device that the runtime calls,
// standing in for theirs (see lazy_graphics.h). Each loads its library at the
// first call of any, looks its own function up once and calls it. The
// runtime links them from a static library whose symbols it keeps to itself
// (--exclude-libs): only its own calls bind to them, and programs or
// libraries that link SDL3 or the device call those directly.
//
// The runtime links neither library, so a function of theirs that it starts
// calling fails its link until it is added here; a signature that differs
// from the library's header fails the compilation.
#include "runtime/platform/lazy_graphics.h"

#include <SDL3/SDL.h>
#include <dlfcn.h>

#include "gfx/device.h"
#include "gfx/gpu_seams.h"
#include <atomic>
#include <chrono>
#include <thread>

#include "image/log.h"

namespace talvo::platform {
namespace {

// A library opened by its file name, found as the runtime's own dependencies
// would be (its run path, then the system's).
class Library {
 public:
  // Opening happens in the constructor, and the instances are the function-local statics in Sdl()
  // and Gfx(), so a library is opened when its accessor first runs and not at program start.
  explicit Library(const char* file) : file_(file) {
    // RTLD_NOW resolves the library's own undefined functions here, so a broken dependency shows
    // up as a failed open and not in the middle of some later call. RTLD_LOCAL keeps its symbols
    // out of the scope used to bind libraries loaded afterwards; lookups through handle_ still
    // find them.
    handle_ = dlopen(file, RTLD_NOW | RTLD_LOCAL);
    // dlerror() has to be read before any other dl call, which would replace or clear its text.
    // Code past this point counts on a valid handle: glibc takes a null one in dlsym as
    // RTLD_DEFAULT and would search the process's global scope instead of this library.
    if (!handle_) FatalF("cannot load %s: %s", file, dlerror());
  }
  void* Find(const char* name) const { return dlsym(handle_, name); }
  void* Get(const char* name) const {
    void* fn = Find(name);
    if (!fn) FatalF("%s has no function %s", file_, name);
    return fn;
  }

 private:
  // The pointer is kept and the text is not copied, so the name must live as long as the Library;
  // Get needs it for its message.
  const char* file_;
  void* handle_;
};

// The static inside is built at the first call, and the language makes other threads that arrive
// meanwhile wait until the library is open. SDL and the device have separate accessors, so asking
// for an SDL function does not by itself open the device's library here.
const Library& Sdl() {
  static const Library lib(TALVO_SDL3_FILE);
  return lib;
}

const Library& Gfx() {
  static const Library lib(TALVO_GFX_FILE);
  return lib;
}

// X(return type, name, (parameters), (arguments)) for each SDL function.
#define TALVO_SDL_FUNCTIONS(X)                                                                                        \
  X(bool, SDL_AddEventWatch, (SDL_EventFilter filter, void* userdata), (filter, userdata))                            \
  X(bool, SDL_ClearAudioStream, (SDL_AudioStream* stream), (stream))                                                  \
  X(void, SDL_CloseAudioDevice, (SDL_AudioDeviceID devid), (devid))                                                   \
  X(SDL_Renderer*, SDL_CreateRenderer, (SDL_Window* window, const char* name), (window, name))                        \
  X(SDL_Surface*, SDL_CreateSurfaceFrom, (int width, int height, SDL_PixelFormat format, void* pixels, int pitch),    \
    (width, height, format, pixels, pitch))                                                                           \
  X(SDL_Texture*, SDL_CreateTexture,                                                                                  \
    (SDL_Renderer* renderer, SDL_PixelFormat format, SDL_TextureAccess access, int w, int h),                         \
    (renderer, format, access, w, h))                                                                                 \
  X(SDL_Window*, SDL_CreateWindow, (const char* title, int w, int h, SDL_WindowFlags flags), (title, w, h, flags))    \
  X(void, SDL_DestroyAudioStream, (SDL_AudioStream* stream), (stream))                                                \
  X(void, SDL_DestroySurface, (SDL_Surface* surface), (surface))                                                      \
  X(void, SDL_DestroyTexture, (SDL_Texture* texture), (texture))                                                      \
  X(int, SDL_GetAudioStreamQueued, (SDL_AudioStream* stream), (stream))                                               \
  X(const char*, SDL_GetCurrentAudioDriver, (), ())                                                                   \
  X(const char*, SDL_GetCurrentVideoDriver, (), ())                                                                    \
  X(const SDL_DisplayMode*, SDL_GetCurrentDisplayMode, (SDL_DisplayID displayID), (displayID))                        \
  X(const SDL_DisplayMode*, SDL_GetDesktopDisplayMode, (SDL_DisplayID displayID), (displayID))                        \
  X(bool, SDL_GetDisplayBounds, (SDL_DisplayID displayID, SDL_Rect* rect), (displayID, rect))                         \
  X(SDL_DisplayID, SDL_GetDisplayForWindow, (SDL_Window* window), (window))                                           \
  X(const char*, SDL_GetError, (), ())                                                                                \
  X(SDL_PropertiesID, SDL_GetGlobalProperties, (), ())                                                                \
  X(SDL_DisplayMode**, SDL_GetFullscreenDisplayModes, (SDL_DisplayID displayID, int* count), (displayID, count))      \
  X(SDL_Keycode, SDL_GetKeyFromScancode, (SDL_Scancode scancode, SDL_Keymod modstate, bool key_event),                \
    (scancode, modstate, key_event))                                                                                  \
  X(SDL_DisplayID, SDL_GetPrimaryDisplay, (), ())                                                                     \
  X(SDL_Scancode, SDL_GetScancodeFromName, (const char* name), (name))                                                \
  X(Uint64, SDL_GetTicks, (), ())                                                                                     \
  X(Uint64, SDL_GetTicksNS, (), ())                                                                                   \
  X(SDL_Window*, SDL_GetWindowFromID, (SDL_WindowID id), (id))                                                        \
  X(SDL_Window**, SDL_GetWindows, (int* count), (count))                                                              \
  X(SDL_PropertiesID, SDL_GetWindowProperties, (SDL_Window* window), (window))                                        \
  X(void*, SDL_GetPointerProperty, (SDL_PropertiesID props, const char* name, void* default_value),                   \
    (props, name, default_value))                                                                                     \
  X(SDL_WindowFlags, SDL_GetWindowFlags, (SDL_Window* window), (window))                                              \
  X(SDL_WindowID, SDL_GetWindowID, (SDL_Window* window), (window))                                                    \
  X(bool, SDL_GetWindowSize, (SDL_Window* window, int* w, int* h), (window, w, h))                                    \
  X(bool, SDL_Init, (SDL_InitFlags flags), (flags))                                                                   \
  X(bool, SDL_InitSubSystem, (SDL_InitFlags flags), (flags))                                                          \
  X(SDL_AudioDeviceID, SDL_OpenAudioDevice, (SDL_AudioDeviceID devid, const SDL_AudioSpec* spec), (devid, spec))      \
  X(SDL_AudioStream*, SDL_OpenAudioDeviceStream,                                                                      \
    (SDL_AudioDeviceID devid, const SDL_AudioSpec* spec, SDL_AudioStreamCallback callback, void* userdata),           \
    (devid, spec, callback, userdata))                                                                                \
  X(int, SDL_PeepEvents, (SDL_Event* events, int numevents, SDL_EventAction action, Uint32 minType, Uint32 maxType), \
    (events, numevents, action, minType, maxType))                                                                    \
  X(bool, SDL_PutAudioStreamData, (SDL_AudioStream* stream, const void* buf, int len), (stream, buf, len))            \
  X(bool, SDL_RenderClear, (SDL_Renderer* renderer), (renderer))                                                      \
  X(bool, SDL_RenderTexture,                                                                                          \
    (SDL_Renderer* renderer, SDL_Texture* texture, const SDL_FRect* srcrect, const SDL_FRect* dstrect),               \
    (renderer, texture, srcrect, dstrect))                                                                            \
  X(bool, SDL_ResumeAudioStreamDevice, (SDL_AudioStream* stream), (stream))                                           \
  X(bool, SDL_SaveBMP, (SDL_Surface* surface, const char* file), (surface, file))                                     \
  X(bool, SDL_SetAudioStreamGetCallback, (SDL_AudioStream* stream, SDL_AudioStreamCallback callback, void* userdata), \
    (stream, callback, userdata))                                                                                   \
  X(bool, SDL_SetHint, (const char* name, const char* value), (name, value))                                          \
  X(bool, SDL_ShowMessageBox, (const SDL_MessageBoxData* messageboxdata, int* buttonid), (messageboxdata, buttonid))  \
  X(bool, SDL_UpdateTexture, (SDL_Texture* texture, const SDL_Rect* rect, const void* pixels, int pitch),             \
    (texture, rect, pixels, pitch))                                                                                   \
  X(void, SDL_free, (void* mem), (mem))

// Y(return type, name, (parameters), (arguments), result) for each SDL
// function that asks the window system (a request, a wait for its answer)
// and is left out once the display is gone: after Xlib's I/O error its
// requests fault (it has no buffer left for them), SDL's X11 driver waits
// seconds for a mode switch that never comes, and faults on the answers it
// never got. The result is the call's without a display: no event, nothing
// failed. Left out while the function LeaveOutWindowSystemWhen was given
// says so.
#define TALVO_SDL_WINDOW_SYSTEM_FUNCTIONS(Y)                                                                          \
  Y(void, SDL_DestroyRenderer, (SDL_Renderer* renderer), (renderer), )                                                \
  Y(void, SDL_DestroyWindow, (SDL_Window* window), (window), )                                                        \
  Y(bool, SDL_GetDisplayUsableBounds, (SDL_DisplayID displayID, SDL_Rect* rect), (displayID, rect), false)            \
  Y(bool, SDL_HideCursor, (), (), true)                                                                               \
  Y(bool, SDL_HideWindow, (SDL_Window* window), (window), true)                                                       \
  Y(bool, SDL_MinimizeWindow, (SDL_Window* window), (window), true)                                                   \
  Y(bool, SDL_PollEvent, (SDL_Event* event), (event), false)                                                          \
  Y(void, SDL_PumpEvents, (), (), )                                                                                   \
  Y(bool, SDL_RaiseWindow, (SDL_Window* window), (window), true)                                                      \
  Y(bool, SDL_RenderPresent, (SDL_Renderer* renderer), (renderer), true)                                              \
  Y(bool, SDL_RestoreWindow, (SDL_Window* window), (window), true)                                                    \
  Y(bool, SDL_SetWindowFullscreen, (SDL_Window* window, bool fullscreen), (window, fullscreen), true)                 \
  Y(bool, SDL_SetWindowFullscreenMode, (SDL_Window* window, const SDL_DisplayMode* mode), (window, mode), true)       \
  Y(bool, SDL_SetWindowPosition, (SDL_Window* window, int x, int y), (window, x, y), true)                             \
  Y(bool, SDL_SetWindowRelativeMouseMode, (SDL_Window* window, bool enabled), (window, enabled), true)                \
  Y(bool, SDL_SetWindowSize, (SDL_Window* window, int w, int h), (window, w, h), true)                                \
  Y(bool, SDL_SetWindowTitle, (SDL_Window* window, const char* title), (window, title), true)                         \
  Y(bool, SDL_ShowCursor, (), (), true)                                                                               \
  Y(bool, SDL_ShowWindow, (SDL_Window* window), (window), true)                                                       \
  Y(bool, SDL_SyncWindow, (SDL_Window* window), (window), true)

std::atomic<bool (*)()> g_window_system_gone{nullptr};

// Asked anew at each window system call and not cached, because the display can go away between
// any two of them.
bool WindowSystemGone() {
  // Loaded once into a local, so the pointer tested for null is the one called even if another
  // thread registers a different function in between. The acquire pairs with the release store in
  // LeaveOutWindowSystemWhen.
  auto gone = g_window_system_gone.load(std::memory_order_acquire);
  return gone && gone();
}

// The graphics device's functions by their (Itanium C++ ABI) symbol names.
constexpr const char* kCreateDevice = "_ZN5talvo3gfx12CreateDeviceENS0_7BackendEP10SDL_Window";
// The symbol spells out the parameter types: iiii for the four sizes, ff for the point, Pi for the
// first int pointer and S1_ to repeat that type for the second. Changing a parameter in the header
// therefore needs a new string here. A return type is not part of such a name, so a change to it
// would not make the lookup fail.
constexpr const char* kFramePoint = "_ZN5talvo3gfx10FramePointEiiiiffPiS1_";
// The name mentions GpuSeams but not its members, so a changed layout still resolves: the runtime
// and the library have to be built with the same gpu_seams.h.
constexpr const char* kCreateGpuDeviceWith = "_ZN5talvo3gfx19CreateGpuDeviceWithEP10SDL_WindowRKNS0_8GpuSeamsE";

}  // namespace

// May run during static initialization, as it touches nothing but the constant-initialized atomic
// and loads no library. A later call replaces the function, and passing null makes every call go
// through again.
void LeaveOutWindowSystemWhen(bool (*gone)()) { g_window_system_gone.store(gone, std::memory_order_release); }

// Uses Find and not Get, so an absent function becomes an entry in the result and the check goes
// on to the next. A library that cannot be opened at all is reported by Library's constructor
// instead. Device functions are listed under their mangled symbol names.
std::vector<std::string> MissingGraphicsFunctions() {
  std::vector<std::string> missing;
// Only the name is used, turned into a string by #name. The other arguments are there to fit the
// rows of the table, which is why SDL_WaitEventTimeout can be checked below with its parameter and
// argument lists left empty.
#define TALVO_CHECK(ret, name, params, args)                                                                          \
  if (!Sdl().Find(#name)) missing.push_back(#name);
  // Expands to one test per row. The window system table has a fifth column, so it goes through a
  // wrapper that drops the result. SDL_WaitEventTimeout is written by hand and is in neither
  // table, so it needs its own line here to be checked.
  TALVO_SDL_FUNCTIONS(TALVO_CHECK)
#define TALVO_CHECK_WINDOW_SYSTEM(ret, name, params, args, result) TALVO_CHECK(ret, name, params, args)
  TALVO_SDL_WINDOW_SYSTEM_FUNCTIONS(TALVO_CHECK_WINDOW_SYSTEM)
  TALVO_CHECK(bool, SDL_WaitEventTimeout, , )
#undef TALVO_CHECK_WINDOW_SYSTEM
#undef TALVO_CHECK
  for (const char* name : {kCreateDevice, kFramePoint, kCreateGpuDeviceWith})
    if (!Gfx().Find(name)) missing.push_back(name);
  return missing;
}

}  // namespace talvo::platform

extern "C" {
// Each row becomes a whole function. The SDL_GetTicks row, for example, gives Uint64 SDL_GetTicks
// () with a static fn from Get("SDL_GetTicks") and then return fn (). The parentheses around the
// parameter and argument columns keep their commas from splitting the macro's arguments. For a
// void row, returning the void call is valid C++, so no second form is needed.
#define TALVO_FORWARD(ret, name, params, args)                                                                        \
  ret name params {                                                                                                   \
    static const auto fn = reinterpret_cast<decltype(&name)>(talvo::platform::Sdl().Get(#name));                      \
    return fn args;                                                                                                   \
  }
// These rows reach SDL whatever the state of the display: sound, ticks and SDL_free go on working
// after it is lost. In the window system rows that follow, the lookup comes before the test, so an
// absent function is reported even with the display gone, and an empty result column turns into a
// plain return.
TALVO_SDL_FUNCTIONS(TALVO_FORWARD)
#undef TALVO_FORWARD
#define TALVO_FORWARD_TO_WINDOW_SYSTEM(ret, name, params, args, result)                                              \
  ret name params {                                                                                                   \
    static const auto fn = reinterpret_cast<decltype(&name)>(talvo::platform::Sdl().Get(#name));                      \
    if (talvo::platform::WindowSystemGone()) return result;                                                           \
    return fn args;                                                                                                   \
  }
TALVO_SDL_WINDOW_SYSTEM_FUNCTIONS(TALVO_FORWARD_TO_WINDOW_SYSTEM)
#undef TALVO_FORWARD_TO_WINDOW_SYSTEM

// Also a wait for the window system's events, which the message loops
// use as their pause: without a display only the pause is left.
bool SDL_WaitEventTimeout(SDL_Event* event, Sint32 timeoutMS) {
  // Written out because a fixed result is not enough for this function: it also has to take up the
  // time its caller meant to wait.
  static const auto fn =
      reinterpret_cast<decltype(&SDL_WaitEventTimeout)>(talvo::platform::Sdl().Get("SDL_WaitEventTimeout"));
  // The state is tested once, before the wait begins; a display found gone changes what the next
  // call does.
  if (!talvo::platform::WindowSystemGone()) return fn(event, timeoutMS);
  // A timeout of 10 sleeps about ten milliseconds, so a loop that pauses here does not spin at
  // full speed. Zero returns at once, and so does a negative value, which here has no event left
  // to wait for.
  if (timeoutMS > 0) std::this_thread::sleep_for(std::chrono::milliseconds(timeoutMS));
  // The same answer as a wait that timed out. The event is not written to, so callers must not
  // read it after false.
  return false;
}
}

namespace talvo::gfx {

// The returned device's code lives in the loaded library. It can be used and destroyed at any
// later time because that library stays open until the process ends.
std::unique_ptr<Device> CreateDevice(Backend backend, SDL_Window* window) {
  // Taking decltype of the address works only while CreateDevice has a single overload. The cast
  // takes its type from the header, whereas the symbol string is fixed: after a parameter change
  // this still compiles once the definition is adapted, but the lookup fails at the first call, or
  // earlier in MissingGraphicsFunctions.
  static const auto fn = reinterpret_cast<decltype(&CreateDevice)>(platform::Gfx().Get(platform::kCreateDevice));
  return fn(backend, window);
}

std::unique_ptr<Device> CreateGpuDeviceWith(SDL_Window* window, const GpuSeams& seams) {
  // Looked up separately from CreateDevice, each at its own first call, so a library that lacks
  // only this symbol still serves the other two functions.
  static const auto fn =
      reinterpret_cast<decltype(&CreateGpuDeviceWith)>(platform::Gfx().Get(platform::kCreateGpuDeviceWith));
  return fn(window, seams);
}

// Even this conversion of a point opens the device's library if nothing has yet, so the first call
// can take far longer than the ones after it.
void FramePoint(int back_w, int back_h, int win_w, int win_h, float x, float y, int* out_x, int* out_y) {
  static const auto fn = reinterpret_cast<decltype(&FramePoint)>(platform::Gfx().Get(platform::kFramePoint));
  // The output pointers are handed on unchecked, and what is stored through them is up to the
  // library's function alone.
  fn(back_w, back_h, win_w, win_h, x, y, out_x, out_y);
}

}  // namespace talvo::gfx
