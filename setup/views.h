// The setup window's views: functions from the model to a layout tree. They
// keep no state; the window rebuilds them after every change. Choosers are
// asked for through the model's flags (showingPicker, pickingMap) and opened
// by the window.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "setup/model.h"
#include "setup/ui/controls.h"
#include "setup/ui/window.h"

namespace talvo::setup {

// What the work page's log tail keeps while it is shown: where it is
// scrolled, and how many lines the model had at its last frame (none while
// hidden).
struct LogTail {
  ui::ScrollState scroll;
  std::optional<size_t> lines;
};

// What a view is built with besides the model.
struct ViewContext {
  FrameContext& frame;
  Interaction ui;                  // focus, hover and press of the controls
  double wall = nowSeconds();      // the model's clock
  double* detailsChangedAt = nullptr;
  // The work page's state between frames, kept by the window; without it
  // the log tail stays at its top and the bar shows its value at once.
  LogTail* logTail = nullptr;
  EasedValue* barValue = nullptr;
  bool pressed(const std::string& id) const { return ui.pressed == id; }
  bool focused(const std::string& id) const { return ui.focused == id; }
};

inline constexpr double kSetupWidth = 760, kSetupHeight = 560;
inline constexpr double kLauncherWidth = 560, kLauncherHeight = 330;
inline constexpr size_t kLogTailLines = 200;

// The machine (the host's name for it, "Mac"), "Game files", "Build", "Play".
const char* stepName(Page page);

ui::View StepTrail(Page page);
// text with each run of more than keep characters without a space (a
// path) cut in its middle: what follows it stays within a line limit.
std::string shortenRuns(const std::string& text, size_t keep = 48);
ui::View PageTitle(const std::string& title, const std::string& subtitle);
ui::View StatusMark(std::optional<bool> ok);

ui::View SetupView(SetupModel& model, ViewContext& ctx);
ui::View WelcomePage(SetupModel& model, ViewContext& ctx);
ui::View FilesPage(SetupModel& model, ViewContext& ctx);
ui::View WorkPage(SetupModel& model, ViewContext& ctx);
ui::View DonePage(SetupModel& model, ViewContext& ctx);
ui::View LauncherView(SetupModel& model, ViewContext& ctx);

// The files page's row texts.
const char* inputTitle(Input input);
const char* inputHint(Input input);

// The work page's parts.
ui::View StageStrip(const SetupProgress& progress, bool stopped);
// "%d:%02d" of the whole seconds from since to until (or now), none
// without since.
std::optional<std::string> elapsedText(std::optional<double> since, std::optional<double> until, double now);
// floor(x * 100) and " %".
std::string percentText(double x);
// The index in lines of the first line the log tail shows.
size_t logTailStart(size_t count);

// The launcher's count line and map summary.
std::string mapCountText(size_t count);
std::string mapSummary(const std::vector<std::string>& maps);

// Whether the text is an import note that reports a failure.
bool isFailureNote(const std::string& note);

// The import notes the launcher has room for: all of them up to
// kLauncherNoteLines; beyond, the refused ones first, then the others, in
// their order, and a last line that counts the notes left out.
inline constexpr size_t kLauncherNoteLines = 3;
struct LauncherNotes {
  std::vector<std::string> shown;
  std::optional<std::string> more;
};
LauncherNotes launcherNotes(const std::vector<std::string>& notes);

}  // namespace talvo::setup
