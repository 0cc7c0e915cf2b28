// Files, folders, guest paths, overlapped I/O and file mappings through the
// emulated kernel32 as lifted code calls it, on a real install tree and data
// folder. Oracles: Python's ntpath for path normalisation, the host kernel
// for file contents and times.
#include <gtest/gtest.h>
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#ifdef __linux__
#include <sched.h>
#include <sys/mount.h>
#endif

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "runtime/kernel32/tests/win32_rig.h"

namespace talvo {
namespace {

constexpr uint32_t kInvalid = 0xFFFFFFFFu;
constexpr uint32_t kRead = 0x80000000u, kWrite = 0x40000000u;
constexpr uint32_t kCreateNew = 1, kCreateAlways = 2, kOpenExisting = 3, kOpenAlways = 4, kTruncateExisting = 5;

void WriteHost(const std::string& path, const std::string& text) {
  MakeDirs(path.substr(0, path.rfind('/')));
  std::ofstream(path, std::ios::binary) << text;
}
std::string ReadHost(const std::string& path) {
  std::ifstream f(path, std::ios::binary);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}
bool HostExists(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0;
}

// Every entry below a folder with its kind, mode, size, times and content.
void Walk(const std::string& dir, std::map<std::string, std::string>* out) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    const std::string p = dir + "/" + name;
    struct stat st;
    lstat(p.c_str(), &st);
    std::ostringstream o;
    o << st.st_mode << " " << st.st_size << " " << st.st_mtim.tv_sec << "." << st.st_mtim.tv_nsec << " "
      << st.st_ino << " " << st.st_nlink;
    if (S_ISREG(st.st_mode)) o << " " << ReadHost(p);
    (*out)[p] = o.str();
    if (S_ISDIR(st.st_mode)) Walk(p, out);
  }
  closedir(d);
}

class K32Files : public test::Win32Rig {
 protected:
  static std::string Install() { return g_proc->host_game_dir; }
  static std::string Overlay() { return DataDir() + "/install"; }
  static std::string Drive() { return DataDir() + "/drive_c"; }

  static uint32_t Open(const std::string& name, uint32_t access, uint32_t disposition, uint32_t flags = 0x80) {
    return K32("CreateFileA", {Str(name), access, 3, 0, disposition, flags, 0});
  }
  static bool Write(uint32_t h, const std::string& text) {
    const uint32_t buf = Str(text), done = Alloc(4);
    return K32("WriteFile", {h, buf, uint32_t(text.size()), done, 0}) == 1 && Rd32(done) == text.size();
  }
  static std::string Read(uint32_t h, uint32_t max = 256) {
    const uint32_t buf = Alloc(max), done = Alloc(4);
    if (K32("ReadFile", {h, buf, max, done, 0}) != 1) return "<failed>";
    return std::string(reinterpret_cast<const char*>(GPtr(buf)), Rd32(done));
  }
  // The whole content of a guest file, read through kernel32.
  static std::string Slurp(const std::string& name) {
    const uint32_t h = Open(name, kRead, kOpenExisting);
    if (h == kInvalid) return "<missing>";
    const std::string s = Read(h, 4096);
    K32("CloseHandle", {h});
    return s;
  }
  static void Close(uint32_t h) { EXPECT_EQ(K32("CloseHandle", {h}), 1u); }
};

// Python's ntpath beside AbsGuest for the same current directory.
TEST_F(K32Files, PathsNormaliseAsNtpathDoes) {
  const std::vector<std::string> paths = {
      "c:/Game/Data/../Maps\\x.map", "C:\\A\\..\\..\\..\\x", "C:\\A\\.\\B\\\\C\\", "data\\..\\..\\x.txt", "",
      "\\foo", "/foo/bar/", "c:data\\x", "C:\\", "C:", "D:", "d:\\x\\..\\..", "x/./y/../z", "..\\..\\..",
      "C:\\Game\\a:b", "C:\\Game\\CON", "\\\\server\\share\\x", "D:x\\y",
  };
  // Where the guest's view deliberately differs from ntpath: UNC paths are
  // taken as paths on C:, a drive-relative path on a drive without a current
  // directory starts at its root, and a bare drive names its root.
  const std::map<std::string, std::string> differences = {
      {"\\\\server\\share\\x", "C:\\server\\share\\x"},
      {"D:x\\y", "D:\\x\\y"},
      {"C:", "C:\\"},
      {"D:", "D:\\"},
  };
  std::string script = "import ntpath,sys\nfor p in sys.stdin.read().split('\\n')[:-1]:\n"
                       "  r=ntpath.normpath(ntpath.join('C:\\\\Game',p))\n  print(r[0].upper()+r[1:])\n";
  const std::string in = TmpDir() + "/paths.txt", py = TmpDir() + "/paths.py";
  {
    std::ofstream f(in, std::ios::binary);
    for (const std::string& p : paths) f << p << "\n";
    std::ofstream(py) << script;
  }
  FILE* p = popen(("/usr/bin/python3 " + py + " < " + in).c_str(), "r");
  ASSERT_NE(p, nullptr);
  char line[1024];
  for (const std::string& path : paths) {
    ASSERT_NE(fgets(line, sizeof line, p), nullptr);
    std::string want = line;
    want.pop_back();
    if (differences.count(path)) want = differences.at(path);
    EXPECT_EQ(AbsGuest(path), want) << "'" << path << "'";
  }
  pclose(p);
}

TEST_F(K32Files, InstallTreeNeverChanges) {
  WriteHost(Install() + "/Data/Alpha.txt", "alpha");
  WriteHost(Install() + "/Data/Sub/b.bin", std::string(70000, 'b'));
  WriteHost(Install() + "/readme.txt", "readme");
  MakeDirs(Install() + "/Maps");
  ASSERT_EQ(system(("chmod -R a-w '" + Install() + "'").c_str()), 0);
  std::map<std::string, std::string> before, after;
  Walk(Install(), &before);

  // Every disposition and access mode on an install-only file, a new name in
  // an install folder and an install folder; what opens is written and cut.
  const std::vector<std::string> names = {
      "C:\\Game\\Data\\alpha.txt", "C:\\Game\\Data\\new.txt", "C:\\Game\\Data\\Sub", "C:\\Game\\Data\\Sub\\b.bin",
      // Hostile spellings of the same places.
      "c:/GAME/data/../Data/ALPHA.TXT", "C:\\Game\\..\\..\\Game\\.\\Data\\Alpha.txt", "C:\\Game\\Data\\CON",
      "C:\\Game\\Data\\Alpha.txt:stream", "C:\\Game\\Data\\" + std::string(300, 'n'), "\\Game\\readme.txt",
      "C:\\Game\\Data\\Alpha.txt\\..\\Alpha.txt", "Data\\Sub\\..\\Alpha.txt"};
  for (const std::string& name : names) {
    for (uint32_t access : {0u, kRead, kWrite, kRead | kWrite})
      for (uint32_t disposition : {kCreateNew, kCreateAlways, kOpenExisting, kOpenAlways, kTruncateExisting, 7u}) {
        const uint32_t h = Open(name, access, disposition);
        if (h == kInvalid) continue;
        Write(h, "x");
        K32("SetEndOfFile", {h});
        Close(h);
      }
    K32("DeleteFileA", {Str(name)});
    K32("MoveFileA", {Str(name), Str(name + ".moved")});
    K32("CopyFileA", {Str("C:\\Game\\readme.txt"), Str(name), 0});
    K32("RemoveDirectoryA", {Str(name)});
    K32("CreateDirectoryA", {Str(name), 0});
    K32("SetFileAttributesA", {Str(name), 0x80});
  }
  K32("RemoveDirectoryA", {Str("C:\\Game\\Maps")});
  K32("RemoveDirectoryA", {Str("C:\\Game")});
  K32("DeleteFileA", {Str("C:\\Game\\Data\\Sub\\b.bin")});
  K32("GetTempFileNameA", {Str("C:\\Game\\Data"), Str("tmp"), 0, Alloc(300)});
  Walk(Install(), &after);
  EXPECT_EQ(before, after);
  // Nothing was made outside the data folder either.
  std::map<std::string, std::string> top;
  DIR* d = opendir(TmpDir().c_str());
  while (dirent* e = readdir(d)) top[e->d_name];
  closedir(d);
  for (const auto& [name, unused] : top)
    EXPECT_TRUE(name == "." || name == ".." || name == "data" || name == "install" || name.rfind("paths.", 0) == 0)
        << name;

  // Reads see what was written, from the overlay. (The loop deleted the
  // installed Alpha.txt and made a folder of its name, which goes first.)
  EXPECT_EQ(K32("RemoveDirectoryA", {Str("C:\\Game\\Data\\Alpha.txt")}), 1u);
  const uint32_t h = Open("C:\\Game\\Data\\ALPHA.txt", kWrite, kCreateAlways);
  ASSERT_NE(h, kInvalid);
  EXPECT_TRUE(Write(h, "overlay!"));
  Close(h);
  EXPECT_EQ(Slurp("c:\\game\\data\\alpha.TXT"), "overlay!");
  EXPECT_EQ(ReadHost(Install() + "/Data/Alpha.txt"), "alpha");
  system(("chmod -R u+w '" + Install() + "'").c_str());
}

TEST_F(K32Files, CreateFileDispositions) {
  WriteHost(Install() + "/cf/inst.txt", "install");
  WriteHost(Install() + "/cf/trunc.txt", "install");
  WriteHost(Install() + "/cf/ro.txt", "install");
  WriteHost(Install() + "/cf/copy.txt", "install");
  MakeDirs(Install() + "/cf/dir");

  // OPEN_ALWAYS: 183 on an existing file, 0 on a new one.
  uint32_t h = Open("C:\\Game\\cf\\inst.txt", kRead, kOpenAlways);
  EXPECT_EQ(LastError(), 183u);
  EXPECT_EQ(Read(h), "install");
  Close(h);
  h = Open("C:\\Game\\cf\\fresh.txt", kRead | kWrite, kOpenAlways);
  ASSERT_NE(h, kInvalid);
  EXPECT_EQ(LastError(), 0u);
  Close(h);
  EXPECT_TRUE(HostExists(Overlay() + "/cf/fresh.txt"));
  // CREATE_NEW on an install-only file.
  EXPECT_EQ(Open("C:\\Game\\cf\\inst.txt", kWrite, kCreateNew), kInvalid);
  EXPECT_EQ(LastError(), 80u);
  // Writing an install file copies it into the overlay first.
  h = Open("C:\\Game\\cf\\copy.txt", kWrite, kOpenExisting);
  ASSERT_NE(h, kInvalid);
  EXPECT_TRUE(Write(h, "C"));
  Close(h);
  EXPECT_EQ(ReadHost(Overlay() + "/cf/copy.txt"), "Cnstall");
  // CREATE_ALWAYS makes an empty overlay file without copying.
  h = Open("C:\\Game\\cf\\inst.txt", kWrite, kCreateAlways);
  EXPECT_EQ(LastError(), 183u);
  Close(h);
  EXPECT_EQ(ReadHost(Overlay() + "/cf/inst.txt"), "");
  EXPECT_EQ(Slurp("C:\\Game\\cf\\inst.txt"), "");
  // TRUNCATE_EXISTING on an install-only file empties the guest's file.
  h = Open("C:\\Game\\cf\\trunc.txt", kWrite, kTruncateExisting);
  ASSERT_NE(h, kInvalid);
  Close(h);
  EXPECT_EQ(Slurp("C:\\Game\\cf\\trunc.txt"), "");
  EXPECT_EQ(Open("C:\\Game\\cf\\none.txt", kWrite, kTruncateExisting), kInvalid);
  EXPECT_EQ(LastError(), 2u);
  // Without GENERIC_WRITE a truncating disposition still works on the overlay.
  h = Open("C:\\Game\\cf\\ro.txt", kRead, kCreateAlways);
  ASSERT_NE(h, kInvalid);
  EXPECT_EQ(Read(h), "");
  Close(h);
  EXPECT_EQ(ReadHost(Install() + "/cf/ro.txt"), "install");
  // Folders cannot be opened, whatever the access.
  for (uint32_t access : {0u, kRead, kWrite})
    for (const char* dir : {"C:\\Game\\cf\\dir", "C:\\Game"}) {
      EXPECT_EQ(Open(dir, access, kOpenExisting), kInvalid) << dir;
      EXPECT_EQ(LastError(), 5u);
    }
  EXPECT_EQ(Open("C:\\nowhere\\x.txt", kRead, kOpenExisting), kInvalid);
  EXPECT_EQ(LastError(), 3u);
  // Outside the game folder, on drive C: and another drive.
  EXPECT_EQ(K32("CreateDirectoryA", {Str("D:\\save"), 0}), 1u);
  h = Open("D:\\save\\slot1.sav", kWrite, kCreateAlways);
  ASSERT_NE(h, kInvalid);
  EXPECT_TRUE(Write(h, "save"));
  Close(h);
  EXPECT_EQ(ReadHost(Drive() + "/drive_d/save/slot1.sav"), "save");
}

TEST_F(K32Files, ReadWriteSeekAndSize) {
  MakeDirs(Drive() + "/work");
  const uint32_t h = Open("C:\\work\\rw.bin", kRead | kWrite, kCreateAlways);
  ASSERT_NE(h, kInvalid);
  EXPECT_TRUE(Write(h, "0123456789"));
  const uint32_t high = Alloc(4), done = Alloc(4), buf = Alloc(16);
  // Relative, with a negative distance and no high word.
  EXPECT_EQ(K32("SetFilePointer", {h, uint32_t(-4), 0, 1}), 6u);
  EXPECT_EQ(LastError(), 0u);
  EXPECT_EQ(Read(h, 2), "67");
  // Before the start: ERROR_NEGATIVE_SEEK and INVALID_SET_FILE_POINTER, the
  // position kept (SetFilePointer, Windows docs).
  EXPECT_EQ(K32("SetFilePointer", {h, uint32_t(-100), 0, 1}), kInvalid);
  EXPECT_EQ(LastError(), 131u);
  EXPECT_EQ(K32("SetFilePointer", {h, 0, 0, 1}), 8u);
  // A 64-bit position through the high word, then back.
  Wr32(high, 1);
  EXPECT_EQ(K32("SetFilePointer", {h, 5, high, 0}), 5u);
  EXPECT_EQ(Rd32(high), 1u);
  EXPECT_EQ(K32("SetFilePointerEx", {h, 3, 0, buf, 0}), 1u);
  EXPECT_EQ(Rd64(buf), 3u);
  EXPECT_EQ(K32("SetFilePointerEx", {h, 0, 0, buf, 2}), 1u);
  EXPECT_EQ(Rd64(buf), 10u);
  // End of file reads 0 bytes with success; a length of 0 too.
  Wr32(done, 77);
  EXPECT_EQ(K32("ReadFile", {h, buf, 8, done, 0}), 1u);
  EXPECT_EQ(Rd32(done), 0u);
  EXPECT_EQ(K32("ReadFile", {h, buf, 0, done, 0}), 1u);
  // SetEndOfFile cuts or extends to the position.
  K32("SetFilePointer", {h, 4, 0, 0});
  EXPECT_EQ(K32("SetEndOfFile", {h}), 1u);
  Wr32(high, 99);
  EXPECT_EQ(K32("GetFileSize", {h, high}), 4u);
  EXPECT_EQ(Rd32(high), 0u);
  K32("SetFilePointer", {h, 0x2000, 0, 0});
  K32("SetEndOfFile", {h});
  EXPECT_EQ(K32("GetFileSize", {h, 0}), 0x2000u);
  // Times are 100 ns units since 1601.
  struct stat st;
  ASSERT_EQ(stat((Drive() + "/work/rw.bin").c_str(), &st), 0);
  const uint32_t ft = Alloc(24);
  EXPECT_EQ(K32("GetFileTime", {h, ft, ft + 8, ft + 16}), 1u);
  EXPECT_EQ(Rd64(ft + 16), uint64_t(st.st_mtim.tv_sec) * 10000000 + st.st_mtim.tv_nsec / 100 + 116444736000000000ull);
  EXPECT_EQ(K32("FlushFileBuffers", {h}), 1u);
  Close(h);
  // A handle without a descriptor.
  const uint32_t ev = K32("CreateEventA", {0, 0, 0, 0});
  for (uint32_t bad : {ev, 0x7777u}) {
    EXPECT_EQ(K32("ReadFile", {bad, buf, 4, done, 0}), 0u);
    EXPECT_EQ(LastError(), 6u);
    EXPECT_EQ(K32("GetFileSize", {bad, 0}), kInvalid);
    EXPECT_EQ(LastError(), 6u);
    EXPECT_EQ(K32("SetFilePointer", {bad, 0, 0, 0}), kInvalid);
    EXPECT_EQ(LastError(), 6u);
  }
}

TEST_F(K32Files, EnumerationMergesOverlayAndInstall) {
  WriteHost(Install() + "/en/Both.TXT", "install");
  WriteHost(Install() + "/en/inst.txt", "i");
  WriteHost(Install() + "/en/.hidden", "");
  MakeDirs(Install() + "/en/Folder");
  chmod((Install() + "/en/inst.txt").c_str(), 0444);
  WriteHost(Overlay() + "/en/both.txt", "overlay copy");
  WriteHost(Overlay() + "/en/over.dat", "o");
  const uint32_t data = Alloc(320);
  std::map<std::string, std::pair<uint32_t, uint32_t>> seen;  // name -> attributes, size
  const uint32_t h = K32("FindFirstFileA", {Str("C:\\Game\\en\\*.*"), data});
  ASSERT_NE(h, kInvalid);
  do {
    const std::string name(reinterpret_cast<const char*>(GPtr(data + 44)));
    EXPECT_EQ(seen.count(win32::Lower(name)), 0u) << name;
    seen[win32::Lower(name)] = {Rd32(data), Rd32(data + 32)};
  } while (K32("FindNextFileA", {h, data}) == 1);
  EXPECT_EQ(LastError(), 18u);
  EXPECT_EQ(K32("FindClose", {h}), 1u);
  const std::map<std::string, std::pair<uint32_t, uint32_t>> want = {
      {".", {0x10, seen["."].second}},      {"..", {0x10, seen[".."].second}},
      {"both.txt", {0x80, 12}},             {"inst.txt", {0x01, 1}},
      {".hidden", {0x82, 0}},               {"folder", {0x10, seen["folder"].second}},
      {"over.dat", {0x80, 1}}};
  EXPECT_EQ(seen, want);

  // Masks match case-insensitively; a mask that matches nothing fails with 2.
  ASSERT_NE(K32("FindFirstFileA", {Str("c:\\game\\EN\\*.TXT"), data}), kInvalid);
  EXPECT_EQ(K32("FindFirstFileA", {Str("C:\\Game\\en\\*.none"), data}), kInvalid);
  EXPECT_EQ(LastError(), 2u);
  EXPECT_EQ(K32("FindFirstFileA", {Str("C:\\missing\\*"), data}), kInvalid);
  EXPECT_EQ(LastError(), 3u);
  EXPECT_EQ(K32("FindNextFileA", {K32("CreateEventA", {0, 0, 0, 0}), data}), 0u);
  EXPECT_EQ(LastError(), 6u);
  EXPECT_EQ(K32("FindClose", {0x7777}), 0u);
  // Attributes by path.
  EXPECT_EQ(K32("GetFileAttributesA", {Str("C:\\Game\\en\\INST.txt")}), 0x01u);
  EXPECT_EQ(K32("GetFileAttributesA", {Str("C:\\Game\\en\\folder")}), 0x10u);
  EXPECT_EQ(K32("GetFileAttributesA", {Str("C:\\Game\\en\\gone")}), kInvalid);
  EXPECT_EQ(LastError(), 2u);
}

TEST_F(K32Files, DeleteCopyMoveAndFolders) {
  WriteHost(Install() + "/dc/keep.txt", "install");
  WriteHost(Install() + "/dc/gone.txt", "install");
  WriteHost(Install() + "/dc/moved.txt", "install");
  // An installed file deleted or moved away is gone from its name, changed
  // first or not; the install tree keeps it.
  uint32_t h = Open("C:\\Game\\dc\\gone.txt", kWrite, kOpenExisting);
  Write(h, "OVER");
  Close(h);
  EXPECT_EQ(Slurp("C:\\Game\\dc\\gone.txt"), "OVERall");
  EXPECT_EQ(K32("DeleteFileA", {Str("C:\\Game\\dc\\gone.txt")}), 1u);
  EXPECT_EQ(K32("GetFileAttributesA", {Str("C:\\Game\\dc\\gone.txt")}), kInvalid);
  EXPECT_EQ(LastError(), 2u);
  EXPECT_EQ(K32("MoveFileA", {Str("C:\\Game\\dc\\moved.txt"), Str("C:\\Game\\dc\\k2.txt")}), 1u);
  EXPECT_EQ(K32("GetFileAttributesA", {Str("C:\\Game\\dc\\moved.txt")}), kInvalid);
  EXPECT_EQ(LastError(), 2u);
  EXPECT_EQ(Slurp("C:\\Game\\dc\\k2.txt"), "install");
  EXPECT_EQ(ReadHost(Install() + "/dc/gone.txt"), "install");
  EXPECT_EQ(ReadHost(Install() + "/dc/moved.txt"), "install");
  EXPECT_EQ(K32("DeleteFileA", {Str("C:\\Game\\dc\\k2.txt")}), 1u);

  // CopyFileA: onto itself leaves the file whole; fail-if-exists; a missing source.
  WriteHost(Drive() + "/dc/src.txt", "source text");
  EXPECT_EQ(K32("CopyFileA", {Str("C:\\dc\\src.txt"), Str("c:\\DC\\..\\dc\\src.txt"), 0}), 0u);
  EXPECT_EQ(ReadHost(Drive() + "/dc/src.txt"), "source text");
  EXPECT_EQ(K32("CopyFileA", {Str("C:\\dc\\src.txt"), Str("C:\\dc\\dst.txt"), 1}), 1u);
  EXPECT_EQ(ReadHost(Drive() + "/dc/dst.txt"), "source text");
  EXPECT_EQ(K32("CopyFileA", {Str("C:\\dc\\src.txt"), Str("C:\\dc\\dst.txt"), 1}), 0u);
  EXPECT_EQ(LastError(), 80u);
  WriteHost(Drive() + "/dc/src.txt", "new");
  EXPECT_EQ(K32("CopyFileA", {Str("C:\\dc\\src.txt"), Str("C:\\dc\\dst.txt"), 0}), 1u);
  EXPECT_EQ(ReadHost(Drive() + "/dc/dst.txt"), "new");
  EXPECT_EQ(K32("CopyFileA", {Str("C:\\dc\\none.txt"), Str("C:\\dc\\dst.txt"), 0}), 0u);
  EXPECT_EQ(LastError(), 2u);
  EXPECT_EQ(ReadHost(Drive() + "/dc/dst.txt"), "new");
  // A copy out of the install tree into the game folder lands in the overlay.
  EXPECT_EQ(K32("CopyFileA", {Str("C:\\Game\\dc\\keep.txt"), Str("C:\\Game\\dc\\k3.txt"), 1}), 1u);
  EXPECT_EQ(ReadHost(Overlay() + "/dc/k3.txt"), "install");
  // No temporary file is left behind.
  size_t entries = 0;
  DIR* d = opendir((Drive() + "/dc").c_str());
  while (dirent* e = readdir(d)) entries += e->d_name[0] != '.';
  closedir(d);
  EXPECT_EQ(entries, 2u);

  // MoveFileA refuses an existing destination, in the overlay or the install tree.
  EXPECT_EQ(K32("MoveFileA", {Str("C:\\dc\\src.txt"), Str("C:\\dc\\dst.txt")}), 0u);
  EXPECT_EQ(LastError(), 183u);
  EXPECT_EQ(K32("MoveFileA", {Str("C:\\Game\\dc\\k3.txt"), Str("C:\\Game\\dc\\KEEP.txt")}), 0u);
  EXPECT_EQ(LastError(), 183u);
  EXPECT_EQ(K32("MoveFileA", {Str("C:\\dc\\src.txt"), Str("C:\\dc\\moved.txt")}), 1u);
  EXPECT_EQ(ReadHost(Drive() + "/dc/moved.txt"), "new");
  EXPECT_EQ(K32("DeleteFileA", {Str("C:\\dc\\src.txt")}), 0u);
  EXPECT_EQ(LastError(), 2u);

  // Folders.
  EXPECT_EQ(K32("CreateDirectoryA", {Str("C:\\dc\\a"), 0}), 1u);
  EXPECT_EQ(K32("CreateDirectoryA", {Str("C:\\dc\\a\\b"), 0}), 1u);
  EXPECT_EQ(K32("CreateDirectoryA", {Str("C:\\DC\\A\\B"), 0}), 0u);
  EXPECT_EQ(LastError(), 183u);
  EXPECT_EQ(K32("CreateDirectoryA", {Str("C:\\Game\\dc"), 0}), 0u);
  EXPECT_EQ(LastError(), 183u);
  EXPECT_EQ(K32("RemoveDirectoryA", {Str("C:\\dc\\a")}), 0u);
  EXPECT_EQ(LastError(), 145u);  // ERROR_DIR_NOT_EMPTY
  EXPECT_EQ(K32("RemoveDirectoryA", {Str("C:\\dc\\a\\b")}), 1u);
  EXPECT_EQ(K32("RemoveDirectoryA", {Str("C:\\dc\\a")}), 1u);
  EXPECT_EQ(K32("RemoveDirectoryA", {Str("C:\\Game\\dc")}), 0u);  // the install folder stays
  EXPECT_TRUE(HostExists(Install() + "/dc"));
}

TEST_F(K32Files, CaseFoldedNamesResolveAndStayCurrent) {
  WriteHost(Install() + "/cs/Mixed.Dat", "mixed");
  EXPECT_EQ(Slurp("C:\\GAME\\CS\\MIXED.DAT"), "mixed");
  // A later entry of another spelling is found: the folder changed.
  WriteHost(Install() + "/cs/Later.Dat", "later");
  EXPECT_EQ(Slurp("C:\\Game\\cs\\later.dat"), "later");
  // Where two spellings exist, the exact one wins.
  WriteHost(Install() + "/cs/mixed.dat", "exact");
  EXPECT_EQ(Slurp("C:\\Game\\cs\\mixed.dat"), "exact");
  EXPECT_EQ(Slurp("C:\\Game\\cs\\Mixed.Dat"), "mixed");
  // A new game file in a folder the install tree has gets an overlay folder;
  // one in a folder neither tree has does not.
  // The overlay copy of a folder or file keeps the install tree's spelling.
  EXPECT_EQ(HostPath("C:\\Game\\CS\\new.txt", PathAccess::Write), Overlay() + "/cs/new.txt");
  EXPECT_TRUE(HostExists(Overlay() + "/cs"));
  EXPECT_EQ(HostPath("C:\\GAME\\CS\\MIXED.DAT", PathAccess::ReadWrite), Overlay() + "/cs/Mixed.Dat");
  HostPath("C:\\Game\\nofolder\\new.txt", PathAccess::Write);
  EXPECT_FALSE(HostExists(Overlay() + "/nofolder"));
}

// A folder whose time stays the same across changes, as on a disk whose
// file times have whole seconds (ext2, sshfs; FAT's 2 s) for changes made
// inside one second, set by hand after each change: the listing kept of it
// must not hide them. "this second": the time such a disk gives each
// change. "long ago": a time that never moves (a disk whose clock lags),
// where only the runtime's own changes and names the listing lacks can be
// told. Windows matches file names without regard to case.
TEST_F(K32Files, ListingsKeepUpWhenAFolderKeepsItsTime) {
  for (const bool recent : {true, false}) {
    SCOPED_TRACE(recent ? "this second" : "long ago");
    const std::string folder = recent ? "tick" : "tock", dir = Drive() + "/" + folder, guest = "C:\\" + folder + "\\";
    MakeDirs(dir);
    const auto pin = [&] {
      struct timespec now;
      clock_gettime(CLOCK_REALTIME, &now);
      const time_t at = recent ? now.tv_sec : now.tv_sec - 3600;
      const struct timespec times[2] = {{at, 0}, {at, 0}};
      ASSERT_EQ(utimensat(AT_FDCWD, dir.c_str(), times, 0), 0);
    };
    pin();
    // Another program's file, found in another case (its listing read).
    WriteHost(dir + "/a.txt", "a");
    pin();
    EXPECT_EQ(Slurp(guest + "A.TXT"), "a");
    // Another program's new file, named in another case.
    WriteHost(dir + "/b.txt", "b");
    pin();
    EXPECT_EQ(Slurp(guest + "B.TXT"), "b");
    // The game's own rename to another case, then its old spelling.
    EXPECT_EQ(K32("MoveFileA", {Str(guest + "a.txt"), Str(guest + "A.TXT")}), 1u);
    pin();
    EXPECT_EQ(Slurp(guest + "a.txt"), "a");
    // The game's own new folder, then a file in it by another case.
    EXPECT_EQ(K32("CreateDirectoryA", {Str(guest + "sub"), 0}), 1u);
    pin();
    const uint32_t h = Open(guest + "SUB\\f.txt", kWrite, kCreateNew);
    EXPECT_NE(h, kInvalid);
    if (h != kInvalid) Close(h);
    // Another program's rename to another case: a folder changed this
    // second is read again.
    if (recent) {
      EXPECT_EQ(Slurp(guest + "b.TXT"), "b");
      ASSERT_EQ(rename((dir + "/b.txt").c_str(), (dir + "/B.txt").c_str()), 0);
      pin();
      EXPECT_EQ(Slurp(guest + "b.TXT"), "b");
    }
  }
}

TEST_F(K32Files, DirectoryTemporaryAndVolumeFunctions) {
  const uint32_t buf = Alloc(300), part = Alloc(4);
  EXPECT_EQ(K32("GetCurrentDirectoryA", {300, buf}), 7u);
  EXPECT_EQ(GStr(buf), "C:\\Game");
  EXPECT_EQ(K32("GetCurrentDirectoryA", {7, buf}), 8u);
  MakeDirs(Drive() + "/cwd/sub");
  WriteHost(Drive() + "/cwd/file", "");
  EXPECT_EQ(K32("SetCurrentDirectoryA", {Str("C:\\cwd\\file")}), 0u);
  EXPECT_EQ(LastError(), 267u);
  EXPECT_EQ(K32("SetCurrentDirectoryA", {Str("C:\\cwd\\none")}), 0u);
  EXPECT_EQ(LastError(), 2u);
  EXPECT_EQ(K32("SetCurrentDirectoryA", {Str("c:/cwd/./sub/..")}), 1u);
  EXPECT_EQ(K32("GetFullPathNameA", {Str("sub\\x.txt"), 300, buf, part}), 16u);
  EXPECT_EQ(GStr(buf), "C:\\cwd\\sub\\x.txt");
  EXPECT_EQ(Rd32(part), buf + 11);
  Wr32(part, 0x1234);
  EXPECT_EQ(K32("GetFullPathNameA", {Str("sub\\x.txt"), 16, buf, part}), 17u);  // one byte short
  EXPECT_EQ(Rd32(part), 0x1234u);
  EXPECT_EQ(K32("GetFullPathNameA", {Str("\\"), 300, buf, part}), 3u);
  EXPECT_EQ(Rd32(part), 0u);
  K32("SetCurrentDirectoryA", {Str("C:\\Game")});
  EXPECT_EQ(K32("GetLongPathNameA", {Str("C:\\PROGRA~1"), buf, 300}), 11u);

  EXPECT_EQ(K32("GetTempPathA", {300, buf}), 8u);
  EXPECT_EQ(GStr(buf), "C:\\TEMP\\");
  EXPECT_TRUE(HostExists(Drive() + "/TEMP"));
  // Unique numbers for uUnique 0 skip names whose file exists already.
  ASSERT_NE(K32("GetTempFileNameA", {Str("C:\\TEMP"), Str("abcd"), 0, buf}), 0u);
  const std::string first = GStr(buf);
  ASSERT_EQ(first.rfind("C:\\TEMP\\abc", 0), 0u);
  const uint32_t n = uint32_t(std::stoul(first.substr(11), nullptr, 16));
  char next[64];
  snprintf(next, sizeof next, "/TEMP/abc%X.TMP", n + 1);
  WriteHost(Drive() + next, "taken");
  const uint32_t n2 = K32("GetTempFileNameA", {Str("C:\\TEMP\\"), Str("abcd"), 0, buf});
  EXPECT_EQ(n2, n + 2);
  EXPECT_TRUE(HostExists(HostPath(GStr(buf), PathAccess::Read)));
  EXPECT_EQ(ReadHost(Drive() + next), "taken");
  EXPECT_EQ(K32("GetTempFileNameA", {Str("C:\\TEMP"), Str("x"), 0x1BEEF, buf}), 0x1BEEFu);
  EXPECT_EQ(GStr(buf), "C:\\TEMP\\xBEEF.TMP");
  EXPECT_FALSE(HostExists(Drive() + "/TEMP/xBEEF.TMP"));

  EXPECT_EQ(K32("GetDriveTypeA", {Str("C:\\")}), 3u);
  std::memset(GPtr(buf), 0x55, 8);
  EXPECT_EQ(K32("GetLogicalDriveStringsA", {4, buf}), 5u);
  EXPECT_EQ(Rd8(buf), 0x55);
  EXPECT_EQ(K32("GetLogicalDriveStringsA", {5, buf}), 4u);
  EXPECT_EQ(std::memcmp(GPtr(buf), "C:\\\0\0", 5), 0);
  const uint32_t w = Alloc(16), fs = Alloc(8);
  EXPECT_EQ(K32("GetVolumeInformationA", {0, buf, 300, w, w + 4, w + 8, fs, 8}), 1u);
  EXPECT_EQ(GStr(buf), win32::Upper(Config().game_name));
  EXPECT_EQ(Rd32(w), 0x1DEADD51u);
  EXPECT_EQ(Rd32(w + 4), 255u);
  EXPECT_EQ(GStr(fs), "NTFS");
  EXPECT_EQ(K32("GetVolumeInformationA", {0, buf, 2, 0, 0, 0, fs, 3}), 1u);  // cut to the buffers
  EXPECT_EQ(GStr(buf), std::string(1, win32::Upper(Config().game_name)[0]));
  EXPECT_EQ(GStr(fs), "NT");
  EXPECT_EQ(K32("GetDiskFreeSpaceA", {Str("D:\\"), w, w + 4, w + 8, w + 12}), 0u);
  EXPECT_EQ(LastError(), 3u);
  EXPECT_EQ(K32("GetDiskFreeSpaceA", {0, w, w + 4, w + 8, w + 12}), 1u);
  EXPECT_EQ(Rd32(w + 4), 512u);
  EXPECT_GT(Rd32(w + 12), 0u);
  EXPECT_EQ(K32("GetDiskFreeSpaceExA", {0, w, 0, fs}), 1u);
  EXPECT_EQ(Rd64(w), 0x200000000ull);
  EXPECT_EQ(Rd64(fs), 0x200000000ull);
}

TEST_F(K32Files, OverlappedFileIo) {
  WriteHost(Drive() + "/ov/data.bin", "0123456789");
  const uint32_t h = Open("C:\\ov\\data.bin", kRead | kWrite, kOpenExisting, 0x40000000);
  ASSERT_NE(h, kInvalid);
  const uint32_t port = K32("CreateIoCompletionPort", {h, 0, 0x77, 0});
  ASSERT_NE(port, 0u);
  EXPECT_EQ(K32("CreateIoCompletionPort", {h, port, 1, 0}), 0u);  // bound once only
  EXPECT_EQ(LastError(), 87u);
  const uint32_t ov = Alloc(20), buf = Alloc(16), done = Alloc(4), out = Alloc(12);
  // Completes at once, yet reports a pending operation and queues a packet.
  Wr32(ov + 8, 2);
  EXPECT_EQ(K32("ReadFile", {h, buf, 4, done, ov}), 0u);
  EXPECT_EQ(LastError(), 997u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(GPtr(buf)), 4), "2345");
  EXPECT_EQ(Rd32(ov), 0u);
  EXPECT_EQ(Rd32(ov + 4), 4u);
  EXPECT_EQ(K32("GetQueuedCompletionStatus", {port, out, out + 4, out + 8, 1000}), 1u);
  EXPECT_EQ(Rd32(out), 4u);
  EXPECT_EQ(Rd32(out + 4), 0x77u);
  EXPECT_EQ(Rd32(out + 8), ov);
  // An event handle with its low bit set: no packet, the event is set.
  const uint32_t ev = K32("CreateEventA", {0, 1, 0, 0});
  Wr32(ov + 8, 8);
  Wr32(ov + 16, ev | 1);
  EXPECT_EQ(K32("ReadFile", {h, buf, 4, done, ov}), 1u);
  EXPECT_EQ(Rd32(done), 2u);
  EXPECT_EQ(K32("WaitForSingleObject", {ev, 0}), 0u);
  EXPECT_EQ(K32("GetQueuedCompletionStatus", {port, out, out + 4, out + 8, 0}), 0u);
  EXPECT_EQ(LastError(), 258u);
  // At the end of the file: 38, STATUS_END_OF_FILE, nothing queued.
  Wr32(ov + 8, 10);
  Wr32(ov + 16, 0);
  EXPECT_EQ(K32("ReadFile", {h, buf, 4, done, ov}), 0u);
  EXPECT_EQ(LastError(), 38u);
  EXPECT_EQ(Rd32(ov), 0xC0000011u);
  EXPECT_EQ(K32("GetQueuedCompletionStatus", {port, out, out + 4, out + 8, 0}), 0u);
  // Offsets 0xFFFFFFFF append.
  Wr32(ov + 8, 0xFFFFFFFFu);
  Wr32(ov + 12, 0xFFFFFFFFu);
  PutStr(buf, "AB");
  EXPECT_EQ(K32("WriteFile", {h, buf, 2, done, ov}), 0u);
  EXPECT_EQ(LastError(), 997u);
  EXPECT_EQ(ReadHost(Drive() + "/ov/data.bin"), "0123456789AB");
  Close(h);

  // A file not opened overlapped: the position moves as a plain read would.
  const uint32_t f = Open("C:\\ov\\data.bin", kRead, kOpenExisting);
  Wr32(ov + 8, 4);
  Wr32(ov + 12, 0);
  EXPECT_EQ(K32("ReadFile", {f, buf, 3, done, ov}), 1u);
  EXPECT_EQ(Rd32(done), 3u);
  EXPECT_EQ(Read(f, 3), "789");
  Close(f);
}

TEST_F(K32Files, FileMappings) {
  std::string content(10000, 0);
  for (size_t i = 0; i < content.size(); ++i) content[i] = char('a' + i % 26);
  WriteHost(Drive() + "/map/f.bin", content);
  const uint32_t f = Open("C:\\map\\f.bin", kRead | kWrite, kOpenExisting);
  // Size 0: the file's size; a view of 0 bytes covers it all.
  const uint32_t ro = K32("CreateFileMappingA", {f, 0, 2, 0, 0, 0});
  ASSERT_NE(ro, 0u);
  const uint32_t view = K32("MapViewOfFile", {ro, 4, 0, 0, 0});
  ASSERT_NE(view, 0u);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(GPtr(view)), 10000), content);
  // A read-only view's pages are private: nothing reaches the file.
  Wr8(view, 'Z');
  EXPECT_EQ(ReadHost(Drive() + "/map/f.bin"), content);
  EXPECT_EQ(g_proc->memory.QueryProt(view), Prot::Read);
  // Past the end of a read-only mapping's file: refused.
  EXPECT_EQ(K32("CreateFileMappingA", {f, 0, 2, 0, 20000, 0}), 0u);
  EXPECT_EQ(LastError(), 8u);
  // A writable mapping larger than its file grows the file; its view writes it.
  const uint32_t rw = K32("CreateFileMappingA", {f, 0, 4, 0, 0x12000, Str("k32f-map")});
  ASSERT_NE(rw, 0u);
  EXPECT_EQ(LastError(), 0u);
  struct stat st;
  stat((Drive() + "/map/f.bin").c_str(), &st);
  EXPECT_EQ(st.st_size, 0x12000);
  // Views start at multiples of 64 KiB, whatever the host's page size.
  for (const uint32_t offset : {0x1000u, 0x4000u, 0x8000u, 0xF000u}) {
    SetLastErrorValue(0);
    EXPECT_EQ(K32("MapViewOfFile", {rw, 2, 0, offset, 0x1000}), 0u) << std::hex << offset;
    EXPECT_EQ(LastError(), 1132u) << std::hex << offset;
  }
  const uint32_t wv = K32("MapViewOfFile", {rw, 2, 0, 0x10000, 0x2000});
  ASSERT_NE(wv, 0u);
  std::memcpy(GPtr(wv + 0x1FF0), "written!", 8);
  EXPECT_EQ(ReadHost(Drive() + "/map/f.bin").substr(0x11FF0, 8), "written!");
  const uint32_t again = K32("OpenFileMappingA", {4, 0, Str("k32f-map")});
  EXPECT_NE(again, 0u);
  // Views stay valid after the handles are closed; unmapping frees the range
  // and a later reservation there reads zeros.
  Close(rw);
  Close(f);
  EXPECT_EQ(std::string(reinterpret_cast<char*>(GPtr(wv + 0x1FF0)), 8), "written!");
  EXPECT_EQ(K32("UnmapViewOfFile", {wv}), 1u);
  EXPECT_FALSE(g_proc->memory.IsCommitted(wv));
  const uint32_t reuse = g_proc->allocator.Reserve(wv, 0x2000, false);
  ASSERT_EQ(reuse, wv);
  ASSERT_TRUE(g_proc->allocator.Commit(reuse, 0x2000, Prot::ReadWrite));
  EXPECT_EQ(Rd32(reuse + 0x1FF0), 0u);
  Wr32(reuse, 0xDEAD);  // and no longer reaches the file
  g_proc->allocator.Release(reuse, true);
  EXPECT_EQ(ReadHost(Drive() + "/map/f.bin").substr(0x10000, 4), std::string(4, '\0'));
  EXPECT_EQ(K32("UnmapViewOfFile", {view}), 1u);
  EXPECT_EQ(K32("UnmapViewOfFile", {0x12340000}), 1u);

  // Memory-backed: every view shares one range, which unmapping keeps.
  const uint32_t mem = K32("CreateFileMappingA", {kInvalid, 0, 4, 0, 0x15000, 0});
  ASSERT_NE(mem, 0u);
  const uint32_t v1 = K32("MapViewOfFile", {mem, 2, 0, 0, 0}), v2 = K32("MapViewOfFile", {mem, 2, 0, 0x10000, 0});
  EXPECT_EQ(v2, v1 + 0x10000);
  Wr32(v1 + 0x10000, 42);
  EXPECT_EQ(K32("UnmapViewOfFile", {v1}), 1u);
  EXPECT_EQ(Rd32(v2), 42u);
  EXPECT_EQ(K32("MapViewOfFileEx", {mem, 2, 0, 0, 0, 0x20000000}), 0u);
  // Wrong handles.
  EXPECT_EQ(K32("MapViewOfFile", {K32("CreateEventA", {0, 0, 0, 0}), 2, 0, 0, 0}), 0u);
  EXPECT_EQ(LastError(), 6u);
  EXPECT_EQ(K32("CreateFileMappingA", {0x7777, 0, 4, 0, 0x1000, 0}), 0u);
  EXPECT_EQ(LastError(), 6u);
}

// What WriteFile of a save too big for the disk leaves: the run is made in a
// child process whose C:\full is a 64 KiB tmpfs (in a mount namespace of its
// own) or whose files may not grow past 64 KiB (SIGXFSZ ignored). Where a
// tmpfs cannot be mounted (no privilege, not Linux) that half is reported
// as a skip with the reason. Either way the host takes part of the bytes,
// then no more.
// The writes are made with or without an OVERLAPPED (at offset 0, then
// appending).
struct WriteOutcome {
  uint32_t result = 7, error = 7, done = 7;
  uint32_t again_result = 7, again_error = 7, again_done = 7;  // a second write on the full disk
  long long size = -1;
  int disk = -1;     // 1: tmpfs, 0: file size limit
  int no_tmpfs = 0;  // why a tmpfs asked for was not mounted (errno; -1: not Linux)
};

WriteOutcome WriteOnFullDisk(const std::string& drive, uint32_t size, bool tmpfs, bool overlapped) {
  int fds[2];
  WriteOutcome out;
  if (pipe(fds) != 0) return out;
  const pid_t pid = fork();
  if (pid == 0) {
    close(fds[0]);
    const std::string dir = drive + "/full";
    WriteOutcome r;
    r.disk = 0;
#ifdef __linux__
    r.disk = tmpfs && unshare(CLONE_NEWNS) == 0 &&
             mount("none", "/", nullptr, MS_REC | MS_PRIVATE, nullptr) == 0 &&
             mount("tmpfs", dir.c_str(), "tmpfs", 0, "size=64k") == 0;
    if (tmpfs && !r.disk) r.no_tmpfs = errno;
#else
    if (tmpfs) r.no_tmpfs = -1;
#endif
    if (tmpfs && !r.disk) {
      const ssize_t unused = write(fds[1], &r, sizeof r);
      (void)unused;
      _exit(0);
    }
    if (!r.disk) {
      signal(SIGXFSZ, SIG_IGN);
      const rlimit limit{65536, 65536};
      setrlimit(RLIMIT_FSIZE, &limit);
    }
    const uint32_t h = test::Win32Rig::K32(
        "CreateFileA", {test::Win32Rig::Str("C:\\full\\save.dat"), 0x40000000u, 0, 0, 2, 0x80, 0});
    const uint32_t buf = test::Win32Rig::Alloc(size), done = test::Win32Rig::Alloc(4);
    std::memset(GPtr(buf), 's', size);
    const uint32_t ov = overlapped ? test::Win32Rig::Alloc(20) : 0;
    Wr32(done, 0xEEEEEEEEu);
    r.result = test::Win32Rig::K32("WriteFile", {h, buf, size, done, ov});
    r.error = test::Win32Rig::LastError();
    r.done = Rd32(done);
    if (ov) {
      Wr32(ov + 8, 0xFFFFFFFFu);
      Wr32(ov + 12, 0xFFFFFFFFu);
    }
    Wr32(done, 0xEEEEEEEEu);
    r.again_result = test::Win32Rig::K32("WriteFile", {h, buf, 10, done, ov});
    r.again_error = test::Win32Rig::LastError();
    r.again_done = Rd32(done);
    struct stat st;
    if (stat((dir + "/save.dat").c_str(), &st) == 0) r.size = st.st_size;
    const ssize_t unused = write(fds[1], &r, sizeof r);
    (void)unused;
    _exit(0);
  }
  close(fds[1]);
  if (read(fds[0], &out, sizeof out) != ssize_t(sizeof out)) out = WriteOutcome{};
  close(fds[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  return out;
}

TEST_F(K32Files, WriteOnAFullDiskFailsWithDiskFullAndWhatWasWritten) {
  MakeDirs(Drive() + "/full");
  for (const bool tmpfs : {false, true})
    for (const bool overlapped : {false, true}) {
      const WriteOutcome r = WriteOnFullDisk(Drive(), 200000, tmpfs, overlapped);
      ASSERT_NE(r.disk, -1) << "the child reported nothing";
      // Never the other half a second time in its place.
      if (tmpfs && !r.disk)
        GTEST_SKIP() << "the tmpfs half is skipped: no tmpfs could be mounted in a mount namespace of its own ("
                     << (r.no_tmpfs > 0 ? std::strerror(r.no_tmpfs) : "not Linux")
                     << "); the file size limit half passed";
      SCOPED_TRACE(std::string(r.disk ? "tmpfs" : "file size limit") + (overlapped ? ", OVERLAPPED" : ""));
      EXPECT_EQ(r.result, 0u);
      EXPECT_EQ(r.error, 112u);  // ERROR_DISK_FULL
      // The count says what reached the file, which is a part of the save.
      EXPECT_GT(r.done, 0u);
      EXPECT_LT(r.done, 200000u);
      EXPECT_EQ((long long)r.done, r.size);
      // The full disk then takes nothing.
      EXPECT_EQ(r.again_result, 0u);
      EXPECT_EQ(r.again_error, 112u);
      EXPECT_EQ(r.again_done, 0u);
    }
}

// Host errors as the guest sees them, from real calls that meet them.
TEST_F(K32Files, HostErrorsBecomeTheirWin32Codes) {
  const std::vector<std::pair<int, uint32_t>> table = {
      {ENOENT, 2},  {ENOTDIR, 3},        {EEXIST, 80},   {EACCES, 5},
      {ENOSPC, 112}, {EFBIG, 112},        {ENAMETOOLONG, 206}, {EFAULT, 998},
  };
  for (const auto& [e, want] : table) EXPECT_EQ(hle::ErrnoToWin(e), want) << strerror(e);

  // A name longer than the host allows.
  MakeDirs(Drive() + "/long");
  EXPECT_EQ(Open("C:\\long\\" + std::string(300, 'n') + ".sav", kWrite, kCreateAlways), kInvalid);
  EXPECT_EQ(LastError(), 206u);
  // A read into guest memory that is reserved, not committed.
  WriteHost(Drive() + "/efault.txt", "some bytes");
  const uint32_t h = Open("C:\\efault.txt", kRead, kOpenExisting);
  ASSERT_NE(h, kInvalid);
  const uint32_t reserved = K32("VirtualAlloc", {0, 0x10000, 0x2000, 4});
  ASSERT_NE(reserved, 0u);
  ASSERT_FALSE(g_proc->memory.IsCommitted(reserved));
  const uint32_t done = Alloc(4);
  EXPECT_EQ(K32("ReadFile", {h, reserved, 10, done, 0}), 0u);
  EXPECT_EQ(LastError(), 998u);
  EXPECT_EQ(K32("VirtualFree", {reserved, 0, 0x8000}), 1u);
  Close(h);
}

// A file where a folder of the path should be: nothing is made there, in
// particular no overlay folder that would hide an installed file.
TEST_F(K32Files, AFileInThePathStopsCreation) {
  WriteHost(Install() + "/fp/maps.lst", "maps");
  WriteHost(Drive() + "/fp/save", "save");
  const std::vector<std::string> names = {"C:\\Game\\fp\\maps.lst\\x.txt", "C:\\Game\\FP\\MAPS.LST\\a\\b",
                                         "C:\\fp\\save\\x.txt", "C:\\fp\\save\\a\\b"};
  for (const std::string& name : names) {
    SCOPED_TRACE(name);
    for (uint32_t disposition : {kCreateNew, kCreateAlways, kOpenAlways}) {
      EXPECT_EQ(Open(name, kWrite, disposition), kInvalid);
      EXPECT_EQ(LastError(), 3u);
    }
    EXPECT_EQ(K32("CreateDirectoryA", {Str(name), 0}), 0u);
    EXPECT_EQ(LastError(), 3u);
  }
  EXPECT_FALSE(HostExists(Overlay() + "/fp/maps.lst"));
  EXPECT_EQ(Slurp("C:\\Game\\fp\\maps.lst"), "maps");
  EXPECT_EQ(ReadHost(Drive() + "/fp/save"), "save");
}

// Share modes between the handles of one process, as the table of valid
// second calls in "Creating and Opening Files" (Windows docs) gives them: a
// second open is valid only when its access is within the first's share
// mode and the first's access within its share mode. A refused open fails
// with ERROR_SHARING_VIOLATION (32) and leaves the file as it was.
TEST_F(K32Files, ShareModesFollowTheDocumentedTable) {
  constexpr uint32_t kShR = 1, kShW = 2, kShD = 4, kDelete = 0x10000;
  struct Open {
    const char* name;
    uint32_t access, share;
  };
  const std::vector<Open> opens = {
      {"R/0", kRead, 0},           {"R/sR", kRead, kShR},           {"R/sW", kRead, kShW},
      {"R/sRW", kRead, kShR | kShW}, {"W/0", kWrite, 0},             {"W/sR", kWrite, kShR},
      {"W/sW", kWrite, kShW},       {"W/sRW", kWrite, kShR | kShW}, {"RW/0", kRead | kWrite, 0},
      {"RW/sR", kRead | kWrite, kShR}, {"RW/sW", kRead | kWrite, kShW}, {"RW/sRW", kRead | kWrite, kShR | kShW},
  };
  const std::map<std::string, std::set<std::string>> valid = {
      {"R/0", {}},
      {"R/sR", {"R/sR", "R/sRW"}},
      {"R/sW", {"W/sR", "W/sRW"}},
      {"R/sRW", {"R/sR", "W/sR", "RW/sR", "R/sRW", "W/sRW", "RW/sRW"}},
      {"W/0", {}},
      {"W/sR", {"R/sW", "R/sRW"}},
      {"W/sW", {"W/sW", "W/sRW"}},
      {"W/sRW", {"R/sW", "W/sW", "RW/sW", "R/sRW", "W/sRW", "RW/sRW"}},
      {"RW/0", {}},
      {"RW/sR", {"R/sRW"}},
      {"RW/sW", {"W/sRW"}},
      {"RW/sRW", {"R/sRW", "W/sRW", "RW/sRW"}},
  };
  WriteHost(Drive() + "/share/f.dat", "contents");
  const std::string name = "C:\\share\\f.dat";
  for (const Open& first : opens) {
    const uint32_t a = K32("CreateFileA", {Str(name), first.access, first.share, 0, kOpenExisting, 0x80, 0});
    ASSERT_NE(a, kInvalid) << first.name;
    for (const Open& second : opens) {
      SCOPED_TRACE(std::string(first.name) + " then " + second.name);
      // Truncating where allowed shows that a refused open cut nothing.
      const uint32_t disposition = (second.access & kWrite) ? kTruncateExisting : kOpenExisting;
      const uint32_t b = K32("CreateFileA", {Str("c:\\SHARE\\F.DAT"), second.access, second.share, 0, disposition, 0x80, 0});
      if (valid.at(first.name).count(second.name)) {
        EXPECT_NE(b, kInvalid);
      } else {
        EXPECT_EQ(b, kInvalid);
        EXPECT_EQ(LastError(), 32u);
        EXPECT_EQ(ReadHost(Drive() + "/share/f.dat"), "contents");
      }
      if (b != kInvalid) K32("CloseHandle", {b});
      WriteHost(Drive() + "/share/f.dat", "contents");
    }
    Close(a);
  }

  // Delete access and FILE_SHARE_DELETE: DeleteFileA and MoveFileA open the
  // file for delete access, sharing everything.
  struct DeleteCase {
    Open first;
    uint32_t second_access, second_share;
    bool second_valid, delete_valid;
  };
  const std::vector<DeleteCase> deletes = {
      {{"R/sRW", kRead, kShR | kShW}, kDelete, kShR | kShW | kShD, false, false},
      {{"R/sRWD", kRead, kShR | kShW | kShD}, kDelete, kShR | kShW | kShD, true, true},
      {{"D/sRWD", kDelete, kShR | kShW | kShD}, kRead, kShR | kShW, false, true},
      {{"D/sRW", kDelete, kShR | kShW}, kRead, kShR | kShW | kShD, true, false},
      {{"none/0", 0, 0}, kRead | kWrite, 0, true, true},  // no data access: not counted
  };
  for (const DeleteCase& d : deletes) {
    SCOPED_TRACE(d.first.name);
    WriteHost(Drive() + "/share/f.dat", "contents");
    const uint32_t a = K32("CreateFileA", {Str(name), d.first.access, d.first.share, 0, kOpenExisting, 0x80, 0});
    ASSERT_NE(a, kInvalid);
    const uint32_t b = K32("CreateFileA", {Str(name), d.second_access, d.second_share, 0, kOpenExisting, 0x80, 0});
    EXPECT_EQ(b != kInvalid, d.second_valid);
    if (b != kInvalid) K32("CloseHandle", {b});
    EXPECT_EQ(K32("MoveFileA", {Str(name), Str("C:\\share\\g.dat")}), d.delete_valid ? 1u : 0u);
    if (d.delete_valid) {
      // The open file is known by its new name now.
      const uint32_t c = K32("CreateFileA", {Str("C:\\share\\g.dat"), kRead | kWrite, 0, 0, kOpenExisting, 0x80, 0});
      EXPECT_EQ(c == kInvalid, d.first.access != 0);
      if (c != kInvalid) K32("CloseHandle", {c});
      EXPECT_EQ(K32("DeleteFileA", {Str("C:\\share\\g.dat")}), 1u);
      EXPECT_FALSE(HostExists(Drive() + "/share/g.dat"));
    } else {
      EXPECT_EQ(LastError(), 32u);
      EXPECT_EQ(K32("DeleteFileA", {Str(name)}), 0u);
      EXPECT_EQ(LastError(), 32u);
      EXPECT_EQ(ReadHost(Drive() + "/share/f.dat"), "contents");
    }
    Close(a);
    unlink((Drive() + "/share/g.dat").c_str());
  }

  // Guest threads opening the file with share mode 0 at once: one holder at a time.
  std::atomic<int> holders{0}, most{0}, opened{0};
  OnGuestThreads(4, [&](int) {
    for (int i = 0; i < 200; ++i) {
      const uint32_t h = K32("CreateFileA", {Str(name), kRead, 0, 0, kOpenAlways, 0x80, 0});
      if (h == kInvalid) continue;
      ++opened;
      const int now = ++holders;
      int seen = most.load();
      while (now > seen && !most.compare_exchange_weak(seen, now)) {
      }
      --holders;
      K32("CloseHandle", {h});
    }
  });
  EXPECT_GT(opened.load(), 0);
  EXPECT_EQ(most.load(), 1);
}

// Masks know "*" and "?" only: brackets are part of names.
TEST_F(K32Files, MasksMatchAsWindowsDoes) {
  for (const char* name : {"save[1].dat", "save1.dat", "Save2.DAT", "noext", "a.b.c", "[x]"})
    WriteHost(Drive() + "/masks/" + name, "");
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"save[1].dat", "save[1].dat"},
      {"SAVE[1].DAT", "save[1].dat"},
      {"save[12].dat", ""},
      {"save?.dat", "save1.dat Save2.DAT"},
      {"save*.dat", "save1.dat Save2.DAT save[1].dat"},
      {"[x]", "[x]"},
      {"[*", "[x]"},
      {"*]", "[x]"},
      {"*.*", ". .. [x] a.b.c noext save1.dat Save2.DAT save[1].dat"},
      {"*", ". .. [x] a.b.c noext save1.dat Save2.DAT save[1].dat"},
      {"*.c", "a.b.c"},
      {"a.*", "a.b.c"},
      {"*.b", ""},
      {"noext", "noext"},
      {"?oext", "noext"},
      {"n*t", "noext"},
      {"[a-z]*", ""},
  };
  const uint32_t data = Alloc(320);
  for (const auto& [mask, want] : cases) {
    std::vector<std::string> names;
    const uint32_t h = K32("FindFirstFileA", {Str("C:\\masks\\" + mask), data});
    if (h != kInvalid) {
      do names.push_back(GStr(data + 44));
      while (K32("FindNextFileA", {h, data}) == 1);
      K32("FindClose", {h});
    } else {
      EXPECT_EQ(LastError(), 2u) << mask;
    }
    std::sort(names.begin(), names.end(), [](const std::string& a, const std::string& b) {
      return win32::Lower(a) < win32::Lower(b);
    });
    std::string got;
    for (const std::string& n : names) got += (got.empty() ? "" : " ") + n;
    EXPECT_EQ(got, want) << mask;
  }
}

// Names with characters Windows refuses are refused by every call that
// takes a name, and leave nothing on the host; trailing dots and blanks
// are dropped, so "trail." is "trail".
TEST_F(K32Files, NamesAreRefusedAndTrimmedAsWindowsDoes) {
  WriteHost(Drive() + "/names/keep.txt", "keep");
  for (const std::string& bad : std::vector<std::string>{"a?b.txt", "a*b.txt", "a|b.txt", "a<b>.txt", "a\"b.txt",
                                                        "a:b.txt", "a\x01z.txt", "dir?\\x.txt"}) {
    const std::string name = "C:\\names\\" + bad;
    SCOPED_TRACE(bad);
    auto refused = [&](uint32_t result, uint32_t failed = 0) {
      EXPECT_EQ(result, failed);
      EXPECT_EQ(LastError(), 123u);  // ERROR_INVALID_NAME
    };
    for (uint32_t disposition : {kCreateNew, kCreateAlways, kOpenExisting, kOpenAlways, kTruncateExisting})
      refused(Open(name, kRead | kWrite, disposition), kInvalid);
    refused(K32("CreateDirectoryA", {Str(name), 0}));
    refused(K32("CopyFileA", {Str("C:\\names\\keep.txt"), Str(name), 0}));
    refused(K32("MoveFileA", {Str("C:\\names\\keep.txt"), Str(name)}));
    refused(K32("DeleteFileA", {Str(name)}));
    refused(K32("RemoveDirectoryA", {Str(name)}));
    refused(K32("GetFileAttributesA", {Str(name)}), kInvalid);
    EXPECT_EQ(Call("shell32.dll", "SHCreateDirectoryExA", {0, Str(name), 0}), 123u);
  }
  // Nothing was made beside keep.txt, which is whole.
  std::map<std::string, std::string> host;
  Walk(Drive() + "/names", &host);
  EXPECT_EQ(host.size(), 1u);
  EXPECT_EQ(ReadHost(Drive() + "/names/keep.txt"), "keep");

  // Trailing dots and blanks name the file without them.
  uint32_t h = Open("C:\\names\\trail", kWrite, kCreateAlways);
  ASSERT_NE(h, kInvalid);
  EXPECT_TRUE(Write(h, "first"));
  Close(h);
  for (const std::string& name : std::vector<std::string>{"trail.", "trail ", "trail. .", "TRAIL..", "trail .  "}) {
    SCOPED_TRACE(name);
    h = Open("C:\\names\\" + name, kRead | kWrite, kOpenAlways);
    ASSERT_NE(h, kInvalid);
    EXPECT_EQ(LastError(), 183u);
    EXPECT_EQ(Read(h), "first");
    Close(h);
  }
  h = Open("C:\\names\\trail.", kWrite, kCreateAlways);
  EXPECT_TRUE(Write(h, "second"));
  Close(h);
  EXPECT_EQ(K32("CreateDirectoryA", {Str("C:\\names\\sub. "), 0}), 1u);
  EXPECT_EQ(K32("CopyFileA", {Str("C:\\names\\trail "), Str("C:\\names\\sub.\\copy.txt."), 1}), 1u);
  EXPECT_EQ(K32("MoveFileA", {Str("C:\\names\\keep.txt "), Str("C:\\names\\moved.txt..")}), 1u);
  host.clear();
  Walk(Drive() + "/names", &host);
  std::vector<std::string> names;
  for (const auto& [path, unused] : host) names.push_back(path.substr(Drive().size() + 7));
  EXPECT_EQ(names, (std::vector<std::string>{"moved.txt", "sub", "sub/copy.txt", "trail"}));
  EXPECT_EQ(ReadHost(Drive() + "/names/sub/copy.txt"), "second");
  EXPECT_EQ(K32("DeleteFileA", {Str("C:\\names\\trail...")}), 1u);
  EXPECT_FALSE(HostExists(Drive() + "/names/trail"));
  EXPECT_EQ(K32("GetFileAttributesA", {Str("C:\\names\\sub ")}), 0x10u);
  // Names of dots and blanks (".. ") never climb out of the drive.
  EXPECT_EQ(HostPath("C:\\.. \\.. \\x. ", PathAccess::Write), Drive() + "/x");
}


// Every view lies inside its mapping and starts at a multiple of 64 KiB,
// whether a file or memory backs the mapping: a view past a memory-backed
// mapping's end would be the next block of the address space.
TEST_F(K32Files, ViewsLieInsideTheirMappings) {
  constexpr uint32_t kSize = 0x20000;
  WriteHost(Drive() + "/map/views.bin", std::string(kSize, 'f'));
  const uint32_t f = Open("C:\\map\\views.bin", kRead | kWrite, kOpenExisting);
  const uint32_t memory = K32("CreateFileMappingA", {kInvalid, 0, 4, 0, kSize, 0});
  const uint32_t file = K32("CreateFileMappingA", {f, 0, 4, 0, kSize, 0});
  ASSERT_NE(memory, 0u);
  ASSERT_NE(file, 0u);
  // The block right after the memory-backed mapping's memory.
  const uint32_t base = K32("MapViewOfFile", {memory, 2, 0, 0, 0});
  ASSERT_NE(base, 0u);
  const uint32_t next = K32("VirtualAlloc", {base + kSize, 0x20000, 0x3000, 4});
  ASSERT_EQ(next, base + kSize);
  std::memset(GPtr(next), 0x5A, 0x20000);
  EXPECT_EQ(K32("UnmapViewOfFile", {base}), 1u);

  struct Case {
    uint32_t offset_high, offset, bytes, error;  // error 0: granted
  } cases[] = {
      {0, 0, 0, 0},
      {0, 0x10000, 0, 0},
      {0, 0x10000, 0x10000, 0},
      {0, 0, kSize, 0},
      {0, kSize, 0, 5},            // at the end
      {0, kSize, 0x1000, 5},       // past the end
      {0, kSize + 0x10000, 0, 5},  // further past
      {1, 0, 0x1000, 5},           // past 4 GiB
      {0, 0, kSize + 1, 5},        // larger than the mapping
      {0, 0x10000, 0x10001, 5},
      {0, 0x1000, 0x1000, 1132},   // not at a multiple of 64 KiB
      {0, 0x8000, 0, 1132},
      {0, 0x1F000, 0x1000, 1132},
  };
  for (const uint32_t mapping : {memory, file}) {
    for (const Case& c : cases) {
      SCOPED_TRACE(testing::Message() << (mapping == memory ? "memory" : "file") << std::hex << " offset "
                                      << c.offset_high << ":" << c.offset << " bytes " << c.bytes);
      SetLastErrorValue(0);
      const uint32_t v = K32("MapViewOfFile", {mapping, 2, c.offset_high, c.offset, c.bytes});
      if (c.error != 0) {
        EXPECT_EQ(v, 0u);
        EXPECT_EQ(LastError(), c.error);
        continue;
      }
      ASSERT_NE(v, 0u);
      const uint32_t length = c.bytes ? c.bytes : kSize - c.offset;
      Wr8(v, 'w');
      Wr8(v + length - 1, 'w');
      EXPECT_EQ(K32("UnmapViewOfFile", {v}), 1u);
    }
  }
  for (uint32_t i = 0; i < 0x20000; ++i)
    if (Rd8(next + i) != 0x5A) FAIL() << "the next block changed at +0x" << std::hex << i;
  EXPECT_EQ(K32("VirtualFree", {next, 0, 0x8000}), 1u);
  Close(memory);
  Close(file);
  Close(f);
}

// A memory-backed mapping's memory goes back once its last view is unmapped
// and its last handle closed, in either order: more 16 MiB mappings, one
// after the other, than the address space holds at once.
TEST_F(K32Files, MemoryMappingsGiveBackTheirMemory) {
  constexpr uint32_t kSize = 0x1000000;
  for (int round = 0; round < 300; ++round) {
    SCOPED_TRACE(round);
    const uint32_t m = K32("CreateFileMappingA", {kInvalid, 0, 4, 0, kSize, 0});
    ASSERT_NE(m, 0u) << "last error " << LastError();
    const uint32_t v = K32("MapViewOfFile", {m, 2, 0, 0, 0});
    ASSERT_NE(v, 0u);
    EXPECT_EQ(Rd32(v + kSize - 4), 0u);  // fresh memory, not an earlier round's
    Wr32(v + kSize - 4, uint32_t(round) + 1);
    switch (round % 3) {
      case 0:  // the view first
        EXPECT_EQ(K32("UnmapViewOfFile", {v}), 1u);
        EXPECT_TRUE(g_proc->allocator.Find(v, nullptr)) << "the handle keeps it";
        Close(m);
        break;
      case 1:  // the handle first: the view keeps the memory
        Close(m);
        ASSERT_TRUE(g_proc->allocator.Find(v, nullptr));
        EXPECT_EQ(Rd32(v + kSize - 4), uint32_t(round) + 1);
        EXPECT_EQ(K32("UnmapViewOfFile", {v}), 1u);
        break;
      case 2: {  // two views, the same range: the second keeps it
        const uint32_t w = K32("MapViewOfFile", {m, 2, 0, 0x10000, 0});
        ASSERT_EQ(w, v + 0x10000);
        EXPECT_EQ(K32("UnmapViewOfFile", {v}), 1u);
        Close(m);
        EXPECT_EQ(Rd32(w + kSize - 0x10000 - 4), uint32_t(round) + 1);
        EXPECT_EQ(K32("UnmapViewOfFile", {w}), 1u);
        break;
      }
    }
    ASSERT_FALSE(g_proc->allocator.Find(v, nullptr));
  }
}

}  // namespace
}  // namespace talvo
