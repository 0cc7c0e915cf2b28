// An Xvfb of a test or benchmark's own: the display number comes from
// -displayfd, and the server is stopped by its process id.
#pragma once

#include <string>

namespace talvo::gfx::tests {

// Starts Xvfb with a screen of the given size and points DISPLAY at it.
// Stopped with SIGTERM, and SIGKILL when that has not ended it within two
// seconds (said on stderr).
class Xvfb {
 public:
  Xvfb(int width, int height);
  ~Xvfb();
  bool ok() const { return pid_ > 0; }
  const std::string& display() const { return display_; }

 private:
  void Stop();
  int pid_ = -1;
  std::string display_;
};

}  // namespace talvo::gfx::tests
