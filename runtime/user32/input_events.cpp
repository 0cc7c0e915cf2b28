// Host events as the guest sees them: each SDL event becomes the window
// messages a Windows user would produce, with the key state, the emulated
// cursor and raw input records. Runs on the main thread, inside the pump.
#include <SDL3/SDL.h>

#include <algorithm>
#include <cmath>

#include "gfx/device.h"
#include "runtime/core/hle.h"
#include "runtime/core/process.h"
#include "runtime/core/watchdog.h"
#include "runtime/kernel32/kernel32.h"
#include "runtime/platform/platform.h"
#include "runtime/user32/user32.h"

namespace talvo {

namespace {

std::atomic<RawInputSink> g_raw_sink{nullptr};
std::atomic<void (*)(uint32_t)> g_size_hook{nullptr};

constexpr uint32_t SC_MINIMIZE = 0xF020, SC_RESTORE = 0xF120;
constexpr size_t kHostCommandsKept = 8;

// Keys held down as the focus left, by virtual key (main thread only). SDL
// lets go of every key as its window loses the focus, and a key still held
// when it comes back reaches it as a new press; Windows sends the game no
// key-up as the focus leaves, and a key held since is no new press on its
// return: its next WM_KEYDOWN has the previous key state set (lParam bit
// 30). Each key is held over with the host's code of its press and the
// window whose host display is asked whether it is still held.
struct HeldOver {
  std::array<bool, 256> held{};
  std::array<uint32_t, 256> raw{};  // the host's key code of each key's last press
  uint32_t hwnd = 0;
  bool any = false;
} g_held_over;

// SDL's own X connection for the window, or null.
void* HostDisplay(uint32_t hwnd) {
  SDL_Window* sdl = SdlWindowFor(hwnd);
  return sdl ? SDL_GetPointerProperty(SDL_GetWindowProperties(sdl), SDL_PROP_WINDOW_X11_DISPLAY_POINTER, nullptr)
             : nullptr;
}

// Whether a key-up is SDL letting go of the key as the window's focus
// leaves: it has no host key code, and the focus loss follows in SDL's
// queue, behind the other keys let go of.
bool LetGoAsFocusLeaves(const SDL_KeyboardEvent& k) {
  if (k.down || k.raw != 0) return false;
  SDL_Event next[64];
  const int n = SDL_PeepEvents(next, 64, SDL_PEEKEVENT, SDL_EVENT_FIRST, SDL_EVENT_LAST);
  for (int i = 0; i < n; ++i) {
    if (next[i].type == SDL_EVENT_KEY_UP && next[i].key.raw == 0) continue;
    return next[i].type == SDL_EVENT_WINDOW_FOCUS_LOST && next[i].window.windowID == k.windowID;
  }
  return false;
}

// Whether the host says the key (as its press was) is held down now.
bool StillHeld(uint32_t hwnd, uint8_t vk) {
  bool held = false;
  return platform::HostKeyHeld(HostDisplay(hwnd), g_held_over.raw[vk], &held) && held;
}

// A float's whole part, toward zero, as an int that cannot overflow.
int32_t Whole(float v) {
  if (!(std::fabs(v) < 2147483520.0f)) return v > 0 ? INT32_MAX - 127 : v < 0 ? -(INT32_MAX - 127) : 0;
  return int32_t(v);
}

// Adds a motion to a running remainder and takes its whole pixels out: only
// the fraction stays, however large the motion.
int32_t TakeWhole(float& acc, float delta) {
  if (std::isfinite(delta)) acc += delta;
  const float whole = std::trunc(acc);
  acc -= whole;
  return Whole(whole);
}

void Resize(uint32_t hwnd, int32_t w, int32_t h) {
  int cw, ch;
  {
    std::lock_guard lock(g_mu);
    Window* r = Win(hwnd);
    if (!r || !r->sdl || r->exclusive_w != 0 || r->fullscreen || r->minimized || !(r->style & WS_THICKFRAME)) return;
    if (w == r->host_w && h == r->host_h) return;
    ClientSize(*r, &cw, &ch);
    if (w <= 0 || h <= 0 || (w == cw && h == ch)) return;
    r->host_w = w;
    r->host_h = h;
    r->w += w - cw;
    r->h += h - ch;
    if (((r->class_style & 2) && w != cw) || ((r->class_style & 1) && h != ch)) {
      InvalidateAllLocked(*r);
    } else {
      InvalidateLocked(*r, cw, 0, w, h, true);
      InvalidateLocked(*r, 0, ch, w, h, true);
    }
  }
  UpdateFullscreen(hwnd);
  Post(hwnd, WM_SIZE, 0, MkLparam(w, h));
}

void Key(uint32_t hwnd, const SDL_KeyboardEvent& k) {
  const uint8_t vk = VkFromScancode(k.scancode);
  if (vk == 0) return;
  if (k.scancode == SDL_SCANCODE_F && (k.mod & SDL_KMOD_CTRL) && (k.mod & SDL_KMOD_GUI)) {
    if (k.down && !k.repeat) ToggleFullscreen();
    return;
  }
  const bool down = k.down;
  const uint8_t g = GenericVk(vk);
  if (down && k.raw != 0) g_held_over.raw[vk] = k.raw;
  if (g_key_down[vk] && LetGoAsFocusLeaves(k) && StillHeld(hwnd, vk)) {
    g_held_over.held[vk] = g_held_over.any = true;
    g_held_over.hwnd = hwnd;
    return;
  }
  // The first press of a key held over is its next repeat.
  const bool held_over = down && g_held_over.held[vk];
  g_held_over.held[vk] = false;
  const bool was_down = g_key_down[g] != 0 || held_over;
  if (held_over) {
    g_key_down[vk] = g_key_down[g] = 1;
  } else {
    SetKey(vk, down);
    SetKey(g, down);
  }
  bool ext = false;
  const uint8_t scan = ScanCodeForVk(vk, &ext);
  if (k.scancode == SDL_SCANCODE_KP_ENTER) ext = true;
  if (!(down && was_down)) EmitRawInput(RawInput::kKey, uint8_t(scan | (ext ? 0x80 : 0)), down ? 1 : 0);
  uint32_t lparam = 1u | uint32_t(scan) << 16 | (ext ? 1u << 24 : 0u);
  if (!down) lparam |= 0xC0000000u;
  if (down && was_down) lparam |= 0x40000000u;
  const bool alt = g_key_down[0x12] != 0;
  if (alt) lparam |= 0x20000000u;
  const bool sys = alt || g == 0x79 || g == 0x12;
  if (down) {
    const uint32_t mods = (alt ? 1u : 0u) | (g_key_down[0x11] ? 2u : 0u) | (g_key_down[0x10] ? 4u : 0u);
    bool hot = false;
    Msg m{};
    uint32_t thread = 0;
    {
      std::lock_guard lock(g_mu);
      for (auto it = g_hotkeys.rbegin(); it != g_hotkeys.rend(); ++it)
        if (it->vk == g && (it->modifiers & 7) == mods) {
          m = Msg{it->hwnd, WM_HOTKEY, it->id, mods | uint32_t(g) << 16, TickCount(), g_mouse_x.load(),
                  g_mouse_y.load()};
          thread = it->thread;
          hot = true;
          break;
        }
    }
    if (hot) {
      PostTo(thread, m);
      return;
    }
  }
  PostInput(hwnd, down ? (sys ? WM_SYSKEYDOWN : WM_KEYDOWN) : (sys ? WM_SYSKEYUP : WM_KEYUP), g, lparam);
}

void Motion(uint32_t hwnd, const SDL_MouseMotionEvent& m) {
  static float rx = 0, ry = 0, fx = 0, fy = 0;
  int ox, oy, cx, cy;
  WindowOrigin(hwnd, &ox, &oy);
  ClientPoint(hwnd, m.x, m.y, &cx, &cy);
  if (!Background() || m.which == kScriptedPointer) {
    g_real_x = cx;
    g_real_y = cy;
    g_pointer_inside = true;
  }
  const int32_t dx = TakeWhole(rx, m.xrel), dy = TakeWhole(ry, m.yrel);
  if (dx != 0) EmitRawInput(RawInput::kDx, 0, dx);
  if (dy != 0) EmitRawInput(RawInput::kDy, 0, dy);
  AttachClip();
  CursorClip clip;
  {
    std::lock_guard lock(g_mu);
    clip = g_clip;
  }
  const bool clipped = clip.active && clip.hwnd == hwnd;
  int ew = 0, eh = 0;
  if (clipped || ExclusiveSize(hwnd, &ew, &eh)) {
    // Whole pixels of the pointer's motion move the cursor, inside its limits;
    // sums are 64-bit, so no motion can overflow them.
    const int64_t mx = int64_t(g_mouse_x.load()) + TakeWhole(fx, m.xrel);
    const int64_t my = int64_t(g_mouse_y.load()) + TakeWhole(fy, m.yrel);
    if (clipped) {
      g_mouse_x = int32_t(std::clamp<int64_t>(mx, clip.left, std::max(clip.left, clip.right - 1)));
      g_mouse_y = int32_t(std::clamp<int64_t>(my, clip.top, std::max(clip.top, clip.bottom - 1)));
    } else {
      g_mouse_x = int32_t(std::clamp<int64_t>(mx, ox, int64_t(ox) + ew - 1));
      g_mouse_y = int32_t(std::clamp<int64_t>(my, oy, int64_t(oy) + eh - 1));
    }
  } else {
    g_mouse_x = ox + cx;
    g_mouse_y = oy + cy;
  }
  PostInput(hwnd, WM_MOUSEMOVE, MouseKeys(), MkLparam(g_mouse_x - ox, g_mouse_y - oy));
}

void Button(uint32_t hwnd, const SDL_MouseButtonEvent& b) {
  static constexpr uint8_t kDiButton[5] = {0, 2, 1, 3, 4};
  int ox, oy;
  WindowOrigin(hwnd, &ox, &oy);
  const int32_t x = g_mouse_x - ox, y = g_mouse_y - oy;
  if (b.button >= 1 && b.button <= 5) EmitRawInput(RawInput::kButton, kDiButton[b.button - 1], b.down ? 1 : 0);
  uint32_t base;
  uint8_t key;
  switch (b.button) {
    case 1: base = WM_LBUTTONDOWN, key = 0x01; break;
    case 2: base = WM_MBUTTONDOWN, key = 0x04; break;
    case 3: base = WM_RBUTTONDOWN, key = 0x02; break;
    default: return;
  }
  SetKey(key, b.down);
  bool dbl;
  {
    std::lock_guard lock(g_mu);
    Window* w = Win(hwnd);
    dbl = b.down && w && (w->class_style & 8) && b.clicks == 2;
  }
  PostInput(hwnd, dbl ? base + 2 : b.down ? base : base + 1, MouseKeys(), MkLparam(x, y));
}

void Wheel(uint32_t hwnd, const SDL_MouseWheelEvent& w) {
  const float steps = w.y * 120.0f;
  const int32_t delta = std::fabs(steps) < 32768.0f ? int32_t(steps) : steps > 0 ? 32767 : -32768;
  if (delta == 0) return;
  EmitRawInput(RawInput::kWheel, 0, delta);
  PostInput(hwnd, WM_MOUSEWHEEL, MouseKeys() | uint32_t(delta) << 16, MkLparam(g_mouse_x, g_mouse_y));
}

void FullscreenEvent(uint32_t hwnd, bool leaving) {
  bool counts, desktop = false;
  {
    std::lock_guard lock(g_mu);
    Window* w = Win(hwnd);
    if (!w) return;
    // The policy's own switches come back as events that agree with the
    // window's flag; only a switch the host made by itself is the user's.
    counts = w->fullscreen == leaving;
    // The desktop's full screen of a window the policy leaves windowed is
    // taken as it is asked; leaving it gives the policy back its say.
    if (counts && !leaving && !(GameFullscreenPolicy() != 0 && CoversScreen(*w)))
      w->desktop_fullscreen = desktop = true;
    if (leaving && w->desktop_fullscreen) {
      w->desktop_fullscreen = false;
      desktop = true;
    }
  }
  if (desktop) {
    UpdateFullscreen(hwnd);
  } else if (counts && g_user_windowed != leaving) {
    g_user_windowed = leaving;
    UpdateFullscreenAll();
  }
}

}  // namespace

uint8_t VkFromScancode(uint32_t s) {
  if (s >= 4 && s <= 29) return uint8_t(s + 61);
  if (s >= 30 && s <= 38) return uint8_t(s + 19);
  if (s >= 58 && s <= 69) return uint8_t(s + 54);
  if (s >= 89 && s <= 97) return uint8_t(s - 89 + 0x61);
  switch (s) {
    case 39: return 0x30;
    case 40: case 88: return 0x0D;
    case 41: return 0x1B;
    case 42: return 0x08;
    case 43: return 0x09;
    case 44: return 0x20;
    case 45: return 0xBD;
    case 46: return 0xBB;
    case 47: return 0xDB;
    case 48: return 0xDD;
    case 49: return 0xDC;
    case 51: return 0xBA;
    case 52: return 0xDE;
    case 53: return 0xC0;
    case 54: return 0xBC;
    case 55: return 0xBE;
    case 56: return 0xBF;
    case 57: return 0x14;
    case 70: return 0x2C;
    case 71: return 0x91;
    case 72: return 0x13;
    case 73: return 0x2D;
    case 74: return 0x24;
    case 75: return 0x21;
    case 76: return 0x2E;
    case 77: return 0x23;
    case 78: return 0x22;
    case 79: return 0x27;
    case 80: return 0x25;
    case 81: return 0x28;
    case 82: return 0x26;
    case 83: return 0x90;
    case 84: return 0x6F;
    case 85: return 0x6A;
    case 86: return 0x6D;
    case 87: return 0x6B;
    case 98: return 0x60;
    case 99: return 0x6E;
    case 101: return 0x5D;
    case 224: return 0xA2;
    case 225: return 0xA0;
    case 226: return 0xA4;
    case 227: return 0x5B;
    case 228: return 0xA3;
    case 229: return 0xA1;
    case 230: return 0xA5;
    case 231: return 0x5C;
    default: return 0;
  }
}

uint8_t GenericVk(uint8_t vk) {
  switch (vk) {
    case 0xA0: case 0xA1: return 0x10;
    case 0xA2: case 0xA3: return 0x11;
    case 0xA4: case 0xA5: return 0x12;
    default: return vk;
  }
}

void SetKey(uint8_t vk, bool down) {
  if (down && g_key_down[vk] == 0) {
    g_key_pressed_since[vk] = 1;
    g_key_toggled[vk] = g_key_toggled[vk] ? 0 : 1;
  }
  g_key_down[vk] = down ? 1 : 0;
}

uint32_t MouseKeys() {
  return (g_key_down[0x01] ? 1u : 0u) | (g_key_down[0x02] ? 2u : 0u) | (g_key_down[0x10] ? 4u : 0u) |
         (g_key_down[0x11] ? 8u : 0u) | (g_key_down[0x04] ? 0x10u : 0u);
}

void ActivateApp(uint32_t hwnd, bool active) {
  bool changed = false;
  {
    std::lock_guard lock(g_mu);
    if (active && g_active != hwnd) {
      g_focus = g_active = hwnd;
      changed = true;
    } else if (!active && g_active == hwnd) {
      g_focus = g_active = 0;
      changed = true;
    }
  }
  if (!changed) return;
  WatchdogAppActive(active);
  Post(hwnd, WM_ACTIVATEAPP, active ? 1 : 0, 0);
  Post(hwnd, WM_ACTIVATE, active ? 1 : 0, 0);
  Post(hwnd, active ? WM_SETFOCUS : WM_KILLFOCUS, 0, 0);
}

bool TakeHostCommand(uint32_t hwnd, bool minimise) {
  std::lock_guard lock(g_mu);
  Window* w = Win(hwnd);
  if (!w) return false;
  // Host commands the game kept from DefWindowProcA are passed over; a
  // command of the game's own (SendMessage of WM_SYSCOMMAND) finds none
  // of its kind and goes to the host.
  auto& pending = w->host_commands;
  while (!pending.empty()) {
    const bool kind = pending.front();
    pending.pop_front();
    if (kind == minimise) return true;
  }
  return false;
}

bool ClientPoint(uint32_t hwnd, float x, float y, int* cx, int* cy) {
  SDL_Window* sdl = nullptr;
  int gw = 0, gh = 0;
  {
    std::lock_guard lock(g_mu);
    if (Window* w = Win(hwnd)) {
      sdl = w->sdl;
      GameClientSize(*w, &gw, &gh);
    }
  }
  int ww = 0, wh = 0;
  if (sdl && SDL_GetWindowSize(sdl, &ww, &wh) && ww > 0 && wh > 0 && gw > 0 && gh > 0 && (gw != ww || gh != wh)) {
    gfx::FramePoint(gw, gh, ww, wh, x, y, cx, cy);
    return true;
  }
  *cx = Whole(x);
  *cy = Whole(y);
  return false;
}

// A key held over that the host no longer holds was let go of away from
// the game, which Windows does not tell it; only the raw input records
// see it go up.
void ForgetHeldKeysLetGo() {
  if (!g_held_over.any) return;
  g_held_over.any = false;
  for (int vk = 0; vk < 256; ++vk) {
    if (!g_held_over.held[vk]) continue;
    if (StillHeld(g_held_over.hwnd, uint8_t(vk))) {
      g_held_over.any = true;
      continue;
    }
    g_held_over.held[vk] = false;
    bool ext = false;
    const uint8_t scan = ScanCodeForVk(uint8_t(vk), &ext);
    EmitRawInput(RawInput::kKey, uint8_t(scan | (ext ? 0x80 : 0)), 0);
  }
}

void SetRawInputSink(RawInputSink sink) { g_raw_sink = sink; }

namespace hle {
void SetWindowSizeHook(void (*hook)(uint32_t hwnd)) { g_size_hook.store(hook, std::memory_order_release); }
}  // namespace hle

void EmitRawInput(RawInput::Kind kind, uint8_t code, int32_t value) {
  if (RawInputSink sink = g_raw_sink.load()) sink(RawInput{kind, code, value, TickCount()});
}

void HandleSdlEvent(const SDL_Event& e) {
  if (e.type == SDL_EVENT_QUIT) {
    std::lock_guard lock(g_mu);
    for (auto& [h, w] : g_windows)
      if (w.sdl) Post(h, WM_CLOSE, 0, 0);
    return;
  }
  uint32_t id = 0;
  switch (e.type) {
    case SDL_EVENT_KEY_DOWN: case SDL_EVENT_KEY_UP: id = e.key.windowID; break;
    case SDL_EVENT_MOUSE_MOTION: id = e.motion.windowID; break;
    case SDL_EVENT_MOUSE_BUTTON_DOWN: case SDL_EVENT_MOUSE_BUTTON_UP: id = e.button.windowID; break;
    case SDL_EVENT_MOUSE_WHEEL: id = e.wheel.windowID; break;
    default:
      if (e.type >= SDL_EVENT_WINDOW_FIRST && e.type <= SDL_EVENT_WINDOW_LAST) id = e.window.windowID;
      break;
  }
  const uint32_t hwnd = id ? HwndForSdl(id) : 0;
  if (hwnd == 0) return;
  switch (e.type) {
    case SDL_EVENT_WINDOW_RESIZED: Resize(hwnd, e.window.data1, e.window.data2); break;
    case SDL_EVENT_WINDOW_PIXEL_SIZE_CHANGED:
      if (auto hook = g_size_hook.load(std::memory_order_acquire)) hook(hwnd);
      break;
    case SDL_EVENT_WINDOW_MINIMIZED:
    case SDL_EVENT_WINDOW_RESTORED: {
      // Compared with the state last asked for, not the one the guest has
      // reached: a minimise and a restore that both come while the guest
      // is not pumping are both delivered, in order. Each is noted as the
      // host's own, so that DefWindowProcA carrying it out does not ask the
      // host for it again: that request came back as a new event, and the
      // window went on minimising and restoring by itself.
      const bool minimized = e.type == SDL_EVENT_WINDOW_MINIMIZED;
      bool differs;
      {
        std::lock_guard lock(g_mu);
        Window* w = Win(hwnd);
        differs = w && w->host_minimized != minimized;
        if (differs) {
          w->host_minimized = minimized;
          // A game that never passes them on keeps only the latest few.
          if (w->host_commands.size() >= kHostCommandsKept) w->host_commands.pop_front();
          w->host_commands.push_back(minimized);
        }
      }
      if (differs) Post(hwnd, WM_SYSCOMMAND, minimized ? SC_MINIMIZE : SC_RESTORE, 0);
      break;
    }
    case SDL_EVENT_WINDOW_MOUSE_LEAVE: g_pointer_inside = false; break;
    case SDL_EVENT_WINDOW_FOCUS_GAINED:
      AttachClip();
      ActivateApp(hwnd, true);
      break;
    case SDL_EVENT_WINDOW_FOCUS_LOST:
      for (auto& k : g_key_down) k = 0;
      ActivateApp(hwnd, false);
      break;
    case SDL_EVENT_WINDOW_CLOSE_REQUESTED: Post(hwnd, WM_CLOSE, 0, 0); break;
    case SDL_EVENT_WINDOW_ENTER_FULLSCREEN: FullscreenEvent(hwnd, false); break;
    case SDL_EVENT_WINDOW_LEAVE_FULLSCREEN: FullscreenEvent(hwnd, true); break;
    case SDL_EVENT_KEY_DOWN:
    case SDL_EVENT_KEY_UP: Key(hwnd, e.key); break;
    case SDL_EVENT_MOUSE_MOTION: Motion(hwnd, e.motion); break;
    case SDL_EVENT_MOUSE_BUTTON_DOWN:
    case SDL_EVENT_MOUSE_BUTTON_UP: Button(hwnd, e.button); break;
    case SDL_EVENT_MOUSE_WHEEL: Wheel(hwnd, e.wheel); break;
    default: break;
  }
}

}  // namespace talvo
