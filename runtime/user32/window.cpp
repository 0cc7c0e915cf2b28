// user32 window classes and windows: registration, creation with its
// message order, destruction, text, long values and lookups. Top-level
// windows get a hidden SDL window at creation; child windows are records
// only. A destroyed window's record leaves the table; its handle is not
// given out again until the handles wrap (2^28 windows later), as Windows
// does not reuse a handle soon.
#include <SDL3/SDL.h>

#include <algorithm>
#include <cstring>

#include "gfx/device.h"
#include "image/log.h"
#include "runtime/core/hle.h"
#include "runtime/core/process.h"
#include "runtime/kernel32/kernel32.h"
#include "runtime/user32/user32.h"

namespace talvo {

// Keeps the emulated window classes and windows in two maps behind one mutex and answers the
// guest's calls from them. Creation copies what it needs from the class into a new record, gives a
// top-level record its SDL window, puts the record in the table and then sends the creation
// messages. Destruction runs the other way: messages first, then the graphics hook, the host
// window and the record. Guest code runs only with the mutex released, so a record is looked up
// again after every message that could have removed it. The mutex is recursive because some
// helpers lock it while their caller already holds it.
std::recursive_mutex g_mu;
// Keyed by what ClassKey returns, so a lookup must build its key in the same form.
std::map<std::string, WndClass> g_classes;
// A std::map keeps its elements in place while others come and go, so a Window pointer stays good
// until that very record is erased.
std::map<uint32_t, Window> g_windows;

namespace {

using hle::Arg;

uint32_t g_next_hwnd = kFirstHwnd;
uint16_t g_next_atom = kFirstAtom;

// As a signed number this is the lowest int32, so the coordinates are cast to unsigned before they
// are compared with it.
constexpr uint32_t kCwUseDefault = 0x80000000u;

}  // namespace

// The next created window gets this handle, or the first free one in steps of 16 after it if it is
// already in the table.
void SetNextWindowHandleForTest(uint32_t hwnd) {
  std::lock_guard lock(g_mu);
  g_next_hwnd = hwnd;
}

// The caller holds g_mu and drops the pointer when it lets go, since another thread may then erase
// the record.
Window* Win(uint32_t hwnd) {
  auto it = g_windows.find(hwnd);
  return it == g_windows.end() ? nullptr : &it->second;
}

// Values up to 0xFFFF are atoms, not addresses, and must not be read as strings: 32770 becomes
// "#32770". Real names are lowered, so "Edit" and "EDIT" find the same class.
std::string ClassKey(uint32_t name) {
  if (name <= 0xFFFF) return "#" + std::to_string(name);
  return win32::Lower(GStr(name));
}

namespace {

// The caller holds g_mu and has checked for the key, because the assignment below would silently
// replace a class of the same name.
uint16_t AddClassLocked(const std::string& key, uint32_t style, uint32_t wndproc, uint32_t extra, uint32_t brush) {
  WndClass c;
  c.name = key;
  c.style = style;
  c.wndproc = wndproc;
  c.extra_bytes = extra;
  c.brush = brush;
  c.atom = g_next_atom++;
  g_classes[key] = c;
  return c.atom;
}

}  // namespace

// The argument is the guest address of a WNDCLASSA: style at 0, window procedure at 4, extra
// window bytes at 12, background brush at 28 and class name at 36.
uint32_t RegisterWndClass(uint32_t wc) {
  const uint32_t style = Rd32(wc), proc = Rd32(wc + 4), extra = Rd32(wc + 12), brush = Rd32(wc + 28);
  const std::string key = ClassKey(Rd32(wc + 36));
  std::lock_guard lock(g_mu);
  // A second registration fails and leaves the first class as it was.
  if (g_classes.count(key)) {
    hle::SetLastError(1410);  // ERROR_CLASS_ALREADY_EXISTS
    return 0;
  }
  return AddClassLocked(key, style, proc, extra, brush);
}

void EnsureSystemClasses() {
  std::lock_guard lock(g_mu);
  if (g_classes.count("edit")) return;
  for (const char* name : {"static", "edit", "button"})
    AddClassLocked(name, 0, hle::ThunkFor("user32.dll", std::string("<") + name + ">"), 0, 0);
}

// Maps an SDL window id back to the guest handle by a linear search. Child windows have no SDL
// window and are passed over; 0 means that no window has this id.
uint32_t HwndForSdl(uint32_t id) {
  std::lock_guard lock(g_mu);
  for (auto& [h, w] : g_windows)
    if (w.sdl && SDL_GetWindowID(w.sdl) == id) return h;
  return 0;
}

void GameClientSize(const Window& w, int* cw, int* ch) {
  // A nonzero exclusive width means the window is in exclusive mode; the size set for that mode
  // then counts instead of the one worked out from the outer rectangle.
  if (w.exclusive_w != 0) {
    *cw = w.exclusive_w;
    *ch = w.exclusive_h;
    return;
  }
  ClientSize(w, cw, ch);
}

// Gives null both for an unknown handle and for a child window.
SDL_Window* SdlWindowFor(uint32_t hwnd) {
  std::lock_guard lock(g_mu);
  Window* w = Win(hwnd);
  return w ? w->sdl : nullptr;
}

// A window being destroyed still counts as live until its record is erased, so this is true inside
// its WM_DESTROY handler.
bool IsLiveWindow(uint32_t hwnd) {
  std::lock_guard lock(g_mu);
  return Win(hwnd) != nullptr;
}

// An unknown handle gives 0 by 0.
void ClientAreaSize(uint32_t hwnd, int* cw, int* ch) {
  int w = 0, h = 0;
  {
    std::lock_guard lock(g_mu);
    if (Window* r = Win(hwnd)) GameClientSize(*r, &w, &h);
  }
  *cw = w;
  *ch = h;
  // The screen limit below applies only once a side passes the render target limit. A window that
  // is larger than the screen but within that limit keeps its full size here.
  if (w <= gfx::kMaxTargetSide && h <= gfx::kMaxTargetSide) return;
  // Windows keeps such a window, clipped by the screen: the back buffer is
  // cut to what the device makes and to the screen, the window keeps the
  // size the game gave it.
  *cw = std::min({w, std::max<int>(g_display_w, 1), gfx::kMaxTargetSide});
  *ch = std::min({h, std::max<int>(g_display_h, 1), gfx::kMaxTargetSide});
  // The exchange lets just one caller see false, so the warning comes once per run even with
  // several threads.
  static std::atomic<bool> said{false};
  if (!said.exchange(true))
    WarnF("user32: a %dx%d client area is larger than the largest render target (%dx%d); the picture is cut to "
          "%dx%d\n",
          w, h, gfx::kMaxTargetSide, gfx::kMaxTargetSide, *cw, *ch);
}

// The size counts the terminator: "Hello" into a buffer of 4 is cut to "Hel" and the result is 3.
uint32_t CopyTextOut(uint32_t buffer, uint32_t size, const std::string& text) {
  // Without this, size - 1 would wrap to 0xFFFFFFFF and the whole text would be written.
  if (size == 0) return 0;
  // Never past the end of a shorter text.
  const uint32_t n = uint32_t(std::min<uint64_t>(size - 1, text.size()));
  PutStr(buffer, text.substr(0, n));
  return n;
}

namespace {

uint32_t hle_RegisterClassA(Ctx& c) { return RegisterWndClass(Arg(c, 0)); }

uint32_t hle_RegisterClassExA(Ctx& c) {
  const uint32_t wc = Arg(c, 0);
  // The extended structure starts with its own size, twelve 4-byte fields or 48 bytes. Any other
  // value is refused with error 87, ERROR_INVALID_PARAMETER.
  if (Rd32(wc) != 48) {
    hle::SetLastError(87);
    return 0;
  }
  // Past the size field the layout matches WNDCLASSA up to the class name, so the same reader
  // serves both. The small icon at the end is not read.
  return RegisterWndClass(wc + 4);
}

// Windows already made from the class keep working, since their records hold copies of its values.
uint32_t hle_UnregisterClassA(Ctx& c) {
  const std::string key = ClassKey(Arg(c, 0));
  std::lock_guard lock(g_mu);
  return g_classes.erase(key) ? 1 : 0;
}

uint32_t hle_SetClassLongA(Ctx&) { return 0; }

uint32_t hle_CreateWindowExA(Ctx& c) {
  const uint32_t ex_style = Arg(c, 0), cls = Arg(c, 1), title = Arg(c, 2), style = Arg(c, 3);
  int32_t x = int32_t(Arg(c, 4)), y = int32_t(Arg(c, 5)), w = int32_t(Arg(c, 6)), h = int32_t(Arg(c, 7));
  const uint32_t parent = Arg(c, 8), menu = Arg(c, 9), instance = Arg(c, 10), param = Arg(c, 11);
  const std::string key = ClassKey(cls);
  // Must come before the lookup, so that a game whose first window is a "button" or "static" finds
  // the class.
  EnsureSystemClasses();

  Window rec;
  uint32_t hwnd;
  {
    std::lock_guard lock(g_mu);
    auto it = g_classes.find(key);
    if (it == g_classes.end()) {
      WarnF("CreateWindowExA: unknown class %s\n", key.c_str());
      hle::SetLastError(1407);  // ERROR_CANNOT_FIND_WND_CLASS
      return 0;
    }
    // After 0xFFFFFFF0 another step of 16 would give 0, which means no window, so the count goes
    // back to the first handle. After such a wrap the loop steps over handles still in the table.
    // Moving the counter on under the lock also keeps a second thread from getting this handle
    // before the record is inserted.
    do {
      hwnd = g_next_hwnd;
      g_next_hwnd = g_next_hwnd >= 0xFFFFFFF0u ? kFirstHwnd : g_next_hwnd + 16;
    } while (g_windows.count(hwnd));
    rec.hwnd = hwnd;
    rec.class_name = key;
    // Copied, not referenced: the class may be unregistered while the window lives.
    rec.wndproc = it->second.wndproc;
    rec.class_style = it->second.style;
    rec.brush = it->second.brush;
    // Extra bytes start at zero, and their count fixes which indexes the long calls accept.
    rec.extra.assign(it->second.extra_bytes, 0);
  }
  // The default marker in x or in width decides for its pair; the y or height given with it is
  // ignored.
  if (uint32_t(x) == kCwUseDefault) x = y = 0;
  if (uint32_t(w) == kCwUseDefault) {
    w = 640;
    h = 480;
  }
  rec.style = style;
  rec.ex_style = ex_style;
  rec.parent = parent;
  // The menu argument has two meanings: for a child window it is the control's id.
  rec.id = (style & WS_CHILD) ? menu : 0;
  rec.instance = instance;
  rec.x = x;
  rec.y = y;
  rec.w = w;
  rec.h = h;
  rec.text = GStr(title);
  rec.thread = CurrentThreadId();

  if (!(style & WS_CHILD)) {
    // SDL windows live on the main thread, whether video is up yet or not.
    if (!OnMainThread()) FatalF("SDL video requested off the main thread");
    EnsureSdlVideo();
    int cw, ch;
    // The host window covers the client area alone; the guest's border and caption exist just as
    // numbers in the record.
    ClientSize(rec, &cw, &ch);
    WindowPoints(nullptr, cw, ch, &rec.host_w, &rec.host_h);
    // Created hidden; it appears at the end of this function for WS_VISIBLE, or at a later
    // ShowWindow.
    rec.sdl = SDL_CreateWindow(win32::AnsiToUtf8(rec.text).c_str(), rec.host_w, rec.host_h,
                               hle::GfxWindowFlags() | SDL_WINDOW_HIGH_PIXEL_DENSITY | SDL_WINDOW_HIDDEN);
    if (!rec.sdl) FatalF("SDL_CreateWindow: %s", SDL_GetError());
  }
  // Copied for the trace line, because the record is moved from below.
  const std::string text = rec.text;
  {
    std::lock_guard lock(g_mu);
    // The record has to be in the table before the first message, as the window procedure will use
    // the handle at once.
    g_windows[hwnd] = std::move(rec);
  }
  if (g_trace)
    TraceF("  CreateWindowExA(%s, \"%s\", style %08X, %d,%d %dx%d) -> %X\n", key.c_str(), text.c_str(), style, x, y,
           w, h, hwnd);

  // This is the CREATESTRUCTA, twelve fields in reverse order of the call's arguments. It lies in
  // the guest heap because the window procedure reads it through the address in lParam, and it is
  // freed once both messages are done.
  const uint32_t cs = HeapAllocProcess(48, true);
  const uint32_t fields[12] = {param, instance, menu, parent, uint32_t(h), uint32_t(w),
                               uint32_t(y), uint32_t(x), style, title, cls, ex_style};
  for (int i = 0; i < 12; ++i) Wr32(cs + 4 * uint32_t(i), fields[i]);
  // The window procedure can refuse creation in two ways: 0 from WM_NCCREATE, in which case
  // WM_CREATE is not sent, or -1 from WM_CREATE.
  bool ok = Send(hwnd, WM_NCCREATE, 0, cs) != 0;
  if (ok) ok = Send(hwnd, WM_CREATE, 0, cs) != 0xFFFFFFFFu;
  HeapFreeProcess(cs);
  if (!ok) {
    std::lock_guard lock(g_mu);
    // Searched again, as the handlers may have destroyed the window themselves.
    auto it = g_windows.find(hwnd);
    if (it != g_windows.end()) {
      if (it->second.sdl) SDL_DestroyWindow(it->second.sdl);
      g_windows.erase(it);
    }
    return 0;
  }
  if (style & WS_MINIMIZE) FatalF("CreateWindowExA: WS_MINIMIZE (created minimized) is not implemented");

  // An overlapped window is told its first size and position by its first ShowWindow, which takes
  // this flag. Popup and child windows are told now.
  if (!(style & (WS_CHILD | WS_POPUP))) {
    std::lock_guard lock(g_mu);
    if (Window* r = Win(hwnd)) r->size_pending = true;
  } else {
    SendSizeMove(hwnd, 0, false);
  }
  // A maximized top-level window takes the whole display as its outer rectangle. If its first size
  // message is still owed, ShowWindow sends it with the maximized code, 2; otherwise it goes out
  // here.
  if ((style & WS_MAXIMIZE) && !(style & WS_CHILD)) {
    SDL_Window* sdl = nullptr;
    int cw = 0, ch = 0;
    bool pending = false;
    {
      std::lock_guard lock(g_mu);
      if (Window* r = Win(hwnd)) {
        r->x = r->y = 0;
        r->w = g_display_w;
        r->h = g_display_h;
        r->maximized = true;
        ClientSize(*r, &cw, &ch);
        sdl = r->sdl;
        pending = r->size_pending;
      }
    }
    if (sdl) SizeHostWindow(sdl, cw, ch);
    UpdateFullscreen(hwnd);
    if (!pending) SendSizeMove(hwnd, 2, true);
  }
  if (style & WS_VISIBLE) {
    {
      std::lock_guard lock(g_mu);
      if (Window* r = Win(hwnd)) {
        // Set before invalidating, since a hidden window gathers no update region.
        r->visible = true;
        InvalidateAllLocked(*r);
        if (r->sdl) SDL_ShowWindow(r->sdl);
      }
    }
    UpdateFullscreen(hwnd);
  }
  return hwnd;
}

// The graphics library's release of a window's devices (see DestroyWindow).
std::atomic<void (*)(uint32_t)> g_destroy_hook{nullptr};

// DestroyWindow runs once per window: a call from the window's own
// WM_DESTROY or WM_NCDESTROY (a common clean-up path) finds it already on
// its way and fails, as on Windows, instead of sending WM_DESTROY again.
uint32_t hle_DestroyWindow(Ctx& c) {
  const uint32_t hwnd = Arg(c, 0);
  {
    std::lock_guard lock(g_mu);
    Window* w = Win(hwnd);
    if (!w) {
      hle::SetLastError(1400);  // ERROR_INVALID_WINDOW_HANDLE
      return 0;
    }
    // The flag is tested and set under one lock, so of two threads destroying the same window just
    // one goes on.
    if (w->destroying) return 0;
    w->destroying = true;
  }
  // Both messages go out with the record still in the table and the lock free, so the handlers can
  // still query the window.
  Send(hwnd, WM_DESTROY, 0, 0);
  Send(hwnd, WM_NCDESTROY, 0, 0);
  // Called while the SDL window still exists, as the devices being released may depend on it.
  if (auto hook = g_destroy_hook.load(std::memory_order_acquire)) hook(hwnd);
  std::lock_guard lock(g_mu);
  if (Window* w = Win(hwnd)) {
    // The clip rectangle itself stays active without a window, which lets AttachClip bind it to a
    // later one.
    if (g_clip.hwnd == hwnd) {
      g_clip.hwnd = 0;
      if (w->sdl) SDL_SetWindowRelativeMouseMode(w->sdl, false);
    }
    GdiRelease(*w);
    if (w->sdl) SDL_DestroyWindow(w->sdl);
    g_windows.erase(hwnd);
  }
  // Timers, focus and active window are cleared even if the record has gone in the meantime, so
  // none of them keeps naming a dead handle.
  std::erase_if(g_timers, [&](const Timer& t) { return t.hwnd == hwnd; });
  if (g_focus == hwnd) g_focus = 0;
  if (g_active == hwnd) g_active = 0;
  return 1;
}

uint32_t hle_IsWindow(Ctx& c) { return IsLiveWindow(Arg(c, 0)) ? 1 : 0; }

uint32_t hle_GetDesktopWindow(Ctx&) { return kDesktopWindow; }

uint32_t hle_GetParent(Ctx& c) {
  std::lock_guard lock(g_mu);
  Window* w = Win(Arg(c, 0));
  return w ? w->parent : 0;
}

uint32_t hle_GetWindow(Ctx& c) {
  std::lock_guard lock(g_mu);
  Window* w = Win(Arg(c, 0));
  return w && Arg(c, 1) == 4 ? w->parent : 0;
}

uint32_t hle_GetLastActivePopup(Ctx& c) { return Arg(c, 0); }

// A null class or title matches anything. Class names compare without case, titles exactly.
// Children are skipped, and among several matches the lowest handle wins, as the map is in handle
// order.
uint32_t hle_FindWindowA(Ctx& c) {
  const uint32_t cls = Arg(c, 0), title = Arg(c, 1);
  const std::string key = cls ? win32::Lower(GStr(cls)) : std::string();
  const std::string text = title ? GStr(title) : std::string();
  std::lock_guard lock(g_mu);
  for (auto& [h, w] : g_windows) {
    if (w.style & WS_CHILD) continue;
    if (cls && w.class_name != key) continue;
    if (title && w.text != text) continue;
    return h;
  }
  return 0;
}

uint32_t hle_SetWindowTextA(Ctx& c) {
  const std::string text = GStr(Arg(c, 1));
  std::lock_guard lock(g_mu);
  Window* w = Win(Arg(c, 0));
  if (!w) {
    hle::SetLastError(1400);  // ERROR_INVALID_WINDOW_HANDLE
    return 0;
  }
  w->text = text;
  // SDL wants UTF-8, while the record keeps the game's own bytes so that GetWindowTextA gives them
  // back unchanged.
  if (w->sdl) SDL_SetWindowTitle(w->sdl, win32::AnsiToUtf8(text).c_str());
  return 1;
}

uint32_t hle_GetWindowTextA(Ctx& c) {
  std::lock_guard lock(g_mu);
  Window* w = Win(Arg(c, 0));
  if (!w) return 0;
  return CopyTextOut(Arg(c, 1), Arg(c, 2), w->text);
}

// Counts bytes without the terminator, so a buffer for the full text needs one more.
uint32_t hle_GetWindowTextLengthA(Ctx& c) {
  std::lock_guard lock(g_mu);
  Window* w = Win(Arg(c, 0));
  return w ? uint32_t(w->text.size()) : 0;
}

// The field a long index names, or null (GWL_HINSTANCE is read-only and
// handled by the callers).
uint32_t* LongField(Window& w, int32_t index) {
  // In order: window procedure, parent, id, style, extended style and user data. Writing the first
  // replaces the procedure of this window alone, not that of its class.
  switch (index) {
    case -4: return &w.wndproc;
    case -8: return &w.parent;
    case -12: return &w.id;
    case -16: return &w.style;
    case -20: return &w.ex_style;
    case -21: return &w.user_data;
    default: return nullptr;
  }
}

bool ExtraInBounds(const Window& w, int32_t index) {
  // All four bytes must fit: with 8 extra bytes index 4 is accepted and 5 is not. The sum is
  // 64-bit so that a huge index cannot wrap past the test.
  return index >= 0 && uint64_t(index) + 4 <= w.extra.size();
}

// The window of a long call, or null with the last error set; g_mu held.
Window* LongWindow(uint32_t hwnd) {
  Window* w = Win(hwnd);
  if (!w) hle::SetLastError(1400);  // ERROR_INVALID_WINDOW_HANDLE
  return w;
}

// SetWindowLong: "The function fails if ... the index is out of range" --
// an index past the extra window bytes, or a negative one that names no
// value, gives 0 with ERROR_INVALID_INDEX and writes nothing.
uint32_t BadIndex() {
  hle::SetLastError(1413);  // ERROR_INVALID_INDEX
  return 0;
}

uint32_t hle_GetWindowLongA(Ctx& c) {
  const int32_t index = int32_t(Arg(c, 1));
  std::lock_guard lock(g_mu);
  Window* w = LongWindow(Arg(c, 0));
  if (!w) return 0;
  if (index >= 0) {
    if (!ExtraInBounds(*w, index)) return BadIndex();
    uint32_t v;
    // Copied bytewise because the index need not be a multiple of 4.
    std::memcpy(&v, w->extra.data() + index, 4);
    return v;
  }
  if (index == -6) return w->instance;
  // Showing a window sets just the visible flag, so a window created without WS_VISIBLE gets the
  // bit added here once it is shown.
  if (index == -16) return w->style | (w->visible ? WS_VISIBLE : 0);
  uint32_t* f = LongField(*w, index);
  return f ? *f : BadIndex();
}

// Returns the previous value. That may itself be 0, so 0 alone does not tell a caller that the
// call failed.
uint32_t hle_SetWindowLongA(Ctx& c) {
  const int32_t index = int32_t(Arg(c, 1));
  const uint32_t value = Arg(c, 2);
  std::lock_guard lock(g_mu);
  Window* w = LongWindow(Arg(c, 0));
  if (!w) return 0;
  if (index >= 0) {
    if (!ExtraInBounds(*w, index)) return BadIndex();
    uint32_t old;
    std::memcpy(&old, w->extra.data() + index, 4);
    std::memcpy(w->extra.data() + index, &value, 4);
    return old;
  }
  if (index == -6) return 0;  // the instance is kept as created
  uint32_t* f = LongField(*w, index);
  if (!f) return BadIndex();
  const uint32_t old = *f;
  *f = value;
  return old;
}

// Each handler is entered when its object is constructed at start-up. The number is the argument
// count of the Windows function, including arguments the handler does not read.
hle::Registrar r1("user32.dll", "RegisterClassA", 1, hle_RegisterClassA);
hle::Registrar r2("user32.dll", "RegisterClassExA", 1, hle_RegisterClassExA);
hle::Registrar r3("user32.dll", "UnregisterClassA", 2, hle_UnregisterClassA);
hle::Registrar r4("user32.dll", "SetClassLongA", 3, hle_SetClassLongA);
hle::Registrar r5("user32.dll", "CreateWindowExA", 12, hle_CreateWindowExA);
hle::Registrar r6("user32.dll", "DestroyWindow", 1, hle_DestroyWindow);
hle::Registrar r7("user32.dll", "IsWindow", 1, hle_IsWindow);
hle::Registrar r8("user32.dll", "GetDesktopWindow", 0, hle_GetDesktopWindow);
hle::Registrar r9("user32.dll", "GetParent", 1, hle_GetParent);
hle::Registrar r10("user32.dll", "GetWindow", 2, hle_GetWindow);
hle::Registrar r11("user32.dll", "GetLastActivePopup", 1, hle_GetLastActivePopup);
hle::Registrar r12("user32.dll", "FindWindowA", 2, hle_FindWindowA);
hle::Registrar r13("user32.dll", "SetWindowTextA", 2, hle_SetWindowTextA);
hle::Registrar r14("user32.dll", "GetWindowTextA", 3, hle_GetWindowTextA);
hle::Registrar r15("user32.dll", "GetWindowTextLengthA", 1, hle_GetWindowTextLengthA);
hle::Registrar r16("user32.dll", "GetWindowLongA", 2, hle_GetWindowLongA);
hle::Registrar r17("user32.dll", "SetWindowLongA", 3, hle_SetWindowLongA);

}  // namespace

namespace hle {
// The release store pairs with the acquire load in DestroyWindow, so whatever was set up before
// the hook was stored is visible when it runs. Null turns it off.
void SetWindowDestroyHook(void (*hook)(uint32_t hwnd)) { g_destroy_hook.store(hook, std::memory_order_release); }
}  // namespace hle
}  // namespace talvo
