/*
 * Draws the setup and launcher windows in fixed sample states, one PNG per state. A table pairs
 * each image name with a function that fills in a model; render walks it in order, giving every
 * sample a new model so that nothing carries over from the one before. Samples that show a log
 * pass canned lines through feed, which updates the progress estimate and the visible list
 * together. The first image that cannot be made ends the run.
 */
#include "setup/render.h"

#include <cstdio>
#include <system_error>

#include "setup/ui/glim_models.h"
#include "setup/ui/previews.h"
#include "setup/views.h"

namespace talvo::setup::Previews {

namespace {

// The sample folder of the files page, under the home folder.
constexpr const char* kSampleFolder = "Games/Thornvale";
constexpr const char* kSampleMap = "Twin Rivers.qzx";

std::vector<std::string> preparedLines() {
  std::vector<std::string> out;
  for (int i = 1; i <= 11; ++i) out.push_back("prepared module (" + std::to_string(i) + "/11)");
  return out;
}

// Stops at 96 of the 244 files it announces, so the sample stands partway through compiling. That
// makes 115 lines (6 + 11 + 2 + 96), within the model's kKeptLines of 400; feed appends to the
// list directly and trims nothing itself.
std::vector<std::string> buildLines() {
  std::vector<std::string> out = {"\u2014 Installing Thornvale and patching it to 1.26a", "install Ambt: {'file': 77}",
                                  "install Vspr: {'file': 194}", "patch 1.26a: {'disk': 147}",
                                  "\u2014 Building the game for this Mac", "Orindel game module 1234-abcd: 8 jobs"};
  for (auto& l : preparedLines()) out.push_back(l);
  out.push_back("lifting the game code");
  out.push_back("compiling 244 files");
  for (int i = 1; i <= 96; ++i) {
    // The longest text, such as "compiled gen_game_096.cpp", takes 25 characters and a terminator,
    // so 32 bytes are enough.
    char name[32];
    std::snprintf(name, sizeof name, "compiled gen_game_%03d.cpp", i);
    out.push_back(name);
  }
  return out;
}

std::vector<std::string> liftingLines() {
  std::vector<std::string> out = {"\u2014 Building the game for this Mac", "Orindel game module 1234-abcd: 8 jobs"};
  for (auto& l : preparedLines()) out.push_back(l);
  out.push_back("lifting the game code");
  return out;
}

// Continues the 14 lifting lines with three more, so the failure follows a believable start.
std::vector<std::string> failedLines() {
  std::vector<std::string> out = liftingLines();
  for (const char* l : {"compiling 244 files", "compiled gen_000.cpp", "build failed: a file did not compile"})
    out.push_back(l);
  return out;
}

// Feeds lines as the work would, at the time when() gives for each.
template <typename When>
void feed(SetupModel& m, const std::vector<std::string>& lines, When when) {
  for (const std::string& line : lines) {
    m.overall.read(line, when());
    m.lines.push_back(line);
  }
}

// configure is a plain function pointer, so the sample lambdas can capture nothing; they reach the
// sample constants because those have namespace scope.
struct Sample {
  const char* name;
  void (*configure)(SetupModel&);
};

const Sample kSamples[] = {
    {"1-welcome",
     [](SetupModel& m) {
       m.page = Page::welcome;
       m.prereqs = {{"Apple silicon", true, "arm64"},
                    {"macOS 14 or later", true, "macOS 27.0.1"},
                    {"Free disk space", true, "38.4 GB free, 2.5 GB needed"},
                    {"Apple's Command Line Tools", false, "needed to build the game on this Mac"}};
     }},
    {"2-files",
     [](SetupModel& m) {
       m.page = Page::files;
       std::string folder = joinPath(homeFolder(), kSampleFolder);
       m.urls = {{Input::ambt, joinPath(folder, "Thornvale 1.21b AMBT Installer enGB")},
                 {Input::vspr, joinPath(folder, "Thornvale 1.21b Vspr Installer enGB")}};
       // One finished and one running check, so a single image shows both row states.
       m.checks = {{Input::ambt, InputCheck::ok(knownInput(Input::ambt).label)},
                   {Input::vspr, InputCheck::checking(0.42)}};
     }},
    {"4-build",
     [](SetupModel& m) {
       m.page = Page::work;
       m.working = true;
       m.phase = "Building the game for this Mac";
       m.started = nowSeconds() - 154;
       feed(m, buildLines(), [] { return nowSeconds(); });
     }},
    {"4-lifting",
     [](SetupModel& m) {
       m.page = Page::work;
       m.working = true;
       m.phase = "Building the game for this Mac";
       m.started = nowSeconds() - 41;
       // The estimate has to be replaced before feed runs, since feed reads the lines into it; the
       // other order would discard what they told it.
       m.overall = SetupProgress(false, 63);
       m.showDetails = true;
       // Stamps the lines about 41 seconds back, level with started, as if nothing had been
       // printed since.
       feed(m, liftingLines(), [] { return nowSeconds() - 41; });
     }},
    {"4-failed",
     [](SetupModel& m) {
       m.page = Page::work;
       m.failure = "a file did not compile";
       // With both ends set, the run has a fixed length of about 131 seconds.
       m.started = nowSeconds() - 131;
       m.finished = nowSeconds();
       m.overall = SetupProgress(false);
       feed(m, failedLines(), [] { return nowSeconds(); });
     }},
    {"5-ready",
     [](SetupModel& m) {
       m.page = Page::done;
       m.mapNote = std::string("Added ") + kSampleMap + " to Maps/Download";
     }},
    {"6-launcher",
     [](SetupModel& m) {
       m.showLauncher = true;
       m.maps = {kSampleMap, "Orindel Import Test.qzx"};
       m.importNotes = {"Added Orindel Import Test.qzx", std::string(kSampleMap) + " is already installed"};
     }},
};

}  // namespace

int render(const std::filesystem::path& folder, const Paths& paths) {
  Theme::registerFonts(paths.kit);
  std::error_code ec;
  std::filesystem::create_directories(folder, ec);
  for (const Sample& sample : kSamples) {
    // The samples show what they set, nothing the page would start by itself.
    SetupModel model(paths, std::make_shared<MainQueue>());
    // Cleared before configure runs, so the launcher is drawn only for a sample that asks for it.
    model.showLauncher = false;
    sample.configure(model);
    FrameContext frame;
    frame.now = referenceNow();
    frame.reduceMotion = Theme::reduceMotion();
    ViewContext ctx{frame, {}};
    bool launcher = model.showLauncher;
    ui::View view = launcher ? LauncherView(model, ctx) : SetupView(model, ctx);
    std::filesystem::path file = folder / (std::string(sample.name) + ".png");
    // View and size are chosen by the same flag and must stay paired. Images made before a failure
    // remain in the folder.
    if (!capture(view, launcher ? kLauncherWidth : kSetupWidth, launcher ? kLauncherHeight : kSetupHeight, file)) {
      std::printf("no: cannot render %s\n", sample.name);
      return 1;
    }
    std::printf("rendered %s.png\n", sample.name);
  }
  return 0;
}

}  // namespace talvo::setup::Previews
