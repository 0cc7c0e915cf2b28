// kernel32: the console's control handlers (SetConsoleCtrlHandler) and what
// the process does at a control event, which the host's signals raise
// (runtime/core/end_signals.h). As HandlerRoutine's documentation says:
// the handlers are called on a new thread, the last registered first,
// until one returns TRUE; a Ctrl-C one answered goes no further, while a
// closed console or a logoff ends the process whatever they answer (the
// default handler at the end of the list calls ExitProcess). Handlers of a
// process that loaded user32 or gdi32 get no logoff: its top-level windows
// are asked instead (WM_QUERYENDSESSION, WM_ENDSESSION).
#include <mutex>
#include <vector>

#include "runtime/core/end_signals.h"
#include "runtime/core/hle.h"
#include "runtime/kernel32/kernel32.h"

namespace talvo {
namespace {

using hle::Arg;

std::mutex g_mu;
auto& g_handlers = *new std::vector<uint32_t>;
// SetConsoleCtrlHandler(NULL, TRUE): Ctrl-C is ignored, no handler called.
bool g_ignore_ctrl_c = false;
void (*g_ask_windows)() = nullptr;

bool OnControlEvent(Ctx& c, uint32_t event) {
  if (event == kCtrlLogoffEvent && (hle::ImportsFrom("user32.dll") || hle::ImportsFrom("gdi32.dll"))) {
    void (*ask)();
    {
      std::lock_guard lock(g_mu);
      ask = g_ask_windows;
    }
    if (ask) ask();
    return false;
  }
  std::vector<uint32_t> handlers;
  {
    std::lock_guard lock(g_mu);
    if (event == kCtrlCEvent && g_ignore_ctrl_c) return true;
    handlers = g_handlers;
  }
  for (auto it = handlers.rbegin(); it != handlers.rend(); ++it)
    if (CallGuest(c, *it, {event}) != 0) return event == kCtrlCEvent;
  return false;
}

// SetConsoleCtrlHandler(HandlerRoutine, Add): a handler is added at each
// call (the same one may be listed twice) and one removal takes out its
// latest; removing one not listed fails with ERROR_INVALID_PARAMETER. A
// NULL handler sets (Add TRUE) or clears whether Ctrl-C is ignored.
uint32_t hle_SetConsoleCtrlHandler(Ctx& c) {
  const uint32_t routine = Arg(c, 0);
  const bool add = Arg(c, 1) != 0;
  std::lock_guard lock(g_mu);
  if (routine == 0) {
    g_ignore_ctrl_c = add;
    return 1;
  }
  if (add) {
    g_handlers.push_back(routine);
    return 1;
  }
  for (auto it = g_handlers.rbegin(); it != g_handlers.rend(); ++it)
    if (*it == routine) {
      g_handlers.erase(std::next(it).base());
      return 1;
    }
  hle::SetLastError(87);  // ERROR_INVALID_PARAMETER
  return 0;
}

hle::Registrar r_SetConsoleCtrlHandler("kernel32.dll", "SetConsoleCtrlHandler", 2, hle_SetConsoleCtrlHandler);

struct InstallControlEventHandler {
  InstallControlEventHandler() { SetControlEventHandler(OnControlEvent); }
} g_install_control_event_handler;

}  // namespace

void hle::SetEndSessionHandler(void (*ask_windows)()) {
  std::lock_guard lock(g_mu);
  g_ask_windows = ask_windows;
}

}  // namespace talvo
