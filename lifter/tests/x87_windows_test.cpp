// The float loads and stores of every path at the boundary windows of
// x87_windows.h: against this processor's x87 unit on x86-64, and against
// the table the x86-64 build wrote from it (TALVO_X87_WINDOWS_GOLDEN) on
// every build.
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

#include "lifter/tests/x87_windows.h"

namespace {

using namespace x87windows;

// Checks one case; reports the first dozen differences.
void Expect(const Case& c, int* failures) {
  const std::string d = Check(c);
  if (!d.empty() && ++*failures <= 12) ADD_FAILURE() << Line(c) << ":" << d;
}

#if defined(__x86_64__)
TEST(X87Windows, EveryPathGivesTheHostUnitsAnswer) {
  int failures = 0;
  for (const Case& c : Cases()) Expect(WithHostAnswer(c), &failures);
  EXPECT_EQ(failures, 0);
}
#endif

TEST(X87Windows, EveryPathGivesTheRecordedAnswer) {
  const char* path = std::getenv("TALVO_X87_WINDOWS_GOLDEN");
  ASSERT_TRUE(path && *path) << "TALVO_X87_WINDOWS_GOLDEN names the table";
  std::ifstream in(path);
  ASSERT_TRUE(in) << "cannot read " << path;
  std::string line;
  size_t rows = 0;
  int failures = 0;
  while (std::getline(in, line)) {
    Case c;
    ASSERT_TRUE(Parse(line, &c)) << path << ":" << rows + 1 << ": not a case";
    ++rows;
    Expect(c, &failures);
  }
  EXPECT_EQ(failures, 0);
  // A truncated table checks less than it seems to.
  EXPECT_EQ(rows, Cases().size());
}

}  // namespace
