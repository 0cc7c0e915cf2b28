// kernel32: the one handle table of every kernel object, the standard
// handles, the named objects shared by events, mutexes and file mappings,
// and the functions that work on any handle.
#include <map>

#include "runtime/hle.h"
#include "runtime/kernel32.h"
#include "runtime/wsock32_socket.h"

namespace talvo {
namespace {

// Never destroyed: guest threads may still use them while the host exits.
std::mutex g_handles_mu;
auto& g_handles = *new std::map<uint32_t, std::shared_ptr<KObject>>;
// Guarded by g_handles_mu. Values rise by 4 from 0x100 (0x100, 0x104, 0x108), and closing a handle
// does not put its value back for reuse.
uint32_t g_next_handle = 0x100;

// Indexed by host descriptor, 0 to 2; a 0 here means that no handle has been made for that stream
// yet.
std::atomic<uint32_t> g_std_handles[3];

// Guarded by WaitMutex(); an entry stays until the process ends.
auto& g_named = *new std::map<std::string, std::shared_ptr<KObject>>;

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

// The reference is copied under the lock, so the object outlives a CloseHandleValue on another
// thread for as long as the caller keeps it. An unknown or closed handle gives null.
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

// An empty name skips g_named and yields a fresh unnamed object. A known name of the same type
// yields a new handle to the object already there, and the one passed in goes unused; a known name
// of another type fails with 0 and error 6.
uint32_t CreateNamed(uint32_t name_address, const std::shared_ptr<KObject>& object) {
  const std::string name = NameOf(name_address);
  std::shared_ptr<KObject> taken = object;
  bool existed = false;
  if (!name.empty()) {
    std::lock_guard lock(WaitMutex());
    auto it = g_named.find(name);
    if (it == g_named.end()) {
      g_named.emplace(name, object);
    } else if (it->second->type == object->type) {
      taken = it->second;
      existed = true;
    } else {
      hle::SetLastError(6);
      return 0;
    }
  }
  // Success sets the error too: 183 (ERROR_ALREADY_EXISTS) or 0 is how the guest tells an opened
  // object from a new one.
  hle::SetLastError(existed ? 183 : 0);
  return NewHandle(std::move(taken));
}

namespace hle {

int FdOf(uint32_t handle) { return FileFd(GetHandle(handle).get()); }

bool IsSocket(uint32_t handle) {
  const std::shared_ptr<KObject> o = GetHandle(handle);
  return o && o->type == KObject::Type::Socket;
}

uint32_t OpenNamed(uint32_t name_address, KObject::Type type) {
  const std::string name = NameOf(name_address);
  std::lock_guard lock(WaitMutex());
  auto it = g_named.find(name);
  if (it == g_named.end()) {
    SetLastError(2);
    return 0;
  }
  if (it->second->type != type) {
    SetLastError(6);
    return 0;
  }
  // Takes g_handles_mu while WaitMutex() is held, so code holding g_handles_mu must not lock
  // WaitMutex(), or the two could deadlock.
  return NewHandle(it->second);
}

}  // namespace hle

// ---- Handlers.
namespace {

using hle::Arg;

uint32_t hle_GetStdHandle(Ctx& c) {
  const int32_t which = int32_t(Arg(c, 0));
  if (which > -10 || which < -12) return 0xFFFFFFFFu;
  // Maps -10, -11 and -12 to descriptors 0, 1 and 2: STD_OUTPUT_HANDLE is -11, and -10 - (-11) =
  // 1.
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
  // 2 is FILE_TYPE_CHAR and 1 is FILE_TYPE_DISK, so a standard stream counts as a character device
  // even when the host has redirected it.
  return o->type == KObject::Type::StdIo ? 2 : 1;
}

uint32_t hle_GetConsoleMode(Ctx&) {
  hle::SetLastError(6);
  return 0;
}

uint32_t hle_CloseHandle(Ctx& c) {
  // Sockets get the first try; the plain table close runs only when CloseSocketHandle returns
  // false.
  if (CloseSocketHandle(Arg(c, 0)) || CloseHandleValue(Arg(c, 0))) return 1;
  hle::SetLastError(6);
  return 0;
}

// The copy is a second table entry for the same object, so closing either handle leaves the other
// usable.
uint32_t hle_DuplicateHandle(Ctx& c) {
  const uint32_t target = Arg(c, 3);
  std::shared_ptr<KObject> o = GetHandle(Arg(c, 1));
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
