// The look of the setup window: named colours, the gold gradient, the font
// constructors, the kit's font files, and the layout constants every view shares.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

namespace talvo::setup {

// An sRGB colour with straight (not premultiplied) alpha, components 0..1.
struct Color {
  double r = 0, g = 0, b = 0, a = 0;
  Color withOpacity(double opacity) const { return {r, g, b, a * opacity}; }
  bool operator==(const Color&) const = default;
};

enum class FontWeight { regular, medium, semibold, bold };

// A font request: a face by PostScript name at a point size. weight is only
// set where a view asks for a weight the face may not have ("semibold").
struct Font {
  std::string postscriptName;
  double size = 13;
  bool ownWeight = true;  // use the face as it is
  FontWeight weight = FontWeight::regular;
  bool monospacedDigits = false;
  Font monospaced() const {
    Font f = *this;
    f.monospacedDigits = true;
    return f;
  }
};

// A linear gradient: stops evenly spaced from one unit point to another
// (0,0 is the top-leading corner of the filled shape, 1,1 the bottom-trailing).
struct LinearGradient {
  Color stops[3];
  int count = 0;
  double x0 = 0, y0 = 0, x1 = 1, y1 = 0;
};

namespace Theme {

// red = bits 16-23, green 8-15, blue 0-7; bits 24-31 are ignored.
Color hex(uint32_t rgb, double opacity = 1);

const Color& abyss();
const Color& slab();
const Color& slab2();
const Color& seam();
const Color& bone();
const Color& ash();
const Color& glim();
const Color& glimDeep();
const Color& iceCore();
const Color& gold();
const Color& goldBright();
const Color& goldDeep();
const Color& goldShadow();
const Color& verdant();
const Color& ember();
const Color& glow();
const LinearGradient& goldMetal();

Font display(double size);
Font serif(double size);
Font serifItalic(double size);
Font body(double size = 13);
Font bodyMedium(double size = 13);

// Registers every "<kit>/resources/*.woff2" (extension compared exactly) for
// this process. Unreadable folders and files that are no font are skipped
// silently. Returns how many files were taken.
int registerFonts(const std::filesystem::path& kit);

// The face used when no face has a font's PostScript name (packaged with the
// system: fonts-dejavu-core).
inline constexpr const char* fallbackFamily = "DejaVu Sans";

// The system font of symbols and controls where a view names none.
inline constexpr const char* systemFamily = "DejaVu Sans";

// Reduce motion: set ORINDEL_REDUCE_MOTION to anything but "" or "0". Read
// at every call, so a test may change it.
bool reduceMotion();

// Layout constants the views leave to the toolkit, named once here.
inline constexpr double defaultSpacing = 8;   // stacks without a spacing
inline constexpr double defaultPadding = 16;  // padding without an amount
inline constexpr double focusRingWidth = 1;
// Scroll views: the indicator's width and shortest length, the strip at the
// trailing edge where a press drags it, and the points one wheel notch moves.
inline constexpr double scrollIndicatorWidth = 5;
inline constexpr double scrollIndicatorMinLength = 18;
inline constexpr double scrollIndicatorStrip = 12;
inline constexpr double scrollWheelStep = 36;

}  // namespace Theme
}  // namespace talvo::setup
