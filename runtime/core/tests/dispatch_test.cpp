/*
 * Calls the dispatcher, the resume loop, address naming and the runtime entry points straight from
 * C++, with hand-written functions standing in for lifted code. One guest process is shared by the
 * RuntimeDispatch tests: the suite set-up fills in its images, registers the row table and then
 * runs InitDispatch, and the tests send guest addresses through the result. Fatal paths run in the
 * child process of EXPECT_EXIT and must end with status 3, so what they do to the shared process
 * never reaches the next test. The RuntimeEntryPoints tests need none of that set-up and build
 * their own contexts.
 */
#include "runtime/core/dispatch.h"

#include <gtest/gtest.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <string>
#include <thread>

#include "runtime/core/hle.h"
#include "runtime/core/tests/guest_stack.h"

namespace talvo {
namespace {

using test::Push;

// A small executable and one lifted DLL, described as the loader would
// leave them: the code tables come from their executable sections.
constexpr uint32_t kExeBase = 0x400000, kText = 0x401000, kTextSize = 0x2000;
constexpr uint32_t kDllBase = 0x10000000, kDllText = 0x10001000;
// The frame mark of the resume tests: Resume goes on with a thrown GuestResume that carries the
// same ebp and lets one with another ebp pass to its caller.
constexpr uint32_t kResumeEbp = 0x0012FF00;

// Section addresses are absolute here, not relative to the base. The data section starts 0x4000
// after the code, so for the executable code covers 0x401000 to 0x403000 and data begins at
// 0x405000; tests that need a gap or a neighbour of the code rely on this.
PeImage MakeImage(uint32_t base, uint32_t text, uint32_t text_size, uint32_t entry) {
  PeImage img;
  img.base = img.preferred_base = base;
  img.size = 0x10000;
  img.entry = entry;
  img.sections.push_back({".text", text, text_size, 0x60000020});
  img.sections.push_back({".data", text + 0x4000, 0x1000, 0xC0000040});
  return img;
}

void AddOne(Ctx& c) { c.eax += 1; }
// Pops the return address without touching eax. Its row at 0x401010 is overridden by a later one,
// so running it by mistake shows as an eax that did not grow.
void Ret(Ctx& c) { c.esp += 4; }
void DllMain(Ctx& c) { c.eax = 0xD11; }
// Callers of an import: push an argument and call through Dispatch, the
// way lifted code calls through an import slot.
void CallsImport(Ctx& c) {
  Push(c, 5);
  Push(c, 0x401105);
  Dispatch(c, hle::ImportThunk("testdisp.dll", "Double"), 0x401100);
}
// A chain of resumes to the same frame, and one to another frame.
void ResumeA(Ctx& c) { throw GuestResume{0x401210, kResumeEbp, 0x401203}; }
// Sets eax instead of adding to it, so the final sum shows that this step ran before ResumeC.
void ResumeB(Ctx& c) {
  c.eax = 1;
  throw GuestResume{0x401220, kResumeEbp, 0x401213};
}
void ResumeC(Ctx& c) { c.eax += 10; }
void Foreign(Ctx& c) { throw GuestResume{0x401000, 0x99, 0x401233}; }

uint32_t Double(Ctx& c) { return 2 * hle::Arg(c, 0); }
// The 1 is the argument count: the thunk removes the return address and one argument, 8 bytes, and
// leaves the result in eax.
hle::Registrar reg("testdisp.dll", "Double", 1, Double);

const LiftedFn kRows[] = {
    {0x401000, AddOne}, {0x401010, Ret},      {0x401100, CallsImport}, {0x401200, ResumeA},
    {0x401210, ResumeB}, {0x401220, ResumeC}, {0x401230, Foreign},     {kDllText, DllMain},
    {0x401010, AddOne},  // a later row for the same address wins
    {0x300000, Ret},     // outside every image: ignored
};

class RuntimeDispatch : public ::testing::Test {
 protected:
  // InitDispatch comes last because it builds its tables from both the images' executable sections
  // and the registered rows. A test that changes either has to call it again.
  static void SetUpTestSuite() {
    GuestProcess& p = test::Proc();
    p.exe = MakeImage(kExeBase, kText, kTextSize, 0x401000);
    p.modules.clear();
    Module m;
    m.name = "helper.dll";
    m.base = kDllBase;
    m.image = MakeImage(kDllBase, kDllText, 0x1000, kDllText);
    p.modules.push_back(std::move(m));
    RegisterLiftedFunctions(kRows, sizeof kRows / sizeof kRows[0]);
    InitDispatch();
  }
};

TEST_F(RuntimeDispatch, TargetsReachLiftedFunctionsAndThunks) {
  Ctx c = test::FreshCtx();
  Dispatch(c, 0x401000, 0);
  EXPECT_EQ(c.eax, 1u);
  Dispatch(c, 0x401010, 0);
  EXPECT_EQ(c.eax, 2u);
  Dispatch(c, kDllText, 0);
  EXPECT_EQ(c.eax, 0xD11u);
  // CallsImport pushes 8 bytes and never pops them itself, so an unchanged esp afterwards proves
  // that the thunk cleaned up. The result is 2 * 5 = 10.
  const uint32_t esp = c.esp;
  Dispatch(c, 0x401100, 0);
  EXPECT_EQ(c.eax, 10u);
  EXPECT_EQ(c.esp, esp);  // the thunk popped the return address and argument
}

TEST_F(RuntimeDispatch, ResumeFollowsResumesOfItsOwnFrameOnly) {
  Ctx c = test::FreshCtx();
  c.eax = 0;
  // The chain is 0x401200, 0x401210, 0x401220: ResumeA throws, ResumeB sets eax to 1 and throws,
  // ResumeC adds 10 and returns, which gives 11.
  Resume(c, GuestResume{0x401200, kResumeEbp, 0x401100});
  EXPECT_EQ(c.eax, 11u);
  bool passed_on = false;
  try {
    Resume(c, GuestResume{0x401230, kResumeEbp, 0x401100});
  } catch (const GuestResume& r) {
    passed_on = r.ebp == 0x99 && r.target == 0x401000;
  }
  EXPECT_TRUE(passed_on);
}

TEST_F(RuntimeDispatch, WhereNamesTheImage) {
  struct Case {
    uint32_t address;
    const char* text;
  } cases[] = {
      {0x401234, "00401234 (app.exe+0x1234)"},
      {kExeBase, "00400000 (app.exe+0x0)"},
      {kDllText + 0x10, "10001010 (helper.dll+0x1010)"},
      {kExeBase + 0x10000, "00410000"},
      {0x7F000000, "7F000000"},
  };
  // The offset is the address less the image base, and the end of an image is exclusive: base +
  // 0x10000 is the first address outside, printed without a name.
  for (const Case& k : cases) EXPECT_EQ(Where(k.address), k.text);
}

// A DLL mapped again by LoadLibraryA changes its module entry under the
// loader lock: readers of the module list wait for it.
TEST_F(RuntimeDispatch, ModuleListReadersWaitForTheLoaderLock) {
  for (const bool where : {true, false}) {
    std::atomic<bool> done{false};
    std::thread reader;
    {
      // Held in an inner scope so that it is released before the join; joining while holding it
      // would deadlock with a reader that waits for it.
      std::lock_guard held(hle::g_loader_mu);
      reader = std::thread([&] {
        if (where)
          EXPECT_EQ(Where(kDllText), "10001000 (helper.dll+0x1000)");
        else
          EXPECT_EQ(ImageAt(kDllText), &test::Proc().modules[0].image);
        done = true;
      });
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
      // EXPECT rather than ASSERT matters here: an early return would destroy a thread still
      // joinable, which terminates the test program.
      EXPECT_FALSE(done.load()) << (where ? "Where" : "ImageAt") << " read the module list without the loader lock";
    }
    reader.join();
    EXPECT_TRUE(done.load());
  }
}

TEST_F(RuntimeDispatch, WhereIsCutAt95Characters) {
  GuestProcess& p = test::Proc();
  const std::string saved = p.config.exe_file_name;
  p.config.exe_file_name = std::string(200, 'x');
  const std::string w = Where(0x401000);
  // Put back before the checks, as later tests expect the usual name in the shared process. The
  // cut text is "00401000 (" and 85 of the 200 letters, without the closing bracket.
  p.config.exe_file_name = saved;
  EXPECT_EQ(w.size(), 95u);
  EXPECT_EQ(w.substr(0, 11), "00401000 (x");
}

TEST_F(RuntimeDispatch, BadTargetsEndTheRunNamingBothPlaces) {
  // Maps the scratch memory, so that kScratch is a mapped address outside module code and is
  // reported as data, while address 0 is reported as unmapped.
  test::EnsureScratch();
  struct Case {
    uint32_t target;
    const char* message;
  } cases[] = {
      {0x401001,
       "FATAL: indirect branch from 00401100 \\(app\\.exe\\+0x1100\\) to 00401001 \\(app\\.exe\\+0x1001\\): not a "
       "lifted function entry; it lies after f_00401000 \\(app\\.exe\\+0x1000\\)\\. If it is one, add \"entry "
       "00401001\" to the module's manifest"},
      {kDllText + 0x800,
       "to 10001800 \\(helper\\.dll\\+0x1800\\): not a lifted function entry; it lies after f_10001000 "},
      {0x7F0FFFF0, "FATAL: call to unknown thunk 7F0FFFF0"},
      {test::kScratch, "FATAL: indirect branch from 00401100 \\(app\\.exe\\+0x1100\\) to 7F200000: not in any "
                       "lifted module's code \\(data\\)"},
      {0, "FATAL: indirect branch from 00401100 \\(app\\.exe\\+0x1100\\) to 00000000: unhandled access violation "
          "\\(execute; nothing is mapped there\\)"},
  };
  // The messages are regular expressions searched for anywhere in standard error, hence the
  // escaped dots and brackets and the case that starts in the middle of a line.
  for (const Case& k : cases) {
    EXPECT_EXIT(
        {
          Ctx c = test::FreshCtx();
          Push(c, 0x401105);
          Dispatch(c, k.target, 0x401100);
        },
        ::testing::ExitedWithCode(3), k.message);
  }
}

TEST_F(RuntimeDispatch, NoNearestEntryBeforeTheFirstFunction) {
  // Entries lie from 0x401000 on; the DLL's span starts at its entry, so a
  // target before any entry gets no "lies after" text.
  GuestProcess& p = test::Proc();
  // Moving the code section down to 0x400F00 puts 0x400F80 inside the span but below the lowest
  // row in it, 0x401000.
  EXPECT_EXIT(
      {
        p.exe = MakeImage(kExeBase, 0x400F00, kTextSize, 0x401000);
        InitDispatch();
        Ctx c = test::FreshCtx();
        Dispatch(c, 0x400F80, 0x400F70);
      },
      ::testing::ExitedWithCode(3),
      "to 00400F80 \\(app\\.exe\\+0xF80\\): not a lifted function entry\\. If it is one, add \"entry 00400F80\"");
}

TEST_F(RuntimeDispatch, StartUpChecksTheRegisteredTable) {
  GuestProcess& p = test::Proc();
  EXPECT_EXIT(
      {
        RegisterLiftedFunctions(nullptr, 0);
        InitDispatch();
      },
      ::testing::ExitedWithCode(3),
      "FATAL: no lifted code registered \\(talvo_add_lifted compiles runtime/lifted_table into it\\)");
  // Inside the DLL's code span, but 4 bytes past the row at its start: an entry point must match a
  // row exactly.
  EXPECT_EXIT(
      {
        p.modules[0].image.entry = kDllText + 4;
        InitDispatch();
      },
      ::testing::ExitedWithCode(3),
      "FATAL: helper\\.dll at 10000000: its entry point 10001004 is not lifted \\(lift it with talvo_lift --module, "
      "at the same --base\\)");
  EXPECT_EXIT(
      {
        p.modules[0].image.entry = kDllBase + 0x8000;  // outside the code span
        InitDispatch();
      },
      ::testing::ExitedWithCode(3), "its entry point 10008000 is not lifted");
  // The swap keeps the sections in address order: code at 0x401000, read-only data at 0x403000,
  // then code again at 0x405000.
  EXPECT_EXIT(
      {
        p.exe.sections[1].characteristics = 0x60000020;  // code, then a gap: no single span
        p.exe.sections.push_back({".rdata", kText + 0x2000, 0x1000, 0x40000040});
        std::swap(p.exe.sections[1], p.exe.sections[2]);
        InitDispatch();
      },
      ::testing::ExitedWithCode(3), "FATAL: image at 00400000: no executable section, or data between them");
}

TEST(RuntimeEntryPoints, FatalHelpersNameTheSite) {
  struct Case {
    void (*call)(Ctx&);
    const char* message;
  } cases[] = {
      {[](Ctx& c) { Unimplemented(c, 0x401234, "vmread"); }, "FATAL: unimplemented instruction at 00401234: vmread\n"},
      {[](Ctx& c) { BadJump(c, 0x401234, 0x12345678); }, "FATAL: branch at 00401234 to 12345678 outside lifted code\n"},
      {[](Ctx& c) { Unreachable(c, 0x401234); }, "FATAL: returned from a no-return call at 00401234\n"},
      {[](Ctx& c) { Trap(c, 0x401234); }, "FATAL: breakpoint/trap instruction at 00401234\n"},
      {[](Ctx& c) { (void)RaiseDivideError(c, 0x401234, 0x401236, 0); },
       "FATAL: integer divide error \\(#DE\\) at 00401234\n"},
  };
  for (const Case& k : cases) {
    Ctx c{};
    EXPECT_EXIT(k.call(c), ::testing::ExitedWithCode(3), k.message);
  }
}

TEST(RuntimeEntryPoints, CpuidAnswersAFixedProcessor) {
  struct Case {
    uint32_t leaf, eax, ebx, ecx, edx;
  } cases[] = {
      {0, 2, 0x756E6547, 0x6C65746E, 0x49656E69},
      {1, 0x6D8, 0, 0, 0x0783F9FF},
      {2, 0, 0, 0, 0},
      {0x80000000, 0, 0, 0, 0},
  };
  for (const Case& k : cases) {
    Ctx c{};
    c.eax = k.leaf;
    // Filled with ones so that a register Cpuid leaves unwritten fails the comparison, also where
    // zero is expected.
    c.ebx = c.ecx = c.edx = 0xFFFFFFFF;
    c.esi = 0x1234;
    Cpuid(c);
    EXPECT_EQ(c.eax, k.eax) << k.leaf;
    EXPECT_EQ(c.ebx, k.ebx) << k.leaf;
    EXPECT_EQ(c.ecx, k.ecx) << k.leaf;
    EXPECT_EQ(c.edx, k.edx) << k.leaf;
    EXPECT_EQ(c.esi, 0x1234u);
  }
  // The vendor text in the order software assembles it: ebx, edx, ecx.
  Ctx c{};
  // The zeroed context asks for leaf 0, and the thirteenth zero byte of the buffer ends the text.
  Cpuid(c);
  char vendor[13] = {};
  std::memcpy(vendor, &c.ebx, 4);
  std::memcpy(vendor + 4, &c.edx, 4);
  std::memcpy(vendor + 8, &c.ecx, 4);
  EXPECT_STREQ(vendor, "GenuineIntel");
}

TEST(RuntimeEntryPoints, RdtscIsThreeTimesTheMonotonicClock) {
  auto now = [] {
    timespec ts;
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return uint64_t(ts.tv_sec) * 1000000000ull + uint64_t(ts.tv_nsec);
  };
  Ctx c{};
  const uint64_t before = now();
  const uint64_t tsc = Rdtsc(c);
  const uint64_t after = now();
  // The clock is read on both sides of the call, so the bounds hold however long the thread is
  // held up in between. The count comes back as the return value; eax stays as it was.
  EXPECT_GE(tsc, 3 * before);
  EXPECT_LE(tsc, 3 * after);
  EXPECT_EQ(c.eax, 0u);
}

TEST(RuntimeEntryPoints, ProbeAnnotatesStringsAndPointersToStrings) {
  Ctx c = test::FreshCtx();
  const uint32_t s = test::kScratch + 0x2000;
  PutStr(s, "abc");                  // a string
  PutStr(s + 0x40, "ab");            // too short to count as one
  Wr32(s + 0x80, s);                 // a pointer to "abc"
  Wr32(s + 0xC0, s + 0x100);         // a pointer to an empty string
  Wr8(s + 0x100, 0);
  Wr32(s + 0x140, 0);                // a pointer to null
  std::memset(GPtr(s + 0x200), 'z', 70);  // printable for 64 bytes and more
  struct Case {
    uint32_t word;
    std::string text;
  } cases[] = {
      {s, " 7F202000=\"abc\""},
      {s + 0x40, " 7F202040"},
      {s + 0x80, " 7F202080->\"abc\""},
      {s + 0xC0, " 7F2020C0->\"\""},
      {s + 0x140, " 7F202140->null"},
      {0x1234, " 00001234"},
      {0x50000000, " 50000000"},  // nothing mapped there
      {s + 0x200, " 7F202200=\"" + std::string(64, 'z') + "\""},
  };
  for (const Case& k : cases) {
    // Works on a copy, so each case pushes from the same esp. Arguments go in last to first and
    // the return address on top, which makes the case's word the first one printed.
    Ctx p = c;
    Push(p, 0x77);
    Push(p, 0x66);
    Push(p, 0x55);
    Push(p, k.word);
    Push(p, 0x401000);
    p.ecx = 0xC0FFEE;
    ::testing::internal::CaptureStderr();
    Probe(p, 0x401230, "Player::Update");
    EXPECT_EQ(::testing::internal::GetCapturedStderr(),
              "probe: Player::Update (00401230) ecx 00C0FFEE args" + k.text + " 00000055 00000066 00000077\n");
  }
  // The head is cut at 95 characters.
  Push(c, 0);
  Push(c, 0);
  Push(c, 0);
  Push(c, 0);
  Push(c, 0x401000);
  ::testing::internal::CaptureStderr();
  Probe(c, 0x401230, std::string(200, 'n').c_str());
  const std::string line = ::testing::internal::GetCapturedStderr();
  // "probe: " takes 7 of the 95 characters and the name 88, so the address and ecx drop out. The
  // limit covers the head alone: the four argument words still follow.
  EXPECT_EQ(line, std::string("probe: ") + std::string(88, 'n') + " 00000000 00000000 00000000 00000000\n");
}

}  // namespace
}  // namespace talvo
