// The kernel objects of files, enumerations, events, mutexes, completion
// ports and file mappings, shared by the kernel32 files that create and use
// them.
#pragma once

#include <deque>
#include <set>
#include <sys/stat.h>
#include <unistd.h>

#include "runtime/kernel32/kernel32.h"

namespace talvo {

// Descriptors of this process that read a game file of the install tree
// (a file or a mapping of it). When the file's copy in the overlay is made,
// SwitchToCopy moves each onto the copy, as handles of one file on Windows
// all see its new bytes; a descriptor is forgotten before it is closed.
void TrackInstallFd(int fd);
void ForgetInstallFd(int fd);

// Whether a view of the host file st is mapped in this process.
bool FileHasViews(const struct stat& st);
// Maps this process's read-only views of the host file from onto the file fd
// (its copy, with the same bytes) at the same addresses and offsets.
void RemapViews(const struct stat& from, int fd);

// An open file; the descriptor is closed with the object's last reference.
struct FileObject : KObject {
  FileObject(int fd_, bool overlapped_) : KObject(Type::File), fd(fd_), overlapped(overlapped_) {}
  ~FileObject() override {
    if (install) ForgetInstallFd(fd);
    if (fd >= 0) close(fd);
  }
  int fd;
  bool overlapped;
  bool install = false;  // opened on the install tree's file (TrackInstallFd)
  // Its place in the share-mode checks between this process's handles,
  // given up with the object (after the descriptor is closed).
  std::shared_ptr<void> share;
  // Bound by CreateIoCompletionPort once, under WaitMutex().
  std::shared_ptr<KObject> port;
  uint32_t key = 0;
};

// A snapshot of a folder listing: (host folder, host entry name).
struct FindObject : KObject {
  FindObject() : KObject(Type::Find) {}
  std::vector<std::pair<std::string, std::string>> entries;
  size_t next = 0;
};

struct EventObject : Waitable {
  EventObject(bool manual, bool initial) : Waitable(Type::Event), manual_reset(manual), signalled(initial) {}
  bool Signalled(uint32_t tid) const override { return signalled || released.count(tid) != 0; }
  bool Acquire(uint32_t tid) override {
    if (!released.erase(tid) && !manual_reset) signalled = false;
    return false;
  }
  void Waiting(uint32_t tid, bool on) override {
    if (on) {
      waiting.insert(tid);
    } else {
      waiting.erase(tid);
      released.erase(tid);
    }
  }
  void Pulse() {
    signalled = false;
    if (manual_reset)
      released.insert(waiting.begin(), waiting.end());
    else if (!waiting.empty())
      released.insert(*waiting.begin());
  }
  bool manual_reset;
  bool signalled;
  std::set<uint32_t> waiting;
  std::set<uint32_t> released;
};

// The flag set once the guest thread tid has ended; tid 0 (a host thread)
// gets none. Called, and the flag read, under WaitMutex().
std::shared_ptr<const bool> ThreadEndedFlag(uint32_t tid);

// Recursive. A mutex whose owner thread ends without releasing it is
// abandoned: free for the next wait, which is told so.
struct MutexObject : Waitable {
  MutexObject() : Waitable(Type::Mutex) {}
  bool Signalled(uint32_t tid) const override { return owner == 0 || owner == tid || OwnerEnded(); }
  bool Acquire(uint32_t tid) override {
    const bool abandoned = OwnerEnded();
    if (owner != tid) {
      owner = tid;
      count = 0;
      owner_ended = ThreadEndedFlag(tid);
    }
    ++count;
    return abandoned;
  }
  bool OwnerEnded() const { return owner != 0 && owner_ended && *owner_ended; }
  uint32_t owner = 0;
  uint32_t count = 0;
  std::shared_ptr<const bool> owner_ended;  // the owner's ThreadEndedFlag
};

struct CompletionPort : KObject {
  struct Packet {
    uint32_t bytes, key, overlapped, status;
  };
  CompletionPort() : KObject(Type::CompletionPort) {}
  std::deque<Packet> queue;  // under WaitMutex()
};

namespace hle {
// The committed guest range of a memory-backed mapping, held by the mapping
// object and by every view of it: released when the last of them goes.
struct MappedMemory {
  explicit MappedMemory(uint32_t b) : base(b) {}
  MappedMemory(const MappedMemory&) = delete;
  MappedMemory& operator=(const MappedMemory&) = delete;
  ~MappedMemory();
  const uint32_t base;
};

struct MappingObject : KObject {
  MappingObject() : KObject(Type::Mapping) {}
  ~MappingObject() override {
    if (install) ForgetInstallFd(fd);
    if (fd >= 0) close(fd);
  }
  int fd = -1;
  bool install = false;  // fd reads the install tree's file (TrackInstallFd)
  uint64_t size = 0;
  bool writable = false;
  std::shared_ptr<MappedMemory> memory;  // memory-backed only
};
}  // namespace hle

// What wsock32 set with SetSocketHandleHooks.
const SocketHandleHooks& SocketHooks();

// The calling guest thread's id (0 on host threads without one).
inline uint32_t CurrentTid() {
  Thread* t = CurrentThread();
  return t ? t->id : 0;
}

// Wakes every waiter after a state change; called without WaitMutex() held.
inline void SignalChanged() { WaitCv().notify_all(); }

// ReadFile and WriteFile with an OVERLAPPED on a handle that is not a socket.
uint32_t OverlappedIo(uint32_t handle, bool write, uint32_t buffer, uint32_t length, uint32_t count_out,
                      uint32_t overlapped);

// The calling thread's ThreadObject, empty when CreateThread did not make
// the thread (or it has finished). Takes WaitMutex().
std::shared_ptr<ThreadObject> CurrentThreadObject();

// Win32 FILETIME of a host time.
inline uint64_t FileTimeOf(const struct timespec& t) {
  return uint64_t(t.tv_sec) * 10000000ull + uint64_t(t.tv_nsec) / 100 + 116444736000000000ull;
}

}  // namespace talvo
