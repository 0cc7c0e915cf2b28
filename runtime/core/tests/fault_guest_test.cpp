// The lifted guest rt3_faults run through the launcher, one process per
// scenario: crash reports and their exit statuses, host faults, hang
// reports of the watchdog, and stall reports with the sampler's guest
// functions.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "image/guest_memory.h"
#include "image/pe_image.h"
#include "runtime/core/tests/child_run.h"

namespace {

struct GuestRun : talvo::tests::ChildRun {
  std::string data;  // the game's data folder
};

using talvo::tests::ReadAll;
std::vector<std::string> Files(const std::string& dir) { return talvo::tests::FileNames(dir); }

// Runs the launcher with args in a fresh data folder and the RT3_<setting>
// variables, in the folder cwd when one is given. With full_disk every write
// to a file fails as on a full disk.
// Under a command (setpriv) when `under` is given; with `data_home` in place
// of the fresh data folder's parent.
GuestRun Launch(const std::vector<std::string>& launcher_args, const std::vector<std::string>& settings = {},
                bool full_disk = false, const std::string& cwd = "", const std::vector<std::string>& under = {},
                const std::string& data_home = "") {
  char tmpl[] = "/tmp/rt3_fault_XXXXXX";
  const std::string work = mkdtemp(tmpl);
  std::vector<std::string> env = talvo::tests::EnvironWithout({"RT3_", "XDG_DATA_HOME="});
  env.push_back("XDG_DATA_HOME=" + (data_home.empty() ? work + "/data" : data_home));
  for (const std::string& s : settings) env.push_back("RT3_" + s);
  std::vector<std::string> args = under;
  args.push_back(RT3_LAUNCHER);
  args.insert(args.end(), launcher_args.begin(), launcher_args.end());
  GuestRun r;
  static_cast<talvo::tests::ChildRun&>(r) = talvo::tests::RunChild(args, env, cwd, full_disk);
  r.data = work + "/data/rt3";
  return r;
}

// The command that runs a child without the capabilities that pass over
// file modes, when this test runs as root; none otherwise.
std::vector<std::string> WithoutFileModeCapabilities() {
  const std::string caps = "-dac_override,-dac_read_search,-fowner";
  if (geteuid() != 0) return {};
  return {"/usr/bin/setpriv", "--inh-caps=" + caps, "--bounding-set=" + caps, "--"};
}

// Runs the guest with the scenario word.
GuestRun RunGuest(const std::string& scenario, const std::vector<std::string>& settings = {},
                  bool full_disk = false) {
  return Launch({"--module", RT3_MODULE, "--exe", RT3_EXE, "--name", "rt3", "--lib", RT3_HANDLERS, "--", scenario},
                settings, full_disk);
}

// The single report file of a kind's folder; fails the test otherwise.
std::string OnlyReport(const GuestRun& r, const std::string& folder, const std::string& kind) {
  const std::vector<std::string> files = Files(r.data + "/" + folder);
  EXPECT_EQ(files.size(), 1u) << r.err;
  if (files.size() != 1) return "";
  EXPECT_TRUE(std::regex_match(files[0], std::regex(kind + "-[0-9]+-[0-9]+\\.txt"))) << files[0];
  return r.data + "/" + folder + "/" + files[0];
}

uint32_t ImageBase() {
  const std::string pe = ReadAll(RT3_EXE);
  uint32_t lfanew, base;
  std::memcpy(&lfanew, pe.data() + 0x3C, 4);
  std::memcpy(&base, pe.data() + lfanew + 24 + 28, 4);
  return base;
}

// The guest address of a function of the guest, from its symbol table.
uint32_t SymbolAddress(const std::string& name) {
  const std::string cmd = std::string(RT3_NM) + " " + RT3_EXE;
  FILE* p = popen(cmd.c_str(), "r");
  char line[512];
  uint32_t address = 0;
  while (p && fgets(line, sizeof line, p)) {
    char sym[400];
    unsigned a;
    char type;
    if (sscanf(line, "%x %c %399s", &a, &type, sym) == 3 && name == sym) address = a;
  }
  if (p) pclose(p);
  return address;
}

std::string Hex8(uint32_t v) {
  char b[16];
  snprintf(b, sizeof b, "%08X", v);
  return b;
}

struct CrashCase {
  const char* scenario;
  const char* message;  // what follows "FATAL: "
  const char* thread;   // guest thread id in the report
};

class CrashReport : public ::testing::TestWithParam<CrashCase> {};

// Every unrecoverable guest fault ends with status 3 and the same report on
// stderr and in one file of the crashes folder.
TEST_P(CrashReport, WritesReportAndExitsWith3) {
  const CrashCase& c = GetParam();
  const GuestRun r = RunGuest(c.scenario);
  EXPECT_EQ(r.status, 3) << r.err;
  ASSERT_EQ(r.err.rfind(std::string("FATAL: "), 0), 0u) << r.err;
  EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
  const std::string path = OnlyReport(r, "crashes", "crash");
  ASSERT_FALSE(path.empty());
  EXPECT_NE(r.err.find("  (report saved to " + path + ")\n"), std::string::npos) << r.err;
  const std::string file = ReadAll(path);
  for (const std::string& key :
       {std::string("FATAL: "), std::string("\n  guest thread ") + c.thread + "\n", std::string("\n  eax="),
        std::string("\n  esp="), std::string("\n  flags: cf="), std::string("  fpu: cw=027F sw="),
        std::string("\n  guest backtrace (ebp chain):\n"), std::string("\n  stack top:"),
        std::string("\n  host backtrace:\n")})
    EXPECT_NE(file.find(key), std::string::npos) << key << " missing in\n" << file;
  // The file holds the report stderr showed first, up to the host back-trace.
  const size_t cut = file.find("  host backtrace:\n");
  ASSERT_NE(cut, std::string::npos);
  EXPECT_EQ(r.err.substr(0, cut), file.substr(0, cut));
}

INSTANTIATE_TEST_SUITE_P(
    Guest, CrashReport,
    ::testing::Values(
        CrashCase{"null", "SIGSEGV: guest memory fault at guest 00000000 (not handled by the guest's exception handlers)",
                  "0100"},
        CrashCase{"exec", "not in any lifted module's code (data)", "0100"},
        CrashCase{"exec0", "to 00000010: unhandled access violation (execute; nothing is mapped there)", "0100"},
        CrashCase{"thread",
                  "SIGSEGV: guest memory fault at guest 00007000 (not handled by the guest's exception handlers)",
                  "0104"},
        // Past the end of a stack: the stack's guard, not a neighbour's memory.
        CrashCase{"overflow", "(stack overflow: not handled by the guest's exception handlers)", "0104"},
        CrashCase{"mainoverflow", "(stack overflow: not handled by the guest's exception handlers)", "0100"},
        CrashCase{"hlefault",
                  "SIGSEGV: guest memory fault at guest 00007000 (inside a runtime (HLE) call, not delivered to the "
                  "guest)",
                  "0100"}),
    [](const auto& info) { return std::string(info.param.scenario); });

// A fault on a host address is a runtime bug: status 4, no report file.
TEST(HostFault, ExitsWith4WithoutReportFile) {
  const GuestRun r = RunGuest("hostfault");
  EXPECT_EQ(r.status, 4) << r.err;
  EXPECT_EQ(r.err.rfind("FATAL: SIGSEGV: host fault at ", 0), 0u) << r.err;
  EXPECT_NE(r.err.find(" (runtime bug)\n  thread '"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("librt3_frame_handlers.so("), std::string::npos) << "host back-trace shows the handler:\n" << r.err;
  EXPECT_TRUE(Files(r.data + "/crashes").empty());
}

// FATAL_DUMP: words of guest memory in the crash report, checked against
// the executable's own header bytes, which the loader maps at its base.
TEST(CrashReportDumps, FatalDumpItems) {
  const GuestRun r = RunGuest("null", {"FATAL_DUMP=[0x7FFDF008]:64,0x401000+0x10*2:8,[[[[[[[[[1]]]]]]]]]:4,skipped,"
                                  "0x401000:5000"});
  EXPECT_EQ(r.status, 3);
  const std::string file = ReadAll(OnlyReport(r, "crashes", "crash"));
  const uint32_t base = ImageBase();
  const std::string pe = ReadAll(RT3_EXE);
  std::string expected = "  dump [0x7FFDF008] = " + Hex8(base) + " (64 bytes):\n";
  for (uint32_t o = 0; o < 64; o += 16) {
    expected += "    " + Hex8(base + o) + ":";
    for (uint32_t k = 0; k < 4; ++k) {
      uint32_t w;
      std::memcpy(&w, pe.data() + o + 4 * k, 4);
      expected += " " + Hex8(w);
    }
    expected += "\n";
  }
  EXPECT_NE(file.find(expected), std::string::npos) << expected << "\nnot in\n" << file;
  EXPECT_TRUE(std::regex_search(file, std::regex("  dump 0x401000\\+0x10\\*2 = 00401020 \\(8 bytes\\):\n"
                                                 "    00401020: [0-9A-F]{8} [0-9A-F]{8}\n")))
      << file;
  EXPECT_NE(file.find("  dump [[[[[[[[[1]]]]]]]]]: unreadable or malformed\n"), std::string::npos) << file;
  EXPECT_EQ(file.find("skipped"), std::string::npos);
  const size_t big = file.find("  dump 0x401000 = 00401000 (4096 bytes):\n");
  ASSERT_NE(big, std::string::npos) << file;
  EXPECT_NE(file.find("    00401FF0:", big), std::string::npos);
  EXPECT_EQ(file.find("    00402000:", big), std::string::npos);
}

// WATCHDOG_SECS=1: the main thread blocks in an emulated wait for 3 s after
// one pump and one frame. The report holds every running thread: the main
// thread inside WaitForSingleObject and the polling thread's stack; the
// thread that already ended has no section (it left the watchdog's list as
// it ended, and its host thread may have been reused by the next one, which
// must be signalled as itself).
TEST(HangReport, MainThreadStall) {
  const GuestRun r = RunGuest("hang", {"WATCHDOG_SECS=1"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "wait=258\n");
  const std::string path = OnlyReport(r, "hangs", "hang");
  ASSERT_FALSE(path.empty());
  EXPECT_TRUE(std::regex_search(r.err, std::regex("warning: watchdog: main thread has not pumped window events for "
                                                  "[0-9]+\\.[0-9] s; stacks of all guest threads written to " +
                                                  path + "\n")))
      << r.err;
  const std::string file = ReadAll(path);
  EXPECT_TRUE(std::regex_search(file, std::regex("^rt3 hang dump: main thread has not pumped window events for "
                                                 "[0-9]+\\.[0-9] s\n")))
      << file;
  const auto section = [&](const char* tid) {
    const std::string head = std::string("\n=== thread guest (guest tid ") + tid + ") ===\n";
    const size_t at = file.find(head);
    if (at == std::string::npos) return std::string("<missing>");
    const size_t end = file.find("\n=== thread", at + head.size());
    return file.substr(at + head.size(), end == std::string::npos ? std::string::npos : end - at - head.size());
  };
  const std::string main = section("0100"), gone = section("0104"), spin = section("0108");
  EXPECT_TRUE(std::regex_search(main, std::regex("^in import \\(last entered\\): WaitForSingleObject, called from "
                                                 "guest [0-9A-F]{8}\n")))
      << main;
  EXPECT_EQ(gone, "<missing>");
  EXPECT_NE(spin.find("rt3_faults_module.so("), std::string::npos) << "the polling thread's lifted frames:\n" << spin;
  EXPECT_EQ(r.err.find("stall:"), std::string::npos) << "no stall reports without STALL";
}

// The hang report's disk does not answer (frozen, a network mount gone):
// its open waits until the test lets it go (RT3_BLOCK_REPORT). The warning
// is on standard error while the open still waits; the report, written once
// it is let go, says how long the stall had lasted by then.
TEST(HangReport, WarnedWhileTheReportCannotBeWritten) {
  char tmpl[] = "/tmp/rt3_blocked_XXXXXX";
  const std::string work = mkdtemp(tmpl), release = work + "/release", blocked = work + "/blocked";
  struct Remove {
    std::string dir;
    ~Remove() { system(("rm -rf " + dir).c_str()); }
  } remove{work};
  std::vector<std::string> env =
      talvo::tests::EnvironWithout({"RT3_", "XDG_DATA_HOME=", "LD_PRELOAD=", "ASAN_OPTIONS="});
  const char* asan = std::getenv("ASAN_OPTIONS");
  env.push_back(std::string("ASAN_OPTIONS=") + (asan ? std::string(asan) + ":" : "") + "verify_asan_link_order=0");
  env.insert(env.end(), {"XDG_DATA_HOME=" + work + "/data", "RT3_WATCHDOG_SECS=1", "BLOCK_REPORT_RELEASE=" + release,
                         "BLOCK_REPORT_BLOCKED=" + blocked});
  // Under qemu-user a preload the emulator is told to set (QEMU_SET_ENV)
  // replaces the program's own: the holding library goes beside it there.
  bool beside_emulators = false;
  for (std::string& v : env)
    if (v.rfind("QEMU_SET_ENV=", 0) == 0 && v.find("LD_PRELOAD=") != std::string::npos) {
      const size_t end = v.find(',', v.find("LD_PRELOAD="));
      v.insert(end == std::string::npos ? v.size() : end, ":" RT3_BLOCK_REPORT);
      beside_emulators = true;
    }
  if (!beside_emulators) env.push_back("LD_PRELOAD=" RT3_BLOCK_REPORT);
  std::vector<std::string> args = {RT3_LAUNCHER, "--module", RT3_MODULE, "--exe", RT3_EXE,
                                   "--name",      "rt3",      "--lib",    RT3_HANDLERS, "--", "hang"};
  int e[2];
  ASSERT_EQ(pipe(e), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(e[1], 2);
    const int null = open("/dev/null", O_RDWR);
    dup2(null, 0);
    dup2(null, 1);
    std::vector<char*> argv, envp;
    for (std::string& a : args) argv.push_back(a.data());
    for (std::string& v : env) envp.push_back(v.data());
    argv.push_back(nullptr);
    envp.push_back(nullptr);
    execve(argv[0], argv.data(), envp.data());
    _exit(127);
  }
  close(e[1]);
  // Standard error up to the warning, or all of it when the launcher ends
  // without one.
  std::string err;
  const std::regex warned("warning: watchdog: main thread has not pumped window events for ([0-9]+\\.[0-9]) s; "
                          "writing the stacks of all guest threads to a hang report\n");
  std::smatch warning;
  char buf[4096];
  ssize_t n;
  while (!std::regex_search(err, warning, warned) && (n = read(e[0], buf, sizeof buf)) != 0) {
    if (n > 0) err.append(buf, size_t(n));
  }
  const bool seen = !warning.empty();
  const double warned_at = seen ? std::stod(warning[1].str()) : 0;
  // The report's open is under way (the warning comes first, the writing
  // after), and waits.
  struct stat st;
  for (int i = 0; seen && i < 3000 && stat(blocked.c_str(), &st) != 0; ++i) usleep(10000);
  const bool was_blocked = stat(blocked.c_str(), &st) == 0;
  usleep(500000);
  close(open(release.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644));
  while ((n = read(e[0], buf, sizeof buf)) != 0)
    if (n > 0) err.append(buf, size_t(n));
  close(e[0]);
  int status = 0;
  waitpid(pid, &status, 0);
  EXPECT_TRUE(seen) << "no warning before the report's disk answered:\n" << err;
  EXPECT_TRUE(was_blocked) << err;
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << err;
  const std::vector<std::string> files = Files(work + "/data/rt3/hangs");
  ASSERT_EQ(files.size(), 1u) << err;
  const std::string path = work + "/data/rt3/hangs/" + files[0];
  EXPECT_NE(err.find("; stacks of all guest threads written to " + path + "\n"), std::string::npos) << err;
  const std::string file = ReadAll(path);
  std::smatch head;
  ASSERT_TRUE(std::regex_search(file, head, std::regex("^rt3 hang dump: main thread has not pumped window events for "
                                                         "([0-9]+\\.[0-9]) s\n")))
      << file;
  // Written after the half second the open was held past the warning.
  EXPECT_GE(std::stod(head[1].str()), warned_at + 0.4) << file;
}

// Reports of earlier stalls in the hangs folder: only the newest few stay
// once a new one is written, whatever else lies there.
TEST(HangReport, OnlyTheNewestReportsAreKept) {
  char tmpl[] = "/tmp/rt3_hangs_XXXXXX";
  const std::string home = mkdtemp(tmpl), hangs = home + "/rt3/hangs";
  ASSERT_EQ(system(("mkdir -p " + hangs).c_str()), 0);
  constexpr int kOld = 12;
  for (int i = 0; i < kOld; ++i) {
    const std::string path = hangs + "/hang-" + std::to_string(1000000 + i) + "-7.txt";
    std::ofstream(path) << "old\n";
    const timespec times[2] = {{1000000 + i, 0}, {1000000 + i, 0}};
    ASSERT_EQ(utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }
  std::ofstream(hangs + "/notes.txt") << "not a report\n";
  const GuestRun r = Launch({"--module", RT3_MODULE, "--exe", RT3_EXE, "--name", "rt3", "--lib", RT3_HANDLERS, "--",
                             "hang"},
                            {"WATCHDOG_SECS=1"}, false, "", {}, home);
  EXPECT_EQ(r.status, 0) << r.err;
  std::vector<std::string> files = Files(hangs);
  std::sort(files.begin(), files.end());
  std::vector<std::string> want;
  for (int i = kOld - 7; i < kOld; ++i) want.push_back("hang-" + std::to_string(1000000 + i) + "-7.txt");
  want.push_back("notes.txt");
  // The new report, named by this run's time, sorts after the old ones.
  ASSERT_EQ(files.size(), want.size() + 1) << r.err;
  EXPECT_TRUE(std::regex_match(files[want.size() - 1], std::regex("hang-[0-9]{10,}-[0-9]+\\.txt"))) << files[7];
  files.erase(files.begin() + long(want.size()) - 1);
  EXPECT_EQ(files, want);
  system(("rm -rf " + home).c_str());
}

TEST(HangReport, ThresholdZeroNeverReports) {
  const GuestRun r = RunGuest("hang", {"WATCHDOG_SECS=0"});
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(Files(r.data + "/hangs").empty());
  EXPECT_EQ(r.err.find("watchdog"), std::string::npos) << r.err;
}

// A disk that takes no more bytes: the report says it could not be saved,
// names the file and why, and leaves no empty file behind.
TEST(FullDisk, ReportsSayTheyWereNotSaved) {
  struct Case {
    const char* scenario;
    std::vector<std::string> settings;
    int status;
    std::string folder, kind, says, not_said;
  };
  const Case cases[] = {
      {"null", {}, 3, "crashes", "crash", "  \\(the report could not be saved to ", "(report saved to"},
      {"hang", {"WATCHDOG_SECS=1"}, 0, "hangs", "hang", "warning: watchdog: .* the stacks could not be written to ",
       "threads written to"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.scenario);
    const GuestRun r = RunGuest(c.scenario, c.settings, true);
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_TRUE(std::regex_search(
        r.err, std::regex(c.says + r.data + "/" + c.folder + "/" + c.kind + "-[0-9]+-[0-9]+\\.txt: File too large")))
        << r.err;
    EXPECT_EQ(r.err.find(c.not_said), std::string::npos) << r.err;
    EXPECT_TRUE(Files(r.data + "/" + c.folder).empty());
  }
}

// What the launcher cannot run with is refused with one line that names the
// argument or file and what is wrong, and exit status 2; nothing is written,
// not even the data folder.
TEST(Launcher, RefusesWhatItCannotRun) {
  char tmpl[] = "/tmp/rt3_launch_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  // The executable patched after the module was built: one byte of the
  // header's time stamp.
  const std::string patched = dir + "/rt3_faults.exe";
  {
    std::string pe = ReadAll(RT3_EXE);
    uint32_t lfanew;
    std::memcpy(&lfanew, pe.data() + 0x3C, 4);
    pe[lfanew + 8] ^= 1;
    std::ofstream(patched, std::ios::binary) << pe;
  }
  std::string identity[2];
  for (int i = 0; i < 2; ++i) {
    talvo::GuestMemory mem;
    ASSERT_TRUE(mem.Reserve());
    talvo::PeImage image;
    std::string error;
    ASSERT_TRUE(image.Load(i ? RT3_EXE : patched, mem, &error)) << error;
    char text[64];
    snprintf(text, sizeof text, "%llu bytes, digest %016llX", static_cast<unsigned long long>(image.file_size),
             static_cast<unsigned long long>(image.digest));
    identity[i] = text;
  }
  const std::string bad_name =
      "\": must be one folder name: not empty, '.' or '..', without '/' or '\\', and at most 255 bytes";
  const std::string long_name(256, 'n');
  const std::string not_absolute = "\": not an absolute Windows path such as C:\\Games\\name";
  const std::string bad_part = "\": each folder name must be a name: not empty, '.' or '..'";
  const std::string only_dots = " a folder name of only dots and spaces names no folder: Windows drops the trailing ones";
  const std::string pipe = dir + "/module.so", pipe_dll = dir + "/pipe.dll";  // nobody ever writes to them
  ASSERT_EQ(mkfifo(pipe.c_str(), 0600), 0);
  ASSERT_EQ(mkfifo(pipe_dll.c_str(), 0600), 0);
  // A game folder its user may not list (file modes, so root runs without
  // the capabilities that pass over them).
  const std::string sealed = dir + "/sealed";
  ASSERT_EQ(mkdir(sealed.c_str(), 0), 0);
  const std::vector<std::string> without_caps = WithoutFileModeCapabilities();
  const std::string handlers = RT3_HANDLERS;
  struct Case {
    std::string name, exe, first_line, module = RT3_MODULE;
    std::vector<std::string> more = {};
  } cases[] = {
      // An empty name given is refused as its message says, not replaced.
      {"", RT3_EXE, "talvo_launch: --name \"" + bad_name},
      // A base that is not a number, and a DLL named by a host path, which
      // the game (loading it by name from its folder) would never see.
      {"rt3", RT3_EXE, "talvo_launch: --dll rt3frame.dll@zz: the base is not a hex address such as 10000000", RT3_MODULE,
       {"--dll", "rt3frame.dll@zz"}},
      {"rt3", RT3_EXE,
       "talvo_launch: --dll " + dir + "/x.dll: give the DLL's path in the game folder (such as helper.dll or "
       "plugins/helper.dll), not a host path",
       RT3_MODULE, {"--dll", dir + "/x.dll"}},
      {"rt3", RT3_EXE,
       "talvo_launch: --dll ../rt3frame.dll: give the DLL's path in the game folder (such as helper.dll or "
       "plugins/helper.dll): '..' leads out of it",
       RT3_MODULE, {"--dll", "../rt3frame.dll"}},
      {"rt3", RT3_EXE,
       "talvo_launch: --dll sub\\..\\..\\rt3frame.dll@10000000: give the DLL's path in the game folder (such as "
       "helper.dll or plugins/helper.dll): '..' leads out of it",
       RT3_MODULE, {"--dll", "sub\\..\\..\\rt3frame.dll@10000000"}},
      // A library without lifted code as the game module: refused before
      // the game starts, not a crash report at its first call.
      {"rt3", RT3_EXE, "talvo_launch: --module " + handlers + ": holds no lifted code (not a game module built with talvo_lift)",
       handlers},
      {"rt3", RT3_EXE, "talvo_launch: --game " + sealed + ": cannot be read: Permission denied", RT3_MODULE,
       {"--game", sealed}},
      {"../x", RT3_EXE, "talvo_launch: --name \"../x" + bad_name},
      {"..", RT3_EXE, "talvo_launch: --name \".." + bad_name},
      {"a\\b", RT3_EXE, "talvo_launch: --name \"a\\b" + bad_name},
      {long_name, RT3_EXE, "talvo_launch: --name \"" + long_name + bad_name},
      // Windows drops trailing dots and spaces: such a name leaves nothing
      // of the game's folder C:\Games\<name>.
      {". .", RT3_EXE,
       "talvo_launch: --name \". .\": names the game's folder C:\\Games\\. ., but" + only_dots},
      // The game's Windows folder: an absolute path below a drive's root.
      {"rt3", RT3_EXE, "talvo_launch: --guest-dir \"relative" + not_absolute, RT3_MODULE, {"--guest-dir", "relative"}},
      {"rt3", RT3_EXE, "talvo_launch: --guest-dir \"" + not_absolute, RT3_MODULE, {"--guest-dir", ""}},
      {"rt3", RT3_EXE, "talvo_launch: --guest-dir \"\\Games\\x" + not_absolute, RT3_MODULE,
       {"--guest-dir", "\\Games\\x"}},
      {"rt3", RT3_EXE, "talvo_launch: --guest-dir \"C:Games" + not_absolute, RT3_MODULE, {"--guest-dir", "C:Games"}},
      {"rt3", RT3_EXE,
       "talvo_launch: --guest-dir \"C:\\\": a drive's root cannot be the game's folder; give a folder such as "
       "C:\\Games\\name",
       RT3_MODULE, {"--guest-dir", "C:\\"}},
      {"rt3", RT3_EXE, "talvo_launch: --guest-dir \"C:\\Games\\..\\x" + bad_part, RT3_MODULE,
       {"--guest-dir", "C:\\Games\\..\\x"}},
      {"rt3", RT3_EXE, "talvo_launch: --guest-dir \"C:\\Games\\\\x" + bad_part, RT3_MODULE,
       {"--guest-dir", "C:\\Games\\\\x"}},
      {"rt3", RT3_EXE, "talvo_launch: --guest-dir \"C:\\Games\\... \\x\":" + only_dots, RT3_MODULE,
       {"--guest-dir", "C:\\Games\\... \\x"}},
      {"rt3", RT3_EXE,
       "talvo_launch: --guest-dir \"C:\\Games\\x?\": a folder name holds a character Windows does not allow in "
       "names (<>:\"|?* or a control character)",
       RT3_MODULE, {"--guest-dir", "C:\\Games\\x?"}},
      // A broken executable is refused like any other argument: one line
      // without "FATAL:", which marks a crash report and status 3.
      {"rt3", dir, "talvo_launch: " + dir + ": not a regular file"},
      {"rt3", "/dev/zero", "talvo_launch: /dev/zero: not a regular file"},
      {"rt3", patched,
       "talvo_launch: " + patched + ": not the executable the game module was lifted from (" + identity[0] +
           "; lifted from " + identity[1] + "): rebuild the game module"},
      {"rt3", RT3_EXE, "talvo_launch: cannot load " + pipe + ": not a regular file", pipe},
      {"rt3", RT3_EXE, "talvo_launch: cannot read the base of " + pipe_dll + "; give it as name@base", RT3_MODULE,
       {"--game", dir, "--dll", "pipe.dll"}},
      {"rt3", RT3_EXE, "talvo_launch: --game " + dir + "/none: not a folder", RT3_MODULE, {"--game", dir + "/none"}},
      {"rt3", RT3_EXE, "talvo_launch: --game " + patched + ": not a folder", RT3_MODULE, {"--game", patched}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name + " " + c.exe);
    std::vector<std::string> args = {"--module", c.module, "--exe", c.exe, "--name", c.name, "--lib", RT3_HANDLERS};
    args.insert(args.end(), c.more.begin(), c.more.end());
    args.insert(args.end(), {"--", "frames"});
    const GuestRun r = Launch(args, {}, false, "", without_caps);
    EXPECT_EQ(r.status, 2) << r.err;
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.first_line);
    EXPECT_EQ(r.err.find("FATAL"), std::string::npos) << r.err;
    EXPECT_EQ(r.out, "");
    const std::string work = r.data.substr(0, r.data.size() - std::strlen("/data/rt3"));
    EXPECT_NE(access((work + "/x").c_str(), F_OK), 0);
    EXPECT_EQ(Files(work), std::vector<std::string>{}) << "made before the refusal";
  }
  unlink(patched.c_str());
  unlink(pipe.c_str());
  unlink(pipe_dll.c_str());
  rmdir(sealed.c_str());
  rmdir(dir.c_str());
}

// A data folder that cannot be made (its parent a regular file, or a folder
// its user may not write) is said once at start, with the folder and the
// host's reason; the game then runs as it would.
TEST(Launcher, SaysOnceThatTheDataFolderCannotBeMade) {
  char tmpl[] = "/tmp/rt3_data_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string file = dir + "/file", sealed = dir + "/sealed";
  std::ofstream(file) << "not a folder";
  ASSERT_EQ(mkdir(sealed.c_str(), 0555), 0);
  const std::vector<std::string> without_caps = WithoutFileModeCapabilities();
  const struct {
    std::string home, reason;
  } cases[] = {{file, "Not a directory"}, {sealed, "Permission denied"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.home);
    const GuestRun r = Launch({"--module", RT3_MODULE, "--exe", RT3_EXE, "--name", "rt3", "--lib", RT3_HANDLERS, "--",
                               "frames"},
                              {}, false, "", without_caps, c.home);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "frames done\n");
    const std::string said = "talvo_launch: warning: the data folder " + c.home +
                             "/rt3 cannot be made: " + c.reason +
                             "; the game runs, but its saves, registry and reports cannot be kept\n";
    EXPECT_EQ(r.err.rfind(said, 0), 0u) << r.err;
    EXPECT_EQ(r.err.find("data folder", said.size()), std::string::npos) << r.err;
  }
  unlink(file.c_str());
  rmdir(sealed.c_str());
  rmdir(dir.c_str());
}

// What the guest's argv prints for its arguments after "argv", with its
// own path first and the check that it can open itself by that path.
std::string ArgvOutput(const std::string& exe_path, const std::vector<std::string>& args) {
  std::string out = "argc=" + std::to_string(args.size() + 2) + "\n[" + exe_path + "]\n[argv]\n";
  for (const std::string& a : args) out += "[" + a + "]\n";
  return out + "open self: ok\n";
}

// Every argument reaches the guest as the user gave it, when the guest
// splits its command line as Windows programs do.
TEST(Launcher, ArgumentsReachTheGuestAsGiven) {
  const std::vector<std::vector<std::string>> cases = {
      {"C:\\My Saves\\slot 1.sav"},
      {"say", "\"hi\""},
      {"", "empty", ""},
      {"tab\there", "new\nline", "  two leading blanks"},
      {"C:\\dir\\", "C:\\dir with blank\\", "\\\\server\\share\\\\"},
      {"a\\\"b", "\\\"", "\\\\\"", "\"\"", "\"", "x\"y z"},
      {"-window", "+set", "name", "Ünï cødé", "%PATH%", "*.txt", "a&b|c>d"},
  };
  for (const std::vector<std::string>& args : cases) {
    std::vector<std::string> launch = {"--module", RT3_MODULE, "--exe", RT3_EXE, "--name", "rt3",
                                       "--lib", RT3_HANDLERS, "--", "argv"};
    launch.insert(launch.end(), args.begin(), args.end());
    const GuestRun r = Launch(launch);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, ArgvOutput("C:\\Games\\rt3\\rt3_faults.exe", args));
  }
}

// A trailing backslash or forward slashes in --guest-dir do not change the
// game's own path, through which it opens its own files.
TEST(Launcher, GuestDirIsNormalised) {
  const struct {
    std::string given, exe_path;
  } cases[] = {
      {"C:\\Games\\x\\", "C:\\Games\\x\\rt3_faults.exe"},
      {"d:/Spiele/Ein Spiel//", "D:\\Spiele\\Ein Spiel\\rt3_faults.exe"},
      {"C:\\Games\\x", "C:\\Games\\x\\rt3_faults.exe"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.given);
    const GuestRun r = Launch({"--module", RT3_MODULE, "--exe", RT3_EXE, "--name", "rt3", "--guest-dir", c.given,
                               "--lib", RT3_HANDLERS, "--", "argv"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, ArgvOutput(c.exe_path, {}));
  }
}

// Windows drops the trailing dots and spaces of names in a path ("Naming
// Files, Paths, and Namespaces": do not end a name with a space or a period;
// the Win32 path normalisation removes them), and the runtime's path
// resolution does so for every name: the game reaches its folder without
// them. The folder is registered that way, whether it comes from
// --guest-dir, --name or the executable's name, so the game opens its own
// files through its own path.
TEST(Launcher, TrailingDotsAndSpacesAreDroppedAsWindowsDoes) {
  char tmpl[] = "/tmp/rt3_dots_XXXXXX";
  const std::string dir = mkdtemp(tmpl);
  const std::string dotted = dir + "/Rt3..exe", spaced = dir + "/RT3 .exe";
  for (const std::string& copy : {dotted, spaced}) std::ofstream(copy, std::ios::binary) << ReadAll(RT3_EXE);
  const struct {
    std::vector<std::string> args;
    std::string exe, exe_path;
  } cases[] = {
      {{"--name", "rt3", "--guest-dir", "C:\\Games\\game."}, RT3_EXE, "C:\\Games\\game\\rt3_faults.exe"},
      {{"--name", "rt3", "--guest-dir", "C:\\Games\\game "}, RT3_EXE, "C:\\Games\\game\\rt3_faults.exe"},
      {{"--name", "rt3", "--guest-dir", "C:\\Games. \\game.\\"}, RT3_EXE, "C:\\Games\\game\\rt3_faults.exe"},
      {{"--name", "x."}, RT3_EXE, "C:\\Games\\x\\rt3_faults.exe"},
      {{}, dotted, "C:\\Games\\rt3\\Rt3..exe"},
      {{}, spaced, "C:\\Games\\rt3\\RT3 .exe"},
  };
  for (const auto& c : cases) {
    std::vector<std::string> args = {"--module", RT3_MODULE, "--exe", c.exe};
    args.insert(args.end(), c.args.begin(), c.args.end());
    args.insert(args.end(), {"--lib", RT3_HANDLERS, "--", "argv"});
    SCOPED_TRACE(c.exe_path);
    const GuestRun r = Launch(args);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, ArgvOutput(c.exe_path, {}));
  }
  unlink(dotted.c_str());
  unlink(spaced.c_str());
  rmdir(dir.c_str());
}

// The host keeps 8 bits of the exit status: a guest's failure whose low 8
// bits are 0 still ends the launcher with a failure.
TEST(Launcher, AFailingExitCodeNeverBecomesSuccess) {
  const struct {
    const char* code;
    int status;
  } cases[] = {{"0", 0}, {"3", 3}, {"255", 255}, {"256", 1}, {"257", 1}, {"512", 1}, {"65536", 1}, {"2147483392", 1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.code);
    const GuestRun r = Launch({"--module", RT3_MODULE, "--exe", RT3_EXE, "--name", "rt3", "--lib", RT3_HANDLERS,
                               "--", "exit", c.code});
    EXPECT_EQ(r.status, c.status) << r.err;
    EXPECT_NE(r.err.find(std::string("ExitProcess(") + c.code + ")\n"), std::string::npos) << r.err;
  }
}

// A module named without a folder is the file in the current folder, as the
// usage writes it, not a name looked up on the library path.
TEST(Launcher, ModuleInTheCurrentFolder) {
  const std::string module = RT3_MODULE;
  const size_t slash = module.rfind('/');
  const GuestRun r = Launch({"--module", module.substr(slash + 1), "--exe", RT3_EXE, "--name", "rt3", "--lib",
                             RT3_HANDLERS, "--", "frames"},
                            {}, false, module.substr(0, slash));
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "frames done\n");
}

// Frames of busy guest work over a 2 ms threshold: the report limit, the
// tag expression, the categories and the sampler's guest function, which
// lives in the lifted game module (not in the launcher).
TEST(StallReport, SlowFramesNameTheGuestFunction) {
  const GuestRun r = RunGuest("frames", {"STALL=2", "STALL_SAMPLE_US=500", "STALL_MAX=3", "STALL_TAG=[0x7FFDF008]"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(r.out, "frames done\n");
  EXPECT_NE(r.err.find("warning: stall: recording frames over 2.0 ms (sampler on, every 500 us)\n"),
            std::string::npos)
      << r.err;
  const uint32_t work = SymbolAddress("_busy_frame_work");
  ASSERT_NE(work, 0u);
  const std::regex line("warning: stall: frame ([0-9]+) took [0-9.]+ ms at t=[0-9]+\\.[0-9]{2} s \\[(startup|loading|"
                        "interactive), tag " +
                        Hex8(ImageBase()) + "\\]:[^\n]*\n");
  std::vector<std::string> lines;
  for (std::sregex_iterator it(r.err.begin(), r.err.end(), line), end; it != end; ++it) lines.push_back(it->str());
  ASSERT_EQ(lines.size(), 3u) << r.err;
  // On a loaded machine the sampler may get the processor only a few times
  // in a frame, and a lone sample may fall in the frame's own imports (the
  // recorder, the pump) rather than in the work. So the work must lead over
  // the samples of the three frames together, and every sampled frame must
  // list its samples by guest function.
  int sampled = 0;
  std::map<std::string, int> guest_fn;  // samples per guest function, over the frames
  for (size_t i = 0; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    EXPECT_NE(l.find("stall: frame " + std::to_string(i + 1) + " took"), std::string::npos) << l;
    EXPECT_NE(l.find("[interactive"), std::string::npos) << l;
    EXPECT_TRUE(std::regex_search(l, std::regex("[:,] guest [0-9]+\\.[0-9]"))) << l;
    EXPECT_TRUE(std::regex_search(l, std::regex(", pump [0-9]+\\.[0-9] x1"))) << l;
    EXPECT_NE(l.find(" | imports:"), std::string::npos) << l;
    if (l.find(" | samples 0") != std::string::npos) continue;
    ++sampled;
    std::smatch fns;
    EXPECT_TRUE(std::regex_search(l, fns, std::regex(" \\| samples [1-9][0-9]*, guest fn:((?: [0-9A-F]{8} x[1-9][0-9]*)*)"
                                                          "(?: \\(none x[1-9][0-9]*\\))?, host: ")))
        << l;
    const std::string listed = fns.size() > 1 ? fns[1].str() : "";
    const std::regex entry("([0-9A-F]{8}) x([0-9]+)");
    for (std::sregex_iterator it(listed.begin(), listed.end(), entry), end; it != end; ++it)
      guest_fn[(*it)[1]] += std::stoi((*it)[2]);
  }
  EXPECT_GT(sampled, 0) << r.err;
  int most_elsewhere = 0;
  for (const auto& [fn, n] : guest_fn)
    if (fn != Hex8(work)) most_elsewhere = std::max(most_elsewhere, n);
  EXPECT_GT(guest_fn[Hex8(work)], most_elsewhere) << "busy_frame_work at " << Hex8(work) << " should lead:\n" << r.err;
  const std::string limit = "warning: stall: 3 reports made; further stalls are counted, not reported\n";
  const size_t at = r.err.find(limit);
  EXPECT_NE(at, std::string::npos) << r.err;
  EXPECT_EQ(r.err.find(limit, at + 1), std::string::npos) << "written once";
}

}  // namespace
