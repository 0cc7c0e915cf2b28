#include "image/log.h"

#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

namespace talvo {
namespace {

struct ChildResult {
  int status = -1;     // raw wait status
  std::string output;  // stdout and stderr, interleaved in one file
};

// Runs body in a forked child whose stdout and stderr both go to one file,
// with stdout fully buffered as it is when redirected, so the order in the
// file shows whether FatalF flushed stdout first.
ChildResult RunChild(const std::function<void()>& body) {
  char path[] = "/tmp/talvo_log_XXXXXX";
  int fd = mkstemp(path);
  EXPECT_GE(fd, 0);
  fflush(stdout);
  fflush(stderr);
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fd, 1);
    dup2(fd, 2);
    setvbuf(stdout, nullptr, _IOFBF, 1 << 16);
    body();
    _exit(0);
  }
  ChildResult r;
  waitpid(pid, &r.status, 0);
  close(fd);
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  r.output = ss.str();
  unlink(path);
  return r;
}

bool ExitedWith(const ChildResult& r, int code) { return WIFEXITED(r.status) && WEXITSTATUS(r.status) == code; }

TEST(LogTest, FatalFlushesStdoutThenPrintsAndExitsWithThree) {
  ChildResult r = RunChild([] {
    printf("before the error\n");
    fputs("unflushed tail", stdout);
    FatalF("cannot go on: %s %d", "code", 42);
  });
  EXPECT_TRUE(ExitedWith(r, 3)) << r.status;
  EXPECT_EQ(r.output, "before the error\nunflushed tailFATAL: cannot go on: code 42\n");
}

TEST(LogTest, FatalCutsTheMessageAfter2047Characters) {
  ChildResult r = RunChild([] {
    std::string longer(5000, 'x');
    longer[2046] = 'E';  // the last character kept
    FatalF("%s", longer.c_str());
  });
  EXPECT_TRUE(ExitedWith(r, 3));
  EXPECT_EQ(r.output, "FATAL: " + std::string(2046, 'x') + "E\n");
}

void ReturningHook(const char* message) { fprintf(stderr, "hook[%zu]: %.10s\n", strlen(message), message); }
void ExitingHook(const char* message) {
  fprintf(stderr, "report: %s\n", message);
  fflush(stderr);
  _exit(77);
}

TEST(LogTest, FatalCallsTheHookWithTheCutMessage) {
  // A hook that returns still gets the FATAL line and status 3.
  ChildResult r = RunChild([] {
    g_fatal_report = ReturningHook;
    printf("out ");
    FatalF("%s", std::string(3000, 'y').c_str());
  });
  EXPECT_TRUE(ExitedWith(r, 3));
  EXPECT_EQ(r.output, "out hook[2047]: yyyyyyyyyy\nFATAL: " + std::string(2047, 'y') + "\n");

  // A hook that ends the process itself has the last word.
  r = RunChild([] {
    g_fatal_report = ExitingHook;
    FatalF("bad %x", 0xBEEFu);
  });
  EXPECT_TRUE(ExitedWith(r, 77));
  EXPECT_EQ(r.output, "report: bad beef\n");
}

TEST(LogTest, FatalRunsNoExitHandlers) {
  ChildResult r = RunChild([] {
    atexit([] { fputs("exit handler ran\n", stderr); });
    FatalF("stop");
  });
  EXPECT_TRUE(ExitedWith(r, 3));
  EXPECT_EQ(r.output, "FATAL: stop\n");
}

TEST(LogTest, WarnAndTraceWriteExactlyTheirText) {
  g_trace = false;
  testing::internal::CaptureStderr();
  WarnF("x\n");
  WarnF("no newline %d", 5);
  TraceF(" continued\n");
  TraceF("call %s(%u)\n", "CreateFileA", 3u);
  EXPECT_EQ(testing::internal::GetCapturedStderr(),
            "warning: x\nwarning: no newline 5 continued\ncall CreateFileA(3)\n");
  EXPECT_FALSE(g_trace);
  EXPECT_EQ(g_fatal_report, nullptr);
}

// Every library must bind to the one definition in libtalvo_image.so.
TEST(LogTest, SwitchesAreExportedFromTheLibrary) {
  void* lib = dlopen("libtalvo_image.so", RTLD_NOW | RTLD_NOLOAD);
  ASSERT_NE(lib, nullptr) << dlerror();
  for (const char* name : {"_ZN5talvo7g_traceE", "_ZN5talvo14g_fatal_reportE"})
    EXPECT_NE(dlsym(lib, name), nullptr) << name;
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "_ZN5talvo7g_traceE"), static_cast<void*>(&g_trace));
  EXPECT_EQ(dlsym(RTLD_DEFAULT, "_ZN5talvo14g_fatal_reportE"), static_cast<void*>(&g_fatal_report));
  dlclose(lib);
}

}  // namespace
}  // namespace talvo
