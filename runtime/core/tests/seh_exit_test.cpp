// The lifted guest seh_exit run through the launcher: a worker thread
// faults deep in calls (a stack overflow, or an access violation five calls
// down in functions that call others), and its handler ends the thread, ends
// the process, or unwinds to its __except block. As on Windows, ending the
// thread leaves the process running: WaitForSingleObject on the thread
// returns WAIT_OBJECT_0 and GetExitCodeThread gives the code passed to
// ExitThread (Windows docs); ExitProcess ends the process with its code.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/core/tests/child_run.h"

namespace {

struct ExitCase {
  const char* fault;
  const char* action;
  int status;
  const char* out;
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.fault << " " << c.action; }

class HandlerEnds : public ::testing::TestWithParam<ExitCase> {};

TEST_P(HandlerEnds, WhatItEndsAndNoMore) {
  const ExitCase& c = GetParam();
  char tmpl[] = "/tmp/seh_exit_XXXXXX";
  const std::string work = mkdtemp(tmpl);
  std::vector<std::string> env = talvo::tests::EnvironWithout({"XDG_DATA_HOME="});
  env.push_back("XDG_DATA_HOME=" + work);
  const talvo::tests::ChildRun r = talvo::tests::RunChild(
      {SEH_EXIT_LAUNCHER, "--module", SEH_EXIT_MODULE, "--exe", SEH_EXIT_EXE, "--", c.fault, c.action}, env);
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_EQ(r.out, c.out) << r.err;
  EXPECT_EQ(r.err.find("FATAL"), std::string::npos) << r.err;
  EXPECT_TRUE(talvo::tests::FileNames(work + "/seh_exit/crashes").empty());
  std::system(("rm -rf " + work).c_str());
}

// A second worker whose violation reaches its __except block shows that the
// process goes on after the first ended its thread.
constexpr const char* kOverflowThread =
    "wait=0\nexit code=00005EED\nhandler saw=C00000FD\nsecond worker=C0000005\n";
constexpr const char* kViolationThread =
    "wait=0\nexit code=00005EED\nhandler saw=C0000005\nsecond worker=C0000005\n";
constexpr const char* kOverflowExcept = "wait=0\nexit code=C00000FD\nhandler saw=00000000\nsecond worker=C0000005\n";
constexpr const char* kViolationExcept =
    "wait=0\nexit code=C0000005\nhandler saw=00000000\nsecond worker=C0000005\n";
constexpr const char* kProcess = "handler ends the process\n";

INSTANTIATE_TEST_SUITE_P(Faults, HandlerEnds,
                         ::testing::Values(ExitCase{"overflow", "thread", 0, kOverflowThread},
                                           ExitCase{"violation", "thread", 0, kViolationThread},
                                           ExitCase{"execute", "thread", 0, kViolationThread},
                                           ExitCase{"overflow", "process", 77, kProcess},
                                           ExitCase{"violation", "process", 77, kProcess},
                                           ExitCase{"overflow", "except", 0, kOverflowExcept},
                                           ExitCase{"violation", "except", 0, kViolationExcept},
                                           ExitCase{"execute", "except", 0, kViolationExcept}),
                         [](const ::testing::TestParamInfo<ExitCase>& i) {
                           return std::string(i.param.fault) + "_" + i.param.action;
                         });

}  // namespace
