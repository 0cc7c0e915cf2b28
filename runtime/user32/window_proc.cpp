// DefWindowProcA and the window procedures of the system classes "static",
// "button" and "edit": text, font, selection, check state, image handle, and
// an edit control that can echo text written into it to standard output.
// The procedures are reached like guest code, through thunk addresses, and
// pass on what they do not handle through the guest-visible DefWindowProcA.
#include <algorithm>
#include <cstdio>
#include <mutex>
#include <set>
#include <utility>

#include "image/log.h"
#include "runtime/core/hle.h"
#include "runtime/core/process.h"
#include "runtime/kernel32/kernel32.h"
#include "runtime/user32/user32.h"

namespace talvo {
namespace {

using hle::Arg;

// Answers window messages in layers. ControlProc tries the messages its three classes share, then
// those of its own class, and hands the rest to the guest-visible DefWindowProcA, where
// hle_DefWindowProcA gives the default answer. Window state is read and changed under g_mu, and
// calls into guest code come after that lock is released, because the code they reach takes it
// again.
constexpr uint32_t ES_MULTILINE = 4, ES_READONLY = 0x800;

uint32_t GuestUser32(const char* name) { return hle::ProcAddress(hle::ModuleHandle("user32.dll"), name); }

uint32_t CallDefWindowProc(Ctx& c, uint32_t hwnd, uint32_t message, uint32_t wParam, uint32_t lParam) {
  return CallGuest(c, GuestUser32("DefWindowProcA"), {hwnd, message, wParam, lParam});
}

uint32_t hle_CallWindowProcA(Ctx& c) {
  return CallGuest(c, Arg(c, 0), {Arg(c, 1), Arg(c, 2), Arg(c, 3), Arg(c, 4)});
}

uint32_t hle_DefWindowProcA(Ctx& c) {
  const uint32_t hwnd = Arg(c, 0), message = Arg(c, 1), wParam = Arg(c, 2);
  switch (message) {
    case WM_GETTEXTLENGTH: {
      std::lock_guard lock(g_mu);
      Window* w = Win(hwnd);
      return w ? uint32_t(w->text.size()) : 0;
    }
    case WM_PAINT: {
      // BeginPaint is called for its effects: it validates the window and sends a pending
      // WM_ERASEBKGND. The block is guest memory for the PAINTSTRUCT it fills, freed unread.
      const uint32_t ps = HeapAllocProcess(64, true);
      CallGuest(c, GuestUser32("BeginPaint"), {hwnd, ps});
      HeapFreeProcess(ps);
      return 0;
    }
    case WM_CLOSE:
      CallGuest(c, GuestUser32("DestroyWindow"), {hwnd});
      return 0;
    case WM_ERASEBKGND: {
      uint32_t brush = 0;
      {
        std::lock_guard lock(g_mu);
        Window* w = Win(hwnd);
        if (!w) return 0;
        // A graphics device owns what this window shows: nothing to erase,
        // and the frame it presents covers the client area.
        if (w->device_presented) return 1;
        // Copied out so that the lock ends before GdiFillWindow, which takes g_mu itself.
        brush = w->brush;
      }
      // 0 reports the background as not erased; hle_BeginPaint then stores 1 as the PAINTSTRUCT's
      // erase flag.
      if (brush == 0) return 0;
      // The huge right and bottom mean the whole client area: GdiFillWindow clips them to the
      // surface.
      return hle::GdiFillWindow(hwnd, 0, 0, 0x7FFFFFFF, 0x7FFFFFFF, brush, "DefWindowProc(WM_ERASEBKGND)") ? 1 : 0;
    }
    case WM_NCCREATE:
    case WM_NCHITTEST:
    case WM_QUERYENDSESSION:  // the session may end
      return 1;
    case WM_SYSKEYDOWN:
      if (wParam == 0x73 && g_key_down[0x12]) Post(hwnd, WM_CLOSE, 0, 0);
      return 0;
    case WM_SYSCOMMAND:
      // The low four bits do not take part in the choice: 0xF063 is handled as 0xF060.
      switch (wParam & 0xFFF0) {
        case 0xF020:
        case 0xF120: {
          // A minimise or restore the host made is carried out for the game
          // only: asked of the host again, it comes back as a new event.
          const bool minimise = (wParam & 0xFFF0) == 0xF020;
          const uint32_t cmd = minimise ? 6 : 9;
          // The mark has to be in place before ShowWindow runs; the TakeHostShown after it
          // withdraws a mark nobody took, so it cannot affect a later call.
          if (TakeHostCommand(hwnd, minimise)) SetHostShown(hwnd, cmd);
          CallGuest(c, GuestUser32("ShowWindow"), {hwnd, cmd});
          TakeHostShown(hwnd, cmd);  // a ShowWindow of the game's own did not take it
          break;
        }
        case 0xF030: CallGuest(c, GuestUser32("ShowWindow"), {hwnd, 3}); break;
        case 0xF060: Post(hwnd, WM_CLOSE, 0, 0); break;
        default: break;
      }
      return 0;
    default:
      return 0;
  }
}

// The messages every control handles; g_mu held.
bool CommonControlMsg(Window& w, uint32_t message, uint32_t wParam, uint32_t lParam, uint32_t* result) {
  // True means *result holds the answer; false leaves *result alone and lets ControlProc go on to
  // the messages of the class.
  switch (message) {
    case WM_CREATE: *result = 0; return true;
    case WM_SETTEXT:
      w.text = GStr(lParam);
      *result = 1;
      return true;
    case WM_GETTEXT: *result = CopyTextOut(lParam, wParam, w.text); return true;
    case WM_GETTEXTLENGTH: *result = uint32_t(w.text.size()); return true;
    case WM_SETFONT:
      w.font = wParam;
      *result = 0;
      return true;
    case WM_GETFONT: *result = w.font; return true;
    case WM_NCCREATE: *result = 1; return true;
    default: return false;
  }
}

void UnhandledControlMsg(const char* control, uint32_t message) {
  static std::mutex mu;
  static std::set<std::pair<std::string, uint32_t>> seen;
  std::lock_guard lock(mu);
  // insert reports false for a pair already present, so a control and message pair warns once per
  // run.
  if (seen.insert({control, message}).second)
    WarnF("%s control: message %04X not modelled, returning 0\n", control, message);
}

// The edit control's replace operation: t replaces the selection, cut to
// the room the limit leaves; the text inserted.
std::string ReplaceSel(Window& w, std::string t) {
  const uint32_t len = uint32_t(w.text.size());
  // Needs sel_start <= sel_end <= len, or the subtraction wraps. With "abcdef", selection 1 to 4
  // and limit 5, kept is 3 and room 2: "XYZ" is cut to "XY", the text becomes "aXYef" and the
  // caret lands at 3.
  const uint32_t kept = len - (w.sel_end - w.sel_start);
  // The min keeps room at 0 when the kept text is already longer than the limit.
  const uint32_t room = w.limit - std::min(w.limit, kept);
  if (t.size() > room) t.resize(room);
  w.text.replace(w.sel_start, w.sel_end - w.sel_start, t);
  w.sel_start = w.sel_end = w.sel_start + uint32_t(t.size());
  return t;
}

void EchoLog(const std::string& text) {
  std::string out;
  for (size_t i = 0; i < text.size(); ++i) {
    if (text[i] == '\r') {
      out += '\n';
      // A "\r\n" pair gives one newline and so does a lone "\r": "a\r\nb\rc" becomes "a\nb\nc".
      if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
    } else {
      out += text[i];
    }
  }
  std::fwrite(out.data(), 1, out.size(), stdout);
  std::fflush(stdout);
}

// The values index kNames in ControlProc, so both must keep the same order.
enum class Control { Static, Button, Edit };

uint32_t ControlProc(Ctx& c, Control kind) {
  const uint32_t hwnd = Arg(c, 0), message = Arg(c, 1), wParam = Arg(c, 2), lParam = Arg(c, 3);
  static constexpr const char* kNames[] = {"static", "button", "edit"};
  const char* name = kNames[int(kind)];
  // These outlive the locked block: the echo is written after g_mu is released, and replaced tells
  // a finished EM_REPLACESEL from a message that left the switch unhandled.
  std::string echo;
  bool replaced = false;
  {
    std::lock_guard lock(g_mu);
    Window* w = Win(hwnd);
    if (!w) return 0;
    // Must come before CommonControlMsg, which answers WM_SETTEXT and returns; the old selection
    // could lie past the end of the new text.
    if (kind == Control::Edit && message == WM_SETTEXT) w->sel_start = w->sel_end = 0;
    uint32_t result = 0;
    if (CommonControlMsg(*w, message, wParam, lParam, &result)) return result;
    switch (kind) {
      case Control::Static:
        if (message < 0x170 || message > 0x17F) break;
        switch (message) {
          // The caller gets the previous handle back. Both setters share one field, one taking the
          // handle from wParam and the other from lParam, so either getter sees the latest.
          case 0x170: return std::exchange(w->image, wParam);
          case 0x172: return std::exchange(w->image, lParam);
          case 0x171:
          case 0x173: return w->image;
          default: UnhandledControlMsg(name, message); return 0;
        }
      case Control::Button:
        if (message < 0xF0 || message > 0xFF) break;
        switch (message) {
          case 0xF0:
          case 0xF2: return w->check;
          case 0xF1: w->check = wParam; return 0;
          default: UnhandledControlMsg(name, message); return 0;
        }
      case Control::Edit: {
        // WM_CHAR lies outside the edit message range and is let in by name.
        if ((message < 0xB0 || message > 0xDF) && message != WM_CHAR) break;
        const uint32_t len = uint32_t(w->text.size());
        // ReplaceSel relies on positions within the text. Clamping both ends to the same length
        // also keeps start <= end.
        w->sel_start = std::min(w->sel_start, len);
        w->sel_end = std::min(w->sel_end, len);
        switch (message) {
          case 0xB0:  // EM_GETSEL
            if (wParam) Wr32(wParam, w->sel_start);
            if (lParam) Wr32(lParam, w->sel_end);
            // The packed result has 16 bits for each position, so 70000 is returned as 65535; the
            // pointers receive the full values.
            return MkLparam(int32_t(std::min<uint32_t>(w->sel_start, 0xFFFF)),
                            int32_t(std::min<uint32_t>(w->sel_end, 0xFFFF)));
          case 0xB1: {  // EM_SETSEL
            if (wParam == 0xFFFFFFFFu) {
              w->sel_start = w->sel_end;
              return 1;
            }
            // A negative position means the end of the text: with five characters, (0, -1) selects
            // 0 to 5. Reversed ends are sorted below, so (4, 2) selects 2 to 4.
            auto pos = [&](uint32_t v) { return int32_t(v) < 0 ? len : std::min(v, len); };
            const uint32_t a = pos(wParam), b = pos(lParam);
            w->sel_start = std::min(a, b);
            w->sel_end = std::max(a, b);
            return 1;
          }
          case 0xB6: return (w->style & ES_MULTILINE) ? 1 : 0;
          case 0xB7: return 1;
          // Lines are newlines plus one, so empty text counts as one line.
          case 0xBA: return uint32_t(std::count(w->text.begin(), w->text.end(), '\n')) + 1;
          case 0xC2: {  // EM_REPLACESEL
            const std::string t = ReplaceSel(*w, GStr(lParam));
            // Only a control that is both read-only and multiline echoes, and it echoes the text
            // as cut by the limit. Read-only stops typing in WM_CHAR, not this message.
            if ((w->style & (ES_READONLY | ES_MULTILINE)) == (ES_READONLY | ES_MULTILINE)) echo = t;
            replaced = true;
            break;
          }
          case 0xC5:  // EM_LIMITTEXT
            // Zero asks for the largest limit of the style. Text already present is not shortened.
            w->limit = wParam ? wParam : (w->style & ES_MULTILINE) ? 0xFFFFFFFFu : 0x7FFFFFFEu;
            return 0;
          case 0xCF:  // EM_SETREADONLY
            if (wParam)
              w->style |= ES_READONLY;
            else
              w->style &= ~ES_READONLY;
            return 1;
          case WM_CHAR:
            if (w->style & ES_READONLY) return 0;
            if (wParam == 8) {
              // Without a selection, backspace first selects the character before the caret: "abc"
              // with the caret at 2 selects 1 to 2 and becomes "ac". At position 0 nothing is
              // removed.
              if (w->sel_start == w->sel_end && w->sel_start > 0) w->sel_start--;
              ReplaceSel(*w, {});
            } else if (wParam >= 32 && wParam <= 255) {
              ReplaceSel(*w, std::string(1, char(wParam)));
            }
            return 0;
          default: UnhandledControlMsg(name, message); return 0;
        }
        break;
      }
    }
  }
  if (replaced) {
    if (!echo.empty()) EchoLog(echo);
    return 0;
  }
  // Reached by messages that broke out of the switch, with g_mu already released.
  return CallDefWindowProc(c, hwnd, message, wParam, lParam);
}

uint32_t hle_StaticProc(Ctx& c) { return ControlProc(c, Control::Static); }
uint32_t hle_ButtonProc(Ctx& c) { return ControlProc(c, Control::Button); }
uint32_t hle_EditProc(Ctx& c) { return ControlProc(c, Control::Edit); }

// The number is the count of guest arguments the handler reads with Arg.
hle::Registrar r1("user32.dll", "CallWindowProcA", 5, hle_CallWindowProcA);
hle::Registrar r2("user32.dll", "DefWindowProcA", 4, hle_DefWindowProcA);
hle::Registrar r3("user32.dll", "<static>", 4, hle_StaticProc);
hle::Registrar r4("user32.dll", "<button>", 4, hle_ButtonProc);
hle::Registrar r5("user32.dll", "<edit>", 4, hle_EditProc);

}  // namespace
}  // namespace talvo
