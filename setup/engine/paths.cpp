#include "setup/engine/paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <vector>

#include "setup/engine/inputs.h"
#include "setup/engine/text.h"

namespace talvo::setup {

namespace fs = std::filesystem;

Paths::Paths(std::string data_folder, std::string kit_folder)
    : data(std::move(data_folder)), kit(std::move(kit_folder)) {}

std::string joinPath(const std::string& folder, const std::string& name) {
  if (folder.empty()) return name;
  if (folder.back() == '/') return folder + name;
  return folder + "/" + name;
}

std::string absolutePath(const std::string& path) {
  fs::path p(path);
  if (p.is_relative()) {
    std::error_code ec;
    fs::path cwd = fs::current_path(ec);
    p = cwd / p;
  }
  std::string s = p.lexically_normal().string();
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  return s;
}

std::string lastComponent(const std::string& path) {
  std::string s = path;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  if (s == "/") return "/";
  size_t slash = s.rfind('/');
  return slash == std::string::npos ? s : s.substr(slash + 1);
}

std::string parentPath(const std::string& path) {
  std::string s = path;
  while (s.size() > 1 && s.back() == '/') s.pop_back();
  size_t slash = s.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return s.substr(0, slash);
}

namespace {

// A folder named by the environment: empty reads as unset, and a relative
// path is refused rather than taken against wherever Orindel was started
// (the base-directory rules of XDG_DATA_HOME say the same).
const char* absoluteSetting(const char* name) {
  const char* value = std::getenv(name);
  if (!value || !*value) return nullptr;
  if (value[0] != '/')
    throw SetupError(std::string(name) + " must be an absolute path, not " + escapeControls(value));
  return value;
}

// The home folder as the base-directory rules read it: HOME, the password
// database only without it (or with one that is no absolute path, as the
// game's runtime reads it too).
std::string userHome() {
  const char* home = std::getenv("HOME");
  if (home && home[0] == '/') return home;
  return homeFolder();
}

// Where this host keeps applications' data: on macOS the home folder's
// "Library/Application Support"; elsewhere the XDG base-directory rules,
// XDG_DATA_HOME, else the home folder's ".local/share".
std::string userDataFolder() {
#if defined(__APPLE__)
  return joinPath(userHome(), "Library/Application Support");
#else
  if (const char* xdg = absoluteSetting("XDG_DATA_HOME")) return xdg;
  return joinPath(userHome(), ".local/share");
#endif
}

// Why the folder (or link) at path, met on the way to the data folder, lets
// someone else than the user change what the data folder holds; none when
// it does not.
std::optional<std::string> untrusted(const std::string& folder, const std::string& path, const struct stat& st) {
  const bool link = S_ISLNK(st.st_mode);
  const bool foreign = st.st_uid != ::getuid() && st.st_uid != 0;
  // A link's own mode means nothing; a sticky folder (as /tmp) lets nobody
  // rename or remove what another user made in it.
  const bool open = !link && (st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX);
  if (!foreign && !open) return std::nullopt;
  std::string what = path == folder ? "the data folder " + escapeControls(folder)
                                    : std::string(link ? "the link " : "the folder ") + escapeControls(path) +
                                          " on the way to the data folder " + escapeControls(folder);
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(st.st_mode & 07777));
  if (foreign)
    return what + " is owned by user " + std::to_string(st.st_uid) + " (mode " + mode +
           "), not by you: use a folder of your own (chown it or choose another)";
  return what + " is writable by others (owner user " + std::to_string(st.st_uid) + ", mode " + mode +
         "): use a folder of your own (chmod go-w it or choose another)";
}

}  // namespace

std::optional<std::string> dataFolderRefusal(const std::string& folder) {
  // A folder still to be made is made inside the nearest one that exists.
  std::string start = folder;
  struct stat st {};
  while (::lstat(start.c_str(), &st) != 0) {
    // A path that cannot be looked at fails where it is used, with its reason.
    if (errno != ENOENT || start == "/") return std::nullopt;
    start = parentPath(start);
  }
  std::vector<std::string> walks = {start};
  std::error_code ec;
  fs::path real = fs::canonical(start, ec);
  if (!ec && real.string() != start) walks.push_back(real.string());
  for (const std::string& from : walks)
    for (std::string path = from;; path = parentPath(path)) {
      if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
      if (auto why = untrusted(folder, path, st)) return why;
      if (path == "/") break;
    }
  return std::nullopt;
}

std::error_code makeDataFolder(const std::string& folder) {
  std::error_code ec;
  // Made for the user alone, as each folder above it that is missing.
  if (fs::is_directory(folder, ec)) return {};
  std::string parent = parentPath(folder);
  if (parent != folder && parent != "." && (ec = makeDataFolder(parent))) return ec;
  if (::mkdir(folder.c_str(), 0700) != 0 && errno != EEXIST) return std::error_code(errno, std::generic_category());
  return {};
}

Paths Paths::standard() {
  Paths p;
  // The game the setup starts reads it; checked here so that a bad one is
  // named before anything is installed.
  absoluteSetting("XDG_DATA_HOME");
  if (const char* d = absoluteSetting("ORINDEL_DATA")) {
    p.data = absolutePath(d);
  } else {
    p.data = joinPath(userDataFolder(), "Orindel");
  }
  p.kit = standardKit();
  // A missing folder is made by the first step; anything else in its place
  // is named now rather than read as "nothing installed".
  struct stat st {};
  int err = ::stat(p.data.c_str(), &st) == 0 ? (S_ISDIR(st.st_mode) ? 0 : ENOTDIR) : (errno == ENOENT ? 0 : errno);
  if (err) throw SetupError("the data folder " + escapeControls(p.data) + " cannot be used: " + std::strerror(err));
  // Another user who can change it could point its build or logs at the
  // user's files, or put a library of theirs where the game module goes.
  if (auto why = dataFolderRefusal(p.data)) throw SetupError(*why);
  return p;
}

std::string Paths::standardKit() {
  if (const char* k = std::getenv("ORINDEL_KIT")) return absolutePath(k);
  return joinPath(resourcesFolder(), "kit");
}

std::string Paths::game() const { return joinPath(data, "game"); }
std::string Paths::build() const { return joinPath(data, "build"); }
std::string Paths::module() const { return joinPath(data, "build/current/thvl.dylib"); }
std::string Paths::logs() const { return joinPath(data, "logs"); }
std::string Paths::installMarker() const { return joinPath(data, "game/Orindel-install.json"); }

std::string homeFolder() {
  long size = sysconf(_SC_GETPW_R_SIZE_MAX);
  std::vector<char> buf(size > 0 ? static_cast<size_t>(size) : 16384);
  struct passwd pw {};
  struct passwd* found = nullptr;
  while (getpwuid_r(getuid(), &pw, buf.data(), buf.size(), &found) == ERANGE) buf.resize(buf.size() * 2);
  if (found && found->pw_dir) return found->pw_dir;
  return "/";
}

std::string resourcesFolder() {
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (ec) return "Resources";
  return (exe.parent_path() / "Resources").string();
}

FileRead readFile(const std::string& path, int64_t maxBytes) {
  FileRead r;
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK | O_NOCTTY);
  if (fd < 0) {
    r.error = errno;
    return r;
  }
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    r.status = FileRead::Status::cannotRead;
    r.error = errno;
    return r;
  }
  if (!S_ISREG(st.st_mode)) {
    r.status = FileRead::Status::notRegular;
    return r;
  }
  if (st.st_size > maxBytes) {
    r.status = FileRead::Status::tooLarge;
    return r;
  }
  std::string bytes;
  bytes.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  while (static_cast<int64_t>(bytes.size()) <= maxBytes) {
    size_t want = static_cast<size_t>(std::min<int64_t>(sizeof buf, maxBytes + 1 - static_cast<int64_t>(bytes.size())));
    ssize_t n = ::read(fd, buf, want);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      r.status = FileRead::Status::cannotRead;
      r.error = errno;
      return r;
    }
    if (n == 0) break;
    bytes.append(buf, static_cast<size_t>(n));
  }
  if (static_cast<int64_t>(bytes.size()) > maxBytes) {
    r.status = FileRead::Status::tooLarge;
    return r;
  }
  r.status = FileRead::Status::ok;
  r.bytes = std::move(bytes);
  return r;
}

namespace {

// A stamp is one short line; anything much longer is no stamp.
constexpr int64_t kMaxStampBytes = 4096;

std::optional<std::string> readStamp(const std::string& file, int* error = nullptr) {
  FileRead r = readFile(file, kMaxStampBytes);
  if (error) *error = r.error;
  if (!r.ok() || !isValidUtf8(r.bytes)) return std::nullopt;
  return trimWhitespace(r.bytes);
}

}  // namespace

std::optional<std::string> kitStamp(const Paths& paths) { return readStamp(joinPath(paths.kit, "stamp.txt")); }

// Shared with the state check, which reads the module's copy of the stamp.
std::optional<std::string> readStampFile(const std::string& file, int* error) { return readStamp(file, error); }

const std::map<std::string, std::string>& cleanEnvironment() {
  static const std::map<std::string, std::string> env = {
      {"HOME", homeFolder()},
      {"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"},
  };
  return env;
}

}  // namespace talvo::setup
