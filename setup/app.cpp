// The window application: one window that shows the setup flow, or the
// launcher when the game was installed and built at start-up. Background work
// hands its model changes to the main queue, which the event loop drains.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "setup/app_hooks.h"
#include "setup/cli.h"
#include "setup/model.h"
#include "setup/ui/glim_models.h"
#include "setup/views.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <csignal>
#include <cstring>

#ifdef __linux__
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <dirent.h>
#include <dlfcn.h>

#include <fstream>
#endif

namespace talvo::setup::SetupApp {

namespace {

// How long a cancelled step (and the machine check) may take to end when
// the window closes.
constexpr double kStepEndSeconds = 30;

struct Shell {
  std::shared_ptr<MainQueue> queue = std::make_shared<MainQueue>();
  std::unique_ptr<SetupModel> model;
  WindowHost host;
  Uint32 wakeEvent = 0, tickEvent = 0;
  std::optional<Page> shownPage;
  // One chooser at a time: open from its opening until its answer is
  // handled; closing is set while this window ends it.
  bool chooserOpen = false;
  std::optional<Input> chooserInput;
  // The page (or the launcher) that opened the chooser: it ends with it.
  Page chooserPage = Page::welcome;
  bool chooserLauncher = false;
  std::atomic<bool> closingChooser{false};
  // Set when the open chooser showed no window for a Choose… of another
  // row: it has closed and its answer is on the way.
  bool chooserEnding = false;
  // "Add a map…" or "Install New Maps" clicked while the open map chooser
  // showed no window: it has closed, its answer not in yet, and another
  // opens once it is; unless a window of it shows meanwhile (it was still
  // starting), which the click was for.
  bool mapChooserAgain = false;
  double detailsChangedAt = -1e18;
  // ORINDEL_TIMING: the time to the first frame and the longest wait of a
  // handed-over change for its redraw, printed when the window closes.
  // The longest wait while the work ran is kept apart: the window must stay
  // responsive during a build.
  bool timing = false, pendingWorking = false;
  Uint64 startNs = 0, firstFrameNs = 0, pendingNs = 0, longestNs = 0, longestWorkingNs = 0;
  AppHooks::Chooser chooser;
  AppHooks::StateDump dump;
  LogTail logTail;
  EasedValue barValue;
};

// The chooser's answer, copied before it is handed to the main thread.
struct Reply {
  Shell* shell;
  enum { input, map, maps } kind;
  Input which = Input::ambt;
};

void onChosen(void* userdata, const char* const* files, int) {
  std::unique_ptr<Reply> reply(static_cast<Reply*>(userdata));
  Shell* shell = reply->shell;
  std::optional<std::vector<std::string>> chosen;
  // The page does nothing for a chooser that failed; the user is told here,
  // unless this window closed it.
  if (files == nullptr && !shell->closingChooser)
    std::fprintf(stderr, "Orindel: the file chooser cannot open: %s\n", SDL_GetError());
  if (files != nullptr) {
    chosen.emplace();
    // A dismissed chooser may answer with an empty path: it chose nothing.
    for (const char* const* f = files; *f != nullptr; ++f)
      if (**f != '\0') chosen->push_back(*f);
  }
  auto kind = reply->kind;
  Input which = reply->which;
  shell->queue->post([shell, kind, which, chosen] {
    SetupModel& m = *shell->model;
    shell->chooserOpen = false;
    shell->chooserInput.reset();
    shell->closingChooser = false;
    shell->chooserEnding = false;
    if (kind != Reply::input) m.pickingMap = shell->mapChooserAgain;
    shell->mapChooserAgain = false;
    // A failed or dismissed chooser changes nothing else.
    if (!chosen || chosen->empty()) {
      m.announceChange();
      return;
    }
    switch (kind) {
      case Reply::input: m.answer(which, chosen->front()); break;
      case Reply::map: m.addMap(chosen->front()); break;
      case Reply::maps: m.importMaps(*chosen); break;
    }
  });
}

// What a chooser asks for, as its title.
std::string chooserTitle(const Reply& reply) {
  switch (reply.kind) {
    case Reply::map: return "Choose a map to add";
    case Reply::maps: return "Choose the maps to install";
    case Reply::input: break;
  }
  switch (reply.which) {
    case Input::ambt: return "Choose the folder of the Amber Tide installer";
    case Input::vspr: return "Choose the folder of The Veiled Spire installer";
    case Input::patch: return "Choose the patch 1.26a file";
  }
  return "";
}

// Shows a chooser of files (or of one folder); a test's answers stand in
// for it when given.
void openChooser(Shell& s, Reply* reply, bool folder, bool many) {
  s.chooserOpen = true;
  s.chooserPage = s.model->page;
  s.chooserLauncher = s.model->showLauncher;
  if (s.chooser.enabled()) {
    std::vector<std::string> answer = s.chooser.answer(folder ? "folder" : many ? "files" : "file");
    std::vector<const char*> files;
    for (const std::string& f : answer) files.push_back(f.c_str());
    files.push_back(nullptr);
    onChosen(reply, files.data(), -1);
    return;
  }
  std::string title = chooserTitle(*reply);
  SDL_PropertiesID props = SDL_CreateProperties();
  SDL_SetPointerProperty(props, SDL_PROP_FILE_DIALOG_WINDOW_POINTER, s.host.window());
  SDL_SetBooleanProperty(props, SDL_PROP_FILE_DIALOG_MANY_BOOLEAN, many);
  SDL_SetStringProperty(props, SDL_PROP_FILE_DIALOG_TITLE_STRING, title.c_str());
  SDL_ShowFileDialogWithProperties(folder ? SDL_FILEDIALOG_OPENFOLDER : SDL_FILEDIALOG_OPENFILE, onChosen, reply, props);
  SDL_DestroyProperties(props);
}

// Ends the chooser this window shows; false when none can be ended here.
// SDL offers no way to close its choosers. Where it runs zenity (Linux
// without a desktop portal) the chooser is a child process of ours, which
// is ended; its answer then comes as a failure, which closingChooser
// keeps quiet. It is killed: it holds nothing to save, and it inherits
// SDL's thread signal mask, which blocks SIGTERM. A macOS panel belongs to
// the window and goes with it.
#ifdef __linux__
// The zenity processes this one started: the choosers SDL shows here.
std::vector<pid_t> chooserProcesses() {
  std::vector<pid_t> found;
  if (DIR* proc = opendir("/proc")) {
    pid_t self = getpid();
    while (dirent* d = readdir(proc)) {
      char* end = nullptr;
      long pid = std::strtol(d->d_name, &end, 10);
      if (pid <= 0 || *end != '\0') continue;
      // "pid (command) state ppid ...": the command may hold spaces and
      // parentheses, so the fields are read after its last ')'.
      std::ifstream in(std::string("/proc/") + d->d_name + "/stat");
      std::string stat;
      std::getline(in, stat);
      size_t open = stat.find('('), close = stat.rfind(')');
      if (open == std::string::npos || close == std::string::npos || close < open) continue;
      char state = 0;
      long ppid = 0;
      if (std::sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
      // An ended one (a zombie until SDL reaps it) shows nothing any more.
      if (ppid == self && state != 'Z' && stat.compare(open + 1, close - open - 1, "zenity") == 0)
        found.push_back(static_cast<pid_t>(pid));
    }
    closedir(proc);
  }
  return found;
}

// Brings the windows of the chooser processes to the front, above the
// window, and gives them focus. (Making them dialogs of the window, with the
// transient-for hint, lost the window's next click under openbox once the
// chooser had closed.) Whether a chooser window was found.
bool raiseChooser(SDL_Window* window) {
  if (const char* driver = SDL_GetCurrentVideoDriver(); driver == nullptr || std::strcmp(driver, "x11") != 0)
    return false;
  SDL_PropertiesID props = SDL_GetWindowProperties(window);
  auto* dpy = static_cast<Display*>(SDL_GetPointerProperty(props, SDL_PROP_WINDOW_X11_DISPLAY_POINTER, nullptr));
  auto own = static_cast<::Window>(SDL_GetNumberProperty(props, SDL_PROP_WINDOW_X11_WINDOW_NUMBER, 0));
  std::vector<pid_t> pids = chooserProcesses();
  if (dpy == nullptr || own == 0 || pids.empty()) return false;
  ::Window root = DefaultRootWindow(dpy);
  Atom clientList = XInternAtom(dpy, "_NET_CLIENT_LIST", False), wmPid = XInternAtom(dpy, "_NET_WM_PID", False);
  // One property's items, or none.
  auto property = [&](::Window w, Atom name) {
    std::vector<unsigned long> items;
    Atom type = 0;
    int format = 0;
    unsigned long count = 0, after = 0;
    unsigned char* data = nullptr;
    if (XGetWindowProperty(dpy, w, name, 0, 4096, False, AnyPropertyType, &type, &format, &count, &after, &data) ==
            Success &&
        data != nullptr) {
      if (format == 32) items.assign(reinterpret_cast<unsigned long*>(data), reinterpret_cast<unsigned long*>(data) + count);
      XFree(data);
    }
    return items;
  };
  bool found = false;
  for (unsigned long client : property(root, clientList)) {
    std::vector<unsigned long> pid = property(client, wmPid);
    if (pid.empty() || std::find(pids.begin(), pids.end(), static_cast<pid_t>(pid[0])) == pids.end()) continue;
    found = true;
    XEvent e{};
    e.xclient.type = ClientMessage;
    e.xclient.window = client;
    e.xclient.message_type = XInternAtom(dpy, "_NET_ACTIVE_WINDOW", False);
    e.xclient.format = 32;
    e.xclient.data.l[0] = 1;  // asked by an application
    e.xclient.data.l[1] = CurrentTime;
    e.xclient.data.l[2] = static_cast<long>(own);
    XSendEvent(dpy, root, False, SubstructureRedirectMask | SubstructureNotifyMask, &e);
    XRaiseWindow(dpy, client);
  }
  XFlush(dpy);
  return found;
}
#endif

bool closeChooser(Shell& s) {
  s.mapChooserAgain = false;
  if (!s.chooserOpen) return false;
  bool ended = false;
#ifdef __linux__
  s.closingChooser = true;
  for (pid_t pid : chooserProcesses())
    if (kill(pid, SIGKILL) == 0) ended = true;
  if (!ended) s.closingChooser = false;
#endif
  return ended;
}

// Opens the choosers the model asks for, and starts what a page does when it
// is shown.
void follow(Shell& s) {
  SetupModel& m = *s.model;
  // A chooser this window is ending, or one that closed by itself, has not
  // answered yet: a Choose… meanwhile waits for that answer, then opens its
  // own chooser, instead of being taken for a click on the open one.
  const bool closing = s.chooserOpen && (s.closingChooser || s.chooserEnding);
  if (m.showingPicker && !closing) {
    if (!s.chooserOpen) {
      m.showingPicker = false;
      if (m.picking) {
        s.chooserInput = m.picking;
        openChooser(s, new Reply{&s, Reply::input, *m.picking}, *m.picking != Input::patch, false);
      }
    } else {
      // Choose… while a chooser is open opens no other (one at a time): it
      // brings the open one to the front.
      bool shown = true;
#ifdef __linux__
      shown = raiseChooser(s.host.window());
#endif
      if (!shown && m.picking && m.picking != s.chooserInput) {
        // No window of it is left for another row's Choose…: the user
        // closed it a moment ago. (One still starting shows none either,
        // but a click on its own row is then for that one.)
        s.chooserEnding = true;
      } else {
        m.showingPicker = false;
        m.picking = s.chooserInput;
      }
    }
  }
  if (m.closingPicker) {
    m.closingPicker = false;
    // The page that asked is left: a Choose… still waiting goes with it.
    m.showingPicker = false;
    closeChooser(s);
  }
  // The page that opened a chooser is left (the install started, say): the
  // chooser goes with it.
  if (s.chooserOpen && !s.closingChooser && (m.page != s.chooserPage || m.showLauncher != s.chooserLauncher))
    closeChooser(s);
  if (m.mapPickerAsked) {
    m.mapPickerAsked = false;
    // Asked for again while open: it comes to the front, as an input's does.
    // One that shows no window may have closed, its answer on the way (a
    // chooser is slow to end on a busy machine): the click is then not lost.
#ifdef __linux__
    if (s.chooserOpen && !s.closingChooser && !raiseChooser(s.host.window()) && m.page == s.chooserPage &&
        m.showLauncher == s.chooserLauncher)
      s.mapChooserAgain = true;
#endif
  }
  if (m.pickingMap && !s.chooserOpen)
    openChooser(s, new Reply{&s, m.showLauncher ? Reply::maps : Reply::map}, false, m.showLauncher);
  if (!m.showLauncher && m.page == Page::welcome && s.shownPage != Page::welcome) m.checkPrerequisites();
  s.shownPage = m.page;
}

// How this process ends while a step runs when it is not the user who
// closes the window: as a power cut would. Exit handlers (static
// destructors among them) would run while the step's thread goes on,
// which may then write the install record from objects already gone; so
// none runs. The step's processes end with this one (their group watch),
// its lock goes with them, and the next start finds it interrupted.

// The end signal that asked the window to close (SDL turns SIGINT and
// SIGTERM into a quit event); 0 for none.
volatile sig_atomic_t g_endSignal = 0;
struct sigaction g_sdlSignalActions[NSIG];

void onEndSignal(int sig, siginfo_t* info, void* context) {
  g_endSignal = sig;
  const struct sigaction& sdl = g_sdlSignalActions[sig];
  if ((sdl.sa_flags & SA_SIGINFO) != 0 && sdl.sa_sigaction != nullptr) {
    sdl.sa_sigaction(sig, info, context);
    return;
  }
  if ((sdl.sa_flags & SA_SIGINFO) == 0 && sdl.sa_handler != SIG_DFL && sdl.sa_handler != SIG_IGN) {
    sdl.sa_handler(sig);
    return;
  }
  // Nothing of SDL's would close the window: the signal ends the process.
  signal(sig, SIG_DFL);
  raise(sig);
}

// Notes the end signals on their way to SDL's handlers. SIGHUP keeps its
// default action, which ends the process as a power cut would already.
void noteEndSignals() {
  for (int sig : {SIGINT, SIGTERM}) {
    struct sigaction sa {};
    sa.sa_sigaction = onEndSignal;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART | SA_SIGINFO;
    struct sigaction before {};
    if (sigaction(sig, nullptr, &before) != 0 || before.sa_handler == SIG_IGN) continue;
    g_sdlSignalActions[sig] = before;
    sigaction(sig, &sa, nullptr);
  }
}

// Ends the process by the signal, as its default action does.
[[noreturn]] void endBySignal(int sig) {
  signal(sig, SIG_DFL);
  sigset_t only;
  sigemptyset(&only);
  sigaddset(&only, sig);
  pthread_sigmask(SIG_UNBLOCK, &only, nullptr);
  raise(sig);
  _exit(128 + sig);
}

void say(const char* text) { (void)!write(STDERR_FILENO, text, std::strlen(text)); }

#ifdef __linux__
XErrorHandler g_windowXErrorHandler = nullptr;

// The display went away (its server ended, the connection broke). Xlib
// would call exit() after this returns.
int onDisplayLost(Display*) {
  say("Orindel: the display is gone\n");
  _exit(1);
}

// Whether the Wayland compositor went away: SDL then quits as if asked,
// where Xlib calls onDisplayLost. libwayland-client's error (of the library
// SDL loaded) stays set once the connection broke; a quit asked for leaves
// none.
bool waylandDisplayLost() {
  void* display =
      SDL_GetPointerProperty(SDL_GetGlobalProperties(), SDL_PROP_GLOBAL_VIDEO_WAYLAND_WL_DISPLAY_POINTER, nullptr);
  if (display == nullptr) return false;
  void* lib = dlopen("libwayland-client.so.0", RTLD_NOW | RTLD_LOCAL | RTLD_NOLOAD);
  auto* getError = lib != nullptr ? reinterpret_cast<int (*)(void*)>(dlsym(lib, "wl_display_get_error")) : nullptr;
  return getError != nullptr && getError(display) != 0;
}

// An X error that Xlib's default handler takes as fatal ends the process
// the same way; the errors the window ignores go to its handler.
int onXError(Display* display, XErrorEvent* error) {
  if (error->error_code == BadWindow || error->error_code == BadDrawable)
    return g_windowXErrorHandler != nullptr ? g_windowXErrorHandler(display, error) : 0;
  char text[128] = "";
  XGetErrorText(display, error->error_code, text, sizeof text);
  char line[256];
  std::snprintf(line, sizeof line, "Orindel: X error: %s (request %d)\n", text, error->request_code);
  say(line);
  _exit(1);
}
#endif

Uint32 onTick(void* userdata, SDL_TimerID, Uint32) {
  SDL_Event e{};
  e.type = *static_cast<Uint32*>(userdata);
  SDL_PushEvent(&e);
  // The work page's bar row ticks four times a second, once with reduced motion.
  return Theme::reduceMotion() ? 1000 : 250;
}

}  // namespace

int run(const Paths& paths, const std::optional<std::string>& refusal) {
  // Never destroyed. A chooser's reply (SDL's thread, when the chooser
  // ends, as it does when the display goes away) and the timer refer to it
  // until the process ends; and nothing of the window is torn down at
  // exit, which comes from Xlib itself when the display is lost.
  static Shell& s = *new Shell;
  const char* timing = std::getenv("ORINDEL_TIMING");
  s.timing = timing != nullptr && *timing != '\0' && std::string(timing) != "0";
  s.startNs = SDL_GetTicksNS();
  Theme::registerFonts(paths.kit);
  s.model = std::make_unique<SetupModel>(paths, s.queue, AppHooks::machine(), refusal);
  bool launcher = s.model->showLauncher;
  // The game replaces this process: a chooser would stay on screen without it.
  s.model->beforeLaunch = [] { closeChooser(s); };
  if (!s.host.open("Orindel", static_cast<int>(launcher ? kLauncherWidth : kSetupWidth),
                   static_cast<int>(launcher ? kLauncherHeight : kSetupHeight)))
    return 1;
#ifdef __linux__
  if (const char* driver = SDL_GetCurrentVideoDriver(); driver != nullptr && std::strcmp(driver, "x11") == 0) {
    XSetIOErrorHandler(onDisplayLost);
    XErrorHandler before = XSetErrorHandler(onXError);
    if (before != onXError) g_windowXErrorHandler = before;
  }
#endif
  noteEndSignals();
  s.wakeEvent = SDL_RegisterEvents(2);
  s.tickEvent = s.wakeEvent + 1;
  s.queue->setWake([] {
    SDL_Event e{};
    e.type = s.wakeEvent;
    SDL_PushEvent(&e);
  });
  SDL_AddTimer(250, onTick, &s.tickEvent);
  s.host.setEventHook([](const SDL_Event& e) {
    if (e.type == s.wakeEvent) {
      if (s.pendingNs == 0) {
        s.pendingNs = e.common.timestamp;
        s.pendingWorking = s.model->working;
      }
      s.queue->drain();
      return true;
    }
    if (e.type == s.tickEvent) {
#ifdef __linux__
      // The map chooser asked for again shows after all: it was starting.
      if (s.mapChooserAgain && s.chooserOpen && raiseChooser(s.host.window())) s.mapChooserAgain = false;
#endif
      // Another Orindel's step may start or end meanwhile.
      uint64_t before = s.model->revision();
      if (!s.model->working && !s.model->showLauncher) s.model->checkElsewhere();
      return s.model->working || s.model->revision() != before;
    }
    return false;
  });
  s.host.setBuild([](FrameContext& frame, const Interaction& ui) {
    follow(s);
    ViewContext ctx{frame, ui};
    ctx.detailsChangedAt = &s.detailsChangedAt;
    // The work page's scroll position and bar start afresh each time it is shown.
    if (s.model->showLauncher || s.model->page != Page::work || !(s.model->working || s.model->started))
      s.barValue = {};
    if (s.model->showLauncher || s.model->page != Page::work) s.logTail = {};
    ctx.logTail = &s.logTail;
    ctx.barValue = &s.barValue;
    return s.model->showLauncher ? LauncherView(*s.model, ctx) : SetupView(*s.model, ctx);
  });
  s.host.setObserver([] {
    Uint64 now = SDL_GetTicksNS();
    // Waits end at redraws after the first frame; the first frame is timed apart.
    if (s.firstFrameNs == 0)
      s.firstFrameNs = now;
    else if (s.pendingNs != 0) {
      s.longestNs = std::max(s.longestNs, now - s.pendingNs);
      if (s.pendingWorking) s.longestWorkingNs = std::max(s.longestWorkingNs, now - s.pendingNs);
    }
    s.pendingNs = 0;
    if (s.dump.enabled())
      s.dump.write(*s.model, s.host.tree(), s.host.interaction().hovered, s.chooser,
                   {static_cast<double>(s.firstFrameNs - s.startNs) / 1e9, static_cast<double>(s.longestNs) / 1e6,
                    static_cast<double>(s.longestWorkingNs) / 1e6});
  });
  // Escape closes an open chooser before it does anything else.
  s.host.setEscapeHook([] { return closeChooser(s); });
  s.host.activate();
  s.host.run();
#ifdef __linux__
  // As onDisplayLost ends it on X11.
  if (waylandDisplayLost()) onDisplayLost(nullptr);
#endif
  // An end signal during a step: a power cut.
  if (g_endSignal != 0 && s.model->working) endBySignal(g_endSignal);
  // The chooser goes with the window.
  closeChooser(s);
  if (s.timing)
    std::printf("first frame after %.3f s; longest wait for a redraw %.1f ms (%.1f ms while working)\n",
                static_cast<double>(s.firstFrameNs - s.startNs) / 1e9, static_cast<double>(s.longestNs) / 1e6,
                static_cast<double>(s.longestWorkingNs) / 1e6);
  // Closing the window ends the application; a running step is cancelled,
  // and ends before the process does. One that does not end in time is
  // left as a power cut leaves it.
  int status = s.model->refused ? 2 : 0;
  if (!s.model->shutDown(kStepEndSeconds)) {
    say(s.model->working ? "Orindel: the step did not end with the window\n"
                         : "Orindel: a check did not end with the window\n");
    std::fflush(nullptr);
    _exit(status);
  }
  s.model.reset();
  return status;
}

}  // namespace talvo::setup::SetupApp
