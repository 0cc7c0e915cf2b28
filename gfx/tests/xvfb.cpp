#include "gfx/tests/xvfb.h"

#include <errno.h>
#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

namespace talvo::gfx::tests {

Xvfb::Xvfb(int width, int height) {
  int fds[2];
  if (pipe(fds) != 0) return;
  std::string screen = std::to_string(width) + "x" + std::to_string(height) + "x24";
  pid_t pid = fork();
  if (pid == 0) {
    // The server must not hold the test's output pipes open.
    close(fds[0]);
    int null = open("/dev/null", O_WRONLY);
    if (null >= 0) {
      dup2(null, 1);
      dup2(null, 2);
    }
    std::string fd = std::to_string(fds[1]);
    // -noreset: a server that resets when its last client leaves drops a
    // client connecting meanwhile (a window manager started after a probe).
    execlp("Xvfb", "Xvfb", "-displayfd", fd.c_str(), "-screen", "0", screen.c_str(), "-nolisten", "tcp",
           "-nolisten", "unix", "-noreset", static_cast<char*>(nullptr));
    _exit(127);
  }
  close(fds[1]);
  if (pid < 0) {
    close(fds[0]);
    return;
  }
  pid_ = pid;
  char buf[32] = {};
  size_t n = 0;
  while (n < sizeof buf - 1) {
    ssize_t r = read(fds[0], buf + n, 1);
    if (r <= 0 || buf[n] == '\n') break;
    n++;
  }
  close(fds[0]);
  buf[n] = 0;
  if (n == 0) {
    Stop();
    return;
  }
  display_ = std::string(":") + buf;
  setenv("DISPLAY", display_.c_str(), 1);
  // Not the user's Wayland desktop, which SDL may prefer.
  unsetenv("WAYLAND_DISPLAY");
}

Xvfb::~Xvfb() { Stop(); }

void Xvfb::Stop() {
  if (pid_ <= 0) return;
  kill(pid_, SIGTERM);
  // A server that has not acted on SIGTERM within two seconds may never do
  // (one sat idle in epoll_wait for minutes): it is killed, and that said.
  for (int i = 0; i < 40; ++i) {
    pid_t r = waitpid(pid_, nullptr, WNOHANG);
    if (r == pid_ || (r < 0 && errno != EINTR)) {
      pid_ = -1;
      return;
    }
    usleep(50 * 1000);
  }
  std::fprintf(stderr, "Xvfb %d did not stop within 2 s of SIGTERM: killed with SIGKILL\n", pid_);
  kill(pid_, SIGKILL);
  while (waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
  }
  pid_ = -1;
}

}  // namespace talvo::gfx::tests
