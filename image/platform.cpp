#include "image/platform.h"

#include <sys/mman.h>

#include <cstring>

namespace talvo::platform {

void DiscardPages(void* p, size_t len) {
#ifdef __linux__
  // Private anonymous memory reads as zeros after MADV_DONTNEED, also when
  // the page is inaccessible.
  madvise(p, len, MADV_DONTNEED);
#else
  if (mprotect(p, len, PROT_READ | PROT_WRITE) == 0) std::memset(p, 0, len);
#endif
  mprotect(p, len, PROT_NONE);
}

}  // namespace talvo::platform
