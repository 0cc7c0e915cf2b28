// The emulated process: the launcher's description of the game, the process
// object with its arena, images and address-space map, and the guest thread
// record. Start-up fills them; every other part of the runtime reads them.
#pragma once

#include <pthread.h>

#include <atomic>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <mutex>
#include <string>
#include <vector>

#include "image/guest_memory.h"
#include "image/pe_image.h"
#include "runtime/contract/ctx.h"
#include "runtime/contract/export.h"
#include "runtime/core/guest_allocator.h"

namespace talvo {

// Built by the launcher and copied once into the process object.
struct GameConfig {
  struct RegistryString {
    std::string key;
    std::string value_name;
    std::string data;
  };
  struct RegistryDword {
    std::string key;
    std::string value_name;
    uint32_t data = 0;
  };
  struct LiftedDll {
    std::string name;
    uint32_t base = 0;
  };

  std::string name;            // prefix of every runtime setting, name of the data folder
  std::string guest_game_dir;  // Windows directory the guest believes it runs from
  std::string exe_file_name;   // the executable's file name inside that directory
  std::vector<RegistryString> registry_strings;
  std::vector<RegistryDword> registry_dwords;
  bool (*cursor_callback)(uint32_t, int*, int*, float*, float*) = nullptr;
  int default_fullscreen_mode = 1;  // 0 window, 1 desktop, 2 exclusive
  int reserved = 64;
  std::vector<LiftedDll> lifted_dlls;  // each before every DLL that imports it
};

// One lifted DLL.
struct Module {
  std::string name;       // normalised (lower case, ".dll")
  std::string host_path;
  uint32_t base = 0;      // load base it was lifted at
  PeImage image;          // size 0 while not mapped
  uint32_t refcount = 0;
  bool dllmain_ran = false;
  bool pinned = false;
};

// The one process object of a run.
struct GuestProcess {
  GameConfig config;
  GuestMemory memory;
  PeImage exe;
  std::vector<Module> modules;
  GuestAllocator allocator;
  std::string host_game_dir;
  std::string command_args;
  uint32_t process_heap = 0;
  uint32_t command_line_a = 0, command_line_w = 0;
  uint32_t environment_a = 0, environment_w = 0;
  std::atomic<uint32_t> next_thread_id{0x100};
};

// Null until start-up creates the process object; never changes afterwards.
TALVO_RUNTIME_API extern GuestProcess* g_proc;
// Host address of guest address 0.
TALVO_RUNTIME_API extern uint8_t* g_guest_base;

// The running game's configuration; valid once the process object exists.
TALVO_RUNTIME_API const GameConfig& Game();

// The host environment variable UPPER(game name) + "_" + setting; null when
// unset or before the process object exists.
TALVO_RUNTIME_API const char* Env(const char* setting);

// One guest thread. The Ctx comes first, so a guest thread's Ctx& is also
// its Thread.
struct Thread {
  Ctx ctx;
  Thread* self = nullptr;
  uint32_t id = 0;
  uint32_t teb = 0;         // guest address of the thread environment block
  uint32_t stack_low = 0;
  uint32_t stack_high = 0;  // exclusive
  // The stack's guard, [guard_low, stack_low) while it is whole: reserved
  // with the stack, never committed, so that an overflow faults there
  // instead of writing the memory below. 0 when the stack has none.
  uint32_t guard_low = 0;

  // Suspension and termination by other threads (runtime/core/thread_stop.h).
  std::atomic<uint32_t> suspend_count{0};
  std::atomic<bool> terminate{false};
  std::atomic<uint32_t> terminate_code{0};
  // Requests sent to the thread, and the last one it has seen at a point
  // where it stops.
  std::atomic<uint32_t> stop_asked{0}, stop_seen{0};
  std::mutex host_mu;  // guards host and host_alive
  pthread_t host{};
  bool host_alive = false;  // its host thread runs and may be signalled

  // One of the threads that keep the process alive (the main thread and
  // CreateThread's), until its end is complete; guarded by the process
  // end's lock (CountGuestThread).
  bool counted = false;
};

// The guard below every guest stack, and its lowest part, which stays
// uncommitted when an overflow lends the rest to the exception handlers.
constexpr uint32_t kStackGuard = 0x10000;
constexpr uint32_t kStackHardGuard = 0x4000;

// Guest addresses of the fixed blocks and offsets the runtime writes in them.
constexpr uint32_t kPebAddress = 0x7FFDF000;
constexpr uint32_t kPebProcessHeap = 0x18;
constexpr uint32_t kFirstTeb = 0x7FFDD000;
constexpr uint32_t kTebExceptionList = 0x00;
constexpr uint32_t kTebTlsPointer = 0x2C;
constexpr uint32_t kTebLastError = 0x34;
constexpr uint32_t kTebTlsSlots = 0xE10;            // TlsSlots[64]
constexpr uint32_t kTebTlsExpansionSlots = 0xF94;   // pointer to 1,024 more, made on first use
constexpr uint32_t kGuestProcessId = 0x1000;

// The calling host thread's guest thread; null on threads without guest code.
TALVO_RUNTIME_API extern thread_local constinit Thread* t_current TALVO_RUNTIME_TLS;
TALVO_RUNTIME_API Thread* CurrentThread();

// Thrown to end the current guest thread.
struct GuestThreadExit {
  uint32_t code;
};

// ---- What the core asks of kernel32.

// The process core includes no emulated DLL's header: kernel32 hands it
// these when the runtime library is loaded, before anything runs.
struct SystemHooks {
  // Makes kernel32's process state (the process heap, command lines and
  // environment blocks); called once the images are mapped, before the first
  // guest thread is made.
  void (*init_state)() = nullptr;
  // The host file of a lifted DLL, by its name in the game folder.
  std::string (*module_host_path)(const std::string& name) = nullptr;
  // Loads the executable's lifted DLLs and runs their DllMain; called on the
  // main guest thread just before the entry point.
  void (*load_static_imports)(Ctx& c) = nullptr;
  // A guest thread's body has ended with this exit code.
  void (*thread_finished)(uint32_t tid, uint32_t exit_code) = nullptr;
  // Ends these guest threads (not the caller) with the code, for the end of
  // the process: each stops at its next safe point, one never started ends
  // without running.
  void (*end_threads)(const std::vector<Thread*>& threads, uint32_t code) = nullptr;
  // Calls the entry point of every lifted DLL still attached with
  // DLL_PROCESS_DETACH, the last initialised first, each once; on the
  // calling guest thread.
  void (*detach_dlls)(Ctx& c) = nullptr;
};
void SetSystemHooks(const SystemHooks& hooks);

// ---- Process start-up.

// Runs the whole guest process on the calling thread (the host's main
// thread) and returns the guest's exit code: the entry point's return value,
// or the code of the last thread to end after the main thread ended. Called
// once per host process, after the game module has registered its lifted
// functions and every library with emulated functions is loaded.
TALVO_RUNTIME_API uint32_t RunProcess(const GameConfig& config, const std::string& exe_host_path,
                                      const std::string& host_game_dir, const std::string& command_args);

// Work that must be done before the process ends at once (_exit), such as
// writing out what an emulated DLL keeps unsaved: run, in the order added,
// at ExitProcess, at TerminateProcess of the process itself, at the return
// from the entry point and by the crash report. Each flush runs at most once
// per process; one that ends the process itself cuts the rest short.
TALVO_RUNTIME_API void AddExitFlush(void (*flush)());
TALVO_RUNTIME_API void RunExitFlushes();
// RunExitFlushes for a thread that ends the process while another may be
// running them: runs those not begun, then waits (ten seconds at most) for
// those another thread runs, so the host process does not end in the
// middle of one.
TALVO_RUNTIME_API void FinishExitFlushes();

// The host exit status for a guest exit code. The host keeps only its low 8
// bits, so a code that is not 0 but whose low 8 bits are (256, 512, ...)
// becomes 1: a failure never reads as success.
TALVO_RUNTIME_API int HostExitStatus(uint32_t code);

// The game's host data folder (not created here).
TALVO_RUNTIME_API std::string DataDir();

// Why the data folder of the game named name (DataDir's) must not be used,
// as one line that names the folder at fault, its owner and mode and what
// to do; empty when it may. Another user who can change it or a folder on
// its way could point its files at the user's own (the registry file, the
// drive), so every folder from it (or, while it does not exist, from the
// nearest one that does) up to / must be owned by the user or root and not
// writable by group or others unless sticky (as /tmp), along its path as
// given and as the links on it resolve.
// The registry file is held to WriteRefusal as well.
TALVO_RUNTIME_API std::string DataDirRefusal(const std::string& name);

// Why a write to path could be sent elsewhere by another user, as one line
// naming goal (what path is to the user, "the registry file"); empty when
// it cannot. Every folder the path passes through as its links resolve
// (each link's target and the folders above it) must keep the data
// folder's rule; so must every link on the way be the user's or root's.
// A path below held (a folder held to the rule already, the data folder
// checked at start) is walked from there.
TALVO_RUNTIME_API std::string WriteRefusal(const std::string& path, const char* goal,
                                           const std::string& held = {});

// Creates every missing directory along path (with mode, 0755 unless
// given). Returns 0 when path is a directory, else the errno of the first
// step that failed. Once the game runs, a path in its data folder makes
// nothing of the data folder or above it, and fails with ENODEV (with one
// warning naming it) while the data folder is gone or is not the folder
// the start made or found (the empty mount point of a disk unmounted).
TALVO_RUNTIME_API int MakeDirs(const std::string& path, unsigned mode = 0755);

namespace hle {
// The loader lock: held while a lifted DLL is mapped again or its DllMain
// runs (LoadLibraryA, FreeLibrary, the static imports), and while the
// module list is read.
TALVO_RUNTIME_API extern std::recursive_mutex g_loader_mu;
}  // namespace hle

// The image (executable first, then the lifted DLLs) holding address. The
// image stays at its address for the whole run, but a DLL's may be mapped
// again: read its fields under hle::g_loader_mu where LoadLibraryA can run.
TALVO_RUNTIME_API const PeImage* ImageAt(uint32_t address);

// Maps (or maps again) one lifted DLL at its base; the caller holds
// hle::g_loader_mu once guest threads run. The old pages are decommitted and
// the new ones committed under the allocator's lock.
TALVO_RUNTIME_API void MapModule(Module& m);

// The import resolver of the executable and of every lifted DLL.
TALVO_RUNTIME_API uint32_t BindImport(const std::string& dll, const std::string& name);

// ---- The end of the process.

// Whether RunProcess has started the guest's main thread (and kernel32's
// state is made).
TALVO_RUNTIME_API bool GuestProcessStarted();

// The process lives while one of its counted threads does (ExitThread's
// documentation: it ends when its last thread ends, with that thread's exit
// code). The main thread counts from the start; each thread CreateThread
// makes counts from then, started or not, until its end.
TALVO_RUNTIME_API void CountGuestThread(Thread* t);
// A counted thread that ends without having run.
TALVO_RUNTIME_API void UncountGuestThread(Thread* t);

// What ExitProcess does before the host process ends, on the calling guest
// thread: every other counted thread ends, then the lifted DLLs are
// detached. Once a run: a call from a DllMain it runs returns at once (the
// caller ends the host process with its own code); a call from another
// thread meanwhile ends that thread (GuestThreadExit).
TALVO_RUNTIME_API void EndGuestProcess(Ctx& c, uint32_t code);

// ---- Guest threads.

// A guest thread with its stack, environment block and initial CPU state;
// it does not run yet.
TALVO_RUNTIME_API Thread* CreateGuestThread(uint32_t stack_size);
// The same, but null instead of the end of the run when no guest stack of
// that size can be reserved (a guest's request may simply be too large).
// Also null when its environment block or TLS blocks cannot be had.
TALVO_RUNTIME_API Thread* TryCreateGuestThread(uint32_t stack_size);

// Releases a finished thread's guest stack, environment block and TLS
// blocks for reuse; its record stays, with the fields cleared.
TALVO_RUNTIME_API void ReleaseGuestThread(Thread* t);

// Calls fn with the environment block of every guest thread whose blocks
// are not released, under the lock that releasing them takes.
TALVO_RUNTIME_API void ForEachGuestTeb(const std::function<void(uint32_t teb)>& fn);

// Whether guest address a lies in the guard below t's stack.
inline bool InStackGuard(const Thread& t, uint32_t a) {
  return t.guard_low != 0 && a - t.guard_low < t.stack_low - t.guard_low;
}

// After an overflow into the guard: commits the guard above its hard part
// for the exception handlers and lowers the stack's low bound (in the
// thread environment block too). False when the guard was lent already.
TALVO_RUNTIME_API bool LendStackGuard(Thread* t);

// Takes back what LendStackGuard lent (zeroed, uncommitted again), for the
// next overflow; the caller knows that the guest's stack pointer is above
// the lent pages. Nothing when nothing is lent.
TALVO_RUNTIME_API void RestoreStackGuard(Thread* t);

// Where the address-space limit (`ulimit -v`) leaves less than `more` bytes
// beyond what the process uses now, ends the process with one line that
// says how much is needed for what, and exit status 2: the account's
// setting, not a fault, so no crash report.
TALVO_RUNTIME_API void RequireAddressSpace(const char* what, uint64_t more);

// Ends the process for something the host lacks (room, a display), not a
// fault: one line, the program's name and then the message, after what the
// game set so far is saved (the exit flushes); exit status 2, no crash
// report.
[[noreturn]] TALVO_RUNTIME_API void RefuseRun(const char* fmt, ...) __attribute__((format(printf, 1, 2)));

// Runs the guest thread's body on a new detached host thread: the guest
// function at entry with one argument. False when the host refuses a thread.
TALVO_RUNTIME_API bool StartHostThread(Thread* t, uint32_t entry, uint32_t parameter);

// Runs a host function as the guest thread on a new detached host thread.
// False when the host refuses a thread.
TALVO_RUNTIME_API bool StartServiceThread(Thread* t, void (*fn)(Thread*));

// Calls guest code from host code with 32-bit arguments and returns eax.
TALVO_RUNTIME_API uint32_t CallGuest(Ctx& c, uint32_t target, std::initializer_list<uint32_t> args);

// Host hardware threads, at least 2 and at most 8.
TALVO_RUNTIME_API uint32_t GuestProcessorCount();
// The processor count the guest sees for a host with this many hardware
// threads (0 when the host does not say).
TALVO_RUNTIME_API uint32_t GuestProcessorCountFor(unsigned host_threads);

// Gives the calling host thread a 16 MiB alternate signal stack.
TALVO_RUNTIME_API void InstallSignalStack();

// Ends the run unless the host floating-point environment is the default
// that lifted code assumes.
TALVO_RUNTIME_API void CheckHostFp();

// Paces a loop to a frame rate.
struct TALVO_RUNTIME_API FramePacer {
  uint64_t next_deadline = 0;  // MonotonicNs; 0 when unset
  uint64_t period = 0;
  void Wait(double hz);
};

}  // namespace talvo
