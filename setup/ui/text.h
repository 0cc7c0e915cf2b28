// Text on Pango (fontconfig and FreeType): faces found by PostScript name,
// letter tracking, truncation, measuring and drawing.
#pragma once

#include <cairo.h>
#include <pango/pango.h>

#include <string>

#include "setup/ui/theme.h"

namespace talvo::setup::text {

struct Style {
  Font font;
  double tracking = 0;  // extra advance after every letter, in points
  int lineLimit = 0;    // 0 = as many lines as needed; 1 = one line, truncated at the end
  bool truncateMiddle = false;  // one line cut in the middle instead
};

struct Extent {
  double width = 0, height = 0;
};

// Forget resolved faces after fonts were registered.
void fontsChanged();

// The family and the PostScript name of the face that draws font (the
// fallback face when no face has the requested PostScript name).
std::string resolvedPostscriptName(const Font& font);
std::string resolvedFamily(const Font& font);
// The PostScript name of the face Pango loads to draw font.
std::string drawnPostscriptName(const Font& font);

// A layout of s in style, wrapped or truncated to maxWidth when maxWidth >= 0.
// The caller releases it with g_object_unref.
PangoLayout* makeLayout(const std::string& s, const Style& style, double maxWidth);

Extent measure(const std::string& s, const Style& style, double maxWidth = -1);
void draw(cairo_t* cr, double x, double y, const std::string& s, const Style& style, double maxWidth, const Color& color);

}  // namespace talvo::setup::text
