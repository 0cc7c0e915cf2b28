// The emulated kernel32's process-wide state that the runtime core and other
// emulated DLLs use: the process heap and heap table, the command line and
// environment, kernel objects and the handle table, waits, thread objects,
// guest paths and the lifted-DLL loader.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <ctime>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "runtime/contract/export.h"
#include "runtime/core/guest_heap.h"
#include "runtime/core/process.h"

namespace talvo {

// ---- Process state.

// Creates the process heap (see SetProcessHeap), the command lines and the
// environment blocks.
TALVO_RUNTIME_API void InitKernel32State();

// The heap with that handle, or null.
TALVO_RUNTIME_API GuestHeap* FindHeap(uint32_t handle);

// Replaces both environment blocks with the NAME=VALUE strings.
TALVO_RUNTIME_API void SetEnvironmentBlock(const std::vector<std::string>& vars);

// The NAME=VALUE strings of the current ANSI block, in order.
TALVO_RUNTIME_API std::vector<std::string> EnvironmentVars();

// Pseudo handles of the calling process and thread.
constexpr uint32_t kCurrentProcess = 0xFFFFFFFFu;
constexpr uint32_t kCurrentThread = 0xFFFFFFFEu;

// The highest address of the guest's part of the address space
// (SYSTEM_INFO's lpMaximumApplicationAddress).
constexpr uint32_t kMaxApplicationAddress = 0x7FFEFFFFu;

// Inside the runtime library: a new guest heap entered in the heap table
// (null when nothing could be reserved); HeapDestroy's removal of one (false
// for an unknown handle and for the process heap, which outlives the
// process); one environment variable set, replaced or (without a value)
// removed, 0 with last error 87 for a name that is empty or holds '='.
GuestHeap* NewHeap(uint32_t initial, uint32_t maximum);
bool DestroyHeap(uint32_t handle);
uint32_t SetEnvVar(const std::string& name, const std::optional<std::string>& value);

// Whether a guest critical section has met contention (has a host
// semaphore); for tests and diagnostics.
TALVO_RUNTIME_API bool CsHasSemaphore(uint32_t cs);

// ---- Clocks.

// Whole milliseconds since the runtime library was loaded.
TALVO_RUNTIME_API uint32_t TickCount();

// Writes the SYSTEMTIME of a broken-down time (fields validated by the
// caller's source: a C library conversion) and a millisecond value.
TALVO_RUNTIME_API void WriteSystemTime(uint32_t address, const std::tm& t, int milliseconds);

// ---- Code page 1252 and letter case.
namespace win32 {
// One code page 1252 byte as its UTF-16 unit, and back: ok false (and '?')
// for a unit the code page cannot represent.
TALVO_RUNTIME_API uint16_t Cp1252ToUnicode(uint8_t byte);
TALVO_RUNTIME_API uint8_t UnicodeToCp1252(uint16_t unit, bool* ok);
// Each code page 1252 byte as its UTF-16 unit (NUL bytes included).
TALVO_RUNTIME_API std::u16string Widen(const std::string& s);
// Each unit as its code page 1252 byte, '?' where there is none.
TALVO_RUNTIME_API std::string Narrow(const std::u16string& s);
// The CT_CTYPE1 class bits of a UTF-16 unit.
TALVO_RUNTIME_API uint16_t CharType1(uint16_t unit);
// ASCII-only case changes, as the C library does in the default locale.
TALVO_RUNTIME_API std::string Lower(std::string s);
TALVO_RUNTIME_API std::string Upper(std::string s);
}  // namespace win32

// ---- Guest paths.

enum class PathAccess { Read = 0, Write = 1, ReadWrite = 2 };

// The Windows directory the guest believes the game runs from (no trailing
// backslash), and the executable's path in it.
TALVO_RUNTIME_API std::string GuestGameDir();
TALVO_RUNTIME_API std::string GuestExePath();
TALVO_RUNTIME_API std::string GuestCurrentDir();

// A guest path made absolute and canonical: "X:\" and its components, "."
// dropped, ".." never climbing above the drive root.
TALVO_RUNTIME_API std::string AbsGuest(std::string path);

// Whether every name of a guest path is one Windows accepts: none holds a
// control character or any of < > : " | ? * (the drive's colon aside).
TALVO_RUNTIME_API bool ValidGuestPath(const std::string& guest_path);

// The host path of a guest path: game files read from the install tree or
// the copy-on-write overlay, written to the overlay; everything else on the
// emulated drive inside the data folder. Never a path inside the install
// tree for Write or ReadWrite. Trailing dots and blanks of each name are
// dropped, as Windows drops them. For ReadWrite an installed file is copied
// to the overlay first; where that copy fails (a full disk), *copy_error
// gets its errno and nothing stands at the path returned.
TALVO_RUNTIME_API std::string HostPath(const std::string& guest_path, PathAccess access, int* copy_error = nullptr);

// The absolute path Windows opens for a guest name: AbsGuest's form with
// the trailing dots and blanks of each name dropped.
TALVO_RUNTIME_API std::string OpenedGuestPath(const std::string& guest_path);

// Whether a file stands where a folder above the guest path's last name
// should be (in either tree), so that nothing can be made there.
TALVO_RUNTIME_API bool FileInPath(const std::string& guest_path);

// The host folders a guest folder lists: overlay then install tree for the
// game folder and those below it, else its one host folder.
TALVO_RUNTIME_API std::vector<std::string> HostDirs(const std::string& guest_dir);

// Whether a guest path lies in the game folder and has no overlay copy.
TALVO_RUNTIME_API bool InstallOnly(const std::string& guest_path);

// The install tree's host path of a game file or folder the game still
// sees there (one it has not deleted or moved away), whether or not it has
// an overlay copy; empty for any other guest path.
TALVO_RUNTIME_API std::string InstalledPath(const std::string& guest_path);

// Hides the install tree's file or folder of a game path from the game for
// good (it was deleted or moved away; the install tree itself is never
// changed): kept in the data folder, so that it stays gone across runs.
// False with errno when that record cannot be written.
TALVO_RUNTIME_API bool HideInstalled(const std::string& guest_path);

// Whether host_path lies in the install tree below a file or folder the
// game deleted or moved away (HideInstalled), or is one.
TALVO_RUNTIME_API bool HiddenInstallPath(const std::string& host_path);

// The runtime made, removed or renamed host_path (with the folders above
// it): the folder listings that name lookups keep of its folder, of the
// folders above it and, for a folder, of those below it are read again.
TALVO_RUNTIME_API void ForgetListings(const std::string& host_path);

// ForgetListings for each path once the scope ends, for a call whose
// changes take several steps.
struct ListingsForgotten {
  std::vector<std::string> paths;
  ~ListingsForgotten() {
    for (const std::string& p : paths) ForgetListings(p);
  }
};

// Whether the game may write host_path: not where another user could send
// the write (a link in the data folder into a folder others can change:
// WriteRefusal). A refusal is warned once per reason; the caller answers
// ERROR_ACCESS_DENIED and writes nothing.
TALVO_RUNTIME_API bool WriteAllowed(const std::string& host_path);

// Copies a host file through a temporary name in the data folder (never one
// the guest lists) renamed into place only when the copy is whole; with
// exclusive, an existing destination is kept and the copy fails with EEXIST.
// On failure errno tells why.
TALVO_RUNTIME_API bool CopyHostFile(const std::string& from, const std::string& to, bool exclusive = false);

// Moves this process's open descriptors and read-only views of the install
// tree's file install onto its copy in the overlay, just made (or emptied in
// its place), so that every handle of the game file reads the one file.
TALVO_RUNTIME_API void SwitchToCopy(const std::string& install, const std::string& copy);

// Removes the temporaries of copies that processes now gone left unfinished
// (killed or ended during a copy); those of running processes stay.
TALVO_RUNTIME_API void RemoveCutCopies();
// Removes the lock files of named objects that no process holds any more
// (left by processes that ended holding them).
void RemoveUnheldNames();

// ---- Kernel objects and handles.

struct TALVO_RUNTIME_API KObject {
  enum class Type : uint32_t {
    File = 0,
    Event = 1,
    Mutex = 2,
    Thread = 3,
    Mapping = 4,
    Find = 5,
    StdIo = 6,
    CompletionPort = 7,
    Socket = 8,
    Process = 9,
  };
  explicit KObject(Type t) : type(t) {}
  virtual ~KObject();
  const Type type;
};

// An object the wait functions accept. Every field of every Waitable is
// guarded by WaitMutex().
struct TALVO_RUNTIME_API Waitable : KObject {
  using KObject::KObject;
  virtual bool Signalled(uint32_t tid) const = 0;
  // Takes the object for a satisfied wait; true when that is a mutex whose
  // owner thread ended without releasing it (WAIT_ABANDONED).
  virtual bool Acquire(uint32_t tid);
  virtual void Waiting(uint32_t tid, bool on);
};

// A standard stream; its destructor leaves the descriptor open.
struct TALVO_RUNTIME_API StdIoObject : KObject {
  explicit StdIoObject(int fd_) : KObject(Type::StdIo), fd(fd_) {}
  int fd;
};

// A guest thread made by CreateThread; signalled once it has finished. When
// the last reference to a finished thread's object goes, the thread's guest
// stack, environment block and TLS blocks are released.
struct TALVO_RUNTIME_API ThreadObject : Waitable {
  ThreadObject() : Waitable(Type::Thread) {}
  ~ThreadObject() override;
  bool Signalled(uint32_t) const override { return finished; }
  Thread* thread = nullptr;
  uint32_t entry = 0;
  uint32_t parameter = 0;
  std::atomic<bool> started{false};
  bool finished = false;
  uint32_t exit_code = 0;  // set with finished
};

// Handle values 0x100, 0x104, ... in creation order, never reused.
TALVO_RUNTIME_API uint32_t NewHandle(std::shared_ptr<KObject> object);
TALVO_RUNTIME_API std::shared_ptr<KObject> GetHandle(uint32_t handle);
TALVO_RUNTIME_API bool CloseHandleValue(uint32_t handle);
// The host descriptor of a File or StdIo object, else -1.
TALVO_RUNTIME_API int FileFd(const KObject* object);

// The guest string at address, empty for 0.
TALVO_RUNTIME_API std::string NameOf(uint32_t address);

// A handle for a new object, or for the existing object of that name (last
// error 183); 0 with last error 6 when the name belongs to another kind.
TALVO_RUNTIME_API uint32_t CreateNamed(uint32_t name_address, const std::shared_ptr<KObject>& object);

// One sequentially consistent fence: guest memory written before a
// synchronising call is seen in order by the thread it releases.
TALVO_RUNTIME_API void GuestSyncFence();
struct GuestSyncPoint {
  GuestSyncPoint() { GuestSyncFence(); }
  ~GuestSyncPoint() { GuestSyncFence(); }
  GuestSyncPoint(const GuestSyncPoint&) = delete;
  GuestSyncPoint& operator=(const GuestSyncPoint&) = delete;
};

// The one mutex and condition variable of every wait.
TALVO_RUNTIME_API std::mutex& WaitMutex();
TALVO_RUNTIME_API std::condition_variable& WaitCv();

// Waits for one (or every) object; WAIT_OBJECT_0 + index, 258 on time-out,
// WAIT_ABANDONED_0 + index when it takes an abandoned mutex (for a wait on
// every object, the first such one).
TALVO_RUNTIME_API uint32_t WaitObjects(const std::vector<Waitable*>& objects, bool wait_all, uint32_t timeout_ms);

// Sets (or pulses) the event a handle names and wakes its waiters; false for
// a handle that is not an event.
TALVO_RUNTIME_API bool SignalEventHandle(uint32_t handle, bool pulse);

// Appends a packet to a completion port's queue and wakes its waiters. The
// object must be a completion port.
TALVO_RUNTIME_API void PostCompletion(KObject* port, uint32_t bytes, uint32_t key, uint32_t overlapped,
                                      uint32_t status);

// CloseHandle, ReadFile, WriteFile and CreateIoCompletionPort on a socket
// handle are wsock32's: it hands kernel32 these when the runtime library is
// loaded. close is asked first for every handle and says whether it was a
// socket.
struct SocketHandleHooks {
  bool (*close)(uint32_t handle) = nullptr;
  uint32_t (*read_file)(uint32_t handle, uint32_t buffer, uint32_t length, uint32_t done,
                        uint32_t overlapped) = nullptr;
  uint32_t (*write_file)(uint32_t handle, uint32_t buffer, uint32_t length, uint32_t done,
                         uint32_t overlapped) = nullptr;
  bool (*associate_port)(KObject* socket, const std::shared_ptr<KObject>& port, uint32_t key,
                         uint32_t* error) = nullptr;
};
void SetSocketHandleHooks(const SocketHandleHooks& hooks);

// Binds a file handle to a completion port; false with *error set when it
// cannot be bound.
TALVO_RUNTIME_API bool AssociateFileWithPort(uint32_t handle, const std::shared_ptr<KObject>& port, uint32_t key,
                                             uint32_t* error);

// Marks the guest thread's object finished with its exit code, abandons the
// mutexes it owns and wakes its waiters.
TALVO_RUNTIME_API void OnGuestThreadFinished(uint32_t tid, uint32_t exit_code);

// Ends these guest threads with the code at the end of the process.
void EndGuestThreads(const std::vector<Thread*>& threads, uint32_t code);

namespace hle {
// A host errno as a Win32 error code.
TALVO_RUNTIME_API uint32_t ErrnoToWin(int e);

// FileFd of a handle's object, -1 for an unknown handle.
TALVO_RUNTIME_API int FdOf(uint32_t handle);
// Whether a handle names a socket.
TALVO_RUNTIME_API bool IsSocket(uint32_t handle);
// A new handle for the named object of that kind; 0 with last error 2 when
// the name is unknown, 6 when it names another kind.
TALVO_RUNTIME_API uint32_t OpenNamed(uint32_t name_address, KObject::Type type);

// The Win32 error of a completion packet's NTSTATUS.
TALVO_RUNTIME_API uint32_t CompletionError(uint32_t status);

// The body of MapViewOfFile(Ex): a guest address, or 0 with the last error.
TALVO_RUNTIME_API uint32_t MapView(uint32_t mapping, uint32_t access, uint32_t offset_high, uint32_t offset_low,
                                   uint32_t bytes, uint32_t base);

// Affinity masks the guest is told.
TALVO_RUNTIME_API uint32_t SystemAffinityMask();
TALVO_RUNTIME_API uint32_t ProcessAffinityMask();

// Loads the executable's lifted DLLs and runs their DllMain; called on the
// main guest thread just before the entry point.
TALVO_RUNTIME_API void LoadStaticImports(Ctx& c);

// Calls every lifted DLL still attached with DLL_PROCESS_DETACH and
// lpReserved non-NULL (the process ends), in the reverse order of their
// initialisation, each once.
void DetachLiftedDlls(Ctx& c);

// Thrown by the loader's exception frame (the handler around every DllMain)
// when a guest exception reaches it unhandled; the loader catches it.
struct LoaderCatch {
  uint32_t code;
};

// The guest address of the loader frame's handler (an import thunk).
TALVO_RUNTIME_API uint32_t LoaderFrameHandler();

// ---- Console control events (runtime/kernel32/console.cpp).

// Set by user32: asks every top-level window whether the session may end
// and then tells each that it ends (WM_QUERYENDSESSION, WM_ENDSESSION), as
// at a logoff, each on its own thread; returns once each answered or a
// time-out passed. What a process that loaded user32 or gdi32 gets at a
// logoff instead of its console handlers.
TALVO_RUNTIME_API void SetEndSessionHandler(void (*ask_windows)());

// ---- Module handles (as GetModuleHandleA and LoadLibraryA give them).

// The image a module handle names: 0 and the executable's base name the
// executable, the base of a loaded lifted DLL names that DLL; null for any
// other handle (the emulated DLLs' pseudo handles included). A DLL's image
// is mapped again when it is loaded after its last release: read it under
// g_loader_mu where LoadLibraryA can run meanwhile.
TALVO_RUNTIME_API const PeImage* ModuleImage(uint32_t module);

// The guest path of a module's file as GetModuleFileNameA gives it; empty
// for a handle that names no loaded module of the guest's own.
TALVO_RUNTIME_API std::string ModuleFileName(uint32_t module);
}  // namespace hle

}  // namespace talvo
