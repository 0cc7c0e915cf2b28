// The address-space limit (ulimit -v) weighed against what the process
// already uses: the kernel's own count in bytes, whatever page size the
// process is told (16 KiB where a preloaded library gives it the target's
// page rules, while the kernel still counts 4 KiB pages).
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "runtime/core/process.h"

namespace talvo {
namespace {

// The bytes of every mapping of this process, from /proc/self/maps.
uint64_t MappedBytes() {
  std::ifstream maps("/proc/self/maps");
  uint64_t total = 0;
  std::string line;
  while (std::getline(maps, line)) {
    unsigned long long lo = 0, hi = 0;
    if (std::sscanf(line.c_str(), "%llx-%llx", &lo, &hi) == 2) total += hi - lo;
  }
  return total;
}

TEST(AddressSpaceDeathTest, ALimitIsWeighedAgainstTheBytesMapped) {
#if defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  GTEST_SKIP() << "a sanitizer's shadow memory leaves no address-space limit to set";
#endif
#endif
  // qemu-user answers a guest's setrlimit of the address space with
  // success and sets nothing, since the limit would bind the emulator too:
  // there the cases could not fail.
  rlimit was;
  ASSERT_EQ(getrlimit(RLIMIT_AS, &was), 0);
  rlimit tried = was;
  tried.rlim_cur = rlim_t(1) << 46;
  rlimit now;
  const bool set = setrlimit(RLIMIT_AS, &tried) == 0 && getrlimit(RLIMIT_AS, &now) == 0 &&
                   now.rlim_cur == tried.rlim_cur;
  setrlimit(RLIMIT_AS, &was);
  if (!set) GTEST_SKIP() << "this host sets no address-space limit (as under qemu-user, which keeps it from the emulator)";
  constexpr uint64_t kMiB = 1 << 20, kMore = uint64_t(1) << 30;
  const struct {
    const char* name;
    int64_t slack;  // the limit less what is mapped and what more is asked
    int status;
    const char* says;
  } cases[] = {
      {"room to spare", 64 * int64_t(kMiB), 0, ""},
      {"too little", -64 * int64_t(kMiB), 2,
       "[^ ]+: the game needs at least [0-9]+ MiB of address space \\(the test's gigabyte\\), but the "
       "address-space limit \\(ulimit -v\\) is [0-9]+ MiB"},
  };
  // In the child: the limit set, then the check.
  const auto run = [&](int64_t slack) {
    rlimit lim;
    lim.rlim_cur = MappedBytes() + kMore + slack;
    lim.rlim_max = RLIM_INFINITY;
    if (setrlimit(RLIMIT_AS, &lim) != 0) std::_Exit(9);
    RequireAddressSpace("the test's gigabyte", kMore);
    std::_Exit(0);
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EXIT(run(c.slack), testing::ExitedWithCode(c.status), c.says);
  }
}

}  // namespace
}  // namespace talvo
