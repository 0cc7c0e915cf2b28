// advapi32: the registry, kept in memory and in the text file
// "registry.txt" of the data folder, and GetUserNameA.
//
// File format, one line each:
//   [key path]
//   value name <TAB> type (decimal) <TAB> data (two lower-case hex digits a byte)
// Names come from the guest, so the writer escapes every byte that would
// change the line structure (control bytes, '%', a value name's leading '[')
// as %XX, and the reader decodes %XX: every name reads back as it was set.
// The file is outside input (users edit it, on Windows too, crashes cut it
// short): a byte-order mark and carriage returns at line ends are read as
// nothing, and so are blanks around a key line; names are lower-cased as
// the guest's are; a line that cannot be read whole (a value cut short, a
// key line without its closing bracket, a value given twice) is skipped or
// read as far as it can be, with a warning, and the first save after such
// a read first keeps a copy of the file as it was. A file of nothing but
// blanks and NUL bytes is a missing one: the game's defaults come back.
// Every change rewrites the whole file through a temporary file of its own
// process renamed over the old one, so a crash, or another process of the
// same game saving at the same time, leaves either the old or the new
// registry, never a partial one. A file that exists but cannot be read, or
// is read-only, is never replaced; one that cannot be read for a while
// (out of descriptors or memory) is read again at the next registry call or
// save. A file read once that is later gone, even for a moment, or cannot
// be read, is not taken for the game's defaults: the registry as last read
// stays, and a save writes it whole again. Nor is a first read that finds
// no file while another copy of the game saves (see below): that file is
// read again at the next registry call. A symbolic link is saved through
// to its target. A save that fails keeps the old file and says so once a
// period of failing saves (a save that works ends the period); RegFlushKey
// answers with the error, and the end of the process, whose save fails too,
// says in one line that the changes since the last save were not kept.
//
// Changes are written lazily, as Windows writes its registry: a save
// rewrites the whole file, so a run of changes (a game storing its settings
// one value at a time) is saved once, by a thread of the registry's own
// when no change came for a short while, or at the latest a second after
// the first unsaved one (where that thread cannot be started, at each
// change). A save takes a copy of the registry under the registry's lock
// and writes it without: no registry call but RegFlushKey waits for the
// disk. Saves run one at a time, in the order their copies were taken.
// RegFlushKey saves at once, and so does the end of the process
// (ExitProcess after the DLLs' detach, TerminateProcess of itself, the
// return from the entry point, a crash report): nothing a game set is lost
// when it ends.
//
// Two copies of the game share the file. A save holds a lock beside it
// (".registry.txt.lock") while it reads the file as it is on disk, applies
// this process's own changes since it last read or saved it (values and
// keys set and deleted) and writes the result, which this process then
// reads as its registry: nothing another process saved meanwhile is lost.
// The game never waits for another process: a save waits a moment for the
// lock (in turn, behind ".registry.txt.queue"), without the registry's own,
// and where another copy holds it longer (stopped, or hung, in the middle
// of its save) the changes stay in memory for the next save, and one
// warning says so; at the end of the process they go to
// "registry.txt.unsaved.<pid>" beside the file, which the next start takes
// in.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "image/log.h"
#include "runtime/core/hle.h"
#include "runtime/core/host_threads.h"
#include "runtime/kernel32/kernel32.h"
#include "runtime/platform/platform.h"

namespace talvo {
namespace hle {

struct RegValue {
  uint32_t type = 0;
  std::vector<uint8_t> data;
  bool operator==(const RegValue&) const = default;
};

namespace {

using Values = std::map<std::string, RegValue>;
using Tree = std::map<std::string, Values>;

// Never destroyed: the saving thread may wait on them while the host exits.
std::timed_mutex& g_reg_mu = *new std::timed_mutex;
std::condition_variable_any& g_reg_cv = *new std::condition_variable_any;
// The thread that holds g_reg_mu, for a crash report raised under it.
std::atomic<std::thread::id> g_reg_owner{};
// One save at a time, in the order their copies were taken: taken before
// the save lock and g_reg_mu, never while holding g_reg_mu. A save holds it
// while it writes; the registry's own lock only while it takes its copy.
std::timed_mutex& g_save_mu = *new std::timed_mutex;
// A change made where the saving thread could not start: saved as the
// registry call lets its lock go.
thread_local bool t_save_now = false;
void SaveNow();

struct RegLock {
  RegLock() {
    g_reg_mu.lock();
    g_reg_owner = std::this_thread::get_id();
  }
  ~RegLock() {
    g_reg_owner = std::thread::id();
    g_reg_mu.unlock();
    if (t_save_now) {
      t_save_now = false;
      SaveNow();
    }
  }
  RegLock(const RegLock&) = delete;
  RegLock& operator=(const RegLock&) = delete;
};

Tree g_reg;
// The registry as this process last read or saved it: g_reg differs from it
// by this process's own changes, which a save applies to the file as it is.
Tree g_base;
// The file's text then (g_file_seen: it existed), to know it unchanged.
std::string g_file_text;
bool g_file_seen = false;
// The file seen before was not there at the last read: the next save
// writes the registry whole, even where it holds nothing new.
bool g_file_gone = false;
std::map<uint32_t, std::string> g_open;
uint32_t g_next_handle = 0x1000;
bool g_loaded = false;

constexpr uint32_t kSuccess = 0, kFileNotFound = 2, kAccessDenied = 5, kInvalidHandle = 6, kInvalidParameter = 87,
                   kMoreData = 234, kNoAccess = 998;

std::string RegFile() { return DataDir() + "/registry.txt"; }

// ---- Names in the line format.

bool NeedsEscape(unsigned char ch) { return ch < 0x20 || ch == 0x7F || ch == '%'; }

std::string Escape(const std::string& name, bool value_name) {
  static const char* hex = "0123456789ABCDEF";
  std::string out;
  out.reserve(name.size());
  for (size_t i = 0; i < name.size(); ++i) {
    const unsigned char ch = static_cast<unsigned char>(name[i]);
    if (NeedsEscape(ch) || (value_name && i == 0 && ch == '[')) {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    } else {
      out += char(ch);
    }
  }
  return out;
}

int HexDigit(char ch) {
  if (ch >= '0' && ch <= '9') return ch - '0';
  if (ch >= 'a' && ch <= 'f') return ch - 'a' + 10;
  if (ch >= 'A' && ch <= 'F') return ch - 'A' + 10;
  return -1;
}

// %XX decoded; a '%' not followed by two hexadecimal digits stays as it is.
std::string Unescape(const std::string& text) {
  std::string out;
  out.reserve(text.size());
  for (size_t i = 0; i < text.size(); ++i) {
    int hi, lo;
    if (text[i] == '%' && i + 2 < text.size() && (hi = HexDigit(text[i + 1])) >= 0 &&
        (lo = HexDigit(text[i + 2])) >= 0) {
      out += char(hi * 16 + lo);
      i += 2;
    } else {
      out += text[i];
    }
  }
  return out;
}

// ---- Loading, seeding and saving.

// One value line; false when it cannot be read.
bool ParseValue(const std::string& line, std::string* name, RegValue* value) {
  const size_t tab1 = line.find('\t');
  if (tab1 == std::string::npos) return false;
  size_t tab2 = line.find('\t', tab1 + 1);
  if (tab2 == std::string::npos) tab2 = line.size();
  const std::string type = line.substr(tab1 + 1, tab2 - tab1 - 1);
  if (type.empty() || type.size() > 10 || type.find_first_not_of("0123456789") != std::string::npos) return false;
  const uint64_t t = std::stoull(type);
  if (t > 0xFFFFFFFFu) return false;
  value->type = uint32_t(t);
  value->data.clear();
  // Data cut in the middle of a byte is not read as the shorter value.
  if (tab2 < line.size() && (line.size() - tab2 - 1) % 2 != 0) return false;
  for (size_t i = tab2 + 1; i + 1 < line.size(); i += 2) {
    const int hi = HexDigit(line[i]), lo = HexDigit(line[i + 1]);
    if (hi < 0 || lo < 0) return false;
    value->data.push_back(uint8_t(hi * 16 + lo));
  }
  // A number of a size of its own cut short (REG_DWORD,
  // REG_DWORD_BIG_ENDIAN, REG_QWORD) would be read as a smaller one.
  const size_t whole = t == 4 || t == 5 ? 4 : t == 11 ? 8 : 0;
  if (whole && value->data.size() != whole) return false;
  *name = win32::Lower(Unescape(line.substr(0, tab1)));
  return true;
}

Values& SeedKey(Tree& tree, const std::string& key) {
  const std::string k = win32::Lower(key);
  for (size_t i = k.find('\\'); i != std::string::npos;) {
    const size_t next = k.find('\\', i + 1);
    if (next == std::string::npos) break;
    tree[k.substr(0, next)];
    i = next;
  }
  return tree[k];
}

RegValue Str(const std::string& s) {
  RegValue v{1, std::vector<uint8_t>(s.begin(), s.end())};
  v.data.push_back(0);
  return v;
}

// The registry of a missing file: the game's defaults.
Tree Seeded() {
  Tree tree;
  for (const GameConfig::RegistryString& s : Game().registry_strings)
    SeedKey(tree, s.key)[win32::Lower(s.value_name)] = Str(s.data);
  for (const GameConfig::RegistryDword& d : Game().registry_dwords) {
    RegValue v{4, {uint8_t(d.data), uint8_t(d.data >> 8), uint8_t(d.data >> 16), uint8_t(d.data >> 24)}};
    SeedKey(tree, d.key)[win32::Lower(d.value_name)] = v;
  }
  return tree;
}

// Set when "registry.txt" exists but cannot be read, or is read-only: the
// user's file is never replaced then, and changes live in memory only.
// Set by a save's read of the file as well as a registry call's.
std::atomic<bool> g_keep_file{false};
std::mutex g_keep_why_mu;
std::string g_keep_why;

void KeepFile(const std::string& path, const std::string& why) {
  {
    std::lock_guard lock(g_keep_why_mu);
    if (g_keep_why.empty()) g_keep_why = why;
  }
  g_keep_file = true;
  WarnF("%s %s; registry changes are kept in memory and not saved\n", path.c_str(), why.c_str());
}

// The file's text as it was read, kept while lines of it were skipped (the
// number of them), for the copy the first save makes.
std::string g_unread_text;
int g_unread_lines = 0;

std::string DirName(const std::string& path) {
  const size_t cut = path.rfind('/');
  return cut == std::string::npos ? "." : cut == 0 ? "/" : path.substr(0, cut);
}

// The file a save replaces: the target of the registry file when that is a
// symbolic link (followed to its end), so that the link stays a link.
std::string SaveTarget(std::string path) {
  for (int hops = 0; hops < 40; ++hops) {
    char buf[4096];
    const ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    if (n <= 0 || size_t(n) >= sizeof buf) break;
    const std::string target(buf, size_t(n));
    path = target[0] == '/' ? target : DirName(path) + "/" + target;
  }
  return path;
}

// Every save writes "<file>.tmp.<pid>" beside the file it replaces, so that
// two processes never share one; one left by a save killed on the way is
// removed once its owner no longer runs.
std::string BaseName(const std::string& path) {
  const size_t cut = path.rfind('/');
  return cut == std::string::npos ? path : path.substr(cut + 1);
}

std::string TempPrefix(const std::string& target) { return BaseName(target) + ".tmp."; }

void RemoveStaleTemps(const std::string& target) {
  const std::string dir = DirName(target), prefix = TempPrefix(target);
  DIR* d = ::opendir(dir.c_str());
  if (!d) return;
  while (const dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() <= prefix.size() || name.compare(0, prefix.size(), prefix) != 0) continue;
    const std::string digits = name.substr(prefix.size());
    // A process number is written without leading zeros: anything else is not ours.
    if (digits.size() > 9 || digits[0] == '0' || digits.find_first_not_of("0123456789") != std::string::npos)
      continue;
    const pid_t owner = pid_t(std::stol(digits));
    if (owner == ::getpid() || (::kill(owner, 0) != 0 && errno == ESRCH)) ::unlink((dir + "/" + name).c_str());
  }
  ::closedir(d);
}

// Reads all of fd into text: false, with errno, when a read fails. Read
// straight into the string: the saving thread's stack stays small.
bool ReadAll(int fd, std::string* text) {
  text->clear();
  for (;;) {
    const size_t at = text->size();
    text->resize(at + 65536);
    const ssize_t n = ::pread(fd, text->data() + at, 65536, off_t(at));
    text->resize(at + size_t(std::max<ssize_t>(n, 0)));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return n == 0;
  }
}

// Errors of the moment, not of the file: out of descriptors or memory.
bool Transient(int error) { return error == EMFILE || error == ENFILE || error == ENOMEM; }

enum class FileRead { kMissing, kUnreadable, kText, kNotNow };

// The registry file's text. kMissing for no file (*error ENOENT), and for
// one that holds nothing but blanks and NUL bytes (emptied by a user, or
// zeroed by a crash): the game's defaults come back as for a missing file.
// kNotNow, with *error, when it cannot be read for a transient reason
// (EMFILE, ENFILE, ENOMEM): it is read again later. kUnreadable for a file
// that exists but cannot be read otherwise; it, and a read-only one, is
// kept as it is (KeepFile).
FileRead ReadRegFile(const std::string& path, std::string* text, int* error) {
  text->clear();
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) {
    *error = errno;
    if (Transient(*error)) return FileRead::kNotNow;
    if (*error == ENOENT) return FileRead::kMissing;
    KeepFile(path, std::string("cannot be read: ") + std::strerror(*error));
    return FileRead::kUnreadable;
  }
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    KeepFile(path, "cannot be read: not a regular file");
    return FileRead::kUnreadable;
  }
  if (!ReadAll(fd, text)) {
    *error = errno;
    ::close(fd);
    text->clear();
    if (Transient(*error)) return FileRead::kNotNow;
    KeepFile(path, std::string("cannot be read: ") + std::strerror(*error));
    return FileRead::kUnreadable;
  }
  ::close(fd);
  // Root may write anything: the write bits tell what the user meant. A
  // disk mounted read-only for a while (EROFS) keeps no file: its saves
  // fail, and are tried again at the next change or flush.
  if ((st.st_mode & 0222) == 0 || (::access(path.c_str(), W_OK) != 0 && errno != EROFS))
    KeepFile(path, "is read-only");
  if (text->find_first_not_of(std::string(" \t\r\n\0", 5)) == std::string::npos) {
    text->clear();
    return FileRead::kMissing;
  }
  return FileRead::kText;
}

// The registry of a file's text. Lines that cannot be read whole are
// skipped, or read as far as they can be (a key line without its closing
// bracket, a value whose name came before in the same key), with a warning
// each; the text is then kept for the copy the next save makes.
Tree Parse(const std::string& path, const std::string& text) {
  Tree tree;
  std::string key;
  int number = 0, unread = 0;
  // Windows editors write a byte-order mark and CR LF line ends.
  const size_t start = text.compare(0, 3, "\xEF\xBB\xBF") == 0 ? 3 : 0;
  for (size_t at = start; at < text.size();) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    std::string line = text.substr(at, end - at);
    at = end + 1;
    ++number;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    // Blanks around a key line are not part of its name; a value line has
    // a tab, which a key line never has (names escape it).
    const size_t first = line.find_first_not_of(" \t"), last = line.find_last_not_of(" \t");
    if (first != std::string::npos && line[first] == '[' && line.find('\t', first) > last) {
      const bool closed = last > first && line[last] == ']';
      key = win32::Lower(Unescape(line.substr(first + 1, last - first - (closed ? 1 : 0))));
      tree[key];
      if (!closed) {
        WarnF("%s line %d: a key line without its closing ']'; read as [%s]\n", path.c_str(), number,
              Escape(key, false).c_str());
        ++unread;
      }
      continue;
    }
    std::string name;
    RegValue value;
    if (!ParseValue(line, &name, &value)) {
      WarnF("%s line %d: not a value line; skipped\n", path.c_str(), number);
      ++unread;
      continue;
    }
    const auto [to, fresh] = tree[key].try_emplace(name);
    if (!fresh) {
      WarnF("%s line %d: the value %s of [%s] again; the earlier line is dropped\n", path.c_str(), number,
            Escape(name, true).c_str(), Escape(key, false).c_str());
      ++unread;
    }
    to->second = std::move(value);
  }
  g_unread_lines = unread;
  g_unread_text = unread ? text : std::string();
  return tree;
}

// Writes text[from, to) at the same place in the file.
bool WriteAll(int fd, const std::string& text, size_t from = 0, size_t to = std::string::npos) {
  to = std::min(to, text.size());
  for (size_t done = from; done < to;) {
    const ssize_t n = ::pwrite(fd, text.data() + done, to - done, off_t(done));
    if (n < 0) {
      if (errno == EINTR) continue;
      return false;
    }
    done += size_t(n);
  }
  return true;
}

void AppendValueLine(std::string& text, const std::string& name, const RegValue& value) {
  static const char* hex = "0123456789abcdef";
  text += Escape(name, true);
  text += '\t';
  text += std::to_string(value.type);
  text += '\t';
  for (uint8_t b : value.data) {
    text += hex[b >> 4];
    text += hex[b & 15];
  }
  text += '\n';
}

std::string Serialize(const Tree& tree) {
  std::string text;
  for (const auto& [key, values] : tree) {
    text += '[';
    text += Escape(key, false);
    text += "]\n";
    for (const auto& [name, value] : values) AppendValueLine(text, name, value);
  }
  return text;
}

// The errno of the last save that failed, for RegFlushKey's answer, and
// why it failed, for the end of the process. Saves set and read them
// holding g_save_mu.
int g_save_error = 0;
std::string g_save_why;

std::string Failure(const char* step, int error) {
  g_save_error = error;
  return std::string(step) + ": " + std::strerror(error);
}

// The first failed save of a period of failures says so (a save that works
// ends the period: a disk full or read-only again later is said again); the
// tree stays in memory and the next save (the next change, RegFlushKey, the
// end of the process) tries again. Caller holds g_save_mu.
bool g_save_warned = false;

void SaveFailed(const std::string& why) {
  g_save_why = why;
  if (g_save_warned) return;
  g_save_warned = true;
  WarnF("%s cannot be saved (%s); registry changes are kept in memory\n", RegFile().c_str(), why.c_str());
}

// Before the first save that leaves out lines the reader skipped, the file
// as it was goes to a new file beside it (registry.txt.bak, or .bak.2 and on
// when that exists) and the warning names it. Without that copy the user's
// file is not replaced at all.
// The file's text as read, while lines of it were skipped, as the save took
// its copy: the registry's lock is not held while the copy is written.
struct Unread {
  std::string text;
  int lines = 0;
};

bool KeepUnreadCopy(const std::string& target, mode_t mode, const Unread& unread) {
  int error = EEXIST;
  for (int n = 1; n <= 99 && error == EEXIST; ++n) {
    const std::string copy = target + ".bak" + (n > 1 ? "." + std::to_string(n) : "");
    const int fd = ::open(copy.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode);
    if (fd < 0) {
      error = errno;
      continue;
    }
    bool ok = WriteAll(fd, unread.text) && ::fsync(fd) == 0;
    error = errno;
    if (::close(fd) != 0 && ok) {
      ok = false;
      error = errno;
    }
    if (!ok) {
      ::unlink(copy.c_str());
      break;
    }
    WarnF("%s: %d line%s that could not be read %s left out from now on; the file as it was is kept as %s\n",
          RegFile().c_str(), unread.lines, unread.lines == 1 ? "" : "s", unread.lines == 1 ? "is" : "are",
          copy.c_str());
    return true;
  }
  KeepFile(RegFile(), std::string("has lines that cannot be read, and no copy of it can be kept beside it (") +
                          std::strerror(error) + ")");
  return false;
}

// A write past the file size limit would stop part way.
bool OverSizeLimit(size_t size) {
  struct rlimit lim;
  return ::getrlimit(RLIMIT_FSIZE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY && size > lim.rlim_cur;
}

// Saves into the file itself, for a folder that takes no new file: "" when
// saved, else why not. The old text stays as it is until the size limit and
// the disk are known to take the new one; the new text then overwrites it in
// one write of the bytes that differ (for a value changed to one of the same
// size, a few bytes of one line), followed by empty lines up to the old
// length, so that the file reads as the new tree before it is cut to its new
// length too. A write that fails even so puts the old text back.
std::string SaveInPlace(const std::string& target, const std::string& text) {
  const int fd = ::open(target.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) return Failure("opening it", errno);
  std::string old;
  char buf[65536];
  for (;;) {
    const ssize_t n = ::pread(fd, buf, sizeof buf, off_t(old.size()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int error = errno;
      ::close(fd);
      return Failure("reading it", error);
    }
    if (n == 0) break;
    old.append(buf, size_t(n));
  }
  std::string padded = text, failure;
  if (padded.size() < old.size()) padded.append(old.size() - padded.size(), '\n');
  // Only the bytes that differ are written; a text as long as the old one
  // may share an end with it too.
  size_t from = 0, to = padded.size();
  while (from < old.size() && old[from] == padded[from]) ++from;
  if (to == old.size())
    while (to > from && old[to - 1] == padded[to - 1]) --to;
  if (OverSizeLimit(padded.size())) {
    failure = Failure("writing it", EFBIG);
  } else if (!platform::ReserveFileSpace(fd, padded.size(), old.size())) {
    failure = Failure("claiming room for it", errno);
  } else if (!WriteAll(fd, padded, from, to)) {
    failure = Failure("writing it", errno);
    if (WriteAll(fd, old)) (void)::ftruncate(fd, off_t(old.size()));
  } else if (::fsync(fd) != 0 ||
             (text.size() < old.size() && (::ftruncate(fd, off_t(text.size())) != 0 || ::fsync(fd) != 0))) {
    failure = Failure("flushing it", errno);
  }
  ::close(fd);
  return failure;
}

// Whether fchmod's error says the disk keeps no permissions of its own
// (fusefat: ENOSYS; the kernel's FAT: EPERM): the file is saved anyway, as
// private as that disk allows, and one warning says so.
bool NoPermissionsHere(int error) {
  if (error != ENOSYS && error != EPERM && error != EOPNOTSUPP && error != ENOTSUP) return false;
  static bool warned = false;
  if (!warned) {
    warned = true;
    WarnF("%s: its disk cannot set a file's permissions (%s); it is saved as private as that disk allows\n",
          RegFile().c_str(), std::strerror(error));
  }
  return true;
}

// Writes text as the file target: false when it could not.
bool Write(const std::string& target, const std::string& text, const Unread& unread) {
  // The new registry becomes visible only whole: written and flushed under a
  // temporary name of this process, then renamed over the old file, whose
  // permissions it keeps.
  const std::string target_dir = DirName(target);
  const std::string temp = target_dir + "/" + TempPrefix(target) + std::to_string(::getpid());
  struct stat old;
  const bool existed = ::stat(target.c_str(), &old) == 0;
  if (existed && (old.st_mode & 0222) == 0) {  // made read-only since it was read
    KeepFile(RegFile(), "is read-only");
    return false;
  }
  if (unread.lines && !KeepUnreadCopy(target, existed ? old.st_mode & 0666 : 0644, unread)) return false;
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    const int error = errno;
    // The folder takes no new file, but the file itself may be written:
    // rewrite it in place rather than lose the change.
    const std::string failure = existed && (error == EACCES || error == EPERM)
                                    ? SaveInPlace(target, text)
                                    : Failure("making a new file beside it", error);
    if (!failure.empty()) SaveFailed(failure);
    return failure.empty();
  }
  const char* step = nullptr;
  if (!WriteAll(fd, text))
    step = "writing the new file";
  else if (existed && ::fchmod(fd, old.st_mode & 07777) != 0 && !NoPermissionsHere(errno))
    step = "giving the new file its permissions";
  else if (::fsync(fd) != 0)
    step = "flushing the new file";
  int error = errno;
  if (::close(fd) != 0 && !step) {
    step = "flushing the new file";
    error = errno;
  }
  if (!step && ::rename(temp.c_str(), target.c_str()) != 0) {
    step = "putting the new file in its place";
    error = errno;
  }
  if (step) {
    ::unlink(temp.c_str());
    SaveFailed(Failure(step, error));
    return false;
  }
  const int dfd = ::open(target_dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return true;
}

// ---- This process's own changes, as text.
//
// This process's changes since it last read or saved the file (g_reg
// against g_base) in the file's line format: "+[key]" for a key made, with
// all its values; "[key]" for a key kept, with the values set in it and
// "-name" (no tab) for each value deleted from it; "-[key]" for a key
// deleted. Every save applies them to the file as it is then; where a save
// cannot be made at the end of the process, they wait in a file of their
// own for the next start.
std::string OwnChanges() {
  std::string text;
  for (const auto& [key, values] : g_reg) {
    const auto base = g_base.find(key);
    if (base == g_base.end()) {
      text += "+[" + Escape(key, false) + "]\n";
      for (const auto& [name, value] : values) AppendValueLine(text, name, value);
      continue;
    }
    std::string lines;
    for (const auto& [name, value] : values) {
      const auto was = base->second.find(name);
      if (was == base->second.end() || !(was->second == value)) AppendValueLine(lines, name, value);
    }
    for (const auto& [name, value] : base->second)
      if (!values.count(name)) lines += "-" + Escape(name, true) + "\n";
    if (!lines.empty()) text += "[" + Escape(key, false) + "]\n" + lines;
  }
  for (const auto& [key, values] : g_base)
    if (!g_reg.count(key)) text += "-[" + Escape(key, false) + "]\n";
  return text;
}

// Applies changes written by OwnChanges to tree: what they do not change
// stays as tree has it (a key another process deleted stays deleted, unless
// a value is set in it).
void ApplyChanges(const std::string& changes, Tree& tree) {
  std::string key;
  for (size_t at = 0; at < changes.size();) {
    size_t end = changes.find('\n', at);
    if (end == std::string::npos) end = changes.size();
    const std::string line = changes.substr(at, end - at);
    at = end + 1;
    if (line.empty()) continue;
    const size_t mark = line[0] == '+' || line[0] == '-' ? 1 : 0;
    if (line.size() > mark + 1 && line[mark] == '[' && line.back() == ']') {
      key = Unescape(line.substr(mark + 1, line.size() - mark - 2));
      if (line[0] == '+') tree[key];
      if (line[0] == '-') tree.erase(key);
      continue;
    }
    if (line[0] == '-' && line.find('\t') == std::string::npos) {
      const auto to = tree.find(key);
      if (to != tree.end()) to->second.erase(Unescape(line.substr(1)));
      continue;
    }
    std::string name;
    RegValue value;
    if (ParseValue(line, &name, &value)) tree[key][name] = std::move(value);
  }
}

// ---- Changes a process could not save.
//
// A process that ends while another copy of the game holds the lock (one
// stopped with Ctrl-Z, or hung, in the middle of its save) leaves its
// changes in "registry.txt.unsaved.<pid>" beside the file. The next process
// to read the file takes them in as changes of its own and removes the
// file once they are saved (or kept in a file of its own again).

std::string LeftPrefix(const std::string& target) { return BaseName(target) + ".unsaved."; }

// The files of changes taken in, removed once those are saved.
std::vector<std::string> g_left_taken;
bool g_left_looked = false;

// The registry's run of changes is due a save (by the saving thread,
// started when it is not yet); caller holds g_reg_mu.
void MarkChanged();
void StartSaving();

void TakeLeftChanges() {
  const std::string target = SaveTarget(RegFile()), dir = DirName(target), prefix = LeftPrefix(target);
  std::vector<std::string> names;
  if (DIR* d = ::opendir(dir.c_str())) {
    while (const dirent* e = ::readdir(d))
      if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0 && e->d_name[prefix.size()])
        names.push_back(e->d_name);
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  for (const std::string& name : names) {
    const std::string path = dir + "/" + name;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    std::string text;
    const bool read = fd >= 0 && ReadAll(fd, &text);
    if (fd >= 0) ::close(fd);
    if (!read) continue;
    ApplyChanges(text, g_reg);
    g_left_taken.push_back(path);
  }
  if (g_left_taken.empty()) return;
  StartSaving();
  MarkChanged();
}

void RemoveLeftTaken(const std::string& except = std::string()) {
  for (const std::string& path : g_left_taken)
    if (path != except) ::unlink(path.c_str());
  g_left_taken.clear();
}

// At the end of the process, when another copy of the game holds the lock:
// the changes not saved go to a file of their own. Caller holds g_reg_mu.
void KeepLeftChanges() {
  const std::string target = SaveTarget(RegFile()), dir = DirName(target), pid = std::to_string(::getpid());
  const std::string temp = dir + "/" + TempPrefix(target) + pid, left = dir + "/" + LeftPrefix(target) + pid;
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0644);
  bool kept = fd >= 0 && WriteAll(fd, OwnChanges()) && ::fsync(fd) == 0;
  const int error = errno;
  if (fd >= 0 && ::close(fd) != 0) kept = false;
  if (kept && ::rename(temp.c_str(), left.c_str()) != 0) kept = false;
  if (!kept) {
    ::unlink(temp.c_str());
    WarnF("%s: another copy of the game holds its lock, and the changes not saved cannot be kept beside it (%s); "
          "they are lost\n",
          RegFile().c_str(), std::strerror(error));
    return;
  }
  RemoveLeftTaken(left);
  WarnF("%s: another copy of the game holds its lock; the changes not saved are kept in %s and saved at the next "
        "start\n",
        RegFile().c_str(), left.c_str());
}

// ---- Saving.

using Clock = std::chrono::steady_clock;

// The lock of the registry's saves: a file of its own beside it, as every
// save replaces the registry file; in a folder that takes no new file,
// where the registry file is only written in place, the file itself.
struct SaveLock {
  int fd = -1;
  bool busy = false;            // another copy of the game holds it
  const char* step = nullptr;   // or why it could not be had (with error)
  int error = 0;
  SaveLock() = default;
  SaveLock(const SaveLock&) = delete;
  SaveLock& operator=(const SaveLock&) = delete;
  ~SaveLock() {
    if (fd >= 0) ::close(fd);
  }
};

// Takes the lock of the saves, waiting at most wait while another copy of
// the game holds it. Taken before g_reg_mu, never while holding it (but
// with no wait): a registry call never waits for another process.
void TakeSaveLock(SaveLock& l, std::chrono::milliseconds wait) {
  if (const int error = MakeDirs(DataDir())) {
    l.step = "making its folder";
    l.error = error;
    return;
  }
  const std::string target = SaveTarget(RegFile());
  const std::string beside = DirName(target) + "/." + BaseName(target);
  l.fd = ::open((beside + ".lock").c_str(), O_RDONLY | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0644);
  const bool lock_file = l.fd >= 0;
  if (!lock_file) l.fd = ::open(target.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (l.fd < 0) {
    // Without a file there is nothing to lose.
    if (errno != ENOENT) {
      l.step = "locking it against the other copies of the game";
      l.error = errno;
    }
    return;
  }
  const Clock::time_point until = Clock::now() + wait;
  // Polled (a registry call never blocks on another process), which alone
  // is not fair: a copy that saves over and over takes the lock again
  // microseconds after letting it go, between another copy's polls. So
  // whoever waits for the lock holds a second one, the queue, which every
  // copy takes first: the lock, once let go, is the waiter's. Without a
  // queue file (a folder that takes no new file) the lock is polled alone.
  int queue = -1;
  if (lock_file)
    queue = ::open((beside + ".queue").c_str(),
                   O_RDONLY | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0644);
  const auto take = [&](int fd) {
    while (!platform::LockFile(fd, platform::FileLock::Exclusive, false)) {
      if (errno != EWOULDBLOCK || Clock::now() >= until) return false;
      ::usleep(1000);
    }
    return true;
  };
  const bool taken = (queue < 0 || take(queue)) && take(l.fd);
  const int error = errno;
  if (queue >= 0) ::close(queue);
  if (!taken) {
    ::close(l.fd);
    l.fd = -1;
    l.busy = error == EWOULDBLOCK;
    l.step = "locking it against the other copies of the game";
    l.error = error;
  }
}

// Whether another copy of the game holds the lock of the saves now, in the
// middle of a save: a file renamed over the old one may then be missing
// for a moment (fusefat renames over a file in two steps).
bool AnotherCopySaving() {
  const std::string target = SaveTarget(RegFile());
  const std::string lock = DirName(target) + "/." + BaseName(target) + ".lock";
  const int fd = ::open(lock.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) return false;
  const bool free = platform::LockFile(fd, platform::FileLock::Shared, false);
  const bool busy = !free && errno == EWOULDBLOCK;
  ::close(fd);  // and with it the probe's own lock
  return busy;
}

// Takes in the registry file's text as read (read, error as ReadRegFile
// gave them): what another copy of the game saved since, this process's own
// changes on top; false, with errno, when it cannot be read now. A read
// outside the lock of the saves (the first one) that finds no file while
// another copy saves is one that cannot be read now (EWOULDBLOCK), not the
// game's defaults. Caller holds g_reg_mu.
bool g_load_pending = false;

bool TakeIn(FileRead read, std::string text, int error, bool save_locked) {
  if (read == FileRead::kMissing && error == ENOENT && !save_locked && AnotherCopySaving()) {
    errno = EWOULDBLOCK;
    return false;
  }
  if (read == FileRead::kNotNow) {
    errno = error;
    return false;
  }
  const bool seen = read == FileRead::kText;
  // A file read before that is not there now, or cannot be read now, does
  // not hold the game's defaults: what it held was saved, and stays the
  // base under this process's changes. It may be gone only for a moment (a
  // reader between the two steps of fusefat's rename over it, or a user's
  // editor saving it); where it was removed for good, the next save writes
  // the registry whole again, nothing lost.
  g_file_gone = g_file_seen && read == FileRead::kMissing && error == ENOENT;
  const bool keep_base = g_file_gone || (g_file_seen && read == FileRead::kUnreadable);
  if (!keep_base && (seen != g_file_seen || text != g_file_text)) {
    Tree now = seen ? Parse(RegFile(), text) : Seeded();
    Tree merged = now;
    ApplyChanges(OwnChanges(), merged);
    g_reg = std::move(merged);
    g_base = std::move(now);
    g_file_seen = seen;
    g_file_text = std::move(text);
  }
  g_load_pending = false;
  if (!g_left_looked) {
    g_left_looked = true;
    TakeLeftChanges();
  }
  return true;
}

// Reads the file as it is now and takes it in; caller holds g_reg_mu.
bool Refresh() {
  std::string text;
  int error = 0;
  const FileRead read = ReadRegFile(RegFile(), &text, &error);
  return TakeIn(read, std::move(text), error, false);
}

// Changes made since the registry was last saved, counted, so that a save
// knows whether any came while it wrote its copy.
uint64_t g_changes = 0;
// The registry in memory holds changes the file does not have.
bool g_dirty = false;

// A save refused as the user's file is kept as it is: false.
bool FileKept() {
  g_save_error = EACCES;
  std::lock_guard lock(g_keep_why_mu);
  g_save_why = "the file " + g_keep_why;
  return false;
}

// Saves the registry under the lock l; false, with g_save_error, when it
// could not. The file is read, and the new one written, without the
// registry's lock: a registry call never waits for the disk, only for the
// copy the save takes. Caller holds g_save_mu, not g_reg_mu.
bool Save(const SaveLock& l) {
  if (!g_keep_file) {
    if (l.busy) {
      g_save_error = EWOULDBLOCK;
      SaveFailed("another copy of the game holds its lock");
      return false;
    }
    if (l.step) {
      // The data folder gone with its disk: MakeDirs said so, once.
      if (l.error == ENODEV) {
        g_save_error = ENODEV;
        g_save_why = "its data folder " + DataDir() + " is gone with its disk";
        return false;
      }
      SaveFailed(Failure(l.step, l.error));
      return false;
    }
    // The file as it is now: another copy of the game may have saved since.
    std::string text;
    int error = 0;
    const FileRead read = ReadRegFile(RegFile(), &text, &error);
    bool taken;
    {
      RegLock lock;
      taken = TakeIn(read, std::move(text), error, true);
      error = errno;
    }
    if (!taken) {
      SaveFailed(Failure("reading it", error));
      return false;
    }
  }
  if (g_keep_file) return FileKept();
  std::string out;
  Tree copy;
  Unread unread;
  uint64_t changes;
  bool unchanged;
  {
    RegLock lock;
    out = Serialize(g_reg);
    copy = g_reg;
    unread = {g_unread_text, g_unread_lines};
    changes = g_changes;
    unchanged = g_file_seen && !g_file_gone && out == g_file_text;
  }
  if (!unchanged && !Write(SaveTarget(RegFile()), out, unread)) return g_keep_file ? FileKept() : false;
  std::vector<std::string> taken;
  {
    RegLock lock;
    g_base = std::move(copy);
    g_file_seen = true;
    g_file_gone = false;
    g_file_text = std::move(out);
    if (unread.lines && g_unread_text == unread.text) {
      g_unread_lines = 0;
      std::string().swap(g_unread_text);
    }
    // Changes made while it wrote wait for the next save.
    if (g_changes == changes) g_dirty = false;
    taken.swap(g_left_taken);
  }
  for (const std::string& path : taken) ::unlink(path.c_str());
  g_save_warned = false;
  return true;
}

// The registry as the file holds it, read at the first registry call.
// Where it cannot be read now (out of descriptors or memory: not a damaged
// file) the game's defaults stand in, every registry call and save reads it
// again, and what the game changed meanwhile goes on top of it.
void LoadOnce() {
  if (!g_loaded) {
    g_loaded = true;
    RemoveStaleTemps(SaveTarget(RegFile()));
    g_reg = g_base = Seeded();
    g_load_pending = true;
  }
  if (!g_load_pending || Refresh()) return;
  static bool warned = false;
  if (!warned) {
    warned = true;
    WarnF("%s cannot be read now (%s); the game's defaults stand in until it can be\n", RegFile().c_str(),
          errno == EWOULDBLOCK ? "another copy of the game is saving it" : std::strerror(errno));
  }
}

// Windows' answer for a save that failed (RegFlushKey).
uint32_t SaveError(int error) {
  switch (error) {
    case EMFILE:
    case ENFILE: return 4;   // ERROR_TOO_MANY_OPEN_FILES
    case ENOMEM: return 14;  // ERROR_OUTOFMEMORY
    case EWOULDBLOCK: return 33;  // ERROR_LOCK_VIOLATION
    default: return hle::ErrnoToWin(error);
  }
}

// ---- Lazy saves.

// A run of changes is saved once no change came for kQuiet, or kLatest after
// its first change when changes keep coming.
constexpr std::chrono::milliseconds kQuiet{200}, kLatest{1000};
// How long a save waits while another copy of the game holds the lock: a
// second for the saving thread and RegFlushKey (another copy's save holds
// it for milliseconds), two at the end of the process, whose changes then
// wait in a file of their own.
constexpr std::chrono::milliseconds kLockWait{1000}, kExitLockWait{2000};
// The saving thread's stack, whatever the account's stack limit.
constexpr size_t kSaverStack = 1 << 20;
// A run of changes waits for the saving thread.
bool g_unsaved = false;
// Set by the end of the process: the saving thread saves nothing more.
std::atomic<bool> g_saves_stopped{false};
// The saving thread could not be started: each change is saved at once.
bool g_no_thread = false;
Clock::time_point g_first_unsaved, g_last_change;

// Saves what the file does not have, under the lock l; false, with
// g_save_error, when the save failed: the changes stay for the next save.
// Caller holds g_save_mu, not g_reg_mu.
bool Flush(const SaveLock& l) {
  {
    RegLock lock;
    g_unsaved = false;
    if (!g_dirty) return true;
  }
  return Save(l);
}

void SaveLoop() {
  for (;;) {
    {
      std::unique_lock lock(g_reg_mu);
      for (;;) {
        if (!g_unsaved || g_saves_stopped) {
          g_reg_cv.wait(lock);
          continue;
        }
        const Clock::time_point due = std::min(g_last_change + kQuiet, g_first_unsaved + kLatest);
        if (Clock::now() < due) {
          g_reg_cv.wait_until(lock, due);
          continue;
        }
        break;
      }
      g_unsaved = false;
    }
    std::lock_guard save(g_save_mu);
    SaveLock l;
    TakeSaveLock(l, kLockWait);
    if (!g_saves_stopped) Flush(l);
  }
}

// The end of the process says, in one line, what the last save could not
// keep and why.
void SayNotKept(const std::string& why) {
  WarnF("%s: the registry changes since the last save were not kept (%s)\n", RegFile().c_str(), why.c_str());
}

// At the end of the process: what is unsaved is saved now, and nothing
// after; where another copy of the game holds the lock past a short wait,
// the changes are kept for the next start, and where the save fails (the
// disk full, read-only or gone) one line says they were not kept. Not when
// the process ends from inside the registry's own work (a crash report
// under the lock), which could not finish it.
void FlushAtExit() {
  if (g_reg_owner.load() == std::this_thread::get_id()) return;
  if (!g_reg_mu.try_lock_for(std::chrono::seconds(10))) return;
  const bool dirty = g_dirty && !g_saves_stopped;
  g_reg_mu.unlock();
  if (!dirty) {
    g_saves_stopped = true;
    return;
  }
  // A save that waits for its disk (frozen, or a network disk that hangs)
  // is waited for a while.
  if (!g_save_mu.try_lock_for(std::chrono::seconds(10))) {
    g_saves_stopped = true;
    SayNotKept("a save still waits for its disk");
    return;
  }
  std::lock_guard save(g_save_mu, std::adopt_lock);
  SaveLock l;
  TakeSaveLock(l, kExitLockWait);
  g_saves_stopped = true;
  if (Flush(l)) return;
  if (l.busy) {
    RegLock lock;
    KeepLeftChanges();
  } else {
    SayNotKept(g_save_why);
  }
}

struct AddFlushAtExit {
  AddFlushAtExit() { AddExitFlush(FlushAtExit); }
} g_add_flush_at_exit;

void StartSavingThread() {
  const int error = TryStartRuntimeThread(kSaverStack, SaveLoop);
  if (error == 0) return;
  g_no_thread = true;
  WarnF("the registry's saving thread cannot be started (%s); every registry change is saved at once\n",
        std::strerror(error));
}

void MarkChanged() {
  g_dirty = true;
  ++g_changes;
  g_last_change = Clock::now();
  if (!g_unsaved) {
    g_unsaved = true;
    g_first_unsaved = g_last_change;
    g_reg_cv.notify_one();
  }
}

void StartSaving() {
  static const bool started = [] {
    // A host that ends with exit() (tests, benchmarks) saves too, before
    // the registry's own objects are gone.
    std::atexit(FlushAtExit);
    StartSavingThread();
    return true;
  }();
  (void)started;
}

// Where the saving thread could not start: the change just made, saved as
// its registry call lets the registry's lock go.
void SaveNow() {
  std::lock_guard save(g_save_mu);
  if (g_saves_stopped) return;
  SaveLock l;
  TakeSaveLock(l, std::chrono::milliseconds(0));
  Flush(l);
}

// A change of the registry in memory, saved later; caller holds g_reg_mu.
void Changed() {
  StartSaving();
  MarkChanged();
  if (g_no_thread && !g_saves_stopped) t_save_now = true;
}

// ---- Key paths.

std::string RootName(uint32_t handle) {
  switch (handle) {
    case 0x80000000u: return "hkcr";
    case 0x80000001u: return "hkcu";
    case 0x80000002u: return "hklm";
    case 0x80000003u: return "hku";
  }
  const auto it = g_open.find(handle);
  return it == g_open.end() ? std::string() : it->second;
}

std::string Join(const std::string& root, const std::string& sub_key) {
  std::string s = win32::Lower(sub_key);
  while (!s.empty() && s.back() == '\\') s.pop_back();
  size_t first = 0;
  while (first < s.size() && s[first] == '\\') ++first;
  s.erase(0, first);
  return s.empty() ? root : root + "\\" + s;
}

uint32_t NewKeyHandle(const std::string& path) {
  g_next_handle += 4;
  g_open[g_next_handle] = path;
  return g_next_handle;
}

// ---- advapi32.

// Whether the guest may read [address, address + size): every page
// committed and readable.
bool Readable(uint32_t address, uint32_t size) {
  const uint64_t end = uint64_t(address) + size;
  if (address < 0x10000 || end > 0x100000000ull) return false;
  const GuestMemory& m = g_proc->memory;
  for (uint64_t page = address & ~uint64_t(GuestMemory::kPageSize - 1); page < end; page += GuestMemory::kPageSize)
    if (!m.IsCommitted(uint32_t(page)) || !(uint8_t(m.QueryProt(uint32_t(page))) & uint8_t(Prot::Read))) return false;
  return true;
}

uint32_t hle_RegOpenKeyExA(Ctx& c) {
  RegLock lock;
  LoadOnce();
  const std::string root = RootName(Arg(c, 0));
  if (root.empty()) return kInvalidHandle;
  const uint32_t result = Arg(c, 4);
  if (result == 0) return kInvalidParameter;
  const std::string path = Join(root, GStr(Arg(c, 1)));
  if (!g_reg.count(path)) return kFileNotFound;
  Wr32(result, NewKeyHandle(path));
  return kSuccess;
}

uint32_t hle_RegCreateKeyExA(Ctx& c) {
  RegLock lock;
  LoadOnce();
  const std::string root = RootName(Arg(c, 0));
  if (root.empty()) return kInvalidHandle;
  const uint32_t result = Arg(c, 7), disposition = Arg(c, 8);
  if (result == 0) return kInvalidParameter;
  const std::string path = Join(root, GStr(Arg(c, 1)));
  const bool existed = g_reg.count(path) != 0;
  for (size_t i = path.find('\\'); i != std::string::npos; i = path.find('\\', i + 1)) g_reg[path.substr(0, i)];
  g_reg[path];
  Wr32(result, NewKeyHandle(path));
  if (disposition) Wr32(disposition, existed ? 2 : 1);
  if (!existed) Changed();
  return kSuccess;
}

uint32_t hle_RegCloseKey(Ctx& c) {
  RegLock lock;
  g_open.erase(Arg(c, 0));
  return kSuccess;
}

uint32_t hle_RegQueryValueExA(Ctx& c) {
  RegLock lock;
  LoadOnce();
  const std::string root = RootName(Arg(c, 0));
  const auto key = g_reg.find(root);
  if (key == g_reg.end()) return kInvalidHandle;
  const std::string guest_name = GStr(Arg(c, 1));
  const auto value = key->second.find(win32::Lower(guest_name));
  if (value == key->second.end()) {
    if (g_trace) TraceF("  RegQueryValueExA(%s, %s): not found\n", root.c_str(), guest_name.c_str());
    return kFileNotFound;
  }
  const uint32_t type = Arg(c, 3), data = Arg(c, 4), size = Arg(c, 5);
  if (type) Wr32(type, value->second.type);
  const uint32_t len = uint32_t(value->second.data.size());
  if (size == 0) return data == 0 ? kSuccess : kInvalidHandle;
  const uint32_t capacity = Rd32(size);
  Wr32(size, len);
  if (data == 0) return kSuccess;
  if (capacity < len) return kMoreData;
  if (len) std::memcpy(GPtr(data), value->second.data.data(), len);
  return kSuccess;
}

uint32_t hle_RegSetValueExA(Ctx& c) {
  RegLock lock;
  LoadOnce();
  const auto key = g_reg.find(RootName(Arg(c, 0)));
  if (key == g_reg.end()) return kInvalidHandle;
  const uint32_t data = Arg(c, 4), size = Arg(c, 5);
  // A buffer the caller may not read is refused whole (ERROR_NOACCESS,
  // RegSetValueExA, Windows docs): nothing of it is stored.
  if (size && !Readable(data, size)) return kNoAccess;
  RegValue v{Arg(c, 3), {}};
  if (size) v.data.assign(GPtr(data), GPtr(data) + size);
  key->second[win32::Lower(GStr(Arg(c, 1)))] = std::move(v);
  Changed();
  return kSuccess;
}

// Writes what is unsaved now, as RegFlushKey does on Windows; the whole
// registry is one file, so any key flushes all of it.
uint32_t hle_RegFlushKey(Ctx& c) {
  {
    RegLock lock;
    LoadOnce();
    if (RootName(Arg(c, 0)).empty()) return kInvalidHandle;
    if (!g_dirty) return kSuccess;
  }
  // The lock of the saves first: while another copy of the game holds it,
  // the registry's own lock stays free for the game's other threads.
  // One save at a time: a save under way (its disk slow) is waited for.
  // Another copy's lock is waited for kLockWait in all, the wait for a
  // save under way included, not a second again after it.
  const Clock::time_point until = Clock::now() + kLockWait;
  std::lock_guard save(g_save_mu);
  SaveLock l;
  TakeSaveLock(l, std::max(std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()),
                           std::chrono::milliseconds(0)));
  return Flush(l) ? kSuccess : SaveError(g_save_error);
}

uint32_t hle_RegDeleteValueA(Ctx& c) {
  RegLock lock;
  LoadOnce();
  const auto key = g_reg.find(RootName(Arg(c, 0)));
  if (key == g_reg.end()) return kInvalidHandle;
  if (!key->second.erase(win32::Lower(GStr(Arg(c, 1))))) return kFileNotFound;
  Changed();
  return kSuccess;
}

// Only a key without sub-keys can be deleted, with its values
// (RegDeleteKeyA, Windows docs); the predefined roots cannot.
uint32_t hle_RegDeleteKeyA(Ctx& c) {
  RegLock lock;
  LoadOnce();
  const std::string root = RootName(Arg(c, 0));
  if (root.empty()) return kInvalidHandle;
  if (Arg(c, 1) == 0) return kInvalidParameter;
  const std::string path = Join(root, GStr(Arg(c, 1)));
  const auto key = g_reg.find(path);
  if (key == g_reg.end()) return kFileNotFound;
  const std::string below = path + "\\";
  const auto sub = g_reg.lower_bound(below);
  if (path.find('\\') == std::string::npos ||
      (sub != g_reg.end() && sub->first.compare(0, below.size(), below) == 0))
    return kAccessDenied;
  g_reg.erase(key);
  Changed();
  return kSuccess;
}

uint32_t hle_GetUserNameA(Ctx& c) {
  const uint32_t buffer = Arg(c, 0), size = Arg(c, 1);
  if (size == 0) {
    hle::SetLastError(kInvalidParameter);
    return 0;
  }
  if (Rd32(size) < 7) {
    Wr32(size, 7);
    hle::SetLastError(122);
    return 0;
  }
  PutStr(buffer, "Player");
  Wr32(size, 7);
  return 1;
}

Registrar r_RegOpenKeyExA("advapi32.dll", "RegOpenKeyExA", 5, hle_RegOpenKeyExA);
Registrar r_RegCreateKeyExA("advapi32.dll", "RegCreateKeyExA", 9, hle_RegCreateKeyExA);
Registrar r_RegCloseKey("advapi32.dll", "RegCloseKey", 1, hle_RegCloseKey);
Registrar r_RegQueryValueExA("advapi32.dll", "RegQueryValueExA", 6, hle_RegQueryValueExA);
Registrar r_RegSetValueExA("advapi32.dll", "RegSetValueExA", 6, hle_RegSetValueExA);
Registrar r_RegFlushKey("advapi32.dll", "RegFlushKey", 1, hle_RegFlushKey);
Registrar r_RegDeleteValueA("advapi32.dll", "RegDeleteValueA", 2, hle_RegDeleteValueA);
Registrar r_RegDeleteKeyA("advapi32.dll", "RegDeleteKeyA", 2, hle_RegDeleteKeyA);
Registrar r_GetUserNameA("advapi32.dll", "GetUserNameA", 2, hle_GetUserNameA);

}  // namespace
}  // namespace hle
}  // namespace talvo
