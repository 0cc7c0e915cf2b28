// The lifted guest procend (with its DLLs pe_a and pe_b imported, pe_c
// loaded with LoadLibraryA) run through the launcher, one process for each
// way a process ends. ExitProcess's documentation: the other threads end
// first, then the entry point of every loaded DLL is called with
// DLL_PROCESS_DETACH and lpReserved non-NULL; a DLL freed earlier was
// detached then (lpReserved NULL) and is not called again. The DLLs detach
// in the reverse order of their initialisation (a, b, then c). ExitThread's
// documentation: the process ends when its last thread ends, with that
// thread's exit code. The C runtime calls ExitProcess when the entry point
// returns. A crash report ends the run without calling DLL code.
#include <unistd.h>

#include <cstdlib>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "runtime/core/tests/child_run.h"

namespace {

struct EndCase {
  const char* how;
  int status;
  const char* out;
};

void PrintTo(const EndCase& c, std::ostream* os) { *os << c.how; }

class ProcessEnd : public ::testing::TestWithParam<EndCase> {};

// Each way ends in about a second; a run that hangs (an ExitProcess that
// never returns) is ended well inside the test's own CTest limit.
constexpr unsigned kTimeLimit = 30;

TEST_P(ProcessEnd, DetachesTheLoadedDllsOnce) {
  const EndCase& c = GetParam();
  char tmpl[] = "/tmp/procend_XXXXXX";
  const std::string work = mkdtemp(tmpl);
  std::vector<std::string> env = talvo::tests::EnvironWithout({"XDG_DATA_HOME="});
  env.push_back("XDG_DATA_HOME=" + work);
  const talvo::tests::ChildRun r = talvo::tests::RunChild(
      {PROCEND_LAUNCHER, "--module", PROCEND_MODULE, "--exe", PROCEND_EXE, "--game", PROCEND_GAME, "--dll",
       "pe_a.dll", "--dll", "pe_b.dll", "--dll", "pe_c.dll", "--", c.how},
      env, "", false, kTimeLimit);
  EXPECT_EQ(r.status, c.status) << r.err;
  EXPECT_EQ(r.out, c.out) << r.err;
  std::system(("rm -rf " + work).c_str());
}

INSTANTIATE_TEST_SUITE_P(
    Ways, ProcessEnd,
    ::testing::Values(
        // Two threads still run (one spins in guest code, one waits forever).
        EndCase{"exit", 3, "loaded\ndetach c ending\ndetach b ending\ndetach a ending worker ended\n"},
        EndCase{"freed", 3, "loaded\ndetach c freed\ndetach b ending\ndetach a ending\n"},
        // b's detach calls ExitProcess again: the process ends with that code
        // at once, and no DLL is called twice.
        EndCase{"again", 5, "loaded\ndetach c ending\ndetach b ending\n"},
        EndCase{"return", 4, "loaded\ndetach c ending\ndetach b ending\ndetach a ending\n"},
        // The main thread calls ExitThread; a worker ends the process later.
        EndCase{"main-exits-thread", 9, "loaded\nworker wrote\ndetach c ending\ndetach b ending\ndetach a ending\n"},
        // The main thread calls ExitThread; the worker returns 7 last.
        EndCase{"last-thread", 7,
                "loaded\nlast thread ends\ndetach c ending\ndetach b ending\ndetach a ending\n"},
        EndCase{"crash", 3, "loaded\n"}),
    [](const ::testing::TestParamInfo<EndCase>& i) {
      std::string name = i.param.how;
      for (char& ch : name)
        if (ch == '-') ch = '_';
      return name;
    });

}  // namespace
