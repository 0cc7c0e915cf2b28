// Special folders and directory creation. Oracle: the host file system for
// the created folders.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "runtime/kernel32/tests/win32_rig.h"

namespace talvo {
namespace {

class Win32Shell : public test::Win32Rig {
 protected:
  // False for a missing path as well as for a file, so a false result alone does not tell the two
  // apart.
  static bool IsDir(const std::string& host) {
    struct stat st;
    return ::stat(host.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
  }
};

// Two ids carry bits above the low byte: 0x801A must give the folder of 0x1A, and 0x0105 that of
// 0x05.
TEST_F(Win32Shell, SpecialFoldersByTheLowByteAreCreatedOnTheHost) {
  struct Case {
    uint32_t csidl;
    const char* path;
  };
  const Case cases[] = {
      {0x801A, "C:\\Documents and Settings\\Player\\Application Data"},
      {0x0105, "C:\\Documents and Settings\\Player\\My Documents"},
      {0x10, "C:\\Documents and Settings\\Player\\Desktop"},
      {0x1C, "C:\\Documents and Settings\\Player\\Local Settings\\Application Data"},
      {0x23, "C:\\Documents and Settings\\All Users\\Application Data"},
      {0x24, "C:\\WINDOWS"},
      {0x25, "C:\\WINDOWS\\system32"},
      {0x26, "C:\\Program Files"},
      {0x2E, "C:\\Documents and Settings\\All Users\\Documents"},
  };
  // 520 bytes hold 260 UTF-16 units, so one buffer serves both the narrow and the wide calls.
  const uint32_t out = Alloc(520);
  for (const Case& k : cases) {
    for (const char* dll : {"shfolder.dll", "shell32.dll"}) {
      EXPECT_EQ(Call(dll, "SHGetFolderPathA", {0, k.csidl, 0, 0, out}), 0u) << dll << " " << k.csidl;
      EXPECT_EQ(GStr(out), k.path);
    }
    // The wide form is registered for shfolder.dll alone, so it stays outside the loop over both
    // DLLs.
    EXPECT_EQ(Call("shfolder.dll", "SHGetFolderPathW", {0, k.csidl, 0, 0, out}), 0u);
    EXPECT_EQ(win32::Narrow(GWStr(out)), k.path);
    // Skips the "C:", so "C:\WINDOWS" becomes "/WINDOWS" below the host's drive_c.
    std::string host = k.path + 2;
    for (char& ch : host)
      if (ch == '\\') ch = '/';
    EXPECT_TRUE(IsDir(DataDir() + "/drive_c" + host)) << k.path;
  }
  // Unknown folders: E_INVALIDARG, the buffer untouched.
  std::memset(GPtr(out), 0x77, 8);
  // The low byte 0x99 matches no folder even though the create flag is set; 0x0B below fails the
  // same way without a flag.
  EXPECT_EQ(Call("shfolder.dll", "SHGetFolderPathW", {0, 0x8099, 0, 0, out}), 0x80070057u);
  EXPECT_EQ(Call("shell32.dll", "SHGetFolderPathA", {0, 0x0B, 0, 0, out}), 0x80070057u);
  EXPECT_EQ(Rd32(out), 0x77777777u);
}

TEST_F(Win32Shell, CreateDirectoryNeedsAnAbsolutePathAndReportsWhatExists) {
  auto create = [](const std::string& path) { return Call("shell32.dll", "SHCreateDirectoryExA", {0, Str(path), 0}); };
  EXPECT_EQ(create("Maps\\New"), 161u);
  // Two characters are too short for the drive test, which wants a separator after the colon.
  EXPECT_EQ(create("C:"), 161u);
  // Neither parent is made beforehand by this test: the call walks from the drive's root and
  // creates each missing level.
  EXPECT_EQ(create("C:\\Games2\\Maps\\New"), 0u);
  EXPECT_TRUE(IsDir(DataDir() + "/drive_c/Games2/Maps/New"));
  // Other case and forward slashes still resolve to the folder just made, so the answer is
  // ERROR_ALREADY_EXISTS.
  EXPECT_EQ(create("c:/games2/maps/new"), 183u);
  const std::string file = DataDir() + "/drive_c/Games2/note.txt";
  std::fclose(std::fopen(file.c_str(), "w"));
  EXPECT_EQ(create("C:\\Games2\\note.txt"), 80u);
  EXPECT_NE(create("\\\\server\\share"), 161u);  // goes on to the host check
}

// A file standing in the path stops the creation: nothing is made, and an
// installed file is not hidden by a new overlay folder of its name.
TEST_F(Win32Shell, CreateDirectoryStopsAtAFileInThePath) {
  auto create = [](const std::string& path) { return Call("shell32.dll", "SHCreateDirectoryExA", {0, Str(path), 0}); };
  auto is_file = [](const std::string& path) {
    struct stat st;
    return stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
  };
  // The guest sees the install directory as C:\Game, while folders it creates there land under the
  // data directory's "install" overlay.
  const std::string drive = DataDir() + "/drive_c", install = g_proc->host_game_dir;
  MakeDirs(drive + "/Blocked");
  std::fclose(std::fopen((drive + "/Blocked/save").c_str(), "w"));
  MakeDirs(install + "/Data");
  std::fclose(std::fopen((install + "/Data/maps.lst").c_str(), "w"));
  // Each path goes at least one level below a file. For C:\Blocked\save\a\b the walk passes
  // Blocked, finds that save is no directory and returns before any mkdir.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"C:\\Blocked\\save\\slot1", drive + "/Blocked/save"},
      {"C:\\Blocked\\save\\a\\b", drive + "/Blocked/save"},
      {"C:\\Game\\Data\\maps.lst\\new", install + "/Data/maps.lst"},
      {"C:\\Game\\data\\MAPS.LST\\new\\deeper", install + "/Data/maps.lst"},
  };
  for (const auto& [path, file] : cases) {
    EXPECT_EQ(create(path), 3u) << path;  // ERROR_PATH_NOT_FOUND
    EXPECT_TRUE(is_file(file)) << path;
  }
  EXPECT_FALSE(IsDir(DataDir() + "/install/Data/maps.lst"));
  // 0x10 is the directory attribute. A failed lookup returns all bits set, so the check below also
  // catches a file that can no longer be found.
  const uint32_t attributes = Call("kernel32.dll", "GetFileAttributesA", {Str("C:\\Game\\Data\\maps.lst")});
  EXPECT_EQ(attributes & 0x10, 0u);
  // Below an installed folder the new folders are made in the overlay.
  EXPECT_EQ(create("C:\\Game\\Data\\Saves\\One"), 0u);
  // The installed Data folder counts as existing during the walk, yet the new folders need a Data
  // of their own in the overlay.
  EXPECT_TRUE(IsDir(DataDir() + "/install/Data/Saves/One"));
  // Drive D is kept as the folder drive_d inside drive_c. Its root is made before the walk,
  // because mkdir adds just one level at a time.
  EXPECT_EQ(create("D:\\Other\\Folder"), 0u);
  EXPECT_TRUE(IsDir(drive + "/drive_d/Other/Folder"));
}

}  // namespace
}  // namespace talvo
