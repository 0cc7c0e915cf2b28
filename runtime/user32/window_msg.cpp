// user32 message queues: one per guest thread, posting and sending,
// retrieval with filters (posted messages, then WM_QUIT, then input, then
// WM_PAINT, then one due timer), dispatch and translation, the waits of
// GetMessageA and MsgWaitForMultipleObjects, timers, hot keys and the hook
// stubs.
#include <SDL3/SDL.h>

#include <chrono>
#include <thread>

#include "image/log.h"
#include "runtime/core/end_signals.h"
#include "runtime/core/hle.h"
#include "runtime/core/process.h"
#include "runtime/core/stall.h"
#include "runtime/kernel32/kernel32.h"
#include "runtime/user32/user32.h"

namespace talvo {

std::condition_variable_any g_queue_cv;
std::map<uint32_t, Queue> g_queues;
std::vector<Timer> g_timers;
std::vector<HotKey> g_hotkeys;

uint32_t CurrentThreadId() {
  Thread* t = t_current;
  return t ? t->id : 0;
}

namespace {

using hle::Arg;

uint32_t g_next_timer_id = 0x7F00;
uint32_t g_next_hook = 0xF00010;

// A window filter of -1 takes only the thread's own messages (those posted
// with no window).
constexpr uint32_t kThreadMessages = 0xFFFFFFFFu;

bool Matches(const Msg& m, uint32_t hwnd, uint32_t min, uint32_t max) {
  if (hwnd == kThreadMessages) {
    if (m.hwnd != 0) return false;
  } else if (hwnd != 0 && m.hwnd != hwnd) {
    return false;
  }
  return (min == 0 && max == 0) || (min <= m.message && m.message <= max);
}

Msg MakeMsg(uint32_t hwnd, uint32_t message, uint32_t wParam, uint32_t lParam) {
  return {hwnd, message, wParam, lParam, TickCount(), g_mouse_x.load(), g_mouse_y.load()};
}

}  // namespace

void PostTo(uint32_t thread, const Msg& m) {
  {
    std::lock_guard lock(g_mu);
    g_queues[thread].msgs.push_back(m);
  }
  g_queue_cv.notify_all();
}

namespace {

// Queues a message in the posted or the input queue of the window's thread
// (the caller's for no window).
void Enqueue(uint32_t hwnd, uint32_t message, uint32_t wParam, uint32_t lParam, std::deque<Msg> Queue::*which) {
  const Msg m = MakeMsg(hwnd, message, wParam, lParam);
  {
    std::lock_guard lock(g_mu);
    Window* w = Win(hwnd);
    (g_queues[w ? w->thread : CurrentThreadId()].*which).push_back(m);
  }
  g_queue_cv.notify_all();
}

}  // namespace

void Post(uint32_t hwnd, uint32_t message, uint32_t wParam, uint32_t lParam) {
  Enqueue(hwnd, message, wParam, lParam, &Queue::msgs);
}

void PostInput(uint32_t hwnd, uint32_t message, uint32_t wParam, uint32_t lParam) {
  Enqueue(hwnd, message, wParam, lParam, &Queue::input);
}

uint32_t Send(uint32_t hwnd, uint32_t message, uint32_t wParam, uint32_t lParam) {
  uint32_t proc;
  {
    std::lock_guard lock(g_mu);
    Window* w = Win(hwnd);
    if (!w) return 0;
    const uint32_t me = CurrentThreadId();
    if (w->thread != me)
      WarnF("SendMessage %X to hwnd %X owned by thread %X from thread %X: delivered on the calling thread\n", message,
            hwnd, w->thread, me);
    proc = w->wndproc;
  }
  return CallGuest(CurrentThread()->ctx, proc, {hwnd, message, wParam, lParam});
}

namespace {
// Messages sent and not yet taken, in any queue: most calls find none
// without the lock.
std::atomic<int> g_sent_waiting{0};
}  // namespace

void DeliverSentMessages() {
  if (g_sent_waiting.load(std::memory_order_relaxed) == 0) return;
  const uint32_t me = CurrentThreadId();
  for (;;) {
    std::shared_ptr<SentMessage> m;
    {
      std::lock_guard lock(g_mu);
      auto q = g_queues.find(me);
      if (q == g_queues.end() || q->second.sent.empty()) return;
      m = q->second.sent.front();
      q->second.sent.pop_front();
      m->taken = true;
      g_sent_waiting.fetch_sub(1);
    }
    const uint32_t result = Send(m->hwnd, m->message, m->wParam, m->lParam);
    {
      std::lock_guard lock(g_mu);
      m->result = result;
      m->done = true;
    }
    g_queue_cv.notify_all();
  }
}

namespace {

// Sends a message to a window of another thread and waits for its answer
// until the deadline (0 when there was none, or the window is gone).
uint32_t SendToItsThread(uint32_t hwnd, uint32_t message, uint32_t wParam, uint32_t lParam,
                         std::chrono::steady_clock::time_point deadline) {
  auto m = std::make_shared<SentMessage>(SentMessage{hwnd, message, wParam, lParam});
  std::unique_lock lock(g_mu);
  const Window* w = Win(hwnd);
  if (!w) return 0;
  const uint32_t thread = w->thread;
  g_queues[thread].sent.push_back(m);
  g_sent_waiting.fetch_add(1);
  g_queue_cv.notify_all();
  if (!g_queue_cv.wait_until(lock, deadline, [&] { return m->done; }) && !m->taken) {
    std::erase(g_queues[thread].sent, m);
    g_sent_waiting.fetch_sub(1);
  }
  return m->result;
}

// At a logoff: WM_QUERYENDSESSION to every top-level window, then
// WM_ENDSESSION. The logoff a signal raises cannot be cancelled (as a forced
// one), so every window is told the session ends whatever it answered
// (WM_ENDSESSION's documentation: "the session can end any time after all
// applications have returned from processing this message").
void AskWindowsToEndSession() {
  constexpr uint32_t kEndSessionLogoff = 0x80000000u;
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(kEndSignalGraceSeconds);
  std::vector<uint32_t> windows;
  {
    std::lock_guard lock(g_mu);
    for (const auto& [hwnd, w] : g_windows)
      if (!w.destroying && !(w.style & WS_CHILD)) windows.push_back(hwnd);
  }
  for (const uint32_t hwnd : windows) SendToItsThread(hwnd, WM_QUERYENDSESSION, 0, kEndSessionLogoff, deadline);
  for (const uint32_t hwnd : windows) SendToItsThread(hwnd, WM_ENDSESSION, 1, kEndSessionLogoff, deadline);
}

struct InstallEndSessionHandler {
  InstallEndSessionHandler() { hle::SetEndSessionHandler(AskWindowsToEndSession); }
} g_install_end_session_handler;

}  // namespace

namespace {

// The first message of the deque the filter takes, removed if asked.
bool TakeFirst(std::deque<Msg>& msgs, uint32_t hwnd, uint32_t min, uint32_t max, bool remove, Msg* out) {
  for (auto it = msgs.begin(); it != msgs.end(); ++it) {
    if (!Matches(*it, hwnd, min, max)) continue;
    *out = *it;
    if (remove) msgs.erase(it);
    return true;
  }
  return false;
}

}  // namespace

// GetMessage's documented order: sent messages (delivered before this),
// posted messages, input (hardware) messages, WM_PAINT, WM_TIMER. WM_QUIT,
// which every filter takes (PeekMessage: "always retrieves WM_QUIT
// messages"), comes once no posted message is left.
bool TakeMessage(uint32_t hwnd, uint32_t min, uint32_t max, bool remove, Msg* out) {
  std::lock_guard lock(g_mu);
  const uint32_t me = CurrentThreadId();
  Queue& q = g_queues[me];
  if (TakeFirst(q.msgs, hwnd, min, max, remove, out)) return true;
  if (q.quit) {
    *out = MakeMsg(0, WM_QUIT, q.quit_code, 0);
    if (remove) q.quit = false;
    return true;
  }
  if (TakeFirst(q.input, hwnd, min, max, remove, out)) return true;
  for (auto& [h, w] : g_windows) {
    if (!w.update_pending || !w.visible || w.thread != me) continue;
    const Msg m = MakeMsg(h, WM_PAINT, 0, 0);
    if (Matches(m, hwnd, min, max)) {
      *out = m;
      return true;
    }
  }
  const uint32_t now = TickCount();
  for (Timer& t : g_timers) {
    if (t.thread != me || t.due > now) continue;
    Msg m = MakeMsg(t.hwnd, WM_TIMER, t.id, t.proc);
    m.time = now;
    if (!Matches(m, hwnd, min, max)) continue;
    *out = m;
    if (remove) t.due = uint64_t(now) + t.interval;
    return true;
  }
  return false;
}

void PutMsg(uint32_t a, const Msg& m) {
  const uint32_t words[7] = {m.hwnd, m.message, m.wParam, m.lParam, m.time, uint32_t(m.pt_x), uint32_t(m.pt_y)};
  for (int i = 0; i < 7; ++i) Wr32(a + 4 * uint32_t(i), words[i]);
}

namespace {

uint32_t hle_PeekMessageA(Ctx& c) {
  stall::Pumped();
  PumpHostEvents();
  DeliverSentMessages();
  Msg m;
  if (!TakeMessage(Arg(c, 1), Arg(c, 2), Arg(c, 3), (Arg(c, 4) & 1) != 0, &m)) return 0;
  PutMsg(Arg(c, 0), m);
  return 1;
}

// A window filter naming no live window (never made, or destroyed,
// perhaps while the caller waited); g_mu held.
bool FilterGone(uint32_t hwnd) { return hwnd != 0 && hwnd != kThreadMessages && !Win(hwnd); }

// GetMessage: "If there is an error, the return value is -1. For example,
// the function fails if hWnd is an invalid window handle" -- so a loop
// `while (GetMessage(...) > 0)` on a window that is gone ends.
uint32_t hle_GetMessageA(Ctx& c) {
  const uint32_t msg = Arg(c, 0), hwnd = Arg(c, 1), min = Arg(c, 2), max = Arg(c, 3);
  stall::Pumped();
  Msg m;
  auto gone = [&] {
    std::lock_guard lock(g_mu);
    if (!FilterGone(hwnd)) return false;
    hle::SetLastError(1400);  // ERROR_INVALID_WINDOW_HANDLE
    return true;
  };
  for (;;) {
    if (gone()) return 0xFFFFFFFFu;
    PumpHostEvents();
    DeliverSentMessages();
    if (OnMainThread() && g_sdl_up) {
      if (gone()) return 0xFFFFFFFFu;
      if (TakeMessage(hwnd, min, max, true, &m)) break;
      SDL_WaitEventTimeout(nullptr, 10);
    } else {
      // Taken and waited for under one hold of the lock: no post is missed.
      std::unique_lock lock(g_mu);
      if (FilterGone(hwnd)) continue;
      if (TakeMessage(hwnd, min, max, true, &m)) break;
      g_queue_cv.wait_for(lock, std::chrono::milliseconds(10));
    }
  }
  PutMsg(msg, m);
  return m.message == WM_QUIT ? 0 : 1;
}

uint32_t hle_PostMessageA(Ctx& c) {
  const uint32_t hwnd = Arg(c, 0);
  if (hwnd == 0) {
    PostTo(CurrentThreadId(), MakeMsg(0, Arg(c, 1), Arg(c, 2), Arg(c, 3)));
    return 1;
  }
  {
    std::lock_guard lock(g_mu);
    if (!Win(hwnd)) {
      hle::SetLastError(1400);  // ERROR_INVALID_WINDOW_HANDLE
      return 0;
    }
  }
  Post(hwnd, Arg(c, 1), Arg(c, 2), Arg(c, 3));
  return 1;
}

uint32_t hle_PostQuitMessage(Ctx& c) {
  {
    std::lock_guard lock(g_mu);
    Queue& q = g_queues[CurrentThreadId()];
    q.quit = true;
    q.quit_code = Arg(c, 0);
  }
  g_queue_cv.notify_all();
  return 0;
}

// Windows fails a SendMessage to a window that is gone with 0 and
// ERROR_INVALID_WINDOW_HANDLE, as PostMessage: the last error is how a game
// tells a dead window from a window procedure's 0.
uint32_t hle_SendMessageA(Ctx& c) {
  const uint32_t hwnd = Arg(c, 0);
  {
    std::lock_guard lock(g_mu);
    if (!Win(hwnd)) {
      hle::SetLastError(1400);  // ERROR_INVALID_WINDOW_HANDLE
      return 0;
    }
  }
  return Send(hwnd, Arg(c, 1), Arg(c, 2), Arg(c, 3));
}

uint32_t hle_DispatchMessageA(Ctx& c) {
  const uint32_t a = Arg(c, 0);
  const uint32_t hwnd = Rd32(a), message = Rd32(a + 4), wParam = Rd32(a + 8), lParam = Rd32(a + 12),
                 time = Rd32(a + 16);
  if (message == WM_TIMER && lParam != 0) return CallGuest(c, lParam, {hwnd, WM_TIMER, wParam, time});
  if (hwnd == 0) return 0;
  return Send(hwnd, message, wParam, lParam);
}

// The characters of the keys TranslateMessage knows besides the letters
// and the keypad digits: {vk, plain, shifted}.
constexpr uint8_t kCharKeys[][3] = {
    {0x30, '0', ')'},  {0x31, '1', '!'},  {0x32, '2', '@'},  {0x33, '3', '#'},   {0x34, '4', '$'},
    {0x35, '5', '%'},  {0x36, '6', '^'},  {0x37, '7', '&'},  {0x38, '8', '*'},   {0x39, '9', '('},
    {0xBD, '-', '_'},  {0xBB, '=', '+'},  {0xDB, '[', '{'},  {0xDD, ']', '}'},   {0xDC, '\\', '|'},
    {0xBA, ';', ':'},  {0xDE, '\'', '"'}, {0xC0, '`', '~'},  {0xBC, ',', '<'},   {0xBE, '.', '>'},
    {0xBF, '/', '?'},  {0x20, ' ', ' '},  {0x0D, 0x0D, 0x0D}, {0x08, 0x08, 0x08}, {0x09, 0x09, 0x09},
    {0x1B, 0x1B, 0x1B}, {0x6A, '*', '*'}, {0x6B, '+', '+'},  {0x6D, '-', '-'},   {0x6F, '/', '/'},
    {0x6E, '.', '.'},
};

uint32_t hle_TranslateMessage(Ctx& c) {
  const uint32_t a = Arg(c, 0);
  const uint32_t hwnd = Rd32(a), message = Rd32(a + 4), vk = Rd32(a + 8), lParam = Rd32(a + 12);
  if (message != WM_KEYDOWN && message != WM_SYSKEYDOWN) return 0;
  const bool shift = g_key_down[0x10], ctrl = g_key_down[0x11], caps = g_key_toggled[0x14],
             numlock = g_key_toggled[0x90];
  uint32_t ch = 0;
  if (vk >= 0x41 && vk <= 0x5A) {
    ch = ctrl ? vk - 64 : (shift != caps ? vk : vk + 32);
  } else if (vk >= 0x60 && vk <= 0x69 && numlock) {
    ch = vk - 48;
  } else {
    for (const auto& row : kCharKeys)
      if (row[0] == vk) ch = shift ? row[2] : row[1];
  }
  if (ch == 0) return 0;
  Post(hwnd, message == WM_SYSKEYDOWN ? WM_SYSCHAR : WM_CHAR, ch, lParam);
  return 1;
}

uint32_t hle_Zero(Ctx&) { return 0; }

uint32_t hle_MsgWaitForMultipleObjects(Ctx& c) {
  const uint32_t count = Arg(c, 0), handles = Arg(c, 1), wait_all = Arg(c, 2), ms = Arg(c, 3);
  const uint32_t wait = hle::ProcAddress(hle::ModuleHandle("kernel32.dll"), "WaitForMultipleObjects");
  const auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(ms);
  for (;;) {
    PumpHostEvents();
    {
      std::lock_guard lock(g_mu);
      const Queue& q = g_queues[CurrentThreadId()];
      if (!q.msgs.empty() || !q.input.empty() || !q.sent.empty() || q.quit) return count;
    }
    if (count != 0) {
      const uint32_t r = CallGuest(c, wait, {count, handles, wait_all, 0});
      if (r != 258) return r;
    }
    if (ms != 0xFFFFFFFFu && std::chrono::steady_clock::now() >= deadline) return 258;
    if (OnMainThread() && g_sdl_up)
      SDL_WaitEventTimeout(nullptr, 1);
    else
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

// The guest thread that receives a window's timers and hot keys (the
// caller's for hwnd 0); false for a handle naming no live window. g_mu held.
bool ReceiverLocked(uint32_t hwnd, uint32_t* thread) {
  if (hwnd == 0) {
    *thread = CurrentThreadId();
    return true;
  }
  Window* w = Win(hwnd);
  if (!w) {
    hle::SetLastError(1400);  // ERROR_INVALID_WINDOW_HANDLE
    return false;
  }
  *thread = w->thread;
  return true;
}

uint32_t hle_SetTimer(Ctx& c) {
  const uint32_t hwnd = Arg(c, 0), ms = Arg(c, 2), proc = Arg(c, 3);
  uint32_t id = Arg(c, 1);
  std::lock_guard lock(g_mu);
  uint32_t thread;
  if (!ReceiverLocked(hwnd, &thread)) return 0;
  if (hwnd == 0) id = ++g_next_timer_id;
  const uint32_t interval = ms < 10 ? 10 : (ms > 0x7FFFFFFFu ? 0x7FFFFFFFu : ms);
  const Timer t{hwnd, id, interval, proc, thread, uint64_t(TickCount()) + interval};
  bool replaced = false;
  for (Timer& old : g_timers)
    if (old.hwnd == hwnd && old.id == id) {
      old = t;
      replaced = true;
      break;
    }
  if (!replaced) g_timers.push_back(t);
  return hwnd ? 1 : id;
}

uint32_t hle_KillTimer(Ctx& c) {
  const uint32_t hwnd = Arg(c, 0), id = Arg(c, 1);
  std::lock_guard lock(g_mu);
  for (auto it = g_timers.begin(); it != g_timers.end(); ++it)
    if (it->hwnd == hwnd && it->id == id) {
      g_timers.erase(it);
      return 1;
    }
  return 0;
}

uint32_t hle_RegisterHotKey(Ctx& c) {
  const uint32_t hwnd = Arg(c, 0), id = Arg(c, 1), mods = Arg(c, 2), vk = Arg(c, 3);
  std::lock_guard lock(g_mu);
  uint32_t thread;
  if (!ReceiverLocked(hwnd, &thread)) return 0;
  for (const HotKey& k : g_hotkeys)
    if ((k.hwnd == hwnd && k.id == id) || (k.vk == vk && (k.modifiers & 7) == (mods & 7))) {
      hle::SetLastError(1409);  // ERROR_HOTKEY_ALREADY_REGISTERED
      return 0;
    }
  g_hotkeys.push_back({hwnd, id, mods, vk, thread});
  return 1;
}

uint32_t hle_UnregisterHotKey(Ctx& c) {
  const uint32_t hwnd = Arg(c, 0), id = Arg(c, 1);
  std::lock_guard lock(g_mu);
  for (auto it = g_hotkeys.begin(); it != g_hotkeys.end(); ++it)
    if (it->hwnd == hwnd && it->id == id) {
      g_hotkeys.erase(it);
      return 1;
    }
  hle::SetLastError(1419);  // ERROR_HOTKEY_NOT_REGISTERED
  return 0;
}

uint32_t hle_SetWindowsHookExA(Ctx& c) {
  if (g_trace) TraceF("  SetWindowsHookExA(type %d, proc %08X): ignored\n", int32_t(Arg(c, 0)), Arg(c, 1));
  std::lock_guard lock(g_mu);
  g_next_hook += 16;
  return g_next_hook;
}

hle::Registrar r1("user32.dll", "PeekMessageA", 5, hle_PeekMessageA);
hle::Registrar r2("user32.dll", "GetMessageA", 4, hle_GetMessageA);
hle::Registrar r3("user32.dll", "PostMessageA", 4, hle_PostMessageA);
hle::Registrar r4("user32.dll", "PostQuitMessage", 1, hle_PostQuitMessage);
hle::Registrar r5("user32.dll", "SendMessageA", 4, hle_SendMessageA);
hle::Registrar r6("user32.dll", "DispatchMessageA", 1, hle_DispatchMessageA);
hle::Registrar r7("user32.dll", "TranslateMessage", 1, hle_TranslateMessage);
hle::Registrar r8("user32.dll", "TranslateAcceleratorA", 3, hle_Zero);
hle::Registrar r9("user32.dll", "IsDialogMessageA", 2, hle_Zero);
hle::Registrar r10("user32.dll", "MsgWaitForMultipleObjects", 5, hle_MsgWaitForMultipleObjects);
hle::Registrar r11("user32.dll", "SetTimer", 4, hle_SetTimer);
hle::Registrar r12("user32.dll", "KillTimer", 2, hle_KillTimer);
hle::Registrar r13("user32.dll", "RegisterHotKey", 4, hle_RegisterHotKey);
hle::Registrar r14("user32.dll", "UnregisterHotKey", 2, hle_UnregisterHotKey);
hle::Registrar r15("user32.dll", "SetWindowsHookExA", 4, hle_SetWindowsHookExA);
hle::Registrar r16("user32.dll", "CallNextHookEx", 4, hle_Zero);

}  // namespace
}  // namespace talvo
