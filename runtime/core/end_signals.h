// The signals a user or the system ends a game with, taken as the events
// Windows sends a process at the matching moment: SIGINT (Ctrl-C in the
// terminal) as CTRL_C_EVENT, SIGHUP (the terminal closed) as
// CTRL_CLOSE_EVENT, SIGTERM (a logout, a shutdown, kill) as a logoff
// (CTRL_LOGOFF_EVENT, or WM_QUERYENDSESSION and WM_ENDSESSION for a process
// that loaded user32 or gdi32). One thread waits for them (sigwait): no
// work happens in a signal handler. Each is handed to kernel32 on a new
// guest thread, as Windows runs a console's control handlers; unless a
// handler answers a Ctrl-C, the process then ends as ExitProcess ends it,
// with the status 128 + the signal's number. The end is bounded: a few
// seconds after it began, or at a second signal, the process ends at once,
// after the exit flushes (the registry saved). A display that goes away
// (EndAsDisplayLost) ends the game as SIGTERM does.
#pragma once

#include <cstdint>

#include "runtime/contract/ctx.h"
#include "runtime/contract/export.h"

namespace talvo {

// Windows' console control events (wincon.h).
constexpr uint32_t kCtrlCEvent = 0, kCtrlCloseEvent = 2, kCtrlLogoffEvent = 5;

// How long the end of the process may take once it began.
constexpr int kEndSignalGraceSeconds = 5;

// Blocks SIGINT, SIGHUP and SIGTERM in the calling thread, so in every
// thread started after it, and starts the thread that waits for them.
// Called once, on the main thread before any other thread starts.
TALVO_RUNTIME_API void WatchEndSignals();

// What kernel32 does at one of the events, on the new guest thread made for
// it: true when the process goes on (a handler answered a Ctrl-C), false
// when it is to end.
using ControlEventHandler = bool (*)(Ctx& c, uint32_t event);
TALVO_RUNTIME_API void SetControlEventHandler(ControlEventHandler handler);

// The display the game's windows are on is gone (its X server or compositor
// ended): the session is over for the game, which ends as at a logoff
// (SIGTERM: the same messages, bounds and exit status), after one line on
// standard error that names the display. The display is noted gone
// (platform::DisplayGone) so nothing waits for it. Returns at once, from
// any thread (the logoff runs on the thread that takes the end signals);
// calls after the first do nothing. Without that thread the process ends
// here, after the exit flushes.
TALVO_RUNTIME_API void EndAsDisplayLost(const char* display_name);

}  // namespace talvo
