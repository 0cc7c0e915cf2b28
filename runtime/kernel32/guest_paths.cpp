// kernel32: guest paths on the emulated drive. Game files are read from the
// read-only install tree or the copy-on-write overlay and written only to
// the overlay; the rest of drive C: (and the other letters) lives in the
// data folder. Also the directory, temporary-name and volume functions.
#include <dirent.h>
#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <map>
#include <memory>
#include <set>
#include <unordered_map>
#include <unordered_set>

#include "image/log.h"
#include "runtime/core/hle.h"
#include "runtime/kernel32/host_names.h"
#include "runtime/kernel32/kernel32.h"
#include "runtime/platform/platform.h"

namespace talvo {
namespace {

std::mutex g_cwd_mu;
std::string g_cwd;  // empty: the game directory

bool Exists(const std::string& p, struct stat* st = nullptr) {
  struct stat s;
  return stat(p.c_str(), st ? st : &s) == 0;
}

// Components of an absolute guest path after "X:\"; "." dropped, ".."
// never climbing above the root.
std::vector<std::string> Components(const std::string& abs) {
  std::vector<std::string> out;
  std::string cur;
  auto flush = [&] {
    if (cur.empty() || cur == ".") {
    } else if (cur == "..") {
      if (!out.empty()) out.pop_back();
    } else {
      out.push_back(cur);
    }
    cur.clear();
  };
  for (size_t i = 3; i < abs.size(); ++i) {
    if (abs[i] == '\\')
      flush();
    else
      cur += abs[i];
  }
  flush();
  return out;
}

// A host folder's entries and their keys (names::Key), kept so that a guest
// spelling that differs in case or form does not rescan the folder on every
// open. A listing is kept only while the folder has not changed since it
// was read, which its modification time shows only so far as the disk keeps
// times: whole seconds on ext2/ext3 (and ext4 with 128-byte inodes), sshfs
// and many NFS and SMB servers, 2 s on FAT, 10 ms on exFAT, and on finer
// disks the kernel's clock tick. So a listing is trusted only where it was
// read more than that step after the folder's time, since a later change
// then gives the folder another time; never after a change the runtime
// made there itself (ForgetListings), whatever the clocks say; and a name
// it lacks is looked for in the folder itself before the answer is given.
struct Listing {
  struct timespec mtime {};
  bool settled = false;  // read more than the disk's time step after mtime
  std::unordered_set<std::string> names;
  std::unordered_map<std::string, std::string> by_key;  // first entry wins
};
std::mutex g_listings_mu;  // leaf lock
// Ordered, so that the listings below a folder are one range.
auto& g_listings = *new std::map<std::string, Listing>;

int64_t Nanoseconds(const timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

// How far a file time on the disk of a folder whose time is mtime may lag
// the moment of the change that set it. The disk's own step is not known,
// so it is taken from the time itself: none of its nanoseconds, whole
// seconds or FAT's 2 s (2 s taken, also for the rare fine time that falls
// on a whole second); else the largest power of ten its nanoseconds are a
// multiple of (exFAT's 10 ms), but never under 20 ms, twice the longest
// tick of the kernel's clock that stamps file times (HZ 100).
int64_t TimeStep(const timespec& mtime) {
  if (mtime.tv_nsec == 0) return 2000000000;
  int64_t unit = 1;
  while (unit < 100000000 && mtime.tv_nsec % (unit * 10) == 0) unit *= 10;
  return std::max<int64_t>(unit, 20000000);
}

// Whether the folder dir holds just the names of the listing l: read again
// for a name a kept listing lacks, which costs no key of a name it has.
bool ListsTheSame(const std::string& dir, const Listing& l) {
  DIR* d = opendir(dir.c_str());
  if (!d) return false;
  size_t count = 0;
  bool same = true;
  while (dirent* e = readdir(d)) {
    ++count;
    if (!l.names.count(e->d_name)) {
      same = false;
      break;
    }
  }
  closedir(d);
  return same && count == l.names.size();
}

// The host spelling in dir of the name whose host form is name: name itself
// when the folder holds it so, else the entry of the same key.
bool ListedSpelling(const std::string& dir, const std::string& name, std::string* found) {
  struct stat st;
  if (stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
  const std::string key = names::Key(name);
  const timespec mtime = platform::ModifiedTime(st);
  std::lock_guard lock(g_listings_mu);
  Listing& l = g_listings[dir];
  const bool kept = l.settled && l.mtime.tv_sec == mtime.tv_sec && l.mtime.tv_nsec == mtime.tv_nsec;
  for (int pass = kept ? 0 : 1; pass < 2; ++pass) {
    if (pass == 1 && kept && ListsTheSame(dir, l)) break;
    if (pass == 1) {
      // The time is taken before the folder is read: a change the reading
      // misses comes after it.
      struct timespec now;
      clock_gettime(CLOCK_REALTIME, &now);
      l.names.clear();
      l.by_key.clear();
      l.settled = false;
      DIR* d = opendir(dir.c_str());
      if (!d) return false;
      while (dirent* e = readdir(d)) {
        l.names.insert(e->d_name);
        l.by_key.emplace(names::Key(e->d_name), e->d_name);
      }
      closedir(d);
      l.mtime = mtime;
      l.settled = Nanoseconds(now) - Nanoseconds(mtime) > TimeStep(mtime);
    }
    if (l.names.count(name)) {
      *found = name;
      return true;
    }
    auto it = l.by_key.find(key);
    if (it != l.by_key.end()) {
      *found = it->second;
      return true;
    }
  }
  return false;
}

// name with the case of its ASCII letters swapped.
std::string SwappedCase(std::string name) {
  for (char& ch : name)
    if (ch >= 'a' && ch <= 'z')
      ch = char(ch - 'a' + 'A');
    else if (ch >= 'A' && ch <= 'Z')
      ch = char(ch - 'A' + 'a');
  return name;
}

// The host name in dir of the guest's name: the spelling an entry there
// has when one matches it (in case and form, as Windows matches names),
// else the name as the host makes it (UTF-8, composed). A disk that ignores
// case (exFAT, FAT, macOS's) finds a name in any case: its own spelling is
// read from the folder, so that what the game writes keeps it. With
// host, the name is a host name already (another tree's spelling).
std::string HostName(const std::string& dir, const std::string& guest, bool host) {
  const std::string name = host ? guest : names::ToHost(guest);
  const std::string path = dir + "/" + name;
  std::string found;
  struct stat st;
  if (stat(path.c_str(), &st) == 0) {
    if (names::Ascii(name)) {
      // Where the name in the other case is not there, the disk tells case
      // apart and holds the name as spelled. (A disk through FUSE may give
      // the two spellings of one file two inode numbers.)
      const std::string swapped = SwappedCase(name);
      if (swapped == name || !Exists(dir + "/" + swapped)) return name;
    }
    return ListedSpelling(dir, name, &found) ? found : name;
  }
  // A name made before names were converted: its code page 1252 bytes.
  if (name != guest && Exists(dir + "/" + guest)) return guest;
  return ListedSpelling(dir, name, &found) ? found : name;
}

// The host path of the guest names comps[0..count) below root, each as
// HostName finds it. With spelled, the host name used for each component.
std::string Resolve(const std::string& root, const std::vector<std::string>& comps, size_t count,
                    std::vector<std::string>* spelled = nullptr) {
  std::string cur = root;
  for (size_t i = 0; i < count; ++i) {
    const std::string name = HostName(cur, comps[i], false);
    cur += "/" + name;
    if (spelled) spelled->push_back(name);
  }
  return cur;
}
std::string Resolve(const std::string& root, const std::vector<std::string>& comps) {
  return Resolve(root, comps, comps.size());
}

// An absolute guest path as Windows opens it: trailing dots and blanks
// dropped from every name ("save." is "save"); a name of nothing else
// names the folder it is in, so it never climbs out of the drive either.
std::string OpenedPath(const std::string& abs) {
  std::string out = abs.substr(0, 3);
  for (std::string name : Components(abs)) {
    while (!name.empty() && (name.back() == '.' || name.back() == ' ')) name.pop_back();
    if (name.empty()) continue;
    if (out.size() > 3) out += "\\";
    out += name;
  }
  return out;
}

std::string OverlayRoot() { return DataDir() + "/install"; }
std::string DriveRoot() { return DataDir() + "/drive_c"; }

// The overlay path of a game file whose host names in the install tree
// (or the guest's, for names the install tree lacks) are spelled.
std::string ResolveOverlay(const std::vector<std::string>& spelled) {
  std::string cur = OverlayRoot();
  for (const std::string& name : spelled) cur += "/" + HostName(cur, name, true);
  return cur;
}

// Whether an absolute guest path lies in the game folder, and its
// components there.
bool InstallComponents(const std::string& abs, std::vector<std::string>* comps) {
  const std::string lower = names::Fold(abs);
  const std::string game = names::Fold(GuestGameDir());
  if (lower == game) {
    comps->clear();
    return true;
  }
  if (lower.size() > game.size() && lower.compare(0, game.size(), game) == 0 && lower[game.size()] == '\\') {
    *comps = Components("C:\\" + abs.substr(game.size() + 1));
    return true;
  }
  return false;
}

std::string Parent(const std::string& p) {
  const size_t cut = p.rfind('/');
  return cut == std::string::npos ? std::string() : p.substr(0, cut);
}

// ---- Installed files the game deleted or moved away.
// The install tree is never changed, so a game file deleted or moved away
// that the install tree has is hidden instead: the data folder's ".gone"
// lists their paths below the game folder as the install tree spells them,
// one a line, and a path hides everything below it too. The list is read
// again when its size or time changes (another copy of the game may add to
// it); a line is added with one append, so that two copies never mix theirs.
struct GoneList {
  std::string file;  // the data folder's list it holds
  struct timespec mtime {};
  off_t size = -1;
  std::unordered_set<std::string> paths;
};
std::mutex g_gone_mu;  // leaf lock
GoneList& g_gone = *new GoneList;

std::string GoneFile() { return DataDir() + "/.gone"; }

// Whether the install tree's path rel (relative to the game folder, '/'
// between names), or a folder above it, is hidden.
bool Gone(const std::string& rel) {
  struct stat st;
  const std::string file = GoneFile();
  if (rel.empty() || stat(file.c_str(), &st) != 0) return false;
  std::lock_guard lock(g_gone_mu);
  const timespec mtime = platform::ModifiedTime(st);
  if (g_gone.file != file || g_gone.size != st.st_size || g_gone.mtime.tv_sec != mtime.tv_sec ||
      g_gone.mtime.tv_nsec != mtime.tv_nsec) {
    // Out of descriptors the list read last still hides what it held.
    const int fd = open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
      std::string text;
      char buf[4096];
      ssize_t n;
      while ((n = read(fd, buf, sizeof buf)) > 0) text.append(buf, size_t(n));
      close(fd);
      if (n == 0) {
        g_gone.paths.clear();
        for (size_t at = 0, end; (end = text.find('\n', at)) != std::string::npos; at = end + 1)
          g_gone.paths.insert(text.substr(at, end - at));
        g_gone.file = file;
        g_gone.size = st.st_size;
        g_gone.mtime = mtime;
      }
    }
    if (g_gone.file != file) return false;
  }
  for (size_t cut = rel.find('/'); cut != std::string::npos; cut = rel.find('/', cut + 1))
    if (g_gone.paths.count(rel.substr(0, cut))) return true;
  return g_gone.paths.count(rel) != 0;
}

// The install tree's spelling of the game path's names joined by '/'.
std::string RelativeInstall(const std::vector<std::string>& spelled, size_t count) {
  std::string rel;
  for (size_t i = 0; i < count; ++i) rel += (i ? "/" : "") + spelled[i];
  return rel;
}

}  // namespace

void ForgetListings(const std::string& host_path) {
  std::lock_guard lock(g_listings_mu);
  // The folder's own listing and those below it (a folder moved or removed)...
  g_listings.erase(host_path);
  const std::string below = host_path + "/";
  auto it = g_listings.lower_bound(below);
  while (it != g_listings.end() && it->first.compare(0, below.size(), below) == 0) it = g_listings.erase(it);
  // ...and those of the folders above it, whose names it may have added to
  // (a folder made with those above it).
  for (std::string dir = Parent(host_path); !dir.empty(); dir = Parent(dir)) g_listings.erase(dir);
}

bool HiddenInstallPath(const std::string& host_path) {
  const std::string& root = g_proc->host_game_dir;
  if (host_path.size() <= root.size() + 1 || host_path.compare(0, root.size(), root) != 0 ||
      host_path[root.size()] != '/')
    return false;
  return Gone(host_path.substr(root.size() + 1));
}

std::string GuestGameDir() { return g_proc->config.guest_game_dir; }

std::string GuestExePath() { return GuestGameDir() + "\\" + g_proc->config.exe_file_name; }

std::string GuestCurrentDir() {
  std::lock_guard lock(g_cwd_mu);
  return g_cwd.empty() ? GuestGameDir() : g_cwd;
}

std::string AbsGuest(std::string path) {
  for (char& ch : path)
    if (ch == '/') ch = '\\';
  if (path.size() < 2 || path[1] != ':') {
    if (path.empty() || path[0] != '\\')
      path = GuestCurrentDir() + "\\" + path;
    else
      path = "C:" + path;
  } else if (path.size() == 2) {
    path += "\\";
  } else if (path[2] != '\\') {
    // "C:foo" is relative to the drive's current directory (its root on
    // drives other than the current one), not "C:\oo".
    const std::string cwd = GuestCurrentDir();
    if (std::toupper(static_cast<unsigned char>(cwd[0])) == std::toupper(static_cast<unsigned char>(path[0])))
      path = cwd + "\\" + path.substr(2);
    else
      path = path.substr(0, 2) + "\\" + path.substr(2);
  }
  std::string out = path.substr(0, 3);
  out[0] = char(std::toupper(static_cast<unsigned char>(out[0])));
  const std::vector<std::string> comps = Components(path);
  for (size_t i = 0; i < comps.size(); ++i) {
    if (i) out += "\\";
    out += comps[i];
  }
  return out;
}

// ---- Copies being made.
// A copy is made under a name of its own in the data folder's hidden folder
// ".copying" (outside the emulated drive and the overlay, on the same file
// system, so that it is renamed into place), never beside the file: a copy
// cut short by the end of the process is never listed among the game's
// files. A process making copies there holds the lock of its own file
// "<id>.lock" for as long as it runs (the id: its pid and the time it took
// the lock) and names its copies "<id>-<n>"; the copies of an id whose lock
// nobody holds are left over, and removed at the next start. Two copies of
// the game may run on one data folder: a live one's copies are never removed.
// A copy onto another disk than the data folder's (a folder of the drive
// linked to a second disk) is made beside its file instead, as
// "<name>.talvo-copy-<pid>-<n>", since a file is only renamed within its
// disk; while it is made, "<id>-<n>.beside" in ".copying" names it, so that
// one cut short is removed with the other copies of its id.
namespace {

constexpr char kBesideMark[] = ".talvo-copy-";
constexpr char kBesideRecord[] = ".beside";

bool EndsWith(const std::string& s, const char* end) {
  const size_t n = std::strlen(end);
  return s.size() >= n && s.compare(s.size() - n, n, end) == 0;
}

std::string CopyFolder() { return DataDir() + "/.copying"; }

// The lock file of id, locked exclusively and still the file of its name (a
// process clearing it may have removed it meanwhile): its descriptor, or -1
// when another process holds it or it cannot be made. With fresh, the file
// must be a new one.
int LockCopies(const std::string& dir, const std::string& id, bool fresh) {
  const std::string path = dir + "/" + id + ".lock";
  for (int tries = 0; tries < 4; ++tries) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | (fresh ? O_EXCL : 0) | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    struct stat held, named;
    if (!platform::LockFile(fd, platform::FileLock::Exclusive, false)) {
      close(fd);
      return -1;
    }
    if (fstat(fd, &held) == 0 && stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev &&
        held.st_ino == named.st_ino)
      return fd;
    close(fd);
    if (fresh) return -1;
  }
  return -1;
}

// Removes the copies of id; the caller holds id's lock.
void RemoveCopiesOf(const std::string& dir, const std::string& id) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  const std::string prefix = id + "-";
  std::vector<std::string> gone;
  while (dirent* e = readdir(d))
    if (std::strncmp(e->d_name, prefix.c_str(), prefix.size()) == 0) gone.push_back(e->d_name);
  closedir(d);
  for (const std::string& name : gone) {
    const std::string path = dir + "/" + name;
    // A copy made beside its file on another disk: the record names it.
    if (EndsWith(name, kBesideRecord)) {
      char beside[4096];
      const int fd = open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
      const ssize_t n = fd < 0 ? -1 : read(fd, beside, sizeof beside - 1);
      if (fd >= 0) close(fd);
      if (n > 0) {
        const std::string copy(beside, size_t(n));
        if (copy[0] == '/' && copy.find(kBesideMark, copy.rfind('/')) != std::string::npos) unlink(copy.c_str());
      }
    }
    unlink(path.c_str());
  }
}

std::mutex g_copies_mu;
// This process's id and the folder it holds its lock in (kept open).
std::string g_copies_id, g_copies_dir;

// A new file for a copy: its descriptor (and name in *tmp, which ends with
// suffix), or -1 with errno.
int NewCopyFile(std::string* tmp, const char* suffix = "") {
  const std::string dir = CopyFolder();
  std::string id;
  {
    std::lock_guard lock(g_copies_mu);
    if (g_copies_id.empty() || g_copies_dir != dir) {
      g_copies_id.clear();
      g_copies_dir = dir;
      MakeDirs(dir);
      for (int tries = 0; tries < 8 && g_copies_id.empty(); ++tries) {
        struct timespec now;
        clock_gettime(CLOCK_REALTIME, &now);
        char name[48];
        snprintf(name, sizeof name, "%d.%llx", int(getpid()),
                 static_cast<unsigned long long>(now.tv_sec) * 1000000000ull + uint64_t(now.tv_nsec));
        // Another name on a clash, or when a process clearing the folder
        // had the file for a moment.
        if (LockCopies(dir, name, true) >= 0) g_copies_id = name;
      }
      if (g_copies_id.empty()) return -1;
    }
    id = g_copies_id;
  }
  static std::atomic<uint64_t> serial{0};
  *tmp = dir + "/" + id + "-" + std::to_string(++serial) + suffix;
  return open(tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
}

// Copies made beside their files, "<name>.talvo-copy-<pid>-<n>", as earlier
// versions made them, whose process has ended: removed below dir.
void RemoveCopiesBeside(const std::string& dir) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> below, gone;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string path = dir + "/" + name;
    struct stat st;
    if (lstat(path.c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      below.push_back(path);
      continue;
    }
    const size_t mark = name.rfind(".talvo-copy-");
    if (!S_ISREG(st.st_mode) || mark == std::string::npos) continue;
    const char* p = name.c_str() + mark + 12;
    char* end;
    const long pid = std::strtol(p, &end, 10);
    if (end == p || *end != '-' || end[1] < '0' || end[1] > '9' || pid <= 0) continue;
    if (kill(pid_t(pid), 0) != 0 && errno == ESRCH) gone.push_back(path);
  }
  closedir(d);
  for (const std::string& path : gone) unlink(path.c_str());
  for (const std::string& sub : below) RemoveCopiesBeside(sub);
}

}  // namespace

void RemoveCutCopies() {
  const std::string dir = CopyFolder();
  // Once, for a data folder that earlier versions used.
  if (!Exists(dir)) {
    RemoveCopiesBeside(OverlayRoot());
    RemoveCopiesBeside(DriveRoot());
    MakeDirs(dir);
  }
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  std::set<std::string> ids;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    const size_t cut = name.find('-');
    if (cut != std::string::npos && cut > 0)
      ids.insert(name.substr(0, cut));
    else if (name.size() > 5 && name.compare(name.size() - 5, 5, ".lock") == 0)
      ids.insert(name.substr(0, name.size() - 5));
  }
  closedir(d);
  for (const std::string& id : ids) {
    const int fd = LockCopies(dir, id, false);
    if (fd < 0) continue;  // its process runs
    RemoveCopiesOf(dir, id);
    unlink((dir + "/" + id + ".lock").c_str());
    close(fd);
  }
}

namespace {

// A new file beside to for a copy onto another disk: its descriptor (its
// name in *tmp, that of its record in ".copying" in *record), or -1 with
// errno.
int NewCopyBeside(const std::string& to, std::string* tmp, std::string* record) {
  static std::atomic<uint64_t> serial{0};
  const int rfd = NewCopyFile(record, kBesideRecord);
  if (rfd < 0) return -1;
  int fd = -1;
  for (int tries = 0; tries < 8 && fd < 0; ++tries) {
    *tmp = to + kBesideMark + std::to_string(getpid()) + "-" + std::to_string(++serial);
    // Named in the record before it is made: a copy is never there unnamed.
    if (pwrite(rfd, tmp->data(), tmp->size(), 0) != ssize_t(tmp->size()) || ftruncate(rfd, off_t(tmp->size())) != 0)
      break;
    fd = open(tmp->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0 && errno != EEXIST) break;
  }
  const int err = errno;
  close(rfd);
  if (fd < 0) {
    unlink(record->c_str());
    errno = err;
  }
  return fd;
}

bool SameDisk(const std::string& a, const std::string& b) {
  struct stat sa, sb;
  return stat(a.c_str(), &sa) == 0 && stat(b.c_str(), &sb) == 0 && sa.st_dev == sb.st_dev;
}

// The lock every copy of the runtime on this data folder takes to put a
// copy in place where the disk can neither link nor rename without
// replacing: held (its descriptor) until closed; -1 when it cannot be had.
int LockPlacing() {
  const std::string path = CopyFolder() + "/.placing";
  for (int tries = 0; tries < 8; ++tries) {
    const int fd = open(path.c_str(), O_RDWR | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
    if (fd < 0) return -1;
    struct stat held, named;
    if (platform::LockFile(fd, platform::FileLock::Exclusive, true) && fstat(fd, &held) == 0 &&
        stat(path.c_str(), &named) == 0 && held.st_dev == named.st_dev && held.st_ino == named.st_ino)
      return fd;
    close(fd);
  }
  return -1;
}

// Puts the finished copy tmp in place as to, whole or not at all. Without
// exclusive it replaces what is there: renamed, so a reader sees the old
// file or the new one. With exclusive it never replaces a file (EEXIST):
// linked into place; where the disk has no links (exFAT and FAT refuse
// them with EPERM) renamed without replacing; where the disk cannot do that
// either (FUSE disks of the older protocol), renamed once no file is there,
// the look and the rename under a lock every copy of the runtime on this
// data folder takes for it. That last way is weaker against other programs:
// one making the file between the look and the rename loses it to the copy.
bool PlaceCopy(const std::string& tmp, const std::string& to, bool exclusive) {
  if (!exclusive) return rename(tmp.c_str(), to.c_str()) == 0;
  if (link(tmp.c_str(), to.c_str()) == 0) return true;
  if (errno != EPERM && errno != EOPNOTSUPP && errno != EXDEV && errno != EMLINK) return false;
  if (platform::RenameNoReplace(tmp, to)) return true;
  if (errno != EINVAL && errno != ENOSYS && errno != ENOTSUP && errno != EOPNOTSUPP) return false;
  const int lock = LockPlacing();
  if (lock < 0) return false;
  struct stat st;
  bool ok = false;
  if (lstat(to.c_str(), &st) == 0)
    errno = EEXIST;
  else if (errno == ENOENT)
    ok = rename(tmp.c_str(), to.c_str()) == 0;
  const int err = errno;
  close(lock);
  errno = err;
  return ok;
}

}  // namespace

bool CopyHostFile(const std::string& from, const std::string& to, bool exclusive) {
  const int in = open(from.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return false;
  std::string tmp, record;
  // Made on the disk of its file, so that it is renamed into place.
  const std::string to_dir = Parent(to);
  // Nothing is copied while the data folder's disk is gone (ENODEV: not
  // ready), as the game's drive and overlay are on it.
  if (MakeDirs(CopyFolder()) == ENODEV) {
    close(in);
    errno = ENODEV;
    return false;
  }
  const int out =
      SameDisk(CopyFolder(), to_dir) || !Exists(to_dir) ? NewCopyFile(&tmp) : NewCopyBeside(to, &tmp, &record);
  bool ok = out >= 0;
  int err = ok ? 0 : errno;
  if (ok) {
    // On the heap: a thread-local buffer would be cleared in every thread
    // the process starts, whether it copies files or not.
    constexpr size_t kChunk = 65536;
    const std::unique_ptr<char[]> buf = std::make_unique_for_overwrite<char[]>(kChunk);
    for (;;) {
      const ssize_t n = read(in, buf.get(), kChunk);
      if (n < 0) {
        ok = false;
        err = errno;
      }
      if (n <= 0) break;
      const ssize_t w = write(out, buf.get(), size_t(n));
      if (w != n) {
        ok = false;
        err = w < 0 ? errno : ENOSPC;
        break;
      }
    }
    if (close(out) != 0 && ok) {
      ok = false;
      err = errno;
    }
    // Exclusive: put in place only when nothing is there yet, so a second
    // thread copying the same file never replaces the first's copy.
    if (ok && !PlaceCopy(tmp, to, exclusive)) {
      ok = false;
      err = errno;
    }
    unlink(tmp.c_str());
    if (!record.empty()) unlink(record.c_str());
    // Its folder has the copy, or had it beside its file for a while.
    ForgetListings(to);
  }
  close(in);
  errno = err;
  return ok;
}

bool ValidGuestPath(const std::string& guest_path) {
  for (const std::string& name : Components(AbsGuest(guest_path)))
    for (const char ch : name)
      if (static_cast<unsigned char>(ch) < 0x20 || std::strchr("<>:\"|?*", ch)) return false;
  return true;
}

std::string HostPath(const std::string& guest_path, PathAccess access, int* copy_error) {
  const std::string abs = OpenedPath(AbsGuest(guest_path));
  std::vector<std::string> comps;
  if (InstallComponents(abs, &comps)) {
    // Overlay names the guest has not spelled yet follow the install tree's
    // spelling, so both trees keep one spelling per folder.
    std::vector<std::string> spelled;
    std::string install = Resolve(g_proc->host_game_dir, comps, comps.size(), &spelled);
    const std::string overlay = ResolveOverlay(spelled);
    // What the game deleted or moved away is only in the overlay, if at all.
    if (Gone(RelativeInstall(spelled, spelled.size()))) install = overlay;
    if (access == PathAccess::Read) return Exists(overlay) ? overlay : install;
    const std::string parent = Parent(overlay);
    struct stat st;
    if (!comps.empty() && !Exists(parent) && !Gone(RelativeInstall(spelled, spelled.size() - 1)) &&
        Exists(Resolve(g_proc->host_game_dir, comps, comps.size() - 1), &st) && S_ISDIR(st.st_mode)) {
      MakeDirs(parent);
      ForgetListings(parent);
    }
    // A failed copy leaves nothing at the overlay path (the caller's open
    // then reports it); a concurrent one by another thread is kept.
    if (access == PathAccess::ReadWrite && !Exists(overlay) && Exists(install, &st) && S_ISREG(st.st_mode) &&
        WriteAllowed(overlay)) {
      if (CopyHostFile(install, overlay, true))
        SwitchToCopy(install, overlay);
      else if (copy_error && errno != EEXIST)
        *copy_error = errno;
    }
    return overlay;
  }
  std::string root = DriveRoot();
  const char drive = char(std::tolower(static_cast<unsigned char>(abs[0])));
  if (drive != 'c') root += std::string("/drive_") + drive;
  return Resolve(root, Components(abs));
}

std::string OpenedGuestPath(const std::string& guest_path) { return OpenedPath(AbsGuest(guest_path)); }

bool FileInPath(const std::string& guest_path) {
  const std::string abs = OpenedPath(AbsGuest(guest_path));
  struct stat st;
  for (size_t cut = abs.find('\\', 3); cut != std::string::npos; cut = abs.find('\\', cut + 1)) {
    if (!Exists(HostPath(abs.substr(0, cut), PathAccess::Read), &st)) return false;
    if (!S_ISDIR(st.st_mode)) return true;
  }
  return false;
}

std::vector<std::string> HostDirs(const std::string& guest_dir) {
  std::vector<std::string> comps;
  if (InstallComponents(OpenedPath(AbsGuest(guest_dir)), &comps)) {
    std::vector<std::string> spelled;
    std::string install = Resolve(g_proc->host_game_dir, comps, comps.size(), &spelled);
    if (Gone(RelativeInstall(spelled, spelled.size()))) return {ResolveOverlay(spelled)};
    return {ResolveOverlay(spelled), std::move(install)};
  }
  return {HostPath(guest_dir, PathAccess::Read)};
}

std::string InstalledPath(const std::string& guest_path) {
  std::vector<std::string> comps, spelled;
  if (!InstallComponents(OpenedPath(AbsGuest(guest_path)), &comps) || comps.empty()) return {};
  const std::string install = Resolve(g_proc->host_game_dir, comps, comps.size(), &spelled);
  if (!Exists(install) || Gone(RelativeInstall(spelled, spelled.size()))) return {};
  return install;
}

namespace {
// The length of the open .gone up to the end of its last whole line, the
// file cut back to it (and synced) when it ends in part of a line, which
// the list never counts and a line added would join; -1 if it cannot be.
off_t EndedLength(int fd) {
  struct stat st;
  if (fstat(fd, &st) != 0) return -1;
  char last = '\n';
  if (st.st_size == 0 || (pread(fd, &last, 1, st.st_size - 1) == 1 && last == '\n')) return st.st_size;
  std::string text(size_t(st.st_size), '\0');
  if (pread(fd, text.data(), text.size(), 0) != ssize_t(text.size())) return -1;
  const size_t end = text.rfind('\n');
  const off_t ended = end == std::string::npos ? 0 : off_t(end + 1);
  if (ftruncate(fd, ended) != 0 || fsync(fd) != 0) return -1;
  return ended;
}
}  // namespace

bool HideInstalled(const std::string& guest_path) {
  std::vector<std::string> comps, spelled;
  if (!InstallComponents(OpenedPath(AbsGuest(guest_path)), &comps) || comps.empty()) return true;
  Resolve(g_proc->host_game_dir, comps, comps.size(), &spelled);
  const std::string line = RelativeInstall(spelled, spelled.size()) + "\n";
  // Not into the empty mount point of a data disk that went away.
  if (const int error = MakeDirs(DataDir())) {
    errno = error;
    return false;
  }
  const int fd = open(GoneFile().c_str(), O_RDWR | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return false;
  // One copy of the game at a time mends and adds, so that none cuts a
  // line another is adding.
  while (flock(fd, LOCK_EX) != 0 && errno == EINTR) {
  }
  const off_t size = EndedLength(fd);
  bool ok = size >= 0;
  int err = errno;
  if (ok) {
    const ssize_t n = write(fd, line.data(), line.size());
    ok = n == ssize_t(line.size());
    err = n < 0 ? errno : ENOSPC;
    // Kept on the disk before the overlay copy it hides is removed.
    if (ok && fsync(fd) != 0) {
      ok = false;
      err = errno;
    }
    // A line the disk took in part (full) would join the next one added:
    // the list is cut back to what it held.
    if (!ok && ftruncate(fd, size) == 0) fsync(fd);
  }
  close(fd);
  if (!ok) errno = err;
  return ok;
}

bool WriteAllowed(const std::string& host_path) {
  // The data folder and the folders above it were held to the rule at start.
  const std::string why = WriteRefusal(host_path, "the game's file", DataDir());
  if (why.empty()) return true;
  static std::mutex mu;
  static auto& said = *new std::set<std::string>;
  std::lock_guard lock(mu);
  if (said.insert(why).second) WarnF("not writing there: %s\n", why.c_str());
  return false;
}

bool InstallOnly(const std::string& guest_path) {
  return HostPath(guest_path, PathAccess::Read) != HostPath(guest_path, PathAccess::Write);
}

namespace hle {
uint32_t ErrnoToWin(int e) {
  switch (e) {
    case ENOENT: return 2;
    case EEXIST: return 80;
    case ENOTDIR: return 3;
    // Out of descriptors, this process's or the system's.
    case EMFILE:
    case ENFILE: return 4;
    case ENOMEM: return 8;
    // A file that may not grow (a size limit), or the user's quota used
    // up, is as full as the disk.
    case ENOSPC:
    case EDQUOT:
    case EFBIG: return 112;
    case ENAMETOOLONG: return 206;
    case EFAULT: return 998;
    case EPIPE: return 232;  // ERROR_NO_DATA: the pipe's reader has closed it
    case ENODEV: return 21;  // ERROR_NOT_READY: the data folder's disk is gone (MakeDirs)
    default: return 5;
  }
}
}  // namespace hle

// ---- Handlers.
namespace {

using hle::Arg;

uint32_t hle_GetCurrentDirectoryA(Ctx& c) { return hle::CopyOut(Arg(c, 1), Arg(c, 0), GuestCurrentDir()); }

uint32_t hle_SetCurrentDirectoryA(Ctx& c) {
  // A NULL or empty name names no folder, not the current one.
  if (Arg(c, 0) == 0 || Rd8(Arg(c, 0)) == 0) return hle::Fail(3);
  const std::string name = GStr(Arg(c, 0));
  if (!ValidGuestPath(name)) {
    hle::SetLastError(123);
    return 0;
  }
  const std::string abs = AbsGuest(name);
  struct stat st;
  if (stat(HostPath(abs, PathAccess::Read).c_str(), &st) != 0) {
    hle::SetLastError(hle::ErrnoToWin(errno));
    return 0;
  }
  if (!S_ISDIR(st.st_mode)) {
    hle::SetLastError(267);
    return 0;
  }
  std::lock_guard lock(g_cwd_mu);
  g_cwd = OpenedPath(abs);
  return 1;
}

// These take a name but open nothing: a NULL one is a bad parameter, not
// the current folder.
bool NullName(uint32_t name_address) {
  if (name_address != 0) return false;
  hle::SetLastError(87);  // ERROR_INVALID_PARAMETER
  return true;
}

uint32_t hle_GetFullPathNameA(Ctx& c) {
  if (NullName(Arg(c, 0))) return 0;
  const uint32_t size = Arg(c, 1), buffer = Arg(c, 2), file_part = Arg(c, 3);
  const std::string abs = AbsGuest(GStr(Arg(c, 0)));
  const uint32_t r = hle::CopyOut(buffer, size, abs);
  if (r == abs.size() && file_part) {
    const size_t cut = abs.rfind('\\');
    Wr32(file_part, cut == std::string::npos || cut + 1 == abs.size() ? 0 : buffer + uint32_t(cut) + 1);
  }
  return r;
}

uint32_t hle_GetLongPathNameA(Ctx& c) {
  if (NullName(Arg(c, 0))) return 0;
  return hle::CopyOut(Arg(c, 1), Arg(c, 2), GStr(Arg(c, 0)));
}

uint32_t hle_GetTempPathA(Ctx& c) {
  const std::string temp = DriveRoot() + "/TEMP";
  if (!Exists(temp)) {
    MakeDirs(temp);
    ForgetListings(temp);
  }
  return hle::CopyOut(Arg(c, 1), Arg(c, 0), "C:\\TEMP\\");
}

// Unique numbers handed out for uUnique 0; a number whose file exists is
// skipped, so a name is never returned for a file that was already there.
std::atomic<uint32_t> g_temp_counter{0};

uint32_t hle_GetTempFileNameA(Ctx& c) {
  if (NullName(Arg(c, 0))) return 0;
  const std::string dir = GStr(Arg(c, 0));
  const std::string prefix = GStr(Arg(c, 1)).substr(0, 3);
  const uint32_t unique = Arg(c, 2), out = Arg(c, 3);
  const std::string sep = !dir.empty() && dir.back() != '\\' ? "\\" : "";
  auto name = [&](uint32_t n) {
    char file[32];
    snprintf(file, sizeof file, "%s%X.TMP", prefix.c_str(), n & 0xFFFF);
    return dir + sep + file;
  };
  if (unique) {
    PutStr(out, name(unique));
    return unique;
  }
  if (!ValidGuestPath(name(1))) {
    hle::SetLastError(123);
    return 0;
  }
  for (int tries = 0; tries < 0x10000; ++tries) {
    const uint32_t n = ++g_temp_counter;
    if ((n & 0xFFFF) == 0) continue;
    const std::string guest = name(n), path = HostPath(guest, PathAccess::Write);
    if (!WriteAllowed(path)) {
      hle::SetLastError(5);
      return 0;
    }
    const int fd = open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0644);
    if (fd < 0) {
      if (errno == EEXIST) continue;
      hle::SetLastError(hle::ErrnoToWin(errno));
      return 0;
    }
    close(fd);
    ForgetListings(path);
    PutStr(out, guest);
    return n;
  }
  hle::SetLastError(80);
  return 0;
}

uint32_t hle_GetDriveTypeA(Ctx&) { return 3; }

uint32_t hle_GetLogicalDriveStringsA(Ctx& c) {
  if (Arg(c, 0) < 5) return 5;
  std::memcpy(GPtr(Arg(c, 1)), "C:\\\0\0", 5);
  return 4;
}

uint32_t hle_GetVolumeInformationA(Ctx& c) {
  const uint32_t name = Arg(c, 1), name_size = Arg(c, 2), serial = Arg(c, 3), max_len = Arg(c, 4),
                 flags = Arg(c, 5), fs = Arg(c, 6), fs_size = Arg(c, 7);
  if (name && name_size) {
    // Cut to the guest's buffer rather than written past it.
    std::string label = win32::Upper(Game().name);
    if (label.size() >= name_size) label.resize(name_size - 1);
    PutStr(name, label);
  }
  if (serial) Wr32(serial, 0x1DEADD51);
  if (max_len) Wr32(max_len, 255);
  if (flags) Wr32(flags, 0x000700FF);
  if (fs && fs_size) {
    std::string ntfs = "NTFS";
    if (ntfs.size() >= fs_size) ntfs.resize(fs_size - 1);
    PutStr(fs, ntfs);
  }
  return 1;
}

uint32_t hle_GetDiskFreeSpaceA(Ctx& c) {
  const std::string root = Arg(c, 0) ? GStr(Arg(c, 0)) : "\\";
  if (root.empty() || AbsGuest(root)[0] != 'C') {
    hle::SetLastError(3);
    return 0;
  }
  struct stat st;
  struct statvfs vfs;
  if (stat(HostPath(root, PathAccess::Read).c_str(), &st) != 0 || statvfs(DriveRoot().c_str(), &vfs) != 0) {
    hle::SetLastError(hle::ErrnoToWin(errno));
    return 0;
  }
  const uint64_t cluster = std::max<uint64_t>(vfs.f_frsize, 512);
  auto cap = [](uint64_t v) { return uint32_t(std::min<uint64_t>(v, 0xFFFFFFFFu)); };
  const uint32_t out[4] = {uint32_t(cluster / 512), 512, cap(uint64_t(vfs.f_bavail) * vfs.f_frsize / cluster),
                           cap(uint64_t(vfs.f_blocks) * vfs.f_frsize / cluster)};
  for (int i = 0; i < 4; ++i)
    if (Arg(c, 1 + i)) Wr32(Arg(c, 1 + i), out[i]);
  return 1;
}

uint32_t hle_GetDiskFreeSpaceExA(Ctx& c) {
  const uint64_t values[3] = {0x200000000ull, 0x1000000000ull, 0x200000000ull};
  for (int i = 0; i < 3; ++i)
    if (Arg(c, 1 + i)) Wr64(Arg(c, 1 + i), values[i]);
  return 1;
}

hle::Registrar r_GetCurrentDirectoryA("kernel32.dll", "GetCurrentDirectoryA", 2, hle_GetCurrentDirectoryA);
hle::Registrar r_SetCurrentDirectoryA("kernel32.dll", "SetCurrentDirectoryA", 1, hle_SetCurrentDirectoryA);
hle::Registrar r_GetFullPathNameA("kernel32.dll", "GetFullPathNameA", 4, hle_GetFullPathNameA);
hle::Registrar r_GetLongPathNameA("kernel32.dll", "GetLongPathNameA", 3, hle_GetLongPathNameA);
hle::Registrar r_GetTempPathA("kernel32.dll", "GetTempPathA", 2, hle_GetTempPathA);
hle::Registrar r_GetTempFileNameA("kernel32.dll", "GetTempFileNameA", 4, hle_GetTempFileNameA);
hle::Registrar r_GetDriveTypeA("kernel32.dll", "GetDriveTypeA", 1, hle_GetDriveTypeA);
hle::Registrar r_GetLogicalDriveStringsA("kernel32.dll", "GetLogicalDriveStringsA", 2, hle_GetLogicalDriveStringsA);
hle::Registrar r_GetVolumeInformationA("kernel32.dll", "GetVolumeInformationA", 8, hle_GetVolumeInformationA);
hle::Registrar r_GetDiskFreeSpaceA("kernel32.dll", "GetDiskFreeSpaceA", 5, hle_GetDiskFreeSpaceA);
hle::Registrar r_GetDiskFreeSpaceExA("kernel32.dll", "GetDiskFreeSpaceExA", 4, hle_GetDiskFreeSpaceExA);

}  // namespace
}  // namespace talvo
