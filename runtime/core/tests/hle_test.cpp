/*
 * Exercises the layer that binds imported functions to thunk addresses and serves calls to them
 * with C++ handlers. The static registrars fill the handler table before the tests run; a test
 * then gets a thunk for a DLL and function name, pushes arguments and a return address on a guest
 * stack, and enters through Dispatch or CallThunk, which runs the handler and puts its result in
 * eax. Handlers report back through the globals g_seen, g_inside and g_leave, which the tests
 * reset before use. Cases expected to end the process run in death-test children, so neither the
 * exit nor a used-up thunk region reaches the other tests.
 */
#include "runtime/core/hle.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdio>
#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <string>
#include <vector>

#include "image/log.h"
#include "runtime/core/dispatch.h"
#include "runtime/core/tests/guest_stack.h"

namespace talvo {
namespace {

using test::Push;

uint32_t Sum3(Ctx& c) { return hle::Arg(c, 0) + hle::Arg(c, 1) + hle::Arg(c, 2); }
uint32_t Seven(Ctx&) { return 7; }
uint32_t FirstArg(Ctx& c) { return hle::Arg(c, 0); }

// The call state as it stands while a handler runs. It must be copied inside the handler, because
// the values are put back once the call returns.
struct Seen {
  int depth;
  const char* name;
  uint32_t ret;
};
std::vector<Seen> g_seen;
uint32_t Observe(Ctx&) {
  g_seen.push_back({hle::t_hle_depth, t_wd_hle_name, t_wd_hle_ret});
  return 0;
}
// The second value arrives as ebp in the catching test, which uses it to tell that this very
// exception came through.
uint32_t Throw(Ctx&) { throw GuestResume{0x401000, 0x1234, 0x401005}; }

// Calls itself once through its own thunk: ddraw handlers hold a recursive
// process-wide mutex, which a nested call on the same thread takes again.
uint32_t DirectDrawCreate(Ctx& c) {
  Observe(c);
  // Only a first argument of 1 nests. The inner call gets three zeros, so it records its state and
  // returns, and the thunk call removes all 16 bytes pushed here.
  if (hle::Arg(c, 0) == 1) {
    Push(c, 0);
    Push(c, 0);
    Push(c, 0);
    Push(c, 0x401111);
    hle::CallThunk(c, hle::ImportThunk("DDRAW.DLL", "DirectDrawCreate"));
  }
  return 0;
}
uint32_t MessageBoxA(Ctx&) { return 1; }

// A graphics call that stays inside its handler until told to leave.
std::atomic<int> g_inside{0};
std::atomic<bool> g_leave{false};
uint32_t DirectDrawEnumerateA(Ctx&) {
  // Counts entries and is never decremented: 1 means that a second caller has not got in yet, and
  // 2 that both have been served.
  g_inside.fetch_add(1);
  while (!g_leave.load()) std::this_thread::yield();
  return 0;
}

// The third argument is the number of stack arguments the call removes; -1 leaves them to the
// caller. Registrars in one source file are constructed in the order written, which the two
// entries for Replaced rely on.
hle::Registrar r1("testdll.dll", "Sum3", 3, Sum3);
hle::Registrar r2("testdll.dll", "Seven", 0, Seven);
hle::Registrar r3("testdll.dll", "Variadic", -1, FirstArg);
hle::Registrar r4("testdll.dll", "Observe", 2, Observe);
hle::Registrar r5("testdll.dll", "Throw", 2, Throw);
hle::Registrar r6("ddraw.dll", "DirectDrawCreate", 3, DirectDrawCreate);
hle::Registrar r10("ddraw.dll", "DirectDrawEnumerateA", 2, DirectDrawEnumerateA);
hle::Registrar r7("user32.dll", "MessageBoxA", 4, MessageBoxA);
hle::Registrar r8("testdll.dll", "Replaced", 1, Seven);
hle::Registrar r9("testdll.dll", "Replaced", 2, FirstArg);  // the later one wins
// Names a DLL exports without a handler: ProcAddress still gives them a thunk, and only calling it
// is fatal.
hle::Exports e1("opengl32.dll", {"glFakeExport", "glOtherFake"});

// Calls a thunk the way lifted code does: arguments, return address, then
// Dispatch; returns eax.
uint32_t CallImport(Ctx& c, uint32_t thunk, std::vector<uint32_t> args, uint32_t ret = 0x401234) {
  // Pushed last to first, so that argument 0 ends up directly above the return address.
  for (auto it = args.rbegin(); it != args.rend(); ++it) Push(c, *it);
  Push(c, ret);
  // A near call with a 32-bit displacement is five bytes long, so ret - 5 is where the call
  // instruction would start.
  Dispatch(c, thunk, ret - 5);
  return c.eax;
}

TEST(RuntimeHle, NormaliseDll) {
  struct Case {
    const char* in;
    const char* out;
  } cases[] = {
      {"KERNEL32.DLL", "kernel32.dll"},
      {"C:\\WINDOWS\\system32\\kernel32", "kernel32.dll"},
      {"sub/dir\\WSOCK32", "wsock32.dll"},
      {"a\\b/Foo.Bar", "foo.bar"},
      {"opengl32.dll", "opengl32.dll"},
  };
  for (const Case& c : cases) EXPECT_EQ(hle::NormaliseDll(c.in), c.out) << c.in;
}

TEST(RuntimeHle, ThunksAreSharedPerNormalisedPairButThunkForTakesNamesAsGiven) {
  const uint32_t a = hle::ImportThunk("KERNEL32.DLL", "GetTickCount");
  EXPECT_EQ(hle::ImportThunk("C:\\WINDOWS\\system32\\kernel32", "GetTickCount"), a);
  EXPECT_EQ(hle::ThunkFor("kernel32.dll", "GetTickCount"), a);
  EXPECT_EQ(a % 16, 0u);
  EXPECT_GE(a, 0x7F000000u);
  // ThunkFor does not normalise: the capital K makes this a different pair with a slot of its own.
  const uint32_t b = hle::ThunkFor("Kernel32.dll", "GetTickCount");
  EXPECT_NE(b, a);
  EXPECT_NE(hle::ImportThunk("kernel32.dll", "GetTickcount"), a);  // names are exact
}

TEST(RuntimeHle, ThreadsBindingTheSamePairsGetTheSameSlots) {
  constexpr int kThreads = 4, kNames = 500;
  std::vector<std::vector<uint32_t>> got(kThreads, std::vector<uint32_t>(kNames));
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kNames; ++i) {
        // Odd threads bind the names backwards, and threads 2 and 3 spell the DLL differently, so
        // both spellings are bound in both orders at once. Each thread writes only its own row of
        // got, which therefore needs no lock.
        const int n = t % 2 ? kNames - 1 - i : i;
        got[t][n] = hle::ImportThunk(t < 2 ? "RACE.DLL" : "c:\\x\\race", "F" + std::to_string(n));
      }
    });
  for (auto& th : threads) th.join();
  std::vector<uint32_t> all = got[0];
  // Sorting puts equal addresses side by side, so adjacent_find would find two names that share a
  // slot.
  std::sort(all.begin(), all.end());
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  for (int t = 1; t < kThreads; ++t) EXPECT_EQ(got[t], got[0]);
}

TEST(RuntimeHle, CallRemovesReturnAddressAndStackArgumentsAndSetsEax) {
  struct Case {
    const char* name;
    std::vector<uint32_t> args;
    // pop is the bytes taken off the stack: 4 for the return address and 4 for each declared
    // argument, so Sum3 gives 4 + 3 * 4 = 16.
    uint32_t eax, pop;
  } cases[] = {
      {"Sum3", {1, 2, 3}, 6, 16},
      {"Seven", {}, 7, 4},
      {"Variadic", {42, 43}, 42, 4},  // caller-cleaned: only the return address
      {"Replaced", {9, 10}, 9, 12},
  };
  for (const Case& k : cases) {
    Ctx c = test::FreshCtx();
    c.ecx = 0x55;
    const uint32_t thunk = hle::ImportThunk("TestDll", k.name);
    for (auto it = k.args.rbegin(); it != k.args.rend(); ++it) Push(c, *it);
    Push(c, 0x401234);
    // Taken after the return address is pushed, so the difference below includes it.
    const uint32_t esp = c.esp;
    hle::CallThunk(c, thunk);
    EXPECT_EQ(c.eax, k.eax) << k.name;
    EXPECT_EQ(c.esp - esp, k.pop) << k.name;
    EXPECT_EQ(c.ecx, 0x55u) << k.name;
  }
}

TEST(RuntimeHle, CallStateIsSetForTheHandlerAndRestoredAfterItOrAnException) {
  Ctx c = test::FreshCtx();
  g_seen.clear();
  t_wd_hle_name = "outer";
  t_wd_hle_ret = 0xAAAA;
  CallImport(c, hle::ImportThunk("testdll", "Observe"), {1, 2}, 0x401234);
  ASSERT_EQ(g_seen.size(), 1u);
  EXPECT_EQ(g_seen[0].depth, 1);
  EXPECT_STREQ(g_seen[0].name, "Observe");
  EXPECT_EQ(g_seen[0].ret, 0x401234u);
  EXPECT_EQ(hle::t_hle_depth, 0);
  EXPECT_STREQ(t_wd_hle_name, "outer");

  // A resume thrown through the call leaves eax and esp alone.
  Push(c, 0);
  Push(c, 0);
  Push(c, 0x402000);
  const uint32_t esp = c.esp;
  c.eax = 0x99;
  bool caught = false;
  try {
    hle::CallThunk(c, hle::ImportThunk("testdll", "Throw"));
  } catch (const GuestResume& r) {
    caught = r.ebp == 0x1234;
  }
  EXPECT_TRUE(caught);
  EXPECT_EQ(hle::t_hle_depth, 0);
  EXPECT_STREQ(t_wd_hle_name, "outer");
  EXPECT_EQ(t_wd_hle_ret, 0xAAAAu);
  // The arguments and return address are still on the stack here, so the nested case below takes
  // its own starting esp.
  EXPECT_EQ(c.esp, esp);
  EXPECT_EQ(c.eax, 0x99u);

  // Nested graphics calls on one thread.
  g_seen.clear();
  const uint32_t before = c.esp;
  CallImport(c, hle::ImportThunk("ddraw", "DirectDrawCreate"), {1, 0, 0}, 0x403000);
  ASSERT_EQ(g_seen.size(), 2u);
  EXPECT_EQ(g_seen[1].depth, 2);
  EXPECT_EQ(g_seen[1].ret, 0x401111u);
  EXPECT_EQ(c.esp, before);
  // These outlive the test, so they are cleared for the ones that follow.
  t_wd_hle_name = nullptr;
  t_wd_hle_ret = 0;
}

TEST(RuntimeHle, GraphicsHandlersRunOneThreadAtATime) {
  const uint32_t thunk = hle::ImportThunk("ddraw.dll", "DirectDrawEnumerateA");
  // Each thread gets its own part of the guest stack, so their pushes do not overwrite each other.
  auto call = [thunk](uint32_t stack) {
    Ctx c = test::FreshCtx();
    c.esp = stack;
    CallImport(c, thunk, {0, 0});
  };
  g_inside = 0;
  g_leave = false;
  std::thread first(call, test::kStackTop - 0x100);
  while (g_inside.load() == 0) std::this_thread::yield();
  std::thread second(call, test::kStackTop - 0x8000);
  // The second call must wait for the first to leave the graphics mutex.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(g_inside.load(), 1);
  g_leave = true;
  first.join();
  second.join();
  EXPECT_EQ(g_inside.load(), 2);
}

TEST(RuntimeHleDeath, CallsThatCannotBeServedEndTheRun) {
  // The messages are regular expressions, hence the escaped parentheses. Thunks are 16 bytes
  // apart, so adding 4 gives an address inside a slot, ending in 4, that is no thunk itself.
  struct Case {
    uint32_t thunk;
    const char* message;
  } cases[] = {
      {0x7F0FFFF0, "FATAL: call to unknown thunk 7F0FFFF0 \\(return address 00401234\\)"},
      {hle::ImportThunk("user32.dll", "MessageBoxA") + 4, "FATAL: call to unknown thunk 7F0[0-9A-F]{4}4 "},
      {0x7F0FFFE0, "FATAL: call to unknown thunk 7F0FFFE0"},  // never handed out here
      {hle::ImportThunk("KERNEL32.dll", "NoSuchFunction"),
       "FATAL: unimplemented import kernel32.dll!NoSuchFunction called \\(return address 00401234\\)"},
      {hle::ThunkFor("User32.dll", "MessageBoxA"),
       "FATAL: unimplemented import User32.dll!MessageBoxA called"},
  };
  for (const Case& k : cases) {
    EXPECT_EXIT(
        {
          Ctx c = test::FreshCtx();
          CallImport(c, k.thunk, {1}, 0x401234);
        },
        ::testing::ExitedWithCode(3), k.message);
  }
}

TEST(RuntimeHleDeath, TheThunkRegionHoldsExactly65535Slots) {
  EXPECT_EXIT(
      {
        uint32_t last = 0;
        for (int i = 0; last != 0x7F0FFFE0; ++i) {
          // Earlier bindings may already hold slots, so the loop runs to the last address instead
          // of counting. From 0x7F000000 to 0x7F0FFFE0 in steps of 16 there are 0xFFFE + 1 = 65535
          // slots. Exit code 1 means a gap and 2 that one slot too many was given out.
          const uint32_t a = hle::ThunkFor("exhaust.dll", std::to_string(i));
          if (a != last + 16 && last != 0) _exit(1);
          last = a;
        }
        hle::ThunkFor("exhaust.dll", "one too many");
        _exit(2);
      },
      ::testing::ExitedWithCode(3), "FATAL: thunk region exhausted");
}

TEST(RuntimeHle, ModuleHandlesAndProcAddress) {
  struct Case {
    const char* dll;
    uint32_t handle;
  } cases[] = {
      {"KERNEL32.DLL", 0x70000000}, {"user32", 0x70010000},         {"C:\\x\\opengl32.dll", 0x700F0000},
      {"mswsock.dll", 0x70100000},  {"binkw32.dll", 0x700A0000},    {"foo.dll", 0},
  };
  for (const Case& c : cases) EXPECT_EQ(hle::ModuleHandle(c.dll), c.handle) << c.dll;

  const uint32_t bound = hle::ImportThunk("USER32.DLL", "MessageBoxA");
  EXPECT_EQ(hle::ProcAddress(0x70010000, "MessageBoxA"), bound);
  EXPECT_EQ(hle::ProcAddress(0x7001BEEF, "MessageBoxA"), bound);  // low half ignored
  const uint32_t gl = hle::ProcAddress(0x700F0000, "glFakeExport");
  EXPECT_NE(gl, 0u);
  EXPECT_EQ(hle::ThunkFor("opengl32.dll", "glFakeExport"), gl);

  // The first two lie just below kernel32.dll's handle and one step above mswsock.dll's.
  for (uint32_t handle : {0x6FFF0000u, 0x70110000u, 0u, 0xFFFF0000u})
    EXPECT_EQ(hle::ProcAddress(handle, "MessageBoxA"), 0u) << std::hex << handle;

  ::testing::internal::CaptureStderr();
  EXPECT_EQ(hle::ProcAddress(0x70000000, "NotAFunction"), 0u);
  EXPECT_EQ(::testing::internal::GetCapturedStderr(),
            "warning: GetProcAddress(kernel32.dll, NotAFunction): not implemented, returning NULL\n");
}

TEST(RuntimeHleDeath, ExportedNameWithoutHandlerIsUnimplementedWhenCalled) {
  EXPECT_EXIT(
      {
        Ctx c = test::FreshCtx();
        CallImport(c, hle::ProcAddress(0x700F0000, "glOtherFake"), {});
      },
      ::testing::ExitedWithCode(3), "unimplemented import opengl32.dll!glOtherFake called");
}

// Runs calls with TRACE on in a child process (the filter is read once per
// process) and compares what reached stderr.
void ExpectTrace(const char* filter, const std::string& expected) {
  // The temporary file and descriptor 2 share one file offset after dup2, so ftell gives the
  // number of bytes traced. The child exits with 0 on a match, 1 on a difference and 2 on a short
  // read.
  EXPECT_EXIT(
      {
        if (filter)
          setenv("RTCORE_TRACE_FILTER", filter, 1);
        else
          unsetenv("RTCORE_TRACE_FILTER");
        Thread t{};
        t.id = 0x104;
        t_current = &t;
        Ctx c = test::FreshCtx();
        // gtest already captures this child's stderr; take it into a file.
        FILE* out = tmpfile();
        fflush(stderr);
        const int saved = dup(2);
        dup2(fileno(out), 2);
        g_trace = true;
        CallImport(c, hle::ImportThunk("testdll", "Sum3"), {0x10, 0x20, 0xABC}, 0x401234);
        CallImport(c, hle::ImportThunk("user32", "MessageBoxA"), {0, 1, 2, 3}, 0x405678);
        hle::ImportThunk("user32", "NoHandlerHere");
        g_trace = false;
        fflush(stderr);
        dup2(saved, 2);
        std::string got(size_t(ftell(out)), '\0');
        rewind(out);
        if (fread(got.data(), 1, got.size(), out) != got.size()) _exit(2);
        if (got != expected) {
          // Descriptor 2 is restored by now, so this reaches gtest's failure report.
          fprintf(stderr, "got:\n%s", got.c_str());
          _exit(1);
        }
        _exit(0);
      },
      ::testing::ExitedWithCode(0), "");
}

TEST(RuntimeHleDeath, TraceLinesFollowTheFilter) {
  // Numbers are printed in hexadecimal without a prefix: 10 + 20 + ABC = AEC.
  const std::string sum =
      "[0104] testdll.dll!Sum3(10, 20, ABC) from 00401234\n"
      "[0104]   -> AEC\n";
  const std::string box =
      "[0104] user32.dll!MessageBoxA(0, 1, 2, 3) from 00405678\n"
      "[0104]   -> 1\n";
  // Expected under every filter below, even one that matches neither call.
  const std::string unbound = "hle: import user32.dll!NoHandlerHere has no handler\n";
  ExpectTrace(nullptr, sum + box + unbound);
  ExpectTrace("", sum + box + unbound);
  ExpectTrace("user32.dll!Message", box + unbound);
  ExpectTrace("user32.dll!Peek", unbound);
}

TEST(RuntimeHle, GuestStringsAndCountedBuffers) {
  test::EnsureScratch();
  const uint32_t a = test::kScratch + 0x1000;
  EXPECT_EQ(GStr(0), "");
  EXPECT_EQ(GWStr(0), u"");
  PutStr(a, "abc");
  EXPECT_EQ(GStr(a), "abc");
  PutWStr(a, "a\xE9");
  EXPECT_EQ(Rd16(a + 2), 0x00E9);
  EXPECT_EQ(Rd16(a + 4), 0);
  EXPECT_EQ(GWStr(a), u"a\u00E9");
  // An unaligned write over the string: the bytes become 61 44 33 22 11 and then zeros, which read
  // as a little-endian 64-bit value give the number below.
  Wr32(a + 1, 0x11223344);
  EXPECT_EQ(Rd8(a + 1), 0x44);
  EXPECT_EQ(Rd64(a), 0x0000001122334461ull);

  Thread t{};
  t.teb = test::kTeb;
  Wr32(t.teb + kTebLastError, 0);
  t_current = &t;
  // When the buffer is too small, CopyOut returns the size needed, 4 for "abc" with its
  // terminator; when it fits, the length 3. PutCounted returns 4 for size 0 or a fit, but 0 with
  // last error 122 for size 3. Sizes count characters, so the wide case fills 8 bytes.
  struct Case {
    bool counted, wide;
    uint32_t size, result, last_error;
    const char* bytes;  // expected buffer contents ("" when untouched)
    uint32_t nbytes;
  } cases[] = {
      {false, false, 3, 4, 0, "", 0},
      {false, false, 4, 3, 0, "abc\0", 4},
      {true, false, 0, 4, 0, "", 0},
      {true, false, 3, 0, 122, "", 0},
      {true, false, 4, 4, 0, "abc\0", 4},
      {true, true, 4, 4, 0, "a\0b\0c\0\0\0", 8},
  };
  for (const Case& k : cases) {
    std::memset(GPtr(a), 0xEE, 16);
    Wr32(t.teb + kTebLastError, 0);
    const uint32_t r = k.counted ? hle::PutCounted(a, k.size, "abc", k.wide) : hle::CopyOut(a, k.size, "abc");
    EXPECT_EQ(r, k.result) << k.counted << k.wide << k.size;
    EXPECT_EQ(Rd32(t.teb + kTebLastError), k.last_error) << k.size;
    if (k.nbytes)
      EXPECT_EQ(std::memcmp(GPtr(a), k.bytes, k.nbytes), 0) << k.size;
    // The byte after the expected output must keep its fill; with nbytes 0 this is the first byte,
    // which shows that nothing was written.
    EXPECT_EQ(Rd8(a + k.nbytes), 0xEE) << k.size;
  }
  // t is local, so the pointer must not outlive it.
  t_current = nullptr;
  hle::SetLastError(5);  // no guest thread: nothing to write
  EXPECT_EQ(Rd32(t.teb + kTebLastError), 0u);
}

}  // namespace
}  // namespace talvo
