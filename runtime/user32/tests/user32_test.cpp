// The emulated user32 through its import thunks, as lifted code calls it,
// with real SDL windows on an X server of the test's own. Window procedures
// are host functions at guest addresses that record every message. Each
// test runs in its own process, so handles and atoms start afresh.
#include <SDL3/SDL.h>

#include <climits>
#include <cstdio>
#include <functional>
#include <memory>
#include <optional>
#include <set>
#include <thread>

#include "runtime/user32/tests/user32_rig.h"
#include "runtime/user32/user32.h"

namespace talvo {
namespace {

// Drives user32 as a guest program would and judges it by return values, last errors, guest memory
// and the messages that reach a window procedure. User32Test builds the recording procedure anew
// for each test; Register puts it in a class, Create makes windows of that class, and what user32
// then sends lands in the shared log. Take empties the log, so an expectation covers what arrived
// since the previous Take, and tests drain it before the step they examine. Tests steer a window's
// answers through the on hook, with DefWindowProcA behind it. The later suites need no recorder:
// one expects the process to exit, the other pushes wsprintfA's arguments onto the guest stack
// itself.
struct Rec {
  uint32_t hwnd, msg, wp, lp;
  // Compares all four fields, the window handle included, so one vector comparison checks count,
  // order, target and parameters together.
  bool operator==(const Rec&) const = default;
};
// Lets a failed expectation print messages in hex. The longest form, four eight-digit numbers with
// braces and spaces, is 37 characters and fits the buffer.
std::ostream& operator<<(std::ostream& o, const Rec& r) {
  char buf[64];
  snprintf(buf, sizeof buf, "{%X %X %X %X}", r.hwnd, r.msg, r.wp, r.lp);
  return o << buf;
}

// kPopup and kCwDefault are the same bits; what they mean depends on whether they are passed as a
// style or as a coordinate.
constexpr uint32_t kOverlapped = 0xCF0000, kPopup = 0x80000000, kCwDefault = 0x80000000;
constexpr uint32_t WM_USER = 0x400;

class User32Test : public test::User32Rig {
 public:
  // The message is logged before the hook runs, so messages caused by handling it appear after it.
  // That order is what the nested cases rely on.
  void SetUp() override {
    proc = GuestFunction(4, [this](Ctx& c) -> uint32_t {
      const Rec r{GArg(c, 0), GArg(c, 1), GArg(c, 2), GArg(c, 3)};
      {
        // The lock covers only the append. The hook and DefWindowProcA can send further messages
        // that re-enter this procedure on the same thread, and std::mutex is not recursive.
        std::lock_guard lock(log_mu);
        log.push_back(r);
      }
      // An empty optional passes the message on to the default procedure; a value, 0 included, is
      // the final answer.
      if (on)
        if (std::optional<uint32_t> v = on(r)) return *v;
      return U("DefWindowProcA", {r.hwnd, r.msg, r.wp, r.lp});
    });
  }

  // A class of the recording procedure; its atom.
  uint32_t Register(const std::string& name, uint32_t style = 0, uint32_t brush = 0, uint32_t extra = 0) {
    // A WNDCLASSA of 40 bytes: style at 0, procedure at 4, window extra bytes at 12, background
    // brush at 28, class name at 36. The result is 0 when the registration is refused.
    const uint32_t wc = Alloc(40);
    Wr32(wc, style);
    Wr32(wc + 4, proc);
    Wr32(wc + 12, extra);
    Wr32(wc + 28, brush);
    Wr32(wc + 36, Str(name));
    return U("RegisterClassA", {wc});
  }
  // Passes the arguments in CreateWindowExA's order, with no extended style, instance 0x400000 and
  // no creation parameter. Negative or default coordinates keep their bits through the casts. For
  // a child window the menu argument is its control id.
  uint32_t Create(const std::string& cls, uint32_t style, int x = 10, int y = 20, int w = 640, int h = 480,
                  const std::string& title = "Talvo window", uint32_t parent = 0, uint32_t menu = 0) {
    return U("CreateWindowExA",
             {0, Str(cls), Str(title), style, uint32_t(x), uint32_t(y), uint32_t(w), uint32_t(h), parent, menu, 0x400000, 0});
  }
  // Moves the log out and leaves it empty in one locked step, so a message arriving from another
  // thread lands either in this result or in the next.
  std::vector<Rec> Take() {
    std::lock_guard lock(log_mu);
    return std::exchange(log, {});
  }
  // For checks where the parameters don't matter or can't be known beforehand, such as the guest
  // address of a creation structure.
  std::vector<uint32_t> TakeMessages() {
    std::vector<uint32_t> m;
    for (const Rec& r : Take()) m.push_back(r.msg);
    return m;
  }
  // Calls a function that fills a RECT and returns left, top, right, bottom as signed numbers. A
  // call that fails is reported here under its name.
  static std::array<int32_t, 4> Rect(const char* fn, uint32_t hwnd) {
    const uint32_t r = Alloc(16);
    EXPECT_EQ(U(fn, {hwnd, r}), 1u) << fn;
    return {int32_t(Rd32(r)), int32_t(Rd32(r + 4)), int32_t(Rd32(r + 8)), int32_t(Rd32(r + 12))};
  }

  uint32_t proc = 0;
  // Guards the log because a send from another guest thread runs the procedure on that thread.
  std::mutex log_mu;
  std::vector<Rec> log;
  // Not guarded by the lock, so it is set while no other thread is sending. Test lambdas capture
  // locals by reference, so it must not be called once the test body has returned.
  std::function<std::optional<uint32_t>(const Rec&)> on;
};

TEST_F(User32Test, ClassesAndWindowsGetTheirAtomsHandlesAndCreationMessages) {
  EXPECT_EQ(Register("Talvo Main"), 0xC100u);
  SetLastErrorValue(0);
  // Class names are compared without regard to case, so this is a duplicate and fails with
  // ERROR_CLASS_ALREADY_EXISTS.
  EXPECT_EQ(Register("talvo main"), 0u);
  EXPECT_EQ(LastError(), 1410u);

  uint32_t cs_seen = 0;
  on = [&](const Rec& r) -> std::optional<uint32_t> {
    if (r.msg == 1) {
      // The lParam of WM_CREATE points to the CREATESTRUCT. It is read here, during the message,
      // and the test doesn't rely on it afterwards.
      const uint32_t cs = r.lp;
      EXPECT_EQ(Rd32(cs + 16), 480u);  // cy
      EXPECT_EQ(Rd32(cs + 20), 640u);  // cx
      EXPECT_EQ(Rd32(cs + 24), 0u);    // y: CW_USEDEFAULT position
      EXPECT_EQ(Rd32(cs + 28), 0u);
      EXPECT_EQ(Rd32(cs + 32), kOverlapped);
      EXPECT_EQ(GStr(Rd32(cs + 36)), "Talvo window");
      // The structure carries the class name as the caller spelled it, not as it was registered.
      EXPECT_EQ(GStr(Rd32(cs + 40)), "TALVO MAIN");
      EXPECT_EQ(Rd32(cs + 4), 0x400000u);
      // Remembered so the test can tell that WM_CREATE came at all; without it the expectations in
      // this hook could be skipped unnoticed.
      cs_seen = cs;
    }
    return std::nullopt;
  };
  // A default x makes the given y of 5 count as 0, and a default width makes the given height of 0
  // count for nothing: the window becomes 640 by 480 at the origin.
  const uint32_t a = Create("TALVO MAIN", kOverlapped, int(kCwDefault), 5, int(kCwDefault), 0);
  EXPECT_EQ(a, 0x10010u);
  EXPECT_NE(cs_seen, 0u);
  on = nullptr;
  EXPECT_EQ(TakeMessages(), (std::vector<uint32_t>{0x81, 1}));  // nothing more before the first show
  EXPECT_EQ(Rect("GetWindowRect", a), (std::array<int32_t, 4>{0, 0, 640, 480}));
  // The frame takes 4 pixels on each side and a caption of 19 at the top: 640 - 8 = 632 and 480 -
  // 4 - 19 - 4 = 453.
  EXPECT_EQ(Rect("GetClientRect", a), (std::array<int32_t, 4>{0, 0, 632, 453}));

  // The host window has the client size and stays hidden until shown.
  SDL_Window* sdl = SdlWindowFor(a);
  ASSERT_NE(sdl, nullptr);
  int w = 0, h = 0;
  SDL_GetWindowSize(sdl, &w, &h);
  EXPECT_EQ(w, 632);
  EXPECT_EQ(h, 453);
  EXPECT_TRUE(SDL_GetWindowFlags(sdl) & SDL_WINDOW_HIDDEN);

  // The system classes took the atoms after the first window's class.
  EXPECT_EQ(Register("Second"), 0xC104u);
  // Handles go up in steps of 16, from 0x10010 to 0x10020.
  EXPECT_EQ(Create("second", kPopup, 0, 0, 300, 200), 0x10020u);
  // The pop-up gets its WM_SIZE and WM_MOVE during creation, while the overlapped window is owed
  // them until it is first shown.
  EXPECT_EQ(TakeMessages(), (std::vector<uint32_t>{0x81, 1, 5, 3}));

  // The first show: activation, then the owed size and move.
  EXPECT_EQ(U("ShowWindow", {a, 1}), 0u);
  // In order: WM_SHOWWINDOW, WM_ACTIVATEAPP, WM_ACTIVATE, WM_SETFOCUS, WM_SIZE, WM_MOVE. The move
  // carries the client corner on the screen, which is the window's 0, 0 plus the frame's 4 and 23.
  EXPECT_EQ(Take(), (std::vector<Rec>{{a, 0x18, 1, 0},
                                      {a, 0x1C, 1, 0},
                                      {a, 6, 1, 0},
                                      {a, 7, 0, 0},
                                      {a, 5, 0, MkLparam(632, 453)},
                                      {a, 3, 0, MkLparam(4, 23)}}));
  EXPECT_FALSE(SDL_GetWindowFlags(sdl) & SDL_WINDOW_HIDDEN);
  // ShowWindow returns whether the window was visible before: 0 the first time, 1 now. Showing a
  // visible window again sends nothing.
  EXPECT_EQ(U("ShowWindow", {a, 1}), 1u);
  EXPECT_TRUE(Take().empty());
  EXPECT_EQ(U("GetWindowLongA", {a, uint32_t(-16)}), kOverlapped | WS_VISIBLE);
  EXPECT_EQ(U("GetFocus", {}), a);
  EXPECT_EQ(U("GetForegroundWindow", {}), a);
  EXPECT_EQ(U("FindWindowA", {0, 0}), a);
  EXPECT_EQ(U("FindWindowA", {Str("SECOND"), 0}), 0x10020u);
  // Both windows were created with this title, and the overlapped one is the one found.
  EXPECT_EQ(U("FindWindowA", {0, Str("Talvo window")}), a);
}

TEST_F(User32Test, FailedCreationsConsumeHandlesAndUnknownClassesDoNot) {
  Register("c");
  SetLastErrorValue(0);
  // A class that doesn't exist fails with ERROR_CANNOT_FIND_WND_CLASS before a handle is taken.
  EXPECT_EQ(Create("nothing", 0), 0u);
  EXPECT_EQ(LastError(), 1407u);
  on = [](const Rec& r) -> std::optional<uint32_t> {
    // -1 from WM_CREATE refuses the window. The log then ends at WM_CREATE, with no destruction
    // messages.
    if (r.msg == 1) return 0xFFFFFFFFu;
    return std::nullopt;
  };
  EXPECT_EQ(Create("c", kPopup), 0u);
  EXPECT_EQ(TakeMessages(), (std::vector<uint32_t>{0x81, 1}));
  EXPECT_EQ(U("IsWindow", {0x10010}), 0u);
  on = [](const Rec& r) -> std::optional<uint32_t> {
    // 0 from WM_NCCREATE refuses the window one step earlier, so WM_CREATE isn't sent.
    if (r.msg == 0x81) return 0u;
    return std::nullopt;
  };
  EXPECT_EQ(Create("c", kPopup), 0u);
  EXPECT_EQ(TakeMessages(), (std::vector<uint32_t>{0x81}));
  on = nullptr;
  // A maximised pop-up: its size and move, then the maximised pair with the display's size.
  const uint32_t h = Create("c", kPopup | WS_MAXIMIZE, 5, 5, 100, 100);
  // The two refused creations used up 0x10010 and 0x10020, and the unknown class used none.
  EXPECT_EQ(h, 0x10030u);
  std::vector<Rec> got = Take();
  ASSERT_EQ(got.size(), 6u);
  EXPECT_EQ(got[0].msg, 0x81u);
  EXPECT_EQ(got[1].msg, 1u);
  // The first two messages are checked by number only, because their lParam is a guest address;
  // the rest can be compared whole.
  const std::vector<Rec> tail(got.begin() + 2, got.end());
  EXPECT_EQ(tail, (std::vector<Rec>{{h, 5, 0, MkLparam(100, 100)},
                                    {h, 3, 0, MkLparam(5, 5)},
                                    {h, 3, 0, 0},
                                    {h, 5, 2, MkLparam(1280, 1024)}}));
  EXPECT_EQ(Rect("GetWindowRect", h), (std::array<int32_t, 4>{0, 0, 1280, 1024}));
}

TEST_F(User32Test, AProcedureThatDestroysItsWindowLeavesEveryTableConsistent) {
  Register("c");
  // Destroyed while it is being created: the creation goes on without it.
  on = [&](const Rec& r) -> std::optional<uint32_t> {
    if (r.msg == 1) {
      // The timer is set so that the destruction has something to clean up; KillTimer below checks
      // that it is gone.
      EXPECT_EQ(U("SetTimer", {r.hwnd, 7, 50, 0}), 1u);
      EXPECT_EQ(U("DestroyWindow", {r.hwnd}), 1u);
      return 0u;
    }
    return std::nullopt;
  };
  const uint32_t a = Create("c", kPopup | WS_VISIBLE | WS_MAXIMIZE);
  // WM_DESTROY and WM_NCDESTROY end the sequence. Although the style asked for a visible,
  // maximised window, no size, move or show message follows.
  EXPECT_EQ(TakeMessages(), (std::vector<uint32_t>{0x81, 1, 2, 0x82}));
  EXPECT_EQ(U("IsWindow", {a}), 0u);
  EXPECT_EQ(SdlWindowFor(a), nullptr);
  EXPECT_EQ(U("DestroyWindow", {a}), 0u);
  EXPECT_EQ(U("KillTimer", {a, 7}), 0u);  // its timer went with it
  EXPECT_EQ(U("PostMessageA", {a, WM_USER, 0, 0}), 0u);
  EXPECT_EQ(U("SendMessageA", {a, WM_USER, 0, 0}), 0u);
  EXPECT_EQ(U("FindWindowA", {0, 0}), 0u);
  EXPECT_TRUE(Take().empty());

  // Destroyed inside a nested send: the outer procedure finds nothing left.
  on = nullptr;
  const uint32_t b = Create("c", kOverlapped | WS_VISIBLE);
  // Both calls return the previous holder, none here. They give the destruction below a focus and
  // an active window to clear, which is checked afterwards.
  EXPECT_EQ(U("SetFocus", {b}), 0u);
  EXPECT_EQ(U("SetActiveWindow", {b}), 0u);
  on = [&](const Rec& r) -> std::optional<uint32_t> {
    if (r.msg == WM_USER) {
      // The nested send destroys the window before it returns, so the two calls after it act on a
      // dead handle and must yield 0. The outer result of 5 must still reach the original sender.
      U("SendMessageA", {r.hwnd, WM_USER + 1, 0, 0});
      EXPECT_EQ(U("SetWindowTextA", {r.hwnd, Str("late")}), 0u);
      EXPECT_EQ(U("GetWindowLongA", {r.hwnd, uint32_t(-21)}), 0u);
      return 5u;
    }
    if (r.msg == WM_USER + 1) {
      U("DestroyWindow", {r.hwnd});
      return 0u;
    }
    return std::nullopt;
  };
  Take();
  EXPECT_EQ(U("SendMessageA", {b, WM_USER, 0, 0}), 5u);
  EXPECT_EQ(TakeMessages(), (std::vector<uint32_t>{WM_USER, WM_USER + 1, 2, 0x82}));
  EXPECT_EQ(U("GetFocus", {}), 0u);
  EXPECT_EQ(U("GetActiveWindow", {}), 0u);
  // Its pending paint is gone with it: the queue is empty.
  const uint32_t msg = Alloc(28);
  EXPECT_EQ(U("PeekMessageA", {msg, 0, 0, 0, 1}), 0u);
  // A new window gets a new handle; the dead ones are never handed out again.
  on = nullptr;
  // The next handle in sequence, 16 above the dead one, which shows that the freed handle wasn't
  // reused.
  EXPECT_EQ(Create("c", kPopup), b + 16);
}

// A game that makes and destroys windows all evening: the table keeps only
// the live ones, and a destroyed handle stays dead -- Windows does not hand
// a window handle out again soon, and calls on it fail with
// ERROR_INVALID_WINDOW_HANDLE.
TEST_F(User32Test, DestroyedWindowsLeaveTheTableAndTheirHandlesAreNotReused) {
  Register("c");
  const uint32_t top = Create("c", kPopup);
  std::set<uint32_t> handed{top};
  std::vector<uint32_t> live{top}, dead;
  // Of 5000 windows, those with i = 7, 507, ... 4507 are kept, ten children in all. With the
  // parent window that makes 11 entries left in the table.
  for (int i = 0; i < 5000; ++i) {
    // Mostly child windows (records only); every 50th a pop-up with its SDL window.
    const uint32_t h = i % 50 == 0 ? Create("c", kPopup) : Create("c", WS_CHILD, 0, 0, 8, 8, "child", top, uint32_t(i));
    ASSERT_NE(h, 0u) << i;
    // Inserting into the set fails for a handle seen before, so a reuse shows at the moment it
    // happens.
    EXPECT_TRUE(handed.insert(h).second) << std::hex << h << " handed out twice";
    if (i % 500 == 7) {
      live.push_back(h);
    } else {
      ASSERT_EQ(U("DestroyWindow", {h}), 1u);
      dead.push_back(h);
    }
    // Drops the creation and destruction messages of each round, so the log doesn't grow over
    // thousands of windows.
    Take();
  }
  {
    // The table is read directly, so its own mutex is taken, and released again before the next
    // call into user32.
    std::lock_guard lock(g_mu);
    EXPECT_EQ(g_windows.size(), live.size());
  }
  for (const uint32_t h : live) EXPECT_EQ(U("IsWindow", {h}), 1u) << std::hex << h;
  // A stride of 97 over the 4990 dead handles samples 52 of them from across the whole run.
  for (size_t i = 0; i < dead.size(); i += 97) {
    const uint32_t h = dead[i];
    EXPECT_EQ(U("IsWindow", {h}), 0u) << std::hex << h;
    const std::pair<const char*, std::function<uint32_t()>> calls[] = {
        {"DestroyWindow", [&] { return U("DestroyWindow", {h}); }},
        {"SetWindowTextA", [&] { return U("SetWindowTextA", {h, Str("x")}); }},
        {"GetWindowLongA", [&] { return U("GetWindowLongA", {h, uint32_t(-16)}); }},
    };
    for (const auto& [fn, call] : calls) {
      // The last error is cleared before each call, so a 1400 left by the previous one can't pass
      // for this one's.
      SetLastErrorValue(0);
      EXPECT_EQ(call(), 0u) << fn;
      EXPECT_EQ(LastError(), 1400u) << fn << " " << std::hex << h;
    }
  }
}

// After the last handle the counter starts again at the first, skipping the
// handles still alive: a window that lived through the wrap keeps its handle
// to itself.
TEST_F(User32Test, HandlesAfterTheWrapSkipTheLiveOnes) {
  Register("c");
  const uint32_t top = Create("c", kPopup);
  // Puts the counter back at the first handle while a window is alive, so the next creation has to
  // cope with handles in use.
  SetNextWindowHandleForTest(kFirstHwnd);
  const uint32_t first = Create("c", WS_CHILD, 0, 0, 8, 8, "survivor", top, 1);
  ASSERT_NE(first, 0u);
  // Whatever holds the first handle now (this window or one of an earlier
  // test) is alive through the wrap.
  ASSERT_EQ(U("IsWindow", {kFirstHwnd}), 1u);
  const uint32_t text = Alloc(32);
  ASSERT_GT(U("GetWindowTextA", {kFirstHwnd, text, 32}), 0u);
  const std::string before = GStr(text);
  // Leaves two handles before the end, 0xFFFFFFE0 and 0xFFFFFFF0. Another step of 16 overflows 32
  // bits, so the third creation has to wrap.
  SetNextWindowHandleForTest(0xFFFFFFE0u);
  std::vector<uint32_t> made;
  for (int i = 0; i < 4; ++i) {
    const uint32_t h = Create("c", WS_CHILD, 0, 0, 8, 8, "after", top, uint32_t(i));
    ASSERT_NE(h, 0u) << i;
    made.push_back(h);
  }
  EXPECT_EQ(made[0], 0xFFFFFFE0u);
  EXPECT_EQ(made[1], 0xFFFFFFF0u);
  // The two windows after the wrap must have low handles again, other than those of the live
  // windows.
  for (size_t i = 2; i < made.size(); ++i) {
    EXPECT_NE(made[i], kFirstHwnd) << "a live window's handle handed out again";
    EXPECT_NE(made[i], first) << "a live window's handle handed out again";
    EXPECT_LT(made[i], 0xFFFFFFE0u) << std::hex << made[i];
  }
  // The old text under the first handle shows that its record wasn't replaced by a new window's.
  ASSERT_EQ(U("GetWindowTextA", {kFirstHwnd, text, 32}), before.size());
  EXPECT_EQ(GStr(text), before);
  EXPECT_EQ(U("DestroyWindow", {top}), 1u);
}

TEST_F(User32Test, TextCopiesNeverReadOrWritePastTheTextOrTheBuffer) {
  Register("c");
  const uint32_t h = Create("c", kPopup, 0, 0, 10, 10, "abc");
  const uint32_t edit = Create("edit", WS_CHILD, 0, 0, 10, 10, "abc", h, 1);
  EXPECT_EQ(U("GetWindowTextLengthA", {h}), 3u);
  const uint32_t buf = Alloc(32);
  struct Case {
    uint32_t size;
    uint32_t result;
    const char* text;  // null: nothing written
  } cases[] = {{0, 0, nullptr}, {1, 0, ""}, {3, 2, "ab"}, {4, 3, "abc"}, {30, 3, "abc"}};
  // Every way of reading a text: the window's, a control's, a key's name.
  const std::function<uint32_t(uint32_t)> readers[] = {
      [&](uint32_t size) { return U("GetWindowTextA", {h, buf, size}); },
      [&](uint32_t size) { return U("SendMessageA", {edit, 0x0D, size, buf}); },
      [&](uint32_t size) { return U("GetKeyNameTextA", {0x2E0000, buf, size}); },  // scan 0x2E: "C"
  };
  // Indexed like the readers: the text each of them is expected to deliver in full.
  const char* texts[] = {"abc", "abc", "C"};
  for (int r = 0; r < 3; ++r)
    for (const Case& c : cases) {
      // Fills the buffer with a byte that occurs in none of the texts, so a write where none
      // belongs stands out.
      std::memset(GPtr(buf), 0xEE, 32);
      const std::string full = texts[r];
      // The size counts the terminating zero: size 3 on "abc" gives min(2, 3) = 2, hence "ab",
      // while on "C" it gives 1. Size 0 is handled apart because 0 - 1 would wrap to a huge
      // unsigned number.
      const uint32_t n = c.size == 0 ? 0 : std::min<uint32_t>(c.size - 1, uint32_t(full.size()));
      EXPECT_EQ(readers[r](c.size), n) << r << " size " << c.size;
      // With no room even for the terminator nothing may be written, so there is no string to read
      // back.
      if (c.size == 0) {
        EXPECT_EQ(Rd8(buf), 0xEE) << r;
        continue;
      }
      EXPECT_EQ(GStr(buf), full.substr(0, n)) << r << " size " << c.size;
      // Starts after the terminator at n and requires the rest of the 32 bytes to be untouched.
      for (uint32_t i = n + 1; i < 32; ++i) ASSERT_EQ(Rd8(buf + i), 0xEE) << r << " size " << c.size << " byte " << i;
    }
  // A handle naming nothing, or an ended window, writes nothing.
  U("DestroyWindow", {h});
  // Three kinds of dead handle: a window that has ended, a number that was no window, and null.
  for (uint32_t dead : {h, 0x12345u, 0u}) {
    std::memset(GPtr(buf), 0xEE, 32);
    EXPECT_EQ(U("GetWindowTextA", {dead, buf, 32}), 0u);
    EXPECT_EQ(U("GetWindowTextLengthA", {dead}), 0u);
    EXPECT_EQ(U("SetWindowTextA", {dead, Str("x")}), 0u);
    EXPECT_EQ(Rd8(buf), 0xEE);
  }
  EXPECT_EQ(U("GetKeyNameTextA", {0x7F0000, buf, 32}), 0u);
  EXPECT_EQ(Rd8(buf), 0xEE);
}

TEST_F(User32Test, LongValuesAndExtraBytes) {
  Register("c", 0, 0, 8);
  const uint32_t parent = Create("c", kPopup);
  const uint32_t h = Create("c", WS_CHILD, 0, 0, 10, 10, "child", parent, 77);
  EXPECT_EQ(U("FindWindowA", {0, Str("child")}), 0u);  // child windows are never found
  // initial is what the first read gives. set_result is what SetWindowLongA returns: the previous
  // value, or 0 when the index is refused or the old value was 0.
  struct Case {
    int32_t index;
    uint32_t initial, set_result;
  } cases[] = {
      {-4, proc, proc},       {-8, parent, parent}, {-12, 77, 77},  {-16, WS_CHILD, WS_CHILD},
      {-20, 0, 0},            {-21, 0, 0},          {0, 0, 0},      {4, 0, 0},
      {5, 0, 0},  // offset + 4 past the 8 extra bytes
      {-6, 0x400000, 0},  // read-only
      {-2, 0, 0},
  };
  // Each index is read before it is overwritten with 0xABCD. That includes -4, the window
  // procedure, so after this loop nothing should send this window a message.
  for (const Case& c : cases) {
    EXPECT_EQ(U("GetWindowLongA", {h, uint32_t(c.index)}), c.initial) << c.index;
    EXPECT_EQ(U("SetWindowLongA", {h, uint32_t(c.index), 0xABCD}), c.set_result) << c.index;
  }
  // The write at offset 0 took effect. The ones at 5, -6 and -2 below were refused: 5 + 4 = 9 lies
  // past the 8 extra bytes, while 4 + 4 = 8 still fits.
  EXPECT_EQ(U("GetWindowLongA", {h, 0}), 0xABCDu);
  EXPECT_EQ(U("GetWindowLongA", {h, 5}), 0u);
  EXPECT_EQ(U("GetWindowLongA", {h, uint32_t(-6)}), 0x400000u);
  EXPECT_EQ(U("GetWindowLongA", {h, uint32_t(-2)}), 0u);
  EXPECT_EQ(U("GetParent", {h}), 0xABCDu);  // GWL_HWNDPARENT changed it
  EXPECT_EQ(U("GetWindow", {h, 4}), 0xABCDu);
  EXPECT_EQ(U("GetWindow", {h, 5}), 0u);
  EXPECT_EQ(SdlWindowFor(h), nullptr);  // child windows are records only
  // A class can be unregistered while a window of it lives. The second call finds no class, and
  // the window stays.
  EXPECT_EQ(U("UnregisterClassA", {Str("C"), 0}), 1u);
  EXPECT_EQ(U("UnregisterClassA", {Str("C"), 0}), 0u);
  EXPECT_EQ(U("IsWindow", {h}), 1u);
}

TEST_F(User32Test, QueuesKeepOrderFiltersQuitPaintAndTimers) {
  Register("c");
  const uint32_t h = Create("c", kPopup);
  Take();
  // A MSG: window at 0, message at 4, wParam at 8, lParam at 12, time at 16, cursor position at 20
  // and 24.
  const uint32_t msg = Alloc(28);
  // Blocks for the next message and returns its first four words. On the way it checks that
  // GetMessageA returns 0 for WM_QUIT and for nothing else.
  auto get = [&] {
    EXPECT_EQ(U("GetMessageA", {msg, 0, 0, 0}) != 0, Rd32(msg + 4) != 0x12);
    return std::array<uint32_t, 4>{Rd32(msg), Rd32(msg + 4), Rd32(msg + 8), Rd32(msg + 12)};
  };
  // Set before posting so that the retrieved message can be checked for the cursor position it
  // carries.
  U("SetCursorPos", {33, 44});
  EXPECT_EQ(U("PostMessageA", {h, WM_USER, 1, 2}), 1u);
  EXPECT_EQ(U("PostMessageA", {h, WM_USER + 5, 3, 4}), 1u);
  EXPECT_EQ(U("PostMessageA", {0, WM_USER + 9, 0, 0}), 1u);  // a thread message
  EXPECT_EQ(U("PostQuitMessage", {5}), 0u);
  // The filter takes the second and leaves the first in place.
  EXPECT_EQ(U("PeekMessageA", {msg, h, WM_USER + 5, WM_USER + 5, 1}), 1u);
  EXPECT_EQ(Rd32(msg + 8), 3u);
  EXPECT_EQ(Rd32(msg + 20), 33u);
  EXPECT_EQ(Rd32(msg + 24), 44u);
  EXPECT_EQ(get(), (std::array<uint32_t, 4>{h, WM_USER, 1, 2}));
  EXPECT_EQ(get(), (std::array<uint32_t, 4>{0, WM_USER + 9, 0, 0}));
  // WM_QUIT whatever the filter; a peek without removal leaves it.
  EXPECT_EQ(U("PeekMessageA", {msg, h, 1, 2, 0}), 1u);
  EXPECT_EQ(Rd32(msg + 4), 0x12u);
  EXPECT_EQ(U("GetMessageA", {msg, h, 0, 0}), 0u);
  EXPECT_EQ(Rd32(msg + 8), 5u);
  // The quit is delivered once; after the removal the queue is empty.
  EXPECT_EQ(U("PeekMessageA", {msg, 0, 0, 0, 1}), 0u);

  // A shown window is painted until it is validated; a hidden one is not.
  U("ShowWindow", {h, 5});
  // WM_PAINT is not used up by retrieving it: it comes back as long as the update region isn't
  // empty.
  for (int i = 0; i < 3; ++i) EXPECT_EQ(get(), (std::array<uint32_t, 4>{h, 0xF, 0, 0}));
  const uint32_t ps = Alloc(64);
  EXPECT_EQ(U("BeginPaint", {h, ps}), h | 0x40000000u);
  EXPECT_EQ(U("PeekMessageA", {msg, 0, 0, 0, 1}), 0u);
  // Makes the window due for painting again just before it is hidden, so the empty queue below is
  // the work of the hiding and not of a valid region.
  U("InvalidateRect", {h, 0, 0});
  U("ShowWindow", {h, 0});
  EXPECT_EQ(U("PeekMessageA", {msg, 0, 0, 0, 1}), 0u);

  Take();
  // Timers: a thread timer ignores its id, a window timer is replaced in place.
  EXPECT_EQ(U("SetTimer", {0, 123, 5, 0}), 0x7F01u);
  EXPECT_EQ(U("SetTimer", {h, 7, 100000, 0}), 1u);
  // The same window and id again: the period of 100000 ms gives way to 20 ms, and the loop below
  // gets its ticks soon.
  EXPECT_EQ(U("SetTimer", {h, 7, 20, 0}), 1u);
  EXPECT_EQ(U("SetTimer", {0x54321, 7, 20, 0}), 0u);
  int thread_ticks = 0, window_ticks = 0;
  // Runs until the window timer has fired twice. The thread timer's ticks come in between and are
  // told apart by their null window.
  while (window_ticks < 2) {
    const auto m = get();
    ASSERT_EQ(m[1], 0x113u);
    if (m[0] == 0) {
      EXPECT_EQ(m[2], 0x7F01u);
      ++thread_ticks;
    } else {
      EXPECT_EQ(m, (std::array<uint32_t, 4>{h, 0x113, 7, 0}));
      ++window_ticks;
      // Only the window's ticks are dispatched, so the log must hold exactly two WM_TIMER messages
      // afterwards.
      EXPECT_EQ(U("DispatchMessageA", {msg}), 0u);  // to the window procedure
    }
  }
  // The thread timer, first in creation order, was due before the window's first tick.
  EXPECT_GE(thread_ticks, 1);
  EXPECT_EQ(TakeMessages(), (std::vector<uint32_t>{0x113, 0x113}));
  EXPECT_EQ(U("KillTimer", {h, 7}), 1u);
  EXPECT_EQ(U("KillTimer", {h, 7}), 0u);
  EXPECT_EQ(U("KillTimer", {0, 0x7F01}), 1u);
  // A timer procedure is called instead of the window procedure.
  std::vector<std::array<uint32_t, 3>> calls;
  // Returns 9 so that DispatchMessageA can be seen to pass the timer procedure's result on. The
  // fourth argument isn't recorded; it is a time and differs from run to run.
  const uint32_t tp = GuestFunction(4, [&](Ctx& c) {
    calls.push_back({GArg(c, 0), GArg(c, 1), GArg(c, 2)});
    return 9u;
  });
  EXPECT_EQ(U("SetTimer", {h, 8, 10, tp}), 1u);
  // The lParam carries the timer procedure's address, which is how DispatchMessageA knows to call
  // it.
  EXPECT_EQ(get(), (std::array<uint32_t, 4>{h, 0x113, 8, tp}));
  EXPECT_EQ(U("DispatchMessageA", {msg}), 9u);
  EXPECT_EQ(calls, (std::vector<std::array<uint32_t, 3>>{{h, 0x113, 8}}));
  EXPECT_TRUE(Take().empty());
  EXPECT_EQ(U("SetWindowsHookExA", {2, tp, 0, 0}), 0xF00020u);
  // The same procedure hooked twice gives two separate handles, 16 apart.
  EXPECT_EQ(U("SetWindowsHookExA", {2, tp, 0, 0}), 0xF00030u);
}

TEST_F(User32Test, MsgWaitReturnsForQueuedInputOrWhenTheTimeIsUp) {
  // A manual-reset event, initially unsignalled: once set, it stays signalled through the waits
  // that follow.
  const uint32_t ev = K32("CreateEventA", {0, 1, 0, 0});
  const uint32_t handles = Alloc(4);
  Wr32(handles, ev);
  // 258 is WAIT_TIMEOUT: neither a handle nor a message came within the 30 ms.
  EXPECT_EQ(U("MsgWaitForMultipleObjects", {0, 0, 0, 30, 0xFF}), 258u);
  EXPECT_EQ(U("MsgWaitForMultipleObjects", {1, handles, 0, 30, 0xFF}), 258u);
  K32("SetEvent", {ev});
  EXPECT_EQ(U("MsgWaitForMultipleObjects", {1, handles, 0, 30, 0xFF}), 0u);
  U("PostMessageA", {0, WM_USER, 0, 0});
  // The event is still signalled, yet the result is 1, the number of handles, which stands for
  // queued input. The queue therefore takes precedence over a signalled handle.
  EXPECT_EQ(U("MsgWaitForMultipleObjects", {1, handles, 0, 0xFFFFFFFF, 0xFF}), 1u);
}

TEST_F(User32Test, TranslateMessageMakesCharactersFromTheKeyState) {
  const uint32_t msg = Alloc(28), out = Alloc(28);
  // Shift and Caps Lock cancel each other for letters; Ctrl turns a letter into its place in the
  // alphabet, so 'Z' gives 26. The numeric pad's 3 needs Num Lock, its decimal point does not. A
  // WM_SYSKEYDOWN yields WM_SYSCHAR, and a key-up yields nothing.
  struct Case {
    uint32_t message, vk;
    bool shift, ctrl, caps, numlock;
    uint32_t posted, ch;  // posted 0: nothing
  } cases[] = {
      {0x100, 'A', 0, 0, 0, 0, 0x102, 'a'},  {0x100, 'A', 1, 0, 0, 0, 0x102, 'A'},
      {0x100, 'A', 0, 0, 1, 0, 0x102, 'A'},  {0x100, 'A', 1, 0, 1, 0, 0x102, 'a'},
      {0x100, 'A', 0, 1, 0, 0, 0x102, 1},    {0x100, 'Z', 1, 1, 0, 0, 0x102, 26},
      {0x100, 0x70, 0, 0, 0, 0, 0, 0},       {0x104, '1', 0, 0, 0, 0, 0x106, '1'},
      {0x100, '2', 1, 0, 0, 0, 0x102, '@'},  {0x100, 0xDE, 1, 0, 0, 0, 0x102, '"'},
      {0x100, 0x63, 0, 0, 0, 1, 0x102, '3'}, {0x100, 0x63, 0, 0, 0, 0, 0, 0},
      {0x100, 0x6E, 0, 0, 0, 0, 0x102, '.'}, {0x100, 0x0D, 1, 1, 0, 0, 0x102, 0x0D},
      {0x101, 'A', 0, 0, 0, 0, 0, 0},        {0x100, 0xBB, 0, 1, 0, 0, 0x102, '='},
  };
  for (const Case& c : cases) {
    // The key state is written straight into the runtime's tables. All four keys are set for every
    // row, so no row inherits the state of the one before.
    g_key_down[0x10] = c.shift;
    g_key_down[0x11] = c.ctrl;
    g_key_toggled[0x14] = c.caps;
    g_key_toggled[0x90] = c.numlock;
    PutMsg(msg, {0, c.message, c.vk, 0x1E0001, 0, 0, 0});
    EXPECT_EQ(U("TranslateMessage", {msg}), c.posted ? 1u : 0u) << std::hex << c.vk;
    if (c.posted) {
      ASSERT_EQ(U("PeekMessageA", {out, 0, 0, 0, 1}), 1u);
      EXPECT_EQ(Rd32(out + 4), c.posted);
      EXPECT_EQ(Rd32(out + 8), c.ch) << std::hex << c.vk;
      // The character message takes over the lParam of the key message unchanged.
      EXPECT_EQ(Rd32(out + 12), 0x1E0001u);
    }
    // Checks that a row posts one character at most, and leaves the queue empty for the next row.
    EXPECT_EQ(U("PeekMessageA", {out, 0, 0, 0, 1}), 0u);
  }
}

TEST_F(User32Test, HotKeysClashByIdOrByKey) {
  SetLastErrorValue(0);
  EXPECT_EQ(U("RegisterHotKey", {0, 1, 2, 'K'}), 1u);
  EXPECT_EQ(U("RegisterHotKey", {0, 1, 2, 'K'}), 0u);
  EXPECT_EQ(LastError(), 1409u);
  // The same key with another modifier is a different hot key, so this succeeds.
  EXPECT_EQ(U("RegisterHotKey", {0, 2, 1, 'K'}), 1u);
  // Key and modifier are free here, but id 1 is taken.
  EXPECT_EQ(U("RegisterHotKey", {0, 1, 1, 'J'}), 0u);
  EXPECT_EQ(U("RegisterHotKey", {0, 3, 0x4002, 'K'}), 0u);  // only the low three bits count
  EXPECT_EQ(U("RegisterHotKey", {0x54321, 4, 4, 'L'}), 0u);
  // Frees the id together with its key, which is why the same registration succeeds again at the
  // end.
  EXPECT_EQ(U("UnregisterHotKey", {0, 1}), 1u);
  SetLastErrorValue(0);
  EXPECT_EQ(U("UnregisterHotKey", {0, 1}), 0u);
  EXPECT_EQ(LastError(), 1419u);
  EXPECT_EQ(U("RegisterHotKey", {0, 1, 2, 'K'}), 1u);
}

// Messages between two guest threads: posts arrive in order at the owner's
// queue, a blocked GetMessageA wakes for them, and a send runs the procedure
// on the sending thread.
TEST_F(User32Test, MessagesBetweenTwoGuestThreads) {
  Register("c");
  const uint32_t h = Create("c", kPopup);
  Take();
  constexpr int kCount = 300;
  std::atomic<uint32_t> worker_id{0};
  // Needs no lock: the single send runs the procedure on the worker thread, and the vector is read
  // after the join.
  std::vector<uint32_t> proc_threads;
  on = [&](const Rec& r) -> std::optional<uint32_t> {
    if (r.msg == WM_USER + 1) {
      proc_threads.push_back(T().id);
      return r.wp * 2;
    }
    return std::nullopt;
  };
  uint32_t sent_result = 0;
  std::vector<uint32_t> got;
  // The worker posts, moves the cursor and sends while the main thread
  // reads; a third thread waits for its own quit off the main thread.
  std::thread workers([&] {
    // Started from a host thread of its own so that the main guest thread is free to read its
    // queue while the worker is still posting.
    OnGuestThreads(2, [&](int i) {
      if (i == 0) {
        worker_id = T().id;
        for (int k = 0; k < kCount; ++k) {
          U("SetCursorPos", {uint32_t(k), uint32_t(k)});
          ASSERT_EQ(U("PostMessageA", {h, WM_USER, uint32_t(k), 0}), 1u);
        }
        sent_result = U("SendMessageA", {h, WM_USER + 1, 21, 0});
      } else {
        const uint32_t m = Alloc(28);
        // The quit goes to the calling thread's own queue. Were it to reach the main thread,
        // GetMessageA there would return 0 and fail the loop.
        U("PostQuitMessage", {3});
        EXPECT_EQ(U("GetMessageA", {m, 0, 0, 0}), 0u);
        EXPECT_EQ(Rd32(m + 8), 3u);
      }
    });
  });
  const uint32_t msg = Alloc(28);
  const uint32_t pt = Alloc(8);
  for (int k = 0; k < kCount; ++k) {
    ASSERT_EQ(U("GetMessageA", {msg, 0, 0, 0}), 1u);
    ASSERT_EQ(Rd32(msg + 4), WM_USER);
    got.push_back(Rd32(msg + 8));
    const int32_t px = int32_t(Rd32(msg + 20));
    // The worker sets only positions from 0 to 299, and sets one before its first post, so a
    // message must carry a position in that range.
    EXPECT_TRUE(px >= 0 && px < kCount);
    U("GetCursorPos", {pt});
  }
  workers.join();
  for (int k = 0; k < kCount; ++k) EXPECT_EQ(got[size_t(k)], uint32_t(k));
  // The procedure doubles the 21 it is sent, and the answer comes back to the sending thread.
  EXPECT_EQ(sent_result, 42u);
  EXPECT_EQ(proc_threads, (std::vector<uint32_t>{worker_id.load()}));
}

// A thread blocked in GetMessageA off the main thread wakes for a post from
// another thread (a wake-up that came only from the 10 ms poll would still
// pass; what matters is that it takes the message, once, in order).
TEST_F(User32Test, AGuestThreadWaitingForMessagesReceivesAnotherThreadsPosts) {
  std::atomic<uint32_t> waiter{0};
  OnGuestThreads(2, [&](int i) {
    if (i == 0) {
      // Published before the wait starts, because the other thread needs this id to address its
      // posts.
      waiter = T().id;
      const uint32_t m = Alloc(28);
      for (uint32_t k = 0; k < 50; ++k) {
        ASSERT_EQ(U("GetMessageA", {m, 0, 0, 0}), 1u);
        EXPECT_EQ(Rd32(m + 8), k);
      }
    } else {
      while (waiter == 0) std::this_thread::yield();
      for (uint32_t k = 0; k < 50; ++k) {
        // Posts by thread id with a null window, so the messages belong to the thread and not to a
        // window.
        PostTo(waiter, {0, WM_USER, k, 0, 0, 0, 0});
        // A short pause after every tenth message lets the reader empty its queue and block again,
        // so waking up is tried several times.
        if (k % 10 == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
      }
    }
  });
}

TEST_F(User32Test, GeometryShowingAndTheUpdateRegion) {
  // Frame sizes through AdjustWindowRect.
  struct Frame {
    // rect is the outer rectangle expected around a client area of 640 by 480 at the origin. With
    // a thick frame and caption the top is -(4 + 19) = -23; with the thin frame it is -(3 + 19) =
    // -22.
    uint32_t style;
    std::array<int32_t, 4> rect;
  } frames[] = {
      {kOverlapped, {-4, -23, 644, 484}},
      {0xC00000, {-3, -22, 643, 483}},   // caption without a thick frame
      {0x800000, {-3, -3, 643, 483}},    // a border alone: no caption
      {0x40000, {-4, -4, 644, 484}},
      {kPopup, {0, 0, 640, 480}},
      {WS_CHILD | kOverlapped, {-4, -23, 644, 484}},
  };
  const uint32_t r = Alloc(16);
  // AdjustWindowRect changes the rectangle in place, so the client rectangle is written anew for
  // each style.
  for (const Frame& f : frames) {
    Wr32(r, 0);
    Wr32(r + 4, 0);
    Wr32(r + 8, 640);
    Wr32(r + 12, 480);
    EXPECT_EQ(U("AdjustWindowRect", {r, f.style, 0}), 1u);
    EXPECT_EQ((std::array<int32_t, 4>{int32_t(Rd32(r)), int32_t(Rd32(r + 4)), int32_t(Rd32(r + 8)),
                                       int32_t(Rd32(r + 12))}),
              f.rect)
        << std::hex << f.style;
  }

  Register("c");
  const uint32_t h = Create("c", kOverlapped | WS_VISIBLE, 10, 20, 640, 480);
  EXPECT_EQ(U("ShowWindow", {h, 1}), 1u);
  Take();
  // Same rectangle: nothing. A move alone: WM_MOVE with the client position.
  U("MoveWindow", {h, 10, 20, 640, 480, 1});
  EXPECT_TRUE(Take().empty());
  U("MoveWindow", {h, 100, 50, 640, 480, 1});
  // 100 + 4 = 104 and 50 + 23 = 73, the client corner inside the frame.
  EXPECT_EQ(Take(), (std::vector<Rec>{{h, 3, 0, MkLparam(104, 73)}}));
  U("SetWindowPos", {h, 0, 0, 0, 800, 600, 2});  // SWP_NOMOVE
  // SWP_NOMOVE makes the zero position count for nothing, so only WM_SIZE comes: 800 - 8 = 792 and
  // 600 - 27 = 573.
  EXPECT_EQ(Take(), (std::vector<Rec>{{h, 5, 0, MkLparam(792, 573)}}));
  EXPECT_EQ(Rect("GetWindowRect", h), (std::array<int32_t, 4>{100, 50, 900, 650}));
  EXPECT_EQ(Rect("GetClientRect", h), (std::array<int32_t, 4>{0, 0, 792, 573}));
  int w = 0, hh = 0;
  // Resizing an X window is asynchronous; without this wait SDL could still report the old size.
  SDL_SyncWindow(SdlWindowFor(h));
  SDL_GetWindowSize(SdlWindowFor(h), &w, &hh);
  EXPECT_EQ(w, 792);
  EXPECT_EQ(hh, 573);
  const uint32_t pt = Alloc(8);
  Wr32(pt, 1);
  Wr32(pt + 4, 2);
  U("ClientToScreen", {h, pt});
  // The client corner lies at 104, 73, so the point 1, 2 becomes 105, 75.
  EXPECT_EQ(Rd32(pt), 105u);
  EXPECT_EQ(Rd32(pt + 4), 75u);
  U("ScreenToClient", {h, pt});
  EXPECT_EQ(Rd32(pt), 1u);
  // The return value packs the offset that was added to the points, here the client corner's
  // position on the screen.
  EXPECT_EQ(U("MapWindowPoints", {h, 0, pt, 1}), MkLparam(104, 73));
  EXPECT_EQ(Rd32(pt), 105u);

  // The update region grows to the bounding box; BeginPaint reports it.
  const uint32_t ps = Alloc(64);
  // Validates the whole window first, so that the region built below starts empty.
  U("BeginPaint", {h, ps});
  auto inval = [&](int32_t l, int32_t t, int32_t rr, int32_t b) {
    Wr32(r, uint32_t(l));
    Wr32(r + 4, uint32_t(t));
    Wr32(r + 8, uint32_t(rr));
    Wr32(r + 12, uint32_t(b));
    EXPECT_EQ(U("InvalidateRect", {h, r, 0}), 1u);
  };
  inval(10, 10, 20, 20);
  inval(30, 5, 40, 15);
  inval(-5, 700, 10, 900);  // clipped to nothing
  EXPECT_EQ(U("BeginPaint", {h, ps}), h | 0x40000000u);
  // In the PAINTSTRUCT the erase flag is at 4 and the rectangle at 8 to 20. The box is the
  // smallest around both rectangles: left min(10, 30) = 10, top min(10, 5) = 5, right 40, bottom
  // 20.
  EXPECT_EQ(Rd32(ps + 4), 0u);  // no erase asked for
  EXPECT_EQ((std::array<uint32_t, 4>{Rd32(ps + 8), Rd32(ps + 12), Rd32(ps + 16), Rd32(ps + 20)}),
            (std::array<uint32_t, 4>{10, 5, 40, 20}));
  SetLastErrorValue(0);
  EXPECT_EQ(U("InvalidateRect", {0x54321, 0, 1}), 0u);
  EXPECT_EQ(LastError(), 1400u);
  EXPECT_EQ(U("UpdateWindow", {0x54321}), 0u);

  // Minimise and restore of the active window.
  Take();
  EXPECT_EQ(U("ShowWindow", {h, 6}), 1u);
  // WM_SIZE says minimised; WM_ACTIVATE has 0 in its low word for inactive and 1 in its high word
  // for minimised. The application's deactivation and the loss of focus follow.
  EXPECT_EQ(Take(), (std::vector<Rec>{{h, 5, 1, 0}, {h, 6, 0x10000, 0}, {h, 0x1C, 0, 0}, {h, 8, 0, 0}}));
  EXPECT_EQ(U("IsIconic", {h}), 1u);
  EXPECT_EQ(U("GetActiveWindow", {}), 0u);
  EXPECT_EQ(U("ShowWindow", {h, 9}), 1u);
  // Restoring activates first and then reports the size the client area had before it was
  // minimised.
  EXPECT_EQ(Take(), (std::vector<Rec>{{h, 0x1C, 1, 0}, {h, 6, 1, 0}, {h, 7, 0, 0}, {h, 5, 0, MkLparam(792, 573)}}));
  EXPECT_EQ(U("IsIconic", {h}), 0u);
  // CloseWindow minimises through the guest-visible ShowWindow.
  EXPECT_EQ(U("CloseWindow", {h}), 1u);
  EXPECT_EQ(U("IsIconic", {h}), 1u);
  // Hiding: WM_SHOWWINDOW 0, no paint.
  Take();
  EXPECT_EQ(U("ShowWindow", {h, 0}), 1u);
  EXPECT_EQ(Take(), (std::vector<Rec>{{h, 0x18, 0, 0}}));
  EXPECT_EQ(U("IsWindowVisible", {h}), 0u);
  // EnableWindow returns whether the window was disabled before the call: 0 first, then 1.
  EXPECT_EQ(U("EnableWindow", {h, 0}), 0u);
  EXPECT_EQ(U("EnableWindow", {h, 1}), 1u);
  EXPECT_EQ(U("IsWindowEnabled", {h}), 1u);
  EXPECT_EQ(Rect("GetWindowRect", kDesktopWindow), (std::array<int32_t, 4>{0, 0, 1280, 1024}));
}

TEST_F(User32Test, TheCursorPositionCountAndClip) {
  const uint32_t pt = Alloc(8);
  U("SetCursorPos", {320, 240});
  U("GetCursorPos", {pt});
  EXPECT_EQ(Rd32(pt), 320u);
  EXPECT_EQ(Rd32(pt + 4), 240u);
  // The display count starts at 0 and each call returns the new value; below zero it reads as a
  // large unsigned number.
  EXPECT_EQ(U("ShowCursor", {0}), uint32_t(-1));
  EXPECT_EQ(U("ShowCursor", {0}), uint32_t(-2));
  EXPECT_EQ(U("ShowCursor", {1}), uint32_t(-1));
  // The clip pulls the cursor inside, right and bottom exclusive.
  const uint32_t r = Alloc(16);
  Wr32(r, 0);
  Wr32(r + 4, 0);
  Wr32(r + 8, 100);
  Wr32(r + 12, 50);
  EXPECT_EQ(U("ClipCursor", {r}), 1u);
  U("GetCursorPos", {pt});
  // The position 320, 240 is pulled to the last pixel inside a clip of 100 by 50 as soon as the
  // clip is set.
  EXPECT_EQ(Rd32(pt), 99u);
  EXPECT_EQ(Rd32(pt + 4), 49u);
  EXPECT_EQ(U("ClipCursor", {0}), 1u);
  EXPECT_EQ(U("SetCapture", {0x10010}), 0u);
  // SetCapture returns the previous holder, so this call both clears the capture and reports the
  // one set before it.
  EXPECT_EQ(U("SetCapture", {0}), 0x10010u);
  EXPECT_EQ(U("ReleaseCapture", {}), 1u);
}

TEST_F(User32Test, DefaultWindowProcedure) {
  Register("c", 0, 0);
  Register("brushed", 0, 0xE00000);  // the white stock brush
  Register("presented", 0, 0xE00004);
  const uint32_t a = Create("c", kPopup | WS_VISIBLE);
  Take();
  // 12 is the length of "Talvo window". WM_NCCREATE is accepted with 1, the hit test answers 1 for
  // the client area, and the erase answers 0 because the class has no brush.
  struct Case {
    uint32_t msg, wp, result;
  } cases[] = {{0x0E, 0, 12}, {0x81, 0, 1}, {0x84, 0, 1}, {0x14, 0, 0}, {0x112, 0xF100, 0}, {0x7777, 0, 0}};
  for (const Case& c : cases) EXPECT_EQ(U("DefWindowProcA", {a, c.msg, c.wp, 0}), c.result) << std::hex << c.msg;
  // Alt+F4 posts WM_CLOSE; the close itself destroys.
  g_key_down[0x12] = 1;
  EXPECT_EQ(U("DefWindowProcA", {a, 0x104, 0x73, 0}), 0u);
  g_key_down[0x12] = 0;
  EXPECT_EQ(U("IsWindow", {a}), 1u);
  const uint32_t msg = Alloc(28);
  // The filter of 0x10 to 0x10 picks out WM_CLOSE alone, whatever else the visible window has
  // waiting.
  ASSERT_EQ(U("PeekMessageA", {msg, 0, 0x10, 0x10, 1}), 1u);
  EXPECT_EQ(Rd32(msg), a);
  EXPECT_EQ(U("DispatchMessageA", {msg}), 0u);
  // The default procedure handles the close by destroying the window, so both destruction messages
  // come nested inside that one dispatch.
  EXPECT_EQ(TakeMessages(), (std::vector<uint32_t>{0x10, 2, 0x82}));
  EXPECT_EQ(U("IsWindow", {a}), 0u);

  // A brush is erased into the window's surface.
  const uint32_t b = Create("brushed", kPopup | WS_VISIBLE, 0, 0, 64, 32);
  EXPECT_EQ(U("DefWindowProcA", {b, 0x14, 0, 0}), 1u);
  // WM_PAINT left to the default procedure validates, erasing through WM_ERASEBKGND.
  Take();
  EXPECT_EQ(U("DefWindowProcA", {b, 0xF, 0, 0}), 0u);
  EXPECT_EQ(TakeMessages(), (std::vector<uint32_t>{0x14}));
  EXPECT_EQ(U("PeekMessageA", {msg, b, 0, 0, 1}), 0u);

  // On a window a graphics device presents on, the erase is skipped and
  // reported done: the device's frames cover the client area.
  const uint32_t p = Create("presented", kOverlapped | WS_VISIBLE);
  // Tells user32 directly that a device presents on this window; no graphics device has to be
  // created for it.
  hle::OnGfxDeviceCreated(SdlWindowFor(p));
  EXPECT_EQ(U("DefWindowProcA", {p, 0x14, 0, 0}), 1u);
  Take();
  EXPECT_EQ(U("DefWindowProcA", {p, 0xF, 0, 0}), 0u);
  EXPECT_EQ(TakeMessages(), (std::vector<uint32_t>{0x14}));
  // System commands reach ShowWindow.
  EXPECT_EQ(U("DefWindowProcA", {p, 0x112, 0xF020, 0}), 0u);
  EXPECT_EQ(U("IsIconic", {p}), 1u);
  EXPECT_EQ(U("DefWindowProcA", {p, 0x112, 0xF122, 0}), 0u);  // restore, low bits ignored
  EXPECT_EQ(U("IsIconic", {p}), 0u);
  EXPECT_EQ(U("CallWindowProcA", {proc, p, WM_USER, 1, 2}), 0u);
  // Only the last entry is looked at, since the system commands before it left their own messages
  // in the log.
  EXPECT_EQ(Take().back(), (Rec{p, WM_USER, 1, 2}));
}

TEST_F(User32Test, StandardControls) {
  Register("c");
  const uint32_t parent = Create("c", kPopup);
  auto make = [&](const char* cls, uint32_t style, const char* text) {
    return Create(cls, WS_CHILD | style, 0, 0, 10, 10, text, parent, 9);
  };
  auto send = [&](uint32_t h, uint32_t m, uint32_t wp, uint32_t lp) { return U("SendMessageA", {h, m, wp, lp}); };
  // The control classes are found in any mixture of upper and lower case.
  const uint32_t st = make("STATIC", 0, "s"), bt = make("Button", 0, "b"), ed = make("edit", 0, "abc");
  EXPECT_EQ(U("GetWindowLongA", {ed, uint32_t(-12)}), 9u);
  // Common messages.
  EXPECT_EQ(send(st, 0x0C, 0, Str("label")), 1u);
  EXPECT_EQ(send(st, 0x0E, 0, 0), 5u);
  EXPECT_EQ(send(bt, 0x30, 0x777, 0), 0u);
  EXPECT_EQ(send(bt, 0x31, 0, 0), 0x777u);
  // Static images, button checks.
  EXPECT_EQ(send(st, 0x170, 0x20001, 0), 0u);
  // Setting an image returns the one it replaces, here the icon set just before.
  EXPECT_EQ(send(st, 0x172, 0, 0x30010), 0x20001u);
  EXPECT_EQ(send(st, 0x173, 0, 0), 0x30010u);
  EXPECT_EQ(send(bt, 0xF1, 1, 0), 0u);
  EXPECT_EQ(send(bt, 0xF0, 0, 0), 1u);
  EXPECT_EQ(send(bt, 0xF2, 0, 0), 1u);
  // Unmodelled messages of a control's range: one warning each, 0 every time.
  testing::internal::CaptureStderr();
  EXPECT_EQ(send(bt, 0xF3, 0, 0), 0u);
  EXPECT_EQ(send(bt, 0xF3, 0, 0), 0u);
  const std::string warned = testing::internal::GetCapturedStderr();
  // Both sends fall within the capture, so a single line shows that the warning isn't repeated.
  EXPECT_EQ(warned, "warning: button control: message 00F3 not modelled, returning 0\n");
  // Other messages reach the default procedure.
  EXPECT_EQ(send(bt, 0x84, 0, 0), 1u);

  // Selection.
  const uint32_t s0 = Alloc(4), s1 = Alloc(4);
  // The rows build on each other. 2, 1 is put in order as 1, 2; a start of -1 drops the selection
  // at its old end, 2; an end of -1 means the end of the text, 3; and 7 is cut to the length
  // before ordering, giving 1, 3.
  struct Sel {
    uint32_t wp, lp, start, end;
  } sels[] = {{2, 1, 1, 2}, {0xFFFFFFFF, 0, 2, 2}, {0, 0xFFFFFFFF, 0, 3}, {7, 1, 1, 3}};
  for (const Sel& s : sels) {
    EXPECT_EQ(send(ed, 0xB1, s.wp, s.lp), 1u);
    // EM_GETSEL gives the selection both packed in its result and through the two pointers.
    EXPECT_EQ(send(ed, 0xB0, s0, s1), MkLparam(int32_t(s.start), int32_t(s.end)));
    EXPECT_EQ(Rd32(s0), s.start);
    EXPECT_EQ(Rd32(s1), s.end);
  }
  // Typing replaces the selection; backspace at 0 deletes nothing.
  send(ed, 0xB1, 1, 2);
  // The x replaces the selected b and the caret ends up behind it, which is why the backspace
  // below removes the x again.
  send(ed, 0x102, 'x', 0);
  EXPECT_EQ(U("GetWindowTextLengthA", {ed}), 3u);
  const uint32_t buf = Alloc(64);
  send(ed, 0x0D, 64, buf);
  EXPECT_EQ(GStr(buf), "axc");
  send(ed, 0x102, 8, 0);
  send(ed, 0x0D, 64, buf);
  EXPECT_EQ(GStr(buf), "ac");
  send(ed, 0xB1, 0, 0);
  send(ed, 0x102, 8, 0);
  send(ed, 0x102, 5, 0);  // below 32: nothing
  send(ed, 0x0D, 64, buf);
  EXPECT_EQ(GStr(buf), "ac");
  // After the control is made read-only a typed character is dropped and the text stays "ac".
  EXPECT_EQ(send(ed, 0xCF, 1, 0), 1u);
  send(ed, 0x102, 'z', 0);
  send(ed, 0x0D, 64, buf);
  EXPECT_EQ(GStr(buf), "ac");
  EXPECT_EQ(send(ed, 0xB6, 0, 0), 0u);
  EXPECT_EQ(send(ed, 0xB7, 0, 0), 1u);

  // A read-only multi-line log: lines echoed to standard output, the limit cuts.
  const uint32_t log = make("edit", 4 | 0x800, "");
  EXPECT_EQ(send(log, 0xBA, 0, 0), 1u);
  testing::internal::CaptureStdout();
  // The replacement works although the control is read-only. In the echo "\r\n" and a lone "\r"
  // both become "\n", but the line count below is 2: only the "\r\n" starts a new line there.
  EXPECT_EQ(send(log, 0xC2, 0, Str("one\r\ntwo\rthree")), 0u);
  EXPECT_EQ(send(log, 0xC2, 0, 0), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "one\ntwo\nthree");
  EXPECT_EQ(send(log, 0xBA, 0, 0), 2u);
  EXPECT_EQ(send(log, 0xB6, 0, 0), 1u);
  const uint32_t small = make("edit", 4 | 0x800, "");
  // The limit of 5 cuts the first text to "abcde" and leaves no room for the second. The echo
  // shows only what was actually stored.
  EXPECT_EQ(send(small, 0xC5, 5, 0), 0u);
  testing::internal::CaptureStdout();
  send(small, 0xC2, 0, Str("abcdefgh"));
  send(small, 0xC2, 0, Str("ij"));
  EXPECT_EQ(testing::internal::GetCapturedStdout(), "abcde");
  send(small, 0x0D, 64, buf);
  EXPECT_EQ(GStr(buf), "abcde");
  // WM_SETTEXT resets the selection.
  send(small, 0x0C, 0, Str("xy"));
  // Null pointers are accepted; the result alone tells that start and end are both 0.
  EXPECT_EQ(send(small, 0xB0, 0, 0), 0u);
}

TEST_F(User32Test, KeyTablesAndKeyState) {
  // Type 0 maps a virtual key to a scan code, 1 a scan code to a key, 2 a key to its character,
  // and 3 is like 1 but tells left from right: scan 0x2A is 0x10 under type 1 and 0xA0 under type
  // 3. Type 4 is not supported and gives 0.
  struct Map {
    uint32_t code, type, result;
  } maps[] = {
      {0x24, 0, 0x47}, {0x2A, 3, 0xA0}, {0x1D, 3, 0xA2}, {0x36, 3, 0xA1}, {0x38, 3, 0xA4}, {0x2A, 1, 0x10},
      {0x41, 2, 0x41}, {0x6E, 2, 0x2E}, {0x63, 2, '3'},  {0xBD, 2, '-'},  {0x1E, 1, 0x41}, {0x7F, 1, 0},
      {0x70, 2, 0},    {0x41, 0, 0x1E}, {0xA3, 0, 0x1D}, {0x1E, 4, 0},    {0x2E, 0, 0x53}, {0x48, 1, 0x26},
  };
  for (const Map& m : maps) EXPECT_EQ(U("MapVirtualKeyA", {m.code, m.type}), m.result) << m.code << " " << m.type;
  // The low byte is the virtual key and bit 8 means Shift: 'a' is 0x41, 'A' is 0x141. A character
  // no key produces gives 0xFFFF.
  struct Scan {
    uint32_t ch, result;
  } scans[] = {{'!', 0x131}, {'a', 0x41}, {'A', 0x141}, {'/', 0xBF}, {'?', 0x1BF}, {' ', 0x20},
               {'*', 0x138}, {0x0D, 0x0D}, {0x80, 0xFFFF}, {'~', 0x1C0}};
  for (const Scan& s : scans) EXPECT_EQ(U("VkKeyScanA", {s.ch}), s.result) << s.ch;
  const uint32_t buf = Alloc(32);
  // Bits 16 to 23 hold the scan code and bit 24 marks an extended key: 0x48 is "Num 8" without the
  // mark and "Up" with it. 0x5D has a name only as an extended key.
  struct Name {
    uint32_t lparam;
    const char* name;
  } names[] = {{0x1480000, "Up"}, {0x480000, "Num 8"}, {0x1380000, "Right Alt"}, {0x5D0000, nullptr},
               {0x15D0000, "Application"}, {0x10000, "Esc"}};
  for (const Name& n : names) {
    Wr8(buf, 0xEE);
    const uint32_t len = U("GetKeyNameTextA", {n.lparam, buf, 32});
    if (!n.name) {
      EXPECT_EQ(len, 0u);
      EXPECT_EQ(Rd8(buf), 0xEE);
    } else {
      EXPECT_EQ(GStr(buf), n.name);
      EXPECT_EQ(len, strlen(n.name));
    }
  }
  struct Vk {
    uint8_t vk, scan;
    bool ext;
  } vks[] = {{0x2E, 0x53, true}, {0x6E, 0x53, false}, {0x24, 0x47, true}, {0x67, 0x47, false}, {0xA1, 0x36, false},
             {0xA5, 0x38, true}, {0x0D, 0x1C, false}, {0x6F, 0x35, true}, {0xFF, 0, false}, {0x2C, 0x37, true}};
  for (const Vk& v : vks) {
    // Starts out as the wrong answer, so a lookup that forgets to set it fails.
    bool ext = !v.ext;
    EXPECT_EQ(ScanCodeForVk(v.vk, &ext), v.scan) << int(v.vk);
    EXPECT_EQ(ext, v.ext) << int(v.vk);
  }
  g_key_toggled[0x14] = 1;
  // The low bit is the toggle state; the key itself isn't down, so the rest is 0.
  EXPECT_EQ(U("GetKeyState", {0x14}), 1u);
  g_key_down[0x41] = 1;
  g_key_pressed_since[0x41] = 1;
  EXPECT_EQ(U("GetKeyState", {0x141}), 0xFF80u);  // only the low byte indexes
  // The high bit means the key is down, the low bit that it was pressed since the last query.
  // Asking clears the low bit, so the next call returns 0x8000.
  EXPECT_EQ(U("GetAsyncKeyState", {0x41}), 0x8001u);
  EXPECT_EQ(U("GetAsyncKeyState", {0x41}), 0x8000u);
  g_key_down[0x41] = 0;
  EXPECT_EQ(U("GetAsyncKeyState", {0x41}), 0u);
  EXPECT_EQ(U("GetKeyboardLayout", {0}), 0x04090409u);
}

TEST_F(User32Test, SystemValuesResourcesAndMessageBoxes) {
  // Before SDL video the display is 1024 x 768; then the X screen's size.
  EXPECT_EQ(U("GetSystemMetrics", {0}), 1024u);
  Register("c");
  // Creating a top-level window brings SDL video up, and from here on the metrics come from the X
  // screen.
  Create("c", kPopup);
  // The usable height, index 17, is the screen less the caption height of index 4: 1024 - 19 =
  // 1005.
  struct Metric {
    uint32_t index, value;
  } metrics[] = {{0, 1280}, {1, 1024}, {16, 1280}, {17, 1005}, {4, 19}, {32, 4}, {7, 3},
                 {43, 3},   {78, 1280}, {79, 1024}, {80, 1}, {23, 0}, {11, 32}, {75, 1}};
  for (const Metric& m : metrics) EXPECT_EQ(U("GetSystemMetrics", {m.index}), m.value) << m.index;
  testing::internal::CaptureStderr();
  EXPECT_EQ(U("GetSystemMetrics", {9}), 0u);
  EXPECT_EQ(U("SystemParametersInfoA", {0x2000, 0, 0, 0}), 0u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "warning: GetSystemMetrics(9): returning 0\nwarning: SystemParametersInfoA(2000): unsupported, returning FALSE\n");
  EXPECT_EQ(U("GetSysColor", {5}), 0xFFFFFFu);
  // 30 is the last known colour index; 31 and beyond give 0.
  EXPECT_EQ(U("GetSysColor", {30}), 0xF0F0F0u);
  EXPECT_EQ(U("GetSysColor", {31}), 0u);
  EXPECT_EQ(U("GetSysColor", {0xFFFFFFFF}), 0u);
  const uint32_t pv = Alloc(24);
  EXPECT_EQ(U("SystemParametersInfoA", {48, 0, pv, 0}), 1u);
  EXPECT_EQ((std::array<uint32_t, 4>{Rd32(pv), Rd32(pv + 4), Rd32(pv + 8), Rd32(pv + 12)}),
            (std::array<uint32_t, 4>{0, 0, 1280, 1024}));
  // Made non-zero so that the 0 read afterwards must have been written by the call.
  Wr32(pv + 4, 99);
  EXPECT_EQ(U("SystemParametersInfoA", {50, 24, pv, 0}), 1u);
  EXPECT_EQ(Rd32(pv + 4), 0u);
  EXPECT_EQ(U("SystemParametersInfoA", {104, 0, pv, 0}), 1u);
  EXPECT_EQ(Rd32(pv), 3u);
  EXPECT_EQ(U("SystemParametersInfoA", {104, 0, 0, 0}), 1u);
  EXPECT_EQ(U("GetDoubleClickTime", {}), 500u);
  EXPECT_EQ(U("GetCaretBlinkTime", {}), 530u);
  EXPECT_EQ(U("RegisterWindowMessageA", {Str("TalvoMsg")}), 0xC000u);
  EXPECT_EQ(U("RegisterWindowMessageA", {Str("other")}), 0xC001u);
  EXPECT_EQ(U("RegisterWindowMessageA", {Str("TALVOMSG")}), 0xC000u);
  // A handle is the resource id added to a base: 0x20000 for icons, 0x10000 for cursors. 32512 is
  // 0x7F00, which gives the cursor 0x17F00 used further down.
  EXPECT_EQ(U("LoadIconA", {0, 32512}), 0x20000u + 32512);
  EXPECT_EQ(U("LoadCursorA", {0x400000, 32512}), 0x10000u + 32512);
  EXPECT_EQ(U("LoadImageA", {0, 101, 1, 0, 0, 0}), 0x20065u);
  EXPECT_EQ(U("LoadImageA", {0, 101, 2, 0, 0, 0}), 0x10065u);
  testing::internal::CaptureStderr();
  // Bitmap handles are not built from the id but counted up by 16, so the file loaded below gets
  // 0x30030.
  EXPECT_EQ(U("LoadImageA", {0, 101, 0, 0, 0, 0}), 0x30010u);
  EXPECT_EQ(U("LoadImageA", {0, 102, 0, 0, 0, 0}), 0x30020u);
  testing::internal::GetCapturedStderr();
  // From a file: only whether the file exists matters.
  MakeDirs(DataDir() + "/drive_c/art");
  FILE* f = fopen((DataDir() + "/drive_c/art/logo.bmp").c_str(), "wb");
  ASSERT_NE(f, nullptr);
  fclose(f);
  // The guest path finds the file although its case differs from the name on the host. The flag
  // 0x10 makes the argument a file name, not a resource id.
  EXPECT_EQ(U("LoadImageA", {0, Str("C:\\ART\\Logo.bmp"), 0, 0, 0, 0x10}), 0x30030u);
  SetLastErrorValue(0);
  EXPECT_EQ(U("LoadImageA", {0, Str("C:\\art\\none.bmp"), 0, 0, 0, 0x10}), 0u);
  EXPECT_EQ(LastError(), 2u);
  EXPECT_EQ(U("SetCursor", {0x17F00}), 0u);
  EXPECT_EQ(U("SetCursor", {0}), 0x17F00u);
  EXPECT_EQ(U("MessageBeep", {0}), 1u);
  EXPECT_EQ(U("OpenClipboard", {0}), 0u);
  EXPECT_EQ(U("CloseClipboard", {}), 1u);
  EXPECT_EQ(U("GetClipboardData", {1}), 0u);

  // Background runs answer message boxes with the default button, unseen.
  struct Box {
    // The low four bits choose the buttons, 0x100 and 0x200 the second or third as default. An OK
    // box has no third button, so the first answers; the unknown type 9 is treated as an OK box;
    // the icon bits in 0x110 change nothing.
    uint32_t type, id;
    const char* label;
  } boxes[] = {{4 | 0x100, 7, "No"}, {0 | 0x200, 1, "OK"}, {3, 6, "Yes"}, {6 | 0x200, 11, "Continue"},
               {2 | 0x110, 4, "Retry"}, {9, 1, "OK"}};
  for (const Box& b : boxes) {
    testing::internal::CaptureStderr();
    EXPECT_EQ(U("MessageBoxA", {0, Str("Text \xE9"), Str("Caption"), b.type}), b.id);
    EXPECT_EQ(testing::internal::GetCapturedStderr(), std::string("MessageBox: Caption: Text \xE9\nMessageBox: answered \"") +
                                                          b.label + "\" (background run)\n");
  }
  testing::internal::CaptureStderr();
  EXPECT_EQ(U("MessageBoxW", {0, WStr(u"w\u20AC"), WStr(u"cap"), 1}), 1u);
  // The wide text is narrowed to code page 1252 before it is logged, so the euro sign appears as
  // the single byte 0x80.
  EXPECT_EQ(testing::internal::GetCapturedStderr(), "MessageBox: cap: w\x80\nMessageBox: answered \"OK\" (background run)\n");
  EXPECT_EQ(win32::AnsiToUtf8("a\xE9\x80\x9F"), "a\xC3\xA9\xE2\x82\xAC\xC5\xB8");
}

TEST_F(User32Test, InputMethodStubsTouchNothing) {
  const uint32_t a = Alloc(8);
  // Known values in the memory the stubs receive as output buffers; they must still be there at
  // the end.
  Wr32(a, 0x1234);
  Wr32(a + 4, 0x5678);
  struct Case {
    const char* name;
    std::initializer_list<uint32_t> args;
    uint32_t result;
  } cases[] = {
      {"ImmGetContext", {1}, 0},         {"ImmReleaseContext", {1, 2}, 1},           {"ImmAssociateContext", {1, 2}, 0},
      {"ImmAssociateContextEx", {1, 2, 3}, 0}, {"ImmGetOpenStatus", {1}, 0},          {"ImmNotifyIME", {1, 2, 3, 4}, 0},
      {"ImmGetConversionStatus", {1, a, a + 4}, 0}, {"ImmGetCompositionStringA", {1, 2, a, 8}, 0},
      {"ImmGetCandidateListA", {1, 0, a, 8}, 0},
  };
  for (const Case& c : cases) EXPECT_EQ(Call("imm32.dll", c.name, c.args), c.result) << c.name;
  EXPECT_EQ(Rd32(a), 0x1234u);
  EXPECT_EQ(Rd32(a + 4), 0x5678u);
}

// What the emulation cannot do ends the run with its reason (status 3).
class User32DeathTest : public test::Win32Rig {
 public:
  static void SetUpTestSuite() {
    // In this style the death test re-executes the binary and runs the test again up to the dying
    // statement. The child therefore doesn't inherit a fork of a process with several threads.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    Init();
  }
};

TEST_F(User32DeathTest, TopLevelWindowsOffTheMainThreadAndDesktopInvalidationEndTheRun) {
  const uint32_t wc = Alloc(40);
  Wr32(wc + 4, GuestFunction(4, [](Ctx&) { return 1u; }));
  Wr32(wc + 36, Str("c"));
  ASSERT_NE(Call("user32.dll", "RegisterClassA", {wc}), 0u);
  EXPECT_EXIT(OnGuestThreads(1,
                             [&](int) {
                               // A pop-up is a top-level window and needs an SDL window, which
                               // only the main thread may ask for.
                               Call("user32.dll", "CreateWindowExA",
                                    {0, Str("c"), 0, 0x80000000, 0, 0, 10, 10, 0, 0, 0, 0});
                             }),
              testing::ExitedWithCode(3), "SDL video requested off the main thread");
  // A child window is a record only: any thread may create one.
  OnGuestThreads(1, [&](int) {
    EXPECT_EQ(Call("user32.dll", "CreateWindowExA", {0, Str("c"), 0, 0x40000000, 0, 0, 10, 10, 0, 0, 0, 0}),
              0x10010u);  // the failed creation ran in the death test's own process
  });
  EXPECT_EXIT(Call("user32.dll", "InvalidateRect", {0, 0, 1}), testing::ExitedWithCode(3),
              "InvalidateRect\\(NULL, ...\\): invalidating the whole desktop is not implemented");
}

// wsprintfA called as lifted code calls it (caller-cleaned), beside the
// host's snprintf where the two agree.
class WsprintfTest : public test::Win32Rig {
 public:
  static void SetUpTestSuite() { Init(); }
  // The output; the length returned must be its length, and nothing may be
  // written past the 1024-byte buffer.
  static std::string Format(const std::string& f, std::vector<uint32_t> args) {
    // 64 bytes beyond the 1024 that wsprintfA may use, so that an overrun lands in memory the
    // check below looks at.
    const uint32_t buf = Alloc(1024 + 64);
    std::memset(GPtr(buf), 0xEE, 1024 + 64);
    args.insert(args.begin(), {buf, Str(f)});
    Ctx& c = C();
    const uint32_t esp = c.esp;
    // Pushes from the last argument to the first, as a cdecl caller does, so the buffer and the
    // format end up nearest the return address.
    for (auto it = args.rbegin(); it != args.rend(); ++it) {
      c.esp -= 4;
      Wr32(c.esp, *it);
    }
    c.esp -= 4;
    Wr32(c.esp, test::kRigReturn);
    Dispatch(c, hle::ImportThunk("user32.dll", "wsprintfA"), test::kRigReturn - 5);
    // On return only the return address may have been popped; the count includes the buffer and
    // the format.
    EXPECT_EQ(c.esp, esp - 4 * uint32_t(args.size())) << "wsprintfA must leave its arguments to the caller";
    c.esp = esp;
    const std::string out = GStr(buf);
    EXPECT_EQ(c.eax, out.size()) << f;
    for (uint32_t i = uint32_t(out.size()) + 1; i < 1024 + 64; ++i)
      if (Rd8(buf + i) != 0xEE) {
        // One stray byte is enough to fail, and stopping there avoids a report for each of the
        // bytes after it.
        ADD_FAILURE() << f << ": byte " << i << " written";
        break;
      }
    return out;
  }
  template <typename T>
  static std::string Host(const std::string& f, T v) {
    // Larger than wsprintfA's own limit, so the host's result for a width of 600 comes out uncut
    // and the test can apply the cut itself.
    std::vector<char> buf(4096);
    snprintf(buf.data(), buf.size(), f.c_str(), v);
    return buf.data();
  }
};

TEST_F(WsprintfTest, NumbersAndStringsAsTheHostFormatsThem) {
  const char* int_formats[] = {"%d", "%5d", "%-5d|", "%05d", "%+d", "% d", "%.3d", "%8.3d", "%-+8.3d|", "%u",
                               "%x", "%X", "%#x", "%#10X", "%08x", "%i", "%.0d", "%600d", "%-600d|", "%.600u"};
  const int32_t values[] = {0, 42, -42, 255, INT_MIN, INT_MAX, -1};
  for (const char* f : int_formats)
    for (int32_t v : values) {
      const std::string fmt = std::string("<") + f + ">";
      // Chooses the type handed to the host's snprintf, which must match the conversion: int for d
      // and i, unsigned for the rest.
      const bool is_signed = strchr(f, 'd') || strchr(f, 'i');
      std::string want = is_signed ? Host(fmt, v) : Host(fmt, uint32_t(v));
      // One conversion keeps at most 511 bytes.
      std::string spec = f;
      // The bar is literal text and not part of the conversion, so it must not count towards the
      // 511 bytes.
      if (spec.back() == '|') spec.pop_back();
      const std::string conv = is_signed ? Host(spec, v) : Host(spec, uint32_t(v));
      // Cuts the conversion and keeps the text after it: for "%600d" that is "<", 511 spaces and
      // ">". The digits at the right end are lost.
      if (conv.size() > 511) want = "<" + conv.substr(0, 511) + want.substr(1 + conv.size());
      EXPECT_EQ(Format(fmt, {uint32_t(v)}), want) << f << " " << v;
    }
  const char* str_formats[] = {"%s", "%5s", "%-5s|", "%.2s", "%5.1s", "%-8.3s|", "%.0s", "%.10s"};
  for (const char* f : str_formats)
    for (const char* v : {"", "ab", "hello world"}) EXPECT_EQ(Format(f, {Str(v)}), Host(f, v)) << f << " " << v;
  // A character takes only the low byte of its argument, 0x141 giving 'A', and the width in "%-3c"
  // adds no padding.
  EXPECT_EQ(Format("%c%C%%|%-3c|", {'x', 0x141, 'y'}), "xA%|y|");
}

TEST_F(WsprintfTest, ItsOwnMarksAndLimits) {
  // 64-bit numbers take two arguments, low word first: 0 and 1 make 4294967296. An unknown
  // conversion is copied without its size mark and takes no argument, so the 9 goes to the %d. An
  // unfinished conversion at the end is dropped.
  struct Case {
    const char* format;
    std::vector<uint32_t> args;
    std::string out;
  } cases[] = {
      {"%I64d", {0xFFFFFFFE, 0xFFFFFFFF}, "-2"},
      {"%I64u|%d", {0, 1, 7}, "4294967296|7"},
      {"%I64x", {0x89ABCDEF, 0x01234567}, "123456789abcdef"},
      {"%lld", {5, 0}, "5"},
      {"%hd %ld %hhu", {1, 2, 3}, "1 2 3"},
      {"%s|%10s", {0, 0}, "(null)|    (null)"},
      {"%p %5.2f %d", {9}, "%p %5.2f 9"},
      {"%lp", {}, "%p"},
      {"abc%", {}, "abc"},
      {"abc%-08", {}, "abc"},
      {"%Id", {3}, "3"},
  };
  for (const Case& c : cases) EXPECT_EQ(Format(c.format, c.args), c.out) << c.format;
  // Wide strings narrowed to code page 1252.
  const uint32_t w = WStr(u"\u20ACuro\u4E00");
  // The euro sign becomes the byte 0x80 and a character outside the code page a question mark:
  // five bytes, which the width of 6 pads by one.
  EXPECT_EQ(Format("%S|%ls|%ws|%-6S|", {w, w, w, w}), "\x80uro?|\x80uro?|\x80uro?|\x80uro? |");
  // Widths and precisions near INT_MAX: the kept bytes, quickly, nothing past the buffer.
  EXPECT_EQ(Format("%2147483647d", {7}), std::string(511, ' '));
  // Strings aren't held to the 511 bytes of a number: 2 letters and 1021 spaces fill the whole
  // 1023.
  EXPECT_EQ(Format("%-2147483647s", {Str("ab")}), "ab" + std::string(1021, ' '));
  // The sign counts towards the limit, leaving 510 places for zeros.
  EXPECT_EQ(Format("%.2147483647d", {uint32_t(-5)}), "-" + std::string(510, '0'));
  // A width with more digits than an int can hold must not wrap to a small or negative one; it
  // acts as a very large width.
  EXPECT_EQ(Format("%99999999999999999999x", {1}), std::string(511, ' '));
  EXPECT_EQ(Format("%.2147483647s", {Str("abc")}), "abc");
  // The width exceeds the precision by 7, so 7 spaces come first and zeros take the other 504 of
  // the 511 bytes.
  EXPECT_EQ(Format("%2147483647.2147483640d|", {3}), std::string(7, ' ') + std::string(504, '0') + "|");
  EXPECT_EQ(Format("%2147483647.5d|", {3}), std::string(511, ' ') + "|");
  // The whole output is cut to 1023 bytes.
  EXPECT_EQ(Format("%600d%600d%600d", {1, 2, 3}), std::string(1023, ' '));
  const std::string long_text(3000, 'q');
  EXPECT_EQ(Format(long_text, {}), std::string(1023, 'q'));
  // "wsprintfA": "The maximum size of the buffer is 1,024 bytes": a string
  // argument is cut only by it, so a 700-byte one comes out whole.
  EXPECT_EQ(Format("%s", {Str(long_text)}), std::string(1023, 'q'));
  EXPECT_EQ(Format("%1000s|", {Str(std::string(700, 'r'))}), std::string(300, ' ') + std::string(700, 'r') + "|");
  EXPECT_EQ(Format("<%s>", {Str(std::string(700, 'r'))}), "<" + std::string(700, 'r') + ">");
}

}  // namespace
}  // namespace talvo
