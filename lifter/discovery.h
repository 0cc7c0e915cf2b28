// The discovery pass: from the loaded entries, build every function, recover
// jump tables to a fixed point, and add the entries found through direct
// calls, tail jumps, setjmp return points and code and data pointers.
#pragma once

#include <set>
#include <string>

#include "lifter/decoder.h"

namespace lifter {

struct DiscoveryStats {
  size_t loaded = 0;  // entries before discovery (lists, exports, entry points, manifest)
  size_t code_pointers = 0;
  size_t data_pointers = 0;
  size_t new_tables = 0;
  size_t completed_tables = 0;
  size_t built = 0;  // BuildFunction calls, rebuilds included
};

// `only`, when not empty, replaces the entry set and turns the pointer scans
// off. False with a message when a manifest data address became an entry.
bool Discover(Program& program, const Decoder& decoder, const std::set<u32>& only,
              DiscoveryStats& stats, std::string& error);

// The three summary lines, each ending in "\n".
std::string DiscoverySummary(const Program& program, const DiscoveryStats& stats);

}  // namespace lifter
