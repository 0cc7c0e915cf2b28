/* Preloaded into a test's programs: link() and linkat() fail with EPERM,
 * as they do on a disk without hard links (the kernel's exFAT and FAT
 * drivers), whose no-replace rename still works. */
#include <errno.h>

int link(const char *from, const char *to) {
  (void)from, (void)to;
  errno = EPERM;
  return -1;
}

int linkat(int from_dir, const char *from, int to_dir, const char *to, int flags) {
  (void)from_dir, (void)from, (void)to_dir, (void)to, (void)flags;
  errno = EPERM;
  return -1;
}
