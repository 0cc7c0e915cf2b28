// The registry kept in "registry.txt". The registry is loaded once per
// process, so every scenario runs in a forked child that starts as a fresh
// process would (the parent never touches the registry) with its own data
// folder, and ends as a process does, with what the registry left unsaved
// written. Oracle for the file: a Python reader of the line format.
#include <dirent.h>
#include <dlfcn.h>
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdarg>
#include <cstring>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "runtime/kernel32/tests/win32_rig.h"
#include "tests/file_permissions.h"

#ifdef __linux__
// open() of a file named "registry.txt" fails with this error while it is
// set (in a forked child only): the test's own stand-in for the C library's
// open, which the runtime library's calls reach first on Linux.
static std::atomic<int> g_open_fails_with{0};

extern "C" int open(const char* path, int flags, ...) {
  mode_t mode = 0;
  if (flags & (O_CREAT | O_TMPFILE)) {
    va_list ap;
    va_start(ap, flags);
    mode = mode_t(va_arg(ap, int));
    va_end(ap);
  }
  const size_t n = std::strlen(path);
  if (const int error = g_open_fails_with.load(); error && n >= 13 && std::strcmp(path + n - 13, "/registry.txt") == 0) {
    errno = error;
    return -1;
  }
  static const auto real = reinterpret_cast<int (*)(const char*, int, ...)>(dlsym(RTLD_NEXT, "open"));
  return real(path, flags, mode);
}
#endif

namespace talvo {
namespace {

constexpr uint32_t HKCU = 0x80000001u, HKLM = 0x80000002u;

class Win32Registry : public test::Win32Rig {
 protected:
  // A data folder of its own for one scenario.
  static std::string NewDataHome() {
    static int n = 0;
    const std::string home = TmpDir() + "/reg" + std::to_string(++n);
    MakeDirs(home);
    return home;
  }
  static std::string RegFileIn(const std::string& home) { return home + "/" + Game().name + "/registry.txt"; }

  // Runs fn in a child process whose data folder is home; returns what fn
  // returned (or "exit N" / "signal N" when the child did not finish).
  static std::string Fresh(const std::string& home, const std::function<std::string()>& fn) {
    int p[2];
    if (pipe(p) != 0) return "pipe";
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      close(p[0]);
      setenv("XDG_DATA_HOME", home.c_str(), 1);
      const std::string out = fn();
      RunExitFlushes();
      for (size_t done = 0; done < out.size();) {
        const ssize_t n = write(p[1], out.data() + done, out.size() - done);
        if (n <= 0) break;
        done += size_t(n);
      }
      _exit(0);
    }
    close(p[1]);
    std::string out;
    char buf[4096];
    for (ssize_t n; (n = read(p[0], buf, sizeof buf)) > 0;) out.append(buf, size_t(n));
    close(p[0]);
    int status = 0;
    waitpid(pid, &status, 0);
    if (WIFSIGNALED(status)) return "signal " + std::to_string(WTERMSIG(status));
    if (WEXITSTATUS(status) != 0) return "exit " + std::to_string(WEXITSTATUS(status));
    return out;
  }

  static uint32_t Adv(const char* name, std::initializer_list<uint32_t> args) {
    return Call("advapi32.dll", name, args);
  }
  // RegFlushKey: writes what is unsaved now.
  static uint32_t Flush(uint32_t key) { return Adv("RegFlushKey", {key}); }
  // RegCreateKeyExA: the handle, or 0; *disposition when asked.
  static uint32_t Create(uint32_t root, const std::string& sub, uint32_t* disposition = nullptr) {
    const uint32_t h = Alloc(4), d = Alloc(4);
    if (Adv("RegCreateKeyExA", {root, Str(sub), 0, 0, 0, 0xF003F, 0, h, d}) != 0) return 0;
    if (disposition) *disposition = Rd32(d);
    return Rd32(h);
  }
  static uint32_t Open(uint32_t root, const std::string& sub, uint32_t* error = nullptr) {
    const uint32_t h = Alloc(4);
    const uint32_t e = Adv("RegOpenKeyExA", {root, Str(sub), 0, 0x20019, h});
    if (error) *error = e;
    return e == 0 ? Rd32(h) : 0;
  }
  static uint32_t Set(uint32_t key, const std::string& name, uint32_t type, const std::string& data) {
    const uint32_t d = Alloc(uint32_t(data.size()) + 1);
    std::memcpy(GPtr(d), data.data(), data.size());
    return Adv("RegSetValueExA", {key, Str(name), 0, type, d, uint32_t(data.size())});
  }
  // "error", or "type:data" of a value.
  static std::string Query(uint32_t key, const std::string& name) {
    const uint32_t type = Alloc(4), size = Alloc(4);
    uint32_t e = Adv("RegQueryValueExA", {key, Str(name), 0, type, 0, size});
    if (e != 0) return "error " + std::to_string(e);
    const uint32_t n = Rd32(size), data = Alloc(n + 1);
    e = Adv("RegQueryValueExA", {key, Str(name), 0, type, data, size});
    if (e != 0) return "error " + std::to_string(e);
    return std::to_string(Rd32(type)) + ":" + std::string(reinterpret_cast<const char*>(GPtr(data)), Rd32(size));
  }
  static std::string ReadFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return in ? s.str() : "<missing>";
  }
  static std::string Python(const std::string& file) {
    return test::CommandOutput("/usr/bin/python3 " TALVO_REG_ORACLE " '" + file + "'");
  }
  static std::vector<std::string> FilesIn(const std::string& dir) {
    std::vector<std::string> names;
    if (DIR* d = opendir(dir.c_str())) {
      while (const dirent* e = readdir(d))
        if (e->d_name[0] != '.') names.push_back(e->d_name);
      closedir(d);
    }
    std::sort(names.begin(), names.end());
    return names;
  }
  // Permissions mean nothing to root: a child that runs as root goes on
  // without the capabilities that override them.
  static void HonourPermissions() {
    if (!test::HonourFilePermissions()) _exit(91);
  }
  static constexpr const char* kWarningsFollow = "\n--- standard error ---\n";
  // Fresh, with what the child writes to its standard error in *warnings
  // (through a pipe: a file would be cut by a file size limit).
  static std::string FreshLogged(const std::string& home, std::string* warnings,
                                 const std::function<std::string()>& fn) {
    std::string out = Fresh(home, [&] {
      int q[2];
      if (pipe(q) != 0 || dup2(q[1], 2) < 0) return std::string("pipe");
      close(q[1]);
      std::string r = fn();
      RunExitFlushes();
      fflush(stderr);
      close(2);
      r += kWarningsFollow;
      char buf[4096];
      for (ssize_t n; (n = read(q[0], buf, sizeof buf)) > 0;) r.append(buf, size_t(n));
      return r;
    });
    const size_t cut = out.find(kWarningsFollow);
    *warnings = cut == std::string::npos ? "" : out.substr(cut + std::strlen(kWarningsFollow));
    return out.substr(0, cut);
  }
  // In a child: every file write stops at limit bytes, as on a full disk.
  static void LimitFileSize(rlim_t limit) {
    signal(SIGXFSZ, SIG_IGN);
    const rlimit lim{limit, limit};
    if (setrlimit(RLIMIT_FSIZE, &lim) != 0) _exit(92);
  }
  static std::string HexOf(const std::string& s) {
    static const char* digits = "0123456789abcdef";
    std::string out;
    for (unsigned char ch : s) out += {digits[ch >> 4], digits[ch & 15]};
    return out.empty() ? "-" : out;
  }
};

TEST_F(Win32Registry, KeysValuesHandlesAndSizes) {
  const std::string home = NewDataHome();
  const std::string out = Fresh(home, [&] {
    std::ostringstream r;
    auto check = [&](const char* what, auto got, auto want) {
      if (got != want) r << what << ": got " << got << " want " << want << "\n";
    };
    // Seeded from the configuration, not written until the first change.
    g_proc->config.registry_strings = {{"HKCU\\Software\\Demo\\Game", "Path", "C:\\Game"}};
    g_proc->config.registry_dwords = {{"hkcu\\software\\demo\\game", "Volume", 0x01020304}};
    const uint32_t game = Open(HKCU, "\\SOFTWARE\\demo\\GAME\\");
    check("seeded key opens", game != 0, true);
    check("seeded string", Query(game, "PATH"), std::string("1:C:\\Game") + '\0');
    check("seeded dword", Query(game, "volume"), std::string("4:\x04\x03\x02\x01"));
    uint32_t error = 0;
    Open(HKCU, "software\\demo", &error);
    check("seeded parent", error, 0u);
    Open(HKCU, "", &error);
    check("bare root is not seeded", error, 2u);
    check("no file before a change", ReadFile(RegFileIn(home)), std::string("<missing>"));

    // Sizes: a size query, lpcbData 0 with lpData, too small.
    const uint32_t size = Alloc(4), data = Alloc(16);
    Wr32(size, 3);
    check("too small", Adv("RegQueryValueExA", {game, Str("path"), 0, 0, data, size}), 234u);
    check("needed size", Rd32(size), 8u);
    check("size only", Adv("RegQueryValueExA", {game, Str("path"), 0, 0, 0, size}), 0u);
    check("no size with data", Adv("RegQueryValueExA", {game, Str("path"), 0, 0, data, 0}), 6u);
    check("missing value", Query(game, "nothing"), std::string("error 2"));

    // Creating: new (1, written at the flush), existing (2, not written).
    uint32_t disposition = 0;
    const uint32_t opts = Create(HKCU, "Software\\Demo\\Game\\Options", &disposition);
    check("new key", disposition, 1u);
    check("flush", Flush(opts), 0u);
    struct stat before{}, after{};
    check("written", stat(RegFileIn(home).c_str(), &before), 0);
    Create(HKCU, "software\\demo\\game\\options\\", &disposition);
    check("existing key", disposition, 2u);
    Flush(opts);
    stat(RegFileIn(home).c_str(), &after);
    check("existing key leaves the file", after.st_ino == before.st_ino && after.st_mtim.tv_nsec == before.st_mtim.tv_nsec,
          true);
    check("set", Set(opts, "Name", 1, std::string("Ada\0", 4)), 0u);
    check("read back", Query(opts, "NAME"), std::string("1:Ada") + '\0');
    check("flush root", Flush(HKCU), 0u);
    check("flush not a key", Flush(0x1234), 6u);
    // After the first change the file holds the seeded key and the new value.
    const std::string file = ReadFile(RegFileIn(home));
    check("file", file.find("[hkcu\\software\\demo\\game]\npath\t1\t433a5c47616d6500\nvolume\t4\t04030201\n") !=
                      std::string::npos && file.find("name\t1\t41646100\n") != std::string::npos,
          true);

    // Handles: 4 apart, independent, closed ones invalid.
    const uint32_t h1 = Open(HKCU, "software\\demo\\game"), h2 = Open(HKCU, "software\\demo\\game");
    check("handles 4 apart", h2 - h1, 4u);
    check("close", Adv("RegCloseKey", {h1}), 0u);
    check("other still open", Query(h2, "path").substr(0, 2), std::string("1:"));
    check("closed handle", Query(h1, "path"), std::string("error 6"));
    check("closed handle set", Set(h1, "x", 1, "y"), 6u);
    check("unknown handle create", Create(0x1234, "x"), 0u);
    check("close root", Adv("RegCloseKey", {HKLM}), 0u);
    check("null result", Adv("RegOpenKeyExA", {HKCU, Str("software"), 0, 0, 0}), 87u);

    // GetUserNameA.
    const uint32_t name = Alloc(16), n = Alloc(4);
    Wr32(n, 6);
    check("user name short", Adv("GetUserNameA", {name, n}), 0u);
    check("user name size", Rd32(n), 7u);
    check("user name error", LastError(), 122u);
    check("user name", Adv("GetUserNameA", {name, n}) == 1 && GStr(name) == "Player", true);
    return r.str();
  });
  EXPECT_EQ(out, "");
}

// RegDeleteValueA and RegDeleteKeyA: a key goes with its values, only
// without sub-keys (ERROR_ACCESS_DENIED, Windows docs), and the file follows.
TEST_F(Win32Registry, DeletedValuesAndKeysLeaveTheFile) {
  const std::string home = NewDataHome();
  MakeDirs(home + "/" + Game().name);
  std::ofstream(RegFileIn(home), std::ios::binary) << "[hkcu\\software\\d]\nkeep\t1\t6b00\ngone\t1\t6700\n"
                                                      "[hkcu\\software\\d\\leaf]\nv\t1\t7600\n"
                                                      "[hkcu\\software\\d\\leaf\\sub]\n";
  const std::string out = Fresh(home, [&] {
    const uint32_t d = Open(HKCU, "software\\d"), leaf = Open(HKCU, "software\\d\\leaf");
    std::string r;
    for (const auto& [fn, key, name] : std::initializer_list<std::tuple<const char*, uint32_t, const char*>>{
             {"RegDeleteValueA", d, "GONE"},     // 0
             {"RegDeleteValueA", d, "gone"},     // 2: no more
             {"RegDeleteValueA", 0x1234, "x"},   // 6: not a key
             {"RegDeleteKeyA", d, "leaf"},       // 5: has a sub-key
             {"RegDeleteKeyA", leaf, "Sub\\"},  // 0
             {"RegDeleteKeyA", d, "leaf"},       // 0, with its value
             {"RegDeleteKeyA", d, "leaf"},       // 2
             {"RegDeleteKeyA", HKCU, ""},        // 5: a root (made below)
         }) {
      if (std::string(fn) == "RegDeleteKeyA" && !*name) Create(HKCU, "");
      r += std::to_string(Adv(fn, {key, Str(name)})) + " ";
    }
    return r + Query(d, "keep");
  });
  EXPECT_EQ(out, std::string("0 2 6 5 0 0 2 5 1:k") + '\0');
  const std::string text = ReadFile(RegFileIn(home));
  EXPECT_EQ(text.find("gone"), std::string::npos) << text;
  EXPECT_EQ(text.find("leaf"), std::string::npos) << text;
  EXPECT_NE(text.find("[hkcu\\software\\d]\nkeep\t1\t6b00\n"), std::string::npos) << text;
}

// Another copy of the game saved since this process read the file: this
// process's save applies its own changes to the file as the other left it,
// keeping the other's values, keys and deletions, and reads the result.
TEST_F(Win32Registry, ASaveKeepsWhatAnotherProcessSavedSince) {
  const std::string home = NewDataHome();
  MakeDirs(home + "/" + Game().name);
  std::ofstream(RegFileIn(home), std::ios::binary) << "[hkcu\\software\\m]\nmine\t1\t00\nshared\t1\t00\ntheirs\t1\t00\n"
                                                      "[hkcu\\software\\m\\old]\n";
  const std::string out = Fresh(home, [&] {
    const uint32_t m = Open(HKCU, "software\\m");
    std::ofstream(RegFileIn(home), std::ios::binary) << "[hkcu\\software\\m]\nmine\t1\t00\nshared\t1\t01\ntheirs\t1\t01\n"
                                                        "[hkcu\\software\\other]\nx\t1\t01\n";
    std::string r = std::to_string(Set(m, "mine", 1, "\x02")) + std::to_string(Set(m, "shared", 1, "\x02"));
    Flush(m);
    uint32_t error = 0;
    Open(HKCU, "software\\m\\old", &error);
    return r + " " + HexOf(Query(m, "theirs")) + " " + std::to_string(error);
  });
  EXPECT_EQ(out, "00 313a01 2");
  EXPECT_EQ(ReadFile(RegFileIn(home)), "[hkcu\\software\\m]\nmine\t1\t02\nshared\t1\t02\ntheirs\t1\t01\n"
                                       "[hkcu\\software\\other]\nx\t1\t01\n");
}

// The file this process read and saved is gone when it saves again (a user
// removed it, or the save fell between the two steps of fusefat's rename
// over it by another copy), or cannot be read any more: that is not a
// registry of the game's defaults. The values saved before stay, in memory
// and in the file the save writes whole again.
TEST_F(Win32Registry, AFileGoneAfterItWasReadLosesNoSavedValue) {
  struct Case {
    const char* what;
    std::function<void(const std::string&)> meanwhile;  // done to the file after the first save
    std::function<uint32_t(uint32_t)> change;            // then done to the key
    const char* answers;   // RegFlushKey's, then a, b and c as queried
    std::string saved;     // the file at the end of the process
  };
  const auto remove = [](const std::string& f) { unlink(f.c_str()); };
  const auto set_c = [](uint32_t k) { return Set(k, "c", 1, "c"); };
  const std::string ab = "[hkcu\\software\\g]\na\t1\t61\nb\t1\t62\n";
  const Case cases[] = {
      {"removed, then a value set", remove, set_c, "0 1:a 1:b 1:c", ab + "c\t1\t63\n"},
      {"removed, then a value deleted", remove, [](uint32_t k) { return Adv("RegDeleteValueA", {k, Str("a")}); },
       "0 error 2 1:b error 2", "[hkcu\\software\\g]\nb\t1\t62\n"},
      // Nothing new to save, but the file is gone: it comes back whole.
      {"removed, then a value set as it was", remove, [](uint32_t k) { return Set(k, "a", 1, "a"); },
       "0 1:a 1:b error 2", ab},
      // The file is never replaced then (ERROR_ACCESS_DENIED).
      {"made unreadable, then a value set", [](const std::string& f) { chmod(f.c_str(), 0); }, set_c,
       "5 1:a 1:b 1:c", ab},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string home = NewDataHome(), file = RegFileIn(home);
    MakeDirs(home + "/" + Game().name);
    std::ofstream(file, std::ios::binary) << "[hkcu\\software\\g]\na\t1\t61\n";
    const std::string out = Fresh(home, [&] {
      HonourPermissions();
      g_proc->config.registry_strings = {{"HKCU\\Software\\G", "Path", "C:\\G"}};
      const uint32_t k = Open(HKCU, "software\\g");
      if (Set(k, "b", 1, "b") != 0 || Flush(k) != 0) return std::string("first save failed");
      c.meanwhile(file);
      if (c.change(k) != 0) return std::string("change failed");
      return std::to_string(Flush(k)) + " " + Query(k, "a") + " " + Query(k, "b") + " " + Query(k, "c");
    });
    EXPECT_EQ(out, c.answers);
    chmod(file.c_str(), 0644);
    EXPECT_EQ(ReadFile(file), c.saved);
  }
}

// The first read finds no file while another copy of the game holds the
// lock of the saves (between the two steps of fusefat's rename over it):
// the game's defaults stand in only until the file is back, which the next
// registry call reads, not until this process's own first save.
TEST_F(Win32Registry, AFileMissingWhileAnotherCopySavesIsReadOnceBack) {
  const std::string home = NewDataHome(), dir = home + "/" + Game().name, file = RegFileIn(home);
  MakeDirs(dir);
  std::ofstream(file + ".tmp.other", std::ios::binary) << "[hkcu\\software\\g]\na\t1\t61\n";
  std::string warnings;
  const std::string out = FreshLogged(home, &warnings, [&] {
    g_proc->config.registry_strings = {{"HKCU\\Software\\G", "Path", "C:\\G"}};
    // Another open of the lock file is another holder, as another copy's.
    const int other = open((dir + "/.registry.txt.lock").c_str(), O_RDONLY | O_CREAT, 0644);
    if (other < 0 || flock(other, LOCK_EX) != 0) return std::string("no lock");
    const uint32_t k = Open(HKCU, "software\\g");
    std::string r = Query(k, "a");
    if (rename((file + ".tmp.other").c_str(), file.c_str()) != 0) return std::string("no rename");
    close(other);
    return r + " " + Query(k, "a") + " " + Query(k, "path");
  });
  EXPECT_EQ(out, "error 2 1:a error 2");
  EXPECT_EQ(warnings, "warning: " + file +
                          " cannot be read now (another copy of the game is saving it); the game's defaults stand in "
                          "until it can be\n");
  EXPECT_EQ(ReadFile(file), "[hkcu\\software\\g]\na\t1\t61\n");
}

TEST_F(Win32Registry, FileLinesReadAsWrittenAndBadLinesAreSkipped) {
  const std::string home = NewDataHome();
  MakeDirs(home + "/" + Game().name);
  std::ofstream(RegFileIn(home), std::ios::binary) << "orphan\t3\t0a0b\n"
                                                      "[hkcu\\a]\n"
                                                      "empty\t3\t\n"
                                                      "odd\t3\t0a0b0\n"
                                                      "notype\tx\t00\n"
                                                      "badhex\t3\t0g\n"
                                                      "no tab at all\n"
                                                      "huge\t99999999999\t00\n"
                                                      "\n"
                                                      "good\t4\t01000000\n"
                                                      "q\t11\t01000000\n"
                                                      "qw\t11\t0200000000000000\n"
                                                      "[hkcu\\b]x\n"
                                                      "v\t1\t6200\n";
  const std::string out = Fresh(home, [&] {
    std::ostringstream r;
    const std::string log = home + "/stderr.txt";
    freopen(log.c_str(), "w", stderr);
    const uint32_t a = Open(HKCU, "a");
    r << Query(a, "empty").size() << " " << Query(a, "odd") << " " << Query(a, "notype") << " "
      << Query(a, "badhex") << " " << Query(a, "huge") << " " << HexOf(Query(a, "good")) << " " << Query(a, "q")
      << " " << HexOf(Query(a, "qw")) << "\n";
    // The line before the first key belongs to the empty path: no open, but a
    // handle that is not open reads and writes it.
    uint32_t error = 0;
    Open(0x4321, "", &error);
    r << error << " " << HexOf(Query(0x4321, "orphan")) << " " << Set(0x4321, "more", 3, "x") << "\n";
    // A key line that does not end in ']' is read whole as the key it
    // names, with a warning.
    r << (Open(HKCU, "b]x") != 0) << (Open(HKCU, "b]") != 0) << (Open(HKCU, "b") != 0) << "\n";
    fflush(stderr);
    const std::string warnings = ReadFile(log);
    int skipped = 0;
    for (size_t at = 0; (at = warnings.find("skipped", at)) != std::string::npos; ++at) ++skipped;
    r << skipped << " warnings\n";
    return r.str();
  });
  EXPECT_EQ(out,
            "2 "
            "error 2 "  // data cut in the middle of a byte
            "error 2 error 2 error 2 "
            "343a01000000 "
            "error 2 "  // a REG_QWORD cut to four bytes
            "31313a0200000000000000\n"
            "6 333a0a0b 0\n"
            "100\n"
            "6 warnings\n");
}

TEST_F(Win32Registry, HostileNamesRoundTrip) {
  // Key and value names that would forge or move lines if written as they
  // are; each must come back from a fresh process exactly (lower-cased).
  const std::vector<std::string> names = {
      "plain",
      "new\nline",
      "[forged]",
      "tab\there",
      "\tleading tab",
      "percent %41 and %",
      "%",
      "cr\r",
      std::string("nul-free \x01\x1f\x7f"),
      "caf\xe9 \xff\x80 bytes",
      "] closing",
      "  spaces  ",
      std::string(5000, 'k'),
  };
  const std::string home = NewDataHome();
  std::string first = Fresh(home, [&] {
    std::ostringstream r;
    const uint32_t root = Create(HKCU, "software\\hostile");
    for (size_t i = 0; i < names.size(); ++i) {
      const uint32_t k = Create(root, names[i]);
      if (!k) r << "create " << i << "\n";
      Set(k, names[i], 1, "value " + std::to_string(i));
      Set(root, names[i], 3, std::to_string(i));
    }
    Set(root, "", 1, "default");
    return r.str();
  });
  ASSERT_EQ(first, "");
  const std::string again = Fresh(home, [&] {
    std::ostringstream r;
    const uint32_t root = Open(HKCU, "software\\hostile");
    r << Query(root, "") << "\n";
    for (size_t i = 0; i < names.size(); ++i) {
      r << Query(root, names[i]) << "|" << Query(Open(root, names[i]), names[i]) << "\n";
    }
    return r.str();
  });
  std::string want = "1:default\n";
  for (size_t i = 0; i < names.size(); ++i) want += "3:" + std::to_string(i) + "|1:value " + std::to_string(i) + "\n";
  EXPECT_EQ(again, want);

  // The Python reader sees exactly these keys and values: nothing forged.
  std::istringstream py(Python(RegFileIn(home)));
  std::vector<std::string> keys;
  int values = 0;
  for (std::string kind; py >> kind;) {
    std::string rest;
    std::getline(py, rest);
    if (kind == "K") keys.push_back(rest.substr(1));
    else if (kind == "V") ++values;
    else ADD_FAILURE() << kind << rest;
  }
  std::vector<std::string> want_keys = {HexOf("hkcu"), HexOf("hkcu\\software"), HexOf("hkcu\\software\\hostile")};
  for (const std::string& n : names) want_keys.push_back(HexOf("hkcu\\software\\hostile\\" + win32::Lower(n)));
  std::sort(want_keys.begin(), want_keys.end());
  std::sort(keys.begin(), keys.end());
  EXPECT_EQ(keys, want_keys);
  EXPECT_EQ(values, int(2 * names.size() + 1));
}

// A registry file that exists but cannot be read, or is read-only, is never
// replaced: changes stay in memory, one warning says so, and RegFlushKey
// answers that the save was refused (ERROR_ACCESS_DENIED). A symbolic link
// stays a link, its target gets the changes and keeps its permissions.
// Root, which may write any file, is told the user's meaning by the write
// bits alone: its read-only case keeps root's capabilities where the test
// runs as root.
TEST_F(Win32Registry, TheUsersFileIsNeverReplaced) {
  struct Case {
    const char* what;
    mode_t mode;
    bool link;
    const char* warning;  // the one warning, or "" for none
    bool as_root = false;  // root's capabilities kept, where it is root
  } cases[] = {
      {"unreadable", 0000, false, "cannot be read: Permission denied"},
      {"read-only", 0444, false, "is read-only"},
      {"read-only, to root", 0444, false, "is read-only", true},
      {"symbolic link", 0600, true, ""},
  };
  const std::string old_text = "[hkcu\\software\\kept]\nv\t1\t6100\n";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string home = NewDataHome(), dir = home + "/" + Game().name;
    MakeDirs(dir + "/real");
    const std::string file = c.link ? dir + "/real/reg.txt" : RegFileIn(home);
    std::ofstream(file, std::ios::binary) << old_text;
    chmod(file.c_str(), c.mode);
    if (c.link) ASSERT_EQ(symlink("real/reg.txt", RegFileIn(home).c_str()), 0);
    const std::string log = home + "/stderr.txt";
    const std::string out = Fresh(home, [&] {
      freopen(log.c_str(), "w", stderr);
      if (!c.as_root) HonourPermissions();
      const uint32_t k = Create(HKCU, "software\\new");
      const uint32_t e = Set(k, "n", 1, "b");
      const uint32_t flushed = Flush(k);
      fflush(stderr);
      return std::to_string(e) + " " + Query(k, "n") + " " + std::to_string(flushed);
    });
    EXPECT_EQ(out, c.link ? "0 1:b 0" : "0 1:b 5");
    struct stat st;
    ASSERT_EQ(stat(file.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, c.mode);
    EXPECT_EQ(FilesIn(dir + "/real"), c.link ? std::vector<std::string>{"reg.txt"} : std::vector<std::string>{});
    const std::string warnings = ReadFile(log);
    if (c.link) {
      ASSERT_EQ(lstat(RegFileIn(home).c_str(), &st), 0);
      EXPECT_TRUE(S_ISLNK(st.st_mode));
      const std::string text = ReadFile(file);
      EXPECT_NE(text.find("[hkcu\\software\\kept]\nv\t1\t6100\n"), std::string::npos) << text;
      EXPECT_NE(text.find("[hkcu\\software\\new]\nn\t1\t62\n"), std::string::npos) << text;
      EXPECT_EQ(warnings, "");
    } else {
      chmod(file.c_str(), 0644);
      EXPECT_EQ(ReadFile(file), old_text);
      EXPECT_EQ(warnings, "warning: " + file + " " + c.warning +
                              "; registry changes are kept in memory and not saved\n");
    }
  }
}

// The host out of memory as the registry file is opened: not a damaged
// file. RegFlushKey answers ERROR_OUTOFMEMORY (14), and once memory is back
// the file is read and saved with what it held.
TEST_F(Win32Registry, OutOfMemoryAtTheOpenIsAnsweredAndReadLater) {
#ifndef __linux__
  GTEST_SKIP() << "the failing open() stands in for the C library's only where the executable's symbols come first";
#else
  const std::string home = NewDataHome();
  MakeDirs(home + "/" + Game().name);
  std::ofstream(RegFileIn(home), std::ios::binary) << "[hkcu\\software\\kept]\nv\t1\t61\n";
  std::string warnings;
  const std::string out = FreshLogged(home, &warnings, [&] {
    g_open_fails_with = ENOMEM;
    const uint32_t k = Create(HKCU, "software\\kept");
    std::string r = std::to_string(Set(k, "n", 1, "b")) + " " + std::to_string(Flush(k));
    g_open_fails_with = 0;
    return r + " " + std::to_string(Flush(k)) + " " + Query(k, "v");
  });
  EXPECT_EQ(out, "0 14 0 1:a");
  const std::string text = ReadFile(RegFileIn(home));
  EXPECT_NE(text.find("[hkcu\\software\\kept]\nn\t1\t62\nv\t1\t61\n"), std::string::npos) << text;
  EXPECT_NE(warnings.find("cannot be read now (Cannot allocate memory)"), std::string::npos) << warnings;
#endif
}

// A registry file the user may write, in a folder where no new file can be
// made, takes the changes in place.
TEST_F(Win32Registry, AWritableFileInASealedFolderIsWrittenInPlace) {
  const std::string home = NewDataHome(), dir = home + "/" + Game().name;
  MakeDirs(dir);
  std::ofstream(RegFileIn(home), std::ios::binary) << "[hkcu\\software\\kept]\nv\t1\t6100\n";
  const std::string out = Fresh(home, [&] {
    HonourPermissions();
    if (chmod(dir.c_str(), 0555) != 0) return std::string("chmod");
    const uint32_t k = Create(HKCU, "software\\new");
    return std::to_string(Set(k, "n", 1, "b"));
  });
  chmod(dir.c_str(), 0755);
  EXPECT_EQ(out, "0");
  const std::string text = ReadFile(RegFileIn(home));
  EXPECT_NE(text.find("[hkcu\\software\\kept]\nv\t1\t6100\n"), std::string::npos) << text;
  EXPECT_NE(text.find("[hkcu\\software\\new]\nn\t1\t62\n"), std::string::npos) << text;
  EXPECT_EQ(FilesIn(dir), std::vector<std::string>{"registry.txt"});
}

// A registry file edited by hand: blanks around a key line are not part of
// its name; a file of nothing but blanks or NUL bytes is a missing one, so
// the configuration's seeded values come back; a key line without its ']',
// a value cut short or one given twice is never read in silence as another
// key or a shorter value: a warning says what was read, and the file as it
// was is kept as .bak before the first save.
TEST_F(Win32Registry, AHandEditedFileCostsNoSettingWithoutAWord) {
  const std::string seeded = "[hkcu\\software]\n[hkcu\\software\\demo]\n[hkcu\\software\\demo\\game]\nadded\t1\t78\n"
                             "path\t1\t433a5c47616d6500\nvolume\t4\t05000000\n";
  struct Case {
    const char* what;
    std::string text;
    const char* read;  // volume and path as the game reads them
    int warnings;      // lines of warnings; with any, the file is kept as .bak
    std::string saved;
  } cases[] = {
      {"blanks around a key line", " [hkcu\\software\\demo\\game] \t\r\nvolume\t4\t0a000000\n", "343a0a000000 error 2", 0,
       "[hkcu\\software\\demo\\game]\nadded\t1\t78\nvolume\t4\t0a000000\n"},
      {"a key line without its ]", "[hkcu\\software\\demo\\game\nvolume\t4\t0a000000\n", "343a0a000000 error 2", 2,
       "[hkcu\\software\\demo\\game]\nadded\t1\t78\nvolume\t4\t0a000000\n"},
      {"a value cut short", "[hkcu\\software\\demo\\game]\nvolume\t4\t6400\n", "error 2 error 2", 2,
       "[hkcu\\software\\demo\\game]\nadded\t1\t78\n"},
      {"a value given twice", "[hkcu\\software\\demo\\game]\nvolume\t4\t01000000\nVolume\t4\t0a000000\n",
       "343a0a000000 error 2", 2, "[hkcu\\software\\demo\\game]\nadded\t1\t78\nvolume\t4\t0a000000\n"},
      {"an empty file", "", "343a05000000 313a433a5c47616d6500", 0, seeded},
      {"blank lines", "\n\r\n \t\n", "343a05000000 313a433a5c47616d6500", 0, seeded},
      {"NUL bytes", std::string(4096, '\0'), "343a05000000 313a433a5c47616d6500", 0, seeded},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string home = NewDataHome(), dir = home + "/" + Game().name, file = RegFileIn(home);
    MakeDirs(dir);
    std::ofstream(file, std::ios::binary) << c.text;
    std::string warnings;
    const std::string out = FreshLogged(home, &warnings, [&] {
      g_proc->config.registry_strings = {{"HKCU\\Software\\Demo\\Game", "Path", "C:\\Game"}};
      g_proc->config.registry_dwords = {{"hkcu\\software\\demo\\game", "Volume", 5}};
      const uint32_t k = Open(HKCU, "software\\demo\\game");
      auto read = [&](const char* name) {
        const std::string v = Query(k, name);
        return v.rfind("error", 0) == 0 ? v : HexOf(v);
      };
      return read("volume") + " " + read("path") + " " + std::to_string(Set(k, "added", 1, "x"));
    });
    EXPECT_EQ(out, std::string(c.read) + " 0");
    EXPECT_EQ(std::count(warnings.begin(), warnings.end(), '\n'), c.warnings) << warnings;
    EXPECT_EQ(ReadFile(file), c.saved);
    if (c.warnings) {
      EXPECT_EQ(ReadFile(file + ".bak"), c.text);
      EXPECT_NE(warnings.find("the file as it was is kept as " + file + ".bak\n"), std::string::npos) << warnings;
    } else {
      EXPECT_EQ(FilesIn(dir), std::vector<std::string>{"registry.txt"});
    }
  }
}

// A file edited on Windows: a byte-order mark, CR LF line ends and names in
// upper case are read as the guest's lower-cased names; the next save
// writes the file in its own form, and nothing was skipped.
TEST_F(Win32Registry, AFileEditedOnWindowsReadsWhole) {
  const std::string home = NewDataHome(), dir = home + "/" + Game().name;
  MakeDirs(dir);
  std::ofstream(RegFileIn(home), std::ios::binary) << "\xEF\xBB\xBF[HKCU\\Software\\Edited]\r\n"
                                                      "Volume\t4\t0A000000\r\n"
                                                      "\r\n"
                                                      "[hkcu\\software\\edited\\Sub%41]\r\n"
                                                      "Mixed%41\t1\t6200\r\n"
                                                      "Last\t3\t01";  // no line end at all
  std::string warnings;
  const std::string out = FreshLogged(home, &warnings, [&] {
    const uint32_t k = Open(HKCU, "software\\edited"), sub = Open(HKCU, "Software\\Edited\\SubA");
    std::string r = std::to_string(k != 0) + std::to_string(sub != 0) + " " + HexOf(Query(k, "volume")) + " " +
                    HexOf(Query(sub, "MIXEDA")) + " " + HexOf(Query(sub, "last")) + "\n";
    r += std::to_string(Set(k, "Added", 3, "x"));
    return r;
  });
  EXPECT_EQ(out, "11 343a0a000000 313a6200 333a01\n0");
  EXPECT_EQ(warnings, "");
  EXPECT_EQ(ReadFile(RegFileIn(home)), "[hkcu\\software\\edited]\n"
                                       "added\t3\t78\n"
                                       "volume\t4\t0a000000\n"
                                       "[hkcu\\software\\edited\\suba]\n"
                                       "last\t3\t01\n"
                                       "mixeda\t1\t6200\n");
  EXPECT_EQ(FilesIn(dir), std::vector<std::string>{"registry.txt"});
}

// Lines the reader cannot read are left out by the next save, so that save
// first keeps the file as it was beside it, under a name no file has yet,
// and says where. Where no copy can be made, the file is not replaced.
TEST_F(Win32Registry, LinesThatCannotBeReadAreKeptInACopy) {
  const std::string old_text = "# the user's note\n"
                               "[hkcu\\software\\kept]\n"
                               "spaced\t1\t41 42\n"
                               "spaces  1  41\n"
                               "huge\t4294967296\t00\n"
                               "v\t1\t6100\n";
  struct Case {
    const char* what;
    bool sealed;       // the folder takes no new file
    bool earlier_copy;  // a copy of an earlier run is there already
  } cases[] = {
      {"first copy", false, false},
      {"an earlier copy stays", false, true},
      {"sealed folder", true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string home = NewDataHome(), dir = home + "/" + Game().name, file = RegFileIn(home);
    MakeDirs(dir);
    std::ofstream(file, std::ios::binary) << old_text;
    if (c.earlier_copy) std::ofstream(file + ".bak", std::ios::binary) << "earlier";
    std::string warnings;
    const std::string out = FreshLogged(home, &warnings, [&] {
      HonourPermissions();
      if (c.sealed && chmod(dir.c_str(), 0555) != 0) return std::string("chmod");
      const uint32_t k = Open(HKCU, "software\\kept");
      return std::to_string(Set(k, "n", 1, "b")) + std::to_string(Set(k, "m", 1, "c")) + " " + Query(k, "v");
    });
    chmod(dir.c_str(), 0755);
    EXPECT_EQ(out, std::string("00 1:a\0", 7));
    std::string want = "";
    for (int line : {1, 3, 4, 5}) want += "warning: " + file + " line " + std::to_string(line) + ": not a value line; skipped\n";
    if (c.sealed) {
      EXPECT_EQ(ReadFile(file), old_text);
      EXPECT_EQ(FilesIn(dir), std::vector<std::string>{"registry.txt"});
      const std::string why = "has lines that cannot be read, and no copy of it can be kept beside it (Permission denied)";
      want += "warning: " + file + " " + why + "; registry changes are kept in memory and not saved\n";
      // The end of the process says what was lost.
      want += "warning: " + file + ": the registry changes since the last save were not kept (the file " + why + ")\n";
    } else {
      const std::string copy = file + (c.earlier_copy ? ".bak.2" : ".bak");
      EXPECT_EQ(ReadFile(copy), old_text);
      if (c.earlier_copy) EXPECT_EQ(ReadFile(file + ".bak"), "earlier");
      EXPECT_EQ(ReadFile(file), "[hkcu\\software\\kept]\nm\t1\t63\nn\t1\t62\nv\t1\t6100\n");
      want += "warning: " + file + ": 4 lines that could not be read are left out from now on; the file as it was is kept as " +
              copy + "\n";
    }
    EXPECT_EQ(warnings, want);
  }
}

// A save that cannot be made keeps the old file whole and says so once;
// changes stay in memory, and the end of the process, whose save fails too,
// says they were not kept.
TEST_F(Win32Registry, AFailedSaveKeepsTheOldFileAndSaysSo) {
  const std::string old_text = "[hkcu\\software\\kept]\nv\t1\t6100\n";
  struct Case {
    const char* what;
    bool sealed;    // the folder takes no new file
    bool file;      // registry.txt is there
    bool dangling;  // registry.txt links into a folder that does not exist
    rlim_t limit;   // the file size limit
    const char* why;
    bool blocked = false;  // the data folder cannot be made (its parent is read-only)
  } cases[] = {
      {"file size limit", false, true, false, 60, "writing the new file: File too large"},
      {"file size limit, written in place", true, true, false, 60, "writing it: File too large"},
      {"link into a missing folder", false, false, true, RLIM_INFINITY,
       "making a new file beside it: No such file or directory"},
      {"sealed folder without a file", true, false, false, RLIM_INFINITY,
       "making a new file beside it: Permission denied"},
      // The reason is the folder's, not that of a file that could not go in it.
      {"data folder that cannot be made", false, false, false, RLIM_INFINITY, "making its folder: Permission denied",
       true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string home = NewDataHome(), dir = home + "/" + Game().name, file = RegFileIn(home);
    if (!c.blocked) MakeDirs(dir);
    if (c.file) std::ofstream(file, std::ios::binary) << old_text;
    if (c.dangling) ASSERT_EQ(symlink("gone/registry.txt", file.c_str()), 0);
    std::string warnings;
    const std::string out = FreshLogged(home, &warnings, [&] {
      HonourPermissions();
      if (c.sealed && chmod(dir.c_str(), 0555) != 0) return std::string("chmod");
      if (c.blocked && chmod(home.c_str(), 0555) != 0) return std::string("chmod");
      LimitFileSize(c.limit);
      const uint32_t k = Create(HKCU, "software\\kept");
      const std::string big(200, 'x');
      return std::to_string(Set(k, "n", 1, big)) + std::to_string(Set(k, "m", 1, "c")) + " " +
             std::to_string(Query(k, "n") == "1:" + big) + " " + Query(k, "m");
    });
    chmod(dir.c_str(), 0755);
    chmod(home.c_str(), 0755);
    EXPECT_EQ(out, "00 1 1:c");
    // One warning at the first failure, one line at the end: what was lost, and why.
    EXPECT_EQ(warnings, "warning: " + file + " cannot be saved (" + c.why + "); registry changes are kept in memory\n" +
                            "warning: " + file + ": the registry changes since the last save were not kept (" + c.why +
                            ")\n");
    EXPECT_EQ(ReadFile(file), c.file ? old_text : "<missing>");
    EXPECT_EQ(FilesIn(dir), c.file || c.dangling ? std::vector<std::string>{"registry.txt"} : std::vector<std::string>{});
  }
}

// In a folder that takes no new file the file is written in place: to a
// longer text, one as long, and a shorter one (a file in Windows' form),
// which leaves nothing of the old text behind.
TEST_F(Win32Registry, InPlaceSavesLeaveExactlyTheNewText) {
  struct Case {
    const char* what;
    std::string old_text;
  } cases[] = {
      {"longer", "[hkcu\\software\\kept]\nv\t1\t6100\n"},
      {"as long", "[hkcu\\software\\kept]\nn\t1\t61\nv\t1\t6100\n"},
      {"shorter", "[HKCU\\SOFTWARE\\KEPT]\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\n\r\nV\t1\t6100\r\n\r\n\r\n\r\n\r\n\r\n\r\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::string home = NewDataHome(), dir = home + "/" + Game().name, file = RegFileIn(home);
    MakeDirs(dir);
    std::ofstream(file, std::ios::binary) << c.old_text;
    std::string warnings;
    const std::string out = FreshLogged(home, &warnings, [&] {
      HonourPermissions();
      if (chmod(dir.c_str(), 0555) != 0) return std::string("chmod");
      return std::to_string(Set(Open(HKCU, "software\\kept"), "n", 1, "b"));
    });
    chmod(dir.c_str(), 0755);
    EXPECT_EQ(out, "0");
    EXPECT_EQ(warnings, "");
    EXPECT_EQ(ReadFile(file), "[hkcu\\software\\kept]\nn\t1\t62\nv\t1\t6100\n");
    EXPECT_EQ(FilesIn(dir), std::vector<std::string>{"registry.txt"});
  }
}

// Saved in place, a value changed to one of the same size rewrites only
// those bytes: a process reading the file meanwhile never finds it cut.
TEST_F(Win32Registry, InPlaceSavesOfSameSizeValuesNeverShowACutFile) {
  const std::string home = NewDataHome(), dir = home + "/" + Game().name, file = RegFileIn(home);
  MakeDirs(dir);
  std::string old_text = "[hkcu\\software\\race]\na\t1\t";
  for (int i = 0; i < 4000; ++i) old_text += "61";
  old_text += "\nb\t1\t00\n";
  std::ofstream(file, std::ios::binary) << old_text;
  const std::string ready = home + "/ready";
  fflush(nullptr);
  const pid_t writer = fork();
  if (writer == 0) {
    setenv("XDG_DATA_HOME", home.c_str(), 1);
    HonourPermissions();
    if (chmod(dir.c_str(), 0555) != 0) _exit(2);
    const uint32_t k = Open(HKCU, "software\\race");
    std::ofstream(ready) << "1";
    for (int i = 0; i < 300; ++i)
      if (Set(k, "a", 1, std::string(4000, char('a' + i % 26))) != 0 || Flush(k) != 0) _exit(1);
    _exit(0);
  }
  for (int i = 0; i < 2000 && access(ready.c_str(), F_OK) != 0; ++i) usleep(5000);
  int reads = 0, cut = 0, status = 0;
  std::string example;
  while (waitpid(writer, &status, WNOHANG) == 0) {
    const std::string text = ReadFile(file);
    ++reads;
    if ((text.size() != old_text.size() || text.rfind("[hkcu\\software\\race]\na\t1\t", 0) != 0 ||
         text.find("\nb\t1\t00\n") != text.size() - 8) &&
        cut++ == 0)
      example = text.substr(0, 60);
  }
  chmod(dir.c_str(), 0755);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_GT(reads, 1);
  EXPECT_EQ(cut, 0) << "of " << reads << " reads, e.g. \"" << example << "\"";
  EXPECT_EQ(ReadFile(file).substr(0, 33), "[hkcu\\software\\race]\na\t1\t6e6e6e6e");  // the last letter, n
}

// Two processes of one game saving over and over while a third reads: every
// read sees a whole registry. A temporary file whose owner has ended is
// removed at the next start; one whose owner runs is left alone.
TEST_F(Win32Registry, ProcessesSavingAtOnceNeverShowAPartialRegistry) {
  const std::string home = NewDataHome(), dir = home + "/" + Game().name;
  MakeDirs(dir);
  std::ofstream(RegFileIn(home), std::ios::binary) << "[hkcu\\software\\race]\na\t1\t00\nb\t1\t00\n";
  const pid_t ended = fork();
  if (ended == 0) _exit(0);
  waitpid(ended, nullptr, 0);
  const std::string stale = "registry.txt.tmp." + std::to_string(ended);
  const std::string live = "registry.txt.tmp." + std::to_string(getpid());
  const std::string padded = "registry.txt.tmp.0" + std::to_string(ended);  // never a name of ours
  std::ofstream(dir + "/" + stale) << "[half";
  std::ofstream(dir + "/" + live) << "[half";
  std::ofstream(dir + "/" + padded) << "[half";
  pid_t writers[2];
  for (int w = 0; w < 2; ++w) {
    fflush(nullptr);
    writers[w] = fork();
    if (writers[w] == 0) {
      setenv("XDG_DATA_HOME", home.c_str(), 1);
      const uint32_t k = Open(HKCU, "software\\race");
      for (int i = 0; i < 300; ++i) {
        const uint32_t set = Set(k, w ? "b" : "a", 1, std::string(4000, char('a' + i % 26)));
        uint32_t flush = Flush(k);
        // On a starved machine (the arm64 suite under emulation, all cores
        // busy) the other writer can hold the lock past the save's wait:
        // RegFlushKey then answers ERROR_LOCK_VIOLATION, as documented, and
        // a game tries again. What this test checks is the reader's view.
        for (int again = 0; flush == 33 && again < 20; ++again) flush = Flush(k);
        if (set != 0 || flush != 0) {
          fprintf(stderr, "save %d: RegSetValueExA answered %u, RegFlushKey %u\n", i, set, flush);
          _exit(1);
        }
      }
      _exit(0);
    }
  }
  int reads = 0, partial = 0, running = 2;
  std::string example;
  while (running > 0) {
    for (pid_t& p : writers) {
      int status = 0;
      if (p && waitpid(p, &status, WNOHANG) == p) {
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
        p = 0;
        --running;
      }
    }
    const std::string text = ReadFile(RegFileIn(home));
    ++reads;
    const bool whole = text.rfind("[hkcu\\software\\race]\na\t1\t", 0) == 0 && text.find("\nb\t1\t") != std::string::npos &&
                       !text.empty() && text.back() == '\n';
    if (!whole && partial++ == 0) example = text.substr(0, 80);
  }
  EXPECT_EQ(partial, 0) << "of " << reads << " reads, e.g. \"" << example << "\"";
  EXPECT_EQ(FilesIn(dir), (std::vector<std::string>{"registry.txt", padded, live}));
}

// A copy that saves over and over takes the lock back microseconds after
// letting it go; another copy's saves must still get their turn, each within
// the wait, and RegFlushKey answer 0 every time.
TEST_F(Win32Registry, ACopyThatSavesOverAndOverLetsAnotherSaveInTurn) {
  const std::string home = NewDataHome(), stop = home + "/stop", ready = home + "/ready";
  MakeDirs(home + "/" + Game().name);
  {
    // Each save long next to the gap between two, yet well within the
    // wait in a sanitized build on a busy machine.
    std::ofstream f(RegFileIn(home), std::ios::binary);
    f << "[hkcu\\software\\race]\n";
    for (int i = 0; i < 200; ++i) f << "v" << i << "\t3\t" << std::string(1000, '5') << "\n";
  }
  fflush(nullptr);
  const pid_t busy = fork();
  if (busy == 0) {
    setenv("XDG_DATA_HOME", home.c_str(), 1);
    const uint32_t k = Create(HKCU, "software\\race");
    std::ofstream(ready) << "1";
    for (int i = 0; access(stop.c_str(), F_OK) != 0; ++i)
      if (Set(k, "busy", 1, std::to_string(i)) != 0 || Flush(k) != 0) _exit(1);
    _exit(0);
  }
  for (int i = 0; i < 2000 && access(ready.c_str(), F_OK) != 0; ++i) usleep(5000);
  const std::string got = Fresh(home, [&] {
    const uint32_t k = Create(HKCU, "software\\race");
    std::string answers;
    for (int i = 0; i < 20; ++i)
      if (const uint32_t e = Set(k, "small", 1, std::to_string(i)) | Flush(k)) answers += std::to_string(e) + " ";
    return answers;
  });
  std::ofstream(stop) << "1";
  int status = 0;
  waitpid(busy, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(got, "") << "RegFlushKey's answers other than 0";
  EXPECT_NE(ReadFile(RegFileIn(home)).find("small\t1\t3139\n"), std::string::npos);  // "19", hex
}

TEST_F(Win32Registry, KilledDuringSavesLeavesTheOldOrTheNewRegistry) {
  // A child saves a registry of a few hundred kilobytes over and over and is
  // killed at varying moments. Every time, the file must read whole, and a
  // fresh process must read every value from it.
  const std::string home = NewDataHome();
  constexpr int kValues = 400;
  const std::string writer_ready = home + "/ready";
  {
    MakeDirs(home + "/" + Game().name);
    std::ofstream f(RegFileIn(home), std::ios::binary);
    f << "[hkcu]\n[hkcu\\software]\n[hkcu\\software\\crash]\n";
    for (int v = 0; v < kValues; ++v) {
      f << "v" << v << "\t1\t";
      for (int i = 0; i < 400; ++i) f << "61";
      f << "\n";
    }
  }
  for (int round = 0; round < 12; ++round) {
    fflush(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
      setenv("XDG_DATA_HOME", home.c_str(), 1);
      const uint32_t k = Create(HKCU, "software\\crash");
      for (uint32_t gen = 1;; ++gen) {
        const std::string stamp = std::to_string(round * 100000 + gen);
        // Each save rewrites the whole file for one changed value.
        Set(k, "v" + std::to_string(gen % kValues), 1, std::string(400, char('a' + gen % 26)) + stamp);
        Set(k, "gen", 1, stamp);
        Flush(k);
        if (gen == 2) std::ofstream(writer_ready) << "1";
      }
    }
    for (int i = 0; i < 2000 && access(writer_ready.c_str(), F_OK) != 0; ++i) usleep(5000);
    usleep(useconds_t(1000 + 7919 * round % 40000));
    kill(pid, SIGKILL);
    int status = 0;
    waitpid(pid, &status, 0);
    ASSERT_TRUE(WIFSIGNALED(status));
    unlink(writer_ready.c_str());

    // The Python reader: whole lines, every value present.
    const std::string py = Python(RegFileIn(home));
    EXPECT_EQ(py.find("UNTERMINATED"), std::string::npos) << round;
    EXPECT_EQ(py.find("BAD"), std::string::npos) << round;
    EXPECT_EQ(std::count(py.begin(), py.end(), '\n'), kValues + 1 + 3) << round;
    // A fresh process reads every value.
    const std::string check = Fresh(home, [&] {
      const uint32_t k = Open(HKCU, "software\\crash");
      int present = 0;
      for (int v = 0; v < kValues; ++v) present += Query(k, "v" + std::to_string(v)).size() > 400;
      return std::to_string(present) + " " + Query(k, "gen").substr(0, 2);
    });
    EXPECT_EQ(check, std::to_string(kValues) + " 1:") << round;
  }
}

}  // namespace
}  // namespace talvo
