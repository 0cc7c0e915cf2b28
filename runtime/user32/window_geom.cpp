// user32 window geometry (outer rectangle, frame arithmetic, client origin),
// showing and hiding with the messages that follow, moving and sizing, the
// update region, focus, activation and capture, and the emulated cursor:
// its position, the mouse-look recentring protocol, clipping with relative
// host mouse mode, and the display count.
#include <SDL3/SDL.h>

#include <algorithm>
#include <cmath>
#include <utility>

#include "image/log.h"
#include "runtime/core/hle.h"
#include "runtime/core/process.h"
#include "runtime/core/watchdog.h"
#include "runtime/kernel32/kernel32.h"
#include "runtime/user32/user32.h"

namespace talvo {

// Derives client areas and origins from each window's outer rectangle and style bits, and applies
// the guest's showing, moving, sizing, focus and cursor calls to the shared records. State changes
// under g_mu, while local flags note what changed; the lock is then released and the messages are
// sent from those flags, because a window procedure may call back into these functions. Invalid
// areas gather in the record until they are validated. For the cursor, SetCursorPos notes where
// and when it moved the pointer, and GetCursorPos uses that for a short time to report movement
// relative to that point.
uint32_t g_focus = 0, g_active = 0, g_capture = 0;
CursorClip g_clip;
// The cursor is shown while this is 0 or more.
int32_t g_cursor_count = 0;
// The position the guest sees. The pair below is the host pointer's, and SyncedCursorPos turns it
// into guest coordinates.
std::atomic<int32_t> g_mouse_x{0}, g_mouse_y{0};
std::atomic<int32_t> g_real_x{0}, g_real_y{0};
std::atomic<bool> g_pointer_inside{false};
std::atomic<int32_t> g_recentre_x{0}, g_recentre_y{0};
// Starts far in the past so that nothing counts as recentred at start-up: at tick 0 the difference
// is 100000, well over the 250 allowed.
std::atomic<int64_t> g_last_recentre_ms{-100000};

// A thick frame gives a border of 4, and either caption bit alone gives 3. The 19-pixel caption
// needs both bits of WS_CAPTION, which is why that test compares with the full mask. A plain popup
// gets 0 and 0.
void FrameSize(uint32_t style, int* border, int* caption) {
  *border = (style & (WS_CAPTION | WS_THICKFRAME)) == 0 ? 0 : (style & WS_THICKFRAME) ? 4 : 3;
  *caption = (style & WS_CAPTION) == WS_CAPTION ? 19 : 0;
}

// A 640x480 window with WS_CAPTION has a client area of 634 by 455: 640 - 6, and 480 - 6 - 19.
// Child windows are taken as frameless, and a window smaller than its frame gives 0, never a
// negative size.
void ClientSize(const Window& w, int* cw, int* ch) {
  int border = 0, caption = 0;
  if (!(w.style & WS_CHILD)) FrameSize(w.style, &border, &caption);
  *cw = std::max(0, w.w - 2 * border);
  *ch = std::max(0, w.h - 2 * border - caption);
}

// Gives the screen position of the client area's top left corner. An unknown handle, 0 among them,
// gives 0,0, which makes it stand for the screen in the mapping calls.
void WindowOrigin(uint32_t hwnd, int* ox, int* oy) {
  std::lock_guard lock(g_mu);
  Window* w = Win(hwnd);
  if (!w) {
    *ox = *oy = 0;
    return;
  }
  int cw, ch;
  // The side border is half the width difference and is also the bottom border; what is left above
  // is border plus caption. For that captioned 640x480 window at 100,50 this gives 103 and 50 +
  // 480 - 455 - 3 = 72.
  ClientSize(*w, &cw, &ch);
  *ox = w->x + (w->w - cw) / 2;
  *oy = w->y + w->h - ch - (w->w - cw) / 2;
}

// The caller holds g_mu. The update region is one bounding rectangle, not a list: adding
// 50,50-60,60 to a pending 0,0-10,10 makes it 0,0-60,60.
void InvalidateLocked(Window& w, int left, int top, int right, int bottom, bool erase) {
  // Nothing is lost by this, as showing a hidden window invalidates all of it.
  if (!w.visible) return;
  int cw, ch;
  ClientSize(w, &cw, &ch);
  left = std::max(left, 0);
  top = std::max(top, 0);
  right = std::min(right, cw);
  bottom = std::min(bottom, ch);
  // An area outside the client area or without extent must not set the pending flag, or the window
  // would be painted for nothing.
  if (left >= right || top >= bottom) return;
  if (w.update_pending) {
    w.update_rect[0] = std::min(w.update_rect[0], left);
    w.update_rect[1] = std::min(w.update_rect[1], top);
    w.update_rect[2] = std::max(w.update_rect[2], right);
    w.update_rect[3] = std::max(w.update_rect[3], bottom);
  } else {
    w.update_pending = true;
    w.update_rect[0] = left;
    w.update_rect[1] = top;
    w.update_rect[2] = right;
    w.update_rect[3] = bottom;
  }
  // Set but never cleared here: one request to erase holds for the whole gathered region until
  // Validate.
  if (erase) w.erase_pending = true;
}

// The large bounds are cut to the client size by the call. The window's visible flag must already
// be set.
void InvalidateAllLocked(Window& w) { InvalidateLocked(w, 0, 0, 0x40000000, 0x40000000, true); }

// The rectangle may keep its old numbers, since the next invalidation overwrites it when nothing
// is pending.
void Validate(Window& w) {
  w.update_pending = false;
  w.erase_pending = false;
}

// Both messages use values read together before the first is sent, so a handler that moves or
// sizes the window does not change the second. Creation sends the size first; maximizing sends the
// move first. The wParam is the size code, 0 for restored and 2 for maximized.
void SendSizeMove(uint32_t hwnd, uint32_t wParam, bool move_first) {
  int cw, ch, px, py;
  {
    std::lock_guard lock(g_mu);
    Window* w = Win(hwnd);
    if (!w) return;
    ClientSize(*w, &cw, &ch);
    int border = 0, caption = 0;
    if (!(w->style & WS_CHILD)) FrameSize(w->style, &border, &caption);
    px = w->x + border;
    py = w->y + border + caption;
  }
  if (move_first) Send(hwnd, WM_MOVE, 0, MkLparam(px, py));
  Send(hwnd, WM_SIZE, wParam, MkLparam(cw, ch));
  if (!move_first) Send(hwnd, WM_MOVE, 0, MkLparam(px, py));
}

// Common path of SetWindowPos and MoveWindow. A rectangle equal to the current one changes nothing
// and sends nothing.
void ApplyRect(uint32_t hwnd, int x, int y, int w, int h, bool move, bool size) {
  bool moved = false, sized = false;
  int cw = 0, ch = 0, px = 0, py = 0;
  SDL_Window* sdl = nullptr;
  {
    std::lock_guard lock(g_mu);
    Window* r = Win(hwnd);
    if (!r) return;
    if (move && (x != r->x || y != r->y)) {
      r->x = x;
      r->y = y;
      moved = true;
    }
    if (size && (w != r->w || h != r->h)) {
      int ocw, och;
      // The old client size has to be taken before the new outer size is stored; the two are
      // compared below.
      ClientSize(*r, &ocw, &och);
      r->w = w;
      r->h = h;
      int ncw, nch;
      ClientSize(*r, &ncw, &nch);
      sized = true;
      // Bit 2 of the class style is CS_HREDRAW and bit 1 is CS_VREDRAW: a change in that direction
      // repaints the whole client area.
      if (((r->class_style & 2) && ncw != ocw) || ((r->class_style & 1) && nch != och)) {
        InvalidateAllLocked(*r);
      } else {
        // Without those bits just the newly uncovered strips are invalidated. From 100x100 to
        // 120x100 the first call adds 100,0-120,100 and the second is empty. When the window
        // shrinks both are empty.
        InvalidateLocked(*r, ocw, 0, ncw, nch, true);
        InvalidateLocked(*r, 0, och, ncw, nch, true);
      }
    }
    ClientSize(*r, &cw, &ch);
    // In exclusive or fullscreen mode the pointer stays null, so the host window keeps its size
    // and just the record changes.
    if (r->exclusive_w == 0 && !r->fullscreen) sdl = r->sdl;
    int border = 0, caption = 0;
    if (!(r->style & WS_CHILD)) FrameSize(r->style, &border, &caption);
    px = r->x + border;
    py = r->y + border + caption;
  }
  // The host window is brought up to date before the guest hears of the change, so a handler that
  // draws or asks for sizes finds the new state.
  if (sized && sdl) SizeHostWindow(sdl, cw, ch);
  if (moved || sized) UpdateFullscreen(hwnd);
  if (sized) Send(hwnd, WM_SIZE, 0, MkLparam(cw, ch));
  if (moved) Send(hwnd, WM_MOVE, 0, MkLparam(px, py));
}

namespace {

// Marks one coming ShowWindow call as a report of something the host window has already done. A
// handle of 0 means there is no mark.
struct HostShown {
  uint32_t hwnd = 0, cmd = 0;
};
// One per thread, so it needs no lock and is seen just by calls on the thread that set it.
thread_local HostShown t_host_shown;

}  // namespace

void SetHostShown(uint32_t hwnd, uint32_t cmd) { t_host_shown = {hwnd, cmd}; }

// The mark is used up by the first call with the same window and command; a call that does not
// match leaves it in place.
bool TakeHostShown(uint32_t hwnd, uint32_t cmd) {
  if (t_host_shown.hwnd == 0 || t_host_shown.hwnd != hwnd || t_host_shown.cmd != cmd) return false;
  t_host_shown = {};
  return true;
}

namespace {

using hle::Arg;

// Runs in fixed stages: record, host window, WM_SHOWWINDOW, activation, owed first size, then
// minimize or restore messages. The earlier state is read before it is overwritten, as the later
// stages depend on what really changed.
uint32_t hle_ShowWindow(Ctx& c) {
  const uint32_t hwnd = Arg(c, 0), cmd = Arg(c, 1);
  // Taken at once: a ShowWindow the game makes from the messages sent here
  // is its own and reaches the host.
  const bool host_made = TakeHostShown(hwnd, cmd);
  const bool show = cmd != 0;
  // SW_SHOWMINIMIZED, SW_MINIMIZE and SW_SHOWMINNOACTIVE.
  const bool minimise = cmd == 2 || cmd == 6 || cmd == 7;
  // SW_SHOWNORMAL, SW_SHOWMAXIMIZED, SW_RESTORE and SW_SHOWDEFAULT.
  const bool restore = cmd == 1 || cmd == 3 || cmd == 9 || cmd == 10;
  // SW_SHOW, 5, activates without undoing a minimized state. The commands 4 and 8 show the window
  // and do not activate it.
  const bool activate = restore || cmd == 5;
  bool was_visible, was_minimized, maximize;
  SDL_Window* sdl;
  bool exclusive;
  {
    std::lock_guard lock(g_mu);
    Window* w = Win(hwnd);
    if (!w) return 0;
    was_visible = w->visible;
    was_minimized = w->minimized;
    maximize = w->maximized || cmd == 3;
    w->visible = show;
    if (minimise) w->minimized = w->host_minimized = true;
    if (restore) w->minimized = w->host_minimized = false;
    // Hiding drops the pending update. Appearing, or coming back from minimized, asks for a full
    // repaint; showing a window that is already on view does not.
    if (!show)
      Validate(*w);
    else if (!was_visible || (was_minimized && !w->minimized))
      InvalidateAllLocked(*w);
    sdl = w->sdl;
    exclusive = w->exclusive_w != 0;
  }
  // A change that came from the host is not sent back to it. An exclusive window is shown or
  // hidden, but not minimized or restored, through SDL here.
  if (sdl && !host_made) {
    if (show) {
      SDL_ShowWindow(sdl);
      if (!exclusive) {
        if (minimise) SDL_MinimizeWindow(sdl);
        if (restore) SDL_RestoreWindow(sdl);
      }
    } else {
      SDL_HideWindow(sdl);
    }
  }
  UpdateFullscreen(hwnd);
  // Sent on a real change of visibility only, so showing a visible window twice sends it once.
  if (show != was_visible) Send(hwnd, WM_SHOWWINDOW, show, 0);
  bool activated = false;
  if (activate && sdl) {
    {
      std::lock_guard lock(g_mu);
      // Focus and active window are set before the messages, so a ShowWindow made from one of
      // these handlers finds the window active and does not send them again.
      if (g_active != hwnd) {
        g_focus = g_active = hwnd;
        activated = true;
      }
    }
    if (activated) {
      Send(hwnd, WM_ACTIVATEAPP, 1, 0);
      Send(hwnd, WM_ACTIVATE, 1, 0);
      Send(hwnd, WM_SETFOCUS, 0, 0);
    }
  }
  if (show) {
    bool pending = false, maximized = false;
    {
      std::lock_guard lock(g_mu);
      if (Window* w = Win(hwnd); w && w->size_pending) {
        // Cleared before sending, so the owed first WM_SIZE and WM_MOVE go out once even if a
        // handler shows the window again.
        w->size_pending = false;
        pending = true;
        maximized = w->maximized;
      }
    }
    if (pending) SendSizeMove(hwnd, maximized ? 2 : 0, false);
  }
  if (minimise && show && !was_minimized) {
    // Size code 1 is minimized, and the client size goes out as 0 by 0.
    Send(hwnd, WM_SIZE, 1, 0);
    bool was_active = false;
    {
      std::lock_guard lock(g_mu);
      if (g_active == hwnd) {
        g_focus = g_active = 0;
        was_active = true;
      }
    }
    if (was_active) {
      WatchdogAppActive(false);
      // The low word 0 says the window becomes inactive, the high word 1 that it is minimized.
      Send(hwnd, WM_ACTIVATE, 0x10000, 0);
      Send(hwnd, WM_ACTIVATEAPP, 0, 0);
      Send(hwnd, WM_KILLFOCUS, 0, 0);
    }
  } else if (restore && was_minimized) {
    if (activated) WatchdogAppActive(true);
    int cw = 0, ch = 0;
    {
      std::lock_guard lock(g_mu);
      if (Window* w = Win(hwnd)) ClientSize(*w, &cw, &ch);
    }
    // Returns to maximized, code 2, if the window was so before or the command was 3, and to code
    // 0 otherwise.
    Send(hwnd, WM_SIZE, maximize ? 2 : 0, MkLparam(cw, ch));
  }
  // The result is the earlier visibility, not success.
  return was_visible ? 1 : 0;
}

uint32_t hle_CloseWindow(Ctx& c) {
  // Minimizes the window, command 6, and does not destroy it. The call goes through the exported
  // ShowWindow, so it takes the same path as one made by the guest.
  const uint32_t show = hle::ProcAddress(hle::ModuleHandle("user32.dll"), "ShowWindow");
  CallGuest(c, show, {Arg(c, 0), 6});
  return 1;
}

uint32_t hle_InvalidateRect(Ctx& c) {
  const uint32_t hwnd = Arg(c, 0), rect = Arg(c, 1), erase = Arg(c, 2);
  if (hwnd == 0) FatalF("InvalidateRect(NULL, ...): invalidating the whole desktop is not implemented");
  std::lock_guard lock(g_mu);
  Window* w = Win(hwnd);
  if (!w) {
    hle::SetLastError(1400);  // ERROR_INVALID_WINDOW_HANDLE
    return 0;
  }
  // A null rectangle means the whole client area; the large bounds are clipped to it.
  if (rect)
    InvalidateLocked(*w, int32_t(Rd32(rect)), int32_t(Rd32(rect + 4)), int32_t(Rd32(rect + 8)),
                     int32_t(Rd32(rect + 12)), erase != 0);
  else
    InvalidateLocked(*w, 0, 0, 0x40000000, 0x40000000, erase != 0);
  return 1;
}

uint32_t hle_UpdateWindow(Ctx& c) {
  const uint32_t hwnd = Arg(c, 0);
  bool paint;
  {
    std::lock_guard lock(g_mu);
    Window* w = Win(hwnd);
    if (!w) {
      hle::SetLastError(1400);
      return 0;
    }
    paint = w->update_pending && w->visible;
  }
  // Sent straight to the window procedure, not queued, and just when a visible window has
  // something to paint. The pending flag is not cleared here.
  if (paint) Send(hwnd, WM_PAINT, 0, 0);
  return 1;
}

uint32_t hle_IsWindowVisible(Ctx& c) {
  std::lock_guard lock(g_mu);
  Window* w = Win(Arg(c, 0));
  return w && w->visible ? 1 : 0;
}

uint32_t hle_IsWindowEnabled(Ctx& c) {
  std::lock_guard lock(g_mu);
  Window* w = Win(Arg(c, 0));
  return w && w->enabled ? 1 : 0;
}

uint32_t hle_EnableWindow(Ctx& c) {
  std::lock_guard lock(g_mu);
  Window* w = Win(Arg(c, 0));
  if (!w) return 0;
  // Read before the change, because the result tells whether the window was disabled until now.
  const bool was_disabled = !w->enabled;
  w->enabled = Arg(c, 1) != 0;
  return was_disabled ? 1 : 0;
}

uint32_t hle_IsIconic(Ctx& c) {
  SDL_Window* sdl;
  {
    std::lock_guard lock(g_mu);
    Window* w = Win(Arg(c, 0));
    if (!w) return 0;
    if (w->minimized) return 1;
    sdl = w->sdl;
  }
  // The record may say no while the host has the window minimized, so SDL is asked as well.
  return sdl && (SDL_GetWindowFlags(sdl) & SDL_WINDOW_MINIMIZED) ? 1 : 0;
}

uint32_t hle_SetWindowPos(Ctx& c) {
  const uint32_t hwnd = Arg(c, 0), flags = Arg(c, 6);
  // Flag 2 is SWP_NOMOVE and flag 1 is SWP_NOSIZE, so each one switches its part off.
  ApplyRect(hwnd, int32_t(Arg(c, 2)), int32_t(Arg(c, 3)), int32_t(Arg(c, 4)), int32_t(Arg(c, 5)), !(flags & 2),
            !(flags & 1));
  // 0x40 is SWP_SHOWWINDOW. A window that was already visible is not invalidated again.
  if (flags & 0x40) {
    {
      std::lock_guard lock(g_mu);
      if (Window* w = Win(hwnd)) {
        if (w->sdl) SDL_ShowWindow(w->sdl);
        if (!w->visible) {
          w->visible = true;
          InvalidateAllLocked(*w);
        }
      }
    }
    UpdateFullscreen(hwnd);
  }
  return 1;
}

uint32_t hle_MoveWindow(Ctx& c) {
  ApplyRect(Arg(c, 0), int32_t(Arg(c, 1)), int32_t(Arg(c, 2)), int32_t(Arg(c, 3)), int32_t(Arg(c, 4)), true, true);
  return 1;
}

// The inverse of ClientSize: 0,0-640,480 with WS_CAPTION becomes -3,-22 to 643,483, an outer size
// of 646x505. The unsigned sums wrap, which gives the right bits for negative edges.
uint32_t hle_AdjustWindowRect(Ctx& c) {
  const uint32_t r = Arg(c, 0);
  int border, caption;
  FrameSize(Arg(c, 1), &border, &caption);
  Wr32(r, Rd32(r) - uint32_t(border));
  Wr32(r + 4, Rd32(r + 4) - uint32_t(border + caption));
  Wr32(r + 8, Rd32(r + 8) + uint32_t(border));
  Wr32(r + 12, Rd32(r + 12) + uint32_t(border));
  return 1;
}

// Writes a guest RECT, in the order left, top, right, bottom.
void PutRect(uint32_t a, int32_t l, int32_t t, int32_t r, int32_t b) {
  Wr32(a, uint32_t(l));
  Wr32(a + 4, uint32_t(t));
  Wr32(a + 8, uint32_t(r));
  Wr32(a + 12, uint32_t(b));
}

uint32_t hle_GetClientRect(Ctx& c) {
  std::lock_guard lock(g_mu);
  Window* w = Win(Arg(c, 0));
  if (!w) {
    hle::SetLastError(1400);  // ERROR_INVALID_WINDOW_HANDLE
    return 0;
  }
  int cw, ch;
  ClientSize(*w, &cw, &ch);
  PutRect(Arg(c, 1), 0, 0, cw, ch);
  return 1;
}

uint32_t hle_GetWindowRect(Ctx& c) {
  const uint32_t hwnd = Arg(c, 0);
  // The desktop has no record in the table, so it is answered before the lookup.
  if (hwnd == kDesktopWindow) {
    PutRect(Arg(c, 1), 0, 0, g_display_w, g_display_h);
    return 1;
  }
  std::lock_guard lock(g_mu);
  Window* w = Win(hwnd);
  if (!w) return 0;
  PutRect(Arg(c, 1), w->x, w->y, w->x + w->w, w->y + w->h);
  return 1;
}

uint32_t hle_ClientToScreen(Ctx& c) {
  int ox, oy;
  WindowOrigin(Arg(c, 0), &ox, &oy);
  const uint32_t p = Arg(c, 1);
  // Works for negative coordinates too, as wrapping unsigned addition gives the same bits as
  // signed addition.
  Wr32(p, Rd32(p) + uint32_t(ox));
  Wr32(p + 4, Rd32(p + 4) + uint32_t(oy));
  return 1;
}

uint32_t hle_ScreenToClient(Ctx& c) {
  int ox, oy;
  WindowOrigin(Arg(c, 0), &ox, &oy);
  const uint32_t p = Arg(c, 1);
  Wr32(p, Rd32(p) - uint32_t(ox));
  Wr32(p + 4, Rd32(p + 4) - uint32_t(oy));
  return 1;
}

// Every point moves by the difference of the two client origins. From a window whose origin is
// 103,72 to the screen, handle 0, that adds 103 and 72. The same shift is the result, with x in
// the low word.
uint32_t hle_MapWindowPoints(Ctx& c) {
  int fx, fy, tx, ty;
  WindowOrigin(Arg(c, 0), &fx, &fy);
  WindowOrigin(Arg(c, 1), &tx, &ty);
  const int dx = fx - tx, dy = fy - ty;
  const uint32_t points = Arg(c, 2), count = Arg(c, 3);
  for (uint32_t i = 0; i < count; ++i) {
    const uint32_t p = points + 8 * i;
    Wr32(p, Rd32(p) + uint32_t(dx));
    Wr32(p + 4, Rd32(p + 4) + uint32_t(dy));
  }
  return MkLparam(dx, dy);
}

uint32_t hle_GetFocus(Ctx&) {
  std::lock_guard lock(g_mu);
  return g_focus;
}

uint32_t hle_SetFocus(Ctx& c) {
  std::lock_guard lock(g_mu);
  // Stores the new handle and returns the old one in one step under the lock.
  return std::exchange(g_focus, Arg(c, 0));
}

uint32_t hle_GetActiveWindow(Ctx&) {
  std::lock_guard lock(g_mu);
  return g_active;
}

uint32_t hle_SetActiveWindow(Ctx& c) {
  std::lock_guard lock(g_mu);
  return std::exchange(g_active, Arg(c, 0));
}

uint32_t hle_SetForegroundWindow(Ctx& c) {
  const uint32_t hwnd = Arg(c, 0);
  std::lock_guard lock(g_mu);
  if (Window* w = Win(hwnd); w && w->sdl) SDL_RaiseWindow(w->sdl);
  g_focus = g_active = hwnd;
  return 1;
}

uint32_t hle_BringWindowToTop(Ctx& c) {
  std::lock_guard lock(g_mu);
  if (Window* w = Win(Arg(c, 0)); w && w->sdl) SDL_RaiseWindow(w->sdl);
  return 1;
}

// Calls add up: two hides from 0 give -2, and it takes two shows to bring the cursor back. The new
// count is the result.
uint32_t hle_ShowCursor(Ctx& c) {
  std::lock_guard lock(g_mu);
  g_cursor_count += Arg(c, 0) != 0 ? 1 : -1;
  // The count is kept even when SDL is not up or the program runs in the background; just the host
  // cursor is left alone then.
  if (g_sdl_up && !Background()) {
    if (g_cursor_count < 0)
      SDL_HideCursor();
    else
      SDL_ShowCursor();
  }
  return uint32_t(g_cursor_count);
}

uint32_t hle_GetCursorPos(Ctx& c) {
  int x = g_mouse_x, y = g_mouse_y;
  // Overwrites both values if the pointer was recentred recently, and leaves them as they are
  // otherwise.
  SyncedCursorPos(&x, &y);
  Wr32(Arg(c, 0), uint32_t(x));
  Wr32(Arg(c, 0) + 4, uint32_t(y));
  return 1;
}

// SetCursorPos: "If the new coordinates are not within the screen rectangle
// set by the most recent ClipCursor function call, the system automatically
// adjusts the coordinates so that the cursor stays within the rectangle";
// without one the cursor stays on the screen.
uint32_t hle_SetCursorPos(Ctx& c) {
  // The inner maximum keeps the upper bound at 0 or more when the display size is not yet set,
  // since std::clamp needs low not above high.
  int32_t x = std::clamp<int32_t>(int32_t(Arg(c, 0)), 0, std::max<int32_t>(g_display_w, 1) - 1);
  int32_t y = std::clamp<int32_t>(int32_t(Arg(c, 1)), 0, std::max<int32_t>(g_display_h, 1) - 1);
  {
    std::lock_guard lock(g_mu);
    if (g_clip.active) {
      // Right and bottom are exclusive: a clip from 100 to 200 allows 100 to 199. An empty clip
      // pins the cursor to its left or top edge.
      x = std::clamp<int32_t>(x, g_clip.left, std::max(g_clip.left, g_clip.right - 1));
      y = std::clamp<int32_t>(y, g_clip.top, std::max(g_clip.top, g_clip.bottom - 1));
    }
  }
  g_recentre_x = x;
  g_mouse_x = x;
  g_recentre_y = y;
  g_mouse_y = y;
  // Stored last, so a thread that sees the new time also sees the new recentre point.
  g_last_recentre_ms = TickCount();
  return 1;
}

uint32_t hle_ClipCursor(Ctx& c) {
  const uint32_t rect = Arg(c, 0);
  SDL_Window* old_sdl = nullptr;
  SDL_Window* new_sdl = nullptr;
  {
    std::lock_guard lock(g_mu);
    // The window of the old clip must be read before the clip is reset below.
    if (Window* w = Win(g_clip.hwnd)) old_sdl = w->sdl;
    g_clip = CursorClip{};
    if (rect) {
      g_clip.active = true;
      g_clip.left = int32_t(Rd32(rect));
      g_clip.top = int32_t(Rd32(rect + 4));
      g_clip.right = int32_t(Rd32(rect + 8));
      g_clip.bottom = int32_t(Rd32(rect + 12));
      // ClipWindow compares against the edges in g_clip, so they have to be stored first. It may
      // give 0, and the clip is then active without a window until AttachClip finds one.
      g_clip.hwnd = ClipWindow();
      if (Window* w = Win(g_clip.hwnd)) new_sdl = w->sdl;
      g_mouse_x = std::clamp<int32_t>(g_mouse_x, g_clip.left, std::max(g_clip.left, g_clip.right - 1));
      g_mouse_y = std::clamp<int32_t>(g_mouse_y, g_clip.top, std::max(g_clip.top, g_clip.bottom - 1));
    }
  }
  // Relative mouse mode leaves the old window before the new one gets it. If both are the same
  // window it is not switched off in between.
  if (old_sdl && old_sdl != new_sdl) SDL_SetWindowRelativeMouseMode(old_sdl, false);
  if (new_sdl && !Background()) SDL_SetWindowRelativeMouseMode(new_sdl, true);
  return 1;
}

uint32_t hle_SetCapture(Ctx& c) {
  std::lock_guard lock(g_mu);
  return std::exchange(g_capture, Arg(c, 0));
}

uint32_t hle_ReleaseCapture(Ctx&) { return 1; }

}  // namespace

// Finds the first window with an SDL window whose client area holds the whole clip rectangle, or
// gives 0. WindowOrigin locks g_mu again inside this lock, which the recursive mutex allows.
uint32_t ClipWindow() {
  std::lock_guard lock(g_mu);
  for (auto& [h, w] : g_windows) {
    if (!w.sdl) continue;
    int ox, oy, cw, ch;
    WindowOrigin(h, &ox, &oy);
    ClientSize(w, &cw, &ch);
    // Right and bottom may stick out by one pixel: a client area 640 wide at 0 still accepts a
    // clip whose right edge is 641.
    if (g_clip.left >= ox && g_clip.top >= oy && ox + cw + 1 >= g_clip.right && oy + ch + 1 >= g_clip.bottom) return h;
  }
  return 0;
}

// Binds a clip that was set while no window could hold it. Does nothing without an active clip or
// when the clip already has its window.
void AttachClip() {
  SDL_Window* sdl = nullptr;
  {
    std::lock_guard lock(g_mu);
    if (!g_clip.active || g_clip.hwnd != 0) return;
    g_clip.hwnd = ClipWindow();
    if (Window* w = Win(g_clip.hwnd)) sdl = w->sdl;
  }
  if (sdl && !Background()) SDL_SetWindowRelativeMouseMode(sdl, true);
}

// Returns false and leaves both outputs untouched unless every condition holds, so the caller's
// own values then stand.
bool SyncedCursorPos(int* x, int* y) {
  if (!g_pointer_inside || !g_proc || !Game().cursor_callback) return false;
  // Just the 250 ms after a SetCursorPos count; later the plain mouse position is used.
  if (int64_t(TickCount()) - g_last_recentre_ms > 250) return false;
  uint32_t user_data = 0;
  {
    std::lock_guard lock(g_mu);
    // The callback is given the user data of the exclusive window; without such a window, or if
    // the value is 0, there is nothing to ask.
    for (auto& [h, w] : g_windows)
      if (w.exclusive_w != 0) user_data = w.user_data;
  }
  if (user_data == 0) return false;
  int ox = 0, oy = 0;
  float sx = 1.0f, sy = 1.0f;
  // Gives the host point that matches the recentre point, and the scale. With the recentre at 320,
  // the host pointer at 410, an offset of 400 and a scale of 2, x becomes 320 + 10 / 2 = 325.
  if (!Game().cursor_callback(user_data, &ox, &oy, &sx, &sy)) return false;
  *x = g_recentre_x + int(std::lround(float(g_real_x - ox) / sx));
  *y = g_recentre_y + int(std::lround(float(g_real_y - oy) / sy));
  return true;
}

namespace {

// These names also occur in window.cpp; the unnamed namespaces keep the two sets apart.
hle::Registrar r1("user32.dll", "ShowWindow", 2, hle_ShowWindow);
hle::Registrar r2("user32.dll", "CloseWindow", 1, hle_CloseWindow);
hle::Registrar r3("user32.dll", "InvalidateRect", 3, hle_InvalidateRect);
hle::Registrar r4("user32.dll", "UpdateWindow", 1, hle_UpdateWindow);
hle::Registrar r5("user32.dll", "IsWindowVisible", 1, hle_IsWindowVisible);
hle::Registrar r6("user32.dll", "IsWindowEnabled", 1, hle_IsWindowEnabled);
hle::Registrar r7("user32.dll", "EnableWindow", 2, hle_EnableWindow);
hle::Registrar r8("user32.dll", "IsIconic", 1, hle_IsIconic);
hle::Registrar r9("user32.dll", "SetWindowPos", 7, hle_SetWindowPos);
hle::Registrar r10("user32.dll", "MoveWindow", 6, hle_MoveWindow);
hle::Registrar r11("user32.dll", "AdjustWindowRect", 3, hle_AdjustWindowRect);
hle::Registrar r12("user32.dll", "GetClientRect", 2, hle_GetClientRect);
hle::Registrar r13("user32.dll", "GetWindowRect", 2, hle_GetWindowRect);
hle::Registrar r14("user32.dll", "ClientToScreen", 2, hle_ClientToScreen);
hle::Registrar r15("user32.dll", "ScreenToClient", 2, hle_ScreenToClient);
hle::Registrar r16("user32.dll", "MapWindowPoints", 4, hle_MapWindowPoints);
hle::Registrar r17("user32.dll", "GetFocus", 0, hle_GetFocus);
hle::Registrar r18("user32.dll", "SetFocus", 1, hle_SetFocus);
hle::Registrar r19("user32.dll", "GetActiveWindow", 0, hle_GetActiveWindow);
hle::Registrar r20("user32.dll", "SetActiveWindow", 1, hle_SetActiveWindow);
// Shares the handler of GetActiveWindow, as the active window also stands for the foreground one.
hle::Registrar r21("user32.dll", "GetForegroundWindow", 0, hle_GetActiveWindow);
hle::Registrar r22("user32.dll", "SetForegroundWindow", 1, hle_SetForegroundWindow);
hle::Registrar r23("user32.dll", "BringWindowToTop", 1, hle_BringWindowToTop);
hle::Registrar r24("user32.dll", "ShowCursor", 1, hle_ShowCursor);
hle::Registrar r25("user32.dll", "GetCursorPos", 1, hle_GetCursorPos);
hle::Registrar r26("user32.dll", "SetCursorPos", 2, hle_SetCursorPos);
hle::Registrar r27("user32.dll", "ClipCursor", 1, hle_ClipCursor);
hle::Registrar r28("user32.dll", "SetCapture", 1, hle_SetCapture);
hle::Registrar r29("user32.dll", "ReleaseCapture", 0, hle_ReleaseCapture);

}  // namespace
}  // namespace talvo
