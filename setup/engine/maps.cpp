#include "setup/engine/maps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/uchar.h>
#include <unicode/unorm2.h>
#include <unicode/ustring.h>
#include <unicode/utf16.h>
#include <unicode/utf8.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <optional>
#include <system_error>
#include <vector>

#include "setup/engine/inputs.h"
#include "setup/engine/install.h"
#include "setup/engine/text.h"

namespace talvo::setup {

namespace fs = std::filesystem;

std::string mapsFolder(const Paths& paths) { return joinPath(paths.game(), "Maps/Download"); }

namespace {

bool isMapName(const std::string& name) {
  std::string ext = pathExtension(name);
  std::transform(ext.begin(), ext.end(), ext.begin(), [](unsigned char c) { return std::tolower(c); });
  return ext == "qzx" || ext == "qzm";
}

std::system_error fileError(const std::string& what, const std::string& path) {
  return std::system_error(errno, std::generic_category(), what + " " + path);
}

// The characters of code page 1252's bytes 0x80 to 0x9F, which the game's
// ANSI file functions use; its five unassigned bytes stand for the C1
// control of the same value, as Windows' conversion tables have them.
constexpr char16_t kCp1252High[32] = {
    0x20AC, 0x0081, 0x201A, 0x0192, 0x201E, 0x2026, 0x2020, 0x2021, 0x02C6, 0x2030, 0x0160,
    0x2039, 0x0152, 0x008D, 0x017D, 0x008F, 0x0090, 0x2018, 0x2019, 0x201C, 0x201D, 0x2022,
    0x2013, 0x2014, 0x02DC, 0x2122, 0x0161, 0x203A, 0x0153, 0x009D, 0x017E, 0x0178,
};

bool inCp1252(UChar32 c) {
  if (c < 0x80 || (c >= 0xA0 && c <= 0xFF)) return true;
  return std::find(std::begin(kCp1252High), std::end(kCp1252High), c) != std::end(kCp1252High);
}

// A name as the game's file functions read it: UTF-8 composed (NFC); one
// that is not UTF-8 as code page 1252 bytes, as the runtime takes it.
std::u16string composedName(const std::string& name) {
  std::u16string wide;
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = 0;
  u_strFromUTF8(nullptr, 0, &n, name.data(), static_cast<int32_t>(name.size()), &err);
  if (err == U_BUFFER_OVERFLOW_ERROR || U_SUCCESS(err)) {
    wide.assign(static_cast<size_t>(n), u'\0');
    err = U_ZERO_ERROR;
    u_strFromUTF8(wide.data(), n, &n, name.data(), static_cast<int32_t>(name.size()), &err);
  }
  if (U_FAILURE(err)) {
    wide.clear();
    for (unsigned char b : name) wide += b >= 0x80 && b < 0xA0 ? kCp1252High[b - 0x80] : char16_t(b);
    return wide;
  }
  err = U_ZERO_ERROR;
  const UNormalizer2* nfc = unorm2_getNFCInstance(&err);
  if (U_FAILURE(err)) return wide;
  n = unorm2_normalize(nfc, wide.data(), static_cast<int32_t>(wide.size()), nullptr, 0, &err);
  std::u16string out(static_cast<size_t>(n), u'\0');
  err = U_ZERO_ERROR;
  unorm2_normalize(nfc, wide.data(), static_cast<int32_t>(wide.size()), out.data(), n, &err);
  return U_SUCCESS(err) ? out : wide;
}

// The key under which the game takes two names of a folder for one (the
// runtime opens and lists files by it): composed and case-folded, so that
// "Kärte.qzx" in NFD, in NFC and as "KÄRTE.qzx" are one map to it.
std::string gameNameKey(const std::string& name) {
  std::u16string w = composedName(name), folded;
  for (size_t i = 0; i < w.size();) {
    UChar32 c;
    U16_NEXT(w.data(), i, w.size(), c);
    c = u_foldCase(c, U_FOLD_CASE_DEFAULT);
    if (U_IS_BMP(c)) {
      folded += static_cast<char16_t>(c);
    } else {
      folded += static_cast<char16_t>(U16_LEAD(c));
      folded += static_cast<char16_t>(U16_TRAIL(c));
    }
  }
  std::string out(folded.size() * 3, '\0');
  UErrorCode err = U_ZERO_ERROR;
  int32_t n = 0;
  u_strToUTF8(out.data(), static_cast<int32_t>(out.size()), &n, folded.data(), static_cast<int32_t>(folded.size()),
              &err);
  out.resize(U_SUCCESS(err) ? static_cast<size_t>(n) : 0);
  return out;
}

// Why the game could not open a map of this name, if it could not: its
// ANSI functions list a character outside code page 1252 as another one
// (a best fit or "?") and find no file by that name, and Windows refuses
// control characters and \ : * ? " < > | in a file name ("Naming Files,
// Paths, and Namespaces").
std::optional<std::string> unopenableName(const std::string& name) {
  std::u16string w = composedName(name);
  for (size_t i = 0; i < w.size();) {
    UChar32 c;
    U16_NEXT(w.data(), i, w.size(), c);
    bool reserved = c < 0x20 || (c < 0x80 && std::strchr("\\:*?\"<>|", static_cast<char>(c)));
    if (!reserved && inCp1252(c)) continue;
    char code[16];
    std::snprintf(code, sizeof code, "U+%04X", static_cast<unsigned>(c));
    std::string shown = code;
    // The character itself where it shows as one. The line stays short:
    // the launcher shows it beside the name.
    int8_t type = u_charType(c);
    if (u_isgraph(c) && type != U_NON_SPACING_MARK && type != U_ENCLOSING_MARK && type != U_COMBINING_SPACING_MARK) {
      char utf8[8];
      int32_t len = 0;
      U8_APPEND_UNSAFE(utf8, len, c);
      shown = "\"" + std::string(utf8, static_cast<size_t>(len)) + "\" (" + shown + ")";
    }
    return "Thornvale cannot open names with " + shown + ": rename the file";
  }
  return std::nullopt;
}

// Whether the file at path holds exactly bytes; unreadable counts as no.
bool sameContent(const std::string& path, const std::string& bytes) {
  FileRead r = readFile(path, static_cast<int64_t>(bytes.size()));
  return r.ok() && r.bytes == bytes;
}

}  // namespace

MapImport importMap(const std::string& path, const Paths& paths) {
  // Maps go into the installed game; before the install there is none, and a
  // maps folder made then would stand in the install's way.
  struct stat installed {};
  if (::lstat(paths.installMarker().c_str(), &installed) != 0) {
    if (!notThere(errno)) throw DataFolderUnreadable(paths, errno);
    throw SetupError("no game is installed yet: install it before adding maps");
  }
  std::string name = lastComponent(path);
  if (!isMapName(name)) throw SetupError("not a Thornvale map (.qzx or .qzm)");

  // The size is checked before the content is read: a large file picked by
  // mistake is refused at once; a pipe or a device is refused unread.
  FileRead file = readFile(path, kMaxMapBytes);
  switch (file.status) {
    case FileRead::Status::ok: break;
    case FileRead::Status::cannotOpen: throw std::system_error(file.error, std::generic_category(), "cannot open " + path);
    case FileRead::Status::cannotRead: throw std::system_error(file.error, std::generic_category(), "cannot read " + path);
    case FileRead::Status::notRegular: throw SetupError(name + " cannot be read: not a regular file");
    case FileRead::Status::tooLarge: throw SetupError("over 8 MB: Thornvale 1.26a cannot load it");
  }
  const std::string& bytes = file.bytes;
  if (bytes.size() < 4 || bytes.compare(0, 4, "HMZQ") != 0) throw SetupError("not a Thornvale map (no map header)");
  if (auto why = unopenableName(name)) throw SetupError(*why);

  std::string folder = mapsFolder(paths);
  std::error_code ec = makeDataFolder(paths.data);
  if (!ec) fs::create_directories(folder, ec);
  if (ec) throw std::system_error(ec, "cannot create " + folder);

  // The names there by the game's key: one that differs only in its
  // Unicode form or case is the same name to the game, which would show
  // one of the two.
  std::map<std::string, std::vector<std::string>> taken;
  fs::directory_iterator it(folder, ec);
  if (ec) throw std::system_error(ec, "cannot read " + folder);
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) throw std::system_error(ec, "cannot read " + folder);
    std::string entry = it->path().filename().string();
    taken[gameNameKey(entry)].push_back(entry);
  }

  std::string stem = deletingExtension(name), ext = pathExtension(name);
  std::string target;
  int n = 1;
  for (;; ++n) {
    std::string candidate = n == 1 ? name : stem + " (" + std::to_string(n) + ")." + ext;
    target = joinPath(folder, candidate);
    auto same = taken.find(gameNameKey(candidate));
    struct stat st {};
    if (same == taken.end() && ::lstat(target.c_str(), &st) != 0) break;
    std::vector<std::string> existing = same == taken.end() ? std::vector<std::string>{candidate} : same->second;
    for (const std::string& e : existing)
      if (sameContent(joinPath(folder, e), bytes)) return {MapImport::Kind::alreadyInstalled, joinPath(folder, e)};
  }

  std::string temp = joinPath(folder, ".importing-" + newUuid());
  int out = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
  if (out < 0) throw fileError("cannot write", temp);
  size_t off = 0;
  int err = 0;
  while (off < bytes.size()) {
    ssize_t w = ::write(out, bytes.data() + off, bytes.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      err = errno;
      break;
    }
    off += static_cast<size_t>(w);
  }
  if (::close(out) != 0 && err == 0) err = errno;
  if (err != 0) {
    ::unlink(temp.c_str());
    throw std::system_error(err, std::generic_category(), "cannot write " + temp);
  }
  try {
    renameNoReplace(temp, target);
  } catch (...) {
    ::unlink(temp.c_str());
    throw;
  }
  return {n == 1 ? MapImport::Kind::added : MapImport::Kind::renamed, target};
}

std::vector<std::string> installedMaps(const Paths& paths) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(mapsFolder(paths), ec);
  if (ec) return names;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    std::string name = it->path().filename().string();
    if (isMapName(name)) names.push_back(name);
  }
  std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) { return naturalLess(a, b); });
  return names;
}

}  // namespace talvo::setup
