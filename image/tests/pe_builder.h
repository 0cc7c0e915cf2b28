// Builds small PE32 images byte by byte, so tests can place every table and
// break every field the loader reads.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace talvo::test {

struct Bytes {
  std::vector<uint8_t> v;
  explicit Bytes(size_t n = 0) : v(n) {}
  void Grow(size_t end) {
    if (v.size() < end) v.resize(end);
  }
  void Put16(size_t off, uint32_t x) {
    Grow(off + 2);
    v[off] = uint8_t(x);
    v[off + 1] = uint8_t(x >> 8);
  }
  void Put32(size_t off, uint32_t x) {
    Put16(off, x & 0xFFFF);
    Put16(off + 2, x >> 16);
  }
  void PutStr(size_t off, const std::string& s) {  // with its NUL
    Grow(off + s.size() + 1);
    for (size_t i = 0; i < s.size(); ++i) v[off + i] = uint8_t(s[i]);
    v[off + s.size()] = 0;
  }
  uint32_t Get32(size_t off) const {
    return uint32_t(v[off]) | uint32_t(v[off + 1]) << 8 | uint32_t(v[off + 2]) << 16 | uint32_t(v[off + 3]) << 24;
  }
};

struct PeBuilder {
  struct Section {
    std::string name;
    uint32_t va = 0;
    uint32_t vsize = 0;  // VirtualSize as written (0 allowed)
    Bytes raw;           // SizeOfRawData = raw.v.size()
    uint32_t characteristics = 0x40000040;  // initialised data, read
  };
  struct Dir {
    uint32_t rva = 0, size = 0;
  };

  uint32_t image_base = 0x400000;
  uint32_t size_of_image = 0;  // 0: end of the last section rounded to 4 KiB
  uint32_t size_of_headers = 0x400;
  uint32_t entry = 0x1000;
  uint32_t stack_reserve = 0x100000;
  uint16_t characteristics = 0x0102;  // executable, 32-bit
  uint16_t machine = 0x14C;
  uint16_t magic = 0x10B;
  Dir dirs[16];
  std::vector<Section> sections;

  // Offsets inside the built file, for tests that corrupt it afterwards.
  static constexpr uint32_t kPe = 0x40;
  static constexpr uint32_t kOpt = kPe + 24;
  static constexpr uint32_t kSectionTable = kOpt + 224;

  Section& Add(std::string name, uint32_t va, uint32_t vsize, size_t raw_size, uint32_t characteristics);
  std::vector<uint8_t> Build() const;
};

// A file holding the given bytes, removed again when the object goes away.
struct TempFile {
  std::string path;
  explicit TempFile(const std::vector<uint8_t>& bytes, const std::string& stem = "image");
  ~TempFile();
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;
};

}  // namespace talvo::test
