// For tests of what a program does with files it may not write: root
// ignores file permissions, so a child started as root gives up the
// capabilities that override them (and keeps them from the programs it
// runs) instead of becoming another user, who might not be able to reach
// the build folder or the scratch folders at all.
#pragma once

#include <unistd.h>

#if defined(__linux__)
#include <linux/capability.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#endif

namespace talvo::test {

// Makes file permissions hold for the calling process and the programs it
// runs from then on; meant for a forked child. False when that failed (on
// systems without capabilities, always for root).
inline bool HonourFilePermissions() {
  if (::geteuid() != 0) return true;
#if defined(__linux__)
  const int overrides[] = {CAP_DAC_OVERRIDE, CAP_DAC_READ_SEARCH, CAP_FOWNER};
  // Out of the bounding set, or a program root runs would get them back.
  for (int cap : overrides)
    if (::prctl(PR_CAPBSET_DROP, cap, 0, 0, 0) != 0) return false;
  __user_cap_header_struct head = {_LINUX_CAPABILITY_VERSION_3, 0};
  __user_cap_data_struct data[2] = {};
  if (::syscall(SYS_capget, &head, data) != 0) return false;
  for (int cap : overrides) {
    const unsigned bit = 1u << (cap % 32);
    data[cap / 32].effective &= ~bit;
    data[cap / 32].permitted &= ~bit;
    data[cap / 32].inheritable &= ~bit;
  }
  return ::syscall(SYS_capset, &head, data) == 0;
#else
  return false;
#endif
}

}  // namespace talvo::test
