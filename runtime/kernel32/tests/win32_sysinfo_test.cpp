// System information, win.ini values, MulDiv and the functions that need
// no real work. Oracle for MulDiv: Python integers.
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <memory>
#include <sstream>
#include <string>

#include "runtime/kernel32/tests/win32_rig.h"

namespace talvo {
namespace {

// The helpers work on a win.ini that outlasts a single call, and this fixture adds no TearDown, so
// a test that writes the file has to remove it itself.
class Win32SysInfo : public test::Win32Rig {
 protected:
  // The directory is made first because ofstream does not create one. Binary mode keeps the CRLF
  // bytes as given, and the temporary stream closes at the end of its statement, so the text is on
  // disk before the next guest call.
  static void WriteWinIni(const std::string& text) {
    const std::string path = HostPath("C:\\WINDOWS\\win.ini", PathAccess::Write);
    MakeDirs(path.substr(0, path.rfind('/')));
    std::ofstream(path, std::ios::binary) << text;
  }
  // The result of remove is ignored, so calling this with no file present is fine.
  static void RemoveWinIni() { std::remove(HostPath("C:\\WINDOWS\\win.ini", PathAccess::Write).c_str()); }
  // A null def is passed as guest address 0. The buffer has one byte more than the size the call
  // is told, so with size 0 there is still a byte to read, and the string must then be empty
  // whatever the call returned. Otherwise the returned length must match the text.
  static std::string Profile(const char* section, const char* key, const char* def, uint32_t size = 64,
                             uint32_t* ret = nullptr) {
    const uint32_t buf = Alloc(size + 1);
    const uint32_t r = K32("GetProfileStringA", {Str(section), Str(key), def ? Str(def) : 0, buf, size});
    if (ret) *ret = r;
    EXPECT_EQ(GStr(buf).size(), size ? r : 0u);
    return GStr(buf);
  }
};

TEST_F(Win32SysInfo, MulDivAgreesWithPythonIntegers) {
  // Python: round half away from zero, -1 outside +-(2^31 - 1) or for c = 0.
  const std::string table = [] {
    // The seed is fixed, so each run gets the same cases. Values are printed masked to 32 bits
    // because they are read back as uint32_t: -1 arrives as 4294967295. Rounding example: -5 * 1 /
    // 2 gives q = 2, m = 1; 2 * 1 >= 2 raises q to 3, and the differing signs make it -3.
    const char* program =
        "import random\n"
        "random.seed(5)\n"
        "E = [0, 1, -1, 2, -2, 3, 7, 0x7FFFFFFF, -0x7FFFFFFF, -0x80000000, 0x40000000, 46341, -46341]\n"
        "cases = [(a, b, c) for a in E for b in E for c in E]\n"
        "R = lambda: random.choice([random.randrange(-2**31, 2**31), random.randrange(-70000, 70000)])\n"
        "cases += [(R(), R(), R()) for _ in range(3000)]\n"
        "for a, b, c in cases:\n"
        "  if c == 0: r = -1\n"
        "  else:\n"
        "    p = a * b; q, m = divmod(abs(p), abs(c))\n"
        "    if 2 * m >= abs(c): q += 1\n"
        "    r = q if (p >= 0) == (c > 0) or q == 0 else -q\n"
        "    if not -2147483647 <= r <= 2147483647: r = -1\n"
        "  print(a & 0xFFFFFFFF, b & 0xFFFFFFFF, c & 0xFFFFFFFF, r & 0xFFFFFFFF)\n";
    return test::PythonOutput(program);
  }();
  std::istringstream in(table);
  int rows = 0;
  for (uint32_t a, b, c, r; in >> a >> b >> c >> r; ++rows)
    ASSERT_EQ(K32("MulDiv", {a, b, c}), r) << int32_t(a) << " " << int32_t(b) << " " << int32_t(c);
  // Without this count, empty or truncated Python output would end the loop early and still pass.
  EXPECT_EQ(rows, 13 * 13 * 13 + 3000);
  // A few results fixed by hand, independent of Python: halves on both sides of zero, a zero
  // divisor, a product too large for the result, and the largest result still allowed.
  struct Case {
    int32_t a, b, c, r;
  } cases[] = {{10, 10, 3, 33}, {-5, 1, 2, -3}, {5, 1, 2, 3}, {1, 1, 0, -1}, {0x7FFFFFFF, 2, 1, -1},
               {-2147483647, 1, -1, 2147483647}};
  for (const Case& k : cases)
    EXPECT_EQ(int32_t(K32("MulDiv", {uint32_t(k.a), uint32_t(k.b), uint32_t(k.c)})), k.r) << k.a << " " << k.b;
}

TEST_F(Win32SysInfo, VersionNamesAndDirectories) {
  EXPECT_EQ(K32("GetVersion", {}), 0x0A280105u);
  const uint32_t buf = Alloc(32), size = Alloc(4);
  Wr32(size, 8);
  SetLastErrorValue(0);
  EXPECT_EQ(K32("GetComputerNameA", {buf, size}), 0u);  // "DEMOHOST" needs 9
  EXPECT_EQ(Rd32(size), 9u);
  EXPECT_EQ(LastError(), 111u);
  EXPECT_EQ(Rd8(buf), 0);
  // Relies on the failed call having stored 9 in size, which is now the capacity. On success the
  // count excludes the terminator, hence 8.
  EXPECT_EQ(K32("GetComputerNameA", {buf, size}), 1u);
  EXPECT_EQ(Rd32(size), 8u);
  EXPECT_EQ(GStr(buf), "DEMOHOST");

  struct Case {
    const char* fn;
    std::string dir;
  } dirs[] = {{"GetSystemDirectoryA", "C:\\WINDOWS\\system32"}, {"GetWindowsDirectoryA", "C:\\WINDOWS"}};
  for (const Case& k : dirs) {
    const uint32_t len = uint32_t(k.dir.size());
    // The filler shows that a call with too little room leaves the buffer alone. "C:\WINDOWS" has
    // 10 characters: capacity 10 returns 11, the room needed with the terminator, while capacity
    // 11 returns 10.
    std::memset(GPtr(buf), 0x55, 32);
    EXPECT_EQ(K32(k.fn, {buf, len}), len + 1) << k.fn;
    EXPECT_EQ(Rd8(buf), 0x55);
    EXPECT_EQ(K32(k.fn, {buf, len + 1}), len) << k.fn;
    EXPECT_EQ(GStr(buf), k.dir);
  }
}

TEST_F(Win32SysInfo, ProcessWideModesAreExchanged) {
  // Each setter returns the value it replaces, so a call is checked by the one after it and the
  // order matters. The last call of each group puts the starting value back.
  EXPECT_EQ(K32("SetErrorMode", {3}), 0u);
  EXPECT_EQ(K32("SetErrorMode", {0}), 3u);
  EXPECT_EQ(K32("SetThreadExecutionState", {0x2}), 0x80000000u);  // ES_DISPLAY_REQUIRED alone: no change
  EXPECT_EQ(K32("SetThreadExecutionState", {0x80000002}), 0x80000000u);
  // Without the top bit the request is not stored: the next call still gets 0x80000002 back.
  EXPECT_EQ(K32("SetThreadExecutionState", {0x1}), 0x80000002u);
  EXPECT_EQ(K32("SetThreadExecutionState", {0x80000000}), 0x80000002u);
  EXPECT_EQ(K32("SetUnhandledExceptionFilter", {0x401234}), 0u);
  EXPECT_EQ(K32("SetUnhandledExceptionFilter", {0}), 0x401234u);
  EXPECT_EQ(K32("SetHandleCount", {123}), 123u);
  EXPECT_EQ(K32("SetConsoleCtrlHandler", {0x401000, 1}), 1u);
  EXPECT_EQ(K32("IsDebuggerPresent", {}), 0u);
  EXPECT_EQ(K32("SetConsoleTitleA", {Str("t")}), 1u);
  EXPECT_EQ(K32("FlushInstructionCache", {0xFFFFFFFF, 0, 0}), 1u);
  // Cleared first, so the 6 below can only come from GetConsoleTitleA.
  SetLastErrorValue(0);
  EXPECT_EQ(K32("GetConsoleTitleA", {Alloc(8), 8}), 0u);
  EXPECT_EQ(LastError(), 6u);
  for (const char* fn : {"joyGetNumDevs", "midiInGetNumDevs"}) EXPECT_EQ(Call("winmm.dll", fn, {}), 0u);
  EXPECT_EQ(Call("winmm.dll", "joyGetPosEx", {0, Alloc(52)}), 6u);
  EXPECT_EQ(Call("winmm.dll", "midiInGetDevCapsA", {0, Alloc(44), 44}), 2u);
  for (const char* fn : {"midiInStart", "midiInStop", "midiInClose"}) EXPECT_EQ(Call("winmm.dll", fn, {0}), 5u);

  // One capture spans both calls. The null application name prints as nothing before the comma,
  // and the last error checked at the end is the one CreateProcessA leaves.
  testing::internal::CaptureStderr();
  EXPECT_EQ(K32("OutputDebugStringA", {Str("hello")}), 0u);
  EXPECT_EQ(K32("CreateProcessA", {0, Str("x.exe -a"), 0, 0, 0, 0, 0, 0, 0, 0}), 0u);
  const std::string err = testing::internal::GetCapturedStderr();
  EXPECT_NE(err.find("[guest] hello"), std::string::npos);
  EXPECT_EQ(err.find("[guest] hello\n"), std::string::npos);  // no newline added
  EXPECT_NE(err.find("CreateProcessA(, x.exe -a): not supported"), std::string::npos);
  EXPECT_EQ(LastError(), 2u);
}

TEST_F(Win32SysInfo, FormatMessageTextsAndBuffers) {
  const uint32_t buf = Alloc(16);
  std::memset(GPtr(buf), 0x55, 16);
  // "Error 2." with CR and LF is 10 characters, so 8 is too small and must leave the filler, while
  // 11 is the smallest size that fits the terminator.
  EXPECT_EQ(K32("FormatMessageA", {0x1000, 0, 2, 0, buf, 8, 0}), 0u);
  EXPECT_EQ(Rd8(buf), 0x55);
  EXPECT_EQ(K32("FormatMessageA", {0x1000, 0, 2, 0, buf, 11, 0}), 10u);
  EXPECT_EQ(GStr(buf), "Error 2.\r\n");
  EXPECT_EQ(K32("FormatMessageA", {0x1200, 0, 0xFFFFFFFF, 0, buf, 64, 0}), 19u);  // unsigned id
  EXPECT_EQ(GStr(buf), "Error 4294967295.\r\n");
  const uint32_t where = Alloc(4);
  // Here the function allocates the text itself and stores its address in where, so the size
  // passed may be 0 and the caller frees the block.
  EXPECT_EQ(K32("FormatMessageA", {0x1100, 0, 5, 0, where, 0, 0}), 10u);
  EXPECT_EQ(GStr(Rd32(where)), "Error 5.\r\n");
  EXPECT_EQ(K32("LocalFree", {Rd32(where)}), 0u);
  // A size of 0xFFFFFFFF for the old address shows that LocalFree really released the block from
  // the process heap.
  EXPECT_EQ(FindHeap(g_proc->process_heap)->Size(Rd32(where)), 0xFFFFFFFFu);
  testing::internal::CaptureStderr();
  EXPECT_EQ(K32("FormatMessageA", {0x400, 0, 5, 0, buf, 16, 0}), 0u);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("FormatMessageA(flags 400): only FROM_SYSTEM is supported"),
            std::string::npos);
}

TEST_F(Win32SysInfo, ProfileStringsComeFromWinIni) {
  // The first two lookups need the file to be absent, whatever ran before.
  RemoveWinIni();
  EXPECT_EQ(Profile("Desktop", "Wallpaper", "none  "), "none");  // missing file: the default, trimmed
  EXPECT_EQ(Profile("Desktop", "Wallpaper", nullptr), "");
  WriteWinIni(
      "[windows]\r\n"
      "load=\r\n"
      "  [ Desktop ]  \r\n"
      "  Wallpaper = 'a b'  \r\n"
      "TileWallpaper=\"1\r\n"
      "wallpaper=second\r\n"
      ";a=1\r\n"
      "Pattern=\"\"\r\n"
      "Q=\"x'\r\n"
      "[broken\r\n"
      "Wallpaper=hidden\r\n"
      "[Sounds]\r\n"
      "Key = \t value with = sign\t\r\n");
  // Section and key names match without regard to case. A key present with an empty value gives
  // "", not the default; the default is used, with trailing spaces trimmed, when the key is not in
  // the named section or the section does not exist.
  struct Case {
    const char *section, *key, *def, *want;
  } cases[] = {
      {"desktop", "WALLPAPER", "d", "a b"},     // trimmed, quotes removed, first match wins
      {"DESKTOP", "tilewallpaper", "d", "\"1"},  // one quote stays
      {"Desktop", ";a", "d", "1"},               // no comment syntax
      {"Desktop", "Pattern", "d", ""},           // an empty quoted value
      {"Desktop", "Q", "d", "\"x'"},             // different quotes stay
      {"Desktop", "load", "d  ", "d"},           // the key belongs to another section
      {"windows", "load", "d", ""},
      {"sounds", "key", "d", "value with = sign"},
      {"nosuch", "key", "x y ", "x y"},
  };
  for (const Case& k : cases) EXPECT_EQ(Profile(k.section, k.key, k.def), k.want) << k.section << "/" << k.key;
  uint32_t r = 0;
  // Size 6 holds five characters and the terminator, so the value is cut to "value" and the return
  // is the copied length, not the full one.
  EXPECT_EQ(Profile("sounds", "key", "d", 6, &r), "value");
  EXPECT_EQ(r, 5u);
  EXPECT_EQ(Profile("sounds", "key", "d", 0, &r), "");
  EXPECT_EQ(r, 0u);
  RemoveWinIni();
}

using Win32SysInfoDeathTest = Win32SysInfo;

// EXPECT_DEATH runs its statement in a child process, so the test goes on after each fatal end.
// The patterns are regular expressions, hence the escaped parentheses; 00401FF0 is the rig's
// return address, reported as the caller.
TEST_F(Win32SysInfoDeathTest, DebugBreakAndProfileEnumerationEndTheRun) {
  EXPECT_DEATH(K32("DebugBreak", {}), "DebugBreak\\(\\) called from 00401FF0");
  EXPECT_DEATH(K32("GetProfileStringA", {0, 0, 0, Alloc(8), 8}),
               "GetProfileStringA: enumerating sections or keys is not implemented");
}

}  // namespace
}  // namespace talvo
