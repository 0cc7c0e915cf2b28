// The emulated process's kernel32 state, guest threads and the handlers the
// start-up path relies on, in one process set up as start-up leaves it.
#include <gtest/gtest.h>
#include <dirent.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cfenv>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include "runtime/core/dispatch.h"
#include "runtime/core/hle.h"
#include "runtime/core/tests/guest_stack.h"
#include "runtime/kernel32/kernel32.h"
#include "runtime/kernel32/tests/win32_rig.h"
#include "runtime/platform/platform.h"
#include "x87/x87.h"

#if defined(__has_feature)
#if __has_feature(address_sanitizer)
#define RT_ASAN 1
#include <sanitizer/asan_interface.h>
#endif
#endif

namespace talvo {
namespace {

using test::Push;

// Guest functions, as lifted code would be.
std::atomic<int> g_entries{0};
uint32_t g_seen_args[4];
uint32_t g_seen_sentinel = 0;
int g_seen_depth = -1;
uint32_t g_record_args = 0, g_thread_returns = 0, g_thread_exits = 0;

// One process as start-up leaves it (the emulated-function rig), with the
// guest functions these tests call.
class RuntimeKernel32 : public test::Win32Rig {
 protected:
  static void SetUpTestSuite() {
    Init();
    static bool done = [] {
      // cdecl, three arguments
      g_record_args = GuestFunction(0, [](Ctx& c) {
        g_seen_sentinel = Rd32(c.esp);
        for (int i = 0; i < 3; ++i) g_seen_args[i] = GArg(c, i);
        g_seen_depth = hle::t_hle_depth;
        return 0x5151u;
      });
      // A thread entry that writes its thread id where the argument points
      // and returns the argument + 1.
      g_thread_returns = GuestFunction(1, [](Ctx& c) {
        const uint32_t p = GArg(c, 0);
        Wr32(p, CurrentThread()->id);
        Wr32(p + 4, c.fs);
        g_entries++;
        return p + 1;
      });
      // A thread entry that leaves through ExitThread(7).
      g_thread_exits = GuestFunction(1, [](Ctx& c) {
        g_entries++;
        const uint32_t p = GArg(c, 0);
        Push(c, 7);
        Push(c, 0x401025);
        Dispatch(c, hle::ThunkFor("kernel32.dll", "ExitThread"), 0x401020);
        Wr32(p + 4, 0xBAD);  // never reached
        return 0u;
      });
      return true;
    }();
    (void)done;
  }
  static uint32_t Call(const char* name, std::initializer_list<uint32_t> args) { return K32(name, args); }

};

TEST_F(RuntimeKernel32, CommandLinesAndProcessHeap) {
  const std::string line = "\"C:\\Game\\game.exe\" -window";
  ASSERT_EQ(line.size(), 26u);
  EXPECT_EQ(GStr(Call("GetCommandLineA", {})), line);
  std::u16string wide(line.begin(), line.end());
  EXPECT_EQ(GWStr(Call("GetCommandLineW", {})), wide);

  const uint32_t heap = Call("GetProcessHeap", {});
  EXPECT_NE(heap, 0u);
  EXPECT_EQ(heap, g_proc->process_heap);
  EXPECT_EQ(Rd32(kPebAddress + kPebProcessHeap), heap);

  // HEAP_ZERO_MEMORY gives zeroed bytes even where a freed block lay.
  const uint32_t a = Call("HeapAlloc", {heap, 0, 64});
  ASSERT_NE(a, 0u);
  std::memset(GPtr(a), 0xEE, 64);
  EXPECT_EQ(Call("HeapFree", {heap, 0, a}), 1u);
  const uint32_t b = Call("HeapAlloc", {heap, 8, 64});
  ASSERT_NE(b, 0u);
  for (uint32_t i = 0; i < 64; ++i) ASSERT_EQ(Rd8(b + i), 0) << i;
  EXPECT_EQ(Call("HeapFree", {heap, 0, 0}), 1u);
  EXPECT_EQ(Call("HeapFree", {heap, 0, b}), 1u);
  testing::internal::CaptureStderr();
  EXPECT_EQ(Call("HeapFree", {heap, 0, b}), 0u);
  EXPECT_NE(testing::internal::GetCapturedStderr().find("not a live block"), std::string::npos);
}

TEST_F(RuntimeKernel32, EnvironmentBlocks) {
  const std::vector<std::string> initial = EnvironmentVars();
  static const char kBlock[] =
      "PATH=C:\\WINDOWS\\system32;C:\\WINDOWS\0SystemRoot=C:\\WINDOWS\0windir=C:\\WINDOWS\0"
      "TEMP=C:\\TEMP\0TMP=C:\\TEMP\0";  // and the literal's own NUL ends the block
  const std::string expect(kBlock, sizeof kBlock);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(GPtr(g_proc->environment_a)), expect.size()), expect);
  EXPECT_EQ(initial.size(), 5u);

  // Code page 1252 in the wide block: 0x80 is the euro sign.
  SetEnvironmentBlock({"A=\x80", "B=x"});
  const uint32_t w = g_proc->environment_w;
  const uint16_t units[] = {'A', '=', 0x20AC, 0, 'B', '=', 'x', 0, 0};
  for (size_t i = 0; i < 9; ++i) EXPECT_EQ(Rd16(w + 2 * uint32_t(i)), units[i]) << i;
  EXPECT_EQ(EnvironmentVars(), (std::vector<std::string>{"A=\x80", "B=x"}));
  SetEnvironmentBlock({});
  EXPECT_EQ(Rd8(g_proc->environment_a), 0);
  EXPECT_TRUE(EnvironmentVars().empty());
  SetEnvironmentBlock(initial);
}

TEST_F(RuntimeKernel32, GuestThreadsGetTheirStacksBlocksAndState) {
  // The suite's main thread was the first one created.
  Thread* main = CurrentThread();
  EXPECT_EQ(main->id, 0x100u);
  EXPECT_EQ(main->teb, 0x7FFDD000u);
  EXPECT_EQ(main->stack_high - main->stack_low, 0x100000u);

  struct Case {
    uint32_t request, size;
  } cases[] = {{0, 0x100000}, {0x40000, 0x100000}, {0x200000, 0x200000}};
  uint32_t id = 0, teb = 0;
  for (const Case& k : cases) {
    Thread* t = CreateGuestThread(k.request);
    if (id) {
      EXPECT_EQ(t->id, id + 4);
      EXPECT_EQ(t->teb, teb - 0x1000);
    }
    id = t->id;
    teb = t->teb;
    EXPECT_EQ(t->stack_high - t->stack_low, k.size) << k.request;
    EXPECT_EQ(t->stack_low % 0x10000, 0u);
    EXPECT_TRUE(g_proc->memory.IsCommitted(t->stack_low));
    EXPECT_TRUE(g_proc->memory.IsCommitted(t->stack_high - 1));
    EXPECT_EQ(t->ctx.esp, t->stack_high - 16);
    EXPECT_EQ(t->ctx.fs, t->teb);
    EXPECT_EQ(t->ctx.eflags, 0x202u);
    EXPECT_EQ(t->ctx.mxcsr, 0x1F80u);
    EXPECT_EQ(x87::ControlWord(t->ctx.fpu), 0x027F);
    EXPECT_EQ(t->self, t);
    EXPECT_EQ(Rd32(t->teb + 0x00), 0xFFFFFFFFu);
    EXPECT_EQ(Rd32(t->teb + 0x04), t->stack_high);
    EXPECT_EQ(Rd32(t->teb + 0x08), t->stack_low);
    EXPECT_EQ(Rd32(t->teb + 0x18), t->teb);
    EXPECT_EQ(Rd32(t->teb + 0x20), 0x1000u);
    EXPECT_EQ(Rd32(t->teb + 0x24), t->id);
    EXPECT_EQ(Rd32(t->teb + 0x30), 0x7FFDF000u);
    const uint32_t tls = Rd32(t->teb + 0x2C);
    ASSERT_NE(tls, 0u);
    for (uint32_t i = 0; i < 256; i += 4) EXPECT_EQ(Rd32(tls + i), 0u);
  }
}

TEST_F(RuntimeKernel32, CallGuestPushesArgumentsAndRestoresTheStack) {
  Ctx& c = C();
  const uint32_t esp = c.esp;
  hle::t_hle_depth = 3;
  EXPECT_EQ(CallGuest(c, g_record_args, {1, 2, 3}), 0x5151u);
  EXPECT_EQ(hle::t_hle_depth, 3);
  hle::t_hle_depth = 0;
  EXPECT_EQ(g_seen_sentinel, 0x7F0FFFF0u);
  EXPECT_EQ(g_seen_args[0], 1u);
  EXPECT_EQ(g_seen_args[1], 2u);
  EXPECT_EQ(g_seen_args[2], 3u);
  EXPECT_EQ(g_seen_depth, 0);
  EXPECT_EQ(c.esp, esp);
}

TEST_F(RuntimeKernel32, CreatedThreadsRunAndTheirHandlesSignalWhenTheyEnd) {
  const uint32_t heap = g_proc->process_heap;
  const uint32_t out = Call("HeapAlloc", {heap, 8, 32});
  const uint32_t tid_out = out + 16;
  g_entries = 0;

  const uint32_t h1 = Call("CreateThread", {0, 0, g_thread_returns, out, 0, tid_out});
  const uint32_t h2 = Call("CreateThread", {0, 0x10000, g_thread_exits, out + 8, 0, 0});
  ASSERT_NE(h1, 0u);
  ASSERT_NE(h2, h1);
  EXPECT_EQ(Call("WaitForSingleObject", {h1, 0xFFFFFFFFu}), 0u);
  EXPECT_EQ(Call("WaitForSingleObject", {h2, 0xFFFFFFFFu}), 0u);
  // A finished thread stays signalled.
  EXPECT_EQ(Call("WaitForSingleObject", {h1, 0}), 0u);
  EXPECT_EQ(g_entries.load(), 2);

  const uint32_t tid = Rd32(tid_out);
  EXPECT_GT(tid, 0x100u);
  EXPECT_EQ(Rd32(out), tid);  // the thread saw its own id
  EXPECT_NE(Rd32(out + 4), CurrentThread()->teb);
  EXPECT_EQ(Rd32(out + 12), 0u);  // ExitThread did not return to the guest

  EXPECT_EQ(Call("CloseHandle", {h1}), 1u);
  EXPECT_EQ(Call("CloseHandle", {h1}), 0u);
  EXPECT_EQ(LastError(), 6u);
  EXPECT_EQ(Call("WaitForSingleObject", {h1, 0}), 0xFFFFFFFFu);
  EXPECT_EQ(Call("CloseHandle", {h2}), 1u);

  // A stack the address space cannot hold fails the call, not the run.
  Wr32(CurrentThread()->teb + kTebLastError, 0);
  EXPECT_EQ(Call("CreateThread", {0, 0x7F000000, g_thread_returns, out, 0, 0}), 0u);
  EXPECT_EQ(LastError(), 8u);
}

std::atomic<int> g_service_state{0};  // 1 ok, 2 wrong state
void Service(Thread* t) {
  const bool host_state = CurrentThread() == t && hle::t_hle_depth == 1;
  g_seen_depth = -1;
  const uint32_t r = CallGuest(t->ctx, g_record_args, {4, 5, 6});
  const bool guest_state = r == 0x5151 && g_seen_depth == 0 && g_seen_args[2] == 6 && hle::t_hle_depth == 1;
  g_service_state = host_state && guest_state ? 1 : 2;
}

TEST_F(RuntimeKernel32, ServiceThreadsRunHostCodeAsTheirGuestThread) {
  Thread* t = CreateGuestThread(0);
  g_service_state = 0;
  StartServiceThread(t, Service);
  const uint64_t give_up = platform::MonotonicNs() + 10000000000ull;
  while (g_service_state == 0 && platform::MonotonicNs() < give_up) platform::SleepUntilNs(platform::MonotonicNs() + 1000000);
  EXPECT_EQ(g_service_state.load(), 1);
}

TEST_F(RuntimeKernel32, WaitsTimeOutOnUnfinishedThreads) {
  auto obj = std::make_shared<ThreadObject>();
  EXPECT_EQ(WaitObjects({obj.get()}, false, 0), 258u);
  EXPECT_EQ(WaitObjects({obj.get()}, false, 5), 258u);
  EXPECT_EQ(WaitObjects({}, true, 0), 0u);
  EXPECT_EQ(WaitObjects({}, false, 0), 258u);
  auto done = std::make_shared<ThreadObject>();
  done->finished = true;
  EXPECT_EQ(WaitObjects({obj.get(), done.get()}, false, 0), 1u);
  EXPECT_EQ(WaitObjects({obj.get(), done.get()}, true, 0), 258u);
}

TEST_F(RuntimeKernel32, StandardHandlesAndWrites) {
  const uint32_t out = Call("GetStdHandle", {uint32_t(-11)});
  EXPECT_EQ(Call("GetStdHandle", {uint32_t(-11)}), out);
  EXPECT_NE(Call("GetStdHandle", {uint32_t(-12)}), out);
  EXPECT_EQ(Call("GetStdHandle", {uint32_t(-13)}), 0xFFFFFFFFu);
  EXPECT_EQ(Call("GetStdHandle", {uint32_t(-9)}), 0xFFFFFFFFu);

  // WriteFile writes guest bytes to the object's descriptor.
  int fds[2];
  ASSERT_EQ(pipe(fds), 0);
  const uint32_t h = NewHandle(std::make_shared<StdIoObject>(fds[1]));
  const uint32_t buf = HeapAllocProcess(16, true);
  PutStr(buf, "hello");
  const uint32_t done = buf + 8;
  EXPECT_EQ(Call("WriteFile", {h, buf, 5, done, 0}), 1u);
  EXPECT_EQ(Rd32(done), 5u);
  Wr32(done, 99);
  EXPECT_EQ(Call("WriteFile", {h, buf, 0, done, 0}), 1u);
  EXPECT_EQ(Rd32(done), 0u);
  close(fds[1]);
  char got[16] = {};
  EXPECT_EQ(read(fds[0], got, sizeof got), 5);
  close(fds[0]);
  EXPECT_STREQ(got, "hello");
  // A handle without a descriptor.
  Wr32(CurrentThread()->teb + kTebLastError, 0);
  EXPECT_EQ(Call("WriteFile", {0x12345, buf, 5, done, 0}), 0u);
  EXPECT_EQ(LastError(), 6u);
}

void WriteFile(const std::string& path, const std::string& text) {
  MakeDirs(path.substr(0, path.rfind('/')));
  std::ofstream(path) << text;
}
std::string ReadFile(const std::string& path) {
  std::ifstream f(path);
  std::stringstream s;
  s << f.rdbuf();
  return s.str();
}

TEST_F(RuntimeKernel32, GuestPathsMapToTheInstallTreeOverlayAndDrive) {
  const std::string install = TmpDir() + "/install", data = DataDir();
  EXPECT_EQ(DataDir(), data);
  WriteFile(install + "/Data/Maps/One.map", "install");
  struct Case {
    const char* guest;
    PathAccess access;
    std::string host;
  } cases[] = {
      // Case-insensitive on a miss, mixed separators, "..", relative paths.
      {"c:/game/data/../DATA/maps\\one.MAP", PathAccess::Read, install + "/Data/Maps/One.map"},
      {"data\\maps\\one.map", PathAccess::Read, install + "/Data/Maps/One.map"},
      {"\\Game\\Data\\new.txt", PathAccess::Read, install + "/Data/new.txt"},
      {"C:\\Game\\Data\\new.txt", PathAccess::Write, data + "/install/Data/new.txt"},
      {"C:\\Other\\..\\..\\..\\x.txt", PathAccess::Read, data + "/drive_c/x.txt"},
      {"C:\\GameOther\\x", PathAccess::Read, data + "/drive_c/GameOther/x"},
      {"d:", PathAccess::Read, data + "/drive_c/drive_d"},
      // Drive-relative: from the current directory on its drive, else the root.
      {"c:data\\maps\\ONE.map", PathAccess::Read, install + "/Data/Maps/One.map"},
      {"D:x\\y", PathAccess::Read, data + "/drive_c/drive_d/x/y"},
      {"D:\\a\\b", PathAccess::Write, data + "/drive_c/drive_d/a/b"},
  };
  for (const Case& k : cases) EXPECT_EQ(HostPath(k.guest, k.access), k.host) << k.guest;
  // Writing into a folder the install tree has creates the overlay folder.
  struct stat st;
  EXPECT_EQ(stat((data + "/install/Data").c_str(), &st), 0);
  EXPECT_NE(stat((data + "/drive_c/drive_d/a").c_str(), &st), 0);

  // Read-write copies an install file into the overlay, under the install
  // tree's spelling, and reads see the copy.
  const std::string rw = HostPath("C:\\Game\\Data\\Maps\\one.map", PathAccess::ReadWrite);
  EXPECT_EQ(rw, data + "/install/Data/Maps/One.map");
  EXPECT_EQ(ReadFile(rw), "install");
  // The copy went through a temporary file that is gone.
  size_t entries = 0;
  if (DIR* d = opendir((data + "/install/Data/Maps").c_str())) {
    while (dirent* e = readdir(d)) entries += e->d_name[0] != '.';
    closedir(d);
  }
  EXPECT_EQ(entries, 1u);
  WriteFile(rw, "changed");
  EXPECT_EQ(HostPath("C:\\Game\\Data\\Maps\\one.map", PathAccess::Read), rw);
  EXPECT_EQ(ReadFile(install + "/Data/Maps/One.map"), "install");
}

// The XDG Base Directory Specification: "If $XDG_DATA_HOME is either not set
// or empty, a default equal to $HOME/.local/share should be used." and "All
// paths set in these environment variables must be absolute. If an
// implementation encounters a relative path in any of these variables it
// should consider the path invalid and ignore it." macOS keeps the home
// folder's Library/Application Support.
TEST(RuntimeProcess, DataDirFollowsXdgThenHome) {
  test::Proc();
  const std::string name = g_proc->config.name;
#ifdef __APPLE__
  const std::string host = "/Library/Application Support/";
#else
  const std::string host = "/.local/share/";
#endif
  const passwd* pw = getpwuid(getuid());
  ASSERT_NE(pw, nullptr);
  const std::string account = pw->pw_dir;
  const char* xdg = std::getenv("XDG_DATA_HOME");
  const char* home = std::getenv("HOME");
  const std::string saved_xdg = xdg ? xdg : "", saved_home = home ? home : "";
  struct Case {
    const char* xdg;
    const char* home;
    std::string want;
  } cases[] = {
      {"/x/share", "/home/u", "/x/share/" + name},
      {"", "/home/u", "/home/u" + host + name},
      {"x/share", "/home/u", "/home/u" + host + name},
      {nullptr, "/home/u", "/home/u" + host + name},
      // Without a usable HOME, the password database's home folder.
      {nullptr, "", account + host + name},
      {nullptr, "home/u", account + host + name},
      {nullptr, nullptr, account + host + name},
  };
  for (const Case& k : cases) {
    k.xdg ? setenv("XDG_DATA_HOME", k.xdg, 1) : unsetenv("XDG_DATA_HOME");
    k.home ? setenv("HOME", k.home, 1) : unsetenv("HOME");
    EXPECT_EQ(DataDir(), k.want) << (k.xdg ? k.xdg : "(unset)") << " " << (k.home ? k.home : "(unset)");
  }
  xdg ? setenv("XDG_DATA_HOME", saved_xdg.c_str(), 1) : unsetenv("XDG_DATA_HOME");
  home ? setenv("HOME", saved_home.c_str(), 1) : unsetenv("HOME");
}

TEST(RuntimeProcess, MakeDirsCreatesEveryLevelAndIgnoresExisting) {
  char tmpl[] = "/tmp/rt_mkdirs_XXXXXX";
  const std::string root = mkdtemp(tmpl);
  MakeDirs(root + "/a/b/c");
  MakeDirs(root + "/a/b/c");
  struct stat st;
  ASSERT_EQ(stat((root + "/a/b/c").c_str(), &st), 0);
  EXPECT_TRUE(S_ISDIR(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0755u & ~[] { mode_t m = umask(0); umask(m); return m; }());
}

// ---- Platform layer.

std::atomic<uintptr_t> g_frame_address{0};
void NoteFrame() {
  int local;
  g_frame_address = reinterpret_cast<uintptr_t>(&local);
}

TEST(RuntimePlatform, RunOnStackRunsOnTheGivenStackAndReturns) {
  std::vector<char> stack(1 << 20);
  platform::RunOnStack(stack.data(), stack.size(), NoteFrame);
  const uintptr_t lo = reinterpret_cast<uintptr_t>(stack.data());
  EXPECT_GE(g_frame_address.load(), lo);
  EXPECT_LT(g_frame_address.load(), lo + stack.size());
}

// An exception thrown on the given stack clears the sanitizer's poison of
// the frames it leaves, as on a thread's own stack: the sanitizer must be
// told which stack runs, or it keeps the poison and reports later frames
// there as overflows.
std::atomic<uintptr_t> g_deep_lo{0}, g_deep_hi{0};
std::atomic<bool> g_poison_left{false};
[[gnu::noinline]] void Deep(int n) {
  volatile char pad[64];
  pad[0] = char(n);
  if (n == 8) g_deep_hi = reinterpret_cast<uintptr_t>(&pad[0]);
  if (n == 0) {
    g_deep_lo = reinterpret_cast<uintptr_t>(&pad[0]);
    throw n;
  }
  Deep(n - 1);
  pad[1] = pad[0];  // not a tail call: every frame stays
}
void ThrowThroughFrames() {
  try {
    Deep(8);
  } catch (int) {
  }
#ifdef RT_ASAN
  g_poison_left = __asan_region_is_poisoned(reinterpret_cast<void*>(g_deep_lo.load()),
                                            g_deep_hi.load() - g_deep_lo.load()) != nullptr;
#endif
}

TEST(RuntimePlatform, AnExceptionOnTheGivenStackLeavesNoSanitizerPoison) {
#ifndef RT_ASAN
  GTEST_SKIP() << "checks AddressSanitizer's view of the stack: the sanitized build runs it";
#endif
  std::vector<char> stack(1 << 20);
  platform::RunOnStack(stack.data(), stack.size(), ThrowThroughFrames);
  EXPECT_LT(g_deep_lo.load(), g_deep_hi.load());
  EXPECT_FALSE(g_poison_left.load());
}

TEST(RuntimePlatform, SleepUntilReachesTheDeadline) {
  for (uint64_t delay : {0ull, 1000000ull, 3000000ull}) {
    const uint64_t deadline = platform::MonotonicNs() + delay;
    platform::SleepUntilNs(deadline);
    EXPECT_GE(platform::MonotonicNs(), deadline);
  }
  platform::SleepUntilNs(0);  // a deadline in the past returns at once
}

TEST(RuntimePlatform, FramePacerStepsByPeriodAndReanchorsWhenLate) {
  FramePacer p;
  p.Wait(60);
  const uint64_t first = p.next_deadline;
  EXPECT_EQ(p.period, 16666667u);
  p.Wait(60);
  EXPECT_EQ(p.next_deadline, first + 16666667u);
  EXPECT_GE(platform::MonotonicNs(), first);  // it slept to the deadline
  // More than a period late: a new anchor, no sleep.
  p.next_deadline -= 100000000;
  const uint64_t before = platform::MonotonicNs();
  p.Wait(60);
  EXPECT_GE(p.next_deadline, before + 16666667u);
  // A changed rate re-anchors as well; no rate clears the deadline.
  p.Wait(30);
  EXPECT_EQ(p.period, 33333333u);
  p.Wait(0);
  EXPECT_EQ(p.next_deadline, 0u);
  p.Wait(std::nan(""));
  EXPECT_EQ(p.next_deadline, 0u);
}

TEST(RuntimePlatform, ProcessorCountIsClamped) {
  const struct {
    unsigned host;
    uint32_t guest;
  } cases[] = {{0, 2}, {1, 2}, {2, 2}, {3, 3}, {4, 4}, {7, 7}, {8, 8}, {9, 8}, {128, 8}};
  for (const auto& c : cases) EXPECT_EQ(GuestProcessorCountFor(c.host), c.guest) << c.host;
  EXPECT_EQ(GuestProcessorCount(), GuestProcessorCountFor(std::thread::hardware_concurrency()));
}

TEST(RuntimePlatformDeath, HostFloatingPointChangesEndTheRun) {
  CheckHostFp();  // the default passes
  EXPECT_EXIT(
      {
        fesetround(FE_UPWARD);
        CheckHostFp();
      },
      testing::ExitedWithCode(3), "host floating-point environment: rounding mode is not to nearest");
#if defined(__x86_64__)
  EXPECT_EXIT(
      {
        uint32_t m = 0x1F80 | 0x8000;  // flush to zero
        __asm__ volatile("ldmxcsr %0" : : "m"(m));
        CheckHostFp();
      },
      testing::ExitedWithCode(3), "host floating-point environment: FPCR is not the default");
#endif
}

}  // namespace
}  // namespace talvo
