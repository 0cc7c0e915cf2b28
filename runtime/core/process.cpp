#include "runtime/core/process.h"

#include <fcntl.h>
#include <fenv.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cctype>
#include <cerrno>
#include <cstdarg>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <random>
#include <thread>

#include "image/log.h"
#include "runtime/core/dispatch.h"
#include "runtime/core/guest_heap.h"
#include "runtime/core/hle.h"
#include "runtime/core/stall.h"
#include "runtime/core/thread_stop.h"
#include "runtime/core/watchdog.h"
#include "runtime/platform/platform.h"
#include "x87/run.h"
#include "x87/x87.h"

namespace talvo {

GuestProcess* g_proc = nullptr;
uint8_t* g_guest_base = nullptr;
thread_local constinit Thread* t_current TALVO_RUNTIME_TLS = nullptr;

namespace hle {
std::recursive_mutex g_loader_mu;
}  // namespace hle

namespace {

constinit SystemHooks g_system;

constexpr uint32_t kThunkEnd = 0x7F100000u;
constexpr size_t kHostStackSize = 0x10000000;  // 256 MiB for every thread running guest code
constexpr size_t kSignalStackSize = 0x1000000;
// The calling thread's alternate signal stack, once installed.
thread_local constinit void* t_signal_stack TALVO_RUNTIME_TLS = nullptr;

// Written before the main guest thread starts, read by its trampoline.
Thread* g_main_thread = nullptr;
uint32_t g_main_entry = 0;
uint32_t g_main_exit = 0;
bool g_main_ended_process = false;
std::atomic<bool> g_started{false};

// The end of the process. Counted threads still alive, the thread that ends
// the process (once set, for the rest of the run), and the code RunProcess
// returns when a thread other than the main one ended it.
std::mutex g_end_mu;
std::condition_variable g_end_cv;
int g_live = 0;
Thread* g_ending = nullptr;
bool g_end_code_set = false;
uint32_t g_end_code = 0;
// How long the end of the process waits for the other threads: one in a host
// call that does not return (a blocking read) cannot be ended, but it runs
// no guest code again either.
constexpr auto kEndWait = std::chrono::seconds(5);

void Uncount(Thread* t) {
  {
    std::lock_guard lock(g_end_mu);
    if (!t->counted) return;
    t->counted = false;
  }
  g_end_cv.notify_all();
}

// Records of finished threads stay: other threads may still read them, and
// detached threads may outlive the host's exit handlers.
std::mutex g_threads_mu;
auto& g_threads = *new std::map<uint32_t, std::unique_ptr<Thread>>;
uint32_t g_next_teb = kFirstTeb + 0x1000;
// Environment blocks of released threads, handed out again first; below the
// floor lie the import thunks' region and fixed ranges.
auto& g_free_tebs = *new std::vector<uint32_t>;
constexpr uint32_t kTebFloor = 0x7F400000;

// Environment blocks lie outside every reservation, so their pages change
// on the arena itself, but under the allocator's lock like every other
// change: with 16 KiB host pages four blocks share a host page, and a
// decommit that saw a neighbour not yet marked committed would replace the
// host page under it.
bool CommitTeb(uint32_t teb) {
  std::lock_guard arena(g_proc->allocator.arena_mutex());
  return g_proc->memory.Commit(teb, 0x1000, Prot::ReadWrite);
}
void DecommitTeb(uint32_t teb, bool zero) {
  std::lock_guard arena(g_proc->allocator.arena_mutex());
  g_proc->memory.Decommit(teb, 0x1000, zero);
}

// A setting is on when unset or empty, off when its text begins with '0'.
bool SwitchOn(const char* setting) {
  const char* v = Env(setting);
  return !v || v[0] != '0';
}

void* MapHostStack() {
  void* p = mmap(nullptr, kHostStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  return p == MAP_FAILED ? nullptr : p;
}

uint32_t RunGuestThread(Thread* t, uint32_t entry, const uint32_t* parameter) {
  std::atomic_thread_fence(std::memory_order_seq_cst);
  t_current = t;
  CheckHostFp();
  InstallSignalStack();
  RegisterGuestHostThread("guest", t->id);
  HostThreadStarted(t);
  uint32_t code;
  bool returned = false;
  try {
    if (parameter) {
      code = CallGuest(t->ctx, entry, {*parameter});
    } else {
      g_system.load_static_imports(t->ctx);
      code = CallGuest(t->ctx, entry, {});
      returned = true;
    }
  } catch (const GuestThreadExit& e) {
    code = e.code;
  }
  // The return from the entry point ends the process, as the C runtime's
  // exit does; the end of any thread does when it was the last. The thread
  // stays counted while it ends the process.
  const bool is_main = parameter == nullptr;
  bool ends_process;
  {
    std::lock_guard lock(g_end_mu);
    ends_process = !g_ending && t->counted && ((is_main && returned) || g_live == 1);
    if (!ends_process && t->counted) --g_live;
  }
  if (ends_process) {
    if (!returned) {
      // Ended deep in its calls: the DLLs' entry points run on a fresh
      // stack top with no exception frame.
      t->ctx.esp = t->stack_high - 16;
      Wr32(t->teb + kTebExceptionList, 0xFFFFFFFFu);
    }
    try {
      EndGuestProcess(t->ctx, code);
      if (is_main) {
        g_main_ended_process = true;
        return code;
      }
      {
        std::lock_guard lock(g_end_mu);
        g_end_code = code;
        g_end_code_set = true;
      }
      g_end_cv.notify_all();
      // RunProcess returns the code and the host process ends.
      for (;;) pause();
    } catch (const GuestThreadExit&) {
      // Another thread ends the process: this one ends as any other.
      std::lock_guard lock(g_end_mu);
      --g_live;
    }
  }
  g_system.thread_finished(t->id, code);
  HostThreadEnded(t);
  Uncount(t);
  return code;
}

void GuestMainTrampoline() { g_main_exit = RunGuestThread(g_main_thread, g_main_entry, nullptr); }

struct HostStart {
  Thread* thread;
  uint32_t entry;
  uint32_t parameter;
  void (*service)(Thread*);
};

// Gives the ending thread's signal stack back: a game that makes threads
// all evening would otherwise keep one per thread that ever ran. Disabled
// first, so that no signal is delivered onto unmapped memory.
void RemoveSignalStack() {
  if (!t_signal_stack) return;
  stack_t ss{};
  ss.ss_flags = SS_DISABLE;
  if (sigaltstack(&ss, nullptr) != 0) return;
  munmap(t_signal_stack, kSignalStackSize);
  t_signal_stack = nullptr;
}

void* HostThreadMain(void* arg) {
  std::unique_ptr<HostStart> s(static_cast<HostStart*>(arg));
  if (s->service) {
    t_current = s->thread;
    CheckHostFp();
    InstallSignalStack();
    RegisterGuestHostThread("service", s->thread->id);
    hle::t_hle_depth = 1;
    s->service(s->thread);
  } else {
    RunGuestThread(s->thread, s->entry, &s->parameter);
  }
  RemoveSignalStack();
  return nullptr;
}

// False when the host refuses a thread (`ulimit -u`, address space): the
// caller answers as Windows does when it has no memory for one.
bool StartDetached(HostStart* s) {
  pthread_attr_t attr;
  pthread_attr_init(&attr);
  pthread_attr_setdetachstate(&attr, PTHREAD_CREATE_DETACHED);
  pthread_attr_setstacksize(&attr, kHostStackSize);
  pthread_t tid;
  const int r = pthread_create(&tid, &attr, HostThreadMain, s);
  pthread_attr_destroy(&attr);
  if (r == 0) return true;
  delete s;
  return false;
}

// A write past the file-size limit (`ulimit -f`) then fails with EFBIG,
// which the file calls answer as a full disk, where the signal's default
// action would end the game without a word and its file cut.
void IgnoreFileSizeSignal() { signal(SIGXFSZ, SIG_IGN); }

// The host address space already in use, in bytes (0 where unknown): the
// kernel's own figure in KiB (VmSize), not statm's count of pages, whose unit
// is the kernel's page, which the page size the process is told need not be
// (a library that gives a process another host's page rules says 16 KiB
// where the kernel counts 4 KiB).
uint64_t AddressSpaceInUse() {
  FILE* f = std::fopen("/proc/self/status", "r");
  if (!f) return 0;
  char line[256];
  unsigned long long kib = 0;
  while (std::fgets(line, sizeof line, f))
    if (std::sscanf(line, "VmSize: %llu kB", &kib) == 1) break;
  std::fclose(f);
  return kib * 1024;
}

// The executable is the user's input: what is wrong with it is one line
// that names it, like the launcher's other refusals of what it was given,
// not a crash report.
[[noreturn]] void RefuseExe(const std::string& path, const std::string& what) {
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s: %s\n", platform::ProgramName(), path.c_str(), what.c_str());
  std::fflush(stderr);
  _exit(2);
}

// The value of a floating-point expression computed at run time.
template <typename T>
T Opaque(T v) {
  volatile T x = v;
  return x;
}

}  // namespace

const GameConfig& Game() { return g_proc->config; }

namespace {
// Added from static constructors and run from a crash report: a fixed
// table, no allocation.
constexpr int kMaxExitFlushes = 8;
void (*g_exit_flushes[kMaxExitFlushes])() = {};
std::atomic<int> g_exit_flush_count{0}, g_exit_flushes_run{0}, g_exit_flushes_done{0};
}  // namespace

void AddExitFlush(void (*flush)()) {
  const int i = g_exit_flush_count.fetch_add(1);
  if (i >= kMaxExitFlushes) FatalF("AddExitFlush: more than %d exit flushes", kMaxExitFlushes);
  g_exit_flushes[i] = flush;
}

void RunExitFlushes() {
  // Each once: a flush that ends in a crash report does not start again.
  for (int i; (i = g_exit_flushes_run.fetch_add(1)) < g_exit_flush_count.load();) {
    if (g_exit_flushes[i]) g_exit_flushes[i]();
    g_exit_flushes_done.fetch_add(1);
  }
}

void FinishExitFlushes() {
  RunExitFlushes();
  for (int waited_ms = 0; waited_ms < 10000; waited_ms += 10) {
    if (g_exit_flushes_done.load() >= g_exit_flush_count.load()) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
}

int HostExitStatus(uint32_t code) { return code != 0 && (code & 0xFF) == 0 ? 1 : int(code & 0xFF); }

const char* Env(const char* setting) {
  if (!g_proc) return nullptr;
  std::string var;
  for (unsigned char ch : g_proc->config.name) var += char(std::toupper(ch));
  var += '_';
  var += setting;
  return std::getenv(var.c_str());
}

Thread* CurrentThread() { return t_current; }

namespace {

std::string DataDirOf(const std::string& name) {
  // The host's rules say where; a user without a home folder still gets one.
  const std::string base = platform::UserDataFolder();
  return (base.empty() ? std::string("/tmp") : base) + "/" + name;
}

std::string ParentOf(const std::string& path) {
  size_t end = path.size();
  while (end > 1 && path[end - 1] == '/') --end;
  const size_t slash = path.rfind('/', end - 1);
  if (slash == std::string::npos || slash == 0) return "/";
  return path.substr(0, slash);
}

// Why the folder (or link) at path, met on the way to the data folder, lets
// someone else than the user change what the data folder holds; empty when
// it does not.
std::string Untrusted(const std::string& folder, const std::string& path, const struct stat& st,
                      const char* goal = "the data folder") {
  const uid_t me = getuid();
  const bool link = S_ISLNK(st.st_mode);
  const bool foreign = st.st_uid != me && st.st_uid != 0;
  // A link's own mode means nothing; a sticky folder (as /tmp) lets nobody
  // rename or remove what another user made in it.
  const bool open = !link && (st.st_mode & (S_IWGRP | S_IWOTH)) && !(st.st_mode & S_ISVTX);
  if (!foreign && !open) return {};
  const std::string what = path == folder ? std::string(goal) + " " + folder
                                          : std::string(link ? "the link " : "the folder ") + path +
                                                " on the way to " + goal + " " + folder;
  char mode[8];
  std::snprintf(mode, sizeof mode, "%04o", unsigned(st.st_mode & 07777));
  if (foreign)
    return what + " is owned by user " + std::to_string(st.st_uid) + " (mode " + mode +
           "), not by you: use a folder of your own (chown it or choose another)";
  // On a disk whose modes are set when it is mounted (exFAT, FAT, NTFS
  // mounted without a umask) chmod changes nothing: say what works there.
  if (platform::ModesSetAtMount(path))
    return what + " is writable by others (owner user " + std::to_string(st.st_uid) + ", mode " + mode +
           ") on a disk that gives every file its mode when it is mounted: use a folder of your own (mount the disk "
           "with your umask, such as umask=077, or choose a folder on another disk)";
  return what + " is writable by others (owner user " + std::to_string(st.st_uid) + ", mode " + mode +
         "): use a folder of your own (chmod go-w it or choose another)";
}

}  // namespace

std::string DataDir() { return DataDirOf(g_proc ? g_proc->config.name : std::string()); }

std::string DataDirRefusal(const std::string& name) {
  const std::string folder = DataDirOf(name);
  // A folder still to be made is made inside the nearest one that exists.
  std::string start = folder;
  struct stat st;
  while (::lstat(start.c_str(), &st) != 0) {
    // A path that cannot be looked at fails where it is used, with its reason.
    if (errno != ENOENT || start == "/") return {};
    start = ParentOf(start);
  }
  std::vector<std::string> walks = {start};
  if (char* real = ::realpath(start.c_str(), nullptr)) {
    if (start != real) walks.push_back(real);
    std::free(real);
  }
  for (const std::string& from : walks)
    for (std::string path = from;; path = ParentOf(path)) {
      if (::lstat(path.c_str(), &st) != 0) return {};
      if (std::string why = Untrusted(folder, path, st); !why.empty()) return why;
      if (path == "/") break;
    }
  // The registry file is written wherever a link there leads.
  return WriteRefusal(folder + "/registry.txt", "the registry file", folder);
}

std::string WriteRefusal(const std::string& path, const char* goal, const std::string& held) {
  // The names still to look up, the next one last.
  std::vector<std::string> rest;
  auto push = [&rest](const std::string& p) {
    std::vector<std::string> names;
    for (size_t at = 0; at <= p.size();) {
      const size_t end = std::min(p.find('/', at), p.size());
      names.push_back(p.substr(at, end - at));
      at = end + 1;
    }
    rest.insert(rest.end(), names.rbegin(), names.rend());
  };
  // Every folder a name is looked up in is held to the rule before the
  // lookup, from / on (or from a folder held already, whose path was held
  // when it was): a link's target starts over from / or from the folder
  // the link is in, both held already.
  std::string cur = "/";
  struct stat st;
  if (!held.empty() && held != "/" && path.size() > held.size() + 1 && path.compare(0, held.size(), held) == 0 &&
      path[held.size()] == '/') {
    cur = held;
    push(path.substr(held.size() + 1));
  } else {
    push(path);
    if (::lstat("/", &st) != 0) return {};
    if (std::string why = Untrusted(path, "/", st, goal); !why.empty()) return why;
  }
  int links = 0;
  while (!rest.empty()) {
    const std::string name = rest.back();
    rest.pop_back();
    if (name.empty() || name == ".") continue;
    if (name == "..") {
      cur = ParentOf(cur);
      continue;
    }
    const std::string next = cur == "/" ? "/" + name : cur + "/" + name;
    // What is not there yet is made in a folder held already; a path that
    // cannot be looked at fails where it is used, with its reason.
    if (::lstat(next.c_str(), &st) != 0) return {};
    if (S_ISLNK(st.st_mode)) {
      if (std::string why = Untrusted(path, next, st, goal); !why.empty()) return why;
      char target[4096];
      const ssize_t n = ::readlink(next.c_str(), target, sizeof target);
      if (n <= 0 || size_t(n) >= sizeof target || ++links > 40) return {};
      if (target[0] == '/') cur = "/";
      push(std::string(target, size_t(n)));
      continue;
    }
    if (!rest.empty() && S_ISDIR(st.st_mode))
      if (std::string why = Untrusted(path, next, st, goal); !why.empty()) return why;
    cur = next;
  }
  return {};
}

namespace {

// The data folder as the start made or found it. Once the game runs, a
// folder there that is not this one is the empty mount point of a disk
// that went away (or another disk): nothing is made in it, nor the data
// folder again, or the game's saves would go to the host's own disk
// unseen, and the next run on the real disk would not see them. A disk
// that comes back rarely keeps its device number (a network share or sshfs
// mounted again, a USB disk plugged in again), so the folder is known by an
// identity the first start writes in it (kIdName, a random number): the
// same folder back under another device number is the data folder again.
struct DataFolder {
  std::string path;
  // Where the start found it: it alone knows the folder where it has no
  // identity.
  dev_t dev = 0;
  ino_t ino = 0;
  bool inodes_kept = true;
  std::string id;  // its identity; empty where none could be had
  int error = 0;   // why it could not be had at start
  mutable std::atomic<bool> gone{false};
};
// Set once at start; the watchdog's thread may read it meanwhile.
std::atomic<DataFolder*> g_data_folder{nullptr};

constexpr const char* kIdName = "/.talvo-folder-id";

// The folder's identity; empty, with errno, where it cannot be read (ENOENT:
// it has none).
std::string ReadFolderId(const std::string& folder) {
  const int fd = ::open((folder + kIdName).c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return {};
  char buf[64];
  const ssize_t n = ::read(fd, buf, sizeof buf);
  const int error = n < 0 ? errno : ENOENT;
  ::close(fd);
  if (n > 0) return std::string(buf, size_t(n));
  errno = error;
  return {};
}

// A dead FUSE daemon or a disk pulled out under its mount is as gone.
bool GoneError(int error) {
  return error == ENOENT || error == ENOTDIR || error == ENOTCONN || error == EIO || error == ENODEV ||
         error == ENXIO;
}

// The folder's identity, written at its first start; empty where the
// folder takes no file (the disk read-only): then only its device and
// inode numbers know it, as before.
std::string FolderId(const std::string& folder) {
  if (std::string id = ReadFolderId(folder); !id.empty()) return id;
  std::random_device random;
  char id[40];
  std::snprintf(id, sizeof id, "%08x%08x%08x%08x\n", random(), random(), random(), random());
  const int fd = ::open((folder + kIdName).c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno == EEXIST ? ReadFolderId(folder) : std::string();
  const bool written = ::write(fd, id, std::strlen(id)) == ssize_t(std::strlen(id)) && ::fsync(fd) == 0;
  ::close(fd);
  return written ? std::string(id) : std::string();
}

void RecordDataFolder(int made) {
  auto* d = new DataFolder;
  d->path = DataDir();
  struct stat st;
  if (made != 0)
    d->error = made;
  else if (::stat(d->path.c_str(), &st) != 0)
    d->error = errno;
  else {
    d->dev = st.st_dev;
    d->ino = st.st_ino;
    d->inodes_kept = platform::InodesKept(d->path);
    d->id = FolderId(d->path);
  }
  g_data_folder.store(d);
}

// 0 when the data folder is still the one the start had, or is back, else
// why not: ENODEV when it is gone or another folder is in its place, said
// once each time it goes.
int DataFolderThere(const DataFolder& d) {
  if (d.error != 0) return d.error;  // said at start
  struct stat st;
  const char* what = nullptr;
  std::string id;
  if (::stat(d.path.c_str(), &st) != 0) {
    if (!GoneError(errno)) return errno;
    what = "is gone";
  } else if (!S_ISDIR(st.st_mode)) {
    what = "is another folder now, or on another disk";
  } else if (d.id.empty() ? st.st_dev == d.dev && (!d.inodes_kept || st.st_ino == d.ino)
                           : (id = ReadFolderId(d.path)) == d.id) {
    // With an identity, it alone tells: device and inode numbers recur (a
    // loop device freed and taken again by another disk, whose root has
    // the same inode number), and a disk back under another number is the
    // same folder.
    what = nullptr;
  } else if (!d.id.empty() && id.empty() && !GoneError(errno)) {
    return errno;  // not now (out of descriptors or memory), not another folder
  } else {
    what = "is another folder now, or on another disk";
  }
  if (!what) {
    if (d.gone.exchange(false))
      std::fprintf(stderr, "%s: the data folder %s is back: the game's saves are written there again\n",
                   platform::ProgramName(), d.path.c_str());
    return 0;
  }
  if (!d.gone.exchange(true))
    std::fprintf(stderr,
                 "%s: warning: the data folder %s %s (its disk removed or unmounted while the game ran): the "
                 "game's saves, registry and reports are written neither there nor elsewhere until that disk "
                 "is back\n",
                 platform::ProgramName(), d.path.c_str(), what);
  return ENODEV;
}

}  // namespace

int MakeDirs(const std::string& path, unsigned mode) {
  // Below the data folder once the game runs: only what is below it is
  // made, and only while it is the folder the start had.
  size_t from = 1;
  if (const DataFolder* d = g_data_folder.load();
      d && path.compare(0, d->path.size(), d->path) == 0 &&
      (path.size() == d->path.size() || path[d->path.size()] == '/')) {
    if (const int error = DataFolderThere(*d)) return error;
    if (path.size() == d->path.size()) return 0;
    from = d->path.size() + 1;
  }
  // Made already, as at every start but the first: one call, not one per
  // folder of the path.
  struct stat st;
  if (!path.empty() && stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  // The first step that failed is the reason; the steps after it only fail
  // for want of it.
  int first = 0;
  auto make = [&](const std::string& dir) {
    if (mkdir(dir.c_str(), mode_t(mode)) != 0 && errno != EEXIST && first == 0) first = errno;
  };
  for (size_t i = from; i < path.size(); ++i)
    if (path[i] == '/') make(path.substr(0, i));
  if (path.empty()) return 0;
  make(path);
  if (stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return 0;
  return first != 0 ? first : ENOTDIR;
}

const PeImage* ImageAt(uint32_t address) {
  if (!g_proc) return nullptr;
  if (address - g_proc->exe.base < g_proc->exe.size) return &g_proc->exe;
  std::lock_guard lock(hle::g_loader_mu);
  for (const Module& m : g_proc->modules)
    if (address - m.image.base < m.image.size) return &m.image;
  return nullptr;
}

void MapModule(Module& m) {
  // Other threads commit and decommit guest pages through the allocator
  // meanwhile (stacks, heaps, VirtualAlloc): the whole remap holds its lock.
  std::lock_guard arena(g_proc->allocator.arena_mutex());
  if (m.image.size != 0 && !g_proc->allocator.Decommit(m.image.base, m.image.size))
    FatalF("lifted DLL %s: its image at %08X is not a reservation", m.name.c_str(), m.image.base);
  std::string error;
  PeImage image;
  if (!image.Load(m.host_path, g_proc->memory, &error, m.base, BindImport))
    FatalF("lifted DLL %s: %s", m.name.c_str(), error.c_str());
  if (image.tls.present) FatalF("lifted DLL %s has static TLS (__declspec(thread)): not supported", m.name.c_str());
  m.image = std::move(image);
  m.dllmain_ran = false;
}

uint32_t BindImport(const std::string& dll, const std::string& name) {
  const std::string n = hle::NormaliseDll(dll);
  const Module* m = nullptr;
  for (const Module& mod : g_proc->modules)
    if (mod.name == n) {
      m = &mod;
      break;
    }
  if (!m) return hle::ImportThunk(dll, name);
  if (m->image.size == 0)
    FatalF("import %s!%s: %s is not mapped yet (list it before its importers in lifted_dlls)", dll.c_str(),
           name.c_str(), m->name.c_str());
  if (!name.empty() && name[0] == '#') {
    const uint32_t ordinal = uint32_t(std::strtoul(name.c_str() + 1, nullptr, 10));
    for (const PeExport& e : m->image.exports)
      if (e.ordinal == ordinal) return e.address;
  } else {
    for (const PeExport& e : m->image.exports)
      if (e.name == name) return e.address;
  }
  FatalF("import %s!%s: the lifted DLL has no such export", dll.c_str(), name.c_str());
}

uint32_t RunProcess(const GameConfig& config, const std::string& exe_host_path, const std::string& host_game_dir,
                    const std::string& command_args) {
  IgnoreFileSizeSignal();
  // The arena and its page table, the main thread's guest stack and signal
  // stack, and room for the runtime's heap and libraries.
  RequireAddressSpace("its 4 GiB of Windows memory and the runtime",
                      GuestMemory::kArenaSize + GuestMemory::kPageCount + kHostStackSize + (512 << 20));
  // Before anything reads or writes there.
  if (const std::string why = DataDirRefusal(config.name); !why.empty()) {
    std::fflush(stdout);
    std::fprintf(stderr, "%s: %s\n", platform::ProgramName(), why.c_str());
    std::fflush(stderr);
    _exit(2);
  }
  g_proc = new GuestProcess;
  GuestProcess& p = *g_proc;
  p.config = config;
  p.host_game_dir = host_game_dir;

  x87::run::g_enabled = SwitchOn("X87_RUNS");
  x87::run::g_doubles = SwitchOn("X87_DOUBLE");
  const char* trace = Env("TRACE");
  g_trace = trace && trace[0] != '0';

  p.command_args = command_args;
  StartWatchdog();

  if (!p.memory.Reserve()) FatalF("cannot reserve the guest arena");
  g_guest_base = p.memory.base();
  if (!p.memory.Commit(hle::kThunkBase, kThunkEnd - hle::kThunkBase, Prot::ReadExecute))
    FatalF("cannot commit the thunk region");

  p.modules.reserve(config.lifted_dlls.size());
  for (const GameConfig::LiftedDll& d : config.lifted_dlls) {
    Module m;
    m.name = hle::NormaliseDll(d.name);
    m.host_path = g_system.module_host_path(d.name);
    m.base = d.base;
    p.modules.push_back(std::move(m));
  }
  for (Module& m : p.modules) MapModule(m);

  std::string error;
  if (!p.exe.Load(exe_host_path, p.memory, &error, 0, BindImport)) RefuseExe(exe_host_path, error);
  uint64_t lifted_size, lifted_digest;
  if (LiftedExe(&lifted_size, &lifted_digest) && (lifted_size != p.exe.file_size || lifted_digest != p.exe.digest)) {
    char what[256];
    snprintf(what, sizeof what,
             "not the executable the game module was lifted from (%llu bytes, digest %016llX; lifted from %llu "
             "bytes, digest %016llX): rebuild the game module",
             static_cast<unsigned long long>(p.exe.file_size), static_cast<unsigned long long>(p.exe.digest),
             static_cast<unsigned long long>(lifted_size), static_cast<unsigned long long>(lifted_digest));
    RefuseExe(exe_host_path, what);
  }

  // Said once, here: otherwise only the first failed save would tell, and
  // with a reason that hides this one. Made only now that the executable was
  // taken (a refused one leaves no data folder behind), for the user alone.
  // Only here, as XDG says, with the folders above it: once the game runs,
  // a data folder that went away is not made again (RecordDataFolder).
  int made = MakeDirs(DataDir(), 0700);
  RecordDataFolder(made);
  if (made == 0) made = MakeDirs(DataDir() + "/drive_c");
  if (made != 0)
    std::fprintf(stderr,
                 "%s: warning: the data folder %s cannot be made: %s; the game runs, but its saves, registry "
                 "and reports cannot be kept\n",
                 platform::ProgramName(), DataDir().c_str(), std::strerror(made));

  p.allocator.Init(&p.memory, 0x10000, hle::kThunkBase);
  p.allocator.MarkReserved(p.exe.base, p.exe.size);
  for (const Module& m : p.modules) p.allocator.MarkReserved(m.image.base, m.image.size);
  p.allocator.MarkReserved(hle::kModuleHandleBase, 0x200000);

  p.memory.Commit(kPebAddress, 0x1000, Prot::ReadWrite);
  Wr32(kPebAddress + 0x08, p.exe.base);
  Wr32(kPebAddress + 0x64, GuestProcessorCount());
  Wr32(kPebAddress + 0xA4, 5);
  Wr32(kPebAddress + 0xA8, 1);
  Wr16(kPebAddress + 0xAC, 2600);
  Wr32(kPebAddress + 0xB0, 2);

  if (p.exe.tls.present) Wr32(p.exe.tls.index_address, 0);

  InitDispatch();
  InitThreadStop();
  g_system.init_state();

  Thread* main = CreateGuestThread(p.exe.stack_reserve);
  const uint32_t entry = p.exe.entry;
  void* stack = MapHostStack();
  if (!stack) FatalF("cannot allocate the main guest stack");
  g_main_thread = main;
  g_main_entry = entry;
  CountGuestThread(main);
  g_started.store(true);
  stall::Init(stack, static_cast<char*>(stack) + kHostStackSize);
  platform::RunOnStack(stack, kHostStackSize, GuestMainTrampoline);
  // The stack is left mapped: the process ends when its main thread
  // returns, and its exit frees the mapping with the rest, where an unmap
  // here cost every run a TLB flush of its own.
  uint32_t code = g_main_exit;
  if (!g_main_ended_process) {
    // The main thread ended (ExitThread) while others ran: the process lives
    // until its last thread ends, with that thread's code. Should another
    // thread call ExitProcess, it ends the host process itself.
    std::unique_lock lock(g_end_mu);
    g_end_cv.wait(lock, [] { return g_end_code_set; });
    code = g_end_code;
  }
  RunExitFlushes();
  return code;
}

void SetSystemHooks(const SystemHooks& hooks) { g_system = hooks; }

bool GuestProcessStarted() { return g_started.load(); }

void RequireAddressSpace(const char* what, uint64_t more) {
  struct rlimit lim;
  if (getrlimit(RLIMIT_AS, &lim) != 0 || lim.rlim_cur == RLIM_INFINITY) return;
  const uint64_t needed = AddressSpaceInUse() + more;
  if (lim.rlim_cur >= needed) return;
  constexpr uint64_t kMiB = 1 << 20;
  RefuseRun("the game needs at least %llu MiB of address space (%s), but the address-space limit (ulimit -v) is "
            "%llu MiB",
            static_cast<unsigned long long>((needed + kMiB - 1) / kMiB), what,
            static_cast<unsigned long long>(lim.rlim_cur / kMiB));
}

void RefuseRun(const char* fmt, ...) {
  char msg[1024];
  va_list ap;
  va_start(ap, fmt);
  std::vsnprintf(msg, sizeof msg, fmt, ap);
  va_end(ap);
  std::fflush(stdout);
  std::fprintf(stderr, "%s: %s\n", platform::ProgramName(), msg);
  std::fflush(stderr);
  // What the game set so far is kept, as at any other end of the process.
  if (g_main_thread) RunExitFlushes();
  _exit(2);
}

// ---- The end of the process.

void CountGuestThread(Thread* t) {
  std::lock_guard lock(g_end_mu);
  // Only a process RunProcess runs ends with its threads: a test's threads
  // alone are no process.
  if (!g_main_thread || t->counted) return;
  t->counted = true;
  ++g_live;
}

void UncountGuestThread(Thread* t) {
  {
    std::lock_guard lock(g_end_mu);
    if (t->counted) --g_live;
  }
  Uncount(t);
}

void EndGuestProcess(Ctx& c, uint32_t code) {
  Thread* self = CurrentThread();
  std::vector<Thread*> others;
  {
    std::lock_guard lock(g_end_mu);
    if (g_ending == self) return;
    if (g_ending) throw GuestThreadExit{code};
    g_ending = self;
  }
  {
    std::lock_guard lock(g_threads_mu);
    for (const auto& [id, t] : g_threads)
      if (t.get() != self) others.push_back(t.get());
  }
  {
    std::lock_guard lock(g_end_mu);
    std::erase_if(others, [](const Thread* t) { return !t->counted; });
  }
  // ExitProcess's documentation: the other threads end first, and only then
  // are the DLLs detached.
  if (!others.empty() && g_system.end_threads) {
    g_system.end_threads(others, code);
    std::unique_lock lock(g_end_mu);
    auto ended = [&] {
      for (const Thread* t : others)
        if (t->counted) return false;
      return true;
    };
    if (!g_end_cv.wait_for(lock, kEndWait, ended))
      for (const Thread* t : others)
        if (t->counted) WarnF("guest thread %04X has not ended; the process ends without it\n", t->id);
  }
  if (g_system.detach_dlls) g_system.detach_dlls(c);
}

// ---- Guest threads.

Thread* CreateGuestThread(uint32_t stack_size) {
  Thread* t = TryCreateGuestThread(stack_size);
  if (!t) FatalF("cannot reserve a %u byte guest stack", stack_size < 0x100000 ? 0x100000 : stack_size);
  return t;
}

Thread* TryCreateGuestThread(uint32_t stack_size) {
  auto t = std::make_unique<Thread>();
  if (stack_size < 0x100000) stack_size = 0x100000;
  // One reservation for the guard and the stack above it.
  if (stack_size > 0xFFFFFFFFu - kStackGuard) return nullptr;
  const uint32_t guard = g_proc->allocator.Reserve(0, stack_size + kStackGuard, false);
  if (guard == 0) return nullptr;
  const uint32_t stack = guard + kStackGuard;
  if (!g_proc->allocator.Commit(stack, stack_size, Prot::ReadWrite)) {
    g_proc->allocator.Release(guard, true);
    return nullptr;
  }
  t->guard_low = guard;
  t->stack_low = stack;
  t->stack_high = stack + stack_size;
  {
    std::lock_guard lock(g_threads_mu);
    if (!g_free_tebs.empty()) {
      t->teb = g_free_tebs.back();
      g_free_tebs.pop_back();
    } else if (g_next_teb - 0x1000 >= kTebFloor) {
      g_next_teb -= 0x1000;
      t->teb = g_next_teb;
    }
  }
  const uint32_t teb = t->teb;
  // Every block the thread needs, or none: a failed step undoes the others
  // and the caller reports that the address space is full.
  auto undo = [&](uint32_t tls_block) {
    if (tls_block) HeapFreeProcess(tls_block);
    if (teb) {
      DecommitTeb(teb, false);
      std::lock_guard lock(g_threads_mu);
      g_free_tebs.push_back(teb);
    }
    g_proc->allocator.Release(guard, true);
    return nullptr;
  };
  if (teb == 0 || !CommitTeb(teb)) return undo(0);
  const uint32_t tls_pointer = HeapAllocProcess(256, true);
  if (tls_pointer == 0) return undo(0);
  const PeTls& tls = g_proc->exe.tls;
  uint32_t static_block = 0;
  if (tls.present) {
    const uint32_t bytes = tls.end - tls.start;
    static_block = HeapAllocProcess(bytes + tls.zero_fill + 16, true);
    if (static_block == 0) {
      HeapFreeProcess(tls_pointer);
      return undo(0);
    }
    std::memcpy(GPtr(static_block), GPtr(tls.start), bytes);
    Wr32(tls_pointer + 4 * Rd32(tls.index_address), static_block);
  }
  t->id = g_proc->next_thread_id.fetch_add(4);

  std::memset(GPtr(teb), 0, 0x1000);
  Wr32(teb + kTebExceptionList, 0xFFFFFFFFu);
  Wr32(teb + 0x04, t->stack_high);
  Wr32(teb + 0x08, t->stack_low);
  Wr32(teb + 0x18, teb);
  Wr32(teb + 0x20, kGuestProcessId);
  Wr32(teb + 0x24, t->id);
  Wr32(teb + kTebTlsPointer, tls_pointer);
  Wr32(teb + 0x30, kPebAddress);

  t->ctx.esp = t->stack_high - 16;
  t->ctx.eflags = 0x202;
  t->ctx.fs = teb;
  x87::Init(t->ctx.fpu);
  x87::SetControlWord(t->ctx.fpu, 0x027F);
  t->ctx.mxcsr = 0x1F80;
  t->self = t.get();

  Thread* raw = t.get();
  std::lock_guard lock(g_threads_mu);
  g_threads[raw->id] = std::move(t);
  return raw;
}

void ReleaseGuestThread(Thread* t) {
  uint32_t teb;
  {
    // Unlisted first: ForEachGuestTeb no longer reaches the block.
    std::lock_guard lock(g_threads_mu);
    teb = t->teb;
    t->teb = 0;
  }
  if (teb == 0) return;
  if (const uint32_t expansion = Rd32(teb + kTebTlsExpansionSlots)) HeapFreeProcess(expansion);
  const uint32_t tls_pointer = Rd32(teb + kTebTlsPointer);
  if (tls_pointer) {
    const PeTls& tls = g_proc->exe.tls;
    if (tls.present) {
      const uint32_t block = Rd32(tls_pointer + 4 * Rd32(tls.index_address));
      if (block) HeapFreeProcess(block);
    }
    HeapFreeProcess(tls_pointer);
  }
  // The pages are replaced by fresh ones, which read as zeros when reused.
  g_proc->allocator.Release(t->guard_low, false);
  DecommitTeb(teb, true);
  std::lock_guard lock(g_threads_mu);
  t->stack_low = t->stack_high = t->guard_low = 0;
  g_free_tebs.push_back(teb);
}

void ForEachGuestTeb(const std::function<void(uint32_t teb)>& fn) {
  std::lock_guard lock(g_threads_mu);
  for (const auto& [id, t] : g_threads)
    if (t->teb != 0) fn(t->teb);
}

bool LendStackGuard(Thread* t) {
  const uint32_t lent = t->guard_low + kStackHardGuard;
  if (t->guard_low == 0 || t->stack_low != t->guard_low + kStackGuard) return false;
  if (!g_proc->allocator.Commit(lent, kStackGuard - kStackHardGuard, Prot::ReadWrite)) return false;
  t->stack_low = lent;
  Wr32(t->teb + 0x08, lent);
  return true;
}

void RestoreStackGuard(Thread* t) {
  const uint32_t bottom = t->guard_low + kStackGuard;
  if (t->guard_low == 0 || t->stack_low == bottom) return;
  g_proc->allocator.Decommit(t->stack_low, bottom - t->stack_low);
  t->stack_low = bottom;
  Wr32(t->teb + 0x08, bottom);
}

bool StartHostThread(Thread* t, uint32_t entry, uint32_t parameter) {
  return StartDetached(new HostStart{t, entry, parameter, nullptr});
}

bool StartServiceThread(Thread* t, void (*fn)(Thread*)) { return StartDetached(new HostStart{t, 0, 0, fn}); }

uint32_t CallGuest(Ctx& c, uint32_t target, std::initializer_list<uint32_t> args) {
  struct DepthScope {
    int saved = hle::t_hle_depth;
    DepthScope() { hle::t_hle_depth = 0; }
    ~DepthScope() { hle::t_hle_depth = saved; }
  } depth;
  // Guest code does not start on a thread that is suspended or ending.
  GuestSafePoint();
  stall::Scope in_guest(stall::kGuest);
  const uint32_t saved_esp = c.esp;
  for (auto it = args.end(); it != args.begin();) {
    --it;
    c.esp -= 4;
    Wr32(c.esp, *it);
  }
  c.esp -= 4;
  Wr32(c.esp, hle::kReturnSentinel);
  Dispatch(c, target, hle::kReturnSentinel);
  c.esp = saved_esp;
  return c.eax;
}

uint32_t GuestProcessorCountFor(unsigned host_threads) {
  if (host_threads < 3) return 2;
  return host_threads > 8 ? 8 : host_threads;
}

uint32_t GuestProcessorCount() { return GuestProcessorCountFor(std::thread::hardware_concurrency()); }

void InstallSignalStack() {
  // The main thread's is installed with the fault handlers, before it runs
  // the guest's main thread.
  if (t_signal_stack) return;
  void* p = mmap(nullptr, kSignalStackSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
  if (p == MAP_FAILED) return;
  stack_t ss{};
  ss.ss_sp = p;
  ss.ss_size = kSignalStackSize;
  ss.ss_flags = 0;
  if (sigaltstack(&ss, nullptr) == 0)
    t_signal_stack = p;
  else
    munmap(p, kSignalStackSize);
}

void CheckHostFp() {
  const char* why = nullptr;
  fenv_t env;
  uint64_t bits = 0;
  if (fegetround() != FE_TONEAREST)
    why = "rounding mode is not to nearest";
  else if (fegetenv(&env) != 0)
    why = "fegetenv failed";
  else if (!platform::FpControlIsDefault(&bits))
    why = "FPCR is not the default";
  else {
    const double one = Opaque(1.0), e53 = Opaque(std::ldexp(1.0, -53));
    if (Opaque(one + e53) != 1.0 || Opaque(one + 1.5 * e53) == 1.0 || Opaque(-1.5 * e53 - one) == -1.0)
      why = "rounding is not to nearest even";
    else if (Opaque(Opaque(2.2250738585072014e-308) * 0.25) == 0.0)
      why = "denormal results are flushed to zero";
    else {
      double denormal;
      const uint64_t b = 0x4000;
      std::memcpy(&denormal, &b, 8);
      if (Opaque(denormal) * std::ldexp(1.0, 100) == 0.0) why = "denormal operands are treated as zero";
    }
  }
  if (why) FatalF("host floating-point environment: %s", why);
}

void FramePacer::Wait(double hz) {
  if (!(hz > 0)) {
    next_deadline = 0;
    return;
  }
  const uint64_t p = uint64_t(std::floor(1e9 / hz + 0.5));
  const uint64_t now = platform::MonotonicNs();
  if (next_deadline == 0 || p != period || now >= next_deadline + p)
    next_deadline = now;
  else if (now < next_deadline)
    platform::SleepUntilNs(next_deadline);
  period = p;
  next_deadline += p;
}

}  // namespace talvo
