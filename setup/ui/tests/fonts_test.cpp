// Registration of the kit's font files, against PostScript names read by
// fc-scan. Runs with a fontconfig that knows no system fonts, so a face
// resolves only when registration took it.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <future>
#include <string>

#include "setup/ui/text.h"
#include "setup/ui/theme.h"

namespace talvo::setup {
namespace {

std::string kit() { return std::getenv("TALVO_FONT_KIT"); }

// The PostScript name fc-scan reads from a font file.
std::string scannedName(const std::string& file) {
  std::string cmd = std::string(std::getenv("TALVO_FC_SCAN")) + " --format '%{postscriptname}' '" + file + "'";
  FILE* p = popen(cmd.c_str(), "r");
  char buf[256] = {};
  size_t n = p ? fread(buf, 1, sizeof buf - 1, p) : 0;
  if (p) pclose(p);
  return std::string(buf, n);
}

TEST(Fonts, RegistersLowerCaseWoff2OnlyAndSkipsBrokenFiles) {
  std::string a = scannedName(kit() + "/resources/a.woff2");
  std::string b = scannedName(kit() + "/resources/b.WOFF2");
  std::string c = scannedName(kit() + "/resources/c.woff2");
  ASSERT_FALSE(a.empty());
  ASSERT_FALSE(b.empty());
  ASSERT_FALSE(c.empty());
  ASSERT_NE(a, b);
  ASSERT_TRUE(scannedName(kit() + "/resources/0-corrupt.woff2").empty());

  // Before registering, no face has these names: they fall back.
  EXPECT_EQ(text::resolvedFamily(Font{a, 12}), Theme::fallbackFamily);

  // A missing resources folder registers nothing and reports nothing.
  EXPECT_EQ(Theme::registerFonts("/nonexistent/kit"), 0);
  EXPECT_EQ(Theme::registerFonts(kit() + "/resources"), 0);

  // The corrupt and the truncated file (listed before the good ones) are
  // skipped; both lower-case faces are taken; the capitalised one is not.
  EXPECT_EQ(Theme::registerFonts(kit()), 2);
  EXPECT_EQ(text::resolvedPostscriptName(Font{a, 12}), a);
  EXPECT_EQ(text::resolvedPostscriptName(Font{c, 12}), c);
  EXPECT_NE(text::resolvedFamily(Font{a, 12}), Theme::fallbackFamily);
  EXPECT_EQ(text::resolvedFamily(Font{b, 12}), Theme::fallbackFamily);
  // A name no face has falls back without failing, and still measures.
  EXPECT_EQ(text::resolvedFamily(Theme::display(13)), Theme::fallbackFamily);
  EXPECT_GT(text::measure("Orindel", {Font{a, 20}}).width, 0);
}

// A font file that is a pipe or a folder is skipped, not waited for.
TEST(Fonts, FilesThatAreNoRegularFilesAreSkipped) {
  char tmpl[] = "/tmp/orindel-fonts-XXXXXX";
  ASSERT_NE(::mkdtemp(tmpl), nullptr);
  const std::filesystem::path kit = tmpl;
  std::filesystem::create_directories(kit / "resources/folder.woff2");
  const std::string pipe = (kit / "resources/pipe.woff2").string();
  ASSERT_EQ(::mkfifo(pipe.c_str(), 0600), 0);
  auto taken = std::async(std::launch::async, [&] { return Theme::registerFonts(kit); });
  if (taken.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    // Lets the blocked reader go before failing.
    ::close(::open(pipe.c_str(), O_WRONLY | O_NONBLOCK));
    ADD_FAILURE() << "registration waited for the pipe";
  }
  EXPECT_EQ(taken.get(), 0);
  std::filesystem::remove_all(kit);
}

// The sample kit's faces are the ones the theme's fonts draw with: each
// resolves to its own name in the kit's families, and is the face drawn.
TEST(Fonts, SampleKitHoldsEveryThemeFace) {
  ASSERT_EQ(Theme::registerFonts(std::getenv("TALVO_SAMPLE_KIT")), 5);
  struct Face {
    Font font;
    const char* postscriptName;
    const char* family;
  } faces[] = {
      {Theme::display(20), "Cinzel", "Orindel Display"},
      {Theme::serif(20), "CormorantGaramond-Medium", "Orindel Serif"},
      {Theme::serifItalic(20), "CormorantGaramond-MediumItalic", "Orindel Serif"},
      {Theme::body(), "Inter-Regular", "Orindel Sans"},
      {Theme::bodyMedium(), "Inter-Regular_Medium", "Orindel Sans"},
  };
  for (const Face& f : faces) {
    EXPECT_EQ(text::resolvedPostscriptName(f.font), f.postscriptName);
    EXPECT_EQ(text::resolvedFamily(f.font), f.family) << f.postscriptName;
    // The face drawn is that one, not another of its family.
    EXPECT_EQ(text::drawnPostscriptName(f.font), f.postscriptName);
  }
}

}  // namespace
}  // namespace talvo::setup
