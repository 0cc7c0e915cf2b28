// user32 system information (metrics, colours, parameters), registered
// window messages, resource handles handed out without reading any
// resource, the cursor handle, message boxes through SDL (answered unseen in
// background runs), the clipboard that is never available, wsprintfA, and
// the code page 1252 to UTF-8 conversion of texts shown by the host.
#include <SDL3/SDL.h>
#include <sys/stat.h>

#include <algorithm>
#include <climits>
#include <cstdio>
#include <map>
#include <mutex>

#include "image/log.h"
#include "runtime/core/hle.h"
#include "runtime/kernel32/kernel32.h"
#include "runtime/user32/user32.h"

namespace talvo {

namespace win32 {

// Each byte becomes one code point and then one to three UTF-8 bytes: 0xE9 is U+00E9 and gives C3
// A9, while 0x80 is U+20AC and gives E2 82 AC. No four-byte branch is needed, as code page 1252
// has nothing above U+FFFF.
std::string AnsiToUtf8(const std::string& s) {
  std::string out;
  for (unsigned char b : s) {
    const uint32_t u = Cp1252ToUnicode(b);
    if (u <= 0x7F) {
      out += char(u);
    } else if (u <= 0x7FF) {
      out += char(0xC0 | (u >> 6));
      out += char(0x80 | (u & 0x3F));
    } else {
      out += char(0xE0 | (u >> 12));
      out += char(0x80 | ((u >> 6) & 0x3F));
      out += char(0x80 | (u & 0x3F));
    }
  }
  return out;
}

}  // namespace win32

namespace {

// One conversion's host formatting through a 512-byte buffer: at most 511
// bytes, never more than the formatter actually wrote.
std::string HostFormat(const char* format, auto value) {
  char buf[512];
  // snprintf returns the length the full text would have had, so "%600d" gives 600 with only 511
  // bytes in buf; the min below keeps the string inside the buffer. Zero or a negative result
  // yields an empty string.
  const int n = std::snprintf(buf, sizeof buf, format, value);
  if (n <= 0) return {};
  return std::string(buf, size_t(std::min(n, int(sizeof buf) - 1)));
}

// A decimal digit run, saturating instead of overflowing.
uint32_t Digits(const std::string& f, size_t* i) {
  // 64 bits hold INT_MAX * 10 + 9, so the clamp comes before any overflow. The whole run is
  // consumed even once saturated; with no digit at *i the result is 0 and *i stays.
  uint64_t v = 0;
  while (*i < f.size() && f[*i] >= '0' && f[*i] <= '9') {
    v = std::min<uint64_t>(v * 10 + uint64_t(f[*i] - '0'), INT_MAX);
    ++*i;
  }
  return uint32_t(v);
}

}  // namespace

// args is the guest address of the first variable argument. The result is built wholly on the host
// and has at most 1023 bytes, which leaves room for a terminator in a 1,024-byte buffer.
std::string FormatWsprintf(const std::string& f, uint32_t args) {
  std::string out;
  // Every argument takes 4-byte stack slots, read strictly in order, so a conversion that reads
  // too few or too many shifts all the later ones.
  auto next = [&] {
    const uint32_t v = Rd32(args);
    args += 4;
    return v;
  };
  size_t i = 0;
  // Once 1023 bytes are there the rest of the format is not parsed and its arguments are not read.
  // The last conversion may overshoot; the cut after the loop removes the excess.
  while (i < f.size() && out.size() < 1023) {
    if (f[i] != '%') {
      out += f[i++];
      continue;
    }
    // The conversion's host format: '%', flags, width, precision; one
    // number conversion keeps at most 511 bytes.
    std::string spec = "%";
    std::string flags;
    ++i;
    while (i < f.size() && std::string_view("-#0 +").find(f[i]) != std::string_view::npos) flags += f[i++];
    spec += flags;
    // Noted before Digits, whose 0 could also mean that no digit was there. Leading zeros have
    // already gone to flags: "%08X" has the flag '0' and the width 8.
    const bool has_width = i < f.size() && f[i] >= '0' && f[i] <= '9';
    const uint32_t width = Digits(f, &i);
    bool has_precision = false;
    uint32_t precision = 0;
    if (i < f.size() && f[i] == '.') {
      ++i;
      // A '.' without digits counts as precision 0, so "%.s" prints nothing.
      has_precision = true;
      precision = Digits(f, &i);
    }
    bool wide = false, is64 = false;
    while (i < f.size() && std::string_view("hlwI").find(f[i]) != std::string_view::npos) {
      // The longer marks are tried first, or "I64" would lose only its 'I' and leave '6' to be
      // taken as the conversion. An 'h' is skipped without effect.
      if (f.compare(i, 3, "I64") == 0) {
        is64 = true;
        i += 3;
      } else if (f.compare(i, 2, "ll") == 0) {
        is64 = wide = true;
        i += 2;
      } else {
        if (f[i] == 'l' || f[i] == 'w') wide = true;
        ++i;
      }
    }
    // What was read of it is dropped: "abc%5" gives "abc".
    if (i >= f.size()) break;  // the format ends inside a conversion
    const char c = f[i++];
    std::string text;
    const bool left = flags.find('-') != std::string::npos;
    switch (c) {
      case '%': text = "%"; break;
      case 'c':
      case 'C': text = std::string(1, char(next() & 0xFF)); break;
      case 's':
      case 'S': {
        const uint32_t a = next();
        // A null pointer prints as "(null)", which precision and width then treat like any other
        // text. 'S', or 's' with an 'l' or 'w' mark, reads a wide string.
        std::string s = a == 0 ? "(null)" : (c == 'S' || wide) ? win32::Narrow(GWStr(a)) : GStr(a);
        if (has_precision && s.size() > precision) s.resize(precision);
        // Padded as C pads strings (spaces, on the left unless '-'). A
        // string is not cut on its own: only the whole output's 1,024-byte
        // buffer limits it, so no more padding than that counts.
        const size_t pad = has_width && width > s.size() ? std::min<size_t>(width - s.size(), 1024) : 0;
        // Cut only after pad is computed, since the padding depends on the string's full length.
        if (s.size() > 1024) s.resize(1024);
        text = left ? s + std::string(pad, ' ') : std::string(pad, ' ') + s;
        break;
      }
      case 'd':
      case 'i':
      case 'u':
      case 'x':
      case 'X': {
        // A number is at least precision digits long, so a precision above
        // 600 only adds leading zeros past the 511 bytes kept: it is lowered
        // by the excess, and so is a width above it, which keeps the
        // padding; a width above 1200 pads past the kept bytes either way.
        uint32_t p = precision, w = width;
        // For "%700.650d" the excess is 50, so width becomes 650 and precision 600: still 50
        // columns of padding. The limits also keep the total length far below what snprintf's int
        // result can hold.
        if (has_precision && p > 600) {
          const uint32_t excess = p - 600;
          w = w > p ? w - excess : std::min<uint32_t>(w, 600);
          p = 600;
        }
        w = std::min<uint32_t>(w, 1200);
        std::string fmt = spec;
        if (has_width) fmt += std::to_string(w);
        if (has_precision) fmt += "." + std::to_string(p);
        if (is64) {
          // A 64-bit value fills two slots, low half first; the two declarators are evaluated in
          // this order.
          const uint64_t lo = next(), hi = next();
          const uint64_t v = lo | hi << 32;
          fmt += "ll";
          fmt += c;
          text = (c == 'd' || c == 'i') ? HostFormat(fmt.c_str(), (long long)int64_t(v))
                                        : HostFormat(fmt.c_str(), (unsigned long long)v);
        } else {
          // The guest's 'l' is not passed on: its long has 32 bits, whereas the host's may have
          // 64, so "%ld" is formatted as "%d".
          const uint32_t v = next();
          fmt += c;
          text = (c == 'd' || c == 'i') ? HostFormat(fmt.c_str(), int(int32_t(v))) : HostFormat(fmt.c_str(), v);
        }
        break;
      }
      // An unknown conversion takes no argument, so the next one reads the slot this one might
      // have been meant for.
      default: {
        // Copied as written, without its length marks.
        text = spec + (has_width ? std::to_string(width) : "") + (has_precision ? "." + std::to_string(precision) : "");
        text += c;
        break;
      }
    }
    out += text;
  }
  if (out.size() > 1023) out.resize(1023);
  return out;
}

namespace {

using hle::Arg;

uint32_t hle_GetSystemMetrics(Ctx& c) {
  const uint32_t index = Arg(c, 0);
  switch (index) {
    case 0: case 16: case 78: return uint32_t(g_display_w.load());
    case 1: case 79: return uint32_t(g_display_h.load());
    // The 19 is the value also returned for index 4: a 480-line display gives 461.
    case 17: return uint32_t(g_display_h.load() - 19);
    case 2: case 3: return 16;
    case 4: case 15: return 19;
    case 5: case 6: return 1;
    case 7: case 8: return 3;
    case 11: case 12: case 13: case 14: return 32;
    case 19: case 75: case 80: return 1;
    case 23: case 76: case 77: return 0;
    case 32: case 33: case 36: case 37: return 4;
    case 43: return 3;
    default:
      WarnF("GetSystemMetrics(%u): returning 0\n", index);
      return 0;
  }
}

uint32_t hle_GetDoubleClickTime(Ctx&) { return 500; }
uint32_t hle_GetCaretBlinkTime(Ctx&) { return 530; }

// Colours in COLORREF order, red in the low byte. The bound in hle_GetSysColor must match the 31
// entries.
constexpr uint32_t kColors[31] = {
    0xC8D0D4, 0x6E3A0A, 0x6A240A, 0x808080, 0xC8D0D4, 0xFFFFFF, 0,        0,        0,        0xFFFFFF, 0xC8D0D4,
    0xC8D0D4, 0x808080, 0x6A240A, 0xFFFFFF, 0xC8D0D4, 0x808080, 0x808080, 0,        0xC8D0D4, 0xFFFFFF, 0x404040,
    0xC8D0D4, 0,        0xE1FFFF, 0xB5B5B5, 0x800000, 0xF0CAA6, 0xC0C0C0, 0xC56A31, 0xF0F0F0};

uint32_t hle_GetSysColor(Ctx& c) {
  const uint32_t i = Arg(c, 0);
  return i <= 30 ? kColors[i] : 0;
}

uint32_t hle_SystemParametersInfoA(Ctx& c) {
  const uint32_t action = Arg(c, 0), pv = Arg(c, 2);
  // A null pv skips the write, yet the call still reports success.
  auto put = [&](uint32_t offset, uint32_t v) {
    if (pv) Wr32(pv + offset, v);
  };
  switch (action) {
    case 3: case 98: case 16: put(0, 0); return 1;
    // Accepted and ignored: nothing is stored or changed.
    case 17: case 51: case 53: case 59: return 1;
    // A rectangle as left, top, right, bottom, covering the whole emulated display with nothing
    // set aside.
    case 48:
      if (pv) {
        Wr32(pv, 0);
        Wr32(pv + 4, 0);
        Wr32(pv + 8, uint32_t(g_display_w.load()));
        Wr32(pv + 12, uint32_t(g_display_h.load()));
      }
      return 1;
    // Only the second dword is cleared; the first stays as the guest wrote it.
    case 50: case 52: case 58: put(4, 0); return 1;
    case 104: put(0, 3); return 1;
    default:
      WarnF("SystemParametersInfoA(%X): unsupported, returning FALSE\n", action);
      return 0;
  }
}

// Names are compared without case and a number is never reassigned: "Foo" gets 0xC000, "Bar"
// 0xC001, and "foo" 0xC000 again. The lock covers both map and counter, as any guest thread may
// register.
uint32_t hle_RegisterWindowMessageA(Ctx& c) {
  static std::mutex mu;
  static std::map<std::string, uint32_t> atoms;
  static uint32_t next = 0xC000;
  const std::string name = win32::Lower(GStr(Arg(c, 0)));
  std::lock_guard lock(mu);
  auto [it, added] = atoms.emplace(name, next);
  if (added) ++next;
  return it->second;
}

// The handle is made from the low 16 bits of the name argument, so 0x7F00 gives 0x17F00. It is
// never 0, which the guest would take for failure; icons use 0x2xxxx to stay distinct.
uint32_t hle_LoadCursorA(Ctx& c) { return 0x10000u | (Arg(c, 1) & 0xFFFF); }
uint32_t hle_LoadIconA(Ctx& c) { return 0x20000u | (Arg(c, 1) & 0xFFFF); }

// The first handle given out is 0x30010, above the cursor and icon ranges, and each later one is
// 16 higher.
std::atomic<uint32_t> g_next_image{0x30000};

uint32_t hle_LoadImageA(Ctx& c) {
  const uint32_t name = Arg(c, 1), type = Arg(c, 2), flags = Arg(c, 5);
  if (flags & 0x10) {  // LR_LOADFROMFILE
    struct stat st;
    const std::string path = HostPath(GStr(name), PathAccess::Read);
    // Only the presence of a regular file is checked; its contents are not read. Otherwise the
    // guest sees error 2, file not found.
    if (stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) return g_next_image += 16;
    hle::SetLastError(2);
    return 0;
  }
  // The same handles that LoadIconA and LoadCursorA give for this name.
  if (type == 1) return 0x20000u | (name & 0xFFFF);
  if (type == 2) return 0x10000u | (name & 0xFFFF);
  WarnF("LoadImageA: bitmap resource %X not read; returning a handle\n", name);
  return g_next_image += 16;
}

std::atomic<uint32_t> g_cursor{0};

// Returns the previous handle, as SetCursor must, in one atomic step. The value is shared by all
// guest threads.
uint32_t hle_SetCursor(Ctx& c) { return g_cursor.exchange(Arg(c, 0)); }
uint32_t hle_MessageBeep(Ctx&) { return 1; }

struct Button {
  int id;
  const char* label;
};

}  // namespace

// Shows a message box and returns the id of the button chosen.
uint32_t ShowMessageBox(uint32_t hwnd, const std::string& text, const std::string& caption, uint32_t type) {
  static const std::vector<Button> kSets[7] = {
      {{1, "OK"}},
      {{1, "OK"}, {2, "Cancel"}},
      {{3, "Abort"}, {4, "Retry"}, {5, "Ignore"}},
      {{6, "Yes"}, {7, "No"}, {2, "Cancel"}},
      {{6, "Yes"}, {7, "No"}},
      {{4, "Retry"}, {2, "Cancel"}},
      {{2, "Cancel"}, {10, "Try Again"}, {11, "Continue"}},
  };
  const uint32_t set = type & 0xF;
  const std::vector<Button>& buttons = kSets[set <= 6 ? set : 0];
  // The default button's index is in bits 8 to 11, limited to the buttons present: type 0x104 is
  // Yes/No with No as default.
  const size_t def = std::min<size_t>((type >> 8) & 0xF, buttons.size() - 1);
  std::fprintf(stderr, "MessageBox: %s: %s\n", caption.c_str(), text.c_str());
  if (Background()) {
    std::fprintf(stderr, "MessageBox: answered \"%s\" (background run)\n", buttons[def].label);
    return uint32_t(buttons[def].id);
  }
  SDL_MessageBoxFlags flags = SDL_MESSAGEBOX_BUTTONS_LEFT_TO_RIGHT;
  switch (type & 0xF0) {
    case 0x10: flags |= SDL_MESSAGEBOX_ERROR; break;
    case 0x20:
    case 0x40: flags |= SDL_MESSAGEBOX_INFORMATION; break;
    case 0x30: flags |= SDL_MESSAGEBOX_WARNING; break;
    default: break;
  }
  std::vector<SDL_MessageBoxButtonData> data;
  for (size_t i = 0; i < buttons.size(); ++i) {
    SDL_MessageBoxButtonFlags bf = 0;
    if (i == def) bf |= SDL_MESSAGEBOX_BUTTON_RETURNKEY_DEFAULT;
    // Escape answers Cancel, or the only button. Yes/No and Abort/Retry/Ignore get no Escape
    // button.
    if (buttons[i].id == 2 || buttons.size() == 1) bf |= SDL_MESSAGEBOX_BUTTON_ESCAPEKEY_DEFAULT;
    data.push_back({bf, buttons[i].id, buttons[i].label});
  }
  // box holds bare pointers into these strings and into data, so they must live until
  // SDL_ShowMessageBox returns.
  const std::string title = win32::AnsiToUtf8(caption), message = win32::AnsiToUtf8(text);
  SDL_MessageBoxData box{};
  box.flags = flags;
  box.window = hwnd ? SdlWindowFor(hwnd) : nullptr;
  box.title = title.c_str();
  box.message = message.c_str();
  box.numbuttons = int(data.size());
  box.buttons = data.data();
  int chosen = -1;
  if (!SDL_ShowMessageBox(&box, &chosen)) {
    WarnF("MessageBox: cannot show a dialog (%s); answering \"%s\"\n", SDL_GetError(), buttons[def].label);
    return uint32_t(buttons[def].id);
  }
  // SDL leaves -1 when the box was closed without a button; the default's id is returned then, so
  // the guest gets an id from the set it asked for.
  return uint32_t(chosen == -1 ? buttons[def].id : chosen);
}

namespace {

uint32_t hle_MessageBoxA(Ctx& c) { return ShowMessageBox(Arg(c, 0), GStr(Arg(c, 1)), GStr(Arg(c, 2)), Arg(c, 3)); }

uint32_t hle_MessageBoxW(Ctx& c) {
  return ShowMessageBox(Arg(c, 0), win32::Narrow(GWStr(Arg(c, 1))), win32::Narrow(GWStr(Arg(c, 2))), Arg(c, 3));
}

uint32_t hle_wsprintfA(Ctx& c) {
  // At entry esp points to the return address, followed by the buffer and format pointers, so the
  // variable arguments start at esp + 12. The text is complete before PutStr writes, so a "%s"
  // argument that is the output buffer itself is still read with its old content.
  const std::string out = FormatWsprintf(GStr(Arg(c, 1)), c.esp + 4 + 8);
  PutStr(Arg(c, 0), out);
  return uint32_t(out.size());
}

template <uint32_t kResult>
uint32_t Constant(Ctx&) {
  return kResult;
}

hle::Registrar r1("user32.dll", "GetSystemMetrics", 1, hle_GetSystemMetrics);
hle::Registrar r2("user32.dll", "GetDoubleClickTime", 0, hle_GetDoubleClickTime);
hle::Registrar r3("user32.dll", "GetCaretBlinkTime", 0, hle_GetCaretBlinkTime);
hle::Registrar r4("user32.dll", "GetSysColor", 1, hle_GetSysColor);
hle::Registrar r5("user32.dll", "SystemParametersInfoA", 4, hle_SystemParametersInfoA);
hle::Registrar r6("user32.dll", "RegisterWindowMessageA", 1, hle_RegisterWindowMessageA);
hle::Registrar r7("user32.dll", "LoadCursorA", 2, hle_LoadCursorA);
hle::Registrar r8("user32.dll", "LoadIconA", 2, hle_LoadIconA);
hle::Registrar r9("user32.dll", "LoadImageA", 6, hle_LoadImageA);
hle::Registrar r10("user32.dll", "SetCursor", 1, hle_SetCursor);
hle::Registrar r11("user32.dll", "MessageBeep", 1, hle_MessageBeep);
hle::Registrar r12("user32.dll", "MessageBoxA", 4, hle_MessageBoxA);
hle::Registrar r13("user32.dll", "MessageBoxW", 4, hle_MessageBoxW);
// The count is -1 as the arguments vary in number; the caller removes them from the stack.
hle::Registrar r14("user32.dll", "wsprintfA", -1, hle_wsprintfA);
// Opening always fails, so a guest that checks the result goes no further; the other clipboard
// calls return fixed answers as well.
hle::Registrar r15("user32.dll", "OpenClipboard", 1, Constant<0>);
hle::Registrar r16("user32.dll", "CloseClipboard", 0, Constant<1>);
hle::Registrar r17("user32.dll", "EmptyClipboard", 0, Constant<0>);
hle::Registrar r18("user32.dll", "GetClipboardData", 1, Constant<0>);
hle::Registrar r19("user32.dll", "SetClipboardData", 2, Constant<0>);

}  // namespace
}  // namespace talvo
