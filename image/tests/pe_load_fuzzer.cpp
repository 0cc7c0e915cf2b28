// Fuzzes PeImage::Load with arbitrary files. Each input gets a fresh arena in
// which only what the loader commits is accessible, so any read or write
// outside the image range (or the thunk region) faults; the loaded image's
// ranges are also checked against what Load reports.
#include <sys/mman.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include "image/pe_image.h"

using namespace talvo;

namespace {

std::string InputPath(int fd) { return "/proc/self/fd/" + std::to_string(fd); }

void Check(bool ok, const char* what) {
  if (!ok) {
    fprintf(stderr, "invariant broken: %s\n", what);
    abort();
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  static int fd = memfd_create("pe_input", 0);
  if (fd < 0) return 0;
  if (ftruncate(fd, 0) != 0 || pwrite(fd, data, size, 0) != ssize_t(size)) return 0;

  GuestMemory mem;
  if (!mem.Reserve()) abort();
  PeImage img;
  std::string error;
  // The low bit of the last byte picks a resolver, so both paths are fuzzed;
  // the base is the preferred one or a moved one.
  const uint8_t knob = size ? data[size - 1] : 0;
  ImportResolver resolver;
  if (knob & 1) resolver = [](const std::string& dll, const std::string& name) { return uint32_t(dll.size() + name.size()); };
  const uint32_t base = (knob & 2) ? 0x10000000u : 0;
  const bool ok = img.Load(InputPath(fd), mem, &error, base, resolver);
  if (ok) {
    Check(uint64_t(img.base) + img.size <= GuestMemory::kArenaSize, "image below 4 GiB");
    for (const PeSection& s : img.sections)
      Check(s.address >= img.base && uint64_t(s.address) + s.size <= uint64_t(img.base) + img.size, "section inside");
    for (uint32_t r : img.relocs) Check(r >= img.base && uint64_t(r) + 4 <= uint64_t(img.base) + img.size, "reloc inside");
    for (const PeImport& i : img.imports) Check(i.iat >= img.base && i.iat - img.base <= img.size - 4, "iat inside");
    for (const PeExport& e : img.exports) Check(e.address >= img.base && e.address - img.base < img.size, "export inside");
    Check(img.entry == 0 || img.entry - img.base < img.size, "entry inside");
  } else {
    Check(!error.empty(), "failure has a message");
  }
  munmap(mem.base(), GuestMemory::kArenaSize);
  return 0;
}
