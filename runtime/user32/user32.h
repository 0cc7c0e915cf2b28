// The emulated user32: window classes and windows on SDL windows, per-thread
// message queues, timers, hot keys, geometry, focus and the emulated cursor,
// keyboard state. All window state is guarded by one recursive mutex, g_mu,
// which is never held while guest code runs: every window procedure call
// happens after the lock is released, and every locked section looks its
// window up again (a procedure may destroy its own window).
#pragma once

#include <array>
#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "runtime/contract/ctx.h"
#include "runtime/contract/export.h"

struct SDL_Window;
struct SDL_Renderer;
struct SDL_Texture;
union SDL_Event;

namespace talvo {

// ---- Numbers the windowing code uses.
constexpr uint32_t kDesktopWindow = 0x10000;
constexpr uint32_t kFirstHwnd = 0x10010;
// Tests only: the handle the next window is offered (to reach the wrap).
TALVO_RUNTIME_API void SetNextWindowHandleForTest(uint32_t hwnd);
constexpr uint16_t kFirstAtom = 0xC100;

constexpr uint32_t WS_CHILD = 0x40000000, WS_POPUP = 0x80000000, WS_MINIMIZE = 0x20000000,
                   WS_VISIBLE = 0x10000000, WS_MAXIMIZE = 0x01000000, WS_CAPTION = 0xC00000,
                   WS_THICKFRAME = 0x40000;
constexpr uint32_t WM_CREATE = 1, WM_DESTROY = 2, WM_MOVE = 3, WM_SIZE = 5, WM_ACTIVATE = 6, WM_SETFOCUS = 7,
                   WM_KILLFOCUS = 8, WM_SETTEXT = 0x0C, WM_GETTEXT = 0x0D, WM_GETTEXTLENGTH = 0x0E,
                   WM_PAINT = 0x0F, WM_CLOSE = 0x10, WM_QUERYENDSESSION = 0x11, WM_QUIT = 0x12,
                   WM_ERASEBKGND = 0x14, WM_ENDSESSION = 0x16, WM_SHOWWINDOW = 0x18,
                   WM_ACTIVATEAPP = 0x1C, WM_SETFONT = 0x30, WM_GETFONT = 0x31, WM_NCCREATE = 0x81,
                   WM_NCDESTROY = 0x82, WM_NCHITTEST = 0x84, WM_KEYDOWN = 0x100, WM_CHAR = 0x102,
                   WM_SYSKEYDOWN = 0x104, WM_SYSCHAR = 0x106, WM_SYSCOMMAND = 0x112, WM_TIMER = 0x113,
                   WM_KEYUP = 0x101, WM_SYSKEYUP = 0x105, WM_MOUSEMOVE = 0x200, WM_LBUTTONDOWN = 0x201,
                   WM_RBUTTONDOWN = 0x204, WM_MBUTTONDOWN = 0x207, WM_MOUSEWHEEL = 0x20A, WM_HOTKEY = 0x312;

// ---- Records (Window fields are read and written under g_mu only).
struct WndClass {
  std::string name;  // class key
  uint32_t style = 0;
  uint32_t wndproc = 0;
  uint32_t extra_bytes = 0;
  uint32_t brush = 0;
  uint16_t atom = 0;
};

struct Window {
  uint32_t hwnd = 0;
  std::string class_name;
  uint32_t wndproc = 0;
  uint32_t style = 0;
  uint32_t ex_style = 0;
  uint32_t parent = 0;
  uint32_t id = 0;
  uint32_t instance = 0;
  uint32_t user_data = 0;
  uint32_t class_style = 0;
  int32_t x = 0, y = 0, w = 0, h = 0;
  std::string text;
  std::vector<uint8_t> extra;
  uint32_t thread = 0;
  bool visible = false;
  bool enabled = true;
  bool destroying = false;  // DestroyWindow has begun
  bool minimized = false;
  // Minimised as last asked, by ShowWindow or by a host event posted as
  // WM_SYSCOMMAND and perhaps not yet handled.
  bool host_minimized = false;
  // The minimises (true) and restores the host made and posted as
  // WM_SYSCOMMAND, oldest first, until DefWindowProcA carries them out.
  std::deque<bool> host_commands;
  bool maximized = false;
  bool size_pending = false;
  bool update_pending = false;
  bool erase_pending = false;
  int32_t update_rect[4] = {0, 0, 0, 0};
  uint32_t brush = 0;
  int32_t exclusive_w = 0, exclusive_h = 0;
  int32_t host_w = 0, host_h = 0;
  bool fullscreen = false;
  // Made full screen by the desktop (a window manager's full-screen key),
  // whatever the policy: shown on the desktop's mode, the frame in
  // proportion.
  bool desktop_fullscreen = false;
  // The full screen shown is the desktop's, for a screen of that size.
  bool shown_desktop = false;
  int32_t screen_w = 0, screen_h = 0;
  SDL_Window* sdl = nullptr;
  uint32_t sel_start = 0, sel_end = 0;
  uint32_t font = 0;
  uint32_t image = 0;
  uint32_t check = 0;
  uint32_t limit = 30000;
  std::vector<uint32_t> gdi_pixels;
  int32_t gdi_w = 0, gdi_h = 0;
  SDL_Renderer* gdi_renderer = nullptr;
  SDL_Texture* gdi_texture = nullptr;
  bool device_presented = false;
};

// One queued message, laid out as a Win32 MSG.
struct Msg {
  uint32_t hwnd, message, wParam, lParam, time;
  int32_t pt_x, pt_y;
};

// A message sent to a window from a thread other than its own (the end of
// the session's): its thread delivers it at its next PeekMessageA or
// GetMessageA, as Windows delivers sent messages (MsgWaitForMultipleObjects
// returns for it), and the sender waits for done.
struct SentMessage {
  uint32_t hwnd, message, wParam, lParam;
  uint32_t result = 0;
  bool taken = false, done = false;
};

// Posted messages and input (keyboard and mouse) wait apart: Windows
// retrieves every posted message before any input message, so the WM_CHAR
// TranslateMessage posts for a key press comes before that key's WM_KEYUP
// however late the game reads.
struct Queue {
  std::deque<Msg> msgs;
  std::deque<Msg> input;
  std::deque<std::shared_ptr<SentMessage>> sent;
  bool quit = false;
  uint32_t quit_code = 0;
};

struct Timer {
  uint32_t hwnd, id, interval, proc, thread;
  uint64_t due;
};

struct HotKey {
  uint32_t hwnd, id, modifiers, vk, thread;
};

struct CursorClip {
  bool active = false;
  int32_t left = 0, top = 0, right = 0, bottom = 0;
  uint32_t hwnd = 0;
};

// ---- State (guarded by g_mu unless atomic).
TALVO_RUNTIME_API extern std::recursive_mutex g_mu;
extern std::condition_variable_any g_queue_cv;
extern std::map<std::string, WndClass> g_classes;
TALVO_RUNTIME_API extern std::map<uint32_t, Window> g_windows;
extern std::map<uint32_t, Queue> g_queues;
extern std::vector<Timer> g_timers;
extern std::vector<HotKey> g_hotkeys;
extern uint32_t g_focus, g_active, g_capture;
extern CursorClip g_clip;
extern int32_t g_cursor_count;

// The emulated cursor: written by the host event handling on the main
// thread and by SetCursorPos/ClipCursor on guest threads, hence atomic.
TALVO_RUNTIME_API extern std::atomic<int32_t> g_mouse_x, g_mouse_y;
TALVO_RUNTIME_API extern std::atomic<int32_t> g_real_x, g_real_y;
TALVO_RUNTIME_API extern std::atomic<bool> g_pointer_inside;
extern std::atomic<int32_t> g_recentre_x, g_recentre_y;
extern std::atomic<int64_t> g_last_recentre_ms;

// The emulated display the guest sees and the host desktop.
TALVO_RUNTIME_API extern std::atomic<int32_t> g_display_w, g_display_h;
TALVO_RUNTIME_API extern std::atomic<int32_t> g_desktop_w, g_desktop_h;
TALVO_RUNTIME_API extern std::atomic<float> g_desktop_density;
TALVO_RUNTIME_API extern std::atomic<bool> g_sdl_up;

// Key state by virtual-key code (written by the host event handling).
TALVO_RUNTIME_API extern std::array<std::atomic<uint8_t>, 256> g_key_down, g_key_toggled, g_key_pressed_since;

// ---- Window records (window.cpp).
// The live record of a handle, or null; g_mu held.
TALVO_RUNTIME_API Window* Win(uint32_t hwnd);
std::string ClassKey(uint32_t name_or_atom);
uint32_t RegisterWndClass(uint32_t wndclass);
void EnsureSystemClasses();
uint32_t HwndForSdl(uint32_t sdl_window_id);
void GameClientSize(const Window& w, int* cw, int* ch);
TALVO_RUNTIME_API SDL_Window* SdlWindowFor(uint32_t hwnd);
// IsWindow for other DLLs: a handle of a window that exists and is not
// destroyed (during its WM_DESTROY it still is one).
TALVO_RUNTIME_API bool IsLiveWindow(uint32_t hwnd);
// The size of the back buffer a device presenting on the window gets: the
// game's client size, cut (with a warning, once) to the screen where it
// exceeds the largest render target; 0 x 0 for no live window.
TALVO_RUNTIME_API void ClientAreaSize(uint32_t hwnd, int* w, int* h);

// ---- Queues (window_msg.cpp).
void Post(uint32_t hwnd, uint32_t message, uint32_t wParam, uint32_t lParam);
TALVO_RUNTIME_API void PostTo(uint32_t thread, const Msg& m);
// Queues a keyboard or mouse message for the window's thread, behind the
// posted messages.
void PostInput(uint32_t hwnd, uint32_t message, uint32_t wParam, uint32_t lParam);
uint32_t Send(uint32_t hwnd, uint32_t message, uint32_t wParam, uint32_t lParam);
bool TakeMessage(uint32_t hwnd, uint32_t min, uint32_t max, bool remove, Msg* out);
// Calls the window procedures of the messages other threads sent to the
// calling thread's windows.
void DeliverSentMessages();
TALVO_RUNTIME_API void PutMsg(uint32_t address, const Msg& m);
// The calling guest thread's id (0 on a thread without guest code).
uint32_t CurrentThreadId();

// ---- Geometry, focus, cursor (window_geom.cpp).
void FrameSize(uint32_t style, int* border, int* caption);
void ClientSize(const Window& w, int* cw, int* ch);
TALVO_RUNTIME_API void WindowOrigin(uint32_t hwnd, int* ox, int* oy);
void InvalidateLocked(Window& w, int left, int top, int right, int bottom, bool erase);
void InvalidateAllLocked(Window& w);
void Validate(Window& w);
void ApplyRect(uint32_t hwnd, int x, int y, int w, int h, bool move, bool size);
void SendSizeMove(uint32_t hwnd, uint32_t wParam, bool move_first);
uint32_t ClipWindow();
void AttachClip();
bool SyncedCursorPos(int* x, int* y);
inline uint32_t MkLparam(int32_t x, int32_t y) { return (uint32_t(y) << 16) | (uint32_t(x) & 0xFFFF); }

// ---- Host side (window_host.cpp): the start of SDL video and the
// event pump.
TALVO_RUNTIME_API bool Background();
TALVO_RUNTIME_API bool OnMainThread();
TALVO_RUNTIME_API void EnsureSdlVideo();
TALVO_RUNTIME_API void PumpHostEvents();
// One host event as the guest sees it: messages, key and mouse state, raw
// input (main thread).
TALVO_RUNTIME_API void HandleSdlEvent(const SDL_Event& e);
TALVO_RUNTIME_API uint8_t VkFromScancode(uint32_t scancode);
TALVO_RUNTIME_API uint8_t GenericVk(uint8_t vk);
TALVO_RUNTIME_API void SetKey(uint8_t vk, bool down);
TALVO_RUNTIME_API uint32_t MouseKeys();
TALVO_RUNTIME_API void ActivateApp(uint32_t hwnd, bool active);
// Keys held as the focus left and let go of since, on the host, are no
// longer held over (called from the pump, main thread).
void ForgetHeldKeysLetGo();
// Whether the WM_SYSCOMMAND minimise (or restore) DefWindowProcA carries out
// for hwnd is the host's own, already made: taken from the window's list.
bool TakeHostCommand(uint32_t hwnd, bool minimise);
// ShowWindow(hwnd, cmd) carrying out what the host already made: it changes
// the window as the game sees it and asks nothing of the host. Set by
// DefWindowProcA around its call, taken by that ShowWindow (window_geom.cpp).
void SetHostShown(uint32_t hwnd, uint32_t cmd);
bool TakeHostShown(uint32_t hwnd, uint32_t cmd);
// A point of the window's SDL window (points) in client pixels of the game's
// size, through the presentation's letterbox; false when no mapping applied.
TALVO_RUNTIME_API bool ClientPoint(uint32_t hwnd, float x, float y, int* cx, int* cy);

// Relative motion, wheel, button and key records for the host launcher.
struct RawInput {
  enum Kind : uint8_t { kDx = 0, kDy = 1, kWheel = 2, kButton = 3, kKey = 4 };
  Kind kind;
  uint8_t code;  // button 0-4, or scan code | 0x80 for extended keys
  int32_t value;
  uint32_t tick;
};
using RawInputSink = void (*)(const RawInput&);
TALVO_RUNTIME_API void SetRawInputSink(RawInputSink sink);
TALVO_RUNTIME_API void EmitRawInput(RawInput::Kind kind, uint8_t code, int32_t value);

// Scripted test input (test_input.cpp), run by the pump.
constexpr uint32_t kScriptedPointer = 0xD51D51;
TALVO_RUNTIME_API void InjectTestInput();
TALVO_RUNTIME_API void InjectTestFocus();
TALVO_RUNTIME_API void InjectTestStall();

namespace hle {
TALVO_RUNTIME_API uint32_t GfxWindowFlags();
}  // namespace hle

// ---- The emulated display and fullscreen (display.cpp).
struct ModeSize {
  int width, height;
};
// One host fullscreen mode as SDL lists it (size in points).
struct HostMode {
  int w, h;
  float density;
};
// The user asked for windowed mode (Ctrl+Cmd+F, or the host left fullscreen).
TALVO_RUNTIME_API extern std::atomic<bool> g_user_windowed;
// Hooks for a host launcher.
TALVO_RUNTIME_API void DesktopSize(int* w, int* h);
TALVO_RUNTIME_API void SetExclusiveMode(uint32_t hwnd, int w, int h);
TALVO_RUNTIME_API void ShowWindowNoActivate(uint32_t hwnd);
TALVO_RUNTIME_API std::vector<ModeSize> DisplayModeSizes();
// Host window size in points for a client size: shrunk to fit the usable
// area (or the test screen), keeping the aspect.
TALVO_RUNTIME_API void WindowPoints(SDL_Window* sdl, int w, int h, int* out_w, int* out_h);
TALVO_RUNTIME_API void SizeHostWindow(SDL_Window* sdl, int w, int h);
TALVO_RUNTIME_API void UpdateFullscreen(uint32_t hwnd);
TALVO_RUNTIME_API void UpdateFullscreenAll();
// After the host's events: SDL's X11 driver gives a switch of the host's
// mode up when no window manager makes the window full screen in time
// (seconds on a loaded desktop) and puts the desktop's mode back, while the
// game goes on drawing for its own; the game's mode is then shown by
// scaling on the desktop's, until the game switches again.
void NoticeModeGivenUp();
TALVO_RUNTIME_API bool TestScreen(int* w, int* h);
// 0 window, 1 desktop, 2 exclusive.
TALVO_RUNTIME_API int FullscreenPolicy();
// The policy the game's setting asks for, whatever the user chose since.
int GameFullscreenPolicy();
bool CoversScreen(const Window& w);
void ScreenFor(const Window& w, int* sw, int* sh);
TALVO_RUNTIME_API bool ExclusiveSize(uint32_t hwnd, int* w, int* h);
TALVO_RUNTIME_API void ToggleFullscreen();
// The host mode for exclusive fullscreen of an sw x sh game screen on a
// desktop of the given aspect: the smallest pixel area covering the screen
// widened to that aspect (the first such in the list); -1 for none.
TALVO_RUNTIME_API int ChooseHostMode(const std::vector<HostMode>& modes, int sw, int sh, int desktop_w,
                                     int desktop_h);
namespace hle {
struct Mode {
  int width, height, bits;
};
TALVO_RUNTIME_API std::vector<Mode> Modes();
TALVO_RUNTIME_API void PutDevMode(uint32_t address, const Mode& mode);
// A Win32 DISP_CHANGE code.
TALVO_RUNTIME_API int32_t ChangeDisplay(uint32_t devmode, uint32_t flags);
}  // namespace hle

// ---- Device contexts, painting and the windows' GDI surfaces (paint.cpp).
TALVO_RUNTIME_API uint32_t DcForWindow(uint32_t hwnd);
TALVO_RUNTIME_API uint32_t WindowForDc(uint32_t hdc);
// Frees the window's GDI surface, texture and renderer; g_mu held.
void GdiRelease(Window& w);
namespace hle {
// Fills a rectangle of the window's GDI surface and shows it; false for an
// unknown window. Nothing is drawn on a window a graphics device presents on.
TALVO_RUNTIME_API bool GdiFillWindow(uint32_t hwnd, int left, int top, int right, int bottom, uint32_t brush,
                                     const char* what);
// The window's pixels, resized to its client size first; g_mu held.
std::vector<uint32_t>& GdiSurface(Window& w);
void GdiPresent(Window& w);
// A graphics device now presents on this SDL window.
TALVO_RUNTIME_API void OnGfxDeviceCreated(SDL_Window* sdl);
// Called by DestroyWindow, without the window lock, after WM_NCDESTROY and
// before the window's SDL window goes: a library whose devices present on it
// lets go of the window there.
TALVO_RUNTIME_API void SetWindowDestroyHook(void (*hook)(uint32_t hwnd));
// Called on the main thread, without the window lock, when a window's host
// size in pixels has changed: a library whose device presents on it shows
// its last frame again at the new size, since a game that is not drawing
// (paused, waiting for input) would leave the old picture there.
TALVO_RUNTIME_API void SetWindowSizeHook(void (*hook)(uint32_t hwnd));
// Called on the main thread at the end of every pump of host events: a
// library whose device could not show a window's last frame at its new
// size (SDL had no swap-chain texture ready) asks again there.
TALVO_RUNTIME_API void SetPumpHook(void (*hook)());
}  // namespace hle

// ---- Keyboard tables (input_keys.cpp).
TALVO_RUNTIME_API uint8_t ScanCodeForVk(uint8_t vk, bool* extended);

// ---- Text (input.cpp).
namespace win32 {
TALVO_RUNTIME_API std::string AnsiToUtf8(const std::string& s);
}
// wsprintfA's formatter: the format and the argument words after it,
// the output cut to 1023 bytes. Words past the end read as 0.
TALVO_RUNTIME_API std::string FormatWsprintf(const std::string& format, uint32_t args_address);

// Copies at most size - 1 bytes of text and a NUL; the bytes copied. Size 0
// writes nothing.
uint32_t CopyTextOut(uint32_t buffer, uint32_t size, const std::string& text);

}  // namespace talvo
