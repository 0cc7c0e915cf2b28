// kernel32: the one handle table of every kernel object, the standard
// handles, the named objects shared by events, mutexes and file mappings,
// and the functions that work on any handle.
//
// A name is seen by the other processes of the same data folder (a second
// copy of the game) through a lock file per name in the folder's
// "named-objects": every process with an open handle of that name holds it
// shared, so a process that finds it held by another knows the name exists
// there. The lock goes with the process's last handle of the name, and with
// the process itself however it ends. A lock file nobody holds is removed:
// by the process whose last handle of the name closes, or (after a process
// that ended holding names) by the next start. Files are made, taken and
// removed only under the folder's guard, so a name another process holds is
// never removed. Waits, and the Open functions, see only the objects of
// their own process.
#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <vector>

#include "image/log.h"
#include "runtime/core/hle.h"
#include "runtime/core/process.h"
#include "runtime/kernel32/kernel32.h"
#include "runtime/kernel32/objects.h"
#include "runtime/platform/platform.h"

namespace talvo {

// The process as a waitable object (wait.cpp).
std::shared_ptr<Waitable> CurrentProcessObject();

namespace {

// Never destroyed: guest threads may still use them while the host exits.
std::mutex g_handles_mu;
auto& g_handles = *new std::map<uint32_t, std::shared_ptr<KObject>>;
uint32_t g_next_handle = 0x100;

std::atomic<uint32_t> g_std_handles[3];

void RemoveUnheld(const std::string& dir, const std::vector<std::string>& files);

// Shared by the handles of one named object in this process (each handle's
// pointer is an alias of it): the name's lock file stays held while one of
// them is open, and goes with the last of them unless another process
// holds it too.
struct NamedHold {
  NamedHold(std::shared_ptr<KObject> o, int fd_, std::string dir_, std::string file_)
      : object(std::move(o)), fd(fd_), dir(std::move(dir_)), file(std::move(file_)) {}
  NamedHold(const NamedHold&) = delete;
  NamedHold& operator=(const NamedHold&) = delete;
  ~NamedHold() {
    if (fd < 0) return;
    ::close(fd);
    RemoveUnheld(dir, {file});
  }
  const std::shared_ptr<KObject> object;
  const int fd;  // -1 when the name could not be held
  const std::string dir, file;  // the lock file's folder and name
};

struct NamedEntry {
  std::shared_ptr<KObject> object;
  std::weak_ptr<NamedHold> hold;
};

// An entry stays until the process ends; its lock file is taken with its
// first handle and released with its last. The mutex is held while the lock
// files are looked at, never while waiting on a guest object.
std::mutex g_named_mu;
auto& g_named = *new std::map<std::string, NamedEntry>;

// Windows' object names are case-sensitive, and a name may start with
// "Global\" or "Local\" for the global or the session namespace (CreateMutex
// and "Kernel object namespaces", Windows docs). A game's processes all run
// in the user's session, where "Local\X" and "X" name one object and
// "Global\X" another.
std::string ObjectName(std::string name) {
  static const std::string local = "Local\\";
  if (name.size() > local.size() && name.compare(0, local.size(), local) == 0) name.erase(0, local.size());
  return name;
}

// The name as one plain file name whatever its bytes, also in a folder that
// ignores case: lower-case letters, digits, '-' and '_' stay and every other
// byte becomes %XX, so nothing climbs out of the folder or names a hidden
// file. A name too long for one file name keeps its start and ends with a
// hash of the whole.
std::string LockFileName(const std::string& name) {
  static const char* hex = "0123456789abcdef";
  constexpr size_t kKept = 160;
  std::string out;
  for (const char c : name) {
    const unsigned char ch = static_cast<unsigned char>(c);
    if ((ch >= 'a' && ch <= 'z') || (ch >= '0' && ch <= '9') || ch == '-' || ch == '_') {
      out += c;
    } else {
      out += '%';
      out += hex[ch >> 4];
      out += hex[ch & 15];
    }
  }
  if (out.size() > kKept) {
    uint64_t h = 14695981039346656037ull;  // FNV-1a
    for (const char c : name) h = (h ^ static_cast<unsigned char>(c)) * 1099511628211ull;
    out.resize(kKept);
    out += '~';
    for (int shift = 60; shift >= 0; shift -= 4) out += hex[(h >> shift) & 15];
  }
  return out;
}

const char* KindText(KObject::Type type) {
  switch (type) {
    case KObject::Type::Event: return "event";
    case KObject::Type::Mutex: return "mutex";
    case KObject::Type::Mapping: return "mapping";
    default: return "other";
  }
}

void NamesUnseen(const std::string& what, int error) {
  static bool warned = false;
  if (warned) return;
  warned = true;
  WarnF("%s: %s; named objects are not seen by other copies of the game\n", what.c_str(), std::strerror(error));
}

std::string NamesFolder() { return DataDir() + "/named-objects"; }

// The folder's guard, locked: its descriptor (closed to let go), or -1.
int LockGuard(const std::string& dir) {
  const int guard = ::open((dir + "/.guard").c_str(), O_RDONLY | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (guard >= 0 && !platform::LockFile(guard, platform::FileLock::Exclusive, true)) {
    const int error = errno;
    ::close(guard);
    errno = error;
    return -1;
  }
  return guard;
}

// Removes those of the lock files that no process holds.
void RemoveUnheld(const std::string& dir, const std::vector<std::string>& files) {
  const int guard = LockGuard(dir);
  if (guard < 0) return;  // nothing was made without it
  for (const std::string& file : files) {
    const std::string path = dir + "/" + file;
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    if (platform::LockFile(fd, platform::FileLock::Exclusive, false)) ::unlink(path.c_str());
    ::close(fd);
  }
  ::close(guard);
}

// Holds the name's lock file shared: the descriptor, or -1. *elsewhere when
// another process holds the name, *clash when it holds it for another kind.
// Lock files are tried under the folder's guard, so that finding a name free
// and taking it is one step for the other processes.
int HoldName(const std::string& dir, const std::string& file, KObject::Type type, bool* elsewhere, bool* clash) {
  MakeDirs(dir);
  const int guard = LockGuard(dir);
  if (guard < 0) {
    NamesUnseen(dir, errno);
    return -1;
  }
  const std::string path = dir + "/" + file, kind = KindText(type);
  int fd = ::open(path.c_str(), O_RDWR | O_CREAT | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) {
    NamesUnseen(path, errno);
  } else if (platform::LockFile(fd, platform::FileLock::Exclusive, false)) {
    // Nobody holds it: ours now, with the kind the others compare with.
    // Never cut to 0 bytes: ext4 then writes the file out at its close.
    const ssize_t n = ssize_t(kind.size());
    if (::pwrite(fd, kind.data(), kind.size(), 0) != n || ::ftruncate(fd, off_t(n)) != 0)
      NamesUnseen(path, errno);
  } else if (errno == EWOULDBLOCK) {
    *elsewhere = true;
    char buf[16];
    const ssize_t n = ::pread(fd, buf, sizeof buf, 0);
    *clash = n > 0 && std::string(buf, size_t(n)) != kind;  // an empty file names no kind
  } else {
    NamesUnseen(path, errno);
    ::close(fd);
    fd = -1;
  }
  if (fd >= 0 && (*clash || !platform::LockFile(fd, platform::FileLock::Shared, false))) {
    ::close(fd);
    fd = -1;
  }
  ::close(guard);
  return fd;
}

// The hold of an object of this process's table, taken again when its
// handles were all closed. Called under g_named_mu.
std::shared_ptr<NamedHold> HoldOf(const std::string& name, NamedEntry& entry) {
  std::shared_ptr<NamedHold> hold = entry.hold.lock();
  if (!hold) {
    bool elsewhere = false, clash = false;
    const std::string dir = NamesFolder(), file = LockFileName(name);
    hold = std::make_shared<NamedHold>(entry.object, HoldName(dir, file, entry.object->type, &elsewhere, &clash),
                                       dir, file);
    entry.hold = hold;
  }
  return hold;
}

// A handle for the object that keeps its name held.
uint32_t NewNamedHandle(const std::shared_ptr<NamedHold>& hold) {
  return NewHandle(std::shared_ptr<KObject>(hold, hold->object.get()));
}

}  // namespace

KObject::~KObject() = default;
bool Waitable::Acquire(uint32_t) { return false; }
void Waitable::Waiting(uint32_t, bool) {}

uint32_t NewHandle(std::shared_ptr<KObject> object) {
  std::lock_guard lock(g_handles_mu);
  const uint32_t h = g_next_handle;
  g_next_handle += 4;
  g_handles[h] = std::move(object);
  return h;
}

std::shared_ptr<KObject> GetHandle(uint32_t handle) {
  std::lock_guard lock(g_handles_mu);
  auto it = g_handles.find(handle);
  return it == g_handles.end() ? nullptr : it->second;
}

bool CloseHandleValue(uint32_t handle) {
  std::shared_ptr<KObject> dropped;  // destroyed after the lock is released
  std::lock_guard lock(g_handles_mu);
  auto it = g_handles.find(handle);
  if (it == g_handles.end()) return false;
  dropped.swap(it->second);
  g_handles.erase(it);
  return true;
}

std::mutex& WaitMutex() {
  static auto* mu = new std::mutex;
  return *mu;
}

std::condition_variable& WaitCv() {
  static auto* cv = new std::condition_variable;
  return *cv;
}

void GuestSyncFence() { std::atomic_thread_fence(std::memory_order_seq_cst); }

std::string NameOf(uint32_t address) { return GStr(address); }

uint32_t CreateNamed(uint32_t name_address, const std::shared_ptr<KObject>& object) {
  const std::string name = ObjectName(NameOf(name_address));
  if (name.empty()) {
    hle::SetLastError(0);
    return NewHandle(object);
  }
  std::shared_ptr<NamedHold> hold;
  bool existed = false;
  {
    std::lock_guard lock(g_named_mu);
    auto it = g_named.find(name);
    if (it != g_named.end()) {
      if (it->second.object->type != object->type) {
        hle::SetLastError(6);
        return 0;
      }
      hold = HoldOf(name, it->second);
      existed = true;
    } else {
      // Another copy of the game may hold the name: CreateMutex and the
      // others then give a handle with ERROR_ALREADY_EXISTS (183), or fail
      // with ERROR_INVALID_HANDLE (6) when it names another kind (Windows
      // docs).
      bool clash = false;
      const std::string dir = NamesFolder(), file = LockFileName(name);
      const int fd = HoldName(dir, file, object->type, &existed, &clash);
      if (clash) {
        hle::SetLastError(6);
        return 0;
      }
      hold = std::make_shared<NamedHold>(object, fd, dir, file);
      g_named.emplace(name, NamedEntry{object, hold});
    }
  }
  hle::SetLastError(existed ? 183 : 0);
  return NewNamedHandle(hold);
}

void RemoveUnheldNames() {
  const std::string dir = NamesFolder();
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  std::vector<std::string> files;
  while (dirent* e = readdir(d))
    if (e->d_name[0] != '.') files.push_back(e->d_name);  // ".guard" stays
  closedir(d);
  if (!files.empty()) RemoveUnheld(dir, files);
}

namespace {
constinit SocketHandleHooks g_socket_hooks;
}  // namespace

void SetSocketHandleHooks(const SocketHandleHooks& hooks) { g_socket_hooks = hooks; }

const SocketHandleHooks& SocketHooks() { return g_socket_hooks; }

namespace hle {

int FdOf(uint32_t handle) { return FileFd(GetHandle(handle).get()); }

bool IsSocket(uint32_t handle) {
  const std::shared_ptr<KObject> o = GetHandle(handle);
  return o && o->type == KObject::Type::Socket;
}

uint32_t OpenNamed(uint32_t name_address, KObject::Type type) {
  const std::string name = ObjectName(NameOf(name_address));
  std::lock_guard lock(g_named_mu);
  auto it = g_named.find(name);
  if (it == g_named.end()) {
    SetLastError(2);
    return 0;
  }
  if (it->second.object->type != type) {
    SetLastError(6);
    return 0;
  }
  return NewNamedHandle(HoldOf(name, it->second));
}

}  // namespace hle

// ---- Handlers.
namespace {

using hle::Arg;

uint32_t hle_GetStdHandle(Ctx& c) {
  const int32_t which = int32_t(Arg(c, 0));
  if (which > -10 || which < -12) return 0xFFFFFFFFu;
  const int fd = -10 - which;
  std::atomic<uint32_t>& word = g_std_handles[fd];
  if (word.load() == 0) word.store(NewHandle(std::make_shared<StdIoObject>(fd)));
  return word.load();
}

uint32_t hle_SetStdHandle(Ctx&) { return 1; }

uint32_t hle_GetFileType(Ctx& c) {
  const std::shared_ptr<KObject> o = GetHandle(Arg(c, 0));
  if (!o) {
    hle::SetLastError(6);
    return 0;
  }
  return o->type == KObject::Type::StdIo ? 2 : 1;
}

uint32_t hle_GetConsoleMode(Ctx&) {
  hle::SetLastError(6);
  return 0;
}

uint32_t hle_CloseHandle(Ctx& c) {
  const SocketHandleHooks& sockets = SocketHooks();
  if ((sockets.close && sockets.close(Arg(c, 0))) || CloseHandleValue(Arg(c, 0))) return 1;
  hle::SetLastError(6);
  return 0;
}

// "GetCurrentThread": a pseudo handle duplicated is a real handle to the
// thread (or process), usable by other threads. DUPLICATE_CLOSE_SOURCE (1)
// closes the source handle, also when the duplicate cannot be made.
uint32_t hle_DuplicateHandle(Ctx& c) {
  const uint32_t source = Arg(c, 1), target = Arg(c, 3), options = Arg(c, 6);
  std::shared_ptr<KObject> o;
  if (source == kCurrentThread)
    o = CurrentThreadObject();
  else if (source == kCurrentProcess)
    o = CurrentProcessObject();
  else
    o = GetHandle(source);
  if ((options & 1) && source != kCurrentThread && source != kCurrentProcess) CloseHandleValue(source);
  if (!o) {
    hle::SetLastError(6);
    return 0;
  }
  if (target) Wr32(target, NewHandle(std::move(o)));
  return 1;
}

hle::Registrar r_GetStdHandle("kernel32.dll", "GetStdHandle", 1, hle_GetStdHandle);
hle::Registrar r_SetStdHandle("kernel32.dll", "SetStdHandle", 2, hle_SetStdHandle);
hle::Registrar r_GetFileType("kernel32.dll", "GetFileType", 1, hle_GetFileType);
hle::Registrar r_GetConsoleMode("kernel32.dll", "GetConsoleMode", 2, hle_GetConsoleMode);
hle::Registrar r_CloseHandle("kernel32.dll", "CloseHandle", 1, hle_CloseHandle);
hle::Registrar r_DuplicateHandle("kernel32.dll", "DuplicateHandle", 7, hle_DuplicateHandle);

}  // namespace
}  // namespace talvo
