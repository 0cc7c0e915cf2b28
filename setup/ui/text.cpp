/*
 * Turns a font request into an installed face and builds the Pango layouts that are measured,
 * drawn with cairo or handed to the caller. measure() and draw() both go through makeLayout(), so
 * the same text, style and width break into the same lines in both. Faces are looked up in
 * fontconfig once per requested name and kept, misses included, until fontsChanged() empties the
 * map; it has to run after fonts are added. The layouts share one Pango context, created on first
 * use.
 */
#include "setup/ui/text.h"

#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <cmath>
#include <map>
#include <mutex>

namespace talvo::setup::text {
namespace {

struct Resolved {
  std::string family;
  // Empty when no installed face matched; resolvedPostscriptName() takes that as the sign of the
  // fallback.
  std::string postscriptName;
  int weight = PANGO_WEIGHT_NORMAL;
  PangoStyle style = PANGO_STYLE_NORMAL;
};

std::mutex g_mu;
std::map<std::string, Resolved> g_faces;  // by requested PostScript name
PangoContext* g_context = nullptr;

PangoContext* context() {
  if (g_context == nullptr) {
    PangoFontMap* map = pango_cairo_font_map_get_default();
    g_context = pango_font_map_create_context(map);
    // Unhinted metrics: a text measures the same wherever it is drawn.
    cairo_font_options_t* options = cairo_font_options_create();
    // Without metric hinting, advances are not rounded to whole pixels, so widths scale evenly
    // with the font size.
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    cairo_font_options_set_hint_style(options, CAIRO_HINT_STYLE_NONE);
    cairo_font_options_set_antialias(options, CAIRO_ANTIALIAS_GRAY);
    pango_cairo_context_set_font_options(g_context, options);
    cairo_font_options_destroy(options);
  }
  return g_context;
}

// Starts from the fallback family and overwrites it only when a face is found, so a miss still
// gives something to draw with. Takes no lock and leaves the cache alone.
Resolved lookup(const std::string& postscriptName) {
  Resolved r{Theme::fallbackFamily, "", PANGO_WEIGHT_NORMAL, PANGO_STYLE_NORMAL};
  FcInit();
  FcPattern* pattern = FcPatternCreate();
  FcPatternAddString(pattern, FC_POSTSCRIPT_NAME, reinterpret_cast<const FcChar8*>(postscriptName.c_str()));
  FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, FC_WEIGHT, FC_SLANT, FC_POSTSCRIPT_NAME, nullptr);
  // FcFontList returns only faces that match the pattern, where FcFontMatch would substitute the
  // nearest one; a miss therefore shows as an empty set.
  FcFontSet* set = FcFontList(nullptr, pattern, objects);
  bool found = false;
  // The first face that has both a family and a PostScript name wins; the strings are copied here
  // because they belong to the set destroyed below.
  for (int i = 0; set != nullptr && i < set->nfont && !found; ++i) {
    FcChar8* family = nullptr;
    FcChar8* ps = nullptr;
    if (FcPatternGetString(set->fonts[i], FC_FAMILY, 0, &family) != FcResultMatch) continue;
    if (FcPatternGetString(set->fonts[i], FC_POSTSCRIPT_NAME, 0, &ps) != FcResultMatch) continue;
    found = true;
    r.family = reinterpret_cast<const char*>(family);
    r.postscriptName = reinterpret_cast<const char*>(ps);
    // These defaults stay when the face has no single integer for the property.
    int weight = FC_WEIGHT_REGULAR, slant = FC_SLANT_ROMAN;
    FcPatternGetInteger(set->fonts[i], FC_WEIGHT, 0, &weight);
    FcPatternGetInteger(set->fonts[i], FC_SLANT, 0, &slant);
    // Fontconfig has its own weight scale, while Pango uses the OpenType one: fontconfig's bold,
    // 200, becomes 700.
    r.weight = FcWeightToOpenType(weight);
    r.style = slant == FC_SLANT_ITALIC ? PANGO_STYLE_ITALIC : slant == FC_SLANT_OBLIQUE ? PANGO_STYLE_OBLIQUE : PANGO_STYLE_NORMAL;
  }
  if (set != nullptr) FcFontSetDestroy(set);
  FcObjectSetDestroy(objects);
  FcPatternDestroy(pattern);
  return r;
}

// The reference stays valid while other names are added, since map entries do not move, but not
// past the clear() in fontsChanged().
const Resolved& resolve(const std::string& postscriptName) {
  std::lock_guard lock(g_mu);
  auto it = g_faces.find(postscriptName);
  if (it == g_faces.end()) it = g_faces.emplace(postscriptName, lookup(postscriptName)).first;
  return it->second;
}

int pangoWeight(FontWeight w) {
  switch (w) {
    case FontWeight::regular: return PANGO_WEIGHT_NORMAL;
    case FontWeight::medium: return PANGO_WEIGHT_MEDIUM;
    case FontWeight::semibold: return PANGO_WEIGHT_SEMIBOLD;
    case FontWeight::bold: return PANGO_WEIGHT_BOLD;
  }
  return PANGO_WEIGHT_NORMAL;
}

}  // namespace

// A name that was missing before may exist now, so the remembered misses must go too. Pango keeps
// its own font caches, hence the calls to its font map and to the shared context.
void fontsChanged() {
  std::lock_guard lock(g_mu);
  g_faces.clear();
  pango_fc_font_map_config_changed(PANGO_FC_FONT_MAP(pango_cairo_font_map_get_default()));
  if (g_context != nullptr) pango_context_changed(g_context);
}

std::string resolvedPostscriptName(const Font& font) {
  const Resolved& r = resolve(font.postscriptName);
  if (!r.postscriptName.empty()) return r.postscriptName;
  // The fallback face: ask fontconfig which file draws the fallback family.
  Resolved fb = lookup("DejaVuSans");
  return fb.postscriptName;
}

std::string resolvedFamily(const Font& font) { return resolve(font.postscriptName).family; }

std::string drawnPostscriptName(const Font& font) {
  PangoLayout* layout = makeLayout("", Style{font}, -1);
  // The description belongs to the layout, so the layout is released only after the font is
  // loaded. The result is empty when no fontconfig font comes back.
  PangoFont* loaded = pango_context_load_font(context(), pango_layout_get_font_description(layout));
  g_object_unref(layout);
  std::string name;
  if (loaded != nullptr && PANGO_IS_FC_FONT(loaded)) {
    FcChar8* ps = nullptr;
    FcPattern* pattern = pango_fc_font_get_pattern(PANGO_FC_FONT(loaded));
    if (FcPatternGetString(pattern, FC_POSTSCRIPT_NAME, 0, &ps) == FcResultMatch) name = reinterpret_cast<const char*>(ps);
  }
  if (loaded != nullptr) g_object_unref(loaded);
  return name;
}

PangoLayout* makeLayout(const std::string& s, const Style& style, double maxWidth) {
  Resolved r = resolve(style.font.postscriptName);
  PangoLayout* layout = pango_layout_new(context());
  PangoFontDescription* desc = pango_font_description_new();
  pango_font_description_set_family(desc, r.family.c_str());
  pango_font_description_set_weight(desc, static_cast<PangoWeight>(style.font.ownWeight ? r.weight : pangoWeight(style.font.weight)));
  pango_font_description_set_style(desc, r.style);
  // An absolute size is in device units, so no screen resolution is applied: size 13 becomes 13 *
  // 1024 = 13312.
  pango_font_description_set_absolute_size(desc, style.font.size * PANGO_SCALE);
  pango_layout_set_font_description(layout, desc);
  pango_font_description_free(desc);
  PangoAttrList* attrs = pango_attr_list_new();
  if (style.tracking != 0) pango_attr_list_insert(attrs, pango_attr_letter_spacing_new(static_cast<int>(style.tracking * PANGO_SCALE)));
  if (style.font.monospacedDigits) pango_attr_list_insert(attrs, pango_attr_font_features_new("tnum"));
  pango_layout_set_attributes(layout, attrs);
  pango_attr_list_unref(attrs);
  pango_layout_set_text(layout, s.c_str(), -1);
  // With a negative maxWidth no width is set, so lineLimit and truncateMiddle have no effect.
  if (maxWidth >= 0) {
    // Rounded up, so a text given exactly its measured width stays on one line.
    // Letter spacing after the last letter counts when lines are broken but
    // not in the measured extent: allow for it.
    double slack = std::fabs(style.tracking);
    // For maxWidth 100 and tracking 0.5 this is 100.5 * 1024 = 102912 Pango units.
    pango_layout_set_width(layout, static_cast<int>(std::ceil((maxWidth + slack) * PANGO_SCALE)));
    if (style.lineLimit == 1) {
      pango_layout_set_ellipsize(layout, style.truncateMiddle ? PANGO_ELLIPSIZE_MIDDLE : PANGO_ELLIPSIZE_END);
    } else {
      pango_layout_set_wrap(layout, PANGO_WRAP_WORD_CHAR);
      if (style.lineLimit > 1) {
        // A negative height is a number of lines per paragraph, not a distance: -3 keeps up to
        // three lines and ellipsizes the rest.
        pango_layout_set_height(layout, -style.lineLimit);
        pango_layout_set_ellipsize(layout, PANGO_ELLIPSIZE_END);
      }
    }
  }
  return layout;
}

Extent measure(const std::string& s, const Style& style, double maxWidth) {
  PangoLayout* layout = makeLayout(s, style, maxWidth);
  PangoRectangle logical;
  // The logical box includes line height and spacing, so its size does not depend on the ink of
  // particular letters.
  pango_layout_get_extents(layout, nullptr, &logical);
  g_object_unref(layout);
  return {static_cast<double>(logical.width) / PANGO_SCALE, static_cast<double>(logical.height) / PANGO_SCALE};
}

// x and y place the top-left corner of the layout, not the baseline. The save and restore keep the
// colour from leaking into the caller's later drawing.
void draw(cairo_t* cr, double x, double y, const std::string& s, const Style& style, double maxWidth, const Color& color) {
  PangoLayout* layout = makeLayout(s, style, maxWidth);
  cairo_save(cr);
  cairo_set_source_rgba(cr, color.r, color.g, color.b, color.a);
  cairo_move_to(cr, x, y);
  pango_cairo_show_layout(cr, layout);
  cairo_restore(cr);
  g_object_unref(layout);
}

}  // namespace talvo::setup::text
