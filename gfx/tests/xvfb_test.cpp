// The tests' own X server helper stops its server by its process id, and
// does not wait without end for one that ignores SIGTERM: it kills it with
// SIGKILL after its two seconds.
#include "gfx/tests/xvfb.h"

#include <gtest/gtest.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <thread>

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
// SIGTERM and never ends by itself, as a real one busy elsewhere did; the
// real Xvfb stops on it. The helper's end must come within a few seconds
// of its two; should it not come at all, the test kills the stand-in
// after 20 s so that it fails instead of hanging.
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
                                      "exec sleep infinity\n";
      chmod((bin + "/Xvfb").c_str(), 0755);
      setenv("PATH", (bin + ":" + oldPath).c_str(), 1);
    }
    pid_t pid = -1;
    std::atomic<bool> ended{false};
    std::thread guard;
    std::chrono::steady_clock::duration took{};
    testing::internal::CaptureStderr();
    {
      std::optional<Xvfb> server(std::in_place, 64, 64);
      setenv("PATH", oldPath.c_str(), 1);
      EXPECT_TRUE(server->ok());
      if (c.ignoresTerm) {
        EXPECT_EQ(server->display(), ":99");
        std::ifstream(pidFile) >> pid;
        guard = std::thread([&ended, pid] {
          for (int i = 0; i < 200 && !ended; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(100));
          if (!ended && pid > 0) kill(pid, SIGKILL);
        });
      }
      auto start = std::chrono::steady_clock::now();
      server.reset();
      took = std::chrono::steady_clock::now() - start;
    }
    ended = true;
    if (guard.joinable()) guard.join();
    std::string err = testing::internal::GetCapturedStderr();
    if (c.ignoresTerm) {
      EXPECT_NE(err.find("did not stop within 2 s of SIGTERM: killed with SIGKILL"), std::string::npos) << err;
      EXPECT_LT(took, std::chrono::seconds(8)) << "the helper's end waited past its two seconds";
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
