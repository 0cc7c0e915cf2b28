#include "setup/ui/theme.h"

#include <dirent.h>
#include <fontconfig/fontconfig.h>

#include <cstdlib>
#include <cstring>

#include "setup/ui/text.h"

namespace talvo::setup::Theme {

Color hex(uint32_t rgb, double opacity) {
  return {((rgb >> 16) & 0xFF) / 255.0, ((rgb >> 8) & 0xFF) / 255.0, (rgb & 0xFF) / 255.0, opacity};
}

#define TALVO_THEME_COLOR(name, rgb, opacity) \
  const Color& name() {                       \
    static const Color c = hex(rgb, opacity); \
    return c;                                 \
  }
TALVO_THEME_COLOR(abyss, 0x05080E, 1)
TALVO_THEME_COLOR(slab, 0x0B121B, 1)
TALVO_THEME_COLOR(slab2, 0x111A26, 1)
TALVO_THEME_COLOR(seam, 0x233044, 1)
TALVO_THEME_COLOR(bone, 0xECE6D8, 1)
TALVO_THEME_COLOR(ash, 0xA7AFBC, 1)
TALVO_THEME_COLOR(glim, 0x88D3F9, 1)
TALVO_THEME_COLOR(glimDeep, 0x156EC5, 1)
TALVO_THEME_COLOR(iceCore, 0xDFEDFA, 1)
TALVO_THEME_COLOR(gold, 0xD4AE7A, 1)
TALVO_THEME_COLOR(goldBright, 0xEED2A7, 1)
TALVO_THEME_COLOR(goldDeep, 0xAB7F52, 1)
TALVO_THEME_COLOR(goldShadow, 0x47301C, 1)
TALVO_THEME_COLOR(verdant, 0xA3D58C, 1)
TALVO_THEME_COLOR(ember, 0xE59A5B, 1)
TALVO_THEME_COLOR(glow, 0x4FB2EB, 0.55)
#undef TALVO_THEME_COLOR

const LinearGradient& goldMetal() {
  static const LinearGradient g{{goldBright(), goldDeep(), goldShadow()}, 3, 0, 0, 1, 1};
  return g;
}

Font display(double size) { return {"Cinzel", size, false, FontWeight::semibold}; }
Font serif(double size) { return {"CormorantGaramond-Medium", size}; }
Font serifItalic(double size) { return {"CormorantGaramond-MediumItalic", size}; }
Font body(double size) { return {"Inter-Regular", size}; }
Font bodyMedium(double size) { return {"Inter-Regular_Medium", size}; }

namespace {
// The extension as a file manager sees it: after the last dot, where that dot
// does not start the name.
bool hasWoff2Extension(const char* name) {
  const char* dot = std::strrchr(name, '.');
  return dot != nullptr && dot != name && std::strcmp(dot + 1, "woff2") == 0;
}
}  // namespace

int registerFonts(const std::filesystem::path& kit) {
  std::filesystem::path folder = kit / "resources";
  DIR* dir = opendir(folder.c_str());
  if (dir == nullptr) return 0;
  FcInit();
  int taken = 0;
  while (dirent* e = readdir(dir)) {
    if (!hasWoff2Extension(e->d_name)) continue;
    std::string path = (folder / e->d_name).string();
    // Only files FreeType can open as a face are added; anything else is skipped.
    if (FcConfigAppFontAddFile(FcConfigGetCurrent(), reinterpret_cast<const FcChar8*>(path.c_str()))) ++taken;
  }
  closedir(dir);
  if (taken > 0) text::fontsChanged();
  return taken;
}

bool reduceMotion() {
  const char* v = std::getenv("ORINDEL_REDUCE_MOTION");
  return v != nullptr && v[0] != '\0' && std::strcmp(v, "0") != 0;
}

}  // namespace talvo::setup::Theme
