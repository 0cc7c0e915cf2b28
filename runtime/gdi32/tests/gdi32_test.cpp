// Device contexts, painting and the gdi32 answers through the import thunks.
// Fills land in a real SDL window on the test's own X server; the window's
// content is read back with xwd and compared by Pillow with the same
// rectangles drawn by Pillow. Numbers and layouts from mingw-w64's headers.
#include <cstdio>
#include <cstdlib>

#include "gfx/device.h"
#include "runtime/gdi32/gdi32.h"
#include "runtime/user32/tests/display_rig.h"

namespace talvo {
namespace {

using test::Mingw;
using test::MingwOff;

// GetPixel's answer when there is no pixel to read: a null DC, a window that is gone, or a point
// outside the surface. The screen DC answers 0 instead.
constexpr uint32_t kClrInvalid = 0xFFFFFFFF;

// Adds drawing, pixel reads and screen comparison to the display rig. Pixel sees the runtime's own
// surface, while Shown sees what reached the X server, so a fill is proven only when both agree.
class GdiTest : public test::DisplayRig {
 public:
  // Writes left, top, right and bottom as four 32-bit values into guest memory and returns
  // FillRect's raw answer. The casts keep the bit pattern, so -10 travels as 0xFFFFFFF6.
  static uint32_t Fill(uint32_t hdc, int l, int t, int r, int b, uint32_t brush) {
    const uint32_t rc = Alloc(16);
    Wr32(rc, uint32_t(l));
    Wr32(rc + 4, uint32_t(t));
    Wr32(rc + 8, uint32_t(r));
    Wr32(rc + 12, uint32_t(b));
    return U("FillRect", {hdc, rc, brush});
  }
  // Negative coordinates survive the trip: -1 is passed as 0xFFFFFFFF and the GetPixel handler
  // casts it back to -1 before its range check.
  static uint32_t Pixel(uint32_t hdc, int x, int y) { return G("GetPixel", {hdc, uint32_t(x), uint32_t(y)}); }
  // What the X server shows in the window against rectangles ("l,t,r,b,RRGGBB").
  static std::string Shown(uint32_t hwnd, int w, int h, const std::vector<std::string>& rects) {
    const std::string dump = TmpDir() + "/window.xwd";
    // The script runs only if xwd succeeded, so an older dump at the same path is never compared
    // after a failed capture.
    std::string cmd = "xwd -silent -id " + std::to_string(XWindow(hwnd)) + " -out " + dump +
                      " && /usr/bin/python3 " TALVO_SOURCE_DIR "/runtime/user32/tests/xwd_fills.py " + dump + " " +
                      std::to_string(w) + " " + std::to_string(h);
    for (const std::string& r : rects) cmd += " " + r;
    // Error output is merged in, so a failed tool shows up as text that differs from "same" and is
    // printed by the caller's expectation.
    std::string out = test::CommandOutput(cmd + " 2>&1");
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
  // The window shows the rectangles once the X server has drawn the frame.
  static std::string ShownEventually(uint32_t hwnd, int w, int h, const std::vector<std::string>& rects) {
    std::string got;
    // Up to 50 captures with 20 ms between them, so at least a second passes before giving up. The
    // last output is returned either way, which lets a failing test print the actual difference.
    for (int i = 0; i < 50 && (got = Shown(hwnd, w, h, rects)) != "same"; ++i) {
      PumpHostEvents();
      SDL_Delay(20);
    }
    return got;
  }
};

// The handle values are exact, so the order of the creating calls matters and no GDI object may
// have been created earlier in the same process.
TEST_F(GdiTest, HandlesOfDeviceContextsAndObjects) {
  StartX(640, 480);
  Register("w");
  const uint32_t h = Create("w", kPopup, 0, 0, 100, 100);
  // Later literals are built on this handle: a window's DC is 0x40000000 | hwnd, here 0x40010010.
  // A different first handle would make them meaningless, hence the assertion that stops the test.
  ASSERT_EQ(h, 0x10010u);
  EXPECT_EQ(U("GetDC", {0}), 0x00D00001u);
  EXPECT_EQ(U("GetDC", {h}), 0x40010010u);
  // GetDC: "If the function fails, the return value is NULL": no such window.
  EXPECT_EQ(U("GetDC", {0x12340}), 0u);
  EXPECT_EQ(WindowForDc(0x40010010), h);
  EXPECT_EQ(WindowForDc(0x00D00001), 0u);
  EXPECT_EQ(DcForWindow(h), 0x40010010u);
  EXPECT_EQ(U("ReleaseDC", {h, 0x40010010}), 1u);

  // The counter starts at 0x00E00010 and NewGdi returns the value after the step, so the first
  // handle is 0x00E00020. Each creation below adds 16.
  EXPECT_EQ(G("CreateSolidBrush", {0x11223344}), 0x00E00020u);
  EXPECT_EQ(G("CreateFontA", {16, 0, 0, 0, 400, 0, 0, 0, 0, 0, 0, 0, 0, Str("Arial")}), 0x00E00030u);
  EXPECT_EQ(G("CreateFontIndirectA", {Alloc(60)}), 0x00E00040u);
  EXPECT_EQ(G("CreateHatchBrush", {1, 0xFF}), 0x00E00050u);
  EXPECT_EQ(G("CreateCompatibleDC", {0}), 0x00E00060u);
  EXPECT_EQ(G("CreateCompatibleBitmap", {0, 8, 8}), 0x00E00070u);
  // A direct call draws from the same counter as the import handlers, so it continues after the
  // bitmap's 0x00E00070.
  EXPECT_EQ(hle::NewGdi(), 0x00E00080u);
  uint32_t color = 0;
  EXPECT_EQ(hle::BrushColor(0x00E00020, &color), 0);
  // The top byte of 0x11223344 is masked off when the brush is created.
  EXPECT_EQ(color, 0x223344u);
  EXPECT_EQ(hle::BrushColor(0x00E00050, &color), 2);  // hatch brushes have no colour
  EXPECT_EQ(G("DeleteObject", {0x00E00020}), 1u);
  EXPECT_EQ(hle::BrushColor(0x00E00020, &color), 2);
  // Deleting again still answers 1, because erasing a colour record that is not there is no error.
  EXPECT_EQ(G("DeleteObject", {0x00E00020}), 1u);
  EXPECT_EQ(G("DeleteDC", {0x00E00060}), 1u);

  struct Stock {
    const char* name;
    int kind;
    uint32_t color;
  };
  for (const Stock& s : {Stock{"WHITE_BRUSH", 0, 0xFFFFFF}, Stock{"LTGRAY_BRUSH", 0, 0xC0C0C0},
                         Stock{"GRAY_BRUSH", 0, 0x808080}, Stock{"DKGRAY_BRUSH", 0, 0x404040},
                         Stock{"BLACK_BRUSH", 0, 0}, Stock{"NULL_BRUSH", 1, 0}}) {
    const uint32_t obj = G("GetStockObject", {Mingw(std::string("k_") + s.name)});
    EXPECT_EQ(obj, 0x00E00000u | Mingw(std::string("k_") + s.name)) << s.name;
    // A value no stock brush has, so a colour left over from the previous round cannot pass. For
    // the null brush the colour is not checked, since BrushColor leaves it unwritten.
    color = 0xDEAD;
    EXPECT_EQ(hle::BrushColor(obj, &color), s.kind) << s.name;
    if (s.kind == 0) EXPECT_EQ(color, s.color) << s.name;
  }
  // Only the low byte of the index counts: 0x1FF & 0xFF is 0xFF.
  EXPECT_EQ(G("GetStockObject", {0x1FF}), 0x00E000FFu);
  // Index 6 lies in the stock range but is no brush, so it is neither solid nor null.
  EXPECT_EQ(hle::BrushColor(0x00E00006, &color), 2);

  // The selection is not tracked: whatever object goes in, the "previous object" is stock handle
  // 0. The setters below likewise answer a fixed previous value.
  EXPECT_EQ(G("SelectObject", {0x40010010, 0x00E00030}), 0x00E00000u);
  EXPECT_EQ(G("SetBkMode", {0x40010010, 1}), 2u);
  EXPECT_EQ(G("SetTextColor", {0x40010010, 0xFF}), 0u);
  EXPECT_EQ(G("SetBkColor", {0x40010010, 0}), 0x00FFFFFFu);
  EXPECT_EQ(G("TextOutW", {0x40010010, 0, 0, WStr(u"hi"), 2}), 1u);
  EXPECT_EQ(G("ExtTextOutA", {0x40010010, 0, 0, 0, 0, Str("hi"), 2, 0}), 1u);
  EXPECT_EQ(U("DrawFrameControl", {0x40010010, Alloc(16), 3, 0}), 1u);
  const uint32_t pts = Alloc(8);
  Wr32(pts, 5);
  Wr32(pts + 4, 7);
  EXPECT_EQ(G("DPtoLP", {0x40010010, pts, 1}), 1u);
  // The points come back untouched, so device and logical coordinates are the same.
  EXPECT_EQ(Rd32(pts), 5u);
  EXPECT_EQ(Rd32(pts + 4), 7u);
  EXPECT_EQ(G("GetDIBits", {0x40010010, 0x00E00070, 0, 8, Alloc(256), Alloc(64), 0}), 0u);
}

TEST_F(GdiTest, DeviceCapsAndTextMetricsAnswerForOneFixedFont) {
  // A size other than the 640x480 of the other tests, so HORZRES and VERTRES must follow the
  // actual display to match.
  StartX(1000, 700);
  EnsureSdlVideo();
  struct Cap {
    const char* name;
    uint32_t value;
  };
  for (const Cap& k : {Cap{"HORZSIZE", 320}, Cap{"VERTSIZE", 240}, Cap{"HORZRES", 1000}, Cap{"VERTRES", 700},
                       Cap{"BITSPIXEL", 32}, Cap{"PLANES", 1}, Cap{"NUMCOLORS", 0xFFFFFFFF},
                       Cap{"RASTERCAPS", 0x7E99}, Cap{"LOGPIXELSX", 96}, Cap{"LOGPIXELSY", 96}, Cap{"VREFRESH", 60}})
    EXPECT_EQ(G("GetDeviceCaps", {0x00D00001, Mingw(std::string("k_") + k.name)}), k.value) << k.name;
  // Indices without a case of their own, including one just past VREFRESH (116), answer 0.
  for (uint32_t other : {0u, 2u, 117u, 0xFFFFFFFFu}) EXPECT_EQ(G("GetDeviceCaps", {0x00D00001, other}), 0u) << other;

  const uint32_t size = Mingw("size_TEXTMETRICA");
  const uint32_t tm = Alloc(size + 8);
  // The pattern makes two mistakes visible: a field left unwritten inside the record and a write
  // into the 8 guard bytes behind it.
  std::memset(GPtr(tm), 0xAB, size + 8);
  EXPECT_EQ(G("GetTextMetricsA", {0x00D00001, tm}), 1u);
  struct Field {
    const char* name;
    uint32_t value;
    int bytes;
  };
  uint32_t written = 0;
  for (const Field& f : {Field{"tmHeight", 16, 4}, Field{"tmAscent", 13, 4}, Field{"tmDescent", 3, 4},
                         Field{"tmAveCharWidth", 7, 4}, Field{"tmMaxCharWidth", 14, 4}, Field{"tmWeight", 400, 4},
                         Field{"tmDigitizedAspectX", 96, 4}, Field{"tmDigitizedAspectY", 96, 4},
                         Field{"tmFirstChar", 32, 1}, Field{"tmLastChar", 255, 1}, Field{"tmDefaultChar", 63, 1},
                         Field{"tmBreakChar", 32, 1}, Field{"tmPitchAndFamily", 0x26, 1}}) {
    const uint32_t at = tm + MingwOff("TEXTMETRICA", f.name);
    EXPECT_EQ(f.bytes == 4 ? Rd32(at) : Rd8(at), f.value) << f.name;
    written += f.value == 0 ? 0 : 1;
  }
  // Counting nonzero bytes over the whole record catches a value stored at an offset the field
  // list does not name: eight 4-byte fields, five single bytes and the second byte of 400 (0x190)
  // give 14.
  uint32_t nonzero = 0;
  for (uint32_t i = 0; i < size; ++i) nonzero += Rd8(tm + i) != 0;
  EXPECT_EQ(nonzero, 8u + 5u + 1u);  // the fields above (400 takes two bytes), all else zero
  EXPECT_EQ(Rd32(tm + size), 0xABABABABu) << "wrote past the record";
  (void)written;
}

TEST_F(GdiTest, CharWidthsCoverTheRangeAndRefuseImpossibleOnes) {
  StartX(640, 480);
  const uint32_t out = Alloc(4 * 300);
  struct Case {
    uint32_t first, last, array;
    uint32_t result;
    uint32_t written;
  };
  // The last row starts its array at 0xFFFFFFFC. One width would end exactly at 4 GiB, but two
  // need 0xFFFFFFFC + 8 = 0x100000004, which is past the end.
  const uint32_t end_of_space = 0xFFFFFFFF;
  const Case cases[] = {
      {32, 126, out, 1, 95},
      {65, 65, out, 1, 1},
      {66, 65, out, 0, 0},                   // last before first
      {0, 0xFFFFFFFF, out, 0, 0},            // the whole u32 range cannot fit
      {0xFFFFFFF0, 0xFFFFFFFF, out, 1, 16},  // ends at the last character
      {0, 1, end_of_space - 3, 0, 0},        // second width would pass 4 GiB
  };
  for (const Case& k : cases) {
    // The array is refilled for each case, so widths from an earlier case are not counted again.
    std::memset(GPtr(out), 0xAB, 4 * 300);
    // Cleared first, so the error seen after a refusal was set by this call.
    SetLastErrorValue(0);
    EXPECT_EQ(G("GetCharWidthA", {0x00D00001, k.first, k.last, k.array}), k.result) << k.first << ".." << k.last;
    if (k.result == 0) EXPECT_EQ(LastError(), Mingw("k_ERROR_INVALID_PARAMETER"));
    // The length of the leading run of 7s is the number of widths written; the entry after it must
    // still hold the pattern, which rules out one write too many.
    uint32_t sevens = 0;
    while (sevens < 300 && Rd32(out + 4 * sevens) == 7) ++sevens;
    EXPECT_EQ(sevens, k.written) << k.first << ".." << k.last;
    EXPECT_EQ(Rd32(out + 4 * sevens), 0xABABABABu) << k.first << ".." << k.last;
  }
}

// Runs one list of fills, then checks it in the window and pixel by pixel in the surface, before
// moving on to resized and missing windows.
TEST_F(GdiTest, FillsAppearInTheWindowAndClipToItsSurface) {
  StartX(640, 480);
  Register("paint");
  const uint32_t h = Create("paint", kPopup, 0, 0, 320, 240);
  const uint32_t dc = U("GetDC", {h});
  U("ShowWindow", {h, 1});
  SDL_SyncWindow(SdlWindowFor(h));
  // Brush colours are COLORREFs with red in the lowest byte, while the expected rectangles use
  // RRGGBB. So 0x123456 appears as 563412 and 0x0000FF as ff0000. The 0xFF top byte of the first
  // is dropped on creation.
  const uint32_t blue = G("CreateSolidBrush", {0xFF123456}), red = G("CreateSolidBrush", {0x0000FF});
  const uint32_t white = G("GetStockObject", {Mingw("k_WHITE_BRUSH")});
  const uint32_t none = G("GetStockObject", {Mingw("k_NULL_BRUSH")});
  struct Case {
    int l, t, r, b;
    uint32_t brush;
    uint32_t result;
  };
  // The fills run in this order and later ones cover earlier ones: the last white rectangle lies
  // on the corner of the red one. The extreme coordinates would overflow if a width were computed
  // in 32 bits before clipping.
  const Case cases[] = {
      {10, 10, 110, 60, blue, 1},
      {-10, -10, 5, 300, white, 1},                      // clipped at the left and bottom
      {200, 100, 100000, 100000, red, 1},                // to the far corner
      {0, 0, 320, 240, none, 1},                         // the null brush draws nothing
      {50, 50, 40, 200, red, 1},                         // right before left: nothing
      {int(0x80000000), int(0x80000000), int(0x7FFFFFFF), -5, red, 1},  // all above the surface
      {300, 230, int(0x7FFFFFFF), int(0x7FFFFFFF), white, 1},
  };
  // Fills that draw nothing, through the null brush, an inverted rectangle or full clipping, also
  // answer 1.
  for (const Case& k : cases) EXPECT_EQ(Fill(dc, k.l, k.t, k.r, k.b, k.brush), k.result) << k.l << "," << k.t;
  const std::vector<std::string> shown = {"10,10,110,60,563412", "0,0,5,240,ffffff", "200,100,320,240,ff0000",
                                          "300,230,320,240,ffffff"};
  EXPECT_EQ(ShownEventually(h, 320, 240, shown), "same");

  struct Probe {
    int x, y;
    uint32_t color;
  };
  // Right and bottom edges are exclusive: (109,59) is the last blue pixel and (110,59) is still
  // black. GetPixel returns COLORREF order, so the blue brush reads back as 0x123456.
  for (const Probe& p : {Probe{10, 10, 0x123456}, Probe{109, 59, 0x123456}, Probe{110, 59, 0}, Probe{4, 239, 0xFFFFFF},
                         Probe{319, 239, 0xFFFFFF}, Probe{250, 150, 0x0000FF}, Probe{320, 0, kClrInvalid},
                         Probe{0, 240, kClrInvalid}, Probe{-1, 0, kClrInvalid}, Probe{0, int(0x80000000), kClrInvalid}})
    EXPECT_EQ(Pixel(dc, p.x, p.y), p.color) << p.x << "," << p.y;
  // The screen DC belongs to no window and reads as 0, not as CLR_INVALID.
  EXPECT_EQ(Pixel(0x00D00001, 1, 1), 0u);

  // A new client size starts from a black surface.
  U("MoveWindow", {h, 0, 0, 200, 150, 1});
  SDL_SyncWindow(SdlWindowFor(h));  // the renderer learns the new size from the server
  // This point was blue before the resize, so 0 shows that the old content was not carried over.
  EXPECT_EQ(Pixel(dc, 10, 10), 0u);
  // Column 250 was inside the 320-pixel surface but is outside the new width of 200.
  EXPECT_EQ(Pixel(dc, 250, 10), kClrInvalid);
  EXPECT_EQ(Fill(dc, 20, 30, 60, 70, blue), 1u);
  EXPECT_EQ(ShownEventually(h, 200, 150, {"20,30,60,70,563412"}), "same");

  // Unknown and destroyed windows: no drawing, CLR_INVALID.
  EXPECT_EQ(Fill(0x40055550, 0, 0, 10, 10, blue), 0u);
  // This DC value is nonzero and has the form of a window DC, so the answer comes from the failed
  // window lookup rather than the null DC check.
  EXPECT_EQ(Pixel(0x40055550, 0, 0), kClrInvalid);
  const uint32_t other = Create("paint", kPopup, 0, 0, 50, 50);
  U("DestroyWindow", {other});
  EXPECT_EQ(Fill(U("GetDC", {other}), 0, 0, 10, 10, blue), 0u);
  // GetDC gives 0 for a destroyed window, so this takes the null DC path.
  EXPECT_EQ(Pixel(U("GetDC", {other}), 0, 0), kClrInvalid);
}

TEST_F(GdiTest, BeginPaintErasesWithTheClassBrushAndValidates) {
  StartX(640, 480);
  const uint32_t brush = G("CreateSolidBrush", {0x00336699});
  Register("erase", brush);
  const uint32_t h = Create("erase", kPopup, 0, 0, 160, 120);
  U("ShowWindow", {h, 1});
  // Drops the messages from creating and showing the window, so the next list holds only what
  // BeginPaint sent.
  TakeMessages();
  const uint32_t ps = Alloc(64);
  // Prefilled so that the zeros expected at offsets 4 and 60 must have been written by BeginPaint.
  std::memset(GPtr(ps), 0xAB, 64);
  EXPECT_EQ(U("BeginPaint", {h, ps}), 0x40000000u | h);
  EXPECT_EQ(TakeMessages(), std::vector<uint32_t>{Mingw("k_WM_ERASEBKGND")});
  EXPECT_EQ(Rd32(ps), 0x40000000u | h);
  EXPECT_EQ(Rd32(ps + 4), 0u);  // the procedure erased
  // Offsets 16 and 20 are the right and bottom of the paint rectangle, here the whole client area.
  EXPECT_EQ(Rd32(ps + 16), 160u);
  EXPECT_EQ(Rd32(ps + 20), 120u);
  EXPECT_EQ(Rd32(ps + 60), 0u);
  EXPECT_EQ(U("EndPaint", {h, ps}), 1u);
  EXPECT_EQ(Pixel(0x40000000u | h, 80, 60), 0x336699u);
  EXPECT_EQ(ShownEventually(h, 160, 120, {"0,0,160,120,996633"}), "same");
  // Validated: nothing more to erase or paint.
  EXPECT_EQ(U("BeginPaint", {h, ps}), 0x40000000u | h);
  EXPECT_TRUE(TakeMessages().empty());
  // With nothing invalid the paint rectangle has a right edge of 0, although the call still
  // returns the DC.
  EXPECT_EQ(Rd32(ps + 16), 0u);

  U("DestroyWindow", {h});
  SetLastErrorValue(0);
  EXPECT_EQ(U("BeginPaint", {h, ps}), 0u);
  EXPECT_EQ(LastError(), Mingw("k_ERROR_INVALID_WINDOW_HANDLE"));
}

// Calls the takeover hook alone, without a real device, to check what it does to the window's
// renderer and to later GDI calls.
TEST_F(GdiTest, AGraphicsDeviceTakesOverAWindowThatHadGdiOnIt) {
  StartX(640, 480);
  const uint32_t brush = G("CreateSolidBrush", {0x00FF00});
  Register("gl", brush);
  const uint32_t h = Create("gl", kPopup, 0, 0, 160, 120);
  SDL_Window* sdl = SdlWindowFor(h);
  const uint32_t dc = U("GetDC", {h});
  U("ShowWindow", {h, 1});
  // A pixel read and a fill before the device exists leave a surface and a renderer.
  EXPECT_EQ(Pixel(dc, 1, 1), 0u);
  EXPECT_EQ(Fill(dc, 0, 0, 10, 10, brush), 1u);
  EXPECT_NE(SDL_GetRenderer(sdl), nullptr);
  // The renderer has to go because the graphics device needs the window for itself.
  hle::OnGfxDeviceCreated(sdl);
  EXPECT_EQ(SDL_GetRenderer(sdl), nullptr);
  // Fills and background erases on it draw nothing and make no renderer.
  EXPECT_EQ(Fill(dc, 0, 0, 10, 10, brush), 1u);
  // The last argument asks for an erase, so the BeginPaint below has a background to deal with.
  U("InvalidateRect", {h, 0, 1});
  const uint32_t ps = Alloc(64);
  EXPECT_EQ(U("BeginPaint", {h, ps}), dc);
  EXPECT_EQ(SDL_GetRenderer(sdl), nullptr);
  // The point lay inside the earlier green fill, so 0 shows that colour is no longer kept.
  EXPECT_EQ(Pixel(dc, 1, 1), 0u);
}

// The order a game takes: a pixel read and a background fill, then a GL
// context, whose graphics device claims the same SDL window.
TEST_F(GdiTest, ARealDeviceMadeAfterGdiDrawingTakesTheWindow) {
  StartX(640, 480);
  const uint32_t brush = G("CreateSolidBrush", {0x00FF00});
  Register("game", brush);
  const uint32_t h = Create("game", kPopup, 0, 0, 160, 120);
  SDL_Window* sdl = SdlWindowFor(h);
  const uint32_t dc = U("GetDC", {h});
  U("ShowWindow", {h, 1});
  EXPECT_EQ(Pixel(dc, 1, 1), 0u);
  EXPECT_EQ(Fill(dc, 0, 0, 160, 120, brush), 1u);
  std::unique_ptr<gfx::Device> device = gfx::CreateGpuDevice(sdl);
  // The remaining checks need the device, so the test stops here with SDL's reason if it could not
  // be made.
  ASSERT_NE(device, nullptr) << SDL_GetError();
  hle::OnGfxDeviceCreated(sdl);
  EXPECT_EQ(SDL_GetRenderer(sdl), nullptr);
  EXPECT_EQ(Fill(dc, 0, 0, 160, 120, brush), 1u);
  EXPECT_EQ(SDL_GetRenderer(sdl), nullptr);
  device.reset();
}

// Each EXPECT_EXIT runs its statement in a child process, which must end with code 3 and the given
// message. The windows and brushes of the test itself survive for the next check.
TEST_F(GdiTest, DrawingTheEmulationCannotDoEndsTheRun) {
  StartX(640, 480);
  Register("w");
  const uint32_t h = Create("w", kPopup, 0, 0, 100, 100);
  // The style bits are WS_CHILD and WS_VISIBLE. As the second window it gets handle 0x00010020,
  // which the message below names.
  const uint32_t child = Create("w", 0x40000000 | 0x10000000, 0, 0, 50, 50, h);
  // Must be the first GDI object of the process, since the expected message contains 00E00020.
  const uint32_t hatch = G("CreateHatchBrush", {1, 0xFF});
  const uint32_t white = G("GetStockObject", {0});
  EXPECT_EXIT(Fill(0x40000000u | h, 1, 2, 3, 4, hatch), testing::ExitedWithCode(3),
              "FillRect\\(hdc 40010010, \\(1,2\\)-\\(3,4\\): brush 00E00020 is not a solid brush: not implemented");
  EXPECT_EXIT(Fill(0x00D00001, 1, 2, 3, 4, white), testing::ExitedWithCode(3),
              "drawing on the screen DC is not implemented");
  EXPECT_EXIT(Fill(0x40000000u | child, 0, 0, 3, 4, white), testing::ExitedWithCode(3),
              "GDI drawing on child window 00010020 is not implemented");
  // A count of 0xFFFFFFFF (-1) means the text runs to its terminator; the next case passes 3 and
  // must report only "Hel".
  EXPECT_EXIT(U("DrawTextA", {0x40010010, Str("Hello"), 0xFFFFFFFF, Alloc(16), 0x25}), testing::ExitedWithCode(3),
              "DrawTextA\\(hdc 40010010, \"Hello\", format 00000025\\): GDI drawing is not implemented");
  EXPECT_EXIT(U("DrawTextA", {0x40010010, Str("Hello"), 3, Alloc(16), 0}), testing::ExitedWithCode(3),
              "\"Hel\", format");
}

}  // namespace
}  // namespace talvo
