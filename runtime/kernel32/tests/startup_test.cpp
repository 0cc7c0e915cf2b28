// Process start-up on the real sample program (k32app.exe importing
// k32dll.dll by name, by ordinal and as data), with hand-written stand-ins
// for its lifted entry points. pefile is the oracle for the import slots
// that binding must fill. Each start-up runs in a child process, since a
// host process holds one guest process.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdarg>
#include <cstdlib>
#include <cstring>
#include <string>

#include "image/log.h"
#include "runtime/core/dispatch.h"
#include "runtime/core/hle.h"
#include "runtime/kernel32/kernel32.h"
#include "runtime/kernel32/tests/k32_fixture.h"
#include "runtime/platform/platform.h"
#include "x87/run.h"

namespace talvo {
namespace {

test::PeFacts g_app, g_dll;
std::string g_failures;
enum class Mode { Run, ExitProcess, DllMainFails } g_mode = Mode::Run;

constexpr uint32_t kClobber = 0xDEADBEEF;
constexpr uint32_t kDllBase = 0x69180000;
int g_dllmain_calls = 0;

// The runtime switches and what start-up must make of them.
struct Switches {
  const char* x87_runs;  // null: unset
  const char* x87_double;
  const char* trace;
  bool runs, doubles, traced;
};
Switches g_switches{nullptr, nullptr, nullptr, true, true, false};

void SetSwitches(const Switches& s) {
  g_switches = s;
  auto set = [](const char* name, const char* v) { v ? setenv(name, v, 1) : unsetenv(name); };
  set("K32START_X87_RUNS", s.x87_runs);
  set("K32START_X87_DOUBLE", s.x87_double);
  set("K32START_TRACE", s.trace);
}
uint32_t g_dllmain_args[3];

void Fail(const char* fmt, ...) {
  char buf[512];
  va_list ap;
  va_start(ap, fmt);
  vsnprintf(buf, sizeof buf, fmt, ap);
  va_end(ap);
  g_failures += buf;
  g_failures += '\n';
}
#define CHECK_EQ(a, b)                                                                                      \
  do {                                                                                                      \
    const uint64_t va_ = (a), vb_ = (b);                                                                    \
    if (va_ != vb_) Fail("%s = %llX, expected %s = %llX", #a, (unsigned long long)va_, #b, (unsigned long long)vb_); \
  } while (0)

void Push(Ctx& c, uint32_t v) {
  c.esp -= 4;
  Wr32(c.esp, v);
}

// A call through one of the executable's import slots, as lifted code
// makes it: arguments, return address, Dispatch of the slot's value.
uint32_t CallImport(Ctx& c, const char* name, std::initializer_list<uint32_t> args, bool cdecl = false) {
  const test::PeFacts::Import* imp = g_app.FindImport(name);
  if (!imp) {
    Fail("no import %s", name);
    return 0;
  }
  const uint32_t esp = c.esp;
  for (auto it = args.end(); it != args.begin();) Push(c, *--it);
  Push(c, g_app.entry + 5);
  Dispatch(c, Rd32(imp->slot), g_app.entry);
  if (cdecl) c.esp += 4 * uint32_t(args.size());
  CHECK_EQ(c.esp, esp);
  return c.eax;
}

// k32dll's DllMain (stdcall, three arguments): counts the attach in the
// exported LibAttachCount and clobbers the registers the loader restores.
void DllMain(Ctx& c) {
  ++g_dllmain_calls;
  for (int i = 0; i < 3; ++i) g_dllmain_args[i] = Rd32(c.esp + 4 + 4 * uint32_t(i));
  CHECK_EQ(Rd32(c.esp), hle::kReturnSentinel);
  // The loader's exception registration record heads the chain.
  const uint32_t record = Rd32(c.fs + kTebExceptionList);
  CHECK_EQ(record, c.esp + 16);
  CHECK_EQ(Rd32(record), 0xFFFFFFFFu);
  CHECK_EQ(Rd32(record + 4), hle::ThunkFor("kernel32.dll", "<loader_frame>"));
  const uint32_t count = g_dll.FindExport("LibAttachCount")->address;
  Wr32(count, Rd32(count) + 1);
  c.ebx = c.esi = c.edi = c.ebp = kClobber;
  c.eax = g_mode == Mode::DllMainFails ? 0 : 1;
  c.esp += 16;
}

// LibAdd (cdecl).
void LibAdd(Ctx& c) {
  c.eax = Rd32(c.esp + 4) + Rd32(c.esp + 8);
  c.esp += 4;
}

// A thread entry (stdcall, one argument): writes its id and TEB there.
void ThreadEntry(Ctx& c) {
  const uint32_t p = Rd32(c.esp + 4);
  Wr32(p, CurrentThread()->id);
  Wr32(p + 4, c.fs);
  c.eax = 0;
  c.esp += 8;
}

void CheckBindings() {
  const PeImage& exe = g_proc->exe;
  CHECK_EQ(exe.imports.size(), g_app.imports.size());
  for (const test::PeFacts::Import& imp : g_app.imports) {
    bool recorded = false;
    for (const PeImport& r : exe.imports) recorded |= r.iat == imp.slot && r.name == imp.name;
    if (!recorded) Fail("import %s!%s at %08X not recorded by the loader", imp.dll.c_str(), imp.name.c_str(), imp.slot);
    uint32_t want;
    if (hle::NormaliseDll(imp.dll) == "k32dll.dll") {
      const test::PeFacts::Export* e = g_dll.FindExport(imp.name);
      if (!e) {
        Fail("k32dll has no export %s", imp.name.c_str());
        continue;
      }
      want = e->address;
    } else {
      want = hle::ThunkFor(hle::NormaliseDll(imp.dll), imp.name);
    }
    if (Rd32(imp.slot) != want)
      Fail("slot %08X (%s!%s) holds %08X, expected %08X", imp.slot, imp.dll.c_str(), imp.name.c_str(), Rd32(imp.slot),
           want);
  }
}

// k32app's entry point.
void Entry(Ctx& c) {
  CHECK_EQ(Rd32(c.esp), hle::kReturnSentinel);
  CHECK_EQ(g_dllmain_calls, 1);
  CHECK_EQ(g_dllmain_args[0], kDllBase);
  CHECK_EQ(g_dllmain_args[1], 1u);
  if (g_dllmain_args[2] == 0 || g_dllmain_args[2] >= c.esp) Fail("DllMain reserved %08X", g_dllmain_args[2]);
  // The loader restored the main thread's registers and exception chain.
  CHECK_EQ(c.ebx, 0u);
  CHECK_EQ(c.esi, 0u);
  CHECK_EQ(c.edi, 0u);
  CHECK_EQ(c.ebp, 0u);
  CHECK_EQ(Rd32(c.fs), 0xFFFFFFFFu);

  Thread* t = CurrentThread();
  CHECK_EQ(t->id, 0x100u);
  CHECK_EQ(c.fs, 0x7FFDD000u);
  CHECK_EQ(t->stack_high - t->stack_low, 0x200000u);  // the executable's stack reserve
  struct {
    uint32_t offset, value;
  } peb[] = {{0x08, 0x400000}, {0x18, g_proc->process_heap}, {0x64, GuestProcessorCount()},
             {0xA4, 5},        {0xA8, 1},                    {0xB0, 2}};
  for (auto f : peb) CHECK_EQ(Rd32(kPebAddress + f.offset), f.value);
  CHECK_EQ(Rd16(kPebAddress + 0xAC), 2600u);
  CheckBindings();

  CHECK_EQ(x87::run::g_enabled, g_switches.runs);
  CHECK_EQ(x87::run::g_doubles, g_switches.doubles);
  CHECK_EQ(g_trace, g_switches.traced);

  if (g_mode == Mode::ExitProcess) {
    if (!g_failures.empty()) _exit(1);
    CallImport(c, "ExitProcess", {3});
  }

  const std::string line = GStr(CallImport(c, "GetCommandLineA", {}));
  if (line != "\"C:\\Apps\\K32\\k32app.exe\" alpha beta") Fail("command line %s", line.c_str());
  const uint32_t heap = CallImport(c, "GetProcessHeap", {});
  const uint32_t buf = CallImport(c, "HeapAlloc", {heap, 8, 64});
  CHECK_EQ(CallImport(c, "LibAdd", {2, 40}, true), 42u);
  CHECK_EQ(Rd32(Rd32(g_app.FindImport("LibAttachCount")->slot)), 1u);

  const uint32_t h = CallImport(c, "CreateThread", {0, 0, g_app.entry + 1, buf, 0, buf + 32});
  CHECK_EQ(CallImport(c, "WaitForSingleObject", {h, 0xFFFFFFFFu}), 0u);
  CHECK_EQ(Rd32(buf), Rd32(buf + 32));
  CHECK_EQ(Rd32(buf), 0x104u);
  CHECK_EQ(Rd32(buf + 4), 0x7FFDC000u);
  CHECK_EQ(CallImport(c, "CloseHandle", {h}), 1u);

  const std::string report = g_failures.empty() ? "k32 start-up ok\n" : g_failures;
  PutStr(buf, report.substr(0, 63));
  const uint32_t err = CallImport(c, "GetStdHandle", {uint32_t(-12)});
  CallImport(c, "WriteFile", {err, buf, uint32_t(std::min<size_t>(report.size(), 63)), buf + 60, 0});
  CallImport(c, "HeapFree", {heap, 0, buf});
  c.eax = 42;
  c.esp += 4;
}

std::vector<LiftedFn> g_rows;

void PrepareRows(bool with_dllmain) {
  g_app = test::ReadPe(TALVO_PE_SLOTS_PATH, TALVO_K32APP_PATH);
  g_dll = test::ReadPe(TALVO_PE_SLOTS_PATH, TALVO_K32DLL_PATH);
  // Loaded away from its preferred base, so its relocations are applied.
  g_dll.Rebase(kDllBase);
  ASSERT_NE(g_app.entry, 0u) << "pefile could not read k32app.exe";
  ASSERT_NE(g_dll.entry, 0u) << "pefile could not read k32dll.dll";
  g_rows = {{g_app.entry, Entry}, {g_app.entry + 1, ThreadEntry}, {g_dll.FindExport("LibAdd")->address, LibAdd}};
  if (with_dllmain) g_rows.push_back({g_dll.entry, DllMain});
  RegisterLiftedFunctions(g_rows.data(), uint32_t(g_rows.size()));
}

// xdg: the folder of the programs' data folders; a new one when empty.
uint32_t Start(const std::string& dll_name, std::string xdg = {}) {
  char tmpl[] = "/tmp/rt_start_XXXXXX";
  if (xdg.empty()) xdg = mkdtemp(tmpl);
  setenv("XDG_DATA_HOME", xdg.c_str(), 1);
  const std::string exe = TALVO_K32APP_PATH;
  GameConfig config;
  config.name = "k32start";
  config.guest_game_dir = "C:\\Apps\\K32";
  config.exe_file_name = "k32app.exe";
  config.lifted_dlls.push_back({dll_name, kDllBase});
  return RunProcess(config, exe, exe.substr(0, exe.rfind('/')), "alpha beta");
}

void RunAndReport(const std::string& xdg = {}) {
  const uint32_t code = Start("K32DLL.DLL", xdg);  // any case: the file is found, the imports bind to it
  if (code != 42) Fail("exit code %u", code);
  fprintf(stderr, "%s", g_failures.c_str());
  _exit(g_failures.empty() ? 0 : 1);
}

TEST(RuntimeStartupDeath, RunsTheProgramWithItsDllBoundAndInitialised) {
  PrepareRows(true);
  // A switch is off only when its value begins with '0'; tracing is off
  // while unset.
  SetSwitches({"0abc", "", "1", false, true, true});
  EXPECT_EXIT(RunAndReport(), testing::ExitedWithCode(0), "k32 start-up ok");
}

TEST(RuntimeStartupDeath, ExitProcessEndsTheHostProcessWithTheCode) {
  PrepareRows(true);
  g_mode = Mode::ExitProcess;
  SetSwitches({nullptr, "0", "0", true, false, false});
  EXPECT_EXIT(RunAndReport(), testing::ExitedWithCode(3), "ExitProcess\\(3\\)");
  g_mode = Mode::Run;
}

TEST(RuntimeStartupDeath, StartUpFailuresEndTheRun) {
  PrepareRows(true);
  g_mode = Mode::DllMainFails;
  EXPECT_EXIT(Start("k32dll.dll"), testing::ExitedWithCode(3),
              "FATAL: k32dll.dll: DllMain failed while loading the EXE's static imports");
  g_mode = Mode::Run;
  EXPECT_EXIT(Start("missing.dll"), testing::ExitedWithCode(3), "FATAL: lifted DLL missing.dll: cannot open .*missing.dll");
  PrepareRows(false);
  EXPECT_EXIT(Start("k32dll.dll"), testing::ExitedWithCode(3),
              "FATAL: k32dll.dll at 69180000: its entry point 69181000 is not lifted");
}

// The game's data folder made first by another user (uid 65534, which only
// root can make), open to all: the program is refused before it runs or its
// drive, registry or reports are written there.
TEST(RuntimeStartupDeath, RefusesADataFolderOfAnotherUser) {
  // A user namespace cannot stand in: seen from it only root's own folders
  // are another user's, and none of those is open to all without the
  // sticky bit (the launcher's test runs that sticky case there).
  if (geteuid() != 0)
    GTEST_SKIP() << "making a folder of another user needs root; a user namespace shows none open to all";
  PrepareRows(true);
  char tmpl[] = "/tmp/rt_start_XXXXXX";
  const std::string xdg = mkdtemp(tmpl), data = xdg + "/k32start";
  ASSERT_EQ(mkdir(data.c_str(), 0777), 0);
  ASSERT_EQ(chmod(data.c_str(), 0777), 0);
  ASSERT_EQ(chown(data.c_str(), 65534, 65534), 0) << std::strerror(errno);
  EXPECT_EXIT(RunAndReport(xdg), testing::ExitedWithCode(2),
              "the data folder " + data + " is owned by user 65534 \\(mode 0777\\), not by you");
  DIR* listed = opendir(data.c_str());
  ASSERT_NE(listed, nullptr);
  int entries = 0;
  while (dirent* e = readdir(listed)) entries += std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0;
  closedir(listed);
  EXPECT_EQ(entries, 0) << "something was written in " << data;
  rmdir(data.c_str());
  rmdir(xdg.c_str());
}

}  // namespace
}  // namespace talvo
