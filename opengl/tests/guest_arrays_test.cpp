// The lifted guest glarrays run through the launcher on an Xvfb of its own
// (device on lavapipe), one process per scenario: a draw whose client
// arrays or index list reach outside committed guest memory ends the run
// with the crash report (status 3, the guest's registers and back-trace),
// never with a host fault, and so does an image upload (plain or
// compressed) from there; arrays the draw does not read are not checked.
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "gfx/tests/xvfb.h"
#include "runtime/core/tests/child_run.h"

namespace {

struct GuestRun : talvo::tests::ChildRun {
  std::string crashes;  // the data folder's crash report
};

GuestRun RunGuest(const std::string& scenario) {
  char tmpl[] = "/tmp/glarrays_XXXXXX";
  const std::string work = mkdtemp(tmpl);
  std::vector<std::string> env =
      talvo::tests::EnvironWithout({"GLARRAYS_", "XDG_DATA_HOME=", "VK_ICD_FILENAMES="});
  env.push_back("XDG_DATA_HOME=" + work + "/data");
  env.push_back("VK_ICD_FILENAMES=" LAVAPIPE_ICD);
  env.push_back("GLARRAYS_BACKGROUND=1");
  GuestRun r;
  static_cast<talvo::tests::ChildRun&>(r) = talvo::tests::RunChild(
      {GLARRAYS_LAUNCHER, "--module", GLARRAYS_MODULE, "--exe", GLARRAYS_EXE, "--name", "glarrays", "--", scenario},
      env);
  const std::string crashes = work + "/data/glarrays/crashes";
  const std::vector<std::string> reports = talvo::tests::FileNames(crashes);
  EXPECT_LE(reports.size(), 1u);
  if (!reports.empty()) r.crashes = talvo::tests::ReadAll(crashes + "/" + reports[0]);
  return r;
}

std::string Hex8(uint64_t v) {
  char b[24];
  std::snprintf(b, sizeof b, "%08llX", static_cast<unsigned long long>(v));
  return b;
}

// The guest's reserved region, which it prints before it draws.
uint64_t Reserved(const GuestRun& r) {
  const size_t at = r.out.find("reserved=");
  EXPECT_NE(at, std::string::npos) << r.out;
  return at == std::string::npos ? 0 : std::strtoull(r.out.c_str() + at + 9, nullptr, 10);
}

class GlGuestArrays : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { xvfb_ = new talvo::gfx::tests::Xvfb(320, 240); }
  static void TearDownTestSuite() {
    delete xvfb_;
    xvfb_ = nullptr;
  }
  void SetUp() override { ASSERT_TRUE(xvfb_->ok()) << "Xvfb did not start"; }
  static talvo::gfx::tests::Xvfb* xvfb_;
};
talvo::gfx::tests::Xvfb* GlGuestArrays::xvfb_ = nullptr;

TEST_F(GlGuestArrays, ArraysTheDrawDoesNotReadAreNotChecked) {
  const GuestRun r = RunGuest("unused");
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_NE(r.out.find("drawn\n"), std::string::npos) << r.out << r.err;
  EXPECT_TRUE(r.crashes.empty());
}

// Each scenario, the bytes its draw reads from one array or index list, and
// for those in the reserved region where the first unreadable one lies.
struct FaultCase {
  const char* scenario;
  const char* bytes;
  int64_t offset;  // from the reserved region; -1: elsewhere
};

void PrintTo(const FaultCase& c, std::ostream* os) { *os << c.scenario; }

class GlGuestArrayFaults : public GlGuestArrays, public ::testing::WithParamInterface<FaultCase> {};

TEST_P(GlGuestArrayFaults, EndTheRunWithTheCrashReport) {
  const FaultCase& c = GetParam();
  const GuestRun r = RunGuest(c.scenario);
  EXPECT_EQ(r.status, 3) << "not the crash report's status (128 + n: host signal n; 4: host fault)\n" << r.err;
  // The device's start-up lines come first.
  const std::string head = "\nFATAL: opengl32: guest memory fault at guest ";
  const size_t fatal = ("\n" + r.err).find(head);
  ASSERT_NE(fatal, std::string::npos) << r.err;
  const size_t from = fatal + head.size() - 1;
  const std::string at = r.err.substr(from, r.err.find(' ', from) - from);
  if (c.offset >= 0) EXPECT_EQ(at, Hex8(Reserved(r) + uint64_t(c.offset)));
  EXPECT_NE(r.err.find(std::string(" (a GL call reads ") + c.bytes + " bytes "), std::string::npos) << r.err;
  ASSERT_FALSE(r.crashes.empty()) << "no report file\n" << r.err;
  for (const char* key : {"\n  guest thread 0100\n", "\n  eax=", "\n  esp=", "\n  flags: cf=",
                          "\n  guest backtrace (ebp chain):\n    #0 ", "\n  host backtrace:\n"})
    EXPECT_NE(r.crashes.find(key), std::string::npos) << key << " missing in\n" << r.crashes;
}

INSTANTIATE_TEST_SUITE_P(Guest, GlGuestArrayFaults,
                         ::testing::Values(FaultCase{"vertex", "36", 0}, FaultCase{"elements", "6", 0},
                                           FaultCase{"arrayelement", "4", 4},
                                           // A 4 x 4 RGBA image, rows of 16 bytes.
                                           FaultCase{"teximage", "64", 0},
                                           // The same past two skipped rows.
                                           FaultCase{"skiprows", "64", 32},
                                           // A 4 x 4 DXT1 image; the same with an imageSize of 64 whose
                                           // last 56 bytes lie past the committed first page.
                                           FaultCase{"compressed", "8", 0},
                                           FaultCase{"compressedsize", "64", 4096},
                                           // Past the end of the address space, and before its start.
                                           FaultCase{"stride", "4294967300", -1},
                                           FaultCase{"negative", "4294967300", -1}),
                         [](const auto& info) { return std::string(info.param.scenario); });

}  // namespace
