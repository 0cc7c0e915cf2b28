// Process state: command line, environment, identity, last error, exit.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "runtime/kernel32/tests/win32_rig.h"

namespace talvo {
namespace {

// These tests call the emulated kernel32 process functions the way guest code does, through the
// rig's K32, and check results, guest memory and the last error. They share one guest process per
// test binary, so the fixture saves the environment list before a test and puts it back
// afterwards; variables may be changed freely in between. Environment checks compare whole blocks
// as well as single lookups, since order and closing NULs matter. Cases that end the process or
// rebuild its state run in a child through EXPECT_EXIT.
class Win32Process : public test::Win32Rig {
 protected:
  // The current ANSI block, with its separating NULs.
  static std::string Block() {
    const uint32_t a = K32("GetEnvironmentStrings", {});
    // Steps over one string and its NUL at a time until an empty string closes the list. For
    // "A=1\0\0" n stops at 4 and five bytes are returned; an empty environment gives a single NUL.
    uint32_t n = 0;
    while (Rd8(a + n) != 0) n += uint32_t(std::strlen(reinterpret_cast<const char*>(GPtr(a + n)))) + 1;
    return std::string(reinterpret_cast<const char*>(GPtr(a)), n + 1);
  }
  void SetUp() override { saved_ = EnvironmentVars(); }
  void TearDown() override { SetEnvironmentBlock(saved_); }
  std::vector<std::string> saved_;
};

TEST_F(Win32Process, StartupInfoAndIdentity) {
  // Four bytes more than the 68-byte record, so a write past its end lands in the 0xCC fill and
  // shows.
  const uint32_t info = Alloc(72);
  std::memset(GPtr(info), 0xCC, 72);
  EXPECT_EQ(K32("GetStartupInfoA", {info}), 0u);
  EXPECT_EQ(Rd32(info), 68u);
  for (uint32_t i = 4; i < 68; ++i) ASSERT_EQ(Rd8(info + i), 0) << i;
  EXPECT_EQ(Rd8(info + 68), 0xCC);  // nothing past the record

  // Win32 pseudo handles: -1 for the process, -2 for the thread.
  EXPECT_EQ(K32("GetCurrentProcess", {}), 0xFFFFFFFFu);
  EXPECT_EQ(K32("GetCurrentThread", {}), 0xFFFFFFFEu);
  EXPECT_EQ(K32("GetCurrentProcessId", {}), 0x1000u);
  EXPECT_EQ(K32("GetCurrentThreadId", {}), T().id);
  // Repeated on a second guest thread, because the id must follow the caller.
  OnGuestThreads(1, [&](int) { EXPECT_EQ(K32("GetCurrentThreadId", {}), T().id); });

  EXPECT_EQ(K32("SetLastError", {0xDEAD}), 0u);
  EXPECT_EQ(K32("GetLastError", {}), 0xDEADu);
  // Guest code may read the last error straight from the TEB, so the value has to be stored there.
  EXPECT_EQ(Rd32(T().teb + 0x34), 0xDEADu);
}

TEST_F(Win32Process, EnvironmentLookupIsAsciiCaseInsensitiveWithCountedCopies) {
  const uint32_t name = Str("path"), buf = Alloc(64);
  const std::string value = "C:\\WINDOWS\\system32;C:\\WINDOWS";
  const uint32_t len = uint32_t(value.size());
  std::memset(GPtr(buf), 0x55, 64);
  // The value is 30 characters long. A size of 30 has no room for the NUL and returns 31, the size
  // needed; a size of 31 succeeds and returns 30, the length without the NUL.
  EXPECT_EQ(K32("GetEnvironmentVariableA", {name, buf, len}), len + 1);
  EXPECT_EQ(Rd8(buf), 0x55);  // nothing written
  EXPECT_EQ(K32("GetEnvironmentVariableA", {name, buf, len + 1}), len);
  EXPECT_EQ(GStr(buf), value);

  SetLastErrorValue(0);
  EXPECT_EQ(K32("GetEnvironmentVariableA", {Str("PATHX"), buf, 64}), 0u);
  // ERROR_ENVVAR_NOT_FOUND. PATHX also shows that names are compared whole, not by prefix.
  EXPECT_EQ(LastError(), 203u);
  // Only ASCII letters fold: 0xC0 and 0xE0 are different names.
  EXPECT_EQ(K32("SetEnvironmentVariableA", {Str("\xC0x"), Str("1")}), 1u);
  EXPECT_EQ(K32("GetEnvironmentVariableA", {Str("\xE0X"), buf, 64}), 0u);
  EXPECT_EQ(K32("GetEnvironmentVariableA", {Str("\xC0X"), buf, 64}), 1u);
}

TEST_F(Win32Process, SettingReplacesAtTheEndAndRemovingKeepsOrder) {
  const uint32_t old_block = K32("GetEnvironmentStrings", {});
  const std::string old_text = Block();
  EXPECT_EQ(K32("SetEnvironmentVariableA", {Str("Temp"), Str("D:\\x")}), 1u);
  EXPECT_EQ(K32("SetEnvironmentVariableA", {Str("TMP"), 0}), 1u);
  // Removing a name that is not set still succeeds.
  EXPECT_EQ(K32("SetEnvironmentVariableA", {Str("ABSENT"), 0}), 1u);
  static const char kWant[] =
      "PATH=C:\\WINDOWS\\system32;C:\\WINDOWS\0SystemRoot=C:\\WINDOWS\0windir=C:\\WINDOWS\0Temp=D:\\x\0";
  // sizeof counts the written \0 and the literal's own NUL, which are the last string's end and
  // the block's end.
  EXPECT_EQ(Block(), std::string(kWant, sizeof kWant));
  // A block handed out earlier still shows the old contents.
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(GPtr(old_block)), old_text.size()), old_text);

  // The wide block is the ANSI one widened through code page 1252.
  EXPECT_EQ(K32("SetEnvironmentVariableW", {WStr(u"E\u20AC"), WStr(u"\u0153\u4E00")}), 1u);
  const uint32_t buf = Alloc(16);
  // In code page 1252 the euro sign is 0x80 and U+0153 is 0x9C; U+4E00 has no byte there and
  // becomes '?'.
  EXPECT_EQ(K32("GetEnvironmentVariableA", {Str("e\x80"), buf, 16}), 2u);
  EXPECT_EQ(GStr(buf), "\x9C?");
  const uint32_t w = K32("GetEnvironmentStringsW", {});
  const std::string a = Block();
  for (size_t i = 0; i < a.size(); ++i)
    ASSERT_EQ(Rd16(w + 2 * uint32_t(i)), win32::Cp1252ToUnicode(uint8_t(a[i]))) << i;
  EXPECT_EQ(K32("FreeEnvironmentStringsA", {K32("GetEnvironmentStrings", {})}), 1u);
  EXPECT_EQ(K32("FreeEnvironmentStringsW", {w}), 1u);

  for (const char* bad : {"", "A=B", "=C"}) {
    SetLastErrorValue(0);
    EXPECT_EQ(K32("SetEnvironmentVariableA", {Str(bad), Str("v")}), 0u) << bad;
    // ERROR_INVALID_PARAMETER.
    EXPECT_EQ(LastError(), 87u) << bad;
  }

  // The search for '=' starts at index 1, so a leading '=' could not yield an empty name.
  for (const std::string& v : EnvironmentVars())
    K32("SetEnvironmentVariableA", {Str(v.substr(0, v.find('=', 1))), 0});
  EXPECT_EQ(Block(), std::string(1, '\0'));
  EXPECT_EQ(Rd16(K32("GetEnvironmentStringsW", {})), 0u);
}

TEST_F(Win32Process, ConcurrentSettersLoseNoUpdate) {
  constexpr int kThreads = 4, kEach = 40;
  OnGuestThreads(kThreads, [&](int t) {
    for (int i = 0; i < kEach; ++i) {
      // Names are distinct per thread, such as V2_17, so 160 must survive; an unguarded
      // read-modify-write of the list would drop some.
      const std::string name = "V" + std::to_string(t) + "_" + std::to_string(i);
      K32("SetEnvironmentVariableA", {Str(name), Str("1")});
    }
  });
  const uint32_t buf = Alloc(8);
  int found = 0;
  for (int t = 0; t < kThreads; ++t)
    for (int i = 0; i < kEach; ++i)
      found += K32("GetEnvironmentVariableA", {Str("V" + std::to_string(t) + "_" + std::to_string(i)), buf, 8}) == 1;
  EXPECT_EQ(found, kThreads * kEach);
}

// "ExpandEnvironmentStrings": each %name% that is set is replaced by its
// value; "If the name is not found, the %variableName% portion is left
// unexpanded"; the size needed, with the terminator, is returned.
TEST_F(Win32Process, ExpandEnvironmentStringsReplacesTheNamesThatAreSet) {
  K32("SetEnvironmentVariableA", {Str("K32_EXPAND"), Str("C:\\TEMP")});
  const uint32_t src = Str("%K32_EXPAND%\\a%K32_UNSET%"), buf = Alloc(100);
  const std::string want = "C:\\TEMP\\a%K32_UNSET%";
  EXPECT_EQ(K32("ExpandEnvironmentStringsA", {src, buf, 100}), want.size() + 1);
  EXPECT_EQ(GStr(buf), want);
  std::memset(GPtr(buf), 0x55, 100);
  // Five bytes cannot hold the 21 needed, so the size is returned and the buffer stays untouched.
  EXPECT_EQ(K32("ExpandEnvironmentStringsA", {src, buf, 5}), want.size() + 1);
  EXPECT_EQ(Rd8(buf), 0x55);
}

TEST_F(Win32Process, TerminatingAnotherProcessChangesNothing) {
  // A nonzero marker reveals a call that sets or clears the last error.
  SetLastErrorValue(77);
  EXPECT_EQ(K32("TerminateProcess", {0x1234, 5}), 0u);
  EXPECT_EQ(LastError(), 77u);
}

using Win32ProcessDeathTest = Win32Process;

// The child reports through its exit code, because a failed EXPECT there would not reach the
// parent.
TEST_F(Win32ProcessDeathTest, CommandLineWithoutArgumentsHasNoTrailingBlank) {
  // The rig's own line has arguments: build the state again, in a child.
  EXPECT_EXIT(
      {
        g_proc->command_args.clear();
        InitKernel32State();
        const bool ok = GStr(K32("GetCommandLineA", {})) == "\"C:\\Game\\game.exe\"" &&
                        GWStr(K32("GetCommandLineW", {})) == u"\"C:\\Game\\game.exe\"";
        std::_Exit(ok ? 0 : 1);
      },
      testing::ExitedWithCode(0), "");
}

TEST_F(Win32ProcessDeathTest, ExitAndTerminateEndTheHostProcessWithTheCode) {
  // The anchored pattern allows no other stderr output; the one below matches anywhere. 0xFFFFFFFF
  // is the current-process pseudo handle.
  EXPECT_EXIT(K32("ExitProcess", {3}), testing::ExitedWithCode(3), "^ExitProcess\\(3\\)\n$");
  EXPECT_EXIT(K32("TerminateProcess", {0xFFFFFFFF, 9}), testing::ExitedWithCode(9), "TerminateProcess\\(self, 9\\)");
}

}  // namespace
}  // namespace talvo
