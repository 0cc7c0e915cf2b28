/*
 * Checks how a PE32 file is mapped into guest memory: section copying, relocation, imports,
 * exports, TLS data, page protection and the messages for refused files. Rich describes a valid
 * image, Build turns it into bytes, and Load writes those to a temporary file, reserves an arena
 * and runs PeImage::Load. The Loaded object that comes back holds arena, image and error, so a
 * test can follow addresses from the image into the memory. The table of refusals starts from the
 * same valid image and changes it before or after Build, which ties it to the section order and
 * raw offsets of Rich.
 */
#include "image/pe_image.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "image/tests/pe_builder.h"

namespace talvo {
namespace {

using test::Bytes;
using test::PeBuilder;
using test::TempFile;

// The absolute addresses stored by Rich are written for this base, so after a load elsewhere a
// relocated word must have grown by base - kPref.
constexpr uint32_t kPref = 0x400000;

// A synthetic image that uses every table the loader reads:
//   .text  0x1000 code, one absolute pointer at 0x1010
//   .data  0x2000 VirtualSize 0x2000 > raw 0x200; two import address tables
//   .rdata 0x4000 VirtualSize 0: imports, exports, TLS directory
//   .reloc 0x5000 blocks out of order, padding, a short block ending the walk
PeBuilder Rich() {
  // Other tests rely on the order of the Add calls: sections[2] is .rdata, sections[3] is .reloc,
  // and the raw bytes start at file offsets 0x400, 0x600, 0x800 and 0x1800. A new section belongs
  // after .reloc, or these indexes and offsets shift.
  PeBuilder b;
  b.image_base = kPref;
  b.entry = 0x1000;
  Bytes& text = b.Add(".text", 0x1000, 0x100, 0x200, 0x60000020).raw;
  text.v[0] = 0xC3;
  text.Put32(0x10, 0x00402000);
  text.v[0x150] = 0x77;  // beyond VirtualSize: not copied
  Bytes& data = b.Add(".data", 0x2000, 0x2000, 0x200, 0xC0000040).raw;
  data.Put32(0x0, 0x00401000);
  // Both address tables hold two entries followed by a zero word. Bit 31 marks an import by
  // ordinal, with the number in the low 16 bits: 0x80000017 is #23, and 0x8001FFFF is #65535
  // because its bit 16 does not count.
  data.Put32(0x100, 0x4200);
  data.Put32(0x104, 0x80000017);
  data.Put32(0x120, 0x4220);
  data.Put32(0x124, 0x8001FFFF);
  data.v[0x1FF] = 0xEE;
  Bytes& rd = b.Add(".rdata", 0x4000, 0, 0x1000, 0x40000040).raw;
  // Turns an RVA into an offset in the raw bytes of this section, which starts at 0x4000.
  auto R = [](uint32_t rva) { return rva - 0x4000; };
  // Import descriptors; the third has Name 0 and ends the list.
  rd.Put32(R(0x4000), 0x4100);
  // A descriptor takes 20 bytes, with the lookup table at +0, the DLL name at +12 and the address
  // table at +16. The three start at 0x4000, 0x4014 and 0x4028. The last one has both table fields
  // set, so its missing Name alone must stop the walk.
  rd.Put32(R(0x400C), 0x4300);
  rd.Put32(R(0x4010), 0x2100);
  rd.Put32(R(0x4014), 0);  // OriginalFirstThunk 0: walk FirstThunk
  rd.Put32(R(0x4020), 0x4310);
  rd.Put32(R(0x4024), 0x2120);
  rd.Put32(R(0x4028), 0x4100);
  rd.Put32(R(0x4038), 0x2100);
  rd.Put32(R(0x4100), 0x4200);
  rd.Put32(R(0x4104), 0x80000017);
  // A hint/name entry is a 16-bit hint followed by the string, so each name starts 2 bytes after
  // the RVA that its table entry holds.
  rd.Put16(R(0x4200), 1);
  rd.PutStr(R(0x4202), "ExitProcess");
  rd.Put16(R(0x4220), 2);
  rd.PutStr(R(0x4222), "GetTickCount");
  rd.PutStr(R(0x4300), "KERNEL32.dll");
  rd.PutStr(R(0x4310), "Mixed.DLL");
  // Export directory at 0x4400, Size 0x100 (forwarder strings inside it).
  rd.Put32(R(0x4410), 10);
  rd.Put32(R(0x4414), 5);
  rd.Put32(R(0x4418), 5);
  rd.Put32(R(0x441C), 0x4440);
  rd.Put32(R(0x4420), 0x4460);
  rd.Put32(R(0x4424), 0x4480);
  // The ordinal is the base 10 plus the index here. Index 1 is an empty slot, and index 2 points
  // to 0x44A0, inside the directory's range 0x4400-0x4500, which makes it a forwarder. Indexes 0,
  // 3 and 4 remain, as ordinals 10, 13 and 14.
  const uint32_t funcs[] = {0x1000, 0, 0x44A0, 0x1020, 0x2004};
  for (int i = 0; i < 5; ++i) rd.Put32(R(0x4440 + 4 * i), funcs[i]);
  const char* names[] = {"First", "Forward", "Late", "Later", "Ignored"};
  // Gives the function index for the name at the same position: Late and Later both name index 4,
  // nothing names index 3, and 7 lies beyond the five functions.
  const uint16_t ords[] = {0, 2, 4, 4, 7};
  for (int i = 0; i < 5; ++i) {
    // The names are packed 8 bytes apart, so a name may have at most 7 characters before its NUL
    // runs into the next one.
    rd.Put32(R(0x4460 + 4 * i), 0x44C0 + 8 * i);
    rd.PutStr(R(0x44C0 + 8 * i), names[i]);
    rd.Put16(R(0x4480 + 2 * i), ords[i]);
  }
  rd.PutStr(R(0x44A0), "KERNEL32.Sleep");
  // TLS directory: absolute addresses, relocated like any other.
  const uint32_t tls[] = {0x00402010, 0x00402020, 0x00402030, 0x00402040, 0x40, 0};
  for (int i = 0; i < 6; ++i) rd.Put32(R(0x4600 + 4 * i), tls[i]);
  Bytes& rel = b.Add(".reloc", 0x5000, 0x40, 0x200, 0x42000040).raw;
  // A block is a page RVA, a byte size that includes these 8 bytes, and 16-bit entries with the
  // type in the top 4 bits. Size 12 leaves two entries: 0x3000 is type 3 at offset 0, giving site
  // 0x2000, and 0x0000 is padding that gives no site.
  rel.Put32(0x00, 0x2000);
  rel.Put32(0x04, 12);
  rel.Put16(0x08, 0x3000);
  rel.Put16(0x0A, 0x0000);
  rel.Put32(0x0C, 0x1000);
  rel.Put32(0x10, 12);
  rel.Put16(0x14, 0x3010);
  rel.Put32(0x18, 0x4000);
  rel.Put32(0x1C, 16);
  // Four entries, 0x3600 to 0x360C, cover the four address fields of the TLS directory at 0x4600.
  for (int i = 0; i < 4; ++i) rel.Put16(0x20 + 2 * i, 0x3600 + 4 * i);
  rel.Put32(0x28, 0);
  rel.Put32(0x2C, 4);  // SizeOfBlock below 8: the walk stops here
  // The entry in this block has type 10, which the loader refuses, so a good load also proves that
  // the walk ended at the short block before it.
  rel.Put32(0x30, 0x1000);
  rel.Put32(0x34, 10);
  rel.Put16(0x38, 0xA000);  // never reached
  // The directory slots are fixed by the format: 0 exports, 1 imports, 5 base relocations, 9 TLS.
  b.dirs[0] = {0x4400, 0x100};
  b.dirs[1] = {0x4000, 60};
  b.dirs[5] = {0x5000, 0x40};
  b.dirs[9] = {0x4600, 24};
  return b;
}

// Extends .reloc to the end of the image and fills its last 256 bytes with
// `fill`, so tables and names can be made to run into the image's end.
void FillImageTail(PeBuilder& b, uint8_t fill) {
  // Expects the section order of Rich. The larger VirtualSize is needed because only 0x40 bytes of
  // .reloc would be copied otherwise. The image still ends at 0x6000, so the filled bytes are RVAs
  // 0x5F00 to 0x5FFF.
  b.sections[3].vsize = 0x1000;
  Bytes& rel = b.sections[3].raw;
  rel.Grow(0x1000);
  for (size_t i = 0xF00; i < 0x1000; ++i) rel.v[i] = fill;
}

// Arena and image stay together because the image's results are guest addresses that mean
// something only in the arena it was loaded into.
struct Loaded {
  GuestMemory mem;
  PeImage img;
  std::string error;
  bool ok = false;
};

// A base of 0 asks for the preferred base, and an empty resolver leaves the loader to hand out
// thunk addresses. The temporary file is deleted on return, so later checks rest on what the load
// left in l.
bool LoadInto(Loaded& l, const std::vector<uint8_t>& file, uint32_t base = 0, const ImportResolver& r = {}) {
  TempFile f(file);
  l.ok = l.img.Load(f.path, l.mem, &l.error, base, r);
  return l.ok;
}

// Does not demand that the load succeeds, since the refusal tests use it as well; callers check ok
// themselves. The reservation is tested with EXPECT_TRUE because gtest's ASSERT macros cannot be
// used in a function that returns a value.
std::unique_ptr<Loaded> Load(const std::vector<uint8_t>& file, uint32_t base = 0, const ImportResolver& r = {}) {
  auto l = std::make_unique<Loaded>();
  EXPECT_TRUE(l->mem.Reserve());
  LoadInto(*l, file, base, r);
  return l;
}

TEST(PeImageTest, LoadsAtPreferredBase) {
  auto l = Load(Rich().Build());
  ASSERT_TRUE(l->ok) << l->error;
  const PeImage& im = l->img;
  const GuestMemory& m = l->mem;
  EXPECT_EQ(im.base, kPref);
  EXPECT_EQ(im.preferred_base, kPref);
  // The last section covers 0x5000-0x5200 by its raw size, which rounds up to 0x6000.
  EXPECT_EQ(im.size, 0x6000u);
  EXPECT_EQ(im.entry, kPref + 0x1000);
  EXPECT_EQ(im.stack_reserve, 0x100000u);
  EXPECT_FALSE(im.is_dll);

  ASSERT_EQ(im.sections.size(), 4u);
  EXPECT_EQ(im.sections[1].name, ".data");
  EXPECT_EQ(im.sections[1].address, kPref + 0x2000);
  EXPECT_EQ(im.sections[1].size, 0x2000u);
  EXPECT_EQ(im.sections[1].characteristics, 0xC0000040u);
  // The recorded size is VirtualSize as written, so it stays 0 even though 0x1000 raw bytes are
  // copied for this section.
  EXPECT_EQ(im.sections[2].size, 0u);

  // Copy rules: min(VirtualSize or SizeOfRawData, SizeOfRawData).
  EXPECT_EQ(m.read<uint8_t>(kPref + 0x1000), 0xC3);
  // Rich put 0x77 at raw offset 0x150. VirtualSize 0x100 is smaller than the raw 0x200, so the
  // copy stops at 0x1100 and this byte stays zero.
  EXPECT_EQ(m.read<uint8_t>(kPref + 0x1150), 0);     // past .text's VirtualSize
  EXPECT_EQ(m.read<uint8_t>(kPref + 0x21FF), 0xEE);  // last raw byte of .data
  // Past the 0x200 raw bytes .data must read as zero up to its VirtualSize.
  EXPECT_EQ(m.read<uint32_t>(kPref + 0x2200), 0u);
  EXPECT_EQ(std::string(m.ptr<const char>(kPref + 0x4300)), "KERNEL32.dll");  // VirtualSize 0 copies all raw
  EXPECT_EQ(m.read<uint16_t>(kPref), 0x5A4D);

  // At the preferred base nothing moves, but every site is listed, sorted.
  EXPECT_EQ(m.read<uint32_t>(kPref + 0x1010), 0x00402000u);
  // Site 0x1010 comes first although its block is the second one in .reloc.
  EXPECT_EQ(im.relocs, (std::vector<uint32_t>{kPref + 0x1010, kPref + 0x2000, kPref + 0x4600, kPref + 0x4604,
                                              kPref + 0x4608, kPref + 0x460C}));

  ASSERT_EQ(im.imports.size(), 4u);
  const struct {
    const char *dll, *name;
    uint32_t iat;
  } want[] = {{"KERNEL32.dll", "ExitProcess", 0x2100},
              {"KERNEL32.dll", "#23", 0x2104},
              {"Mixed.DLL", "GetTickCount", 0x2120},
              {"Mixed.DLL", "#65535", 0x2124}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(im.imports[i].dll, want[i].dll);
    EXPECT_EQ(im.imports[i].name, want[i].name);
    EXPECT_EQ(im.imports[i].iat, kPref + want[i].iat);
    // Without a resolver import i gets slot i, 16 bytes apart and counted across DLLs: the fourth
    // import has base + 48. The recorded value and the word in the address table must agree.
    EXPECT_EQ(im.imports[i].value, kThunkRegionBase + 16 * i);
    EXPECT_EQ(m.read<uint32_t>(im.imports[i].iat), kThunkRegionBase + 16 * i);
  }
  // The region is committed as a whole, even though four imports need only its first 64 bytes.
  EXPECT_TRUE(m.IsCommitted(kThunkRegionBase));
  EXPECT_TRUE(m.IsCommitted(kThunkRegionEnd - 1));
  EXPECT_FALSE(m.IsCommitted(kThunkRegionEnd));
  EXPECT_EQ(m.QueryProt(kThunkRegionBase), Prot::Read);

  // RVA 0 and the forwarder are skipped, the nameless export is listed, the
  // later name for index 4 wins, and a name for index 7 is ignored.
  ASSERT_EQ(im.exports.size(), 3u);
  EXPECT_EQ(im.exports[0].name, "First");
  EXPECT_EQ(im.exports[0].ordinal, 10u);
  EXPECT_EQ(im.exports[0].address, kPref + 0x1000);
  EXPECT_EQ(im.exports[1].name, "");
  EXPECT_EQ(im.exports[1].ordinal, 13u);
  EXPECT_EQ(im.exports[1].address, kPref + 0x1020);
  EXPECT_EQ(im.exports[2].name, "Later");
  EXPECT_EQ(im.exports[2].ordinal, 14u);

  ASSERT_TRUE(im.tls.present);
  EXPECT_EQ(im.tls.start, 0x00402010u);
  EXPECT_EQ(im.tls.end, 0x00402020u);
  EXPECT_EQ(im.tls.index_address, 0x00402030u);
  EXPECT_EQ(im.tls.zero_fill, 0x40u);

  // Headers and read-only sections are recorded read-only, writable ones
  // read-write; a section with VirtualSize 0 and untouched pages stay
  // read-write; nothing is executable.
  EXPECT_EQ(m.QueryProt(kPref), Prot::Read);
  EXPECT_EQ(m.QueryProt(kPref + 0x1000), Prot::Read);
  EXPECT_EQ(m.QueryProt(kPref + 0x2000), Prot::ReadWrite);
  EXPECT_EQ(m.QueryProt(kPref + 0x3000), Prot::ReadWrite);
  EXPECT_EQ(m.QueryProt(kPref + 0x4000), Prot::ReadWrite);
  EXPECT_EQ(m.QueryProt(kPref + 0x5000), Prot::Read);
  EXPECT_TRUE(m.IsCommitted(kPref + 0x5FFF));
  EXPECT_FALSE(m.IsCommitted(kPref + 0x6000));
  EXPECT_FALSE(m.IsCommitted(kPref - 1));
}

TEST(PeImageTest, MovesToAnotherBase) {
  // The distance is 0xFC00000, so the pointer 0x00402000 in .text must become 0x10002000.
  const uint32_t base = 0x10000000, delta = base - kPref;
  auto l = Load(Rich().Build(), base);
  ASSERT_TRUE(l->ok) << l->error;
  const PeImage& im = l->img;
  EXPECT_EQ(im.base, base);
  EXPECT_EQ(im.preferred_base, kPref);
  EXPECT_EQ(im.entry, base + 0x1000);
  EXPECT_EQ(l->mem.read<uint32_t>(base + 0x1010), 0x00402000u + delta);
  EXPECT_EQ(l->mem.read<uint32_t>(base + 0x2000), 0x00401000u + delta);
  EXPECT_EQ(im.relocs.front(), base + 0x1010);
  EXPECT_EQ(im.tls.start, 0x00402010u + delta);
  EXPECT_EQ(im.tls.index_address, 0x00402030u + delta);
  EXPECT_EQ(l->mem.read<uint32_t>(base + 0x460C), 0x00402040u + delta);  // callbacks field moved, not read
  EXPECT_EQ(im.imports[0].iat, base + 0x2100);
  EXPECT_EQ(im.exports[2].address, base + 0x2004);

  // A second image in the same arena counts its thunk slots from 0 again.
  PeImage again;
  std::string error;
  TempFile f(Rich().Build());
  // The thunk region is already committed by the first load, and this load must still succeed. The
  // base keeps the two images apart, so only the region is shared.
  ASSERT_TRUE(again.Load(f.path, l->mem, &error, 0x20000000)) << error;
  EXPECT_EQ(again.imports[0].value, kThunkRegionBase);
  EXPECT_EQ(again.imports[3].value, kThunkRegionBase + 48);
}

TEST(PeImageTest, ResolverFillsEveryEntryInOrder) {
  std::vector<std::string> calls;
  ImportResolver r = [&](const std::string& dll, const std::string& name) -> uint32_t {
    calls.push_back(dll + "!" + name);
    // The count already includes the current call, so the results number the calls from 1. The 0
    // for #23 checks that a resolver's zero is stored as it is and not replaced by a thunk
    // address.
    return name == "#23" ? 0 : 0xABC00000u + uint32_t(calls.size());
  };
  auto l = Load(Rich().Build(), 0, r);
  ASSERT_TRUE(l->ok) << l->error;
  EXPECT_EQ(calls, (std::vector<std::string>{"KERNEL32.dll!ExitProcess", "KERNEL32.dll!#23",
                                             "Mixed.DLL!GetTickCount", "Mixed.DLL!#65535"}));
  const uint32_t want[] = {0xABC00001, 0, 0xABC00003, 0xABC00004};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(l->img.imports[i].value, want[i]);
    EXPECT_EQ(l->mem.read<uint32_t>(l->img.imports[i].iat), want[i]);
  }
  // With a resolver the loader leaves the thunk region alone.
  EXPECT_FALSE(l->mem.IsCommitted(kThunkRegionBase));
}

TEST(PeImageTest, ReloadStartsFromAnEmptyImage) {
  GuestMemory mem;
  ASSERT_TRUE(mem.Reserve());
  PeImage im;
  std::string error;
  TempFile rich(Rich().Build());
  ASSERT_TRUE(im.Load(rich.path, mem, &error));
  // Even a load that fails on opening the file must clear what the earlier load of the same object
  // left behind.
  EXPECT_FALSE(im.Load("/nonexistent/talvo/x.exe", mem, &error, 0x20000000));
  EXPECT_EQ(error, "cannot open /nonexistent/talvo/x.exe: No such file or directory");
  EXPECT_TRUE(im.sections.empty());
  EXPECT_TRUE(im.imports.empty());
  EXPECT_FALSE(im.tls.present);
  EXPECT_EQ(im.base, 0u);
}

TEST(PeImageTest, ThunkRegionHoldsAtMost65536Imports) {
  auto image_with = [](uint32_t count) {
    PeBuilder b;
    b.entry = 0;
    // Room for count entries and a zero word that ends the table. VirtualSize 0 makes the loader
    // copy all the raw bytes, however many there are.
    Bytes& s = b.Add(".idata", 0x1000, 0, 0x40 + 4 * (count + 1), 0xC0000040).raw;
    s.Put32(0x0C, 0x1030);  // Name
    s.Put32(0x10, 0x1040);  // FirstThunk, walked as lookup table too
    s.PutStr(0x30, "many.dll");
    // For i = 65536 the ordinal wraps to 0, but bit 31 keeps the entry from being zero, so it does
    // not end the table.
    for (uint32_t i = 0; i < count; ++i) s.Put32(0x40 + 4 * i, 0x80000000u | (i & 0xFFFF));
    b.dirs[1] = {0x1000, 40};
    return b.Build();
  };
  auto full = Load(image_with(65536));
  ASSERT_TRUE(full->ok) << full->error;
  // Import 65535 takes the last 16-byte slot, so the region is exactly full and one more import
  // has to fail.
  EXPECT_EQ(full->img.imports.back().value, kThunkRegionEnd - 16);
  EXPECT_EQ(full->img.imports.back().name, "#65535");
  auto over = Load(image_with(65537));
  EXPECT_FALSE(over->ok);
  EXPECT_EQ(over->error, "thunk region exhausted");
}

TEST(PeImageTest, OverlappingImageIsRefusedAndArenaUnchanged) {
  auto l = Load(Rich().Build());
  ASSERT_TRUE(l->ok);
  std::vector<uint8_t> before(l->mem.ptr(kPref), l->mem.ptr(kPref + 0x6000));
  PeImage second;
  std::string error;
  TempFile f(Rich().Build());
  // Only the page at 0x405000 is shared between the two ranges. The checks below show that the
  // refusal came before anything was written, protected or committed, including the free pages
  // after it.
  EXPECT_FALSE(second.Load(f.path, l->mem, &error, kPref + 0x5000));
  EXPECT_EQ(error, "image range 00405000-0040B000 is already in use");
  EXPECT_EQ(std::vector<uint8_t>(l->mem.ptr(kPref), l->mem.ptr(kPref + 0x6000)), before);
  EXPECT_EQ(l->mem.QueryProt(kPref + 0x5000), Prot::Read);
  EXPECT_FALSE(l->mem.IsCommitted(kPref + 0x6000));
}

// With a base that is not page-aligned the image touches one page more than
// size / 4096; that last page must be checked as well.
TEST(PeImageTest, OverlapCheckCoversLastPageOfUnalignedBase) {
  GuestMemory mem;
  ASSERT_TRUE(mem.Reserve());
  const uint32_t base = 0x10000800;  // image 0x10000800-0x10006800
  // Occupies just the seventh page that the image would touch. The marker value and the unusual
  // protection would reveal a load that wrote to the page or changed it before refusing.
  ASSERT_TRUE(mem.Commit(0x10006000, 0x1000, Prot::ReadExecute));
  mem.write<uint32_t>(0x10006000, 0x11223344);
  PeImage im;
  std::string error;
  TempFile f(Rich().Build());
  EXPECT_FALSE(im.Load(f.path, mem, &error, base));
  EXPECT_EQ(error, "image range 10000800-10006800 is already in use");
  EXPECT_EQ(mem.read<uint32_t>(0x10006000), 0x11223344u);
  EXPECT_EQ(mem.QueryProt(0x10006000), Prot::ReadExecute);
  EXPECT_FALSE(mem.IsCommitted(0x10000000));

  // Without the neighbour the same unaligned load works and is relocated.
  ASSERT_TRUE(im.Load(f.path, mem, &error, 0x20000800)) << error;
  EXPECT_EQ(mem.read<uint32_t>(0x20000800 + 0x1010), 0x00402000u + (0x20000800 - kPref));
  // The image ends at 0x20006800, so its upper half page lies in this seventh page.
  EXPECT_TRUE(mem.IsCommitted(0x20006000));
}

TEST(PeImageTest, ImageMayEndExactlyAtFourGiB) {
  // 0xFFFFA000 + 0x6000 is exactly 4 GiB, which is 0 in 32 bits and must not be taken for an
  // overflow. One page higher the image is refused, as the table of malformed images checks.
  auto l = Load(Rich().Build(), 0xFFFFA000);
  ASSERT_TRUE(l->ok) << l->error;
  EXPECT_EQ(l->img.entry, 0xFFFFB000u);
  EXPECT_EQ(l->mem.read<uint32_t>(0xFFFFB010), 0x00402000u + (0xFFFFA000u - kPref));
  EXPECT_TRUE(l->mem.IsCommitted(0xFFFFFFFF));
}

// An image whose descriptors reuse one table over and over would turn a
// small file into millions of entries; more entries than the image has
// import address slots is refused.
std::vector<uint8_t> RepeatedImportTables() {
  PeBuilder b;
  b.entry = 0;
  Bytes& iat = b.Add(".data", 0x1000, 0x100, 0x100, 0xC0000040).raw;
  Bytes& rd = b.Add(".rdata", 0x2000, 0x1000, 0x1000, 0x40000040).raw;
  // Writes 178 descriptors and leaves at least 20 zero bytes before the lookup table at 0xE00,
  // which end the list. Each one walks the same 63 entries, giving 11214 imports, while an image
  // of 0x3000 bytes can hold at most 3072 words.
  for (uint32_t d = 0; d + 20 <= 0xE00 - 20; d += 20) {
    rd.Put32(d, 0x2E00);
    rd.Put32(d + 12, 0x2F80);
    rd.Put32(d + 16, 0x1000);
  }
  for (uint32_t i = 0; i < 63; ++i) rd.Put32(0xE00 + 4 * i, 0x80000001u + i);
  rd.PutStr(0xF80, "loop.dll");
  (void)iat;
  // The size names a single descriptor, but the walk goes on until one without a Name.
  b.dirs[1] = {0x2000, 20};
  return b.Build();
}

// One way to spoil the valid image. edit changes the description and so affects the layout; patch
// runs on the finished bytes and can set fields that Build computes, such as raw pointers. base is
// passed to Load, with 0 for the preferred base.
struct BadCase {
  const char* what;
  std::function<void(PeBuilder&)> edit;              // on the builder
  std::function<void(std::vector<uint8_t>&)> patch;  // on the built file
  uint32_t base;
  const char* message;
  // False means that the arena is not checked, not that it must have changed.
  bool arena_untouched;  // refused before anything was committed
};

TEST(PeImageTest, MalformedImagesAreRefusedWithAMessage) {
  const auto none = [](PeBuilder&) {};
  const auto as_is = [](std::vector<uint8_t>&) {};
  const auto put32 = [](uint32_t off, uint32_t v) {
    return [=](std::vector<uint8_t>& f) {
      // Borrows the vector for Bytes::Put32 and moves it back. The returned lambda captures by
      // value because it outlives the call that made it.
      Bytes b;
      b.v = std::move(f);
      b.Put32(off, v);
      f = std::move(b.v);
    };
  };
  // Offsets of the sections' raw bytes in the built file.
  constexpr uint32_t kRdata = 0x800, kReloc = 0x1800;
  // Header of .text, the first section: +12 holds its address and +20 its raw pointer.
  const uint32_t sect0 = PeBuilder::kSectionTable;
  // Several values sit right at a limit. A site or TLS index at RVA 0x5FFE starts inside the
  // image, but its 4 bytes end at 0x6002. Raw pointer 0xFFFFFF00 plus 0x200 would be 0x100 in 32
  // bits and look like part of the file. A zero fill of 0xFFFFFFF0 plus 0x10 bytes of TLS data
  // makes exactly 4 GiB. With 0x10001 exports the tables would also leave the image, so the
  // message shows that the count is checked first.
  const BadCase cases[] = {
      {"no MZ", none, [](auto& f) { f[0] = 'X'; }, 0, "missing MZ header", true},
      {"only MZ", none, [](auto& f) { f.resize(2); }, 0, "not a PE32 i386 image", true},
      {"e_lfanew past the file", none, put32(0x3C, 0x100000), 0, "not a PE32 i386 image", true},
      {"not i386", [](PeBuilder& b) { b.machine = 0x8664; }, as_is, 0, "not a PE32 i386 image", true},
      {"PE32+", [](PeBuilder& b) { b.magic = 0x20B; }, as_is, 0, "optional header is not PE32", true},
      {"ends above 4 GiB", none, as_is, 0xFFFFB000, "image does not fit below 4 GiB", true},
      {"entry outside", [](PeBuilder& b) { b.entry = 0x6000; }, as_is, 0,
       "entry point at RVA 00006000 lies outside the image", true},
      {"truncated headers", none, [](auto& f) { f.resize(0x200); }, 0, "section .text runs past end of file", false},
      {"raw pointer wraps", none, put32(sect0 + 20, 0xFFFFFF00), 0, "section .text runs past end of file", false},
      {"headers larger than image", [](PeBuilder& b) { b.size_of_headers = 0x7000; }, as_is, 0,
       "headers run past the end of the image", false},
      {"section past SizeOfImage", [](PeBuilder& b) { b.size_of_image = 0x5000; }, as_is, 0,
       "section .reloc lies outside the image", false},
      {"section address wraps", none, put32(sect0 + 12, 0xFFFFF000), 0, "section .text lies outside the image",
       false},
      {"fixed image moved", [](PeBuilder& b) { b.dirs[5] = {}; }, as_is, 0x10000000,
       "image has no relocations and cannot move from its preferred base", false},
      {"DIR64 relocation", none, put32(kReloc + 0x20, 0x3604A600), 0, "unsupported base relocation type 10", false},
      {"relocation block too long", none, put32(kReloc + 0x04, 0x10000), 0,
       "relocation block at RVA 00005000 runs past the end of the image", false},
      {"relocation directory outside", [](PeBuilder& b) { b.dirs[5] = {0x8000, 0x10}; }, as_is, 0,
       "relocation block at RVA 00008000 lies outside the image", false},
      {"relocation site outside", none, put32(kReloc + 0x00, 0x5FFE), 0,
       "relocation site at RVA 00005FFE lies outside the image", false},
      {"import descriptor outside", [](PeBuilder& b) { b.dirs[1] = {0x5FF0, 20}; }, as_is, 0,
       "import descriptor at RVA 00005FF0 lies outside the image", false},
      {"import descriptors without terminator",
       [](PeBuilder& b) {
         FillImageTail(b, 0);
         Bytes& rel = b.sections[3].raw;
         // Twelve descriptors fill 0x5F00 to 0x5FF0. The thirteenth would need 20 bytes where 16
         // are left, so the walk meets the end of the image before any terminator.
         for (uint32_t d = 0xF00; d + 20 <= 0x1000; d += 20) {
           rel.Put32(d, 0x4100);
           rel.Put32(d + 12, 0x4300);
           rel.Put32(d + 16, 0x2100);
         }
         b.dirs[1] = {0x5F00, 20};
       },
       as_is, 0, "import descriptor at RVA 00005FF0 lies outside the image", false},
      {"DLL name outside", none, put32(kRdata + 0x0C, 0x9000), 0, "name at RVA 00009000 lies outside the image",
       false},
      {"DLL name runs to the image end", [](PeBuilder& b) { FillImageTail(b, 'A'); }, put32(kRdata + 0x0C, 0x5FF0),
       0, "name at RVA 00005FF0 runs past the end of the image", false},
      {"import name too long",
       [](PeBuilder& b) {
         // The 5000 letters are followed by zero bytes inside the section, so the name does end
         // within the image and only its length is at fault.
         Bytes& big = b.Add(".big", 0x6000, 0x2000, 0x2000, 0x40000040).raw;
         for (int i = 0; i < 5000; ++i) big.v[i] = 'B';
         // The first lookup entry points 2 bytes before the section, so that the name itself,
         // after the hint, starts at 0x6000.
         b.sections[2].raw.Put32(0x100, 0x6000 - 2);
       },
       as_is, 0, "name at RVA 00006000 is longer than 4096 characters", false},
      {"hint/name entry outside", none, put32(kRdata + 0x100, 0x7FFFFFF0), 0,
       "name at RVA 7FFFFFF2 lies outside the image", false},
      {"lookup table runs to the image end",
       [](PeBuilder& b) {
         // The tail reads as words of 0x80808080, which are ordinal imports and never zero. The
         // two entries at 0x5FF8 and 0x5FFC are therefore accepted and the walk reaches the end.
         // Other letters without the top bit would be taken for the RVA of a name and fail
         // differently.
         FillImageTail(b, 0x80);
         b.sections[2].raw.Put32(0x24, 0x5FF8);  // second descriptor: FirstThunk, no lookup table
       },
       as_is, 0, "import table at RVA 00005FF8 runs past the end of the image", false},
      {"import address table runs to the image end", none, put32(kRdata + 0x10, 0x5FFC), 0,
       "import address table at RVA 00005FFC runs past the end of the image", false},
      {"export directory outside", [](PeBuilder& b) { b.dirs[0] = {0x5FF0, 0x28}; }, as_is, 0,
       "export directory at RVA 00005FF0 lies outside the image", false},
      {"export function count too large", none, put32(kRdata + 0x414, 0x8000), 0,
       "export tables run past the end of the image", false},
      {"export table over 65536 entries", none, put32(kRdata + 0x414, 0x10001), 0,
       "export table lists more than 65536 entries", false},
      {"export name table outside", none, put32(kRdata + 0x420, 0x5FFC), 0,
       "export tables run past the end of the image", false},
      {"export name runs to the image end", [](PeBuilder& b) { FillImageTail(b, 'A'); },
       put32(kRdata + 0x460, 0x5F80), 0, "name at RVA 00005F80 runs past the end of the image", false},
      {"export address outside", none, put32(kRdata + 0x440, 0x7000), 0,
       "export 10 at RVA 00007000 lies outside the image", false},
      {"TLS directory outside", [](PeBuilder& b) { b.dirs[9] = {0x5FF0, 24}; }, as_is, 0,
       "TLS directory at RVA 00005FF0 lies outside the image", false},
      {"TLS index address past the image", none, put32(kRdata + 0x608, 0x00500000), 0,
       "TLS index address 00500000 lies outside the image", false},
      {"TLS index address below the image", none, put32(kRdata + 0x608, 0x00001000), 0,
       "TLS index address 00001000 lies outside the image", false},
      {"TLS index address across the image end", none, put32(kRdata + 0x608, 0x00405FFE), 0,
       "TLS index address 00405FFE lies outside the image", false},
      {"TLS data reversed", none, put32(kRdata + 0x604, 0x00402000), 0,
       "TLS data 00402010-00402000 lies outside the image", false},
      {"TLS data past the image", none, put32(kRdata + 0x604, 0x00407000), 0,
       "TLS data 00402010-00407000 lies outside the image", false},
      {"TLS zero fill too large", none, put32(kRdata + 0x610, 0xFFFFFFF0), 0,
       "TLS zero fill of FFFFFFF0 bytes is too large", false},
  };
  for (const BadCase& c : cases) {
    SCOPED_TRACE(c.what);
    // A new builder and a new arena for each case keep one change from reaching the next. The
    // order is fixed: edit, Build, then patch.
    PeBuilder b = Rich();
    c.edit(b);
    std::vector<uint8_t> file = b.Build();
    c.patch(file);
    auto l = Load(file, c.base);
    EXPECT_FALSE(l->ok);
    EXPECT_EQ(l->error, c.message);
    if (c.arena_untouched) {
      // A base of 0 is replaced here because the image would have gone to the preferred base.
      EXPECT_FALSE(l->mem.IsCommitted(c.base ? c.base : kPref));
      EXPECT_FALSE(l->mem.IsCommitted(kThunkRegionBase));
    }
  }

  // The resolver keeps thunk slots out of this check, so the refusal can only come from the count
  // of entries.
  auto l = Load(RepeatedImportTables(), 0, [](const std::string&, const std::string&) { return 1u; });
  EXPECT_FALSE(l->ok);
  EXPECT_EQ(l->error, "import tables hold more entries than the image has room for");
}

// A file cut inside its headers (a download that stopped) is named as cut,
// not as whatever the missing fields would mean.
TEST(PeImageTest, AFileCutInsideItsHeadersIsReportedAsCut) {
  const PeBuilder b = Rich();
  // The section table starts at 312 and has four headers of 40 bytes, so the headers take 472
  // bytes. The cuts at 256 and 332 fall inside the optional header and halfway through the first
  // section header.
  const std::string headers = std::to_string(PeBuilder::kSectionTable + 40 * b.sections.size());
  for (const size_t cut : {size_t(256), size_t(PeBuilder::kSectionTable + 20)}) {
    std::vector<uint8_t> file = PeBuilder(b).Build();
    file.resize(cut);
    auto l = Load(file);
    EXPECT_FALSE(l->ok);
    EXPECT_EQ(l->error, "the file is cut short: " + std::to_string(cut) + " bytes, where its headers take " + headers);
  }
}

// Anything but a regular file is refused before it is read: a
// folder or a device has no size to trust and /dev/zero never ends.
TEST(PeImageTest, OnlyRegularFilesAreRead) {
  char tmpl[] = "/tmp/pe_not_file_XXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  const std::string dir = tmpl, fifo = dir + "/fifo";
  // Opening a FIFO for reading normally waits for a writer, and none exists here, so a loader that
  // did so would hang instead of failing.
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const std::string& path : {dir, fifo, std::string("/dev/zero")}) {
    auto l = std::make_unique<Loaded>();
    ASSERT_TRUE(l->mem.Reserve());
    EXPECT_FALSE(l->img.Load(path, l->mem, &l->error));
    EXPECT_EQ(l->error, "not a regular file") << path;
  }
  // rmdir removes only an empty directory, so the FIFO has to go first.
  unlink(fifo.c_str());
  rmdir(dir.c_str());
}

// The identity follows the headers and every section's bytes, and nothing
// else of the load (the base it was loaded at).
TEST(PeImageTest, IdentityOfHeadersAndSections) {
  const std::vector<uint8_t> file = Rich().Build();
  // The relocated words in the two arenas differ, so equal digests show that the load address has
  // no influence.
  auto a = Load(file), moved = Load(file, 0x10000000);
  ASSERT_TRUE(a->ok && moved->ok) << a->error << moved->error;
  EXPECT_EQ(a->img.file_size, file.size());
  EXPECT_EQ(moved->img.file_size, file.size());
  EXPECT_EQ(a->img.digest, moved->img.digest);
  // One byte of the header (the time stamp), of .text and of .reloc.
  for (size_t at : {size_t(PeBuilder::kPe + 8), size_t(0x400 + 0x20), size_t(0x1800 + 0x3E)}) {
    // The chosen bytes are ones the load does not depend on: 0x20 in .text is no relocation site,
    // and 0x3E in .reloc lies after the last block. The changed file therefore still loads, and
    // only the digest can differ.
    std::vector<uint8_t> changed = file;
    changed[at] ^= 1;
    auto c = Load(changed);
    ASSERT_TRUE(c->ok) << c->error;
    EXPECT_NE(c->img.digest, a->img.digest) << at;
  }
}

TEST(PeImageTest, CodeSpan) {
  struct Sec {
    uint32_t address, size;
    bool code;
  };
  // The span runs from the lowest start to the highest end of the code sections, in whatever order
  // they are listed. Gaps are allowed: 0x401000-0x401800 and 0x402000-0x402100 give
  // 0x401000-0x402100. Data inside the span makes it fail, but data starting exactly at its end
  // does not, as the end is exclusive.
  struct Case {
    const char* what;
    std::vector<Sec> sections;
    bool ok;
    uint32_t lo, hi;
  } cases[] = {
      {"no sections", {}, false, 0, 0},
      {"only data", {{0x401000, 0x100, false}}, false, 0, 0},
      {"code between data", {{0x401000, 0x10, false}, {0x402000, 0x300, true}, {0x403000, 0x10, false}}, true,
       0x402000, 0x402300},
      {"two code sections", {{0x402000, 0x100, true}, {0x401000, 0x800, true}, {0x403000, 8, false}}, true,
       0x401000, 0x402100},
      {"data between code", {{0x401000, 0x100, true}, {0x402000, 0x10, false}, {0x403000, 0x10, true}}, false, 0,
       0},
      {"data touching the end", {{0x401000, 0x100, true}, {0x401100, 0x10, false}}, true, 0x401000, 0x401100},
      {"empty code at 0", {{0, 0, true}}, false, 0, 0},
  };
  for (const Case& c : cases) {
    PeImage im;
    for (const Sec& s : c.sections)
      im.sections.push_back(PeSection{"s", s.address, s.size, s.code ? 0x60000020u : 0xC0000040u});
    // 7 is no result of these cases, so finding it in lo afterwards shows that a failed call left
    // it alone.
    uint32_t lo = 7, hi = 7;
    EXPECT_EQ(im.CodeSpan(lo, hi), c.ok) << c.what;
    if (c.ok) {
      EXPECT_EQ(lo, c.lo) << c.what;
      EXPECT_EQ(hi, c.hi) << c.what;
    } else {
      EXPECT_EQ(lo, 7u) << c.what;
    }
  }
}

// The mingw-built fixtures, loaded as the lifter loads them.
TEST(PeImageTest, MingwFixtures) {
  {
    auto l = std::make_unique<Loaded>();
    ASSERT_TRUE(l->mem.Reserve());
    PeImage& im = l->img;
    ASSERT_TRUE(im.Load(FIXTURE_IMAGE_FIXED_EXE, l->mem, &l->error)) << l->error;
    EXPECT_TRUE(im.relocs.empty());
    // The first image stays in the arena, but the new base is far from it, so the refusal is about
    // the missing relocations and not about overlap.
    EXPECT_FALSE(im.Load(FIXTURE_IMAGE_FIXED_EXE, l->mem, &l->error, 0x10000000));
    EXPECT_EQ(l->error, "image has no relocations and cannot move from its preferred base");
  }
  {
    auto l = std::make_unique<Loaded>();
    ASSERT_TRUE(l->mem.Reserve());
    ASSERT_TRUE(l->img.Load(FIXTURE_IMAGE_EXPORTS_DLL, l->mem, &l->error)) << l->error;
    EXPECT_TRUE(l->img.is_dll);
    std::vector<std::pair<std::string, uint32_t>> got;
    for (const PeExport& e : l->img.exports) got.emplace_back(e.name, e.ordinal);
    // Nap (4) forwards to kernel32.Sleep and is not listed; Hidden (5) has no name.
    EXPECT_EQ(got, (std::vector<std::pair<std::string, uint32_t>>{{"Add", 1}, {"Mul", 2}, {"Counter", 3}, {"", 5}}));
  }
  {
    auto l = std::make_unique<Loaded>();
    ASSERT_TRUE(l->mem.Reserve());
    ASSERT_TRUE(l->img.Load(FIXTURE_IMAGE_ORDINAL_EXE, l->mem, &l->error)) << l->error;
    std::vector<std::string> got;
    for (const PeImport& i : l->img.imports) got.push_back(i.dll + "!" + i.name);
    // The linker's descriptor order depends on where the import library lies.
    std::sort(got.begin(), got.end());
    // Sorting by character codes puts upper case before lower case and # before letters. The #5
    // entry is an import by ordinal, the number of the nameless export in the DLL above.
    EXPECT_EQ(got, (std::vector<std::string>{"KERNEL32.dll!ExitProcess", "exports_dll.dll!#5", "exports_dll.dll!Add"}));
  }
  {
    auto l = std::make_unique<Loaded>();
    ASSERT_TRUE(l->mem.Reserve());
    // Loading away from the preferred base makes the TLS checks depend on relocation: the start
    // address must lead to the data byte 1 in this arena, and the index must lie within the moved
    // image.
    ASSERT_TRUE(l->img.Load(FIXTURE_IMAGE_TLS_EXE, l->mem, &l->error, 0x30000000)) << l->error;
    const PeTls& t = l->img.tls;
    ASSERT_TRUE(t.present);
    EXPECT_EQ(t.zero_fill, 32u);
    EXPECT_EQ(t.end - t.start, 4u);  // _tls_start .. _tls_end
    EXPECT_EQ(l->mem.read<uint8_t>(t.start), 1);
    EXPECT_GE(t.index_address, 0x30000000u);
    EXPECT_LT(t.index_address, 0x30000000u + l->img.size);
    uint32_t lo, hi;
    ASSERT_TRUE(l->img.CodeSpan(lo, hi));
    EXPECT_EQ(lo, 0x30001000u);
  }
}

}  // namespace
}  // namespace talvo
