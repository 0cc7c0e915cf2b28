// The drawing layer's verbs of the command line.
#include "setup/cli.h"

namespace talvo::setup::SetupCLI {

std::span<const Verb> drawingVerbs() { return {}; }

}  // namespace talvo::setup::SetupCLI
