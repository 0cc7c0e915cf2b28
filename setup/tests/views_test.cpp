// The window's views as layout trees: texts, colours, marks, which buttons
// show and whether they act, and the work page's small texts. No pixels.
#include "setup/views.h"

#include <cairo.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <future>

#include "setup/tests/test_util.h"

namespace talvo::setup {
namespace {

using namespace ui;
using test::TempDir;

// Visits a node before its children, and children in order, so the lists the helpers below gather
// are in tree order. The tests lean on that whenever they take element 0 or compare a whole list.
void walk(const Node& n, const std::function<void(const Node&)>& f) {
  f(n);
  for (auto& c : n.children) walk(*c, f);
}

// The pointers borrow from the tree under root. A test that uses them past one statement must keep
// the NodePtr in a variable; a tree built inside an expression is gone when that statement ends.
std::vector<const Node*> nodes(const Node& root, Kind kind) {
  std::vector<const Node*> out;
  walk(root, [&](const Node& n) {
    if (n.kind == kind) out.push_back(&n);
  });
  return out;
}

// Copies the strings, so the list outlives the tree. Repeated texts stay in it, which lets a test
// count them, as with the three "not chosen" rows of the files page.
std::vector<std::string> texts(const Node& root) {
  std::vector<std::string> out;
  for (const Node* n : nodes(root, Kind::text)) out.push_back(n->string);
  return out;
}

// Compares whole strings: a text node that only contains s does not count, so punctuation and
// spaces must match as well.
bool hasText(const Node& root, const std::string& s) {
  auto all = texts(root);
  return std::find(all.begin(), all.end(), s) != all.end();
}

// Gives the first match in tree order, or null. Most callers dereference the result at once, so a
// text that may be absent is first tested with ASSERT_TRUE.
const Node* text(const Node& root, const std::string& s) {
  for (const Node* n : nodes(root, Kind::text))
    if (n->string == s) return n;
  return nullptr;
}

// Gives the first control with this id, or null when the page has none. A control that is shown
// but does not act is found too: its action is empty, which is how the tests tell a disabled
// button from a missing one.
const Node* control(const Node& root, const std::string& id) {
  for (const Node* n : nodes(root, Kind::control))
    if (n->id == id) return n;
  return nullptr;
}

// Ids in tree order. Comparing the full list checks the order of the buttons and that no others
// show, which single lookups would not.
std::vector<std::string> controlIds(const Node& root) {
  std::vector<std::string> out;
  for (const Node* n : nodes(root, Kind::control)) out.push_back(n->id);
  return out;
}

// A button is prominent when its title is drawn in the prominent colour.
bool prominent(const Node& root, const std::string& id) {
  // The first text inside the control decides. A missing control and one without text also give
  // false, so the check that "Cancel" is not prominent comes after one that it is there.
  const Node* c = control(root, id);
  return c && !nodes(*c, Kind::text).empty() && nodes(*c, Kind::text)[0]->color == Theme::iceCore();
}

// Pairs each symbol's name with its colour, in tree order, so that a row of marks can be compared
// in one go.
std::vector<std::pair<std::string, Color>> symbols(const Node& root) {
  std::vector<std::pair<std::string, Color>> out;
  for (const Node* n : nodes(root, Kind::symbol)) out.push_back({n->string, n->color});
  return out;
}

// Googletest makes a new fixture for each test, so every test starts with its own folder and a
// fresh model. The empty probes keep the model from asking the real host; tests fill in
// model.prereqs themselves.
class OrindelViewsTest : public ::testing::Test {
 protected:
  // The pages as on the target, a Mac: its probes, its tools' installer.
  OrindelViewsTest() : model(Paths(dir / "data", dir / "kit"), std::make_shared<MainQueue>(), PrerequisiteProbes{}) {}
  // Turns a view function into a tree and lays it out in w by h, which fills in the frameRects.
  // The tree shows the model as it was at this call: after a change or a button's action, a test
  // builds again to see the effect. State that must last from one build to the next, the log's
  // scroll position or the bar's easing, is passed in by the caller; "of" takes the place of the
  // fixture's model.
  NodePtr build(ui::View (*view)(SetupModel&, ViewContext&), double w = kSetupWidth, double h = kSetupHeight,
                LogTail* logTail = nullptr, EasedValue* barValue = nullptr, SetupModel* of = nullptr) {
    ViewContext ctx{frame, {}};
    // The wall clock stands still at 1000, and the tests choose their times around it: started at
    // 939 and still running gives 61 seconds, shown as "1:01".
    ctx.wall = 1000;
    ctx.logTail = logTail;
    ctx.barValue = barValue;
    NodePtr root = view(of ? *of : model, ctx).node();
    layout(*root, w, h);
    return root;
  }

  // Must stay before model, whose constructor takes paths inside this folder. Members go in
  // reverse order, so the folder is removed only after the model is gone.
  TempDir dir;
  // Shared by all builds of one test: the time and the reduced motion setting put here reach the
  // next build, and that build's request for more frames is read back from here.
  FrameContext frame;
  SetupModel model;
};

TEST_F(OrindelViewsTest, StepTrailAndStatusMarks) {
  using P = std::pair<std::string, Color>;
  Color glim = Theme::glim(), seam = Theme::seam();
  // Three kinds of step: passed ones have a checked diamond, the current one a filled diamond,
  // later ones an outline in the seam colour. The first page shows current and later, the last
  // page passed and current.
  EXPECT_EQ(symbols(*StepTrail(Page::welcome).node()),
            (std::vector<P>{{"diamond.fill", glim}, {"diamond", seam}, {"diamond", seam}, {"diamond", seam}}));
  EXPECT_EQ(symbols(*StepTrail(Page::done).node()),
            (std::vector<P>{{"checkmark.diamond.fill", glim}, {"checkmark.diamond.fill", glim},
                            {"checkmark.diamond.fill", glim}, {"diamond.fill", glim}}));
  // Tries each page against each step name: only the current step's name is bright. The names of
  // passed steps are as dim as those of steps to come, so the symbols alone tell these apart.
  for (Page page : kAllPages) {
    NodePtr trail = StepTrail(page).node();
    for (Page p : kAllPages)
      EXPECT_EQ(text(*trail, stepName(p))->color, p == page ? Theme::bone() : Theme::ash()) << stepName(p);
  }
  // The three values of the optional: passed, failed, and no answer yet.
  struct Case {
    std::optional<bool> ok;
    P mark;
  } marks[] = {{true, {"checkmark.seal.fill", Theme::verdant()}},
               {false, {"exclamationmark.triangle.fill", Theme::ember()}},
               {std::nullopt, {"circle.dotted", Theme::ash()}}};
  // Each mark is 18 wide whichever symbol it holds, so a row's text does not shift when its check
  // ends. The symbol must also be one that knownSymbol accepts.
  for (const Case& c : marks) {
    NodePtr m = StatusMark(c.ok).node();
    EXPECT_EQ(symbols(*m), std::vector<P>{c.mark});
    layout(*m, 100, 100);
    EXPECT_EQ(sizeThatFits(*m, {}).w, 18);
    EXPECT_TRUE(knownSymbol(c.mark.first));
  }
}

TEST_F(OrindelViewsTest, WindowIsFixedAndTheHeaderShowsTheIconOnlyWhenReadable) {
  for (Page page : kAllPages) {
    model.page = page;
    // Offers more room than the page wants. It keeps its 760 by 560 and stands in the middle, (900
    // - 760) / 2 = 70 from the left, so the last step's name must start to the right of 670.
    NodePtr root = build(SetupView, 900, 700);
    Size s = sizeThatFits(*root, {900.0, 700.0});
    EXPECT_EQ(s.w, 760);
    EXPECT_EQ(s.h, 560);
    // The step trail sits at the right edge of the header.
    EXPECT_GT(text(*root, "Play")->frameRect.x, 600 + (900 - 760) / 2.0);
  }
  // The icon is the only canvas on the page, so counting canvases tells whether it is shown. A
  // missing file and one that is not an image both leave it out, and the page is still built.
  model.page = Page::welcome;
  EXPECT_TRUE(nodes(*build(SetupView), Kind::canvas).empty());
  std::filesystem::create_directories(dir / "kit/resources");
  test::writeFile(dir / "kit/resources/icon.png", "not an image");
  EXPECT_TRUE(nodes(*build(SetupView), Kind::canvas).empty());
  // A real image of 8 by 8 pixels: the 52 by 52 frame expected below therefore comes from the
  // page, not from the file.
  cairo_surface_t* png = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 8, 8);
  std::filesystem::remove(dir / "kit/resources/icon.png");
  ASSERT_EQ(cairo_surface_write_to_png(png, (dir / "kit/resources/icon.png").c_str()), CAIRO_STATUS_SUCCESS);
  cairo_surface_destroy(png);
  NodePtr root = build(SetupView);
  auto icons = nodes(*root, Kind::canvas);
  ASSERT_EQ(icons.size(), 1u);
  EXPECT_EQ(icons[0]->frameRect.w, 52);
  EXPECT_EQ(icons[0]->frameRect.h, 52);
  EXPECT_LT(icons[0]->frameRect.x, text(*root, "Or")->frameRect.x);

  // An icon that is a pipe is left out, not waited for.
  std::filesystem::remove(dir / "kit/resources/icon.png");
  // Opening a pipe to read waits until someone opens it to write, and nobody does here. The page
  // is therefore built on another thread, with a limit of 30 seconds, so that a wait shows as a
  // failure and not as a hung test.
  ASSERT_EQ(::mkfifo((dir / "kit/resources/icon.png").c_str(), 0600), 0);
  auto built = std::async(std::launch::async, [&] { return nodes(*build(SetupView), Kind::canvas).size(); });
  // A reader stuck in open would also block built.get() below. Opening the writing end lets it
  // through, and closing that end gives it the end of the file. O_NONBLOCK keeps this thread from
  // waiting in its turn if no reader is there.
  if (built.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // Lets the blocked reader go before failing.
    ::close(::open((dir / "kit/resources/icon.png").c_str(), O_WRONLY | O_NONBLOCK));
    ADD_FAILURE() << "building the page waited for the icon pipe";
  }
  EXPECT_EQ(built.get(), 0u);
}

TEST_F(OrindelViewsTest, WelcomePage) {
  // No rows in model.prereqs means that the checks have not answered yet: the page says so, and
  // "Continue" is shown without an action while "Check again" already has one.
  NodePtr root = build(WelcomePage);
  EXPECT_TRUE(hasText(*root, "Checking " + platform::hostTexts().thisMachine + "\u2026"));
  EXPECT_FALSE(control(*root, "Continue")->action);
  EXPECT_TRUE(control(*root, "Check again")->action);

  // One row passes and two fail. The detail of a passed row is ash, that of a failed one ember.
  // Both failed rows hold "Continue" back, but only one of them has something to install.
  model.prereqs = {{"Apple silicon", true, "arm64"},
                   {"Free disk space", false, "1.0 GB free, 2.5 GB needed"},
                   {"Apple's Command Line Tools", false, "needed to build the game on this Mac"}};
  root = build(WelcomePage);
  EXPECT_FALSE(hasText(*root, "Checking " + platform::hostTexts().thisMachine + "\u2026"));
  EXPECT_EQ(text(*root, "arm64")->color, Theme::ash());
  EXPECT_EQ(text(*root, "needed to build the game on this Mac")->color, Theme::ember());
  EXPECT_EQ(text(*root, "1.0 GB free, 2.5 GB needed")->color, Theme::ember());
  // Only the command line tools' row offers to install.
  auto ids = controlIds(*root);
  EXPECT_EQ(std::count(ids.begin(), ids.end(), "Install"), 1);
  EXPECT_FALSE(control(*root, "Continue")->action);

  // With every row passed the "Install" button goes away and "Continue" gets its action. Pressing
  // it only changes the page: the data folder is not created by looking through the first pages.
  for (auto& row : model.prereqs) row.ok = true;
  root = build(WelcomePage);
  EXPECT_EQ(control(*root, "Install"), nullptr);
  ASSERT_TRUE(control(*root, "Continue")->action);
  control(*root, "Continue")->action();
  EXPECT_EQ(model.page, Page::files);
  EXPECT_FALSE(std::filesystem::exists(dir / "data"));
}

#if !defined(__APPLE__)
// On a Linux host the window speaks of this host: its processor, its
// system, clang, and the Super key; and where no installer can run, the
// tools row says what to install instead of offering "Install".
TEST_F(OrindelViewsTest, WelcomeAndDonePagesOnALinuxHost) {
  // A kit of its own, whose tools.env names a compiler path that does not exist. The tools row
  // then fails even on a host that has clang, so the hint can be tested anywhere.
  TempDir tools;
  test::writeFile(tools / "kit/tools.env", "TALVO_CXX=" + (tools / "none") + "\n");
  SetupModel host(Paths(dir / "data", tools / "kit"), std::make_shared<MainQueue>());
  // Asks the real host through its own probes, unlike the fixture's model. That is why the
  // expected processor comes from uname and not from a fixed string.
  host.prereqs = prerequisites(host.paths, PrerequisiteProbes::host(host.paths));
  ASSERT_EQ(host.prereqs.size(), 4u);
  std::string machine = test::shell("uname -m");
  // Cuts the newline that uname prints. If the output were empty or only newlines,
  // find_last_not_of gives npos, npos + 1 wraps to 0, and erase leaves an empty string.
  machine.erase(machine.find_last_not_of('\n') + 1);
  EXPECT_EQ(host.prereqs[0].name, "64-bit processor");
  EXPECT_EQ(host.prereqs[0].detail, machine);
  EXPECT_EQ(host.prereqs[1].name, "Linux 5.4 or later");
  EXPECT_EQ(host.prereqs[3].name, "Compiler tools (clang)");
  EXPECT_FALSE(host.prereqs[3].ok);
  const std::string hint = "not found: install clang with your package manager (apt install clang)";
  EXPECT_EQ(host.prereqs[3].detail, hint);
  NodePtr root = build(WelcomePage, kSetupWidth, kSetupHeight, nullptr, nullptr, &host);
  // Looks for each word inside each text, not for whole texts, so a Mac word in the middle of a
  // sentence is found too.
  for (const char* word : {"Apple", "arm64", "macOS", "Command Line Tools"})
    for (const std::string& t : texts(*root)) EXPECT_EQ(t.find(word), std::string::npos) << t;
  ASSERT_TRUE(text(*root, hint));
  EXPECT_EQ(text(*root, hint)->color, Theme::ember());
  EXPECT_EQ(control(*root, "Install"), nullptr);
  root = build(DonePage, kSetupWidth, kSetupHeight, nullptr, nullptr, &host);
  EXPECT_TRUE(hasText(*root, "Fullscreen by default; Ctrl+Super+F switches to a window."));
}
#endif

// After a build that stopped, "Back" leads here: with the game installed,
// "Continue" leads to the work page offering "Build", not to the game files
// (which a build does not use).
TEST_F(OrindelViewsTest, WelcomeContinuesToBuildWhenTheGameIsInstalled) {
  // The install record together with a game file is what makes the model count the game as
  // installed; "Continue" chooses its page by that.
  test::writeFile(model.paths.installMarker(), test::wholeRecord());
  test::writeFile(model.paths.game() + "/ambt.dat", "a");
  model.prereqs = {{"Apple silicon", true, "arm64"}};
  model.page = Page::welcome;
  // The state a cancelled build leaves behind: a failure text, the phase it was in, and both times
  // set.
  model.failure = "cancelled";
  model.phase = "Building the game for this Mac";
  model.started = 900;
  model.finished = 950;
  // The tree is a temporary that lives to the end of this statement, long enough for its button's
  // action to run.
  control(*build(WelcomePage), "Continue")->action();
  EXPECT_EQ(model.page, Page::work);
  NodePtr root = build(WorkPage);
  // The buttons and the title are those of a page before a build, not "Try again" and "Setup
  // stopped": going on from the Welcome page leaves the old failure behind.
  EXPECT_EQ(controlIds(*root), (std::vector<std::string>{"details", "Back", "Build"}));
  EXPECT_TRUE(hasText(*root, "Installing and building"));
  ASSERT_TRUE(control(*root, "Build"));
  control(*root, "Build")->action();
  // The press really starts the work, so it is cancelled at once; the test is about the way there,
  // not about the build.
  EXPECT_TRUE(model.working);
  model.cancel();
}

// A text beside a spacer takes the width it needs before the spacer takes
// the rest: these rows have room for their texts on one line.
TEST_F(OrindelViewsTest, TextsBesideSpacersStayOnOneLine) {
  // The last row is the tight one: a long detail and an "Install" button share its line with the
  // spacer.
  model.prereqs = {{"Apple silicon", true, "arm64"},
                   {"macOS 14 or later", true, "macOS 14.5.0"},
                   {"Free disk space", true, "38.4 GB free, 2.5 GB needed"},
                   {"Apple's Command Line Tools", false, "needed to build the game on this Mac"}};
  struct Row {
    ui::View (*page)(SetupModel&, ViewContext&);
    std::string text;
  } rows[] = {
      {WelcomePage, "needed to build the game on this Mac"},
      {DonePage, "Fullscreen by default; " + platform::fullscreenKeys() + " switches to a window."},
  };
  for (const Row& r : rows) {
    NodePtr root = build(r.page);
    const Node* n = text(*root, r.text);
    ASSERT_TRUE(n) << r.text;
    // Measures a copy with no size proposed, which gives the text's own width and height. In the
    // page, a wrapped text would be higher than that and a squeezed one narrower; half a point is
    // left for rounding.
    Node alone = *n;
    Size natural = sizeThatFits(alone, {});
    EXPECT_NEAR(n->frameRect.h, natural.h, 0.5) << r.text;
    EXPECT_NEAR(n->frameRect.w, natural.w, 0.5) << r.text;
  }
}

TEST_F(OrindelViewsTest, FilesPage) {
  NodePtr root = build(FilesPage);
  auto all = texts(*root);
  // One "not chosen" for each of the three inputs. Without a choice there is no mark beside a row,
  // and "Continue" does not act.
  EXPECT_EQ(std::count(all.begin(), all.end(), "not chosen"), 3);
  EXPECT_EQ(text(*root, "not chosen")->color, Theme::ash());
  EXPECT_TRUE(hasText(*root, "  (ThvlVspr_126a_English.exe)"));
  EXPECT_TRUE(symbols(*nodes(*root, Kind::vstack)[0]).size() == 4);  // the stud and three file icons, no marks
  EXPECT_FALSE(control(*root, "Continue")->action);

  std::string longName = "Thornvale 1.21b AMBT Installer enGB with a name far too long to fit on the line at all";
  // The row shows the last part of the chosen path, without "/x/". The first name is made too long
  // on purpose, to see it cut in the middle and kept on one line inside the 760 of the window.
  model.urls = {{Input::ambt, "/x/" + longName}, {Input::vspr, "/x/Veiled"}, {Input::patch, "/x/p.exe"}};
  // One input in each state: being read at 42 %, refused with a reason, and accepted with the
  // title that was found. Each must give its own mark, and one accepted input of three is not
  // enough for "Continue".
  model.checks = {{Input::ambt, InputCheck::checking(0.42)},
                  {Input::vspr, InputCheck::bad("is an installer folder: choose it in its own place")},
                  {Input::patch, InputCheck::ok("Test Patch 1.0")}};
  root = build(FilesPage);
  const Node* name = text(*root, longName);
  ASSERT_TRUE(name);
  EXPECT_EQ(name->color, Theme::bone());
  EXPECT_TRUE(name->textStyle.truncateMiddle);
  EXPECT_EQ(name->textStyle.lineLimit, 1);
  EXPECT_LE(name->frameRect.x + name->frameRect.w, 760);
  EXPECT_EQ(text(*root, "is an installer folder: choose it in its own place")->color, Theme::ember());
  EXPECT_EQ(text(*root, "Test Patch 1.0")->color, Theme::verdant());
  auto marks = symbols(*root);
  // Counts by the symbol's name alone, whatever its colour.
  auto has = [&](const char* s) {
    return std::count_if(marks.begin(), marks.end(), [&](auto& m) { return m.first == s; });
  };
  EXPECT_EQ(has("circle.dotted"), 1);
  EXPECT_EQ(has("exclamationmark.triangle.fill"), 1);
  EXPECT_EQ(has("checkmark.seal.fill"), 1);
  // The checking row's bar is 200 wide.
  bool bar200 = false;
  walk(*root, [&](const Node& n) { bar200 = bar200 || (n.kind == Kind::frame && n.width == 200.0); });
  EXPECT_TRUE(bar200);
  EXPECT_FALSE(control(*root, "Continue")->action);

  // The button only notes which input is being chosen and asks for the picker; no file is touched
  // here.
  control(*root, "choose-patch")->action();
  EXPECT_EQ(model.picking, Input::patch);
  EXPECT_TRUE(model.showingPicker);
  control(*root, "Back")->action();
  EXPECT_EQ(model.page, Page::welcome);

  // The patch is still accepted from above, so with these two all three inputs are accepted and
  // "Continue" acts.
  model.checks[Input::ambt] = InputCheck::ok("a"), model.checks[Input::vspr] = InputCheck::ok("b");
  EXPECT_TRUE(control(*build(FilesPage), "Continue")->action);
}

// After a power cut the Welcome and Build pages say which step was
// interrupted and when.
TEST_F(OrindelViewsTest, WelcomePageAfterAPowerCut) {
  // The model keeps a clause without capital or full stop, because two pages use it: this one
  // makes a sentence of it, the work page sets it in the middle of one.
  model.interrupted = "the install was interrupted on 2026-12-16 at 17:50:12";
  NodePtr root = build(WelcomePage);
  ASSERT_TRUE(text(*root, "The install was interrupted on 2026-12-16 at 17:50:12."));
  EXPECT_EQ(text(*root, "The install was interrupted on 2026-12-16 at 17:50:12.")->color, Theme::ember());
}

// A damaged game (its record does not read back whole) is said, with how
// to go on.
TEST_F(OrindelViewsTest, WelcomePageOfADamagedGame) {
  // Built once without the flag first, so that the message is known to come from model.damaged and
  // not to stand there always.
  EXPECT_FALSE(hasText(*build(WelcomePage), "The installed game is damaged: install again."));
  model.damaged = true;
  NodePtr root = build(WelcomePage);
  ASSERT_TRUE(text(*root, "The installed game is damaged: install again."));
  EXPECT_EQ(text(*root, "The installed game is damaged: install again.")->color, Theme::ember());
}

TEST_F(OrindelViewsTest, BuildPageAfterAPowerCut) {
  model.interrupted = "the build was interrupted on 2026-12-16 at 17:50:12";
  NodePtr root = build(WorkPage);
  // The clause stands in the sentence unchanged, in small letters, and takes the place of the
  // usual words about this version of Orindel.
  EXPECT_TRUE(hasText(*root, "The game is installed; the build was interrupted on 2026-12-16 at 17:50:12, so the game "
                             "module needs to be built."));
  EXPECT_EQ(controlIds(*root), (std::vector<std::string>{"details", "Back", "Build"}));
}

TEST_F(OrindelViewsTest, WorkPageStates) {
  // Installed, before the first build.
  NodePtr root = build(WorkPage);
  EXPECT_TRUE(hasText(*root, "Installing and building"));
  EXPECT_TRUE(hasText(*root, "The game is installed; the game module needs to be built for this version of Orindel."));
  EXPECT_FALSE(hasText(*root, "Install"));  // no stage strip
  EXPECT_EQ(controlIds(*root), (std::vector<std::string>{"details", "Back", "Build"}));
  EXPECT_TRUE(prominent(*root, "Build"));

  // The same model now goes on to a running build. It started at 939, so at the fixed wall time of
  // 1000 the page shows 61 seconds as "1:01".
  model.working = true;
  model.started = 1000 - 61;
  model.phase = "Building the game for this Mac";
  model.overall = SetupProgress(false);
  // A line of the tool's output moves the progress on: after this one the current stage is "Lift",
  // whose name is bright, while "Install", already passed, is dim again.
  model.overall.read("lifting the game code", 990);
  root = build(WorkPage);
  EXPECT_TRUE(hasText(*root, "This takes a few minutes; you can cancel at any time."));
  EXPECT_EQ(controlIds(*root), (std::vector<std::string>{"details", "Cancel"}));
  EXPECT_FALSE(prominent(*root, "Cancel"));
  EXPECT_TRUE(hasText(*root, "1:01"));
  EXPECT_EQ(text(*root, model.overall.status)->color, Theme::bone());
  EXPECT_EQ(text(*root, "Lift")->color, Theme::bone());
  EXPECT_EQ(text(*root, "Install")->color, Theme::ash());

  model.working = false;
  model.failure = "a file did not compile";
  // Finished at 999, one second before the wall time: 999 - 939 = 60 gives "1:00". Had the page
  // gone on counting to the present it would show "1:01".
  model.finished = 1000 - 1;
  model.overall.stop(999);
  model.log = std::make_unique<SetupLog>(model.paths);  // the run's log, which the page points to
  root = build(WorkPage);
  EXPECT_TRUE(hasText(*root, "Setup stopped"));
  EXPECT_TRUE(hasText(*root, "a file did not compile"));
  EXPECT_TRUE(hasText(*root, "1:00"));
  std::string status = model.overall.status;  // with its own capitals
  ASSERT_TRUE(text(*root, "Stopped: " + status));
  EXPECT_EQ(text(*root, "Stopped: " + status)->color, Theme::ember());
  EXPECT_EQ(controlIds(*root), (std::vector<std::string>{"details", "Back", "Try again"}));
  EXPECT_TRUE(prominent(*root, "Try again"));
  // The whole path of the log folder, wherever the data folder is.
  EXPECT_TRUE(hasText(*root, "Details are in " + dir / "data/logs" + "."));
  auto marks = symbols(*root);
  EXPECT_NE(std::find(marks.begin(), marks.end(), std::pair<std::string, Color>{"exclamationmark.triangle.fill", Theme::ember()}),
            marks.end());
  // Back shows the game files checked again: a folder may have gone meanwhile.
  model.urls[Input::ambt] = dir / "gone";
  model.checks[Input::ambt] = InputCheck::ok("Test Amber Tide 1.0");
  control(*root, "Back")->action();
  EXPECT_EQ(model.page, Page::files);  // nothing is installed
  EXPECT_EQ(model.check(Input::ambt).kind, InputCheck::Kind::checking);

  // Every stage passed.
  NodePtr strip = StageStrip([] {
    // Once verified, the strip has no current stage: all four marks are checked and in the verdant
    // colour, and all four names are dim.
    SetupProgress p(false);
    p.verified();
    return p;
  }(), false).node();
  for (auto& [name, color] : symbols(*strip)) {
    EXPECT_EQ(name, "checkmark.diamond.fill");
    EXPECT_EQ(color, Theme::verdant());
  }
  for (const char* n : {"Install", "Lift", "Compile", "Finish"}) EXPECT_EQ(text(*strip, n)->color, Theme::ash());
}

// The bar eases out to a new value over 0.4 s, asking for frames meanwhile;
// with reduced motion it shows the value at once.
TEST_F(OrindelViewsTest, WorkPageBarEasesChanges) {
  for (bool reduce : {false, true}) {
    // A new bar for each round, kept over both builds of that round: the second build needs to
    // know the value the first one showed.
    EasedValue bar;
    model.started = 900;
    model.finished = 950;
    model.overall = SetupProgress(false);
    frame.reduceMotion = reduce;
    frame.now = 10;
    // Cleared because the frame is shared: the first round leaves it true, which would spoil the
    // check that the second round's first build asks for no frames.
    frame.animating = false;
    build(WorkPage, kSetupWidth, kSetupHeight, nullptr, &bar);
    EXPECT_FALSE(frame.animating) << reduce;  // the first value is shown as it is
    model.overall.read("lifting the game code", 990);
    // The new value is first seen at 11, so the easing ends at 11 + 0.4 = 11.4: still moving at
    // 11.39, at rest at 11.4.
    frame.now = 11;
    build(WorkPage, kSetupWidth, kSetupHeight, nullptr, &bar);
    EXPECT_EQ(frame.animating, !reduce);
    EXPECT_EQ(bar.moving(11.39), !reduce);
    EXPECT_FALSE(bar.moving(11.4));
  }
}

TEST_F(OrindelViewsTest, WorkPageTexts) {
  // Part seconds are dropped (59.99 is "0:59") and minutes do not turn into hours (3600 is
  // "60:00"). An end before the start gives "0:00". With no end the present counts: 1000 = 16 * 60
  // + 40, "16:40". With no start there is no text at all.
  struct Elapsed {
    std::optional<double> since, until;
    std::optional<std::string> text;
  } elapsed[] = {{0, 59, "0:59"}, {0, 61, "1:01"}, {0, 3600, "60:00"}, {10, 5, "0:00"},
                 {std::nullopt, 5, std::nullopt}, {0, std::nullopt, "16:40"}, {0, 59.99, "0:59"}};
  for (const Elapsed& e : elapsed) EXPECT_EQ(elapsedText(e.since, e.until, 1000), e.text);
  // Rounded down, so that "100 %" appears only when the work is complete.
  EXPECT_EQ(percentText(0.999), "99 %");
  EXPECT_EQ(percentText(1), "100 %");
  EXPECT_EQ(percentText(0), "0 %");

  // The log tail: the last 200 lines in a 150-point scroll view, at its top
  // when first shown (its first line whole), at the newest line when the
  // number of lines changes.
  LogTail state;
  model.showDetails = false;
  NodePtr root = build(WorkPage, kSetupWidth, kSetupHeight, &state);
  EXPECT_FALSE(control(*root, "log-0"));
  for (int i = 1; i <= 250; ++i) model.lines.push_back("line " + std::to_string(i));
  model.showDetails = true;
  // Picks the log's lines by the start of their id; rfind with position 0 matches only at the
  // beginning.
  auto tailOf = [&](const Node& root) {
    std::vector<const Node*> tail;
    walk(root, [&](const Node& n) {
      if (n.kind == Kind::text && n.id.rfind("log-", 0) == 0) tail.push_back(&n);
    });
    return tail;
  };
  auto viewport = [&](const Node& root) {
    const Node* found = nullptr;
    walk(root, [&](const Node& n) {
      if (n.kind == Kind::scroll) found = &n;
    });
    return found;
  };
  // The steps depend on their order: they share one LogTail, and each compares with the place the
  // step before left in top.
  struct Step {
    const char* what;
    int addLines;
    double scrollBy;
    size_t topEntry;  // SIZE_MAX: moved by scrollBy only; else the last entry at the viewport's bottom
  } steps[] = {
      {"first shown: at the newest", 0, 0, SIZE_MAX - 1},
      {"the same number of lines: where the user left it", 0, -60, SIZE_MAX},
      {"a new line: at the newest", 1, 0, SIZE_MAX - 1},
  };
  double top = 0;
  for (const Step& step : steps) {
    for (int i = 0; i < step.addLines; ++i) model.lines.push_back("line " + std::to_string(model.lines.size() + 1));
    // Applied before the build, which then lays the lines out at the new offset. Scrolling by -60
    // goes back towards older lines, so the first line must stand 60 lower: top - (-60).
    state.scroll.scrollBy(step.scrollBy);
    root = build(WorkPage, kSetupWidth, kSetupHeight, &state);
    auto tail = tailOf(*root);
    const Node* window = viewport(*root);
    ASSERT_EQ(tail.size(), 200u) << step.what;
    ASSERT_TRUE(window) << step.what;
    EXPECT_EQ(window->frameRect.h, 150);
    EXPECT_EQ(tail.front()->string, "line " + std::to_string(model.lines.size() - 199));
    EXPECT_EQ(tail.front()->id, "log-0");
    EXPECT_EQ(tail.back()->string, "line " + std::to_string(model.lines.size()));
    EXPECT_EQ(tail.back()->id, "log-199");
    if (step.topEntry == SIZE_MAX)
      EXPECT_NEAR(tail.front()->frameRect.y, top - step.scrollBy, 1e-9) << step.what;
    else
      EXPECT_NEAR(tail.back()->frameRect.y + tail.back()->frameRect.h, window->frameRect.y + 150, 1e-9) << step.what;
    top = tail.front()->frameRect.y;
  }
  // Hidden and shown again: at the newest line.
  model.showDetails = false;
  build(WorkPage, kSetupWidth, kSetupHeight, &state);
  model.showDetails = true;
  model.lines.push_back("one more");
  root = build(WorkPage, kSetupWidth, kSetupHeight, &state);
  EXPECT_NEAR(tailOf(*root).back()->frameRect.y + tailOf(*root).back()->frameRect.h,
              viewport(*root)->frameRect.y + 150, 1e-9);
}

// A line longer than the log tail is wrapped, clear of the indicator's
// strip; opened after a failure, the tail shows its newest line.
TEST_F(OrindelViewsTest, LogTailShowsTheEndOfLongLinesAndOpensAtTheNewestAfterAFailure) {
  // With the long one there are 31 lines, fewer than the tail's 200, so all are shown and the long
  // one is log-30.
  for (int i = 1; i <= 30; ++i) model.lines.push_back("line " + std::to_string(i));
  std::string why = "error: cannot read /Users/someone/Downloads/Thornvale/The Veiled Spire/Disc 1/Setup/Installer Tome.zpa: "
                    "Permission denied";
  model.lines.push_back(why);
  model.started = 900;
  model.finished = 950;
  model.failure = "the installation stopped (exit 2): nothing was installed";
  model.showDetails = true;
  LogTail state;
  NodePtr root = build(WorkPage, kSetupWidth, kSetupHeight, &state);
  const Node* port = nullptr;
  const Node *first = nullptr, *last = nullptr;
  walk(*root, [&](const Node& n) {
    if (n.kind == Kind::scroll) port = &n;
    if (n.kind == Kind::text && n.id == "log-0") first = &n;
    if (n.kind == Kind::text && n.id == "log-30") last = &n;
  });
  ASSERT_TRUE(port && first && last);
  EXPECT_EQ(last->string, why);
  // The first line is short and gives the height of a single row; the long one must be at least
  // twice that, less one point for rounding.
  EXPECT_GE(last->frameRect.h, 2 * first->frameRect.h - 1);  // two lines at least: nothing cut
  EXPECT_LE(last->frameRect.x + last->frameRect.w, port->frameRect.x + port->frameRect.w - Theme::scrollIndicatorStrip);
  EXPECT_NEAR(last->frameRect.y + last->frameRect.h, port->frameRect.y + port->frameRect.h, 1e-9);
}

TEST_F(OrindelViewsTest, LauncherNotesLeaveRoomForTheButtons) {
  std::vector<std::string> six = {"a.txt: not a map", "Added b.qzx", "Added as c.qzx (a different map has that name)",
                                  "d.qzx is already installed", "Added e.qzx", "f.txt: not a map"};
  // Up to three notes are shown whole. With more, two are shown and the rest are counted by kind.
  // Refused maps go first: of the six, both "not a map" notes stay, leaving b, c and e as added
  // and d as already installed. The last case has no refused map, so its first two notes stay, and
  // d and e are counted.
  struct Case {
    std::vector<std::string> notes, shown;
    std::optional<std::string> more;
  } cases[] = {
      {{"Added a.qzx"}, {"Added a.qzx"}, std::nullopt},
      {{six.begin(), six.begin() + 3}, {six.begin(), six.begin() + 3}, std::nullopt},
      {six, {six[0], six[5]}, "and 4 more: 3 added, 1 already installed"},
      {{six.begin() + 1, six.begin() + 5}, {six[1], six[2]}, "and 2 more: 1 added, 1 already installed"},
  };
  for (const Case& c : cases) {
    LauncherNotes notes = launcherNotes(c.notes);
    EXPECT_EQ(notes.shown, c.shown);
    EXPECT_EQ(notes.more, c.more);
  }

  // However many maps one import brings, the header and both buttons stay
  // where they are without notes, below the notes.
  NodePtr bare = build(LauncherView, kLauncherWidth, kLauncherHeight);
  for (size_t count : {1, 2, 3, 4, 5, 10, 60}) {
    model.importNotes.clear();
    for (size_t i = 0; i < count; ++i) model.importNotes.push_back("Added Map number " + std::to_string(i) + ".qzx");
    NodePtr root = build(LauncherView, kLauncherWidth, kLauncherHeight);
    double notesBottom = 0;
    // Finds the lowest edge of the notes and of the closing "and ... more" line. The text shown
    // when there are no maps counts as well, so the buttons must clear that too.
    for (const Node* t : nodes(*root, Kind::text))
      if (t->string.rfind("Added", 0) == 0 || t->string.rfind("and ", 0) == 0 || t->string.rfind("No maps", 0) == 0)
        notesBottom = std::max(notesBottom, t->frameRect.y + t->frameRect.h);
    ASSERT_TRUE(text(*root, "INDEL")) << count;
    EXPECT_EQ(text(*root, "INDEL")->frameRect.y, text(*bare, "INDEL")->frameRect.y) << count;
    for (const char* id : {"Install New Maps", "Start Game"}) {
      const Node* b = control(*root, id);
      ASSERT_TRUE(b) << id;
      EXPECT_GE(b->frameRect.y, notesBottom) << count << " " << id;
      EXPECT_EQ(b->frameRect.y, control(*bare, id)->frameRect.y) << count << " " << id;
      EXPECT_LE(b->frameRect.y + b->frameRect.h, kLauncherHeight) << count << " " << id;
    }
  }
}

TEST_F(OrindelViewsTest, DonePageAndLauncher) {
  NodePtr root = build(DonePage);
  EXPECT_TRUE(hasText(*root, "Ready"));
  // Without a note the button holds just its title. The note set below must add exactly one text
  // to the page, which the count in before shows.
  EXPECT_EQ(nodes(*control(*root, "Add a map")->children[0], Kind::text).size(), 1u);
  size_t before = texts(*root).size();
  control(*root, "Add a map")->action();
  EXPECT_TRUE(model.pickingMap);
  model.mapNote = "Added Twin Rivers.qzx";
  root = build(DonePage);
  EXPECT_EQ(texts(*root).size(), before + 1);
  EXPECT_EQ(text(*root, "Added Twin Rivers.qzx")->color, Theme::ash());
  EXPECT_TRUE(prominent(*root, "Play"));

  EXPECT_EQ(mapSummary({}), "No maps yet. Install a map you have to play it in Single Player \u2192 Custom Game.");
  // Up to four names are listed in full; from the fifth on, the first four and an ellipsis.
  EXPECT_EQ(mapSummary({"a", "b", "c", "d"}), "a \u00b7 b \u00b7 c \u00b7 d");
  EXPECT_EQ(mapSummary({"a", "b", "c", "d", "e"}), "a \u00b7 b \u00b7 c \u00b7 d \u00b7 \u2026");

  // Set back because "Add a map" raised it above; otherwise the launcher's own button would seem
  // to work without doing anything.
  model.pickingMap = false;
  // Offered 600 by 400, the launcher keeps its 560 by 330, as the setup window keeps its own size.
  root = build(LauncherView, 600, 400);
  EXPECT_EQ(sizeThatFits(*root, {600.0, 400.0}).w, 560);
  EXPECT_EQ(sizeThatFits(*root, {600.0, 400.0}).h, 330);
  EXPECT_TRUE(hasText(*root, "0 in Custom Game"));
  EXPECT_EQ(text(*root, mapSummary({}))->textStyle.lineLimit, 2);
  EXPECT_EQ(controlIds(*root), (std::vector<std::string>{"Install New Maps", "Start Game"}));
  EXPECT_TRUE(prominent(*root, "Start Game"));
  control(*root, "Install New Maps")->action();
  EXPECT_TRUE(model.pickingMap);

  model.maps = {"a.qzx", "b.qzx"};
  // One refused and one added map. While there are notes they take the place of the list of map
  // names, but the count of maps stays.
  model.importNotes = {"bad.txt: not a map", "Added b.qzx"};
  root = build(LauncherView, 560, 330);
  EXPECT_TRUE(hasText(*root, "2 in Custom Game"));
  // A refused map's name and its reason, apart: the name may be cut, the reason is not.
  ASSERT_TRUE(text(*root, "bad.txt"));
  EXPECT_TRUE(text(*root, "bad.txt")->textStyle.truncateMiddle);
  EXPECT_EQ(text(*root, ": not a map")->color, Theme::ember());
  EXPECT_EQ(text(*root, "Added b.qzx")->color, Theme::verdant());
  EXPECT_FALSE(hasText(*root, mapSummary(model.maps)));

  // A reason too long to stand beside its name (a system error naming a
  // long path) goes under it: the buttons stay in the window, where they
  // are without notes.
  NodePtr bare = build(LauncherView, kLauncherWidth, kLauncherHeight);
  // The 300 letters without a space leave no place to break at a word, the hardest case for the
  // width. The reason has a colon of its own as well, after the one that ends the name.
  const std::string longReason = "m.qzx: cannot open /home/someone/Downloads/maps from the forum/new ones/" +
                                 std::string(300, 'x') + "/m.qzx: Permission denied";
  // One and three notes are all shown; five go past the limit of three and bring the "and ...
  // more" line, so both layouts meet the long reason.
  for (size_t count : {1, 3, 5}) {
    model.importNotes.assign(count, longReason);
    root = build(LauncherView, kLauncherWidth, kLauncherHeight);
    for (const char* id : {"Install New Maps", "Start Game"}) {
      const Node* b = control(*root, id);
      ASSERT_TRUE(b) << id;
      EXPECT_GE(b->frameRect.x, 0) << count << " " << id;
      EXPECT_LE(b->frameRect.x + b->frameRect.w, kLauncherWidth) << count << " " << id;
      EXPECT_EQ(b->frameRect.y, control(*bare, id)->frameRect.y) << count << " " << id;
      EXPECT_LE(b->frameRect.y + b->frameRect.h, kLauncherHeight) << count << " " << id;
    }
    // The buttons keeping their place is not enough: no text may run past the right edge of the
    // window either.
    for (const Node* t : nodes(*root, Kind::text)) EXPECT_LE(t->frameRect.x + t->frameRect.w, kLauncherWidth) << t->string;
  }
}

}  // namespace
}  // namespace talvo::setup
