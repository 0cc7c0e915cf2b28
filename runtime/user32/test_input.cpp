// Scripted test input (TEST_INPUT, TEST_INPUT_FOLLOW), scheduled focus
// changes (TEST_FOCUS) and a main-thread stall (TEST_STALL), all run by the
// pump on the main thread. Scripted actions become SDL events handed to the
// same handling as real host events, so the guest sees what a user would
// produce.
#include "runtime/user32/test_input.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "image/log.h"
#include "runtime/core/process.h"
#include "runtime/user32/present.h"
#include "runtime/user32/user32.h"

namespace talvo {

namespace {

// The number parsers used here accept "nan" and "inf". A NaN time would break the ordering
// SortPending relies on, so parsed doubles are checked with this before use.
bool Finite(double v) { return std::isfinite(v); }

// Saturates instead of wrapping: "99999999999" gives INT32_MAX. Text without leading digits gives
// 0.
int32_t ToInt(const char* s) {
  const long v = std::strtol(s, nullptr, 10);
  return int32_t(std::clamp<long>(v, INT32_MIN, INT32_MAX));
}

// Zeroes the whole union, so a field the caller leaves unset reads as 0 and not as stack garbage.
SDL_Event Blank(uint32_t type) {
  SDL_Event e;
  std::memset(&e, 0, sizeof e);
  e.type = type;
  return e;
}

bool IsMotion(const SDL_Event& e) { return e.type == SDL_EVENT_MOUSE_MOTION; }

// The last live window with a host window, in handle order; 0 for none.
uint32_t LastHostWindow(SDL_Window** sdl) {
  // InjectTestFocus calls this with g_mu already held, so g_mu must allow its owning thread to
  // lock it again.
  std::lock_guard lock(g_mu);
  for (auto it = g_windows.rbegin(); it != g_windows.rend(); ++it)
    if (it->second.sdl) {
      if (sdl) *sdl = it->second.sdl;
      return it->first;
    }
  return 0;
}

// Scripted events are queued without a window and get one only on delivery. The id sits in a
// different member for each event family; the default covers the minimize, restore, focus and
// resize events.
void SetWindowId(SDL_Event& e, uint32_t id) {
  switch (e.type) {
    case SDL_EVENT_KEY_DOWN: case SDL_EVENT_KEY_UP: e.key.windowID = id; break;
    case SDL_EVENT_MOUSE_MOTION: e.motion.windowID = id; break;
    case SDL_EVENT_MOUSE_BUTTON_DOWN: case SDL_EVENT_MOUSE_BUTTON_UP: e.button.windowID = id; break;
    case SDL_EVENT_MOUSE_WHEEL: e.wheel.windowID = id; break;
    default: e.window.windowID = id; break;
  }
}

// Reads one line of at most TestScript::kMaxLine characters into out
// (without its line feed), consuming longer lines whole. Returns the bytes
// consumed, 0 at the end of the file; *complete tells whether the line ended
// in a line feed, *too_long whether it was cut.
size_t ReadLine(FILE* f, std::string* out, bool* complete, bool* too_long) {
  char buf[256];
  size_t consumed = 0;
  out->clear();
  *complete = false;
  *too_long = false;
  // A line longer than the buffer arrives in pieces: 600 characters and a line feed come as 255,
  // 255 and 91 bytes, all added to consumed.
  while (std::fgets(buf, sizeof buf, f)) {
    const size_t n = std::strlen(buf);
    consumed += n;
    const bool lf = n > 0 && buf[n - 1] == '\n';
    // Once the line is cut, later pieces are counted but no longer stored, which bounds the memory
    // a huge line can take.
    if (!*too_long) out->append(buf, lf ? n - 1 : n);
    if (out->size() > TestScript::kMaxLine) {
      *too_long = true;
      // The start is kept only for the caller's warning.
      out->resize(40);
    }
    if (lf) {
      *complete = true;
      break;
    }
  }
  // The line feed counts too, so an empty line returns 1 and cannot be mistaken for the end of the
  // file.
  return consumed;
}

}  // namespace

// Only shot events own memory, the name from strdup. Entries before next_ were handed out by
// TakeDue and their names belong to its caller, so freeing starts at next_.
TestScript::~TestScript() {
  for (size_t i = next_; i < q_.size(); ++i)
    if (q_[i].event.type == SDL_EVENT_USER) std::free(q_[i].event.user.data1);
}

// Appends without regard to time; SortPending must run before the next TakeDue, which stops at the
// first entry not yet due.
void TestScript::Add(double t, const SDL_Event& e) { q_.push_back(TestEvent{t, e}); }

// Entries before next_ are already taken and must not move. The sort is stable so that events with
// equal times keep their script order.
void TestScript::SortPending() {
  std::stable_sort(q_.begin() + ptrdiff_t(next_), q_.end(),
                   [](const TestEvent& a, const TestEvent& b) { return a.time < b.time; });
}

// Line format: [+]seconds verb [a [b]], with # starting a comment. A leading + adds base: "+1.5"
// read by PollFollow at 12.0 s runs at 13.5 s, while Load passes base 0, which makes + meaningless
// there.
void TestScript::ParseLine(const char* raw, double base) {
  std::string line(raw);
  if (size_t hash = line.find('#'); hash != std::string::npos) line.resize(hash);
  while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.pop_back();
  const char* p = line.c_str();
  while (*p == ' ' || *p == '\t') ++p;
  const bool relative = *p == '+';
  if (relative) ++p;
  double t = 0;
  char verb[32] = {}, a[64] = {}, b[64] = {};
  // The count includes the time and the verb, so n == 4 means two arguments; further words are
  // ignored. Blank lines, comments and lines not starting with a number and a verb are dropped
  // silently.
  const int n = std::sscanf(p, "%lf %31s %63s %63s", &t, verb, a, b);
  if (n < 2) return;
  auto bad = [&] { WarnF("TEST_INPUT: bad line: %s\n", raw); };
  if (!Finite(t)) return bad();
  if (relative) t += base;
  const std::string v = verb;

  // Reaches an absolute position with relative moves: three large ones push the cursor to the top
  // left corner, then steps of at most 200 per axis walk out. "2 goto 450 100" homes at 2.0, 2.1
  // and 2.2, then moves (200,100) at 2.3, (200,0) at 2.4 and (50,0) at 2.5.
  if (v == "goto" && n == 4) {
    double x = std::atof(a), y = std::atof(b);
    if (!Finite(x) || !Finite(y)) return bad();
    // A cursor moves inside the desktop: no longer walk than across it.
    x = std::clamp(x, 0.0, double(std::max<int32_t>(g_display_w, 1)));
    y = std::clamp(y, 0.0, double(std::max<int32_t>(g_display_h, 1)));
    for (int i = 0; i < 3; ++i) {
      SDL_Event e = Blank(SDL_EVENT_MOUSE_MOTION);
      e.motion.xrel = e.motion.yrel = -4000;
      Add(t + 0.1 * i, e);
    }
    double u = t + 0.3;
    while (x > 0 || y > 0) {
      SDL_Event e = Blank(SDL_EVENT_MOUSE_MOTION);
      const double sx = std::min(x, 200.0), sy = std::min(y, 200.0);
      e.motion.xrel = float(std::max(sx, 0.0));
      e.motion.yrel = float(std::max(sy, 0.0));
      Add(u, e);
      x -= sx;
      y -= sy;
      u += 0.1;
    }
    return;
  }
  if ((v == "minimize" || v == "restore") && n >= 2) {
    Add(t, Blank(v == "minimize" ? SDL_EVENT_WINDOW_MINIMIZED : SDL_EVENT_WINDOW_RESTORED));
    return;
  }
  if (v == "focus" && n == 3) {
    // Any word other than "out" means focus gained.
    Add(t, Blank(std::strcmp(a, "out") == 0 ? SDL_EVENT_WINDOW_FOCUS_LOST : SDL_EVENT_WINDOW_FOCUS_GAINED));
    return;
  }
  if (v == "resize" && n == 4) {
    SDL_Event e = Blank(SDL_EVENT_WINDOW_RESIZED);
    e.window.data1 = ToInt(a);
    e.window.data2 = ToInt(b);
    Add(t, e);
    return;
  }
  // The modifiers travel only in the event's mod field; no key events are made for them. They are
  // found as substrings, so "ctrl+shift" sets both, and unknown modifier words are ignored.
  if (v == "chord" && n == 4) {
    const SDL_Scancode sc = SDL_GetScancodeFromName(b);
    if (sc == SDL_SCANCODE_UNKNOWN) {
      WarnF("TEST_INPUT: unknown key %s\n", b);
      return;
    }
    const std::string mods = a;
    SDL_Keymod mod = 0;
    if (mods.find("ctrl") != std::string::npos) mod |= SDL_KMOD_LCTRL;
    if (mods.find("gui") != std::string::npos) mod |= SDL_KMOD_LGUI;
    if (mods.find("alt") != std::string::npos) mod |= SDL_KMOD_LALT;
    if (mods.find("shift") != std::string::npos) mod |= SDL_KMOD_LSHIFT;
    SDL_Event e = Blank(SDL_EVENT_KEY_DOWN);
    e.key.scancode = sc;
    e.key.mod = mod;
    e.key.down = true;
    Add(t, e);
    e.type = SDL_EVENT_KEY_UP;
    e.key.down = false;
    Add(t + 0.08, e);
    return;
  }
  if (v == "shot" && n == 3) {
    // A user event serves as an internal marker here: InjectTestInput turns it into RequestShot
    // and never passes it to HandleSdlEvent. The name is copied to the heap because a is a local
    // buffer.
    SDL_Event e = Blank(SDL_EVENT_USER);
    e.user.code = 1;
    e.user.data1 = strdup(a);
    Add(t, e);
    return;
  }
  if ((v == "pointer" || v == "move") && n == 4) {
    const double x = std::atof(a), y = std::atof(b);
    if (!Finite(x) || !Finite(y) || std::fabs(x) > kMaxCoordinate || std::fabs(y) > kMaxCoordinate) return bad();
    SDL_Event e = Blank(SDL_EVENT_MOUSE_MOTION);
    // "pointer" gives an absolute position, marked by kScriptedPointer in which; "move" gives a
    // relative one and leaves which at 0.
    if (v == "pointer") {
      e.motion.which = kScriptedPointer;
      e.motion.x = float(x);
      e.motion.y = float(y);
    } else {
      e.motion.xrel = float(x);
      e.motion.yrel = float(y);
    }
    Add(t, e);
    return;
  }
  if ((v == "click" || v == "dblclick") && n >= 2) {
    const uint8_t button = n >= 3 && std::strcmp(a, "right") == 0 ? 3 : 1;
    const int clicks = v == "dblclick" ? 2 : 1;
    // A double click at t presses at t and t + 0.16 and releases at t + 0.08 and t + 0.24, with
    // click counts 1 and 2.
    for (int k = 0; k < clicks; ++k) {
      SDL_Event e = Blank(SDL_EVENT_MOUSE_BUTTON_DOWN);
      e.button.button = button;
      e.button.down = true;
      e.button.clicks = uint8_t(k + 1);
      Add(t + 0.16 * k, e);
      e.type = SDL_EVENT_MOUSE_BUTTON_UP;
      e.button.down = false;
      Add(t + 0.16 * k + 0.08, e);
    }
    return;
  }
  if (v == "key" && n >= 3) {
    // Seconds between press and release unless a second argument sets it.
    double hold = 0.08;
    if (n == 4) {
      hold = std::atof(b);
      if (!Finite(hold)) return bad();
    }
    const SDL_Scancode sc = SDL_GetScancodeFromName(a);
    if (sc == SDL_SCANCODE_UNKNOWN) {
      WarnF("TEST_INPUT: unknown key %s\n", a);
      return;
    }
    SDL_Event e = Blank(SDL_EVENT_KEY_DOWN);
    e.key.scancode = sc;
    e.key.key = SDL_GetKeyFromScancode(sc, SDL_KMOD_NONE, false);
    e.key.down = true;
    Add(t, e);
    e.type = SDL_EVENT_KEY_UP;
    e.key.down = false;
    Add(t + hold, e);
    return;
  }
  bad();
}

// Fails only when the file cannot be opened; bad lines are warned about and skipped. A last line
// without a line feed is still parsed, unlike in PollFollow.
bool TestScript::Load(const std::string& path) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return false;
  std::string line;
  bool complete, too_long;
  while (ReadLine(f, &line, &complete, &too_long) > 0) {
    if (too_long)
      WarnF("TEST_INPUT: line longer than %zu characters skipped: %s...\n", kMaxLine, line.c_str());
    else
      ParseLine(line.c_str(), 0);
  }
  std::fclose(f);
  SortPending();
  return true;
}

// Reopens the file on each poll and resumes at follow_at_, so lines appended meanwhile are picked
// up. A file that does not exist yet is simply no input.
void TestScript::PollFollow(const std::string& path, double now) {
  FILE* f = std::fopen(path.c_str(), "r");
  if (!f) return;
  bool any = false;
  if (std::fseek(f, follow_at_, SEEK_SET) == 0) {
    std::string line;
    bool complete, too_long;
    for (;;) {
      const size_t n = ReadLine(f, &line, &complete, &too_long);
      if (n == 0 || !complete) break;  // an unfinished line waits for its line feed
      // Advanced only for finished lines, so a partial one is read again from its start next time.
      // It comes before the length check, or an overlong line would be reported on every poll.
      follow_at_ += (long long)n;
      if (too_long) {
        WarnF("TEST_INPUT_FOLLOW: line longer than %zu characters skipped: %s...\n", kMaxLine, line.c_str());
        continue;
      }
      WarnF("TEST_INPUT_FOLLOW: at %.2f s: %s\n", now, line.c_str());
      ParseLine(line.c_str(), now);
      any = true;
    }
  }
  std::fclose(f);
  if (any) SortPending();
}

// Hands out due events in order, at most one mouse motion per call. With motion, button down,
// motion all due, the first two are returned and the second motion, with everything behind it,
// waits for the next call.
std::vector<SDL_Event> TestScript::TakeDue(double now) {
  std::vector<SDL_Event> out;
  bool motion = false;
  while (next_ < q_.size() && q_[next_].time <= now) {
    const SDL_Event& e = q_[next_].event;
    if (IsMotion(e)) {
      if (motion) break;
      motion = true;
    }
    out.push_back(e);
    ++next_;
  }
  return out;
}

void InjectTestInput() {
  static TestScript script;
  static bool loaded = false;
  static uint64_t t0 = 0;
  static std::string follow;
  static double follow_poll = 0;
  if (!loaded) {
    loaded = true;
    // Script times count from the first call of this function, not from process start.
    t0 = SDL_GetTicks();
    if (const char* f = Env("TEST_INPUT_FOLLOW")) follow = f;
    if (const char* path = Env("TEST_INPUT")) {
      if (!script.Load(path))
        WarnF("TEST_INPUT: cannot open %s\n", path);
      else
        WarnF("TEST_INPUT: %zu events from %s\n", script.queue().size(), path);
    }
  }
  const double now = double(SDL_GetTicks() - t0) / 1000.0;
  if (!follow.empty() && now >= follow_poll) {
    follow_poll = now + 0.2;
    script.PollFollow(follow, now);
  }
  // Without a host window nothing is taken: due events stay queued and are delivered once a window
  // exists.
  if (!script.Pending()) return;
  SDL_Window* sdl = nullptr;
  if (LastHostWindow(&sdl) == 0) return;
  const uint32_t id = SDL_GetWindowID(sdl);
  for (SDL_Event& e : script.TakeDue(now)) {
    if (e.type == SDL_EVENT_USER) {
      char* name = static_cast<char*>(e.user.data1);
      if (e.user.code == 1 && name) hle::RequestShot(name);
      // RequestShot has copied the name into a string by now, so this releases the last use of the
      // strdup buffer.
      std::free(name);
      continue;
    }
    SetWindowId(e, id);
    HandleSdlEvent(e);
  }
}

void InjectTestFocus() {
  // -1: setting not read yet; 0: waiting to lose focus; 1: waiting to regain it; 2: finished or
  // not configured. "5,8" loses focus at 5 s and regains it at 8 s.
  static int stage = -1;
  static double lost = 0, gained = 0;
  static bool follow = false;
  static uint64_t t0 = 0;
  if (stage < 0) {
    stage = 2;
    if (const char* v = Env("TEST_FOCUS")) {
      if (std::sscanf(v, "%lf,%lf", &lost, &gained) == 2 && Finite(lost) && Finite(gained)) stage = 0;
      follow = std::strcmp(v, "follow") == 0;
    }
    t0 = SDL_GetTicks();
  }
  if (follow) {
    uint32_t hwnd = 0;
    {
      std::lock_guard lock(g_mu);
      // Acts only when no live window is active. The lock is dropped before ActivateApp is called.
      if (g_active == 0 || !Win(g_active)) hwnd = LastHostWindow(nullptr);
    }
    if (hwnd) {
      WarnF("TEST_FOCUS: follow: window %X activated\n", hwnd);
      ActivateApp(hwnd, true);
    }
    return;
  }
  if (stage > 1) return;
  const double now = double(SDL_GetTicks() - t0) / 1000.0;
  if (now < (stage == 0 ? lost : gained)) return;
  const uint32_t hwnd = LastHostWindow(nullptr);
  // The stage is left as it is, so the change is tried again on the next call.
  if (hwnd == 0) return;
  WarnF("TEST_FOCUS: focus %s at %.1f s\n", stage == 0 ? "lost" : "gained", now);
  if (stage == 0) {
    // Clears the key table so that no key stays recorded as held after focus is lost.
    for (auto& k : g_key_down) k = 0;
    ActivateApp(hwnd, false);
  } else {
    ActivateApp(hwnd, true);
  }
  ++stage;
}

// Runs at most once: "10,3" sleeps 3 s in the first call made 10 s or more after the initial one.
// A missing or malformed setting latches done, so it is not parsed again.
void InjectTestStall() {
  static double at = -1, dur = 0;
  static bool done = false;
  static uint64_t t0 = 0;
  static bool started = false;
  if (!started) {
    started = true;
    t0 = SDL_GetTicks();
  }
  if (done) return;
  if (at < 0) {
    const char* v = Env("TEST_STALL");
    if (!v || std::sscanf(v, "%lf,%lf", &at, &dur) != 2 || !Finite(at) || !Finite(dur) || at < 0) {
      done = true;
      return;
    }
  }
  if (double(SDL_GetTicks() - t0) / 1000.0 < at) return;
  done = true;
  WarnF("TEST_STALL: blocking the main thread for %.1f s\n", dur);
  // Capped at one day, since a huge finite duration could overflow the clock arithmetic inside
  // sleep_for.
  if (dur > 0) std::this_thread::sleep_for(std::chrono::duration<double>(std::min(dur, 86400.0)));
}

}  // namespace talvo
