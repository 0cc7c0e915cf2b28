/*
 * Builds the view trees of the setup window and the launcher from the SetupModel and the
 * ViewContext, afresh at each call. SetupView puts one of four pages under a shared header, and
 * LauncherView does the same for a single page of its own. The buttons' actions hold the model by
 * reference, so it must outlive the tree; they either set its fields and announce the change or
 * call one of its methods. What must last from one build to the next lies outside the tree: in the
 * model, in the bar value and log tail the context points to, and in the icon cache.
 */
#include "setup/views.h"

#include <sys/stat.h>

#include <cctype>
#include <cmath>
#include <cstring>
#include <cstdio>
#include <limits>
#include <map>
#include <memory>

#include "setup/engine/install.h"
#include "setup/engine/launch.h"
#include "setup/engine/paths.h"
#include "setup/engine/platform.h"

namespace talvo::setup {

using namespace ui;

namespace {

// For actions that set the model's fields themselves: it comes after the last of those changes, so
// that whoever is told finds them complete.
void announce(SetupModel& m) { m.announceChange(); }

// The view at its ideal size, whatever a stack offers it (a button title
// or a row name never wraps).
View fixedSize(const View& v) {
  // Measured with nothing offered, which gives the ideal size. Rounding up keeps the frame from
  // being narrower than its text: 61.3 points become 62.
  Size s = sizeThatFits(*v.node(), {});
  return v.frame(std::ceil(s.w), std::ceil(s.h));
}

// The prominent button is the page's main one, which return runs; a page's
// way back is given the escape key.
View button(ViewContext& ctx, const std::string& id, const std::string& text, bool prominent, bool enabled,
            std::function<void()> action, Shortcut key = Shortcut::none) {
  GlimButtonStyle style{prominent, enabled};
  View control = Button(id, text, style, ctx.pressed(id), std::move(action));
  // Prominent wins over the key passed in: a prominent button answers return even when the caller
  // asked for escape.
  control.node()->shortcut = prominent ? Shortcut::enter : key;
  // The focus ring is in the tree whether or not the button has focus, with opacity 0 when it has
  // none. The negative padding puts it 3 points outside the button's edge.
  return fixedSize(control)
      .overlay(strokeRect(Theme::glim().withOpacity(ctx.focused(id) ? 0.9 : 0), Theme::focusRingWidth)
                   .padding(Insets{-3, -3, -3, -3}));
}

// Two stops, top colour at y 0 and bottom colour at y 1; x stays 0, so the colour changes
// downwards alone.
LinearGradient vertical(const Color& top, const Color& bottom) {
  LinearGradient g;
  g.stops[0] = top;
  g.stops[1] = bottom;
  g.count = 2;
  g.x0 = 0, g.y0 = 0, g.x1 = 0, g.y1 = 1;
  return g;
}

// 8 MiB, or 8,388,608 bytes: the most readFile is asked to take for the icon.
constexpr int64_t kMaxIconBytes = 8 << 20;

// Borrows the bytes, so the string must outlive the source. The offset counts what was already
// handed out and stays at or below the string's size.
struct PngSource {
  const std::string& bytes;
  size_t at;
};

// cairo calls this again and again for the next piece of the file, and each call must deliver the
// full length or fail; there is no short read.
cairo_status_t readPng(void* closure, unsigned char* data, unsigned int length) {
  auto* s = static_cast<PngSource*>(closure);
  // Compares with what is left instead of adding to the offset, so a large length cannot overflow
  // the sum. With 100 bytes and 90 handed out, a request for 16 fails because 10 are left.
  if (s->bytes.size() - s->at < length) return CAIRO_STATUS_READ_ERROR;
  std::memcpy(data, s->bytes.data() + s->at, length);
  s->at += length;
  return CAIRO_STATUS_SUCCESS;
}

// The kit's icon, read again when the file changed; none when unreadable.
std::shared_ptr<cairo_surface_t> kitIcon(const Paths& paths) {
  // What the file looked like when it was last read, and the picture that came of it. The size of
  // -1 matches no real file, so a new entry is read at its first use.
  struct Entry {
    timespec mtime{};
    off_t size = -1;
    std::shared_ptr<cairo_surface_t> surface;
  };
  // Lives as long as the program and has no lock, so the views are to be built on one thread.
  static std::map<std::string, Entry> cache;
  std::string file = joinPath(paths.kit, "resources/icon.png");
  struct stat st {};
  if (::stat(file.c_str(), &st) != 0) {
    // The entry goes with the file: one that comes back, even with the same size and time, is then
    // read again.
    cache.erase(file);
    return nullptr;
  }
  Entry& e = cache[file];
  timespec mtime = platform::modifiedTime(st);
  // Size and modification time, to the nanosecond, decide whether to read. They are stored before
  // the read, so a file that cannot be decoded is not tried again at each build but only once it
  // changes.
  if (e.size != st.st_size || e.mtime.tv_sec != mtime.tv_sec || e.mtime.tv_nsec != mtime.tv_nsec) {
    e.mtime = mtime;
    e.size = st.st_size;
    // Read as every kit file is: a pipe or a device there would block or
    // never end.
    FileRead bytes = readFile(file, kMaxIconBytes);
    // Points into the bytes just read, which last to the end of this block; cairo has read all it
    // needs by the time the create call returns.
    PngSource source{bytes.bytes, 0};
    // When the file could not be read, the invalid format makes cairo return a surface in an error
    // state, so a failed read and a broken PNG both end in the status check below.
    cairo_surface_t* s = bytes.ok() ? cairo_image_surface_create_from_png_stream(readPng, &source)
                                    : cairo_image_surface_create(CAIRO_FORMAT_INVALID, 0, 0);
    if (cairo_surface_status(s) != CAIRO_STATUS_SUCCESS) {
      cairo_surface_destroy(s);
      e.surface = nullptr;
    } else {
      // The last holder destroys the surface. A tree that still shows the old icon keeps it alive
      // after the cache has taken a new one.
      e.surface.reset(s, cairo_surface_destroy);
    }
  }
  return e.surface;
}

// The icon stretched to side by side points, or none.
std::optional<View> iconView(const Paths& paths, double side) {
  auto icon = kitIcon(paths);
  if (!icon) return std::nullopt;
  // The drawing function holds its own share of the surface, since it runs after this function has
  // returned and the cache may have moved on by then.
  View v = canvas([icon](cairo_t* cr, double w, double h) {
    int iw = cairo_image_surface_get_width(icon.get()), ih = cairo_image_surface_get_height(icon.get());
    // An empty picture would divide by zero in the scale below.
    if (iw <= 0 || ih <= 0) return;
    cairo_save(cr);
    // Width and height are scaled apart, so a picture that is not square is distorted to fill the
    // frame. One 512 pixels wide, shown at 52 points, is drawn at 52 / 512, about 0.1.
    cairo_scale(cr, w / iw, h / ih);
    cairo_set_source_surface(cr, icon.get(), 0, 0);
    cairo_paint(cr);
    cairo_restore(cr);
  });
  v.node()->id = "icon";
  return v.frame(side, side);
}

// The product's wordmark ("Or" in the italic serif, the rest in capitals)
// and the tag line under it.
View wordmark(double italicSize, double displaySize, double tagSize) {
  // The 2 points under the capitals raise them against the italic letters, since the stack lines
  // the two up by their bottom edges.
  View mark = hstack(VAlign::bottom, 0,
                     {label("Or", Theme::serifItalic(italicSize), Theme::glim()),
                      label("INDEL", Theme::display(displaySize), Theme::goldBright()).padding(Insets{0, 0, 2, 0})});
  return vstack(HAlign::leading, 2, {mark, label(platform::hostTexts().tagline, Theme::display(tagSize), Theme::gold(), 3)});
}

// Without a readable icon the wordmark simply moves to the left edge. The spacer takes the free
// width and so pushes the trail, when there is one, to the right.
View header(const Paths& paths, double iconSide, double italic, double display, double tag, std::optional<View> trail,
            Insets pad) {
  std::vector<View> items;
  if (auto icon = iconView(paths, iconSide)) items.push_back(*icon);
  items.push_back(wordmark(italic, display, tag));
  items.push_back(spacer(0));
  if (trail) items.push_back(*trail);
  return hstack(VAlign::center, 14, items).padding(pad).background(Theme::abyss());
}

// No width is set, so the line takes what the stack around it offers; only its height is fixed, at
// 1 point.
View goldRule() { return rectangle({.gradient = Theme::goldMetal()}).frame(std::nullopt, 1).opacity(0.8); }

View windowBackground() { return rectangle({.gradient = vertical(Theme::slab2(), Theme::abyss())}); }

// A folder or a document, drawn as the files page's row icon.
View fileIcon(Input input, bool chosen) {
  // Being chosen changes the folder alone; the patch is shown as a document either way.
  const char* name = input == Input::patch ? "doc" : chosen ? "folder.fill" : "folder";
  return symbol(name, 30, FontWeight::regular, Theme::ash()).frame(34, 34);
}

}  // namespace

// The caller gets a borrowed pointer: the first step's belongs to the string in hostTexts(), the
// others are literals. The return after the switch serves a value outside the enum.
const char* stepName(Page page) {
  switch (page) {
    case Page::welcome: return platform::hostTexts().machineStep.c_str();
    case Page::files: return "Game files";
    case Page::work: return "Build";
    case Page::done: return "Play";
  }
  return "";
}

// Relies on the enumerators of Page standing in the order of the steps. On the work page, welcome
// and files are ticked, work is a filled diamond with a bright label, and done is a hollow one. A
// files page that was skipped is ticked as well.
View StepTrail(Page page) {
  std::vector<View> columns;
  for (Page p : kAllPages) {
    const char* mark = p < page ? "checkmark.diamond.fill" : p == page ? "diamond.fill" : "diamond";
    Color color = p <= page ? Theme::glim() : Theme::seam();
    columns.push_back(vstack(HAlign::center, 4,
                             {symbol(mark, 11, FontWeight::regular, color),
                              label(stepName(p), Theme::body(9), p == page ? Theme::bone() : Theme::ash())}));
  }
  return hstack(VAlign::center, 8, columns);
}

// Cuts each word longer than keep characters in its middle and leaves all spaces as they are. With
// keep 10, "abcdefghijklmnop" becomes "abcde", an ellipsis and "lmnop". keep must be at least 1,
// since the tail needs a character to start at.
std::string shortenRuns(const std::string& text, size_t keep) {
  std::string out;
  size_t at = 0;
  // at may equal the size: a text that is empty or ends in a space has one last empty word, which
  // the break below ends on.
  while (at <= text.size()) {
    size_t end = text.find(' ', at);
    if (end == std::string::npos) end = text.size();
    std::string run = text.substr(at, end - at);
    // Where each character (code point) of the run starts.
    std::vector<size_t> starts;
    // Bytes of the form 10xxxxxx continue a UTF-8 character and are skipped, so the cut below
    // never splits one.
    for (size_t i = 0; i < run.size(); ++i)
      if ((static_cast<unsigned char>(run[i]) & 0xC0) != 0x80) starts.push_back(i);
    if (starts.size() > keep) {
      // With an odd keep the tail gets the extra character: 5 gives 2 in front and 3 behind.
      size_t head = keep / 2, tail = keep - head;
      run = run.substr(0, starts[head]) + "\u2026" + run.substr(starts[starts.size() - tail]);
    }
    out += run;
    if (end == text.size()) break;
    out += ' ';
    at = end + 1;
  }
  return out;
}

View PageTitle(const std::string& title, const std::string& subtitle) {
  // A long failure (a script's last output) is cut rather than pushing the
  // page out of the window; the log holds all of it. A long path in it is
  // cut in its middle, so that the reason after it stays in view.
  View sub = label(shortenRuns(subtitle), Theme::serif(17), Theme::ash(), 0, 3);
  sub.node()->id = "subtitle";
  return vstack(HAlign::leading, 6,
                {hstack(VAlign::center, 8, {Stud(), label(title, Theme::display(20), Theme::goldBright())}), sub})
      .padding(Insets{0, 0, 16, 0});
}

// Three states: no value means not known yet and gives the dotted circle, true the seal, false the
// warning triangle. The fixed width of 18 points lets the texts behind different marks start at
// the same place.
View StatusMark(std::optional<bool> ok) {
  const char* name = !ok ? "circle.dotted" : *ok ? "checkmark.seal.fill" : "exclamationmark.triangle.fill";
  Color color = !ok ? Theme::ash() : *ok ? Theme::verdant() : Theme::ember();
  return symbol(name, 13, FontWeight::regular, color).frame(18, std::nullopt);
}

View SetupView(SetupModel& model, ViewContext& ctx) {
  View page = [&] {
    switch (model.page) {
      case Page::welcome: return WelcomePage(model, ctx);
      case Page::files: return FilesPage(model, ctx);
      case Page::work: return WorkPage(model, ctx);
      case Page::done: return DonePage(model, ctx);
    }
    // Reached only with a page value outside the enum; the lambda must return a view in that case
    // too.
    return WelcomePage(model, ctx);
  }();
  // The page fills all the height under the header and sits at its top left, so a spacer within a
  // page has room to push the buttons to the bottom. The outer frame keeps the size the same for
  // every page.
  return vstack(HAlign::center, 0,
                {header(model.paths, 52, 30, 28, 10, StepTrail(model.page), Insets{16, 28, 16, 28}), goldRule(),
                 page.padding(28).flexFrame(std::nullopt, infinity, std::nullopt, infinity, topLeading)})
      .frame(kSetupWidth, kSetupHeight)
      .background(windowBackground());
}

View WelcomePage(SetupModel& model, ViewContext& ctx) {
  std::vector<View> rows;
  // An empty list means that no result has come in yet, so a line of text stands in for the rows.
  if (model.prereqs.empty()) rows.push_back(label("Checking " + platform::hostTexts().thisMachine + "\u2026", Theme::body(13), Theme::ash()));
  for (const Prerequisite& row : model.prereqs) {
    // The name keeps its full width and the detail gives way: it wraps to two lines at most, with
    // long words in it cut.
    std::vector<View> items = {StatusMark(row.ok), fixedSize(label(row.name, Theme::bodyMedium(13), Theme::bone())), spacer(),
                               label(shortenRuns(row.detail), Theme::body(12), row.ok ? Theme::ash() : Theme::ember(),
                                     0, 2)};
    // All three must hold: the row failed, it is the one for the tools, and the tools can be
    // installed from here. Other failed rows show their detail and no button.
    if (!row.ok && model.isToolsRow(row) && model.canInstallTools())
      items.push_back(button(ctx, "Install", "Install", false, true, [&model] { model.installCommandLineTools(); }));
    rows.push_back(hstack(VAlign::center, 10, items));
  }
  std::vector<View> page = {PageTitle("Welcome", "Orindel builds Thornvale: The Veiled Spire 1.26a for " +
                                                     platform::hostTexts().thisMachine +
                                                     " from your own game files. Nothing of the game is downloaded "
                                                     "or sent anywhere.")};
  // After a power cut: what was cut off, and when.
  if (model.interrupted && !model.interrupted->empty()) {
    std::string said = *model.interrupted;
    // The test for an empty text above makes the first character safe to touch. The cast is needed
    // because toupper is undefined for a negative char.
    said[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(said[0])));
    View note = label(said + ".", Theme::body(13), Theme::ember(), 0, 2);
    note.node()->id = "interrupted";
    page.push_back(note);
  }
  // A game whose record does not read back whole: how to go on.
  if (model.damaged) {
    View note = label("The installed game is damaged: install again.", Theme::body(13), Theme::ember(), 0, 2);
    note.node()->id = "damaged";
    page.push_back(note);
  }
  page.push_back(Panel(vstack(HAlign::leading, 10, rows)));
  page.push_back(spacer());
  page.push_back(hstack(VAlign::center, Theme::defaultSpacing,
                        {button(ctx, "Check again", "Check again", false, true, [&model] { model.checkPrerequisites(); }),
                         spacer(),
                         button(ctx, "Continue", "Continue", true, model.prereqsOK(), [&model] {
                           // When the state cannot be read, the page stays as it is and nothing is
                           // announced from here.
                           std::optional<SetupState> s = model.readState();
                           if (!s) return;
                           if (installNeeded(*s)) {
                             model.page = Page::files;
                           } else {
                             // An installed game needs no game files: a build
                             // does not read them. The work page offers "Build",
                             // without the run that stopped before.
                             model.page = Page::work;
                             // A run in progress keeps its phase and times. Otherwise all four are
                             // emptied together: WorkPage offers "Build" only with an empty phase
                             // and no failure, and shows the stages as long as a start time is
                             // set.
                             if (!model.working) {
                               model.phase.clear();
                               model.failure.reset();
                               model.started.reset();
                               model.finished.reset();
                             }
                           }
                           announce(model);
                         })}));
  return vstack(HAlign::leading, Theme::defaultSpacing, page);
}

namespace {
// A refusal under a row. The row already shows the chosen name: the
// message does not repeat it (a long one would fill the page).
View badLine(const std::string& message, const std::string& path) {
  // For a file "setup.exe" the message "setup.exe is too short" becomes "It is too short". The
  // space is part of the comparison, so a longer name that merely begins the same way is left
  // alone.
  std::string name = lastComponent(path), text = message;
  if (!name.empty() && text.compare(0, name.size() + 1, name + " ") == 0) text = "It " + text.substr(name.size() + 1);
  return label(shortenRuns(text), Theme::body(12), Theme::ember(), 0, 2);
}

// What another Orindel runs in the data folder, when it runs anything.
std::optional<std::string> elsewhereText(const SetupModel& model) {
  switch (model.elsewhere) {
    case RunningStep::none: return std::nullopt;
    case RunningStep::install: return "Another Orindel is installing the game here: wait until it ends.";
    case RunningStep::build: return "Another Orindel is building the game here: wait until it ends.";
  }
  return std::nullopt;
}

View elsewhereNote(const SetupModel& model) {
  std::optional<std::string> text = elsewhereText(model);
  // A spacer of no minimum length stands in for the note, so callers can put the result in their
  // row without asking whether there is one.
  if (!text) return spacer(0);
  View v = label(*text, Theme::body(11), Theme::ember(), 0, 2);
  v.node()->id = "elsewhere";
  return v;
}
}  // namespace

const char* inputTitle(Input input) {
  switch (input) {
    case Input::ambt: return "Amber Tide installer";
    case Input::vspr: return "The Veiled Spire installer";
    case Input::patch: return "Patch 1.26a";
  }
  return "";
}

// Only the patch is hinted at by a file name; both installers show the same short word.
const char* inputHint(Input input) { return input == Input::patch ? "ThvlVspr_126a_English.exe" : "dir"; }

View FilesPage(SetupModel& model, ViewContext& ctx) {
  std::vector<View> rows;
  for (Input input : kAllInputs) {
    // An input missing from the map has not been chosen; an entry holds the path, of which the row
    // shows the last part.
    auto url = model.urls.find(input);
    bool chosen = url != model.urls.end();
    std::vector<View> lines = {
        hstack(VAlign::bottom, 0,
               {label(inputTitle(input), Theme::bodyMedium(13), Theme::bone()),
                label(std::string("  (") + inputHint(input) + ")", Theme::body(12), Theme::ash())}),
        label(chosen ? lastComponent(url->second) : "not chosen", Theme::body(12),
              chosen ? Theme::bone() : Theme::ash(), 0, 1)};
    // Must come before any further line is added: it reaches the file name by its being the last.
    // Cutting in the middle keeps the name's ending in view.
    lines.back().node()->textStyle.truncateMiddle = true;
    InputCheck check = model.check(input);
    switch (check.kind) {
      case InputCheck::Kind::none: break;
      // The mark without a value shows that the answer is still open, while the bar shows how far
      // the check has come.
      case InputCheck::Kind::checking: {
        GlimBar bar;
        bar.value = check.fraction;
        lines.push_back(hstack(VAlign::center, 6, {StatusMark(std::nullopt), bar.body(ctx.frame).frame(200, std::nullopt)}));
        break;
      }
      case InputCheck::Kind::ok:
        lines.push_back(hstack(VAlign::center, 6, {StatusMark(true), label(check.text, Theme::body(12), Theme::verdant())}));
        break;
      case InputCheck::Kind::bad:
        lines.push_back(hstack(VAlign::center, 6, {StatusMark(false), badLine(check.text, chosen ? url->second : "")}));
        break;
    }
    // Kept apart from the check, so a row can show both the state of the file it has and why
    // another one was turned down.
    if (auto refusal = model.refusals.find(input); refusal != model.refusals.end())
      lines.push_back(hstack(VAlign::center, 6, {StatusMark(false), badLine(refusal->second, "")}));
    // Each row needs an id of its own: focus and presses are kept as ids, and these must still
    // find the same button after the tree is rebuilt.
    std::string id = std::string("choose-") + inputText(input);
    rows.push_back(hstack(VAlign::top, 12,
                          {fileIcon(input, chosen),
                           // Takes the row's free width, so its texts wrap only when they must.
                           vstack(HAlign::leading, 3, lines).flexFrame(std::nullopt, infinity, std::nullopt, std::nullopt, leading),
                           button(ctx, id, "Choose\u2026", false, true, [&model, input] {
                             // Tells the chooser which row its answer is for; the model is
                             // announced once both fields are set.
                             model.picking = input;
                             model.showingPicker = true;
                             announce(model);
                           })}));
  }
  return vstack(HAlign::leading, Theme::defaultSpacing,
                {PageTitle("Your game files",
                           "Choose your Thornvale installers and the official 1.26a patch. They are read, never changed."),
                 Panel(vstack(HAlign::leading, 14, rows)), spacer(),
                 hstack(VAlign::center, Theme::defaultSpacing,
                        {button(ctx, "Back", "Back", false, true,
                                [&model] {
                                  // Checks are stopped before the page is left, and an open
                                  // chooser is told to close along with it.
                                  model.cancelChecks();
                                  // An open chooser asks for this page's files.
                                  model.closingPicker = true;
                                  model.page = Page::welcome;
                                  announce(model);
                                },
                                Shortcut::escape),
                         elsewhereNote(model), spacer(),
                         button(ctx, "Continue", "Continue", true,
                                model.filesOK() && model.elsewhere == RunningStep::none, [&model] { model.start(); })})});
}

// Counts up to until, or to now while there is none, so the time stands still once a run has
// finished. From 100 to 225.9 it is 125 whole seconds, "2:05". Minutes go on past 59 ("62:05"),
// and a clock that was set back gives "0:00" rather than a negative time.
std::optional<std::string> elapsedText(std::optional<double> since, std::optional<double> until, double now) {
  if (!since) return std::nullopt;
  double span = until.value_or(now) - *since;
  long long s = span > 0 ? static_cast<long long>(span) : 0;
  char text[48];
  std::snprintf(text, sizeof text, "%lld:%02lld", s / 60, s % 60);
  return std::string(text);
}

// Rounded down, so 0.999 still reads 99 % and 100 % waits until the value reaches 1.
std::string percentText(double x) { return std::to_string(static_cast<long long>(std::floor(x * 100))) + " %"; }

// The comparison comes first because the sizes are unsigned: subtracting from a shorter log would
// wrap to a huge index.
size_t logTailStart(size_t count) { return count > kLogTailLines ? count - kLogTailLines : 0; }

View StageStrip(const SetupProgress& progress, bool stopped) {
  static const char* names[] = {"Install", "Lift", "Compile", "Finish"};
  // The stage's number is the index into the names, so the enum must keep their order, starting at
  // 0. With stage 2 stopped, Install and Lift are ticked, Compile carries the warning triangle and
  // Finish stays hollow.
  int c = static_cast<int>(progress.stage);
  std::vector<View> columns;
  for (int i = 0; i < 4; ++i) {
    const char* mark = i < c ? "checkmark.diamond.fill"
                       : i == c ? (stopped ? "exclamationmark.triangle.fill" : "diamond.fill")
                                : "diamond";
    Color color = i < c ? Theme::verdant() : i == c ? (stopped ? Theme::ember() : Theme::glim()) : Theme::seam();
    columns.push_back(hstack(VAlign::center, 5,
                             {symbol(mark, 10, FontWeight::regular, color),
                              label(names[i], Theme::body(11), i == c ? Theme::bone() : Theme::ash())}));
  }
  columns.push_back(spacer());
  return hstack(VAlign::center, 14, columns);
}

// One page for three situations: a run in progress, a run that failed, and a game that is
// installed but whose module is still to be built. The failure, the working flag and the phase
// tell them apart.
View WorkPage(SetupModel& model, ViewContext& ctx) {
  const bool failed = model.failure.has_value();
  // The first that applies wins: the failure's own text, then the hint for a run with a phase,
  // then what interrupted the earlier one, and last the plain request to build.
  std::string subtitle = failed                ? *model.failure
                         : !model.phase.empty() ? "This takes a few minutes; you can cancel at any time."
                         : model.interrupted    ? "The game is installed; " + *model.interrupted +
                                                   ", so the game module needs to be built."
                                                : "The game is installed; the game module needs to be built for this "
                                                  "version of Orindel.";
  std::vector<View> rows;
  // The start time outlasts the run, so after a failure the strip and the bar still show how far
  // it came.
  if (model.working || model.started) {
    rows.push_back(StageStrip(model.overall, failed));
    std::string status = model.overall.status;
    // The stage keeps its own capitals ("Thornvale").
    if (failed) status = "Stopped: " + status;
    View statusLabel = label(status, Theme::bodyMedium(13), failed ? Theme::ember() : Theme::bone(), 0, 1);
    statusLabel.node()->id = "status";
    std::vector<View> statusRow = {statusLabel, spacer()};
    if (auto elapsed = elapsedText(model.started, model.finished, ctx.wall))
      statusRow.push_back(label(*elapsed, Theme::body(12).monospaced(), Theme::ash()));
    rows.push_back(hstack(VAlign::bottom, Theme::defaultSpacing, statusRow));
    // Depends on the time as well as on the progress. The percentage below shows this value at
    // once, while the bar may still be easing towards it.
    double x = model.overall.display(ctx.wall);
    GlimBar bar;
    bar.value = x;
    if (ctx.barValue != nullptr) {
      // Changes of the value ease out over 0.4 s (at once with reduced motion).
      bar.value = ctx.barValue->follow(x, ctx.frame.now, ctx.frame.reduceMotion ? 0 : 0.4);
      // Asks for another frame as long as the bar is on its way; without it the window would stop
      // drawing before the bar arrived.
      if (ctx.barValue->moving(ctx.frame.now)) ctx.frame.animating = true;
    }
    // Sweeping needs only a run in progress; active also needs the progress itself to count as
    // active at this time.
    bar.active = model.working && model.overall.active(ctx.wall);
    bar.sweeping = model.working;
    View barView = bar.body(ctx.frame);
    barView.node()->id = "progress-bar";
    rows.push_back(hstack(VAlign::center, 10,
                          {barView,
                           label(percentText(x), Theme::body(12).monospaced(), Theme::ash()).frame(40, std::nullopt, trailing)}));
  }
  // Gets the address of the model's flag, not a copy, so the control can change the model itself.
  DetailsToggle toggle{&model.showDetails, ctx.detailsChangedAt, ctx.focused(DetailsToggle::controlId),
                       ctx.frame.reduceMotion};
  rows.push_back(toggle.body(ctx.frame));
  if (model.showDetails) {
    // The last lines in a 150-point scroll view. Once shown, it scrolls to
    // the newest line whenever the number of lines changes.
    std::vector<View> tail;
    for (size_t i = logTailStart(model.lines.size()); i < model.lines.size(); ++i) {
      // A long line wraps: its end is often what tells why the work stopped.
      View line = label(model.lines[i], Font{"DejaVuSansMono", 10}, Theme::ash());
      // Numbered by the place in the tail, not in the whole log: the first line shown is "log-0"
      // however many came before it.
      line.node()->id = "log-" + std::to_string(tail.size());
      tail.push_back(line);
    }
    if (LogTail* state = ctx.logTail) {
      // Compares the count with the one from the last build. While it stays the same the offset is
      // left alone, so a user who scrolled up is not pulled back down; one new line does move the
      // view.
      size_t n = model.lines.size();
      // Opened, it shows the end of the newest line: the one that says why
      // a run stopped, whose end may lie far below its start. Layout takes
      // the offset down to the end of the content.
      if ((!state->lines || *state->lines != n) && n > 0) state->scroll.offset = std::numeric_limits<double>::max();
      state->lines = n;
    }
    View stack = vstack(HAlign::leading, 1, tail);
    stack.node()->id = "log-tail";
    // The lines keep clear of the indicator's strip.
    View scroll = scrollView(ctx.logTail ? &ctx.logTail->scroll : nullptr,
                             stack.flexFrame(std::nullopt, infinity, std::nullopt, std::nullopt, leading)
                                 .padding(Insets{0, 0, 0, Theme::scrollIndicatorStrip}));
    scroll.node()->id = "log-scroll";
    rows.push_back(scroll.frame(std::nullopt, 150));
  } else if (ctx.logTail != nullptr) {
    // Shown again later, the tail opens afresh at its newest line.
    *ctx.logTail = {};
  }
  std::vector<View> buttons;
  // Every page but a running one has a way back: after a failure to what
  // needs doing again, before a build (the game was installed earlier) to
  // the welcome page.
  if (!model.working && !model.refused && (failed || model.phase.empty())) {
    buttons.push_back(button(
        ctx, "Back", "Back", false, true,
        [&model] {
          // The state is read when the button is pressed, not when the page was built, since the
          // run may have changed it. If it cannot be read, the user stays here.
          std::optional<SetupState> s = model.readState();
          if (!s) return;
          model.page = installNeeded(*s) ? Page::files : Page::welcome;
          // Leaving the files page for the work page may have been long ago, so the inputs are
          // checked again before the page relies on them.
          if (model.page == Page::files) model.recheckInputs();
          announce(model);
        },
        Shortcut::escape));
  }
  // Only a log that was written is pointed to (a folder that cannot be
  // written holds none).
  struct stat logStat {};
  // An open log is not enough: the file must still be found on disk at this moment, or the line
  // would point to nothing.
  if (failed && model.log && model.log->open() && ::stat(model.log->file().c_str(), &logStat) == 0) {
    View where = label("Details are in " + model.paths.logs() + ".", Theme::body(11), Theme::ash(), 0, 1);
    where.node()->textStyle.truncateMiddle = true;
    buttons.push_back(where);
  }
  // Left out while this setup is at work itself; then the row holds Cancel.
  if (!model.working) buttons.push_back(elsewhereNote(model));
  buttons.push_back(spacer());
  bool free = model.elsewhere == RunningStep::none;
  // At most one button ends the row. While another Orindel runs, "Try again" stays but is
  // disabled, whereas "Build" is left out. A run that has a phase, is not working and has not
  // failed gets no button.
  if (model.working)
    buttons.push_back(button(ctx, "Cancel", "Cancel", false, true, [&model] { model.cancel(); }));
  else if (model.refused) {
    // Nothing to try again: the folder is mended or another chosen before Orindel starts again.
  } else if (failed)
    buttons.push_back(button(ctx, "Try again", "Try again", true, free, [&model] { model.retry(); }));
  else if (model.phase.empty() && free)
    buttons.push_back(button(ctx, "Build", "Build", true, true, [&model] { model.retry(); }));
  return vstack(HAlign::leading, 0,
                {PageTitle(failed ? "Setup stopped" : "Installing and building", subtitle),
                 Panel(vstack(HAlign::leading, 12, rows)), spacer(),
                 hstack(VAlign::center, Theme::defaultSpacing, buttons)});
}

View DonePage(SetupModel& model, ViewContext& ctx) {
  // Sets the same two flags as the launcher's install button, so both ask for a map in the same
  // way.
  std::vector<View> add = {button(ctx, "Add a map", "Add a map\u2026", false, true, [&model] {
    model.pickingMap = true;
    model.mapPickerAsked = true;
    announce(model);
  })};
  if (model.mapNote) add.push_back(label(shortenRuns(*model.mapNote), Theme::body(12), Theme::ash(), 0, 2));
  return vstack(
      HAlign::leading, 0,
      {PageTitle("Ready", "Orindel is installed and built for " + platform::hostTexts().thisMachine + "."),
       Panel(vstack(HAlign::leading, 10,
                    {label("Maps", Theme::bodyMedium(13), Theme::bone()),
                     label("Add a map you own, such as the AI map Twin Rivers, and play it from Single Player \u2192 "
                           "Custom Game.",
                           Theme::body(12), Theme::ash()),
                     hstack(VAlign::center, Theme::defaultSpacing, add)})),
       spacer(),
       hstack(VAlign::center, Theme::defaultSpacing,
              {label("Fullscreen by default; " + platform::fullscreenKeys() + " switches to a window.", Theme::body(11),
                     Theme::ash()), spacer(),
               button(ctx, "Play", "Play", true, true, [&model] { model.play(); })})});
}

std::string mapCountText(size_t count) { return std::to_string(count) + " in Custom Game"; }

// Names at most four maps: of five called A to E it shows A, B, C and D with dots between them,
// then an ellipsis.
std::string mapSummary(const std::vector<std::string>& maps) {
  if (maps.empty()) return "No maps yet. Install a map you have to play it in Single Player \u2192 Custom Game.";
  std::string s;
  for (size_t i = 0; i < maps.size() && i < 4; ++i) s += (i ? " \u00b7 " : "") + maps[i];
  if (maps.size() > 4) s += " \u00b7 \u2026";
  return s;
}

// The text alone tells a refusal from a success, so a success must not contain a colon followed by
// a space. LauncherView splits the note at the same two characters.
bool isFailureNote(const std::string& note) { return note.find(": ") != std::string::npos; }

// Fits the notes into kLauncherNoteLines lines, the last being a summary when there are too many.
// With a limit of 3 and the notes A added, B added, C refused and D already installed, it shows A
// and C, then "and 2 more: 1 added, 1 already installed".
LauncherNotes launcherNotes(const std::vector<std::string>& notes) {
  LauncherNotes out;
  if (notes.size() <= kLauncherNoteLines) {
    out.shown = notes;
    return out;
  }
  // The refused ones first: they tell the user what to do again.
  size_t room = kLauncherNoteLines - 1;
  // Marks the notes instead of collecting them, so that those shown keep their original order
  // although refusals are picked first.
  std::vector<bool> shown(notes.size(), false);
  // The first pass takes refusals, the second fills the room left with the others; both draw on
  // the same count.
  for (bool failures : {true, false})
    for (size_t i = 0; i < notes.size() && room > 0; ++i)
      if (!shown[i] && isFailureNote(notes[i]) == failures) shown[i] = true, --room;
  size_t added = 0, already = 0, refused = 0;
  // Must match the ending of the notes made elsewhere, or they are counted as added.
  static const std::string alreadyEnd = " is already installed";
  for (size_t i = 0; i < notes.size(); ++i) {
    const std::string& n = notes[i];
    if (shown[i])
      out.shown.push_back(n);
    else if (isFailureNote(n))
      ++refused;
    else if (n.size() >= alreadyEnd.size() && n.compare(n.size() - alreadyEnd.size(), alreadyEnd.size(), alreadyEnd) == 0)
      ++already;
    else
      ++added;
  }
  std::string more = "and " + std::to_string(added + already + refused) + " more:";
  // A space before the first count that is not zero, a comma before the later ones. The comma
  // operator keeps the change of separator under the same if as the count.
  const char* sep = " ";
  if (added) more += sep + std::to_string(added) + " added", sep = ", ";
  if (already) more += sep + std::to_string(already) + " already installed", sep = ", ";
  if (refused) more += sep + std::to_string(refused) + " refused";
  out.more = more;
  return out;
}

View LauncherView(SetupModel& model, ViewContext& ctx) {
  std::vector<View> panel = {hstack(VAlign::center, 8,
                                    {Stud(), label("Your maps", Theme::display(14), Theme::goldBright()), spacer(0),
                                     label(mapCountText(model.maps.size()), Theme::body(12), Theme::ash())})};
  // The results of the last import take the place of the map summary; the count in the panel's
  // title stays in either case.
  if (!model.importNotes.empty()) {
    // However many maps were chosen, the buttons stay in the window.
    LauncherNotes notes = launcherNotes(model.importNotes);
    for (size_t i = 0; i < notes.shown.size(); ++i) {
      const std::string& note = notes.shown[i];
      size_t colon = note.find(": ");
      if (colon == std::string::npos) {
        panel.push_back(label(note, Theme::body(12), Theme::verdant(), 0, 1));
        continue;
      }
      // A long file name is cut in its middle; the reason stays whole.
      View name = label(note.substr(0, colon), Theme::body(12), Theme::ember(), 0, 1);
      name.node()->textStyle.truncateMiddle = true;
      name.node()->id = "note-name-" + std::to_string(i);
      // Cut from the colon on, so that name and reason, set side by side with no gap, read as the
      // original note.
      View reason = label(note.substr(colon), Theme::body(12), Theme::ember());
      reason.node()->id = "note-reason-" + std::to_string(i);
      // A reason too wide to stand whole beside the name (a system error
      // with a long path) keeps one line all the same, the name given a
      // little room and the reason cut in its middle, its end (what went
      // wrong) kept: three notes and the buttons stay in the window.
      constexpr double kNoteRoom = kLauncherWidth - 2 * 24 - 2 * 18, kNameRoom = 96;
      // The width for a note is the window's less 24 points of page padding and 18 more on each
      // side. A reason whose ideal width leaves the name under 96 points of it takes the one-line
      // form.
      if (sizeThatFits(*reason.node(), {}).w > kNoteRoom - kNameRoom) {
        reason = label(note.substr(colon), Theme::body(12), Theme::ember(), 0, 1);
        reason.node()->textStyle.truncateMiddle = true;
        // This is a new label, so it needs the id again.
        reason.node()->id = "note-reason-" + std::to_string(i);
        Size named = sizeThatFits(*name.node(), {});
        // The name gets its own width up to 96 points: one of 60.2 gets 61, one of 300 gets 96 and
        // is cut in its middle. The reason has the rest.
        panel.push_back(hstack(VAlign::center, 0,
                               {name.frame(std::min(std::ceil(named.w), kNameRoom), std::ceil(named.h)), reason}));
        continue;
      }
      // The reason's size is fixed, so when the row is too narrow the name is what gives way.
      panel.push_back(hstack(VAlign::center, 0, {name, fixedSize(reason)}));
    }
    if (notes.more) panel.push_back(label(*notes.more, Theme::body(12), Theme::ash(), 0, 1));
  } else {
    panel.push_back(label(mapSummary(model.maps), Theme::body(12), Theme::ash(), 0, 2));
  }
  View main = vstack(HAlign::leading, 16,
                     {Panel(vstack(HAlign::leading, 8, panel)), spacer(0),
                      hstack(VAlign::center, Theme::defaultSpacing,
                             {button(ctx, "Install New Maps", "Install New Maps", false, true,
                                     [&model] {
                                       // The chooser is asked for through the model; the import's
                                       // notes appear in a later build of this view.
                                       model.pickingMap = true;
                                       model.mapPickerAsked = true;
                                       announce(model);
                                     }),
                              spacer(0),
                              button(ctx, "Start Game", "Start Game", true, true, [&model] { model.play(); })})});
  // Built like the setup window, but smaller and without a step trail, as the launcher has no
  // steps.
  return vstack(HAlign::center, 0,
                {header(model.paths, 44, 26, 24, 9, std::nullopt, Insets{14, 24, 14, 24}), goldRule(),
                 main.padding(24).flexFrame(std::nullopt, infinity, std::nullopt, infinity, topLeading)})
      .frame(kLauncherWidth, kLauncherHeight)
      .background(windowBackground());
}

}  // namespace talvo::setup
