// The releases of Thornvale the setup application installs from. Their sizes
// and digests identify the English 1.21b installers and the 1.26a patch; they
// are entered by whoever holds those files. Until then no file matches, and
// every input is refused as "not <label>".
#include "setup/engine/inputs.h"

namespace talvo::setup {

const std::array<KnownInput, 3>& knownInputTable() {
  static const std::array<KnownInput, 3> table = {
      KnownInput{"Thornvale: Amber Tide 1.21b (English)", "Installer Tome.zpa", -1, ""},
      KnownInput{"Thornvale: The Veiled Spire 1.21b (English)", "Installer Tome.zpa", -1, ""},
      KnownInput{"Patch 1.26a (English)", std::nullopt, -1, ""},
  };
  return table;
}

}  // namespace talvo::setup
