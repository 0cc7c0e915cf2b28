#include "setup/ui/theme.h"

#include <dirent.h>
#include <fcntl.h>
#include <fontconfig/fontconfig.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>
#include <woff2/decode.h>
#include <woff2/output.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <iterator>
#include <optional>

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

// Pango draws only plain OpenType files and leaves WOFF2 faces out of its
// lists, although fontconfig reads them. Each file is decoded into an
// anonymous file (in memory on Linux); its path is what fontconfig is
// given. -1 when the file does not decode.
// The whole of a regular font file no larger than a face may decode to;
// a pipe is opened without waiting for a writer and refused like a device,
// which could block or never end.
std::optional<std::string> readFace(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct stat st {};
  std::string bytes;
  bool ok = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && size_t(st.st_size) <= woff2::kDefaultMaxSize;
  if (ok) {
    bytes.resize(size_t(st.st_size));
    size_t done = 0;
    while (done < bytes.size()) {
      ssize_t n = ::read(fd, bytes.data() + done, bytes.size() - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      done += size_t(n);
    }
    bytes.resize(done);
  }
  ::close(fd);
  if (!ok) return std::nullopt;
  return bytes;
}

int decodedFace(const std::string& path) {
  std::optional<std::string> read = readFace(path);
  if (!read) return -1;
  const std::string& woff = *read;
  const auto* data = reinterpret_cast<const uint8_t*>(woff.data());
  std::string face(std::min(woff2::ComputeWOFF2FinalSize(data, woff.size()), woff2::kDefaultMaxSize), '\0');
  woff2::WOFF2StringOut out(&face);
  if (face.empty() || !woff2::ConvertWOFF2ToTTF(data, woff.size(), &out)) return -1;
  face.resize(out.Size());
#if defined(__linux__)
  int fd = memfd_create("orindel-face", MFD_CLOEXEC);
#else
  // An unlinked temporary file, reached through /dev/fd.
  std::string name = (std::filesystem::temp_directory_path() / "orindel-face-XXXXXX").string();
  int fd = mkstemp(name.data());
  if (fd >= 0) ::unlink(name.c_str());
#endif
  if (fd < 0) return -1;
  for (size_t done = 0; done < face.size();) {
    ssize_t n = ::write(fd, face.data() + done, face.size() - done);
    if (n <= 0) {
      ::close(fd);
      return -1;
    }
    done += static_cast<size_t>(n);
  }
  return fd;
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
    // Only files that decode into a face FreeType opens are added; anything
    // else is skipped. An added face's file stays open while the process runs.
    int fd = decodedFace((folder / e->d_name).string());
    if (fd < 0) continue;
#if defined(__linux__)
    std::string face = "/proc/self/fd/" + std::to_string(fd);
#else
    std::string face = "/dev/fd/" + std::to_string(fd);
#endif
    if (FcConfigAppFontAddFile(FcConfigGetCurrent(), reinterpret_cast<const FcChar8*>(face.c_str())))
      ++taken;
    else
      ::close(fd);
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
