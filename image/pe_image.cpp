#include "image/pe_image.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

namespace talvo {
namespace {

// Longest DLL, import or export name accepted. No toolchain emits longer
// names; the cap keeps a malformed image from turning every one of thousands
// of entries into a string as long as the image.
constexpr uint64_t kMaxName = 4096;
// Export ordinals and name indexes are 16-bit.
constexpr uint32_t kMaxExports = 65536;
// Far above any real program's import count; keeps a malformed image from
// exhausting memory through a resolver (without one the thunk region stops
// at 65536).
constexpr uint64_t kMaxImports = 1 << 20;

// Header fields come from the file; a field that does not lie wholly inside
// it reads as 0.
struct File {
  std::vector<uint8_t> bytes;
  uint32_t U16(uint64_t off) const {
    if (off + 2 > bytes.size()) return 0;
    return uint32_t(bytes[off]) | uint32_t(bytes[off + 1]) << 8;
  }
  uint32_t U32(uint64_t off) const {
    if (off + 4 > bytes.size()) return 0;
    return U16(off) | U16(off + 2) << 16;
  }
};

// The loaded image in guest memory. Everything the image itself points at
// (directories, tables, names, relocation sites) is checked against
// [base, base + size) before it is read or written, so a malformed image can
// never reach outside its own committed range.
struct Image {
  GuestMemory& mem;
  uint32_t base;
  uint32_t size;

  bool In(uint64_t rva, uint64_t len) const { return rva <= size && len <= size - rva; }
  uint32_t U32(uint64_t rva) const { return mem.read<uint32_t>(base + uint32_t(rva)); }
  uint16_t U16(uint64_t rva) const { return mem.read<uint16_t>(base + uint32_t(rva)); }

  // The NUL-terminated string at rva; false with a message when it does not
  // end inside the image or is unreasonably long.
  bool Str(uint64_t rva, std::string* out, std::string* error) const {
    if (!In(rva, 1)) return Fail(error, "name at RVA %08llX lies outside the image", rva);
    const char* p = mem.ptr<const char>(base + uint32_t(rva));
    const uint64_t room = std::min<uint64_t>(size - rva, kMaxName + 1);
    const void* nul = std::memchr(p, 0, room);
    if (!nul) {
      if (room > kMaxName) return Fail(error, "name at RVA %08llX is longer than 4096 characters", rva);
      return Fail(error, "name at RVA %08llX runs past the end of the image", rva);
    }
    out->assign(p, static_cast<const char*>(nul));
    return true;
  }

  static bool Fail(std::string* error, const char* fmt, unsigned long long v) {
    char buf[128];
    snprintf(buf, sizeof buf, fmt, v);
    *error = buf;
    return false;
  }
};

bool Fail(std::string* error, std::string msg) {
  *error = std::move(msg);
  return false;
}

std::string Hex(uint64_t v) {
  char buf[20];
  snprintf(buf, sizeof buf, "%08llX", static_cast<unsigned long long>(v));
  return buf;
}

// The whole file at path. Only a regular file is read: a folder, a device or
// a pipe has no size to trust and may never end. Opened without blocking so
// that a FIFO without a writer is refused instead of waited for.
bool ReadImageFile(const std::string& path, std::vector<uint8_t>* out, std::string* error) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Fail(error, "cannot open " + path + ": " + std::strerror(errno));
  struct stat st;
  if (::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
    ::close(fd);
    return Fail(error, "not a regular file");
  }
  out->resize(size_t(st.st_size));
  size_t done = 0;
  while (done < out->size()) {
    const ssize_t n = ::read(fd, out->data() + done, out->size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int e = errno;
      ::close(fd);
      return Fail(error, "cannot read " + path + ": " + std::strerror(e));
    }
    if (n == 0) break;  // the file shrank while read
    done += size_t(n);
  }
  ::close(fd);
  out->resize(done);
  return true;
}

constexpr uint64_t kDigestMul = 0x9E3779B97F4A7C15ull;  // odd: multiplying by it loses no bit

uint64_t Rotl(uint64_t v, int k) { return v << k | v >> (64 - k); }

// One step of a lane: a bijection of the word for any lane value, and of
// the lane for any word, so that a changed word always changes the lane.
uint64_t Step(uint64_t lane, uint64_t word) { return Rotl(lane ^ word, 29) * kDigestMul; }

// h followed by the n bytes at p. The digest is read at every start of a
// game, over the whole executable: a byte-serial hash (FNV-1a took 1.3 ms a
// MiB here) would be most of the start of a game of several MiB. Four
// lanes of 8-byte words run side by side instead; n goes in, so that bytes
// of zeros at the end count.
uint64_t DigestBytes(uint64_t h, const uint8_t* p, size_t n) {
  uint64_t lane[4] = {0x243F6A8885A308D3ull, 0x13198A2E03707344ull, 0xA4093822299F31D0ull, 0x082EFA98EC4E6C89ull};
  size_t i = 0;
  for (; i + 32 <= n; i += 32)
    for (int k = 0; k < 4; ++k) {
      uint64_t w;
      std::memcpy(&w, p + i + 8 * k, 8);
      lane[k] = Step(lane[k], w);
    }
  for (int k = 0; i < n; i += 8, ++k) {
    uint64_t w = 0;
    std::memcpy(&w, p + i, std::min<size_t>(8, n - i));
    lane[k] = Step(lane[k], w);
  }
  h = Step(h, n);
  for (const uint64_t l : lane) h = Step(h, l);
  h ^= h >> 32;
  return h * kDigestMul;
}

}  // namespace

bool PeImage::Load(const std::string& path, GuestMemory& mem, std::string* error, uint32_t load_base,
                   const ImportResolver& resolver) {
  *this = PeImage();

  File f;
  if (!ReadImageFile(path, &f.bytes, error)) return false;

  if (f.U16(0) != 0x5A4D) return Fail(error, "missing MZ header");
  const uint64_t pe = f.U32(0x3C);
  if (f.U32(pe) != 0x4550 || f.U16(pe + 4) != 0x14C) return Fail(error, "not a PE32 i386 image");
  const uint32_t num_sections = f.U16(pe + 6);
  const uint32_t opt_size = f.U16(pe + 20);
  const uint64_t opt = pe + 24;
  // Fields past the end of a cut file read as 0, which would otherwise be
  // reported as whatever their absence looks like ("no executable section").
  const uint64_t table_end = opt + opt_size + 40ull * num_sections;
  if (table_end > f.bytes.size())
    return Fail(error, "the file is cut short: " + std::to_string(f.bytes.size()) + " bytes, where its headers take " +
                           std::to_string(table_end));
  if (f.U16(opt) != 0x10B) return Fail(error, "optional header is not PE32");

  is_dll = (f.U16(pe + 22) & 0x2000) != 0;
  entry = f.U32(opt + 16);
  preferred_base = f.U32(opt + 28);
  base = load_base ? load_base : preferred_base;
  size = f.U32(opt + 56);
  stack_reserve = f.U32(opt + 72);
  const uint32_t headers_size = f.U32(opt + 60);
  if (entry != 0) entry += base;
  auto dir_rva = [&](int i) { return f.U32(opt + 96 + 8 * i); };
  auto dir_size = [&](int i) { return f.U32(opt + 96 + 8 * i + 4); };
  const uint32_t dir_count = f.U32(opt + 92);
  clr = dir_count > 14 && opt_size >= 96 + 8 * 15 && dir_rva(14) != 0 && dir_size(14) != 0;

  if (uint64_t(base) + size > GuestMemory::kArenaSize) return Fail(error, "image does not fit below 4 GiB");
  // Callers start discovery and execution here, so it must be image memory.
  if (entry != 0 && entry - base >= size)
    return Fail(error, "entry point at RVA " + Hex(entry - base) + " lies outside the image");

  // Every guest page the range touches, also the last one when the base is
  // not page-aligned.
  if (size != 0) {
    const uint64_t first = base / GuestMemory::kPageSize;
    const uint64_t last = (uint64_t(base) + size - 1) / GuestMemory::kPageSize;
    for (uint64_t page = first; page <= last; ++page) {
      if (mem.IsCommitted(uint32_t(page * GuestMemory::kPageSize))) {
        char buf[96];
        snprintf(buf, sizeof buf, "image range %08X-%08X is already in use", base, base + size);
        return Fail(error, buf);
      }
    }
  }

  if (!mem.Commit(base, size, Prot::ReadWrite)) return Fail(error, "cannot commit image range");
  Image img{mem, base, size};

  if (!img.In(0, headers_size)) return Fail(error, "headers run past the end of the image");
  std::memcpy(mem.ptr(base), f.bytes.data(), std::min<uint64_t>(headers_size, f.bytes.size()));
  file_size = f.bytes.size();
  digest = DigestBytes(0, f.bytes.data(), std::min<uint64_t>(headers_size, f.bytes.size()));

  const uint64_t table = opt + opt_size;
  for (uint32_t i = 0; i < num_sections; ++i) {
    const uint64_t h = table + 40ull * i;
    char raw_name[9] = {};
    for (int c = 0; c < 8; ++c) raw_name[c] = h + c < f.bytes.size() ? char(f.bytes[h + c]) : 0;
    PeSection s;
    s.name = raw_name;
    const uint32_t vsize = f.U32(h + 8);
    const uint32_t va = f.U32(h + 12);
    const uint32_t raw_size = f.U32(h + 16);
    const uint32_t raw_ptr = f.U32(h + 20);
    s.characteristics = f.U32(h + 36);
    const uint32_t copy = std::min(vsize ? vsize : raw_size, raw_size);
    if (uint64_t(raw_ptr) + copy > f.bytes.size())
      return Fail(error, "section " + s.name + " runs past end of file");
    if (!img.In(va, std::max(copy, vsize)))
      return Fail(error, "section " + s.name + " lies outside the image");
    std::memcpy(mem.ptr(base + va), f.bytes.data() + raw_ptr, copy);
    if (raw_ptr < f.bytes.size())
      digest = DigestBytes(digest, f.bytes.data() + raw_ptr, std::min<uint64_t>(raw_size, f.bytes.size() - raw_ptr));
    s.address = base + va;
    s.size = vsize;
    sections.push_back(std::move(s));
  }

  // Relocations: walked at delta 0 too, so that every image with a
  // relocation directory lists its sites.
  {
    const uint32_t rva = dir_rva(5), dsize = dir_size(5);
    if (base != preferred_base && dsize == 0)
      return Fail(error, "image has no relocations and cannot move from its preferred base");
    const uint32_t delta = base - preferred_base;
    const uint64_t end = uint64_t(rva) + dsize;
    for (uint64_t cur = rva; dsize != 0 && cur < end;) {
      if (!img.In(cur, 8)) return Fail(error, "relocation block at RVA " + Hex(cur) + " lies outside the image");
      const uint32_t page = img.U32(cur);
      const uint32_t block = img.U32(cur + 4);
      if (block < 8) break;
      if (!img.In(cur, block))
        return Fail(error, "relocation block at RVA " + Hex(cur) + " runs past the end of the image");
      for (uint64_t k = 8; k + 2 <= block; k += 2) {
        const uint16_t e = img.U16(cur + k);
        const unsigned type = e >> 12;
        if (type == 0) continue;
        if (type != 3) return Fail(error, "unsupported base relocation type " + std::to_string(type));
        const uint64_t site = uint64_t(page) + (e & 0xFFF);
        if (!img.In(site, 4)) return Fail(error, "relocation site at RVA " + Hex(site) + " lies outside the image");
        relocs.push_back(base + uint32_t(site));
        if (delta) img.mem.write<uint32_t>(base + uint32_t(site), img.U32(site) + delta);
      }
      cur += block;
    }
    std::sort(relocs.begin(), relocs.end());
  }

  if (!resolver && !mem.Commit(kThunkRegionBase, kThunkRegionEnd - kThunkRegionBase, Prot::Read))
    return Fail(error, "cannot commit thunk region");

  // Imports: the descriptor list ends only at its null descriptor, so each
  // descriptor and table entry must lie inside the image; that also bounds
  // the walk.
  if (dir_size(1) != 0) {
    for (uint64_t d = dir_rva(1);; d += 20) {
      if (!img.In(d, 20)) return Fail(error, "import descriptor at RVA " + Hex(d) + " lies outside the image");
      const uint32_t name_rva = img.U32(d + 12);
      if (name_rva == 0) break;
      const uint32_t first_thunk = img.U32(d + 16);
      const uint32_t lookup = img.U32(d) ? img.U32(d) : first_thunk;
      std::string dll;
      if (!img.Str(name_rva, &dll, error)) return false;
      for (uint64_t i = 0;; ++i) {
        const uint64_t lrva = lookup + 4 * i, iat = first_thunk + 4 * i;
        if (!img.In(lrva, 4)) return Fail(error, "import table at RVA " + Hex(lookup) + " runs past the end of the image");
        const uint32_t e = img.U32(lrva);
        if (e == 0) break;
        if (!img.In(iat, 4))
          return Fail(error, "import address table at RVA " + Hex(first_thunk) + " runs past the end of the image");
        std::string name;
        if (e & 0x80000000u) {
          name = "#" + std::to_string(e & 0xFFFF);
        } else if (!img.Str(uint64_t(e) + 2, &name, error)) {
          return false;
        }
        uint32_t value;
        if (resolver) {
          value = resolver(dll, name);
        } else {
          const uint64_t slot = kThunkRegionBase + uint64_t(kThunkSlotSize) * imports.size();
          if (slot >= kThunkRegionEnd) return Fail(error, "thunk region exhausted");
          value = uint32_t(slot);
        }
        // Each entry has its own import address slot in a sound image; more
        // entries than slots means tables reused over and over.
        if (imports.size() >= std::min<uint64_t>(size / 4, kMaxImports))
          return Fail(error, "import tables hold more entries than the image has room for");
        mem.write<uint32_t>(base + uint32_t(iat), value);
        imports.push_back(PeImport{dll, std::move(name), base + uint32_t(iat), value});
      }
    }
  }

  if (dir_size(0) != 0) {
    const uint32_t rva = dir_rva(0), dsize = dir_size(0);
    if (!img.In(rva, 40)) return Fail(error, "export directory at RVA " + Hex(rva) + " lies outside the image");
    const uint32_t ord_base = img.U32(rva + 16);
    const uint32_t nfunc = img.U32(rva + 20);
    const uint32_t nnames = img.U32(rva + 24);
    const uint32_t funcs = img.U32(rva + 28);
    const uint32_t names = img.U32(rva + 32);
    const uint32_t ords = img.U32(rva + 36);
    // Ordinals and name indexes are 16-bit: a table with more entries than
    // that can only be malformed, and sizing the name list by it would let a
    // few bytes demand gigabytes.
    if (nfunc > kMaxExports || nnames > kMaxExports)
      return Fail(error, "export table lists more than 65536 entries");
    if (!img.In(funcs, 4ull * nfunc) || !img.In(names, 4ull * nnames) || !img.In(ords, 2ull * nnames))
      return Fail(error, "export tables run past the end of the image");
    std::vector<std::string> list(nfunc);
    for (uint32_t d = 0; d < nnames; ++d) {
      const uint16_t idx = img.U16(ords + 2ull * d);
      if (idx >= nfunc) continue;
      if (!img.Str(img.U32(names + 4ull * d), &list[idx], error)) return false;
    }
    for (uint32_t e = 0; e < nfunc; ++e) {
      const uint32_t fn = img.U32(funcs + 4ull * e);
      if (fn == 0) continue;
      if (fn >= rva && uint64_t(fn) < uint64_t(rva) + dsize) continue;  // forwarder
      if (fn >= size) return Fail(error, "export " + std::to_string(ord_base + e) + " at RVA " + Hex(fn) + " lies outside the image");
      exports.push_back(PeExport{std::move(list[e]), ord_base + e, base + fn});
    }
  }

  if (dir_size(9) != 0) {
    const uint32_t rva = dir_rva(9);
    if (!img.In(rva, 20)) return Fail(error, "TLS directory at RVA " + Hex(rva) + " lies outside the image");
    tls.start = img.U32(rva);
    tls.end = img.U32(rva + 4);
    tls.index_address = img.U32(rva + 8);
    tls.zero_fill = img.U32(rva + 16);
    // Thread start-up writes the index and copies the template through
    // these addresses: they must lie inside the image like every table.
    if (tls.index_address < base || !img.In(tls.index_address - base, 4))
      return Fail(error, "TLS index address " + Hex(tls.index_address) + " lies outside the image");
    if (tls.end < tls.start ||
        (tls.end != tls.start && (tls.start < base || !img.In(tls.start - base, tls.end - tls.start))))
      return Fail(error, "TLS data " + Hex(tls.start) + "-" + Hex(tls.end) + " lies outside the image");
    if (uint64_t(tls.end - tls.start) + tls.zero_fill > GuestMemory::kArenaSize / 2)
      return Fail(error, "TLS zero fill of " + Hex(tls.zero_fill) + " bytes is too large");
    tls.present = true;
  }

  // Bookkeeping only; execute is never granted.
  mem.Protect(base, headers_size, Prot::Read);
  for (const PeSection& s : sections)
    mem.Protect(s.address, s.size, (s.characteristics & 0x80000000u) ? Prot::ReadWrite : Prot::Read);
  return true;
}

bool PeImage::CodeSpan(uint32_t& lo, uint32_t& hi) const {
  uint32_t l = 0xFFFFFFFFu, h = 0;
  for (const PeSection& s : sections) {
    if (!(s.characteristics & 0x20000000u)) continue;
    l = std::min(l, s.address);
    h = std::max(h, s.address + s.size);
  }
  if (h == 0) return false;
  for (const PeSection& s : sections) {
    if (s.characteristics & 0x20000000u) continue;
    if (s.address < h && s.address + s.size > l) return false;
  }
  lo = l;
  hi = h;
  return true;
}

}  // namespace talvo
