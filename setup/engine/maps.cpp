#include "setup/engine/maps.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <filesystem>
#include <system_error>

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
  if (::lstat(paths.installMarker().c_str(), &installed) != 0)
    throw SetupError("no game is installed yet: install it before adding maps");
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

  std::string folder = mapsFolder(paths);
  std::error_code ec = makeDataFolder(paths.data);
  if (!ec) fs::create_directories(folder, ec);
  if (ec) throw std::system_error(ec, "cannot create " + folder);

  std::string stem = deletingExtension(name), ext = pathExtension(name);
  std::string target;
  int n = 1;
  for (;; ++n) {
    target = joinPath(folder, n == 1 ? name : stem + " (" + std::to_string(n) + ")." + ext);
    struct stat st {};
    if (::lstat(target.c_str(), &st) != 0) break;
    if (sameContent(target, bytes)) return {MapImport::Kind::alreadyInstalled, target};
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
