// Where the setup application finds its kit and keeps its data, and the fixed
// environment every child process gets.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <system_error>

namespace talvo::setup {

// The two folders every engine operation works on; every other location is
// derived from them on each use.
struct Paths {
  std::string data;  // the user's setup data folder
  std::string kit;   // the kit shipped with the application

  Paths() = default;
  Paths(std::string data_folder, std::string kit_folder);

  // ORINDEL_DATA when set and not empty, else "Orindel" in the host's folder
  // for applications' data: the home folder's "Library/Application Support"
  // on macOS; elsewhere XDG_DATA_HOME, else the home folder's ".local/share".
  // The home folder is HOME when it is an absolute path, else the password
  // database's. ORINDEL_KIT when present (even empty), else the "kit" folder
  // of the application's resources. Throws SetupError for a relative
  // ORINDEL_DATA or XDG_DATA_HOME, and for a data folder that is something
  // else than a folder, or one that another user can change (see
  // dataFolderRefusal).
  static Paths standard();
  // The kit folder of standard() alone.
  static std::string standardKit();

  std::string game() const;
  std::string build() const;
  std::string module() const;
  std::string logs() const;
  std::string installMarker() const;
};

// Why the data folder must not be used, as one line naming the folder at
// fault, its owner and mode and what to do; none when it may. Every folder
// from it (or, while it does not exist, from the nearest one that does) up
// to /, along its path as given and as its links resolve, must be owned by
// the user or root and not writable by group or others unless sticky (as
// /tmp): otherwise another user could change what it holds.
std::optional<std::string> dataFolderRefusal(const std::string& folder);

// Makes the data folder, and each missing folder above it, for the user
// alone (mode 0700); none when it is a folder then.
std::error_code makeDataFolder(const std::string& folder);

// "a" + "/" + "b", without doubling a separator.
std::string joinPath(const std::string& folder, const std::string& name);
// A path made absolute against the current directory, lexically normalised
// (what a file URL made from a command-line path names).
std::string absolutePath(const std::string& path);
// The last path component ("" for "/").
std::string lastComponent(const std::string& path);
// The folder holding path.
std::string parentPath(const std::string& path);

// The current user's home folder from the password database (never the
// inherited HOME variable).
std::string homeFolder();

// The resources folder of this installation: the folder "Resources" beside
// the running executable.
std::string resourcesFolder();

// The kit's build stamp, trimmed of white space at both ends; none when
// "stamp.txt" cannot be read or is not UTF-8.
std::optional<std::string> kitStamp(const Paths& paths);
// The same reading of any stamp file; error, when given, gets the errno of
// a file that could not be opened or read (0 otherwise).
std::optional<std::string> readStampFile(const std::string& file, int* error = nullptr);

// A whole small file as readFile gives it, or why it was not read.
struct FileRead {
  enum class Status { ok, cannotOpen, cannotRead, notRegular, tooLarge };
  Status status = Status::cannotOpen;
  int error = 0;      // errno of cannotOpen and cannotRead
  std::string bytes;  // the content when ok
  bool ok() const { return status == Status::ok; }
};

// Reads the regular file at path when it holds at most maxBytes bytes. The
// one way the engine reads a file of the data folder or the kit: a pipe
// opens without waiting for a writer and is refused like a device or a
// folder, before anything is read; and no more than maxBytes + 1 bytes are
// read even from a file that grows meanwhile.
FileRead readFile(const std::string& path, int64_t maxBytes);

// Exactly HOME (from the password database) and PATH; built once.
const std::map<std::string, std::string>& cleanEnvironment();

}  // namespace talvo::setup
