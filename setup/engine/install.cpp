#include "setup/engine/install.h"

#include <fcntl.h>
#include <signal.h>
#include <stdio.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <ctime>
#include <filesystem>
#include <map>
#include <string_view>
#include <system_error>
#include <variant>
#include <vector>

#include "setup/engine/inputs.h"
#include "setup/engine/maps.h"
#include "setup/engine/platform.h"
#include "setup/engine/progress.h"
#include "setup/engine/steplock.h"
#include "setup/engine/text.h"

namespace talvo::setup {

namespace fs = std::filesystem;

const char* stateName(SetupState state) {
  switch (state) {
    case SetupState::needsInstall: return "needsInstall";
    case SetupState::needsBuild: return "needsBuild";
    case SetupState::ready: return "ready";
    case SetupState::damaged: return "damaged";
  }
  return "";
}

const char* stateWord(SetupState state) {
  switch (state) {
    case SetupState::needsInstall: return "needs-install";
    case SetupState::needsBuild: return "needs-build";
    case SetupState::ready: return "ready";
    case SetupState::damaged: return "damaged: install again";
  }
  return "";
}

DataFolderUnreadable::DataFolderUnreadable(const Paths& paths, int err)
    : SetupError("the data folder " + escapeControls(paths.data) + " cannot be read: " + std::strerror(err)),
      error(err) {}

InputRefused::InputRefused(Input in, std::string why, bool gone)
    : SetupError(inputName(in) + (gone ? " is gone: choose it again" : " changed since it was checked: choose it again")),
      input(in), reason(std::move(why)) {}

std::string stagingFolder(const Paths& paths) {
  return joinPath(paths.data, ".installing-" + std::to_string(getpid()));
}

std::shared_ptr<Step> installStep(const Installation& installation, const Paths& paths) {
  return std::make_shared<Step>(
      "/usr/bin/python3",
      std::vector<std::string>{"-I", joinPath(paths.kit, "scripts/native_install.py"), "--ambt", installation.ambt,
                               "--vspr", installation.vspr, "--patch", installation.patch, "--out",
                               stagingFolder(paths)});
}

namespace {

// Where the disk has no rename that refuses to replace (exFAT and FAT
// through FUSE): the name is looked up and taken while the folder it goes
// into is locked, so that no other Orindel takes it meanwhile. Returns 0 or
// an errno; ENOLCK when the folder cannot be locked either.
int moveToFreeName(const std::string& from, const std::string& to) {
  std::string folder = parentPath(to);
  int fd = ::open(folder.empty() ? "." : folder.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return errno;
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  int rc;
  while ((rc = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR) {
  }
  if (rc != 0) return ENOLCK;
  struct stat st {};
  if (::lstat(to.c_str(), &st) == 0) return EEXIST;
  if (errno != ENOENT) return errno;
  return ::rename(from.c_str(), to.c_str()) == 0 ? 0 : errno;
}

}  // namespace

void renameNoReplace(const std::string& from, const std::string& to) {
  int err = platform::renameNoReplace(from, to);
  if (err != 0 && platform::lacksRename(err)) {
    err = moveToFreeName(from, to);
    if (err == ENOLCK)
      throw SetupError("cannot move " + from + " to " + to +
                       ": this disk can neither move a file without replacing one nor lock a folder");
  }
  if (err != 0) throw std::system_error(err, std::generic_category(), "cannot move " + from + " to " + to);
}

namespace {

// The damaged game a swap put aside: data/.replaced-<pid>.
constexpr const char* kReplacedPrefix = ".replaced-";
// The folder that finds out whether the disk moves a folder whole.
constexpr const char* kProbePrefix = ".probe-";
// Present while a game is moved in file by file (moveInByFiles).
std::string movingMarker(const Paths& paths) { return joinPath(paths.data, ".moving-in"); }
constexpr const char* kRecordName = "Orindel-install.json";

bool exists(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0;
}

// Staging folders of installs whose process is gone (killed, or crashed
// before its clean-up). One whose process still runs, or whose process
// cannot be told apart from a live one, is left alone.
void removeStaleStaging(const std::string& data) {
  static const std::string prefix = ".installing-";
  std::error_code ec;
  for (fs::directory_iterator it(data, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    if (name.rfind(prefix, 0) != 0) continue;
    std::string digits = name.substr(prefix.size());
    // A process number is written without leading zeros: anything else is not ours.
    if (digits.empty() || digits.size() > 9 || digits[0] == '0' ||
        digits.find_first_not_of("0123456789") != std::string::npos)
      continue;
    pid_t pid = static_cast<pid_t>(std::stol(digits));
    if (pid <= 0 || pid == getpid() || ::kill(pid, 0) == 0 || errno != ESRCH) continue;
    std::error_code ignored;
    fs::remove_all(it->path(), ignored);
  }
}

// The regular files under folder by their relative paths, with their
// sizes (none when the script made no folder: writing the record says so).
std::map<std::string, uintmax_t> installedFiles(const std::string& folder) {
  std::map<std::string, uintmax_t> files;
  std::error_code ec;
  for (fs::recursive_directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    if (!it->is_symlink() && it->is_regular_file())
      files[it->path().lexically_relative(folder).string()] = it->file_size();
  }
  if (ec && ec != std::errc::no_such_file_or_directory)
    throw std::system_error(ec, "cannot read " + folder);
  return files;
}

// What an install record says.
struct Record {
  std::map<std::string, int64_t> files;  // none in a record of an older Orindel
  std::optional<std::vector<std::string>> inputs;
  std::optional<std::string> installed;
};

// The install record read from its text; none when the text is no JSON
// object.
class RecordReader {
 public:
  explicit RecordReader(std::string_view text) : t_(text) {}

  std::optional<Record> read() {
    Record record;
    skip();
    if (!object(0, &record)) return std::nullopt;
    skip();
    if (i_ != t_.size()) return std::nullopt;
    return record;
  }

 private:
  void skip() {
    while (i_ < t_.size() && (t_[i_] == ' ' || t_[i_] == '\n' || t_[i_] == '\r' || t_[i_] == '\t')) ++i_;
  }
  bool eat(char c) {
    skip();
    if (i_ < t_.size() && t_[i_] == c) {
      ++i_;
      return true;
    }
    return false;
  }
  bool string(std::string* out) {
    if (!eat('"')) return false;
    while (i_ < t_.size() && t_[i_] != '"') {
      char c = t_[i_++];
      if (static_cast<unsigned char>(c) < 0x20) return false;
      if (c != '\\') {
        out->push_back(c);
        continue;
      }
      if (i_ >= t_.size()) return false;
      char e = t_[i_++];
      switch (e) {
        case '"': case '\\': case '/': out->push_back(e); break;
        case 'n': out->push_back('\n'); break;
        case 'r': out->push_back('\r'); break;
        case 't': out->push_back('\t'); break;
        case 'b': out->push_back('\b'); break;
        case 'f': out->push_back('\f'); break;
        case 'u': {
          if (i_ + 4 > t_.size()) return false;
          auto v = parseHex(t_.substr(i_, 4));
          i_ += 4;
          // Only the control characters this writer escapes name files.
          if (!v || *v >= 0x80) return false;
          out->push_back(static_cast<char>(*v));
          break;
        }
        default: return false;
      }
    }
    return eat('"');
  }
  static std::optional<unsigned> parseHex(std::string_view digits) {
    unsigned v = 0;
    for (char h : digits) {
      int d = h >= '0' && h <= '9'   ? h - '0'
              : h >= 'a' && h <= 'f' ? h - 'a' + 10
              : h >= 'A' && h <= 'F' ? h - 'A' + 10
                                     : -1;
      if (d < 0) return std::nullopt;
      v = v * 16 + static_cast<unsigned>(d);
    }
    return v;
  }
  bool number(int64_t* out) {
    skip();
    size_t start = i_;
    if (i_ < t_.size() && t_[i_] == '-') ++i_;
    while (i_ < t_.size() && ((t_[i_] >= '0' && t_[i_] <= '9') || t_[i_] == '.' || t_[i_] == 'e' || t_[i_] == 'E' ||
                              t_[i_] == '+' || t_[i_] == '-'))
      ++i_;
    auto v = parseDecimal(t_.substr(start, i_ - start));
    if (out) {
      if (!v) return false;
      *out = *v;
    }
    return i_ > start;
  }
  bool value(int depth) {
    if (depth > 16) return false;
    skip();
    if (i_ >= t_.size()) return false;
    char c = t_[i_];
    if (c == '{') return object(depth + 1, nullptr);
    if (c == '[') {
      ++i_;
      if (eat(']')) return true;
      do {
        if (!value(depth + 1)) return false;
      } while (eat(','));
      return eat(']');
    }
    if (c == '"') {
      std::string ignored;
      return string(&ignored);
    }
    for (std::string_view word : {"true", "false", "null"})
      if (t_.substr(i_, word.size()) == word) {
        i_ += word.size();
        return true;
      }
    return number(nullptr);
  }
  // An object; at the top (record given), its members are read.
  bool object(int depth, Record* record) {
    if (!eat('{')) return false;
    if (eat('}')) return true;
    do {
      std::string key;
      if (!string(&key) || !eat(':')) return false;
      if (record && key == "files") {
        if (!eat('{')) return false;
        if (eat('}')) continue;
        do {
          std::string name;
          int64_t size;
          if (!string(&name) || !eat(':') || !number(&size)) return false;
          record->files[name] = size;
        } while (eat(','));
        if (!eat('}')) return false;
      } else if (record && key == "inputs") {
        // Anything but an array of texts is no record's.
        record->inputs.emplace();
        if (!eat('[')) return false;
        if (eat(']')) continue;
        do {
          std::string label;
          if (!string(&label)) return false;
          record->inputs->push_back(std::move(label));
        } while (eat(','));
        if (!eat(']')) return false;
      } else if (record && key == "installed") {
        record->installed.emplace();
        if (!string(&*record->installed)) return false;
      } else if (!value(depth)) {
        return false;
      }
    } while (eat(','));
    return eat('}');
  }

  std::string_view t_;
  size_t i_ = 0;
};

// The record of an install has a few hundred bytes per file.
constexpr int64_t kMaxRecordBytes = 4 << 20;

// "2026-12-16T17:50:12Z", as isoUtc writes it: a time that was, so no
// 30th of February nor a 25th hour.
bool isoUtcForm(const std::string& text) {
  static constexpr std::string_view kForm = "dddd-dd-ddTdd:dd:ddZ";
  if (text.size() != kForm.size()) return false;
  for (size_t i = 0; i < text.size(); ++i)
    if (kForm[i] == 'd' ? !(text[i] >= '0' && text[i] <= '9') : text[i] != kForm[i]) return false;
  auto field = [&](size_t at, size_t digits) { return std::stoi(text.substr(at, digits)); };
  int year = field(0, 4), month = field(5, 2), day = field(8, 2);
  if (month < 1 || month > 12 || day < 1 || field(11, 2) > 23 || field(14, 2) > 59 || field(17, 2) > 59) return false;
  static constexpr int kDays[12] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  return day <= kDays[month - 1] + (month == 2 && leap ? 1 : 0);
}

// Whether the installed game matches its record. The record must read
// back whole, as install wrote it: UTF-8, the known inputs' labels in
// order, the time it was written. One written from memory no longer ours
// (labels that were freed) is no record of an install. A record or file
// that cannot be read says nothing of the game: DataFolderUnreadable.
bool installIntact(const Paths& paths) {
  FileRead text = readFile(paths.installMarker(), kMaxRecordBytes);
  if (text.error != 0 && !notThere(text.error)) throw DataFolderUnreadable(paths, text.error);
  if (!text.ok() || !isValidUtf8(text.bytes)) return false;
  std::optional<Record> record = RecordReader(text.bytes).read();
  if (!record || !record->installed || !isoUtcForm(*record->installed) || !record->inputs ||
      record->inputs->size() != kAllInputs.size())
    return false;
  for (Input input : kAllInputs)
    if ((*record->inputs)[static_cast<size_t>(input)] != knownInput(input).label) return false;
  for (const auto& [name, size] : record->files) {
    struct stat st {};
    if (::stat(joinPath(paths.game(), name).c_str(), &st) != 0) {
      if (!notThere(errno)) throw DataFolderUnreadable(paths, errno);
      return false;
    }
    if (!S_ISREG(st.st_mode) || st.st_size != size) return false;
  }
  return true;
}

// Links (or, where links cannot be made, copies) the maps of the installed
// game into the new one beside it, keeping the new one's own.
void keepMaps(const Paths& paths, const std::string& staging) {
  std::string from = mapsFolder(paths);
  std::string to = staging + from.substr(paths.game().size());
  std::error_code ec;
  if (!fs::is_directory(from, ec)) return;
  for (const auto& entry : fs::directory_iterator(from)) {
    if (!entry.is_regular_file() || entry.is_symlink()) continue;
    std::string target = joinPath(to, entry.path().filename().string());
    fs::create_directories(to);
    if (fs::exists(fs::symlink_status(target))) continue;
    fs::create_hard_link(entry.path(), target, ec);
    if (ec) fs::copy_file(entry.path(), target);
  }
}

// Puts the staging folder in the damaged game's place where the disk cannot
// exchange the two in one step: the damaged game goes aside, the new one in,
// then the damaged one away. Under the step lock; a swap cut short is
// finished by recoverInterruptedMove.
void swapAside(const Paths& paths, const std::string& staging) {
  std::string aside = joinPath(paths.data, kReplacedPrefix + std::to_string(getpid()));
  renameNoReplace(paths.game(), aside);
  try {
    renameNoReplace(staging, paths.game());
  } catch (...) {
    // The damaged game back, as an exchange that failed leaves it.
    (void)!::rename(aside.c_str(), paths.game().c_str());
    throw;
  }
  std::error_code ignored;
  fs::remove_all(aside, ignored);
}

void writeNewFile(const std::string& path, const std::string& text);

// Whether the disk of folder moves a folder with what it holds. FAT through
// FUSE (fusefat) moves the folder's name alone: its files are lost.
bool movesFoldersWhole(const std::string& folder) {
  std::string probe = joinPath(folder, kProbePrefix + std::to_string(getpid())), moved = probe + "-moved";
  std::error_code ignored;
  fs::remove_all(probe, ignored);
  fs::remove_all(moved, ignored);
  // A folder that cannot be made here says nothing: the move itself fails.
  if (::mkdir(probe.c_str(), 0700) != 0) return true;
  bool whole = true;
  try {
    writeNewFile(joinPath(probe, "file"), "");
    if (::rename(probe.c_str(), moved.c_str()) == 0) {
      // Listed, not looked up: the system's cache of names still knows the
      // file for a while after the disk lost it.
      std::error_code ec;
      fs::directory_iterator it(moved, ec);
      whole = !ec && it != fs::directory_iterator() && it->path().filename() == "file";
    }
  } catch (const std::system_error&) {
  }
  fs::remove_all(probe, ignored);
  fs::remove_all(moved, ignored);
  return whole;
}

// Moves what the folder from holds into the folder to, file by file, each
// file over one of its name; a folder there already is moved into.
void moveFiles(const std::string& from, const std::string& to, const std::string& skip) {
  std::vector<fs::directory_entry> entries;
  for (const auto& entry : fs::directory_iterator(from)) entries.push_back(entry);
  for (const auto& entry : entries) {
    std::string name = entry.path().filename().string();
    std::string source = joinPath(from, name), target = joinPath(to, name);
    if (name == skip) continue;
    if (entry.is_directory() && !entry.is_symlink()) {
      struct stat st {};
      if (::mkdir(target.c_str(), 0755) != 0 &&
          !(errno == EEXIST && ::lstat(target.c_str(), &st) == 0 && S_ISDIR(st.st_mode)))
        throw std::system_error(errno == EEXIST ? ENOTDIR : errno, std::generic_category(), "cannot create " + target);
      moveFiles(source, target, {});
    } else if (::rename(source.c_str(), target.c_str()) != 0) {
      throw std::system_error(errno, std::generic_category(), "cannot move " + source + " to " + target);
    }
  }
}

// Moves the staging folder in as the game, file by file, where the disk
// cannot move a folder whole: a new game folder (which is refused when one
// is there), every file into it, the install record last. The game reads as
// installed only once the record is in; a move cut short is undone by
// recoverInterruptedMove, which the marker points to.
void moveInByFiles(const Paths& paths, const std::string& staging) {
  std::string game = paths.game();
  if (::mkdir(game.c_str(), 0755) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot move " + staging + " to " + game);
  try {
    writeNewFile(movingMarker(paths), "");
    moveFiles(staging, game, kRecordName);
    std::string record = joinPath(staging, kRecordName), placed = joinPath(game, kRecordName);
    if (::rename(record.c_str(), placed.c_str()) != 0)
      throw std::system_error(errno, std::generic_category(), "cannot move " + record + " to " + placed);
  } catch (...) {
    // Nothing was installed: what came over goes.
    std::error_code ignored;
    fs::remove_all(game, ignored);
    ::unlink(movingMarker(paths).c_str());
    throw;
  }
  ::unlink(movingMarker(paths).c_str());
}

// Repairs the damaged game in place where the disk cannot move a folder
// whole: its record is emptied first (it reads as damaged until the end),
// then every file of the new install goes over the old one of its name, the
// record last. The maps imported into it stay where they are. A repair cut
// short leaves a damaged game, which the next install repairs.
void repairInPlace(const Paths& paths, const std::string& staging) {
  std::string emptied = joinPath(paths.game(), ".emptied-record");
  writeNewFile(emptied, "");
  if (::rename(emptied.c_str(), paths.installMarker().c_str()) != 0) {
    int err = errno;
    ::unlink(emptied.c_str());
    throw std::system_error(err, std::generic_category(), "cannot write " + paths.installMarker());
  }
  moveFiles(staging, paths.game(), kRecordName);
  std::string record = joinPath(staging, kRecordName);
  if (::rename(record.c_str(), paths.installMarker().c_str()) != 0)
    throw std::system_error(errno, std::generic_category(), "cannot move " + record + " to " + paths.installMarker());
}

void writeNewFile(const std::string& path, const std::string& text) {
  int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot write " + path);
  size_t off = 0;
  while (off < text.size()) {
    ssize_t n = ::write(fd, text.data() + off, text.size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      throw std::system_error(e, std::generic_category(), "cannot write " + path);
    }
    off += static_cast<size_t>(n);
  }
  if (::close(fd) != 0) throw std::system_error(errno, std::generic_category(), "cannot write " + path);
}

}  // namespace

void install(const Installation& installation, const Paths& paths, Step& step,
             const std::function<void(const std::string&)>& onLine, const std::function<std::string()>& logFile) {
  // The record is written from the step's own copies: the table is a
  // static object, which the process's exit destroys.
  std::vector<std::string> labels;
  for (Input input : kAllInputs) labels.push_back(knownInput(input).label);
  // What was checked when it was chosen may have been replaced or removed
  // since: the script reads only inputs that verify now.
  for (Input input : kAllInputs) {
    const std::string& path = installation.path(input);
    Verified result = verifyInput(input, path, {}, step.cancelFlag());
    if (step.cancelled()) throw SetupError("cancelled: nothing was installed");
    if (auto* error = std::get_if<SetupError>(&result)) {
      struct stat st {};
      throw InputRefused(input, error->description(), ::lstat(path.c_str(), &st) != 0 && errno == ENOENT);
    }
  }
  // A step killed before this one is said so in its log before its record
  // goes, and what it left half done is put right first.
  (void)lastStepInterrupted(paths);
  // Installed or not as state tells it (by the install record alone);
  // anything else at game is not replaced, and not taken for a game either.
  if (!installNeeded(state(paths))) throw SetupError("a game is already installed in " + paths.game());
  if (state(paths) == SetupState::needsInstall && exists(paths.game()))
    throw SetupError(paths.game() + " holds no installed game but is in the way: move it away, then install again");
  // One step at a time per data folder: the lock goes with the process and
  // the step's children, so a killed install never leaves it held.
  StepLock lock(paths, RunningStep::install, logFile ? logFile() : "");
  recoverInterruptedMove(paths);
  // It may have finished while this one waited for nothing.
  SetupState before = state(paths);
  if (!installNeeded(before)) throw SetupError("a game is already installed in " + paths.game());
  removeStaleStaging(paths.data);

  std::string staging = stagingFolder(paths);
  std::error_code ec;
  fs::remove_all(staging, ec);  // a stale one of an earlier crash
  struct Cleanup {
    std::string path;
    ~Cleanup() {
      std::error_code ignored;
      fs::remove_all(path, ignored);
    }
  } cleanup{staging};

  int status = step.run(onLine, lock.fd());
  if (step.cancelled()) throw SetupError("cancelled: nothing was installed");
  if (status != 0)
    throw SetupError(withLastLine(
        "the installation stopped (exit " + std::to_string(status) + "): nothing was installed", step.lastLine()));

  std::string record = "{\n  \"files\": {";
  auto files = installedFiles(staging);
  for (auto it = files.begin(); it != files.end(); ++it)
    record += (it == files.begin() ? "\n    " : ",\n    ") + jsonQuote(it->first) + ": " + std::to_string(it->second);
  record += files.empty() ? "},\n" : "\n  },\n";
  record += "  \"inputs\": [\n";
  for (size_t i = 0; i < labels.size(); ++i)
    record += "    " + jsonQuote(labels[i]) + (i + 1 < labels.size() ? ",\n" : "\n");
  record += "  ],\n  \"installed\": " + jsonQuote(isoUtc(std::time(nullptr))) + "\n}";
  writeNewFile(joinPath(staging, kRecordName), record);
  if (before == SetupState::damaged) {
    // Where the disk loses a moved folder's files, it is repaired in place.
    if (!movesFoldersWhole(paths.data)) return repairInPlace(paths, staging);
    keepMaps(paths, staging);
    // One exchange: the game folder is whole at every moment, and the
    // damaged one leaves with the staging folder.
    int err = platform::renameExchange(staging, paths.game());
    if (err == 0) return;
    if (!platform::lacksRename(err))
      throw std::system_error(err, std::generic_category(), "cannot move " + staging + " to " + paths.game());
    return swapAside(paths, staging);
  }
  int err = platform::renameNoReplace(staging, paths.game());
  if (err == 0) return;
  if (platform::lacksRename(err) && !movesFoldersWhole(paths.data)) return moveInByFiles(paths, staging);
  renameNoReplace(staging, paths.game());
}

int build(const Paths& paths, Step& step, const std::function<void(const std::string&)>& onLine,
          const std::function<std::string()>& logFile) {
  (void)lastStepInterrupted(paths);
  StepLock lock(paths, RunningStep::build, logFile ? logFile() : "");
  if (state(paths) == SetupState::damaged) throw SetupError(kDamagedGame);
  // bash would say only that it found no such file, and stop with 127.
  std::string script = buildScript(paths);
  struct stat st {};
  if (::stat(script.c_str(), &st) != 0 && (errno == ENOENT || errno == ENOTDIR))
    throw SetupError("the kit's build script is missing: " + script);
  return step.run(onLine, lock.fd());
}

std::optional<std::string> lastStepInterrupted(const Paths& paths) {
  static const std::string kStopped = "stopped: ";
  std::optional<std::string> sentence;
  leftStep(paths, [&](const LeftStep& left) {
    const char* word = left.step == RunningStep::install ? "install" : "build";
    std::string said = kStopped + "the " + word + " was interrupted on ";
    if (left.lastLine.rfind(said, 0) == 0) {
      sentence = left.lastLine.substr(kStopped.size());
      return;
    }
    // Its log says why it stopped (the window was closed as it ended), or
    // its work was done before the power went.
    if (left.step == RunningStep::install) recoverInterruptedMove(paths);
    if (left.lastLine.rfind(kStopped, 0) == 0) return;
    SetupState now;
    try {
      now = state(paths);
    } catch (const DataFolderUnreadable&) {
      // Nothing can be told of it now; the caller's own read of the state says why.
      return;
    }
    if (left.step == RunningStep::install ? !installNeeded(now) : now == SetupState::ready) return;
    struct tm tm {};
    localtime_r(&left.at, &tm);
    char when[48];
    std::strftime(when, sizeof when, "%Y-%m-%d at %H:%M:%S", &tm);
    sentence = said.substr(kStopped.size()) + when;
    if (left.log.empty()) return;
    int fd = ::open(left.log.c_str(), O_RDWR | O_APPEND | O_CLOEXEC | O_NOCTTY | O_NONBLOCK | O_NOFOLLOW);
    if (fd < 0) return;
    struct stat st {};
    std::string line = kStopped + *sentence + "\n";
    // A line cut by the kill ends where it was cut.
    char last = '\n';
    if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0) (void)!::pread(fd, &last, 1, st.st_size - 1);
    if (last != '\n') line.insert(0, "\n");
    if (S_ISREG(st.st_mode)) (void)!::write(fd, line.data(), line.size());
    ::close(fd);
  });
  return sentence;
}

void recoverInterruptedMove(const Paths& paths) {
  // A game moved in file by file is installed once its record is in; one
  // without holds only what the cut move brought.
  struct stat st {};
  std::string marker = movingMarker(paths);
  if (::lstat(marker.c_str(), &st) == 0) {
    std::error_code ignored;
    if (::lstat(paths.installMarker().c_str(), &st) != 0) fs::remove_all(paths.game(), ignored);
    ::unlink(marker.c_str());
  }
  std::error_code ec;
  for (fs::directory_iterator it(paths.data, ec), end; !ec && it != end; it.increment(ec)) {
    std::string name = it->path().filename().string();
    std::error_code ignored;
    // A probe of a killed install (only installs probe, under the lock).
    if (name.rfind(kProbePrefix, 0) == 0) fs::remove_all(it->path(), ignored);
    if (name.rfind(kReplacedPrefix, 0) != 0) continue;
    // Put aside with no game in its place: the damaged game goes back, to
    // be repaired again (its imported maps with it). With the new game in
    // place, the swap only had the damaged one left to remove.
    if (::lstat(paths.game().c_str(), &st) != 0 && errno == ENOENT) {
      (void)!::rename(it->path().c_str(), paths.game().c_str());
      continue;
    }
    fs::remove_all(it->path(), ignored);
  }
}

SetupState state(const Paths& paths) {
  struct stat st {};
  if (::stat(paths.installMarker().c_str(), &st) != 0) {
    if (!notThere(errno)) throw DataFolderUnreadable(paths, errno);
    return SetupState::needsInstall;
  }
  if (!installIntact(paths)) return SetupState::damaged;
  std::string module = paths.module();
  int error = 0;
  auto moduleStamp = readStampFile(joinPath(parentPath(module), "stamp.txt"), &error);
  if (error != 0 && !notThere(error)) throw DataFolderUnreadable(paths, error);
  auto kit = kitStamp(paths);
  if (::stat(module.c_str(), &st) != 0) {
    if (!notThere(errno)) throw DataFolderUnreadable(paths, errno);
    return SetupState::needsBuild;
  }
  if (moduleStamp && kit && *moduleStamp == *kit) return SetupState::ready;
  return SetupState::needsBuild;
}

}  // namespace talvo::setup
