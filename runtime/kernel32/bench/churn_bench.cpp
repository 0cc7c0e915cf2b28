// What a long session leaves behind: each kind of object made and freed
// many times through the import thunks, as a game that plays for hours
// makes them, with the host process and the data folder sampled before and
// after each kind. Prints a table of what grew.
//
//   runtime_churn_bench [cycles] [seconds] [kind]
//
// Each kind (or the one named) runs the given number of cycles (10000) or
// until its time (60 s) is up, after 100 cycles of warm-up that the figures
// leave out. Windows are top-level pop-ups (each with its SDL window) on an
// Xvfb of the benchmark's own; the data folder is a fresh one in /tmp.
#include <dirent.h>
#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <string>

#include "gfx/tests/xvfb.h"
#include "runtime/kernel32/tests/win32_rig.h"

namespace talvo {
namespace {

using test::Win32Rig;
using Clock = std::chrono::steady_clock;

uint32_t K32(const char* name, std::initializer_list<uint32_t> args) { return Win32Rig::K32(name, args); }
uint32_t U32(const char* name, std::initializer_list<uint32_t> args) {
  return Win32Rig::Call("user32.dll", name, args);
}
uint32_t Adv(const char* name, std::initializer_list<uint32_t> args) {
  return Win32Rig::Call("advapi32.dll", name, args);
}

// A guest string of the text with the number at its end (a block reused
// by every call: the names must not eat the guest heap themselves).
uint32_t Numbered(const char* text, int i) {
  static const uint32_t buffer = Win32Rig::Alloc(260);
  const std::string s = text + std::to_string(i);
  std::memcpy(GPtr(buffer), s.c_str(), s.size() + 1);
  return buffer;
}

struct Sample {
  long rss_kib = 0, vm_kib = 0, fds = 0, threads = 0, mappings = 0, data_files = 0, data_kib = 0;
};

long StatusField(const std::string& status, const char* field) {
  const size_t at = status.find(field);
  return at == std::string::npos ? 0 : std::atol(status.c_str() + at + std::strlen(field));
}

long Entries(const char* dir) {
  long n = 0;
  if (DIR* d = opendir(dir)) {
    while (dirent* e = readdir(d)) n += e->d_name[0] != '.';
    closedir(d);
  }
  return n;
}

// Files and their blocks below dir.
void Tree(const std::string& dir, long* files, long* kib) {
  DIR* d = opendir(dir.c_str());
  if (!d) return;
  while (dirent* e = readdir(d)) {
    const std::string name = e->d_name;
    if (name == "." || name == "..") continue;
    struct stat st;
    if (lstat((dir + "/" + name).c_str(), &st) != 0) continue;
    if (S_ISDIR(st.st_mode)) {
      Tree(dir + "/" + name, files, kib);
    } else {
      ++*files;
      *kib += long(st.st_blocks) / 2;
    }
  }
  closedir(d);
}

Sample Take() {
  Sample s;
  std::ifstream in("/proc/self/status");
  const std::string status((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  s.rss_kib = StatusField(status, "VmRSS:");
  s.vm_kib = StatusField(status, "VmSize:");
  s.threads = StatusField(status, "Threads:");
  s.fds = Entries("/proc/self/fd");
  std::ifstream maps("/proc/self/maps");
  for (std::string line; std::getline(maps, line);) ++s.mappings;
  Tree(DataDir(), &s.data_files, &s.data_kib);
  return s;
}

struct Kind {
  const char* name;
  std::function<void(int)> cycle;  // makes and frees one object (the i-th)
};

void Run(const Kind& kind, int cycles, double seconds) {
  for (int i = 0; i < 100; ++i) kind.cycle(-1 - i);
  const Sample before = Take();
  const Clock::time_point start = Clock::now();
  const Clock::time_point end =
      start + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(seconds));
  int done = 0;
  while (done < cycles && Clock::now() < end) kind.cycle(done++);
  const double us = std::chrono::duration<double, std::micro>(Clock::now() - start).count() / done;
  const Sample after = Take();
  std::printf("| %s | %d | %.1f | %+ld | %+.1f | %+ld | %+ld | %+ld | %+ld | %+ld |\n", kind.name, done, us,
              after.rss_kib - before.rss_kib, double(after.vm_kib - before.vm_kib) / 1024.0, after.fds - before.fds,
              after.threads - before.threads, after.mappings - before.mappings,
              after.data_files - before.data_files, after.data_kib - before.data_kib);
  std::fflush(stdout);
}

// The time of one PeekMessageA that finds nothing, in microseconds.
double EmptyPeekUs(uint32_t msg) {
  constexpr int kCalls = 2000;
  const Clock::time_point start = Clock::now();
  for (int i = 0; i < kCalls; ++i) U32("PeekMessageA", {msg, 0, 0, 0, 1});
  return std::chrono::duration<double, std::micro>(Clock::now() - start).count() / kCalls;
}

int Main(int argc, char** argv) {
  const int cycles = argc > 1 ? std::atoi(argv[1]) : 10000;
  const double seconds = argc > 2 ? std::atof(argv[2]) : 60.0;
  const std::string only = argc > 3 ? argv[3] : "";
  setenv("DEMO_BACKGROUND", "1", 1);
  gfx::tests::Xvfb xvfb(1024, 768);
  Win32Rig::Init();

  const uint32_t returns = Win32Rig::GuestFunction(1, [](Ctx&) { return 0u; });
  const uint32_t proc = Win32Rig::GuestFunction(4, [](Ctx& c) {
    return U32("DefWindowProcA", {Win32Rig::GArg(c, 0), Win32Rig::GArg(c, 1), Win32Rig::GArg(c, 2),
                                  Win32Rig::GArg(c, 3)});
  });
  const uint32_t wc = Win32Rig::Alloc(40);
  Wr32(wc + 4, proc);
  Wr32(wc + 36, Win32Rig::Str("churn"));
  U32("RegisterClassA", {wc});
  const uint32_t cls = Win32Rig::Str("churn"), title = Win32Rig::Str("churn"), word = Win32Rig::Alloc(4);
  const uint32_t value = Win32Rig::Str("value"), msg = Win32Rig::Alloc(28);
  K32("CreateDirectoryA", {Win32Rig::Str("C:\\churn"), 0});
  const uint32_t hkcu = 0x80000001u;

  std::vector<Kind> kinds = {
      {"threads", [&](int) {
         const uint32_t h = K32("CreateThread", {0, 0, returns, 0, 0, 0});
         K32("WaitForSingleObject", {h, 0xFFFFFFFFu});
         K32("CloseHandle", {h});
       }},
      {"named events", [&](int i) {
         K32("CloseHandle", {K32("CreateEventA", {0, 1, 0, Numbered("churn.event.", i)})});
       }},
      {"heaps", [&](int) {
         const uint32_t heap = K32("HeapCreate", {0, 0, 0});
         K32("HeapAlloc", {heap, 0, 256});
         K32("HeapDestroy", {heap});
       }},
      {"files", [&](int i) {
         const uint32_t path = Numbered("C:\\churn\\file", i);
         const uint32_t h = K32("CreateFileA", {path, 0xC0000000u, 0, 0, 2, 0x80, 0});  // CREATE_ALWAYS
         K32("WriteFile", {h, value, 6, word, 0});
         K32("CloseHandle", {h});
         K32("DeleteFileA", {path});
       }},
      {"registry keys", [&](int i) {
         const uint32_t path = Numbered("Software\\Churn\\key", i);
         Adv("RegCreateKeyExA", {hkcu, path, 0, 0, 0, 0xF003F, 0, word, 0});
         const uint32_t key = Rd32(word);
         Adv("RegSetValueExA", {key, value, 0, 1, value, 6});
         Adv("RegCloseKey", {key});
         Adv("RegDeleteKeyA", {hkcu, path});
       }},
  };
  if (xvfb.ok())
    kinds.push_back({"windows", [&](int) {
                       U32("DestroyWindow", {U32("CreateWindowExA", {0, cls, title, 0x80000000u, 0, 0, 64, 48, 0,
                                                                     0, 0, 0})});
                       while (U32("PeekMessageA", {msg, 0, 0, 0, 1})) {
                       }
                     }});
  else
    std::fprintf(stderr, "Xvfb did not start: no windows\n");

  // One window stays throughout, as a game's own does: the empty
  // PeekMessageA below is timed with SDL's video up.
  if (xvfb.ok()) U32("CreateWindowExA", {0, cls, title, 0x80000000u, 0, 0, 64, 48, 0, 0, 0, 0});
  std::printf("| kind | cycles | us a cycle | RSS KiB | address space MiB | descriptors | threads | mappings "
              "| data files | data KiB |\n");
  std::printf("|---|---|---|---|---|---|---|---|---|---|\n");
  double peek_before = 0;
  for (const Kind& kind : kinds) {
    if (!only.empty() && only != kind.name) continue;
    if (std::strcmp(kind.name, "windows") == 0) peek_before = EmptyPeekUs(msg);
    Run(kind, cycles, seconds);
  }
  if (xvfb.ok())
    std::printf("\nAn empty PeekMessageA with one window: %.2f us before the windows, %.2f us after them.\n",
                peek_before,
                EmptyPeekUs(msg));
  return 0;
}

}  // namespace
}  // namespace talvo

int main(int argc, char** argv) { return talvo::Main(argc, argv); }
