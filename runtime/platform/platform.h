// Host services whose form differs between the target (macOS on arm64) and
// the build hosts (Linux on x86-64 and arm64). Everything that knows the host
// (its clocks, thread stacks, signal frames and loaded images) sits behind
// these functions; the rest of the runtime is written once.
#pragma once

#include <signal.h>
#include <sys/stat.h>
#include <time.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "runtime/contract/export.h"

namespace talvo::platform {

// The host's monotonic clock in nanoseconds (raw uptime on macOS, the
// monotonic clock on Linux, where clock_nanosleep accepts it).
TALVO_RUNTIME_API uint64_t MonotonicNs();

// Sleeps until MonotonicNs() reaches deadline. The thread asks for precise
// wake-ups for the duration (time-constraint policy on macOS, a minimal
// timer slack on Linux); interrupted sleeps are resumed.
TALVO_RUNTIME_API void SleepUntilNs(uint64_t deadline);

// Runs fn on [stack, stack + size) and returns when it returns. The saved
// contexts are process-wide: only one call may be active at a time.
TALVO_RUNTIME_API void RunOnStack(void* stack, size_t size, void (*fn)());

// Whether the calling thread's floating-point control state is the host's
// default (round to nearest, no exceptions unmasked, no flush-to-zero);
// the register image is stored in *bits when it is not.
bool FpControlIsDefault(uint64_t* bits);

// The name the program was started by (the launcher's), for its messages.
const char* ProgramName();

// The folder under which this host keeps the user's programs' data, each in
// a folder of its own: XDG_DATA_HOME when it is an absolute path (a relative
// one is invalid and ignored, as the XDG base-directory rules say); else on
// macOS the home folder's "Library/Application Support", on other hosts its
// ".local/share" (those rules' default). The home folder is HOME when it is
// an absolute path, else the password database's; empty when there is none.
std::string UserDataFolder();

// Claims the disk space for an open file's first size bytes without
// changing its length or its text. Where that cannot be asked for, only a
// file that does not grow (old_size, its length now) is known to fit; false
// with errno set otherwise.
bool ReserveFileSpace(int fd, size_t size, size_t old_size);

// Renames from to to unless to exists (errno EEXIST), in one step. False
// with errno; EINVAL, ENOSYS, ENOTSUP or EOPNOTSUPP when the host or the
// disk cannot rename that way (FUSE disks of the older protocol, FAT).
bool RenameNoReplace(const std::string& from, const std::string& to);

// Whether the disk the path is on keeps no permissions of its own: FAT,
// exFAT and NTFS disks, whose modes are set for every file when they are
// mounted (and chmod changes nothing or is refused).
bool ModesSetAtMount(const std::string& path);

// Whether the disk the path is on keeps a folder's inode number for as long
// as it is mounted. FAT and exFAT disks have none on the disk, and FUSE
// disks may be given them by the host: a number is made up anew once the
// host forgets the folder, so there only the device tells a disk apart.
bool InodesKept(const std::string& path);

// A file's last modification and last access, from its status: st_mtim and
// st_atim on Linux, st_mtimespec and st_atimespec on macOS (see its stat(2)).
inline timespec ModifiedTime(const struct stat& st) {
#ifdef __APPLE__
  return st.st_mtimespec;
#else
  return st.st_mtim;
#endif
}
inline timespec AccessedTime(const struct stat& st) {
#ifdef __APPLE__
  return st.st_atimespec;
#else
  return st.st_atim;
#endif
}

// Waits for one of the blocked signals of set: at most timeout_ns, or
// without end when it is negative. The signal taken; -1 when none came in
// time or the wait was interrupted.
int WaitForSignal(const sigset_t& set, int64_t timeout_ns);

// ---- Advisory locks between processes on one data folder.

enum class FileLock { Shared, Exclusive };

// Takes an advisory lock on the whole open file: held by that
// open file, and dropped when its last descriptor closes or the process
// ends, however it ends. Without wait, a lock another process holds fails
// at once with errno EWOULDBLOCK. Turning one kind of lock into the other
// is not one step: another process may take the file in between.
TALVO_RUNTIME_API bool LockFile(int fd, FileLock kind, bool wait);

// ---- Memory faults: what the fault handler needs from a signal's machine
// context, and how it resumes the interrupted thread elsewhere.

// The attribute of a function RedirectToCall enters without a call: on
// x86-64 the stack is then one slot off a call's alignment, which the
// prologue must mend.
#if defined(__x86_64__)
#define TALVO_ENTERED_WITHOUT_CALL gnu::force_align_arg_pointer,
#else
#define TALVO_ENTERED_WITHOUT_CALL
#endif

struct FaultContext {
  bool valid = false;
  bool write = false;     // the faulting access was a write
  uintptr_t pc = 0;
  uintptr_t sp = 0;
  uintptr_t caller = 0;   // host return address of the faulting function, 0 when unknown
};

TALVO_RUNTIME_API FaultContext ReadFaultContext(const void* machine_context);

// The interrupted thread's MXCSR, which it gets back when the handler
// returns; null when this host has none.
TALVO_RUNTIME_API uint32_t* FaultMxcsr(void* machine_context);

// Makes the interrupted thread resume by calling fn as if the faulting
// instruction had called it; false when this host cannot.
TALVO_RUNTIME_API bool RedirectToCall(void* machine_context, void (*fn)());

// ---- The stall sampler's view of the host.

// The stall clock: ticks of a monotonic counter and their frequency.
uint64_t StallTicks();
double StallTickFrequency();

// The calling thread's stack, [*lo, *hi); false when the host cannot say.
bool ThreadStack(uintptr_t* lo, uintptr_t* hi);

// Makes the calling thread the one SampleThread reads.
void PrepareSampling();

// Stops the prepared thread, stores its pc and the return addresses of its
// frame-pointer chain (walked while [fp, fp + 16) lies in one of the ranges
// [lo[i], hi[i]]) and lets it go on. The number of frames; 0 when its
// registers could not be read; -1 when it could not be stopped.
int SampleThread(uintptr_t* frames, int max, const uintptr_t lo[2], const uintptr_t hi[2]);

// The executable segment of the loaded image that holds address.
bool CodeSegmentOf(const void* address, uintptr_t* lo, uintptr_t* hi);

// A symbol name as dladdr reports it, without the host's C prefix.
const char* SourceSymbolName(const char* name);

// ---- The desktop's display mode (desktop_mode.cpp).

// Keeps the X desktop's screen size and the mode of each of its outputs, on
// the X display the game's windows are on, before a switch of the host
// mode for the game; while the game's mode is in effect, keeps nothing. Only
// for SDL's X11 driver: elsewhere the compositor gives the desktop its mode
// back itself. sdl_display: SDL's own X connection (a Display*), flushed
// first.
void KeepDesktopMode(void* sdl_display);

// For tests: the n-th read of the screen (from 1) by the functions below
// says "x11: read n of the desktop's mode held for the test" and waits
// until the X server closes its connection (at most a minute); 0, none.
void HoldDesktopReadForTest(int n);

// After a switch: the screen as it shows now is the game's mode.
void GameModeIsSet(void* sdl_display);

// The monitors (outputs showing a mode) of the X desktop; 0 when it cannot
// be read. sdl_display as for KeepDesktopMode.
int DesktopMonitors(void* sdl_display);

// The game asks for the desktop's mode back (SDL is about to switch it,
// and may wait long for the window manager before it returns): any change
// of the host's modes from now on is that switch, or the user's choice
// after it, which the end leaves as it is.
void DesktopModeAsked(void* sdl_display);

// The host is back in the desktop's mode (SDL switched it back): a mode
// the user sets from now on is the desktop's own.
void DesktopModeIsBack();

// While the game's mode is in effect, puts the kept desktop mode back where
// it differs (any other mode was given back, or chosen by the user since),
// through a connection of its own, so from any thread and whatever SDL's
// is doing: Windows gives the desktop its mode back when the process
// ends, however it ends.
void RestoreDesktopMode();

// A request about a window that the X server destroyed meanwhile (the
// window manager's frame while a window enters or leaves full screen, or a
// window during its close) fails with BadWindow, or BadDrawable, through
// no fault of the game, and so may a request of SDL's (its mode switch on
// a desktop of several monitors); Xlib's default handler would end the
// process. From this call on every X error on SDL's connection is noted
// (once for gone windows, once for the others) and ignored. Call once
// SDL's X11 video is up. Nothing where there is no X.
void IgnoreXErrorsAboutGoneWindows();

// ---- Keys held on the host (held_keys.cpp).

// Whether the key of host key code raw (what SDL gives as a key event's raw
// code: on X11 the X key code) is held down now, asked of the X display
// sdl_display (SDL's own connection, a Display*), whichever window has the
// focus: into held, returning true; false where the host cannot say (no X
// display, a code that is not the host's). Main thread, as SDL's pump.
bool HostKeyHeld(void* sdl_display, uint32_t raw, bool* held);

// ---- A display that went away (display_lost.cpp).

// Whether the display the game's windows are on is gone (its X server or
// compositor ended): from then on the runtime makes no call of SDL's video
// or of the window's GPU presentation, which would fail or wait for it.
TALVO_RUNTIME_API bool DisplayGone();
TALVO_RUNTIME_API void NoteDisplayGone();

// Xlib ends the process (status 1) when a connection to an X server breaks.
// From this call on, the display is noted gone and lost is called with its
// name instead, on the thread whose X call found the break (where SDL's
// video is X11, the main thread in SDL's event pump); lost must not wait
// for that thread. Call once SDL's X11 video is up; nothing where Xlib is
// not loaded.
void HandleLostXDisplays(void (*lost)(const char* display_name));

// Makes that X call return, failing, and every later one on the connection
// fail at once, for SDL's own connection: taken from its first window once
// there is one (main thread). A break found on a connection that is neither
// SDL's nor one of the runtime's own (or with an Xlib older than 1.8)
// leaves its thread waiting for the end lost began.
void KeepSdlXDisplayAfterLoss();

// The same for a connection of the runtime's own (display, a Display*),
// from just after its XOpenDisplay until ForgetXDisplay, after its
// XCloseDisplay (or in its place once the display is gone: the runtime
// makes no call on a broken connection): a break found there first ends
// the game as one found on SDL's does, its thread going on.
void KeepXDisplayAfterLoss(void* display);
void ForgetXDisplay(void* display);

// Whether SDL's Wayland connection is broken (its compositor ended; SDL
// then asks to quit, as it does when the last window closes). False where
// SDL's video is not Wayland (wayland_lost.cpp).
bool WaylandDisplayBroken();

// DisplayGone, or the X server has closed SDL's connection meanwhile, which
// is then taken as Xlib's I/O error is (noted, lost called). For the thread
// that presents, before it asks for a swap-chain texture: a Vulkan swap
// chain on that connection may find the break before Xlib does, and SDL's
// next ask after a swap chain it could not make again faults in the driver.
TALVO_RUNTIME_API bool DisplayFoundGone();

}  // namespace talvo::platform

namespace talvo::platform {

// The SDL window flags a window needs so that the host's GPU interface can
// present on it: Metal's (SDL_WINDOW_METAL) on macOS, where the graphics
// device passes Metal shaders; none elsewhere, where SDL's Vulkan backend
// claims any window. Every top-level guest window is created with them.
#if defined(__APPLE__)
inline constexpr uint64_t kGpuWindowFlags = 0x20000000;
#else
inline constexpr uint64_t kGpuWindowFlags = 0;
#endif

}  // namespace talvo::platform
