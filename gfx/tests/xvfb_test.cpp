// The tests' own X server helper stops its server by its process id, and
// does not wait without end for one that ignores SIGTERM.
#include "gfx/tests/xvfb.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>

namespace talvo::gfx::tests {
namespace {

bool Running(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return false;
  size_t close = line.rfind(')');
  return close != std::string::npos && line.compare(close + 2, 1, "Z") != 0;
}

// A stand-in server on PATH that says its display and then ignores
// SIGTERM, as a real one busy elsewhere did; the real Xvfb stops on it.
TEST(TestXvfb, AServerThatIgnoresSigtermIsKilledAndThatIsSaid) {
  struct Case {
    const char* name;
    bool ignoresTerm;
  };
  for (Case c : {Case{"the real Xvfb", false}, Case{"a server that ignores SIGTERM", true}}) {
    SCOPED_TRACE(c.name);
    char dir[] = "/tmp/xvfb-test-XXXXXX";
    ASSERT_NE(mkdtemp(dir), nullptr);
    const std::string bin = dir, pidFile = bin + "/pid";
    std::string oldPath = getenv("PATH") ? getenv("PATH") : "";
    if (c.ignoresTerm) {
      std::ofstream(bin + "/Xvfb") << "#!/bin/sh\n"
                                      "trap '' TERM\n"
                                      "while [ $# -gt 0 ]; do [ \"$1\" = -displayfd ] && fd=$2; shift; done\n"
                                      "echo $$ >'" << pidFile << "'\n"
                                      "eval \"echo 99 >&$fd\"\n"
                                      "exec sleep 60\n";
      chmod((bin + "/Xvfb").c_str(), 0755);
      setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
    }
    pid_t pid = -1;
    testing::internal::CaptureStderr();
    {
      Xvfb server(64, 64);
      setenv("PATH", oldPath.c_str(), 1);
      EXPECT_TRUE(server.ok());
      if (c.ignoresTerm) {
        EXPECT_EQ(server.display(), ":99");
        std::ifstream(pidFile) >> pid;
      }
    }
    std::string err = testing::internal::GetCapturedStderr();
    if (c.ignoresTerm) {
      EXPECT_NE(err.find("did not stop within 2 s of SIGTERM: killed with SIGKILL"), std::string::npos) << err;
      ASSERT_GT(pid, 0);
      EXPECT_FALSE(Running(pid));
    } else {
      EXPECT_EQ(err, "");
    }
    std::filesystem::remove_all(dir);
  }
}

}  // namespace
}  // namespace talvo::gfx::tests
