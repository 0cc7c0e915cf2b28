/*
 * Turns a description of sections and header fields into the bytes of a PE32 file, and puts such
 * bytes on disk for a loader that takes a path. Add collects sections, the caller fills their raw
 * bytes and the directories, and Build lays everything out without changing the builder, so it can
 * be called again. TempFile then keeps the result under its own name until it is destroyed.
 */
#include "image/tests/pe_builder.h"

#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>

namespace talvo::test {

PeBuilder::Section& PeBuilder::Add(std::string name, uint32_t va, uint32_t vsize, size_t raw_size,
                                   uint32_t chars) {
  Section s;
  s.name = std::move(name);
  s.va = va;
  s.vsize = vsize;
  s.raw = Bytes(raw_size);
  s.characteristics = chars;
  sections.push_back(std::move(s));
  // The reference points into the vector, so it holds only until the next Add, which may move the
  // elements. Fill a section before adding another.
  return sections.back();
}

std::vector<uint8_t> PeBuilder::Build() const {
  Bytes f(0x400);
  f.Put16(0, 0x5A4D);
  f.Put32(0x3C, kPe);
  f.Put32(kPe, 0x4550);
  f.Put16(kPe + 4, machine);
  f.Put16(kPe + 6, uint32_t(sections.size()));
  f.Put16(kPe + 20, 224);
  f.Put16(kPe + 22, characteristics);
  f.Put16(kOpt, magic);
  f.Put32(kOpt + 16, entry);
  f.Put32(kOpt + 28, image_base);
  f.Put32(kOpt + 32, 0x1000);  // SectionAlignment
  f.Put32(kOpt + 36, 0x200);   // FileAlignment
  uint32_t end = 0x1000;
  for (const Section& s : sections) {
    // A section with VirtualSize 0 still takes up its raw size, so the larger of the two counts. A
    // last section ending at 0x5200 gives a SizeOfImage of 0x6000.
    uint32_t span = s.vsize > s.raw.v.size() ? s.vsize : uint32_t(s.raw.v.size());
    if (s.va + span > end) end = s.va + span;
  }
  f.Put32(kOpt + 56, size_of_image ? size_of_image : (end + 0xFFF) & ~0xFFFu);
  f.Put32(kOpt + 60, size_of_headers);
  f.Put32(kOpt + 72, stack_reserve);
  f.Put32(kOpt + 92, 16);
  for (int i = 0; i < 16; ++i) {
    f.Put32(kOpt + 96 + 8 * i, dirs[i].rva);
    f.Put32(kOpt + 100 + 8 * i, dirs[i].size);
  }
  size_t raw_at = 0x400;
  for (size_t i = 0; i < sections.size(); ++i) {
    const Section& s = sections[i];
    const size_t h = kSectionTable + 40 * i;
    for (size_t c = 0; c < 8 && c < s.name.size(); ++c) f.v[h + c] = uint8_t(s.name[c]);
    f.Put32(h + 8, s.vsize);
    f.Put32(h + 12, s.va);
    f.Put32(h + 16, uint32_t(s.raw.v.size()));
    f.Put32(h + 20, s.raw.v.empty() ? 0 : uint32_t(raw_at));
    f.Put32(h + 36, s.characteristics);
    if (!s.raw.v.empty()) {
      f.Grow(raw_at + s.raw.v.size());
      std::copy(s.raw.v.begin(), s.raw.v.end(), f.v.begin() + raw_at);
      // The next section starts at a multiple of FileAlignment: raw sizes 0x200, 0x200 and 0x1000
      // put the sections after them at 0x600, 0x800 and 0x1800.
      raw_at = (raw_at + s.raw.v.size() + 0x1FF) & ~size_t(0x1FF);
    }
  }
  return f.v;
}

TempFile::TempFile(const std::vector<uint8_t>& bytes, const std::string& stem) {
  static std::atomic<int> counter{0};
  const char* dir = getenv("TMPDIR");
  path = std::string(dir && *dir ? dir : "/tmp") + "/talvo_image_" + std::to_string(getpid()) + "_" +
         std::to_string(counter++) + "_" + stem;
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes.data()), std::streamsize(bytes.size()));
}

TempFile::~TempFile() { unlink(path.c_str()); }

}  // namespace talvo::test
