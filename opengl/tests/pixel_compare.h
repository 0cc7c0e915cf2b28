// Two renderings of one scene compared pixel by pixel.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <sstream>
#include <vector>

namespace talvo::gl::tests {

// Pixels (ARGB words, `width` a row) whose colour channels differ by more
// than `tolerance`; at most `allowed` of them may (edge pixels, where two
// rasterisers may pick differently).
inline void ExpectPixelsAlike(const std::vector<uint32_t>& ours, const std::vector<uint32_t>& want, int width,
                              int tolerance, int allowed) {
  ASSERT_EQ(ours.size(), want.size());
  int bad = 0;
  std::ostringstream where;
  for (size_t i = 0; i < ours.size(); i++) {
    int worst = 0;
    for (int s = 0; s < 24; s += 8)
      worst = std::max(worst, std::abs(int((ours[i] >> s) & 255) - int((want[i] >> s) & 255)));
    if (worst > tolerance) {
      if (bad++ < 12)
        where << " (" << i % size_t(width) << "," << i / size_t(width) << ") ours " << std::hex << ours[i]
              << " want " << want[i] << std::dec;
    }
  }
  EXPECT_LE(bad, allowed) << bad << " pixels differ:" << where.str();
}

}  // namespace talvo::gl::tests
