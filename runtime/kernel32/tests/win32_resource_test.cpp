// Resources and version information of the executable. Oracle: pefile reads
// the same files (a windres-built fixture with every kind of resource the
// functions serve, and Debian's libwinpthread-1.dll); hostile directories are
// made in guest memory right before an uncommitted page, so any read past
// them would fault.
#include <gtest/gtest.h>

#include <map>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/core/resources.h"
#include "runtime/kernel32/tests/win32_rig.h"

namespace talvo {
namespace {

std::string Hex(uint32_t address, uint32_t size) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (uint32_t i = 0; i < size; ++i) {
    s += digits[Rd8(address + i) >> 4];
    s += digits[Rd8(address + i) & 15];
  }
  return s;
}

// The tree as the oracle script prints it, read with our reader.
std::string TreeLines(const PeImage& image) {
  const res::Tree tree(image);
  std::ostringstream out;
  for (const auto& t : tree.Entries(tree.Root()))
    for (const auto& n : tree.Entries(tree.Subdirectory(t.target)))
      for (const auto& l : tree.Entries(tree.Subdirectory(n.target))) {
        res::Resource r;
        EXPECT_TRUE(tree.AtEntry(tree.Root() + l.target, &r)) << t.key << " " << n.key;
        out << t.key << " " << n.key << " " << (l.name & 0xFFFF) << " " << r.address - image.base << " " << r.size
            << " " << r.code_page << " " << Hex(r.address, r.size) << "\n";
      }
  return out.str();
}

std::string Oracle(const std::string& mode, const std::string& file) {
  return test::CommandOutput("/usr/bin/python3 " TALVO_RES_ORACLE " " + mode + " " + file);
}

class Win32Resources : public test::Win32Rig {
 protected:
  static void SetUpTestSuite() {
    Config().exe_file_name = "resfix.exe";
    Init();
    // The fixture takes the executable's place: the functions serve its
    // resources.
    static bool loaded = [] {
      PeImage image;
      std::string error;
      const bool ok = image.Load(TALVO_RESFIX_EXE, g_proc->memory, &error, 0,
                                 [](const std::string& dll, const std::string& name) {
                                   return hle::ImportThunk(dll, name);
                                 });
      EXPECT_TRUE(ok) << error;
      g_proc->allocator.MarkReserved(image.base, image.size);
      g_proc->exe = image;
      return ok;
    }();
    ASSERT_TRUE(loaded);
  }
  static uint32_t Ver(const char* name, std::initializer_list<uint32_t> args) {
    return Call("version.dll", name, args);
  }
  static uint32_t Exe() { return g_proc->exe.base; }
  // (type, name) of the resource at an HRSRC, from pefile's table.
  static std::string DataOf(uint32_t hrsrc) {
    const uint32_t a = K32("LoadResource", {0, hrsrc});
    EXPECT_EQ(K32("LockResource", {a}), a);
    return a ? Hex(a, Rd32(hrsrc + 4)) : "";
  }
  // The oracle's data of one resource.
  static std::string OracleData(const std::string& type, const std::string& name, int language) {
    static const std::string table = Oracle("tree", TALVO_RESFIX_EXE);
    std::istringstream in(table);
    for (std::string t, n, data; in >> t >> n;) {
      int l;
      uint32_t rva, size, cp;
      in >> l >> rva >> size >> cp >> data;
      if (t == type && n == name && l == language) return data;
    }
    ADD_FAILURE() << "the oracle has no " << type << " " << name << " " << language;
    return "?";
  }
};

TEST_F(Win32Resources, TreesMatchPefile) {
  // The fixture, and a real Debian DLL with a version resource loaded beside it.
  const std::string fixture = Oracle("tree", TALVO_RESFIX_EXE);
  EXPECT_GE(std::count(fixture.begin(), fixture.end(), '\n'), 11);
  EXPECT_EQ(TreeLines(g_proc->exe), fixture);

  PeImage dll;
  std::string error;
  const uint32_t base = 0x30000000;
  ASSERT_TRUE(dll.Load(TALVO_WINPTHREAD_DLL, g_proc->memory, &error, base,
                       [](const std::string& d, const std::string& n) { return hle::ImportThunk(d, n); }))
      << error;
  g_proc->allocator.MarkReserved(dll.base, dll.size);
  const std::string real = Oracle("tree", TALVO_WINPTHREAD_DLL);
  EXPECT_NE(real.find("#16 #1 "), std::string::npos);
  EXPECT_EQ(TreeLines(dll), real);
}

TEST_F(Win32Resources, FindResourceByIdNameStringAndLanguage) {
  const uint32_t kRtDialog = 5, kRtRcData = 10, kRtString = 6;
  struct Case {
    const char* what;
    uint32_t module;
    uint32_t type, name;  // ids, or guest strings
    int language;         // -1: FindResourceA
    const char* oracle_type;
    const char* oracle_name;
    int oracle_language;  // 0: not found
  };
  const Case cases[] = {
      {"dialog by id", 0, kRtDialog, 101, -1, "#5", "#101", 1033},
      {"dialog by #101", 0, kRtDialog, Str("#101"), -1, "#5", "#101", 1033},
      {"leading zero", 0, Str("#05"), Str("#0101"), -1, "#5", "#101", 1033},
      {"module handle of the exe", Exe(), kRtString, 2, -1, "#6", "#2", 1033},
      {"names in any case", 0, Str("menufile"), Str("MyMenu"), -1, "MENUFILE", "MYMENU", 1031},
      {"named rcdata", 0, kRtRcData, Str("Blob"), -1, "#10", "BLOB", 1033},
      {"language asked for", 0, kRtRcData, 7, 1033, "#10", "#7", 1033},
      {"other language", 0, kRtRcData, 7, 1031, "#10", "#7", 1031},
      {"absent language falls back to the first", 0, kRtRcData, 7, 0x40C, "#10", "#7", 1031},
      {"missing name", 0, kRtDialog, 102, -1, "", "", 0},
      {"missing type", 0, 11, 1, -1, "", "", 0},
      {"# without a number", 0, kRtDialog, Str("#1x1"), -1, "", "", 0},
  };
  for (const Case& k : cases) {
    SetLastErrorValue(0);
    const uint32_t h = k.language < 0 ? K32("FindResourceA", {k.module, k.name, k.type})
                                      : K32("FindResourceExA", {k.module, k.type, k.name, uint32_t(k.language)});
    if (k.oracle_language == 0) {
      EXPECT_EQ(h, 0u) << k.what;
      EXPECT_EQ(LastError(), 1814u) << k.what;
      continue;
    }
    ASSERT_NE(h, 0u) << k.what;
    EXPECT_EQ(DataOf(h), OracleData(k.oracle_type, k.oracle_name, k.oracle_language)) << k.what;
  }
  // Another module: nothing, and no last error.
  SetLastErrorValue(0);
  EXPECT_EQ(K32("FindResourceA", {0x30000000, 101, kRtDialog}), 0u);
  EXPECT_EQ(LastError(), 0u);
  EXPECT_EQ(K32("LoadResource", {0, 0}), 0u);
  EXPECT_EQ(K32("LoadResource", {0, 0x12345678}), 0u);  // not a data entry of the directory
}

TEST_F(Win32Resources, EnumerationPassesIdsAndHeapNames) {
  struct Seen {
    std::vector<std::string> keys;
    std::vector<uint32_t> names;  // guest addresses of the names passed
    uint32_t stop_after = 0;
  };
  static Seen seen;
  // The callback's last stack argument is the param, the one before it the
  // key: an id, or a name on the process heap.
  auto make = [](int args) {
    return GuestFunction(args, [args](Ctx& c) -> uint32_t {
      EXPECT_EQ(GArg(c, args - 1), 0xC0FFEEu);
      const uint32_t k = GArg(c, args - 2);
      seen.keys.push_back(k <= 0xFFFF ? "#" + std::to_string(k) : GStr(k));
      if (k > 0xFFFF) {
        // A live block of the process heap holding the name and its NUL.
        EXPECT_EQ(FindHeap(g_proc->process_heap)->Size(k), GStr(k).size() + 1);
        seen.names.push_back(k);
      }
      return seen.stop_after == 0 || seen.keys.size() < seen.stop_after;
    });
  };
  static const uint32_t types_cb = make(3), names_cb = make(4), langs_cb = make(5);

  seen = {};
  EXPECT_EQ(K32("EnumResourceTypesA", {0, types_cb, 0xC0FFEE}), 1u);
  EXPECT_EQ(seen.keys, (std::vector<std::string>{"MENUFILE", "#3", "#5", "#6", "#10", "#14", "#16"}));
  seen = {};
  EXPECT_EQ(K32("EnumResourceNamesA", {Exe(), 10, names_cb, 0xC0FFEE}), 1u);
  EXPECT_EQ(seen.keys, (std::vector<std::string>{"BLOB", "#7"}));
  // Each name is freed after its call.
  ASSERT_EQ(seen.names.size(), 1u);
  EXPECT_EQ(FindHeap(g_proc->process_heap)->Size(seen.names[0]), 0xFFFFFFFFu);
  seen = {};
  EXPECT_EQ(K32("EnumResourceLanguagesA", {0, Str("MenuFile"), Str("mymenu"), langs_cb, 0xC0FFEE}), 1u);
  EXPECT_EQ(seen.keys, (std::vector<std::string>{"#1031", "#1033"}));
  // A callback's 0 ends the walk; the result is still 1.
  seen = {};
  seen.stop_after = 2;
  EXPECT_EQ(K32("EnumResourceTypesA", {0, types_cb, 0xC0FFEE}), 1u);
  EXPECT_EQ(seen.keys.size(), 2u);
  // Unknown type, other module: 0.
  seen = {};
  EXPECT_EQ(K32("EnumResourceNamesA", {0, 11, names_cb, 0xC0FFEE}), 0u);
  EXPECT_EQ(K32("EnumResourceTypesA", {0x30000000, types_cb, 0xC0FFEE}), 0u);
  EXPECT_TRUE(seen.keys.empty());
}

TEST_F(Win32Resources, VersionInformationMatchesPefile) {
  SetLastErrorValue(0);
  const uint32_t handle = Alloc(4);
  Wr32(handle, 7);
  const uint32_t size = Ver("GetFileVersionInfoSizeA", {Str("C:\\Games\\Fix\\RESFIX.EXE"), handle});
  EXPECT_EQ(Rd32(handle), 0u);
  uint32_t rva, rsize, cp;
  {
    std::istringstream in(Oracle("tree", TALVO_RESFIX_EXE));
    for (std::string t, n, d; in >> t >> n;) {
      int l;
      in >> l >> rva >> rsize >> cp >> d;
      if (t == "#16") break;
    }
  }
  ASSERT_EQ(size, 3 * rsize);
  EXPECT_EQ(Ver("GetFileVersionInfoSizeA", {Str("other.exe"), 0}), 0u);
  EXPECT_EQ(LastError(), 2u);

  const uint32_t block = Alloc(size);
  ASSERT_EQ(Ver("GetFileVersionInfoA", {Str("resfix.exe"), 0, size, block}), 1u);
  const uint32_t value = Alloc(4), length = Alloc(4);
  std::istringstream in(Oracle("version", TALVO_RESFIX_EXE));
  int strings = 0;
  for (std::string kind; in >> kind;) {
    if (kind == "fixed") {
      ASSERT_EQ(Ver("VerQueryValueA", {block, Str("\\"), value, length}), 1u);
      EXPECT_EQ(Rd32(length), 52u);
      const uint32_t f = Rd32(value);
      EXPECT_TRUE(f > block && f + 52 <= block + rsize);
      EXPECT_EQ(Rd32(f), 0xFEEF04BDu);
      for (uint32_t offset : {8u, 12u, 16u, 20u, 36u}) {
        uint32_t expected;
        in >> expected;
        EXPECT_EQ(Rd32(f + offset), expected) << "VS_FIXEDFILEINFO+" << offset;
      }
    } else if (kind == "string") {
      std::string table, name, hex;
      in >> table >> name >> hex;
      // Any letter case selects the value.
      const std::string path = "\\stringFILEinfo\\" + win32::Upper(table) + "\\" + win32::Lower(name);
      ASSERT_EQ(Ver("VerQueryValueA", {block, Str(path), value, length}), 1u) << path;
      EXPECT_EQ(Hex(Rd32(value), Rd32(length)), hex + "00") << path;
      EXPECT_GE(Rd32(value), block + rsize) << "the copy lies after the resource";
      ++strings;
    } else if (kind == "translation") {
      std::string language, code_page;
      in >> language >> code_page;
      ASSERT_EQ(Ver("VerQueryValueA", {block, Str("\\VarFileInfo\\Translation"), value, length}), 1u);
      EXPECT_EQ(Rd32(length), 4u);
      EXPECT_EQ(Rd16(Rd32(value)), std::stoul(language, nullptr, 16));
      EXPECT_EQ(Rd16(Rd32(value) + 2), std::stoul(code_page, nullptr, 16));
    }
  }
  EXPECT_EQ(strings, 4);
  // Asking twice gives two copies; a missing path gives 0.
  ASSERT_EQ(Ver("VerQueryValueA", {block, Str("\\StringFileInfo\\040904b0\\FileVersion"), value, length}), 1u);
  const uint32_t first = Rd32(value);
  ASSERT_EQ(Ver("VerQueryValueA", {block, Str("\\StringFileInfo\\040904b0\\FileVersion"), value, length}), 1u);
  EXPECT_NE(Rd32(value), first);
  EXPECT_EQ(GStr(first), "1.26a");
  EXPECT_EQ(GStr(Rd32(value)), "1.26a");
  SetLastErrorValue(0);
  EXPECT_EQ(Ver("VerQueryValueA", {block, Str("\\StringFileInfo\\040904b0\\Nothing"), value, length}), 0u);
  EXPECT_EQ(Ver("VerQueryValueA", {block, Str("\\StringFileInfo\\041104b0\\FileVersion"), value, length}), 0u);
  EXPECT_EQ(LastError(), 0u);
}

TEST_F(Win32Resources, VersionTextCopiesStayInsideTheCallersBuffer) {
  const uint32_t size = Ver("GetFileVersionInfoSizeA", {Str("resfix.exe"), 0});
  ASSERT_NE(size, 0u);
  const uint32_t value = Alloc(4), length = Alloc(4);
  const char* path = "\\StringFileInfo\\040904b0\\FileDescription";  // 21 bytes with its NUL
  struct Case {
    const char* what;
    uint32_t length;   // given to GetFileVersionInfoA
    bool raw;          // query the mapped resource itself (no cursor)
    int copies;        // text queries that succeed
  };
  const uint32_t L = size / 3;  // the fixture's root wLength equals its size
  const Case cases[] = {
      {"full buffer", size, false, int((size - (L + 8)) / 21)},
      {"cursor area only", L + 8, false, 0},
      {"room for two", L + 8 + 2 * 21 + 20, false, 2},
      {"too short for a cursor", L + 4, false, 0},
      {"the resource itself", 0, true, 0},
  };
  for (const Case& k : cases) {
    uint32_t block;
    if (k.raw) {
      block = K32("LoadResource", {0, K32("FindResourceA", {0, 1, 16})});
    } else {
      block = Alloc(size + 64);
      std::memset(GPtr(block), 0xA5, size + 64);
      ASSERT_EQ(Ver("GetFileVersionInfoA", {Str("resfix.exe"), 0, k.length, block}), 1u) << k.what;
    }
    const std::string before = Hex(block, size);
    int copies = 0;
    while (copies < 200 && Ver("VerQueryValueA", {block, Str(path), value, length}) == 1) {
      EXPECT_EQ(GStr(Rd32(value)), "Resource fixture \xe9t\xe9") << k.what;
      EXPECT_LE(Rd32(value) + Rd32(length), block + std::max(k.length, 0u)) << k.what;
      ++copies;
    }
    EXPECT_EQ(copies, k.copies) << k.what;
    if (k.raw) {
      EXPECT_EQ(Hex(block, size), before) << "nothing written into the image";
    } else {
      for (uint32_t i = k.length; i < size + 64; ++i) ASSERT_EQ(Rd8(block + i), 0xA5) << k.what << " byte " << i;
    }
    // Binary values need no room.
    EXPECT_EQ(Ver("VerQueryValueA", {block, Str("\\"), value, length}), 1u) << k.what;
  }
  // A cursor the caller overwrote with something GetFileVersionInfoA could not
  // have written is refused.
  const uint32_t block = Alloc(size);
  ASSERT_EQ(Ver("GetFileVersionInfoA", {Str("resfix.exe"), 0, size, block}), 1u);
  for (uint32_t bad : {0u, L, 0x7FFFFFF0u}) {
    Wr32(block + L, bad);
    EXPECT_EQ(Ver("VerQueryValueA", {block, Str(path), value, length}), 0u) << bad;
  }
  Wr32(block + L, L + 8);
  Wr32(block + L + 4, 0x40000000u);  // a capacity beyond what the buffer can be
  EXPECT_EQ(Ver("VerQueryValueA", {block, Str(path), value, length}), 0u);
}

// A resource section written by hand at the end of committed memory.
class HostileResources : public Win32Resources {
 protected:
  static constexpr uint32_t kBase = 0x38000000;
  static constexpr uint32_t kSize = 0x1000;
  static void SetUpTestSuite() {
    Win32Resources::SetUpTestSuite();
    g_proc->allocator.MarkReserved(kBase, 0x10000);
    g_proc->memory.Commit(kBase, kSize, Prot::ReadWrite);
  }
  // An image whose .rsrc section is the whole committed page.
  static PeImage Image() {
    PeImage image;
    image.base = kBase;
    image.size = kSize;
    image.sections.push_back({".rsrc", kBase, kSize, 0x40000040});
    return image;
  }
  static void Directory(uint32_t at, uint16_t named, uint16_t ids) {
    std::memset(GPtr(kBase + at), 0, 16);
    Wr16(kBase + at + 12, named);
    Wr16(kBase + at + 14, ids);
  }
  static void Entry(uint32_t dir, uint32_t i, uint32_t name, uint32_t target) {
    Wr32(kBase + dir + 16 + 8 * i, name);
    Wr32(kBase + dir + 20 + 8 * i, target);
  }
  // A sound tree: type "MenuFile" (named, mixed case) -> id 1 -> language
  // 1033 -> data entry at 0x200 whose 16 bytes lie at RVA 0x300.
  static void SoundTree() {
    std::memset(GPtr(kBase), 0, kSize);
    Directory(0, 1, 0);
    Entry(0, 0, 0x80000100u, 0x80000040u);
    const char16_t name[] = u"MenuFile";
    Wr16(kBase + 0x100, 8);
    for (int i = 0; i < 8; ++i) Wr16(kBase + 0x102 + 2 * i, name[i]);
    Directory(0x40, 0, 1);
    Entry(0x40, 0, 1, 0x80000080u);
    Directory(0x80, 0, 1);
    Entry(0x80, 0, 1033, 0x200);
    Wr32(kBase + 0x200, 0x300);
    Wr32(kBase + 0x204, 16);
  }
};

TEST_F(HostileResources, BrokenDirectoriesAreNotFound) {
  const PeImage image = Image();
  res::Resource r;
  SoundTree();
  ASSERT_TRUE(res::Tree(image).Find("MENUFILE", "#1", 0, &r));
  EXPECT_EQ(r.address, kBase + 0x300);
  EXPECT_EQ(r.size, 16u);

  struct Case {
    const char* what;
    uint32_t at;  // offset of the word changed
    uint32_t value;
    bool u16 = false;
  };
  const Case cases[] = {
      {"type entry loops to the root", 0x14, 0x80000000u},
      {"name entry loops to its own directory", 0x40 + 0x14, 0x80000040u},
      {"language entry loops to the root", 0x80 + 0x14, 0x80000000u},
      {"subdirectory past the section", 0x14, 0x80000FF8u},
      {"subdirectory far outside", 0x14, 0xFFFFFFF0u},
      {"entry counts past the section", 0x0E, 0x200, true},
      {"name entry counts past the section", 0x40 + 0x0C, 0xFFFF, true},
      {"name string outside the section", 0x10, 0x80000FFEu},
      {"name length past the section", 0x100, 0x7FFF, true},
      {"data entry past the section", 0x80 + 0x14, 0xFF8},
      {"data outside the image", 0x200, 0x2000},
      {"data RVA wrapping", 0x200, 0xFFFFFFF8u},
      {"data size past the image", 0x204, 0xD01},
      {"data size wrapping", 0x204, 0xFFFFFFFFu},
  };
  for (const Case& k : cases) {
    SoundTree();
    if (k.u16)
      Wr16(kBase + k.at, uint16_t(k.value));
    else
      Wr32(kBase + k.at, k.value);
    const res::Tree tree(image);
    EXPECT_FALSE(tree.Find("MENUFILE", "#1", 0, &r)) << k.what;
    EXPECT_FALSE(tree.Find("MENUFILE", "", 1033, &r)) << k.what;
    // A walk of every level stays inside too.
    for (const auto& t : tree.Entries(tree.Root()))
      for (const auto& n : tree.Entries(tree.Subdirectory(t.target)))
        for (const auto& l : tree.Entries(tree.Subdirectory(n.target))) tree.AtEntry(tree.Root() + l.target, &r);
  }
  // A section that is not committed, or too small, has no resources.
  PeImage gone = image;
  gone.sections[0].address = kBase + kSize;
  EXPECT_FALSE(res::Tree(gone).Present());
  gone.sections[0] = {".rsrc", kBase, 8, 0};
  EXPECT_FALSE(res::Tree(gone).Present());
}

}  // namespace
}  // namespace talvo
