// Importing map files into the installed game and listing them.
#pragma once

#include <string>
#include <vector>

#include "setup/engine/paths.h"

namespace talvo::setup {

struct MapImport {
  enum class Kind { added, alreadyInstalled, renamed };
  Kind kind;
  std::string url;  // the map's file inside the maps folder
};

inline constexpr int64_t kMaxMapBytes = 8388608;

// game/Maps/Download.
std::string mapsFolder(const Paths& paths);

// Copies a map file into the maps folder under its own name or a numbered
// one, never replacing a file there. A name there that the game takes for
// the same one (another Unicode form or case) counts as taken. Throws
// SetupError for a file that is no map or whose name the game could not
// open (a character outside code page 1252 or one Windows refuses in a
// name), std::system_error for a file error.
MapImport importMap(const std::string& path, const Paths& paths);

// The map files of the maps folder in a file browser's order.
std::vector<std::string> installedMaps(const Paths& paths);

}  // namespace talvo::setup
