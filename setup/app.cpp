// The window application.
#include <cstdio>

#include "setup/cli.h"

namespace talvo::setup::SetupApp {

int run(const Paths&) {
  std::fprintf(stderr, "Orindel: this build has no setup window; use Orindel --setup\n");
  return 1;
}

}  // namespace talvo::setup::SetupApp
