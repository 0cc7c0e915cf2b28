#include "setup/engine/paths.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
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

}  // namespace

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
  if (const char* k = std::getenv("ORINDEL_KIT")) {
    p.kit = absolutePath(k);
  } else {
    p.kit = joinPath(resourcesFolder(), "kit");
  }
  // A missing folder is made by the first step; anything else in its place
  // is named now rather than read as "nothing installed".
  struct stat st {};
  int err = ::stat(p.data.c_str(), &st) == 0 ? (S_ISDIR(st.st_mode) ? 0 : ENOTDIR) : (errno == ENOENT ? 0 : errno);
  if (err) throw SetupError("the data folder " + escapeControls(p.data) + " cannot be used: " + std::strerror(err));
  return p;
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

std::optional<std::string> readStamp(const std::string& file) {
  FileRead r = readFile(file, kMaxStampBytes);
  if (!r.ok() || !isValidUtf8(r.bytes)) return std::nullopt;
  return trimWhitespace(r.bytes);
}

}  // namespace

std::optional<std::string> kitStamp(const Paths& paths) { return readStamp(joinPath(paths.kit, "stamp.txt")); }

// Shared with the state check, which reads the module's copy of the stamp.
std::optional<std::string> readStampFile(const std::string& file) { return readStamp(file); }

const std::map<std::string, std::string>& cleanEnvironment() {
  static const std::map<std::string, std::string> env = {
      {"HOME", homeFolder()},
      {"PATH", "/usr/bin:/bin:/usr/sbin:/sbin"},
  };
  return env;
}

}  // namespace talvo::setup
