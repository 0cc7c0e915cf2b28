// kernel32: files, folders and folder enumeration on the emulated drive.
// Nothing here creates, truncates, renames or deletes anything in the
// install tree: every change goes through HostPath's write mapping.
#include <errno.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <dirent.h>

#include <algorithm>
#include <cstring>
#include <mutex>
#include <set>
#include <unordered_map>

#include "image/log.h"
#include "runtime/core/hle.h"
#include "runtime/core/lazy_mem.h"
#include "runtime/core/stall.h"
#include "runtime/kernel32/host_names.h"
#include "runtime/kernel32/objects.h"
#include "runtime/platform/platform.h"

namespace talvo {

int FileFd(const KObject* object) {
  if (!object) return -1;
  if (object->type == KObject::Type::StdIo) return static_cast<const StdIoObject*>(object)->fd;
  if (object->type == KObject::Type::File) return static_cast<const FileObject*>(object)->fd;
  return -1;
}

namespace {

// The descriptors of TrackInstallFd with the host file each reads; a leaf
// lock, left to the end of the process like the share-mode table.
struct InstallFd {
  dev_t dev;
  ino_t ino;
  int fd;
};
std::mutex& g_install_mu = *new std::mutex;
auto& g_install_fds = *new std::vector<InstallFd>;

}  // namespace

void TrackInstallFd(int fd) {
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return;
  std::lock_guard lock(g_install_mu);
  g_install_fds.push_back({st.st_dev, st.st_ino, fd});
}

void ForgetInstallFd(int fd) {
  std::lock_guard lock(g_install_mu);
  std::erase_if(g_install_fds, [fd](const InstallFd& e) { return e.fd == fd; });
}

void SwitchToCopy(const std::string& install, const std::string& copy) {
  struct stat from;
  if (stat(install.c_str(), &from) != 0) return;
  {
    std::lock_guard lock(g_install_mu);
    for (const InstallFd& e : g_install_fds) {
      if (e.dev != from.st_dev || e.ino != from.st_ino) continue;
      const int flags = fcntl(e.fd, F_GETFL);
      const int now = flags < 0 ? -1 : open(copy.c_str(), (flags & O_ACCMODE) | O_CLOEXEC);
      if (now < 0) continue;
      const off_t at = lseek(e.fd, 0, SEEK_CUR);
      if (at >= 0) lseek(now, at, SEEK_SET);
      // The descriptor's number stays: whoever holds it now reads the copy,
      // at the position it had.
      if (dup2(now, e.fd) >= 0) fcntl(e.fd, F_SETFD, FD_CLOEXEC);
      close(now);
    }
    std::erase_if(g_install_fds, [&](const InstallFd& e) { return e.dev == from.st_dev && e.ino == from.st_ino; });
  }
  const int fd = open(copy.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return;
  RemapViews(from, fd);
  close(fd);
}

namespace {

using hle::Arg;

constexpr uint32_t kGenericRead = 0x80000000u, kGenericWrite = 0x40000000u;
constexpr uint32_t kFlagOverlapped = 0x40000000u;
enum : uint32_t { kCreateNew = 1, kCreateAlways = 2, kOpenExisting = 3, kOpenAlways = 4, kTruncateExisting = 5 };

using hle::Fail;
uint32_t FailErrno(uint32_t result = 0) { return Fail(hle::ErrnoToWin(errno), result); }
// ERROR_INVALID_NAME: a name with a character Windows refuses.
constexpr uint32_t kInvalidName = 123;
// ERROR_USER_MAPPED_FILE: a file with a mapped view may not be cut.
constexpr uint32_t kUserMappedFile = 1224;
// ERROR_NOACCESS: a buffer that is not all committed memory.
constexpr uint32_t kErrorNoAccess = 998;

bool InInstallTree(const std::string& host_path) {
  const std::string& root = g_proc->host_game_dir;
  return host_path.size() > root.size() && host_path.compare(0, root.size(), root) == 0 &&
         host_path[root.size()] == '/';
}

// A NULL or empty name names no file (ERROR_PATH_NOT_FOUND); it must not
// fall through to the current folder.
bool Nameless(uint32_t name_address) { return name_address == 0 || Rd8(name_address) == 0; }

std::string Parent(const std::string& p) {
  const size_t cut = p.rfind('/');
  return cut == std::string::npos ? std::string() : p.substr(0, cut);
}
std::string LastComponent(const std::string& p) {
  const size_t cut = p.rfind('/');
  return cut == std::string::npos ? p : p.substr(cut + 1);
}

// Whether a guest folder exists: a drive's root and the folders the game
// folder lies in always do (their host folders are made on demand), others
// in either tree of a game folder.
bool GuestFolderExists(const std::string& dir) {
  const std::string abs = OpenedGuestPath(dir);
  if (abs.size() <= 3) return true;
  const std::string lower = names::Fold(abs), game = names::Fold(GuestGameDir());
  if (game.size() > lower.size() && game.compare(0, lower.size(), lower) == 0 && game[lower.size()] == '\\')
    return true;
  struct stat st;
  for (const std::string& host : HostDirs(abs))
    if (stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return true;
  return false;
}

// Whether the folder a guest name lies in exists.
bool FolderOfExists(const std::string& name) {
  const std::string abs = OpenedGuestPath(name);
  return GuestFolderExists(abs.substr(0, std::max<size_t>(abs.rfind('\\'), 3)));
}

// A failed call on a name: a name that is not there in a folder that is not
// there either is ERROR_PATH_NOT_FOUND, as Windows tells them apart.
uint32_t FailMissing(const std::string& name, uint32_t result = 0) {
  const int e = errno;
  if (e == ENOENT && !FolderOfExists(name)) return Fail(3, result);
  return Fail(hle::ErrnoToWin(e), result);
}

// ---- Share modes between the handles of this process.
// Each open with read, write or delete access is checked against the opens
// of the same file still there, both ways: its access against their share
// modes and its share mode against their access. Opens without any of these
// accesses are neither checked nor counted, as on Windows. A file is known
// by the guest name it was opened by, so the install file and the overlay
// copy of a game file are one file.
enum : uint32_t { kShareRead = 1, kShareWrite = 2, kShareDelete = 4, kShareAll = 7 };

uint32_t ShareClasses(uint32_t access) {
  if (access & (0x10000000u | 0x02000000u)) return kShareAll;  // GENERIC_ALL, MAXIMUM_ALLOWED
  uint32_t classes = 0;
  // GENERIC_READ, GENERIC_EXECUTE, FILE_READ_DATA, FILE_EXECUTE.
  if (access & (kGenericRead | 0x20000000u | 0x1u | 0x20u)) classes |= kShareRead;
  // GENERIC_WRITE, FILE_WRITE_DATA, FILE_APPEND_DATA.
  if (access & (kGenericWrite | 0x2u | 0x4u)) classes |= kShareWrite;
  if (access & 0x10000u) classes |= kShareDelete;  // DELETE
  return classes;
}

struct ShareClaim {
  std::string key;  // empty once the name no longer leads to the file
  uint32_t access = 0, share = 0;
  ~ShareClaim();
};

// A leaf lock (a file object may go under the handle table's lock); left
// to the end of the process, since file objects may go after static
// destructors have run.
std::mutex& g_share_mu = *new std::mutex;
auto& g_shares = *new std::unordered_map<std::string, std::vector<ShareClaim*>>;

// Names that lead to one file, whatever their case, share one key.
std::string ShareKey(const std::string& name) { return names::Key(names::ToHost(OpenedGuestPath(name))); }

bool ConflictsLocked(const std::string& key, uint32_t access, uint32_t share) {
  const auto it = g_shares.find(key);
  if (it == g_shares.end()) return false;
  for (const ShareClaim* open : it->second)
    if ((access & ~open->share & kShareAll) || (open->access & ~share & kShareAll)) return true;
  return false;
}

ShareClaim::~ShareClaim() {
  std::lock_guard lock(g_share_mu);
  const auto it = g_shares.find(key);
  if (key.empty() || it == g_shares.end()) return;
  std::vector<ShareClaim*>& opens = it->second;
  opens.erase(std::remove(opens.begin(), opens.end(), this), opens.end());
  if (opens.empty()) g_shares.erase(it);
}

// Counts an open of key unless the opens there forbid it (false).
bool ClaimShare(const std::string& key, uint32_t access, uint32_t share, std::shared_ptr<void>* out) {
  const uint32_t classes = ShareClasses(access);
  if (!classes) return true;
  std::lock_guard lock(g_share_mu);
  if (ConflictsLocked(key, classes, share)) return false;
  auto claim = std::make_shared<ShareClaim>();
  claim->key = key;
  claim->access = classes;
  claim->share = share & kShareAll;
  g_shares[key].push_back(claim.get());
  *out = std::move(claim);
  return true;
}

// The opens of key, or of names below it, now known by the name to (empty:
// the name is gone and its opens no longer meet later opens of it).
void RenameSharesLocked(const std::string& key, const std::string& to) {
  std::vector<std::string> moved;
  for (const auto& entry : g_shares)
    if (entry.first == key || (entry.first.size() > key.size() && entry.first.compare(0, key.size(), key) == 0 &&
                               entry.first[key.size()] == '\\'))
      moved.push_back(entry.first);
  for (const std::string& from : moved) {
    std::vector<ShareClaim*> opens = std::move(g_shares[from]);
    g_shares.erase(from);
    const std::string now = to.empty() ? std::string() : to + from.substr(key.size());
    for (ShareClaim* open : opens) open->key = now;
    if (!now.empty()) {
      std::vector<ShareClaim*>& there = g_shares[now];
      there.insert(there.end(), opens.begin(), opens.end());
    }
  }
}

uint32_t AttributesOf(const struct stat& st, const std::string& name) {
  const bool dir = S_ISDIR(st.st_mode);
  uint32_t a = (st.st_mode & 0200) ? (dir ? 0x10 : 0x80) : (dir ? 0x11 : 0x01);
  if (name.size() > 1 && name[0] == '.' && name != "..") a |= 0x02;
  return a;
}

// The entry name of the host folder dir, listed by its guest name.
void FillFindData(uint32_t out, const std::string& dir, const std::string& name) {
  struct stat st;
  if (stat((dir + "/" + name).c_str(), &st) != 0) std::memset(&st, 0, sizeof st);
  const std::string guest = names::ToGuest(name);
  std::memset(GPtr(out), 0, 320);
  Wr32(out + 0, AttributesOf(st, name));
  Wr64(out + 4, FileTimeOf(platform::ModifiedTime(st)));
  Wr64(out + 12, FileTimeOf(platform::AccessedTime(st)));
  Wr64(out + 20, FileTimeOf(platform::ModifiedTime(st)));
  Wr32(out + 28, uint32_t(uint64_t(st.st_size) >> 32));
  Wr32(out + 32, uint32_t(st.st_size));
  std::memcpy(GPtr(out + 44), guest.data(), std::min<size_t>(guest.size(), 259));
}

// FILE_ATTRIBUTE_READONLY: "Applications can read the file, but cannot
// write to it or delete it." It is kept as the owner's write permission of
// the file in the data folder (or of a game file's overlay copy), so it
// lasts as long as the file. A game file only the install tree has is not
// held read-only: the install tree's modes are the host's, and the game's
// changes go to its overlay copy.
bool ReadOnlyFile(const std::string& name) {
  struct stat st;
  return !InstallOnly(name) && stat(HostPath(name, PathAccess::Read).c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
         !(st.st_mode & 0200);
}

uint32_t hle_CreateFileA(Ctx& c) {
  if (Nameless(Arg(c, 0))) return Fail(3, 0xFFFFFFFFu);
  const std::string name = GStr(Arg(c, 0));
  const uint32_t access = Arg(c, 1), share_mode = Arg(c, 2), disposition = Arg(c, 4), flags = Arg(c, 5);
  // TRUNCATE_EXISTING needs GENERIC_WRITE; the file is left as it is.
  if (disposition == kTruncateExisting && !(access & kGenericWrite)) return Fail(87, 0xFFFFFFFFu);
  if (!ValidGuestPath(name)) return Fail(kInvalidName, 0xFFFFFFFFu);
  std::string path = HostPath(name, PathAccess::Read);
  const bool write = (access & kGenericWrite) != 0;
  int mode = write ? ((access & kGenericRead) ? O_RDWR : O_WRONLY) : O_RDONLY;
  struct stat st;
  const bool existed = stat(path.c_str(), &st) == 0;
  const bool is_dir = existed && S_ISDIR(st.st_mode);
  // No folder is made for a file: a name in a missing folder is not found.
  if (!existed && !FolderOfExists(name)) return Fail(3, 0xFFFFFFFFu);
  if (disposition == kCreateNew && existed) return Fail(80, 0xFFFFFFFFu);
  if (is_dir) return Fail(5, 0xFFFFFFFFu);
  const bool truncates = disposition == kCreateAlways || disposition == kTruncateExisting;
  if (existed && ((ShareClasses(access) & kShareWrite) || truncates) && ReadOnlyFile(name))
    return Fail(5, 0xFFFFFFFFu);
  // Checked before anything is copied, made or cut.
  std::shared_ptr<void> share;
  if (!ClaimShare(ShareKey(name), access, share_mode, &share)) return Fail(32, 0xFFFFFFFFu);
  // A file with a mapped view is not emptied: the view would lose its pages.
  if (truncates && existed && FileHasViews(st)) return Fail(kUserMappedFile, 0xFFFFFFFFu);
  const std::string read_path = path;
  const bool creates = !existed && (disposition == kCreateNew || disposition == kCreateAlways ||
                                    disposition == kOpenAlways);
  // Anything that may create or truncate the file, whatever the access mask,
  // works on the overlay: the install tree is never opened for a change.
  const bool changes = write || creates || (truncates && existed);
  int copy_error = 0;
  if (changes) {
    const bool fresh = truncates || !existed;
    path = HostPath(name, fresh ? PathAccess::Write : PathAccess::ReadWrite, &copy_error);
    if (!WriteAllowed(path)) return Fail(5, 0xFFFFFFFFu);
  }
  int oflags = mode | O_CLOEXEC;
  if (changes) {
    if (creates) oflags |= O_CREAT;
    if (truncates && existed) oflags |= O_TRUNC;
    // An install-only file truncated: its empty overlay copy is the file.
    if (truncates && existed) oflags |= O_CREAT;
    if (oflags & O_CREAT) {
      // A folder made over a file of the path would hide the file.
      if (FileInPath(name)) return Fail(3, 0xFFFFFFFFu);
      MakeDirs(Parent(path));
    }
  }
  const int fd = open(path.c_str(), oflags, 0644);
  if (fd < 0) {
    // An installed file whose overlay copy could not be made (a full data
    // disk) is there: the copy's error, not "not found".
    const int err = errno == ENOENT && copy_error ? copy_error : errno;
    if (g_trace) TraceF("  CreateFileA(%s) -> %s: %s\n", name.c_str(), path.c_str(), strerror(err));
    return Fail(hle::ErrnoToWin(err), 0xFFFFFFFFu);
  }
  if (g_trace) TraceF("  CreateFileA(%s) -> %s\n", name.c_str(), path.c_str());
  if (oflags & O_CREAT) ForgetListings(path);
  // An installed file emptied into its overlay copy: every handle of it
  // reads the emptied file.
  if (truncates && existed && path != read_path) SwitchToCopy(read_path, path);
  hle::SetLastError(existed && (disposition == kCreateAlways || disposition == kOpenAlways) ? 183 : 0);
  auto file = std::make_shared<FileObject>(fd, (flags & kFlagOverlapped) != 0);
  file->share = std::move(share);
  // Read from the install tree until the file gets its overlay copy.
  if (InInstallTree(path)) {
    file->install = true;
    TrackInstallFd(fd);
  }
  return NewHandle(std::move(file));
}

// A write the file cannot take whole (a full disk) fails, its count saying
// what was written, so that a caller checking only the result does not keep
// a cut file as if it were whole.
uint32_t WriteAll(int fd, uint32_t buffer, uint32_t count, uint32_t done) {
  size_t written = 0;
  int err = 0;
  if (count) {
    lazy::Touch(buffer, count);
    // Standard output may be buffered by host code as well.
    if (fd == 1) fflush(stdout);
  }
  while (written < count) {
    const ssize_t n = ::write(fd, GPtr(buffer) + written, count - written);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) {
      err = n < 0 ? errno : ENOSPC;
      break;
    }
    written += size_t(n);
  }
  if (written) stall::FileBytes(written);
  if (done) Wr32(done, uint32_t(written));
  if (err) return Fail(hle::ErrnoToWin(err));
  return 1;
}

uint32_t ReadOrWrite(Ctx& c, bool write) {
  const uint32_t handle = Arg(c, 0), buffer = Arg(c, 1), count = Arg(c, 2), done = Arg(c, 3),
                 overlapped = Arg(c, 4);
  // A socket is a file handle: ReadFile receives and WriteFile sends.
  if (hle::IsSocket(handle)) {
    if (write) return SocketHooks().write_file(handle, buffer, count, done, overlapped);
    return SocketHooks().read_file(handle, buffer, count, done, overlapped);
  }
  const int fd = hle::FdOf(handle);
  if (fd < 0) return Fail(6);
  // Windows checks the whole buffer before it moves a byte: a buffer with an
  // uncommitted page fails with ERROR_NOACCESS, nothing read or written. The
  // host cannot be left to refuse it, since its pages may be larger than the
  // guest's (the count is zeroed first, as ReadFile and WriteFile do). The
  // page states are read while no other thread changes them.
  bool committed;
  {
    std::lock_guard arena(g_proc->allocator.arena_mutex());
    committed = g_proc->memory.IsCommittedRange(buffer, count);
  }
  if (!committed) {
    if (done) Wr32(done, 0);
    return Fail(kErrorNoAccess);
  }
  if (overlapped) return OverlappedIo(handle, write, buffer, count, done, overlapped);
  if (write) return WriteAll(fd, buffer, count, done);
  ssize_t n = 0;
  if (count) {
    lazy::Touch(buffer, count);
    n = ::read(fd, GPtr(buffer), count);
  }
  if (n < 0) return FailErrno();
  if (n > 0) stall::FileBytes(uint64_t(n));
  if (done) Wr32(done, uint32_t(n));
  return 1;
}

uint32_t hle_ReadFile(Ctx& c) { return ReadOrWrite(c, false); }
uint32_t hle_WriteFile(Ctx& c) { return ReadOrWrite(c, true); }

int Whence(uint32_t method) { return method == 0 ? SEEK_SET : method == 1 ? SEEK_CUR : SEEK_END; }

// Moves the position; a position before the start of the file fails with
// ERROR_NEGATIVE_SEEK and leaves it where it was (the host refuses it too).
bool Seek(int fd, int64_t offset, uint32_t method, off_t* pos) {
  *pos = lseek(fd, off_t(offset), Whence(method));
  if (*pos >= 0) return true;
  int64_t base = 0;
  struct stat st;
  if (method == 1)
    base = lseek(fd, 0, SEEK_CUR);
  else if (method != 0)
    base = fstat(fd, &st) == 0 ? st.st_size : 0;
  int64_t target = 0;
  hle::SetLastError(!__builtin_add_overflow(base, offset, &target) && target < 0 ? 131 : 87);
  return false;
}

uint32_t hle_SetFilePointer(Ctx& c) {
  const int fd = hle::FdOf(Arg(c, 0));
  const uint32_t high_ptr = Arg(c, 2), method = Arg(c, 3);
  if (fd < 0) return Fail(6, 0xFFFFFFFFu);
  const int64_t offset = high_ptr ? int64_t((uint64_t(Rd32(high_ptr)) << 32) | Arg(c, 1)) : int64_t(int32_t(Arg(c, 1)));
  if (!high_ptr) {
    // "If lpDistanceToMoveHigh is NULL and the new file position does not
    // fit in a 32-bit value, the function fails": the position stays.
    struct stat st;
    const int64_t base = method == 0 ? 0 : method == 1 ? int64_t(lseek(fd, 0, SEEK_CUR))
                                         : fstat(fd, &st) == 0 ? int64_t(st.st_size) : 0;
    if (base + offset > int64_t(0xFFFFFFFFu)) return Fail(87, 0xFFFFFFFFu);
  }
  off_t pos;
  if (!Seek(fd, offset, Arg(c, 3), &pos)) return 0xFFFFFFFFu;
  if (high_ptr) Wr32(high_ptr, uint32_t(uint64_t(pos) >> 32));
  hle::SetLastError(0);
  return uint32_t(pos);
}

uint32_t hle_SetFilePointerEx(Ctx& c) {
  const int fd = hle::FdOf(Arg(c, 0));
  const uint32_t out = Arg(c, 3);
  if (fd < 0) return Fail(6);
  const int64_t offset = int64_t((uint64_t(Arg(c, 2)) << 32) | Arg(c, 1));
  off_t pos;
  if (!Seek(fd, offset, Arg(c, 4), &pos)) return 0;
  if (out) Wr64(out, uint64_t(pos));
  return 1;
}

uint32_t hle_SetEndOfFile(Ctx& c) {
  const int fd = hle::FdOf(Arg(c, 0));
  if (fd < 0) return Fail(6);
  const off_t pos = lseek(fd, 0, SEEK_CUR);
  if (pos < 0) return FailErrno();
  // SetEndOfFile: while a view of the file is mapped it may grow but not be
  // cut, which would take the view's pages away.
  struct stat st;
  if (fstat(fd, &st) == 0 && pos < st.st_size && FileHasViews(st)) return Fail(kUserMappedFile);
  if (ftruncate(fd, pos) != 0) return FailErrno();
  return 1;
}

uint32_t hle_GetFileSize(Ctx& c) {
  const int fd = hle::FdOf(Arg(c, 0));
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return Fail(6, 0xFFFFFFFFu);
  if (Arg(c, 1)) Wr32(Arg(c, 1), uint32_t(uint64_t(st.st_size) >> 32));
  // A size whose low part is INVALID_FILE_SIZE is told from a failure by
  // GetLastError() == NO_ERROR.
  hle::SetLastError(0);
  return uint32_t(st.st_size);
}

uint32_t hle_GetFileTime(Ctx& c) {
  const int fd = hle::FdOf(Arg(c, 0));
  struct stat st;
  if (fd < 0 || fstat(fd, &st) != 0) return Fail(6);
  if (Arg(c, 1)) Wr64(Arg(c, 1), FileTimeOf(platform::ModifiedTime(st)));
  if (Arg(c, 2)) Wr64(Arg(c, 2), FileTimeOf(platform::AccessedTime(st)));
  if (Arg(c, 3)) Wr64(Arg(c, 3), FileTimeOf(platform::ModifiedTime(st)));
  return 1;
}

uint32_t hle_FlushFileBuffers(Ctx& c) {
  const std::shared_ptr<KObject> o = GetHandle(Arg(c, 0));
  const int fd = FileFd(o.get());
  if (fd < 0) return Fail(6);
  // A file handle must have been opened for writing.
  if (o->type == KObject::Type::File && (fcntl(fd, F_GETFL) & O_ACCMODE) == O_RDONLY) return Fail(5);
  // A flush the disk refuses (full, a server's write failing) fails as the
  // write it finishes would have: the data may not be on the disk. Handles
  // that cannot be synced (a pipe, a console) have nothing to flush.
  int r;
  while ((r = fsync(fd)) != 0 && errno == EINTR) {
  }
  if (r != 0 && errno != EINVAL && errno != EROFS) return FailErrno();
  return 1;
}

uint32_t hle_GetFileAttributesA(Ctx& c) {
  if (Nameless(Arg(c, 0))) return Fail(3, 0xFFFFFFFFu);
  const std::string name = GStr(Arg(c, 0));
  if (!ValidGuestPath(name)) return Fail(kInvalidName, 0xFFFFFFFFu);
  const std::string path = HostPath(name, PathAccess::Read);
  struct stat st;
  if (stat(path.c_str(), &st) != 0) return FailMissing(name, 0xFFFFFFFFu);
  return AttributesOf(st, LastComponent(path));
}

// Only FILE_ATTRIBUTE_READONLY of a file is kept (see ReadOnlyFile); the
// others, and any on a folder, are accepted and not kept.
uint32_t hle_SetFileAttributesA(Ctx& c) {
  if (Nameless(Arg(c, 0))) return Fail(3);
  const std::string name = GStr(Arg(c, 0));
  const bool read_only = (Arg(c, 1) & 0x1) != 0;
  if (!ValidGuestPath(name)) return Fail(kInvalidName);
  struct stat st;
  if (stat(HostPath(name, PathAccess::Read).c_str(), &st) != 0) return FailMissing(name);
  if (!S_ISREG(st.st_mode)) return 1;
  // A game file only the install tree has is never held read-only (see
  // ReadOnlyFile): the attribute set, or cleared where the install copy
  // reads as read-only, is kept by its overlay copy, made here.
  if (InstallOnly(name) && !read_only && (st.st_mode & 0200)) return 1;
  int copy_error = 0;
  const std::string path = HostPath(name, InstallOnly(name) ? PathAccess::ReadWrite : PathAccess::Write, &copy_error);
  if (!WriteAllowed(path)) return Fail(5);
  if (stat(path.c_str(), &st) != 0) return Fail(hle::ErrnoToWin(errno == ENOENT && copy_error ? copy_error : errno));
  const mode_t mode = read_only ? (st.st_mode & 07777 & ~0222) : ((st.st_mode & 07777) | 0200);
  if (chmod(path.c_str(), mode) != 0) return FailErrno();
  return 1;
}

// Whether InstalledPath's answer is a folder of the install tree.
bool InstalledFolder(const std::string& installed) {
  struct stat st;
  return !installed.empty() && stat(installed.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// DeleteFile: "Deletes an existing file" (a folder: ERROR_ACCESS_DENIED).
// A game file the install tree has is hidden from then on, whether or not
// it has an overlay copy (which goes), so that it never comes back.
uint32_t hle_DeleteFileA(Ctx& c) {
  if (Nameless(Arg(c, 0))) return Fail(3);
  const std::string name = GStr(Arg(c, 0));
  if (!ValidGuestPath(name)) return Fail(kInvalidName);
  if (ReadOnlyFile(name)) return Fail(5);
  const std::string path = HostPath(name, PathAccess::Write), key = ShareKey(name);
  const std::string installed = InstalledPath(name);
  if (!WriteAllowed(path)) return Fail(5);
  if (InstalledFolder(installed)) return Fail(5);
  // Deleting opens the file for delete access, sharing everything.
  std::lock_guard lock(g_share_mu);
  if (ConflictsLocked(key, kShareDelete, kShareAll)) return Fail(32);
  if (!installed.empty()) {
    if (!HideInstalled(name)) return FailErrno();
    if (unlink(path.c_str()) != 0 && errno != ENOENT) return FailErrno();
  } else if (unlink(path.c_str()) != 0) {
    return FailMissing(name);
  }
  ForgetListings(path);
  RenameSharesLocked(key, "");
  return 1;
}

uint32_t hle_CopyFileA(Ctx& c) {
  if (Nameless(Arg(c, 0)) || Nameless(Arg(c, 1))) return Fail(3);
  const std::string from_name = GStr(Arg(c, 0)), to_name = GStr(Arg(c, 1));
  const bool fail_if_exists = Arg(c, 2) != 0;
  if (!ValidGuestPath(from_name) || !ValidGuestPath(to_name)) return Fail(kInvalidName);
  const std::string from = HostPath(from_name, PathAccess::Read);
  const std::string to = HostPath(to_name, PathAccess::Write);
  if (!WriteAllowed(to)) return Fail(5);
  struct stat src, dst, dst_read;
  if (stat(from.c_str(), &src) != 0) return FailMissing(from_name);
  const std::string to_read = HostPath(to_name, PathAccess::Read);
  const bool dst_exists = stat(to_read.c_str(), &dst_read) == 0;
  if (dst_exists && fail_if_exists) return Fail(80);
  // A read-only file is not replaced.
  if (dst_exists && ReadOnlyFile(to_name)) return Fail(5);
  // A file copied onto itself would be emptied before it is read.
  if (names::Fold(OpenedGuestPath(from_name)) == names::Fold(OpenedGuestPath(to_name)) ||
      (stat(to.c_str(), &dst) == 0 && dst.st_dev == src.st_dev && dst.st_ino == src.st_ino))
    return Fail(32);
  // The copy reads the one and writes the other: open handles that share
  // no reading of the source or no writing of the target forbid it.
  std::shared_ptr<void> reading, writing;
  if (!ClaimShare(ShareKey(from_name), kGenericRead, kShareAll, &reading) ||
      !ClaimShare(ShareKey(to_name), kGenericWrite, kShareAll, &writing))
    return Fail(32);
  // The target is replaced: not while a view of it is mapped.
  if (dst_exists && FileHasViews(dst_read)) return Fail(kUserMappedFile);
  if (!CopyHostFile(from, to, fail_if_exists)) return errno == EEXIST ? Fail(80) : FailMissing(to_name);
  // An installed file replaced by its overlay copy: its handles read the copy.
  if (dst_exists && to != to_read) SwitchToCopy(to_read, to);
  return 1;
}

// A file moved onto another host disk: copied (its read-only attribute and
// last write time with it), put in place only whole and never over a file,
// then the source removed. On Windows a move between volumes does the same
// (MoveFileEx with MOVEFILE_COPY_ALLOWED: "If the file is successfully
// copied to a different volume and the original file is unable to be
// deleted, the function succeeds leaving the source file intact"), and
// MoveFile refuses to move a folder there, as here (ERROR_NOT_SAME_DEVICE):
// "the MoveFile function will fail on directory moves when the destination
// is on a different volume". 0, or the error.
// Copies the file from to a new file to with its last write time and
// read-only attribute, as a move keeps them: 0, or the error. A file of the
// install tree is never read-only to the game (see ReadOnlyFile), whatever
// the host's mode of it: its copy takes writes.
uint32_t CopyAsMoved(const std::string& from, const std::string& to) {
  struct stat src;
  if (lstat(from.c_str(), &src) != 0) return hle::ErrnoToWin(errno);
  if (!S_ISREG(src.st_mode)) return 17;  // ERROR_NOT_SAME_DEVICE
  if (!CopyHostFile(from, to, true)) return errno == EEXIST ? 183 : hle::ErrnoToWin(errno);
  const struct timespec times[2] = {platform::AccessedTime(src), platform::ModifiedTime(src)};
  utimensat(AT_FDCWD, to.c_str(), times, 0);
  if (!(src.st_mode & 0200) && !InInstallTree(from)) chmod(to.c_str(), src.st_mode & 07777);
  return 0;
}

// The names in a host folder but "." and "..", read whole before the
// caller changes anything there; none where it cannot be opened. With
// seen_only, less what the game deleted or moved away from the install tree.
std::vector<std::string> FolderNames(const std::string& path, bool seen_only) {
  std::vector<std::string> names;
  if (DIR* d = opendir(path.c_str())) {
    while (dirent* e = readdir(d))
      if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0 &&
          !(seen_only && HiddenInstallPath(path + "/" + e->d_name)))
        names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

// Removes a host folder of the data folder and everything in it (a link as
// a link, never what it points to).
void RemoveHostTree(const std::string& path) {
  for (const std::string& name : FolderNames(path, false)) {
    const std::string full = path + "/" + name;
    struct stat st;
    if (lstat(full.c_str(), &st) == 0 && S_ISDIR(st.st_mode))
      RemoveHostTree(full);
    else
      unlink(full.c_str());
  }
  rmdir(path.c_str());
}

// Copies what the game sees in the folder guest_dir (both trees of a game
// folder, less what it deleted) into the empty host folder to, each file
// as a move keeps it: 0, or the error. A name the game cannot spell (one
// outside its code page) is not copied: ERROR_ACCESS_DENIED.
uint32_t CopyFolderAsMoved(const std::string& guest_dir, const std::string& to) {
  std::set<std::string> taken;
  for (const std::string& host : HostDirs(guest_dir)) {
    for (const std::string& name : FolderNames(host, true)) {
      if (!taken.insert(names::Key(name)).second) continue;
      const std::string from = host + "/" + name, guest = names::ToGuest(name);
      if (names::Key(names::ToHost(guest)) != names::Key(name)) return 5;
      struct stat st;
      uint32_t error = 0;
      if (stat(from.c_str(), &st) != 0)
        error = hle::ErrnoToWin(errno);
      else if (!S_ISDIR(st.st_mode))
        error = CopyAsMoved(from, to + "/" + name);
      else if (mkdir((to + "/" + name).c_str(), 0755) != 0)
        error = hle::ErrnoToWin(errno);
      else
        error = CopyFolderAsMoved(guest_dir + "\\" + guest, to + "/" + name);
      if (error) return error;
    }
  }
  return 0;
}

// Moves a folder the install tree has: what the game sees of it copied to
// to, then hidden there and its overlay part removed. 0, or the error.
uint32_t MoveInstalledFolder(const std::string& from_name, const std::string& from, const std::string& to) {
  if (mkdir(to.c_str(), 0755) != 0) return errno == EEXIST ? 183 : hle::ErrnoToWin(errno);
  uint32_t error = CopyFolderAsMoved(from_name, to);
  if (!error && !HideInstalled(from_name)) error = hle::ErrnoToWin(errno);
  if (error) {
    RemoveHostTree(to);
    return error;
  }
  if (!InInstallTree(from)) RemoveHostTree(from);
  return 0;
}

// Renames the folder from_name the install tree has to another case of its
// name, whose host path target is beside from, its overlay part's path.
// The install tree keeps the old spelling, so the folder moves into the
// overlay by the new one, as a move does (MoveInstalledFolder): what the
// game sees in it copied under a name of its own, the overlay part put
// aside, the copy given the new name, then the folder hidden and the old
// part removed: from the copy's rename on, the game sees the folder whole
// by the new spelling. 0, or the error (the folder as it was).
uint32_t CaseRenameInstalledFolder(const std::string& from_name, const std::string& from, const std::string& target) {
  if (InInstallTree(from) || InInstallTree(target)) return 5;
  const std::string copy = from + ".talvo-case-" + std::to_string(getpid()), aside = copy + "-old";
  if (mkdir(copy.c_str(), 0755) != 0) return hle::ErrnoToWin(errno);
  uint32_t error = CopyFolderAsMoved(from_name, copy);
  struct stat st;
  const bool had_part = lstat(from.c_str(), &st) == 0;
  if (!error && had_part && rename(from.c_str(), aside.c_str()) != 0) error = hle::ErrnoToWin(errno);
  if (error) {
    RemoveHostTree(copy);
    return error;
  }
  if (rename(copy.c_str(), target.c_str()) != 0) {
    error = hle::ErrnoToWin(errno);
    RemoveHostTree(copy);
  } else if (!HideInstalled(from_name)) {
    error = hle::ErrnoToWin(errno);
    RemoveHostTree(target);
  }
  if (error) {
    if (had_part) rename(aside.c_str(), from.c_str());
    return error;
  }
  if (had_part) RemoveHostTree(aside);
  return 0;
}

uint32_t MoveAcrossDisks(const std::string& from, const std::string& to) {
  if (const uint32_t error = CopyAsMoved(from, to)) return error;
  unlink(from.c_str());
  return 0;
}

// Renames from to to, a name that differs from it only in case and names
// no other file. Where to is there all the same, the disk takes it for from
// itself (it ignores case; through FUSE even under another inode number),
// and a rename onto it might do nothing or drop the file: the file goes by
// a name of its own in between there.
bool CaseRename(const std::string& from, const std::string& to) {
  struct stat st;
  if (stat(to.c_str(), &st) != 0) return rename(from.c_str(), to.c_str()) == 0;
  const std::string between = from + ".talvo-case-" + std::to_string(getpid());
  if (rename(from.c_str(), between.c_str()) != 0) return false;
  if (rename(between.c_str(), to.c_str()) == 0) return true;
  const int err = errno;
  rename(between.c_str(), from.c_str());
  errno = err;
  return false;
}

// MoveFile: "Moves an existing file or a directory, including its
// children"; the old name is gone after it. A game file the install tree
// has is hidden there from then on (HideInstalled), whether it moves as its
// overlay copy or, unchanged, as a copy of the installed file; a folder the
// install tree has moves as a copy of what the game sees in it.
uint32_t hle_MoveFileA(Ctx& c) {
  if (Nameless(Arg(c, 0)) || Nameless(Arg(c, 1))) return Fail(3);
  const std::string from_name = GStr(Arg(c, 0)), to_name = GStr(Arg(c, 1));
  if (!ValidGuestPath(from_name) || !ValidGuestPath(to_name)) return Fail(kInvalidName);
  const std::string from = HostPath(from_name, PathAccess::Write), from_read = HostPath(from_name, PathAccess::Read);
  const std::string to = HostPath(to_name, PathAccess::Write);
  const std::string to_read = HostPath(to_name, PathAccess::Read), key = ShareKey(from_name);
  const std::string installed = InstalledPath(from_name);
  if (!WriteAllowed(from) || !WriteAllowed(to)) return Fail(5);
  const ListingsForgotten forgotten{{from, to}};
  struct stat st;
  if (InstalledFolder(installed)) {
    const std::string from_abs = names::Fold(OpenedGuestPath(from_name));
    const std::string to_abs = names::Fold(OpenedGuestPath(to_name));
    // Not into itself (as rename refuses it), nor onto a name that is there.
    if (to_abs.compare(0, from_abs.size() + 1, from_abs + "\\") == 0) return Fail(5);
    if (stat(to_read.c_str(), &st) == 0) {
      // The folder itself by another case of its name: Windows gives it the
      // new one (only the last name changes, as for a file below).
      const std::string from_guest = OpenedGuestPath(from_name), to_guest = OpenedGuestPath(to_name);
      if (to_read != from_read || from_guest == to_guest || from_abs != to_abs) return Fail(183);
      const std::string name = names::ToHost(to_guest.substr(to_guest.rfind('\\') + 1));
      // Spelled so already: nothing to copy.
      if (name == from_read.substr(from_read.rfind('/') + 1)) return 1;
      std::lock_guard lock(g_share_mu);
      if (const uint32_t error = CaseRenameInstalledFolder(from_name, from, Parent(from) + "/" + name))
        return Fail(error);
      return 1;
    }
    std::lock_guard lock(g_share_mu);
    if (const uint32_t error = MoveInstalledFolder(from_name, from, to))
      return Fail(error == 2 && !FolderOfExists(to_name) ? 3 : error);
    return 1;
  }
  // Unchanged, it is only in the install tree: it moves as a copy.
  const bool copied = !installed.empty() && from_read != from;
  // The source is opened for delete access, sharing everything.
  std::lock_guard lock(g_share_mu);
  if (ConflictsLocked(key, kShareDelete, kShareAll)) return Fail(32);
  std::string target = to;
  if (stat(to_read.c_str(), &st) == 0) {
    // The same file by another case of its name: Windows gives it the new
    // one. Only the last name changes; the folders keep theirs.
    const std::string from_abs = OpenedGuestPath(from_name), to_abs = OpenedGuestPath(to_name);
    if (to_read != from_read || from_abs == to_abs ||
        names::Key(names::ToHost(from_abs)) != names::Key(names::ToHost(to_abs)))
      return Fail(183);
    target = Parent(from) + "/" + names::ToHost(to_abs.substr(to_abs.rfind('\\') + 1));
    if (!copied) {
      if (!installed.empty() && !HideInstalled(from_name)) return FailErrno();
      if (!CaseRename(from, target)) return FailErrno();
      RenameSharesLocked(key, ShareKey(to_name));
      return 1;
    }
  }
  if (copied) {
    if (const uint32_t error = CopyAsMoved(from_read, target)) {
      if (error == 2 && !FolderOfExists(to_name)) return Fail(3);
      return Fail(error);
    }
    if (!HideInstalled(from_name)) {
      const int err = errno;
      unlink(target.c_str());
      return Fail(hle::ErrnoToWin(err));
    }
    RenameSharesLocked(key, ShareKey(to_name));
    return 1;
  }
  // A changed installed file: hidden first, so that a failed move leaves
  // its overlay copy where it was, the file the game sees.
  if (!installed.empty() && !HideInstalled(from_name)) return FailErrno();
  if (rename(from.c_str(), to.c_str()) != 0) {
    // The source is there: what is missing is the new name's folder.
    if (errno == ENOENT && stat(from.c_str(), &st) == 0) return Fail(3);
    if (errno != EXDEV) return FailMissing(from_name);
    // The game's one drive C: spans two host disks here (a folder of the
    // drive linked to another disk), where a move is not a rename.
    if (const uint32_t error = MoveAcrossDisks(from, to)) return Fail(error);
  }
  RenameSharesLocked(key, ShareKey(to_name));
  return 1;
}

uint32_t hle_CreateDirectoryA(Ctx& c) {
  if (Nameless(Arg(c, 0))) return Fail(3);
  const std::string name = GStr(Arg(c, 0));
  if (!ValidGuestPath(name)) return Fail(kInvalidName);
  struct stat st;
  if (stat(HostPath(name, PathAccess::Read).c_str(), &st) == 0) return Fail(183);
  // A folder made over a file of the path would hide the file.
  if (FileInPath(name) || !FolderOfExists(name)) return Fail(3);
  const std::string path = HostPath(name, PathAccess::Write);
  if (!WriteAllowed(path)) return Fail(5);
  MakeDirs(Parent(path));
  if (mkdir(path.c_str(), 0755) != 0) return errno == EEXIST ? Fail(183) : FailErrno();
  ForgetListings(path);
  return 1;
}

uint32_t hle_RemoveDirectoryA(Ctx& c) {
  if (Nameless(Arg(c, 0))) return Fail(3);
  const std::string name = GStr(Arg(c, 0));
  if (!ValidGuestPath(name)) return Fail(kInvalidName);
  // Not empty in either tree of a game folder: ERROR_DIR_NOT_EMPTY. What
  // the game deleted from the install tree is not there.
  for (const std::string& host : HostDirs(name))
    if (!FolderNames(host, true).empty()) return Fail(145);
  const std::string path = HostPath(name, PathAccess::Write), installed = InstalledPath(name);
  if (!WriteAllowed(path)) return Fail(5);
  const ListingsForgotten forgotten{{path}};
  // A folder of the install tree is hidden, as its deleted files are.
  if (InstalledFolder(installed)) {
    if (!HideInstalled(name)) return FailErrno();
    if (rmdir(path.c_str()) != 0 && errno != ENOENT) return FailErrno();
    return 1;
  }
  if (rmdir(path.c_str()) != 0)
    return errno == ENOTEMPTY || errno == EEXIST ? Fail(145) : FailErrno();
  return 1;
}

// Windows' masks: "*" any run of characters, "?" any one; every other
// character stands for itself (brackets too).
bool MaskMatches(const std::string& mask, const std::string& name) {
  size_t m = 0, n = 0, star = std::string::npos, resume = 0;
  while (n < name.size()) {
    if (m < mask.size() && mask[m] == '*') {
      star = m++;
      resume = n;
    } else if (m < mask.size() && (mask[m] == '?' || mask[m] == name[n])) {
      ++m;
      ++n;
    } else if (star != std::string::npos) {
      m = star + 1;
      n = ++resume;
    } else {
      return false;
    }
  }
  while (m < mask.size() && mask[m] == '*') ++m;
  return m == mask.size();
}

uint32_t hle_FindFirstFileA(Ctx& c) {
  const uint32_t out = Arg(c, 1);
  if (Nameless(Arg(c, 0))) return Fail(3, 0xFFFFFFFFu);
  const std::string abs = AbsGuest(GStr(Arg(c, 0)));
  const size_t cut = abs.rfind('\\');
  std::string dir = abs.substr(0, cut);
  if (dir.size() == 2) dir += "\\";
  // Matched as names are opened: whatever the case of any letter.
  std::string mask = names::Fold(abs.substr(cut + 1));
  if (!ValidGuestPath(dir) || mask.find_first_of(":|") != std::string::npos ||
      std::any_of(mask.begin(), mask.end(), [](char ch) { return static_cast<unsigned char>(ch) < 0x20; }))
    return Fail(kInvalidName, 0xFFFFFFFFu);
  if (mask == "*.*") mask = "*";
  auto find = std::make_shared<FindObject>();
  std::set<std::string> taken;
  int refused = 0;  // a folder that is there but could not be read
  for (const std::string& host : HostDirs(dir)) {
    DIR* d = opendir(host.c_str());
    if (!d) {
      if (errno != ENOENT && errno != ENOTDIR) refused = errno;
      continue;
    }
    // A name is listed once, whichever tree and form of it comes first.
    while (dirent* e = readdir(d))
      if (MaskMatches(mask, names::Fold(names::ToGuest(e->d_name))) && !HiddenInstallPath(host + "/" + e->d_name) &&
          taken.insert(names::Key(e->d_name)).second)
        find->entries.emplace_back(host, e->d_name);
    closedir(d);
  }
  // Out of descriptors is no empty folder.
  if (find->entries.empty() && refused) return Fail(hle::ErrnoToWin(refused), 0xFFFFFFFFu);
  if (find->entries.empty()) {
    // Nothing matched in a folder that is there: not found; no such folder: no path.
    return Fail(GuestFolderExists(dir) ? 2 : 3, 0xFFFFFFFFu);
  }
  FillFindData(out, find->entries[0].first, find->entries[0].second);
  find->next = 1;
  return NewHandle(find);
}

uint32_t hle_FindNextFileA(Ctx& c) {
  const std::shared_ptr<KObject> o = GetHandle(Arg(c, 0));
  if (!o || o->type != KObject::Type::Find) return Fail(6);
  auto* find = static_cast<FindObject*>(o.get());
  if (find->next >= find->entries.size()) return Fail(18);
  const auto& e = find->entries[find->next++];
  FillFindData(Arg(c, 1), e.first, e.second);
  return 1;
}

uint32_t hle_FindClose(Ctx& c) { return CloseHandleValue(Arg(c, 0)) ? 1 : 0; }

hle::Registrar r_CreateFileA("kernel32.dll", "CreateFileA", 7, hle_CreateFileA);
hle::Registrar r_ReadFile("kernel32.dll", "ReadFile", 5, hle_ReadFile);
hle::Registrar r_WriteFile("kernel32.dll", "WriteFile", 5, hle_WriteFile);
hle::Registrar r_SetFilePointer("kernel32.dll", "SetFilePointer", 4, hle_SetFilePointer);
hle::Registrar r_SetFilePointerEx("kernel32.dll", "SetFilePointerEx", 5, hle_SetFilePointerEx);
hle::Registrar r_SetEndOfFile("kernel32.dll", "SetEndOfFile", 1, hle_SetEndOfFile);
hle::Registrar r_GetFileSize("kernel32.dll", "GetFileSize", 2, hle_GetFileSize);
hle::Registrar r_GetFileTime("kernel32.dll", "GetFileTime", 4, hle_GetFileTime);
hle::Registrar r_FlushFileBuffers("kernel32.dll", "FlushFileBuffers", 1, hle_FlushFileBuffers);
hle::Registrar r_GetFileAttributesA("kernel32.dll", "GetFileAttributesA", 1, hle_GetFileAttributesA);
hle::Registrar r_SetFileAttributesA("kernel32.dll", "SetFileAttributesA", 2, hle_SetFileAttributesA);
hle::Registrar r_DeleteFileA("kernel32.dll", "DeleteFileA", 1, hle_DeleteFileA);
hle::Registrar r_CopyFileA("kernel32.dll", "CopyFileA", 3, hle_CopyFileA);
hle::Registrar r_MoveFileA("kernel32.dll", "MoveFileA", 2, hle_MoveFileA);
hle::Registrar r_CreateDirectoryA("kernel32.dll", "CreateDirectoryA", 2, hle_CreateDirectoryA);
hle::Registrar r_RemoveDirectoryA("kernel32.dll", "RemoveDirectoryA", 1, hle_RemoveDirectoryA);
hle::Registrar r_FindFirstFileA("kernel32.dll", "FindFirstFileA", 2, hle_FindFirstFileA);
hle::Registrar r_FindNextFileA("kernel32.dll", "FindNextFileA", 2, hle_FindNextFileA);
hle::Registrar r_FindClose("kernel32.dll", "FindClose", 1, hle_FindClose);

}  // namespace
}  // namespace talvo
