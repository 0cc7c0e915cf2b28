// Host events and scripted test input as the guest sees them: SDL events
// handed to the event handling (as the pump hands them) become messages read
// back through PeekMessageA's thunk, with message numbers, virtual keys and
// lParam bits from mingw-w64's headers; the script parser and its follow file
// on a clock of the test's own. Each test runs in its own process.
#include <SDL3/SDL.h>

#include <cmath>
#include <cstdio>
#include <fstream>
#include <memory>

#include "runtime/core/tests/mingw_table.h"
#include "runtime/user32/test_input.h"
#include "runtime/user32/tests/user32_rig.h"
#include "runtime/user32/user32.h"

namespace talvo {
namespace {

// A number of mingw-w64's headers (win32_layout.c).
uint32_t M(const std::string& name) { return test::LayoutValue("k_" + name); }

struct Got {
  uint32_t msg, wp, lp;
  bool operator==(const Got&) const = default;
};
std::ostream& operator<<(std::ostream& o, const Got& g) {
  char buf[48];
  snprintf(buf, sizeof buf, "{%X %X %X}", g.msg, g.wp, g.lp);
  return o << buf;
}

std::vector<RawInput> g_raw;
void RawSink(const RawInput& r) { g_raw.push_back(r); }

class User32InputTest : public test::User32Rig {
 public:
  // A shown overlapped 640 x 480 window of a class with the given style; its
  // creation messages are read away.
  void SetUp() override {
    if (HasFatalFailure()) return;
    const uint32_t proc = GuestFunction(4, [](Ctx& c) -> uint32_t {
      return Call("user32.dll", "DefWindowProcA", {GArg(c, 0), GArg(c, 1), GArg(c, 2), GArg(c, 3)});
    });
    const uint32_t wc = Alloc(40);
    Wr32(wc, class_style);
    Wr32(wc + 4, proc);
    Wr32(wc + 36, Str("input"));
    ASSERT_NE(U("RegisterClassA", {wc}), 0u);
    hwnd = U("CreateWindowExA", {0, Str("input"), Str("Talvo input"), 0xCF0000, 100, 50, 640, 480, 0, 0, 0, 0});
    ASSERT_NE(hwnd, 0u);
    U("ShowWindow", {hwnd, 1});
    Drain();
    id = SDL_GetWindowID(SdlWindowFor(hwnd));
    SetRawInputSink(RawSink);
    g_raw.clear();
  }

  // Every queued message (the pump runs but finds no host events that a
  // background run takes).
  std::vector<Got> Drain() {
    std::vector<Got> out;
    const uint32_t msg = Alloc(28);
    // Posted messages come before WM_PAINT, which is never removed.
    while (U("PeekMessageA", {msg, 0, 0, 0, 1}) && Rd32(msg + 4) != WM_PAINT)
      out.push_back({Rd32(msg + 4), Rd32(msg + 8), Rd32(msg + 12)});
    return out;
  }

  SDL_Event Key(SDL_Scancode sc, bool down, SDL_Keymod mod = 0, bool repeat = false) const {
    SDL_Event e{};
    e.type = down ? SDL_EVENT_KEY_DOWN : SDL_EVENT_KEY_UP;
    e.key.windowID = id;
    e.key.scancode = sc;
    e.key.mod = mod;
    e.key.down = down;
    e.key.repeat = repeat;
    return e;
  }
  SDL_Event Button(uint8_t button, bool down, uint8_t clicks) const {
    SDL_Event e{};
    e.type = down ? SDL_EVENT_MOUSE_BUTTON_DOWN : SDL_EVENT_MOUSE_BUTTON_UP;
    e.button.windowID = id;
    e.button.button = button;
    e.button.down = down;
    e.button.clicks = clicks;
    return e;
  }
  SDL_Event Motion(float x, float y, float xrel = 0, float yrel = 0) const {
    SDL_Event e{};
    e.type = SDL_EVENT_MOUSE_MOTION;
    e.motion.windowID = id;
    e.motion.x = x;
    e.motion.y = y;
    e.motion.xrel = xrel;
    e.motion.yrel = yrel;
    return e;
  }
  SDL_Event WindowEvent(uint32_t type, int32_t d1 = 0, int32_t d2 = 0) const {
    SDL_Event e{};
    e.type = type;
    e.window.windowID = id;
    e.window.data1 = d1;
    e.window.data2 = d2;
    return e;
  }

  // lParam of a key message from the header's KF_ flags: repeat count 1,
  // the scan code and the flags in the high word.
  static uint32_t KeyLp(uint32_t scan, std::initializer_list<const char*> flags = {}) {
    uint32_t hi = scan;
    for (const char* f : flags) hi |= M(f);
    return 1u | hi << 16;
  }

  uint32_t class_style = 0;
  uint32_t hwnd = 0, id = 0;
};

TEST_F(User32InputTest, KeysBecomeMessagesWithTheirScanCodesFlagsAndKeyState) {
  struct Step {
    const char* what;
    SDL_Event e;
    std::vector<Got> msgs;
    std::vector<std::pair<uint8_t, int32_t>> raw;  // key code, value
  };
  const uint32_t kd = M("WM_KEYDOWN"), ku = M("WM_KEYUP"), skd = M("WM_SYSKEYDOWN"), sku = M("WM_SYSKEYUP");
  const Step steps[] = {
      {"left shift down", Key(SDL_SCANCODE_LSHIFT, true), {{kd, M("VK_SHIFT"), KeyLp(0x2A)}}, {{0x2A, 1}}},
      {"left shift up", Key(SDL_SCANCODE_LSHIFT, false), {{ku, M("VK_SHIFT"), KeyLp(0x2A, {"KF_REPEAT", "KF_UP"})}},
       {{0x2A, 0}}},
      {"right ctrl down", Key(SDL_SCANCODE_RCTRL, true), {{kd, M("VK_CONTROL"), KeyLp(0x1D, {"KF_EXTENDED"})}},
       {{0x9D, 1}}},
      {"right ctrl held", Key(SDL_SCANCODE_RCTRL, true, 0, true),
       {{kd, M("VK_CONTROL"), KeyLp(0x1D, {"KF_EXTENDED", "KF_REPEAT"})}}, {}},
      {"right ctrl up", Key(SDL_SCANCODE_RCTRL, false),
       {{ku, M("VK_CONTROL"), KeyLp(0x1D, {"KF_EXTENDED", "KF_REPEAT", "KF_UP"})}}, {{0x9D, 0}}},
      {"keypad enter", Key(SDL_SCANCODE_KP_ENTER, true), {{kd, M("VK_RETURN"), KeyLp(0x1C, {"KF_EXTENDED"})}},
       {{0x9C, 1}}},
      {"keypad enter up", Key(SDL_SCANCODE_KP_ENTER, false),
       {{ku, M("VK_RETURN"), KeyLp(0x1C, {"KF_EXTENDED", "KF_REPEAT", "KF_UP"})}}, {{0x9C, 0}}},
      {"alt down", Key(SDL_SCANCODE_LALT, true), {{skd, M("VK_MENU"), KeyLp(0x38, {"KF_ALTDOWN"})}}, {{0x38, 1}}},
      {"alt+F4", Key(SDL_SCANCODE_F4, true), {{skd, M("VK_F4"), KeyLp(0x3E, {"KF_ALTDOWN"})}}, {{0x3E, 1}}},
      {"alt+F4 up", Key(SDL_SCANCODE_F4, false), {{sku, M("VK_F4"), KeyLp(0x3E, {"KF_ALTDOWN", "KF_REPEAT", "KF_UP"})}},
       {{0x3E, 0}}},
      {"alt up", Key(SDL_SCANCODE_LALT, false), {{sku, M("VK_MENU"), KeyLp(0x38, {"KF_REPEAT", "KF_UP"})}},
       {{0x38, 0}}},
      {"F10 alone", Key(SDL_SCANCODE_F10, true), {{skd, M("VK_F10"), KeyLp(0x44)}}, {{0x44, 1}}},
      {"F10 up", Key(SDL_SCANCODE_F10, false), {{sku, M("VK_F10"), KeyLp(0x44, {"KF_REPEAT", "KF_UP"})}},
       {{0x44, 0}}},
      {"delete is extended", Key(SDL_SCANCODE_DELETE, true), {{kd, M("VK_DELETE"), KeyLp(0x53, {"KF_EXTENDED"})}},
       {{0xD3, 1}}},
      {"keypad decimal is not", Key(SDL_SCANCODE_KP_PERIOD, true), {{kd, M("VK_DECIMAL"), KeyLp(0x53)}},
       {{0x53, 1}}},
      {"an unmapped key", Key(SDL_SCANCODE_F13, true), {}, {}},
  };
  for (const Step& s : steps) {
    g_raw.clear();
    HandleSdlEvent(s.e);
    EXPECT_EQ(Drain(), s.msgs) << s.what;
    std::vector<std::pair<uint8_t, int32_t>> raw;
    for (const RawInput& r : g_raw) {
      EXPECT_EQ(r.kind, RawInput::kKey) << s.what;
      raw.push_back({r.code, r.value});
    }
    EXPECT_EQ(raw, s.raw) << s.what;
  }
  // Left, right and generic key state; the toggle flips on each fresh press.
  HandleSdlEvent(Key(SDL_SCANCODE_RSHIFT, true));
  EXPECT_EQ(g_key_down[M("VK_RSHIFT")], 1);
  EXPECT_EQ(g_key_down[M("VK_LSHIFT")], 0);
  EXPECT_EQ(g_key_down[M("VK_SHIFT")], 1);
  HandleSdlEvent(Key(SDL_SCANCODE_CAPSLOCK, true));
  HandleSdlEvent(Key(SDL_SCANCODE_CAPSLOCK, false));
  EXPECT_EQ(U("GetKeyState", {M("VK_CAPITAL")}), 1u);
  EXPECT_EQ(U("GetKeyState", {M("VK_SHIFT")}), 0xFF80u);
  Drain();
}

TEST_F(User32InputTest, HotKeysCtrlCmdFAndFocusLossTakeKeysAway) {
  // A hot key takes the press: WM_HOTKEY with the modifiers and the key,
  // posted, so ahead of the input around it.
  ASSERT_EQ(U("RegisterHotKey", {hwnd, 7, M("MOD_CONTROL"), 'K'}), 1u);
  HandleSdlEvent(Key(SDL_SCANCODE_LCTRL, true));
  HandleSdlEvent(Key(SDL_SCANCODE_K, true));
  HandleSdlEvent(Key(SDL_SCANCODE_K, false));
  EXPECT_EQ(Drain(), (std::vector<Got>{{M("WM_HOTKEY"), 7, M("MOD_CONTROL") | 'K' << 16},
                                       {M("WM_KEYDOWN"), M("VK_CONTROL"), KeyLp(0x1D)},
                                       {M("WM_KEYUP"), 'K', KeyLp(0x25, {"KF_REPEAT", "KF_UP"})}}));

  // Ctrl+Cmd+F switches between window and fullscreen and nothing else.
  const bool windowed = g_user_windowed;
  HandleSdlEvent(Key(SDL_SCANCODE_F, true, SDL_KMOD_LCTRL | SDL_KMOD_RGUI));
  HandleSdlEvent(Key(SDL_SCANCODE_F, true, SDL_KMOD_LCTRL | SDL_KMOD_RGUI, true));
  HandleSdlEvent(Key(SDL_SCANCODE_F, false, SDL_KMOD_LCTRL | SDL_KMOD_RGUI));
  EXPECT_EQ(g_user_windowed, !windowed);
  EXPECT_EQ(g_key_down['F'], 0);
  EXPECT_EQ(Drain(), std::vector<Got>{});

  // The active window losing focus: keys read as up, no WM_KEYUP.
  HandleSdlEvent(WindowEvent(SDL_EVENT_WINDOW_FOCUS_LOST));
  EXPECT_EQ(g_key_down[M("VK_CONTROL")], 0);
  EXPECT_EQ(U("GetKeyState", {M("VK_CONTROL")}) & 0x8000, 0u);
  EXPECT_EQ(Drain(), (std::vector<Got>{{M("WM_ACTIVATEAPP"), 0, 0}, {M("WM_ACTIVATE"), M("WA_INACTIVE"), 0},
                                       {M("WM_KILLFOCUS"), 0, 0}}));
  HandleSdlEvent(WindowEvent(SDL_EVENT_WINDOW_FOCUS_LOST));
  EXPECT_EQ(Drain(), std::vector<Got>{});
  HandleSdlEvent(WindowEvent(SDL_EVENT_WINDOW_FOCUS_GAINED));
  EXPECT_EQ(Drain(), (std::vector<Got>{{M("WM_ACTIVATEAPP"), 1, 0}, {M("WM_ACTIVATE"), M("WA_ACTIVE"), 0},
                                       {M("WM_SETFOCUS"), 0, 0}}));
}

// GetMessage's documented retrieval order: sent messages, posted messages,
// input (hardware) messages, then WM_PAINT and WM_TIMER. So the WM_CHAR that
// TranslateMessage posts for a key press comes before that key's WM_KEYUP,
// even when the key was released before the game translated its press (a
// quick tap while the game is busy).
TEST_F(User32InputTest, TheCharacterOfAQuickKeyPressComesBeforeItsRelease) {
  const uint32_t msg = Alloc(28);
  HandleSdlEvent(Key(SDL_SCANCODE_PERIOD, true));
  ASSERT_EQ(U("PeekMessageA", {msg, 0, 0, 0, M("PM_REMOVE")}), 1u);
  ASSERT_EQ(Rd32(msg + 4), M("WM_KEYDOWN"));
  HandleSdlEvent(Key(SDL_SCANCODE_PERIOD, false));
  EXPECT_EQ(U("TranslateMessage", {msg}), 1u);
  EXPECT_EQ(Drain(), (std::vector<Got>{{M("WM_CHAR"), '.', KeyLp(0x34)},
                                       {M("WM_KEYUP"), M("VK_OEM_PERIOD"), KeyLp(0x34, {"KF_REPEAT", "KF_UP"})}}));
}

// Input queued before a posted message is still taken after it, through
// every way of reading the queue: a look that leaves it (PM_NOREMOVE), a
// range filter that skips the posted message, WM_QUIT (taken once the
// posted messages are gone) and the wait for messages.
TEST_F(User32InputTest, InputWaitsBehindPostedMessagesForEveryWayOfReading) {
  const uint32_t msg = Alloc(28), user = M("WM_USER"), at = MkLparam(20, 30);
  auto peek = [&](uint32_t min, uint32_t max, uint32_t flags) -> Got {
    if (!U("PeekMessageA", {msg, 0, min, max, flags})) return {};
    return {Rd32(msg + 4), Rd32(msg + 8), Rd32(msg + 12)};
  };
  const uint32_t nothing_to_wait_for = M("WAIT_TIMEOUT");
  EXPECT_EQ(U("MsgWaitForMultipleObjects", {0, 0, 0, 0, M("QS_ALLINPUT")}), nothing_to_wait_for);
  HandleSdlEvent(Motion(20, 30));
  EXPECT_EQ(U("MsgWaitForMultipleObjects", {0, 0, 0, 0, M("QS_ALLINPUT")}), 0u) << "input alone wakes the wait";
  HandleSdlEvent(Key(SDL_SCANCODE_A, true));
  ASSERT_EQ(U("PostMessageA", {hwnd, user, 1, 2}), 1u);
  EXPECT_EQ(peek(0, 0, M("PM_NOREMOVE")), (Got{user, 1, 2}));
  EXPECT_EQ(peek(0, 0, M("PM_NOREMOVE")), (Got{user, 1, 2})) << "a look leaves the message";
  EXPECT_EQ(peek(M("WM_KEYFIRST"), M("WM_KEYLAST"), M("PM_REMOVE")), (Got{M("WM_KEYDOWN"), 'A', KeyLp(0x1E)}));
  U("PostQuitMessage", {3});
  EXPECT_EQ(Drain(), (std::vector<Got>{{user, 1, 2}, {M("WM_QUIT"), 3, 0}, {M("WM_MOUSEMOVE"), 0, at}}));
  EXPECT_EQ(U("MsgWaitForMultipleObjects", {0, 0, 0, 0, M("QS_ALLINPUT")}), nothing_to_wait_for);
  HandleSdlEvent(Key(SDL_SCANCODE_A, false));
  Drain();
}

class User32DblClickTest : public User32InputTest {
 public:
  User32DblClickTest() { class_style = 8; }
};

TEST_F(User32InputTest, MouseMessagesCarryClientPositionsButtonsAndWheel) {
  int ox = 0, oy = 0;
  WindowOrigin(hwnd, &ox, &oy);
  HandleSdlEvent(Motion(30.75f, 40.25f, 3, 4));
  EXPECT_EQ(g_mouse_x, ox + 30);
  EXPECT_EQ(g_mouse_y, oy + 40);
  HandleSdlEvent(Key(SDL_SCANCODE_LSHIFT, true));
  HandleSdlEvent(Button(1, true, 1));
  HandleSdlEvent(Button(1, false, 1));
  HandleSdlEvent(Button(1, true, 2));  // a second click, without CS_DBLCLKS
  HandleSdlEvent(Button(3, true, 1));
  HandleSdlEvent(Button(3, false, 1));
  HandleSdlEvent(Button(1, false, 2));
  HandleSdlEvent(Button(2, true, 1));
  HandleSdlEvent(Button(2, false, 1));
  HandleSdlEvent(Key(SDL_SCANCODE_LSHIFT, false));
  const uint32_t at = 40u << 16 | 30u, shift = M("MK_SHIFT"), left = M("MK_LBUTTON");
  EXPECT_EQ(Drain(), (std::vector<Got>{
                         {M("WM_MOUSEMOVE"), 0, at},
                         {M("WM_KEYDOWN"), M("VK_SHIFT"), KeyLp(0x2A)},
                         {M("WM_LBUTTONDOWN"), shift | left, at},
                         {M("WM_LBUTTONUP"), shift, at},
                         {M("WM_LBUTTONDOWN"), shift | left, at},
                         {M("WM_RBUTTONDOWN"), shift | left | M("MK_RBUTTON"), at},
                         {M("WM_RBUTTONUP"), shift | left, at},
                         {M("WM_LBUTTONUP"), shift, at},
                         {M("WM_MBUTTONDOWN"), shift | M("MK_MBUTTON"), at},
                         {M("WM_MBUTTONUP"), shift, at},
                         {M("WM_KEYUP"), M("VK_SHIFT"), KeyLp(0x2A, {"KF_REPEAT", "KF_UP"})},
                     }));

  // The wheel: whole steps of WHEEL_DELTA in the high word (negative ones
  // too), screen coordinates in lParam, and nothing for a fraction.
  struct Wheel {
    float y;
    std::vector<Got> msgs;
  } wheels[] = {
      {1.0f, {{M("WM_MOUSEWHEEL"), M("WHEEL_DELTA") << 16, MkLparam(g_mouse_x, g_mouse_y)}}},
      {-2.0f, {{M("WM_MOUSEWHEEL"), uint32_t(-2 * int32_t(M("WHEEL_DELTA"))) << 16, MkLparam(g_mouse_x, g_mouse_y)}}},
      {0.004f, {}},
  };
  for (const Wheel& w : wheels) {
    SDL_Event e{};
    e.type = SDL_EVENT_MOUSE_WHEEL;
    e.wheel.windowID = id;
    e.wheel.y = w.y;
    HandleSdlEvent(e);
    EXPECT_EQ(Drain(), w.msgs) << w.y;
  }

  // A position left of and above the client area packs as 16-bit words.
  HandleSdlEvent(Motion(-5, -7));
  EXPECT_EQ(Drain(), (std::vector<Got>{{M("WM_MOUSEMOVE"), 0, 0xFFF9FFFBu}}));

  // Raw input: buttons in DirectInput order, relative motion with remainders.
  g_raw.clear();
  HandleSdlEvent(Button(3, true, 1));
  HandleSdlEvent(Button(2, true, 1));
  HandleSdlEvent(Motion(0, 0, 0.5f, -0.5f));
  HandleSdlEvent(Motion(0, 0, 0.5f, -0.5f));
  std::vector<std::array<int32_t, 3>> raw;
  for (const RawInput& r : g_raw) raw.push_back({r.kind, r.code, r.value});
  EXPECT_EQ(raw, (std::vector<std::array<int32_t, 3>>{{RawInput::kButton, 1, 1}, {RawInput::kButton, 2, 1},
                                                      {RawInput::kDx, 0, 1}, {RawInput::kDy, 0, -1}}));
  Drain();
}

TEST_F(User32InputTest, AClippedCursorMovesByThePointersMotionInsideTheClip) {
  int ox = 0, oy = 0;
  WindowOrigin(hwnd, &ox, &oy);
  const uint32_t r = Alloc(16);
  Wr32(r, uint32_t(ox + 10));
  Wr32(r + 4, uint32_t(oy + 20));
  Wr32(r + 8, uint32_t(ox + 110));
  Wr32(r + 12, uint32_t(oy + 70));
  ASSERT_EQ(U("ClipCursor", {r}), 1u);
  U("SetCursorPos", {uint32_t(ox + 50), uint32_t(oy + 40)});
  struct Step {
    float xrel, yrel;
    int32_t x, y;  // client position after it
  } steps[] = {
      {5.5f, -3.0f, 55, 37},   // whole pixels move, the half stays
      {0.5f, 0.0f, 56, 37},    // and adds up
      {1e9f, 1e9f, 109, 69},   // held inside the clip (right and bottom exclusive)
      {-1e30f, -1e30f, 10, 20},
      {1.0f, 1.0f, 11, 21},    // nothing of the huge motion is left over
  };
  for (const Step& s : steps) {
    HandleSdlEvent(Motion(300, 300, s.xrel, s.yrel));  // the absolute position does not count
    EXPECT_EQ(Drain(), (std::vector<Got>{{M("WM_MOUSEMOVE"), 0, MkLparam(s.x, s.y)}})) << s.xrel;
  }
  U("ClipCursor", {0});
}

TEST_F(User32DblClickTest, ASecondClickOnADoubleClickClassIsADoubleClick) {
  HandleSdlEvent(Button(1, true, 1));
  HandleSdlEvent(Button(1, false, 1));
  HandleSdlEvent(Button(1, true, 2));
  HandleSdlEvent(Button(1, false, 2));
  HandleSdlEvent(Button(3, true, 2));
  std::vector<uint32_t> msgs;
  for (const Got& g : Drain()) msgs.push_back(g.msg);
  EXPECT_EQ(msgs, (std::vector<uint32_t>{M("WM_LBUTTONDOWN"), M("WM_LBUTTONUP"), M("WM_LBUTTONDBLCLK"),
                                         M("WM_LBUTTONUP"), M("WM_RBUTTONDBLCLK")}));
}

TEST_F(User32InputTest, WindowEventsResizeMinimiseAndClose) {
  // Sizing by the host: the outer size grows by the difference.
  HandleSdlEvent(WindowEvent(SDL_EVENT_WINDOW_RESIZED, 700, 500));
  EXPECT_EQ(Drain(), (std::vector<Got>{{M("WM_SIZE"), 0, MkLparam(700, 500)}}));
  const uint32_t r = Alloc(16);
  U("GetWindowRect", {hwnd, r});
  EXPECT_EQ(Rd32(r + 8) - Rd32(r), 708u);
  EXPECT_EQ(Rd32(r + 12) - Rd32(r + 4), 527u);
  HandleSdlEvent(WindowEvent(SDL_EVENT_WINDOW_RESIZED, 700, 500));
  HandleSdlEvent(WindowEvent(SDL_EVENT_WINDOW_RESIZED, 0, -3));
  EXPECT_EQ(Drain(), std::vector<Got>{});

  HandleSdlEvent(WindowEvent(SDL_EVENT_WINDOW_RESTORED));  // not minimised: nothing
  HandleSdlEvent(WindowEvent(SDL_EVENT_WINDOW_MINIMIZED));
  HandleSdlEvent(WindowEvent(SDL_EVENT_WINDOW_CLOSE_REQUESTED));
  EXPECT_EQ(Drain(), (std::vector<Got>{{M("WM_SYSCOMMAND"), M("SC_MINIMIZE"), 0}, {M("WM_CLOSE"), 0, 0}}));

  // Events of windows the guest does not know do nothing.
  SDL_Event e = WindowEvent(SDL_EVENT_WINDOW_CLOSE_REQUESTED);
  e.window.windowID = id + 100;
  HandleSdlEvent(e);
  EXPECT_EQ(Drain(), std::vector<Got>{});
}

TEST_F(User32InputTest, BackgroundRunsDropRealInputButTakeScriptedInput) {
  // Real events through SDL's queue and the pump: dropped in this background run.
  SDL_Event k = Key(SDL_SCANCODE_A, true);
  ASSERT_TRUE(SDL_PushEvent(&k));
  SDL_Event m = Motion(10, 10);
  ASSERT_TRUE(SDL_PushEvent(&m));
  PumpHostEvents();
  EXPECT_EQ(Drain(), std::vector<Got>{});
  EXPECT_EQ(g_key_down['A'], 0);
  // The scripted pointer moves the real pointer position, other motion does not.
  g_pointer_inside = false;
  HandleSdlEvent(Motion(12, 13));
  EXPECT_FALSE(g_pointer_inside);
  SDL_Event p = Motion(12, 13);
  p.motion.which = kScriptedPointer;
  HandleSdlEvent(p);
  EXPECT_TRUE(g_pointer_inside);
  EXPECT_EQ(g_real_x, 12);
  EXPECT_EQ(g_real_y, 13);
  Drain();
}

// The script is read at the first pump, which the fixture's set-up makes.
class User32ScriptTest : public User32InputTest {
 public:
  User32ScriptTest() {
    const std::string path = TmpDir() + "/script.txt";
    std::ofstream(path) << "# a comment\n"
                           "0.3 key Return\n"
                           "0.3 pointer 20 30\n"
                           "0.3 click\n"
                           "0.30 focus out\n";
    setenv("DEMO_TEST_INPUT", path.c_str(), 1);
  }
};

TEST_F(User32ScriptTest, AScriptFileDrivesTheWindowThroughThePump) {
  std::vector<Got> got;
  for (int i = 0; i < 2000 && got.size() < 8; ++i) {
    for (const Got& g : Drain()) got.push_back(g);
    SDL_Delay(5);
  }
  const uint32_t at = MkLparam(20, 30);
  // The focus messages, posted, come before the input of the same moment.
  EXPECT_EQ(got, (std::vector<Got>{{M("WM_ACTIVATEAPP"), 0, 0},
                                   {M("WM_ACTIVATE"), 0, 0},
                                   {M("WM_KILLFOCUS"), 0, 0},
                                   {M("WM_KEYDOWN"), M("VK_RETURN"), KeyLp(0x1C)},
                                   {M("WM_MOUSEMOVE"), 0, at},
                                   {M("WM_LBUTTONDOWN"), M("MK_LBUTTON"), at},
                                   {M("WM_KEYUP"), M("VK_RETURN"), KeyLp(0x1C, {"KF_REPEAT", "KF_UP"})},
                                   {M("WM_LBUTTONUP"), 0, at}}));
}

// ---- The script parser on the test's own clock.

std::vector<std::pair<double, uint32_t>> Times(const TestScript& s) {
  std::vector<std::pair<double, uint32_t>> v;
  for (const TestEvent& e : s.queue()) v.push_back({std::round(e.time * 1000) / 1000, e.event.type});
  return v;
}

TEST(TestScriptParse, VerbsBecomeTimedEventsSortedByTime) {
  const std::string path = testing::TempDir() + "/verbs.txt";
  std::ofstream(path) << "1 key Return\n"
                         "0.5 click\n"
                         "3 dblclick right\n"
                         "2 key Space 1.5\n"
                         "+4 chord ctrl+gui F   # relative to 0 in the script file\n"
                         "5 shot first\n";
  TestScript s;
  ASSERT_TRUE(s.Load(path));
  const uint32_t D = SDL_EVENT_MOUSE_BUTTON_DOWN, Up = SDL_EVENT_MOUSE_BUTTON_UP, KD = SDL_EVENT_KEY_DOWN,
                 KU = SDL_EVENT_KEY_UP;
  EXPECT_EQ(Times(s), (std::vector<std::pair<double, uint32_t>>{
                          {0.5, D}, {0.58, Up}, {1, KD}, {1.08, KU}, {2, KD}, {3, D}, {3.08, Up}, {3.16, D},
                          {3.24, Up}, {3.5, KU}, {4, KD}, {4.08, KU}, {5, SDL_EVENT_USER}}));
  const auto& q = s.queue();
  EXPECT_EQ(q[5].event.button.button, 3);
  EXPECT_EQ(q[5].event.button.clicks, 1);
  EXPECT_EQ(q[7].event.button.clicks, 2);
  EXPECT_EQ(q[2].event.key.scancode, SDL_SCANCODE_RETURN);
  EXPECT_EQ(q[2].event.key.key, SDLK_RETURN);
  EXPECT_EQ(q[10].event.key.mod, SDL_KMOD_LCTRL | SDL_KMOD_LGUI);
  EXPECT_STREQ(static_cast<const char*>(q[12].event.user.data1), "first");

  // Injection follows the clock and stops at the first event not yet due.
  TestScript t;
  ASSERT_TRUE(t.Load(path));
  EXPECT_EQ(t.TakeDue(0.4).size(), 0u);
  EXPECT_EQ(t.TakeDue(1.0).size(), 3u);
  EXPECT_EQ(t.TakeDue(1.0).size(), 0u);
  EXPECT_EQ(t.next(), 3u);
}

TEST(TestScriptParse, GotoWalksFromTheTopLeftOneMotionPerPump) {
  TestScript s;
  s.ParseLine("1 goto 300 500", 0);
  std::vector<std::array<double, 3>> got;
  for (const TestEvent& e : s.queue())
    got.push_back({std::round(e.time * 1000) / 1000, e.event.motion.xrel, e.event.motion.yrel});
  EXPECT_EQ(got, (std::vector<std::array<double, 3>>{{1, -4000, -4000}, {1.1, -4000, -4000}, {1.2, -4000, -4000},
                                                     {1.3, 200, 200}, {1.4, 100, 200}, {1.5, 0, 100}}));
  // Everything is due, yet each pump takes one motion.
  size_t pumps = 0;
  while (s.Pending()) {
    EXPECT_EQ(s.TakeDue(10).size(), 1u);
    ++pumps;
  }
  EXPECT_EQ(pumps, 6u);
}

TEST(TestScriptParse, BadLinesWarnAndAreSkippedWhileQuietLinesAreIgnored) {
  struct Case {
    const char* line;
    size_t events;
    const char* warning;  // "" for none
  } cases[] = {
      {"", 0, ""},
      {"   # only a comment", 0, ""},
      {"7", 0, ""},
      {"1 focus", 0, "TEST_INPUT: bad line: 1 focus"},
      {"1 focus out extra", 0, "TEST_INPUT: bad line"},
      {"1 bogus 1 2", 0, "TEST_INPUT: bad line"},
      {"1 key NoSuchKey", 0, "TEST_INPUT: unknown key NoSuchKey"},
      {"1 chord ctrl NoSuchKey", 0, "TEST_INPUT: unknown key NoSuchKey"},
      {"1 goto inf 10", 0, "TEST_INPUT: bad line"},
      {"1 goto 10 nan", 0, "TEST_INPUT: bad line"},
      {"inf key A", 0, "TEST_INPUT: bad line"},
      {"nan click", 0, "TEST_INPUT: bad line"},
      {"1 pointer 1e30 5", 0, "TEST_INPUT: bad line"},
      {"1 move -inf 5", 0, "TEST_INPUT: bad line"},
      {"1 key A inf", 0, "TEST_INPUT: bad line"},
      {"1 resize 99999999999 -5", 1, ""},
      {"1 minimize now", 1, ""},
      {"1 focus in", 1, ""},
      {"1 move 3 -4", 1, ""},
  };
  for (const Case& c : cases) {
    TestScript s;
    testing::internal::CaptureStderr();
    s.ParseLine(c.line, 0);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(s.queue().size(), c.events) << c.line;
    if (*c.warning)
      EXPECT_NE(err.find(c.warning), std::string::npos) << c.line << ": " << err;
    else
      EXPECT_EQ(err, "") << c.line;
  }
  // A huge goto walks no further than across the desktop.
  TestScript s;
  s.ParseLine("0 goto 1e300 1e300", 0);
  const size_t steps = (size_t(g_display_w) + 199) / 200;
  EXPECT_EQ(s.queue().size(), 3 + std::max(steps, (size_t(g_display_h) + 199) / 200));
}

TEST(TestScriptParse, TheFollowFileGivesCompleteLinesRelativeToTheirArrival) {
  const std::string path = testing::TempDir() + "/follow.txt";
  std::ofstream(path, std::ios::trunc) << "+2 key Escape\n+1 cli";
  TestScript s;
  testing::internal::CaptureStderr();
  s.PollFollow(path, 10);
  std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("TEST_INPUT_FOLLOW: at 10.00 s: +2 key Escape"), std::string::npos) << err;
  EXPECT_EQ(Times(s), (std::vector<std::pair<double, uint32_t>>{{12, SDL_EVENT_KEY_DOWN}, {12.08, SDL_EVENT_KEY_UP}}));

  // The unfinished line waits; once finished it counts from its own arrival.
  // A line too long to be an action is skipped with a warning, and the file
  // goes on after it.
  std::ofstream(path, std::ios::app) << "ck\n" << std::string(300, 'x') << "\n" << std::string(254, ' ')
                                     << "\n+0 key A\n";
  testing::internal::CaptureStderr();
  s.PollFollow(path, 11);
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("line longer than 254 characters skipped"), std::string::npos) << err;
  EXPECT_EQ(Times(s), (std::vector<std::pair<double, uint32_t>>{{11, SDL_EVENT_KEY_DOWN},
                                                               {11.08, SDL_EVENT_KEY_UP},
                                                               {12, SDL_EVENT_KEY_DOWN},
                                                               {12, SDL_EVENT_MOUSE_BUTTON_DOWN},
                                                               {12.08, SDL_EVENT_KEY_UP},
                                                               {12.08, SDL_EVENT_MOUSE_BUTTON_UP}}));
  // Nothing new: nothing read twice.
  s.PollFollow(path, 12);
  EXPECT_EQ(s.queue().size(), 6u);

  // The same rule in the script file: the long line goes, the rest stays.
  const std::string script = testing::TempDir() + "/long.txt";
  std::ofstream(script) << "1 key A\n" << std::string(5000, '9') << " key B\n2 key C\n";
  TestScript t;
  testing::internal::CaptureStderr();
  ASSERT_TRUE(t.Load(script));
  err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("TEST_INPUT: line longer than 254 characters skipped"), std::string::npos) << err;
  ASSERT_EQ(t.queue().size(), 4u);
  EXPECT_EQ(t.queue()[2].event.key.scancode, SDL_SCANCODE_C);
}

}  // namespace
}  // namespace talvo
